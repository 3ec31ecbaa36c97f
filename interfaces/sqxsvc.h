/* sqxsvc.h - the executor services of the SQL processor as the summary
 * module calls them, and the one table that binds each to its
 * (module number, entry index) pair.
 *
 * The module's typed functions below pack their 32-bit arguments into words
 * and hand them to the bridge routine of its data segment; the processor
 * defines each service as a VI_KIND_WORD entry at the bound index of its
 * exported vector and unpacks the words in the same order.  When the bridge
 * itself fails (module withdrawn, entry missing) the typed call returns the
 * service's failure result from the table.
 */
#ifndef SQXSVC_H
#define SQXSVC_H

#include <stdint.h>

#include "sqxsrec.h"
#include "vibridge.h"

/* X(name, module, entry index, result word when the bridge fails) */
#define SQX_SERVICE_BINDINGS(X)                    \
    X(SQLMEM, VI_MODULE_SQLPROC, 12, 0u)           \
    X(SQLSTNM, VI_MODULE_SQLPROC, 17, 0u)          \
    X(SQLXVER, VI_MODULE_SQLPROC, 20, 1u)          \
    X(SQWGET, VI_MODULE_SQLPROC, 21, 0u)           \
    X(SQXASGN, VI_MODULE_SQLPROC, 22, 0xFFFFFFFDu) \
    X(SQXBINI, VI_MODULE_SQLPROC, 23, 0u)          \
    X(SQXBNOT, VI_MODULE_SQLPROC, 24, 0xFFFFFFFFu) \
    X(SQXBPNT, VI_MODULE_SQLPROC, 25, 0u)          \
    X(SQXBR1, VI_MODULE_SQLPROC, 26, 0u)           \
    X(SQXBRNX, VI_MODULE_SQLPROC, 27, 0u)          \
    X(SQXBTRM, VI_MODULE_SQLPROC, 28, 0u)          \
    X(SQXBW1, VI_MODULE_SQLPROC, 29, 0u)           \
    X(SQXBWNX, VI_MODULE_SQLPROC, 31, 0u)          \
    X(SQXBWRT, VI_MODULE_SQLPROC, 32, 0u)          \
    X(SQXDCLR, VI_MODULE_SQLPROC, 36, 0u)          \
    X(SQXDCRE, VI_MODULE_SQLPROC, 37, 0u)          \
    X(SQXDFND, VI_MODULE_SQLPROC, 39, 0xFFFFFFFFu) \
    X(SQXDPUT, VI_MODULE_SQLPROC, 40, 0xFFFFFFFEu) \
    X(SQXDST, VI_MODULE_SQLPROC, 41, 0u)           \
    X(SQXDTRM, VI_MODULE_SQLPROC, 42, 0u)          \
    X(SQXEXPC, VI_MODULE_SQLPROC, 45, 0xFFFFFFFDu) \
    X(SQXEXPR, VI_MODULE_SQLPROC, 46, 0xFFFFFFFDu) \
    X(SQXMBUF, VI_MODULE_SQLPROC, 47, 1u)          \
    X(SQXOTB2, VI_MODULE_SQLPROC, 58, 0u)          \
    X(SQXCOPN, VI_MODULE_SQLPROC, 67, 0u)          \
    X(SQXCCLO, VI_MODULE_SQLPROC, 68, 0u)          \
    X(SQXSADQ, VI_MODULE_SQLPROC, 74, 0u)          \
    X(SQXGSOR, VI_MODULE_SQLSORT, 5, 0xFFFFFFFDu)

/* Entry indexes, for the processor's vectors. */
#define SQX_SERVICE_INDEX_ENUM(name, module, index, failure) SQX_ENTRY_##name = index,
enum { SQX_SERVICE_BINDINGS(SQX_SERVICE_INDEX_ENUM) SQX_ENTRY_LAST_UNUSED = 0 };
#undef SQX_SERVICE_INDEX_ENUM

/* Words in the processor's vectors: index 74 is the highest bound entry. */
enum { SQX_PROCESSOR_VECTOR_WORDS = 75, SQX_SORT_VECTOR_WORDS = 6 };

#ifdef SQX_MODULE_BINDINGS
/* The typed calls, defined in the module (sql/src/sqxsvc) only.  Handles of
 * sets, block stores and utility files are 32-bit words. */
#ifdef __cplusplus
extern "C" {
#endif
void* SQLMEM(SqxSumExecContext* context, int32_t size, int32_t zero);
const char* SQLSTNM(uint32_t stat_word);
int32_t SQLXVER(int32_t file_status);
void* SQWGET(SqxSumPlanList* list, int32_t index);
int32_t SQXASGN(SqxSumRunRecord* run, void* assignments);
uint32_t SQXBINI(SqxSumRunRecord* run, int32_t one, int32_t* block_size);
int32_t SQXBNOT(uint32_t store);
int32_t SQXBPNT(uint32_t store, int32_t block_number);
uint8_t* SQXBR1(uint32_t store);
uint8_t* SQXBRNX(uint32_t store);
void SQXBTRM(uint32_t store);
uint8_t* SQXBW1(uint32_t store, int32_t one);
uint8_t* SQXBWNX(uint32_t store);
void SQXBWRT(uint32_t store);
int32_t SQXDCLR(uint32_t set);
uint32_t SQXDCRE(SqxSumExecContext* context, int32_t key_length, int32_t zero, uint32_t run_word);
int32_t SQXDFND(uint32_t set, const void* key, int32_t zero);
int32_t SQXDPUT(uint32_t set, const void* key, int32_t zero);
void SQXDST(SqxSumRunRecord* run);
int32_t SQXDTRM(uint32_t set);
int32_t SQXEXPC(SqxSumRunRecord* run);
int32_t SQXEXPR(SqxSumRunRecord* run, void* condition);
int32_t SQXMBUF(uint8_t* row, void* column_entries, int32_t count);
void SQXOTB2(SqxSumRunRecord* run, uint8_t* output_row);
int32_t SQXCOPN(SqxSumExecContext* context, uint32_t* handle);
int32_t SQXCCLO(SqxSumExecContext* context, uint32_t* handle, int32_t one);
SqxSumPendingOp* SQXSADQ(SqxSumExecContext* context);
int32_t SQXGSOR(void* sort_block, uint8_t** row);
#ifdef __cplusplus
}
#endif
#endif

#endif
