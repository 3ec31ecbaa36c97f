/* viload - the host's loader for module libraries.
 *
 * Opens the library with dlopen, runs its library entry vidllinit with the
 * process-attach arguments (which registers its data segment through
 * visetupds), finds the module control block MCB_<name>, reads the main
 * entry's address at byte 16 and calls it (which exports the entry vector).
 */
#include "viload.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

typedef int32_t (*LibraryEntry)(uint32_t instance, uint32_t reason, uint32_t reserved);
typedef void (*MainEntry)(void);

int32_t fail(char* error, int32_t size, const std::string& text) {
    if (error && size > 0) snprintf(error, static_cast<size_t>(size), "%s", text.c_str());
    return -1;
}

}  // namespace

extern "C" {

int32_t viload(const char* path, const char* module_name, VILOADED* loaded, char* error, int32_t size) {
    memset(loaded, 0, sizeof *loaded);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(error, size, std::string("cannot load module library: ") + dlerror());
    void* entry = dlsym(library, "vidllinit");
    const std::string block_name = std::string("MCB_") + module_name;
    void* block = dlsym(library, block_name.c_str());
    if (entry == nullptr || block == nullptr) {
        dlclose(library);
        return fail(error, size, std::string(path) + " does not export vidllinit and " + block_name);
    }
    LibraryEntry library_entry;
    memcpy(&library_entry, &entry, sizeof entry);
    /* The instance handle is the library handle's address; the reserved
     * word is a marker that must never reach the host. */
    loaded->init_result = library_entry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(library)),
                                        VI_REASON_PROCESS_ATTACH, 0xDEADBEEFu);
    if (loaded->init_result == 0) {
        dlclose(library);
        return fail(error, size, std::string(path) + ": the library entry failed");
    }
    loaded->library = library;
    loaded->control_block = static_cast<const uint8_t*>(block);
    MainEntry main_entry;
    memcpy(&main_entry, loaded->control_block + 16, sizeof main_entry);
    if (main_entry == nullptr) return fail(error, size, block_name + " names no main entry");
    main_entry();
    return 0;
}

void viunload(VILOADED* loaded) {
    if (loaded->library) dlclose(loaded->library);
    memset(loaded, 0, sizeof *loaded);
}

const char* vimodulepath(void) {
    const char* configured = getenv("QIVSQXS_LIBRARY");
    if (configured && *configured) return configured;
    /* Made once, by whichever thread asks first. */
    static const std::string path = [] {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return std::string("libqivsqxs.so");
        self[n] = 0;
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        return dir + "/../lib/libqivsqxs.so";
    }();
    return path.c_str();
}
}
