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
 *   close to 1 and 1 - x, about t2/df, carries the whole information; the
 *   rounding of x (up to 2^-53) then shifts P by about
 *   phi(t) df / |t| * 2^-53 in absolute terms, phi the normal density
 *   (3e-12 at df = 10^6, t = 1.96; see ACCURACY).
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   27 (t2, df) pairs, df from 1 to 2^31 - 1, against the exact
 *   probability of the exact t2: df up to 16, at most 31 ulps; df 100,
 *   t2 6.25: 251 ulps (3.1e-14 relative).  For large df the rounding of x
 *   dominates: 4.9e-11 relative at (1.96^2, 10^6), 1.5e-10 at (400, 10^7),
 *   5.9e-8 at (16, 2^31 - 1) (absolute 3.7e-12).  Against the incomplete
 *   beta ratio of the rounded x the errors are those of ZIBETA.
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
