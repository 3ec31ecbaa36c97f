/* spill_file - unnamed temporary files at 64-bit offsets (spill_file.h).
 *
 * The build is 32-bit, so the offset calls are the explicit 64-bit ones
 * (pread64, pwrite64): their off64_t carries offsets past 2 GiB whatever
 * the default off_t is.  Each call asks the fault injector first and fails
 * as the system call would.
 */
#include "spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "processor_internal.h"
#include "vifault.h"

namespace {

// Keeps bytes in a temporary file that has no name, at 64-bit offsets counted from zero. A file is
// opened, then written and read at offsets the caller picks, then closed; its state lies wholly in
// the caller's SqlSpillFile. The first failure sets the failed flag there, and writes and reads
// then return the service status at once until the file is closed or opened anew. Files share only
// this base, which each open copies.
std::atomic<int64_t> test_base{0};

const char* temporary_directory() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

/* Logs the first failure of a file and marks it failed. */
int32_t fail(SqlSpillFile* file, const char* what, const char* action, int error) {
    // An error of 0 means the fault injector struck, so there is no errno text to print.
    if (!file->failed)
        sql_log_error("%s: %s: %s", what, action, error != 0 ? strerror(error) : "injected failure");
    file->failed = 1;
    return SQX_STATUS_SERVICE;
}

}  // namespace

// The structure is overwritten without closing a descriptor in it, so a file that is open must be
// closed first.
int32_t sql_spill_open(SqlSpillFile* file, const char* what) {
    *file = SqlSpillFile{};
    if (vifaulthit(VI_FAULT_FILE)) return fail(file, what, "a temporary file cannot be made", 0);
    const char* dir = temporary_directory();
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC | O_LARGEFILE, 0600);
    if (fd < 0) {
        // Some file systems refuse O_TMPFILE. A named file is then made and unlinked at once, so
        // that only the descriptor keeps it alive.
        std::string name = std::string(dir) + "/sqxspillXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC | O_LARGEFILE);
        if (fd < 0) return fail(file, what, "a temporary file cannot be made", errno);
        unlink(name.c_str());
    }
    // Stored plus one, so that a zeroed structure reads as not open: descriptor 0 is kept as 1.
    file->descriptor = fd + 1;
    file->base = test_base.load(std::memory_order_relaxed);
    return 0;
}

int32_t sql_spill_write(SqlSpillFile* file, int64_t offset, const void* bytes, size_t length,
                        const char* what) {
    if (file->failed) return SQX_STATUS_SERVICE;
    if (file->descriptor == 0 || offset < 0) return fail(file, what, "the temporary file is not open", EBADF);
    if (vifaulthit(VI_FAULT_FILE)) return fail(file, what, "the temporary file cannot be written", 0);
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    // The base shifts only the place in the file. With base 4096, offset 10 lands at 4106, while
    // size still counts from 0.
    int64_t at = file->base + offset;
    size_t left = length;
    while (left > 0) {
        const ssize_t written = pwrite64(file->descriptor - 1, next, left, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(file, what, "the temporary file cannot be written", errno);
        }
        if (written == 0) return fail(file, what, "the temporary file cannot be written", ENOSPC);
        next += written;
        left -= static_cast<size_t>(written);
        at += written;
    }
    // The size is the furthest end written: 50 bytes at offset 100 make it 150, and rewriting
    // offset 0 leaves it there.
    if (offset + static_cast<int64_t>(length) > file->size)
        file->size = offset + static_cast<int64_t>(length);
    return 0;
}

int32_t sql_spill_read(SqlSpillFile* file, int64_t offset, void* bytes, size_t length, const char* what) {
    if (file->failed) return SQX_STATUS_SERVICE;
    if (file->descriptor == 0 || offset < 0) return fail(file, what, "the temporary file is not open", EBADF);
    if (offset + static_cast<int64_t>(length) > file->size)
        return fail(file, what, "a read passes the end of the temporary file", EINVAL);
    if (vifaulthit(VI_FAULT_FILE)) return fail(file, what, "the temporary file cannot be read", 0);
    uint8_t* next = static_cast<uint8_t*>(bytes);
    int64_t at = file->base + offset;
    size_t left = length;
    while (left > 0) {
        const ssize_t got = pread64(file->descriptor - 1, next, left, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(file, what, "the temporary file cannot be read", errno);
        }
        if (got == 0) return fail(file, what, "the temporary file ended early", EIO);
        next += got;
        left -= static_cast<size_t>(got);
        at += got;
    }
    return 0;
}

void sql_spill_close(SqlSpillFile* file) {
    if (file->descriptor != 0) (void)close(file->descriptor - 1);
    *file = SqlSpillFile{};
}

// Files already open keep the base they copied; a negative base counts as 0.
void sql_spill_set_base(int64_t base) { test_base.store(base > 0 ? base : 0, std::memory_order_relaxed); }
