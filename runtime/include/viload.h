/* viload.h - the host's loader: opens a module library, runs its library
 * entry and its main entry. */
#ifndef VILOAD_H
#define VILOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reason code of the library entry when a process attaches. */
enum { VI_REASON_PROCESS_ATTACH = 1 };

/* A loaded module. */
typedef struct VILOADED {
    void* library;                /* dlopen handle */
    int32_t init_result;          /* what vidllinit returned */
    const uint8_t* control_block; /* the module's MCB_<name> */
} VILOADED;

/* Opens the library at `path`, calls vidllinit(instance, process attach,
 * reserved), finds MCB_<module_name>, takes the main entry from its byte 16
 * and calls it.  Returns 0, or -1 with a message in `error` (size bytes). */
int32_t viload(const char* path, const char* module_name, VILOADED* loaded, char* error, int32_t size);

/* Closes a library opened by viload. */
void viunload(VILOADED* loaded);

/* The default path of the summary module next to the running program:
 * <dir of executable>/../lib/libqivsqxs.so, or $QIVSQXS_LIBRARY when set. */
const char* vimodulepath(void);

#ifdef __cplusplus
}
#endif

#endif
