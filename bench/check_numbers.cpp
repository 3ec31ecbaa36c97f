/* check_numbers - a long-running check of the writers' number text against
 * the documented layout built from the C++ library's shortest to_chars:
 * whole numbers below 2^53 in full, everything else as to_chars writes it,
 * or with N digits (a random N from 1 to 17 for each value) as printf's
 * %.Ng.
 * Usage: check_numbers [millions of values per kind] [threads].  Each
 * thread checks random bit patterns (every exponent), random decimals of
 * 1 to 17 digits at every decimal exponent (the fixed/scientific
 * boundaries), and random doubles next to powers of ten and of two, both
 * signs, and whole numbers next to multiples of 10^8.  Prints the first mismatches and exits 1 on any. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <charconv>
#include <random>
#include <thread>
#include <vector>

#include "number_text.h"
#include "result_writer.h"

namespace {

std::atomic<uint64_t> mismatches{0};

bool check(uint64_t bits, int32_t digits) {
    if (sqxsum::is_missing_bits(bits)) return true;
    double value;
    memcpy(&value, &bits, sizeof value);
    char expected[64], text[64];
    size_t expected_length;
    if (fabs(value) < 9007199254740992.0 && value == trunc(value))
        expected_length = static_cast<size_t>(snprintf(expected, sizeof expected, "%.0f", value));
    else if (digits > 0)
        expected_length = static_cast<size_t>(snprintf(expected, sizeof expected, "%.*g", digits, value));
    else
        expected_length =
            static_cast<size_t>(std::to_chars(expected, expected + sizeof expected, value).ptr - expected);
    const size_t length = sqxsum::write_number(bits, digits, nullptr, text);
    if (length == expected_length && memcmp(text, expected, length) == 0) return true;
    if (mismatches.fetch_add(1) < 20)
        printf("mismatch %016llx, digits %d: %.*s, expected %.*s\n", static_cast<unsigned long long>(bits),
               static_cast<int>(digits), static_cast<int>(length), text, static_cast<int>(expected_length),
               expected);
    return false;
}

void run(uint64_t seed, uint64_t count) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> exponent(-340, 310), digits(1, 17), binary(-1074, 1023);
    const auto check_both = [&](uint64_t bits) { return check(bits, 0) && check(bits, digits(random)); };
    for (uint64_t i = 0; i < count; ++i) {
        check_both(random());
        char text[64];
        const unsigned long long mantissa = random() % 100000000000000000ull;
        unsigned long long scale = 1;
        for (int d = digits(random); d > 0; --d) scale *= 10;
        snprintf(text, sizeof text, "%llue%d", mantissa % scale, exponent(random));
        const double decimal = strtod(text, nullptr);
        uint64_t bits;
        memcpy(&bits, &decimal, sizeof bits);
        check_both(bits);
        check_both(bits ^ (uint64_t{1} << 63));
        check_both(bits + 1);
        check_both(bits - 1);
        const double near_power = ldexp(1.0, binary(random));
        memcpy(&bits, &near_power, sizeof bits);
        check_both(bits + random() % 5 - 2);
        /* whole numbers below 2^53 next to multiples of 10^8 (the digit split) */
        const double whole =
            static_cast<double>((random() >> (11 + random() % 24)) / 100000000u * 100000000u + random() % 3) -
            1.0;
        memcpy(&bits, &whole, sizeof bits);
        check_both(bits);
        /* a binary fraction of few bits: exact ties when rounded to N digits */
        const double tie = ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 24));
        memcpy(&bits, &tie, sizeof bits);
        check_both(bits);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t millions = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 4;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(run, 1000 + t, millions * 1000000 / threads);
    for (std::thread& worker : workers) worker.join();
    printf("%llu million seeds (8 values each, shortest and rounded), %llu mismatches\n",
           static_cast<unsigned long long>(millions), static_cast<unsigned long long>(mismatches.load()));
    return mismatches.load() == 0 ? 0 : 1;
}
