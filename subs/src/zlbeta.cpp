/*
 * zlbeta.cpp -- ZLBETA, ln B(a, b).
 *
 * Called by ZIBETA, ZLDNBET and ZLOGBET for the log of the beta density;
 * calls ZLGAMMA, ZLGBERN and ZLN1PX.
 *
 * DEFINITION
 *   ZLBETA(a, b) = ln Gamma(a) + ln Gamma(b) - ln Gamma(a + b), a, b > 0.
 *
 * METHOD
 *   With A = max(a, b), B = min(a, b) and S = A + B:
 *   A < 15: the three log-gammas, (ln G(A) + ln G(B)) - ln G(S).
 *   A >= 15: ln G(A) - ln G(S) by Stirling's formula without forming ln S:
 *     T = (S - 0.5) ln(A/S) - B ln A + B, with ln(A/S) = ZLN1PX(-B/S), then
 *     ((T + ln G(B)) + ZLGBERN(A)) - ZLGBERN(S).  This keeps the large,
 *     nearly equal terms (A - 0.5) ln A and (S - 0.5) ln S from being
 *     formed and subtracted.
 *   The arguments are ordered by size only, so ZLBETA(a, b) and
 *   ZLBETA(b, a) are the same computation and give identical results.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   21 points.  Three log-gammas: at most 1.4 ulps where the sum does not
 *   cancel, else in proportion to the cancellation: 36 ulps at (14.5, 0.5),
 *   whose terms reach 25 for a result of -0.76; 6 ulps at (0.25, 7.5).
 *   Stirling branch, A from 15 to 2^31, B from 2^-10 to 2^20: at most
 *   2.4 ulps.
 *
 * FAILURES
 *   a <= 0, b <= 0 or either NaN gives 99.0 (note the sign: ZLGAMMA's
 *   sentinel is -99.0).
 *
 * REFERENCES
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 6.2.2 (B(a, b) through
 *   the gamma function) and 6.1.40 (Stirling's series).
 */
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZLBETA_STIRLING_FROM = 15.0; /* larger argument from which Stirling is used */

}  // namespace

/* ln B(a, b); 99.0 when an argument is not positive. */
extern "C" double ZLBETA(double a, double b) {
    if (!(a > 0.0) || !(b > 0.0)) {
        return 99.0;
    }
    double larger = a;
    double smaller = b;
    if (b > a) {
        larger = b;
        smaller = a;
    }
    const double sum = larger + smaller;

    if (larger < ZLBETA_STIRLING_FROM) {
        const double ln_gamma_larger = ZLGAMMA(larger);
        const double ln_gamma_smaller = ZLGAMMA(smaller);
        const double ln_gamma_sum = ZLGAMMA(sum);
        return (ln_gamma_larger + ln_gamma_smaller) - ln_gamma_sum;
    }

    const double ln_larger_over_sum = ZLN1PX(-smaller / sum);
    const double stirling_difference =
        ((sum - 0.5) * ln_larger_over_sum - smaller * std::log(larger)) + smaller;
    const double ln_gamma_smaller = ZLGAMMA(smaller);
    const double remainder_larger = ZLGBERN(larger);
    const double remainder_sum = ZLGBERN(sum);
    return ((stirling_difference + ln_gamma_smaller) + remainder_larger) - remainder_sum;
}
