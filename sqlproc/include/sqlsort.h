/* sqlsort.h - the sort node's declarations now live in sort.h (named after
 * sort.cpp); this name stays for the files that still include it. */
#ifndef SQLSORT_H
#define SQLSORT_H
#include "sort.h"
#endif
