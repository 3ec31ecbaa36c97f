/* csv_source.h - CSV files as tables: the header, the survey pass that
 * settles each column's type and width, and the streaming reader that
 * delivers fixed-layout rows.
 *
 * A file has a header row of column names and then records in RFC 4180
 * form: fields separated by commas, records ended by LF or CR LF, a field
 * in double quotes may hold commas, line ends and doubled quotes.  A column
 * is numeric when every one of its fields is a number or a missing-value
 * token (number_text.h), otherwise character, as wide as its longest field.
 * Bytes are passed through as they are (invalid UTF-8 included).
 *
 * Flow: CsvTable::open reads the header; the planner marks the columns the
 * query uses; CsvTable::survey reads the whole file once (standard input is
 * spooled to a temporary file on the way) and classifies the used columns;
 * a CsvReader then reads the file again, one row per call, writing each used
 * field into its slot of a row buffer.  Every malformed input stops with a
 * message that names the file, the line and the byte column.
 */
#ifndef SQXSUM_CSV_SOURCE_H
#define SQXSUM_CSV_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sqxsum {

/* Longest field accepted, in bytes: a character value's length is an i16. */
constexpr size_t CSV_MAX_FIELD_BYTES = 32767;

/* Type codes of the plan's wire contract. */
enum : int16_t { VALUE_TYPE_NUMERIC = 1, VALUE_TYPE_CHAR = 2 };

/* One column of a CSV file; numeric and width are settled by the survey. */
struct CsvColumn {
    std::string name;    /* header text */
    bool used = false;   /* the query reads it: surveyed and delivered */
    bool numeric = true; /* every surveyed field is a number or missing */
    int32_t width = 0;   /* longest field in bytes (after unquoting) */
};

/* Progress of a pass: bytes and rows read so far, and the phase name. */
using CsvProgress = std::function<void(const char* phase, uint64_t bytes, uint64_t rows)>;

/* Where a used column goes in a delivered row. */
struct CsvSlot {
    int32_t column = -1; /* column index in the file */
    int32_t offset = 0;  /* byte offset in the row */
    int32_t length = 0;  /* 8 for numeric, the width for character */
    int16_t type = VALUE_TYPE_NUMERIC;
};

/* A stretch of records that one worker parses: it begins at a record
 * start and ends where the next chunk begins. */
struct CsvChunk {
    uint64_t offset = 0; /* byte offset of its first record */
    uint64_t line = 0;   /* line number of that record */
};

class CsvTable {
public:
    CsvTable();
    ~CsvTable();
    CsvTable(const CsvTable&) = delete;
    CsvTable& operator=(const CsvTable&) = delete;

    /* Opens `path` ("-": standard input) and reads its header.  False with
     * *error set on failure (missing file, empty file, bad header). */
    bool open(const std::string& path, std::string* error);

    const std::string& path() const { return path_; }
    /* The name used in messages: the path, or "standard input". */
    const std::string& display_name() const { return display_name_; }
    std::vector<CsvColumn>& columns() { return columns_; }
    const std::vector<CsvColumn>& columns() const { return columns_; }
    /* Index of the column named `name` (ASCII case-insensitive), or -1. */
    int32_t find_column(const std::string& name) const;

    /* Reads the whole file once: checks every record, classifies the used
     * columns, measures their widths and cuts the file into chunks.
     * Idempotent once it succeeded. */
    bool survey(const CsvProgress& progress, std::string* error);
    bool surveyed() const { return surveyed_; }
    uint64_t record_count() const { return record_count_; }
    uint64_t file_bytes() const { return file_bytes_; }
    const std::vector<CsvChunk>& chunks() const { return chunks_; }
    int descriptor() const { return fd_; }

    /* Settings shared by all tables: buffer size of a pass (default 2 MiB),
     * nominal chunk size (default 8 MiB) and worker threads (default: the
     * processors, at most 8; 1 parses in the calling thread). */
    static void set_read_size(size_t bytes);
    static size_t read_size();
    static void set_chunk_size(size_t bytes);
    static size_t chunk_size();
    static void set_threads(int32_t threads);
    static int32_t threads();

private:
    bool survey_in_order(const CsvProgress& progress, std::string* error);
    int survey_in_parallel(const CsvProgress& progress, std::string* error);

    std::string path_;
    std::string display_name_;
    std::vector<CsvColumn> columns_;
    int fd_ = -1; /* the file, or the spool of standard input */
    bool surveyed_ = false;
    uint64_t data_offset_ = 0; /* byte offset of the first record */
    uint64_t data_line_ = 2;   /* line number of the first record */
    uint64_t record_count_ = 0;
    uint64_t file_bytes_ = 0;
    std::vector<CsvChunk> chunks_;
};

/* Delivers the records of a surveyed table as fixed-layout rows.  Chunks
 * are parsed into blocks of rows, by worker threads when there are several
 * chunks and threads, else in the calling thread; rows come out in file
 * order either way, and an error stops the rows at the record concerned. */
class CsvReader {
public:
    /* A reader of `table` (surveyed) that fills the given slots of rows of
     * `row_length` bytes (bytes outside the slots are zero). */
    CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    /* Reads the next record into `row`: 1 a row was delivered, 0 no
     * further row, -1 an error (error()). */
    int next(uint8_t* row);
    /* Starts again at the first record. */
    void rewind();
    const std::string& error() const { return error_; }
    uint64_t bytes_read() const { return bytes_; }
    uint64_t rows_read() const { return rows_; }
    void set_progress(CsvProgress progress) { progress_ = std::move(progress); }

private:
    struct State;
    bool advance_block();

    const CsvTable& table_;
    std::unique_ptr<State> state_;
    std::string error_;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
    CsvProgress progress_;
};

}  // namespace sqxsum

#endif
