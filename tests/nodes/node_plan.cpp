/* node_plan - the summary-node tests' fixture: builds a scan, an optional
 * sort and a summary node with its plan lists, and runs the plan through
 * the executor as its parent. */
#include "node_plan.h"

#include <string.h>

#include "block_store.h"
#include "sqxsstat.h"
#include "vihost.h"

namespace nodes {

namespace {

// c ends at byte 12 and x starts at 16, so bytes 12 to 15 are a gap that no column covers; build
// leaves blanks there.
constexpr int32_t INPUT_LENGTH = 24; /* g, c, x */
// The output row repeats the input layout of g, c and x in its first 24 bytes, and result i
// follows at 24 + 8 * i, so result 2 is at 40. fetch_all decodes rows by the same offsets, so the
// two must change together.
constexpr int32_t OUTPUT_STATS = 24; /* offset of result 0 in the output row */

// Indexed by Column, so the entries must stay in the order of COLUMN_G, COLUMN_C and COLUMN_X.
const SqlSourceColumn BASE_COLUMNS[3] = {
    {"g", 0, 8, SQL_TYPE_NUMERIC},
    {"c", 8, 4, SQL_TYPE_CHAR},
    {"x", 16, 8, SQL_TYPE_NUMERIC},
};

// Takes memory from the statement's pool and runs no constructor, so T must be a plain type.
// Nothing here frees a block on its own.
template <typename T>
T* pool_new(SqlStatement* statement, int32_t count = 1) {
    return static_cast<T*>(
        sql_pool_allocate(sql_statement_context(statement), count * static_cast<int32_t>(sizeof(T))));
}

// The same offset serves the input and the output buffer, because both rows begin with the same
// three columns.
SqlLocator locator_of(Column column, int16_t buffer) {
    const SqlSourceColumn& c = BASE_COLUMNS[column];
    return {c.offset, buffer, c.length, c.type};
}

/* A plan column with a value locator and a plan function. */
SqxSumPlanColumn* plan_column(SqlStatement* statement, SqlLocator where, uint32_t stat_word, uint32_t need,
                              int32_t distinct) {
    SqxSumPlanColumn* column = pool_new<SqxSumPlanColumn>(statement);
    // Result columns pass a statistic code as stat_word and 0 as need; accumulator columns do the
    // reverse; grouping columns pass 0 for both.
    SqxSumPlanFunc* function = pool_new<SqxSumPlanFunc>(statement);
    function->stat_word = stat_word;
    function->need = need;
    function->distinct = distinct;
    column->function = function;
    column->value_offset = where.offset;
    column->buffer_index = where.buffer;
    column->value_length = where.length;
    column->value_type = where.type;
    return column;
}

SqxSumPlanList* single_list(SqlStatement* statement, void* element) {
    SqxSumPlanList* list = sql_list_create(statement, 1);
    sql_list_set(list, 0, element);
    return list;
}

}  // namespace

double missing_value() {
    const uint64_t bits = SQL_MISSING_VALUE_BITS;
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

bool is_missing_pattern(double value) {
    // Compares bits, not values, so only this one pattern counts and a missing value of another
    // kind gives false.
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits == SQL_MISSING_VALUE_BITS;
}

// Computes the expected groups by comparing neighbours only: g values 1, 1, 2, 1 give three
// groups. Rows must already be in group order if equal keys are to end up together.
std::vector<std::vector<InputRow>> groups_of(const std::vector<InputRow>& rows, bool by_label) {
    std::vector<std::vector<InputRow>> groups;
    for (const InputRow& row : rows) {
        if (groups.empty() || groups.back().front().g != row.g ||
            (by_label && groups.back().front().c != row.c))
            groups.emplace_back();
        groups.back().push_back(row);
    }
    return groups;
}

// The message sink receives this object's address, so the fixture must stay where it is until the
// destructor puts the previous sink back.
NodePlan::NodePlan(size_t pool_limit) {
    statement = sql_statement_create(pool_limit);
    context = sql_statement_context(statement);
    previous_sink_ = vimsgsink(&NodePlan::capture, this, &previous_context_);
}

// Termination comes first, while the statement still exists and capture still collects messages.
// The failure settings are then reset so that they do not carry over into the next test, and the
// statement that the nodes were created from goes last.
NodePlan::~NodePlan() {
    if (opened_ && !terminated_) (void)terminate_all();
    ycfailafter(0, 0);
    for (int32_t point = 0; point < SQL_STORE_FAIL_POINTS; ++point) sql_store_fail_after(point, 0, 0);
    vimsgsink(previous_sink_, previous_context_, nullptr);
    sql_statement_destroy(statement);
}

void NodePlan::capture(void* self, int32_t kind, int32_t group, int32_t number, const char* insert,
                       const char*) {
    static_cast<NodePlan*>(self)->messages_.push_back({kind, group, number, insert ? insert : ""});
}

bool NodePlan::has_message(int32_t group, int32_t number) const {
    for (const Message& message : messages_)
        if (message.group == group && message.number == number) return true;
    return false;
}

// Must come before set_condition, suspend_at and run, which all work on the summary node made
// here. options.row_length must be at least 24, or the row buffer cannot hold x.
void NodePlan::build(const std::vector<InputRow>& rows, const PlanOptions& options,
                     int32_t store_block_size) {
    options_ = options;
    if (store_block_size != 0) sql_store_configure(statement, store_block_size, 0);

    /* The table and its scan. */
    std::vector<SqlSourceColumn> columns(BASE_COLUMNS, BASE_COLUMNS + 3);
    // A longer row gets one character column for the rest: length 40 adds 16 bytes at offset 24.
    // The cast limits that rest to what int16_t holds.
    if (options.row_length > INPUT_LENGTH)
        columns.push_back(
            {"filler", INPUT_LENGTH, static_cast<int16_t>(options.row_length - INPUT_LENGTH), SQL_TYPE_CHAR});
    SqlMemoryTable* table = sql_memory_table_create(statement, "t", columns.data(),
                                                    static_cast<int32_t>(columns.size()), options.row_length);
    std::vector<uint8_t> row(static_cast<size_t>(options.row_length), ' ');
    for (const InputRow& input : rows) {
        sql_row_set_number(row.data(), &BASE_COLUMNS[COLUMN_G], input.g);
        sql_row_set_string(row.data(), &BASE_COLUMNS[COLUMN_C], input.c.c_str());
        // x is stored as raw bits, so a missing-value pattern reaches the table unchanged.
        uint64_t bits;
        memcpy(&bits, &input.x, sizeof bits);
        sql_row_set_bits(row.data(), &BASE_COLUMNS[COLUMN_X], bits);
        sql_memory_table_append(table, row.data());
    }
    scan = sql_scan_create(statement, sql_memory_table_source(table));
    child = scan;

    /* The sort, by the keys (by g when there are none). */
    if (options.child != CHILD_SCAN) {
        std::vector<SqlSortKey> keys;
        for (Column key : options.keys) {
            const SqlSourceColumn& c = BASE_COLUMNS[key];
            keys.push_back({c.offset, c.length, c.type, 0});
        }
        if (keys.empty()) keys.push_back({0, 8, SQL_TYPE_NUMERIC, 0});
        child = sql_sort_create(statement, scan, keys.data(), static_cast<int32_t>(keys.size()));
        // 0 = 0 holds for every row, so the sort carries a condition without losing rows.
        if (options.child == CHILD_FILTERING_SORT)
            child->condition = sql_condition_compile(
                statement, sql_expr_binary(statement, SQL_EXPR_EQUAL, number(0), number(0)));
    }

    /* The summary node and its lists. */
    const int32_t stat_count = static_cast<int32_t>(options.stats.size());
    output_length_ = OUTPUT_STATS + 8 * stat_count;
    summary = sql_node_create(statement, options.kind, output_length_);
    summary->child = child;
    summary->run->flags = options.flags;
    // With 3 statistics this is 32 bytes: results at 0, 8 and 16, and the scratch slot at 24,
    // which suspend_at('1') writes to.
    summary->run->row_buffers[2] =
        pool_new<uint8_t>(statement, 8 * (stat_count + 1)); /* results, then a scratch slot */

    SqxSumPlanList* functions = sql_list_create(statement, stat_count);
    bool plain = false, distinct = false;
    for (int32_t i = 0; i < stat_count; ++i) {
        const Statistic& s = options.stats[static_cast<size_t>(i)];
        sql_list_set(
            functions, i,
            plan_column(statement, result_locator(i), static_cast<uint32_t>(s.code), 0, s.distinct ? 1 : 0));
        (s.distinct ? distinct : plain) = true;
    }
    summary->functions = functions;
    // All plain statistics share one accumulator column over x, and all distinct ones share
    // another. plain_need must therefore cover everything the chosen plain statistics use, while
    // the distinct column asks for all of it.
    const SqlLocator x = locator_of(COLUMN_X, SQL_BUFFER_INPUT);
    if (plain)
        summary->accum_columns = single_list(statement, plan_column(statement, x, 0, options.plain_need, 0));
    if (distinct)
        summary->distinct_columns = single_list(statement, plan_column(statement, x, 0, SQXS_ACC_ALL, 1));
    if (!options.keys.empty()) {
        SqxSumPlanList* keys = sql_list_create(statement, static_cast<int32_t>(options.keys.size()));
        for (size_t i = 0; i < options.keys.size(); ++i)
            sql_list_set(keys, static_cast<int32_t>(i),
                         plan_column(statement, locator_of(options.keys[i], SQL_BUFFER_INPUT), 0, 0, 0));
        summary->group_columns = keys;
    }
    build_output_assignments(0);
}

// An index equal to the number of statistics is valid too and names the scratch slot.
SqlLocator NodePlan::result_locator(int index) const { return {8 * index, 2, 8, SQL_TYPE_NUMERIC}; }

void NodePlan::build_output_assignments(char suspend_point) {
    std::vector<SqlAssignment> items;
    for (Column column : {COLUMN_G, COLUMN_C, COLUMN_X})
        items.push_back({locator_of(column, SQL_BUFFER_OUTPUT), input(column)});
    for (int i = 0; i < static_cast<int>(options_.stats.size()); ++i)
        items.push_back({{OUTPUT_STATS + 8 * i, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, result(i)});
    // The last assignment is the one that suspends: the last statistic, or x when there are none.
    // The assignments listed before it stay ordinary.
    if (suspend_point == '3')
        items.back().value = sql_expr_suspend(statement, items.back().value, -1, SQL_SUSPEND_RETURN);
    summary->output_assignments =
        sql_assign_list(statement, items.data(), static_cast<int32_t>(items.size()));
}

SqlExpr* NodePlan::result(int index) { return sql_expr_column(statement, result_locator(index)); }
SqlExpr* NodePlan::input(Column column) {
    return sql_expr_column(statement, locator_of(column, SQL_BUFFER_INPUT));
}
SqlExpr* NodePlan::number(double value) { return sql_expr_number(statement, value); }
SqlExpr* NodePlan::binary(int op, SqlExpr* left, SqlExpr* right) {
    return sql_expr_binary(statement, op, left, right);
}

// The uncompiled expression is kept because suspend_at('2') wraps it. Call this first: a later
// call would replace the suspending condition.
void NodePlan::set_condition(SqlExpr* condition) {
    condition_ = condition;
    summary->condition = condition == nullptr ? nullptr : sql_condition_compile(statement, condition);
}

// Each point changes a different field of the summary node, so several can be combined. Any other
// character changes nothing.
void NodePlan::suspend_at(char point) {
    if (point == '1') {
        // The 7 goes to the scratch slot, so the extra assignment leaves the results alone.
        const SqlLocator scratch = result_locator(static_cast<int>(options_.stats.size()));
        const SqlAssignment item = {scratch, sql_expr_suspend(statement, number(7), -1, SQL_SUSPEND_RETURN)};
        summary->pre_assignments = sql_assign_list(statement, &item, 1);
    } else if (point == '2') {
        // Without a condition of its own the node gets one that is true for every row, so there is
        // something to suspend in and no group is dropped.
        SqlExpr* condition =
            condition_ != nullptr ? condition_ : binary(SQL_EXPR_EQUAL, number(0), number(0));
        summary->condition =
            sql_condition_compile(statement, sql_expr_suspend(statement, condition, -1, SQL_SUSPEND_RETURN));
    } else if (point == '3') {
        build_output_assignments('3');
    }
}

int32_t NodePlan::operate(int32_t operation, int32_t status) {
    return sql_operate(context, summary, operation, status);
}

RunResult NodePlan::run() {
    RunResult result;
    summary->run->output_row = pool_new<uint8_t>(statement, output_length_);
    result.open_status = operate(SQX_OP_OPEN);
    // Set even when the open fails, so the destructor still terminates the nodes.
    opened_ = true;
    if (result.open_status < 0) return result;
    RunResult rest = fetch_all();
    rest.open_status = result.open_status;
    return rest;
}

// Needs the output row that run allocates. The guard bounds the loop, so a node that never reports
// its end fails a test instead of hanging it.
RunResult NodePlan::fetch_all() {
    RunResult result;
    for (int32_t guard = 0; guard < 1000000; ++guard) {
        int32_t status = operate(SQX_OP_FETCH);
        // A suspended fetch is continued with RESUME, not fetched again, until it yields a row,
        // the end or an error. The count runs over all rows, so 3 rows suspending once each give
        // 3.
        while (status == SQX_STATUS_SUSPENDED && result.suspensions < 1000000) {
            ++result.suspensions;
            status = operate(SQX_OP_RESUME);
        }
        if (status == SQX_STATUS_NO_ROW || status < 0) {
            result.end_status = status;
            return result;
        }
        const uint8_t* out = summary->run->output_row;
        OutputRow row;
        memcpy(&row.g, out, 8);
        // Takes all 4 bytes, trailing blanks included, so expected labels must be compared at full
        // width.
        row.c.assign(reinterpret_cast<const char*>(out + 8), 4);
        memcpy(&row.x, out + 16, 8);
        for (size_t i = 0; i < options_.stats.size(); ++i) {
            double value;
            memcpy(&value, out + OUTPUT_STATS + 8 * i, 8);
            row.stats.push_back(value);
        }
        result.rows.push_back(row);
    }
    result.end_status = -999; /* the node never reported its end */
    return result;
}

// Walks from the summary node down the child links and goes on after a failure, so each node gets
// its call. Only the summary node's status is returned. The flag keeps the destructor from
// terminating a second time.
int32_t NodePlan::terminate_all() {
    terminated_ = true;
    int32_t first = 0;
    for (SqxSumNode* node = summary; node != nullptr; node = node->child) {
        const int32_t status = sql_operate(context, node, SQX_OP_TERMINATE, 0);
        if (node == summary) first = status;
    }
    return first;
}

}  // namespace nodes
