/*-------------------------------------------------------------------------
 * sqxsumg - the grouped summary node: statistics per group of rows, the
 * groups arriving one after the other from the child.
 *
 * The child delivers its rows ordered by the group-by keys.  The node keeps
 * the first row of the current group in a ring of two row buffers and
 * compares every further row with it (byte for byte, and with SQXSCBB when
 * the bytes differ).  While the keys agree the
 * row is accumulated (SQXSACC); the first row with other keys is copied
 * into the ring's other buffer and ends the group: the statistics are
 * finalized into their result slots (SQXSRED), the accumulators prepared
 * for the next group, the query's expressions evaluated (SQXSUM_EVALUATE,
 * with its three resume points) and the group's row delivered; the waiting
 * row then starts the next group before the fetch returns.  A group whose
 * condition is false is passed over within the same fetch.
 *
 * A sort child that only sorts (a pass-through sort: no condition, no
 * assignments, output rows laid out exactly as the rows it stores) is read
 * directly: its first row comes through the executor, every later row with
 * one SQXGSOR call, without a round trip through the pending-operation
 * stack.
 *
 * Remerge mode (SQXS_FLAG_REMERGE) delivers every detail row of a group
 * with the group's statistics.  While a group is read its rows are kept
 * either in the node's own row-block store, one group at a time, written in
 * place by the child (block: row count at byte 0, slots of slot_size bytes
 * from byte 8), or, with a pass-through sort child, left in the sort's
 * storage while the sort's read position after the group's first row is
 * saved.  After finalization a pass reads the group's rows back (from the
 * store, or from the ring buffer and then the repositioned sort) and
 * evaluates each; rejected rows are skipped within the same fetch.
 *
 * State: the node state (SqxSumNodeState, summary block at run-time record
 * byte 176) lives as long as the statement.  Fixed at open: function
 * entries, accumulator arrays, ring buffers, position records, key
 * descriptors, pass_through_sort, the row store and its sizes.  Per row:
 * rows_read, group_rows, the input row pointer, the store's slot offset.
 * Per group: the ring's current element, the accumulators, the pass
 * counters.  Phase flags: input_done (the child has ended), rereading (a
 * pass is under way), output_done (sticky until reset).  Reset restores the
 * state of a fresh open.
 *
 * INTERFACE ROUTINES
 *   SQXSUMG(-3, node, s)  fetch continuation: the child's row (or its end) arrives
 *   SQXSUMG(-2, node, s)  own part of open, after the child's open
 *   SQXSUMG(1, node, s)   SQXDST on the node, then 1 on the child
 *   SQXSUMG(2, node, s)   open: -2 on the node, then 2 on the child
 *   SQXSUMG(3, node, s)   fetch: the next group's row (or detail row in remerge), or 1
 *   SQXSUMG(4, node, s)   4 on the child, nothing else
 *   SQXSUMG(5, node, s)   terminate: release the row store and the distinct-value sets
 *   SQXSUMG(9, node, s)   reset: 9 on the child, then prepare a new pass
 *   SQXSUMG(10, node, s)  resume an evaluation that returned 3
 *   any other code        message 375-510 (insert: the code), status unchanged
 *-------------------------------------------------------------------------
 */
#include "sqxsmod.h"
#include "sqxssort.h"
#include "sqxsacc.h"
#include "sqxsumnode.h"

namespace {

/* A block of the own row store: the header (row count), then slots from
 * SQXSUMG_FIRST_SLOT. */
constexpr int32_t SQXSUMG_FIRST_SLOT = sizeof(SqxRowBlockHeader);

/* Internal error 375-536: the plan gives a group key that does not lie
 * inside the child's row (or the child has no row at all).  A fault of the
 * planner, reported as such rather than as an operation not handled. */
const int32_t SQXSUMG_MESSAGE_BAD_KEY = 536;

/* Phases of the fetch state machine (SQXSUMG_RUN). */
enum SqxSumgPhase {
    SQXSUMG_PHASE_FETCH,   /* ask the child (or the sort directly) for the next input row */
    SQXSUMG_PHASE_ARRIVED, /* the fetch result is in status: a row at the input row, or 1 */
    SQXSUMG_PHASE_SELECT,  /* remerge: choose the next row of the pass */
    SQXSUMG_PHASE_OUTPUT   /* evaluate and deliver (or reject) the current output row */
};

inline uint8_t* SQXSUMG_RING_CURRENT(const SqxSumRing& ring) { return static_cast<uint8_t*>(ring.current); }

inline uint8_t* SQXSUMG_RING_OTHER(const SqxSumRing& ring) {
    return static_cast<uint8_t*>(ring.current == ring.element[0] ? ring.element[1] : ring.element[0]);
}

/* The position ring's elements are saved sort positions. */
inline SqxSortPosition* SQXSUMG_CURRENT_POSITION(const SqxSumRing& ring) {
    return static_cast<SqxSortPosition*>(ring.current);
}
inline SqxSortPosition* SQXSUMG_OTHER_POSITION(const SqxSumRing& ring) {
    return static_cast<SqxSortPosition*>(ring.current == ring.element[0] ? ring.element[1] : ring.element[0]);
}

/* The other element becomes current. */
inline void SQXSUMG_RING_ROTATE(SqxSumRing& ring) { ring.current = SQXSUMG_RING_OTHER(ring); }

/* The row count in the header of a block of the own store. */
inline int32_t SQXSUMG_BLOCK_ROWS(const uint8_t* store_block) {
    int32_t rows;
    memcpy(&rows, store_block + offsetof(SqxRowBlockHeader, row_count), sizeof rows);
    return rows;
}

inline void SQXSUMG_SET_BLOCK_ROWS(uint8_t* store_block, int32_t rows) {
    memcpy(store_block + offsetof(SqxRowBlockHeader, row_count), &rows, sizeof rows);
}

/* Copies one child row (`length` bytes) unless source and target are the
 * same buffer. */
inline void SQXSUMG_COPY_ROW(uint8_t* target, const uint8_t* source, int32_t length) {
    if (length > 0 && target != source) memcpy(target, source, static_cast<size_t>(length));
}

/* Whether a row belongs to the current group: its keys are those of the
 * group's first row.  Keys whose bytes are all equal are equal keys, so
 * SQXSCBB (which widens and ranks each value) is asked only when some key's
 * bytes differ: then it decides, since values with other bytes may still
 * be equal keys (0 and -0, missing values of one rank). */
bool SQXSUMG_SAME_GROUP(const SqxSumBlock* block, const uint8_t* first_row, const uint8_t* row) {
    for (int32_t i = 0; i < block->key_count; ++i) {
        const SqxSumKeyDesc& key = block->key_descs[i];
        const uint8_t* a = first_row + key.key_offset;
        const uint8_t* b = row + key.key_offset;
        bool equal;
        if (key.key_length == 8) {
            uint64_t x, y;
            memcpy(&x, a, 8);
            memcpy(&y, b, 8);
            equal = x == y;
        } else {
            equal = memcmp(a, b, static_cast<size_t>(key.key_length)) == 0;
        }
        if (!equal) return SQXSCBB(first_row, row, block->key_descs, block->key_count) == 0;
    }
    return true;
}

/* The pass-through test: the sort child has no condition and no
 * assignments, and its column list matches its own child's entry by entry
 * (the column identity of the descriptor, column number, length, type and
 * value offset) and in row length.  Only then are the sort's stored rows
 * laid out exactly as its output rows, so that reading them in place
 * neither misplaces a value nor reads past a stored row.  1 or 0. */
int32_t SQXSUMG_PASS_THROUGH(SqxSumNode* sort) {
    if (sort->condition != nullptr || sort->pre_assignments != nullptr || sort->output_assignments != nullptr)
        return 0;
    SqxSumNode* grandchild = sort->child;
    if (grandchild == nullptr) return 0;
    const SqxSumRunRecord* sort_run = sort->run;
    const SqxSumRunRecord* grandchild_run = grandchild->run;
    const int32_t count = sort_run->column_count;
    if (count != grandchild_run->column_count) return 0;
    if (sort_run->output_length != grandchild_run->output_length) return 0;
    if (count > 0 && (sort_run->column_entries == nullptr || grandchild_run->column_entries == nullptr))
        return 0;
    const SqxSumColumnEntry* sort_entries = static_cast<const SqxSumColumnEntry*>(sort_run->column_entries);
    const SqxSumColumnEntry* child_entries =
        static_cast<const SqxSumColumnEntry*>(grandchild_run->column_entries);
    for (int32_t i = 0; i < count; ++i) {
        const SqxSumColumnEntry& a = sort_entries[i];
        const SqxSumColumnEntry& b = child_entries[i];
        if (a.descriptor == nullptr || b.descriptor == nullptr) return 0;
        if (memcmp(a.descriptor + SQX_DESCRIPTOR_IDENTITY, b.descriptor + SQX_DESCRIPTOR_IDENTITY,
                   SQX_DESCRIPTOR_IDENTITY_LENGTH) != 0)
            return 0;
        if (a.column_number != b.column_number || a.value_length != b.value_length ||
            a.value_type != b.value_type || a.value_offset != b.value_offset)
            return 0;
    }
    return 1;
}

/* Saves the sort child's read position into a position record: the number
 * of the storage block the sort's store holds now is written into the
 * position first, then the position is copied. */
void SQXSUMG_SAVE_POSITION(SqxSumRunRecord* child_run, SqxSortPosition* record) {
    SqxSortBlock* sort_block = static_cast<SqxSortBlock*>(child_run->private_block);
    sort_block->position.block_number = SQXBNOT(sort_block->store);
    memcpy(record, &sort_block->position, sizeof(SqxSortPosition));
}

/* Moves the sort child back to a saved position: copies the record into the
 * sort block and, when the sort's store holds another block than the
 * position names, has it fetch that block again (SQXBPNT).  0, or -3 after
 * message 375-338 when the block cannot be had. */
int32_t SQXSUMG_RESTORE_POSITION(SqxSumRunRecord* child_run, const SqxSortPosition* record) {
    SqxSortBlock* sort_block = static_cast<SqxSortBlock*>(child_run->private_block);
    memcpy(&sort_block->position, record, sizeof(SqxSortPosition));
    const uint32_t store = sort_block->store;
    const int32_t block_number = sort_block->position.block_number;
    if (SQXBNOT(store) != block_number && SQXBPNT(store, block_number) == 0) {
        ypmlog(SQXS_MESSAGE_GROUP, 338, nullptr);
        return SQX_STATUS_SERVICE;
    }
    return 0;
}

}  // namespace

/* Sets up (first = 1, at open) or restarts (first = 0, at reset) the own
 * row store: the store itself and its block size (SQXBINI, first only),
 * writing from the first block with a row count of 0 and the next slot at
 * byte 8; on the first call also the slot size (the child's row length
 * rounded up to a multiple of 8, at least 8) and the slots per block.
 * Returns 0; -4 when there is no store or no first block; -1 after message
 * 375-535 when not even one row fits into a block. */
static int32_t SQXSUMG_INIT_ROW_STORE(SqxSumBlock* block, SqxSumRunRecord* run, SqxSumRunRecord* child_run,
                                      int32_t first) {
    if (first) block->row_store = SQXBINI(run, 1, &block->block_size);
    if (block->row_store == 0) return SQX_STATUS_NO_MEMORY;
    block->store_block = SQXBW1(block->row_store, 1);
    if (block->store_block == nullptr) return SQX_STATUS_NO_MEMORY;
    SQXSUMG_SET_BLOCK_ROWS(block->store_block, 0);
    block->slot_offset = SQXSUMG_FIRST_SLOT;
    if (first) {
        const int64_t length = child_run->output_length > 0 ? child_run->output_length : 1;
        const int64_t slot_size = (length + 7) & ~static_cast<int64_t>(7);
        const int64_t rows_per_block =
            (static_cast<int64_t>(block->block_size) - SQXSUMG_FIRST_SLOT) / slot_size;
        block->slot_size = slot_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(slot_size);
        block->rows_per_block = rows_per_block > 0 ? static_cast<int32_t>(rows_per_block) : 0;
        if (block->rows_per_block == 0) {
            yebugm(SQXS_MESSAGE_GROUP, 535);
            return SQX_STATUS_INTERNAL;
        }
    }
    return 0;
}

/* Finalizes the current group and prepares the accumulators for the next:
 * the input row becomes the group's first row (the current ring buffer),
 * from which the result row takes the key values; SQXSRED writes every
 * statistic (nonzero: status -1).  Unless the input has ended, the
 * accumulators are re-initialized (SQXSISS, SQXSIDS).  The distinct-value
 * sets keep their keys across groups: with SQXS_FLAG_DISTINCT_BY_GROUP the
 * keys carry the group key, so each group counts its own values; without
 * it a value counts only in the first group of the pass where it occurs.
 * Failures are written to *status. */
static void SQXSUMG_FINISH_GROUP(SqxSumRunRecord* run, int32_t* status) {
    SqxSumBlock* block = static_cast<SqxSumBlock*>(run->private_block);
    run->row_buffers[1] = SQXSUMG_RING_CURRENT(block->row_ring);
    if (SQXSRED(block->entries, block->entry_count, block->accums, block->accum_count, block->distinct_accums,
                block->distinct_accum_count, run) != 0) {
        *status = SQX_STATUS_INTERNAL;
        return;
    }
    if (block->input_done) return;
    SQXSISS(run->context, block->accum_columns, block->accums, block->accum_count, 0);
    SQXSIDS(block->distinct_columns, block->distinct_entries, block->distinct_accums,
            block->distinct_accum_count, 0, block, run, status);
}

/* Starts the next group after a remerge pass, when more input follows.  The
 * next group's first row waits in the ring's other buffer.  Pass-through
 * sort: the ring rotates, the row is accumulated from it, the child's rows
 * go to the other buffer again and the sort moves to the position saved
 * after that row.  Own store: writing starts over at the first block, the
 * row is copied into its first slot and accumulated there, and counted.
 * group_rows becomes 1.  Failures (-3, or SQXSACC's) go to *status. */
static void SQXSUMG_NEXT_REMERGE_GROUP(SqxSumBlock* block, SqxSumRunRecord* run, SqxSumRunRecord* child_run,
                                       int32_t* status) {
    if (block->pass_through_sort) {
        SQXSUMG_RING_ROTATE(block->row_ring);
        SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_CURRENT(block->row_ring));
        SQXSACC(block->accums, block->accum_count, block->distinct_accums, block->distinct_accum_count, run,
                status);
        if (*status < 0) return;
        SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_OTHER(block->row_ring));
        SQXSUMG_RING_ROTATE(block->position_ring);
        if (SQXSUMG_RESTORE_POSITION(child_run, SQXSUMG_CURRENT_POSITION(block->position_ring)) < 0) {
            *status = SQX_STATUS_SERVICE;
            return;
        }
        block->group_rows = 1;
        return;
    }
    block->store_block = SQXBW1(block->row_store, 1);
    if (block->store_block == nullptr) {
        *status = SQX_STATUS_SERVICE;
        return;
    }
    block->slot_offset = SQXSUMG_FIRST_SLOT;
    uint8_t* slot = block->store_block + SQXSUMG_FIRST_SLOT;
    SQXSUM_SET_INPUT_ROW(run, child_run, slot);
    SQXSUMG_RING_ROTATE(block->row_ring);
    SQXSUMG_COPY_ROW(slot, SQXSUMG_RING_CURRENT(block->row_ring), child_run->output_length);
    SQXSACC(block->accums, block->accum_count, block->distinct_accums, block->distinct_accum_count, run,
            status);
    if (*status < 0) return;
    SQXSUMG_SET_BLOCK_ROWS(block->store_block, 1);
    block->group_rows = 1;
    block->slot_offset += block->slot_size;
}

namespace {

/* Starts the next group outside remerge mode: the row waiting in the ring's
 * other buffer is accumulated, the ring rotates so that it is the group's
 * first row, and the child's next row goes to the new other buffer.  0 or
 * SQXSACC's negative status. */
int32_t SQXSUMG_NEXT_ORDINARY_GROUP(SqxSumBlock* block, SqxSumRunRecord* run, SqxSumRunRecord* child_run,
                                    int32_t status) {
    SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_OTHER(block->row_ring));
    SQXSACC(block->accums, block->accum_count, block->distinct_accums, block->distinct_accum_count, run,
            &status);
    if (status < 0) return status;
    SQXSUMG_RING_ROTATE(block->row_ring);
    SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_OTHER(block->row_ring));
    block->group_rows = 1;
    block->rows_read += 1;
    return status;
}

/* Own row store: makes the next slot the child's output row buffer and the
 * input row, writing the block away and taking the next one when the block
 * is full.  0, or -3 when no next block can be had. */
int32_t SQXSUMG_PLACE_ROW(SqxSumBlock* block, SqxSumRunRecord* run, SqxSumRunRecord* child_run) {
    if (SQXSUMG_BLOCK_ROWS(block->store_block) == block->rows_per_block) {
        SQXBWRT(block->row_store);
        block->store_block = SQXBWNX(block->row_store);
        if (block->store_block == nullptr) return SQX_STATUS_SERVICE;
        block->slot_offset = SQXSUMG_FIRST_SLOT;
        SQXSUMG_SET_BLOCK_ROWS(block->store_block, 0);
    }
    SQXSUM_SET_INPUT_ROW(run, child_run, block->store_block + block->slot_offset);
    block->slot_offset += block->slot_size;
    return 0;
}

/* Prepares the pass over a finished group.  At a group break the sort
 * position after the next group's first row is saved first; then the sort
 * moves back to the position after this group's first row.  The own store
 * writes its block away and reads from its first block.  Then the pass
 * counters are set.  0 or -3. */
int32_t SQXSUMG_PREPARE_PASS(SqxSumBlock* block, SqxSumRunRecord* child_run, bool at_group_break) {
    if (block->pass_through_sort) {
        if (at_group_break) SQXSUMG_SAVE_POSITION(child_run, SQXSUMG_OTHER_POSITION(block->position_ring));
        if (SQXSUMG_RESTORE_POSITION(child_run, SQXSUMG_CURRENT_POSITION(block->position_ring)) < 0)
            return SQX_STATUS_SERVICE;
    } else {
        SQXBWRT(block->row_store);
        block->store_block = SQXBR1(block->row_store);
        if (block->store_block == nullptr) return SQX_STATUS_SERVICE;
        block->block_rows_read = 0;
        block->slot_offset = SQXSUMG_FIRST_SLOT;
    }
    block->reread_done = 0;
    block->reread_total = block->group_rows;
    block->rereading = 1;
    return 0;
}

/* Selects the next row of a pass as the input row.  Pass-through sort: the
 * group's first row from the ring buffer, every later one from the sort
 * (SQXGSOR; its result becomes the status, and an end of the sorted rows
 * inside a pass means they cannot be read again: message 375-338, -3).
 * Own store: the next counted slot, moving to the next block when this
 * one's rows are read (-3 when there is none).  Returns the status. */
int32_t SQXSUMG_SELECT_ROW(SqxSumBlock* block, SqxSumRunRecord* run, SqxSumRunRecord* child_run,
                           int32_t status) {
    if (block->pass_through_sort) {
        if (block->reread_done == 0) {
            SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_CURRENT(block->row_ring));
            return status;
        }
        status = SQXGSOR(child_run->private_block, SQXSUM_INPUT_ROW_FIELD(run));
        if (status < 0) return status;
        if (status == SQX_STATUS_NO_ROW) {
            ypmlog(SQXS_MESSAGE_GROUP, 338, nullptr);
            return SQX_STATUS_SERVICE;
        }
        return status;
    }
    block->block_rows_read += 1;
    if (block->block_rows_read > SQXSUMG_BLOCK_ROWS(block->store_block)) {
        block->store_block = SQXBRNX(block->row_store);
        if (block->store_block == nullptr) return SQX_STATUS_SERVICE;
        block->slot_offset = SQXSUMG_FIRST_SLOT;
        block->block_rows_read = 1;
    }
    run->row_buffers[1] = block->store_block + block->slot_offset;
    block->slot_offset += block->slot_size;
    return status;
}

/* The fetch state machine, entered at `phase`: FETCH from a fetch, ARRIVED
 * from the fetch continuation, SELECT from a fetch during a pass, OUTPUT
 * on resumption (with `resume` the resume point).  It runs until a row is
 * delivered (the status), the input is exhausted (1), an evaluation is
 * suspended (3), control must go to the child through the executor (the
 * status, with -3 on this node and 3 on the child scheduled), or a failure
 * (negative).  Rejected groups and rejected rows of a pass, and the rows
 * read directly from a pass-through sort, loop inside the same call. */
int32_t SQXSUMG_RUN(SqxSumNode* node, SqxSumNodeState* state, SqxSumgPhase phase, int32_t status,
                    char resume) {
    SqxSumBlock* block = &state->block;
    SqxSumRunRecord* run = node->run;
    SqxSumRunRecord* child_run = node->child->run;
    const int32_t row_length = child_run->output_length;
    for (;;) {
        switch (phase) {
        case SQXSUMG_PHASE_FETCH:
            if (block->pass_through_sort) {
                if (block->sort_first_fetch) {
                    block->sort_first_fetch = 0;
                    return SQXSUM_SCHEDULE_PAIR(run->context, node, SQX_OP_FETCH_CONT, child_run->owner,
                                                SQX_OP_FETCH, status);
                }
                status = SQXGSOR(child_run->private_block, SQXSUM_INPUT_ROW_FIELD(run));
                if (status < 0) return status;
                phase = SQXSUMG_PHASE_ARRIVED;
                break;
            }
            if (block->remerge) {
                const int32_t placed = SQXSUMG_PLACE_ROW(block, run, child_run);
                if (placed < 0) return placed;
            }
            return SQXSUM_SCHEDULE_PAIR(run->context, node, SQX_OP_FETCH_CONT, node->child, SQX_OP_FETCH,
                                        status);

        case SQXSUMG_PHASE_ARRIVED:
            if (status == SQX_STATUS_NO_ROW) {
                status = 0;
                block->input_done = 1;
                if (block->rows_read == 0) {
                    if ((block->flags & SQXS_FLAG_EMPTY_ROW) == 0) {
                        block->output_done = 1;
                        return SQX_STATUS_NO_ROW;
                    }
                    SQXSUMG_FINISH_GROUP(run, &status);
                    if (status < 0) return status;
                    phase = SQXSUMG_PHASE_OUTPUT;
                    break;
                }
                if (block->remerge) {
                    const int32_t prepared = SQXSUMG_PREPARE_PASS(block, child_run, false);
                    if (prepared < 0) return prepared;
                    SQXSUMG_FINISH_GROUP(run, &status);
                    if (status < 0) return status;
                    phase = SQXSUMG_PHASE_SELECT;
                    break;
                }
                SQXSUMG_FINISH_GROUP(run, &status);
                if (status < 0) return status;
                phase = SQXSUMG_PHASE_OUTPUT;
                break;
            }
            if (block->rows_read > 0 &&
                !SQXSUMG_SAME_GROUP(block, SQXSUMG_RING_CURRENT(block->row_ring), run->row_buffers[1])) {
                /* Group break: keep the new row, finish the group. */
                SQXSUMG_COPY_ROW(SQXSUMG_RING_OTHER(block->row_ring), run->row_buffers[1], row_length);
                SQXSUMG_FINISH_GROUP(run, &status);
                if (status < 0) return status;
                if (!block->remerge) {
                    phase = SQXSUMG_PHASE_OUTPUT;
                    break;
                }
                const int32_t prepared = SQXSUMG_PREPARE_PASS(block, child_run, true);
                if (prepared < 0) return prepared;
                phase = SQXSUMG_PHASE_SELECT;
                break;
            }
            if (block->remerge && block->rows_read == 0) {
                if (block->pass_through_sort)
                    SQXSUMG_SAVE_POSITION(child_run, SQXSUMG_CURRENT_POSITION(block->position_ring));
                else
                    SQXSUMG_COPY_ROW(SQXSUMG_RING_CURRENT(block->row_ring),
                                     block->store_block + SQXSUMG_FIRST_SLOT, row_length);
            }
            block->rows_read += 1;
            block->group_rows += 1;
            if (block->remerge && !block->pass_through_sort)
                SQXSUMG_SET_BLOCK_ROWS(block->store_block, SQXSUMG_BLOCK_ROWS(block->store_block) + 1);
            /* Plain accumulators alone (the usual case) are added in line. */
            if (block->distinct_accum_count <= 0) {
                SQXS_ACCUMULATE_PLAIN_IN_LINE(block->accums, block->accum_count, run);
            } else {
                SQXSACC(block->accums, block->accum_count, block->distinct_accums,
                        block->distinct_accum_count, run, &status);
                if (status < 0) return status;
            }
            if (block->group_rows == 1 && (block->pass_through_sort || !block->remerge))
                SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_OTHER(block->row_ring));
            phase = SQXSUMG_PHASE_FETCH;
            break;

        case SQXSUMG_PHASE_SELECT:
            status = SQXSUMG_SELECT_ROW(block, run, child_run, status);
            if (status < 0) return status;
            phase = SQXSUMG_PHASE_OUTPUT;
            break;

        case SQXSUMG_PHASE_OUTPUT: {
            const int32_t outcome = SQXSUM_EVALUATE(node, state, resume);
            resume = 0;
            if (outcome < 0) return outcome;
            if (outcome == SQXSUM_ROW_SUSPENDED) return SQX_STATUS_SUSPENDED;
            if (outcome == SQXSUM_ROW_DELIVERED) {
                if (block->rows_read == 0) { /* the row of an empty input */
                    block->output_done = 1;
                    return status;
                }
                if (block->remerge) {
                    if (block->rereading) {
                        block->reread_done += 1;
                        if (block->reread_done == block->reread_total) block->rereading = 0;
                    }
                    if (block->rereading) return status;
                    if (block->input_done) {
                        block->output_done = 1;
                        return status;
                    }
                    SQXSUMG_NEXT_REMERGE_GROUP(block, run, child_run, &status);
                    return status;
                }
                if (block->input_done) {
                    block->output_done = 1;
                    return status;
                }
                return SQXSUMG_NEXT_ORDINARY_GROUP(block, run, child_run, status);
            }
            /* Rejected: move on within this call. */
            if (block->rows_read == 0) {
                block->output_done = 1;
                return SQX_STATUS_NO_ROW;
            }
            if (block->remerge) {
                block->reread_done += 1;
                if (block->reread_done != block->reread_total) {
                    phase = SQXSUMG_PHASE_SELECT;
                    break;
                }
                block->rereading = 0;
                if (block->input_done) {
                    block->output_done = 1;
                    return SQX_STATUS_NO_ROW;
                }
                SQXSUMG_NEXT_REMERGE_GROUP(block, run, child_run, &status);
                if (status < 0) return status;
                phase = SQXSUMG_PHASE_FETCH;
                break;
            }
            if (block->input_done) {
                block->output_done = 1;
                return SQX_STATUS_NO_ROW;
            }
            status = SQXSUMG_NEXT_ORDINARY_GROUP(block, run, child_run, status);
            if (status < 0) return status;
            phase = SQXSUMG_PHASE_FETCH;
            break;
        }
        }
    }
}

/* Fetch (3): 1 after the last row; while an evaluation is suspended,
 * abandons it and evaluates the same group's (or detail) row again from its
 * pre-assignments; a pass under way continues with its next row; otherwise
 * the next input row is fetched. */
int32_t SQXSUMG_FETCH(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    if (state->block.output_done) return SQX_STATUS_NO_ROW;
    if (state->suspended) {
        SQXSUM_ABANDON_EVALUATION(node->run, state);
        return SQXSUMG_RUN(node, state, SQXSUMG_PHASE_OUTPUT, status, '1');
    }
    if (state->block.rereading && state->block.rows_read > 0)
        return SQXSUMG_RUN(node, state, SQXSUMG_PHASE_SELECT, status, 0);
    return SQXSUMG_RUN(node, state, SQXSUMG_PHASE_FETCH, status, 0);
}

/* Own part of open (-2), after the child has opened: node state, function
 * entries, ring buffers, the pass-through test of a sort child, the remerge
 * storage (position records or own row store), key descriptors, the
 * accumulators (SQXSCIN), and the child's row buffer prepared (SQXMBUF).
 * Returns the status; -4 when storage runs out; -3 when SQXMBUF fails; -1
 * when the keys cannot be read from the child's rows (internal error
 * 375-536) or no row fits into a store block (375-535); SQXSCIN's negative
 * status. */
int32_t SQXSUMG_OPEN(SqxSumNode* node, int32_t status) {
    SqxSumRunRecord* run = node->run;
    SqxSumNode* child = node->child;
    SqxSumRunRecord* child_run = child->run;
    SqxSumExecContext* context = run->context;
    const int32_t row_length = child_run->output_length;

    SqxSumNodeState* state = nullptr;
    if (SQXSUM_OPEN_BLOCK(node, &state) < 0) return SQX_STATUS_NO_MEMORY;
    SqxSumBlock* block = &state->block;

    if (row_length != 0) {
        for (int element = 0; element < 2; ++element) {
            block->row_ring.element[element] = SQLMEM(context, row_length, 0);
            if (block->row_ring.element[element] == nullptr) return SQX_STATUS_NO_MEMORY;
        }
        block->row_ring.current = block->row_ring.element[0];
    }
    block->key_count = SQXSUM_LIST_COUNT(node->group_columns);
    if (block->key_count > 0 && row_length <= 0) {
        yebugm(SQXS_MESSAGE_GROUP, SQXSUMG_MESSAGE_BAD_KEY); /* keys, but no child row to hold them */
        return SQX_STATUS_INTERNAL;
    }

    if (child->kind == SQX_NODE_KIND_SORT) {
        block->sort_first_fetch = 1;
        block->pass_through_sort = SQXSUMG_PASS_THROUGH(child);
    }

    if ((block->flags & SQXS_FLAG_REMERGE) != 0) {
        block->remerge = 1;
        if (block->pass_through_sort) {
            for (int element = 0; element < 2; ++element) {
                block->position_ring.element[element] = SQLMEM(context, sizeof(SqxSortPosition), 0);
                if (block->position_ring.element[element] == nullptr) return SQX_STATUS_NO_MEMORY;
            }
            block->position_ring.current = block->position_ring.element[0];
        } else {
            const int32_t initialized = SQXSUMG_INIT_ROW_STORE(block, run, child_run, 1);
            if (initialized != 0) return initialized;
        }
    }

    if (block->key_count > 0) {
        block->key_descs = static_cast<SqxSumKeyDesc*>(
            SQLMEM(context, block->key_count * static_cast<int32_t>(sizeof(SqxSumKeyDesc)), 0));
        if (block->key_descs == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    for (int32_t i = 0; i < block->key_count; ++i) {
        const SqxSumPlanColumn* column =
            static_cast<const SqxSumPlanColumn*>(SQXS_LIST_GET(node->group_columns, i));
        SqxSumKeyDesc* key = &block->key_descs[i];
        key->key_offset = column->value_offset;
        key->key_length = column->value_length;
        key->key_type = column->value_type;
        if (key->key_offset < 0 || key->key_length < 0 ||
            static_cast<int64_t>(key->key_offset) + key->key_length > row_length) {
            yebugm(SQXS_MESSAGE_GROUP, SQXSUMG_MESSAGE_BAD_KEY); /* a key outside the child's row */
            return SQX_STATUS_INTERNAL;
        }
        block->group_key_length += key->key_length;
    }

    status = SQXSCIN(block, run, 1, status);
    if (status < 0) return status;

    if (row_length > 0) {
        SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_CURRENT(block->row_ring));
        if (SQXMBUF(child_run->output_row, child_run->column_entries, child_run->column_count) != 0)
            return SQX_STATUS_SERVICE;
    }
    return status;
}

/* Resume (10): continues a suspended evaluation at resume_point; without a
 * suspension pending it acts as a fetch.  A negative status is returned
 * unchanged. */
int32_t SQXSUMG_RESUME(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    if (status < 0) return status;
    if (!state->suspended) return SQXSUMG_FETCH(node, state, status);
    state->suspended = 0;
    return SQXSUMG_RUN(node, state, SQXSUMG_PHASE_OUTPUT, status, state->block.resume_point);
}

/* Reset (9): schedules 9 on the child, empties the distinct-value sets,
 * clears counters and phase flags, abandons a suspended evaluation,
 * restarts the own row store, re-arms the
 * first fetch of a sort child, re-initializes the accumulators and prepares
 * the first ring buffer again: the node is then as after open (both rings
 * back at their first element).  Returns the status, -4 when no stack entry
 * or no first store block can be had, -3 when SQXMBUF fails, or the
 * engine's negative status. */
int32_t SQXSUMG_RESET(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    SqxSumRunRecord* run = node->run;
    SqxSumRunRecord* child_run = node->child->run;
    if (SQXSUM_SCHEDULE(run->context, node->child, SQX_OP_RESET) < 0) return SQX_STATUS_NO_MEMORY;
    run->executor_word = 0;
    if (state == nullptr) return status; /* never opened: nothing of its own to reset */
    SqxSumBlock* block = &state->block;
    status = SQXSPDS(run->context, block, status);
    if (status < 0) return status;
    block->rereading = 0;
    block->output_done = 0;
    block->input_done = 0;
    block->group_rows = 0;
    block->rows_read = 0;
    block->reread_total = 0;
    block->reread_done = 0;
    block->block_rows_read = 0;
    SQXSUM_ABANDON_EVALUATION(run, state);
    block->row_ring.current = block->row_ring.element[0];
    block->position_ring.current = block->position_ring.element[0];
    if (node->child->kind == SQX_NODE_KIND_SORT) block->sort_first_fetch = 1;
    if (block->remerge && !block->pass_through_sort) {
        const int32_t restarted = SQXSUMG_INIT_ROW_STORE(block, run, child_run, 0);
        if (restarted != 0) return restarted;
    }
    status = SQXSCIN(block, run, 0, status);
    if (status < 0) return status;
    if (child_run->output_length > 0) {
        SQXSUM_SET_INPUT_ROW(run, child_run, SQXSUMG_RING_CURRENT(block->row_ring));
        if (SQXMBUF(child_run->output_row, child_run->column_entries, child_run->column_count) != 0)
            return SQX_STATUS_SERVICE;
    }
    return status;
}

/* Terminate (5): releases the own row store and the distinct-value sets.
 * A node never opened returns the status unchanged; otherwise SQXSCDS's
 * result (0 or -3). */
int32_t SQXSUMG_TERMINATE(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
    if (state == nullptr) return status;
    SqxSumBlock* block = &state->block;
    if (block->row_store != 0) {
        SQXBTRM(block->row_store);
        block->row_store = 0;
    }
    return SQXSCDS(node->run->context, block->distinct_accum_count, block->distinct_entries);
}

}  // namespace

/* The node's own routines, for the shared dispatch. */
struct SQXSUMG_ROUTINES {
    static constexpr int32_t MESSAGE = 510;
    static int32_t open(SqxSumNode* node, int32_t status) { return SQXSUMG_OPEN(node, status); }
    static int32_t fetch(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMG_FETCH(node, state, status);
    }
    static int32_t fetch_cont(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMG_RUN(node, state, SQXSUMG_PHASE_ARRIVED, status, 0);
    }
    static int32_t resume(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMG_RESUME(node, state, status);
    }
    static int32_t reset(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMG_RESET(node, state, status);
    }
    static int32_t terminate(SqxSumNode* node, SqxSumNodeState* state, int32_t status) {
        return SQXSUMG_TERMINATE(node, state, status);
    }
};

/* The grouped summary node's routine (entry 2 of the module's vector):
 * dispatches on the operation code as the interface list above gives it.
 * A code it does not handle is answered without touching the node.  A
 * null node (or one without its run-time record or child), and a fetch,
 * continuation or resume on a node never opened, report message 510 and
 * return -1. */
extern "C" int32_t SQXSUMG(int32_t operation, void* node_word, int32_t status) {
    return SQXSUM_DISPATCH<SQXSUMG_ROUTINES>(operation, node_word, status);
}
