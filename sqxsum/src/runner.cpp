/* runner - runs one statement: parse (query.h), plan (planner.h), drive the
 * plan with the processor's statement driver, hand each output row to the
 * writer, and report messages, progress and errors on standard error.
 *
 * Messages: the summary module's notes (a statistic that cannot be formed,
 * message 375-500, and the like) are printed as they come, as
 * "sqxsum: note GROUP-NUMBER: sentence".  Error messages of the run are
 * held until it ends; a source error (a malformed record found while
 * reading) is reported once, as an input error with its file, line and
 * column, instead of the processor's wrapping of it.
 *
 * Progress: when standard error is a terminal and --quiet is not given, a
 * line with the bytes and rows read and the rate is redrawn at most four
 * times a second, from half a second into a pass on; it is erased before
 * any other output to standard error and at the end.  When the source is a
 * regular file its size gives the share read and the time left.
 */
#include "runner.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "csv_scan_source.h"
#include "extra_statistics.h"
#include "number_text.h"
#include "planner.h"
#include "query.h"
#include "range_runner.h"
#include "driver.h"
#include "vihost.h"

namespace sqxsum {

namespace {

using Clock = std::chrono::steady_clock;

class ProgressLine {
public:
    ProgressLine(FILE* err, bool enabled) : err_(err), enabled_(enabled && isatty(fileno(err))) {}
    ~ProgressLine() { clear(); }

    /* The size of the file that the passes read, when it is known. */
    void set_total(uint64_t bytes) { total_ = bytes; }

    void update(const char* phase, uint64_t bytes, uint64_t rows) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (phase_ != phase) {
            phase_ = phase;
            phase_start_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - phase_start_).count();
        if (elapsed < 0.5 || now - last_draw_ < std::chrono::milliseconds(250)) return;
        last_draw_ = now;
        const double rate = static_cast<double>(bytes) / 1e6 / elapsed;
        if (total_ > 0 && bytes > 0 && bytes <= total_) {
            const double left = elapsed * static_cast<double>(total_ - bytes) / static_cast<double>(bytes);
            fprintf(err_, "\r%s: %.0f%% of %.1f MB, %llu rows, %.1f MB/s, %.0f s left\033[K", phase,
                    100.0 * static_cast<double>(bytes) / static_cast<double>(total_),
                    static_cast<double>(total_) / 1e6, static_cast<unsigned long long>(rows), rate,
                    left + 0.5);
        } else {
            fprintf(err_, "\r%s: %.1f MB, %llu rows, %.1f MB/s\033[K", phase,
                    static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(rows), rate);
        }
        fflush(err_);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        fputs("\r\033[K", err_);
        fflush(err_);
        shown_ = false;
    }

private:
    FILE* err_;
    bool enabled_;
    bool shown_ = false;
    uint64_t total_ = 0;
    std::string phase_;
    Clock::time_point phase_start_{};
    Clock::time_point last_draw_{};
};

/* Phase times for SQXSUM_TIMING=1: the parse, the plan (which holds the
 * survey pass), the run and the end of the output, and within them the
 * first to last progress report of each pass ("surveying", "reading"),
 * printed to standard error when the statement ends. */
class PhaseTimes {
public:
    PhaseTimes() {
        const char* setting = getenv("SQXSUM_TIMING");
        enabled_ = setting != nullptr && *setting != '\0' && strcmp(setting, "0") != 0;
        start_ = last_ = Clock::now();
    }
    ~PhaseTimes() { report(); }

    bool enabled() const { return enabled_; }
    /* Ends the phase `name` now. */
    void end(const char* name) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        phases_.emplace_back(name, seconds(last_, now));
        last_ = now;
    }
    /* A progress report of the pass `name`. */
    void pass(const char* name) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        for (Pass& pass : passes_)
            if (pass.name == name) {
                pass.last = now;
                return;
            }
        passes_.push_back({name, now, now});
    }
    void report() {
        if (!enabled_ || phases_.empty()) return;
        std::string line = "sqxsum: timing:";
        char part[96];
        for (const auto& [name, time] : phases_) {
            snprintf(part, sizeof part, " %s %.3f s,", name.c_str(), time);
            line += part;
        }
        for (const Pass& pass : passes_) {
            snprintf(part, sizeof part, " %s pass %.3f s,", pass.name.c_str(),
                     seconds(pass.first, pass.last));
            line += part;
        }
        snprintf(part, sizeof part, " total %.3f s", seconds(start_, Clock::now()));
        fprintf(stderr, "%s%s\n", line.c_str(), part);
        phases_.clear();
    }

private:
    struct Pass {
        std::string name;
        Clock::time_point first, last;
    };
    static double seconds(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    }
    bool enabled_ = false;
    Clock::time_point start_, last_;
    std::vector<std::pair<std::string, double>> phases_;
    std::vector<Pass> passes_;
};

/* The message sink of a run.  A note names the group it arose in (the
 * grouped node's current group key).  Of notes with the same number and
 * insert, the first NOTE_REPEATS are printed and the rest counted. */
constexpr int32_t NOTE_REPEATS = 10;

struct MessageReport {
    FILE* err;
    ProgressLine* progress;
    const QueryPlan* plan;
    std::vector<std::string> errors;                    /* held until the run ends */
    std::vector<std::pair<std::string, int32_t>> notes; /* "number insert" and how often */
};

void report_message(void* context, int32_t kind, int32_t group, int32_t number, const char* insert,
                    const char* text) {
    MessageReport* report = static_cast<MessageReport*>(context);
    char heading[48];
    if (kind == VI_MSG_LOG && group == VI_GROUP_QIVSQXS) {
        const std::string key = std::to_string(number) + " " + (insert ? insert : "");
        int32_t* seen = nullptr;
        for (auto& note : report->notes)
            if (note.first == key) seen = &note.second;
        if (seen == nullptr) {
            report->notes.emplace_back(key, 0);
            seen = &report->notes.back().second;
        }
        if (++*seen > NOTE_REPEATS) return;
        report->progress->clear();
        const std::string where =
            insert != nullptr && report->plan != nullptr ? report->plan->current_group(insert) : "";
        snprintf(heading, sizeof heading, "sqxsum: note %d-%d", group, number);
        fprintf(report->err, "%s%s: %s\n", heading, where.empty() ? "" : (" (group " + where + ")").c_str(),
                text ? text : "");
        return;
    }
    snprintf(heading, sizeof heading, "sqxsum: %s %d-%d: ", kind == VI_MSG_LOG ? "note" : "error", group,
             number);
    report->errors.push_back(std::string(heading) + (text ? text : ""));
}

struct WriterContext {
    ResultWriter* writer;
    bool failed = false;
    int64_t skip = 0;  /* OFFSET rows still to pass over */
    int64_t left = -1; /* LIMIT rows still to write; -1: no limit */
};

/* Writes one output row after OFFSET, and stops the run once LIMIT rows
 * are written (so a limited query reads no further than it must). */
int32_t consume_row(void* context, const uint8_t* row, int32_t) {
    WriterContext* writer_context = static_cast<WriterContext*>(context);
    if (writer_context->skip > 0) {
        --writer_context->skip;
        return 0;
    }
    if (writer_context->left == 0) return 1;
    if (writer_context->writer->row(row))
        return writer_context->left > 0 && --writer_context->left == 0 ? 1 : 0;
    writer_context->failed = true;
    return 1; /* stops the run */
}

/* The exit status of a table that failed to open or survey: a resource
 * that ran out is a failed run, bad input the user's to fix. */
int table_failure_status(const CsvTable& table) {
    return table.failure() == CsvFailure::RESOURCE ? EXIT_RUN_FAILED : EXIT_USAGE;
}

/* The files --describe reads: the file itself when it exists (a name may
 * hold brackets), else the files its pattern matches, in sorted order. */
bool source_files(const std::string& pattern, std::vector<std::string>* paths, std::string* error) {
    struct stat status;
    if (pattern == "-" || stat(pattern.c_str(), &status) == 0) {
        *paths = {pattern};
        return true;
    }
    return expand_csv_glob(pattern, paths, error);
}

/* Opens the files of each FROM of `select` and its subqueries (the parser
 * has expanded patterns into the list of files) into plan->tables, once
 * per list, with the list in plan->table_files, where the planner finds
 * it.  A delimiter that was detected other than a comma is stated.  An
 * empty name is left to the planner, which points at it.  Returns the exit
 * status: EXIT_OK, or the failure's when a table cannot be opened. */
int open_sources(Select* select, QueryPlan* plan, FILE* err);

int open_sources(Expr* expr, QueryPlan* plan, FILE* err) {
    int status = expr->subquery ? open_sources(expr->subquery.get(), plan, err) : EXIT_OK;
    for (auto& operand : expr->operands)
        if (status == EXIT_OK) status = open_sources(operand.get(), plan, err);
    return status;
}

int open_sources(Select* select, QueryPlan* plan, FILE* err) {
    const bool named = !select->source_paths.empty() && !select->source_paths.front().empty();
    bool known = false;
    for (const auto& files : plan->table_files) known = known || files == select->source_paths;
    if (named && !known) {
        std::string error;
        auto made = std::make_unique<CsvTable>();
        if (!made->open(select->source_paths, &error)) {
            fprintf(err, "sqxsum: error: %s\n", error.c_str());
            return table_failure_status(*made);
        }
        if (made->delimiter_detected() && !made->delimiter_note().empty())
            fprintf(err, "sqxsum: note: %s\n", made->delimiter_note().c_str());
        plan->table_files.push_back(select->source_paths);
        plan->tables.push_back(std::move(made));
    }
    int status = EXIT_OK;
    for (SelectItem& item : select->items)
        if (status == EXIT_OK) status = open_sources(item.expr.get(), plan, err);
    if (select->where && status == EXIT_OK) status = open_sources(select->where.get(), plan, err);
    if (select->having && status == EXIT_OK) status = open_sources(select->having.get(), plan, err);
    for (OrderItem& order : select->order_by)
        if (order.expr && status == EXIT_OK) status = open_sources(order.expr.get(), plan, err);
    return status;
}

/* Why the first source read of the statement failed.  The scan's close
 * rewinds its reader, which forgets the kind, so the runner hands the
 * processor the scan's routines with a next that notes it first. */
std::atomic<CsvFailure> first_source_failure{CsvFailure::NONE};

int32_t next_noting_failure(SqlSource* source, uint8_t* row, char* message, int32_t size) {
    const int32_t status = CsvScanSource::next(source, row, message, size);
    if (status < 0) {
        const CsvScanSource* self = static_cast<const CsvScanSource*>(source->state);
        CsvFailure none = CsvFailure::NONE;
        if (self->reader) first_source_failure.compare_exchange_strong(none, self->reader->failure());
    }
    return status;
}

const SqlSourceRoutines NOTING_SCAN_ROUTINES = {&CsvScanSource::open, &next_noting_failure,
                                                &CsvScanSource::close, &CsvScanSource::take_rows};

void note_source_failures(QueryPlan* plan) {
    first_source_failure = CsvFailure::NONE;
    for (const auto& source : plan->sources)
        if (source->source.routines == &CSV_SCAN_ROUTINES) source->source.routines = &NOTING_SCAN_ROUTINES;
    /* the scans that the added statistics' wrappers read */
    replace_wrapped_scan_routines(plan, &CSV_SCAN_ROUTINES, &NOTING_SCAN_ROUTINES);
}

/* What --describe lays out: for each column of the file, its name, type and
 * where its statistics lie among the statement's output columns. */
struct DescribedColumn {
    std::string name;
    bool numeric = false;
    size_t first = 0; /* its missing count's output column; then those of DESCRIBE_STATISTICS */
};

/* The statistics of a numeric column, in the order of the output. */
const char* const DESCRIBE_STATISTICS[] = {"mean",   "std_deviation",     "minimum", "quantile(%, 0.25)",
                                           "median", "quantile(%, 0.75)", "maximum", "t_probability"};
constexpr size_t DESCRIBE_NUMBERS = 10; /* rows, missing, then DESCRIBE_STATISTICS */

/* Turns the describe statement's one row (count(*), then each column's
 * statistics) into one row per column for the real writer. */
class DescribeWriter : public ResultWriter {
public:
    DescribeWriter(std::unique_ptr<ResultWriter> writer, std::vector<DescribedColumn> described)
        : writer_(std::move(writer)), described_(std::move(described)) {}

    bool begin(const std::vector<OutputColumn>& columns) override {
        statement_columns_ = columns;
        int32_t name_width = 1;
        for (const DescribedColumn& column : described_)
            name_width = std::max(name_width, static_cast<int32_t>(column.name.size()));
        const char* numbers[DESCRIBE_NUMBERS] = {"rows", "missing", "mean", "std", "min",
                                                 "q1",   "median",  "q3",   "max", "t_probability"};
        int32_t offset = 0;
        for (const char* name : numbers) {
            layout_.push_back({name, VALUE_TYPE_NUMERIC, offset, 8});
            offset += 8;
        }
        layout_.insert(layout_.begin(), {{"column", VALUE_TYPE_CHAR, offset, name_width},
                                         {"type", VALUE_TYPE_CHAR, offset + name_width, 9}});
        row_.assign(static_cast<size_t>(offset + name_width + 9), ' ');
        return forward(writer_->begin(layout_));
    }

    bool row(const uint8_t* row) override {
        for (const DescribedColumn& column : described_) {
            uint64_t numbers[DESCRIBE_NUMBERS];
            numbers[0] = value(row, 0);
            for (size_t i = 1; i < DESCRIBE_NUMBERS; ++i)
                numbers[i] = i == 1 || column.numeric ? value(row, column.first + i - 1) : MISSING_VALUE_BITS;
            memcpy(row_.data(), numbers, sizeof numbers);
            const OutputColumn& name = layout_[0];
            const OutputColumn& type = layout_[1];
            std::fill(row_.begin() + name.offset, row_.end(), ' ');
            memcpy(row_.data() + name.offset, column.name.data(), column.name.size());
            const char* type_name = column.numeric ? "numeric" : "character";
            memcpy(row_.data() + type.offset, type_name, strlen(type_name));
            if (!writer_->row(row_.data())) return forward(false);
        }
        return true;
    }

    bool end() override { return forward(writer_->end()); }

private:
    uint64_t value(const uint8_t* row, size_t column) const {
        uint64_t bits;
        memcpy(&bits, row + statement_columns_[column].offset, sizeof bits);
        return bits;
    }
    bool forward(bool ok) {
        if (!ok) {
            error_ = writer_->error();
            write_failed_ = writer_->write_failed();
        }
        return ok;
    }

    std::unique_ptr<ResultWriter> writer_;
    std::vector<DescribedColumn> described_;
    std::vector<OutputColumn> statement_columns_;
    std::vector<OutputColumn> layout_; /* name and type first, the numbers' bytes first in the row */
    std::vector<uint8_t> row_;
};

/* A name or string literal of the query language, quoted with `quote`. */
std::string quoted(const std::string& text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

int run_planned(const std::string& text, const RunSettings& settings, QueryPlan* prepared,
                const std::vector<DescribedColumn>* described);

}  // namespace

int run_statement(const std::string& text, const RunSettings& settings) {
    QueryPlan plan;
    return run_planned(text, settings, &plan, nullptr);
}

int run_describe(const std::string& path, const RunSettings& settings) {
    FILE* err = settings.err;
    QueryPlan plan;
    auto table = std::make_unique<CsvTable>();
    std::string error;
    std::vector<std::string> paths;
    if (!source_files(path, &paths, &error) || !table->open(paths, &error)) {
        fprintf(err, "sqxsum: error: %s\n", error.c_str());
        return table_failure_status(*table);
    }
    if (table->delimiter_detected() && !table->delimiter_note().empty())
        fprintf(err, "sqxsum: note: %s\n", table->delimiter_note().c_str());
    for (CsvColumn& column : table->columns()) column.used = true;
    {
        ProgressLine progress(err, !settings.quiet);
        progress.set_total(table->file_bytes());
        if (!table->survey([&progress](const char* phase, uint64_t bytes,
                                       uint64_t rows) { progress.update(phase, bytes, rows); },
                           &error)) {
            progress.clear();
            fprintf(err, "sqxsum: error: %s\n", error.c_str());
            return table_failure_status(*table);
        }
    }
    /* One statement over all columns: count(*), then each column's missing
     * count and, for a numeric column, its mean, std, min, max and t
     * probability. */
    std::vector<DescribedColumn> described;
    std::string query = "SELECT count(*)";
    size_t output_column = 1;
    for (const CsvColumn& column : table->columns()) {
        const std::string name = quoted(column.name, '"');
        described.push_back({column.name, column.numeric, output_column});
        query += ", missing_count(" + name + ")";
        ++output_column;
        if (!column.numeric) continue;
        for (const char* statistic : DESCRIBE_STATISTICS) {
            const std::string call = statistic;
            const size_t hole = call.find('%');
            query += ", " + (hole == std::string::npos ? call + "(" + name + ")"
                                                       : call.substr(0, hole) + name + call.substr(hole + 1));
        }
        output_column += std::size(DESCRIBE_STATISTICS);
    }
    query += " FROM " + quoted(table->path(), '\''); /* where the planner finds the table */
    plan.table_files.push_back({table->path()});
    plan.tables.push_back(std::move(table));
    return run_planned(query, settings, &plan, &described);
}

namespace {

int run_planned(const std::string& text, const RunSettings& settings, QueryPlan* prepared,
                const std::vector<DescribedColumn>* described) {
    FILE* err = settings.err;
    PhaseTimes times;
    QueryError query_error;
    std::unique_ptr<Select> select = parse_query(text, &query_error);
    times.end("parse");
    if (!select) {
        fprintf(err, "sqxsum: error: %s\n", describe_query_error(text, query_error).c_str());
        return EXIT_USAGE;
    }

    QueryPlan& plan = *prepared;
    if (plan.tables.empty()) {
        const int status = open_sources(select.get(), &plan, err);
        if (status != EXIT_OK) return status;
    }
    ProgressLine progress(err, !settings.quiet);
    for (const auto& table : plan.tables)
        if (table->path() == select->source_path) progress.set_total(table->file_bytes());
    PlanSettings plan_settings;
    plan_settings.block_size = settings.block_size;
    plan_settings.memory_budget = settings.memory_budget;
    plan_settings.route_rows = true;
    plan_settings.progress = [&progress, &times](const char* phase, uint64_t bytes, uint64_t rows) {
        times.pass(phase);
        progress.update(phase, bytes, rows);
    };
    /* Messages of the planning (a processor call that failed) are held and
     * printed with the error; no group is current yet. */
    MessageReport plan_report{err, &progress, nullptr, {}, {}};
    void* previous_plan_context = nullptr;
    VIMSGSINK previous_plan_sink = vimsgsink(&report_message, &plan_report, &previous_plan_context);
    const bool planned = plan_query(text, *select, plan_settings, &plan);
    vimsgsink(previous_plan_sink, previous_plan_context, nullptr);
    if (!planned) {
        progress.clear();
        for (const std::string& message : plan_report.errors) fprintf(err, "%s\n", message.c_str());
        switch (plan.failure) {
        case PlanFailure::QUERY:
            fprintf(err, "sqxsum: error: %s\n", describe_query_error(text, plan.query_error).c_str());
            return EXIT_USAGE;
        case PlanFailure::INPUT:
            fprintf(err, "sqxsum: error: %s\n", plan.message.c_str());
            for (const auto& table : plan.tables)
                if (table->failure() != CsvFailure::NONE) return table_failure_status(*table);
            return EXIT_USAGE;
        default:
            fprintf(err, "sqxsum: error: the plan cannot be made: %s\n", plan.message.c_str());
            return EXIT_RUN_FAILED;
        }
    }
    times.end("plan");
    for (const std::string& message : plan_report.errors) fprintf(err, "%s\n", message.c_str());
    if (!plan.remerge_column.empty() && !settings.quiet)
        fprintf(err,
                "sqxsum: note: column \"%s\" is neither grouped nor summarised, so every row comes out "
                "with its group's statistics (remerge)\n",
                plan.remerge_column.c_str());
    if (settings.explain) {
        fputs(plan.outline().c_str(), settings.out);
        return EXIT_OK;
    }
    if (const int32_t ranges = range_count(plan); ranges > 1) { /* grouped statements in key ranges */
        const int ranged = run_in_ranges(text, *select, plan, plan_settings, settings, ranges,
                                         [&progress] { progress.clear(); });
        if (ranged >= 0) return ranged;
    }
    plan.routing.reset(); /* the serial run reads the input itself */

    std::unique_ptr<ResultWriter> writer = make_result_writer(settings.output, settings.out);
    if (described != nullptr) writer = std::make_unique<DescribeWriter>(std::move(writer), *described);
    if (!writer->begin(plan.columns)) {
        if (writer->write_failed()) return EXIT_RUN_FAILED;
        fprintf(err, "sqxsum: error: the output failed: %s\n", writer->error().c_str());
        return EXIT_RUN_FAILED;
    }
    MessageReport report{err, &progress, &plan, {}, {}};
    void* previous_context = nullptr;
    VIMSGSINK previous = vimsgsink(&report_message, &report, &previous_context);
    WriterContext writer_context{writer.get(), false, plan.offset, plan.limit};
    SqlDriverResult result;
    note_source_failures(&plan);
    sql_driver_run(plan.statement, plan.root, &consume_row, &writer_context, &result);
    times.end("run");
    vimsgsink(previous, previous_context, nullptr);
    progress.clear();
    for (const auto& [key, count] : report.notes) {
        if (count <= NOTE_REPEATS) continue;
        const size_t space = key.find(' ');
        fprintf(err, "sqxsum: note 375-%s: %d more like the above for %s\n", key.substr(0, space).c_str(),
                count - NOTE_REPEATS, key.substr(space + 1).c_str());
    }

    const std::string source_error = plan.source_error();
    if (result.status != 0) {
        fflush(settings.out);
        if (!source_error.empty()) {
            for (const std::string& message : report.errors)
                if (message.find(source_error) == std::string::npos) fprintf(err, "%s\n", message.c_str());
            fprintf(err, "sqxsum: error: %s\n", source_error.c_str());
            return first_source_failure == CsvFailure::RESOURCE ? EXIT_RUN_FAILED : EXIT_USAGE;
        }
        for (const std::string& message : report.errors) fprintf(err, "%s\n", message.c_str());
        fprintf(err, "sqxsum: error: the statement failed: %s\n", result.message);
        return EXIT_RUN_FAILED;
    }
    const int status = finish_output(*writer, writer_context.failed, report.errors, err);
    times.end("output");
    return status;
}

}  // namespace

int finish_output(ResultWriter& writer, bool write_failed, const std::vector<std::string>& messages,
                  FILE* err) {
    for (const std::string& message : messages) fprintf(err, "%s\n", message.c_str());
    const bool written = !write_failed && writer.end();
    if (!written && writer.write_failed()) return EXIT_RUN_FAILED; /* reported where the output is closed */
    if (!written) {
        fprintf(err, "sqxsum: error: the statement failed: %s; the output is incomplete\n",
                writer.error().c_str());
        return EXIT_RUN_FAILED;
    }
    return EXIT_OK;
}

}  // namespace sqxsum
