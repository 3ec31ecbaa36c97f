/* executor.h - our SQL processor's executor: statements with their memory
 * pool, plan lists, the pending-operation stack and its run loop, the table
 * of node kinds, and the start-up that exports the processor's services.
 *
 * The summary module reaches all of this only through the bridge (module
 * numbers 0x2003b and 0x200b5); programs and tests use this header.
 */
#ifndef EXECUTOR_H
#define EXECUTOR_H

#include <stddef.h>
#include <stdint.h>

#include "sqxsrec.h"

/* Node kinds of our processor.  The summary kinds are run through the
 * bridge (VI_QIVSQXS_SQXSUMN and _SQXSUMG of module 0x2003a); the others
 * are ours. */
enum {
    SQL_NODE_KIND_SCAN = 10,          /* delivers the rows of a table source */
    SQL_NODE_KIND_SUMMARY = 40,       /* SQXSUMN, the ungrouped summary node */
    SQL_NODE_KIND_GROUP_SUMMARY = 41, /* SQXSUMG, the grouped summary node */
    SQL_NODE_KIND_SORT = SQX_NODE_KIND_SORT
};

/* Our statement state, at byte 0 of its execution context. */
struct SqlStatement;

/* Declares the shapes of the processor's services and exports their
 * vectors (0x2003b, 0x200b5), once per process; later calls do nothing.
 * Safe from any thread. */
void sql_processor_start(void);
/* Exports the vectors again after a withdrawal (a test's concern: no run
 * withdraws them). */
void sql_processor_export_again(void);

/* A new statement with its execution context and memory pool.  A nonzero
 * pool_limit caps the pool's bytes: past it SQLMEM returns null. */
SqlStatement* sql_statement_create(size_t pool_limit);
/* Releases the pool and everything the statement still holds. */
void sql_statement_destroy(SqlStatement* statement);
SqxSumExecContext* sql_statement_context(SqlStatement* statement);
SqlStatement* sql_context_statement(SqxSumExecContext* context);

/* Zero-filled pool storage valid until the statement ends; null when the
 * pool limit is reached or memory is exhausted. */
void* sql_pool_allocate(SqxSumExecContext* context, int32_t size);
/* Bytes handed out by the pool so far. */
size_t sql_pool_used(SqlStatement* statement);
/* Changes the pool limit (0: none). */
void sql_pool_set_limit(SqlStatement* statement, size_t pool_limit);

/* A node of `kind` with its run-time record (context and owner set,
 * output length as given); null when the pool is exhausted. */
SqxSumNode* sql_node_create(SqlStatement* statement, int16_t kind, int32_t output_length);

/* A plan list of `count` elements, all null; elements 10 and up live in an
 * overflow array that SQWGET reads. */
SqxSumPlanList* sql_list_create(SqlStatement* statement, int32_t count);
void sql_list_set(SqxSumPlanList* list, int32_t index, void* element);
void* sql_list_get(SqxSumPlanList* list, int32_t index);

/* A resource released when the statement ends (sets, stores, sources).
 * Returns 0, or -4 after a message when memory is too short to record it:
 * the caller then still owns the resource. */
typedef void (*SqlCleanup)(void* resource);
int32_t sql_statement_on_destroy(SqlStatement* statement, SqlCleanup cleanup, void* resource);

/* ---- the executor ----------------------------------------------------- */

/* The routine of our own node kinds. */
void sql_register_node_kind(int16_t kind, SqxSumNodeRoutine routine);

/* Schedules operation `operation` on `node`: takes an entry from the free
 * list (or a new one from the pool) and pushes it.  0, or -4 when no entry
 * can be had. */
int32_t sql_schedule(SqxSumExecContext* context, SqxSumNode* node, int32_t operation);

/* Takes the top entry off the stack and returns it to the free list; the
 * entry (its node and operation still readable until the next scheduling)
 * or null when the stack is empty. */
SqxSumPendingOp* sql_unschedule(SqxSumExecContext* context);

/* Runs the pending-operation stack until it is empty: pops the top entry,
 * returns it to the free list, calls the routine of its node's kind with its
 * operation and the current status, and threads the result into the next
 * call.  Returns the last status. */
int32_t sql_run(SqxSumExecContext* context, int32_t status);

/* Runs one operation on a node to completion: schedule, then run. */
int32_t sql_operate(SqxSumExecContext* context, SqxSumNode* node, int32_t operation, int32_t status);

/* Calls the routine of a node's kind directly (no stack entry). */
int32_t sql_call_node(SqxSumNode* node, int32_t operation, int32_t status);

/* ---- services --------------------------------------------------------- */

/* Word arguments: a pointer from a service's argument word. */
template <typename T>
inline T* sql_word_pointer(uint32_t word) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}
inline uint32_t sql_pointer_word(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

#endif
