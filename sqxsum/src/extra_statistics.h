/* extra_statistics.h - the statistics that sqxsum computes itself, beside
 * the summary module's: median, quantile, quantile_disc, mode, skewness,
 * kurtosis, covariance, correlation, mean_lower and mean_upper.
 *
 * They are SUMMARY expressions whose statistic code is one of the codes
 * below (outside the module's table), so the parser, the name resolution
 * and the placement checks treat them as summary functions.  Their values
 * come from a pre-pass per select, run once the statement is planned and
 * before it runs (in key ranges: by each range, over its own rows, which
 * hold whole groups):
 *   - each single-argument occurrence shares a pass with the others of
 *     the same argument: SELECT group columns, argument FROM the same file
 *     WHERE the same condition ORDER BY all of them, planned and run by the
 *     processor (the sort is external and bounded by the statement's
 *     memory budget); the values of one group arrive together and in
 *     order, are kept (in memory, spilling to a temporary file past a
 *     quarter of the budget) and the group's statistics are picked from
 *     them at its end;
 *   - covariance and correlation share a pass per pair of arguments,
 *     sorted by the group columns only;
 *   - the results are kept per group in memory, with the statistics that
 *     could not be formed, which are noted (message 375-500) when the
 *     main statement opens its scan, in the order of the groups.
 * The main statement's scan carries one slot per occurrence in its row; a
 * wrapper around the scan's source fills it from the results of the row's
 * group, so the summary node reads the value as it reads a group column,
 * and HAVING, ORDER BY and remerge need nothing of their own.
 */
#ifndef SQXSUM_EXTRA_STATISTICS_H
#define SQXSUM_EXTRA_STATISTICS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "csv_scan_source.h"
#include "planner.h"
#include "query.h"
#include "expression.h"

namespace sqxsum {

enum ExtraStatisticCode : int32_t {
    EXTRA_STAT_MEDIAN = 64,
    EXTRA_STAT_QUANTILE,
    EXTRA_STAT_QUANTILE_DISC,
    EXTRA_STAT_MODE,
    EXTRA_STAT_SKEWNESS,
    EXTRA_STAT_KURTOSIS,
    EXTRA_STAT_COVARIANCE,
    EXTRA_STAT_CORRELATION,
    EXTRA_STAT_MEAN_LOWER,
    EXTRA_STAT_MEAN_UPPER,
    EXTRA_STAT_END
};

struct ExtraStatistic {
    int32_t code;
    const char* name;     /* in queries, lower case */
    int32_t min_operands; /* arguments */
    int32_t max_operands;
    bool takes_distinct;    /* DISTINCT is meaningful */
    bool accepts_character; /* summarises character values */
    const char* usage;      /* e.g. "quantile(x, p)" */
};

inline bool is_extra_statistic(int32_t code) { return code >= EXTRA_STAT_MEDIAN && code < EXTRA_STAT_END; }
const ExtraStatistic* extra_statistic(int32_t code);
/* The statistic named `name` (any case), or null. */
const ExtraStatistic* extra_statistic_named(const std::string& name);
/* ", median, quantile, ..." for the list of known functions. */
std::string extra_statistic_names();
/* A fault of a parsed call (argument count, DISTINCT), or "". */
std::string extra_call_fault(const ExtraStatistic& statistic, const Expr& call);

struct ExtraStatistics;

/* The pre-passes of `plan` when its added statistics all belong to one
 * select (each pass reads that select's scan once more before the
 * statement runs): 0 without such statistics, -1 when several selects
 * have them.  With no subqueries, the plan's sources are the scan and
 * one per pass. */
int32_t extra_statistic_passes(const QueryPlan& plan);

/* Whether the plan's passes were planned but left to run: in a range's
 * plan (PlanSettings::scan_routines given), or in a statement that may
 * run in ranges (ranges_may_run), whose ranges compute the statistics of
 * their own groups.  run_pending_extra_statistics runs them (nothing
 * when none wait); false with *fault set when one fails. */
bool extra_statistics_pending(const QueryPlan& plan);

namespace planning {

struct Analysis;
struct PlanFault;
struct TypeInfo;

/* The result type of `call` from its operands' types; false with a query
 * fault for a wrong type or a constant out of range. */
bool extra_statistic_type(const Expr& call, const std::vector<TypeInfo>& operands, const std::string& text,
                          PlanFault* fault, TypeInfo* type);

/* Records an occurrence whose value the scan row of `analysis` carries at
 * `slot`; the group columns lie at `columns` (column index -> locator). */
void register_extra_statistic(QueryPlan* plan, const Analysis& analysis, const Expr& call, SqlLocator slot,
                              const std::map<int32_t, SqlLocator>& columns, const std::string& text);

/* Before the scan of `analysis` is made: adds the slots to the source's
 * row description and wraps its routines so that they fill the slots. */
void attach_extra_statistics(QueryPlan* plan, const Analysis& analysis, CsvScanSource* source);

/* Plans the pre-passes of every registered occurrence and, unless they
 * are left pending (extra_statistics_pending), runs them; false with
 * *fault set when one fails. */
bool run_extra_statistics(const PlanSettings& settings, QueryPlan* plan, PlanFault* fault);

}  // namespace planning

bool run_pending_extra_statistics(QueryPlan* plan, planning::PlanFault* fault);

/* The routines that the source wrappers of the added statistics call for
 * the rows of the scan they wrap: those equal to `from` become `to` (a
 * caller that notes read failures through routines of its own). */
void replace_wrapped_scan_routines(QueryPlan* plan, const SqlSourceRoutines* from,
                                   const SqlSourceRoutines* to);

}  // namespace sqxsum

#endif
