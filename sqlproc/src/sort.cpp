/* sort - the sort node (kind 127): reads all of its child's rows into a
 * sorter (sorter.h) and delivers them in order, one per fetch, or to a
 * grouped summary node through SQXGSOR.
 *
 * Delivery.  When the sorter kept the rows in memory, they are read from it
 * in place: the node's block store is made a view of numbered blocks
 * without bytes (rows_per_block rows each), so read positions, SQXBNOT and
 * SQXBPNT mean what they mean for stored rows.  When the sorter wrote runs,
 * it merges them into the block store, which spills beyond the budget in
 * turn; rows are then read from the store's blocks: i32 row count at byte
 * 0, 4 bytes 0, then rows of slot_size (row length rounded up to 8) from
 * byte 8.
 *
 * State: the private block (SqlSortBlock, sort.h) is made at open; its
 * sizes are fixed then, its phase and position change per pass and row.
 * The sorter lives from open to terminate (or the statement's end) and
 * holds rows from the first fetch of a pass to the pass's end.
 *
 * Phases: OPEN -> (first fetch) READING -> (child's end) DELIVERING;
 * reset returns to OPEN with a new pass number, terminate to 0.
 *
 * INTERFACE ROUTINES
 *   sql_sort_create      builds a sort node over a child
 *   sql_sort_next_row    SQXGSOR as a direct call
 *   sort_node            the node routine (registered for kind 127)
 *   sqlsvc_SQXGSOR       the service (module 0x200b5, entry 5)
 */
#include <string.h>

#include <algorithm>
#include <chrono>

#include "processor_internal.h"
#include "services.h"
#include "sorter.h"
#include "expression.h"
#include "sort.h"
#include "block_store.h"

namespace {

SqlSorter* sorter_of(const SqlSortBlock* block) { return static_cast<SqlSorter*>(block->work); }

/* Statement end: the sorter of a sort that was never terminated. */
void cleanup_sort(void* resource) {
    SqlSortBlock* block = static_cast<SqlSortBlock*>(resource);
    sql_sorter_destroy(sorter_of(block));
    block->work = nullptr;
}

SqlSortBlock* sort_block(SqxSumNode* node) {
    SqlSortBlock* block = static_cast<SqlSortBlock*>(node->run->private_block);
    return block != nullptr && block->magic == SQL_SORT_MAGIC ? block : nullptr;
}

uint32_t position_check(const SqlSortBlock* block) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)) ^ 0x5A5A1234u;
}

/* The input is complete: orders it (into the store when it spilled) and
 * sets the read position before the first row. */
int32_t finish_input(SqlSortBlock* block) {
    const auto started = std::chrono::steady_clock::now();
    SqlSorter* sorter = sorter_of(block);
    const int64_t total = sql_sorter_rows(sorter);
    if (total > INT32_MAX) { /* read positions count rows in 32 bits */
        sql_log_error("sort: %lld rows are more than a sort can deliver", static_cast<long long>(total));
        return SQX_STATUS_SERVICE;
    }
    const int32_t finished = sql_sorter_finish(sorter, block->store, block->slot_size, block->rows_per_block);
    if (finished < 0) return finished;
    if (sql_sorter_in_memory(sorter)) {
        const int64_t blocks =
            std::max<int64_t>(1, (total + block->rows_per_block - 1) / block->rows_per_block);
        if (sql_store_set_view(block->store, static_cast<int32_t>(blocks)) == 0) return SQX_STATUS_SERVICE;
    } else if (sql_store_read_first(block->store) == nullptr) {
        return SQX_STATUS_SERVICE;
    }
    block->total_rows = static_cast<int32_t>(total);
    block->runs = sql_sorter_runs(sorter);
    block->merge_passes = sql_sorter_merge_passes(sorter);
    block->counted = sql_sorter_counted(sorter);
    block->position = SqlSortPosition{0, 0, SQL_STORE_BLOCK_HEADER, block->pass, 1, position_check(block)};
    block->phase = SQL_SORT_DELIVERING;
    block->order_microseconds = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count());
    return 0;
}

/* Prepares the block for a new pass over the child: nothing read yet, no
 * runs, no suspended evaluation, and a pass number that makes positions
 * saved in earlier passes stale. */
void start_new_pass(SqlSortBlock* block) {
    block->phase = SQL_SORT_OPEN;
    block->pass += 1;
    block->total_rows = 0;
    block->runs = 0;
    block->resume_point = SQL_STEP_NONE;
    block->position = SqlSortPosition{};
}

/* Own part of open: the private block, the child's row buffer, the store
 * and the work area. */
int32_t sort_open(SqxSumNode* node, int32_t status) {
    if (status < 0) return status;
    SqxSumRunRecord* run = node->run;
    SqxSumNode* child = node->child;
    const SqlSortPlan* plan = static_cast<const SqlSortPlan*>(node->processor_private);
    if (child == nullptr || child->run == nullptr || plan == nullptr) {
        sql_log_error("a sort node needs a child and its keys");
        return SQX_STATUS_INTERNAL;
    }
    SqxSumRunRecord* child_run = child->run;
    const int32_t row_length = child_run->output_length;
    if (row_length <= 0) {
        sql_log_error("a sort node's child delivers rows of %d bytes", row_length);
        return SQX_STATUS_INTERNAL;
    }
    if (node->output_assignments == nullptr && run->output_length != row_length) {
        sql_log_error(
            "a sort node without output assignments has a %d-byte output row for %d-byte input rows",
            run->output_length, row_length);
        return SQX_STATUS_INTERNAL;
    }
    for (int32_t i = 0; i < plan->key_count; ++i) {
        const SqlSortKey& key = plan->keys[i];
        if (key.offset < 0 || key.length <= 0 || key.offset + key.length > row_length ||
            (key.type != SQL_TYPE_CHAR && key.length > 8)) {
            sql_log_error("sort key %d (offset %d, length %d) does not fit the child's %d-byte row", i + 1,
                          key.offset, key.length, row_length);
            return SQX_STATUS_INTERNAL;
        }
    }
    SqlStatement* statement = sql_run_statement(run);
    SqlSortBlock* block = sort_block(node);
    if (block == nullptr) {
        block = static_cast<SqlSortBlock*>(sql_pool_allocate(run->context, sizeof(SqlSortBlock)));
        if (block == nullptr) return SQX_STATUS_NO_MEMORY;
        block->magic = SQL_SORT_MAGIC;
        block->node = node;
        run->private_block = block;
        sql_statement_on_destroy(statement, &cleanup_sort, block);
    }
    if (child_run->output_row == nullptr) {
        child_run->output_row = static_cast<uint8_t*>(sql_pool_allocate(run->context, row_length));
        if (child_run->output_row == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    if (sql_prepare_row(child_run->output_row,
                        static_cast<const SqxSumColumnEntry*>(child_run->column_entries),
                        child_run->column_count) != 0)
        return SQX_STATUS_SERVICE;
    if (run->output_row == nullptr && run->output_length > 0) {
        run->output_row = static_cast<uint8_t*>(sql_pool_allocate(run->context, run->output_length));
        if (run->output_row == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    block->row_length = row_length;
    block->slot_size = (row_length + 7) & ~7;
    if (block->store == 0) {
        const int64_t wanted = std::max<int64_t>(
            sql_store_block_size(statement), SQL_STORE_BLOCK_HEADER + static_cast<int64_t>(block->slot_size));
        if (wanted > SQL_STORE_MAX_BLOCK_SIZE) {
            sql_log_error("a sort's rows of %d bytes are too long for a block", row_length);
            return SQX_STATUS_INTERNAL;
        }
        block->store = sql_store_create(statement, static_cast<int32_t>((wanted + 7) & ~int64_t{7}));
        if (block->store == 0) return SQX_STATUS_SERVICE;
    }
    block->block_size = sql_store_block_bytes(block->store);
    block->rows_per_block = (block->block_size - SQL_STORE_BLOCK_HEADER) / block->slot_size;
    if (block->work == nullptr) {
        block->work = sql_sorter_create(statement, plan->keys, plan->key_count, row_length);
        if (block->work == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    start_new_pass(block);
    return status;
}

/* Delivers the next stored row that the node's evaluations accept into the
 * output row.  With `resume` the row whose evaluation suspended is
 * finished first. */
int32_t sort_deliver(SqxSumNode* node, SqlSortBlock* block, bool resume) {
    SqxSumRunRecord* run = node->run;
    const bool copy = run->output_length == block->row_length;
    if (resume && block->resume_point != SQL_STEP_NONE) {
        const int32_t step = sql_node_output_step(node, &block->resume_point, true);
        if (step != 2) return step;
    }
    for (;;) {
        uint8_t* row = nullptr;
        const int32_t next = sql_sort_next_row(block, &row);
        if (next != 0) return next;
        run->row_buffers[SQL_BUFFER_INPUT] = row;
        if (copy) memcpy(run->output_row, row, static_cast<size_t>(block->row_length));
        if (node->condition == nullptr && node->pre_assignments == nullptr &&
            node->output_assignments == nullptr)
            return 0;
        const int32_t step = sql_node_output_step(node, &block->resume_point, false);
        if (step != 2) return step;
    }
}

int32_t sort_node(int32_t operation, SqxSumNode* node, int32_t status) {
    if (node == nullptr || node->run == nullptr) return SQX_STATUS_INTERNAL;
    SqxSumExecContext* context = node->run->context;
    switch (operation) {
    case SQX_OP_OPEN:
        if (sql_schedule(context, node, SQX_OP_OPEN_CONT) < 0 ||
            sql_schedule(context, node->child, SQX_OP_OPEN) < 0)
            return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_OPEN_CONT:
        return sort_open(node, status);
    case SQX_OP_FETCH: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->phase == 0) {
            sql_log_error("a sort node was fetched before it was opened");
            return SQX_STATUS_INTERNAL;
        }
        if (block->phase == SQL_SORT_DELIVERING) return sort_deliver(node, block, false);
        if (block->phase == SQL_SORT_READING) {
            sql_log_error("a sort node was fetched while it was reading its input");
            return SQX_STATUS_INTERNAL;
        }
        block->phase = SQL_SORT_READING;
        SqlSortPlan* plan = static_cast<SqlSortPlan*>(node->processor_private);
        if (plan->load != nullptr) { /* the rows come from the loader, once */
            const SqlSortLoader load = plan->load;
            plan->load = nullptr;
            const int32_t loaded = load(plan->load_state, sorter_of(block));
            if (loaded < 0) return loaded;
            const int32_t finished = finish_input(block);
            if (finished < 0) return finished;
            return sort_deliver(node, block, false);
        }
        if (sql_schedule(context, node, SQX_OP_FETCH_CONT) < 0 ||
            sql_schedule(context, node->child, SQX_OP_FETCH) < 0)
            return SQX_STATUS_NO_MEMORY;
        return status;
    }
    case SQX_OP_FETCH_CONT: {
        SqlSortBlock* block = sort_block(node);
        if (status < 0) return status;
        if (block == nullptr || block->phase != SQL_SORT_READING) {
            sql_log_error("a sort node's fetch continuation came outside its reading phase");
            return SQX_STATUS_INTERNAL;
        }
        if (status == SQX_STATUS_NO_ROW) {
            const int32_t finished = finish_input(block);
            if (finished < 0) return finished;
            return sort_deliver(node, block, false);
        }
        SqxSumNode* resumed = node->child;
        int32_t operation_next = SQX_OP_FETCH;
        if (status == SQX_STATUS_SUSPENDED) {
            operation_next = SQX_OP_RESUME; /* the child waits to be resumed */
        } else {
            SqlSorter* sorter = sorter_of(block);
            int32_t added = sql_sorter_add(sorter, resumed->run->output_row);
            if (added < 0) return added;
            /* A plain scan below never suspends: its rows are read here in
             * a loop, as the scheduler would hand them over one by one. */
            int32_t got;
            while ((got = sql_scan_fetch_plain(resumed)) == 0) {
                added = sql_sorter_add(sorter, resumed->run->output_row);
                if (added < 0) return added;
            }
            if (got < 0) return got;
            if (got == SQX_STATUS_NO_ROW) {
                const int32_t finished = finish_input(block);
                if (finished < 0) return finished;
                return sort_deliver(node, block, false);
            }
        }
        if (sql_schedule(context, node, SQX_OP_FETCH_CONT) < 0 ||
            sql_schedule(context, resumed, operation_next) < 0)
            return SQX_STATUS_NO_MEMORY;
        return 0;
    }
    case SQX_OP_RESUME: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->phase != SQL_SORT_DELIVERING) {
            sql_log_error("a sort node was resumed with no suspended evaluation");
            return SQX_STATUS_INTERNAL;
        }
        return sort_deliver(node, block, true);
    }
    case SQX_OP_DST:
        sql_evaluation_abandon(node->run);
        if (sql_schedule(context, node->child, SQX_OP_DST) < 0) return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_FORWARD:
        if (sql_schedule(context, node->child, SQX_OP_FORWARD) < 0) return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_TERMINATE: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr) return status;
        if (block->store != 0) sql_store_release(block->store);
        block->store = 0;
        sql_sorter_destroy(sorter_of(block));
        block->work = nullptr;
        block->phase = 0;
        return status;
    }
    case SQX_OP_RESET: {
        if (sql_schedule(context, node->child, SQX_OP_RESET) < 0) return SQX_STATUS_NO_MEMORY;
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->work == nullptr) return status;
        sql_sorter_reset(sorter_of(block));
        sql_evaluation_abandon(node->run);
        start_new_pass(block);
        return status;
    }
    default:
        sql_unhandled_operation("sort", operation);
        return status;
    }
}

}  // namespace

int32_t sql_sort_next_row(SqlSortBlock* block, uint8_t** row) {
    if (block == nullptr || block->magic != SQL_SORT_MAGIC || row == nullptr) {
        sql_log_error("SQXGSOR: %s",
                      row == nullptr ? "no row pointer address was given" : "the block is not a sort's");
        return SQX_STATUS_SERVICE;
    }
    if (block->phase != SQL_SORT_DELIVERING) {
        sql_log_error("SQXGSOR: the sort has not ordered its input yet");
        return SQX_STATUS_SERVICE;
    }
    SqlSortPosition& position = block->position;
    if (position.pass != block->pass || position.check != position_check(block)) {
        sql_log_error("SQXGSOR: the read position belongs to another pass or another sort");
        return SQX_STATUS_SERVICE;
    }
    if (position.next_row >= block->total_rows) return SQX_STATUS_NO_ROW;
    const SqlSorter* sorter = sorter_of(block);
    if (sql_sorter_in_memory(sorter)) {
        /* The store is a view: its held number is the position's block. */
        int32_t held = 0;
        (void)sql_store_current(block->store, &held);
        if (held != position.block_number && sql_store_view_hold(block->store, position.block_number) == 0) {
            sql_log_error("SQXGSOR: the sort cannot hold block %d of its rows again", position.block_number);
            return SQX_STATUS_SERVICE;
        }
        if (position.slot >= block->rows_per_block) {
            if (sql_store_view_hold(block->store, position.block_number + 1) == 0) {
                sql_log_error("SQXGSOR: the sort cannot read block %d of its rows",
                              position.block_number + 1);
                return SQX_STATUS_SERVICE;
            }
            position.block_number += 1;
            position.slot = 0;
            position.slot_offset = SQL_STORE_BLOCK_HEADER;
        }
        *row = const_cast<uint8_t*>(sql_sorter_row(sorter, position.next_row));
        position.slot += 1;
        position.slot_offset += block->slot_size;
        position.next_row += 1;
        return 0;
    }
    int32_t held = 0;
    uint8_t* bytes = sql_store_current(block->store, &held);
    if (held != position.block_number) {
        if (sql_store_reposition(block->store, position.block_number) == 0) {
            sql_log_error("SQXGSOR: the sort cannot hold block %d of its rows again", position.block_number);
            return SQX_STATUS_SERVICE;
        }
        bytes = sql_store_current(block->store, &held);
    }
    int32_t rows_in_block;
    memcpy(&rows_in_block, bytes, 4);
    if (position.slot >= rows_in_block) {
        bytes = sql_store_read_next(block->store);
        if (bytes == nullptr) {
            sql_log_error("SQXGSOR: the sort cannot read block %d of its rows", position.block_number + 1);
            return SQX_STATUS_SERVICE;
        }
        position.block_number += 1;
        position.slot = 0;
        position.slot_offset = SQL_STORE_BLOCK_HEADER;
    }
    *row = bytes + position.slot_offset;
    position.slot += 1;
    position.slot_offset += block->slot_size;
    position.next_row += 1;
    return 0;
}

SqxSumNodeRoutine sql_sort_routine() { return &sort_node; }

SqxSumNode* sql_sort_create(SqlStatement* statement, SqxSumNode* child, const SqlSortKey* keys,
                            int32_t key_count) {
    if (statement == nullptr || child == nullptr || child->run == nullptr || key_count < 0 ||
        (key_count > 0 && keys == nullptr)) {
        sql_log_error("a sort node needs a child and its keys");
        return nullptr;
    }
    const int32_t row_length = child->run->output_length;
    for (int32_t i = 0; i < key_count; ++i) {
        const SqlSortKey& key = keys[i];
        const bool numeric = key.type != SQL_TYPE_CHAR;
        if (key.offset < 0 || key.length <= 0 || key.offset + key.length > row_length ||
            (numeric && (key.length < 2 || key.length > 8))) {
            sql_log_error("sort key %d (offset %d, length %d, type %d) does not fit the child's %d-byte row",
                          i + 1, key.offset, key.length, key.type, row_length);
            return nullptr;
        }
    }
    SqxSumExecContext* context = sql_statement_context(statement);
    SqlSortPlan* plan = static_cast<SqlSortPlan*>(sql_pool_allocate(context, sizeof(SqlSortPlan)));
    SqlSortKey* copy = static_cast<SqlSortKey*>(sql_pool_allocate(
        context, static_cast<int32_t>(sizeof(SqlSortKey)) * (key_count > 0 ? key_count : 1)));
    SqxSumNode* node = sql_node_create(statement, SQL_NODE_KIND_SORT, row_length);
    if (plan == nullptr || copy == nullptr || node == nullptr) return nullptr;
    if (key_count > 0) memcpy(copy, keys, sizeof(SqlSortKey) * static_cast<size_t>(key_count));
    plan->key_count = key_count;
    plan->keys = copy;
    plan->load = nullptr;
    plan->load_state = nullptr;
    node->child = child;
    node->processor_private = plan;
    node->run->column_entries = child->run->column_entries;
    node->run->column_count = child->run->column_count;
    return node;
}

void sql_sort_set_loader(SqxSumNode* sort, SqlSortLoader load, void* state) {
    SqlSortPlan* plan = static_cast<SqlSortPlan*>(sort->processor_private);
    plan->load = load;
    plan->load_state = state;
}

extern "C" uint32_t sqlsvc_SQXGSOR(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXGSOR", count, 2)) return static_cast<uint32_t>(SQX_STATUS_SERVICE);
    return static_cast<uint32_t>(
        sql_sort_next_row(sql_word_pointer<SqlSortBlock>(args[0]), sql_word_pointer<uint8_t*>(args[1])));
}
