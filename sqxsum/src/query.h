/* query.h - the query language of sqxsum: its syntax tree and the parser
 * that builds it from the query text.
 *
 *   SELECT item, ... | * FROM 'file.csv' [, 'file.csv' ...] [[AS] name]
 *     [WHERE condition] [GROUP BY column, ...] [HAVING condition]
 *     [ORDER BY output-column [ASC|DESC], ...]   (a name, a number or an item's expression)
 *     [LIMIT n [OFFSET m]]
 *   A file name with * ? or [ is a glob, expanded in sorted order.
 *
 * Keywords are case-insensitive; column names match the header's names
 * case-insensitively ("double quotes" allow any name).  Expressions combine
 * columns, numbers, 'strings', the missing literals . and .A to .Z, the
 * operators + - * / || = <> != < <= > >= AND OR NOT, IS [NOT] MISSING (or
 * NULL), [NOT] IN (...), [NOT] BETWEEN a AND b, [NOT] LIKE 'pattern',
 * CASE WHEN ... THEN ... [ELSE ...] END, CAST(x AS NUMERIC | CHAR),
 * parentheses, summary functions, scalar functions (expression.h) and scalar
 * subqueries (SELECT ...).  Comments run from -- to the end of the line.
 *
 * The parser only checks the syntax; names, types and the placement of
 * summary functions are checked by the planner.  Every node keeps the byte
 * range of its text so that messages can point at it.
 */
#ifndef SQXSUM_QUERY_H
#define SQXSUM_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sqxsum {

struct Select;

/* The deepest nesting of an expression (parentheses, NOTs, signs, function
 * arguments and subqueries), and the greatest height of its tree.  The
 * parser and the planner recurse over the tree, so an unbounded depth
 * would overflow the stack. */
constexpr int32_t QUERY_MAX_NESTING = 1000;
/* The deepest nesting of scalar subqueries: each level is planned by a
 * recursion of its own, whose frames are far larger than an operator's. */
constexpr int32_t QUERY_MAX_SUBQUERIES_NESTED = 64;

/* Binary operators, in the processor's numbering (expression.h). */
enum class BinaryOperator : int32_t {
    ADD = 1,
    SUBTRACT,
    MULTIPLY,
    DIVIDE,
    EQUAL,
    NOT_EQUAL,
    LESS,
    LESS_EQUAL,
    GREATER,
    GREATER_EQUAL,
    AND,
    OR
};

struct Expr {
    enum class Kind {
        NUMBER,     /* number_bits: a number or a missing literal */
        STRING,     /* text */
        COLUMN,     /* text: the name; qualifier: the source name or "" */
        NEGATE,     /* operands[0] */
        NOT,        /* operands[0] */
        BINARY,     /* op, operands[0] and [1] */
        IS_MISSING, /* operands[0]; negated for IS NOT MISSING */
        SUMMARY,    /* statistic, distinct, count_star, operands[0] unless count_star */
        SUBQUERY,   /* subquery */
        FUNCTION,   /* function (SqlFunction, expression.h), operands; also || and LIKE */
        CASE,       /* operands: condition, value pairs, then the ELSE value when negated is set */
        CAST,       /* operands[0] AS numeric (cast_to_char false) or character */
        IN_LIST,    /* operands[0] [NOT] IN (operands[1 ..]); negated for NOT IN */
        BETWEEN,    /* operands[0] [NOT] BETWEEN operands[1] AND operands[2]; negated for NOT */
        STAR        /* SELECT *: every column of the file */
    };
    Kind kind = Kind::NUMBER;
    size_t begin = 0; /* byte range of the text in the query */
    size_t end = 0;
    int32_t height = 1; /* levels of the tree below and including this node */
    uint64_t number_bits = 0;
    std::string text;
    std::string qualifier;
    BinaryOperator op = BinaryOperator::ADD;
    bool negated = false;
    int32_t statistic = 0; /* SUMMARY: its SQXS_STAT_ code (statistics.h) */
    bool distinct = false;
    bool count_star = false;
    int32_t function = 0;      /* FUNCTION: its SqlFunction */
    bool cast_to_char = false; /* CAST: AS CHAR */
    std::string function_name; /* as written */
    std::vector<std::unique_ptr<Expr>> operands;
    std::unique_ptr<Select> subquery;
};

struct SelectItem {
    std::unique_ptr<Expr> expr;
    std::string alias; /* "" when none */
    std::string name;  /* output name: the alias, else the item's text */
    size_t begin = 0;
    size_t end = 0;
};

struct GroupColumn {
    std::string name; /* a column or a select alias; "" for an expression */
    std::string qualifier;
    std::unique_ptr<Expr> expr; /* an expression other than a bare name, or null */
    size_t begin = 0;
    size_t end = 0;
};

struct OrderItem {
    std::string name;           /* output column name, or "" */
    int32_t position = 0;       /* 1-based output column number, or 0 */
    std::unique_ptr<Expr> expr; /* else: an expression equal to an item's */
    bool descending = false;
    size_t begin = 0;
    size_t end = 0;
};

struct Select {
    std::vector<SelectItem> items;
    std::string source_path;               /* the first file ('-': standard input) */
    std::vector<std::string> source_paths; /* every file of FROM, globs expanded in sorted order */
    std::string source_name;               /* the AS name, "" when none */
    size_t source_begin = 0;
    size_t source_end = 0;
    std::unique_ptr<Expr> where;
    std::vector<GroupColumn> group_by;
    std::unique_ptr<Expr> having;
    std::vector<OrderItem> order_by;
    int64_t limit = -1; /* LIMIT: rows at most, -1 for none */
    int64_t offset = 0; /* OFFSET: rows skipped first */
    size_t begin = 0;
    size_t end = 0;
};

/* A fault in the query: message and the byte range it concerns. */
struct QueryError {
    std::string message;
    size_t begin = 0;
    size_t end = 0;
};

/* Parses the whole text as one statement (an optional ';' may end it).
 * Returns null with *error set on a syntax error. */
std::unique_ptr<Select> parse_query(const std::string& text, QueryError* error);

/* "query:LINE:COLUMN: message" followed by the query line and a caret line
 * marking the range. */
std::string describe_query_error(const std::string& text, const QueryError& error);

}  // namespace sqxsum

#endif
