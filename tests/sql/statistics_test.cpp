/* statistics_test - every statistic planned on its own gives the same value
 * as in a row of all of them.  In the full row the accumulators keep the
 * union of every statistic's needs, so a statistic whose own need word
 * lacks a bit still comes out right there; alone it would not. */
#include <set>
#include <string>
#include <vector>

#include "sql_case.h"
#include "statistic_names.h"
#include "statistics.h"

namespace {

/* Duplicates (for DISTINCT), both missing kinds, a spread that makes every
 * statistic nonmissing and different from the others. */
const std::string DATA = "x,c\n1,pear\n2,fig\n2,fig\n3,\n.,apple\n10,kiwi\n.A,fig\n4,\n";

/* Every statistic by each of its names, from the processor's table: a new
 * statistic or alias is covered without a change here.  `character`: only
 * those that also summarise character values. */
std::vector<std::string> statistic_names(bool character) {
    std::vector<std::string> names;
    for (const SqlStatistic& statistic : SQL_STATISTICS) {
        if (character && !statistic.accepts_character) continue;
        names.push_back(statistic.name);
        for (const char* alias : statistic.aliases)
            if (alias != nullptr) names.push_back(alias);
    }
    return names;
}

/* The one data row of a CSV result. */
std::vector<std::string> data_row(const std::string& data, const std::string& query) {
    const ProgramResult result = run_sql(data, query);
    EXPECT_EQ(result.status, 0) << query << "\n" << result.err;
    const auto records = parse_csv(result.out);
    EXPECT_EQ(records.size(), 2u) << query << "\n" << result.out;
    return records.size() == 2 ? records[1] : std::vector<std::string>();
}

void each_alone_equals_the_full_row(const std::vector<std::string>& calls) {
    std::string all;
    for (const std::string& call : calls) all += (all.empty() ? "" : ", ") + call;
    const std::vector<std::string> full = data_row(DATA, "SELECT " + all + " FROM 'd.csv'");
    ASSERT_EQ(full.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::vector<std::string> alone = data_row(DATA, "SELECT " + calls[i] + " FROM 'd.csv'");
        ASSERT_EQ(alone.size(), 1u) << calls[i];
        EXPECT_EQ(alone[0], full[i]) << calls[i] << " alone differs from the full row";
        EXPECT_NE(alone[0], ".") << calls[i] << " is missing on data that defines it";
    }
}

TEST(StatisticAlone, NumericPlainAndDistinct) {
    for (const char* distinct : {"", "DISTINCT "}) {
        std::vector<std::string> calls;
        for (const std::string& statistic : statistic_names(false))
            calls.push_back(statistic + "(" + distinct + "x)");
        each_alone_equals_the_full_row(calls);
    }
}

TEST(StatisticAlone, CharacterPlainAndDistinct) {
    for (const char* distinct : {"", "DISTINCT "}) {
        std::vector<std::string> calls;
        for (const std::string& statistic : statistic_names(true))
            calls.push_back(statistic + "(" + distinct + "c)");
        each_alone_equals_the_full_row(calls);
    }
}

TEST(StatisticAlone, CountStarBesideOtherArguments) {
    each_alone_equals_the_full_row({"count(*)", "sum(x)", "max(c)", "t_probability(x)"});
}

/* The table is indexed by code, each name leads to one statistic, and the
 * statistic-name service reads its message names from it. */
TEST(StatisticTable, CodesNamesAndMessageNames) {
    std::set<std::string> names;
    for (int32_t code = 0; code < SQXS_STAT_CODE_COUNT; ++code) {
        const SqlStatistic* statistic = sql_statistic(code);
        ASSERT_NE(statistic, nullptr);
        EXPECT_EQ(statistic->code, code);
        EXPECT_NE(statistic->need, 0u) << statistic->name;
        EXPECT_STREQ(sql_statistic_name(static_cast<uint32_t>(code) | 0x7700u), statistic->message_name);
        EXPECT_TRUE(names.insert(statistic->name).second) << statistic->name;
        EXPECT_EQ(sql_statistic_named(statistic->name), statistic);
        for (const char* alias : statistic->aliases) {
            if (alias == nullptr) continue;
            EXPECT_TRUE(names.insert(alias).second) << alias;
            EXPECT_EQ(sql_statistic_named(alias), statistic);
        }
    }
    EXPECT_EQ(sql_statistic(SQXS_STAT_CODE_COUNT), nullptr);
    EXPECT_EQ(sql_statistic_named("MEAN"), sql_statistic(SQXS_STAT_MEAN));
    EXPECT_EQ(sql_statistic_named("median"), nullptr);
    EXPECT_STREQ(sql_statistic_name(SQXS_STAT_CODE_COUNT), "UNKNOWN STATISTIC");
}

}  // namespace
