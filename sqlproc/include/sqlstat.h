/* sqlstat.h - the processor's services for the summary engine that programs
 * and tests may also use directly: the names of statistics (the insert of
 * SQLSTNM) and the distinct-value sets (SQXDCRE, SQXDFND, SQXDPUT,
 * SQXDCLR, SQXDTRM), with a failure hook for tests.
 *
 * The summary module reaches these only through the bridge.
 */
#ifndef SQLSTAT_H
#define SQLSTAT_H

#include <stddef.h>
#include <stdint.h>

#include "sqxsrec.h"

/* ---- statistic names ---------------------------------------------------- */

/* The name of the statistic that a statistic word stands for: the name the
 * planner registered for that whole word, else the name of its code (the
 * low 8 bits), e.g. "MEAN"; "UNKNOWN STATISTIC" for codes 17 and up.  The
 * string stays valid until the word's registration changes. */
const char* sql_statistic_name(uint32_t stat_word);

/* Registers `name` (copied) for the whole statistic word, e.g. "MEAN OF
 * PRICE"; a null name removes the registration. */
void sql_statistic_name_set(uint32_t stat_word, const char* name);

/* Removes every registered name. */
void sql_statistic_names_clear(void);

/* ---- distinct-value sets ------------------------------------------------ */

/* A set of fixed-length byte keys: open addressing with linear probing over
 * a power-of-two slot table (at most half full, doubled as it fills), each
 * slot holding a key's 32-bit hash and its number; the keys themselves lie
 * end to end in one slab that doubles as it fills.  Keys are equal only
 * when all their bytes are.  A set's memory is released by SQXDTRM, or when
 * its statement ends if it was never released.  Handles are 32-bit words;
 * 0 is never a set. */

/* A new empty set for keys of `key_length` bytes (0 allowed) in the
 * statement of `context`; 0 when memory cannot be had or an argument is
 * invalid (the latter is logged). */
uint32_t sql_distinct_create(SqxSumExecContext* context, int32_t key_length);
/* The number (0 or more) of the key in the set, or -1 when it is absent or
 * the handle is not a usable set (logged). */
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

/* Bytes held outside the pool by all sets of all statements together. */
size_t sql_distinct_total_bytes(void);

/* Test hook: the next `allowed` memory requests of distinct-value sets
 * (creating a set, growing its table or its slab) succeed and every later
 * one fails as if memory were exhausted; a negative count removes the
 * limit. */
void sql_distinct_fail_after(int32_t allowed);

#endif
