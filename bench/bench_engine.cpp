/* bench_engine - figures for the summary engine: nanoseconds per value and
 * accumulator of SQXSACC (every need bit on doubles, a quarter missing,
 * character values; 1, 4 and 16 accumulators per row), of SQXSRED per
 * statistic, nanoseconds per row of query 1's summary pass (eight
 * statistics over two columns), and of the distinct-value path with 10^3 and 10^6 distinct
 * keys (new keys, and keys seen before).  Each figure is the best of five
 * runs.  Also reports the pool bytes taken while rows are accumulated,
 * which must be 0: no allocation per row.
 *
 * Usage: bench_engine [rows [section]]   rows default 4000000; section
 * "plain", "query1", "final" or "distinct" runs only that section; "distinct" may be
 * followed by the one number of distinct keys to measure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "executor.h"
#include "statistic_names.h"
#include "sqxsmod.h"
#include "sqxsstat.h"
#include "sqxsum.h"
#include "vihost.h"

namespace {

/* A summary block over `count` accumulator columns of one type and length,
 * laid end to end in the input row, plain or distinct. */
struct Bench {
    SqlStatement* statement;
    SqxSumExecContext* context;
    SqxSumRunRecord* run;
    SqxSumBlock* block;

    Bench(int32_t count, int16_t type, int16_t length, uint32_t need, bool distinct, int32_t functions = 0) {
        statement = sql_statement_create(0);
        context = sql_statement_context(statement);
        SqxSumNode* node = sql_node_create(statement, SQL_NODE_KIND_SUMMARY, 0);
        run = node->run;
        SqxSumPlanList* columns = sql_list_create(statement, count);
        for (int32_t i = 0; i < count; ++i) {
            auto* function = static_cast<SqxSumPlanFunc*>(sql_pool_allocate(context, sizeof(SqxSumPlanFunc)));
            auto* column =
                static_cast<SqxSumPlanColumn*>(sql_pool_allocate(context, sizeof(SqxSumPlanColumn)));
            function->need = need;
            column->function = function;
            column->value_offset = i * length;
            column->buffer_index = 1;
            column->value_length = length;
            column->value_type = type;
            sql_list_set(columns, i, column);
        }
        block = static_cast<SqxSumBlock*>(sql_pool_allocate(context, sizeof(SqxSumBlock)));
        run->private_block = block;
        (distinct ? block->distinct_accum_count : block->accum_count) = count;
        (distinct ? block->distinct_columns : block->accum_columns) = columns;
        if (functions > 0) {
            /* One function per statistic code over accumulator 0, results in row buffer 2. */
            SqxSumPlanList* list = sql_list_create(statement, functions);
            for (int32_t i = 0; i < functions; ++i) {
                auto* function =
                    static_cast<SqxSumPlanFunc*>(sql_pool_allocate(context, sizeof(SqxSumPlanFunc)));
                auto* column =
                    static_cast<SqxSumPlanColumn*>(sql_pool_allocate(context, sizeof(SqxSumPlanColumn)));
                function->stat_word = static_cast<uint32_t>(i % 17);
                column->function = function;
                column->value_offset = 8 * i;
                column->buffer_index = 2;
                column->value_length = 8;
                column->value_type = SQXS_TYPE_NUMERIC;
                sql_list_set(list, i, column);
            }
            block->entry_count = functions;
            block->entries = static_cast<SqxSumFuncEntry*>(
                sql_pool_allocate(context, functions * static_cast<int32_t>(sizeof(SqxSumFuncEntry))));
            SQXSISF(list, block->entries, functions);
            run->row_buffers[2] = static_cast<uint8_t*>(sql_pool_allocate(context, 8 * functions));
        }
        if (SQXSCIN(block, run, 1, 0) != 0) {
            fprintf(stderr, "setup failed\n");
            exit(1);
        }
    }
    ~Bench() { sql_statement_destroy(statement); }

    void reset() {
        if (SQXSPDS(context, block, 0) != 0 || SQXSCIN(block, run, 0, 0) != 0) exit(1);
    }

    /* Accumulates `rows` rows; row r lies at data + (r % cycle) * row_bytes. */
    void accumulate(const uint8_t* data, size_t row_bytes, size_t cycle, size_t rows) {
        int32_t status = 0;
        for (size_t r = 0, k = 0; r < rows; ++r) {
            run->row_buffers[1] = const_cast<uint8_t*>(data + k * row_bytes);
            SQXSACC(block->accums, block->accum_count, block->distinct_accums, block->distinct_accum_count,
                    run, &status);
            if (++k == cycle) k = 0;
        }
        if (status != 0) {
            fprintf(stderr, "accumulation failed: %d\n", status);
            exit(1);
        }
    }
};

/* Query 1's summary block: plain accumulators over x (row offset 0) and y
 * (offset 8) and its eight functions, results in row buffer 2. */
struct Query1Bench {
    SqlStatement* statement;
    SqxSumExecContext* context;
    SqxSumRunRecord* run;
    SqxSumBlock* block;

    SqxSumPlanColumn* column(int32_t offset, int16_t buffer, uint32_t need, uint32_t stat_word,
                             int16_t accum) {
        auto* function = static_cast<SqxSumPlanFunc*>(sql_pool_allocate(context, sizeof(SqxSumPlanFunc)));
        auto* result = static_cast<SqxSumPlanColumn*>(sql_pool_allocate(context, sizeof(SqxSumPlanColumn)));
        function->need = need;
        function->stat_word = stat_word;
        result->function = function;
        result->value_offset = offset;
        result->buffer_index = buffer;
        result->value_length = 8;
        result->value_type = SQXS_TYPE_NUMERIC;
        result->accum_index = accum;
        return result;
    }

    Query1Bench(uint32_t need_x, uint32_t need_y) {
        statement = sql_statement_create(0);
        context = sql_statement_context(statement);
        run = sql_node_create(statement, SQL_NODE_KIND_SUMMARY, 0)->run;
        block = static_cast<SqxSumBlock*>(sql_pool_allocate(context, sizeof(SqxSumBlock)));
        run->private_block = block;
        SqxSumPlanList* accums = sql_list_create(statement, 2);
        sql_list_set(accums, 0, column(8, 1, need_y, 0, 0)); /* y */
        sql_list_set(accums, 1, column(0, 1, need_x, 0, 0)); /* x */
        block->accum_count = 2;
        block->accum_columns = accums;
        const struct {
            uint32_t code;
            int16_t accum;
        } functions[] = {
            {SQXS_STAT_ROW_COUNT, 0}, {SQXS_STAT_NONMISSING_COUNT, 0},
            {SQXS_STAT_MEAN, 1},      {SQXS_STAT_STD_DEVIATION, 1},
            {SQXS_STAT_VARIANCE, 1},  {SQXS_STAT_MINIMUM, 1},
            {SQXS_STAT_MAXIMUM, 1},   {SQXS_STAT_SUM, 1},
        };
        SqxSumPlanList* list = sql_list_create(statement, 8);
        for (int32_t i = 0; i < 8; ++i)
            sql_list_set(list, i, column(8 * i, 2, 0, functions[i].code, functions[i].accum));
        block->entry_count = 8;
        block->entries = static_cast<SqxSumFuncEntry*>(
            sql_pool_allocate(context, 8 * static_cast<int32_t>(sizeof(SqxSumFuncEntry))));
        SQXSISF(list, block->entries, 8);
        run->row_buffers[2] = static_cast<uint8_t*>(sql_pool_allocate(context, 64));
        if (SQXSCIN(block, run, 1, 0) != 0) exit(1);
    }
    ~Query1Bench() { sql_statement_destroy(statement); }

    void reset() {
        if (SQXSCIN(block, run, 0, 0) != 0) exit(1);
    }
    void accumulate(const uint8_t* data, size_t row_bytes, size_t cycle, size_t rows) {
        int32_t status = 0;
        for (size_t r = 0, k = 0; r < rows; ++r) {
            run->row_buffers[1] = const_cast<uint8_t*>(data + k * row_bytes);
            SQXSACC(block->accums, block->accum_count, nullptr, 0, run, &status);
            if (++k == cycle) k = 0;
        }
        if (status != 0) exit(1);
    }
    void finalize() {
        if (SQXSRED(block->entries, block->entry_count, block->accums, block->accum_count, nullptr, 0, run) !=
            0)
            exit(1);
    }
    double result(int32_t i) const {
        double value;
        memcpy(&value, run->row_buffers[2] + 8 * i, 8);
        return value;
    }
};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Best of five runs of `work`, in seconds; `before` runs untimed first. */
template <typename Before, typename Work>
double best_of_five(Before before, Work work) {
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        before();
        const double start = seconds_now();
        work();
        best = std::min(best, seconds_now() - start);
    }
    return best;
}

std::vector<uint8_t> numeric_rows(size_t rows, int32_t per_row, double missing_fraction, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(1e6, 10.0);
    std::vector<uint8_t> data(rows * per_row * 8);
    for (size_t i = 0; i < rows * per_row; ++i) {
        const bool missing = std::uniform_real_distribution<double>(0, 1)(random) < missing_fraction;
        double v = normal(random);
        uint64_t bits;
        memcpy(&bits, &v, 8);
        if (missing) bits = SQXS_MISSING_VALUE_BITS;
        memcpy(&data[i * 8], &bits, 8);
    }
    return data;
}

void report(const char* what, double seconds, double values) {
    printf("%-62s %8.2f ns/value\n", what, seconds * 1e9 / values);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t rows = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 4000000;
    const char* section = argc > 2 ? argv[2] : "";
    auto runs = [&](const char* name) { return section[0] == 0 || strcmp(section, name) == 0; };
    sql_processor_start();
    vidllinit(0, 1, 0);
    U_MAIN_QIVSQXS();
    const size_t cycle = 1 << 16; /* distinct rows in the input array (fits the caches) */
    printf("rows per run: %zu (input cycles over %zu rows), best of 5\n", rows, cycle);

    /* ---- plain accumulators ---------------------------------------------- */
    struct Numeric {
        const char* what;
        int32_t per_row;
        double missing;
    } numeric[] = {
        {"SQXSACC, 1 accumulator, every need bit, nonmissing doubles", 1, 0.0},
        {"SQXSACC, 1 accumulator, every need bit, a quarter missing", 1, 0.25},
        {"SQXSACC, 4 accumulators, every need bit (per value)", 4, 0.0},
        {"SQXSACC, 16 accumulators, every need bit (per value)", 16, 0.0},
    };
    for (const Numeric& n : numeric) {
        if (!runs("plain")) break;
        const std::vector<uint8_t> data = numeric_rows(cycle, n.per_row, n.missing, 7);
        Bench bench(n.per_row, SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL, false);
        const size_t pool_before = sql_pool_used(bench.statement);
        const double t = best_of_five([&] { bench.reset(); },
                                      [&] { bench.accumulate(data.data(), 8 * n.per_row, cycle, rows); });
        report(n.what, t, static_cast<double>(rows) * n.per_row);
        if (sql_pool_used(bench.statement) != pool_before) printf("  pool grew during accumulation!\n");
    }
    if (runs("plain")) {
        std::mt19937 random(3);
        std::vector<uint8_t> data(cycle * 8);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random() % 3 == 0 ? ' ' : 'a' + random() % 26);
        Bench bench(
            1, SQXS_TYPE_CHAR, 8,
            SQXS_ACC_ROWS | SQXS_ACC_NONMISSING | SQXS_ACC_MISSING | SQXS_ACC_MAXIMUM | SQXS_ACC_MINIMUM,
            false);
        const double t =
            best_of_five([&] { bench.reset(); }, [&] { bench.accumulate(data.data(), 8, cycle, rows); });
        report("SQXSACC, 1 accumulator, 8-byte character values, counts+extremes", t,
               static_cast<double>(rows));
    }
    if (runs("plain")) {
        /* Short numerics go through vzrftrc. */
        std::vector<uint8_t> data(cycle * 4);
        const std::vector<uint8_t> wide = numeric_rows(cycle, 1, 0.0, 9);
        for (size_t i = 0; i < cycle; ++i) memcpy(&data[i * 4], &wide[i * 8 + 4], 4);
        Bench bench(1, SQXS_TYPE_NUMERIC, 4, SQXS_ACC_ALL, false);
        const double t =
            best_of_five([&] { bench.reset(); }, [&] { bench.accumulate(data.data(), 4, cycle, rows); });
        report("SQXSACC, 1 accumulator, every need bit, 4-byte numerics", t, static_cast<double>(rows));
    }

    /* ---- query 1's summary pass ---------------------------------------------
     * SELECT count(*), count(y), mean(x), sd(x), var(x), min(x), max(x),
     * sum(x): the planner gives y the need word ROWS|NONMISSING (count(*)
     * counts on it, count(y) reads its nonmissing count) and x every
     * quantity but ROWS and MISSING (0x3FA).  Rows as the scan delivers
     * them: x at 0, y at 8; x ~ N(1000, 50), y ~ N(0, 100) with 2% missing,
     * as in the benchmark file.  The pass is SQXSACC on every row and one
     * SQXSRED at the end; the input cycles over 2^20 rows (16 MiB). */
    if (runs("query1")) {
        const uint32_t need_y = SQXS_ACC_ROWS | SQXS_ACC_NONMISSING;
        const uint32_t need_x = SQXS_ACC_ALL & ~(SQXS_ACC_ROWS | SQXS_ACC_MISSING);
        const size_t query_cycle = size_t{1} << 20;
        std::vector<uint8_t> data(query_cycle * 16);
        std::mt19937_64 random(13);
        std::normal_distribution<double> x_values(1000.0, 50.0), y_values(0.0, 100.0);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (size_t r = 0; r < query_cycle; ++r) {
            const double x = x_values(random);
            double y = y_values(random);
            memcpy(&data[r * 16], &x, 8);
            if (uniform(random) < 0.02) memcpy(&y, &SQXS_MISSING_VALUE_BITS, 8);
            memcpy(&data[r * 16 + 8], &y, 8);
        }
        Query1Bench bench(need_x, need_y);
        const double t = best_of_five([&] { bench.reset(); },
                                      [&] {
                                          bench.accumulate(data.data(), 16, query_cycle, rows);
                                          bench.finalize();
                                      });
        printf("%-62s %8.2f ns/row\n", "query 1 summary pass (x 0x3FA, y 0x3; 8 statistics)",
               t * 1e9 / static_cast<double>(rows));
        printf("  need words: x 0x%X, y 0x%X; count(*) %.0f, mean %.6f\n", need_x, need_y, bench.result(0),
               bench.result(2));
    }

    /* ---- finalization ----------------------------------------------------- */
    if (runs("final")) {
        const std::vector<uint8_t> data = numeric_rows(cycle, 1, 0.0, 11);
        Bench bench(1, SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL, false, 17);
        bench.accumulate(data.data(), 8, cycle, cycle);
        const int repeats = 200000;
        const double t = best_of_five(
            [] {},
            [&] {
                for (int i = 0; i < repeats; ++i)
                    if (SQXSRED(bench.block->entries, 17, bench.block->accums, 1, nullptr, 0, bench.run) != 0)
                        exit(1);
            });
        printf("%-62s %8.2f ns/statistic\n", "SQXSRED, all 17 statistics of one accumulator",
               t * 1e9 / repeats / 17);
    }

    /* ---- distinct-value path ------------------------------------------------ */
    std::vector<size_t> distinct_counts = {1000, 1000000};
    if (argc > 3) distinct_counts = {static_cast<size_t>(atol(argv[3]))};
    for (size_t distinct : distinct_counts) {
        if (!runs("distinct")) break;
        std::vector<double> keys(distinct);
        for (size_t i = 0; i < distinct; ++i) keys[i] = 1e6 + static_cast<double>(i) * 0.25;
        std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
        std::vector<uint8_t> data(distinct * 8);
        memcpy(data.data(), keys.data(), data.size());
        Bench bench(1, SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL, true);
        const uint32_t set = bench.block->distinct_entries[0].value_set;
        /* New keys: every row inserts (the set is emptied before each run,
         * keeping its grown table). */
        const size_t pool_before = sql_pool_used(bench.statement);
        const double t_new = best_of_five([&] { bench.reset(); },
                                          [&] { bench.accumulate(data.data(), 8, distinct, distinct); });
        char what[100];
        snprintf(what, sizeof what, "distinct path, %zu distinct keys, each new", distinct);
        report(what, t_new, static_cast<double>(distinct));
        /* Keys seen before: lookups that hit. */
        const size_t hits = std::max(rows, distinct);
        const double t_seen = best_of_five([] {}, [&] { bench.accumulate(data.data(), 8, distinct, hits); });
        snprintf(what, sizeof what, "distinct path, %zu distinct keys, all seen before", distinct);
        report(what, t_seen, static_cast<double>(hits));
        /* From empty, growth included: a fresh set each run. */
        double t_fresh = 1e30;
        for (int i = 0; i < 5; ++i) {
            Bench fresh(1, SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL, true);
            const double start = seconds_now();
            fresh.accumulate(data.data(), 8, distinct, distinct);
            t_fresh = std::min(t_fresh, seconds_now() - start);
        }
        snprintf(what, sizeof what, "distinct path, %zu distinct keys, fresh set (growth included)",
                 distinct);
        report(what, t_fresh, static_cast<double>(distinct));
        printf("  set holds %d keys in %zu bytes outside the pool; pool bytes taken by rows: %zu\n",
               sql_distinct_size(set), sql_distinct_bytes(set), sql_pool_used(bench.statement) - pool_before);
    }
    return 0;
}
