/* csv_cache.h - the row cache: the used columns as the survey parsed them,
 * so that the reader lays out rows without reading the CSV text again
 * (internal to the CSV source).
 *
 * Before the survey, the first records of each file are classified; a used
 * column that holds a non-number there is cached as text, every other one
 * as the numbers the survey converts.  A number column that meets a
 * non-number later, a cache that outgrows the input (16 MiB aside), or any
 * failure to write it drops the cache: the reader then reads the CSV text
 * again as without it.
 *
 * The cache is a few temporary files (lanes) of blocks, each of a stretch
 * of records of one chunk: for each cached column in column order, the
 * numbers' bit patterns (8 bytes each) or the end offsets of the texts (4
 * bytes each) followed by the texts.  Each writer appends to a lane of its
 * own while there are enough of them, so that parallel writers do not
 * queue for one file's lock.
 */
#ifndef SQXSUM_CSV_CACHE_H
#define SQXSUM_CSV_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "csv_source.h"

namespace sqxsum {
namespace csv_detail {

enum : int8_t { CACHE_NONE = 0, CACHE_NUMBER = 1, CACHE_TEXT = 2 };

class RowCache {
public:
    /* kinds: CACHE_* of every file column; input_bytes: the bytes of input
     * known so far (the cache may hold as many, and 16 MiB more). */
    RowCache(std::vector<int8_t> kinds, std::function<uint64_t()> input_bytes);
    ~RowCache();
    RowCache(const RowCache&) = delete;
    RowCache& operator=(const RowCache&) = delete;

    bool valid() const { return valid_.load(std::memory_order_relaxed); }
    void invalidate() { valid_.store(false, std::memory_order_relaxed); }
    const std::vector<int8_t>& kinds() const { return kinds_; }
    /* The lane for a new writer (the lanes in turn). */
    uint32_t take_lane() { return next_lane_.fetch_add(1, std::memory_order_relaxed) % LANES; }
    /* Writes a block to `lane`; false (and the cache dropped) when it cannot. */
    bool append(uint32_t lane, const std::vector<uint8_t>& bytes, uint32_t records, CacheBlockRef* where);
    /* Reads a block back; false with *error on failure. */
    bool read(const CacheBlockRef& where, std::vector<uint8_t>* bytes, std::string* error) const;

private:
    static constexpr uint32_t LANES = 16;
    struct Lane {
        int fd = -1; /* opened at its first block */
        uint64_t size = 0;
    };

    std::vector<int8_t> kinds_;
    std::function<uint64_t()> input_bytes_;
    std::atomic<bool> valid_{true};
    std::atomic<uint32_t> next_lane_{0};
    std::mutex mutex_; /* guards the lanes' files and sizes, and size_ */
    std::array<Lane, LANES> lanes_;
    uint64_t size_ = 0; /* of all lanes */
};

/* Collects the cached fields of one survey thread's records into blocks. */
class CacheWriter {
public:
    CacheWriter(RowCache* cache);
    /* Records of a block at most, and its text bytes before it is written. */
    static constexpr uint32_t BLOCK_RECORDS = 16384;
    static constexpr size_t BLOCK_TEXT_BYTES = 1u << 20;

    /* Before each attempt at a record: drops what a previous attempt at
     * the same record stored.  (Inline, as end_record: they run for every
     * record.) */
    void begin_record() {
        if (pending_) truncate();
        pending_ = true;
    }
    /* After a complete record: a block is written when it is full. */
    void end_record() {
        pending_ = false;
        ++count_;
        if (count_ >= BLOCK_RECORDS || text_bytes_ >= BLOCK_TEXT_BYTES) flush();
    }
    void number(int32_t column, uint64_t bits) { numbers_[position_[column]].push_back(bits); }
    void text(int32_t column, const char* text, size_t length);
    /* Writes the records collected so far as a block of `target`'s chunk. */
    void flush();
    /* The block list that later blocks go to. */
    void set_target(std::vector<CacheBlockRef>* target) { target_ = target; }
    bool live() const { return cache_->valid(); }
    void invalidate() { cache_->invalidate(); }

private:
    void truncate();

    RowCache* cache_;
    uint32_t lane_;
    std::vector<int32_t> columns_;  /* cached file columns, in order */
    std::vector<int32_t> position_; /* of each file column in columns_ */
    std::vector<std::vector<uint64_t>> numbers_;
    std::vector<std::vector<uint32_t>> ends_;
    std::vector<std::string> texts_;
    std::vector<uint8_t> block_;
    uint32_t count_ = 0;
    size_t text_bytes_ = 0;
    bool pending_ = false;
    std::vector<CacheBlockRef>* target_ = nullptr;
};

/* A block read back: where each cached column's values lie. */
struct CacheBlockView {
    struct Column {
        int8_t kind = CACHE_NONE;
        const uint8_t* values = nullptr; /* numbers, or text end offsets */
        const char* text = nullptr;
    };
    std::vector<Column> columns; /* by file column */
    uint32_t records = 0;
    /* False when the bytes do not hold a block of `records` records. */
    bool build(const std::vector<int8_t>& kinds, const std::vector<uint8_t>& bytes, uint32_t records);
};

}  // namespace csv_detail
}  // namespace sqxsum

#endif
