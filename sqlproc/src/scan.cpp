/* scan - the scan node (kind 10): delivers the rows of a table source, one
 * per fetch, into its output row, keeping those for which its condition
 * holds.
 *
 * The node has no child.  Its source (node byte 64) is opened at open and
 * reset and closed at terminate.  Each fetch reads source rows straight
 * into the output row buffer, which is also row buffer 1, and runs the
 * output step (pre-assignments, condition, output assignments) over each
 * until one is accepted; a rejected row costs no call of its own.  A
 * source that holds its rows laid out already (take_rows) hands the rows
 * behind each one it delivers over at once; the scan copies them from
 * there one per fetch, with no call into the source.  A
 * suspended evaluation returns 3 and is continued under operation 10 from
 * its resume point.
 *
 * Operations:
 *   2, -2  open: private block, output row, source opened
 *   3      next accepted row: 0, 1 at the end, 3 suspended, -3 source fault
 *   10     continue the suspended evaluation, then as 3
 *   1      SQXDST;  4 nothing (no child);  5 close the source
 *   9      close and reopen the source: the next fetch starts at row 1
 *
 * INTERFACE ROUTINES
 *   sql_scan_create     builds a scan node over a source
 *   scan_node           the node routine (registered for kind 10)
 */
#include <string.h>

#include "processor_internal.h"
#include "expression.h"
#include "sqlsource.h"

namespace {

enum { SCAN_MAGIC = 0x4E414353u /* "SCAN" */ };

/* The scan's private block (run-time record byte 176), from the pool.
 * `open` and `resume_point` change per fetch; the rest is fixed at open. */
struct ScanBlock {
    uint32_t magic;       /* SCAN_MAGIC */
    int32_t open;         /* 1 while the source is open */
    int32_t resume_point; /* SQL_STEP_ of a suspended evaluation */
    int64_t rows_read;    /* source rows read in this pass */
    SqlSource* source;    /* node byte 64 */
    /* Rows the source handed over at once (take_rows), not yet delivered:
     * the next one, the end of the last one and the bytes of each. */
    const uint8_t* held_row;
    const uint8_t* held_end;
    int32_t held_bytes;
};

/* Drops the rows taken from the source: they are valid only until its
 * next routine call. */
void release_held(ScanBlock* block) {
    block->held_row = nullptr;
    block->held_end = nullptr;
}

/* Copies a held row into the scan row: whole 8-byte words in line for the
 * usual padded rows, memcpy for any other size. */
__attribute__((noinline)) void copy_bytes(uint8_t* row, const uint8_t* from, int32_t bytes) {
    memcpy(row, from, static_cast<size_t>(bytes));
}
inline void copy_held_row(uint8_t* row, const uint8_t* from, int32_t bytes) {
    if ((bytes & 7) != 0) {
        copy_bytes(row, from, bytes);
        return;
    }
    for (int32_t i = 0; i < bytes; i += 8) {
        uint64_t word;
        memcpy(&word, from + i, 8);
        memcpy(row + i, &word, 8);
    }
}

ScanBlock* scan_block(SqxSumNode* node) {
    ScanBlock* block = static_cast<ScanBlock*>(node->run->private_block);
    return block != nullptr && block->magic == SCAN_MAGIC ? block : nullptr;
}

int32_t open_source(ScanBlock* block) {
    char message[SQL_SOURCE_MESSAGE_SIZE] = "";
    const int32_t opened = block->source->routines->open(block->source, message, sizeof message);
    if (opened < 0) {
        sql_log_error("source %s: %s", block->source->name ? block->source->name : "(unnamed)", message);
        return SQX_STATUS_SERVICE;
    }
    block->open = 1;
    block->rows_read = 0;
    block->resume_point = SQL_STEP_NONE;
    release_held(block);
    return 0;
}

int32_t scan_open(SqxSumNode* node, int32_t status) {
    SqxSumRunRecord* run = node->run;
    SqlSource* source = static_cast<SqlSource*>(node->processor_private);
    if (source == nullptr || source->routines == nullptr) {
        sql_log_error("a scan node has no table source");
        return SQX_STATUS_INTERNAL;
    }
    ScanBlock* block = scan_block(node);
    if (block == nullptr) {
        block = static_cast<ScanBlock*>(sql_pool_allocate(run->context, sizeof(ScanBlock)));
        if (block == nullptr) return SQX_STATUS_NO_MEMORY;
        block->magic = SCAN_MAGIC;
        block->source = source;
        run->private_block = block;
    }
    if (run->output_length != source->row_length) {
        sql_log_error("source %s: rows are %d bytes but the scan node's output row is %d", source->name,
                      source->row_length, run->output_length);
        return SQX_STATUS_INTERNAL;
    }
    if (run->output_row == nullptr) {
        run->output_row = static_cast<uint8_t*>(sql_pool_allocate(run->context, run->output_length));
        if (run->output_row == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    run->row_buffers[SQL_BUFFER_INPUT] = run->output_row;
    if (block->open) block->source->routines->close(block->source);
    block->open = 0;
    const int32_t opened = open_source(block);
    return opened < 0 ? opened : status;
}

/* Reads the next row from the source itself into `row` (0, 1 at the end,
 * -3 with the source's message logged), then takes the rows the source
 * holds laid out behind it. */
__attribute__((noinline)) int32_t next_source_row(ScanBlock* block, uint8_t* row) {
    SqlSource* source = block->source;
    char message[SQL_SOURCE_MESSAGE_SIZE];
    message[0] = '\0';
    const int32_t next = source->routines->next(source, row, message, sizeof message);
    if (next == 1) return 1;
    if (next < 0) {
        sql_log_error("source %s: %s", source->name ? source->name : "(unnamed)", message);
        return SQX_STATUS_SERVICE;
    }
    if (source->routines->take_rows != nullptr) {
        const uint8_t* rows = nullptr;
        int32_t bytes = 0;
        const int64_t count = source->routines->take_rows(source, &rows, &bytes);
        if (count > 0) {
            const uint64_t room = rows == nullptr ? 0 : UINTPTR_MAX - reinterpret_cast<uintptr_t>(rows);
            if (rows == nullptr || bytes <= 0 || bytes > source->row_length ||
                static_cast<uint64_t>(count) > room / static_cast<uint64_t>(bytes)) {
                sql_log_error("source %s handed over %lld rows of %d bytes for a row of %d",
                              source->name ? source->name : "(unnamed)", static_cast<long long>(count), bytes,
                              source->row_length);
                return SQX_STATUS_INTERNAL;
            }
            block->held_row = rows;
            block->held_end = rows + static_cast<size_t>(count) * static_cast<size_t>(bytes);
            block->held_bytes = bytes;
        }
    }
    return 0;
}

/* The fetch of a scan that was not opened. */
__attribute__((noinline, cold)) int32_t fetch_unopened() {
    sql_log_error("a scan node was fetched before it was opened");
    return SQX_STATUS_INTERNAL;
}

/* The output step of the row in the buffer (sql_node_output_step). */
__attribute__((noinline)) int32_t output_step(SqxSumNode* node, ScanBlock* block, bool resume) {
    return sql_node_output_step(node, &block->resume_point, resume);
}

/* Reads rows until one is accepted.  With `resume` the row in the buffer is
 * finished first (its suspended evaluation continued).  A row of a plain
 * scan (no condition, no assignments) taken from held rows makes no call:
 * the services and messages are reached through helpers out of line. */
__attribute__((always_inline)) inline int32_t scan_fetch(SqxSumNode* node, bool resume) {
    ScanBlock* block = scan_block(node);
    if (block == nullptr || !block->open) return fetch_unopened();
    SqxSumRunRecord* run = node->run;
    /* The parent may give the scan a new output row after open (a summary
     * node allocates its child's row, the grouped node rotates two), so the
     * scan's own expressions read row buffer 1 from the current one. */
    run->row_buffers[SQL_BUFFER_INPUT] = run->output_row;
    if (resume && block->resume_point != SQL_STEP_NONE) {
        const int32_t step = output_step(node, block, true);
        if (step != 2) return step;
    }
    const bool plain =
        node->condition == nullptr && node->pre_assignments == nullptr && node->output_assignments == nullptr;
    for (;;) {
        if (block->held_row != block->held_end) {
            copy_held_row(run->output_row, block->held_row, block->held_bytes);
            block->held_row += block->held_bytes;
        } else {
            const int32_t next = next_source_row(block, run->output_row);
            if (next != 0) return next;
        }
        ++block->rows_read;
        if (plain) return 0;
        const int32_t step = output_step(node, block, false);
        if (step != 2) return step;
    }
}

/* Every operation but the fetch. */
__attribute__((noinline)) int32_t scan_operation(int32_t operation, SqxSumNode* node, int32_t status) {
    switch (operation) {
    case SQX_OP_OPEN:
    case SQX_OP_OPEN_CONT:
        return scan_open(node, status);
    case SQX_OP_FETCH:
        return scan_fetch(node, false);
    case SQX_OP_RESUME:
        return scan_fetch(node, true);
    case SQX_OP_DST:
        sql_evaluation_abandon(node->run);
        return status;
    case SQX_OP_FORWARD:
        return status;
    case SQX_OP_TERMINATE: {
        ScanBlock* block = scan_block(node);
        if (block != nullptr && block->open) block->source->routines->close(block->source);
        if (block != nullptr) {
            block->open = 0;
            release_held(block);
        }
        return status;
    }
    case SQX_OP_RESET: {
        ScanBlock* block = scan_block(node);
        if (block == nullptr) return status;
        if (block->open) block->source->routines->close(block->source);
        block->open = 0;
        const int32_t opened = open_source(block);
        return opened < 0 ? opened : status;
    }
    default:
        sql_unhandled_operation("scan", operation);
        return status;
    }
}

/* The fetch, once per row, in line; the other operations out of line. */
int32_t scan_node(int32_t operation, SqxSumNode* node, int32_t status) {
    if (operation == SQX_OP_FETCH) return scan_fetch(node, false);
    return scan_operation(operation, node, status);
}

}  // namespace

SqxSumNode* sql_scan_create(SqlStatement* statement, SqlSource* source) {
    if (source == nullptr) return nullptr;
    SqxSumNode* node = sql_node_create(statement, SQL_NODE_KIND_SCAN, source->row_length);
    if (node == nullptr) return nullptr;
    node->processor_private = source;
    if (source->column_count > 0) {
        node->run->column_entries = sql_source_column_entries(statement, source);
        if (node->run->column_entries == nullptr) return nullptr;
        node->run->column_count = source->column_count;
    }
    return node;
}

SqxSumNodeRoutine sql_scan_routine() { return &scan_node; }

int32_t sql_scan_fetch_plain(SqxSumNode* node) {
    if (node->kind != SQL_NODE_KIND_SCAN || node->condition != nullptr || node->pre_assignments != nullptr ||
        node->output_assignments != nullptr)
        return SQL_SCAN_NOT_PLAIN;
    return scan_fetch(node, false);
}
