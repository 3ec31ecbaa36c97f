/*
 * zlgamma.cpp -- ZLGAMMA, ln Gamma(x), and ZLGBERN, the remainder of
 * Stirling's series.
 *
 * ZLBETA calls both (and through it ZIBETA, ZLDNBET and ZLOGBET); they call
 * the natural logarithm and, for 1/2 < x < 1, ZLN1PX.
 *
 * DEFINITION
 *   ZLGAMMA(x) = ln Gamma(x) for x > 0.
 *   ZLGBERN(x) = ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)),
 *                truncated after the 1/x^11 term (callers pass x >= 15).
 *
 * METHOD
 *   x >= 15: Stirling's series with six terms (c1 = 1/12 ... c6 = -691/360360);
 *     the first omitted term is below 4e-18 at x = 15.
 *   1/2 < x < 1: ln Gamma(x) = ln Gamma(2 + y) - ln(1 + y) with y = x - 1,
 *     which is exact there; the rational form of [1.5, 2] below gives
 *     ln Gamma(2 + y) and ZLN1PX(y) gives ln x.  Neither 1/x nor x + 1 is
 *     rounded, so the result keeps its relative accuracy up to x = 1 - 2^-53.
 *   Otherwise, 0 < x < 15: Gamma(x) = p Gamma(z) with z reduced into [1, 2]
 *     by the recurrence (one division for x < 1, at most 13 multiplications
 *     above 2); exact half-integers (x = 1/2 included) take
 *     ln p + ln Gamma(1.5); otherwise ln Gamma(z) = y P(y) / Q(y), a (6,6)
 *     rational form in y = z - 1 on [1, 1.5) and y = z - 2 on [1.5, 2],
 *     whose leading coefficients are -gamma and 1 - gamma.  x = 1 and
 *     x = 2 (the only doubles within eps = 1.110223024625157e-16 of them
 *     outside (1/2, 1)) are answered 0.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   ZLGAMMA, 60 points on every branch, x from 2^-1000 to 2^100: at most
 *   1.0 ulp, except 4.4 ulps at z just above 1.5 (far end of the second
 *   rational form).  1/2 < x < 1, 18 points down to 1 - 2^-53: at most
 *   1.8 ulps.  Near the zero at 2 the error is absolute, at most about
 *   2^-53 (steps + |ln p|) from the rounding of the factor p; below 1/2 the
 *   rounding of 1/x and x + 1 adds about 2^-53 absolute to a result above
 *   0.69.
 *   ZLGBERN, x from 15 to 2^40: 3.4 ulps at x = 15, nearly all of it the
 *   omitted terms of the series; 1.3 ulps from 16.5 on.
 *
 * FAILURES
 *   ZLGAMMA: x <= 0 or NaN gives -99.0.  The reduction cannot represent
 *   1/x for x below 2^-1024 (subnormal), where the result is +infinity;
 *   x = +infinity gives a NaN.
 *   ZLGBERN checks nothing; x = 0 gives the NaN of the division.
 *
 * REFERENCES
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 6.1.15 (the recurrence)
 *   and 6.1.40 (Stirling's series).
 *   W. J. Cody and K. E. Hillstrom (1967), Chebyshev approximations for the
 *   natural logarithm of the gamma function, Math. Comp. 21, 198-203: rational
 *   forms for ln Gamma on [1, 2] that vanish with y at the zeros 1 and 2.
 */
#include "zsubs.h"

#include <cmath>

namespace {

/* Closeness tolerance of the tests against 1 and 2: the double two units in the last place above 2^-53. */
constexpr double ZLGAMMA_EPS = 1.110223024625157e-16;
constexpr double ZLGAMMA_STIRLING_FROM = 15.0;
constexpr double ZLGAMMA_LN_SQRT_2PI = 0.9189385332046728;
/* -ln Gamma(1.5) = -ln(sqrt(pi) / 2), subtracted for half-integers. */
constexpr double ZLGAMMA_MINUS_LN_GAMMA_1_5 = 0.12078223763524522;

/* Stirling coefficients: nearest doubles to 1/12, -1/360, 1/1260, -1/1680, 1/1188, -691/360360. */
constexpr double ZLGAMMA_STIRLING[6] = {
    0.08333333333333333,    -0.002777777777777778, 0.0007936507936507937,
    -0.0005952380952380953, 0.0008417508417508417, -0.0019175269175269176,
};

/* Rational form on [1, 1.5) in y = z - 1 (index = power of y). */
constexpr double ZLGAMMA_P_LOW[7] = {
    -0.5772156649015329, -0.8017986934675778, 0.2079812846119617,   0.7494577256954738,
    0.36252537533106266, 0.05692342633165193, 0.002126546376940967,
};
constexpr double ZLGAMMA_Q_LOW[7] = {
    1.0,
    2.8139668163177345,
    2.9550965510668346,
    1.4276752135116328,
    0.31469269123782706,
    0.026724016735058816,
    0.0005124543681927987,
};
/* Rational form on [1.5, 2] in y = z - 2. */
constexpr double ZLGAMMA_P_HIGH[7] = {
    0.42278433509846713, 0.9712118746069075,   0.8058203645027399,    0.3098673634213962,
    0.05678875296955259, 0.004410493669232917, 9.627912858833401e-05,
};
constexpr double ZLGAMMA_Q_HIGH[7] = {
    1.0,
    1.5344580849517535,
    0.8949255863507323,
    0.24611091348667924,
    0.03194668377437606,
    0.0016767266689027731,
    2.1326962979603636e-05,
};

/* w (c1 + v (c2 + ... + v c6)) with w = 1/x and v = w^2, innermost term first. */
double ZLGAMMA_STIRLING_SERIES(double x) {
    const double w = 1.0 / x;
    const double v = w * w;
    const double* c = ZLGAMMA_STIRLING;
    return w * (c[0] + v * (c[1] + v * (c[2] + v * (c[3] + v * (c[4] + v * c[5])))));
}

/* y P(y) / Q(y), the (6,6) rational form with coefficients p and q (index = power of y). */
double ZLGAMMA_RATIONAL(double y, const double* p, const double* q) {
    const double numerator = (((((p[6] * y + p[5]) * y + p[4]) * y + p[3]) * y + p[2]) * y + p[1]) * y + p[0];
    const double denominator =
        ((((((q[6] * y + q[5]) * y + q[4]) * y + q[3]) * y + q[2]) * y + q[1]) * y) + 1.0;
    return (numerator / denominator) * y;
}

}  // namespace

/* ln Gamma(x); -99.0 for x <= 0 or NaN. */
extern "C" double ZLGAMMA(double x) {
    if (!(x > 0.0)) {
        return -99.0;
    }
    if (x > 0.5 && x < 1.0) {
        /*
         * ln Gamma(x) = ln Gamma(2 + y) - ln(1 + y) with y = x - 1, exact
         * here: the form of [1.5, 2] in y gives ln Gamma(2 + y) and ZLN1PX
         * gives ln x, so neither 1/x nor x + 1 is rounded.  Both terms are
         * about y, their difference about -0.577 y: no digits are lost.
         */
        const double y = x - 1.0;
        return ZLGAMMA_RATIONAL(y, ZLGAMMA_P_HIGH, ZLGAMMA_Q_HIGH) - ZLN1PX(y);
    }
    if (std::fabs(x - 1.0) < ZLGAMMA_EPS || std::fabs(x - 2.0) < ZLGAMMA_EPS) {
        return 0.0;
    }
    if (x >= ZLGAMMA_STIRLING_FROM) {
        const double series = ZLGAMMA_STIRLING_SERIES(x);
        return (((x - 0.5) * std::log(x)) - x + ZLGAMMA_LN_SQRT_2PI) + series;
    }

    /* Gamma(x) = factor * Gamma(z) with z in [1, 2]. */
    double factor = 1.0;
    double z = x;
    while (z < 1.0) {
        factor = factor / z;
        z = z + 1.0;
    }
    while (z > 2.0) {
        z = z - 1.0;
        factor = factor * z;
    }

    /* The test is on x itself: x - trunc(x) is exact, so only true half-integers match. */
    if (std::fabs((x - std::trunc(x)) - 0.5) < ZLGAMMA_EPS) {
        return std::log(factor) - ZLGAMMA_MINUS_LN_GAMMA_1_5;
    }

    const double reduced = (z < 1.5) ? ZLGAMMA_RATIONAL(z - 1.0, ZLGAMMA_P_LOW, ZLGAMMA_Q_LOW)
                                     : ZLGAMMA_RATIONAL(z - 2.0, ZLGAMMA_P_HIGH, ZLGAMMA_Q_HIGH);
    return std::log(factor) + reduced;
}

/* Stirling remainder, the series of ZLGAMMA's large-argument branch; no argument check. */
extern "C" double ZLGBERN(double x) { return ZLGAMMA_STIRLING_SERIES(x); }
