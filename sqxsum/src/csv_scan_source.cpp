/* csv_scan_source - the CSV table as the processor's table source
 * (csv_scan_source.h): the scan node's open, next and close over a
 * CsvReader.
 */
#include "csv_scan_source.h"

#include <stdio.h>

#include <concepts>

namespace sqxsum {

namespace {

/* The seam to the reader's blocks.  A reader with
 *   uint64_t take_block_rows(const uint8_t** rows)
 * (the rows of its current block after the last one delivered, each of
 * the reader's row length, counted as delivered and valid until its next
 * call of next or rewind) hands them to the scan at once; without that
 * call the scan takes every row through next. */
template <typename Reader>
int64_t take_block_rows(Reader& reader, const uint8_t** rows) {
    if constexpr (requires(Reader & r, const uint8_t** p) {
                      { r.take_block_rows(p) } -> std::convertible_to<uint64_t>;
                  }) {
        return static_cast<int64_t>(reader.take_block_rows(rows));
    } else {
        (void)reader;
        (void)rows;
        return 0;
    }
}

}  // namespace

int32_t CsvScanSource::open(SqlSource* source, char*, int32_t) {
    CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
    if (!self->reader) {
        self->reader = std::make_unique<CsvReader>(*self->table, self->slots, self->data_length);
        if (self->progress) self->reader->set_progress(self->progress);
    } else {
        self->reader->rewind();
    }
    return 0;
}

int32_t CsvScanSource::next(SqlSource* source, uint8_t* row, char* message, int32_t size) {
    CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
    const int got = self->reader->next(row);
    if (got == 1) return 0;
    if (got == 0) return 1;
    if (self->error.empty()) self->error = self->reader->error();
    snprintf(message, static_cast<size_t>(size), "%s", self->reader->error().c_str());
    return -3;
}

int64_t CsvScanSource::take_rows(SqlSource* source, const uint8_t** rows, int32_t* row_bytes) {
    CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
    if (!self->reader || self->data_length <= 0) return 0;
    *row_bytes = self->data_length;
    return take_block_rows(*self->reader, rows);
}

void CsvScanSource::close(SqlSource* source) {
    CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
    if (self->reader) self->reader->rewind(); /* stops its workers */
}

const SqlSourceRoutines CSV_SCAN_ROUTINES = {&CsvScanSource::open, &CsvScanSource::next,
                                             &CsvScanSource::close, &CsvScanSource::take_rows};

}  // namespace sqxsum
