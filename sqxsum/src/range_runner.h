/* range_runner.h - a grouped statement run as several statements over key
 * ranges of its input, in threads, with the output of a serial run.
 *
 * The input is read once, in parallel: each thread reads a stretch of the
 * table's chunks.  A sample of the group keys from the first block of each
 * stretch gives up to P - 1 splitters, and each thread then appends every
 * row to its part of the row's range (range_store.h).  A row's key is the sort's
 * key bytes of its group columns, so the ranges in splitter order hold the
 * rows in the sort's order; a splitter taken at a missing value becomes the
 * lowest key of that missing rank (zeros after it), so the rows of one
 * group (equal as the grouped node compares keys: numbers with 0 equal to
 * -0, missing values by their rank, characters as bytes) never lie on both
 * sides of it.  A range's rows are its parts in stretch order: input
 * order is kept.  Each range is planned again as a statement of its own (pool, scan over
 * the stored rows of its range, sort, grouped node, distinct sets) with an
 * equal share of half the memory budget (the other half holds the routed
 * and output rows, which spill to temporary files past it), and
 * runs in a thread of its own.  Its output rows are stored and its
 * messages collected; they are delivered
 * range by range, so that standard output and standard error are what the
 * serial run prints.  With ORDER BY the ranges' sorted outputs are merged
 * by the sort's key bytes, ties going to the earlier range (a stable
 * sort of the delivered rows).
 *
 * The added statistics (extra_statistics.h) of a statement that may run
 * in ranges are left to its ranges: each runs the pre-passes over its own
 * rows, which it reads again for the statement itself.
 *
 * Statements with scalar subqueries, ungrouped statements and plain scans
 * stay serial.  A statement whose input turns out malformed is run again
 * serially, which reports the fault as a serial run does.
 */
#ifndef SQXSUM_RANGE_RUNNER_H
#define SQXSUM_RANGE_RUNNER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "planner.h"
#include "query.h"
#include "runner.h"

namespace sqxsum {

/* The key by which rows go to ranges: for the group columns `keys` of a
 * row, the sort's key bytes (range_key_width of them).  A row goes to the
 * range whose splitters enclose its key; range_splitter makes a splitter
 * from a sampled key such that no two rows of one group (as the grouped
 * node compares keys) lie on its two sides. */
size_t range_key_width(const std::vector<OutputColumn>& keys);
void range_key_bytes(const std::vector<OutputColumn>& keys, const uint8_t* row, uint8_t* out);
std::string range_splitter(const std::vector<OutputColumn>& keys, const uint8_t* key);

/* The ranges a planned statement would run in: 1 when it stays serial.
 * P is SQXSUM_RANGES when set (1 to 64), else the configured threads.
 * A statement whose added statistics wait for its ranges gets at least
 * 2, so that run_in_ranges computes them, in its ranges or for the
 * serial run. */
int32_t range_count(const QueryPlan& plan);

/* While `plan` is planned: whether its shape may take range execution
 * (one grouped summary over one table, no subqueries) and P is above 1.
 * Its added statistics are then left to run_in_ranges. */
bool ranges_may_run(const QueryPlan& plan);

/* Before the survey of `table` for `select`: a routing (csv_source.h)
 * through which the survey hands the rows over by key range, so that
 * run_in_ranges need not read the input again, with half of the memory
 * budget (0: the default) for the rows it holds; null when the statement
 * is not grouped by table columns, holds a subquery or stays serial.
 * run_in_ranges uses its rows only when they suit the plan. */
std::shared_ptr<CsvRouting> survey_routing(const Select& select, const CsvTable& table,
                                           uint64_t memory_budget);

/* Runs the planned statement `plan` (of `select`, parsed from `text`) in
 * `ranges` ranges; returns the exit status, or -1 when it is to run
 * serially after all (nothing was written; its added statistics are then
 * computed, and a failure to do so is reported with its status).
 * `clear_progress` erases the progress line before messages are printed. */
int run_in_ranges(const std::string& text, Select& select, QueryPlan& plan, const PlanSettings& plan_settings,
                  const RunSettings& settings, int32_t ranges, const std::function<void()>& clear_progress);

}  // namespace sqxsum

#endif
