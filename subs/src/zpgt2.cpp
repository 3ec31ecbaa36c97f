/*
 * zpgt2.cpp -- ZPGT2, the two-sided tail probability of Student's t.
 *
 * Called by statistic finalization for the probability of the t statistic,
 * and (both tails, ZPGT2_BOTH) by ZQT; calls ZIBETA_EVALUATE, ZLN1PX and
 * the host's log.
 *
 * DEFINITION
 *   ZPGT2(t2, df) = P(|T| > |t|), T Student's t with df degrees of freedom,
 *   t2 = t * t.
 *
 * METHOD
 *   P(|T| > |t|) = I_x(df/2, 1/2) with x = df / (df + t2).
 *   x and 1 - x = t2 / (df + t2) are formed separately, each with one
 *   rounding, and so are their logarithms: ln x as ZLN1PX(-(1 - x)) while
 *   1 - x < 1/2, ln(1 - x) as ZLN1PX(-x) while x < 1/2, else directly.  The
 *   incomplete beta runs from that point (ZIBETA_EVALUATE, zibeta.cpp): when
 *   t2 is small against df, x rounds to 1 or next to it but 1 - x keeps all
 *   its digits, and the exchanged tail I_(1-x)(1/2, df/2), the continued
 *   fraction's k = x/(1 - x) and the density are formed from it.
 *   ZPGT2 keeps the exchange rule of the incomplete beta; ZQT, through
 *   ZPGT2_BOTH, computes the tail without exchange from t2 = 1 on (see
 *   ZPGT2_DIRECT_FROM).
 *
 * ACCURACY (against 50-digit references, tests/numeric)
 *   Grid of df = 1, 2, 3, 5, 10, 30, 100, 10^3 ... 10^9, 2^31 - 1 and t2 =
 *   10^(k/2), k = -24 .. 8 (479 points with P > 1e-300): median 0.34 ulp,
 *   worst 1.6e-13 relative (900 ulps) at t2 = 1000, P = 1.8e-219; the error
 *   grows as about t2/2 ulps where P falls like exp(-t2/2), from the
 *   rounding of (df/2 - 1) ln x, of size t2/2.  Between t2 = 2 and 7 at
 *   large df the exchange rule computes P as 1 minus a value near 1: up to
 *   2.5e-13 relative (1550 ulps at t2 = 6.5, df = 2^31 - 1, P = 0.011).
 *   Formerly, with x rounded before the incomplete beta saw it, the grid's
 *   median was 4.4e4 ulps and its worst 2.5e-4 relative.
 *
 * FAILURES
 *   -2.0 for df <= 0 or t2 < 0 or NaN, and whenever the incomplete beta
 *   fails (the scan bench/scan_zpgt2 finds no such point for df up to
 *   2^31 - 1 and t up to 50).  t2 = 0, or small enough that t2/(df + t2)
 *   underflows, gives 1; t2 = infinity, or df/(df + t2) underflowing, gives
 *   0.  Callers treat a result outside [0, 1] as an internal error.
 *
 * REFERENCES
 *   M. Abramowitz and I. A. Stegun (1964), Handbook of Mathematical
 *   Functions, NBS Applied Mathematics Series 55, 26.7 and 26.5 (the t
 *   distribution through the incomplete beta ratio).
 */
#include "zibeta_core.h"
#include "zsubs.h"

#include <cmath>

namespace {

/*
 * With direct_from_one (ZQT), from t2 = 1 on I_x(df/2, 1/2) is computed as
 * it stands, without the tail exchange: the probability is then below about
 * 1/2, and the exchanged fraction gives it as 1 minus a value near 1,
 * losing up to three digits where the exchange rule still applies (t2 up to
 * about 7 for large df).  The direct fraction converges there within the
 * pass limit for every df (bench/scan_zpgt2 finds no failure with the bound
 * lowered to 0.75) but takes more passes, which ZPGT2 itself does not pay.
 */
constexpr double ZPGT2_DIRECT_FROM = 1.0;

/*
 * The point of I_x(df/2, 1/2) for t2: x = df/(df + t2) and 1 - x =
 * t2/(df + t2), each rounded once, and their logarithms, each from the
 * side that keeps its digits (ln x as ln(1 - y) through ZLN1PX while
 * y = 1 - x is below 1/2, and the same way round for ln(1 - x)).
 * Returns false when a side underflows to 0 (then the probability is 1 when
 * it is 1 - x, 0 when it is x).
 */
bool ZPGT2_POINT(double t2, double degrees, ZibetaPoint* point) {
    const double sum = degrees + t2;
    point->x = degrees / sum;
    /* Below 1/2, x leaves 1 - x >= 1/2 with two roundings; above, 1 - x needs its own division. */
    point->one_minus_x = (point->x < 0.5) ? 1.0 - point->x : t2 / sum;
    point->one_minus_x_complement = point->x;
    if (point->x == 0.0 || point->one_minus_x == 0.0) {
        return false;
    }
    point->log_x = (point->one_minus_x < 0.5) ? ZLN1PX(-point->one_minus_x) : std::log(point->x);
    point->log_one_minus_x = (point->x < 0.5) ? ZLN1PX(-point->x) : std::log(point->one_minus_x);
    return true;
}

}  // namespace

/* Two-sided t probability into *upper and 1 minus it into *lower; status 0, or -2 on failure. */
std::int32_t ZPGT2_BOTH(double t2, std::int32_t df, bool direct_from_one, double* upper, double* lower) {
    if (df <= 0 || !(t2 >= 0.0)) {
        return -2;
    }
    const double degrees = static_cast<double>(df);
    ZibetaPoint point;
    if (t2 == HUGE_VAL || !ZPGT2_POINT(t2, degrees, &point)) {
        /* t2 = 0, or so small that t2/(df + t2) underflows: x = 1; t2 infinite or x underflowing: 0. */
        const bool at_zero = t2 == HUGE_VAL || point.x == 0.0;
        *upper = at_zero ? 0.0 : 1.0;
        *lower = at_zero ? 1.0 : 0.0;
        return 0;
    }
    double density;
    const double a = degrees / 2.0;
    if (direct_from_one && t2 >= ZPGT2_DIRECT_FROM &&
        ZIBETA_EVALUATE(point, a, 0.5, true, upper, lower, &density) == 0) {
        return 0;
    }
    /* Otherwise, or should the direct fraction not converge: the exchange rule decides. */
    if (ZIBETA_EVALUATE(point, a, 0.5, false, upper, lower, &density) != 0) {
        return -2;
    }
    return 0;
}

/* Two-sided t probability; -2.0 when the incomplete beta fails or the arguments are outside the domain. */
extern "C" double ZPGT2(double t2, std::int32_t df) {
    double upper;
    double lower;
    if (ZPGT2_BOTH(t2, df, false, &upper, &lower) != 0) {
        return -2.0;
    }
    return upper;
}
