/* statement_outcome.h - runs one statement in-process, as the program would,
 * and keeps its exit status, output and messages; the fuzz harness of whole
 * statements and the metamorphic test compare such outcomes across
 * settings.  The module must be loaded first. */
#ifndef TESTS_SUPPORT_STATEMENT_OUTCOME_H
#define TESTS_SUPPORT_STATEMENT_OUTCOME_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "runner.h"

struct StatementOutcome {
    int status = -1;
    std::string out;
    std::string err;
    bool operator==(const StatementOutcome&) const = default;
};

/* The whole of a temporary stream, from its start. */
inline std::string read_whole_stream(FILE* file) {
    std::string text;
    rewind(file);
    char buffer[8192];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

/* Runs `query` with `settings`, its output and messages going to temporary
 * streams (settings.out and settings.err are replaced). */
inline StatementOutcome run_statement_outcome(const std::string& query, sqxsum::RunSettings settings) {
    settings.out = tmpfile();
    settings.err = tmpfile();
    if (settings.out == nullptr || settings.err == nullptr) abort();
    StatementOutcome outcome;
    outcome.status = sqxsum::run_statement(query, settings);
    outcome.out = read_whole_stream(settings.out);
    outcome.err = read_whole_stream(settings.err);
    fclose(settings.out);
    fclose(settings.err);
    return outcome;
}

#endif
