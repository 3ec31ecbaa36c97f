/* number_text.h - numbers and missing values as text: the CSV source's
 * number recognizer and converter, and the writers' shortest form.
 *
 * Input syntax of a number: an optional sign, digits with an optional
 * decimal point (at least one digit in all), an optional exponent
 * (e or E, optional sign, digits).  No blanks, no hexadecimal, no words
 * such as inf or nan.  Missing numeric input: an empty field, ".", and
 * ".A" to ".Z" for the special missing values of kinds 0x41 to 0x5A.
 *
 * Conversion is correctly rounded (round to nearest, ties to even).  Most
 * inputs take an exact fast path; the rest go to the fast_float converter.
 */
#ifndef SQXSUM_NUMBER_TEXT_H
#define SQXSUM_NUMBER_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace sqxsum {

/* Bit pattern of the ordinary missing value (kind byte 0x2E). */
constexpr uint64_t MISSING_VALUE_BITS = 0xFFFFD10000000000ull;

/* The missing value of kind byte `kind`: the sixth byte of the pattern is
 * the complement of the kind byte. */
constexpr uint64_t missing_bits(uint8_t kind) {
    return 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~kind)) << 40);
}

/* A numeric value is missing when its exponent bits are all ones. */
inline bool is_missing_bits(uint64_t bits) { return ((bits >> 48) & 0x7FF0u) == 0x7FF0u; }

/* Kind byte of a missing value. */
inline uint8_t missing_kind(uint64_t bits) { return static_cast<uint8_t>(~(bits >> 40)); }

enum class NumberResult {
    NUMBER,      /* a number, converted */
    MISSING,     /* a missing-value token, its pattern stored */
    NOT_NUMBER,  /* neither: the column is character */
    OUT_OF_RANGE /* a number whose magnitude overflows, or underflows to zero */
};

/* Classifies and converts the field text[0, length): stores the double's
 * bit pattern in *bits for NUMBER and MISSING. */
NumberResult parse_numeric_field(const char* text, size_t length, uint64_t* bits);

/* The same where 48 bytes may be read from `text` whatever `length` is
 * (a field inside the CSV read buffer): the common forms are read 16
 * bytes at a time. */
NumberResult parse_numeric_field_padded(const char* text, size_t length, uint64_t* bits);

/* Classifies without converting when the magnitude is plainly in range
 * (the survey pass); converts only to settle a doubtful range.  `padded`:
 * 48 bytes may be read from `text`. */
NumberResult classify_numeric_field(const char* text, size_t length, bool padded = false);

/* As parse_numeric_field (`padded`: parse_numeric_field_padded) for a
 * column of which only the missing values matter: a number of the plain
 * form (always in range) is not converted and comes out as 0; missing
 * values, other forms and the range are as there. */
NumberResult parse_numeric_presence(const char* text, size_t length, bool padded, uint64_t* bits);

/* The conversion a field of a column gets: `padded` as above, and only
 * checked for a column of which only the missing values matter. */
inline NumberResult parse_numeric_text(const char* text, size_t length, bool padded, bool count_only,
                                       uint64_t* bits) {
    if (count_only) return parse_numeric_presence(text, length, padded, bits);
    return padded ? parse_numeric_field_padded(text, length, bits) : parse_numeric_field(text, length, bits);
}

/* Writes a numeric value: the shortest decimal form that reads back to the
 * same double (whole numbers below 2^53 in full, 10000000 rather than
 * 1e+07), or "." / ".A" to ".Z" for missing values (`missing_text`
 * null) or `missing_text` for every missing value.  Returns the length;
 * `out` must hold 32 bytes. */
size_t format_numeric_value(uint64_t bits, char* out, const char* missing_text = nullptr);

/* True when the fast conversion path can be used on this machine (extended
 * precision arithmetic is available); exposed for tests. */
bool fast_conversion_available();
/* Converts with the slow exact path only; exposed for tests. */
NumberResult parse_numeric_field_reference(const char* text, size_t length, uint64_t* bits);

}  // namespace sqxsum

#endif
