/* large_memory.h - large work areas of the processor. */
#ifndef SQLPROC_LARGE_MEMORY_H
#define SQLPROC_LARGE_MEMORY_H

#include <stddef.h>

/* Large work areas (sort chunks and records, block slabs): at least 1 MiB
 * is placed at a 2 MiB boundary and offered huge pages, which spares the
 * page faults and TLB misses of sorting hundreds of megabytes.  Null when
 * memory is exhausted; release with free(). */
void* sql_large_allocate(size_t bytes);

#endif
