/* vihost - registration of data segments, export of entry vectors and the
 * bridge routine that carries every call between modules.
 *
 * Each exported module number keeps the vector it exported and the call
 * shapes declared for its entries.  The bridge looks an entry up and calls
 * it through the function type of its shape, so a word service, a void
 * entry and a node routine are each called as what they are.  An unknown or
 * withdrawn module, an index outside the vector or a null word is logged and
 * answered with a negative bridge code, never a crash.
 */
#include <stdio.h>
#include <string.h>

#include <vector>

#include "vihost.h"

namespace {

struct ExportedModule {
    const uint32_t* vector = nullptr; /* null when not exported or withdrawn */
    const void* table = nullptr;      /* the entry table last exported */
    int32_t exports = 0;              /* viexprt calls */
    std::vector<uint8_t> kinds;       /* VI_KIND_ of entries 1..n */
};

/* Exported modules; a handful at most, so a linear search over a flat
 * array is the fastest lookup for the bridge's per-call use. */
struct ModuleTable {
    std::vector<std::pair<uint32_t, ExportedModule>> modules;
    ExportedModule* find(uint32_t module) {
        for (auto& entry : modules)
            if (entry.first == module) return &entry.second;
        return nullptr;
    }
    ExportedModule& at(uint32_t module) {
        if (ExportedModule* found = find(module)) return *found;
        modules.emplace_back(module, ExportedModule{});
        return modules.back().second;
    }
};

ModuleTable& module_table() {
    static ModuleTable table;
    return table;
}

template <typename F>
F function_from_word(uint32_t word) {
    return reinterpret_cast<F>(static_cast<uintptr_t>(word));
}

void bridge_error(uint32_t module, uint32_t entry, const char* why) {
    char insert[160];
    snprintf(insert, sizeof insert, "module 0x%x entry %u: %s", module, entry, why);
    ypmlog(0, 1, insert);
}

/* Finds the word of (module, entry); logs and returns a bridge code when
 * there is none. */
int32_t find_entry(uint32_t module, uint32_t entry, uint32_t* word, uint8_t* kind, bool log) {
    const ExportedModule* found = module_table().find(module);
    if (found == nullptr || found->vector == nullptr) {
        if (log) bridge_error(module, entry, "no entry table is exported under this module number");
        return VI_BRIDGE_UNKNOWN_MODULE;
    }
    const uint32_t* vector = found->vector;
    if (entry == 0 || entry >= vector[0] || vector[entry] == 0) {
        if (log) bridge_error(module, entry, "the module exports no such entry");
        return VI_BRIDGE_UNKNOWN_ENTRY;
    }
    *word = vector[entry];
    const auto& kinds = found->kinds;
    *kind = entry <= kinds.size() ? kinds[entry - 1] : static_cast<uint8_t>(VI_KIND_WORD);
    return VI_BRIDGE_OK;
}

VISETUPRECORD last_setup;

}  // namespace

extern "C" {

const VISETUPRECORD* vilastsetup(void) { return &last_setup; }

int32_t viexprtcount(uint32_t module, const void** last_table) {
    const ExportedModule* found = module_table().find(module);
    if (found == nullptr) {
        if (last_table) *last_table = nullptr;
        return 0;
    }
    if (last_table) *last_table = found->table;
    return found->exports;
}

int32_t visetupds(void* data_segment, uint32_t instance, uint32_t reason, const char* module_name) {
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

int32_t viexprt(uint32_t module, const void* entry_table) {
    if (entry_table == nullptr) return -1;
    VIENTRYTABLE table;
    memcpy(&table, entry_table, sizeof table);
    const uint32_t* vector = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(table.vector));
    if (vector == nullptr || vector[0] < 1) return -1;
    ExportedModule& exported = module_table().at(module);
    exported.vector = vector;
    exported.table = entry_table;
    ++exported.exports;
    return 0;
}

int32_t videprt(uint32_t module) {
    ExportedModule* found = module_table().find(module);
    if (found == nullptr || found->vector == nullptr) return -1;
    found->vector = nullptr;
    return 0;
}

int32_t viexkind(uint32_t module, const uint8_t* kinds, int32_t count) {
    if (count < 0 || (count > 0 && kinds == nullptr)) return -1;
    module_table().at(module).kinds.assign(kinds, kinds + count);
    return 0;
}

int32_t vientry(uint32_t module, uint32_t entry, uint32_t* address) {
    uint8_t kind;
    return find_entry(module, entry, address, &kind, false);
}

int32_t vibridge(uint32_t module, uint32_t entry, const uint32_t* args, int32_t count, uint32_t* result) {
    uint32_t word;
    uint8_t kind;
    const int32_t found = find_entry(module, entry, &word, &kind, true);
    if (found != VI_BRIDGE_OK) return found;
    switch (kind) {
    case VI_KIND_VOID:
        function_from_word<VIVOIDFN>(word)();
        *result = 0;
        return VI_BRIDGE_OK;
    case VI_KIND_NODE:
        if (count != 3 || args == nullptr) {
            bridge_error(module, entry, "a node routine takes three arguments");
            return VI_BRIDGE_BAD_ARGUMENTS;
        }
        *result = static_cast<uint32_t>(function_from_word<VINODEFN>(word)(
            static_cast<int32_t>(args[0]), reinterpret_cast<void*>(static_cast<uintptr_t>(args[1])),
            static_cast<int32_t>(args[2])));
        return VI_BRIDGE_OK;
    default:
        *result = function_from_word<VIWORDFN>(word)(args, count);
        return VI_BRIDGE_OK;
    }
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
