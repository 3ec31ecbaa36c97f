/* t_quantile.h - quantiles of Student's t distribution, for the confidence
 * limits of a mean.
 */
#ifndef SQXSUM_T_QUANTILE_H
#define SQXSUM_T_QUANTILE_H

namespace sqxsum {

/* The t with P(T <= t) = p for Student's t with df degrees of freedom:
 * 0 < p < 1, df >= 1 (df above 2^31 - 1 is taken as 2^31 - 1, where t is
 * within 1e-9 relative of its limit).  NaN outside the domain. */
double t_quantile(double p, double df);

}  // namespace sqxsum

#endif
