/* sqxsstat.h - the summary module's plan contract shared by the module, the
 * planner, the tests and the benchmarks: the accumulator bit words (what an
 * accumulator keeps, and which of its sums overflowed or wait for their
 * first value) and the statistic codes of a function entry's statistic word.
 */
#ifndef SQXSSTAT_H
#define SQXSSTAT_H

#include <stdint.h>

/* ---- accumulator bit words -------------------------------------------------- */

/* The same bit values serve the need, pending, status and missing_extremes
 * words. */
enum : uint32_t {
    SQXS_ACC_ROWS = 0x1,           /* row_count */
    SQXS_ACC_NONMISSING = 0x2,     /* nonmissing_count */
    SQXS_ACC_MISSING = 0x4,        /* missing_count */
    SQXS_ACC_MAXIMUM = 0x8,        /* maximum or char_max */
    SQXS_ACC_MINIMUM = 0x10,       /* minimum or char_min */
    SQXS_ACC_MOMENT_COUNT = 0x20,  /* moment_count */
    SQXS_ACC_SHIFT = 0x40,         /* shift */
    SQXS_ACC_DEV_SUM = 0x80,       /* dev_sum */
    SQXS_ACC_DEV_SQ_SUM = 0x100,   /* dev_sq_sum */
    SQXS_ACC_SUM = 0x200,          /* sum */
    SQXS_ACC_PENDING_INIT = 0x3F8, /* the sums that start from their first value */
    SQXS_ACC_ALL = 0x3FF           /* every quantity: counts, extremes, moments, sum */
};

/* ---- statistic codes (low 8 bits of a statistic word) ----------------------- */

enum {
    SQXS_STAT_ROW_COUNT = 0,
    SQXS_STAT_NONMISSING_COUNT = 1,
    SQXS_STAT_MISSING_COUNT = 2,
    SQXS_STAT_MEAN = 3,
    SQXS_STAT_STD_DEVIATION = 4,
    SQXS_STAT_MAXIMUM = 5,
    SQXS_STAT_MINIMUM = 6,
    SQXS_STAT_RANGE = 7,
    SQXS_STAT_SUM = 8,
    SQXS_STAT_VARIANCE = 9,
    SQXS_STAT_UNCORRECTED_SS = 10,
    SQXS_STAT_CORRECTED_SS = 11,
    SQXS_STAT_COEFF_OF_VARIATION = 12,
    SQXS_STAT_STD_ERROR = 13,
    SQXS_STAT_T_STATISTIC = 14,
    SQXS_STAT_T_PROBABILITY = 15,
    SQXS_STAT_MOMENT_COUNT = 16,
    SQXS_STAT_CODE_COUNT = 17 /* codes 17 to 255 are invalid */
};

#endif
