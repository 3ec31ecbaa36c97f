/* The summary nodes when something fails: the pool, the pending-operation
 * entries, the utility file, the row-block stores, the sort's
 * repositioning, the distinct-value sets and finalization.  Each case gives
 * the status the operation must end with and the message that must have
 * been issued; nothing may crash, and a run that the failure does not reach
 * must deliver every row. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "node_plan.h"
#include "statistic_names.h"
#include "block_store.h"
#include "sqxsmod.h"
#include "sqxsum.h"
#include "static_module.h"
#include "vihost.h"

using namespace nodes;

namespace {

const std::vector<Statistic> STATS = {{SQXS_STAT_ROW_COUNT, false}, {SQXS_STAT_SUM, false}};

/* Groups of 3, 2 and 1 rows: with 64-byte blocks (two rows each) the first
 * group spans two blocks of the own store and of the sort's store. */
std::vector<InputRow> three_groups() {
    return {{1, "a", 1}, {1, "a", 2}, {1, "a", 3}, {2, "a", 4}, {2, "a", 5}, {3, "a", 6}};
}

struct NodeSetup {
    int16_t kind;
    uint32_t flags;
    ChildKind child;
};
const NodeSetup UNGROUPED_REMERGE = {SQL_NODE_KIND_SUMMARY, SQXS_FLAG_REMERGE, CHILD_SCAN};
const NodeSetup GROUPED_OWN_STORE = {SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE, CHILD_SCAN};
const NodeSetup GROUPED_SORT_REMERGE = {SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE,
                                        CHILD_PASS_THROUGH_SORT};
const NodeSetup GROUPED_PLAIN = {SQL_NODE_KIND_GROUP_SUMMARY, 0, CHILD_SCAN};
const NodeSetup UNGROUPED_PLAIN = {SQL_NODE_KIND_SUMMARY, 0, CHILD_SCAN};

void build(NodePlan& plan, const NodeSetup& setup, std::vector<Statistic> stats = STATS,
           std::vector<InputRow> rows = three_groups()) {
    PlanOptions options;
    options.kind = setup.kind;
    options.flags = setup.flags;
    options.stats = std::move(stats);
    if (setup.kind == SQL_NODE_KIND_GROUP_SUMMARY) options.keys = {COLUMN_G};
    options.child = setup.child;
    plan.build(rows, options, 64);
}

size_t expected_rows(const NodeSetup& setup) {
    if (setup.flags & SQXS_FLAG_REMERGE) return three_groups().size();
    return setup.kind == SQL_NODE_KIND_SUMMARY ? 1 : 3;
}

/* Injected failures with a fixed outcome. */
TEST(NodeFailures, InjectedServiceFailures) {
    struct Case {
        const char* name;
        NodeSetup setup;
        std::function<void()> inject;
        int32_t open_status, end_status;
        int32_t group, number; /* a message that must be issued (0: none checked) */
    } cases[] = {
        {"store cannot be made", GROUPED_OWN_STORE, [] { sql_store_fail_after(SQL_STORE_FAIL_CREATE, 0, 1); },
         -4, 0, 0, 0},
        {"no first block at open", GROUPED_OWN_STORE,
         [] { sql_store_fail_after(SQL_STORE_FAIL_WRITE_FIRST, 0, 1); }, -4, 0, 0, 0},
        {"no first block for the next group", GROUPED_OWN_STORE,
         [] { sql_store_fail_after(SQL_STORE_FAIL_WRITE_FIRST, 1, 1); }, 0, -3, 1, 1},
        {"SQXBWNX gives no block", GROUPED_OWN_STORE,
         [] { sql_store_fail_after(SQL_STORE_FAIL_WRITE_NEXT, 0, 1); }, 0, -3, 1, 1},
        {"SQXBR1 gives no block", GROUPED_OWN_STORE,
         [] { sql_store_fail_after(SQL_STORE_FAIL_READ_FIRST, 0, 1); }, 0, -3, 1, 1},
        {"SQXBRNX gives no block", GROUPED_OWN_STORE,
         [] { sql_store_fail_after(SQL_STORE_FAIL_READ_NEXT, 0, 1); }, 0, -3, 1, 1},
        {"SQXBPNT fails", GROUPED_SORT_REMERGE, [] { sql_store_fail_after(SQL_STORE_FAIL_REPOSITION, 0, 1); },
         0, -3, 375, 338},
        {"distinct set cannot be made", GROUPED_PLAIN, [] { sql_distinct_fail_after(0); }, -3, 0, 375, 501},
        {"SQXDPUT -2", GROUPED_PLAIN, [] { sql_distinct_fail_after(1); }, 0, -3, 375, 502},
        {"SQXDPUT -2, ungrouped", UNGROUPED_PLAIN, [] { sql_distinct_fail_after(1); }, 0, -3, 375, 502},
    };
    for (const Case& c : cases) {
        NodePlan plan;
        std::vector<InputRow> rows = three_groups();
        std::vector<Statistic> stats = STATS;
        if (c.number == 501 || c.number == 502) {
            stats.push_back({SQXS_STAT_NONMISSING_COUNT, true});
            rows.clear();
            for (int i = 0; i < 400; ++i)
                rows.push_back({static_cast<double>(i / 200), "a", static_cast<double>(i)});
        }
        build(plan, c.setup, stats, rows);
        c.inject();
        const RunResult result = plan.run();
        sql_distinct_fail_after(-1);
        EXPECT_EQ(result.open_status, c.open_status) << c.name;
        if (c.open_status >= 0) {
            EXPECT_EQ(result.end_status, c.end_status) << c.name;
        }
        if (c.number != 0) {
            EXPECT_TRUE(plan.has_message(c.group, c.number)) << c.name << ": message " << c.number;
        }
    }
}

/* Every utility-file call of an ungrouped remerge run fails once in turn:
 * the open, each write, both rewinds, each read.  Each failure ends its
 * operation with -3 after host message 1-2; past the last call the run is
 * whole. */
TEST(NodeFailures, EveryUtilityFileCallFailingInTurn) {
    const size_t rows = three_groups().size();
    std::vector<std::string> outcomes;
    for (int32_t skip = 0;; ++skip) {
        NodePlan plan;
        build(plan, UNGROUPED_REMERGE);
        ycfailafter(skip, 1);
        const RunResult result = plan.run();
        if (result.open_status == 0 && result.end_status == 1) {
            EXPECT_EQ(result.rows.size(), rows);
            EXPECT_EQ(plan.terminate_all(), 0);
            break;
        }
        EXPECT_TRUE(plan.has_message(1, 2)) << "skip " << skip;
        if (result.open_status < 0) {
            EXPECT_EQ(result.open_status, -3) << "skip " << skip;
            outcomes.push_back("open");
        } else {
            EXPECT_EQ(result.end_status, -3) << "skip " << skip;
            outcomes.push_back(result.rows.empty() ? "reading" : "pass");
        }
        ASSERT_LT(skip, 100);
    }
    /* ycopen; 6 writes and the rewind at the end of the input; the rewind at
     * the start of the pass and the first read, before a row is out; the 5
     * further reads of the pass. */
    std::vector<std::string> expected = {"open"};
    for (size_t i = 0; i < rows + 3; ++i) expected.push_back("reading");
    for (size_t i = 1; i < rows; ++i) expected.push_back("pass");
    EXPECT_EQ(outcomes, expected);
}

/* The pool runs out at each allocation of the open in turn: -4 (or -3 from
 * a service that reports it), never a crash; with enough room the run is
 * whole. */
TEST(NodeFailures, PoolExhaustedDuringOpen) {
    for (const NodeSetup& setup :
         {UNGROUPED_REMERGE, GROUPED_OWN_STORE, GROUPED_SORT_REMERGE, GROUPED_PLAIN}) {
        int32_t failures = 0;
        for (size_t extra = 0;; extra += 8) {
            NodePlan plan;
            build(plan, setup, {{SQXS_STAT_ROW_COUNT, false}, {SQXS_STAT_NONMISSING_COUNT, true}});
            sql_pool_set_limit(plan.statement,
                               sql_pool_used(plan.statement) + 8 * 6 /* output row */ + extra);
            const RunResult result = plan.run();
            if (result.open_status == 0) {
                EXPECT_EQ(result.end_status, 1);
                EXPECT_EQ(result.rows.size(), expected_rows(setup));
                break;
            }
            /* Services that take from the pool report their failure and give
             * -3: the distinct-value set (375-501), the sort child's store (1-1). */
            if (result.open_status == -3) {
                EXPECT_TRUE(plan.has_message(375, 501) || plan.has_message(1, 1)) << "extra " << extra;
            } else {
                EXPECT_EQ(result.open_status, -4) << "extra " << extra;
            }
            ++failures;
            ASSERT_LT(extra, 100000u);
        }
        EXPECT_GT(failures, 3);
    }
}

/* With the free list empty and the pool exhausted, SQXSADQ gives no entry:
 * the fetch that must schedule fails with -4.  Entries on the free list are
 * reused without the pool. */
TEST(NodeFailures, NoPendingOperationEntry) {
    for (const NodeSetup& setup : {UNGROUPED_PLAIN, GROUPED_PLAIN, GROUPED_OWN_STORE}) {
        for (bool free_entries : {false, true}) {
            NodePlan plan;
            build(plan, setup);
            plan.summary->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(plan.context, 64));
            ASSERT_EQ(plan.operate(SQX_OP_OPEN), 0);
            if (!free_entries) plan.context->free_list = nullptr;
            sql_pool_set_limit(plan.statement, sql_pool_used(plan.statement));
            const RunResult result = plan.fetch_all();
            if (free_entries) {
                EXPECT_EQ(result.end_status, 1);
                EXPECT_EQ(result.rows.size(), expected_rows(setup));
            } else {
                EXPECT_EQ(result.end_status, -4);
            }
        }
    }
}

/* A child that delivers rows of no bytes: it answers every operation with
 * the status it receives. */
int32_t rowless_routine(int32_t, SqxSumNode*, int32_t status) { return status; }
constexpr int16_t ROWLESS_KIND = 202;

/* A group key the child's row cannot hold is a fault of the plan: the open
 * fails with -1 and internal error 375-536, not with the message of an
 * operation the node does not handle (375-510). */
TEST(NodeFailures, GroupKeyOutsideTheChildRow) {
    sql_register_node_kind(ROWLESS_KIND, &rowless_routine);
    struct Case {
        const char* name;
        int32_t key_offset;
        int16_t key_length;
        bool child_without_row;
    } cases[] = {
        {"key past the end of the row", 20, 8, false},
        {"key starting past the end", 24, 1, false},
        {"negative offset", -8, 8, false},
        {"negative length", 0, -1, false},
        {"child without a row", 0, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodePlan plan;
        build(plan, GROUPED_PLAIN);
        auto* key = static_cast<SqxSumPlanColumn*>(plan.summary->group_columns->elements[0]);
        key->value_offset = c.key_offset;
        key->value_length = c.key_length;
        if (c.child_without_row) plan.summary->child = sql_node_create(plan.statement, ROWLESS_KIND, 0);
        const RunResult result = plan.run();
        EXPECT_EQ(result.open_status, -1);
        EXPECT_FALSE(plan.has_message(375, 510));
        ASSERT_EQ(plan.messages().size(), 1u);
        EXPECT_EQ(plan.messages()[0].kind, VI_MSG_BUG);
        EXPECT_EQ(plan.messages()[0].group, 375);
        EXPECT_EQ(plan.messages()[0].number, 536);
    }
    /* The last byte of the row is still inside it. */
    NodePlan plan;
    build(plan, GROUPED_PLAIN);
    auto* key = static_cast<SqxSumPlanColumn*>(plan.summary->group_columns->elements[0]);
    key->value_offset = 16;
    key->value_length = 8;
    EXPECT_EQ(plan.run().open_status, 0);
    EXPECT_TRUE(plan.messages().empty());
}

/* A statistic code outside the table makes finalization fail: -1 after
 * message 375-504, in both nodes. */
TEST(NodeFailures, FinalizationFails) {
    for (const NodeSetup& setup : {UNGROUPED_PLAIN, GROUPED_PLAIN, GROUPED_OWN_STORE}) {
        NodePlan plan;
        build(plan, setup, {{SQXS_STAT_ROW_COUNT, false}, {40, false}});
        const RunResult result = plan.run();
        EXPECT_EQ(result.open_status, 0);
        EXPECT_EQ(result.end_status, -1);
        EXPECT_TRUE(plan.has_message(375, 504));
    }
}

}  // namespace
