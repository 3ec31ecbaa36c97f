/* planner_internal.h - what the planner's phases share: the analysis of a
 * select (names resolved), the types of its expressions, its row layout,
 * the faults of planning, and the Builder whose member routines the phase
 * files define:
 *   planner_resolve.cpp  names: files, columns, HAVING's aliases, subqueries;
 *                        the shape of the query; ORDER BY; output names
 *   planner_types.cpp    the type of every expression, with the messages
 *                        for mismatches
 *   planner_layout.cpp   the scan row, the summary arguments and their
 *                        accumulators, the result slots
 *   planner_nodes.cpp    the processor's expressions, the scan, sort and
 *                        summary nodes and the module's plan records
 *   planner.cpp          plan_query, which runs the phases in order, and
 *                        the QueryPlan's own routines
 */
#ifndef SQXSUM_PLANNER_INTERNAL_H
#define SQXSUM_PLANNER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csv_scan_source.h"
#include "planner.h"
#include "query.h"
#include "expression.h"
#include "statistics.h"

namespace sqxsum::planning {

/* ---- faults ---------------------------------------------------------------- */

struct PlanFault {
    PlanFailure failure = PlanFailure::NONE;
    QueryError query_error;
    std::string message;
};

/* Records a query fault over the byte range [begin, end); returns false. */
inline bool query_fault(PlanFault* fault, const std::string& message, size_t begin, size_t end) {
    fault->failure = PlanFailure::QUERY;
    fault->query_error.message = message;
    fault->query_error.begin = begin;
    fault->query_error.end = end;
    return false;
}

inline std::string lower(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return result;
}

/* ---- names (planner_resolve.cpp) ------------------------------------------- */

enum class Clause { ITEM, WHERE, HAVING };

/* One GROUP BY key: a column of the file, or an expression of the row (as
 * written in GROUP BY, or the expression of the select item it names). */
struct GroupKey {
    int32_t column = -1;        /* the column index, or -1 */
    const Expr* expr = nullptr; /* the expression when column is -1 */
    std::string name;           /* as written, for the outline and messages */
    size_t begin = 0, end = 0;
};

struct Analysis {
    const Select* select = nullptr;
    CsvTable* table = nullptr;
    std::map<const Expr*, int32_t> columns; /* column reference -> column index */
    std::map<const Expr*, int32_t> aliases; /* HAVING name -> item index */
    std::map<const Expr*, std::unique_ptr<Analysis>> subqueries;
    std::vector<GroupKey> group_keys;        /* GROUP BY, in order */
    std::vector<int32_t> group_columns;      /* the column indexes among them */
    std::set<std::string> group_expressions; /* canonical texts of the expression keys */
    std::set<int32_t> used;                  /* columns this select reads */
};

/* Opens the files of `select` and its subqueries (kept in plan->tables)
 * and resolves every name; null with *fault set on the first fault. */
std::unique_ptr<Analysis> analyze_select(const std::string& text, Select& select, QueryPlan* plan,
                                         PlanFault* fault);

/* A canonical text of an expression: equal texts compute equal values. */
std::string canonical(const Expr& expr, const Analysis& analysis);

/* The output names of a select's items: each item's name, and for a name
 * an earlier item already has (compared without regard to case) the name
 * with the first free suffix _2, _3, ... so that every output format gets
 * distinct column names. */
std::vector<std::string> output_names(const Select& select);

/* What kind of plan a select needs. */
struct QueryShape {
    std::vector<const Expr*> summaries;      /* summary occurrences, in the order met */
    std::vector<const Expr*> detail_columns; /* column references outside summary functions */
    bool grouped = false;                    /* GROUP BY given */
    bool summary_query = false;              /* grouped, or with summary functions */
    bool remerge = false;                    /* a detail column that is not a group column */
    const Expr* remerge_column = nullptr;    /* the first such column */
};

/* ---- types (planner_types.cpp) ---------------------------------------------- */

enum class ValueKind { NUMERIC, CHAR, BOOLEAN };

struct TypeInfo {
    ValueKind kind = ValueKind::NUMERIC;
    int32_t length = 8; /* character values: bytes */
};

/* "numeric", "character" or "a condition", for messages. */
const char* kind_name(ValueKind kind);

/* ---- layout (planner_layout.cpp) -------------------------------------------- */

/* An accumulated value: a column of the scan row, or a derived slot. */
struct Argument {
    std::string key;            /* canonical text of the argument */
    const Expr* expr = nullptr; /* null for count(*)'s placeholder */
    SqlLocator locator{};       /* in the scan row (buffer 1) */
    bool derived = false;       /* computed by the scan's output assignments */
    uint32_t plain_need = 0;
    uint32_t distinct_need = 0;
    int32_t plain_index = -1;
    int32_t distinct_index = -1;
};

/* One summary occurrence. */
struct SummaryUse {
    const Expr* expr = nullptr;
    int32_t argument = -1;
    SqlLocator result{}; /* in the results buffer (buffer 2) */
};

/* Limits of one select.  The module's lists count their entries in 16
 * bits, so a node takes at most 32767 summary functions, accumulators and
 * group columns; a row of the plan (the scan row, the results, the work
 * buffer, the output row) at most MAX_ROW_BYTES, so that every offset fits
 * the locators' 32 bits with room to spare. */
constexpr int64_t MAX_LIST_ENTRIES = 32767;
/* The planner adds only a few levels to a parsed tree (an IS MISSING test,
 * a balanced OR of an IN list), so a query within the parser's nesting
 * limit never meets the processor's: that limit would be an internal
 * failure instead of a query error. */
static_assert(QUERY_MAX_NESTING + 64 < SQL_EXPR_MAX_HEIGHT);
constexpr int64_t MAX_ROW_BYTES = int64_t{1} << 28;

/* A row being laid out: offsets grow in 64 bits, and a slot that would end
 * beyond MAX_ROW_BYTES marks the row as too long instead of wrapping. */
struct RowLayout {
    int64_t length = 0;
    bool too_long = false;
    /* The offset of a new slot of `bytes` bytes (0 once the row is too long). */
    int32_t add(int64_t bytes) {
        if (too_long || length + bytes > MAX_ROW_BYTES) {
            too_long = true;
            return 0;
        }
        const int64_t at = length;
        length += bytes;
        return static_cast<int32_t>(at);
    }
    /* The length rounded up to 8, at least 8. */
    int32_t padded() const { return static_cast<int32_t>(std::max<int64_t>((length + 7) & ~int64_t{7}, 8)); }
};

/* "<row> would be longer than the limit of ... bytes" */
std::string row_too_long(const char* row);

constexpr int16_t BUFFER_INPUT = 1;
constexpr int16_t BUFFER_RESULTS = 2;
constexpr int16_t BUFFER_WORK = 3;

/* The row layout of one select. */
struct SelectLayout {
    std::unique_ptr<CsvScanSource> source; /* the scan's source, its slots and data length set */
    std::vector<Argument> arguments;       /* accumulated values */
    std::vector<SummaryUse> uses;          /* summary occurrences and their result slots */
    std::vector<std::pair<const Expr*, SqlLocator>> derived; /* values the scan computes into its row */
    int32_t row_length = 8;                                  /* the scan row's bytes */
};

/* ---- nodes (planner_nodes.cpp) ----------------------------------------------- */

/* The accumulator quantities that statistic code `statistic` reads. */
uint32_t statistic_need(int32_t statistic);

/* A serial number for the next function entry's statistic word (24 bits,
 * never 0), so that a message can name the occurrence. */
uint32_t next_statistic_serial();

/* Plans one select and, recursively, its subqueries. */
class Builder {
public:
    Builder(const PlanSettings& settings, QueryPlan* plan, PlanFault* fault)
        : settings_(settings), plan_(plan), fault_(fault) {}

    struct SelectPlan {
        SqxSumNode* root = nullptr;
        std::vector<OutputColumn> columns;
    };

    /* Plans `analysis`'s select into out; depth indents its outline lines. */
    bool build(const Analysis& analysis, SelectPlan* out, int depth);

    const std::string* query_text_ = nullptr;

private:
    struct Scope {
        const Analysis* analysis = nullptr;
        std::map<const Expr*, TypeInfo> types;
        std::map<int32_t, SqlLocator> column_locators;     /* column index -> scan row locator */
        std::map<const Expr*, SqlLocator> summary_results; /* summary occurrence -> result slot */
        std::map<const Expr*, SqlLocator> shared;          /* pre-assigned expression -> work slot */
        std::map<int32_t, SqlLocator> shared_items;        /* pre-assigned item -> work slot */
        std::map<std::string, SqlLocator> group_slots;     /* canonical text -> expression key's slot */
        bool at_scan = false;                              /* building the scan's expressions */
    };

    /* planner_resolve.cpp */
    bool shape_query(const Analysis& analysis, QueryShape* shape);
    void collect(const Expr& expr, const Analysis& analysis, bool in_summary, QueryShape* shape);
    bool resolve_order(const Analysis& analysis, std::vector<std::pair<int32_t, bool>>* order);

    /* planner_types.cpp */
    bool infer_select(const Select& select, Scope& scope);
    bool infer(const Expr& expr, Scope& scope);

    /* planner_layout.cpp */
    bool lay_out(const Analysis& analysis, const QueryShape& shape, Scope& scope, SelectLayout* layout,
                 SelectPlan* out);

    /* planner_nodes.cpp */
    SqlExpr* expression(const Expr& expr, Scope& scope, int depth);
    SqlLocator group_locator(const GroupKey& key, const Scope& scope) const;
    SqlExpr* in_list(const Expr& expr, Scope& scope, int depth, size_t first, size_t last);
    SqxSumPlanColumn* plan_column(const SqlLocator& at, SqxSumPlanFunc* function);
    SqxSumPlanFunc* plan_function(uint32_t stat_word, uint32_t need, int32_t distinct);
    SqxSumNode* build_summary(const Analysis& analysis, Scope& scope, SqxSumNode* child, bool grouped,
                              bool remerge, std::vector<Argument>& arguments,
                              const std::vector<SummaryUse>& uses, int depth, SelectPlan* out,
                              std::vector<std::string>* lines);
    static std::string needs_text(uint32_t need);

    static SqlLocator locator(int32_t offset, int16_t buffer, int32_t length, int16_t type) {
        SqlLocator result;
        result.offset = offset;
        result.buffer = buffer;
        result.length = static_cast<int16_t>(length);
        result.type = type;
        return result;
    }

    std::string text_of(const Expr& expr) const {
        return (*query_text_).substr(expr.begin, expr.end - expr.begin);
    }

    bool internal(const std::string& message) {
        fault_->failure = PlanFailure::INTERNAL;
        fault_->message = message;
        return false;
    }
    bool internal_expr() {
        return internal(std::string("an expression was refused: ") + sql_expr_error(plan_->statement));
    }

    const PlanSettings& settings_;
    QueryPlan* plan_;
    PlanFault* fault_;
};

}  // namespace sqxsum::planning

#endif
