/* vihost - registration of data segments, export of entry vectors and the
 * bridge routine that carries every call between modules.
 *
 * Each module number has a record of slots, one per entry: the address
 * word its last export gave the entry and the call shape its module
 * declared.  The bridge finds the slot and calls the entry through the
 * function type of its shape, so a word service, a void entry and a node
 * routine are each called as what they are.  An unknown or withdrawn
 * module, an index outside the vector, a null word or a shape nobody
 * declared is logged (message 1-1) and answered with a negative bridge
 * code, never a crash.  Calls read the slots without a lock; export,
 * withdrawal and declarations may come from any thread.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "vihost.h"

namespace {

/* One module number: its slots (entry k at slots[k]) and export record.
 * Records are made once and never move or go away, so a slot handed out
 * by viresolve stays valid and the bridge reads them without a lock;
 * export, withdrawal and declarations write under the table's mutex. */
struct ModuleRecord {
    uint32_t number = 0;
    std::atomic<uint32_t> words{0}; /* vector words while exported; 0 when not */
    const void* table = nullptr;    /* the entry table last exported */
    int32_t exports = 0;            /* viexprt calls */
    VIENTRYSLOT slots[VI_MAX_VECTOR_WORDS];
};

constexpr int32_t MAX_MODULES = 64;

/* Module numbers are kept beside the record pointers so that a search
 * reads one small array. */
struct ModuleTable {
    std::mutex writing;
    std::atomic<int32_t> count{0};
    uint32_t numbers[MAX_MODULES] = {}; /* written before count is raised */
    ModuleRecord* records[MAX_MODULES] = {};

    ModuleRecord* find(uint32_t module) {
        const int32_t n = count.load(std::memory_order_acquire);
        for (int32_t i = 0; i < n; ++i)
            if (numbers[i] == module) return records[i];
        return nullptr;
    }
    /* The record of `module`, made on first use; null when the table is
     * full.  Called with `writing` held. */
    ModuleRecord* at(uint32_t module) {
        if (ModuleRecord* found = find(module)) return found;
        const int32_t n = count.load(std::memory_order_relaxed);
        if (n == MAX_MODULES) return nullptr;
        ModuleRecord* record = new ModuleRecord;
        record->number = module;
        for (uint32_t k = 0; k < VI_MAX_VECTOR_WORDS; ++k) {
            record->slots[k] = VIENTRYSLOT{0, VI_KIND_NONE, module, k};
        }
        numbers[n] = module;
        records[n] = record;
        count.store(n + 1, std::memory_order_release);
        return record;
    }
};

/* Constant-initialized, so it is ready before any constructor runs; its
 * records are never freed, since slots may be used until the process ends. */
constinit ModuleTable modules_of_process;

ModuleTable& module_table() { return modules_of_process; }

void store_word(VIENTRYSLOT& slot, uint32_t word) { __atomic_store_n(&slot.word, word, __ATOMIC_RELEASE); }
void store_kind(VIENTRYSLOT& slot, uint8_t kind) { __atomic_store_n(&slot.kind, kind, __ATOMIC_RELAXED); }

template <typename F>
F function_from_word(uint32_t word) {
    return reinterpret_cast<F>(static_cast<uintptr_t>(word));
}

void bridge_error(uint32_t module, uint32_t entry, const char* why) {
    char insert[160];
    snprintf(insert, sizeof insert, "module 0x%x entry %u: %s", module, entry, why);
    ypmlog(VI_GROUP_HOST, 1, insert);
}

/* The slot of (module, entry) that a call can use; logs (when asked) and
 * returns a bridge code when there is none. */
int32_t find_entry(uint32_t module, uint32_t entry, uint32_t* word, uint8_t* kind, bool log) {
    ModuleRecord* found = module_table().find(module);
    const uint32_t words = found ? found->words.load(std::memory_order_acquire) : 0;
    if (words == 0) {
        if (log) bridge_error(module, entry, "no entry table is exported under this module number");
        return VI_BRIDGE_UNKNOWN_MODULE;
    }
    const uint32_t address =
        entry == 0 || entry >= words ? 0 : __atomic_load_n(&found->slots[entry].word, __ATOMIC_ACQUIRE);
    if (address == 0) {
        if (log) bridge_error(module, entry, "the module exports no such entry");
        return VI_BRIDGE_UNKNOWN_ENTRY;
    }
    *word = address;
    *kind = __atomic_load_n(&found->slots[entry].kind, __ATOMIC_RELAXED);
    return VI_BRIDGE_OK;
}

/* Why a call cannot be made, logged: the bridge's slow path. */
int32_t refuse_call(uint32_t module, uint32_t entry, int32_t count, const uint32_t* args) {
    uint32_t word;
    uint8_t kind;
    const int32_t found = find_entry(module, entry, &word, &kind, true);
    if (found != VI_BRIDGE_OK) return found;
    if (kind == VI_KIND_NODE && (count != 3 || args == nullptr)) {
        bridge_error(module, entry, "a node routine takes three arguments");
        return VI_BRIDGE_BAD_ARGUMENTS;
    }
    bridge_error(module, entry, "the entry's call shape was never declared (viexkind)");
    return VI_BRIDGE_UNDECLARED;
}

std::mutex setup_mutex;
VISETUPRECORD last_setup;

}  // namespace

extern "C" {

const VISETUPRECORD* vilastsetup(void) { return &last_setup; }

int32_t viexprtcount(uint32_t module, const void** last_table) {
    ModuleTable& modules = module_table();
    std::lock_guard<std::mutex> lock(modules.writing);
    const ModuleRecord* found = modules.find(module);
    if (last_table) *last_table = found ? found->table : nullptr;
    return found ? found->exports : 0;
}

int32_t visetupds(void* data_segment, uint32_t instance, uint32_t reason, const char* module_name) {
    std::lock_guard<std::mutex> lock(setup_mutex);
    last_setup.data_segment = data_segment;
    last_setup.instance = instance;
    last_setup.reason = reason;
    snprintf(last_setup.module_name, sizeof last_setup.module_name, "%s", module_name ? module_name : "");
    ++last_setup.calls;
    if (data_segment == nullptr || module_name == nullptr) return 0;
    VIBRIDGEFN bridge = &vibridge;
    memcpy(static_cast<uint8_t*>(data_segment) + VIDSEG_GVIBRGG_OFFSET, &bridge, sizeof bridge);
    return 1;
}

/* The vector's words are copied into the module's slots: an export is
 * what the bridge runs until the next export or withdrawal. */
int32_t viexprt(uint32_t module, const void* entry_table) {
    if (entry_table == nullptr) return -1;
    VIENTRYTABLE table;
    memcpy(&table, entry_table, sizeof table);
    const uint32_t* vector = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(table.vector));
    if (vector == nullptr || vector[0] < 1 || vector[0] > VI_MAX_VECTOR_WORDS) return -1;
    ModuleTable& modules = module_table();
    std::lock_guard<std::mutex> lock(modules.writing);
    ModuleRecord* record = modules.at(module);
    if (record == nullptr) return -1;
    const uint32_t words = vector[0];
    for (uint32_t k = 1; k < VI_MAX_VECTOR_WORDS; ++k)
        store_word(record->slots[k], k < words ? vector[k] : 0);
    record->words.store(words, std::memory_order_release);
    record->table = entry_table;
    ++record->exports;
    return 0;
}

int32_t videprt(uint32_t module) {
    ModuleTable& modules = module_table();
    std::lock_guard<std::mutex> lock(modules.writing);
    ModuleRecord* found = modules.find(module);
    if (found == nullptr || found->words.load(std::memory_order_relaxed) == 0) return -1;
    found->words.store(0, std::memory_order_release);
    for (VIENTRYSLOT& slot : found->slots) store_word(slot, 0);
    return 0;
}

int32_t viexkind(uint32_t module, const uint8_t* kinds, int32_t count) {
    if (count < 0 || count >= VI_MAX_VECTOR_WORDS || (count > 0 && kinds == nullptr)) return -1;
    for (int32_t i = 0; i < count; ++i)
        if (kinds[i] > VI_KIND_NODE) return -1;
    ModuleTable& modules = module_table();
    std::lock_guard<std::mutex> lock(modules.writing);
    ModuleRecord* record = modules.at(module);
    if (record == nullptr) return -1;
    for (int32_t k = 1; k < VI_MAX_VECTOR_WORDS; ++k)
        store_kind(record->slots[k], k <= count ? kinds[k - 1] : static_cast<uint8_t>(VI_KIND_NONE));
    return 0;
}

const VIENTRYSLOT* viresolve(uint32_t module, uint32_t entry) {
    if (entry == 0 || entry >= VI_MAX_VECTOR_WORDS) return nullptr;
    ModuleTable& modules = module_table();
    if (ModuleRecord* found = modules.find(module)) return &found->slots[entry];
    std::lock_guard<std::mutex> lock(modules.writing);
    ModuleRecord* record = modules.at(module);
    return record ? &record->slots[entry] : nullptr;
}

int32_t vientry(uint32_t module, uint32_t entry, uint32_t* address) {
    uint8_t kind;
    return find_entry(module, entry, address, &kind, false);
}

int32_t vibridge(uint32_t module, uint32_t entry, const uint32_t* args, int32_t count, uint32_t* result) {
    ModuleRecord* found = module_table().find(module);
    const uint32_t words = found ? found->words.load(std::memory_order_acquire) : 0;
    if (entry != 0 && entry < words) {
        const VIENTRYSLOT& slot = found->slots[entry];
        const uint32_t word = __atomic_load_n(&slot.word, __ATOMIC_ACQUIRE);
        switch (word != 0 ? __atomic_load_n(&slot.kind, __ATOMIC_RELAXED)
                          : static_cast<uint8_t>(VI_KIND_NONE)) {
        case VI_KIND_WORD:
            *result = function_from_word<VIWORDFN>(word)(args, count);
            return VI_BRIDGE_OK;
        case VI_KIND_NODE:
            if (count != 3 || args == nullptr) break;
            *result = static_cast<uint32_t>(function_from_word<VINODEFN>(word)(
                static_cast<int32_t>(args[0]), reinterpret_cast<void*>(static_cast<uintptr_t>(args[1])),
                static_cast<int32_t>(args[2])));
            return VI_BRIDGE_OK;
        case VI_KIND_VOID:
            function_from_word<VIVOIDFN>(word)();
            *result = 0;
            return VI_BRIDGE_OK;
        default:
            break;
        }
    }
    return refuse_call(module, entry, count, args);
}

void vzbfdi(const void* value, void* address, int32_t count) {
    uint8_t* out = static_cast<uint8_t*>(address);
    for (int32_t i = 0; i < count; ++i) memcpy(out + 8 * i, value, 8);
}

void vzrftrc(const void* address, int32_t length, void* result) {
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (length >= 2 && length <= 8) {
        memcpy(bytes + (8 - length), address, static_cast<size_t>(length));
    } else {
        const uint64_t missing = 0xFFFFD10000000000ull;
        memcpy(bytes, &missing, 8);
    }
    memcpy(result, bytes, 8);
}
}
