/* bench_output - the writers' number text: nanoseconds a value for the
 * shortest form of the writers (Dragonbox digits) against the C++ library's
 * shortest to_chars (number_text's form), over doubles like the benchmark
 * file's (17 significant digits) and short decimals.  Best of 5 passes. */
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "number_text.h"
#include "result_writer.h"

namespace {

template <typename Format>
double best_ns(const std::vector<uint64_t>& values, Format format) {
    double best = 1e30;
    size_t total = 0;
    char text[64];
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t bits : values) total += format(bits, text);
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / static_cast<double>(values.size()));
    }
    if (total == 0) puts("");
    return best;
}

}  // namespace

int main() {
    std::mt19937_64 random(1);
    std::vector<uint64_t> full(1000000), short_values(1000000);
    for (uint64_t& bits : full) {
        const double value = 1000.0 + static_cast<double>(random() % 100000000000ull) / 7e8;
        memcpy(&bits, &value, sizeof bits);
    }
    for (uint64_t& bits : short_values) {
        const double value = static_cast<double>(random() % 100000) / 100.0 + 0.005;
        memcpy(&bits, &value, sizeof bits);
    }
    const auto library = [](uint64_t bits, char* text) { return sqxsum::format_numeric_value(bits, text); };
    const auto writer = [](uint64_t bits, char* text) {
        return sqxsum::write_number(bits, 0, nullptr, text);
    };
    for (const auto& [name, values] :
         {std::pair{"17 digits", &full}, std::pair{"short decimals", &short_values}}) {
        const double a = best_ns(*values, library), b = best_ns(*values, writer);
        printf("number text, %-15s  to_chars %6.1f ns  writer %6.1f ns  (%.2fx)\n", name, a, b, a / b);
    }
    return 0;
}
