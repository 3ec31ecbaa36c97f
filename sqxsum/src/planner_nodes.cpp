/* planner_nodes - the last phase of planning: the processor's nodes and
 * the summary module's plan records.  build runs the phases for one
 * select and then makes, bottom up: the scan (WHERE as its condition, the
 * derived values as its output assignments), for GROUP BY a pass-through
 * sort by the group columns, the summary node (accumulator lists, function
 * entries, HAVING as its condition, pre-assignments of the values HAVING
 * shares with the select list, the select list as its output assignments)
 * and for ORDER BY a sort on the output columns.  A scalar subquery is
 * planned the same way, as a plan of its own.
 */
#include <string.h>

#include <functional>

#include "extra_statistics.h"
#include "number_text.h"
#include "planner_internal.h"
#include "sort.h"
#include "sqlsource.h"
#include "statistic_names.h"
#include "statistics.h"
#include "block_store.h"

namespace sqxsum::planning {

// Looks up which accumulated quantities a statistic depends on, as a bit word. A code that
// sql_statistic does not know gives 0 and not an error. build_summary stores the word in the
// function entry of each occurrence.
uint32_t statistic_need(int32_t statistic) {
    const SqlStatistic* info = sql_statistic(statistic);
    return info != nullptr ? info->need : 0;
}

// Counts occurrences across all plans made in the process, since the counter is static and is not
// reset per statement. The value stays within 24 bits because build_summary shifts it left by 8 to
// leave room for the statistic code. After 0xFFFFFF the mask gives 0, which is skipped, so the
// next serial is 1.
uint32_t next_statistic_serial() {
    static uint32_t serial = 0;
    serial = (serial + 1) & 0xFFFFFFu;
    if (serial == 0) serial = 1;
    return serial;
}

// Plans one select into `out` and returns false as soon as a phase fails. It calls itself through
// expression() for a scalar subquery, with a greater depth and a fresh Scope, so an inner select
// does not see the slots of the outer one. Depth 0 means the outermost select; the depth also sets
// the outline's indentation, two blanks per level.
bool Builder::build(const Analysis& analysis, SelectPlan* out, int depth) {
    Scope scope;
    scope.analysis = &analysis;
    const Select& select = *analysis.select;
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (!infer_select(select, scope)) return false;
    QueryShape shape;
    if (!shape_query(analysis, &shape)) return false;
    std::vector<std::pair<int32_t, bool>> order; /* item index, descending */
    // Each entry refers to a select item by index, so the sort at the end can take its keys from
    // the output columns without building the expression again.
    if (!resolve_order(analysis, &order)) return false;
    SelectLayout layout;
    if (!lay_out(analysis, shape, scope, &layout, out)) return false;
    // Only the outermost select may set this plan-wide field; a remerge inside a subquery must not
    // overwrite it.
    if (depth == 0 && shape.remerge_column != nullptr) plan_->remerge_column = text_of(*shape.remerge_column);

    CsvTable& table = *analysis.table;
    std::unique_ptr<CsvScanSource>& source = layout.source;
    std::vector<Argument>& arguments = layout.arguments;
    const std::vector<SummaryUse>& uses = layout.uses;
    const auto& pending_derived = layout.derived;
    const int32_t row_length = layout.row_length;
    const bool summary_query = shape.summary_query, grouped = shape.grouped, remerge = shape.remerge;
    std::vector<SqlAssignment> scan_assignments;

    /* The scan node. */
    CsvScanSource* scan_source = source.get();
    // From here the plan owns the scan source and `source` is empty, which is why the raw pointer
    // was taken first. The node, its column descriptions and their name pointers all refer into
    // this object.
    plan_->sources.push_back(std::move(source));
    // Columns are described in three passes, in the order table columns, derived values, count(*)
    // slots. `names` and `columns` must grow together, because the name pointers are paired by
    // index further down.
    for (const CsvSlot& slot : scan_source->slots) {
        scan_source->names.push_back(table.columns()[static_cast<size_t>(slot.column)].name);
        SqlSourceColumn column{nullptr, slot.offset, static_cast<int16_t>(slot.length), slot.type};
        scan_source->columns.push_back(column);
    }
    for (const auto& derived : pending_derived) {
        scan_source->names.push_back(text_of(*derived.first));
        SqlSourceColumn column{nullptr, derived.second.offset, derived.second.length, derived.second.type};
        scan_source->columns.push_back(column);
    }
    for (const Argument& argument : arguments) {
        // An argument without an expression is count(*). It is described separately only when its
        // slot lies behind the table data; with data_length 24, offset 24 gets an entry, while
        // offset 8 lies inside bytes already described.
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
    // The pointers are bound only after the last name has been added. Adding to `names` may move
    // its strings, and a short string carries its characters with it, so a pointer taken earlier
    // could dangle.
    for (size_t i = 0; i < scan_source->columns.size(); ++i)
        scan_source->columns[i].name = scan_source->names[i].c_str();
    scan_source->progress = settings_.progress;
    scan_source->source.routines = &CSV_SCAN_ROUTINES;
    scan_source->source.state = scan_source;
    // The caller may supply other scan routines. They replace both the routines and the state, but
    // the row layout and column descriptions remain those built here, so the replacement has to
    // deliver rows in this layout.
    if (settings_.scan_routines != nullptr) {
        scan_source->source.routines = settings_.scan_routines;
        scan_source->source.state = settings_.scan_state;
    }
    scan_source->source.name = table.display_name().c_str();
    scan_source->source.row_length = row_length;
    scan_source->source.column_count = static_cast<int32_t>(scan_source->columns.size());
    // The source points straight into the vector's storage, so `columns` must not grow after this.
    scan_source->source.columns = scan_source->columns.data();
    attach_extra_statistics(plan_, analysis, scan_source);
    SqxSumNode* scan = sql_scan_create(plan_->statement, &scan_source->source);
    if (scan == nullptr) return internal("the scan node cannot be made");
    // The outline line gives each column with its offset and type, for example "scan t: row 16
    // bytes, columns a@0:num b@8:char5".
    std::string scan_line =
        indent + "scan " + table.display_name() + ": row " + std::to_string(row_length) + " bytes, columns";
    for (const CsvSlot& slot : scan_source->slots)
        scan_line += " " + table.columns()[static_cast<size_t>(slot.column)].name + "@" +
                     std::to_string(slot.offset) +
                     (slot.type == VALUE_TYPE_CHAR ? ":char" + std::to_string(slot.length) : ":num");
    /* The scan's own expressions address its output row (buffer -2),
     * which is the row its source fills; buffer 1 names the same row
     * only once the scan has been given its final output buffer. */
    scope.at_scan = true;
    // WHERE is compiled as the scan's own condition, so rows are filtered before the group sort
    // and the summary node see them.
    if (select.where) {
        SqlExpr* condition = expression(*select.where, scope, depth);
        if (condition == nullptr) return false;
        scan->condition = sql_condition_compile(plan_->statement, condition);
        if (scan->condition == nullptr) return internal_expr();
        scan_line += "; condition";
    }
    // Each derived value is computed once per row by the scan and stored behind its own locator.
    // Only the copy in `target` is redirected to the output buffer; the layout's locator stays as
    // it is for the nodes that later read the row as input.
    for (const auto& derived : pending_derived) {
        SqlExpr* value = expression(*derived.first, scope, depth);
        if (value == nullptr) return false;
        SqlLocator target = derived.second;
        target.buffer = SQL_BUFFER_OUTPUT;
        scan_assignments.push_back(SqlAssignment{target, value});
    }
    // Nodes above the scan read its row as input, so locators are used unchanged from here on and
    // the values of expression keys are fetched from their slots. With the flag left on, the
    // summary's expressions would address the output row.
    scope.at_scan = false;
    if (!scan_assignments.empty()) {
        scan->output_assignments = sql_assign_list(plan_->statement, scan_assignments.data(),
                                                   static_cast<int32_t>(scan_assignments.size()));
        if (scan->output_assignments == nullptr) return internal_expr();
        scan_line += "; " + std::to_string(scan_assignments.size()) + " derived values";
    }
    // Lines are collected bottom up, in the order the nodes are made, and turned round at the end
    // so that the outline starts with the root.
    std::vector<std::string> lines;
    lines.push_back(scan_line);

    SqxSumNode* producer = scan;
    if (summary_query) {
        SqxSumNode* child = scan;
        if (grouped) {
            std::vector<SqlSortKey> keys;
            std::string keys_text;
            // The summary node forms groups from adjacent rows, so the input is sorted by exactly
            // the columns that later become its group columns. The last field of a sort key is 0
            // for ascending.
            for (const GroupKey& key : analysis.group_keys) {
                const SqlLocator at = group_locator(key, scope);
                keys.push_back(SqlSortKey{at.offset, at.length, at.type, 0});
                keys_text += " " + key.name;
            }
            child = sql_sort_create(plan_->statement, scan, keys.data(), static_cast<int32_t>(keys.size()));
            if (child == nullptr) return internal("the sort by the group columns cannot be made");
            // The plan remembers this sort only when its input is exactly what the source fills:
            // no filter, no computed values, and no bytes beyond the table data. One count(*) slot
            // behind the data makes row_length larger than data_length and rules it out.
            // Subqueries are excluded by the depth test.
            if (depth == 0 && scan->condition == nullptr && scan->output_assignments == nullptr &&
                scan->pre_assignments == nullptr && row_length == scan_source->data_length) {
                plan_->group_sort = child;
                plan_->group_sort_source = scan_source;
            }
            lines.push_back(indent + "sort by" + keys_text + " (pass-through)");
        }
        // The call also fills `out->columns` and adds slots to `scope`, so it must come before
        // ORDER BY reads the output columns.
        SqxSumNode* summary =
            build_summary(analysis, scope, child, grouped, remerge, arguments, uses, depth, out, &lines);
        if (summary == nullptr) return false;
        producer = summary;
    }
    // Sort keys are offsets in the producer's output row, not in the scan row. The sort therefore
    // sits on top of the summary when there is one, and directly on the scan otherwise.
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
    // Only this select's lines are reversed. The lines of a subquery were added to the plan while
    // its expression was being built, so they stand before those of the select that contains it.
    std::reverse(lines.begin(), lines.end());
    for (const std::string& line : lines) plan_->outline_lines.push_back(line);
    out->root = producer;
    return true;
}

/* The processor's expression for `expr` in `scope`. */
SqlExpr* Builder::expression(const Expr& expr, Scope& scope, int depth) {
    SqlStatement* statement = plan_->statement;
    const Analysis& analysis = *scope.analysis;
    // The lookup goes by the address of the expression node, not by its text. It comes first so
    // that a value already pre-assigned into the work buffer is read from there. While the scan is
    // being built the map is still empty, since build_summary fills it later.
    const auto shared = scope.shared.find(&expr);
    if (shared != scope.shared.end()) return sql_expr_column(statement, shared->second);
    // This lookup goes by canonical text, so every spelling with the same canonical form finds the
    // key. It is switched off at the scan because that is where the key is computed: the
    // expression would otherwise read its own slot before it has a value.
    if (!scope.at_scan && !scope.group_slots.empty() && expr.kind != Expr::Kind::SUMMARY) {
        /* the value of an expression key: the group's, in the input row */
        const auto key = scope.group_slots.find(canonical(expr, analysis));
        if (key != scope.group_slots.end()) return sql_expr_column(statement, key->second);
    }
    SqlExpr* result = nullptr;
    switch (expr.kind) {
    case Expr::Kind::NUMBER:
        result = sql_expr_number_bits(statement, expr.number_bits);
        break;
    case Expr::Kind::STRING:
        // An empty literal is passed as one blank of length 1, the same constant that the
        // IS_MISSING case compares character values with.
        result = expr.text.empty()
                     ? sql_expr_string(statement, " ", 1)
                     : sql_expr_string(statement, expr.text.data(), static_cast<int32_t>(expr.text.size()));
        break;
    case Expr::Kind::COLUMN: {
        const auto alias = analysis.aliases.find(&expr);
        // A name that refers to a select item takes the item's pre-assigned slot if it has one.
        // Otherwise the item's whole expression is built again in place, so each use of the alias
        // gets its own copy of the tree.
        if (alias != analysis.aliases.end()) {
            const auto slot = scope.shared_items.find(alias->second);
            if (slot != scope.shared_items.end()) return sql_expr_column(statement, slot->second);
            return expression(*analysis.select->items[static_cast<size_t>(alias->second)].expr, scope, depth);
        }
        // Both lookups use at(), which throws for a column that was not resolved or has no place
        // in the row. `at` is a copy, so the change of buffer does not touch the shared locator
        // table.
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
        // The operand's inferred type picks the form. Negation goes into the operator, so a
        // numeric IS NOT MISSING becomes x > .Z without a separate NOT.
        if (scope.types.at(expr.operands[0].get()).kind == ValueKind::CHAR)
            result = sql_expr_binary(statement, expr.negated ? SQL_EXPR_NOT_EQUAL : SQL_EXPR_EQUAL, operand,
                                     sql_expr_string(statement, " ", 1));
        else
            result = sql_expr_binary(statement, expr.negated ? SQL_EXPR_GREATER : SQL_EXPR_LESS_EQUAL,
                                     operand, sql_expr_number_bits(statement, missing_bits('Z')));
        break;
    }
    case Expr::Kind::SUMMARY: {
        // A summary function is not evaluated in the expression tree; the tree only reads the
        // finished result from its slot. The key is the node's address, so two occurrences of
        // SUM(x) are looked up separately.
        const auto slot = scope.summary_results.find(&expr);
        if (slot == scope.summary_results.end()) {
            internal("a summary function has no result slot");
            return nullptr;
        }
        result = sql_expr_column(statement, slot->second);
        break;
    }
    case Expr::Kind::FUNCTION: {
        // Operands are built in order and the first failure ends the case, so the fault it
        // recorded stays and no null operand reaches the function node.
        std::vector<SqlExpr*> operands;
        for (const auto& operand : expr.operands) {
            operands.push_back(expression(*operand, scope, depth));
            if (operands.back() == nullptr) return nullptr;
        }
        result = sql_expr_function(statement, expr.function, operands.data(),
                                   static_cast<int32_t>(operands.size()));
        break;
    }
    case Expr::Kind::CASE: {
        std::vector<SqlExpr*> conditions, values;
        // In a CASE, `negated` means that an ELSE is present as the last operand. The others
        // alternate condition and value: five operands with ELSE give (5 - 1) / 2 = 2 pairs and
        // operand 4 as ELSE, and four without it also give 2 pairs.
        const size_t pairs = expr.negated ? (expr.operands.size() - 1) / 2 : expr.operands.size() / 2;
        for (size_t i = 0; i < pairs; ++i) {
            conditions.push_back(expression(*expr.operands[2 * i], scope, depth));
            values.push_back(expression(*expr.operands[2 * i + 1], scope, depth));
            if (conditions.back() == nullptr || values.back() == nullptr) return nullptr;
        }
        // Stays null when there is no ELSE, and is passed on that way.
        SqlExpr* otherwise = nullptr;
        if (expr.negated) {
            otherwise = expression(*expr.operands.back(), scope, depth);
            if (otherwise == nullptr) return nullptr;
        }
        result = sql_expr_case(statement, conditions.data(), values.data(), static_cast<int32_t>(pairs),
                               otherwise);
        break;
    }
    case Expr::Kind::CAST: {
        SqlExpr* value = expression(*expr.operands[0], scope, depth);
        const ValueKind from = scope.types.at(expr.operands[0].get()).kind;
        // A condition has to become a number before the type conversions below. A cast of a
        // condition to character therefore goes through both steps, first 1 or 0 and then the text
        // of that number. A cast that does not change the kind returns the operand itself.
        if (value != nullptr && from == ValueKind::BOOLEAN) {
            /* a condition counts as 1 or 0 */
            SqlExpr* one = sql_expr_number(statement, 1.0);
            SqlExpr* zero = sql_expr_number(statement, 0.0);
            value = sql_expr_case(statement, &value, &one, 1, zero);
        }
        if (value != nullptr && expr.cast_to_char && from != ValueKind::CHAR)
            value = sql_expr_function(statement, SQL_FUNCTION_TO_CHAR, &value, 1);
        else if (value != nullptr && !expr.cast_to_char && from == ValueKind::CHAR)
            value = sql_expr_function(statement, SQL_FUNCTION_TO_NUMBER, &value, 1);
        result = value;
        break;
    }
    case Expr::Kind::IN_LIST:
        // Operand 0 is the tested value and the list starts at operand 1. NOT IN is the negation
        // of the whole OR, not of the single equalities.
        result = in_list(expr, scope, depth, 1, expr.operands.size());
        if (result != nullptr && expr.negated) result = sql_expr_not(statement, result);
        break;
    case Expr::Kind::BETWEEN: {
        // Both bounds are inclusive. The tested expression is built twice, once for each
        // comparison, so a subquery inside it is planned twice as well.
        SqlExpr* low =
            sql_expr_binary(statement, SQL_EXPR_GREATER_EQUAL, expression(*expr.operands[0], scope, depth),
                            expression(*expr.operands[1], scope, depth));
        SqlExpr* high =
            sql_expr_binary(statement, SQL_EXPR_LESS_EQUAL, expression(*expr.operands[0], scope, depth),
                            expression(*expr.operands[2], scope, depth));
        result = sql_expr_binary(statement, SQL_EXPR_AND, low, high);
        if (result != nullptr && expr.negated) result = sql_expr_not(statement, result);
        break;
    }
    case Expr::Kind::STAR:
        internal("a * was not expanded");
        return nullptr;
    case Expr::Kind::SUBQUERY: {
        // The inner select is planned into the same statement and plan. The local SelectPlan can
        // go out of scope afterwards, because only its root pointer and the place of its first
        // output column are used.
        const Analysis& inner = *analysis.subqueries.at(&expr);
        SelectPlan plan;
        // The heading is indented one level and the inner nodes two. At depth 0 that is two blanks
        // before "subquery:" and four before its nodes.
        plan_->outline_lines.push_back(std::string(static_cast<size_t>(depth + 1) * 2, ' ') + "subquery:");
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
    // The general fault is recorded only if nothing else was. A failure deep in the tree passes
    // through here once per level, and its first, more exact message must survive.
    if (result == nullptr && fault_->failure == PlanFailure::NONE) internal_expr();
    return result;
}

/* Where a GROUP BY key lies in the scan row. */
SqlLocator Builder::group_locator(const GroupKey& key, const Scope& scope) const {
    // An expression key lies in the slot the scan computed for it, found by canonical text; a
    // plain column key lies where the column does. The sort keys and the group columns both come
    // from here, so they name the same bytes. A key without a place makes at() throw.
    return key.expr != nullptr ? scope.group_slots.at(canonical(*key.expr, *scope.analysis))
                               : scope.column_locators.at(key.column);
}

/* x IN (list[first .. last)) as a balanced OR of equalities, so that a
 * long list adds only its logarithm to the tree's height. */
SqlExpr* Builder::in_list(const Expr& expr, Scope& scope, int depth, size_t first, size_t last) {
    // The tested value is built anew for each list element, so every equality has its own copy of
    // it.
    if (last - first == 1)
        return sql_expr_binary(plan_->statement, SQL_EXPR_EQUAL, expression(*expr.operands[0], scope, depth),
                               expression(*expr.operands[first], scope, depth));
    // The range must hold at least one element; a range of two or more splits into two non-empty
    // halves, which ends the recursion. For x IN (a, b, c, d) the range [1, 5) splits at 3 into a,
    // b and c, d, giving two levels of OR where a chain would have three.
    const size_t middle = first + (last - first) / 2;
    SqlExpr* left = in_list(expr, scope, depth, first, middle);
    SqlExpr* right = left != nullptr ? in_list(expr, scope, depth, middle, last) : nullptr;
    return sql_expr_binary(plan_->statement, SQL_EXPR_OR, left, right);
}

// Makes a plan record in the statement's pool, so nothing here frees it. `function` is null for a
// group column. For the other records a null can also mean that plan_function ran out of memory,
// so callers test it as well as the returned pointer.
SqxSumPlanColumn* Builder::plan_column(const SqlLocator& at, SqxSumPlanFunc* function) {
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
// Serves two kinds of record. Accumulator entries pass 0 as the statistic word and the need
// gathered for the argument; function entries pass their own word and the need of that one
// statistic.
SqxSumPlanFunc* Builder::plan_function(uint32_t stat_word, uint32_t need, int32_t distinct) {
    auto* function = static_cast<SqxSumPlanFunc*>(
        sql_pool_allocate(sql_statement_context(plan_->statement), sizeof(SqxSumPlanFunc)));
    if (function == nullptr) return nullptr;
    function->stat_word = stat_word;
    function->need = need;
    function->distinct = distinct;
    return function;
}

/* The summary node over `child`, its records, and its output row. */
SqxSumNode* Builder::build_summary(const Analysis& analysis, Scope& scope, SqxSumNode* child, bool grouped,
                                   bool remerge, std::vector<Argument>& arguments,
                                   const std::vector<SummaryUse>& uses, int depth, SelectPlan* out,
                                   std::vector<std::string>* lines) {
    SqlStatement* statement = plan_->statement;
    SqxSumExecContext* context = sql_statement_context(statement);
    const Select& select = *analysis.select;
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');

    /* Accumulator lists. */
    int32_t plain_count = 0, distinct_count = 0;
    // Plain and DISTINCT accumulators are numbered separately from 0, and one argument may be in
    // both lists. With SUM(x), COUNT(DISTINCT x) and MAX(y), x gets plain 0 and distinct 0, and y
    // gets plain 1. The tests below take a negative index as not in that list.
    for (Argument& argument : arguments) {
        if (argument.plain_need != 0) argument.plain_index = plain_count++;
        if (argument.distinct_need != 0) argument.distinct_index = distinct_count++;
    }
    // A list is made only if it has entries; otherwise the node gets a null pointer for it. That
    // is why the check below looks at the count too: a null list is a failure only when entries
    // were expected.
    SqxSumPlanList* plain_list = plain_count > 0 ? sql_list_create(statement, plain_count) : nullptr;
    SqxSumPlanList* distinct_list = distinct_count > 0 ? sql_list_create(statement, distinct_count) : nullptr;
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
    // The results buffer must reach the end of the farthest result slot. It starts at 8 so that it
    // is never empty: two numeric results at offsets 0 and 8 raise it to 16.
    int32_t results_length = 8;
    QueryPlan::SummaryInfo info;
    for (size_t i = 0; i < uses.size(); ++i) {
        const SummaryUse& use = uses[i];
        const Argument& argument = arguments[static_cast<size_t>(use.argument)];
        // The serial takes the upper 24 bits and the statistic code the low 8, so a code must stay
        // below 256 or it would run into the serial. Serial 5 with code 3 gives 0x503.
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
        // Ties the function to its accumulator. The index counts within the plain or the distinct
        // list, and the function's distinct flag tells which, so the two must agree.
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
        // Walks HAVING from the top and stops at a match, so the largest shared subtree wins and
        // nothing inside it is shared again. With SUM(x)/COUNT(*) in the select list and HAVING
        // SUM(x)/COUNT(*) > 2, the comparison matches nothing but its left operand does. If
        // several items are equal, the first is taken. A subquery is not entered, as it has its
        // own scope.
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
    // The set gives each item one slot, in item order, even when it was found both by alias and by
    // a match.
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
        // The value must be built before its slot is entered in the scope below. In the other
        // order, expression() would find the slot at once and the pre-assignment would copy the
        // slot onto itself.
        SqlExpr* value = expression(*select.items[static_cast<size_t>(item)].expr, scope, depth);
        if (value == nullptr) return nullptr;
        pre.push_back(SqlAssignment{slot, value});
        scope.shared_items[item] = slot;
        scope.shared[select.items[static_cast<size_t>(item)].expr.get()] = slot;
    }
    // Matched subtrees can be linked only now, when every item has its slot. HAVING is built after
    // this and then reads those slots instead of computing the values again.
    for (const auto& [subtree, item] : matched) scope.shared[subtree] = scope.shared_items.at(item);

    /* The output row: one slot per item, numerics 8 bytes. */
    std::vector<SqlAssignment> output;
    RowLayout output_row;
    const std::vector<std::string> names = output_names(select);
    // Output expressions are built after the sharing above, so a shared item becomes a plain read
    // of its work slot. Offsets are given out in item order, which keeps `out->columns` index for
    // index with the select list, as ORDER BY needs.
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

    // The node can be made only now, because its creation needs the final length of the output
    // row.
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
    // These are the same locators the sort below this node uses, in the same order. A group column
    // carries no function.
    if (grouped) {
        SqxSumPlanList* keys = sql_list_create(statement, static_cast<int32_t>(analysis.group_keys.size()));
        if (keys == nullptr) {
            internal("the statement's memory is exhausted");
            return nullptr;
        }
        for (size_t i = 0; i < analysis.group_keys.size(); ++i) {
            SqxSumPlanColumn* key = plan_column(group_locator(analysis.group_keys[i], scope), nullptr);
            if (key == nullptr) {
                internal("the statement's memory is exhausted");
                return nullptr;
            }
            sql_list_set(keys, static_cast<int32_t>(i), key);
        }
        node->group_columns = keys;
    }
    // This must follow the filling of scope.shared and scope.shared_items, or HAVING would be
    // built without the pre-assigned values.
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
    node->output_assignments = sql_assign_list(statement, output.data(), static_cast<int32_t>(output.size()));
    if (node->output_assignments == nullptr) {
        internal_expr();
        return nullptr;
    }
    SqxSumRunRecord* run = node->run;
    const uint32_t remerge_flag = remerge ? static_cast<uint32_t>(SQXS_FLAG_REMERGE) : 0u;
    // A grouped query gets DISTINCT_BY_GROUP, plus REMERGE if it remerges. An ungrouped one gets
    // either REMERGE or EMPTY_ROW, never both: only the plain single-row summary returns a row for
    // no input.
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
    // The plan keeps a description of each summary node. The key offsets in it refer to the node's
    // input row, not to its output row, since a group column need not be in the select list.
    info.node = node;
    for (const GroupKey& group : analysis.group_keys) {
        const SqlLocator at = group_locator(group, scope);
        OutputColumn key;
        key.name = group.name;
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

// Shows the need word in hexadecimal, so 31 prints as [0x1F]. The longest text, with eight digits,
// takes 13 bytes including the end mark and fits the buffer.
std::string Builder::needs_text(uint32_t need) {
    char text[16];
    snprintf(text, sizeof text, "[0x%X]", need);
    return text;
}

}  // namespace sqxsum::planning
