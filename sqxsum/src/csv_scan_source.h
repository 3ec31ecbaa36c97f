/* csv_scan_source.h - a CSV table as the processor's table source
 * (sqlsource.h): the scan node opens it, reads its rows through a CsvReader
 * into the scan row, and closes it.  The planner makes one per scan and
 * fills in the row layout; the plan owns it.
 */
#ifndef SQXSUM_CSV_SCAN_SOURCE_H
#define SQXSUM_CSV_SCAN_SOURCE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "csv_source.h"
#include "sqlsource.h"

namespace sqxsum {

/* A CSV table as the processor's table source: one reader per scan. */
class CsvScanSource {
public:
    SqlSource source{}; /* what the scan node holds; routines CSV_SCAN_ROUTINES, state this */
    CsvTable* table = nullptr;
    std::vector<CsvSlot> slots;
    int32_t data_length = 0; /* bytes the reader fills; derived slots follow */
    std::unique_ptr<CsvReader> reader;
    std::string error; /* the first read error */
    CsvProgress progress;
    std::vector<SqlSourceColumn> columns; /* the row layout */
    std::vector<std::string> names;       /* their names */

    /* The source routines: open makes the reader (or rewinds it for a
     * second pass), next reads one row (0 a row, 1 the end, -3 a read
     * error with its message), close stops the reader's workers. */
    static int32_t open(SqlSource* source, char* message, int32_t size);
    static int32_t next(SqlSource* source, uint8_t* row, char* message, int32_t size);
    static void close(SqlSource* source);
    /* The rows the reader holds laid out behind the one next delivered,
     * handed to the scan at once (SqlSourceRoutines::take_rows); 0 while
     * the reader cannot hand over its blocks (csv_scan_source.cpp). */
    static int64_t take_rows(SqlSource* source, const uint8_t** rows, int32_t* row_bytes);
};

extern const SqlSourceRoutines CSV_SCAN_ROUTINES;

}  // namespace sqxsum

#endif
