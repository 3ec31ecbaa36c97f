/* row_buffer - the row-buffer services: SQXMBUF prepares a row buffer from
 * a column list, SQXOTB2 completes an output row, SQXDST is operation 1's
 * service.
 *
 * Called by the summary nodes through the bridge (open, reset, every
 * delivered row) and by our own nodes and the driver directly.
 *
 * INTERFACE ROUTINES
 *   sqlsvc_SQXMBUF(row, column entries, count)  0 prepared, 1 refused
 *   sqlsvc_SQXOTB2(run, output row)             0; copies into the run's
 *                                               output row when they differ
 *   sqlsvc_SQXDST(run)                          0; abandons a suspension
 */
#include <string.h>

#include "processor_internal.h"
#include "services.h"
#include "expression.h"
#include "vihost.h"

/* Sets every column of `row` described by the 20-byte entries to its empty
 * value: a numeric to MISSING_VALUE (a column of L < 8 bytes gets the
 * pattern's L high bytes, as a short numeric is stored), a character column
 * to blanks.  Returns 0; 1 after a message when an entry is unusable (bad
 * type, negative offset, numeric longer than 8 bytes) or the row is null
 * while entries exist. */
int32_t sql_prepare_row(uint8_t* row, const SqxSumColumnEntry* entries, int32_t count) {
    if (count <= 0) return 0;
    if (row == nullptr || entries == nullptr) {
        sql_log_error("SQXMBUF: %s is null but %d column entries are given",
                      row == nullptr ? "the row buffer" : "the column list", count);
        return 1;
    }
    static const uint64_t missing = SQL_MISSING_VALUE_BITS;
    for (int32_t i = 0; i < count; ++i) {
        SqxSumColumnEntry entry;
        memcpy(&entry, entries + i, sizeof entry);
        const int32_t length = entry.value_length;
        if (entry.value_offset < 0 || length < 0) {
            sql_log_error("SQXMBUF: column entry %d has offset %d and length %d", i, entry.value_offset,
                          length);
            return 1;
        }
        uint8_t* value = row + entry.value_offset;
        if (entry.value_type == SQL_TYPE_CHAR) {
            memset(value, ' ', static_cast<size_t>(length));
        } else if (entry.value_type == SQL_TYPE_NUMERIC) {
            if (length > 8) {
                sql_log_error("SQXMBUF: numeric column entry %d is %d bytes long (at most 8)", i, length);
                return 1;
            }
            memcpy(value, reinterpret_cast<const uint8_t*>(&missing) + (8 - length),
                   static_cast<size_t>(length));
        } else {
            sql_log_error("SQXMBUF: column entry %d has type %d (1 numeric or 2 character)", i,
                          entry.value_type);
            return 1;
        }
    }
    return 0;
}

extern "C" {

uint32_t sqlsvc_SQXMBUF(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXMBUF", count, 3)) return 1;
    return static_cast<uint32_t>(sql_prepare_row(sql_word_pointer<uint8_t>(args[0]),
                                                 sql_word_pointer<const SqxSumColumnEntry>(args[1]),
                                                 static_cast<int32_t>(args[2])));
}

/* Our nodes build the output row in place (output assignments write buffer
 * -2), so completing it only has work when a caller assembled the row
 * elsewhere: it is then copied into the run's output row buffer. */
uint32_t sqlsvc_SQXOTB2(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXOTB2", count, 2)) return 0;
    SqxSumRunRecord* run = sql_word_pointer<SqxSumRunRecord>(args[0]);
    const uint8_t* row = sql_word_pointer<const uint8_t>(args[1]);
    if (run == nullptr) {
        sql_log_error("SQXOTB2: the run-time record is null");
        return 0;
    }
    if (row != nullptr && run->output_row != nullptr && row != run->output_row && run->output_length > 0)
        memmove(run->output_row, row, static_cast<size_t>(run->output_length));
    return 0;
}

/* Operation 1 discards what a node's evaluations hold for the row: a
 * suspended evaluation is abandoned. */
uint32_t sqlsvc_SQXDST(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQXDST", count, 1)) return 0;
    SqxSumRunRecord* run = sql_word_pointer<SqxSumRunRecord>(args[0]);
    if (run == nullptr) {
        sql_log_error("SQXDST: the run-time record is null");
        return 0;
    }
    sql_evaluation_abandon(run);
    return 0;
}
}
