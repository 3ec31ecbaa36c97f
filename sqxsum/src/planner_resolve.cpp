/* planner_resolve - the first phase of planning: names.  Opens each file
 * of the query and its subqueries, resolves every column reference (and
 * HAVING's references to the select list's aliases), and checks where
 * summary functions may stand.  After the survey, the builder asks it what
 * shape the query has (grouped, summary, remerge), which output column
 * each ORDER BY item names, and the output names.
 */
#include <string.h>

#include <set>

#include "planner_internal.h"

namespace sqxsum::planning {

namespace {

// Resolves the names of one select and, by recursion, of its subqueries into an Analysis. The maps
// it fills are keyed by the addresses of expression nodes, so the select's tree must outlive the
// Analysis. One Analyzer serves the whole query, because the sets of columns counted and columns
// read by value are complete only when the outermost analyze has returned.
class Analyzer {
public:
    /* Columns of tables still to be surveyed that are read only as the
     * arguments of counts: their numbers need not be converted. */
    void mark_count_only() const {
        // One read by value anywhere in the query is enough to keep a column unmarked. With
        // count(x) in the list and WHERE x > 1, x is in both sets and is converted as usual.
        for (const auto& [table, column] : counted_)
            if (!table->surveyed() && value_read_.count({table, column}) == 0)
                table->columns()[static_cast<size_t>(column)].count_only = true;
    }

    // The text is kept as a pointer, not copied, so the caller's string must live as long as the
    // Analyzer.
    Analyzer(QueryPlan* plan, PlanFault* fault, const std::string* text)
        : plan_(plan), fault_(fault), query_text_(text) {}

    // Returns null as soon as a step fails, with the fault already filled in. GROUP BY is resolved
    // last because a key may be an alias of a select item, whose column must be in the analysis by
    // then.
    std::unique_ptr<Analysis> analyze(Select& select, bool subquery = false) {
        auto analysis = std::make_unique<Analysis>();
        analysis->select = &select;
        // A negative limit stands for no LIMIT, so LIMIT 0 in a subquery is refused while OFFSET 0
        // passes.
        if (subquery && (select.limit >= 0 || select.offset > 0))
            return fail("LIMIT and OFFSET belong to the outer query, not to a subquery", select.begin,
                        select.end);
        analysis->table = open_table(select);
        if (analysis->table == nullptr) return nullptr;
        // Expansion changes the positions of the items, so it must come before HAVING's aliases
        // are stored as item indexes.
        if (!expand_star(select)) return nullptr;
        for (const SelectItem& item : select.items)
            if (!resolve(*item.expr, Clause::ITEM, false, analysis.get())) return nullptr;
        if (select.where && !resolve(*select.where, Clause::WHERE, false, analysis.get())) return nullptr;
        if (select.having && !resolve(*select.having, Clause::HAVING, false, analysis.get())) return nullptr;
        // Items given by number or by plain name have no expression and are left to
        // Builder::resolve_order.
        for (const OrderItem& order : select.order_by)
            if (order.expr && !resolve(*order.expr, Clause::ITEM, false, analysis.get())) return nullptr;
        for (const GroupColumn& group : select.group_by) {
            GroupKey key;
            key.begin = group.begin;
            key.end = group.end;
            key.name = group.name;
            if (group.expr) {
                if (!resolve(*group.expr, Clause::ITEM, false, analysis.get())) return nullptr;
                // A column of the file wins over an alias of the same name. An alias carried by
                // two items counts as none, so the name goes on to find, which reports an unknown
                // column.
                key.expr = group.expr.get();
            } else if (group.qualifier.empty() && analysis->table->find_column(group.name) < 0 &&
                       alias_item(select, group.name) != nullptr) {
                // The key borrows the item's own node, so key and item share whatever is recorded
                // for that address.
                key.expr = alias_item(select, group.name)->expr.get(); /* a select alias */
            } else {
                if (!check_qualifier(group.qualifier, select, group.begin, group.end)) return nullptr;
                key.column = find(analysis.get(), group.name, group.begin, group.end);
                if (key.column < 0) return nullptr;
            }
            // The test covers aliases too: with sum(x) AS s in the list, GROUP BY s ends here.
            if (key.expr != nullptr && has_summary(*key.expr))
                return fail(
                    "summary functions are not allowed in GROUP BY (it forms the groups they summarise)",
                    group.begin, group.end);
            // A key that is just a column is reduced to its column number. With a AS b, GROUP BY b
            // becomes the same key as GROUP BY a, and GROUP BY a, b is found to repeat a column.
            if (key.expr != nullptr && key.expr->kind == Expr::Kind::COLUMN &&
                analysis->columns.count(key.expr) != 0) {
                key.column = analysis->columns.at(key.expr); /* an alias of a bare column */
                key.expr = nullptr;
            }
            if (key.expr != nullptr) {
                key.name = group.expr ? text_between(group.begin, group.end) : group.name;
                // The comparison needs column numbers, so it can only follow resolution. Spacing
                // does not matter: x+1 and x + 1 give the same text, and the second insertion
                // fails.
                if (!analysis->group_expressions.insert(canonical(*key.expr, *analysis)).second)
                    return fail("GROUP BY names the same value twice", group.begin, group.end);
            } else {
                // A column key takes the name from the table, even if the query reached it through
                // an alias.
                key.name = analysis->table->columns()[static_cast<size_t>(key.column)].name;
                if (std::find(analysis->group_columns.begin(), analysis->group_columns.end(), key.column) !=
                    analysis->group_columns.end())
                    return fail("column \"" + key.name + "\" appears twice in GROUP BY", group.begin,
                                group.end);
                // Only column keys enter group_columns, while group_keys receives both kinds in
                // the order written.
                analysis->group_columns.push_back(key.column);
            }
            analysis->group_keys.push_back(key);
        }
        return analysis;
    }

private:
    /* Replaces each * of the select list by the file's columns, in file
     * order, each named as in the header.  Only a query without summary
     * functions and GROUP BY lists whole rows. */
    bool expand_star(Select& select) {
        // Both flags are gathered over the whole list before anything is moved, so the refusal
        // does not depend on where the * stands and leaves the items intact.
        bool star = false, summary = false;
        for (const SelectItem& item : select.items) {
            star = star || item.expr->kind == Expr::Kind::STAR;
            summary = summary || has_summary(*item.expr);
        }
        if (!star) return true;
        if (summary || !select.group_by.empty() || select.having)
            return query_fault(
                fault_,
                "SELECT * lists whole rows, so it cannot stand with summary functions, GROUP BY "
                "or HAVING: name the columns",
                select.begin, select.end);
        std::vector<SelectItem> items;
        for (SelectItem& item : select.items) {
            if (item.expr->kind != Expr::Kind::STAR) {
                items.push_back(std::move(item));
                continue;
            }
            for (const CsvColumn& column : table_of(select)->columns()) {
                SelectItem expanded;
                expanded.expr = std::make_unique<Expr>();
                expanded.expr->kind = Expr::Kind::COLUMN;
                expanded.expr->text = column.name;
                // The new columns take the position of the *, so that a later fault about one of
                // them points at something the user wrote.
                expanded.expr->begin = item.begin;
                expanded.expr->end = item.end;
                // Only the name is set and the alias stays empty, so HAVING resolves such a column
                // as a column of the file. Items listed after the * may repeat a name;
                // output_names tells them apart later.
                expanded.name = column.name;
                expanded.begin = item.begin;
                expanded.end = item.end;
                items.push_back(std::move(expanded));
            }
        }
        select.items = std::move(items);
        return true;
    }

    /* The item whose alias is `name` (any case), or null when none or several. */
    static const SelectItem* alias_item(const Select& select, const std::string& name) {
        const SelectItem* found = nullptr;
        for (const SelectItem& item : select.items) {
            // Items without an alias are passed over, even if their output name is equal.
            if (item.alias.empty() || lower(item.alias) != lower(name)) continue;
            if (found != nullptr) return nullptr;
            found = &item;
        }
        return found;
    }

    // The end is exclusive: begin 9 and end 14 give five bytes.
    std::string text_between(size_t begin, size_t end) const {
        return query_text_ != nullptr ? query_text_->substr(begin, end - begin) : std::string();
    }

    // Only operands are searched, so a summary function inside a scalar subquery does not count;
    // it belongs to that subquery.
    static bool has_summary(const Expr& expr) {
        if (expr.kind == Expr::Kind::SUMMARY) return true;
        for (const auto& operand : expr.operands)
            if (has_summary(*operand)) return true;
        return false;
    }

    /* The table already opened over the files of `select`, or null. */
    CsvTable* table_of(const Select& select) {
        // tables and table_files run in parallel, index for index. A subquery over the same files
        // gets the same CsvTable, so the marks that both selects set on its columns add up.
        for (size_t i = 0; i < plan_->tables.size(); ++i)
            if (plan_->table_files[i] == select.source_paths) return plan_->tables[i].get();
        return nullptr;
    }

    // Returns null so that analyze can report and leave in one statement; open_table calls it for
    // the fault alone.
    std::unique_ptr<Analysis> fail(const std::string& message, size_t begin, size_t end) {
        query_fault(fault_, message, begin, end);
        return nullptr;
    }

    // The result is a borrowed pointer: a table opened here belongs to the plan. Null means that
    // the fault has been set.
    CsvTable* open_table(const Select& select) {
        // A shared table stands in for the files of each select, subqueries included, whatever
        // paths they name.
        if (plan_->shared_table != nullptr) return plan_->shared_table;
        if (CsvTable* opened = table_of(select)) return opened;
        auto table = std::make_unique<CsvTable>();
        std::string error;
        if (select.source_path.empty()) {
            fail("empty file name", select.source_begin, select.source_end);
            return nullptr;
        }
        if (!table->open(select.source_paths, &error)) {
            // A file that cannot be opened is an input failure, not a query error, and carries no
            // position in the text.
            fault_->failure = PlanFailure::INPUT;
            fault_->message = error;
            return nullptr;
        }
        // The two vectors must grow together, or table_of would pair files with the wrong table.
        // Earlier pointers stay valid when the vector grows, since it holds owning pointers and
        // the tables themselves do not move.
        plan_->table_files.push_back(select.source_paths);
        plan_->tables.push_back(std::move(table));
        return plan_->tables.back().get();
    }

    // An empty qualifier passes. Any other must equal the source's name without regard to case, so
    // a file without a name accepts no qualifier at all.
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

    // Column references to the file are looked up here, which also records their use. Returns -1
    // with the fault set if the name is unknown.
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
        // The mark on the table is shared by the selects that read it, while the set in the
        // analysis belongs to this select alone.
        analysis->table->columns()[column].used = true;
        analysis->used.insert(column);
        (counting_ ? counted_ : value_read_).insert({analysis->table, column});
        return column;
    }

    // Walks the tree depth first. in_summary is true below a summary function, and false as a
    // result means that the fault has been set.
    bool resolve(const Expr& expr, Clause clause, bool in_summary, Analysis* analysis) {
        const Select& select = *analysis->select;
        switch (expr.kind) {
        case Expr::Kind::COLUMN: {
            // In HAVING an alias wins over a column, the reverse of GROUP BY. With sum(x) AS x,
            // HAVING x > 5 tests the sum, but in HAVING sum(x) > 5 the inner x is the file's
            // column, because in_summary is true there.
            if (clause == Clause::HAVING && !in_summary && expr.qualifier.empty()) {
                for (size_t i = 0; i < select.items.size(); ++i) {
                    if (!select.items[i].alias.empty() && lower(select.items[i].alias) == lower(expr.text)) {
                        // The reference goes into aliases and not into columns, so collect does
                        // not take it for a detail column. If several items share the alias, the
                        // first one wins.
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
            // The flag comes from the enclosing call: in sum(max(x)) the operand max(x) is visited
            // with in_summary true and refused.
            if (in_summary) {
                query_fault(fault_, "summary functions cannot be nested", expr.begin, expr.end);
                return false;
            }
            /* count(x) and missing_count(x) of a column read only whether x is missing */
            counting_ =
                !expr.distinct && !expr.count_star && expr.operands.size() == 1 &&
                expr.operands[0]->kind == Expr::Kind::COLUMN &&
                (expr.statistic == SQXS_STAT_NONMISSING_COUNT || expr.statistic == SQXS_STAT_MISSING_COUNT);
            for (const auto& operand : expr.operands)
                if (!resolve(*operand, clause, true, analysis)) return false;
            // Without this reset, the columns resolved next would be taken for counted ones and
            // might lose the conversion they need. The flag is on only around a bare column, so it
            // cannot leak into a subquery.
            counting_ = false;
            return true;
        case Expr::Kind::SUBQUERY: {
            if (expr.subquery->items.size() != 1) {
                query_fault(fault_, "a scalar subquery must select exactly one value", expr.begin, expr.end);
                return false;
            }
            // The subquery is analyzed on its own: its names are looked up only in its own table,
            // so it cannot refer to columns of the outer query. The outer clause is not passed on,
            // so a subquery in WHERE may use summary functions.
            auto inner = analyze(*expr.subquery, true);
            if (!inner) return false;
            analysis->subqueries[&expr] = std::move(inner);
            return true;
        }
        // Constants have no operands and succeed at once. A * inside an expression also gets
        // through here and is refused by Builder::infer.
        default:
            for (const auto& operand : expr.operands)
                if (!resolve(*operand, clause, in_summary, analysis)) return false;
            return true;
        }
    }

    QueryPlan* plan_;
    PlanFault* fault_;
    const std::string* query_text_;
    bool counting_ = false; /* resolving the column argument of a count */
    // The table is part of the key because column numbers repeat from one table to the next.
    std::set<std::pair<CsvTable*, int32_t>> counted_, value_read_;
};

}  // namespace

// The result points into the select and into tables held by the plan, so both must outlive it.
// Call this before the survey, which is when the count_only marks matter. Null means that the
// fault has been set.
std::unique_ptr<Analysis> analyze_select(const std::string& text, Select& select, QueryPlan* plan,
                                         PlanFault* fault) {
    Analyzer analyzer(plan, fault, &text);
    std::unique_ptr<Analysis> analysis = analyzer.analyze(select);
    // This must wait for the whole query, since a later clause or a subquery may still read the
    // value of a column that was only counted so far.
    if (analysis) analyzer.mark_count_only();
    return analysis;
}

/* A canonical text of an expression: equal texts compute equal values. */
std::string canonical(const Expr& expr, const Analysis& analysis) {
    // Each node gives a tag followed by its operands in parentheses, in the order written, so x +
    // 1 and 1 + x differ. The expression must have been resolved with the same analysis.
    std::string text;
    switch (expr.kind) {
    case Expr::Kind::NUMBER:
        text = "n" + std::to_string(expr.number_bits);
        break;
    case Expr::Kind::STRING:
        // The length keeps a string that contains brackets or commas from passing for structure:
        // 'ab' gives s2:ab().
        text = "s" + std::to_string(expr.text.size()) + ":" + expr.text;
        break;
    case Expr::Kind::COLUMN: {
        const auto column = analysis.columns.find(&expr);
        const auto alias = analysis.aliases.find(&expr);
        // The number replaces the name, so a qualified and a plain reference to column 3 both give
        // c3(). An alias reference gets a tag of its own and does not match the expression it
        // stands for.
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
        // A subquery equals only itself: two written alike have different addresses and do not
        // match, while a group key taken from an alias shares its item's node and does.
        text = "q" + std::to_string(reinterpret_cast<uintptr_t>(&expr));
        break;
    case Expr::Kind::FUNCTION:
        text = "F" + std::to_string(expr.function);
        break;
    case Expr::Kind::CASE:
        text = expr.negated ? "case-else" : "case";
        break;
    case Expr::Kind::CAST:
        text = expr.cast_to_char ? "cast-c" : "cast-n";
        break;
    case Expr::Kind::IN_LIST:
        text = expr.negated ? "notin" : "in";
        break;
    case Expr::Kind::BETWEEN:
        text = expr.negated ? "notbetween" : "between";
        break;
    case Expr::Kind::STAR:
        text = "*";
        break;
    }
    text += "(";
    // If x is column 0, x + 1 becomes b1(c0(),n...(),) with the number's bits after the n. The
    // closing marks keep different nestings apart.
    for (const auto& operand : expr.operands) text += canonical(*operand, analysis) + ",";
    return text + ")";
}

/* The output names of a select's items: each item's name, and for a name
 * an earlier item already has (compared without regard to case) the name
 * with the first free suffix _2, _3, ... so that every output format gets
 * distinct column names. */
std::vector<std::string> output_names(const Select& select) {
    std::vector<std::string> names;
    std::set<std::string> taken; /* lower-case names given or written */
    // Names written by the user are reserved first, so that a generated name does not take one
    // that comes later: a, a, a_2 becomes a, a_3, a_2.
    for (const SelectItem& item : select.items) taken.insert(lower(item.name));
    std::set<std::string> given;
    std::map<std::string, int64_t> next_suffix; /* per lower-case name: the suffix to try first */
    for (const SelectItem& item : select.items) {
        std::string name = item.name;
        if (given.count(lower(name)) != 0) {
            // This is a reference into the map, so the search for the next repeat of the name
            // resumes where this one stopped instead of at 2.
            int64_t& suffix = next_suffix.emplace(lower(item.name), 2).first->second;
            for (;; ++suffix) {
                const std::string candidate = item.name + "_" + std::to_string(suffix);
                // Both sets are needed: taken holds the written names, given also the suffixed
                // ones made so far.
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

bool Builder::shape_query(const Analysis& analysis, QueryShape* shape) {
    const Select& select = *analysis.select;
    // Items and HAVING are gathered because both are computed after grouping. WHERE works on
    // single rows, and an ORDER BY expression must equal an item, so neither adds anything.
    for (const SelectItem& item : select.items) collect(*item.expr, analysis, false, shape);
    if (select.having) collect(*select.having, analysis, false, shape);
    shape->grouped = !analysis.group_keys.empty();
    shape->summary_query = shape->grouped || !shape->summaries.empty();
    for (const Expr* column : shape->detail_columns) {
        const int32_t index = analysis.columns.at(column);
        // A column outside the group keys has no single value per group. In SELECT region, name,
        // sum(x) with GROUP BY region, name sets remerge, and the first such column is kept.
        if (std::find(analysis.group_columns.begin(), analysis.group_columns.end(), index) ==
            analysis.group_columns.end()) {
            if (!shape->remerge) shape->remerge_column = column;
            shape->remerge = true;
        }
    }
    if (!shape->summary_query) {
        shape->remerge = false; /* a detail query lists its rows anyway */
        shape->remerge_column = nullptr;
    }
    // A summary function in HAVING itself is enough to pass, since it was collected above: HAVING
    // count(*) > 0 makes a summary query even without GROUP BY.
    if (!shape->summary_query && select.having)
        return query_fault(fault_, "HAVING needs GROUP BY or a summary function (use WHERE to filter rows)",
                           select.having->begin, select.having->end);
    return true;
}

/* Gathers the summary occurrences and the column references outside them. */
void Builder::collect(const Expr& expr, const Analysis& analysis, bool in_summary, QueryShape* shape) {
    /* a value equal to an expression key is the group's, as a group column is */
    if (!in_summary && !analysis.group_expressions.empty() && expr.kind != Expr::Kind::SUMMARY &&
        analysis.group_expressions.count(canonical(expr, analysis)) != 0)
        return;
    // Each occurrence is recorded, so the same function written twice appears twice.
    if (expr.kind == Expr::Kind::SUMMARY) {
        shape->summaries.push_back(&expr);
        return; /* its argument is accumulated, not a detail reference */
    }
    // HAVING's alias references are absent from columns and are skipped; the item they name is
    // collected in its own right.
    if (expr.kind == Expr::Kind::COLUMN && !in_summary && analysis.columns.count(&expr) != 0)
        shape->detail_columns.push_back(&expr);
    // The columns inside belong to the subquery's analysis and would not be found in this one.
    if (expr.kind == Expr::Kind::SUBQUERY) return; /* its own plan */
    for (const auto& operand : expr.operands) collect(*operand, analysis, in_summary, shape);
}

/* Each ORDER BY item as (item index, descending): by position, by an
 * expression equal to an item's, or by an output name. */
bool Builder::resolve_order(const Analysis& analysis, std::vector<std::pair<int32_t, bool>>* order) {
    const Select& select = *analysis.select;
    const std::vector<std::string> names = output_names(select);
    for (const OrderItem& item : select.order_by) {
        int32_t found = -1;
        if (item.position > 0) {
            if (item.position > static_cast<int32_t>(select.items.size()))
                return query_fault(fault_,
                                   "ORDER BY " + std::to_string(item.position) + ": there are only " +
                                       std::to_string(select.items.size()) + " output columns",
                                   item.begin, item.end);
            // Positions count from 1 and item indexes from 0, so ORDER BY 2 gives index 1.
            found = item.position - 1;
        } else if (item.expr) {
            // The comparison uses resolved columns, not spelling, and the first equal item wins.
            const std::string key = canonical(*item.expr, analysis);
            for (size_t i = 0; i < select.items.size() && found < 0; ++i)
                if (canonical(*select.items[i].expr, analysis) == key) found = static_cast<int32_t>(i);
            if (found < 0)
                return query_fault(fault_,
                                   "ORDER BY " + text_of(*item.expr) +
                                       " is not an output column (name an item, its alias or its number)",
                                   item.begin, item.end);
        } else {
            // Written names are tried first, and a name that two items share is refused rather
            // than guessed.
            for (size_t i = 0; i < select.items.size(); ++i) {
                if (lower(select.items[i].name) == lower(item.name)) {
                    if (found >= 0)
                        return query_fault(fault_, "ORDER BY \"" + item.name + "\" names two output columns",
                                           item.begin, item.end);
                    found = static_cast<int32_t>(i);
                }
            }
            // Generated names are a second choice. With items a and a, ORDER BY a is ambiguous,
            // but ORDER BY a_2 finds the second one.
            for (size_t i = 0; i < names.size() && found < 0; ++i)
                if (lower(names[i]) == lower(item.name)) found = static_cast<int32_t>(i);
            if (found < 0)
                return query_fault(fault_,
                                   "ORDER BY \"" + item.name +
                                       "\" is not an output column (name an item, its alias or its number)",
                                   item.begin, item.end);
        }
        order->emplace_back(found, item.descending);
    }
    return true;
}

}  // namespace sqxsum::planning
