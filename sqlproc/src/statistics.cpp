/* statistics - the table of the summary statistics (statistics.h), one
 * row per statistic code.  The need word names what the module's
 * finalization of that statistic reads: a mean needs the moment count and
 * the shifted sum; a variance also the sum of squared deviations and the
 * nonmissing count (its divisor N - 1, and its degenerate case N <= 1).
 */
#include "statistics.h"

#include <string.h>
#include <strings.h>

namespace {

/* The moment quantities every variance-based statistic reads. */
constexpr uint32_t MOMENTS = SQXS_ACC_MOMENT_COUNT | SQXS_ACC_SHIFT | SQXS_ACC_DEV_SUM | SQXS_ACC_DEV_SQ_SUM;

}  // namespace

const SqlStatistic SQL_STATISTICS[SQXS_STAT_CODE_COUNT] = {
    /* code, message name, name, aliases, need, takes character values */
    {SQXS_STAT_ROW_COUNT, "ROW COUNT", "row_count", {}, SQXS_ACC_ROWS, 1},
    {SQXS_STAT_NONMISSING_COUNT, "NONMISSING COUNT", "nonmissing_count", {"count"}, SQXS_ACC_NONMISSING, 1},
    {SQXS_STAT_MISSING_COUNT, "MISSING COUNT", "missing_count", {}, SQXS_ACC_MISSING, 1},
    {SQXS_STAT_MEAN, "MEAN", "mean", {"avg"}, SQXS_ACC_MOMENT_COUNT | SQXS_ACC_SHIFT | SQXS_ACC_DEV_SUM, 0},
    {SQXS_STAT_STD_DEVIATION,
     "STANDARD DEVIATION",
     "std_deviation",
     {"stddev", "stddev_samp"},
     MOMENTS | SQXS_ACC_NONMISSING,
     0},
    {SQXS_STAT_MAXIMUM, "MAXIMUM", "maximum", {"max"}, SQXS_ACC_MAXIMUM, 1},
    {SQXS_STAT_MINIMUM, "MINIMUM", "minimum", {"min"}, SQXS_ACC_MINIMUM, 1},
    {SQXS_STAT_RANGE, "RANGE", "range", {}, SQXS_ACC_MAXIMUM | SQXS_ACC_MINIMUM, 0},
    {SQXS_STAT_SUM, "SUM", "sum", {}, SQXS_ACC_SUM, 0},
    {SQXS_STAT_VARIANCE, "VARIANCE", "variance", {"var_samp"}, MOMENTS | SQXS_ACC_NONMISSING, 0},
    {SQXS_STAT_UNCORRECTED_SS, "UNCORRECTED SUM OF SQUARES", "uncorrected_ss", {}, MOMENTS, 0},
    {SQXS_STAT_CORRECTED_SS, "CORRECTED SUM OF SQUARES", "corrected_ss", {}, MOMENTS, 0},
    {SQXS_STAT_COEFF_OF_VARIATION,
     "COEFFICIENT OF VARIATION",
     "coeff_of_variation",
     {},
     MOMENTS | SQXS_ACC_NONMISSING,
     0},
    {SQXS_STAT_STD_ERROR, "STANDARD ERROR", "std_error", {}, MOMENTS | SQXS_ACC_NONMISSING, 0},
    {SQXS_STAT_T_STATISTIC, "T STATISTIC", "t_statistic", {}, MOMENTS | SQXS_ACC_NONMISSING, 0},
    {SQXS_STAT_T_PROBABILITY, "T PROBABILITY", "t_probability", {}, MOMENTS | SQXS_ACC_NONMISSING, 0},
    {SQXS_STAT_MOMENT_COUNT, "MOMENT COUNT", "moment_count", {}, SQXS_ACC_MOMENT_COUNT, 0},
};

const SqlStatistic* sql_statistic(int32_t code) {
    return code >= 0 && code < SQXS_STAT_CODE_COUNT ? &SQL_STATISTICS[code] : nullptr;
}

const SqlStatistic* sql_statistic_named(const char* name) {
    if (name == nullptr) return nullptr;
    for (const SqlStatistic& statistic : SQL_STATISTICS) {
        if (strcasecmp(name, statistic.name) == 0) return &statistic;
        for (const char* alias : statistic.aliases)
            if (alias != nullptr && strcasecmp(name, alias) == 0) return &statistic;
    }
    return nullptr;
}
