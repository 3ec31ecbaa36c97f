/* sqxsmod.h - the module frame's records and entries (private to the module).
 */
#ifndef SQXSMOD_H
#define SQXSMOD_H

#include <stddef.h>
#include <stdint.h>

/* A 32-bit word holding an address (pointers are 32 bits in this build). */
#define SQXS_ADDRESS_WORD(p) ((uint32_t)(uintptr_t)(p))

enum { SQXS_VIDSEG_SIZE = 180, SQXS_MODULE_NUMBER = 0x2003a };

#pragma pack(push, 1)
/* Module control block: 92 bytes; the numeric fields are the host's. */
typedef struct SqxsModuleControlBlock {
    uint32_t reserved_0;      /* 0: 0 */
    char eye_catcher[12];     /* 4: "MCB" and nine blanks */
    void (*main_entry)(void); /* 16: U_MAIN_QIVSQXS */
    uint32_t reserved_20;     /* 20: 0 */
    uint8_t host_values[26];  /* 24: host-defined values */
    const char* product_id_1; /* 50: first product identification record */
    const char* product_id_2; /* 54: second product identification record */
    uint8_t reserved_58[22];  /* 58: 0 */
    char module_name[8];      /* 80: "QIVSQXS" and NUL */
    uint32_t reserved_88;     /* 88: 0 */
} SqxsModuleControlBlock;
#pragma pack(pop)

static_assert(sizeof(SqxsModuleControlBlock) == 92);
static_assert(offsetof(SqxsModuleControlBlock, eye_catcher) == 4);
static_assert(offsetof(SqxsModuleControlBlock, main_entry) == 16);
static_assert(offsetof(SqxsModuleControlBlock, reserved_20) == 20);
static_assert(offsetof(SqxsModuleControlBlock, host_values) == 24);
static_assert(offsetof(SqxsModuleControlBlock, product_id_1) == 50);
static_assert(offsetof(SqxsModuleControlBlock, product_id_2) == 54);
static_assert(offsetof(SqxsModuleControlBlock, reserved_58) == 58);
static_assert(offsetof(SqxsModuleControlBlock, module_name) == 80);
static_assert(offsetof(SqxsModuleControlBlock, reserved_88) == 88);

struct SqxSumNode;

extern "C" {
extern uint8_t VIDSEG[SQXS_VIDSEG_SIZE];
extern uint32_t SQXSTBL_A[4];
extern uint32_t SQXSTBL[2];
extern SqxsModuleControlBlock MCB_QIVSQXS;
extern const char SQXS_MODULE_NAME[8];

int32_t vidllinit(uint32_t instance, uint32_t reason, uint32_t reserved);
void U_MAIN_QIVSQXS(void);
void SQXSI(void);
void SQXSD(void);
int32_t SQXSUMG(int32_t operation, void* node, int32_t status);
int32_t SQXSUMN(int32_t operation, void* node, int32_t status);
}

#endif
