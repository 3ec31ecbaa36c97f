/* sort.h - the sort node (kind 127) of our SQL processor and the sort
 * service SQXGSOR (module 0x200b5, entry 5).
 *
 * The sort reads all rows of its child into a sorter (sorter.h, which
 * gives the order: stable, by the keys, the grouped node's key comparison
 * with each missing-value bit pattern's rows adjacent) and delivers them one
 * per fetch into its output row, or through SQXGSOR to a grouped summary
 * node that reads a pass-through sort (no condition, no assignments)
 * directly.  Rows the sorter kept in memory are read from it in place;
 * after runs the sorter merges them into the sort's block store
 * (block_store.h): every block begins with the i32 row count at byte 0, then
 * rows of the child's length rounded up to 8 from byte 8.  Either way read
 * positions count blocks of rows_per_block rows, and the store's block
 * numbers (SQXBNOT, SQXBPNT) are the positions' blocks.
 *
 * Node (built by sql_sort_create): byte 28 the child; byte 32 condition,
 * 44 / 48 assignment lists (optional; with any of them the sort is not
 * pass-through); byte 64 (processor_private) its SqlSortPlan.  The run-time
 * record's column list is the child's (same entries), its output length the
 * child's.  The child's output row buffer is allocated by the sort at open.
 * Operations:
 *   2   schedules -2 on itself, then 2 on the child
 *   -2  its own open: private block, child's row buffer, block store
 *   3   first call: reads the whole input (-3 continuations), sorts, then
 *       delivers; later calls deliver the next sorted row whose condition
 *       holds: 0 a row, 1 at the end, 3 suspended
 *   -3  fetch continuation: keeps the child's row, or sorts at the end
 *   10  resumes a suspended evaluation
 *   1   SQXDST(run), then 1 on the child;  4 schedules 4 on the child
 *   5   releases the block store and run files (not passed to the child)
 *   9   schedules 9 on the child; the next fetch reads the input again
 *
 * PRIVATE BLOCK (run-time record byte 176), SqlSortBlock below.  The 24
 * bytes at byte 12 are the read position; a copy of them, put back together
 * with SQXBPNT of the block at byte 28, resumes reading at the same row:
 * SQXGSOR itself repositions the store when the held block differs from the
 * position's.  A position belongs to one pass of one sort (its check word),
 * so a stale copy is refused with a message instead of reading wrong rows.
 *
 * SQXGSOR(sort block, address of a row pointer): stores the address of the
 * next stored row (in the sort's block, valid until the sort moves to
 * another block) and returns 0; 1 when no row is left; -3 with a message
 * when the block is not a delivering sort's, the position is not this
 * pass's, or the block store fails.  It does not apply the sort's condition
 * or assignments.
 */
#ifndef SORT_H
#define SORT_H

#include <stddef.h>
#include <stdint.h>

#include "sorter.h"
#include "executor.h"
#include "sqxssort.h"

/* Fills a sorter with the rows its child would deliver, in the order the
 * child would deliver them: 0, or a negative status with a message. */
typedef int32_t (*SqlSortLoader)(void* state, struct SqlSorter* sorter);

/* The sort's plan record (node byte 64). */
typedef struct SqlSortPlan {
    int32_t key_count;  /* keys, first is most significant; 0 keeps the input order */
    SqlSortKey* keys;   /* pool copy */
    SqlSortLoader load; /* the first pass's rows, instead of the child's (null: the child's) */
    void* load_state;
} SqlSortPlan;

/* The read position and the private block are the records the grouped
 * summary node reads in place (sqxssort.h). */
typedef SqxSortPosition SqlSortPosition;
typedef SqxSortBlock SqlSortBlock;

static_assert(offsetof(SqlSortBlock, position) + offsetof(SqlSortPosition, block_number) == 28);

enum { SQL_SORT_MAGIC = SQX_SORT_MAGIC };
enum {
    SQL_SORT_OPEN = SQX_SORT_OPEN,
    SQL_SORT_READING = SQX_SORT_READING,
    SQL_SORT_DELIVERING = SQX_SORT_DELIVERING
};

/* The first pass of `sort` (a sort node) takes its rows from `load`
 * instead of fetching them from its child, which is opened and closed but
 * not read; later passes read the child. */
void sql_sort_set_loader(SqxSumNode* sort, SqlSortLoader load, void* state);

/* A sort node over `child` ordered by `keys` (copied).  Null when the pool
 * is exhausted or a key lies outside the child's row (message logged). */
SqxSumNode* sql_sort_create(SqlStatement* statement, SqxSumNode* child, const SqlSortKey* keys,
                            int32_t key_count);

/* SQXGSOR as a direct call. */
int32_t sql_sort_next_row(SqlSortBlock* sort, uint8_t** row);

#endif
