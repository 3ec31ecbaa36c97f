/* processor_messages.h - the processor's own messages (host group 1). */
#ifndef SQLPROC_PROCESSOR_MESSAGES_H
#define SQLPROC_PROCESSOR_MESSAGES_H

#include <stdint.h>

/* Logs host message 1-1 with a formatted insert. */
void sql_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Logs an operation code a processor node does not handle. */
void sql_unhandled_operation(const char* node_name, int32_t operation);

#endif
