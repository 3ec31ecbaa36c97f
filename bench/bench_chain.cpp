/* bench_chain - nanoseconds per row of the serial chain of an ungrouped
 * query: the scan, the executor's stack and the driver, the ungrouped
 * summary node and the engine, with the rows coming from memory.
 *
 * The query is the first benchmark query,
 *   SELECT count(*), count(y), mean(x), std_deviation(x), variance(x),
 *          min(x), max(x), sum(x) FROM t
 * planned by the program's planner over a small CSV file of the benchmark
 * file's columns (g, k, x, y, c); the plan's scan then reads ROWS rows
 * (default 10^7) from a source in memory instead of the file: blocks of
 * about 1 MiB of laid-out rows (x ~ N(1000, 50), y ~ N(0, 100) with 2%
 * missing), as the CSV reader hands them out.  Two sources:
 *   row by row   next copies one row out of the block per call, as the CSV
 *                reader's next does
 *   block        next as above, and take_rows hands the rest of the block
 *                to the scan at once
 * Both must deliver the same answer bit for bit; the program says so and
 * fails otherwise.  Each figure is the best of five runs.
 *
 * Usage: bench_chain [rows [source]]   source "row" or "block" runs only that
 * one (for a profile).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csv_scan_source.h"
#include "csv_source.h"
#include "driver.h"
#include "planner.h"
#include "query.h"
#include "sqxsmod.h"
#include "vihost.h"

using namespace sqxsum;

namespace {

using Clock = std::chrono::steady_clock;

/* Rows in memory, served in blocks as the CSV reader serves them. */
struct MemoryRows {
    std::vector<uint8_t> block; /* block_rows rows of row_length bytes */
    int64_t block_rows = 0;
    int32_t row_length = 0;
    int64_t total = 0;     /* rows to deliver */
    int64_t delivered = 0; /* rows delivered before the current block */
    int64_t current = 0;   /* next row of the current block */
    int64_t count = 0;     /* rows of the current block */

    /* A new block: the same rows again, as many as are left. */
    bool advance() {
        delivered += count;
        if (delivered >= total) return false;
        count = std::min(block_rows, total - delivered);
        current = 0;
        return true;
    }
    static int32_t open(SqlSource* source, char*, int32_t) {
        MemoryRows* self = static_cast<MemoryRows*>(source->state);
        self->delivered = self->current = self->count = 0;
        return 0;
    }
    static int32_t next(SqlSource* source, uint8_t* row, char*, int32_t) {
        MemoryRows* self = static_cast<MemoryRows*>(source->state);
        while (self->current >= self->count)
            if (!self->advance()) return 1;
        memcpy(row, self->block.data() + self->current * self->row_length,
               static_cast<size_t>(self->row_length));
        ++self->current;
        return 0;
    }
    static int64_t take_rows(SqlSource* source, const uint8_t** rows, int32_t* row_bytes) {
        MemoryRows* self = static_cast<MemoryRows*>(source->state);
        const int64_t left = self->count - self->current;
        *rows = self->block.data() + self->current * self->row_length;
        *row_bytes = self->row_length;
        self->current = self->count;
        return left;
    }
    static void close(SqlSource*) {}
};

const SqlSourceRoutines ROW_BY_ROW = {&MemoryRows::open, &MemoryRows::next, &MemoryRows::close};
const SqlSourceRoutines BLOCK = {&MemoryRows::open, &MemoryRows::next, &MemoryRows::close,
                                 &MemoryRows::take_rows};

const char* const QUERY =
    "SELECT count(*), count(y), mean(x), std_deviation(x), variance(x), min(x), max(x), "
    "sum(x) FROM '%s'";

/* A small CSV file of the benchmark file's columns, so that the planner
 * sees x and y as numbers. */
std::string write_sample_file() {
    char path[] = "/tmp/bench_chain_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        perror("bench_chain: mkstemp");
        exit(1);
    }
    const char text[] =
        "g,k,x,y,c\n1,2,943.38034125098329,-12.502053484778179,ab\n"
        "2,3,1086.3474299441186,,cd\n3,4,999.5,50.855933588836912,ef\n";
    if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) {
        perror("bench_chain: write");
        exit(1);
    }
    close(fd);
    return path;
}

struct RunOutcome {
    double seconds = 0;
    std::vector<uint8_t> row; /* the one output row */
};

int32_t keep_row(void* context, const uint8_t* row, int32_t length) {
    std::vector<uint8_t>* kept = static_cast<std::vector<uint8_t>*>(context);
    kept->assign(row, row + length);
    return 0;
}

/* Plans the query over the sample file with the memory rows as its scan,
 * then runs it and times the run. */
RunOutcome run_once(const std::string& path, const SqlSourceRoutines* routines, int64_t rows) {
    char text[512];
    snprintf(text, sizeof text, QUERY, path.c_str());
    QueryError error;
    std::unique_ptr<Select> select = parse_query(text, &error);
    if (!select) {
        fprintf(stderr, "bench_chain: %s\n", error.message.c_str());
        exit(1);
    }
    QueryPlan plan;
    auto table = std::make_unique<CsvTable>();
    std::string message;
    if (!table->open(select->source_paths, &message)) {
        fprintf(stderr, "bench_chain: %s\n", message.c_str());
        exit(1);
    }
    plan.table_files.push_back(select->source_paths);
    plan.tables.push_back(std::move(table));
    MemoryRows memory;
    PlanSettings settings;
    settings.scan_routines = routines;
    settings.scan_state = &memory;
    if (!plan_query(text, *select, settings, &plan) || plan.sources.size() != 1) {
        fprintf(stderr, "bench_chain: the plan cannot be made: %s\n", plan.message.c_str());
        exit(1);
    }
    /* The rows, laid out as the plan's scan reads them. */
    const CsvScanSource& scan = *plan.sources[0];
    memory.row_length = scan.data_length;
    memory.block_rows = static_cast<int64_t>(CsvReader::block_rows(scan.data_length));
    memory.total = rows;
    memory.block.assign(static_cast<size_t>(memory.block_rows * memory.row_length), 0);
    std::mt19937_64 random(13);
    std::normal_distribution<double> x_values(1000.0, 50.0), y_values(0.0, 100.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const uint64_t missing = 0xFFFFD10000000000ull;
    for (int64_t r = 0; r < memory.block_rows; ++r) {
        uint8_t* row = memory.block.data() + r * memory.row_length;
        for (const CsvSlot& slot : scan.slots) {
            const std::string& name = plan.tables[0]->columns()[static_cast<size_t>(slot.column)].name;
            const double value = name == "x" ? x_values(random) : y_values(random);
            if (name == "y" && uniform(random) < 0.02)
                memcpy(row + slot.offset, &missing, 8);
            else
                memcpy(row + slot.offset, &value, 8);
        }
    }
    RunOutcome outcome;
    SqlDriverResult result;
    const Clock::time_point start = Clock::now();
    sql_driver_run(plan.statement, plan.root, &keep_row, &outcome.row, &result);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.status != 0 || result.rows != 1) {
        fprintf(stderr, "bench_chain: the run failed: %s\n", result.message);
        exit(1);
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t rows = argc > 1 ? atoll(argv[1]) : 10000000;
    const std::string only = argc > 2 ? argv[2] : "";
    sql_processor_start();
    sql_register_processor_nodes();
    (void)vidllinit(0, 1, 0);
    U_MAIN_QIVSQXS();
    CsvTable::set_threads(1);
    const std::string path = write_sample_file();

    struct Variant {
        const char* name;
        const SqlSourceRoutines* routines;
    } variants[] = {{"row by row (next per row)", &ROW_BY_ROW}, {"block (take_rows)", &BLOCK}};
    printf("query 1 over %lld rows from memory: scan, stack, ungrouped node, engine\n",
           static_cast<long long>(rows));
    std::vector<uint8_t> first_answer;
    bool same = true;
    for (const Variant& variant : variants) {
        if (!only.empty() && strncmp(variant.name, only.c_str(), only.size()) != 0) continue;
        double best = 1e30;
        std::vector<uint8_t> answer;
        for (int run = 0; run < 5; ++run) {
            const RunOutcome outcome = run_once(path, variant.routines, rows);
            best = std::min(best, outcome.seconds);
            answer = outcome.row;
        }
        if (first_answer.empty()) first_answer = answer;
        same = same && answer == first_answer;
        double values[8] = {};
        memcpy(values, answer.data(), std::min(answer.size(), sizeof values));
        printf("  %-28s %7.2f ns/row   count(*) %.0f, count(y) %.0f, mean(x) %.17g\n", variant.name,
               best * 1e9 / static_cast<double>(rows), values[0], values[1], values[2]);
    }
    unlink(path.c_str());
    if (!same) {
        printf("the two sources gave different answers\n");
        return 1;
    }
    printf("  answers equal bit for bit\n");
    return 0;
}
