/* Accumulation of single values (through SQXSACC), the group-key order of
 * SQXSCBB, and accumulator setup (SQXSISF, SQXSISS, SQXSIDS, SQXSCIN). */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "engine_fixture.h"

namespace {

using std::bit_cast;

// Expected values are kept as bit patterns, not doubles: that tells -0.0 from 0.0, and it lets a
// NaN pattern compare equal to itself, which == on doubles would not.
const uint64_t M = MISSING_BITS;
uint64_t B(double x) { return bit_cast<uint64_t>(x); }

/* ---- numeric accumulation ---------------------------------------------- */

struct NumericCase {
    // One sequence of values and the full accumulator state expected after the last of them. An
    // accumulator that has seen no value has pending 0x3F8, with the fields from maximum to sum
    // holding the missing pattern.
    const char* name;
    std::vector<uint64_t> values;
    double rows, nonmissing, missing;
    // Bit patterns, as an extreme can hold a missing value of a particular kind and the sums stay
    // missing until a nonmissing value arrives.
    uint64_t maximum, minimum, moment_count, shift, dev_sum, dev_sq_sum, sum;
    // A pending bit means that the field has not yet taken a nonmissing value, a status bit that a
    // sum has overflowed. 0x18 in missing_extremes says that a missing value went into the maximum
    // and minimum; it stays set after a number replaces them, as the case of a missing value
    // followed by 5 shows.
    uint32_t pending, status, missing_extremes;
};

// The shift is the first nonmissing value, and deviations are taken from it. For 1 2 3 the shift
// is 1, the deviations are 0, 1 and 2, so dev_sum is 3 and dev_sq_sum is 5. An addition that would
// overflow leaves the field at its last finite value and sets its status bit; that field then
// takes no more values. With 1e308 twice the sum stays 1e308, and the later -1e308 deviates by
// -2e308, which stops both deviation sums as well.
const NumericCase numeric_cases[] = {
    {"1 2 3", {B(1), B(2), B(3)}, 3, 3, 0, B(3), B(1), B(3), B(1), B(3), B(5), B(6), 0, 0, 0},
    {"missing then 5", {M, B(5)}, 2, 1, 1, B(5), B(5), B(1), B(5), B(0), B(0), B(5), 0, 0, 0x18},
    {"only missing: kinds 0x41, ordinary, 0x5A",
     {missing_of_kind(0x41), M, missing_of_kind(0x5A)},
     3,
     0,
     3,
     missing_of_kind(0x5A),
     M,
     M,
     M,
     M,
     M,
     M,
     0x3F8,
     0,
     0x18},
    {"equal ranks keep the held value; rank 1 is lowest",
     {M, B(std::numeric_limits<double>::infinity()), 0x7FF8000000000000ull, missing_of_kind(0x2D)},
     4,
     0,
     4,
     M,
     missing_of_kind(0x2D),
     M,
     M,
     M,
     M,
     M,
     0x3F8,
     0,
     0x18},
    {"-0.0 then 0.0 keeps -0.0",
     {B(-0.0), B(0.0)},
     2,
     2,
     0,
     B(-0.0),
     B(-0.0),
     B(2),
     B(-0.0),
     B(0),
     B(0),
     B(0.0),
     0,
     0,
     0},
    {"a deviation beyond R stops the squared sum",
     {B(0), B(1e200)},
     2,
     2,
     0,
     B(1e200),
     B(0),
     B(2),
     B(0),
     B(1e200),
     B(0),
     B(1e200),
     0,
     SQXS_ACC_DEV_SQ_SUM,
     0},
    {"1e308 twice overflows the sum; -1e308 is not added either",
     {B(1e308), B(1e308), B(-1e308)},
     3,
     3,
     0,
     B(1e308),
     B(-1e308),
     B(3),
     B(1e308),
     B(0),
     B(0),
     B(1e308),
     0,
     SQXS_ACC_SUM | SQXS_ACC_DEV_SUM | SQXS_ACC_DEV_SQ_SUM,
     0},
    {"an infinite deviation overflows both deviation sums; later values add only to the sum",
     {B(-1e308), B(1e308), B(1)},
     3,
     3,
     0,
     B(1e308),
     B(-1e308),
     B(3),
     B(-1e308),
     B(0),
     B(0),
     B(1),
     0,
     SQXS_ACC_DEV_SUM | SQXS_ACC_DEV_SQ_SUM,
     0},
};

// Each case gets a new plan with one 8-byte numeric accumulator, so no state carries over from the
// case before.
TEST(Accumulation, NumericValuesWithEveryNeedBit) {
    for (const NumericCase& c : numeric_cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(), 0);
        // Overflow is no error of the call: accumulate still answers 0, and the overflow shows in
        // the status word checked below.
        for (uint64_t value : c.values) ASSERT_EQ(plan.accumulate_bits(value), 0);
        const SqxSumAccum* a = plan.plain_accum(0);
        EXPECT_EQ(a->row_count, c.rows);
        EXPECT_EQ(a->nonmissing_count, c.nonmissing);
        EXPECT_EQ(a->missing_count, c.missing);
        // From here to the sum the fields are compared by bits, because == would accept 0.0 where
        // -0.0 must have been kept.
        EXPECT_EQ(load_bits(&a->maximum), c.maximum);
        EXPECT_EQ(load_bits(&a->minimum), c.minimum);
        EXPECT_EQ(load_bits(&a->moment_count), c.moment_count);
        EXPECT_EQ(load_bits(&a->shift), c.shift);
        EXPECT_EQ(load_bits(&a->dev_sum), c.dev_sum);
        EXPECT_EQ(load_bits(&a->dev_sq_sum), c.dev_sq_sum);
        EXPECT_EQ(load_bits(&a->sum), c.sum);
        EXPECT_EQ(a->pending, c.pending);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->missing_extremes, c.missing_extremes);
    }
}

/* A need word keeps only what it names: the rest stays initial. */
TEST(Accumulation, NeedWordSelectsTheSteps) {
    // With 4, missing and 6 the two requested steps give one missing value and a sum of 10. The
    // row and nonmissing counts stay 0 although three rows went through.
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_MISSING | SQXS_ACC_SUM);
    ASSERT_EQ(plan.open(), 0);
    for (uint64_t value : {B(4), M, B(6)}) plan.accumulate_bits(value);
    const SqxSumAccum* a = plan.plain_accum(0);
    EXPECT_EQ(a->row_count, 0.0);
    EXPECT_EQ(a->nonmissing_count, 0.0);
    EXPECT_EQ(a->missing_count, 1.0);
    EXPECT_EQ(a->sum, 10.0);
    EXPECT_EQ(load_bits(&a->maximum), M) << "no extreme kept, not even the missing one";
    EXPECT_EQ(load_bits(&a->shift), M);
    // Bits that the need word does not name stay pending for good. Whoever asks whether an
    // accumulator has settled must therefore mask pending with need, as the settled-path test
    // below does.
    EXPECT_EQ(a->pending, 0x3F8u & ~SQXS_ACC_SUM);
    // Without the extreme bits in the need word, the missing value in the middle leaves no trace
    // here either.
    EXPECT_EQ(a->missing_extremes, 0u);
}

/* Numerics stored in fewer than 8 bytes hold the top bytes of the double;
 * they are widened with vzrftrc before the missing test. */
/* SQXSACC's settled path against the general routine: for every need word
 * (all 1024) and data sets that go through every state (missing values
 * first and between, special kinds, a tie of 0.0 and -0.0, each overflow
 * of the sums, infinities), one accumulator goes through SQXSACC and a twin
 * through SQXS_ADD_VALUE alone; after every row the two are equal byte for
 * byte.  Short numerics and character values take the general routine in
 * both; they are run too, with their own extreme buffers. */
TEST(Accumulation, SettledPathEqualsTheGeneralRoutine) {
    const double inf = std::numeric_limits<double>::infinity();
    // The largest finite double: adding it to itself, or taking its distance from its negative,
    // overflows at once.
    const double huge = 1.7976931348623157e308;
    // Each set starts from a fresh accumulator, so the first nonmissing value is its shift. In the
    // set with 1 and 1e155 the second deviation squared is about 1e310, beyond the range of a
    // double, while the deviation itself and the plain sum stay finite.
    struct DataSet {
        const char* name;
        std::vector<uint64_t> values;
    } numeric_sets[] = {
        {"ordinary values with missing ones between",
         {B(3.5), B(-1.25), M, B(7), missing_of_kind(0x41), B(2), B(1e6), B(-3), M, B(0.5)}},
        {"missing first, then values", {M, missing_of_kind(0x5A), B(4), B(4), B(-2), M, B(9)}},
        {"a tie of 0.0 and -0.0", {B(0.0), B(-0.0), B(0.0), B(-0.0), M}},
        {"the plain sum overflows", {B(huge), B(huge), B(1), M, B(-huge), B(2)}},
        {"the deviation sum overflows", {B(-huge), B(huge), B(huge), B(3), M}},
        {"a deviation beyond R: the squared sum overflows", {B(1), B(1e155), B(2), B(-1e160), B(4)}},
        {"infinities and NaNs are missing", {B(inf), B(5), B(-inf), 0x7FF8000000000001ull, B(6)}},
    };
    // The 8-byte numeric is the shape whose rows are counted as settled; the other two check that
    // SQXSACC matches the general routine where it has no shorter path.
    struct Shape {
        int16_t type, length;
    } shapes[] = {{SQXS_TYPE_NUMERIC, 8}, {SQXS_TYPE_NUMERIC, 4}, {SQXS_TYPE_CHAR, 4}};
    // Blank values, a repeat, a leading blank and short strings that are padded to 4 bytes below.
    // The first value is not blank, so every extreme buffer in use is filled from the first row
    // on.
    const char* char_values[] = {"abcd", "    ", "zz  ", "ab  ", "", "b   ", "abcd", " x  "};
    // Counts the rows that meet the conditions of the settled path. Without it the comparison
    // could pass even if no data set ever reached that state.
    int32_t settled_rows = 0;
    for (uint32_t need = 0; need <= SQXS_ACC_ALL; ++need) {
        for (const Shape& shape : shapes) {
            const bool numeric_8 = shape.type == SQXS_TYPE_NUMERIC && shape.length == 8;
            // The character shape has one list of values and ignores the numeric sets, so it runs
            // once per need word.
            const size_t set_count = shape.type == SQXS_TYPE_CHAR ? 1 : std::size(numeric_sets);
            for (size_t set = 0; set < set_count; ++set) {
                EnginePlan plan;
                plan.plain(shape.type, shape.length, need);
                ASSERT_EQ(plan.open(), 0);
                SqxSumAccum* accum = plan.plain_accum(0);
                // Copied after open, so the twin starts with the same layout and the same initial
                // state as the accumulator it shadows.
                SqxSumAccum twin = *accum;
                std::vector<uint8_t> twin_max(4, 0), twin_min(4, 0);
                // The copied pointers still lead to the buffers of the first accumulator. The twin
                // needs its own, or both would write the same bytes and a difference could not
                // show. A null pointer stays null, since it marks an extreme that is not kept.
                if (twin.char_max != nullptr) twin.char_max = twin_max.data();
                if (twin.char_min != nullptr) twin.char_min = twin_min.data();
                const size_t rows =
                    shape.type == SQXS_TYPE_CHAR ? std::size(char_values) : numeric_sets[set].values.size();
                for (size_t row = 0; row < rows; ++row) {
                    uint8_t* value = plan.plain_value(0);
                    if (shape.type == SQXS_TYPE_CHAR) {
                        // The field is blanked first, so a shorter string leaves no bytes of the
                        // previous row behind and the empty string becomes an all-blank value.
                        memset(value, ' ', 4);
                        memcpy(value, char_values[row], strlen(char_values[row]));
                    } else {
                        // A 4-byte numeric takes the bytes from offset 4 of the double, which on a
                        // little-endian machine are its high-order half: sign, exponent and the
                        // leading fraction bits.
                        const uint64_t bits = numeric_sets[set].values[row];
                        if (shape.length == 8)
                            memcpy(value, &bits, 8);
                        else
                            memcpy(value, reinterpret_cast<const uint8_t*>(&bits) + 4, 4);
                    }
                    // Tested before the row is accumulated, because the state on entry is what
                    // counts. A row that itself clears the last pending bit or causes the first
                    // overflow is judged by the state it found.
                    if (numeric_8 && (accum->pending & need) == 0 && accum->status == 0) ++settled_rows;
                    ASSERT_EQ(plan.accumulate(), 0);
                    SQXS_ADD_VALUE(&twin, shape.type, need, shape.length, value);
                    // The buffer addresses differ by design, so they are cleared in copies before
                    // the byte comparison; the originals keep them for the next row.
                    SqxSumAccum left = *accum, right = twin;
                    left.char_max = left.char_min = right.char_max = right.char_min = nullptr;
                    ASSERT_EQ(memcmp(&left, &right, sizeof left), 0)
                        << "need 0x" << std::hex << need << std::dec << ", type " << shape.type << ", length "
                        << shape.length << ", "
                        << (shape.type == SQXS_TYPE_CHAR ? "character values" : numeric_sets[set].name)
                        << ", after row " << row;
                    // The struct comparison left out the buffers, so their contents are compared
                    // here, for the extremes that the need word asks for.
                    if (accum->char_max != nullptr) {
                        ASSERT_EQ(memcmp(accum->char_max, twin_max.data(), 4), 0)
                            << "need 0x" << std::hex << need;
                    }
                    if (accum->char_min != nullptr) {
                        ASSERT_EQ(memcmp(accum->char_min, twin_min.data(), 4), 0)
                            << "need 0x" << std::hex << need;
                    }
                }
            }
        }
    }
    // The 8-byte sets hold 43 rows together (10, 7, 5, 6, 5, 5 and 5) for each of the 1024 need
    // words, 44032 in all. The bound of 20480 asks for more than 20 settled rows per need word on
    // average.
    EXPECT_GT(settled_rows, 1024 * 20) << "the settled path must carry most rows of the 8-byte sets";
}

// 2.5 is 0x4004000000000000 and 4.0 is 0x4010000000000000, so both survive the cut to 4 and even
// to 2 bytes without loss. That is why the two accumulators can be held to the same exact results.
TEST(Accumulation, ShortNumericsAreWidened) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 4, SQXS_ACC_ALL);
    plan.plain(SQXS_TYPE_NUMERIC, 2, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(), 0);
    const uint64_t values[] = {B(2.5), B(4.0), M};
    for (uint64_t bits : values) {
        // Offsets 4 and 6 pick the high-order bytes of a little-endian double. Copying from offset
        // 0 would give the low fraction bits, which are zero for these two numbers.
        memcpy(plan.plain_value(0), reinterpret_cast<const uint8_t*>(&bits) + 4, 4);
        memcpy(plan.plain_value(1), reinterpret_cast<const uint8_t*>(&bits) + 6, 2);
        plan.accumulate();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "4 bytes" : "2 bytes");
        const SqxSumAccum* a = plan.plain_accum(i);
        EXPECT_EQ(a->row_count, 3.0);
        EXPECT_EQ(a->missing_count, 1.0);
        EXPECT_EQ(a->sum, 6.5);
        EXPECT_EQ(a->maximum, 4.0);
        EXPECT_EQ(a->minimum, 2.5);
        // The shift is 2.5, so the deviations are 0 and 1.5 and the squared sum is 2.25; the
        // missing value adds nothing.
        EXPECT_EQ(a->dev_sq_sum, 2.25);
    }
}

/* ---- character accumulation ------------------------------------------- */

struct CharacterCase {
    // Every value in the cases is exactly as long as the field, because the test copies it without
    // padding.
    const char* name;
    int16_t length;
    std::vector<std::string> values;
    double rows, nonmissing, missing;
    std::string maximum, minimum; /* empty: still pending */
};

// Bytes are compared as unsigned numbers from left to right. Of "a  ", " a " and "a b" the second
// is lowest, because a blank (0x20) is below a (0x61), and the third is highest, because its last
// byte b is above a blank.
const CharacterCase character_cases[] = {
    {"b, a and blanks", 2, {"b ", "a ", "  "}, 3, 2, 1, "b ", "a "},
    {"a byte above 0x7F orders after z", 2, {"z ", "\xE9 ", "y "}, 3, 3, 0, "\xE9 ", "y "},
    {"comparison over the full length, no trimming", 3, {"a  ", " a ", "a b"}, 3, 3, 0, "a b", " a "},
    {"only blanks", 3, {"   ", "   "}, 2, 0, 2, "", ""},
    {"length 0 is missing", 0, {"", ""}, 2, 0, 2, "", ""},
};

TEST(Accumulation, CharacterValues) {
    for (const CharacterCase& c : character_cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        plan.plain(SQXS_TYPE_CHAR, c.length, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(), 0);
        for (const std::string& value : c.values) {
            memcpy(plan.plain_value(0), value.data(), value.size());
            plan.accumulate();
        }
        const SqxSumAccum* a = plan.plain_accum(0);
        EXPECT_EQ(a->row_count, c.rows);
        EXPECT_EQ(a->nonmissing_count, c.nonmissing);
        EXPECT_EQ(a->missing_count, c.missing);
        // An extreme leaves the pending state with the first value that is not missing. With blank
        // values alone, or with length 0, both bits stay set and the buffers hold nothing to
        // compare.
        EXPECT_EQ((a->pending & SQXS_ACC_MAXIMUM) != 0, c.maximum.empty());
        EXPECT_EQ((a->pending & SQXS_ACC_MINIMUM) != 0, c.minimum.empty());
        if (!c.maximum.empty()) {
            // The buffer is a fixed-length field without a terminator, so the string is built with
            // an explicit length.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(a->char_max), c.length), c.maximum);
        }
        if (!c.minimum.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(a->char_min), c.length), c.minimum);
        }
        /* The character path leaves the numeric fields alone. */
        EXPECT_EQ(a->pending & ~0x18u, 0x3E0u);
        EXPECT_EQ(a->status, 0u);
        EXPECT_EQ(a->missing_extremes, 0u);
        // The walk relies on the doubles from maximum to sum lying next to each other in the
        // struct. Character extremes live in the buffers, so the numeric maximum and minimum stay
        // missing too.
        for (const double* field = &a->maximum; field <= &a->sum; ++field) EXPECT_EQ(load_bits(field), M);
    }
}

// Four accumulators cover the choices: counts alone, both extremes, the minimum alone, and a
// numeric with every need bit. A null pointer is how setup marks an extreme without a buffer.
TEST(Setup, CharacterBuffersOnlyForCharacterExtremes) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_CHAR, 5, SQXS_ACC_ROWS | SQXS_ACC_MISSING);
    plan.plain(SQXS_TYPE_CHAR, 5, SQXS_ACC_MAXIMUM | SQXS_ACC_MINIMUM);
    plan.plain(SQXS_TYPE_CHAR, 5, SQXS_ACC_MINIMUM);
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(), 0);
    EXPECT_EQ(plan.plain_accum(0)->char_max, nullptr);
    EXPECT_EQ(plan.plain_accum(0)->char_min, nullptr);
    EXPECT_NE(plan.plain_accum(1)->char_max, nullptr);
    EXPECT_NE(plan.plain_accum(1)->char_min, nullptr);
    // The two extremes change independently, so a shared buffer would let a new maximum overwrite
    // the minimum.
    EXPECT_NE(plan.plain_accum(1)->char_max, plan.plain_accum(1)->char_min);
    EXPECT_EQ(plan.plain_accum(2)->char_max, nullptr);
    EXPECT_NE(plan.plain_accum(2)->char_min, nullptr);
    EXPECT_EQ(plan.plain_accum(3)->char_max, nullptr);
    EXPECT_EQ(plan.plain_accum(3)->char_min, nullptr);
}

/* ---- group-key order ---------------------------------------------------- */

struct OrderCase {
    // The expected result is exactly -1, 0 or 1, and the test also swaps the rows and expects the
    // negated value.
    const char* name;
    std::vector<SqxSumKeyDesc> keys;
    std::vector<uint8_t> row_a, row_b; /* 16 bytes each */
    int32_t expected;
};

// Lays two doubles at offsets 0 and 8, where the two numeric key descriptors below look for them.
std::vector<uint8_t> numeric_row(uint64_t first, uint64_t second = 0) {
    std::vector<uint8_t> row(16);
    memcpy(row.data(), &first, 8);
    memcpy(row.data() + 8, &second, 8);
    return row;
}
// The text is padded with blanks to the row size, so "ab" and "ab  " give identical rows. It must
// not be longer than 16 bytes.
std::vector<uint8_t> text_row(const char* text) {
    std::vector<uint8_t> row(16, ' ');
    memcpy(row.data(), text, strlen(text));
    return row;
}

// Offset in the row, length and type of one key column.
const SqxSumKeyDesc NUMBER_AT_0 = {0, 8, SQXS_TYPE_NUMERIC};
const SqxSumKeyDesc NUMBER_AT_8 = {8, 8, SQXS_TYPE_NUMERIC};
const SqxSumKeyDesc TEXT_AT_0 = {0, 4, SQXS_TYPE_CHAR};

// Numeric keys order by rank first: kind 0x2D is lowest, then the ordinary missing value together
// with infinity and kinds such as 0x30, then kind 0x41 and kind 0x5A, and above them the numbers.
// Later keys count only while the earlier ones are equal: (1, 5) against (1, 4) gives 1, but (1,
// 5) against (2, 4) gives -1. The short key at offset 4 reads the high-order half of the first
// double.
const OrderCase order_cases[] = {
    {"no keys", {}, numeric_row(B(1)), numeric_row(B(2)), 0},
    {"1 before 2", {NUMBER_AT_0}, numeric_row(B(1)), numeric_row(B(2)), -1},
    {"2 after 1", {NUMBER_AT_0}, numeric_row(B(2)), numeric_row(B(1)), 1},
    {"0.0 equals -0.0", {NUMBER_AT_0}, numeric_row(B(0.0)), numeric_row(B(-0.0)), 0},
    {"missing before -1e300", {NUMBER_AT_0}, numeric_row(M), numeric_row(B(-1e300)), -1},
    {"nonmissing after missing", {NUMBER_AT_0}, numeric_row(B(-1e300)), numeric_row(M), 1},
    {"kind 0x2D before ordinary missing",
     {NUMBER_AT_0},
     numeric_row(missing_of_kind(0x2D)),
     numeric_row(M),
     -1},
    {"kind 0x41 before kind 0x5A",
     {NUMBER_AT_0},
     numeric_row(missing_of_kind(0x41)),
     numeric_row(missing_of_kind(0x5A)),
     -1},
    {"two rank-2 kinds are equal",
     {NUMBER_AT_0},
     numeric_row(missing_of_kind(0x30)),
     numeric_row(missing_of_kind(0x31)),
     0},
    {"infinity is a rank-2 missing value",
     {NUMBER_AT_0},
     numeric_row(B(std::numeric_limits<double>::infinity())),
     numeric_row(M),
     0},
    {"second key decides", {NUMBER_AT_0, NUMBER_AT_8}, numeric_row(B(1), B(5)), numeric_row(B(1), B(4)), 1},
    {"first key decides", {NUMBER_AT_0, NUMBER_AT_8}, numeric_row(B(1), B(5)), numeric_row(B(2), B(4)), -1},
    {"short numeric key widened", {{4, 4, SQXS_TYPE_NUMERIC}}, numeric_row(B(2.5)), numeric_row(B(4.0)), -1},
    {"text ab before ac", {TEXT_AT_0}, text_row("ab"), text_row("ac"), -1},
    {"text 0xE9 after z", {TEXT_AT_0}, text_row("\xE9"), text_row("z"), 1},
    {"text equal with blanks", {TEXT_AT_0}, text_row("ab"), text_row("ab  "), 0},
};

TEST(GroupKeyOrder, Cases) {
    // The order routine is called directly and no plan is opened here, so the module is loaded
    // explicitly.
    load_engine_module();
    for (const OrderCase& c : order_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SQXSCBB(c.row_a.data(), c.row_b.data(), c.keys.data(), static_cast<int32_t>(c.keys.size())),
                  c.expected);
        // A sort needs both directions to agree. A routine that answered -1 for both orders of two
        // different rows would pass the first check and fail here.
        EXPECT_EQ(SQXSCBB(c.row_b.data(), c.row_a.data(), c.keys.data(), static_cast<int32_t>(c.keys.size())),
                  -c.expected)
            << "the reverse order";
    }
}

/* ---- setup --------------------------------------------------------------- */

void expect_initial(const SqxSumAccum* a) {
    EXPECT_EQ(a->status, 0u);
    // The seven pending bits stand for the fields from maximum to sum; the three counts have none,
    // because they start at 0 and not at missing.
    EXPECT_EQ(a->pending, 0x3F8u);
    EXPECT_EQ(a->missing_extremes, 0u);
    EXPECT_EQ(load_bits(&a->row_count), 0u);
    EXPECT_EQ(load_bits(&a->nonmissing_count), 0u);
    EXPECT_EQ(load_bits(&a->missing_count), 0u);
    for (const double* field = &a->maximum; field <= &a->sum; ++field) EXPECT_EQ(load_bits(field), M);
}

TEST(Setup, ReinitializationRestoresStateAndKeepsLayout) {
    EnginePlan plan;
    plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.plain(SQXS_TYPE_CHAR, 3, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    ASSERT_EQ(plan.open(), 0);
    // Brings the accumulators out of their initial state first, as a reset of untouched ones would
    // prove nothing.
    for (int i = 0; i < 2; ++i) {
        plan.accumulate_bits(i == 0 ? M : B(7));
        memcpy(plan.plain_value(1), i == 0 ? "abc" : "xyz", 3);
    }
    // With 7 as the shift, the square of either deviation is about 1e616, so this leaves a status
    // bit that the reset has to clear.
    plan.accumulate_bits(B(-1e308));
    plan.accumulate_bits(B(1e308));
    // Copies, not pointers: the accessors lead to the live accumulators, which the reset below
    // overwrites.
    const SqxSumAccum before_plain[2] = {*plan.plain_accum(0), *plan.plain_accum(1)};
    const SqxSumAccum before_distinct = *plan.distinct_accum(0);
    const size_t pool_before = sql_pool_used(plan.statement());

    // The third argument is the allocation flag, here off. The last one is handed back on success,
    // so 7 shows that the value passes through and is not replaced by a plain 0.
    EXPECT_EQ(SQXSCIN(plan.block(), plan.run(), 0, 7), 7);
    EXPECT_EQ(sql_pool_used(plan.statement()), pool_before) << "nothing is allocated without the flag";
    const SqxSumAccum* after[3] = {plan.plain_accum(0), plan.plain_accum(1), plan.distinct_accum(0)};
    const SqxSumAccum* before[3] = {&before_plain[0], &before_plain[1], &before_distinct};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_initial(after[i]);
        // What setup derived from the plan must survive. The buffer addresses are part of it,
        // since a reset without allocation has to reuse the same memory.
        EXPECT_EQ(after[i]->value_offset, before[i]->value_offset);
        EXPECT_EQ(after[i]->buffer_index, before[i]->buffer_index);
        EXPECT_EQ(after[i]->value_length, before[i]->value_length);
        EXPECT_EQ(after[i]->value_type, before[i]->value_type);
        EXPECT_EQ(after[i]->need, before[i]->need);
        EXPECT_EQ(after[i]->char_max, before[i]->char_max);
        EXPECT_EQ(after[i]->char_min, before[i]->char_min);
    }
    // The keys are missing, 7, -1e308 and 1e308. Resetting an accumulator does not empty its set;
    // a caller that wants that must clear the set separately.
    EXPECT_EQ(sql_distinct_size(plan.distinct_entry(0)->value_set), 4) << "the set keeps its keys";
}

TEST(Setup, EmptyAccumulatorListsAllocateNothing) {
    EnginePlan plan;
    // A row count needs no accumulator, so both lists stay empty although the plan has a function.
    plan.function(SQXS_STAT_ROW_COUNT, 0, false);
    plan.prepare();
    const size_t pool_before = sql_pool_used(plan.statement());
    // The allocation flag is on this time, yet empty lists leave the pool level and all three
    // pointers as they were.
    EXPECT_EQ(SQXSCIN(plan.block(), plan.run(), 1, 5), 5);
    EXPECT_EQ(sql_pool_used(plan.statement()), pool_before);
    EXPECT_EQ(plan.block()->accums, nullptr);
    EXPECT_EQ(plan.block()->distinct_accums, nullptr);
    EXPECT_EQ(plan.block()->distinct_entries, nullptr);
    // The two routines for distinct sets must also accept a count of zero with a null entry array.
    EXPECT_EQ(SQXSPDS(plan.context(), plan.block(), 6), 6);
    EXPECT_EQ(SQXSCDS(plan.context(), 0, plan.block()->distinct_entries), 0);
}

struct KeyLengthCase {
    const char* name;
    uint32_t flags;
    std::vector<int16_t> group_lengths;
    int16_t value_length;
    int32_t key_length;
};

// G is the total length of the group columns. With the flag set, it is rounded up to a multiple of
// 8 and the value follows: 13 becomes 16, plus 8 gives 24. The value length itself is not rounded,
// so 16 plus 3 gives 19. With the flag clear, the key is the value alone.
const KeyLengthCase key_length_cases[] = {
    {"by group, G 13", SQXS_FLAG_DISTINCT_BY_GROUP, {8, 5}, 8, 24},
    {"flag clear, G 13", 0, {8, 5}, 8, 8},
    {"by group, G 16", SQXS_FLAG_DISTINCT_BY_GROUP, {8, 8}, 3, 19},
    {"by group, no group columns", SQXS_FLAG_DISTINCT_BY_GROUP, {}, 8, 8},
};

TEST(Setup, DistinctKeyLengths) {
    for (const KeyLengthCase& c : key_length_cases) {
        SCOPED_TRACE(c.name);
        EnginePlan plan;
        for (int16_t length : c.group_lengths) plan.group_column(SQXS_TYPE_CHAR, length);
        plan.distinct(SQXS_TYPE_NUMERIC, c.value_length, SQXS_ACC_ALL);
        ASSERT_EQ(plan.open(c.flags), 0);
        EXPECT_EQ(plan.distinct_entry(0)->key_length, c.key_length);
        EXPECT_NE(plan.distinct_entry(0)->key_buffer, nullptr);
        EXPECT_NE(plan.distinct_entry(0)->value_set, 0u);
    }
}

/* Elements 10 and up of a plan list come from SQWGET; the function entry
 * takes the result locator, the sign-extended accumulator index and the
 * plan function's words. */
TEST(Setup, ListsBeyondTenElementsAndEntryFields) {
    EnginePlan plan;
    // The lengths run from 2 to 8 and start again, so an offset taken from the wrong element would
    // show up.
    for (int i = 0; i < 12; ++i) plan.plain(SQXS_TYPE_NUMERIC, static_cast<int16_t>(2 + i % 7), SQXS_ACC_ALL);
    // The last function has index -1, which checks the sign extension, and the high bits of each
    // statistic word must arrive unchanged.
    for (int i = 0; i < 12; ++i)
        plan.function(0xAB000000u | static_cast<uint32_t>(i % 17), i == 11 ? -1 : i, i % 2 == 1,
                      SQXS_TYPE_NUMERIC, static_cast<int16_t>(8 + i));
    ASSERT_EQ(plan.open(), 0);
    // Values and results are packed without gaps: value offsets run 0, 2, 5, 9 and result offsets
    // 0, 8, 17, 27. The running totals are therefore the expected locators.
    int32_t offset = 0, result_offset = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const SqxSumAccum* a = plan.plain_accum(i);
        EXPECT_EQ(a->value_offset, offset);
        EXPECT_EQ(a->buffer_index, 1);
        EXPECT_EQ(a->value_length, 2 + i % 7);
        EXPECT_EQ(a->value_type, SQXS_TYPE_NUMERIC);
        EXPECT_EQ(a->need, SQXS_ACC_ALL);
        offset += 2 + i % 7;
        const SqxSumFuncEntry* e = &plan.block()->entries[i];
        EXPECT_EQ(e->result_offset, result_offset);
        EXPECT_EQ(e->buffer_index, 2);
        EXPECT_EQ(e->result_length, 8 + i);
        EXPECT_EQ(e->result_type, SQXS_TYPE_NUMERIC);
        EXPECT_EQ(e->accum_index, i == 11 ? -1 : i);
        EXPECT_EQ(e->stat_word, 0xAB000000u | static_cast<uint32_t>(i % 17));
        EXPECT_EQ(e->distinct, i % 2);
        result_offset += 8 + i;
    }
}

/* Every allocation of setup is checked: under every pool limit short of
 * what open needs, setup fails with -4 and no message, or with -3 and
 * message 501 when it is the distinct-value set that cannot be made. */
TEST(Setup, EveryAllocationFailureIsReported) {
    // Stops at prepare, so that the caller can read the pool level and set a limit before setup
    // allocates anything.
    auto build = [](EnginePlan& plan) {
        plan.group_column(SQXS_TYPE_CHAR, 5);
        plan.plain(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.plain(SQXS_TYPE_CHAR, 4, SQXS_ACC_ALL);
        plan.distinct(SQXS_TYPE_CHAR, 6, SQXS_ACC_ALL);
        plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
        plan.prepare(SQXS_FLAG_DISTINCT_BY_GROUP);
    };
    size_t needed = 0;
    {
        // A first run without a limit measures what setup takes; the loop below then tries the
        // limits short of that.
        EnginePlan plan;
        build(plan);
        const size_t before = sql_pool_used(plan.statement());
        ASSERT_EQ(plan.setup(), 0);
        needed = sql_pool_used(plan.statement()) - before;
    }
    /* Pool bytes taken before each failure tell the failing allocations
     * apart. */
    std::vector<size_t> memory_failures, set_failures;
    // Every limit gets a new plan, because a failed setup leaves its earlier allocations in the
    // pool.
    for (size_t extra = 0; extra < needed; extra += 8) {
        SCOPED_TRACE(extra);
        EnginePlan plan;
        build(plan);
        const size_t before = sql_pool_used(plan.statement());
        sql_pool_set_limit(plan.statement(), before + extra);
        MessageRecorder capture;
        const int32_t status = plan.setup();
        const size_t progress = sql_pool_used(plan.statement()) - before;
        if (status == SQX_STATUS_NO_MEMORY) {
            EXPECT_TRUE(capture.messages.empty());
            // Limits that stop at the same allocation follow one another and leave the same
            // progress, so comparing with the last entry is enough to count each allocation once.
            if (memory_failures.empty() || memory_failures.back() != progress)
                memory_failures.push_back(progress);
        } else {
            EXPECT_EQ(status, SQX_STATUS_SERVICE);
            EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"log:375-501"});
            if (set_failures.empty() || set_failures.back() != progress) set_failures.push_back(progress);
        }
    }
    /* The two arrays, the plain character buffers, the entry array, and per
     * distinct accumulator its key buffer (and character buffers); the two
     * sets' own records come from the pool too. */
    EXPECT_EQ(memory_failures.size(), 9u);
    // The nine above are two arrays, two plain character buffers, the entry array, three buffers
    // for the distinct character accumulator and one key buffer for the numeric one. These two are
    // the sets' own records.
    EXPECT_EQ(set_failures.size(), 2u);
}

/* A set that cannot be made: message 501, -3; that entry has its key length
 * and key buffer but no set, the next one is untouched. */
TEST(Setup, DistinctSetCreationFails) {
    EnginePlan plan;
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.distinct(SQXS_TYPE_NUMERIC, 8, SQXS_ACC_ALL);
    plan.prepare();
    MessageRecorder capture;
    // Zero makes the very next allocation of a set fail. The switch names no statement, so it is
    // turned off right after setup, before it can affect anything else.
    sql_distinct_fail_after(0);
    const int32_t status = plan.setup();
    sql_distinct_fail_after(-1);
    EXPECT_EQ(status, SQX_STATUS_SERVICE);
    EXPECT_EQ(capture.module_messages(), std::vector<std::string>{"log:375-501"});
    EXPECT_EQ(plan.distinct_entry(0)->key_length, 8);
    EXPECT_NE(plan.distinct_entry(0)->key_buffer, nullptr);
    EXPECT_EQ(plan.distinct_entry(0)->value_set, 0u);
    // Setup stops at the first failure, so the second entry still has the zeros and null pointer
    // that mark it as not set up.
    EXPECT_EQ(plan.distinct_entry(1)->key_length, 0);
    EXPECT_EQ(plan.distinct_entry(1)->key_buffer, nullptr);
    /* Terminating after the failure finds no set to release and says nothing. */
    EXPECT_EQ(SQXSCDS(plan.context(), 2, plan.block()->distinct_entries), 0);
    EXPECT_EQ(capture.module_messages().size(), 1u);
}

}  // namespace
