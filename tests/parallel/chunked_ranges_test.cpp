/* chunked_ranges_test - range execution over a file cut into many read
 * chunks, so that several threads read stretches of it, sample their keys
 * and route their rows: grouped statements, with and without the added
 * statistics (whose pre-passes each range runs over its own rows), give
 * the serial run's status, output and messages at 2, 3 and 7 ranges, with
 * the default budget and with one small enough that every store spills. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "csv_source.h"
#include "planner.h"
#include "query.h"
#include "runner.h"
#include "static_module.h"
#include "../support/statement_outcome.h"

namespace {

class ChunkedRanges : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/chunked-ranges-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        std::mt19937_64 random(5);
        std::string text = "g,h,x,y,c\n";
        const std::vector<std::string> keys = {"0", "-0", "1", "2", ".", ".A", "", "-3", "7", "1e300", "12"};
        const std::vector<std::string> words = {"p", "q", "\"r,s\"", "", "t"};
        for (int i = 0; i < 6000; ++i) {
            const uint64_t roll = random();
            text += keys[roll % keys.size()] + "," + std::to_string((roll >> 8) % 4) + ",";
            text += (roll >> 12) % 9 == 0
                        ? ""
                        : std::to_string(static_cast<double>((roll >> 16) % 2000) / 8 - 100);
            text += "," + std::to_string((roll >> 28) % 13) + "," + words[(roll >> 36) % words.size()] + "\n";
        }
        std::ofstream(directory_ + "/f.csv", std::ios::binary) << text;
    }
    static void TearDownTestSuite() {
        unlink((directory_ + "/f.csv").c_str());
        rmdir(directory_.c_str());
    }
    void SetUp() override {
        sqxsum::CsvTable::set_threads(4);
        sqxsum::CsvTable::set_read_size(4096);
        sqxsum::CsvTable::set_chunk_size(4096);
    }
    void TearDown() override {
        sqxsum::CsvTable::set_threads(0);
        sqxsum::CsvTable::set_read_size(2u << 20);
        sqxsum::CsvTable::set_chunk_size(8u << 20);
        unsetenv("SQXSUM_RANGES");
    }

    static StatementOutcome run(const std::string& query, const char* ranges, size_t memory) {
        setenv("SQXSUM_RANGES", ranges, 1);
        sqxsum::RunSettings settings;
        settings.output.format = sqxsum::OutputFormat::CSV;
        settings.quiet = true;
        settings.memory_budget = memory;
        settings.block_size = memory != 0 ? 64 : 0;
        return run_statement_outcome(query, settings);
    }

    static std::string directory_;
};

std::string ChunkedRanges::directory_;

TEST_F(ChunkedRanges, StretchesOfChunksGiveTheSerialOutput) {
    const std::string from = " FROM '" + directory_ + "/f.csv'";
    const std::vector<std::string> queries = {
        "SELECT g, count(*), sum(x), count(DISTINCT h)" + from + " GROUP BY g",
        "SELECT g, count(*), mean(x), median(x), mode(c)" + from + " GROUP BY g",
        "SELECT g, h, quantile(x, 0.25) AS q, correlation(x, y)" + from +
            " GROUP BY g, h ORDER BY q DESC, 1, 2",
        "SELECT g, x, x - median(x)" + from + " WHERE y > 2 GROUP BY g",
        "SELECT g, kurtosis(DISTINCT x), mean_upper(x, 0.9)" + from +
            " GROUP BY g HAVING count(*) > 10 LIMIT 4",
        "SELECT c, g, quantile_disc(y, 0.5), skewness(x)" + from + " GROUP BY c, g",
    };
    for (const std::string& query : queries) {
        for (const size_t memory : {size_t{0}, size_t{4096}}) {
            SCOPED_TRACE(query + (memory != 0 ? " (spilling)" : ""));
            const StatementOutcome serial = run(query, "1", memory);
            ASSERT_EQ(serial.status, 0) << serial.err;
            ASSERT_GT(serial.out.size(), 40u);
            for (const char* ranges : {"2", "3", "7"}) {
                const StatementOutcome ranged = run(query, ranges, memory);
                EXPECT_EQ(ranged.status, serial.status) << ranges << " ranges: " << ranged.err;
                EXPECT_EQ(ranged.out, serial.out) << ranges << " ranges";
                EXPECT_EQ(ranged.err, serial.err) << ranges << " ranges";
            }
        }
    }
}

/* Runs `query` in `ranges` ranges with the phase timers on, and returns
 * what the program's own standard error got (the timing lines). */
std::string timing_of(const std::string& query, const char* ranges) {
    fflush(stderr);
    FILE* capture = tmpfile();
    if (capture == nullptr) abort();
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    setenv("SQXSUM_TIMING", "1", 1);
    setenv("SQXSUM_RANGES", ranges, 1);
    sqxsum::RunSettings settings;
    settings.output.format = sqxsum::OutputFormat::CSV;
    settings.quiet = true;
    (void)run_statement_outcome(query, settings);
    unsetenv("SQXSUM_TIMING");
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const std::string text = read_whole_stream(capture);
    fclose(capture);
    return text;
}

/* Files of numbers only, without quotes, are routed to the ranges by the
 * survey itself.  Their group keys hold 0 and -0, missing values of
 * several ranks and bit patterns, and huge values; the routed rows give
 * the serial output in every shape, also when every store spills.  A
 * column that turns to text after the first records (in a key or not)
 * drops the routing midway, and the rows are read again. */
TEST_F(ChunkedRanges, RowsRoutedInTheSurveyGiveTheSerialOutput) {
    std::mt19937_64 random(11);
    const std::vector<std::string> keys = {"0", "-0", "1", "2",     ".",  ".A",
                                           "",  "-3", "7", "1e300", "12", ".Z"};
    std::vector<std::vector<std::string>> records;
    for (int i = 0; i < 6000; ++i) {
        const uint64_t roll = random();
        records.push_back(
            {keys[roll % keys.size()], std::to_string((roll >> 8) % 4),
             (roll >> 12) % 9 == 0 ? "" : std::to_string(static_cast<double>((roll >> 16) % 2000) / 8 - 100),
             std::to_string((roll >> 28) % 13)});
    }
    /* the records as CSV text, with field `column` of record `row` replaced by `value` */
    auto render = [&records](size_t row, size_t column, const std::string& value) {
        std::string text = "g,h,x,y\n";
        for (size_t r = 0; r < records.size(); ++r)
            for (size_t c = 0; c < 4; ++c)
                text += (r == row && c == column ? value : records[r][c]) + (c == 3 ? "\n" : ",");
        return text;
    };
    const std::string numbers = render(records.size(), 0, ""), late_key = render(5000, 0, "w"),
                      late_value = render(5000, 2, "z");
    struct File {
        const char* name;
        const std::string* text;
        bool routed;
    };
    const File files[] = {
        {"n.csv", &numbers, true}, {"k.csv", &late_key, false}, {"v.csv", &late_value, false}};
    for (const File& file : files) {
        const std::string path = directory_ + "/" + file.name;
        std::ofstream(path, std::ios::binary) << *file.text;
        const std::string from = " FROM '" + path + "'";
        struct Query {
            std::string text;
            bool reads_g_and_x;
        };
        const Query queries[] = {
            {"SELECT g, count(*), sum(x), count(DISTINCT h), count(y)" + from + " GROUP BY g", true},
            {"SELECT g, h, median(x), mean(y)" + from + " GROUP BY g, h ORDER BY 3 DESC, 1, 2", true},
            {"SELECT g, x, x - mean(x)" + from + " WHERE h > 1 GROUP BY g", true},
            {"SELECT h, g, quantile_disc(x, 0.5)" + from + " GROUP BY h, g HAVING count(*) > 5", true},
            {"SELECT y, count(*), min(h)" + from + " GROUP BY y", false},
        };
        for (const auto& [query, reads_g_and_x] : queries) {
            for (const size_t memory : {size_t{0}, size_t{4096}}) {
                SCOPED_TRACE(query + (memory != 0 ? " (spilling)" : ""));
                const StatementOutcome serial = run(query, "1", memory);
                ASSERT_GT(serial.out.size() + serial.err.size(), 40u);
                for (const char* ranges : {"2", "3", "7"}) {
                    const StatementOutcome ranged = run(query, ranges, memory);
                    EXPECT_EQ(ranged.status, serial.status) << ranges << " ranges: " << ranged.err;
                    EXPECT_EQ(ranged.out, serial.out) << ranges << " ranges";
                    EXPECT_EQ(ranged.err, serial.err) << ranges << " ranges";
                }
            }
            const std::string timing = timing_of(query, "3");
            EXPECT_EQ(timing.find("routed in the survey") != std::string::npos, file.routed || !reads_g_and_x)
                << timing;
        }
        unlink(path.c_str());
    }
}

/* A range's sort takes routed rows grouped by key where they lie.  Large
 * chunks make a key's rows span several blocks of a part; a stretch of
 * unique keys gives parts too many keys to group and makes the sort leave
 * counting midway, after rows joined it in place.  Sums of values of very
 * different sizes show any row out of input order. */
TEST_F(ChunkedRanges, RowsJoiningTheSortInPlaceKeepTheSerialOrder) {
    sqxsum::CsvTable::set_read_size(64u << 10);
    sqxsum::CsvTable::set_chunk_size(64u << 10);
    std::mt19937_64 random(17);
    std::string text = "g,x\n";
    for (int i = 0; i < 40000; ++i) {
        const uint64_t roll = random();
        const std::string key = i < 20000 || i >= 36000 ? std::to_string(roll % 5) : std::to_string(i);
        const double x = static_cast<double>((roll >> 8) % 1000) * ((roll >> 20) % 3 == 0 ? 1e13 : 0.001);
        text += (i % 997 == 0 ? "-0" : key) + "," + std::to_string(x) + "\n";
    }
    const std::string path = directory_ + "/j.csv";
    std::ofstream(path, std::ios::binary) << text;
    const std::string from = " FROM '" + path + "'";
    for (const std::string& query : {"SELECT g, count(*), sum(x), mean(x)" + from + " GROUP BY g",
                                     "SELECT g, x, x - mean(x)" + from + " GROUP BY g"}) {
        for (const size_t memory : {size_t{0}, size_t{1} << 16}) {
            SCOPED_TRACE(query + (memory != 0 ? " (spilling)" : ""));
            const StatementOutcome serial = run(query, "1", memory);
            ASSERT_EQ(serial.status, 0) << serial.err;
            for (const char* ranges : {"2", "3"}) {
                const StatementOutcome ranged = run(query, ranges, memory);
                EXPECT_EQ(ranged.status, 0) << ranges << " ranges: " << ranged.err;
                EXPECT_EQ(ranged.out, serial.out) << ranges << " ranges";
            }
        }
        EXPECT_NE(timing_of(query, "3").find("routed in the survey"), std::string::npos);
    }
    unlink(path.c_str());
}

/* A column read only by count and missing_count is checked but its
 * numbers are not converted: the counts are those of a query that also
 * reads its values, whether the rows are routed in the survey, cached or
 * read again from the text; and a number out of range is still an error. */
TEST_F(ChunkedRanges, CountedColumnsGiveTheCountsOfReadValues) {
    std::string text = "g,y\n";
    const char* const forms[] = {"1",
                                 "-0",
                                 "2.5",
                                 "1e5",
                                 "-7.25E-3",
                                 "",
                                 ".",
                                 ".B",
                                 "123456789012345678901",
                                 "0.000000000000000000001",
                                 "+4",
                                 "1.5e300",
                                 ".Z",
                                 "99999999999999999"};
    std::mt19937_64 random(3);
    for (int i = 0; i < 6000; ++i)
        text += std::to_string(random() % 7) + "," + forms[random() % std::size(forms)] + "\n";
    const std::string path = directory_ + "/c.csv";
    const std::string from = " FROM '" + path + "'";
    auto cut = [](const std::string& csv,
                  size_t fields) { /* the first `fields` fields of each line */
                                   std::string kept;
                                   size_t at = 0;
                                   while (at < csv.size()) {
                                       const size_t end = csv.find('\n', at);
                                       const std::string line = csv.substr(at, end - at);
                                       size_t stop = 0;
                                       for (size_t f = 0; f < fields && stop != std::string::npos; ++f)
                                           stop = line.find(',', f == 0 ? 0 : stop + 1);
                                       kept += line.substr(0, stop) + "\n";
                                       at = end + 1;
                                   }
                                   return kept;
    };
    struct Way {
        int threads;
        bool cache;
    };
    for (const Way way : {Way{4, true}, Way{1, true}, Way{1, false}, Way{4, false}}) {
        SCOPED_TRACE(std::to_string(way.threads) + (way.cache ? " threads" : " threads, no row cache"));
        sqxsum::CsvTable::set_threads(way.threads);
        sqxsum::CsvTable::set_row_cache(way.cache);
        std::ofstream(path, std::ios::binary) << text;
        for (const char* ranges : {"1", "3"}) {
            const StatementOutcome counted =
                run("SELECT g, count(y), missing_count(y), count(*)" + from + " GROUP BY g", ranges, 0);
            const StatementOutcome read =
                run("SELECT g, count(y), missing_count(y), count(*), sum(y), max(y)" + from + " GROUP BY g",
                    ranges, 0);
            ASSERT_EQ(counted.status, 0) << counted.err;
            ASSERT_EQ(read.status, 0) << read.err;
            EXPECT_EQ(counted.out, cut(read.out, 4)) << ranges << " ranges";
            EXPECT_NE(read.out.find("1.5e+300"), std::string::npos); /* the values were read */
        }
        std::ofstream(path, std::ios::binary) << text << "3,1e999\n";
        const StatementOutcome counted = run("SELECT count(y)" + from, "1", 0);
        const StatementOutcome read = run("SELECT count(y), sum(y)" + from, "1", 0);
        EXPECT_EQ(counted.status, 2);
        EXPECT_EQ(counted.err, read.err);
        EXPECT_NE(counted.err.find("outside the range of a double"), std::string::npos) << counted.err;
    }
    sqxsum::CsvTable::set_row_cache(true);
    unlink(path.c_str());
}

/* Which query shapes leave a column's numbers unconverted: only those
 * whose every reference to it is the argument of a count. */
TEST_F(ChunkedRanges, OnlyColumnsReadByCountsAloneAreCountOnly) {
    const std::string path = directory_ + "/f.csv";
    const struct {
        const char* query;
        bool count_only;
    } cases[] = {
        {"SELECT count(y) FROM '%s'", true},
        {"SELECT g, missing_count(y), count(*) FROM '%s' GROUP BY g HAVING count(y) > 1", true},
        {"SELECT count(y), sum(y) FROM '%s'", false},
        {"SELECT count(DISTINCT y) FROM '%s'", false},
        {"SELECT count(y) FROM '%s' WHERE y > 0", false},
        {"SELECT g, count(y) FROM '%s' GROUP BY g HAVING max(y) > 1", false},
        {"SELECT count(y) FROM '%s' GROUP BY y", false},
        {"SELECT g, y, count(y) FROM '%s' GROUP BY g", false},
        {"SELECT count(y + 0) FROM '%s'", false},
    };
    for (const auto& each : cases) {
        char text[512];
        snprintf(text, sizeof text, each.query, path.c_str());
        SCOPED_TRACE(text);
        sqxsum::QueryError error;
        std::unique_ptr<sqxsum::Select> select = sqxsum::parse_query(text, &error);
        ASSERT_TRUE(select) << error.message;
        sqxsum::QueryPlan plan;
        auto table = std::make_unique<sqxsum::CsvTable>();
        std::string message;
        ASSERT_TRUE(table->open(select->source_paths, &message)) << message;
        plan.table_files.push_back(select->source_paths);
        plan.tables.push_back(std::move(table));
        ASSERT_TRUE(sqxsum::plan_query(text, *select, sqxsum::PlanSettings(), &plan)) << plan.message;
        const sqxsum::CsvTable& planned = *plan.tables.front();
        EXPECT_EQ(planned.columns()[static_cast<size_t>(planned.find_column("y"))].count_only,
                  each.count_only);
        EXPECT_FALSE(planned.columns()[static_cast<size_t>(planned.find_column("g"))].count_only);
    }
}

}  // namespace
