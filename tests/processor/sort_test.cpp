/* sort_test - the sort node: order and stability against an independent
 * reference, in memory and through run files and spilled blocks; reading a
 * pass-through sort with SQXGSOR and moving back to a saved position;
 * conditions, suspension below another node, reset, failures. */
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "processor_fixture.h"
#include "processor_internal.h"
#include "distinct_set.h"
#include "services.h"
#include "sorter.h"
#include "spill_file.h"
#include "sort.h"
#include "block_store.h"
#include "vifault.h"

namespace {

const uint64_t MISSING = SQL_MISSING_VALUE_BITS;

/* Rows of 28 bytes or more: x numeric 8 at 0, y numeric 4 at 8, tag char 8
 * at 12, seq numeric 8 at 20 (the input position, for checking stability),
 * then filler bytes made from seq. */
constexpr int32_t SORT_ROW = 28;
const SqlSourceColumn sort_columns[4] = {{"x", 0, 8, SQL_TYPE_NUMERIC},
                                         {"y", 8, 4, SQL_TYPE_NUMERIC},
                                         {"tag", 12, 8, SQL_TYPE_CHAR},
                                         {"seq", 20, 8, SQL_TYPE_NUMERIC}};

/* Order class of a number under the documented rule, written apart from
 * the sort's own mapping: missing values first by rank, within a rank by
 * kind byte, sign and the other bits; then numbers. */
int compare_number(uint64_t a, uint64_t b) {
    auto missing = [](uint64_t v) { return ((v >> 52) & 0x7FF) == 0x7FF; };
    auto rank = [](uint64_t v) {
        const int kind = static_cast<int>((~v >> 40) & 0xFF);
        return kind == 0x2D ? 1 : (kind >= 'A' && kind <= 'Z') ? kind - 'A' + 3 : 2;
    };
    auto within = [](uint64_t v) {
        return std::make_tuple((~v >> 40) & 0xFF, v >> 63, (v >> 48) & 0xF, v & 0xFFFFFFFFFFull);
    };
    if (missing(a) || missing(b)) {
        if (!missing(a)) return 1;
        if (!missing(b)) return -1;
        if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
        return within(a) < within(b) ? -1 : within(b) < within(a);
    }
    const double x = double_of(a), y = double_of(b);
    return x < y ? -1 : x > y;
}

class SortTest : public ProcessorTest {
public:
    std::vector<std::vector<uint8_t>> input;
    int32_t row_length = SORT_ROW;

    void TearDown() override {
        for (int32_t point = 0; point < SQL_STORE_FAIL_POINTS; ++point) sql_store_fail_after(point, 0, 0);
        vifaultarm(0);
        sql_spill_set_base(0);
        ProcessorTest::TearDown();
    }

    /* n rows drawn from small pools, so keys repeat and every kind of
     * missing value and both zeros occur. */
    void make_input(int32_t n, uint32_t seed) {
        const uint64_t numbers[] = {MISSING,
                                    sql_missing_bits('A'),
                                    sql_missing_bits('Z'),
                                    sql_missing_bits(0x2D),
                                    0x7FF0000000000000ull,
                                    bits_of(-0.0),
                                    bits_of(0.0),
                                    bits_of(-1e300),
                                    bits_of(-2.5),
                                    bits_of(1),
                                    bits_of(2),
                                    bits_of(1e300),
                                    bits_of(3.25)};
        const char* tags[] = {"b", "a", "ab", "\x80z", "", "zz", "a "};
        std::mt19937 random(seed);
        input.clear();
        for (int32_t i = 0; i < n; ++i) {
            std::vector<uint8_t> row(static_cast<size_t>(row_length));
            for (int32_t b = SORT_ROW; b < row_length; ++b)
                row[static_cast<size_t>(b)] = static_cast<uint8_t>(i * 7 + b);
            sql_row_set_bits(row.data(), &sort_columns[0], numbers[random() % 13]);
            sql_row_set_bits(row.data(), &sort_columns[1], numbers[random() % 13]);
            sql_row_set_string(row.data(), &sort_columns[2], tags[random() % 7]);
            sql_row_set_number(row.data(), &sort_columns[3], i);
            input.push_back(row);
        }
    }
    SqxSumNode* scan_of_input() {
        SqlMemoryTable* t = sql_memory_table_create(statement, "s", sort_columns, 4, row_length);
        for (const auto& row : input) EXPECT_EQ(sql_memory_table_append(t, row.data()), 0);
        return sql_scan_create(statement, sql_memory_table_source(t));
    }
    /* The input in the documented order, equal keys in input order. */
    std::vector<std::vector<uint8_t>> reference(const std::vector<SqlSortKey>& keys) {
        auto rows = input;
        std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
            for (const SqlSortKey& key : keys) {
                int c;
                if (key.type == SQL_TYPE_CHAR) {
                    c = memcmp(a.data() + key.offset, b.data() + key.offset, static_cast<size_t>(key.length));
                    c = c < 0 ? -1 : c > 0;
                } else {
                    uint64_t x = 0, y = 0;
                    memcpy(reinterpret_cast<uint8_t*>(&x) + 8 - key.length, a.data() + key.offset,
                           key.length);
                    memcpy(reinterpret_cast<uint8_t*>(&y) + 8 - key.length, b.data() + key.offset,
                           key.length);
                    c = compare_number(x, y);
                }
                if (key.descending) c = -c;
                if (c != 0) return c < 0;
            }
            return false;
        });
        return rows;
    }
    static double seq(const std::vector<uint8_t>& row) {
        return sql_row_number(row.data(), &sort_columns[3]);
    }
    static std::vector<double> seqs(const std::vector<std::vector<uint8_t>>& rows) {
        std::vector<double> result;
        for (const auto& row : rows) result.push_back(seq(row));
        return result;
    }
    SqlSortBlock* block_of(SqxSumNode* sort) { return static_cast<SqlSortBlock*>(sort->run->private_block); }
};

const SqlSortKey KEY_X{0, 8, SQL_TYPE_NUMERIC, 0};
const SqlSortKey KEY_X_DOWN{0, 8, SQL_TYPE_NUMERIC, 1};
const SqlSortKey KEY_Y{8, 4, SQL_TYPE_NUMERIC, 0};
const SqlSortKey KEY_TAG{12, 8, SQL_TYPE_CHAR, 0};
const SqlSortKey KEY_TAG_DOWN{12, 8, SQL_TYPE_CHAR, 1};

TEST_F(SortTest, OrderIsStableAndMatchesTheReferenceInMemoryAndThroughRuns) {
    struct Keys {
        const char* what;
        std::vector<SqlSortKey> keys;
    } key_sets[] = {
        {"x", {KEY_X}},
        {"x descending", {KEY_X_DOWN}},
        {"y (4-byte numeric)", {KEY_Y}},
        {"tag", {KEY_TAG}},
        {"tag descending, then x", {KEY_TAG_DOWN, KEY_X}},
        {"x, y, tag", {KEY_X, KEY_Y, KEY_TAG}},
        {"no keys keeps the input order", {}},
    };
    struct Memory {
        const char* what;
        int32_t row_length; /* 28: rows travel in the key records; 80: gathered from the work area */
        int32_t block_size;
        size_t budget;
        bool runs;
    } memories[] = {
        {"in memory", 28, 65536, size_t{1} << 26, false},
        {"small blocks, runs and spilled blocks", 28, 256, 6000, true},
        {"wide rows in memory", 80, 65536, size_t{1} << 26, false},
        {"wide rows, runs and spilled blocks", 80, 256, 12000, true},
    };
    for (const Memory& memory : memories) {
        row_length = memory.row_length;
        make_input(3000, 7);
        for (const Keys& keys : key_sets) {
            ASSERT_EQ(sql_store_configure(statement, memory.block_size, memory.budget), 0);
            SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), keys.keys.data(),
                                               static_cast<int32_t>(keys.keys.size()));
            ASSERT_NE(sort, nullptr);
            SqlDriverResult result;
            const auto rows = run(sort, &result);
            ASSERT_EQ(result.status, 0) << result.message;
            EXPECT_EQ(seqs(rows), seqs(reference(keys.keys))) << memory.what << ", keys " << keys.what;
            EXPECT_EQ(rows, reference(keys.keys)) << memory.what << ", keys " << keys.what << ": rows intact";
            EXPECT_EQ(block_of(sort)->runs > 1, memory.runs) << memory.what;
            EXPECT_EQ(block_of(sort)->counted, 1) << memory.what << ": few distinct keys";
        }
    }
}

TEST_F(SortTest, WholeNumberKeysCountedByDirectIndexKeepOrderAndStability) {
    /* Whole numbers below 65536 take a direct index, the rest a hash:
     * both zeros are one key, and neighbours across the boundary and
     * fractions beside whole numbers stay apart. */
    const double keys[] = {0.0, -0.0, 1.0, 65535.0, 65535.5, 65536.0, 65537.0, 2.5, -1.0, 3.0, 1.0 + 0x1p-52};
    std::mt19937 random(11);
    input.clear();
    for (int32_t i = 0; i < 4000; ++i) {
        std::vector<uint8_t> row(static_cast<size_t>(row_length));
        const uint32_t pick = random() % (std::size(keys) + 1);
        sql_row_set_bits(row.data(), &sort_columns[0],
                         pick == std::size(keys) ? MISSING : bits_of(keys[pick]));
        sql_row_set_number(row.data(), &sort_columns[3], i);
        input.push_back(row);
    }
    for (const SqlSortKey& key : {KEY_X, KEY_X_DOWN}) {
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &key, 1);
        SqlDriverResult result;
        const auto rows = run(sort, &result);
        ASSERT_EQ(result.status, 0) << result.message;
        EXPECT_EQ(seqs(rows), seqs(reference({key}))) << "descending " << key.descending;
        EXPECT_EQ(block_of(sort)->counted, 1);
    }
}

TEST_F(SortTest, EmptyAndSingleRowInputs) {
    for (int32_t n : {0, 1}) {
        make_input(n, 1);
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
        SqlDriverResult result;
        EXPECT_EQ(run(sort, &result).size(), static_cast<size_t>(n));
        EXPECT_EQ(result.status, 0) << result.message;
    }
}

/* The grouped node's way of reading: the first row through the executor,
 * the rest with SQXGSOR; a saved position, put back, resumes after the row
 * it was saved at, also when its block has to be read again from the file. */
TEST_F(SortTest, SavedPositionResumesReadingThroughSqxgsor) {
    ASSERT_EQ(sql_store_configure(statement, 136, 1), 0); /* 4 slots of 32 a block, every block spilled */
    make_input(40, 3);
    const auto expected = reference({KEY_X});
    struct Case {
        const char* what;
        int32_t save_after; /* rows read when the position is saved */
    } cases[] = {
        {"after the first row", 1}, {"at a block's end", 8}, {"inside a block", 14}, {"after the last", 40}};
    for (const Case& c : cases) {
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
        SqlSortBlock* block = nullptr;
        ASSERT_EQ(sql_operate(context, sort, SQX_OP_OPEN, 0), 0);
        ASSERT_EQ(sql_operate(context, sort, SQX_OP_FETCH, 0), 0);
        block = block_of(sort);
        ASSERT_EQ(block->rows_per_block, 4);
        std::vector<double> first_pass{sql_row_number(sort->run->output_row, &sort_columns[3])};
        uint8_t saved[24];
        uint8_t* row = nullptr;
        const uint32_t args[2] = {sql_pointer_word(block), sql_pointer_word(&row)};
        auto next = [&]() {
            uint32_t result = 0;
            EXPECT_EQ(vibridge(VI_MODULE_SQLSORT, SQX_ENTRY_SQXGSOR, args, 2, &result), VI_BRIDGE_OK);
            return static_cast<int32_t>(result);
        };
        auto save = [&]() {
            const int32_t held = sql_store_held(block->store);
            memcpy(reinterpret_cast<uint8_t*>(block) + 28, &held, 4);
            memcpy(saved, reinterpret_cast<uint8_t*>(block) + 12, 24);
        };
        if (c.save_after == 1) save();
        for (int32_t read = 1; next() == 0; ++read) {
            first_pass.push_back(sql_row_number(row, &sort_columns[3]));
            if (read + 1 == c.save_after) save();
        }
        EXPECT_EQ(next(), 1) << "the end stays the end";
        ASSERT_EQ(first_pass, seqs(expected)) << c.what;
        /* Restore as the grouped node does. */
        memcpy(reinterpret_cast<uint8_t*>(block) + 12, saved, 24);
        int32_t number;
        memcpy(&number, saved + 16, 4);
        if (sql_store_held(block->store) != number) {
            ASSERT_EQ(sql_store_reposition(block->store, number), 1);
        }
        std::vector<double> second_pass;
        while (next() == 0) second_pass.push_back(sql_row_number(row, &sort_columns[3]));
        EXPECT_EQ(second_pass, std::vector<double>(first_pass.begin() + c.save_after, first_pass.end()))
            << c.what;
        sql_operate(context, sort, SQX_OP_TERMINATE, 0);
    }
}

TEST_F(SortTest, PositionOfAnEarlierPassIsRefused) {
    make_input(10, 5);
    SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
    ASSERT_EQ(sql_operate(context, sort, SQX_OP_OPEN, 0), 0);
    ASSERT_EQ(sql_operate(context, sort, SQX_OP_FETCH, 0), 0);
    SqlSortBlock* block = block_of(sort);
    const SqlSortPosition saved = block->position;
    ASSERT_EQ(sql_operate(context, sort, SQX_OP_RESET, 0), 0);
    ASSERT_EQ(sql_operate(context, sort, SQX_OP_FETCH, 0), 0) << "reset reads the child again";
    EXPECT_EQ(sql_row_number(sort->run->output_row, &sort_columns[3]), seq(reference({KEY_X})[0]));
    block->position = saved;
    MessageLog log;
    uint8_t* row = nullptr;
    EXPECT_EQ(sql_sort_next_row(block, &row), SQX_STATUS_SERVICE);
    EXPECT_TRUE(log.contains("another pass")) << log.all();
}

TEST_F(SortTest, ConditionAndAssignmentsApplyToTheSortedRows) {
    make_input(200, 11);
    SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
    /* keep x > 0; the output's y becomes x + 1 (a 4-byte slot) */
    SqlLocator x{0, SQL_BUFFER_INPUT, 8, SQL_TYPE_NUMERIC};
    sort->condition =
        sql_condition_compile(statement, binary(SQL_EXPR_GREATER, sql_expr_column(statement, x), number(0)));
    SqlAssignment y{SqlLocator{8, SQL_BUFFER_OUTPUT, 4, SQL_TYPE_NUMERIC},
                    binary(SQL_EXPR_ADD, sql_expr_column(statement, x), number(1))};
    sort->output_assignments = sql_assign_list(statement, &y, 1);
    std::vector<std::vector<uint8_t>> expected;
    for (auto row : reference({KEY_X})) {
        const double value = sql_row_number(row.data(), &sort_columns[0]);
        if (compare_number(bits_of(value), bits_of(0.0)) <= 0) continue;
        sql_row_set_number(row.data(), &sort_columns[1], value + 1 > 1e300 ? double_of(MISSING) : value + 1);
        expected.push_back(row);
    }
    SqlDriverResult result;
    const auto rows = run(sort, &result);
    ASSERT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(seqs(rows), seqs(expected));
    EXPECT_EQ(rows, expected);
}

/* Suspensions below the root: the evaluator schedules the resumption (and
 * the subquery's plan) so that the parent only ever sees finished rows. */
TEST_F(SortTest, SuspensionsInsideAPlanResumeBeforeTheParentContinues) {
    make_input(100, 13);
    SqlLocator x{0, SQL_BUFFER_INPUT, 8, SQL_TYPE_NUMERIC};
    SqxSumNode* single = sql_scan_create(statement, sql_memory_table_source(table({{bits_of(1.5), 0, "v"}})));
    SqlSubquery* subquery = sql_subquery_create(statement, single, 0, 8, SQL_TYPE_NUMERIC);
    struct Case {
        const char* what;
        SqlExpr* bound;
    } cases[] = {
        {"suspension operand", sql_expr_suspend(statement, number(1.5), -1, SQL_SUSPEND_SCHEDULE)},
        {"scalar subquery", sql_expr_subquery(statement, subquery)},
    };
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& row : reference({KEY_X_DOWN}))
        if (compare_number(bits_of(sql_row_number(row.data(), &sort_columns[0])), bits_of(1.5)) > 0)
            expected.push_back(row);
    for (const Case& c : cases) {
        /* scan -> sort by x with the condition -> sort by x descending */
        SqxSumNode* inner = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
        inner->condition = sql_condition_compile(
            statement, binary(SQL_EXPR_GREATER, sql_expr_column(statement, x), c.bound));
        ASSERT_NE(inner->condition, nullptr) << sql_expr_error(statement);
        SqxSumNode* outer = sql_sort_create(statement, inner, &KEY_X_DOWN, 1);
        SqlDriverResult result;
        const auto rows = run(outer, &result);
        ASSERT_EQ(result.status, 0) << c.what << ": " << result.message;
        EXPECT_EQ(rows, expected) << c.what;
    }
    EXPECT_EQ(subquery->state, 2);
}

TEST_F(SortTest, FailedSubqueryBelowTheRootReachesTheParentAsAFailure) {
    make_input(20, 19);
    SqxSumNode* two_rows = sql_scan_create(
        statement, sql_memory_table_source(table({{bits_of(1), 0, "a"}, {bits_of(2), 0, "b"}})));
    SqlSubquery* subquery = sql_subquery_create(statement, two_rows, 0, 8, SQL_TYPE_NUMERIC);
    SqxSumNode* inner = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
    inner->condition = sql_condition_compile(
        statement, binary(SQL_EXPR_GREATER, sql_expr_column(statement, SqlLocator{0, 1, 8, SQL_TYPE_NUMERIC}),
                          sql_expr_subquery(statement, subquery)));
    SqxSumNode* outer = sql_sort_create(statement, inner, &KEY_X_DOWN, 1);
    MessageLog log;
    SqlDriverResult result;
    EXPECT_TRUE(run(outer, &result).empty());
    EXPECT_EQ(result.status, SQX_STATUS_SERVICE);
    EXPECT_NE(std::string(result.message).find("more than one row"), std::string::npos) << result.message;
    EXPECT_FALSE(sql_evaluation_suspended(inner->run)) << "the waiting evaluation is abandoned";
}

/* Every resource request the sort makes (its allocations, block-store
 * calls and file calls, with runs and spilled blocks) is failed once, one
 * run per request: each run ends with a failure status and a message, or
 * (where a request has a fallback, such as a block that spills when its
 * memory cannot be had) with the whole answer; a file fault is reported once
 * however often the sort meets its failed file. */
TEST_F(SortTest, EveryFailedRequestEndsTheRunWithAFailureAndOneNote) {
    make_input(400, 17);
    const auto expected = reference({KEY_X});
    std::set<int32_t> sites;
    for (int64_t n = 1;; ++n) {
        ASSERT_EQ(sql_store_configure(statement, 256, 4000), 0);
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
        MessageLog log;
        vifaultarm(n);
        SqlDriverResult result;
        const auto rows = run(sort, &result);
        const int64_t hits = vifaultcount();
        const int32_t site = vifaultsite();
        vifaultarm(0);
        if (hits < n) { /* nothing left to fail: the whole answer */
            EXPECT_EQ(result.status, 0) << result.message;
            EXPECT_EQ(rows, expected);
            break;
        }
        sites.insert(site);
        if (result.status == 0) {
            EXPECT_EQ(rows, expected) << "request " << n << " at site " << site;
            continue;
        }
        EXPECT_LT(result.status, 0) << "request " << n << " at site " << site;
        EXPECT_FALSE(log.texts.empty()) << "request " << n << " at site " << site;
        int32_t file_notes = 0;
        for (const auto& text : log.texts) file_notes += text.find("temporary file") != std::string::npos;
        EXPECT_LE(file_notes, 1) << log.all();
        if (site == VI_FAULT_FILE) {
            EXPECT_EQ(file_notes, 1) << log.all();
        }
    }
    EXPECT_EQ(sites, (std::set<int32_t>{VI_FAULT_ALLOC, VI_FAULT_FILE, VI_FAULT_STORE}));
}

/* Far more runs than the merge takes at once: they are merged in passes,
 * so the sort needs only a few files open whatever the number of runs (the
 * file limit is lowered to prove it), and the offsets of its files may pass
 * 2 GiB (the test hook starts them just below). */
TEST_F(SortTest, ManyRunsMergeInPassesWithFewFilesOpenAndPast2GiB) {
    make_input(6000, 23);
    const std::vector<SqlSortKey> keys{KEY_TAG_DOWN, KEY_X};
    const auto expected = reference(keys);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int64_t base : {int64_t{0}, (int64_t{1} << 31) - 5000}) {
        ASSERT_EQ(sql_store_configure(statement, 256, 1500), 0);
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), keys.data(), 2);
        sql_spill_set_base(base);
        struct rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + 6);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        SqlDriverResult result;
        const auto rows = run(sort, &result);
        setrlimit(RLIMIT_NOFILE, &saved);
        sql_spill_set_base(0);
        ASSERT_EQ(result.status, 0) << result.message;
        EXPECT_EQ(seqs(rows), seqs(expected)) << "base " << base;
        EXPECT_GT(block_of(sort)->runs, SQL_SORT_MERGE_FAN_IN * 4);
        EXPECT_GE(block_of(sort)->merge_passes, 2);
    }
}

/* More distinct keys than a counting sort takes: the pass turns to the
 * radix sort of key records, with rows inside the records (28 bytes) or
 * gathered by arrival number (80 bytes), in memory and through runs. */
TEST_F(SortTest, ManyDistinctKeysSortByRadixInMemoryAndThroughRuns) {
    struct Case {
        const char* what;
        int32_t row_length;
        size_t budget;
        bool runs;
    } cases[] = {
        {"rows in records, in memory", 28, size_t{64} << 20, false},
        {"rows in records, runs", 28, size_t{1} << 20, true},
        {"gathered rows, in memory", 80, size_t{64} << 20, false},
        {"gathered rows, runs", 80, size_t{2} << 20, true},
    };
    for (const Case& c : cases) {
        row_length = c.row_length;
        make_input(SQL_SORT_COUNTING_KEYS + 9000, 29);
        std::mt19937 random(5);
        for (auto& row : input)
            sql_row_set_number(row.data(), &sort_columns[0], std::ldexp(random() % 1000000, -7) - 100);
        for (int32_t i = 0; i < 40; ++i)
            sql_row_set_bits(input[random() % input.size()].data(), &sort_columns[0], MISSING);
        const std::vector<SqlSortKey> keys{KEY_X, KEY_TAG};
        ASSERT_EQ(sql_store_configure(statement, 65536, c.budget), 0);
        SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), keys.data(), 2);
        SqlDriverResult result;
        const auto rows = run(sort, &result);
        ASSERT_EQ(result.status, 0) << c.what << ": " << result.message;
        EXPECT_TRUE(rows == reference(keys)) << c.what;
        EXPECT_EQ(block_of(sort)->counted, 0) << c.what;
        EXPECT_EQ(block_of(sort)->runs > 0, c.runs) << c.what;
    }
}

/* Statements in several threads at once, each with sorts through runs,
 * spilled block stores and distinct-value sets of its own: every thread
 * gets its exact answer (the shared tables of stores and sets, and the
 * budgets, are per statement or safe to share). */
TEST_F(SortTest, StatementsInSeveralThreadsSortAndCountIndependently) {
    make_input(3000, 31);
    const std::vector<SqlSortKey> keys{KEY_TAG, KEY_X_DOWN};
    const auto expected = seqs(reference(keys));
    const auto rows = input;
    std::atomic<int32_t> failures{0};
    auto work = [&](int32_t thread) {
        for (int32_t round = 0; round < 4; ++round) {
            SqlStatement* own = sql_statement_create(0);
            sql_store_configure(own, 128 + 64 * (thread % 3), 2000 + 1000 * thread);
            SqlMemoryTable* t = sql_memory_table_create(own, "s", sort_columns, 4, SORT_ROW);
            for (const auto& row : rows) sql_memory_table_append(t, row.data());
            SqxSumNode* sort =
                sql_sort_create(own, sql_scan_create(own, sql_memory_table_source(t)), keys.data(), 2);
            std::vector<std::vector<uint8_t>> got;
            SqlDriverResult result;
            sql_driver_run(own, sort, &collect, &got, &result);
            if (result.status != 0 || seqs(got) != expected) ++failures;
            const uint32_t set = sql_distinct_create(sql_statement_context(own), 8);
            for (uint64_t k = 0; k < 5000; ++k)
                if (sql_distinct_put(set, &k) != static_cast<int32_t>(k)) ++failures;
            for (uint64_t k = 0; k < 5000; k += 7)
                if (sql_distinct_find(set, &k) != static_cast<int32_t>(k)) ++failures;
            for (int32_t i = 0; i < 50; ++i) sql_store_release(sql_store_create(own, 0));
            sql_statement_destroy(own);
        }
    };
    std::vector<std::thread> threads;
    for (int32_t thread = 0; thread < 6; ++thread) threads.emplace_back(work, thread);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SortTest, BadKeysAndBadReadersAreRefused) {
    make_input(3, 1);
    MessageLog log;
    const SqlSortKey outside{24, 8, SQL_TYPE_NUMERIC, 0};
    EXPECT_EQ(sql_sort_create(statement, scan_of_input(), &outside, 1), nullptr);
    const SqlSortKey long_number{0, 12, SQL_TYPE_NUMERIC, 0};
    EXPECT_EQ(sql_sort_create(statement, scan_of_input(), &long_number, 1), nullptr);
    EXPECT_TRUE(log.contains("does not fit the child's 28-byte row")) << log.all();
    SqxSumNode* sort = sql_sort_create(statement, scan_of_input(), &KEY_X, 1);
    ASSERT_EQ(sql_operate(context, sort, SQX_OP_OPEN, 0), 0);
    uint8_t* row = nullptr;
    EXPECT_EQ(sql_sort_next_row(block_of(sort), &row), SQX_STATUS_SERVICE) << "not sorted yet";
    uint8_t not_a_sort[96] = {};
    EXPECT_EQ(sql_sort_next_row(reinterpret_cast<SqlSortBlock*>(not_a_sort), &row), SQX_STATUS_SERVICE);
    EXPECT_TRUE(log.contains("not a sort's")) << log.all();
}

}  // namespace
