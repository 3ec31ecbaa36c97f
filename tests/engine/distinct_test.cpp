/* The distinct-value path of SQXSACC (keys, grouped keys, SQXDPUT failing)
 * and the emptying and release of the sets (SQXSPDS, SQXSCDS). */
#include <gtest/gtest.h>

#include <bit>

#include "engine_fixture.h"

namespace {

using std::bit_cast;

const uint64_t M = MISSING_BITS;
uint64_t B(double x) { return bit_cast<uint64_t>(x); }

struct DistinctCase {
    const char* name;
    std::vector<uint64_t> values;
    double rows, nonmissing, missing;
    uint64_t maximum, sum;
};

const DistinctCase distinct_cases[] = {
    {"3 3 5", {B(3), B(3), B(5)}, 2, 2, 0, B(5), B(8)},
    {"-0.0 and 0.0 are one key; -0.0 is kept", {B(-0.0), B(0.0)}, 1, 1, 0, B(-0.0), B(-0.0)},
    {"MISSING_VALUE twice is one key", {M, M}, 1, 0, 1, M, M},
    {"two kinds of missing are two keys", {M, missing_of_kind(0x41)}, 2, 0, 2, missing_of_kind(0x41), M},
    {"values and missing values repeated", {B(1), M, B(1), M, B(2)}, 3, 2, 1, B(2), B(3)},
};

TEST(DistinctPath, NumericValues) {
    for (const DistinctCase& c : distinct_cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(), 0);
        for (uint64_t value : c.values) ASSERT_EQ(plan.accumulate_bits(value), 0);
        const SqxSumAccum* a = plan.distinct_accum(0);
        EXPECT_EQ(a->row_count, c.rows);
        EXPECT_EQ(a->nonmissing_count, c.nonmissing);
        EXPECT_EQ(a->missing_count, c.missing);
        EXPECT_EQ(load_bits(&a->maximum), c.maximum);
        EXPECT_EQ(load_bits(&a->sum), c.sum);
    }
}

/* Short numerics: the key is the stored bytes, with zero of either sign
 * written as zero bytes; characters are keys with their blanks. */
TEST(DistinctPath, ShortNumericAndCharacterKeys) {
    EnginePlan plan;
    plan.distinct(SQXS_TYPE_NUMERIC, 4, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_CHAR, 3, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(), 0);
    struct Row {
        double number;
        const char* text;
    } rows[] = {{-0.0, "ab "}, {0.0, "ab "}, {2.5, "   "}, {2.5, "   "}, {-2.5, "ab"}};
    for (const Row& row : rows) {
        const uint64_t bits = B(row.number);
        memcpy(plan.distinct_value(0), reinterpret_cast<const uint8_t*>(&bits) + 4, 4);
        memset(plan.distinct_value(1), 0, 3);
        memcpy(plan.distinct_value(1), row.text, strlen(row.text));
        ASSERT_EQ(plan.accumulate(), 0);
    }
    EXPECT_EQ(plan.distinct_accum(0)->row_count, 3.0);
    EXPECT_EQ(plan.distinct_accum(0)->sum, 0.0);
    EXPECT_EQ(load_bits(&plan.distinct_accum(0)->minimum), B(-2.5));
    EXPECT_EQ(plan.distinct_accum(1)->row_count, 3.0) << "'ab ', '   ' and 'ab\\0'";
    EXPECT_EQ(plan.distinct_accum(1)->missing_count, 1.0);
}

/* Grouped keys: 13 bytes of group key (a numeric -0.0 written as zeros and
 * five characters), the value, and three zero bytes never written. */
TEST(DistinctPath, GroupedKeyLayout) {
    EnginePlan plan;
    plan.group_column(SQXS_TYPE_NUMERIC, 8);
    plan.group_column(SQXS_TYPE_CHAR, 5);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(SQXS_FLAG_DISTINCT_BY_GROUP), 0);
    const double group_number = -0.0, value = 7.5;
    memcpy(plan.group_value(0), &group_number, 8);
    memcpy(plan.group_value(1), "abcde", 5);
    memcpy(plan.distinct_value(0), &value, 8);
    ASSERT_EQ(plan.accumulate(), 0);
    const SqxSumDistinctEntry* entry = plan.distinct_entry(0);
    ASSERT_EQ(entry->key_length, 24);
    uint8_t expected[24] = {0};
    memcpy(expected + 8, "abcde", 5);
    memcpy(expected + 13, &value, 8);
    EXPECT_EQ(memcmp(entry->key_buffer, expected, 24), 0);
}

/* Groups (1, 1, 2) and (1, 2): with keys by group each group counts 2
 * distinct values; without, the second group finds its values known. */
TEST(DistinctPath, CountsPerGroupWithAndWithoutGroupKeys) {
    for (uint32_t flags : {static_cast<uint32_t>(SQXS_FLAG_DISTINCT_BY_GROUP), 0u}) {
        SCOPED_TRACE(flags);
        EnginePlan plan;
        plan.group_column(SQXS_TYPE_NUMERIC, 8);
        plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.function(SQXS_STAT_NONMISSING_COUNT, 0, true);
        ASSERT_EQ(plan.open(flags), 0);
        const std::vector<std::vector<double>> groups = {{1, 1, 2}, {1, 2}};
        std::vector<double> counts;
        for (size_t g = 0; g < groups.size(); ++g) {
            const double group_value = static_cast<double>(g + 1);
            memcpy(plan.group_value(0), &group_value, 8);
            for (double v : groups[g]) ASSERT_EQ(plan.accumulate_double(v), 0);
            ASSERT_EQ(plan.finalize(), 0);
            counts.push_back(plan.result_double(0));
            plan.next_group();
        }
        if (flags != 0) {
            EXPECT_EQ(counts, (std::vector<double>{2, 2}));
        } else {
            EXPECT_EQ(counts, (std::vector<double>{2, 0}));
        }
    }
}

/* A key that cannot be added: message 502, status -3; the plain
 * accumulators have the row, this distinct accumulator and the next do
 * not; once memory is back the same row is taken. */
TEST(DistinctPath, KeyThatCannotBeAddedStopsTheRow) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(), 0);
    MessageRecorder capture;
    sql_distinct_fail_after(0);
    int32_t status = 0;
    int row = 1;
    for (; row <= 100 && status == 0; ++row) status = plan.accumulate_double(row);
    sql_distinct_fail_after(-1);
    --row;
    EXPECT_EQ(status, SQX_STATUS_SERVICE);
    EXPECT_GT(row, 1) << "the sets take some keys before they must grow";
    EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"log:375-502"});
    EXPECT_EQ(plan.plain_accum(0)->row_count, row);
    EXPECT_EQ(plan.distinct_accum(0)->row_count, row - 1);
    EXPECT_EQ(plan.distinct_accum(1)->row_count, row - 1);
    EXPECT_EQ(sql_distinct_size(plan.distinct_entry(0)->value_set), row - 1);

    ASSERT_EQ(plan.accumulate_double(row), 0);
    EXPECT_EQ(plan.distinct_accum(0)->row_count, row);
    EXPECT_EQ(plan.distinct_accum(1)->row_count, row);
}

/* Emptying for a new pass: every set emptied and the status passed back;
 * a set that cannot be emptied stops with -3 and message 505, the sets
 * after it keep their keys. */
TEST(DistinctPath, EmptyingTheSets) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        EnginePlan plan;
        for (int i = 0; i < 3; ++i) plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(), 0);
        for (double v : {1.0, 2.0, 3.0}) plan.accumulate_double(v);
        if (fail) sql_distinct_release(plan.distinct_entry(1)->value_set);
        MessageRecorder capture;
        const int32_t status = SQXSPDS(plan.context(), plan.block(), 7);
        EXPECT_EQ(sql_distinct_size(plan.distinct_entry(0)->value_set), 0);
        if (fail) {
            EXPECT_EQ(status, SQX_STATUS_SERVICE);
            EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"bug:375-505"});
            EXPECT_EQ(sql_distinct_size(plan.distinct_entry(2)->value_set), 3);
        } else {
            EXPECT_EQ(status, 7);
            EXPECT_TRUE(capture.messages.empty());
            EXPECT_EQ(sql_distinct_size(plan.distinct_entry(2)->value_set), 0);
            /* A new pass counts every value again. */
            EXPECT_EQ(SQXSCIN(plan.block(), plan.run(), 0, 0), 0);
            for (double v : {1.0, 2.0, 2.0}) plan.accumulate_double(v);
            EXPECT_EQ(plan.distinct_accum(0)->row_count, 2.0);
        }
    }
}

/* Release at terminate: every set released and its handle cleared, so a
 * second terminate does nothing; a set that cannot be released stops with
 * -3 and message 506, the sets after it stay. */
TEST(DistinctPath, ReleasingTheSets) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        EnginePlan plan;
        for (int i = 0; i < 3; ++i) plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(), 0);
        for (double v : {1.0, 2.0, 3.0}) plan.accumulate_double(v);
        uint32_t sets[3];
        for (int i = 0; i < 3; ++i) sets[i] = plan.distinct_entry(i)->value_set;
        if (fail) sql_distinct_release(sets[1]);
        MessageRecorder capture;
        const int32_t status = SQXSCDS(plan.context(), 3, plan.block()->distinct_entries);
        EXPECT_EQ(sql_distinct_size(sets[0]), -1) << "released";
        EXPECT_EQ(plan.distinct_entry(0)->value_set, 0u);
        if (fail) {
            EXPECT_EQ(status, SQX_STATUS_SERVICE);
            EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"bug:375-506"});
            EXPECT_EQ(sql_distinct_size(sets[2]), 3) << "not released";
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(capture.messages.empty());
            EXPECT_EQ(sql_distinct_size(sets[2]), -1);
            EXPECT_EQ(SQXSCDS(plan.context(), 3, plan.block()->distinct_entries), 0);
            EXPECT_TRUE(capture.messages.empty()) << "a second terminate finds nothing to release";
        }
    }
}

}  // namespace
