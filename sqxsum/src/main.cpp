/* main - the sqxsum program: summary statistics over CSV files with a small
 * SQL.  Reads the options and the query, loads the summary module as the
 * host does (sql_processor_start, then viload of QIVSQXS), runs the
 * statement (runner.h) and closes its output, reporting a failed write.
 *
 * The module is found through $SQXSUM_MODULE, else next to the program:
 * ../lib/sqxsum/libqivsqxs.so (installed) or ../lib/libqivsqxs.so (the
 * build tree).
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "csv_source.h"
#include "query.h"
#include "extra_statistics.h"
#include "runner.h"
#include "expression.h"
#include "statistics.h"
#include "executor.h"
#include "viload.h"

#ifndef SQXSUM_MODULE_SUBDIR
// A path relative to the program's own directory. load_module joins it to its neighbours as
// adjacent string literals, so an override from the build must itself be a quoted string.
#define SQXSUM_MODULE_SUBDIR "../lib/sqxsum"
#endif

namespace {

// Ends with the heading of the summary functions, because usage_text appends their names right
// after it. The ranges quoted here are plain text: the limits that count are the checks in run,
// and both must be changed together.
const char* const USAGE_HEAD =
    "usage: sqxsum [options] 'QUERY'\n"
    "       sqxsum [options] -f query.sql\n"
    "       sqxsum [options] --describe FILE\n"
    "\n"
    "Runs one summary query over a CSV file, for example\n"
    "  sqxsum \"SELECT site, count(*), mean(offset), t_probability(offset)\n"
    "          FROM 'examples/measurements.csv' GROUP BY site\"\n"
    "\n"
    "options:\n"
    "  -f FILE             read the query from FILE ('-': standard input)\n"
    "  --format FORMAT     table (default), line, csv or json\n"
    "  --digits N          significant digits of numbers that are not whole (1 to 17;\n"
    "                      0: the shortest exact form); default 10 in table and line\n"
    "                      output, exact in csv and json\n"
    "  --null TEXT         text of missing values in table, line and csv output\n"
    "                      (default: . and .A to .Z; --null '' for other tools)\n"
    "  --output FILE       write the result to FILE (replaced only when the query succeeds)\n"
    "  --block-size BYTES  block size of the row-block stores, 64 to 64M (default 64K)\n"
    "  --memory BYTES      memory for stores and sorts before they spill to a\n"
    "                      temporary file, 4K to 2G (default 512M)\n"
    "  --threads N         threads that parse input, run a grouped query's key ranges\n"
    "                      and format output (default: processors)\n"
    "  --delimiter C       the field delimiter: one character, \\t for a tab (default:\n"
    "                      detected from the first lines among , tab ; and |)\n"
    "  --no-header         the files have no header row: columns are column1, column2, ...\n"
    "  --missing T[,T...]  texts that read as the missing value, e.g. NA,NaN,NULL,-\n"
    "  --describe FILE     one row per column of FILE: its type, rows, missing values\n"
    "                      and, for numbers, mean, std, min, quartiles, median, max\n"
    "                      and t probability\n"
    "  --explain           print the plan instead of running it\n"
    "  --quiet             no progress line and no remerge note\n"
    "  --help              this text\n"
    "  --version           the program's version\n"
    "BYTES may end in K, M or G (powers of 1024).\n"
    "\n"
    "query:\n"
    "  SELECT item [, ...] | * FROM 'file.csv' [, ...] [[AS] name]\n"
    "    [WHERE condition] [GROUP BY expression [, ...]] [HAVING condition]\n"
    "    [ORDER BY output-column [ASC | DESC] [, ...]] [LIMIT n [OFFSET m]]\n"
    "  item: expression [[AS] alias]; expressions combine columns (\"any name\" in\n"
    "  double quotes), numbers, 'strings', the missing values . and .A to .Z,\n"
    "  + - * / ||, = <> < <= > >=, AND OR NOT, IS [NOT] MISSING, [NOT] IN (...),\n"
    "  [NOT] BETWEEN a AND b, [NOT] LIKE 'p%_', CASE WHEN c THEN v [ELSE v] END,\n"
    "  CAST(x AS NUMERIC | CHAR), scalar and summary functions and scalar\n"
    "  subqueries (SELECT ...).  A plain column beside summary functions\n"
    "  gives every row with its group's statistics (remerge).  'file.csv' may be\n"
    "  a pattern such as 'parts/*.csv' (the files in sorted order, one header),\n"
    "  '-' for standard input, or a .gz or .zst file.\n"
    "\n"
    "summary functions (f(x) or f(DISTINCT x)):\n";

// Follows the last generated list in usage_text, hence the empty line at its start.
const char* const USAGE_TAIL =
    "\n"
    "exit status: 0 success, 1 the statement failed while running (memory or\n"
    "threads ran out included), 2 a usage, query or input error\n"
    "More: man sqxsum, or the README.\n";

/* Appends `names` to `text` as lines of at most 78 columns. */
void append_names(const std::vector<std::string>& names, std::string* text) {
    // The line starts with one space and each name brings another, which gives the two-space
    // indent of the lists.
    std::string line = " ";
    for (const std::string& function : names) {
        // The 2 counts the space before the name and one column to spare, so a wrapped line holds
        // at most 77 characters: at 70, a name of 6 still fits (78) and a name of 7 starts a new
        // line. Names are not split.
        if (line.size() + function.size() + 2 > 78) {
            *text += line + "\n";
            line = " ";
        }
        line += " " + function;
    }
    *text += line + "\n";
}

// Builds the --help text from the fixed head and tail and three lists read from the function
// tables, so that a function added to a table shows up here without a change to the text. One
// vector is reused and must be emptied after each list.
std::string usage_text() {
    std::string text = USAGE_HEAD;
    std::vector<std::string> names;
    for (const SqlStatistic& statistic : SQL_STATISTICS) {
        names.push_back(statistic.name);
        for (const char* alias : statistic.aliases)
            if (alias != nullptr) names.push_back(alias);
    }
    append_names(names, &text);
    names.clear();
    // Relies on the codes being consecutive from EXTRA_STAT_MEDIAN up to EXTRA_STAT_END. A code
    // without a table entry is passed over, and the usage form is shown because several of these
    // take more than one argument.
    for (int32_t code = sqxsum::EXTRA_STAT_MEDIAN; code < sqxsum::EXTRA_STAT_END; ++code)
        if (const sqxsum::ExtraStatistic* statistic = sqxsum::extra_statistic(code))
            names.push_back(statistic->usage);
    text += "computed by sqxsum (also per group):\n";
    append_names(names, &text);
    names.clear();
    // The table ends at the entry whose function code is 0. An entry with a null name does not end
    // it; it is only left out of the list.
    for (const SqlFunctionInfo* function = sql_functions(); function->function != 0; ++function)
        if (function->name != nullptr) names.push_back(function->name);
    text += "scalar functions:\n";
    append_names(names, &text);
    return text + USAGE_TAIL;
}

// Prints the message and returns the exit status, so that an option check in run can report and
// leave in one return statement.
int usage_error(const std::string& message) {
    fprintf(stderr, "sqxsum: %s\n(sqxsum --help shows the usage)\n", message.c_str());
    return sqxsum::EXIT_USAGE;
}

/* A byte count with an optional K, M or G suffix; false when malformed. */
bool parse_bytes(const char* text, uint64_t* value) {
    char* end = nullptr;
    // strtoull reports a number too large for its type only through errno and does not reset it on
    // success, so a value left by an earlier call would look like a failure.
    errno = 0;
    const unsigned long long number = strtoull(text, &end, 10);
    // end equal to text means that there were no digits at all. The minus is tested because
    // strtoull accepts a sign and wraps the number around: -18446744073709551615 would read as 1.
    if (end == text || errno != 0 || text[0] == '-') return false;
    uint64_t scale = 1;
    if (*end == 'K' || *end == 'k')
        scale = 1024, ++end;
    else if (*end == 'M' || *end == 'm')
        scale = 1024 * 1024, ++end;
    else if (*end == 'G' || *end == 'g')
        scale = 1024ull * 1024 * 1024, ++end;
    // Text after the suffix makes the count malformed, so 64KB fails where 64K gives 65536. The
    // division tests for overflow before the product is formed: with G the largest number accepted
    // is 17179869183, as one more would reach 2 to the power 64.
    if (*end != '\0' || number > UINT64_MAX / scale) return false;
    *value = number * scale;
    return true;
}

/* The --delimiter value: one byte, or \t (also "tab") for a tab. */
bool parse_delimiter(const std::string& value, char* delimiter) {
    // The shell passes a quoted \t as two characters, a backslash and a t, which is why this
    // compares with the escaped text and not with a real tab.
    if (value == "\\t" || value == "tab")
        *delimiter = '\t';
    else if (value.size() == 1)
        *delimiter = value[0];
    else
        return false;
    // A quote or a line end already has a meaning in CSV and cannot separate fields as well.
    // *delimiter may have been set when this returns false, so the caller must use it only after
    // true.
    return *delimiter != '"' && *delimiter != '\n' && *delimiter != '\r';
}

// Appends the whole file to *text, reading standard input to its end for "-". On false *text may
// hold the part read so far.
bool read_file(const char* path, std::string* text) {
    FILE* file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // It has to be asked before the stream is closed.
    const bool ok = !ferror(file);
    if (file != stdin) fclose(file);
    return ok;
}

/* Where the result goes.  A regular file (or a new one) is written under a
 * temporary name beside it and renamed over it when the query succeeded, so
 * that a failed query leaves no partial result in its place.  Anything else
 * (a symbolic link such as /dev/stdout, a pipe, a device), and a file in a
 * folder where no temporary file can be made, is written directly. */
struct OutputTarget {
    std::string path;      /* "" for standard output */
    std::string temporary; /* the name written, or "" */
    // Stays a usable stream at all times: open puts standard output back when it fails, so finish
    // can be called on every path out of run.
    FILE* file = stdout;

    // Tries the temporary file first and falls back to writing the path itself. On failure *error
    // holds the message and the target is standard output again.
    bool open(std::string* error) {
        struct stat status;
        // lstat looks at a symbolic link itself. With stat, a link to a regular file would pass
        // the test below, and the rename would replace the link instead of writing to the file it
        // points to.
        const bool exists = lstat(path.c_str(), &status) == 0;
        file = nullptr;
        if (!exists || S_ISREG(status.st_mode)) {
            // The temporary name lies in the same folder as the target, which keeps the later
            // rename within one file system. mkstemp overwrites the six X characters in place with
            // the name it chose.
            temporary = path + ".sqxsum-XXXXXX";
            const int descriptor = mkstemp(temporary.data());
            if (descriptor >= 0) {
                // The mask can be read only by setting it, so it is set to 0 and put back at once.
                const mode_t mask = umask(0);
                umask(mask);
                // mkstemp creates the file for its owner only, so the permissions must be set by
                // hand: those of the file being replaced, or what a new file would get, such as
                // 0644 under a mask of 022. If this or fdopen fails, file is still null and the
                // direct write below takes over.
                if (fchmod(descriptor, exists ? (status.st_mode & 07777) : (0666 & ~mask)) != 0 ||
                    (file = fdopen(descriptor, "wb")) == nullptr) {
                    close(descriptor);
                    unlink(temporary.c_str());
                }
            }
            // finish renames whatever name is left here, so it must be empty when the path is
            // written directly.
            if (file == nullptr) temporary.clear();
        }
        // This truncates an existing target at once, so on this path a query that fails later does
        // not leave the old contents in place.
        if (file == nullptr) file = fopen(path.c_str(), "wb");
        if (file == nullptr) {
            *error = "cannot write " + path + ": " + strerror(errno);
            file = stdout;
            return false;
        }
        return true;
    }

    /* Flushes and closes: a failed write or close (a full disk, a closed
     * pipe) turns a success into exit status 1 with a message. */
    int finish(int status) {
        // Buffered output may reach the disk only here, so a full disk can first show at this
        // flush. ferror adds failures of earlier writes.
        const bool failed = fflush(file) != 0 || ferror(file);
        // fclose may change errno, so the cause of the first failure is saved before it.
        const int saved = errno;
        const bool close_failed = fclose(file) != 0;
        const int close_errno = errno;
        if (failed || close_failed) {
            fprintf(stderr, "sqxsum: error: cannot write %s: %s\n",
                    path.empty() ? "the output" : path.c_str(), strerror(failed ? saved : close_errno));
            // Only a success is turned into a failure; a status that already reports an error
            // keeps its value.
            if (status == sqxsum::EXIT_OK) status = sqxsum::EXIT_RUN_FAILED;
        }
        if (!temporary.empty()) {
            // The rename comes after the close, when the contents are complete. Readers of the
            // path see either the old file or the whole new one.
            if (status == sqxsum::EXIT_OK && rename(temporary.c_str(), path.c_str()) != 0) {
                fprintf(stderr, "sqxsum: error: cannot write %s: %s\n", path.c_str(), strerror(errno));
                status = sqxsum::EXIT_RUN_FAILED;
            }
            // Also reached when the rename above has just failed, since that changes status;
            // either way the temporary file is not left behind.
            if (status != sqxsum::EXIT_OK) unlink(temporary.c_str());
        }
        return status;
    }
};

std::string directory_of_program() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return ".";
    // readlink does not end the text with a null byte, so the string is made from the returned
    // length.
    std::string path(self, static_cast<size_t>(length));
    // /usr/bin/sqxsum gives /usr/bin. A program in the root folder gives an empty string, which
    // still works because the callers append a path that starts with a slash.
    return path.substr(0, path.rfind('/'));
}

/* Loads the summary module; false with a message that says where it was
 * looked for and how to point the program at it. */
bool load_module() {
    std::vector<std::string> candidates;
    // The first variable that is set and not empty wins, and it then is the only candidate: the
    // places beside the program are not tried after it.
    for (const char* variable : {"SQXSUM_MODULE", "QIVSQXS_LIBRARY"}) {
        const char* configured = getenv(variable);
        if (configured != nullptr && *configured != '\0') {
            candidates.push_back(configured);
            break;
        }
    }
    if (candidates.empty()) {
        const std::string directory = directory_of_program();
        candidates.push_back(directory + "/" SQXSUM_MODULE_SUBDIR "/libqivsqxs.so");
        candidates.push_back(directory + "/../lib/libqivsqxs.so");
    }
    std::string tried;
    for (const std::string& path : candidates) {
        // Existence is tested only when there are several candidates. A single configured path
        // goes straight to viload, so that its own error text tells what is wrong with that path.
        if (candidates.size() > 1 && access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        VILOADED loaded;
        char error[512];
        if (viload(path.c_str(), "QIVSQXS", &loaded, error, sizeof error) == 0) return true;
        fprintf(stderr, "sqxsum: error: the summary module cannot be loaded: %s\n", error);
        // A library that exists but does not load ends the search; going on to the next candidate
        // would hide the reason.
        return false;
    }
    fprintf(stderr,
            "sqxsum: error: the summary module libqivsqxs.so is not installed next to the program "
            "(looked for %s); set SQXSUM_MODULE to its path\n",
            tried.c_str());
    return false;
}

// Global so that main can finish the output whichever return statement run leaves by.
OutputTarget output;

// Checks all options before it starts the processor, loads the module or creates the output file,
// so a usage error leaves nothing behind. It returns the exit status and leaves closing the output
// to main.
int run(int argc, char** argv) {
    sqxsum::RunSettings settings;
    sqxsum::CsvOptions csv_options;
    std::string describe_path;
    std::string query;
    bool have_query = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool inline_value = false;
        // Splits --format=csv into the option and its value. Only arguments that start with two
        // dashes are split, so an = inside a query stays untouched.
        if (argument.rfind("--", 0) == 0) {
            const size_t equals = argument.find('=');
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
                argument = argument.substr(0, equals);
                inline_value = true;
            }
        }
        // Gives the value after the = or else takes the next argument, moving i on so that the
        // loop does not read it again. The next argument is taken even if it starts with a dash,
        // as in --missing -.
        auto take_value = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // Options are handled from left to right, so a fault before --help is reported instead of
        // the help, and what follows it is not looked at.
        if (argument == "--help" || argument == "-h") {
            fputs(usage_text().c_str(), stdout);
            return sqxsum::EXIT_OK;
        }
        if (argument == "--version") {
            puts("sqxsum 1.0");
            return sqxsum::EXIT_OK;
        }
        if (argument == "--quiet" || argument == "-q") {
            settings.quiet = true;
        } else if (argument == "--explain") {
            settings.explain = true;
        } else if (argument == "--format") {
            if (!take_value()) return usage_error("--format needs a value: table, line, csv or json");
            if (value == "table")
                settings.output.format = sqxsum::OutputFormat::TABLE;
            else if (value == "line")
                settings.output.format = sqxsum::OutputFormat::LINE;
            else if (value == "csv")
                settings.output.format = sqxsum::OutputFormat::CSV;
            else if (value == "json")
                settings.output.format = sqxsum::OutputFormat::JSON;
            else
                return usage_error("unknown format \"" + value + "\" (table, line, csv or json)");
        } else if (argument == "--digits") {
            if (!take_value()) return usage_error("--digits needs a value");
            char* end = nullptr;
            const long digits = strtol(value.c_str(), &end, 10);
            // An empty value needs its own test: strtol would stop at its end and return 0, which
            // is a valid setting. A number too large for long comes back as the largest or
            // smallest long and fails the range test.
            if (value.empty() || *end != '\0' || digits < 0 || digits > sqxsum::MAX_DIGITS)
                return usage_error("--digits must be a whole number from 0 to 17, not \"" + value + "\"");
            settings.output.digits = static_cast<int32_t>(digits);
        } else if (argument == "--null") {
            if (!take_value()) return usage_error("--null needs a value (--null '' for an empty field)");
            // Kept apart from the text because an empty text is a valid choice and must differ
            // from the option not being given.
            settings.output.null_given = true;
            settings.output.null_text = value;
        } else if (argument == "--output") {
            // An empty path stands for standard output in OutputTarget, so an empty name is
            // refused here.
            if (!take_value() || value.empty()) return usage_error(argument + " needs a file name");
            output.path = value;
        } else if (argument == "--block-size" || argument == "--memory" || argument == "--threads") {
            if (!take_value()) return usage_error(argument + " needs a value");
            uint64_t bytes = 0;
            if (!parse_bytes(value.c_str(), &bytes))
                return usage_error(argument + ": \"" + value + "\" is not a count");
            if (argument == "--block-size") {
                if (bytes < 64 || bytes > (64u << 20))
                    return usage_error("--block-size must lie between 64 bytes and 64M, not " + value);
                // The cast cannot lose anything: the upper limit of 64M is 67108864, well within
                // 32 bits.
                settings.block_size = static_cast<int32_t>(bytes);
            } else if (argument == "--memory") {
                if (bytes < 4096 || bytes > (2ull << 30))
                    return usage_error("--memory must lie between 4K and 2G, not " + value);
                settings.memory_budget = static_cast<size_t>(bytes);
            } else {
                if (bytes < 1 || bytes > 64) return usage_error("--threads must lie between 1 and 64");
                sqxsum::CsvTable::set_threads(static_cast<int32_t>(bytes));
            }
        } else if (argument == "--delimiter") {
            if (!take_value()) return usage_error("--delimiter needs a character (\\t for a tab)");
            char delimiter = 0;
            if (!parse_delimiter(value, &delimiter))
                return usage_error(
                    "--delimiter must be one character other than a quote or a line end "
                    "(\\t for a tab), not \"" +
                    value + "\"");
            csv_options.delimiter = delimiter;
        } else if (argument == "--no-header") {
            csv_options.header = false;
        } else if (argument == "--missing") {
            if (!take_value()) return usage_error("--missing needs a list of texts, such as NA,NULL");
            size_t from = 0;
            // With <= the loop runs once more after a trailing comma: for "NA," from becomes 3,
            // the size of the text, and the empty token found there is refused. "NA,NULL" leaves
            // from at 8, past its size of 7, and ends.
            while (from <= value.size()) {
                size_t comma = value.find(',', from);
                if (comma == std::string::npos) comma = value.size();
                const std::string token = value.substr(from, comma - from);
                if (token.empty())
                    return usage_error("--missing: an empty text in \"" + value +
                                       "\" (empty fields are missing already)");
                csv_options.missing.push_back(token);
                from = comma + 1;
            }
        } else if (argument == "--describe") {
            if (!take_value() || value.empty()) return usage_error("--describe needs a file name");
            if (!describe_path.empty()) return usage_error("--describe takes one file");
            describe_path = value;
        } else if (argument == "-f") {
            if (i + 1 >= argc) return usage_error("-f needs a file name");
            if (have_query) return usage_error("give one query, either as an argument or with -f");
            if (!read_file(argv[++i], &query))
                return usage_error(std::string("cannot read ") + argv[i] + ": " + strerror(errno));
            // A flag of its own, since an empty query text still counts as a query given.
            have_query = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error("unknown option " + argument);
        } else {
            if (have_query) return usage_error("give one query (quote it as one argument)");
            query = argv[i];
            have_query = true;
        }
    }
    if (have_query && !describe_path.empty())
        return usage_error("--describe makes its own query: give no query with it");
    if (!have_query && describe_path.empty()) {
        fputs(usage_text().c_str(), stderr);
        return sqxsum::EXIT_USAGE;
    }
    sqxsum::CsvTable::set_options(csv_options);

    sql_processor_start();
    // Loaded before the output is opened, so that a module that fails to load neither truncates
    // the target nor leaves a temporary file.
    if (!load_module()) return sqxsum::EXIT_RUN_FAILED;
    if (!output.path.empty()) {
        std::string error;
        // Opened before the statement runs, so a path that cannot be written is reported without
        // the work of the query.
        if (!output.open(&error)) {
            fprintf(stderr, "sqxsum: error: %s\n", error.c_str());
            return sqxsum::EXIT_USAGE;
        }
        settings.out = output.file;
    }
    /* The module stays loaded until the process ends: its entries may still
     * be referenced by the host's tables. */
    if (!describe_path.empty()) return sqxsum::run_describe(describe_path, settings);
    return sqxsum::run_statement(query, settings);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    if (output.file != stdout) {
        // The result file is closed and renamed first, then standard output is flushed and closed
        // as well. The status passes through both, so a failure in either one shows in the exit
        // status.
        const int file_status = output.finish(status);
        // A default target has an empty path and no temporary name, so its finish only flushes and
        // closes standard output.
        OutputTarget standard;
        return standard.finish(file_status);
    }
    return output.finish(status);
}
