/* csv_source.h - CSV files as tables: the header, the survey pass that
 * settles each column's type and width, and the streaming reader that
 * delivers fixed-layout rows.
 *
 * A file has a header row of column names (or none: CsvOptions) and then
 * records in RFC 4180 form: fields separated by a delimiter (comma, or tab,
 * semicolon or pipe, given or detected), records ended by LF, CR LF or CR,
 * a field in double quotes may hold delimiters, line ends and doubled
 * quotes.  Empty lines may end a file.  A column is numeric when every one
 * of its fields is a number or a missing-value token (number_text.h, plus
 * the tokens of CsvOptions), otherwise character, as wide as its longest
 * field.  Bytes are passed through as they are (invalid UTF-8 included).
 *
 * A table reads one file or several with the same header, one after the
 * other.  A file may be a pipe or standard input, and may be gzip or zstd
 * compressed (csv_input.h).
 *
 * Flow: CsvTable::open reads the header; the planner marks the columns the
 * query uses; CsvTable::survey reads the whole input once and classifies
 * the used columns; a CsvReader then reads it again, one row per call,
 * writing each used field into its slot of a row buffer.  Every malformed
 * input stops with a message that names the file, the line and the byte
 * column.
 */
#ifndef SQXSUM_CSV_SOURCE_H
#define SQXSUM_CSV_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sqxsum {

/* Longest field accepted, in bytes: a character value's length is an i16. */
constexpr size_t CSV_MAX_FIELD_BYTES = 32767;
/* Longest record (and header) accepted, in bytes, line ends included. */
constexpr size_t CSV_MAX_RECORD_BYTES = 32u << 20;

/* How files are read; the defaults are CsvTable::set_options'. */
struct CsvOptions {
    char delimiter = 0;               /* 0: detect comma, tab, semicolon or pipe */
    bool header = true;               /* false: the columns are named column1, column2, ... */
    std::vector<std::string> missing; /* further texts that read as the ordinary missing value */
};

/* Why a table or reader failed: bad or changed input (the user's to fix),
 * or a resource that ran out (memory, threads). */
enum class CsvFailure { NONE, INPUT, RESOURCE };

/* Type codes of the plan's wire contract. */
enum : int16_t { VALUE_TYPE_NUMERIC = 1, VALUE_TYPE_CHAR = 2 };

/* One column of a CSV file; numeric and width are settled by the survey. */
struct CsvColumn {
    std::string name;    /* header text */
    bool used = false;   /* the query reads it: surveyed and delivered */
    bool numeric = true; /* every surveyed field is a number or missing */
    int32_t width = 0;   /* longest field in bytes (after unquoting) */
    /* Only its missing values are read (it is the argument of counts and
     * nothing else): its numbers are checked but not converted (0 is
     * delivered).  Set before the survey. */
    bool count_only = false;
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

/* A stretch of records of one file that one worker parses: it begins at
 * a record start and ends where the next chunk of the file begins. */
struct CsvChunk {
    uint32_t file = 0;   /* index of the file in the table */
    uint64_t offset = 0; /* byte offset of its first record */
    uint64_t end = 0;    /* byte offset where the next chunk begins */
    uint64_t line = 0;   /* line number of the first record */
};

/* Rows handed over while the survey reads them, so that a grouped query
 * run in key ranges (range_runner.h) need not read its input again.  The
 * rows are laid out as a CsvReader with `slots` (every used column, a
 * number each, in column order) would deliver them.  The table routes
 * only while every used column may be numeric (as among its first
 * records) and every file is surveyed in parallel chunks; anything else
 * (a column that turns out to hold text, a survey in file order, a false
 * from split or take) drops the routing, and the rows are then read
 * again as without it.  `complete` tells, after the survey, whether every
 * record was handed over. */
class CsvRouting {
public:
    virtual ~CsvRouting() = default;
    /* Sets up the routing from `count` sample rows (row_length apart) from
     * places spread over the input, before any other call; false drops it. */
    virtual bool split(const uint8_t* rows, size_t count) = 0;
    /* The survey of a file of `chunks` chunks begins: they are numbered on
     * from those of the files before it.  Called between surveys only. */
    virtual void begin_file(size_t chunks) = 0;
    /* `count` rows of chunk `chunk`, following its rows handed over
     * before; calls for different chunks may run at once.  False drops
     * the routing. */
    virtual bool take(size_t chunk, const uint8_t* rows, size_t count) = 0;

    std::vector<CsvSlot> slots; /* of the used columns, in column order */
    int32_t row_length = 0;
    bool complete = false;
};

class CsvInput;
namespace csv_detail {
class RowCache;
/* Where a block of the row cache lies in its file (csv_cache.h). */
struct CacheBlockRef {
    uint64_t offset = 0;
    uint32_t bytes = 0;
    uint32_t records = 0;
    uint32_t lane = 0; /* the cache file it is in */
};
}  // namespace csv_detail

class CsvTable {
public:
    CsvTable();
    ~CsvTable();
    CsvTable(const CsvTable&) = delete;
    CsvTable& operator=(const CsvTable&) = delete;

    /* Opens `path` ("-": standard input) and reads its header.  False with
     * *error set on failure (missing file, empty file, bad header). */
    bool open(const std::string& path, std::string* error);
    /* Opens several files as one table: their rows follow one another in
     * the order given.  Every file must have the header of the first. */
    bool open(const std::vector<std::string>& paths, std::string* error);

    /* The first file's path (the paths joined by ", " for several). */
    const std::string& path() const { return path_; }
    /* The name used in messages: the path, "standard input", or the
     * names joined by ", ". */
    const std::string& display_name() const { return display_name_; }
    size_t file_count() const { return files_.size(); }
    const std::string& file_name(size_t index) const;
    std::vector<CsvColumn>& columns() { return columns_; }
    const std::vector<CsvColumn>& columns() const { return columns_; }
    /* Index of the column named `name` (ASCII case-insensitive), or -1. */
    int32_t find_column(const std::string& name) const;

    /* The delimiter in use, and whether it was detected (no option gave
     * it).  delimiter_note() is what to tell the user: empty for a comma
     * or a delimiter given, else for example "t.tsv: fields are separated
     * by tabs". */
    char delimiter() const { return options_.delimiter; }
    bool delimiter_detected() const { return delimiter_detected_; }
    std::string delimiter_note() const;

    /* Reads the whole input once: checks every record, classifies the used
     * columns, measures their widths and cuts the files into chunks.
     * Idempotent once it succeeded. */
    bool survey(const CsvProgress& progress, std::string* error);
    bool surveyed() const { return surveyed_; }
    /* What the last failed open or survey ran into. */
    CsvFailure failure() const { return failure_; }
    uint64_t record_count() const { return record_count_; }
    /* Bytes of the input: before the survey those of the regular files
     * (streams count once they were read), after it all. */
    uint64_t file_bytes() const { return file_bytes_; }
    const std::vector<CsvChunk>& chunks() const { return chunks_; }

    /* Settings shared by all tables: buffer size of a pass (default 2 MiB),
     * nominal chunk size (default 8 MiB), worker threads (default: the
     * processors; 1 parses in the calling thread) and how files are read
     * (applies to tables opened later). */
    static void set_read_size(size_t bytes);
    static size_t read_size();
    static void set_chunk_size(size_t bytes);
    static size_t chunk_size();
    static void set_threads(int32_t threads);
    static int32_t threads();
    static void set_options(const CsvOptions& options);
    static const CsvOptions& options();
    /* Whether the survey keeps the used columns as it parsed them, so that
     * the reader need not parse the text again (default on). */
    static void set_row_cache(bool enabled);
    /* Routes the rows to `routing` during the next survey (null: none);
     * the table forgets it once the survey ends.  The routing replaces
     * the row cache. */
    void set_routing(CsvRouting* routing) { routing_ = routing; }

    /* internal: the files, for the reader */
    struct File;
    const File& file(size_t index) const { return *files_[index]; }
    bool is_missing_token(const char* text, size_t length) const;
    bool has_missing_tokens() const { return !options_.missing.empty(); }
    /* The row cache of the survey, or null; the blocks of chunk i. */
    const csv_detail::RowCache* row_cache() const { return cache_.get(); }
    const std::vector<csv_detail::CacheBlockRef>& chunk_blocks(size_t index) const {
        return chunk_blocks_[index];
    }

private:
    bool open_files(const std::vector<std::string>& paths, std::string* error);
    bool open_file(const std::string& path, std::string* error);
    bool survey_files(const CsvProgress& progress, std::string* error);
    bool survey_file(size_t index, const CsvProgress& progress, std::string* error);
    bool survey_in_order(size_t index, const CsvProgress& progress, std::string* error);
    int survey_in_parallel(size_t index, const CsvProgress& progress, std::string* error);
    bool fail(CsvFailure kind, const std::string& message, std::string* error);
    void merge_findings(const void* findings, size_t file);
    void start_cache();
    std::vector<uint8_t> first_records_numeric();
    bool start_routing();

    std::string path_;
    std::string display_name_;
    std::vector<CsvColumn> columns_;
    std::vector<std::unique_ptr<File>> files_;
    CsvOptions options_;
    bool delimiter_detected_ = false;
    bool surveyed_ = false;
    CsvFailure failure_ = CsvFailure::NONE;
    uint64_t record_count_ = 0;
    uint64_t file_bytes_ = 0;
    uint64_t surveyed_bytes_ = 0; /* of the files before the one being surveyed */
    std::vector<CsvChunk> chunks_;
    /* survey findings of the used columns, merged over the files */
    std::vector<uint8_t> numeric_;
    std::vector<int32_t> width_;
    std::vector<std::string> range_errors_; /* first out-of-range number of each column */
    std::unique_ptr<csv_detail::RowCache> cache_;
    std::deque<std::vector<csv_detail::CacheBlockRef>> chunk_blocks_; /* by chunk, with the cache */
    CsvRouting* routing_ = nullptr;                                   /* during a survey that routes */
    std::atomic<bool> routing_dropped_{false};
    size_t routed_chunks_ = 0; /* chunks of the files surveyed so far */
};

/* The slots of a row that holds every used column of a surveyed table, in
 * column order: numbers in 8 bytes, character columns as wide as their
 * longest field (1 at least).  Returns the row length. */
int32_t csv_used_column_slots(const CsvTable& table, std::vector<CsvSlot>* slots);

/* The files a FROM pattern names, sorted; see csv_input.h. */
bool expand_csv_glob(const std::string& pattern, std::vector<std::string>* paths, std::string* error);

/* Delivers the records of a surveyed table as fixed-layout rows.  Chunks
 * are parsed into blocks of rows (of about 1 MiB, at least one row each),
 * by worker threads when there are several chunks and threads, else in the
 * calling thread; rows come out in file order either way, and an error
 * stops the rows at the record concerned. */
class CsvReader {
public:
    /* A reader of `table` (surveyed) that fills the given slots of rows of
     * `row_length` bytes (bytes outside the slots are zero). */
    CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length);
    /* A reader of the chunks [first_chunk, end_chunk) of table.chunks()
     * only, parsed in the calling thread.  Its bytes_read() counts from
     * the start of its first chunk, and the checks that end a whole read
     * are left to verify_complete. */
    CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length, size_t first_chunk,
              size_t end_chunk);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    /* Reads the next record into `row`: 1 a row was delivered, 0 no
     * further row, -1 an error (error(), failure()). */
    int next(uint8_t* row);
    /* The rest of the current block at once: 1 with *rows (valid until the
     * next call) and *count (at least 1), 0 no further row, -1 an error. */
    int next_rows(const uint8_t** rows, uint64_t* count);
    /* The current block's rows after the last one delivered, without
     * reading further: their count (0 when none is left), *rows valid
     * until the next call of next, next_rows or rewind.  They count as
     * delivered; the end of the rows and faults still come from next. */
    uint64_t take_block_rows(const uint8_t** rows);
    /* The checks that end a whole read, for rows delivered by readers of
     * chunk stretches: the files are what the survey read and `rows` is
     * its record count.  False with error() and failure() set. */
    bool verify_complete(uint64_t rows);
    /* Starts again at the first record. */
    void rewind();
    const std::string& error() const { return error_; }
    CsvFailure failure() const { return failure_; }
    uint64_t bytes_read() const { return bytes_; }
    uint64_t rows_read() const { return rows_; }
    void set_progress(CsvProgress progress) { progress_ = std::move(progress); }

    /* Rows of one block at most: about 1 MiB of rows, at least one. */
    static uint64_t block_rows(int32_t row_length);

private:
    struct State;
    bool advance_block();
    int fill_block();
    bool start_workers();
    bool finish(int status_error, const std::string& message, CsvFailure kind);

    const CsvTable& table_;
    std::unique_ptr<State> state_;
    std::string error_;
    CsvFailure failure_ = CsvFailure::NONE;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
    CsvProgress progress_;
};

}  // namespace sqxsum

#endif
