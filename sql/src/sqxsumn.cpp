/*-------------------------------------------------------------------------
 * sqxsumn - the ungrouped summary node: statistics over every row of its
 * child.
 *
 * The executor drives the node with operation codes; the node drives its
 * only child by scheduling operations on the pending-operation stack and is
 * called back with the child's result.  The node first reads its whole
 * input, one row per fetch continuation, presenting each row to the
 * accumulators (SQXSACC).  At the end of the input it finalizes every
 * statistic into its result slot (SQXSRED) and enters the output step:
 * pre-assignments, condition and output assignments are evaluated over the
 * results (SQXSUM_EVALUATE, with its three resume points), and the row is
 * delivered.
 *
 * Ordinary mode delivers at most one row.  Remerge mode (SQXS_FLAG_REMERGE)
 * also appends every input row to a utility file while reading, and after
 * finalization reads the rows back in input order, one delivered row per
 * stored row that passes the condition; rows that fail are skipped within
 * the same fetch.  The statistics stay as finalized for the whole pass.
 *
 * State: the node state (SqxSumNodeState, whose summary block hangs at
 * run-time record byte 176) is allocated at open and lives as long as the
 * statement.  Fixed at open: the function entries, the accumulator arrays,
 * the child's row buffer and the utility file.  Changing per row:
 * rows_read while accumulating, reread_done during the remerge pass.
 * Phase flags: accumulating (reading the input) -> output step ->
 * output_done (sticky until reset).  Reset restores the state of a fresh
 * open: empty accumulators and distinct-value sets, a rewound file.
 *
 * INTERFACE ROUTINES
 *   SQXSUMN(-3, node, s)  fetch continuation: accumulate the child's row, or finalize at its end
 *   SQXSUMN(-2, node, s)  own part of open, after the child's open
 *   SQXSUMN(1, node, s)   SQXDST on the node, then 1 on the child
 *   SQXSUMN(2, node, s)   open: -2 on the node, then 2 on the child
 *   SQXSUMN(3, node, s)   fetch: the next output row, or 1
 *   SQXSUMN(4, node, s)   4 on the child, nothing else
 *   SQXSUMN(5, node, s)   terminate: close the utility file, release the distinct-value sets
 *   SQXSUMN(9, node, s)   reset: 9 on the child, then prepare a new pass
 *   SQXSUMN(10, node, s)  resume an evaluation that returned 3
 *   any other code        message 375-513 (insert: the code), status unchanged
 *-------------------------------------------------------------------------
 */
#include "sqxsacc.h"
#include "sqxsmod.h"
#include "sqxsumnode.h"

namespace {

/* The run-time record of the node's child. */
inline SqxSumRunRecord* SQXSUMN_CHILD_RUN(SqxSumNode* node) { return node->child->run; }

/* Own part of open (-2), after the child has opened: allocates the node
 * state, the function entries, the accumulators (SQXSCIN) and the child's
 * row buffer, prepares that buffer (SQXMBUF) and, in remerge mode, opens
 * the utility file.  Returns the status, -4 when storage runs out, -3 when
 * SQXMBUF or SQXCOPN fails, or SQXSCIN's negative status. */
int32_t SQXSUMN_OPEN(SqxSumNode* node, int32_t status) {
    SqxSumRunRecord* run = node->run;
    SqxSumRunRecord* child_run = SQXSUMN_CHILD_RUN(node);
    SqxSumExecContext* context = run->context;

    SqxSumNodeState* state = nullptr;
    if (SQXSUM_OPEN_BLOCK(node, &state) < 0) return SQX_STATUS_NO_MEMORY;
    SqxSumBlock* block = &state->block;
    block->accumulating = 1;

    status = SQXSCIN(block, run, 1, status);
    if (status < 0) return status;

    if (child_run->output_length > 0) {
        uint8_t* row = static_cast<uint8_t*>(SQLMEM(context, child_run->output_length, 0));
        if (row == nullptr) return SQX_STATUS_NO_MEMORY;
        SQXSUM_SET_INPUT_ROW(run, child_run, row);
    }
    if (SQXMBUF(child_run->output_row, child_run->column_entries, child_run->column_count) != 0)
        return SQX_STATUS_SERVICE;
    if ((block->flags & SQXS_FLAG_REMERGE) != 0 && SQXCOPN(context, &block->utility_file) == 0)
        return SQX_STATUS_SERVICE;
    return status;
}

/* Rewinds the utility file for the next read or write.  0, or -3 when the
 * host call fails (SQLXVER has reported it). */
int32_t SQXSUMN_REWIND(SqxSumBlock* block) {
    return SQLXVER(ycpoint(block->utility_file, 0)) == 0 ? 0 : SQX_STATUS_SERVICE;
}

/* Output step, ordinary mode: evaluates the single row over the final
 * statistics.  Delivered: output_done, the status.  Rejected: output_done,
 * 1 (sticky: a later fetch does not evaluate again).  Suspended: 3. */
int32_t SQXSUMN_OUTPUT_ORDINARY(SqxSumNode* node, SqxSumNodeState* state, int32_t status, char resume) {
    const int32_t outcome = SQXSUM_EVALUATE(node, state, resume);
    if (outcome < 0) return outcome;
    if (outcome == SQXSUM_ROW_SUSPENDED) return SQX_STATUS_SUSPENDED;
    state->block.output_done = 1;
    return outcome == SQXSUM_ROW_REJECTED ? SQX_STATUS_NO_ROW : status;
}

/* Output step, remerge mode.  With n = group_rows stored rows, reads the
 * next stored row back into the child's row buffer (starting the pass and
 * rewinding the file on its first row) and evaluates it; a rejected row is
 * skipped and the next one read in the same call.  n = 0 (an empty input
 * under SQXS_FLAG_EMPTY_ROW) evaluates the single row without a detail
 * row.  Resuming at '1', '2' or '3' continues with the row already read.
 * Returns the status with a row delivered, 1 when the pass is over (and
 * sets output_done, so that no read goes past the stored rows), 3 when
 * suspended, -3 when a file call fails, or a service's negative result. */
int32_t SQXSUMN_OUTPUT_REMERGE(SqxSumNode* node, SqxSumNodeState* state, int32_t status, char resume) {
    SqxSumBlock* block = &state->block;
    SqxSumRunRecord* child_run = SQXSUMN_CHILD_RUN(node);
    const int32_t stored_rows = block->group_rows;
    for (;;) {
        const bool resuming = resume == '1' || resume == '2' || resume == '3';
        if (!resuming && stored_rows != 0) {
            if (!block->rereading) {
                block->rereading = 1;
                if (block->utility_file != 0 && SQXSUMN_REWIND(block) < 0) return SQX_STATUS_SERVICE;
                block->reread_total = block->group_rows;
            }
            if (SQLXVER(ycread(block->utility_file, child_run->output_row, child_run->output_length)) != 0)
                return SQX_STATUS_SERVICE;
        }
        const int32_t outcome = SQXSUM_EVALUATE(node, state, resume);
        resume = 0;
        if (outcome < 0) return outcome;
        if (outcome == SQXSUM_ROW_SUSPENDED) return SQX_STATUS_SUSPENDED;
        if (stored_rows == 0) {
            block->output_done = 1;
            return outcome == SQXSUM_ROW_REJECTED ? SQX_STATUS_NO_ROW : status;
        }
        block->reread_done += 1;
        if (block->reread_done == block->reread_total) block->output_done = 1;
        if (outcome == SQXSUM_ROW_DELIVERED) return status;
        if (block->output_done) return SQX_STATUS_NO_ROW;
    }
}

/* The output step in the node's mode; `resume` as for SQXSUM_EVALUATE. */
int32_t SQXSUMN_OUTPUT(SqxSumNode* node, SqxSumNodeState* state, int32_t status, char resume) {
    if ((state->block.flags & SQXS_FLAG_REMERGE) != 0)
        return SQXSUMN_OUTPUT_REMERGE(node, state, status, resume);
    return SQXSUMN_OUTPUT_ORDINARY(node, state, status, resume);
}

/* Fetch (3): 1 after the last row; while accumulating, hands control to
 * the child (-3 on the node, then 3 on the child); while an evaluation is
 * suspended, abandons it and evaluates the same row again from its
 * pre-assignments (no stored row is skipped); otherwise the output step
 * from its beginning. */
int32_t SQXSUMN_FETCH(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    SqxSumBlock* block = &state->block;
    if (block->output_done) return SQX_STATUS_NO_ROW;
    if (state->suspended) {
        SQXSUM_ABANDON_EVALUATION(node->run, state);
        return SQXSUMN_OUTPUT(node, state, status, '1');
    }
    if (block->accumulating)
        return SQXSUM_SCHEDULE_PAIR(node->run->context, node, SQX_OP_FETCH_CONT, node->child, SQX_OP_FETCH,
                                    status);
    return SQXSUMN_OUTPUT(node, state, status, 0);
}

/* Appends the child's row to the utility file (remerge mode).  0, or -3
 * when the host call fails.  Out of line: the row path of an ordinary
 * summary has no host call. */
__attribute__((noinline)) int32_t SQXSUMN_STORE_ROW(SqxSumBlock* block, SqxSumRunRecord* child_run) {
    return SQLXVER(ycwrite(block->utility_file, child_run->output_row, child_run->output_length)) != 0
               ? SQX_STATUS_SERVICE
               : 0;
}

/* Fetch continuation (-3): status is the child's fetch result.  1 ends the
 * input: an empty input yields no row (unless SQXS_FLAG_EMPTY_ROW), else
 * the statistics are finalized and the output step runs with status 0.
 * Any other status is a row in the child's buffer: stored (remerge),
 * accumulated, and the next row asked for.  A negative status is returned
 * unchanged; -1 when SQXSRED fails, -3 when a file call fails.
 * Compiled without merged vector stores and without hoisting constants
 * out of the loop over the accumulators: it runs once per row, and the
 * hoisted constants would push the sums out of the eight vector
 * registers onto the stack, in the path from one row's sum to the next. */
__attribute__((optimize("no-tree-slp-vectorize", "no-move-loop-invariants"))) int32_t SQXSUMN_FETCH_CONT(
    SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    SqxSumBlock* block = &state->block;
    SqxSumRunRecord* run = node->run;
    SqxSumRunRecord* child_run = SQXSUMN_CHILD_RUN(node);
    if (status < 0) return status;
    const bool remerge = (block->flags & SQXS_FLAG_REMERGE) != 0;

    if (status == SQX_STATUS_NO_ROW) {
        if (block->rows_read == 0 && (block->flags & SQXS_FLAG_EMPTY_ROW) == 0) {
            block->accumulating = 0;
            block->output_done = 1;
            return SQX_STATUS_NO_ROW;
        }
        if (block->rows_read != 0 && remerge && block->utility_file != 0 && SQXSUMN_REWIND(block) < 0)
            return SQX_STATUS_SERVICE;
        status = 0;
        block->accumulating = 0;
        if (SQXSRED(block->entries, block->entry_count, block->accums, block->accum_count,
                    block->distinct_accums, block->distinct_accum_count, run) != 0)
            return SQX_STATUS_INTERNAL;
        block->group_rows = block->rows_read;
        return SQXSUMN_OUTPUT(node, state, status, 0);
    }

    if (remerge && SQXSUMN_STORE_ROW(block, child_run) < 0) return SQX_STATUS_SERVICE;
    /* Plain accumulators alone (the usual case) are added in line. */
    if (block->distinct_accum_count <= 0) {
        SQXS_ACCUMULATE_PLAIN_IN_LINE(block->accums, block->accum_count, run);
    } else {
        SQXSACC(block->accums, block->accum_count, block->distinct_accums, block->distinct_accum_count, run,
                &status);
        if (status < 0) return status;
    }
    block->rows_read += 1;
    return SQXSUM_SCHEDULE_PAIR(run->context, node, SQX_OP_FETCH_CONT, node->child, SQX_OP_FETCH, status);
}

/* Resume (10): continues a suspended evaluation at resume_point.  Without
 * a suspension pending it acts as a fetch, so a stray resume can neither
 * deliver statistics that are not final nor deliver a row twice.  A
 * negative status (the work the evaluation waited for failed) is returned
 * unchanged. */
int32_t SQXSUMN_RESUME(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    if (status < 0) return status;
    if (!state->suspended) return SQXSUMN_FETCH(node, state, status);
    state->suspended = 0;
    return SQXSUMN_OUTPUT(node, state, status, state->block.resume_point);
}

/* Reset (9): schedules 9 on the child, then empties the distinct-value
 * sets (SQXSPDS), clears the counters and phase flags, abandons a
 * suspended evaluation, rewinds the file
 * and re-initializes the accumulators (SQXSCIN without allocating).  The
 * node is then as after open.  Returns the status, -4 when no stack entry
 * can be had, -3 when the rewind fails, or the engine's negative status. */
int32_t SQXSUMN_RESET(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    SqxSumRunRecord* run = node->run;
    if (SQXSUM_SCHEDULE(run->context, node->child, SQX_OP_RESET) < 0) return SQX_STATUS_NO_MEMORY;
    run->executor_word = 0;
    if (state == nullptr) return status; /* never opened: nothing of its own to reset */
    SqxSumBlock* block = &state->block;
    status = SQXSPDS(run->context, block, status);
    if (status < 0) return status;
    block->accumulating = 1;
    block->rereading = 0;
    block->output_done = 0;
    block->group_rows = 0;
    block->rows_read = 0;
    block->reread_total = 0;
    block->reread_done = 0;
    SQXSUM_ABANDON_EVALUATION(run, state);
    if (block->utility_file != 0 && SQXSUMN_REWIND(block) < 0) return SQX_STATUS_SERVICE;
    return SQXSCIN(block, run, 0, status);
}

/* Terminate (5): closes the utility file (SQXCCLO accepts a 0 handle) and
 * releases the distinct-value sets.  The sets are released even when the
 * close fails, so that a failed close loses no further resource; the first
 * failure is returned (-3), else SQXSCDS's result.  A node never opened
 * returns the status unchanged. */
int32_t SQXSUMN_TERMINATE(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    if (state == nullptr) return status;
    SqxSumBlock* block = &state->block;
    SqxSumExecContext* context = node->run->context;
    const int32_t closed = SQXCCLO(context, &block->utility_file, 1);
    const int32_t released = SQXSCDS(context, block->distinct_accum_count, block->distinct_entries);
    return closed == 0 ? SQX_STATUS_SERVICE : released;
}

}  // namespace

/* The node's own routines, for the shared dispatch. */
struct SQXSUMN_ROUTINES {
    static constexpr int32_t MESSAGE = 513;
    static int32_t open(SqxSumNode* node, int32_t status) { return SQXSUMN_OPEN(node, status); }
    static int32_t fetch(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMN_FETCH(node, state, status);
    }
    static int32_t fetch_cont(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMN_FETCH_CONT(node, state, status);
    }
    static int32_t resume(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMN_RESUME(node, state, status);
    }
    static int32_t reset(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMN_RESET(node, state, status);
    }
    static int32_t terminate(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMN_TERMINATE(node, state, status);
    }
};

/* The ungrouped summary node's routine (entry 3 of the module's vector):
 * dispatches on the operation code as the interface list above gives it.
 * A code it does not handle is answered without touching the node.  A
 * null node (or one without its run-time record or child), and a fetch,
 * continuation or resume on a node never opened, report message 513 and
 * return -1. */
extern "C" int32_t SQXSUMN(int32_t operation, void* node_word, int32_t status) {
    return SQXSUM_DISPATCH<SQXSUMN_ROUTINES>(operation, node_word, status);
}
