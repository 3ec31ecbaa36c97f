/* node_output.h - the output step of the scan and sort nodes. */
#ifndef SQLPROC_NODE_OUTPUT_H
#define SQLPROC_NODE_OUTPUT_H

#include <stdint.h>

#include "sqxsrec.h"

/* Resume points of the output step. */
enum {
    SQL_STEP_NONE = 0,
    SQL_STEP_PRE_ASSIGNMENTS = 1,   /* suspended in the pre-assignments */
    SQL_STEP_CONDITION = 2,         /* suspended in the condition */
    SQL_STEP_OUTPUT_ASSIGNMENTS = 3 /* suspended in the output assignments */
};

/* Runs a node's pre-assignments, condition and output assignments (node
 * bytes 44, 32, 48) over its run-time record; with `resume` it continues at
 * *resume_point instead of starting.  Returns 0 when the row is accepted, 2
 * when the condition rejects it, 3 when an evaluation suspended (the resume
 * point is stored), or the negative status of an evaluation fault. */
int32_t sql_node_output_step(SqxSumNode* node, int32_t* resume_point, bool resume);

#endif
