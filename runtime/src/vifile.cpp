/* vifile - utility files: anonymous temporary files for rows that a query
 * keeps aside (the ungrouped remerge's detail rows, spilled row blocks).
 *
 * A file is made with O_TMPFILE in $TMPDIR (or /tmp), falling back to
 * mkstemp with an immediate unlink, so it has no name and disappears when it
 * is closed or the process ends.  Handles are small positive numbers into
 * a table.  Every failure is logged (host message 1-2) and returned as a
 * negative status.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vihost.h"

namespace {

std::vector<int>& file_table() {
    static std::vector<int> table; /* handle h is table[h - 1]; -1 when closed */
    return table;
}

int32_t fail_skip = 0, fail_count = 0;

bool injected_failure() {
    if (fail_count <= 0) return false;
    if (fail_skip > 0) {
        --fail_skip;
        return false;
    }
    --fail_count;
    return true;
}

int32_t report(const char* what, int error) {
    char insert[200];
    snprintf(insert, sizeof insert, "%s: %s", what, error ? strerror(error) : "injected failure");
    ypmlog(1, 2, insert);
    return VI_FILE_IO_ERROR;
}

int descriptor(uint32_t handle) {
    auto& table = file_table();
    if (handle == 0 || handle > table.size()) return -1;
    return table[handle - 1];
}

const char* temporary_directory() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

extern "C" {

void ycfailafter(int32_t skip, int32_t count) {
    fail_skip = skip;
    fail_count = count;
}

int32_t ycopen(uint32_t* handle) {
    if (handle == nullptr) return VI_FILE_BAD_HANDLE;
    if (injected_failure()) return report("cannot create a utility file", 0);
    const std::string dir = temporary_directory();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dir + "/qivutilXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return report("cannot create a utility file", errno);
        unlink(name.c_str());
    }
    auto& table = file_table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] < 0) {
            table[i] = fd;
            *handle = static_cast<uint32_t>(i + 1);
            return VI_FILE_OK;
        }
    }
    table.push_back(fd);
    *handle = static_cast<uint32_t>(table.size());
    return VI_FILE_OK;
}

int32_t ycclose(uint32_t handle) {
    if (handle == 0) return VI_FILE_OK;
    const int fd = descriptor(handle);
    if (fd < 0) return VI_FILE_BAD_HANDLE;
    file_table()[handle - 1] = -1;
    if (close(fd) != 0) return report("cannot close a utility file", errno);
    return VI_FILE_OK;
}

int32_t ycwrite(uint32_t handle, const void* buffer, int32_t length) {
    const int fd = descriptor(handle);
    if (fd < 0 || length < 0) return VI_FILE_BAD_HANDLE;
    if (injected_failure()) return report("cannot write a utility file", 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t written = write(fd, bytes, static_cast<size_t>(length));
        if (written < 0) {
            if (errno == EINTR) continue;
            return report("cannot write a utility file", errno);
        }
        bytes += written;
        length -= static_cast<int32_t>(written);
    }
    return VI_FILE_OK;
}

int32_t ycread(uint32_t handle, void* buffer, int32_t length) {
    const int fd = descriptor(handle);
    if (fd < 0 || length < 0) return VI_FILE_BAD_HANDLE;
    if (injected_failure()) return report("cannot read a utility file", 0);
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = read(fd, bytes, static_cast<size_t>(length));
        if (got < 0) {
            if (errno == EINTR) continue;
            return report("cannot read a utility file", errno);
        }
        if (got == 0) return VI_FILE_SHORT_READ;
        bytes += got;
        length -= static_cast<int32_t>(got);
    }
    return VI_FILE_OK;
}

int32_t ycpoint(uint32_t handle, int32_t offset) {
    const int fd = descriptor(handle);
    if (fd < 0 || offset < 0) return VI_FILE_BAD_HANDLE;
    if (injected_failure()) return report("cannot position a utility file", 0);
    if (lseek(fd, offset, SEEK_SET) < 0) return report("cannot position a utility file", errno);
    return VI_FILE_OK;
}
}
