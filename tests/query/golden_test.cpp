/* golden_test - sqxsum end to end: a table of queries over small CSV files
 * and the CSV output each must give.  Numeric cells are compared as
 * doubles to a relative 1e-10 (the statistics are computed in double
 * arithmetic in an order of its own, and the t probability comes from the
 * module's own incomplete beta; the expected values were computed
 * independently, exactly where the data allow); every other cell, the
 * missing tokens ".", ".A" included, must match exactly. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <map>

#include "program.h"

namespace {

struct GoldenCase {
    const char* name;
    std::map<std::string, std::string> files;
    const char* query;
    const char* expected; /* CSV output, header included */
};

const std::string FIVE = "x\n1\n2\n3\n4\n10\n";
const std::string DEGENERATE = "g,x\na,5\nb,2\nb,2\nb,2\nb,2\nc,-1\nc,1\n";
const std::string MISSING_KINDS = "x,y\n1,.A\n,.B\n.,.A\n3,\n";
const std::string WORDS = "c\nbeta\nalpha\n\n  \ngamma\n";
const std::string KEYS = "g,k,x\na,1,10\na,1,10\na,2,20\nb,1,10\nb,3,30\nb,3,.\n";
const std::string GROUPS = "g,x\nd,1\na,4\nc,9\na,6\nb,2\nc,11\nb,3\nd,.\na,8\n";
const std::string ORDERING = "x\n3\n.A\n-1\n.\n2\n";
const std::string SMALL = "x\n1\n2\n3\n6\n";
const std::string EMPTY = "x,g\n";
const std::string QUOTED =
    "name,v\r\n\"a, b\",1\r\n\"say \"\"hi\"\"\",2\r\n\"two\nlines\",3\r\n\xC3\x84pfel,4\r\n";
const std::string NUMBERS = "x\n1e3\n-2.5E-1\n+0.125\n0.1\n";

const GoldenCase CASES[] = {
    {"every_statistic_of_five_values",
     {{"d.csv", FIVE}},
     "SELECT row_count(x), nonmissing_count(x), missing_count(x), mean(x), std_deviation(x), maximum(x), "
     "minimum(x), range(x), sum(x), variance(x), uncorrected_ss(x), corrected_ss(x), coeff_of_variation(x), "
     "std_error(x), t_statistic(x), t_probability(x), moment_count(x) FROM 'd.csv'",
     "row_count(x),nonmissing_count(x),missing_count(x),mean(x),std_deviation(x),maximum(x),minimum(x),range("
     "x),"
     "sum(x),variance(x),uncorrected_ss(x),corrected_ss(x),coeff_of_variation(x),std_error(x),t_statistic(x),"
     "t_probability(x),moment_count(x)\n"
     "5,5,0,4,3.5355339059327378,10,1,9,20,12.5,130,50,88.38834764831844,1.5811388300841895,2."
     "5298221281347035,"
     "0.06467689395635304,5\n"},
    {"usual_names_are_the_same_statistics",
     {{"d.csv", FIVE}},
     "SELECT count(*), count(x), avg(x), min(x), max(x), stddev(x), stddev_samp(x), var_samp(x) FROM 'd.csv'",
     "count(*),count(x),avg(x),min(x),max(x),stddev(x),stddev_samp(x),var_samp(x)\n"
     "5,5,4,1,10,3.5355339059327378,3.5355339059327378,12.5\n"},
    {"degenerate_one_value_constant_values_zero_mean",
     {{"d.csv", DEGENERATE}},
     "SELECT g, mean(x), variance(x), std_deviation(x), coeff_of_variation(x), std_error(x), t_statistic(x), "
     "t_probability(x), uncorrected_ss(x), corrected_ss(x) FROM 'd.csv' GROUP BY g",
     "g,mean(x),variance(x),std_deviation(x),coeff_of_variation(x),std_error(x),t_statistic(x),t_probability("
     "x),"
     "uncorrected_ss(x),corrected_ss(x)\n"
     "a,5,.,.,.,.,.,.,25,0\n"
     "b,2,0,0,0,0,.,.,16,0\n"
     "c,0,2,1.4142135623730951,.,1,0,1,2,2\n"},
    {"missing_kinds_counts_and_extremes",
     {{"d.csv", MISSING_KINDS}},
     "SELECT count(*), count(x), missing_count(x), mean(x), min(y), max(y), count(y), sum(y), mean(y) FROM "
     "'d.csv'",
     "count(*),count(x),missing_count(x),mean(x),min(y),max(y),count(y),sum(y),mean(y)\n"
     "4,2,2,2,.,.B,0,.,.\n"},
    {"character_counts_extremes_and_distinct",
     {{"d.csv", WORDS}},
     "SELECT count(*), count(c), missing_count(c), min(c), max(c), count(DISTINCT c) FROM 'd.csv'",
     "count(*),count(c),missing_count(c),min(c),max(c),count(DISTINCT c)\n"
     "5,3,2,alpha,gamma,3\n"},
    {"distinct_counts_within_each_group",
     {{"d.csv", KEYS}},
     "SELECT g, count(k), count(DISTINCT k), sum(DISTINCT x), mean(DISTINCT x) FROM 'd.csv' GROUP BY g",
     "g,count(k),count(DISTINCT k),sum(DISTINCT x),mean(DISTINCT x)\n"
     "a,3,2,30,15\n"
     "b,3,2,40,20\n"},
    {"distinct_over_the_whole_input",
     {{"d.csv", KEYS}},
     "SELECT count(DISTINCT k), sum(DISTINCT x), row_count(DISTINCT x) FROM 'd.csv'",
     "count(DISTINCT k),sum(DISTINCT x),row_count(DISTINCT x)\n"
     "3,60,4\n"},
    {"where_filters_rows_before_summaries",
     {{"d.csv", KEYS}},
     "SELECT count(*), sum(x) FROM 'd.csv' WHERE k > 1 AND x IS NOT MISSING",
     "count(*),sum(x)\n2,50\n"},
    {"having_by_alias_and_order_by_descending",
     {{"d.csv", GROUPS}},
     "SELECT g, mean(x) AS m, count(*) AS n FROM 'd.csv' GROUP BY g HAVING m > 2 ORDER BY m DESC",
     "g,m,n\nc,10,2\na,6,3\nb,2.5,2\n"},
    {"having_shares_an_expression_with_the_select_list",
     {{"d.csv", GROUPS}},
     "SELECT g, max(x) - min(x) FROM 'd.csv' GROUP BY g HAVING max(x) - min(x) >= 2 ORDER BY 2",
     "g,max(x) - min(x)\nc,2\na,4\n"},
    {"order_by_puts_missing_values_first_and_last",
     {{"d.csv", ORDERING}},
     "SELECT x FROM 'd.csv' ORDER BY x",
     "x\n.\n.A\n-1\n2\n3\n"},
    {"order_by_descending_by_position",
     {{"d.csv", ORDERING}},
     "SELECT x AS value FROM 'd.csv' ORDER BY 1 DESC",
     "value\n3\n2\n-1\n.A\n.\n"},
    {"order_by_an_expression_equal_to_an_item",
     {{"d.csv", GROUPS}},
     "SELECT g, count(*) FROM 'd.csv' GROUP BY g ORDER BY count( * ) DESC, g",
     "g,count(*)\na,3\nb,2\nc,2\nd,2\n"},
    {"remerge_without_groups",
     {{"d.csv", SMALL}},
     "SELECT x, x - mean(x) AS d FROM 'd.csv'",
     "x,d\n1,-2\n2,-1\n3,0\n6,3\n"},
    {"remerge_within_groups_filtered_by_having",
     {{"d.csv", GROUPS}},
     "SELECT g, x, mean(x) AS m FROM 'd.csv' GROUP BY g HAVING x > mean(x)",
     "g,x,m\na,8,6\nb,3,2.5\nc,11,10\n"},
    {"empty_input_without_groups_gives_one_row",
     {{"d.csv", EMPTY}},
     "SELECT count(*), count(x), mean(x), sum(x), min(g) FROM 'd.csv'",
     "count(*),count(x),mean(x),sum(x),min(g)\n0,0,.,.,.\n"},
    {"empty_input_with_groups_gives_no_row",
     {{"d.csv", EMPTY}},
     "SELECT g, count(*) FROM 'd.csv' GROUP BY g",
     "g,count(*)\n"},
    {"empty_input_remerge_gives_no_row", {{"d.csv", EMPTY}}, "SELECT x, mean(x) FROM 'd.csv'", "x,mean(x)\n"},
    {"scalar_subquery_in_where",
     {{"d.csv", SMALL}},
     "SELECT x FROM 'd.csv' WHERE x > (SELECT mean(x) FROM 'd.csv')",
     "x\n6\n"},
    {"scalar_subquery_in_the_select_list_of_groups",
     {{"d.csv", GROUPS}, {"s.csv", SMALL}},
     "SELECT g, mean(x) - (SELECT mean(x) FROM 's.csv') AS above FROM 'd.csv' GROUP BY g",
     "g,above\na,3\nb,-0.5\nc,7\nd,-2\n"},
    {"expressions_as_summary_arguments",
     {{"d.csv", SMALL}},
     "SELECT sum(x * 2), mean(x > 2), count(*) FROM 'd.csv'",
     "sum(x * 2),mean(x > 2),count(*)\n24,0.5,4\n"},
    {"csv_quoting_crlf_and_utf8_pass_through",
     {{"d.csv", QUOTED}},
     "SELECT name, v FROM 'd.csv' ORDER BY v",
     "name,v\n\"a, b\",1\n\"say \"\"hi\"\"\",2\n\"two\nlines\",3\n\xC3\x84pfel,4\n"},
    {"number_forms_and_shortest_output",
     {{"d.csv", NUMBERS}},
     "SELECT x, sum(x) FROM 'd.csv'",
     "x,sum(x)\n1000,999.975\n-0.25,999.975\n0.125,999.975\n0.1,999.975\n"},
    {"group_keys_character_and_numeric_with_missing",
     {{"d.csv", "c,k,x\nb,1,1\n,2,2\nb,1,3\na,.,4\n,2,5\n"}},
     "SELECT c, k, count(*), sum(x) FROM 'd.csv' GROUP BY c, k",
     "c,k,count(*),sum(x)\n,2,2,7\na,.,1,4\nb,1,2,4\n"},
    {"standard_input_as_source", {}, "SELECT count(*), max(x) FROM '-'", "count(*),max(x)\n5,10\n"},
};

bool as_number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputMatches) {
    const GoldenCase& golden = GetParam();
    const std::string directory = fresh_directory();
    for (const auto& [name, text] : golden.files) write_file(directory, name, text);
    const ProgramResult result = run_program(directory, {"--quiet", "--format", "csv", golden.query},
                                             golden.files.empty() ? FIVE : "");
    ASSERT_EQ(result.status, 0) << result.err;
    const auto actual = parse_csv(result.out);
    const auto expected = parse_csv(golden.expected);
    ASSERT_EQ(actual.size(), expected.size()) << result.out;
    for (size_t r = 0; r < expected.size(); ++r) {
        ASSERT_EQ(actual[r].size(), expected[r].size()) << "record " << r << ":\n" << result.out;
        for (size_t c = 0; c < expected[r].size(); ++c) {
            double want, got;
            if (r > 0 && as_number(expected[r][c], &want) && as_number(actual[r][c], &got)) {
                EXPECT_NEAR(got, want, 1e-10 * fabs(want)) << "record " << r << " column " << c;
            } else {
                EXPECT_EQ(actual[r][c], expected[r][c]) << "record " << r << " column " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, Golden, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return std::string(info.param.name);
                         });

/* The three formats of one result: table alignment and missing values as
 * ".", CSV, and JSON with null. */
TEST(Formats, TableCsvAndJsonOfOneResult) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", "name,x\nab,1.5\ncdef,\nq\"t,.A\n");
    const char* query = "SELECT name, x FROM 'd.csv'";
    const ProgramResult table = run_program(directory, {"--quiet", query});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out,
              "name    x\n"
              "----  ---\n"
              "ab    1.5\n"
              "cdef    .\n"
              "q\"t    .A\n");
    const ProgramResult csv = run_program(directory, {"--quiet", "--format=csv", query});
    EXPECT_EQ(csv.out, "name,x\nab,1.5\ncdef,.\n\"q\"\"t\",.A\n");
    const ProgramResult json = run_program(directory, {"--quiet", "--format", "json", query});
    EXPECT_EQ(json.out,
              "[\n"
              "  {\"name\": \"ab\", \"x\": 1.5},\n"
              "  {\"name\": \"cdef\", \"x\": null},\n"
              "  {\"name\": \"q\\\"t\", \"x\": null}\n"
              "]\n");
    const ProgramResult none =
        run_program(directory, {"--quiet", "--format", "json", "SELECT x FROM 'd.csv' WHERE x > 5"});
    EXPECT_EQ(none.out, "[]\n");
}

/* A statistic that cannot be formed is missing and reported on standard
 * error with its message group and number; the query still succeeds. */
TEST(Messages, StatisticThatCannotBeFormedIsReported) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", "x\n.\n.\n");
    const ProgramResult result =
        run_program(directory, {"--quiet", "--format", "csv", "SELECT range(x) FROM 'd.csv'"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "range(x)\n.\n");
    EXPECT_NE(result.err.find("375-500"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("range(x) could not be formed"), std::string::npos) << result.err;
    /* grouped: the note names the group; repeats beyond ten are counted */
    std::string text = "g,x\na,1\n";
    for (int i = 0; i < 12; ++i) text += "m" + std::to_string(i) + ",.\n";
    write_file(directory, "g.csv", text);
    const ProgramResult grouped =
        run_program(directory, {"--quiet", "--format", "csv", "SELECT g, range(x) FROM 'g.csv' GROUP BY g"});
    EXPECT_EQ(grouped.status, 0);
    EXPECT_NE(grouped.err.find("375-500 (group g=m0): The statistic range(x)"), std::string::npos)
        << grouped.err;
    EXPECT_EQ(grouped.err.find("(group g=a)"), std::string::npos) << grouped.err;
    EXPECT_NE(grouped.err.find("2 more like the above for range(x)"), std::string::npos) << grouped.err;
}

}  // namespace

namespace {

/* Sorts, remerges and distinct sets that spill beyond a tiny memory budget
 * into small blocks give the rows they give in memory; the query may also
 * come from a file. */
TEST(Settings, SmallMemoryAndBlocksGiveTheSameRows) {
    const std::string directory = fresh_directory();
    std::string text = "g,k,x\n";
    for (int i = 0; i < 6000; ++i)
        text += std::to_string((i * 7919) % 13) + "," + std::to_string(i % 37) + "," +
                std::to_string((i * 104729) % 1000) + "." + std::to_string(i % 10) + "\n";
    write_file(directory, "d.csv", text);
    const char* queries[] = {
        "SELECT g, k, x, x - mean(x) AS d FROM 'd.csv' GROUP BY g HAVING x > mean(x) ORDER BY d DESC, k",
        "SELECT g, count(DISTINCT k), mean(x), t_probability(x - 500) FROM 'd.csv' GROUP BY g",
        "SELECT x, x - mean(x) FROM 'd.csv' ORDER BY 2",
    };
    for (const char* query : queries) {
        const ProgramResult roomy = run_program(directory, {"--quiet", "--format", "csv", query});
        const ProgramResult tight = run_program(
            directory, {"--quiet", "--format", "csv", "--memory", "4K", "--block-size", "256", query});
        ASSERT_EQ(roomy.status, 0) << roomy.err;
        ASSERT_EQ(tight.status, 0) << tight.err;
        EXPECT_GT(roomy.out.size(), 100u);
        EXPECT_EQ(roomy.out, tight.out) << query;
        write_file(directory, "q.sql", std::string(query) + ";\n");
        const ProgramResult from_file = run_program(directory, {"--quiet", "--format", "csv", "-f", "q.sql"});
        EXPECT_EQ(from_file.out, roomy.out) << query;
    }
}

/* Output of many batches, formatted by worker threads, comes out in the
 * order and form of one thread's. */
TEST(Settings, ThreadedOutputEqualsOneThread) {
    const std::string directory = fresh_directory();
    std::string text = "k,x,c\n";
    for (int i = 0; i < 40000; ++i)
        text += std::to_string(i) + "," + std::to_string((i * 7) % 1000) + "." + std::to_string(i % 97) +
                ",w" + std::to_string(i % 13) + "\n";
    write_file(directory, "d.csv", text);
    for (const char* format : {"csv", "json"}) {
        const char* query = "SELECT k, x / 3, c FROM 'd.csv'";
        const ProgramResult one =
            run_program(directory, {"--quiet", "--threads", "1", "--format", format, query});
        const ProgramResult many =
            run_program(directory, {"--quiet", "--threads", "4", "--format", format, query});
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_GT(one.out.size(), 40000u * 10);
        EXPECT_EQ(one.out, many.out) << format;
    }
}

}  // namespace
