/* processor_internal.h - what the processor's own nodes and services share
 * beyond the public headers: the statement's side record (store
 * configuration, memory budget, builder and evaluation faults), the
 * run-time record's suspension field and row buffers, and the routines of
 * our node kinds.  It includes the headers of the shared parts: messages
 * (processor_messages.h), the output step (node_output.h) and large work
 * areas (large_memory.h).
 */
#ifndef SQLPROC_PROCESSOR_INTERNAL_H
#define SQLPROC_PROCESSOR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "large_memory.h"
#include "node_output.h"
#include "processor_messages.h"
#include "executor.h"

/* Per-statement state of the processor's services, a member of the
 * statement itself (executor.cpp): nothing of it is shared between
 * statements. */
struct SqlStatementExtras {
    int32_t block_size;           /* bytes per block of new stores */
    size_t memory_budget;         /* bytes of row data kept in memory */
    size_t memory_in_use;         /* bytes reserved against the budget now */
    std::string build_error;      /* last builder or compiler fault */
    int32_t evaluation_errors;    /* evaluation faults since the last clear */
    std::string evaluation_error; /* the first of them */
    uint32_t next_source_number;  /* numbers sources for column descriptors */
};

/* The statement's side record; null only for a null statement. */
SqlStatementExtras* sql_statement_extras(SqlStatement* statement);
/* The statement of a run-time record (null when it has no context). */
SqlStatement* sql_run_statement(const SqxSumRunRecord* run);

/* Logs an evaluation fault (message 1-1) and records it in the run's
 * statement. */
void sql_evaluation_fault(const SqxSumRunRecord* run, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* The suspension record pointer kept at run-time record bytes 192 to 195. */
/* Whether two keys of `width` bytes are equal: the common 8-byte key (one
 * number) as one word, without a library call. */
inline bool sql_same_key(const uint8_t* a, const uint8_t* b, size_t width) {
    if (width == 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y;
    }
    return width == 0 || memcmp(a, b, width) == 0;
}

inline void* sql_run_suspension(const SqxSumRunRecord* run) {
    void* pointer;
    memcpy(&pointer, run->processor_reserved_192, sizeof pointer);
    return pointer;
}
inline void sql_set_run_suspension(SqxSumRunRecord* run, void* pointer) {
    memcpy(run->processor_reserved_192, &pointer, sizeof pointer);
}

/* Row buffer k of a run-time record: the pointer at byte 32 + 4k (k = -2 is
 * the output row at byte 24). */
inline uint8_t* sql_run_buffer(const SqxSumRunRecord* run, int32_t k) {
    uint8_t* pointer;
    memcpy(&pointer, reinterpret_cast<const uint8_t*>(run) + 32 + 4 * k, sizeof pointer);
    return pointer;
}

/* SQXMBUF as a direct call: 0 prepared, 1 refused (message logged). */
int32_t sql_prepare_row(uint8_t* row, const SqxSumColumnEntry* entries, int32_t count);

/* The held block of a store and its number (0 and null when none is held
 * or the handle is bad). */
uint8_t* sql_store_current(uint32_t store, int32_t* number);

/* Abandons the run-time record's suspended evaluation, if any. */
void sql_evaluation_abandon(SqxSumRunRecord* run);

/* The routines of our node kinds (scan, sort, subquery runner). */
SqxSumNodeRoutine sql_scan_routine();
/* For a parent that reads its child scan in a loop (the sort's input): the
 * next row of a plain scan (no condition, no assignments) as its fetch
 * gives it (0, SQX_STATUS_NO_ROW or a failure), without a trip through the
 * scheduler; SQL_SCAN_NOT_PLAIN when the node is no plain scan, which must
 * then be fetched through the scheduler (its rows may suspend). */
constexpr int32_t SQL_SCAN_NOT_PLAIN = 1000;
int32_t sql_scan_fetch_plain(SqxSumNode* node);
SqxSumNodeRoutine sql_sort_routine();
SqxSumNodeRoutine sql_subquery_routine();

/* Operation on node and on each node of its child chain, scheduled so that
 * the node itself runs first; 0 or -4. */
int32_t sql_schedule_chain(SqxSumExecContext* context, SqxSumNode* node, int32_t operation);

#endif
