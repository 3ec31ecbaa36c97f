/* vibridge.h - the host's module bridge: module numbers, the summary
 * module's entry numbers, data segment slot, and the call shapes of
 * exported entries.
 *
 * Every call from one module of the SQL processor into another goes through
 * the bridge routine whose address the host stores in the caller's data
 * segment at byte 16.  The bridge runs entry k of the vector that the
 * callee exported with viexprt through the entry's own function type, so no
 * call ever goes through a mismatched signature:
 *
 *   VI_KIND_WORD  uint32_t entry(const uint32_t* args, int32_t count)
 *                 every service of the processor is defined this way; a
 *                 typed caller packs its 32-bit arguments into args.
 *   VI_KIND_VOID  void entry(void)                       (e.g. SQXSD)
 *   VI_KIND_NODE  int32_t entry(int32_t op, void* node, int32_t status)
 *                 a node routine (SQXSUMG, SQXSUMN).
 *
 * Each module declares the shapes of its own entries with viexkind.  The
 * bridge refuses, with a logged error, a call of an entry whose shape
 * nobody declared.
 *
 * A caller that calls one entry often resolves it once (viresolve) and
 * calls through the slot (vicallnode, vicallword): one load and the typed
 * call, no search.  A slot follows export and withdrawal of its module.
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

/* Entry numbers of the summary module's vector (module VI_MODULE_QIVSQXS). */
enum {
    VI_QIVSQXS_SQXSD = 1,   /* withdraws the module's vector */
    VI_QIVSQXS_SQXSUMG = 2, /* the grouped summary node */
    VI_QIVSQXS_SQXSUMN = 3, /* the ungrouped summary node */
    VI_QIVSQXS_ENTRIES = 3
};

/* Call shapes of exported entries; 0 is an entry nobody declared. */
enum { VI_KIND_NONE = 0, VI_KIND_WORD = 1, VI_KIND_VOID = 2, VI_KIND_NODE = 3 };

/* Results of the bridge routine itself (not of the entry it runs). */
enum {
    VI_BRIDGE_OK = 0,
    VI_BRIDGE_UNKNOWN_MODULE = -1, /* no table exported, or withdrawn */
    VI_BRIDGE_UNKNOWN_ENTRY = -2,  /* index 0, past the vector, or a null word */
    VI_BRIDGE_BAD_ARGUMENTS = -3,  /* argument count does not fit the entry's kind */
    VI_BRIDGE_UNDECLARED = -4      /* nobody declared the entry's call shape */
};

typedef uint32_t (*VIWORDFN)(const uint32_t* args, int32_t count);
typedef void (*VIVOIDFN)(void);
typedef int32_t (*VINODEFN)(int32_t operation, void* node, int32_t status);

/* The bridge routine: runs entry `entry` of module `module` with `count`
 * argument words and stores the entry's result word in *result (0 for a
 * VI_KIND_VOID entry).  Returns VI_BRIDGE_OK, or a negative VI_BRIDGE_ code
 * after logging message 1-1 that names the module and entry; *result is
 * then left untouched. */
typedef int32_t (*VIBRIDGEFN)(uint32_t module, uint32_t entry, const uint32_t* args, int32_t count,
                              uint32_t* result);

/* Byte offset of the bridge routine pointer in a module's data segment,
 * and the segment's size. */
#define VIDSEG_GVIBRGG_OFFSET 16
#define VIDSEG_SIZE 180

/* Words of an exported entry table: data segment address, then the vector
 * (word 0: number of words including itself; words 1..n-1: entry addresses). */
typedef struct VIENTRYTABLE {
    uint32_t data_segment; /* address of the module's data segment */
    uint32_t vector;       /* address of the entry vector */
} VIENTRYTABLE;

/* Vectors of at most this many words can be exported. */
enum { VI_MAX_VECTOR_WORDS = 1024 };

/* A resolved entry: its address word (0 while the module's vector is not
 * exported or has no such entry) and its declared shape.  The host keeps
 * slots for the life of the process and writes word and kind atomically. */
typedef struct VIENTRYSLOT {
    uint32_t word;   /* the entry's address; 0: not reachable now */
    uint8_t kind;    /* VI_KIND_ */
    uint32_t module; /* what the slot resolves, for messages */
    uint32_t entry;
} VIENTRYSLOT;

/* The slot of (module, entry): never null for 1 <= entry <
 * VI_MAX_VECTOR_WORDS, also before the module exports anything. */
const VIENTRYSLOT* viresolve(uint32_t module, uint32_t entry);
/* The bridge routine run for a slot (it logs why a call cannot be made). */
int32_t vibridge(uint32_t module, uint32_t entry, const uint32_t* args, int32_t count, uint32_t* result);

/* Calls a node entry through its slot; as vibridge, without the search. */
static inline int32_t vicallnode(const VIENTRYSLOT* slot, int32_t operation, void* node, int32_t status,
                                 int32_t* result) {
    const uint32_t word = __atomic_load_n(&slot->word, __ATOMIC_ACQUIRE);
    if (word != 0 && __atomic_load_n(&slot->kind, __ATOMIC_RELAXED) == VI_KIND_NODE) {
        *result = ((VINODEFN)(uintptr_t)word)(operation, node, status);
        return VI_BRIDGE_OK;
    }
    const uint32_t args[3] = {(uint32_t)operation, (uint32_t)(uintptr_t)node, (uint32_t)status};
    uint32_t word_result = 0;
    const int32_t called = vibridge(slot->module, slot->entry, args, 3, &word_result);
    if (called == VI_BRIDGE_OK) *result = (int32_t)word_result;
    return called;
}

/* Calls a word entry through its slot; as vibridge, without the search. */
static inline int32_t vicallword(const VIENTRYSLOT* slot, const uint32_t* args, int32_t count,
                                 uint32_t* result) {
    const uint32_t word = __atomic_load_n(&slot->word, __ATOMIC_ACQUIRE);
    if (word != 0 && __atomic_load_n(&slot->kind, __ATOMIC_RELAXED) == VI_KIND_WORD) {
        *result = ((VIWORDFN)(uintptr_t)word)(args, count);
        return VI_BRIDGE_OK;
    }
    return vibridge(slot->module, slot->entry, args, count, result);
}

#ifdef __cplusplus
}
#endif

#endif
