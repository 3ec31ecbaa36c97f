/* number_text_test - the CSV source's numbers: recognition, correctly
 * rounded conversion and the shortest output form.
 *
 * The bit patterns below were computed with Python's float(), which is
 * correctly rounded; the random cases compare against the C library's
 * strtod (correctly rounded) on every tier of the converter: exact
 * doubles, the extended-precision path with its halfway escape, long
 * mantissas and extreme exponents. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "number_text.h"

using sqxsum::NumberResult;

namespace {

// One row of the table test: a field's text, the result that both parsing and classification must
// give for it, and the bits that parsing must store.
struct Conversion {
    const char* text;
    NumberResult result;
    // Bits rather than a double, so that 0 and -0 differ and missing values can be compared
    // exactly. Rows marked OUT_OF_RANGE or NOT_NUMBER hold 0 here, and the test does not compare
    // it.
    uint64_t bits;
};

// The missing rows carry their kind in bits 40 to 47, as the complement of a character. For "."
// that byte is 0xD1, the complement of 0x2E ('.'); for ".A" it is 0xBE, from 0x41 ('A'); for ".Z"
// it is 0xA5, from 0x5A ('Z'). The empty field shares the pattern of ".".
const Conversion CONVERSIONS[] = {
    {"0", NumberResult::NUMBER, 0x0000000000000000ull},
    {"-0", NumberResult::NUMBER, 0x8000000000000000ull},
    {"1", NumberResult::NUMBER, 0x3ff0000000000000ull},
    {"0.1", NumberResult::NUMBER, 0x3fb999999999999aull},
    {"1e3", NumberResult::NUMBER, 0x408f400000000000ull},
    {"+0.125", NumberResult::NUMBER, 0x3fc0000000000000ull},
    {"-2.5E-1", NumberResult::NUMBER, 0xbfd0000000000000ull},
    {".5", NumberResult::NUMBER, 0x3fe0000000000000ull},
    {"5.", NumberResult::NUMBER, 0x4014000000000000ull},
    /* a case this platform's std::from_chars rounds wrongly */
    {"6975608e22", NumberResult::NUMBER, 0x45ec2c9c10401dc1ull},
    {"1336737427000368e12", NumberResult::NUMBER, 0x459146e4a47ab32dull},
    /* 2^53 + 1: halfway between two doubles, ties to even */
    {"9007199254740993", NumberResult::NUMBER, 0x4340000000000000ull},
    /* digits alone, up to eight and past them, leading zeros kept out */
    {"00000042", NumberResult::NUMBER, 0x4045000000000000ull},
    {"007", NumberResult::NUMBER, 0x401c000000000000ull},
    {"12345678", NumberResult::NUMBER, 0x41678c29c0000000ull},
    {"99999999", NumberResult::NUMBER, 0x4197d783fc000000ull},
    {"123456789", NumberResult::NUMBER, 0x419d6f3454000000ull},
    {"123456789012345678901234567890", NumberResult::NUMBER, 0x45f8ee90ff6c373eull},
    {"0.000000000000000000000000000001", NumberResult::NUMBER, 0x39b4484bfeebc2a0ull},
    {"1.7976931348623157e308", NumberResult::NUMBER, 0x7fefffffffffffffull},
    {"2.2250738585072011e-308", NumberResult::NUMBER, 0x000fffffffffffffull},
    {"1e-310", NumberResult::NUMBER, 0x000012688b70e62bull},
    {"4.9e-324", NumberResult::NUMBER, 0x0000000000000001ull},
    /* missing values */
    {"", NumberResult::MISSING, 0xFFFFD10000000000ull},
    {".", NumberResult::MISSING, 0xFFFFD10000000000ull},
    {".A", NumberResult::MISSING, 0xFFFFBE0000000000ull},
    {".Z", NumberResult::MISSING, 0xFFFFA50000000000ull},
    /* out of range */
    {"1.8e308", NumberResult::OUT_OF_RANGE, 0},
    {"-1e400", NumberResult::OUT_OF_RANGE, 0},
    {"1e-400", NumberResult::OUT_OF_RANGE, 0},
    {"2e-324", NumberResult::OUT_OF_RANGE, 0},
    {"1e99999999999", NumberResult::OUT_OF_RANGE, 0},
    /* not numbers */
    {"abc", NumberResult::NOT_NUMBER, 0},
    {"1-2", NumberResult::NOT_NUMBER, 0},
    /* the characters next to the digits */
    {"4/2", NumberResult::NOT_NUMBER, 0},
    {"1234567:", NumberResult::NOT_NUMBER, 0},
    {"/", NumberResult::NOT_NUMBER, 0},
    {"1e", NumberResult::NOT_NUMBER, 0},
    {"e5", NumberResult::NOT_NUMBER, 0},
    {"..", NumberResult::NOT_NUMBER, 0},
    {"1.2.3", NumberResult::NOT_NUMBER, 0},
    {" 1", NumberResult::NOT_NUMBER, 0},
    {"1 ", NumberResult::NOT_NUMBER, 0},
    {"inf", NumberResult::NOT_NUMBER, 0},
    {"nan", NumberResult::NOT_NUMBER, 0},
    {"0x10", NumberResult::NOT_NUMBER, 0},
    {".a", NumberResult::NOT_NUMBER, 0},
    {"-", NumberResult::NOT_NUMBER, 0},
    {"+.", NumberResult::NOT_NUMBER, 0},
};

TEST(NumberText, TableOfConversions) {
    for (const Conversion& c : CONVERSIONS) {
        uint64_t bits = 0;
        EXPECT_EQ(sqxsum::parse_numeric_field(c.text, strlen(c.text), &bits), c.result) << c.text;
        // Only these two results promise a value, so the stored bits are left unchecked for the
        // others.
        if (c.result == NumberResult::NUMBER || c.result == NumberResult::MISSING) {
            EXPECT_EQ(bits, c.bits) << c.text;
        }
        /* the survey's classification agrees with the conversion */
        EXPECT_EQ(sqxsum::classify_numeric_field(c.text, strlen(c.text)), c.result) << c.text;
        /* and so do the padded forms, whatever follows the text */
        const std::string padded = std::string(c.text) + "1.1111111111111111111111111111111111111111111111";
        // The length passed below is still that of the bare text, so the tail must not count. If
        // it did, "1" would be read as "11.111..." and the bits would differ, while a text such as
        // "1e" would turn into a number.
        uint64_t padded_bits = 0;
        EXPECT_EQ(sqxsum::parse_numeric_field_padded(padded.data(), strlen(c.text), &padded_bits), c.result)
            << c.text;
        if (c.result == NumberResult::NUMBER || c.result == NumberResult::MISSING) {
            EXPECT_EQ(padded_bits, c.bits) << c.text;
        }
        EXPECT_EQ(sqxsum::classify_numeric_field(padded.data(), strlen(c.text), true), c.result) << c.text;
    }
}

/* Random decimal strings of every shape against strtod. */
TEST(NumberText, AgreesWithStrtodOnRandomInputs) {
    // A fixed seed makes a failing case come back on the next run. Adding or removing a draw
    // anywhere in the loop changes all the texts after it.
    std::mt19937_64 random(20240611);
    int failures = 0;
    // The loop ends after about ten failures, so that a broken converter does not flood the log.
    for (int i = 0; i < 400000 && failures < 10; ++i) {
        std::string text;
        if (random() % 4 == 0) text += random() % 2 ? "-" : "+";
        const int digits = 1 + static_cast<int>(random() % 24);
        // The position can equal the digit count, which the loop below does not reach, so such a
        // text gets no point. A point is written just before a digit: ".5" can arise here, "5."
        // cannot.
        const int point = static_cast<int>(random() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && random() % 2) text += '.';
            text += static_cast<char>('0' + random() % 10);
        }
        // One text in three gets an exponent from -40 to 39. It is written without a plus sign, as
        // in "e39".
        if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 80) - 40);
        // Every fourth round drops the text built above and uses a printed double instead. The
        // draws already made still count in the random sequence.
        if (i % 4 == 0) {
            /* a double, or the midpoint of two neighbours, printed long */
            uint64_t pattern = random() & 0x7FEFFFFFFFFFFFFFull;
            double value;
            // The mask cleared the sign and the lowest exponent bit. The exponent field is
            // therefore at most 0x7FE, and the value is finite and not negative.
            memcpy(&value, &pattern, sizeof value);
            char buffer[64];
            if (i % 8 == 0) {
                // The midpoint needs one mantissa bit more than a double has, so this relies on
                // long double being wider than double. Its wider exponent also keeps the sum of
                // two very large values from overflowing. Above 1e308 nextafter steps downwards,
                // which still gives a neighbour.
                const long double midpoint =
                    (static_cast<long double>(value) + static_cast<long double>(nextafter(value, 1e308))) / 2;
                // Twenty significant digits usually land close to the midpoint rather than on it,
                // so the last digits decide which way the value rounds.
                snprintf(buffer, sizeof buffer, "%.20Lg", midpoint);
            } else {
                // Seventeen significant digits are enough to identify any double, so this text
                // must read back to the same value.
                snprintf(buffer, sizeof buffer, "%.17g", value);
            }
            text = buffer;
        }
        char* end = nullptr;
        const double expected = strtod(text.c_str(), &end);
        uint64_t expected_bits;
        // Comparing bits instead of doubles also checks the sign of zero, since 0.0 == -0.0 would
        // hold.
        memcpy(&expected_bits, &expected, sizeof expected_bits);
        uint64_t bits = 0;
        const NumberResult result = sqxsum::parse_numeric_field(text.data(), text.size(), &bits);
        /* the padded forms, with digits and points behind the text */
        std::string padded = text + "9.9999999999999.999999999999999999999999999999999999";
        uint64_t padded_bits = 0;
        const NumberResult padded_result =
            sqxsum::parse_numeric_field_padded(padded.data(), text.size(), &padded_bits);
        // The plain result serves as the yardstick for the padded one here; the plain result
        // itself is checked against strtod further down.
        if (padded_result != result || (result == NumberResult::NUMBER && padded_bits != bits)) {
            ADD_FAILURE() << text << ": padded " << static_cast<int>(padded_result) << " " << std::hex
                          << padded_bits << " instead of " << static_cast<int>(result) << " " << bits;
            ++failures;
        }
        const NumberResult classified = sqxsum::classify_numeric_field(padded.data(), text.size(), true);
        // The two classifications must match exactly, but against the conversion only the question
        // of number or not is compared.
        if (classified != sqxsum::classify_numeric_field(text.data(), text.size()) ||
            (classified == NumberResult::NUMBER) != (result == NumberResult::NUMBER)) {
            ADD_FAILURE() << text << ": classified " << static_cast<int>(classified);
            ++failures;
        }
        // False when strtod returned a zero or an infinity. The shift drops the sign bit: minus
        // infinity, 0xFFF0000000000000, becomes 0xFFE0000000000000, just as plus infinity does.
        const bool in_range = expected != 0.0 && expected_bits != 0x7FF0000000000000ull &&
                              (expected_bits << 1) != 0xFFE0000000000000ull;
        if (result == NumberResult::NUMBER) {
            if (bits != expected_bits) {
                ADD_FAILURE() << text << ": " << std::hex << bits << " instead of " << expected_bits;
                // Each text built here has at least one digit and is well formed, so the only
                // permitted result besides NUMBER is OUT_OF_RANGE, and that only where strtod left
                // the range.
                ++failures;
            }
        } else if (result != NumberResult::OUT_OF_RANGE || in_range) {
            ADD_FAILURE() << text << ": result " << static_cast<int>(result);
            ++failures;
        }
    }
}

/* The converter against the reference conversion on the shapes that leave
 * the exact fast paths: more than 19 digits (up to several hundred),
 * exponents near both ends of the range and subnormals, and exact
 * midpoints of neighbouring doubles written in full. */
TEST(NumberText, AgreesWithTheReferenceOnHardShapes) {
    std::mt19937_64 random(77);
    int failures = 0;
    for (int i = 0; i < 60000 && failures < 10; ++i) {
        std::string text;
        switch (i % 3) {
        case 0: { /* long mantissas */
            // Every tenth long mantissa has 20 to 719 digits, the others 20 to 59. The first digit
            // is drawn from 1 to 9, so all of them are significant.
            const int digits = 20 + static_cast<int>(random() % (i % 30 == 0 ? 700 : 40));
            text += static_cast<char>('1' + random() % 9);
            for (int k = 1; k < digits; ++k) text += static_cast<char>('0' + random() % 10);
            // Subtracting the digit count makes the size of the value independent of its length:
            // the leading digit stands at a power of ten from -341 to 318, past both ends of the
            // range. With 20 digits and a draw of 340 the exponent is -20, and the value lies
            // between 0.1 and 1.
            text += "e" + std::to_string(static_cast<int>(random() % 660) - 340 - digits);
            break;
        }
        case 1: { /* extremes of the range, subnormals included */
            // Exponents run from 290 to 309 or from -330 to -301, and the mantissa adds up to
            // eleven digits. 12345678901e-330, for instance, is about 1.2e-320, a subnormal, while
            // 5e309 is too large.
            const int exponent =
                random() % 2 ? 290 + static_cast<int>(random() % 20) : -330 + static_cast<int>(random() % 30);
            text = std::to_string(random() % 100000000000ull) + "e" + std::to_string(exponent);
            break;
        }
        default: { /* midpoints, exactly */
            uint64_t pattern = random() & 0x7FEFFFFFFFFFFFFFull;
            double value;
            memcpy(&value, &pattern, sizeof value);
            char buffer[1100];
            const long double midpoint =
                (static_cast<long double>(value) + static_cast<long double>(nextafter(value, 1e308))) / 2;
            // One digit before the point and 40 after it: the text stays so close to the midpoint
            // that its first 19 digits cannot settle the rounding.
            snprintf(buffer, sizeof buffer, "%.40Le", midpoint);
            text = buffer;
        }
        }
        uint64_t fast = 0, reference = 0;
        const NumberResult fast_result = sqxsum::parse_numeric_field(text.data(), text.size(), &fast);
        const NumberResult reference_result =
            sqxsum::parse_numeric_field_reference(text.data(), text.size(), &reference);
        // The result codes must agree as well, so both converters have to draw the limits of the
        // range at the same place. The bits count only when both say NUMBER.
        if (fast_result != reference_result || (fast_result == NumberResult::NUMBER && fast != reference)) {
            ADD_FAILURE() << text << ": " << static_cast<int>(fast_result) << " " << std::hex << fast
                          << " instead of " << static_cast<int>(reference_result) << " " << reference;
            ++failures;
        }
    }
}

/* Plain decimals of 16 to 19 digits next to the midpoint of two
 * neighbouring doubles (the cases where rounding in extended precision
 * first may round wrongly), read in the padded form, against strtod. */
TEST(NumberText, PaddedFormNearMidpoints) {
    std::mt19937_64 random(4242);
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 10; ++i) {
        // The divisor is 2^52, so the sum is exact and can be any double from 1 up to 2. Scaling
        // by 2^-20 to 2^19 keeps the value below 2^20, far from subnormals and overflow.
        const double value =
            std::ldexp(1.0 + static_cast<double>(random() % (1ull << 52)) / 4503599627370496.0,
                       static_cast<int>(random() % 40) - 20);
        const long double midpoint =
            (static_cast<long double>(value) + static_cast<long double>(nextafter(value, 1e308))) / 2;
        char buffer[64];
        // Digits before the point: 35.15 has a log10 of about 1.5, which gives 2. Below 1 the
        // single zero before the point is counted.
        const int integer_digits = midpoint >= 1 ? static_cast<int>(std::floor(std::log10(midpoint))) + 1 : 1;
        // Tops the text up to 16 to 19 digits in all, leading zeros included: 35.15 gets 14 to 17
        // after the point. Nineteen digits read as one whole number still fit in 64 bits.
        const int fraction_digits = std::max(0, 16 + static_cast<int>(random() % 4) - integer_digits);
        snprintf(buffer, sizeof buffer, "%.*Lf", fraction_digits, midpoint);
        std::string text = buffer;
        if (i % 3 == 0) { /* one unit of the last digit either way */
            const size_t last = text.size() - 1;
            // A last digit of 0 or 9 stays as it is, because stepping it could need a borrow or a
            // carry, or leave a character that is no digit. A 5 becomes 6 in odd rounds and 4 in
            // even ones.
            if (text[last] > '0' && text[last] < '9')
                text[last] = static_cast<char>(text[last] + (i % 2 ? 1 : -1));
        }
        const double expected = strtod(text.c_str(), nullptr);
        uint64_t expected_bits;
        memcpy(&expected_bits, &expected, sizeof expected_bits);
        // The sevens join directly onto the last fraction digit, so reading past the given length
        // would shift the value off its side of the midpoint.
        const std::string padded = text + "7777777777777777777777777777777777777777777777777";
        uint64_t bits = 0;
        if (sqxsum::parse_numeric_field_padded(padded.data(), text.size(), &bits) != NumberResult::NUMBER ||
            bits != expected_bits) {
            ADD_FAILURE() << text << ": " << std::hex << bits << " instead of " << expected_bits;
            ++failures;
        }
    }
}

/* Hard cases through every entry: the plain and padded conversions, the
 * survey's classification of both, and the exact reference, against the
 * class each text has always had and strtod's bits for its numbers.  The
 * padded forms see digits, points, exponent letters or line ends behind
 * the text; texts without a sign are also read with each sign. */
TEST(NumberText, HardCasesAgreeAcrossEveryEntry) {
    // Holds no bits, unlike the rows of CONVERSIONS: the expected bits are worked out when the
    // case is checked.
    struct Case {
        const char* text;
        NumberResult result;
    };
    const NumberResult N = NumberResult::NUMBER, M = NumberResult::MISSING, X = NumberResult::NOT_NUMBER,
                       R = NumberResult::OUT_OF_RANGE;
    // Several pairs straddle a limit. 2.4703282292062328e-324 lies just above half the smallest
    // subnormal and rounds up to it, while the same number ending in 7 would round to zero and is
    // out of range. Likewise 1.7976931348623158e308 rounds down to the largest double, and the one
    // ending in 9 overflows. A written zero such as "0e99999" stays a number whatever its
    // exponent.
    const Case CASES[] = {
        /* halfway between neighbouring doubles: ties to even, either way */
        {"9007199254740993", N},
        {"9007199254740995", N},
        {"9007199254740993.0", N},
        {"900719925474099.3e1", N},
        {"1.00000000000000011102230246251565404", N},
        {"1.000000000000000111022302462515654043", N},
        {"1.0000000000000002220446049250313080847", N},
        {"0.30000000000000004", N},
        {"5e-324", N},
        /* plain forms within a few units (of 64 bits) of a halfway point */
        {"54265.01005293056005", N},
        {"4225265606358285.75", N},
        {"35.1525525345904164", N},
        {"951.0091485879082143", N},
        /* 16 to 20 significant digits, around 2^53, 2^63 and 2^64 */
        {"943.38034125098329", N},
        {"-12.502053484778179", N},
        {"+1086.3474299441186", N},
        {"9999999999999998", N},
        {"12345678901234567", N},
        {"123456789012345678", N},
        {"1234567890123456789", N},
        {"9999999999999999999", N},
        {"9223372036854775807", N},
        {"9223372036854775808", N},
        {"18446744073709551615", N},
        {"18446744073709551616", N},
        {"0.0000000000000000001", N},
        {".1234567890123456789", N},
        {"1234567890123456789.", N},
        {"123456789.0123456789", N},
        {"00000000000000000001", N},
        {"0000000000000000000.5", N},
        {"0.000000000000000000000000000000000000000000001234567890123456789", N},
        /* zeros keep their sign */
        {"0", N},
        {"-0.0", N},
        {"-0.0000000000", N},
        {"-0000000000000000000", N},
        {"+0", N},
        {"0e99999", N},
        {"-0.000e-99999", N},
        /* subnormals and the ends of the range */
        {"4.9406564584124654e-324", N},
        {"2.4703282292062328e-324", N},
        {"2.2250738585072009e-308", N},
        {"2.2250738585072014e-308", N},
        {"1e-320", N},
        {"1.7976931348623157e308", N},
        {"1.7976931348623158e308", N},
        {"1.7976931348623159e308", R},
        {"2.4703282292062327e-324", R},
        {"2e-324", R},
        {"1e309", R},
        {"1e-400", R},
        {"1e0000000000000000000000005", N},
        {"1e99999999999999999999", R},
        {"1E5", N},
        {"1e+05", N},
        {"1e-05", N},
        {"-1.5e0", N},
        /* missing-value tokens */
        {"", M},
        {".", M},
        {".A", M},
        {".Z", M},
        /* neither */
        {"+", X},
        {"-", X},
        {"+-1", X},
        {"--1", X},
        {"1e", X},
        {"1e+", X},
        {"1e-", X},
        {"e1", X},
        {".e1", X},
        {"1.e", X},
        {"1..2", X},
        {"1.2.3", X},
        {" 1", X},
        {"1 ", X},
        {"1,5", X},
        {"0x1p3", X},
        {"inf", X},
        {"-nan", X},
        {"1d5", X},
        {"1e5.5", X},
        {"1e--5", X},
        {"+.e5", X},
        {".a", X},
        {"..", X},
        {"+.", X},
        {"-.A", X},
        {"1_000", X},
        {"12345678901234567890123a", X},
    };
    // Each trailer tempts a reader that overruns in its own way: more digits, a second point, an
    // exponent, or bytes that are no part of a number.
    const char* const TRAILERS[] = {"99999999999999999999999999999999999999999999999999",
                                    "..................................................",
                                    "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5",
                                    "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
                                    "\n\n\n\n\n\n\n\n\n\n\n\n\n\n"};
    // Runs one text through all the entries. A failed ASSERT inside leaves only this call, so the
    // remaining cases are still checked.
    auto check = [&](const std::string& text, NumberResult expected) {
        uint64_t expected_bits = 0;
        if (expected == NumberResult::NUMBER) {
            char* end = nullptr;
            const double value = strtod(text.c_str(), &end);
            // strtod must take the whole text. If it stopped early, the expected bits would belong
            // to a mere prefix.
            ASSERT_EQ(end, text.c_str() + text.size()) << text;
            ASSERT_TRUE(std::isfinite(value)) << text;
            memcpy(&expected_bits, &value, sizeof value);
        } else if (expected == NumberResult::MISSING) {
            // strtod knows no missing values, so the plain conversion supplies the bits that the
            // other entries must match. The patterns themselves are pinned in CONVERSIONS.
            ASSERT_EQ(sqxsum::parse_numeric_field(text.data(), text.size(), &expected_bits),
                      NumberResult::MISSING);
        }
        const bool converted = expected == NumberResult::NUMBER || expected == NumberResult::MISSING;
        uint64_t bits = 0;
        EXPECT_EQ(sqxsum::parse_numeric_field(text.data(), text.size(), &bits), expected) << text;
        if (converted) {
            EXPECT_EQ(bits, expected_bits) << text;
        }
        // Cleared before each call, so that a conversion which stores nothing cannot pass on the
        // bits left by the previous one.
        bits = 0;
        EXPECT_EQ(sqxsum::parse_numeric_field_reference(text.data(), text.size(), &bits), expected) << text;
        if (converted) {
            EXPECT_EQ(bits, expected_bits) << text;
        }
        EXPECT_EQ(sqxsum::classify_numeric_field(text.data(), text.size()), expected) << text;
        for (const char* trailer : TRAILERS) {
            const std::string padded = text + trailer;
            bits = 0;
            EXPECT_EQ(sqxsum::parse_numeric_field_padded(padded.data(), text.size(), &bits), expected)
                << text << " followed by " << trailer[0];
            if (converted) {
                EXPECT_EQ(bits, expected_bits) << text << " followed by " << trailer[0];
            }
            // The last argument tells the classifier that it is given a padded text; the length
            // still covers the bare text alone.
            EXPECT_EQ(sqxsum::classify_numeric_field(padded.data(), text.size(), true), expected)
                << text << " followed by " << trailer[0];
        }
    };
    for (const Case& c : CASES) {
        check(c.text, c.result);
        // A sign changes neither of these classes, only the sign of the value. The missing tokens
        // are left out because a sign spoils them: "-.A" is not a number, and an empty text would
        // become a lone "-".
        const bool signable = c.result == NumberResult::NUMBER || c.result == NumberResult::OUT_OF_RANGE;
        if (signable && c.text[0] != '+' && c.text[0] != '-') {
            check(std::string("-") + c.text, c.result);
            check(std::string("+") + c.text, c.result);
        }
    }
}

/* Output: shortest form that reads back, whole numbers in full, missing
 * values as their tokens. */
TEST(NumberText, FormatReadsBackAndWritesMissingKinds) {
    // Bits to be written and the exact text expected for them. The kind byte is the complement of
    // its character: 0xD2 stands for 0x2D, which is no letter, so a plain "." is written.
    struct Written {
        uint64_t bits;
        const char* text;
    } const WRITTEN[] = {
        {0x416312D000000000ull, "10000000"}, /* a count: not 1e+07 */
        {0x3fb999999999999aull, "0.1"},
        {0x4340000000000000ull, "9007199254740992"}, /* 2^53 */
        {0x4340000000000001ull, "9007199254740994"},
        {0x7fefffffffffffffull, "1.7976931348623157e+308"},
        {0xFFFFD10000000000ull, "."},
        {0xFFFFBE0000000000ull, ".A"},
        {0xFFFFA50000000000ull, ".Z"},
        {0xFFFFD20000000000ull, "."}, /* kind 0x2D: no letter */
        {0x7FF0000000000000ull, "."}, /* infinity is missing */
    };
    for (const Written& w : WRITTEN) {
        // Room enough for the longest doubles in shortest form, such as -2.2250738585072014e-308
        // with its 24 characters.
        char text[32];
        const size_t length = sqxsum::format_numeric_value(w.bits, text);
        // The returned length bounds the text; the test does not count on a terminating zero.
        EXPECT_EQ(std::string(text, length), w.text);
    }
    char text[32];
    // The optional last argument replaces the token for a missing value, and the kind is then not
    // shown: what would be ".A" comes out as "null".
    EXPECT_EQ(std::string(text, sqxsum::format_numeric_value(0xFFFFBE0000000000ull, text, "null")), "null");
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
        // Clearing the lowest exponent bit rules out infinities and NaNs, and with them the
        // missing patterns, which begin with 0xFFFF. The sign bit survives, so negative values are
        // written too.
        const uint64_t pattern = random() & 0xFFEFFFFFFFFFFFFFull;
        const size_t length = sqxsum::format_numeric_value(pattern, text);
        uint64_t back = 0;
        ASSERT_EQ(sqxsum::parse_numeric_field(text, length, &back), NumberResult::NUMBER)
            << std::string(text, length);
        // The text must give back every bit, so one digit too few in the output shows up here.
        // ASSERT ends the test at the first mismatch.
        ASSERT_EQ(back, pattern) << std::string(text, length);
    }
}

}  // namespace
