/* sqxsumg - placeholder until the node is written: every operation reports
 * message 510 and fails. */
#include "sqxsmod.h"
#include "vihost.h"

extern "C" int32_t SQXSUMG(int32_t operation, void* node, int32_t status) {
    (void)operation;
    (void)node;
    (void)status;
    yebugm(375, 510);
    return -1;
}
