/* vifile - utility files: anonymous temporary files for rows that a query
 * keeps aside (the ungrouped remerge's detail rows, spilled row blocks, the
 * sort's runs).
 *
 * A file is made with O_TMPFILE in $TMPDIR (or /tmp), falling back to
 * mkstemp with an immediate unlink, so it has no name and disappears when it
 * is closed or the process ends.  Handles are small positive numbers into
 * a table of open files, each with its own 64-bit position; the bytes move
 * with pread and pwrite at that position, so the descriptor's own offset is
 * never used and offsets past 2 GiB work in this 32-bit build.
 *
 * Small calls are buffered per file, since the ungrouped remerge writes and
 * reads one row per call: consecutive small writes gather in the file's
 * buffer until it is full or another kind of call comes, and a small read
 * that continues the previous read fills the buffer ahead.  Every other
 * call goes to the file directly, after the buffered writes.
 *
 * Every failure (a bad handle or argument, a short read, a failed system
 * call, an injected fault) is logged as host message 1-2 and returned as a
 * negative status.  A buffered write that later fails to reach the file is
 * reported by the call that flushes it.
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
#include <new>
#include <string>
#include <vector>

#include "vifault.h"
#include "vihost.h"

static_assert(sizeof(off_t) == 8, "utility files need 64-bit file offsets");

namespace {

constexpr int32_t BUFFER_BYTES = 32 * 1024;
/* Calls of fewer bytes than this are buffered. */
constexpr int32_t SMALL_CALL = 4096;

enum BufferMode { BUFFER_EMPTY = 0, BUFFER_WRITING = 1, BUFFER_READING = 2 };

struct OpenFile {
    int fd = -1;               /* -1 while the handle is free */
    int64_t position = 0;      /* next byte of ycread and ycwrite */
    int64_t bias = 0;          /* byte 0 of the file in the descriptor's offsets */
    int64_t last_read_end = 0; /* where the previous ycread ended */
    uint8_t* buffer = nullptr; /* BUFFER_BYTES, made at the first small call */
    int32_t mode = BUFFER_EMPTY;
    int64_t buffer_start = 0;  /* file offset of buffer[0] */
    int32_t buffer_filled = 0; /* bytes of the buffer in use */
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

/* The offset bias of new files: set by ycoffsetbias, or at the first open
 * from $SQXSUM_FILE_OFFSET_BIAS (a decimal byte count). */
std::atomic<int64_t> offset_bias{-1};

int64_t current_bias() {
    int64_t bias = offset_bias.load(std::memory_order_relaxed);
    if (bias >= 0) return bias;
    const char* text = getenv("SQXSUM_FILE_OFFSET_BIAS");
    const long long configured = text != nullptr ? atoll(text) : 0;
    int64_t expected = -1;
    offset_bias.compare_exchange_strong(expected, configured > 0 ? configured : 0);
    return offset_bias.load(std::memory_order_relaxed);
}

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

/* Checks a call's bytes: a length of 0 or more, a buffer when there are
 * bytes, and an offset range inside 64 bits after the bias.  0 or the
 * status after its message. */
int32_t check_range(const char* call, uint32_t handle, const OpenFile& file, int64_t offset,
                    const void* buffer, int64_t length) {
    if (length < 0)
        return report(VI_FILE_BAD_HANDLE, call, handle, "negative length %lld",
                      static_cast<long long>(length));
    if (length > 0 && buffer == nullptr) return report(VI_FILE_BAD_HANDLE, call, handle, "no buffer");
    if (offset < 0 || offset > INT64_MAX - file.bias - length)
        return report(VI_FILE_BAD_HANDLE, call, handle,
                      "%lld bytes at byte %lld are outside the file's range", static_cast<long long>(length),
                      static_cast<long long>(offset));
    return VI_FILE_OK;
}

/* Writes all bytes at `offset` (the range is checked). */
int32_t write_through(const char* call, uint32_t handle, const OpenFile& file, int64_t offset,
                      const uint8_t* bytes, int64_t length) {
    off_t at = static_cast<off_t>(file.bias + offset);
    while (length > 0) {
        if (vifaulthit(VI_FAULT_FILE)) return system_failure(call, handle, "cannot write", 0);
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

/* Reads up to `length` bytes at `offset` (the range is checked); the bytes
 * read in *got, fewer only at the end of the file. */
int32_t read_through(const char* call, uint32_t handle, const OpenFile& file, int64_t offset, uint8_t* bytes,
                     int64_t length, int64_t* got) {
    off_t at = static_cast<off_t>(file.bias + offset);
    *got = 0;
    while (*got < length) {
        if (vifaulthit(VI_FAULT_FILE)) return system_failure(call, handle, "cannot read", 0);
        const int64_t left = length - *got;
        const size_t piece = left > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(left);
        const ssize_t n = pread(file.fd, bytes + *got, piece, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(call, handle, "cannot read", errno);
        }
        if (n == 0) break;
        *got += n;
        at += n;
    }
    return VI_FILE_OK;
}

int32_t short_read(const char* call, uint32_t handle, int64_t offset, int64_t asked, int64_t got) {
    return report(VI_FILE_SHORT_READ, call, handle, "%lld bytes asked at byte %lld, the file ends after %lld",
                  static_cast<long long>(asked), static_cast<long long>(offset), static_cast<long long>(got));
}

/* Writes the buffered bytes out; a read buffer is dropped. */
int32_t flush(const char* call, uint32_t handle, OpenFile& file) {
    const int32_t mode = file.mode;
    const int32_t filled = file.buffer_filled;
    file.mode = BUFFER_EMPTY;
    file.buffer_filled = 0;
    if (mode != BUFFER_WRITING || filled == 0) return VI_FILE_OK;
    return write_through(call, handle, file, file.buffer_start, file.buffer, filled);
}

/* The file's buffer, made on first use; null when memory is short (the
 * calls then go to the file directly). */
uint8_t* file_buffer(OpenFile& file) {
    if (file.buffer == nullptr && !vifaulthit(VI_FAULT_ALLOC))
        file.buffer = static_cast<uint8_t*>(malloc(BUFFER_BYTES));
    return file.buffer;
}

int32_t write_at(const char* call, uint32_t handle, OpenFile& file, int64_t offset, const void* buffer,
                 int64_t length, bool may_buffer) {
    const int32_t checked = check_range(call, handle, file, offset, buffer, length);
    if (checked != VI_FILE_OK) return checked;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (file.mode == BUFFER_WRITING && offset == file.buffer_start + file.buffer_filled &&
        length <= BUFFER_BYTES - file.buffer_filled && may_buffer && length < SMALL_CALL) {
        memcpy(file.buffer + file.buffer_filled, bytes, static_cast<size_t>(length));
        file.buffer_filled += static_cast<int32_t>(length);
        return VI_FILE_OK;
    }
    const int32_t flushed = flush(call, handle, file);
    if (flushed != VI_FILE_OK) return flushed;
    if (may_buffer && length < SMALL_CALL && file_buffer(file) != nullptr) {
        memcpy(file.buffer, bytes, static_cast<size_t>(length));
        file.mode = BUFFER_WRITING;
        file.buffer_start = offset;
        file.buffer_filled = static_cast<int32_t>(length);
        return VI_FILE_OK;
    }
    return write_through(call, handle, file, offset, bytes, length);
}

int32_t read_at(const char* call, uint32_t handle, OpenFile& file, int64_t offset, void* buffer,
                int64_t length, bool may_buffer) {
    const int32_t checked = check_range(call, handle, file, offset, buffer, length);
    if (checked != VI_FILE_OK) return checked;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    if (file.mode == BUFFER_READING && offset >= file.buffer_start &&
        offset < file.buffer_start + file.buffer_filled) {
        const int64_t skip = offset - file.buffer_start;
        const int64_t cached = file.buffer_filled - skip;
        done = cached < length ? cached : length;
        memcpy(bytes, file.buffer + skip, static_cast<size_t>(done));
        if (done == length) return VI_FILE_OK;
    }
    const int32_t flushed = flush(call, handle, file);
    if (flushed != VI_FILE_OK) return flushed;
    const int64_t at = offset + done, left = length - done;
    int64_t got = 0;
    if (may_buffer && left < SMALL_CALL && file_buffer(file) != nullptr) {
        const int32_t filled = read_through(call, handle, file, at, file.buffer, BUFFER_BYTES, &got);
        if (filled != VI_FILE_OK) return filled;
        file.mode = BUFFER_READING;
        file.buffer_start = at;
        file.buffer_filled = static_cast<int32_t>(got);
        if (got > left) got = left;
        memcpy(bytes + done, file.buffer, static_cast<size_t>(got));
    } else {
        const int32_t read = read_through(call, handle, file, at, bytes + done, left, &got);
        if (read != VI_FILE_OK) return read;
    }
    if (got < left) return short_read(call, handle, offset, length, done + got);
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
    if (injected_failure() || vifaulthit(VI_FAULT_FILE))
        return system_failure("ycopen", 0, "cannot create a utility file", 0);
    const std::string dir = temporary_directory();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dir + "/qivutilXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return system_failure("ycopen", 0, "cannot create a utility file", errno);
        unlink(name.c_str());
    }
    const int64_t bias = current_bias();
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
        entry = new (std::nothrow) OpenFile;
        bool kept = false;
        if (entry != nullptr) {
            try {
                table.files.push_back(entry);
                kept = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!kept) {
            delete entry;
            close(fd);
            return report(VI_FILE_IO_ERROR, "ycopen", 0, "no memory for the table of utility files");
        }
    }
    entry->fd = fd;
    entry->position = 0;
    entry->bias = bias;
    entry->last_read_end = 0;
    entry->mode = BUFFER_EMPTY;
    entry->buffer_filled = 0;
    ++table.open;
    *handle = static_cast<uint32_t>(index + 1);
    return VI_FILE_OK;
}

int32_t ycclose(uint32_t handle) {
    if (handle == 0) return VI_FILE_OK;
    OpenFile* file = lookup("ycclose", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    /* The file is released even when its last bytes or the close fail.
     * ycfailafter counts the calls that move data, not the close. */
    const int32_t flushed = flush("ycclose", handle, *file);
    free(file->buffer);
    file->buffer = nullptr;
    const int fd = file->fd;
    {
        FileTable& table = file_table();
        std::lock_guard<std::mutex> guard(table.lock);
        file->fd = -1;
        --table.open;
    }
    const bool injected = vifaulthit(VI_FAULT_FILE) != 0;
    if (close(fd) != 0 || injected) {
        const int error = injected ? 0 : errno;
        return flushed != VI_FILE_OK ? flushed : system_failure("ycclose", handle, "cannot close", error);
    }
    return flushed;
}

int32_t ycwrite(uint32_t handle, const void* buffer, int32_t length) {
    OpenFile* file = lookup("ycwrite", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    if (length >= 0 && injected_failure()) return system_failure("ycwrite", handle, "cannot write", 0);
    const int32_t written = write_at("ycwrite", handle, *file, file->position, buffer, length, true);
    if (written == VI_FILE_OK) file->position += length;
    return written;
}

int32_t ycread(uint32_t handle, void* buffer, int32_t length) {
    OpenFile* file = lookup("ycread", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    if (length >= 0 && injected_failure()) return system_failure("ycread", handle, "cannot read", 0);
    /* Only a read that continues the previous one reads ahead. */
    const bool sequential = file->position == file->last_read_end;
    const int32_t got = read_at("ycread", handle, *file, file->position, buffer, length, sequential);
    if (got == VI_FILE_OK) {
        file->position += length;
        file->last_read_end = file->position;
    }
    return got;
}

int32_t ycpoint(uint32_t handle, int32_t offset) { return ycpoint64(handle, offset); }

int32_t ycpoint64(uint32_t handle, int64_t offset) {
    OpenFile* file = lookup("ycpoint", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    if (offset < 0 || offset > INT64_MAX - file->bias)
        return report(VI_FILE_BAD_HANDLE, "ycpoint", handle, "byte %lld is outside the file's range",
                      static_cast<long long>(offset));
    if (injected_failure() || vifaulthit(VI_FAULT_FILE))
        return system_failure("ycpoint", handle, "cannot position", 0);
    file->position = offset;
    if (offset == 0) file->last_read_end = 0; /* a rewind: reading from the start is sequential */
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
    if (injected_failure()) return system_failure("ycsize", handle, "cannot read the size", 0);
    const int32_t flushed = flush("ycsize", handle, *file);
    if (flushed != VI_FILE_OK) return flushed;
    struct stat status;
    if (vifaulthit(VI_FAULT_FILE)) return system_failure("ycsize", handle, "cannot read the size", 0);
    if (fstat(file->fd, &status) != 0) return system_failure("ycsize", handle, "cannot read the size", errno);
    const int64_t physical = static_cast<int64_t>(status.st_size);
    *size = physical > file->bias ? physical - file->bias : 0;
    return VI_FILE_OK;
}

int32_t ycwriteat64(uint32_t handle, int64_t offset, const void* buffer, int64_t length) {
    OpenFile* file = lookup("ycwriteat", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    return write_at("ycwriteat", handle, *file, offset, buffer, length, false);
}

int32_t ycreadat64(uint32_t handle, int64_t offset, void* buffer, int64_t length) {
    OpenFile* file = lookup("ycreadat", handle);
    if (file == nullptr) return VI_FILE_BAD_HANDLE;
    return read_at("ycreadat", handle, *file, offset, buffer, length, false);
}
}
