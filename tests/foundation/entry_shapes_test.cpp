/* The summary module declares its own entries' call shapes: a host that
 * loads it and calls a node entry before (or without) starting the
 * processor calls the node correctly.  This program links the host runtime
 * only, so the processor never starts in it. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "vihost.h"
#include "viload.h"

namespace {

struct Captured {
    int32_t kind, group, number;
};

void capture(void* context, int32_t kind, int32_t group, int32_t number, const char*, const char*) {
    static_cast<std::vector<Captured>*>(context)->push_back({kind, group, number});
}

TEST(EntryShapes, NodeEntryCalledBeforeTheProcessorStarts) {
    uint32_t word = 0;
    ASSERT_EQ(vientry(VI_MODULE_SQLPROC, 12, &word), VI_BRIDGE_UNKNOWN_MODULE) << "no processor here";
    VILOADED loaded;
    char error[512];
    ASSERT_EQ(viload(vimodulepath(), "QIVSQXS", &loaded, error, sizeof error), 0) << error;
    struct Case {
        uint32_t entry;
        int32_t message;
    } cases[] = {{VI_QIVSQXS_SQXSUMG, 510}, {VI_QIVSQXS_SQXSUMN, 513}};
    for (const Case& c : cases) {
        std::vector<Captured> messages;
        vimsgsink(&capture, &messages, nullptr);
        const uint32_t args[3] = {6, 0, 42}; /* an operation no node handles */
        uint32_t result = 0;
        const int32_t called = vibridge(VI_MODULE_QIVSQXS, c.entry, args, 3, &result);
        const VIENTRYSLOT* slot = viresolve(VI_MODULE_QIVSQXS, c.entry);
        int32_t slot_result = 0;
        const int32_t slot_called = vicallnode(slot, 6, nullptr, 43, &slot_result);
        vimsgsink(nullptr, nullptr, nullptr);
        ASSERT_EQ(called, VI_BRIDGE_OK) << "entry " << c.entry;
        EXPECT_EQ(static_cast<int32_t>(result), 42) << "the status comes back through the node";
        ASSERT_EQ(slot_called, VI_BRIDGE_OK);
        EXPECT_EQ(slot_result, 43);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].group, VI_GROUP_QIVSQXS);
        EXPECT_EQ(messages[0].number, c.message) << "the node itself answered";
    }
    /* Entry 1 is a void entry: it withdraws the module. */
    uint32_t result = 1;
    ASSERT_EQ(vibridge(VI_MODULE_QIVSQXS, VI_QIVSQXS_SQXSD, nullptr, 0, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(vientry(VI_MODULE_QIVSQXS, VI_QIVSQXS_SQXSUMN, &word), VI_BRIDGE_UNKNOWN_MODULE);
    viunload(&loaded);
}

}  // namespace
