/* executor - statements, their memory pool, side record and plan lists,
 * the pending-operation stack and the run loop that drives node
 * operations.
 *
 * A statement owns an execution context (wire layout in sqxsrec.h) whose
 * byte 0 points back to the statement.  The pool hands out zero-filled
 * storage from large chunks and frees it all when the statement ends.  The
 * run loop pops one pending operation at a time and calls the routine of
 * its node's kind, threading each result into the next call as its status.
 * Summary nodes are called through the bridge; our own kinds directly.
 * Everything a run changes lives in its statement, so statements may run
 * in different threads at once.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "distinct_set.h"
#include "processor_internal.h"
#include "services.h"
#include "expression.h"
#include "executor.h"
#include "sqlsource.h"
#include "block_store.h"
#include "vifault.h"
#include "vihost.h"

struct SqlStatement {
    SqxSumExecContext* context = nullptr;
    std::vector<void*> chunks;     /* pool chunks, freed at the end */
    uint8_t* chunk_next = nullptr; /* free bytes of the current chunk */
    size_t chunk_left = 0;
    size_t used = 0;  /* bytes handed out */
    size_t limit = 0; /* 0: no limit */
    std::vector<std::pair<SqlCleanup, void*>> cleanups;
    SqlStatementExtras extras;
};

namespace {

constexpr size_t POOL_CHUNK = 256 * 1024;

/* Written at registration, read by every call: each slot is atomic. */
std::atomic<SqxSumNodeRoutine> node_routines[256];

/* The summary module's entry for a node kind (0: not a summary kind). */
uint32_t summary_entry(int16_t kind) {
    if (kind == SQL_NODE_KIND_SUMMARY) return VI_QIVSQXS_SQXSUMN;
    if (kind == SQL_NODE_KIND_GROUP_SUMMARY) return VI_QIVSQXS_SQXSUMG;
    return 0;
}

/* Calls a summary node: through its entry's slot, resolved once (one load
 * and the typed call, still following the module's export and withdrawal),
 * or through the bridge itself when the host has no slot to give. */
int32_t call_summary_node(uint32_t entry, SqxSumNode* node, int32_t operation, int32_t status) {
    static const VIENTRYSLOT* const grouped = viresolve(VI_MODULE_QIVSQXS, VI_QIVSQXS_SQXSUMG);
    static const VIENTRYSLOT* const ungrouped = viresolve(VI_MODULE_QIVSQXS, VI_QIVSQXS_SQXSUMN);
    const VIENTRYSLOT* slot = entry == VI_QIVSQXS_SQXSUMN ? ungrouped : grouped;
    int32_t result = 0;
    if (slot != nullptr) {
        if (vicallnode(slot, operation, node, status, &result) != VI_BRIDGE_OK) return SQX_STATUS_SERVICE;
        return result;
    }
    const uint32_t args[3] = {static_cast<uint32_t>(operation), sql_pointer_word(node),
                              static_cast<uint32_t>(status)};
    uint32_t word = 0;
    if (vibridge(VI_MODULE_QIVSQXS, entry, args, 3, &word) != VI_BRIDGE_OK) return SQX_STATUS_SERVICE;
    return static_cast<int32_t>(word);
}

}  // namespace

SqlStatement* sql_statement_create(size_t pool_limit) {
    SqlStatement* statement = new (std::nothrow) SqlStatement;
    if (statement == nullptr) return nullptr;
    statement->context = static_cast<SqxSumExecContext*>(calloc(1, sizeof(SqxSumExecContext)));
    if (statement->context == nullptr) {
        delete statement;
        return nullptr;
    }
    statement->context->processor_state = statement;
    statement->limit = pool_limit;
    SqlStatementExtras& extras = statement->extras;
    extras.block_size = SQL_STORE_DEFAULT_BLOCK_SIZE;
    extras.memory_budget = SQL_STORE_DEFAULT_MEMORY_BUDGET;
    extras.memory_in_use = 0;
    extras.evaluation_errors = 0;
    extras.next_source_number = 1;
    return statement;
}

void sql_statement_destroy(SqlStatement* statement) {
    if (statement == nullptr) return;
    for (auto it = statement->cleanups.rbegin(); it != statement->cleanups.rend(); ++it)
        it->first(it->second);
    for (void* chunk : statement->chunks) free(chunk);
    free(statement->context);
    delete statement;
}

SqxSumExecContext* sql_statement_context(SqlStatement* statement) { return statement->context; }

SqlStatement* sql_context_statement(SqxSumExecContext* context) {
    return static_cast<SqlStatement*>(context->processor_state);
}

SqlStatementExtras* sql_statement_extras(SqlStatement* statement) {
    return statement != nullptr ? &statement->extras : nullptr;
}

SqlStatement* sql_run_statement(const SqxSumRunRecord* run) {
    if (run == nullptr || run->context == nullptr) return nullptr;
    return sql_context_statement(run->context);
}

int32_t sql_statement_on_destroy(SqlStatement* statement, SqlCleanup cleanup, void* resource) {
    try {
        statement->cleanups.emplace_back(cleanup, resource);
    } catch (const std::bad_alloc&) {
        sql_log_error("the statement cannot record a resource to release at its end");
        return SQX_STATUS_NO_MEMORY;
    }
    return 0;
}

void* sql_pool_allocate(SqxSumExecContext* context, int32_t size) {
    if (context == nullptr || size < 0) return nullptr;
    SqlStatement* statement = sql_context_statement(context);
    const size_t bytes = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
    if (statement->limit != 0 && statement->used + bytes > statement->limit) return nullptr;
    if (bytes > statement->chunk_left) {
        const size_t chunk_size = bytes > POOL_CHUNK / 4 ? bytes : POOL_CHUNK;
        void* chunk = vifaulthit(VI_FAULT_ALLOC) ? nullptr : calloc(1, chunk_size == 0 ? 8 : chunk_size);
        if (chunk == nullptr) {
            sql_log_error("the statement's pool cannot have %zu more bytes of memory (%zu in use)",
                          chunk_size, statement->used);
            return nullptr;
        }
        try {
            statement->chunks.push_back(chunk);
        } catch (const std::bad_alloc&) {
            free(chunk);
            sql_log_error("the statement's pool cannot record a further chunk of memory");
            return nullptr;
        }
        if (chunk_size != POOL_CHUNK) { /* a large block of its own; keep the current chunk */
            statement->used += bytes;
            return chunk;
        }
        statement->chunk_next = static_cast<uint8_t*>(chunk);
        statement->chunk_left = chunk_size;
    }
    void* result = statement->chunk_next;
    statement->chunk_next += bytes;
    statement->chunk_left -= bytes;
    statement->used += bytes;
    return result;
}

size_t sql_pool_used(SqlStatement* statement) { return statement->used; }
void sql_pool_set_limit(SqlStatement* statement, size_t pool_limit) { statement->limit = pool_limit; }

SqxSumNode* sql_node_create(SqlStatement* statement, int16_t kind, int32_t output_length) {
    SqxSumNode* node = static_cast<SqxSumNode*>(sql_pool_allocate(statement->context, sizeof(SqxSumNode)));
    SqxSumRunRecord* run =
        static_cast<SqxSumRunRecord*>(sql_pool_allocate(statement->context, sizeof(SqxSumRunRecord)));
    if (node == nullptr || run == nullptr) return nullptr;
    node->kind = kind;
    node->run = run;
    run->context = statement->context;
    run->owner = node;
    run->output_length = output_length;
    /* A summary node's distinct sets learn their node through this word, so
     * that a grouped node's sets may drop the keys of finished groups. */
    if (kind == SQL_NODE_KIND_SUMMARY || kind == SQL_NODE_KIND_GROUP_SUMMARY)
        run->distinct_word = sql_distinct_owner_word(statement, run);
    return node;
}

SqxSumPlanList* sql_list_create(SqlStatement* statement, int32_t count) {
    if (count < 0 || count > INT16_MAX) return nullptr;
    SqxSumPlanList* list =
        static_cast<SqxSumPlanList*>(sql_pool_allocate(statement->context, sizeof(SqxSumPlanList)));
    if (list == nullptr) return nullptr;
    list->count = static_cast<int16_t>(count);
    if (count > 10) {
        list->processor_overflow = static_cast<void**>(
            sql_pool_allocate(statement->context, static_cast<int32_t>(sizeof(void*)) * (count - 10)));
        if (list->processor_overflow == nullptr) return nullptr;
    }
    return list;
}

void sql_list_set(SqxSumPlanList* list, int32_t index, void* element) {
    if (index < 10)
        list->elements[index] = element;
    else
        list->processor_overflow[index - 10] = element;
}

void* sql_list_get(SqxSumPlanList* list, int32_t index) {
    if (list == nullptr || index < 0 || index >= list->count) return nullptr;
    return index < 10 ? list->elements[index] : list->processor_overflow[index - 10];
}

void sql_register_node_kind(int16_t kind, SqxSumNodeRoutine routine) {
    node_routines[static_cast<uint8_t>(kind)].store(routine, std::memory_order_release);
}

void sql_register_processor_nodes(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        sql_register_node_kind(SQL_NODE_KIND_SCAN, sql_scan_routine());
        sql_register_node_kind(SQL_NODE_KIND_SORT, sql_sort_routine());
        sql_register_node_kind(SQL_NODE_KIND_SUBQUERY, sql_subquery_routine());
    });
}

int32_t sql_schedule(SqxSumExecContext* context, SqxSumNode* node, int32_t operation) {
    SqxSumPendingOp* entry = context->free_list;
    if (entry != nullptr) {
        context->free_list = entry->next;
    } else {
        entry = static_cast<SqxSumPendingOp*>(sql_pool_allocate(context, sizeof(SqxSumPendingOp)));
        if (entry == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    entry->node = node;
    entry->operation = static_cast<int16_t>(operation);
    entry->next = context->top;
    context->top = entry;
    return 0;
}

int32_t sql_call_node(SqxSumNode* node, int32_t operation, int32_t status) {
    if (const uint32_t entry = summary_entry(node->kind))
        return call_summary_node(entry, node, operation, status);
    SqxSumNodeRoutine routine = node->kind >= 0 && node->kind < 256
                                    ? node_routines[node->kind].load(std::memory_order_acquire)
                                    : nullptr;
    if (routine == nullptr) {
        char insert[80];
        snprintf(insert, sizeof insert, "no routine for node kind %d", node->kind);
        ypmlog(VI_GROUP_HOST, 1, insert);
        return SQX_STATUS_INTERNAL;
    }
    return routine(operation, node, status);
}

SqxSumPendingOp* sql_unschedule(SqxSumExecContext* context) {
    SqxSumPendingOp* entry = context->top;
    if (entry == nullptr) return nullptr;
    context->top = entry->next;
    entry->next = context->free_list;
    context->free_list = entry;
    return entry;
}

/* The loop looks up once per run what the calls of an ungrouped query's
 * rows would look up each time: the slot of the ungrouped summary entry
 * and the routine of the scan kind; every other kind goes through
 * sql_call_node.  The slot's word is still read at every call, so that a
 * withdrawn or exported module is followed. */
int32_t sql_run(SqxSumExecContext* context, int32_t status) {
    const VIENTRYSLOT* const ungrouped = viresolve(VI_MODULE_QIVSQXS, VI_QIVSQXS_SQXSUMN);
    const SqxSumNodeRoutine scan = node_routines[SQL_NODE_KIND_SCAN].load(std::memory_order_acquire);
    for (;;) {
        SqxSumPendingOp* entry = context->top;
        if (entry == nullptr) return status;
        context->top = entry->next;
        entry->next = context->free_list;
        context->free_list = entry;
        SqxSumNode* node = entry->node;
        const int32_t operation = entry->operation;
        if (node->kind == SQL_NODE_KIND_SUMMARY && ungrouped != nullptr) {
            int32_t result = 0;
            status = vicallnode(ungrouped, operation, node, status, &result) == VI_BRIDGE_OK
                         ? result
                         : SQX_STATUS_SERVICE;
        } else if (node->kind == SQL_NODE_KIND_SCAN && scan != nullptr) {
            status = scan(operation, node, status);
        } else {
            status = sql_call_node(node, operation, status);
        }
    }
}

int32_t sql_operate(SqxSumExecContext* context, SqxSumNode* node, int32_t operation, int32_t status) {
    const int32_t scheduled = sql_schedule(context, node, operation);
    if (scheduled < 0) return scheduled;
    return sql_run(context, status);
}

/* The chain is scheduled from its bottom up, so that the top node (the one
 * given) is on top of the stack and runs first. */
int32_t sql_schedule_chain(SqxSumExecContext* context, SqxSumNode* node, int32_t operation) {
    SqxSumNode* chain[256];
    int32_t count = 0;
    for (SqxSumNode* n = node; n != nullptr; n = n->child) {
        if (count == 256) {
            sql_log_error("a plan has more than 256 nodes in one chain");
            return SQX_STATUS_INTERNAL;
        }
        chain[count++] = n;
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        const int32_t scheduled = sql_schedule(context, chain[i], operation);
        if (scheduled < 0) return scheduled;
    }
    return 0;
}

/* ---- the statement's record of evaluation faults ------------------------ */

void sql_evaluation_fault(const SqxSumRunRecord* run, const char* format, ...) {
    char insert[600];
    va_list args;
    va_start(args, format);
    vsnprintf(insert, sizeof insert, format, args);
    va_end(args);
    ypmlog(VI_GROUP_HOST, 1, insert);
    SqlStatementExtras* extras = sql_statement_extras(sql_run_statement(run));
    if (extras == nullptr) return;
    if (extras->evaluation_errors++ == 0) extras->evaluation_error = insert;
}

int32_t sql_evaluation_errors(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->evaluation_errors : 0;
}

const char* sql_evaluation_error(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->evaluation_error.c_str() : "";
}

void sql_evaluation_error_clear(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr) return;
    extras->evaluation_errors = 0;
    extras->evaluation_error.clear();
}

/* ---- services of the executor ------------------------------------------- */

extern "C" {

uint32_t sqlsvc_SQLMEM(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQLMEM", count, 3)) return 0;
    return sql_pointer_word(
        sql_pool_allocate(sql_word_pointer<SqxSumExecContext>(args[0]), static_cast<int32_t>(args[1])));
}

uint32_t sqlsvc_SQWGET(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQWGET", count, 2)) return 0;
    return sql_pointer_word(
        sql_list_get(sql_word_pointer<SqxSumPlanList>(args[0]), static_cast<int32_t>(args[1])));
}

uint32_t sqlsvc_SQXSADQ(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXSADQ", count, 1)) return 0;
    return sql_pointer_word(
        sql_pool_allocate(sql_word_pointer<SqxSumExecContext>(args[0]), sizeof(SqxSumPendingOp)));
}

/* 0 when a utility-file call succeeded, else nonzero. */
uint32_t sqlsvc_SQLXVER(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQLXVER", count, 1)) return 1;
    return static_cast<int32_t>(args[0]) == VI_FILE_OK ? 0u : 1u;
}

/* Opens a utility file and stores its handle.  Nonzero on success. */
uint32_t sqlsvc_SQXCOPN(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXCOPN", count, 2)) return 0;
    uint32_t* handle = sql_word_pointer<uint32_t>(args[1]);
    if (handle == nullptr) return 0;
    return ycopen(handle) == VI_FILE_OK ? 1u : 0u;
}

/* Closes a utility file; a 0 handle is accepted.  Nonzero on success. */
uint32_t sqlsvc_SQXCCLO(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXCCLO", count, 3)) return 0;
    uint32_t* handle = sql_word_pointer<uint32_t>(args[1]);
    if (handle == nullptr) return 0;
    const int32_t closed = ycclose(*handle);
    *handle = 0;
    return closed == VI_FILE_OK ? 1u : 0u;
}
}
