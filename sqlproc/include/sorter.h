/* sorter.h - the processor's row sorter: orders fixed-length rows stably by
 * their keys, in memory while the statement's memory budget lasts and
 * through sorted runs in a temporary file beyond it.  The sort node
 * (sort.h) is a thin node over it.
 *
 * ORDER  per key, the first key first; ties keep the order of arrival:
 *   numbers: every missing value below every number, missing values by
 *   missing rank (1 kind 0x2D, 2 ordinary and infinities and other kinds,
 *   3..28 .A to .Z); within one rank by bit pattern, so that each bit
 *   pattern's rows are adjacent; nonmissing values by value, 0 equal to -0;
 *   characters: unsigned bytes over the key's length.  Descending reverses
 *   a key's order (missing values then come last).  Rows equal under the
 *   grouped node's key comparison are adjacent, and so are rows whose keys
 *   have the same bytes (0 and -0 apart: they are one key).
 * KEY BYTES  each row's keys map to an order-preserving byte string: 8
 *   big-endian bytes per number (nonmissing values from 2^53 up, missing
 *   values below, ordered by rank and then pattern; descending complemented),
 *   a character key's own bytes (descending complemented).
 * METHOD  while a pass has at most SQL_SORT_COUNTING_KEYS distinct key
 *   strings (and, from SQL_SORT_COUNTING_TRIAL keys on, at least
 *   SQL_SORT_COUNTING_REPEATS rows per key), each row is appended to the blocks of its key string's group
 *   (a small hash table gives the group), and ordering sorts only the
 *   distinct key strings: the rows are delivered group by group from where
 *   they were put, without moving them.  Past that many keys, rows get
 *   records of key bytes and the row (or its arrival number) and a stable
 *   radix sort orders them.  When the rows held would pass the budget,
 *   they are ordered and written as a sorted run (records of key bytes and
 *   row) to a run file; at the end the runs are merged
 *   SQL_SORT_MERGE_FAN_IN at a time, in several passes if needed, the last
 *   one into a block store.  All runs of a pass share one file and each
 *   merge pass writes one more, so at most two run files are open at once
 *   whatever the number of runs.
 * MEMORY  the budget is charged with the bytes held: a counting pass's
 *   group blocks (4, 8, 16 ... rows, at most 16 KiB), or a radix pass's
 *   records twice (the radix sort needs a second buffer) and its rows.  The
 *   first rows are taken even past the budget: a sort must hold one row.
 */
#ifndef SORTER_H
#define SORTER_H

#include <stddef.h>
#include <stdint.h>

#include "executor.h"

/* One sort key: a value in the row. */
typedef struct SqlSortKey {
    int32_t offset;     /* byte offset in the row */
    int16_t length;     /* bytes: 2..8 numeric, 1 or more character */
    int16_t type;       /* SQL_TYPE_CHAR compares as characters, else as numbers */
    int32_t descending; /* nonzero: reverse this key's order */
} SqlSortKey;

enum {
    SQL_SORT_MERGE_FAN_IN = 16,     /* runs merged at once */
    SQL_SORT_COUNTING_KEYS = 65536, /* distinct key strings a counting sort takes */
    SQL_SORT_COUNTING_TRIAL = 1024, /* keys after which counting must show it pays: */
    SQL_SORT_COUNTING_REPEATS = 8   /* rows per key on average, at least */
};

struct SqlSorter;

/* The 8 order-preserving bytes of a number's bits (a shorter stored
 * number has its bytes at the high end and zeros below). */
void sql_sort_number_bytes(uint64_t bits, int descending, uint8_t* out);
/* Bytes of the key string of `keys`, and the key string of one row. */
size_t sql_sort_key_width(const SqlSortKey* keys, int32_t key_count);
void sql_sort_key_bytes(const SqlSortKey* keys, int32_t key_count, const uint8_t* row, uint8_t* out);

/* A sorter of rows of `row_length` bytes by `keys` (copied) for the
 * statement's budget; null when memory is short (message logged). */
struct SqlSorter* sql_sorter_create(SqlStatement* statement, const SqlSortKey* keys, int32_t key_count,
                                    int32_t row_length);
/* Adds a row (copied).  0, or a negative status with a message. */
int32_t sql_sorter_add(struct SqlSorter* sorter, const uint8_t* row);
/* Adds `count` rows of one key, which the caller holds in place until the
 * sorter is reset or destroyed: in counting mode they join their group's
 * rows where they lie, without a copy; otherwise each is added as by
 * sql_sorter_add.  0, or a negative status with a message. */
int32_t sql_sorter_add_run(struct SqlSorter* sorter, const uint8_t* rows, int64_t count);
/* Whether the pass still orders by counting (runs join without a copy). */
int32_t sql_sorter_counting(const struct SqlSorter* sorter);
/* The input is complete: orders it.  When no run was written the rows stay
 * in memory (sql_sorter_row); otherwise the runs are merged into `store`,
 * written from block 1: i32 row count at byte 0, then rows of `slot_size`
 * bytes (zero padded) from byte 8, `rows_per_block` a block.  0, or a
 * negative status with a message. */
int32_t sql_sorter_finish(struct SqlSorter* sorter, uint32_t store, int32_t slot_size,
                          int32_t rows_per_block);
/* Rows added in this pass (at any time); after finish whether they stay
 * in memory, and row `index` in sorted order (in memory only; valid until
 * reset). */
int64_t sql_sorter_rows(const struct SqlSorter* sorter);
int32_t sql_sorter_in_memory(const struct SqlSorter* sorter);
const uint8_t* sql_sorter_row(const struct SqlSorter* sorter, int64_t index);
/* Runs written and merge passes made (the final merge included) in the
 * last pass, and whether it ordered by counting. */
int32_t sql_sorter_runs(const struct SqlSorter* sorter);
int32_t sql_sorter_merge_passes(const struct SqlSorter* sorter);
int32_t sql_sorter_counted(const struct SqlSorter* sorter);
/* Drops the rows and runs for a new pass (memory kept where it can be). */
void sql_sorter_reset(struct SqlSorter* sorter);
void sql_sorter_destroy(struct SqlSorter* sorter);

#endif
