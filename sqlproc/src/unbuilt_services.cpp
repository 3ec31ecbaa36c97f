/* unbuilt_services - services not written yet: each logs an internal error
 * naming itself and returns its failure result.  An entry leaves this file
 * when its real implementation is written. */
#include "services.h"
#include "vihost.h"

namespace {
uint32_t unbuilt(const char* name, uint32_t failure) {
    ypmlog(1, 1, name);
    return failure;
}
}  // namespace

extern "C" {
uint32_t sqlsvc_SQXBINI(const uint32_t*, int32_t) { return unbuilt("SQXBINI is not built yet", 0u); }
uint32_t sqlsvc_SQXBNOT(const uint32_t*, int32_t) { return unbuilt("SQXBNOT is not built yet", 0xFFFFFFFFu); }
uint32_t sqlsvc_SQXBPNT(const uint32_t*, int32_t) { return unbuilt("SQXBPNT is not built yet", 0u); }
uint32_t sqlsvc_SQXBR1(const uint32_t*, int32_t) { return unbuilt("SQXBR1 is not built yet", 0u); }
uint32_t sqlsvc_SQXBRNX(const uint32_t*, int32_t) { return unbuilt("SQXBRNX is not built yet", 0u); }
uint32_t sqlsvc_SQXBTRM(const uint32_t*, int32_t) { return unbuilt("SQXBTRM is not built yet", 0u); }
uint32_t sqlsvc_SQXBW1(const uint32_t*, int32_t) { return unbuilt("SQXBW1 is not built yet", 0u); }
uint32_t sqlsvc_SQXBWNX(const uint32_t*, int32_t) { return unbuilt("SQXBWNX is not built yet", 0u); }
uint32_t sqlsvc_SQXBWRT(const uint32_t*, int32_t) { return unbuilt("SQXBWRT is not built yet", 0u); }
uint32_t sqlsvc_SQXGSOR(const uint32_t*, int32_t) { return unbuilt("SQXGSOR is not built yet", 0xFFFFFFFDu); }
}
