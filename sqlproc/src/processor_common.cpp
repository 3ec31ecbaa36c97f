/* processor_common - the per-statement side record of the processor's
 * services, message helpers, and the output step shared by the scan and
 * sort nodes.
 *
 * The side record keeps what the executor's statement record has no room
 * for: the block size and memory budget of block stores and sorts, the
 * bytes reserved against that budget, and the faults of the expression
 * builder and evaluator.  It is found through a table keyed by statement
 * and released by the statement's cleanup list.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <new>
#include <unordered_map>

#include "processor_internal.h"
#include "sqlexpr.h"
#include "sqlsort.h"
#include "sqlsource.h"
#include "sqlstore.h"
#include "vihost.h"

namespace {

std::unordered_map<SqlStatement*, SqlStatementExtras*>& extras_table() {
    static std::unordered_map<SqlStatement*, SqlStatementExtras*> table;
    return table;
}

void release_extras(void* resource) {
    SqlStatement* statement = static_cast<SqlStatement*>(resource);
    auto& table = extras_table();
    auto found = table.find(statement);
    if (found == table.end()) return;
    delete found->second;
    table.erase(found);
}

}  // namespace

SqlStatementExtras* sql_statement_extras(SqlStatement* statement) {
    if (statement == nullptr) return nullptr;
    auto& table = extras_table();
    auto found = table.find(statement);
    if (found != table.end()) return found->second;
    SqlStatementExtras* extras = new (std::nothrow) SqlStatementExtras;
    if (extras == nullptr) return nullptr;
    extras->block_size = SQL_STORE_DEFAULT_BLOCK_SIZE;
    extras->memory_budget = SQL_STORE_DEFAULT_MEMORY_BUDGET;
    extras->memory_in_use = 0;
    extras->evaluation_errors = 0;
    extras->next_source_number = 1;
    table[statement] = extras;
    sql_statement_on_destroy(statement, &release_extras, statement);
    return extras;
}

SqlStatement* sql_run_statement(const SqxSumRunRecord* run) {
    if (run == nullptr || run->context == nullptr) return nullptr;
    return sql_context_statement(run->context);
}

void sql_log_error(const char* format, ...) {
    char insert[600];
    va_list args;
    va_start(args, format);
    vsnprintf(insert, sizeof insert, format, args);
    va_end(args);
    ypmlog(VI_GROUP_HOST, 1, insert);
}

void sql_evaluation_fault(const SqxSumRunRecord* run, const char* format, ...) {
    char insert[600];
    va_list args;
    va_start(args, format);
    vsnprintf(insert, sizeof insert, format, args);
    va_end(args);
    ypmlog(VI_GROUP_HOST, 1, insert);
    SqlStatementExtras* extras = sql_statement_extras(sql_run_statement(run));
    if (extras == nullptr) return;
    if (extras->evaluation_errors++ == 0) extras->evaluation_error = insert;
}

int32_t sql_evaluation_errors(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->evaluation_errors : 0;
}

const char* sql_evaluation_error(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->evaluation_error.c_str() : "";
}

void sql_evaluation_error_clear(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr) return;
    extras->evaluation_errors = 0;
    extras->evaluation_error.clear();
}

/* The three evaluations in order; a suspension stores where it happened so
 * that operation 10 re-enters at that evaluation and continues it. */
int32_t sql_node_output_step(SqxSumNode* node, int32_t* resume_point, bool resume) {
    SqxSumRunRecord* run = node->run;
    const SqlProgram* pre = static_cast<const SqlProgram*>(node->pre_assignments);
    const SqlProgram* condition = static_cast<const SqlProgram*>(node->condition);
    const SqlProgram* output = static_cast<const SqlProgram*>(node->output_assignments);
    const int32_t start = resume ? *resume_point : SQL_STEP_PRE_ASSIGNMENTS;
    int32_t result = 1;
    if (start <= SQL_STEP_PRE_ASSIGNMENTS) {
        if (pre != nullptr) {
            result = sql_evaluate_assignments(run, pre);
            if (result == SQX_STATUS_SUSPENDED) {
                *resume_point = SQL_STEP_PRE_ASSIGNMENTS;
                return result;
            }
            if (result < 0) return result;
        }
        result = condition != nullptr ? sql_evaluate_condition(run, condition) : 1;
    } else if (start == SQL_STEP_CONDITION) {
        result = sql_evaluate_continue(run);
    }
    if (start <= SQL_STEP_CONDITION) {
        if (result == SQX_STATUS_SUSPENDED) {
            *resume_point = SQL_STEP_CONDITION;
            return result;
        }
        if (result < 0) return result;
        if (result == 2) {
            *resume_point = SQL_STEP_NONE;
            return 2;
        }
    }
    if (output != nullptr) {
        result = sql_evaluate_assignments(run, output);
        if (result == SQX_STATUS_SUSPENDED) {
            *resume_point = SQL_STEP_OUTPUT_ASSIGNMENTS;
            return result;
        }
        if (result < 0) return result;
    }
    *resume_point = SQL_STEP_NONE;
    return 0;
}

void* sql_large_allocate(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    if (bytes < (size_t{1} << 20)) return malloc(bytes > 0 ? bytes : 1);
    const size_t rounded = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (rounded < bytes) return nullptr;
    void* memory = nullptr;
    if (posix_memalign(&memory, HUGE_PAGE, rounded) != 0) return nullptr;
    (void)madvise(memory, rounded, MADV_HUGEPAGE); /* advice only: fine when refused */
    return memory;
}

void sql_unhandled_operation(const char* node_name, int32_t operation) {
    sql_log_error("the %s node received operation %d, which it does not handle", node_name, operation);
}

/* The chain is scheduled from its bottom up, so that the top node (the one
 * given) is on top of the stack and runs first. */
int32_t sql_schedule_chain(SqxSumExecContext* context, SqxSumNode* node, int32_t operation) {
    SqxSumNode* chain[256];
    int32_t count = 0;
    for (SqxSumNode* n = node; n != nullptr; n = n->child) {
        if (count == 256) {
            sql_log_error("a plan has more than 256 nodes in one chain");
            return SQX_STATUS_INTERNAL;
        }
        chain[count++] = n;
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        const int32_t scheduled = sql_schedule(context, chain[i], operation);
        if (scheduled < 0) return scheduled;
    }
    return 0;
}

void sql_register_processor_nodes(void) {
    sql_register_node_kind(SQL_NODE_KIND_SCAN, sql_scan_routine());
    sql_register_node_kind(SQL_NODE_KIND_SORT, sql_sort_routine());
    sql_register_node_kind(SQL_NODE_KIND_SUBQUERY, sql_subquery_routine());
}
