/* planner_types - the second phase of planning, after the survey has
 * settled the columns' types and widths: the type of every expression of a
 * select (numeric, character with its length, or a condition), and the
 * query errors for operands of the wrong type.
 */
#include "extra_statistics.h"
#include "planner_internal.h"

namespace sqxsum::planning {

const char* kind_name(ValueKind kind) {
    return kind == ValueKind::NUMERIC ? "numeric" : kind == ValueKind::CHAR ? "character" : "a condition";
}

/* The types of the items, WHERE and HAVING; WHERE and HAVING must be
 * conditions. */
bool Builder::infer_select(const Select& select, Scope& scope) {
    for (const SelectItem& item : select.items)
        if (!infer(*item.expr, scope)) return false;
    if (select.where) {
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
        const CsvColumn& column = analysis.table->columns()[static_cast<size_t>(analysis.columns.at(&expr))];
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
        if (is_extra_statistic(expr.statistic)) {
            std::vector<TypeInfo> operands;
            for (size_t i = 0; i < expr.operands.size(); ++i) operands.push_back(operand_type(i));
            if (!extra_statistic_type(expr, operands, *query_text_, fault_, &type)) return false;
            break;
        }
        if (expr.count_star) break;
        const TypeInfo argument = operand_type(0);
        if (argument.kind == ValueKind::CHAR &&
            (expr.statistic == SQXS_STAT_MAXIMUM || expr.statistic == SQXS_STAT_MINIMUM)) {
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

}  // namespace sqxsum::planning
