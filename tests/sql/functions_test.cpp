/* functions_test - the scalar functions and the expressions beyond
 * arithmetic (CASE, CAST, IN, BETWEEN, LIKE, ||), SELECT * and FROM lists,
 * end to end: values, missing operands (a missing operand gives missing,
 * except in coalesce), and query errors with their positions. */
#include <string>

#include "sql_case.h"

namespace {

/* x: a positive, a negative, an ordinary and a special missing value;
 * c: text with padding, mixed case and a blank; d: dates as text. */
const std::string DATA =
    "g,x,c,d\n"
    "a,2.25,pear,2024-01-05\n"
    "b,-8,Fig,2024-02-11\n"
    "c,,  kiwi ,2024-02-28\n"
    "d,.A,,2024-03-01\n";

// Each row gives a name, the CSV text, the query, the expected exit status and the expected text:
// CSV with status 0, an error message with status 2. DATA has to be defined above this table,
// since both are built at start-up in the order they stand. Error positions are line and column
// counted from 1: in "SELECT power(x)" the function starts at column 8, hence query:1:8. Expected
// numbers follow from the rows: 2024-02 holds b with -8 and c with a missing x, so sum(x) is -8
// while count(*) is 2 and count(x) is 1.
const SqlCase CASES[] = {
    /* numeric functions: each row of x, the missing ones last */
    {"abs_sign_floor_ceil", DATA, "SELECT abs(x) a, sign(x) s, floor(x) f, ceil(x) c FROM 'd.csv'", 0,
     "a,s,f,c\n2.25,1,2,3\n8,-1,-8,-8\n.,.,.,.\n.,.,.,.\n"},
    {"round_with_and_without_digits", DATA,
     "SELECT round(x) r, round(x, 1) r1, round(x * 100, -2) r2, round(x, .) rm FROM 'd.csv'", 0,
     "r,r1,r2,rm\n2,2.3,200,.\n-8,-8,-800,.\n.,.,.,.\n.,.,.,.\n"},
    {"round_half_away_from_zero", "x\n0.5\n-0.5\n2.5\n-1.25\n",
     "SELECT round(x) r, round(x, 1) r1 FROM 'd.csv'", 0, "r,r1\n1,0.5\n-1,-0.5\n3,2.5\n-1,-1.3\n"},
    {"sqrt_ln_log10_outside_their_domain_are_missing", DATA,
     "SELECT sqrt(x) s, ln(x) l, log10(x * 40) t FROM 'd.csv'", 0,
     "s,l,t\n1.5,0.8109302162163288,1.954242509439325\n.,.,.\n.,.,.\n.,.,.\n"},
    {"exp_overflow_is_missing", "x\n0\n1000\n", "SELECT exp(x) e FROM 'd.csv'", 0, "e\n1\n.\n"},
    {"power_and_mod", DATA, "SELECT power(x, 2) p, power(2, x) q, mod(x, 3) m, mod(x, 0) z FROM 'd.csv'", 0,
     "p,q,m,z\n5.0625,4.756828460010884,2.25,.\n64,0.00390625,-2,.\n.,.,.,.\n.,.,.,.\n"},
    {"coalesce_takes_the_first_nonmissing", DATA,
     "SELECT coalesce(x, 0) a, coalesce(., .B, x) b, coalesce(c, g) c FROM 'd.csv'", 0,
     "a,b,c\n2.25,2.25,pear\n-8,-8,Fig\n0,.,  kiwi\n0,.A,d\n"},
    {"least_and_greatest", DATA,
     "SELECT least(x, 0, 1) l, greatest(x, 0) g, least(c, 'g') lc, greatest(g, 'b') gc FROM 'd.csv'", 0,
     "l,g,lc,gc\n0,2.25,g,b\n-8,0,Fig,b\n.,.,  kiwi,c\n.,.,,d\n"},
    /* character functions */
    {"lower_upper_length_trim", DATA, "SELECT lower(c) l, upper(c) u, length(c) n, trim(c) t FROM 'd.csv'", 0,
     "l,u,n,t\npear,PEAR,4,pear\nfig,FIG,3,Fig\n  kiwi,  KIWI,6,kiwi\n,,.,\n"},
    {"substr_positions", DATA,
     "SELECT substr(d, 1, 7) m, substr(d, 9) day, substr(c, 0, 2) z, substr(c, 10) past, substr(c, x) mx "
     "FROM 'd.csv'",
     0, "m,day,z,past,mx\n2024-01,05,p,,ear\n2024-02,11,F,,Fig\n2024-02,28,,,\n2024-03,01,,,\n"},
    {"concatenation", DATA, "SELECT g || '-' || c AS gc, c || '' AS e FROM 'd.csv'", 0,
     "gc,e\na-pear,\nb-Fig,\nc-  kiwi,\n,\n"},
    /* CASE, CAST, IN, BETWEEN, LIKE */
    {"case_with_and_without_else", DATA,
     "SELECT CASE WHEN x > 0 THEN 'up' WHEN x IS MISSING THEN 'none' ELSE 'down' END AS a, "
     "CASE WHEN g = 'a' THEN x * 2 END AS b FROM 'd.csv'",
     0, "a,b\nup,4.5\ndown,.\nnone,.\nnone,.\n"},
    {"cast_both_ways", DATA,
     "SELECT CAST(x AS CHAR) AS s, CAST(substr(d, 1, 4) AS NUMERIC) + 1 AS y, CAST(c AS NUMERIC) AS n, "
     "CAST(x > 0 AS NUMERIC) AS b FROM 'd.csv'",
     0, "s,y,n,b\n2.25,2025,.,1\n-8,2025,.,0\n,2025,.,0\n,2025,.,0\n"},
    {"cast_text_to_number", "t\n 12.5 \n-1e3\n.B\nabc\n1e999\n",
     "SELECT CAST(t AS NUMERIC) AS n FROM 'd.csv'", 0, "n\n12.5\n-1000\n.B\n.\n.\n"},
    {"in_and_not_in", DATA, "SELECT g FROM 'd.csv' WHERE x IN (2.25, -8, .A) AND g NOT IN ('b', 'z')", 0,
     "g\na\nd\n"},
    {"between_and_not_between", DATA,
     "SELECT g, x BETWEEN -10 AND 0 AS inside, x NOT BETWEEN -10 AND 0 AS outside FROM 'd.csv' "
     "WHERE x IS NOT MISSING",
     0, "g,inside,outside\na,0,1\nb,1,0\n"},
    {"like_and_not_like", DATA, "SELECT g FROM 'd.csv' WHERE c LIKE '%i_' OR d NOT LIKE '2024-0_-%'", 0,
     "g\nb\n"},
    {"like_patterns", "t\nabc\nab\na%c\n",
     "SELECT t, t LIKE 'a%' p, t LIKE '_b_' q, t LIKE '%c' r FROM 'd.csv'", 0,
     "t,p,q,r\nabc,1,1,1\nab,1,0,0\na%c,1,0,1\n"},
    {"functions_inside_summaries", DATA,
     "SELECT sum(abs(x)) s, max(upper(c)) m, count(DISTINCT substr(d, 1, 7)) n "
     "FROM 'd.csv'",
     0, "s,m,n\n10.25,PEAR,3\n"},
    /* GROUP BY an expression or a select alias */
    {"group_by_an_expression", DATA,
     "SELECT substr(d, 1, 7) AS month, sum(x) s, count(*) n FROM 'd.csv' GROUP BY substr(d, 1, 7)", 0,
     "month,s,n\n2024-01,2.25,1\n2024-02,-8,2\n2024-03,.,1\n"},
    {"group_by_a_select_alias", DATA,
     "SELECT substr(d, 1, 7) AS month, count(x) n FROM 'd.csv' GROUP BY month HAVING month > '2024-01' "
     "ORDER BY n DESC",
     0, "month,n\n2024-02,1\n2024-03,0\n"},
    {"group_by_an_expression_and_a_column", DATA,
     "SELECT g, lower(c) AS l, count(*) n FROM 'd.csv' WHERE x IS NOT MISSING GROUP BY lower(c), g", 0,
     "g,l,n\nb,fig,1\na,pear,1\n"},
    {"an_alias_that_names_a_column_groups_by_the_column", "g,x\na,1\nb,2\na,3\n",
     "SELECT upper(g) AS g, sum(x) s FROM 'd.csv' GROUP BY g", 0, "g,s\nA,4\nB,2\n"},
    {"a_column_outside_the_key_expression_is_a_remerge", "g,x\na,1\nb,2\na,3\n",
     "SELECT x, upper(g) AS k, sum(x) s FROM 'd.csv' GROUP BY upper(g)", 0, "x,k,s\n1,A,4\n3,A,4\n2,B,2\n"},
    {"group_by_a_summary_alias", DATA, "SELECT sum(x) AS s FROM 'd.csv' GROUP BY s", 2,
     "query:1:42: summary functions are not allowed in GROUP BY"},
    {"group_by_a_condition", DATA, "SELECT count(*) FROM 'd.csv' GROUP BY x > 0", 2,
     "query:1:39: GROUP BY needs a value, not a condition"},
    {"group_by_the_same_expression_twice", DATA, "SELECT count(*) FROM 'd.csv' GROUP BY lower(c), lower(c)",
     2, "GROUP BY names the same value twice"},
    /* SELECT * and FROM */
    {"select_star_lists_the_columns", DATA, "SELECT *, x * 2 AS x2 FROM 'd.csv' WHERE g = 'b'", 0,
     "g,x,c,d,x2\nb,-8,Fig,2024-02-11,-16\n"},
    /* errors, with the position of the fault */
    {"wrong_operand_count", DATA, "SELECT power(x) FROM 'd.csv'", 2,
     "query:1:8: power takes 2 operands, not 1"},
    {"wrong_operand_type", DATA, "SELECT round(x, c) FROM 'd.csv'", 2,
     "query:1:17: round needs a numeric operand in place 2, not a character one"},
    {"mixed_types_in_coalesce", DATA, "SELECT coalesce(x, c) FROM 'd.csv'", 2,
     "query:1:20: coalesce needs operands of one type"},
    {"concatenating_a_number", DATA, "SELECT c || x FROM 'd.csv'", 2,
     "query:1:13: || needs a character operand in place 2, not a numeric one"},
    {"like_on_a_number", DATA, "SELECT g FROM 'd.csv' WHERE x LIKE '1%'", 2,
     "query:1:29: LIKE needs a character operand in place 1, not a numeric one"},
    {"case_values_of_two_types", DATA, "SELECT CASE WHEN x > 0 THEN 1 ELSE 'no' END FROM 'd.csv'", 2,
     "query:1:36: the values of CASE must all be numbers or all character values"},
    {"case_without_when", DATA, "SELECT CASE x END FROM 'd.csv'", 2, "query:1:13: expected WHEN after CASE"},
    {"case_without_end", DATA, "SELECT CASE WHEN x > 0 THEN 1 FROM 'd.csv'", 2,
     "query:1:31: expected END to close CASE"},
    {"cast_to_an_unknown_type", DATA, "SELECT CAST(x AS DATE) FROM 'd.csv'", 2,
     "query:1:18: CAST converts to NUMERIC or CHAR"},
    {"in_with_mixed_types", DATA, "SELECT g FROM 'd.csv' WHERE x IN (1, 'a')", 2,
     "query:1:38: IN needs numbers or character values on both sides"},
    {"between_without_and", DATA, "SELECT g FROM 'd.csv' WHERE x BETWEEN 1 OR 2", 2,
     "query:1:41: expected AND between the bounds of BETWEEN"},
    {"unknown_function_lists_both_kinds", DATA, "SELECT percentile_cont(x) FROM 'd.csv'", 2,
     "the scalar functions abs, round"},
    {"concatenation_too_long", "c\n" + std::string(20000, 'w') + "\n", "SELECT c || c FROM 'd.csv'", 2,
     "the result of || would be 40000 bytes long, more than the limit of 32767"},
    {"limit_not_a_number", DATA, "SELECT g FROM 'd.csv' LIMIT x", 2,
     "query:1:29: LIMIT needs a whole number of rows"},
    {"limit_and_offset_stay_column_names", "limit,offset\n1,2\n3,4\n",
     "SELECT offset, limit + offset AS s FROM 'd.csv' t WHERE offset > 2 LIMIT 5", 0, "offset,s\n4,7\n"},
    {"limit_and_offset_cut_the_ordered_rows", "g,x\na,1\nb,2\nc,3\nd,4\n",
     "SELECT g, sum(x) FROM 'd.csv' GROUP BY g ORDER BY g DESC LIMIT 2 OFFSET 1", 0, "g,sum(x)\nc,3\nb,2\n"},
    {"limit_zero_gives_the_header_only", DATA, "SELECT g FROM 'd.csv' LIMIT 0", 0, "g\n"},
    {"several_files_in_order", DATA, "SELECT count(*) n, min(g) FROM 'd.csv', 'd*.csv'", 0,
     "n,min(g)\n8,a\n"},
    {"glob_without_match", DATA, "SELECT g FROM 'nothing*.csv'", 2,
     "query:1:15: nothing*.csv: no file matches the pattern"},
};

// The fixture is empty on purpose of its base: TestWithParam makes SqlCase the parameter type and
// supplies GetParam(). googletest builds a new Functions object for each case, and with no members
// or set-up here the class carries nothing from one case to the next. The class name is also the
// suite name that TEST_P and INSTANTIATE_TEST_SUITE_P below have to repeat, so a new name must be
// changed in all three places and in test filters that use it. A new SQL case needs no change
// here, only a row in the table.
class Functions : public ::testing::TestWithParam<SqlCase> {};

// One body serves successful and failing queries alike: the row's own status and text say which
// outcome is wanted, and check_sql_case gets the whole row. TEST_P by itself only defines a
// pattern; the instantiation below turns it into one test for each row. Taking
// several_files_in_order as an example, its FROM list names 'd.csv' and then 'd*.csv', a pattern
// that matches the same file again, so the 4 rows of DATA are read twice and the expected count is
// 8, while min(g) stays a.
TEST_P(Functions, OutputOrError) { check_sql_case(GetParam()); }

// Makes one test for each element of CASES, so a row added to the table runs without further
// registration. The full test name is Cases/Functions.OutputOrError/ followed by what
// sql_case_name returns for the row, and the filter Cases/Functions.* runs this table alone.
// googletest requires those endings to be unique and made of ASCII letters, digits and
// underscores; a duplicate or another character stops the program while tests are being
// registered, before the first one runs. Keep to that form when copying a row, and give the copy a
// name of its own.
INSTANTIATE_TEST_SUITE_P(Cases, Functions, ::testing::ValuesIn(CASES), sql_case_name);

}  // namespace
