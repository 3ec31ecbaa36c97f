/*
 * zibeta_core.h -- the incomplete beta ratio from a point given on both
 * sides, shared inside the library by ZIBETA (zibeta.cpp), ZPGT2
 * (zpgt2.cpp) and ZQT (zqt.cpp).  Not part of the public interface.
 *
 * ZIBETA knows only x and forms 1 - x and the logarithms from it; ZPGT2
 * knows x = df/(df + t2) and 1 - x = t2/(df + t2) separately, each to full
 * relative accuracy, and passes both, so that no digit of 1 - x is lost when
 * x rounds near 1.
 */
#ifndef ZIBETA_CORE_H
#define ZIBETA_CORE_H

#include <cstdint>

/* A point 0 < x < 1 as the incomplete beta evaluation uses it. */
struct ZibetaPoint {
    double x;                      /* the point */
    double one_minus_x;            /* 1 - x: the point of the exchanged orientation */
    double one_minus_x_complement; /* 1 - one_minus_x, as the exchanged orientation uses it */
    double log_x;                  /* ln x */
    double log_one_minus_x;        /* ln(1 - x) */
};

/*
 * I_x(a, b) into *result, 1 - I_x(a, b) into *complement (formed from the
 * computed tail, so the smaller of the two keeps its relative accuracy) and
 * the density into *density, for 0 < a, b <= 2147483647.  Status 0, or -1
 * when the fraction did not converge and the normal approximation does not
 * apply (outputs then not written).
 */
std::int32_t ZIBETA_EVALUATE(const ZibetaPoint& point, double a, double b, bool keep_orientation,
                             double* result, double* complement, double* density);

/*
 * ln of the beta density for min(a, b) >= ZIBETA_LARGE_SHAPES, from
 * Stirling's series and the deviations of x from a/(a + b); log_x and
 * log_one_minus_x are ln x and ln(1 - x) of the same point.
 */
double ZIBETA_LOG_DENSITY_LARGE(double x, double a, double b, double log_x, double log_one_minus_x);

/*
 * ZPGT2 with both tails (zpgt2.cpp): P(|T| > |t|) into *upper and
 * P(|T| <= |t|) into *lower; 0, or -2 where ZPGT2 returns -2.0.  With
 * direct_from_one the tail is computed without exchange from t2 = 1 on, so
 * that the smaller tail keeps its relative accuracy everywhere (slower for
 * t2 from 1 to about 7); without, the result is ZPGT2's.
 */
std::int32_t ZPGT2_BOTH(double t2, std::int32_t df, bool direct_from_one, double* upper, double* lower);

/* Both shape parameters at least this: the log density comes from ZIBETA_LOG_DENSITY_LARGE. */
inline constexpr double ZIBETA_LARGE_SHAPES = 15.0;

#endif /* ZIBETA_CORE_H */
