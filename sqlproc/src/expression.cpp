/* expression - builder, compiler and evaluator of the processor's
 * expressions; the services SQXEXPR, SQXEXPC and SQXASGN; the scalar
 * subquery runner (node kind 11).
 *
 * Flow: the builder makes typed pool nodes; the compiler flattens a tree
 * into a program of fixed-size instructions for a value stack (postfix
 * order, with forward jumps for AND and OR), allocated once in the pool.
 * Evaluation runs the program with a value stack on the C stack: no
 * allocation and no indirect calls per row.  Row buffers are read from the
 * run-time record at each column instruction.
 *
 * Suspension: an instruction that cannot go on (a subquery whose value is
 * not known yet, a test suspension operand) saves the program, its own
 * instruction index and the value stack in the run-time record's suspension
 * record and returns 3.  Continuing restarts the loop at that instruction
 * with the saved stack; the instruction then finds its value (or, for the
 * test operand, knows it is being resumed) and the program goes on.  So
 * assignments already made are not repeated.
 *
 * Subquery runner phases (operation codes of kind 11, scheduled by the
 * evaluator and by itself):
 *   3   START      prepare the plan's output row; schedule -2, then 2 on the plan
 *   -2  OPENED     schedule -3, then 3 on the plan
 *   -3  FETCHED    first row: keep the value and fetch again; second row:
 *                  fault; end: value = missing/blanks; then terminate
 *   -5  FINISHED   after the plan's terminate: value known, return 0; or
 *                  after a fault: drop the waiting node's operation 10 and
 *                  return the failure status
 *
 * INTERFACE ROUTINES
 *   sql_expr_*, sql_subquery_create     builder
 *   sql_condition_compile, sql_assign_list  compiler
 *   sql_evaluate_condition / _assignments / _continue   evaluation
 *   sqlsvc_SQXEXPR, sqlsvc_SQXASGN, sqlsvc_SQXEXPC      the services
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <bit>
#include <vector>

#include "processor_internal.h"
#include "services.h"
#include "sqlexpr.h"

/* ---- records --------------------------------------------------------------- */

namespace {

enum ExprKind {
    EXPR_COLUMN = 1,
    EXPR_NUMBER,
    EXPR_STRING,
    EXPR_BINARY,
    EXPR_NEGATE,
    EXPR_NOT,
    EXPR_SUBQUERY,
    EXPR_SUSPEND
};

/* The state of a test suspension operand: changes as evaluations reach it. */
struct SuspendOperand {
    int32_t remaining; /* suspensions still to make; < 0 every evaluation */
    int32_t mode;      /* SQL_SUSPEND_RETURN or SQL_SUSPEND_SCHEDULE */
};

/* Deepest builder tree that is accepted.  A tree of height h never needs
 * more than h + 1 stack entries, so the stack limit is never the first
 * one a query meets. */
constexpr int32_t MAX_TREE_HEIGHT = SQL_EXPR_MAX_HEIGHT;
constexpr int32_t MAX_STACK_DEPTH = SQL_EXPR_MAX_HEIGHT + 1;
/* Programs up to this depth evaluate with a value stack on the C stack;
 * deeper ones use a stack of their own made when they are compiled (the
 * executor evaluates one program at a time, and a suspended evaluation
 * keeps a copy of its values). */
constexpr int32_t SMALL_STACK_DEPTH = 128;

enum { PROGRAM_MAGIC = 0x47525058u /* "XPRG" */, SUSPENSION_MAGIC = 0x50535553u /* "SUSP" */ };
enum { PROGRAM_CONDITION = 1, PROGRAM_ASSIGNMENTS = 2 };

enum Code : uint8_t {
    OP_END = 0,
    OP_NUMBER_COLUMN_8, /* 8-byte numeric column */
    OP_NUMBER_COLUMN,   /* short numeric column: high bytes, low ones 0 */
    OP_CHAR_COLUMN,
    OP_NUMBER_CONSTANT,
    OP_CHAR_CONSTANT,
    OP_SUBQUERY,
    OP_SUSPEND,
    OP_NEGATE,
    OP_ADD,
    OP_SUBTRACT,
    OP_MULTIPLY,
    OP_DIVIDE,
    OP_COMPARE_NUMBER, /* relation: mask of accepted comparison results */
    OP_COMPARE_CHAR,
    OP_NOT,
    OP_JUMP_FALSE_KEEP, /* AND: false stays as the result, else popped */
    OP_JUMP_TRUE_KEEP,  /* OR: true stays as the result, else popped */
    OP_STORE_NUMBER_8,
    OP_STORE_NUMBER,
    OP_STORE_BOOLEAN,
    OP_STORE_CHAR,
    /* fused forms whose right operand is a constant or an 8-byte column */
    OP_ARITHMETIC_CONSTANT, /* arithmetic: SQL_EXPR_ADD .. SQL_EXPR_DIVIDE */
    OP_ARITHMETIC_COLUMN,
    OP_COMPARE_CONSTANT,
    OP_COMPARE_COLUMN
};

/* One instruction.  `field` is the byte offset in the run-time record of
 * the row buffer pointer (32 + 4k). */
struct Instruction {
    uint8_t code;       /* Code */
    uint8_t relation;   /* comparisons: bit c+1 set when comparison result c (-1, 0, 1) is true */
    int16_t length;     /* value length in bytes */
    int16_t field;      /* run-time record offset of the buffer pointer */
    int16_t arithmetic; /* fused arithmetic: SQL_EXPR_ADD .. SQL_EXPR_DIVIDE */
    int32_t offset;     /* value offset in its buffer, or jump target */
    union {
        double number;           /* numeric constant */
        const uint8_t* bytes;    /* character constant */
        SqlSubquery* subquery;   /* OP_SUBQUERY */
        SuspendOperand* suspend; /* OP_SUSPEND */
    };
};

/* A stack value: a number, a boolean (0/1 in `truth`), or a character
 * value by reference.  Numbers are kept as doubles, never as two 32-bit
 * halves, so that they stay in SSE registers. */
struct Value {
    double number;
    const uint8_t* chars;
    int32_t length; /* character value's bytes; a boolean's truth */
};

/* The saved state of a suspended evaluation (pool; run record bytes 192). */
struct Suspension {
    uint32_t magic;
    const SqlProgram* program; /* null when nothing is suspended */
    int32_t pc;                /* the instruction that suspended */
    int32_t depth;             /* values saved */
    int32_t capacity;          /* room in `stack` */
    Value* stack;
};

}  // namespace

struct SqlExpr {
    int32_t kind;   /* ExprKind */
    int32_t type;   /* SQL_TYPE_ of the result */
    int32_t op;     /* SqlExprOperator for EXPR_BINARY */
    int32_t height; /* tree height: 1 for a leaf */
    int32_t depth;  /* value stack entries its evaluation needs */
    SqlLocator locator;
    uint64_t bits;
    const uint8_t* bytes;
    int32_t length;
    SqlExpr* left;
    SqlExpr* right;
    SqlSubquery* subquery;
    SuspendOperand* suspend;
};

struct SqlProgram {
    uint32_t magic; /* PROGRAM_MAGIC */
    int32_t kind;   /* PROGRAM_CONDITION or PROGRAM_ASSIGNMENTS */
    int32_t count;  /* instructions, the final OP_END included */
    int32_t depth;  /* value stack entries needed */
    Instruction* code;
    Value* large_stack; /* the value stack when depth exceeds SMALL_STACK_DEPTH (pool), else null */
};

/* ---- builder ------------------------------------------------------------------ */

namespace {

void build_fault(SqlStatement* statement, const char* format, ...) __attribute__((format(printf, 2, 3)));
void build_fault(SqlStatement* statement, const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras != nullptr) extras->build_error = text;
}

SqlExpr* new_expr(SqlStatement* statement, int32_t kind, int32_t type) {
    if (statement == nullptr) return nullptr;
    SqlExpr* expr =
        static_cast<SqlExpr*>(sql_pool_allocate(sql_statement_context(statement), sizeof(SqlExpr)));
    if (expr == nullptr) {
        build_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    expr->kind = kind;
    expr->type = type;
    expr->height = 1;
    expr->depth = 1;
    return expr;
}

const char* type_name(int32_t type) {
    return type == SQL_TYPE_NUMERIC ? "numeric" : type == SQL_TYPE_CHAR ? "character" : "boolean";
}

bool locator_valid(SqlStatement* statement, const SqlLocator& locator, const char* what) {
    if (locator.buffer != SQL_BUFFER_OUTPUT && (locator.buffer < 0 || locator.buffer > 7)) {
        build_fault(statement, "%s: row buffer %d does not exist (-2 or 0 to 7)", what, locator.buffer);
        return false;
    }
    if (locator.offset < 0) {
        build_fault(statement, "%s: offset %d is negative", what, locator.offset);
        return false;
    }
    if (locator.type == SQL_TYPE_NUMERIC) {
        if (locator.length < 2 || locator.length > 8) {
            build_fault(statement, "%s: a numeric value is 2 to 8 bytes long, not %d", what, locator.length);
            return false;
        }
    } else if (locator.type == SQL_TYPE_CHAR) {
        if (locator.length < 1) {
            build_fault(statement, "%s: a character value needs a length of 1 or more, not %d", what,
                        locator.length);
            return false;
        }
    } else {
        build_fault(statement, "%s: type %d is neither numeric (1) nor character (2)", what, locator.type);
        return false;
    }
    return true;
}

int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

SqlExpr* sql_expr_column(SqlStatement* statement, SqlLocator column) {
    if (!locator_valid(statement, column, "column")) return nullptr;
    SqlExpr* expr = new_expr(statement, EXPR_COLUMN, column.type);
    if (expr != nullptr) expr->locator = column;
    return expr;
}

SqlExpr* sql_expr_number_bits(SqlStatement* statement, uint64_t bits) {
    SqlExpr* expr = new_expr(statement, EXPR_NUMBER, SQL_TYPE_NUMERIC);
    if (expr != nullptr) expr->bits = bits;
    return expr;
}

SqlExpr* sql_expr_number(SqlStatement* statement, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return sql_expr_number_bits(statement, bits);
}

SqlExpr* sql_expr_string(SqlStatement* statement, const char* bytes, int32_t length) {
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        build_fault(statement, "string constant: %d bytes at %s", length,
                    bytes ? "an address" : "a null address");
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_STRING, SQL_TYPE_CHAR);
    if (expr == nullptr) return nullptr;
    uint8_t* copy =
        static_cast<uint8_t*>(sql_pool_allocate(sql_statement_context(statement), length > 0 ? length : 1));
    if (copy == nullptr) {
        build_fault(statement, "the statement's memory is exhausted while building an expression");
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
    if (op >= SQL_EXPR_ADD && op <= SQL_EXPR_DIVIDE) {
        if (left->type != SQL_TYPE_NUMERIC || right->type != SQL_TYPE_NUMERIC) {
            build_fault(statement, "arithmetic needs numeric operands, not %s and %s", type_name(left->type),
                        type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_NUMERIC;
    } else if (op >= SQL_EXPR_EQUAL && op <= SQL_EXPR_GREATER_EQUAL) {
        if (left->type != right->type || left->type == SQL_TYPE_BOOLEAN) {
            build_fault(statement, "a comparison needs two numeric or two character operands, not %s and %s",
                        type_name(left->type), type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_BOOLEAN;
    } else if (op == SQL_EXPR_AND || op == SQL_EXPR_OR) {
        if (left->type != SQL_TYPE_BOOLEAN || right->type != SQL_TYPE_BOOLEAN) {
            build_fault(statement, "AND and OR need conditions, not %s and %s", type_name(left->type),
                        type_name(right->type));
            return nullptr;
        }
        type = SQL_TYPE_BOOLEAN;
    } else {
        build_fault(statement, "operator %d is not a binary operator", op);
        return nullptr;
    }
    const int32_t height = max32(left->height, right->height) + 1;
    if (height > MAX_TREE_HEIGHT) {
        build_fault(statement, "an expression is nested more than %d levels deep", MAX_TREE_HEIGHT);
        return nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_BINARY, type);
    if (expr == nullptr) return nullptr;
    expr->op = op;
    expr->left = left;
    expr->right = right;
    expr->height = height;
    expr->depth = op == SQL_EXPR_AND || op == SQL_EXPR_OR ? max32(left->depth, right->depth)
                                                          : max32(left->depth, right->depth + 1);
    return expr;
}

namespace {

SqlExpr* unary(SqlStatement* statement, int32_t kind, SqlExpr* operand, int32_t type, const char* what) {
    if (operand == nullptr) return nullptr;
    if (operand->type != type) {
        build_fault(statement, "%s needs a %s operand, not %s", what, type_name(type),
                    type_name(operand->type));
        return nullptr;
    }
    if (operand->height + 1 > MAX_TREE_HEIGHT) {
        build_fault(statement, "an expression is nested more than %d levels deep", MAX_TREE_HEIGHT);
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

SqlSubquery* sql_subquery_create(SqlStatement* statement, SqxSumNode* root, int32_t offset, int16_t length,
                                 int16_t type) {
    if (statement == nullptr) return nullptr;
    SqlSubquery* subquery =
        static_cast<SqlSubquery*>(sql_pool_allocate(sql_statement_context(statement), sizeof(SqlSubquery)));
    if (subquery == nullptr) return nullptr;
    subquery->root = root;
    subquery->value = SqlLocator{offset, SQL_BUFFER_OUTPUT, length, type};
    return subquery;
}

SqlExpr* sql_expr_subquery(SqlStatement* statement, SqlSubquery* subquery) {
    if (subquery == nullptr || subquery->root == nullptr || subquery->root->run == nullptr) {
        build_fault(statement, "a scalar subquery needs a plan with a run-time record");
        return nullptr;
    }
    SqlLocator value = subquery->value;
    value.buffer = SQL_BUFFER_OUTPUT;
    if (!locator_valid(statement, value, "scalar subquery value")) return nullptr;
    if (value.offset + value.length > subquery->root->run->output_length) {
        build_fault(statement, "scalar subquery value: bytes %d to %d lie outside the plan's %d-byte row",
                    value.offset, value.offset + value.length - 1, subquery->root->run->output_length);
        return nullptr;
    }
    SqxSumExecContext* context = sql_statement_context(statement);
    if (subquery->runner == nullptr) {
        subquery->runner = sql_node_create(statement, SQL_NODE_KIND_SUBQUERY, 0);
        subquery->value_bytes = static_cast<uint8_t*>(sql_pool_allocate(context, value.length));
        if (subquery->runner == nullptr || subquery->value_bytes == nullptr) {
            build_fault(statement, "the statement's memory is exhausted while building an expression");
            return nullptr;
        }
        subquery->runner->processor_private = subquery;
        subquery->runner->child = nullptr;
    }
    SqlExpr* expr = new_expr(statement, EXPR_SUBQUERY, value.type);
    if (expr != nullptr) expr->subquery = subquery;
    return expr;
}

SqlExpr* sql_expr_suspend(SqlStatement* statement, SqlExpr* inner, int32_t times, int32_t mode) {
    if (inner == nullptr) return nullptr;
    if (mode != SQL_SUSPEND_RETURN && mode != SQL_SUSPEND_SCHEDULE) {
        build_fault(statement, "suspension mode %d is neither RETURN (0) nor SCHEDULE (1)", mode);
        return nullptr;
    }
    SqlExpr* expr = unary(statement, EXPR_SUSPEND, inner, inner->type, "suspension");
    if (expr == nullptr) return nullptr;
    expr->suspend = static_cast<SuspendOperand*>(
        sql_pool_allocate(sql_statement_context(statement), sizeof(SuspendOperand)));
    if (expr->suspend == nullptr) {
        build_fault(statement, "the statement's memory is exhausted while building an expression");
        return nullptr;
    }
    expr->suspend->remaining = times;
    expr->suspend->mode = mode;
    return expr;
}

int32_t sql_expr_type(const SqlExpr* expr) { return expr ? expr->type : 0; }

const char* sql_expr_error(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->build_error.c_str() : "";
}

/* ---- compiler ------------------------------------------------------------------ */

namespace {

int16_t buffer_field(int16_t buffer) { return static_cast<int16_t>(32 + 4 * buffer); }

Instruction make(uint8_t code) {
    Instruction instruction;
    memset(&instruction, 0, sizeof instruction);
    instruction.code = code;
    return instruction;
}

/* Relation masks: bit (c + 1) is set when comparison result c satisfies the
 * operator. */
uint8_t relation_mask(int32_t op) {
    switch (op) {
    case SQL_EXPR_EQUAL:
        return 0x2;
    case SQL_EXPR_NOT_EQUAL:
        return 0x5;
    case SQL_EXPR_LESS:
        return 0x1;
    case SQL_EXPR_LESS_EQUAL:
        return 0x3;
    case SQL_EXPR_GREATER:
        return 0x4;
    default:
        return 0x6; /* SQL_EXPR_GREATER_EQUAL */
    }
}

void emit(const SqlExpr* expr, std::vector<Instruction>& code) {
    switch (expr->kind) {
    case EXPR_COLUMN: {
        const bool numeric = expr->type == SQL_TYPE_NUMERIC;
        Instruction instruction = make(
            numeric ? (expr->locator.length == 8 ? OP_NUMBER_COLUMN_8 : OP_NUMBER_COLUMN) : OP_CHAR_COLUMN);
        instruction.field = buffer_field(expr->locator.buffer);
        instruction.offset = expr->locator.offset;
        instruction.length = expr->locator.length;
        code.push_back(instruction);
        return;
    }
    case EXPR_NUMBER: {
        Instruction instruction = make(OP_NUMBER_CONSTANT);
        memcpy(&instruction.number, &expr->bits, 8);
        code.push_back(instruction);
        return;
    }
    case EXPR_STRING: {
        Instruction instruction = make(OP_CHAR_CONSTANT);
        instruction.bytes = expr->bytes;
        instruction.length = static_cast<int16_t>(expr->length);
        instruction.offset = expr->length;
        code.push_back(instruction);
        return;
    }
    case EXPR_SUBQUERY: {
        Instruction instruction = make(OP_SUBQUERY);
        instruction.subquery = expr->subquery;
        code.push_back(instruction);
        return;
    }
    case EXPR_SUSPEND: {
        emit(expr->left, code);
        Instruction instruction = make(OP_SUSPEND);
        instruction.suspend = expr->suspend;
        code.push_back(instruction);
        return;
    }
    case EXPR_NEGATE:
        emit(expr->left, code);
        code.push_back(make(OP_NEGATE));
        return;
    case EXPR_NOT:
        emit(expr->left, code);
        code.push_back(make(OP_NOT));
        return;
    default:
        break;
    }
    /* EXPR_BINARY */
    if (expr->op == SQL_EXPR_AND || expr->op == SQL_EXPR_OR) {
        emit(expr->left, code);
        const size_t jump = code.size();
        code.push_back(make(expr->op == SQL_EXPR_AND ? OP_JUMP_FALSE_KEEP : OP_JUMP_TRUE_KEEP));
        emit(expr->right, code);
        code[jump].offset = static_cast<int32_t>(code.size());
        return;
    }
    emit(expr->left, code);
    const SqlExpr* right = expr->right;
    if (right->type == SQL_TYPE_NUMERIC &&
        (right->kind == EXPR_NUMBER || (right->kind == EXPR_COLUMN && right->locator.length == 8))) {
        /* One dispatch instead of two for `a op constant` and `a op column`. */
        const bool constant = right->kind == EXPR_NUMBER;
        const bool compare = expr->op >= SQL_EXPR_EQUAL;
        Instruction instruction = make(compare ? (constant ? OP_COMPARE_CONSTANT : OP_COMPARE_COLUMN)
                                               : (constant ? OP_ARITHMETIC_CONSTANT : OP_ARITHMETIC_COLUMN));
        if (compare)
            instruction.relation = relation_mask(expr->op);
        else
            instruction.arithmetic = static_cast<int16_t>(expr->op);
        if (constant) {
            memcpy(&instruction.number, &right->bits, 8);
        } else {
            instruction.field = buffer_field(right->locator.buffer);
            instruction.offset = right->locator.offset;
            instruction.length = 8;
        }
        code.push_back(instruction);
        return;
    }
    emit(right, code);
    if (expr->op >= SQL_EXPR_EQUAL) {
        Instruction instruction =
            make(expr->left->type == SQL_TYPE_CHAR ? OP_COMPARE_CHAR : OP_COMPARE_NUMBER);
        instruction.relation = relation_mask(expr->op);
        code.push_back(instruction);
        return;
    }
    static const uint8_t arithmetic[] = {OP_ADD, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE};
    code.push_back(make(arithmetic[expr->op - SQL_EXPR_ADD]));
}

SqlProgram* finish(SqlStatement* statement, int32_t kind, std::vector<Instruction>& code, int32_t depth) {
    code.push_back(make(OP_END));
    SqxSumExecContext* context = sql_statement_context(statement);
    SqlProgram* program = static_cast<SqlProgram*>(sql_pool_allocate(context, sizeof(SqlProgram)));
    Instruction* copy = static_cast<Instruction*>(
        sql_pool_allocate(context, static_cast<int32_t>(code.size() * sizeof(Instruction))));
    if (program == nullptr || copy == nullptr) {
        build_fault(statement, "the statement's memory is exhausted while compiling an expression");
        return nullptr;
    }
    memcpy(copy, code.data(), code.size() * sizeof(Instruction));
    program->large_stack = nullptr;
    if (depth > SMALL_STACK_DEPTH) {
        program->large_stack =
            static_cast<Value*>(sql_pool_allocate(context, static_cast<int32_t>(sizeof(Value)) * depth));
        if (program->large_stack == nullptr) {
            build_fault(statement, "the statement's memory is exhausted while compiling an expression");
            return nullptr;
        }
    }
    program->magic = PROGRAM_MAGIC;
    program->kind = kind;
    program->count = static_cast<int32_t>(code.size());
    program->depth = depth;
    program->code = copy;
    return program;
}

}  // namespace

SqlProgram* sql_condition_compile(SqlStatement* statement, SqlExpr* condition) {
    if (statement == nullptr || condition == nullptr) return nullptr;
    if (condition->type != SQL_TYPE_BOOLEAN) {
        build_fault(statement, "a condition must be a comparison or a logical expression, not a %s value",
                    type_name(condition->type));
        return nullptr;
    }
    if (condition->depth > MAX_STACK_DEPTH) {
        build_fault(statement, "a condition needs %d stack entries (at most %d)", condition->depth,
                    MAX_STACK_DEPTH);
        return nullptr;
    }
    std::vector<Instruction> code;
    emit(condition, code);
    return finish(statement, PROGRAM_CONDITION, code, condition->depth);
}

SqlProgram* sql_assign_list(SqlStatement* statement, const SqlAssignment* items, int32_t count) {
    if (statement == nullptr || count < 0 || (count > 0 && items == nullptr)) return nullptr;
    std::vector<Instruction> code;
    int32_t depth = 1;
    for (int32_t i = 0; i < count; ++i) {
        const SqlAssignment& item = items[i];
        char what[48];
        snprintf(what, sizeof what, "assignment %d target", i + 1);
        if (item.value == nullptr || !locator_valid(statement, item.target, what)) return nullptr;
        const int32_t source = item.value->type;
        const int32_t target = item.target.type;
        if (!(source == target || (source == SQL_TYPE_BOOLEAN && target == SQL_TYPE_NUMERIC))) {
            build_fault(statement, "assignment %d: a %s value cannot be stored in a %s slot", i + 1,
                        type_name(source), type_name(target));
            return nullptr;
        }
        if (item.value->depth > MAX_STACK_DEPTH) {
            build_fault(statement, "assignment %d needs %d stack entries (at most %d)", i + 1,
                        item.value->depth, MAX_STACK_DEPTH);
            return nullptr;
        }
        depth = max32(depth, item.value->depth);
        emit(item.value, code);
        uint8_t store = OP_STORE_CHAR;
        if (source == SQL_TYPE_BOOLEAN)
            store = OP_STORE_BOOLEAN;
        else if (target == SQL_TYPE_NUMERIC)
            store = item.target.length == 8 ? OP_STORE_NUMBER_8 : OP_STORE_NUMBER;
        Instruction instruction = make(store);
        instruction.field = buffer_field(item.target.buffer);
        instruction.offset = item.target.offset;
        instruction.length = item.target.length;
        code.push_back(instruction);
    }
    return finish(statement, PROGRAM_ASSIGNMENTS, code, depth);
}

/* ---- evaluation ---------------------------------------------------------------- */

namespace {

constexpr uint64_t MISSING_BITS = SQL_MISSING_VALUE_BITS;

inline double as_double(uint64_t bits) {
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

inline uint64_t as_bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}

constexpr double MISSING = std::bit_cast<double>(MISSING_BITS);

/* Exponent bits all ones (an infinity or a NaN pattern), tested without
 * leaving the SSE registers. */
inline bool is_missing(double value) { return !(__builtin_fabs(value) <= 1.7976931348623157e308); }

inline int32_t missing_rank(double value) {
    const unsigned kind = static_cast<unsigned>(~(as_bits(value) >> 40)) & 0xFFu;
    if (kind == 0x2D) return 1;
    if (kind >= 0x41 && kind <= 0x5A) return static_cast<int32_t>(kind) - 0x3E;
    return 2;
}

/* 8-byte numerics are moved through an unaligned double type so that the
 * compiler uses one SSE load or store: a memcpy into a double is split into
 * two 32-bit moves on this target and then stalls the SSE load that
 * follows. */
typedef double unaligned_double __attribute__((aligned(1), may_alias));
inline double load_double(const uint8_t* bytes) { return *reinterpret_cast<const unaligned_double*>(bytes); }
inline void store_double(uint8_t* bytes, double value) {
    *reinterpret_cast<unaligned_double*>(bytes) = value;
}

/* A computed double as a value: a result that is not finite is missing. */
inline double result_value(double value) { return is_missing(value) ? MISSING : value; }

/* A stored numeric of `length` bytes: its high bytes, low ones 0. */
inline double load_short(const uint8_t* bytes, int32_t length) {
    uint64_t bits = 0;
    memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - length), bytes, static_cast<size_t>(length));
    return as_double(bits);
}

/* x op y for op SQL_EXPR_ADD .. SQL_EXPR_DIVIDE, with missing operands,
 * division by zero and overflow giving MISSING_VALUE. */
inline double arithmetic(int32_t op, double x, double y) {
    if (is_missing(x) || is_missing(y)) return MISSING;
    switch (op) {
    case SQL_EXPR_ADD:
        return result_value(x + y);
    case SQL_EXPR_SUBTRACT:
        return result_value(x - y);
    case SQL_EXPR_MULTIPLY:
        return result_value(x * y);
    default:
        return y == 0.0 ? MISSING : result_value(x / y);
    }
}

/* -1, 0, 1 in the order: missing values below numbers, by rank among
 * themselves; numbers by value. */
inline int32_t compare_numbers(double a, double b) {
    if (__builtin_expect(!is_missing(a) && !is_missing(b), 1))
        return static_cast<int32_t>(a > b) - static_cast<int32_t>(a < b); /* no data-dependent branch */
    const bool missing_a = is_missing(a), missing_b = is_missing(b);
    if (!missing_a) return 1;
    if (!missing_b) return -1;
    const int32_t ra = missing_rank(a), rb = missing_rank(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

/* Unsigned bytes; the shorter value compares as if padded with blanks. */
int32_t compare_chars(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
    const int32_t common = la < lb ? la : lb;
    if (common > 0) {
        const int r = memcmp(a, b, static_cast<size_t>(common));
        if (r != 0) return r < 0 ? -1 : 1;
    }
    for (int32_t i = common; i < la; ++i)
        if (a[i] != ' ') return a[i] < ' ' ? -1 : 1;
    for (int32_t i = common; i < lb; ++i)
        if (b[i] != ' ') return b[i] < ' ' ? 1 : -1;
    return 0;
}

inline uint8_t* buffer_at(const SqxSumRunRecord* run, int16_t field) {
    uint8_t* pointer;
    memcpy(&pointer, reinterpret_cast<const uint8_t*>(run) + field, sizeof pointer);
    return pointer;
}

const char* service_name(const SqlProgram* program) {
    return program->kind == PROGRAM_CONDITION ? "SQXEXPR" : "SQXASGN";
}

enum Outcome { OUTCOME_DONE = 0, OUTCOME_SUSPENDED = 1, OUTCOME_FAULT = 2 };

Suspension* suspension_of(const SqxSumRunRecord* run) {
    Suspension* suspension = static_cast<Suspension*>(sql_run_suspension(run));
    return suspension != nullptr && suspension->magic == SUSPENSION_MAGIC ? suspension : nullptr;
}

/* Saves the evaluation at instruction `pc` with `depth` stack values. */
bool save_suspension(SqxSumRunRecord* run, const SqlProgram* program, int32_t pc, const Value* stack,
                     int32_t depth) {
    Suspension* suspension = suspension_of(run);
    if (suspension == nullptr) {
        suspension = static_cast<Suspension*>(sql_pool_allocate(run->context, sizeof(Suspension)));
        if (suspension == nullptr) return false;
        suspension->magic = SUSPENSION_MAGIC;
        sql_set_run_suspension(run, suspension);
    }
    if (suspension->capacity < program->depth) {
        const int32_t capacity = max32(program->depth, 16);
        Value* room = static_cast<Value*>(
            sql_pool_allocate(run->context, static_cast<int32_t>(sizeof(Value)) * capacity));
        if (room == nullptr) return false;
        suspension->stack = room;
        suspension->capacity = capacity;
    }
    if (depth > 0) memcpy(suspension->stack, stack, sizeof(Value) * static_cast<size_t>(depth));
    suspension->program = program;
    suspension->pc = pc;
    suspension->depth = depth;
    return true;
}

/* Schedules the runner of a subquery above operation 10 on the waiting
 * node, so that the plan runs first and the node resumes after it. */
bool schedule_subquery(SqxSumRunRecord* run, SqlSubquery* subquery, const SqlProgram* program) {
    SqxSumNode* waiting = run->owner;
    if (waiting == nullptr || run->context == nullptr) {
        sql_evaluation_fault(run, "%s: a scalar subquery needs the node that owns the run-time record",
                             service_name(program));
        return false;
    }
    if (sql_schedule(run->context, waiting, SQX_OP_RESUME) < 0) {
        sql_evaluation_fault(run, "%s: no pending-operation entry for the subquery", service_name(program));
        return false;
    }
    if (sql_schedule(run->context, subquery->runner, SQX_OP_FETCH) < 0) {
        SqxSumPendingOp* entry = run->context->top; /* take the resumption off again */
        run->context->top = entry->next;
        entry->next = run->context->free_list;
        run->context->free_list = entry;
        sql_evaluation_fault(run, "%s: no pending-operation entry for the subquery", service_name(program));
        return false;
    }
    subquery->state = 1;
    subquery->waiting = waiting;
    return true;
}

/* Runs `program` from instruction `pc` with `depth` values already on the
 * stack.  `resumed_pc` is the instruction a continuation restarts at (-1
 * for a fresh start).  Leaves the condition's result in *result. */
Outcome execute(SqxSumRunRecord* run, const SqlProgram* program, int32_t pc, Value* stack, int32_t depth,
                int32_t resumed_pc, int32_t* result) {
    const Instruction* code = program->code;
#define TOP stack[depth - 1] /* the value on top of the stack */
    for (;; ++pc) {
        const Instruction& ins = code[pc];
        switch (ins.code) {
        case OP_END:
            *result = depth > 0 ? TOP.length : 1;
            return OUTCOME_DONE;
        case OP_NUMBER_COLUMN_8: {
            const uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            ++depth;
            TOP.number = load_double(base + ins.offset);
            break;
        }
        case OP_NUMBER_COLUMN: {
            const uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            ++depth;
            TOP.number = load_short(base + ins.offset, ins.length);
            break;
        }
        case OP_CHAR_COLUMN: {
            const uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            ++depth;
            TOP.chars = base + ins.offset;
            TOP.length = ins.length;
            break;
        }
        case OP_NUMBER_CONSTANT:
            ++depth;
            TOP.number = ins.number;
            break;
        case OP_CHAR_CONSTANT:
            ++depth;
            TOP.chars = ins.bytes;
            TOP.length = ins.offset;
            break;
        case OP_SUBQUERY: {
            SqlSubquery* subquery = ins.subquery;
            if (subquery->state == 2) {
                ++depth;
                if (subquery->value.type == SQL_TYPE_CHAR) {
                    TOP.chars = subquery->value_bytes;
                    TOP.length = subquery->value.length;
                } else {
                    TOP.number = load_short(subquery->value_bytes, subquery->value.length);
                }
                break;
            }
            if (subquery->state != 0) {
                sql_evaluation_fault(run, "%s: a scalar subquery %s", service_name(program),
                                     subquery->state == 1 ? "is still running when its value is needed"
                                                          : "failed, so its value is unknown");
                return OUTCOME_FAULT;
            }
            if (!schedule_subquery(run, subquery, program)) return OUTCOME_FAULT;
            if (!save_suspension(run, program, pc, stack, depth)) goto no_memory;
            return OUTCOME_SUSPENDED;
        }
        case OP_SUSPEND: {
            if (pc == resumed_pc) break;
            SuspendOperand* operand = ins.suspend;
            if (operand->remaining == 0) break;
            if (operand->remaining > 0) --operand->remaining;
            if (operand->mode == SQL_SUSPEND_SCHEDULE &&
                (run->owner == nullptr || run->context == nullptr ||
                 sql_schedule(run->context, run->owner, SQX_OP_RESUME) < 0)) {
                sql_evaluation_fault(run, "%s: the resumption of a suspended evaluation cannot be scheduled",
                                     service_name(program));
                return OUTCOME_FAULT;
            }
            if (!save_suspension(run, program, pc, stack, depth)) goto no_memory;
            return OUTCOME_SUSPENDED;
        }
        case OP_NEGATE:
            TOP.number = is_missing(TOP.number) ? MISSING : -TOP.number;
            break;
        case OP_ADD:
        case OP_SUBTRACT:
        case OP_MULTIPLY:
        case OP_DIVIDE: {
            const double y = TOP.number;
            --depth;
            TOP.number = arithmetic(SQL_EXPR_ADD + (ins.code - OP_ADD), TOP.number, y);
            break;
        }
        case OP_ARITHMETIC_CONSTANT:
            TOP.number = arithmetic(ins.arithmetic, TOP.number, ins.number);
            break;
        case OP_ARITHMETIC_COLUMN: {
            const uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            TOP.number = arithmetic(ins.arithmetic, TOP.number, load_double(base + ins.offset));
            break;
        }
        case OP_COMPARE_CONSTANT:
            TOP.length = (ins.relation >> (compare_numbers(TOP.number, ins.number) + 1)) & 1;
            break;
        case OP_COMPARE_COLUMN: {
            const uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            TOP.length =
                (ins.relation >> (compare_numbers(TOP.number, load_double(base + ins.offset)) + 1)) & 1;
            break;
        }
        case OP_COMPARE_NUMBER: {
            const double b = TOP.number;
            --depth;
            TOP.length = (ins.relation >> (compare_numbers(TOP.number, b) + 1)) & 1;
            break;
        }
        case OP_COMPARE_CHAR: {
            const Value b = stack[depth - 1];
            --depth;
            TOP.length = (ins.relation >> (compare_chars(TOP.chars, TOP.length, b.chars, b.length) + 1)) & 1;
            break;
        }
        case OP_NOT:
            TOP.length ^= 1;
            break;
        case OP_JUMP_FALSE_KEEP:
            if (TOP.length == 0) {
                pc = ins.offset - 1;
            } else {
                --depth;
            }
            break;
        case OP_JUMP_TRUE_KEEP:
            if (TOP.length != 0) {
                pc = ins.offset - 1;
            } else {
                --depth;
            }
            break;
        case OP_STORE_NUMBER_8:
        case OP_STORE_NUMBER:
        case OP_STORE_BOOLEAN: {
            uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            const double value = ins.code == OP_STORE_BOOLEAN ? (TOP.length ? 1.0 : 0.0) : TOP.number;
            if (ins.code == OP_STORE_NUMBER_8)
                store_double(base + ins.offset, value);
            else
                memcpy(base + ins.offset, reinterpret_cast<const uint8_t*>(&value) + (8 - ins.length),
                       static_cast<size_t>(ins.length));
            --depth;
            break;
        }
        case OP_STORE_CHAR: {
            uint8_t* base = buffer_at(run, ins.field);
            if (base == nullptr) goto null_buffer;
            const int32_t copied = TOP.length < ins.length ? TOP.length : ins.length;
            if (copied > 0) memmove(base + ins.offset, TOP.chars, static_cast<size_t>(copied));
            if (copied < ins.length)
                memset(base + ins.offset + copied, ' ', static_cast<size_t>(ins.length - copied));
            --depth;
            break;
        }
        default:
            sql_evaluation_fault(run, "%s: instruction %d has an unknown code %d", service_name(program), pc,
                                 ins.code);
            return OUTCOME_FAULT;
        }
    }
null_buffer:
    sql_evaluation_fault(run, "%s: instruction %d reads row buffer %d of the node, which is null",
                         service_name(program), pc, (code[pc].field - 32) / 4);
    return OUTCOME_FAULT;
no_memory:
    sql_evaluation_fault(run, "%s: no memory to keep a suspended evaluation", service_name(program));
    return OUTCOME_FAULT;
}
#undef TOP

bool program_valid(const SqxSumRunRecord* run, const SqlProgram* program, int32_t kind, const char* service) {
    if (run == nullptr) {
        sql_log_error("%s: the run-time record is null", service);
        return false;
    }
    if (program->magic != PROGRAM_MAGIC || program->kind != kind) {
        sql_evaluation_fault(run, "%s: the %s is not a compiled %s program", service,
                             kind == PROGRAM_CONDITION ? "condition" : "assignment list",
                             kind == PROGRAM_CONDITION ? "condition" : "assignment");
        return false;
    }
    return true;
}

/* Runs `program` fresh, or continues it when it is the one suspended in
 * `run`.  Returns the service's coded result. */
int32_t evaluate(SqxSumRunRecord* run, const SqlProgram* program) {
    Value small_stack[SMALL_STACK_DEPTH];
    Value* stack = program->large_stack != nullptr ? program->large_stack : small_stack;
    int32_t pc = 0, depth = 0, resumed_pc = -1;
    Suspension* suspension = suspension_of(run);
    if (suspension != nullptr && suspension->program != nullptr) {
        if (suspension->program == program) {
            pc = resumed_pc = suspension->pc;
            depth = suspension->depth;
            if (depth > 0) memcpy(stack, suspension->stack, sizeof(Value) * static_cast<size_t>(depth));
        }
        suspension->program = nullptr; /* continued, or abandoned for another program */
    }
    int32_t result = 0;
    const Outcome outcome = execute(run, program, pc, stack, depth, resumed_pc, &result);
    if (outcome == OUTCOME_SUSPENDED) return SQX_STATUS_SUSPENDED;
    if (outcome == OUTCOME_FAULT) return SQX_STATUS_SERVICE;
    if (program->kind == PROGRAM_ASSIGNMENTS) return 0;
    return 2 - (result != 0);
}

}  // namespace

int32_t sql_evaluate_condition(SqxSumRunRecord* run, const SqlProgram* condition) {
    if (condition == nullptr) return 1;
    if (!program_valid(run, condition, PROGRAM_CONDITION, "SQXEXPR")) return SQX_STATUS_SERVICE;
    return evaluate(run, condition);
}

int32_t sql_evaluate_assignments(SqxSumRunRecord* run, const SqlProgram* assignments) {
    if (assignments == nullptr) return 0;
    if (!program_valid(run, assignments, PROGRAM_ASSIGNMENTS, "SQXASGN")) return SQX_STATUS_SERVICE;
    return evaluate(run, assignments);
}

int32_t sql_evaluate_continue(SqxSumRunRecord* run) {
    if (run == nullptr) {
        sql_log_error("SQXEXPC: the run-time record is null");
        return SQX_STATUS_SERVICE;
    }
    Suspension* suspension = suspension_of(run);
    if (suspension == nullptr || suspension->program == nullptr) {
        sql_evaluation_fault(run, "SQXEXPC: the node has no suspended evaluation to continue");
        return SQX_STATUS_SERVICE;
    }
    return evaluate(run, suspension->program);
}

int32_t sql_evaluation_suspended(const SqxSumRunRecord* run) {
    const Suspension* suspension = run ? suspension_of(run) : nullptr;
    return suspension != nullptr && suspension->program != nullptr;
}

void sql_evaluation_abandon(SqxSumRunRecord* run) {
    Suspension* suspension = suspension_of(run);
    if (suspension != nullptr) suspension->program = nullptr;
}

extern "C" {

uint32_t sqlsvc_SQXEXPR(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXEXPR", count, 2)) return static_cast<uint32_t>(SQX_STATUS_SERVICE);
    return static_cast<uint32_t>(sql_evaluate_condition(sql_word_pointer<SqxSumRunRecord>(args[0]),
                                                        sql_word_pointer<const SqlProgram>(args[1])));
}

uint32_t sqlsvc_SQXASGN(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXASGN", count, 2)) return static_cast<uint32_t>(SQX_STATUS_SERVICE);
    return static_cast<uint32_t>(sql_evaluate_assignments(sql_word_pointer<SqxSumRunRecord>(args[0]),
                                                          sql_word_pointer<const SqlProgram>(args[1])));
}

uint32_t sqlsvc_SQXEXPC(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXEXPC", count, 1)) return static_cast<uint32_t>(SQX_STATUS_SERVICE);
    return static_cast<uint32_t>(sql_evaluate_continue(sql_word_pointer<SqxSumRunRecord>(args[0])));
}
}

/* ---- the subquery runner (node kind 11) ------------------------------------------ */

namespace {

enum { RUNNER_OPENED = -2, RUNNER_FETCHED = -3, RUNNER_FINISHED = -5 };

/* Ends the plan and comes back to RUNNER_FINISHED; a failure is kept in
 * the subquery's state. */
int32_t runner_terminate(SqxSumNode* runner, SqlSubquery* subquery, int32_t failure) {
    SqxSumExecContext* context = runner->run->context;
    if (failure < 0) subquery->state = failure;
    if (sql_schedule(context, runner, RUNNER_FINISHED) < 0) return SQX_STATUS_NO_MEMORY;
    const int32_t scheduled = sql_schedule_chain(context, subquery->root, SQX_OP_TERMINATE);
    return scheduled < 0 ? scheduled : 0;
}

int32_t runner_node(int32_t operation, SqxSumNode* runner, int32_t status) {
    SqlSubquery* subquery = static_cast<SqlSubquery*>(runner->processor_private);
    if (subquery == nullptr || subquery->root == nullptr) {
        sql_log_error("a subquery runner has no subquery");
        return SQX_STATUS_INTERNAL;
    }
    SqxSumExecContext* context = runner->run->context;
    SqxSumNode* root = subquery->root;
    SqxSumRunRecord* root_run = root->run;
    switch (operation) {
    case SQX_OP_FETCH: {
        /* START: the runner is the plan's parent and gives it its row. */
        subquery->rows = 0;
        if (root_run->output_row == nullptr && root_run->output_length > 0) {
            root_run->output_row = static_cast<uint8_t*>(sql_pool_allocate(context, root_run->output_length));
            if (root_run->output_row == nullptr)
                return runner_terminate(runner, subquery, SQX_STATUS_NO_MEMORY);
        }
        if (sql_prepare_row(root_run->output_row,
                            static_cast<const SqxSumColumnEntry*>(root_run->column_entries),
                            root_run->column_count) != 0)
            return runner_terminate(runner, subquery, SQX_STATUS_SERVICE);
        if (sql_schedule(context, runner, RUNNER_OPENED) < 0 || sql_schedule(context, root, SQX_OP_OPEN) < 0)
            return SQX_STATUS_NO_MEMORY;
        return 0;
    }
    case RUNNER_OPENED:
        if (status < 0) return runner_terminate(runner, subquery, status);
        if (sql_schedule(context, runner, RUNNER_FETCHED) < 0 ||
            sql_schedule(context, root, SQX_OP_FETCH) < 0)
            return SQX_STATUS_NO_MEMORY;
        return 0;
    case RUNNER_FETCHED:
        if (status < 0) return runner_terminate(runner, subquery, status);
        if (status == SQX_STATUS_SUSPENDED) {
            /* The plan's root suspended with nothing scheduled: resume it. */
            if (sql_schedule(context, runner, RUNNER_FETCHED) < 0 ||
                sql_schedule(context, root, SQX_OP_RESUME) < 0)
                return SQX_STATUS_NO_MEMORY;
            return 0;
        }
        if (status == SQX_STATUS_NO_ROW) {
            if (subquery->rows == 0) {
                if (subquery->value.type == SQL_TYPE_CHAR) {
                    memset(subquery->value_bytes, ' ', static_cast<size_t>(subquery->value.length));
                } else {
                    const uint64_t missing = SQL_MISSING_VALUE_BITS;
                    memcpy(subquery->value_bytes,
                           reinterpret_cast<const uint8_t*>(&missing) + (8 - subquery->value.length),
                           static_cast<size_t>(subquery->value.length));
                }
            }
            return runner_terminate(runner, subquery, 0);
        }
        if (++subquery->rows > 1) {
            sql_log_error("a scalar subquery returned more than one row");
            return runner_terminate(runner, subquery, SQX_STATUS_SERVICE);
        }
        memcpy(subquery->value_bytes, root_run->output_row + subquery->value.offset,
               static_cast<size_t>(subquery->value.length));
        if (sql_schedule(context, runner, RUNNER_FETCHED) < 0 ||
            sql_schedule(context, root, SQX_OP_FETCH) < 0)
            return SQX_STATUS_NO_MEMORY;
        return 0;
    case RUNNER_FINISHED: {
        if (subquery->state == 1 && status < 0) subquery->state = status;
        if (subquery->state == 1) {
            subquery->state = 2;
            return 0;
        }
        /* Failed: the waiting node is not resumed; its parent receives the
         * failure in place of a row. */
        SqxSumPendingOp* entry = context->top;
        if (entry != nullptr && entry->node == subquery->waiting && entry->operation == SQX_OP_RESUME) {
            context->top = entry->next;
            entry->next = context->free_list;
            context->free_list = entry;
        }
        if (subquery->waiting != nullptr) sql_evaluation_abandon(subquery->waiting->run);
        return subquery->state;
    }
    default:
        sql_unhandled_operation("subquery runner", operation);
        return status;
    }
}

}  // namespace

SqxSumNodeRoutine sql_subquery_routine() { return &runner_node; }
