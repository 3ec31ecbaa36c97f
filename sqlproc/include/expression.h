/* expression.h - expressions of our SQL processor: a small builder
 * (expression_builder.cpp), the compiler that turns a built expression into
 * a flat program in the statement's pool (expression_compiler.cpp), and the
 * interpreter behind the services SQXEXPR, SQXEXPC and SQXASGN
 * (expression_interpreter.cpp); scalar subqueries run through their own
 * node (subquery_runner.cpp).
 *
 * Flow: the query program builds expressions with sql_expr_* (pool nodes,
 * typed as they are built), compiles a condition with sql_condition_compile
 * or an assignment list with sql_assign_list, and stores the resulting
 * SqlProgram in an execution node (condition at node byte 32, pre- and
 * output assignments at bytes 44 and 48).  A node evaluates it against its
 * run-time record: SQXEXPR / SQXASGN through the bridge, or the direct
 * calls sql_evaluate_* below (the services call these).
 *
 * VALUES
 *   Numeric: an IEEE double.  A stored numeric of length L (2 to 8 bytes)
 *   holds the L most significant bytes of the little-endian double; reading
 *   it sets the missing low-order bytes to 0, storing it keeps the high
 *   bytes.  A value is missing when its exponent bits are all ones; its kind
 *   byte is the complement of bits 40 to 47 (MISSING_VALUE 0xFFFFD10000000000
 *   has kind '.').
 *   Character: L bytes; no terminator.
 *   Boolean: the result of a comparison, AND, OR, NOT; never stored except
 *   into a numeric slot, as 1 or 0.
 *
 * ARITHMETIC  (+ - * / and unary minus, numeric operands only)
 *   | operands                      | result                         |
 *   |-------------------------------|--------------------------------|
 *   | either operand missing        | MISSING_VALUE (ordinary kind)  |
 *   | division by 0 or -0           | MISSING_VALUE                  |
 *   | result overflows (inf or NaN) | MISSING_VALUE                  |
 *   | otherwise                     | the IEEE double result         |
 *   Special missing kinds (.A to .Z, kind 0x2D) do not survive arithmetic: any
 *   missing operand gives the ordinary MISSING_VALUE.
 *
 * COMPARISON  (= <> < <= > >=, operands of the same type)
 *   Numbers: nonmissing values by value (0 equals -0); every missing value
 *   orders below every number; missing values order among themselves by
 *   their missing rank: rank 1 for kind byte 0x2D, 2 for every other kind
 *   (MISSING_VALUE, infinities), 3 to 28 for kinds 'A' to 'Z'; values of
 *   equal rank compare equal.  This is the order the grouped node's key
 *   comparison uses, so `x < 0` holds for a missing x.
 *   Characters: byte by byte as unsigned bytes; the shorter operand is
 *   padded with blanks, so 'ab' = 'ab  '.
 *   AND, OR evaluate their right operand only when needed; NOT negates.
 *
 * ASSIGNMENT  (sql_assign_list: target slot <- expression, in list order)
 *   Numeric to a numeric slot of length L: the L high bytes of the double.
 *   Boolean to a numeric slot: 1 or 0.  Character to a character slot:
 *   copied, cut to the slot's length or padded with blanks.  Any other
 *   pairing is refused when the list is built.  Later items see the values
 *   earlier items stored.
 *
 * ROW BUFFERS
 *   A column or slot is a locator: byte offset, buffer index k, length,
 *   type.  Buffer k is the pointer at run-time record byte 32 + 4k; k = 1 is
 *   the node's current input row, k = -2 (byte 24) its output row buffer.
 *   The pointer is read at each evaluation, so a node may move its buffers
 *   between rows.  Valid k: -2 and 0 to 7.
 *
 * RESULTS
 *   SQXEXPR (sql_evaluate_condition): 1 true, 2 false, 3 suspended.
 *   SQXASGN (sql_evaluate_assignments): 0 done, 3 suspended.
 *   SQXEXPC (sql_evaluate_continue): the outcome of the suspended
 *   evaluation, coded as for the call that suspended.
 *   A malformed program, a null row buffer or a failed subquery is an
 *   evaluation error: it is logged (host message 1-1 naming the service and
 *   the fault), recorded in the statement (sql_evaluation_error, which the
 *   statement driver checks after every fetch) and the service returns -3.
 *
 * SUSPENSION
 *   An evaluation suspends when it reaches a scalar subquery whose value is
 *   not yet known, or a test suspension operand.  It saves its program,
 *   resume point and value stack in a suspension record that the run-time
 *   record points to (run-time record bytes 192 to 195, a processor field),
 *   and returns 3.  The node returns 3 in turn and is later called with
 *   operation 10, under which it calls SQXEXPC (a suspended condition) or
 *   calls SQXASGN again with the same list (a suspended assignment list):
 *   both continue the saved evaluation from where it stopped, never from the
 *   start, so an assignment already made is not made twice.  Evaluating a
 *   different program in that run-time record abandons the suspension.
 *
 *   The test suspension operand (sql_expr_suspend) either returns 3 and
 *   leaves the resumption to whoever receives it (SQL_SUSPEND_RETURN: the
 *   statement driver for the root; a sort or our runner for their child),
 *   or also schedules operation 10 on its node as a subquery does
 *   (SQL_SUSPEND_SCHEDULE), which works at any depth of a plan.
 *
 *   Scalar subquery: the first evaluation that reaches it schedules, on the
 *   execution context's pending-operation stack, first operation 10 on the
 *   suspended node (run-time record byte 116) and above it the subquery's
 *   runner (node kind SQL_NODE_KIND_SUBQUERY), then returns 3.  The runner
 *   opens the subquery's plan, fetches its rows, keeps the first row's value,
 *   terminates the plan and returns 0; operation 10 then resumes the node,
 *   whose continuation sees that 0 as its status.  The value is kept: later
 *   rows and later evaluations use it without running the plan again.  No
 *   row gives a missing number or blanks; a second row is an error (message,
 *   and the runner takes the pending operation 10 off the stack and returns
 *   -3 in its place, so the failure reaches the suspended node's parent).
 *
 * ROW-BUFFER SERVICES (row_buffer.cpp)
 *   SQXMBUF(row, column entries, count): sets each described column of the
 *   row to its empty value: a numeric to MISSING_VALUE (its high bytes for
 *   a short column), a character column to blanks; other bytes are left
 *   alone.  0, or 1 after a message for an unusable entry (type not 1 or 2,
 *   negative offset, numeric longer than 8) or a null row with entries.
 *   SQXOTB2(run, row): our nodes build the output row in place (output
 *   assignments write buffer -2), so it only copies `row` into the run's
 *   output row buffer when a caller assembled the row elsewhere.  0.
 *   SQXDST(run): abandons the run-time record's suspended evaluation.  0.
 */
#ifndef EXPRESSION_H
#define EXPRESSION_H

#include <stddef.h>
#include <stdint.h>

#include "executor.h"

/* The greatest height of a built expression tree; a builder call that
 * would exceed it fails. */
enum { SQL_EXPR_MAX_HEIGHT = 2000 };

/* Value types, as in the plan's locators (the summary module's codes). */
enum { SQL_TYPE_NUMERIC = 1, SQL_TYPE_CHAR = 2, SQL_TYPE_BOOLEAN = 3 /* expressions only */ };

/* Buffer index of a node's output row buffer (run-time record byte 24). */
enum { SQL_BUFFER_OUTPUT = -2, SQL_BUFFER_INPUT = 1 };

/* The node kind of a scalar subquery's runner (ours; see SUSPENSION). */
enum { SQL_NODE_KIND_SUBQUERY = 11 };

/* Binary operators of sql_expr_binary. */
enum SqlExprOperator {
    SQL_EXPR_ADD = 1,
    SQL_EXPR_SUBTRACT,
    SQL_EXPR_MULTIPLY,
    SQL_EXPR_DIVIDE,
    SQL_EXPR_EQUAL,
    SQL_EXPR_NOT_EQUAL,
    SQL_EXPR_LESS,
    SQL_EXPR_LESS_EQUAL,
    SQL_EXPR_GREATER,
    SQL_EXPR_GREATER_EQUAL,
    SQL_EXPR_AND,
    SQL_EXPR_OR
};

/* Scalar functions of sql_expr_function.  Their table (sql_function_*,
 * scalar_functions.cpp) gives each one's names, operands and result.
 *
 * MISSING OPERANDS
 *   A missing operand (a missing number, or a character value that is
 *   empty or all blanks) gives a missing result: MISSING_VALUE or blanks.
 *   coalesce instead gives its first nonmissing operand (its last operand
 *   when all are missing).  A result that cannot be formed is missing too:
 *   sqrt or ln or log10 outside their domain, mod by 0, an overflow.
 *   LIKE is a condition: a missing value matches no pattern.
 *
 *   abs(x) floor(x) ceil(x) sign(x)  as usual; sign gives -1, 0 or 1
 *   round(x [, d])   x rounded half away from zero to d decimal places
 *                    (d a whole number, negative for tens, hundreds ...;
 *                    default 0)
 *   sqrt exp ln log10 power(x, y) mod(x, y)   mod has the sign of x
 *   coalesce(a, ...) least(a, ...) greatest(a, ...)   numbers, or character
 *                    values compared as in comparisons
 *   lower(s) upper(s)  ASCII letters
 *   length(s)        bytes, trailing blanks not counted
 *   substr(s, start [, count])  bytes from position start (1 is the first);
 *                    positions before 1 count but give nothing
 *   trim(s)          without leading and trailing blanks
 *   s || t           concatenation (CONCAT)
 *   s LIKE p         p's % matches any bytes, _ one byte (LIKE)
 *   TO_NUMBER(s)     the number s writes (blanks around it allowed; . and
 *                    .A to .Z give those missing values); else missing
 *   TO_CHAR(x)       the shortest text that reads back as x
 */
enum SqlFunction {
    SQL_FUNCTION_ABS = 1,
    SQL_FUNCTION_ROUND,
    SQL_FUNCTION_FLOOR,
    SQL_FUNCTION_CEIL,
    SQL_FUNCTION_SQRT,
    SQL_FUNCTION_EXP,
    SQL_FUNCTION_LN,
    SQL_FUNCTION_LOG10,
    SQL_FUNCTION_POWER,
    SQL_FUNCTION_MOD,
    SQL_FUNCTION_SIGN,
    SQL_FUNCTION_COALESCE,
    SQL_FUNCTION_LEAST,
    SQL_FUNCTION_GREATEST,
    SQL_FUNCTION_LOWER,
    SQL_FUNCTION_UPPER,
    SQL_FUNCTION_LENGTH,
    SQL_FUNCTION_SUBSTR,
    SQL_FUNCTION_TRIM,
    SQL_FUNCTION_CONCAT,
    SQL_FUNCTION_LIKE,
    SQL_FUNCTION_TO_NUMBER,
    SQL_FUNCTION_TO_CHAR
};

/* How long a function's character result can be. */
enum SqlResultLength {
    SQL_LENGTH_NONE = 0,   /* not a character result */
    SQL_LENGTH_FIRST,      /* as the first operand */
    SQL_LENGTH_SUM,        /* the operands' lengths added */
    SQL_LENGTH_LONGEST,    /* the longest operand */
    SQL_LENGTH_NUMBER_TEXT /* SQL_NUMBER_TEXT_BYTES */
};

/* The longest text TO_CHAR writes ("-2.2250738585072014e-308"), and the
 * longest character value a function may give. */
enum { SQL_NUMBER_TEXT_BYTES = 24, SQL_MAX_CHAR_RESULT = 32767 };

/* One scalar function. */
typedef struct SqlFunctionInfo {
    int32_t function;      /* SqlFunction */
    const char* name;      /* its name in queries, lower case; null for operator forms */
    const char* operands;  /* 'n' numeric, 'c' character, 'a' either (all 'a' alike), one per
                            * operand; a final '+' repeats the last without bound */
    int32_t min_operands;  /* fewest operands */
    char result;           /* 'n' numeric, 'c' character, 'b' condition, 'a' as the 'a' operands */
    int32_t result_length; /* SqlResultLength */
} SqlFunctionInfo;

/* The function named `name` (any case), or null; the one of code
 * `function`, or null. */
const SqlFunctionInfo* sql_function_named(const char* name);
const SqlFunctionInfo* sql_function_info(int32_t function);
/* Every function, ending with a zero entry. */
const SqlFunctionInfo* sql_functions(void);

/* Checks `count` operands of the given types (SQL_TYPE_) and lengths
 * against the function.  0 with the result's type and length set; else
 * -1 for a wrong number of operands, or i + 1 when operand i has the wrong
 * type, or -2 when the character result would be longer than
 * SQL_MAX_CHAR_RESULT, with a message in `message`. */
int32_t sql_function_check(const SqlFunctionInfo* function, const int32_t* types, const int32_t* lengths,
                           int32_t count, int32_t* result_type, int32_t* result_length, char* message,
                           size_t size);

/* How a test suspension operand resumes (sql_expr_suspend). */
enum {
    SQL_SUSPEND_RETURN = 0,  /* returns 3 and schedules nothing: the caller resumes with operation 10 */
    SQL_SUSPEND_SCHEDULE = 1 /* also schedules operation 10 on the node, as a subquery does */
};

/* The ordinary missing value, and the pattern of the missing value of kind
 * byte `kind` ('.' gives the ordinary one, 'A' to 'Z' ranks 3 to 28, 0x2D
 * rank 1). */
#define SQL_MISSING_VALUE_BITS 0xFFFFD10000000000ull
static inline uint64_t sql_missing_bits(unsigned char kind) {
    return 0xFFFF000000000000ull | ((uint64_t)(uint8_t)~kind << 40);
}

/* A value locator: where a column's value or an assignment's slot lies. */
typedef struct SqlLocator {
    int32_t offset; /* byte offset within the row buffer */
    int16_t buffer; /* row buffer index k: -2 output row, 0..7 record byte 32 + 4k */
    int16_t length; /* bytes: 2..8 for numerics, 1 or more for characters */
    int16_t type;   /* SQL_TYPE_NUMERIC or SQL_TYPE_CHAR */
} SqlLocator;

/* A built expression (a pool node; opaque) and a compiled program (what a
 * node stores at byte 32, 44 or 48). */
typedef struct SqlExpr SqlExpr;
typedef struct SqlProgram SqlProgram;

/* A scalar subquery: a plan whose first output row carries one value.
 * The query program fills root and value; the processor keeps the rest. */
typedef struct SqlSubquery {
    SqxSumNode* root;     /* the plan's root node; its output row holds the value */
    SqlLocator value;     /* the value in root's output row (buffer is ignored) */
    int32_t state;        /* processor: 0 not run, 1 running, 2 value known, <0 failed with that status */
    int32_t rows;         /* processor: rows the plan delivered (0 or 1 once known) */
    uint8_t* value_bytes; /* processor: the kept value, value.length bytes (pool) */
    SqxSumNode* runner;   /* processor: the runner node (kind SQL_NODE_KIND_SUBQUERY) */
    SqxSumNode* waiting;  /* processor: the node whose evaluation waits for the value */
} SqlSubquery;

/* One item of an assignment list. */
typedef struct SqlAssignment {
    SqlLocator target; /* the slot written */
    SqlExpr* value;    /* the value stored */
} SqlAssignment;

/* ---- builder ------------------------------------------------------------
 * Every builder call allocates from the statement's pool and checks types
 * at once.  On a fault (bad locator, mixed types, pool exhausted, a null
 * operand) it returns null and records a message that sql_expr_error
 * returns; a null operand passes the first fault on unchanged. */

SqlExpr* sql_expr_column(SqlStatement* statement, SqlLocator column);
SqlExpr* sql_expr_number(SqlStatement* statement, double value);
/* A numeric constant given by its bit pattern (for special missing values). */
SqlExpr* sql_expr_number_bits(SqlStatement* statement, uint64_t bits);
/* A character constant of `length` bytes (copied). */
SqlExpr* sql_expr_string(SqlStatement* statement, const char* bytes, int32_t length);
SqlExpr* sql_expr_binary(SqlStatement* statement, int32_t op, SqlExpr* left, SqlExpr* right);
SqlExpr* sql_expr_negate(SqlStatement* statement, SqlExpr* operand);
SqlExpr* sql_expr_not(SqlStatement* statement, SqlExpr* operand);
/* A scalar subquery operand.  The subquery record is the caller's (pool or
 * static); sql_subquery_create makes one in the pool. */
SqlExpr* sql_expr_subquery(SqlStatement* statement, SqlSubquery* subquery);
SqlSubquery* sql_subquery_create(SqlStatement* statement, SqxSumNode* root, int32_t offset, int16_t length,
                                 int16_t type);
/* A scalar function over `count` operands (see sql_function_check). */
SqlExpr* sql_expr_function(SqlStatement* statement, int32_t function, SqlExpr* const* operands,
                           int32_t count);
/* CASE WHEN conditions[0] THEN values[0] ... ELSE otherwise END: the value
 * of the first true condition, else `otherwise`, else missing (blanks for
 * character values).  The values are all numeric or all character. */
SqlExpr* sql_expr_case(SqlStatement* statement, SqlExpr* const* conditions, SqlExpr* const* values,
                       int32_t count, SqlExpr* otherwise);
/* Test hook: yields `inner`'s value, but the first `times` evaluations that
 * reach it suspend there first (times < 0: every evaluation suspends once).
 * mode: SQL_SUSPEND_RETURN or SQL_SUSPEND_SCHEDULE. */
SqlExpr* sql_expr_suspend(SqlStatement* statement, SqlExpr* inner, int32_t times, int32_t mode);

/* The type of a built expression: SQL_TYPE_NUMERIC, SQL_TYPE_CHAR, or
 * SQL_TYPE_BOOLEAN for comparisons and logic; 0 for null. */
int32_t sql_expr_type(const SqlExpr* expr);

/* The last builder or compiler fault of the statement ("" when none). */
const char* sql_expr_error(SqlStatement* statement);

/* ---- compiler ----------------------------------------------------------- */

/* A condition program for SQXEXPR from a boolean expression; null (with
 * sql_expr_error set) when it is null, not boolean, or too deep. */
SqlProgram* sql_condition_compile(SqlStatement* statement, SqlExpr* condition);
/* An assignment program for SQXASGN: the items run in order.  count 0
 * gives a program that does nothing. */
SqlProgram* sql_assign_list(SqlStatement* statement, const SqlAssignment* items, int32_t count);

/* ---- evaluation (the services call these) ------------------------------- */

/* SQXEXPR: 1 true, 2 false, 3 suspended, -3 evaluation error.  A null
 * program is true. */
int32_t sql_evaluate_condition(SqxSumRunRecord* run, const SqlProgram* condition);
/* SQXASGN: 0 done, 3 suspended, -3 evaluation error.  A null list is done.
 * Called again with the list that suspended, it continues that evaluation. */
int32_t sql_evaluate_assignments(SqxSumRunRecord* run, const SqlProgram* assignments);
/* SQXEXPC: continues the run-time record's suspended evaluation; its
 * outcome as above (1/2/3 for a condition, 0/3 for assignments); -3 with a
 * message when nothing is suspended. */
int32_t sql_evaluate_continue(SqxSumRunRecord* run);
/* Nonzero while the run-time record has a suspended evaluation. */
int32_t sql_evaluation_suspended(const SqxSumRunRecord* run);

/* Evaluation errors of the statement so far, and the message of the first
 * ("" when none); sql_evaluation_error_clear forgets them. */
int32_t sql_evaluation_errors(SqlStatement* statement);
const char* sql_evaluation_error(SqlStatement* statement);
void sql_evaluation_error_clear(SqlStatement* statement);

#endif
