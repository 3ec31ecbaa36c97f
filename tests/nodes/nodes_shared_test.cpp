/* The summary nodes run from the module's shared library, loaded by the
 * host's loader as in production, not from the static archive: a grouped
 * remerge over a pass-through sort and an ungrouped summary. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_plan.h"
#include "viload.h"
#include "vihost.h"

using namespace nodes;

namespace {

class SharedModule : public ::testing::Environment {
public:
    void SetUp() override {
        sql_processor_start();
        sql_register_processor_nodes();
        char error[512];
        ASSERT_EQ(viload(vimodulepath(), "QIVSQXS", &loaded, error, sizeof error), 0) << error;
    }
    VILOADED loaded{};
};
const ::testing::Environment* const shared_module = ::testing::AddGlobalTestEnvironment(new SharedModule);

TEST(SharedLibrary, GroupedRemergeOverAPassThroughSort) {
    const std::vector<InputRow> rows = {{3, "c", 7}, {1, "a", 1}, {2, "b", 4},
                                        {1, "a", 3}, {3, "c", 8}, {3, "c", 9}};
    NodePlan plan;
    PlanOptions options;
    options.flags = 1;                        /* remerge */
    options.stats = {{0, false}, {8, false}}; /* row count, sum */
    options.keys = {COLUMN_G};
    options.child = CHILD_PASS_THROUGH_SORT;
    plan.build(rows, options, 64);
    const RunResult result = plan.run();
    ASSERT_EQ(result.open_status, 0);
    EXPECT_EQ(result.end_status, 1);
    const double want_x[] = {1, 3, 4, 7, 8, 9}, want_count[] = {2, 2, 1, 3, 3, 3},
                 want_sum[] = {4, 4, 4, 24, 24, 24};
    ASSERT_EQ(result.rows.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(result.rows[i].x, want_x[i]) << i;
        EXPECT_EQ(result.rows[i].stats[0], want_count[i]) << i;
        EXPECT_EQ(result.rows[i].stats[1], want_sum[i]) << i;
    }
}

TEST(SharedLibrary, UngroupedSummary) {
    NodePlan plan;
    PlanOptions options;
    options.kind = SQL_NODE_KIND_SUMMARY;
    options.stats = {{0, false}, {3, false}}; /* row count, mean */
    plan.build({{1, "a", 2}, {1, "a", 4}, {1, "a", 9}}, options);
    const RunResult result = plan.run();
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].stats[0], 3);
    EXPECT_EQ(result.rows[0].stats[1], 5);
    EXPECT_EQ(plan.terminate_all(), 0);
}

}  // namespace
