/* sqxs - the module's main, init and termination entries.
 *
 * U_MAIN_QIVSQXS (named by the control block) and SQXSI declare the call
 * shapes of the module's three entries and export the entry table under
 * module number 0x2003a; SQXSD (entry 1) withdraws it.  The results of
 * declaration, export and withdrawal are not examined.
 */
#include "sqxsmod.h"
#include "vihost.h"

namespace {

/* Call shapes of entries 1 to 3 of SQXSTBL_A, in vector order. */
const uint8_t SQXS_ENTRY_KINDS[VI_QIVSQXS_ENTRIES] = {VI_KIND_VOID, VI_KIND_NODE, VI_KIND_NODE};

void SQXS_EXPORT(void) {
    (void)viexkind(SQXS_MODULE_NUMBER, SQXS_ENTRY_KINDS, VI_QIVSQXS_ENTRIES);
    (void)viexprt(SQXS_MODULE_NUMBER, SQXSTBL);
}

}  // namespace

extern "C" {

const char SQXS_MODULE_NAME[8] = "QIVSQXS";

void U_MAIN_QIVSQXS(void) { SQXS_EXPORT(); }

void SQXSI(void) { SQXS_EXPORT(); }

void SQXSD(void) { (void)videprt(SQXS_MODULE_NUMBER); }
}
