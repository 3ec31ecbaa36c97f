/* range_store - blocks of rows in memory and, past the shared budget, in a
 * temporary file (range_store.h).  A block is charged when it is started;
 * when it is full and the budget is passed, it is written out and its
 * memory returned.
 */
#include "range_store.h"

#include "vifault.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace sqxsum {

// The row length is raised to at least 1 first, because the block size below is divided by it.
RowStore::RowStore(RangeBudget* budget, int32_t row_length, size_t block_bytes, SharedSpill* shared)
    : budget_(budget), row_length_(std::max<int32_t>(row_length, 1)) {
    // With 262144-byte blocks, 100-byte rows give 2621 rows a block; a 300000-byte row gives 0,
    // raised to 1, so that block is larger than asked for.
    block_rows_ = static_cast<uint32_t>(std::max<size_t>(block_bytes / static_cast<size_t>(row_length_), 1));
    // The counter hands out lanes in turn: with 16 lanes the 17th store shares lane 0 with the
    // first.
    if (shared != nullptr) lane_ = &shared->lanes[shared->next.fetch_add(1) % SharedSpill::LANES];
}

// Does nothing for a block without memory, so a charge is not returned twice.
void RowStore::release(size_t index) {
    Block& block = blocks_[index];
    if (!block.data) return;
    block.data.reset();
    // The charge is for a full block, however few rows it holds, and must match what
    // append_to_new_block added.
    budget_->held -= uint64_t{block_rows_} * static_cast<uint64_t>(row_length_);
}

RowStore::~RowStore() {
    for (const Block& block : blocks_)
        if (block.data) budget_->held -= uint64_t{block_rows_} * static_cast<uint64_t>(row_length_);
    // Only the store's own file is closed here; a lane's file stays open for the other stores that
    // use it.
    sql_spill_close(&spill_);
}

void RowStore::release_all() {
    for (size_t index = 0; index < blocks_.size(); ++index) release(index);
}

bool RowStore::append_to_new_block(const uint8_t* row) {
    if (!error_.empty()) return false;
    // The full block is closed before the new one is allocated, so that a spill returns its memory
    // first.
    if (open_ != nullptr && !close_block()) return false;
    const size_t bytes = size_t{block_rows_} * static_cast<size_t>(row_length_);
    Block block;
    block.data.reset(new (std::nothrow) uint8_t[bytes]);
    if (!block.data) {
        error_ = "no memory for the rows of a range";
        return false;
    }
    budget_->held += bytes;
    // Moving the block into the vector, or growing the vector later, leaves the row array where it
    // is, so this pointer stays valid.
    open_ = block.data.get();
    blocks_.push_back(std::move(block));
    open_room_ = block_rows_;
    memcpy(open_, row, static_cast<size_t>(row_length_));
    open_rows_ = 1;
    return true;
}

// Moves the open rows into the closed count, which keeps rows() unchanged, then decides whether
// the block stays in memory. If the spill fails, the block keeps its memory and its charge.
bool RowStore::close_block() {
    Block& block = blocks_.back();
    block.rows = open_rows_;
    rows_ += open_rows_;
    open_ = nullptr;
    open_rows_ = open_room_ = 0;
    // The total already includes this block. With a limit of 1048576 and one store of 262144-byte
    // blocks, four stay in memory; the fifth makes 1310720, is written out, and the total falls
    // back to 1048576.
    if (budget_->held.load() <= budget_->limit) return true;
    std::unique_lock<std::mutex> lock;
    SqlSpillFile* file = &spill_;
    if (lane_ != nullptr) {
        // Held until the return, so that no other store on this lane can take the same file offset
        // between reading the size and writing.
        lock = std::unique_lock<std::mutex>(lane_->mutex);
        file = &lane_->file;
    }
    if (!sql_spill_is_open(file) && sql_spill_open(file, "the rows of a range") != 0) {
        error_ = "the rows of a range cannot be written to a temporary file";
        return false;
    }
    const int64_t offset = file->size;
    // Only the filled rows are written, though the whole block's charge is returned below.
    const size_t bytes = size_t{block.rows} * static_cast<size_t>(row_length_);
    if (sql_spill_write(file, offset, block.data.get(), bytes, "the rows of a range") != 0) {
        error_ = "the rows of a range cannot be written to a temporary file";
        return false;
    }
    spilled_ = true;
    block.offset = offset;
    block.data.reset();
    budget_->held -= uint64_t{block_rows_} * static_cast<uint64_t>(row_length_);
    return true;
}

bool RowStore::finish() {
    if (!error_.empty()) return false;
    if (open_ != nullptr) return close_block();
    return true;
}

const uint8_t* RowStore::block(size_t index, std::vector<uint8_t>* buffer, uint32_t* count,
                               std::string* error) const {
    const Block& block = blocks_[index];
    *count = block.rows;
    if (block.data) return block.data.get();
    // An offset of -1 means the block was never written out, so without memory it can only have
    // been released.
    if (block.offset < 0) {
        *error = "the rows of a range were read after their release";
        return nullptr;
    }
    const size_t bytes = size_t{block.rows} * static_cast<size_t>(row_length_);
    // The buffer only grows and may be longer than this block; *count tells how many rows are
    // valid.
    if (buffer->size() < bytes) buffer->resize(bytes);
    /* sql_spill_read changes nothing but the failure mark, which only a
     * failed read sets: readers of one store (or lane) do not race on it,
     * and nothing is written to a store's file once it is read. */
    SqlSpillFile* file = lane_ != nullptr ? &lane_->file : const_cast<SqlSpillFile*>(&spill_);
    if (sql_spill_read(file, block.offset, buffer->data(), bytes, "the rows of a range") != 0) {
        *error = "the rows of a range cannot be read from their temporary file";
        return nullptr;
    }
    return buffer->data();
}

bool RowStore::Cursor::fill() {
    // Loops so that a block with no rows is passed over; one still being filled counts 0 rows
    // until it is closed.
    while (row_ == count_) {
        if (block_ == store_.blocks_.size()) return false;
        rows_ = store_.block(block_++, &buffer_, &count_, &error_);
        row_ = 0;
        if (rows_ == nullptr) {
            // block() sets the count even when it fails, so it is cleared to keep callers from
            // using rows that were not read.
            count_ = 0;
            return false;
        }
    }
    return true;
}

const uint8_t* RowStore::Cursor::next() {
    if (!fill()) return nullptr;
    return rows_ + size_t{row_++} * static_cast<size_t>(store_.row_length_);
}

const uint8_t* RowStore::Cursor::next_run(size_t* count) {
    *count = 0;
    if (!fill()) return nullptr;
    const uint8_t* run = rows_ + size_t{row_} * static_cast<size_t>(store_.row_length_);
    *count = count_ - row_;
    // Marks the whole block as used, so the next call to fill() loads the following one.
    row_ = count_;
    return run;
}

TextStore::~TextStore() {
    for (const Block& block : blocks_)
        if (block.data) budget_->held -= block.capacity;
    sql_spill_close(&spill_);
}

// Decides before charging, unlike RowStore: with a limit of 1000 and 900 held, a capacity of 200
// goes to the file and the total stays 900. The text is freed on return unless the block keeps it.
bool TextStore::append(std::unique_ptr<char[]> bytes, size_t size, size_t capacity, uint64_t rows) {
    if (!error_.empty()) return false;
    try {
        if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
        // The entry is made before anything is charged or written, so a failure here leaves the
        // store as it was.
        blocks_.emplace_back();
    } catch (const std::bad_alloc&) {
        error_ = "no memory for the output text of a range";
        return false;
    }
    Block& block = blocks_.back();
    block.size = size;
    block.rows = rows;
    if (budget_->held.load() + capacity <= budget_->limit) {
        block.data = std::move(bytes);
        block.capacity = capacity;
        budget_->held += capacity;
    } else {
        // An empty block also gets an offset when it goes to the file, which keeps block() from
        // taking it for a released one.
        block.offset = spill_.size;
        if ((!sql_spill_is_open(&spill_) && sql_spill_open(&spill_, "the output text of a range") != 0) ||
            (size > 0 &&
             sql_spill_write(&spill_, block.offset, bytes.get(), size, "the output text of a range") != 0)) {
            /* the store keeps the blocks before this one */
            blocks_.pop_back();
            error_ = "the output text of a range cannot be written to a temporary file";
            return false;
        }
    }
    rows_ += rows;
    return true;
}

const char* TextStore::block(size_t index, std::vector<char>* buffer, size_t* size,
                             std::string* error) const {
    const Block& block = blocks_[index];
    *size = block.size;
    if (block.data) return block.data.get();
    if (block.offset < 0) {
        *error = "the output text of a range was read after its release";
        return nullptr;
    }
    if (buffer->size() < block.size) buffer->resize(block.size);
    if (block.size > 0 && sql_spill_read(const_cast<SqlSpillFile*>(&spill_), block.offset, buffer->data(),
                                         block.size, "the output text of a range") != 0) {
        *error = "the output text of a range cannot be read from its temporary file";
        return nullptr;
    }
    return buffer->data();
}

void TextStore::release(size_t index) {
    Block& block = blocks_[index];
    if (!block.data) return;
    block.data.reset();
    // Capacity is what append charged, not the bytes used; size and rows stay readable after the
    // release.
    budget_->held -= block.capacity;
}

}  // namespace sqxsum
