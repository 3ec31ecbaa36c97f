/* The summary nodes driven through the executor: the ungrouped node in
 * ordinary and remerge mode, the grouped node over a scan, a pass-through
 * sort and a filtering sort, suspension and resumption at each resume
 * point, reset and a second pass, the operations outside a fetch, the own
 * row store's blocks and distinct statistics per group.  Every expected row
 * comes from an independent reference over the input (groups_of and
 * reference_stats below). */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "node_plan.h"
#include "block_store.h"
#include "sqxsmod.h"
#include "sqxsum.h"
#include "static_module.h"
#include "vihost.h"

using namespace nodes;

namespace {

/* The statistics most tests ask for, and their reference values. */
const std::vector<Statistic> BASIC_STATS = {
    {SQXS_STAT_ROW_COUNT, false}, {SQXS_STAT_SUM, false},  {SQXS_STAT_MINIMUM, false},
    {SQXS_STAT_MAXIMUM, false},   {SQXS_STAT_MEAN, false},
};
enum { STAT_COUNT, STAT_SUM, STAT_MIN, STAT_MAX, STAT_MEAN };

std::vector<double> reference_stats(const std::vector<InputRow>& rows) {
    double sum = 0, low = 0, high = 0, values = 0;
    for (const InputRow& row : rows) {
        if (isnan(row.x)) continue; /* a missing value: counted, nothing else */
        low = values == 0 ? row.x : std::min(low, row.x);
        high = values == 0 ? row.x : std::max(high, row.x);
        sum += row.x;
        values += 1;
    }
    if (values == 0)
        return {static_cast<double>(rows.size()), missing_value(), missing_value(), missing_value(),
                missing_value()};
    return {static_cast<double>(rows.size()), sum, low, high, sum / values};
}

/* Conditions of the scenarios, with their reference predicate over the
 * detail row and its group's statistics. */
enum Condition { NONE, COUNT_AT_LEAST_2, X_ABOVE_2, X_BELOW_40, NEVER };

SqlExpr* condition_expression(NodePlan& plan, Condition condition) {
    switch (condition) {
    case COUNT_AT_LEAST_2:
        return plan.binary(SQL_EXPR_GREATER_EQUAL, plan.result(STAT_COUNT), plan.number(2));
    case X_ABOVE_2:
        return plan.binary(SQL_EXPR_GREATER, plan.input(COLUMN_X), plan.number(2));
    case X_BELOW_40:
        return plan.binary(SQL_EXPR_LESS, plan.input(COLUMN_X), plan.number(40));
    case NEVER:
        return plan.binary(SQL_EXPR_GREATER, plan.result(STAT_COUNT), plan.number(1e9));
    case NONE:
        break;
    }
    return nullptr;
}

bool condition_holds(Condition condition, const InputRow& row, const std::vector<double>& stats) {
    switch (condition) {
    case COUNT_AT_LEAST_2:
        return stats[STAT_COUNT] >= 2;
    case X_ABOVE_2:
        return row.x > 2;
    case X_BELOW_40:
        return row.x < 40;
    case NEVER:
        return false;
    case NONE:
        break;
    }
    return true;
}

struct Expected {
    InputRow row; /* the group's first row, or the detail row in remerge mode */
    std::vector<double> stats;
};

/* What a summary delivers: per group (or for the whole input when
 * `grouped` is false) one row, or in remerge mode one row per detail row,
 * each with its group's statistics, when the condition holds. */
std::vector<Expected> reference_rows(const std::vector<InputRow>& rows, bool grouped, bool remerge,
                                     Condition condition, bool empty_row) {
    std::vector<std::vector<InputRow>> groups =
        grouped ? groups_of(rows) : std::vector<std::vector<InputRow>>{rows};
    if (!grouped && rows.empty() && !empty_row) groups.clear();
    if (grouped && rows.empty() && empty_row) groups.push_back({});
    std::vector<Expected> expected;
    for (const auto& group : groups) {
        const std::vector<double> stats = reference_stats(group);
        if (group.empty()) {
            if (condition_holds(condition, InputRow{0, "", 0}, stats))
                expected.push_back({InputRow{0, "", 0}, stats});
            continue;
        }
        if (remerge) {
            for (const InputRow& row : group)
                if (condition_holds(condition, row, stats)) expected.push_back({row, stats});
        } else if (condition_holds(condition, group.front(), stats)) {
            expected.push_back({group.back(), stats}); /* key values: any row of the group */
        }
    }
    return expected;
}

/* Compares delivered rows with the reference: statistics always, the key
 * (grouped) and the detail value (remerge) where they are defined. */
void expect_rows(const RunResult& result, const std::vector<Expected>& expected, bool grouped, bool remerge,
                 const std::string& label) {
    EXPECT_EQ(result.end_status, 1) << label;
    ASSERT_EQ(result.rows.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        const OutputRow& got = result.rows[i];
        const Expected& want = expected[i];
        const std::string where = label + ", row " + std::to_string(i);
        for (size_t s = 0; s < want.stats.size(); ++s) {
            if (is_missing_pattern(want.stats[s]))
                EXPECT_TRUE(is_missing_pattern(got.stats[s])) << where << ", statistic " << s;
            else
                EXPECT_NEAR(got.stats[s], want.stats[s], 1e-9 * (1 + fabs(want.stats[s])))
                    << where << ", statistic " << s;
        }
        if (grouped && want.stats[STAT_COUNT] > 0) {
            EXPECT_EQ(got.g, want.row.g) << where;
        }
        if (remerge && want.stats[STAT_COUNT] > 0) {
            EXPECT_EQ(0, memcmp(&got.x, &want.row.x, 8))
                << where << ": x " << got.x << ", want " << want.row.x;
        }
    }
}

std::vector<InputRow> numbered(std::initializer_list<std::pair<double, double>> pairs) {
    std::vector<InputRow> rows;
    for (const auto& p : pairs) rows.push_back({p.first, "ab", p.second});
    return rows;
}

/* A fixed reordering of the rows, so that a sort child has work to do; a
 * stable sort by g gives the grouped order back. */
std::vector<InputRow> shuffled(const std::vector<InputRow>& rows) {
    std::vector<InputRow> out;
    for (size_t first : {size_t{1}, size_t{0}})
        for (size_t i = first; i < rows.size(); i += 2) out.push_back(rows[i]);
    return out;
}

std::vector<InputRow> sorted_by_group(std::vector<InputRow> rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const InputRow& a, const InputRow& b) { return a.g < b.g; });
    return rows;
}

SqxSumBlock* block_of(const NodePlan& plan) {
    return static_cast<SqxSumBlock*>(plan.summary->run->private_block);
}

/* ---- the ungrouped node ------------------------------------------------- */

TEST(UngroupedNode, OrdinaryAndRemergeScenarios) {
    const std::vector<InputRow> five = numbered({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}});
    struct Case {
        const char* name;
        std::vector<InputRow> rows;
        uint32_t flags;
        Condition condition;
    } cases[] = {
        {"ordinary, one row over all", five, 0, NONE},
        {"ordinary, condition false", five, 0, NEVER},
        {"ordinary, empty input", {}, 0, NONE},
        {"ordinary, empty input with the empty row", {}, SQXS_FLAG_EMPTY_ROW, NONE},
        {"ordinary, empty row rejected", {}, SQXS_FLAG_EMPTY_ROW, NEVER},
        {"remerge, every stored row", five, SQXS_FLAG_REMERGE, NONE},
        {"remerge, 3 of 5 pass", five, SQXS_FLAG_REMERGE, X_ABOVE_2},
        {"remerge, none pass", five, SQXS_FLAG_REMERGE, NEVER},
        {"remerge, single row", numbered({{1, 9}}), SQXS_FLAG_REMERGE, NONE},
        {"remerge, empty input", {}, SQXS_FLAG_REMERGE, NONE},
        {"remerge, empty input with the empty row", {}, SQXS_FLAG_REMERGE | SQXS_FLAG_EMPTY_ROW, NONE},
    };
    for (const Case& c : cases) {
        NodePlan plan;
        PlanOptions options;
        options.kind = SQL_NODE_KIND_SUMMARY;
        options.flags = c.flags;
        options.stats = BASIC_STATS;
        plan.build(c.rows, options);
        plan.set_condition(condition_expression(plan, c.condition));
        const RunResult result = plan.run();
        ASSERT_EQ(result.open_status, 0) << c.name;
        const bool remerge = (c.flags & SQXS_FLAG_REMERGE) != 0;
        expect_rows(result,
                    reference_rows(c.rows, false, remerge, c.condition, (c.flags & SQXS_FLAG_EMPTY_ROW) != 0),
                    false, remerge, c.name);
        EXPECT_EQ(plan.operate(SQX_OP_FETCH), 1) << c.name << ": a fetch after the end";
        EXPECT_EQ(plan.terminate_all(), 0) << c.name;
    }
}

/* The ungrouped node adds each row to its plain accumulator in line: for
 * every need word, over values that take every state (missing kinds first
 * and between, 0.0 and -0.0, infinities and NaNs, each sum overflowing),
 * the accumulator the node leaves is byte for byte the one the general
 * routine makes of the same values. */
TEST(UngroupedNode, AccumulatorEqualsTheGeneralRoutineForEveryNeedWord) {
    auto value = [](uint64_t bits) {
        double x;
        memcpy(&x, &bits, 8);
        return x;
    };
    auto of_kind = [](unsigned kind) { return 0xFFFF000000000000ull | (uint64_t{~kind & 0xFFu} << 40); };
    const double huge = 1.7976931348623157e308, inf = HUGE_VAL;
    const std::vector<std::vector<double>> data_sets = {
        {value(of_kind(0x41)), 3.5, -1.25, missing_value(), 7, value(of_kind(0x5A)), 2, -0.0, 0.0, 1e6},
        {0.0, -0.0, value(of_kind(0x2D)), -0.0, inf, -inf, value(0x7FF8000000000001ull), 5},
        {huge, huge, 1, missing_value(), -huge, 2},
        {-huge, huge, huge, 3, 1e155, -1e160, 4},
    };
    for (uint32_t need = 0; need <= SQXS_ACC_ALL; ++need) {
        for (size_t set = 0; set < data_sets.size(); ++set) {
            std::vector<InputRow> rows;
            for (double x : data_sets[set]) rows.push_back({1, "ab", x});
            NodePlan plan;
            PlanOptions options;
            options.kind = SQL_NODE_KIND_SUMMARY;
            options.stats = {{SQXS_STAT_ROW_COUNT, false}};
            options.plain_need = need;
            plan.build(rows, options);
            ASSERT_EQ(plan.operate(SQX_OP_OPEN), 0);
            const SqxSumBlock* block = static_cast<const SqxSumBlock*>(plan.summary->run->private_block);
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(block->accum_count, 1);
            SqxSumAccum twin = block->accums[0];
            ASSERT_EQ(twin.need, need);
            while (plan.operate(SQX_OP_FETCH) == 0) {
            }
            for (double x : data_sets[set]) {
                uint8_t bytes[8];
                memcpy(bytes, &x, 8);
                SQXS_ADD_VALUE(&twin, SQXS_TYPE_NUMERIC, need, 8, bytes);
            }
            ASSERT_EQ(memcmp(&block->accums[0], &twin, sizeof twin), 0)
                << "need 0x" << std::hex << need << std::dec << ", data set " << set;
            plan.terminate_all();
        }
    }
}

TEST(UngroupedNode, EmptyRowInRemergeCarriesThePreparedBuffer) {
    NodePlan plan;
    PlanOptions options;
    options.kind = SQL_NODE_KIND_SUMMARY;
    options.flags = SQXS_FLAG_REMERGE | SQXS_FLAG_EMPTY_ROW;
    options.stats = BASIC_STATS;
    plan.build({}, options);
    const RunResult result = plan.run();
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_TRUE(is_missing_pattern(result.rows[0].x))
        << "x of the never-filled child row, as SQXMBUF left it";
    EXPECT_EQ(result.rows[0].c, "    ");
    EXPECT_EQ(result.rows[0].stats[STAT_COUNT], 0.0);
}

/* ---- the grouped node ----------------------------------------------------- */

struct GroupedScenario {
    const char* name;
    std::vector<InputRow> rows; /* in grouped order */
    Condition condition;
    uint32_t flags;
};

std::vector<GroupedScenario> grouped_scenarios() {
    return {
        {"one group", numbered({{1, 5}, {1, 6}, {1, 7}}), NONE, 0},
        {"one-row groups", numbered({{1, 5}, {2, 6}, {3, 7}, {4, 8}}), NONE, 0},
        {"rejected first group", numbered({{1, 5}, {2, 6}, {2, 7}, {3, 1}, {3, 2}}), COUNT_AT_LEAST_2, 0},
        {"every group rejected", numbered({{1, 5}, {2, 6}, {3, 7}}), COUNT_AT_LEAST_2, 0},
        {"last group rejected", numbered({{1, 5}, {1, 6}, {2, 7}}), COUNT_AT_LEAST_2, 0},
        {"all rows of a middle group rejected", numbered({{1, 5}, {1, 6}, {2, 1}, {2, 2}, {3, 7}}), X_ABOVE_2,
         0},
        {"last row of the last group rejected", numbered({{1, 5}, {2, 6}, {2, 1}}), X_ABOVE_2, 0},
        {"groups of 2, 5 and 1 rows",
         numbered({{1, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {3, 8}}), NONE, 0},
        {"missing values in x", numbered({{1, missing_value()}, {1, 2}, {2, missing_value()}}), NONE, 0},
        {"empty input", {}, NONE, 0},
        {"empty input with the empty row", {}, NONE, SQXS_FLAG_EMPTY_ROW},
    };
}

const char* child_name(ChildKind kind) {
    return kind == CHILD_SCAN                ? "scan"
           : kind == CHILD_PASS_THROUGH_SORT ? "pass-through sort"
                                             : "filtering sort";
}

/* Every scenario over every child kind, ordinary and remerge, with store
 * blocks of 64 bytes (two 24-byte rows per block): groups fill blocks
 * exactly and span several, in the own row store and in the sort's. */
TEST(GroupedNode, ScenariosOverEveryChildInBothModes) {
    for (const GroupedScenario& s : grouped_scenarios()) {
        for (ChildKind child : {CHILD_SCAN, CHILD_PASS_THROUGH_SORT, CHILD_FILTERING_SORT}) {
            for (uint32_t mode : {0u, static_cast<uint32_t>(SQXS_FLAG_REMERGE)}) {
                const std::string label =
                    std::string(s.name) + ", " + child_name(child) + (mode ? ", remerge" : "");
                NodePlan plan;
                PlanOptions options;
                options.flags = s.flags | mode;
                options.stats = BASIC_STATS;
                options.keys = {COLUMN_G};
                options.child = child;
                plan.build(child == CHILD_SCAN ? s.rows : shuffled(s.rows), options, 64);
                plan.set_condition(condition_expression(plan, s.condition));
                const RunResult result = plan.run();
                ASSERT_EQ(result.open_status, 0) << label;
                EXPECT_EQ(block_of(plan)->pass_through_sort, child == CHILD_PASS_THROUGH_SORT ? 1 : 0)
                    << label;
                const std::vector<InputRow> grouped_rows =
                    child == CHILD_SCAN ? s.rows : sorted_by_group(shuffled(s.rows));
                expect_rows(result,
                            reference_rows(grouped_rows, true, mode != 0, s.condition,
                                           (s.flags & SQXS_FLAG_EMPTY_ROW) != 0),
                            true, mode != 0, label);
                EXPECT_EQ(plan.operate(SQX_OP_FETCH), 1) << label << ": a fetch after the end";
                EXPECT_EQ(plan.terminate_all(), 0) << label;
            }
        }
    }
}

/* The pass-through test over a sort whose column list differs from its
 * child's in one respect: the sort is read through the executor
 * (pass_through_sort 0) and still delivers every group.  The sort gets its own
 * copy of the scan's entries and descriptors; the unchanged copy is still a
 * pass-through sort.  The sort is opened first and changed afterwards, so
 * that the change meets only the grouped node's own part of open. */
TEST(GroupedNode, PassThroughTestChecksEveryColumnAttribute) {
    struct Case {
        const char* name;
        std::function<void(SqxSumRunRecord* sort, SqxSumRunRecord* scan)> change;
        int32_t pass_through;
        bool fetch; /* the changed sort still delivers whole rows */
    } cases[] = {
        {"an identical copy", [](SqxSumRunRecord*, SqxSumRunRecord*) {}, 1, true},
        {"another column identity",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[2].descriptor[SQX_DESCRIPTOR_IDENTITY] ^=
                 1;
         },
         0, true},
        {"identity differing in its last byte",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[1]
                 .descriptor[SQX_DESCRIPTOR_IDENTITY + SQX_DESCRIPTOR_IDENTITY_LENGTH - 1] ^= 1;
         },
         0, true},
        {"no descriptor",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[0].descriptor = nullptr;
         },
         0, true},
        {"another column number",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[1].column_number = 7;
         },
         0, true},
        {"another length",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[1].value_length = 3;
         },
         0, true},
        {"another type",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[1].value_type = SQXS_TYPE_NUMERIC;
         },
         0, true},
        {"another value offset",
         [](SqxSumRunRecord* sort, SqxSumRunRecord*) {
             static_cast<SqxSumColumnEntry*>(sort->column_entries)[1].value_offset = 12;
         },
         0, true},
        {"fewer columns", [](SqxSumRunRecord* sort, SqxSumRunRecord*) { sort->column_count = 2; }, 0, true},
        {"a longer row", [](SqxSumRunRecord* sort, SqxSumRunRecord*) { sort->output_length = 32; }, 0, false},
        {"the child's entries missing",
         [](SqxSumRunRecord*, SqxSumRunRecord* scan) { scan->column_entries = nullptr; }, 0, true},
    };
    const std::vector<InputRow> rows = numbered({{1, 5}, {1, 6}, {2, 7}, {3, 8}, {3, 9}});
    for (uint32_t mode : {0u, static_cast<uint32_t>(SQXS_FLAG_REMERGE)}) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + (mode ? ", remerge" : "");
            NodePlan plan;
            PlanOptions options;
            options.flags = mode;
            options.stats = BASIC_STATS;
            options.keys = {COLUMN_G};
            options.child = CHILD_PASS_THROUGH_SORT;
            plan.build(shuffled(rows), options, 64);
            SqxSumRunRecord* sort = plan.child->run;
            SqxSumRunRecord* scan = plan.scan->run;
            ASSERT_EQ(sort->column_entries, scan->column_entries) << "the sort shares its child's list";
            const int32_t count = sort->column_count;
            auto* entries = static_cast<SqxSumColumnEntry*>(
                sql_pool_allocate(plan.context, count * static_cast<int32_t>(sizeof(SqxSumColumnEntry))));
            auto* descriptors = static_cast<uint8_t*>(sql_pool_allocate(plan.context, 20 * count));
            memcpy(entries, scan->column_entries, sizeof(SqxSumColumnEntry) * static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                memcpy(descriptors + 20 * i, entries[i].descriptor, 20);
                entries[i].descriptor = descriptors + 20 * i;
            }
            sort->column_entries = entries;

            plan.summary->run->output_row =
                static_cast<uint8_t*>(sql_pool_allocate(plan.context, 24 + 8 * 5));
            ASSERT_EQ(sql_operate(plan.context, plan.child, SQX_OP_OPEN, 0), 0) << label;
            c.change(sort, scan);
            ASSERT_EQ(plan.operate(SQX_OP_OPEN_CONT, 0), 0) << label;
            EXPECT_EQ(block_of(plan)->pass_through_sort, c.pass_through) << label;
            if (c.fetch)
                expect_rows(plan.fetch_all(),
                            reference_rows(sorted_by_group(shuffled(rows)), true, mode != 0, NONE, false),
                            true, mode != 0, label);
            EXPECT_EQ(plan.terminate_all(), 0) << label;
        }
    }
}

TEST(GroupedNode, TwoKeysBreakOnEitherKey) {
    const std::vector<InputRow> rows = {{1, "a", 1}, {1, "a", 2}, {1, "b", 3}, {2, "b", 4}, {2, "b", 5}};
    NodePlan plan;
    PlanOptions options;
    options.stats = BASIC_STATS;
    options.keys = {COLUMN_G, COLUMN_C};
    plan.build(rows, options);
    const RunResult result = plan.run();
    const auto groups = groups_of(rows, true);
    ASSERT_EQ(result.rows.size(), groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(result.rows[i].c, groups[i].front().c + "   ");
        EXPECT_EQ(result.rows[i].stats[STAT_SUM], reference_stats(groups[i])[STAT_SUM]);
    }
}

/* Keys are equal by value and missing rank, not by their bytes: 0 and -0
 * are one group, MISSING_VALUE and an infinity (both rank 2) are one
 * group, .A is another. */
TEST(GroupedNode, KeysEqualByValueNotByBytes) {
    auto bits = [](uint64_t pattern) {
        double value;
        memcpy(&value, &pattern, 8);
        return value;
    };
    const double special_a = bits(sql_missing_bits('A'));
    const std::vector<InputRow> rows = {{0.0, "a", 1},      {-0.0, "a", 2},      {missing_value(), "a", 3},
                                        {HUGE_VAL, "a", 4}, {special_a, "a", 5}, {special_a, "a", 6}};
    for (ChildKind child : {CHILD_SCAN, CHILD_PASS_THROUGH_SORT}) {
        NodePlan plan;
        PlanOptions options;
        options.stats = BASIC_STATS;
        options.keys = {COLUMN_G};
        options.child = child;
        plan.build(rows, options);
        const RunResult result = plan.run();
        ASSERT_EQ(result.rows.size(), 3u) << child_name(child);
        std::vector<double> sums;
        for (const OutputRow& row : result.rows) {
            EXPECT_EQ(row.stats[STAT_COUNT], 2) << child_name(child);
            sums.push_back(row.stats[STAT_SUM]);
        }
        if (child == CHILD_SCAN) {
            EXPECT_EQ(sums, (std::vector<double>{3, 7, 11})) << "in input order";
        }
        std::sort(sums.begin(), sums.end());
        EXPECT_EQ(sums, (std::vector<double>{3, 7, 11})) << child_name(child);
    }
}

/* The own row store's geometry: slot size is the row length rounded up to
 * 8 (not padded further when it is a multiple of 8), slots per block
 * (block size - 8) / slot size; a row that leaves no slot fails the open
 * with -1 and message 375-535. */
TEST(GroupedNode, RowStoreGeometry) {
    struct Case {
        int32_t row_length, block_size;
        int32_t open_status, slot_size, rows_per_block;
    } cases[] = {
        {24, 64, 0, 24, 2}, {25, 64, 0, 32, 1}, {56, 64, 0, 56, 1},
        {57, 64, -1, 0, 0}, {64, 64, -1, 0, 0}, {24, 4096, 0, 24, 170},
    };
    for (const Case& c : cases) {
        const std::string label =
            "row " + std::to_string(c.row_length) + ", block " + std::to_string(c.block_size);
        NodePlan plan;
        PlanOptions options;
        options.flags = SQXS_FLAG_REMERGE;
        options.stats = BASIC_STATS;
        options.keys = {COLUMN_G};
        options.row_length = c.row_length;
        const std::vector<InputRow> rows = numbered({{1, 1}, {1, 2}, {1, 3}, {2, 4}});
        plan.build(rows, options, c.block_size);
        const RunResult result = plan.run();
        EXPECT_EQ(result.open_status, c.open_status) << label;
        EXPECT_EQ(plan.has_message(375, 535), c.open_status == -1) << label;
        if (c.open_status != 0) continue;
        EXPECT_EQ(block_of(plan)->slot_size, c.slot_size) << label;
        EXPECT_EQ(block_of(plan)->rows_per_block, c.rows_per_block) << label;
        expect_rows(result, reference_rows(rows, true, true, NONE, false), true, true, label);
    }
}

/* Distinct statistics: with keys that carry the group key every group
 * counts its own distinct values; with plain keys the sets hold the values
 * of the whole pass, so a value counts only in the first group where it
 * occurs (a group of values seen before gets a count of 0 and a missing
 * sum).  A reset empties the sets, so the second pass counts the same. */
TEST(GroupedNode, DistinctStatisticsPerGroup) {
    const std::vector<InputRow> rows = numbered({{1, 1}, {1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 2}, {3, 2}});
    const std::vector<double> counts = {3, 2, 2};
    for (uint32_t flags : {0u, static_cast<uint32_t>(SQXS_FLAG_DISTINCT_BY_GROUP)}) {
        const std::vector<double> distinct_counts =
            flags ? std::vector<double>{2, 2, 1} : std::vector<double>{2, 0, 0};
        const std::vector<double> distinct_sums =
            flags ? std::vector<double>{3, 3, 2} : std::vector<double>{3, missing_value(), missing_value()};
        for (ChildKind child : {CHILD_SCAN, CHILD_PASS_THROUGH_SORT}) {
            const std::string label =
                std::string(flags ? "keys carry the group" : "plain keys") + ", " + child_name(child);
            NodePlan plan;
            PlanOptions options;
            options.flags = flags;
            options.stats = {
                {SQXS_STAT_NONMISSING_COUNT, true}, {SQXS_STAT_SUM, true}, {SQXS_STAT_ROW_COUNT, false}};
            options.keys = {COLUMN_G};
            options.child = child;
            plan.build(child == CHILD_SCAN ? rows : shuffled(rows), options);
            for (int pass = 0; pass < 2; ++pass) {
                const RunResult result = pass == 0 ? plan.run() : plan.fetch_all();
                ASSERT_EQ(result.rows.size(), 3u) << label << ", pass " << pass;
                for (size_t g = 0; g < 3; ++g) {
                    EXPECT_EQ(result.rows[g].stats[0], distinct_counts[g]) << label << ", group " << g;
                    if (is_missing_pattern(distinct_sums[g]))
                        EXPECT_TRUE(is_missing_pattern(result.rows[g].stats[1])) << label << ", group " << g;
                    else
                        EXPECT_EQ(result.rows[g].stats[1], distinct_sums[g]) << label << ", group " << g;
                    EXPECT_EQ(result.rows[g].stats[2], counts[g]) << label << ", group " << g;
                }
                ASSERT_EQ(plan.operate(SQX_OP_RESET), 0) << label;
            }
        }
    }
}

/* ---- both nodes: suspension, reset, the protocol -------------------------- */

struct NodeMode {
    const char* name;
    int16_t kind;
    uint32_t flags;
    ChildKind child;
};

const NodeMode NODE_MODES[] = {
    {"ungrouped", SQL_NODE_KIND_SUMMARY, 0, CHILD_SCAN},
    {"ungrouped remerge", SQL_NODE_KIND_SUMMARY, SQXS_FLAG_REMERGE, CHILD_SCAN},
    {"grouped", SQL_NODE_KIND_GROUP_SUMMARY, 0, CHILD_SCAN},
    {"grouped remerge, own store", SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE, CHILD_SCAN},
    {"grouped, pass-through sort", SQL_NODE_KIND_GROUP_SUMMARY, 0, CHILD_PASS_THROUGH_SORT},
    {"grouped remerge, pass-through sort", SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE,
     CHILD_PASS_THROUGH_SORT},
};

const std::vector<InputRow> MODE_ROWS =
    numbered({{1, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9}, {4, 10}});

void build_mode(NodePlan& plan, const NodeMode& mode, Condition condition = NONE) {
    PlanOptions options;
    options.kind = mode.kind;
    options.flags = mode.flags;
    options.stats = BASIC_STATS;
    if (mode.kind == SQL_NODE_KIND_GROUP_SUMMARY) options.keys = {COLUMN_G};
    options.child = mode.child;
    plan.build(mode.child == CHILD_SCAN ? MODE_ROWS : shuffled(MODE_ROWS), options, 64);
    plan.set_condition(condition_expression(plan, condition));
}

void expect_same_rows(const RunResult& got, const RunResult& want, const std::string& label) {
    EXPECT_EQ(got.end_status, want.end_status) << label;
    ASSERT_EQ(got.rows.size(), want.rows.size()) << label;
    for (size_t i = 0; i < want.rows.size(); ++i) {
        EXPECT_EQ(got.rows[i].g, want.rows[i].g) << label << ", row " << i;
        EXPECT_EQ(got.rows[i].x, want.rows[i].x) << label << ", row " << i;
        EXPECT_EQ(0,
                  memcmp(got.rows[i].stats.data(), want.rows[i].stats.data(), 8 * want.rows[i].stats.size()))
            << label << ", row " << i;
    }
}

/* Every evaluation suspends once at the resume point; operation 10 resumes
 * it, and the rows are those of a run without suspension: nothing is
 * evaluated twice, no stored row is skipped or read again, a condition that
 * turns out false after resuming rejects its row or group. */
TEST(BothNodes, SuspensionAtEachResumePoint) {
    for (const NodeMode& mode : NODE_MODES) {
        const bool remerge = (mode.flags & SQXS_FLAG_REMERGE) != 0;
        const int32_t evaluations = remerge ? 10 : mode.kind == SQL_NODE_KIND_SUMMARY ? 1 : 4;
        for (Condition condition : {NONE, X_ABOVE_2}) {
            NodePlan baseline_plan;
            build_mode(baseline_plan, mode, condition);
            const RunResult baseline = baseline_plan.run();
            for (char point : {'1', '2', '3'}) {
                const std::string label = std::string(mode.name) + ", resume point " + point +
                                          (condition == NONE ? "" : ", condition x > 2");
                NodePlan plan;
                build_mode(plan, mode, condition);
                plan.suspend_at(point);
                const RunResult result = plan.run();
                expect_same_rows(result, baseline, label);
                /* Points 1 and 2 are reached by every evaluation, point 3 only by rows that pass. */
                EXPECT_EQ(result.suspensions,
                          point == '3' ? static_cast<int32_t>(baseline.rows.size()) : evaluations)
                    << label;
                if (result.suspensions > 0) {
                    EXPECT_EQ(block_of(plan)->resume_point, point) << label;
                }
            }
        }
    }
}

/* A suspended evaluation that is not resumed: at the second suspension of
 * a pass the parent sends a reset (9) or a fetch (3) instead of 10.  Either
 * leaves no saved evaluation behind.  After the reset the next pass gives
 * the rows of a fresh run: a stale condition would let a rejected group or
 * row through, a stale assignment list would skip the assignments made
 * before the suspension.  The fetch evaluates the suspended row again from
 * its beginning, so the pass as a whole gives the rows of a fresh run. */
TEST(BothNodes, ResetOrFetchInPlaceOfResumeLeavesNoSavedEvaluation) {
    for (const NodeMode& mode : NODE_MODES) {
        for (char point : {'1', '2', '3'}) {
            for (int32_t interrupting : {SQX_OP_RESET, SQX_OP_FETCH}) {
                const std::string label = std::string(mode.name) + ", resume point " + point +
                                          (interrupting == SQX_OP_RESET ? ", reset" : ", fetch");
                NodePlan baseline_plan;
                build_mode(baseline_plan, mode, X_ABOVE_2);
                baseline_plan.suspend_at(point);
                const RunResult baseline = baseline_plan.run();
                if (baseline.suspensions < 2) continue; /* one evaluation only: nothing to interrupt */

                NodePlan plan;
                build_mode(plan, mode, X_ABOVE_2);
                plan.suspend_at(point);
                plan.summary->run->output_row =
                    static_cast<uint8_t*>(sql_pool_allocate(plan.context, 24 + 8 * 5));
                ASSERT_EQ(plan.operate(SQX_OP_OPEN), 0) << label;
                RunResult before;
                int32_t suspensions = 0, status = plan.operate(SQX_OP_FETCH);
                for (;;) {
                    ASSERT_TRUE(status == 0 || status == SQX_STATUS_SUSPENDED) << label << ": " << status;
                    if (status == SQX_STATUS_SUSPENDED && ++suspensions == 2) break;
                    if (status == 0) {
                        OutputRow row;
                        memcpy(&row.g, plan.summary->run->output_row, 8);
                        memcpy(&row.x, plan.summary->run->output_row + 16, 8);
                        row.stats.resize(5);
                        memcpy(row.stats.data(), plan.summary->run->output_row + 24, 40);
                        before.rows.push_back(row);
                    }
                    status = plan.operate(status == SQX_STATUS_SUSPENDED ? SQX_OP_RESUME : SQX_OP_FETCH);
                }
                ASSERT_TRUE(sql_evaluation_suspended(plan.summary->run)) << label;
                if (interrupting == SQX_OP_RESET) {
                    ASSERT_EQ(plan.operate(SQX_OP_RESET), 0) << label;
                    EXPECT_FALSE(sql_evaluation_suspended(plan.summary->run)) << label;
                    expect_same_rows(plan.fetch_all(), baseline, label);
                    continue;
                }
                /* The fetch itself may suspend again: count what it delivers
                 * together with the rest of the pass. */
                RunResult rest = plan.fetch_all();
                before.rows.insert(before.rows.end(), rest.rows.begin(), rest.rows.end());
                before.end_status = rest.end_status;
                expect_same_rows(before, baseline, label);
            }
        }
    }
}

/* A resume with no suspension pending behaves as a fetch: it neither
 * delivers statistics that are not final nor a row twice. */
TEST(BothNodes, ResumeWithoutSuspensionActsAsFetch) {
    for (const NodeMode& mode : NODE_MODES) {
        NodePlan baseline_plan;
        build_mode(baseline_plan, mode);
        const RunResult baseline = baseline_plan.run();
        NodePlan plan;
        build_mode(plan, mode);
        plan.summary->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(plan.context, 24 + 8 * 5));
        ASSERT_EQ(plan.operate(SQX_OP_OPEN), 0);
        RunResult result;
        for (int32_t status = plan.operate(SQX_OP_RESUME); status != 1;
             status = plan.operate(SQX_OP_RESUME)) {
            ASSERT_EQ(status, 0) << mode.name;
            OutputRow row;
            memcpy(&row.g, plan.summary->run->output_row, 8);
            memcpy(&row.x, plan.summary->run->output_row + 16, 8);
            row.stats.resize(5);
            memcpy(row.stats.data(), plan.summary->run->output_row + 24, 40);
            result.rows.push_back(row);
        }
        result.end_status = 1;
        expect_same_rows(result, baseline, std::string(mode.name) + ", resumed throughout");
    }
}

/* Reset after a complete pass, and after a partial one: the next pass reads
 * the child again from its first row and delivers the same rows. */
TEST(BothNodes, ResetAndSecondPass) {
    for (const NodeMode& mode : NODE_MODES) {
        for (size_t first_pass_rows : {size_t{1000}, size_t{1}}) {
            const std::string label =
                std::string(mode.name) + (first_pass_rows == 1 ? ", reset after one row" : "");
            NodePlan plan;
            build_mode(plan, mode, X_BELOW_40);
            RunResult first;
            if (first_pass_rows == 1) {
                plan.summary->run->output_row =
                    static_cast<uint8_t*>(sql_pool_allocate(plan.context, 24 + 8 * 5));
                ASSERT_EQ(plan.operate(SQX_OP_OPEN), 0);
                ASSERT_EQ(plan.operate(SQX_OP_FETCH), 0) << label;
            } else {
                first = plan.run();
            }
            ASSERT_EQ(plan.operate(SQX_OP_RESET), 0) << label;
            EXPECT_EQ(plan.summary->run->executor_word, 0) << label;
            if (mode.child == CHILD_PASS_THROUGH_SORT) {
                EXPECT_EQ(block_of(plan)->sort_first_fetch, 1) << label;
            }
            const RunResult second = plan.fetch_all();
            NodePlan fresh_plan;
            build_mode(fresh_plan, mode, X_BELOW_40);
            expect_same_rows(second, fresh_plan.run(), label);
            if (first_pass_rows != 1) {
                expect_same_rows(first, second, label + ", first pass");
            }
        }
    }
}

/* A child that records the operations it receives and answers each with a
 * status the test chooses. */
std::vector<int32_t> probe_operations;
int32_t probe_open_status = 0;

int32_t probe_routine(int32_t operation, SqxSumNode*, int32_t status) {
    probe_operations.push_back(operation);
    return operation == SQX_OP_OPEN ? probe_open_status : status;
}
constexpr int16_t PROBE_KIND = 201;

TEST(BothNodes, OperationsPassedToTheChild) {
    sql_register_node_kind(PROBE_KIND, &probe_routine);
    struct Case {
        int32_t operation;
        std::vector<int32_t> child_sees;
        int32_t status_in, result;
    } cases[] = {
        {SQX_OP_DST, {SQX_OP_DST}, 6, 6},
        {SQX_OP_FORWARD, {SQX_OP_FORWARD}, 6, 6},
        {SQX_OP_RESET, {SQX_OP_RESET}, 6, 6},
        {SQX_OP_TERMINATE, {}, 6, 6},
    };
    for (int16_t kind : {int16_t{SQL_NODE_KIND_SUMMARY}, int16_t{SQL_NODE_KIND_GROUP_SUMMARY}}) {
        for (const Case& c : cases) {
            NodePlan plan;
            SqxSumNode* probe = sql_node_create(plan.statement, PROBE_KIND, 0);
            SqxSumNode* node = sql_node_create(plan.statement, kind, 8);
            node->child = probe;
            probe_operations.clear();
            EXPECT_EQ(sql_operate(plan.context, node, c.operation, c.status_in), c.result)
                << kind << " op " << c.operation;
            EXPECT_EQ(probe_operations, c.child_sees) << kind << " op " << c.operation;
            EXPECT_EQ(node->run->private_block, nullptr) << "nothing of its own before open";
        }
        /* Open: the child opens first and its failure reaches the node's own
         * part, which passes it on without opening. */
        for (int32_t child_status : {-3, -4}) {
            NodePlan plan;
            SqxSumNode* probe = sql_node_create(plan.statement, PROBE_KIND, 0);
            SqxSumNode* node = sql_node_create(plan.statement, kind, 8);
            node->child = probe;
            probe_operations.clear();
            probe_open_status = child_status;
            EXPECT_EQ(sql_operate(plan.context, node, SQX_OP_OPEN, 0), child_status);
            EXPECT_EQ(probe_operations, std::vector<int32_t>{SQX_OP_OPEN});
            EXPECT_EQ(node->run->private_block, nullptr);
            probe_open_status = 0;
        }
    }
}

/* Codes outside the protocol are reported (375-513 ungrouped, 375-510
 * grouped, insert the code) with the status unchanged; terminate of a node
 * never opened returns the status; a fetch on it is refused with -1. */
TEST(BothNodes, OperationsOutsideTheProtocol) {
    for (int16_t kind : {int16_t{SQL_NODE_KIND_SUMMARY}, int16_t{SQL_NODE_KIND_GROUP_SUMMARY}}) {
        const int32_t number = kind == SQL_NODE_KIND_SUMMARY ? 513 : 510;
        NodePlan plan;
        PlanOptions options;
        options.kind = kind;
        options.stats = BASIC_STATS;
        plan.build(MODE_ROWS, options);
        EXPECT_EQ(sql_call_node(plan.summary, SQX_OP_TERMINATE, 7), 7) << "terminate before open";
        EXPECT_TRUE(plan.messages().empty());
        for (int32_t code : {-4, -1, 0, 6, 7, 8, 11, 300}) {
            plan.clear_messages();
            EXPECT_EQ(sql_call_node(plan.summary, code, 42), 42) << kind << " code " << code;
            ASSERT_EQ(plan.messages().size(), 1u) << kind << " code " << code;
            EXPECT_EQ(plan.messages()[0].kind, VI_MSG_OUT);
            EXPECT_EQ(plan.messages()[0].number, number);
            EXPECT_EQ(plan.messages()[0].insert, std::to_string(code));
        }
        plan.clear_messages();
        EXPECT_EQ(sql_call_node(plan.summary, SQX_OP_FETCH, 0), -1) << "fetch before open";
        EXPECT_TRUE(plan.has_message(375, number));
        EXPECT_EQ(sql_call_node(plan.summary, SQX_OP_FETCH_CONT, -3), -3)
            << "a failure passes a continuation";
    }
}

/* A list of more than ten summary functions: elements from 10 on come
 * through SQWGET. */
TEST(BothNodes, MoreThanTenFunctions) {
    std::vector<Statistic> stats;
    for (int code = 0; code < SQXS_STAT_CODE_COUNT; ++code) stats.push_back({code, false});
    for (int16_t kind : {int16_t{SQL_NODE_KIND_SUMMARY}, int16_t{SQL_NODE_KIND_GROUP_SUMMARY}}) {
        NodePlan plan;
        PlanOptions options;
        options.kind = kind;
        options.stats = stats;
        options.keys =
            kind == SQL_NODE_KIND_GROUP_SUMMARY ? std::vector<Column>{COLUMN_G} : std::vector<Column>{};
        const std::vector<InputRow> rows = numbered({{1, 2}, {1, 4}, {1, 9}});
        plan.build(rows, options);
        const RunResult result = plan.run();
        ASSERT_EQ(result.rows.size(), 1u);
        const std::vector<double>& s = result.rows[0].stats;
        EXPECT_EQ(s[SQXS_STAT_ROW_COUNT], 3);
        EXPECT_EQ(s[SQXS_STAT_SUM], 15);
        EXPECT_EQ(s[SQXS_STAT_MAXIMUM], 9);
        EXPECT_EQ(s[SQXS_STAT_RANGE], 7);
        EXPECT_NEAR(s[SQXS_STAT_VARIANCE], 13.0, 1e-12);
        EXPECT_EQ(s[SQXS_STAT_UNCORRECTED_SS], 101);
        EXPECT_EQ(s[SQXS_STAT_MOMENT_COUNT], 3);
    }
}

}  // namespace
