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

#include <chrono>
#include <vector>

#include "planner.h"
#include "query.h"
#include "range_runner.h"
#include "sqldriver.h"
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
    if (kind == VI_MSG_LOG && group == 375) {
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
        const std::string where = insert != nullptr ? report->plan->current_group(insert) : "";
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
};

int32_t consume_row(void* context, const uint8_t* row, int32_t) {
    WriterContext* writer_context = static_cast<WriterContext*>(context);
    if (writer_context->writer->row(row)) return 0;
    writer_context->failed = true;
    return 1; /* stops the run */
}

}  // namespace

int run_statement(const std::string& text, const RunSettings& settings) {
    FILE* err = settings.err;
    PhaseTimes times;
    QueryError query_error;
    std::unique_ptr<Select> select = parse_query(text, &query_error);
    times.end("parse");
    if (!select) {
        fprintf(err, "sqxsum: error: %s\n", describe_query_error(text, query_error).c_str());
        return EXIT_USAGE;
    }

    ProgressLine progress(err, !settings.quiet);
    struct stat source_status;
    if (select->source_path != "-" && stat(select->source_path.c_str(), &source_status) == 0 &&
        S_ISREG(source_status.st_mode))
        progress.set_total(static_cast<uint64_t>(source_status.st_size));
    PlanSettings plan_settings;
    plan_settings.block_size = settings.block_size;
    plan_settings.memory_budget = settings.memory_budget;
    plan_settings.progress = [&progress, &times](const char* phase, uint64_t bytes, uint64_t rows) {
        times.pass(phase);
        progress.update(phase, bytes, rows);
    };
    QueryPlan plan;
    if (!plan_query(text, *select, plan_settings, &plan)) {
        progress.clear();
        switch (plan.failure) {
        case PlanFailure::QUERY:
            fprintf(err, "sqxsum: error: %s\n", describe_query_error(text, plan.query_error).c_str());
            return EXIT_USAGE;
        case PlanFailure::INPUT:
            fprintf(err, "sqxsum: error: %s\n", plan.message.c_str());
            return EXIT_USAGE;
        default:
            fprintf(err, "sqxsum: error: the plan cannot be made: %s\n", plan.message.c_str());
            return EXIT_RUN_FAILED;
        }
    }
    times.end("plan");
    if (settings.explain) {
        fputs(plan.outline().c_str(), settings.out);
        return EXIT_OK;
    }
    if (const int32_t ranges = range_count(plan); ranges > 1) { /* grouped statements in key ranges */
        const int ranged = run_in_ranges(text, *select, plan, plan_settings, settings, ranges,
                                         [&progress] { progress.clear(); });
        if (ranged >= 0) return ranged;
    }

    std::unique_ptr<ResultWriter> writer = make_result_writer(settings.output, settings.out);
    if (!writer->begin(plan.columns)) {
        if (writer->write_failed()) return EXIT_RUN_FAILED;
        fprintf(err, "sqxsum: error: the output failed: %s\n", writer->error().c_str());
        return EXIT_RUN_FAILED;
    }
    MessageReport report{err, &progress, &plan, {}, {}};
    void* previous_context = nullptr;
    VIMSGSINK previous = vimsgsink(&report_message, &report, &previous_context);
    WriterContext writer_context{writer.get(), false};
    SqlDriverResult result;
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
            return EXIT_USAGE;
        }
        for (const std::string& message : report.errors) fprintf(err, "%s\n", message.c_str());
        fprintf(err, "sqxsum: error: the statement failed: %s\n", result.message);
        return EXIT_RUN_FAILED;
    }
    for (const std::string& message : report.errors) fprintf(err, "%s\n", message.c_str());
    const bool written = !writer_context.failed && writer->end();
    times.end("output");
    if (!written && writer->write_failed()) return EXIT_RUN_FAILED; /* reported where the output is closed */
    if (!written) {
        fprintf(err, "sqxsum: error: the statement failed: %s; the output is incomplete\n",
                writer->error().c_str());
        return EXIT_RUN_FAILED;
    }
    return EXIT_OK;
}

}  // namespace sqxsum
