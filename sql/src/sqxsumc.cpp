/* sqxsumc - the summary-function engine: the function entries and
 * accumulators of a summary node, the accumulation of one input row, the
 * finalization of every statistic, and duplicate elimination through the
 * processor's distinct-value sets.
 *
 * The summary nodes (sqxsumn, sqxsumg) call it: at open SQXSISF and then
 * SQXSCIN with the first-time flag; once per input row SQXSACC; at the end
 * of the input or of each group SQXSRED, and in the grouped node SQXSISS and
 * SQXSIDS to start the next group from empty accumulators and SQXSCBB to
 * see where a group ends; at reset SQXSPDS and then SQXSCIN without the
 * flag; at terminate SQXSCDS.  The engine calls the processor's services
 * through the module's typed calls (SQLMEM, SQWGET, SQLSTNM, SQXDCRE,
 * SQXDFND, SQXDPUT, SQXDCLR, SQXDTRM), the host's vzbfdi, vzrftrc, ypmlog
 * and yebugm, and ZPGT2 of the numeric library.  It keeps no state of its
 * own: everything lives in the records it is handed, allocated zero-filled
 * from the statement's pool and never freed here.
 *
 * INTERFACE ROUTINES
 *   SQXS_LIST_GET  element i of a plan list (record below 10, SQWGET above)
 *   SQXSISF        function entries from the summary-function list
 *   SQXSISS        (re)initialize the plain accumulators
 *   SQXSIDS        (re)initialize the distinct accumulators; make their sets
 *   SQXSCIN        allocate the accumulator arrays at open, initialize all
 *   SQXSACC        add one row to every plain and distinct accumulator
 *   SQXSCBB        order two rows by their group keys
 *   SQXSRED        finalize every statistic into its result slot
 *   SQXSPGK        lay out the group key of the current row
 *   SQXSPDS        empty the distinct-value sets for a new pass
 *   SQXSCDS        release the distinct-value sets
 *
 * Moments are kept about the column's first nonmissing value x0 (shift):
 * n values, S1 = sum(x - x0), S2 = sum((x - x0)^2).  Finalization forms
 *   T = n*x0 + S1, mean = T/n, USS = 2*x0*T + (S2 - n*x0^2),
 *   CSS = S2 - (S1/n)*S1,  var = CSS/(N - 1)
 * where N is the nonmissing count.  CSS is taken from the shifted sums and
 * not as USS - T^2/n: the latter cancels catastrophically when the mean is
 * large against the spread (123456789.1, .2, .3 would get CSS 0).  CSS
 * becomes 0 when it is negative or below 1.110223024625157e-13 * S2: the
 * subtraction then left nothing but rounding noise.  The test is relative
 * to S2, the scale at which CSS rounds, so it keeps a real spread in any
 * units (microsecond timestamps, values near 1e-30), and constant data
 * (S1 = S2 = 0) give exactly 0.
 *
 * Degenerate cases of finalization.  "500": message 375/500 is logged and
 * the result is MISSING_VALUE; ".": MISSING_VALUE without a message; "-":
 * the case does not decide the statistic.
 *
 *   case                         mean  sum   USS  CSS  var,sd,se  cv   t,prob  range
 *   no nonmissing value          .     .     .    .    .          .    .       500
 *   one value x (N = 1)          x     x     x*x  0    .          .    .       0
 *   constant values c, N > 1     c     N*c   -    0    0          0 *  .       0
 *   mean <= 0                    -     -     -    -    -          .    -       -
 *   sd = 0                       -     -     -    -    -          -    .       -
 *   deviation sum overflowed     500   -     500  500  500        500  500     -
 *   plain sum overflowed         -     500   500  500  500        500  500     -
 *   |x0| > R, |T| > R or n*x0^2
 *     out of range               -     -     500  500  500        500  500     -
 *   T^2/n out of range           -     -     -    500  500        500  500     -
 *   result not finite            500   -     500  -    -          500  -       500
 *   (* MISSING_VALUE when c <= 0)
 *
 * Counts, the numeric extremes and the sum are copied bit for bit, so a
 * special missing value held there reaches the result unchanged; character
 * extremes are blanks when no nonblank value was seen.
 */
#define SQX_MODULE_BINDINGS 1
#include "sqxsvc.h"

#include <emmintrin.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "sqxsacc.h"
#include "sqxsum.h"
#include "vihost.h"
#include "zsubs.h"

namespace {

/* L: ln(DBL_MAX), the bound of the logarithmic range tests. */
const double SQXS_LOG_DBL_MAX = 709.782712893384;
/* CSS below this multiple of S2, the sum of squared deviations from the
 * shift, is rounding noise and becomes 0: about a thousand units in the
 * last place of the sum the subtraction starts from, whatever the units of
 * the data. */
const double SQXS_CSS_TOLERANCE = 1.110223024625157e-13;

/* The initial counts and the seven MISSING_VALUE fields are set each with
 * one vzbfdi call, so they must be consecutive doubles. */
static_assert(offsetof(SqxSumAccum, missing_count) - offsetof(SqxSumAccum, row_count) == 16);
static_assert(offsetof(SqxSumAccum, sum) - offsetof(SqxSumAccum, maximum) == 48);
/* A value locator (offset, row buffer, length, type) has the same layout at
 * the head of an accumulator and at byte 24 of a plan column. */
static_assert(offsetof(SqxSumAccum, value_length) == 6 && offsetof(SqxSumAccum, value_type) == 8);
static_assert(offsetof(SqxSumPlanColumn, value_length) - offsetof(SqxSumPlanColumn, value_offset) == 6);
static_assert(offsetof(SqxSumPlanColumn, value_type) - offsetof(SqxSumPlanColumn, value_offset) == 8);

/* Outcome of a computed statistic. */
enum SqxsOutcome {
    SQXS_OUTCOME_VALUE,      /* the result is in *result */
    SQXS_OUTCOME_MISSING,    /* nothing to work on: MISSING_VALUE, no message */
    SQXS_OUTCOME_NOT_FORMED, /* a guard fired: message 500, MISSING_VALUE */
    SQXS_OUTCOME_FAILED      /* the t probability lies outside [0, 1] */
};

/* The locator at the head of an accumulator or at byte 24 of a plan column:
 * its length and type code. */
inline int32_t SQXS_LOCATOR_LENGTH(const void* locator) {
    int16_t length;
    memcpy(&length, static_cast<const uint8_t*>(locator) + 6, 2);
    return length;
}
inline int32_t SQXS_LOCATOR_TYPE(const void* locator) {
    int16_t type;
    memcpy(&type, static_cast<const uint8_t*>(locator) + 8, 2);
    return type;
}

/* Orders two character values as unsigned bytes over `length` bytes, like
 * memcmp; short values are compared in line, as they mostly differ early. */
inline int SQXS_COMPARE_BYTES(const uint8_t* a, const uint8_t* b, size_t length) {
    if (length > 32) return memcmp(a, b, length);
    for (size_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

}  // namespace

/* Adds one stored value to an accumulator: the counts, the extremes, the
 * moment count and shift, the deviation sums and the plain sum, each when
 * the need word asks for it.  The status word is read once at entry: an
 * overflow found here sets its bit in the accumulator at once but does not
 * stop a later update of the same call.  The pending and missing-extremes
 * words are worked on as copies and stored at the end.  Missing numeric
 * values only touch the missing count and, while no nonmissing value was
 * seen, the extremes (by missing rank); they are stored bit for bit.  Kept
 * out of line: the common case takes the settled path of SQXS_ADD. */
__attribute__((noinline)) void SQXS_ADD_VALUE(SqxSumAccum* accum, int32_t type, uint32_t need, int32_t length,
                                              const uint8_t* value) {
    if (need & SQXS_ACC_ROWS) accum->row_count += 1.0;
    uint32_t pending = accum->pending;
    uint32_t missing_extremes = accum->missing_extremes;
    const uint32_t status = accum->status;

    if (type == SQXS_TYPE_NUMERIC) {
        double x;
        if (length == 8) {
            x = SQXS_LOAD_DOUBLE(value);
        } else {
            vzrftrc(value, length, &x);
        }
        if (!SQXS_VALUE_MISSING(x)) {
            if (need & SQXS_ACC_NONMISSING) accum->nonmissing_count += 1.0;
            if (need & SQXS_ACC_MAXIMUM) {
                if (pending & SQXS_ACC_MAXIMUM) {
                    accum->maximum = x;
                    pending &= ~SQXS_ACC_MAXIMUM;
                } else if (x > accum->maximum) {
                    accum->maximum = x;
                }
            }
            if (need & SQXS_ACC_MINIMUM) {
                if (pending & SQXS_ACC_MINIMUM) {
                    accum->minimum = x;
                    pending &= ~SQXS_ACC_MINIMUM;
                } else if (x < accum->minimum) {
                    accum->minimum = x;
                }
            }
            if (need & SQXS_ACC_MOMENT_COUNT) {
                if (pending & SQXS_ACC_MOMENT_COUNT) {
                    accum->moment_count = 1.0;
                    pending &= ~SQXS_ACC_MOMENT_COUNT;
                } else {
                    accum->moment_count += 1.0;
                }
            }
            if ((need & SQXS_ACC_SHIFT) && (pending & SQXS_ACC_SHIFT)) {
                accum->shift = x;
                pending &= ~SQXS_ACC_SHIFT;
            }
            /* d stays 0 when the deviation sum has overflowed before: the
             * squared-deviation sum then no longer changes either. */
            double d = 0.0;
            if ((need & SQXS_ACC_DEV_SUM) && !(status & SQXS_ACC_DEV_SUM)) {
                d = x - accum->shift;
                if (pending & SQXS_ACC_DEV_SUM) {
                    accum->dev_sum = d;
                    pending &= ~SQXS_ACC_DEV_SUM;
                } else if (!SQXS_GUARDED_ADD(&accum->dev_sum, d)) {
                    accum->status |= SQXS_ACC_DEV_SUM;
                }
            }
            if ((need & SQXS_ACC_DEV_SQ_SUM) && !(status & SQXS_ACC_DEV_SQ_SUM)) {
                if (fabs(d) > SQXS_ROOT_DBL_MAX) {
                    accum->status |= SQXS_ACC_DEV_SQ_SUM;
                } else {
                    const double square = d * d;
                    if (pending & SQXS_ACC_DEV_SQ_SUM) {
                        accum->dev_sq_sum = square;
                        pending &= ~SQXS_ACC_DEV_SQ_SUM;
                    } else if (!SQXS_GUARDED_ADD(&accum->dev_sq_sum, square)) {
                        accum->status |= SQXS_ACC_DEV_SQ_SUM;
                    }
                }
            }
            if ((need & SQXS_ACC_SUM) && !(status & SQXS_ACC_SUM)) {
                if (pending & SQXS_ACC_SUM) {
                    accum->sum = x;
                    pending &= ~SQXS_ACC_SUM;
                } else if (!SQXS_GUARDED_ADD(&accum->sum, x)) {
                    accum->status |= SQXS_ACC_SUM;
                }
            }
        } else {
            /* The first missing value replaces the initial MISSING_VALUE
             * whatever its rank; later ones only with a higher (maximum) or
             * lower (minimum) rank.  Equal ranks keep the held value. */
            if ((need & SQXS_ACC_MAXIMUM) && (pending & SQXS_ACC_MAXIMUM)) {
                if (!(missing_extremes & SQXS_ACC_MAXIMUM)) {
                    memcpy(&accum->maximum, &x, 8);
                    missing_extremes |= SQXS_ACC_MAXIMUM;
                } else if (SQXS_MISSING_RANK(x) > SQXS_MISSING_RANK(accum->maximum)) {
                    memcpy(&accum->maximum, &x, 8);
                }
            }
            if ((need & SQXS_ACC_MINIMUM) && (pending & SQXS_ACC_MINIMUM)) {
                if (!(missing_extremes & SQXS_ACC_MINIMUM)) {
                    memcpy(&accum->minimum, &x, 8);
                    missing_extremes |= SQXS_ACC_MINIMUM;
                } else if (SQXS_MISSING_RANK(x) < SQXS_MISSING_RANK(accum->minimum)) {
                    memcpy(&accum->minimum, &x, 8);
                }
            }
            if (need & SQXS_ACC_MISSING) accum->missing_count += 1.0;
        }
    } else {
        /* A character value is missing when all its bytes are blanks (a
         * value of length 0 included); values compare as unsigned bytes. */
        int32_t first_nonblank = 0;
        while (first_nonblank < length && value[first_nonblank] == ' ') ++first_nonblank;
        if (first_nonblank == length) {
            if (need & SQXS_ACC_MISSING) accum->missing_count += 1.0;
        } else {
            const size_t bytes = static_cast<size_t>(length);
            if (need & SQXS_ACC_NONMISSING) accum->nonmissing_count += 1.0;
            if (need & SQXS_ACC_MAXIMUM) {
                if (pending & SQXS_ACC_MAXIMUM) {
                    memcpy(accum->char_max, value, bytes);
                    pending &= ~SQXS_ACC_MAXIMUM;
                } else if (SQXS_COMPARE_BYTES(value, accum->char_max, bytes) > 0) {
                    memcpy(accum->char_max, value, bytes);
                }
            }
            if (need & SQXS_ACC_MINIMUM) {
                if (pending & SQXS_ACC_MINIMUM) {
                    memcpy(accum->char_min, value, bytes);
                    pending &= ~SQXS_ACC_MINIMUM;
                } else if (SQXS_COMPARE_BYTES(value, accum->char_min, bytes) < 0) {
                    memcpy(accum->char_min, value, bytes);
                }
            }
        }
    }
    accum->pending = pending;
    accum->missing_extremes = missing_extremes;
}

namespace {

/* Writes a key value: the stored bytes of `length` from the locator, except
 * that a numeric value that is nonmissing and zero (of either sign) is
 * written as zero bytes, so 0.0 and -0.0 are one key.  Missing values keep
 * their own bit patterns and so stay distinct keys. */
void SQXS_COPY_KEY_VALUE(const uint8_t* value, uint8_t* destination, const void* locator) {
    const int32_t length = SQXS_LOCATOR_LENGTH(locator);
    if (length <= 0) return;
    if (SQXS_LOCATOR_TYPE(locator) == SQXS_TYPE_NUMERIC) {
        double x;
        if (length == 8) {
            memcpy(&x, value, 8);
        } else {
            vzrftrc(value, length, &x);
        }
        if (!SQXS_IS_MISSING(x) && x == 0.0) {
            memset(destination, 0, static_cast<size_t>(length));
            return;
        }
    }
    memcpy(destination, value, static_cast<size_t>(length));
}

/* Binds an accumulator to its plan column (first call only): the value's
 * locator from the column and the need word of the column's plan
 * function. */
void SQXS_TAKE_LOCATOR(SqxSumAccum* accum, const SqxSumPlanColumn* column) {
    accum->value_offset = column->value_offset;
    accum->buffer_index = column->buffer_index;
    accum->value_length = column->value_length;
    accum->value_type = column->value_type;
    accum->need = column->function->need;
}

/* Empties an accumulator for a new group or pass: no overflow, the three
 * counts 0.0, the seven fields from maximum to sum MISSING_VALUE, every sum
 * waiting for its first value (SQXS_ACC_PENDING_INIT) and no missing
 * extremes.  On the first call it also allocates the extreme buffers of a
 * character column that keeps an extreme.  SQXSIDS binds the accumulator
 * and builds its distinct entry before calling it.  Returns 0, or -4 when a
 * buffer cannot be had (its pointer is left null). */
int32_t SQXS_RESET_ACCUM(SqxSumExecContext* context, SqxSumAccum* accum, int32_t first_time) {
    static const double zero = 0.0;
    accum->status = 0;
    vzbfdi(&zero, &accum->row_count, 3);
    /* The pattern goes to vzbfdi as its 8 bytes, never as a double. */
    vzbfdi(&SQXS_MISSING_VALUE_BITS, &accum->maximum, 7);
    accum->pending = SQXS_ACC_PENDING_INIT;
    accum->missing_extremes = 0;
    if (first_time && accum->value_type == SQXS_TYPE_CHAR && accum->value_length > 0) {
        if (accum->need & SQXS_ACC_MAXIMUM) {
            accum->char_max = static_cast<uint8_t*>(SQLMEM(context, accum->value_length, 0));
            if (accum->char_max == nullptr) return SQX_STATUS_NO_MEMORY;
        }
        if (accum->need & SQXS_ACC_MINIMUM) {
            accum->char_min = static_cast<uint8_t*>(SQLMEM(context, accum->value_length, 0));
            if (accum->char_min == nullptr) return SQX_STATUS_NO_MEMORY;
        }
    }
    return 0;
}

/* SQXSISS with a result: 0, or -4 at the first character buffer that cannot
 * be allocated (the accumulators after it are left as they were). */
int32_t SQXS_INIT_PLAIN(SqxSumExecContext* context, SqxSumPlanList* columns, SqxSumAccum* accums,
                        int32_t count, int32_t first_time) {
    for (int32_t i = 0; i < count; ++i) {
        if (first_time)
            SQXS_TAKE_LOCATOR(&accums[i], static_cast<const SqxSumPlanColumn*>(SQXS_LIST_GET(columns, i)));
        const int32_t result = SQXS_RESET_ACCUM(context, &accums[i], first_time);
        if (result < 0) return result;
    }
    return 0;
}

/* Pool storage for `count` records of `size` bytes; null when the pool is
 * exhausted or the byte count does not fit a 32-bit size. */
void* SQXS_ALLOCATE_ARRAY(SqxSumExecContext* context, int32_t count, size_t size) {
    if (count <= 0 || static_cast<uint64_t>(count) * size > static_cast<uint64_t>(INT32_MAX)) return nullptr;
    return SQLMEM(context, static_cast<int32_t>(static_cast<size_t>(count) * size), 0);
}

/* Logs message 500 for the entry's statistic, with the insert that SQLSTNM
 * gives for its whole statistic word, and stores MISSING_VALUE. */
void SQXS_NOT_FORMED(const SqxSumFuncEntry* entry, uint8_t* slot) {
    ypmlog(SQXS_MESSAGE_GROUP, 500, SQLSTNM(entry->stat_word));
    SQXS_STORE_MISSING(slot);
}

/* Range tests of a product a*b and a quotient a/b by the logarithm of the
 * result: 1 when it would lie outside [e^-L, e^L] (an underflow counts like
 * an overflow; the bounds are in range; a logarithm that is not a number is
 * out of range), else 0.  A zero product is in range; a zero divisor is
 * not, a zero dividend is. */
int SQXS_PRODUCT_OUT_OF_RANGE(double a, double b) {
    if (a == 0.0 || b == 0.0) return 0;
    const double d = log(fabs(a)) + log(fabs(b));
    return !(d >= -SQXS_LOG_DBL_MAX && d <= SQXS_LOG_DBL_MAX);
}

int SQXS_QUOTIENT_OUT_OF_RANGE(double a, double b) {
    if (b == 0.0) return 1;
    if (a == 0.0) return 0;
    const double d = log(fabs(a)) - log(fabs(b));
    return !(d >= -SQXS_LOG_DBL_MAX && d <= SQXS_LOG_DBL_MAX);
}

/* The mean (code 3): MISSING_VALUE without a nonmissing value, message 500
 * when the deviation sum overflowed, else (x0*n + S1)/n in that order: the
 * product, the sum, the quotient.  When that order leaves the doubles
 * (x0*n beyond DBL_MAX, for 1e308 twice) the mean is x0 + S1/n instead,
 * which is finite whenever the mean is. */
SqxsOutcome SQXS_MEAN(const SqxSumAccum* accum, double* result) {
    if (accum->pending & SQXS_ACC_SHIFT) return SQXS_OUTCOME_MISSING;
    if (accum->status & SQXS_ACC_DEV_SUM) return SQXS_OUTCOME_NOT_FORMED;
    const double n = accum->moment_count;
    const double product = accum->shift * n;
    const double total = product + accum->dev_sum;
    double mean = total / n;
    if (!isfinite(total)) mean = accum->shift + accum->dev_sum / n;
    *result = mean;
    return SQXS_OUTCOME_VALUE;
}

/* The moment statistics (codes 4 and 9 to 15), each stopping at the first
 * step that decides it: no nonmissing value; any overflow bit; |x0| > R;
 * n*x0^2 out of range; |T| > R; then mean and USS (code 10); T^2/n out of
 * range; CSS with its tolerance rule (code 11); N <= 1; the variance (9),
 * the standard deviation (4), the coefficient of variation (12, only for a
 * positive mean), the standard error (13), t (14, not for sd 0) and its
 * two-sided probability (15).  The t probability has N - 1 degrees of
 * freedom as a 32-bit integer: N - 1 truncated, and 2147483647 when it is
 * larger (the t distribution is then the normal one to double precision). */
SqxsOutcome SQXS_MOMENT(const SqxSumAccum* accum, int32_t code, double* result) {
    if (accum->pending & SQXS_ACC_SHIFT) return SQXS_OUTCOME_MISSING;
    if (accum->status != 0) return SQXS_OUTCOME_NOT_FORMED;
    const double x0 = accum->shift;
    const double n = accum->moment_count;
    const double s1 = accum->dev_sum;
    const double s2 = accum->dev_sq_sum;
    const double nonmissing = accum->nonmissing_count;
    if (x0 < -SQXS_ROOT_DBL_MAX || x0 > SQXS_ROOT_DBL_MAX) return SQXS_OUTCOME_NOT_FORMED;
    const double q = x0 * x0;
    if (SQXS_PRODUCT_OUT_OF_RANGE(q, n)) return SQXS_OUTCOME_NOT_FORMED;
    const double total = n * x0 + s1;
    if (total < -SQXS_ROOT_DBL_MAX || total > SQXS_ROOT_DBL_MAX) return SQXS_OUTCOME_NOT_FORMED;
    const double mean = total / n;
    const double uss = (x0 * 2.0 * total) + (s2 - n * q);
    if (code == SQXS_STAT_UNCORRECTED_SS) {
        *result = uss;
        return SQXS_OUTCOME_VALUE;
    }
    const double total_squared = total * total;
    if (SQXS_QUOTIENT_OUT_OF_RANGE(total_squared, n)) return SQXS_OUTCOME_NOT_FORMED;
    /* (S1/n)*S1 rather than S1*S1/n: S1 may exceed R while S1^2/n <= S2. */
    double css = s2 - (s1 / n) * s1;
    if (css < 0.0 || css < SQXS_CSS_TOLERANCE * s2) css = 0.0;
    if (code == SQXS_STAT_CORRECTED_SS) {
        *result = css;
        return SQXS_OUTCOME_VALUE;
    }
    if (!(nonmissing > 1.0)) return SQXS_OUTCOME_MISSING;
    const double variance = css / (nonmissing - 1.0);
    if (code == SQXS_STAT_VARIANCE) {
        *result = variance;
        return SQXS_OUTCOME_VALUE;
    }
    const double sd = sqrt(variance);
    switch (code) {
    case SQXS_STAT_STD_DEVIATION:
        *result = sd;
        return SQXS_OUTCOME_VALUE;
    case SQXS_STAT_COEFF_OF_VARIATION:
        if (!(mean > 0.0)) return SQXS_OUTCOME_MISSING;
        *result = (sd * 100.0) / mean;
        return SQXS_OUTCOME_VALUE;
    case SQXS_STAT_STD_ERROR:
        *result = sd / sqrt(nonmissing);
        return SQXS_OUTCOME_VALUE;
    default:
        break;
    }
    if (sd == 0.0) return SQXS_OUTCOME_MISSING;
    const double t = (mean * sqrt(nonmissing)) / sd;
    if (code == SQXS_STAT_T_STATISTIC) {
        *result = t;
        return SQXS_OUTCOME_VALUE;
    }
    const double degrees = nonmissing - 1.0;
    const int32_t df = degrees >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(degrees);
    const double p = ZPGT2(t * t, df);
    if (!(p >= 0.0 && p <= 1.0)) return SQXS_OUTCOME_FAILED;
    *result = p;
    return SQXS_OUTCOME_VALUE;
}

/* Character extreme (codes 5, 6 with a character result): blanks while no
 * nonblank value was seen, else the held value.  Bytes of the result past
 * the accumulator's own length (a plan whose result is longer than its
 * column) are blanks; the held buffer is never read past its end. */
void SQXS_CHAR_EXTREME(const SqxSumAccum* accum, const SqxSumFuncEntry* entry, uint8_t* slot, uint32_t bit) {
    const int32_t length = entry->result_length > 0 ? entry->result_length : 0;
    const uint8_t* held = bit == SQXS_ACC_MAXIMUM ? accum->char_max : accum->char_min;
    if ((accum->pending & bit) || held == nullptr) {
        memset(slot, ' ', static_cast<size_t>(length));
        return;
    }
    const int32_t copied = length < accum->value_length ? length : accum->value_length;
    memcpy(slot, held, static_cast<size_t>(copied));
    memset(slot + copied, ' ', static_cast<size_t>(length - copied));
}

/* The range (code 7): message 500 when an extreme holds a missing value (no
 * nonmissing value was accumulated) or when M - m would exceed DBL_MAX,
 * tested in the form of the guarded addition of -m to M. */
SqxsOutcome SQXS_RANGE(const SqxSumAccum* accum, double* result) {
    const double high = accum->maximum;
    const double low = accum->minimum;
    if (SQXS_IS_MISSING(high) || SQXS_IS_MISSING(low)) return SQXS_OUTCOME_NOT_FORMED;
    if (high >= 0.0) {
        if (-low > SQXS_DBL_MAX - fabs(high)) return SQXS_OUTCOME_NOT_FORMED;
    } else if (-low < fabs(high) - SQXS_DBL_MAX) {
        return SQXS_OUTCOME_NOT_FORMED;
    }
    *result = high - low;
    return SQXS_OUTCOME_VALUE;
}

}  // namespace

void* SQXS_LIST_GET(SqxSumPlanList* list, int32_t index) {
    if (list == nullptr) return nullptr;
    if (index < 10) return list->elements[index];
    return SQWGET(list, index);
}

extern "C" {

/* Fills `count` function entries from the summary-function list: the result
 * locator of each plan column, its accumulator index sign-extended, and the
 * statistic word and distinct flag of its plan function. */
void SQXSISF(SqxSumPlanList* functions, SqxSumFuncEntry* entries, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const SqxSumPlanColumn* column = static_cast<const SqxSumPlanColumn*>(SQXS_LIST_GET(functions, i));
        SqxSumFuncEntry* entry = &entries[i];
        entry->result_offset = column->value_offset;
        entry->buffer_index = column->buffer_index;
        entry->result_length = column->value_length;
        entry->result_type = column->value_type;
        entry->accum_index = column->accum_index;
        entry->stat_word = column->function->stat_word;
        entry->distinct = column->function->distinct;
    }
}

/* (Re)initializes `count` plain accumulators; on the first call also takes
 * each one's locator and need word from `columns` and allocates the
 * character extreme buffers.  A call with the flag clear allocates nothing
 * and cannot fail; open goes through SQXSCIN, which reports a buffer that
 * cannot be allocated as -4. */
void SQXSISS(SqxSumExecContext* context, SqxSumPlanList* columns, SqxSumAccum* accums, int32_t count,
             int32_t first_time) {
    (void)SQXS_INIT_PLAIN(context, columns, accums, count, first_time);
}

/* (Re)initializes `count` distinct accumulators.  On the first call it also
 * makes the distinct entries (the array when none is passed in, stored in
 * the block), and for each accumulator takes its locator and need word,
 * sets the key length (the value's length, plus the group key rounded up
 * to 8 bytes when distinct keys begin with the group key), allocates the
 * key buffer and makes the set with SQXDCRE.  Failures go to *status and
 * end the call at once: -4 when the entry array, a key buffer or a
 * character buffer cannot be allocated (no message); -3 with message 501
 * when SQXDCRE gives no set (that entry then has its key length and key
 * buffer but no set; later entries are untouched). */
void SQXSIDS(SqxSumPlanList* columns, SqxSumDistinctEntry* distinct_entries, SqxSumAccum* accums,
             int32_t count, int32_t first_time, SqxSumBlock* block, SqxSumRunRecord* run, int32_t* status) {
    if (count <= 0) return;
    SqxSumExecContext* context = run->context;
    int32_t group_space = 0;
    if (first_time) {
        group_space = (block->group_key_length + 7) & ~7;
        if (distinct_entries == nullptr) {
            distinct_entries = static_cast<SqxSumDistinctEntry*>(
                SQXS_ALLOCATE_ARRAY(context, count, sizeof(SqxSumDistinctEntry)));
            if (distinct_entries == nullptr) {
                *status = SQX_STATUS_NO_MEMORY;
                return;
            }
            block->distinct_entries = distinct_entries;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        SqxSumAccum* accum = &accums[i];
        if (first_time) {
            const SqxSumPlanColumn* column = static_cast<const SqxSumPlanColumn*>(SQXS_LIST_GET(columns, i));
            SQXS_TAKE_LOCATOR(accum, column);
            SqxSumDistinctEntry* entry = &distinct_entries[i];
            int32_t key_length = column->value_length;
            if (block->flags & SQXS_FLAG_DISTINCT_BY_GROUP) key_length += group_space;
            entry->key_length = key_length;
            entry->key_buffer = nullptr;
            if (key_length != 0) {
                entry->key_buffer = static_cast<uint8_t*>(SQLMEM(context, key_length, 0));
                if (entry->key_buffer == nullptr) {
                    *status = SQX_STATUS_NO_MEMORY;
                    return;
                }
            }
            entry->value_set = SQXDCRE(context, key_length, 0, run->distinct_word);
            if (entry->value_set == 0) {
                ypmlog(SQXS_MESSAGE_GROUP, 501, nullptr);
                *status = SQX_STATUS_SERVICE;
                return;
            }
        }
        if (SQXS_RESET_ACCUM(context, accum, first_time) < 0) {
            *status = SQX_STATUS_NO_MEMORY;
            return;
        }
    }
}

/* Sets up all accumulators of a summary block: on the first call allocates
 * the plain and the distinct accumulator arrays, then initializes the plain
 * accumulators before the distinct ones.  Returns `status` unchanged, -4
 * when an array or a buffer cannot be allocated, or the failure of the
 * distinct setup (-3 or -4). */
int32_t SQXSCIN(SqxSumBlock* block, SqxSumRunRecord* run, int32_t first_time, int32_t status) {
    SqxSumExecContext* context = run->context;
    const int32_t accum_count = block->accum_count;
    const int32_t distinct_count = block->distinct_accum_count;
    if (accum_count > 0) {
        if (first_time) {
            block->accums =
                static_cast<SqxSumAccum*>(SQXS_ALLOCATE_ARRAY(context, accum_count, sizeof(SqxSumAccum)));
            if (block->accums == nullptr) return SQX_STATUS_NO_MEMORY;
        }
        const int32_t result =
            SQXS_INIT_PLAIN(context, block->accum_columns, block->accums, accum_count, first_time);
        if (result < 0) return result;
    }
    if (distinct_count > 0) {
        if (first_time) {
            block->distinct_accums =
                static_cast<SqxSumAccum*>(SQXS_ALLOCATE_ARRAY(context, distinct_count, sizeof(SqxSumAccum)));
            if (block->distinct_accums == nullptr) return SQX_STATUS_NO_MEMORY;
        }
        SQXSIDS(block->distinct_columns, block->distinct_entries, block->distinct_accums, distinct_count,
                first_time, block, run, &status);
    }
    return status;
}

/* Adds the current row to every plain accumulator, from index 0 up, and
 * then runs the distinct-value path: for each distinct accumulator it
 * builds the value's key (after the group key when the block's flags ask
 * for it), and when SQXDFND does not find the key, inserts it with SQXDPUT
 * and adds the value.  When SQXDPUT fails (-2), message 502 is logged, the
 * caller's status becomes -3 and the call ends: that value and the
 * distinct accumulators after it see nothing of the row.  Plain
 * accumulators cannot fail. */
__attribute__((optimize("no-tree-slp-vectorize"))) void SQXSACC(SqxSumAccum* accums, int32_t accum_count,
                                                                SqxSumAccum* distinct_accums,
                                                                int32_t distinct_accum_count,
                                                                SqxSumRunRecord* run, int32_t* status) {
    SQXS_ACCUMULATE_PLAIN(accums, accum_count, run);
    if (distinct_accum_count <= 0) return;

    const SqxSumBlock* block = static_cast<const SqxSumBlock*>(run->private_block);
    SqxSumDistinctEntry* entries = block->distinct_entries;
    const int by_group = (block->flags & SQXS_FLAG_DISTINCT_BY_GROUP) != 0;
    const int32_t group_length = block->group_key_length;
    for (int32_t i = 0; i < distinct_accum_count; ++i) {
        SqxSumAccum* accum = &distinct_accums[i];
        SqxSumDistinctEntry* entry = &entries[i];
        const uint8_t* value = SQXS_ROW_BUFFER(run, accum->buffer_index) + accum->value_offset;
        if (by_group) {
            SQXSPGK(run->owner->group_columns, entry->key_buffer, run);
            SQXS_COPY_KEY_VALUE(value, entry->key_buffer + group_length, accum);
        } else {
            SQXS_COPY_KEY_VALUE(value, entry->key_buffer, accum);
        }
        if (SQXDFND(entry->value_set, entry->key_buffer, 0) >= 0) continue;
        if (SQXDPUT(entry->value_set, entry->key_buffer, 0) == -2) {
            ypmlog(SQXS_MESSAGE_GROUP, 502, nullptr);
            *status = SQX_STATUS_SERVICE;
            return;
        }
        SQXS_ADD(accum, value);
    }
}

/* Orders rows A and B by their group keys: 0 when every key is equal (or
 * there are none), else -1 or 1 from the first key that differs.  Character
 * keys compare as unsigned bytes.  Numeric keys are always widened with
 * vzrftrc; a nonmissing value orders after every missing one, missing
 * values order by their missing rank (equal ranks are equal keys), and
 * 0.0 equals -0.0. */
int32_t SQXSCBB(const uint8_t* row_a, const uint8_t* row_b, const SqxSumKeyDesc* keys, int32_t key_count) {
    for (int32_t k = 0; k < key_count; ++k) {
        const SqxSumKeyDesc* key = &keys[k];
        const uint8_t* a = row_a + key->key_offset;
        const uint8_t* b = row_b + key->key_offset;
        if (key->key_type == SQXS_TYPE_CHAR) {
            if (key->key_length <= 0) continue;
            const int order = memcmp(a, b, static_cast<size_t>(key->key_length));
            if (order != 0) return order < 0 ? -1 : 1;
            continue;
        }
        double value_a, value_b;
        vzrftrc(a, key->key_length, &value_a);
        vzrftrc(b, key->key_length, &value_b);
        const int rank_a = SQXS_MISSING_RANK(value_a);
        const int rank_b = SQXS_MISSING_RANK(value_b);
        if (rank_a == 0 && rank_b == 0) {
            if (value_a < value_b) return -1;
            if (value_a > value_b) return 1;
        } else if (rank_a == 0) {
            return 1;
        } else if (rank_b == 0) {
            return -1;
        } else if (rank_a != rank_b) {
            return rank_a < rank_b ? -1 : 1;
        }
    }
    return 0;
}

/* Finalizes every function entry, in array order, into its result slot
 * (row buffer `buffer_index` plus `result_offset`).  A statistic that
 * cannot be formed costs only its own slot (message 500, MISSING_VALUE).
 * Returns 0 when all entries were finalized; -1 at once, after yebugm
 * 375/504, for a statistic code of 17 or more, or after yebugm 375/503 for
 * a t probability outside [0, 1]: that slot and the later ones are left as
 * they were.  The accumulators are only read, so finalizing again is
 * harmless. */
int32_t SQXSRED(SqxSumFuncEntry* entries, int32_t entry_count, SqxSumAccum* accums, int32_t accum_count,
                SqxSumAccum* distinct_accums, int32_t distinct_accum_count, SqxSumRunRecord* run) {
    (void)accum_count;
    (void)distinct_accum_count;
    for (int32_t i = 0; i < entry_count; ++i) {
        const SqxSumFuncEntry* entry = &entries[i];
        const SqxSumAccum* accum = &(entry->distinct ? distinct_accums : accums)[entry->accum_index];
        uint8_t* slot = SQXS_ROW_BUFFER(run, entry->buffer_index) + entry->result_offset;
        const int32_t code = static_cast<int32_t>(entry->stat_word & 0xFFu);
        double value = 0.0;
        SqxsOutcome outcome;
        switch (code) {
        case SQXS_STAT_ROW_COUNT:
            memcpy(slot, &accum->row_count, 8);
            continue;
        case SQXS_STAT_NONMISSING_COUNT:
            memcpy(slot, &accum->nonmissing_count, 8);
            continue;
        case SQXS_STAT_MISSING_COUNT:
            memcpy(slot, &accum->missing_count, 8);
            continue;
        case SQXS_STAT_MOMENT_COUNT:
            memcpy(slot, &accum->moment_count, 8);
            continue;
        case SQXS_STAT_MAXIMUM:
            if (entry->result_type == SQXS_TYPE_NUMERIC) {
                memcpy(slot, &accum->maximum, 8);
            } else {
                SQXS_CHAR_EXTREME(accum, entry, slot, SQXS_ACC_MAXIMUM);
            }
            continue;
        case SQXS_STAT_MINIMUM:
            if (entry->result_type == SQXS_TYPE_NUMERIC) {
                memcpy(slot, &accum->minimum, 8);
            } else {
                SQXS_CHAR_EXTREME(accum, entry, slot, SQXS_ACC_MINIMUM);
            }
            continue;
        case SQXS_STAT_SUM:
            if ((accum->status & SQXS_ACC_SUM) || isinf(accum->sum)) {
                SQXS_NOT_FORMED(entry, slot);
            } else {
                memcpy(slot, &accum->sum, 8);
            }
            continue;
        case SQXS_STAT_MEAN:
            outcome = SQXS_MEAN(accum, &value);
            break;
        case SQXS_STAT_RANGE:
            outcome = SQXS_RANGE(accum, &value);
            break;
        case SQXS_STAT_STD_DEVIATION:
        case SQXS_STAT_VARIANCE:
        case SQXS_STAT_UNCORRECTED_SS:
        case SQXS_STAT_CORRECTED_SS:
        case SQXS_STAT_COEFF_OF_VARIATION:
        case SQXS_STAT_STD_ERROR:
        case SQXS_STAT_T_STATISTIC:
        case SQXS_STAT_T_PROBABILITY:
            outcome = SQXS_MOMENT(accum, code, &value);
            break;
        default:
            yebugm(SQXS_MESSAGE_GROUP, 504);
            return SQX_STATUS_INTERNAL;
        }
        /* A computed result that is not finite would read as a missing
         * value of another kind: it cannot be formed. */
        if (outcome == SQXS_OUTCOME_VALUE && !isfinite(value)) outcome = SQXS_OUTCOME_NOT_FORMED;
        switch (outcome) {
        case SQXS_OUTCOME_VALUE:
            memcpy(slot, &value, 8);
            break;
        case SQXS_OUTCOME_MISSING:
            SQXS_STORE_MISSING(slot);
            break;
        case SQXS_OUTCOME_NOT_FORMED:
            SQXS_NOT_FORMED(entry, slot);
            break;
        case SQXS_OUTCOME_FAILED:
            yebugm(SQXS_MESSAGE_GROUP, 503);
            return SQX_STATUS_INTERNAL;
        }
    }
    return 0;
}

/* Lays out the group key of the current row at `key`: the values of the
 * group columns in list order, each in its stored length, end to end, with
 * zero of either sign written as zero bytes. */
void SQXSPGK(SqxSumPlanList* group_columns, uint8_t* key, SqxSumRunRecord* run) {
    const int32_t count = group_columns != nullptr ? group_columns->count : 0;
    for (int32_t j = 0; j < count; ++j) {
        const SqxSumPlanColumn* column =
            static_cast<const SqxSumPlanColumn*>(SQXS_LIST_GET(group_columns, j));
        const uint8_t* value = SQXS_ROW_BUFFER(run, column->buffer_index) + column->value_offset;
        SQXS_COPY_KEY_VALUE(value, key, &column->value_offset);
        key += column->value_length;
    }
}

/* Empties the distinct-value set of every distinct entry for a new pass.
 * Returns `status`, or -3 after yebugm 375/505 at the first set that cannot
 * be emptied (the sets after it stay as they were).  Entries without a set
 * (its creation failed at open) are skipped. */
int32_t SQXSPDS(SqxSumExecContext* context, SqxSumBlock* block, int32_t status) {
    (void)context;
    SqxSumDistinctEntry* entries = block->distinct_entries;
    if (entries == nullptr) return status;
    for (int32_t i = 0; i < block->distinct_accum_count; ++i) {
        if (entries[i].value_set == 0) continue;
        if (SQXDCLR(entries[i].value_set) == 0) {
            yebugm(SQXS_MESSAGE_GROUP, 505);
            return SQX_STATUS_SERVICE;
        }
    }
    return status;
}

/* Releases the distinct-value set of each of `distinct_count` entries and
 * clears its handle, so that a second terminate finds nothing to release.
 * Returns 0, or -3 after yebugm 375/506 at the first set that cannot be
 * released (the sets after it are not released).  Entries without a set are
 * skipped. */
int32_t SQXSCDS(SqxSumExecContext* context, int32_t distinct_count, SqxSumDistinctEntry* distinct_entries) {
    (void)context;
    if (distinct_entries == nullptr) return 0;
    for (int32_t i = 0; i < distinct_count; ++i) {
        if (distinct_entries[i].value_set == 0) continue;
        if (SQXDTRM(distinct_entries[i].value_set) == 0) {
            yebugm(SQXS_MESSAGE_GROUP, 506);
            return SQX_STATUS_SERVICE;
        }
        distinct_entries[i].value_set = 0;
    }
    return 0;
}
}
