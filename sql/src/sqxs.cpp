/* sqxs - the module's main, init and termination entries.
 *
 * U_MAIN_QIVSQXS (named by the control block) and SQXSI export the entry
 * table under module number 0x2003a; SQXSD (entry 1) withdraws it.  The
 * results of export and withdrawal are not examined.
 */
#include "sqxsmod.h"
#include "vihost.h"

extern "C" {

const char SQXS_MODULE_NAME[8] = "QIVSQXS";

void U_MAIN_QIVSQXS(void) { (void)viexprt(SQXS_MODULE_NUMBER, SQXSTBL); }

void SQXSI(void) { (void)viexprt(SQXS_MODULE_NUMBER, SQXSTBL); }

void SQXSD(void) { (void)videprt(SQXS_MODULE_NUMBER); }
}
