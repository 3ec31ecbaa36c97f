/* bench_csv_read - CSV reading alone:
 *   bench_csv_read [--threads N] [--chunk BYTES] [--no-cache] FILE [COLUMN ...]
 *
 * Opens FILE, surveys it (types and widths of the named columns, or of all
 * columns) and reads every record into rows, as the sqxsum program's scan
 * does, without any query work.  Prints the wall seconds and MB/s of the
 * survey pass and of the reading pass, the CPU time per row of each pass
 * and of the whole read (all threads, user and system), and the peak
 * resident memory.
 * --chunk sets the nominal chunk size of the parallel passes; --no-cache
 * reads the text twice (no row cache in the survey). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "csv_source.h"

static double cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    int first = 1;
    for (;;) {
        if (argc > first + 1 && strcmp(argv[first], "--threads") == 0) {
            sqxsum::CsvTable::set_threads(atoi(argv[first + 1]));
            first += 2;
        } else if (argc > first + 1 && strcmp(argv[first], "--chunk") == 0) {
            sqxsum::CsvTable::set_chunk_size(static_cast<size_t>(atol(argv[first + 1])));
            first += 2;
        } else if (argc > first && strcmp(argv[first], "--no-cache") == 0) {
            sqxsum::CsvTable::set_row_cache(false);
            first += 1;
        } else {
            break;
        }
    }
    if (argc <= first) {
        fprintf(stderr,
                "usage: bench_csv_read [--threads N] [--chunk BYTES] [--no-cache] FILE [COLUMN ...]\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    sqxsum::CsvTable table;
    std::string error;
    const double cpu_start = cpu_seconds();
    const Clock::time_point opened = Clock::now();
    if (!table.open(argv[first], &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (int i = first + 1; i < argc; ++i) {
        const int32_t column = table.find_column(argv[i]);
        if (column < 0) {
            fprintf(stderr, "no column %s\n", argv[i]);
            return 1;
        }
        table.columns()[static_cast<size_t>(column)].used = true;
    }
    if (argc == first + 1)
        for (auto& column : table.columns()) column.used = true;
    if (!table.survey(nullptr, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Clock::time_point surveyed = Clock::now();
    const double survey_cpu = cpu_seconds() - cpu_start;
    std::vector<sqxsum::CsvSlot> slots;
    const int32_t offset = (sqxsum::csv_used_column_slots(table, &slots) + 7) & ~7;
    sqxsum::CsvReader reader(table, slots, offset);
    std::vector<uint8_t> row(static_cast<size_t>(offset) + 8);
    uint64_t rows = 0;
    uint64_t checksum = 0;
    int got;
    while ((got = reader.next(row.data())) == 1) {
        ++rows;
        checksum += row[0];
    }
    if (got < 0) {
        fprintf(stderr, "%s\n", reader.error().c_str());
        return 1;
    }
    const Clock::time_point read = Clock::now();
    const double cpu = cpu_seconds() - cpu_start;
    const double megabytes = static_cast<double>(table.file_bytes()) / 1e6;
    const double survey_seconds = std::chrono::duration<double>(surveyed - opened).count();
    const double read_seconds = std::chrono::duration<double>(read - surveyed).count();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double per_row = rows > 0 ? 1e9 / static_cast<double>(rows) : 0.0;
    printf("csv survey   %7.3f s  %8.1f MB/s  cpu %.1f ns/row\n", survey_seconds, megabytes / survey_seconds,
           survey_cpu * per_row);
    printf("csv reading  %7.3f s  %8.1f MB/s  cpu %.1f ns/row  (%llu rows, %d threads, checksum %llu)\n",
           read_seconds, megabytes / read_seconds, (cpu - survey_cpu) * per_row,
           static_cast<unsigned long long>(rows), sqxsum::CsvTable::threads(),
           static_cast<unsigned long long>(checksum));
    printf("csv total    %7.3f s  %8.1f MB/s  cpu %.1f ns/row  peak %ld MB\n", survey_seconds + read_seconds,
           megabytes / (survey_seconds + read_seconds),
           rows > 0 ? cpu * 1e9 / static_cast<double>(rows) : 0.0, usage.ru_maxrss / 1024);
    return 0;
}
