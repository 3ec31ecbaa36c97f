/* error_test - what sqxsum does with bad usage, bad queries and bad input:
 * a table of cases, each with the exit status and a fragment that the
 * message on standard error must contain (for input faults, the file, line
 * and byte column).  Nothing may reach standard output but the header of a
 * result. */
#include <gtest/gtest.h>

#include <map>

#include "program.h"

namespace {

// The rows of CASES fill these fields by position, so a reordered or inserted field changes the
// meaning of every row.
struct ErrorCase {
    // Ends up as the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char* name;
    // File name to content, written before the run. An empty map leaves the directory without
    // input, which is what missing_file and query_file_missing rely on.
    std::map<std::string, std::string> files;
    // Handed to the program as they stand and in this order; unlike the ErrorsNot tests, no
    // --quiet or --format is added.
    std::vector<std::string> arguments;
    // In this table 2 marks a usage, query or input error and 1 a failure while running; the value
    // also decides whether standard output is checked.
    int status;
    // Searched for as a plain substring, so it may start or end in mid-message. An empty fragment
    // would match any message and check nothing.
    const char* fragment;
};

/* A failing case shows as its name and arguments, not as bytes. */
void PrintTo(const ErrorCase& error, std::ostream* out) {
    *out << error.name << ":";
    // The quotes show where each argument begins and ends, since a query holds blanks itself.
    for (const std::string& argument : error.arguments) *out << " '" << argument << "'";
}

// Many rows depend on its shape: x is numeric while g and c hold characters, which the type errors
// need, and its two records make the subquery of subquery_with_two_rows return more than one row.
// The unknown_column message also repeats its header in order.
const std::string GOOD = "g,x,c\na,1,p\nb,2,q\n";

const ErrorCase CASES[] = {
    /* usage */
    {"no_query", {}, {}, 2, "usage: sqxsum"},
    {"unknown_option", {}, {"--frobnicate", "SELECT 1 FROM 'd.csv'"}, 2, "unknown option --frobnicate"},
    {"unknown_format", {}, {"--format", "xml", "SELECT 1 FROM 'd.csv'"}, 2, "unknown format \"xml\""},
    {"bad_block_size", {}, {"--block-size", "12", "SELECT 1 FROM 'd.csv'"}, 2, "--block-size must lie"},
    {"two_queries", {}, {"SELECT 1 FROM 'a.csv'", "SELECT 2 FROM 'b.csv'"}, 2, "give one query"},
    {"query_file_missing", {}, {"-f", "nothing.sql"}, 2, "cannot read nothing.sql"},
    /* query syntax, names, types and placement */
    {"syntax_error_with_position",
     {{"d.csv", GOOD}},
     {"SELECT x, FROM 'd.csv'"},
     2,
     "query:1:11: expected an expression, found keyword FROM"},
    {"missing_from", {{"d.csv", GOOD}}, {"SELECT x"}, 2, "expected FROM after the select list"},
    {"unterminated_string", {{"d.csv", GOOD}}, {"SELECT x FROM 'd.csv"}, 2, "unterminated string"},
    {"unknown_function",
     {{"d.csv", GOOD}},
     {"SELECT percentile_cont(x) FROM 'd.csv'"},
     2,
     "unknown function \"percentile_cont\""},
    {"unknown_column",
     {{"d.csv", GOOD}},
     {"SELECT mean(z) FROM 'd.csv'"},
     2,
     "unknown column \"z\" (the columns of d.csv are: g, x, c)"},
    {"numeric_statistic_of_characters",
     {{"d.csv", GOOD}},
     {"SELECT mean(c) FROM 'd.csv'"},
     2,
     "mean needs a numeric argument"},
    {"summary_in_where",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' WHERE mean(x) > 1"},
     2,
     "not allowed in WHERE"},
    {"nested_summary", {{"d.csv", GOOD}}, {"SELECT mean(sum(x)) FROM 'd.csv'"}, 2, "cannot be nested"},
    {"having_without_summary",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' HAVING x > 1"},
     2,
     "HAVING needs GROUP BY"},
    {"order_by_unknown_output",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' ORDER BY g"},
     2,
     "ORDER BY \"g\" is not an output column"},
    {"order_by_position_too_large",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' ORDER BY 2"},
     2,
     "there are only 1 output columns"},
    {"comparison_of_mixed_types",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' WHERE c > 1"},
     2,
     "needs two numbers or two character values"},
    {"arithmetic_on_characters",
     {{"d.csv", GOOD}},
     {"SELECT c + 1 FROM 'd.csv'"},
     2,
     "operator + needs numbers"},
    {"where_not_a_condition",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' WHERE x + 1"},
     2,
     "WHERE needs a condition"},
    {"subquery_with_two_items",
     {{"d.csv", GOOD}},
     {"SELECT (SELECT 1, 2 FROM 'd.csv') FROM 'd.csv'"},
     2,
     "exactly one value"},
    {"unknown_source_qualifier",
     {{"d.csv", GOOD}},
     {"SELECT t.x FROM 'd.csv' AS s"},
     2,
     "unknown source name \"t\""},
    {"select_star_with_a_summary",
     {{"d.csv", GOOD}},
     {"SELECT *, count(*) FROM 'd.csv'"},
     2,
     "SELECT * lists whole rows, so it cannot stand with summary functions"},
    /* input files */
    {"missing_file", {}, {"SELECT count(*) FROM 'absent.csv'"}, 2, "absent.csv: cannot open"},
    {"empty_file", {{"d.csv", ""}}, {"SELECT count(*) FROM 'd.csv'"}, 2, "d.csv: the file is empty"},
    {"duplicate_header_name",
     {{"d.csv", "a,b,A\n1,2,3\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "names column \"A\" twice (columns 1 and 3)"},
    {"empty_header_name",
     {{"d.csv", "a,,c\n1,2,3\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "column 2 of the header has an empty name"},
    {"unterminated_quote",
     {{"d.csv", "a,b\n1,2\n3,\"oops\n4,5\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:3:3: unterminated quoted field"},
    {"too_many_fields",
     {{"d.csv", "a,b\n1,2\n3,4,5\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:3:1: record has 3 fields, the header has 2"},
    {"too_few_fields",
     {{"d.csv", "a,b\n1,2\n3\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:3:1: record has 1 field, the header has 2"},
    {"blank_line",
     {{"d.csv", "a,b\n1,2\n\n3,4\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:3:1: empty line"},
    {"character_after_closing_quote",
     {{"d.csv", "a,b\n\"x\"y,2\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:2:4: unexpected character after the closing quote"},
    {"number_outside_double_range",
     {{"d.csv", "a,b\n1,2\n1e999,3\n"}},
     {"SELECT sum(a) FROM 'd.csv'"},
     2,
     "d.csv:3:1: column \"a\": number \"1e999\" is outside the range of a double"},
    {"number_underflowing_to_zero",
     {{"d.csv", "a\n1e-400\n"}},
     {"SELECT sum(a) FROM 'd.csv'"},
     2,
     "outside the range of a double"},
    {"field_longer_than_the_limit",
     {{"d.csv", "a\n" + std::string(32768, 'z') + "\n"}},
     {"SELECT count(*) FROM 'd.csv'"},
     2,
     "d.csv:2:1: field of 32768 bytes is longer than the limit of 32767 bytes"},
    /* failures while running */
    {"subquery_with_two_rows",
     {{"d.csv", GOOD}},
     {"SELECT x FROM 'd.csv' WHERE x > (SELECT x FROM 'd.csv')"},
     1,
     "more than one row"},
};

// Holds no state: each case gets a directory of its own inside the test body, so cases don't
// depend on their order.
class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, StatusAndMessage) {
    const ErrorCase& error = GetParam();
    const std::string directory = fresh_directory();
    // The files have to be in place before the program starts, as the queries name them by
    // relative path.
    for (const auto& [name, text] : error.files) write_file(directory, name, text);
    const ProgramResult result = run_program(directory, error.arguments);
    // EXPECT rather than ASSERT, so a wrong status still lets the message and output checks
    // report.
    EXPECT_EQ(result.status, error.status) << result.err;
    EXPECT_NE(result.err.find(error.fragment), std::string::npos) << "stderr was:\n" << result.err;
    // Tests the expected status, not the actual one. A case that fails while running is exempt,
    // because the header of the result may already be out by then.
    if (error.status == 2) {
        EXPECT_EQ(result.out, "") << "no output for a usage, query or input error";
    }
}

// Must stay below CASES: ValuesIn copies the table during static initialization, which runs in
// order of definition within a source file.
INSTANTIATE_TEST_SUITE_P(Cases, Errors, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                             // Gives names such as Cases/Errors.StatusAndMessage/no_query in place
                             // of googletest's running numbers, so one case can be picked with a
                             // filter.
                             return std::string(info.param.name);
                         });

/* An out-of-range number in a column that turns out to be character is
 * just text, not an error. */
TEST(ErrorsNot, OutOfRangeTextInACharacterColumn) {
    const std::string directory = fresh_directory();
    // The number comes before the word, so when 1e999 is read nothing yet shows that the column is
    // character. In number_outside_double_range the same text stands in a column of numbers and is
    // an error.
    write_file(directory, "d.csv", "a\n1e999\nword\n");
    const ProgramResult result =
        run_program(directory, {"--quiet", "--format", "csv", "SELECT max(a) FROM 'd.csv'"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The maximum is taken over character values: "w" sorts after "1", so "word" wins over
    // "1e999".
    EXPECT_EQ(result.out, "max(a)\nword\n");
}

/* Invalid UTF-8 passes through as bytes. */
TEST(ErrorsNot, InvalidUtf8PassesThrough) {
    const std::string directory = fresh_directory();
    // The bytes FF and FE occur in no valid UTF-8 text. A hex escape in C++ takes in every hex
    // digit that follows; "o" is none, so \xFE ends there, but a text starting with a digit or a
    // to f would need a split literal.
    write_file(directory, "d.csv", "a\n\xFF\xFEok\n");
    const ProgramResult result =
        run_program(directory, {"--quiet", "--format", "csv", "SELECT a FROM 'd.csv'"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compares byte for byte, so a dropped byte or a substituted replacement character would fail
    // here.
    EXPECT_EQ(result.out, "a\n\xFF\xFEok\n");
}

}  // namespace
