/* sqxssort.h - the records the grouped summary node reads in place inside
 * the processor's sort node and row-block stores: the sort's read position,
 * the sort's private block (run-time record byte 176 of a sort node), and
 * the header of a row block.
 *
 * The sort (sqlproc) owns and writes them; the grouped node reads the
 * position and the store handle of a pass-through sort, saves the position
 * after a group's first row and puts it back to read the group again
 * (SQXBNOT / SQXBPNT on the store), and lays out the blocks of its own row
 * store with the same header.  Wire formats: little-endian, 32-bit
 * pointers, every field pinned below.
 */
#ifndef SQXSSORT_H
#define SQXSSORT_H

#include <stddef.h>
#include <stdint.h>

#include "sqxsrec.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* The sort's 24-byte read position: the next row to read.  A copy of it,
 * put back together with its block (SQXBPNT of block_number), resumes
 * reading at the same row. */
typedef struct SqxSortPosition {
    int32_t next_row;     /* 0: rows read so far in sorted order */
    int32_t slot;         /* 4: index of the next row within the block */
    int32_t slot_offset;  /* 8: byte offset of that row within the block */
    int32_t pass;         /* 12: the pass the position belongs to */
    int32_t block_number; /* 16: the block store's block holding the position */
    uint32_t check;       /* 20: identifies the sort (with pass) */
} SqxSortPosition;

/* The sort's private block.  Fields from byte 36 are fixed once the input
 * is sorted; the position changes per row delivered. */
typedef struct SqxSortBlock {
    uint32_t magic;             /* 0: SQX_SORT_MAGIC */
    int32_t phase;              /* 4: SQX_SORT_ phase */
    int32_t row_length;         /* 8: bytes of a stored row (the child's row length) */
    SqxSortPosition position;   /* 12: read position */
    int32_t total_rows;         /* 36: rows stored in this pass */
    int32_t slot_size;          /* 40: row_length rounded up to 8 */
    int32_t rows_per_block;     /* 44: slots per block */
    struct SqxSumNode* node;    /* 48: the sort node */
    int32_t runs;               /* 52: run files written in this pass (0: sorted in memory) */
    int32_t resume_point;       /* 56: output step to resume under operation 10 */
    int32_t pass;               /* 60: passes started (reset adds 1) */
    int32_t block_size;         /* 64: bytes per block of the store */
    uint32_t store;             /* 68: handle of the sort's row-block store */
    void* work;                 /* 72: the sort's working state while it reads its input */
    int32_t order_microseconds; /* 76: time the last pass spent ordering its rows */
    int32_t merge_passes;       /* 80: merge passes of the last pass (0: sorted in memory) */
    int32_t counted;            /* 84: the last pass ordered by counting key ordinals */
    uint8_t reserved[8];        /* 88: unused */
} SqxSortBlock;

/* The head of every block of a row-block store; rows follow from byte 8 in
 * slots of the row length rounded up to 8. */
typedef struct SqxRowBlockHeader {
    int32_t row_count;   /* 0: rows in the block */
    uint8_t reserved[4]; /* 4: unused; keeps the slots 8-byte aligned */
} SqxRowBlockHeader;

#pragma pack(pop)

enum { SQX_SORT_MAGIC = 0x54524F53u /* "SORT" */ };

/* Phases of a sort (SqxSortBlock.phase). */
enum {
    SQX_SORT_OPEN = 1,      /* opened; the input is still to be read */
    SQX_SORT_READING = 2,   /* reading the child's rows */
    SQX_SORT_DELIVERING = 3 /* sorted; rows are read from the store */
};

static_assert(sizeof(SqxSortPosition) == 24);
static_assert(offsetof(SqxSortPosition, block_number) == 16);
static_assert(offsetof(SqxSortBlock, position) == 12);
static_assert(offsetof(SqxSortBlock, position) + offsetof(SqxSortPosition, block_number) == 28);
static_assert(offsetof(SqxSortBlock, total_rows) == 36);
static_assert(offsetof(SqxSortBlock, node) == 48);
static_assert(offsetof(SqxSortBlock, store) == 68);
static_assert(offsetof(SqxSortBlock, work) == 72);
static_assert(sizeof(SqxSortBlock) == 96);
static_assert(offsetof(SqxRowBlockHeader, row_count) == 0);
static_assert(sizeof(SqxRowBlockHeader) == 8);

#ifdef __cplusplus
}
#endif

#endif
