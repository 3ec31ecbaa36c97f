/* result_writer.h - the output formats of sqxsum.
 *
 *   table  aligned columns under a header line and a rule; numbers right
 *          aligned, text left aligned; missing values as "." (".A" to ".Z"
 *          for the special ones); rows are held until the end for the
 *          widths; a line end inside a value is shown as \n (\r for CR)
 *   line   one "name = value" line per column, names aligned, a blank line
 *          between rows; values as in the table
 *   csv    a header row, then one record per row: numbers in the shortest
 *          form that reads back to the same double, missing values as "."
 *          or ".A", character values without trailing blanks, quoted when
 *          they hold a comma, a quote or a line end
 *   json   an array of objects, one per row, keys in column order; missing
 *          numbers (of every kind) are null, character values strings
 *          (trailing blanks dropped, a blank value "")
 *
 * Numbers: whole numbers below 2^53 are always written in full.  Other
 * numbers are rounded to `digits` significant digits (trailing zeros
 * dropped, an exponent below 1e-4 or from 10^digits on), or written in the
 * shortest form that reads back to the same double when digits is 0.  The
 * table and line formats default to 10 digits, CSV and JSON to the exact
 * form.  With a null text, every missing value (numeric of any kind, or a
 * blank character value) is written as that text, except in JSON.
 *
 * Bytes of character values pass through unchanged (invalid UTF-8 too),
 * except that JSON escapes quotes, backslashes and control characters and
 * replaces each byte that is not part of well-formed UTF-8 by U+FFFD.
 *
 * Running out of memory or of threads while formatting does not abort:
 * row() or end() returns false and error() says what ran out.
 */
#ifndef SQXSUM_RESULT_WRITER_H
#define SQXSUM_RESULT_WRITER_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "planner.h"

namespace sqxsum {

enum class OutputFormat { TABLE, CSV, JSON, LINE };

constexpr int32_t DISPLAY_DIGITS = 10; /* table and line default */
constexpr int32_t MAX_DIGITS = 17;     /* enough for every double */

struct OutputSettings {
    OutputFormat format = OutputFormat::TABLE;
    int32_t digits = -1;     /* -1: the format's default; 0: exact; else 1..MAX_DIGITS */
    bool null_given = false; /* write every missing value as null_text */
    std::string null_text;
};

/* A growable text buffer whose new bytes are left uninitialized, so that a
 * row's worst-case room costs nothing until it is written. */
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;

    /* Room for n more bytes at the end; throws bad_alloc. */
    char* room(size_t n) {
        if (capacity - size < n) grow(size + n);
        return bytes.get() + size;
    }
    /* Ends the text at p, inside the room last given. */
    void end_at(const char* p) { size = static_cast<size_t>(p - bytes.get()); }
    void append(const char* text, size_t length) {
        memcpy(room(length), text, length);
        size += length;
    }
    void grow(size_t need);
};

class ResultWriter {
public:
    virtual ~ResultWriter() = default;
    virtual bool begin(const std::vector<OutputColumn>& columns) = 0;
    virtual bool row(const uint8_t* row) = 0;
    /* The same as row() for each of `count` rows that lie `stride` bytes
     * apart: the streaming formats copy them in bulk. */
    virtual bool rows(const uint8_t* rows, size_t count, size_t stride) {
        for (size_t i = 0; i < count; ++i)
            if (!row(rows + i * stride)) return false;
        return true;
    }
    /* Whether format_rows and text() serve (the streaming formats). */
    virtual bool formats_text() const { return false; }
    /* Appends to `text` the bytes that row() would write for `count` rows
     * `stride` bytes apart, the result's rows from `first_index` on.
     * Callable after begin from several threads at once, each with its
     * own text; throws bad_alloc. */
    virtual void format_rows(const uint8_t*, size_t, size_t, uint64_t, TextBuffer*) const {}
    /* Writes `size` bytes of format_rows text that hold the next `count`
     * rows of the result. */
    virtual bool text(const char*, size_t, uint64_t) { return false; }
    virtual bool end() = 0;
    /* What failed when begin, row or end returned false. */
    const std::string& error() const { return error_; }
    /* True when that was a write of the output stream (its error flag is
     * set; whoever closes the stream reports it). */
    bool write_failed() const { return write_failed_; }

protected:
    std::string error_;
    bool write_failed_ = false;
};

std::unique_ptr<ResultWriter> make_result_writer(const OutputSettings& settings, FILE* out);

/* A character value without its trailing blanks. */
std::string trimmed_text(const uint8_t* bytes, int32_t length);

/* Writes a numeric value as the writers do with `digits` (0: the shortest
 * exact form) and `missing_text` (null: "." and ".A" to ".Z"); returns the
 * length.  `out` must hold 40 bytes plus the missing text. */
size_t write_number(uint64_t bits, int32_t digits, const char* missing_text, char* out);

}  // namespace sqxsum

#endif
