/*
 * zsubs.h -- public interface of the numeric library.
 *
 * Free-standing double-precision routines: the two-sided Student t
 * probability, its inverse and the incomplete beta ratio (zpgt2, zqt,
 * zibeta), log-gamma, log-beta and ln(1 + x) (zlgamma, zlbeta, zln1px), the
 * normal distribution and error functions (zprbnrm), Mills' ratio (zmillsr),
 * and the log forms of the beta and normal tails.  Statistic finalization
 * calls ZPGT2; the rest form the library's public surface.
 *
 * Every routine is a pure function of its arguments: no state, no
 * allocation, no messages.  Failures are reported in band: sentinel results
 * (-99.0 from ZLGAMMA, 99.0 from ZLBETA, -2.0 from ZPGT2 and ZQT), status
 * codes, or the missing-value pattern from ZLDNBET.  All entries have C
 * linkage.
 */
#ifndef ZSUBS_H
#define ZSUBS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Bit pattern of the ordinary missing value (exponent bits all ones). */
inline constexpr std::uint64_t ZSUBS_MISSING_VALUE_BITS = 0xFFFFD10000000000ULL;

/* Stores the missing value into *target, bit for bit. */
inline void zsubs_store_missing_value(double* target) {
    std::memcpy(target, &ZSUBS_MISSING_VALUE_BITS, sizeof(double));
}

/* The missing value as a double (a quiet not-a-number with its own payload). */
inline double zsubs_missing_value() {
    double value;
    zsubs_store_missing_value(&value);
    return value;
}

/* True when the 8 bytes of value are exactly the ordinary missing value. */
inline bool zsubs_is_missing_value(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == ZSUBS_MISSING_VALUE_BITS;
}

extern "C" {

/*
 * Parameter and result block of ZLOGBET, 112 bytes.  The caller fills x, a,
 * b and tolerance; ZLOGBET reads and rewrites the block in place.
 */
struct ZLogBetBlock {
    double x;           /* in: point, 0 <= x <= 1; out: point in the working orientation */
    double a;           /* in: first shape parameter; out: working value (exchanged, raised) */
    double b;           /* in: second shape parameter; out: working value */
    double log_lower;   /* out: ln I_x(a, b) */
    double log_upper;   /* out: ln(1 - I_x(a, b)) */
    double log_density; /* out: ln of the beta(a, b) density at x */
    double tolerance;   /* in/out: relative tolerance of the fraction, at least 5.551115123125785e-16 */
    double fraction;    /* work: fraction value; out: ln of the tail computed in the working orientation */
    double x_given;     /* work: the point as passed in */
    std::uint8_t unused_72[8]; /* not used */
    double one_minus_x;        /* work: 1 - x in the working orientation */
    double a_minus_one;        /* work: given a - 1; the unraised a when a is raised */
    double a_plus_b;           /* work: a + b of the given parameters */
    std::int32_t a_raised;     /* work: 1 when a was raised by 1, else 0 */
    std::int32_t exchanged;    /* work: 1 when the parameters were exchanged, else 0 */
};

/* ln(1 + x), accurate for small |x|. */
double ZLN1PX(double x);
/* ln Gamma(x) for x > 0; -99.0 otherwise. */
double ZLGAMMA(double x);
/* Stirling remainder ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)); callers pass x >= 15. */
double ZLGBERN(double x);
/* ln B(a, b) for a > 0 and b > 0; 99.0 otherwise. */
double ZLBETA(double a, double b);

/* Standard normal distribution function Phi(x). */
double ZPRBNRM(double x);
/* Error function erf(x). */
double ZFERF(double x);
/* Complementary error function erfc(x). */
double ZFERFC(double x);

/* Two-sided Student t tail probability P(|T| > |t|) for t2 = t*t; -2.0 on failure. */
double ZPGT2(double t2, std::int32_t df);
/* t >= 0 with P(|T| > t) = p for 0 < p <= 1, the inverse of ZPGT2 in |t|; -2.0 on failure. */
double ZQT(double p, std::int32_t df);
/* Regularized incomplete beta I_x(a, b) and the beta density at x; status 0, -1 or 1. */
std::int32_t ZIBETA(double x, double a, double b, double* result, double* density);

/* Distribution function of the inverse Gaussian law with mean 1 and the given shape. */
double ZPRBIGS(double x, double shape);
/* Mills' ratio (1 - Phi(x)) / phi(x); returns 1 when the fraction did not converge. */
std::int32_t ZMILLSR(double x, double* result);
/* ln Phi(x), ln(1 - Phi(x)) and ln phi(x); returns 1 when ZMILLSR failed. */
std::int32_t ZLOGNRM(double x, double* log_lower, double* log_upper, double* log_density);
/* ln of the beta(a, b) density at x; returns 1 outside the domain, result untouched. */
std::int32_t ZLDNBET(double x, double a, double b, double* result);
/* Both tails of the incomplete beta ratio and the density, in logarithms; 0 or 1. */
std::int32_t ZLOGBET(ZLogBetBlock* block);

} /* extern "C" */

static_assert(sizeof(double) == 8, "IEEE doubles are 8 bytes");
static_assert(offsetof(ZLogBetBlock, x) == 0, "ZLogBetBlock.x");
static_assert(offsetof(ZLogBetBlock, a) == 8, "ZLogBetBlock.a");
static_assert(offsetof(ZLogBetBlock, b) == 16, "ZLogBetBlock.b");
static_assert(offsetof(ZLogBetBlock, log_lower) == 24, "ZLogBetBlock.log_lower");
static_assert(offsetof(ZLogBetBlock, log_upper) == 32, "ZLogBetBlock.log_upper");
static_assert(offsetof(ZLogBetBlock, log_density) == 40, "ZLogBetBlock.log_density");
static_assert(offsetof(ZLogBetBlock, tolerance) == 48, "ZLogBetBlock.tolerance");
static_assert(offsetof(ZLogBetBlock, fraction) == 56, "ZLogBetBlock.fraction");
static_assert(offsetof(ZLogBetBlock, x_given) == 64, "ZLogBetBlock.x_given");
static_assert(offsetof(ZLogBetBlock, unused_72) == 72, "ZLogBetBlock.unused_72");
static_assert(offsetof(ZLogBetBlock, one_minus_x) == 80, "ZLogBetBlock.one_minus_x");
static_assert(offsetof(ZLogBetBlock, a_minus_one) == 88, "ZLogBetBlock.a_minus_one");
static_assert(offsetof(ZLogBetBlock, a_plus_b) == 96, "ZLogBetBlock.a_plus_b");
static_assert(offsetof(ZLogBetBlock, a_raised) == 104, "ZLogBetBlock.a_raised");
static_assert(offsetof(ZLogBetBlock, exchanged) == 108, "ZLogBetBlock.exchanged");
static_assert(sizeof(ZLogBetBlock) == 112, "ZLogBetBlock is 112 bytes");

#endif /* ZSUBS_H */
