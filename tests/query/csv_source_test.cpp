/* csv_source_test - the CSV table: records in RFC 4180 form, column types
 * and widths from the survey, rows as delivered, and the same rows and the
 * same error places whether the file is read in one thread or in chunks
 * by several. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "csv_source.h"
#include "number_text.h"
#include "program.h"

using sqxsum::CsvReader;
using sqxsum::CsvSlot;
using sqxsum::CsvTable;

namespace {

/* Opens `text` as a file, surveys every column and reads all rows as
 * "field|field" lines; types as "n" or "cW" (character of width W). */
struct Reading {
    bool ok = false;
    std::string error;
    std::string types;
    std::vector<std::string> rows;
};

Reading read_text(const std::string& path) {
    Reading reading;
    CsvTable table;
    if (!table.open(path, &reading.error)) return reading;
    for (auto& column : table.columns()) column.used = true;
    if (!table.survey(nullptr, &reading.error)) return reading;
    std::vector<CsvSlot> slots;
    int32_t offset = 0;
    for (size_t i = 0; i < table.columns().size(); ++i) {
        const auto& column = table.columns()[i];
        CsvSlot slot;
        slot.column = static_cast<int32_t>(i);
        slot.offset = offset;
        slot.type = column.numeric ? sqxsum::VALUE_TYPE_NUMERIC : sqxsum::VALUE_TYPE_CHAR;
        slot.length = column.numeric ? 8 : std::max(column.width, 1);
        offset += slot.length;
        slots.push_back(slot);
        reading.types +=
            (i > 0 ? " " : "") + (column.numeric ? std::string("n") : "c" + std::to_string(slot.length));
    }
    CsvReader reader(table, slots, offset);
    std::vector<uint8_t> row(static_cast<size_t>(offset) + 8);
    int got;
    while ((got = reader.next(row.data())) == 1) {
        std::string line;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (i > 0) line += "|";
            if (slots[i].type == sqxsum::VALUE_TYPE_NUMERIC) {
                uint64_t bits;
                memcpy(&bits, row.data() + slots[i].offset, 8);
                char text[32];
                line.append(text, sqxsum::format_numeric_value(bits, text));
            } else {
                line.append(reinterpret_cast<const char*>(row.data()) + slots[i].offset,
                            static_cast<size_t>(slots[i].length));
            }
        }
        reading.rows.push_back(line);
    }
    if (got < 0) {
        reading.error = reader.error();
        return reading;
    }
    reading.ok = true;
    return reading;
}

Reading read_string(const std::string& text) {
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", text);
    return read_text(directory + "/t.csv");
}

struct RecordCase {
    const char* name;
    std::string text;
    const char* types;
    std::vector<std::string> rows;
};

const RecordCase RECORDS[] = {
    {"plain", "a,b\n1,x\n2,yy\n", "n c2", {"1|x ", "2|yy"}},
    {"crlf_and_no_final_line_end", "a,b\r\n1,x\r\n2,y", "n c1", {"1|x", "2|y"}},
    {"quoted_comma_quote_and_line_end",
     "a,b\n\"1\",\"p,q\"\n2,\"say \"\"hi\"\"\"\n3,\"l1\nl2\"\n",
     "n c8",
     {"1|p,q     ", "2|say \"hi\"", "3|l1\nl2   "}},
    {"empty_fields_are_missing", "a,b\n,\n.,x\n", "n c1", {".| ", ".|x"}},
    {"trailing_comma_is_an_empty_last_field", "a,b\n1,\n", "n n", {"1|."}},
    {"one_column_with_empty_lines", "a\n1\n\n3\n", "n", {"1", ".", "3"}},
    {"special_missing_values", "a\n.A\n.Z\n4\n", "n", {".A", ".Z", "4"}},
    {"a_word_makes_the_column_character", "a\n1\n2.5\nten\n", "c3", {"1  ", "2.5", "ten"}},
    {"byte_order_mark_is_skipped",
     "\xEF\xBB\xBF"
     "a\n7\n",
     "n",
     {"7"}},
    {"lone_carriage_return_is_data", "a\nx\ry\n", "c3", {"x\ry"}},
    {"quote_inside_an_unquoted_field_is_data", "a\nab\"c\n", "c4", {"ab\"c"}},
};

TEST(CsvRecords, TableOfRecordForms) {
    for (const RecordCase& c : RECORDS) {
        const Reading reading = read_string(c.text);
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        EXPECT_EQ(reading.types, c.types) << c.name;
        EXPECT_EQ(reading.rows, c.rows) << c.name;
    }
}

/* A file of `rows` records of four columns; every 97th record quoted (with
 * an embedded line end) when `quoted`, and a fault at `fault_row` (0: none). */
std::string make_file(int rows, bool quoted, int fault_row) {
    std::mt19937 random(5);
    std::string text = "id,x,name,y\n";
    for (int i = 1; i <= rows; ++i) {
        text += std::to_string(i) + "," + std::to_string(static_cast<int>(random() % 100000) - 50000) + "." +
                std::to_string(random() % 1000) + ",";
        if (quoted && i % 97 == 0)
            text += "\"n" + std::to_string(i) + ",\nmore\"";
        else
            text += "n" + std::to_string(random() % 1000);
        text += ",";
        if (i != fault_row)
            text += random() % 10 == 0 ? "" : std::to_string(random() % 7);
        else
            text += "3,extra";
        text += "\n";
    }
    return text;
}

class Chunked : public ::testing::Test {
protected:
    void TearDown() override {
        CsvTable::set_threads(0);
        CsvTable::set_chunk_size(8u << 20);
        CsvTable::set_read_size(2u << 20);
    }
    Reading read_with(const std::string& path, int threads) {
        CsvTable::set_threads(threads);
        CsvTable::set_chunk_size(4096);
        CsvTable::set_read_size(4096);
        return read_text(path);
    }
};

TEST_F(Chunked, ManyThreadsGiveTheRowsOfOne) {
    for (bool quoted : {false, true}) {
        const std::string directory = fresh_directory();
        write_file(directory, "t.csv", make_file(20000, quoted, 0));
        const Reading one = read_with(directory + "/t.csv", 1);
        const Reading many = read_with(directory + "/t.csv", 4);
        ASSERT_TRUE(one.ok) << one.error;
        ASSERT_TRUE(many.ok) << many.error;
        EXPECT_EQ(one.rows.size(), 20000u);
        EXPECT_EQ(one.types, many.types);
        EXPECT_EQ(one.rows, many.rows) << (quoted ? "quoted" : "plain");
    }
}

TEST_F(Chunked, ErrorPlaceIsTheSameInEveryWay) {
    for (bool quoted : {false, true}) {
        const std::string directory = fresh_directory();
        /* quoted records hold one extra line each: 150 of them before row 14600 */
        write_file(directory, "t.csv", make_file(20000, quoted, 14600));
        const std::string where = directory + "/t.csv:" + std::to_string(14601 + (quoted ? 14600 / 97 : 0)) +
                                  ":1: record has 5 fields, the header has 4";
        EXPECT_EQ(read_with(directory + "/t.csv", 1).error, where);
        EXPECT_EQ(read_with(directory + "/t.csv", 4).error, where);
    }
}

TEST(CsvReaderRewind, SecondPassGivesTheSameRows) {
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", "a,b\n1,x\n2,y\n3,z\n");
    CsvTable table;
    std::string error;
    ASSERT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    table.columns()[0].used = true;
    ASSERT_TRUE(table.survey(nullptr, &error)) << error;
    CsvSlot slot;
    slot.column = 0;
    CsvReader reader(table, {slot}, 8);
    uint8_t row[8];
    double sum = 0;
    for (int pass = 0; pass < 2; ++pass) {
        while (reader.next(row) == 1) {
            double value;
            memcpy(&value, row, 8);
            sum += value;
        }
        reader.rewind();
    }
    EXPECT_EQ(sum, 12.0);
}

}  // namespace
