/* node_plan.h - the one fixture of the summary-node tests: it builds a
 * small plan (a scan over an in-memory table, optionally a sort, and a
 * summary node on top), runs it through the executor as a parent would, and
 * decodes the delivered rows.
 *
 * Input rows have three columns: g (numeric, 8 bytes at 0), c (4
 * characters at 8) and x (numeric, 8 bytes at 16); a longer row gets a
 * character filler after x.  The summary's statistics are over x; their
 * results go to row buffer 2 of the summary node, and its output
 * assignments copy g, c and x of the input row and every result into the
 * output row: g at 0, c at 8, x at 16, result i at 24 + 8i.
 *
 * The fixture is the plan's parent: it allocates the summary's output row,
 * opens the plan with operation 2, fetches with 3 (resuming every 3 with
 * 10) and terminates each node of the chain.  It knows nothing of the
 * module: the caller loads it, statically or from the shared library.
 */
#ifndef NODE_PLAN_H
#define NODE_PLAN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "expression.h"
#include "executor.h"
#include "sort.h"
#include "sqlsource.h"
#include "sqxsstat.h"
#include "vihost.h"

namespace nodes {

struct InputRow {
    double g;      /* group key */
    std::string c; /* label, blank padded to 4 */
    double x;      /* the value the statistics are over */
};

enum Column { COLUMN_G = 0, COLUMN_C = 1, COLUMN_X = 2 };

/* A statistic over x: its code (SQXS_STAT_), over distinct values or not. */
struct Statistic {
    int code;
    bool distinct;
};

enum ChildKind {
    CHILD_SCAN,              /* the scan itself (input already grouped) */
    CHILD_PASS_THROUGH_SORT, /* a sort by the keys, read directly by the grouped node */
    CHILD_FILTERING_SORT     /* a sort with a condition (always true): read through the executor */
};

struct PlanOptions {
    int16_t kind = SQL_NODE_KIND_GROUP_SUMMARY;
    uint32_t flags = 0;
    std::vector<Statistic> stats;
    std::vector<Column> keys; /* group-by columns, in order */
    ChildKind child = CHILD_SCAN;
    int32_t row_length = 24;            /* the child's row length; more than 24 adds a filler */
    uint32_t plain_need = SQXS_ACC_ALL; /* need word of the plain accumulator over x */
};

struct OutputRow {
    double g;
    std::string c;
    double x;
    std::vector<double> stats; /* result i, bit for bit */
};

struct Message {
    int32_t kind, group, number;
    std::string insert;
};

struct RunResult {
    int32_t open_status = 0; /* what the open returned (rows are read only when >= 0) */
    std::vector<OutputRow> rows;
    int32_t end_status = 0;  /* 1 at the normal end, else the first negative status */
    int32_t suspensions = 0; /* fetches or resumes that returned 3 */
};

class NodePlan {
public:
    explicit NodePlan(size_t pool_limit = 0);
    ~NodePlan();
    NodePlan(const NodePlan&) = delete;
    NodePlan& operator=(const NodePlan&) = delete;

    /* Builds the plan over `rows`.  Block size 0 keeps the statement's. */
    void build(const std::vector<InputRow>& rows, const PlanOptions& options, int32_t store_block_size = 0);

    /* Expression helpers over the summary's buffers. */
    SqlExpr* result(int index);    /* statistic result `index` (buffer 2) */
    SqlExpr* input(Column column); /* a column of the input row (buffer 1) */
    SqlExpr* number(double value);
    SqlExpr* binary(int op, SqlExpr* left, SqlExpr* right);
    void set_condition(SqlExpr* condition); /* compiled into node byte 32 */
    /* Makes every evaluation suspend once at resume point '1', '2' or '3'
     * (a pre-assignment; the condition set, or a true one; the output
     * assignments). */
    void suspend_at(char point);

    /* Open, then fetch to the end. */
    RunResult run();
    /* Fetch to the end of an open plan (after a reset, for a second pass). */
    RunResult fetch_all();
    /* One operation on the summary node, run to completion. */
    int32_t operate(int32_t operation, int32_t status = 0);
    /* Terminates every node of the chain; the summary's result. */
    int32_t terminate_all();

    /* Messages issued since the plan was made (or since clear). */
    const std::vector<Message>& messages() const { return messages_; }
    void clear_messages() { messages_.clear(); }
    bool has_message(int32_t group, int32_t number) const;

    SqlStatement* statement = nullptr;
    SqxSumExecContext* context = nullptr;
    SqxSumNode* summary = nullptr;
    SqxSumNode* child = nullptr; /* the summary's child: the scan or the sort */
    SqxSumNode* scan = nullptr;

private:
    void build_output_assignments(char suspend_point);
    SqlLocator result_locator(int index) const;
    static void capture(void* self, int32_t kind, int32_t group, int32_t number, const char* insert,
                        const char* text);

    PlanOptions options_;
    SqlExpr* condition_ = nullptr;
    int32_t output_length_ = 0;
    bool opened_ = false, terminated_ = false;
    std::vector<Message> messages_;
    VIMSGSINK previous_sink_ = nullptr;
    void* previous_context_ = nullptr;
};

/* The input grouped by consecutive equal g (and c when `by_label`), each
 * group's rows in input order: the reference the tests compare with. */
std::vector<std::vector<InputRow>> groups_of(const std::vector<InputRow>& rows, bool by_label = false);

/* The pattern of the ordinary missing value as a double. */
double missing_value();
bool is_missing_pattern(double value);

}  // namespace nodes

#endif
