/* scan_driver_test - the scan node with WHERE conditions, the statement
 * driver (row delivery, early stop, error mapping, suspension at the root),
 * and scalar subqueries run on the pending-operation stack. */
#include <thread>

#include "processor_fixture.h"
#include "processor_internal.h"
#include "vifile.h"

namespace {

// Held as a bit pattern, because the rows take x through sql_row_set_bits and the first test
// compares missing values bit by bit.
const uint64_t MISSING = SQL_MISSING_VALUE_BITS;

class ScanDriverTest : public ProcessorTest {
public:
    // The x of a row equals its row number, except that row 3 has the missing value, so an
    // expected list of x values also names the rows that came through. Each call builds a new
    // table on the statement, so scans made from separate calls share no read position.
    SqlMemoryTable* five() {
        return table({{bits_of(1), 10, "one"},
                      {bits_of(2), 20, "two"},
                      {MISSING, 30, "missing"},
                      {bits_of(4), 40, "four"},
                      {bits_of(5), 50, "five"}});
    }
    // Takes x from the rows in the order they were delivered, so comparing the result with a list
    // checks order and count as well as values.
    std::vector<double> xs(const std::vector<std::vector<uint8_t>>& rows) {
        std::vector<double> result;
        for (const auto& row : rows) result.push_back(x_of(row));
        return result;
    }
    // Compiles a condition for a scan of the fixture's statement. A failed compile is recorded as
    // a test failure with the statement's expression error, but the null program is still returned
    // and the test goes on.
    SqlProgram* where(SqlExpr* condition) {
        SqlProgram* program = sql_condition_compile(statement, condition);
        EXPECT_NE(program, nullptr) << sql_expr_error(statement);
        return program;
    }
};

// The missing x of row 3 ranks below both bounds: it fails x > 1 and passes x < 3. The third case
// checks that a scan that accepts no row still ends with status 0.
TEST_F(ScanDriverTest, ScanDeliversTheRowsItsConditionAccepts) {
    struct Case {
        const char* what;
        int32_t op;
        double bound;
        std::vector<double> expected;
    } cases[] = {
        {"x > 1", SQL_EXPR_GREATER, 1, {2, 4, 5}},
        {"x < 3 keeps the missing row", SQL_EXPR_LESS, 3, {1, 2, double_of(MISSING)}},
        {"x = 9 keeps nothing", SQL_EXPR_EQUAL, 9, {}},
    };
    for (const Case& c : cases) {
        SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
        scan->condition = where(binary(c.op, column(0), number(c.bound)));
        SqlDriverResult result;
        const auto rows = run(scan, &result);
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.message;
        // This has to be an ASSERT, because the loop below indexes the expected values by the
        // number of rows delivered.
        ASSERT_EQ(rows.size(), c.expected.size()) << c.what;
        // Values are compared as bits so that the missing value, expected as row 3 of the second
        // case, matches by its exact pattern and not by floating-point equality.
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(bits_of(x_of(rows[i])), bits_of(c.expected[i])) << c.what << " row " << i;
    }
}

/* A parent replaces the scan's output row after the scan has opened (a
 * summary node allocates its child's row in its own part of open): the
 * condition must read the row the source fills now, not the first one. */
TEST_F(ScanDriverTest, ConditionReadsTheOutputRowTheParentGaveAfterOpen) {
    // The scan is driven by hand through sql_operate here, since the driver gives no chance to
    // swap the output row between open and the first fetch.
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    scan->condition = where(binary(SQL_EXPR_GREATER, column(0), number(1)));
    SqxSumExecContext* context = sql_statement_context(statement);
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_OPEN, 0), 0);
    uint8_t* parent_row = static_cast<uint8_t*>(sql_pool_allocate(context, scan->run->output_length));
    ASSERT_NE(parent_row, nullptr);
    // From here on the source must fill parent_row. A condition that had kept the row address it
    // saw at open would go on testing the old row, and the accepted list would differ.
    scan->run->output_row = parent_row;
    std::vector<double> accepted;
    // Any nonzero status ends the loop, an error as well as the end of the rows, so the comparison
    // after it is what shows that the scan got through the whole table.
    while (sql_operate(context, scan, SQX_OP_FETCH, 0) == 0) {
        double x;
        // Reads x, the first 8 bytes, straight from parent_row and not through the scan, which
        // proves that the accepted row was written there.
        memcpy(&x, parent_row, 8);
        accepted.push_back(x);
    }
    EXPECT_EQ(accepted, (std::vector<double>{2, 4, 5}));
    (void)sql_operate(context, scan, SQX_OP_TERMINATE, 0);
}

TEST_F(ScanDriverTest, ScanAssignmentsAndCharacterConditions) {
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    scan->condition = where(binary(SQL_EXPR_GREATER_EQUAL, column(2), text("one")));
    // The target is offset 0 of the output buffer, so the doubled value replaces x in the
    // delivered row: row "one" arrives with x = 2. The name checked in the second row shows that
    // columns without an assignment still come from the source.
    SqlAssignment doubled{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
                          binary(SQL_EXPR_MULTIPLY, column(0), number(2))};
    scan->output_assignments = sql_assign_list(statement, &doubled, 1);
    const auto rows = run(scan);
    ASSERT_EQ(rows.size(), 2u); /* "one", "two" (not "five", "four", "missing") */
    EXPECT_EQ(x_of(rows[0]), 2);
    EXPECT_EQ(name_of(rows[1]), "two     ");
}

// Two fetches bring the scan to x = 2. After the reset the next fetch must give x = 1 again,
// without a new open.
TEST_F(ScanDriverTest, ResetStartsTheSourceOver) {
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    // With no driver or parent node in this test, the output row has to be supplied by hand before
    // rows are fetched.
    scan->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(context, ROW));
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_OPEN, 0), 0);
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_FETCH, 0), 0);
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_FETCH, 0), 0);
    EXPECT_EQ(sql_row_number(scan->run->output_row, &columns[0]), 2);
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_RESET, 0), 0);
    ASSERT_EQ(sql_operate(context, scan, SQX_OP_FETCH, 0), 0);
    EXPECT_EQ(sql_row_number(scan->run->output_row, &columns[0]), 1);
    EXPECT_EQ(sql_operate(context, scan, SQX_OP_TERMINATE, 0), 0);
}

// A nonzero return from the consumer ends the run. The row on which it stops is still counted, so
// rows is 2, and stopping is reported through stopped while status stays 0.
TEST_F(ScanDriverTest, ConsumerCanStopTheRun) {
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    int32_t seen = 0;
    SqlDriverResult result;
    sql_driver_run(
        statement, scan,
        [](void* context, const uint8_t*, int32_t) -> int32_t {
            // The first call gives 1 == 2, which is 0, and the run continues; the second gives 2
            // == 2, which is 1, and the run stops.
            return ++*static_cast<int32_t*>(context) == 2;
        },
        &seen, &result);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.rows, 2);
    EXPECT_EQ(result.stopped, 1);
}

TEST_F(ScanDriverTest, DriverNamesTheFailureAndItsMessage) {
    MessageLog log;
    SqlMemoryTable* failing = five();
    // Three rows are delivered before the fault, so result.rows is 3 and the message speaks of row
    // 4.
    sql_memory_table_fail_after(failing, 3, "the value 'abc' is not a number.");
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(failing));
    SqlDriverResult result;
    run(scan, &result);
    EXPECT_EQ(result.status, SQX_STATUS_SERVICE);
    EXPECT_EQ(result.rows, 3);
    // The driver's message has two parts, both checked: which operation failed with which status,
    // and the text from the source with its table name and row.
    EXPECT_NE(std::string(result.message).find("fetch failed with status -3 (a service failed)"),
              std::string::npos)
        << result.message;
    EXPECT_NE(std::string(result.message).find("source t: row 4: the value 'abc' is not a number."),
              std::string::npos)
        << result.message;
    // The driver picks up the source's text for its own result, yet the recorder installed before
    // the run must receive it too.
    EXPECT_TRUE(log.contains("row 4")) << "messages still reach the previous sink";
}

// A faulted evaluation must not pass for a condition that is merely false: both deliver no rows,
// so the negative status and the message naming the buffer are what tell them apart.
TEST_F(ScanDriverTest, DriverFailsARunWhoseEvaluationFaulted) {
    MessageLog log;
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    /* Row buffer 5 is never set: every evaluation faults. */
    scan->condition = where(
        binary(SQL_EXPR_EQUAL, sql_expr_column(statement, SqlLocator{0, 5, 8, SQL_TYPE_NUMERIC}), number(1)));
    SqlDriverResult result;
    const auto rows = run(scan, &result);
    EXPECT_TRUE(rows.empty());
    EXPECT_LT(result.status, 0);
    EXPECT_NE(std::string(result.message).find("row buffer 5"), std::string::npos) << result.message;
}

// The suspended condition returns control to the driver with no other operation to run, so the
// driver has to call the scan again. Getting exactly 4 and 5 shows that no row is skipped or
// delivered twice when the scan resumes.
TEST_F(ScanDriverTest, RootSuspendedWithNothingScheduledIsResumedByTheDriver) {
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(five()));
    /* Every evaluation suspends once before it can decide. */
    scan->condition = where(
        sql_expr_suspend(statement, binary(SQL_EXPR_GREATER, column(0), number(3)), -1, SQL_SUSPEND_RETURN));
    SqlDriverResult result;
    const auto rows = run(scan, &result);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(xs(rows), (std::vector<double>{4, 5}));
}

/* A source that counts its opens, around the in-memory table. */
struct CountingSource {
    // A copy of the wrapped source's descriptor with its own routines and state; the address of
    // this member is what a scan is given.
    SqlSource source;
    // Borrowed, not owned: the wrapped source must outlive this object.
    SqlSource* inner;
    int32_t opens = 0;
    // The source passed in is the wrapper's own, so the object is found through its state, and the
    // call goes on with inner, whose routines expect their own state.
    static int32_t open(SqlSource* s, char* m, int32_t n) {
        CountingSource* self = static_cast<CountingSource*>(s->state);
        ++self->opens;
        return self->inner->routines->open(self->inner, m, n);
    }
    static int32_t next(SqlSource* s, uint8_t* row, char* m, int32_t n) {
        CountingSource* self = static_cast<CountingSource*>(s->state);
        return self->inner->routines->next(self->inner, row, m, n);
    }
    static void close(SqlSource* s) {
        CountingSource* self = static_cast<CountingSource*>(s->state);
        self->inner->routines->close(self->inner);
    }
    // Copying the descriptor first keeps the wrapped source's other properties; then routines and
    // state are replaced. Because state points to this object, it must stay at its address while a
    // scan uses it. The routine table sets no take_rows entry, so rows are passed on through next
    // only.
    explicit CountingSource(SqlSource* wrapped) : source(*wrapped), inner(wrapped) {
        static const SqlSourceRoutines routines = {&open, &next, &close};
        source.routines = &routines;
        source.state = this;
    }
};

/* A source holding its rows in blocks of `block_rows`, as a reader of
 * parsed blocks does: next copies one row and moves to the next block when
 * the current one is used up; take_rows hands over the rest of the block.
 * A fault at row `fail_at` (1-based) ends the block before it, and next
 * reports it when that row is due.  `bytes_given`, when set, is the row
 * size take_rows claims (a faulty source). */
struct BlockSource {
    SqlSource source{};
    std::vector<uint8_t> rows; /* all rows, ROW bytes each */
    int32_t row_length = 0;
    // A fail_at of 0 means no fault, which works because row numbers start at 1.
    int64_t row_count = 0, block_rows = 1, fail_at = 0;
    // The current block is the half-open range from next_row to block_end, both counted from 0.
    // When they are equal the block is used up, and the following next call must start another.
    int64_t next_row = 0, block_end = 0;
    int32_t bytes_given = 0;
    // Not cleared by open, so it counts over all passes; a test that checks it needs a new object
    // for each run.
    int64_t next_calls = 0;
    // Setting both positions to 0 leaves an empty block, so the first next call starts a block at
    // row 1 and nothing of an earlier pass remains.
    static int32_t open(SqlSource* s, char*, int32_t) {
        BlockSource* self = static_cast<BlockSource*>(s->state);
        self->next_row = self->block_end = 0;
        return 0;
    }
    // Returns 0 with a row, 1 at the end and -3 for the fault. With 9 rows, blocks of 3 and
    // fail_at 5, the first block is rows 1 to 3, the second is cut to row 4 alone, and the call
    // after that reports row 5.
    static int32_t next(SqlSource* s, uint8_t* row, char* message, int32_t size) {
        BlockSource* self = static_cast<BlockSource*>(s->state);
        ++self->next_calls;
        if (self->next_row == self->block_end) {
            // next_row counts from 0 and fail_at from 1, hence the + 1. The position does not move
            // on a fault, so a repeated call reports the same row again.
            if (self->fail_at != 0 && self->next_row + 1 == self->fail_at) {
                snprintf(message, static_cast<size_t>(size), "row %lld: a broken record.",
                         static_cast<long long>(self->fail_at));
                return -3;
            }
            if (self->next_row == self->row_count) return 1;
            self->block_end = std::min(self->row_count, self->next_row + self->block_rows);
            // block_end, exclusive and counted from 0, equals the 1-based number of the block's
            // last row, so this asks whether the block would contain the failing row. The cut
            // block still has at least one row, since a fault due right now has already returned
            // above.
            if (self->fail_at != 0 && self->block_end >= self->fail_at) self->block_end = self->fail_at - 1;
        }
        memcpy(row, self->rows.data() + self->next_row * self->row_length,
               static_cast<size_t>(self->row_length));
        ++self->next_row;
        return 0;
    }
    // Hands over what is left of the block that next started and marks it used; it never starts a
    // block itself, so it gives 0 when next has just copied the block's last row. The pointer
    // leads into this object's own storage and needs no release by the caller.
    static int64_t take_rows(SqlSource* s, const uint8_t** rows, int32_t* row_bytes) {
        BlockSource* self = static_cast<BlockSource*>(s->state);
        *rows = self->rows.data() + self->next_row * self->row_length;
        *row_bytes = self->bytes_given != 0 ? self->bytes_given : self->row_length;
        // The count must be taken before next_row moves to the end of the block, or it would be 0.
        const int64_t count = self->block_end - self->next_row;
        self->next_row = self->block_end;
        return count;
    }
    static void close(SqlSource*) {}
    // Reads the whole table once into rows, so later scans do not touch the wrapped source. count
    // has to match the number of rows in the table, because the results of these reads are not
    // checked.
    BlockSource(const SqlSource* table, int64_t count) : row_length(table->row_length), row_count(count) {
        static const SqlSourceRoutines routines = {&open, &next, &close, &take_rows};
        source = *table;
        source.routines = &routines;
        source.state = this;
        SqlSource* inner = const_cast<SqlSource*>(table);
        char message[SQL_SOURCE_MESSAGE_SIZE];
        // Sized once, before the rows are read into place. The vector does not grow afterwards, so
        // pointers given out by take_rows stay valid while this object lives.
        rows.resize(static_cast<size_t>(count * row_length));
        inner->routines->open(inner, message, sizeof message);
        for (int64_t i = 0; i < count; ++i)
            inner->routines->next(inner, rows.data() + i * row_length, message, sizeof message);
        inner->routines->close(inner);
    }
};

/* Rows handed over a block at once come out as the rows the source gives
 * one by one: every block size, with and without a condition, byte for
 * byte, and with the source called once per block, not per row. */
TEST_F(ScanDriverTest, RowsTakenABlockAtOnceAreTheRowsOfTheSource) {
    std::vector<RowValues> values;
    // Rows 3, 8, 13 and 18, counted from 0, have a missing x, so missing values fall at different
    // places within the blocks of each size.
    for (int i = 0; i < 23; ++i) values.push_back({i % 5 == 3 ? MISSING : bits_of(i), i * 2.0, "row"});
    SqlMemoryTable* memory = table(values);
    for (const bool filtered : {false, true}) {
        // The reference scan reads the memory table directly, and its result is the yardstick for
        // all block sizes with the same filter setting.
        SqxSumNode* reference = sql_scan_create(statement, sql_memory_table_source(memory));
        if (filtered) reference->condition = where(binary(SQL_EXPR_GREATER, column(0), number(6)));
        const auto expected = run(reference);
        // The sizes cover single rows, a short last block (23 is 7 + 7 + 7 + 2), a block that fits
        // the table exactly, and one larger than the table.
        for (const int64_t block_rows : {1, 2, 3, 7, 23, 100}) {
            SCOPED_TRACE(std::string(filtered ? "x > 6, " : "") + "blocks of " + std::to_string(block_rows));
            BlockSource blocks(sql_memory_table_source(memory), 23);
            blocks.block_rows = block_rows;
            SqxSumNode* scan = sql_scan_create(statement, &blocks.source);
            if (filtered) scan->condition = where(binary(SQL_EXPR_GREATER, column(0), number(6)));
            SqlDriverResult result;
            EXPECT_EQ(run(scan, &result), expected);
            EXPECT_EQ(result.status, 0) << result.message;
            // The blocks are counted by rounding up: for blocks of 7, (23 + 6) / 7 is 4, and one
            // more call finds the end, making 5. For blocks of 100 it is 1 + 1.
            EXPECT_EQ(blocks.next_calls, (23 + block_rows - 1) / block_rows + 1)
                << "one next per block and the end";
        }
    }
}

/* Held rows belong to one pass: a reset in the middle of a block starts at
 * row 1 again, and a fault that ends a block is reported after the rows
 * before it, whatever the block size. */
TEST_F(ScanDriverTest, HeldRowsEndWithTheirPassAndBeforeAFault) {
    std::vector<RowValues> values;
    for (int i = 1; i <= 9; ++i) values.push_back({bits_of(i), 0, "r"});
    SqlMemoryTable* memory = table(values);
    for (const int64_t block_rows : {1, 2, 3, 5, 9}) {
        SCOPED_TRACE("blocks of " + std::to_string(block_rows));
        BlockSource blocks(sql_memory_table_source(memory), 9);
        blocks.block_rows = block_rows;
        SqxSumNode* scan = sql_scan_create(statement, &blocks.source);
        scan->run->output_row = static_cast<uint8_t*>(sql_pool_allocate(context, ROW));
        ASSERT_EQ(sql_operate(context, scan, SQX_OP_OPEN, 0), 0);
        // After two fetches, blocks of 5 leave three rows still held by the scan and blocks of 2
        // leave none, so the reset is tried both in the middle of a block and at its edge.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(sql_operate(context, scan, SQX_OP_FETCH, 0), 0);
        ASSERT_EQ(sql_operate(context, scan, SQX_OP_RESET, 0), 0);
        std::vector<double> after_reset;
        while (sql_operate(context, scan, SQX_OP_FETCH, 0) == 0)
            after_reset.push_back(sql_row_number(scan->run->output_row, &columns[0]));
        EXPECT_EQ(after_reset, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(sql_operate(context, scan, SQX_OP_TERMINATE, 0), 0);

        MessageLog log;
        BlockSource failing(sql_memory_table_source(memory), 9);
        failing.block_rows = block_rows;
        // Blocks of 5 and 9 would reach past the fault and are cut to four rows; the smaller sizes
        // meet it at the start of a block or after a shortened one. Rows 1 to 4 are expected each
        // time.
        failing.fail_at = 5;
        SqlDriverResult result;
        EXPECT_EQ(xs(run(sql_scan_create(statement, &failing.source), &result)),
                  (std::vector<double>{1, 2, 3, 4}));
        EXPECT_EQ(result.status, SQX_STATUS_SERVICE);
        EXPECT_NE(std::string(result.message).find("source t: row 5: a broken record."), std::string::npos)
            << result.message;
    }
}

/* A source that claims rows larger than the scan row is refused with a
 * message, not read past the row. */
TEST_F(ScanDriverTest, HandedRowsLargerThanTheScanRowAreRefused) {
    MessageLog log;
    BlockSource blocks(sql_memory_table_source(five()), 5);
    blocks.block_rows = 5;
    // The claimed size is 28 bytes against a scan row of 20. The message speaks of 4 rows because
    // next has already delivered the first of the block's five.
    blocks.bytes_given = ROW + 8;
    SqlDriverResult result;
    const auto rows = run(sql_scan_create(statement, &blocks.source), &result);
    EXPECT_EQ(result.status, SQX_STATUS_INTERNAL);
    EXPECT_NE(std::string(result.message).find("source t handed over 4 rows of 28 bytes for a row of 20"),
              std::string::npos)
        << result.message;
}

// The inner table's first x is the bound for the outer scan. With no inner row the bound is
// missing, so 1, 2, 4 and 5 are greater while the outer missing x is not. Two inner rows make the
// whole run fail before any outer row is delivered.
TEST_F(ScanDriverTest, ScalarSubqueryRunsOnceOnTheStackAndItsValueIsKept) {
    struct Case {
        const char* what;
        std::vector<RowValues> inner_rows;
        std::vector<double> expected; /* outer x > (first x of the inner table) */
        int32_t status;
    } cases[] = {
        {"one row", {{bits_of(2), 0, "a"}}, {4, 5}, 0},
        {"no row: the value is missing", {}, {1, 2, 4, 5}, 0},
        {"two rows: an error", {{bits_of(2), 0, "a"}, {bits_of(3), 0, "b"}}, {}, SQX_STATUS_SERVICE},
    };
    for (const Case& c : cases) {
        MessageLog log;
        // Counts how often the subquery's plan is opened, which tells a kept value from one
        // computed anew for each outer row.
        CountingSource counted(sql_memory_table_source(table(c.inner_rows)));
        SqxSumNode* inner = sql_scan_create(statement, &counted.source);
        // Offset 0 with 8 numeric bytes selects x of the inner row as the subquery's value.
        SqlSubquery* subquery = sql_subquery_create(statement, inner, 0, 8, SQL_TYPE_NUMERIC);
        SqxSumNode* outer = sql_scan_create(statement, sql_memory_table_source(five()));
        outer->condition = where(binary(SQL_EXPR_GREATER, column(0), sql_expr_subquery(statement, subquery)));
        SqlDriverResult result;
        const auto rows = run(outer, &result);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.message;
        EXPECT_EQ(xs(rows), c.expected) << c.what;
        // The outer condition is evaluated for up to five rows, but the inner source is opened
        // once, in the failing case too.
        EXPECT_EQ(counted.opens, 1) << c.what;
        if (c.status != 0) {
            EXPECT_NE(std::string(result.message).find("more than one row"), std::string::npos)
                << result.message;
            EXPECT_LT(subquery->state, 0);
        } else {
            // State 2 stands for a finished subquery whose value is held, including the missing
            // value of the case without rows; after a failure the state is negative.
            EXPECT_EQ(subquery->state, 2);
        }
    }
}

TEST_F(ScanDriverTest, CharacterSubqueryValue) {
    // The value is taken from the name at offset 12, so the x and y of this single row do not
    // matter.
    SqxSumNode* inner = sql_scan_create(statement, sql_memory_table_source(table({{bits_of(0), 0, "four"}})));
    SqlSubquery* subquery = sql_subquery_create(statement, inner, 12, 8, SQL_TYPE_CHAR);
    SqxSumNode* outer = sql_scan_create(statement, sql_memory_table_source(five()));
    outer->condition = where(binary(SQL_EXPR_EQUAL, column(2), sql_expr_subquery(statement, subquery)));
    SqlDriverResult result;
    const auto rows = run(outer, &result);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(xs(rows), (std::vector<double>{4}));
}

/* Statements running at once in threads of one process: each has its own
 * pool, side record, rows, utility file and messages, and each driver's
 * error names its own statement's failure.  Odd statements fail part way
 * through their table; even ones run to the end.  The process's sink
 * receives nothing, since every thread collects its own messages. */
struct ThreadRun {
    // Set by the main thread before the worker starts. The other fields are written by that one
    // worker and read after it is joined, so the structure needs no lock.
    int32_t index = 0;
    int32_t status = 0;
    int64_t rows = 0;
    double sum = 0;
    std::string message;
    std::vector<std::string> messages; /* what this thread's sink received */
    bool file_ok = false;
};

// The context is the ThreadRun given when the sink was installed, so each message lands with its
// own thread's results, in the form "group-number: text".
void collect_thread_message(void* context, int32_t, int32_t group, int32_t number, const char*,
                            const char* text) {
    static_cast<ThreadRun*>(context)->messages.push_back(std::to_string(group) + "-" +
                                                         std::to_string(number) + ": " + text);
}

// Adds up x, the first 8 bytes of the row, and returns 0 so that the run continues.
int32_t sum_x(void* context, const uint8_t* row, int32_t) {
    double x;
    memcpy(&x, row, 8);
    static_cast<ThreadRun*>(context)->sum += x;
    return 0;
}

void run_statement_in_thread(ThreadRun* run) {
    // Shared by all the threads, which is fine because it is constant; everything else the
    // statement uses is created inside this function.
    static const SqlSourceColumn columns[2] = {{"x", 0, 8, SQL_TYPE_NUMERIC}, {"y", 8, 8, SQL_TYPE_NUMERIC}};
    void* previous_context = nullptr;
    // Installed before the statement exists, so that messages from its creation onward go to this
    // thread's record. The previous sink and its context are kept to be put back at the end.
    VIMSGSINK previous = vimsgthreadsink(&collect_thread_message, run, &previous_context);
    SqlStatement* statement = sql_statement_create(0);
    const std::string name = "t" + std::to_string(run->index);
    SqlMemoryTable* table = sql_memory_table_create(statement, name.c_str(), columns, 2, 16);
    constexpr int32_t ROWS = 3000;
    for (int32_t r = 0; r < ROWS; ++r) {
        uint8_t row[16];
        // r stays below 3000, so the x ranges of different statements do not overlap, and a row
        // from another statement's table would show up in the sum.
        sql_row_set_number(row, &columns[0], run->index * 100000.0 + r);
        sql_row_set_number(row, &columns[1], r % 7);
        (void)sql_memory_table_append(table, row);
    }
    const std::string failure = "statement " + std::to_string(run->index) + " fails here";
    // Statement 3, for example, delivers 1003 rows and then fails, so each odd statement stops at
    // a different place.
    if (run->index % 2 == 1) sql_memory_table_fail_after(table, 1000 + run->index, failure.c_str());
    SqxSumNode* scan = sql_scan_create(statement, sql_memory_table_source(table));
    /* y < 3 keeps rows r % 7 in 0..2. */
    SqlExpr* y = sql_expr_column(statement, SqlLocator{8, SQL_BUFFER_INPUT, 8, SQL_TYPE_NUMERIC});
    scan->condition = sql_condition_compile(
        statement, sql_expr_binary(statement, SQL_EXPR_LESS, y, sql_expr_number(statement, 3)));
    /* A utility file of the statement's own: its rows written and read back. */
    uint32_t handle = 0;
    bool file_ok = ycopen(&handle) == VI_FILE_OK;
    for (int32_t r = 0; file_ok && r < 200; ++r) {
        // With r below 200 the values of different statements are distinct, so reading another
        // thread's file would be noticed.
        const int32_t word = run->index * 1000 + r;
        file_ok = ycwrite(handle, &word, 4) == VI_FILE_OK;
    }
    SqlDriverResult result;
    run->status = sql_driver_execute(statement, scan, &sum_x, run, &result);
    run->rows = result.rows;
    run->message = result.message;
    // The file is read back only after the statement has run, which shows that its contents
    // survived while the other threads were working with files of their own.
    file_ok = file_ok && ycpoint(handle, 0) == VI_FILE_OK;
    for (int32_t r = 0; file_ok && r < 200; ++r) {
        // The words written are all 0 or greater, so starting from -1 keeps a read that stored
        // nothing from passing as a match.
        int32_t word = -1;
        file_ok = ycread(handle, &word, 4) == VI_FILE_OK && word == run->index * 1000 + r;
    }
    run->file_ok = file_ok && ycclose(handle) == VI_FILE_OK;
    vimsgthreadsink(previous, previous_context, nullptr);
}

// This test has no fixture, so it does the processor's startup itself, once and before any thread
// is created.
TEST(ConcurrentStatements, EachRunHasItsOwnRowsMessagesAndFiles) {
    sql_processor_start();
    sql_register_processor_nodes();
    MessageLog process_messages;
    const int32_t files_before = ycopencount();
    constexpr int32_t THREADS = 8;
    for (int round = 0; round < 4; ++round) {
        // Given its full size before the first thread starts, so the addresses passed to the
        // threads stay valid.
        std::vector<ThreadRun> runs(THREADS);
        std::vector<std::thread> threads;
        for (int32_t i = 0; i < THREADS; ++i) {
            runs[i].index = i;
            threads.emplace_back(run_statement_in_thread, &runs[i]);
        }
        for (std::thread& thread : threads) thread.join();
        for (const ThreadRun& run : runs) {
            const std::string own = "statement " + std::to_string(run.index) + " fails here";
            EXPECT_TRUE(run.file_ok) << "statement " << run.index;
            /* Rows r with r % 7 < 3 among the rows read. */
            const int32_t read = run.index % 2 == 1 ? 1000 + run.index : 3000;
            // The expected figures are worked out independently of the engine. Statement 1 reads
            // 1001 rows, which is 143 full cycles of 7 with 3 accepted in each, or 429. An even
            // statement reads 3000, which is 428 cycles and 4 more rows, giving 1287.
            int64_t rows = 0;
            double sum = 0;
            for (int32_t r = 0; r < read; ++r)
                if (r % 7 < 3) {
                    ++rows;
                    sum += run.index * 100000.0 + r;
                }
            EXPECT_EQ(run.rows, rows) << "statement " << run.index;
            // Exact equality is right here: the values are whole numbers and the sums stay below a
            // billion, so a double holds them without rounding.
            EXPECT_EQ(run.sum, sum) << "statement " << run.index;
            if (run.index % 2 == 0) {
                EXPECT_EQ(run.status, 0) << run.message;
                EXPECT_TRUE(run.messages.empty()) << run.messages.front();
                continue;
            }
            EXPECT_EQ(run.status, SQX_STATUS_SERVICE);
            EXPECT_NE(run.message.find(own), std::string::npos) << run.message;
            // One failure must give exactly one message in the thread's own sink. It is an ASSERT
            // because the checks below read the first element.
            ASSERT_EQ(run.messages.size(), 1u) << "statement " << run.index;
            EXPECT_NE(run.messages[0].find("source t" + std::to_string(run.index) + ": "), std::string::npos)
                << run.messages[0];
            EXPECT_NE(run.messages[0].find(own), std::string::npos) << run.messages[0];
        }
    }
    EXPECT_TRUE(process_messages.texts.empty()) << process_messages.all();
    EXPECT_EQ(ycopencount(), files_before) << "every thread's file was closed";
}

}  // namespace
