/* distinct_set.h - the distinct-value sets of the summary engine: the
 * services SQXDCRE, SQXDFND, SQXDPUT, SQXDCLR, SQXDTRM as direct calls,
 * with hooks and facts for tests.
 *
 * A set of fixed-length byte keys: open addressing with linear probing over
 * a power-of-two slot table (at most half full, doubled as it fills), each
 * slot holding a key's 32-bit hash and its number; the keys themselves lie
 * end to end in one slab that doubles as it fills.  Keys are equal only
 * when all their bytes are.  A set's memory is released by SQXDTRM, or when
 * its statement ends if it was never released.  Handles are 32-bit words;
 * 0 is never a set.
 *
 * Finished groups.  A set made for a grouped summary node whose keys begin
 * with the group key (flag SQXS_FLAG_DISTINCT_BY_GROUP), and whose input is
 * a pass-through sort led by exactly the group columns, keeps only the keys
 * of the current group: the sort delivers every group key's rows in one
 * unbroken run, so when a key with another group prefix arrives, no key of
 * the finished prefix can be asked for again, and the set drops them.  The
 * set checks this as it goes: each new prefix must come later in the sort's
 * order than the one before; one that does not (a finished prefix coming
 * back) is an internal error, and the set refuses keys from then on, so a
 * count can fail but never be wrong.  Every other set keeps all its keys.
 * The set finds the node through SQXDCRE's fourth argument, the run-time
 * record's distinct word: a word that sql_distinct_owner_word handed out
 * names that record; any other word (0 included) gives a set that keeps
 * every key.
 *
 * Threads: sets of statements in several threads are independent; the
 * counters shared by all sets are atomic.
 */
#ifndef DISTINCT_SET_H
#define DISTINCT_SET_H

#include <stddef.h>
#include <stdint.h>

#include "sqxsrec.h"

/* A new empty set for keys of `key_length` bytes (0 allowed) in the
 * statement of `context`; 0 when memory cannot be had or an argument is
 * invalid (the latter is logged).  `run` (may be null) is the run-time
 * record of the node the set serves: a grouped node reading a sort by its
 * group columns gets a set that drops finished groups. */
uint32_t sql_distinct_create(SqxSumExecContext* context, int32_t key_length);
uint32_t sql_distinct_create_for(SqxSumExecContext* context, int32_t key_length, const SqxSumRunRecord* run);
/* The distinct word for a node's run-time record (run->distinct_word):
 * registers the record, until its statement ends, as the owner SQXDCRE may
 * name.  0 (sets that keep every key) when memory is short. */
uint32_t sql_distinct_owner_word(struct SqlStatement* statement, SqxSumRunRecord* run);
/* The number (0 or more) of the key in the set, or -1 when it is absent or
 * the handle is not a usable set (logged).  Numbers count the keys held
 * since the set was emptied or (dropping sets) its group began. */
int32_t sql_distinct_find(uint32_t set, const void* key);
/* Adds the key unless it is there; its number (0 or more), or -2 when the
 * set cannot grow or the handle is not a usable set (logged).  A failed
 * insertion leaves the set as it was. */
int32_t sql_distinct_put(uint32_t set, const void* key);
/* Empties the set, keeping its memory for reuse: 1, or 0 when the handle is
 * not a usable set (logged). */
int32_t sql_distinct_clear(uint32_t set);
/* Releases the set's memory: 1, or 0 when the handle is not a usable set
 * (logged), a set already released included. */
int32_t sql_distinct_release(uint32_t set);
/* Keys held; -1 for a handle that is not a usable set. */
int32_t sql_distinct_size(uint32_t set);
/* Bytes of memory the set holds outside the pool (slot table and slab). */
size_t sql_distinct_bytes(uint32_t set);
/* Length of the group prefix the set drops keys by; 0 when it keeps all
 * keys, -1 for a bad handle. */
int32_t sql_distinct_group_prefix(uint32_t set);

/* Bytes held outside the pool by all sets of all statements together, and
 * keys dropped with finished groups since the process began. */
size_t sql_distinct_total_bytes(void);
int64_t sql_distinct_dropped_keys(void);

/* Test hook: the next `allowed` memory requests of distinct-value sets
 * (creating a set, growing its table or its slab) succeed and every later
 * one fails as if memory were exhausted; a negative count removes the
 * limit.  Requests also fail at the fault injector's hit (vifault.h, site
 * VI_FAULT_DISTINCT), as do insertions. */
void sql_distinct_fail_after(int32_t allowed);

#endif
