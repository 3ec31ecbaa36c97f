/* fuzz_number - the number recognizer and converter of CSV fields, and the
 * writers' shortest form.
 *
 * The input is one field, read on its own and inside a buffer with bytes
 * behind it (the padded entries).  Its conversion must agree with the slow
 * exact path and with an independent reference: the number syntax checked
 * here and the C library's strtod, correctly rounded (a magnitude beyond the
 * largest double, or a nonzero number that rounds to zero, is out of
 * range); the survey's classification must agree with the conversion.
 * Every converted number, and the first 8 bytes taken as a double, must be
 * written in a form that reads back to the same bits.
 */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "number_text.h"

using sqxsum::NumberResult;

namespace {

const char* result_name(NumberResult result) {
    switch (result) {
    case NumberResult::NUMBER:
        return "NUMBER";
    case NumberResult::MISSING:
        return "MISSING";
    case NumberResult::NOT_NUMBER:
        return "NOT_NUMBER";
    case NumberResult::OUT_OF_RANGE:
        return "OUT_OF_RANGE";
    }
    return "?";
}

std::string hex(uint64_t bits) {
    char text[24];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

/* The expected result of a field and, for NUMBER and MISSING, its bits. */
NumberResult reference_parse(const std::string& field, uint64_t* bits) {
    if (field.empty() || field == ".") {
        *bits = sqxsum::MISSING_VALUE_BITS;
        return NumberResult::MISSING;
    }
    if (field.size() == 2 && field[0] == '.' && field[1] >= 'A' && field[1] <= 'Z') {
        *bits = sqxsum::missing_bits(static_cast<uint8_t>(field[1]));
        return NumberResult::MISSING;
    }
    if (!has_number_syntax(field.data(), field.size())) return NumberResult::NOT_NUMBER;
    errno = 0;
    const double value = strtod(field.c_str(), nullptr);
    if (isinf(value)) return NumberResult::OUT_OF_RANGE;
    if (value == 0 && field.find_first_of("123456789") < field.find_first_of("eE"))
        return NumberResult::OUT_OF_RANGE;
    memcpy(bits, &value, sizeof value);
    return NumberResult::NUMBER;
}

/* The bits written for `bits` must read back to `expected`. */
void check_written(uint64_t bits, uint64_t expected) {
    char out[32];
    const size_t length = sqxsum::format_numeric_value(bits, out);
    uint64_t back = 0;
    const NumberResult result = sqxsum::parse_numeric_field(out, length, &back);
    const bool missing = sqxsum::is_missing_bits(bits);
    if (result != (missing ? NumberResult::MISSING : NumberResult::NUMBER) || back != expected)
        oracle_failure(hex(bits) + " is written as \"" + std::string(out, length) +
                       "\", which reads back as " + result_name(result) + " " + hex(back) + ", not " +
                       hex(expected));
}

/* What a missing value of `bits` reads back as: its kind, or the ordinary
 * missing value for a kind without a token. */
uint64_t written_missing(uint64_t bits) {
    const uint8_t kind = sqxsum::missing_kind(bits);
    return kind >= 'A' && kind <= 'Z' ? sqxsum::missing_bits(kind) : sqxsum::MISSING_VALUE_BITS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string field(reinterpret_cast<const char*>(data), size);
    uint64_t fast = 0, slow = 0, expected = 0;
    const NumberResult fast_result = sqxsum::parse_numeric_field(field.data(), field.size(), &fast);
    const NumberResult slow_result = sqxsum::parse_numeric_field_reference(field.data(), field.size(), &slow);
    const NumberResult expected_result = reference_parse(field, &expected);
    const NumberResult classified = sqxsum::classify_numeric_field(field.data(), field.size());
    /* The padded entries, as a field inside the read buffer: 48 readable
     * bytes behind it, of a filler the input's last byte chooses. */
    static const char FILLERS[] = "9.e\n";
    std::string buffer = field;
    buffer.append(48, size > 0 ? FILLERS[data[size - 1] % 4] : '9');
    uint64_t padded = 0;
    const NumberResult padded_result = sqxsum::parse_numeric_field_padded(buffer.data(), size, &padded);
    const NumberResult padded_classified = sqxsum::classify_numeric_field(buffer.data(), size, true);
    const bool converted =
        expected_result == NumberResult::NUMBER || expected_result == NumberResult::MISSING;
    if (fast_result != expected_result || (converted && fast != expected) || slow_result != expected_result ||
        (converted && slow != expected) || classified != expected_result ||
        padded_result != expected_result || (converted && padded != expected) ||
        padded_classified != expected_result)
        oracle_failure("field \"" + field + "\": fast " + result_name(fast_result) + " " + hex(fast) +
                       ", padded " + result_name(padded_result) + " " + hex(padded) + ", classified " +
                       result_name(classified) + "/" + result_name(padded_classified) + ", slow " +
                       result_name(slow_result) + " " + hex(slow) + ", reference " +
                       result_name(expected_result) + " " + hex(expected));
    if (expected_result == NumberResult::NUMBER) check_written(expected, expected);
    if (size >= 8) {
        uint64_t bits;
        memcpy(&bits, data, sizeof bits);
        check_written(bits, sqxsum::is_missing_bits(bits) ? written_missing(bits) : bits);
    }
    return 0;
}
