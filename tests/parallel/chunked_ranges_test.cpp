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

}  // namespace
