/* The host runtime and the executor core: bridge errors, fill and widen,
 * utility files, the pool, plan lists and the pending-operation stack. */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "executor.h"
#include "vifault.h"
#include "vifile.h"
#include "vihost.h"

namespace {

// The text is kept as a std::string, a copy that stays valid after the sink call returns.
struct Captured {
    int32_t kind, group, number;
    std::string text;
};

// The context is the vector handed to vimsgsink, so it must outlive the time the sink is
// installed. The text must not be null, since a std::string is built from it.
void capture(void* context, int32_t kind, int32_t group, int32_t number, const char*, const char* text) {
    static_cast<std::vector<Captured>*>(context)->push_back({kind, group, number, text});
}

// Ties the sink to a scope, so that it is removed even when an ASSERT leaves the test early and
// the vector goes away. The destructor clears the sink and does not put back an earlier one, so
// two captures should not overlap.
struct MessageCapture {
    std::vector<Captured> messages;
    MessageCapture() { vimsgsink(&capture, &messages, nullptr); }
    ~MessageCapture() { vimsgsink(nullptr, nullptr, nullptr); }
};

// Compares doubles by their bits, because a NaN is unequal even to itself. The memcpy also allows
// addresses that are not aligned for a double.
uint64_t bits_of(const void* p) {
    uint64_t b;
    memcpy(&b, p, 8);
    return b;
}

TEST(Bridge, UnknownModuleAndEntryAreLoggedErrors) {
    sql_processor_start();
    MessageCapture capture;
    // A marker value, so that a refused call which wrote a result would be noticed.
    uint32_t result = 0xAAAA;
    EXPECT_EQ(vibridge(0x7777, 1, nullptr, 0, &result), VI_BRIDGE_UNKNOWN_MODULE);
    EXPECT_EQ(vibridge(0x2003b, 99, nullptr, 0, &result), VI_BRIDGE_UNKNOWN_ENTRY);
    // Word 0 of an entry vector holds the count, so 0 is not a valid entry number.
    EXPECT_EQ(vibridge(0x2003b, 0, nullptr, 0, &result), VI_BRIDGE_UNKNOWN_ENTRY);
    EXPECT_EQ(vibridge(0x2003b, 30, nullptr, 0, &result), VI_BRIDGE_UNKNOWN_ENTRY) << "an unbound index";
    EXPECT_EQ(result, 0xAAAAu) << "the result is left untouched";
    ASSERT_EQ(capture.messages.size(), 4u);
    EXPECT_NE(capture.messages[0].text.find("module 0x7777 entry 1"), std::string::npos);
    EXPECT_NE(capture.messages[1].text.find("module 0x2003b entry 99"), std::string::npos);
    for (const Captured& message : capture.messages) {
        EXPECT_EQ(message.group, VI_GROUP_HOST);
        EXPECT_EQ(message.number, 1) << "the catalogue's message for a failed call between modules";
        EXPECT_EQ(message.kind, VI_MSG_LOG);
    }
}

/* A module of test entries: 1 a node routine, 2 a word entry, 3 a void
 * entry; each counts its calls. */
int node_calls = 0, word_calls = 0, void_calls = 0;
// The result encodes what arrived: operation 3, a null node and status 7 give 307, and a non-null
// node would add 1.
int32_t test_node(int32_t operation, void* node, int32_t status) {
    ++node_calls;
    return operation * 100 + status + (node != nullptr ? 1 : 0);
}
uint32_t test_word(const uint32_t* args, int32_t count) {
    ++word_calls;
    return count > 0 ? args[0] + 1 : 0;
}
void test_void(void) { ++void_calls; }

// A minimal module whose table holds the address of the vector in the same object. The object must
// therefore stay in place while it is exported, and a copy would still point at the vector of the
// original.
struct TestModule {
    uint32_t number;
    uint32_t vector[4];
    VIENTRYTABLE table;
    explicit TestModule(uint32_t module) : number(module) {
        // The count covers itself and the three entries after it.
        vector[0] = 4;
        vector[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_node));
        vector[2] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_word));
        vector[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_void));
        table = {0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vector))};
    }
    int32_t call(uint32_t entry, uint32_t* result) const {
        // One argument list serves all three kinds of entry. The node routine sees operation 3, no
        // node and status 7 and returns 307; the word entry returns 3 + 1 = 4; the void entry
        // ignores it.
        const uint32_t args[3] = {3, 0, 7};
        return vibridge(number, entry, args, 3, result);
    }
};

TEST(Bridge, EntriesWhoseShapeNobodyDeclaredAreRefused) {
    MessageCapture capture;
    const TestModule module(0x7F101);
    ASSERT_EQ(viexprt(module.number, &module.table), 0);
    // The counters are shared by the whole program, so they start from 0 here.
    node_calls = word_calls = void_calls = 0;
    uint32_t result = 0xAAAA;
    for (uint32_t entry = 1; entry <= 3; ++entry)
        EXPECT_EQ(module.call(entry, &result), VI_BRIDGE_UNDECLARED) << "entry " << entry;
    // The sum is enough, since each counter only goes up: 0 means that none of the three routines
    // ran.
    EXPECT_EQ(node_calls + word_calls + void_calls, 0) << "no entry ran through a guessed type";
    EXPECT_EQ(result, 0xAAAAu);
    ASSERT_EQ(capture.messages.size(), 3u);
    EXPECT_EQ(capture.messages[0].number, 1);
    EXPECT_NE(capture.messages[0].text.find("module 0x7f101 entry 1"), std::string::npos)
        << capture.messages[0].text;

    /* Declared: each entry runs as what it is. */
    const uint8_t kinds[3] = {VI_KIND_NODE, VI_KIND_WORD, VI_KIND_VOID};
    // The first kind belongs to entry 1, so kinds[0] describes the node routine. The table is
    // already exported here, so a declaration may also follow the export.
    ASSERT_EQ(viexkind(module.number, kinds, 3), 0);
    EXPECT_EQ(module.call(1, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 307u);
    EXPECT_EQ(module.call(2, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(module.call(3, &result), VI_BRIDGE_OK);
    // The variable still held 4 from the word entry, so the 0 shows that a void call does write a
    // result.
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(node_calls + word_calls + void_calls, 3);
    uint32_t two_args[2] = {0, 0};
    // A node entry takes exactly operation, node and status; with two words the call is refused
    // and the routine doesn't run.
    EXPECT_EQ(vibridge(module.number, 1, two_args, 2, &result), VI_BRIDGE_BAD_ARGUMENTS);

    /* A new declaration replaces the old one: later entries are undeclared. */
    ASSERT_EQ(viexkind(module.number, kinds, 1), 0);
    // Only entry 1 is covered by the new one-element declaration, so entry 2 loses the kind it
    // had.
    EXPECT_EQ(module.call(2, &result), VI_BRIDGE_UNDECLARED);
    const uint8_t bad[1] = {9};
    EXPECT_EQ(viexkind(module.number, bad, 1), -1) << "an unknown kind";
    EXPECT_EQ(module.call(1, &result), VI_BRIDGE_OK) << "a refused declaration changes nothing";
    // The table lives in this test's stack frame, so the module has to be withdrawn before the
    // test returns.
    EXPECT_EQ(videprt(module.number), 0);
}

TEST(Bridge, ResolvedSlotsFollowExportAndWithdrawal) {
    MessageCapture capture;
    const TestModule module(0x7F102);
    // A slot belongs to a module and entry number, not to an exported table. It can be fetched
    // early and kept, and each call through it finds the module's state at that moment.
    const VIENTRYSLOT* node_slot = viresolve(module.number, 1);
    const VIENTRYSLOT* word_slot = viresolve(module.number, 2);
    ASSERT_NE(node_slot, nullptr) << "resolved before the module exports";
    EXPECT_EQ(viresolve(module.number, 0), nullptr);
    EXPECT_EQ(viresolve(module.number, VI_MAX_VECTOR_WORDS), nullptr);
    EXPECT_EQ(viresolve(module.number, 1), node_slot) << "one slot per entry";
    // Set to -1 so that the check after the refused call can tell an untouched result from a
    // written one.
    int32_t result = -1;
    EXPECT_EQ(vicallnode(node_slot, 3, nullptr, 7, &result), VI_BRIDGE_UNKNOWN_MODULE);
    EXPECT_EQ(result, -1);
    const uint8_t kinds[2] = {VI_KIND_NODE, VI_KIND_WORD};
    // Here the kinds are declared before the module exports, the opposite order to the test above,
    // and both orders work.
    ASSERT_EQ(viexkind(module.number, kinds, 2), 0);
    ASSERT_EQ(viexprt(module.number, &module.table), 0);
    EXPECT_EQ(vicallnode(node_slot, 3, nullptr, 7, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 307);
    const uint32_t args[1] = {41};
    uint32_t word = 0;
    EXPECT_EQ(vicallword(word_slot, args, 1, &word), VI_BRIDGE_OK);
    EXPECT_EQ(word, 42u);
    // Entry 3 is in the exported vector, but only two kinds were declared, so the call is refused
    // as undeclared and not as unknown.
    EXPECT_EQ(vicallword(viresolve(module.number, 3), args, 1, &word), VI_BRIDGE_UNDECLARED);
    ASSERT_EQ(videprt(module.number), 0);
    result = -1;
    EXPECT_EQ(vicallnode(node_slot, 3, nullptr, 7, &result), VI_BRIDGE_UNKNOWN_MODULE);
    EXPECT_EQ(result, -1);
    // The three are the call before the export, the call to undeclared entry 3 and the call after
    // the withdrawal.
    EXPECT_EQ(capture.messages.size(), 3u) << "every refused call is logged";
}

TEST(Bridge, ServiceWithWrongArgumentCountFails) {
    sql_processor_start();
    MessageCapture capture;
    uint32_t result = 0;
    const uint32_t args[1] = {0};
    // The bridge itself succeeds, because module and entry exist. The wrong count, one word where
    // SQLMEM takes three, is found by the service, which logs it and answers 0.
    ASSERT_EQ(vibridge(0x2003b, 12, args, 1, &result), VI_BRIDGE_OK);
    EXPECT_EQ(result, 0u) << "SQLMEM answers null";
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_NE(capture.messages[0].text.find("SQLMEM"), std::string::npos);
}

TEST(Messages, InsertsFillTheSentenceAndLongOnesAreCut) {
    MessageCapture capture;
    ypmlog(VI_GROUP_QIVSQXS, 500, "mean");
    ypmlog(VI_GROUP_HOST, 2, std::string(5000, 'x').c_str());
    yebugm(VI_GROUP_QIVSQXS, 535);
    // Neither a catalogue entry nor an insert exists here; the null insert comes out as empty text
    // in the fallback sentence.
    ypmout(7, 7, nullptr);
    ASSERT_EQ(capture.messages.size(), 4u);
    EXPECT_EQ(capture.messages[0].text, "The statistic mean could not be formed and is set to missing.");
    EXPECT_EQ(capture.messages[0].kind, VI_MSG_LOG);
    const std::string& cut = capture.messages[1].text;
    // rfind with position 0 tests only the start of the string, so this is a check for a prefix.
    EXPECT_EQ(cut.rfind("A utility file operation failed: xxx", 0), 0u) << cut.substr(0, 60);
    // The insert alone has 5000 characters, so a length between these bounds shows that the text
    // was cut but not dropped.
    EXPECT_GT(cut.size(), 1000u);
    EXPECT_LT(cut.size(), 1200u);
    EXPECT_EQ(capture.messages[2].kind, VI_MSG_BUG);
    EXPECT_EQ(capture.messages[3].text, "Message without a catalogue entry (insert: ).");
}

TEST(FillAndWiden, FillStoresPatternBitForBit) {
    // This pattern is a NaN: its exponent bits are all ones and its fraction is not zero. A
    // comparison as doubles would fail even for a correct fill, hence bits_of.
    const uint64_t missing = 0xFFFFD10000000000ull;
    // Seven doubles take 56 bytes, and the extra byte in front moves them off alignment. It also
    // serves as a guard, checked at the end for a write before the start.
    uint8_t area[8 * 7 + 1] = {0};
    vzbfdi(&missing, area + 1, 7); /* unaligned on purpose */
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bits_of(area + 1 + 8 * i), missing) << "double " << i;
    EXPECT_EQ(area[0], 0);
}

TEST(FillAndWiden, WidenEveryLength) {
    const double value = -1234.5678901234567;
    uint8_t full[8];
    memcpy(full, &value, 8);
    // Lengths 0, 1 and 9 lie outside the accepted range of 2 to 8 and must give the missing
    // pattern instead of a widened value.
    for (int length = 0; length <= 9; ++length) {
        uint64_t result;
        // A shortened double keeps its high-order bytes, which come last in little-endian storage.
        // For length 3 the source starts at full + 5; for a length out of range it is simply full
        // + 8 or full, depending on the expression's 0, here full + 8.
        vzrftrc(full + (8 - (length >= 2 && length <= 8 ? length : 0)), length, &result);
        uint64_t expected;
        if (length >= 2 && length <= 8) {
            uint8_t bytes[8] = {0};
            // The expected value has zeros in the dropped low bytes. For length 3, bytes 5 to 7
            // are copied and bytes 0 to 4 stay 0.
            memcpy(bytes + 8 - length, full + 8 - length, static_cast<size_t>(length));
            memcpy(&expected, bytes, 8);
        } else {
            expected = 0xFFFFD10000000000ull;
        }
        EXPECT_EQ(result, expected) << "length " << length;
    }
    /* A 4-byte stored 1.5 (its high bytes 00 00 F8 3F) widens exactly. */
    const uint8_t short_value[4] = {0x00, 0x00, 0xF8, 0x3F};
    double widened;
    vzrftrc(short_value, 4, &widened);
    EXPECT_EQ(widened, 1.5);
}

TEST(UtilityFiles, WriteRewindReadAndInjectedFailure) {
    sql_processor_start();
    MessageCapture capture;
    uint32_t handle = 0;
    ASSERT_EQ(ycopen(&handle), VI_FILE_OK);
    for (int row = 0; row < 1000; ++row) ASSERT_EQ(ycwrite(handle, &row, sizeof row), VI_FILE_OK);
    // Writing and reading share one position, which stands at the end after the writes, so the
    // reads need this rewind.
    ASSERT_EQ(ycpoint(handle, 0), VI_FILE_OK);
    for (int row = 0; row < 1000; ++row) {
        int back = -1;
        ASSERT_EQ(ycread(handle, &back, sizeof back), VI_FILE_OK);
        ASSERT_EQ(back, row);
    }
    // With (1, 1) the next write goes through, the one after it fails, and the third works again.
    ycfailafter(1, 1);
    EXPECT_EQ(ycwrite(handle, "x", 1), VI_FILE_OK);
    const int32_t failed = ycwrite(handle, "y", 1);
    EXPECT_LT(failed, 0);
    EXPECT_EQ(ycwrite(handle, "z", 1), VI_FILE_OK) << "the hook fails only the one call";
    uint32_t verdict = 0;
    // Bridge arguments are unsigned words, so the negative status travels as the same 32 bits.
    const uint32_t args[1] = {static_cast<uint32_t>(failed)};
    ASSERT_EQ(vibridge(0x2003b, 20, args, 1, &verdict), VI_BRIDGE_OK);
    EXPECT_NE(verdict, 0u) << "SQLXVER reports the failed call";
    // The single message comes from the failed write, so SQLXVER added none of its own. The count
    // is checked before the write to the closed handle below, which gives a message too.
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].number, 2);
    EXPECT_EQ(ycclose(handle), VI_FILE_OK);
    EXPECT_EQ(ycwrite(handle, "x", 1), VI_FILE_BAD_HANDLE) << "a closed handle";
    // Handle 0 stands for no file, and closing it succeeds without doing anything to report.
    EXPECT_EQ(ycclose(0), VI_FILE_OK);
}

/* Every failing call gives message 1-2 before its negative status, so a
 * node that passes the failure on as -3 has reported it. */
TEST(UtilityFiles, EveryFailureComesWithAMessage) {
    // The cases below share this state: handle is open with four bytes and its position at 4,
    // while closed holds a number that was once valid but has been released.
    uint32_t handle = 0;
    ASSERT_EQ(ycopen(&handle), VI_FILE_OK);
    ASSERT_EQ(ycwrite(handle, "abcd", 4), VI_FILE_OK);
    uint32_t closed = 0;
    ASSERT_EQ(ycopen(&closed), VI_FILE_OK);
    ASSERT_EQ(ycclose(closed), VI_FILE_OK);
    char buffer[16];
    int64_t value = 0;
    // Each row holds a call, the status it must return and a piece of text its message must
    // contain. For example, three bytes asked for at offset 2 of the four-byte file find only two,
    // so the message says "ends after 2".
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t status;
        const char* names;
    } cases[] = {
        {"write, bad handle", [&] { return ycwrite(999, "x", 1); }, VI_FILE_BAD_HANDLE,
         "ycwrite of utility file 999"},
        {"write, closed handle", [&] { return ycwrite(closed, "x", 1); }, VI_FILE_BAD_HANDLE, "not an open"},
        {"write, negative length", [&] { return ycwrite(handle, "x", -1); }, VI_FILE_BAD_HANDLE,
         "negative length"},
        {"write, no buffer", [&] { return ycwrite(handle, nullptr, 3); }, VI_FILE_BAD_HANDLE, "no buffer"},
        {"read, handle 0", [&] { return ycread(0, buffer, 1); }, VI_FILE_BAD_HANDLE,
         "ycread of utility file 0"},
        {"read, negative length", [&] { return ycread(handle, buffer, -5); }, VI_FILE_BAD_HANDLE, "negative"},
        {"read, short", [&] { return ycreadat64(handle, 2, buffer, 3); }, VI_FILE_SHORT_READ, "ends after 2"},
        {"read past the end", [&] { return ycread(handle, buffer, 1); }, VI_FILE_SHORT_READ, "ends after 0"},
        {"point, negative", [&] { return ycpoint(handle, -1); }, VI_FILE_BAD_HANDLE, "byte -1"},
        {"point, bad handle", [&] { return ycpoint64(77, 0); }, VI_FILE_BAD_HANDLE,
         "ycpoint of utility file 77"},
        {"close, closed handle", [&] { return ycclose(closed); }, VI_FILE_BAD_HANDLE, "ycclose"},
        {"open, no handle", [&] { return ycopen(nullptr); }, VI_FILE_BAD_HANDLE, "ycopen"},
        {"size, bad handle", [&] { return ycsize64(55, &value); }, VI_FILE_BAD_HANDLE, "ycsize"},
        {"write at, past the range", [&] { return ycwriteat64(handle, INT64_MAX - 1, "xyz", 3); },
         VI_FILE_BAD_HANDLE, "outside"},
        {"injected, write",
         [&] {
             // The failure is armed inside the lambda, when the case runs. Armed while the table
             // is built, it would strike an earlier case.
             ycfailafter(0, 1);
             return ycwrite(handle, "x", 1);
         },
         VI_FILE_IO_ERROR, "injected"},
        {"fault, read",
         [&] {
             // Armed with 1, the very next operation that can fail by injection does so, here the
             // read.
             vifaultarm(1);
             return ycreadat64(handle, 0, buffer, 1);
         },
         VI_FILE_IO_ERROR, "injected"},
        {"fault, open",
         [&] {
             vifaultarm(1);
             return ycopen(&closed);
         },
         VI_FILE_IO_ERROR, "cannot create"},
    };
    // The count includes handle, which is still open. That is why the last block expects one less
    // after closing it.
    const int32_t open_before = ycopencount();
    for (const Case& c : cases) {
        // A new capture for each case keeps the count at one message per call.
        MessageCapture capture;
        const int32_t status = c.call();
        // Both hooks are switched off before the checks, because a failing ASSERT returns at once
        // and would otherwise leave them armed for later tests.
        vifaultarm(0);
        ycfailafter(0, 0);
        EXPECT_EQ(status, c.status) << c.what;
        ASSERT_EQ(capture.messages.size(), 1u) << c.what;
        EXPECT_EQ(capture.messages[0].group, VI_GROUP_HOST) << c.what;
        EXPECT_EQ(capture.messages[0].number, 2) << c.what;
        EXPECT_NE(capture.messages[0].text.find(c.names), std::string::npos)
            << c.what << ": " << capture.messages[0].text;
    }
    EXPECT_EQ(ycopencount(), open_before) << "a failed open leaves nothing open";
    /* A close that fails still releases the file. */
    {
        MessageCapture capture;
        vifaultarm(1);
        EXPECT_EQ(ycclose(handle), VI_FILE_IO_ERROR);
        // The site confirms that the injected failure was taken in the file code and not somewhere
        // else.
        EXPECT_EQ(vifaultsite(), VI_FAULT_FILE);
        vifaultarm(0);
        EXPECT_EQ(capture.messages.size(), 1u);
        EXPECT_EQ(ycopencount(), open_before - 1);
    }
}

/* Offsets past 2 GiB and 4 GiB: the 64-bit calls at far offsets, and the
 * module's 32-bit calls on a file whose bytes start just below 2^31 and
 * 2^32 of the underlying file (the bias hook), so a few bytes cross. */
TEST(UtilityFiles, OffsetsBeyondTwoAndFourGiB) {
    MessageCapture capture;
    const int64_t two_gib = int64_t{1} << 31, four_gib = int64_t{1} << 32;
    // Bias 0 is the plain case. With 2^31 - 5 the first five bytes lie below the boundary, and
    // with 2^32 - 3 the first three do, so the 18 bytes written below cross it both times.
    for (const int64_t bias : {int64_t{0}, two_gib - 5, four_gib - 3}) {
        ycoffsetbias(bias);
        uint32_t handle = 0;
        ASSERT_EQ(ycopen(&handle), VI_FILE_OK);
        // The bias is set only around the open, so files opened later start at 0 again.
        ycoffsetbias(0);
        char text[13] = "abcdefghijkl";
        ASSERT_EQ(ycwrite(handle, text, 12), VI_FILE_OK) << "bias " << bias;
        ASSERT_EQ(ycwrite(handle, text, 6), VI_FILE_OK);
        int64_t size = 0, position = 0;
        ASSERT_EQ(ycsize64(handle, &size), VI_FILE_OK);
        // The size counts from the file's own start, 12 + 6 = 18, and does not include the bias.
        EXPECT_EQ(size, 18) << "bias " << bias;
        ASSERT_EQ(yctell64(handle, &position), VI_FILE_OK);
        EXPECT_EQ(position, 18);
        ASSERT_EQ(ycpoint(handle, 0), VI_FILE_OK);
        char back[19] = {0};
        ASSERT_EQ(ycread(handle, back, 18), VI_FILE_OK);
        EXPECT_STREQ(back, "abcdefghijklabcdef") << "bias " << bias;
        /* Far offsets through the 64-bit calls: a hole, then the bytes. */
        const int64_t far = int64_t{5} << 30; /* 5 GiB */
        ASSERT_EQ(ycwriteat64(handle, far, "XYZ", 3), VI_FILE_OK);
        ASSERT_EQ(ycsize64(handle, &size), VI_FILE_OK);
        // Writing far past the end extends the file, so the size is the offset plus the three
        // bytes, hole included.
        EXPECT_EQ(size, far + 3);
        char far_back[4] = {0};
        ASSERT_EQ(ycreadat64(handle, far, far_back, 3), VI_FILE_OK);
        EXPECT_STREQ(far_back, "XYZ");
        // Starting two bytes before the text makes the five-byte read cover the end of the hole
        // and all of XYZ.
        ASSERT_EQ(ycpoint64(handle, far - 2), VI_FILE_OK);
        // The buffer starts with ones, so the zeros expected from the hole must come from the read
        // itself.
        char around[6] = {1, 1, 1, 1, 1, 0};
        ASSERT_EQ(ycread(handle, around, 5), VI_FILE_OK);
        // The length is given explicitly because the expected text begins with zero bytes, which
        // would otherwise end the literal at once.
        EXPECT_EQ(std::string(around, 5), std::string("\0\0XYZ", 5)) << "the hole reads as zeros";
        ASSERT_EQ(yctell64(handle, &position), VI_FILE_OK);
        EXPECT_EQ(position, far + 3);
        // The position is at the end of the file, so one more byte is a short read. It gives the
        // one message per bias that the final count expects.
        ASSERT_EQ(ycread(handle, around, 1), VI_FILE_SHORT_READ);
        EXPECT_EQ(ycclose(handle), VI_FILE_OK);
    }
    EXPECT_EQ(capture.messages.size(), 3u) << "only the three reads past the end";
}

/* Buffered small calls and direct large ones, mixed at random, against a
 * byte model of the file: every read returns what the model holds, the
 * size and position agree, and a read past the end is a short read. */
TEST(UtilityFiles, BufferedAndDirectCallsAgreeWithTheBytesWritten) {
    MessageCapture capture;
    // A fixed seed gives the same sequence of steps on each run, so the step number in a failure
    // message can be reproduced.
    std::mt19937 random(2024);
    uint32_t handle = 0;
    ASSERT_EQ(ycopen(&handle), VI_FILE_OK);
    std::vector<uint8_t> model;
    int64_t position = 0;
    int32_t short_reads = 0;
    // The lengths mix small calls, values just around 4096 and blocks of up to 70000 bytes, so
    // consecutive calls vary widely in size.
    const int32_t lengths[] = {1, 7, 16, 200, 4095, 4096, 5000, 32768, 70000};
    for (int step = 0; step < 3000; ++step) {
        const int32_t length = lengths[random() % 9];
        const int32_t choice = static_cast<int32_t>(random() % 6);
        // The offset may lie up to 299 bytes past the end, which produces holes on writes and
        // short reads on reads. The added 300 also keeps the divisor above 0 while the model is
        // still empty.
        const int64_t at = static_cast<int64_t>(random() % (model.size() + 300));
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        const std::string what = "step " + std::to_string(step) + " choice " + std::to_string(choice) +
                                 " at " + std::to_string(at) + " length " + std::to_string(length);
        if (choice <= 1) { /* ycwrite at the position, or ycwriteat64 */
            for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
            const int64_t where = choice == 0 ? position : at;
            const int32_t status = choice == 0 ? ycwrite(handle, bytes.data(), length)
                                               : ycwriteat64(handle, at, bytes.data(), length);
            ASSERT_EQ(status, VI_FILE_OK) << what;
            // The model grows but does not shrink. resize fills a gap with zeros, which matches
            // how a hole in the file reads: a write of 7 bytes at 250 into a 100-byte model leaves
            // bytes 100 to 249 as 0.
            if (model.size() < static_cast<size_t>(where + length))
                model.resize(static_cast<size_t>(where + length));
            memcpy(model.data() + where, bytes.data(), bytes.size());
            // Only ycwrite moves the position; ycwriteat64 leaves it alone, and the yctell64 check
            // below would show a difference.
            if (choice == 0) position += length;
        } else if (choice <= 3) { /* ycread at the position, or ycreadat64 */
            const int64_t where = choice == 2 ? position : at;
            const int32_t status = choice == 2 ? ycread(handle, bytes.data(), length)
                                               : ycreadat64(handle, at, bytes.data(), length);
            // A read that asks for even one byte more than the model holds must fail as a whole,
            // even if part of the data is there.
            if (static_cast<size_t>(where + length) > model.size()) {
                ASSERT_EQ(status, VI_FILE_SHORT_READ) << what;
                ++short_reads;
                // Skipping the rest keeps the model's position where it was, so the test also
                // requires that a short read does not move the file's position.
                continue;
            }
            ASSERT_EQ(status, VI_FILE_OK) << what;
            ASSERT_EQ(memcmp(bytes.data(), model.data() + where, bytes.size()), 0) << what;
            if (choice == 2) position += length;
        } else if (choice == 4) {
            // One time in four the position goes back to 0, and otherwise to the random offset,
            // which may be past the end. A later ycwrite from there leaves a hole.
            position = random() % 4 == 0 ? 0 : at;
            ASSERT_EQ(ycpoint64(handle, position), VI_FILE_OK);
        } else {
            // Both start at -1, a value no correct size or position can have.
            int64_t size = -1, told = -1;
            ASSERT_EQ(ycsize64(handle, &size), VI_FILE_OK);
            ASSERT_EQ(size, static_cast<int64_t>(model.size())) << what;
            ASSERT_EQ(yctell64(handle, &told), VI_FILE_OK);
            ASSERT_EQ(told, position);
        }
    }
    // Makes sure that the random steps really reached the short-read branch, since the message
    // count would also agree if both sides were 0.
    EXPECT_GT(short_reads, 0);
    EXPECT_EQ(capture.messages.size(), static_cast<size_t>(short_reads)) << "one message for each short read";
    EXPECT_EQ(ycclose(handle), VI_FILE_OK);
}

TEST(Pool, ZeroFilledAndLimited) {
    SqlStatement* statement = sql_statement_create(4096);
    SqxSumExecContext* context = sql_statement_context(statement);
    EXPECT_EQ(sql_context_statement(context), statement);
    // Together the two blocks take 4000 of the 4096 bytes, so the later request for 200 passes the
    // limit.
    uint8_t* a = static_cast<uint8_t*>(sql_pool_allocate(context, 1000));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], 0);
    // Dirtying the first block makes the zero check of the second meaningful: bytes handed out
    // from used storage without clearing would show as 0xFF.
    memset(a, 0xFF, 1000);
    uint8_t* b = static_cast<uint8_t*>(sql_pool_allocate(context, 3000));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(b[i], 0);
    EXPECT_EQ(sql_pool_allocate(context, 200), nullptr) << "past the limit";
    EXPECT_EQ(sql_pool_allocate(context, -1), nullptr);
    // A limit of 0 means no limit, so the same statement can now supply 1 MiB.
    sql_pool_set_limit(statement, 0);
    uint8_t* large = static_cast<uint8_t*>(sql_pool_allocate(context, 1 << 20));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large[(1 << 20) - 1], 0);
    sql_statement_destroy(statement);
}

/* A test node kind that records (node tag, operation, status) and returns
 * the status plus one. */
std::vector<std::string>* trace;
// Writes through the global trace, which must point at a live vector before sql_run is called. The
// tag is recorded as a number, so 'A' appears as 65 and 'B' as 66.
int32_t tracing_node(int32_t operation, SqxSumNode* node, int32_t status) {
    trace->push_back(std::to_string(node->processor_reserved_2[0]) + ":" + std::to_string(operation) + ":" +
                     std::to_string(status));
    return status + 1;
}

TEST(Executor, SchedulingOrderStatusThreadingAndFreeList) {
    sql_processor_start();
    std::vector<std::string> calls;
    trace = &calls;
    // The kind number 200 links this routine to the nodes created below with the same number.
    sql_register_node_kind(200, &tracing_node);
    SqlStatement* statement = sql_statement_create(0);
    SqxSumExecContext* context = sql_statement_context(statement);
    SqxSumNode* a = sql_node_create(statement, 200, 0);
    SqxSumNode* b = sql_node_create(statement, 200, 0);
    a->processor_reserved_2[0] = 'A';
    b->processor_reserved_2[0] = 'B';
    ASSERT_EQ(context->free_list, nullptr);
    // Pending operations form a stack, so b, scheduled last, is on top and runs first. Its status
    // 10 becomes 11, which is handed to a and becomes 12, the value sql_run returns.
    ASSERT_EQ(sql_schedule(context, a, 2), 0);
    ASSERT_EQ(sql_schedule(context, b, 3), 0);
    SqxSumPendingOp* top = context->top;
    EXPECT_EQ(top->node, b);
    EXPECT_EQ(top->operation, 3);
    EXPECT_EQ(sql_run(context, 10), 12);
    EXPECT_EQ(calls, (std::vector<std::string>{"66:3:10", "65:2:11"})) << "B runs first; A gets B's result";
    EXPECT_EQ(context->top, nullptr);
    /* Both entries went back to the free list and are reused. */
    SqxSumPendingOp* first_free = context->free_list;
    ASSERT_NE(first_free, nullptr);
    ASSERT_NE(first_free->next, nullptr);
    // Taken before scheduling again, to show that the new operation comes from the free list and
    // uses no further pool storage.
    const size_t used = sql_pool_used(statement);
    ASSERT_EQ(sql_schedule(context, a, 3), 0);
    EXPECT_EQ(context->top, first_free);
    EXPECT_EQ(sql_pool_used(statement), used) << "no new entry while the free list has one";
    // Runs the entry just scheduled, so no operation is pending when the statement is destroyed.
    sql_run(context, 0);
    sql_statement_destroy(statement);
}

TEST(Executor, ScheduleFailsCleanlyWhenPoolIsExhausted) {
    // One byte of pool cannot hold a pending entry, and a new statement has no free entries to
    // reuse, so scheduling must report the lack of memory.
    SqlStatement* statement = sql_statement_create(1);
    // The node is not run, because scheduling fails, so a zeroed one is enough.
    SqxSumNode fake{};
    EXPECT_EQ(sql_schedule(sql_statement_context(statement), &fake, 3), SQX_STATUS_NO_MEMORY);
    sql_statement_destroy(statement);
}

TEST(PlanLists, ElementsBeyondTenThroughTheListService) {
    sql_processor_start();
    SqlStatement* statement = sql_statement_create(0);
    SqxSumPlanList* list = sql_list_create(statement, 25);
    int values[25];
    for (int i = 0; i < 25; ++i) sql_list_set(list, i, &values[i]);
    EXPECT_EQ(list->count, 25);
    // Index 9 is the tenth element, still read directly from the list; the loop below fetches
    // index 10 and above through the service.
    EXPECT_EQ(list->elements[9], &values[9]);
    for (int i : {10, 17, 24}) {
        // The list's address and the index travel as 32-bit words. The answer is also a word,
        // which sql_word_pointer turns back into a pointer.
        const uint32_t args[2] = {sql_pointer_word(list), static_cast<uint32_t>(i)};
        uint32_t element = 0;
        ASSERT_EQ(vibridge(0x2003b, 21, args, 2, &element), VI_BRIDGE_OK);
        EXPECT_EQ(sql_word_pointer<int>(element), &values[i]) << "element " << i;
    }
    // The valid indexes are 0 to 24, so 25 is the first one past the end and gives null.
    EXPECT_EQ(sql_list_get(list, 25), nullptr);
    sql_statement_destroy(statement);
}

}  // namespace
