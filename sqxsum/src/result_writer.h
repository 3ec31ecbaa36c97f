/* result_writer.h - the output formats of sqxsum.
 *
 *   table  aligned columns under a header line and a rule; numbers right
 *          aligned, text left aligned; missing values as "." (".A" to ".Z"
 *          for the special ones); rows are held until the end for the widths
 *   csv    a header row, then one record per row: numbers in the shortest
 *          form that reads back to the same double, missing values as "."
 *          or ".A", character values without trailing blanks, quoted when
 *          they hold a comma, a quote or a line end
 *   json   an array of objects, one per row, keys in column order; missing
 *          numbers (of every kind) are null, character values strings
 *          (trailing blanks dropped, a blank value "")
 * Bytes of character values pass through unchanged (invalid UTF-8 too),
 * except that JSON escapes quotes, backslashes and control characters.
 */
#ifndef SQXSUM_RESULT_WRITER_H
#define SQXSUM_RESULT_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "planner.h"

namespace sqxsum {

enum class OutputFormat { TABLE, CSV, JSON };

class ResultWriter {
public:
    virtual ~ResultWriter() = default;
    virtual void begin(const std::vector<OutputColumn>& columns) = 0;
    virtual void row(const uint8_t* row) = 0;
    virtual void end() = 0;
};

std::unique_ptr<ResultWriter> make_result_writer(OutputFormat format, FILE* out);

/* A character value without its trailing blanks. */
std::string trimmed_text(const uint8_t* bytes, int32_t length);

}  // namespace sqxsum

#endif
