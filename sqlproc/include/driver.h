/* driver.h - the statement driver: runs a built plan to its end and
 * hands every output row to a consumer.
 *
 * The driver builds nothing.  Given a statement and its plan's root node it
 *   1. registers our node kinds and starts the processor's services;
 *   2. allocates the root's output row buffer when it has none (it is the
 *      root's parent) and prepares it with SQXMBUF from the root's column
 *      list;
 *   3. opens the root (operation 2; every node opens its child first);
 *   4. fetches (operation 3) until the root returns 1; a root that returns 3
 *      (an evaluation suspended with nothing scheduled) is resumed with
 *      operation 10 until it delivers; every delivered row goes to the
 *      consumer, which may stop the run early by returning nonzero;
 *   5. terminates every node of the plan (operation 5 on the root, then on
 *      each child down the chain at node byte 28; a node does not pass
 *      terminate on), also after a failure;
 *   6. sql_driver_execute also frees the statement and its pool.
 * It installs a message sink of the calling thread for the run (messages
 * still reach the sink that was in force before) and keeps the last
 * message.  Statements may run in different threads at once: each run's
 * messages and result are its own.  A negative status,
 * or an evaluation error that the statement recorded (sql_evaluation_errors),
 * ends the run with an error naming the step, the status and the last
 * message, e.g. "fetch failed with status -3 (a service failed): A call
 * between modules failed: table t: row 3: ...".
 */
#ifndef DRIVER_H
#define DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "executor.h"

/* Receives one output row (valid until the next fetch); nonzero stops. */
typedef int32_t (*SqlRowConsumer)(void* context, const uint8_t* row, int32_t length);

/* What a run ended with. */
typedef struct SqlDriverResult {
    int32_t status;    /* 0 success; else the negative status that ended the run */
    int64_t rows;      /* rows handed to the consumer */
    int32_t stopped;   /* 1 when the consumer stopped the run */
    char message[768]; /* "" on success; else the error as described above */
} SqlDriverResult;

/* Runs the plan rooted at `root`; the statement stays (its pool too).
 * Returns result->status.  consumer may be null (rows are only counted). */
int32_t sql_driver_run(SqlStatement* statement, SqxSumNode* root, SqlRowConsumer consumer, void* context,
                       SqlDriverResult* result);

/* As sql_driver_run, then destroys the statement and frees its pool. */
int32_t sql_driver_execute(SqlStatement* statement, SqxSumNode* root, SqlRowConsumer consumer, void* context,
                           SqlDriverResult* result);

/* The meaning of a node status, for messages ("a service failed"). */
const char* sql_status_meaning(int32_t status);

#endif
