/* range_key_test - the key by which rows go to ranges is the sort's, and
 * no splitter separates two rows of one group: over a table of numeric bit
 * patterns (both zeros, numbers, every missing rank, several patterns of one
 * rank: infinities, a NaN, missing values with other low bits) in two-column
 * keys of either column order, a splitter made from any row's key never
 * lies above one row of a group and at or below another. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "range_runner.h"
#include "sorter.h"
#include "expression.h"

namespace {

using sqxsum::OutputColumn;

uint64_t bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

/* Missing rank as documented for the grouped node's comparison, or 0 for
 * a number. */
int rank_of(uint64_t bits) {
    if (((bits >> 52) & 0x7FF) != 0x7FF) return 0;
    const unsigned kind = static_cast<uint8_t>(~(bits >> 40));
    if (kind == 0x2D) return 1;
    if (kind >= 'A' && kind <= 'Z') return 3 + static_cast<int>(kind - 'A');
    return 2;
}

bool one_group(uint64_t a, uint64_t b) {
    if (rank_of(a) != 0 || rank_of(b) != 0) return rank_of(a) == rank_of(b);
    double x, y;
    memcpy(&x, &a, 8);
    memcpy(&y, &b, 8);
    return x == y;
}

TEST(RangeKey, IsTheSortKeyAndNoSplitterSplitsAGroup) {
    std::vector<uint64_t> values = {bits_of(0.0),    bits_of(-0.0),    bits_of(1.0),   bits_of(-1.0),
                                    bits_of(5e-324), bits_of(-5e-324), bits_of(1e308), bits_of(-1e308),
                                    bits_of(0.5),    bits_of(-2.25)};
    for (unsigned kind : {0x2Eu, 0x41u, 0x42u, 0x5Au, 0x2Du, 0x20u})
        values.push_back(sql_missing_bits(static_cast<unsigned char>(kind)));
    for (uint64_t bits : {0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000001ull,
                          SQL_MISSING_VALUE_BITS | 0x12345ull, sql_missing_bits('A') | 0x99ull,
                          sql_missing_bits(0x2D) | 0x8000000000000001ull,
                          /* the lowest pattern of ranks 1, 2 and 3 */
                          0x7FF0D20000000000ull, 0x7FF0FF0000000000ull, 0x7FF0BE0000000000ull})
        values.push_back(bits);
    const char* texts[] = {"abc", "abd", "ab "};

    struct Layout {
        std::vector<OutputColumn> keys;
        std::vector<SqlSortKey> sort_keys;
    };
    const Layout layouts[] = {
        {{{"a", 1, 0, 8}, {"b", 2, 8, 3}}, {{0, 8, 1, 0}, {8, 3, SQL_TYPE_CHAR, 0}}},
        {{{"b", 2, 8, 3}, {"a", 1, 0, 8}}, {{8, 3, SQL_TYPE_CHAR, 0}, {0, 8, 1, 0}}},
        {{{"a", 1, 0, 8}, {"c", 1, 11, 8}}, {{0, 8, 1, 0}, {11, 8, 1, 0}}},
    };
    for (const Layout& layout : layouts) {
        const size_t width = sqxsum::range_key_width(layout.keys);
        ASSERT_EQ(width, sql_sort_key_width(layout.sort_keys.data(), 2));
        struct Row {
            uint64_t bits, other;
            int text;
            std::string key;
        };
        std::vector<Row> rows;
        for (uint64_t bits : values)
            for (int text = 0; text < 3; ++text) {
                const uint64_t other = values[(static_cast<size_t>(text) * 7 + bits % 5) % values.size()];
                uint8_t row[19];
                memcpy(row, &bits, 8);
                memcpy(row + 8, texts[text], 3);
                memcpy(row + 11, &other, 8);
                std::string key(width, '\0'), sorted(width, '\0');
                sqxsum::range_key_bytes(layout.keys, row, reinterpret_cast<uint8_t*>(key.data()));
                sql_sort_key_bytes(layout.sort_keys.data(), 2, row,
                                   reinterpret_cast<uint8_t*>(sorted.data()));
                ASSERT_EQ(key, sorted) << std::hex << bits;
                rows.push_back({bits, other, text, key});
            }
        const bool third_numeric = layout.keys[1].offset == 11;
        std::vector<std::string> splitters;
        for (const Row& row : rows)
            splitters.push_back(
                sqxsum::range_splitter(layout.keys, reinterpret_cast<const uint8_t*>(row.key.data())));
        for (const Row& a : rows)
            for (const Row& b : rows) {
                const bool one = one_group(a.bits, b.bits) &&
                                 (third_numeric ? one_group(a.other, b.other) : a.text == b.text);
                if (!one || !(a.key < b.key)) continue;
                for (const std::string& splitter : splitters)
                    EXPECT_FALSE(a.key < splitter && splitter <= b.key)
                        << std::hex << a.bits << "/" << a.text << " and " << b.bits << "/" << b.text;
            }
    }
}

}  // namespace
