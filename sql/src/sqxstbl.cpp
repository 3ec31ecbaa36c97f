/* sqxstbl - the module's static records: its data segment, entry vector,
 * entry table and module control block.
 *
 * The host fills VIDSEG at registration (vidllinit); the main entry exports
 * SQXSTBL under module number 0x2003a; the host finds the main entry through
 * MCB_QIVSQXS, the module's only exported symbol besides vidllinit.
 */
#include <stddef.h>
#include <stdint.h>

#include "sqxsmod.h"
#include "vibridge.h"

static_assert(SQXS_VIDSEG_SIZE == VIDSEG_SIZE, "the data segment is laid out by the host");

extern "C" {

/* Data segment: laid out and filled by the host; the module reads only the
 * bridge routine pointer at byte 16. */
alignas(8) uint8_t VIDSEG[SQXS_VIDSEG_SIZE];

/* Entry vector: word 0 counts the words, this one included. */
uint32_t SQXSTBL_A[4] = {
    4,
    SQXS_ADDRESS_WORD(&SQXSD),
    SQXS_ADDRESS_WORD(&SQXSUMG),
    SQXS_ADDRESS_WORD(&SQXSUMN),
};

/* Entry table: data segment, then vector. */
uint32_t SQXSTBL[2] = {SQXS_ADDRESS_WORD(VIDSEG), SQXS_ADDRESS_WORD(SQXSTBL_A)};

/* Product identification records the control block points to; their
 * meaning is the host's. */
static const char SQXS_PRODUCT_ID_1[8] = "QIVSQXS";
static const char SQXS_PRODUCT_ID_2[8] = "SQLPROC";

__attribute__((visibility("default"))) SqxsModuleControlBlock MCB_QIVSQXS = {
    0,
    {'M', 'C', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    &U_MAIN_QIVSQXS,
    0,
    {0x20, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x28, 0x00,
     0x00, 0x00, 0x14, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
    SQXS_PRODUCT_ID_1,
    SQXS_PRODUCT_ID_2,
    {0},
    {'Q', 'I', 'V', 'S', 'Q', 'X', 'S', 0},
    0,
};
}
