/* spill_file.h - the processor's own temporary files for spilled row
 * blocks and sort runs: unnamed, read and written at 64-bit offsets, so a
 * file may grow past 2 GiB.
 *
 * A file is made with O_TMPFILE in $TMPDIR (or /tmp), falling back to
 * mkstemp and an immediate unlink: it has no name and disappears when it is
 * closed or the process ends.  Reads and writes name their offset (pread and
 * pwrite); nothing keeps a file position.
 *
 * Failures: every call that fails logs one message (host message 1-1
 * naming `what` and the system's reason) and marks the file failed; later
 * calls on a failed file fail without a further message, so one fault is
 * reported once however often the caller retries.
 */
#ifndef SPILL_FILE_H
#define SPILL_FILE_H

#include <stddef.h>
#include <stdint.h>

/* A temporary file; zero-initialised is closed. */
typedef struct SqlSpillFile {
    int32_t descriptor; /* open file + 1; 0 while closed */
    int32_t failed;     /* a call failed: further calls fail silently */
    int64_t base;       /* offset of byte 0 of the caller's view (test hook) */
    int64_t size;       /* bytes written so far past the base (the high-water mark) */
} SqlSpillFile;

/* Opens a new empty file; 0, or -3 with a message naming `what`. */
int32_t sql_spill_open(SqlSpillFile* file, const char* what);
/* Writes `length` bytes at `offset`; 0, or -3 (message once). */
int32_t sql_spill_write(SqlSpillFile* file, int64_t offset, const void* bytes, size_t length,
                        const char* what);
/* Reads `length` bytes at `offset`; a read past the written end fails; 0,
 * or -3 (message once). */
int32_t sql_spill_read(SqlSpillFile* file, int64_t offset, void* bytes, size_t length, const char* what);
/* Closes the file (a closed file is accepted); its bytes are gone. */
void sql_spill_close(SqlSpillFile* file);
/* Whether the file is open. */
inline int sql_spill_is_open(const SqlSpillFile* file) { return file->descriptor != 0; }

/* Test hook: files opened from now on place their byte 0 at `base` (0:
 * the start), so that little data crosses a large offset such as 2^31.
 * The skipped bytes are a hole, not written. */
void sql_spill_set_base(int64_t base);

#endif
