/* The module frame through its static archive: control block, entry vector
 * and table, library entry, export and withdrawal, and the typed service
 * calls reaching the processor through the bridge. */
#include <gtest/gtest.h>
#include <string.h>

#include "executor.h"
#include "sqxsmod.h"
#include "vihost.h"

// The macro has to come before the include, because a header sees only definitions made ahead of
// it.
#define SQX_MODULE_BINDINGS 1
#include "sqxsvc.h"

namespace {

uint32_t address_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// A function pointer doesn't convert to const void* by itself, so functions need a helper of their
// own. Both helpers keep the low 32 bits, the width of the words in the module's tables.
template <typename F>
uint32_t function_word(F* f) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
}

TEST(ModuleFrame, ControlBlockBytes) {
    // The block is read as bytes, with memcpy for the words, because fields such as those at bytes
    // 50 and 54 are not 4-byte aligned.
    const uint8_t* block = reinterpret_cast<const uint8_t*>(&MCB_QIVSQXS);
    ASSERT_EQ(sizeof MCB_QIVSQXS, 92u);
    uint32_t word;
    memcpy(&word, block + 0, 4);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(memcmp(block + 4, "MCB         ", 12), 0);
    memcpy(&word, block + 16, 4);
    EXPECT_EQ(word, function_word(&U_MAIN_QIVSQXS));
    memcpy(&word, block + 20, 4);
    EXPECT_EQ(word, 0u);
    // These 26 bytes fill offsets 24 to 49, so the first product record follows directly at byte
    // 50.
    const uint8_t host_values[26] = {0x20, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00,
                                     0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                     0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(block + 24, host_values, 26), 0);
    memcpy(&word, block + 50, 4);
    EXPECT_NE(word, 0u) << "first product record at byte 50";
    memcpy(&word, block + 54, 4);
    EXPECT_NE(word, 0u) << "second product record at byte 54";
    for (int i = 58; i < 80; ++i) EXPECT_EQ(block[i], 0) << "byte " << i;
    // Eight bytes are compared, so the zero after the seven letters of the name is checked too.
    EXPECT_EQ(memcmp(block + 80, "QIVSQXS\0", 8), 0);
    memcpy(&word, block + 88, 4);
    EXPECT_EQ(word, 0u);
}

TEST(ModuleFrame, VectorAndTableWords) {
    // Three entries plus the count word make 4, which lets an entry number index the vector
    // directly.
    EXPECT_EQ(SQXSTBL_A[0], 4u) << "the count includes word 0 itself";
    EXPECT_EQ(SQXSTBL_A[1], function_word(&SQXSD));
    EXPECT_EQ(SQXSTBL_A[2], function_word(&SQXSUMG));
    EXPECT_EQ(SQXSTBL_A[3], function_word(&SQXSUMN));
    EXPECT_EQ(SQXSTBL[0], address_word(VIDSEG));
    EXPECT_EQ(SQXSTBL[1], address_word(SQXSTBL_A));
}

TEST(ModuleFrame, LibraryEntryRegistersSegmentWithoutReservedWord) {
    sql_processor_start();
    // The third argument is a recognisable pattern, so the checks below would show it if it were
    // stored as the instance or the reason.
    const int32_t result = vidllinit(0x1234, 1, 0xDEADBEEFu);
    const VISETUPRECORD* setup = vilastsetup();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(setup->data_segment, static_cast<void*>(VIDSEG));
    EXPECT_EQ(setup->instance, 0x1234u);
    EXPECT_EQ(setup->reason, 1u);
    EXPECT_STREQ(setup->module_name, "QIVSQXS");
    EXPECT_NE(setup->instance, 0xDEADBEEFu);
    EXPECT_NE(setup->reason, 0xDEADBEEFu);
    VIBRIDGEFN bridge;
    memcpy(&bridge, VIDSEG + 16, sizeof bridge);
    EXPECT_EQ(bridge, &vibridge) << "bridge routine pointer at byte 16";
}

TEST(ModuleFrame, MainAndInitEntriesExportTheSameTable) {
    // Other tests in this process also export the module, so the count is compared with its value
    // here and not with a fixed number.
    const int32_t before = viexprtcount(0x2003a, nullptr);
    U_MAIN_QIVSQXS();
    SQXSI();
    const void* table = nullptr;
    // Each of the two calls counts as an export, although both give the same table.
    EXPECT_EQ(viexprtcount(0x2003a, &table), before + 2);
    EXPECT_EQ(table, static_cast<const void*>(SQXSTBL));
    uint32_t word = 0;
    ASSERT_EQ(vientry(0x2003a, 3, &word), VI_BRIDGE_OK);
    EXPECT_EQ(word, function_word(&SQXSUMN));
}

TEST(ModuleFrame, WithdrawalThroughEntryOne) {
    sql_processor_start();
    (void)vidllinit(1, 1, 0);
    U_MAIN_QIVSQXS();
    uint32_t result = 0;
    // Entry 1 is SQXSD, which takes no arguments; once it has run, entries 2 and 3 are unknown as
    // well.
    ASSERT_EQ(vibridge(0x2003a, 1, nullptr, 0, &result), VI_BRIDGE_OK);
    uint32_t word = 0;
    EXPECT_EQ(vientry(0x2003a, 2, &word), VI_BRIDGE_UNKNOWN_MODULE);
    const uint32_t args[3] = {3, 0, 0};
    EXPECT_EQ(vibridge(0x2003a, 3, args, 3, &result), VI_BRIDGE_UNKNOWN_MODULE);
    // Exporting again undoes the withdrawal, so the module isn't left missing for whatever runs
    // next.
    SQXSI();
    EXPECT_EQ(vientry(0x2003a, 2, &word), VI_BRIDGE_OK);
}

TEST(ModuleFrame, TypedServiceCallsReachTheProcessor) {
    sql_processor_start();
    (void)vidllinit(1, 1, 0);
    SqlStatement* statement = sql_statement_create(0);
    SqxSumExecContext* context = sql_statement_context(statement);
    /* SQLMEM: zero-filled pool storage. */
    uint8_t* memory = static_cast<uint8_t*>(SQLMEM(context, 64, 0));
    ASSERT_NE(memory, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(memory[i], 0);
    /* SQWGET: elements from index 10 on. */
    SqxSumPlanList* list = sql_list_create(statement, 13);
    int values[13];
    // Only the addresses of the array elements matter here, so the integers are left unset.
    for (int i = 0; i < 13; ++i) sql_list_set(list, i, &values[i]);
    EXPECT_EQ(SQWGET(list, 10), &values[10]);
    EXPECT_EQ(SQWGET(list, 12), &values[12]);
    /* SQXSADQ: a new pending entry. */
    EXPECT_NE(SQXSADQ(context), nullptr);
    /* Utility files through SQXCOPN, the host's file calls and SQLXVER. */
    uint32_t handle = 0;
    // The open and close services answer non-zero for success, while SQLXVER answers 0 for
    // success.
    ASSERT_NE(SQXCOPN(context, &handle), 0);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(SQLXVER(ycwrite(handle, "abcdef", 6)), 0);
    // The write left the position at byte 6, so the file must be rewound before the six bytes can
    // be read back.
    EXPECT_EQ(SQLXVER(ycpoint(handle, 0)), 0);
    char back[6];
    EXPECT_EQ(SQLXVER(ycread(handle, back, 6)), 0);
    EXPECT_EQ(memcmp(back, "abcdef", 6), 0);
    EXPECT_NE(SQLXVER(ycread(handle, back, 1)), 0) << "reading past the end fails";
    // The handle is passed by address because closing sets it to 0, which the second close then
    // relies on.
    EXPECT_NE(SQXCCLO(context, &handle, 1), 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(SQXCCLO(context, &handle, 1), 0) << "a 0 handle is accepted";
    sql_statement_destroy(statement);
}

TEST(ModuleFrame, WithdrawnServiceModuleGivesFailureResult) {
    sql_processor_start();
    (void)vidllinit(1, 1, 0);
    SqlStatement* statement = sql_statement_create(0);
    // With the service module withdrawn, a typed call has to answer in its own terms: SQLMEM with
    // null, SQXDPUT with -2.
    ASSERT_EQ(videprt(0x2003b), 0);
    EXPECT_EQ(SQLMEM(sql_statement_context(statement), 8, 0), nullptr);
    EXPECT_EQ(SQXDPUT(1, "k", 0), -2);
    sql_processor_start();
    EXPECT_EQ(SQLMEM(sql_statement_context(statement), 8, 0), nullptr) << "started once, not exported again";
    // A second start doesn't restore the exports, so this call is needed before later tests can
    // use the services.
    sql_processor_export_again();
    EXPECT_NE(SQLMEM(sql_statement_context(statement), 8, 0), nullptr);
    sql_statement_destroy(statement);
}

}  // namespace
