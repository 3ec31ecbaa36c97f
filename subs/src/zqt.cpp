/*
 * zqt.cpp -- ZQT, the quantile of Student's t for a two-sided tail
 * probability: the inverse of ZPGT2.
 *
 * For the confidence limits of a mean (t for a level L is ZQT(1 - L, n - 1),
 * 1 - L exact for L >= 1/2).  Calls ZPGT2_BOTH (both tails of ZPGT2),
 * ZLBETA and ZLN1PX, and the host's log, exp, expm1, pow, sqrt, sin and cos.
 *
 * DEFINITION
 *   ZQT(p, df) = the t >= 0 with P(|T| > t) = p, T Student's t with df
 *   degrees of freedom, 0 < p <= 1; equivalently the upper 1 - p/2
 *   quantile.  ZQT(p, df) * ZQT(p, df) is the t2 with ZPGT2(t2, df) = p.
 *
 * METHOD
 *   Start: df = 1, t = cot(p pi/2); df = 2, t = (1 - p) sqrt(2/(p (2 - p)));
 *   df >= 3, Hill's approximation (1970), whose normal deviate comes from
 *   the rational approximation of Abramowitz and Stegun 26.2.23 (error below
 *   4.5e-4); each is within about 1e-3 relative, Hill's form within 1e-5 for
 *   df >= 10.
 *   Refinement: Newton's method for ln W(t) = ln w in s = ln t, where W is
 *   the upper tail P(|T| > t) and w = p while p <= 1/2, and W is the central
 *   probability P(|T| <= t) and w = 1 - p (exact) above 1/2, so that the
 *   tail that is solved for is always the smaller one and keeps its relative
 *   accuracy.  With d ln W/d ln t = -+2 t f(t)/W, f the t density,
 *   s <- s + (ln W - ln w) W / (2 t f) (minus for the central form), the
 *   step bounded by 1 in s, ln W - ln w taken as ln(1 + (W - w)/w).  Both
 *   tails are convex enough in s for the iteration to approach from either
 *   side; it stops when a step is below 2^-50 relative, or below 1e-11
 *   and more than a quarter of the step before (the tail's rounding then
 *   decides the sign of the step), and fails after 40 steps.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   The error of t is the relative error of the tail that is solved for,
 *   divided by |d ln W/d ln t|, which is at least 0.64 for p <= 1/2 (and
 *   grows as t^2 in the normal tail).  195 points, df from 1 to 2^31 - 1,
 *   p from 1e-12 to 1/2 and, for five df, 0.9 to 1 - 1e-6: at most
 *   3.1e-15 relative (18 ulps), median 0.8 ulp.
 *
 * FAILURES
 *   -2.0 for df <= 0, p <= 0, p > 1 or a NaN p, or when ZPGT2 fails or the
 *   iteration does not settle (a scan of df 1 to 300 and beyond by factors
 *   of 1.37 up to 2^31 - 1, p from 1e-300 to 1 by factors of 10^0.37, finds
 *   no such point).  p = 1 gives 0.  df = 1 with p below 4.7e-155, where
 *   t * t would overflow, answers cot(p pi/2) without refinement (a few
 *   ulps).
 *
 * REFERENCES
 *   G. W. Hill (1970), Algorithm 396: Student's t-quantiles, Comm. ACM
 *   13(10), 619-620.
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 26.2.23 (normal deviate)
 *   and 26.7 (the t distribution).
 */
#include "zibeta_core.h"
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZQT_HALF_PI = 1.5707963267948966;
constexpr double ZQT_LN_2 = 0.6931471805599453;
constexpr double ZQT_SQUARE_LIMIT = 1e154; /* beyond it t * t, the argument of ZPGT2, may overflow */
constexpr double ZQT_STEP_LIMIT = 1.0;     /* largest change of ln t in one step */
constexpr double ZQT_SETTLED = 0x1p-50;    /* a step below this, relative, ends the iteration */
constexpr double ZQT_NOISE_STEP = 1e-11;   /* below this a step that stops shrinking ends it too */
constexpr int ZQT_STEP_COUNT = 40;

/* Upper normal deviate for an upper tail q in (0, 1/2]: Abramowitz and Stegun 26.2.23. */
double ZQT_NORMAL_DEVIATE(double q) {
    const double t = std::sqrt(-2.0 * std::log(q));
    return t - (2.515517 + t * (0.802853 + t * 0.010328)) /
                   (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308)));
}

/* Hill's approximation to the t quantile for the two-sided probability p, df >= 3. */
double ZQT_HILL(double p, double n) {
    const double a = 1.0 / (n - 0.5);
    const double b = 48.0 / (a * a);
    double c = ((20700.0 * a / b - 98.0) * a - 16.0) * a + 96.36;
    const double d = ((94.5 / (b + c) - 3.0) / b + 1.0) * std::sqrt(a * ZQT_HALF_PI) * n;
    double x = d * p;
    double y = std::pow(x, 2.0 / n);
    if (y > 0.05 + a) {
        /* Away from the far tail: a correction of the normal deviate. */
        x = ZQT_NORMAL_DEVIATE(0.5 * p);
        y = x * x;
        if (n < 5.0) {
            c = c + 0.3 * (n - 4.5) * (x + 0.6);
        }
        c = (((0.05 * d * x - 5.0) * x - 7.0) * x - 2.0) * x + b + c;
        y = (((((0.4 * y + 6.3) * y + 36.0) * y + 94.5) / c - y - 3.0) / b + 1.0) * x;
        y = std::expm1(a * y * y);
    } else {
        /* Far tail: the asymptotic series in y = (d p)^(2/n). */
        y = ((1.0 / (((n + 6.0) / (n * y) - 0.089 * d - 0.822) * (n + 2.0) * 3.0) + 0.5 / (n + 4.0)) * y -
             1.0) *
                (n + 1.0) / (n + 2.0) +
            1.0 / y;
    }
    return std::sqrt(n * y);
}

/* The starting value of the iteration. */
double ZQT_START(double p, std::int32_t df) {
    if (df == 1) {
        const double angle = p * ZQT_HALF_PI;
        return std::cos(angle) / std::sin(angle);
    }
    if (df == 2) {
        return (1.0 - p) * std::sqrt(2.0 / (p * (2.0 - p)));
    }
    const double t = ZQT_HILL(p, static_cast<double>(df));
    if (t > 0.0 && t < HUGE_VAL) {
        return t;
    }
    return ZQT_NORMAL_DEVIATE(0.5 * p);
}

/* ln f(t), f the density of t with df degrees of freedom. */
double ZQT_LOG_DENSITY(double t, double degrees) {
    return -0.5 * std::log(degrees) - ZLBETA(0.5 * degrees, 0.5) -
           (0.5 * (degrees + 1.0)) * ZLN1PX(t * t / degrees);
}

}  // namespace

/* t >= 0 with P(|T| > t) = p; 0 for p = 1; -2.0 outside the domain or when the iteration fails. */
extern "C" double ZQT(double p, std::int32_t df) {
    if (df <= 0 || !(p > 0.0 && p <= 1.0)) {
        return -2.0;
    }
    if (p == 1.0) {
        return 0.0;
    }
    const bool central = p > 0.5;
    const double target = central ? 1.0 - p : p; /* exact for p > 1/2 */
    const double degrees = static_cast<double>(df);
    double t = ZQT_START(p, df);
    if (!(t > 0.0 && t < HUGE_VAL)) {
        return -2.0;
    }
    if (t > ZQT_SQUARE_LIMIT) {
        /* Only df = 1 (p below 4.7e-155) comes here: t * t would overflow; cot(p pi/2) is the answer. */
        return (df == 1) ? t : -2.0;
    }
    double previous_change = HUGE_VAL;
    for (int step = 0; step < ZQT_STEP_COUNT; ++step) {
        double upper;
        double lower;
        if (ZPGT2_BOTH(t * t, df, true, &upper, &lower) != 0) {
            return -2.0;
        }
        const double tail = central ? lower : upper;
        if (!(tail > 0.0)) {
            /* Underflowed far beyond the quantile: come back by the largest step. */
            t = t * std::exp(-ZQT_STEP_LIMIT);
            continue;
        }
        const double log_ratio = ZLN1PX((tail - target) / target);
        /* |d ln W / d ln t| = 2 t f(t) / W, in logarithms: f and W may both be far below the smallest double.
         */
        const double slope =
            std::exp((ZQT_LN_2 + std::log(t) + ZQT_LOG_DENSITY(t, degrees)) - std::log(tail));
        double change = log_ratio / slope;
        if (central) {
            change = -change;
        }
        if (change > ZQT_STEP_LIMIT) {
            change = ZQT_STEP_LIMIT;
        } else if (change < -ZQT_STEP_LIMIT) {
            change = -ZQT_STEP_LIMIT;
        }
        t = t + t * std::expm1(change);
        /*
         * Settled: the step is below 2^-50, or it is small and no longer
         * shrinks quadratically, because the tail's own rounding (a few
         * units of 2^-53) now decides its sign.
         */
        const double size = std::fabs(change);
        if (size < ZQT_SETTLED || (size < ZQT_NOISE_STEP && size > 0.25 * previous_change)) {
            return t;
        }
        previous_change = size;
    }
    return -2.0;
}
