/* range_runner.h - a grouped statement run as several statements over key
 * ranges of its input, in threads, with the output of a serial run.
 *
 * The input is read once into a row store (range_store.h), and a sample of
 * the group keys gives up to P - 1 splitters.  A row's key is the sort's
 * key bytes of its group columns, so the ranges in splitter order hold the
 * rows in the sort's order; a splitter taken at a missing value becomes the
 * lowest key of that missing rank (zeros after it), so the rows of one
 * group (equal as the grouped node compares keys: numbers with 0 equal to
 * -0, missing values by their rank, characters as bytes) never lie on both
 * sides of it.  The rows are then routed to their ranges, input order kept.
 * Each range is planned again as a statement of its own (pool, scan over
 * the stored rows of its range, sort, grouped node, distinct sets) with an
 * equal share of half the memory budget (the other half holds the read,
 * routed and output rows, which spill to temporary files past it), and
 * runs in a thread of its own.  Its output rows are stored and its
 * messages collected; they are delivered
 * range by range, so that standard output and standard error are what the
 * serial run prints.  With ORDER BY the ranges' sorted outputs are merged
 * by the sort's key bytes, ties going to the earlier range (a stable
 * sort of the delivered rows).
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
 * P is SQXSUM_RANGES when set (1 to 64), else the configured threads. */
int32_t range_count(const QueryPlan& plan);

/* Runs the planned statement `plan` (of `select`, parsed from `text`) in
 * `ranges` ranges; returns the exit status, or -1 when it is to run
 * serially after all (nothing was written).  `clear_progress` erases the
 * progress line before messages are printed. */
int run_in_ranges(const std::string& text, Select& select, QueryPlan& plan, const PlanSettings& plan_settings,
                  const RunSettings& settings, int32_t ranges, const std::function<void()>& clear_progress);

}  // namespace sqxsum

#endif
