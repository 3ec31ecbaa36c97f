/* csv_scan_source - the CSV table as the processor's table source
 * (csv_scan_source.h): the scan node's open, next and close over a
 * CsvReader.
 */
#include "csv_scan_source.h"

#include <stdio.h>

namespace sqxsum {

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

void CsvScanSource::close(SqlSource* source) {
    CsvScanSource* self = static_cast<CsvScanSource*>(source->state);
    if (self->reader) self->reader->rewind(); /* stops its workers */
}

const SqlSourceRoutines CSV_SCAN_ROUTINES = {&CsvScanSource::open, &CsvScanSource::next,
                                             &CsvScanSource::close};

}  // namespace sqxsum
