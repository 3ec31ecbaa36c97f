/* planner - from a parsed query to the processor's nodes and the summary
 * module's plan records (the design is in planner.h).
 *
 * Three phases, because a file may serve the query and its subqueries and
 * must be surveyed once, after every use of its columns is known:
 *   1. analyze: open each file, resolve every name (columns, HAVING's
 *      aliases, subqueries) and check where summary functions may stand;
 *   2. survey every file: column types and widths;
 *   3. build: check types, lay out the rows, make the nodes and records.
 * Every fault of the query is reported with the byte range of its text.
 */
#include "planner.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "number_text.h"
#include "sqlexpr.h"
#include "sqlsort.h"
#include "sqlsource.h"
#include "sqlstat.h"
#include "sqlstatistics.h"
#include "sqlstore.h"

namespace sqxsum {

/* The accumulator quantities that statistic code `statistic` reads. */
static uint32_t statistic_need(int32_t statistic) {
    const SqlStatistic* info = sql_statistic(statistic);
    return info != nullptr ? info->need : 0;
}

/* ---- the CSV scan source ----------------------------------------------- */

/* A CSV table as the processor's table source: one reader per scan. */
class CsvScanSource {
public:
    SqlSource source{}; /* what the scan node holds */
    CsvTable* table = nullptr;
    std::vector<CsvSlot> slots;
    int32_t data_length = 0; /* bytes the reader fills; derived slots follow */
    std::unique_ptr<CsvReader> reader;
    std::string error; /* the first read error */
    CsvProgress progress;
    std::vector<SqlSourceColumn> columns; /* the row layout */
    std::vector<std::string> names;       /* their names */

    static int32_t open(SqlSource* source, char*, int32_t) {
        CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
        if (!self->reader) {
            self->reader = std::make_unique<CsvReader>(*self->table, self->slots, self->data_length);
            if (self->progress) self->reader->set_progress(self->progress);
        } else {
            self->reader->rewind();
        }
        return 0;
    }
    static int32_t next(SqlSource* source, uint8_t* row, char* message, int32_t size) {
        CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
        const int got = self->reader->next(row);
        if (got == 1) return 0;
        if (got == 0) return 1;
        if (self->error.empty()) self->error = self->reader->error();
        snprintf(message, static_cast<size_t>(size), "%s", self->reader->error().c_str());
        return -3;
    }
    static void close(SqlSource* source) {
        CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
        if (self->reader) self->reader->rewind(); /* stops its workers */
    }
};

static const SqlSourceRoutines CSV_ROUTINES = {&CsvScanSource::open, &CsvScanSource::next,
                                               &CsvScanSource::close};

QueryPlan::QueryPlan() = default;

QueryPlan::~QueryPlan() {
    if (statement != nullptr) sql_statement_destroy(statement);
}

std::string QueryPlan::source_error() const {
    for (const auto& source : sources)
        if (!source->error.empty()) return source->error;
    return "";
}

std::string QueryPlan::current_group(const std::string& statistic) const {
    const SummaryInfo* owner = nullptr;
    for (const SummaryInfo& info : summaries) {
        if (std::find(info.statistics.begin(), info.statistics.end(), statistic) == info.statistics.end())
            continue;
        if (owner != nullptr) return ""; /* the name is not one node's */
        owner = &info;
    }
    if (owner == nullptr || owner->keys.empty()) return "";
    const uint8_t* row = owner->node->run->row_buffers[1];
    if (row == nullptr) return "";
    std::string text;
    for (const OutputColumn& key : owner->keys) {
        if (!text.empty()) text += ", ";
        text += key.name + "=";
        if (key.type == VALUE_TYPE_NUMERIC) {
            uint64_t bits;
            memcpy(&bits, row + key.offset, sizeof bits);
            char number[32];
            text.append(number, format_numeric_value(bits, number));
        } else {
            int32_t length = key.length;
            while (length > 0 && row[key.offset + length - 1] == ' ') --length;
            text.append(reinterpret_cast<const char*>(row + key.offset), static_cast<size_t>(length));
        }
    }
    return text;
}

std::string QueryPlan::outline() const {
    std::string text;
    for (const std::string& line : outline_lines) text += line + "\n";
    return text;
}

namespace {

/* ---- phase 1: names --------------------------------------------------------- */

enum class Clause { ITEM, WHERE, HAVING };

struct Analysis {
    const Select* select = nullptr;
    CsvTable* table = nullptr;
    std::map<const Expr*, int32_t> columns; /* column reference -> column index */
    std::map<const Expr*, int32_t> aliases; /* HAVING name -> item index */
    std::map<const Expr*, std::unique_ptr<Analysis>> subqueries;
    std::vector<int32_t> group_columns; /* column indexes, in GROUP BY order */
    std::set<int32_t> used;             /* columns this select reads */
};

struct PlanFault {
    PlanFailure failure = PlanFailure::NONE;
    QueryError query_error;
    std::string message;
};

bool query_fault(PlanFault* fault, const std::string& message, size_t begin, size_t end) {
    fault->failure = PlanFailure::QUERY;
    fault->query_error.message = message;
    fault->query_error.begin = begin;
    fault->query_error.end = end;
    return false;
}

std::string lower(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return result;
}

class Analyzer {
public:
    Analyzer(QueryPlan* plan, PlanFault* fault) : plan_(plan), fault_(fault) {}

    std::unique_ptr<Analysis> analyze(const Select& select) {
        auto analysis = std::make_unique<Analysis>();
        analysis->select = &select;
        analysis->table = open_table(select);
        if (analysis->table == nullptr) return nullptr;
        for (const SelectItem& item : select.items)
            if (!resolve(*item.expr, Clause::ITEM, false, analysis.get())) return nullptr;
        if (select.where && !resolve(*select.where, Clause::WHERE, false, analysis.get())) return nullptr;
        if (select.having && !resolve(*select.having, Clause::HAVING, false, analysis.get())) return nullptr;
        for (const OrderItem& order : select.order_by)
            if (order.expr && !resolve(*order.expr, Clause::ITEM, false, analysis.get())) return nullptr;
        for (const GroupColumn& group : select.group_by) {
            if (!check_qualifier(group.qualifier, select, group.begin, group.end)) return nullptr;
            const int32_t column = find(analysis.get(), group.name, group.begin, group.end);
            if (column < 0) return nullptr;
            if (std::find(analysis->group_columns.begin(), analysis->group_columns.end(), column) !=
                analysis->group_columns.end())
                return fail("column \"" + group.name + "\" appears twice in GROUP BY", group.begin,
                            group.end);
            analysis->group_columns.push_back(column);
        }
        return analysis;
    }

private:
    std::unique_ptr<Analysis> fail(const std::string& message, size_t begin, size_t end) {
        query_fault(fault_, message, begin, end);
        return nullptr;
    }

    CsvTable* open_table(const Select& select) {
        for (const auto& table : plan_->tables)
            if (table->path() == select.source_path) return table.get();
        auto table = std::make_unique<CsvTable>();
        std::string error;
        if (select.source_path.empty()) {
            fail("empty file name", select.source_begin, select.source_end);
            return nullptr;
        }
        if (!table->open(select.source_path, &error)) {
            fault_->failure = PlanFailure::INPUT;
            fault_->message = error;
            return nullptr;
        }
        plan_->tables.push_back(std::move(table));
        return plan_->tables.back().get();
    }

    bool check_qualifier(const std::string& qualifier, const Select& select, size_t begin, size_t end) {
        if (qualifier.empty() ||
            (!select.source_name.empty() && lower(qualifier) == lower(select.source_name)))
            return true;
        query_fault(fault_,
                    "unknown source name \"" + qualifier + "\"" +
                        (select.source_name.empty() ? std::string(" (give the file a name with AS)")
                                                    : " (the file is named \"" + select.source_name + "\")"),
                    begin, end);
        return false;
    }

    int32_t find(Analysis* analysis, const std::string& name, size_t begin, size_t end) {
        const int32_t column = analysis->table->find_column(name);
        if (column < 0) {
            std::string known;
            for (const CsvColumn& c : analysis->table->columns())
                known += (known.empty() ? "" : ", ") + c.name;
            query_fault(fault_,
                        "unknown column \"" + name + "\" (the columns of " + analysis->table->display_name() +
                            " are: " + known + ")",
                        begin, end);
            return -1;
        }
        analysis->table->columns()[column].used = true;
        analysis->used.insert(column);
        return column;
    }

    bool resolve(const Expr& expr, Clause clause, bool in_summary, Analysis* analysis) {
        const Select& select = *analysis->select;
        switch (expr.kind) {
        case Expr::Kind::COLUMN: {
            if (clause == Clause::HAVING && !in_summary && expr.qualifier.empty()) {
                for (size_t i = 0; i < select.items.size(); ++i) {
                    if (!select.items[i].alias.empty() && lower(select.items[i].alias) == lower(expr.text)) {
                        analysis->aliases[&expr] = static_cast<int32_t>(i);
                        return true;
                    }
                }
            }
            if (!check_qualifier(expr.qualifier, select, expr.begin, expr.end)) return false;
            const int32_t column = find(analysis, expr.text, expr.begin, expr.end);
            if (column < 0) return false;
            analysis->columns[&expr] = column;
            return true;
        }
        case Expr::Kind::SUMMARY:
            if (clause == Clause::WHERE) {
                query_fault(fault_,
                            "summary functions are not allowed in WHERE (WHERE filters rows before they "
                            "are summarised; use HAVING)",
                            expr.begin, expr.end);
                return false;
            }
            if (in_summary) {
                query_fault(fault_, "summary functions cannot be nested", expr.begin, expr.end);
                return false;
            }
            for (const auto& operand : expr.operands)
                if (!resolve(*operand, clause, true, analysis)) return false;
            return true;
        case Expr::Kind::SUBQUERY: {
            if (expr.subquery->items.size() != 1) {
                query_fault(fault_, "a scalar subquery must select exactly one value", expr.begin, expr.end);
                return false;
            }
            auto inner = analyze(*expr.subquery);
            if (!inner) return false;
            analysis->subqueries[&expr] = std::move(inner);
            return true;
        }
        default:
            for (const auto& operand : expr.operands)
                if (!resolve(*operand, clause, in_summary, analysis)) return false;
            return true;
        }
    }

    QueryPlan* plan_;
    PlanFault* fault_;
};

/* ---- phase 3: types, layout, nodes ------------------------------------------------ */

enum class ValueKind { NUMERIC, CHAR, BOOLEAN };

struct TypeInfo {
    ValueKind kind = ValueKind::NUMERIC;
    int32_t length = 8; /* character values: bytes */
};

const char* kind_name(ValueKind kind) {
    return kind == ValueKind::NUMERIC ? "numeric" : kind == ValueKind::CHAR ? "character" : "a condition";
}

/* A canonical text of an expression: equal texts compute equal values. */
std::string canonical(const Expr& expr, const Analysis& analysis) {
    std::string text;
    switch (expr.kind) {
    case Expr::Kind::NUMBER:
        text = "n" + std::to_string(expr.number_bits);
        break;
    case Expr::Kind::STRING:
        text = "s" + std::to_string(expr.text.size()) + ":" + expr.text;
        break;
    case Expr::Kind::COLUMN: {
        const auto column = analysis.columns.find(&expr);
        const auto alias = analysis.aliases.find(&expr);
        text = column != analysis.columns.end()  ? "c" + std::to_string(column->second)
               : alias != analysis.aliases.end() ? "a" + std::to_string(alias->second)
                                                 : "?";
        break;
    }
    case Expr::Kind::NEGATE:
        text = "neg";
        break;
    case Expr::Kind::NOT:
        text = "not";
        break;
    case Expr::Kind::BINARY:
        text = "b" + std::to_string(static_cast<int32_t>(expr.op));
        break;
    case Expr::Kind::IS_MISSING:
        text = expr.negated ? "isnot" : "is";
        break;
    case Expr::Kind::SUMMARY:
        text =
            "f" + std::to_string(expr.statistic) + (expr.distinct ? "d" : "") + (expr.count_star ? "*" : "");
        break;
    case Expr::Kind::SUBQUERY:
        text = "q" + std::to_string(reinterpret_cast<uintptr_t>(&expr));
        break;
    }
    text += "(";
    for (const auto& operand : expr.operands) text += canonical(*operand, analysis) + ",";
    return text + ")";
}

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

/* The output names of a select's items: each item's name, and for a name
 * an earlier item already has (compared without regard to case) the name
 * with the first free suffix _2, _3, ... so that every output format gets
 * distinct column names. */
std::vector<std::string> output_names(const Select& select) {
    std::vector<std::string> names;
    std::set<std::string> taken; /* lower-case names given or written */
    for (const SelectItem& item : select.items) taken.insert(lower(item.name));
    std::set<std::string> given;
    std::map<std::string, int64_t> next_suffix; /* per lower-case name: the suffix to try first */
    for (const SelectItem& item : select.items) {
        std::string name = item.name;
        if (given.count(lower(name)) != 0) {
            int64_t& suffix = next_suffix.emplace(lower(item.name), 2).first->second;
            for (;; ++suffix) {
                const std::string candidate = item.name + "_" + std::to_string(suffix);
                if (taken.count(lower(candidate)) == 0 && given.count(lower(candidate)) == 0) {
                    name = candidate;
                    break;
                }
            }
        }
        given.insert(lower(name));
        names.push_back(name);
    }
    return names;
}

std::string row_too_long(const char* row) {
    return std::string(row) + " would be longer than the limit of " + std::to_string(MAX_ROW_BYTES) +
           " bytes";
}

constexpr int16_t BUFFER_INPUT = 1;
constexpr int16_t BUFFER_RESULTS = 2;
constexpr int16_t BUFFER_WORK = 3;

uint32_t next_statistic_serial() {
    static uint32_t serial = 0;
    serial = (serial + 1) & 0xFFFFFFu;
    if (serial == 0) serial = 1;
    return serial;
}

class Builder {
public:
    Builder(const PlanSettings& settings, QueryPlan* plan, PlanFault* fault)
        : settings_(settings), plan_(plan), fault_(fault) {}

    struct SelectPlan {
        SqxSumNode* root = nullptr;
        std::vector<OutputColumn> columns;
    };

    bool build(const Analysis& analysis, SelectPlan* out, int depth) {
        Scope scope;
        scope.analysis = &analysis;
        const Select& select = *analysis.select;
        const std::string indent(static_cast<size_t>(depth) * 2, ' ');

        /* Types. */
        for (const SelectItem& item : select.items)
            if (!infer(*item.expr, scope)) return false;
        if (select.where) {
            if (!infer(*select.where, scope)) return false;
            if (scope.types[select.where.get()].kind != ValueKind::BOOLEAN)
                return query_fault(fault_,
                                   "WHERE needs a condition (a comparison), not a " +
                                       std::string(kind_name(scope.types[select.where.get()].kind)) +
                                       " value",
                                   select.where->begin, select.where->end);
        }
        if (select.having) {
            if (!infer(*select.having, scope)) return false;
            if (scope.types[select.having.get()].kind != ValueKind::BOOLEAN)
                return query_fault(fault_,
                                   "HAVING needs a condition (a comparison), not a " +
                                       std::string(kind_name(scope.types[select.having.get()].kind)) +
                                       " value",
                                   select.having->begin, select.having->end);
        }

        /* What kind of query. */
        std::vector<const Expr*> summaries;
        std::vector<const Expr*> detail_columns; /* column references outside summary functions */
        for (const SelectItem& item : select.items)
            collect(*item.expr, analysis, false, &summaries, &detail_columns);
        if (select.having) collect(*select.having, analysis, false, &summaries, &detail_columns);
        const bool grouped = !analysis.group_columns.empty();
        const bool summary_query = grouped || !summaries.empty();
        bool remerge = false;
        for (const Expr* column : detail_columns) {
            const int32_t index = analysis.columns.at(column);
            if (std::find(analysis.group_columns.begin(), analysis.group_columns.end(), index) ==
                analysis.group_columns.end())
                remerge = true;
        }
        if (!summary_query && select.having)
            return query_fault(fault_,
                               "HAVING needs GROUP BY or a summary function (use WHERE to filter rows)",
                               select.having->begin, select.having->end);

        /* ORDER BY names output columns. */
        const std::vector<std::string> names = output_names(select);
        std::vector<std::pair<int32_t, bool>> order; /* item index, descending */
        for (const OrderItem& item : select.order_by) {
            int32_t found = -1;
            if (item.position > 0) {
                if (item.position > static_cast<int32_t>(select.items.size()))
                    return query_fault(fault_,
                                       "ORDER BY " + std::to_string(item.position) + ": there are only " +
                                           std::to_string(select.items.size()) + " output columns",
                                       item.begin, item.end);
                found = item.position - 1;
            } else if (item.expr) {
                const std::string key = canonical(*item.expr, analysis);
                for (size_t i = 0; i < select.items.size() && found < 0; ++i)
                    if (canonical(*select.items[i].expr, analysis) == key) found = static_cast<int32_t>(i);
                if (found < 0)
                    return query_fault(fault_,
                                       "ORDER BY " + text_of(*item.expr) +
                                           " is not an output column (name an item, its alias or its number)",
                                       item.begin, item.end);
            } else {
                for (size_t i = 0; i < select.items.size(); ++i) {
                    if (lower(select.items[i].name) == lower(item.name)) {
                        if (found >= 0)
                            return query_fault(fault_,
                                               "ORDER BY \"" + item.name + "\" names two output columns",
                                               item.begin, item.end);
                        found = static_cast<int32_t>(i);
                    }
                }
                for (size_t i = 0; i < names.size() && found < 0; ++i)
                    if (lower(names[i]) == lower(item.name)) found = static_cast<int32_t>(i);
                if (found < 0)
                    return query_fault(
                        fault_,
                        "ORDER BY \"" + item.name +
                            "\" is not an output column (name an item, its alias or its number)",
                        item.begin, item.end);
            }
            order.emplace_back(found, item.descending);
        }

        /* The scan row: used columns, numerics first. */
        CsvTable& table = *analysis.table;
        auto source = std::make_unique<CsvScanSource>();
        source->table = &table;
        RowLayout scan_row;
        for (int pass = 0; pass < 2; ++pass) {
            for (int32_t column : analysis.used) {
                const CsvColumn& info = table.columns()[static_cast<size_t>(column)];
                if (info.numeric != (pass == 0)) continue;
                CsvSlot slot;
                slot.column = column;
                slot.type = info.numeric ? VALUE_TYPE_NUMERIC : VALUE_TYPE_CHAR;
                slot.length = info.numeric ? 8 : std::max(info.width, 1);
                slot.offset = scan_row.add(slot.length);
                source->slots.push_back(slot);
            }
        }
        if (scan_row.too_long)
            return query_fault(fault_, row_too_long("the row of the columns the query reads"),
                               select.source_begin, select.source_end);
        scan_row.add(scan_row.padded() - scan_row.length);
        source->data_length = static_cast<int32_t>(scan_row.length);
        for (const CsvSlot& slot : source->slots)
            scope.column_locators[slot.column] = locator(slot.offset, BUFFER_INPUT, slot.length, slot.type);

        /* Summary arguments: columns, or derived slots the scan fills. */
        std::vector<Argument> arguments;
        std::vector<SummaryUse> uses;
        std::vector<SqlAssignment> scan_assignments;
        std::vector<std::pair<const Expr*, SqlLocator>> pending_derived; /* built once the scan exists */
        auto add_slot = [&](int16_t type, int32_t length) {
            const int32_t bytes = type == VALUE_TYPE_NUMERIC ? 8 : length;
            return locator(scan_row.add(bytes), BUFFER_INPUT, bytes, type);
        };
        if (static_cast<int64_t>(summaries.size()) > MAX_LIST_ENTRIES)
            return query_fault(fault_,
                               "the query has " + std::to_string(summaries.size()) +
                                   " summary functions; the limit is " + std::to_string(MAX_LIST_ENTRIES),
                               summaries[MAX_LIST_ENTRIES]->begin, summaries[MAX_LIST_ENTRIES]->end);
        if (static_cast<int64_t>(analysis.group_columns.size()) > MAX_LIST_ENTRIES)
            return query_fault(fault_,
                               "the query has " + std::to_string(analysis.group_columns.size()) +
                                   " group columns; the limit is " + std::to_string(MAX_LIST_ENTRIES),
                               select.group_by[MAX_LIST_ENTRIES].begin,
                               select.group_by[MAX_LIST_ENTRIES].end);
        if (static_cast<int64_t>(select.items.size()) > MAX_LIST_ENTRIES)
            return query_fault(fault_,
                               "the query has " + std::to_string(select.items.size()) +
                                   " items; the limit is " + std::to_string(MAX_LIST_ENTRIES),
                               select.items[MAX_LIST_ENTRIES].begin, select.items[MAX_LIST_ENTRIES].end);
        RowLayout results_row;
        for (const Expr* summary : summaries) {
            SummaryUse use;
            use.expr = summary;
            const SqlStatistic* function = sql_statistic(summary->statistic);
            std::string key;
            const Expr* argument = summary->count_star ? nullptr : summary->operands[0].get();
            if (argument != nullptr) {
                const TypeInfo& type = scope.types.at(argument);
                if (type.kind == ValueKind::CHAR && !function->accepts_character) {
                    return query_fault(
                        fault_,
                        summary->function_name + " needs a numeric argument (" + text_of(*argument) +
                            " is character; counts, minimum and maximum take character values)",
                        argument->begin, argument->end);
                }
                key = canonical(*argument, analysis);
            } else {
                key = "*";
            }
            int32_t index = -1;
            for (size_t i = 0; i < arguments.size(); ++i)
                if (arguments[i].key == key) index = static_cast<int32_t>(i);
            if (index < 0) {
                Argument made;
                made.key = key;
                made.expr = argument;
                if (argument == nullptr) {
                    /* count(*): any value of the row does; a placeholder slot
                     * when no other argument exists (fixed below). */
                    made.locator = locator(-1, BUFFER_INPUT, 8, VALUE_TYPE_NUMERIC);
                } else if (argument->kind == Expr::Kind::COLUMN && analysis.columns.count(argument) != 0) {
                    made.locator = scope.column_locators.at(analysis.columns.at(argument));
                } else {
                    const TypeInfo& type = scope.types.at(argument);
                    made.derived = true;
                    made.locator = add_slot(
                        type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC, type.length);
                    pending_derived.emplace_back(argument, made.locator);
                }
                arguments.push_back(made);
                index = static_cast<int32_t>(arguments.size()) - 1;
            }
            Argument& target = arguments[static_cast<size_t>(index)];
            const uint32_t need = statistic_need(summary->statistic);
            if (summary->distinct)
                target.distinct_need |= need;
            else
                target.plain_need |= need;
            use.argument = index;
            const bool char_result =
                target.locator.type == VALUE_TYPE_CHAR &&
                (summary->statistic == SQXS_STAT_MAXIMUM || summary->statistic == SQXS_STAT_MINIMUM);
            const int32_t result_length = char_result ? target.locator.length : 8;
            use.result = locator(results_row.add(result_length), BUFFER_RESULTS, result_length,
                                 char_result ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC);
            if (results_row.too_long)
                return query_fault(fault_, row_too_long("the results of the summary functions"),
                                   summary->begin, summary->end);
            scope.summary_results[summary] = use.result;
            uses.push_back(use);
        }
        /* count(*) reads the first plain argument's value, or a placeholder. */
        int32_t star = -1;
        for (size_t i = 0; i < arguments.size(); ++i)
            if (arguments[i].expr == nullptr) star = static_cast<int32_t>(i);
        if (star >= 0) {
            int32_t host = -1;
            for (size_t i = 0; i < arguments.size(); ++i)
                if (static_cast<int32_t>(i) != star && arguments[i].plain_need != 0 && host < 0)
                    host = static_cast<int32_t>(i);
            if (host >= 0) {
                arguments[static_cast<size_t>(host)].plain_need |=
                    arguments[static_cast<size_t>(star)].plain_need;
                for (SummaryUse& use : uses)
                    if (use.argument == star) use.argument = host;
                arguments.erase(arguments.begin() + star);
                for (SummaryUse& use : uses)
                    if (use.argument > star) --use.argument;
            } else if (!source->slots.empty()) {
                /* any column of the row counts the rows: the first one */
                const CsvSlot& first = source->slots.front();
                arguments[static_cast<size_t>(star)].locator =
                    locator(first.offset, BUFFER_INPUT, first.length, first.type);
            } else {
                arguments[static_cast<size_t>(star)].locator = add_slot(VALUE_TYPE_NUMERIC, 8);
            }
        }
        if (!summary_query) {
            /* A detail query: the scan computes the items into slots of its own row. */
            for (size_t i = 0; i < select.items.size(); ++i) {
                const SelectItem& item = select.items[i];
                const TypeInfo& type = scope.types.at(item.expr.get());
                const SqlLocator slot = add_slot(
                    type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC, type.length);
                pending_derived.emplace_back(item.expr.get(), slot);
                OutputColumn column;
                column.name = names[i];
                column.type = slot.type;
                column.offset = slot.offset;
                column.length = slot.length;
                out->columns.push_back(column);
            }
        }
        if (scan_row.too_long)
            return query_fault(fault_, row_too_long("the row of the scan with its computed values"),
                               select.begin, select.end);
        const int32_t row_length = scan_row.padded();

        /* The scan node. */
        CsvScanSource* scan_source = source.get();
        plan_->sources.push_back(std::move(source));
        for (const CsvSlot& slot : scan_source->slots) {
            scan_source->names.push_back(table.columns()[static_cast<size_t>(slot.column)].name);
            SqlSourceColumn column{nullptr, slot.offset, static_cast<int16_t>(slot.length), slot.type};
            scan_source->columns.push_back(column);
        }
        for (const auto& derived : pending_derived) {
            scan_source->names.push_back(text_of(*derived.first));
            SqlSourceColumn column{nullptr, derived.second.offset, derived.second.length,
                                   derived.second.type};
            scan_source->columns.push_back(column);
        }
        for (const Argument& argument : arguments) {
            if (argument.expr == nullptr && argument.locator.offset >= scan_source->data_length) {
                scan_source->names.push_back("count(*)");
                SqlSourceColumn column{nullptr, argument.locator.offset, 8, VALUE_TYPE_NUMERIC};
                scan_source->columns.push_back(column);
            }
        }
        if (scan_source->columns.empty()) {
            /* No column at all (SELECT 1 FROM t): one placeholder keeps the row describable. */
            scan_source->names.push_back("(row)");
            scan_source->columns.push_back(SqlSourceColumn{nullptr, 0, 8, VALUE_TYPE_NUMERIC});
        }
        for (size_t i = 0; i < scan_source->columns.size(); ++i)
            scan_source->columns[i].name = scan_source->names[i].c_str();
        scan_source->progress = settings_.progress;
        scan_source->source.routines = &CSV_ROUTINES;
        scan_source->source.state = scan_source;
        scan_source->source.name = table.display_name().c_str();
        scan_source->source.row_length = row_length;
        scan_source->source.column_count = static_cast<int32_t>(scan_source->columns.size());
        scan_source->source.columns = scan_source->columns.data();
        SqxSumNode* scan = sql_scan_create(plan_->statement, &scan_source->source);
        if (scan == nullptr) return internal("the scan node cannot be made");
        std::string scan_line = indent + "scan " + table.display_name() + ": row " +
                                std::to_string(row_length) + " bytes, columns";
        for (const CsvSlot& slot : scan_source->slots)
            scan_line += " " + table.columns()[static_cast<size_t>(slot.column)].name + "@" +
                         std::to_string(slot.offset) +
                         (slot.type == VALUE_TYPE_CHAR ? ":char" + std::to_string(slot.length) : ":num");
        /* The scan's own expressions address its output row (buffer -2),
         * which is the row its source fills; buffer 1 names the same row
         * only once the scan has been given its final output buffer. */
        scope.at_scan = true;
        if (select.where) {
            SqlExpr* condition = expression(*select.where, scope, depth);
            if (condition == nullptr) return false;
            scan->condition = sql_condition_compile(plan_->statement, condition);
            if (scan->condition == nullptr) return internal_expr();
            scan_line += "; condition";
        }
        for (const auto& derived : pending_derived) {
            SqlExpr* value = expression(*derived.first, scope, depth);
            if (value == nullptr) return false;
            SqlLocator target = derived.second;
            target.buffer = SQL_BUFFER_OUTPUT;
            scan_assignments.push_back(SqlAssignment{target, value});
        }
        scope.at_scan = false;
        if (!scan_assignments.empty()) {
            scan->output_assignments = sql_assign_list(plan_->statement, scan_assignments.data(),
                                                       static_cast<int32_t>(scan_assignments.size()));
            if (scan->output_assignments == nullptr) return internal_expr();
            scan_line += "; " + std::to_string(scan_assignments.size()) + " derived values";
        }
        std::vector<std::string> lines;
        lines.push_back(scan_line);

        SqxSumNode* producer = scan;
        if (summary_query) {
            SqxSumNode* child = scan;
            if (grouped) {
                std::vector<SqlSortKey> keys;
                std::string keys_text;
                for (int32_t column : analysis.group_columns) {
                    const SqlLocator& at = scope.column_locators.at(column);
                    keys.push_back(SqlSortKey{at.offset, at.length, at.type, 0});
                    keys_text += " " + table.columns()[static_cast<size_t>(column)].name;
                }
                child =
                    sql_sort_create(plan_->statement, scan, keys.data(), static_cast<int32_t>(keys.size()));
                if (child == nullptr) return internal("the sort by the group columns cannot be made");
                lines.push_back(indent + "sort by" + keys_text + " (pass-through)");
            }
            SqxSumNode* summary =
                build_summary(analysis, scope, child, grouped, remerge, arguments, uses, depth, out, &lines);
            if (summary == nullptr) return false;
            producer = summary;
        }
        if (!order.empty()) {
            std::vector<SqlSortKey> keys;
            std::string keys_text;
            for (const auto& [item, descending] : order) {
                const OutputColumn& column = out->columns[static_cast<size_t>(item)];
                keys.push_back(SqlSortKey{column.offset, static_cast<int16_t>(column.length), column.type,
                                          descending ? 1 : 0});
                keys_text += " " + column.name + (descending ? " desc" : "");
            }
            SqxSumNode* sort =
                sql_sort_create(plan_->statement, producer, keys.data(), static_cast<int32_t>(keys.size()));
            if (sort == nullptr) return internal("the sort for ORDER BY cannot be made");
            lines.push_back(indent + "sort by" + keys_text);
            producer = sort;
        }
        std::reverse(lines.begin(), lines.end());
        for (const std::string& line : lines) plan_->outline_lines.push_back(line);
        out->root = producer;
        return true;
    }

private:
    struct Scope {
        const Analysis* analysis = nullptr;
        std::map<const Expr*, TypeInfo> types;
        std::map<int32_t, SqlLocator> column_locators;     /* column index -> scan row locator */
        std::map<const Expr*, SqlLocator> summary_results; /* summary occurrence -> result slot */
        std::map<const Expr*, SqlLocator> shared;          /* pre-assigned expression -> work slot */
        std::map<int32_t, SqlLocator> shared_items;        /* pre-assigned item -> work slot */
        bool at_scan = false;                              /* building the scan's expressions */
    };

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

public:
    const std::string* query_text_ = nullptr;

private:
    bool internal(const std::string& message) {
        fault_->failure = PlanFailure::INTERNAL;
        fault_->message = message;
        return false;
    }
    bool internal_expr() {
        return internal(std::string("an expression was refused: ") + sql_expr_error(plan_->statement));
    }

    void collect(const Expr& expr, const Analysis& analysis, bool in_summary,
                 std::vector<const Expr*>* summaries, std::vector<const Expr*>* detail) {
        if (expr.kind == Expr::Kind::SUMMARY) {
            summaries->push_back(&expr);
            return; /* its argument is accumulated, not a detail reference */
        }
        if (expr.kind == Expr::Kind::COLUMN && !in_summary && analysis.columns.count(&expr) != 0)
            detail->push_back(&expr);
        if (expr.kind == Expr::Kind::SUBQUERY) return; /* its own plan */
        for (const auto& operand : expr.operands) collect(*operand, analysis, in_summary, summaries, detail);
    }

    /* Types of an expression tree, with messages for mismatches. */
    bool infer(const Expr& expr, Scope& scope) {
        const Analysis& analysis = *scope.analysis;
        TypeInfo type;
        for (const auto& operand : expr.operands)
            if (!infer(*operand, scope)) return false;
        auto operand_type = [&](size_t i) { return scope.types.at(expr.operands[i].get()); };
        switch (expr.kind) {
        case Expr::Kind::NUMBER:
            break;
        case Expr::Kind::STRING:
            type.kind = ValueKind::CHAR;
            type.length = std::max<int32_t>(static_cast<int32_t>(expr.text.size()), 1);
            if (expr.text.size() > CSV_MAX_FIELD_BYTES)
                return query_fault(fault_, "string longer than 32767 bytes", expr.begin, expr.end);
            break;
        case Expr::Kind::COLUMN: {
            const auto alias = analysis.aliases.find(&expr);
            if (alias != analysis.aliases.end()) {
                type = scope.types.at(analysis.select->items[static_cast<size_t>(alias->second)].expr.get());
                break;
            }
            const CsvColumn& column =
                analysis.table->columns()[static_cast<size_t>(analysis.columns.at(&expr))];
            if (!column.numeric) {
                type.kind = ValueKind::CHAR;
                type.length = std::max(column.width, 1);
            }
            break;
        }
        case Expr::Kind::NEGATE:
            if (operand_type(0).kind != ValueKind::NUMERIC)
                return query_fault(fault_,
                                   "unary minus needs a number, not a " +
                                       std::string(kind_name(operand_type(0).kind)) + " value",
                                   expr.begin, expr.end);
            break;
        case Expr::Kind::NOT:
            if (operand_type(0).kind != ValueKind::BOOLEAN)
                return query_fault(
                    fault_,
                    "NOT needs a condition, not a " + std::string(kind_name(operand_type(0).kind)) + " value",
                    expr.operands[0]->begin, expr.operands[0]->end);
            type.kind = ValueKind::BOOLEAN;
            break;
        case Expr::Kind::IS_MISSING:
            if (operand_type(0).kind == ValueKind::BOOLEAN)
                return query_fault(fault_, "IS MISSING needs a value, not a condition", expr.begin, expr.end);
            type.kind = ValueKind::BOOLEAN;
            break;
        case Expr::Kind::BINARY: {
            const TypeInfo left = operand_type(0), right = operand_type(1);
            static const char* const NAMES[] = {"",  "+",  "-", "*",  "/",   "=", "<>",
                                                "<", "<=", ">", ">=", "AND", "OR"};
            const char* name = NAMES[static_cast<int32_t>(expr.op)];
            if (expr.op <= BinaryOperator::DIVIDE) {
                for (size_t i = 0; i < 2; ++i) {
                    if (operand_type(i).kind != ValueKind::NUMERIC)
                        return query_fault(fault_,
                                           std::string("operator ") + name + " needs numbers; " +
                                               text_of(*expr.operands[i]) + " is " +
                                               kind_name(operand_type(i).kind),
                                           expr.operands[i]->begin, expr.operands[i]->end);
                }
            } else if (expr.op >= BinaryOperator::AND) {
                for (size_t i = 0; i < 2; ++i) {
                    if (operand_type(i).kind != ValueKind::BOOLEAN)
                        return query_fault(fault_,
                                           std::string(name) + " needs conditions on both sides; " +
                                               text_of(*expr.operands[i]) + " is a " +
                                               kind_name(operand_type(i).kind) + " value",
                                           expr.operands[i]->begin, expr.operands[i]->end);
                }
                type.kind = ValueKind::BOOLEAN;
            } else {
                if (left.kind == ValueKind::BOOLEAN || right.kind == ValueKind::BOOLEAN ||
                    left.kind != right.kind)
                    return query_fault(fault_,
                                       std::string("comparison ") + name +
                                           " needs two numbers or two character values; " + "here " +
                                           kind_name(left.kind) + " " + name + " " + kind_name(right.kind),
                                       expr.begin, expr.end);
                type.kind = ValueKind::BOOLEAN;
            }
            break;
        }
        case Expr::Kind::SUMMARY: {
            if (expr.count_star) break;
            const TypeInfo argument = operand_type(0);
            if (argument.kind == ValueKind::CHAR &&
                (expr.statistic == SQXS_STAT_MAXIMUM || expr.statistic == SQXS_STAT_MINIMUM)) {
                type = argument;
            } else if (argument.kind == ValueKind::CHAR &&
                       !sql_statistic(expr.statistic)->accepts_character) {
                return query_fault(fault_,
                                   expr.function_name + " needs a numeric argument (" +
                                       text_of(*expr.operands[0]) +
                                       " is character; counts, minimum and maximum take character values)",
                                   expr.operands[0]->begin, expr.operands[0]->end);
            }
            break;
        }
        case Expr::Kind::SUBQUERY: {
            const Analysis& inner = *analysis.subqueries.at(&expr);
            Scope inner_scope;
            inner_scope.analysis = &inner;
            const Expr& value = *inner.select->items[0].expr;
            if (!infer(value, inner_scope)) return false;
            type = inner_scope.types.at(&value);
            if (type.kind == ValueKind::BOOLEAN) type.kind = ValueKind::NUMERIC;
            break;
        }
        }
        scope.types[&expr] = type;
        return true;
    }

    /* The processor's expression for `expr` in `scope`. */
    SqlExpr* expression(const Expr& expr, Scope& scope, int depth) {
        SqlStatement* statement = plan_->statement;
        const Analysis& analysis = *scope.analysis;
        const auto shared = scope.shared.find(&expr);
        if (shared != scope.shared.end()) return sql_expr_column(statement, shared->second);
        SqlExpr* result = nullptr;
        switch (expr.kind) {
        case Expr::Kind::NUMBER:
            result = sql_expr_number_bits(statement, expr.number_bits);
            break;
        case Expr::Kind::STRING:
            result = expr.text.empty() ? sql_expr_string(statement, " ", 1)
                                       : sql_expr_string(statement, expr.text.data(),
                                                         static_cast<int32_t>(expr.text.size()));
            break;
        case Expr::Kind::COLUMN: {
            const auto alias = analysis.aliases.find(&expr);
            if (alias != analysis.aliases.end()) {
                const auto slot = scope.shared_items.find(alias->second);
                if (slot != scope.shared_items.end()) return sql_expr_column(statement, slot->second);
                return expression(*analysis.select->items[static_cast<size_t>(alias->second)].expr, scope,
                                  depth);
            }
            SqlLocator at = scope.column_locators.at(analysis.columns.at(&expr));
            if (scope.at_scan) at.buffer = SQL_BUFFER_OUTPUT;
            result = sql_expr_column(statement, at);
            break;
        }
        case Expr::Kind::NEGATE:
            result = sql_expr_negate(statement, expression(*expr.operands[0], scope, depth));
            break;
        case Expr::Kind::NOT:
            result = sql_expr_not(statement, expression(*expr.operands[0], scope, depth));
            break;
        case Expr::Kind::BINARY:
            result = sql_expr_binary(statement, static_cast<int32_t>(expr.op),
                                     expression(*expr.operands[0], scope, depth),
                                     expression(*expr.operands[1], scope, depth));
            break;
        case Expr::Kind::IS_MISSING: {
            /* Every missing value orders below every number, .Z highest among
             * them; a missing character value is all blanks. */
            SqlExpr* operand = expression(*expr.operands[0], scope, depth);
            if (scope.types.at(expr.operands[0].get()).kind == ValueKind::CHAR)
                result = sql_expr_binary(statement, expr.negated ? SQL_EXPR_NOT_EQUAL : SQL_EXPR_EQUAL,
                                         operand, sql_expr_string(statement, " ", 1));
            else
                result = sql_expr_binary(statement, expr.negated ? SQL_EXPR_GREATER : SQL_EXPR_LESS_EQUAL,
                                         operand, sql_expr_number_bits(statement, missing_bits('Z')));
            break;
        }
        case Expr::Kind::SUMMARY: {
            const auto slot = scope.summary_results.find(&expr);
            if (slot == scope.summary_results.end()) {
                internal("a summary function has no result slot");
                return nullptr;
            }
            result = sql_expr_column(statement, slot->second);
            break;
        }
        case Expr::Kind::SUBQUERY: {
            const Analysis& inner = *analysis.subqueries.at(&expr);
            SelectPlan plan;
            plan_->outline_lines.push_back(std::string(static_cast<size_t>(depth + 1) * 2, ' ') +
                                           "subquery:");
            if (!build(inner, &plan, depth + 2)) return nullptr;
            const OutputColumn& value = plan.columns[0];
            SqlSubquery* subquery = sql_subquery_create(statement, plan.root, value.offset,
                                                        static_cast<int16_t>(value.length), value.type);
            if (subquery == nullptr) {
                internal_expr();
                return nullptr;
            }
            result = sql_expr_subquery(statement, subquery);
            break;
        }
        }
        if (result == nullptr && fault_->failure == PlanFailure::NONE) internal_expr();
        return result;
    }

    SqxSumPlanColumn* plan_column(const SqlLocator& at, SqxSumPlanFunc* function) {
        auto* column = static_cast<SqxSumPlanColumn*>(
            sql_pool_allocate(sql_statement_context(plan_->statement), sizeof(SqxSumPlanColumn)));
        if (column == nullptr) return nullptr;
        column->function = function;
        column->value_offset = at.offset;
        column->buffer_index = at.buffer;
        column->value_length = at.length;
        column->value_type = at.type;
        return column;
    }
    SqxSumPlanFunc* plan_function(uint32_t stat_word, uint32_t need, int32_t distinct) {
        auto* function = static_cast<SqxSumPlanFunc*>(
            sql_pool_allocate(sql_statement_context(plan_->statement), sizeof(SqxSumPlanFunc)));
        if (function == nullptr) return nullptr;
        function->stat_word = stat_word;
        function->need = need;
        function->distinct = distinct;
        return function;
    }

    /* The summary node over `child`, its records, and its output row. */
    SqxSumNode* build_summary(const Analysis& analysis, Scope& scope, SqxSumNode* child, bool grouped,
                              bool remerge, std::vector<Argument>& arguments,
                              const std::vector<SummaryUse>& uses, int depth, SelectPlan* out,
                              std::vector<std::string>* lines) {
        SqlStatement* statement = plan_->statement;
        SqxSumExecContext* context = sql_statement_context(statement);
        const Select& select = *analysis.select;
        const std::string indent(static_cast<size_t>(depth) * 2, ' ');

        /* Accumulator lists. */
        int32_t plain_count = 0, distinct_count = 0;
        for (Argument& argument : arguments) {
            if (argument.plain_need != 0) argument.plain_index = plain_count++;
            if (argument.distinct_need != 0) argument.distinct_index = distinct_count++;
        }
        SqxSumPlanList* plain_list = plain_count > 0 ? sql_list_create(statement, plain_count) : nullptr;
        SqxSumPlanList* distinct_list =
            distinct_count > 0 ? sql_list_create(statement, distinct_count) : nullptr;
        if ((plain_count > 0 && plain_list == nullptr) || (distinct_count > 0 && distinct_list == nullptr)) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }
        std::string accumulators_line = indent + "  accumulators:";
        for (const Argument& argument : arguments) {
            const std::string name = argument.expr != nullptr ? text_of(*argument.expr) : "count(*)";
            if (argument.plain_index >= 0) {
                SqxSumPlanColumn* column =
                    plan_column(argument.locator, plan_function(0, argument.plain_need, 0));
                if (column == nullptr || column->function == nullptr) {
                    internal("the statement's memory is exhausted");
                    return nullptr;
                }
                sql_list_set(plain_list, argument.plain_index, column);
                accumulators_line += " " + name + needs_text(argument.plain_need);
            }
            if (argument.distinct_index >= 0) {
                SqxSumPlanColumn* column =
                    plan_column(argument.locator, plan_function(0, argument.distinct_need, 1));
                if (column == nullptr || column->function == nullptr) {
                    internal("the statement's memory is exhausted");
                    return nullptr;
                }
                sql_list_set(distinct_list, argument.distinct_index, column);
                accumulators_line += " distinct " + name + needs_text(argument.distinct_need);
            }
        }

        /* Function entries: one per occurrence; the statistic word carries a
         * serial number so that a message can name the occurrence. */
        SqxSumPlanList* functions = sql_list_create(statement, static_cast<int32_t>(uses.size()));
        if (functions == nullptr) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }
        int32_t results_length = 8;
        QueryPlan::SummaryInfo info;
        for (size_t i = 0; i < uses.size(); ++i) {
            const SummaryUse& use = uses[i];
            const Argument& argument = arguments[static_cast<size_t>(use.argument)];
            const uint32_t word = (next_statistic_serial() << 8) | static_cast<uint32_t>(use.expr->statistic);
            sql_statistic_name_set(word, text_of(*use.expr).c_str());
            info.statistics.push_back(text_of(*use.expr));
            SqxSumPlanFunc* function =
                plan_function(word, statistic_need(use.expr->statistic), use.expr->distinct ? 1 : 0);
            SqxSumPlanColumn* column = plan_column(use.result, function);
            if (function == nullptr || column == nullptr) {
                internal("the statement's memory is exhausted");
                return nullptr;
            }
            column->accum_index =
                static_cast<int16_t>(use.expr->distinct ? argument.distinct_index : argument.plain_index);
            sql_list_set(functions, static_cast<int32_t>(i), column);
            results_length = std::max(results_length, use.result.offset + use.result.length);
        }

        /* Values HAVING shares with the select list: pre-assigned into the
         * work buffer.  An item HAVING names by its alias, or an item whose
         * whole expression (not a bare column, constant or summary) occurs in
         * HAVING. */
        std::vector<SqlAssignment> pre;
        RowLayout work_row;
        std::set<int32_t> shared_items;
        std::vector<std::pair<const Expr*, int32_t>> matched; /* HAVING subtree -> item it equals */
        if (select.having) {
            for (const auto& alias : analysis.aliases) shared_items.insert(alias.second);
            std::function<void(const Expr&)> match = [&](const Expr& expr) {
                if (expr.kind == Expr::Kind::SUBQUERY) return;
                const bool leaf = expr.kind == Expr::Kind::COLUMN || expr.kind == Expr::Kind::NUMBER ||
                                  expr.kind == Expr::Kind::STRING || expr.kind == Expr::Kind::SUMMARY;
                if (!leaf) {
                    const std::string key = canonical(expr, analysis);
                    for (size_t i = 0; i < select.items.size(); ++i) {
                        if (canonical(*select.items[i].expr, analysis) == key) {
                            shared_items.insert(static_cast<int32_t>(i));
                            matched.emplace_back(&expr, static_cast<int32_t>(i));
                            return;
                        }
                    }
                }
                for (const auto& operand : expr.operands) match(*operand);
            };
            match(*select.having);
        }
        for (int32_t item : shared_items) {
            const TypeInfo& type = scope.types.at(select.items[static_cast<size_t>(item)].expr.get());
            const int16_t slot_type = type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC;
            const int32_t length = slot_type == VALUE_TYPE_CHAR ? type.length : 8;
            const SqlLocator slot = locator(work_row.add(length), BUFFER_WORK, length, slot_type);
            if (work_row.too_long) {
                query_fault(fault_, row_too_long("the values HAVING shares with the select list"),
                            select.having->begin, select.having->end);
                return nullptr;
            }
            SqlExpr* value = expression(*select.items[static_cast<size_t>(item)].expr, scope, depth);
            if (value == nullptr) return nullptr;
            pre.push_back(SqlAssignment{slot, value});
            scope.shared_items[item] = slot;
            scope.shared[select.items[static_cast<size_t>(item)].expr.get()] = slot;
        }
        for (const auto& [subtree, item] : matched) scope.shared[subtree] = scope.shared_items.at(item);

        /* The output row: one slot per item, numerics 8 bytes. */
        std::vector<SqlAssignment> output;
        RowLayout output_row;
        const std::vector<std::string> names = output_names(select);
        for (size_t i = 0; i < select.items.size(); ++i) {
            const SelectItem& item = select.items[i];
            const TypeInfo& type = scope.types.at(item.expr.get());
            OutputColumn column;
            column.name = names[i];
            column.type = type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC;
            column.length = column.type == VALUE_TYPE_CHAR ? type.length : 8;
            column.offset = output_row.add(column.length);
            if (output_row.too_long) {
                query_fault(fault_, row_too_long("the output row"), item.begin, item.end);
                return nullptr;
            }
            SqlExpr* value = expression(*item.expr, scope, depth);
            if (value == nullptr) return nullptr;
            output.push_back(
                SqlAssignment{locator(column.offset, SQL_BUFFER_OUTPUT, column.length, column.type), value});
            out->columns.push_back(column);
        }
        const int32_t output_length = output_row.padded();
        const int32_t work_length = work_row.padded();

        SqxSumNode* node = sql_node_create(
            statement, grouped ? SQL_NODE_KIND_GROUP_SUMMARY : SQL_NODE_KIND_SUMMARY, output_length);
        if (node == nullptr) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }
        node->child = child;
        node->functions = functions;
        node->accum_columns = plain_list;
        node->distinct_columns = distinct_list;
        if (grouped) {
            SqxSumPlanList* keys =
                sql_list_create(statement, static_cast<int32_t>(analysis.group_columns.size()));
            if (keys == nullptr) {
                internal("the statement's memory is exhausted");
                return nullptr;
            }
            for (size_t i = 0; i < analysis.group_columns.size(); ++i) {
                SqxSumPlanColumn* key =
                    plan_column(scope.column_locators.at(analysis.group_columns[i]), nullptr);
                if (key == nullptr) {
                    internal("the statement's memory is exhausted");
                    return nullptr;
                }
                sql_list_set(keys, static_cast<int32_t>(i), key);
            }
            node->group_columns = keys;
        }
        if (select.having) {
            SqlExpr* condition = expression(*select.having, scope, depth);
            if (condition == nullptr) return nullptr;
            node->condition = sql_condition_compile(statement, condition);
            if (node->condition == nullptr) {
                internal_expr();
                return nullptr;
            }
        }
        if (!pre.empty()) {
            node->pre_assignments = sql_assign_list(statement, pre.data(), static_cast<int32_t>(pre.size()));
            if (node->pre_assignments == nullptr) {
                internal_expr();
                return nullptr;
            }
        }
        node->output_assignments =
            sql_assign_list(statement, output.data(), static_cast<int32_t>(output.size()));
        if (node->output_assignments == nullptr) {
            internal_expr();
            return nullptr;
        }
        SqxSumRunRecord* run = node->run;
        const uint32_t remerge_flag = remerge ? static_cast<uint32_t>(SQXS_FLAG_REMERGE) : 0u;
        run->flags = grouped ? static_cast<uint32_t>(SQXS_FLAG_DISTINCT_BY_GROUP) | remerge_flag
                             : (remerge ? remerge_flag : static_cast<uint32_t>(SQXS_FLAG_EMPTY_ROW));
        run->row_buffers[BUFFER_RESULTS] = static_cast<uint8_t*>(sql_pool_allocate(context, results_length));
        run->row_buffers[BUFFER_WORK] = static_cast<uint8_t*>(sql_pool_allocate(context, work_length));
        if (run->row_buffers[BUFFER_RESULTS] == nullptr || run->row_buffers[BUFFER_WORK] == nullptr) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }
        /* The output row's column entries, for the parent's SQXMBUF. */
        std::vector<SqlSourceColumn> layout;
        for (const OutputColumn& column : out->columns)
            layout.push_back(
                SqlSourceColumn{nullptr, column.offset, static_cast<int16_t>(column.length), column.type});
        SqlSource description{};
        description.row_length = output_length;
        description.column_count = static_cast<int32_t>(layout.size());
        description.columns = layout.data();
        run->column_entries = sql_source_column_entries(statement, &description);
        run->column_count = description.column_count;
        if (run->column_entries == nullptr) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }

        std::string node_line = indent + (grouped ? "grouped summary" : "summary") + " (" +
                                (remerge   ? "remerge"
                                 : grouped ? "one row per group"
                                           : "one row, also for no input") +
                                "): " + std::to_string(uses.size()) + " functions";
        if (select.having) node_line += "; condition";
        if (!pre.empty()) node_line += "; " + std::to_string(pre.size()) + " pre-assignments";
        info.node = node;
        for (int32_t column : analysis.group_columns) {
            const SqlLocator& at = scope.column_locators.at(column);
            OutputColumn key;
            key.name = analysis.table->columns()[static_cast<size_t>(column)].name;
            key.type = at.type;
            key.offset = at.offset;
            key.length = at.length;
            info.keys.push_back(key);
        }
        plan_->summaries.push_back(std::move(info));
        lines->push_back(accumulators_line); /* the outline is reversed: the node's line comes first */
        lines->push_back(node_line);
        return node;
    }

    static std::string needs_text(uint32_t need) {
        char text[16];
        snprintf(text, sizeof text, "[0x%X]", need);
        return text;
    }

    const PlanSettings& settings_;
    QueryPlan* plan_;
    PlanFault* fault_;
};

}  // namespace

bool plan_query(const std::string& text, const Select& select, const PlanSettings& settings,
                QueryPlan* plan) {
    PlanFault fault;
    Analyzer analyzer(plan, &fault);
    std::unique_ptr<Analysis> analysis = analyzer.analyze(select);
    auto finish = [&]() {
        plan->failure = fault.failure;
        plan->query_error = fault.query_error;
        plan->message = fault.message;
        return false;
    };
    if (!analysis) return finish();
    for (const auto& table : plan->tables) {
        std::string error;
        if (!table->survey(settings.progress, &error)) {
            fault.failure = PlanFailure::INPUT;
            fault.message = error;
            return finish();
        }
    }
    plan->statement = sql_statement_create(0);
    if (plan->statement == nullptr) {
        fault.failure = PlanFailure::INTERNAL;
        fault.message = "the statement cannot be made (no memory)";
        return finish();
    }
    if (settings.block_size != 0 || settings.memory_budget != 0) {
        if (sql_store_configure(plan->statement, settings.block_size, settings.memory_budget) != 0) {
            fault.failure = PlanFailure::INTERNAL;
            fault.message = "the block size is outside 64 to 2^30 bytes";
            return finish();
        }
    }
    Builder builder(settings, plan, &fault);
    builder.query_text_ = &text;
    Builder::SelectPlan built;
    if (!builder.build(*analysis, &built, 0)) return finish();
    plan->root = built.root;
    plan->columns = built.columns;
    return true;
}

}  // namespace sqxsum
