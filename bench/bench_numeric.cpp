/*
 * bench_numeric.cpp -- time per call of ZPGT2 over realistic (t, df) pairs
 * and of ZIBETA in its main regimes.
 *
 * The (t, df) pairs: df log-uniform from 1 to 10^6 (rounded to an integer),
 * |t| the absolute value of a normal deviate scaled by 2.5, so that most
 * statistics fall between 0 and 6 and a few beyond, as the t statistics of
 * summary queries do.  Pairs are drawn once from a fixed seed; each figure
 * is the best of several timed sweeps, in nanoseconds per call.
 *
 * Usage: bench_numeric [sweeps]   (default 20)
 */
#include "zsubs.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct TPair {
    double t2;
    std::int32_t df;
};

volatile double benchmark_sink;  // keeps the calls from being optimized away

template <typename Body>
double best_nanoseconds_per_call(int sweeps, std::size_t calls_per_sweep, Body body) {
    double best = 1e300;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto stop = std::chrono::steady_clock::now();
        const double nanoseconds = std::chrono::duration<double, std::nano>(stop - start).count();
        best = std::fmin(best, nanoseconds / static_cast<double>(calls_per_sweep));
    }
    return best;
}

std::vector<TPair> realistic_pairs(std::size_t count, double log10_df_low, double log10_df_high) {
    std::mt19937_64 generator(20240601);
    std::uniform_real_distribution<double> log_df(log10_df_low, log10_df_high);
    std::normal_distribution<double> deviate(0.0, 2.5);
    std::vector<TPair> pairs(count);
    for (TPair& pair : pairs) {
        const double t = deviate(generator);
        pair.t2 = t * t;
        pair.df = static_cast<std::int32_t>(std::lround(std::pow(10.0, log_df(generator))));
    }
    return pairs;
}

double time_zpgt2(const std::vector<TPair>& pairs, int sweeps) {
    return best_nanoseconds_per_call(sweeps, pairs.size(), [&] {
        double sum = 0.0;
        for (const TPair& pair : pairs) {
            sum += ZPGT2(pair.t2, pair.df);
        }
        benchmark_sink = sum;
    });
}

struct IbetaRegime {
    const char* name;
    double x, a, b;
};

}  // namespace

int main(int argc, char** argv) {
    const int sweeps = (argc > 1) ? std::atoi(argv[1]) : 20;
    if (sweeps <= 0) {
        std::fprintf(stderr, "bench_numeric: sweeps must be a positive integer, got '%s'\n", argv[1]);
        return 2;
    }

    std::printf("ZPGT2, ns per call (best of %d sweeps)\n", sweeps);
    const std::vector<TPair> all = realistic_pairs(20000, 0.0, 6.0);
    std::printf("  %-28s %8.1f\n", "df 1 .. 10^6, mixed", time_zpgt2(all, sweeps));
    const struct {
        const char* name;
        double low, high;
    } decades[] = {
        {"df 1 .. 10", 0.0, 1.0},      {"df 10 .. 100", 1.0, 2.0},    {"df 100 .. 1000", 2.0, 3.0},
        {"df 1000 .. 10^4", 3.0, 4.0}, {"df 10^4 .. 10^5", 4.0, 5.0}, {"df 10^5 .. 10^6", 5.0, 6.0},
    };
    for (const auto& decade : decades) {
        const std::vector<TPair> pairs = realistic_pairs(5000, decade.low, decade.high);
        std::printf("  %-28s %8.1f\n", decade.name, time_zpgt2(pairs, sweeps));
    }

    std::printf("ZIBETA, ns per call (best of %d sweeps)\n", sweeps);
    const IbetaRegime regimes[] = {
        {"fraction, small a, b", 0.3125, 2.0, 3.0},
        {"fraction, exchanged", 0.6875, 2.0, 3.0},
        {"fraction, a raised", 0.09375, 0.3125, 4.0},
        {"t tail, df 30, t 2", 30.0 / 34.0, 15.0, 0.5},
        {"t centre, df 1000, t 0.5", 1000.0 / 1000.25, 500.0, 0.5},
        {"fraction, a = b = 1000", 0.484375, 1000.0, 1000.0},
        {"normal approximation", 0.2, 200000.0, 800000.0},
        {"density underflow", 0.01, 1000.0, 1000.0},
    };
    for (const IbetaRegime& regime : regimes) {
        constexpr std::size_t repetitions = 20000;
        const double nanoseconds = best_nanoseconds_per_call(sweeps, repetitions, [&] {
            double sum = 0.0;
            for (std::size_t i = 0; i < repetitions; ++i) {
                double result;
                double density;
                // The point is laundered through the sink so each call is made.
                const double x = regime.x + 0.0 * benchmark_sink;
                ZIBETA(x, regime.a, regime.b, &result, &density);
                sum += result;
            }
            benchmark_sink = sum;
        });
        std::printf("  %-28s %8.1f\n", regime.name, nanoseconds);
    }
    return 0;
}
