/*
 * scan_zpgt2.cpp -- scans ZPGT2(t*t, df) for failures of the incomplete beta
 * fraction (result -2.0) and for results outside [0, 1].
 *
 * df: every value from 1 to 1000, then 200 log-spaced values per decade up
 * to 2^31 - 1.  t: 0 to 50 in steps of 1/256 (12801 values, exact binary
 * fractions).  Prints the number of calls, every df at which -2.0 occurred
 * with the t range, and a summary; exit status 1 if any failure was found.
 *
 * Usage: scan_zpgt2 [t_step_denominator]   (default 256)
 */
#include "zsubs.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const long denominator = (argc > 1) ? std::strtol(argv[1], nullptr, 10) : 256;
    if (denominator <= 0 || denominator > 65536) {
        std::fprintf(stderr, "scan_zpgt2: step denominator must be in 1..65536, got '%s'\n", argv[1]);
        return 2;
    }

    std::vector<std::int32_t> degrees;
    for (std::int32_t df = 1; df <= 1000; ++df) {
        degrees.push_back(df);
    }
    for (int step = 1;; ++step) {
        const double value = std::pow(10.0, 3.0 + step / 200.0);
        if (value >= 2147483647.0) {
            degrees.push_back(2147483647);
            break;
        }
        const std::int32_t df = static_cast<std::int32_t>(std::lround(value));
        if (df > degrees.back()) {
            degrees.push_back(df);
        }
    }

    const long t_count = 50 * denominator + 1;
    long long calls = 0;
    long long failures = 0;
    long long outside = 0;
    int failing_df = 0;
    for (std::int32_t df : degrees) {
        long df_failures = 0;
        double first_t = 0.0;
        double last_t = 0.0;
        for (long i = 0; i < t_count; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(denominator);
            const double probability = ZPGT2(t * t, df);
            ++calls;
            if (probability == -2.0) {
                if (df_failures == 0) {
                    first_t = t;
                }
                last_t = t;
                ++df_failures;
            } else if (!(probability >= 0.0 && probability <= 1.0)) {
                ++outside;
                std::printf("df %d t %.10g: result %.17g outside [0, 1]\n", df, t, probability);
            }
        }
        if (df_failures > 0) {
            ++failing_df;
            failures += df_failures;
            std::printf("df %d: -2.0 at %ld of %ld t values, t from %.6g to %.6g\n", df, df_failures, t_count,
                        first_t, last_t);
        }
    }
    std::printf("scan: %zu df values (1 .. %d), %ld t values (0 .. 50 step 1/%ld), %lld calls\n",
                degrees.size(), degrees.back(), t_count, denominator, calls);
    std::printf("scan: %lld results -2.0 at %d df values; %lld other results outside [0, 1]\n", failures,
                failing_df, outside);
    return (failures > 0 || outside > 0) ? 1 : 0;
}
