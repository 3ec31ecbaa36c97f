/* planner_types - the second phase of planning, after the survey has
 * settled the columns' types and widths: the type of every expression of a
 * select (numeric, character with its length, or a condition), and the
 * query errors for operands of the wrong type.
 */
#include "extra_statistics.h"
#include "planner_internal.h"

namespace sqxsum::planning {

/* The processor's type code of a value kind. */
static int32_t sql_type_of(ValueKind kind) {
    // A kind that is neither numeric nor character is passed on as boolean, the form in which
    // sql_function_check sees conditions.
    return kind == ValueKind::NUMERIC ? SQL_TYPE_NUMERIC
           : kind == ValueKind::CHAR  ? SQL_TYPE_CHAR
                                      : SQL_TYPE_BOOLEAN;
}

const char* kind_name(ValueKind kind) {
    return kind == ValueKind::NUMERIC ? "numeric" : kind == ValueKind::CHAR ? "character" : "a condition";
}

/* The types of the items, WHERE and HAVING; WHERE and HAVING must be
 * conditions. */
bool Builder::infer_select(const Select& select, Scope& scope) {
    // The order matters: items are typed before HAVING, because an alias in HAVING takes its type
    // from the item and the lookup throws if the item has none yet. ORDER BY is not typed here.
    for (const GroupColumn& group : select.group_by) {
        // Keys given by plain name have no expression of their own and are passed over.
        if (group.expr && !infer(*group.expr, scope)) return false;
        if (group.expr && scope.types.at(group.expr.get()).kind == ValueKind::BOOLEAN)
            return query_fault(fault_, "GROUP BY needs a value, not a condition (CAST it AS NUMERIC)",
                               group.begin, group.end);
    }
    for (const SelectItem& item : select.items)
        if (!infer(*item.expr, scope)) return false;
    if (select.where) {
        // The type must be inferred before it is read below, since indexing the map with an
        // unknown node would quietly add a default entry.
        if (!infer(*select.where, scope)) return false;
        if (scope.types[select.where.get()].kind != ValueKind::BOOLEAN)
            return query_fault(fault_,
                               "WHERE needs a condition (a comparison), not a " +
                                   std::string(kind_name(scope.types[select.where.get()].kind)) + " value",
                               select.where->begin, select.where->end);
    }
    if (select.having) {
        if (!infer(*select.having, scope)) return false;
        if (scope.types[select.having.get()].kind != ValueKind::BOOLEAN)
            return query_fault(fault_,
                               "HAVING needs a condition (a comparison), not a " +
                                   std::string(kind_name(scope.types[select.having.get()].kind)) + " value",
                               select.having->begin, select.having->end);
    }
    return true;
}

/* Types of an expression tree, with messages for mismatches. */
bool Builder::infer(const Expr& expr, Scope& scope) {
    const Analysis& analysis = *scope.analysis;
    // Several cases break without touching this, number constants and arithmetic among them, so
    // they rely on the default kind being numeric.
    TypeInfo type;
    // Operands come first because each case reads their types from the scope. The first mismatch
    // in the depth-first walk is therefore the one reported.
    for (const auto& operand : expr.operands)
        if (!infer(*operand, scope)) return false;
    // The lookup throws for a node without a type, and the index is not checked, so each case may
    // only ask for operands its kind of node has.
    auto operand_type = [&](size_t i) { return scope.types.at(expr.operands[i].get()); };
    switch (expr.kind) {
    case Expr::Kind::NUMBER:
        break;
    case Expr::Kind::STRING:
        type.kind = ValueKind::CHAR;
        // The length is in bytes and at least 1: 'abc' gives 3, and an empty string gives 1.
        type.length = std::max<int32_t>(static_cast<int32_t>(expr.text.size()), 1);
        if (expr.text.size() > CSV_MAX_FIELD_BYTES)
            return query_fault(fault_, "string longer than 32767 bytes", expr.begin, expr.end);
        break;
    case Expr::Kind::COLUMN: {
        const auto alias = analysis.aliases.find(&expr);
        if (alias != analysis.aliases.end()) {
            // The item was typed earlier by infer_select, so the reference takes its kind and
            // length as they are.
            type = scope.types.at(analysis.select->items[static_cast<size_t>(alias->second)].expr.get());
            break;
        }
        const CsvColumn& column = analysis.table->columns()[static_cast<size_t>(analysis.columns.at(&expr))];
        if (!column.numeric) {
            type.kind = ValueKind::CHAR;
            // The width comes from the survey, so types cannot be inferred before it has run. A
            // width of 0 becomes 1.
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
        // The table is indexed by the operator's value and must keep the order of BinaryOperator,
        // whose values start at 1 here. The range tests below depend on that order too: arithmetic
        // up to DIVIDE, then comparisons, then AND and OR.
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
            // Two conditions are refused even though their kinds agree, so (a = 1) = (b = 2) is an
            // error.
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
        // These statistics check their own operands and set the result type themselves, so they
        // must branch off before the code below, which looks at the first operand only.
        if (is_extra_statistic(expr.statistic)) {
            std::vector<TypeInfo> operands;
            for (size_t i = 0; i < expr.operands.size(); ++i) operands.push_back(operand_type(i));
            if (!extra_statistic_type(expr, operands, *query_text_, fault_, &type)) return false;
            break;
        }
        // count(*) has no argument to look up, so it must leave before operand 0 is read; the
        // result stays numeric.
        if (expr.count_star) break;
        const TypeInfo argument = operand_type(0);
        if (argument.kind == ValueKind::CHAR &&
            (expr.statistic == SQXS_STAT_MAXIMUM || expr.statistic == SQXS_STAT_MINIMUM)) {
            // The largest or smallest of character values is one of them, so the result keeps the
            // length too: the maximum of a column of length 12 has length 12. Other statistics
            // that accept character values give a number.
            type = argument;
        } else if (argument.kind == ValueKind::CHAR && !sql_statistic(expr.statistic)->accepts_character) {
            return query_fault(fault_,
                               expr.function_name + " needs a numeric argument (" +
                                   text_of(*expr.operands[0]) +
                                   " is character; counts, minimum and maximum take character values)",
                               expr.operands[0]->begin, expr.operands[0]->end);
        }
        break;
    }
    case Expr::Kind::FUNCTION: {
        const SqlFunctionInfo* function = sql_function_info(expr.function);
        std::vector<int32_t> types, lengths;
        for (size_t i = 0; i < expr.operands.size(); ++i) {
            const TypeInfo operand = operand_type(i);
            types.push_back(sql_type_of(operand.kind));
            // The two arrays run in parallel, one entry per operand. Numbers and conditions both
            // count as length 8.
            lengths.push_back(operand.kind == ValueKind::CHAR ? operand.length : 8);
        }
        int32_t result_type = 0, result_length = 0;
        char message[200];
        const int32_t bad =
            sql_function_check(function, types.data(), lengths.data(), static_cast<int32_t>(types.size()),
                               &result_type, &result_length, message, sizeof message);
        // A positive result is the number of the faulty operand, counted from 1, so 2 marks
        // operands[1]. Any other nonzero result concerns the whole call, and zero means that the
        // types fit.
        if (bad > 0)
            return query_fault(fault_, message, expr.operands[static_cast<size_t>(bad - 1)]->begin,
                               expr.operands[static_cast<size_t>(bad - 1)]->end);
        if (bad != 0) return query_fault(fault_, message, expr.begin, expr.end);
        type.kind = result_type == SQL_TYPE_CHAR      ? ValueKind::CHAR
                    : result_type == SQL_TYPE_BOOLEAN ? ValueKind::BOOLEAN
                                                      : ValueKind::NUMERIC;
        type.length = type.kind == ValueKind::CHAR ? result_length : 8;
        break;
    }
    case Expr::Kind::CASE: {
        // Operands are condition and value in turn, with the ELSE value last if negated is set.
        // Five operands with ELSE make (5 - 1) / 2 = 2 pairs: conditions at 0 and 2, values at 1,
        // 3 and 4.
        const size_t pairs = expr.negated ? (expr.operands.size() - 1) / 2 : expr.operands.size() / 2;
        // The first THEN value decides the kind that the other values must match.
        const TypeInfo first = operand_type(1);
        type.kind = first.kind;
        type.length = 1;
        for (size_t i = 0; i < expr.operands.size(); ++i) {
            const Expr& operand = *expr.operands[i];
            const TypeInfo got = operand_type(i);
            // Being even is not enough: in the example with five operands, index 4 is the ELSE
            // value, and 4 < 4 keeps it out of the conditions.
            if (i % 2 == 0 && i < 2 * pairs) {
                if (got.kind != ValueKind::BOOLEAN)
                    return query_fault(
                        fault_,
                        "WHEN needs a condition, not a " + std::string(kind_name(got.kind)) + " value",
                        operand.begin, operand.end);
                continue;
            }
            // The first value passes through this test as well, so a CASE whose values are all
            // conditions is refused.
            if (got.kind == ValueKind::BOOLEAN || got.kind != first.kind)
                return query_fault(fault_,
                                   "the values of CASE must all be numbers or all character values; " +
                                       text_of(operand) + " is " + kind_name(got.kind),
                                   operand.begin, operand.end);
            // The result must hold the longest value: 'no' and 'maybe' give length 5.
            if (got.kind == ValueKind::CHAR) type.length = std::max(type.length, got.length);
        }
        if (type.kind == ValueKind::NUMERIC) type.length = 8;
        break;
    }
    case Expr::Kind::CAST:
        if (expr.cast_to_char) {
            type.kind = ValueKind::CHAR;
            // Character input keeps its length; other input gets the fixed length for a number's
            // text. A cast to numeric leaves the default type.
            type.length = operand_type(0).kind == ValueKind::CHAR ? operand_type(0).length
                                                                  : int32_t{SQL_NUMBER_TEXT_BYTES};
        }
        break;
    case Expr::Kind::IN_LIST:
    case Expr::Kind::BETWEEN: {
        const TypeInfo value = operand_type(0);
        // The loop starts at the tested value itself, so a condition there is refused in the first
        // round. Lengths may differ; only the kinds must agree.
        for (size_t i = 0; i < expr.operands.size(); ++i) {
            const TypeInfo got = operand_type(i);
            if (value.kind == ValueKind::BOOLEAN || got.kind != value.kind)
                return query_fault(fault_,
                                   std::string(expr.kind == Expr::Kind::IN_LIST ? "IN" : "BETWEEN") +
                                       " needs numbers or character values on both sides; here " +
                                       kind_name(value.kind) + " and " + kind_name(got.kind),
                                   expr.operands[i]->begin, expr.operands[i]->end);
        }
        type.kind = ValueKind::BOOLEAN;
        break;
    }
    case Expr::Kind::STAR:
        return query_fault(fault_, "* stands only as an item of the select list", expr.begin, expr.end);
    case Expr::Kind::SUBQUERY: {
        const Analysis& inner = *analysis.subqueries.at(&expr);
        // A scope of its own is needed because the subquery's columns and aliases are recorded in
        // its own analysis. Only the selected value is typed here, not the subquery's WHERE or
        // HAVING.
        Scope inner_scope;
        inner_scope.analysis = &inner;
        const Expr& value = *inner.select->items[0].expr;
        if (!infer(value, inner_scope)) return false;
        type = inner_scope.types.at(&value);
        // The outer query sees a condition selected by a subquery as a number, so it can be
        // compared with one but cannot stand alone as a WHERE condition.
        if (type.kind == ValueKind::BOOLEAN) type.kind = ValueKind::NUMERIC;
        break;
    }
    }
    // The type is stored only after the checks have passed. Enclosing expressions and HAVING's
    // aliases read it from here.
    scope.types[&expr] = type;
    return true;
}

}  // namespace sqxsum::planning
