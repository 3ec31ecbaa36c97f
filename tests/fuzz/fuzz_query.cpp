/* fuzz_query - the query parser on arbitrary text.
 *
 * Beyond not crashing: an error's byte range lies inside the text and can
 * be described; every node's range of an accepted query lies inside the
 * text, inside its parent's, and the range of each item's expression and
 * of the conditions is itself an expression that parses (the messages
 * point at those ranges).
 */
#include <stdint.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "query.h"

using sqxsum::Expr;
using sqxsum::Select;

namespace {

void check_range(const std::string& text, size_t begin, size_t end, size_t outer_begin, size_t outer_end,
                 const char* what) {
    if (begin > end || end > text.size() || begin < outer_begin || end > outer_end)
        oracle_failure(std::string(what) + " has the range " + std::to_string(begin) + ".." +
                       std::to_string(end) + " outside " + std::to_string(outer_begin) + ".." +
                       std::to_string(outer_end) + " of the text \"" + text + "\"");
}

void check_select(const std::string& text, const Select& select, size_t outer_begin, size_t outer_end);

void check_expr(const std::string& text, const Expr& expr, size_t outer_begin, size_t outer_end) {
    check_range(text, expr.begin, expr.end, outer_begin, outer_end, "an expression");
    for (const auto& operand : expr.operands) check_expr(text, *operand, expr.begin, expr.end);
    if (expr.subquery) check_select(text, *expr.subquery, expr.begin, expr.end);
}

/* The text of `expr` must parse again as an expression of its own. */
void check_reparse(const std::string& text, const Expr& expr) {
    const std::string part = text.substr(expr.begin, expr.end - expr.begin);
    const std::string query = "SELECT " + part + "\n FROM 'f.csv'";
    sqxsum::QueryError error;
    if (!sqxsum::parse_query(query, &error))
        oracle_failure("the expression text \"" + part + "\" of the query \"" + text +
                       "\" does not parse: " + sqxsum::describe_query_error(query, error));
}

void check_select(const std::string& text, const Select& select, size_t outer_begin, size_t outer_end) {
    check_range(text, select.begin, select.end, outer_begin, outer_end, "a select");
    for (const auto& item : select.items) {
        check_range(text, item.begin, item.end, select.begin, select.end, "an item");
        if (item.expr) check_expr(text, *item.expr, item.begin, item.end);
    }
    if (select.where) check_expr(text, *select.where, select.begin, select.end);
    if (select.having) check_expr(text, *select.having, select.begin, select.end);
    for (const auto& column : select.group_by)
        check_range(text, column.begin, column.end, select.begin, select.end, "a group column");
    for (const auto& order : select.order_by) {
        check_range(text, order.begin, order.end, select.begin, select.end, "an order item");
        if (order.expr) check_expr(text, *order.expr, order.begin, order.end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sqxsum::QueryError error;
    const std::unique_ptr<Select> select = sqxsum::parse_query(text, &error);
    if (!select) {
        /* an error at the end of the text marks the position just past it */
        check_range(text, error.begin, std::min(error.end, text.size()), 0, text.size(), "the error");
        if (error.end > text.size() + 1)
            check_range(text, error.begin, error.end, 0, text.size(), "the error");
        if (error.message.empty()) oracle_failure("an error without a message for \"" + text + "\"");
        (void)sqxsum::describe_query_error(text, error);
        return 0;
    }
    check_select(text, *select, 0, text.size());
    for (const auto& item : select->items)
        if (item.expr) check_reparse(text, *item.expr);
    if (select->where) check_reparse(text, *select->where);
    if (select->having) check_reparse(text, *select->having);
    return 0;
}
