/* result_writer - table, CSV and JSON output of result rows (formats in
 * result_writer.h).  The driver's consumer hands every output row to the
 * writer; values are read from the row at the planner's output layout.
 * CSV and JSON are formatted by worker threads in batches and written in
 * result order; the table is held until its widths are known.
 */
#include "result_writer.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "csv_source.h"
#include "number_text.h"

namespace sqxsum {

std::string trimmed_text(const uint8_t* bytes, int32_t length) {
    int32_t end = length;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end));
}

namespace {

uint64_t numeric_bits(const uint8_t* row, const OutputColumn& column) {
    uint64_t bits = 0;
    /* a numeric of L bytes holds the L high bytes of the double */
    memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - column.length), row + column.offset,
           static_cast<size_t>(column.length));
    return bits;
}

/* Display width: UTF-8 continuation bytes take no column. */
size_t display_width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += "\"\"";
        else
            quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

/* Table: every cell is formatted at once into one arena (a row of n cells
 * adds n offsets), widths are tracked, and the lines are made at the end. */
class TableWriter : public ResultWriter {
public:
    explicit TableWriter(FILE* out) : out_(out) {}
    void begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        for (const OutputColumn& column : columns) widths_.push_back(display_width(column.name));
    }
    void row(const uint8_t* row) override {
        for (size_t i = 0; i < columns_.size(); ++i) {
            const OutputColumn& column = columns_[i];
            const size_t start = arena_.size();
            if (column.type == VALUE_TYPE_NUMERIC) {
                char text[32];
                arena_.append(text, format_numeric_value(numeric_bits(row, column), text));
            } else {
                arena_ += trimmed_text(row + column.offset, column.length);
            }
            ends_.push_back(arena_.size());
            widths_[i] = std::max(widths_[i], display_width(arena_.substr(start)));
        }
    }
    void end() override {
        std::string line;
        for (size_t i = 0; i < columns_.size(); ++i) append(&line, columns_[i].name, i);
        emit(&line);
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) line += "  ";
            line.append(widths_[i], '-');
        }
        emit(&line);
        size_t start = 0;
        for (size_t cell = 0; cell < ends_.size(); ++cell) {
            const size_t column = cell % columns_.size();
            append(&line, arena_.substr(start, ends_[cell] - start), column);
            start = ends_[cell];
            if (column + 1 == columns_.size()) emit(&line);
        }
    }

private:
    void append(std::string* line, const std::string& text, size_t column) {
        const bool right = columns_[column].type == VALUE_TYPE_NUMERIC;
        if (column > 0) *line += "  ";
        const size_t pad = widths_[column] - display_width(text);
        if (right) line->append(pad, ' ');
        *line += text;
        if (!right) line->append(pad, ' ');
    }
    void emit(std::string* line) {
        while (!line->empty() && line->back() == ' ') line->pop_back();
        line->push_back('\n');
        fwrite(line->data(), 1, line->size(), out_);
        line->clear();
    }
    FILE* out_;
    std::vector<OutputColumn> columns_;
    std::vector<size_t> widths_;
    std::string arena_;        /* every cell's text, end to end */
    std::vector<size_t> ends_; /* end of each cell in the arena */
};

/* CSV and JSON: rows are copied into batches, which worker threads format
 * (shortest double formatting costs a few hundred nanoseconds a value on
 * this 32-bit target), and the formatted batches are written in order.  A
 * result of one batch or less, or any result with one thread
 * (CsvTable::threads), is formatted in the calling thread. */
class StreamingWriter : public ResultWriter {
public:
    explicit StreamingWriter(FILE* out) : out_(out) {}
    ~StreamingWriter() override { stop(); }

    void begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        row_length_ = 0;
        for (const OutputColumn& column : columns)
            row_length_ = std::max<size_t>(row_length_, static_cast<size_t>(column.offset + column.length));
        const std::string head = header();
        fwrite(head.data(), 1, head.size(), out_);
    }
    void row(const uint8_t* row) override {
        if (pending_.size() < (pending_rows_ + 1) * row_length_) pending_.resize(BATCH_ROWS * row_length_);
        memcpy(pending_.data() + pending_rows_ * row_length_, row, row_length_);
        if (++pending_rows_ == BATCH_ROWS) submit();
    }
    void end() override {
        if (batches_submitted_ == 0) {
            /* small result: no threads */
            std::string text;
            format_batch(pending_, pending_rows_, 0, &text);
            fwrite(text.data(), 1, text.size(), out_);
            rows_written_ = pending_rows_;
        } else {
            if (pending_rows_ > 0) submit();
            write_ready(true);
            stop();
        }
        const std::string tail = footer(rows_written_);
        fwrite(tail.data(), 1, tail.size(), out_);
    }

protected:
    virtual std::string header() = 0;
    virtual std::string footer(uint64_t rows) = 0;
    /* Appends the text of one row, the row_index-th of the result. */
    virtual void format_row(const uint8_t* row, uint64_t row_index, std::string* text) const = 0;
    const std::vector<OutputColumn>& columns() const { return columns_; }

private:
    static constexpr size_t BATCH_ROWS = 16384;

    struct Batch {
        std::vector<uint8_t> rows;
        size_t count = 0;
        uint64_t first_row = 0;
        std::string text;
        bool formatted = false;
    };

    void format_batch(const std::vector<uint8_t>& rows, size_t count, uint64_t first_row,
                      std::string* text) const {
        for (size_t i = 0; i < count; ++i) format_row(rows.data() + i * row_length_, first_row + i, text);
    }

    void start_workers() {
        const size_t count = static_cast<size_t>(CsvTable::threads());
        window_ = 2 * count;
        for (size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this] {
                for (;;) {
                    Batch* batch = nullptr;
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                        if (queue_.empty()) return;
                        batch = queue_.front();
                        queue_.erase(queue_.begin());
                    }
                    format_batch(batch->rows, batch->count, batch->first_row, &batch->text);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        batch->formatted = true;
                    }
                    done_.notify_all();
                }
            });
        }
    }

    void submit() {
        if (CsvTable::threads() <= 1) { /* one thread: format and write here */
            std::string text;
            format_batch(pending_, pending_rows_, rows_submitted_, &text);
            fwrite(text.data(), 1, text.size(), out_);
            rows_submitted_ += pending_rows_;
            rows_written_ += pending_rows_;
            pending_rows_ = 0;
            ++batches_submitted_;
            return;
        }
        if (workers_.empty()) start_workers();
        std::unique_ptr<Batch> batch;
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
            batch->text.clear();
            batch->formatted = false;
        } else {
            batch = std::make_unique<Batch>();
        }
        batch->rows.swap(pending_);
        batch->count = pending_rows_;
        batch->first_row = rows_submitted_;
        rows_submitted_ += pending_rows_;
        pending_rows_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(batch.get());
            in_order_.push_back(std::move(batch));
        }
        ++batches_submitted_;
        work_ready_.notify_one();
        write_ready(false);
        /* bounded memory: wait while too many batches are in flight */
        while (in_order_.size() > window_) write_ready(true, 1);
    }

    /* Writes the formatted batches at the head of the order; with `wait`,
     * waits for them (all, or until `at_least` were written). */
    void write_ready(bool wait, size_t at_least = SIZE_MAX) {
        size_t written = 0;
        while (!in_order_.empty() && written < at_least) {
            Batch* head = in_order_.front().get();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!head->formatted) {
                    if (!wait) return;
                    done_.wait(lock, [head] { return head->formatted; });
                }
            }
            fwrite(head->text.data(), 1, head->text.size(), out_);
            rows_written_ += head->count;
            spare_.push_back(std::move(in_order_.front())); /* its buffers serve again */
            in_order_.erase(in_order_.begin());
            ++written;
        }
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
    std::vector<OutputColumn> columns_;
    size_t row_length_ = 0;
    std::vector<uint8_t> pending_; /* rows of the batch being filled */
    size_t pending_rows_ = 0;
    uint64_t rows_submitted_ = 0;
    uint64_t rows_written_ = 0;
    uint64_t batches_submitted_ = 0;
    size_t window_ = 0;
    std::vector<std::unique_ptr<Batch>> in_order_; /* submitted, not yet written, in result order */
    std::vector<std::unique_ptr<Batch>> spare_;    /* written batches kept for reuse */
    std::vector<Batch*> queue_;                    /* submitted, not yet taken by a worker */
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable done_;
    bool stopping_ = false;
};

class CsvWriter : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;

protected:
    std::string header() override {
        std::string line;
        for (size_t i = 0; i < columns().size(); ++i)
            line += (i > 0 ? "," : "") + csv_field(columns()[i].name);
        return line + "\n";
    }
    std::string footer(uint64_t) override { return ""; }
    void format_row(const uint8_t* row, uint64_t, std::string* text) const override {
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) text->push_back(',');
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                char number[32];
                text->append(number, format_numeric_value(numeric_bits(row, column), number));
            } else {
                *text += csv_field(trimmed_text(row + column.offset, column.length));
            }
        }
        text->push_back('\n');
    }
};

class JsonWriter : public StreamingWriter {
public:
    using StreamingWriter::StreamingWriter;

protected:
    std::string header() override {
        keys_.clear();
        for (const OutputColumn& column : columns()) keys_.push_back(json_string(column.name) + ": ");
        return "[";
    }
    std::string footer(uint64_t rows) override { return rows == 0 ? "]\n" : "\n]\n"; }
    void format_row(const uint8_t* row, uint64_t row_index, std::string* text) const override {
        *text += row_index == 0 ? "\n  {" : ",\n  {";
        for (size_t i = 0; i < columns().size(); ++i) {
            if (i > 0) *text += ", ";
            *text += keys_[i];
            const OutputColumn& column = columns()[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                char number[32];
                text->append(number, format_numeric_value(numeric_bits(row, column), number, "null"));
            } else {
                *text += json_string(trimmed_text(row + column.offset, column.length));
            }
        }
        *text += "}";
    }

private:
    std::vector<std::string> keys_;
};

}  // namespace

std::unique_ptr<ResultWriter> make_result_writer(OutputFormat format, FILE* out) {
    switch (format) {
    case OutputFormat::CSV:
        return std::make_unique<CsvWriter>(out);
    case OutputFormat::JSON:
        return std::make_unique<JsonWriter>(out);
    case OutputFormat::TABLE:
        break;
    }
    return std::make_unique<TableWriter>(out);
}

}  // namespace sqxsum
