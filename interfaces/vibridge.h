/* vibridge.h - the host's module bridge: module numbers, data segment slot,
 * and the call shapes of exported entries.
 *
 * Every call from one module of the SQL processor into another goes through
 * the bridge routine whose address the host stores in the caller's data
 * segment at byte 16.  The bridge looks up entry k of the vector that the
 * callee exported with viexprt and calls it through the entry's own function
 * type, so no call ever goes through a mismatched signature:
 *
 *   VI_KIND_WORD  uint32_t entry(const uint32_t* args, int32_t count)
 *                 every service of the processor is defined this way; a
 *                 typed caller packs its 32-bit arguments into args.
 *   VI_KIND_VOID  void entry(void)                       (e.g. SQXSD)
 *   VI_KIND_NODE  int32_t entry(int32_t op, void* node, int32_t status)
 *                 a node routine (SQXSUMG, SQXSUMN).
 *
 * A module declares the kinds of its entries with viexkind before or after
 * exporting; entries without a declared kind are VI_KIND_WORD.
 */
#ifndef VIBRIDGE_H
#define VIBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers of the SQL processor. */
enum {
    VI_MODULE_QIVSQXS = 0x2003a, /* the summary module */
    VI_MODULE_SQLPROC = 0x2003b, /* executor services */
    VI_MODULE_SQLSORT = 0x200b5  /* sort services (SQXGSOR) */
};

/* Call shapes of exported entries. */
enum { VI_KIND_WORD = 0, VI_KIND_VOID = 1, VI_KIND_NODE = 2 };

/* Results of the bridge routine itself (not of the entry it runs). */
enum {
    VI_BRIDGE_OK = 0,
    VI_BRIDGE_UNKNOWN_MODULE = -1, /* no table exported, or withdrawn */
    VI_BRIDGE_UNKNOWN_ENTRY = -2,  /* index 0, past the vector, or a null word */
    VI_BRIDGE_BAD_ARGUMENTS = -3   /* argument count does not fit the entry's kind */
};

typedef uint32_t (*VIWORDFN)(const uint32_t* args, int32_t count);
typedef void (*VIVOIDFN)(void);
typedef int32_t (*VINODEFN)(int32_t operation, void* node, int32_t status);

/* The bridge routine: runs entry `entry` of module `module` with `count`
 * argument words and stores the entry's result word in *result (0 for a
 * VI_KIND_VOID entry).  Returns VI_BRIDGE_OK, or a negative VI_BRIDGE_ code
 * after logging an error that names the module and entry; *result is then
 * left untouched. */
typedef int32_t (*VIBRIDGEFN)(uint32_t module, uint32_t entry, const uint32_t* args, int32_t count,
                              uint32_t* result);

/* Byte offset of the bridge routine pointer in a module's data segment. */
#define VIDSEG_GVIBRGG_OFFSET 16

/* Words of an exported entry table: data segment address, then the vector
 * (word 0: number of words including itself; words 1..n-1: entry addresses). */
typedef struct VIENTRYTABLE {
    uint32_t data_segment; /* address of the module's data segment */
    uint32_t vector;       /* address of the entry vector */
} VIENTRYTABLE;

#ifdef __cplusplus
}
#endif

#endif
