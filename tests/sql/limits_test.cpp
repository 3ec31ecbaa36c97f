/* limits_test - queries at and beyond the limits of the language: nesting
 * (parentheses, NOTs, long operator chains), the number of summary
 * functions and items, the length of a row; missing literals right after a
 * keyword; distinct output names for items that share a name. */
#include <string>

#include "sql_case.h"

namespace {

// Runs a table of queries through the program and compares what comes back. Each row of CASES
// carries its own file contents, query, exit status and expected text, and the two string helpers
// build the queries too long to write out. The one parameterised test hands each row to
// check_sql_case, which wants the exact CSV for status 0 and, for the rows with status 2, a
// fragment of stderr and empty output. Where a row uses DATA, its expected values follow from x =
// 1 and x = 2.
const std::string DATA = "g,x,c\na,1,p\nb,2,q\n";

std::string repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Commas go only between copies, so list("x", 3) gives "x,x,x" and a caller can append its own
// last element, as the IN list does with ", 2".
std::string list(const std::string& item, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += (i ? "," : "") + item;
    return result;
}

// Searched for as a substring of stderr. The sum x+x+... shares it although it has no parentheses:
// a long operator chain counts towards the same depth.
const std::string TOO_DEEP = "nested more than 1000 levels deep";

// Counts and expected texts belong together. 998 NOTs, an even number, leave x = 1 true, so the
// first row stays; 998 nested "1+" turn x = 1 and 2 into 999 and 1000. The two row-length cases
// stay below 32767 items so that the byte limit is what stops them: 32000 values of 32767 bytes
// make 1048544000 and 9000 make 294903000, both over 268435456. The initialisers read DATA and
// TOO_DEEP, which must therefore be defined above.
const SqlCase CASES[] = {
    /* nesting: within the limit the value is right, beyond it a query error */
    {"parentheses_at_the_limit", DATA,
     "SELECT " + repeat("(", 999) + "x" + repeat(")", 999) + " AS v FROM 'd.csv'", 0, "v\n1\n2\n"},
    {"parentheses_beyond_the_limit", DATA,
     "SELECT " + repeat("(", 9000) + "x" + repeat(")", 9000) + " FROM 'd.csv'", 2, TOO_DEEP},
    {"nots_beyond_the_limit", DATA, "SELECT x FROM 'd.csv' WHERE " + repeat("NOT ", 20000) + "x = 1", 2,
     TOO_DEEP},
    {"nots_within_the_limit", DATA, "SELECT x FROM 'd.csv' WHERE " + repeat("NOT ", 998) + "x = 1", 0,
     "x\n1\n"},
    {"signs_beyond_the_limit", DATA, "SELECT " + repeat("- ", 5000) + "x FROM 'd.csv'", 2, TOO_DEEP},
    {"long_sum_beyond_the_limit", DATA, "SELECT " + repeat("x+", 5000) + "x FROM 'd.csv'", 2, TOO_DEEP},
    /* right-nested: the value stack is as deep as the nesting */
    {"right_nested_sum", DATA, "SELECT " + repeat("1+(", 998) + "x" + repeat(")", 998) + " AS v FROM 'd.csv'",
     0, "v\n999\n1000\n"},
    {"right_nested_condition", DATA,
     "SELECT count(*) AS n FROM 'd.csv' WHERE " + repeat("x = 2 OR (", 900) + "x = 1" + repeat(")", 900), 0,
     "n\n2\n"},
    {"nested_subqueries_at_the_limit", DATA,
     "SELECT " + repeat("(SELECT ", 64) + "count(*) FROM 'd.csv')" +
         repeat(" FROM 'd.csv' WHERE x = 1)", 63) + " AS v FROM 'd.csv' WHERE x = 1",
     0, "v\n2\n"},
    {"nested_subqueries_beyond_the_limit", DATA,
     "SELECT " + repeat("(SELECT ", 65) + "1" + repeat(" FROM 'd.csv')", 65) + " FROM 'd.csv'", 2,
     "subqueries are nested more than 64 levels deep"},
    {"function_operands_at_the_limit", DATA, "SELECT coalesce(" + list(".", 999) + ", x) AS v FROM 'd.csv'",
     0, "v\n1\n2\n"},
    {"function_operands_beyond_the_limit", DATA, "SELECT coalesce(" + list("x", 3000) + ") FROM 'd.csv'", 2,
     "a function takes at most 1000 operands"},
    {"case_branches_beyond_the_limit", DATA,
     "SELECT CASE " + repeat("WHEN x = 1 THEN 1 ", 3000) + "END FROM 'd.csv'", 2,
     "a CASE takes at most 1000 WHEN branches"},
    {"long_in_list", DATA, "SELECT count(*) AS n FROM 'd.csv' WHERE x IN (" + list("0", 5000) + ", 2)", 0,
     "n\n1\n"},
    /* counts */
    {"too_many_summary_functions", DATA, "SELECT " + list("max(c)", 33000) + " FROM 'd.csv'", 2,
     "the query has 33000 summary functions; the limit is 32767"},
    {"too_many_items", DATA, "SELECT " + list("x", 40000) + " FROM 'd.csv'", 2,
     "the query has 40000 items; the limit is 32767"},
    {"too_many_grouped_items", DATA, "SELECT " + list("g", 40000) + " FROM 'd.csv' GROUP BY g", 2,
     "the query has 40000 items; the limit is 32767"},
    {"results_row_too_long", "c\n" + std::string(32767, 'w') + "\n",
     "SELECT " + list("max(c)", 32000) + " FROM 'd.csv'", 2,
     "the results of the summary functions would be longer than the limit of 268435456 bytes"},
    {"output_row_too_long", "c\n" + std::string(32767, 'w') + "\n",
     "SELECT " + list("c", 9000) + " FROM 'd.csv'", 2, "would be longer than the limit of 268435456 bytes"},
    /* missing literals right after keywords */
    {"missing_literal_after_where", "x\n1\n.A\n.\n", "SELECT count(*) AS n FROM 'd.csv' WHERE .A = x", 0,
     "n\n1\n"},
    {"missing_literal_after_and", "x\n1\n.A\n.\n",
     "SELECT count(*) AS n FROM 'd.csv' WHERE x IS MISSING AND . < x", 0, "n\n1\n"},
    {"missing_literal_after_not", "x\n1\n.A\n.\n", "SELECT count(*) AS n FROM 'd.csv' WHERE NOT . = x", 0,
     "n\n2\n"},
    {"missing_literal_after_select", DATA, "SELECT .A, . AS m, x FROM 'd.csv' WHERE x = 1", 0,
     ".A,m,x\n.A,.,1\n"},
    {"qualifier_dot_still_qualifies", DATA, "SELECT t.x FROM 'd.csv' t WHERE t.x > .Z", 0, "t.x\n1\n2\n"},
    /* output names */
    {"duplicate_names_get_suffixes", DATA, "SELECT x AS a, g AS a, c AS A FROM 'd.csv'", 0,
     "a,a_2,A_3\n1,a,p\n2,b,q\n"},
    {"suffix_skips_a_name_in_use", DATA, "SELECT x AS a, g AS a, c AS a_2 FROM 'd.csv'", 0,
     "a,a_3,a_2\n1,a,p\n2,b,q\n"},
    {"duplicate_names_of_summaries", DATA, "SELECT max(x), max(x), max(x) FROM 'd.csv'", 0,
     "max(x),max(x)_2,max(x)_3\n2,2,2\n"},
    {"order_by_a_suffixed_name", DATA, "SELECT x AS a, x * 10 AS a FROM 'd.csv' ORDER BY a_2 DESC", 0,
     "a,a_2\n2,20\n1,10\n"},
};

class Limits : public ::testing::TestWithParam<SqlCase> {};

TEST_P(Limits, OutputOrError) { check_sql_case(GetParam()); }

// The case name becomes part of the test name, so googletest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Limits, ::testing::ValuesIn(CASES), sql_case_name);

}  // namespace
