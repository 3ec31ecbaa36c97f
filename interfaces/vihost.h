/* vihost.h - services of the host runtime, ordinary C-linkage imports of
 * every loadable module: registration and export, messages, utility files,
 * fill and widen helpers.  (exp, pow and frexp are the C library's.)
 *
 * The host runtime is the shared library libqivhost; a module links against
 * it and its imports are resolved when the module is loaded.
 */
#ifndef VIHOST_H
#define VIHOST_H

#include <stdint.h>

#include "vibridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- registration and export ------------------------------------------ */

/* Registers `data_segment` (a module's VIDSEG) under `module_name` and fills
 * it, the bridge routine pointer at byte 16 included.  Returns 1 (success,
 * the value a library entry hands back to the loader) or 0 when a null
 * segment or name was given. */
int32_t visetupds(void* data_segment, uint32_t instance, uint32_t reason, const char* module_name);

/* Makes the vector of `entry_table` reachable through the bridge under
 * `module` (a second export of the same module replaces the first).
 * Returns 0 on success, -1 for a null or malformed table. */
int32_t viexprt(uint32_t module, const void* entry_table);

/* Withdraws the vector exported under `module`.  Returns 0, or -1 when
 * nothing was exported under it. */
int32_t videprt(uint32_t module);

/* Declares the call shapes (VI_KIND_) of entries 1..count of `module`,
 * kinds[0] being entry 1; VI_KIND_NONE and the entries past count are
 * undeclared, and the bridge (vibridge.h) refuses to call them.  Every
 * module declares its own entries.  The shapes are kept across export and
 * withdrawal.  Returns 0, or -1 for an unknown kind or a count past
 * VI_MAX_VECTOR_WORDS (nothing is changed then). */
int32_t viexkind(uint32_t module, const uint8_t* kinds, int32_t count);

/* The word of entry `entry` of `module`'s vector in *address; returns 0, or a
 * negative VI_BRIDGE_ code when there is no such entry. */
int32_t vientry(uint32_t module, uint32_t entry, uint32_t* address);

/* Test hooks: what the host received at the last registration, and how
 * often a module number was exported. */
typedef struct VISETUPRECORD {
    void* data_segment;
    uint32_t instance;
    uint32_t reason;
    char module_name[16];
    int32_t calls; /* visetupds calls so far */
} VISETUPRECORD;
const VISETUPRECORD* vilastsetup(void);
/* Number of viexprt calls for `module`; the last table in *last_table. */
int32_t viexprtcount(uint32_t module, const void** last_table);

/* ---- messages ----------------------------------------------------------- */

/* Message groups: the host's own messages (1-1 a call between modules
 * failed, 1-2 a utility file operation failed) and the summary module's. */
enum { VI_GROUP_HOST = 1, VI_GROUP_QIVSQXS = 375 };

/* Issues message (group, number) with an optional insert (may be null). */
void ypmout(int32_t group, int32_t number, const char* insert);
/* Issues message (group, number) to the log, with an optional insert. */
void ypmlog(int32_t group, int32_t number, const char* insert);
/* Issues an internal-error message (group, number). */
void yebugm(int32_t group, int32_t number);

/* Kinds of issued messages, as a message sink receives them. */
enum { VI_MSG_OUT = 1, VI_MSG_LOG = 2, VI_MSG_BUG = 3, VI_MSG_HOST = 4 };

/* A message sink receives every message: its kind, group, number, the insert
 * (or null) and the formatted sentence.  The default sink writes the
 * sentence to standard error.  `context` is passed back unchanged. */
typedef void (*VIMSGSINK)(void* context, int32_t kind, int32_t group, int32_t number, const char* insert,
                          const char* text);
/* Installs the process's sink (null restores the default); returns the
 * previous one.  It receives the messages of every thread that has no sink
 * of its own. */
VIMSGSINK vimsgsink(VIMSGSINK sink, void* context, void** previous_context);
/* Installs the calling thread's own sink (null: the thread's messages go to
 * the process's sink again); returns the thread's previous one, null when
 * it had none.  A thread that runs one statement collects that statement's
 * messages here, in the order they were issued. */
VIMSGSINK vimsgthreadsink(VIMSGSINK sink, void* context, void** previous_context);
/* Hands a formatted message to the process's sink: what a thread's sink
 * calls to pass a message on when there was no thread sink before it. */
void vimsgdeliver(int32_t kind, int32_t group, int32_t number, const char* insert, const char* text);

/* The catalogue's sentence for (group, number), with %s standing for the
 * insert; a generic sentence for numbers the catalogue does not know. */
const char* vimsgtext(int32_t group, int32_t number);

/* ---- utility files -------------------------------------------------------- */

/* Utility files are anonymous temporary files: made with O_TMPFILE (or
 * mkstemp and unlink at once), so they vanish when closed or when the
 * process ends.  Every call returns a status: 0 on success, negative on
 * failure after host message 1-2 that names the call and the handle (the
 * processor's SQLXVER turns the status into its verdict).  Positions are
 * 64-bit inside: these calls work at any offset, and runtime/include/
 * vifile.h has the 64-bit calls of our processor. */
enum {
    VI_FILE_OK = 0,
    VI_FILE_BAD_HANDLE = -1, /* not an open utility file, or a bad argument */
    VI_FILE_IO_ERROR = -2,   /* the system call failed (errno logged) */
    VI_FILE_SHORT_READ = -3  /* fewer bytes left than asked for */
};

/* Opens a new utility file; stores its handle (nonzero) in *handle. */
int32_t ycopen(uint32_t* handle);
/* Closes and removes the utility file; a 0 handle is accepted. */
int32_t ycclose(uint32_t handle);
/* Appends (or writes at the current position) `length` bytes. */
int32_t ycwrite(uint32_t handle, const void* buffer, int32_t length);
/* Reads the next `length` bytes in writing order. */
int32_t ycread(uint32_t handle, void* buffer, int32_t length);
/* Moves to byte `offset` (0: the start) for the next read or write. */
int32_t ycpoint(uint32_t handle, int32_t offset);

/* Test hook: the next `count` utility-file calls (opens, reads, writes,
 * positionings) after `skip` successful ones fail with VI_FILE_IO_ERROR
 * (count 0 turns the hook off). */
void ycfailafter(int32_t skip, int32_t count);

/* ---- fill and widen -------------------------------------------------------- */

/* Stores the 8 bytes at `value` unchanged into `count` consecutive doubles
 * at `address` (any alignment). */
void vzbfdi(const void* value, void* address, int32_t count);

/* The double that a numeric stored in `length` bytes at `address` stands
 * for, stored at `result`: a stored numeric of length L (2 <= L <= 8) holds
 * the L most significant bytes of the little-endian double, the missing
 * low-order bytes are zero; any other length gives MISSING_VALUE. */
void vzrftrc(const void* address, int32_t length, void* result);

#ifdef __cplusplus
}
#endif

#endif
