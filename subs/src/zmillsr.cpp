/*
 * zmillsr.cpp -- ZMILLSR, Mills' ratio of the standard normal distribution.
 *
 * Called by ZLOGNRM for the log of a normal tail beyond 5; calls ZPRBNRM
 * and exp.
 *
 * DEFINITION
 *   ZMILLSR(x) = (1 - Phi(x)) / phi(x), phi(x) = exp(-x^2/2) / sqrt(2 pi).
 *
 * METHOD
 *   x < 5: exp(x^2/2 + ln sqrt(2 pi)) = 1/phi(x), times Phi(-x) when
 *     x >= -10 (below -10, Phi(-x) is 1 to double precision and is left out).
 *   x >= 5: the continued fraction 1/(x + 1/(x + 2/(x + 3/(x + ...)))) in the
 *     form w/(1 + w^2/(1 + 2w^2/(1 + ...))), w = 1/x, by forward recurrence;
 *     converged when successive convergents agree to 5.551115123125785e-16
 *     relative (about two dozen passes at x = 5, fewer beyond), at most 101
 *     passes.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   14 points: x >= 5 (fraction) at most 1.9 ulps; x < 5 at most
 *   30 ulps, following the rounding of the exponent x^2/2 + ln sqrt(2 pi)
 *   and of the argument of Phi(-x): 30 ulps at -12, 16 at 4.94, 2.2 at 1.
 *
 * FAILURES
 *   Returns 1, with the last convergent in *result, when the fraction has
 *   not converged by pass 100 (a convergence found only in pass 100 counts
 *   as a failure); otherwise 0.  For x below about -37.7 the ratio exceeds
 *   the largest double and the result is +infinity; a NaN gives 1 and a NaN.
 *
 * REFERENCES
 *   J. P. Mills (1926), Table of the ratio: area to bounding ordinate, for
 *   any portion of normal curve, Biometrika 18, 395-400.
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 26.2.14 (Laplace's
 *   continued fraction for the normal tail).
 */
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZMILLSR_FRACTION_FROM = 5.0;      /* continued fraction from here on */
constexpr double ZMILLSR_PROBABILITY_FROM = -10.0; /* below it the factor Phi(-x) is 1 */
constexpr double ZMILLSR_LN_SQRT_2PI = 0.9189385332046728;
constexpr double ZMILLSR_TOLERANCE = 5.551115123125785e-16;
constexpr int ZMILLSR_LAST_PASS = 100;

}  // namespace

/* Mills' ratio into *result; 0, or 1 when the fraction did not converge. */
extern "C" std::int32_t ZMILLSR(double x, double* result) {
    if (x < ZMILLSR_FRACTION_FROM) {
        double value = std::exp((x * 0.5) * x + ZMILLSR_LN_SQRT_2PI);
        if (x >= ZMILLSR_PROBABILITY_FROM) {
            value = value * ZPRBNRM(-x);
        }
        *result = value;
        return 0;
    }

    const double w = 1.0 / x;
    const double v = w * w;
    double partial_numerator = v;
    double numerator = w;
    double numerator_previous = 0.0;
    double denominator = 1.0;
    double denominator_previous = 1.0;
    double estimate = w;
    double convergent;
    int pass = 0;
    for (;; ++pass) {
        const double numerator_next = numerator_previous * partial_numerator + numerator;
        const double denominator_next = partial_numerator * denominator_previous + denominator;
        convergent = numerator_next / denominator_next;
        if (convergent * ZMILLSR_TOLERANCE >= std::fabs(convergent - estimate)) {
            break;
        }
        if (pass == ZMILLSR_LAST_PASS) {
            break;
        }
        numerator_previous = numerator;
        denominator_previous = denominator;
        numerator = numerator_next;
        denominator = denominator_next;
        estimate = convergent;
        partial_numerator = partial_numerator + v;
    }
    *result = convergent;
    return (pass < ZMILLSR_LAST_PASS) ? 0 : 1;
}
