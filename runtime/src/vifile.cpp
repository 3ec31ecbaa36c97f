/* vifile - utility files: anonymous temporary files for rows that a query
 * keeps aside (the ungrouped remerge's detail rows, spilled row blocks, the
 * sort's runs).
 *
 * A file is made with O_TMPFILE in $TMPDIR (or /tmp), falling back to
 * mkstemp with an immediate unlink, so it has no name and disappears when it
 * is closed or the process ends.  Handles are small positive numbers into
 * a table of open files, each with its own 64-bit position; reads and
 * writes are pread and pwrite at that position, so the descriptor's own
 * offset is never used and offsets past 2 GiB work in this 32-bit build.
 * Every failure (a bad handle or argument, a short read, a failed system
 * call, an injected fault) is logged as host message 1-2 and returned as a
 * negative status.
 */
#include "vifile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vifault.h"
#include "vihost.h"

static_assert(sizeof(off_t) == 8, "utility files need 64-bit file offsets");

namespace {

struct OpenFile {
    int fd = -1;          /* -1 while the handle is free */
    int64_t position = 0; /* next byte of ycread and ycwrite */
    int64_t bias = 0;     /* byte 0 of the file in the descriptor's offsets */
};

/* Handle h is files[h - 1].  Entries are allocated once and reused, never
 * moved, so a call works on its entry outside the lock. */
struct FileTable {
    std::mutex lock;
    std::vector<OpenFile*> files;
    int32_t open = 0;
};

FileTable& file_table() {
    static FileTable* table = new FileTable; /* used until the process ends */
    return *table;
}

std::atomic<int64_t> offset_bias{0};

/* ycfailafter's counters: the next `fail_count` calls after `fail_skip`
 * successful ones fail (opens, reads, writes, positionings and sizes). */
std::mutex hook_lock;
int32_t fail_skip = 0, fail_count = 0;

bool injected_failure() {
    std::lock_guard<std::mutex> guard(hook_lock);
    if (fail_count <= 0) return false;
    if (fail_skip > 0) {
        --fail_skip;
        return false;
    }
    --fail_count;
    return true;
}

/* A call fails here: the call's failure hook, then the fault injector. */
bool fault() { return injected_failure() || vifaulthit(VI_FAULT_FILE); }

int32_t report(int32_t status, const char* call, uint32_t handle, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

int32_t report(int32_t status, const char* call, uint32_t handle, const char* format, ...) {
    char detail[200];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    char insert[260];
    snprintf(insert, sizeof insert, "%s of utility file %u: %s", call, handle, detail);
    ypmlog(VI_GROUP_HOST, 2, insert);
    return status;
}

int32_t system_failure(const char* call, uint32_t handle, const char* what, int error) {
    return report(VI_FILE_IO_ERROR, call, handle, "%s: %s", what,
                  error ? strerror(error) : "injected failure");
}

/* The open file of `handle`, or null after the message for a bad one. */
OpenFile* lookup(const char* call, uint32_t handle) {
    FileTable& table = file_table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (handle != 0 && handle <= table.files.size() && table.files[handle - 1]->fd >= 0)
            return table.files[handle - 1];
    }
    report(VI_FILE_BAD_HANDLE, call, handle, "not an open utility file");
    return nullptr;
}

const char* temporary_directory() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

/* Byte `offset` of the file at the descriptor's offset, with a check that
 * `length` bytes from there stay inside the 64-bit range. */
bool physical_offset(const OpenFile& file, int64_t offset, int64_t length, off_t* physical) {
    if (offset < 0 || length < 0) return false;
    const int64_t limit = INT64_MAX - file.bias - length;
    if (offset > limit) return false;
    *physical = static_cast<off_t>(file.bias + offset);
    return true;
}

int32_t write_at(const char* call, uint32_t handle, OpenFile& file, int64_t offset, const void* buffer,
                 int64_t length) {
    off_t at;
    if (length < 0)
        return report(VI_FILE_BAD_HANDLE, call, handle, "negative length %lld", (long long)length);
    if (length > 0 && buffer == nullptr) return report(VI_FILE_BAD_HANDLE, call, handle, "no buffer");
    if (!physical_offset(file, offset, length, &at))
        return report(VI_FILE_BAD_HANDLE, call, handle,
                      "%lld bytes at byte %lld are outside the file's range", (long long)length,
                      (long long)offset);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        if (fault()) return system_failure(call, handle, "cannot write", 0);
        const size_t piece = length > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(length);
        const ssize_t written = pwrite(file.fd, bytes, piece, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_failure(call, handle, "cannot write", errno);
        }
        bytes += written;
        at += written;
        length -= written;
    }
    return VI_FILE_OK;
}

int32_t read_at(const char* call, uint32_t handle, OpenFile& file, int64_t offset, void* buffer,
                int64_t length) {
    off_t at;
    if (length < 0)
        return report(VI_FILE_BAD_HANDLE, call, handle, "negative length %lld", (long long)length);
    if (length > 0 && buffer == nullptr) return report(VI_FILE_BAD_HANDLE, call, handle, "no buffer");
    if (!physical_offset(file, offset, length, &at))
        return report(VI_FILE_BAD_HANDLE, call, handle,
                      "%lld bytes at byte %lld are outside the file's range", (long long)length,
                      (long long)offset);
    const int64_t asked = length;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        if (fault()) return system_failure(call, handle, "cannot read", 0);
        const size_t piece = length > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(length);
        const ssize_t got = pread(file.fd, bytes, piece, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_failure(call, handle, "cannot read", errno);
        }
        if (got == 0)
            return report(VI_FILE_SHORT_READ, call, handle,
                          "%lld bytes asked at byte %lld, the file ends after %lld", (long long)asked,
                          (long long)offset, (long long)(asked - length));
        bytes += got;
        at += got;
        length -= got;
    }
    return VI_FILE_OK;
}

}  // namespace

extern "C" {

void ycfailafter(int32_t skip, int32_t count) {
    std::lock_guard<std::mutex> guard(hook_lock);
    fail_skip = skip;
    fail_count = count;
}

void ycoffsetbias(int64_t bias) { offset_bias.store(bias > 0 ? bias : 0, std::memory_order_relaxed); }

int32_t ycopencount(void) {
    FileTable& table = file_table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open;
}

int32_t ycopen(uint32_t* handle) {
    if (handle == nullptr) return report(VI_FILE_BAD_HANDLE, "ycopen", 0, "no place for the handle");
    if (fault()) return system_failure("ycopen", 0, "cannot create a utility file", 0);
    const std::string dir = temporary_directory();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dir + "/qivutilXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return system_failure("ycopen", 0, "cannot create a utility file", errno);
        unlink(name.c_str());
    }
    FileTable& table = file_table();
    std::lock_guard<std::mutex> guard(table.lock);
    OpenFile* entry = nullptr;
    size_t index = 0;
    for (; index < table.files.size(); ++index) {
        if (table.files[index]->fd < 0) {
            entry = table.files[index];
            break;
        }
    }
    if (entry == nullptr) {
        try {
            entry = new OpenFile;
            table.files.push_back(entry);
        } catch (const std::bad_alloc&) {
            delete entry;
            close(fd);
            return report(VI_FILE_IO_ERROR, "ycopen", 0, "no memory for the table of utility files");
        }
    }
    entry->fd = fd;
    entry->position = 0;
    entry->bias = offset_bias.load(std::memory_order_relaxed);
    ++table.open;
    *handle = static_cast<uint32_t>(index + 1);
    return VI_FILE_OK;
}

int32_t ycclose(uint32_t handle) {
    if (handle == 0) return VI_FILE_OK;
    FileTable& table = file_table();
    int fd;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (handle > table.files.size() || table.files[handle - 1]->fd < 0)
            fd = -1;
        else {
            fd = table.files[handle - 1]->fd;
            table.files[handle - 1]->fd = -1;
            --table.open;
        }
    }
    if (fd < 0) return report(VI_FILE_BAD_HANDLE, "ycclose", handle, "not an open utility file");
    /* The descriptor is released even when the close reports a failure.
     * ycfailafter counts the calls that move data, not the close. */
    const bool injected = vifaulthit(VI_FAULT_FILE) != 0;
    if (close(fd) != 0 || injected)
        return system_failure("ycclose", handle, "cannot close", injected ? 0 : errno);
    return VI_FILE_OK;
}

int32_t ycwrite(uint32_t handle, const void* buffer, int32_t length) {
    OpenFile* file = lookup("ycwrite", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    const int32_t written = write_at("ycwrite", handle, *file, file->position, buffer, length);
    if (written == VI_FILE_OK) file->position += length;
    return written;
}

int32_t ycread(uint32_t handle, void* buffer, int32_t length) {
    OpenFile* file = lookup("ycread", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    const int32_t got = read_at("ycread", handle, *file, file->position, buffer, length);
    if (got == VI_FILE_OK) file->position += length;
    return got;
}

int32_t ycpoint(uint32_t handle, int32_t offset) { return ycpoint64(handle, offset); }

int32_t ycpoint64(uint32_t handle, int64_t offset) {
    OpenFile* file = lookup("ycpoint", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    off_t at;
    if (!physical_offset(*file, offset, 0, &at))
        return report(VI_FILE_BAD_HANDLE, "ycpoint", handle, "byte %lld is outside the file's range",
                      (long long)offset);
    if (fault()) return system_failure("ycpoint", handle, "cannot position", 0);
    file->position = offset;
    return VI_FILE_OK;
}

int32_t yctell64(uint32_t handle, int64_t* offset) {
    OpenFile* file = lookup("yctell", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    if (offset == nullptr) return report(VI_FILE_BAD_HANDLE, "yctell", handle, "no place for the offset");
    *offset = file->position;
    return VI_FILE_OK;
}

int32_t ycsize64(uint32_t handle, int64_t* size) {
    OpenFile* file = lookup("ycsize", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    if (size == nullptr) return report(VI_FILE_BAD_HANDLE, "ycsize", handle, "no place for the size");
    struct stat status;
    if (fault()) return system_failure("ycsize", handle, "cannot read the size", 0);
    if (fstat(file->fd, &status) != 0) return system_failure("ycsize", handle, "cannot read the size", errno);
    const int64_t physical = static_cast<int64_t>(status.st_size);
    *size = physical > file->bias ? physical - file->bias : 0;
    return VI_FILE_OK;
}

int32_t ycwriteat64(uint32_t handle, int64_t offset, const void* buffer, int64_t length) {
    OpenFile* file = lookup("ycwriteat", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    return write_at("ycwriteat", handle, *file, offset, buffer, length);
}

int32_t ycreadat64(uint32_t handle, int64_t offset, void* buffer, int64_t length) {
    OpenFile* file = lookup("ycreadat", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    return read_at("ycreadat", handle, *file, offset, buffer, length);
}
}
