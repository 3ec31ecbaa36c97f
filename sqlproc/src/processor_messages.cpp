/* processor_messages - the processor's own messages: host message 1-1 with
 * a formatted insert, and the message for an operation a node of ours does
 * not handle.
 *
 * INTERFACE ROUTINES
 *   sql_log_error             message 1-1, insert formatted as by printf
 *   sql_unhandled_operation   message 1-1 naming the node and the code
 */
#include "processor_messages.h"

#include <stdarg.h>
#include <stdio.h>

#include "vihost.h"

void sql_log_error(const char* format, ...) {
    char insert[600];
    va_list args;
    va_start(args, format);
    vsnprintf(insert, sizeof insert, format, args);
    va_end(args);
    ypmlog(VI_GROUP_HOST, 1, insert);
}

void sql_unhandled_operation(const char* node_name, int32_t operation) {
    sql_log_error("the %s node received operation %d, which it does not handle", node_name, operation);
}
