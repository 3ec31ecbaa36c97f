/* stretch_reader_test - readers of stretches of a table's chunks, as range
 * execution reads its input: the stretches' rows, one after the other, are
 * the rows of a whole read, from the row cache and from the text, for
 * every way of cutting the chunks; each stretch counts the bytes of its own
 * chunks; the end checks of a whole read are made over the stretches'
 * total; and a file that changed after the survey stops the stretch that
 * meets the change. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "csv_source.h"

using sqxsum::CsvReader;
using sqxsum::CsvSlot;
using sqxsum::CsvTable;

namespace {

class StretchReader : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/stretch-reader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        CsvTable::set_threads(4);
        CsvTable::set_chunk_size(4096);
        CsvTable::set_read_size(4096);
    }
    void TearDown() override {
        CsvTable::set_threads(0);
        CsvTable::set_chunk_size(8u << 20);
        CsvTable::set_read_size(2u << 20);
        CsvTable::set_row_cache(true);
        unlink(path().c_str());
        rmdir(directory_.c_str());
    }
    std::string path() const { return directory_ + "/t.csv"; }
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

    /* Opens and surveys the file with every column used; the slots of a
     * row with all columns. */
    int32_t open(CsvTable* table, std::vector<CsvSlot>* slots) const {
        std::string error;
        EXPECT_TRUE(table->open(path(), &error)) << error;
        for (auto& column : table->columns()) column.used = true;
        EXPECT_TRUE(table->survey(nullptr, &error)) << error;
        return sqxsum::csv_used_column_slots(*table, slots);
    }

    /* The rows of a whole read, row by row. */
    static std::string whole_read(const CsvTable& table, const std::vector<CsvSlot>& slots, int32_t length) {
        std::string whole;
        CsvReader reader(table, slots, length);
        std::vector<uint8_t> row(static_cast<size_t>(length));
        int got;
        while ((got = reader.next(row.data())) == 1)
            whole.append(reinterpret_cast<const char*>(row.data()), row.size());
        EXPECT_EQ(got, 0) << reader.error();
        return whole;
    }

    std::string directory_;
};

/* Records with quoted fields that hold line ends and delimiters, so that
 * chunk boundaries fall among record forms of every kind. */
std::string make_text(int records) {
    std::string text = "g,x,note\n";
    for (int i = 0; i < records; ++i) {
        text += std::to_string(i % 17) + "," + (i % 11 == 0 ? "" : std::to_string(i * 0.25)) + ",";
        text += i % 5 == 0 ? "\"a,\nb " + std::to_string(i) + "\"\n" : "n" + std::to_string(i) + "\r\n";
    }
    return text;
}

TEST_F(StretchReader, StretchesInOrderGiveTheRowsOfAWholeRead) {
    write(make_text(4000));
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "from the row cache" : "from the text");
        CsvTable::set_row_cache(cached);
        CsvTable table;
        std::vector<CsvSlot> slots;
        const int32_t length = open(&table, &slots);
        const size_t chunks = table.chunks().size();
        ASSERT_GT(chunks, 8u);

        const std::string whole = whole_read(table, slots, length);
        ASSERT_EQ(whole.size(), size_t{4000} * static_cast<size_t>(length));

        for (const size_t stretches : {size_t{1}, size_t{2}, size_t{3}, chunks}) {
            SCOPED_TRACE(testing::Message() << stretches << " stretches of " << chunks << " chunks");
            std::string joined;
            uint64_t rows = 0;
            for (size_t t = 0; t < stretches; ++t) {
                const size_t first = chunks * t / stretches, end = chunks * (t + 1) / stretches;
                CsvReader reader(table, slots, length, first, end);
                const uint8_t* block = nullptr;
                uint64_t count = 0;
                int got;
                while ((got = reader.next_rows(&block, &count)) == 1) {
                    ASSERT_GT(count, 0u);
                    joined.append(reinterpret_cast<const char*>(block),
                                  static_cast<size_t>(count) * static_cast<size_t>(length));
                }
                ASSERT_EQ(got, 0) << reader.error();
                rows += reader.rows_read();
                const uint64_t span =
                    first == end ? 0 : table.chunks()[end - 1].end - table.chunks()[first].offset;
                EXPECT_EQ(reader.bytes_read(), span);
            }
            EXPECT_TRUE(joined == whole);
            CsvReader check(table, slots, length, 0, 0);
            EXPECT_TRUE(check.verify_complete(rows)) << check.error();
            CsvReader short_check(table, slots, length, 0, 0);
            EXPECT_FALSE(short_check.verify_complete(rows - 1));
            EXPECT_NE(short_check.error().find("3999 records now, 4000 in the first pass"), std::string::npos)
                << short_check.error();
        }
    }
}

TEST_F(StretchReader, TakingTheRestOfEachBlockGivesTheRowsOfAWholeRead) {
    /* The scan's way: one row by next, the rest of its block at once. */
    write(make_text(4000));
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "from the row cache" : "from the text");
        CsvTable::set_row_cache(cached);
        CsvTable table;
        std::vector<CsvSlot> slots;
        const int32_t length = open(&table, &slots);
        const std::string whole = whole_read(table, slots, length);
        std::string taken;
        std::vector<uint8_t> row(static_cast<size_t>(length));
        CsvReader reader(table, slots, length);
        const uint8_t* block = nullptr;
        EXPECT_EQ(reader.take_block_rows(&block), 0u) << "nothing is held before the first row";
        int got;
        uint64_t takes = 0;
        while ((got = reader.next(row.data())) == 1) {
            taken.append(reinterpret_cast<const char*>(row.data()), row.size());
            if (const uint64_t count = reader.take_block_rows(&block)) {
                ++takes;
                taken.append(reinterpret_cast<const char*>(block),
                             static_cast<size_t>(count) * static_cast<size_t>(length));
            }
            EXPECT_EQ(reader.take_block_rows(&block), 0u) << "a block is handed over once";
        }
        ASSERT_EQ(got, 0) << reader.error();
        EXPECT_GT(takes, 0u);
        EXPECT_EQ(reader.rows_read(), 4000u);
        EXPECT_TRUE(taken == whole);
    }
}

TEST_F(StretchReader, AChangedFileStopsTheStretchThatMeetsTheChange) {
    const std::string text = make_text(4000);
    write(text);
    CsvTable::set_row_cache(false);
    CsvTable table;
    std::vector<CsvSlot> slots;
    const int32_t length = open(&table, &slots);
    const size_t chunks = table.chunks().size();
    ASSERT_GT(chunks, 4u);
    /* a letter in the numeric column of a record in the last chunk */
    std::string changed = text;
    const size_t at = changed.find("\n3,", static_cast<size_t>(table.chunks().back().offset));
    ASSERT_NE(at, std::string::npos);
    changed[at + 3] = 'z';
    write(changed);
    CsvReader early(table, slots, length, 0, 1), late(table, slots, length, chunks - 1, chunks);
    const uint8_t* block = nullptr;
    uint64_t count = 0;
    int got;
    while ((got = early.next_rows(&block, &count)) == 1) {
    }
    EXPECT_EQ(got, 0) << early.error();
    while ((got = late.next_rows(&block, &count)) == 1) {
    }
    EXPECT_EQ(got, -1);
    EXPECT_FALSE(late.error().empty());
    CsvReader check(table, slots, length, 0, 0);
    EXPECT_FALSE(check.verify_complete(table.record_count()));
}

}  // namespace
