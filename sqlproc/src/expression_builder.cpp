/* expression_builder - the builder of the processor's expressions
 * (expression.h): typed nodes in the statement's pool, checked as they are
 * made: columns, constants, operators, scalar functions, CASE, scalar
 * subqueries and the test suspension operand.  The compiler
 * (expression_compiler.cpp) flattens what it builds.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "expression_internal.h"
#include "processor_internal.h"
#include "services.h"

// Builds expression trees bottom-up: leaves first, then operators, functions and CASE over nodes
// already made, each checked for type and nesting before its own node is allocated. A builder that
// fails returns null, usually after recording a message in the statement's extras, and builders
// given a null operand mostly pass null on silently, so the message from the real cause survives.
// Parents point at their operand nodes and do not copy them, and everything lives in the
// statement's pool. Each node carries a height, the levels of its tree, and a depth, the number of
// values held at once, both worked out from the operands.
void sql_expr_fault(SqlStatement* statement, const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 399 characters and its terminator, so a message of any length fits the
    // array.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SqlStatementExtras* extras = sql_statement_extras(statement);
    // Each fault replaces the message before it, which is why callers must not report again for an
    // operand that is already null.
    if (extras != nullptr) extras->build_error = text;
}

// Anything that is neither numeric nor character comes out as "boolean", unknown type numbers
// included.
const char* sql_type_name(int32_t type) {
    return type == SQL_TYPE_NUMERIC ? "numeric" : type == SQL_TYPE_CHAR ? "character" : "boolean";
}

namespace {

SqlExpr* new_expr(SqlStatement* statement, int32_t kind, int32_t type) {
    // Without a statement there is neither a pool nor a place for a message, so this failure is
    // silent.
    if (statement == nullptr) return nullptr;
    SqlExpr* expr =
        static_cast<SqlExpr*>(sql_pool_allocate(sql_statement_context(statement), sizeof(SqlExpr)));
    if (expr == nullptr) {
        sql_expr_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    expr->kind = kind;
    expr->type = type;
    // A height and depth of 1 are right for a leaf; builders with operands overwrite both
    // afterwards.
    expr->height = 1;
    expr->depth = 1;
    return expr;
}

}  // namespace

// Shared by columns and subquery values. The tests run in the order buffer, offset, type and
// length, and the first failure is the one reported. A boolean type is refused here, so a
// condition cannot be read straight from a row.
bool sql_locator_valid(SqlStatement* statement, const SqlLocator& locator, const char* what) {
    if (locator.buffer != SQL_BUFFER_OUTPUT && (locator.buffer < 0 || locator.buffer > 7)) {
        sql_expr_fault(statement, "%s: row buffer %d does not exist (-2 or 0 to 7)", what, locator.buffer);
        return false;
    }
    if (locator.offset < 0) {
        sql_expr_fault(statement, "%s: offset %d is negative", what, locator.offset);
        return false;
    }
    if (locator.type == SQL_TYPE_NUMERIC) {
        if (locator.length < 2 || locator.length > 8) {
            sql_expr_fault(statement, "%s: a numeric value is 2 to 8 bytes long, not %d", what,
                           locator.length);
            return false;
        }
    } else if (locator.type == SQL_TYPE_CHAR) {
        if (locator.length < 1) {
            sql_expr_fault(statement, "%s: a character value needs a length of 1 or more, not %d", what,
                           locator.length);
            return false;
        }
    } else {
        sql_expr_fault(statement, "%s: type %d is neither numeric (1) nor character (2)", what, locator.type);
        return false;
    }
    return true;
}

SqlExpr* sql_expr_column(SqlStatement* statement, SqlLocator column) {
    if (!sql_locator_valid(statement, column, "column")) return nullptr;
    SqlExpr* expr = new_expr(statement, EXPR_COLUMN, column.type);
    if (expr != nullptr) expr->locator = column;
    return expr;
}

// Takes the constant as a raw 64-bit pattern and stores it unchanged, so no conversion can alter
// the number.
SqlExpr* sql_expr_number_bits(SqlStatement* statement, uint64_t bits) {
    SqlExpr* expr = new_expr(statement, EXPR_NUMBER, SQL_TYPE_NUMERIC);
    if (expr != nullptr) expr->bits = bits;
    return expr;
}

SqlExpr* sql_expr_number(SqlStatement* statement, double value) {
    uint64_t bits;
    // Copying the bytes gets the double's exact pattern without reading it through a pointer of
    // another type.
    memcpy(&bits, &value, 8);
    return sql_expr_number_bits(statement, bits);
}

// The bytes are copied into the pool with an explicit length and no terminator, so zero bytes
// inside are kept and the caller's buffer is not needed afterwards. A null address is accepted
// only with length 0.
SqlExpr* sql_expr_string(SqlStatement* statement, const char* bytes, int32_t length) {
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        sql_expr_fault(statement, "string constant: %d bytes at %s", length,
                       bytes ? "an address" : "a null address");
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_STRING, SQL_TYPE_CHAR);
    if (expr == nullptr) return nullptr;
    // An empty string still asks for one byte, so that a null result can be treated as exhausted
    // memory.
    uint8_t* copy =
        static_cast<uint8_t*>(sql_pool_allocate(sql_statement_context(statement), length > 0 ? length : 1));
    if (copy == nullptr) {
        sql_expr_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    if (length > 0) memcpy(copy, bytes, static_cast<size_t>(length));
    expr->bytes = copy;
    expr->length = length;
    return expr;
}

SqlExpr* sql_expr_binary(SqlStatement* statement, int32_t op, SqlExpr* left, SqlExpr* right) {
    if (left == nullptr || right == nullptr) return nullptr;
    int32_t type = 0;
    // The range tests rely on the operator numbers of each group being consecutive, with the named
    // operators at the ends; a new operator must keep to this.
    if (op >= SQL_EXPR_ADD && op <= SQL_EXPR_DIVIDE) {
        if (left->type != SQL_TYPE_NUMERIC || right->type != SQL_TYPE_NUMERIC) {
            sql_expr_fault(statement, "arithmetic needs numeric operands, not %s and %s",
                           sql_type_name(left->type), sql_type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_NUMERIC;
    } else if (op >= SQL_EXPR_EQUAL && op <= SQL_EXPR_GREATER_EQUAL) {
        // Once the two types are known to be equal, testing the left one for boolean covers both.
        if (left->type != right->type || left->type == SQL_TYPE_BOOLEAN) {
            sql_expr_fault(statement,
                           "a comparison needs two numeric or two character operands, not %s and %s",
                           sql_type_name(left->type), sql_type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_BOOLEAN;
    } else if (op == SQL_EXPR_AND || op == SQL_EXPR_OR) {
        if (left->type != SQL_TYPE_BOOLEAN || right->type != SQL_TYPE_BOOLEAN) {
            sql_expr_fault(statement, "AND and OR need conditions, not %s and %s", sql_type_name(left->type),
                           sql_type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_BOOLEAN;
    } else {
        sql_expr_fault(statement, "operator %d is not a binary operator", op);
        return nullptr;
    }
    // Leaves have height 1, so a + b has 2 and (a + b) * c has 3.
    const int32_t height = sql_max32(left->height, right->height) + 1;
    if (height > MAX_TREE_HEIGHT) {
        sql_expr_fault(statement, "an expression is nested more than %d levels deep", MAX_TREE_HEIGHT);
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_BINARY, type);
    if (expr == nullptr) return nullptr;
    expr->op = op;
    expr->left = left;
    expr->right = right;
    expr->height = height;
    // The left value is held while the right side is worked out, hence the extra 1: a + (b * c)
    // gives max(1, 2 + 1) = 3, but (a * b) + c gives max(2, 1 + 1) = 2. AND and OR add nothing, as
    // their left result is not counted as held while the right side runs.
    expr->depth = op == SQL_EXPR_AND || op == SQL_EXPR_OR ? sql_max32(left->depth, right->depth)
                                                          : sql_max32(left->depth, right->depth + 1);
    return expr;
}

namespace {

// One type serves as both the operand's required type and the result's type. Depth stays that of
// the operand, since the result takes its place, while height grows by one.
SqlExpr* unary(SqlStatement* statement, int32_t kind, SqlExpr* operand, int32_t type, const char* what) {
    if (operand == nullptr) return nullptr;
    if (operand->type != type) {
        sql_expr_fault(statement, "%s needs a %s operand, not %s", what, sql_type_name(type),
                       sql_type_name(operand->type));
        return nullptr;
    }
    if (operand->height + 1 > MAX_TREE_HEIGHT) {
        sql_expr_fault(statement, "an expression is nested more than %d levels deep", MAX_TREE_HEIGHT);
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, kind, type);
    if (expr == nullptr) return nullptr;
    expr->left = operand;
    expr->height = operand->height + 1;
    expr->depth = operand->depth;
    return expr;
}

}  // namespace

SqlExpr* sql_expr_negate(SqlStatement* statement, SqlExpr* operand) {
    return unary(statement, EXPR_NEGATE, operand, SQL_TYPE_NUMERIC, "unary minus");
}

SqlExpr* sql_expr_not(SqlStatement* statement, SqlExpr* operand) {
    return unary(statement, EXPR_NOT, operand, SQL_TYPE_BOOLEAN, "NOT");
}

// Only records the plan and where its value lies; root and value are checked later by
// sql_expr_subquery. Exhausted memory gives null without a message of its own.
SqlSubquery* sql_subquery_create(SqlStatement* statement, SqxSumNode* root, int32_t offset, int16_t length,
                                 int16_t type) {
    if (statement == nullptr) return nullptr;
    SqlSubquery* subquery =
        static_cast<SqlSubquery*>(sql_pool_allocate(sql_statement_context(statement), sizeof(SqlSubquery)));
    if (subquery == nullptr) return nullptr;
    // The runner is not set here, yet sql_expr_subquery tests it for null, so the code depends on
    // the pool handing out zeroed memory.
    subquery->root = root;
    subquery->value = SqlLocator{offset, SQL_BUFFER_OUTPUT, length, type};
    return subquery;
}

SqlExpr* sql_expr_subquery(SqlStatement* statement, SqlSubquery* subquery) {
    // The plan's run-time record must exist before this call, because the row length checked below
    // is read from it.
    if (subquery == nullptr || subquery->root == nullptr || subquery->root->run == nullptr) {
        sql_expr_fault(statement, "a scalar subquery needs a plan with a run-time record");
        return nullptr;
    }
    SqlLocator value = subquery->value;
    // Only the local copy is changed: the value is always checked as part of the plan's output
    // row, whatever buffer the record names.
    value.buffer = SQL_BUFFER_OUTPUT;
    if (!sql_locator_valid(statement, value, "scalar subquery value")) return nullptr;
    // The end may touch the row's length but not pass it: offset 4 with length 8 fits a 12-byte
    // row as bytes 4 to 11, and fails for a 10-byte row.
    if (value.offset + value.length > subquery->root->run->output_length) {
        sql_expr_fault(statement, "scalar subquery value: bytes %d to %d lie outside the plan's %d-byte row",
                       value.offset, value.offset + value.length - 1, subquery->root->run->output_length);
        return nullptr;
    }
    SqxSumExecContext* context = sql_statement_context(statement);
    // The runner and value buffer are made on first use and kept in the subquery record, so
    // several expressions naming the same subquery share them.
    if (subquery->runner == nullptr) {
        subquery->runner = sql_node_create(statement, SQL_NODE_KIND_SUBQUERY, 0);
        subquery->value_bytes = static_cast<uint8_t*>(sql_pool_allocate(context, value.length));
        if (subquery->runner == nullptr || subquery->value_bytes == nullptr) {
            sql_expr_fault(statement, "the statement's memory is exhausted while building an expression");
            return nullptr;
        }
        // The runner leads back to its subquery through this pointer; the plan's root is not
        // linked as its child.
        subquery->runner->processor_private = subquery;
        subquery->runner->child = nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_SUBQUERY, value.type);
    if (expr != nullptr) expr->subquery = subquery;
    return expr;
}

namespace {

/* The most bytes a character expression gives. */
int32_t char_length(const SqlExpr* expr) {
    switch (expr->kind) {
    case EXPR_COLUMN:
        return expr->locator.length;
    case EXPR_SUBQUERY:
        return expr->subquery->value.length;
    // The suspension node sets no length itself, so the answer comes from the operand it wraps.
    case EXPR_SUSPEND:
        return char_length(expr->left);
    default:
        // Constants, functions and CASE keep their length in the node. An empty string has 0 and
        // is counted as 1, so the result here is at least 1.
        return expr->length > 0 ? expr->length : 1;
    }
}

/* The operands copied into the pool, with the tree's height checked;
 * null after a fault. */
SqlExpr** pool_operands(SqlStatement* statement, SqlExpr* const* operands, int32_t count, int32_t* height) {
    *height = 1;
    // The height ends one above the tallest operand, or stays 1 when there are none, as for a
    // function without arguments.
    for (int32_t i = 0; i < count; ++i) {
        if (operands[i] == nullptr) return nullptr; /* the first fault stands */
        *height = sql_max32(*height, operands[i]->height + 1);
    }
    if (*height > MAX_TREE_HEIGHT) {
        sql_expr_fault(statement, "an expression is nested more than %d levels deep", MAX_TREE_HEIGHT);
        return nullptr;
    }
    // Only the array of pointers is copied, so the caller's array may be temporary while the
    // operand nodes stay shared. A count of 0 still asks for one slot, keeping null as the sign of
    // failure.
    SqlExpr** copy = static_cast<SqlExpr**>(sql_pool_allocate(
        sql_statement_context(statement), static_cast<int32_t>(sizeof(SqlExpr*)) * (count > 0 ? count : 1)));
    if (copy == nullptr) {
        sql_expr_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) copy[i] = operands[i];
    return copy;
}

}  // namespace

SqlExpr* sql_expr_function(SqlStatement* statement, int32_t function, SqlExpr* const* operands,
                           int32_t count) {
    const SqlFunctionInfo* info = sql_function_info(function);
    // The upper limit on count also protects the fixed arrays types and lengths below, so it must
    // be tested before they are filled.
    if (info == nullptr || count < 0 || count > SQL_EXPR_MAX_HEIGHT || (count > 0 && operands == nullptr)) {
        sql_expr_fault(statement, "function %d with %d operands is not a scalar function", function, count);
        return nullptr;
    }
    int32_t height = 0;
    SqlExpr** copy = pool_operands(statement, operands, count, &height);
    if (copy == nullptr) return nullptr;
    int32_t types[SQL_EXPR_MAX_HEIGHT], lengths[SQL_EXPR_MAX_HEIGHT];
    int32_t depth = 1;
    for (int32_t i = 0; i < count; ++i) {
        types[i] = copy[i]->type;
        // Operands that are not character values are passed to the check as 8 bytes long.
        lengths[i] = copy[i]->type == SQL_TYPE_CHAR ? char_length(copy[i]) : 8;
        // Operand i is worked out while the i values before it are held: depths 2, 1 and 3 give 2
        // + 0, 1 + 1 and 3 + 2, so the function needs 5.
        depth = sql_max32(depth, copy[i]->depth + i);
    }
    int32_t type = 0, length = 0;
    char message[200];
    // The check decides the result's type and length from those of the operands, and on failure
    // supplies the message.
    if (sql_function_check(info, types, lengths, count, &type, &length, message, sizeof message) != 0) {
        // The message goes through "%s" so that a percent sign in it is not taken as a format.
        sql_expr_fault(statement, "%s", message);
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_FUNCTION, type);
    if (expr == nullptr) return nullptr;
    expr->function = function;
    expr->count = count;
    expr->operands = copy;
    expr->length = type == SQL_TYPE_CHAR ? length : 0;
    expr->height = height;
    expr->depth = depth;
    return expr;
}

// Conditions and values are laid out in one operand array as WHEN, THEN, WHEN, THEN, with the ELSE
// value last. Two WHENs with an ELSE give 5 operands: conditions at 0 and 2, values at 1, 3 and 4.
SqlExpr* sql_expr_case(SqlStatement* statement, SqlExpr* const* conditions, SqlExpr* const* values,
                       int32_t count, SqlExpr* otherwise) {
    if (count < 1 || count > SQL_EXPR_MAX_HEIGHT || conditions == nullptr || values == nullptr) {
        sql_expr_fault(statement, "CASE needs one WHEN or more, not %d", count);
        return nullptr;
    }
    SqlExpr* pairs[2 * SQL_EXPR_MAX_HEIGHT + 1];
    for (int32_t i = 0; i < count; ++i) {
        pairs[2 * i] = conditions[i];
        pairs[2 * i + 1] = values[i];
    }
    pairs[2 * count] = otherwise;
    // A missing ELSE is left out of the total; otherwise pool_operands would take its null for a
    // failed operand.
    const int32_t total = otherwise != nullptr ? 2 * count + 1 : 2 * count;
    int32_t height = 0;
    SqlExpr** copy = pool_operands(statement, pairs, total, &height);
    if (copy == nullptr) return nullptr;
    // The first THEN value sets the type that the other values and the ELSE must match.
    const int32_t type = copy[1]->type;
    int32_t depth = 1, length = 1;
    for (int32_t i = 0; i < total; ++i) {
        // The ELSE also sits at an even index, so the second test is what keeps it from being
        // checked as a condition.
        const bool condition = i % 2 == 0 && i < 2 * count;
        const int32_t wanted = condition ? SQL_TYPE_BOOLEAN : type;
        if (copy[i]->type != wanted || (!condition && type == SQL_TYPE_BOOLEAN)) {
            sql_expr_fault(statement,
                           condition ? "CASE needs a condition after WHEN, not a %s value"
                                     : "CASE needs values of one type, numbers or character values; here %s",
                           sql_type_name(copy[i]->type));
            return nullptr;
        }
        // Unlike a function's operands, nothing is added for position, because the branches are
        // not counted as held together.
        depth = sql_max32(depth, copy[i]->depth);
        // The result must have room for the longest value: lengths 2 and 5 give 5.
        if (!condition && type == SQL_TYPE_CHAR) length = sql_max32(length, char_length(copy[i]));
    }
    SqlExpr* expr = new_expr(statement, EXPR_CASE, type);
    if (expr == nullptr) return nullptr;
    expr->count = total;
    expr->operands = copy;
    expr->length = type == SQL_TYPE_CHAR ? length : 0;
    expr->height = height;
    expr->depth = depth;
    expr->op = otherwise != nullptr; /* an ELSE value follows the pairs */
    return expr;
}

SqlExpr* sql_expr_suspend(SqlStatement* statement, SqlExpr* inner, int32_t times, int32_t mode) {
    if (inner == nullptr) return nullptr;
    if (mode != SQL_SUSPEND_RETURN && mode != SQL_SUSPEND_SCHEDULE) {
        sql_expr_fault(statement, "suspension mode %d is neither RETURN (0) nor SCHEDULE (1)", mode);
        return nullptr;
    }
    // Passing the operand's own type makes the type check succeed for any operand; the call serves
    // to check the height and link the node.
    SqlExpr* expr = unary(statement, EXPR_SUSPEND, inner, inner->type, "suspension");
    if (expr == nullptr) return nullptr;
    expr->suspend = static_cast<SuspendOperand*>(
        sql_pool_allocate(sql_statement_context(statement), sizeof(SuspendOperand)));
    if (expr->suspend == nullptr) {
        sql_expr_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    // The count is stored as given, without a range check.
    expr->suspend->remaining = times;
    expr->suspend->mode = mode;
    return expr;
}

// Null gives 0, so the result of a failed build can be passed in without a test.
int32_t sql_expr_type(const SqlExpr* expr) { return expr ? expr->type : 0; }

// The text belongs to the statement's extras and may change with the next fault. Nothing here
// clears it after a successful build, so a null result, not a non-empty message, tells that a
// build failed.
const char* sql_expr_error(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->build_error.c_str() : "";
}
