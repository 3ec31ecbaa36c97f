/* number_text - recognizing, converting and writing numbers.
 *
 * The CSV source calls classify_numeric_field in its survey pass and
 * parse_numeric_field for every numeric field it delivers; the writers call
 * format_numeric_value.  Conversion must be correctly rounded and fast (tens
 * of millions of fields per query), so it works in three tiers:
 *
 *   1. up to 2^53 with a decimal exponent in [-22, 22]: the mantissa and the
 *      power of ten are both exact doubles, so one IEEE multiplication or
 *      division rounds the exact value once;
 *   2. up to 19 significant digits (mantissa below 2^63) with an exponent in
 *      [-27, 27]: the same operation in x87 extended precision (64-bit
 *      significand, exact for the mantissa and for 10^k, k <= 27), rounded
 *      once to 64 bits and then to 53.  The second rounding can differ from
 *      a single rounding only when the 64-bit result lies exactly on a
 *      53-bit halfway point (its 11 low bits are 10000000000b): such results
 *      go to tier 3.  Fields inside the read buffer (the padded entry) are
 *      checked and their digits gathered 16 bytes at a time (SSE2), and
 *      the tier follows from the digit count alone: up to 8 digits tier 1,
 *      else tier 2 on mantissa * 10^(19 - digits), which multiplies by a
 *      rounded reciprocal instead of dividing, with a margin of 3 units
 *      around the halfway point (see parse_numeric_field_padded).  On this
 *      32-bit target that takes about a third of the fast_float
 *      converter's time for 17-digit fields and half of it for short
 *      integers (its 64-bit integer arithmetic runs in 32-bit halves);
 *   3. everything else: the fast_float converter (header-only, correctly
 *      rounded with integer arithmetic, so x87 registers play no part; its
 *      big-number path settles the hard cases).  std::from_chars of this
 *      platform's 32-bit C++ library is not correctly rounded (it rounds
 *      twice in x87 registers: 6975608e22 comes out one unit too high), so
 *      it is not used.  The reference conversion for the tests is strtod on
 *      a normalized copy ("<digits>e<exponent>", no decimal point, so the
 *      locale plays no part), also correctly rounded but slower.
 *
 * Range: a magnitude that rounds beyond DBL_MAX, or a nonzero value that
 * rounds to zero, is OUT_OF_RANGE (never infinity or a silent zero);
 * subnormal results are kept.
 */
#include "number_text.h"

#include <emmintrin.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fast_float/fast_float.h>

#include <charconv>
#include <string>

namespace sqxsum {

namespace {

/* The decimal reading of a field, before conversion. */
struct DecimalScan {
    bool negative = false;
    uint64_t mantissa = 0; /* the first 19 significant digits */
    int32_t scale = 0;     /* value = mantissa * 10^scale when nothing was dropped */
    bool dropped = false;  /* significant digits beyond the 19th exist */
    int32_t magnitude = 0; /* value lies in [10^(magnitude-1), 10^magnitude) */
    bool zero = true;      /* every digit is 0 */
};

constexpr double EXACT_POWERS[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* Reads the number syntax; false when the text is not a number.  Exponent
 * digits beyond what matters are clamped (the value is then out of range
 * or zero anyway).  Works on locals only: a char pointer may alias the
 * result record, which would keep every field in memory. */
bool scan_decimal(const char* p, const char* end, DecimalScan* scan) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* integer_start = p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10u) ++p;
    const char* integer_end = p;
    const char* fraction_start = p;
    const char* fraction_end = p;
    if (p < end && *p == '.') {
        fraction_start = ++p;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10u) ++p;
        fraction_end = p;
    }
    if (integer_end == integer_start && fraction_end == fraction_start) return false;
    int32_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        if (p == end) return false;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10u) {
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (p != end) return false;

    /* Leading zeros carry no digits of the mantissa. */
    const char* first = integer_start;
    while (first < integer_end && *first == '0') ++first;
    int32_t magnitude = static_cast<int32_t>(integer_end - first);
    const char* fraction_first = fraction_start;
    if (first == integer_end) {
        while (fraction_first < fraction_end && *fraction_first == '0') ++fraction_first;
        magnitude = -static_cast<int32_t>(fraction_first - fraction_start);
    }
    const int32_t integer_digits = static_cast<int32_t>(integer_end - first);
    const int32_t fraction_digits = static_cast<int32_t>(fraction_end - fraction_first);
    int32_t scale = -static_cast<int32_t>(fraction_end - fraction_start);
    uint64_t mantissa = 0;
    bool dropped = false;
    if (integer_digits + fraction_digits <= 19) {
        /* The usual case: every digit fits.  Nine digits at a time in 32
         * bits, then one 64-bit step per group. */
        uint32_t group = 0;
        int32_t in_group = 0;
        static constexpr uint32_t GROUP_SCALE[10] = {1u,      10u,      100u,      1000u,      10000u,
                                                     100000u, 1000000u, 10000000u, 100000000u, 1000000000u};
        for (const char* c = first; c < integer_end; ++c) {
            group = group * 10u + static_cast<uint32_t>(*c - '0');
            if (++in_group == 9) {
                mantissa = mantissa * GROUP_SCALE[9] + group;
                group = 0;
                in_group = 0;
            }
        }
        for (const char* c = first == integer_end ? fraction_first : fraction_start; c < fraction_end; ++c) {
            group = group * 10u + static_cast<uint32_t>(*c - '0');
            if (++in_group == 9) {
                mantissa = mantissa * GROUP_SCALE[9] + group;
                group = 0;
                in_group = 0;
            }
        }
        if (in_group > 0) mantissa = mantissa * GROUP_SCALE[in_group] + group;
    } else {
        /* More than 19 significant digits: keep the first 19, note whether
         * any dropped one is nonzero. */
        int32_t kept = 0;
        for (const char* c = first; c < integer_end; ++c) {
            if (kept < 19) {
                mantissa = mantissa * 10u + static_cast<uint32_t>(*c - '0');
                ++kept;
            } else {
                ++scale;
                if (*c != '0') dropped = true;
            }
        }
        int32_t fraction_kept = 0;
        for (const char* c = first == integer_end ? fraction_first : fraction_start; c < fraction_end; ++c) {
            if (kept < 19) {
                mantissa = mantissa * 10u + static_cast<uint32_t>(*c - '0');
                ++kept;
                ++fraction_kept;
            } else if (*c != '0') {
                dropped = true;
            }
        }
        /* scale so far counts every fraction digit; only kept ones scale. */
        scale +=
            static_cast<int32_t>(fraction_end - fraction_start) -
            static_cast<int32_t>((first == integer_end ? fraction_first : fraction_start) - fraction_start) -
            fraction_kept;
    }
    scan->negative = negative;
    scan->mantissa = mantissa;
    scan->scale = scale + exponent;
    scan->dropped = dropped;
    scan->zero = first == integer_end && fraction_first == fraction_end;
    scan->magnitude = magnitude + exponent;
    return true;
}

/* The value of the k (0 to 8) decimal digits at p, or false when one of
 * them is not a digit.  Four digits at a time in one 32-bit word: test
 * that every byte is '0'..'9', subtract '0' from each, then fold
 * neighbouring digits (d0*10 + d1, then pairs*100). */
inline bool digit_group(const char* p, int32_t k, uint32_t* value) {
    uint32_t result = 0;
    while (k >= 4) {
        uint32_t word;
        memcpy(&word, p, 4);
        if (((word & 0xF0F0F0F0u) | (((word + 0x06060606u) & 0xF0F0F0F0u) >> 4)) != 0x33333333u) return false;
        word -= 0x30303030u;
        word = word * 10u + (word >> 8); /* bytes 0, 2: two-digit values */
        word = (((word & 0x00FF00FFu) * (1u + (100u << 16))) >> 16) & 0xFFFFu; /* four-digit value */
        result = result * 10000u + word;
        p += 4;
        k -= 4;
    }
    while (k > 0) {
        const uint32_t digit = static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) return false;
        result = result * 10u + digit;
        ++p;
        --k;
    }
    *value = result;
    return true;
}

constexpr uint64_t POWERS_OF_TEN[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};

/* The value of k (0 to 19) digits at p, eight at a time. */
inline bool digit_run(const char* p, int32_t k, uint64_t* value) {
    uint64_t result = 0;
    while (k > 0) {
        const int32_t take = k >= 8 ? 8 : k;
        uint32_t group;
        if (!digit_group(p, take, &group)) return false;
        result = result * static_cast<uint32_t>(POWERS_OF_TEN[take]) + group;
        p += take;
        k -= take;
    }
    *value = result;
    return true;
}

/* The common form: an optional sign, at most 19 digits with at most one
 * decimal point, no exponent.  Such a value is always within range.  False
 * when the text has another form (the general scan decides then). */
inline bool scan_plain_decimal(const char* p, const char* end, DecimalScan* scan) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const size_t length = static_cast<size_t>(end - p);
    if (length == 0 || length > 20) return false;
    const char* point = static_cast<const char*>(memchr(p, '.', length));
    const int32_t integer_digits = static_cast<int32_t>((point != nullptr ? point : end) - p);
    const int32_t fraction_digits = point != nullptr ? static_cast<int32_t>(end - point - 1) : 0;
    if (integer_digits + fraction_digits == 0 || integer_digits + fraction_digits > 19) return false;
    uint64_t integer = 0, fraction = 0;
    if (!digit_run(p, integer_digits, &integer)) return false;
    if (fraction_digits > 0 && !digit_run(point + 1, fraction_digits, &fraction)) return false;
    scan->negative = negative;
    scan->mantissa = integer * POWERS_OF_TEN[fraction_digits] + fraction;
    scan->scale = -fraction_digits;
    scan->dropped = false;
    scan->zero = scan->mantissa == 0;
    scan->magnitude = 0; /* unset: the form is always in range, and tier 3 scans again */
    return true;
}

/* The plain form's digits, gathered 16 bytes at a time with SSE2: the
 * mantissa's first 19 digit places as three 32-bit groups, zeros behind
 * the last digit, so that head * 10^11 + middle * 10^3 + tail is the
 * mantissa times 10^(19 - digits).  Kept out of 64-bit integers, which
 * this target moves through memory in halves and reads back whole (a
 * store-forwarding stall). */
struct PlainDigits {
    bool negative = false;
    uint32_t head = 0;   /* digit places 0-7 */
    uint32_t middle = 0; /* places 8-15 */
    uint32_t tail = 0;   /* places 16-18 */
    int32_t digits = 0;  /* 1 to 19 */
    int32_t fraction_digits = 0;
};

/* The plain form read 16 bytes at a time, where 48 bytes may be read from
 * the text: an optional sign, then at most 20 bytes of digits with at most
 * one point (at most 19 digits).  False when the text has another form.
 * With `out` null only the form is checked. */
inline bool scan_plain_padded(const char* p, size_t length, PlainDigits* out) {
    /* the sign without a branch: signs vary at random in real columns */
    const bool negative = length > 0 && *p == '-';
    const size_t sign = negative || (length > 0 && *p == '+') ? 1 : 0;
    p += sign;
    length -= sign;
    if (length == 0 || length > 20) return false;
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i first = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i second = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
    const uint32_t digit_mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(first, nine), nine))) |
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(second, nine), nine))) << 16;
    /* '.' - '0' is -2 */
    const __m128i point_digit = _mm_set1_epi8(static_cast<char>('.' - '0'));
    const uint32_t point_mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, point_digit))) |
                                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(second, point_digit)))
                                    << 16;
    const uint32_t mask = (1u << length) - 1u; /* length <= 20 */
    const uint32_t digit_bits = digit_mask & mask, point_bits = point_mask & mask;
    if ((digit_bits | point_bits) != mask || (point_bits & (point_bits - 1u)) != 0 || digit_bits == 0 ||
        (point_bits == 0 && length > 19))
        return false;
    if (out == nullptr) return true;
    const uint32_t integer_digits =
        point_bits != 0 ? static_cast<uint32_t>(__builtin_ctz(point_bits)) : static_cast<uint32_t>(length);
    const uint32_t digits = static_cast<uint32_t>(length) - (point_bits != 0 ? 1u : 0u);
    /* Close the point's gap: digit place j is byte j of the text before
     * the point and byte j + 1 after it; places from `digits` on are 0. */
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i index_high = _mm_add_epi8(index, _mm_set1_epi8(16));
    const __m128i point_at = _mm_set1_epi8(static_cast<char>(integer_digits));
    const __m128i count = _mm_set1_epi8(static_cast<char>(digits));
    const __m128i before = _mm_cmpgt_epi8(point_at, index);
    const __m128i before_high = _mm_cmpgt_epi8(point_at, index_high);
    const __m128i after = _mm_or_si128(_mm_srli_si128(first, 1), _mm_slli_si128(second, 15));
    __m128i low = _mm_or_si128(_mm_and_si128(before, first), _mm_andnot_si128(before, after));
    __m128i high = _mm_or_si128(_mm_and_si128(before_high, second),
                                _mm_andnot_si128(before_high, _mm_srli_si128(second, 1)));
    low = _mm_and_si128(low, _mm_cmpgt_epi8(count, index));
    high = _mm_and_si128(high, _mm_cmpgt_epi8(count, index_high));
    /* Pairs (the earlier digit in the low byte of each 16-bit lane), then
     * groups of four in 32-bit lanes, then of eight. */
    const __m128i pairs =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(low, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                      _mm_srli_epi16(low, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i eights =
        _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(high));
    out->negative = negative;
    out->head = static_cast<uint32_t>(_mm_cvtsi128_si32(eights));
    out->middle = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    out->tail = (last & 0xFFu) * 100u + ((last >> 8) & 0xFFu) * 10u + ((last >> 16) & 0xFFu);
    out->digits = static_cast<int32_t>(digits);
    out->fraction_digits = static_cast<int32_t>(digits - integer_digits);
    return true;
}

/* True when the k digits at p are all '0' to '9' (the check of
 * digit_group without the arithmetic). */
inline bool all_digits(const char* p, int32_t k) {
    for (; k >= 4; p += 4, k -= 4) {
        uint32_t word;
        memcpy(&word, p, 4);
        if (((word & 0xF0F0F0F0u) | (((word + 0x06060606u) & 0xF0F0F0F0u) >> 4)) != 0x33333333u) return false;
    }
    for (; k > 0; ++p, --k)
        if (static_cast<unsigned char>(*p - '0') > 9u) return false;
    return true;
}

/* Whether the text has the plain form of scan_plain_decimal (always a
 * number within range), without converting it: the survey's test. */
inline bool plain_decimal_form(const char* p, const char* end) {
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const size_t length = static_cast<size_t>(end - p);
    if (length == 0 || length > 20) return false;
    const char* point = static_cast<const char*>(memchr(p, '.', length));
    const int32_t integer_digits = static_cast<int32_t>((point != nullptr ? point : end) - p);
    const int32_t fraction_digits = point != nullptr ? static_cast<int32_t>(end - point - 1) : 0;
    if (integer_digits + fraction_digits == 0) return false;
    return all_digits(p, integer_digits) && (fraction_digits == 0 || all_digits(point + 1, fraction_digits));
}

/* Whether long double arithmetic carries a 64-bit significand here. */
bool detect_extended() {
    volatile long double one = 1.0L;
    volatile long double tiny = 1.0L / 9223372036854775808.0L; /* 2^-63 */
    return sizeof(long double) >= 10 && one + tiny != one;
}

const bool EXTENDED_AVAILABLE = detect_extended();

long double extended_power(int32_t k) {
    long double power = 1.0L;
    for (int32_t i = 0; i < k; ++i) power *= 10.0L; /* exact for k <= 27 */
    return power;
}

/* 10^k, exact, and 10^-k rounded once (to nearest) in extended precision. */
struct ExtendedPowers {
    long double values[28];
    long double reciprocals[28];
    ExtendedPowers() {
        for (int32_t k = 0; k < 28; ++k) {
            values[k] = extended_power(k);
            reciprocals[k] = 1.0L / values[k];
        }
    }
};

const ExtendedPowers EXTENDED_POWERS;

constexpr double SIGN_FACTORS[2] = {1.0, -1.0};

inline void store_double(double value, uint64_t* bits) { memcpy(bits, &value, sizeof value); }

uint64_t double_bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

/* A converted value, or OUT_OF_RANGE when it overflowed to infinity or
 * underflowed to zero (the text is not zero). */
NumberResult checked_value(double value, uint64_t* bits) {
    const uint64_t value_bits = double_bits(value);
    if (is_missing_bits(value_bits) || (value_bits & 0x7FFFFFFFFFFFFFFFull) == 0)
        return NumberResult::OUT_OF_RANGE;
    *bits = value_bits;
    return NumberResult::NUMBER;
}

/* Tier 3: fast_float on the text (a number by our syntax: fast_float takes
 * every such text but a leading '+'). */
NumberResult convert_slow(const char* text, size_t length, uint64_t* bits) {
    const char* end = text + length;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) {
        negative = *text == '-';
        ++text;
    }
    double value = 0;
    const fast_float::from_chars_result result = fast_float::from_chars(text, end, value);
    if (result.ptr != end) return NumberResult::NOT_NUMBER;
    if (value == 0.0) {
        /* zero digits give zero; anything else underflowed */
        for (const char* c = text; c < end && *c != 'e' && *c != 'E'; ++c)
            if (*c >= '1' && *c <= '9') return NumberResult::OUT_OF_RANGE;
        *bits = double_bits(negative ? -0.0 : 0.0);
        return NumberResult::NUMBER;
    }
    return checked_value(negative ? -value : value, bits);
}

/* The reference: strtod on "<digits>e<exponent>" built from the text. */
NumberResult convert_reference(const char* text, size_t length, uint64_t* bits) {
    DecimalScan scan;
    if (!scan_decimal(text, text + length, &scan)) return NumberResult::NOT_NUMBER;
    if (scan.zero) {
        *bits = double_bits(scan.negative ? -0.0 : 0.0);
        return NumberResult::NUMBER;
    }
    if (scan.magnitude > 400 || scan.magnitude < -400) return NumberResult::OUT_OF_RANGE;
    std::string normalized;
    normalized.reserve(length + 16);
    if (scan.negative) normalized.push_back('-');
    int32_t digit_count = 0;
    bool started = false;
    const char* p = text;
    const char* end = text + length;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') continue;
        if (!started && *p == '0') continue;
        started = true;
        normalized.push_back(*p);
        ++digit_count;
    }
    /* value = 0.<digits> * 10^magnitude = <digits> * 10^(magnitude - count) */
    normalized.push_back('e');
    normalized += std::to_string(scan.magnitude - digit_count);
    errno = 0;
    char* stop = nullptr;
    const double value = strtod(normalized.c_str(), &stop);
    if (stop != normalized.c_str() + normalized.size()) return NumberResult::OUT_OF_RANGE;
    return checked_value(value, bits);
}

NumberResult convert(const char* text, size_t length, const DecimalScan& scan, uint64_t* bits) {
    if (scan.zero) {
        *bits = double_bits(scan.negative ? -0.0 : 0.0);
        return NumberResult::NUMBER;
    }
    if (!scan.dropped) {
        const int32_t scale = scan.scale;
        if (scan.mantissa <= (1ull << 53) && scale >= -22 && scale <= 22) {
            const double mantissa = static_cast<double>(scan.mantissa);
            const double value =
                scale >= 0 ? mantissa * EXACT_POWERS[scale] : mantissa / EXACT_POWERS[-scale];
            *bits = double_bits(scan.negative ? -value : value);
            return NumberResult::NUMBER;
        }
        if (EXTENDED_AVAILABLE && scan.mantissa < (1ull << 63) && scale >= -27 && scale <= 27) {
            const long double mantissa = static_cast<long double>(static_cast<int64_t>(scan.mantissa));
            const long double value = scale >= 0 ? mantissa * EXTENDED_POWERS.values[scale]
                                                 : mantissa / EXTENDED_POWERS.values[-scale];
            uint64_t significand;
            memcpy(&significand, &value, sizeof significand); /* bytes 0-7 of the x87 format */
            if ((significand & 0x7FFu) != 0x400u) {
                const double rounded = static_cast<double>(value);
                *bits = double_bits(scan.negative ? -rounded : rounded);
                return NumberResult::NUMBER;
            }
        }
    }
    return convert_slow(text, length, bits);
}

/* Missing tokens: "", ".", ".A" to ".Z". */
bool missing_token(const char* text, size_t length, uint64_t* bits) {
    if (length == 0 || (length == 1 && text[0] == '.')) {
        *bits = MISSING_VALUE_BITS;
        return true;
    }
    if (length == 2 && text[0] == '.' && text[1] >= 'A' && text[1] <= 'Z') {
        *bits = missing_bits(static_cast<uint8_t>(text[1]));
        return true;
    }
    return false;
}

}  // namespace

bool fast_conversion_available() { return EXTENDED_AVAILABLE; }

NumberResult parse_numeric_field(const char* text, size_t length, uint64_t* bits) {
    if (length <= 2 && missing_token(text, length, bits)) return NumberResult::MISSING;
    DecimalScan scan;
    if (!scan_plain_decimal(text, text + length, &scan) && !scan_decimal(text, text + length, &scan))
        return NumberResult::NOT_NUMBER;
    return convert(text, length, scan, bits);
}

NumberResult parse_numeric_field_padded(const char* text, size_t length, uint64_t* bits) {
    /* Tier 0: one to eight digits alone (keys, codes, counts): the text as
     * eight bytes with leading '0's, four digits to a 32-bit word, combined
     * without a division.  Sooner than tier 1's digit gathering, which
     * serves any form. */
    if (length - 1u < 8u) {
        uint32_t words[2];
        memcpy(words, text, 8);
        const uint32_t shift = 8u * (8u - static_cast<uint32_t>(length)); /* 0 to 56 */
        uint64_t digits = (uint64_t{words[0]} | uint64_t{words[1]} << 32) << shift;
        digits |= 0x3030303030303030ull & ~(~uint64_t{0} << shift);
        const uint32_t high = static_cast<uint32_t>(digits), low = static_cast<uint32_t>(digits >> 32);
        auto not_digits = [](uint32_t word) {
            return ((word & 0xF0F0F0F0u) | (((word + 0x06060606u) & 0xF0F0F0F0u) >> 4)) ^ 0x33333333u;
        };
        if ((not_digits(high) | not_digits(low)) == 0) {
            auto four = [](uint32_t word) { /* byte 0 the leading digit */
                                            word -= 0x30303030u;
                                            word = word * 10u + (word >> 8);
                                            return (word & 0xFFu) * 100u + ((word >> 16) & 0xFFu);
            };
            store_double(static_cast<double>(static_cast<int32_t>(four(high) * 10000u + four(low))), bits);
            return NumberResult::NUMBER;
        }
    }
    if (length <= 2 && missing_token(text, length, bits)) return NumberResult::MISSING;
    PlainDigits plain;
    if (scan_plain_padded(text, length, &plain)) {
        const int32_t digits = plain.digits, fraction_digits = plain.fraction_digits;
        /* The result is stored as a double, in one 64-bit store: the
         * caller reads it back whole (two 32-bit stores would stall that
         * read), and the sign applies as a factor of -1 (exact). */
        const double sign = SIGN_FACTORS[plain.negative];
        /* Tier 1 (the tier is chosen by the digit count alone, which
         * varies little within a column): up to 8 digits, the first 8
         * places hold mantissa * 10^(8 - digits), an exact double, and
         * one division by an exact power of ten rounds once. */
        if (digits <= 8) {
            const double value = static_cast<double>(static_cast<int32_t>(plain.head)) /
                                 EXACT_POWERS[8 - digits + fraction_digits];
            store_double(value * sign, bits);
            return NumberResult::NUMBER;
        }
        if (EXTENDED_AVAILABLE) {
            /* Tier 2: mantissa * 10^(19 - digits), below 10^19 < 2^64, is
             * exact in extended precision; value = that / 10^scale. */
            const int32_t scale = 19 - digits + fraction_digits; /* 0 to 19 */
            const long double whole = static_cast<long double>(static_cast<int32_t>(plain.head)) * 1e11L +
                                      static_cast<long double>(static_cast<int32_t>(plain.middle)) * 1e3L +
                                      static_cast<long double>(static_cast<int32_t>(plain.tail));
            /* A product with the rounded reciprocal lies within 2 units of
             * the 64-bit significand of the exact quotient (two roundings
             * of 2^-64 each); rounding it to 53 bits gives the correctly
             * rounded double unless a 53-bit halfway point (11 low bits
             * 10000000000b) lies within 3 units.  Those few cases divide. */
            const long double product = whole * EXTENDED_POWERS.reciprocals[scale];
            uint16_t low_bits;
            memcpy(&low_bits, &product, sizeof low_bits); /* bytes 0-1 of the x87 format */
            if (((low_bits - 0x3FCu) & 0x7FFu) > 8u) {
                store_double(static_cast<double>(product) * sign, bits);
                return NumberResult::NUMBER;
            }
            const long double value = whole / EXTENDED_POWERS.values[scale];
            memcpy(&low_bits, &value, sizeof low_bits);
            if ((low_bits & 0x7FFu) != 0x400u) {
                store_double(static_cast<double>(value) * sign, bits);
                return NumberResult::NUMBER;
            }
        } else if (digits <= 16) {
            /* Tier 1 again: the first 16 places, mantissa * 10^(16 -
             * digits), when they are an exact double below 2^53 (a larger
             * sum rounds to 2^53 or more). */
            const double whole = static_cast<double>(static_cast<int32_t>(plain.head)) * 1e8 +
                                 static_cast<double>(static_cast<int32_t>(plain.middle));
            if (whole < 9007199254740992.0) {
                store_double(whole / EXACT_POWERS[16 - digits + fraction_digits] * sign, bits);
                return NumberResult::NUMBER;
            }
        }
    }
    DecimalScan scan;
    if (!scan_decimal(text, text + length, &scan)) return NumberResult::NOT_NUMBER;
    return convert(text, length, scan, bits);
}

NumberResult parse_numeric_field_reference(const char* text, size_t length, uint64_t* bits) {
    if (length <= 2 && missing_token(text, length, bits)) return NumberResult::MISSING;
    DecimalScan scan;
    if (!scan_decimal(text, text + length, &scan)) return NumberResult::NOT_NUMBER;
    return convert_reference(text, length, bits);
}

NumberResult classify_numeric_field(const char* text, size_t length, bool padded) {
    uint64_t bits;
    if (length <= 2 && missing_token(text, length, &bits)) return NumberResult::MISSING;
    if (padded ? scan_plain_padded(text, length, nullptr) : plain_decimal_form(text, text + length))
        return NumberResult::NUMBER;
    DecimalScan scan;
    if (!scan_decimal(text, text + length, &scan)) return NumberResult::NOT_NUMBER;
    /* 10^-307 and 10^308 bound the normal doubles with room to spare. */
    if (scan.zero || (scan.magnitude <= 308 && scan.magnitude >= -306)) return NumberResult::NUMBER;
    return convert(text, length, scan, &bits);
}

NumberResult parse_numeric_presence(const char* text, size_t length, bool padded, uint64_t* bits) {
    if (length <= 2 && missing_token(text, length, bits)) return NumberResult::MISSING;
    if (padded ? scan_plain_padded(text, length, nullptr) : plain_decimal_form(text, text + length)) {
        *bits = 0;
        return NumberResult::NUMBER;
    }
    return parse_numeric_text(text, length, padded, false, bits);
}

size_t format_numeric_value(uint64_t bits, char* out, const char* missing_text) {
    if (is_missing_bits(bits)) {
        if (missing_text != nullptr) {
            const size_t length = strlen(missing_text);
            memcpy(out, missing_text, length);
            return length;
        }
        const uint8_t kind = missing_kind(bits);
        out[0] = '.';
        if (kind >= 'A' && kind <= 'Z') {
            out[1] = static_cast<char>(kind);
            return 2;
        }
        return 1;
    }
    double value;
    memcpy(&value, &bits, sizeof value);
    /* Whole numbers below 2^53 (counts above all) in full: 10000000, not
     * 1e+07; both read back to the same double.  Written by hand: the
     * library's conversions cost tens of nanoseconds more on this target. */
    if (value > -9007199254740992.0 && value < 9007199254740992.0 &&
        value == static_cast<double>(static_cast<int64_t>(value))) {
        char* p = out;
        if (value < 0 || (value == 0 && (bits >> 63) != 0)) *p++ = '-';
        uint64_t whole = static_cast<uint64_t>(value < 0 ? -value : value);
        char digits[20];
        int32_t count = 0;
        uint32_t low = static_cast<uint32_t>(whole % 1000000000u);
        uint32_t high = static_cast<uint32_t>(whole / 1000000000u);
        do {
            digits[count++] = static_cast<char>('0' + low % 10u);
            low /= 10u;
        } while (low != 0 || (high != 0 && count < 9));
        while (high != 0) {
            digits[count++] = static_cast<char>('0' + high % 10u);
            high /= 10u;
        }
        while (count > 0) *p++ = digits[--count];
        return static_cast<size_t>(p - out);
    }
    const auto result = std::to_chars(out, out + 32, value);
    return static_cast<size_t>(result.ptr - out);
}

}  // namespace sqxsum
