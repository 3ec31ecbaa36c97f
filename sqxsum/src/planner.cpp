/* planner - from a parsed query to the processor's nodes and the summary
 * module's plan records (the design is in planner.h, the phases'
 * files are listed in planner_internal.h).
 *
 * The phases run in this order because a file may serve the query and its
 * subqueries and must be surveyed once, after every use of its columns is
 * known:
 *   1. names: open each file, resolve every name, check where summary
 *      functions may stand (planner_resolve.cpp);
 *   2. survey every file: column types and widths (csv_source.h);
 *   3. per select: types (planner_types.cpp), the row layout
 *      (planner_layout.cpp), the nodes and records (planner_nodes.cpp).
 * Every fault of the query is reported with the byte range of its text.
 */
#include "planner.h"

#include <string.h>

#include "extra_statistics.h"
#include "number_text.h"
#include "planner_internal.h"
#include "range_runner.h"
#include "block_store.h"

namespace sqxsum {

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

bool plan_query(const std::string& text, Select& select, const PlanSettings& settings, QueryPlan* plan) {
    planning::PlanFault fault;
    plan->shared_table = settings.table;
    std::unique_ptr<planning::Analysis> analysis = planning::analyze_select(text, select, plan, &fault);
    auto finish = [&]() {
        plan->failure = fault.failure;
        plan->query_error = fault.query_error;
        plan->message = fault.message;
        return false;
    };
    if (!analysis) return finish();
    if (settings.route_rows && plan->tables.size() == 1 && !plan->tables.front()->surveyed()) {
        plan->routing = survey_routing(select, *plan->tables.front(), settings.memory_budget);
        plan->tables.front()->set_routing(plan->routing.get());
    }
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
    planning::Builder builder(settings, plan, &fault);
    builder.query_text_ = &text;
    planning::Builder::SelectPlan built;
    if (!builder.build(*analysis, &built, 0)) return finish();
    if (!planning::run_extra_statistics(settings, plan, &fault)) return finish();
    plan->root = built.root;
    plan->limit = select.limit;
    plan->offset = select.offset;
    plan->columns = built.columns;
    return true;
}

}  // namespace sqxsum
