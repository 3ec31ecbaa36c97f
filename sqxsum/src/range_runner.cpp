/* range_runner - range-partitioned execution of a grouped statement
 * (range_runner.h): the parallel read with its key sample, the splitters
 * and the routing, a plan and a thread per range (its added statistics
 * first), and the delivery of rows and messages in range order.
 */
#include "range_runner.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "csv_scan_source.h"
#include "extra_statistics.h"
#include "planner_internal.h"
#include "range_store.h"
#include "driver.h"
#include "sort.h"
#include "block_store.h"
#include "vifault.h"
#include "vihost.h"

namespace sqxsum {

namespace {

constexpr int32_t MAX_RANGES = 64;
/* Of notes with the same number and insert, the first NOTE_REPEATS are
 * printed and the rest counted (as in a serial run). */
constexpr int32_t NOTE_REPEATS = 10;

/* ---- keys ------------------------------------------------------------------------ */

/* A number's key bytes (sorter.h) as one integer, ordered as they are. */
inline uint64_t number_order(uint64_t bits) {
    uint64_t big_endian;
    sql_sort_number_bytes(bits, 0, reinterpret_cast<uint8_t*>(&big_endian));
    return __builtin_bswap64(big_endian);
}

/* The group key of a scanned row as the sort by the group columns orders
 * it: its key bytes (sorter.h), 8 per numeric column, a character column's
 * own bytes.  A group's rows may differ in these bytes only in a missing
 * value (two patterns of one missing rank); splitter() makes a splitter
 * that never falls between two such rows. */
class RoutingKey {
public:
    explicit RoutingKey(const std::vector<OutputColumn>& columns) : columns_(columns) {
        for (const OutputColumn& column : columns_)
            width_ += column.type == VALUE_TYPE_CHAR ? static_cast<size_t>(column.length) : 8;
    }
    size_t width() const { return width_; }

    void bytes(const uint8_t* row, uint8_t* out) const {
        for (const OutputColumn& column : columns_) {
            const size_t length = static_cast<size_t>(column.length);
            if (column.type == VALUE_TYPE_CHAR) {
                memcpy(out, row + column.offset, length);
                out += length;
                continue;
            }
            uint64_t bits = 0;
            memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - length), row + column.offset, length);
            sql_sort_number_bytes(bits, 0, out);
            out += 8;
        }
    }

    /* The splitter made from a row's key bytes: at the first missing value,
     * the lowest key bytes of its missing rank, and zero bytes after it.
     * Rows of one group agree up to that column and, in it, have the same
     * rank, so they all lie on one side of the splitter. */
    std::string splitter(const uint8_t* key) const {
        std::string text(reinterpret_cast<const char*>(key), width_);
        size_t at = 0;
        for (const OutputColumn& column : columns_) {
            if (column.type == VALUE_TYPE_CHAR) {
                at += static_cast<size_t>(column.length);
                continue;
            }
            uint64_t big_endian;
            memcpy(&big_endian, key + at, 8);
            const uint64_t order = __builtin_bswap64(big_endian);
            if (order < (uint64_t{1} << 53)) { /* missing: 256 bands of 2^45, by rank */
                const uint64_t band = order >> 45;
                const uint64_t first_band = band == 0 ? 0 : band < 230 ? 1 : band;
                const uint64_t lowest = __builtin_bswap64(first_band << 45);
                memcpy(text.data() + at, &lowest, 8);
                memset(text.data() + at + 8, 0, width_ - at - 8);
                break;
            }
            at += 8;
        }
        return text;
    }

private:
    std::vector<OutputColumn> columns_;
    size_t width_ = 0;
};

/* The range of a key: the number of splitters at or below it. */
size_t range_of(const std::vector<std::string>& splitters, const uint8_t* key, size_t width) {
    size_t low = 0, high = splitters.size();
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (memcmp(splitters[middle].data(), key, width) <= 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

/* ---- a range's scan -------------------------------------------------------------- */

/* The scan source of one range: its parts (the routed rows of each stretch
 * of the input, in input order) one after the other, in the layout of the
 * statement's scan.  Every scan of the range's plan reads it: the
 * statement's own and those of its added statistics' pre-passes, which
 * may use fewer columns (their slots are copied from the stored rows).
 * Without pre-passes a part's memory is given back once it has been read,
 * so the rows move from the parts to the range's sort instead of being
 * held twice, and a second reading is refused; with them the parts stay
 * until the range's statement ends (they spill like any part). */
struct RangeScan {
    std::vector<RowStore*> parts;
    const CsvScanSource* layout = nullptr; /* of the stored rows */
    const QueryPlan* plan = nullptr;       /* the range's plan, whose scans read this */
    bool keep = false;                     /* parts are read more than once */
    bool released = false;                 /* a part was given back */
    /* The reading of one scan of the plan. */
    struct Reader {
        const SqlSourceColumn* columns = nullptr; /* identifies the scan's source */
        int32_t length = 0;                       /* bytes of the scan's row the stored row fills */
        bool whole = false;                       /* the stored row as it is */
        struct Copy {
            int32_t from, to, length;
        };
        std::vector<Copy> copies;
        size_t part = 0;
        std::unique_ptr<RowStore::Cursor> cursor;
    };
    std::vector<Reader> readers;
    /* Loading the range's sort straight from the parts (load_range). */
    int32_t key_offset = -1;      /* the single number key's offset, or -1 */
    std::vector<uint16_t> ids;    /* scratch: each row's key among its part's */
    std::vector<uint8_t> scratch; /* scratch: a part's rows grouped */
};

/* Whether a scan's rows are the stored rows as they are: the same columns
 * in the same slots. */
bool stored_as_is(const CsvScanSource& scan, const CsvScanSource& stored) {
    if (scan.data_length != stored.data_length || scan.slots.size() != stored.slots.size()) return false;
    for (size_t i = 0; i < scan.slots.size(); ++i) {
        const CsvSlot& slot = scan.slots[i];
        const CsvSlot& held = stored.slots[i];
        if (slot.column != held.column || slot.offset != held.offset || slot.length != held.length ||
            slot.type != held.type)
            return false;
    }
    return true;
}

/* The reader of a source already opened, or null. */
RangeScan::Reader* opened_reader(RangeScan* scan, const SqlSource* source) {
    for (RangeScan::Reader& reader : scan->readers)
        if (reader.columns == source->columns) return &reader;
    return nullptr;
}

/* The reader of `source`: made at its first opening from the slots of the
 * plan's scan that owns the source. */
RangeScan::Reader* range_reader(RangeScan* scan, const SqlSource* source, char* message, int32_t size) {
    if (RangeScan::Reader* opened = opened_reader(scan, source)) return opened;
    const CsvScanSource* owner = nullptr;
    for (const auto& candidate : scan->plan->sources)
        if (candidate->columns.data() == source->columns) owner = candidate.get();
    RangeScan::Reader reader;
    reader.columns = source->columns;
    bool known = owner != nullptr;
    if (known) {
        reader.length = owner->data_length;
        reader.whole = stored_as_is(*owner, *scan->layout);
        for (size_t i = 0; i < owner->slots.size(); ++i) {
            const CsvSlot& slot = owner->slots[i];
            const CsvSlot* stored = nullptr;
            for (const CsvSlot& candidate : scan->layout->slots)
                if (candidate.column == slot.column) stored = &candidate;
            if (stored == nullptr || stored->type != slot.type || stored->length != slot.length) {
                known = false;
                break;
            }
            reader.copies.push_back({stored->offset, slot.offset, slot.length});
        }
    }
    if (!known) {
        snprintf(message, static_cast<size_t>(size),
                 "internal error: a scan of a range reads columns its stored rows do not hold");
        return nullptr;
    }
    scan->readers.push_back(std::move(reader));
    return &scan->readers.back();
}

int32_t range_open(SqlSource* source, char* message, int32_t size) {
    RangeScan* scan = static_cast<RangeScan*>(source->state);
    if (scan->released) {
        snprintf(message, static_cast<size_t>(size), "the rows of a range cannot be read a second time");
        return -3;
    }
    RangeScan::Reader* reader = range_reader(scan, source, message, size);
    if (reader == nullptr) return -3;
    reader->part = 0;
    reader->cursor.reset();
    return 0;
}

int32_t range_next(SqlSource* source, uint8_t* row, char* message, int32_t size) {
    RangeScan* scan = static_cast<RangeScan*>(source->state);
    RangeScan::Reader* reader = range_reader(scan, source, message, size);
    if (reader == nullptr) return -3;
    for (;;) {
        if (!reader->cursor) {
            if (reader->part == scan->parts.size()) return 1;
            reader->cursor = std::make_unique<RowStore::Cursor>(*scan->parts[reader->part++]);
        }
        if (const uint8_t* stored = reader->cursor->next()) {
            if (reader->whole) {
                memcpy(row, stored, static_cast<size_t>(reader->length));
                return 0;
            }
            memset(row, 0, static_cast<size_t>(reader->length));
            for (const RangeScan::Reader::Copy& copy : reader->copies)
                memcpy(row + copy.to, stored + copy.from, static_cast<size_t>(copy.length));
            return 0;
        }
        if (reader->cursor->failed()) {
            snprintf(message, static_cast<size_t>(size), "%s", reader->cursor->error().c_str());
            return -3;
        }
        reader->cursor.reset();
        if (!scan->keep) {
            scan->parts[reader->part - 1]->release_all();
            scan->released = true;
        }
    }
}

/* The rest of the current part's block, when the scan takes stored rows
 * as they are. */
int64_t range_take_rows(SqlSource* source, const uint8_t** rows, int32_t* row_bytes) {
    RangeScan::Reader* reader = opened_reader(static_cast<RangeScan*>(source->state), source);
    if (reader == nullptr || !reader->whole || !reader->cursor) return 0;
    size_t count = 0;
    *rows = reader->cursor->rest_of_block(&count);
    *row_bytes = reader->length;
    return static_cast<int64_t>(count);
}

/* Groups the rows of a part in place by the order value of their single
 * number key (sql_sort_number_bytes, the sort's own key), keeping arrival
 * order within each key, a window of blocks at a time: a counting sort
 * through a scratch copy that stays in the cache.  Each key's rows of a
 * window then join the sort as runs where they lie (one per block they
 * span), and the part holds them until the range ends.  A window with
 * more keys than pay for runs is added row by row.  False, with nothing
 * added, for a part that spilled. */
constexpr size_t LOCAL_KEYS = 1024, LOCAL_SLOTS = 4096, WINDOW_ROWS = 16384;

/* Blocks [first, end) of `part`, grouped when `group` (the scratch holds
 * them), else row by row: 0, or the sorter's status. */
int32_t add_grouped_window(RangeScan* scan, RowStore* part, size_t first, size_t end, bool group,
                           SqlSorter* sorter) {
    const size_t length = static_cast<size_t>(part->row_length());
    uint64_t orders[LOCAL_KEYS];
    uint32_t starts[LOCAL_KEYS + 1];
    uint16_t slots[LOCAL_SLOTS] = {};
    uint16_t* ids = scan->ids.data();
    size_t keys = 0, row = 0;
    const size_t offset = static_cast<size_t>(scan->key_offset);
    bool grouped = group;
    for (size_t b = first; b < end && grouped; ++b) {
        uint32_t count = 0;
        const uint8_t* block = part->block_in_memory(b, &count);
        for (uint32_t i = 0; i < count; ++i, ++row) {
            uint64_t bits;
            memcpy(&bits, block + i * length + offset, 8);
            const uint64_t order = number_order(bits);
            uint32_t at = (static_cast<uint32_t>(order ^ (order >> 32)) * 0x9E3779B1u) >> 20;
            for (;;) {
                const uint16_t held = slots[at];
                if (held == 0) {
                    if (keys == LOCAL_KEYS) {
                        grouped = false;
                        break;
                    }
                    orders[keys] = order;
                    starts[keys] = 0;
                    slots[at] = static_cast<uint16_t>(++keys);
                    ids[row] = static_cast<uint16_t>(keys - 1);
                    break;
                }
                if (orders[held - 1] == order) {
                    ids[row] = static_cast<uint16_t>(held - 1);
                    break;
                }
                at = (at + 1) & (LOCAL_SLOTS - 1);
            }
            if (!grouped) break;
            ++starts[ids[row]];
        }
    }
    if (!grouped) {
        for (size_t b = first; b < end; ++b) {
            uint32_t count = 0;
            const uint8_t* block = part->block_in_memory(b, &count);
            for (uint32_t i = 0; i < count; ++i) {
                const int32_t added = sql_sorter_add(sorter, block + i * length);
                if (added < 0) return added;
            }
        }
        return 0;
    }
    /* the counts become each key's first row */
    uint32_t next_first = 0;
    for (size_t k = 0; k < keys; ++k) {
        const uint32_t count = starts[k];
        starts[k] = next_first;
        next_first += count;
    }
    starts[keys] = next_first;
    uint32_t next[LOCAL_KEYS];
    memcpy(next, starts, keys * sizeof next[0]);
    uint8_t* scratch = scan->scratch.data();
    row = 0;
    for (size_t b = first; b < end; ++b) {
        uint32_t count = 0;
        const uint8_t* block = part->block_in_memory(b, &count);
        for (uint32_t i = 0; i < count; ++i, ++row)
            memcpy(scratch + size_t{next[ids[row]]++} * length, block + i * length, length);
    }
    /* back into the blocks, in key groups; a key's rows in each block
     * they land in join the sort as one run */
    size_t key = 0;
    row = 0;
    for (size_t b = first; b < end; ++b) {
        uint32_t count = 0;
        uint8_t* block = part->block_in_memory(b, &count);
        memcpy(block, scratch + row * length, size_t{count} * length);
        size_t at = 0;
        while (at < count) {
            while (starts[key + 1] <= row + at) ++key;
            const size_t run = std::min<size_t>(starts[key + 1] - (row + at), count - at);
            const int32_t added = sql_sorter_add_run(sorter, block + at * length, static_cast<int64_t>(run));
            if (added < 0) return added;
            at += run;
        }
        row += count;
    }
    return 0;
}

bool add_grouped_part(RangeScan* scan, RowStore* part, SqlSorter* sorter, int32_t* status) {
    if (part->rows() == 0) return true;
    if (part->spilled()) return false;
    const size_t length = static_cast<size_t>(part->row_length());
    size_t first = 0;
    while (first < part->block_count()) {
        /* a window: blocks up to WINDOW_ROWS rows, one at least */
        size_t end = first, rows = 0;
        uint32_t count = 0;
        while (end < part->block_count()) {
            (void)part->block_in_memory(end, &count);
            if (end > first && rows + count > WINDOW_ROWS) break;
            rows += count;
            ++end;
        }
        bool group = true;
        try {
            if (scan->ids.size() < rows) scan->ids.resize(rows);
            if (scan->scratch.size() < rows * length) scan->scratch.resize(rows * length);
        } catch (const std::bad_alloc&) {
            group = false; /* row by row, then */
        }
        *status = add_grouped_window(scan, part, first, end, group, sorter);
        if (*status < 0) return true;
        first = end;
    }
    return true;
}

/* The loader of a range's sort (sql_sort_set_loader): the parts in turn,
 * in input order.  With a single number key and the sort still counting,
 * a part's rows join it grouped (add_grouped_part); otherwise, or when
 * that cannot be, they are added one by one, as the scan would deliver
 * them. */
int32_t load_range(void* state, SqlSorter* sorter) {
    RangeScan* scan = static_cast<RangeScan*>(state);
    scan->released = true; /* the parts are read once, here */
    for (RowStore* part : scan->parts) {
        int32_t status = 0;
        if (scan->key_offset >= 0 && sql_sorter_counting(sorter) &&
            add_grouped_part(scan, part, sorter, &status)) {
            if (status < 0) return status;
            continue; /* the part holds the rows the sort points at */
        }
        RowStore::Cursor cursor(*part);
        size_t count = 0;
        const size_t length = static_cast<size_t>(part->row_length());
        while (const uint8_t* rows = cursor.next_run(&count))
            for (size_t i = 0; i < count; ++i) {
                status = sql_sorter_add(sorter, rows + i * length);
                if (status < 0) return status;
            }
        if (cursor.failed()) {
            ypmlog(VI_GROUP_HOST, 1, cursor.error().c_str());
            return SQX_STATUS_SERVICE;
        }
        part->release_all();
    }
    return 0;
}

void range_close(SqlSource*) {}

const SqlSourceRoutines RANGE_SCAN_ROUTINES = {&range_open, &range_next, &range_close, &range_take_rows};

/* ---- one range as a statement ---------------------------------------------------- */

/* A message of a range, with the number of rows the range had put out
 * before it: under LIMIT, the serial run stops at the limit's row, and
 * prints only the messages that came before it. */
struct Recorded {
    bool note;
    std::string key; /* of a note: "number insert" */
    std::string line;
    uint64_t at = 0;
};

/* The notes of one number and insert: how many, and where those past the
 * first NOTE_REPEATS came (kept under LIMIT only). */
struct NoteCount {
    std::string key;
    int64_t count = 0;
    std::vector<uint64_t> later;
};

/* The start of the ranges' statements, once every range has computed its
 * added statistics: they run only when all succeeded and the output has
 * begun, so that a range that failed leaves the statement to the serial
 * run with nothing written. */
struct RangeStart {
    std::mutex mutex;
    std::condition_variable changed;
    size_t prepared = 0;
    bool decided = false, go = false;
};

struct RangeRun {
    QueryPlan plan;
    RangeScan scan;
    RangeBudget* budget = nullptr;
    std::unique_ptr<RowStore> output;
    /* Or, where the ranges format their own output, its text: the first
     * row also as the result's first (`first_text`), in case no range
     * before this one puts out a row, and the length of its text in the
     * store (`lead`). */
    const ResultWriter* formatter = nullptr;
    /* Once every range before it has been written, the delivering thread
     * sets `stream` (under text_mutex): the range then writes its text
     * through the result's writer itself, the text kept until then first
     * (`caught_up`), instead of keeping it.  `stream_first`: no row was
     * written before this range. */
    std::mutex text_mutex;
    ResultWriter* stream = nullptr;
    bool stream_first = false;
    bool caught_up = false;
    bool first_block_done = false; /* the block with the first row was kept or written */
    uint64_t rows_streamed = 0;
    bool stream_failed = false; /* a write failed */
    std::unique_ptr<TextStore> text;
    TextBuffer open_text; /* the block being formatted */
    uint64_t open_rows = 0;
    TextBuffer first_text;
    size_t lead = 0;
    uint64_t rows_out = 0;
    bool output_failed = false;
    std::string output_error;
    SqlDriverResult result{};
    std::vector<Recorded> messages;
    std::vector<NoteCount> note_counts; /* in order of first appearance */
    bool note_places = false;           /* keep NoteCount::later */
    std::thread thread;
    bool started = false, done = false;
    bool prepared = true; /* its added statistics were computed */
};

void collect_message(void* context, int32_t kind, int32_t group, int32_t number, const char* insert,
                     const char* text) {
    RangeRun* run = static_cast<RangeRun*>(context);
    char heading[48];
    const uint64_t at = run->rows_out;
    if (kind == VI_MSG_LOG && group == 375) {
        const std::string key = std::to_string(number) + " " + (insert ? insert : "");
        NoteCount* seen = nullptr;
        for (NoteCount& note : run->note_counts)
            if (note.key == key) seen = &note;
        if (seen == nullptr) {
            run->note_counts.push_back(NoteCount{key, 0, {}});
            seen = &run->note_counts.back();
        }
        if (++seen->count > NOTE_REPEATS) {
            if (run->note_places) seen->later.push_back(at);
            return;
        }
        const std::string where = insert != nullptr ? run->plan.current_group(insert) : "";
        snprintf(heading, sizeof heading, "sqxsum: note %d-%d", group, number);
        run->messages.push_back({true, key,
                                 std::string(heading) + (where.empty() ? "" : " (group " + where + ")") +
                                     ": " + (text ? text : ""),
                                 at});
        return;
    }
    snprintf(heading, sizeof heading, "sqxsum: %s %d-%d: ", kind == VI_MSG_LOG ? "note" : "error", group,
             number);
    run->messages.push_back({false, "", std::string(heading) + (text ? text : ""), at});
}

int32_t store_row(void* context, const uint8_t* row, int32_t length) {
    RangeRun* run = static_cast<RangeRun*>(context);
    if (!run->output) run->output = std::make_unique<RowStore>(run->budget, length);
    if (run->output->append(row)) {
        ++run->rows_out;
        return 0;
    }
    run->output_failed = true;
    run->output_error = run->output->error();
    return 1;
}

/* Text blocks of about this size go to the store. */
constexpr size_t TEXT_BLOCK_BYTES = size_t{256} << 10;

/* Writes a block of the range's text (`rows` rows) through its stream;
 * the block with its first row begins with the `lead` of that row, which
 * the result's first row replaces. */
bool write_text_block(RangeRun* run, const char* bytes, size_t size, uint64_t rows, bool first) {
    if (first && run->lead > 0 && run->stream_first) {
        if (!run->stream->text(run->first_text.bytes.get(), run->first_text.size, 1)) return false;
        bytes += run->lead, size -= run->lead, --rows;
    }
    run->rows_streamed += rows + (first && run->lead > 0 && run->stream_first ? 1 : 0);
    return rows == 0 || run->stream->text(bytes, size, rows);
}

/* Writes the text kept before the range got its stream, and gives it back
 * (under text_mutex). */
bool catch_up(RangeRun* run) {
    run->caught_up = true;
    if (!run->text) return true;
    std::vector<char> buffer;
    for (size_t b = 0; b < run->text->block_count(); ++b) {
        size_t size = 0;
        std::string error;
        const char* bytes = run->text->block(b, &buffer, &size, &error);
        if (bytes == nullptr) {
            run->output_failed = true;
            run->output_error = error;
            return false;
        }
        if (!write_text_block(run, bytes, size, run->text->block_rows(b), b == 0)) {
            run->stream_failed = true;
            return false;
        }
        run->text->release(b);
    }
    return true;
}

bool close_text_block(RangeRun* run) {
    if (run->open_rows == 0) return true;
    std::lock_guard<std::mutex> lock(run->text_mutex);
    if (run->stream != nullptr) {
        if (!run->caught_up && !catch_up(run)) return false;
        const bool first = !run->first_block_done;
        run->first_block_done = true;
        if (!write_text_block(run, run->open_text.bytes.get(), run->open_text.size, run->open_rows, first)) {
            run->stream_failed = true;
            return false;
        }
        run->open_text.size = 0; /* the block's buffer serves the next one */
        run->open_rows = 0;
        return true;
    }
    try {
        if (!run->text) {
            if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
            run->text = std::make_unique<TextStore>(run->budget);
        }
    } catch (const std::bad_alloc&) {
        run->output_failed = true;
        run->output_error = "no memory for the output text of a range";
        return false;
    }
    run->first_block_done = true;
    const size_t size = run->open_text.size, capacity = run->open_text.capacity;
    run->open_text.size = run->open_text.capacity = 0;
    if (run->text->append(std::move(run->open_text.bytes), size, capacity, run->open_rows)) {
        run->open_rows = 0;
        return true;
    }
    run->output_failed = true;
    run->output_error = run->text->error();
    return false;
}

/* The range's rows as output text, formatted in its own thread. */
int32_t store_text(void* context, const uint8_t* row, int32_t length) {
    RangeRun* run = static_cast<RangeRun*>(context);
    try {
        if (run->open_text.capacity == 0) run->open_text.room(TEXT_BLOCK_BYTES + (TEXT_BLOCK_BYTES >> 3));
        if (run->rows_out == 0) {
            run->formatter->format_rows(row, 1, static_cast<size_t>(length), 0, &run->first_text);
            run->formatter->format_rows(row, 1, static_cast<size_t>(length), 1, &run->open_text);
            run->lead = run->open_text.size;
        } else {
            run->formatter->format_rows(row, 1, static_cast<size_t>(length), run->rows_out, &run->open_text);
        }
    } catch (const std::bad_alloc&) {
        run->output_failed = true;
        run->output_error = "no memory for the output text of a range";
        return 1;
    }
    ++run->rows_out;
    ++run->open_rows;
    if (run->open_text.size >= TEXT_BLOCK_BYTES && !close_text_block(run)) return 1;
    return 0;
}

/* Computes the range's added statistics over its rows.  Their messages
 * are dropped, as the serial plan's are (a failure is the serial run's to
 * report). */
void prepare_range(RangeRun* run) {
    if (!extra_statistics_pending(run->plan)) return;
    void* previous_context = nullptr;
    const VIMSGSINK previous = vimsgthreadsink(nullptr, nullptr, &previous_context);
    planning::PlanFault fault;
    run->prepared = run_pending_extra_statistics(&run->plan, &fault);
    vimsgthreadsink(previous, previous_context, nullptr);
}

/* A range's thread: with `start`, its added statistics first, then the
 * statement once the start is given. */
void range_thread(RangeRun* run, RangeStart* start);

void run_range(RangeRun* run) {
    void* previous_context = nullptr;
    const VIMSGSINK previous = vimsgthreadsink(&collect_message, run, &previous_context);
    sql_driver_run(run->plan.statement, run->plan.root, run->formatter ? &store_text : &store_row, run,
                   &run->result);
    if (run->output && !run->output->finish()) {
        run->output_failed = true;
        run->output_error = run->output->error();
    }
    if (run->formatter != nullptr && !run->output_failed && !run->stream_failed) close_text_block(run);
    vimsgthreadsink(previous, previous_context, nullptr);
    run->done = true;
}

void range_thread(RangeRun* run, RangeStart* start) {
    if (start != nullptr) {
        prepare_range(run);
        std::unique_lock<std::mutex> lock(start->mutex);
        ++start->prepared;
        start->changed.notify_all();
        start->changed.wait(lock, [start] { return start->decided; });
        if (!start->go) {
            run->done = true;
            return;
        }
    }
    run_range(run);
}

/* Messages of the main thread while it reads the input. */
struct MainMessages {
    std::vector<std::string> errors;
};

void collect_main_message(void* context, int32_t kind, int32_t group, int32_t number, const char*,
                          const char* text) {
    char heading[48];
    snprintf(heading, sizeof heading, "sqxsum: %s %d-%d: ", kind == VI_MSG_LOG ? "note" : "error", group,
             number);
    static_cast<MainMessages*>(context)->errors.push_back(std::string(heading) + (text ? text : ""));
}

/* Phase times of the range run for SQXSUM_TIMING=1, printed to standard
 * error at the end: the read pass, the planning of the ranges, the ranges'
 * run and the delivery of their rows. */
class RangeTimes {
public:
    RangeTimes() {
        const char* setting = getenv("SQXSUM_TIMING");
        enabled_ = setting != nullptr && *setting != '\0' && strcmp(setting, "0") != 0;
        last_ = std::chrono::steady_clock::now();
    }
    ~RangeTimes() {
        if (enabled_)
            fprintf(stderr, "sqxsum: timing: %zu ranges:%s%s\n", ranges_, line_.c_str(),
                    as_text_ ? " output formatted in the ranges" : "");
    }
    void set_ranges(size_t ranges) { ranges_ = ranges; }
    void set_as_text() { as_text_ = true; }
    void end(const char* phase) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        char part[64];
        snprintf(part, sizeof part, " %s %.3f s,", phase, std::chrono::duration<double>(now - last_).count());
        line_ += part;
        last_ = now;
    }

private:
    bool enabled_ = false;
    bool as_text_ = false;
    size_t ranges_ = 0;
    std::string line_;
    std::chrono::steady_clock::time_point last_;
};

/* ---- the read: stretches of chunks, read and routed in parallel ------------------ */

/* One stretch of the table's chunks, read by one thread straight into its
 * part of each range. */
struct Stretch {
    size_t first = 0, end = 0; /* chunks [first, end) */
    std::vector<uint8_t> sample;
    size_t sample_count = 0;
    std::vector<std::unique_ptr<RowStore>> parts; /* by range, rows in input order */
    std::atomic<uint64_t> bytes{0}, rows{0};      /* read so far */
    bool input_failed = false;                    /* the reader stopped at a fault */
    std::string error;                            /* the rows could not be kept */
    MainMessages messages;                        /* of its thread */
    std::thread thread;
    bool started = false;
    bool gave_sample = false, finished = false; /* counted in ReadShared */
};

/* What the stretches share: the splitters, set once every started
 * stretch has given its sample, and the stop of all on a failure. */
struct ReadShared {
    const CsvScanSource* source = nullptr;
    const RoutingKey* routing = nullptr;
    RangeBudget* budget = nullptr;
    size_t sample_per_stretch = 0;
    std::mutex mutex;
    std::condition_variable changed;
    size_t sampled = 0, finished = 0; /* started stretches that got so far */
    bool split = false;
    std::vector<std::string> splitters;
    std::atomic<bool> stop{false};
};

/* Reads the stretch and appends each row to its range's part.  The key
 * sample comes from the stretch's first block, evenly spread over it;
 * with `sampling` the stretch gives it and waits for the splitters, else
 * they are set already. */
void read_stretch_rows(Stretch* stretch, ReadShared* shared, bool sampling) {
    const CsvScanSource& source = *shared->source;
    const RoutingKey& routing = *shared->routing;
    const size_t width = routing.width(), row_length = static_cast<size_t>(source.data_length);
    CsvReader reader(*source.table, source.slots, source.data_length, stretch->first, stretch->end);
    const uint8_t* rows = nullptr;
    uint64_t count = 0;
    int got = reader.next_rows(&rows, &count);
    if (got < 0) {
        stretch->input_failed = true;
        shared->stop = true;
    }
    if (sampling) {
        if (got > 0) {
            const uint64_t taken = std::min<uint64_t>(count, shared->sample_per_stretch);
            stretch->sample.resize(static_cast<size_t>(taken) * width);
            for (uint64_t j = 0; j < taken; ++j)
                routing.bytes(rows + static_cast<size_t>(j * count / taken) * row_length,
                              stretch->sample.data() + static_cast<size_t>(j) * width);
            stretch->sample_count = static_cast<size_t>(taken);
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        ++shared->sampled;
        stretch->gave_sample = true;
        shared->changed.notify_all();
        shared->changed.wait(lock, [shared] { return shared->split || shared->stop.load(); });
    }
    const std::vector<std::string>& splitters = shared->splitters;
    if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
    for (size_t r = 0; r <= splitters.size(); ++r)
        stretch->parts.push_back(
            std::make_unique<RowStore>(shared->budget, source.data_length, size_t{32} << 10));
    std::vector<uint8_t> key(width);
    while (got > 0 && !shared->stop.load(std::memory_order_relaxed)) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* row = rows + static_cast<size_t>(i) * row_length;
            routing.bytes(row, key.data());
            const size_t low = range_of(splitters, key.data(), width);
            if (!stretch->parts[low]->append(row)) {
                stretch->error = stretch->parts[low]->error();
                shared->stop = true;
                break;
            }
        }
        stretch->bytes.store(reader.bytes_read(), std::memory_order_relaxed);
        stretch->rows.store(reader.rows_read(), std::memory_order_relaxed);
        if (!stretch->error.empty()) break;
        got = reader.next_rows(&rows, &count);
    }
    if (got < 0) {
        stretch->input_failed = true;
        shared->stop = true;
    }
    for (auto& part : stretch->parts)
        if (stretch->error.empty() && !part->finish()) {
            stretch->error = part->error();
            shared->stop = true;
        }
}

/* read_stretch_rows with its failures kept: memory that runs out stops
 * every stretch, and the stretch is counted as sampled and finished
 * whatever happened. */
void read_stretch(Stretch* stretch, ReadShared* shared, bool sampling) {
    void* previous_context = nullptr;
    const VIMSGSINK previous = vimsgthreadsink(&collect_main_message, &stretch->messages, &previous_context);
    try {
        read_stretch_rows(stretch, shared, sampling);
    } catch (const std::bad_alloc&) {
        stretch->error = "no memory for the rows of a range";
        shared->stop = true;
    }
    vimsgthreadsink(previous, previous_context, nullptr);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (sampling && !stretch->gave_sample) ++shared->sampled;
    stretch->gave_sample = true;
    stretch->finished = true;
    ++shared->finished;
    shared->changed.notify_all();
}

/* Splitters: distinct sample keys at equal steps, increasing. */
std::vector<std::string> choose_splitters(std::vector<const uint8_t*> keys, const RoutingKey& routing,
                                          int32_t ranges) {
    const size_t width = routing.width();
    std::vector<std::string> splitters;
    if (keys.empty()) return splitters;
    std::sort(keys.begin(), keys.end(),
              [width](const uint8_t* a, const uint8_t* b) { return memcmp(a, b, width) < 0; });
    const std::string least(reinterpret_cast<const char*>(keys.front()), width);
    for (int32_t j = 1; j < ranges; ++j) {
        std::string key =
            routing.splitter(keys[static_cast<size_t>(j) * keys.size() / static_cast<size_t>(ranges)]);
        if (key > (splitters.empty() ? least : splitters.back())) splitters.push_back(std::move(key));
    }
    return splitters;
}

std::vector<std::string> choose_splitters(const std::vector<std::unique_ptr<Stretch>>& stretches,
                                          const RoutingKey& routing, int32_t ranges) {
    std::vector<const uint8_t*> keys;
    for (const auto& stretch : stretches)
        for (size_t i = 0; i < stretch->sample_count; ++i)
            keys.push_back(stretch->sample.data() + i * routing.width());
    return choose_splitters(std::move(keys), routing, ranges);
}

/* Reads the whole input in stretches of chunks, one thread each, and
 * routes the rows: the first block of each stretch gives a key sample,
 * the splitters follow from all samples, and every row goes to its
 * range's part of its stretch.  Progress is reported from this thread.
 * Returns 1 when all rows were read, 0 when the input turned out faulty
 * (the serial run reports it), -1 with *error, and the stretches'
 * messages added to *messages, when the rows could not be kept. */
int read_and_route(const CsvScanSource& source, const RoutingKey& routing, int32_t ranges,
                   RangeBudget* budget, const CsvProgress& progress,
                   std::vector<std::unique_ptr<Stretch>>* stretches, std::string* error,
                   std::vector<std::string>* messages) {
    const size_t chunks = source.table->chunks().size();
    const size_t count =
        std::max<size_t>(std::min<size_t>(static_cast<size_t>(std::max(CsvTable::threads(), 1)), chunks), 1);
    ReadShared shared;
    shared.source = &source;
    shared.routing = &routing;
    shared.budget = budget;
    const size_t total = std::max<size_t>(
        size_t{16} * static_cast<size_t>(ranges),
        std::min<size_t>(size_t{1024} * static_cast<size_t>(ranges), (size_t{16} << 20) / routing.width()));
    shared.sample_per_stretch = std::max<size_t>(16, total / count);
    for (size_t t = 0; t < count; ++t) {
        auto stretch = std::make_unique<Stretch>();
        stretch->first = chunks * t / count;
        stretch->end = chunks * (t + 1) / count;
        stretches->push_back(std::move(stretch));
    }
    size_t started = 0;
    for (auto& stretch : *stretches) {
        try {
            if (vifaulthit(VI_FAULT_THREAD)) throw std::system_error(EAGAIN, std::generic_category());
            stretch->thread = std::thread(&read_stretch, stretch.get(), &shared, true);
            stretch->started = true;
            ++started;
        } catch (const std::system_error&) {
            /* read in this thread once the splitters are set */
        }
    }
    struct JoinStretches {
        std::vector<std::unique_ptr<Stretch>>& stretches;
        ReadShared& shared;
        ~JoinStretches() {
            shared.stop = true;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.split = true;
            }
            shared.changed.notify_all();
            for (auto& stretch : stretches)
                if (stretch->started) stretch->thread.join();
        }
    } join{*stretches, shared};
    auto report = [&]() {
        if (!progress) return;
        uint64_t bytes = 0, rows = 0;
        for (const auto& stretch : *stretches) {
            bytes += stretch->bytes.load(std::memory_order_relaxed);
            rows += stretch->rows.load(std::memory_order_relaxed);
        }
        progress("reading", bytes, rows);
    };
    auto wait_for = [&](size_t ReadShared::*counter, size_t target) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.*counter < target) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            report();
            lock.lock();
        }
    };
    wait_for(&ReadShared::sampled, started);
    {
        std::vector<std::string> splitters =
            shared.stop ? std::vector<std::string>() : choose_splitters(*stretches, routing, ranges);
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.splitters = std::move(splitters);
        shared.split = true;
    }
    shared.changed.notify_all();
    size_t ran = started;
    for (auto& stretch : *stretches)
        if (!stretch->started && !shared.stop) {
            read_stretch(stretch.get(), &shared, false);
            ++ran;
        }
    wait_for(&ReadShared::finished, ran);
    report();
    uint64_t rows = 0;
    for (const auto& stretch : *stretches) {
        if (!stretch->error.empty()) {
            *error = stretch->error;
            for (const auto& other : *stretches)
                messages->insert(messages->end(), other->messages.errors.begin(),
                                 other->messages.errors.end());
            return -1;
        }
        if (stretch->input_failed) return 0;
        rows += stretch->rows.load();
    }
    for (const auto& stretch : *stretches)
        if (!stretch->finished) return 0; /* not read: another stopped first */
    CsvReader end_check(*source.table, source.slots, source.data_length, 0, 0);
    return end_check.verify_complete(rows) ? 1 : 0;
}

/* ---- routing during the survey ------------------------------------------------- */

/* The rows of a grouped query routed by the table's survey (csv_source.h):
 * for each chunk of the survey, its rows of each range in input order.
 * The key is made of table columns, all numbers; the splitters come from
 * the survey's sample. */
class SurveyRouting final : public CsvRouting {
public:
    SurveyRouting(std::vector<int32_t> key_columns, int32_t ranges, uint64_t budget_bytes)
        : budget(budget_bytes), key_columns(std::move(key_columns)), ranges(ranges) {}

    bool split(const uint8_t* rows, size_t count) override {
        std::vector<OutputColumn> keys;
        for (int32_t column : key_columns) {
            const CsvSlot* slot = slot_of(column);
            if (slot == nullptr) return false;
            OutputColumn key;
            key.type = slot->type;
            key.offset = slot->offset;
            key.length = slot->length;
            keys.push_back(key);
        }
        key = std::make_unique<RoutingKey>(keys);
        const size_t width = key->width();
        std::vector<uint8_t> bytes(count * width);
        std::vector<const uint8_t*> sample;
        for (size_t i = 0; i < count; ++i) {
            key->bytes(rows + i * static_cast<size_t>(row_length), bytes.data() + i * width);
            sample.push_back(bytes.data() + i * width);
        }
        splitters = choose_splitters(std::move(sample), *key, ranges);
        /* one number: its key bytes as an integer, compared as such */
        single_number = keys.size() == 1 && keys[0].type == VALUE_TYPE_NUMERIC && keys[0].length == 8;
        number_offset = single_number ? static_cast<size_t>(keys[0].offset) : 0;
        for (const std::string& splitter : splitters) {
            if (!single_number) break;
            uint64_t big_endian;
            memcpy(&big_endian, splitter.data(), 8);
            split_orders.push_back(__builtin_bswap64(big_endian));
        }
        layout.slots = slots;
        layout.data_length = row_length;
        return true;
    }
    void begin_file(size_t chunks) override { parts.resize(parts.size() + chunks); }
    bool take(size_t chunk, const uint8_t* rows, size_t count) override {
        try {
            std::vector<std::unique_ptr<RowStore>>& stores = parts[chunk];
            if (stores.empty())
                for (size_t r = 0; r <= splitters.size(); ++r)
                    stores.push_back(
                        std::make_unique<RowStore>(&budget, row_length, size_t{32} << 10, &spill));
            const size_t width = key->width(), length = static_cast<size_t>(row_length);
            if (single_number) {
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t* row = rows + i * length;
                    uint64_t bits;
                    memcpy(&bits, row + number_offset, 8);
                    const uint64_t order = number_order(bits);
                    /* the splitters at or below it */
                    size_t low = 0, left = split_orders.size();
                    while (left > 0) {
                        const size_t half = left / 2;
                        if (split_orders[low + half] <= order) {
                            low += half + 1;
                            left -= half + 1;
                        } else {
                            left = half;
                        }
                    }
                    if (!stores[low]->append(row)) return false;
                }
                return true;
            }
            std::vector<uint8_t> bytes(width);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* row = rows + i * length;
                key->bytes(row, bytes.data());
                if (!stores[range_of(splitters, bytes.data(), width)]->append(row)) return false;
            }
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    /* Whether the routed rows serve the planned statement: every record
     * was routed, into `range_count` ranges at most, with the columns of
     * its scan and the group key of its summary. */
    bool serves(const CsvScanSource& source, const std::vector<OutputColumn>& keys,
                int32_t range_count) const {
        if (!complete || key == nullptr || ranges > range_count || source.slots.size() != slots.size() ||
            keys.size() != key_columns.size())
            return false;
        for (const CsvSlot& slot : source.slots) {
            const CsvSlot* stored = slot_of(slot.column);
            if (stored == nullptr || stored->type != slot.type || stored->length != slot.length) return false;
        }
        for (size_t k = 0; k < keys.size(); ++k) {
            const CsvSlot* owner = nullptr;
            for (const CsvSlot& slot : source.slots)
                if (slot.offset == keys[k].offset && slot.length == keys[k].length &&
                    slot.type == keys[k].type)
                    owner = &slot;
            if (owner == nullptr || owner->column != key_columns[k]) return false;
        }
        return true;
    }
    /* Ends the appending of every part; false with *error. */
    bool finish(std::string* error) {
        for (auto& stores : parts)
            for (auto& store : stores)
                if (!store->finish()) {
                    *error = store->error();
                    return false;
                }
        return true;
    }

    RangeBudget budget;
    SharedSpill spill;                                        /* for the spilled blocks of all parts */
    CsvScanSource layout;                                     /* of the routed rows */
    std::deque<std::vector<std::unique_ptr<RowStore>>> parts; /* by chunk, by range (none: no rows) */
    size_t range_total() const { return splitters.size() + 1; }

private:
    const CsvSlot* slot_of(int32_t column) const {
        for (const CsvSlot& slot : slots)
            if (slot.column == column) return &slot;
        return nullptr;
    }
    std::vector<int32_t> key_columns;
    int32_t ranges;
    std::unique_ptr<RoutingKey> key;
    std::vector<std::string> splitters;
    bool single_number = false; /* the key is one number, at number_offset */
    size_t number_offset = 0;
    std::vector<uint64_t> split_orders; /* the splitters' key bytes as integers */
};

bool has_subquery(const Expr* expr) {
    if (expr == nullptr) return false;
    if (expr->kind == Expr::Kind::SUBQUERY) return true;
    for (const auto& operand : expr->operands)
        if (has_subquery(operand.get())) return true;
    return false;
}

/* The grouped summary node of a plan that may run in ranges: one select
 * over one scan (and the scans of its added statistics' pre-passes), no
 * subqueries. */
const QueryPlan::SummaryInfo* only_grouped_summary(const QueryPlan& plan) {
    const int32_t passes = extra_statistic_passes(plan);
    if (plan.summaries.size() != 1 || passes < 0 || plan.sources.size() != 1 + static_cast<size_t>(passes))
        return nullptr;
    const QueryPlan::SummaryInfo& info = plan.summaries.front();
    if (info.keys.empty() || plan.root == nullptr) return nullptr;
    if (plan.root != info.node && !(plan.root->kind == 127 && plan.root->child == info.node)) return nullptr;
    return &info;
}

}  // namespace

size_t range_key_width(const std::vector<OutputColumn>& keys) { return RoutingKey(keys).width(); }

void range_key_bytes(const std::vector<OutputColumn>& keys, const uint8_t* row, uint8_t* out) {
    RoutingKey(keys).bytes(row, out);
}

std::string range_splitter(const std::vector<OutputColumn>& keys, const uint8_t* key) {
    return RoutingKey(keys).splitter(key);
}

namespace {

/* P: SQXSUM_RANGES when set, else the configured threads. */
int32_t configured_ranges() {
    int32_t ranges = CsvTable::threads();
    const char* setting = getenv("SQXSUM_RANGES");
    if (setting != nullptr && *setting != '\0') ranges = atoi(setting);
    return std::clamp<int32_t>(ranges, 1, MAX_RANGES);
}

}  // namespace

bool ranges_may_run(const QueryPlan& plan) {
    const int32_t passes = extra_statistic_passes(plan);
    if (plan.summaries.size() != 1 || plan.summaries.front().keys.empty() || passes < 0 ||
        plan.sources.size() != 1 + static_cast<size_t>(passes) || plan.tables.size() != 1)
        return false;
    return configured_ranges() > 1;
}

int32_t range_count(const QueryPlan& plan) {
    if (extra_statistics_pending(plan)) return std::max(configured_ranges(), 2);
    if (only_grouped_summary(plan) == nullptr || plan.tables.size() != 1) return 1;
    return configured_ranges();
}

std::shared_ptr<CsvRouting> survey_routing(const Select& select, const CsvTable& table,
                                           uint64_t memory_budget) {
    const int32_t ranges = configured_ranges();
    if (ranges < 2 || select.group_by.empty()) return nullptr;
    std::vector<int32_t> key_columns;
    for (const GroupColumn& group : select.group_by) {
        const int32_t column = group.expr == nullptr ? table.find_column(group.name) : -1;
        if (column < 0) return nullptr;
        key_columns.push_back(column);
    }
    if (has_subquery(select.where.get()) || has_subquery(select.having.get())) return nullptr;
    for (const SelectItem& item : select.items)
        if (has_subquery(item.expr.get())) return nullptr;
    for (const OrderItem& item : select.order_by)
        if (has_subquery(item.expr.get())) return nullptr;
    const uint64_t budget_bytes = memory_budget != 0 ? memory_budget : SQL_STORE_DEFAULT_MEMORY_BUDGET;
    return std::make_shared<SurveyRouting>(std::move(key_columns), ranges, budget_bytes / 2);
}

namespace {

/* The range's sort loads the parts itself when its input rows are the
 * stored rows as they are and nothing else reads them. */
void set_range_loader(RangeRun* run) {
    RangeScan& scan = run->scan;
    const QueryPlan& plan = run->plan;
    const CsvScanSource* source = plan.group_sort_source;
    if (scan.keep || plan.group_sort == nullptr || source == nullptr || !stored_as_is(*source, *scan.layout))
        return;
    const QueryPlan::SummaryInfo* summary = only_grouped_summary(plan);
    scan.key_offset = -1;
    if (summary != nullptr && summary->keys.size() == 1 && summary->keys[0].type == VALUE_TYPE_NUMERIC &&
        summary->keys[0].length == 8)
        scan.key_offset = summary->keys[0].offset;
    sql_sort_set_loader(plan.group_sort, &load_range, &scan);
}

int run_ranges(const std::string& text, Select& select, QueryPlan& plan, const PlanSettings& plan_settings,
               const RunSettings& settings, int32_t ranges, const std::function<void()>& clear_progress) {
    const QueryPlan::SummaryInfo* summary = only_grouped_summary(plan);
    if (summary == nullptr) return -1;
    FILE* err = settings.err;
    const CsvScanSource& source = *plan.sources.front();
    SurveyRouting* routed = static_cast<SurveyRouting*>(plan.routing.get());
    if (routed != nullptr && !routed->serves(source, summary->keys, ranges)) {
        plan.routing.reset(); /* its rows go */
        routed = nullptr;
    }
    if (ranges < 2) return -1;
    /* Rows are routed as the reader delivers them, before the scan computes
     * its derived slots: a group key that is an expression (a derived slot)
     * keeps the query serial. */
    for (const OutputColumn& key : summary->keys)
        if (key.offset < 0 || key.offset + key.length > source.data_length) return -1;
    const RoutingKey routing(summary->keys);
    const uint64_t budget_bytes =
        settings.memory_budget != 0 ? settings.memory_budget : SQL_STORE_DEFAULT_MEMORY_BUDGET;
    /* Half the budget for the rows held here (the routed rows and the
     * ranges' output), half shared equally by the ranges' statements. */
    RangeBudget own_budget(budget_bytes / 2);
    RangeBudget* budget = &own_budget;
    RangeTimes times;

    /* Messages of this thread (the ranges' planning) are held. */
    MainMessages main_messages;
    void* previous_context = nullptr;
    const VIMSGSINK previous = vimsgthreadsink(&collect_main_message, &main_messages, &previous_context);
    struct SinkRestore {
        VIMSGSINK sink;
        void* context;
        ~SinkRestore() { vimsgthreadsink(sink, context, nullptr); }
    } restore{previous, previous_context};

    /* The ranges' parts: the rows the survey routed, else those of a read
     * of the input now. */
    std::vector<std::vector<RowStore*>> parts;
    const CsvScanSource* layout = &source;
    std::vector<std::unique_ptr<Stretch>> stretches;
    std::string read_error;
    if (routed != nullptr) {
        if (!routed->finish(&read_error)) {
            clear_progress();
            fprintf(err, "sqxsum: error: the statement failed: %s\n", read_error.c_str());
            return EXIT_RUN_FAILED;
        }
        budget = &routed->budget;
        layout = &routed->layout;
        parts.resize(routed->range_total());
        for (const auto& stores : routed->parts)
            for (size_t r = 0; r < stores.size(); ++r) parts[r].push_back(stores[r].get());
        times.end("routed in the survey");
    } else {
        const int read = read_and_route(source, routing, ranges, budget, plan_settings.progress, &stretches,
                                        &read_error, &main_messages.errors);
        if (read == 0) return -1; /* the serial run reports the input's fault */
        if (read < 0) {
            clear_progress();
            for (const std::string& message : main_messages.errors) fprintf(err, "%s\n", message.c_str());
            fprintf(err, "sqxsum: error: the statement failed: %s\n", read_error.c_str());
            return EXIT_RUN_FAILED;
        }
        parts.resize(stretches.front()->parts.size());
        for (const auto& stretch : stretches)
            for (size_t r = 0; r < parts.size(); ++r) parts[r].push_back(stretch->parts[r].get());
        times.end("read and route");
    }
    const size_t range_total = parts.size();

    /* A plan per range, with an equal share of the memory budget. */
    std::vector<std::unique_ptr<RangeRun>> runs;
    for (size_t r = 0; r < range_total; ++r) {
        auto run = std::make_unique<RangeRun>();
        run->budget = budget;
        run->scan.parts = parts[r];
        run->scan.layout = layout;
        run->scan.plan = &run->plan;
        run->scan.keep = extra_statistic_passes(plan) > 0;
        run->note_places = plan.limit >= 0 && plan.root == summary->node;
        PlanSettings range_settings;
        range_settings.block_size = settings.block_size;
        range_settings.memory_budget = std::max<size_t>(static_cast<size_t>(budget_bytes / 2 / range_total),
                                                        SQL_STORE_MIN_MEMORY_BUDGET);
        range_settings.table = plan.tables.front().get();
        range_settings.scan_routines = &RANGE_SCAN_ROUTINES;
        range_settings.scan_state = &run->scan;
        if (!plan_query(text, select, range_settings, &run->plan) ||
            only_grouped_summary(run->plan) == nullptr)
            return -1;
        set_range_loader(run.get());
        runs.push_back(std::move(run));
    }

    times.end("plan");
    times.set_ranges(range_total); /* the ranges run */

    std::unique_ptr<ResultWriter> writer = make_result_writer(settings.output, settings.out);
    const bool ordered = plan.root != summary->node;
    /* Without ORDER BY, LIMIT or OFFSET, the ranges of a streaming format
     * format their own rows, and this thread only writes their texts. */
    const bool as_text = !ordered && plan.limit < 0 && plan.offset == 0 && writer->formats_text();
    if (as_text) {
        times.set_as_text();
        for (auto& run : runs) run->formatter = writer.get();
    }
    auto begin_output = [&]() {
        if (writer->begin(plan.columns)) return true;
        if (!writer->write_failed())
            fprintf(err, "sqxsum: error: the output failed: %s\n", writer->error().c_str());
        return false;
    };
    /* With added statistics, each range computes them before the output
     * begins. */
    const bool preparing = extra_statistics_pending(runs.front()->plan);
    RangeStart start;
    if (!preparing && !begin_output()) return EXIT_RUN_FAILED;
    for (auto& run : runs) {
        try {
            if (vifaulthit(VI_FAULT_THREAD)) throw std::system_error(EAGAIN, std::generic_category());
            run->thread = std::thread(&range_thread, run.get(), preparing ? &start : nullptr);
            run->started = true;
        } catch (const std::system_error&) {
            /* run in this thread when its turn comes */
        }
    }
    auto finish_range = [](RangeRun& run) {
        if (run.started) {
            run.thread.join();
            run.started = false;
        } else if (!run.done) {
            run_range(&run);
        }
    };
    struct JoinAll {
        std::vector<std::unique_ptr<RangeRun>>& runs;
        RangeStart& start;
        ~JoinAll() {
            {
                std::lock_guard<std::mutex> lock(start.mutex);
                start.decided = true; /* a range still waiting does not run */
            }
            start.changed.notify_all();
            for (auto& run : runs)
                if (run->started) run->thread.join();
        }
    } join_all{runs, start};
    if (preparing) {
        size_t threads = 0;
        for (auto& run : runs) {
            if (run->started)
                ++threads;
            else
                prepare_range(run.get());
        }
        bool prepared = true;
        {
            std::unique_lock<std::mutex> lock(start.mutex);
            start.changed.wait(lock, [&] { return start.prepared == threads; });
            for (const auto& run : runs) prepared = prepared && run->prepared;
        }
        times.end("statistics");
        if (!prepared) return -1; /* the serial run computes them again, and reports a failure */
        const bool begun = begin_output();
        {
            std::lock_guard<std::mutex> lock(start.mutex);
            start.decided = true;
            start.go = begun;
        }
        start.changed.notify_all();
        if (!begun) return EXIT_RUN_FAILED;
    }

    clear_progress();
    std::vector<std::string> errors = main_messages.errors;
    std::vector<std::pair<std::string, int64_t>> notes; /* over all ranges, in order of first appearance */
    bool write_failed = false;
    /* LIMIT and OFFSET over the delivered rows: false once no further row
     * is wanted (the limit is reached or a write failed). */
    bool limit_reached = false;
    int64_t skip = plan.offset, left = plan.limit;
    uint64_t consumed = 0; /* rows taken: delivered, skipped, or the one that found the limit */
    auto deliver = [&](const uint8_t* row) {
        if (limit_reached) return false;
        ++consumed;
        if (skip > 0) {
            --skip;
            return true;
        }
        if (left == 0) {
            limit_reached = true;
            return false;
        }
        if (!writer->row(row)) {
            write_failed = true;
            return false;
        }
        if (left > 0 && --left == 0) limit_reached = true;
        return !limit_reached;
    };
    /* The same as deliver() for each of `count` rows `stride` bytes apart:
     * the offset and the limit are taken from whole runs, and what is left
     * goes to the writer at once. */
    auto deliver_run = [&](const uint8_t* rows, size_t count, size_t stride) {
        if (limit_reached) return false;
        if (skip > 0) {
            const size_t skipped =
                static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(skip), count));
            skip -= static_cast<int64_t>(skipped);
            consumed += skipped;
            rows += skipped * stride;
            count -= skipped;
            if (count == 0) return true;
        }
        if (left == 0) {
            ++consumed;
            limit_reached = true;
            return false;
        }
        const size_t taken =
            left < 0 ? count : static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(left), count));
        consumed += taken;
        if (!writer->rows(rows, taken, stride)) {
            write_failed = true;
            return false;
        }
        if (left > 0 && (left -= static_cast<int64_t>(taken)) == 0) limit_reached = true;
        return !limit_reached;
    };
    /* Without ORDER BY, the serial run stops at the row where the limit
     * is reached (the first row past the offset under LIMIT 0): nothing
     * after it happens, no message and no failure. */
    const uint64_t stop_row =
        ordered || plan.limit < 0
            ? UINT64_MAX
            : static_cast<uint64_t>(plan.offset) + static_cast<uint64_t>(std::max<int64_t>(plan.limit, 1));
    const RangeRun* failed = nullptr;
    for (auto& run : runs) {
        if (as_text) { /* every range before it is written: it may write its own text */
            std::lock_guard<std::mutex> lock(run->text_mutex);
            run->stream = writer.get();
            run->stream_first = consumed == 0;
        }
        finish_range(*run);
        if (run.get() == runs.front().get()) times.end("first range");
        const uint64_t before = consumed;
        if (before >= stop_row) break;
        if (run->caught_up) {
            consumed += run->rows_streamed;
            write_failed = run->stream_failed;
        } else if (run->text && !write_failed) {
            std::vector<char> buffer;
            for (size_t b = 0; b < run->text->block_count() && !write_failed; ++b) {
                size_t size = 0;
                std::string error;
                const char* bytes = run->text->block(b, &buffer, &size, &error);
                if (bytes == nullptr) {
                    errors.push_back("sqxsum: error: " + error);
                    run->result.status = -3;
                    snprintf(run->result.message, sizeof run->result.message, "%s", error.c_str());
                    break;
                }
                uint64_t rows = run->text->block_rows(b);
                if (b == 0 && consumed == 0) { /* the result's first row */
                    write_failed = !writer->text(run->first_text.bytes.get(), run->first_text.size, 1);
                    bytes += run->lead, size -= run->lead, --rows;
                    consumed += 1;
                }
                write_failed = write_failed || !writer->text(bytes, size, rows);
                consumed += rows;
                run->text->release(b);
            }
        }
        if (!ordered && run->output && !write_failed) {
            RowStore::Cursor cursor(*run->output);
            const size_t stride = static_cast<size_t>(run->output->row_length());
            size_t count = 0;
            while (const uint8_t* rows = cursor.next_run(&count))
                if (!deliver_run(rows, count, stride)) break;
            if (cursor.failed()) {
                errors.push_back("sqxsum: error: " + cursor.error());
                run->result.status = -3;
                snprintf(run->result.message, sizeof run->result.message, "%s", cursor.error().c_str());
            }
        }
        auto happened = [&](uint64_t at) { return before + at < stop_row; };
        for (const Recorded& message : run->messages) {
            if (!happened(message.at)) continue;
            if (!message.note) {
                errors.push_back(message.line);
                continue;
            }
            auto note = std::find_if(notes.begin(), notes.end(),
                                     [&](const auto& entry) { return entry.first == message.key; });
            if (note == notes.end()) note = notes.emplace(notes.end(), message.key, 0);
            if (++note->second <= NOTE_REPEATS) fprintf(err, "%s\n", message.line.c_str());
        }
        for (const NoteCount& count : run->note_counts) {
            int64_t later = count.count - NOTE_REPEATS;
            if (later <= 0) continue;
            if (stop_row != UINT64_MAX)
                later = std::count_if(count.later.begin(), count.later.end(), happened);
            for (auto& note : notes)
                if (note.first == count.key) note.second += later;
        }
        const uint64_t put_out = run->rows_out;
        if (run->output_failed && run->result.status == 0) {
            run->result.status = -3;
            snprintf(
                run->result.message, sizeof run->result.message, "%s",
                run->output_error.empty() ? "the output rows cannot be kept" : run->output_error.c_str());
        }
        if (write_failed || (run->result.status != 0 && happened(put_out))) {
            failed = run.get();
            break;
        }
    }
    if (ordered && failed == nullptr) {
        /* Merge the ranges' sorted rows by the sort's key bytes; equal keys
         * keep range order, as the serial sort keeps their arrival order. */
        const SqlSortPlan* sort = static_cast<const SqlSortPlan*>(plan.root->processor_private);
        const size_t key_width = sql_sort_key_width(sort->keys, sort->key_count);
        struct Head {
            std::unique_ptr<RowStore::Cursor> cursor;
            const uint8_t* row = nullptr;
            std::vector<uint8_t> key;
        };
        std::vector<Head> heads;
        auto advance = [&](Head& head) {
            head.row = head.cursor->next();
            if (head.row != nullptr)
                sql_sort_key_bytes(sort->keys, sort->key_count, head.row, head.key.data());
        };
        for (auto& run : runs) {
            if (!run->output) continue;
            Head head;
            head.cursor = std::make_unique<RowStore::Cursor>(*run->output);
            head.key.resize(key_width);
            heads.push_back(std::move(head));
            advance(heads.back());
        }
        std::string read_error;
        for (;;) {
            Head* least = nullptr;
            for (Head& head : heads) {
                if (head.row == nullptr) {
                    if (head.cursor->failed()) read_error = head.cursor->error();
                    continue;
                }
                if (least == nullptr || memcmp(head.key.data(), least->key.data(), key_width) < 0)
                    least = &head;
            }
            if (least == nullptr || !read_error.empty()) break;
            if (!deliver(least->row)) break;
            advance(*least);
        }
        if (!read_error.empty()) {
            runs.back()->result.status = -3;
            snprintf(runs.back()->result.message, sizeof runs.back()->result.message, "%s",
                     read_error.c_str());
            failed = runs.back().get();
        }
    }

    times.end("run and deliver");
    for (const auto& [key, count] : notes) {
        if (count <= NOTE_REPEATS) continue;
        const size_t space = key.find(' ');
        fprintf(err, "sqxsum: note 375-%s: %lld more like the above for %s\n", key.substr(0, space).c_str(),
                static_cast<long long>(count - NOTE_REPEATS), key.substr(space + 1).c_str());
    }
    if (failed != nullptr && failed->result.status != 0) {
        fflush(settings.out);
        for (const std::string& message : errors) fprintf(err, "%s\n", message.c_str());
        fprintf(err, "sqxsum: error: the statement failed: %s\n", failed->result.message);
        return EXIT_RUN_FAILED;
    }
    return finish_output(*writer, write_failed, errors, err);
}

}  // namespace

int run_in_ranges(const std::string& text, Select& select, QueryPlan& plan, const PlanSettings& plan_settings,
                  const RunSettings& settings, int32_t ranges, const std::function<void()>& clear_progress) {
    const int status = run_ranges(text, select, plan, plan_settings, settings, ranges, clear_progress);
    if (status >= 0 || !extra_statistics_pending(plan)) return status;
    /* Serial after all: the statement's added statistics, which were left
     * to its ranges, are computed now, and a failure is reported as the
     * planning reports it. */
    planning::PlanFault fault;
    if (run_pending_extra_statistics(&plan, &fault)) return -1;
    clear_progress();
    FILE* err = settings.err;
    if (fault.failure == PlanFailure::INPUT) {
        fprintf(err, "sqxsum: error: %s\n", fault.message.c_str());
        for (const auto& table : plan.tables)
            if (table->failure() != CsvFailure::NONE)
                return table->failure() == CsvFailure::RESOURCE ? EXIT_RUN_FAILED : EXIT_USAGE;
        return EXIT_USAGE;
    }
    fprintf(err, "sqxsum: error: the plan cannot be made: %s\n", fault.message.c_str());
    return EXIT_RUN_FAILED;
}

}  // namespace sqxsum
