/* planner.h - turns a parsed query into an executable plan of the SQL
 * processor: CSV scan -> [sort by the group keys] -> summary node ->
 * [sort for ORDER BY], with the summary module's plan records.
 *
 * What the planner builds, and why:
 *   - the scan row holds the used columns (numerics first, 8 bytes each,
 *     then character columns as wide as their longest field) and, behind
 *     them, derived slots that the scan's output assignments fill: summary
 *     arguments that are expressions, a detail query's output values;
 *   - WHERE is the scan's condition;
 *   - one plain accumulator per argument (column or derived slot) with the
 *     union of the need bits of its statistics, one distinct accumulator per
 *     argument used with DISTINCT, one function entry per summary
 *     occurrence; the results lie in a row buffer of their own (buffer 2);
 *   - without GROUP BY: the ungrouped node, with SQXS_FLAG_EMPTY_ROW so that
 *     an empty input still gives its one row; with GROUP BY: the grouped
 *     node over a sort by the group keys (a pass-through sort, which the
 *     node reads itself) and SQXS_FLAG_DISTINCT_BY_GROUP, so that DISTINCT
 *     counts within each group; a key that is an expression (or a select
 *     alias) is a derived slot of the scan row, and a value of the select
 *     list or HAVING equal to it reads that slot;
 *   - a column used outside summary functions that is not a group column
 *     makes the query a remerge (SQXS_FLAG_REMERGE): every row comes out
 *     with the statistics of its group (or of the whole input); such a
 *     query gives no row for an empty input;
 *   - HAVING is the summary node's condition, the select list its output
 *     assignments; a value that HAVING and the select list share (an item
 *     HAVING names by its alias, or the same expression) is computed once
 *     by a pre-assignment into buffer 3;
 *   - ORDER BY is a sort above, on the output columns;
 *   - a query without summary functions and without GROUP BY is a plain
 *     scan whose output assignments compute the items;
 *   - a scalar subquery is planned the same way as a plan of its own, run
 *     by the processor the first time its value is needed.
 *   - SELECT * is replaced by the file's columns before names are
 *     resolved; LIMIT and OFFSET are left to the program (QueryPlan);
 *   - IN is a balanced OR of equalities, BETWEEN two comparisons, CAST a
 *     conversion function or nothing, LIKE and || scalar functions.
 */
#ifndef SQXSUM_PLANNER_H
#define SQXSUM_PLANNER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "csv_source.h"
#include "query.h"
#include "executor.h"
#include "sqlsource.h"

namespace sqxsum {

/* One column of the plan's output rows. */
struct OutputColumn {
    std::string name;
    int16_t type = VALUE_TYPE_NUMERIC; /* numeric or character */
    int32_t offset = 0;                /* in the root's output row */
    int32_t length = 8;
};

/* How planning ended. */
enum class PlanFailure {
    NONE,
    QUERY,   /* query_error: a name, type or placement fault in the query */
    INPUT,   /* message: a source file cannot be read or is malformed */
    INTERNAL /* message: the processor refused a built record */
};

struct PlanSettings {
    int32_t block_size = 0;   /* row-block store block size; 0 default */
    size_t memory_budget = 0; /* bytes before stores spill; 0 default */
    CsvProgress progress;     /* progress of the passes, or empty */
    /* Range execution: a surveyed table used for the FROM file instead of
     * opening it, and the routines and state the scan reads instead of it. */
    CsvTable* table = nullptr;
    const SqlSourceRoutines* scan_routines = nullptr;
    void* scan_state = nullptr;
    /* The survey routes the rows by key range when the statement may run
     * in ranges (range_runner.h). */
    bool route_rows = false;
};

class CsvScanSource;
struct ExtraStatistics;

/* A planned statement: the processor's statement, the plan's root and the
 * layout of its output rows.  Owns the sources it reads. */
class QueryPlan {
public:
    QueryPlan();
    ~QueryPlan();
    QueryPlan(const QueryPlan&) = delete;
    QueryPlan& operator=(const QueryPlan&) = delete;

    SqlStatement* statement = nullptr;
    SqxSumNode* root = nullptr;
    std::vector<OutputColumn> columns;
    PlanFailure failure = PlanFailure::NONE;
    QueryError query_error;
    std::string message;
    /* The first column that made the query a remerge (used outside summary
     * functions without being a group column), as written; "" for a query
     * that is no remerge.  The program mentions it in a note, since SQL
     * users expect an error there rather than every row. */
    std::string remerge_column;
    /* LIMIT and OFFSET of the query: rows to deliver at most (-1 for all)
     * and rows to skip first.  The program applies them to the output. */
    int64_t limit = -1;
    int64_t offset = 0;

    /* After a run: the first source error (file, line and column), or "". */
    std::string source_error() const;
    /* While a statement runs: the current group of the summary node that
     * owns the statistic named `statistic` (the insert of message 375-500),
     * as "g=a, h=2", or "" when that node is not grouped or the name is not
     * one node's. */
    std::string current_group(const std::string& statistic) const;
    /* A readable outline of the plan (node kinds, flags, lists). */
    std::string outline() const;

    /* Internal to the planner. */
    struct SummaryInfo {
        SqxSumNode* node = nullptr;
        std::vector<OutputColumn> keys;      /* group keys in the node's input row (buffer 1) */
        std::vector<std::string> statistics; /* names registered for its function entries */
    };
    std::vector<SummaryInfo> summaries;
    /* The sort by the group columns of the outermost grouped summary when
     * it reads a plain scan (no condition, no values of its own) of the
     * source `group_sort_source`: its input rows are the source's rows as
     * they are.  Null otherwise. */
    SqxSumNode* group_sort = nullptr;
    const CsvScanSource* group_sort_source = nullptr;
    /* The rows the survey routed by key range, or null. */
    std::shared_ptr<CsvRouting> routing;
    std::vector<std::unique_ptr<CsvTable>> tables;
    std::vector<std::vector<std::string>> table_files; /* the files each table reads, in order */
    std::vector<std::unique_ptr<CsvScanSource>> sources;
    std::vector<std::string> outline_lines;
    std::shared_ptr<ExtraStatistics> extra_statistics; /* extra_statistics.h */
    CsvTable* shared_table = nullptr;                  /* PlanSettings::table, not owned */
};

/* Plans `select` (parsed from `text`): opens and surveys its files and
 * builds the nodes.  False with plan->failure and its message set. */
/* A select list's * is replaced by the file's columns in `select`.
 * A plan whose added statistics may run in key ranges leaves their
 * pre-passes to run: a caller that runs such a plan itself, rather than
 * through the runner, must call run_pending_extra_statistics
 * (extra_statistics.h) first when extra_statistics_pending(*plan), or the
 * added statistics read as missing. */
bool plan_query(const std::string& text, Select& select, const PlanSettings& settings, QueryPlan* plan);

}  // namespace sqxsum

#endif
