/* services.h - the processor's exported services, each a VI_KIND_WORD entry
 * uint32_t sqlsvc_NAME(const uint32_t* args, int32_t count) that unpacks its
 * 32-bit arguments in the order of the typed call (interfaces/sqxsvc.h).
 */
#ifndef SQLPROC_SERVICES_H
#define SQLPROC_SERVICES_H

#include <stdint.h>

#include "sqxsvc.h"

#define SQL_DECLARE_SERVICE(name, module, index, failure) \
    extern "C" uint32_t sqlsvc_##name(const uint32_t* args, int32_t count);
SQX_SERVICE_BINDINGS(SQL_DECLARE_SERVICE)
#undef SQL_DECLARE_SERVICE

/* Logs that a service was called with the wrong number of argument words. */
bool sql_service_arguments(const char* name, int32_t count, int32_t expected);

#endif
