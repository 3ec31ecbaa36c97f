/* vifile.h - what our processor uses of the utility files beyond the
 * module's calls (interfaces/vihost.h): 64-bit offsets and sizes, reads and
 * writes at an offset, and the test hooks.
 *
 * A utility file's offsets and sizes are 64-bit throughout; the module's
 * ycwrite, ycread and ycpoint keep their 32-bit arguments and work at any
 * position.  Every call returns a VI_FILE_ status; every failure issues
 * host message 1-2 naming the call, the handle and what went wrong, so a
 * negative status always comes with a message.  Different handles may be
 * used from different threads at once; one handle belongs to one thread at
 * a time.
 */
#ifndef VIFILE_H
#define VIFILE_H

#include <stdint.h>

#include "vihost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Moves to byte `offset` (>= 0) for the next ycread or ycwrite. */
int32_t ycpoint64(uint32_t handle, int64_t offset);
/* The current position in *offset. */
int32_t yctell64(uint32_t handle, int64_t* offset);
/* The file's size in bytes in *size. */
int32_t ycsize64(uint32_t handle, int64_t* size);
/* Writes `length` bytes at byte `offset`; the position is not used or
 * moved.  A write past the end leaves a hole that reads as zeros. */
int32_t ycwriteat64(uint32_t handle, int64_t offset, const void* buffer, int64_t length);
/* Reads `length` bytes at byte `offset`; VI_FILE_SHORT_READ when the file
 * ends before.  The position is not used or moved. */
int32_t ycreadat64(uint32_t handle, int64_t offset, void* buffer, int64_t length);

/* Test hook: files opened from now on keep their byte 0 at byte `bias` of
 * the underlying file (0 turns it off), so a test passes 2 GiB or 4 GiB of
 * real file offsets with a few bytes.  Offsets seen by callers are
 * unchanged. */
void ycoffsetbias(int64_t bias);

/* Utility files open now (a test sees that nothing was left open). */
int32_t ycopencount(void);

#ifdef __cplusplus
}
#endif

#endif
