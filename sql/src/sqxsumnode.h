/* sqxsumnode.h - what the two summary nodes (sqxsumn, sqxsumg) share: the
 * node state around the summary block and the part of open that makes it,
 * scheduling on the executor's pending-operation stack, the evaluation of
 * an output row with its three resume points, abandoning a suspended
 * evaluation, the operation dispatch, and the report of an operation a
 * node does not handle.
 *
 * Private to the module.  Everything here is inline; the module keeps no
 * mutable static state.
 */
#ifndef SQXSUMNODE_H
#define SQXSUMNODE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define SQX_MODULE_BINDINGS 1
#include "sqxsum.h"
#include "sqxsvc.h"
#include "vihost.h"

/* The node state a summary node allocates at open.  The summary block comes
 * first and is what run-time record byte 176 points to; the engine sees
 * only the block.  The fields after it are the nodes' own and, like the
 * block, start at 0. */
typedef struct SqxSumNodeState {
    SqxSumBlock block; /* the summary block (engine fields and node fields) */
    int32_t suspended; /* 1 from a return of 3 until operation 10 resumes; cleared by reset and fetch */
} SqxSumNodeState;

static_assert(offsetof(SqxSumNodeState, block) == 0, "run-time record byte 176 points at the block");

/* The node state of a node, or null before open.  The block is the first
 * member of the state, so the two addresses are the same. */
static inline SqxSumNodeState* SQXSUM_NODE_STATE(SqxSumNode* node) {
    return static_cast<SqxSumNodeState*>(node->run->private_block);
}

/* Number of elements of a plan list; 0 for a null list. */
static inline int32_t SQXSUM_LIST_COUNT(const SqxSumPlanList* list) {
    return list == nullptr ? 0 : list->count;
}

/* The part of open both nodes share: allocates the node state (zero-filled)
 * and hangs its summary block at run-time record byte 176, copies the node
 * flags, makes the function entries from the function list (SQXSISF) and
 * takes the accumulator column lists and their counts.  Stores the state
 * at *state and returns 0, or -4 when the pool is exhausted (the block, if
 * allocated, stays in place with what it has). */
static inline int32_t SQXSUM_OPEN_BLOCK(SqxSumNode* node, SqxSumNodeState** state_out) {
    SqxSumRunRecord* run = node->run;
    SqxSumExecContext* context = run->context;
    SqxSumNodeState* state = static_cast<SqxSumNodeState*>(SQLMEM(context, sizeof(SqxSumNodeState), 0));
    if (state == nullptr) return SQX_STATUS_NO_MEMORY;
    *state_out = state;
    SqxSumBlock* block = &state->block;
    run->private_block = block;
    block->flags = run->flags;
    block->entry_count = SQXSUM_LIST_COUNT(node->functions);
    if (block->entry_count > 0) {
        block->entries = static_cast<SqxSumFuncEntry*>(
            SQLMEM(context, block->entry_count * static_cast<int32_t>(sizeof(SqxSumFuncEntry)), 0));
        if (block->entries == nullptr) return SQX_STATUS_NO_MEMORY;
        SQXSISF(node->functions, block->entries, block->entry_count);
    }
    block->accum_columns = node->accum_columns;
    block->accum_count = SQXSUM_LIST_COUNT(node->accum_columns);
    block->distinct_columns = node->distinct_columns;
    block->distinct_accum_count = SQXSUM_LIST_COUNT(node->distinct_columns);
    return 0;
}

/* Schedules operation `operation` on `node`: the first free entry of the
 * context, else a new one from SQXSADQ, pushed on top of the stack.
 * Returns 0, or -4 when no entry can be had (nothing is pushed then). */
static inline int32_t SQXSUM_SCHEDULE(SqxSumExecContext* context, SqxSumNode* node, int32_t operation) {
    SqxSumPendingOp* entry = context->free_list;
    if (entry != nullptr) {
        context->free_list = entry->next;
    } else {
        entry = SQXSADQ(context);
        if (entry == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    entry->node = node;
    entry->operation = static_cast<int16_t>(operation);
    /* A compiler barrier: the node and link words stay two 4-byte stores.
     * Merged into one 8-byte vector store, they would reach the
     * executor's 4-byte loads of them only after the store retires. */
    __asm__ volatile("" ::: "memory");
    entry->next = context->top;
    context->top = entry;
    return 0;
}

/* Schedules `first` on `first_node`, then `second` on `second_node`, so
 * that `second` runs first.  Returns `status`, or -4.  When the second
 * scheduling fails the first entry stays and receives the -4, which every
 * continuation returns unchanged. */
static inline int32_t SQXSUM_SCHEDULE_PAIR(SqxSumExecContext* context, SqxSumNode* first_node, int32_t first,
                                           SqxSumNode* second_node, int32_t second, int32_t status) {
    if (SQXSUM_SCHEDULE(context, first_node, first) < 0) return SQX_STATUS_NO_MEMORY;
    if (SQXSUM_SCHEDULE(context, second_node, second) < 0) return SQX_STATUS_NO_MEMORY;
    return status;
}

/* The operation codes a summary node answers: -3, -2, 1, 2, 3, 4, 5, 9, 10. */
static inline bool SQXSUM_HANDLED_OPERATION(int32_t operation) {
    switch (operation) {
    case SQX_OP_FETCH_CONT:
    case SQX_OP_OPEN_CONT:
    case SQX_OP_DST:
    case SQX_OP_OPEN:
    case SQX_OP_FETCH:
    case SQX_OP_FORWARD:
    case SQX_OP_TERMINATE:
    case SQX_OP_RESET:
    case SQX_OP_RESUME:
        return true;
    default:
        return false;
    }
}

/* Issues message `number` of the module's group through ypmout with the operation
 * code as its insert, for an operation the node does not handle. */
static inline void SQXSUM_REPORT_OPERATION(int32_t number, int32_t operation) {
    char insert[16];
    snprintf(insert, sizeof insert, "%d", static_cast<int>(operation));
    ypmout(SQXS_MESSAGE_GROUP, number, insert);
}

/* Row buffer 1, the node's current input row, and the child's output row
 * buffer: both are set together whenever the child is to write a new row
 * into a buffer of the node. */
static inline void SQXSUM_SET_INPUT_ROW(SqxSumRunRecord* run, SqxSumRunRecord* child_run, uint8_t* row) {
    child_run->output_row = row;
    run->row_buffers[1] = row;
}

/* Address of the input-row field (run-time record byte 36), for a service
 * that stores a row pointer there.  Records come from the statement's
 * pool, so the field is 4-byte aligned. */
static inline uint8_t** SQXSUM_INPUT_ROW_FIELD(SqxSumRunRecord* run) {
    return reinterpret_cast<uint8_t**>(reinterpret_cast<uint8_t*>(run) +
                                       offsetof(SqxSumRunRecord, row_buffers) + sizeof(uint8_t*));
}

/* Outcomes of SQXSUM_EVALUATE besides negative failures. */
enum {
    SQXSUM_ROW_DELIVERED = 0, /* the condition held: assignments done, SQXOTB2 called */
    SQXSUM_ROW_REJECTED = 2,  /* the condition was false */
    SQXSUM_ROW_SUSPENDED = 3  /* an evaluation returned 3; resume_point names where */
};

/* Records where an evaluation that returned 3 resumes ('1' pre-assignments,
 * '2' condition, '3' output assignments) and that the node is suspended. */
static inline int32_t SQXSUM_SUSPEND(SqxSumNodeState* state, char resume_point) {
    state->block.resume_point = resume_point;
    state->suspended = 1;
    return SQXSUM_ROW_SUSPENDED;
}

/* Discards a suspended evaluation that will not be resumed: the
 * processor's saved evaluation of the node's run-time record (SQXDST) and
 * the node's own suspension.  Reset calls it so that the next pass
 * evaluates every row from its start, as after open; a fetch sent while
 * the node is suspended calls it before evaluating the suspended row again
 * from its pre-assignments.  Without it the next evaluation of the same
 * list would continue the saved one: assignments skipped, or a condition
 * of an earlier row deciding this one. */
static inline void SQXSUM_ABANDON_EVALUATION(SqxSumRunRecord* run, SqxSumNodeState* state) {
    SQXDST(run);
    state->suspended = 0;
    state->block.resume_point = 0;
}

/* The evaluation of one output row, as a state machine over three resume
 * points: '1' pre-assignments (SQXASGN), '2' condition (SQXEXPR, or the
 * outcome of the suspended one from SQXEXPC), '3' output assignments
 * (SQXASGN), then SQXOTB2 completes the row.  `resume` is the resume point
 * to continue at ('2' or '3'); any other value starts at the
 * pre-assignments.  A null list or condition has nothing to evaluate and is
 * not sent to the service: a missing condition holds.  A suspension stores
 * the resume point and sets `suspended`.  Returns an outcome above or the
 * negative result of a service. */
static inline int32_t SQXSUM_EVALUATE(SqxSumNode* node, SqxSumNodeState* state, char resume) {
    SqxSumRunRecord* run = node->run;
    int32_t r = 0;
    enum {
        PRE_ASSIGNMENTS,
        CONDITION,
        CONDITION_RESUMED,
        OUTPUT_ASSIGNMENTS,
        COMPLETE
    } phase = resume == '2'   ? CONDITION_RESUMED
              : resume == '3' ? OUTPUT_ASSIGNMENTS
                              : PRE_ASSIGNMENTS;
    for (;;) {
        switch (phase) {
        case PRE_ASSIGNMENTS:
            if (node->pre_assignments != nullptr) {
                r = SQXASGN(run, node->pre_assignments);
                if (r < 0) return r;
                if (r == SQX_STATUS_SUSPENDED) {
                    return SQXSUM_SUSPEND(state, '1');
                }
            }
            phase = CONDITION;
            break;
        case CONDITION:
            r = node->condition != nullptr ? SQXEXPR(run, node->condition) : 1;
            if (r < 0) return r;
            if (r == 2) return SQXSUM_ROW_REJECTED;
            if (r == SQX_STATUS_SUSPENDED) {
                return SQXSUM_SUSPEND(state, '2');
            }
            phase = OUTPUT_ASSIGNMENTS;
            break;
        case CONDITION_RESUMED:
            r = SQXEXPC(run);
            if (r < 0) return r;
            if (r == 2) return SQXSUM_ROW_REJECTED;
            if (r == SQX_STATUS_SUSPENDED) {
                return SQXSUM_SUSPEND(state, '2');
            }
            phase = OUTPUT_ASSIGNMENTS;
            break;
        case OUTPUT_ASSIGNMENTS:
            if (node->output_assignments != nullptr) {
                r = SQXASGN(run, node->output_assignments);
                if (r < 0) return r;
                if (r == SQX_STATUS_SUSPENDED) {
                    return SQXSUM_SUSPEND(state, '3');
                }
            }
            phase = COMPLETE;
            break;
        case COMPLETE:
            SQXOTB2(run, run->output_row);
            return SQXSUM_ROW_DELIVERED;
        }
    }
}

/* The operation dispatch both summary nodes share.  `Node` names the node's
 * own routines as static members (open, fetch, fetch_cont, resume, reset,
 * terminate) and its message number for codes it does not handle.  A code
 * it does not handle is answered with that message without touching the
 * node.  A null node (or one without its run-time record or child), and a
 * fetch, continuation or resume on a node never opened, report the message
 * and return -1.  Continuations and resumption pass a negative status on
 * unchanged. */
template <typename Node>
__attribute__((noinline)) int32_t SQXSUM_DISPATCH_ANY(int32_t operation, void* node_word, int32_t status);

/* The fetch continuation, once per input row, is answered first, with the
 * same checks as SQXSUM_DISPATCH_ANY makes; every other operation, and a
 * continuation those checks refuse, goes there, out of line. */
template <typename Node>
static inline int32_t SQXSUM_DISPATCH(int32_t operation, void* node_word, int32_t status) {
    SqxSumNode* node = static_cast<SqxSumNode*>(node_word);
    if (operation == SQX_OP_FETCH_CONT && node != nullptr && node->run != nullptr && node->child != nullptr &&
        node->child->run != nullptr) {
        if (status < 0) return status;
        SqxSumNodeState* state = SQXSUM_NODE_STATE(node);
        if (state != nullptr) return Node::fetch_cont(node, state, status);
    }
    return SQXSUM_DISPATCH_ANY<Node>(operation, node_word, status);
}

template <typename Node>
__attribute__((noinline)) int32_t SQXSUM_DISPATCH_ANY(int32_t operation, void* node_word, int32_t status) {
    SqxSumNode* node = static_cast<SqxSumNode*>(node_word);
    if (!SQXSUM_HANDLED_OPERATION(operation)) {
        SQXSUM_REPORT_OPERATION(Node::MESSAGE, operation);
        return status;
    }
    if (node == nullptr || node->run == nullptr || node->child == nullptr || node->child->run == nullptr) {
        SQXSUM_REPORT_OPERATION(Node::MESSAGE, operation); /* no node, or one without its records */
        return SQX_STATUS_INTERNAL;
    }
    SqxSumRunRecord* run = node->run;
    SqxSumNodeState* state = SQXSUM_NODE_STATE(node);
    switch (operation) {
    case SQX_OP_OPEN:
        return SQXSUM_SCHEDULE_PAIR(run->context, node, SQX_OP_OPEN_CONT, node->child, SQX_OP_OPEN, status);
    case SQX_OP_OPEN_CONT:
        if (status < 0) return status;
        return Node::open(node, status);
    case SQX_OP_DST:
        SQXDST(run);
        return SQXSUM_SCHEDULE(run->context, node->child, SQX_OP_DST) < 0 ? SQX_STATUS_NO_MEMORY : status;
    case SQX_OP_FORWARD:
        return SQXSUM_SCHEDULE(run->context, node->child, SQX_OP_FORWARD) < 0 ? SQX_STATUS_NO_MEMORY : status;
    case SQX_OP_TERMINATE:
        return Node::terminate(node, state, status);
    case SQX_OP_RESET:
        return Node::reset(node, state, status);
    case SQX_OP_FETCH_CONT:
    case SQX_OP_RESUME:
        if (status < 0) return status;
        [[fallthrough]];
    case SQX_OP_FETCH:
        if (state == nullptr) {
            SQXSUM_REPORT_OPERATION(Node::MESSAGE, operation);
            return SQX_STATUS_INTERNAL;
        }
        if (operation == SQX_OP_FETCH) return Node::fetch(node, state, status);
        if (operation == SQX_OP_FETCH_CONT) return Node::fetch_cont(node, state, status);
        return Node::resume(node, state, status);
    default:
        return status; /* not reached: every other code was answered above */
    }
}

#endif
