/*
 * zprbnrm.cpp -- the standard normal distribution and the error functions:
 * ZPRBNRM, ZFERF, ZFERFC and their core ZERF_CORE, with ZPRBIGS (inverse
 * Gaussian distribution) and ZLOGNRM (the normal tails in logarithms).
 *
 * ZIBETA calls ZPRBNRM for its normal approximation, ZMILLSR calls ZPRBNRM;
 * ZPRBIGS and ZLOGNRM call ZFERFC; ZLOGNRM calls ZMILLSR and ZLN1PX.  The
 * only outside service is exp.
 *
 * DEFINITIONS
 *   ZFERF(x)  = erf(x) = 2/sqrt(pi) * integral_0^x exp(-t^2) dt
 *   ZFERFC(x) = erfc(x) = 1 - erf(x)
 *   ZPRBNRM(x) = Phi(x) = erfc(-x / sqrt 2) / 2
 *   ZPRBIGS(x, s) = Phi(sqrt(s) (sqrt(x) - 1/sqrt(x)))
 *                 + e^(2s) Phi(-sqrt(s) (sqrt(x) + 1/sqrt(x))),
 *     the distribution function of the inverse Gaussian law, mean 1, shape s
 *   ZLOGNRM(x) = ln Phi(x), ln(1 - Phi(x)), ln phi(x)
 *
 * METHOD
 *   The error-function core is a rational Chebyshev approximation on three
 *   intervals of y = |x| (coefficient arrays A/B, C/D, P/Q):
 *     y <= 0.46875         erf(x) = x A(y^2) / B(y^2) (y^2 taken as 0 below
 *                          4.2e-16); erfc = 1 - erf;
 *     0.46875 < y <= 4     erfc(y) = exp(-y^2) C(y) / D(y);
 *     4 < y <= 1003.78...  erfc(y) = exp(-y^2) / y * (1/sqrt(pi) - R(1/y^2));
 *                          0 once y^2 > 708.3964185 (the exponential would
 *                          fall below the smallest normal double);
 *     y > 1003.78...       erfc(y) = 0.
 *   Negative arguments: erf(-x) = -erf(x), erfc(-x) = 2 - erfc(x).  The
 *   exponential is taken once of the exact negated square y*y; the square is
 *   not split, so where y*y is not exact its rounding (relative 2^-53) enters
 *   erfc with the weight y^2.
 *   Phi(x) = (erf(x/sqrt 2) + 1)/2 for x > 0 and erfc(-x/sqrt 2)/2 otherwise,
 *   so the lower tail keeps its relative accuracy far out; the scaling by
 *   1/sqrt 2 rounds, which enters Phi with the weight x phi(x)/Phi(x) (about
 *   x^2 in the lower tail).
 *   ZLOGNRM takes the smaller tail as ln(erfc(y/sqrt 2)/2) below y = 5 and as
 *   ln(Mills' ratio) + ln phi(y) from 5 on, and the other tail as
 *   ln(1 - exp(smaller)); ZLOGNRM(-x) gives the two tails exchanged, bit for bit.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   ZFERF, 30 points on every interval: at most 1.4 ulps.
 *   ZFERFC: at most 3.2 ulps where y*y is exact; where it rounds, that adds
 *     up to y^2/2 ulps (83 ulps at y = 19.8, 18 at 5.66).
 *   ZPRBNRM, 17 points: x > 0 at most 0.8 ulp; x <= 0 follows the rounding
 *     of x/sqrt 2 and of its square, about x^2 ulps: 2.2 ulps at -1,
 *     46 at -8, 224 (2.8e-14 relative) at -37.5.
 *   ZPRBIGS, 14 points, shapes 2^-10 to 400: at most 60 ulps (x = 0.75,
 *     shape 50), from the cancellation in 2s - u^2 and sqrt(x) - 1/sqrt(x);
 *     at most 6.3 ulps for shapes up to 4.
 *   ZLOGNRM, 17 points, |x| up to 100: log density 0.4 ulp; tails at most
 *     17 ulps, the relative error of the smaller tail carried into both.
 *
 * FAILURES
 *   None are reported.  A NaN argument gives a NaN (ZPRBIGS: 0).  ZPRBIGS
 *   answers x <= 0 with 0, the value of the distribution function there;
 *   a negative or NaN shape gives a NaN.  ZLOGNRM returns 1, with only
 *   log_density written, if ZMILLSR fails (it does not for finite y >= 5).
 *
 * REFERENCES
 *   W. J. Cody (1969), Rational Chebyshev approximations for the error
 *   function, Math. Comp. 23, 631-637: the three rational forms of the
 *   error-function core and their coefficients.
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 7.1 (error functions),
 *   26.2 (the normal distribution).
 *   J. L. Folks and R. S. Chhikara (1978), The inverse Gaussian distribution
 *   and its statistical application -- a review, J. Roy. Statist. Soc. B 40,
 *   263-289: the distribution function of ZPRBIGS.
 */
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZERF_CENTRAL_LIMIT = 0.46875;       /* central interval: y <= this */
constexpr double ZERF_MIDDLE_LIMIT = 4.0;            /* middle interval: y <= this */
constexpr double ZERF_FAR_TAIL = 1003.7843389117924; /* beyond it erfc is 0 without evaluation */
constexpr double ZERF_TINY = 4.2e-16;                /* below it y^2 is taken as 0 */
constexpr double ZERF_EXPONENT_FLOOR = -708.3964185; /* ln of the smallest normal double, 10 digits */
constexpr double ZERF_ONE_OVER_SQRT_PI = 0.5641895835477563;
constexpr double ZPRBNRM_ONE_OVER_SQRT_2 = 0.7071067811865476;
constexpr double ZLOGNRM_LN_SQRT_2PI = 0.9189385332046728;
constexpr double ZLOGNRM_MILLS_FROM = 5.0; /* from here the small tail goes through ZMILLSR */

/* Coefficient arrays indexed from 1 (element 0 unused), so that A[4] is the A4 of the loops below. */
constexpr double A[6] = {0.0,
                         3.16112374387056560E00,
                         1.13864154151050156E02,
                         3.77485237685302021E02,
                         3.20937758913846947E03,
                         1.85777706184603153E-1};
constexpr double B[5] = {0.0, 2.36012909523441209E01, 2.44024637934444173E02, 1.28261652607737228E03,
                         2.84423683343917062E03};
constexpr double C[10] = {0.0,
                          5.64188496988670089E-1,
                          8.88314979438837594E00,
                          6.61191906371416295E01,
                          2.98635138197400131E02,
                          8.81952221241769090E02,
                          1.71204761263407058E03,
                          2.05107837782607147E03,
                          1.23033935479799725E03,
                          2.15311535474403846E-8};
constexpr double D[9] = {0.0,
                         1.57449261107098347E01,
                         1.17693950891312499E02,
                         5.37181101862009858E02,
                         1.62138957456669019E03,
                         3.29079923573345963E03,
                         4.36261909014324716E03,
                         3.43936767414372164E03,
                         1.23033935480374942E03};
constexpr double P[7] = {0.0,
                         3.05326634961232344E-1,
                         3.60344899949804439E-1,
                         1.25781726111229246E-1,
                         1.60837851487422766E-2,
                         6.58749161529837803E-4,
                         1.63153871373020978E-2};
constexpr double Q[6] = {0.0,
                         2.56852019228982242E00,
                         1.87295284992346047E00,
                         5.27905102951428412E-1,
                         6.05183413124413191E-2,
                         2.33520497626869185E-3};

static_assert(A[4] == 3209.3775891384694 && B[4] == 2844.236833439171,
              "the central coefficients are the doubles of the 17-digit decimals above");

/* Tail rational term R(z) = z P(z) / Q(z) in z = 1/y^2, shared by ZERF_CORE and ZPRBIGS. */
double ZERF_TAIL_RATIO(double z) {
    double numerator = P[6] * z;
    double denominator = z;
    for (int i = 1; i <= 4; ++i) {
        numerator = (numerator + P[i]) * z;
        denominator = (denominator + Q[i]) * z;
    }
    return ((numerator + P[5]) * z) / (denominator + Q[5]);
}

/*
 * Stores erf(x) (selector 0) or erfc(x) (any other selector) into *result.
 * The three outer intervals form the tail value erfc(|x|) and adjust it for
 * the selector and the sign at the end; the central interval forms erf(x)
 * directly from the signed x.
 */
void ZERF_CORE(double x, double* result, std::int32_t selector) {
    const double y = std::fabs(x);
    double tail;
    if (y > ZERF_FAR_TAIL) {
        tail = 0.0;
    } else if (y > ZERF_MIDDLE_LIMIT) {
        const double ratio = ZERF_TAIL_RATIO(1.0 / (y * y));
        const double exponent = (-y) * y;
        if (exponent < ZERF_EXPONENT_FLOOR) {
            tail = 0.0;
        } else {
            tail = (ZERF_ONE_OVER_SQRT_PI - ratio) * (std::exp(exponent) / y);
        }
    } else if (y > ZERF_CENTRAL_LIMIT) {
        double numerator = C[9] * y;
        double denominator = y;
        for (int i = 1; i <= 7; ++i) {
            numerator = (numerator + C[i]) * y;
            denominator = (denominator + D[i]) * y;
        }
        tail = ((numerator + C[8]) * std::exp(-(y * y))) / (denominator + D[8]);
    } else {
        /* Central interval, NaN included: erf directly, no final adjustment. */
        const double square = (y > ZERF_TINY) ? y * y : 0.0;
        double numerator = A[5] * square;
        double denominator = square;
        for (int i = 1; i <= 3; ++i) {
            numerator = (numerator + A[i]) * square;
            denominator = (denominator + B[i]) * square;
        }
        double value = (x * (numerator + A[4])) / (denominator + B[4]);
        if (selector != 0) {
            value = 1.0 - value;
        }
        *result = value;
        return;
    }

    if (selector == 0) {
        const double value = (0.5 - tail) + 0.5;
        *result = (x < 0.0) ? -value : value;
    } else {
        *result = (x < 0.0) ? 2.0 - tail : tail;
    }
}

}  // namespace

/* erf(x); odd exactly: ZFERF(-x) == -ZFERF(x). */
extern "C" double ZFERF(double x) {
    double value;
    ZERF_CORE(x, &value, 0);
    return value;
}

/* erfc(x); for |x| > 0.46875, ZFERFC(-x) == 2 - ZFERFC(x) exactly. */
extern "C" double ZFERFC(double x) {
    double value;
    ZERF_CORE(x, &value, 1);
    return value;
}

/* Phi(x); the lower tail through erfc, never as 1 minus a value near 1. */
extern "C" double ZPRBNRM(double x) {
    if (x > 0.0) {
        return (ZFERF(x * ZPRBNRM_ONE_OVER_SQRT_2) + 1.0) * 0.5;
    }
    return ZFERFC((-x) * ZPRBNRM_ONE_OVER_SQRT_2) * 0.5;
}

/*
 * Inverse Gaussian distribution function, mean 1, shape s.  The second term
 * e^(2s) erfc(u)/2 is formed with e^(2s) folded into the exponent in the
 * tail interval, where e^(2s) alone could overflow while the product is small.
 */
extern "C" double ZPRBIGS(double x, double shape) {
    /* The variable is positive: the distribution function is 0 at and below 0. */
    if (!(x > 0.0)) {
        return 0.0;
    }
    const double root_x = std::sqrt(x);
    const double root_shape = std::sqrt(shape);
    const double u = (root_shape * (root_x + 1.0 / root_x)) * ZPRBNRM_ONE_OVER_SQRT_2;
    double second_term;
    if (u > ZERF_MIDDLE_LIMIT) {
        const double ratio = ZERF_TAIL_RATIO(1.0 / (u * u));
        const double exponent = 2.0 * shape - u * u;
        if (exponent < ZERF_EXPONENT_FLOOR) {
            second_term = 0.0;
        } else {
            second_term = ((ZERF_ONE_OVER_SQRT_PI - ratio) * (std::exp(exponent) / u)) * 0.5;
        }
    } else {
        second_term = (std::exp(2.0 * shape) * ZFERFC(u)) * 0.5;
    }
    return second_term + ZPRBNRM((root_x - 1.0 / root_x) * root_shape);
}

/*
 * ln Phi(x), ln(1 - Phi(x)) and ln phi(x).  Returns 0, or 1 when Mills'
 * ratio fails, in which case only log_density has been written.
 */
extern "C" std::int32_t ZLOGNRM(double x, double* log_lower, double* log_upper, double* log_density) {
    *log_density = (x * -0.5) * x - ZLOGNRM_LN_SQRT_2PI;
    const double y = std::fabs(x);
    double log_small_tail;
    if (y >= ZLOGNRM_MILLS_FROM) {
        double mills_ratio;
        if (ZMILLSR(y, &mills_ratio) != 0) {
            return 1;
        }
        log_small_tail = std::log(mills_ratio) + *log_density;
    } else {
        log_small_tail = std::log(ZFERFC(y * ZPRBNRM_ONE_OVER_SQRT_2) * 0.5);
    }
    if (x > 0.0) {
        *log_upper = log_small_tail;
        *log_lower = ZLN1PX(-std::exp(*log_upper));
    } else {
        *log_lower = log_small_tail;
        *log_upper = ZLN1PX(-std::exp(*log_lower));
    }
    return 0;
}
