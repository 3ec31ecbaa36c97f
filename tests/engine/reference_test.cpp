/* The numeric statistics over random data sets (large offsets, mixed
 * signs, missing values of several kinds) against an independent
 * reference: two passes over the values in long double (mean first, then
 * the squared deviations from it), and the closed t-tail series.
 *
 * Tolerances are rounding-error bounds of the engine's double arithmetic,
 * with eps = 2^-53, n values, x0 the first value and A = sum (x - x0)^2:
 *   sum   (n + 1) eps sum|x|                      recursive summation
 *   mean  eps ((n + 1) sqrt(A/n) + 3 (|x0| + |mean|))
 *                                                 S1 summed with error
 *                                                 (n + 1) eps sum|x - x0|
 *                                                 <= (n + 1) eps sqrt(nA)
 *   USS   (n + 6) eps (2|x0 T| + A + n x0^2)     three rounded terms
 *   CSS   (3n + 8) eps A                          S2 to (n + 3) eps A, and
 *                                                 (S1/n) S1 to
 *                                                 (2n + 4) eps A, as
 *                                                 |S1| sum|d| / n <= A
 * and from these var, sd (|sqrt a - sqrt b| <= |a - b| / sqrt b), the
 * standard error, the coefficient of variation, t and its probability
 * (whose density is below 0.4, plus 1e-10 for the numeric library), each
 * doubled for safety.  A corrected sum formed as USS - T^2/n misses these
 * bounds by orders of magnitude on the large offsets.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <random>

#include "engine_fixture.h"

namespace {

const double EPS = 1.1102230246251565e-16;

struct Reference {
    double rows = 0, nonmissing = 0, missing = 0;
    double maximum = 0, minimum = 0;
    long double sum = 0, mean = 0, uss = 0, css = 0, abs_sum = 0, shifted_squares = 0;
    double x0 = 0;
};

Reference reference_of(const std::vector<uint64_t>& values) {
    Reference r;
    std::vector<double> kept;
    for (uint64_t bits : values) {
        r.rows += 1;
        const double x = double_of(bits);
        if (((bits >> 48) & 0x7FF0u) == 0x7FF0u) {
            r.missing += 1;
            continue;
        }
        kept.push_back(x);
    }
    r.nonmissing = static_cast<double>(kept.size());
    if (kept.empty()) return r;
    r.x0 = kept[0];
    r.maximum = r.minimum = kept[0];
    for (double x : kept) {
        r.sum += x;
        r.abs_sum += fabsl(x);
        r.uss += static_cast<long double>(x) * x;
        r.shifted_squares += (static_cast<long double>(x) - r.x0) * (static_cast<long double>(x) - r.x0);
        r.maximum = x > r.maximum ? x : r.maximum;
        r.minimum = x < r.minimum ? x : r.minimum;
    }
    r.mean = r.sum / kept.size();
    for (double x : kept) r.css += (x - r.mean) * (x - r.mean);
    return r;
}

std::vector<uint64_t> random_data(std::mt19937_64& random, double* offset_out) {
    const int sizes[] = {2, 3, 17, 100, 1000, 3000};
    const double offsets[] = {0, 1e3, -1e6, 123456789, 1e9, -5e12};
    const double scales[] = {1e-3, 1, 1e3};
    const int n = sizes[random() % 6];
    const double offset = offsets[random() % 6];
    const double scale = scales[random() % 3];
    const bool integers = random() % 4 == 0;
    const bool with_missing = random() % 2 == 0;
    std::normal_distribution<double> normal(offset, scale);
    std::vector<uint64_t> values;
    for (int i = 0; i < n; ++i) {
        if (with_missing && random() % 4 == 0) {
            const uint64_t kinds[] = {MISSING_BITS, missing_of_kind(0x2D), missing_of_kind(0x41),
                                      missing_of_kind(0x5A), 0x7FF0000000000000ull};
            values.push_back(kinds[random() % 5]);
            continue;
        }
        double x = normal(random);
        if (integers) x = nearbyint(x);
        values.push_back(std::bit_cast<uint64_t>(x));
    }
    *offset_out = offset;
    return values;
}

TEST(Reference, NumericStatisticsOfRandomDataSets) {
    std::mt19937_64 random(20240601);
    int checked_spread = 0, data_sets = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        double offset;
        const std::vector<uint64_t> values = random_data(random, &offset);
        const Reference r = reference_of(values);
        if (r.nonmissing < 2) continue;
        ++data_sets;
        SCOPED_TRACE(testing::Message()
                     << "data set " << iteration << ": " << values.size() << " values about " << offset);

        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        for (uint32_t code = 0; code < 17; ++code) plan.function(code, 0, false);
        ASSERT_EQ(plan.open(), 0);
        for (uint64_t bits : values) plan.accumulate_bits(bits);
        MessageRecorder capture;
        ASSERT_EQ(plan.finalize(), 0);
        EXPECT_TRUE(capture.messages.empty());
        auto got = [&](uint32_t code) { return plan.result_double(static_cast<int32_t>(code)); };

        const double n = r.nonmissing;
        EXPECT_EQ(got(SQXS_STAT_ROW_COUNT), r.rows);
        EXPECT_EQ(got(SQXS_STAT_NONMISSING_COUNT), n);
        EXPECT_EQ(got(SQXS_STAT_MISSING_COUNT), r.missing);
        EXPECT_EQ(got(SQXS_STAT_MOMENT_COUNT), n);
        EXPECT_EQ(got(SQXS_STAT_MAXIMUM), r.maximum);
        EXPECT_EQ(got(SQXS_STAT_MINIMUM), r.minimum);
        EXPECT_EQ(got(SQXS_STAT_RANGE), r.maximum - r.minimum);
        EXPECT_NEAR(got(SQXS_STAT_SUM), static_cast<double>(r.sum), 2 * (n + 1) * EPS * r.abs_sum);

        const double a = static_cast<double>(r.shifted_squares);
        const double mean = static_cast<double>(r.mean);
        const double total = n * r.x0 + static_cast<double>(r.sum - n * static_cast<long double>(r.x0));
        const double tol_mean = 2 * EPS * ((n + 1) * sqrt(a / n) + 3 * (fabs(r.x0) + fabs(mean)));
        EXPECT_NEAR(got(SQXS_STAT_MEAN), mean, tol_mean);
        const double tol_uss = 2 * (n + 6) * EPS * (2 * fabs(r.x0 * total) + a + n * r.x0 * r.x0);
        EXPECT_NEAR(got(SQXS_STAT_UNCORRECTED_SS), static_cast<double>(r.uss), tol_uss);

        const double css = static_cast<double>(r.css);
        const double tol_css = 2 * (3 * n + 8) * EPS * a;
        /* Spreads within the zeroing tolerance of CSS are not compared. */
        if (css <= 1e3 * 1.110223024625157e-13 * fabs(mean) + 2 * tol_css) continue;
        ++checked_spread;
        EXPECT_NEAR(got(SQXS_STAT_CORRECTED_SS), css, tol_css);
        const double var = css / (n - 1);
        const double tol_var = tol_css / (n - 1) + 2 * EPS * var;
        EXPECT_NEAR(got(SQXS_STAT_VARIANCE), var, tol_var);
        const double sd = sqrt(var);
        const double tol_sd = 2 * (tol_var / sd + 2 * EPS * sd);
        EXPECT_NEAR(got(SQXS_STAT_STD_DEVIATION), sd, tol_sd);
        EXPECT_NEAR(got(SQXS_STAT_STD_ERROR), sd / sqrt(n), tol_sd / sqrt(n) + 6 * EPS * sd / sqrt(n));
        const double relative = tol_sd / sd + tol_mean / fabs(mean) + 6 * EPS;
        if (mean > 0) {
            EXPECT_NEAR(got(SQXS_STAT_COEFF_OF_VARIATION), 100 * sd / mean, relative * 100 * sd / mean);
        } else {
            EXPECT_EQ(plan.result_bits(SQXS_STAT_COEFF_OF_VARIATION), MISSING_BITS);
        }
        const double t = mean * sqrt(n) / sd;
        const double tol_t = relative * fabs(t);
        EXPECT_NEAR(got(SQXS_STAT_T_STATISTIC), t, tol_t);
        const double p = static_cast<double>(t_two_sided_tail(t, static_cast<int32_t>(n - 1)));
        EXPECT_NEAR(got(SQXS_STAT_T_PROBABILITY), p, 1e-10 + 0.8 * tol_t);
    }
    EXPECT_GT(data_sets, 350);
    EXPECT_GT(checked_spread, 250);
}

}  // namespace
