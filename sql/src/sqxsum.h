/* sqxsum.h - the summary engine's own records, bit words, statistic codes
 * and missing-value rules, and the engine's entry points (sqxsumc), shared by
 * the engine and the two summary nodes (sqxsumn, sqxsumg).
 *
 * Every record here is allocated zero-filled from the statement's pool with
 * SQLMEM and lives until the statement ends; the module frees nothing.
 * These records are the module's own, laid out as ordinary structs.
 */
#ifndef SQXSUM_H
#define SQXSUM_H

#include <stdint.h>
#include <string.h>

#include "sqxsrec.h"
#include "sqxsstat.h"
#include "vihost.h"

/* The message group of every message the module issues. */
static const int32_t SQXS_MESSAGE_GROUP = VI_GROUP_QIVSQXS;

/* ---- values ---------------------------------------------------------------- */

enum { SQXS_TYPE_NUMERIC = 1, SQXS_TYPE_CHAR = 2 };

/* The ordinary missing value, as its 8-byte pattern.  It is always stored
 * with memcpy and never produced by arithmetic. */
static const uint64_t SQXS_MISSING_VALUE_BITS = 0xFFFFD10000000000ull;

/* Stores MISSING_VALUE's pattern at `address` (any alignment). */
static inline void SQXS_STORE_MISSING(void* address) { memcpy(address, &SQXS_MISSING_VALUE_BITS, 8); }

/* A numeric value is missing when its 11 exponent bits are all ones:
 * infinities and NaNs are missing values too. */
static inline int SQXS_IS_MISSING(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return ((bits >> 48) & 0x7FF0u) == 0x7FF0u;
}

/* Rank of a value for extremes of all-missing columns and for group keys:
 * 0 nonmissing; missing: 1 for kind byte 0x2D, 3..28 for kind bytes 0x41
 * to 0x5A, 2 for every other kind (MISSING_VALUE and infinities included).
 * The kind byte is the complement of bits 40 to 47. */
static inline int SQXS_MISSING_RANK(double value) {
    if (!SQXS_IS_MISSING(value)) return 0;
    uint64_t bits;
    memcpy(&bits, &value, 8);
    const unsigned kind = static_cast<unsigned>(~(bits >> 40)) & 0xFFu;
    if (kind == 0x2D) return 1;
    if (kind >= 0x41 && kind <= 0x5A) return static_cast<int>(kind) - 0x3E;
    return 2;
}

/* ---- engine records ------------------------------------------------------- */

/* One accumulator: counts, extremes and shifted moment sums of one column.
 * The locator, need word and character buffers are fixed at open; the
 * fields from status to sum change per row and are reset per group. */
typedef struct SqxSumAccum {
    int32_t value_offset;      /* byte offset of the value within its row buffer */
    int16_t buffer_index;      /* row buffer k holding the value */
    int16_t value_length;      /* stored length of the value in bytes */
    int16_t value_type;        /* SQXS_TYPE_ code */
    uint32_t need;             /* SQXS_ACC_ bits of what is kept */
    uint32_t status;           /* SQXS_ACC_ bits of sums that overflowed */
    uint32_t pending;          /* SQXS_ACC_ bits of quantities still waiting for their first value */
    uint32_t missing_extremes; /* SQXS_ACC_MAXIMUM/MINIMUM: a missing value is stored there */
    /* The doubles are 8-byte aligned (the 32-bit ABI would align them to
     * 4): a double across a cache line would stall every row's update. */
    alignas(8) double row_count; /* values presented, missing or not */
    double nonmissing_count;     /* nonmissing (nonblank) values */
    double missing_count;        /* missing (blank) values */
    double maximum;              /* largest nonmissing value, or highest-rank missing one */
    double minimum;              /* smallest nonmissing value, or lowest-rank missing one */
    double moment_count;         /* nonmissing values in the moment sums */
    double shift;                /* first nonmissing value: centre of the moment sums */
    double dev_sum;              /* sum of (x - shift) */
    double dev_sq_sum;           /* sum of (x - shift)^2 */
    double sum;                  /* plain sum of the values */
    uint8_t* char_max;           /* value_length bytes: largest character value */
    uint8_t* char_min;           /* value_length bytes: smallest character value */
} SqxSumAccum;
static_assert(offsetof(SqxSumAccum, row_count) % 8 == 0 && sizeof(SqxSumAccum) % 8 == 0);

/* One summary function: which accumulator it reads and where its result goes. */
typedef struct SqxSumFuncEntry {
    int32_t result_offset; /* byte offset of the result within its row buffer */
    int16_t buffer_index;  /* row buffer k receiving the result */
    int16_t result_length; /* length of the result in bytes */
    int16_t result_type;   /* SQXS_TYPE_ code of the result */
    int32_t accum_index;   /* accumulator read (sign-extended plan index) */
    uint32_t stat_word;    /* statistic word; low 8 bits: SQXS_STAT_ code */
    int32_t distinct;      /* nonzero: reads distinct_accums, else accums */
} SqxSumFuncEntry;

/* One per distinct accumulator, same index. */
typedef struct SqxSumDistinctEntry {
    int32_t key_length;  /* length in bytes of the set's keys */
    uint8_t* key_buffer; /* key_length bytes where the current key is built; null for 0 */
    uint32_t value_set;  /* distinct-value set handle from SQXDCRE */
} SqxSumDistinctEntry;

/* One group key as the grouped node compares two rows. */
typedef struct SqxSumKeyDesc {
    int32_t key_offset; /* byte offset of the key within a row */
    int16_t key_length; /* length in bytes */
    int16_t key_type;   /* SQXS_TYPE_CHAR compares as characters, else as a number */
} SqxSumKeyDesc;

/* A ring of two elements with a current pointer. */
typedef struct SqxSumRing {
    void* element[2]; /* the two buffers */
    void* current;    /* the one in use */
} SqxSumRing;

/* The summary block of a summary node, at run-time record byte 176.
 * Open sets only the fields it names; all others start at 0.  Fields marked
 * E are the engine's, the others the nodes'. */
typedef struct SqxSumBlock {
    char resume_point;                     /* '1' pre-assignments, '2' condition, '3' output assignments */
    int32_t rows_read;                     /* rows taken from the child and accumulated */
    int32_t key_count;                     /* group-by keys (grouped node) */
    int32_t group_rows;                    /* rows of the current group (ungrouped: whole input) */
    int32_t reread_done;                   /* stored rows read back in this remerge pass */
    int32_t reread_total;                  /* stored rows to read back in this remerge pass */
    int32_t accumulating;                  /* 1 while the input is read (ungrouped node) */
    int32_t rereading;                     /* a remerge pass over stored rows is under way */
    int32_t entry_count;                   /* E: function entries */
    int32_t accum_count;                   /* E: plain accumulators */
    int32_t distinct_accum_count;          /* E: distinct accumulators and entries */
    SqxSumFuncEntry* entries;              /* E: entry_count function entries */
    SqxSumDistinctEntry* distinct_entries; /* E: distinct entries, null until setup */
    SqxSumPlanList* accum_columns;         /* E: plain accumulator columns */
    SqxSumPlanList* distinct_columns;      /* E: distinct accumulator columns */
    SqxSumAccum* accums;                   /* E: plain accumulators */
    SqxSumAccum* distinct_accums;          /* E: distinct accumulators */
    uint32_t utility_file;                 /* detail-row file of the ungrouped remerge; 0 when none */
    uint32_t row_store;                    /* grouped node's own row-block store; 0 when none */
    uint8_t* store_block;                  /* block of the row store in use */
    int32_t block_size;                    /* bytes per block of the row store */
    int32_t rows_per_block;                /* row slots per block */
    int32_t slot_offset;                   /* byte offset of the next slot in store_block */
    int32_t block_rows_read;               /* rows of store_block read back in this pass */
    int32_t slot_size;                     /* child's row length rounded up to a multiple of 8 */
    SqxSumKeyDesc* key_descs;              /* group key descriptors */
    int32_t pass_through_sort;             /* the child is a pass-through sort read directly */
    int32_t sort_first_fetch;              /* the sort child's first row still comes via the executor */
    int32_t output_done;                   /* no further output row: the next fetch returns 1 */
    int32_t input_done;                    /* the child reported the end of its rows (grouped node) */
    int32_t remerge;                       /* 1 in the grouped node's remerge mode */
    uint32_t flags;                        /* E: copy of the node flags */
    int32_t group_key_length;              /* E: total length of the group columns' values */
    SqxSumRing row_ring;                   /* grouped node: two row buffers */
    SqxSumRing position_ring;              /* grouped node: two sort-position records */
} SqxSumBlock;

/* ---- engine entry points (sqxsumc) ------------------------------------------ */

extern "C" {
void SQXSISF(SqxSumPlanList* functions, SqxSumFuncEntry* entries, int32_t count);
void SQXSISS(SqxSumExecContext* context, SqxSumPlanList* columns, SqxSumAccum* accums, int32_t count,
             int32_t first_time);
void SQXSIDS(SqxSumPlanList* columns, SqxSumDistinctEntry* distinct_entries, SqxSumAccum* accums,
             int32_t count, int32_t first_time, SqxSumBlock* block, SqxSumRunRecord* run, int32_t* status);
int32_t SQXSCIN(SqxSumBlock* block, SqxSumRunRecord* run, int32_t first_time, int32_t status);
void SQXSACC(SqxSumAccum* accums, int32_t accum_count, SqxSumAccum* distinct_accums,
             int32_t distinct_accum_count, SqxSumRunRecord* run, int32_t* status);
int32_t SQXSCBB(const uint8_t* row_a, const uint8_t* row_b, const SqxSumKeyDesc* keys, int32_t key_count);
int32_t SQXSRED(SqxSumFuncEntry* entries, int32_t entry_count, SqxSumAccum* accums, int32_t accum_count,
                SqxSumAccum* distinct_accums, int32_t distinct_accum_count, SqxSumRunRecord* run);
void SQXSPGK(SqxSumPlanList* group_columns, uint8_t* key, SqxSumRunRecord* run);
int32_t SQXSPDS(SqxSumExecContext* context, SqxSumBlock* block, int32_t status);
int32_t SQXSCDS(SqxSumExecContext* context, int32_t distinct_count, SqxSumDistinctEntry* distinct_entries);
}

/* The general accumulation of one stored value of `length` bytes and type
 * `type` under need word `need`, in any state of the accumulator; SQXSACC
 * takes a faster path with the same results for a settled accumulator.
 * Declared for the tests that hold the two against each other.  Defined in
 * sqxsumc. */
void SQXS_ADD_VALUE(SqxSumAccum* accum, int32_t type, uint32_t need, int32_t length, const uint8_t* value);

/* SQXS_LIST_GET(list, i): element i of a plan list, from the record below 10
 * and from SQWGET from 10 on.  Defined in sqxsumc. */
void* SQXS_LIST_GET(SqxSumPlanList* list, int32_t index);

#endif
