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
/* Writes `text` to `directory`/`name`, making the folders of a name like
 * "parts/a.csv". */
void write_file(const std::string& directory, const std::string& name, const std::string& text);
/* Runs sqxsum with `arguments` in `directory`, feeding `input` on stdin;
 * with `stdout_path`, standard output goes to that file (result.out is
 * then empty). */
ProgramResult run_program(const std::string& directory, const std::vector<std::string>& arguments,
                          const std::string& input = "", const std::string& stdout_path = "");

/* How a run gets its input beyond the arguments. */
struct ProgramInput {
    std::string input;        /* standard input */
    bool input_piped = false; /* through a pipe rather than a regular file */
    std::string stdout_path;  /* as for run_program */
    /* named pipes made in the directory, each fed its text by a writer
     * process (which is ended if the program never opens the pipe) */
    std::vector<std::pair<std::string, std::string>> fifos;
};

ProgramResult run_program(const std::string& directory, const std::vector<std::string>& arguments,
                          const ProgramInput& input);

/* Splits CSV output into records of fields (RFC 4180 quoting). */
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

#endif
