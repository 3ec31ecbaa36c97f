/* Finalization (SQXSRED): all seventeen statistics over small data sets
 * with their degenerate and overflow cases, the shifted corrected sum of
 * squares, invalid codes, the t probability and its degrees of freedom,
 * character extremes and the distinct flag of a function entry. */
#include <gtest/gtest.h>
#include <math.h>

#include <bit>

#include "engine_fixture.h"

namespace {

using std::bit_cast;

const uint64_t M = MISSING_BITS;
uint64_t B(double x) { return bit_cast<uint64_t>(x); }

/* What one statistic should give. */
struct Want {
    enum Kind { VALUE, BITS, SILENT, NOT_FORMED, ANY } kind;
    double value;    /* VALUE: expected value */
    double relative; /* VALUE: relative tolerance (0 for an exact value) */
    uint64_t bits;   /* BITS: exact pattern */
};
Want V(double value, double relative = 2e-15) { return {Want::VALUE, value, relative, 0}; }
Want X(uint64_t bits) { return {Want::BITS, 0, 0, bits}; }
const Want S = {Want::SILENT, 0, 0, 0};     /* MISSING_VALUE, no message */
const Want F = {Want::NOT_FORMED, 0, 0, 0}; /* message 500, MISSING_VALUE */
const Want A = {Want::ANY, 0, 0, 0};        /* not decided by this case */

struct StatisticCase {
    const char* name;
    std::vector<uint64_t> values;
    Want want[17]; /* by statistic code */
};

const double r2 = sqrt(2.0);
const double t_1_2_3_4_10 = 4.0 * sqrt(0.4);
const double p_1_2_3_4_10 = static_cast<double>(t_two_sided_tail(t_1_2_3_4_10, 4));
const double p_t4_df1 = static_cast<double>(t_two_sided_tail(4.0L, 1));
const double p_t2_6_df1 = static_cast<double>(t_two_sided_tail(2.6L, 1));
/* One unit in the last place of the top binade, and a sum within it that
 * passes the overflow guard yet rounds to an infinity. */
const double ulp_top = ldexp(1.0, 971);
const double below_max = 1.7976931348623157e308 - ulp_top;

/*                 count  nonmiss miss  mean   sd     max    min    range  sum    var    uss    css    cv se
 * t      prob   moments */
const StatisticCase statistic_cases[] = {
    {"no value", {}, {X(0), X(0), X(0), S, S, X(M), X(M), F, X(M), S, S, S, S, S, S, S, X(M)}},
    {"only missing values of kinds 0x41, ordinary, 0x5A",
     {missing_of_kind(0x41), M, missing_of_kind(0x5A)},
     {V(3), V(0), V(3), S, S, X(missing_of_kind(0x5A)), X(M), F, X(M), S, S, S, S, S, S, S, X(M)}},
    {"one value 5",
     {B(5)},
     {V(1), V(1), V(0), V(5), S, V(5), V(5), V(0), V(5), S, V(25), V(0), S, S, S, S, V(1)}},
    {"constant 2 2 2 2",
     {B(2), B(2), B(2), B(2)},
     {V(4), V(4), V(0), V(2), V(0), V(2), V(2), V(0), V(8), V(0), V(16), V(0), V(0), V(0), S, S, V(4)}},
    {"constant -3 -3",
     {B(-3), B(-3)},
     {V(2), V(2), V(0), V(-3), V(0), V(-3), V(-3), V(0), V(-6), V(0), V(18), V(0), S, V(0), S, S, V(2)}},
    {"0 and 2",
     {B(0), B(2)},
     {V(2), V(2), V(0), V(1), V(r2), V(2), V(0), V(2), V(2), V(2), V(4), V(2), V(100 * r2), V(1), V(1),
      V(0.5, 1e-13), V(2)}},
    {"-1 and 1",
     {B(-1), B(1)},
     {V(2), V(2), V(0), V(0), V(r2), V(1), V(-1), V(2), V(0), V(2), V(2), V(2), S, V(1), V(0), V(1, 1e-13),
      V(2)}},
    {"1 2 3 4 10",
     {B(1), B(2), B(3), B(4), B(10)},
     {V(5), V(5), V(0), V(4), V(sqrt(12.5)), V(10), V(1), V(9), V(20), V(12.5), V(130), V(50),
      V(100 * sqrt(12.5) / 4), V(sqrt(2.5)), V(t_1_2_3_4_10), V(p_1_2_3_4_10, 1e-12), V(5)}},
    {"3, missing, 5",
     {B(3), M, B(5)},
     {V(3), V(2), V(1), V(4), V(r2), V(5), V(3), V(2), V(8), V(2), V(34), V(2), V(25 * r2), V(1), V(4),
      V(p_t4_df1, 1e-12), V(2)}},
    {"first value 2e154 beyond R",
     {B(2e154)},
     {V(1), V(1), V(0), V(2e154), F, V(2e154), V(2e154), V(0), V(2e154), F, F, F, F, F, F, F, V(1)}},
    {"2e154 then 1: the deviation exceeds R",
     {B(2e154), B(1)},
     {V(2), V(2), V(0), V(1e154), F, V(2e154), V(1), V(2e154), V(2e154), F, F, F, F, F, F, F, V(2)}},
    {"ten values 1e-156: n*x0^2 underflows",
     std::vector<uint64_t>(10, B(1e-156)),
     {V(10), V(10), V(0), V(1e-156), F, V(1e-156), V(1e-156), V(0), V(1e-155, 1e-14), F, F, F, F, F, F, F,
      V(10)}},
    {"1e-170 then 1: x0^2 becomes 0 and passes",
     {B(1e-170), B(1)},
     {V(2), V(2), V(0), V(0.5), V(sqrt(0.5)), V(1), V(1e-170), V(1), V(1), V(0.5), V(1), V(0.5),
      V(100 * sqrt(0.5) / 0.5), V(0.5), V(1), V(0.5, 1e-13), V(2)}},
    {"1e308 twice: the sum overflows",
     {B(1e308), B(1e308)},
     {V(2), V(2), V(0), V(1e308), F, V(1e308), V(1e308), V(0), F, F, F, F, F, F, F, F, V(2)}},
    {"-1e308 and 1e308: range and deviation sum overflow",
     {B(-1e308), B(1e308)},
     {V(2), V(2), V(0), F, F, V(1e308), V(-1e308), F, V(0), F, F, F, F, F, F, F, V(2)}},
    {"9e153 and 4e153: USS beyond DBL_MAX, CSS formed",
     {B(9e153), B(4e153)},
     {V(2), V(2), V(0), V(6.5e153), V(sqrt(1.25e307)), V(9e153), V(4e153), V(5e153), V(1.3e154), V(1.25e307),
      F, V(1.25e307), V(100 * sqrt(1.25e307) / 6.5e153, 1e-14), V(2.5e153), V(2.6, 1e-14),
      V(p_t2_6_df1, 1e-12), V(2)}},
    {"DBL_MAX - ulp and 1.5 ulp: the sum rounds to an infinity; x0*n too",
     {B(below_max), B(1.5 * ulp_top)},
     {V(2), V(2), V(0), V((below_max + 1.5 * ulp_top) / 2), F, V(below_max), V(1.5 * ulp_top),
      V(below_max - 1.5 * ulp_top), F, F, F, F, F, F, F, F, V(2)}},
    {"1e-300, 1e10, -1e10: the coefficient of variation is beyond DBL_MAX",
     {B(1e-300), B(1e10), B(-1e10)},
     {V(3), V(3), V(0), A, A, V(1e10), V(-1e10), V(2e10), A, V(1e20), A, V(2e20), F, A, A, A, V(3)}},
};

TEST(Finalization, EveryStatisticOverSmallDataSets) {
    for (const StatisticCase& c : statistic_cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        for (uint32_t code = 0; code < 17; ++code) plan.function(code, 0, false);
        ASSERT_EQ(plan.open(), 0);
        for (uint64_t value : c.values) plan.accumulate_bits(value);
        std::vector<std::string> expected_inserts;
        for (uint32_t code = 0; code < 17; ++code)
            if (c.want[code].kind == Want::NOT_FORMED) expected_inserts.push_back(sql_statistic_name(code));

        MessageRecorder capture;
        ASSERT_EQ(plan.finalize(), 0);
        for (uint32_t code = 0; code < 17; ++code) {
            SCOPED_TRACE(sql_statistic_name(code));
            const Want& want = c.want[code];
            const uint64_t bits = plan.result_bits(static_cast<int32_t>(code));
            const double got = double_of(bits);
            switch (want.kind) {
            case Want::VALUE:
                if (want.value == 0.0) {
                    EXPECT_EQ(got, 0.0);
                } else {
                    EXPECT_NEAR(got, want.value, fabs(want.value) * want.relative);
                }
                break;
            case Want::BITS:
                EXPECT_EQ(bits, want.bits);
                break;
            case Want::SILENT:
            case Want::NOT_FORMED:
                EXPECT_EQ(bits, M) << "the 8-byte pattern of MISSING_VALUE";
                break;
            case Want::ANY:
                break;
            }
        }
        std::vector<std::string> inserts;
        for (const RecordedMessage& message : capture.messages) {
            EXPECT_EQ(message.kind, VI_MSG_LOG);
            EXPECT_EQ(message.group, 375);
            EXPECT_EQ(message.number, 500);
            inserts.push_back(message.insert);
        }
        EXPECT_EQ(inserts, expected_inserts);

        /* The accumulators are only read: finalizing again gives the same row. */
        std::vector<uint8_t> first(plan.result(0), plan.result(0) + 17 * 8);
        plan.finalize();
        EXPECT_EQ(std::vector<uint8_t>(plan.result(0), plan.result(0) + 17 * 8), first);
    }
}

long double two_pass_sd(const std::vector<double>& values) {
    long double mean = 0.0L, css = 0.0L;
    for (double v : values) mean += v;
    mean /= values.size();
    for (double v : values) css += (v - mean) * (v - mean);
    return sqrtl(css / (values.size() - 1));
}

/* Data far from zero against their spread keep their corrected sum of
 * squares: it is formed from the sums about the first value. */
TEST(Finalization, CorrectedSumsKeepTheSpreadOfLargeOffsets) {
    std::vector<double> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(500000000.0 + i % 7);
    const std::vector<double> sets[] = {{123456789.1, 123456789.2, 123456789.3}, thousand};
    for (const std::vector<double>& values : sets) {
        SCOPED_TRACE(values.size());
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_STD_DEVIATION, 0, false);
        plan.function(SQXS_STAT_CORRECTED_SS, 0, false);
        ASSERT_EQ(plan.open(), 0);
        for (double v : values) plan.accumulate_double(v);
        ASSERT_EQ(plan.finalize(), 0);
        const double reference = static_cast<double>(two_pass_sd(values));
        EXPECT_GT(reference, values.size() == 3 ? 0.09 : 1.9);
        EXPECT_NEAR(plan.result_double(0), reference, reference * 1e-12);
        EXPECT_GT(plan.result_double(1), 0.0);
    }
}

/* The corrected sum becomes 0 when it is negative or lies below
 * 1.110223024625157e-13 times S2, the sum of squared deviations from the
 * shift; the size of the mean plays no part.  Two values of the shift are
 * accumulated (n = 2), then the sums are set directly. */
TEST(Finalization, CorrectedSumToleranceRule) {
    const double tolerance = 1.110223024625157e-13;
    struct Case {
        const char* name;
        double shift, dev_sum, dev_sq_sum, css;
    } cases[] = {
        {"negative by rounding", 0.0, 2.0, 2.0 - 4e-16, 0.0},
        {"just below the tolerance of S2", 0.0, 2.0, 2.0 + 0.99 * tolerance * 2.0, 0.0},
        {"just above it", 0.0, 2.0, 2.0 + 1.01 * tolerance * 2.0, (2.0 + 1.01 * tolerance * 2.0) - 2.0},
        {"a mean of 1e6 keeps a spread of 1e-10", 1e6, 0.0, 1e-10, 1e-10},
        {"a mean of 1e300 keeps a spread of 1e-300", 1e150, 0.0, 1e-300, 1e-300},
        {"exactly zero stays zero", 5.0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_CORRECTED_SS, 0, false);
        plan.function(SQXS_STAT_VARIANCE, 0, false);
        ASSERT_EQ(plan.open(), 0);
        plan.accumulate_double(c.shift);
        plan.accumulate_double(c.shift);
        SqxSumAccum* a = plan.plain_accum(0);
        a->dev_sum = c.dev_sum;
        a->dev_sq_sum = c.dev_sq_sum;
        ASSERT_EQ(plan.finalize(), 0);
        EXPECT_EQ(bits_of(plan.result_double(0)), bits_of(c.css));
        EXPECT_EQ(bits_of(plan.result_double(1)), bits_of(c.css));
    }
}

/* Small spreads far from zero, and data whose units are tiny, keep their
 * true spread: the clamp does not compare a sum of squares with a mean.
 * References from exact rational arithmetic over the doubles as stored,
 * rounded to 25 digits.  Tolerances are the rounding bound of the corrected
 * sum, (3n + 8) eps S2 (S2 about the first value, as in reference_test),
 * carried to the variance and, halved against the value, to sd, se and t. */
TEST(Finalization, CorrectedSumKeepsRealSpreadAtEveryScale) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double css, sd, t;
    } cases[] = {
        {"microsecond timestamps 3 apart",
         {1703400000000000.0, 1703400000000003.0, 1703400000000006.0, 1703400000000009.0},
         4.5e1,
         3.8729833462074170213895741e+00,
         8.7963197759063087500000000e+14},
        {"1e14 offset, steps of 1",
         {100000000000000.0, 100000000000001.0, 100000000000002.0},
         2.0,
         1.0,
         1.7320508075688946875000000e+14},
        {"1e-30, 2e-30, 3e-30",
         {1e-30, 2e-30, 3e-30},
         1.9999999999999996645095341e-60,
         9.9999999999999990817411257e-31,
         3.4641016151377548304424181e+00},
        {"0.000001 in steps of 1e-10",
         {0.000001, 0.0000010001, 0.0000010002, 0.0000010003},
         5.0000000000007509889079452e-20,
         1.2909944487359026678403644e-10,
         1.5494257174836227932246402e+04},
    };
    const double eps = 1.1102230246251565e-16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_CORRECTED_SS, 0, false);
        plan.function(SQXS_STAT_VARIANCE, 0, false);
        plan.function(SQXS_STAT_STD_DEVIATION, 0, false);
        plan.function(SQXS_STAT_STD_ERROR, 0, false);
        plan.function(SQXS_STAT_T_STATISTIC, 0, false);
        plan.function(SQXS_STAT_T_PROBABILITY, 0, false);
        ASSERT_EQ(plan.open(), 0);
        for (double v : c.values) plan.accumulate_double(v);
        MessageRecorder capture;
        ASSERT_EQ(plan.finalize(), 0);
        EXPECT_TRUE(capture.messages.empty());
        const double n = static_cast<double>(c.values.size());
        long double s2 = 0.0L;
        for (double v : c.values)
            s2 += (static_cast<long double>(v) - c.values[0]) * (static_cast<long double>(v) - c.values[0]);
        const double css_bound = 2.0 * (3.0 * n + 8.0) * eps * static_cast<double>(s2);
        const double relative = css_bound / c.css; /* of CSS and var; half of it for sd */
        EXPECT_NEAR(plan.result_double(0), c.css, css_bound);
        EXPECT_NEAR(plan.result_double(1), c.css / (n - 1.0), relative * c.css / (n - 1.0));
        EXPECT_NEAR(plan.result_double(2), c.sd, relative * c.sd);
        EXPECT_NEAR(plan.result_double(3), c.sd / sqrt(n), relative * c.sd / sqrt(n));
        EXPECT_NEAR(plan.result_double(4), c.t, relative * c.t);
        const double p = plan.result_double(5);
        EXPECT_TRUE(p >= 0.0 && p < 1.0) << "a real spread gives a t probability, not a missing value";
    }
}

/* An invalid code stops finalization at once: earlier slots are written,
 * that slot and the later ones are left alone. */
TEST(Finalization, InvalidStatisticCodeStops) {
    for (uint32_t code : {17u, 100u, 255u}) {
        SCOPED_TRACE(code);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_ROW_COUNT, 0, false);
        plan.function(0x7700 | SQXS_STAT_SUM, 0, false);
        plan.function(code, 0, false);
        plan.function(SQXS_STAT_MEAN, 0, false);
        ASSERT_EQ(plan.open(), 0);
        plan.accumulate_double(4);
        memset(plan.result(0), 0xAB, 32);
        MessageRecorder capture;
        EXPECT_EQ(plan.finalize(), SQX_STATUS_INTERNAL);
        EXPECT_EQ(plan.result_double(0), 1.0);
        EXPECT_EQ(plan.result_double(1), 4.0) << "upper bits of the word do not change the code";
        EXPECT_EQ(plan.result_bits(2), 0xABABABABABABABABull);
        EXPECT_EQ(plan.result_bits(3), 0xABABABABABABABABull);
        EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"bug:375-504"});
    }
}

/* A t probability outside [0, 1] is an internal error: here N - 1 is made
 * to truncate to 0 degrees of freedom, which the t probability rejects. */
TEST(Finalization, TProbabilityOutsideTheUnitIntervalStops) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.function(SQXS_STAT_T_STATISTIC, 0, false);
    plan.function(SQXS_STAT_T_PROBABILITY, 0, false);
    plan.function(SQXS_STAT_MEAN, 0, false);
    ASSERT_EQ(plan.open(), 0);
    plan.accumulate_double(0);
    plan.accumulate_double(2);
    plan.plain_accum(0)->nonmissing_count = 1.5;
    memset(plan.result(0), 0xAB, 24);
    MessageRecorder capture;
    EXPECT_EQ(plan.finalize(), SQX_STATUS_INTERNAL);
    EXPECT_NE(plan.result_bits(0), 0xABABABABABABABABull);
    EXPECT_EQ(plan.result_bits(1), 0xABABABABABABABABull);
    EXPECT_EQ(plan.result_bits(2), 0xABABABABABABABABull);
    EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"bug:375-503"});
}

/* Beyond 2147483648 values the degrees of freedom stay at 2147483647, where
 * the t distribution is the normal one to about 1e-10: p = erfc(|t|/sqrt 2).
 * The data are set directly (t = 1.5); the tolerance is the numeric
 * library's accuracy at these degrees of freedom.  A count converted
 * without the limit would give a negative df and fail the call. */
TEST(Finalization, DegreesOfFreedomBeyondThe32BitRange) {
    for (double count : {2147483648.0, 2147483649.0, 3e9, 1e15}) {
        SCOPED_TRACE(count);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_T_STATISTIC, 0, false);
        plan.function(SQXS_STAT_T_PROBABILITY, 0, false);
        ASSERT_EQ(plan.open(), 0);
        plan.accumulate_double(0);
        SqxSumAccum* a = plan.plain_accum(0);
        a->moment_count = a->nonmissing_count = a->row_count = count;
        a->dev_sum = 1.5 * sqrt(count);
        a->dev_sq_sum = count;
        MessageRecorder capture;
        ASSERT_EQ(plan.finalize(), 0);
        EXPECT_TRUE(capture.messages.empty());
        const double t = plan.result_double(0);
        EXPECT_NEAR(t, 1.5, 1e-8);
        EXPECT_NEAR(plan.result_double(1), static_cast<double>(erfcl(fabsl(t) / sqrtl(2.0L))), 1e-8);
    }
}

/* Character extremes: blanks while nothing nonblank was seen; a result
 * longer than the column is padded with blanks, a shorter one truncated. */
TEST(Finalization, CharacterExtremes) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        const char* maximum2;
        const char* minimum2;
        const char* maximum4;
        const char* minimum1;
    } cases[] = {
        {"b, a, blanks", {"b ", "a ", "  "}, "b ", "a ", "b   ", "a"},
        {"only blanks", {"  ", "  "}, "  ", "  ", "    ", " "},
        {"no rows", {}, "  ", "  ", "    ", " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_CHAR, 2, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_MAXIMUM, 0, false, SQXS_TYPE_CHAR, 2);
        plan.function(SQXS_STAT_MINIMUM, 0, false, SQXS_TYPE_CHAR, 2);
        plan.function(SQXS_STAT_MAXIMUM, 0, false, SQXS_TYPE_CHAR, 4);
        plan.function(SQXS_STAT_MINIMUM, 0, false, SQXS_TYPE_CHAR, 1);
        plan.function(SQXS_STAT_NONMISSING_COUNT, 0, false);
        ASSERT_EQ(plan.open(), 0);
        for (const std::string& v : c.values) {
            memcpy(plan.plain_value(0), v.data(), 2);
            plan.accumulate();
        }
        memset(plan.result(0), '#', 9);
        MessageRecorder capture;
        ASSERT_EQ(plan.finalize(), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plan.result(0)), 2), c.maximum2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plan.result(1)), 2), c.minimum2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plan.result(2)), 4), c.maximum4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plan.result(3)), 1), c.minimum1);
        EXPECT_TRUE(capture.messages.empty());
    }
}

/* The same accumulator index reads the distinct array when the entry's
 * distinct flag is set. */
TEST(Finalization, DistinctFlagSelectsTheDistinctAccumulators) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.function(SQXS_STAT_NONMISSING_COUNT, 0, false);
    plan.function(SQXS_STAT_NONMISSING_COUNT, 0, true);
    plan.function(SQXS_STAT_SUM, 0, false);
    plan.function(SQXS_STAT_SUM, 0, true);
    ASSERT_EQ(plan.open(), 0);
    for (double v : {3.0, 3.0, 5.0}) ASSERT_EQ(plan.accumulate_double(v), 0);
    ASSERT_EQ(plan.finalize(), 0);
    EXPECT_EQ(plan.result_double(0), 3.0);
    EXPECT_EQ(plan.result_double(1), 2.0);
    EXPECT_EQ(plan.result_double(2), 11.0);
    EXPECT_EQ(plan.result_double(3), 8.0);
}

}  // namespace
