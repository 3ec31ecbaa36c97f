/* expression_internal.h - the records that the expression builder,
 * compiler and interpreter share: built nodes (SqlExpr), compiled programs
 * (SqlProgram) of fixed-size instructions, the instruction set with each
 * opcode's contract, stack values and the saved state of a suspended
 * evaluation.
 */
#ifndef SQLPROC_EXPRESSION_INTERNAL_H
#define SQLPROC_EXPRESSION_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <bit>

#include "expression.h"

enum ExprKind {
    EXPR_COLUMN = 1,
    EXPR_NUMBER,
    EXPR_STRING,
    EXPR_BINARY,
    EXPR_NEGATE,
    EXPR_NOT,
    EXPR_SUBQUERY,
    EXPR_SUSPEND,
    EXPR_FUNCTION, /* function, operands[0 .. count) */
    EXPR_CASE      /* operands: condition, value pairs, then the ELSE value (or null) */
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

/* The instructions.  Stack effects are written (operands -- result); a
 * numeric missing operand is any value whose exponent bits are all ones,
 * and MISSING_VALUE is the ordinary missing value.  A character value on
 * the stack is a pointer and a length; a boolean's truth is in `length`. */
enum Code : uint8_t {
    OP_END = 0,         /* ( -- ): ends the program; a condition's result is the top's truth */
    OP_NUMBER_COLUMN_8, /* ( -- x): the 8-byte numeric at buffer field, offset */
    OP_NUMBER_COLUMN,   /* ( -- x): a short numeric of `length` bytes: its high bytes, low ones 0 */
    OP_CHAR_COLUMN,     /* ( -- s): the `length` bytes at buffer field, offset, by reference */
    OP_NUMBER_CONSTANT, /* ( -- number) */
    OP_CHAR_CONSTANT,   /* ( -- bytes): `offset` bytes of the pool constant */
    OP_SUBQUERY,        /* ( -- value): the subquery's kept value; the first time it is needed the
                         * evaluation suspends here while the subquery runs; a failed one is a fault */
    OP_SUSPEND,         /* (v -- v): test operand: suspends the first `remaining` times it is reached */
    OP_NEGATE,          /* (x -- -x): missing gives MISSING_VALUE */
    OP_ADD,             /* (x y -- x+y): either missing, or a result that overflows, gives MISSING_VALUE */
    OP_SUBTRACT,        /* (x y -- x-y): as OP_ADD */
    OP_MULTIPLY,        /* (x y -- x*y): as OP_ADD */
    OP_DIVIDE,          /* (x y -- x/y): as OP_ADD, and y = 0 gives MISSING_VALUE */
    OP_COMPARE_NUMBER,  /* (x y -- truth): `relation` masks compare_numbers' result; missing values
                         * order below every number, by rank among themselves */
    OP_COMPARE_CHAR,    /* (s t -- truth): bytes, the shorter padded with blanks */
    OP_NOT,             /* (truth -- !truth) */
    OP_JUMP_FALSE_KEEP, /* (truth -- truth | ): AND: false jumps to `offset` keeping it, true pops it */
    OP_JUMP_TRUE_KEEP,  /* (truth -- truth | ): OR: true jumps to `offset` keeping it, false pops it */
    OP_STORE_NUMBER_8,  /* (x -- ): stores 8 bytes at buffer field, offset */
    OP_STORE_NUMBER,    /* (x -- ): stores the `length` high bytes */
    OP_STORE_BOOLEAN,   /* (truth -- ): stores 1 or 0 as a number of `length` bytes */
    OP_STORE_CHAR,      /* (s -- ): stores `length` bytes: cut, or padded with blanks */
    /* fused forms whose right operand is a constant or an 8-byte column */
    OP_ARITHMETIC_CONSTANT, /* (x -- x op number): `arithmetic` is SQL_EXPR_ADD .. SQL_EXPR_DIVIDE */
    OP_ARITHMETIC_COLUMN,   /* (x -- x op column) */
    OP_COMPARE_CONSTANT,    /* (x -- truth): x against the constant, as OP_COMPARE_NUMBER */
    OP_COMPARE_COLUMN,      /* (x -- truth): x against the 8-byte column */
    /* scalar functions and CASE */
    OP_FUNCTION,       /* (a1 .. an -- result): function `arithmetic` (SqlFunction) of `length`
                        * operands; the rules for missing operands are the function's
                        * (expression.h); a character result is written to the instruction's
                        * scratch `bytes` of `offset` bytes */
    OP_JUMP_FALSE_POP, /* (truth -- ): CASE: false jumps to `offset`; the truth is popped */
    OP_JUMP            /* ( -- ): jumps to `offset` */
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
        uint8_t* scratch;        /* OP_FUNCTION: room for a character result (pool) */
    };
};

/* A stack value: a number, a boolean (0/1 in `length`), or a character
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

struct SqlExpr {
    int32_t kind;   /* ExprKind */
    int32_t type;   /* SQL_TYPE_ of the result */
    int32_t op;     /* SqlExprOperator for EXPR_BINARY */
    int32_t height; /* tree height: 1 for a leaf */
    int32_t depth;  /* value stack entries its evaluation needs */
    SqlLocator locator;
    uint64_t bits;
    const uint8_t* bytes;
    int32_t length; /* a character constant's bytes; the most bytes a character result has */
    SqlExpr* left;
    SqlExpr* right;
    SqlSubquery* subquery;
    SuspendOperand* suspend;
    int32_t function;   /* SqlFunction for EXPR_FUNCTION */
    int32_t count;      /* operands of EXPR_FUNCTION and EXPR_CASE */
    SqlExpr** operands; /* pool array of `count` operands */
};

struct SqlProgram {
    uint32_t magic; /* PROGRAM_MAGIC */
    int32_t kind;   /* PROGRAM_CONDITION or PROGRAM_ASSIGNMENTS */
    int32_t count;  /* instructions, the final OP_END included */
    int32_t depth;  /* value stack entries needed */
    Instruction* code;
    Value* large_stack; /* the value stack when depth exceeds SMALL_STACK_DEPTH (pool), else null */
};

/* ---- values ------------------------------------------------------------------- */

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

/* A computed double as a value: a result that is not finite is missing. */
inline double result_value(double value) { return is_missing(value) ? MISSING : value; }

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
inline int32_t compare_chars(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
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

/* Evaluates scalar function `function` (SqlFunction) over the `count`
 * values at args, whose type is `type` for the functions whose operands
 * may be either; the result replaces args[0].  A character result that is
 * not a part of an operand is written to `scratch` (`room` bytes). */
void sql_function_evaluate(int32_t function, Value* args, int32_t count, int32_t type, uint8_t* scratch,
                           int32_t room);

/* Records a builder or compiler fault in the statement (sql_expr_error). */
void sql_expr_fault(SqlStatement* statement, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Checks a locator's buffer index, offset, length and type; false with a
 * fault naming `what` when it is unusable. */
bool sql_locator_valid(SqlStatement* statement, const SqlLocator& locator, const char* what);

/* "numeric", "character" or "boolean". */
const char* sql_type_name(int32_t type);

inline int32_t sql_max32(int32_t a, int32_t b) { return a > b ? a : b; }

#endif
