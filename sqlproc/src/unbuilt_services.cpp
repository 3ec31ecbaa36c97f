/* unbuilt_services - services not written yet: each logs an internal error
 * naming itself and returns its failure result.  An entry leaves this file
 * when its real implementation is written. */
#include "services.h"
#include "vihost.h"

namespace {
[[maybe_unused]] uint32_t unbuilt(const char* name, uint32_t failure) {
    ypmlog(1, 1, name);
    return failure;
}
}  // namespace

extern "C" {
}
