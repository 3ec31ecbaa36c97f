/* sort - the sort node (kind 127): reads all of its child's rows, orders
 * them stably by its keys into a block store of its own, and delivers them
 * one per fetch, or to a grouped summary node through SQXGSOR.
 *
 * Design.  As each child row arrives it gets a record: its keys mapped to
 * an order-preserving byte string (key_bytes below), followed by the row
 * itself when the row is at most 48 bytes long ("payload"), otherwise by
 * the row's 32-bit sequence number, the row being copied into a work area
 * of fixed-size chunks.  The area is reserved against the statement's
 * memory budget (per row: the record twice, and the row without payload).
 * At the end of the input a most-significant-digit radix sort orders the
 * records (stable: counting scatters keep the order of equal bytes; a range
 * that fits in the cache is finished by LSD passes, a tiny one by insertion
 * sort), and the rows are copied in that order into the block store,
 * straight from the records or gathered from the chunks.  When the area
 * would pass the budget, it is sorted the same
 * way and written to a run file; at the end the runs (the last area
 * included) are merged into the block store, lowest run first on equal
 * keys, so the order stays stable.  The block store keeps blocks beyond the
 * budget in its own file, so a sort larger than memory works at every
 * stage.
 *
 * Layout of a block of the store: i32 row count at byte 0, 4 bytes 0, then
 * rows of slot_size (row length rounded up to 8) from byte 8.
 *
 * State: the private block (SqlSortBlock, sqlsort.h) is made at open; its
 * sizes are fixed then, its phase and position change per pass and row.
 * The work area lives from open to terminate (or the statement's end) and
 * holds rows only during the reading phase.
 *
 * Phases: OPEN -> (first fetch) READING -> (child's end) DELIVERING;
 * reset returns to OPEN with a new pass number, terminate to 0.
 *
 * INTERFACE ROUTINES
 *   sql_sort_create      builds a sort node over a child
 *   sql_sort_next_row    SQXGSOR as a direct call
 *   sort_node            the node routine (registered for kind 127)
 *   sqlsvc_SQXGSOR       the service (module 0x200b5, entry 5)
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "processor_internal.h"
#include "services.h"
#include "sqlexpr.h"
#include "sqlsort.h"
#include "sqlstore.h"
#include "vihost.h"

namespace {

/* ---- keys --------------------------------------------------------------------- */

/* One key as the mapping reads it. */
struct KeyPart {
    int32_t offset;  /* in the row */
    int32_t length;  /* bytes in the row */
    bool character;  /* compares as unsigned bytes */
    bool descending; /* bytes complemented */
};

inline void store_big_endian(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

/* The order-preserving bytes of one row's keys: a number becomes 8 bytes,
 * its bits with the sign bit set for a nonnegative value and all bits
 * complemented for a negative one (so unsigned order is numeric order; -0
 * first becomes 0), or for a missing value its rank 1..28, below every
 * mapped number (those are at least 2^52); a character key is its bytes.
 * A descending key has its bytes complemented. */
void key_bytes(const std::vector<KeyPart>& parts, const uint8_t* row, uint8_t* out) {
    for (const KeyPart& part : parts) {
        if (part.character) {
            const uint8_t* value = row + part.offset;
            if (part.descending)
                for (int32_t i = 0; i < part.length; ++i) out[i] = static_cast<uint8_t>(~value[i]);
            else
                memcpy(out, value, static_cast<size_t>(part.length));
            out += part.length;
            continue;
        }
        uint64_t bits = 0;
        memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - part.length), row + part.offset,
               static_cast<size_t>(part.length));
        uint64_t mapped;
        if (((bits >> 52) & 0x7FF) == 0x7FF) {
            const unsigned kind = static_cast<unsigned>(~(bits >> 40)) & 0xFFu;
            mapped = kind == 0x2D ? 1 : kind >= 0x41 && kind <= 0x5A ? kind - 0x3E : 2;
        } else if (bits == 0x8000000000000000ull) {
            mapped = 0x8000000000000000ull;
        } else {
            mapped = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
        }
        store_big_endian(out, part.descending ? ~mapped : mapped);
        out += 8;
    }
}

/* ---- radix sort ------------------------------------------------------------------ */

/* Least-significant-digit radix sort on key bytes first..width-1: one
 * pass counts every such byte; then one stable scatter per byte from the
 * last to the first, skipping bytes that are the same in every record.
 * Returns the buffer (records or temporary) that holds the result. */
template <size_t R>
uint8_t* lsd_sort(uint8_t* records, uint8_t* temporary, size_t n, size_t size, size_t first, size_t width) {
    const size_t r = R != 0 ? R : size;
    const size_t digits = width - first;
    size_t stack_counts[16 * 256];
    std::vector<size_t> heap_counts;
    size_t* counts = stack_counts;
    if (digits > 16) {
        heap_counts.resize(digits * 256);
        counts = heap_counts.data();
    }
    memset(counts, 0, digits * 256 * sizeof(size_t));
    const uint8_t* record = records + first;
    for (size_t i = 0; i < n; ++i, record += r)
        for (size_t d = 0; d < digits; ++d) ++counts[d * 256 + record[d]];
    uint8_t* from = records;
    uint8_t* to = temporary;
    for (size_t d = digits; d-- > 0;) {
        size_t* count = counts + d * 256;
        const size_t byte = first + d;
        if (count[from[byte]] == n) continue;
        size_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            const size_t here = count[b];
            count[b] = sum;
            sum += here;
        }
        const uint8_t* source = from;
        for (size_t i = 0; i < n; ++i, source += r) memcpy(to + (count[source[byte]]++) * r, source, r);
        std::swap(from, to);
    }
    return from;
}

/* Records of `R` bytes (R == 0: the size is `size` at run time) whose first
 * `width` bytes are the key; sorted stably by the key. */
/* Ranges up to this size are finished by LSD passes inside the cache. */
constexpr size_t CACHE_BYTES = 384 * 1024;

template <size_t R>
struct RadixSort {
    size_t size;  /* record bytes */
    size_t width; /* key bytes */

    size_t record() const { return R != 0 ? R : size; }
    void copy(uint8_t* to, const uint8_t* from) const { memcpy(to, from, record()); }

    int compare(const uint8_t* a, const uint8_t* b, size_t d) const {
        return memcmp(a + d, b + d, width - d);
    }

    /* Stable insertion sort on key bytes d.. of n records. */
    void insertion(uint8_t* a, size_t n, size_t d, uint8_t* spare) const {
        const size_t r = record();
        for (size_t i = 1; i < n; ++i) {
            if (compare(a + (i - 1) * r, a + i * r, d) <= 0) continue;
            copy(spare, a + i * r);
            size_t j = i;
            while (j > 0 && compare(a + (j - 1) * r, spare, d) > 0) {
                copy(a + j * r, a + (j - 1) * r);
                --j;
            }
            copy(a + j * r, spare);
        }
    }

    /* Stable sort by key bytes d.. of the n records at `data`; `other` is
     * the same range of the other buffer.  `primary` tells whether `data`
     * lies in the buffer that must hold the result: each scatter moves the
     * records to the other buffer, and a finished range is copied back when
     * it ended in the wrong one.  Recursion goes one level per nontrivial
     * key byte; past a depth of 96 a merge sort finishes the range. */
    void sort(uint8_t* data, uint8_t* other, size_t n, size_t d, bool primary, int depth,
              uint8_t* spare) const {
        const size_t r = record();
        for (;;) {
            if (n <= 32 || d >= width) {
                if (d < width && n > 1) insertion(data, n, d, spare);
                if (!primary) memcpy(other, data, n * r);
                return;
            }
            if (n * r <= CACHE_BYTES && width - d <= 16) {
                /* The range fits in the cache: LSD passes over its last
                 * bytes cost no memory traffic. */
                uint8_t* result = lsd_sort<R>(data, other, n, r, d, width);
                uint8_t* wanted = primary ? data : other;
                if (result != wanted) memcpy(wanted, result, n * r);
                return;
            }
            if (depth > 96) {
                fallback(data, other, n, d, primary);
                return;
            }
            size_t count[256] = {0};
            const uint8_t* p = data + d;
            for (size_t i = 0; i < n; ++i, p += r) ++count[*p];
            if (count[data[d]] == n) {
                ++d; /* every record has this byte: no move needed */
                continue;
            }
            size_t start[256], next[256];
            size_t sum = 0;
            for (int b = 0; b < 256; ++b) {
                start[b] = next[b] = sum;
                sum += count[b];
            }
            const uint8_t* from = data;
            for (size_t i = 0; i < n; ++i, from += r) copy(other + (next[from[d]]++) * r, from);
            for (int b = 0; b < 256; ++b)
                if (count[b] > 0)
                    sort(other + start[b] * r, data + start[b] * r, count[b], d + 1, !primary, depth + 1,
                         spare);
            return;
        }
    }

    /* A stable merge sort of pointers, for ranges too deep for the radix. */
    void fallback(uint8_t* data, uint8_t* other, size_t n, size_t d, bool primary) const {
        const size_t r = record();
        std::vector<const uint8_t*> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = data + i * r;
        std::stable_sort(order.begin(), order.end(),
                         [&](const uint8_t* a, const uint8_t* b) { return compare(a, b, d) < 0; });
        for (size_t i = 0; i < n; ++i) copy(other + i * r, order[i]);
        if (primary) memcpy(data, other, n * r);
    }
};

template <size_t R>
uint8_t* radix_sort_fixed(uint8_t* records, uint8_t* temporary, size_t n, size_t width) {
    RadixSort<R> sorter{R, width};
    uint8_t spare[R];
    sorter.sort(records, temporary, n, 0, true, 0, spare);
    return records;
}

/* Sorts n records of `size` bytes (key `width` bytes, then the sequence
 * number) stably by key, using `temporary` (as large) for the scatters:
 * LSD for keys of up to 16 bytes, MSD (which stops at small or settled
 * buckets) for longer ones.  Returns the buffer holding the result. */
uint8_t* radix_sort(uint8_t* records, uint8_t* temporary, size_t n, size_t size, size_t width) {
    if (n < 2) return records;
    switch (size) {
#define SQL_SORT_SIZE(r) \
    case r:              \
        return radix_sort_fixed<r>(records, temporary, n, width);
        // clang-format off
        SQL_SORT_SIZE(8)
        SQL_SORT_SIZE(12)
        SQL_SORT_SIZE(16)
        SQL_SORT_SIZE(20)
        SQL_SORT_SIZE(24)
        SQL_SORT_SIZE(28)
        SQL_SORT_SIZE(32)
        SQL_SORT_SIZE(36)
        SQL_SORT_SIZE(40)
        SQL_SORT_SIZE(44)
        SQL_SORT_SIZE(48)
        SQL_SORT_SIZE(56)
        SQL_SORT_SIZE(64)
        // clang-format on
#undef SQL_SORT_SIZE
    default:
        break;
    }
    RadixSort<0> sorter{size, width};
    std::vector<uint8_t> spare(size);
    sorter.sort(records, temporary, n, 0, true, 0, spare.data());
    return records;
}

/* ---- the work area ------------------------------------------------------------------ */

/* A sorted run in a utility file. */
struct Run {
    uint32_t file; /* utility file handle */
    int64_t rows;  /* rows in the file, in sorted order */
};

/* The sort's working state.  Sizes are fixed at open; the area and the
 * runs change while reading the input. */
struct SortWork {
    SqlStatement* statement;
    std::vector<KeyPart> parts;   /* the keys */
    int32_t row_length;           /* bytes per row */
    size_t key_width;             /* bytes of the mapped key */
    bool payload;                 /* rows travel inside their records: no chunks, no gather */
    size_t record_size;           /* key_width + row length (payload), else key_width + 4 (sequence number) */
    int32_t chunk_shift;          /* rows per chunk (and per reservation) = 1 << chunk_shift */
    size_t chunk_cost;            /* budget bytes reserved per chunk */
    std::vector<uint8_t*> chunks; /* the area's chunks (kept across runs); none with payload */
    int64_t area_rows;            /* rows in the area now */
    int64_t reserved_rows;        /* rows the area's reservations cover */
    uint8_t* records;             /* key records of the area's rows, in arrival order */
    size_t record_capacity;       /* records that fit */
    bool single_number;           /* one ascending numeric key of 8 bytes: the fast mapping */
    size_t area_reserved;         /* budget bytes the chunks hold */
    std::vector<Run> runs;        /* runs written in this pass */
};

/* Row `index` of the area in arrival order (before the records are sorted). */
uint8_t* area_row(SortWork* work, int64_t index) {
    if (work->payload)
        return work->records + static_cast<size_t>(index) * work->record_size + work->key_width;
    const int64_t mask = (int64_t{1} << work->chunk_shift) - 1;
    return work->chunks[static_cast<size_t>(index >> work->chunk_shift)] +
           static_cast<size_t>(index & mask) * static_cast<size_t>(work->row_length);
}

void close_runs(SortWork* work) {
    for (Run& run : work->runs) (void)ycclose(run.file);
    work->runs.clear();
}

void free_area(SortWork* work) {
    for (uint8_t* chunk : work->chunks) free(chunk);
    work->chunks.clear();
    free(work->records);
    work->records = nullptr;
    work->record_capacity = 0;
    work->area_rows = 0;
    work->reserved_rows = 0;
    sql_memory_release(work->statement, work->area_reserved);
    work->area_reserved = 0;
}

void destroy_work(SortWork* work) {
    if (work == nullptr) return;
    free_area(work);
    close_runs(work);
    delete work;
}

/* Statement end: the work area of a sort that was never terminated. */
void cleanup_sort(void* resource) {
    SqlSortBlock* block = static_cast<SqlSortBlock*>(resource);
    destroy_work(static_cast<SortWork*>(block->work));
    block->work = nullptr;
}

/* Orders the area's records (made as the rows arrived) and returns them;
 * null (message logged) when memory for the scatters is short. */
uint8_t* sorted_records(SortWork* work) {
    const size_t n = static_cast<size_t>(work->area_rows);
    const size_t r = work->record_size;
    uint8_t* temporary = static_cast<uint8_t*>(sql_large_allocate((n + 1) * r));
    if (temporary == nullptr) {
        sql_log_error("sort: no memory to order %lld rows", static_cast<long long>(n));
        return nullptr;
    }
    uint8_t* sorted = radix_sort(work->records, temporary, n, r, work->key_width);
    if (sorted == temporary) { /* the result is in the second buffer: it becomes the records */
        free(work->records);
        work->records = temporary;
        work->record_capacity = n;
    } else {
        free(temporary);
    }
    return work->records;
}

/* The i-th row in sorted order, once the records are sorted. */
const uint8_t* sorted_row(SortWork* work, const uint8_t* records, int64_t i) {
    const uint8_t* record = records + static_cast<size_t>(i) * work->record_size;
    if (work->payload) return record + work->key_width;
    uint32_t index;
    memcpy(&index, record + work->key_width, 4);
    return area_row(work, index);
}

/* Appends the record of row `index`, growing the record array by
 * doubling: its key bytes, then (payload) the row itself or the sequence
 * number of the row already placed in a chunk. */
int32_t add_record(SortWork* work, const uint8_t* row, uint32_t index) {
    const size_t r = work->record_size;
    if (index >= work->record_capacity) {
        const size_t capacity = std::max<size_t>(1024, work->record_capacity * 2);
        uint8_t* grown = static_cast<uint8_t*>(sql_large_allocate(capacity * r));
        if (grown == nullptr) {
            sql_log_error("sort: no memory for the keys of %u rows", index + 1);
            return SQX_STATUS_NO_MEMORY;
        }
        if (work->records != nullptr) memcpy(grown, work->records, static_cast<size_t>(index) * r);
        free(work->records);
        work->records = grown;
        work->record_capacity = capacity;
    }
    uint8_t* record = work->records + static_cast<size_t>(index) * r;
    if (work->single_number) {
        uint64_t bits;
        memcpy(&bits, row + work->parts[0].offset, 8);
        if (((bits >> 52) & 0x7FF) == 0x7FF) {
            key_bytes(work->parts, row, record); /* a missing value: its rank */
        } else {
            const uint64_t mapped = bits == 0x8000000000000000ull    ? bits
                                    : (bits & 0x8000000000000000ull) ? ~bits
                                                                     : bits | 0x8000000000000000ull;
            const uint64_t big_endian = __builtin_bswap64(mapped);
            memcpy(record, &big_endian, 8);
        }
    } else {
        key_bytes(work->parts, row, record);
    }
    if (work->payload)
        memcpy(record + work->key_width, row, static_cast<size_t>(work->row_length));
    else
        memcpy(record + work->key_width, &index, 4);
    return 0;
}

/* Writes the area, sorted, to a new run file and empties the area (its
 * chunks stay for the next run). */
int32_t write_run(SortWork* work) {
    const uint8_t* records = sorted_records(work);
    if (records == nullptr) return SQX_STATUS_NO_MEMORY;
    Run run{0, work->area_rows};
    if (ycopen(&run.file) != VI_FILE_OK) {
        sql_log_error("sort: a run file cannot be opened");
        return SQX_STATUS_SERVICE;
    }
    work->runs.push_back(run);
    const size_t length = static_cast<size_t>(work->row_length);
    const size_t buffer_rows = std::max<size_t>(1, 65536 / length);
    std::vector<uint8_t> buffer(buffer_rows * length);
    size_t filled = 0;
    bool written = true;
    for (int64_t i = 0; i < work->area_rows && written; ++i) {
        memcpy(buffer.data() + filled * length, sorted_row(work, records, i), length);
        if (++filled == buffer_rows || i + 1 == work->area_rows) {
            written = ycwrite(run.file, buffer.data(), static_cast<int32_t>(filled * length)) == VI_FILE_OK;
            filled = 0;
        }
    }
    if (!written) {
        sql_log_error("sort: run %d cannot be written", static_cast<int32_t>(work->runs.size()));
        return SQX_STATUS_SERVICE;
    }
    work->area_rows = 0;
    return 0;
}

/* Room for one more row in the area: another reservation (and, without
 * payload, another chunk) when the rows reserved are used up; past the
 * budget the area becomes a run. */
int32_t area_room(SortWork* work) {
    if (work->area_rows < work->reserved_rows) return 0;
    const bool reserved = sql_memory_reserve(work->statement, work->chunk_cost) != 0;
    if (!reserved && work->area_rows > 0) return write_run(work);
    /* The first rows are taken even past the budget: a sort must hold one row. */
    if (!work->payload) {
        uint8_t* chunk = static_cast<uint8_t*>(
            sql_large_allocate(static_cast<size_t>(work->row_length) << work->chunk_shift));
        if (chunk == nullptr) {
            if (reserved) sql_memory_release(work->statement, work->chunk_cost);
            sql_log_error("sort: no memory for its work area");
            return SQX_STATUS_NO_MEMORY;
        }
        work->chunks.push_back(chunk);
    }
    if (reserved) work->area_reserved += work->chunk_cost;
    work->reserved_rows += int64_t{1} << work->chunk_shift;
    return 0;
}

/* ---- writing the sorted rows into the block store --------------------------------------- */

/* Appends rows to the store's blocks in order. */
struct StoreWriter {
    uint32_t store;
    int32_t slot_size, row_length, rows_per_block;
    uint8_t* block = nullptr;
    int32_t rows = 0;

    bool start() {
        block = sql_store_write_first(store);
        rows = 0;
        return block != nullptr;
    }
    bool append(const uint8_t* row) {
        if (rows == rows_per_block) {
            finish_block();
            block = sql_store_write_next(store);
            if (block == nullptr) return false;
            rows = 0;
        }
        uint8_t* slot = block + SQL_STORE_BLOCK_HEADER + static_cast<size_t>(rows) * slot_size;
        memcpy(slot, row, static_cast<size_t>(row_length));
        if (slot_size > row_length) memset(slot + row_length, 0, static_cast<size_t>(slot_size - row_length));
        ++rows;
        return true;
    }
    void finish_block() {
        memcpy(block, &rows, 4);
        memset(block + 4, 0, 4);
        sql_store_write_out(store);
    }
};

/* One run being merged: a buffer of its rows and the key of its head row. */
struct RunReader {
    Run run;
    std::vector<uint8_t> rows; /* buffered rows */
    int64_t left;              /* rows not yet buffered */
    size_t buffered, next;     /* rows in the buffer, next to hand out */
    std::vector<uint8_t> key;  /* key bytes of the head row */
};

bool refill(RunReader& reader, size_t length) {
    const size_t capacity = reader.rows.size() / length;
    const size_t count = static_cast<size_t>(std::min<int64_t>(reader.left, static_cast<int64_t>(capacity)));
    if (ycread(reader.run.file, reader.rows.data(), static_cast<int32_t>(count * length)) != VI_FILE_OK)
        return false;
    reader.left -= static_cast<int64_t>(count);
    reader.buffered = count;
    reader.next = 0;
    return true;
}

/* Merges the runs into the store, lowest run first among equal keys. */
int32_t merge_runs(SortWork* work, StoreWriter& writer) {
    const size_t length = static_cast<size_t>(work->row_length);
    const size_t buffer_rows = std::max<size_t>(1, 65536 / length);
    std::vector<RunReader> readers(work->runs.size());
    std::vector<int32_t> heap;
    auto before = [&](int32_t a, int32_t b) {
        const int c =
            work->key_width ? memcmp(readers[a].key.data(), readers[b].key.data(), work->key_width) : 0;
        return c != 0 ? c < 0 : a < b;
    };
    for (size_t i = 0; i < readers.size(); ++i) {
        RunReader& reader = readers[i];
        reader.run = work->runs[i];
        reader.left = reader.run.rows;
        reader.rows.resize(buffer_rows * length);
        reader.key.resize(work->key_width + 1);
        if (ycpoint(reader.run.file, 0) != VI_FILE_OK || !refill(reader, length)) {
            sql_log_error("sort: run %d cannot be read back", static_cast<int32_t>(i + 1));
            return SQX_STATUS_SERVICE;
        }
        if (reader.buffered == 0) continue;
        key_bytes(work->parts, reader.rows.data(), reader.key.data());
        heap.push_back(static_cast<int32_t>(i));
    }
    auto sift_down = [&](size_t at) {
        for (;;) {
            size_t least = at;
            const size_t left = 2 * at + 1, right = left + 1;
            if (left < heap.size() && before(heap[left], heap[least])) least = left;
            if (right < heap.size() && before(heap[right], heap[least])) least = right;
            if (least == at) return;
            std::swap(heap[at], heap[least]);
            at = least;
        }
    };
    for (size_t i = heap.size(); i-- > 0;) sift_down(i);
    while (!heap.empty()) {
        RunReader& reader = readers[static_cast<size_t>(heap[0])];
        if (!writer.append(reader.rows.data() + reader.next * length)) return SQX_STATUS_SERVICE;
        if (++reader.next == reader.buffered) {
            if (reader.left > 0 && !refill(reader, length)) {
                sql_log_error("sort: run %d cannot be read back", heap[0] + 1);
                return SQX_STATUS_SERVICE;
            }
            if (reader.next == reader.buffered) { /* the run is used up */
                heap[0] = heap.back();
                heap.pop_back();
                if (!heap.empty()) sift_down(0);
                continue;
            }
        }
        key_bytes(work->parts, reader.rows.data() + reader.next * length, reader.key.data());
        sift_down(0);
    }
    return 0;
}

/* ---- the node ------------------------------------------------------------------------ */

SqlSortBlock* sort_block(SqxSumNode* node) {
    SqlSortBlock* block = static_cast<SqlSortBlock*>(node->run->private_block);
    return block != nullptr && block->magic == SQL_SORT_MAGIC ? block : nullptr;
}

uint32_t position_check(const SqlSortBlock* block) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)) ^ 0x5A5A1234u;
}

/* The input is complete: orders it into the store and sets the read
 * position before the first row. */
int32_t finish_input(SqlSortBlock* block) {
    const auto started = std::chrono::steady_clock::now();
    SortWork* work = static_cast<SortWork*>(block->work);
    StoreWriter writer{block->store, block->slot_size, block->row_length, block->rows_per_block};
    int64_t total = work->area_rows;
    for (const Run& run : work->runs) total += run.rows;
    if (total > INT32_MAX) {
        sql_log_error("sort: %lld rows are more than a sort can hold", static_cast<long long>(total));
        return SQX_STATUS_SERVICE;
    }
    if (!writer.start()) return SQX_STATUS_SERVICE;
    int32_t status = 0;
    if (work->runs.empty()) {
        uint8_t* records = work->area_rows > 0 ? sorted_records(work) : nullptr;
        if (work->area_rows > 0 && records == nullptr) return SQX_STATUS_NO_MEMORY;
        work->records = nullptr; /* freed below, after the gather */
        work->record_capacity = 0;
        /* The area's budget goes to the store's blocks; the area itself is
         * freed once its rows are gathered. */
        sql_memory_release(work->statement, work->area_reserved);
        work->area_reserved = 0;
        const uint8_t* record = records;
        for (int64_t i = 0; i < work->area_rows; ++i, record += work->record_size) {
            if (!work->payload && i + 16 < work->area_rows) {
                uint32_t ahead;
                memcpy(&ahead, record + 16 * work->record_size + work->key_width, 4);
                __builtin_prefetch(area_row(work, ahead));
            }
            if (!writer.append(sorted_row(work, records, i))) {
                status = SQX_STATUS_SERVICE;
                break;
            }
        }
        free(records);
        free_area(work);
    } else {
        if (work->area_rows > 0) status = write_run(work);
        free_area(work);
        if (status == 0) status = merge_runs(work, writer);
        block->runs = static_cast<int32_t>(work->runs.size());
        close_runs(work);
    }
    if (status < 0) return status;
    writer.finish_block();
    if (sql_store_read_first(block->store) == nullptr) return SQX_STATUS_SERVICE;
    block->total_rows = static_cast<int32_t>(total);
    block->position = SqlSortPosition{0, 0, SQL_STORE_BLOCK_HEADER, block->pass, 1, position_check(block)};
    block->phase = SQL_SORT_DELIVERING;
    block->order_microseconds = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count());
    return 0;
}

/* Prepares the block for a new pass over the child: nothing read yet, no
 * runs, no suspended evaluation, and a pass number that makes positions
 * saved in earlier passes stale. */
void start_new_pass(SqlSortBlock* block) {
    block->phase = SQL_SORT_OPEN;
    block->pass += 1;
    block->total_rows = 0;
    block->runs = 0;
    block->resume_point = SQL_STEP_NONE;
    block->position = SqlSortPosition{};
}

/* Own part of open: the private block, the child's row buffer, the store
 * and the work area. */
int32_t sort_open(SqxSumNode* node, int32_t status) {
    if (status < 0) return status;
    SqxSumRunRecord* run = node->run;
    SqxSumNode* child = node->child;
    const SqlSortPlan* plan = static_cast<const SqlSortPlan*>(node->processor_private);
    if (child == nullptr || child->run == nullptr || plan == nullptr) {
        sql_log_error("a sort node needs a child and its keys");
        return SQX_STATUS_INTERNAL;
    }
    SqxSumRunRecord* child_run = child->run;
    const int32_t row_length = child_run->output_length;
    if (row_length <= 0) {
        sql_log_error("a sort node's child delivers rows of %d bytes", row_length);
        return SQX_STATUS_INTERNAL;
    }
    if (node->output_assignments == nullptr && run->output_length != row_length) {
        sql_log_error(
            "a sort node without output assignments has a %d-byte output row for %d-byte input rows",
            run->output_length, row_length);
        return SQX_STATUS_INTERNAL;
    }
    for (int32_t i = 0; i < plan->key_count; ++i) {
        const SqlSortKey& key = plan->keys[i];
        if (key.offset < 0 || key.length <= 0 || key.offset + key.length > row_length ||
            (key.type != SQL_TYPE_CHAR && key.length > 8)) {
            sql_log_error("sort key %d (offset %d, length %d) does not fit the child's %d-byte row", i + 1,
                          key.offset, key.length, row_length);
            return SQX_STATUS_INTERNAL;
        }
    }
    SqlStatement* statement = sql_run_statement(run);
    SqlSortBlock* block = sort_block(node);
    if (block == nullptr) {
        block = static_cast<SqlSortBlock*>(sql_pool_allocate(run->context, sizeof(SqlSortBlock)));
        if (block == nullptr) return SQX_STATUS_NO_MEMORY;
        block->magic = SQL_SORT_MAGIC;
        block->node = node;
        run->private_block = block;
        sql_statement_on_destroy(statement, &cleanup_sort, block);
    }
    if (child_run->output_row == nullptr) {
        child_run->output_row = static_cast<uint8_t*>(sql_pool_allocate(run->context, row_length));
        if (child_run->output_row == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    if (sql_prepare_row(child_run->output_row,
                        static_cast<const SqxSumColumnEntry*>(child_run->column_entries),
                        child_run->column_count) != 0)
        return SQX_STATUS_SERVICE;
    if (run->output_row == nullptr && run->output_length > 0) {
        run->output_row = static_cast<uint8_t*>(sql_pool_allocate(run->context, run->output_length));
        if (run->output_row == nullptr) return SQX_STATUS_NO_MEMORY;
    }
    block->row_length = row_length;
    block->slot_size = (row_length + 7) & ~7;
    if (block->store == 0) {
        const int64_t wanted = std::max<int64_t>(
            sql_store_block_size(statement), SQL_STORE_BLOCK_HEADER + static_cast<int64_t>(block->slot_size));
        if (wanted > (1 << 30)) {
            sql_log_error("a sort's rows of %d bytes are too long for a block", row_length);
            return SQX_STATUS_INTERNAL;
        }
        block->store = sql_store_create(statement, static_cast<int32_t>((wanted + 7) & ~int64_t{7}));
        if (block->store == 0) return SQX_STATUS_SERVICE;
    }
    block->block_size = sql_store_block_bytes(block->store);
    block->rows_per_block = (block->block_size - SQL_STORE_BLOCK_HEADER) / block->slot_size;
    if (block->work == nullptr) {
        SortWork* work = new (std::nothrow) SortWork{};
        if (work == nullptr) return SQX_STATUS_NO_MEMORY;
        work->statement = statement;
        work->row_length = row_length;
        for (int32_t i = 0; i < plan->key_count; ++i) {
            const SqlSortKey& key = plan->keys[i];
            work->parts.push_back(
                KeyPart{key.offset, key.length, key.type == SQL_TYPE_CHAR, key.descending != 0});
            work->key_width += key.type == SQL_TYPE_CHAR ? static_cast<size_t>(key.length) : 8;
        }
        /* Rows of up to 48 bytes travel in their records: moving them with the
         * keys costs less than gathering them afterwards. */
        work->payload = row_length <= 48;
        work->record_size = work->key_width + (work->payload ? static_cast<size_t>(row_length) : 4);
        work->single_number = plan->key_count == 1 && plan->keys[0].type != SQL_TYPE_CHAR &&
                              plan->keys[0].length == 8 && plan->keys[0].descending == 0;
        /* Chunks of about 4 MiB, smaller under a small budget. */
        const size_t per_row = (work->payload ? 0 : static_cast<size_t>(row_length)) + 2 * work->record_size;
        const size_t budget = sql_store_memory_budget(statement);
        const size_t chunk_bytes = std::max<size_t>(1, std::min<size_t>(size_t{4} << 20, budget / 8));
        int32_t shift = 0;
        while ((size_t{2} << shift) * static_cast<size_t>(row_length) <= chunk_bytes && shift < 24) ++shift;
        work->chunk_shift = shift;
        work->chunk_cost = (size_t{1} << shift) * per_row;
        block->work = work;
    }
    start_new_pass(block);
    return status;
}

/* Delivers the next stored row that the node's evaluations accept into the
 * output row.  With `resume` the row whose evaluation suspended is
 * finished first. */
int32_t sort_deliver(SqxSumNode* node, SqlSortBlock* block, bool resume) {
    SqxSumRunRecord* run = node->run;
    const bool copy = run->output_length == block->row_length;
    if (resume && block->resume_point != SQL_STEP_NONE) {
        const int32_t step = sql_node_output_step(node, &block->resume_point, true);
        if (step != 2) return step;
    }
    for (;;) {
        uint8_t* row = nullptr;
        const int32_t next = sql_sort_next_row(block, &row);
        if (next != 0) return next;
        run->row_buffers[SQL_BUFFER_INPUT] = row;
        if (copy) memcpy(run->output_row, row, static_cast<size_t>(block->row_length));
        if (node->condition == nullptr && node->pre_assignments == nullptr &&
            node->output_assignments == nullptr)
            return 0;
        const int32_t step = sql_node_output_step(node, &block->resume_point, false);
        if (step != 2) return step;
    }
}

int32_t sort_node(int32_t operation, SqxSumNode* node, int32_t status) {
    if (node == nullptr || node->run == nullptr) return SQX_STATUS_INTERNAL;
    SqxSumExecContext* context = node->run->context;
    switch (operation) {
    case SQX_OP_OPEN:
        if (sql_schedule(context, node, SQX_OP_OPEN_CONT) < 0 ||
            sql_schedule(context, node->child, SQX_OP_OPEN) < 0)
            return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_OPEN_CONT:
        return sort_open(node, status);
    case SQX_OP_FETCH: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->phase == 0) {
            sql_log_error("a sort node was fetched before it was opened");
            return SQX_STATUS_INTERNAL;
        }
        if (block->phase == SQL_SORT_DELIVERING) return sort_deliver(node, block, false);
        if (block->phase == SQL_SORT_READING) {
            sql_log_error("a sort node was fetched while it was reading its input");
            return SQX_STATUS_INTERNAL;
        }
        block->phase = SQL_SORT_READING;
        if (sql_schedule(context, node, SQX_OP_FETCH_CONT) < 0 ||
            sql_schedule(context, node->child, SQX_OP_FETCH) < 0)
            return SQX_STATUS_NO_MEMORY;
        return status;
    }
    case SQX_OP_FETCH_CONT: {
        SqlSortBlock* block = sort_block(node);
        if (status < 0) return status;
        if (block == nullptr || block->phase != SQL_SORT_READING) {
            sql_log_error("a sort node's fetch continuation came outside its reading phase");
            return SQX_STATUS_INTERNAL;
        }
        if (status == SQX_STATUS_NO_ROW) {
            const int32_t finished = finish_input(block);
            if (finished < 0) return finished;
            return sort_deliver(node, block, false);
        }
        SqxSumNode* resumed = node->child;
        int32_t operation_next = SQX_OP_FETCH;
        if (status == SQX_STATUS_SUSPENDED) {
            operation_next = SQX_OP_RESUME; /* the child waits to be resumed */
        } else {
            SortWork* work = static_cast<SortWork*>(block->work);
            const int32_t room = area_room(work);
            if (room < 0) return room;
            const uint8_t* row = node->child->run->output_row;
            if (!work->payload) {
                uint8_t* placed = area_row(work, work->area_rows);
                memcpy(placed, row, static_cast<size_t>(work->row_length));
                row = placed;
            }
            const int32_t keyed = add_record(work, row, static_cast<uint32_t>(work->area_rows));
            if (keyed < 0) return keyed;
            ++work->area_rows;
        }
        if (sql_schedule(context, node, SQX_OP_FETCH_CONT) < 0 ||
            sql_schedule(context, resumed, operation_next) < 0)
            return SQX_STATUS_NO_MEMORY;
        return 0;
    }
    case SQX_OP_RESUME: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->phase != SQL_SORT_DELIVERING) {
            sql_log_error("a sort node was resumed with no suspended evaluation");
            return SQX_STATUS_INTERNAL;
        }
        return sort_deliver(node, block, true);
    }
    case SQX_OP_DST:
        sql_evaluation_abandon(node->run);
        if (sql_schedule(context, node->child, SQX_OP_DST) < 0) return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_FORWARD:
        if (sql_schedule(context, node->child, SQX_OP_FORWARD) < 0) return SQX_STATUS_NO_MEMORY;
        return status;
    case SQX_OP_TERMINATE: {
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr) return status;
        if (block->store != 0) sql_store_release(block->store);
        block->store = 0;
        destroy_work(static_cast<SortWork*>(block->work));
        block->work = nullptr;
        block->phase = 0;
        return status;
    }
    case SQX_OP_RESET: {
        if (sql_schedule(context, node->child, SQX_OP_RESET) < 0) return SQX_STATUS_NO_MEMORY;
        SqlSortBlock* block = sort_block(node);
        if (block == nullptr || block->work == nullptr) return status;
        SortWork* work = static_cast<SortWork*>(block->work);
        work->area_rows = 0;
        close_runs(work);
        sql_evaluation_abandon(node->run);
        start_new_pass(block);
        return status;
    }
    default:
        sql_unhandled_operation("sort", operation);
        return status;
    }
}

}  // namespace

int32_t sql_sort_next_row(SqlSortBlock* block, uint8_t** row) {
    if (block == nullptr || block->magic != SQL_SORT_MAGIC || row == nullptr) {
        sql_log_error("SQXGSOR: %s",
                      row == nullptr ? "no row pointer address was given" : "the block is not a sort's");
        return SQX_STATUS_SERVICE;
    }
    if (block->phase != SQL_SORT_DELIVERING) {
        sql_log_error("SQXGSOR: the sort has not ordered its input yet");
        return SQX_STATUS_SERVICE;
    }
    SqlSortPosition& position = block->position;
    if (position.pass != block->pass || position.check != position_check(block)) {
        sql_log_error("SQXGSOR: the read position belongs to another pass or another sort");
        return SQX_STATUS_SERVICE;
    }
    if (position.next_row >= block->total_rows) return SQX_STATUS_NO_ROW;
    int32_t held = 0;
    uint8_t* bytes = sql_store_current(block->store, &held);
    if (held != position.block_number) {
        if (sql_store_reposition(block->store, position.block_number) == 0) {
            sql_log_error("SQXGSOR: the sort cannot hold block %d of its rows again", position.block_number);
            return SQX_STATUS_SERVICE;
        }
        bytes = sql_store_current(block->store, &held);
    }
    int32_t rows_in_block;
    memcpy(&rows_in_block, bytes, 4);
    if (position.slot >= rows_in_block) {
        bytes = sql_store_read_next(block->store);
        if (bytes == nullptr) {
            sql_log_error("SQXGSOR: the sort cannot read block %d of its rows", position.block_number + 1);
            return SQX_STATUS_SERVICE;
        }
        position.block_number += 1;
        position.slot = 0;
        position.slot_offset = SQL_STORE_BLOCK_HEADER;
    }
    *row = bytes + position.slot_offset;
    position.slot += 1;
    position.slot_offset += block->slot_size;
    position.next_row += 1;
    return 0;
}

SqxSumNodeRoutine sql_sort_routine() { return &sort_node; }

SqxSumNode* sql_sort_create(SqlStatement* statement, SqxSumNode* child, const SqlSortKey* keys,
                            int32_t key_count) {
    if (statement == nullptr || child == nullptr || child->run == nullptr || key_count < 0 ||
        (key_count > 0 && keys == nullptr)) {
        sql_log_error("a sort node needs a child and its keys");
        return nullptr;
    }
    const int32_t row_length = child->run->output_length;
    for (int32_t i = 0; i < key_count; ++i) {
        const SqlSortKey& key = keys[i];
        const bool numeric = key.type != SQL_TYPE_CHAR;
        if (key.offset < 0 || key.length <= 0 || key.offset + key.length > row_length ||
            (numeric && (key.length < 2 || key.length > 8))) {
            sql_log_error("sort key %d (offset %d, length %d, type %d) does not fit the child's %d-byte row",
                          i + 1, key.offset, key.length, key.type, row_length);
            return nullptr;
        }
    }
    SqxSumExecContext* context = sql_statement_context(statement);
    SqlSortPlan* plan = static_cast<SqlSortPlan*>(sql_pool_allocate(context, sizeof(SqlSortPlan)));
    SqlSortKey* copy = static_cast<SqlSortKey*>(sql_pool_allocate(
        context, static_cast<int32_t>(sizeof(SqlSortKey)) * (key_count > 0 ? key_count : 1)));
    SqxSumNode* node = sql_node_create(statement, SQL_NODE_KIND_SORT, row_length);
    if (plan == nullptr || copy == nullptr || node == nullptr) return nullptr;
    if (key_count > 0) memcpy(copy, keys, sizeof(SqlSortKey) * static_cast<size_t>(key_count));
    plan->key_count = key_count;
    plan->keys = copy;
    node->child = child;
    node->processor_private = plan;
    node->run->column_entries = child->run->column_entries;
    node->run->column_count = child->run->column_count;
    return node;
}

extern "C" uint32_t sqlsvc_SQXGSOR(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXGSOR", count, 2)) return static_cast<uint32_t>(SQX_STATUS_SERVICE);
    return static_cast<uint32_t>(
        sql_sort_next_row(sql_word_pointer<SqlSortBlock>(args[0]), sql_word_pointer<uint8_t*>(args[1])));
}
