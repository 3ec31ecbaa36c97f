/* sqlsource.h - table sources of our SQL processor, the in-memory table,
 * and the scan node (kind 10) that delivers a source's rows.
 *
 * A table source produces flat rows of a fixed layout: `row_length` bytes,
 * each column at its offset with its length and type (numerics of length L
 * hold the L high bytes of the little-endian double; characters are blank
 * padded; a missing numeric is a missing pattern, a missing character value
 * all blanks).  A source is a record of three routines over its own state:
 *   open(source, message, size)       0 ready at the first row; <0 failure
 *   next(source, row, message, size)  0 a row written to `row` (row_length
 *                                     bytes), 1 no further row, <0 failure
 *   close(source)                     releases what open took; also called
 *                                     on a source that is not open
 *   take_rows(source, rows, bytes)    optional (null: none): after next
 *                                     delivered a row, the rows already
 *                                     laid out behind it, handed over in
 *                                     one call (below)
 * Reset opens the source again after closing it: open must start over at
 * the first row.  On failure a routine writes a message (a terminated
 * sentence naming what is wrong and where, e.g. the file and line) into
 * `message`; the scan node logs it (host message 1-1, prefixed with the
 * source's name) and returns -3.
 *
 * Scan node (kind SQL_NODE_KIND_SCAN): node byte 64 (processor_private)
 * holds its SqlSource.  Its output row is one source row; row buffer 1 (run
 * record byte 36) points at the same buffer, so the node's condition
 * (node byte 32) and assignment lists (bytes 44, 48) address the row as
 * buffer 1 (or -2).  Operations:
 *   2   opens the source (no child, so no -2 step of its own is needed)
 *   -2  the same, for a parent that schedules it
 *   3   the next row whose condition holds: 0, 1 at the end, 3 suspended
 *   10  resumes a suspended evaluation, then goes on as 3
 *   1   SQXDST(run); 4 nothing; 5 closes the source; 9 closes and reopens
 *   other codes: message 1-1, status unchanged
 */
#ifndef SQLSOURCE_H
#define SQLSOURCE_H

#include <stddef.h>
#include <stdint.h>

#include "executor.h"

/* One column of a source's rows. */
typedef struct SqlSourceColumn {
    const char* name; /* column name (kept by the caller; may be null) */
    int32_t offset;   /* byte offset in the row */
    int16_t length;   /* bytes: 2..8 numeric, 1 or more character */
    int16_t type;     /* SQL_TYPE_NUMERIC (1) or SQL_TYPE_CHAR (2) */
} SqlSourceColumn;

typedef struct SqlSource SqlSource;

typedef struct SqlSourceRoutines {
    int32_t (*open)(SqlSource* source, char* message, int32_t message_size);
    int32_t (*next)(SqlSource* source, uint8_t* row, char* message, int32_t message_size);
    void (*close)(SqlSource* source);
    /* Rows the source holds laid out already, so that a scan copies them
     * without a call per row.  Called after next delivered a row: stores
     * the address of the rows that follow it in *rows and their size in
     * *row_bytes (at most row_length; a row is written over the first
     * *row_bytes bytes of the scan row, the rest left as next leaves it),
     * and returns how many there are, 0 when none.  Those rows count as
     * read: the next call of next delivers the row after them.  They stay
     * valid until the next call of any routine.  Never a failure: faults
     * and the end of the rows come from next.  Null in a table that does
     * not name it. */
    int64_t (*take_rows)(SqlSource* source, const uint8_t** rows, int32_t* row_bytes) = nullptr;
} SqlSourceRoutines;

/* A table source: its routines, its state and its row layout. */
struct SqlSource {
    const SqlSourceRoutines* routines; /* open, next, close */
    void* state;                       /* the source's own state */
    const char* name;                  /* for messages (table or file name) */
    int32_t row_length;                /* bytes per row */
    int32_t column_count;              /* columns described below */
    const SqlSourceColumn* columns;    /* the row layout */
};

/* The largest message a source routine may write. */
enum { SQL_SOURCE_MESSAGE_SIZE = 512 };

/* ---- column entries ------------------------------------------------------ */

/* The 20-byte column entries (SqxSumColumnEntry) of a source's row, with a
 * column descriptor per column whose bytes 12 to 19 identify it (a number
 * unique to the source, then the column's index); entries' bytes 4, 10, 12
 * and 16 are offset, length, type and column index.  Pool storage; null on
 * exhaustion. */
SqxSumColumnEntry* sql_source_column_entries(SqlStatement* statement, const SqlSource* source);

/* ---- in-memory table ------------------------------------------------------ */

typedef struct SqlMemoryTable SqlMemoryTable;

/* An empty table with the given layout (columns copied).  Rows live in
 * ordinary memory released with the statement.  Null on a bad layout (a
 * column outside the row, a bad length or type) with a message logged. */
SqlMemoryTable* sql_memory_table_create(SqlStatement* statement, const char* name,
                                        const SqlSourceColumn* columns, int32_t column_count,
                                        int32_t row_length);
/* Appends a row of row_length bytes (copied).  0, or -4 without memory. */
int32_t sql_memory_table_append(SqlMemoryTable* table, const uint8_t* row);
/* Rows appended so far. */
int32_t sql_memory_table_rows(const SqlMemoryTable* table);
/* The table as a source (one per table; each open starts at row 0). */
SqlSource* sql_memory_table_source(SqlMemoryTable* table);
/* Test hook: after `rows` rows, next fails with `message` (null: off). */
void sql_memory_table_fail_after(SqlMemoryTable* table, int32_t rows, const char* message);

/* Row helpers for building rows: store a number (its high bytes for a
 * short column) or a character value (cut or blank padded) into `row`. */
void sql_row_set_number(uint8_t* row, const SqlSourceColumn* column, double value);
void sql_row_set_bits(uint8_t* row, const SqlSourceColumn* column, uint64_t bits);
void sql_row_set_string(uint8_t* row, const SqlSourceColumn* column, const char* text);
/* Reads a numeric column (missing low bytes set to 0). */
double sql_row_number(const uint8_t* row, const SqlSourceColumn* column);

/* ---- scan node ------------------------------------------------------------ */

/* A scan node over `source`: kind 10, output row length = the source's row
 * length, column entries from sql_source_column_entries.  The caller may
 * then set its condition and assignment lists (node bytes 32, 44, 48).
 * Null when the pool is exhausted. */
SqxSumNode* sql_scan_create(SqlStatement* statement, SqlSource* source);

/* Registers the scan, sort and subquery-runner node routines (idempotent;
 * sql_driver_run calls it too). */
void sql_register_processor_nodes(void);

#endif
