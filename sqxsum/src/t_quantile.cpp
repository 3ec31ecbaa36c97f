/* t_quantile - Student's t quantile by inverting the two-sided tail
 * probability ZPGT2 of the numeric library: P(|T| > t) is strictly
 * decreasing in t >= 0, so the root of ZPGT2(t^2) = 2(1 - p) is bracketed
 * by doubling and then bisected until the bracket holds two adjacent
 * doubles; the result is as accurate as ZPGT2 itself.
 */
#include "t_quantile.h"

#include <math.h>
#include <stdint.h>

#include "zsubs.h"

namespace sqxsum {

double t_quantile(double p, double df) {
    if (!(p > 0.0 && p < 1.0) || !(df >= 1.0)) return NAN;
    if (p < 0.5) return -t_quantile(1.0 - p, df);
    if (p == 0.5) return 0.0;
    const int32_t degrees = df >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(df);
    const double tail = 2.0 * (1.0 - p); /* exact for p >= 0.5 */
    double low = 0.0, high = 1.0;
    for (int i = 0; i < 2100; ++i) {
        const double q = ZPGT2(high * high, degrees);
        if (q < 0.0) return NAN;
        if (q < tail) break;
        low = high;
        high *= 2.0;
        if (!isfinite(high * high)) return NAN;
    }
    for (int i = 0; i < 2100; ++i) {
        const double middle = low + (high - low) / 2.0;
        if (middle <= low || middle >= high) break;
        const double q = ZPGT2(middle * middle, degrees);
        if (q < 0.0) return NAN;
        if (q > tail)
            low = middle;
        else
            high = middle;
    }
    /* the nearer end of the final bracket */
    const double q_low = ZPGT2(low * low, degrees), q_high = ZPGT2(high * high, degrees);
    return fabs(q_low - tail) <= fabs(q_high - tail) ? low : high;
}

}  // namespace sqxsum
