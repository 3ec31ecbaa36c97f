/* result_writer - table, line, CSV and JSON output of result rows (formats
 * in result_writer.h).  The driver's consumer hands every output row to the
 * writer; values are read from the row at the planner's output layout.
 *
 * CSV and JSON are formatted by worker threads in batches and written in
 * result order.  A batch holds as many rows as fit in BATCH_BYTES (at least
 * one), so that wide rows do not make huge batches; at most two batches a
 * worker are in flight.  A row's text is written straight into its batch's
 * buffer, which has room for the row's longest text.  The table and line
 * formats are held until the widths are known, as the cells' text in one
 * arena.
 *
 * Numbers: whole numbers and missing values as number_text writes them
 * (whole numbers here without its 64-bit divisions, which are library calls
 * on this 32-bit target); other exact values from the shortest digits
 * (fmt's Dragonbox) laid out as the C++ library's shortest to_chars does
 * (fixed unless scientific is shorter, a two-digit exponent at least), a
 * few times faster; rounded values as printf's %.Ng does, by fmt.
 */
#include "result_writer.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

/* Header-only, with the full table of powers of ten: the compact table
 * rebuilds each power with two 64-by-64-bit products, which cost several
 * 32-bit multiplications each on this target.  (No other file includes
 * fmt, so the setting is the program's only one.) */
#define FMT_HEADER_ONLY
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include "csv_source.h"
#include "number_text.h"
#include "vifault.h"

namespace sqxsum {

std::string trimmed_text(const uint8_t* bytes, int32_t length) {
    int32_t end = length;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end));
}

namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void put_pair(char* p, uint32_t n) { memcpy(p, DIGIT_PAIRS + 2 * n, 2); }

/* Exactly four digits of n < 10^4, and eight of n < 10^8: the halves are
 * independent, so their divisions (multiplications by a reciprocal) overlap. */
inline void put_four(char* p, uint32_t n) {
    const uint32_t high = n / 100u;
    put_pair(p, high);
    put_pair(p + 2, n - high * 100u);
}

inline void put_eight(char* p, uint32_t n) {
    const uint32_t high = n / 10000u;
    put_four(p, high);
    put_four(p + 4, n - high * 10000u);
}

/* The number of decimal digits of n. */
inline int32_t digit_count(uint32_t n) {
    int32_t count = 1;
    if (n >= 100000000u) count += 8, n /= 100000000u;
    if (n >= 10000u) count += 4, n /= 10000u;
    if (n >= 100u) count += 2, n /= 100u;
    return n >= 10u ? count + 1 : count;
}

/* The `count` digits of n (count = digit_count(n)) at p. */
inline void put_digits(char* p, uint32_t n, int32_t count) {
    if (count >= 9) {
        const uint32_t top = n / 100000000u;
        put_eight(p + count - 8, n - top * 100000000u);
        if (count == 10)
            put_pair(p, top);
        else
            *p = static_cast<char>('0' + top);
        return;
    }
    if (count >= 4) {
        const uint32_t top = n / 10000u;
        put_four(p + count - 4, n - top * 10000u);
        n = top;
        count -= 4;
        if (count == 4) {
            put_four(p, n);
            return;
        }
    }
    if (count == 3) {
        const uint32_t top = n / 100u;
        *p = static_cast<char>('0' + top);
        put_pair(p + 1, n - top * 100u);
    } else if (count == 2) {
        put_pair(p, n);
    } else if (count == 1) {
        *p = static_cast<char>('0' + n);
    }
}

/* Writes n < 2^57 in decimal at p; returns the end.  A 64-bit division is a
 * library call on this target: the quotient by 10^8 is floor(n * K / 2^64)
 * with K = floor(2^64 / 10^8), made of 32-bit products.  As K is short of
 * 2^64 / 10^8 by less than one, the estimate is short of the quotient by
 * less than n / 2^64 < 1, so at most one step corrects it; the remainder is
 * then below 2 * 10^8, exact in 32-bit arithmetic. */
inline char* put_decimal(char* p, uint64_t n) {
    const uint32_t h = static_cast<uint32_t>(n >> 32), l = static_cast<uint32_t>(n);
    if (h == 0 && l < 100000000u) {
        const int32_t count = digit_count(l);
        put_digits(p, l, count);
        return p + count;
    }
    constexpr uint32_t K_HIGH = 42, K_LOW = 0xF31DC461u; /* K = 184467440737 */
    /* floor(n * K / 2^32) = h * K + floor(l * K / 2^32), below 2^63 */
    const uint64_t scaled = (uint64_t{h * K_HIGH} << 32) + uint64_t{h} * K_LOW + uint64_t{l} * K_HIGH +
                            ((uint64_t{l} * K_LOW) >> 32);
    uint32_t quotient = static_cast<uint32_t>(scaled >> 32); /* below 2^31 */
    uint32_t remainder = l - quotient * 100000000u;
    if (remainder >= 100000000u) remainder -= 100000000u, ++quotient;
    const int32_t count = digit_count(quotient);
    put_digits(p, quotient, count);
    put_eight(p + count, remainder);
    return p + count + 8;
}

/* Writes the shortest digits of the finite nonzero `value` as the C++
 * library's shortest to_chars: fixed notation unless scientific is shorter
 * (a tie goes to fixed), exponents of at least two digits.  The digits are
 * made once in a scratch buffer and moved into place by fixed-size copies,
 * which may write up to 40 bytes at `out`. */
inline size_t write_shortest(double value, bool negative, char* out) {
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    char digits[48];
    const int32_t count = static_cast<int32_t>(put_decimal(digits, decimal.significand) - digits); /* <= 17 */
    const int32_t exponent = decimal.exponent; /* value = digits * 10^exponent */
    const int32_t scientific_exponent = exponent + count - 1;
    const int32_t magnitude = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
    const int32_t exponent_digits = magnitude >= 100 ? 3 : 2;
    const int32_t scientific_length = count + (count > 1 ? 1 : 0) + 2 + exponent_digits;
    int32_t fixed_length;
    if (exponent >= 0)
        fixed_length = count + exponent;
    else if (-exponent < count)
        fixed_length = count + 1;
    else
        fixed_length = 2 + (-exponent - count) + count;
    if (fixed_length <= scientific_length && exponent > 0) {
        /* a whole number beyond 2^53 in fixed notation: the library writes
         * its exact digits, not the shortest ones padded with zeros */
        const auto result = std::to_chars(out, out + 40, value);
        return static_cast<size_t>(result.ptr - out);
    }
    char* p = out;
    if (negative) *p++ = '-';
    if (fixed_length <= scientific_length) {
        if (exponent == 0) {
            memcpy(p, digits, 20);
            p += count;
        } else if (-exponent < count) {
            const int32_t whole = count + exponent; /* 1 to 16 */
            memcpy(p, digits, 20);
            p += whole;
            *p++ = '.';
            memcpy(p, digits + whole, 20);
            p += count - whole;
        } else {
            /* fixed is chosen only with at most 4 zeros after the point */
            memcpy(p, "0.0000", 6);
            p += 2 + (-exponent - count);
            memcpy(p, digits, 20);
            p += count;
        }
    } else {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            memcpy(p, digits + 1, 20);
            p += count - 1;
        }
        *p++ = 'e';
        *p++ = scientific_exponent < 0 ? '-' : '+';
        if (exponent_digits == 3) {
            *p++ = static_cast<char>('0' + magnitude / 100);
            put_pair(p, static_cast<uint32_t>(magnitude % 100));
        } else {
            put_pair(p, static_cast<uint32_t>(magnitude));
        }
        p += 2;
    }
    return static_cast<size_t>(p - out);
}

/* write_number, inline for the writers. */
inline size_t put_number(uint64_t bits, int32_t digits, const char* missing_text, char* out) {
    if (is_missing_bits(bits)) return format_numeric_value(bits, out, missing_text);
    const bool negative = (bits >> 63) != 0;
    /* "whole" from the bits (a 64-bit integer conversion is a library call
     * on this target): below 2^53 and no fraction bits below the point */
    const int32_t exponent = static_cast<int32_t>((bits >> 52) & 0x7FF) - 1023;
    if ((bits << 1) == 0) {
        out[0] = '-';
        out[negative ? 1 : 0] = '0';
        return negative ? 2 : 1;
    }
    if (exponent >= 0 && exponent < 53) {
        const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
        const int32_t shift = 52 - exponent;
        if ((significand & ((uint64_t{1} << shift) - 1)) == 0) {
            char* p = out;
            if (negative) *p++ = '-';
            return static_cast<size_t>(put_decimal(p, significand >> shift) - out);
        }
    }
    double value;
    memcpy(&value, &bits, sizeof value);
    if (digits <= 0) return write_shortest(value, negative, out);
    /* printf's %.Ng, exactly rounded by fmt, several times faster than the C
     * library's printf; at most 24 bytes */
    return fmt::format_to_n(out, 40, "{:.{}g}", value, digits).size;
}

}  // namespace

size_t write_number(uint64_t bits, int32_t digits, const char* missing_text, char* out) {
    return put_number(bits, digits, missing_text, out);
}

namespace {

uint64_t numeric_bits(const uint8_t* row, const OutputColumn& column) {
    uint64_t bits = 0;
    if (column.length == 8) { /* a copy of fixed size, not a library call */
        memcpy(&bits, row + column.offset, 8);
        return bits;
    }
    /* a numeric of L bytes holds the L high bytes of the double */
    memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - column.length), row + column.offset,
           static_cast<size_t>(column.length));
    return bits;
}

/* The length of a character value without its trailing blanks. */
size_t trimmed_length(const uint8_t* bytes, int32_t length) {
    int32_t end = length;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    return static_cast<size_t>(end);
}

/* Copies a row: a short one word by word inline, where a library memcpy
 * call would cost more than the copy. */
inline void copy_row(uint8_t* to, const uint8_t* from, size_t length) {
    if (length > 64) {
        memcpy(to, from, length);
        return;
    }
    size_t i = 0;
    for (; i + 8 <= length; i += 8) memcpy(to + i, from + i, 8);
    for (; i < length; ++i) to[i] = from[i];
}

/* Display width: UTF-8 continuation bytes take no column. */
size_t display_width(const char* text, size_t length) {
    size_t width = 0;
    for (size_t i = 0; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
    return width;
}

}  // namespace

void TextBuffer::grow(size_t need) {
    if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
    const size_t target = std::max(need, capacity < 4096 ? 4096 : capacity + capacity / 2);
    std::unique_ptr<char[]> grown(new char[target]);
    if (size > 0) memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = target;
}

namespace {

/* Writes a CSV field (quoted when it holds a comma, a quote or a line end);
 * needs 2 * length + 2 bytes at p.  Returns the end. */
char* put_csv_field(char* p, const char* text, size_t length) {
    if (memchr(text, ',', length) == nullptr && memchr(text, '"', length) == nullptr &&
        memchr(text, '\n', length) == nullptr && memchr(text, '\r', length) == nullptr) {
        memcpy(p, text, length);
        return p + length;
    }
    *p++ = '"';
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '"') *p++ = '"';
        *p++ = text[i];
    }
    *p++ = '"';
    return p;
}

/* Length of the well-formed UTF-8 sequence at p[0, n), or 0 when p[0]
 * starts none (a stray continuation byte, an overlong form, a surrogate, a
 * code point beyond U+10FFFF or a truncated sequence). */
size_t utf8_sequence(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; /* range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

/* Writes text[0, length) as a JSON string: quotes, backslashes and control
 * characters escaped, and each byte that is not part of well-formed UTF-8
 * replaced by U+FFFD, so that the output is always valid JSON.  Needs
 * 6 * length + 2 bytes at p; returns the end. */
char* put_json_string(char* p, const char* text, size_t length) {
    *p++ = '"';
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = in[i];
        if (c >= 0x80) {
            const size_t sequence = utf8_sequence(in + i, length - i);
            if (sequence == 0) {
                memcpy(p, "\xEF\xBF\xBD", 3);
                p += 3;
                ++i;
            } else {
                memcpy(p, text + i, sequence);
                p += sequence;
                i += sequence;
            }
            continue;
        }
        switch (c) {
        case '"':
            *p++ = '\\';
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            *p++ = '\\';
            break;
        case '\n':
            *p++ = '\\';
            *p++ = 'n';
            break;
        case '\r':
            *p++ = '\\';
            *p++ = 'r';
            break;
        case '\t':
            *p++ = '\\';
            *p++ = 't';
            break;
        default:
            if (c < 0x20) {
                memcpy(p, "\\u00", 4);
                p[4] = "0123456789abcdef"[c >> 4];
                p[5] = "0123456789abcdef"[c & 15];
                p += 6;
            } else {
                *p++ = static_cast<char>(c);
            }
        }
        ++i;
    }
    *p++ = '"';
    return p;
}

/* Appends a value for display: a line end inside it as \n (\r for CR), so
 * that a cell stays on its line. */
void append_display_text(std::string* out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            out->append("\\n");
        else if (text[i] == '\r')
            out->append("\\r");
        else
            out->push_back(text[i]);
    }
}

const char* const NO_MEMORY = "no memory for the output";

/* Table and line: every cell is formatted at once into one arena (a row of
 * n cells adds n offsets), widths are tracked, and the lines are made at
 * the end. */
class HeldWriter : public ResultWriter {
public:
    HeldWriter(const OutputSettings& settings, FILE* out)
        : out_(out),
          line_format_(settings.format == OutputFormat::LINE),
          digits_(settings.digits < 0 ? DISPLAY_DIGITS : settings.digits),
          null_given_(settings.null_given),
          null_text_(settings.null_text) {}
    bool begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        for (const OutputColumn& column : columns) {
            std::string name;
            append_display_text(&name, column.name.data(), column.name.size());
            widths_.push_back(display_width(name.data(), name.size()));
            names_.push_back(name);
        }
        return true;
    }
    bool row(const uint8_t* row) override {
        try {
            for (size_t i = 0; i < columns_.size(); ++i) {
                const OutputColumn& column = columns_[i];
                const size_t start = arena_.size();
                if (start + static_cast<size_t>(column.length) * 2 + 64 > arena_.capacity() &&
                    vifaulthit(VI_FAULT_ALLOC))
                    throw std::bad_alloc();
                if (column.type == VALUE_TYPE_NUMERIC) {
                    const uint64_t bits = numeric_bits(row, column);
                    if (null_given_ && is_missing_bits(bits)) {
                        append_display_text(&arena_, null_text_.data(), null_text_.size());
                    } else {
                        char text[64];
                        arena_.append(text, write_number(bits, digits_, nullptr, text));
                    }
                } else {
                    const size_t length = trimmed_length(row + column.offset, column.length);
                    if (length == 0 && null_given_)
                        append_display_text(&arena_, null_text_.data(), null_text_.size());
                    else
                        append_display_text(&arena_, reinterpret_cast<const char*>(row + column.offset),
                                            length);
                }
                ends_.push_back(arena_.size());
                widths_[i] =
                    std::max(widths_[i], display_width(arena_.data() + start, arena_.size() - start));
            }
            return true;
        } catch (const std::bad_alloc&) {
            error_ =
                std::string(NO_MEMORY) + " (the table holds every row until the end; --format csv streams)";
            return false;
        }
    }
    bool end() override {
        try {
            if (line_format_)
                write_lines();
            else
                write_table();
            return true;
        } catch (const std::bad_alloc&) {
            error_ = NO_MEMORY;
            return false;
        }
    }

private:
    void write_table() {
        std::string line;
        for (size_t i = 0; i < columns_.size(); ++i) append(&line, names_[i].data(), names_[i].size(), i);
        emit(&line);
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) line += "  ";
            line.append(widths_[i], '-');
        }
        emit(&line);
        size_t start = 0;
        for (size_t cell = 0; cell < ends_.size(); ++cell) {
            const size_t column = cell % columns_.size();
            append(&line, arena_.data() + start, ends_[cell] - start, column);
            start = ends_[cell];
            if (column + 1 == columns_.size()) emit(&line);
        }
    }
    void write_lines() {
        size_t name_width = 0;
        for (size_t i = 0; i < columns_.size(); ++i)
            name_width = std::max(name_width, display_width(names_[i].data(), names_[i].size()));
        std::string line;
        size_t start = 0;
        for (size_t cell = 0; cell < ends_.size(); ++cell) {
            const size_t column = cell % columns_.size();
            if (column == 0 && cell > 0) emit(&line);
            line += names_[column];
            line.append(name_width - display_width(names_[column].data(), names_[column].size()), ' ');
            line += " = ";
            line.append(arena_.data() + start, ends_[cell] - start);
            start = ends_[cell];
            emit(&line);
        }
    }
    void append(std::string* line, const char* text, size_t length, size_t column) {
        const bool right = columns_[column].type == VALUE_TYPE_NUMERIC;
        if (column > 0) *line += "  ";
        const size_t pad = widths_[column] - display_width(text, length);
        if (right) line->append(pad, ' ');
        line->append(text, length);
        if (!right) line->append(pad, ' ');
    }
    void emit(std::string* line) {
        while (!line->empty() && line->back() == ' ') line->pop_back();
        line->push_back('\n');
        fwrite(line->data(), 1, line->size(), out_);
        line->clear();
    }
    FILE* out_;
    bool line_format_;
    int32_t digits_;
    bool null_given_;
    std::string null_text_;
    std::vector<OutputColumn> columns_;
    std::vector<std::string> names_; /* for display */
    std::vector<size_t> widths_;
    std::string arena_;        /* every cell's text, end to end */
    std::vector<size_t> ends_; /* end of each cell in the arena */
};

/* CSV and JSON: rows are copied into batches, which worker threads format,
 * and the formatted batches are written in order.  A result of one batch
 * or less, or any result with one thread (CsvTable::threads), is formatted
 * in the calling thread. */
class StreamingWriter : public ResultWriter {
public:
    StreamingWriter(const OutputSettings& settings, FILE* out)
        : out_(out),
          digits_(settings.digits < 0 ? 0 : settings.digits),
          null_given_(settings.null_given),
          null_text_(settings.null_text) {}
    /* The workers call the derived formats: each derived writer stops them
     * in its own destructor, before its part of the object is gone. */
    ~StreamingWriter() override { stop(); }

    bool begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        row_length_ = 1;
        for (const OutputColumn& column : columns)
            row_length_ = std::max<size_t>(row_length_, static_cast<size_t>(column.offset + column.length));
        batch_rows_ = std::max<size_t>(1, BATCH_BYTES / row_length_);
        try {
            TextBuffer head;
            header(&head);
            return put(head);
        } catch (const std::bad_alloc&) {
            error_ = NO_MEMORY;
            return false;
        }
    }
    bool row(const uint8_t* row) override {
        if (pending_.empty() && !make_pending()) return false;
        copy_row(pending_.data() + pending_rows_ * row_length_, row, row_length_);
        if (++pending_rows_ == batch_rows_) return submit();
        return true;
    }
    /* Rows laid out at `stride` bytes are copied a batch's share at a time
     * (in one piece when they are packed at the row length). */
    bool rows(const uint8_t* rows, size_t count, size_t stride) override {
        while (count > 0) {
            if (pending_.empty() && !make_pending()) return false;
            const size_t take = std::min(count, batch_rows_ - pending_rows_);
            uint8_t* to = pending_.data() + pending_rows_ * row_length_;
            if (stride == row_length_) {
                memcpy(to, rows, take * row_length_);
            } else {
                for (size_t i = 0; i < take; ++i)
                    copy_row(to + i * row_length_, rows + i * stride, row_length_);
            }
            rows += take * stride;
            count -= take;
            pending_rows_ += take;
            if (pending_rows_ == batch_rows_ && !submit()) return false;
        }
        return true;
    }
    bool end() override {
        if (batches_submitted_ == 0) {
            /* small result: no threads */
            try {
                TextBuffer text;
                format_batch(pending_, pending_rows_, rows_submitted_, &text);
                if (!put(text)) return false;
            } catch (const std::bad_alloc&) {
                return fail(NO_MEMORY);
            }
            rows_written_ += pending_rows_;
        } else {
            if (pending_rows_ > 0 && !submit()) return false;
            if (!write_ready(true)) return false;
            stop();
        }
        try {
            TextBuffer tail;
            footer(rows_written_, &tail);
            if (!put(tail)) return false;
        } catch (const std::bad_alloc&) {
            return fail(NO_MEMORY);
        }
        return true;
    }

    bool formats_text() const override { return true; }
    void format_rows(const uint8_t* rows, size_t count, size_t stride, uint64_t first_index,
                     TextBuffer* text) const override {
        for (size_t i = 0; i < count; ++i) format_row(rows + i * stride, first_index + i, text);
    }
    /* The text follows the rows given so far: their batches are written
     * first. */
    bool text(const char* text, size_t size, uint64_t count) override {
        if (pending_rows_ > 0 && !submit()) return false;
        if (!write_ready(true)) return false;
        if (size > 0) fwrite(text, 1, size, out_);
        if (ferror(out_)) {
            write_failed_ = true;
            return fail("cannot write the output");
        }
        rows_submitted_ += count;
        rows_written_ += count;
        return true;
    }

protected:
    virtual void header(TextBuffer* text) = 0;
    virtual void footer(uint64_t rows, TextBuffer* text) = 0;
    /* Appends the text of one row, the row_index-th of the result. */
    virtual void format_row(const uint8_t* row, uint64_t row_index, TextBuffer* text) const = 0;
    const std::vector<OutputColumn>& columns() const { return columns_; }

    /* Writes a numeric value at p (NUMBER_ROOM bytes, or the length of
     * `missing`); `missing` (when not null) replaces every missing kind. */
    char* put_value(char* p, uint64_t bits, const char* missing, size_t missing_length) const {
        if (missing != nullptr && is_missing_bits(bits)) {
            memcpy(p, missing, missing_length);
            return p + missing_length;
        }
        return p + put_number(bits, digits_, nullptr, p);
    }
    const char* null_text() const { return null_given_ ? null_text_.c_str() : nullptr; }
    /* Ends the formatting threads (idempotent). */
    void stop_workers() { stop(); }

private:
    static constexpr size_t BATCH_BYTES = 256 * 1024;

    struct Batch {
        std::vector<uint8_t> rows;
        size_t count = 0;
        uint64_t first_row = 0;
        TextBuffer text;
        bool formatted = false;
        bool failed = false; /* no memory for its text */
    };

    bool fail(const std::string& message) {
        if (error_.empty()) error_ = message;
        stop();
        return false;
    }

    /* Writes text; a failed write ends the output at once (the caller
     * reports it when it closes the stream). */
    bool put(const TextBuffer& text) {
        if (text.size > 0) fwrite(text.bytes.get(), 1, text.size, out_);
        if (!ferror(out_)) return true;
        write_failed_ = true;
        return fail("cannot write the output");
    }

    /* The batch of rows being filled. */
    bool make_pending() {
        if (vifaulthit(VI_FAULT_ALLOC)) return fail(std::string(NO_MEMORY) + " batch");
        try {
            pending_.resize(batch_rows_ * row_length_);
        } catch (const std::bad_alloc&) {
            return fail(std::string(NO_MEMORY) + " batch");
        }
        return true;
    }

    void format_batch(const std::vector<uint8_t>& rows, size_t count, uint64_t first_row,
                      TextBuffer* text) const {
        for (size_t i = 0; i < count; ++i) format_row(rows.data() + i * row_length_, first_row + i, text);
    }

    void work() {
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_ || queue_.empty()) return;
                batch = queue_.front();
                queue_.erase(queue_.begin());
            }
            bool failed = false;
            try {
                if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
                format_batch(batch->rows, batch->count, batch->first_row, &batch->text);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch->formatted = true;
                batch->failed = failed;
            }
            done_.notify_all();
        }
    }

    bool start_workers() {
        const size_t count = static_cast<size_t>(CsvTable::threads());
        window_ = 2 * count;
        for (size_t i = 0; i < count; ++i) {
            try {
                if (vifaulthit(VI_FAULT_THREAD))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error& error) {
                return fail(std::string("cannot start an output thread: ") + error.what());
            } catch (const std::bad_alloc&) {
                return fail(std::string(NO_MEMORY) + " thread");
            }
        }
        return true;
    }

    bool submit() {
        if (CsvTable::threads() <= 1) { /* one thread: format and write here */
            try {
                text_.size = 0;
                format_batch(pending_, pending_rows_, rows_submitted_, &text_);
            } catch (const std::bad_alloc&) {
                return fail(NO_MEMORY);
            }
            if (!put(text_)) return false;
            rows_submitted_ += pending_rows_;
            rows_written_ += pending_rows_;
            pending_rows_ = 0;
            ++batches_submitted_;
            return true;
        }
        if (workers_.empty() && !start_workers()) return false;
        std::unique_ptr<Batch> batch;
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
            batch->text.size = 0;
            batch->formatted = false;
        } else {
            if (vifaulthit(VI_FAULT_ALLOC)) return fail(std::string(NO_MEMORY) + " batch");
            try {
                batch = std::make_unique<Batch>();
            } catch (const std::bad_alloc&) {
                return fail(std::string(NO_MEMORY) + " batch");
            }
        }
        batch->rows.swap(pending_); /* pending_ takes the spare's rows, or none */
        batch->count = pending_rows_;
        batch->first_row = rows_submitted_;
        rows_submitted_ += pending_rows_;
        pending_rows_ = 0;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(batch.get());
            in_order_.push_back(std::move(batch));
        } catch (const std::bad_alloc&) {
            return fail(NO_MEMORY);
        }
        ++batches_submitted_;
        work_ready_.notify_one();
        if (!write_ready(false)) return false;
        /* bounded memory: wait while too many batches are in flight */
        while (in_order_.size() > window_)
            if (!write_ready(true, 1)) return false;
        return true;
    }

    /* Writes the formatted batches at the head of the order; with `wait`,
     * waits for them (all, or until `at_least` were written). */
    bool write_ready(bool wait, size_t at_least = SIZE_MAX) {
        size_t written = 0;
        while (!in_order_.empty() && written < at_least) {
            Batch* head = in_order_.front().get();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!head->formatted) {
                    if (!wait) return true;
                    done_.wait(lock, [head] { return head->formatted; });
                }
            }
            if (head->failed) return fail(std::string(NO_MEMORY) + " text");
            if (!put(head->text)) return false;
            rows_written_ += head->count;
            spare_.push_back(std::move(in_order_.front())); /* its buffers serve again */
            in_order_.erase(in_order_.begin());
            ++written;
        }
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    FILE* out_;
    int32_t digits_;
    bool null_given_;
    std::string null_text_;
    std::vector<OutputColumn> columns_;
    size_t row_length_ = 1;
    size_t batch_rows_ = 1;
    /* What the calling thread changes at every row starts on a cache line
     * of its own: the workers read the settings above for every value they
     * format, and sharing a line with them would stall each read. */
    alignas(64) std::vector<uint8_t> pending_; /* rows of the batch being filled */
    size_t pending_rows_ = 0;
    TextBuffer text_; /* one thread: the text of a batch */
    uint64_t rows_submitted_ = 0;
    uint64_t rows_written_ = 0;
    uint64_t batches_submitted_ = 0;
    size_t window_ = 0;
    std::vector<std::unique_ptr<Batch>> in_order_; /* submitted, not yet written, in result order */
    std::vector<std::unique_ptr<Batch>> spare_;    /* written batches kept for reuse */
    std::vector<Batch*> queue_;                    /* submitted, not yet taken by a worker */
    std::vector<std::thread> workers_;
    alignas(64) std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable done_;
    bool stopping_ = false;
};

/* Room for one number's text (write_number writes up to 40 bytes). */
constexpr size_t NUMBER_ROOM = 40;

class CsvWriter final : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;
    ~CsvWriter() override { stop_workers(); }

protected:
    void header(TextBuffer* text) override {
        if (null_text() != nullptr) {
            const size_t length = strlen(null_text());
            std::string field(2 * length + 2, '\0');
            field.resize(
                static_cast<size_t>(put_csv_field(field.data(), null_text(), length) - field.data()));
            null_field_ = field;
        }
        /* room for the widest row: every value at its longest */
        row_room_ = columns().size() + 1;
        for (const OutputColumn& column : columns())
            row_room_ += std::max(
                column.type == VALUE_TYPE_NUMERIC ? NUMBER_ROOM : 2 * static_cast<size_t>(column.length) + 2,
                null_field_.size());
        for (size_t i = 0; i < columns().size(); ++i) {
            const std::string& name = columns()[i].name;
            char* p = text->room(2 * name.size() + 3);
            if (i > 0) *p++ = ',';
            text->end_at(put_csv_field(p, name.data(), name.size()));
        }
        text->append("\n", 1);
    }
    void footer(uint64_t, TextBuffer*) override {}
    void format_row(const uint8_t* row, uint64_t, TextBuffer* text) const override {
        const char* missing = null_text() != nullptr ? null_field_.c_str() : nullptr;
        char* p = text->room(row_room_);
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) *p++ = ',';
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                p = put_value(p, numeric_bits(row, column), missing, null_field_.size());
            } else {
                const char* value = reinterpret_cast<const char*>(row + column.offset);
                const size_t length = trimmed_length(row + column.offset, column.length);
                if (length == 0 && missing != nullptr) {
                    memcpy(p, missing, null_field_.size());
                    p += null_field_.size();
                } else {
                    p = put_csv_field(p, value, length);
                }
            }
        }
        *p++ = '\n';
        text->end_at(p);
    }

private:
    std::string null_field_; /* the null text as a CSV field */
    size_t row_room_ = 0;
};

class JsonWriter final : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;
    ~JsonWriter() override { stop_workers(); }

protected:
    void header(TextBuffer* text) override {
        keys_.clear();
        row_room_ = 8;
        for (const OutputColumn& column : columns()) {
            std::string key(6 * column.name.size() + 4, '\0');
            char* end = put_json_string(key.data(), column.name.data(), column.name.size());
            *end++ = ':';
            *end++ = ' ';
            key.resize(static_cast<size_t>(end - key.data()));
            keys_.push_back(key);
            row_room_ += 2 + key.size() +
                         (column.type == VALUE_TYPE_NUMERIC ? NUMBER_ROOM
                                                            : 6 * static_cast<size_t>(column.length) + 2);
        }
        text->append("[", 1);
    }
    void footer(uint64_t rows, TextBuffer* text) override {
        if (rows == 0)
            text->append("]\n", 2);
        else
            text->append("\n]\n", 3);
    }
    void format_row(const uint8_t* row, uint64_t row_index, TextBuffer* text) const override {
        char* p = text->room(row_room_);
        if (row_index == 0) {
            memcpy(p, "\n  {", 4);
            p += 4;
        } else {
            memcpy(p, ",\n  {", 5);
            p += 5;
        }
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) {
                memcpy(p, ", ", 2);
                p += 2;
            }
            memcpy(p, keys_[i].data(), keys_[i].size());
            p += keys_[i].size();
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC)
                p = put_value(p, numeric_bits(row, column), "null", 4);
            else
                p = put_json_string(p, reinterpret_cast<const char*>(row + column.offset),
                                    trimmed_length(row + column.offset, column.length));
        }
        *p++ = '}';
        text->end_at(p);
    }

private:
    std::vector<std::string> keys_;
    size_t row_room_ = 0;
};

}  // namespace

std::unique_ptr<ResultWriter> make_result_writer(const OutputSettings& settings, FILE* out) {
    switch (settings.format) {
    case OutputFormat::CSV:
        return std::make_unique<CsvWriter>(settings, out);
    case OutputFormat::JSON:
        return std::make_unique<JsonWriter>(settings, out);
    case OutputFormat::TABLE:
    case OutputFormat::LINE:
        break;
    }
    return std::make_unique<HeldWriter>(settings, out);
}

}  // namespace sqxsum
