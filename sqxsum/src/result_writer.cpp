/* result_writer - table, CSV and JSON output of result rows (formats in
 * result_writer.h).  The driver's consumer hands every output row to the
 * writer; values are read from the row at the planner's output layout.
 */
#include "result_writer.h"

#include <string.h>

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

std::string numeric_text(uint64_t bits) {
    char text[32];
    return std::string(text, format_numeric_value(bits, text));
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
        if (c == '"') quoted += "\"\"";
        else quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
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

class TableWriter : public ResultWriter {
public:
    explicit TableWriter(FILE* out) : out_(out) {}
    void begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        for (const OutputColumn& column : columns) widths_.push_back(display_width(column.name));
    }
    void row(const uint8_t* row) override {
        std::vector<std::string> cells;
        for (size_t i = 0; i < columns_.size(); ++i) {
            const OutputColumn& column = columns_[i];
            cells.push_back(column.type == VALUE_TYPE_NUMERIC ? numeric_text(numeric_bits(row, column))
                                                              : trimmed_text(row + column.offset, column.length));
            widths_[i] = std::max(widths_[i], display_width(cells.back()));
        }
        rows_.push_back(std::move(cells));
    }
    void end() override {
        std::string line;
        for (size_t i = 0; i < columns_.size(); ++i) append(&line, columns_[i].name, i, columns_[i].type == VALUE_TYPE_NUMERIC);
        emit(line);
        line.clear();
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) line += "  ";
            line.append(widths_[i], '-');
        }
        emit(line);
        for (const auto& cells : rows_) {
            line.clear();
            for (size_t i = 0; i < columns_.size(); ++i) append(&line, cells[i], i, columns_[i].type == VALUE_TYPE_NUMERIC);
            emit(line);
        }
    }

private:
    void append(std::string* line, const std::string& text, size_t column, bool right) {
        if (column > 0) *line += "  ";
        const size_t pad = widths_[column] - display_width(text);
        if (right) line->append(pad, ' ');
        *line += text;
        if (!right) line->append(pad, ' ');
    }
    void emit(std::string line) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line.push_back('\n');
        fwrite(line.data(), 1, line.size(), out_);
    }
    FILE* out_;
    std::vector<OutputColumn> columns_;
    std::vector<size_t> widths_;
    std::vector<std::vector<std::string>> rows_;
};

class CsvWriter : public ResultWriter {
public:
    explicit CsvWriter(FILE* out) : out_(out) {}
    void begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        std::string line;
        for (size_t i = 0; i < columns.size(); ++i) line += (i > 0 ? "," : "") + csv_field(columns[i].name);
        line.push_back('\n');
        fwrite(line.data(), 1, line.size(), out_);
    }
    void row(const uint8_t* row) override {
        line_.clear();
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) line_.push_back(',');
            const OutputColumn& column = columns_[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                char text[32];
                line_.append(text, format_numeric_value(numeric_bits(row, column), text));
            } else {
                line_ += csv_field(trimmed_text(row + column.offset, column.length));
            }
        }
        line_.push_back('\n');
        fwrite(line_.data(), 1, line_.size(), out_);
    }
    void end() override {}

private:
    FILE* out_;
    std::vector<OutputColumn> columns_;
    std::string line_;
};

class JsonWriter : public ResultWriter {
public:
    explicit JsonWriter(FILE* out) : out_(out) {}
    void begin(const std::vector<OutputColumn>& columns) override {
        columns_ = columns;
        for (const OutputColumn& column : columns) keys_.push_back(json_string(column.name) + ": ");
        fputs("[", out_);
    }
    void row(const uint8_t* row) override {
        std::string line = rows_ == 0 ? "\n  {" : ",\n  {";
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) line += ", ";
            line += keys_[i];
            const OutputColumn& column = columns_[i];
            if (column.type == VALUE_TYPE_NUMERIC) {
                char text[32];
                line.append(text, format_numeric_value(numeric_bits(row, column), text, "null"));
            } else {
                line += json_string(trimmed_text(row + column.offset, column.length));
            }
        }
        line += "}";
        fwrite(line.data(), 1, line.size(), out_);
        ++rows_;
    }
    void end() override { fputs(rows_ == 0 ? "]\n" : "\n]\n", out_); }

private:
    FILE* out_;
    std::vector<OutputColumn> columns_;
    std::vector<std::string> keys_;
    uint64_t rows_ = 0;
};

}  // namespace

std::unique_ptr<ResultWriter> make_result_writer(OutputFormat format, FILE* out) {
    switch (format) {
    case OutputFormat::CSV: return std::make_unique<CsvWriter>(out);
    case OutputFormat::JSON: return std::make_unique<JsonWriter>(out);
    case OutputFormat::TABLE: break;
    }
    return std::make_unique<TableWriter>(out);
}

}  // namespace sqxsum
