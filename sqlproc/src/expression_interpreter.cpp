/* expression_interpreter - runs compiled expression programs against a
 * node's run-time record: the services SQXEXPR (a condition), SQXASGN (an
 * assignment list) and SQXEXPC (continuing a suspended evaluation).
 *
 * Evaluation runs the program with a value stack on the C stack (a deep
 * program brings a stack of its own): no allocation and no indirect calls
 * per row.  Row buffers are read from the run-time record at each column
 * instruction.
 *
 * Suspension: an instruction that cannot go on (a subquery whose value is
 * not known yet, a test suspension operand) saves the program, its own
 * instruction index and the value stack in the run-time record's suspension
 * record and returns 3.  Continuing restarts the loop at that instruction
 * with the saved stack; the instruction then finds its value (or, for the
 * test operand, knows it is being resumed) and the program goes on.  So
 * assignments already made are not repeated.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <bit>

#include "expression_internal.h"
#include "processor_internal.h"
#include "services.h"

namespace {

/* 8-byte numerics are moved through an unaligned double type so that the
 * compiler uses one SSE load or store: a memcpy into a double is split into
 * two 32-bit moves on this target and then stalls the SSE load that
 * follows. */
typedef double unaligned_double __attribute__((aligned(1), may_alias));
inline double load_double(const uint8_t* bytes) { return *reinterpret_cast<const unaligned_double*>(bytes); }
inline void store_double(uint8_t* bytes, double value) {
    *reinterpret_cast<unaligned_double*>(bytes) = value;
}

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
        const int32_t capacity = sql_max32(program->depth, 16);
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
        sql_unschedule(run->context); /* take the resumption off again */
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
        case OP_FUNCTION:
            depth -= ins.length - 1; /* the result replaces the first operand */
            sql_function_evaluate(ins.arithmetic, &stack[depth - 1], ins.length, ins.relation, ins.scratch,
                                  ins.offset);
            break;
        case OP_JUMP_FALSE_POP:
            --depth;
            if (stack[depth].length == 0) pc = ins.offset - 1;
            break;
        case OP_JUMP:
            pc = ins.offset - 1;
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
