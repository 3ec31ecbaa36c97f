/* block_store.h - row-block buffers ("block stores") of our SQL processor,
 * the statement's block size and memory budget, and the services SQXBINI,
 * SQXBW1, SQXBWNX, SQXBWRT, SQXBR1, SQXBRNX, SQXBNOT, SQXBPNT, SQXBTRM.
 *
 * A block store is a sequence of fixed-size blocks numbered 1, 2, ... in
 * writing order.  Exactly one block is held at a time: the pointer a call
 * returns stays valid, and its contents stay the caller's, until the next
 * call on the store that holds another block.  Writing starts over at block
 * 1 with SQXBW1 and advances with SQXBWNX; reading starts at block 1 with
 * SQXBR1, advances with SQXBRNX and may jump to any written block with
 * SQXBPNT.  The store never interprets a block's bytes: a block comes back
 * exactly as it was written.  A block handed out for writing holds
 * arbitrary bytes (a reused block is not cleared).
 *
 * Memory: blocks are kept in memory while the statement's memory budget
 * allows (the budget is shared by all block stores and sorts of one
 * statement); a block beyond it is kept in a temporary utility file
 * (ycwrite/ycread/ycpoint) and shares one memory window per store, so a
 * store larger than memory still works.  A spilled block is written to its
 * file when the store moves off it (or at SQXBWRT) and read back when it is
 * held again.  The spill file is the processor's own (spill_file.h), at
 * 64-bit offsets: it has no size limit of its own.
 *
 * Block size: a store's block is at most a quarter of the statement's
 * memory budget (but never below the default block size), so an oversized
 * --block-size does not send every few-row block to the spill file whole.
 *
 * Services (word arguments in order; the typed forms are in sqxsvc.h):
 *   SQXBINI(run, 1, &block_size)  a new store for the run-time record's
 *                                 statement; block size written; 0 failure
 *   SQXBW1(store, 1)              block 1 for writing, the written count
 *                                 starts over at 1; 0 failure
 *   SQXBWNX(store)                the next block for writing; 0 failure
 *   SQXBWRT(store)                the held block is written out (0)
 *   SQXBR1(store)                 block 1 for reading; 0 when none written
 *   SQXBRNX(store)                the next written block; 0 past the last
 *   SQXBNOT(store)                number of the held block; 0 none; -1 bad handle
 *   SQXBPNT(store, n)             1 once block n is held; 0 when n was not
 *                                 written or cannot be read
 *   SQXBTRM(store)                the store and its file are released (0)
 * Every failure is logged (host message 1-1 naming the service and the
 * fault; file faults also 1-2).  A handle is a small positive number; a
 * released or unknown handle is refused with a message.  A store still open
 * when its statement ends is released then.
 */
#ifndef BLOCK_STORE_H
#define BLOCK_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "executor.h"

enum {
    SQL_STORE_DEFAULT_BLOCK_SIZE = 65536, /* bytes per block unless configured */
    SQL_STORE_MIN_BLOCK_SIZE = 64,        /* smallest block size accepted */
    SQL_STORE_MAX_BLOCK_SIZE = 256 << 20, /* largest block size accepted: 256 MiB */
    SQL_STORE_MIN_MEMORY_BUDGET = 4096,   /* smallest memory budget for a program's option: 4 KiB */
    SQL_STORE_BLOCK_HEADER = 8            /* bytes at a row block's start: i32 row count, 4 unused */
};
/* Default memory budget of a statement's stores and sorts: 512 MiB, so
 * that a grouped query over 10^7 rows of numbers sorts in memory in each
 * key range instead of spilling. */
#define SQL_STORE_DEFAULT_MEMORY_BUDGET ((size_t)512 << 20)
/* Largest memory budget accepted: 2 GiB, the most a 32-bit process can
 * give its row data beside everything else. */
#define SQL_STORE_MAX_MEMORY_BUDGET ((size_t)2 << 30)

/* ---- statement configuration -------------------------------------------- */

/* Sets the block size of the statement's new stores (0 keeps the current;
 * rounded up to a multiple of 8) and the memory budget in bytes (0 keeps
 * the current).  Returns 0, or -1 (message logged, nothing changed) for a
 * block size outside SQL_STORE_MIN_BLOCK_SIZE .. SQL_STORE_MAX_BLOCK_SIZE
 * or a budget above SQL_STORE_MAX_MEMORY_BUDGET.  Smaller budgets than
 * SQL_STORE_MIN_MEMORY_BUDGET work (tests use them to spill everything); a
 * program's options should stay within the MIN and MAX constants. */
int32_t sql_store_configure(SqlStatement* statement, int32_t block_size, size_t memory_budget);
/* The block size new stores get: the configured one, capped at a quarter of
 * the budget (never below the default block size). */
int32_t sql_store_block_size(SqlStatement* statement);
int32_t sql_store_effective_block_size(int32_t block_size, size_t memory_budget);
size_t sql_store_memory_budget(SqlStatement* statement);
/* Bytes of the budget in use now (blocks held in memory, sort work areas). */
size_t sql_store_memory_in_use(SqlStatement* statement);

/* Reserves `bytes` of the statement's budget: 1 when it fits, else 0 and
 * nothing is reserved.  sql_memory_release gives bytes back. */
int32_t sql_memory_reserve(SqlStatement* statement, size_t bytes);
void sql_memory_release(SqlStatement* statement, size_t bytes);

/* ---- direct calls (the services are these behind the bridge) ------------ */

/* A new store with the given block size (0: the statement's); 0 on failure. */
uint32_t sql_store_create(SqlStatement* statement, int32_t block_size);
uint8_t* sql_store_write_first(uint32_t store);
uint8_t* sql_store_write_next(uint32_t store);
void sql_store_write_out(uint32_t store);
uint8_t* sql_store_read_first(uint32_t store);
uint8_t* sql_store_read_next(uint32_t store);
int32_t sql_store_held(uint32_t store);
/* The held block's bytes (null when none is held). */
uint8_t* sql_store_held_block(uint32_t store);
int32_t sql_store_reposition(uint32_t store, int32_t block_number);
void sql_store_release(uint32_t store);
/* Makes the store stand for `blocks` numbered blocks whose rows its owner
 * keeps elsewhere (a sort that delivers from memory), block 1 held: SQXBNOT
 * and SQXBPNT work as for written blocks, but no bytes are held (SQXBR1 and
 * SQXBRNX are refused); SQXBW1 ends the view.  1, or 0 for a bad handle or
 * count. */
int32_t sql_store_set_view(uint32_t store, int32_t blocks);
/* Holds block n of a view: bookkeeping only, so no failure is injected.
 * 1, or 0 when the store is not a view or has no block n. */
int32_t sql_store_view_hold(uint32_t store, int32_t block_number);

/* Facts for tests and figures: block size, blocks written since the last
 * write-first, blocks kept in the spill file. -1 for a bad handle. */
int32_t sql_store_block_bytes(uint32_t store);
int32_t sql_store_blocks_written(uint32_t store);
int64_t sql_store_blocks_spilled(uint32_t store);

/* ---- failure injection (tests) ------------------------------------------
 * After `skip` successful calls of the chosen service (of any store), the
 * next `count` calls fail as a real failure would: message, failure result.
 * count 0 turns the point off.  Every service also fails at the fault
 * injector's hit (vifault.h, site VI_FAULT_STORE); spill-file faults are
 * injected there too (site VI_FAULT_FILE). */
enum SqlStoreFailPoint {
    SQL_STORE_FAIL_CREATE = 0,  /* SQXBINI / sql_store_create */
    SQL_STORE_FAIL_WRITE_FIRST, /* SQXBW1 */
    SQL_STORE_FAIL_WRITE_NEXT,  /* SQXBWNX */
    SQL_STORE_FAIL_READ_FIRST,  /* SQXBR1 */
    SQL_STORE_FAIL_READ_NEXT,   /* SQXBRNX */
    SQL_STORE_FAIL_REPOSITION,  /* SQXBPNT */
    SQL_STORE_FAIL_POINTS
};
void sql_store_fail_after(int32_t point, int32_t skip, int32_t count);

#endif
