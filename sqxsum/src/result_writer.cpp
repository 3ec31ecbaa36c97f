/* result_writer - table, line, CSV and JSON output of result rows (formats
 * in result_writer.h).  The driver's consumer hands every output row to the
 * writer; values are read from the row at the planner's output layout.
 *
 * CSV and JSON are formatted by worker threads in batches and written in
 * result order.  A batch holds as many rows as fit in BATCH_BYTES (at least
 * one), so that wide rows do not make huge batches; at most two batches a
 * worker are in flight.  The table and line formats are held until the
 * widths are known, as the cells' text in one arena.
 *
 * Numbers: whole numbers and missing values as number_text writes them;
 * other exact values from the shortest digits (fmt's Dragonbox) laid out as
 * the C++ library's shortest to_chars does (fixed unless scientific is
 * shorter, a two-digit exponent at least), a few times faster on this
 * 32-bit target; rounded values as printf's %.Ng.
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

#define FMT_HEADER_ONLY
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

/* Writes the shortest digits of the finite nonzero `value` as the C++
 * library's shortest to_chars: fixed notation unless scientific is shorter
 * (a tie goes to fixed), exponents of at least two digits. */
size_t write_shortest(double value, char* out) {
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    /* at most 17 digits: split at 10^8 (a 64-bit division is a library
     * call on this target), then two digits at a time from the right */
    const uint64_t significand = decimal.significand;
    uint32_t high = 0, low = static_cast<uint32_t>(significand);
    if (significand >= 100000000u) {
        /* the quotient from a double estimate, corrected by one at most */
        int32_t quotient = static_cast<int32_t>(static_cast<double>(significand) * 1e-8); /* < 10^9 */
        int64_t remainder = static_cast<int64_t>(significand) - int64_t{quotient} * 100000000;
        while (remainder < 0) remainder += 100000000, --quotient;
        while (remainder >= 100000000) remainder -= 100000000, ++quotient;
        high = static_cast<uint32_t>(quotient);
        low = static_cast<uint32_t>(remainder);
    }
    char buffer[20];
    char* const buffer_end = buffer + sizeof buffer;
    char* first = buffer_end;
    uint32_t rest = low;
    if (high != 0) {
        for (int32_t i = 0; i < 4; ++i, rest /= 100u) memcpy(first -= 2, DIGIT_PAIRS + 2 * (rest % 100u), 2);
        rest = high;
    }
    for (; rest >= 100u; rest /= 100u) memcpy(first -= 2, DIGIT_PAIRS + 2 * (rest % 100u), 2);
    if (rest >= 10u)
        memcpy(first -= 2, DIGIT_PAIRS + 2 * rest, 2);
    else
        *--first = static_cast<char>('0' + rest);
    const char* const digits = first;
    const int32_t count = static_cast<int32_t>(buffer_end - first);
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
    if (value < 0) *p++ = '-';
    if (fixed_length <= scientific_length) {
        if (exponent == 0) {
            memcpy(p, digits, static_cast<size_t>(count));
            p += count;
        } else if (-exponent < count) {
            const int32_t whole = count + exponent;
            memcpy(p, digits, static_cast<size_t>(whole));
            p += whole;
            *p++ = '.';
            memcpy(p, digits + whole, static_cast<size_t>(count - whole));
            p += count - whole;
        } else {
            *p++ = '0';
            *p++ = '.';
            memset(p, '0', static_cast<size_t>(-exponent - count));
            p += -exponent - count;
            memcpy(p, digits, static_cast<size_t>(count));
            p += count;
        }
    } else {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            memcpy(p, digits + 1, static_cast<size_t>(count - 1));
            p += count - 1;
        }
        *p++ = 'e';
        *p++ = scientific_exponent < 0 ? '-' : '+';
        if (exponent_digits == 3) *p++ = static_cast<char>('0' + magnitude / 100);
        *p++ = static_cast<char>('0' + magnitude / 10 % 10);
        *p++ = static_cast<char>('0' + magnitude % 10);
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

size_t write_number(uint64_t bits, int32_t digits, const char* missing_text, char* out) {
    double value;
    memcpy(&value, &bits, sizeof value);
    /* whole numbers below 2^53 and missing values as number_text writes
     * them; "whole" from the bits (a 64-bit integer conversion is a library
     * call on this target): no fraction bits below the binary point */
    const int32_t exponent = static_cast<int32_t>((bits >> 52) & 0x7FF) - 1023;
    const bool whole =
        (bits << 1) == 0 || (exponent >= 0 && exponent < 53 &&
                             (exponent == 52 || (bits & ((uint64_t{1} << (52 - exponent)) - 1)) == 0));
    if (whole || is_missing_bits(bits)) return format_numeric_value(bits, out, missing_text);
    if (digits <= 0) return write_shortest(value, out);
    const int written = snprintf(out, 40, "%.*g", static_cast<int>(digits), value);
    return written > 0 ? static_cast<size_t>(written) : 0;
}

namespace {

uint64_t numeric_bits(const uint8_t* row, const OutputColumn& column) {
    uint64_t bits = 0;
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

/* Display width: UTF-8 continuation bytes take no column. */
size_t display_width(const char* text, size_t length) {
    size_t width = 0;
    for (size_t i = 0; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
    return width;
}

void append_csv_field(std::string* out, const char* text, size_t length) {
    if (memchr(text, ',', length) == nullptr && memchr(text, '"', length) == nullptr &&
        memchr(text, '\n', length) == nullptr && memchr(text, '\r', length) == nullptr) {
        out->append(text, length);
        return;
    }
    out->push_back('"');
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '"') out->push_back('"');
        out->push_back(text[i]);
    }
    out->push_back('"');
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

/* Appends text[0, length) as a JSON string: quotes, backslashes and control
 * characters escaped, and each byte that is not part of well-formed UTF-8
 * replaced by U+FFFD, so that the output is always valid JSON. */
void append_json_string(std::string* out, const char* text, size_t length) {
    out->push_back('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const size_t sequence = utf8_sequence(p + i, length - i);
            if (sequence == 0) {
                out->append("\xEF\xBF\xBD");
                ++i;
            } else {
                out->append(text + i, sequence);
                i += sequence;
            }
            continue;
        }
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out->append(escape);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out->push_back('"');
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
            std::string head;
            header(&head);
            return put(head);
        } catch (const std::bad_alloc&) {
            error_ = NO_MEMORY;
            return false;
        }
    }
    bool row(const uint8_t* row) override {
        if (pending_.empty()) {
            if (vifaulthit(VI_FAULT_ALLOC)) return fail(std::string(NO_MEMORY) + " batch");
            try {
                pending_.resize(batch_rows_ * row_length_);
            } catch (const std::bad_alloc&) {
                return fail(std::string(NO_MEMORY) + " batch");
            }
        }
        memcpy(pending_.data() + pending_rows_ * row_length_, row, row_length_);
        if (++pending_rows_ == batch_rows_) return submit();
        return true;
    }
    bool end() override {
        if (batches_submitted_ == 0) {
            /* small result: no threads */
            try {
                std::string text;
                format_batch(pending_, pending_rows_, 0, &text);
                if (!put(text)) return false;
            } catch (const std::bad_alloc&) {
                return fail(NO_MEMORY);
            }
            rows_written_ = pending_rows_;
        } else {
            if (pending_rows_ > 0 && !submit()) return false;
            if (!write_ready(true)) return false;
            stop();
        }
        try {
            std::string tail;
            footer(rows_written_, &tail);
            if (!put(tail)) return false;
        } catch (const std::bad_alloc&) {
            return fail(NO_MEMORY);
        }
        return true;
    }

protected:
    virtual void header(std::string* text) = 0;
    virtual void footer(uint64_t rows, std::string* text) = 0;
    /* Appends the text of one row, the row_index-th of the result. */
    virtual void format_row(const uint8_t* row, uint64_t row_index, std::string* text) const = 0;
    const std::vector<OutputColumn>& columns() const { return columns_; }

    /* Appends a numeric value; `missing` (when not null) replaces every
     * missing kind. */
    void append_number(std::string* text, uint64_t bits, const char* missing) const {
        if (missing != nullptr && is_missing_bits(bits)) {
            text->append(missing);
            return;
        }
        char number[64];
        text->append(number, write_number(bits, digits_, nullptr, number));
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
        std::string text;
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
    bool put(const std::string& text) {
        fwrite(text.data(), 1, text.size(), out_);
        if (!ferror(out_)) return true;
        write_failed_ = true;
        return fail("cannot write the output");
    }

    void format_batch(const std::vector<uint8_t>& rows, size_t count, uint64_t first_row,
                      std::string* text) const {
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
                text_.clear();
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
            batch->text.clear();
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
    std::string text_; /* one thread: the text of a batch */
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

class CsvWriter final : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;
    ~CsvWriter() override { stop_workers(); }

protected:
    void header(std::string* text) override {
        if (null_text() != nullptr) {
            null_field_.clear();
            append_csv_field(&null_field_, null_text(), strlen(null_text()));
        }
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) text->push_back(',');
            append_csv_field(text, columns()[i].name.data(), columns()[i].name.size());
        }
        text->push_back('\n');
    }
    void footer(uint64_t, std::string*) override {}
    void format_row(const uint8_t* row, uint64_t, std::string* text) const override {
        const char* missing = null_text() != nullptr ? null_field_.c_str() : nullptr;
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) text->push_back(',');
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                append_number(text, numeric_bits(row, column), missing);
            } else {
                const char* value = reinterpret_cast<const char*>(row + column.offset);
                const size_t length = trimmed_length(row + column.offset, column.length);
                if (length == 0 && missing != nullptr)
                    text->append(missing);
                else
                    append_csv_field(text, value, length);
            }
        }
        text->push_back('\n');
    }

private:
    std::string null_field_; /* the null text as a CSV field */
};

class JsonWriter final : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;
    ~JsonWriter() override { stop_workers(); }

protected:
    void header(std::string* text) override {
        keys_.clear();
        for (const OutputColumn& column : columns()) {
            std::string key;
            append_json_string(&key, column.name.data(), column.name.size());
            keys_.push_back(key + ": ");
        }
        text->push_back('[');
    }
    void footer(uint64_t rows, std::string* text) override { text->append(rows == 0 ? "]\n" : "\n]\n"); }
    void format_row(const uint8_t* row, uint64_t row_index, std::string* text) const override {
        text->append(row_index == 0 ? "\n  {" : ",\n  {");
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) text->append(", ");
            text->append(keys_[i]);
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC)
                append_number(text, numeric_bits(row, column), "null");
            else
                append_json_string(text, reinterpret_cast<const char*>(row + column.offset),
                                   trimmed_length(row + column.offset, column.length));
        }
        text->push_back('}');
    }

private:
    std::vector<std::string> keys_;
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
