/* fuzz_csv - the CSV reader on arbitrary bytes.
 *
 * Each input is read as a file in several ways that must agree: in one
 * thread with the whole file in one buffer (inputs are at most 20000
 * bytes), and in three threads with the smallest buffers and chunks (so
 * that records, quotes and line ends fall across buffer refills and chunk
 * cuts).  They must give the same column types, the same rows and the same
 * error with the same place.  A reading that uses no column must count
 * the same records.  A text without CR must read the same with its record
 * ends written as CR LF or as CR, and with a line end added after its last
 * record.  Short inputs are also read repeated end to end, so that they
 * span several chunks.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "csv_source.h"
#include "fuzz_support.h"
#include "number_text.h"

using sqxsum::CsvReader;
using sqxsum::CsvSlot;
using sqxsum::CsvTable;

namespace {

struct Reading {
    std::string error; /* "" when the whole file was read */
    std::string types;
    std::vector<std::string> rows;
    uint64_t surveyed_records = 0;
    char delimiter = 0; /* as detected; 0 when the file could not be read */
};

/* Reads `path` with every column used (or none), one row a line. */
Reading read_file(const std::string& path, int32_t threads, size_t buffer, bool use_columns) {
    CsvTable::set_threads(threads);
    CsvTable::set_read_size(buffer);
    CsvTable::set_chunk_size(buffer);
    Reading reading;
    CsvTable table;
    const bool opened = table.open(path, &reading.error);
    reading.delimiter = table.delimiter(); /* (detected also when the header is refused) */
    if (!opened) return reading;
    for (auto& column : table.columns()) column.used = use_columns;
    if (!table.survey(nullptr, &reading.error)) return reading;
    reading.surveyed_records = table.record_count();
    std::vector<CsvSlot> slots;
    const int32_t offset = sqxsum::csv_used_column_slots(table, &slots);
    for (const CsvSlot& slot : slots)
        reading.types +=
            slot.type == sqxsum::VALUE_TYPE_NUMERIC ? "n " : "c" + std::to_string(slot.length) + " ";
    CsvReader reader(table, slots, offset);
    std::vector<uint8_t> row(static_cast<size_t>(offset) + 1);
    int got;
    while ((got = reader.next(row.data())) == 1) {
        std::string line;
        for (const CsvSlot& slot : slots) {
            if (slot.type == sqxsum::VALUE_TYPE_NUMERIC) {
                uint64_t bits;
                memcpy(&bits, row.data() + slot.offset, 8);
                char text[32];
                line.append(text, sqxsum::format_numeric_value(bits, text));
            } else {
                line.append(reinterpret_cast<const char*>(row.data()) + slot.offset,
                            static_cast<size_t>(slot.length));
            }
            line.push_back('|');
        }
        reading.rows.push_back(line);
    }
    if (got < 0) reading.error = reader.error();
    return reading;
}

std::string describe(const char* how, const Reading& reading) {
    std::string text = std::string(how) + ": error \"" + reading.error + "\", types \"" +
                       reading.types.substr(0, 200) + "\", " + std::to_string(reading.rows.size()) + " rows";
    for (size_t i = 0; i < reading.rows.size() && i < 5; ++i) text += "\n  " + reading.rows[i].substr(0, 200);
    return text;
}

void compare(const Reading& one, const Reading& many) {
    if (one.error != many.error || one.types != many.types || one.rows != many.rows)
        oracle_failure("one thread and three threads disagree\n" + describe("one thread", one) + "\n" +
                       describe("three threads", many));
    if (one.error.empty() && one.surveyed_records != one.rows.size())
        oracle_failure("the survey counted " + std::to_string(one.surveyed_records) +
                       " records, the read gave " + std::to_string(one.rows.size()));
}

void check_file(const std::string& path, bool also_count) {
    const Reading one = read_file(path, 1, 1u << 16, true);
    const Reading many = read_file(path, 3, 4096, true);
    compare(one, many);
    if (!also_count) return;
    const Reading counted = read_file(path, 3, 4096, false);
    if (one.error.empty() && counted.error.empty() && counted.rows.size() != one.rows.size())
        oracle_failure("reading no column gave " + std::to_string(counted.rows.size()) +
                       " rows, all columns " + std::to_string(one.rows.size()));
}

/* The text with each record end (an LF outside quoted fields) written as
 * `line_end`; *ends_quoted tells whether the text ends inside a quoted
 * field.  Quotes open a field only at its start (after `delimiter`), as
 * the reader has it. */
std::string with_line_ends(const std::string& text, const char* line_end, char delimiter, bool* ends_quoted) {
    std::string out;
    bool field_start = true, quoted = false;
    /* (a byte order mark is not part of the first field) */
    const size_t mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out.append(text, 0, mark);
    for (size_t i = mark; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                out.push_back(text[i++]);
            else if (c == '"')
                quoted = false;
            out.push_back(c);
        } else if (c == '\n') {
            out += line_end;
            field_start = true;
        } else {
            quoted = c == '"' && field_start;
            field_start = c == delimiter;
            out.push_back(c);
        }
    }
    *ends_quoted = quoted;
    return out;
}

/* Record ends may be LF, CR LF or CR, and the last record may lack one: a
 * text without CR reads the same in each form. */
void check_line_ends(const std::string& path, const std::string& text) {
    if (text.find('\r') != std::string::npos) return;
    /* A text that starts like gzip or zstd data is read as such: changing
     * its bytes changes the compressed stream, not its record ends. */
    if (text.compare(0, 2, "\x1f\x8b") == 0 || text.compare(0, 4, "\x28\xb5\x2f\xfd") == 0) return;
    bool ends_quoted = false;
    const Reading plain = read_file(path, 1, 1u << 16, true);
    struct Form {
        const char* name;
        std::string text;
    };
    /* (the delimiter detected does not depend on the form of the record
     * ends; a file that did not open is split at commas) */
    const char delimiter = plain.delimiter != 0 ? plain.delimiter : ',';
    std::vector<Form> forms = {{"CR LF record ends", with_line_ends(text, "\r\n", delimiter, &ends_quoted)},
                               {"CR record ends", with_line_ends(text, "\r", delimiter, &ends_quoted)}};
    /* (a text of a byte order mark alone is an empty file, that mark and a
     * line end a header with an empty name) */
    const bool empty = text.empty() || text == "\xEF\xBB\xBF";
    if (!ends_quoted && !empty && text.back() != '\n') forms.push_back({"a final LF", text + "\n"});
    for (const Form& form : forms) {
        write_bytes(path, reinterpret_cast<const uint8_t*>(form.text.data()), form.text.size());
        const Reading other = read_file(path, 1, 1u << 16, true);
        if (other.error != plain.error || other.types != plain.types || other.rows != plain.rows)
            oracle_failure(std::string("the file reads differently with ") + form.name + "\n" +
                           describe("LF", plain) + "\n" + describe(form.name, other));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratch_directory() + "/input.csv";
    write_bytes(path, data, size);
    check_file(path, true);
    check_line_ends(path, std::string(reinterpret_cast<const char*>(data), size));
    write_bytes(path, data, size);
    if (size > 0 && size < 4096) {
        /* just over two chunks: the least that is surveyed in parallel */
        std::vector<uint8_t> repeated;
        while (repeated.size() <= 2 * 4096) repeated.insert(repeated.end(), data, data + size);
        write_bytes(path, repeated.data(), repeated.size());
        check_file(path, false);
    }
    return 0;
}
