/* sqxsrec.h - the executor's records, as the planner and the executor of the
 * SQL processor lay them out, and the operation protocol's codes.
 *
 * These are wire formats: little-endian, 32-bit pointers, every named field
 * at a fixed byte offset (pinned below with static_assert).  The summary
 * nodes read them in place and write a few fields.  The bytes the summary
 * module does not use belong to the processor; the fields it keeps there are
 * named processor_* and are never read by the module.
 */
#ifndef SQXSREC_H
#define SQXSREC_H

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4, "the executor's records have 32-bit pointers: build with -m32");

#ifdef __cplusplus
extern "C" {
#endif

struct SqxSumNode;
struct SqxSumRunRecord;
struct SqxSumExecContext;
struct SqxSumPendingOp;
struct SqxSumPlanList;
struct SqxSumPlanColumn;
struct SqxSumPlanFunc;

/* Node kinds that the summary module knows by number. */
enum { SQX_NODE_KIND_SORT = 127 };

/* Node flags (run-time record byte 16). */
enum {
    SQXS_FLAG_REMERGE = 1,           /* deliver every row with its group's statistics */
    SQXS_FLAG_DISTINCT_BY_GROUP = 2, /* distinct keys begin with the group key */
    SQXS_FLAG_EMPTY_ROW = 16         /* an input without rows still yields one row */
};

/* Operation codes of the node protocol. */
enum {
    SQX_OP_FETCH_CONT = -3, /* fetch continuation: status is the child's fetch result */
    SQX_OP_OPEN_CONT = -2,  /* the node's own part of open, after the child's */
    SQX_OP_DST = 1,         /* SQXDST(run-time record), then 1 on the child */
    SQX_OP_OPEN = 2,        /* open: -2 on the node, then 2 on the child */
    SQX_OP_FETCH = 3,       /* deliver the next output row */
    SQX_OP_FORWARD = 4,     /* 4 on the child, nothing else */
    SQX_OP_TERMINATE = 5,   /* release files and stores; not passed to the child */
    SQX_OP_RESET = 9,       /* 9 on the child, then prepare a new pass */
    SQX_OP_RESUME = 10      /* resume an evaluation that returned 3 */
};

/* Node statuses of the protocol besides 0 and the negative failures. */
enum {
    SQX_STATUS_NO_ROW = 1,    /* no further row */
    SQX_STATUS_SUSPENDED = 3, /* an expression evaluation was suspended */
    SQX_STATUS_INTERNAL = -1, /* finalization failed or an inconsistency */
    SQX_STATUS_SERVICE = -3,  /* a service failed, reported by a message */
    SQX_STATUS_NO_MEMORY = -4 /* a pool allocation failed */
};

/* A node routine: routine(operation, node, status) -> status. */
typedef int32_t (*SqxSumNodeRoutine)(int32_t operation, struct SqxSumNode* node, int32_t status);

#pragma pack(push, 1)

/* Execution node, built by the planner; the summary nodes only read it. */
typedef struct SqxSumNode {
    int16_t kind;                            /* 0: node kind; 127 is a sort */
    uint8_t processor_reserved_2[10];        /* 2: the processor's */
    struct SqxSumRunRecord* run;             /* 12: the node's run-time record */
    uint8_t processor_reserved_16[12];       /* 16: the processor's */
    struct SqxSumNode* child;                /* 28: the only input */
    void* condition;                         /* 32: condition for SQXEXPR, or null */
    struct SqxSumPlanList* group_columns;    /* 36: group-by column list (grouped node) */
    uint8_t processor_reserved_40[4];        /* 40: the processor's */
    void* pre_assignments;                   /* 44: SQXASGN list run before the condition */
    void* output_assignments;                /* 48: SQXASGN list run when the condition holds */
    struct SqxSumPlanList* functions;        /* 52: summary-function list */
    struct SqxSumPlanList* accum_columns;    /* 56: plain accumulator columns, or null */
    struct SqxSumPlanList* distinct_columns; /* 60: distinct accumulator columns, or null */
    void* processor_private;                 /* 64: the processor's node state (source, sort keys) */
    uint8_t processor_reserved_68[28];       /* 68: the processor's */
} SqxSumNode;

/* Run-time record, one per node, owned by the executor. */
typedef struct SqxSumRunRecord {
    uint8_t processor_reserved_0[12];   /* 0: the processor's */
    struct SqxSumExecContext* context;  /* 12: the statement's execution context */
    uint32_t flags;                     /* 16: node flags (SQXS_FLAG_) */
    uint8_t processor_reserved_20[4];   /* 20: the processor's */
    uint8_t* output_row;                /* 24: output row buffer, allocated by the parent */
    int32_t output_length;              /* 28: output row length in bytes */
    uint8_t* row_buffers[8];            /* 32: row buffer k at 32 + 4k; 1 is the input row */
    void* column_entries;               /* 64: 20-byte column entries of the output row */
    int32_t column_count;               /* 68: entries at byte 64 */
    uint8_t processor_reserved_72[16];  /* 72: the processor's */
    uint32_t distinct_word;             /* 88: last argument of SQXDCRE */
    uint8_t processor_reserved_92[24];  /* 92: the processor's */
    struct SqxSumNode* owner;           /* 116: the node owning this record */
    uint8_t processor_reserved_120[56]; /* 120: the processor's */
    void* private_block;                /* 176: SqxSumBlock, or a sort's own block */
    uint8_t processor_reserved_180[8];  /* 180: the processor's */
    int32_t executor_word;              /* 188: cleared by a summary node on reset */
    uint8_t processor_reserved_192[64]; /* 192: the processor's */
} SqxSumRunRecord;

/* Entry of the pending-operation stack. */
typedef struct SqxSumPendingOp {
    struct SqxSumPendingOp* next;     /* 0: towards the bottom, or next free entry */
    struct SqxSumNode* node;          /* 4: the node to call */
    int16_t operation;                /* 8: the operation code */
    uint8_t processor_reserved_10[2]; /* 10: the processor's */
} SqxSumPendingOp;

/* Execution context of a statement: owner of the memory pool and of the
 * pending-operation stack. */
typedef struct SqxSumExecContext {
    void* processor_state;              /* 0: the processor's statement state */
    uint8_t processor_reserved_4[556];  /* 4: the processor's */
    struct SqxSumPendingOp* top;        /* 560: top of the pending-operation stack */
    struct SqxSumPendingOp* free_list;  /* 564: entries not in use */
    uint8_t processor_reserved_568[24]; /* 568: the processor's */
} SqxSumExecContext;

/* Plan list: a count and the first ten elements in the record; elements 10
 * and up are reached with SQWGET. */
typedef struct SqxSumPlanList {
    uint8_t processor_reserved_0[20]; /* 0: the processor's */
    int16_t count;                    /* 20: number of elements */
    uint8_t processor_reserved_22[2]; /* 22: the processor's */
    void* elements[10];               /* 24: elements 0 to 9 */
    void** processor_overflow;        /* 64: elements 10 and up (SQWGET reads them) */
    uint8_t processor_reserved_68[4]; /* 68: the processor's */
} SqxSumPlanList;

/* Plan column, one element of a column or function list.  Bytes 24 to 33
 * are a value locator: offset, row-buffer index, length, type. */
typedef struct SqxSumPlanColumn {
    uint8_t processor_reserved_0[20]; /* 0: the processor's */
    struct SqxSumPlanFunc* function;  /* 20: the plan function the column belongs to */
    int32_t value_offset;             /* 24: byte offset within its row buffer */
    int16_t buffer_index;             /* 28: row buffer index k (signed) */
    int16_t value_length;             /* 30: length of the value in bytes */
    int16_t value_type;               /* 32: SQXS_TYPE_ code */
    uint8_t processor_reserved_34[6]; /* 34: the processor's */
    int16_t accum_index;              /* 40: accumulator index (function list only) */
    uint8_t processor_reserved_42[6]; /* 42: the processor's */
} SqxSumPlanColumn;

/* Plan function: one summary function or accumulation. */
typedef struct SqxSumPlanFunc {
    uint8_t processor_reserved_0[88];  /* 0: the processor's */
    uint32_t stat_word;                /* 88: low 8 bits: statistic code */
    uint32_t need;                     /* 92: SQXS_ACC_ need word of an accumulator column */
    int32_t distinct;                  /* 96: nonzero: reads a distinct accumulator */
    uint8_t processor_reserved_100[4]; /* 100: the processor's */
} SqxSumPlanFunc;

/* Bytes of a column descriptor that identify its column: two columns are
 * the same column when these bytes are equal. */
enum { SQX_DESCRIPTOR_IDENTITY = 12, SQX_DESCRIPTOR_IDENTITY_LENGTH = 8 };

/* Column entry of a run-time record's column list (record bytes 64, 68). */
typedef struct SqxSumColumnEntry {
    uint8_t* descriptor;              /* 0: column descriptor; its bytes 12-19 identify the column */
    int32_t value_offset;             /* 4: offset of the value in the row */
    int16_t processor_reserved_8;     /* 8: the processor's */
    int16_t value_length;             /* 10: length of the value in bytes */
    int16_t value_type;               /* 12: SQXS_TYPE_ code */
    uint8_t processor_reserved_14[2]; /* 14: the processor's */
    int32_t column_number;            /* 16: position of the column in its source */
} SqxSumColumnEntry;

#pragma pack(pop)

static_assert(offsetof(SqxSumNode, kind) == 0);
static_assert(offsetof(SqxSumNode, run) == 12);
static_assert(offsetof(SqxSumNode, child) == 28);
static_assert(offsetof(SqxSumNode, condition) == 32);
static_assert(offsetof(SqxSumNode, group_columns) == 36);
static_assert(offsetof(SqxSumNode, pre_assignments) == 44);
static_assert(offsetof(SqxSumNode, output_assignments) == 48);
static_assert(offsetof(SqxSumNode, functions) == 52);
static_assert(offsetof(SqxSumNode, accum_columns) == 56);
static_assert(offsetof(SqxSumNode, distinct_columns) == 60);

static_assert(offsetof(SqxSumRunRecord, context) == 12);
static_assert(offsetof(SqxSumRunRecord, flags) == 16);
static_assert(offsetof(SqxSumRunRecord, output_row) == 24);
static_assert(offsetof(SqxSumRunRecord, output_length) == 28);
static_assert(offsetof(SqxSumRunRecord, row_buffers) == 32);
static_assert(offsetof(SqxSumRunRecord, row_buffers) + 4 == 36);
static_assert(offsetof(SqxSumRunRecord, column_entries) == 64);
static_assert(offsetof(SqxSumRunRecord, column_count) == 68);
static_assert(offsetof(SqxSumRunRecord, distinct_word) == 88);
static_assert(offsetof(SqxSumRunRecord, owner) == 116);
static_assert(offsetof(SqxSumRunRecord, private_block) == 176);
static_assert(offsetof(SqxSumRunRecord, executor_word) == 188);

static_assert(offsetof(SqxSumPendingOp, next) == 0);
static_assert(offsetof(SqxSumPendingOp, node) == 4);
static_assert(offsetof(SqxSumPendingOp, operation) == 8);

static_assert(offsetof(SqxSumExecContext, top) == 560);
static_assert(offsetof(SqxSumExecContext, free_list) == 564);

static_assert(offsetof(SqxSumPlanList, count) == 20);
static_assert(offsetof(SqxSumPlanList, elements) == 24);
static_assert(sizeof(((SqxSumPlanList*)0)->elements) == 40);

static_assert(offsetof(SqxSumPlanColumn, function) == 20);
static_assert(offsetof(SqxSumPlanColumn, value_offset) == 24);
static_assert(offsetof(SqxSumPlanColumn, buffer_index) == 28);
static_assert(offsetof(SqxSumPlanColumn, value_length) == 30);
static_assert(offsetof(SqxSumPlanColumn, value_type) == 32);
static_assert(offsetof(SqxSumPlanColumn, accum_index) == 40);

static_assert(offsetof(SqxSumPlanFunc, stat_word) == 88);
static_assert(offsetof(SqxSumPlanFunc, need) == 92);
static_assert(offsetof(SqxSumPlanFunc, distinct) == 96);

static_assert(sizeof(SqxSumColumnEntry) == 20);
static_assert(offsetof(SqxSumColumnEntry, value_length) == 10);
static_assert(offsetof(SqxSumColumnEntry, value_type) == 12);
static_assert(offsetof(SqxSumColumnEntry, column_number) == 16);

#ifdef __cplusplus
}
#endif

#endif
