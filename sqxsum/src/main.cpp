/* main - the sqxsum program: summary statistics over CSV files with a small
 * SQL.  Reads the options and the query, loads the summary module as the
 * host does (sql_processor_start, then viload of QIVSQXS from ../lib next
 * to the program, or $QIVSQXS_LIBRARY) and runs the statement (runner.h).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "csv_source.h"
#include "runner.h"
#include "sqlproc.h"
#include "viload.h"

namespace {

const char* const USAGE =
    "usage: sqxsum [options] 'QUERY'\n"
    "       sqxsum [options] -f query.sql\n"
    "\n"
    "Runs one summary query over CSV files, for example\n"
    "  sqxsum \"SELECT site, count(*), mean(value), t_probability(value)\n"
    "          FROM 'examples/measurements.csv' GROUP BY site\"\n"
    "\n"
    "options:\n"
    "  -f FILE             read the query from FILE ('-': standard input)\n"
    "  --format FORMAT     table (default), csv or json\n"
    "  --block-size BYTES  block size of the row-block stores (default 64K)\n"
    "  --memory BYTES      memory for stores and sorts before they spill to a\n"
    "                      temporary file (default 256M)\n"
    "  --threads N         threads that parse CSV input (default: processors, at most 8)\n"
    "  --explain           print the plan instead of running it\n"
    "  --quiet             no progress line\n"
    "  --help              this text\n"
    "  --version           the program's version\n"
    "BYTES may end in K, M or G (powers of 1024).\n"
    "\n"
    "exit status: 0 success, 1 the statement failed while running,\n"
    "2 a usage, query or input error\n";

int usage_error(const std::string& message) {
    fprintf(stderr, "sqxsum: %s\n(sqxsum --help shows the usage)\n", message.c_str());
    return sqxsum::EXIT_USAGE;
}

/* A byte count with an optional K, M or G suffix; false when malformed. */
bool parse_bytes(const char* text, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = strtoull(text, &end, 10);
    if (end == text || errno != 0 || text[0] == '-') return false;
    uint64_t scale = 1;
    if (*end == 'K' || *end == 'k')
        scale = 1024, ++end;
    else if (*end == 'M' || *end == 'm')
        scale = 1024 * 1024, ++end;
    else if (*end == 'G' || *end == 'g')
        scale = 1024ull * 1024 * 1024, ++end;
    if (*end != '\0' || number > UINT64_MAX / scale) return false;
    *value = number * scale;
    return true;
}

bool read_file(const char* path, std::string* text) {
    FILE* file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
    const bool ok = !ferror(file);
    if (file != stdin) fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    sqxsum::RunSettings settings;
    std::string query;
    bool have_query = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool inline_value = false;
        if (argument.rfind("--", 0) == 0) {
            const size_t equals = argument.find('=');
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
                argument = argument.substr(0, equals);
                inline_value = true;
            }
        }
        auto take_value = [&](const char* option) -> bool {
            if (inline_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            (void)option;
            return true;
        };
        if (argument == "--help" || argument == "-h") {
            fputs(USAGE, stdout);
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
            if (!take_value("--format")) return usage_error("--format needs a value: table, csv or json");
            if (value == "table")
                settings.format = sqxsum::OutputFormat::TABLE;
            else if (value == "csv")
                settings.format = sqxsum::OutputFormat::CSV;
            else if (value == "json")
                settings.format = sqxsum::OutputFormat::JSON;
            else
                return usage_error("unknown format \"" + value + "\" (table, csv or json)");
        } else if (argument == "--block-size" || argument == "--memory" || argument == "--threads") {
            if (!take_value(argument.c_str())) return usage_error(argument + " needs a value");
            uint64_t bytes = 0;
            if (!parse_bytes(value.c_str(), &bytes))
                return usage_error(argument + ": \"" + value + "\" is not a count");
            if (argument == "--block-size") {
                if (bytes < 64 || bytes > (1u << 30))
                    return usage_error("--block-size must lie between 64 bytes and 1G");
                settings.block_size = static_cast<int32_t>(bytes);
            } else if (argument == "--memory") {
                if (bytes < 4096 || bytes > (3ull << 30))
                    return usage_error("--memory must lie between 4K and 3G");
                settings.memory_budget = static_cast<size_t>(bytes);
            } else {
                if (bytes < 1 || bytes > 64) return usage_error("--threads must lie between 1 and 64");
                sqxsum::CsvTable::set_threads(static_cast<int32_t>(bytes));
            }
        } else if (argument == "-f") {
            if (i + 1 >= argc) return usage_error("-f needs a file name");
            if (have_query) return usage_error("give one query, either as an argument or with -f");
            if (!read_file(argv[++i], &query))
                return usage_error(std::string("cannot read ") + argv[i] + ": " + strerror(errno));
            have_query = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error("unknown option " + argument);
        } else {
            if (have_query) return usage_error("give one query (quote it as one argument)");
            query = argv[i];
            have_query = true;
        }
    }
    if (!have_query) {
        fputs(USAGE, stderr);
        return sqxsum::EXIT_USAGE;
    }

    sql_processor_start();
    VILOADED loaded;
    char error[512];
    if (viload(vimodulepath(), "QIVSQXS", &loaded, error, sizeof error) != 0) {
        fprintf(stderr, "sqxsum: error: the summary module cannot be loaded: %s\n", error);
        return sqxsum::EXIT_RUN_FAILED;
    }
    const int status = sqxsum::run_statement(query, settings);
    fflush(stdout);
    /* The module stays loaded until the process ends: its entries may still
     * be referenced by the host's tables. */
    return status;
}
