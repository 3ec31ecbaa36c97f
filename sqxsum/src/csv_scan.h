/* csv_scan.h - the read buffer and the record scanner that the header, the
 * survey and the reader share (internal to the CSV source).
 *
 * The read buffer keeps whole records: when a record runs past the data
 * read so far, the scanner reports it incomplete, the unread tail moves to
 * the front and more is read (the buffer doubles when one record outgrows
 * it, up to the record limit).  Behind the data lie 64 bytes of LF, so the
 * delimiter search (32 bytes at a time with SSE2) needs no bounds test; a
 * stop at or past the end of the data means "read more".
 *
 * Records end at LF, CR LF or a lone CR.  Unquoted fields run to the next
 * delimiter or line end; a quote inside one is data.  A quoted field runs
 * to its closing quote, "" standing for one quote; after it only a
 * delimiter, a line end or the end of the file may follow.  The field and
 * record limits are enforced while a record is still incomplete, so that no
 * input grows the buffer past them.
 */
#ifndef SQXSUM_CSV_SCAN_H
#define SQXSUM_CSV_SCAN_H

#include <emmintrin.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "csv_input.h"
#include "csv_source.h"
#include "vifault.h"

namespace sqxsum {
namespace csv_detail {

constexpr size_t SLACK = 64;

/* Settings of the source, shared by every table. */
size_t read_size();

/* The unread part of a file, in a buffer of whole records. */
struct ScanBuffer {
    CsvInput* input = nullptr;
    uint64_t next_read = 0;  /* file offset of the next read */
    uint64_t read_limit = 0; /* reads stop here (a chunk's end does not stop them) */
    std::vector<char> storage;
    size_t capacity = 0; /* data bytes the storage can hold */
    size_t position = 0; /* first unscanned byte */
    size_t end = 0;      /* end of the data read */
    bool eof = false;
    uint64_t base_offset = 0; /* file offset of storage[0] */
    uint64_t line = 1;        /* line number at `position` */
    std::string read_failure; /* of a read after some bytes: the next refill's */

    /* Starts at `offset`; false with *error when the buffer cannot be had. */
    bool start(CsvInput* source, uint64_t offset, uint64_t first_line, std::string* error) {
        input = source;
        next_read = offset;
        base_offset = offset;
        line = first_line;
        position = end = 0;
        eof = false;
        read_failure.clear();
        read_limit = UINT64_MAX;
        if (capacity == 0 && !grow(read_size(), error)) return false;
        memset(storage.data(), '\n', SLACK);
        return true;
    }
    char* data() { return storage.data(); }
    uint64_t offset_of_position() const { return base_offset + position; }

    bool grow(size_t bytes, std::string* error) {
        try {
            if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
            storage.resize(bytes + SLACK);
        } catch (const std::bad_alloc&) {
            *error = "no memory for a CSV read buffer of " + std::to_string(bytes) + " bytes";
            return false;
        }
        capacity = bytes;
        return true;
    }

    /* Moves the unscanned tail to the front and reads until the buffer is
     * full or the file ends.  False with *error on a read failure (*resource
     * set when memory ran out). */
    bool refill(std::string* error, bool* resource) {
        if (!read_failure.empty()) {
            *error = read_failure;
            return false;
        }
        const size_t keep = end - position;
        if (position > 0) {
            memmove(storage.data(), storage.data() + position, keep);
            base_offset += position;
            position = 0;
            end = keep;
        }
        if (keep == capacity) {
            /* the scanner stops a record at the record limit before this */
            const size_t wanted = std::min<size_t>(capacity * 2, CSV_MAX_RECORD_BYTES + read_size());
            if (!grow(std::max(wanted, capacity + 1), error)) {
                *resource = true;
                return false;
            }
        }
        const size_t before = end;
        while (end < capacity && !eof) {
            const int64_t got = input->read_at(next_read, storage.data() + end, capacity - end, error);
            if (got < 0) {
                if (end == before) return false;
                /* the bytes read are scanned first: a fault in them comes
                 * before the failure, whatever the read size */
                read_failure = *error;
                break;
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

/* Finds delimiters, LFs and CRs 32 bytes at a time: one mask of the
 * stops in a window of the buffer serves every field that begins in it,
 * so a field costs a shift and a bit scan, whatever its length.  The LF
 * sentinel behind the data ends every search, and a window never starts
 * past it, so its 32 bytes lie inside the sentinel's 64. */
struct StopFinder {
    __m128i delimiter;
    const char* base;  /* the window: stops of [base, base + 32) */
    uint32_t mask = 0; /* bit i: base[i] is a stop */

    /* A finder whose searches start at or after `start` (a record start
     * before the end of the data). */
    StopFinder(char delimiter_char, const char* start) : delimiter(_mm_set1_epi8(delimiter_char)) {
        load(start);
    }

    static uint32_t stops16(const char* at, __m128i delimiter) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, delimiter), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
        return static_cast<uint32_t>(_mm_movemask_epi8(hits));
    }
    void load(const char* at) {
        base = at;
        mask = stops16(at, delimiter) | stops16(at + 16, delimiter) << 16;
    }
    /* The first stop at or after p: p lies at or after the last search's
     * start and at or before the sentinel. */
    const char* find(const char* p) {
        const size_t offset = static_cast<size_t>(p - base);
        uint32_t rest;
        if (offset < 32) {
            rest = mask & (~0u << offset);
        } else {
            load(p); /* past the window (a quoted field) */
            rest = mask;
        }
        while (rest == 0) {
            load(base + 32);
            rest = mask;
        }
        return base + __builtin_ctz(rest);
    }
};

/* Line ends in [begin, end): LF, CR LF and lone CR count one each. */
inline uint64_t count_line_ends(const char* begin, const char* end) {
    uint64_t lines = 0;
    for (const char* c = begin; c < end; ++c) {
        if (*c == '\n')
            ++lines;
        else if (*c == '\r' && (c + 1 == end || c[1] != '\n'))
            ++lines;
    }
    return lines;
}

enum class RecordScan { RECORD, END, INCOMPLETE, ERROR, REFUSED, BLANK };

/* A scan failure: the byte it concerns and what is wrong. */
struct ScanFault {
    const char* at = nullptr;
    std::string message;
};

/* How records are read. */
struct ScanRules {
    char delimiter = ',';
    int32_t column_count = -1; /* < 0: any number of fields (a header) */
    /* The parallel survey must know that every LF ends a record and
     * nothing else does: a quoted field or a lone CR stops it (REFUSED). */
    bool plain_lines_only = false;
};

/* A field is scanned for its end over at most FIELD_SCAN_BYTES from its
 * start (twice the limit): a longer one is reported without its length,
 * whether or not its end lies in the data read, so that the message does
 * not depend on the read size. */
constexpr size_t FIELD_SCAN_BYTES = 2 * CSV_MAX_FIELD_BYTES + 2;

/* The field limit's message: with the field's length up to
 * FIELD_SCAN_BYTES (0: longer). */
inline std::string field_limit_message(size_t length) {
    const std::string limit = "the limit of " + std::to_string(CSV_MAX_FIELD_BYTES) + " bytes";
    if (length == 0) return "field runs past " + limit;
    return "field of " + std::to_string(length) + " bytes is longer than " + limit;
}

/* Scans one record at `start`.  For every field calls
 * handler.field(index, text, length, field_start, fault, padded) (false
 * stops with the fault the handler filled in; `padded`: the text lies in
 * the read buffer, 48 bytes of which may be read from it).  On RECORD, *next is the first
 * byte after the record and *lines the line ends it contained.  `scratch`
 * receives the text of quoted fields with doubled quotes.  BLANK: an empty
 * line where the header has several fields. */
template <class Handler>
RecordScan scan_record(const char* start, const char* data_end, bool eof, const ScanRules& rules,
                       Handler& handler, std::string& scratch, const char** next, uint64_t* lines,
                       ScanFault* fault) {
    if (start >= data_end) return eof ? RecordScan::END : RecordScan::INCOMPLETE;
    StopFinder stops(rules.delimiter, start);
    const char* p = start;
    int32_t index = 0;
    uint64_t inner_lines = 0;
    /* A record still incomplete: an error once it passed the record limit. */
    /* (a record of the limit's length or more is refused whether it
     * ends in the data read or not) */
    auto record_limit = [&]() {
        fault->at = start;
        fault->message =
            "record is longer than the limit of " + std::to_string(CSV_MAX_RECORD_BYTES) + " bytes";
        return RecordScan::ERROR;
    };
    auto incomplete = [&]() {
        if (static_cast<size_t>(data_end - start) < CSV_MAX_RECORD_BYTES) return RecordScan::INCOMPLETE;
        return record_limit();
    };
    auto quoted_limit = [&]() {
        fault->at = p;
        fault->message = "quoted field is longer than the limit of " + std::to_string(CSV_MAX_FIELD_BYTES) +
                         " bytes (is its closing quote missing?)";
        return RecordScan::ERROR;
    };
    for (;;) {
        const char* field_start = p;
        const char* text;
        size_t length;
        if (*p == '"') {
            if (rules.plain_lines_only) return RecordScan::REFUSED;
            const char* q = p + 1;
            bool doubled = false;
            const char* close;
            for (;;) {
                close = static_cast<const char*>(memchr(q, '"', static_cast<size_t>(data_end - q)));
                if (close == nullptr) {
                    if (static_cast<size_t>(data_end - field_start) > FIELD_SCAN_BYTES) return quoted_limit();
                    if (!eof) return incomplete();
                    fault->at = field_start;
                    fault->message = "unterminated quoted field (the closing quote is missing)";
                    return RecordScan::ERROR;
                }
                /* a quote at the end of the data may be the first of "" */
                if (close + 1 >= data_end && !eof) return incomplete();
                if (close + 1 < data_end && close[1] == '"') {
                    doubled = true;
                    q = close + 2;
                    continue;
                }
                break;
            }
            if (static_cast<size_t>(close - field_start) > FIELD_SCAN_BYTES) return quoted_limit();
            text = p + 1;
            length = static_cast<size_t>(close - text);
            inner_lines += count_line_ends(text, close);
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
            if (p < data_end && *p != rules.delimiter && *p != '\n' && *p != '\r') {
                fault->at = p;
                fault->message = "unexpected character after the closing quote of a field";
                return RecordScan::ERROR;
            }
        } else {
            const char* q = stops.find(p);
            if (q >= data_end) {
                if (!eof) {
                    if (static_cast<size_t>(data_end - p) > FIELD_SCAN_BYTES) {
                        fault->at = field_start;
                        fault->message = field_limit_message(0);
                        return RecordScan::ERROR;
                    }
                    return incomplete();
                }
                q = data_end;
            }
            text = p;
            length = static_cast<size_t>(q - p);
            p = q;
        }
        if (length > CSV_MAX_FIELD_BYTES) {
            fault->at = field_start;
            fault->message = field_limit_message(length > FIELD_SCAN_BYTES ? 0 : length);
            return RecordScan::ERROR;
        }
        /* (p == start: the field was not quoted; "" is an empty field) */
        if (index == 0 && p == start && rules.column_count > 1 && p < data_end &&
            (*p == '\n' || *p == '\r')) {
            fault->at = start;
            fault->message = "empty line (the header has " + std::to_string(rules.column_count) + " fields)";
            return RecordScan::BLANK;
        }
        if ((rules.column_count < 0 || index < rules.column_count) &&
            !handler.field(index, text, length, field_start, fault, text != scratch.data())) {
            return RecordScan::ERROR;
        }
        ++index;
        /* p is at a delimiter, a line end, or the end of the data (eof). */
        if (p < data_end && *p == rules.delimiter) {
            ++p;
            continue;
        }
        if (p < data_end) {
            if (*p == '\r') {
                if (p + 1 >= data_end && !eof) return incomplete(); /* CR LF or a lone CR */
                if (p + 1 < data_end && p[1] == '\n') {
                    p += 2;
                } else {
                    if (rules.plain_lines_only) return RecordScan::REFUSED;
                    ++p;
                }
            } else {
                ++p;
            }
        }
        break;
    }
    if (rules.column_count >= 0 && index != rules.column_count) {
        fault->at = start;
        fault->message = "record has " + std::to_string(index) + (index == 1 ? " field" : " fields") +
                         ", the header has " + std::to_string(rules.column_count);
        return RecordScan::ERROR;
    }
    if (static_cast<size_t>(p - start) >= CSV_MAX_RECORD_BYTES) return record_limit();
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
 * record_line (the record is whole in the buffer up to the fault). */
inline Located locate(const char* record_start, uint64_t record_line, const ScanFault& fault) {
    Located where;
    where.line = record_line;
    const char* line_start = record_start;
    for (const char* c = record_start; c < fault.at; ++c) {
        if (*c == '\n' || (*c == '\r' && (c + 1 == fault.at || c[1] != '\n'))) {
            ++where.line;
            line_start = c + 1;
        }
    }
    where.column = static_cast<uint64_t>(fault.at - line_start + 1);
    where.message = fault.message;
    return where;
}

inline std::string format_located(const std::string& name, const Located& where) {
    return name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " +
           where.message;
}

enum class RangeEnd { DONE, FAULT, READ_ERROR, REFUSED };

/* What a scan over a range of records found. */
struct RangeResult {
    RangeEnd end = RangeEnd::DONE;
    uint64_t records = 0;
    Located fault;          /* FAULT: where and what */
    std::string read_error; /* READ_ERROR */
    bool resource = false;  /* READ_ERROR: memory ran out */
    bool at_end = false;    /* DONE at the end of the data (not at a limit or a record count) */
};

/* Scans the records that begin before `limit`, at most `max_records` of
 * them, from the buffer's position (a record start); a later call goes on
 * where this one stopped.  handler.begin_record(offset, line) runs before
 * each attempt at a record (again after a refill moved it),
 * handler.end_record() after each complete one.  Empty lines are accepted
 * only where nothing but line ends follows them to the end of the file. */
template <class Handler>
RangeResult scan_range(ScanBuffer& buffer, uint64_t limit, const ScanRules& rules, Handler& handler,
                       uint64_t max_records = UINT64_MAX) {
    RangeResult result;
    std::string scratch;
    for (;;) {
        if (result.records >= max_records) return result;
        const uint64_t offset = buffer.offset_of_position();
        if (offset >= limit) return result;
        const char* start = buffer.data() + buffer.position;
        const char* next = nullptr;
        uint64_t lines = 0;
        ScanFault fault;
        handler.begin_record(offset, buffer.line);
        const RecordScan scan = scan_record(start, buffer.data() + buffer.end, buffer.eof, rules, handler,
                                            scratch, &next, &lines, &fault);
        switch (scan) {
        case RecordScan::RECORD:
            handler.end_record();
            buffer.position = static_cast<size_t>(next - buffer.data());
            buffer.line += lines;
            ++result.records;
            break;
        case RecordScan::INCOMPLETE:
            if (!buffer.refill(&result.read_error, &result.resource)) {
                result.end = RangeEnd::READ_ERROR;
                return result;
            }
            break;
        case RecordScan::END:
            result.at_end = true;
            return result;
        case RecordScan::REFUSED:
            result.end = RangeEnd::REFUSED;
            return result;
        case RecordScan::ERROR:
            result.end = RangeEnd::FAULT;
            result.fault = locate(start, buffer.line, fault);
            return result;
        case RecordScan::BLANK: {
            const Located blank = locate(start, buffer.line, fault);
            for (;;) {
                const char* p = buffer.data() + buffer.position;
                const char* end = buffer.data() + buffer.end;
                while (p < end && (*p == '\n' || *p == '\r')) ++p;
                buffer.position = static_cast<size_t>(p - buffer.data());
                if (p < end) {
                    result.end = RangeEnd::FAULT;
                    result.fault = blank;
                    return result;
                }
                if (buffer.eof) {
                    result.at_end = true;
                    return result;
                }
                if (!buffer.refill(&result.read_error, &result.resource)) {
                    result.end = RangeEnd::READ_ERROR;
                    return result;
                }
            }
        }
        }
    }
}

}  // namespace csv_detail

/* One file of a table. */
struct CsvTable::File {
    std::string path;
    std::string name; /* in messages */
    std::unique_ptr<CsvInput> input;
    uint64_t data_offset = 0; /* byte offset of the first record */
    uint64_t data_line = 2;   /* line number of the first record */
    uint64_t records = 0;     /* counted by the survey */
    uint64_t size = 0;        /* bytes, as surveyed */
};

}  // namespace sqxsum

#endif
