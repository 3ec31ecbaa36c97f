/* writer_test - the writers' number text: the fast shortest form must give
 * the bytes of the library's shortest to_chars for every kind of double,
 * and a rounded form must be printf's %.Ng. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "csv_source.h"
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

/* The documented layout, built independently of the writers: missing
 * values as "." or ".A" to ".Z" (or the null text), whole numbers below
 * 2^53 in full, other values as the library's shortest to_chars, or as
 * printf's %.Ng with N digits. */
std::string expected_number(uint64_t bits, int32_t digits, const char* null_text) {
    if (sqxsum::is_missing_bits(bits)) {
        if (null_text != nullptr) return null_text;
        const char kind = static_cast<char>(~(bits >> 40));
        return kind >= 'A' && kind <= 'Z' ? std::string(".") + kind : ".";
    }
    double value;
    memcpy(&value, &bits, sizeof value);
    char text[64];
    if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
        snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    if (digits == 0) return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
    snprintf(text, sizeof text, "%.*g", static_cast<int>(digits), value);
    return text;
}

/* Values where the layout changes: subnormals, the neighbours of 2^53,
 * 1e15 to 1e17 whole and not, the fixed/scientific boundaries near 1e-5
 * and 1e-4 and of long digit strings, exact ties and carries when rounded
 * to a few digits, signed zeros, every missing kind. */
std::vector<uint64_t> adversarial_values() {
    const double two53 = 9007199254740992.0;
    const double values[] = {5e-324,
                             1.5e-323,
                             2.2250738585072009e-308,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             two53 - 2,
                             two53 - 1,
                             two53 - 0.5,
                             two53,
                             two53 + 2,
                             2 * two53,
                             1e15,
                             1e15 + 0.5,
                             999999999999999.9,
                             1e16,
                             1e16 + 2,
                             12345678901234567.0,
                             1e17,
                             1e17 + 16,
                             1e21,
                             1e22,
                             1e23,
                             123456789012345680000.0,
                             1e-5,
                             1.5e-5,
                             9.999999999999999e-5,
                             1e-4,
                             0.00012,
                             0.00012345678901234567,
                             0.001,
                             0.0123456789012345678,
                             0.1,
                             0.5,
                             2.0 / 3.0,
                             943.38034125098329,
                             -12.502053484778179,
                             1234567890123.5,
                             4294967296.5,
                             99999999.5,
                             100000000.25,
                             1e100,
                             1.2345e-100,
                             9.5,
                             0.125,
                             2.5,
                             99999.5,
                             999999.5,
                             9.9999999995e-5,
                             9.99999999949e-5,
                             0.0,
                             -0.0,
                             1.0,
                             100.0,
                             123456789.0,
                             4294967296.0};
    std::vector<uint64_t> bits;
    for (double value : values) {
        bits.push_back(bits_of(value));
        bits.push_back(bits_of(-value));
    }
    bits.push_back(sqxsum::MISSING_VALUE_BITS);
    for (char kind = 'A'; kind <= 'Z'; ++kind)
        bits.push_back(sqxsum::missing_bits(static_cast<uint8_t>(kind)));
    bits.push_back(sqxsum::missing_bits(0x5F)); /* the ._ kind prints as "." */
    bits.push_back(0x7FF8000000000000ull);      /* any all-ones exponent is missing */
    return bits;
}

/* Where two texts first differ, with some context, or "" when equal. */
std::string first_difference(const std::string& text, const std::string& expected) {
    if (text == expected) return "";
    size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
    const size_t from = at < 40 ? 0 : at - 40;
    return "at byte " + std::to_string(at) + ": got \"" + text.substr(from, 80) + "\", expected \"" +
           expected.substr(from, 80) + "\"";
}

std::string output_of(FILE* file) {
    std::string text;
    rewind(file);
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

/* CSV and JSON through the writers, in one thread and in workers, with rows
 * handed one at a time and in bulk at a wider stride: a character column,
 * then a numeric one; the adversarial values, then random bit patterns,
 * enough for several batches. */
TEST(Writers, StreamedRowsMatchTheDocumentedLayout) {
    std::vector<uint64_t> values = adversarial_values();
    std::mt19937_64 random(7);
    while (values.size() < 60000) values.push_back(random());
    constexpr size_t ROW = 12, STRIDE = 20;
    std::vector<uint8_t> rows(values.size() * STRIDE, 0xEE);
    for (size_t i = 0; i < values.size(); ++i) {
        memcpy(&rows[i * STRIDE], i % 3 == 0 ? "a,b " : i % 3 == 1 ? "x   " : "    ", 4);
        memcpy(&rows[i * STRIDE + 4], &values[i], 8);
    }
    std::vector<sqxsum::OutputColumn> columns(2);
    columns[0] = {"k", sqxsum::VALUE_TYPE_CHAR, 0, 4};
    columns[1] = {"v", sqxsum::VALUE_TYPE_NUMERIC, 4, 8};
    struct Setting {
        sqxsum::OutputFormat format;
        int32_t digits;
        const char* null_text;
    } settings[] = {{sqxsum::OutputFormat::CSV, -1, nullptr},  {sqxsum::OutputFormat::CSV, 1, nullptr},
                    {sqxsum::OutputFormat::CSV, 3, nullptr},   {sqxsum::OutputFormat::CSV, 6, nullptr},
                    {sqxsum::OutputFormat::CSV, 17, nullptr},  {sqxsum::OutputFormat::CSV, 0, "N,A"},
                    {sqxsum::OutputFormat::JSON, -1, nullptr}, {sqxsum::OutputFormat::JSON, 10, nullptr}};
    const int32_t threads = sqxsum::CsvTable::threads();
    for (const Setting& setting : settings) {
        const bool csv = setting.format == sqxsum::OutputFormat::CSV;
        const int32_t digits = setting.digits < 0 ? 0 : setting.digits;
        std::string expected = csv ? "k,v\n" : "[";
        for (size_t i = 0; i < values.size(); ++i) {
            const char* key = i % 3 == 0 ? "a,b" : i % 3 == 1 ? "x" : "";
            const bool blank = key[0] == '\0';
            if (csv) {
                expected += blank && setting.null_text ? "\"N,A\"" : i % 3 == 0 ? "\"a,b\"" : key;
                expected += ',';
                const std::string number = expected_number(values[i], digits, setting.null_text);
                expected += number == "N,A" ? "\"N,A\"" : number;
                expected += '\n';
            } else {
                expected += i == 0 ? "\n  {" : ",\n  {";
                expected += std::string("\"k\": \"") + key + "\", \"v\": ";
                expected +=
                    sqxsum::is_missing_bits(values[i]) ? "null" : expected_number(values[i], digits, nullptr);
                expected += '}';
            }
        }
        if (!csv) expected += "\n]\n";
        for (int32_t thread_count : {1, 3}) {
            sqxsum::CsvTable::set_threads(thread_count);
            sqxsum::OutputSettings output;
            output.format = setting.format;
            output.digits = setting.digits;
            output.null_given = setting.null_text != nullptr;
            output.null_text = setting.null_text != nullptr ? setting.null_text : "";
            FILE* file = tmpfile();
            ASSERT_NE(file, nullptr);
            auto writer = sqxsum::make_result_writer(output, file);
            ASSERT_TRUE(writer->begin(columns));
            /* the first third one at a time, the rest in bulk in uneven pieces */
            const size_t third = values.size() / 3;
            for (size_t i = 0; i < third; ++i) ASSERT_TRUE(writer->row(&rows[i * STRIDE]));
            for (size_t i = third, piece = 1; i < values.size(); i += piece, piece = piece * 7 % 40000 + 1)
                ASSERT_TRUE(writer->rows(&rows[i * STRIDE], std::min(piece, values.size() - i), STRIDE));
            ASSERT_TRUE(writer->end()) << writer->error();
            writer.reset();
            const std::string text = output_of(file);
            fclose(file);
            ASSERT_EQ(text.size(), expected.size())
                << "digits " << setting.digits << ", threads " << thread_count;
            EXPECT_TRUE(text == expected) << "digits " << setting.digits << ", threads " << thread_count;
        }
    }
    sqxsum::CsvTable::set_threads(threads);
    static_assert(ROW <= STRIDE);
}

/* A packed run of rows handed in bulk gives the same text as row() for
 * each, also in a held format, which takes the generic entry. */
TEST(Writers, BulkRowsEqualSingleRows) {
    std::vector<uint8_t> rows(5000 * 8);
    std::mt19937_64 random(11);
    for (size_t i = 0; i < 5000; ++i) {
        const double value = static_cast<double>(random() % 1000000) / 64.0;
        memcpy(&rows[i * 8], &value, 8);
    }
    std::vector<sqxsum::OutputColumn> columns(1);
    columns[0].name = "x";
    for (sqxsum::OutputFormat format : {sqxsum::OutputFormat::CSV, sqxsum::OutputFormat::TABLE}) {
        std::string texts[2];
        for (int bulk = 0; bulk < 2; ++bulk) {
            sqxsum::OutputSettings output;
            output.format = format;
            FILE* file = tmpfile();
            ASSERT_NE(file, nullptr);
            auto writer = sqxsum::make_result_writer(output, file);
            ASSERT_TRUE(writer->begin(columns));
            if (bulk)
                ASSERT_TRUE(writer->rows(rows.data(), 5000, 8));
            else
                for (size_t i = 0; i < 5000; ++i) ASSERT_TRUE(writer->row(&rows[i * 8]));
            ASSERT_TRUE(writer->end());
            writer.reset();
            texts[bulk] = output_of(file);
            fclose(file);
        }
        EXPECT_GT(texts[0].size(), 5000u * 2);
        EXPECT_EQ(first_difference(texts[1], texts[0]), "");
    }
}

/* A numeric of L bytes holds the L high bytes of the double (stored in
 * the machine's order, so the low L bytes of the row are dropped). */
TEST(Writers, ShortNumericsHoldTheHighBytes) {
    const double values[] = {1.5, -2.0, 1000.25, 0.0};
    for (int32_t length = 3; length <= 8; ++length) {
        std::vector<sqxsum::OutputColumn> columns(1);
        columns[0] = {"v", sqxsum::VALUE_TYPE_NUMERIC, 0, length};
        sqxsum::OutputSettings output;
        output.format = sqxsum::OutputFormat::CSV;
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        auto writer = sqxsum::make_result_writer(output, file);
        ASSERT_TRUE(writer->begin(columns));
        for (double value : values) {
            uint8_t row[8];
            memcpy(row, reinterpret_cast<const uint8_t*>(&value) + (8 - length), static_cast<size_t>(length));
            ASSERT_TRUE(writer->row(row));
        }
        ASSERT_TRUE(writer->end());
        writer.reset();
        EXPECT_EQ(output_of(file), "v\n1.5\n-2\n1000.25\n0\n") << "length " << length;
        fclose(file);
    }
}

}  // namespace
