/* node_output - the output step that the scan and sort nodes run over each
 * row they are about to deliver: pre-assignments, condition, output
 * assignments, with a resume point when an evaluation suspends.
 *
 * INTERFACE ROUTINES
 *   sql_node_output_step   run (or resume) the three evaluations over a row
 */
#include "node_output.h"

#include "processor_internal.h"
#include "expression.h"

/* The three evaluations in order; a suspension stores where it happened so
 * that operation 10 re-enters at that evaluation and continues it. */
int32_t sql_node_output_step(SqxSumNode* node, int32_t* resume_point, bool resume) {
    SqxSumRunRecord* run = node->run;
    const SqlProgram* pre = static_cast<const SqlProgram*>(node->pre_assignments);
    const SqlProgram* condition = static_cast<const SqlProgram*>(node->condition);
    const SqlProgram* output = static_cast<const SqlProgram*>(node->output_assignments);
    const int32_t start = resume ? *resume_point : SQL_STEP_PRE_ASSIGNMENTS;
    int32_t result = 1;
    if (start <= SQL_STEP_PRE_ASSIGNMENTS) {
        if (pre != nullptr) {
            result = sql_evaluate_assignments(run, pre);
            if (result == SQX_STATUS_SUSPENDED) {
                *resume_point = SQL_STEP_PRE_ASSIGNMENTS;
                return result;
            }
            if (result < 0) return result;
        }
        result = condition != nullptr ? sql_evaluate_condition(run, condition) : 1;
    } else if (start == SQL_STEP_CONDITION) {
        result = sql_evaluate_continue(run);
    }
    if (start <= SQL_STEP_CONDITION) {
        if (result == SQX_STATUS_SUSPENDED) {
            *resume_point = SQL_STEP_CONDITION;
            return result;
        }
        if (result < 0) return result;
        if (result == 2) {
            *resume_point = SQL_STEP_NONE;
            return 2;
        }
    }
    if (output != nullptr) {
        result = sql_evaluate_assignments(run, output);
        if (result == SQX_STATUS_SUSPENDED) {
            *resume_point = SQL_STEP_OUTPUT_ASSIGNMENTS;
            return result;
        }
        if (result < 0) return result;
    }
    *resume_point = SQL_STEP_NONE;
    return 0;
}
