/* store_test - block stores: blocks crossing the memory budget into the
 * spill file and back, repositioning, restarting, the shared budget,
 * failure injection and file faults, handles. */
#include "processor_fixture.h"
#include "services.h"
#include "spill_file.h"
#include "block_store.h"
#include "vifault.h"

namespace {

// Blocks are kept this small so that budgets can be written as a few multiples of it and a whole
// block can be compared byte by byte.
constexpr int32_t BLOCK = 64;

// Gives each test a statement set up for 64-byte blocks. Tests reach the stores in two ways,
// through the bridge with call() and directly through the sql_store_ functions. Both take the same
// handle, so a test can mix them on one store.
class StoreTest : public ProcessorTest {
public:
    // Its run is what create() hands to SQXBINI, so it must exist before a store is made through
    // the bridge.
    SqxSumNode* node = nullptr;

    // The base class goes first because the node and the configuration both need its statement.
    // Tests that depend on a certain budget configure the statement again before they create a
    // store.
    void SetUp() override {
        ProcessorTest::SetUp();
        node = sql_node_create(statement, SQL_NODE_KIND_SCAN, 8);
        ASSERT_EQ(sql_store_configure(statement, BLOCK, 0), 0);
    }
    // These settings are made without naming a statement, so they would outlast the test that made
    // them. They are cleared here because a failed ASSERT can leave a test before its own
    // clean-up.
    void TearDown() override {
        for (int32_t point = 0; point < SQL_STORE_FAIL_POINTS; ++point) sql_store_fail_after(point, 0, 0);
        vifaultarm(0);
        sql_spill_set_base(0);
        ProcessorTest::TearDown();
    }
    uint32_t call(int32_t entry, std::vector<uint32_t> args) {
        // A value that is neither 0 nor a small number, so a service that leaves the result unset
        // does not pass for one that returned failure.
        uint32_t result = 0xDEADBEEF;
        // EXPECT, as ASSERT cannot be used in a function that returns a value. The test goes on
        // with whatever the result holds.
        EXPECT_EQ(vibridge(VI_MODULE_SQLPROC, static_cast<uint32_t>(entry), args.data(),
                           static_cast<int32_t>(args.size()), &result),
                  VI_BRIDGE_OK);
        return result;
    }
    /* SQXBINI through the bridge, as the grouped node calls it. */
    uint32_t create() {
        // Starts at 0 so that the check below shows that the service stored the size.
        int32_t block_size = 0;
        const uint32_t store =
            call(SQX_ENTRY_SQXBINI, {sql_pointer_word(node->run), 1, sql_pointer_word(&block_size)});
        // This must hold for a budget of 1 byte too: capping the size by the budget may not shrink
        // a 64-byte block.
        EXPECT_EQ(block_size, BLOCK);
        return store;
    }
    // memset keeps the low byte of the number, so two blocks can be told apart as long as their
    // numbers stay below 256.
    static void fill(uint8_t* block, int32_t number) { memset(block, number, BLOCK); }
    // Looks at all 64 bytes, so a block put together from two others is noticed as well. The
    // pointer must not be null.
    static bool holds(const uint8_t* block, int32_t number) {
        for (int32_t i = 0; i < BLOCK; ++i)
            if (block[i] != static_cast<uint8_t>(number)) return false;
        return true;
    }
    /* Writes blocks 1..count, each filled with its number. */
    void write_blocks(uint32_t store, int32_t count) {
        // The count must be at least 1, since block 1 is written outside the loop. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        uint8_t* block = sql_word_pointer<uint8_t>(call(SQX_ENTRY_SQXBW1, {store, 1}));
        ASSERT_NE(block, nullptr);
        fill(block, 1);
        for (int32_t n = 2; n <= count; ++n) {
            // The filled block is written out before the next one is asked for. The pointer is
            // then taken afresh, as the next block may lie elsewhere.
            call(SQX_ENTRY_SQXBWRT, {store});
            block = sql_word_pointer<uint8_t>(call(SQX_ENTRY_SQXBWNX, {store}));
            ASSERT_NE(block, nullptr) << n;
            fill(block, n);
        }
        // No SQXBWNX follows the last block, so it is written out here.
        call(SQX_ENTRY_SQXBWRT, {store});
    }
};

// Runs the same ten blocks through three budgets: written in order, read in order, then visited by
// jumps. What is read must not depend on where a block was kept.
TEST_F(StoreTest, BlocksBeyondTheBudgetSpillAndComeBackUnchanged) {
    struct Case {
        const char* what;
        size_t budget;
        // How many of the ten blocks do not fit in the budget: 192 / 64 keeps 3 and spills 7, and
        // a budget of 1 byte holds no whole block, so 10 are spilled.
        int32_t spilled;
    } cases[] = {
        {"all in memory", 1 << 20, 0},
        {"three blocks in memory", 3 * BLOCK, 7},
        {"everything spilled", 1, 10},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sql_store_configure(statement, BLOCK, c.budget), 0);
        const uint32_t store = create();
        ASSERT_NE(store, 0u);
        write_blocks(store, 10);
        EXPECT_EQ(sql_store_blocks_spilled(store), c.spilled) << c.what;
        EXPECT_EQ(sql_store_blocks_written(store), 10) << c.what;
        uint8_t* block = sql_word_pointer<uint8_t>(call(SQX_ENTRY_SQXBR1, {store}));
        for (int32_t n = 1; n <= 10; ++n) {
            ASSERT_NE(block, nullptr) << c.what << " block " << n;
            EXPECT_TRUE(holds(block, n)) << c.what << " block " << n;
            EXPECT_EQ(static_cast<int32_t>(call(SQX_ENTRY_SQXBNOT, {store})), n) << c.what;
            // The guard keeps the loop from reading past block 10, which is tried separately
            // below.
            if (n < 10) block = sql_word_pointer<uint8_t>(call(SQX_ENTRY_SQXBRNX, {store}));
        }
        MessageLog log;
        EXPECT_EQ(call(SQX_ENTRY_SQXBRNX, {store}), 0u) << "past the last block";
        EXPECT_TRUE(log.contains("block 10 is the last written block")) << log.all();
        /* Jumps in any order, the same block twice included. */
        for (int32_t n : {7, 2, 10, 4, 4, 1}) {
            // The read past the end has just failed, so these jumps also show that such a failure
            // leaves the store usable.
            ASSERT_EQ(call(SQX_ENTRY_SQXBPNT, {store, static_cast<uint32_t>(n)}), 1u)
                << c.what << " to " << n;
            EXPECT_EQ(static_cast<int32_t>(call(SQX_ENTRY_SQXBNOT, {store})), n);
            EXPECT_TRUE(holds(sql_store_held_block(store), n)) << c.what << " at " << n;
        }
        /* Reading goes on after the block jumped to. */
        block = sql_word_pointer<uint8_t>(call(SQX_ENTRY_SQXBRNX, {store}));
        // The last jump went to block 1, so block 2 must come now.
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(holds(block, 2));
        // The ten blocks are numbered 1 to 10, and the numbers just outside on both sides are
        // refused.
        EXPECT_EQ(call(SQX_ENTRY_SQXBPNT, {store, 11}), 0u) << "never written";
        EXPECT_EQ(call(SQX_ENTRY_SQXBPNT, {store, 0}), 0u);
        // Without the release this store would keep its share of the budget, and the next case
        // would spill more blocks than expected.
        call(SQX_ENTRY_SQXBTRM, {store});
    }
    EXPECT_EQ(sql_store_memory_in_use(statement), 0u) << "released stores give their budget back";
}

// Five blocks are written, then two over them from the start. The count of written blocks falls to
// 2, while storage taken by the first writing stays in place.
TEST_F(StoreTest, WritingStartsOverAtTheFirstBlock) {
    ASSERT_EQ(sql_store_configure(statement, BLOCK, 2 * BLOCK), 0);
    const uint32_t store = create();
    write_blocks(store, 5);
    uint8_t* block = sql_store_write_first(store);
    fill(block, 21);
    block = sql_store_write_next(store);
    fill(block, 22);
    sql_store_write_out(store);
    EXPECT_EQ(sql_store_blocks_written(store), 2);
    // A budget of two blocks left 5 - 2 = 3 in the spill file, and the second writing does not
    // change that.
    EXPECT_EQ(sql_store_blocks_spilled(store), 3) << "the earlier storage is reused, not extended";
    EXPECT_TRUE(holds(sql_store_read_first(store), 21));
    EXPECT_TRUE(holds(sql_store_read_next(store), 22));
    MessageLog log;
    EXPECT_EQ(sql_store_read_next(store), nullptr);
    EXPECT_EQ(sql_store_reposition(store, 3), 0) << "block 3 belongs to the earlier writing";
}

// The budget of four blocks is used up in order of writing: the first store takes three, the
// second gets the one left and spills 3 - 1 = 2. Releasing the first store leaves one block in
// use.
TEST_F(StoreTest, StoresShareTheStatementBudget) {
    ASSERT_EQ(sql_store_configure(statement, BLOCK, 4 * BLOCK), 0);
    const uint32_t first = create(), second = create();
    write_blocks(first, 3);
    write_blocks(second, 3);
    EXPECT_EQ(sql_store_blocks_spilled(first), 0);
    EXPECT_EQ(sql_store_blocks_spilled(second), 2);
    EXPECT_EQ(sql_store_memory_in_use(statement), static_cast<size_t>(4 * BLOCK));
    sql_store_release(first);
    EXPECT_EQ(sql_store_memory_in_use(statement), static_cast<size_t>(BLOCK));
}

TEST_F(StoreTest, InjectedFailuresGiveTheFailureResultAndAMessage) {
    // The budget is large enough to keep the blocks in memory, so no spill file takes part in
    // these failures.
    ASSERT_EQ(sql_store_configure(statement, BLOCK, 1 << 20), 0);
    struct Case {
        int32_t point;
        int32_t entry;
        const char* service;
    } cases[] = {
        {SQL_STORE_FAIL_CREATE, SQX_ENTRY_SQXBINI, "SQXBINI"},
        {SQL_STORE_FAIL_WRITE_FIRST, SQX_ENTRY_SQXBW1, "SQXBW1"},
        {SQL_STORE_FAIL_WRITE_NEXT, SQX_ENTRY_SQXBWNX, "SQXBWNX"},
        {SQL_STORE_FAIL_READ_FIRST, SQX_ENTRY_SQXBR1, "SQXBR1"},
        {SQL_STORE_FAIL_READ_NEXT, SQX_ENTRY_SQXBRNX, "SQXBRNX"},
        {SQL_STORE_FAIL_REPOSITION, SQX_ENTRY_SQXBPNT, "SQXBPNT"},
    };
    for (const Case& c : cases) {
        const uint32_t store = create();
        write_blocks(store, 3);
        // Puts the store on block 1 of 3, where reading on or jumping would succeed if nothing
        // were injected.
        sql_store_read_first(store);
        MessageLog log;
        // Armed after the store is written and positioned, so that the failure meets the call
        // under test and not the preparation.
        sql_store_fail_after(c.point, 0, 1);
        uint32_t result;
        // The services differ in their arguments: SQXBINI takes three, SQXBW1 and SQXBPNT a second
        // word after the handle, the others the handle alone.
        if (c.entry == SQX_ENTRY_SQXBINI) {
            int32_t block_size = 0;
            result = call(c.entry, {sql_pointer_word(node->run), 1, sql_pointer_word(&block_size)});
        } else if (c.entry == SQX_ENTRY_SQXBW1 || c.entry == SQX_ENTRY_SQXBPNT) {
            result = call(c.entry, {store, 1});
        } else {
            result = call(c.entry, {store});
        }
        // One check serves for a handle, a block pointer and a success flag, as failure is 0 for
        // all of them.
        EXPECT_EQ(result, 0u) << c.service;
        EXPECT_TRUE(log.contains(std::string(c.service) + ":")) << c.service << "\n" << log.all();
        /* One failure only: the next call succeeds. */
        if (c.entry == SQX_ENTRY_SQXBPNT) {
            EXPECT_EQ(sql_store_reposition(store, 1), 1) << c.service;
        }
    }
}

/* Fails the n-th fault-injector hit from now on while `call` runs; true
 * when that hit was a file call. */
template <typename Call>
bool fail_file_call(int64_t n, Call call) {
    // Hits are counted from here, so 2 lets the first hit pass and fails the second. The site is
    // read before the injector is disarmed, so that it tells about this call.
    vifaultarm(n);
    call();
    const bool file = vifaultsite() == VI_FAULT_FILE;
    vifaultarm(0);
    return file;
}

TEST_F(StoreTest, SpillFileFaultsAreReportedOnceAndNotReadAsData) {
    // With a budget of 1 byte every block has to go through the spill file, which puts file calls
    // at known places.
    ASSERT_EQ(sql_store_configure(statement, BLOCK, 1), 0);
    const uint32_t store = create();
    fill(sql_store_write_first(store), 1);
    {
        MessageLog log;
        /* Hits: the service, then the spill file's creation (block 1 is written away). */
        EXPECT_TRUE(fail_file_call(2, [&] { EXPECT_EQ(sql_store_write_next(store), nullptr); }));
        EXPECT_TRUE(log.contains("SQXBWNX: a temporary file cannot be made")) << log.all();
        // The later calls fail as well but add no message, which the count of one below confirms.
        EXPECT_EQ(sql_store_read_first(store), nullptr) << "block 1 was lost";
        EXPECT_EQ(sql_store_reposition(store, 1), 0);
        EXPECT_EQ(log.texts.size(), 1u) << "one note for one fault:\n" << log.all();
    }
    /* Writing again from the start works, with a new file. */
    fill(sql_store_write_first(store), 5);
    // Asking for block 2 sends block 1 to the file, while block 2 stays held until the read below.
    fill(sql_store_write_next(store), 6);
    {
        MessageLog log;
        /* Hits: the service, block 2 written away, block 1 read back. */
        EXPECT_TRUE(fail_file_call(3, [&] { EXPECT_EQ(sql_store_read_first(store), nullptr); }));
        EXPECT_TRUE(log.contains("SQXBR1: the temporary file cannot be read")) << log.all();
        EXPECT_EQ(sql_store_read_first(store), nullptr) << "the failed file stays failed";
        EXPECT_EQ(log.texts.size(), 1u) << log.all();
    }
    // New values, so that blocks left from the earlier writings could not pass for these.
    fill(sql_store_write_first(store), 7);
    fill(sql_store_write_next(store), 8);
    EXPECT_TRUE(holds(sql_store_read_first(store), 7));
    EXPECT_TRUE(holds(sql_store_read_next(store), 8));
}

/* The spill file has 64-bit offsets: with its offsets started just below
 * 2^31 by the test hook, blocks on both sides of 2 GiB come back intact. */
TEST_F(StoreTest, SpilledBlocksPast2GiBComeBackIntact) {
    ASSERT_EQ(sql_store_configure(statement, BLOCK, 1), 0);
    // The start is 224 bytes below 2^31. With blocks laid end to end, 1 to 3 lie below the
    // boundary, block 4 crosses it in its middle (32 bytes on each side), and 5 to 12 lie above.
    sql_spill_set_base((int64_t{1} << 31) - 3 * BLOCK - BLOCK / 2);
    const uint32_t store = create();
    write_blocks(store, 12);
    // Set back before reading, so that finding the blocks again does not depend on the hook.
    sql_spill_set_base(0);
    EXPECT_EQ(sql_store_blocks_spilled(store), 12);
    // Starts at the far end, then goes to and fro around the block on the boundary.
    for (int32_t n : {12, 1, 4, 3, 5, 11}) {
        ASSERT_EQ(sql_store_reposition(store, n), 1) << n;
        EXPECT_TRUE(holds(sql_store_held_block(store), n)) << n;
    }
}

/* A block size far beyond the budget is capped at a quarter of it (never
 * below the default), so a small store is not spilled a huge block at a
 * time; bad sizes and budgets are refused. */
TEST_F(StoreTest, BlockSizeIsBoundedAndCappedByTheBudget) {
    struct Case {
        int32_t block_size;
        size_t budget;
        // A quarter of 256 MiB is 64 MiB, which caps the largest size. A quarter of 1 byte is
        // nothing, so the default applies. 1 MiB is exactly a quarter of 4 MiB and stays.
        int32_t expected;
    } cases[] = {
        {BLOCK, size_t{1} << 20, BLOCK},
        {SQL_STORE_MAX_BLOCK_SIZE, size_t{256} << 20, 64 << 20},
        {SQL_STORE_MAX_BLOCK_SIZE, 1, SQL_STORE_DEFAULT_BLOCK_SIZE},
        {1 << 20, size_t{4} << 20, 1 << 20},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sql_store_configure(statement, c.block_size, c.budget), 0);
        const uint32_t store = sql_store_create(statement, 0);
        EXPECT_EQ(sql_store_block_bytes(store), c.expected) << c.block_size << " " << c.budget;
        sql_store_release(store);
    }
    MessageLog log;
    // Values just outside the limits. Each refusal is a negative result with one message, hence
    // three in the log.
    EXPECT_LT(sql_store_configure(statement, SQL_STORE_MAX_BLOCK_SIZE + 8, 0), 0);
    EXPECT_LT(sql_store_configure(statement, SQL_STORE_MIN_BLOCK_SIZE - 8, 0), 0);
    EXPECT_LT(sql_store_configure(statement, 0, SQL_STORE_MAX_MEMORY_BUDGET + 1), 0);
    EXPECT_EQ(log.texts.size(), 3u) << log.all();
}

// A new store in the old one's slot must get another handle, or a caller still holding the old one
// would work on the wrong store.
TEST_F(StoreTest, HandlesOfReleasedStoresAreRefused) {
    const uint32_t store = create();
    write_blocks(store, 2);
    call(SQX_ENTRY_SQXBTRM, {store});
    const uint32_t reused = create(); /* takes the same table slot */
    EXPECT_NE(reused, store);
    MessageLog log;
    // SQXBNOT reports a bad handle as -1 because 0 is its answer for an open store that holds no
    // block, as the last check shows.
    EXPECT_EQ(static_cast<int32_t>(call(SQX_ENTRY_SQXBNOT, {store})), -1);
    EXPECT_EQ(call(SQX_ENTRY_SQXBR1, {store}), 0u);
    EXPECT_EQ(call(SQX_ENTRY_SQXBW1, {0, 1}), 0u);
    EXPECT_TRUE(log.contains("is not the handle of an open block store")) << log.all();
    EXPECT_EQ(static_cast<int32_t>(call(SQX_ENTRY_SQXBNOT, {reused})), 0) << "nothing held yet";
}

TEST_F(StoreTest, StatementEndReleasesOpenStores) {
    // A statement of its own, since it has to be destroyed in the middle of the test.
    SqlStatement* other = sql_statement_create(0);
    ASSERT_EQ(sql_store_configure(other, BLOCK, 1), 0);
    const uint32_t store = sql_store_create(other, 0);
    memset(sql_store_write_first(store), 1, BLOCK);
    // Block 1 has been spilled by now and block 2 is still held, so the statement ends with both
    // memory and a file in use.
    memset(sql_store_write_next(store), 2, BLOCK);
    sql_statement_destroy(other);
    MessageLog log;
    EXPECT_EQ(sql_store_held(store), -1);
}

}  // namespace
