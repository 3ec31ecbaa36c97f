/* bench_nodes - nanoseconds per input row of the summary nodes, run through
 * the executor as a parent would run them.
 *
 * Input: ROWS rows (default 10^7) of the node tests' layout (g, c, x), x
 * numeric, with G groups of equal size (10^4 and 10^6); all seventeen
 * statistics over x.  Cases:
 *   ungrouped             SQXSUMN over a scan: every row through the stack
 *   grouped, sorted scan  SQXSUMG over a scan of grouped rows: every row
 *                         through the stack
 *   grouped, sort         SQXSUMG over a pass-through sort of shuffled rows;
 *                         the summary pass alone is timed: from the first
 *                         row out (which comes after the sort) to the end
 *   remerge, own store    SQXSUMG remerge over the sorted scan
 *   remerge, sort         SQXSUMG remerge over the pass-through sort
 * Then the cost of one bridge call, and of the sort's next row through the
 * bridge (SQXGSOR) and directly.
 *
 * Diagnostics: BENCH_NODES_SKIP_STATS="14,15" leaves statistic codes out;
 * BENCH_NODES_NO_ASSIGNMENTS=1 drops the output assignments, so that what
 * evaluating them costs per delivered row shows.
 *
 * Each case runs three times (a reset between runs); the best time counts.
 *
 * Usage: bench_nodes [rows [case-name-part [groups [repetitions]]]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "node_plan.h"
#include "block_store.h"
#include "sqxsmod.h"
#include "sqxsum.h"
#define SQX_MODULE_BINDINGS 1
#include "sqxsvc.h"
#include "vihost.h"

using namespace nodes;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* Rows of `groups` groups of equal size; shuffled, or in group order. */
std::vector<InputRow> make_rows(int64_t rows, int64_t groups, bool shuffle) {
    std::vector<InputRow> out;
    out.reserve(static_cast<size_t>(rows));
    const int64_t per_group = rows / groups;
    uint32_t seed = 12345;
    for (int64_t i = 0; i < rows; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back({static_cast<double>(i / per_group), "ab", static_cast<double>(seed % 100000) / 8.0});
    }
    if (shuffle) {
        for (size_t i = out.size() - 1; i > 0; --i) {
            seed = seed * 1103515245u + 12345u;
            const size_t j = seed % (i + 1);
            std::swap(out[i], out[j]);
        }
    }
    return out;
}

struct Figures {
    double total_seconds = 1e30; /* first fetch to end, best of the repetitions */
    double pass_seconds = 1e30;  /* first row out to end, best of the repetitions */
    int64_t rows_out = 0;
};

/* Runs the plan `repetitions` times (a reset between runs) and keeps the
 * best times. */
Figures run_case(const std::vector<InputRow>& rows, const PlanOptions& options, int repetitions) {
    NodePlan plan;
    sql_store_configure(plan.statement, 0, static_cast<size_t>(1400) << 20);
    plan.build(rows, options);
    if (getenv("BENCH_NODES_NO_ASSIGNMENTS") != nullptr) plan.summary->output_assignments = nullptr;
    plan.summary->run->output_row = static_cast<uint8_t*>(
        sql_pool_allocate(plan.context, 24 + 8 * static_cast<int32_t>(options.stats.size())));
    Figures figures;
    if (plan.operate(SQX_OP_OPEN) < 0) {
        fprintf(stderr, "open failed\n");
        exit(1);
    }
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        if (repetition > 0 && plan.operate(SQX_OP_RESET) < 0) {
            fprintf(stderr, "reset failed\n");
            exit(1);
        }
        const Clock::time_point start = Clock::now();
        Clock::time_point first_row = start;
        int64_t rows_out = 0;
        for (;;) {
            const int32_t status = plan.operate(SQX_OP_FETCH);
            if (status == 1) break;
            if (status < 0) {
                fprintf(stderr, "fetch failed with %d\n", status);
                exit(1);
            }
            if (rows_out++ == 0) first_row = Clock::now();
        }
        figures.total_seconds = std::min(figures.total_seconds, seconds_since(start));
        figures.pass_seconds = std::min(figures.pass_seconds, seconds_since(first_row));
        figures.rows_out = rows_out;
    }
    plan.terminate_all();
    return figures;
}

/* Nanoseconds per call of a bridge service, over `calls` calls. */
template <typename F>
double nanoseconds_per_call(int64_t calls, F call) {
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < calls; ++i) call();
    return seconds_since(start) * 1e9 / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t rows = argc > 1 ? atoll(argv[1]) : 10000000;
    const std::string only = argc > 2 ? argv[2] : "";
    const int64_t only_groups = argc > 3 ? atoll(argv[3]) : 0;
    const int repetitions = argc > 4 ? atoi(argv[4]) : 3;
    sql_processor_start();
    sql_register_processor_nodes();
    (void)vidllinit(0, 1, 0);
    U_MAIN_QIVSQXS();

    std::vector<Statistic> stats;
    const char* skip = getenv("BENCH_NODES_SKIP_STATS");
    std::vector<bool> skipped(SQXS_STAT_CODE_COUNT, false);
    for (const char* p = skip; p != nullptr && *p != 0; ++p)
        if (*p >= '0' && *p <= '9') {
            const long code = strtol(p, const_cast<char**>(&p), 10);
            if (code < SQXS_STAT_CODE_COUNT) skipped[static_cast<size_t>(code)] = true;
            if (*p == 0) break;
        }
    for (int code = 0; code < SQXS_STAT_CODE_COUNT; ++code)
        if (!skipped[static_cast<size_t>(code)]) stats.push_back({code, false});

    printf("summary nodes, %lld rows, 17 statistics over one numeric column; ns per input row\n",
           static_cast<long long>(rows));
    printf("%-10s %-34s %10s %12s %10s\n", "groups", "case", "ns/row", "pass ns/row", "rows out");
    for (int64_t groups : {int64_t{10000}, int64_t{1000000}}) {
        if (only_groups != 0 && groups != only_groups) continue;
        const std::vector<InputRow> sorted = make_rows(rows, groups, false);
        const std::vector<InputRow> shuffled = make_rows(rows, groups, true);
        struct Case {
            const char* name;
            int16_t kind;
            uint32_t flags;
            ChildKind child;
        } cases[] = {
            {"ungrouped", SQL_NODE_KIND_SUMMARY, 0, CHILD_SCAN},
            {"grouped, sorted scan", SQL_NODE_KIND_GROUP_SUMMARY, 0, CHILD_SCAN},
            {"grouped, pass-through sort", SQL_NODE_KIND_GROUP_SUMMARY, 0, CHILD_PASS_THROUGH_SORT},
            {"remerge, own store, sorted scan", SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE, CHILD_SCAN},
            {"remerge, pass-through sort", SQL_NODE_KIND_GROUP_SUMMARY, SQXS_FLAG_REMERGE,
             CHILD_PASS_THROUGH_SORT},
        };
        for (const Case& c : cases) {
            if (c.kind == SQL_NODE_KIND_SUMMARY && groups != 10000) continue;
            if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
            PlanOptions options;
            options.kind = c.kind;
            options.flags = c.flags;
            options.stats = stats;
            if (c.kind == SQL_NODE_KIND_GROUP_SUMMARY) options.keys = {COLUMN_G};
            options.child = c.child;
            const Figures f = run_case(c.child == CHILD_SCAN ? sorted : shuffled, options, repetitions);
            printf("%-10lld %-34s %10.1f %12.1f %10lld\n", static_cast<long long>(groups), c.name,
                   f.total_seconds * 1e9 / static_cast<double>(rows),
                   f.pass_seconds * 1e9 / static_cast<double>(rows), static_cast<long long>(f.rows_out));
        }
    }

    /* The bridge: one call of a word service, with its argument packing, and
     * the sort's next row through the bridge (SQXGSOR) and directly. */
    NodePlan plan;
    SqxSumPlanList* list = sql_list_create(plan.statement, 1);
    const int64_t calls = 10000000;
    printf("\nbridge calls, ns per call\n");
    printf("  %-44s %8.1f\n", "SQLXVER (1 word)", nanoseconds_per_call(calls, [] { (void)SQLXVER(0); }));
    printf("  %-44s %8.1f\n", "SQWGET (2 words)",
           nanoseconds_per_call(calls, [&] { (void)SQWGET(list, 0); }));
    {
        NodePlan sort_plan;
        sql_store_configure(sort_plan.statement, 0, static_cast<size_t>(1400) << 20);
        PlanOptions options;
        options.stats = {{SQXS_STAT_ROW_COUNT, false}};
        options.keys = {COLUMN_G};
        options.child = CHILD_PASS_THROUGH_SORT;
        sort_plan.build(make_rows(rows, 10000, true), options);
        SqxSumNode* sort = sort_plan.child;
        sort->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(sort_plan.context, 24));
        for (int direct = 0; direct < 2; ++direct) {
            if (sql_operate(sort_plan.context, sort, direct ? SQX_OP_RESET : SQX_OP_OPEN, 0) < 0 ||
                sql_operate(sort_plan.context, sort, SQX_OP_FETCH, 0) != 0) {
                fprintf(stderr, "sort failed\n");
                exit(1);
            }
            void* sort_block = sort->run->private_block;
            uint8_t* row = nullptr;
            int64_t read = 0;
            const Clock::time_point start = Clock::now();
            while ((direct ? sql_sort_next_row(static_cast<SqlSortBlock*>(sort_block), &row)
                           : SQXGSOR(sort_block, &row)) == 0)
                ++read;
            printf("  %-44s %8.1f\n",
                   direct ? "next sorted row, direct (sql_sort_next_row)"
                          : "next sorted row, SQXGSOR through the bridge",
                   seconds_since(start) * 1e9 / static_cast<double>(read));
        }
        sql_operate(sort_plan.context, sort, SQX_OP_TERMINATE, 0);
    }
    return 0;
}
