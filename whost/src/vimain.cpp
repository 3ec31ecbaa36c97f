/* vimain - the library entry of the module.
 *
 * The loader calls vidllinit(instance, reason, reserved) once the library is
 * mapped; it registers the module's data segment under the module name and
 * hands the host's result back.  The reserved word is not passed on.
 */
#include "sqxsmod.h"
#include "vihost.h"

extern "C" __attribute__((visibility("default"))) int32_t vidllinit(uint32_t instance, uint32_t reason,
                                                                    uint32_t reserved) {
    (void)reserved;
    return visetupds(VIDSEG, instance, reason, SQXS_MODULE_NAME);
}
