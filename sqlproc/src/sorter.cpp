/* sorter - the row sorter of sorter.h: key bytes, the counting sort of
 * key groups, the radix sort of key records, sorted runs in a temporary
 * file and their merge with a bounded fan-in.
 *
 * Design.  A pass starts in counting mode: a small hash table maps each
 * row's key string to its group (SQL_SORT_COUNTING_KEYS at most), and the
 * row is copied to the end of that group's blocks, which grow from 4 rows
 * to max_block_rows.  Ordering sorts only the distinct key strings; rows
 * are then read group by group in key order, each group's rows in arrival
 * order (stable), through a cursor that makes the next row's lookup
 * constant time.  A pass with more distinct keys turns into radix mode:
 * each row gets a record of its key bytes followed by the row itself when
 * the row is at most 48 bytes long ("payload"), otherwise by its 32-bit
 * arrival number in chunks of rows; a most-significant-digit radix sort
 * orders the records (stable: counting scatters keep the order of equal
 * bytes; a range that fits in the cache is finished by LSD passes, a tiny
 * one by insertion sort).
 *
 * Runs.  When the area would pass the budget it is ordered and appended to
 * the pass's run file as a run of records (key bytes, then the row), so the
 * merge compares stored key bytes and never maps a key again.  At the end,
 * while more than SQL_SORT_MERGE_FAN_IN runs are left, consecutive groups of
 * that many are merged into runs of a second file, which then replaces the
 * first; the last merge writes the rows into the caller's block store.
 * Merging consecutive runs, lowest run first on equal keys, keeps the order
 * stable.
 *
 * State: sizes and keys are fixed at creation; the area, the counting table
 * and the runs belong to one pass and are dropped by reset.  A file fault
 * is reported once by the file layer; the pass then fails.
 *
 * INTERFACE ROUTINES
 *   sql_sort_number_bytes, sql_sort_key_width, sql_sort_key_bytes   key bytes
 *   sql_sorter_create, _add, _finish, _rows, _in_memory, _row, _runs,
 *   _merge_passes, _counted, _reset, _destroy                       the sorter
 */
#include "sorter.h"

#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "processor_internal.h"
#include "spill_file.h"
#include "expression.h"
#include "block_store.h"
#include "vifault.h"

namespace {

/* ---- keys ------------------------------------------------------------------------- */

/* One key as the mapping reads it. */
struct KeyPart {
    int32_t offset;  /* in the row */
    int32_t length;  /* bytes in the row */
    bool character;  /* compares as unsigned bytes */
    bool descending; /* bytes complemented */
};

inline void store_big_endian(uint8_t* out, uint64_t value) {
    const uint64_t big_endian = __builtin_bswap64(value);
    memcpy(out, &big_endian, 8);
}

/* The order-preserving u64 of a number's bits.  Nonmissing values: the
 * bits with the sign bit set for a nonnegative value and all bits
 * complemented for a negative one (so unsigned order is numeric order; -0
 * first becomes 0), plus 2^52, which lifts them to 2^53 and up.  Missing
 * values (exponent all ones) fill 0 .. 2^53 - 1: 256 bands of 2^45, one per
 * kind byte, ordered by rank (kind 0x2D; the kinds of rank 2 in increasing
 * order; .A to .Z), and within a band the other 45 bits (sign, mantissa
 * bits 48-51, mantissa bits 0-39). */
inline uint64_t number_order(uint64_t bits) {
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        const uint32_t kind = static_cast<uint32_t>(~(bits >> 40)) & 0xFFu;
        uint64_t band;
        if (kind == 0x2D)
            band = 0;
        else if (kind >= 0x41 && kind <= 0x5A)
            band = 230 + (kind - 0x41);
        else
            band = 1 + kind - (kind > 0x2D ? 1 : 0) - (kind > 0x5A ? 26 : 0);
        const uint64_t other = ((bits >> 63) << 44) | (((bits >> 48) & 0xF) << 40) | (bits & 0xFFFFFFFFFFull);
        return (band << 45) | other;
    }
    if (bits == 0x8000000000000000ull) bits = 0;
    const uint64_t mapped = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
    return mapped + (uint64_t{1} << 52);
}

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
        const uint64_t order = number_order(bits);
        store_big_endian(out, part.descending ? ~order : order);
        out += 8;
    }
}

std::vector<KeyPart> key_parts(const SqlSortKey* keys, int32_t key_count) {
    std::vector<KeyPart> parts;
    for (int32_t i = 0; i < key_count; ++i)
        parts.push_back(
            KeyPart{keys[i].offset, keys[i].length, keys[i].type == SQL_TYPE_CHAR, keys[i].descending != 0});
    return parts;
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

/* ---- the sorter ----------------------------------------------------------------- */

/* A sorted run: records of key bytes and row, in its file. */
struct Run {
    int64_t offset; /* byte offset of its first record */
    int64_t rows;
};

/* The rows of one key string in a counting pass, in arrival order: blocks
 * of 4, 8, 16 ... rows, at most max_block_rows each; all but the last full. */
struct GroupBlock {
    uint8_t* rows;
    int32_t capacity;  /* rows */
    bool owned = true; /* false: rows the caller holds (sql_sorter_add_run) */
};
struct Group {
    std::vector<GroupBlock> blocks;
    int64_t rows = 0;
    int32_t last_used = 0;     /* rows in the last block */
    int32_t tail_capacity = 0; /* rows the last block holds (0: none yet) */
    uint8_t* tail = nullptr;   /* the last block's rows */
};

/* Distinct key strings of a counting pass: open addressing over ordinals. */
struct KeyTable {
    std::vector<uint32_t> slots;  /* ordinal + 1; 0 empty; size a power of two */
    std::vector<uint8_t> keys;    /* key strings by ordinal */
    std::vector<uint64_t> orders; /* single number: each key's order value, compared in registers */
    std::vector<uint32_t> direct; /* single number: ordinal + 1 of each whole key 0 .. DIRECT_KEYS - 1 */
    std::vector<Group> groups;    /* rows of the area by ordinal */
    uint32_t size = 0;            /* ordinals handed out */
    uint32_t last = 0;            /* ordinal of the last key looked up */
};

inline uint32_t hash_bytes(const uint8_t* key, size_t width) {
    if (width == 8) { /* the common single number: a 64-bit finalizer */
        uint64_t word;
        memcpy(&word, key, 8);
        word ^= word >> 33;
        word *= 0xFF51AFD7ED558CCDull;
        word ^= word >> 33;
        word *= 0xC4CEB9FE1A85EC53ull;
        return static_cast<uint32_t>(word >> 32);
    }
    uint64_t h = 0x9E3779B97F4A7C15ull ^ width;
    size_t i = 0;
    for (; i + 8 <= width; i += 8) {
        uint64_t word;
        memcpy(&word, key + i, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    if (i < width) {
        uint64_t word = 0;
        memcpy(&word, key + i, width - i);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    }
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

/* Whole-number keys below this are found by direct index (codes, years,
 * small counts: the common group keys), others by hash. */
constexpr uint32_t DIRECT_KEYS = 65536;

/* Copies a row: whole 8-byte words in vector registers for the usual
 * rows of numbers, without a library call for every row. */
inline void copy_row(uint8_t* to, const uint8_t* from, size_t length) {
    if ((length & 7) != 0 || length > 256) {
        memcpy(to, from, length);
        return;
    }
    for (size_t i = 0; i < length; i += 8) _mm_storeu_si64(to + i, _mm_loadu_si64(from + i));
}

/* The hash of a single number's order value (the key the sort compares). */
inline uint32_t hash_order(uint64_t order) {
    uint32_t h =
        static_cast<uint32_t>(order) * 0x9E3779B1u ^ static_cast<uint32_t>(order >> 32) * 0x85EBCA77u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

}  // namespace

struct SqlSorter {
    SqlStatement* statement;
    std::vector<KeyPart> parts;
    int32_t row_length;
    size_t key_width;
    size_t run_record;                 /* key_width + row_length: a record of a run */
    bool counting;                     /* this pass orders by key ordinals */
    bool payload;                      /* radix mode: rows travel inside their records */
    size_t record_size;                /* radix mode: key_width + row length (payload), else key_width + 4 */
    int32_t chunk_shift;               /* rows per chunk (and per reservation) = 1 << chunk_shift */
    std::vector<uint8_t*> chunks;      /* radix without payload: rows in arrival order */
    KeyTable table;                    /* counting: the distinct key strings and their rows */
    int32_t max_block_rows;            /* counting: rows of a group's largest block */
    std::vector<uint32_t> group_order; /* counting, ordered: ordinals in key order */
    std::vector<int64_t> group_start;  /* counting, ordered: first row of each rank, then the total */
    struct Cursor {
        int64_t index = -1; /* the row it points at */
        size_t rank = 0, block = 0;
        int32_t slot = 0;
        const uint8_t* row = nullptr; /* that row */
        int32_t left = 0;             /* rows of its block after it */
    };
    mutable Cursor cursor; /* counting, delivering: where the last row was found */
    std::vector<uint8_t> key_scratch;
    int64_t area_rows;      /* rows in the area now */
    int64_t reserved_rows;  /* rows the area's chunk reservations cover */
    size_t area_reserved;   /* budget bytes the area holds */
    uint8_t* records;       /* radix: key records in arrival order, then sorted */
    size_t record_capacity; /* radix: records that fit */
    size_t records_reserved;
    bool in_memory;        /* ordered, rows in the area */
    int64_t total_rows;    /* rows of the pass */
    SqlSpillFile files[2]; /* runs of the pass, and the output of a merge pass */
    int32_t current_file;
    std::vector<Run> runs;
    int32_t runs_written;
    int32_t merge_passes;
    bool counted;       /* the pass ended in counting mode */
    bool single_number; /* one ascending numeric key of 8 bytes: the inline mapping */
};

namespace {

size_t chunk_rows(const SqlSorter* sorter) { return size_t{1} << sorter->chunk_shift; }

/* Budget bytes per row of a chunk reservation (radix without payload):
 * the row; the records are charged with their array, a counting pass's
 * blocks one by one. */
size_t cost_per_row(const SqlSorter* sorter) { return static_cast<size_t>(sorter->row_length); }

uint8_t* chunk_row(const SqlSorter* sorter, int64_t index) {
    const int64_t mask = (int64_t{1} << sorter->chunk_shift) - 1;
    return sorter->chunks[static_cast<size_t>(index >> sorter->chunk_shift)] +
           static_cast<size_t>(index & mask) * static_cast<size_t>(sorter->row_length);
}

void* allocate(size_t bytes) { return vifaulthit(VI_FAULT_ALLOC) ? nullptr : sql_large_allocate(bytes); }

void free_records(SqlSorter* sorter) {
    free(sorter->records);
    sorter->records = nullptr;
    sorter->record_capacity = 0;
    sql_memory_release(sorter->statement, sorter->records_reserved);
    sorter->records_reserved = 0;
}

/* Frees the rows of every group (the key strings stay). */
void free_groups(SqlSorter* sorter) {
    for (Group& group : sorter->table.groups) {
        for (const GroupBlock& block : group.blocks)
            if (block.owned) free(block.rows);
        group.blocks.clear();
        group.rows = 0;
        group.last_used = 0;
        group.tail_capacity = 0;
        group.tail = nullptr;
    }
    sorter->group_order.clear();
    sorter->group_start.clear();
    sorter->cursor = SqlSorter::Cursor{};
}

/* Empties the area: group blocks, chunks, records and their budget. */
void free_area(SqlSorter* sorter) {
    free_groups(sorter);
    for (uint8_t* chunk : sorter->chunks) free(chunk);
    sorter->chunks.clear();
    free_records(sorter);
    sorter->area_rows = 0;
    sorter->reserved_rows = 0;
    sql_memory_release(sorter->statement, sorter->area_reserved);
    sorter->area_reserved = 0;
    sorter->in_memory = false;
}

void close_runs(SqlSorter* sorter) {
    sql_spill_close(&sorter->files[0]);
    sql_spill_close(&sorter->files[1]);
    sorter->current_file = 0;
    sorter->runs.clear();
}

/* Starts a pass in counting mode (radix mode without keys to count). */
void start_pass(SqlSorter* sorter) {
    sorter->counting = true;
    sorter->table.slots.assign(64, 0);
    sorter->table.keys.clear();
    sorter->table.orders.clear();
    std::fill(sorter->table.direct.begin(), sorter->table.direct.end(), 0u);
    sorter->table.groups.clear();
    sorter->table.size = 0;
    sorter->table.last = 0;
    sorter->total_rows = 0;
    sorter->runs_written = 0;
    sorter->merge_passes = 0;
    sorter->counted = false;
}

/* Adds a new key string (with its order value for a single number) at
 * `position`, the empty slot its probe ended on: its ordinal, -1 when the
 * table is full (the pass must leave counting mode), -4 when memory is
 * short. */
int32_t add_key(SqlSorter* sorter, const uint8_t* key, uint64_t order, uint32_t position) {
    KeyTable& table = sorter->table;
    const size_t width = sorter->key_width;
    /* Counting pays while keys repeat: past the limit, or when the keys so
     * far average fewer rows each than it takes to repay a group's
     * blocks, the pass leaves counting mode. */
    if (table.size == SQL_SORT_COUNTING_KEYS ||
        (table.size >= SQL_SORT_COUNTING_TRIAL &&
         table.size * int64_t{SQL_SORT_COUNTING_REPEATS} > sorter->area_rows + sorter->total_rows))
        return -1;
    try {
        table.keys.insert(table.keys.end(), key, key + width);
        if (sorter->single_number) table.orders.push_back(order);
        table.groups.emplace_back();
        table.slots[position] = ++table.size;
        if (table.size * 2 > table.slots.size()) {
            std::vector<uint32_t> grown(table.slots.size() * 2, 0);
            const uint32_t grown_mask = static_cast<uint32_t>(grown.size() - 1);
            for (uint32_t ordinal = 0; ordinal < table.size; ++ordinal) {
                const uint32_t hash =
                    sorter->single_number
                        ? hash_order(table.orders[ordinal])
                        : hash_bytes(table.keys.data() + static_cast<size_t>(ordinal) * width, width);
                uint32_t at = hash & grown_mask;
                while (grown[at] != 0) at = (at + 1) & grown_mask;
                grown[at] = ordinal + 1;
            }
            table.slots.swap(grown);
        }
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory for the table of its keys");
        return SQX_STATUS_NO_MEMORY;
    }
    return static_cast<int32_t>(table.size - 1);
}

/* The ordinal of a key string, added when it is new (add_key). */
inline int32_t key_ordinal(SqlSorter* sorter, const uint8_t* key) {
    KeyTable& table = sorter->table;
    const size_t width = sorter->key_width;
    /* Equal keys often arrive together: the last row's key first. */
    if (table.last < table.size &&
        sql_same_key(table.keys.data() + static_cast<size_t>(table.last) * width, key, width))
        return static_cast<int32_t>(table.last);
    const uint32_t mask = static_cast<uint32_t>(table.slots.size() - 1);
    uint32_t position = hash_bytes(key, width) & mask;
    for (;;) {
        const uint32_t held = table.slots[position];
        if (held == 0) break;
        if (sql_same_key(table.keys.data() + static_cast<size_t>(held - 1) * width, key, width)) {
            table.last = held - 1;
            return static_cast<int32_t>(held - 1);
        }
        position = (position + 1) & mask;
    }
    return add_key(sorter, key, 0, position);
}

/* The same for a single ascending number, by its order value: the key is
 * compared in registers, not stored as bytes and loaded back per row
 * (which stalls store forwarding on this target). */
inline int32_t hashed_number_ordinal(SqlSorter* sorter, uint64_t order) {
    KeyTable& table = sorter->table;
    const uint32_t mask = static_cast<uint32_t>(table.slots.size() - 1);
    uint32_t position = hash_order(order) & mask;
    for (;;) {
        const uint32_t held = table.slots[position];
        if (held == 0) break;
        if (table.orders[held - 1] == order) {
            table.last = held - 1;
            return static_cast<int32_t>(held - 1);
        }
        position = (position + 1) & mask;
    }
    uint8_t key[8];
    store_big_endian(key, order);
    return add_key(sorter, key, order, position);
}

/* A single number's ordinal: the last key's, a whole number's from the
 * direct index (0 and -0 are one key, as their order values are equal),
 * any other by hash.  A key is in the hash table either way, so the
 * index only ever short-cuts a lookup. */
inline int32_t number_ordinal(SqlSorter* sorter, uint64_t bits, double value) {
    KeyTable& table = sorter->table;
    const uint64_t order = number_order(bits);
    if (table.last < table.size && table.orders[table.last] == order) return static_cast<int32_t>(table.last);
    if (!(value >= 0.0 && value < static_cast<double>(DIRECT_KEYS)))
        return hashed_number_ordinal(sorter, order);
    const uint32_t whole = static_cast<uint32_t>(value);
    if (static_cast<double>(whole) != value) return hashed_number_ordinal(sorter, order);
    if (table.direct.empty()) {
        try {
            table.direct.assign(DIRECT_KEYS, 0u);
        } catch (const std::bad_alloc&) {
            return hashed_number_ordinal(sorter, order); /* the index is only a short cut */
        }
    }
    const uint32_t entry = table.direct[whole];
    if (entry != 0) {
        table.last = entry - 1;
        return static_cast<int32_t>(entry - 1);
    }
    const int32_t ordinal = hashed_number_ordinal(sorter, order);
    if (ordinal >= 0) table.direct[whole] = static_cast<uint32_t>(ordinal) + 1;
    return ordinal;
}

/* Grows the record array of radix mode to hold `wanted` records, charging
 * the budget two records per slot (the radix sort's second buffer is made
 * at ordering time); false when the budget or memory is short (no message:
 * the caller writes a run or reports).  With an empty area the records are
 * made even past the budget: a sort must hold one row. */
bool grow_records(SqlSorter* sorter, size_t wanted) {
    if (wanted <= sorter->record_capacity) return true;
    const size_t per = 2 * sorter->record_size;
    const size_t budget = sql_store_memory_budget(sorter->statement);
    const size_t in_use = sql_store_memory_in_use(sorter->statement);
    const size_t available = (budget > in_use ? budget - in_use : 0) + sorter->records_reserved;
    size_t capacity = std::max<size_t>({1024, sorter->record_capacity * 2, wanted});
    if (capacity * per > available) capacity = std::max(wanted, available / per);
    const size_t extra =
        capacity * per > sorter->records_reserved ? capacity * per - sorter->records_reserved : 0;
    const bool reserved = sql_memory_reserve(sorter->statement, extra) != 0;
    if (!reserved && sorter->area_rows > 0) return false;
    uint8_t* grown = static_cast<uint8_t*>(allocate(capacity * sorter->record_size));
    if (grown == nullptr) {
        if (reserved) sql_memory_release(sorter->statement, extra);
        return false;
    }
    if (sorter->records != nullptr)
        memcpy(grown, sorter->records, static_cast<size_t>(sorter->area_rows) * sorter->record_size);
    free(sorter->records);
    sorter->records = grown;
    sorter->record_capacity = capacity;
    if (reserved) sorter->records_reserved += extra;
    return true;
}

/* Writes row `index`'s radix record from its row. */
/* The key bytes of a row: the common single ascending 8-byte number
 * inline, anything else through key_bytes. */
inline void row_key(const SqlSorter* sorter, const uint8_t* row, uint8_t* out) {
    if (sorter->single_number) {
        uint64_t bits;
        memcpy(&bits, row + sorter->parts[0].offset, 8);
        store_big_endian(out, number_order(bits));
        return;
    }
    key_bytes(sorter->parts, row, out);
}

void make_record(SqlSorter* sorter, const uint8_t* row, uint32_t index) {
    uint8_t* record = sorter->records + static_cast<size_t>(index) * sorter->record_size;
    row_key(sorter, row, record);
    if (sorter->payload)
        memcpy(record + sorter->key_width, row, static_cast<size_t>(sorter->row_length));
    else
        memcpy(record + sorter->key_width, &index, 4);
}

/* ---- ordering the area -------------------------------------------------------------- */

/* Orders the area of a counting pass: only the distinct key strings are
 * sorted; the rows stay in their groups' blocks. */
int32_t order_by_counting(SqlSorter* sorter) {
    KeyTable& table = sorter->table;
    const size_t width = sorter->key_width;
    try {
        sorter->group_order.resize(table.size);
        sorter->group_start.resize(table.size + 1);
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory to order its keys");
        return SQX_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < table.size; ++i) sorter->group_order[i] = i;
    std::sort(sorter->group_order.begin(), sorter->group_order.end(), [&](uint32_t a, uint32_t b) {
        return width != 0 && memcmp(table.keys.data() + a * width, table.keys.data() + b * width, width) < 0;
    });
    int64_t sum = 0;
    for (uint32_t rank = 0; rank < table.size; ++rank) {
        sorter->group_start[rank] = sum;
        sum += table.groups[sorter->group_order[rank]].rows;
    }
    sorter->group_start[table.size] = sum;
    sorter->cursor = SqlSorter::Cursor{};
    return 0;
}

/* Row i of an ordered counting area: the next row after the cursor's in
 * the common case, else found by its group's first row and the blocks. */
const uint8_t* counted_row(const SqlSorter* sorter, int64_t i) {
    SqlSorter::Cursor& cursor = sorter->cursor;
    const size_t length = static_cast<size_t>(sorter->row_length);
    if (i == cursor.index + 1 && cursor.left > 0) { /* the next row of the same block */
        cursor.index = i;
        ++cursor.slot;
        --cursor.left;
        cursor.row += length;
        return cursor.row;
    }
    const std::vector<Group>& groups = sorter->table.groups;
    if (cursor.index >= 0 && i == cursor.index + 1) {
        const Group* group = &groups[sorter->group_order[cursor.rank]];
        ++cursor.slot;
        const bool last = cursor.block + 1 == group->blocks.size();
        if (cursor.slot == (last ? group->last_used : group->blocks[cursor.block].capacity)) {
            cursor.slot = 0;
            if (!last) {
                ++cursor.block;
            } else {
                cursor.block = 0;
                do group = &groups[sorter->group_order[++cursor.rank]];
                while (group->rows == 0);
            }
        }
    } else {
        const auto after = std::upper_bound(sorter->group_start.begin(), sorter->group_start.end() - 1, i);
        cursor.rank = static_cast<size_t>(after - sorter->group_start.begin()) - 1;
        int64_t offset = i - sorter->group_start[cursor.rank];
        const Group& group = groups[sorter->group_order[cursor.rank]];
        cursor.block = 0;
        while (offset >= group.blocks[cursor.block].capacity) offset -= group.blocks[cursor.block++].capacity;
        cursor.slot = static_cast<int32_t>(offset);
    }
    cursor.index = i;
    const Group& group = groups[sorter->group_order[cursor.rank]];
    const int32_t used =
        cursor.block + 1 == group.blocks.size() ? group.last_used : group.blocks[cursor.block].capacity;
    cursor.left = used - cursor.slot - 1;
    cursor.row = group.blocks[cursor.block].rows + static_cast<size_t>(cursor.slot) * length;
    return cursor.row;
}

/* Orders the records of a radix pass; the scatters' second buffer is
 * charged already (two records per row). */
int32_t order_by_radix(SqlSorter* sorter) {
    const size_t n = static_cast<size_t>(sorter->area_rows);
    const size_t r = sorter->record_size;
    if (n < 2) return 0;
    uint8_t* temporary = static_cast<uint8_t*>(allocate((n + 1) * r));
    if (temporary == nullptr) {
        sql_log_error("sort: no memory to order %lld rows", static_cast<long long>(n));
        return SQX_STATUS_NO_MEMORY;
    }
    uint8_t* sorted = radix_sort(sorter->records, temporary, n, r, sorter->key_width);
    if (sorted == temporary) {
        std::swap(sorter->records, temporary);
        sorter->record_capacity = n + 1;
    }
    free(temporary);
    return 0;
}

int32_t order_area(SqlSorter* sorter) {
    return sorter->counting ? order_by_counting(sorter) : order_by_radix(sorter);
}

/* Row i of the ordered area. */
inline const uint8_t* ordered_row(const SqlSorter* sorter, int64_t i) {
    if (sorter->counting) return counted_row(sorter, i);
    const uint8_t* record = sorter->records + static_cast<size_t>(i) * sorter->record_size;
    if (sorter->payload) return record + sorter->key_width;
    uint32_t index;
    memcpy(&index, record + sorter->key_width, 4);
    return chunk_row(sorter, index);
}

/* ---- runs -------------------------------------------------------------------------- */

constexpr size_t IO_BYTES = size_t{256} << 10;

/* Appends records to a run file through a buffer. */
struct RunWriter {
    SqlSpillFile* file;
    int64_t offset;
    std::vector<uint8_t> buffer;
    size_t filled = 0;

    bool put(const uint8_t* bytes, size_t length) {
        if (length == 0) return true;
        if (filled + length > buffer.size() && !flush()) return false;
        if (length > buffer.size()) {
            if (sql_spill_write(file, offset, bytes, length, "sort: a run file") != 0) return false;
            offset += static_cast<int64_t>(length);
            return true;
        }
        memcpy(buffer.data() + filled, bytes, length);
        filled += length;
        return true;
    }
    bool flush() {
        if (filled == 0) return true;
        if (sql_spill_write(file, offset, buffer.data(), filled, "sort: a run file") != 0) return false;
        offset += static_cast<int64_t>(filled);
        filled = 0;
        return true;
    }
};

/* Bytes of a run's write buffer: whole records, at most IO_BYTES or a
 * quarter of the budget, at least one record. */
size_t io_bytes(const SqlSorter* sorter) {
    const size_t record = sorter->run_record;
    const size_t budget = sql_store_memory_budget(sorter->statement);
    return std::max(record, std::min(IO_BYTES, budget / 4) / record * record);
}

bool open_file(SqlSpillFile* file) {
    return sql_spill_is_open(file) || sql_spill_open(file, "sort: a run file") == 0;
}

/* Orders the area, appends it as a run to the current run file and empties
 * it (the chunks stay for the next run). */
int32_t write_run(SqlSorter* sorter) {
    const int32_t ordered = order_area(sorter);
    if (ordered < 0) return ordered;
    SqlSpillFile* file = &sorter->files[sorter->current_file];
    if (!open_file(file)) return SQX_STATUS_SERVICE;
    Run run{file->size, sorter->area_rows};
    RunWriter writer{file, run.offset, {}};
    try {
        writer.buffer.resize(io_bytes(sorter));
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory for a run's buffer");
        return SQX_STATUS_NO_MEMORY;
    }
    bool written = true;
    const size_t width = sorter->key_width;
    const size_t length = static_cast<size_t>(sorter->row_length);
    if (sorter->counting) {
        for (uint32_t ordinal : sorter->group_order) {
            const Group& group = sorter->table.groups[ordinal];
            const uint8_t* key = sorter->table.keys.data() + static_cast<size_t>(ordinal) * width;
            for (size_t b = 0; b < group.blocks.size() && written; ++b) {
                const int32_t used =
                    b + 1 == group.blocks.size() ? group.last_used : group.blocks[b].capacity;
                for (int32_t r = 0; r < used && written; ++r)
                    written = writer.put(key, width) && writer.put(group.blocks[b].rows + r * length, length);
            }
        }
    } else if (sorter->payload) {
        /* The records are the run's records already. */
        written = writer.put(sorter->records, static_cast<size_t>(sorter->area_rows) * sorter->record_size);
    } else {
        std::vector<uint8_t> record(sorter->run_record);
        for (int64_t i = 0; i < sorter->area_rows && written; ++i) {
            const uint8_t* from = sorter->records + static_cast<size_t>(i) * sorter->record_size;
            if (width != 0) memcpy(record.data(), from, width);
            memcpy(record.data() + width, ordered_row(sorter, i), length);
            written = writer.put(record.data(), record.size());
        }
    }
    if (!written || !writer.flush()) return SQX_STATUS_SERVICE;
    try {
        sorter->runs.push_back(run);
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory for the list of its runs");
        return SQX_STATUS_NO_MEMORY;
    }
    ++sorter->runs_written;
    sorter->total_rows += sorter->area_rows;
    sorter->area_rows = 0;
    if (sorter->counting) { /* the blocks go; the next run makes its own */
        free_groups(sorter);
        sql_memory_release(sorter->statement, sorter->area_reserved);
        sorter->area_reserved = 0;
    }
    return 0;
}

/* One run being merged: a buffer of its records. */
struct RunReader {
    int64_t offset; /* file offset of the next unbuffered record */
    int64_t left;   /* records not yet buffered */
    uint8_t* buffer;
    size_t buffered, next; /* records in the buffer, next to hand out */
};

/* Merges runs [first, first + count) of the current file, lowest run first
 * on equal keys, handing each record to `emit`.  Buffers share `space`. */
template <typename Emit>
int32_t merge(SqlSorter* sorter, size_t first, size_t count, std::vector<uint8_t>& space, Emit emit) {
    SqlSpillFile* file = &sorter->files[sorter->current_file];
    const size_t record = sorter->run_record;
    const size_t per_buffer = space.size() / count / record;
    const size_t width = sorter->key_width;
    std::vector<RunReader> readers(count);
    auto refill = [&](RunReader& reader) {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(reader.left, static_cast<int64_t>(per_buffer)));
        if (sql_spill_read(file, reader.offset, reader.buffer, n * record, "sort: a run file") != 0)
            return false;
        reader.offset += static_cast<int64_t>(n * record);
        reader.left -= static_cast<int64_t>(n);
        reader.buffered = n;
        reader.next = 0;
        return true;
    };
    auto head = [&](size_t i) { return readers[i].buffer + readers[i].next * record; };
    auto before = [&](size_t a, size_t b) {
        if (width == 8) {
            uint64_t x, y;
            memcpy(&x, head(a), 8);
            memcpy(&y, head(b), 8);
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
            return x != y ? x < y : a < b;
        }
        const int c = width != 0 ? memcmp(head(a), head(b), width) : 0;
        return c != 0 ? c < 0 : a < b;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < count; ++i) {
        const Run& run = sorter->runs[first + i];
        readers[i] = RunReader{run.offset, run.rows, space.data() + i * per_buffer * record, 0, 0};
        if (!refill(readers[i])) return SQX_STATUS_SERVICE;
        if (readers[i].buffered > 0) heap.push_back(i);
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
        RunReader& reader = readers[heap[0]];
        if (!emit(head(heap[0]))) return SQX_STATUS_SERVICE;
        if (++reader.next == reader.buffered) {
            if (reader.left > 0 && !refill(reader)) return SQX_STATUS_SERVICE;
            if (reader.next == reader.buffered) { /* the run is used up */
                heap[0] = heap.back();
                heap.pop_back();
            }
        }
        if (!heap.empty()) sift_down(0);
    }
    return 0;
}

/* Appends rows to a store's blocks in order. */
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

/* Merges all runs into the store: passes over groups of the fan-in into a
 * second file while more runs are left, then the last merge. */
int32_t merge_runs(SqlSorter* sorter, StoreWriter& writer) {
    const size_t record = sorter->run_record;
    /* Buffers: an equal share of about a quarter of the budget, at least one
     * record and at most 256 KiB per run. */
    const size_t budget = sql_store_memory_budget(sorter->statement);
    const size_t per_run =
        std::max(record, std::min(IO_BYTES, budget / 4 / (SQL_SORT_MERGE_FAN_IN + 1)) / record * record);
    std::vector<uint8_t> space;
    try {
        space.resize(per_run * SQL_SORT_MERGE_FAN_IN);
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory to merge its runs");
        return SQX_STATUS_NO_MEMORY;
    }
    while (sorter->runs.size() > SQL_SORT_MERGE_FAN_IN) {
        SqlSpillFile* out = &sorter->files[1 - sorter->current_file];
        sql_spill_close(out);
        if (!open_file(out)) return SQX_STATUS_SERVICE;
        std::vector<Run> merged;
        RunWriter run_writer{out, 0, {}};
        try {
            run_writer.buffer.resize(per_run);
            merged.reserve(sorter->runs.size() / SQL_SORT_MERGE_FAN_IN + 1);
        } catch (const std::bad_alloc&) {
            sql_log_error("sort: no memory to merge its runs");
            return SQX_STATUS_NO_MEMORY;
        }
        for (size_t first = 0; first < sorter->runs.size(); first += SQL_SORT_MERGE_FAN_IN) {
            const size_t count = std::min<size_t>(SQL_SORT_MERGE_FAN_IN, sorter->runs.size() - first);
            Run run{run_writer.offset, 0};
            for (size_t i = 0; i < count; ++i) run.rows += sorter->runs[first + i].rows;
            const int32_t status = merge(sorter, first, count, space,
                                         [&](const uint8_t* bytes) { return run_writer.put(bytes, record); });
            if (status < 0) return status;
            if (!run_writer.flush()) return SQX_STATUS_SERVICE;
            merged.push_back(run);
        }
        sql_spill_close(&sorter->files[sorter->current_file]);
        sorter->current_file = 1 - sorter->current_file;
        sorter->runs.swap(merged);
        ++sorter->merge_passes;
    }
    ++sorter->merge_passes;
    return merge(sorter, 0, sorter->runs.size(), space,
                 [&](const uint8_t* bytes) { return writer.append(bytes + sorter->key_width); });
}

/* Turns a counting pass into a radix pass (too many distinct keys): the
 * rows so far get records (group by group: rows of one key keep their
 * order, which is all stability asks), and without payload a place in the
 * arrival chunks.  When the budget cannot take both at once, the area is
 * written as a run first (it is still a valid counting area). */
int32_t leave_counting(SqlSorter* sorter) {
    sorter->payload = sorter->row_length <= 48;
    sorter->record_size = sorter->key_width + (sorter->payload ? static_cast<size_t>(sorter->row_length) : 4);
    const size_t n = static_cast<size_t>(sorter->area_rows);
    const size_t chunks = sorter->payload ? 0 : (n + chunk_rows(sorter) - 1) >> sorter->chunk_shift;
    const size_t chunk_cost = chunks * chunk_rows(sorter) * cost_per_row(sorter);
    bool fits = n == 0;
    if (!fits && sql_memory_reserve(sorter->statement, chunk_cost)) {
        sorter->counting = false;
        fits = grow_records(sorter, n + chunk_rows(sorter));
        sorter->counting = true;
        if (!fits) sql_memory_release(sorter->statement, chunk_cost);
    }
    if (!fits) {
        const int32_t written = write_run(sorter);
        if (written < 0) return written;
    }
    const size_t rows = static_cast<size_t>(sorter->area_rows); /* 0 after a run */
    try {
        for (size_t c = 0; c < (sorter->payload ? 0 : (rows + chunk_rows(sorter) - 1) >> sorter->chunk_shift);
             ++c) {
            uint8_t* chunk = static_cast<uint8_t*>(
                allocate(static_cast<size_t>(sorter->row_length) << sorter->chunk_shift));
            if (chunk == nullptr) throw std::bad_alloc();
            sorter->chunks.push_back(chunk);
        }
    } catch (const std::bad_alloc&) {
        sql_log_error("sort: no memory for its work area");
        return SQX_STATUS_NO_MEMORY;
    }
    sorter->counting = false;
    uint32_t index = 0;
    const size_t length = static_cast<size_t>(sorter->row_length);
    for (const Group& group : sorter->table.groups)
        for (size_t b = 0; b < group.blocks.size(); ++b) {
            const int32_t used = b + 1 == group.blocks.size() ? group.last_used : group.blocks[b].capacity;
            for (int32_t r = 0; r < used; ++r, ++index) {
                const uint8_t* row = group.blocks[b].rows + r * length;
                if (sorter->payload) {
                    make_record(sorter, row, index);
                } else {
                    uint8_t* placed = chunk_row(sorter, index);
                    memcpy(placed, row, length);
                    make_record(sorter, placed, index);
                }
            }
        }
    free_groups(sorter);
    /* The budget now covers the records and the chunks, no longer the blocks. */
    sql_memory_release(sorter->statement, sorter->area_reserved);
    sorter->area_reserved = rows > 0 ? chunk_cost : 0;
    sorter->reserved_rows = static_cast<int64_t>(sorter->chunks.size() << sorter->chunk_shift);
    std::vector<uint32_t>().swap(sorter->table.slots);
    std::vector<uint8_t>().swap(sorter->table.keys);
    std::vector<uint64_t>().swap(sorter->table.orders);
    std::vector<uint32_t>().swap(sorter->table.direct);
    std::vector<Group>().swap(sorter->table.groups);
    sorter->table.size = 0;
    sorter->table.last = 0;
    return 0;
}

/* Room for one more row of a counting pass in the group of `ordinal`: a
 * new block when its last is full, charged to the budget; past the budget
 * the area becomes a run first. */
int32_t group_room(SqlSorter* sorter, Group& group) {
    if (!group.blocks.empty() && group.last_used < group.blocks.back().capacity) return 0;
    const int32_t capacity = group.blocks.empty()
                                 ? std::min(4, sorter->max_block_rows)
                                 : static_cast<int32_t>(std::min<int64_t>(
                                       int64_t{group.blocks.back().capacity} * 2, sorter->max_block_rows));
    const size_t bytes = static_cast<size_t>(capacity) * static_cast<size_t>(sorter->row_length);
    bool reserved = sql_memory_reserve(sorter->statement, bytes) != 0;
    if (!reserved && sorter->area_rows > 0) {
        const int32_t written = write_run(sorter);
        if (written < 0) return written;
        return group_room(sorter, group); /* the emptied area starts the group again */
    }
    /* The first rows are taken even past the budget: a sort must hold one row. */
    uint8_t* rows = static_cast<uint8_t*>(vifaulthit(VI_FAULT_ALLOC) ? nullptr : malloc(bytes));
    try {
        if (rows != nullptr) group.blocks.push_back(GroupBlock{rows, capacity});
    } catch (const std::bad_alloc&) {
        free(rows);
        rows = nullptr;
    }
    if (rows == nullptr) {
        if (reserved) sql_memory_release(sorter->statement, bytes);
        sql_log_error("sort: no memory for its work area");
        return SQX_STATUS_NO_MEMORY;
    }
    if (reserved) sorter->area_reserved += bytes;
    group.last_used = 0;
    group.tail_capacity = capacity;
    group.tail = rows;
    return 0;
}

/* Room for one more row of a radix pass: a larger record array, another
 * chunk reservation (without payload) when the rows reserved are used up;
 * past the budget the area becomes a run. */
int32_t area_room(SqlSorter* sorter) {
    if (sorter->area_rows >= static_cast<int64_t>(sorter->record_capacity)) {
        if (!grow_records(sorter, static_cast<size_t>(sorter->area_rows) + 1)) {
            if (sorter->area_rows == 0) {
                sql_log_error("sort: no memory for the keys of its rows");
                return SQX_STATUS_NO_MEMORY;
            }
            const int32_t written = write_run(sorter); /* the records stay for the next run */
            if (written < 0) return written;
        }
    }
    if (sorter->payload) return 0;
    if (sorter->area_rows < sorter->reserved_rows) return 0;
    const size_t cost = chunk_rows(sorter) * cost_per_row(sorter);
    bool reserved = sql_memory_reserve(sorter->statement, cost) != 0;
    if (!reserved && sorter->area_rows > 0) {
        const int32_t written = write_run(sorter);
        if (written < 0) return written;
        if (sorter->area_rows < sorter->reserved_rows) return 0; /* the emptied area has room */
        reserved = sql_memory_reserve(sorter->statement, cost) != 0;
    }
    const size_t index = static_cast<size_t>(sorter->reserved_rows >> sorter->chunk_shift);
    bool made = true;
    try {
        if (index >= sorter->chunks.size()) {
            uint8_t* chunk = static_cast<uint8_t*>(
                allocate(static_cast<size_t>(sorter->row_length) << sorter->chunk_shift));
            if (chunk != nullptr) sorter->chunks.push_back(chunk);
            made = chunk != nullptr;
        }
    } catch (const std::bad_alloc&) {
        made = false;
    }
    if (!made) {
        if (reserved) sql_memory_release(sorter->statement, cost);
        sql_log_error("sort: no memory for its work area");
        return SQX_STATUS_NO_MEMORY;
    }
    if (reserved) sorter->area_reserved += cost;
    sorter->reserved_rows += static_cast<int64_t>(chunk_rows(sorter));
    return 0;
}

}  // namespace

/* ---- interface ------------------------------------------------------------------- */

void sql_sort_number_bytes(uint64_t bits, int descending, uint8_t* out) {
    const uint64_t order = number_order(bits);
    store_big_endian(out, descending ? ~order : order);
}

size_t sql_sort_key_width(const SqlSortKey* keys, int32_t key_count) {
    size_t width = 0;
    for (int32_t i = 0; i < key_count; ++i)
        width += keys[i].type == SQL_TYPE_CHAR ? static_cast<size_t>(keys[i].length) : 8;
    return width;
}

void sql_sort_key_bytes(const SqlSortKey* keys, int32_t key_count, const uint8_t* row, uint8_t* out) {
    key_bytes(key_parts(keys, key_count), row, out);
}

SqlSorter* sql_sorter_create(SqlStatement* statement, const SqlSortKey* keys, int32_t key_count,
                             int32_t row_length) {
    SqlSorter* sorter = vifaulthit(VI_FAULT_ALLOC) ? nullptr : new (std::nothrow) SqlSorter{};
    if (sorter == nullptr) {
        sql_log_error("sort: no memory for its working state");
        return nullptr;
    }
    try {
        sorter->parts = key_parts(keys, key_count);
        sorter->key_width = sql_sort_key_width(keys, key_count);
        sorter->key_scratch.resize(sorter->key_width + 8);
    } catch (const std::bad_alloc&) {
        delete sorter;
        sql_log_error("sort: no memory for its working state");
        return nullptr;
    }
    sorter->statement = statement;
    sorter->row_length = row_length;
    sorter->single_number =
        key_count == 1 && keys[0].type != SQL_TYPE_CHAR && keys[0].length == 8 && keys[0].descending == 0;
    sorter->run_record = sorter->key_width + static_cast<size_t>(row_length);
    /* Chunks of about 4 MiB, smaller under a small budget. */
    const size_t budget = sql_store_memory_budget(statement);
    const size_t chunk_bytes = std::max<size_t>(1, std::min<size_t>(size_t{4} << 20, budget / 8));
    int32_t shift = 0;
    while ((size_t{2} << shift) * static_cast<size_t>(row_length) <= chunk_bytes && shift < 24) ++shift;
    sorter->chunk_shift = shift;
    sorter->max_block_rows = static_cast<int32_t>(
        std::max<size_t>(4, std::min<size_t>(size_t{16} << 10, std::max<size_t>(budget / 64, 256)) /
                                static_cast<size_t>(row_length)));
    start_pass(sorter);
    return sorter;
}

namespace {

/* The ordinal of a row's key in a counting pass (add_key's results). */
inline int32_t row_ordinal(SqlSorter* sorter, const uint8_t* row) {
    if (sorter->single_number) {
        /* the key in a vector register, as a double and, moved over from
         * there, as bits for its order: integer loads merged into a double
         * through memory stall store forwarding on this target */
        const __m128i key = _mm_loadu_si64(row + sorter->parts[0].offset);
        const uint64_t bits =
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(key))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_epi64(key, 32)))) << 32;
        return number_ordinal(sorter, bits, _mm_cvtsd_f64(_mm_castsi128_pd(key)));
    }
    uint8_t* key = sorter->key_scratch.data();
    row_key(sorter, row, key);
    return key_ordinal(sorter, key);
}

}  // namespace

int32_t sql_sorter_add(SqlSorter* sorter, const uint8_t* row) {
    const size_t length = static_cast<size_t>(sorter->row_length);
    if (sorter->counting) {
        const int32_t ordinal = row_ordinal(sorter, row);
        if (ordinal == SQX_STATUS_NO_MEMORY) return ordinal;
        if (ordinal >= 0) {
            Group& group = sorter->table.groups[static_cast<size_t>(ordinal)];
            if (group.last_used == group.tail_capacity) {
                const int32_t room = group_room(sorter, group);
                if (room < 0) return room;
            }
            copy_row(group.tail + static_cast<size_t>(group.last_used) * length, row, length);
            ++group.last_used;
            ++group.rows;
            ++sorter->area_rows;
            return 0;
        }
        const int32_t left = leave_counting(sorter);
        if (left < 0) return left;
    }
    const bool room_left = sorter->area_rows < static_cast<int64_t>(sorter->record_capacity) &&
                           (sorter->payload || sorter->area_rows < sorter->reserved_rows);
    if (!room_left) {
        const int32_t room = area_room(sorter);
        if (room < 0) return room;
    }
    const int64_t index = sorter->area_rows;
    if (sorter->payload) {
        make_record(sorter, row, static_cast<uint32_t>(index));
    } else {
        uint8_t* placed = chunk_row(sorter, index);
        memcpy(placed, row, length);
        make_record(sorter, placed, static_cast<uint32_t>(index));
    }
    ++sorter->area_rows;
    return 0;
}

int32_t sql_sorter_add_run(SqlSorter* sorter, const uint8_t* rows, int64_t count) {
    if (count <= 0) return 0;
    const size_t length = static_cast<size_t>(sorter->row_length);
    int32_t ordinal = -1;
    if (sorter->counting && count <= INT32_MAX) {
        ordinal = row_ordinal(sorter, rows);
        if (ordinal == SQX_STATUS_NO_MEMORY) return ordinal;
    }
    if (ordinal >= 0) {
        Group& group = sorter->table.groups[static_cast<size_t>(ordinal)];
        try {
            group.blocks.push_back(
                GroupBlock{const_cast<uint8_t*>(rows), static_cast<int32_t>(count), false});
        } catch (const std::bad_alloc&) {
            sql_log_error("sort: no memory for the list of a group's rows");
            return SQX_STATUS_NO_MEMORY;
        }
        /* the run is the group's last block, full: the next row added
         * starts a block of the sorter's own */
        group.tail = const_cast<uint8_t*>(rows);
        group.tail_capacity = static_cast<int32_t>(count);
        group.last_used = static_cast<int32_t>(count);
        group.rows += count;
        sorter->area_rows += count;
        return 0;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int32_t added = sql_sorter_add(sorter, rows + static_cast<size_t>(i) * length);
        if (added < 0) return added;
    }
    return 0;
}

int32_t sql_sorter_counting(const SqlSorter* sorter) { return sorter->counting ? 1 : 0; }

int32_t sql_sorter_finish(SqlSorter* sorter, uint32_t store, int32_t slot_size, int32_t rows_per_block) {
    sorter->counted = sorter->counting;
    if (sorter->runs.empty()) {
        const int32_t ordered = order_area(sorter);
        if (ordered < 0) return ordered;
        sorter->total_rows = sorter->area_rows;
        sorter->in_memory = true;
        return 0;
    }
    if (sorter->area_rows > 0) {
        const int32_t written = write_run(sorter);
        if (written < 0) return written;
    }
    free_area(sorter);
    StoreWriter writer{store, slot_size, sorter->row_length, rows_per_block};
    if (!writer.start()) return SQX_STATUS_SERVICE;
    const int32_t merged = merge_runs(sorter, writer);
    close_runs(sorter);
    if (merged < 0) return merged;
    writer.finish_block();
    return 0;
}

int64_t sql_sorter_rows(const SqlSorter* sorter) {
    return sorter->in_memory ? sorter->total_rows : sorter->total_rows + sorter->area_rows;
}
int32_t sql_sorter_in_memory(const SqlSorter* sorter) { return sorter->in_memory ? 1 : 0; }

const uint8_t* sql_sorter_row(const SqlSorter* sorter, int64_t index) {
    /* Radix rows without payload are gathered from where they arrived:
     * fetch some ahead. */
    constexpr int64_t AHEAD = 24;
    if (!sorter->counting && !sorter->payload && index + AHEAD < sorter->area_rows) {
        uint32_t ahead;
        memcpy(&ahead,
               sorter->records + static_cast<size_t>(index + AHEAD) * sorter->record_size + sorter->key_width,
               4);
        __builtin_prefetch(chunk_row(sorter, ahead));
    }
    return ordered_row(sorter, index);
}

int32_t sql_sorter_runs(const SqlSorter* sorter) { return sorter->runs_written; }
int32_t sql_sorter_merge_passes(const SqlSorter* sorter) { return sorter->merge_passes; }
int32_t sql_sorter_counted(const SqlSorter* sorter) { return sorter->counted ? 1 : 0; }

void sql_sorter_reset(SqlSorter* sorter) {
    free_area(sorter);
    close_runs(sorter);
    start_pass(sorter);
}

void sql_sorter_destroy(SqlSorter* sorter) {
    if (sorter == nullptr) return;
    free_area(sorter);
    close_runs(sorter);
    delete sorter;
}
