/* sqxsacc.h - the accumulation of one row into settled accumulators, in
 * line: what SQXSACC (sqxsumc) does for every plain accumulator, shared
 * with the ungrouped node, which calls it once per input row without the
 * call into the engine.  Private to the module.
 */
#ifndef SQXSACC_H
#define SQXSACC_H

#include <emmintrin.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <utility>

#include "sqxsum.h"

/* DBL_MAX, written out as the largest finite double. */
inline constexpr double SQXS_DBL_MAX = 1.7976931348623157e+308;
/* R: the largest double whose square is still finite (0x5FEFFFFFFFFFFFFF). */
inline constexpr double SQXS_ROOT_DBL_MAX = 1.3407807929942596e+154;

/* Row buffer k of a run-time record: the pointer at record byte 32 + 4k
 * (k is signed; the record is read as the wire format it is). */
inline uint8_t* SQXS_ROW_BUFFER(const SqxSumRunRecord* run, int32_t index) {
    uint8_t* buffer;
    memcpy(&buffer, reinterpret_cast<const uint8_t*>(run) + 32 + 4 * index, sizeof buffer);
    return buffer;
}

/* The 8 bytes at `address` (any alignment) as a double, loaded straight
 * into a floating-point register: a byte copy through integer registers
 * would make the next floating-point load of it wait for the store. */
inline double SQXS_LOAD_DOUBLE(const uint8_t* address) {
    return _mm_cvtsd_f64(_mm_castsi128_pd(_mm_loadu_si64(address)));
}

/* The missing test of SQXS_IS_MISSING (all exponent bits ones: the
 * infinities and NaNs) done in the floating-point unit: exactly those values
 * fail |x| <= DBL_MAX.  Keeps the hot path out of the integer registers. */
inline bool SQXS_VALUE_MISSING(double x) { return !(fabs(x) <= SQXS_DBL_MAX); }

/* The guarded addition of v to *sum: an overflow when v >= 0 and
 * DBL_MAX - |v| < S, or when v < 0 and |v| - DBL_MAX > S.  Since
 * |v| - DBL_MAX is exactly -(DBL_MAX - |v|), both tests are "S, negated for
 * a negative v, exceeds DBL_MAX - |v|" (a v of -0.0 leaves DBL_MAX as the
 * room, which no finite S exceeds, as with the v >= 0 test); the sign is
 * applied by an exact multiplication, so no branch depends on the data.  On
 * overflow the sum keeps its value and 0 is returned; otherwise 1.
 * (When DBL_MAX - |v| rounds up, an S equal to it can still round to an
 * infinity; finalization treats an infinite sum as one that cannot be
 * formed.) */
inline int SQXS_GUARDED_ADD(double* sum, double v) {
    const double s = *sum;
    const double room = SQXS_DBL_MAX - fabs(v);
    if (s * copysign(1.0, v) > room) return 0;
    *sum = s + v;
    return 1;
}

/* Whether an accumulator is settled: an 8-byte numeric column whose needed
 * quantities have all seen their first value and none of whose sums has
 * overflowed.  Its updates then reduce to those of SQXS_ADD (below).  The
 * length and the type are read as one word. */
inline bool SQXS_IS_SETTLED(const SqxSumAccum* accum) {
    uint32_t shape;
    memcpy(&shape, &accum->value_length, 4);
    const uint32_t numeric_8 = (static_cast<uint32_t>(SQXS_TYPE_NUMERIC) << 16) | 8u;
    return ((shape ^ numeric_8) | (accum->pending & accum->need) | accum->status) == 0;
}
static_assert(offsetof(SqxSumAccum, value_type) == offsetof(SqxSumAccum, value_length) + 2);

/* The updates of a settled accumulator for a nonmissing value x, those of
 * SQXS_ADD_VALUE in the same order, without its pending and status tests:
 * with no needed quantity pending and no overflow yet they reduce to
 * these.  Each quantity is tested in the need word; with a constant word
 * the tests fold away. */
__attribute__((always_inline)) inline void SQXS_ADD_NONMISSING_TESTED(SqxSumAccum* accum, double x,
                                                                      uint32_t need) {
    if (need & SQXS_ACC_NONMISSING) accum->nonmissing_count += 1.0;
    if (need & SQXS_ACC_MAXIMUM) {
        const double high = accum->maximum;
        accum->maximum = x > high ? x : high;
    }
    if (need & SQXS_ACC_MINIMUM) {
        const double low = accum->minimum;
        accum->minimum = x < low ? x : low;
    }
    if (need & SQXS_ACC_MOMENT_COUNT) accum->moment_count += 1.0;
    /* d stays 0 without the deviation sum, as in SQXS_ADD_VALUE. */
    double d = 0.0;
    if (need & SQXS_ACC_DEV_SUM) {
        d = x - accum->shift;
        if (__builtin_expect(!SQXS_GUARDED_ADD(&accum->dev_sum, d), 0)) accum->status |= SQXS_ACC_DEV_SUM;
    }
    if (need & SQXS_ACC_DEV_SQ_SUM) {
        if (__builtin_expect(fabs(d) > SQXS_ROOT_DBL_MAX, 0)) {
            accum->status |= SQXS_ACC_DEV_SQ_SUM;
        } else if (__builtin_expect(!SQXS_GUARDED_ADD(&accum->dev_sq_sum, d * d), 0)) {
            accum->status |= SQXS_ACC_DEV_SQ_SUM;
        }
    }
    if (need & SQXS_ACC_SUM) {
        if (__builtin_expect(!SQXS_GUARDED_ADD(&accum->sum, x), 0)) accum->status |= SQXS_ACC_SUM;
    }
}

/* SQXS_ADD_NONMISSING_TESTED for one need word, out of line: one
 * instance per combination of the need bits that act on a nonmissing
 * value (SQXS_NONMISSING_ADDS), so that no test of the word is left in a
 * row's path. */
template <uint32_t NEED>
__attribute__((regparm(2), optimize("no-tree-slp-vectorize"))) inline void SQXS_ADD_NONMISSING(
    SqxSumAccum* accum, const uint8_t* value) {
    SQXS_ADD_NONMISSING_TESTED(accum, SQXS_LOAD_DOUBLE(value), NEED);
}

/* The seven need bits that act on a nonmissing value, packed into an index
 * of 0 to 127: NONMISSING (0x2) to bit 0, MAXIMUM, MINIMUM and
 * MOMENT_COUNT (0x8 to 0x20) to bits 1 to 3, DEV_SUM, DEV_SQ_SUM and SUM
 * (0x80 to 0x200) to bits 4 to 6.  SHIFT acts only while pending. */
constexpr uint32_t SQXS_NONMISSING_INDEX(uint32_t need) {
    return ((need >> 1) & 0x1u) | ((need >> 2) & 0xEu) | ((need >> 3) & 0x70u);
}
constexpr uint32_t SQXS_NONMISSING_NEED(uint32_t index) {
    return ((index & 0x1u) << 1) | ((index & 0xEu) << 2) | ((index & 0x70u) << 3);
}
static_assert(SQXS_NONMISSING_INDEX(SQXS_ACC_ALL) == 127 &&
              SQXS_NONMISSING_NEED(127) ==
                  (SQXS_ACC_ALL & ~(SQXS_ACC_ROWS | SQXS_ACC_MISSING | SQXS_ACC_SHIFT)));

typedef __attribute__((regparm(2))) void (*SqxsNonmissingAdd)(SqxSumAccum* accum, const uint8_t* value);

template <size_t... INDEX>
constexpr std::array<SqxsNonmissingAdd, sizeof...(INDEX)> SQXS_MAKE_NONMISSING_ADDS(
    std::index_sequence<INDEX...>) {
    return {&SQXS_ADD_NONMISSING<SQXS_NONMISSING_NEED(INDEX)>...};
}

/* SQXS_ADD_NONMISSING for every combination of its need bits. */
inline constexpr std::array<SqxsNonmissingAdd, 128> SQXS_NONMISSING_ADDS =
    SQXS_MAKE_NONMISSING_ADDS(std::make_index_sequence<128>());

/* The settled path of SQXS_ADD with the need word as a template argument,
 * all in line. */
template <uint32_t NEED>
__attribute__((always_inline)) inline void SQXS_ADD_SETTLED(SqxSumAccum* accum, const uint8_t* value) {
    const double x = SQXS_LOAD_DOUBLE(value);
    if (NEED & SQXS_ACC_ROWS) accum->row_count += 1.0;
    if (SQXS_VALUE_MISSING(x)) {
        if (NEED & SQXS_ACC_MISSING) accum->missing_count += 1.0;
        return;
    }
    SQXS_ADD_NONMISSING<NEED & ~(SQXS_ACC_ROWS | SQXS_ACC_MISSING | SQXS_ACC_SHIFT)>(accum, value);
}

/* Adds one value to an accumulator.  A settled accumulator, whatever its
 * need word, takes the fast path: the row count, then for a missing value
 * only the missing count (its extremes hold nonmissing values already, or
 * are not kept), for a nonmissing one the instance of SQXS_ADD_NONMISSING
 * for its need word.  The pending and missing-extremes words do not change
 * there.  Every other accumulator takes the general routine.  Both give the
 * same bits; the engine tests hold them against each other for every need
 * word. */
__attribute__((always_inline)) inline void SQXS_ADD(SqxSumAccum* accum, const uint8_t* value) {
    if (__builtin_expect(!SQXS_IS_SETTLED(accum), 0)) {
        SQXS_ADD_VALUE(accum, accum->value_type, accum->need, accum->value_length, value);
        return;
    }
    const uint32_t need = accum->need;
    if (need == SQXS_ACC_ALL) { /* the most common word: everything in line */
        SQXS_ADD_SETTLED<SQXS_ACC_ALL>(accum, value);
        return;
    }
    const double x = SQXS_LOAD_DOUBLE(value);
    if (need & SQXS_ACC_ROWS) accum->row_count += 1.0;
    if (SQXS_VALUE_MISSING(x)) {
        if (need & SQXS_ACC_MISSING) accum->missing_count += 1.0;
        return;
    }
    SQXS_NONMISSING_ADDS[SQXS_NONMISSING_INDEX(need)](accum, value);
}

/* Adds the current row to every plain accumulator, from index 0 up, as
 * SQXS_ADD does, with the updates of a nonmissing value in line and the
 * need word tested per quantity: the tests go the same way on every row,
 * and cost less than the call of an instance.  The word of every
 * quantity keeps its instance: all its updates in line, beside the
 * general one, would crowd the eight vector registers into spills.  The
 * ungrouped node's row path. */
__attribute__((always_inline)) inline void SQXS_ACCUMULATE_PLAIN_IN_LINE(SqxSumAccum* accums,
                                                                         int32_t accum_count,
                                                                         const SqxSumRunRecord* run) {
    for (int32_t i = 0; i < accum_count; ++i) {
        SqxSumAccum* accum = &accums[i];
        const uint8_t* value = SQXS_ROW_BUFFER(run, accum->buffer_index) + accum->value_offset;
        if (__builtin_expect(!SQXS_IS_SETTLED(accum), 0)) {
            SQXS_ADD_VALUE(accum, accum->value_type, accum->need, accum->value_length, value);
            continue;
        }
        const uint32_t need = accum->need;
        const double x = SQXS_LOAD_DOUBLE(value);
        if (need & SQXS_ACC_ROWS) accum->row_count += 1.0;
        if (SQXS_VALUE_MISSING(x)) {
            if (need & SQXS_ACC_MISSING) accum->missing_count += 1.0;
            continue;
        }
        if (need == SQXS_ACC_ALL) {
            SQXS_NONMISSING_ADDS[SQXS_NONMISSING_INDEX(SQXS_ACC_ALL)](accum, value);
            continue;
        }
        SQXS_ADD_NONMISSING_TESTED(accum, x, need);
    }
}

/* Adds the current row to every plain accumulator, from index 0 up. */
__attribute__((always_inline)) inline void SQXS_ACCUMULATE_PLAIN(SqxSumAccum* accums, int32_t accum_count,
                                                                 const SqxSumRunRecord* run) {
    for (int32_t i = 0; i < accum_count; ++i) {
        SqxSumAccum* accum = &accums[i];
        SQXS_ADD(accum, SQXS_ROW_BUFFER(run, accum->buffer_index) + accum->value_offset);
    }
}

#endif
