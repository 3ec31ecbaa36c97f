/*
 * zibeta.cpp -- the incomplete beta ratio: ZIBETA, its logarithmic twin
 * ZLOGBET, and the log density ZLDNBET.
 *
 * ZIBETA is public; ZPGT2 (and through it ZQT) runs its steps from a point
 * given on both sides through ZIBETA_EVALUATE (zibeta_core.h).  ZLOGBET and
 * ZLDNBET are public and not called inside the module.  They call ZLN1PX,
 * ZLBETA, ZLGBERN, ZPRBNRM (ZIBETA) and ZLOGNRM (ZLOGBET), and the host's
 * exp, log, pow and frexp.
 *
 * DEFINITIONS
 *   I_x(a, b) = integral_0^x t^(a-1) (1-t)^(b-1) dt / B(a, b), 0 <= x <= 1;
 *   density    x^(a-1) (1-x)^(b-1) / B(a, b).
 *
 * METHOD
 *   Log density, min(a, b) < 15: (b - 1) ln(1 - x) + (a - 1) ln x -
 *   ln B(a, b).  min(a, b) >= 15 (ZIBETA_LOG_DENSITY_LARGE): these terms
 *   grow like a and b and cancel to a result of the size of ln sqrt(ab/(a+b)),
 *   so they are combined before they are formed: with Stirling's series for
 *   the three gammas and e1 = -lambda/a, e2 = lambda/b the relative
 *   deviations of x and 1 - x from the mode a/(a+b), lambda = a(1-x) - bx
 *   formed from exact products,
 *     ln density = -a r(e1) - b r(e2) - ln sqrt(2 pi (1/a + 1/b))
 *                  - (S(a) + S(b) - S(a+b)) - ln x - ln(1 - x),
 *   r(e) = e - ln(1 + e) by its series in t = e/(2 + e) for |t| <= 1/2, S
 *   the Stirling remainder (ZLGBERN).  Every term is accurate to a few units
 *   of its own size and none is much larger than the result.
 *   Below -708.3964185 (density under the smallest normal double) ZIBETA
 *   answers 0 or 1 by the side of the mean a/(a + b) that x lies on.
 *   Tail exchange: when x lies above the mean by more than two standard
 *   deviations (a + 2 sqrt(ab/(a+b+1)) < (a+b)x) or a + 3 < (a+b)x + 6x,
 *   I_x(a, b) = 1 - I_(1-x)(b, a) is used so that the fraction converges fast.
 *   Raising: a working A below 1 is raised by one with
 *   I_X(A, B) = I_X(A+1, B) + X^A (1-X)^B / (A B(A, B)).
 *   Continued fraction: I_X(A, B) = X^A (1-X)^(B-1) / (A B(A, B)) * F with
 *   F = 1/(1 + alpha1/(1 + beta1/(1 + alpha2/(1 + ...)))), k = (1-X)/X,
 *   alpha_m = -(A+m-1)(B-m) / (k (A+2m-2)(A+2m-1)),
 *   beta_m = m (A+B+m-1) / (k (A+2m-1)(A+2m)),
 *   evaluated forward by three-term recurrences, one pass per pair, the
 *   coefficients carried by additions only (two divisions per pass) and the
 *   recurrence terms rescaled by a power of two only when the exponent of the
 *   last denominator passes +-354; converged when two values agree to
 *   8.881784197001256e-16 relative (ZLOGBET: its block's tolerance), at most
 *   199 passes.  The prefactor is formed as X * density / A from the density
 *   of the caller's arguments, which is the same for the exchanged pair.
 *   No convergence and both parameters large (one above 5000, the other above
 *   100): the cube-root normal approximation
 *   z = ((1 - 1/(9B)) w^(1/3) - (1 - 1/(9A))) / sqrt(w^(2/3)/(9B) + 1/(9A)),
 *   w = BX / (A(1-X)), I = Phi(z).
 *   ZLOGBET runs the same method with every quantity in logarithms.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   ZIBETA, 40 points.  The density is exp of the log density, so the
 *   absolute error of the log density becomes relative error of both
 *   outputs:
 *     min(a, b) < 15, where the terms (b-1) ln(1-x), (a-1) ln x and
 *     ln B(a, b) are formed and cancel: at most 37 ulps (terms up to 50, at
 *     (1/32, 20, 3));
 *     min(a, b) >= 15, 15 points with a, b from 15 to 2^22 where the fraction
 *     converges: result at most 5.9e-15 relative (46 ulps, at (0.2, 2^20,
 *     2^22), about 190 passes, each adding a rounding to the coefficients
 *     carried by additions), median 2.2 ulps; density at most 11 ulps
 *     (2.1e-15), median 2.4 (formerly up to 8.9e-10 relative at
 *     (0.2, 2e5, 8e5) and 3.6e-14 at a = b = 1000).
 *   Normal approximation: 8.1e-11 relative at (0.2, 2e5, 8e5) and 1.3e-8 at
 *   (1/2 -+ 2^-13, 1e5, 1e5), the approximation's own error.
 *   ZLDNBET, 29 points: min(a, b) >= 15 (21 points, shapes up to 8e5,
 *   deviations e on both sides of the series' limits): at most 2.7 ulps,
 *   median 0.6 (formerly 1.3e-10 relative, median 44 ulps); below 15 at most
 *   9.5 ulps, from the cancelling terms.
 *   ZLOGBET, 29 points: log density as ZLDNBET; log tails at most 166 ulps
 *   (2.2e-14 relative, at (1/2 + 2^-9, 1e5, 1e5)) where the fraction
 *   converges, from the fraction's passes; 1.2e-10 to 1.8e-8 relative where
 *   the normal approximation answers.
 *
 * FAILURES
 *   ZIBETA   a or b > 2147483647          status 1, outputs not written
 *            x outside [0, 1], a <= 0,     status -1, result -1.0, density 0.0
 *            b <= 0, any of them NaN
 *            no convergence, parameters    status -1, result -1.0, density 0.0
 *            too small for the normal form
 *            x = 0 / x = 1                 status 0, result 0 / 1, density 0.0
 *   ZLDNBET  x outside [0, 1], a <= 0,     1, result untouched
 *            b <= 0, any of them NaN
 *            x = 0, a != 1 / x = 1, b != 1 0, result MISSING_VALUE (infinite log)
 *   ZLOGBET  outside the domain (as         1; only tolerance and a_minus_one
 *            ZIBETA, and x = 0 with a != 1, written
 *            x = 1 with b != 1)
 *            x = 0, a = 1 / x = 1, b = 1   0; the empty tail's log is
 *                                           MISSING_VALUE, the other 0.0,
 *                                           log_density ln b / ln a
 *            no convergence, no normal     1; tails untouched, density and
 *            approximation                 work fields written
 *            normal approximation          the code of ZLOGNRM
 *
 * REFERENCES
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 26.5 (the incomplete beta
 *   ratio, its symmetry and recurrence), 15.3 (the transformation of the
 *   hypergeometric function behind the fraction in k = (1-x)/x), 26.5.21
 *   (the cube-root normal approximation).
 *   H. S. Wall (1948), Analytic Theory of Continued Fractions, Van Nostrand:
 *   Gauss's continued fraction for ratios of hypergeometric functions,
 *   which F is, for 2F1(1 - B, 1; A + 1; -1/k).
 *   E. Paulson (1942), An approximate normalization of the analysis of
 *   variance distribution, Ann. Math. Statist. 13, 233-235.
 *   A. R. DiDonato and A. H. Morris (1992), Algorithm 708: Significant
 *   digit computation of the incomplete beta function ratios, ACM Trans.
 *   Math. Software 18, 360-373: the large-parameter prefactor through
 *   lambda and e - ln(1 + e).
 *   T. J. Dekker (1971), A floating-point technique for extending the
 *   available precision, Numer. Math. 18, 224-242: the exact product.
 */
#include "zibeta_core.h"
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZIBETA_PARAMETER_LIMIT = 2147483647.0;
constexpr double ZIBETA_LOG_DENSITY_FLOOR = -708.3964185;
constexpr double ZIBETA_TOLERANCE = 8.881784197001256e-16;
constexpr int ZIBETA_PASS_LIMIT = 200; /* the counter starts at 1: at most 199 passes */
constexpr int ZIBETA_RESCALE_EXPONENT = 354;
constexpr double ZIBETA_ZERO_DENOMINATOR_VALUE = 1.7976931348623157e+308;
constexpr double ZIBETA_NORMAL_LARGE = 5000.0;
constexpr double ZIBETA_NORMAL_SMALL = 100.0;
constexpr double ZIBETA_ONE_THIRD = 0.3333333333333333;
constexpr double ZIBETA_ONE_NINTH = 0.1111111111111111;
constexpr double ZLOGBET_MINIMUM_TOLERANCE = 5.551115123125785e-16;
constexpr double ZIBETA_LN_SQRT_2PI = 0.9189385332046728;

/* True when the upper tail converges faster, so I_x(a, b) = 1 - I_(1-x)(b, a) is used. */
bool ZIBETA_EXCHANGE_TAILS(double x, double a, double b, double a_plus_b) {
    return (a + 2.0 * std::sqrt((a * b) / (a_plus_b + 1.0))) < a_plus_b * x ||
           (a + 3.0) < a_plus_b * x + 6.0 * x;
}

/*
 * The continued fraction F for I_x(a, b) with k = (1 - x)/x; returns true
 * when two successive values agreed to the relative tolerance within 199
 * passes.  *fraction receives the last value either way.
 */
bool ZIBETA_CONTINUED_FRACTION(double k, double a, double b, double tolerance, double* fraction) {
    double value = 1.0;
    double value_previous = 0.0;
    double numerator = 1.0;            /* Q_cur */
    double numerator_previous = 0.0;   /* Q_prev */
    double denominator = 1.0;          /* P_cur */
    double denominator_previous = 1.0; /* P_prev */

    /* alpha_m = alpha_top / alpha_bottom, beta_m = beta_top / beta_bottom; all updated by additions. */
    double alpha_top = -a * (b - 1.0);
    double alpha_step = a - b;
    double alpha_bottom = k * (a * (a + 1.0));
    double beta_top = a + b;
    double beta_step = a + b;
    const double two_k = k + k;
    double bottom_step = two_k * a;

    bool converged = false;
    for (int pass = 1;;) {
        if (value * tolerance > std::fabs(value - value_previous)) {
            converged = true;
            break;
        }
        const double alpha = alpha_top / alpha_bottom;
        alpha_step = alpha_step + 2.0;
        alpha_top = alpha_step + alpha_top;
        const double bottom_partial = bottom_step + two_k;
        const double beta_bottom = bottom_partial + alpha_bottom;
        beta_step = beta_step + 2.0;
        const double beta = beta_top / beta_bottom;
        beta_top = beta_step + beta_top;
        bottom_step = bottom_partial + two_k;
        alpha_bottom = beta_bottom + bottom_step;

        double denominator_half = denominator + alpha * denominator_previous; /* P1 */
        double numerator_half = numerator + alpha * numerator_previous;       /* Q1 */
        double denominator_full = denominator_half + beta * denominator;      /* P2 */
        double numerator_full = numerator_half + beta * numerator;            /* Q2 */
        value_previous = value;
        if (denominator_full == 0.0) {
            value = ZIBETA_ZERO_DENOMINATOR_VALUE;
        } else {
            int exponent;
            const double mantissa = std::frexp(denominator_full, &exponent);
            if (exponent > ZIBETA_RESCALE_EXPONENT || exponent < -ZIBETA_RESCALE_EXPONENT) {
                /* Exact scaling by 2^-exponent keeps the terms in range. */
                denominator_full = mantissa;
                denominator_half = std::ldexp(denominator_half, -exponent);
                numerator_full = std::ldexp(numerator_full, -exponent);
                numerator_half = std::ldexp(numerator_half, -exponent);
            }
            value = numerator_full / denominator_full;
        }
        denominator_previous = denominator_half;
        denominator = denominator_full;
        numerator_previous = numerator_half;
        numerator = numerator_full;
        ++pass;
        if (pass == ZIBETA_PASS_LIMIT) {
            break;
        }
    }
    *fraction = value;
    return converged;
}

/* True when both parameters are large enough for the cube-root normal approximation. */
bool ZIBETA_NORMAL_APPLIES(double a, double b) {
    return (a > ZIBETA_NORMAL_LARGE && b > ZIBETA_NORMAL_SMALL) ||
           (b > ZIBETA_NORMAL_LARGE && a > ZIBETA_NORMAL_SMALL);
}

/* The normal deviate z of the cube-root approximation, Phi(z) ~ I_x(a, b). */
double ZIBETA_NORMAL_DEVIATE(double x, double one_minus_x, double a, double b) {
    const double w = (b * x) / (a * one_minus_x);
    const double cube_root = std::pow(w, ZIBETA_ONE_THIRD);
    const double ninth_a = ZIBETA_ONE_NINTH / a;
    const double ninth_b = ZIBETA_ONE_NINTH / b;
    return ((1.0 - ninth_b) * cube_root - (1.0 - ninth_a)) /
           std::sqrt(cube_root * cube_root * ninth_b + ninth_a);
}

/*
 * Dekker's exact product: u * v = *product + *error, without fused
 * multiply-add (each factor is split into two halves of 26 bits).
 */
void ZIBETA_TWO_PRODUCT(double u, double v, double* product, double* error) {
    constexpr double split = 134217729.0; /* 2^27 + 1 */
    const double p = u * v;
    double t = split * u;
    const double u_high = t - (t - u);
    const double u_low = u - u_high;
    t = split * v;
    const double v_high = t - (t - v);
    const double v_low = v - v_high;
    *product = p;
    *error = ((u_high * v_high - p) + u_high * v_low + u_low * v_high) + u_low * v_low;
}

/* Knuth's exact sum: u + v = *sum + *error. */
void ZIBETA_TWO_SUM(double u, double v, double* sum, double* error) {
    const double s = u + v;
    const double v_part = s - u;
    *sum = s;
    *error = (u - (s - v_part)) + (v - v_part);
}

/* 1/(2k + 1) for k = 1, 2, ...: the coefficients of atanh(t) - t in powers of t^2. */
constexpr double ZIBETA_ODD_RECIPROCALS[] = {
    1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21,
    1.0 / 23, 1.0 / 25, 1.0 / 27, 1.0 / 29, 1.0 / 31, 1.0 / 33, 1.0 / 35, 1.0 / 37, 1.0 / 39, 1.0 / 41,
    1.0 / 43, 1.0 / 45, 1.0 / 47, 1.0 / 49, 1.0 / 51, 1.0 / 53, 1.0 / 55, 1.0 / 57, 1.0 / 59, 1.0 / 61,
};
/* |t| up to this, t = e/(2 + e), takes the series: e from -2/5 to 2/3. */
constexpr double ZIBETA_DEVIATION_SERIES_LIMIT = 0.5;

/*
 * r(e) = e - ln(1 + e) >= 0, the loss of ln x^a against its value at the
 * mode when x = mode * (1 + e).  one_plus_e is 1 + e formed without
 * rounding e first (it may be tiny).
 * |t| <= 1/4 with t = e/(2 + e): ln(1 + e) = 2 atanh t and e - 2t = e t
 * give r = e t - 2 t^3 (1/3 + t^2/5 + t^4/7 + ...), a sum without
 * cancellation (the second term is at most a twentieth of the first for
 * e > 0 and adds to it for e < 0), summed until the terms fall below
 * 2^-56 of the sum (at most 14 terms).  Otherwise r = e - ln(1 + e)
 * directly; r >= 0.23 |e| there, so that the subtraction loses at most two
 * bits.
 */
double ZIBETA_LOG_DEVIATION(double e, double one_plus_e) {
    const double t = e / (2.0 + e);
    if (std::fabs(t) > ZIBETA_DEVIATION_SERIES_LIMIT) {
        return e - std::log(one_plus_e);
    }
    const double t_squared = t * t;
    double power = t_squared;
    double series = ZIBETA_ODD_RECIPROCALS[0];
    for (std::size_t k = 1; k < sizeof ZIBETA_ODD_RECIPROCALS / sizeof ZIBETA_ODD_RECIPROCALS[0]; ++k) {
        const double term = power * ZIBETA_ODD_RECIPROCALS[k];
        series += term;
        if (term < series * 0x1p-56) {
            break;
        }
        power *= t_squared;
    }
    return e * t - 2.0 * (t * t_squared) * series;
}

}  // namespace

/*
 * ln density = ln(x^a (1-x)^b / B(a, b)) - ln x - ln(1 - x), with
 *   ln(x^a (1-x)^b / B(a, b)) = -a r(e1) - b r(e2) + ln sqrt(ab / (2 pi (a+b)))
 *                                - (S(a) + S(b) - S(a + b)),
 * S the Stirling remainder (ZLGBERN), e1 = x (a+b)/a - 1 = -lambda/a and
 * e2 = (1-x)(a+b)/b - 1 = lambda/b the relative deviations of x and 1 - x
 * from the mode a/(a+b), lambda = a (1-x) - b x.  The terms a ln x,
 * b ln(1 - x) and ln B(a, b), each of the size of a, never appear: their
 * large parts a ln(a/(a+b)) + b ln(b/(a+b)) cancel exactly on paper, and
 * a e1 + b e2 = 0.  lambda = a - a x - b x is formed from exact products
 * and exact sums, so e1 and e2 carry one rounding each however close x is
 * to the mode.
 */
double ZIBETA_LOG_DENSITY_LARGE(double x, double a, double b, double log_x, double log_one_minus_x) {
    double ax;
    double ax_error;
    double bx;
    double bx_error;
    ZIBETA_TWO_PRODUCT(a, x, &ax, &ax_error);
    ZIBETA_TWO_PRODUCT(b, x, &bx, &bx_error);
    double partial;
    double partial_error;
    double lambda_high;
    double lambda_error;
    ZIBETA_TWO_SUM(a, -ax, &partial, &partial_error);
    ZIBETA_TWO_SUM(partial, -bx, &lambda_high, &lambda_error);
    const double lambda = lambda_high + (((partial_error + lambda_error) - ax_error) - bx_error);

    /* 1 + e1 = (a - lambda)/a = (a + b) x / a and 1 + e2 = (b + lambda)/b, each rounded twice. */
    const double e1 = -lambda / a;
    const double e2 = lambda / b;
    const double deviation_a = a * ZIBETA_LOG_DEVIATION(e1, (a - lambda) / a);
    const double deviation_b = b * ZIBETA_LOG_DEVIATION(e2, (b + lambda) / b);

    const double half_log_harmonic = 0.5 * std::log(1.0 / a + 1.0 / b); /* ln sqrt((a + b)/(ab)) */
    const double remainders = (ZLGBERN(a) + ZLGBERN(b)) - ZLGBERN(a + b);
    const double moderate =
        (((-half_log_harmonic - ZIBETA_LN_SQRT_2PI) - remainders) - log_x) - log_one_minus_x;
    return moderate - (deviation_a + deviation_b);
}

/*
 * Steps 4 to 12 of ZIBETA for a point given on both sides (see
 * zibeta_core.h).  The log density is (b - 1) ln(1 - x) + (a - 1) ln x -
 * ln B(a, b) below ZIBETA_LARGE_SHAPES, else ZIBETA_LOG_DENSITY_LARGE.
 * The working orientation takes its X and 1 - X from the point: x and
 * one_minus_x, or, exchanged, one_minus_x and one_minus_x_complement.
 */
namespace {

inline __attribute__((always_inline)) std::int32_t ZIBETA_EVALUATE_STEPS(const ZibetaPoint& point, double a,
                                                                         double b, bool keep_orientation,
                                                                         double* result, double* complement,
                                                                         double* density) {
    const double x = point.x;
    const double log_density =
        (a >= ZIBETA_LARGE_SHAPES && b >= ZIBETA_LARGE_SHAPES)
            ? ZIBETA_LOG_DENSITY_LARGE(x, a, b, point.log_x, point.log_one_minus_x)
            : (b - 1.0) * point.log_one_minus_x + point.log_x * (a - 1.0) - ZLBETA(a, b);
    double tail; /* the tail computed in the working orientation */
    bool exchanged = false;
    double density_value;
    if (log_density < ZIBETA_LOG_DENSITY_FLOOR) {
        /* The density underflows: the mass lies entirely on one side of x. */
        tail = (a / (a + b) >= x) ? 0.0 : 1.0;
        density_value = 0.0;
    } else {
        density_value = std::exp(log_density);
        exchanged = !keep_orientation && ZIBETA_EXCHANGE_TAILS(x, a, b, a + b);
        double work_x = x;
        double work_complement = point.one_minus_x;
        double work_a = a;
        double work_b = b;
        if (exchanged) {
            work_x = point.one_minus_x;
            work_complement = point.one_minus_x_complement;
            work_a = b;
            work_b = a;
        }
        /* The unraised A is kept as it was: A + 1 - 1 would lose its low bits for small A. */
        const double unraised_a = work_a;
        const bool raised = work_a < 1.0;
        if (raised) {
            work_a = work_a + 1.0;
        }

        double fraction;
        const bool converged =
            ZIBETA_CONTINUED_FRACTION(work_complement / work_x, work_a, work_b, ZIBETA_TOLERANCE, &fraction);
        if (converged) {
            if (!raised) {
                tail = (fraction / work_a) * (work_x * density_value);
            } else {
                tail = (fraction * work_x * (work_a + work_b - 1.0) / work_a + work_complement) / unraised_a *
                       (work_x * density_value);
            }
        } else if (ZIBETA_NORMAL_APPLIES(work_a, work_b)) {
            tail = ZPRBNRM(ZIBETA_NORMAL_DEVIATE(work_x, work_complement, work_a, work_b));
        } else {
            return -1;
        }
    }

    double value = exchanged ? 1.0 - tail : tail;
    double other = exchanged ? tail : 1.0 - tail;
    /* Clamp into [0, 1]; a NaN becomes 0 (its complement 1). */
    if (!(value >= 0.0)) {
        value = 0.0;
        other = 1.0;
    } else if (!(value < 1.0)) {
        value = 1.0;
    }
    if (!(other >= 0.0)) {
        other = 0.0;
    } else if (!(other < 1.0)) {
        other = 1.0;
    }
    *result = value;
    *complement = other;
    *density = density_value;
    return 0;
}

}  // namespace

/* The out-of-line form for ZPGT2; ZIBETA expands the steps in place, which keeps its calls as fast as before.
 */
std::int32_t ZIBETA_EVALUATE(const ZibetaPoint& point, double a, double b, bool keep_orientation,
                             double* result, double* complement, double* density) {
    return ZIBETA_EVALUATE_STEPS(point, a, b, keep_orientation, result, complement, density);
}

/*
 * I_x(a, b) into *result and the beta density at x into *density.
 * Status 0; -1 (result -1.0, density 0.0) for arguments outside the domain
 * or no convergence without the normal approximation; 1 (nothing written)
 * for a shape parameter above 2147483647.
 */
extern "C" std::int32_t ZIBETA(double x, double a, double b, double* result, double* density) {
    if (a > ZIBETA_PARAMETER_LIMIT || b > ZIBETA_PARAMETER_LIMIT) {
        return 1;
    }
    if (!(x >= 0.0 && x <= 1.0 && a > 0.0 && b > 0.0)) {
        *result = -1.0;
        *density = 0.0;
        return -1;
    }
    if (x == 0.0) {
        *result = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 1.0) {
        *result = 1.0;
        *density = 0.0;
        return 0;
    }
    ZibetaPoint point;
    point.x = x;
    point.one_minus_x = 1.0 - x;
    point.one_minus_x_complement = 1.0 - point.one_minus_x;
    point.log_x = std::log(x);
    point.log_one_minus_x = ZLN1PX(-x);
    double complement;
    if (ZIBETA_EVALUATE_STEPS(point, a, b, false, result, &complement, density) != 0) {
        *result = -1.0;
        *density = 0.0;
        return -1;
    }
    return 0;
}

/*
 * ln of the beta(a, b) density at x into *result.  Returns 1 outside the
 * domain (result untouched); at an end point where the density is 0 or
 * infinite the result is MISSING_VALUE, with code 0.
 */
extern "C" std::int32_t ZLDNBET(double x, double a, double b, double* result) {
    if (!(x >= 0.0 && x <= 1.0 && a > 0.0 && b > 0.0)) {
        return 1;
    }
    if (x == 0.0) {
        if (a == 1.0) {
            *result = std::log(b);
        } else {
            zsubs_store_missing_value(result);
        }
        return 0;
    }
    if (x == 1.0) {
        if (b == 1.0) {
            *result = std::log(a);
        } else {
            zsubs_store_missing_value(result);
        }
        return 0;
    }
    if (a >= ZIBETA_LARGE_SHAPES && b >= ZIBETA_LARGE_SHAPES) {
        *result = ZIBETA_LOG_DENSITY_LARGE(x, a, b, std::log(x), ZLN1PX(-x));
    } else {
        *result = ((b - 1.0) * ZLN1PX(-x) + std::log(x) * (a - 1.0)) - ZLBETA(a, b);
    }
    return 0;
}

/*
 * Both tails of I_x(a, b) and the density, in logarithms, in the caller's
 * block (see ZLogBetBlock).  Returns 0 on success, 1 outside the domain or
 * when the fraction did not converge and the normal approximation does not
 * apply, or the code of ZLOGNRM when it does.
 */
extern "C" std::int32_t ZLOGBET(ZLogBetBlock* block) {
    if (!(block->tolerance > ZLOGBET_MINIMUM_TOLERANCE)) {
        block->tolerance = ZLOGBET_MINIMUM_TOLERANCE;
    }
    block->a_minus_one = block->a - 1.0;

    const double x = block->x;
    const double a = block->a;
    const double b = block->b;
    if (a > ZIBETA_PARAMETER_LIMIT || b > ZIBETA_PARAMETER_LIMIT) {
        return 1;
    }
    if (!(x >= 0.0 && x <= 1.0 && a > 0.0 && b > 0.0)) {
        return 1;
    }
    if ((x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0)) {
        return 1;
    }

    block->x_given = x;
    block->exchanged = 0;
    block->a_raised = 0;
    block->one_minus_x = 1.0 - x;
    block->a_plus_b = a + b;

    if (x == 0.0 || x == 1.0) {
        /*
         * End points with a finite density (a = 1 at 0, b = 1 at 1): one tail
         * is empty, its log is minus infinity and is answered with
         * MISSING_VALUE, as ZLDNBET answers an infinite log density; the
         * other tail is the whole mass, ln 1 = 0.
         */
        if (x == 0.0) {
            block->log_density = std::log(b);
            zsubs_store_missing_value(&block->log_lower);
            block->log_upper = 0.0;
        } else {
            block->log_density = std::log(a);
            block->log_lower = 0.0;
            zsubs_store_missing_value(&block->log_upper);
        }
        block->fraction = block->log_lower;
        return 0;
    }

    if (a >= ZIBETA_LARGE_SHAPES && b >= ZIBETA_LARGE_SHAPES) {
        block->log_density = ZIBETA_LOG_DENSITY_LARGE(x, a, b, std::log(x), ZLN1PX(-x));
    } else {
        block->log_density = ((b - 1.0) * ZLN1PX(-x) + std::log(x) * block->a_minus_one) - ZLBETA(a, b);
    }

    if (ZIBETA_EXCHANGE_TAILS(x, a, b, block->a_plus_b)) {
        block->exchanged = 1;
        block->a = b;
        block->b = a;
        block->x = block->one_minus_x;
        block->one_minus_x = block->x_given;
    }
    if (block->a < 1.0) {
        block->a_minus_one = block->a;
        block->a = block->a + 1.0;
        block->a_raised = 1;
    }

    const double work_x = block->x;
    const double work_a = block->a;
    const double work_b = block->b;
    double fraction;
    const bool converged =
        ZIBETA_CONTINUED_FRACTION(block->one_minus_x / work_x, work_a, work_b, block->tolerance, &fraction);
    const double log_prefactor = std::log(work_x) + block->log_density;
    if (block->a_raised == 0) {
        block->fraction = log_prefactor + std::log(fraction / work_a);
    } else {
        block->fraction =
            log_prefactor + std::log((((fraction * work_x) * block->a_plus_b) / work_a + (1.0 - work_x)) /
                                     block->a_minus_one);
    }

    if (converged) {
        if (block->exchanged == 1) {
            block->log_upper = block->fraction;
            block->log_lower = ZLN1PX(-std::exp(block->log_upper));
        } else {
            block->log_lower = block->fraction;
            block->log_upper = ZLN1PX(-std::exp(block->log_lower));
        }
        return 0;
    }
    if (ZIBETA_NORMAL_APPLIES(work_a, work_b)) {
        const double z = ZIBETA_NORMAL_DEVIATE(work_x, block->one_minus_x, work_a, work_b);
        const std::int32_t code = ZLOGNRM(z, &block->log_lower, &block->log_upper, &block->log_density);
        if (code != 0) {
            return code;
        }
        if (block->exchanged == 1) {
            const double lower = block->log_lower;
            block->log_lower = block->log_upper;
            block->log_upper = lower;
        }
        return 0;
    }
    return 1;
}
