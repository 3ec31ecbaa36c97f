/* csv_cache - the row cache of the survey (the design is in csv_cache.h). */
/* 64-bit file offsets on this 32-bit target: files beyond 2 GiB. */
#define _FILE_OFFSET_BITS 64

#include "csv_cache.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "csv_input.h"

namespace sqxsum {
namespace csv_detail {

// Stores blocks of parsed column values in temporary files and finds them again by reference. Each
// CacheWriter gathers records column by column, and its flush joins the columns into one block,
// which RowCache::append writes to the writer's lane, adding the block's place to the target list.
// Later RowCache::read fetches the bytes and CacheBlockView::build finds the columns in them.
// Writers share the lanes and the valid flag; once the flag is cleared, appends are refused and it
// is not set again.
RowCache::RowCache(std::vector<int8_t> kinds, std::function<uint64_t()> input_bytes)
    : kinds_(std::move(kinds)), input_bytes_(std::move(input_bytes)) {
    lanes_[0].fd = csv_temporary_file();
    if (lanes_[0].fd < 0) invalidate();
}

RowCache::~RowCache() {
    for (const Lane& lane : lanes_)
        if (lane.fd >= 0) close(lane.fd);
}

bool RowCache::append(uint32_t lane_index, const std::vector<uint8_t>& bytes, uint32_t records,
                      CacheBlockRef* where) {
    if (!valid()) return false;
    uint64_t offset;
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Lane& lane = lanes_[lane_index];
        // Lane 0 got its file in the constructor; the others get theirs at the first block, so few
        // writers open few files.
        if (lane.fd < 0) {
            lane.fd = csv_temporary_file();
            if (lane.fd < 0) {
                invalidate(); /* no further file: the text is read again instead */
                return false;
            }
        }
        fd = lane.fd;
        // The range is reserved under the lock and written outside it. Two writers on a lane of
        // size 100 with blocks of 50 bytes get offsets 100 and 150, so their writes cannot
        // overlap.
        offset = lane.size;
        lane.size += bytes.size();
        size_ += bytes.size();
        if (size_ > input_bytes_() + (16u << 20)) {
            invalidate(); /* larger than reading the text again is worth */
            return false;
        }
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t put =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            invalidate(); /* a full disk: the text is read again instead */
            return false;
        }
        done += static_cast<size_t>(put);
    }
    where->offset = offset;
    where->bytes = static_cast<uint32_t>(bytes.size());
    where->records = records;
    where->lane = lane_index;
    return true;
}

bool RowCache::read(const CacheBlockRef& where, std::vector<uint8_t>* bytes, std::string* error) const {
    try {
        bytes->resize(where.bytes);
    } catch (const std::bad_alloc&) {
        *error = "no memory for a block of " + std::to_string(where.bytes) + " bytes of cached CSV rows";
        return false;
    }
    // No lock is needed for a block that append has returned: a lane's descriptor, once set, stays
    // the same until the destructor.
    const int fd = where.lane < LANES ? lanes_[where.lane].fd : -1;
    if (fd < 0) {
        *error = "cannot read the cache of CSV rows: a block refers to no cache file";
        return false;
    }
    for (size_t done = 0; done < where.bytes;) {
        const ssize_t got =
            pread(fd, bytes->data() + done, where.bytes - done, static_cast<off_t>(where.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error = std::string("cannot read the cache of CSV rows: ") +
                     (got < 0 ? strerror(errno) : "short read");
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Gives every cached column a dense slot. Kinds number, none, text yield columns_ {0, 2} and
// position_ {0, -1, 1}; number() and text() index by position_ unchecked, so they may be called
// only for cached columns.
CacheWriter::CacheWriter(RowCache* cache) : cache_(cache), lane_(cache->take_lane()) {
    const std::vector<int8_t>& kinds = cache->kinds();
    position_.assign(kinds.size(), -1);
    for (size_t c = 0; c < kinds.size(); ++c) {
        if (kinds[c] == CACHE_NONE) continue;
        position_[c] = static_cast<int32_t>(columns_.size());
        columns_.push_back(static_cast<int32_t>(c));
    }
    numbers_.resize(columns_.size());
    ends_.resize(columns_.size());
    texts_.resize(columns_.size());
}

// Cuts every column back to the count_ complete records. With count_ 2 and ends {3, 7, 12}, the
// ends become {3, 7} and the text keeps 7 bytes. This relies on each complete record having stored
// one value in every cached column.
void CacheWriter::truncate() {
    for (size_t p = 0; p < columns_.size(); ++p) {
        if (cache_->kinds()[static_cast<size_t>(columns_[p])] == CACHE_NUMBER) {
            numbers_[p].resize(count_);
        } else {
            ends_[p].resize(count_);
            texts_[p].resize(count_ > 0 ? ends_[p][count_ - 1] : 0);
        }
    }
}

void CacheWriter::text(int32_t column, const char* text, size_t length) {
    const int32_t p = position_[column];
    texts_[p].append(text, length);
    ends_[p].push_back(static_cast<uint32_t>(texts_[p].size()));
    text_bytes_ += length;
}

void CacheWriter::flush() {
    // A record begun but not ended is left out of the block.
    if (pending_) {
        truncate();
        pending_ = false;
    }
    if (count_ > 0 && target_ != nullptr && cache_->valid()) {
        try {
            block_.clear();
            // The block carries no directory, so this order and these widths must match what
            // build() walks.
            for (size_t p = 0; p < columns_.size(); ++p) {
                const uint8_t* from;
                size_t size;
                if (cache_->kinds()[static_cast<size_t>(columns_[p])] == CACHE_NUMBER) {
                    from = reinterpret_cast<const uint8_t*>(numbers_[p].data());
                    size = numbers_[p].size() * sizeof(uint64_t);
                    block_.insert(block_.end(), from, from + size);
                } else {
                    from = reinterpret_cast<const uint8_t*>(ends_[p].data());
                    size = ends_[p].size() * sizeof(uint32_t);
                    block_.insert(block_.end(), from, from + size);
                    block_.insert(block_.end(), texts_[p].begin(), texts_[p].end());
                }
            }
            CacheBlockRef where;
            if (cache_->append(lane_, block_, count_, &where)) target_->push_back(where);
        } catch (const std::bad_alloc&) {
            cache_->invalidate();
        }
    }
    // The buffers are emptied even when nothing was written, so the next block starts at record 0.
    for (size_t p = 0; p < columns_.size(); ++p) {
        numbers_[p].clear();
        ends_[p].clear();
        texts_[p].clear();
    }
    count_ = 0;
    text_bytes_ = 0;
}

// Walks the block as flush() laid it out. Kinds number, none, text with 2 records and texts "ab"
// and "c" take 16 bytes of numbers, 8 of ends {2, 3} and 3 of text, 27 in all. The columns point
// into bytes, which must outlive the view and not be resized.
bool CacheBlockView::build(const std::vector<int8_t>& kinds, const std::vector<uint8_t>& bytes,
                           uint32_t count) {
    columns.assign(kinds.size(), Column());
    records = count;
    size_t at = 0;
    for (size_t c = 0; c < kinds.size(); ++c) {
        if (kinds[c] == CACHE_NONE) continue;
        Column& column = columns[c];
        column.kind = kinds[c];
        column.values = bytes.data() + at;
        if (kinds[c] == CACHE_NUMBER) {
            at += static_cast<size_t>(count) * 8;
            if (at > bytes.size()) return false;
        } else {
            at += static_cast<size_t>(count) * 4;
            if (at > bytes.size()) return false;
            // The last end offset is the length of all the column's text. It is copied out because
            // texts before it can leave it unaligned.
            uint32_t text_bytes = 0;
            if (count > 0) memcpy(&text_bytes, column.values + (count - 1) * 4u, 4);
            column.text = reinterpret_cast<const char*>(bytes.data() + at);
            at += text_bytes;
            if (at > bytes.size()) return false;
        }
    }
    // Bytes left over mean that the kinds or the count do not fit this block.
    return at == bytes.size();
}

}  // namespace csv_detail
}  // namespace sqxsum
