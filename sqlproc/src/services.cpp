/* services - the processor's exported vectors: every bound service at its
 * entry index, exported once under module numbers 0x2003b (executor
 * services) and 0x200b5 (sort services), each entry declared a word entry.
 * The summary module declares its own entries' shapes.
 */
#include <stdio.h>

#include <mutex>

#include "services.h"
#include "executor.h"
#include "vihost.h"
#include "viload.h"

namespace {

// Word 0 of each vector holds the vector's own length in words, so service entries begin at index
// 1. The kinds arrays have no such word and are one element shorter.
uint32_t processor_vector[SQX_PROCESSOR_VECTOR_WORDS];
uint32_t sort_vector[SQX_SORT_VECTOR_WORDS];
uint8_t processor_kinds[SQX_PROCESSOR_VECTOR_WORDS - 1];
uint8_t sort_kinds[SQX_SORT_VECTOR_WORDS - 1];
uint8_t processor_segment[VIDSEG_SIZE];
VIENTRYTABLE processor_table, sort_table;

// Keeps the low 32 bits of the address, so an entry is usable only where the code is loaded below
// 4 GB.
uint32_t service_word(VIWORDFN service) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(service));
}

void fill_vectors() {
    processor_vector[0] = SQX_PROCESSOR_VECTOR_WORDS;
    sort_vector[0] = SQX_SORT_VECTOR_WORDS;
// A binding of any module but VI_MODULE_SQLPROC lands in the sort vector. SQXGSOR, entry 5 there,
// fills sort_vector[5] and sort_kinds[4].
#define SQL_FILL(name, module, index, failure)                  \
    if ((module) == VI_MODULE_SQLPROC) {                        \
        processor_vector[index] = service_word(&sqlsvc_##name); \
        processor_kinds[(index)-1] = VI_KIND_WORD;              \
    } else {                                                    \
        sort_vector[index] = service_word(&sqlsvc_##name);      \
        sort_kinds[(index)-1] = VI_KIND_WORD;                   \
    }
    SQX_SERVICE_BINDINGS(SQL_FILL)
#undef SQL_FILL
}

void export_vectors() {
    (void)viexprt(VI_MODULE_SQLPROC, &processor_table);
    (void)viexprt(VI_MODULE_SQLSORT, &sort_table);
}

}  // namespace

// On false the service must return its failure status before it reads args; SQXGSOR does so unless
// count is 2.
bool sql_service_arguments(const char* name, int32_t count, int32_t expected) {
    if (count == expected) return true;
    char insert[120];
    snprintf(insert, sizeof insert, "service %s called with %d argument words instead of %d", name, count,
             expected);
    ypmlog(VI_GROUP_HOST, 1, insert);
    return false;
}

// Concurrent first callers wait here until the exports are done; later calls do nothing.
void sql_processor_start(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        fill_vectors();
        // Both tables share one segment and differ only in their vector.
        processor_table = {sql_pointer_word(processor_segment), sql_pointer_word(processor_vector)};
        sort_table = {sql_pointer_word(processor_segment), sql_pointer_word(sort_vector)};
        (void)visetupds(processor_segment, 0, VI_REASON_PROCESS_ATTACH, "SQLPROC");
        (void)viexkind(VI_MODULE_SQLPROC, processor_kinds, SQX_PROCESSOR_VECTOR_WORDS - 1);
        (void)viexkind(VI_MODULE_SQLSORT, sort_kinds, SQX_SORT_VECTOR_WORDS - 1);
        export_vectors();
    });
}

// Starting first guarantees filled tables; if this is the very first call, the vectors are
// exported twice.
void sql_processor_export_again(void) {
    sql_processor_start();
    export_vectors();
}
