/* csv_source - the CSV table: header, survey pass and streaming reader.
 *
 * Both passes share one record scanner (scan_record) over a large buffer
 * filled with pread, so that any number of readers (a query and its
 * subqueries) can read one file at once.  The buffer keeps whole records:
 * when a record runs past the data read so far, the scanner reports it
 * incomplete, the unread tail moves to the front and more is read (the
 * buffer doubles when one record outgrows it).  Behind the data lie 64
 * bytes of LF, so the delimiter search (16 bytes at a time with SSE2) needs
 * no bounds test; a stop at or past the end of the data means "read more".
 *
 * Unquoted fields run to the next comma, LF or CR LF; a quote inside one is
 * data.  A quoted field runs to its closing quote, "" standing for one
 * quote; after it only a comma, a line end or the end of the file may
 * follow.  Standard input is first copied to an anonymous temporary file.
 */
/* 64-bit file offsets on this 32-bit target: files beyond 2 GiB. */
#define _FILE_OFFSET_BITS 64

#include "csv_source.h"

#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "number_text.h"

namespace sqxsum {

namespace {

constexpr size_t SLACK = 64;
size_t configured_read_size = 2u << 20;
size_t configured_chunk_size = 8u << 20;
int32_t configured_threads = 0; /* 0: from the processors */

std::string system_error(const std::string& what, const std::string& name) {
    return name + ": " + what + ": " + strerror(errno);
}

/* The unread part of a file, in a buffer of whole records. */
struct ScanBuffer {
    int fd = -1;
    uint64_t next_read = 0; /* file offset of the next pread */
    std::vector<char> storage;
    size_t capacity = 0; /* data bytes the storage can hold */
    size_t position = 0; /* first unscanned byte */
    size_t end = 0;      /* end of the data read */
    bool eof = false;
    uint64_t base_offset = 0; /* file offset of storage[0] */
    uint64_t line = 1;        /* line number at `position` */

    void start(int descriptor, uint64_t offset, uint64_t first_line) {
        fd = descriptor;
        next_read = offset;
        base_offset = offset;
        line = first_line;
        position = end = 0;
        eof = false;
        if (capacity == 0) {
            capacity = configured_read_size;
            storage.assign(capacity + SLACK, '\n');
        }
        memset(storage.data(), '\n', SLACK);
    }
    char* data() { return storage.data(); }
    uint64_t offset_of_position() const { return base_offset + position; }

    /* Moves the unscanned tail to the front and reads until the buffer is
     * full or the file ends.  False with *error on a read failure. */
    bool refill(const std::string& name, std::string* error) {
        const size_t keep = end - position;
        if (position > 0) {
            memmove(storage.data(), storage.data() + position, keep);
            base_offset += position;
            position = 0;
            end = keep;
        }
        if (keep == capacity) {
            capacity *= 2;
            storage.resize(capacity + SLACK);
        }
        while (end < capacity && !eof) {
            const ssize_t got =
                pread(fd, storage.data() + end, capacity - end, static_cast<off_t>(next_read));
            if (got < 0) {
                if (errno == EINTR) continue;
                *error = system_error("cannot read", name);
                return false;
            }
            if (got == 0) {
                eof = true;
            } else {
                end += static_cast<size_t>(got);
                next_read += static_cast<uint64_t>(got);
            }
        }
        memset(storage.data() + end, '\n', SLACK);
        return true;
    }
};

/* The first comma, LF or CR at or after p; the LF sentinel ends the search. */
inline const char* find_delimiter(const char* p) {
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i carriage = _mm_set1_epi8('\r');
    for (;;) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, newline)),
                         _mm_cmpeq_epi8(bytes, carriage));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
}

enum class RecordScan { RECORD, END, INCOMPLETE, ERROR, QUOTED };

/* A scan failure: the byte it concerns and what is wrong. */
struct ScanFault {
    const char* at = nullptr;
    std::string message;
};

/* Scans one record at `start` (column_count < 0: any number of fields,
 * for the header).  For every field calls
 * handler.field(index, text, length, field_start) (false stops with a
 * fault the handler filled in).  On RECORD, *next is the first byte after
 * the record and *lines the line ends it contained.  `scratch` receives the
 * text of quoted fields with doubled quotes.  With forbid_quotes a field
 * that begins with a quote stops the scan with QUOTED (the parallel survey,
 * which must know that every LF ends a record). */
template <class Handler>
RecordScan scan_record(const char* start, const char* data_end, bool eof, int32_t column_count,
                       bool forbid_quotes, Handler& handler, std::string& scratch, const char** next,
                       uint64_t* lines, ScanFault* fault) {
    if (start >= data_end) return eof ? RecordScan::END : RecordScan::INCOMPLETE;
    const char* p = start;
    int32_t index = 0;
    uint64_t inner_lines = 0;
    for (;;) {
        const char* field_start = p;
        const char* text;
        size_t length;
        if (*p == '"') {
            if (forbid_quotes) return RecordScan::QUOTED;
            const char* q = p + 1;
            bool doubled = false;
            const char* close;
            for (;;) {
                close = static_cast<const char*>(memchr(q, '"', static_cast<size_t>(data_end - q)));
                if (close == nullptr) {
                    if (!eof) return RecordScan::INCOMPLETE;
                    fault->at = field_start;
                    fault->message = "unterminated quoted field (the closing quote is missing)";
                    return RecordScan::ERROR;
                }
                if (close + 1 >= data_end && !eof) return RecordScan::INCOMPLETE;
                if (close + 1 < data_end && close[1] == '"') {
                    doubled = true;
                    q = close + 2;
                    continue;
                }
                break;
            }
            text = p + 1;
            length = static_cast<size_t>(close - text);
            inner_lines += static_cast<uint64_t>(std::count(text, close, '\n'));
            if (doubled) {
                scratch.clear();
                for (const char* c = text; c < close; ++c) {
                    scratch.push_back(*c);
                    if (*c == '"') ++c;
                }
                text = scratch.data();
                length = scratch.size();
            }
            p = close + 1;
            if (p < data_end && *p != ',' && *p != '\n' &&
                !(*p == '\r' && p + 1 < data_end && p[1] == '\n')) {
                if (*p == '\r' && p + 1 >= data_end && !eof) return RecordScan::INCOMPLETE;
                fault->at = p;
                fault->message = "unexpected character after the closing quote of a field";
                return RecordScan::ERROR;
            }
        } else {
            const char* q = find_delimiter(p);
            while (*q == '\r' && q < data_end) {
                if (q + 1 < data_end && q[1] == '\n') break;
                if (q + 1 >= data_end && !eof) return RecordScan::INCOMPLETE;
                q = find_delimiter(q + 1); /* a lone CR is data */
            }
            if (q >= data_end) {
                if (!eof) return RecordScan::INCOMPLETE;
                q = data_end;
            }
            text = p;
            length = static_cast<size_t>(q - p);
            p = q;
        }
        if (length > CSV_MAX_FIELD_BYTES) {
            fault->at = field_start;
            fault->message = "field of " + std::to_string(length) + " bytes is longer than the limit of " +
                             std::to_string(CSV_MAX_FIELD_BYTES) + " bytes";
            return RecordScan::ERROR;
        }
        if ((column_count < 0 || index < column_count) &&
            !handler.field(index, text, length, field_start, fault)) {
            return RecordScan::ERROR;
        }
        ++index;
        /* p is at a comma, a line end, or the end of the data (eof). */
        if (p < data_end && *p == ',') {
            ++p;
            continue;
        }
        if (p < data_end) p += *p == '\r' ? 2 : 1;
        break;
    }
    if (column_count >= 0 && index != column_count) {
        fault->at = start;
        if (index == 1 && (*start == '\n' || *start == '\r'))
            fault->message = "empty line (the header has " + std::to_string(column_count) + " fields)";
        else
            fault->message = "record has " + std::to_string(index) + (index == 1 ? " field" : " fields") +
                             ", the header has " + std::to_string(column_count);
        return RecordScan::ERROR;
    }
    *next = p;
    *lines = inner_lines + 1;
    return RecordScan::RECORD;
}

/* A fault with its place: line and byte column. */
struct Located {
    uint64_t line = 0;
    uint64_t column = 0;
    std::string message;
};

/* Places a fault inside the record at record_start, which begins line
 * record_line (the record is whole in the buffer). */
Located locate(const char* record_start, uint64_t record_line, const ScanFault& fault) {
    Located where;
    where.line = record_line;
    const char* line_start = record_start;
    for (const char* c = record_start; c < fault.at; ++c) {
        if (*c == '\n') {
            ++where.line;
            line_start = c + 1;
        }
    }
    where.column = static_cast<uint64_t>(fault.at - line_start + 1);
    where.message = fault.message;
    return where;
}

std::string format_located(const std::string& name, const Located& where) {
    return name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " +
           where.message;
}

enum class RangeEnd { DONE, FAULT, READ_ERROR, QUOTED };

/* What a scan over a range of records found. */
struct RangeResult {
    RangeEnd end = RangeEnd::DONE;
    uint64_t records = 0;
    Located fault;          /* FAULT: where and what */
    std::string read_error; /* READ_ERROR */
};

/* Scans the records that begin before `limit`, from the buffer's start (a
 * record start).  handler.begin_record(offset, line) runs before each
 * attempt at a record (again after a refill moved it), handler.end_record()
 * after each complete one. */
template <class Handler>
RangeResult scan_range(ScanBuffer& buffer, uint64_t limit, int32_t column_count, bool forbid_quotes,
                       Handler& handler, const std::string& name) {
    RangeResult result;
    std::string scratch;
    for (;;) {
        const uint64_t offset = buffer.offset_of_position();
        if (offset >= limit) return result;
        const char* start = buffer.data() + buffer.position;
        const char* next = nullptr;
        uint64_t lines = 0;
        ScanFault fault;
        handler.begin_record(offset, buffer.line);
        const RecordScan scan = scan_record(start, buffer.data() + buffer.end, buffer.eof, column_count,
                                            forbid_quotes, handler, scratch, &next, &lines, &fault);
        switch (scan) {
        case RecordScan::RECORD:
            handler.end_record();
            buffer.position = static_cast<size_t>(next - buffer.data());
            buffer.line += lines;
            ++result.records;
            break;
        case RecordScan::INCOMPLETE:
            if (!buffer.refill(name, &result.read_error)) {
                result.end = RangeEnd::READ_ERROR;
                return result;
            }
            break;
        case RecordScan::END:
            return result;
        case RecordScan::QUOTED:
            result.end = RangeEnd::QUOTED;
            return result;
        case RecordScan::ERROR:
            result.end = RangeEnd::FAULT;
            result.fault = locate(start, buffer.line, fault);
            return result;
        }
    }
}

/* Header fields: names, collected as they are. */
struct HeaderHandler {
    std::vector<std::string>* names;
    void begin_record(uint64_t, uint64_t) {}
    void end_record() {}
    bool field(int32_t, const char* text, size_t length, const char*, ScanFault*) {
        names->emplace_back(text, length);
        return true;
    }
};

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

/* Survey: classifies and measures the used columns and, in order, notes
 * chunk boundaries. */
struct SurveyHandler {
    const std::vector<CsvColumn>* columns;
    SurveyFindings* findings;
    std::vector<CsvChunk>* chunks = nullptr; /* null: boundaries are not recorded here */
    uint64_t chunk_bytes = 0;
    const char* record_start = nullptr;
    uint64_t record_line = 0;
    std::string* buffer_base = nullptr;
    ScanBuffer* buffer = nullptr;

    void begin_record(uint64_t offset, uint64_t line) {
        record_line = line;
        record_start = buffer->data() + buffer->position;
        if (chunks != nullptr && offset >= chunks->back().offset + chunk_bytes)
            chunks->push_back({offset, line});
    }
    void end_record() {}
    bool field(int32_t index, const char* text, size_t length, const char* field_start, ScanFault*) {
        if (!(*columns)[index].used) return true;
        if (static_cast<int32_t>(length) > findings->width[index])
            findings->width[index] = static_cast<int32_t>(length);
        if (findings->numeric[index]) {
            const NumberResult kind = classify_numeric_field(text, length);
            if (kind == NumberResult::NOT_NUMBER) {
                findings->numeric[index] = 0;
            } else if (kind == NumberResult::OUT_OF_RANGE && findings->out_of_range[index].message.empty()) {
                ScanFault where;
                where.at = field_start;
                where.message = "column \"" + (*columns)[index].name + "\": number \"" +
                                std::string(text, length) + "\" is outside the range of a double";
                findings->out_of_range[index] = locate(record_start, record_line, where);
            }
        }
        return true;
    }
};

/* Pass two: writes each used field into its slot of a new row of the block. */
struct RowHandler {
    const CsvSlot* slots; /* by column; column -1 when unused */
    const std::vector<CsvColumn>* columns;
    std::vector<uint8_t>* rows;
    size_t row_length;
    uint8_t* row = nullptr;
    bool pending = false; /* a row was added for a record not yet complete */

    /* Runs again for the same record after a refill: the row is reused. */
    void begin_record(uint64_t, uint64_t) {
        if (!pending) {
            rows->resize(rows->size() + row_length);
            pending = true;
        }
        row = rows->data() + rows->size() - row_length;
    }
    void end_record() { pending = false; }
    bool field(int32_t index, const char* text, size_t length, const char* field_start, ScanFault* fault) {
        const CsvSlot& slot = slots[index];
        if (slot.column < 0) return true;
        if (slot.type == VALUE_TYPE_NUMERIC) {
            uint64_t bits;
            const NumberResult kind = parse_numeric_field(text, length, &bits);
            if (kind == NumberResult::NUMBER || kind == NumberResult::MISSING) {
                memcpy(row + slot.offset, &bits, sizeof bits);
                return true;
            }
            fault->at = field_start;
            fault->message =
                "column \"" + (*columns)[index].name + "\": " +
                (kind == NumberResult::OUT_OF_RANGE
                     ? "number \"" + std::string(text, length) + "\" is outside the range of a double"
                     : "field \"" + std::string(text, length) +
                           "\" is not a number (the file changed while it was read)");
            return false;
        }
        if (static_cast<int32_t>(length) > slot.length) {
            fault->at = field_start;
            fault->message = "column \"" + (*columns)[index].name +
                             "\": field longer than surveyed (the file changed while it was read)";
            return false;
        }
        memcpy(row + slot.offset, text, length);
        memset(row + slot.offset + length, ' ', static_cast<size_t>(slot.length) - length);
        return true;
    }
};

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

/* An anonymous temporary file in $TMPDIR (or /tmp); -1 on failure. */
int temporary_file() {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = std::string(directory) + "/sqxsum-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd >= 0) unlink(pattern.c_str());
    return fd;
}

/* Copies standard input into `fd`.  False with *error on failure. */
bool spool_standard_input(int fd, std::string* error) {
    std::vector<char> chunk(1u << 20);
    for (;;) {
        const ssize_t got = read(0, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = system_error("cannot read", "standard input");
            return false;
        }
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(fd, chunk.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                *error = system_error("cannot write the temporary copy", "standard input");
                return false;
            }
            done += put;
        }
    }
}

/* The offset of the first record start at or after `offset` (just after
 * the first LF at or after offset - 1), or the file's end. */
bool next_record_start(int fd, uint64_t offset, uint64_t file_end, uint64_t* start) {
    char window[4096];
    uint64_t at = offset - 1;
    while (at < file_end) {
        const ssize_t got = pread(fd, window, sizeof window, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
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

}  // namespace

void CsvTable::set_read_size(size_t bytes) { configured_read_size = std::max<size_t>(bytes, 4096); }
size_t CsvTable::read_size() { return configured_read_size; }
void CsvTable::set_chunk_size(size_t bytes) { configured_chunk_size = std::max<size_t>(bytes, 4096); }
size_t CsvTable::chunk_size() { return configured_chunk_size; }
void CsvTable::set_threads(int32_t threads) { configured_threads = std::max<int32_t>(threads, 1); }
int32_t CsvTable::threads() {
    if (configured_threads > 0) return configured_threads;
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int32_t>(std::clamp<unsigned>(processors, 1u, 8u));
}

CsvTable::CsvTable() = default;

CsvTable::~CsvTable() {
    if (fd_ >= 0) close(fd_);
}

int32_t CsvTable::find_column(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (names_equal(columns_[i].name, name)) return static_cast<int32_t>(i);
    return -1;
}

bool CsvTable::open(const std::string& path, std::string* error) {
    path_ = path;
    struct stat info;
    if (path == "-") {
        display_name_ = "standard input";
        fd_ = temporary_file();
        if (fd_ < 0) {
            *error = system_error("cannot create a temporary file", display_name_);
            return false;
        }
        if (!spool_standard_input(fd_, error)) return false;
    } else {
        display_name_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = system_error("cannot open", path);
            return false;
        }
        if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
            *error = path + ": is a directory, not a CSV file";
            return false;
        }
    }
    if (fstat(fd_, &info) == 0) file_bytes_ = static_cast<uint64_t>(info.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    ScanBuffer buffer;
    buffer.start(fd_, 0, 1);
    if (!buffer.refill(display_name_, error)) return false;
    if (buffer.end == 0) {
        *error = display_name_ + ": the file is empty (a header row with the column names is needed)";
        return false;
    }
    if (buffer.end >= 3 && memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0)
        buffer.position = 3; /* byte order mark */
    std::vector<std::string> names;
    HeaderHandler handler{&names};
    const RangeResult header =
        scan_range(buffer, buffer.offset_of_position() + 1, -1, false, handler, display_name_);
    if (header.end == RangeEnd::READ_ERROR) {
        *error = header.read_error;
        return false;
    }
    if (header.end == RangeEnd::FAULT) {
        *error = format_located(display_name_, header.fault);
        return false;
    }
    if (header.records == 0) {
        *error = display_name_ + ": the file is empty (a header row with the column names is needed)";
        return false;
    }
    data_offset_ = buffer.offset_of_position();
    data_line_ = buffer.line;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.find_first_not_of(" \t") == std::string::npos) {
            *error =
                display_name_ + ":1: column " + std::to_string(i + 1) + " of the header has an empty name";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (names_equal(names[j], name)) {
                *error = display_name_ + ":1: the header names column \"" + name + "\" twice (columns " +
                         std::to_string(j + 1) + " and " + std::to_string(i + 1) + ")";
                return false;
            }
        }
        CsvColumn column;
        column.name = name;
        columns_.push_back(column);
    }
    return true;
}

bool CsvTable::survey(const CsvProgress& progress, std::string* error) {
    if (surveyed_) return true;
    const uint64_t data_bytes = file_bytes_ > data_offset_ ? file_bytes_ - data_offset_ : 0;
    int outcome = 0; /* 1 done, -1 failed, 0 not possible in parallel */
    if (threads() > 1 && data_bytes >= 2 * static_cast<uint64_t>(chunk_size()))
        outcome = survey_in_parallel(progress, error);
    if (outcome == 0 && !survey_in_order(progress, error)) return false;
    if (outcome < 0) return false;
    surveyed_ = true;
    return true;
}

/* Applies survey findings to the columns, or reports the first
 * out-of-range number of a column that stayed numeric. */
static bool apply_findings(std::vector<CsvColumn>& columns, const SurveyFindings& findings,
                           const std::string& name, std::string* error) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].used) continue;
        if (findings.numeric[i] && !findings.out_of_range[i].message.empty()) {
            *error = format_located(name, findings.out_of_range[i]);
            return false;
        }
        columns[i].numeric = findings.numeric[i] != 0;
        columns[i].width = findings.width[i];
    }
    return true;
}

/* One pass in file order, recording a chunk boundary every chunk_size
 * bytes; used for small files, one thread, or quoted fields. */
bool CsvTable::survey_in_order(const CsvProgress& progress, std::string* error) {
    SurveyFindings findings;
    findings.reset(columns_.size());
    chunks_.assign(1, CsvChunk{data_offset_, data_line_});
    ScanBuffer buffer;
    buffer.start(fd_, data_offset_, data_line_);
    SurveyHandler handler{&columns_, &findings};
    handler.chunks = &chunks_;
    handler.chunk_bytes = chunk_size();
    handler.buffer = &buffer;
    struct Reporting {
        SurveyHandler* inner;
        ScanBuffer* buffer;
        const CsvProgress* progress;
        uint64_t records = 0;
        uint64_t next_report = 0;
        void begin_record(uint64_t offset, uint64_t line) {
            if (*progress && offset >= next_report) {
                (*progress)("surveying", offset, records);
                next_report = offset + (4u << 20);
            }
            inner->begin_record(offset, line);
        }
        void end_record() { ++records; }
        bool field(int32_t index, const char* text, size_t length, const char* start, ScanFault* fault) {
            return inner->field(index, text, length, start, fault);
        }
    } reporting{&handler, &buffer, &progress};
    const RangeResult result = scan_range(buffer, UINT64_MAX, static_cast<int32_t>(columns_.size()), false,
                                          reporting, display_name_);
    if (result.end == RangeEnd::READ_ERROR) {
        *error = result.read_error;
        return false;
    }
    if (result.end == RangeEnd::FAULT) {
        *error = format_located(display_name_, result.fault);
        return false;
    }
    record_count_ = result.records;
    return apply_findings(columns_, findings, display_name_, error);
}

/* Parallel survey: the data is cut into chunks of about chunk_size bytes at
 * line ends and the chunks are surveyed at once.  That is exact only when
 * every LF ends a record, that is when no field is quoted: a chunk that meets
 * a quoted field gives up, and then so does the whole survey (0; the
 * caller surveys in order).  1 done, -1 failed with *error. */
int CsvTable::survey_in_parallel(const CsvProgress& progress, std::string* error) {
    const uint64_t chunk_bytes = chunk_size();
    const uint64_t data_bytes = file_bytes_ - data_offset_;
    const size_t count = static_cast<size_t>((data_bytes + chunk_bytes - 1) / chunk_bytes);
    struct ChunkSurvey {
        uint64_t start = 0;
        RangeResult result;
        SurveyFindings findings;
        bool start_failed = false;
    };
    std::vector<ChunkSurvey> surveys(count);
    std::atomic<size_t> next_chunk{0};
    std::atomic<bool> give_up{false};
    std::atomic<size_t> chunks_done{0};
    std::atomic<uint64_t> records_done{0};
    auto work = [&]() {
        for (;;) {
            const size_t index = next_chunk.fetch_add(1);
            if (index >= count || give_up.load()) return;
            ChunkSurvey& survey = surveys[index];
            survey.findings.reset(columns_.size());
            const uint64_t nominal = data_offset_ + index * chunk_bytes;
            const uint64_t limit = index + 1 < count ? nominal + chunk_bytes : UINT64_MAX;
            survey.start = nominal;
            if (index > 0 && !next_record_start(fd_, nominal, file_bytes_, &survey.start)) {
                survey.start_failed = true;
                give_up = true;
                return;
            }
            ScanBuffer buffer;
            buffer.start(fd_, survey.start, 0); /* lines counted from 0, placed after */
            SurveyHandler handler{&columns_, &survey.findings};
            handler.buffer = &buffer;
            survey.result = scan_range(buffer, limit, static_cast<int32_t>(columns_.size()), true, handler,
                                       display_name_);
            if (survey.result.end == RangeEnd::QUOTED || survey.result.end == RangeEnd::READ_ERROR)
                give_up = true;
            records_done += survey.result.records;
            ++chunks_done;
        }
    };
    std::vector<std::thread> workers;
    const size_t thread_count = std::min<size_t>(static_cast<size_t>(threads()), count);
    for (size_t i = 0; i < thread_count; ++i) workers.emplace_back(work);
    /* progress from this thread, while the workers survey */
    while (progress && chunks_done.load() < count && !give_up.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress("surveying", std::min<uint64_t>(data_bytes, chunks_done.load() * chunk_bytes),
                 records_done.load());
    }
    for (std::thread& worker : workers) worker.join();
    if (give_up.load()) return 0; /* quoted fields, or a read problem the ordered pass will report */

    /* Merge in file order; line numbers follow from the record counts
     * (without quoted fields every record is one line). */
    SurveyFindings merged;
    merged.reset(columns_.size());
    chunks_.clear();
    uint64_t line = data_line_;
    uint64_t records = 0;
    for (size_t index = 0; index < count; ++index) {
        ChunkSurvey& survey = surveys[index];
        if (survey.result.records > 0) chunks_.push_back(CsvChunk{survey.start, line});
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
            *error = format_located(display_name_, fault);
            return -1;
        }
        line += survey.result.records;
        records += survey.result.records;
    }
    if (chunks_.empty()) chunks_.push_back(CsvChunk{data_offset_, data_line_});
    record_count_ = records;
    return apply_findings(columns_, merged, display_name_, error) ? 1 : -1;
}

/* ---- the reader ---------------------------------------------------------- */

namespace {

/* The rows of one chunk, parsed. */
struct RowBlock {
    std::vector<uint8_t> rows;
    uint64_t count = 0;      /* complete rows */
    uint64_t end_offset = 0; /* file offset after the last record read */
    bool failed = false;     /* the chunk stops at an error after `count` rows */
    std::string error;
    bool ready = false;
};

}  // namespace

struct CsvReader::State {
    std::vector<CsvSlot> by_column; /* slot of each file column; column -1 when unused */
    int32_t row_length = 0;
    size_t chunk_count = 0;
    bool threaded = false;

    /* consumer side */
    size_t next_chunk = 0; /* chunk whose block comes next */
    RowBlock current;      /* the block being delivered */
    uint64_t current_row = 0;
    bool finished = false; /* error or end reported */

    /* worker side */
    size_t window = 0;           /* blocks in flight at most */
    std::vector<RowBlock> slots; /* block of chunk k at k % window */
    std::mutex mutex;
    std::condition_variable ready_changed;
    std::condition_variable space_changed;
    size_t claimed = 0; /* next chunk a worker takes */
    bool stopping = false;
    std::vector<std::thread> workers;
};

/* Parses chunk `index` of the table into `block`. */
static void parse_chunk(const CsvTable& table, const std::vector<CsvSlot>& by_column, int32_t row_length,
                        size_t index, RowBlock* block) {
    const std::vector<CsvChunk>& chunks = table.chunks();
    ScanBuffer buffer;
    buffer.start(table.descriptor(), chunks[index].offset, chunks[index].line);
    const uint64_t limit = index + 1 < chunks.size() ? chunks[index + 1].offset : UINT64_MAX;
    block->rows.clear();
    RowHandler handler{by_column.data(), &table.columns(), &block->rows, static_cast<size_t>(row_length)};
    const RangeResult result = scan_range(buffer, limit, static_cast<int32_t>(by_column.size()), false,
                                          handler, table.display_name());
    block->count = result.records;
    block->rows.resize(static_cast<size_t>(result.records) * static_cast<size_t>(row_length));
    block->end_offset = buffer.offset_of_position();
    block->failed = result.end != RangeEnd::DONE;
    if (result.end == RangeEnd::FAULT)
        block->error = format_located(table.display_name(), result.fault);
    else if (result.end == RangeEnd::READ_ERROR)
        block->error = result.read_error;
    else if (result.end == RangeEnd::QUOTED)
        block->error = "internal error: quoted field refused";
}

CsvReader::CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length)
    : table_(table), state_(new State) {
    state_->by_column.assign(table.columns().size(), CsvSlot());
    for (const CsvSlot& slot : slots)
        if (slot.column >= 0 && slot.column < static_cast<int32_t>(state_->by_column.size()))
            state_->by_column[slot.column] = slot;
    state_->row_length = row_length;
    state_->chunk_count = table.chunks().size();
    state_->threaded = CsvTable::threads() > 1 && state_->chunk_count > 1;
}

CsvReader::~CsvReader() { rewind(); }

void CsvReader::rewind() {
    State& state = *state_;
    if (!state.workers.empty()) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.stopping = true;
        }
        state.space_changed.notify_all();
        for (std::thread& worker : state.workers) worker.join();
        state.workers.clear();
    }
    state.stopping = false;
    state.next_chunk = 0;
    state.claimed = 0;
    state.current = RowBlock();
    state.current_row = 0;
    state.finished = false;
    state.slots.clear();
    rows_ = 0;
    bytes_ = 0;
    error_.clear();
}

/* Makes the block of the next chunk current; false when there is none. */
bool CsvReader::advance_block() {
    State& state = *state_;
    if (state.next_chunk >= state.chunk_count) return false;
    if (!state.threaded) {
        parse_chunk(table_, state.by_column, state.row_length, state.next_chunk, &state.current);
    } else {
        if (state.workers.empty()) {
            const size_t thread_count =
                std::min<size_t>(static_cast<size_t>(CsvTable::threads()), state.chunk_count);
            state.window = 2 * thread_count;
            state.slots.assign(state.window, RowBlock());
            State* shared = state_.get();
            const CsvTable* table = &table_;
            auto work = [shared, table]() {
                for (;;) {
                    size_t index;
                    {
                        std::unique_lock<std::mutex> lock(shared->mutex);
                        shared->space_changed.wait(lock, [shared] {
                            return shared->stopping || shared->claimed >= shared->chunk_count ||
                                   shared->claimed < shared->next_chunk + shared->window;
                        });
                        if (shared->stopping || shared->claimed >= shared->chunk_count) return;
                        index = shared->claimed++;
                    }
                    RowBlock block;
                    parse_chunk(*table, shared->by_column, shared->row_length, index, &block);
                    block.ready = true;
                    {
                        std::lock_guard<std::mutex> lock(shared->mutex);
                        shared->slots[index % shared->window] = std::move(block);
                    }
                    shared->ready_changed.notify_all();
                }
            };
            for (size_t i = 0; i < thread_count; ++i) state.workers.emplace_back(work);
        }
        std::unique_lock<std::mutex> lock(state.mutex);
        RowBlock& slot = state.slots[state.next_chunk % state.window];
        state.ready_changed.wait(lock, [&slot] { return slot.ready; });
        state.current = std::move(slot);
        slot = RowBlock();
    }
    ++state.next_chunk;
    if (state.threaded) state.space_changed.notify_all();
    state.current_row = 0;
    return true;
}

int CsvReader::next(uint8_t* row) {
    State& state = *state_;
    if (state.finished) return error_.empty() ? 0 : -1;
    while (state.current_row >= state.current.count) {
        if (state.current.failed) {
            error_ = state.current.error;
            state.finished = true;
            return -1;
        }
        if (!advance_block()) {
            state.finished = true;
            return 0;
        }
        bytes_ = state.current.end_offset;
        if (progress_) progress_("reading", bytes_, rows_);
    }
    memcpy(row, state.current.rows.data() + state.current_row * static_cast<size_t>(state.row_length),
           static_cast<size_t>(state.row_length));
    ++state.current_row;
    ++rows_;
    return 1;
}

}  // namespace sqxsum
