/* fault_loop_test - one statement run once for each resource request it
 * makes, with exactly that request failing.
 *
 * The statement is a grouped remerge with DISTINCT and ORDER BY over a
 * generated file, in three threads with the smallest read chunks, a 4K
 * memory budget and 64-byte blocks, so that it parses in parallel, spills
 * its stores and sorts to utility files and keeps distinct sets.  A first
 * run with the injector counting but failing nothing gives the complete
 * output and the number of hits; then run n fails the n-th hit (vifault.h).
 * A second loop fails the n-th utility-file call (ycfailafter).
 *
 * Each run is a child process forked from the test (the module is started
 * once, before any fork), with its own TMPDIR.  A run passes when it exits
 * by itself with no sanitizer report, leaves no file in its TMPDIR, holds no
 * descriptor and no unreachable memory more than before, and either
 *   - fails with status 1, a "sqxsum: error", messages that say what
 *     failed (a word of the failed request's kind), and at most a proper
 *     prefix of the complete output (never the whole of it), or
 *   - absorbs the failure: status 0 and exactly the complete output.
 * In CI each loop is bounded (SQX_FAULT_RUNS, default 250 runs, spread over
 * the hits); SQX_FAULT_RUNS=0 runs every n (scripts/fault-loop.sh), and
 * SQX_FAULT_ONLY=n runs the one n.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "static_module.h"
#include "vifault.h"
#include "vihost.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

const char* const SITE_NAMES[VI_FAULT_SITES] = {"allocation", "file", "store", "distinct", "thread"};

/* Words of which the error of a failed request of each site names one. */
const std::vector<std::string> SITE_WORDS[VI_FAULT_SITES] = {
    {"memory", "allocat"}, {"file"}, {"store", "block", "memory", "file"}, {"distinct", "memory"}, {"thread"},
};

std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

int open_descriptors() { return static_cast<int>(entries("/proc/self/fd").size()); }

void remove_tree(const std::string& path) {
    const std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
}

void quiet_sink(void*, int32_t, int32_t, int32_t, const char*, const char*) {}

/* A file of 900 records: 7 groups, a small-integer column for DISTINCT,
 * numbers with missing values, and a character column. */
std::string make_data() {
    std::mt19937 random(12);
    const char* const groups[] = {"north", "south", "east", "west", "up", "down", "centre"};
    std::string text = "g,k,x,y,name\n";
    for (int i = 0; i < 900; ++i) {
        text += groups[random() % 7];
        text += "," + std::to_string(random() % 37) + ",";
        if (random() % 20 == 0)
            text += random() % 2 ? "." : ".B";
        else
            text += std::to_string(static_cast<int>(random() % 20001) - 10000) + "." +
                    std::to_string(random() % 100);
        text += "," + std::to_string(random() % 1000) + ",item" + std::to_string(random() % 50) + "\n";
    }
    return text;
}

enum class Arming { COUNT_ONLY, NTH_HIT, NTH_FILE_CALL };

struct RunOutcome {
    int wait_status = 0;
    int status = -1; /* exit status of run_statement */
    long long hits = 0;
    int site = -1;
    bool file_failure_pending = false; /* NTH_FILE_CALL: the run made fewer calls */
    int leaked_descriptors = 0;
    int leaks = 0;
    std::string out, err, diagnostics;
    std::vector<std::string> left_over; /* files left in the run's TMPDIR */
};

class FaultLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* base = getenv("TMPDIR");
        std::string directory =
            std::string(base != nullptr && *base ? base : "/tmp") + "/sqxsum-fault-XXXXXX";
        if (mkdtemp(directory.data()) == nullptr) abort();
        root_ = directory;
        std::ofstream(root_ + "/data.csv", std::ios::binary) << make_data();
        const std::string from = "FROM '" + root_ + "/data.csv'";
        query_ = "SELECT g, x, x - mean(x) AS d, count(DISTINCT k) AS kinds, max(name), sum(y) " + from +
                 " GROUP BY g HAVING x > mean(x) - std_deviation(x) OR x IS MISSING ORDER BY d DESC, 1";
        complete_ = run(Arming::COUNT_ONLY, 0);
    }
    static void TearDownTestSuite() { remove_tree(root_); }

    /* Runs the statement in a child process with the given arming. */
    static RunOutcome run(Arming arming, long long n) {
        const std::string dir = root_ + "/run", tmp = dir + "/tmp";
        remove_tree(dir);
        if (mkdir(dir.c_str(), 0700) != 0 || mkdir(tmp.c_str(), 0700) != 0) abort();
        fflush(stdout);
        fflush(stderr);
        const pid_t child = fork();
        if (child == 0) child_run(arming, n, dir, tmp);
        RunOutcome result;
        waitpid(child, &result.wait_status, 0);
        std::istringstream record(read_all(dir + "/result"));
        int pending = 0;
        record >> result.status >> result.hits >> result.site >> pending >> result.leaked_descriptors >>
            result.leaks;
        result.file_failure_pending = pending != 0;
        result.out = read_all(dir + "/out");
        result.err = read_all(dir + "/err");
        result.diagnostics = read_all(dir + "/fd2");
        result.left_over = entries(tmp);
        return result;
    }

    [[noreturn]] static void child_run(Arming arming, long long n, const std::string& dir,
                                       const std::string& tmp) {
        alarm(120); /* a hang ends as SIGALRM */
        const int diagnostics = open((dir + "/fd2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (diagnostics < 0 || dup2(diagnostics, 2) < 0) _exit(126);
        close(diagnostics);
        setenv("TMPDIR", tmp.c_str(), 1);
        sqxsum::CsvTable::set_threads(3);
        sqxsum::CsvTable::set_read_size(4096);
        sqxsum::CsvTable::set_chunk_size(4096);
        const int descriptors_before = open_descriptors();
        sqxsum::RunSettings settings;
        settings.output.format = sqxsum::OutputFormat::JSON;
        settings.quiet = true;
        settings.memory_budget = 4096;
        settings.block_size = 64;
        settings.out = fopen((dir + "/out").c_str(), "w");
        settings.err = fopen((dir + "/err").c_str(), "w");
        if (settings.out == nullptr || settings.err == nullptr) _exit(126);
        if (arming == Arming::NTH_HIT) vifaultarm(n);
        if (arming == Arming::COUNT_ONLY) vifaultarm(INT64_MAX);
        if (arming == Arming::NTH_FILE_CALL) ycfailafter(static_cast<int32_t>(n - 1), 1);
        const int status = sqxsum::run_statement(query_, settings);
        const long long hits = vifaultcount();
        const int site = vifaultsite();
        vifaultarm(0);
        bool pending = false;
        if (arming == Arming::NTH_FILE_CALL) {
            /* The armed call is still to come when one of the next n calls fails. */
            void* context = nullptr;
            const VIMSGSINK previous = vimsgsink(&quiet_sink, nullptr, &context);
            uint32_t handle = 0;
            pending = ycopen(&handle) != VI_FILE_OK;
            for (long long i = 1; i < n && !pending; ++i) pending = ycpoint(handle, 0) != VI_FILE_OK;
            ycclose(handle);
            vimsgsink(previous, context, nullptr);
            ycfailafter(0, 0);
        }
        fclose(settings.out);
        fclose(settings.err);
        const int leaked = open_descriptors() - descriptors_before;
        const int leaks =
            __lsan_do_recoverable_leak_check != nullptr ? __lsan_do_recoverable_leak_check() : 0;
        FILE* record = fopen((dir + "/result").c_str(), "w");
        if (record == nullptr) _exit(126);
        fprintf(record, "%d %lld %d %d %d %d\n", status, hits, site, pending ? 1 : 0, leaked, leaks);
        fclose(record);
        _exit(0);
    }

    /* The faults of one failed or absorbed run; "" when it ended cleanly. */
    static std::string faults(const RunOutcome& run, const std::vector<std::string>& words) {
        std::string found;
        if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
            found += WIFSIGNALED(run.wait_status)
                         ? "killed by signal " + std::to_string(WTERMSIG(run.wait_status))
                         : "the child could not run";
            found += "; ";
        }
        if (run.diagnostics.find("Sanitizer") != std::string::npos ||
            run.diagnostics.find("runtime error") != std::string::npos)
            found += "a sanitizer report; ";
        for (const std::string& name : run.left_over) found += "left " + name + " in TMPDIR; ";
        if (run.leaked_descriptors > 0)
            found += std::to_string(run.leaked_descriptors) + " descriptors leaked; ";
        if (run.leaks != 0) found += "memory leaked; ";
        if (run.status == sqxsum::EXIT_OK) {
            if (run.out != complete_.out) found += "status 0 with an output that is not the complete one; ";
            return found;
        }
        if (run.status != sqxsum::EXIT_RUN_FAILED) found += "status " + std::to_string(run.status) + "; ";
        if (run.out == complete_.out) found += "the complete output, presented with a failure; ";
        if (complete_.out.compare(0, run.out.size(), run.out) != 0) found += "output that is not a prefix; ";
        const size_t error = run.err.find("sqxsum: error");
        if (error == std::string::npos) {
            found += "no error message; ";
        } else {
            bool named = false;
            for (const std::string& word : words) named = named || run.err.find(word) != std::string::npos;
            if (!named) found += "the error does not say what failed; ";
        }
        return found;
    }

    static std::string describe(const RunOutcome& run) {
        return "status " + std::to_string(run.status) + ", wait status " + std::to_string(run.wait_status) +
               "\n--- messages\n" + run.err + "--- diagnostics\n" + run.diagnostics.substr(0, 4000) +
               "--- output (" + std::to_string(run.out.size()) + " bytes of " +
               std::to_string(complete_.out.size()) + ")\n";
    }

    /* The n of the loop: every n up to `count`, or at most SQX_FAULT_RUNS
     * of them, one from each equal stretch at a varying place within it. */
    static std::vector<long long> chosen(long long count) {
        const char* only = getenv("SQX_FAULT_ONLY");
        if (only != nullptr && *only != '\0') return {atoll(only)};
        const char* text = getenv("SQX_FAULT_RUNS");
        const long long bound = text != nullptr ? atoll(text) : 250;
        std::vector<long long> ns;
        if (bound <= 0 || count <= bound) {
            for (long long n = 1; n <= count; ++n) ns.push_back(n);
            return ns;
        }
        std::mt19937_64 random(7);
        for (long long i = 0; i < bound; ++i) {
            const long long begin = i * count / bound, end = (i + 1) * count / bound;
            ns.push_back(begin + 1 + static_cast<long long>(random() % static_cast<uint64_t>(end - begin)));
        }
        return ns;
    }

    /* Fails each (chosen) hit of the statement in query_ once; `rerun` is
     * the gtest filter that repeats the loop. */
    static void injection_loop(const std::string& rerun) {
        std::map<int, int> by_site;
        int not_reached = 0, absorbed = 0, failures = 0;
        for (long long n : chosen(complete_.hits)) {
            const RunOutcome armed = run(Arming::NTH_HIT, n);
            if (armed.site < 0) ++not_reached;
            if (armed.site >= 0) ++by_site[armed.site];
            if (armed.status == sqxsum::EXIT_OK) ++absorbed;
            const std::vector<std::string> words = armed.site >= 0 && armed.site < VI_FAULT_SITES
                                                       ? SITE_WORDS[armed.site]
                                                       : std::vector<std::string>{};
            const std::string found = faults(armed, armed.site >= 0 ? words : std::vector<std::string>{});
            if (!found.empty() && ++failures <= 20)
                ADD_FAILURE() << "hit " << n << " ("
                              << (armed.site >= 0 && armed.site < VI_FAULT_SITES ? SITE_NAMES[armed.site]
                                                                                 : "none")
                              << "): " << found << "\n"
                              << describe(armed) << "rerun: SQX_FAULT_ONLY=" << n
                              << " fault_loop_test --gtest_filter=" << rerun;
        }
        printf("fault loop: %lld hits; failed", complete_.hits);
        for (const auto& [site, count] : by_site) printf(" %s %d,", SITE_NAMES[site], count);
        printf(" absorbed %d, not reached %d, faulty %d\n", absorbed, not_reached, failures);
    }

    static std::string root_;
    static std::string query_;
    static RunOutcome complete_;
};

std::string FaultLoop::root_;
std::string FaultLoop::query_;
RunOutcome FaultLoop::complete_;

TEST_F(FaultLoop, UnarmedRunIsCompleteAndClean) {
    ASSERT_EQ(complete_.status, sqxsum::EXIT_OK) << describe(complete_);
    EXPECT_EQ(faults(complete_, {}), "") << describe(complete_);
    EXPECT_EQ(complete_.err, "");
    ASSERT_GE(complete_.out.size(), 2u);
    EXPECT_EQ(complete_.out.substr(complete_.out.size() - 2), "]\n");
    /* a remerge: hundreds of detail rows, each with its group's statistics */
    size_t rows = 0;
    for (size_t at = complete_.out.find("\"kinds\""); at != std::string::npos;
         at = complete_.out.find("\"kinds\"", at + 1))
        ++rows;
    EXPECT_GT(rows, 400u);
    printf("fault loop: the unarmed run makes %lld counted requests\n", complete_.hits);
}

TEST_F(FaultLoop, EachInjectionPointFailsCleanly) {
    ASSERT_EQ(complete_.status, sqxsum::EXIT_OK) << describe(complete_);
    if (complete_.hits == 0) GTEST_SKIP() << "no request of this statement asks the fault injector";
    injection_loop("*InjectionPointFailsCleanly");
}

/* The order and mode statistics sqxsum computes itself take pre-passes
 * (sorts of each group's values, kept per group) before the statement
 * runs: serially, and in each key range of a parallel run. */
TEST_F(FaultLoop, EachInjectionPointOfAddedStatisticsFailsCleanly) {
    struct Restore {
        std::string query = query_;
        RunOutcome complete = complete_;
        ~Restore() {
            query_ = query;
            complete_ = complete;
            unsetenv("SQXSUM_RANGES");
        }
    } restore;
    query_ =
        "SELECT g, median(x) AS middle, quantile(x, 0.9) AS q, mode(name) AS common, "
        "quantile_disc(DISTINCT y, 0.25) AS low, count(*) FROM '" +
        root_ + "/data.csv' GROUP BY g HAVING count(*) > 100 ORDER BY middle";
    for (const char* ranges : {"1", "3"}) {
        SCOPED_TRACE(std::string("SQXSUM_RANGES=") + ranges);
        setenv("SQXSUM_RANGES", ranges, 1);
        complete_ = run(Arming::COUNT_ONLY, 0);
        ASSERT_EQ(complete_.status, sqxsum::EXIT_OK) << describe(complete_);
        EXPECT_EQ(faults(complete_, {}), "") << describe(complete_);
        EXPECT_NE(complete_.out.find("\"common\": \"item"), std::string::npos) << complete_.out;
        ASSERT_GT(complete_.hits, 0);
        injection_loop(std::string("*OfAddedStatistics* with SQXSUM_RANGES=") + ranges);
    }
}

/* The host's utility files hold the rows of an ungrouped remerge (sorts and
 * stores spill through files of their own, which the loop above fails),
 * so this loop runs such a statement over the same data. */
TEST_F(FaultLoop, EachUtilityFileCallFailsCleanly) {
    struct Restore {
        std::string query = query_;
        RunOutcome complete = complete_;
        ~Restore() {
            query_ = query;
            complete_ = complete;
        }
    } restore;
    query_ = "SELECT g, x, x - mean(x) AS d, max(name) FROM '" + root_ + "/data.csv' HAVING x > mean(x) - 1";
    complete_ = run(Arming::COUNT_ONLY, 0);
    ASSERT_EQ(complete_.status, sqxsum::EXIT_OK) << describe(complete_);
    /* The number of utility-file calls: the least n whose armed call never comes. */
    long long low = 0, high = 1; /* calls > low; calls < high once high's failure is pending */
    while (!run(Arming::NTH_FILE_CALL, high).file_failure_pending) low = high, high *= 2;
    while (high - low > 1) {
        const long long middle = (low + high) / 2;
        (run(Arming::NTH_FILE_CALL, middle).file_failure_pending ? high : low) = middle;
    }
    const long long calls = low;
    ASSERT_GT(calls, 0) << "the budget should make the statement spill to utility files";
    int absorbed = 0, failures = 0;
    const std::vector<long long> ns = chosen(calls);
    for (long long n : ns) {
        const RunOutcome armed = run(Arming::NTH_FILE_CALL, n);
        if (armed.status == sqxsum::EXIT_OK) ++absorbed;
        const std::string found = faults(armed, {"file"});
        if (!found.empty() && ++failures <= 20)
            ADD_FAILURE() << "utility-file call " << n << ": " << found << "\n"
                          << describe(armed) << "rerun: SQX_FAULT_ONLY=" << n
                          << " fault_loop_test --gtest_filter=*UtilityFile*";
    }
    printf("fault loop: %lld utility-file calls, %zu failed one at a time, absorbed %d, faulty %d\n", calls,
           ns.size(), absorbed, failures);
}

}  // namespace
