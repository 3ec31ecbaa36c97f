/* sqxsumn - placeholder until the node is written: every operation reports
 * message 513 and fails. */
#include "sqxsmod.h"
#include "vihost.h"

extern "C" int32_t SQXSUMN(int32_t operation, void* node, int32_t status) {
    (void)operation;
    (void)node;
    (void)status;
    yebugm(375, 513);
    return -1;
}
