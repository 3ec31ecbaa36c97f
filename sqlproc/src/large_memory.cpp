/* large_memory - work areas of a megabyte or more (sort chunks and
 * records, block slabs), placed at a 2 MiB boundary and offered huge pages.
 *
 * INTERFACE ROUTINES
 *   sql_large_allocate   a large work area, released with free()
 */
#include "large_memory.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "vifault.h"

void* sql_large_allocate(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    if (vifaulthit(VI_FAULT_ALLOC)) return nullptr;
    if (bytes < (size_t{1} << 20)) return malloc(bytes > 0 ? bytes : 1);
    const size_t rounded = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (rounded < bytes) return nullptr;
    void* memory = nullptr;
    if (posix_memalign(&memory, HUGE_PAGE, rounded) != 0) return nullptr;
    (void)madvise(memory, rounded, MADV_HUGEPAGE); /* advice only: fine when refused */
    return memory;
}
