/* Loading the module's shared library as the host does, and reaching its
 * node entries through the bridge. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor.h"
#include "viload.h"
#include "vihost.h"

namespace {

// One message as the sink receives it, reduced to its three integers; the two text pointers are
// dropped, so nothing here depends on how long they stay valid.
struct Captured {
    int32_t kind, group, number;
};

// The context must be the vector registered along with this function, and it has to outlive the
// registration.
void capture(void* context, int32_t kind, int32_t group, int32_t number, const char*, const char*) {
    static_cast<std::vector<Captured>*>(context)->push_back({kind, group, number});
}

class LoadedModule : public ::testing::Test {
protected:
    // Runs once for the suite, so every test works on the same loaded module and a change one test
    // makes is seen by the next.
    static void SetUpTestSuite() {
        sql_processor_start();
        char error[512];
        ASSERT_EQ(viload(vimodulepath(), "QIVSQXS", &loaded, error, sizeof error), 0) << error;
    }
    static VILOADED loaded;
};
VILOADED LoadedModule::loaded;

TEST_F(LoadedModule, LibraryEntryAndMainEntryRan) {
    EXPECT_EQ(loaded.init_result, 1);
    EXPECT_STREQ(vilastsetup()->module_name, "QIVSQXS");
    EXPECT_NE(vilastsetup()->reason, 0xDEADBEEFu) << "the reserved word is not passed on";
    uint32_t word = 0;
    // Entries 1 to 3 must resolve to a nonzero word; 4 is the first number past them.
    for (uint32_t entry = 1; entry <= 3; ++entry) {
        EXPECT_EQ(vientry(0x2003a, entry, &word), VI_BRIDGE_OK) << "entry " << entry;
        EXPECT_NE(word, 0u);
    }
    EXPECT_EQ(vientry(0x2003a, 4, &word), VI_BRIDGE_UNKNOWN_ENTRY);
}

TEST_F(LoadedModule, NodeEntriesAnswerUnhandledOperationsThroughTheBridge) {
    struct Case {
        uint32_t entry;
        int32_t operation;
        int32_t message;
    } cases[] = {{2, 7, 510}, {2, 0, 510}, {3, 6, 513}, {3, 11, 513}, {3, -1, 513}};
    for (const Case& c : cases) {
        std::vector<Captured> messages;
        vimsgsink(&capture, &messages, nullptr);
        // Arguments travel as 32-bit words, so operation -1 goes in as 0xFFFFFFFF. The third word,
        // 42, is the status expected back in result.
        const uint32_t args[3] = {static_cast<uint32_t>(c.operation), 0, 42};
        uint32_t result = 0;
        ASSERT_EQ(vibridge(0x2003a, c.entry, args, 3, &result), VI_BRIDGE_OK);
        // Detached before messages is destroyed at the end of this pass.
        vimsgsink(nullptr, nullptr, nullptr);
        EXPECT_EQ(static_cast<int32_t>(result), 42) << "status comes back unchanged, op " << c.operation;
        ASSERT_EQ(messages.size(), 1u) << "op " << c.operation;
        EXPECT_EQ(messages[0].group, VI_GROUP_QIVSQXS);
        EXPECT_EQ(messages[0].number, c.message);
        EXPECT_EQ(messages[0].kind, VI_MSG_OUT);
    }
}

TEST_F(LoadedModule, WithdrawalMakesNodesUnreachableUntilExportedAgain) {
    uint32_t result = 0;
    // Entry 1 withdraws the module, so the call to entry 3 below finds no module.
    ASSERT_EQ(vibridge(0x2003a, 1, nullptr, 0, &result), VI_BRIDGE_OK);
    std::vector<Captured> messages;
    vimsgsink(&capture, &messages, nullptr);
    const uint32_t args[3] = {7, 0, 0};
    EXPECT_EQ(vibridge(0x2003a, 3, args, 3, &result), VI_BRIDGE_UNKNOWN_MODULE);
    vimsgsink(nullptr, nullptr, nullptr);
    EXPECT_EQ(messages.size(), 1u) << "the failed call is logged";
    /* The main entry, found through the control block, exports it again. */
    void (*main_entry)(void);
    // Copying the bytes at offset 16 reads the pointer without needing that address to be aligned.
    memcpy(&main_entry, loaded.control_block + 16, sizeof main_entry);
    // This also restores the shared module for tests that run afterwards.
    main_entry();
    uint32_t word = 0;
    EXPECT_EQ(vientry(0x2003a, 2, &word), VI_BRIDGE_OK);
}

}  // namespace
