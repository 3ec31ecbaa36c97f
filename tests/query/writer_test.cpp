/* writer_test - the writers' number text: the fast shortest form must give
 * the bytes of the library's shortest to_chars for every kind of double,
 * and a rounded form must be printf's %.Ng. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <random>

#include "number_text.h"
#include "result_writer.h"

namespace {

std::string reference_text(uint64_t bits) {
    char text[40];
    return std::string(text, sqxsum::format_numeric_value(bits, text));
}

std::string fast_text(uint64_t bits, int32_t digits = 0) {
    char text[64];
    return std::string(text, sqxsum::write_number(bits, digits, nullptr, text));
}

uint64_t bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

/* Random bit patterns cover every exponent; random short decimals cover the
 * values that data hold (few digits, where fixed and scientific compete). */
TEST(NumberText, ShortestFormMatchesTheLibraryForManyDoubles) {
    std::mt19937_64 random(20261224);
    for (int i = 0; i < 2000000; ++i) {
        uint64_t bits = random();
        if (sqxsum::is_missing_bits(bits)) continue;
        ASSERT_EQ(fast_text(bits), reference_text(bits)) << std::hex << bits;
    }
    std::uniform_int_distribution<int> exponent(-330, 310), digits(1, 17);
    for (int i = 0; i < 1000000; ++i) {
        char text[64];
        const unsigned long long mantissa = random() % 100000000000000000ull;
        snprintf(text, sizeof text, "%llue%d", mantissa % (1ull << (3 * digits(random))), exponent(random));
        const double value = strtod(text, nullptr);
        if (value == HUGE_VAL) continue;
        ASSERT_EQ(fast_text(bits_of(value)), reference_text(bits_of(value))) << text;
        ASSERT_EQ(fast_text(bits_of(-value)), reference_text(bits_of(-value))) << text;
    }
    const double edges[] = {5e-324,
                            2.2250738585072014e-308,
                            1.7976931348623157e308,
                            9007199254740993.0,
                            9007199254740992.0,
                            1e15,
                            1e16,
                            1e21,
                            1e22,
                            1e23,
                            123456.5,
                            0.1,
                            1e-5,
                            1e-4,
                            0.00012,
                            1234567890123.5,
                            0.38100000000000045};
    for (double value : edges) {
        EXPECT_EQ(fast_text(bits_of(value)), reference_text(bits_of(value))) << value;
        EXPECT_EQ(fast_text(bits_of(-value)), reference_text(bits_of(-value))) << value;
    }
}

TEST(NumberText, RoundedFormsAndWholeNumbers) {
    struct Case {
        double value;
        int32_t digits;
        const char* text;
    } cases[] = {
        {0.38100000000000045, 10, "0.381"},
        {3.195694019101339e-29, 10, "3.195694019e-29"},
        {2.0 / 3.0, 3, "0.667"},
        {1234567.25, 3, "1.23e+06"},
        {0.000123456, 2, "0.00012"},
        {123456789012345.0, 3, "123456789012345"}, /* whole numbers stay whole */
        {-0.0, 3, "-0"},
        {2.0 / 3.0, 0, "0.6666666666666666"},
    };
    for (const Case& c : cases) EXPECT_EQ(fast_text(bits_of(c.value), c.digits), c.text) << c.value;
    char text[64];
    const uint64_t special = 0xFFFFBE0000000000ull; /* .A */
    EXPECT_EQ(std::string(text, sqxsum::write_number(special, 3, nullptr, text)), ".A");
    EXPECT_EQ(std::string(text, sqxsum::write_number(special, 3, "NA", text)), "NA");
}

}  // namespace
