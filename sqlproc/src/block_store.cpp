/* block_store - row-block buffers: numbered fixed-size blocks, one held at
 * a time, kept in memory within the statement's budget and in a utility
 * file beyond it; the services SQXBINI .. SQXBTRM; the statement's block
 * size and memory budget.
 *
 * Design: a store keeps a table of its blocks, indexed by block number.
 * A block gets its storage the first time it is written: a block of its
 * own in memory when the statement's budget has room (the bytes are
 * reserved against it), otherwise a slot in the store's spill file.  All
 * spilled blocks share one window buffer: holding a spilled block for
 * writing hands out the window (written to the block's file slot when the
 * store next moves, or at SQXBWRT); holding it for reading loads the window
 * from the file unless the window has that block already.  A block's kind
 * (memory or file) never changes, so a restart of writing (SQXBW1) reuses
 * the same storage.  A file fault while writing a window away is sticky: the
 * store refuses reads until writing starts over.
 *
 * State per store: `written` (blocks written since SQXBW1) and `held`
 * change with every call; block size and the block table's storage are
 * fixed once made.
 *
 * Threads: statements in several threads use stores at once; the table of
 * handles is shared (see StoreTable), everything else belongs to one store
 * and so to one statement.
 *
 * INTERFACE ROUTINES
 *   sql_store_configure, _block_size, _memory_budget, _memory_in_use
 *   sql_memory_reserve, sql_memory_release
 *   sql_store_create, _write_first, _write_next, _write_out, _read_first,
 *   _read_next, _held, _held_block, _reposition, _release
 *   sql_store_block_bytes, _blocks_written, _blocks_spilled
 *   sql_store_fail_after                         failure injection
 *   sqlsvc_SQXBINI .. sqlsvc_SQXBTRM             the services
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "processor_internal.h"
#include "services.h"
#include "spill_file.h"
#include "block_store.h"
#include "vifault.h"
#include "vihost.h"

namespace {

/* One block: in memory, or at a slot of the spill file. */
struct Block {
    uint8_t* memory;   /* its bytes, or null when it lives in the file */
    int64_t file_slot; /* slot in the spill file (memory null) */
};

/* The cleanup record of a store: a pool record that the statement's
 * cleanup list holds, cleared when the store is released first. */
struct StoreCleanup {
    uint32_t handle; /* 0 once released */
};

struct BlockStore {
    uint32_t handle;             /* this store's handle */
    SqlStatement* statement;     /* owner of the budget */
    int32_t block_size;          /* bytes per block, fixed */
    std::vector<Block> blocks;   /* block n at index n - 1 */
    int32_t written;             /* blocks written since write-first */
    int32_t held;                /* number of the held block; 0 none */
    uint8_t* held_bytes;         /* its bytes (memory or window) */
    uint8_t* window;             /* bytes of a spilled block; null until needed */
    int32_t window_block;        /* block whose bytes the window has; 0 none */
    bool window_dirty;           /* the window must be written to the file */
    bool lost;                   /* a window could not be written: reads refused */
    bool view;                   /* numbered blocks without bytes (sql_store_set_view) */
    std::vector<uint8_t*> slabs; /* memory the in-memory blocks are cut from */
    uint8_t* slab_next;          /* next unused block of the last slab */
    int32_t slab_left;           /* blocks left in it */
    SqlSpillFile file;           /* spill file; closed until the first spill */
    int64_t file_slots;          /* blocks placed in the file */
    size_t reserved;             /* budget bytes reserved by this store */
    StoreCleanup* cleanup;       /* the statement's cleanup record */
};

constexpr uint32_t INDEX_BITS = 20;
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;
constexpr uint32_t PAGE_BITS = 10;
constexpr uint32_t PAGE_SIZE = 1u << PAGE_BITS;
constexpr uint32_t PAGE_COUNT = 1u << (INDEX_BITS - PAGE_BITS);

/* Live stores of all statements.  A handle is (generation << 20) |
 * (index + 1), so a released handle is not mistaken for the store that
 * reuses its index.  Statements in several threads make and release stores
 * at once: making and releasing take the lock; finding a store, on every
 * call, reads the slot without it (a slot only ever changes under the lock,
 * and a store is used by one statement's thread).  Pages of slots are made
 * on demand and kept until the process ends, so a found slot stays valid. */
struct StorePage {
    std::atomic<BlockStore*> stores[PAGE_SIZE];
    uint32_t generations[PAGE_SIZE];
};
struct StoreTable {
    std::mutex lock;
    std::atomic<StorePage*> pages[PAGE_COUNT];
    uint32_t slots = 0; /* slots made so far (whole pages) */
};
StoreTable& store_table() {
    static StoreTable table;
    return table;
}

std::atomic<BlockStore*>* store_slot(uint32_t index) {
    StorePage* page = store_table().pages[index >> PAGE_BITS].load(std::memory_order_acquire);
    return page != nullptr ? &page->stores[index & (PAGE_SIZE - 1)] : nullptr;
}

/* Failure injection of the tests: shared by all statements. */
std::mutex fail_lock;
std::atomic<int32_t> fail_armed{0};
int32_t fail_skip[SQL_STORE_FAIL_POINTS];
int32_t fail_count[SQL_STORE_FAIL_POINTS];

/* Whether this request of `point` fails: the fault injector's next hit, or
 * the test hook's armed count. */
bool injected(int32_t point) {
    if (vifaulthit(VI_FAULT_STORE)) return true;
    if (fail_armed.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> guard(fail_lock);
    if (fail_count[point] <= 0) return false;
    if (fail_skip[point] > 0) {
        --fail_skip[point];
        return false;
    }
    --fail_count[point];
    return true;
}

BlockStore* find_store(uint32_t handle, const char* service) {
    const uint32_t index = (handle & INDEX_MASK) - 1;
    std::atomic<BlockStore*>* slot = handle != 0 && index < INDEX_MASK ? store_slot(index) : nullptr;
    BlockStore* store = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
    if (store == nullptr || store->handle != handle) {
        sql_log_error("%s: %u is not the handle of an open block store", service, handle);
        return nullptr;
    }
    return store;
}

void release_store(BlockStore* store) {
    {
        std::lock_guard<std::mutex> guard(store_table().lock);
        store_slot((store->handle & INDEX_MASK) - 1)->store(nullptr, std::memory_order_release);
    }
    for (uint8_t* slab : store->slabs) free(slab);
    free(store->window);
    sql_spill_close(&store->file);
    sql_memory_release(store->statement, store->reserved);
    if (store->cleanup != nullptr) store->cleanup->handle = 0;
    delete store;
}

void cleanup_store(void* resource) {
    StoreCleanup* cleanup = static_cast<StoreCleanup*>(resource);
    if (cleanup->handle == 0) return;
    BlockStore* store = find_store(cleanup->handle, "statement end");
    if (store != nullptr) release_store(store);
}

/* Writes the window to its block's file slot when it holds unwritten
 * bytes.  False after a message when the file fails; a store whose file has
 * failed once fails again without a further message. */
bool flush_window(BlockStore* store, const char* service) {
    if (!store->window_dirty) return true;
    store->window_dirty = false;
    if (!sql_spill_is_open(&store->file) && sql_spill_open(&store->file, service) != 0) {
        store->lost = true;
        return false;
    }
    const int64_t offset = store->blocks[store->window_block - 1].file_slot * store->block_size;
    if (sql_spill_write(&store->file, offset, store->window, static_cast<size_t>(store->block_size),
                        service) != 0) {
        store->lost = true;
        return false;
    }
    return true;
}

/* Memory for one more in-memory block, cut from slabs of about 2 MiB so
 * that many blocks share huge pages.  Null when memory is exhausted. */
uint8_t* slab_block(BlockStore* store) {
    if (store->slab_left == 0) {
        const size_t per_slab =
            std::max<size_t>(1, (size_t{2} << 20) / static_cast<size_t>(store->block_size));
        uint8_t* slab = vifaulthit(VI_FAULT_ALLOC) ? nullptr
                                                   : static_cast<uint8_t*>(sql_large_allocate(
                                                         per_slab * static_cast<size_t>(store->block_size)));
        if (slab == nullptr) return nullptr;
        try {
            store->slabs.push_back(slab);
        } catch (const std::bad_alloc&) {
            free(slab);
            return nullptr;
        }
        store->slab_next = slab;
        store->slab_left = static_cast<int32_t>(per_slab);
    }
    uint8_t* block = store->slab_next;
    store->slab_next += store->block_size;
    --store->slab_left;
    return block;
}

/* Gives block n storage the first time it is needed: memory while the
 * budget allows, else a slot of the spill file. */
bool make_block(BlockStore* store, int32_t n, const char* service) {
    while (static_cast<int32_t>(store->blocks.size()) < n) {
        Block block{nullptr, -1};
        const size_t bytes = static_cast<size_t>(store->block_size);
        if (sql_memory_reserve(store->statement, bytes)) {
            block.memory = slab_block(store);
            if (block.memory != nullptr)
                store->reserved += bytes;
            else
                sql_memory_release(store->statement, bytes);
        }
        if (block.memory == nullptr) {
            if (store->window == nullptr) {
                store->window = vifaulthit(VI_FAULT_ALLOC) ? nullptr : static_cast<uint8_t*>(malloc(bytes));
                if (store->window == nullptr) {
                    sql_log_error("%s: no memory for a block store's window", service);
                    return false;
                }
            }
            block.file_slot = store->file_slots++;
        }
        try {
            store->blocks.push_back(block);
        } catch (const std::bad_alloc&) {
            sql_log_error("%s: no memory for a block store's table", service);
            return false;
        }
    }
    return true;
}

/* Holds block n for writing: its storage, or the window for a spilled
 * block (not loaded: the caller overwrites it). */
uint8_t* hold_for_writing(BlockStore* store, int32_t n, const char* service) {
    if (!flush_window(store, service) || !make_block(store, n, service)) return nullptr;
    Block& block = store->blocks[n - 1];
    store->held = n;
    if (block.memory != nullptr) {
        store->held_bytes = block.memory;
    } else {
        store->window_block = n;
        store->window_dirty = true;
        store->held_bytes = store->window;
    }
    store->written = n;
    return store->held_bytes;
}

/* Holds written block n for reading, loading a spilled block's bytes. */
uint8_t* hold_for_reading(BlockStore* store, int32_t n, const char* service) {
    if (!flush_window(store, service)) return nullptr;
    if (store->lost) {
        /* The fault itself was reported when it happened. */
        return nullptr;
    }
    Block& block = store->blocks[n - 1];
    if (block.memory != nullptr) {
        store->held = n;
        store->held_bytes = block.memory;
        return block.memory;
    }
    if (store->window_block != n) {
        store->window_block = 0;
        if (sql_spill_read(&store->file, block.file_slot * store->block_size, store->window,
                           static_cast<size_t>(store->block_size), service) != 0) {
            store->held = 0;
            store->held_bytes = nullptr;
            return nullptr;
        }
        store->window_block = n;
    }
    store->held = n;
    store->held_bytes = store->window;
    return store->window;
}

}  // namespace

/* ---- statement configuration -------------------------------------------------- */

int32_t sql_store_configure(SqlStatement* statement, int32_t block_size, size_t memory_budget) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr) return SQX_STATUS_INTERNAL;
    if (block_size != 0) {
        if (block_size < SQL_STORE_MIN_BLOCK_SIZE || block_size > SQL_STORE_MAX_BLOCK_SIZE) {
            sql_log_error("a block size of %d bytes is outside %d to %d", block_size,
                          SQL_STORE_MIN_BLOCK_SIZE, SQL_STORE_MAX_BLOCK_SIZE);
            return SQX_STATUS_INTERNAL;
        }
    }
    if (memory_budget > SQL_STORE_MAX_MEMORY_BUDGET) {
        sql_log_error("a memory budget of %zu bytes is more than %zu", memory_budget,
                      SQL_STORE_MAX_MEMORY_BUDGET);
        return SQX_STATUS_INTERNAL;
    }
    if (block_size != 0) extras->block_size = (block_size + 7) & ~7;
    if (memory_budget != 0) extras->memory_budget = memory_budget;
    return 0;
}

int32_t sql_store_effective_block_size(int32_t block_size, size_t memory_budget) {
    const size_t cap = std::max<size_t>(SQL_STORE_DEFAULT_BLOCK_SIZE, memory_budget / 4);
    return static_cast<size_t>(block_size) > cap ? static_cast<int32_t>(cap & ~size_t{7}) : block_size;
}

int32_t sql_store_block_size(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? sql_store_effective_block_size(extras->block_size, extras->memory_budget)
                  : SQL_STORE_DEFAULT_BLOCK_SIZE;
}

size_t sql_store_memory_budget(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->memory_budget : 0;
}

size_t sql_store_memory_in_use(SqlStatement* statement) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    return extras ? extras->memory_in_use : 0;
}

int32_t sql_memory_reserve(SqlStatement* statement, size_t bytes) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr || bytes > extras->memory_budget - extras->memory_in_use ||
        extras->memory_in_use > extras->memory_budget)
        return 0;
    extras->memory_in_use += bytes;
    return 1;
}

void sql_memory_release(SqlStatement* statement, size_t bytes) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr) return;
    extras->memory_in_use = bytes > extras->memory_in_use ? 0 : extras->memory_in_use - bytes;
}

/* ---- direct calls --------------------------------------------------------------- */

uint32_t sql_store_create(SqlStatement* statement, int32_t block_size) {
    if (injected(SQL_STORE_FAIL_CREATE)) {
        sql_log_error("SQXBINI: a block store cannot be created (injected failure)");
        return 0;
    }
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr) {
        sql_log_error("SQXBINI: a block store needs a statement");
        return 0;
    }
    if (block_size == 0)
        block_size = sql_store_effective_block_size(extras->block_size, extras->memory_budget);
    if (block_size < SQL_STORE_MIN_BLOCK_SIZE || block_size > SQL_STORE_MAX_BLOCK_SIZE) {
        sql_log_error("SQXBINI: a block size of %d bytes is outside %d to %d", block_size,
                      SQL_STORE_MIN_BLOCK_SIZE, SQL_STORE_MAX_BLOCK_SIZE);
        return 0;
    }
    StoreCleanup* cleanup =
        static_cast<StoreCleanup*>(sql_pool_allocate(sql_statement_context(statement), sizeof(StoreCleanup)));
    BlockStore* store = vifaulthit(VI_FAULT_ALLOC) ? nullptr : new (std::nothrow) BlockStore{};
    if (cleanup == nullptr || store == nullptr) {
        delete store;
        sql_log_error("SQXBINI: no memory for a block store");
        return 0;
    }
    store->statement = statement;
    store->block_size = block_size;
    store->cleanup = cleanup;
    StoreTable& table = store_table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        uint32_t index = 0;
        while (index < table.slots && store_slot(index)->load(std::memory_order_relaxed) != nullptr) ++index;
        if (index == table.slots && index + PAGE_SIZE <= INDEX_MASK) {
            StorePage* page = new (std::nothrow) StorePage{};
            if (page != nullptr) {
                table.pages[index >> PAGE_BITS].store(page, std::memory_order_release);
                table.slots += PAGE_SIZE;
            }
        }
        if (index == table.slots) {
            delete store;
            sql_log_error("SQXBINI: %s", index + PAGE_SIZE > INDEX_MASK
                                             ? "too many block stores are open"
                                             : "no memory for the block-store table");
            return 0;
        }
        StorePage* page = table.pages[index >> PAGE_BITS].load(std::memory_order_relaxed);
        uint32_t& generation = page->generations[index & (PAGE_SIZE - 1)];
        generation = (generation + 1) & ((1u << (32 - INDEX_BITS)) - 1);
        store->handle = (generation << INDEX_BITS) | (index + 1);
        cleanup->handle = store->handle;
        page->stores[index & (PAGE_SIZE - 1)].store(store, std::memory_order_release);
    }
    sql_statement_on_destroy(statement, &cleanup_store, cleanup);
    return store->handle;
}

uint8_t* sql_store_write_first(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBW1");
    if (store == nullptr) return nullptr;
    if (injected(SQL_STORE_FAIL_WRITE_FIRST)) {
        sql_log_error("SQXBW1: the first block cannot be had (injected failure)");
        return nullptr;
    }
    /* Writing starts over: what the window held is no longer wanted. */
    store->window_dirty = false;
    store->window_block = 0;
    store->lost = false;
    store->view = false;
    if (store->file.failed) sql_spill_close(&store->file); /* a fresh file for the new contents */
    return hold_for_writing(store, 1, "SQXBW1");
}

uint8_t* sql_store_write_next(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBWNX");
    if (store == nullptr) return nullptr;
    if (injected(SQL_STORE_FAIL_WRITE_NEXT)) {
        sql_log_error("SQXBWNX: no further block can be had (injected failure)");
        return nullptr;
    }
    return hold_for_writing(store, store->written + 1, "SQXBWNX");
}

void sql_store_write_out(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBWRT");
    if (store != nullptr) (void)flush_window(store, "SQXBWRT");
}

uint8_t* sql_store_read_first(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBR1");
    if (store == nullptr) return nullptr;
    if (injected(SQL_STORE_FAIL_READ_FIRST)) {
        sql_log_error("SQXBR1: the first block cannot be read (injected failure)");
        return nullptr;
    }
    if (store->written == 0 || store->view) {
        sql_log_error("SQXBR1: the block store has no written block");
        return nullptr;
    }
    return hold_for_reading(store, 1, "SQXBR1");
}

uint8_t* sql_store_read_next(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBRNX");
    if (store == nullptr) return nullptr;
    if (injected(SQL_STORE_FAIL_READ_NEXT)) {
        sql_log_error("SQXBRNX: the next block cannot be read (injected failure)");
        return nullptr;
    }
    const int32_t next = store->held + 1;
    if (next > store->written || store->view) {
        sql_log_error("SQXBRNX: block %d is the last written block of the store", store->written);
        return nullptr;
    }
    return hold_for_reading(store, next, "SQXBRNX");
}

int32_t sql_store_held(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBNOT");
    return store ? store->held : -1;
}

uint8_t* sql_store_held_block(uint32_t handle) {
    BlockStore* store = find_store(handle, "block store");
    return store && store->held > 0 ? store->held_bytes : nullptr;
}

uint8_t* sql_store_current(uint32_t handle, int32_t* number) {
    BlockStore* store = find_store(handle, "block store");
    *number = store ? store->held : 0;
    return store && store->held > 0 ? store->held_bytes : nullptr;
}

int32_t sql_store_reposition(uint32_t handle, int32_t block_number) {
    BlockStore* store = find_store(handle, "SQXBPNT");
    if (store == nullptr) return 0;
    if (injected(SQL_STORE_FAIL_REPOSITION)) {
        sql_log_error("SQXBPNT: block %d cannot be held again (injected failure)", block_number);
        return 0;
    }
    if (block_number < 1 || block_number > store->written) {
        sql_log_error("SQXBPNT: block %d was not written (the store has %d)", block_number, store->written);
        return 0;
    }
    if (store->view) {
        store->held = block_number;
        return 1;
    }
    return hold_for_reading(store, block_number, "SQXBPNT") != nullptr ? 1 : 0;
}

int32_t sql_store_view_hold(uint32_t handle, int32_t block_number) {
    BlockStore* store = find_store(handle, "block store");
    if (store == nullptr || !store->view || block_number < 1 || block_number > store->written) return 0;
    store->held = block_number;
    return 1;
}

int32_t sql_store_set_view(uint32_t handle, int32_t blocks) {
    BlockStore* store = find_store(handle, "block store");
    if (store == nullptr || blocks < 1) return 0;
    if (!flush_window(store, "block store")) return 0;
    store->view = true;
    store->written = blocks;
    store->held = 1;
    store->held_bytes = nullptr;
    return 1;
}

void sql_store_release(uint32_t handle) {
    BlockStore* store = find_store(handle, "SQXBTRM");
    if (store != nullptr) release_store(store);
}

int32_t sql_store_block_bytes(uint32_t handle) {
    BlockStore* store = find_store(handle, "block store");
    return store ? store->block_size : -1;
}

int32_t sql_store_blocks_written(uint32_t handle) {
    BlockStore* store = find_store(handle, "block store");
    return store ? store->written : -1;
}

int64_t sql_store_blocks_spilled(uint32_t handle) {
    BlockStore* store = find_store(handle, "block store");
    return store ? store->file_slots : -1;
}

void sql_store_fail_after(int32_t point, int32_t skip, int32_t count) {
    if (point < 0 || point >= SQL_STORE_FAIL_POINTS) return;
    std::lock_guard<std::mutex> guard(fail_lock);
    fail_skip[point] = skip;
    fail_count[point] = count;
    int32_t armed = 0;
    for (int32_t i = 0; i < SQL_STORE_FAIL_POINTS; ++i) armed |= fail_count[i] > 0 ? 1 : 0;
    fail_armed.store(armed, std::memory_order_relaxed);
}

/* ---- services --------------------------------------------------------------------- */

extern "C" {

uint32_t sqlsvc_SQXBINI(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBINI", count, 3)) return 0;
    SqxSumRunRecord* run = sql_word_pointer<SqxSumRunRecord>(args[0]);
    SqlStatement* statement = sql_run_statement(run);
    if (statement == nullptr) {
        sql_log_error("SQXBINI: the run-time record has no execution context");
        return 0;
    }
    const uint32_t handle = sql_store_create(statement, 0);
    int32_t* block_size = sql_word_pointer<int32_t>(args[2]);
    if (handle != 0 && block_size != nullptr) {
        const int32_t bytes = sql_store_block_bytes(handle);
        memcpy(block_size, &bytes, sizeof bytes);
    }
    return handle;
}

uint32_t sqlsvc_SQXBW1(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBW1", count, 2)) return 0;
    return sql_pointer_word(sql_store_write_first(args[0]));
}

uint32_t sqlsvc_SQXBWNX(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBWNX", count, 1)) return 0;
    return sql_pointer_word(sql_store_write_next(args[0]));
}

uint32_t sqlsvc_SQXBWRT(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBWRT", count, 1)) return 0;
    sql_store_write_out(args[0]);
    return 0;
}

uint32_t sqlsvc_SQXBR1(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBR1", count, 1)) return 0;
    return sql_pointer_word(sql_store_read_first(args[0]));
}

uint32_t sqlsvc_SQXBRNX(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBRNX", count, 1)) return 0;
    return sql_pointer_word(sql_store_read_next(args[0]));
}

uint32_t sqlsvc_SQXBNOT(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBNOT", count, 1)) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(sql_store_held(args[0]));
}

uint32_t sqlsvc_SQXBPNT(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBPNT", count, 2)) return 0;
    return static_cast<uint32_t>(sql_store_reposition(args[0], static_cast<int32_t>(args[1])));
}

uint32_t sqlsvc_SQXBTRM(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXBTRM", count, 1)) return 0;
    sql_store_release(args[0]);
    return 0;
}
}
