/* program - running the sqxsum binary (SQXSUM_PROGRAM, set by the build)
 * in a scratch directory with fork and exec. */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Gives the whole file as bytes. A file that cannot be opened yields an empty string, so a caller
// cannot tell it from an empty one.
std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Directories made so far in this process; fresh_directory adds to it and remove_created empties
// the disk of them at exit.
std::vector<std::string> created;

void remove_created() {
    for (const std::string& directory : created) {
        const std::string command = "rm -rf '" + directory + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", directory.c_str());
    }
}

}  // namespace

// Takes TMPDIR as the base, or /tmp when it is unset or empty. mkdtemp replaces the XXXXXX in
// place, so the pattern itself becomes the name returned.
std::string fresh_directory() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sqxsum-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    // The list is empty only before the first directory is added, so the handler is registered
    // once; testing after the push would never register it.
    if (created.empty()) atexit(remove_created);
    created.push_back(pattern);
    return pattern;
}

void write_file(const std::string& directory, const std::string& name, const std::string& text) {
    // Makes each parent in turn: for "a/b/c.csv" first "a", then "a/b". The result of mkdir is
    // ignored because a folder may already exist from an earlier file.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        mkdir((directory + "/" + name.substr(0, slash)).c_str(), 0700);
    std::ofstream file(directory + "/" + name, std::ios::binary);
    file << text;
}

ProgramResult run_program(const std::string& directory, const std::vector<std::string>& arguments,
                          const std::string& input, const std::string& stdout_path) {
    ProgramInput given;
    given.input = input;
    given.stdout_path = stdout_path;
    return run_program(directory, arguments, given);
}

namespace {

/* A child process that writes `text` to the descriptor it opens, then exits. */
pid_t start_writer(const std::string& path, int descriptor, const std::string& text) {
    const pid_t writer = fork();
    if (writer != 0) return writer;
    signal(SIGPIPE, SIG_DFL);
    // Opening a named pipe for writing blocks until a reader opens it, which is why this happens
    // in the child and not in the test process.
    if (descriptor < 0) descriptor = open(path.c_str(), O_WRONLY);
    if (descriptor < 0) _exit(127);
    size_t at = 0;
    // write may take only part of the text, so the loop goes on from the first unwritten byte.
    while (at < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + at, text.size() - at);
        if (wrote <= 0) _exit(1);
        at += static_cast<size_t>(wrote);
    }
    // _exit skips the atexit handlers inherited through fork; with exit the child would run
    // remove_created and delete directories the tests still use.
    _exit(0);
}

}  // namespace

// Writers start first, then the program; it is waited for before the writers are ended, and the
// output files are read last.
ProgramResult run_program(const std::string& directory, const std::vector<std::string>& arguments,
                          const ProgramInput& given) {
    if (!given.input_piped) write_file(directory, ".stdin", given.input);
    const std::string out_path = given.stdout_path.empty() ? directory + "/.stdout" : given.stdout_path;
    const std::string err_path = directory + "/.stderr";
    std::vector<pid_t> writers;
    int input_pipe[2] = {-1, -1};
    if (given.input_piped) {
        if (pipe(input_pipe) != 0) abort();
        writers.push_back(start_writer("", input_pipe[1], given.input));
        // The parent's write end must be closed before the next forks, or a copy left open would
        // keep the program from seeing end of input.
        close(input_pipe[1]);
    }
    for (const auto& [name, text] : given.fifos) {
        const std::string path = directory + "/" + name;
        if (mkfifo(path.c_str(), 0600) != 0) abort();
        writers.push_back(start_writer(path, -1, text));
    }
    const pid_t child = fork();
    if (child == 0) {
        // Done before the opens, so ".stdin" and a relative stdout_path are found in the test
        // directory.
        if (chdir(directory.c_str()) != 0) _exit(127);
        const int in = given.input_piped ? input_pipe[0] : open(".stdin", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SQXSUM_PROGRAM));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(SQXSUM_PROGRAM, argv.data());
        // Reached only when execv fails; the caller then sees status 127.
        _exit(127);
    }
    if (input_pipe[0] >= 0) close(input_pipe[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A finished writer keeps its process id until waitpid collects it, so the signal cannot hit
    // an unrelated process.
    for (const pid_t writer : writers) {
        kill(writer, SIGKILL); /* a writer whose pipe the program left unread */
        waitpid(writer, nullptr, 0);
    }
    ProgramResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (given.stdout_path.empty()) result.out = read_all(out_path);
    result.err = read_all(err_path);
    return result;
}

// Goes through the text once, with `quoted` telling whether commas and newlines are data. An empty
// line gives a record of one empty field; empty text gives no records.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one: "a""b" in quotes becomes a"b. The
            // extra step skips the second quote.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
            continue;
        }
        any = true;
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
        } else if (c == '\n') {
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field.clear();
            any = false;
        } else {
            field.push_back(c);
        }
    }
    // Keeps a last line without a newline: "a,b" still gives one record, while "a,b\n" adds
    // nothing here because the newline cleared `any`.
    if (any) {
        record.push_back(field);
        records.push_back(record);
    }
    return records;
}
