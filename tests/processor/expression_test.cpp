/* expression_test - the expression builder, compiler and evaluator:
 * missing-value arithmetic, the comparison order of numbers and missing
 * values, character comparison, short numerics, suspension and its
 * continuation, builder faults and evaluation faults. */
#include <string>

#include "processor_fixture.h"
#include "processor_internal.h"
#include "services.h"

namespace {

// Kept as bits and compared as bits: the pattern is a NaN, which as a double would not even equal
// itself.
const uint64_t MISSING = SQL_MISSING_VALUE_BITS;

// Fixture with one scan node whose run record reads row buffer 1 from input and writes its output
// row to output. A test places operand bits in input, builds an expression over them, and lets a
// helper compile and evaluate it, so the same program can be run again on other values.
class ExpressionTest : public ProcessorTest {
public:
    SqxSumNode* node = nullptr;
    SqxSumRunRecord* run = nullptr;
    uint8_t input[32];
    uint8_t output[32];

    void SetUp() override {
        ProcessorTest::SetUp();
        node = sql_node_create(statement, SQL_NODE_KIND_SCAN, 32);
        run = node->run;
        memset(input, 0, sizeof input);
        memset(output, 0, sizeof output);
        // Index 1 must match the buffer number in the locators of input_number. Buffer 3 is left
        // unset, which the evaluation fault test relies on.
        run->row_buffers[1] = input;
        run->output_row = output;
    }
    SqlExpr* input_number(int32_t offset, int16_t length = 8) {
        return sql_expr_column(statement, SqlLocator{offset, 1, length, SQL_TYPE_NUMERIC});
    }
    // Copies the bits rather than a double, so missing kinds, infinity and -0 arrive unchanged.
    void set_input(int32_t offset, uint64_t bits) { memcpy(input + offset, &bits, 8); }
    /* Evaluates `value` into output bytes 0..7 and returns the bits. */
    uint64_t evaluate_number(SqlExpr* value) {
        // The output bytes keep their old content when evaluation fails, so the status is checked
        // as well as the value. Each call overwrites output bytes 0..7.
        SqlAssignment item{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, value};
        SqlProgram* program = sql_assign_list(statement, &item, 1);
        EXPECT_NE(program, nullptr) << sql_expr_error(statement);
        EXPECT_EQ(sql_evaluate_assignments(run, program), 0);
        uint64_t bits;
        memcpy(&bits, output, 8);
        return bits;
    }
    // The result is 1 for true and 2 for false; a suspension or a fault comes back as its own
    // status in the same number, so callers compare with the exact code and must not test for
    // nonzero.
    int32_t condition(SqlExpr* expr) {
        SqlProgram* program = sql_condition_compile(statement, expr);
        EXPECT_NE(program, nullptr) << sql_expr_error(statement);
        return sql_evaluate_condition(run, program);
    }
};

TEST_F(ExpressionTest, ArithmeticPropagatesMissingAsTheOrdinaryValue) {
    // The operands are read from columns at run time. A missing operand of whatever kind, a
    // division by either zero, and a result too large for a double (1e308 * 10) must all give the
    // one ordinary missing pattern, bit for bit; an infinite operand counts as missing too.
    struct Case {
        const char* what;
        int32_t op;
        uint64_t a, b, expected;
    } cases[] = {
        {"1 + 2", SQL_EXPR_ADD, bits_of(1), bits_of(2), bits_of(3)},
        {"7 - 10", SQL_EXPR_SUBTRACT, bits_of(7), bits_of(10), bits_of(-3)},
        {"6 / 4", SQL_EXPR_DIVIDE, bits_of(6), bits_of(4), bits_of(1.5)},
        {"1.5 * -2", SQL_EXPR_MULTIPLY, bits_of(1.5), bits_of(-2), bits_of(-3)},
        {". + 2", SQL_EXPR_ADD, MISSING, bits_of(2), MISSING},
        {"2 - .", SQL_EXPR_SUBTRACT, bits_of(2), MISSING, MISSING},
        {".A * 2 gives the ordinary missing value", SQL_EXPR_MULTIPLY, sql_missing_bits('A'), bits_of(2),
         MISSING},
        {"1 / 0", SQL_EXPR_DIVIDE, bits_of(1), bits_of(0.0), MISSING},
        {"1 / -0", SQL_EXPR_DIVIDE, bits_of(1), bits_of(-0.0), MISSING},
        {"0 / 0", SQL_EXPR_DIVIDE, bits_of(0.0), bits_of(0.0), MISSING},
        {"overflow", SQL_EXPR_MULTIPLY, bits_of(1e308), bits_of(10), MISSING},
        {"infinity operand", SQL_EXPR_ADD, 0x7FF0000000000000ull, bits_of(1), MISSING},
    };
    for (const Case& c : cases) {
        set_input(0, c.a);
        set_input(8, c.b);
        EXPECT_EQ(evaluate_number(binary(c.op, input_number(0), input_number(8))), c.expected) << c.what;
    }
    // Negation must not simply flip the sign bit: .Z has to lose its kind and become the ordinary
    // missing value, while 2.5 becomes -2.5.
    set_input(0, sql_missing_bits('Z'));
    EXPECT_EQ(evaluate_number(sql_expr_negate(statement, input_number(0))), MISSING) << "-.Z";
    set_input(0, bits_of(2.5));
    EXPECT_EQ(evaluate_number(sql_expr_negate(statement, input_number(0))), bits_of(-2.5)) << "-2.5";
}

/* Values listed by order class: equal classes compare equal, a lower
 * class compares below a higher one, for every operator. */
TEST_F(ExpressionTest, NumbersAndMissingValuesCompareInRankOrder) {
    // The order field is a class number and not the rank: three different bit patterns of rank 2
    // share class 1, and -0 and 0 share class 6. Missing values take the classes below the lowest
    // number, so .Z (3) is less than -1e300 (4).
    struct Value {
        const char* what;
        uint64_t bits;
        int order;
    } values[] = {
        {"kind 0x2D (rank 1)", sql_missing_bits(0x2D), 0},
        {"MISSING_VALUE (rank 2)", MISSING, 1},
        {"infinity (rank 2)", 0x7FF0000000000000ull, 1},
        {"kind '?' (rank 2)", sql_missing_bits('?'), 1},
        {".A (rank 3)", sql_missing_bits('A'), 2},
        {".Z (rank 28)", sql_missing_bits('Z'), 3},
        {"-1e300", bits_of(-1e300), 4},
        {"-1", bits_of(-1), 5},
        {"-0", bits_of(-0.0), 6},
        {"0", bits_of(0.0), 6},
        {"1", bits_of(1), 7},
        {"1e300", bits_of(1e300), 8},
    };
    // Plain integer comparison of the two class numbers serves as the model for each operator.
    const struct {
        int32_t op;
        bool (*holds)(int, int);
    } relations[] = {
        {SQL_EXPR_EQUAL, [](int a, int b) { return a == b; }},
        {SQL_EXPR_NOT_EQUAL, [](int a, int b) { return a != b; }},
        {SQL_EXPR_LESS, [](int a, int b) { return a < b; }},
        {SQL_EXPR_LESS_EQUAL, [](int a, int b) { return a <= b; }},
        {SQL_EXPR_GREATER, [](int a, int b) { return a > b; }},
        {SQL_EXPR_GREATER_EQUAL, [](int a, int b) { return a >= b; }},
    };
    // Each operator is compiled once and its program then run for all 144 ordered pairs of the 12
    // values. This works because a program reads its columns anew at each evaluation. The array
    // sizes and loop bounds of 6 must follow the relations table.
    SqlProgram* programs[6];
    for (int r = 0; r < 6; ++r)
        programs[r] =
            sql_condition_compile(statement, binary(relations[r].op, input_number(0), input_number(8)));
    for (const Value& a : values) {
        for (const Value& b : values) {
            set_input(0, a.bits);
            set_input(8, b.bits);
            for (int r = 0; r < 6; ++r) {
                // A condition reports false as 2, so the model's bool is mapped to 1 or 2. For .A
                // against .Z the classes are 2 and 3: LESS expects 1, EQUAL expects 2.
                const int32_t expected = relations[r].holds(a.order, b.order) ? 1 : 2;
                EXPECT_EQ(sql_evaluate_condition(run, programs[r]), expected)
                    << a.what << " op " << relations[r].op << " " << b.what;
            }
        }
    }
}

TEST_F(ExpressionTest, CharactersCompareUnsignedAndBlankPadded) {
    // The shorter side is compared as if filled with blanks (0x20). So "ab" equals "ab  " but is
    // greater than "ab" followed by 0x01, because the blank is above 0x01. Bytes are unsigned:
    // 0x80 is above 0x7F, which a signed char comparison would reverse.
    struct Case {
        std::string a, b;
        int order; /* -1, 0, 1 */
    } cases[] = {
        {"ab", "ab  ", 0},
        {"", "   ", 0},
        {"ab", "abc", -1},
        {"abd", "abc", 1},
        {"a\x80", "a\x7f", 1},
        {"ab", std::string("ab\x01", 3), 1},
        {std::string("ab\x01", 3), "ab", -1},
        {"B", "a", -1},
    };
    for (const Case& c : cases) {
        // The length is passed beside the pointer, so the empty string is a valid operand of
        // length 0.
        SqlExpr* a = sql_expr_string(statement, c.a.data(), static_cast<int32_t>(c.a.size()));
        SqlExpr* b = sql_expr_string(statement, c.b.data(), static_cast<int32_t>(c.b.size()));
        // Exactly one of the three operators may give 1 for a pair, so together they fix the order
        // and not just one side of it.
        EXPECT_EQ(condition(binary(SQL_EXPR_LESS, a, b)), c.order < 0 ? 1 : 2) << c.a << " < " << c.b;
        EXPECT_EQ(condition(binary(SQL_EXPR_EQUAL, a, b)), c.order == 0 ? 1 : 2) << c.a << " = " << c.b;
        EXPECT_EQ(condition(binary(SQL_EXPR_GREATER, a, b)), c.order > 0 ? 1 : 2) << c.a << " > " << c.b;
    }
}

TEST_F(ExpressionTest, ShortNumericsKeepTheirHighBytes) {
    /* 1.5 is exact in 4 high bytes; 0.1 loses its low bytes both ways. */
    const double values[] = {1.5, 0.1, -1e10};
    for (double value : values) {
        uint64_t bits = bits_of(value);
        memcpy(input + 4, &bits, 8); /* the 4 high bytes land at input 8..11 */
        // A 4-byte numeric holds the high half of the double, and reading it fills the low half
        // with zeros: 1.5 comes back whole, 0.1 slightly smaller.
        const uint64_t truncated = bits & 0xFFFFFFFF00000000ull;
        EXPECT_EQ(evaluate_number(input_number(8, 4)), truncated) << value;
        // The opposite direction: storing the full value in a 4-byte slot must keep bytes 4..7 of
        // the little-endian double, cut off without rounding.
        SqlAssignment item{SqlLocator{20, SQL_BUFFER_OUTPUT, 4, SQL_TYPE_NUMERIC},
                           sql_expr_number(statement, value)};
        ASSERT_EQ(sql_evaluate_assignments(run, sql_assign_list(statement, &item, 1)), 0);
        EXPECT_EQ(memcmp(output + 20, reinterpret_cast<uint8_t*>(&bits) + 4, 4), 0) << value;
    }
}

TEST_F(ExpressionTest, AssignmentsConvertBooleansAndPadCharacters) {
    // A condition stored in a numeric slot becomes 1.0 or 0.0. Text is filled with blanks up to
    // the slot's length or cut to it. The items run in list order, so the last one finds 1.0 in
    // the first slot and stores 11.
    SqlAssignment items[] = {
        {SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, binary(SQL_EXPR_LESS, number(1), number(2))},
        {SqlLocator{8, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, binary(SQL_EXPR_LESS, number(2), number(1))},
        {SqlLocator{16, SQL_BUFFER_OUTPUT, 4, SQL_TYPE_CHAR}, text("ab")},
        {SqlLocator{20, SQL_BUFFER_OUTPUT, 3, SQL_TYPE_CHAR}, text("abcdef")},
        /* reads the slot the first item wrote */
        {SqlLocator{24, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
         binary(SQL_EXPR_ADD,
                sql_expr_column(statement, SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}),
                number(10))},
    };
    ASSERT_EQ(sql_evaluate_assignments(run, sql_assign_list(statement, items, 5)), 0);
    double value;
    memcpy(&value, output, 8);
    EXPECT_EQ(value, 1.0);
    memcpy(&value, output + 8, 8);
    EXPECT_EQ(value, 0.0);
    // The two text slots are adjacent, so one comparison of 7 bytes shows both the filling of "ab"
    // to 4 and the cut of "abcdef" to 3.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output) + 16, 7), "ab  abc");
    memcpy(&value, output + 24, 8);
    EXPECT_EQ(value, 11.0);
}

TEST_F(ExpressionTest, AndOrSkipTheirRightOperandWhenDecided) {
    /* The right operand would suspend; a decided AND/OR never reaches it. */
    auto suspending = [&]() {
        return sql_expr_suspend(statement, binary(SQL_EXPR_EQUAL, number(1), number(1)), -1,
                                SQL_SUSPEND_RETURN);
    };
    // Both conditions are used in several trees below, so compiling one tree must leave its
    // operands usable in the next.
    SqlExpr* yes = binary(SQL_EXPR_EQUAL, number(1), number(1));
    SqlExpr* no = binary(SQL_EXPR_EQUAL, number(1), number(2));
    EXPECT_EQ(condition(binary(SQL_EXPR_AND, no, suspending())), 2);
    EXPECT_EQ(condition(binary(SQL_EXPR_OR, yes, suspending())), 1);
    EXPECT_EQ(condition(binary(SQL_EXPR_AND, yes, no)), 2);
    EXPECT_EQ(condition(binary(SQL_EXPR_OR, no, no)), 2);
    EXPECT_EQ(condition(sql_expr_not(statement, no)), 1);
    // The counterpart of the first two checks: with a true left side the AND needs its right
    // operand, and the suspension shows. Without this, an operand that did not suspend at all
    // would pass unnoticed.
    EXPECT_EQ(condition(binary(SQL_EXPR_AND, yes, suspending())), SQX_STATUS_SUSPENDED);
}

TEST_F(ExpressionTest, SuspendedConditionIsCompletedByContinue) {
    set_input(0, bits_of(5));
    /* x > suspend(1) AND x < 9: suspends once, inside the left operand. */
    SqlExpr* inner = sql_expr_suspend(statement, number(1), 1, SQL_SUSPEND_RETURN);
    SqlProgram* program = sql_condition_compile(
        statement, binary(SQL_EXPR_AND, binary(SQL_EXPR_GREATER, input_number(0), inner),
                          binary(SQL_EXPR_LESS, input_number(0), number(9))));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(sql_evaluate_condition(run, program), SQX_STATUS_SUSPENDED);
    EXPECT_TRUE(sql_evaluation_suspended(run));
    // The condition is finished from its saved state: 5 > 1 and then 5 < 9 give 1. The comparison
    // and the AND after the suspension point still have to run.
    EXPECT_EQ(sql_evaluate_continue(run), 1);
    EXPECT_FALSE(sql_evaluation_suspended(run));
    /* The operand suspended once only; a false outcome is coded 2. */
    set_input(0, bits_of(10));
    // With 10 the left comparison holds and the right one, 10 < 9, fails, so the 2 comes from the
    // right operand.
    EXPECT_EQ(sql_evaluate_condition(run, program), 2);
}

TEST_F(ExpressionTest, SuspendedAssignmentsContinueWithoutRepeatingItems) {
    /* out[0] += 1, then out[8] = suspend(out[0]) * 2: the first item must
     * run once even though the list is called twice. */
    SqlLocator counter{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC};
    SqlAssignment items[] = {
        {counter, binary(SQL_EXPR_ADD, sql_expr_column(statement, counter), number(1))},
        {SqlLocator{8, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
         binary(SQL_EXPR_MULTIPLY,
                sql_expr_suspend(statement, sql_expr_column(statement, counter), 1, SQL_SUSPEND_RETURN),
                number(2))},
    };
    SqlProgram* program = sql_assign_list(statement, items, 2);
    // The counter goes from 10 to 11 before the second item suspends. The second call resumes
    // inside that item and stores 11 * 2 = 22; starting the list over would leave 12 in the
    // counter.
    double start = 10;
    memcpy(output, &start, 8);
    EXPECT_EQ(sql_evaluate_assignments(run, program), SQX_STATUS_SUSPENDED);
    // An assignment list is resumed by calling the same function again with the same program.
    EXPECT_EQ(sql_evaluate_assignments(run, program), 0);
    double counted, doubled;
    memcpy(&counted, output, 8);
    memcpy(&doubled, output + 8, 8);
    EXPECT_EQ(counted, 11.0);
    EXPECT_EQ(doubled, 22.0);
}

/* A suspension inside a function's operands or a CASE branch keeps the
 * operands below it and the jumps after it: the resumed value is the one a
 * straight evaluation gives. */
TEST_F(ExpressionTest, FunctionsAndCaseResumeWhereTheySuspended) {
    set_input(0, bits_of(4));
    auto suspend = [&](SqlExpr* inner) { return sql_expr_suspend(statement, inner, 1, SQL_SUSPEND_RETURN); };
    // When the middle operand suspends, the 1 before it is already evaluated and must survive
    // until the 3 is compared, giving 5.
    SqlExpr* greatest_operands[] = {number(1), suspend(number(5)), number(3)};
    SqlExpr* positive = binary(SQL_EXPR_GREATER, input_number(0), number(0));
    // The input is 4, so the CASE takes this branch and gives 8. After resuming, the program must
    // still jump past the ELSE value, or -1 would be stored.
    SqlExpr* doubled = suspend(binary(SQL_EXPR_MULTIPLY, input_number(0), number(2)));
    SqlExpr* minus_one = number(-1);
    // The suspended text "ab" has to pass through two nested functions after resuming: upper case
    // gives "AB", joining "c" gives "ABc", and the 4-byte slot adds a blank.
    SqlExpr* upper_operand = suspend(sql_expr_string(statement, "ab", 2));
    SqlExpr* upper = sql_expr_function(statement, SQL_FUNCTION_UPPER, &upper_operand, 1);
    SqlExpr* concat_operands[] = {upper, sql_expr_string(statement, "c", 1)};
    SqlAssignment items[] = {
        {SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
         sql_expr_function(statement, SQL_FUNCTION_GREATEST, greatest_operands, 3)},
        {SqlLocator{8, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC},
         sql_expr_case(statement, &positive, &doubled, 1, minus_one)},
        {SqlLocator{16, SQL_BUFFER_OUTPUT, 4, SQL_TYPE_CHAR},
         sql_expr_function(statement, SQL_FUNCTION_CONCAT, concat_operands, 2)},
    };
    SqlProgram* program = sql_assign_list(statement, items, 3);
    ASSERT_NE(program, nullptr) << sql_expr_error(statement);
    int32_t suspensions = 0;
    int32_t status = sql_evaluate_assignments(run, program);
    // The limit of 10 ends the loop if an item kept suspending; the expected count is 3, one for
    // each item.
    while (status == SQX_STATUS_SUSPENDED && suspensions < 10) {
        ++suspensions;
        status = sql_evaluate_assignments(run, program);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(suspensions, 3);
    double greatest, chosen;
    memcpy(&greatest, output, 8);
    memcpy(&chosen, output + 8, 8);
    EXPECT_EQ(greatest, 5.0);
    EXPECT_EQ(chosen, 8.0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(output + 16), 4), "ABc ");
}

/* A program deeper than the C-stack value stack uses one of its own, and a
 * suspension at its deepest point saves and restores all of it. */
TEST_F(ExpressionTest, DeepProgramsEvaluateAndResume) {
    SqlExpr* value = sql_expr_suspend(statement, input_number(0), 1, SQL_SUSPEND_RETURN);
    // Each addition takes the sum so far as its right operand, so 500 ones wait on the value stack
    // when the innermost operand suspends. The result 500.5 is exact in a double, and a single
    // lost value would change it.
    for (int i = 0; i < 500; ++i) value = binary(SQL_EXPR_ADD, number(1), value);
    SqlAssignment item{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, value};
    SqlProgram* program = sql_assign_list(statement, &item, 1);
    ASSERT_NE(program, nullptr) << sql_expr_error(statement);
    set_input(0, bits_of(0.5));
    EXPECT_EQ(sql_evaluate_assignments(run, program), SQX_STATUS_SUSPENDED);
    EXPECT_EQ(sql_evaluate_assignments(run, program), 0);
    double result;
    memcpy(&result, output, 8);
    EXPECT_EQ(result, 500.5);
    /* and beyond the builder's height limit it is refused */
    SqlExpr* tall = number(0);
    // The builder must refuse within SQL_EXPR_MAX_HEIGHT additions, so the starting number counts
    // as a level itself. The loop stops at the first null, which keeps the message of that
    // refusal.
    for (int i = 0; i < SQL_EXPR_MAX_HEIGHT && tall != nullptr; ++i)
        tall = binary(SQL_EXPR_ADD, number(1), tall);
    EXPECT_EQ(tall, nullptr);
    EXPECT_NE(std::string(sql_expr_error(statement)).find("nested more than 2000 levels"), std::string::npos);
}

TEST_F(ExpressionTest, AnotherProgramAbandonsASuspension) {
    SqlProgram* suspending = sql_condition_compile(
        statement,
        sql_expr_suspend(statement, binary(SQL_EXPR_EQUAL, number(1), number(2)), 1, SQL_SUSPEND_RETURN));
    ASSERT_EQ(sql_evaluate_condition(run, suspending), SQX_STATUS_SUSPENDED);
    // A different program on the same run record must give its own answer, 1, and not resume the
    // suspended 1 = 2, which would give 2.
    EXPECT_EQ(condition(binary(SQL_EXPR_EQUAL, number(1), number(1))), 1);
    EXPECT_FALSE(sql_evaluation_suspended(run));
    MessageLog log;
    // The earlier suspension is gone for good: continuing now is a logged service error and does
    // not fall back to the abandoned program.
    EXPECT_EQ(sql_evaluate_continue(run), SQX_STATUS_SERVICE);
    EXPECT_TRUE(log.contains("no suspended evaluation")) << log.all();
}

TEST_F(ExpressionTest, BuilderRefusesMalformedExpressions) {
    // The builders are lambdas without captures, so they fit a plain function pointer, and they
    // get the fixture as an argument. Each must return null and leave a message containing the
    // given text.
    struct Case {
        const char* what;
        SqlExpr* (*build)(ExpressionTest&);
        const char* message;
    } cases[] = {
        {"number < string",
         [](ExpressionTest& t) { return t.binary(SQL_EXPR_LESS, t.number(1), t.text("a")); },
         "two numeric or two character"},
        {"string + number",
         [](ExpressionTest& t) { return t.binary(SQL_EXPR_ADD, t.text("a"), t.number(1)); },
         "numeric operands"},
        {"AND of numbers", [](ExpressionTest& t) { return t.binary(SQL_EXPR_AND, t.number(1), t.number(1)); },
         "conditions"},
        {"NOT of a number", [](ExpressionTest& t) { return sql_expr_not(t.statement, t.number(1)); },
         "NOT needs"},
        {"buffer -1",
         [](ExpressionTest& t) {
             return sql_expr_column(t.statement, SqlLocator{0, -1, 8, SQL_TYPE_NUMERIC});
         },
         "row buffer -1"},
        {"numeric of 9 bytes",
         [](ExpressionTest& t) {
             return sql_expr_column(t.statement, SqlLocator{0, 1, 9, SQL_TYPE_NUMERIC});
         },
         "2 to 8 bytes"},
        {"type 5",
         [](ExpressionTest& t) {
             return sql_expr_column(t.statement, SqlLocator{0, 1, 8, 5});
         },
         "type 5"},
        {"null operand passes on",
         [](ExpressionTest& t) { return t.binary(SQL_EXPR_ADD, nullptr, t.number(1)); }, ""},
    };
    for (const Case& c : cases) {
        // The message stays on the statement, so it is cleared first; otherwise a case could pass
        // on the text of the one before. The null operand case has an empty search text, which is
        // found in every string, so it checks just the null result.
        sql_statement_extras(statement)->build_error.clear();
        EXPECT_EQ(c.build(*this), nullptr) << c.what;
        EXPECT_NE(std::string(sql_expr_error(statement)).find(c.message), std::string::npos)
            << c.what << ": " << sql_expr_error(statement);
    }
    // A number is a valid expression but no condition, so the refusal comes from compiling and not
    // from building.
    EXPECT_EQ(sql_condition_compile(statement, number(1)), nullptr);
    EXPECT_NE(std::string(sql_expr_error(statement)).find("condition must be"), std::string::npos);
    SqlAssignment mismatch{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, text("a")};
    EXPECT_EQ(sql_assign_list(statement, &mismatch, 1), nullptr);
    EXPECT_NE(std::string(sql_expr_error(statement)).find("cannot be stored"), std::string::npos);
}

TEST_F(ExpressionTest, EvaluationFaultsAreLoggedAndRecorded) {
    MessageLog log;
    // The locator is well formed, so building and compiling succeed; that row buffer 3 is null
    // shows up first when the condition is evaluated.
    SqlProgram* program = sql_condition_compile(
        statement,
        binary(SQL_EXPR_EQUAL, sql_expr_column(statement, SqlLocator{0, 3, 8, SQL_TYPE_NUMERIC}), number(1)));
    EXPECT_EQ(sql_evaluate_condition(run, program), SQX_STATUS_SERVICE);
    EXPECT_TRUE(log.contains("row buffer 3 of the node, which is null")) << log.all();
    EXPECT_EQ(sql_evaluation_errors(statement), 1);
    /* An assignment program given as a condition is refused, not run. */
    SqlAssignment item{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, number(1)};
    EXPECT_EQ(sql_evaluate_condition(run, sql_assign_list(statement, &item, 1)), SQX_STATUS_SERVICE);
    EXPECT_EQ(sql_evaluation_errors(statement), 2);
    // The error count has gone on to 2, but the text kept on the statement is still that of the
    // first fault.
    EXPECT_NE(std::string(sql_evaluation_error(statement)).find("row buffer 3"), std::string::npos);
}

TEST_F(ExpressionTest, ServicesUnpackTheirWordsThroughTheBridge) {
    set_input(0, bits_of(3));
    SqlProgram* condition_program =
        sql_condition_compile(statement, binary(SQL_EXPR_GREATER, input_number(0), number(2)));
    SqlAssignment item{SqlLocator{0, SQL_BUFFER_OUTPUT, 8, SQL_TYPE_NUMERIC}, input_number(0)};
    SqlProgram* assign_program = sql_assign_list(statement, &item, 1);
    uint32_t result = 0;
    // The bridge passes 32-bit words, so each pointer travels as a word made by sql_pointer_word,
    // in the order run record, then program.
    const uint32_t condition_args[2] = {sql_pointer_word(run), sql_pointer_word(condition_program)};
    // Two results are checked: the return value says whether the bridge reached the service, and
    // result carries the service's own answer, here 1 for 3 > 2.
    ASSERT_EQ(vibridge(VI_MODULE_SQLPROC, SQX_ENTRY_SQXEXPR, condition_args, 2, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 1u);
    const uint32_t assign_args[2] = {sql_pointer_word(run), sql_pointer_word(assign_program)};
    ASSERT_EQ(vibridge(VI_MODULE_SQLPROC, SQX_ENTRY_SQXASGN, assign_args, 2, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(memcmp(output, input, 8), 0);
    MessageLog log;
    const uint32_t continue_args[1] = {sql_pointer_word(run)};
    ASSERT_EQ(vibridge(VI_MODULE_SQLPROC, SQX_ENTRY_SQXEXPC, continue_args, 1, &result), VI_BRIDGE_OK);
    // Nothing is suspended on this run record, so the service reports an error although the bridge
    // call itself succeeds. The word is cast back to signed to compare it with the status.
    EXPECT_EQ(static_cast<int32_t>(result), SQX_STATUS_SERVICE);
}

TEST_F(ExpressionTest, MbufPreparesMissingNumbersAndBlanks) {
    uint8_t row[24];
    // Fills the row with a byte that none of the expected values contains, so both skipped columns
    // and writes past the columns show.
    memset(row, 0xAA, sizeof row);
    SqxSumColumnEntry entries[3] = {};
    // The three columns adjoin and cover bytes 0..15 of the 24: a full number, a 3-byte number and
    // 5 characters.
    entries[0].value_offset = 0, entries[0].value_length = 8, entries[0].value_type = SQL_TYPE_NUMERIC;
    entries[1].value_offset = 8, entries[1].value_length = 3, entries[1].value_type = SQL_TYPE_NUMERIC;
    entries[2].value_offset = 11, entries[2].value_length = 5, entries[2].value_type = SQL_TYPE_CHAR;
    const uint32_t args[3] = {sql_pointer_word(row), sql_pointer_word(entries), 3};
    uint32_t result = 99;
    ASSERT_EQ(vibridge(VI_MODULE_SQLPROC, SQX_ENTRY_SQXMBUF, args, 3, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 0u);
    // The missing value in little-endian order. The 3-byte column gets the top three bytes of the
    // same pattern, D1 FF FF, so it reads as missing too.
    const uint8_t expected[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xD1, 0xFF, 0xFF,
                                  0xD1, 0xFF, 0xFF, ' ',  ' ',  ' ',  ' ',  ' '};
    EXPECT_EQ(memcmp(row, expected, 16), 0);
    EXPECT_EQ(row[16], 0xAA) << "bytes outside the columns are left alone";
    MessageLog log;
    entries[1].value_type = 7;
    // An unknown type makes the call return 1, and the message counts entries from 0, so the
    // second entry is named 1.
    EXPECT_EQ(sql_prepare_row(row, entries, 3), 1);
    EXPECT_TRUE(log.contains("column entry 1 has type 7")) << log.all();
    EXPECT_EQ(sql_prepare_row(nullptr, entries, 0), 0) << "nothing to prepare";
}

}  // namespace
