/* subquery_runner - the node (kind 11) that runs a scalar subquery's plan
 * for the evaluator: scheduled above operation 10 on the node whose
 * evaluation waits for the value, it opens the plan, keeps the first row's
 * value, checks that no second row comes, terminates the plan and lets the
 * waiting node resume.
 *
 * Phases (operation codes of kind 11, scheduled by the evaluator and by
 * itself):
 *   3   START      prepare the plan's output row; schedule -2, then 2 on the plan
 *   -2  OPENED     schedule -3, then 3 on the plan
 *   -3  FETCHED    first row: keep the value and fetch again; second row:
 *                  fault; end: value = missing/blanks; then terminate
 *   -5  FINISHED   after the plan's terminate: value known, return 0; or
 *                  after a fault: drop the waiting node's operation 10 and
 *                  return the failure status
 */
#include <string.h>

#include "processor_internal.h"
#include "services.h"
#include "expression.h"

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
        if (entry != nullptr && entry->node == subquery->waiting && entry->operation == SQX_OP_RESUME)
            sql_unschedule(context);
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
