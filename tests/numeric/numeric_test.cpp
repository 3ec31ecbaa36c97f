/*
 * numeric_test.cpp -- tests of the numeric library (subs).
 *
 * 1. Accuracy: every routine against the committed high-precision table
 *    reference_values.inc (made once by make_reference.py, which documents
 *    how), region by region; the worst errors are printed per routine and
 *    region, in ulps of the reference and relative.
 * 2. Failure and edge tables: sentinels, statuses, untouched outputs and the
 *    missing-value pattern, exactly.
 * 3. Identities that hold exactly (odd erf, erfc reflection, symmetric
 *    log-beta, exchanged log-normal tails) or to rounding (the two beta tails
 *    adding up to one).
 */
#include "zsubs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Enumerator order is the index order of the table in routine_name. A routine with several outputs
// has one enumerator per output, so each output gets its own reference rows, allowance and line in
// the printed statistics.
enum class Routine {
    ZLN1PX,
    ZLGAMMA,
    ZLGBERN,
    ZLBETA,
    ZFERF,
    ZFERFC,
    ZPRBNRM,
    ZPGT2,
    ZQT,
    ZIBETA_RESULT,
    ZIBETA_DENSITY,
    ZPRBIGS,
    ZMILLSR,
    ZLOGNRM_LOWER,
    ZLOGNRM_UPPER,
    ZLOGNRM_DENSITY,
    ZLDNBET,
    ZLOGBET_LOWER,
    ZLOGBET_UPPER,
    ZLOGBET_DENSITY,
};

// The enumerator's value indexes the array directly and no bound is checked, so a new enumerator
// needs its name inserted at the same position. The names are also the keys under which the
// accuracy test groups its errors.
const char* routine_name(Routine routine) {
    static const char* const names[] = {
        "ZLN1PX",          "ZLGAMMA", "ZLGBERN",       "ZLBETA",        "ZFERF",
        "ZFERFC",          "ZPRBNRM", "ZPGT2",         "ZQT",           "ZIBETA result",
        "ZIBETA density",  "ZPRBIGS", "ZMILLSR",       "ZLOGNRM lower", "ZLOGNRM upper",
        "ZLOGNRM density", "ZLDNBET", "ZLOGBET lower", "ZLOGBET upper", "ZLOGBET density",
    };
    return names[static_cast<int>(routine)];
}

// Rows are filled by position from the included table, so the order of these fields is part of
// that table's format. Routines that take fewer than three arguments ignore the rest, though
// failure messages still print all three.
struct ReferenceRow {
    Routine routine;
    const char* region;  // branch of the routine the arguments exercise
    double argument[3];  // x, a, b (ZPGT2: t2, df; ZQT: p, df; ZPRBIGS: x, shape)
    double value_high;   // reference = value_high + value_low
    double value_low;
    double scale;  // magnitude the routine's own errors act on (see make_reference.py)
    double extra;  // absolute error budget of the formulation (rounded arguments, cancellation)
};

const ReferenceRow REFERENCE_ROWS[] = {
#include "reference_values.inc"
};

// Half an ulp of 1.0, the largest relative error of a single correctly rounded operation.
constexpr double UNIT_ROUNDOFF = 0x1p-53;

/*
 * Error of the core evaluation, in units of 2^-53 times the row's scale.
 * Closed forms (rational approximations, series, a fixed number of
 * operations): 4 units, a handful of roundings in the final combination.
 * Continued fractions (incomplete beta, Mills' ratio): 16 units, for the
 * rounding carried through up to 199 passes of the recurrence.  The t
 * quantile: 16 units of t, for the stall of its iteration within the noise
 * of the tail (the tail's own error is in the row's extra).
 */
double base_units(const ReferenceRow& row) {
    // The copy into a string makes == and find compare text; on the bare pointers == would compare
    // addresses.
    const std::string region = row.region;
    // For the beta-based tails the word may stand anywhere in the region name, and raised regions
    // get the wider budget as well. ZMILLSR below asks for the exact name instead.
    const bool fraction_region =
        region.find("fraction") != std::string::npos || region.find("raised") != std::string::npos;
    switch (row.routine) {
    case Routine::ZPGT2:
    case Routine::ZIBETA_RESULT:
    case Routine::ZLOGBET_LOWER:
    case Routine::ZLOGBET_UPPER:
        return fraction_region ? 16.0 : 4.0;
    case Routine::ZMILLSR:
        return region == "fraction" ? 16.0 : 4.0;
    case Routine::ZQT:
        return 16.0;
    default:
        return 4.0;
    }
}

// Gap from |value| up to the next double: 2^-52 for 1.0, and 2^-1074 for 0. It is therefore
// nonzero for every finite value, which lets the accuracy test divide by it even when the
// reference is 0. At a power of two this is the wider of the two neighbouring gaps.
double ulp_of(double value) {
    const double magnitude = std::fabs(value);
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

/* Runs the routine of a row; *status receives its status (0 for routines without one). */
double evaluate(const ReferenceRow& row, std::int32_t* status) {
    const double* argument = row.argument;
    double value = 0.0;
    double density = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    *status = 0;
    // Every enumerator returns from inside the switch. Failures are passed on through the status
    // rather than checked here, so the caller must look at it before trusting the value.
    switch (row.routine) {
    case Routine::ZLN1PX:
        return ZLN1PX(argument[0]);
    case Routine::ZLGAMMA:
        return ZLGAMMA(argument[0]);
    case Routine::ZLGBERN:
        return ZLGBERN(argument[0]);
    case Routine::ZLBETA:
        return ZLBETA(argument[0], argument[1]);
    case Routine::ZFERF:
        return ZFERF(argument[0]);
    case Routine::ZFERFC:
        return ZFERFC(argument[0]);
    case Routine::ZPRBNRM:
        return ZPRBNRM(argument[0]);
    case Routine::ZPGT2: {
        // Degrees of freedom are stored as a double and converted back, which is exact for whole
        // numbers up to 2147483647. ZPGT2 has no status of its own, so one is derived: the
        // sentinel -2.0 lies outside [0, 1] and a NaN fails both comparisons, so either one
        // becomes -2.
        const double result = ZPGT2(argument[0], static_cast<std::int32_t>(argument[1]));
        *status = (result >= 0.0 && result <= 1.0) ? 0 : -2;
        return result;
    }
    case Routine::ZQT: {
        // A quantile has no upper bound, so only its sign is tested; -2.0 and NaN both fail the
        // comparison and become status -2.
        const double result = ZQT(argument[0], static_cast<std::int32_t>(argument[1]));
        *status = (result >= 0.0) ? 0 : -2;
        return result;
    }
    case Routine::ZIBETA_RESULT:
        *status = ZIBETA(argument[0], argument[1], argument[2], &value, &density);
        return value;
    case Routine::ZIBETA_DENSITY:
        *status = ZIBETA(argument[0], argument[1], argument[2], &value, &density);
        return density;
    case Routine::ZPRBIGS:
        return ZPRBIGS(argument[0], argument[1]);
    case Routine::ZMILLSR:
        *status = ZMILLSR(argument[0], &value);
        return value;
    case Routine::ZLOGNRM_LOWER:
    case Routine::ZLOGNRM_UPPER:
    case Routine::ZLOGNRM_DENSITY:
        *status = ZLOGNRM(argument[0], &lower, &upper, &density);
        // One call yields all three outputs; the enumerator picks the one this row has a reference
        // for.
        return row.routine == Routine::ZLOGNRM_LOWER   ? lower
               : row.routine == Routine::ZLOGNRM_UPPER ? upper
                                                       : density;
    case Routine::ZLDNBET:
        *status = ZLDNBET(argument[0], argument[1], argument[2], &value);
        return value;
    case Routine::ZLOGBET_LOWER:
    case Routine::ZLOGBET_UPPER:
    case Routine::ZLOGBET_DENSITY: {
        // Value-initialisation sets the tolerance to 0, which ZLOGBET raises to its own floor, so
        // the rows are measured at the tightest tolerance the routine accepts.
        ZLogBetBlock block{};
        block.x = argument[0];
        block.a = argument[1];
        block.b = argument[2];
        *status = ZLOGBET(&block);
        return row.routine == Routine::ZLOGBET_LOWER   ? block.log_lower
               : row.routine == Routine::ZLOGBET_UPPER ? block.log_upper
                                                       : block.log_density;
    }
    }
    // Reached only for a value that is no enumerator. A NaN makes the error comparison in the
    // accuracy test false, so such a row fails instead of passing unnoticed.
    return std::numeric_limits<double>::quiet_NaN();
}

// Running error statistics of one group of rows. The maxima start at 0 and are folded in row by
// row; all_ulps keeps every error because a median cannot be updated from a running value.
struct WorstError {
    int rows = 0;
    double ulps = 0.0;
    double relative = 0.0;
    double share_of_allowance = 0.0;
    std::vector<double> all_ulps;  // for the median

    // Sorts the stored errors in place, so it is not const and the loops that print must hold
    // non-const references. At least one entry is required, because n / 2 - 1 would wrap for n =
    // 0. For the errors 1, 2, 5, 9 it gives 0.5 * (2 + 5) = 3.5.
    double median_ulps() {
        std::sort(all_ulps.begin(), all_ulps.end());
        const std::size_t n = all_ulps.size();
        return (n % 2 == 1) ? all_ulps[n / 2] : 0.5 * (all_ulps[n / 2 - 1] + all_ulps[n / 2]);
    }
};

// Evaluates each row, checks status and error, and folds the error into two groupings, by routine
// and by routine with region. The checks are EXPECT rather than ASSERT, so a failing row does not
// stop the walk and the table still covers all rows.
TEST(NumericAccuracy, EveryRoutineMatchesTheHighPrecisionReference) {
    std::map<std::string, WorstError> per_routine;
    std::map<std::pair<std::string, std::string>, WorstError> per_region;
    for (const ReferenceRow& row : REFERENCE_ROWS) {
        std::int32_t status;
        const double computed = evaluate(row, &status);
        // The high part is subtracted first: near the reference that difference is exact, and the
        // low part then corrects it. With high 1, low 2^-54 and a computed 1 + 2^-52, the error is
        // 4 - 1 = 3 units of 2^-54. Adding high and low first would round the low part away.
        const double error = (computed - row.value_high) - row.value_low;
        const double ulp = ulp_of(row.value_high);
        // Three budgets add up: the core evaluation, the row's own extra, and two ulps for the
        // result. For base 4, scale 1, extra 0 and reference 1.0 this is 2^-51 + 2^-51 = 2^-50, or
        // 4 ulps.
        const double allowance = base_units(row) * UNIT_ROUNDOFF * row.scale + row.extra + 2.0 * ulp;
        const double magnitude = std::fabs(row.value_high);
        EXPECT_EQ(status, 0) << routine_name(row.routine) << " " << row.region << " at " << row.argument[0]
                             << ", " << row.argument[1] << ", " << row.argument[2];
        // Arguments are printed in hexadecimal so that a failing call can be repeated with exactly
        // the same bits.
        EXPECT_LE(std::fabs(error), allowance)
            << routine_name(row.routine) << " " << row.region << " at " << std::hexfloat << row.argument[0]
            << ", " << row.argument[1] << ", " << row.argument[2] << std::defaultfloat << ": computed "
            << computed << ", reference " << row.value_high << ", error " << std::fabs(error) / ulp
            << " ulps, allowed " << allowance / ulp << " ulps";

        // operator[] creates a group on its first row, so no group is ever empty, as median_ulps
        // requires. Looping over the two addresses keeps both groupings updated by the same code.
        for (WorstError* worst : {&per_routine[routine_name(row.routine)],
                                  &per_region[{routine_name(row.routine), row.region}]}) {
            worst->rows += 1;
            // fmax ignores a NaN operand, so a NaN result does not show in these maxima; the
            // EXPECT_LE above is what reports it.
            worst->ulps = std::fmax(worst->ulps, std::fabs(error) / ulp);
            // A zero reference has no relative error; such rows count only in the ulp and
            // allowance columns.
            if (magnitude > 0.0) {
                worst->relative = std::fmax(worst->relative, std::fabs(error) / magnitude);
            }
            // A share of 1.0 is the limit of the check above, so this column shows how much
            // headroom a group has left.
            worst->share_of_allowance = std::fmax(worst->share_of_allowance, std::fabs(error) / allowance);
            worst->all_ulps.push_back(std::fabs(error) / ulp);
        }
    }
    std::printf("%-16s %-32s %5s %12s %12s %12s %10s\n", "routine", "region", "rows", "worst ulps",
                "median ulps", "worst rel", "of allowed");
    // The maps iterate in the alphabetical order of their keys, not in the order of the
    // enumeration.
    for (auto& [routine, worst] : per_routine) {
        std::printf("%-16s %-32s %5d %12.3g %12.3g %12.3g %10.3f\n", routine.c_str(), "(all)", worst.rows,
                    worst.ulps, worst.median_ulps(), worst.relative, worst.share_of_allowance);
    }
    for (auto& [key, worst] : per_region) {
        std::printf("%-16s %-32s %5d %12.3g %12.3g %12.3g %10.3f\n", key.first.c_str(), key.second.c_str(),
                    worst.rows, worst.ulps, worst.median_ulps(), worst.relative, worst.share_of_allowance);
    }
}

// ---------------------------------------------------------------- failure and edge tables

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();
constexpr double UNTOUCHED = 12345.0;  // preloaded into outputs that must not be written

// The table distinguishes two kinds of failure: status 1 leaves both outputs alone, while status
// -1 writes -1.0 and 0.0. A caller that reads the outputs without looking at the status would see
// its own old values in the first case.
struct IbetaCase {
    const char* what;
    double x, a, b;
    std::int32_t status;
    double result;   // UNTOUCHED: not written
    double density;  // UNTOUCHED: not written
};

TEST(ZibetaFailureTable, StatusAndOutputsAreExact) {
    const IbetaCase cases[] = {
        {"a above 2147483647", 0.5, 3e9, 2.0, 1, UNTOUCHED, UNTOUCHED},
        {"b above 2147483647", 0.5, 2.0, 3e9, 1, UNTOUCHED, UNTOUCHED},
        {"a infinite", 0.5, INFINITE, 2.0, 1, UNTOUCHED, UNTOUCHED},
        {"size is checked before the domain", 1.5, 3e9, 2.0, 1, UNTOUCHED, UNTOUCHED},
        {"x above 1", 1.5, 2.0, 3.0, -1, -1.0, 0.0},
        {"x below 0", -0.25, 2.0, 3.0, -1, -1.0, 0.0},
        {"a zero", 0.5, 0.0, 3.0, -1, -1.0, 0.0},
        {"b negative", 0.5, 2.0, -1.0, -1, -1.0, 0.0},
        {"x not a number", NOT_A_NUMBER, 2.0, 3.0, -1, -1.0, 0.0},
        {"a not a number", 0.5, NOT_A_NUMBER, 3.0, -1, -1.0, 0.0},
        {"b not a number", 0.5, 2.0, NOT_A_NUMBER, -1, -1.0, 0.0},
        {"x = 0", 0.0, 2.0, 3.0, 0, 0.0, 0.0},
        {"x = 1", 1.0, 2.0, 3.0, 0, 1.0, 0.0},
        {"density underflows below the mean", 0.01, 1000.0, 1000.0, 0, 0.0, 0.0},
        {"density underflows above the mean", 0.99, 1000.0, 1000.0, 0, 1.0, 0.0},
        // Exchanged, 1 - x rounds to 1, so k = 0 and the fraction cannot
        // converge; a and b are far too small for the normal approximation.
        {"fraction fails, no normal approximation", 0x1p-300, 0x1p-1000, 1.0, -1, -1.0, 0.0},
    };
    for (const IbetaCase& c : cases) {
        // Preloaded afresh for each case, so a value written by the previous call cannot pass for
        // one written by this call.
        double result = UNTOUCHED;
        double density = UNTOUCHED;
        EXPECT_EQ(ZIBETA(c.x, c.a, c.b, &result, &density), c.status) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(density, c.density) << c.what;
    }
}

TEST(ZibetaFailureTable, NormalApproximationAnswersWhereTheFractionFails) {
    double result;
    double density;
    // The outputs are not preloaded here, so the status is asserted before they are read.
    ASSERT_EQ(ZIBETA(0.2, 200000.0, 800000.0, &result, &density), 0);
    // The point is the mean, 200000 / 1000000 = 0.2. The distribution has a slight positive skew,
    // about 0.003, which puts the probability at its mean just above one half.
    EXPECT_NEAR(result, 0.5002, 1e-4);
    EXPECT_GT(density, 0.0);
}

TEST(Zpgt2Edges, SentinelAndExactValues) {
    for (std::int32_t df : {1, 2, 1000, 2147483647}) {
        EXPECT_EQ(ZPGT2(0.0, df), 1.0) << "t = 0, df " << df;
    }
    // ZPGT2 returns its failures in place of the probability; -2.0 cannot be mistaken for one
    // because it lies outside [0, 1].
    const struct {
        const char* what;
        double t2;
        std::int32_t df;
    } failures[] = {
        {"df zero", 4.0, 0},
        {"df negative", 4.0, -5},
        {"df most negative", 4.0, std::numeric_limits<std::int32_t>::min()},
        {"t2 negative", -1.0, 5},
        {"t2 not a number", NOT_A_NUMBER, 5},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(ZPGT2(f.t2, f.df), -2.0) << f.what;
    }
    EXPECT_EQ(ZPGT2(INFINITE, 5), 0.0);
    EXPECT_EQ(ZPGT2(0x1p-1074, 5), 1.0) << "t2/(df + t2) underflows";
    // Cauchy tail 2/(pi t) (exact to double at t = 2^50): 1 - x = t2/(1 + t2) is exactly 1, x = 2^-100.
    // The log density carries terms of 0.5 |ln x| = 35, each good to an ulp: 2e-14 relative.
    EXPECT_NEAR(ZPGT2(0x1p100, 1), 2.0 / (3.141592653589793 * 0x1p50), 2e-14 * 5.7e-16);
    // Small t2 against df: x rounds to 1, 1 - x does not; the probability is not 1.
    EXPECT_LT(ZPGT2(1e-7, 2147483647), 1.0 - 1e-4);
}

TEST(ZqtEdges, FailuresEndPointsAndMonotonicity) {
    const struct {
        const char* what;
        double p;
        std::int32_t df;
    } failures[] = {
        {"df zero", 0.05, 0},        {"df negative", 0.05, -3}, {"p zero", 0.0, 5},
        {"p negative", -0.1, 5},     {"p above 1", 1.5, 5},     {"p not a number", NOT_A_NUMBER, 5},
        {"p infinite", INFINITE, 5},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(ZQT(f.p, f.df), -2.0) << f.what;
    }
    for (std::int32_t df : {1, 2, 1000, 2147483647}) {
        EXPECT_EQ(ZQT(1.0, df), 0.0) << "p = 1, df " << df;
    }
    // The tail's few ulps, over |d ln P/d ln t| = 0.64 here, may move t off the exact starting value.
    EXPECT_NEAR(ZQT(0.5, 1), 1.0, 2e-15);                      // cot(pi/4)
    // With p = 0.5 the closed form gives 0.5 * sqrt(2 / 0.75) = sqrt(2/3), about 0.8165.
    EXPECT_NEAR(ZQT(0.5, 2), std::sqrt(2.0 / 3.0), 2e-15);     // (1 - p) sqrt(2/(p (2 - p)))
    EXPECT_NEAR(ZQT(0.05, 1000000), 1.959963984540054, 1e-5);  // the normal quantile, nearly
    // t falls as p rises and as df rises, on both sides of p = 1/2 and for every starting form.
    const std::int32_t degrees[] = {1, 2, 3, 4, 7, 30, 1000, 1000000, 2147483647};
    // Walks p upward for each df and compares both with the previous p and with the next smaller
    // df. The list of degrees must stay ascending for the second comparison to hold.
    for (std::size_t i = 0; i < sizeof degrees / sizeof degrees[0]; ++i) {
        // Starting from infinity lets the first p of each df pass, since any finite t is smaller.
        double previous = INFINITE;
        // Multiplying by 1.5 gives about 80 points spread evenly in the logarithm, so the far tail
        // is sampled as densely as the middle.
        for (double p = 1e-14; p < 1.0; p *= 1.5) {
            const double t = ZQT(p, degrees[i]);
            EXPECT_LT(t, previous) << "df " << degrees[i] << " p " << p;
            if (i > 0) {
                EXPECT_LT(t, ZQT(p, degrees[i - 1])) << "df " << degrees[i] << " p " << p;
            }
            previous = t;
        }
    }
    // ZPGT2 takes t squared, not t. For t = 1 and df = 1 the two-sided tail is exactly one half;
    // for t2 = 2 and df = 2 it is 1 - sqrt(2)/2, about 0.2929.
    EXPECT_NEAR(ZPGT2(1.0, 1), 0.5, 2e-16);
    EXPECT_NEAR(ZPGT2(2.0, 2), 1.0 - std::sqrt(2.0) / 2.0, 2e-16);
    EXPECT_NEAR(ZPGT2(1.96 * 1.96, 1000000), 0.05, 1e-4);
}

TEST(ZqtEdges, SettlesAndInvertsTheProbabilityEverywhere) {
    // Every df form (1, 2, Hill's start) and p from 1e-300 to 1: ZQT answers,
    // and ZPGT2 of its square gives p back to the tail's accuracy, which
    // weakens as t^2 in the normal tail.  df = 1 below p = 4.7e-155, where t*t
    // overflows, answers the closed form instead.
    std::vector<std::int32_t> degrees;
    for (std::int32_t df = 1; df <= 40; ++df) {
        degrees.push_back(df);
    }
    // The counter is a double because tripling passes the 32-bit range: 64 * 3^15 = 918330048 is
    // the last value used, and the next one, 2754990144, ends the loop.
    for (double df = 64.0; df < 2147483647.0; df *= 3.0) {
        degrees.push_back(static_cast<std::int32_t>(df));
    }
    degrees.push_back(2147483647);
    for (std::int32_t df : degrees) {
        // The step 1.25 is exact in binary, so the 241 exponents reach 0 without drift and p = 1
        // is included.
        for (double exponent = -300.0; exponent <= 0.0; exponent += 1.25) {
            const double p = std::pow(10.0, exponent);
            const double t = ZQT(p, df);
            // A NaN fails both comparisons, so this rejects NaN as well as negative and infinite
            // answers.
            ASSERT_TRUE(t >= 0.0 && t < INFINITE) << "df " << df << " p " << p << ": " << t;
            // Below 1e154 the square passed to ZPGT2 stays finite; larger quantiles are checked
            // only for being finite.
            if (t < 1e154) {
                // The tolerance is relative to p and grows with the square of t: 1e-13 * p near t
                // = 0, but 5e-13 * p at t = 2.
                EXPECT_NEAR(ZPGT2(t * t, df), p, 1e-13 * (1.0 + t * t) * p) << "df " << df << " p " << p;
            }
        }
    }
}

TEST(LogGammaEdges, SentinelsAndExactValues) {
    // The sentinel -99.0 covers zero, negatives and NaN, and no positive argument has a log-gamma
    // that low. The two half-integer cases share one constant because gamma(0.5) = gamma(1.5) /
    // 0.5 and gamma(2.5) = 1.5 * gamma(1.5).
    const struct {
        const char* what;
        double x;
        double expected;
    } cases[] = {
        {"one", 1.0, 0.0},
        {"two", 2.0, 0.0},
        {"three: reduced to exactly 2", 3.0, std::log(2.0)},
        {"four", 4.0, std::log(6.0)},
        {"half", 0.5, std::log(2.0) - 0.12078223763524522},
        {"two and a half", 2.5, std::log(1.5) - 0.12078223763524522},
        {"zero", 0.0, -99.0},
        {"negative zero", -0.0, -99.0},
        {"negative half-integer", -3.5, -99.0},
        {"minus infinity", -INFINITE, -99.0},
        {"not a number", NOT_A_NUMBER, -99.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZLGAMMA(c.x), c.expected) << c.what;
    }
    const struct {
        double a, b, expected;
    } beta_cases[] = {
        {0.0, 2.0, 99.0},          {2.0, -1.0, 99.0}, {NOT_A_NUMBER, 1.0, 99.0},
        {1.0, NOT_A_NUMBER, 99.0}, {1.0, 1.0, 0.0},
    };
    // The log-beta sentinel has the opposite sign, +99.0, so callers cannot use one test for both
    // routines.
    for (const auto& c : beta_cases) {
        EXPECT_EQ(ZLBETA(c.a, c.b), c.expected) << c.a << ", " << c.b;
    }
    EXPECT_EQ(ZLN1PX(0.0), 0.0);
    EXPECT_EQ(ZLN1PX(-1.0), -INFINITE);
    // Unlike ZLGAMMA and ZLBETA, this routine passes a NaN through. isnan is needed because a NaN
    // compares unequal even to itself.
    EXPECT_TRUE(std::isnan(ZLN1PX(NOT_A_NUMBER)));
}

TEST(ErrorFunctionEdges, ExactValuesAndCutoffs) {
    EXPECT_EQ(ZPRBNRM(0.0), 0.5);
    EXPECT_EQ(ZFERF(0.0), 0.0);
    EXPECT_EQ(ZFERFC(0.0), 1.0);
    // The ratio of the two constants is about 1.12838, which is 2/sqrt(pi), the slope of erf at 0.
    // The product must come before the quotient: 2^-1074 times 3209 survives and divides down to
    // 2^-1074 again, whereas dividing first would give 0.
    for (double x : {4.2e-16, -3e-17, 1e-300, 0x1p-1074}) {
        EXPECT_EQ(ZFERF(x), (x * 3209.3775891384694) / 2844.236833439171) << "tiny " << x;
    }
    // The square of 27 is 729, past the cutoff 708.3964185 named in the table, so erfc is exactly
    // 0 there and its reflection for -27 is exactly 2.
    const struct {
        const char* what;
        double x;
        double erf, erfc;
    } cutoffs[] = {
        {"square above 708.3964185", 27.0, 1.0, 0.0},
        {"negative, square above 708.3964185", -27.0, -1.0, 2.0},
        {"far-tail limit, tail form without exponential", 1003.7843389117924, 1.0, 0.0},
        {"beyond the far tail", 1e300, 1.0, 0.0},
        {"infinite", INFINITE, 1.0, 0.0},
        {"minus infinite", -INFINITE, -1.0, 2.0},
    };
    for (const auto& c : cutoffs) {
        EXPECT_EQ(ZFERF(c.x), c.erf) << c.what;
        EXPECT_EQ(ZFERFC(c.x), c.erfc) << c.what;
    }
    // For the normal probability the exponent is half the square, 38 * 38 / 2 = 722, past the same
    // cutoff, so the tail is exactly 0.
    EXPECT_EQ(ZPRBNRM(-38.0), 0.0);
    EXPECT_EQ(ZPRBNRM(38.0), 1.0);
    EXPECT_GT(ZPRBNRM(-10.0), 7.6e-24);  // through erfc, not 1 minus a value near 1
    EXPECT_NEAR(ZPRBNRM(1.96) + ZPRBNRM(-1.96), 1.0, 2.3e-16);
    EXPECT_TRUE(std::isnan(ZFERF(NOT_A_NUMBER)));
    EXPECT_TRUE(std::isnan(ZPRBNRM(NOT_A_NUMBER)));
}

TEST(FurtherRoutineEdges, MillsRatio) {
    double ratio;
    EXPECT_EQ(ZMILLSR(0.0, &ratio), 0);
    // At 0 the upper tail is one half and the density is 1/sqrt(2 pi), so the ratio is sqrt(2
    // pi)/2, about 1.2533.
    EXPECT_EQ(ratio, std::exp(0.9189385332046728) * 0.5);
    EXPECT_EQ(ZMILLSR(-12.0, &ratio), 0);
    EXPECT_EQ(ratio, std::exp((-12.0 * 0.5) * -12.0 + 0.9189385332046728)) << "no probability factor";
    EXPECT_EQ(ZMILLSR(5.0, &ratio), 0);
    EXPECT_NEAR(ratio, 0.193, 5e-4);
    EXPECT_EQ(ZMILLSR(-40.0, &ratio), 0);
    // The exponent is 40 * 40 / 2 = 800, beyond the roughly 709.8 that exp can take. The overflow
    // counts as an answer: the status stays 0, so callers must be ready for an infinite ratio.
    EXPECT_EQ(ratio, INFINITE) << "the ratio exceeds the largest double";
    EXPECT_EQ(ZMILLSR(NOT_A_NUMBER, &ratio), 1) << "a NaN never converges";
}

TEST(FurtherRoutineEdges, InverseGaussian) {
    for (double shape : {0.5, 1.0, 100.0}) {
        // This routine has no status, so a NaN argument gives the same 0.0 as an argument at or
        // below zero.
        EXPECT_EQ(ZPRBIGS(0.0, shape), 0.0);
        EXPECT_EQ(ZPRBIGS(-1.0, shape), 0.0) << "the variable is positive";
        EXPECT_EQ(ZPRBIGS(NOT_A_NUMBER, shape), 0.0);
    }
    EXPECT_NEAR(ZPRBIGS(1.0, 1.0), 0.668, 5e-4);
    // A distribution function: nondecreasing in x, within [0, 1], across both branches.
    for (double shape : {0x1p-10, 0.25, 1.0, 16.0, 400.0}) {
        double previous = 0.0;
        for (double x = 0x1p-8; x < 64.0; x *= 1.0625) {
            const double value = ZPRBIGS(x, shape);
            // The slack of 4e-16 allows neighbouring points to slip back by rounding, notably
            // where one branch hands over to the other.
            EXPECT_GE(value, previous - 4e-16) << "x " << x << " shape " << shape;
            EXPECT_GE(value, 0.0);
            EXPECT_LE(value, 1.0 + 4e-16);
            previous = value;
        }
    }
}

TEST(FurtherRoutineEdges, LogBetaDensity) {
    // A log density that would be infinite is still status 0, with the missing value as result;
    // only a domain failure returns 1 and leaves the output alone. In rows marked missing the
    // expected number is not used. At x = 0 with a = 1 and b = 3 the density is 3, hence log 3.
    const struct {
        const char* what;
        double x, a, b;
        std::int32_t code;
        double expected;
        bool missing;
    } cases[] = {
        {"x = 0, a = 1: density b", 0.0, 1.0, 3.0, 0, std::log(3.0), false},
        {"x = 1, b = 1: density a", 1.0, 3.0, 1.0, 0, std::log(3.0), false},
        {"x = 0, a = 2: density 0", 0.0, 2.0, 3.0, 0, 0.0, true},
        {"x = 0, a < 1: density infinite", 0.0, 0.5, 3.0, 0, 0.0, true},
        {"x = 1, b = 3: density 0", 1.0, 2.0, 3.0, 0, 0.0, true},
        {"x above 1", 1.5, 2.0, 3.0, 1, UNTOUCHED, false},
        {"a zero", 0.5, 0.0, 3.0, 1, UNTOUCHED, false},
        {"b not a number", 0.5, 2.0, NOT_A_NUMBER, 1, UNTOUCHED, false},
    };
    for (const auto& c : cases) {
        double result = UNTOUCHED;
        EXPECT_EQ(ZLDNBET(c.x, c.a, c.b, &result), c.code) << c.what;
        if (c.missing) {
            EXPECT_TRUE(zsubs_is_missing_value(result)) << c.what;
        } else {
            EXPECT_EQ(result, c.expected) << c.what;
        }
    }
}

// ---------------------------------------------------------------- ZLOGBET block

constexpr unsigned char UNWRITTEN_BYTE = 0x5A;

/* A block whose every byte is UNWRITTEN_BYTE except the inputs. */
ZLogBetBlock logbet_block(double x, double a, double b, double tolerance) {
    ZLogBetBlock block;
    // Filling the raw bytes covers every field and any padding, so a later write to any part of
    // the block can be detected without knowing what value was written.
    std::memset(&block, UNWRITTEN_BYTE, sizeof block);
    block.x = x;
    block.a = a;
    block.b = b;
    block.tolerance = tolerance;
    return block;
}

// Compares bytes rather than values, so it also works over ranges of mixed fields and for patterns
// that do not compare equal as numbers. A single changed byte makes the range count as written.
bool unwritten(const void* field, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(field);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != UNWRITTEN_BYTE) {
            return false;
        }
    }
    return true;
}

TEST(ZlogbetBlock, DomainFailuresWriteOnlyToleranceAndAMinusOne) {
    // The last two rows differ from ZLDNBET: at an end point whose density is 0 or infinite, that
    // routine answers status 0 with the missing value, while ZLOGBET fails with 1.
    const struct {
        const char* what;
        double x, a, b;
    } cases[] = {
        {"a above 2147483647", 0.5, 3e9, 2.0},
        {"x above 1", 1.5, 2.0, 3.0},
        {"x negative", -0.5, 2.0, 3.0},
        {"b zero", 0.5, 2.0, 0.0},
        {"x not a number", NOT_A_NUMBER, 2.0, 3.0},
        {"x = 0 and a is not 1", 0.0, 2.0, 3.0},
        {"x = 1 and b is not 1", 1.0, 2.0, 3.0},
    };
    for (const auto& c : cases) {
        ZLogBetBlock block = logbet_block(c.x, c.a, c.b, 0.0);
        EXPECT_EQ(ZLOGBET(&block), 1) << c.what;
        EXPECT_EQ(block.tolerance, 5.551115123125785e-16) << c.what;
        // This holds for every failing row, even the one with a = 3e9, so a written a_minus_one is
        // no sign of success.
        EXPECT_EQ(block.a_minus_one, c.a - 1.0) << c.what;
        // The three ranges together cover the outputs except tolerance and a_minus_one. They rely
        // on the declaration order of ZLogBetBlock, so moving or adding a field there means
        // revisiting these offsets.
        const std::size_t untouched_from = offsetof(ZLogBetBlock, log_lower);
        EXPECT_TRUE(unwritten(&block.log_lower, offsetof(ZLogBetBlock, tolerance) - untouched_from))
            << c.what;
        EXPECT_TRUE(unwritten(&block.fraction,
                              offsetof(ZLogBetBlock, a_minus_one) - offsetof(ZLogBetBlock, fraction)))
            << c.what;
        EXPECT_TRUE(unwritten(&block.a_plus_b, sizeof block - offsetof(ZLogBetBlock, a_plus_b))) << c.what;
    }
}

TEST(ZlogbetBlock, ToleranceIsRaisedToTheFloorAndWrittenBack) {
    // Zero, negative and NaN tolerances all end at the floor, while 1e-10 is above it and is kept.
    // The caller's field is overwritten, so a reused block carries the raised value into its next
    // call.
    const struct {
        double given, used;
    } cases[] = {
        {0.0, 5.551115123125785e-16},
        {-1.0, 5.551115123125785e-16},
        {NOT_A_NUMBER, 5.551115123125785e-16},
        {1e-10, 1e-10},
    };
    for (const auto& c : cases) {
        ZLogBetBlock block = logbet_block(0.3125, 2.0, 3.0, c.given);
        ASSERT_EQ(ZLOGBET(&block), 0);
        EXPECT_EQ(block.tolerance, c.used);
    }
}

TEST(ZlogbetBlock, EndPointsAnswerTheEmptyTailWithTheMissingValue) {
    // At x = 0 the lower tail is empty, so its logarithm is the missing value, and the upper tail
    // is 1, so its logarithm is 0. a = 1 is needed because other shapes fail at this end.
    ZLogBetBlock at_zero = logbet_block(0.0, 1.0, 3.0, 0.0);
    ASSERT_EQ(ZLOGBET(&at_zero), 0);
    EXPECT_EQ(at_zero.log_density, std::log(3.0));
    EXPECT_TRUE(zsubs_is_missing_value(at_zero.log_lower));
    EXPECT_EQ(at_zero.log_upper, 0.0);

    ZLogBetBlock at_one = logbet_block(1.0, 4.0, 1.0, 0.0);
    ASSERT_EQ(ZLOGBET(&at_one), 0);
    EXPECT_EQ(at_one.log_density, std::log(4.0));
    EXPECT_EQ(at_one.log_lower, 0.0);
    EXPECT_TRUE(zsubs_is_missing_value(at_one.log_upper));
    // The block started out as 0x5A bytes, so zeros here show that the flags are really written at
    // an end point.
    EXPECT_EQ(at_one.exchanged, 0);
    EXPECT_EQ(at_one.a_raised, 0);
}

TEST(ZlogbetBlock, WorkingOrientationIsWrittenBack) {
    // The call turns x = 0.6875, a = 2, b = 3 into the mirrored problem x = 0.3125, a = 3, b = 2.
    // The block's inputs are overwritten with these, so a caller must set them again before
    // reusing the block; the original x survives in x_given.
    ZLogBetBlock exchanged = logbet_block(0.6875, 2.0, 3.0, 0.0);
    ASSERT_EQ(ZLOGBET(&exchanged), 0);
    EXPECT_EQ(exchanged.exchanged, 1);
    EXPECT_EQ(exchanged.a_raised, 0);
    EXPECT_EQ(exchanged.x, 0.3125);
    EXPECT_EQ(exchanged.a, 3.0);
    EXPECT_EQ(exchanged.b, 2.0);
    EXPECT_EQ(exchanged.x_given, 0.6875);
    EXPECT_EQ(exchanged.one_minus_x, 0.6875);
    EXPECT_EQ(exchanged.a_plus_b, 5.0);
    // The lower tail of the mirrored problem equals the upper tail of the one given, which is why
    // the fraction lands in log_upper.
    EXPECT_EQ(exchanged.fraction, exchanged.log_upper) << "the computed tail is the upper one";

    // Here a = 0.3125 is raised by one to 1.3125, and a_minus_one follows the raised shape. The
    // orientation is kept, so the fraction is the lower tail.
    ZLogBetBlock raised = logbet_block(0.09375, 0.3125, 4.0, 0.0);
    ASSERT_EQ(ZLOGBET(&raised), 0);
    EXPECT_EQ(raised.exchanged, 0);
    EXPECT_EQ(raised.a_raised, 1);
    EXPECT_EQ(raised.a, 1.3125);
    EXPECT_EQ(raised.a_minus_one, 0.3125);
    EXPECT_EQ(raised.fraction, raised.log_lower);
}

TEST(ZlogbetBlock, FailedFractionLeavesTheTailsUntouched) {
    ZLogBetBlock block = logbet_block(0x1p-300, 0x1p-1000, 1.0, 0.0);
    EXPECT_EQ(ZLOGBET(&block), 1);
    // Spans log_lower and log_upper, which must stay adjacent. The log density is already written
    // when the fraction fails, so status 1 does not mean an untouched block.
    EXPECT_TRUE(unwritten(&block.log_lower, 2 * sizeof(double)));
    EXPECT_FALSE(unwritten(&block.log_density, sizeof(double)));
    EXPECT_EQ(block.exchanged, 1);
}

TEST(ZlogbetBlock, NormalApproximationAgreesWithZibeta) {
    double result;
    double density;
    ZLogBetBlock block = logbet_block(0.2, 200000.0, 800000.0, 0.0);
    ASSERT_EQ(ZLOGBET(&block), 0);
    ASSERT_EQ(ZIBETA(0.2, 200000.0, 800000.0, &result, &density), 0);
    // Exponentials are compared because ZLOGBET returns logarithms of the tails while ZIBETA
    // returns the lower probability itself.
    EXPECT_NEAR(std::exp(block.log_lower), result, 4e-16);
    EXPECT_NEAR(std::exp(block.log_upper), 1.0 - result, 4e-16);
}

// ---------------------------------------------------------------- identities

const double SYMMETRY_POINTS[] = {
    0.0,
    0x1p-1074,
    1e-300,
    4.2e-16,
    0x1p-20,
    0.3,
    0.46875,
    0x1.e000000000001p-2,
    0.5,
    1.0,
    1.7,
    3.9,
    4.0,
    4.0000000000000009,
    5.5,
    10.0,
    26.6,
    27.0,
    1003.7843389117924,
    1004.0,
    1e300,
};

TEST(NumericSymmetry, ErfIsOddAndErfcReflectsExactly) {
    for (double x : SYMMETRY_POINTS) {
        // EXPECT_EQ treats 0.0 and -0.0 as equal, so the point x = 0 passes whichever sign of zero
        // comes back.
        EXPECT_EQ(ZFERF(-x), -ZFERF(x)) << x;
        // The reflection is checked only above 0.46875. The sample points include that bound and
        // the next double above it, so both sides of the limit are visited.
        if (x > 0.46875) {
            EXPECT_EQ(ZFERFC(-x), 2.0 - ZFERFC(x)) << x;
        }
    }
}

TEST(NumericSymmetry, LogNormalExchangesTailsExactly) {
    for (double x : SYMMETRY_POINTS) {
        // Leaves out the last three sample points, from 1003.78 upward.
        if (x > 1e3) {
            continue;
        }
        double lower;
        double upper;
        double density;
        double mirrored_lower;
        double mirrored_upper;
        double mirrored_density;
        ASSERT_EQ(ZLOGNRM(x, &lower, &upper, &density), 0);
        ASSERT_EQ(ZLOGNRM(-x, &mirrored_lower, &mirrored_upper, &mirrored_density), 0);
        EXPECT_EQ(mirrored_lower, upper) << x;
        EXPECT_EQ(mirrored_upper, lower) << x;
        EXPECT_EQ(mirrored_density, density) << x;
    }
    double lower;
    double upper;
    double density;
    ASSERT_EQ(ZLOGNRM(0.0, &lower, &upper, &density), 0);
    EXPECT_EQ(lower, std::log(0.5));
    EXPECT_EQ(upper, std::log(0.5));
    EXPECT_EQ(density, -0.9189385332046728);
}

TEST(NumericSymmetry, LogBetaIsSymmetricExactly) {
    const double values[] = {0x1p-20, 0.5, 1.0, 2.5, 7.0, 14.9, 15.0, 29.8, 1000.0, 2147483647.0};
    // Every pair is tried in both orders and must agree to the last bit. The values sit on both
    // sides of 15 and reach up to 2147483647.
    for (double a : values) {
        for (double b : values) {
            EXPECT_EQ(ZLBETA(a, b), ZLBETA(b, a)) << a << ", " << b;
        }
    }
}

TEST(NumericSymmetry, IncompleteBetaTailsAddToOne) {
    const struct {
        double x, a, b;
    } cases[] = {
        {0.3125, 2.0, 3.0},
        {0.5, 0.5, 0.5},
        {0.09375, 0.3125, 4.0},
        {0.875, 5.0, 2.0},
        {0.484375, 1000.0, 1000.0},
        {0.5 + 0x1p-13, 100000.0, 100000.0},
        {0.2001953125, 200000.0, 800000.0},
        {0.9921875, 1000.0, 1000.0},
    };
    // x is chosen so that 1 - x is exact: both calls then see the same point.
    for (const auto& c : cases) {
        double lower;
        double upper;
        double density;
        double mirrored_density;
        ASSERT_EQ(ZIBETA(c.x, c.a, c.b, &lower, &density), 0);
        // The identity used is that the lower tail at (x, a, b) and the lower tail at (1 - x, b,
        // a) add up to 1.
        ASSERT_EQ(ZIBETA(1.0 - c.x, c.b, c.a, &upper, &mirrored_density), 0);
        EXPECT_NEAR(lower + upper, 1.0, 8 * UNIT_ROUNDOFF) << c.x << ", " << c.a << ", " << c.b;
    }
    // At x = 1/2 with a = b both tails are ln 1/2.  Only one tail is computed;
    // its error is that of the log density, whose terms (a - 1) ln x,
    // (b - 1) ln(1 - x) and ln B(a, b) nearly cancel for large a.
    for (double a : {0.5, 3.0, 1000.0}) {
        ZLogBetBlock block = logbet_block(0.5, a, a, 0.0);
        ASSERT_EQ(ZLOGBET(&block), 0);
        // Sums the magnitudes of the terms, not the terms themselves, since rounding errors follow
        // the size before cancellation. For a = 1000 they come to about 1385 + 1388, which allows
        // an error near 6e-13 in a result of only -0.693.
        const double log_density_terms = 2.0 * std::fabs((a - 1.0) * std::log(0.5)) + std::fabs(ZLBETA(a, a));
        const double allowed = 4 * ulp_of(block.log_lower) + 2.0 * UNIT_ROUNDOFF * log_density_terms;
        EXPECT_NEAR(block.log_lower, block.log_upper, allowed) << a;
        // Checking against ln 1/2 as well catches an error that shifts both tails alike, which the
        // comparison of the two would miss.
        EXPECT_NEAR(block.log_lower, std::log(0.5), allowed) << a;
    }
}

}  // namespace
