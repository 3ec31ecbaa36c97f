/* distinct_set - the distinct-value sets of the summary engine (services
 * SQXDCRE, SQXDFND, SQXDPUT, SQXDCLR, SQXDTRM) and their direct API
 * (distinct_set.h).
 *
 * A set holds keys of one fixed length.  Its header lives in the
 * statement's pool, so a handle stays readable until the statement ends and
 * a released or foreign handle is recognised by its state word instead of
 * being followed into freed memory.  The slot table and the key slab are
 * ordinary heap memory: released by SQXDTRM, or when the statement ends if
 * the set was never released (registered with sql_statement_on_destroy).
 *
 * The slot table has a power-of-two number of slots and is kept at most half
 * full, so a lookup of an absent key ends after a few probes of one cache
 * line on average.  A slot holds the key's full 32-bit hash and its number
 * plus one (0: empty); the hash decides almost every mismatch without
 * touching the slab, and lets the table double without hashing the keys
 * again.  The slab holds the keys end to end in insertion order; key i lies
 * at i * key_length.  Neither structure is touched per row except to add a
 * new key: growth doubles, so insertion is amortized constant.
 *
 * A set that drops finished groups (distinct_set.h) also keeps, in the
 * pool, the current group's prefix and its order bytes (the sort's key
 * bytes of the group columns).  A key with the same prefix is handled as
 * always; a key with another prefix first passes the order check, then the
 * table is emptied (made smaller when the finished group used little of
 * it) and the new prefix becomes current.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "distinct_set.h"
#include "processor_internal.h"
#include "services.h"
#include "sorter.h"
#include "expression.h"
#include "executor.h"
#include "sort.h"
#include "vifault.h"
#include "vihost.h"

namespace {

enum : uint32_t {
    SQL_SET_LIVE = 0x4C495645u,    /* usable */
    SQL_SET_RELEASED = 0x44454144u /* released by SQXDTRM or at statement end */
};

/* One slot of the table. */
struct DistinctSlot {
    uint32_t hash;       /* the key's hash */
    uint32_t key_number; /* key index + 1 in the slab; 0 marks an empty slot */
};

/* One group column of a dropping set: where it lies in the prefix and how
 * the sort orders it. */
struct GroupColumn {
    int32_t offset; /* in the prefix */
    int32_t length;
    bool character;
    bool descending;
};

/* A set's header, in the statement's pool.  key_length and the group
 * columns are fixed at creation; the rest changes as keys arrive. */
struct DistinctSet {
    uint32_t state;        /* SQL_SET_LIVE or SQL_SET_RELEASED */
    int32_t key_length;    /* bytes per key */
    uint32_t count;        /* keys held */
    uint32_t slot_mask;    /* slots - 1; the number of slots is a power of two */
    DistinctSlot* slots;   /* slot table (heap) */
    uint8_t* keys;         /* key slab (heap); null for keys of length 0 */
    uint32_t key_capacity; /* keys the slab has room for */
    /* Dropping finished groups (prefix_length 0: every key is kept). */
    int32_t prefix_length;      /* bytes of the group prefix */
    int32_t order_length;       /* bytes of its order string */
    int32_t column_count;       /* group columns */
    const GroupColumn* columns; /* pool */
    uint8_t* prefix;            /* the current group's prefix (pool) */
    uint8_t* order;             /* its order string, then room for a new one (pool) */
    bool has_group;             /* a group is current */
    bool broken;                /* a finished group came back: keys are refused */
    /* The key of the last find that missed, and where it would go: the
     * put of that key that follows takes the slot without probing again. */
    uint8_t* missed_key; /* pool; null for keys of length 0 */
    uint32_t missed_hash, missed_position;
    bool missed;
};

const uint32_t INITIAL_SLOTS = 16;
const uint32_t INITIAL_KEYS = 8;
/* Limits that keep every byte count below 2^31 on a 32-bit machine. */
const uint32_t MAXIMUM_SLOTS = 1u << 27;
const uint64_t MAXIMUM_SLAB_BYTES = 1ull << 31;

/* Memory requests still allowed by the test hook; negative: no limit. */
std::atomic<int32_t> remaining_requests{-1};
/* Heap bytes held by all live sets, and keys dropped with finished groups. */
std::atomic<size_t> total_bytes{0};
std::atomic<int64_t> dropped_keys{0};

bool memory_request_allowed() {
    if (vifaulthit(VI_FAULT_DISTINCT)) return false;
    int32_t left = remaining_requests.load(std::memory_order_relaxed);
    for (;;) {
        if (left < 0) return true;
        if (left == 0) return false;
        if (remaining_requests.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
}

inline uint32_t rotate_left(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

/* Hash of the whole key: 4-byte blocks are multiplied, rotated and folded
 * into the state, the tail likewise, and a final avalanche spreads every
 * input bit over all 32 output bits (so keys that differ only in their low
 * or high bytes, such as doubles of small integers, spread over the table).
 * Keys of 8 bytes take a 64-bit finalizer of the same strength. */
inline uint32_t mix_block(uint32_t h, uint32_t k) {
    k *= 0xCC9E2D51u;
    k = rotate_left(k, 15);
    k *= 0x1B873593u;
    h ^= k;
    h = rotate_left(h, 13);
    return h * 5 + 0xE6546B64u;
}

inline uint32_t finish_hash(uint32_t h, uint32_t length) {
    h ^= length;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

inline uint32_t hash_key(const uint8_t* key, uint32_t length) {
    const uint32_t c1 = 0xCC9E2D51u, c2 = 0x1B873593u;
    uint32_t h = 0x5BD1E995u;
    if (length == 8) {
        /* The common numeric key: the 64-bit multiply-xorshift finalizer,
         * whose two multiplications in parallel halves are shorter than two
         * rounds of the block mix; every input bit reaches every output
         * bit. */
        uint64_t z;
        memcpy(&z, key, 8);
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ull;
        z ^= z >> 27;
        z *= 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<uint32_t>(z);
    }
    const uint32_t blocks = length / 4;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t k;
        memcpy(&k, key + 4 * i, 4);
        h = mix_block(h, k);
    }
    const uint8_t* tail = key + 4 * blocks;
    uint32_t k = 0;
    switch (length & 3) {
    case 3:
        k ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotate_left(k, 15);
        k *= c2;
        h ^= k;
        break;
    default:
        break;
    }
    return finish_hash(h, length);
}

/* Whether key number `index` of the slab equals `key`, byte for byte. */
/* While finished groups are dropped, every key held has the current
 * group's prefix: the keys are hashed and compared after it. */
inline bool key_equals(const DistinctSet* set, uint32_t index, const uint8_t* key) {
    const size_t length = static_cast<size_t>(set->key_length),
                 skip = static_cast<size_t>(set->prefix_length);
    return sql_same_key(set->keys + index * length + skip, key + skip, length - skip);
}

inline uint32_t hash_of(const DistinctSet* set, const uint8_t* key) {
    return hash_key(key + set->prefix_length, static_cast<uint32_t>(set->key_length - set->prefix_length));
}

/* The slot that holds `key`, or else the empty slot where it would go;
 * *found tells which.  The table always has an empty slot. */
inline uint32_t probe(const DistinctSet* set, const uint8_t* key, uint32_t hash, bool* found) {
    uint32_t position = hash & set->slot_mask;
    for (;;) {
        const DistinctSlot& slot = set->slots[position];
        if (slot.key_number == 0) {
            *found = false;
            return position;
        }
        if (slot.hash == hash && key_equals(set, slot.key_number - 1, key)) {
            *found = true;
            return position;
        }
        position = (position + 1) & set->slot_mask;
    }
}

/* Asks for huge pages under a large table or slab: a lookup touches one
 * random slot and one random key, and with small pages each would also
 * miss the address translation caches. */
void prefer_huge_pages(void* memory, size_t bytes) {
    const uintptr_t huge = 2u << 20;
    if (bytes < 2 * huge) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(huge - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

/* Doubles the slot table, placing every key again by its stored hash.
 * False (the set unchanged) when the memory cannot be had. */
bool grow_table(DistinctSet* set) {
    const uint32_t slots = set->slot_mask + 1;
    if (slots >= MAXIMUM_SLOTS || !memory_request_allowed()) return false;
    const uint32_t new_slots = slots * 2;
    DistinctSlot* table = static_cast<DistinctSlot*>(calloc(new_slots, sizeof(DistinctSlot)));
    if (table == nullptr) return false;
    prefer_huge_pages(table, static_cast<size_t>(new_slots) * sizeof(DistinctSlot));
    const uint32_t mask = new_slots - 1;
    for (uint32_t i = 0; i < slots; ++i) {
        const DistinctSlot& slot = set->slots[i];
        if (slot.key_number == 0) continue;
        uint32_t position = slot.hash & mask;
        while (table[position].key_number != 0) position = (position + 1) & mask;
        table[position] = slot;
    }
    free(set->slots);
    set->slots = table;
    set->slot_mask = mask;
    total_bytes += static_cast<size_t>(slots) * sizeof(DistinctSlot);
    return true;
}

/* Doubles the key slab.  False (the set unchanged) when the memory cannot
 * be had. */
bool grow_slab(DistinctSet* set) {
    const uint64_t new_capacity = static_cast<uint64_t>(set->key_capacity) * 2;
    const uint64_t bytes = new_capacity * static_cast<uint32_t>(set->key_length);
    if (bytes >= MAXIMUM_SLAB_BYTES || !memory_request_allowed()) return false;
    uint8_t* slab = static_cast<uint8_t*>(realloc(set->keys, static_cast<size_t>(bytes)));
    if (slab == nullptr) return false;
    set->keys = slab;
    prefer_huge_pages(slab, static_cast<size_t>(bytes));
    total_bytes += static_cast<size_t>(set->key_capacity) * static_cast<uint32_t>(set->key_length);
    set->key_capacity = static_cast<uint32_t>(new_capacity);
    return true;
}

/* Bytes of the slot table and the slab of a set. */
size_t held_bytes(const DistinctSet* set) {
    if (set->slots == nullptr) return 0;
    return static_cast<size_t>(set->slot_mask + 1) * sizeof(DistinctSlot) +
           static_cast<size_t>(set->key_capacity) * static_cast<uint32_t>(set->key_length);
}

void free_memory(DistinctSet* set) {
    total_bytes -= held_bytes(set);
    free(set->slots);
    free(set->keys);
    set->slots = nullptr;
    set->keys = nullptr;
    set->count = 0;
    set->state = SQL_SET_RELEASED;
}

/* Releases a set that is still live when its statement ends. */
void release_at_statement_end(void* resource) {
    DistinctSet* set = static_cast<DistinctSet*>(resource);
    if (set->state == SQL_SET_LIVE) free_memory(set);
}

/* The set behind a handle, or null (logged, naming the service) when the
 * handle is 0 or the set is released. */
DistinctSet* usable_set(uint32_t handle, const char* service) {
    DistinctSet* set = sql_word_pointer<DistinctSet>(handle);
    if (set != nullptr && set->state == SQL_SET_LIVE) return set;
    char insert[120];
    snprintf(insert, sizeof insert, "%s: handle 0x%x is not a distinct-value set in use (%s)", service,
             handle, set == nullptr ? "null handle" : "released or never made");
    ypmlog(1, 1, insert);
    return nullptr;
}

/* The set behind a handle for a lookup: the common case is checked inline
 * and only a bad handle goes to the logging path. */
inline DistinctSet* set_for(uint32_t handle, const char* service) {
    DistinctSet* set = sql_word_pointer<DistinctSet>(handle);
    if (set != nullptr && set->state == SQL_SET_LIVE) [[likely]]
        return set;
    return usable_set(handle, service);
}

/* The order string of the prefix at the start of `key` (the sort's key
 * bytes of the group columns) into `out`. */
void prefix_order(const DistinctSet* set, const uint8_t* key, uint8_t* out) {
    for (int32_t i = 0; i < set->column_count; ++i) {
        const GroupColumn& column = set->columns[i];
        const uint8_t* value = key + column.offset;
        if (column.character) {
            for (int32_t b = 0; b < column.length; ++b)
                out[b] = column.descending ? static_cast<uint8_t>(~value[b]) : value[b];
            out += column.length;
            continue;
        }
        uint64_t bits = 0;
        memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - column.length), value,
               static_cast<size_t>(column.length));
        sql_sort_number_bytes(bits, column.descending ? 1 : 0, out);
        out += 8;
    }
}

/* Empties the table for a new group: a smaller table when the finished
 * group filled little of it (so many small groups after a large one do not
 * each clear the large table), else the same one cleared. */
void empty_table(DistinctSet* set) {
    const uint32_t slots = set->slot_mask + 1;
    uint32_t wanted = INITIAL_SLOTS;
    while (wanted < 4 * set->count && wanted < slots) wanted *= 2;
    if (wanted < slots / 4 && memory_request_allowed()) {
        DistinctSlot* table = static_cast<DistinctSlot*>(calloc(wanted, sizeof(DistinctSlot)));
        if (table != nullptr) {
            free(set->slots);
            set->slots = table;
            set->slot_mask = wanted - 1;
            total_bytes -= static_cast<size_t>(slots - wanted) * sizeof(DistinctSlot);
            set->count = 0;
            return;
        }
    }
    memset(set->slots, 0, static_cast<size_t>(slots) * sizeof(DistinctSlot));
    set->count = 0;
}

/* Makes the prefix of `key` the current group: nothing to do when it is;
 * otherwise the finished group's keys are dropped, after checking that the
 * new prefix comes later in the sort's order.  False (logged once) when it
 * does not: the set is broken and refuses keys from then on. */
inline bool enter_group(DistinctSet* set, const uint8_t* key) {
    if (set->prefix_length == 0) return true;
    if (set->broken) return false;
    if (set->has_group && memcmp(set->prefix, key, static_cast<size_t>(set->prefix_length)) == 0) [[likely]]
        return true;
    uint8_t* current = set->order;
    uint8_t* next = set->order + set->order_length;
    prefix_order(set, key, next);
    if (set->has_group && memcmp(next, current, static_cast<size_t>(set->order_length)) <= 0) {
        set->broken = true;
        sql_log_error(
            "internal error: a distinct-value set met a group again after its end; its counts cannot be "
            "trusted and it takes no further values");
        return false;
    }
    dropped_keys.fetch_add(set->count, std::memory_order_relaxed);
    set->missed = false;
    empty_table(set);
    memcpy(current, next, static_cast<size_t>(set->order_length));
    memcpy(set->prefix, key, static_cast<size_t>(set->prefix_length));
    set->has_group = true;
    return true;
}

int32_t find_in(DistinctSet* set, const void* key) {
    const uint8_t* bytes = static_cast<const uint8_t*>(key);
    if (!enter_group(set, bytes)) return -1;
    bool found;
    const uint32_t hash = hash_of(set, bytes);
    const uint32_t position = probe(set, bytes, hash, &found);
    if (found) {
        set->missed = false;
        return static_cast<int32_t>(set->slots[position].key_number - 1);
    }
    if (set->missed_key != nullptr) {
        memcpy(set->missed_key, bytes, static_cast<size_t>(set->key_length));
        set->missed_hash = hash;
        set->missed_position = position;
        set->missed = true;
    }
    return -1;
}

int32_t put_in(DistinctSet* set, const void* key) {
    const uint8_t* bytes = static_cast<const uint8_t*>(key);
    if (!enter_group(set, bytes)) return -2;
    const uint32_t length = static_cast<uint32_t>(set->key_length);
    uint32_t hash, position;
    if (set->missed && memcmp(set->missed_key, bytes, length) == 0) {
        hash = set->missed_hash;
        position = set->missed_position;
    } else {
        hash = hash_of(set, bytes);
        bool found;
        position = probe(set, bytes, hash, &found);
        if (found) {
            set->missed = false;
            return static_cast<int32_t>(set->slots[position].key_number - 1);
        }
    }
    set->missed = false;
    bool found;
    if (set->count >= static_cast<uint32_t>(INT32_MAX) || vifaulthit(VI_FAULT_DISTINCT)) return -2;
    if ((set->count + 1) * 2 > set->slot_mask + 1) {
        if (!grow_table(set)) return -2;
        position = probe(set, bytes, hash, &found);
    }
    if (length > 0) {
        if (set->count == set->key_capacity && !grow_slab(set)) return -2;
        memcpy(set->keys + static_cast<size_t>(set->count) * length, bytes, length);
    }
    set->slots[position].hash = hash;
    set->slots[position].key_number = set->count + 1;
    return static_cast<int32_t>(set->count++);
}

/* Run-time records named as owners of distinct-value sets (their distinct
 * words), of all live statements: SQXDCRE trusts its fourth argument as a
 * run-time record only when it was registered here, so an arbitrary word is
 * never followed. */
struct OwnerTable {
    std::mutex lock;
    std::unordered_set<uint32_t> words;
};
OwnerTable& owner_table() {
    static OwnerTable table;
    return table;
}

void forget_owner(void* resource) {
    OwnerTable& table = owner_table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.words.erase(sql_pointer_word(resource));
}

const SqxSumRunRecord* registered_owner(uint32_t word) {
    if (word == 0) return nullptr;
    OwnerTable& table = owner_table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.words.count(word) != 0 ? sql_word_pointer<const SqxSumRunRecord>(word) : nullptr;
}

/* Sets up dropping of finished groups when the set serves a grouped node
 * whose keys begin with the group key and whose child is a pass-through
 * sort led by exactly the group columns (same row places, lengths and
 * kinds, in order).  Anything else keeps every key.  False only when the
 * pool is exhausted. */
bool prepare_groups(DistinctSet* set, SqxSumExecContext* context, const SqxSumRunRecord* run) {
    if (run == nullptr || (run->flags & SQXS_FLAG_DISTINCT_BY_GROUP) == 0) return true;
    const SqxSumNode* node = run->owner;
    if (node == nullptr || node->kind != SQL_NODE_KIND_GROUP_SUMMARY || node->group_columns == nullptr)
        return true;
    const SqxSumNode* sort = node->child;
    if (sort == nullptr || sort->kind != SQL_NODE_KIND_SORT || sort->condition != nullptr ||
        sort->pre_assignments != nullptr || sort->output_assignments != nullptr ||
        sort->processor_private == nullptr)
        return true;
    const SqlSortPlan* plan = static_cast<const SqlSortPlan*>(sort->processor_private);
    SqxSumPlanList* list = node->group_columns;
    const int32_t count = list->count;
    if (count <= 0 || count > plan->key_count) return true;
    GroupColumn* columns = static_cast<GroupColumn*>(
        sql_pool_allocate(context, static_cast<int32_t>(sizeof(GroupColumn)) * count));
    if (columns == nullptr) return false;
    int32_t prefix = 0, order = 0;
    for (int32_t i = 0; i < count; ++i) {
        const SqxSumPlanColumn* column = static_cast<const SqxSumPlanColumn*>(sql_list_get(list, i));
        const SqlSortKey& key = plan->keys[i];
        const bool character = column != nullptr && column->value_type == SQL_TYPE_CHAR;
        if (column == nullptr || column->buffer_index != SQL_BUFFER_INPUT ||
            column->value_offset != key.offset || column->value_length != key.length ||
            character != (key.type == SQL_TYPE_CHAR) || column->value_length <= 0 ||
            (!character && column->value_length > 8))
            return true;
        columns[i] = GroupColumn{prefix, column->value_length, character, key.descending != 0};
        prefix += column->value_length;
        order += character ? column->value_length : 8;
    }
    if (((prefix + 7) & ~7) > set->key_length) return true;
    set->prefix = static_cast<uint8_t*>(sql_pool_allocate(context, prefix));
    set->order = static_cast<uint8_t*>(sql_pool_allocate(context, 2 * order));
    if (set->prefix == nullptr || set->order == nullptr) return false;
    set->columns = columns;
    set->column_count = count;
    set->prefix_length = prefix;
    set->order_length = order;
    return true;
}

}  // namespace

uint32_t sql_distinct_create(SqxSumExecContext* context, int32_t key_length) {
    return sql_distinct_create_for(context, key_length, nullptr);
}

uint32_t sql_distinct_owner_word(SqlStatement* statement, SqxSumRunRecord* run) {
    if (statement == nullptr || run == nullptr) return 0;
    OwnerTable& table = owner_table();
    try {
        std::lock_guard<std::mutex> guard(table.lock);
        table.words.insert(sql_pointer_word(run));
    } catch (const std::bad_alloc&) {
        return 0; /* the sets of this node keep every key */
    }
    sql_statement_on_destroy(statement, &forget_owner, run);
    return sql_pointer_word(run);
}

uint32_t sql_distinct_create_for(SqxSumExecContext* context, int32_t key_length, const SqxSumRunRecord* run) {
    if (context == nullptr || key_length < 0 || sql_context_statement(context) == nullptr) {
        char insert[120];
        snprintf(insert, sizeof insert, "SQXDCRE: %s",
                 key_length < 0 ? "negative key length" : "no statement context");
        ypmlog(1, 1, insert);
        return 0;
    }
    if (!memory_request_allowed() || key_length > INT32_MAX - static_cast<int32_t>(sizeof(DistinctSet)))
        return 0;
    /* the record, and room for a missed key after it */
    DistinctSet* set = static_cast<DistinctSet*>(
        sql_pool_allocate(context, static_cast<int32_t>(sizeof(DistinctSet)) + key_length));
    if (set == nullptr) return 0;
    set->key_length = key_length;
    auto give_up = [set] {
        free(set->slots);
        free(set->keys);
        set->slots = nullptr;
        set->keys = nullptr;
        set->state = SQL_SET_RELEASED;
        return 0u;
    };
    set->slots = static_cast<DistinctSlot*>(calloc(INITIAL_SLOTS, sizeof(DistinctSlot)));
    if (key_length > 0)
        set->keys = static_cast<uint8_t*>(malloc(static_cast<size_t>(INITIAL_KEYS) * key_length));
    if (set->slots == nullptr || (key_length > 0 && set->keys == nullptr)) return give_up();
    set->slot_mask = INITIAL_SLOTS - 1;
    set->key_capacity = INITIAL_KEYS;
    set->missed = false;
    set->missed_key = key_length > 0 ? reinterpret_cast<uint8_t*>(set + 1) : nullptr;
    if (!prepare_groups(set, context, run)) return give_up();
    set->state = SQL_SET_LIVE;
    total_bytes += held_bytes(set);
    sql_statement_on_destroy(sql_context_statement(context), &release_at_statement_end, set);
    return sql_pointer_word(set);
}

int32_t sql_distinct_find(uint32_t handle, const void* key) {
    DistinctSet* set = set_for(handle, "SQXDFND");
    return set != nullptr ? find_in(set, key) : -1;
}

int32_t sql_distinct_put(uint32_t handle, const void* key) {
    DistinctSet* set = set_for(handle, "SQXDPUT");
    return set != nullptr ? put_in(set, key) : -2;
}

int32_t sql_distinct_clear(uint32_t handle) {
    DistinctSet* set = usable_set(handle, "SQXDCLR");
    if (set == nullptr) return 0;
    memset(set->slots, 0, static_cast<size_t>(set->slot_mask + 1) * sizeof(DistinctSlot));
    set->count = 0;
    set->missed = false;
    set->has_group = false; /* a new pass starts from the first group again */
    set->broken = false;
    return 1;
}

int32_t sql_distinct_release(uint32_t handle) {
    DistinctSet* set = usable_set(handle, "SQXDTRM");
    if (set == nullptr) return 0;
    free_memory(set);
    return 1;
}

int32_t sql_distinct_size(uint32_t handle) {
    const DistinctSet* set = sql_word_pointer<DistinctSet>(handle);
    if (set == nullptr || set->state != SQL_SET_LIVE) return -1;
    return static_cast<int32_t>(set->count);
}

size_t sql_distinct_bytes(uint32_t handle) {
    const DistinctSet* set = sql_word_pointer<DistinctSet>(handle);
    if (set == nullptr || set->state != SQL_SET_LIVE) return 0;
    return held_bytes(set);
}

int32_t sql_distinct_group_prefix(uint32_t handle) {
    const DistinctSet* set = sql_word_pointer<DistinctSet>(handle);
    if (set == nullptr || set->state != SQL_SET_LIVE) return -1;
    return set->prefix_length;
}

size_t sql_distinct_total_bytes(void) { return total_bytes.load(std::memory_order_relaxed); }

int64_t sql_distinct_dropped_keys(void) { return dropped_keys.load(std::memory_order_relaxed); }

void sql_distinct_fail_after(int32_t allowed) {
    remaining_requests.store(allowed < 0 ? -1 : allowed, std::memory_order_relaxed);
}

/* ---- services ------------------------------------------------------------ */

extern "C" {

/* SQXDCRE(context, key length, 0, run-time record word): a new set, or 0;
 * a registered owner word lets the set drop finished groups. */
uint32_t sqlsvc_SQXDCRE(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXDCRE", count, 4)) return 0;
    return sql_distinct_create_for(sql_word_pointer<SqxSumExecContext>(args[0]),
                                   static_cast<int32_t>(args[1]), registered_owner(args[3]));
}

/* SQXDFND(set, key, 0): the key's number, or -1 when absent. */
uint32_t sqlsvc_SQXDFND(const uint32_t* args, int32_t count) {
    if (count != 3 && !sql_service_arguments("SQXDFND", count, 3)) return static_cast<uint32_t>(-1);
    return static_cast<uint32_t>(sql_distinct_find(args[0], sql_word_pointer<const void>(args[1])));
}

/* SQXDPUT(set, key, 0): the key's number, or -2 when it cannot be added. */
uint32_t sqlsvc_SQXDPUT(const uint32_t* args, int32_t count) {
    if (count != 3 && !sql_service_arguments("SQXDPUT", count, 3)) return static_cast<uint32_t>(-2);
    return static_cast<uint32_t>(sql_distinct_put(args[0], sql_word_pointer<const void>(args[1])));
}

/* SQXDCLR(set): 1 when emptied, else 0. */
uint32_t sqlsvc_SQXDCLR(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXDCLR", count, 1)) return 0;
    return static_cast<uint32_t>(sql_distinct_clear(args[0]));
}

/* SQXDTRM(set): 1 when released, else 0. */
uint32_t sqlsvc_SQXDTRM(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXDTRM", count, 1)) return 0;
    return static_cast<uint32_t>(sql_distinct_release(args[0]));
}
}
