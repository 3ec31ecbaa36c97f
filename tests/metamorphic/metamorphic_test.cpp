/* metamorphic_test - random queries over random small files give the same
 * bytes under every setting that should not change a result.
 *
 * Each case (one seed) makes a file (grouping columns of characters and of
 * small integers, numbers with missing values of several kinds, text with
 * quotes and commas; none to hundreds of records) and a query from a small
 * grammar over the language: summary functions with and without DISTINCT,
 * GROUP BY, HAVING, WHERE, ORDER BY, remerges, plain listings and scalar
 * subqueries, in one of the three output formats.  The statement runs
 * in-process first with one thread and the default budgets, then under
 * every combination of 1, 3 and 8 threads (over 4 KiB read chunks, so that
 * several threads really share the file), 4K and 16K of memory and 64- and
 * 200-byte blocks; the first cases also run the program itself with
 * --threads 3 --memory 4K --block-size 200.  Status, output and messages
 * must be the same bytes.
 *
 * SQX_METAMORPHIC_CASES sets the number of cases (default 150);
 * SQX_METAMORPHIC_SEED runs one case; SQX_METAMORPHIC_SHOW=1 prints each
 * query and its result.  A failure prints the seed, the query and the file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "csv_source.h"
#include "program.h"
#include "runner.h"
#include "static_module.h"
#include "../support/statement_outcome.h"

namespace {

using Outcome = StatementOutcome;

struct Setting {
    int32_t threads;
    size_t memory; /* 0: the default budget */
    int32_t block; /* 0: the default block size */
};

Outcome run(const std::string& query, sqxsum::OutputFormat format, const Setting& setting) {
    sqxsum::CsvTable::set_threads(setting.threads);
    sqxsum::CsvTable::set_read_size(setting.threads > 1 ? 4096 : 2u << 20);
    sqxsum::CsvTable::set_chunk_size(setting.threads > 1 ? 4096 : 8u << 20);
    sqxsum::RunSettings settings;
    settings.output.format = format;
    settings.quiet = true;
    settings.memory_budget = setting.memory;
    settings.block_size = setting.block;
    return run_statement_outcome(query, settings);
}

/* Random choices of one case. */
class Maker {
public:
    explicit Maker(uint64_t seed) : random_(seed) {}

    int below(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& list) {
        return list[static_cast<size_t>(below(static_cast<int>(list.size())))];
    }

    /* Columns: g (text), h (integer), x and y (numbers), s (text). */
    std::string file() {
        const int size = pick(std::vector<int>{0, 1, 2, 7, 40, 300, 600, 900});
        const int groups = 1 + below(6);
        const int missing = pick(std::vector<int>{0, 5, 30, 100});
        std::string text = chance(50) ? "g,h,x,y,s\n" : "g,h,x,y,s\r\n";
        const std::vector<std::string> words = {"red", "green", "blue", "\"a,b\"", "\"say \"\"hi\"\"\"",
                                                "",    "z"};
        for (int i = 0; i < size; ++i) {
            text += std::string(1, static_cast<char>('a' + below(groups))) + (chance(10) ? "b" : "") + ",";
            text += std::to_string(below(groups)) + ",";
            text += number(missing) + ",";
            text += number(missing / 2) + ",";
            text += pick(words) + "\n";
        }
        return text;
    }

    std::string number(int missing_percent) {
        if (chance(missing_percent)) return pick(std::vector<std::string>{"", ".", ".A", ".Z"});
        switch (below(5)) {
        case 0:
            return std::to_string(below(10));
        case 1:
            return std::to_string(below(2001) - 1000) + "." + std::to_string(below(1000));
        case 2:
            return std::to_string(below(9) + 1) + "e" + std::to_string(below(41) - 20);
        case 3:
            return "-0";
        default:
            return std::to_string(below(100001) - 50000);
        }
    }

    std::string numeric_argument() {
        switch (below(6)) {
        case 0:
            return "x * y";
        case 1:
            return "x - 1.5";
        case 2:
            return "y";
        case 3:
            return "h";
        case 4:
            return "(x > 0)";
        default:
            return "x";
        }
    }

    std::string summary() {
        static const std::vector<std::string> numeric = {"row_count",
                                                         "count",
                                                         "missing_count",
                                                         "mean",
                                                         "std_deviation",
                                                         "maximum",
                                                         "minimum",
                                                         "range",
                                                         "sum",
                                                         "variance",
                                                         "uncorrected_ss",
                                                         "corrected_ss",
                                                         "coeff_of_variation",
                                                         "std_error",
                                                         "t_statistic",
                                                         "t_probability",
                                                         "moment_count",
                                                         "avg",
                                                         "max",
                                                         "min"};
        const int kind = below(10);
        if (kind == 0) return "count(*)";
        if (kind == 1)
            return pick(std::vector<std::string>{"min", "max", "count"}) + "(" +
                   (chance(30) ? "DISTINCT " : "") + pick(std::vector<std::string>{"g", "s"}) + ")";
        return pick(numeric) + "(" + (chance(25) ? "DISTINCT " : "") + numeric_argument() + ")";
    }

    std::string condition() {
        switch (below(7)) {
        case 0:
            return "x > 0";
        case 1:
            return "x IS NOT MISSING AND y < 100";
        case 2:
            return "g <> 'a'";
        case 3:
            return "NOT (h = 1) OR x = .A";
        case 4:
            return "s = 'red' OR x IS MISSING";
        case 5:
            return "x * 2 >= y";
        default:
            return "h <= 2";
        }
    }

    /* Appends an ORDER BY over `count` output columns, perhaps. */
    std::string order(int count) {
        if (count == 0 || chance(40)) return "";
        std::string text = " ORDER BY ";
        const int keys = 1 + below(std::min(count, 2));
        for (int i = 0; i < keys; ++i)
            text += (i > 0 ? ", " : "") + std::to_string(1 + below(count)) + (chance(50) ? " DESC" : "");
        return text;
    }

    std::string query(const std::string& path) {
        const std::string from = " FROM '" + path + "'";
        std::string where = chance(40) ? " WHERE " + condition() : "";
        if (chance(10)) where = " WHERE x > (SELECT mean(x)" + from + ")";
        std::vector<std::string> items;
        std::string group, having;
        const int shape = below(4);
        if (shape <= 1) { /* grouped, or the whole input as one group */
            if (shape == 0) {
                group = pick(std::vector<std::string>{"g", "h", "g, h", "s"});
                items.push_back(group);
                group = " GROUP BY " + group;
                if (chance(40))
                    having = pick(std::vector<std::string>{" HAVING count(*) > 2", " HAVING mean(x) > 0",
                                                           " HAVING max(y) >= min(y) + 1", " HAVING m > 0"});
            }
            items.push_back(summary() + " AS m");
            for (int i = below(4); i > 0; --i) items.push_back(summary());
            if (chance(20)) items.push_back("mean(x) - (SELECT mean(y)" + from + ") AS shifted");
        } else if (shape == 2) { /* remerge */
            if (chance(60)) {
                items.push_back("g");
                group = " GROUP BY g";
            }
            items.push_back("x");
            items.push_back("x - mean(x) AS deviation");
            for (int i = below(3); i >= 0; --i) items.push_back(summary());
            if (chance(40)) having = " HAVING x > mean(x) OR x IS MISSING";
            if (chance(20)) having = " HAVING deviation < 0";
        } else { /* plain listing */
            items = {"x", "y * 2 + 1", "s"};
            if (chance(50)) items.push_back("g");
        }
        std::string sort = order(static_cast<int>(items.size()));
        if (sort.empty() && shape <= 1 && chance(20)) {
            sort = chance(50) ? " ORDER BY m DESC" : " ORDER BY count(*), 1";
            if (sort.find("count") != std::string::npos) items.push_back("count(*)");
        }
        std::string text = "SELECT ";
        for (size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
        return text + from + where + group + having + sort;
    }

private:
    std::mt19937_64 random_;
};

const char* volatile current_case = nullptr; /* for the crash report */

void report_crash(int signal_number) {
    const char* text = current_case;
    if (text != nullptr) {
        (void)!write(2, "metamorphic case that crashed: ", 31);
        (void)!write(2, text, strlen(text));
        (void)!write(2, "\n", 1);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

long long environment_number(const char* name, long long fallback) {
    const char* text = getenv(name);
    return text != nullptr && *text != '\0' ? atoll(text) : fallback;
}

TEST(Metamorphic, SettingsDoNotChangeTheResult) {
    const char* base = getenv("TMPDIR");
    std::string directory =
        std::string(base != nullptr && *base ? base : "/tmp") + "/sqxsum-metamorphic-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string path = directory + "/f.csv";
    signal(SIGSEGV, report_crash);
    signal(SIGABRT, report_crash);

    std::vector<Setting> settings;
    for (int32_t threads : {1, 3, 8})
        for (size_t memory : {4096u, 16384u})
            for (int32_t block : {64, 200}) settings.push_back({threads, memory, block});
    const long long only = environment_number("SQX_METAMORPHIC_SEED", -1);
    const bool show = environment_number("SQX_METAMORPHIC_SHOW", 0) != 0;
    const long long cases = only >= 0 ? 1 : environment_number("SQX_METAMORPHIC_CASES", 150);
    int succeeded = 0, failures = 0, not_run = 0;
    std::string unrun; /* seeds of the first few statements that did not run */
    for (long long i = 0; i < cases && failures < 5; ++i) {
        const uint64_t seed = only >= 0 ? static_cast<uint64_t>(only) : 1000 + static_cast<uint64_t>(i);
        Maker maker(seed);
        const std::string file = maker.file();
        std::ofstream(path, std::ios::binary) << file;
        const std::string query = maker.query(path);
        static const std::vector<std::pair<const char*, sqxsum::OutputFormat>> formats = {
            {"table", sqxsum::OutputFormat::TABLE},
            {"csv", sqxsum::OutputFormat::CSV},
            {"json", sqxsum::OutputFormat::JSON}};
        const auto& [format_name, format] = maker.pick(formats);
        const std::string label = "seed " + std::to_string(seed) +
                                  " (SQX_METAMORPHIC_SEED=" + std::to_string(seed) + "), --format " +
                                  format_name + ", query: " + query;
        current_case = label.c_str();
        const Outcome reference = run(query, format, {1, 0, 0});
        if (show)
            printf("%s\nstatus %d\n%s%s\n", label.c_str(), reference.status, reference.err.c_str(),
                   reference.out.substr(0, 400).c_str());
        if (reference.status == sqxsum::EXIT_OK)
            ++succeeded;
        else if (++not_run <= 5)
            unrun += " " + std::to_string(seed);
        /* true when `outcome` is the reference's, else reports the case */
        auto same = [&](const std::string& how, const Outcome& outcome) {
            if (outcome == reference) return true;
            ++failures;
            ADD_FAILURE() << label << "\nunder " << how << ": status " << outcome.status << " (reference "
                          << reference.status << ")\n--- output\n"
                          << outcome.out << "--- reference output\n"
                          << reference.out << "--- messages\n"
                          << outcome.err << "--- reference messages\n"
                          << reference.err << "--- file (" << file.size() << " bytes)\n"
                          << file.substr(0, 3000);
            return false;
        };
        bool agreed = true;
        for (size_t k = 0; k < settings.size() && agreed; ++k)
            agreed = same("--threads " + std::to_string(settings[k].threads) + " --memory " +
                              std::to_string(settings[k].memory) + " --block-size " +
                              std::to_string(settings[k].block),
                          run(query, format, settings[k]));
        /* the program itself, with the options as a user writes them */
        if (agreed && i < 10) {
            const ProgramResult program =
                run_program(directory, {"--quiet", "--format", format_name, "--threads", "3", "--memory",
                                        "4K", "--block-size", "200", query});
            same("the program with --threads 3 --memory 4K --block-size 200",
                 Outcome{program.status, program.out, program.err});
        }
        current_case = nullptr;
    }
    signal(SIGSEGV, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    /* The grammar makes queries that run: most cases must produce a result. */
    if (only < 0) {
        EXPECT_GE(succeeded, static_cast<int>(cases * 3 / 4)) << "of " << cases << " cases";
    }
    printf("metamorphic: %lld cases, %d ran to a result; %d did not (seeds%s)\n", cases, succeeded, not_run,
           unrun.c_str());
    const std::string command = "rm -rf '" + directory + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
