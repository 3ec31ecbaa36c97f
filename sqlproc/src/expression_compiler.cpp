/* expression_compiler - flattens a built expression tree (expression.h) into
 * a program of fixed-size instructions for a value stack, in postfix order
 * with forward jumps for AND, OR and CASE, allocated once in the pool
 * (the instruction set is in expression_internal.h).  Conditions are
 * programs for SQXEXPR, assignment lists programs for SQXASGN.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "expression_internal.h"
#include "processor_internal.h"

namespace {

// The pointers to the row buffers lie four bytes apart from byte 32 of the run-time record, so
// buffer 0 gives 32 and buffer 3 gives 44.
int16_t buffer_field(int16_t buffer) { return static_cast<int16_t>(32 + 4 * buffer); }

Instruction make(uint8_t code) {
    Instruction instruction;
    // Zeroing the whole record gives each field an opcode does not set a defined 0. The blank
    // constant of a CASE without ELSE relies on this for its length and offset.
    memset(&instruction, 0, sizeof instruction);
    instruction.code = code;
    return instruction;
}

/* Relation masks: bit (c + 1) is set when comparison result c satisfies the
 * operator. */
uint8_t relation_mask(int32_t op) {
    // Results -1, 0 and 1 own bits 1, 2 and 4, so "less or equal" is 1 + 2 = 3 and "not equal" is
    // 1 + 4 = 5. An operator that is no comparison would fall into the default, so callers test
    // for one first.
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

// Walks the tree recursively, operands before operator, so that the code of each subtree leaves
// exactly one value on the stack. With 8-byte numeric columns, (a + 1) > b becomes
// OP_NUMBER_COLUMN_8 a, OP_ARITHMETIC_CONSTANT 1, OP_COMPARE_COLUMN b. On false, `code` holds a
// partial program that the caller must drop.
bool emit(SqlStatement* statement, const SqlExpr* expr, std::vector<Instruction>& code) {
    switch (expr->kind) {
    case EXPR_COLUMN: {
        const bool numeric = expr->type == SQL_TYPE_NUMERIC;
        Instruction instruction = make(
            numeric ? (expr->locator.length == 8 ? OP_NUMBER_COLUMN_8 : OP_NUMBER_COLUMN) : OP_CHAR_COLUMN);
        instruction.field = buffer_field(expr->locator.buffer);
        instruction.offset = expr->locator.offset;
        instruction.length = expr->locator.length;
        code.push_back(instruction);
        return true;
    }
    case EXPR_NUMBER: {
        Instruction instruction = make(OP_NUMBER_CONSTANT);
        // Copies the bit pattern, since an assignment would convert the integer's value to a
        // double. A missing value also keeps its rank this way, which missing_rank reads from the
        // bits.
        memcpy(&instruction.number, &expr->bits, 8);
        code.push_back(instruction);
        return true;
    }
    case EXPR_STRING: {
        Instruction instruction = make(OP_CHAR_CONSTANT);
        // The program refers to the bytes without copying them, so they must live as long as the
        // program does.
        instruction.bytes = expr->bytes;
        instruction.length = static_cast<int16_t>(expr->length);
        // The full length travels in the 32-bit `offset`, because the 16-bit `length` cannot hold
        // more than 32767.
        instruction.offset = expr->length;
        code.push_back(instruction);
        return true;
    }
    case EXPR_SUBQUERY: {
        Instruction instruction = make(OP_SUBQUERY);
        instruction.subquery = expr->subquery;
        code.push_back(instruction);
        return true;
    }
    case EXPR_SUSPEND: {
        if (!emit(statement, expr->left, code)) return false;
        Instruction instruction = make(OP_SUSPEND);
        // The instruction points to the operand's own counter, so the count of remaining
        // suspensions carries over from one evaluation to the next.
        instruction.suspend = expr->suspend;
        code.push_back(instruction);
        return true;
    }
    case EXPR_NEGATE:
        if (!emit(statement, expr->left, code)) return false;
        code.push_back(make(OP_NEGATE));
        return true;
    case EXPR_NOT:
        if (!emit(statement, expr->left, code)) return false;
        code.push_back(make(OP_NOT));
        return true;
    case EXPR_FUNCTION: {
        // Pushing the operands from first to last leaves them side by side on the stack, the form
        // in which sql_function_evaluate takes its `args`.
        for (int32_t i = 0; i < expr->count; ++i)
            if (!emit(statement, expr->operands[i], code)) return false;
        Instruction instruction = make(OP_FUNCTION);
        instruction.arithmetic = static_cast<int16_t>(expr->function);
        instruction.length = static_cast<int16_t>(expr->count);
        // For a function call `relation` carries the type of the first operand, or 0 when there
        // are no operands.
        instruction.relation = static_cast<uint8_t>(expr->count > 0 ? expr->operands[0]->type : 0);
        // The room is allocated once per call site, at the longest length the result can have, so
        // evaluations need no allocation but write over each other's result.
        if (expr->type == SQL_TYPE_CHAR) {
            instruction.offset = expr->length;
            instruction.scratch =
                static_cast<uint8_t*>(sql_pool_allocate(sql_statement_context(statement), expr->length));
            if (instruction.scratch == nullptr) {
                sql_expr_fault(statement,
                               "the statement's memory is exhausted while compiling an expression");
                return false;
            }
        }
        code.push_back(instruction);
        return true;
    }
    case EXPR_CASE: {
        /* WHEN c THEN v ...: c; jump-false-pop to the next WHEN; v; jump to the end. */
        const int32_t pairs = expr->op != 0 ? (expr->count - 1) / 2 : expr->count / 2;
        std::vector<size_t> ends;
        for (int32_t i = 0; i < pairs; ++i) {
            if (!emit(statement, expr->operands[2 * i], code)) return false;
            // Jumps are remembered by index, since a later push_back may move the vector's
            // storage.
            const size_t skip = code.size();
            code.push_back(make(OP_JUMP_FALSE_POP));
            if (!emit(statement, expr->operands[2 * i + 1], code)) return false;
            ends.push_back(code.size());
            code.push_back(make(OP_JUMP));
            // Set after the OP_JUMP is added, so that a false condition lands behind it. In CASE
            // WHEN a > 0 THEN 1 ELSE 2, with an 8-byte column a, the condition takes 0 and 1, the
            // false jump is 2, the value 3, the end jump 4 and the ELSE value 5: instruction 2
            // jumps to 5 and instruction 4 to 6.
            code[skip].offset = static_cast<int32_t>(code.size());
        }
        // When no WHEN holds, a value must still be pushed, or the instruction that uses the CASE
        // would find the stack one entry short.
        if (expr->op != 0) {
            if (!emit(statement, expr->operands[expr->count - 1], code)) return false;
        } else if (expr->type == SQL_TYPE_CHAR) {
            Instruction blank = make(OP_CHAR_CONSTANT); /* no bytes: blanks */
            blank.bytes = reinterpret_cast<const uint8_t*>("");
            code.push_back(blank);
        } else {
            Instruction missing = make(OP_NUMBER_CONSTANT);
            missing.number = MISSING;
            code.push_back(missing);
        }
        for (const size_t end : ends) code[end].offset = static_cast<int32_t>(code.size());
        return true;
    }
    default:
        break;
    }
    /* EXPR_BINARY */
    if (expr->op == SQL_EXPR_AND || expr->op == SQL_EXPR_OR) {
        // The left truth stays as the result when it decides the outcome; otherwise the jump pops
        // it and the right operand's truth takes its place. Either path leaves one value.
        if (!emit(statement, expr->left, code)) return false;
        const size_t jump = code.size();
        code.push_back(make(expr->op == SQL_EXPR_AND ? OP_JUMP_FALSE_KEEP : OP_JUMP_TRUE_KEEP));
        if (!emit(statement, expr->right, code)) return false;
        code[jump].offset = static_cast<int32_t>(code.size());
        return true;
    }
    if (!emit(statement, expr->left, code)) return false;
    const SqlExpr* right = expr->right;
    // Only the right operand can be fused, as the left one is already on the stack. Numeric
    // columns shorter than 8 bytes take the general path below.
    if (right->type == SQL_TYPE_NUMERIC &&
        (right->kind == EXPR_NUMBER || (right->kind == EXPR_COLUMN && right->locator.length == 8))) {
        /* One dispatch instead of two for `a op constant` and `a op column`. */
        const bool constant = right->kind == EXPR_NUMBER;
        // Relies on the arithmetic operators being numbered below SQL_EXPR_EQUAL; AND and OR have
        // already returned above.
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
        return true;
    }
    if (!emit(statement, right, code)) return false;
    if (expr->op >= SQL_EXPR_EQUAL) {
        // Only the left operand's type selects the comparison, so both operands must already have
        // the same type.
        Instruction instruction =
            make(expr->left->type == SQL_TYPE_CHAR ? OP_COMPARE_CHAR : OP_COMPARE_NUMBER);
        instruction.relation = relation_mask(expr->op);
        code.push_back(instruction);
        return true;
    }
    // The table must follow the order of the operator values from SQL_EXPR_ADD to SQL_EXPR_DIVIDE,
    // because the operator's distance from SQL_EXPR_ADD is the index.
    static const uint8_t arithmetic[] = {OP_ADD, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE};
    code.push_back(make(arithmetic[expr->op - SQL_EXPR_ADD]));
    return true;
}

SqlProgram* finish(SqlStatement* statement, int32_t kind, std::vector<Instruction>& code, int32_t depth) {
    // Besides ending the program, this gives jumps past the last emitted instruction a valid place
    // to land.
    code.push_back(make(OP_END));
    SqxSumExecContext* context = sql_statement_context(statement);
    SqlProgram* program = static_cast<SqlProgram*>(sql_pool_allocate(context, sizeof(SqlProgram)));
    Instruction* copy = static_cast<Instruction*>(
        sql_pool_allocate(context, static_cast<int32_t>(code.size() * sizeof(Instruction))));
    if (program == nullptr || copy == nullptr) {
        sql_expr_fault(statement, "the statement's memory is exhausted while compiling an expression");
        return nullptr;
    }
    // Jump targets are instruction indexes, not addresses, so a plain copy into the pool leaves
    // them correct.
    memcpy(copy, code.data(), code.size() * sizeof(Instruction));
    program->large_stack = nullptr;
    // A depth of 128 still fits the interpreter's own stack; 129 is the first that needs one from
    // the pool.
    if (depth > SMALL_STACK_DEPTH) {
        program->large_stack =
            static_cast<Value*>(sql_pool_allocate(context, static_cast<int32_t>(sizeof(Value)) * depth));
        if (program->large_stack == nullptr) {
            sql_expr_fault(statement, "the statement's memory is exhausted while compiling an expression");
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

// Null arguments return null without a fault being recorded here, while a wrong type or too great
// a depth records one. Both checks come before any code is emitted.
SqlProgram* sql_condition_compile(SqlStatement* statement, SqlExpr* condition) {
    if (statement == nullptr || condition == nullptr) return nullptr;
    if (condition->type != SQL_TYPE_BOOLEAN) {
        sql_expr_fault(statement, "a condition must be a comparison or a logical expression, not a %s value",
                       sql_type_name(condition->type));
        return nullptr;
    }
    if (condition->depth > MAX_STACK_DEPTH) {
        sql_expr_fault(statement, "a condition needs %d stack entries (at most %d)", condition->depth,
                       MAX_STACK_DEPTH);
        return nullptr;
    }
    std::vector<Instruction> code;
    if (!emit(statement, condition, code)) return nullptr;
    return finish(statement, PROGRAM_CONDITION, code, condition->depth);
}

// Compiles all items into one program, each value followed at once by its store, in list order. An
// empty list is valid and yields a program of just OP_END.
SqlProgram* sql_assign_list(SqlStatement* statement, const SqlAssignment* items, int32_t count) {
    if (statement == nullptr || count < 0 || (count > 0 && items == nullptr)) return nullptr;
    std::vector<Instruction> code;
    int32_t depth = 1;
    for (int32_t i = 0; i < count; ++i) {
        const SqlAssignment& item = items[i];
        char what[48];
        snprintf(what, sizeof what, "assignment %d target", i + 1);
        if (item.value == nullptr || !sql_locator_valid(statement, item.target, what)) return nullptr;
        const int32_t source = item.value->type;
        const int32_t target = item.target.type;
        if (!(source == target || (source == SQL_TYPE_BOOLEAN && target == SQL_TYPE_NUMERIC))) {
            sql_expr_fault(statement, "assignment %d: a %s value cannot be stored in a %s slot", i + 1,
                           sql_type_name(source), sql_type_name(target));
            return nullptr;
        }
        if (item.value->depth > MAX_STACK_DEPTH) {
            sql_expr_fault(statement, "assignment %d needs %d stack entries (at most %d)", i + 1,
                           item.value->depth, MAX_STACK_DEPTH);
            return nullptr;
        }
        // Each store pops its value, so the stack is empty between items and the deepest item sets
        // the need: depths 3 and 5 require 5, not 8.
        depth = sql_max32(depth, item.value->depth);
        if (!emit(statement, item.value, code)) return nullptr;
        uint8_t store = OP_STORE_CHAR;
        // The source type is tested first because a boolean may go into a numeric slot, and its
        // truth lies in the value's `length`, where a numeric store would not look.
        if (source == SQL_TYPE_BOOLEAN)
            store = OP_STORE_BOOLEAN;
        else if (target == SQL_TYPE_NUMERIC)
            store = item.target.length == 8 ? OP_STORE_NUMBER_8 : OP_STORE_NUMBER;
        Instruction instruction = make(store);
        instruction.field = buffer_field(item.target.buffer);
        instruction.offset = item.target.offset;
        // This is the slot's length, not the value's, so a character store cuts or pads to fit the
        // target.
        instruction.length = item.target.length;
        code.push_back(instruction);
    }
    return finish(statement, PROGRAM_ASSIGNMENTS, code, depth);
}
