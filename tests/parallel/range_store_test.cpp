/* range_store_test - the row store of range execution: rows come back in
 * order from memory and from the temporary file (placed past 4 GiB, so
 * offsets need 64 bits), row by row or a block's rest at a time; several
 * threads read one store at once, memory is given back to the shared
 * budget, and a released block is refused rather than read.  Blocks of
 * output text likewise. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "range_store.h"
#include "spill_file.h"

namespace {

// Row content depends on index and position alone, so a reader can rebuild the row it expects:
// byte 8 of row 1 is 31 + 56 = 87. The length must be at least 8, since the index is copied over
// the front.
void fill(uint8_t* row, uint64_t index, int32_t length) {
    for (int32_t i = 0; i < length; ++i)
        row[i] = static_cast<uint8_t>(index * 31 + static_cast<uint64_t>(i) * 7);
    // The byte pattern repeats after 256 rows; the whole index in front still tells such rows
    // apart.
    memcpy(row, &index, sizeof index);
}

/* Reads the whole store, row by row or, with `runs`, a row and then the
 * rest of its block in turn; the number of rows that were wrong or
 * missing. */
uint64_t misread(const sqxsum::RowStore& store, uint64_t rows, bool runs) {
    sqxsum::RowStore::Cursor cursor(store);
    const size_t length = static_cast<size_t>(store.row_length());
    std::vector<uint8_t> expected(length);
    uint64_t wrong = 0, index = 0;
    // The index moves on with each row checked, so one skipped row makes the rows after it count
    // as wrong too.
    auto check = [&](const uint8_t* row) {
        fill(expected.data(), index++, store.row_length());
        if (memcmp(row, expected.data(), length) != 0) ++wrong;
    };
    while (const uint8_t* row = cursor.next()) {
        check(row);
        if (!runs) continue;
        size_t count = 0;
        const uint8_t* run = cursor.next_run(&count);
        if (run == nullptr && count != 0) ++wrong;
        for (size_t i = 0; i < count; ++i) check(run + i * length);
    }
    // Starts at 1 so that the check proves next_run sets the count to 0 at the end.
    size_t count = 1;
    if (runs && (cursor.next_run(&count) != nullptr || count != 0)) ++wrong;
    // A null from next means the end or a failure, so failed() is added separately. The unsigned
    // difference is taken from the larger side to avoid wrapping: 49998 rows of 50000 add 2.
    return wrong + (index > rows ? index - rows : rows - index) + (cursor.failed() ? 1 : 0);
}

TEST(RangeStore, RowsComeBackInOrderFromMemoryAndFileByThreadsAtOnce) {
    sql_spill_set_base(int64_t{5} << 30);
    struct Setting {
        uint64_t budget;
        int32_t row_length;
        uint64_t rows;
        bool spilled;
    };
    // The first three settings hold 1200000 bytes each: that fits in 64 MiB, but not in 0 or in
    // 600 KiB (614400 bytes). The last has rows longer than 64 KiB.
    for (const Setting& setting :
         {Setting{uint64_t{64} << 20, 24, 50000, false}, Setting{0, 24, 50000, true},
          Setting{uint64_t{600} << 10, 40, 30000, true}, Setting{0, 70000, 9, true}}) {
        SCOPED_TRACE(testing::Message() << "budget " << setting.budget << ", rows of " << setting.row_length);
        sqxsum::RangeBudget budget(setting.budget);
        {
            sqxsum::RowStore store(&budget, setting.row_length);
            std::vector<uint8_t> row(static_cast<size_t>(setting.row_length));
            for (uint64_t i = 0; i < setting.rows; ++i) {
                fill(row.data(), i, setting.row_length);
                ASSERT_TRUE(store.append(row.data())) << store.error();
            }
            ASSERT_TRUE(store.finish()) << store.error();
            EXPECT_EQ(store.rows(), setting.rows);
            EXPECT_EQ(store.spilled(), setting.spilled);
            // Starts at 1, so a reader that stored no result fails the test. Each thread writes
            // its own element, and the elements are read after the joins.
            std::vector<uint64_t> wrong(4, 1);
            std::vector<std::thread> readers;
            for (size_t t = 0; t < wrong.size(); ++t)
                readers.emplace_back([&, t] { wrong[t] = misread(store, setting.rows, t % 2 == 1); });
            for (std::thread& reader : readers) reader.join();
            for (uint64_t count : wrong) EXPECT_EQ(count, 0u);
        }
        // The store is destroyed by now, and its destructor must have returned what it held.
        EXPECT_EQ(budget.held.load(), 0u);
    }
    sql_spill_set_base(0);
}

TEST(RangeStore, ReleasedBlocksAreGivenBackAndNotRead) {
    sqxsum::RangeBudget budget(uint64_t{64} << 20);
    sqxsum::RowStore store(&budget, 16);
    uint8_t row[16];
    for (uint64_t i = 0; i < 40000; ++i) {
        fill(row, i, 16);
        ASSERT_TRUE(store.append(row));
    }
    ASSERT_TRUE(store.finish());
    ASSERT_GT(store.block_count(), 1u);
    const uint64_t held = budget.held.load();
    store.release(0);
    EXPECT_LT(budget.held.load(), held);
    sqxsum::RowStore::Cursor cursor(store);
    // The cursor starts at block 0, the released one, so the very first row is refused; failed()
    // tells this from an empty store.
    EXPECT_EQ(cursor.next(), nullptr);
    EXPECT_TRUE(cursor.failed());
    // Block 0 was given back above and must not be subtracted again, or the total would miss 0.
    store.release_all();
    EXPECT_EQ(budget.held.load(), 0u);
}

TEST(TextStore, BlocksComeBackFromMemoryAndFileAndAreGivenBack) {
    for (const uint64_t limit : {uint64_t{64} << 20, uint64_t{5000}, uint64_t{0}}) {
        SCOPED_TRACE(testing::Message() << "budget " << limit);
        sqxsum::RangeBudget budget(limit);
        std::vector<std::string> texts;
        {
            sqxsum::TextStore store(&budget);
            for (size_t b = 0; b < 6; ++b) {
                std::string text;
                for (size_t row = 0; row <= b * 300; ++row) text += std::to_string(b * 1000 + row) + ",x\n";
                texts.push_back(text);
                // The buffer is 7 bytes larger than its text, so size and capacity differ in the
                // call. Ownership moves to the store; texts keeps the copy to compare with.
                std::unique_ptr<char[]> bytes(new char[text.size() + 7]);
                memcpy(bytes.get(), text.data(), text.size());
                ASSERT_TRUE(store.append(std::move(bytes), text.size(), text.size() + 7, b * 300 + 1))
                    << store.error();
            }
            EXPECT_EQ(store.rows(), 6u + 300u * 15u);
            // The first three blocks have 4, 2107 and 4207 bytes of text, already more than 5000,
            // so both smaller limits must spill.
            EXPECT_EQ(store.spilled(), limit < (uint64_t{1} << 20));
            std::vector<char> buffer;
            for (size_t b = 0; b < texts.size(); ++b) {
                size_t size = 0;
                std::string error;
                const char* bytes = store.block(b, &buffer, &size, &error);
                ASSERT_NE(bytes, nullptr) << error;
                EXPECT_EQ(std::string(bytes, size), texts[b]);
                EXPECT_EQ(store.block_rows(b), b * 300 + 1);
                store.release(b);
                // A block read from the file lies in the caller's buffer; another address means
                // the store's own memory.
                if (bytes != buffer.data()) { /* held in memory: refused once released */
                    EXPECT_EQ(store.block(b, &buffer, &size, &error), nullptr);
                    EXPECT_FALSE(error.empty());
                }
            }
            EXPECT_EQ(budget.held.load(), 0u);
        }
        EXPECT_EQ(budget.held.load(), 0u);
    }
}

}  // namespace
