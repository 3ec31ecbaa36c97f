/*
 * zln1px.cpp -- ZLN1PX, ln(1 + x) without loss of accuracy for small x.
 *
 * Called by ZLBETA (ln(A/S) as ln(1 - B/S)), ZIBETA, ZLDNBET and ZLOGBET
 * (ln(1 - x) as ZLN1PX(-x)) and ZLOGNRM (the complementary normal tail);
 * calls only the natural logarithm.
 *
 * DEFINITION
 *   ZLN1PX(x) = ln(1 + x).
 *
 * METHOD
 *   |x| > 0.03125: ln(1 + x) directly; 1 + x is exact whenever x is a
 *   multiple of 2^-52, and otherwise its rounding is what limits accuracy.
 *   |x| <= 0.03125 (boundary included): with t = 2x / (2 + x) the identity
 *   ln(1 + x) = 2 atanh(t / 2) = t + t^3/12 + t^5/80 + ... is summed as
 *   t + t^3 N(t^2) / D(t^2), a (1,1) rational form in u = t^2.
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   24 points on both branches, |x| from 2^-1000 to 2^40 and x down to
 *   -1 + 2^-40, 1 + x exact: worst 1.0 ulp (rational form), 0.47 ulp (direct).
 *   Where 1 + x rounds, that rounding adds up to
 *   ulp(1 + x) / (2 (1 + x) |ln(1 + x)|) relative, about 16 ulps just beyond
 *   |x| = 1/32.
 *
 * FAILURES
 *   None are reported.  x = -1 gives -infinity and x < -1 a NaN, as the
 *   logarithm yields them; a NaN argument gives a NaN.
 *
 * REFERENCES
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 4.1 (the series of
 *   ln((1 + z)/(1 - z)) in odd powers of z, here z = x/(2 + x)).
 */
#include "zsubs.h"

#include <cmath>

namespace {

constexpr double ZLN1PX_DIRECT_LIMIT = 0.03125; /* beyond it ln(1 + x) is taken directly */
constexpr double ZLN1PX_N1 = -0.0023812878804825234;
constexpr double ZLN1PX_N0 = 0.08333333333333427;
constexpr double ZLN1PX_D1 = -0.178575454351365;

}  // namespace

/* ln(1 + x); the rational form keeps full relative accuracy near 0. */
extern "C" double ZLN1PX(double x) {
    if (std::fabs(x) > ZLN1PX_DIRECT_LIMIT) {
        return std::log(1.0 + x);
    }
    const double t = x / (1.0 + 0.5 * x);
    const double u = t * t;
    const double numerator = u * ZLN1PX_N1 + ZLN1PX_N0;
    const double denominator = u * ZLN1PX_D1 + 1.0;
    return (u * t) * (numerator / denominator) + t;
}
