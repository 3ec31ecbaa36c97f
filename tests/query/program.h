/* program.h - runs the sqxsum program for the end-to-end tests: writes
 * fixture files into a fresh directory, runs the built binary there with
 * the given arguments and standard input, and returns its exit status,
 * standard output and standard error. */
#ifndef SQXSUM_TEST_PROGRAM_H
#define SQXSUM_TEST_PROGRAM_H

#include <string>
#include <utility>
#include <vector>

struct ProgramResult {
    int status = -1; /* exit status; -1 when the program did not exit normally */
    std::string out;
    std::string err;
};

/* A fresh directory under the test's temporary area, removed at exit. */
std::string fresh_directory();
/* Writes `text` to `directory`/`name`. */
void write_file(const std::string& directory, const std::string& name, const std::string& text);
/* Runs sqxsum with `arguments` in `directory`, feeding `input` on stdin;
 * with `stdout_path`, standard output goes to that file (result.out is
 * then empty). */
ProgramResult run_program(const std::string& directory, const std::vector<std::string>& arguments,
                          const std::string& input = "", const std::string& stdout_path = "");

/* Splits CSV output into records of fields (RFC 4180 quoting). */
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

#endif
