/* t_quantile - Student's t quantile from the numeric library's ZQT, which
 * inverts the two-sided tail probability: for p >= 1/2 the one-sided
 * quantile t_p has P(|T| > t_p) = 2(1 - p), exact in binary for such p;
 * below 1/2 the quantile is -t_{1-p}.
 */
#include "t_quantile.h"

#include <math.h>
#include <stdint.h>

#include "zsubs.h"

namespace sqxsum {

double t_quantile(double p, double df) {
    if (!(p > 0.0 && p < 1.0) || !(df >= 1.0)) return NAN;
    if (p < 0.5) return -t_quantile(1.0 - p, df);
    const int32_t degrees = df >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(df);
    const double t = ZQT(2.0 * (1.0 - p), degrees);
    return t < 0.0 ? NAN : t;
}

}  // namespace sqxsum
