/* runner.h - one sqxsum statement from query text to written rows: parse,
 * plan, run with the statement driver, write, and report.
 *
 * Exit statuses:
 *   0  the statement ran and its rows were written
 *   1  the statement failed while running (its messages are printed), or
 *      the summary module cannot be loaded
 *   2  a usage, query or input error (nothing was run, or a source file
 *      turned out malformed while it was read)
 * Running out of memory or threads, reading the input included, is 1.
 * The summary module must be loaded before run_statement is called.
 */
#ifndef SQXSUM_RUNNER_H
#define SQXSUM_RUNNER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "result_writer.h"

namespace sqxsum {

enum { EXIT_OK = 0, EXIT_RUN_FAILED = 1, EXIT_USAGE = 2 };

struct RunSettings {
    OutputSettings output;
    int32_t block_size = 0;   /* 0: the processor's default */
    size_t memory_budget = 0; /* 0: the processor's default */
    bool quiet = false;       /* no progress line */
    bool explain = false;     /* print the plan outline instead of running */
    FILE* out = stdout;
    FILE* err = stderr;
};

/* The end of a statement's output: its held messages printed, then the
 * writer ended (unless writing failed already); the exit status, with the
 * message of a writer that could not finish. */
int finish_output(ResultWriter& writer, bool write_failed, const std::vector<std::string>& messages,
                  FILE* err);

/* Runs the statement `text`; returns the exit status.  The caller flushes
 * and closes settings.out and reports a failed write. */
int run_statement(const std::string& text, const RunSettings& settings);

/* Describes the file at `path`: one row per column with its name, type
 * (numeric or character), row count and missing count and, for a numeric
 * column, its mean, standard deviation, minimum, maximum and t probability,
 * all computed by one summary statement over every column. */
int run_describe(const std::string& path, const RunSettings& settings);

}  // namespace sqxsum

#endif
