/* csv_source - the CSV table: its files, the header and the survey pass.
 *
 * The header is read with the record scanner of csv_scan.h, after the
 * delimiter was detected (unless given) from the first lines.  The survey
 * reads every file once: in file order, recording a chunk boundary every
 * chunk_size bytes, or, for a large regular file and several threads, in
 * chunks cut at line ends that are surveyed at once (exact only while
 * every LF ends a record: a quoted field or a lone CR sends the file back
 * to the ordered pass).  The reader is in csv_reader.cpp.
 */
/* 64-bit file offsets on this 32-bit target: files beyond 2 GiB. */
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "csv_cache.h"
#include "csv_scan.h"
#include "csv_source.h"
#include "number_text.h"
#include "vifault.h"

namespace sqxsum {

using namespace csv_detail;

/* ---- settings ------------------------------------------------------------- */

namespace {

size_t configured_read_size = 2u << 20;
size_t configured_chunk_size = 8u << 20;
int32_t configured_threads = 0; /* 0: from the processors */
CsvOptions configured_options;
bool row_cache_enabled = true;

}  // namespace

size_t csv_detail::read_size() { return configured_read_size; }

void CsvTable::set_read_size(size_t bytes) { configured_read_size = std::max<size_t>(bytes, 4096); }
size_t CsvTable::read_size() { return configured_read_size; }
void CsvTable::set_chunk_size(size_t bytes) { configured_chunk_size = std::max<size_t>(bytes, 4096); }
size_t CsvTable::chunk_size() { return configured_chunk_size; }
void CsvTable::set_threads(int32_t threads) { configured_threads = std::max<int32_t>(threads, 1); }
int32_t CsvTable::threads() {
    if (configured_threads > 0) return configured_threads;
    /* The processors this process may run on (taskset), else all of them. */
    cpu_set_t allowed;
    const unsigned processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                    ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                    : std::thread::hardware_concurrency();
    return static_cast<int32_t>(std::clamp<unsigned>(processors, 1u, 64u));
}
void CsvTable::set_options(const CsvOptions& options) { configured_options = options; }
const CsvOptions& CsvTable::options() { return configured_options; }
void CsvTable::set_row_cache(bool enabled) { row_cache_enabled = enabled; }

/* ---- names ---------------------------------------------------------------- */

namespace {

std::string lower_ascii(const std::string& text) {
    std::string lowered = text;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lowered;
}

bool names_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

const char* delimiter_name(char delimiter) {
    switch (delimiter) {
    case ',':
        return "commas";
    case '\t':
        return "tabs";
    case ';':
        return "semicolons";
    case '|':
        return "pipes";
    default:
        return nullptr;
    }
}

/* The delimiter of the sample's lines: of comma, tab, semicolon and pipe,
 * the one that occurs as often (and at least once) on every line of the
 * sample, outside quotes; the most frequent of those, or else the most
 * frequent on the first line; comma when none occurs.
 *
 * The sample is the first DELIMITER_SAMPLE_BYTES bytes after a byte order
 * mark, a CR LF counted as one byte, so that the form of the record ends
 * does not change which lines are sampled.  Its last line counts when a
 * line end or the end of the file follows it (so that a final LF changes
 * nothing), or when it is the only line.  The open buffer holds
 * DELIMITER_BUFFER_BYTES, enough for the sample written with CR LF, the
 * byte after it and a byte order mark. */
constexpr size_t DELIMITER_SAMPLE_BYTES = 4096;
constexpr size_t DELIMITER_BUFFER_BYTES = 2 * DELIMITER_SAMPLE_BYTES + 8;

char detect_delimiter(const char* data, size_t size, bool eof) {
    static const char CANDIDATES[4] = {',', '\t', ';', '|'};
    constexpr size_t MAX_LINES = 20;
    std::vector<std::array<uint32_t, 4>> lines;
    std::array<uint32_t, 4> counts{};
    bool quoted = false;
    bool partial = false; /* bytes follow the last line end */
    size_t i = 0;
    for (size_t sampled = 0; i < size && sampled < DELIMITER_SAMPLE_BYTES && lines.size() < MAX_LINES;
         ++i, ++sampled) {
        const char c = data[i];
        if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
        if (!quoted && (c == '\n' || c == '\r')) {
            lines.push_back(counts);
            counts = {};
            partial = false;
            continue;
        }
        partial = true;
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            for (int k = 0; k < 4; ++k)
                if (c == CANDIDATES[k]) ++counts[k];
        }
    }
    const bool line_end_follows = i < size ? data[i] == '\n' || data[i] == '\r' : eof;
    if (lines.size() < MAX_LINES && partial && ((line_end_follows && !quoted) || lines.empty()))
        lines.push_back(counts);
    if (lines.empty()) return ',';
    int best = -1;
    for (int k = 0; k < 4; ++k) {
        if (lines[0][k] == 0) continue;
        bool steady = true;
        for (const auto& line : lines) steady = steady && line[k] == lines[0][k];
        if (steady && (best < 0 || lines[0][k] > lines[0][best])) best = k;
    }
    if (best < 0)
        for (int k = 0; k < 4; ++k)
            if (lines[0][k] > 0 && (best < 0 || lines[0][k] > lines[0][best])) best = k;
    return best < 0 ? ',' : CANDIDATES[best];
}

/* Header fields: names, collected anew at each attempt at the record. */
struct HeaderHandler {
    std::vector<std::string>* names;
    void begin_record(uint64_t, uint64_t) { names->clear(); }
    void end_record() {}
    bool field(int32_t, const char* text, size_t length, const char*, ScanFault*, bool) {
        names->emplace_back(text, length);
        return true;
    }
};

}  // namespace

CsvTable::CsvTable() = default;
CsvTable::~CsvTable() = default;

const std::string& CsvTable::file_name(size_t index) const { return files_[index]->name; }

int32_t CsvTable::find_column(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (names_equal(columns_[i].name, name)) return static_cast<int32_t>(i);
    return -1;
}

std::string CsvTable::delimiter_note() const {
    if (!delimiter_detected_ || options_.delimiter == ',' || files_.empty()) return "";
    return display_name_ + ": fields are separated by " + delimiter_name(options_.delimiter);
}

bool CsvTable::is_missing_token(const char* text, size_t length) const {
    for (const std::string& token : options_.missing)
        if (token.size() == length && memcmp(token.data(), text, length) == 0) return true;
    return false;
}

bool CsvTable::fail(CsvFailure kind, const std::string& message, std::string* error) {
    failure_ = kind;
    *error = message;
    return false;
}

/* ---- open and header ---------------------------------------------------- */

bool CsvTable::open(const std::string& path, std::string* error) {
    return open(std::vector<std::string>{path}, error);
}

bool CsvTable::open(const std::vector<std::string>& paths, std::string* error) {
    try {
        return open_files(paths, error);
    } catch (const std::bad_alloc&) {
        return fail(CsvFailure::RESOURCE, "no memory for the header of the CSV input", error);
    }
}

bool CsvTable::open_files(const std::vector<std::string>& paths, std::string* error) {
    options_ = configured_options;
    files_.clear();
    columns_.clear();
    failure_ = CsvFailure::NONE;
    if (paths.empty()) return fail(CsvFailure::INPUT, "no input file", error);
    if (options_.delimiter == '"' || options_.delimiter == '\n' || options_.delimiter == '\r')
        return fail(CsvFailure::INPUT, "the field delimiter cannot be a quote or a line end", error);
    path_.clear();
    file_bytes_ = 0;
    display_name_.clear();
    for (const std::string& path : paths) {
        if (!open_file(path, error)) return false;
        if (!path_.empty()) {
            path_ += ", ";
            display_name_ += ", ";
        }
        path_ += path;
        display_name_ += files_.back()->name;
        if (!files_.back()->input->streamed()) file_bytes_ += files_.back()->input->known_size();
    }
    return true;
}

/* Opens one more file and reads its header: the table's columns for the
 * first file, a header that must equal the first's for a later one. */
bool CsvTable::open_file(const std::string& path, std::string* error) {
    auto file = std::make_unique<File>();
    file->path = path;
    file->name = path == "-" ? "standard input" : path;
    std::string message;
    file->input = CsvInput::open(path, file->name, &message);
    if (!file->input) return fail(CsvFailure::INPUT, message, error);
    const std::string& name = file->name;

    ScanBuffer buffer;
    bool resource = false;
    if (!buffer.start(file->input.get(), 0, 1, &message)) return fail(CsvFailure::RESOURCE, message, error);
    /* (a buffer smaller than the delimiter sample is grown for it) */
    if (options_.delimiter == 0 && buffer.capacity < DELIMITER_BUFFER_BYTES &&
        !buffer.grow(DELIMITER_BUFFER_BYTES, &message))
        return fail(CsvFailure::RESOURCE, message, error);
    if (!buffer.refill(&message, &resource))
        return fail(resource ? CsvFailure::RESOURCE : CsvFailure::INPUT, message, error);
    const char* empty_message = options_.header
                                    ? ": the file is empty (a header row with the column names is needed)"
                                    : ": the file is empty";
    if (buffer.end == 0) return fail(CsvFailure::INPUT, name + empty_message, error);
    if (buffer.end >= 3 && memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) buffer.position = 3; /* BOM */
    if (options_.delimiter == 0) {
        /* The buffer holds the whole sample whatever the read size, so
         * that every setting reads the file with the same delimiter; it
         * is not full only when the file ended. */
        options_.delimiter = detect_delimiter(buffer.data() + buffer.position, buffer.end - buffer.position,
                                              buffer.end < buffer.capacity || buffer.eof);
        delimiter_detected_ = true;
    }

    std::vector<std::string> names;
    HeaderHandler handler{&names};
    ScanRules rules;
    rules.delimiter = options_.delimiter;
    const uint64_t header_offset = buffer.offset_of_position();
    const RangeResult header = scan_range(buffer, UINT64_MAX, rules, handler, 1);
    if (header.end == RangeEnd::READ_ERROR)
        return fail(header.resource ? CsvFailure::RESOURCE : CsvFailure::INPUT, header.read_error, error);
    if (header.end == RangeEnd::FAULT)
        return fail(CsvFailure::INPUT, format_located(name, header.fault), error);
    if (header.records == 0) return fail(CsvFailure::INPUT, name + empty_message, error);
    if (options_.header) {
        file->data_offset = buffer.offset_of_position();
        file->data_line = buffer.line;
    } else {
        file->data_offset = header_offset;
        file->data_line = 1;
        for (size_t i = 0; i < names.size(); ++i) names[i] = "column" + std::to_string(i + 1);
    }

    if (!files_.empty()) {
        const std::string& first = files_.front()->name;
        if (names.size() != columns_.size())
            return fail(CsvFailure::INPUT,
                        name + ": " + (options_.header ? "the header has " : "the first record has ") +
                            std::to_string(names.size()) + " columns, that of " + first + " has " +
                            std::to_string(columns_.size()) + " (the files must have the same columns)",
                        error);
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] != columns_[i].name)
                return fail(CsvFailure::INPUT,
                            name + ":1: column " + std::to_string(i + 1) + " of the header is \"" + names[i] +
                                "\", in " + first + " it is \"" + columns_[i].name +
                                "\" (the files must have the same header)",
                            error);
        files_.push_back(std::move(file));
        return true;
    }

    std::unordered_map<std::string, size_t> seen;
    seen.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& column_name = names[i];
        if (column_name.find_first_not_of(" \t") == std::string::npos)
            return fail(CsvFailure::INPUT,
                        name + ":1: column " + std::to_string(i + 1) + " of the header has an empty name",
                        error);
        const auto found = seen.emplace(lower_ascii(column_name), i);
        if (!found.second)
            return fail(CsvFailure::INPUT,
                        name + ":1: the header names column \"" + column_name + "\" twice (columns " +
                            std::to_string(found.first->second + 1) + " and " + std::to_string(i + 1) + ")",
                        error);
        CsvColumn column;
        column.name = column_name;
        columns_.push_back(column);
    }
    files_.push_back(std::move(file));
    return true;
}

/* ---- the survey ------------------------------------------------------------- */

namespace {

/* What the survey learns of the used columns over a range of records. */
struct SurveyFindings {
    std::vector<uint8_t> numeric;      /* 1 while every field was a number or missing */
    std::vector<int32_t> width;        /* longest field */
    std::vector<Located> out_of_range; /* first out-of-range number (an error if the column stays numeric) */
    void reset(size_t columns) {
        numeric.assign(columns, 1);
        width.assign(columns, 0);
        out_of_range.assign(columns, Located());
    }
};

/* Classifies and measures the used columns and, in order, notes chunk
 * boundaries.  With a cache writer, converts the columns the cache keeps
 * as numbers and hands their values (or the texts) to it. */
struct SurveyHandler {
    const CsvTable* table;
    SurveyFindings* findings;
    std::vector<CsvChunk>* chunks = nullptr; /* null: boundaries are not recorded here */
    std::deque<std::vector<CacheBlockRef>>* chunk_blocks = nullptr; /* with chunks, when caching */
    uint32_t file = 0;
    uint64_t chunk_bytes = 0;
    const char* record_start = nullptr;
    uint64_t record_line = 0;
    ScanBuffer* buffer = nullptr;
    bool tokens = false; /* the table has further missing tokens */
    CacheWriter* writer = nullptr;
    const int8_t* kinds = nullptr; /* of the cache, by column */
    bool caching = false;
    /* Routing: the used columns' numbers go into rows of `route_rows` at
     * their offsets (by column), handed over ROUTE_BLOCK rows at a time. */
    CsvRouting* routing = nullptr;
    std::atomic<bool>* routing_dropped = nullptr;
    size_t route_chunk = 0;
    const int32_t* route_offsets = nullptr;
    std::vector<uint8_t>* route_rows = nullptr;
    size_t route_count = 0;
    uint8_t* route_row = nullptr;
    static constexpr size_t ROUTE_BLOCK = 512;

    void drop_routing() {
        routing_dropped->store(true, std::memory_order_relaxed);
        routing = nullptr;
    }
    /* Hands the rows gathered over: at each block, and at the end of the chunk. */
    void flush_route() {
        if (routing != nullptr && route_count > 0 &&
            (routing_dropped->load(std::memory_order_relaxed) ||
             !routing->take(route_chunk, route_rows->data(), route_count)))
            drop_routing();
        route_count = 0;
    }

    void begin_record(uint64_t offset, uint64_t line) {
        record_line = line;
        record_start = buffer->data() + buffer->position;
        if (routing != nullptr)
            route_row = route_rows->data() + route_count * static_cast<size_t>(routing->row_length);
        if (chunks != nullptr && offset >= chunks->back().offset + chunk_bytes) {
            chunks->push_back({file, offset, 0, line});
            if (writer != nullptr) {
                writer->flush();
                chunk_blocks->emplace_back();
                writer->set_target(&chunk_blocks->back());
            }
        }
        caching = writer != nullptr && writer->live();
        if (caching) writer->begin_record();
    }
    void end_record() {
        if (caching) writer->end_record();
        if (routing != nullptr && ++route_count == ROUTE_BLOCK) flush_route();
    }
    void out_of_range(int32_t index, const char* text, size_t length, const char* field_start) {
        if (!findings->out_of_range[index].message.empty()) return;
        ScanFault where;
        where.at = field_start;
        where.message = "column \"" + table->columns()[static_cast<size_t>(index)].name + "\": number \"" +
                        std::string(text, length) + "\" is outside the range of a double";
        findings->out_of_range[index] = locate(record_start, record_line, where);
    }
    [[gnu::always_inline]] bool field(int32_t index, const char* text, size_t length, const char* field_start,
                                      ScanFault*, bool padded) {
        const CsvColumn& column = table->columns()[static_cast<size_t>(index)];
        if (!column.used) return true;
        if (tokens && table->is_missing_token(text, length)) length = 0;
        if (static_cast<int32_t>(length) > findings->width[index])
            findings->width[index] = static_cast<int32_t>(length);
        if (caching && kinds[index] == CACHE_TEXT) {
            writer->text(index, text, length);
            return true;
        }
        if (routing != nullptr || caching) { /* the number is kept: routed or cached */
            uint64_t bits = 0;
            const NumberResult kind = parse_numeric_text(text, length, padded, column.count_only, &bits);
            if (kind != NumberResult::NOT_NUMBER) {
                if (kind == NumberResult::OUT_OF_RANGE) out_of_range(index, text, length, field_start);
                if (routing != nullptr)
                    memcpy(route_row + route_offsets[index], &bits, sizeof bits);
                else
                    writer->number(index, bits);
                return true;
            }
            /* a column of text after all: the rows are read again, and the
             * cache is of no use */
            findings->numeric[index] = 0;
            if (routing != nullptr) {
                drop_routing();
            } else {
                writer->invalidate();
                caching = false;
            }
            return true;
        }
        if (findings->numeric[index]) {
            const NumberResult kind = classify_numeric_field(text, length, padded);
            if (kind == NumberResult::NOT_NUMBER)
                findings->numeric[index] = 0;
            else if (kind == NumberResult::OUT_OF_RANGE)
                out_of_range(index, text, length, field_start);
        }
        return true;
    }
};

/* The offset of the first record start at or after `offset` (just after
 * the first LF at or after offset - 1), or the end. */
bool next_record_start(CsvInput* input, uint64_t offset, uint64_t file_end, uint64_t* start,
                       std::string* error) {
    char window[4096];
    uint64_t at = offset - 1;
    while (at < file_end) {
        const int64_t got = input->read_at(at, window, sizeof window, error);
        if (got < 0) return false;
        if (got == 0) break;
        const void* newline = memchr(window, '\n', static_cast<size_t>(got));
        if (newline != nullptr) {
            *start = at + static_cast<uint64_t>(static_cast<const char*>(newline) - window) + 1;
            return true;
        }
        at += static_cast<uint64_t>(got);
    }
    *start = file_end;
    return true;
}

std::string thread_message(const char* what, const std::system_error* cause) {
    return std::string("cannot start a thread for ") + what + ": " +
           (cause != nullptr ? cause->what() : "Resource temporarily unavailable");
}

}  // namespace

/* Adds a file's findings to the table's. */
void CsvTable::merge_findings(const void* findings_record, size_t file) {
    const SurveyFindings& findings = *static_cast<const SurveyFindings*>(findings_record);
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (!findings.numeric[c]) numeric_[c] = 0;
        width_[c] = std::max(width_[c], findings.width[c]);
        if (range_errors_[c].empty() && !findings.out_of_range[c].message.empty())
            range_errors_[c] = format_located(files_[file]->name, findings.out_of_range[c]);
    }
}

bool CsvTable::survey(const CsvProgress& progress, std::string* error) {
    if (surveyed_) return true;
    bool done = false;
    try {
        done = survey_files(progress, error);
    } catch (const std::bad_alloc&) {
        done =
            fail(CsvFailure::RESOURCE, display_name_ + ": no memory for the survey of the CSV input", error);
    }
    if (routing_ != nullptr) {
        routing_->complete = done && !routing_dropped_.load();
        routing_ = nullptr;
    }
    return done;
}

bool CsvTable::survey_files(const CsvProgress& progress, std::string* error) {
    failure_ = CsvFailure::NONE;
    numeric_.assign(columns_.size(), 1);
    width_.assign(columns_.size(), 0);
    range_errors_.assign(columns_.size(), std::string());
    chunks_.clear();
    chunk_blocks_.clear();
    record_count_ = 0;
    surveyed_bytes_ = 0;
    routing_dropped_ = false;
    routed_chunks_ = 0;
    if (routing_ != nullptr && !start_routing()) routing_ = nullptr;
    if (routing_ != nullptr)
        cache_.reset();
    else
        start_cache();
    for (size_t index = 0; index < files_.size(); ++index) {
        File& file = *files_[index];
        const size_t first_chunk = chunks_.size();
        const uint64_t data_bytes =
            file.input->known_size() > file.data_offset ? file.input->known_size() - file.data_offset : 0;
        int outcome = 0; /* 1 done, -1 failed, 0 not possible in parallel */
        if (threads() > 1 && !file.input->streamed() && data_bytes >= 2 * static_cast<uint64_t>(chunk_size()))
            outcome = survey_in_parallel(index, progress, error);
        if (outcome < 0) return false;
        if (outcome == 0) {
            routing_dropped_ = true;
            chunks_.resize(first_chunk);
            if (cache_) chunk_blocks_.resize(first_chunk);
            /* With several threads, parsing in file order here would cost
             * more time than the reader parsing the chunks in parallel. */
            if (cache_ && threads() > 1) cache_->invalidate();
            if (!survey_in_order(index, progress, error)) return false;
        }
        std::string message;
        if (!file.input->unchanged(&message)) return fail(CsvFailure::INPUT, message, error);
        file.size = file.input->known_size();
        for (size_t c = first_chunk; c < chunks_.size(); ++c)
            chunks_[c].end = c + 1 < chunks_.size() ? chunks_[c + 1].offset : file.size;
        record_count_ += file.records;
        surveyed_bytes_ += file.size;
    }
    file_bytes_ = surveyed_bytes_;
    if (cache_ && !cache_->valid()) {
        cache_.reset();
        chunk_blocks_.clear();
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (!columns_[i].used) continue;
        if (numeric_[i] && !range_errors_[i].empty()) return fail(CsvFailure::INPUT, range_errors_[i], error);
        columns_[i].numeric = numeric_[i] != 0;
        columns_[i].width = width_[i];
    }
    surveyed_ = true;
    return true;
}

/* Whether each column holds only numbers (or missing values) among the
 * first records of every file (up to 1000 records, in its first MiB); the
 * survey reports any fault.  Empty when no read buffer can be had. */
std::vector<uint8_t> CsvTable::first_records_numeric() {
    constexpr uint64_t SAMPLE_RECORDS = 1000;
    std::vector<uint8_t> numeric(columns_.size(), 1);
    for (const auto& file : files_) {
        SurveyFindings findings;
        findings.reset(columns_.size());
        ScanBuffer buffer;
        std::string ignored;
        if (!buffer.start(file->input.get(), file->data_offset, file->data_line, &ignored)) return {};
        SurveyHandler handler{this, &findings};
        handler.buffer = &buffer;
        handler.tokens = !options_.missing.empty();
        ScanRules rules;
        rules.delimiter = options_.delimiter;
        rules.column_count = static_cast<int32_t>(columns_.size());
        (void)scan_range(buffer, file->data_offset + (1u << 20), rules, handler, SAMPLE_RECORDS);
        for (size_t c = 0; c < columns_.size(); ++c) numeric[c] = numeric[c] && findings.numeric[c];
    }
    return numeric;
}

/* Starts the row cache: the used columns that hold a non-number among the
 * first records of any file are cached as text, the others as the
 * numbers the survey converts. */
void CsvTable::start_cache() {
    cache_.reset();
    bool any = false;
    for (const CsvColumn& column : columns_) any = any || column.used;
    if (!row_cache_enabled || !any) return;
    const std::vector<uint8_t> numeric = first_records_numeric();
    if (numeric.empty()) return;
    std::vector<int8_t> kinds(columns_.size(), CACHE_NONE);
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c].used) kinds[c] = numeric[c] ? CACHE_NUMBER : CACHE_TEXT;
    cache_ = std::make_unique<RowCache>(kinds, [this] {
        uint64_t bytes = 0;
        for (const auto& file : files_) bytes += file->input->known_size();
        return bytes;
    });
}

namespace {

/* Lays out the used columns' numbers of sampled records, as the survey's
 * routing does; a record with a field that is not a number is left out. */
struct SampleHandler {
    const CsvTable* table;
    const int32_t* offsets; /* by column, -1 unused */
    size_t row_length;
    std::vector<uint8_t>* rows;
    size_t kept = 0; /* bytes of complete rows */
    bool good = true;

    void begin_record(uint64_t, uint64_t) { /* again after a refill */
        rows->resize(kept + row_length);
        good = true;
    }
    void end_record() {
        if (good) kept += row_length;
        rows->resize(kept);
    }
    bool field(int32_t index, const char* text, size_t length, const char*, ScanFault*, bool padded) {
        const int32_t offset = offsets[index];
        if (offset < 0 || !good) return true;
        if (table->has_missing_tokens() && table->is_missing_token(text, length)) length = 0;
        uint64_t bits = 0;
        const NumberResult kind = parse_numeric_text(text, length, padded, false, &bits);
        if (kind == NumberResult::NUMBER || kind == NumberResult::MISSING)
            memcpy(rows->data() + kept + static_cast<size_t>(offset), &bits, sizeof bits);
        else
            good = false;
        return true;
    }
};

}  // namespace

/* Starts the routing of the next survey: possible for regular files that
 * are surveyed in parallel and whose used columns are numbers among their
 * first records.  The splitters come from records at 64 places spread over
 * each file; their faults are the survey's to report. */
bool CsvTable::start_routing() {
    constexpr size_t PLACES = 64, SAMPLE_ROWS = 16384, PLACE_BYTES = 64u << 10;
    if (threads() < 2) return false;
    for (const auto& file : files_) {
        const uint64_t size = file->input->known_size();
        if (file->input->streamed() || size < file->data_offset + 2 * static_cast<uint64_t>(chunk_size()))
            return false;
    }
    const std::vector<uint8_t> numeric = first_records_numeric();
    if (numeric.empty()) return false;
    std::vector<int32_t> offsets(columns_.size(), -1);
    routing_->slots.clear();
    int32_t offset = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (!columns_[c].used) continue;
        if (!numeric[c]) return false;
        CsvSlot slot;
        slot.column = static_cast<int32_t>(c);
        slot.offset = offset;
        slot.length = 8;
        slot.type = VALUE_TYPE_NUMERIC;
        routing_->slots.push_back(slot);
        offsets[c] = offset;
        offset += 8;
    }
    if (offset == 0) return false;
    routing_->row_length = offset;
    std::vector<uint8_t> rows;
    SampleHandler handler{this, offsets.data(), static_cast<size_t>(offset), &rows};
    ScanRules rules;
    rules.delimiter = options_.delimiter;
    rules.column_count = static_cast<int32_t>(columns_.size());
    rules.plain_lines_only = true;
    const size_t per_place = (SAMPLE_ROWS + PLACES * files_.size() - 1) / (PLACES * files_.size());
    ScanBuffer buffer;
    std::string ignored;
    if (!buffer.grow(PLACE_BYTES, &ignored)) return false;
    for (const auto& file : files_) {
        const uint64_t data_bytes = file->input->known_size() - file->data_offset;
        for (size_t place = 0; place < PLACES; ++place) {
            uint64_t start = file->data_offset;
            if (place > 0 &&
                !next_record_start(file->input.get(), file->data_offset + data_bytes * place / PLACES,
                                   file->input->known_size(), &start, &ignored))
                return false;
            if (!buffer.start(file->input.get(), start, 0, &ignored)) return false;
            (void)scan_range(buffer, UINT64_MAX, rules, handler, per_place);
            rows.resize(handler.kept); /* without a record left incomplete */
        }
    }
    return routing_->split(rows.data(), rows.size() / static_cast<size_t>(offset));
}

/* Findings at the start of a range: columns the cache keeps as text are
 * character already. */
static void reset_findings(SurveyFindings* findings, const RowCache* cache, size_t columns) {
    findings->reset(columns);
    if (cache == nullptr) return;
    for (size_t c = 0; c < columns; ++c)
        if (cache->kinds()[c] == CACHE_TEXT) findings->numeric[c] = 0;
}

/* One pass in file order, recording a chunk boundary every chunk_size
 * bytes; used for small files, streams, one thread, or quoted fields. */
bool CsvTable::survey_in_order(size_t index, const CsvProgress& progress, std::string* error) {
    File& file = *files_[index];
    SurveyFindings findings;
    reset_findings(&findings, cache_.get(), columns_.size());
    chunks_.push_back(CsvChunk{static_cast<uint32_t>(index), file.data_offset, 0, file.data_line});
    std::unique_ptr<CacheWriter> writer;
    if (cache_) {
        chunk_blocks_.emplace_back();
        writer = std::make_unique<CacheWriter>(cache_.get());
        writer->set_target(&chunk_blocks_.back());
    }
    ScanBuffer buffer;
    std::string message;
    if (!buffer.start(file.input.get(), file.data_offset, file.data_line, &message))
        return fail(CsvFailure::RESOURCE, message, error);
    SurveyHandler handler{this, &findings};
    handler.chunks = &chunks_;
    handler.file = static_cast<uint32_t>(index);
    handler.chunk_bytes = chunk_size();
    handler.buffer = &buffer;
    handler.tokens = !options_.missing.empty();
    if (writer) {
        handler.writer = writer.get();
        handler.kinds = cache_->kinds().data();
        handler.chunk_blocks = &chunk_blocks_;
    }
    struct Reporting {
        SurveyHandler* inner;
        const CsvProgress* progress;
        uint64_t base;
        uint64_t records = 0;
        uint64_t next_report = 0;
        void begin_record(uint64_t offset, uint64_t line) {
            if (*progress && offset >= next_report) {
                (*progress)("surveying", base + offset, records);
                next_report = offset + (4u << 20);
            }
            inner->begin_record(offset, line);
        }
        void end_record() {
            ++records;
            inner->end_record();
        }
        [[gnu::always_inline]] bool field(int32_t column, const char* text, size_t length, const char* start,
                                          ScanFault* fault, bool padded) {
            return inner->field(column, text, length, start, fault, padded);
        }
    } reporting{&handler, &progress, surveyed_bytes_};
    ScanRules rules;
    rules.delimiter = options_.delimiter;
    rules.column_count = static_cast<int32_t>(columns_.size());
    const RangeResult result = scan_range(buffer, UINT64_MAX, rules, reporting);
    if (result.end == RangeEnd::READ_ERROR)
        return fail(result.resource ? CsvFailure::RESOURCE : CsvFailure::INPUT, result.read_error, error);
    if (result.end == RangeEnd::FAULT)
        return fail(CsvFailure::INPUT, format_located(file.name, result.fault), error);
    if (writer) writer->flush();
    file.records = result.records;
    merge_findings(&findings, index);
    return true;
}

/* Parallel survey: the data is cut into chunks of about chunk_size bytes at
 * line ends and the chunks are surveyed at once.  That is exact only when
 * every LF ends a record and nothing else does: a chunk that meets a quoted
 * field or a lone CR gives up, and then so does the whole survey (0; the
 * caller surveys in order).  1 done, -1 failed with *error. */
int CsvTable::survey_in_parallel(size_t file_index, const CsvProgress& progress, std::string* error) {
    File& file = *files_[file_index];
    const uint64_t chunk_bytes = chunk_size();
    const uint64_t file_end = file.input->known_size();
    const uint64_t data_bytes = file_end - file.data_offset;
    const size_t count = static_cast<size_t>((data_bytes + chunk_bytes - 1) / chunk_bytes);
    struct ChunkSurvey {
        uint64_t start = 0;
        RangeResult result;
        SurveyFindings findings;
        std::string failure; /* a read error or memory that ran out */
        bool resource = false;
        std::vector<CacheBlockRef> blocks; /* with the cache */
    };
    std::vector<ChunkSurvey> surveys(count);
    CsvRouting* const routing = routing_dropped_.load() ? nullptr : routing_;
    std::vector<int32_t> route_offsets(columns_.size(), -1);
    if (routing != nullptr) {
        routing->begin_file(count);
        for (const CsvSlot& slot : routing->slots)
            route_offsets[static_cast<size_t>(slot.column)] = slot.offset;
    }
    const size_t route_base = routed_chunks_;
    routed_chunks_ += count;
    std::atomic<size_t> next_chunk{0};
    std::atomic<bool> give_up{false};
    std::atomic<size_t> chunks_done{0};
    std::atomic<uint64_t> records_done{0};
    ScanRules rules;
    rules.delimiter = options_.delimiter;
    rules.column_count = static_cast<int32_t>(columns_.size());
    rules.plain_lines_only = true;
    auto work = [&]() {
        /* One read buffer and one cache writer per worker, reused from
         * chunk to chunk: fresh ones would touch fresh pages each time. */
        ScanBuffer buffer;
        std::unique_ptr<CacheWriter> writer;
        std::vector<uint8_t> route_rows;
        for (;;) {
            const size_t index = next_chunk.fetch_add(1);
            if (index >= count || give_up.load()) return;
            ChunkSurvey& survey = surveys[index];
            try {
                reset_findings(&survey.findings, cache_.get(), columns_.size());
                const uint64_t nominal = file.data_offset + index * chunk_bytes;
                const uint64_t limit = index + 1 < count ? nominal + chunk_bytes : UINT64_MAX;
                survey.start = nominal;
                if (index > 0 &&
                    !next_record_start(file.input.get(), nominal, file_end, &survey.start, &survey.failure)) {
                    give_up = true;
                    return;
                }
                if (!buffer.start(file.input.get(), survey.start, 0, &survey.failure)) { /* lines from 0 */
                    survey.resource = true;
                    give_up = true;
                    return;
                }
                SurveyHandler handler{this, &survey.findings};
                handler.buffer = &buffer;
                handler.tokens = !options_.missing.empty();
                if (cache_) {
                    if (!writer) writer = std::make_unique<CacheWriter>(cache_.get());
                    writer->set_target(&survey.blocks);
                    handler.writer = writer.get();
                    handler.kinds = cache_->kinds().data();
                }
                if (routing != nullptr && !routing_dropped_.load(std::memory_order_relaxed)) {
                    route_rows.resize(SurveyHandler::ROUTE_BLOCK * static_cast<size_t>(routing->row_length));
                    handler.routing = routing;
                    handler.routing_dropped = &routing_dropped_;
                    handler.route_chunk = route_base + index;
                    handler.route_offsets = route_offsets.data();
                    handler.route_rows = &route_rows;
                }
                survey.result = scan_range(buffer, limit, rules, handler);
                if (writer) writer->flush();
                if (survey.result.end == RangeEnd::DONE) handler.flush_route();
                if (survey.result.end == RangeEnd::READ_ERROR) {
                    survey.failure = survey.result.read_error;
                    survey.resource = survey.result.resource;
                }
                if (survey.result.end == RangeEnd::REFUSED || survey.result.end == RangeEnd::READ_ERROR)
                    give_up = true;
            } catch (const std::bad_alloc&) {
                survey.failure = "no memory for the CSV survey";
                survey.resource = true;
                give_up = true;
                return;
            }
            records_done += survey.result.records;
            ++chunks_done;
        }
    };
    std::vector<std::thread> workers;
    const size_t thread_count = std::min<size_t>(static_cast<size_t>(threads()), count);
    std::string thread_failure;
    for (size_t i = 0; i < thread_count; ++i) {
        try {
            if (vifaulthit(VI_FAULT_THREAD)) throw std::system_error(EAGAIN, std::generic_category());
            workers.emplace_back(work);
        } catch (const std::system_error& cause) {
            thread_failure = thread_message(("the survey of " + file.name).c_str(), &cause);
            give_up = true;
            break;
        }
    }
    /* progress from this thread, while the workers survey: every 100 ms,
     * looking every millisecond whether they are done */
    for (int tick = 1; progress && chunks_done.load() < count && !give_up.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (tick % 100 != 0) continue;
        progress("surveying",
                 surveyed_bytes_ + std::min<uint64_t>(data_bytes, chunks_done.load() * chunk_bytes),
                 records_done.load());
    }
    for (std::thread& worker : workers) worker.join();
    if (!thread_failure.empty()) {
        fail(CsvFailure::RESOURCE, thread_failure, error);
        return -1;
    }
    for (const ChunkSurvey& survey : surveys) {
        if (survey.resource) {
            fail(CsvFailure::RESOURCE, survey.failure, error);
            return -1;
        }
    }
    if (give_up.load()) return 0; /* quoted fields, or a read problem the ordered pass will report */

    /* Merge in file order; line numbers follow from the record counts
     * (every record is one line here). */
    SurveyFindings merged;
    merged.reset(columns_.size());
    uint64_t line = file.data_line;
    uint64_t records = 0;
    const size_t first_chunk = chunks_.size();
    for (size_t index = 0; index < count; ++index) {
        ChunkSurvey& survey = surveys[index];
        if (survey.result.records > 0) {
            chunks_.push_back(CsvChunk{static_cast<uint32_t>(file_index), survey.start, 0, line});
            if (cache_) chunk_blocks_.push_back(std::move(survey.blocks));
        }
        for (size_t c = 0; c < columns_.size(); ++c) {
            if (!survey.findings.numeric[c]) merged.numeric[c] = 0;
            merged.width[c] = std::max(merged.width[c], survey.findings.width[c]);
            if (merged.out_of_range[c].message.empty() && !survey.findings.out_of_range[c].message.empty()) {
                merged.out_of_range[c] = survey.findings.out_of_range[c];
                merged.out_of_range[c].line += line;
            }
        }
        if (survey.result.end == RangeEnd::FAULT) {
            Located fault = survey.result.fault;
            fault.line += line;
            fail(CsvFailure::INPUT, format_located(file.name, fault), error);
            return -1;
        }
        line += survey.result.records;
        records += survey.result.records;
    }
    if (chunks_.size() == first_chunk) {
        chunks_.push_back(CsvChunk{static_cast<uint32_t>(file_index), file.data_offset, 0, file.data_line});
        if (cache_) chunk_blocks_.emplace_back();
    }
    file.records = records;
    merge_findings(&merged, file_index);
    return 1;
}

int32_t csv_used_column_slots(const CsvTable& table, std::vector<CsvSlot>* slots) {
    int32_t offset = 0;
    for (size_t i = 0; i < table.columns().size(); ++i) {
        const CsvColumn& column = table.columns()[i];
        if (!column.used) continue;
        CsvSlot slot;
        slot.column = static_cast<int32_t>(i);
        slot.offset = offset;
        slot.type = column.numeric ? VALUE_TYPE_NUMERIC : VALUE_TYPE_CHAR;
        slot.length = column.numeric ? 8 : std::max(column.width, 1);
        offset += slot.length;
        slots->push_back(slot);
    }
    return offset;
}

}  // namespace sqxsum
