/* range_store.h - rows of one length kept in blocks, in memory while a
 * shared budget lasts and in an unnamed temporary file beyond it.
 *
 * Range execution keeps the scanned rows of a grouped query here (once, in
 * input order, read by every range) and each range's output rows until
 * they are written.  Appending is for one thread; once finished, blocks
 * may be read by several threads at once, each with its own buffer.
 * Sizes, counts and file offsets are 64-bit: a store may hold more rows
 * than fit in memory or in the address space.
 */
#ifndef SQXSUM_RANGE_STORE_H
#define SQXSUM_RANGE_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spill_file.h"

namespace sqxsum {

/* Memory that several stores share: block bytes held in memory. */
struct RangeBudget {
    explicit RangeBudget(uint64_t limit_bytes) : limit(limit_bytes) {}
    const uint64_t limit;
    std::atomic<uint64_t> held{0};
};

/* Temporary files that many row stores share, so that thousands of stores
 * do not each open one: a store takes a lane (in turn) and appends its
 * spilled blocks to the lane's file under the lane's lock. */
struct SharedSpill {
    static constexpr size_t LANES = 16;
    struct Lane {
        std::mutex mutex;
        SqlSpillFile file{};
    };
    std::array<Lane, LANES> lanes;
    std::atomic<uint32_t> next{0};
    SharedSpill() = default;
    SharedSpill(const SharedSpill&) = delete;
    SharedSpill& operator=(const SharedSpill&) = delete;
    ~SharedSpill() {
        for (Lane& lane : lanes) sql_spill_close(&lane.file);
    }
};

class RowStore {
public:
    /* Rows of `row_length` bytes (at least 1), charged to `budget`, in
     * blocks of about `block_bytes` (at least one row); spilled blocks go
     * to a file of the store's own, or to a lane of `shared` (which must
     * outlive the store). */
    RowStore(RangeBudget* budget, int32_t row_length, size_t block_bytes = size_t{256} << 10,
             SharedSpill* shared = nullptr);
    ~RowStore();
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    /* Appends a copy of `row`; false with error() when memory or the
     * temporary file fails. */
    bool append(const uint8_t* row) {
        if (open_rows_ < open_room_) {
            memcpy(open_ + size_t{open_rows_} * static_cast<size_t>(row_length_), row,
                   static_cast<size_t>(row_length_));
            ++open_rows_;
            return true;
        }
        return append_to_new_block(row);
    }
    /* Ends the appending: the last block is kept or spilled like the others. */
    bool finish();

    int32_t row_length() const { return row_length_; }
    uint64_t rows() const { return rows_ + open_rows_; }
    size_t block_count() const { return blocks_.size(); }
    /* Whether any block went to the temporary file. */
    bool spilled() const { return spilled_; }
    const std::string& error() const { return error_; }

    /* The rows of block `index`: a pointer into the store, or into
     * `buffer` for a spilled block (read into it).  Thread-safe after
     * finish; null with *error set when the read fails. */
    const uint8_t* block(size_t index, std::vector<uint8_t>* buffer, uint32_t* count,
                         std::string* error) const;

    /* The rows of block `index` in memory, to change in place: null for a
     * spilled or released block. */
    uint8_t* block_in_memory(size_t index, uint32_t* count) {
        *count = blocks_[index].rows;
        return blocks_[index].data.get();
    }

    /* Gives back the memory of block `index` once it is no longer read
     * (a spilled block stays in the file).  Threads may release different
     * blocks at once. */
    void release(size_t index);
    /* Gives back the memory of every block. */
    void release_all();

    /* Reads all rows in order, one at a time. */
    class Cursor {
    public:
        explicit Cursor(const RowStore& store) : store_(store) {}
        /* The next row, or null at the end or on a read failure (failed()). */
        const uint8_t* next();
        /* The rest of the current block (the next block's rows once it is
         * used up): *count rows `row_length()` bytes apart, or null with
         * *count 0 at the end or on a read failure (failed()). */
        const uint8_t* next_run(size_t* count);
        /* The rows left in the current block, counted as read: *count rows
         * `row_length()` bytes apart, or null with *count 0. */
        const uint8_t* rest_of_block(size_t* count) {
            *count = count_ - row_;
            const uint8_t* rest =
                *count > 0 ? rows_ + size_t{row_} * static_cast<size_t>(store_.row_length_) : nullptr;
            row_ = count_;
            return rest;
        }
        bool failed() const { return !error_.empty(); }
        const std::string& error() const { return error_; }
        void rewind() { block_ = 0, row_ = 0, count_ = 0, rows_ = nullptr; }

    private:
        bool fill(); /* a block with rows left is current; false at the end or on a failure */
        const RowStore& store_;
        std::vector<uint8_t> buffer_;
        size_t block_ = 0;
        uint32_t row_ = 0, count_ = 0;
        const uint8_t* rows_ = nullptr;
        std::string error_;
    };

private:
    struct Block {
        std::unique_ptr<uint8_t[]> data; /* null once spilled or released */
        int64_t offset = -1;             /* in the temporary file, when spilled */
        uint32_t rows = 0;
    };
    bool close_block();
    bool append_to_new_block(const uint8_t* row);

    RangeBudget* budget_;
    int32_t row_length_;
    uint32_t block_rows_;
    std::vector<Block> blocks_;
    uint8_t* open_ = nullptr; /* the block being filled (blocks_.back()) */
    uint32_t open_rows_ = 0;  /* its rows, counted in it once it is closed */
    uint32_t open_room_ = 0;  /* its rows at most; 0 when none is open */
    uint64_t rows_ = 0;       /* of the closed blocks */
    SqlSpillFile spill_{};
    SharedSpill::Lane* lane_ = nullptr; /* the shared file spilled blocks go to, or null */
    bool spilled_ = false;
    std::string error_;
};

/* Blocks of output text, each holding whole rows, kept like a RowStore's
 * blocks: in memory while the shared budget lasts, in an unnamed
 * temporary file beyond it.  Appending is for one thread; reading, once
 * the appending is done, for another. */
class TextStore {
public:
    explicit TextStore(RangeBudget* budget) : budget_(budget) {}
    ~TextStore();
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    /* Takes `bytes` (`size` of them used, `capacity` held) holding `rows`
     * rows as the next block; false with error() when the temporary file
     * fails or there is no memory for the block's entry. */
    bool append(std::unique_ptr<char[]> bytes, size_t size, size_t capacity, uint64_t rows);

    uint64_t rows() const { return rows_; }
    size_t block_count() const { return blocks_.size(); }
    uint64_t block_rows(size_t index) const { return blocks_[index].rows; }
    bool spilled() const { return spill_.size > 0; }
    const std::string& error() const { return error_; }

    /* The text of block `index` (*size bytes): a pointer into the store,
     * or into `buffer` for a spilled block; null with *error set when the
     * read fails or the block was released. */
    const char* block(size_t index, std::vector<char>* buffer, size_t* size, std::string* error) const;
    /* Gives back the memory of block `index` once it is written. */
    void release(size_t index);

private:
    struct Block {
        std::unique_ptr<char[]> data; /* null once spilled or released */
        size_t size = 0, capacity = 0;
        int64_t offset = -1; /* in the temporary file, when spilled */
        uint64_t rows = 0;
    };

    RangeBudget* budget_;
    std::vector<Block> blocks_;
    uint64_t rows_ = 0;
    SqlSpillFile spill_{};
    std::string error_;
};

}  // namespace sqxsum

#endif
