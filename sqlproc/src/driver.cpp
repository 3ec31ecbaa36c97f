/* driver - the statement driver: opens a plan's root, fetches its rows to
 * the end, hands each to a consumer, terminates every node of the plan and
 * turns a failure into an error that names the step, the status and the
 * last message issued.
 *
 * The driver is the root's parent: it gives the root its output row buffer.
 * Each operation is run to completion on the pending-operation stack
 * (sql_operate); a root that returns 3 with nothing scheduled is resumed
 * with operation 10.  Messages are caught by a sink installed for the run
 * in the calling thread, which passes them on to the sink that was in
 * force before.  Runs of different statements may go on in different
 * threads at once.
 *
 * INTERFACE ROUTINES
 *   sql_driver_run       run a plan, keep the statement
 *   sql_driver_execute   run a plan, then free the statement
 *   sql_status_meaning   words for a node status
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include "processor_internal.h"
#include "driver.h"
#include "expression.h"
#include "sqlsource.h"
#include "vihost.h"

namespace {

/* A root that keeps suspending without delivering is a fault, not a loop. */
constexpr int32_t MAX_RESUMES_PER_FETCH = 1000000;

/* The sink of a run, the thread's own while the run lasts: remembers the
 * last message and passes it on to the thread's previous sink, or to the
 * process's when there was none. */
struct MessageCapture {
    VIMSGSINK previous;
    void* previous_context;
    std::string last; /* "group-number: sentence" of the last message */
};

void capture_message(void* context, int32_t kind, int32_t group, int32_t number, const char* insert,
                     const char* text) {
    MessageCapture* capture = static_cast<MessageCapture*>(context);
    char heading[32];
    snprintf(heading, sizeof heading, "%d-%d: ", group, number);
    try {
        capture->last.assign(heading).append(text ? text : "");
    } catch (const std::bad_alloc&) {
        capture->last.clear(); /* the message still goes on below */
    }
    if (capture->previous != nullptr)
        capture->previous(capture->previous_context, kind, group, number, insert, text);
    else
        vimsgdeliver(kind, group, number, insert, text);
}

void describe_failure(SqlDriverResult* result, const char* step, int32_t status,
                      const MessageCapture& capture, const char* detail) {
    result->status = status < 0 ? status : SQX_STATUS_INTERNAL;
    const char* message = detail && *detail      ? detail
                          : capture.last.empty() ? "no message was issued"
                                                 : capture.last.c_str();
    snprintf(result->message, sizeof result->message, "%s failed with status %d (%s): %s", step,
             result->status, sql_status_meaning(result->status), message);
}

}  // namespace

const char* sql_status_meaning(int32_t status) {
    switch (status) {
    case 0:
        return "a row was delivered";
    case SQX_STATUS_NO_ROW:
        return "no further row";
    case SQX_STATUS_SUSPENDED:
        return "an evaluation was suspended";
    case SQX_STATUS_INTERNAL:
        return "finalization failed or an internal inconsistency";
    case SQX_STATUS_SERVICE:
        return "a service failed";
    case SQX_STATUS_NO_MEMORY:
        return "the statement's memory is exhausted";
    default:
        return status < 0 ? "a failure" : "a row was delivered";
    }
}

int32_t sql_driver_run(SqlStatement* statement, SqxSumNode* root, SqlRowConsumer consumer,
                       void* consumer_context, SqlDriverResult* result) {
    SqlDriverResult local;
    if (result == nullptr) result = &local;
    memset(result, 0, sizeof *result);
    MessageCapture capture;
    capture.previous = vimsgthreadsink(&capture_message, &capture, &capture.previous_context);
    if (statement == nullptr || root == nullptr || root->run == nullptr) {
        describe_failure(result, "run", SQX_STATUS_INTERNAL, capture,
                         "no statement or no root node was given");
        vimsgthreadsink(capture.previous, capture.previous_context, nullptr);
        return result->status;
    }
    sql_processor_start();
    sql_register_processor_nodes();
    SqxSumExecContext* context = sql_statement_context(statement);
    SqxSumRunRecord* run = root->run;
    sql_evaluation_error_clear(statement);
    /* Looked up once: the fault count is read after every fetch. */
    const SqlStatementExtras* extras = sql_statement_extras(statement);
    auto faulted = [extras]() { return extras != nullptr && extras->evaluation_errors > 0; };

    int32_t status = 0;
    const char* failed_step = nullptr;
    if (run->output_row == nullptr && run->output_length > 0) {
        run->output_row = static_cast<uint8_t*>(sql_pool_allocate(context, run->output_length));
        if (run->output_row == nullptr) {
            status = SQX_STATUS_NO_MEMORY;
            failed_step = "open";
        }
    }
    if (failed_step == nullptr &&
        sql_prepare_row(run->output_row, static_cast<const SqxSumColumnEntry*>(run->column_entries),
                        run->column_count) != 0) {
        status = SQX_STATUS_SERVICE;
        failed_step = "open";
    }
    if (failed_step == nullptr) {
        status = sql_operate(context, root, SQX_OP_OPEN, 0);
        if (status < 0 || faulted()) failed_step = "open";
    }
    while (failed_step == nullptr) {
        status = sql_operate(context, root, SQX_OP_FETCH, 0);
        for (int32_t resumes = 0; status == SQX_STATUS_SUSPENDED; ++resumes) {
            if (resumes == MAX_RESUMES_PER_FETCH) {
                sql_log_error("the plan's root stays suspended after %d resumptions", resumes);
                status = SQX_STATUS_INTERNAL;
                break;
            }
            status = sql_operate(context, root, SQX_OP_RESUME, 0);
        }
        if (status < 0 || faulted()) {
            failed_step = "fetch";
            break;
        }
        if (status == SQX_STATUS_NO_ROW) break;
        ++result->rows;
        if (consumer != nullptr && consumer(consumer_context, run->output_row, run->output_length) != 0) {
            result->stopped = 1;
            break;
        }
    }
    if (failed_step != nullptr) {
        const int32_t errors = sql_evaluation_errors(statement);
        describe_failure(result, failed_step, status < 0 ? status : SQX_STATUS_SERVICE, capture,
                         status >= 0 && errors > 0 ? sql_evaluation_error(statement) : nullptr);
    }
    /* Terminate every node, even after a failure: files and stores are
     * released here.  A terminate failure is reported only when the run
     * itself went well. */
    const int32_t scheduled = sql_schedule_chain(context, root, SQX_OP_TERMINATE);
    const int32_t terminated = scheduled < 0 ? scheduled : sql_run(context, 0);
    if (failed_step == nullptr && terminated < 0)
        describe_failure(result, "terminate", terminated, capture, nullptr);
    vimsgthreadsink(capture.previous, capture.previous_context, nullptr);
    return result->status;
}

int32_t sql_driver_execute(SqlStatement* statement, SqxSumNode* root, SqlRowConsumer consumer,
                           void* consumer_context, SqlDriverResult* result) {
    SqlDriverResult local;
    if (result == nullptr) result = &local;
    const int32_t status = sql_driver_run(statement, root, consumer, consumer_context, result);
    sql_statement_destroy(statement);
    return status;
}
