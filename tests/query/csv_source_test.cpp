/* csv_source_test - the CSV table: records in RFC 4180 form, column types
 * and widths from the survey, rows as delivered, and the same rows and the
 * same error places whether the file is read in one thread or in chunks
 * by several; limits, changed files, exhausted resources, and the input
 * forms (delimiters, no header, missing tokens, compressed files, pipes,
 * several files). */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "csv_source.h"
#include "number_text.h"
#include "program.h"
#include "vifault.h"

using sqxsum::CsvReader;
using sqxsum::CsvSlot;
using sqxsum::CsvTable;

namespace {

/* Opens `text` as a file, surveys every column and reads all rows as
 * "field|field" lines; types as "n" or "cW" (character of width W). */
struct Reading {
    // Set at the very end of read_paths, so it is true only if the rows were read to the end
    // without an error.
    bool ok = false;
    std::string error;
    std::string types;
    // Rows delivered before an error stay here, so comparing two failed readings compares those
    // too.
    std::vector<std::string> rows;
};

// Takes the files through the whole sequence: open, mark the columns as used, survey them, lay out
// the slots, read. An error in opening, surveying or reading ends it with ok still false and the
// message in error.
Reading read_paths(const std::vector<std::string>& paths) {
    Reading reading;
    CsvTable table;
    if (!table.open(paths, &reading.error)) return reading;
    // Has to come before the survey, which works out types and widths for the columns in use.
    for (auto& column : table.columns()) column.used = true;
    if (!table.survey(nullptr, &reading.error)) return reading;
    std::vector<CsvSlot> slots;
    // Fills the slots and returns the bytes one row takes, which is both the row length for the
    // reader and the size of the buffer.
    const int32_t offset = sqxsum::csv_used_column_slots(table, &slots);
    for (const CsvSlot& slot : slots)
        reading.types +=
            (slot.column > 0 ? " " : "") +
            (slot.type == sqxsum::VALUE_TYPE_NUMERIC ? std::string("n") : "c" + std::to_string(slot.length));
    CsvReader reader(table, slots, offset);
    // The 8 extra bytes keep the buffer from being empty when the row itself has no bytes.
    std::vector<uint8_t> row(static_cast<size_t>(offset) + 8);
    int got;
    // next gives 1 for a row, 0 at the end and a negative value for an error, so the last value is
    // kept for the check after the loop.
    while ((got = reader.next(row.data())) == 1) {
        std::string line;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (i > 0) line += "|";
            if (slots[i].type == sqxsum::VALUE_TYPE_NUMERIC) {
                // A number is stored as 8 bytes and may follow a character field of any width, so
                // it is copied out instead of being read through a pointer that might not be
                // aligned.
                uint64_t bits;
                memcpy(&bits, row.data() + slots[i].offset, 8);
                char text[32];
                // The function returns the length of the text, and just that many characters are
                // appended.
                line.append(text, sqxsum::format_numeric_value(bits, text));
            } else {
                // Character values have no terminator and are filled up with blanks to the
                // column's width. The blanks stay in the line, so expected rows must spell them
                // out: "x " in a column of width 2.
                line.append(reinterpret_cast<const char*>(row.data()) + slots[i].offset,
                            static_cast<size_t>(slots[i].length));
            }
        }
        reading.rows.push_back(line);
    }
    // The rows collected so far are returned together with the error.
    if (got < 0) {
        reading.error = reader.error();
        return reading;
    }
    reading.ok = true;
    return reading;
}

Reading read_text(const std::string& path) { return read_paths({path}); }

/* read_text with reads of `read_size` bytes (the default, 2 MiB, again
 * afterwards). */
Reading read_text_at(const std::string& path, size_t read_size) {
    // The read size belongs to the class and not to one table, so it is set before the table is
    // opened and put back once the reading is done.
    CsvTable::set_read_size(read_size);
    Reading reading = read_text(path);
    CsvTable::set_read_size(2u << 20);
    return reading;
}

Reading read_string(const std::string& text) {
    // A directory for each text, so that one case cannot find the file of another.
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", text);
    return read_text(directory + "/t.csv");
}

// One input and the whole result expected from it. Types and rows are written as in Reading,
// padding blanks included.
struct RecordCase {
    const char* name;
    std::string text;
    const char* types;
    std::vector<std::string> rows;
};

// The width of a character column is its longest value without the quotes around it: say "hi" has
// 8 characters, so p,q gets five blanks. A column with nothing but empty fields counts as numeric.
// An empty line is a missing value when there is one column, but is dropped at the end of a file
// with two.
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
    {"carriage_returns_alone_end_records", "g,x\ra,1\rb,2\r", "c1 n", {"a|1", "b|2"}},
    {"line_ends_mixed", "a\r\n1\r2\n3\r\n", "n", {"1", "2", "3"}},
    {"carriage_return_inside_quotes_is_data", "a\n\"x\ry\"\n", "c3", {"x\ry"}},
    {"empty_lines_at_the_end", "a,b\n1,2\n\n\r\n\n", "n n", {"1|2"}},
    {"empty_line_at_the_end_without_records", "a,b\n\n", "n n", {}},
    {"quote_inside_an_unquoted_field_is_data", "a\nab\"c\n", "c4", {"ab\"c"}},
};

TEST(CsvRecords, TableOfRecordForms) {
    for (const RecordCase& c : RECORDS) {
        const Reading reading = read_string(c.text);
        // Types and rows mean little after a failed read, so the test stops here and shows the
        // error.
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        EXPECT_EQ(reading.types, c.types) << c.name;
        EXPECT_EQ(reading.rows, c.rows) << c.name;
    }
}

// An input that must be refused, and the place and message expected for it.
struct FaultCase {
    const char* name;
    std::string text;
    const char* error; /* after "<path>:" */
};

/* Limits and malformed records, read with the default buffer and with a
 * 4 KiB one (where the long fields run past the data read so far). */
TEST(CsvRecords, FaultsAreReportedWhereTheyAre) {
    // Longer than the limit of 32767 bytes but shorter than twice that (65534), so the message can
    // still give the length. Two of them, 80000 bytes, go beyond and get the message without a
    // length.
    const std::string wide(40000, 'x');
    const FaultCase FAULTS[] = {
        {"empty_line_inside", "a,b\n1,2\n\n3,4\n", "3:1: empty line (the header has 2 fields)"},
        {"empty_lines_inside_with_cr", "a,b\r\n1,2\r\n\r\n\r\n3,4\r\n", "3:1: empty line"},
        {"long_last_field_with_line_end", "a,b\n1," + wide + "\n", "2:3: field "},
        {"long_last_field_without_line_end", "a,b\n1," + wide, "2:3: field "},
        {"long_last_field_quoted", "a,b\n1,\"" + wide + "\"", "2:3: field "},
        {"long_last_field_after_cr_records", "a\r1\r2\r" + wide, "4:1: field "},
        {"long_field_in_the_header", "a," + wide + "\n1,2\n", "1:3: field "},
        {"unterminated_quote_at_the_start", "a\n\"" + std::string(300000, 'y'),
         "2:1: quoted field is longer"},
        {"record_count_after_cr", "a,b\r1,2\r3\r", "3:1: record has 1 field, the header has 2"},
        /* the same message whatever the read size: a field's length up to
         * twice the limit, beyond that none */
        {"long_field_of_known_length", "a,b\n1," + wide + "\n", "2:3: field of 40000 bytes is longer than"},
        {"long_quoted_field_of_known_length", "a,b\n1,\"" + wide + "\"\n",
         "2:3: field of 40000 bytes is longer than"},
        {"longer_field", "a,b\n1," + wide + wide + "\n", "2:3: field runs past the limit of 32767 bytes"},
        {"longer_quoted_field", "a,b\n1,\"" + wide + wide + "\"\n",
         "2:3: quoted field is longer than the limit of 32767 bytes"},
        /* "" is one empty field, not an empty line, also as the last record */
        {"quoted_empty_field_last", "a,b\n1,2\n\"\"\n", "3:1: record has 1 field, the header has 2"},
        {"quoted_empty_field_inside", "a,b\n\"\"\n1,2\n", "2:1: record has 1 field, the header has 2"},
    };
    // With 2 MiB the long fields of 40000 bytes are in the buffer whole, with 4 KiB they arrive in
    // about ten pieces. Place and message must be the same.
    for (size_t read_size : {size_t{2} << 20, size_t{4096}}) {
        for (const FaultCase& c : FAULTS) {
            const std::string directory = fresh_directory();
            write_file(directory, "t.csv", c.text);
            const Reading reading = read_text_at(directory + "/t.csv", read_size);
            EXPECT_FALSE(reading.ok) << c.name;
            // rfind from position 0 matches at the very start or not at all, so this is a test for
            // a prefix. The table can therefore leave out the end of a message.
            EXPECT_EQ(reading.error.rfind(directory + "/t.csv:" + c.error, 0), 0u)
                << c.name << " (read size " << read_size << "): " << reading.error;
        }
    }
}

/* Input without any line end never grows the buffer past the limits. */
TEST(CsvRecords, EndlessInputStopsAtTheFieldLimit) {
    // The device delivers zero bytes for ever, so this read ends only because the limit is checked
    // while the field is still growing.
    const Reading zero = read_text("/dev/zero");
    EXPECT_EQ(zero.error.rfind("/dev/zero:1:1: field runs past the limit of 32767 bytes", 0), 0u)
        << zero.error;
    const std::string directory = fresh_directory();
    // 3 MiB of digits is more than one default read of 2 MiB, so the field does not end within the
    // first buffer.
    write_file(directory, "t.csv", "a,b\n" + std::string(3u << 20, '7'));
    const Reading long_line = read_text(directory + "/t.csv");
    EXPECT_EQ(long_line.error.rfind(directory + "/t.csv:2:1: field ", 0), 0u) << long_line.error;
    /* short fields without end: the record limit */
    std::string fields;
    // Each round adds 3 bytes, and one round more than a third of the limit takes the record over
    // it. The fields have two digits, so the field limit plays no part.
    for (size_t i = 0; i < sqxsum::CSV_MAX_RECORD_BYTES / 3 + 1; ++i) fields += "12,";
    write_file(directory, "u.csv", "a,b\n" + fields);
    const Reading long_record = read_text(directory + "/u.csv");
    // The record also has far more fields than the header, but its length is what must be
    // reported.
    EXPECT_EQ(long_record.error, directory + "/u.csv:2:1: record is longer than the limit of " +
                                     std::to_string(sqxsum::CSV_MAX_RECORD_BYTES) + " bytes");
}

/* A doubled quote whose first quote ends the data read so far. */
TEST(CsvRecords, DoubledQuoteAcrossTheReadBoundary) {
    CsvTable::set_read_size(4096);
    // Seven bytes stand before the padding: the header line, "1," and the opening quote. With a
    // padding of 4088 the first of the two quotes is byte 4096, the last of the first read, and
    // the second quote starts the next one. The other lengths move the pair across that point from
    // both sides.
    for (size_t pad = 4085; pad <= 4100; ++pad) {
        const std::string value = std::string(pad, 'p') + "\"q";
        const std::string text = "a,b\n1,\"" + std::string(pad, 'p') + "\"\"q\"\n2,z\n";
        const Reading reading = read_string(text);
        ASSERT_TRUE(reading.ok) << pad << ": " << reading.error;
        ASSERT_EQ(reading.rows.size(), 2u) << pad;
        // The doubled quote must come out as one, with nothing lost or added at the boundary.
        EXPECT_EQ(reading.rows[0], "1|" + value) << pad;
    }
    CsvTable::set_read_size(2u << 20);
}

/* A header that spans several refills of the buffer, with distinct names
 * and with a late duplicate. */
TEST(CsvHeader, LongHeaderAcrossRefills) {
    // The names and commas come to 258889 bytes, so the header takes more than 63 reads of this
    // size.
    CsvTable::set_read_size(4096);
    std::string header;
    for (int i = 0; i < 30000; ++i) header += (i > 0 ? ",Fld" : "Fld") + std::to_string(i);
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", header + "\n");
    CsvTable table;
    std::string error;
    EXPECT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    // The file holds a header and no record, and opening it must still find all the names.
    EXPECT_EQ(table.columns().size(), 30000u);
    write_file(directory, "u.csv", header + ",fld17\n");
    CsvTable duplicate;
    EXPECT_FALSE(duplicate.open(directory + "/u.csv", &error));
    // Names are compared without regard to case, so fld17 repeats Fld17. Numbering starts at Fld0,
    // which makes Fld17 column 18, and the added name is column 30001.
    EXPECT_EQ(error, directory + "/u.csv:1: the header names column \"fld17\" twice (columns 18 and 30001)");
    CsvTable::set_read_size(2u << 20);
}

/* No column used: rows of no bytes are counted. */
TEST(CsvReaderRows, NoColumnUsed) {
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", "a,b\n1,2\n3,4\n5,6\n");
    CsvTable table;
    std::string error;
    ASSERT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    ASSERT_TRUE(table.survey(nullptr, &error)) << error;
    // No slots and a row length of 0: the reader has nothing to store but must still find where
    // each record ends.
    CsvReader reader(table, {}, 0);
    // One byte because an array cannot have length 0.
    uint8_t row[1] = {0};
    int rows = 0;
    while (reader.next(row) == 1) ++rows;
    // The loop also stops on an error, so the empty message is what shows that the end was
    // reached.
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(rows, 3);
}

/* A slot of another type than the survey found (a number column read as
 * text): the row cache cannot serve it, the text is read again. */
TEST(CsvReaderRows, SlotOfAnotherTypeReadsTheText) {
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", "a\n1\n22\n");
    CsvTable table;
    std::string error;
    ASSERT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    table.columns()[0].used = true;
    ASSERT_TRUE(table.survey(nullptr, &error)) << error;
    // Makes sure that the slot below really differs from what the survey found.
    ASSERT_TRUE(table.columns()[0].numeric);
    // Asks for the numbers as text of 2 characters, enough for "22". The value "1" must then
    // arrive with a blank after it.
    CsvSlot slot;
    slot.column = 0;
    slot.type = sqxsum::VALUE_TYPE_CHAR;
    slot.length = 2;
    CsvReader reader(table, {slot}, 2);
    char row[2];
    std::vector<std::string> rows;
    while (reader.next(reinterpret_cast<uint8_t*>(row)) == 1) rows.emplace_back(row, 2);
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(rows, (std::vector<std::string>{"1 ", "22"}));
}

/* One value far wider than the others: blocks are sized by the bytes of
 * their rows (laid out by the record count of an input chunk, these rows
 * would take 3 GB). */
TEST(CsvReaderRows, OneWideValueAmongManyShortOnes) {
    // 32000 is just under the field limit of 32767, so the value is accepted and sets the width of
    // the whole column.
    std::string text = "c\n" + std::string(32000, 'w') + "\n";
    for (int i = 0; i < 100000; ++i) text += "s\n";
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", text);
    CsvTable table;
    std::string error;
    ASSERT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    table.columns()[0].used = true;
    ASSERT_TRUE(table.survey(nullptr, &error)) << error;
    ASSERT_EQ(table.columns()[0].width, 32000);
    CsvSlot slot;
    slot.column = 0;
    slot.type = sqxsum::VALUE_TYPE_CHAR;
    slot.length = 32000;
    CsvReader reader(table, {slot}, 32000);
    // One buffer is used for all rows, so each call has to write the full 32000 bytes, blanks
    // included, or parts of the wide row would remain.
    std::vector<uint8_t> row(32000);
    int rows = 0, wide = 0;
    while (reader.next(row.data()) == 1) {
        ++rows;
        // A short row is an s followed by blanks, so a w in the second byte is found in the wide
        // row alone.
        if (row[1] == 'w') ++wide;
    }
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(rows, 100001);
    EXPECT_EQ(wide, 1);
}

/* A file of `rows` records of four columns; every 97th record quoted (with
 * an embedded line end) when `quoted`, and a fault at `fault_row` (0: none). */
std::string make_file(int rows, bool quoted, int fault_row) {
    // The fixed seed makes the text repeatable: tests build a file, change a copy or build it
    // again, and compare the results.
    std::mt19937 random(5);
    std::string text = "id,x,name,y\n";
    for (int i = 1; i <= rows; ++i) {
        // x runs from -50000 to 49999 before the point, followed by up to three digits that are
        // not zero-filled.
        text += std::to_string(i) + "," + std::to_string(static_cast<int>(random() % 100000) - 50000) + "." +
                std::to_string(random() % 1000) + ",";
        // Such a field holds both a comma and a line end, as in "n97,(line end)more". The record
        // thus takes two lines, which tests that expect a line number have to add.
        if (quoted && i % 97 == 0)
            text += "\"n" + std::to_string(i) + ",\nmore\"";
        else
            text += "n" + std::to_string(random() % 1000);
        text += ",";
        // The faulty record gets 3,extra in place of y and so has five fields under a header of
        // four. Elsewhere y is empty about once in ten records, which gives missing values.
        if (i != fault_row)
            text += random() % 10 == 0 ? "" : std::to_string(random() % 7);
        else
            text += "3,extra";
        text += "\n";
    }
    return text;
}

// For tests that cut a file into small chunks and compare one thread with several. Threads, chunk
// size and read size are settings of CsvTable as a whole, so they are put back after each test.
class Chunked : public ::testing::Test {
protected:
    void TearDown() override {
        CsvTable::set_threads(0);
        CsvTable::set_chunk_size(8u << 20);
        CsvTable::set_read_size(2u << 20);
    }
    // Chunks and reads of 4 KiB cut even the smaller generated files into many pieces, so records,
    // quoted fields and line ends fall across the cuts. The settings stay in force after the call,
    // until TearDown.
    Reading read_with(const std::string& path, int threads) {
        CsvTable::set_threads(threads);
        CsvTable::set_chunk_size(4096);
        CsvTable::set_read_size(4096);
        return read_text(path);
    }
};

/* `text` with its LF line ends replaced by `line_end`. */
std::string with_line_ends(const std::string& text, const std::string& line_end) {
    // Line ends inside quoted fields are replaced as well, so the number of lines in a record
    // stays the same whatever form is chosen.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

TEST_F(Chunked, ManyThreadsGiveTheRowsOfOne) {
    struct Form {
        const char* name;
        bool quoted;
        const char* line_end;
        // A null pointer stands for 30000 line ends, which is more than seven chunks holding
        // nothing else.
        const char* tail; /* appended */
    };
    const Form FORMS[] = {
        {"plain", false, "\n", ""},
        {"quoted", true, "\n", ""},
        {"crlf", false, "\r\n", ""},
        {"cr_only", false, "\r", ""},
        {"empty_lines_at_the_end", false, "\n", "\n\n\r\n\n"},
        {"many_empty_lines_at_the_end", false, "\n", nullptr},
    };
    for (const Form& form : FORMS) {
        const std::string directory = fresh_directory();
        std::string text = with_line_ends(make_file(20000, form.quoted, 0), form.line_end);
        text += form.tail != nullptr ? form.tail : std::string(30000, '\n'); /* across several chunks */
        write_file(directory, "t.csv", text);
        // The reading with one thread is the reference for the one with four.
        const Reading one = read_with(directory + "/t.csv", 1);
        const Reading many = read_with(directory + "/t.csv", 4);
        ASSERT_TRUE(one.ok) << form.name << ": " << one.error;
        ASSERT_TRUE(many.ok) << form.name << ": " << many.error;
        // A fixed number, so that both readings losing the same rows would still be noticed.
        EXPECT_EQ(one.rows.size(), 20000u) << form.name;
        EXPECT_EQ(one.types, many.types) << form.name;
        EXPECT_EQ(one.rows, many.rows) << form.name;
    }
}

TEST_F(Chunked, ErrorPlaceIsTheSameInEveryWay) {
    // The place of an error has to be counted across chunks, so a fault far into the file is tried
    // with and without embedded line ends, in LF and in CR form.
    for (bool quoted : {false, true}) {
        for (const char* line_end : {"\n", "\r"}) {
            const std::string directory = fresh_directory();
            /* quoted records hold one extra line each: 150 of them before row 14600 */
            write_file(directory, "t.csv", with_line_ends(make_file(20000, quoted, 14600), line_end));
            const std::string where = directory +
                                      "/t.csv:" + std::to_string(14601 + (quoted ? 14600 / 97 : 0)) +
                                      ":1: record has 5 fields, the header has 4";
            EXPECT_EQ(read_with(directory + "/t.csv", 1).error, where);
            EXPECT_EQ(read_with(directory + "/t.csv", 4).error, where);
        }
        /* an empty line inside, far from the end, across chunk boundaries */
        const std::string directory = fresh_directory();
        std::string text = make_file(20000, quoted, 0);
        // The position just after the first line end in the second half. It has to be the end of a
        // record, since line ends put inside a quoted field would be data.
        const size_t cut = text.find('\n', text.size() / 2) + 1;
        // Counts the line ends before the cut, the one at the cut included. The next line is the
        // first empty one, hence the 1 added.
        const uint64_t line = 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + cut, '\n'));
        // 9000 line ends fill more than two chunks of 4 KiB, so some chunk has no record at all.
        // Records follow later, which makes these lines an error and not an empty tail.
        text.insert(cut, std::string(9000, '\n'));
        write_file(directory, "t.csv", text);
        const std::string where =
            directory + "/t.csv:" + std::to_string(line) + ":1: empty line (the header has 4 fields)";
        EXPECT_EQ(read_with(directory + "/t.csv", 1).error, where);
        EXPECT_EQ(read_with(directory + "/t.csv", 4).error, where);
    }
}

/* The file is changed after the survey: the read fails instead of giving
 * other rows. */
/* The file is changed after the survey: the read never gives other rows.
 * Reading the text again, it fails; from the row cache, it gives the rows
 * the survey read. */
TEST_F(Chunked, FileChangedBetweenThePasses) {
    // A small file is enough here, as the chunks are 4 KiB.
    const std::string original = make_file(3000, false, 0);
    struct Change {
        const char* name;
        std::string text;
    };
    // A longer file, a shorter one, and one of equal length that differs only at the end of its
    // last record. In the last the size gives nothing away.
    const Change CHANGES[] = {
        {"appended", original + "3001,1.5,n,2\n"},
        {"truncated", original.substr(0, original.size() / 2)},
        {"same_size", original.substr(0, original.size() - 2) + "9\n"},
    };
    const std::string directory = fresh_directory();
    write_file(directory, "o.csv", original);
    const Reading expected = read_with(directory + "/o.csv", 1);
    ASSERT_TRUE(expected.ok) << expected.error;
    // Cut out of the printed rows between the first and second bar. The names in this file hold no
    // bars, so the cut is exact.
    std::vector<std::string> expected_x; /* the second field of each row */
    for (const std::string& row : expected.rows) {
        const size_t first = row.find('|'), second = row.find('|', first + 1);
        expected_x.push_back(row.substr(first + 1, second - first - 1));
    }
    for (bool cached : {false, true}) {
        for (int threads : {1, 4}) {
            for (const Change& change : CHANGES) {
                const std::string path = directory + "/t.csv";
                write_file(directory, "t.csv", original);
                // The settings are made before the table is opened. The read size is still the 4
                // KiB that read_with set above.
                CsvTable::set_threads(threads);
                CsvTable::set_chunk_size(4096);
                CsvTable::set_row_cache(cached);
                CsvTable table;
                std::string error;
                ASSERT_TRUE(table.open(path, &error)) << error;
                table.columns()[1].used = true;
                ASSERT_TRUE(table.survey(nullptr, &error)) << error;
                // Comes between the survey and the reader, the moment this test is about.
                write_file(directory, "t.csv", change.text);
                // Both writes may fall within one tick of the file clock, so the modification time
                // is set to a fixed old value that surely differs. The access time is left as it
                // is.
                const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}}; /* a new modification time */
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                CsvSlot slot;
                // The other members keep their defaults, which describe a number at the start of
                // the row, so a row has 8 bytes.
                slot.column = 1;
                CsvReader reader(table, {slot}, 8);
                uint8_t row[8];
                int got;
                std::vector<std::string> values;
                while ((got = reader.next(row)) == 1) {
                    uint64_t bits;
                    memcpy(&bits, row, 8);
                    char text[32];
                    values.emplace_back(text, sqxsum::format_numeric_value(bits, text));
                }
                // Put back before the checks, because TearDown does not restore this setting.
                CsvTable::set_row_cache(true);
                // From the cache the read ends normally with the values of the old file. From the
                // text it must end with an error, and rows delivered before the error are not
                // compared.
                if (cached) {
                    EXPECT_EQ(got, 0) << change.name << ": " << reader.error();
                    EXPECT_EQ(values, expected_x) << change.name;
                } else {
                    EXPECT_EQ(got, -1) << change.name;
                    EXPECT_NE(reader.error().find("changed while it was read"), std::string::npos)
                        << change.name << ": " << reader.error();
                    // The failure is put down to the input and not to resources that ran out.
                    EXPECT_EQ(reader.failure(), sqxsum::CsvFailure::INPUT);
                }
            }
        }
    }
}

/* With the row cache and without it, the same rows, types and errors:
 * among them files where a column the first records show as numbers turns
 * out to hold text (the cache is dropped). */
TEST_F(Chunked, RowCacheGivesTheRowsOfTheText) {
    // These files go wrong near their end, after thousands of records have settled what the column
    // seems to be.
    std::string late_word = make_file(6000, false, 0);
    // Searching for the line end and the comma along with the number finds the start of record
    // 5000 and not the same digits in another field. The 1 added steps over the line end, so just
    // the four digits are replaced.
    late_word.replace(late_word.rfind("\n5000,") + 1, 4, "five"); /* the id column at record 5000 */
    std::string late_range = make_file(6000, false, 0);
    // 1e999 is written like a number but is larger than a double can hold.
    late_range.replace(late_range.rfind("\n5001,") + 1, 4, "1e999");
    struct Form {
        const char* name;
        std::string text;
    };
    const Form FORMS[] = {
        {"plain", make_file(20000, false, 0)},
        {"quoted", make_file(20000, true, 0)},
        {"late_word", late_word},
        {"late_out_of_range", late_range},
        {"fault", make_file(20000, true, 14600)},
        {"wide_text", "a,b\n" + std::string(30000, 'w') + ",1\nx,2\ny,3\n"},
    };
    for (const Form& form : FORMS) {
        const std::string directory = fresh_directory();
        write_file(directory, "t.csv", form.text);
        for (int threads : {1, 4}) {
            // The uncached reading comes first as the reference. The second setting turns the
            // cache on again, which also leaves it on for the tests that follow.
            CsvTable::set_row_cache(false);
            const Reading text = read_with(directory + "/t.csv", threads);
            CsvTable::set_row_cache(true);
            const Reading cached = read_with(directory + "/t.csv", threads);
            // The readings are compared and not required to succeed, as one of the files has a
            // fault.
            EXPECT_EQ(text.ok, cached.ok) << form.name;
            EXPECT_EQ(text.error, cached.error) << form.name;
            EXPECT_EQ(text.types, cached.types) << form.name;
            EXPECT_EQ(text.rows, cached.rows) << form.name << " with " << threads << " threads";
        }
    }
}

/* Every thread creation and buffer allocation of a read fails once in
 * turn: the read then ends with a message saying what ran out, or (where
 * the failed request was not needed) gives the rows of a normal read. */
TEST_F(Chunked, ExhaustedResourcesEndTheReadCleanly) {
    const std::string directory = fresh_directory();
    write_file(directory, "t.csv", make_file(5000, false, 0));
    const Reading expected = read_with(directory + "/t.csv", 4);
    ASSERT_TRUE(expected.ok) << expected.error;
    // Counts the readings that ended with an error, to show afterwards that the injector did have
    // an effect.
    int failures = 0;
    // There is no upper limit, as the number of requests in a read is not known beforehand. The
    // loop ends by the count of hits.
    for (int64_t n = 1;; ++n) {
        vifaultarm(n);
        const Reading reading = read_with(directory + "/t.csv", 4);
        // Read before the injector is disarmed, so that it belongs to this reading.
        const int64_t hits = vifaultcount();
        vifaultarm(0);
        // Fewer hits than n means that this reading came to its end before the n-th request, so
        // there is none left to fail.
        if (hits < n) break;
        if (reading.ok) {
            // A reading that did without the failed request must still give the complete rows.
            EXPECT_EQ(reading.rows, expected.rows) << n;
        } else {
            ++failures;
            EXPECT_TRUE(reading.error.find("cannot start a thread") != std::string::npos ||
                        reading.error.find("no memory") != std::string::npos)
                << n << ": " << reading.error;
        }
    }
    // If the injected failures reached nothing that matters, every reading would succeed and the
    // loop would prove nothing.
    EXPECT_GT(failures, 4);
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
    // Each pass adds 1 + 2 + 3 = 6, so the sum is 12 only if the second pass delivers the rows
    // again. A second pass without rows would leave it at 6.
    for (int pass = 0; pass < 2; ++pass) {
        while (reader.next(row) == 1) {
            double value;
            memcpy(&value, row, 8);
            sum += value;
        }
        // Called after next has reported the end, so it must take the reader back from its
        // finished state as well.
        reader.rewind();
    }
    EXPECT_EQ(sum, 12.0);
}

}  // namespace

namespace {

/* Reads with the given options (restored afterwards). */
Reading read_with_options(const std::vector<std::string>& paths, const sqxsum::CsvOptions& options,
                          std::string* note = nullptr) {
    // The options belong to CsvTable as a whole and are set before the tables are opened. They
    // stay in force for the second opening below.
    CsvTable::set_options(options);
    Reading reading = read_paths(paths);
    // The note comes from a second table opened on the same paths, so with a note wanted the paths
    // must be files that can be opened twice, not pipes. If the opening fails, the note holds the
    // error.
    if (note != nullptr) {
        CsvTable table;
        std::string error;
        *note = table.open(paths, &error) ? table.delimiter_note() : error;
    }
    CsvTable::set_options(sqxsum::CsvOptions());
    return reading;
}

// The input, the delimiter given or to be detected, and the outcome: types and rows as in Reading,
// and the note that tells which delimiter was chosen.
struct DelimiterCase {
    const char* name;
    std::string text;
    char given; /* 0: detected */
    const char* types;
    std::vector<std::string> rows;
    const char* note; /* the note's end; "" for none */
};

TEST(CsvInputForms, DelimitersGivenAndDetected) {
    // Detection goes by how steadily a character appears over the lines. In a;b / 1,5;2 / 3;4 the
    // semicolon is there once on each line and the comma on one, so 1,5 stays a single text field.
    // Delimiters inside quotes do not count. A comma, a single column or a given delimiter leaves
    // the note empty.
    const DelimiterCase CASES[] = {
        {"tab", "a\tb\n1\tx,y\n2\tz\n", 0, "n c3", {"1|x,y", "2|z  "}, "fields are separated by tabs"},
        {"semicolon_with_decimal_commas_as_text",
         "a;b\n1,5;2\n3;4\n",
         0,
         "c3 n",
         {"1,5|2", "3  |4"},
         "fields are separated by semicolons"},
        {"pipe", "a|b|c\n1|2|3\n", 0, "n n n", {"1|2|3"}, "fields are separated by pipes"},
        {"comma_although_a_quoted_field_holds_tabs", "a,b\n\"x\ty\",1\n", 0, "c3 n", {"x\ty|1"}, ""},
        {"one_column", "a\n1\n2\n", 0, "n", {"1", "2"}, ""},
        {"steady_count_wins_over_more_in_the_header",
         "a;b,c;d\n1;2;3\n4;5;6\n",
         0,
         "n n n",
         {"1|2|3", "4|5|6"},
         "fields are separated by semicolons"},
        {"given_tab_in_a_comma_file", "a,b\tc\n1,2\t3\n", '\t', "c3 n", {"1,2|3"}, ""},
    };
    // A delimiter that is also the quote would make fields ambiguous, so it is refused. The
    // message is about the option and carries no file name.
    sqxsum::CsvOptions quote;
    quote.delimiter = '"';
    const std::string quote_directory = fresh_directory();
    write_file(quote_directory, "t.csv", "a\n1\n");
    EXPECT_EQ(read_with_options({quote_directory + "/t.csv"}, quote).error,
              "the field delimiter cannot be a quote or a line end");
    for (const DelimiterCase& c : CASES) {
        const std::string directory = fresh_directory();
        write_file(directory, "t.csv", c.text);
        sqxsum::CsvOptions options;
        options.delimiter = c.given;
        std::string note;
        const Reading reading = read_with_options({directory + "/t.csv"}, options, &note);
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        EXPECT_EQ(reading.types, c.types) << c.name;
        EXPECT_EQ(reading.rows, c.rows) << c.name;
        // The note starts with the path of the file, which is known only here, so the table holds
        // just its end.
        if (*c.note == '\0')
            EXPECT_EQ(note, "") << c.name;
        else
            EXPECT_EQ(note, directory + "/t.csv: " + c.note) << c.name;
    }
}

/* The delimiter detected from a file's first lines is the same with and
 * without a final line end, also when the last line holds no delimiter. */
TEST(CsvInputForms, FinalLineEndLeavesTheDelimiterAlone) {
    // In these texts the last line has no delimiter at all. If it were judged differently for
    // lacking its line end, the counts that decide the delimiter would change.
    const char* const TEXTS[] = {"a;b;c,d\n1,2\n@", "a;b\n1;2\n3", "a,b\n1,2\nx",
                                 "a\tb,c\n1\t2,3\n4\t5,6\n-"};
    for (const char* text : TEXTS) {
        const std::string directory = fresh_directory();
        write_file(directory, "t.csv", text);
        const Reading without = read_with_options({directory + "/t.csv"}, sqxsum::CsvOptions());
        write_file(directory, "t.csv", std::string(text) + "\n");
        const Reading with = read_with_options({directory + "/t.csv"}, sqxsum::CsvOptions());
        // Some of these texts fail to read, for example where the last record has one field and
        // the header two. What counts is that both forms give the same outcome, errors included.
        EXPECT_EQ(without.ok, with.ok) << text;
        EXPECT_EQ(without.error, with.error) << text;
        EXPECT_EQ(without.types, with.types) << text;
        EXPECT_EQ(without.rows, with.rows) << text;
    }
}

/* Where the delimiter sample ends (a 4 KiB read, or a line just at its
 * end) depends on neither the read size, nor a byte order mark, nor the
 * form of the record ends, nor a final line end.  The last line "@...",
 * without any delimiter, decides between semicolon and comma when it is
 * sampled as the twentieth line (either way the file reads to an error,
 * which tells which). */
TEST(CsvInputForms, DelimiterSampleIsTheSameInEveryForm) {
    // Sizes just below, at and just above 4096 bytes, so that the last line ends on either side of
    // the point where a sample of that size stops.
    for (const size_t total : {4095u, 4096u, 4097u, 4100u}) {
        std::string text = "a;b;c,d\n";
        for (int line = 0; line < 18; ++line) text += std::string(150, '1') + ",2\n";
        text += std::string(total - text.size(), '@');
        const std::string directory = fresh_directory();
        // The first form tried becomes the reference for this total, and the other 23 are compared
        // with it.
        Reading first;
        std::string first_form;
        for (const bool bom : {false, true})
            for (const char* line_end : {"\n", "\r\n", "\r"})
                for (const bool final_end : {false, true})
                    for (const size_t read_size : {4096u, 1u << 16}) {
                        std::string form = text;
                        // Stepping on by the length of the new line end is needed for CR LF: it
                        // contains an LF itself, which would otherwise be found and replaced again
                        // without end.
                        for (size_t at = 0; (at = form.find('\n', at)) != std::string::npos;
                             at += strlen(line_end))
                            form.replace(at, 1, line_end);
                        // The mark adds 3 bytes and CR LF one for each of the 19 line ends in the
                        // text, so the same line ends at different places in the file. The sample
                        // may not depend on that.
                        if (final_end) form += line_end;
                        if (bom) form = "\xEF\xBB\xBF" + form;
                        write_file(directory, "t.csv", form);
                        const Reading reading = read_text_at(directory + "/t.csv", read_size);
                        const std::string name = std::to_string(total) + (bom ? " bom" : "") +
                                                 (line_end[0] == '\n' ? " LF"
                                                  : line_end[1]       ? " CRLF"
                                                                      : " CR") +
                                                 (final_end ? " final" : "") + " read " +
                                                 std::to_string(read_size);
                        // An empty name means that no reference has been stored yet.
                        if (first_form.empty()) {
                            first = reading;
                            first_form = name;
                            continue;
                        }
                        EXPECT_EQ(reading.error, first.error) << name << " vs " << first_form;
                        EXPECT_EQ(reading.types, first.types) << name << " vs " << first_form;
                        EXPECT_EQ(reading.rows, first.rows) << name << " vs " << first_form;
                    }
    }
}

TEST(CsvInputForms, NoHeaderAndMissingTokens) {
    const std::string directory = fresh_directory();
    // Both tokens stand in columns of numbers, and NA also in one of text.
    write_file(directory, "t.csv", "1,NA,x\n2,3,NA\n-,4,y\n");
    sqxsum::CsvOptions options;
    options.header = false;
    options.missing = {"NA", "-"};
    const Reading reading = read_with_options({directory + "/t.csv"}, options);
    ASSERT_TRUE(reading.ok) << reading.error;
    // The tokens count as missing values and do not turn the first two columns into text. They add
    // no width either: the third column stays at 1 although NA has two characters.
    EXPECT_EQ(reading.types, "n n c1");
    EXPECT_EQ(reading.rows, (std::vector<std::string>{"1|.|x", "2|3| ", ".|4|y"}));

    CsvTable::set_options(options);
    CsvTable table;
    std::string error;
    ASSERT_TRUE(table.open(directory + "/t.csv", &error)) << error;
    // Set back as soon as the table is open. The checks below still see the columns as opened
    // without a header.
    CsvTable::set_options(sqxsum::CsvOptions());
    ASSERT_EQ(table.columns().size(), 3u);
    // Without a header the columns are named by position from 1. They are found without regard to
    // case, and the result is an index from 0, so column 3 gives 2.
    EXPECT_EQ(table.columns()[0].name, "column1");
    EXPECT_EQ(table.find_column("COLUMN3"), 2);

    /* without the tokens, NA is text */
    write_file(directory, "u.csv", "a\n1\nNA\n");
    // This read uses the default options, so NA is data and makes the column character with a
    // width of 2.
    EXPECT_EQ(read_text(directory + "/u.csv").types, "c2");
}

// Packs the text into one complete gzip member, so results can be joined to make a file of several
// members.
std::string gzip(const std::string& text) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    // zlib declares the input pointer without const, but deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The buffer is sized by deflateBound, so a single call can finish. Any result but
    // Z_STREAM_END would mean that the output is incomplete.
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Packs the text into one zstd frame, the counterpart of gzip above.
std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    // ZSTD_compress returns either a size or an error code in the same value, so it is checked
    // before the string is cut to it.
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

/* Compressed files and pipes give the rows of the plain file, in one
 * thread and in several (the spool is read in chunks). */
TEST_F(Chunked, CompressedFilesAndPipes) {
    const std::string text = make_file(20000, true, 0);
    const std::string directory = fresh_directory();
    write_file(directory, "plain.csv", text);
    const Reading expected = read_with(directory + "/plain.csv", 1);
    ASSERT_TRUE(expected.ok) << expected.error;
    // The cut is made by bytes and may fall inside a record, so the data of the two members or
    // frames must be joined without a seam.
    const std::string half_a = text.substr(0, text.size() / 2), half_b = text.substr(text.size() / 2);
    struct Form {
        const char* name;
        std::string bytes;
    };
    const Form FORMS[] = {
        {"gzip", gzip(text)},
        {"gzip_two_members", gzip(half_a) + gzip(half_b)},
        {"zstd", zstd(text)},
        {"zstd_two_frames", zstd(half_a) + zstd(half_b)},
    };
    for (const Form& form : FORMS) {
        write_file(directory, "t.csv", form.bytes);
        for (int threads : {1, 4}) {
            const Reading reading = read_with(directory + "/t.csv", threads);
            ASSERT_TRUE(reading.ok) << form.name << ": " << reading.error;
            EXPECT_EQ(reading.types, expected.types) << form.name;
            EXPECT_EQ(reading.rows, expected.rows) << form.name << " with " << threads << " threads";
        }
    }
    /* a named pipe, written by another thread */
    const std::string fifo = directory + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for writing waits until someone opens it for reading, so writing and
    // reading need separate threads.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        // The piped data is compressed as well, so the gzip form has to be recognised on input
        // that cannot be read twice.
        out << gzip(text);
    });
    const Reading piped = read_with(fifo, 4);
    // Joined before the ASSERT below: leaving the test with a thread still joinable would end the
    // whole program.
    writer.join();
    ASSERT_TRUE(piped.ok) << piped.error;
    EXPECT_EQ(piped.rows, expected.rows);
}

TEST(CsvInputForms, DamagedCompressedFiles) {
    const std::string text = make_file(2000, false, 0);
    const std::string packed_gzip = gzip(text), packed_zstd = zstd(text);
    struct Damage {
        const char* name;
        std::string bytes;
        const char* error;
    };
    std::string flipped = packed_gzip;
    // Changes four bits in the middle of the data and leaves the length alone, so this is damage
    // and not truncation.
    flipped[flipped.size() / 2] ^= 0x55;
    /* A fault in the data decoded before the damage is the one reported,
     * whatever the read size (the zstd file is two frames, the second cut
     * short). */
    std::string faulty = "g,x\n1,2\n\"q\"z,3\n", rest;
    // Enough records after the fault that half of the compressed data still contains the
    // beginning, where the fault is.
    for (int row = 0; row < 20000; ++row) rest += std::to_string(row) + "," + std::to_string(row * 7) + "\n";
    const std::string faulty_gzip = gzip(faulty + rest), second_frame = zstd(rest);
    // The first frame is whole and holds the fault, the second breaks off, so reading ahead meets
    // the damage soon after the faulty record.
    const std::string faulty_zstd = zstd(faulty) + second_frame.substr(0, second_frame.size() / 2);
    const char* const AFTER_QUOTE = ":3:4: unexpected character after the closing quote of a field";
    const Damage DAMAGES[] = {
        {"gzip_truncated", packed_gzip.substr(0, packed_gzip.size() / 2), "the gzip data is truncated"},
        {"gzip_corrupt", flipped, "the gzip data is corrupt"},
        {"zstd_truncated", packed_zstd.substr(0, packed_zstd.size() / 2), "the zstd data is truncated"},
        {"gzip_truncated_after_a_fault", faulty_gzip.substr(0, faulty_gzip.size() / 2), AFTER_QUOTE},
        {"zstd_truncated_after_a_fault", faulty_zstd, AFTER_QUOTE},
    };
    // A large read decodes further ahead and may meet the damage before the records are split, yet
    // the earlier fault has to be the one reported.
    for (size_t read_size : {size_t{2} << 20, size_t{4096}}) {
        for (const Damage& damage : DAMAGES) {
            const std::string directory = fresh_directory();
            write_file(directory, "t.csv", damage.bytes);
            const Reading reading = read_text_at(directory + "/t.csv", read_size);
            EXPECT_FALSE(reading.ok) << damage.name;
            EXPECT_NE(reading.error.find(damage.error), std::string::npos)
                << damage.name << " (read size " << read_size << "): " << reading.error;
        }
    }
}

TEST(CsvInputForms, SeveralFilesWithOneHeader) {
    const std::string directory = fresh_directory();
    write_file(directory, "a.csv", "g,x\np,1\n");
    // This file has no final line end. Its last record must still end with the file and not run
    // into the next one.
    write_file(directory, "b.csv", "g,x\nqq,2\nr,3");
    write_file(directory, "c.csv", "g,x\n");
    write_file(directory, "d.csv", "g,y\ns,4\n");
    write_file(directory, "e.csv", "g,x\nt,u\n");
    const std::string a = directory + "/a.csv", b = directory + "/b.csv", c = directory + "/c.csv";
    // The order differs from that of the names, to show that rows follow the order given. c.csv
    // has a header alone and adds no rows.
    const Reading reading = read_paths({b, c, a});
    ASSERT_TRUE(reading.ok) << reading.error;
    EXPECT_EQ(reading.types, "c2 n");
    // The width of 2 comes from qq in the first file and applies to the rows of the others too, so
    // r and p get a blank.
    EXPECT_EQ(reading.rows, (std::vector<std::string>{"qq|2", "r |3", "p |1"}));

    // Opening compares the names in the headers and reports the first file as the one that set
    // them.
    const Reading mismatch = read_paths({a, directory + "/d.csv"});
    EXPECT_EQ(mismatch.error, directory + "/d.csv:1: column 2 of the header is \"y\", in " + a +
                                  " it is \"x\" (the files must have the same header)");
    /* every file's fields settle the types */
    const Reading typed = read_paths({a, directory + "/e.csv"});
    ASSERT_TRUE(typed.ok) << typed.error;
    // In the first file x is a number, but the u in the second makes it character for both.
    EXPECT_EQ(typed.types, "c1 c1");
    /* a fault in a later file names that file and its own line */
    write_file(directory, "f.csv", "g,x\ns,4\ns\n");
    // Lines are counted anew in each file: the short record is the third line of f.csv, whatever
    // came before it.
    EXPECT_EQ(read_paths({a, directory + "/f.csv"}).error,
              directory + "/f.csv:3:1: record has 1 field, the header has 2");

    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(sqxsum::expand_csv_glob(directory + "/[a-c].csv", &paths, &error)) << error;
    // The pattern leaves out d, e and f, and the matches come in the order of their names.
    EXPECT_EQ(paths, (std::vector<std::string>{a, b, c}));
    // A pattern without a match is an error and not an empty list of files.
    EXPECT_FALSE(sqxsum::expand_csv_glob(directory + "/*.tsv", &paths, &error));
    EXPECT_EQ(error, directory + "/*.tsv: no file matches the pattern");
}

}  // namespace
