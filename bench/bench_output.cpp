/* bench_output - the writers' number text and CSV rows.
 *
 * Numbers: nanoseconds a value for the writers' form (write_number) against
 * number_text's form (format_numeric_value: whole numbers by hand, others
 * by the C++ library's shortest to_chars), over doubles like the benchmark
 * file's (17 significant digits), short decimals and whole numbers below
 * 1000 (a group column).  Rows: nanoseconds a row for a CSV writer in one
 * thread, rows of a whole number and two 17-digit values (the remerge
 * query's output), written to /dev/null, handed one by one and in bulk.
 * Best of 5 passes. */
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "csv_source.h"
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

uint64_t bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

/* Nanoseconds a row for CSV output of `rows` (24 bytes each) to /dev/null. */
double csv_row_ns(const std::vector<uint8_t>& rows, bool bulk) {
    std::vector<sqxsum::OutputColumn> columns(3);
    for (int i = 0; i < 3; ++i) {
        columns[i].name = std::string(1, static_cast<char>('a' + i));
        columns[i].offset = 8 * i;
    }
    const size_t count = rows.size() / 24;
    double best = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        FILE* out = fopen("/dev/null", "w");
        if (out == nullptr) return 0;
        sqxsum::OutputSettings settings;
        settings.format = sqxsum::OutputFormat::CSV;
        auto writer = sqxsum::make_result_writer(settings, out);
        const auto start = std::chrono::steady_clock::now();
        bool ok = writer->begin(columns);
        if (bulk)
            ok = ok && writer->rows(rows.data(), count, 24);
        else
            for (size_t i = 0; ok && i < count; ++i) ok = writer->row(rows.data() + 24 * i);
        ok = ok && writer->end();
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        writer.reset();
        fclose(out);
        if (!ok) return 0;
        best = std::min(best, ns / static_cast<double>(count));
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937_64 random(1);
    std::vector<uint64_t> full(1000000), short_values(1000000), whole(1000000);
    for (uint64_t& bits : full)
        bits = bits_of(1000.0 + static_cast<double>(random() % 100000000000ull) / 7e8);
    for (uint64_t& bits : short_values)
        bits = bits_of(static_cast<double>(random() % 100000) / 100.0 + 0.005);
    for (uint64_t& bits : whole) bits = bits_of(static_cast<double>(random() % 1000));
    const auto library = [](uint64_t bits, char* text) { return sqxsum::format_numeric_value(bits, text); };
    const auto writer = [](uint64_t bits, char* text) {
        return sqxsum::write_number(bits, 0, nullptr, text);
    };
    for (const auto& [name, values] :
         {std::pair{"17 digits", &full}, std::pair{"short decimals", &short_values},
          std::pair{"whole below 1000", &whole}}) {
        const double a = best_ns(*values, library), b = best_ns(*values, writer);
        printf("number text, %-16s  number_text %6.1f ns  writer %6.1f ns  (%.2fx)\n", name, a, b, a / b);
    }
    std::vector<uint8_t> rows(1000000 * 24);
    for (size_t i = 0; i < 1000000; ++i) {
        const uint64_t values[3] = {whole[i], full[i], full[(i * 7919) % 1000000]};
        memcpy(&rows[24 * i], values, 24);
    }
    sqxsum::CsvTable::set_threads(1);
    printf("csv rows (whole, 17 digits, 17 digits), one thread: %.1f ns a row, %.1f ns in bulk\n",
           csv_row_ns(rows, false), csv_row_ns(rows, true));
    return 0;
}
