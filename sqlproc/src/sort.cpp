/* sort - placeholder while the sort node is written. */
#include "processor_internal.h"
namespace {
int32_t sort_node(int32_t operation, SqxSumNode*, int32_t) {
    sql_unhandled_operation("sort", operation);
    return SQX_STATUS_INTERNAL;
}
}  // namespace
SqxSumNodeRoutine sql_sort_routine() { return &sort_node; }
