/* scalar_functions - the table of the processor's scalar functions (one row
 * per function: names, operands, result), the type check the builder and
 * the planner share, and the evaluation of each function for the
 * interpreter's OP_FUNCTION.  The missing-value rules are in expression.h.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "expression_internal.h"

namespace {

// A letter in the operand string stands for one position: n numeric, c character, a either of
// these but one type for all such positions; a final + repeats the last kind. A row with a null
// name cannot be found by sql_function_named, only by its code. The row with code 0 ends both
// lookup loops, so new rows go before it and no function may have code 0.
const SqlFunctionInfo FUNCTIONS[] = {
    /* function, name, operands, fewest, result, result length */
    {SQL_FUNCTION_ABS, "abs", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_ROUND, "round", "nn", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_FLOOR, "floor", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_CEIL, "ceil", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_SQRT, "sqrt", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_EXP, "exp", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_LN, "ln", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_LOG10, "log10", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_POWER, "power", "nn", 2, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_MOD, "mod", "nn", 2, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_SIGN, "sign", "n", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_COALESCE, "coalesce", "a+", 1, 'a', SQL_LENGTH_LONGEST},
    {SQL_FUNCTION_LEAST, "least", "a+", 1, 'a', SQL_LENGTH_LONGEST},
    {SQL_FUNCTION_GREATEST, "greatest", "a+", 1, 'a', SQL_LENGTH_LONGEST},
    {SQL_FUNCTION_LOWER, "lower", "c", 1, 'c', SQL_LENGTH_FIRST},
    {SQL_FUNCTION_UPPER, "upper", "c", 1, 'c', SQL_LENGTH_FIRST},
    {SQL_FUNCTION_LENGTH, "length", "c", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_SUBSTR, "substr", "cnn", 2, 'c', SQL_LENGTH_FIRST},
    {SQL_FUNCTION_TRIM, "trim", "c", 1, 'c', SQL_LENGTH_FIRST},
    {SQL_FUNCTION_CONCAT, nullptr, "cc", 2, 'c', SQL_LENGTH_SUM},
    {SQL_FUNCTION_LIKE, nullptr, "cc", 2, 'b', SQL_LENGTH_NONE},
    {SQL_FUNCTION_TO_NUMBER, nullptr, "c", 1, 'n', SQL_LENGTH_NONE},
    {SQL_FUNCTION_TO_CHAR, nullptr, "n", 1, 'c', SQL_LENGTH_NUMBER_TEXT},
    {0, nullptr, nullptr, 0, 0, 0},
};

/* The operand kind wanted at position i ('n', 'c' or 'a'), or 0 past the end. */
char operand_kind(const SqlFunctionInfo* function, int32_t i) {
    // For "a+" two characters are written but one is a kind, so position 5 still gives 'a'. For
    // "cnn" position 2 gives 'n' and position 3 gives 0.
    const size_t written = strlen(function->operands);
    const bool repeats = written > 0 && function->operands[written - 1] == '+';
    const size_t kinds = repeats ? written - 1 : written;
    if (static_cast<size_t>(i) < kinds) return function->operands[i];
    return repeats ? function->operands[kinds - 1] : 0;
}

// Supplies the SQL spelling for the rows whose name is null, since the messages print the result
// with %s. A new row without a name needs a case here.
const char* display_name(const SqlFunctionInfo* function) {
    switch (function->function) {
    case SQL_FUNCTION_CONCAT:
        return "||";
    case SQL_FUNCTION_LIKE:
        return "LIKE";
    case SQL_FUNCTION_TO_NUMBER:
        return "CAST AS NUMERIC";
    case SQL_FUNCTION_TO_CHAR:
        return "CAST AS CHAR";
    default:
        return function->name;
    }
}

}  // namespace

const SqlFunctionInfo* sql_functions(void) { return FUNCTIONS; }

// Ignores case and skips the nameless rows, so operators and casts never match a written function
// name. An unknown or null name gives null.
const SqlFunctionInfo* sql_function_named(const char* name) {
    if (name == nullptr) return nullptr;
    for (const SqlFunctionInfo* f = FUNCTIONS; f->function != 0; ++f)
        if (f->name != nullptr && strcasecmp(f->name, name) == 0) return f;
    return nullptr;
}

const SqlFunctionInfo* sql_function_info(int32_t function) {
    for (const SqlFunctionInfo* f = FUNCTIONS; f->function != 0; ++f)
        if (f->function == function) return f;
    return nullptr;
}

// Returns 0 when the call is valid, -1 for a wrong operand count, the 1-based position of the
// first operand of a wrong type, or -2 for a result that is too long. The result type and length
// are stored only on success, the message only on failure.
int32_t sql_function_check(const SqlFunctionInfo* function, const int32_t* types, const int32_t* lengths,
                           int32_t count, int32_t* result_type, int32_t* result_length, char* message,
                           size_t size) {
    const char* name = display_name(function);
    const bool unbounded = strchr(function->operands, '+') != nullptr;
    // Without a + each character of the operand string is one position, so its length is the
    // greatest count: 3 for "cnn", of which SUBSTR needs only 2.
    const int32_t most = unbounded ? INT32_MAX : static_cast<int32_t>(strlen(function->operands));
    if (count < function->min_operands || count > most) {
        if (function->min_operands == most)
            snprintf(message, size, "%s takes %d operand%s, not %d", name, most, most == 1 ? "" : "s", count);
        else if (unbounded)
            snprintf(message, size, "%s takes %d or more operands, not %d", name, function->min_operands,
                     count);
        else
            snprintf(message, size, "%s takes %d to %d operands, not %d", name, function->min_operands, most,
                     count);
        return -1;
    }
    // Stays 0 until the first 'a' operand sets it, and 0 accepts either type. In coalesce(number,
    // text) the number sets it to numeric, the text then differs, and the check returns 2.
    int32_t alike = 0; /* the type of the 'a' operands */
    // Summed in 64 bits so that adding many operand lengths cannot wrap before the comparison with
    // the limit.
    int64_t sum = 0, longest = 1;
    for (int32_t i = 0; i < count; ++i) {
        const char kind = operand_kind(function, i);
        const int32_t type = types[i];
        const int32_t wanted = kind == 'n' ? SQL_TYPE_NUMERIC : kind == 'c' ? SQL_TYPE_CHAR : alike;
        // A condition is refused separately because the first 'a' operand has no wanted type that
        // would exclude it.
        if (type == SQL_TYPE_BOOLEAN || (wanted != 0 && type != wanted)) {
            if (kind == 'a')
                snprintf(message, size, "%s needs operands of one type: numbers or character values", name);
            else
                snprintf(message, size, "%s needs a %s operand%s, not a %s one", name,
                         wanted == SQL_TYPE_NUMERIC ? "numeric" : "character",
                         count > 1 ? (std::string(" in place ") + std::to_string(i + 1)).c_str() : "",
                         type == SQL_TYPE_BOOLEAN ? "condition" : sql_type_name(type));
            return i + 1;
        }
        if (kind == 'a') alike = type;
        if (type == SQL_TYPE_CHAR) {
            sum += lengths[i];
            if (lengths[i] > longest) longest = lengths[i];
        }
    }
    const int32_t type = function->result == 'n'   ? SQL_TYPE_NUMERIC
                         : function->result == 'c' ? SQL_TYPE_CHAR
                         : function->result == 'b' ? SQL_TYPE_BOOLEAN
                                                   : alike;
    // Numeric and boolean results keep this length; only character results are sized from their
    // operands.
    int64_t length = 8;
    if (type == SQL_TYPE_CHAR) {
        switch (function->result_length) {
        case SQL_LENGTH_FIRST:
            length = lengths[0];
            break;
        case SQL_LENGTH_SUM:
            length = sum;
            break;
        case SQL_LENGTH_NUMBER_TEXT:
            length = SQL_NUMBER_TEXT_BYTES;
            break;
        default:
            length = longest;
            break;
        }
        // Operands of declared length 0 still give a result column of at least one byte.
        if (length < 1) length = 1;
        // Tested before the narrowing to 32 bits below, so an oversized sum is reported and not
        // cut.
        if (length > SQL_MAX_CHAR_RESULT) {
            snprintf(message, size, "the result of %s would be %lld bytes long, more than the limit of %d",
                     name, static_cast<long long>(length), SQL_MAX_CHAR_RESULT);
            return -2;
        }
    }
    *result_type = type;
    *result_length = static_cast<int32_t>(length);
    return 0;
}

/* ---- evaluation ------------------------------------------------------------ */

namespace {

/* A character value without its trailing blanks; 0 bytes: missing. */
int32_t trimmed_length(const Value& value) {
    int32_t length = value.length;
    while (length > 0 && value.chars[length - 1] == ' ') --length;
    return length;
}

/* A whole number for a position, count or digits: x truncated, clamped to
 * +-1e9 so that it fits 32 bits. */
int32_t whole(double x) {
    // The clamp comes before the cast because converting a double outside the 32-bit range is
    // undefined. Callers test for missing values first.
    if (x > 1e9) return 1000000000;
    if (x < -1e9) return -1000000000;
    return static_cast<int32_t>(x);
}

// Positive digits scale up, negative ones scale down: 1234.5678 with 2 digits becomes 123456.78,
// then 123457, then 1234.57; with -2 it becomes 12.345678, then 12, then 1200. Halves round away
// from zero, as round() does.
double round_to(double x, double digits_value) {
    const int32_t digits = whole(digits_value);
    if (digits > 330) return x;
    if (digits < -330) return 0.0 * x;
    const double scale = pow(10.0, digits >= 0 ? digits : -digits);
    if (digits >= 0) {
        const double scaled = x * scale;
        // The negated comparison also catches infinity and NaN. With x = 0 and 320 digits the
        // scale is infinite and the product NaN, and x comes back unchanged.
        if (!(fabs(scaled) < 4503599627370496.0)) return x; /* 2^52: already whole at that scale */
        return round(scaled) / scale;
    }
    return round(x / scale) * scale;
}

/* % any bytes, _ one byte; iterative with one backtrack point. */
bool like(const uint8_t* text, int32_t length, const uint8_t* pattern, int32_t pattern_length) {
    // star is the position of the latest % in the pattern, -1 before there is one; resume is the
    // text position where the bytes after that % were last tried.
    int32_t t = 0, p = 0, star = -1, resume = 0;
    while (t < length) {
        if (p < pattern_length && (pattern[p] == '_' || (pattern[p] != '%' && pattern[p] == text[t]))) {
            ++t;
            ++p;
        } else if (p < pattern_length && pattern[p] == '%') {
            // The % first matches nothing; the pattern behind it is tried at the current text
            // byte.
            star = p++;
            resume = t;
        } else if (star >= 0) {
            // On a mismatch the latest % takes one more byte and the rest is tried again. For
            // "abcbd" against "a%bd" the b at offset 1 fails on the following c, and the retry at
            // offset 3 succeeds. Earlier % signs need no retry, since the text between them was
            // already matched as early as possible.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern_length && pattern[p] == '%') ++p;
    // The text is used up, so the match holds only if nothing but % signs was left in the pattern.
    return p == pattern_length;
}

/* The number a character value writes: optional blanks, sign, digits with
 * an optional point, optional exponent; or a missing literal. */
double to_number(const Value& value) {
    // Checks the syntax by hand before strtod, which would also accept forms such as "inf" or
    // "0x10" and would ignore trailing characters. The value carries a length, so each read is
    // bounded by n.
    int32_t begin = 0, end = value.length;
    while (begin < end && value.chars[begin] == ' ') ++begin;
    while (end > begin && value.chars[end - 1] == ' ') --end;
    const char* text = reinterpret_cast<const char*>(value.chars) + begin;
    const int32_t n = end - begin;
    if (n == 0) return MISSING;
    // A lone point or a point with one capital letter is a missing literal. ".5" is not caught
    // here and goes on as a number; ".a" has no digits and ends as plain MISSING.
    if (text[0] == '.' && n <= 2 && (n == 1 || (text[1] >= 'A' && text[1] <= 'Z')))
        return as_double(sql_missing_bits(n == 1 ? '.' : static_cast<unsigned char>(text[1])));
    // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while
    // "+" and "-." are not.
    int32_t i = 0, digits = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return MISSING;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        int32_t exponent_digits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
        // An exponent mark needs at least one digit: "1e" and "1e+" are missing, not 1.
        if (exponent_digits == 0) return MISSING;
    }
    // Anything left over, such as the letters in "12ab" or the inner blank in "1 2", makes the
    // whole value missing.
    if (i != n) return MISSING;
    // strtod needs a terminating zero, which the value does not promise. Text of 400 bytes or more
    // does not fit with it and gives MISSING, even when well formed.
    char copy[400];
    if (n >= static_cast<int32_t>(sizeof copy)) return MISSING;
    memcpy(copy, text, static_cast<size_t>(n));
    copy[n] = '\0';
    const double result = strtod(copy, nullptr);
    return result_value(result);
}

/* The shortest of %.1g .. %.17g that reads back as x. */
int32_t to_text(double x, uint8_t* out) {
    // 0.1 stops at precision 1, while 0.1 + 0.2 needs all 17 digits; 17 are enough for every
    // finite double. The output gets no terminating zero and must have room for
    // SQL_NUMBER_TEXT_BYTES, the length sql_function_check gives this function.
    char text[40];
    int written = 0;
    for (int precision = 1; precision <= 17; ++precision) {
        written = snprintf(text, sizeof text, "%.*g", precision, x);
        if (strtod(text, nullptr) == x) break;
    }
    if (written > SQL_NUMBER_TEXT_BYTES) written = SQL_NUMBER_TEXT_BYTES;
    memcpy(out, text, static_cast<size_t>(written));
    return written;
}

// Stores the pointer without copying, so the result is valid only while the operand's bytes or the
// scratch area stay unchanged.
void set_chars(Value* result, const uint8_t* chars, int32_t length) {
    result->chars = chars;
    result->length = length;
}

}  // namespace

// The result replaces args[0], so at least one operand must be present and a case must finish
// reading args[0] before it stores. Counts and types are not checked again here; they are the
// business of sql_function_check. Case changes, concatenation and number text are built in
// scratch, while SUBSTR and TRIM point into the operand.
void sql_function_evaluate(int32_t function, Value* args, int32_t count, int32_t type, uint8_t* scratch,
                           int32_t room) {
    Value& result = args[0];
    const double x = args[0].number;
    const double y = count > 1 ? args[1].number : 0.0;
    switch (function) {
    case SQL_FUNCTION_ABS:
        result.number = is_missing(x) ? MISSING : fabs(x);
        return;
    case SQL_FUNCTION_ROUND:
        // Without a second operand y is 0 and x is rounded to a whole number.
        result.number = is_missing(x) || (count > 1 && is_missing(y))
                            ? MISSING
                            : result_value(round_to(x, count > 1 ? y : 0));
        return;
    case SQL_FUNCTION_FLOOR:
        result.number = is_missing(x) ? MISSING : floor(x);
        return;
    case SQL_FUNCTION_CEIL:
        result.number = is_missing(x) ? MISSING : ceil(x);
        return;
    case SQL_FUNCTION_SQRT:
        result.number = is_missing(x) || x < 0 ? MISSING : sqrt(x);
        return;
    case SQL_FUNCTION_EXP:
        result.number = is_missing(x) ? MISSING : result_value(exp(x));
        return;
    case SQL_FUNCTION_LN:
        // Zero is excluded with the negatives because its logarithm is minus infinity.
        result.number = is_missing(x) || x <= 0 ? MISSING : log(x);
        return;
    case SQL_FUNCTION_LOG10:
        result.number = is_missing(x) || x <= 0 ? MISSING : log10(x);
        return;
    case SQL_FUNCTION_POWER:
        result.number = is_missing(x) || is_missing(y) ? MISSING : result_value(pow(x, y));
        return;
    case SQL_FUNCTION_MOD:
        // fmod keeps the sign of the dividend: mod(-7, 3) is -1. A zero divisor gives missing.
        result.number = is_missing(x) || is_missing(y) || y == 0 ? MISSING : result_value(fmod(x, y));
        return;
    case SQL_FUNCTION_SIGN:
        result.number = is_missing(x) ? MISSING : static_cast<double>((x > 0) - (x < 0));
        return;
    case SQL_FUNCTION_COALESCE:
        for (int32_t i = 0; i < count; ++i) {
            const bool missing =
                type == SQL_TYPE_CHAR ? trimmed_length(args[i]) == 0 : is_missing(args[i].number);
            // The last operand is taken even when missing, so if all are missing the result is
            // that operand's own missing value.
            if (!missing || i == count - 1) {
                result = args[i];
                return;
            }
        }
        return;
    case SQL_FUNCTION_LEAST:
    case SQL_FUNCTION_GREATEST: {
        // Turns "smaller" into a positive product for LEAST, so one comparison serves both
        // functions. For least(5, 3) comparing 3 with 5 is negative, times -1 positive, and 3
        // becomes the best. Equal values keep the earlier operand.
        const int32_t sense = function == SQL_FUNCTION_LEAST ? -1 : 1;
        Value best = args[0];
        for (int32_t i = 0; i < count; ++i) {
            const Value& v = args[i];
            if (type == SQL_TYPE_CHAR) {
                // A single missing operand makes the whole result missing; it is not skipped as in
                // COALESCE.
                if (trimmed_length(v) == 0) {
                    set_chars(&result, v.chars, 0);
                    return;
                }
                if (compare_chars(v.chars, v.length, best.chars, best.length) * sense > 0) best = v;
            } else {
                if (is_missing(v.number)) {
                    result.number = MISSING;
                    return;
                }
                if (compare_numbers(v.number, best.number) * sense > 0) best = v;
            }
        }
        result = best;
        return;
    }
    case SQL_FUNCTION_LOWER:
    case SQL_FUNCTION_UPPER: {
        // Cut to the scratch area's size. Only the letters A to Z and a to z change; other bytes
        // are copied as they are.
        const int32_t length = args[0].length < room ? args[0].length : room;
        for (int32_t i = 0; i < length; ++i) {
            uint8_t c = args[0].chars[i];
            if (function == SQL_FUNCTION_LOWER && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
            if (function == SQL_FUNCTION_UPPER && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
            scratch[i] = c;
        }
        set_chars(&result, scratch, length);
        return;
    }
    case SQL_FUNCTION_LENGTH: {
        const int32_t length = trimmed_length(args[0]);
        // An all-blank value is missing, so its length is missing and not 0.
        result.number = length == 0 ? MISSING : static_cast<double>(length);
        return;
    }
    case SQL_FUNCTION_SUBSTR: {
        const int32_t length = trimmed_length(args[0]);
        if (is_missing(args[1].number) || (count > 2 && is_missing(args[2].number))) {
            set_chars(&result, args[0].chars, 0);
            return;
        }
        const int64_t start = whole(floor(args[1].number));
        // Positions count from 1, and those before the text still use up the count:
        // substr('abcdef', -1, 4) has start -1 and stop 3, which leaves positions 1 and 2, "ab".
        int64_t stop = count > 2 ? start + whole(floor(args[2].number)) : int64_t{length} + 1; /* exclusive */
        int64_t first = start < 1 ? 1 : start;
        if (stop > length + 1) stop = length + 1;
        // Keeps the length from going negative: a start of 10 in a 6-byte text has stop 7, so
        // first becomes 7 and the result is empty.
        if (first > stop) first = stop;
        set_chars(&result, args[0].chars + (first - 1), static_cast<int32_t>(stop - first));
        return;
    }
    case SQL_FUNCTION_TRIM: {
        int32_t begin = 0, end = args[0].length;
        while (begin < end && args[0].chars[begin] == ' ') ++begin;
        while (end > begin && args[0].chars[end - 1] == ' ') --end;
        set_chars(&result, args[0].chars + begin, end - begin);
        return;
    }
    case SQL_FUNCTION_CONCAT: {
        const int32_t left = trimmed_length(args[0]), right = trimmed_length(args[1]);
        // A missing side makes the result missing, and a text that does not fit in scratch also
        // gives 0 bytes, never a shortened text.
        if (left == 0 || right == 0 || left + right > room) {
            set_chars(&result, args[0].chars, 0);
            return;
        }
        /* Trailing blanks are padding (character values keep none of their
         * own), so the left text ends at its last nonblank byte. */
        memcpy(scratch, args[0].chars, static_cast<size_t>(left));
        memcpy(scratch + left, args[1].chars, static_cast<size_t>(right));
        set_chars(&result, scratch, left + right);
        return;
    }
    case SQL_FUNCTION_LIKE: {
        const int32_t length = trimmed_length(args[0]);
        // The truth value is returned in length as 0 or 1. Missing text matches no pattern, not
        // even "%", and trailing blanks of the pattern are ignored.
        result.length = length > 0 && like(args[0].chars, length, args[1].chars, trimmed_length(args[1]));
        return;
    }
    case SQL_FUNCTION_TO_NUMBER:
        result.number = to_number(args[0]);
        return;
    case SQL_FUNCTION_TO_CHAR:
        if (is_missing(x)) {
            // Zero bytes is the character form of missing, so a missing number stays missing
            // through the cast.
            set_chars(&result, scratch, 0);
            return;
        }
        set_chars(&result, scratch, to_text(x, scratch));
        return;
    default:
        result.number = MISSING;
        return;
    }
}
