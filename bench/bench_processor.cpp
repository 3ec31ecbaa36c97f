/* bench_processor - figures for the processor's sort and expressions.
 *
 *   sort: a scan of an in-memory table of N rows (16 bytes: x, y) under a
 *   sort by x, run through the executor: the first fetch reads the whole
 *   input through the pending-operation stack and orders it; the rest are
 *   read with SQXGSOR as a grouped node reads a pass-through sort.  Keys
 *   are drawn from D distinct values: up to 65536 the sorter counts key
 *   ordinals ("counting"), beyond it radix-sorts key records ("radix").
 *   "ordering" is the time the sort spends after the input's end (the
 *   counting or radix sort; after runs, the merge into its block store), as
 *   the sort block records it; "reading" is the rest of the first fetch: N
 *   round trips through the stack, the scan and the sorter's intake; "held"
 *   is the budget the statement holds while the sort delivers, per row.
 *   expressions: a condition and an assignment over rows in memory, called
 *   directly and through the bridge.
 * The 64 MiB case writes sorted runs, merges them, and its block store
 * keeps most blocks in its spill file; the 256 KiB case writes thousands of
 * runs and merges them 16 at a time in several passes.
 * Every figure is the best of three runs.
 *
 * Usage: bench_processor [rows]   (default 10000000)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "services.h"
#include "driver.h"
#include "expression.h"
#include "executor.h"
#include "sort.h"
#include "sqlsource.h"
#include "block_store.h"
#include "vihost.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const SqlSourceColumn columns[2] = {{"x", 0, 8, SQL_TYPE_NUMERIC}, {"y", 8, 8, SQL_TYPE_NUMERIC}};

void bench_sort(int32_t rows, int32_t distinct, size_t budget) {
    SqlStatement* statement = sql_statement_create(0);
    sql_store_configure(statement, 0, budget);
    SqlMemoryTable* table = sql_memory_table_create(statement, "bench", columns, 2, 16);
    std::mt19937 random(42);
    std::vector<double> values(static_cast<size_t>(distinct));
    for (double& value : values) value = static_cast<double>(random() % 100000000) / 16.0 - 1e6;
    uint8_t row[16];
    for (int32_t i = 0; i < rows; ++i) {
        sql_row_set_number(row, &columns[0], values[random() % static_cast<uint32_t>(distinct)]);
        sql_row_set_number(row, &columns[1], i);
        if (sql_memory_table_append(table, row) != 0) {
            fprintf(stderr, "no memory for %d rows\n", rows);
            exit(1);
        }
    }
    SqxSumExecContext* context = sql_statement_context(statement);
    double best_order = 1e30, best_reading = 1e30, best_next = 1e30;
    int32_t runs = 0, passes = 0, counted = 0;
    size_t held = 0;
    bool ordered = true;
    int64_t delivered = 0;
    for (int32_t repetition = 0; repetition < 3; ++repetition) {
        SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(table));
        const SqlSortKey key{0, 8, SQL_TYPE_NUMERIC, 0};
        SqxSumNode* sort = sql_sort_create(statement, scan, &key, 1);
        sort->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(context, 16));
        const Clock::time_point start = Clock::now();
        int32_t status = sql_operate(context, sort, SQX_OP_OPEN, 0);
        if (status == 0) status = sql_operate(context, sort, SQX_OP_FETCH, 0);
        const double first = seconds_since(start);
        if (status != 0) {
            fprintf(stderr, "sort failed with status %d\n", status);
            exit(1);
        }
        SqlSortBlock* block = static_cast<SqlSortBlock*>(sort->run->private_block);
        held = std::max(held, sql_store_memory_in_use(statement));
        const Clock::time_point reading = Clock::now();
        uint8_t* next = nullptr;
        delivered = 1;
        double previous;
        memcpy(&previous, sort->run->output_row, 8);
        while (sql_sort_next_row(block, &next) == 0) {
            double x;
            memcpy(&x, next, 8);
            ordered = ordered && previous <= x;
            previous = x;
            ++delivered;
        }
        const double read = seconds_since(reading);
        const double order = block->order_microseconds * 1e-6;
        best_order = std::min(best_order, order);
        best_reading = std::min(best_reading, first - order);
        best_next = std::min(best_next, read);
        runs = block->runs;
        passes = block->merge_passes;
        counted = block->counted;
        sql_operate(context, sort, SQX_OP_TERMINATE, 0);
        sql_operate(context, scan, SQX_OP_TERMINATE, 0);
    }
    printf(
        "sort %d rows, %7d distinct keys, budget %7u KiB, %s: ordering %5.1f ns/row (%.3f s); reading the "
        "input through the executor %5.1f ns/row; SQXGSOR %4.1f ns/row; held %.1f bytes/row; %s, %lld rows, "
        "%d runs, %d merge passes (best of 3)\n",
        rows, distinct, static_cast<unsigned>(budget >> 10), counted ? "counting" : "radix",
        best_order * 1e9 / rows, best_order, best_reading * 1e9 / rows, best_next * 1e9 / rows,
        static_cast<double>(held) / rows, ordered ? "ordered" : "NOT ORDERED",
        static_cast<long long>(delivered), runs, passes);
    sql_statement_destroy(statement);
}

void bench_expressions(int32_t rows) {
    SqlStatement* statement = sql_statement_create(0);
    SqxSumNode* node = sql_node_create(statement, SQL_NODE_KIND_SCAN, 8);
    SqxSumRunRecord* run = node->run;
    uint8_t output[8];
    run->output_row = output;
    const int32_t count = 4096;
    std::vector<uint8_t> data(static_cast<size_t>(count) * 16);
    for (int32_t i = 0; i < count; ++i) {
        sql_row_set_number(data.data() + i * 16, &columns[0], i % 97);
        sql_row_set_number(data.data() + i * 16, &columns[1], i % 89 + 50);
    }
    SqlExpr* x = sql_expr_column(statement, SqlLocator{0, 1, 8, SQL_TYPE_NUMERIC});
    SqlExpr* y = sql_expr_column(statement, SqlLocator{8, 1, 8, SQL_TYPE_NUMERIC});
    /* x * 2 + 1 > y */
    SqlProgram* condition = sql_condition_compile(
        statement, sql_expr_binary(statement, SQL_EXPR_GREATER,
                                   sql_expr_binary(statement, SQL_EXPR_ADD,
                                                   sql_expr_binary(statement, SQL_EXPR_MULTIPLY, x,
                                                                   sql_expr_number(statement, 2)),
                                                   sql_expr_number(statement, 1)),
                                   y));
    /* out = (x + y) / 2 */
    SqlAssignment item{
        SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
        sql_expr_binary(statement, SQL_EXPR_DIVIDE, sql_expr_binary(statement, SQL_EXPR_ADD, x, y),
                        sql_expr_number(statement, 2))};
    SqlProgram* assignment = sql_assign_list(statement, &item, 1);

    int64_t accepted = 0, bridged = 0;
    double sum = 0, direct = 1e30, assigned = 1e30, through_bridge = 1e30;
    const uint32_t args[2] = {sql_pointer_word(run), sql_pointer_word(condition)};
    for (int32_t repetition = 0; repetition < 3; ++repetition) {
        Clock::time_point start = Clock::now();
        for (int32_t i = 0; i < rows; ++i) {
            run->row_buffers[1] = data.data() + (i & (count - 1)) * 16;
            accepted += sql_evaluate_condition(run, condition) == 1;
        }
        direct = std::min(direct, seconds_since(start));
        start = Clock::now();
        for (int32_t i = 0; i < rows; ++i) {
            run->row_buffers[1] = data.data() + (i & (count - 1)) * 16;
            sql_evaluate_assignments(run, assignment);
            double value;
            memcpy(&value, output, 8);
            sum += value;
        }
        assigned = std::min(assigned, seconds_since(start));
        start = Clock::now();
        for (int32_t i = 0; i < rows; ++i) {
            run->row_buffers[1] = data.data() + (i & (count - 1)) * 16;
            uint32_t result = 0;
            vibridge(VI_MODULE_SQLPROC, SQX_ENTRY_SQXEXPR, args, 2, &result);
            bridged += result == 1;
        }
        through_bridge = std::min(through_bridge, seconds_since(start));
    }
    printf(
        "expressions over %d rows: condition x*2+1 > y %.1f ns/row (direct), %.1f ns/row (SQXEXPR through "
        "the "
        "bridge); assignment (x+y)/2 %.1f ns/row (best of 3)   [%lld %lld %.0f]\n",
        rows, direct * 1e9 / rows, through_bridge * 1e9 / rows, assigned * 1e9 / rows,
        static_cast<long long>(accepted), static_cast<long long>(bridged), sum);
    sql_statement_destroy(statement);
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t rows = argc > 1 ? atoi(argv[1]) : 10000000;
    sql_processor_start();
    sql_register_processor_nodes();
    bench_sort(rows, 1000, size_t{1800} << 20);
    bench_sort(rows, 1000000, size_t{1800} << 20);
    bench_sort(rows, 1000, size_t{256} << 20);      /* the default budget */
    bench_sort(rows, 1000000, size_t{64} << 20);    /* runs in files, merged; the store spills too */
    bench_sort(rows / 10, 1000, size_t{256} << 10); /* thousands of runs, merged in passes */
    bench_expressions(rows);
    return 0;
}
