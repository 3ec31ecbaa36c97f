/* csv_reader - the second pass: records of a surveyed table as rows.
 *
 * A chunk parser reads one chunk of a file and lays its records out as
 * fixed-length rows, in blocks of at most block_rows() rows, so that the
 * memory of a block follows from the bytes it produces, whatever the
 * records' lengths.  With several threads, workers take chunks in order
 * and queue at most two blocks each; at most 2 * threads chunks are in
 * flight.  The consumer delivers the blocks in file order.  At the end it
 * checks that the files still are what the survey read.
 */
/* 64-bit file offsets on this 32-bit target: files beyond 2 GiB. */
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "csv_cache.h"
#include "csv_scan.h"
#include "csv_source.h"
#include "number_text.h"
#include "vifault.h"

namespace sqxsum {

using namespace csv_detail;

namespace {

// Target size of a block's row memory. block_rows() divides it by the row length, so a block stays
// near 1 MiB unless a single row is longer than that.
constexpr size_t BLOCK_BYTES = 1u << 20;

/* Rows of one parse of a chunk. */
struct RowBlock {
    // Holds count * row_length bytes once the block is filled. The vector is moved from block to
    // block so that its capacity is kept instead of being allocated afresh.
    std::vector<uint8_t> rows;
    uint64_t count = 0;
    uint64_t end_offset = 0; /* file offset after the last record read */
    uint32_t file = 0;
    bool last = false;   /* the chunk is done (or failed) */
    bool failed = false; /* the chunk stops at an error after `count` rows */
    CsvFailure kind = CsvFailure::NONE;
    std::string error;
};

/* Writes each used field into its slot of the next row of a block. */
struct RowHandler {
    const CsvSlot* slots; /* by column; column -1 when unused */
    const CsvTable* table;
    uint8_t* rows = nullptr;
    size_t row_length = 0;
    uint64_t count = 0; /* complete rows */
    uint8_t* row = nullptr;
    bool tokens = false;

    /* Runs again for the same record after a refill: the row is reused. */
    void begin_record(uint64_t, uint64_t) { row = rows + count * row_length; }
    // Counting is what commits a row. A record that faults halfway leaves `count` at the records
    // before it, and its partly written row is cut off when the block is trimmed.
    void end_record() { ++count; }
    bool field(int32_t index, const char* text, size_t length, const char* field_start, ScanFault* fault,
               bool padded) {
        const CsvSlot& slot = slots[index];
        if (slot.column < 0) return true;
        // A missing token is handled as an empty field. A text slot then becomes all blanks, and a
        // number slot takes what parse_numeric_text stores for a text of length zero.
        if (tokens && table->is_missing_token(text, length)) length = 0;
        if (slot.type == VALUE_TYPE_NUMERIC) {
            uint64_t bits;
            const NumberResult kind = parse_numeric_text(
                text, length, padded, table->columns()[static_cast<size_t>(index)].count_only, &bits);
            // MISSING is stored in the same way as a number, since the parser's bits stand for it
            // in the row.
            if (kind == NumberResult::NUMBER || kind == NumberResult::MISSING) {
                memcpy(row + slot.offset, &bits, sizeof bits);
                return true;
            }
            fault->at = field_start;
            fault->message =
                "column \"" + table->columns()[static_cast<size_t>(index)].name + "\": " +
                (kind == NumberResult::OUT_OF_RANGE
                     ? "number \"" + std::string(text, length) + "\" is outside the range of a double"
                     : "field \"" + std::string(text, length) +
                           "\" is not a number (the file changed while it was read)");
            return false;
        }
        // This check keeps the copy below inside the slot. The pad length is an unsigned
        // subtraction and would wrap round if the field were longer than the slot.
        if (static_cast<int32_t>(length) > slot.length) {
            fault->at = field_start;
            fault->message = "column \"" + table->columns()[static_cast<size_t>(index)].name +
                             "\": field longer than surveyed (the file changed while it was read)";
            return false;
        }
        memcpy(row + slot.offset, text, length);
        // Blanks fill the rest of the slot: "abc" in a slot of length 5 is stored as "abc" and two
        // blanks.
        memset(row + slot.offset + length, ' ', static_cast<size_t>(slot.length) - length);
        return true;
    }
};

/* Parses one chunk after the other, a block at a time. */
struct ChunkParser {
    // Progress through a chunk lives in `buffer` when files are parsed and in `next_block`, `view`
    // and `cursor` when the cache is used. start() sets up one of the two, and each parse() goes
    // on where the previous one stopped.
    const CsvTable* table = nullptr;
    const std::vector<CsvSlot>* by_column = nullptr;
    size_t row_length = 0;
    uint64_t max_rows = 0;
    ScanBuffer buffer;
    size_t chunk = 0;

    /* the row cache */
    const RowCache* cache = nullptr;
    size_t next_block = 0; /* of the chunk's cache blocks */
    std::vector<uint8_t> cached;
    CacheBlockView view;
    uint32_t cursor = 0; /* next record of the view */

    /* Starts chunk `index`; false with *error when memory ran out. */
    bool start(size_t index, std::string* error) {
        chunk = index;
        if (cache != nullptr) {
            next_block = 0;
            // An empty view with the cursor at 0 makes the first lay_out_cached() call fetch the
            // chunk's first cache block.
            view.records = 0;
            cursor = 0;
            return true;
        }
        const CsvChunk& where = table->chunks()[index];
        return buffer.start(table->file(where.file).input.get(), where.offset, where.line, error);
    }

    bool allocate(RowBlock* block) {
        try {
            // An injected fault takes the same path as a real failed allocation, so both end in
            // the same error block.
            if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
            // Reused memory still holds rows of an earlier block. Zeroing it gives bytes that no
            // slot covers a fixed value, and spare capacity is used before new memory is asked
            // for.
            block->rows.assign(static_cast<size_t>(max_rows) * row_length, 0);
        } catch (const std::bad_alloc&) {
            // Both flags are needed: `last` ends the worker's loop over the chunk, and `failed`
            // makes the consumer report the error.
            block->failed = block->last = true;
            block->kind = CsvFailure::RESOURCE;
            block->error =
                "no memory for a block of " + std::to_string(max_rows * row_length) + " bytes of CSV rows";
            return false;
        }
        return true;
    }

    /* The next block of the chunk, from the row cache. */
    void lay_out_cached(RowBlock* block) {
        const CsvChunk& where = table->chunks()[chunk];
        const std::vector<CacheBlockRef>& blocks = table->chunk_blocks(chunk);
        uint64_t count = 0;
        uint8_t* rows = block->rows.data();
        while (count < max_rows) {
            // Cache blocks and row blocks need not end together. One row block may draw on several
            // cache blocks, and a partly used view is carried over to the next call.
            if (cursor >= view.records) {
                if (next_block >= blocks.size()) break;
                std::string error;
                const CacheBlockRef& ref = blocks[next_block++];
                if (!cache->read(ref, &cached, &error) || !view.build(cache->kinds(), cached, ref.records)) {
                    block->failed = block->last = true;
                    block->kind = CsvFailure::RESOURCE;
                    block->error =
                        error.empty() ? "internal error: a damaged block of cached CSV rows" : error;
                    // Rows laid out before the damage are kept. The consumer delivers them first
                    // and reports the error when it asks for more.
                    block->count = count;
                    block->rows.resize(static_cast<size_t>(count) * row_length);
                    return;
                }
                cursor = 0;
                // Going back to the loop test, rather than straight on to the copy, lets a cache
                // block without records be passed over.
                continue;
            }
            uint8_t* row = rows + count * row_length;
            for (const CsvSlot& slot : *by_column) {
                if (slot.column < 0) continue;
                const CacheBlockView::Column& column = view.columns[static_cast<size_t>(slot.column)];
                if (slot.type == VALUE_TYPE_NUMERIC) {
                    // Numbers are stored as 8 bytes per record, so the cursor indexes them
                    // directly. memcpy makes no demand on the alignment of either side.
                    memcpy(row + slot.offset, column.values + static_cast<size_t>(cursor) * 8, 8);
                    continue;
                }
                uint32_t begin = 0, end;
                // A text column keeps a 4-byte end position per record, and a record begins where
                // the previous one ended. With ends 3, 3, 8, record 0 is bytes 0 to 2, record 1 is
                // empty and record 2 is bytes 3 to 7. Record 0 has no predecessor and begins at 0.
                if (cursor > 0) memcpy(&begin, column.values + static_cast<size_t>(cursor - 1) * 4, 4);
                memcpy(&end, column.values + static_cast<size_t>(cursor) * 4, 4);
                // Clamping to the slot keeps a longer cached text from running into the next slot,
                // and keeps the pad length below from wrapping.
                const size_t length = std::min<size_t>(end - begin, static_cast<size_t>(slot.length));
                memcpy(row + slot.offset, column.text + begin, length);
                memset(row + slot.offset + length, ' ', static_cast<size_t>(slot.length) - length);
            }
            ++cursor;
            ++count;
        }
        block->count = count;
        block->rows.resize(static_cast<size_t>(count) * row_length);
        // Testing for leftovers here marks a block that is exactly full as the last one when
        // nothing follows it, which saves a further empty block.
        block->last = cursor >= view.records && next_block >= blocks.size();
        // Records from the cache carry no file offsets here, so the reported position stays at the
        // chunk's start until the chunk is done and then jumps to its end.
        block->end_offset = block->last ? where.end : where.offset;
    }

    /* The next block of the chunk. */
    void parse(RowBlock* block) {
        const CsvChunk& where = table->chunks()[chunk];
        const CsvTable::File& file = table->file(where.file);
        block->file = where.file;
        if (!allocate(block)) return;
        if (cache != nullptr) {
            lay_out_cached(block);
            return;
        }
        RowHandler handler{by_column->data(), table, block->rows.data(), row_length};
        handler.tokens = table->has_missing_tokens();
        ScanRules rules;
        rules.delimiter = table->delimiter();
        rules.column_count = static_cast<int32_t>(table->columns().size());
        RangeResult result;
        try {
            // The scan stops after max_rows records, and `buffer` keeps its position, so the next
            // call continues with the record after them.
            result = scan_range(buffer, where.end, rules, handler, max_rows);
        } catch (const std::bad_alloc&) {
            // Running out of memory is recast as a read error with `resource` set, so that the
            // code below handles it like other failures. The rows completed so far still count,
            // because the handler lives outside the try.
            result.end = RangeEnd::READ_ERROR;
            result.resource = true;
            result.read_error = "no memory while parsing CSV records";
        }
        block->count = handler.count;
        block->rows.resize(static_cast<size_t>(handler.count) * row_length);
        block->end_offset = buffer.offset_of_position();
        // A full block is not the last one unless the data or the chunk ended with it. If a chunk
        // holds exactly max_rows records, the end offset reaches where.end and marks it. A short
        // block or an error is last in any case.
        block->last = result.end != RangeEnd::DONE || result.at_end || block->end_offset >= where.end ||
                      handler.count < max_rows;
        block->failed = result.end != RangeEnd::DONE;
        if (result.end == RangeEnd::FAULT) {
            block->kind = CsvFailure::INPUT;
            block->error = format_located(file.name, result.fault);
        } else if (result.end == RangeEnd::READ_ERROR) {
            block->kind = result.resource ? CsvFailure::RESOURCE : CsvFailure::INPUT;
            block->error = result.read_error;
        } else if (result.end == RangeEnd::REFUSED) {
            block->kind = CsvFailure::INPUT;
            block->error = "internal error: a record form was refused";
        }
    }
};

}  // namespace

// With several threads, `mutex` guards the slots, `claimed`, `stopping`, `worker_failure`, `spare`
// and changes to `next_chunk`. `current` and `current_row` belong to the consumer and need no
// lock. The settings at the top are fixed before a worker starts.
struct CsvReader::State {
    std::vector<CsvSlot> by_column; /* slot of each file column; column -1 when unused */
    int32_t row_length = 0;
    uint64_t max_rows = 0;
    size_t first_chunk = 0; /* the chunks read: [first_chunk, chunk_count) */
    size_t chunk_count = 0;
    bool restricted = false; /* a stretch of chunks (no end checks) */
    uint64_t base_bytes = 0; /* input bytes before first_chunk */
    bool threaded = false;
    const RowCache* cache = nullptr; /* the table's row cache, when it serves these slots */

    /* consumer side */
    size_t next_chunk = 0; /* chunk whose blocks come next */
    RowBlock current;      /* the block being delivered */
    uint64_t current_row = 0;
    bool finished = false; /* error or end reported */
    bool in_chunk = false; /* the one-thread parser is inside a chunk */
    ChunkParser parser;    /* one thread */
    bool started = false;  /* workers were started */

    /* worker side */
    size_t window = 0;                       /* chunks in flight at most */
    // With a window of 4, chunk 5 uses slot 1, as chunk 1 did. They cannot meet there, because
    // chunk 5 is not claimed until next_chunk is at least 2, when chunk 1 has been fully taken.
    std::vector<std::deque<RowBlock>> slots; /* blocks of chunk k at k % window */
    std::mutex mutex;
    std::condition_variable ready_changed;
    std::condition_variable space_changed;
    size_t claimed = 0; /* next chunk a worker takes */
    bool stopping = false;
    bool worker_failure = false;             /* a worker ran out of memory between blocks */
    std::vector<std::vector<uint8_t>> spare; /* row memory of delivered blocks, for reuse */
    std::vector<std::thread> workers;
};

// A row length of 24 gives 1048576 / 24 = 43690 rows. A row longer than the block size would give
// 0, so the result is raised to 1 to let the read advance.
uint64_t CsvReader::block_rows(int32_t row_length) {
    if (row_length <= 0) return BLOCK_BYTES;
    return std::max<uint64_t>(1, BLOCK_BYTES / static_cast<uint64_t>(row_length));
}

// Reads the whole table, so the marks of a partial read set by the other constructor are taken
// back. That turns on the checks at the end and allows worker threads.
CsvReader::CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length)
    : CsvReader(table, std::move(slots), row_length, 0, table.chunks().size()) {
    state_->restricted = false;
    state_->base_bytes = 0;
    state_->threaded = CsvTable::threads() > 1 && state_->chunk_count > 1;
}

// Reads the chunks from first_chunk up to but not including end_chunk, on the calling thread. Both
// bounds are clamped to the table's chunks, so a stretch past the end is simply empty.
CsvReader::CsvReader(const CsvTable& table, std::vector<CsvSlot> slots, int32_t row_length,
                     size_t first_chunk, size_t end_chunk)
    : table_(table), state_(new State) {
    State& state = *state_;
    state.by_column.assign(table.columns().size(), CsvSlot());
    // Slots are rearranged by file column so that the parser can look one up by field index. Slots
    // naming no existing column are dropped, and of two slots for one column the later wins.
    for (const CsvSlot& slot : slots)
        if (slot.column >= 0 && slot.column < static_cast<int32_t>(state.by_column.size()))
            state.by_column[static_cast<size_t>(slot.column)] = slot;
    state.row_length = std::max<int32_t>(row_length, 0);
    state.max_rows = block_rows(row_length);
    state.chunk_count = std::min(end_chunk, table.chunks().size());
    state.first_chunk = std::min(first_chunk, state.chunk_count);
    state.next_chunk = state.first_chunk;
    state.restricted = true;
    if (state.first_chunk < state.chunk_count) {
        const CsvChunk& first = table.chunks()[state.first_chunk];
        // The input before this stretch is all earlier files plus the offset inside the first one.
        // It is subtracted later so that bytes_ starts from zero for this reader.
        for (uint32_t i = 0; i < first.file; ++i) state.base_bytes += table.file(i).size;
        state.base_bytes += first.offset;
    }
    state.parser.table = &table;
    state.parser.by_column = &state.by_column;
    state.parser.row_length = static_cast<size_t>(state.row_length);
    state.parser.max_rows = state.max_rows;
    /* the row cache serves slots of the types it keeps */
    state.cache = table.row_cache();
    for (const CsvSlot& slot : state.by_column) {
        if (slot.column < 0 || state.cache == nullptr) continue;
        const int8_t kind = state.cache->kinds()[static_cast<size_t>(slot.column)];
        // One slot of another type than the cache keeps, such as a text slot on a column cached as
        // numbers, turns the cache off for the whole reader, and every column is then parsed from
        // the files.
        if (kind != (slot.type == VALUE_TYPE_NUMERIC ? CACHE_NUMBER : CACHE_TEXT)) state.cache = nullptr;
    }
    state.parser.cache = state.cache;
}

// Workers hold a plain pointer to the state, so they must be joined before it is destroyed.
// rewind() does that.
CsvReader::~CsvReader() { rewind(); }

// Stops a read at any point and puts the reader back to its first chunk. The order matters:
// workers are joined first, since the slots and spare memory cleared below are in use until then.
void CsvReader::rewind() {
    State& state = *state_;
    if (!state.workers.empty()) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Set under the lock so that a worker cannot test the flag, miss the change and then
            // sleep through the notification.
            state.stopping = true;
        }
        state.space_changed.notify_all();
        for (std::thread& worker : state.workers) worker.join();
        state.workers.clear();
    }
    state.stopping = false;
    state.worker_failure = false;
    state.started = false;
    state.next_chunk = state.first_chunk;
    // Workers run just for whole-table readers, whose first chunk is 0, so 0 is the right place to
    // start claiming again.
    state.claimed = 0;
    state.current = RowBlock();
    state.current.last = true;
    state.current_row = 0;
    state.finished = false;
    state.in_chunk = false;
    state.slots.clear();
    state.spare.clear();
    rows_ = 0;
    bytes_ = 0;
    error_.clear();
    failure_ = CsvFailure::NONE;
}

bool CsvReader::start_workers() {
    State& state = *state_;
    state.started = true;
    const size_t thread_count = std::min<size_t>(static_cast<size_t>(CsvTable::threads()), state.chunk_count);
    state.window = 2 * thread_count;
    state.slots.assign(state.window, std::deque<RowBlock>());
    State* shared = state_.get();
    const CsvTable* table = &table_;
    auto work_on = [shared, table]() {
        ChunkParser parser;
        parser.table = table;
        parser.by_column = &shared->by_column;
        parser.row_length = static_cast<size_t>(shared->row_length);
        parser.max_rows = shared->max_rows;
        parser.cache = shared->cache;
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(shared->mutex);
                // A worker sleeps while its next chunk would lie beyond the window. It also wakes
                // when no chunk is left, so that it can return.
                shared->space_changed.wait(lock, [shared] {
                    return shared->stopping || shared->claimed >= shared->chunk_count ||
                           shared->claimed < shared->next_chunk + shared->window;
                });
                if (shared->stopping || shared->claimed >= shared->chunk_count) return;
                index = shared->claimed++;
            }
            // An error from start() travels as an ordinary block in the chunk's slot. The consumer
            // therefore meets it in file order, after the rows of earlier chunks.
            RowBlock failure;
            if (!parser.start(index, &failure.error)) {
                failure.failed = failure.last = true;
                failure.kind = CsvFailure::RESOURCE;
            }
            for (bool last = false; !last;) {
                RowBlock block;
                if (failure.failed) {
                    block = std::move(failure);
                } else {
                    {
                        std::lock_guard<std::mutex> lock(shared->mutex);
                        if (!shared->spare.empty()) {
                            block.rows = std::move(shared->spare.back());
                            shared->spare.pop_back();
                        }
                    }
                    parser.parse(&block);
                }
                // Read before the block is moved into the queue. Failed blocks have it set too, so
                // the worker then goes on to claim another chunk.
                last = block.last;
                {
                    std::unique_lock<std::mutex> lock(shared->mutex);
                    std::deque<RowBlock>& slot = shared->slots[index % shared->window];
                    // The limit of two blocks holds back a worker that is ahead of the consumer.
                    // The worker on the chunk being delivered cannot be stuck here, because the
                    // consumer keeps emptying that slot.
                    shared->space_changed.wait(lock, [&] { return shared->stopping || slot.size() < 2; });
                    // rewind() is waiting in join() at this point and will throw the slots away,
                    // so the block is dropped.
                    if (shared->stopping) return;
                    slot.push_back(std::move(block));
                }
                shared->ready_changed.notify_all();
            }
        }
    };
    /* memory that runs out outside a block's parse ends the read */
    auto work = [shared, work_on]() {
        // An exception that left a thread's function would end the whole program. It is caught
        // here and passed to the consumer as a flag.
        try {
            work_on();
        } catch (const std::bad_alloc&) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->worker_failure = true;
            }
            shared->ready_changed.notify_all();
        }
    };
    for (size_t i = 0; i < thread_count; ++i) {
        try {
            if (vifaulthit(VI_FAULT_THREAD)) throw std::system_error(EAGAIN, std::generic_category());
            state.workers.emplace_back(work);
        } catch (const std::system_error& cause) {
            // The message is kept in a local because rewind() clears error_. rewind() also joins
            // the threads that did start, and `finished` is set after it since it resets that as
            // well.
            const std::string message = std::string("cannot start a thread for reading ") +
                                        table_.display_name() + ": " + cause.what();
            rewind();
            error_ = message;
            failure_ = CsvFailure::RESOURCE;
            state.finished = true;
            return false;
        }
    }
    return true;
}

/* Makes the next block current; false when there is none (or an error
 * was set). */
bool CsvReader::advance_block() {
    // With one thread the block is parsed right here; with several it is taken from the slot of
    // the chunk that is next in file order. Either way next_chunk moves on once the chunk's last
    // block is current.
    State& state = *state_;
    if (!state.threaded) {
        if (!state.in_chunk) {
            if (state.next_chunk >= state.chunk_count) return false;
            std::string message;
            if (!state.parser.start(state.next_chunk, &message)) {
                finish(-1, message, CsvFailure::RESOURCE);
                return false;
            }
            state.in_chunk = true;
        }
        std::vector<uint8_t> rows = std::move(state.current.rows); /* its memory is reused */
        state.current = RowBlock();
        state.current.rows = std::move(rows);
        state.parser.parse(&state.current);
        if (state.current.last) {
            state.in_chunk = false;
            ++state.next_chunk;
        }
    } else {
        if (state.next_chunk >= state.chunk_count) return false;
        if (!state.started && !start_workers()) return false;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            std::deque<RowBlock>& slot = state.slots[state.next_chunk % state.window];
            // Blocks of other chunks wake the consumer too, so the wait tests its own slot. An
            // empty slot afterwards means that a worker ran out of memory; blocks already queued
            // for this chunk are still delivered before that is reported.
            state.ready_changed.wait(lock, [&] { return !slot.empty() || state.worker_failure; });
            if (slot.empty()) {
                lock.unlock();
                finish(-1, "no memory for reading " + table_.display_name(), CsvFailure::RESOURCE);
                return false;
            }
            // The delivered block's memory goes back to the workers, up to one buffer per slot of
            // the window. Row pointers handed out from that block must no longer be used.
            if (state.current.rows.capacity() > 0 && state.spare.size() < state.window)
                state.spare.push_back(std::move(state.current.rows));
            state.current = std::move(slot.front());
            slot.pop_front();
            // Done under the lock because workers compare `claimed` with it. Each step forward
            // opens the window for one more chunk.
            if (state.current.last) ++state.next_chunk;
        }
        // Workers waiting for a chunk and workers waiting for room in a slot share this condition,
        // so waking a single one could pick a thread that still has to wait.
        state.space_changed.notify_all();
    }
    state.current_row = 0;
    return true;
}

bool CsvReader::finish(int, const std::string& message, CsvFailure kind) {
    error_ = message;
    failure_ = kind;
    state_->finished = true;
    return false;
}

// Compares the number of rows delivered with the survey's count, after asking each file whether it
// changed. The count is compared for cached rows as well.
bool CsvReader::verify_complete(uint64_t rows) {
    std::string changed;
    /* rows from the row cache are what the survey read, whatever became
     * of the files since */
    for (size_t i = 0; state_->cache == nullptr && i < table_.file_count(); ++i)
        if (!table_.file(i).input->unchanged(&changed)) return finish(-1, changed, CsvFailure::INPUT);
    if (rows != table_.record_count())
        return finish(-1,
                      table_.display_name() + ": the input changed while it was read (" +
                          std::to_string(rows) + " records now, " + std::to_string(table_.record_count()) +
                          " in the first pass)",
                      CsvFailure::INPUT);
    return true;
}

/* Makes sure the current block has a row left: 1 it has, 0 the rows
 * ended, -1 an error. */
int CsvReader::fill_block() {
    State& state = *state_;
    // The outcome sticks: once finished, further calls give the same answer until rewind(), with
    // an empty error_ telling the end from a failure.
    if (state.finished) return error_.empty() ? 0 : -1;
    // This is a loop because a block may hold no rows, for example when a chunk fails at its first
    // record. The failure test comes after the rows are used up, so good rows before an error are
    // delivered.
    while (state.current_row >= state.current.count) {
        if (state.current.failed) {
            /* a file that changed explains any fault better */
            std::string changed;
            for (size_t i = 0; i < table_.file_count(); ++i) {
                if (!table_.file(i).input->unchanged(&changed)) {
                    finish(-1, changed, CsvFailure::INPUT);
                    return -1;
                }
            }
            finish(-1, state.current.error, state.current.kind);
            return -1;
        }
        if (!advance_block()) {
            if (!error_.empty()) return -1;
            // rows_ must by now include every row handed out, which is why each delivering method
            // adds to it.
            if (!state.restricted && !verify_complete(rows_)) return -1;
            state.finished = true;
            return 0;
        }
        uint64_t before = 0;
        for (uint32_t i = 0; i < state.current.file; ++i) before += table_.file(i).size;
        // With files of 100 and 50 bytes and a stretch starting at offset 10 of the second,
        // base_bytes is 110. A block ending at offset 30 there gives 100 + 30 - 110 = 20 bytes
        // read.
        bytes_ = before + state.current.end_offset - state.base_bytes;
        // Called when a block becomes current, so the byte count already covers rows that rows_
        // does not count yet.
        if (progress_) progress_("reading", bytes_, rows_);
    }
    return 1;
}

int CsvReader::next(uint8_t* row) {
    State& state = *state_;
    if (state.finished || state.current_row >= state.current.count) {
        const int got = fill_block();
        if (got <= 0) return got;
    }
    // With a row length of 0 there is nothing to copy and `row` is left untouched, but the record
    // is still counted.
    if (state.row_length > 0)
        memcpy(row, state.current.rows.data() + state.current_row * static_cast<size_t>(state.row_length),
               static_cast<size_t>(state.row_length));
    ++state.current_row;
    ++rows_;
    return 1;
}

// Hands over what is left of the current block without fetching another. A result of 0 therefore
// means that nothing is at hand, not that the table has ended; next() or next_rows() tells that.
uint64_t CsvReader::take_block_rows(const uint8_t** rows) {
    State& state = *state_;
    if (state.finished || state.row_length <= 0 || state.current_row >= state.current.count) return 0;
    const uint64_t count = state.current.count - state.current_row;
    *rows = state.current.rows.data() + state.current_row * static_cast<size_t>(state.row_length);
    state.current_row = state.current.count;
    rows_ += count;
    return count;
}

// Delivers the rest of the current block, or the whole next one, without copying. On 1 the count
// is at least 1, and the pointer holds until the reader moves to another block, is rewound or is
// destroyed.
int CsvReader::next_rows(const uint8_t** rows, uint64_t* count) {
    State& state = *state_;
    const int got = fill_block();
    if (got <= 0) return got;
    *rows = state.current.rows.data() + state.current_row * static_cast<size_t>(state.row_length);
    *count = state.current.count - state.current_row;
    rows_ += *count;
    state.current_row = state.current.count;
    return 1;
}

}  // namespace sqxsum
