/*
 * zpgt2.cpp -- ZPGT2, the two-sided tail probability of Student's t.
 *
 * Called by statistic finalization for the probability of the t statistic;
 * calls ZIBETA.
 *
 * DEFINITION
 *   ZPGT2(t2, df) = P(|T| > |t|), T Student's t with df degrees of freedom,
 *   t2 = t * t.
 *
 * METHOD
 *   P(|T| > |t|) = I_x(df/2, 1/2) with x = df / (df + t2).
 *   x is rounded before ZIBETA sees it.  When t2 is small against df, x is
 *   close to 1, P is close to 1 and is formed as 1 - I_(1-x)(1/2, df/2); the
 *   rounding of x (relative 2^-53) then enters 1 - x with the weight
 *   x/(1 - x), which bounds the accuracy of P there in absolute terms to
 *   about 1e-16 * sqrt(df / t2) (see ACCURACY).
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   @ACCURACY@
 *
 * FAILURES
 *   -2.0 whenever ZIBETA reports a failure: df <= 0, t2 < 0 or NaN, or a
 *   fraction that did not converge (the scan bench/scan_zpgt2 finds no such
 *   point for df up to 10^7 and t up to 50).  Callers treat a result outside
 *   [0, 1] as an internal error.
 */
#include "zsubs.h"

/* Two-sided t probability; -2.0 when the incomplete beta fails. */
extern "C" double ZPGT2(double t2, std::int32_t df) {
    const double degrees = static_cast<double>(df);
    const double x = degrees / (degrees + t2);
    double probability;
    double density;
    if (ZIBETA(x, degrees / 2.0, 0.5, &probability, &density) != 0) {
        return -2.0;
    }
    return probability;
}
