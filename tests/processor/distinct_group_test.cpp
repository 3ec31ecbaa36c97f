/* distinct_group_test - distinct values per group with finished groups
 * dropped: a grouped summary node over a pass-through sort by its group
 * column, whose distinct-value sets keep only the current group's keys.
 * The answers must be those of sets that keep every key, also for the
 * group keys that are one group but two key prefixes (two bit patterns of
 * one missing rank, and 0 against -0, which the key copy makes one prefix). */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "../nodes/node_plan.h"
#include "../nodes/static_module.h"
#include "distinct_set.h"
#include "sqxsstat.h"

using namespace nodes;

namespace {

double from_bits(uint64_t bits) {
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

const double MISSING_A = from_bits(0xFFFFD10000000000ull); /* the ordinary missing value */
const double MISSING_B = from_bits(0xFFFFD10000000001ull); /* the same kind, another pattern */
const double INFINITE = from_bits(0x7FF0000000000000ull);  /* rank 2 as well, another kind */
const double MINUS_ZERO = from_bits(0x8000000000000000ull);

/* count(DISTINCT x), sum(DISTINCT x) and count(*) by g, one output row per
 * group. */
struct Answer {
    std::vector<OutputRow> rows;
    int32_t end_status;
    int64_t dropped;
};

Answer run_grouped(const std::vector<InputRow>& input, bool dropping) {
    NodePlan plan;
    PlanOptions options;
    options.kind = SQL_NODE_KIND_GROUP_SUMMARY;
    options.flags = SQXS_FLAG_DISTINCT_BY_GROUP;
    options.stats = {{SQXS_STAT_ROW_COUNT, true}, {SQXS_STAT_SUM, true}, {SQXS_STAT_ROW_COUNT, false}};
    options.keys = {COLUMN_G};
    options.child = CHILD_PASS_THROUGH_SORT;
    plan.build(input, options, 256);
    /* The node's run-time record named as the sets' owner, as plans do;
     * without an owner word the sets keep every key. */
    plan.summary->run->distinct_word =
        dropping ? sql_distinct_owner_word(plan.statement, plan.summary->run) : 0;
    const int64_t dropped_before = sql_distinct_dropped_keys();
    const RunResult result = plan.run();
    return Answer{result.rows, result.end_status, sql_distinct_dropped_keys() - dropped_before};
}

/* The keys that are one group but two prefixes: each prefix's values count
 * apart (a key includes its prefix), 0 and -0 are one prefix. */
TEST(DistinctByGroup, OneGroupOfSeveralPrefixesCountsEachPrefixOnce) {
    const std::vector<InputRow> input = {{MISSING_A, "a", 1},  {1, "a", 5},         {MISSING_B, "a", 1},
                                         {MINUS_ZERO, "a", 1}, {MISSING_A, "a", 2}, {0, "a", 1},
                                         {INFINITE, "a", 1},   {1, "a", 5},         {MISSING_B, "a", 3},
                                         {0, "a", 2},          {MISSING_A, "a", 1}, {MINUS_ZERO, "a", 2},
                                         {1, "a", 6},          {MISSING_B, "a", 3}};
    for (bool dropping : {false, true}) {
        SCOPED_TRACE(dropping ? "dropping finished groups" : "keeping every key");
        const Answer answer = run_grouped(input, dropping);
        ASSERT_EQ(answer.end_status, 1);
        ASSERT_EQ(answer.rows.size(), 3u) << "the missing group, the zero group, the group of 1";
        /* prefix A: {1, 2}, prefix B: {1, 3}, infinity: {1} */
        EXPECT_EQ(answer.rows[0].stats[0], 5);
        EXPECT_EQ(answer.rows[0].stats[1], 1 + 2 + 1 + 3 + 1);
        EXPECT_EQ(answer.rows[0].stats[2], 7);
        /* 0 and -0 one prefix: {1, 2} */
        EXPECT_EQ(answer.rows[1].stats[0], 2);
        EXPECT_EQ(answer.rows[1].stats[1], 3);
        EXPECT_EQ(answer.rows[1].stats[2], 4);
        EXPECT_EQ(answer.rows[2].stats[0], 2);
        EXPECT_EQ(answer.rows[2].stats[1], 11);
        if (dropping) {
            EXPECT_GT(answer.dropped, 0) << "finished groups' keys were dropped";
        } else {
            EXPECT_EQ(answer.dropped, 0);
        }
    }
}

/* Many groups, values repeating within and across groups, group keys that
 * include every kind above: dropping gives bit for bit the answers of
 * keeping every key. */
TEST(DistinctByGroup, DroppingFinishedGroupsGivesTheAnswersOfKeepingAll) {
    std::mt19937 random(3);
    const double specials[] = {MISSING_A, MISSING_B, INFINITE, MINUS_ZERO, 0.0};
    std::vector<InputRow> input;
    for (int i = 0; i < 5000; ++i) {
        const double g =
            random() % 8 == 0 ? specials[random() % 5] : static_cast<double>(random() % 150) - 75;
        input.push_back({g, "a", static_cast<double>(random() % 40) / 4});
    }
    const Answer kept = run_grouped(input, false);
    const Answer dropped = run_grouped(input, true);
    ASSERT_EQ(kept.end_status, 1);
    ASSERT_EQ(dropped.end_status, 1);
    ASSERT_EQ(kept.rows.size(), dropped.rows.size());
    for (size_t i = 0; i < kept.rows.size(); ++i) {
        EXPECT_EQ(memcmp(&kept.rows[i].g, &dropped.rows[i].g, 8), 0) << i;
        for (size_t s = 0; s < kept.rows[i].stats.size(); ++s)
            EXPECT_EQ(memcmp(&kept.rows[i].stats[s], &dropped.rows[i].stats[s], 8), 0) << "group " << i;
    }
    EXPECT_GT(dropped.dropped, 1000);
}

/* A set whose node does not read a sort by its group columns keeps every
 * key, and one that meets a finished group again refuses it instead of
 * counting it anew. */
TEST(DistinctByGroup, SetsDropOnlyWhereAFinishedGroupCannotComeBack) {
    NodePlan plan;
    PlanOptions options;
    options.flags = SQXS_FLAG_DISTINCT_BY_GROUP;
    options.stats = {{SQXS_STAT_ROW_COUNT, true}};
    options.keys = {COLUMN_G};
    options.child = CHILD_SCAN; /* input already grouped, but not in the sort's order */
    plan.build({{2, "a", 1}, {1, "a", 1}, {2, "a", 1}}, options, 256);
    SqxSumRunRecord* run = plan.summary->run;
    run->distinct_word = sql_distinct_owner_word(plan.statement, run);
    const uint32_t kept = sql_distinct_create_for(plan.context, 16, run);
    EXPECT_EQ(sql_distinct_group_prefix(kept), 0);
    const RunResult scan_result = plan.run();
    EXPECT_EQ(scan_result.end_status, 1);
    ASSERT_EQ(scan_result.rows.size(), 3u);
    EXPECT_EQ(scan_result.rows[2].stats[0], 0) << "group 2 again: its value is not new to the set";

    NodePlan sorted;
    options.child = CHILD_PASS_THROUGH_SORT;
    sorted.build({{1, "a", 1}}, options, 256);
    const uint32_t set = sql_distinct_create_for(sorted.context, 16, sorted.summary->run);
    ASSERT_EQ(sql_distinct_group_prefix(set), 8);
    uint8_t key[16] = {};
    auto with_group = [&](double g, double x) {
        memcpy(key, &g, 8);
        memcpy(key + 8, &x, 8);
        return key;
    };
    EXPECT_EQ(sql_distinct_put(set, with_group(1, 5)), 0);
    EXPECT_EQ(sql_distinct_put(set, with_group(2, 5)), 0) << "group 1 finished: its key is gone";
    EXPECT_EQ(sql_distinct_size(set), 1);
    EXPECT_EQ(sql_distinct_find(set, with_group(1, 5)), -1);
    EXPECT_EQ(sql_distinct_put(set, with_group(1, 6)), -2) << "a finished group came back";
    EXPECT_EQ(sql_distinct_put(set, with_group(3, 6)), -2) << "and the set stays refused";
    EXPECT_TRUE(sorted.has_message(1, 1));
    EXPECT_EQ(sql_distinct_clear(set), 1);
    EXPECT_EQ(sql_distinct_put(set, with_group(1, 6)), 0) << "a new pass starts again";
}

}  // namespace
