/* sqxsvc - the module's typed calls of the executor services.
 *
 * Each call packs its arguments into 32-bit words and runs its bound
 * (module, entry) pair through the bridge routine that the host stored in
 * the module's data segment at registration.  The bridge is read from the
 * segment at every call.  When the bridge cannot run the entry it has
 * already logged why; the call then returns the service's failure result.
 */
#define SQX_MODULE_BINDINGS 1
#include "sqxsvc.h"

#include <string.h>

#include "sqxsmod.h"

namespace {

// Overload resolution picks the packing for each argument: a data pointer of whatever type
// converts to const void* and lands here, while integers take one of the two exact matches below.
inline uint32_t word(const void* p) { return SQXS_ADDRESS_WORD(p); }
// The conversion is modulo 2^32, so -1 travels as 0xFFFFFFFF, and the int32_t casts in the
// wrappers below turn such a word back into -1.
inline uint32_t word(int32_t v) { return static_cast<uint32_t>(v); }
inline uint32_t word(uint32_t v) { return v; }

template <typename T>
inline T* pointer(uint32_t w) {
    // Widening through uintptr_t zero-extends the word, so a result word of 0 becomes a null
    // pointer, which callers such as SQXSUM_SCHEDULE test for.
    return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}

/* Runs (module, entry) with `count` words; `failure` when the bridge fails. */
uint32_t SQXS_CALL(uint32_t module, uint32_t entry, uint32_t failure, const uint32_t* args, int32_t count) {
    VIBRIDGEFN bridge;
    // Copying the bytes lets the pointer be read from the segment whatever the alignment of its
    // offset.
    memcpy(&bridge, VIDSEG + VIDSEG_GVIBRGG_OFFSET, sizeof bridge);
    // Preset so that a bridge that reports success without storing a result still yields the
    // failure value.
    uint32_t result = failure;
    // The null test comes first, so an unset bridge is not called. When the bridge reports an
    // error, whatever it left in result is ignored.
    if (bridge == nullptr || bridge(module, entry, args, count, &result) != VI_BRIDGE_OK) return failure;
    return result;
}

template <typename... A>
inline uint32_t SQXS_BRIDGE(uint32_t module, uint32_t entry, uint32_t failure, A... a) {
    // Words keep the order of the arguments. The array has at least one element because C++ has no
    // zero-length arrays; the count passed on is still the true one, e.g. 3 for SQXDFND(set, key,
    // zero).
    const uint32_t args[sizeof...(A) > 0 ? sizeof...(A) : 1] = {word(a)...};
    return SQXS_CALL(module, entry, failure, args, static_cast<int32_t>(sizeof...(A)));
}

}  // namespace

// The failure value is a uint32_t so that it can be returned in place of a result word without
// further conversion.
#define SQXS_BIND(name, module, index, failure)                      \
    enum { SQXS_MODULE_##name = module, SQXS_INDEX_##name = index }; \
    static const uint32_t SQXS_FAILURE_##name = failure;
// A wrapper whose service has no row in this table does not compile, since SQXS_RUN pastes the
// service name into these constants.
SQX_SERVICE_BINDINGS(SQXS_BIND)
#undef SQXS_BIND

#define SQXS_RUN(name, ...) \
    SQXS_BRIDGE(SQXS_MODULE_##name, SQXS_INDEX_##name, SQXS_FAILURE_##name, __VA_ARGS__)

extern "C" {

void* SQLMEM(SqxSumExecContext* context, int32_t size, int32_t zero) {
    return pointer<void>(SQXS_RUN(SQLMEM, context, size, zero));
}
const char* SQLSTNM(uint32_t stat_word) { return pointer<const char>(SQXS_RUN(SQLSTNM, stat_word)); }
// Callers test for 0 as success; the summary node turns any other result into -3.
int32_t SQLXVER(int32_t file_status) { return static_cast<int32_t>(SQXS_RUN(SQLXVER, file_status)); }
void* SQWGET(SqxSumPlanList* list, int32_t index) { return pointer<void>(SQXS_RUN(SQWGET, list, index)); }
// SQXSUM_EVALUATE reads a negative result as failure and 3 as suspended; any other value lets it
// go on.
int32_t SQXASGN(SqxSumRunRecord* run, void* assignments) {
    return static_cast<int32_t>(SQXS_RUN(SQXASGN, run, assignments));
}
uint32_t SQXBINI(SqxSumRunRecord* run, int32_t one, int32_t* block_size) {
    return SQXS_RUN(SQXBINI, run, one, block_size);
}
int32_t SQXBNOT(uint32_t store) { return static_cast<int32_t>(SQXS_RUN(SQXBNOT, store)); }
int32_t SQXBPNT(uint32_t store, int32_t block_number) {
    return static_cast<int32_t>(SQXS_RUN(SQXBPNT, store, block_number));
}
uint8_t* SQXBR1(uint32_t store) { return pointer<uint8_t>(SQXS_RUN(SQXBR1, store)); }
uint8_t* SQXBRNX(uint32_t store) { return pointer<uint8_t>(SQXS_RUN(SQXBRNX, store)); }
void SQXBTRM(uint32_t store) { (void)SQXS_RUN(SQXBTRM, store); }
uint8_t* SQXBW1(uint32_t store, int32_t one) { return pointer<uint8_t>(SQXS_RUN(SQXBW1, store, one)); }
uint8_t* SQXBWNX(uint32_t store) { return pointer<uint8_t>(SQXS_RUN(SQXBWNX, store)); }
void SQXBWRT(uint32_t store) { (void)SQXS_RUN(SQXBWRT, store); }
int32_t SQXDCLR(uint32_t set) { return static_cast<int32_t>(SQXS_RUN(SQXDCLR, set)); }
uint32_t SQXDCRE(SqxSumExecContext* context, int32_t key_length, int32_t zero, uint32_t run_word) {
    return SQXS_RUN(SQXDCRE, context, key_length, zero, run_word);
}
int32_t SQXDFND(uint32_t set, const void* key, int32_t zero) {
    return static_cast<int32_t>(SQXS_RUN(SQXDFND, set, key, zero));
}
int32_t SQXDPUT(uint32_t set, const void* key, int32_t zero) {
    return static_cast<int32_t>(SQXS_RUN(SQXDPUT, set, key, zero));
}
void SQXDST(SqxSumRunRecord* run) { (void)SQXS_RUN(SQXDST, run); }
int32_t SQXDTRM(uint32_t set) { return static_cast<int32_t>(SQXS_RUN(SQXDTRM, set)); }
int32_t SQXEXPC(SqxSumRunRecord* run) { return static_cast<int32_t>(SQXS_RUN(SQXEXPC, run)); }
// SQXSUM_EVALUATE takes 2 as false, 3 as suspended and a negative value as failure; any other
// result means the condition holds. SQXEXPC is read the same way.
int32_t SQXEXPR(SqxSumRunRecord* run, void* condition) {
    return static_cast<int32_t>(SQXS_RUN(SQXEXPR, run, condition));
}
int32_t SQXMBUF(uint8_t* row, void* column_entries, int32_t count) {
    return static_cast<int32_t>(SQXS_RUN(SQXMBUF, row, column_entries, count));
}
void SQXOTB2(SqxSumRunRecord* run, uint8_t* output_row) { (void)SQXS_RUN(SQXOTB2, run, output_row); }
// Here 0 means failure, as it does for SQXCCLO, the reverse of SQXMBUF, where callers take nonzero
// as failure.
int32_t SQXCOPN(SqxSumExecContext* context, uint32_t* handle) {
    return static_cast<int32_t>(SQXS_RUN(SQXCOPN, context, handle));
}
int32_t SQXCCLO(SqxSumExecContext* context, uint32_t* handle, int32_t one) {
    return static_cast<int32_t>(SQXS_RUN(SQXCCLO, context, handle, one));
}
SqxSumPendingOp* SQXSADQ(SqxSumExecContext* context) {
    return pointer<SqxSumPendingOp>(SQXS_RUN(SQXSADQ, context));
}
// The word sent is the address of the caller's row pointer, not the row's own address.
int32_t SQXGSOR(void* sort_block, uint8_t** row) {
    return static_cast<int32_t>(SQXS_RUN(SQXGSOR, sort_block, row));
}
}
