/*
 * bench_numeric.cpp -- time per call of ZPGT2 over realistic (t, df) pairs,
 * of ZIBETA and ZLDNBET in their main regimes, and of ZQT.
 *
 * The (t, df) pairs: df log-uniform from 1 to 10^6 (rounded to an integer),
 * |t| the absolute value of a normal deviate scaled by 2.5, so that most
 * statistics fall between 0 and 6 and a few beyond, as the t statistics of
 * summary queries do.  Pairs are drawn once from a fixed seed; each figure
 * is the best of several timed sweeps, in nanoseconds per call.
 *
 * Side by side with an earlier library: configure with
 *   -DSQX_NUMERIC_BASELINE=/path/libsubs_baseline.a
 * an archive of the earlier subs/ objects whose entries were renamed with
 *   objcopy --redefine-sym ZPGT2=BASELINE_ZPGT2 (and so for ZIBETA, ZLDNBET
 *   and every other Z entry, so that the two libraries do not collide)
 * and each line then shows the baseline's time, this library's, and the
 * ratio, measured in the same run, interleaved sweep by sweep.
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

#ifdef SQX_NUMERIC_BASELINE
extern "C" double BASELINE_ZPGT2(double t2, std::int32_t df);
extern "C" std::int32_t BASELINE_ZIBETA(double x, double a, double b, double* result, double* density);
extern "C" std::int32_t BASELINE_ZLDNBET(double x, double a, double b, double* result);
#endif

/* The routines under test, this library's or the baseline's. */
struct Entries {
    double (*pgt2)(double, std::int32_t);
    std::int32_t (*ibeta)(double, double, double, double*, double*);
    std::int32_t (*ldnbet)(double, double, double, double*);
};
constexpr Entries CURRENT = {ZPGT2, ZIBETA, ZLDNBET};
#ifdef SQX_NUMERIC_BASELINE
constexpr Entries BASELINE = {BASELINE_ZPGT2, BASELINE_ZIBETA, BASELINE_ZLDNBET};
#endif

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

/*
 * Prints one line: the best time per call of body(CURRENT), and with a
 * baseline also of body(BASELINE) and the ratio current/baseline; the
 * sweeps of the two alternate so that both see the same machine load.
 */
template <typename Body>
void report(const char* name, int sweeps, std::size_t calls_per_sweep, Body body) {
#ifdef SQX_NUMERIC_BASELINE
    double current = 1e300;
    double baseline = 1e300;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        baseline =
            std::fmin(baseline, best_nanoseconds_per_call(1, calls_per_sweep, [&] { body(BASELINE); }));
        current = std::fmin(current, best_nanoseconds_per_call(1, calls_per_sweep, [&] { body(CURRENT); }));
    }
    std::printf("  %-28s %8.1f %8.1f %7.3f\n", name, baseline, current, current / baseline);
#else
    std::printf("  %-28s %8.1f\n", name,
                best_nanoseconds_per_call(sweeps, calls_per_sweep, [&] { body(CURRENT); }));
#endif
}

void report_zpgt2(const char* name, const std::vector<TPair>& pairs, int sweeps) {
    report(name, sweeps, pairs.size(), [&](const Entries& entries) {
        double sum = 0.0;
        for (const TPair& pair : pairs) {
            sum += entries.pgt2(pair.t2, pair.df);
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

#ifdef SQX_NUMERIC_BASELINE
    const char* columns = "baseline, current, current/baseline";
#else
    const char* columns = "current";
#endif
    std::printf("ZPGT2, ns per call (best of %d sweeps; %s)\n", sweeps, columns);
    const std::vector<TPair> all = realistic_pairs(20000, 0.0, 6.0);
    report_zpgt2("df 1 .. 10^6, mixed", all, sweeps);
    const struct {
        const char* name;
        double low, high;
    } decades[] = {
        {"df 1 .. 10", 0.0, 1.0},       {"df 10 .. 100", 1.0, 2.0},    {"df 100 .. 1000", 2.0, 3.0},
        {"df 1000 .. 10^4", 3.0, 4.0},  {"df 10^4 .. 10^5", 4.0, 5.0}, {"df 10^5 .. 10^6", 5.0, 6.0},
        {"df 10^6 .. 2^31", 6.0, 9.33},
    };
    for (const auto& decade : decades) {
        const std::vector<TPair> pairs = realistic_pairs(5000, decade.low, decade.high);
        report_zpgt2(decade.name, pairs, sweeps);
    }

    const IbetaRegime regimes[] = {
        {"fraction, small a, b", 0.3125, 2.0, 3.0},
        {"fraction, exchanged", 0.6875, 2.0, 3.0},
        {"fraction, a raised", 0.09375, 0.3125, 4.0},
        {"t tail, df 30, t 2", 30.0 / 34.0, 15.0, 0.5},
        {"t centre, df 1000, t 0.5", 1000.0 / 1000.25, 500.0, 0.5},
        {"fraction, a = 20, b = 30", 0.375, 20.0, 30.0},
        {"fraction, a = b = 1000", 0.484375, 1000.0, 1000.0},
        {"fraction, a = b = 10^4", 0.5 - 0x1p-9, 10000.0, 10000.0},
        {"normal approximation", 0.2, 200000.0, 800000.0},
        {"density underflow", 0.01, 1000.0, 1000.0},
    };
    constexpr std::size_t repetitions = 20000;
    std::printf("ZIBETA, ns per call (best of %d sweeps; %s)\n", sweeps, columns);
    for (const IbetaRegime& regime : regimes) {
        report(regime.name, sweeps, repetitions, [&](const Entries& entries) {
            double sum = 0.0;
            for (std::size_t i = 0; i < repetitions; ++i) {
                double result;
                double density;
                // The point is laundered through the sink so each call is made.
                const double x = regime.x + 0.0 * benchmark_sink;
                entries.ibeta(x, regime.a, regime.b, &result, &density);
                sum += result;
            }
            benchmark_sink = sum;
        });
    }
    std::printf("ZLDNBET, ns per call (best of %d sweeps; %s)\n", sweeps, columns);
    for (const IbetaRegime& regime : regimes) {
        report(regime.name, sweeps, repetitions, [&](const Entries& entries) {
            double sum = 0.0;
            for (std::size_t i = 0; i < repetitions; ++i) {
                double result;
                const double x = regime.x + 0.0 * benchmark_sink;
                entries.ldnbet(x, regime.a, regime.b, &result);
                sum += result;
            }
            benchmark_sink = sum;
        });
    }

    std::printf("ZQT, ns per call (best of %d sweeps)\n", sweeps);
    const struct {
        const char* name;
        double p;
        std::int32_t df;
    } quantiles[] = {
        {"p 0.05, df 1", 0.05, 1},   {"p 0.05, df 2", 0.05, 2},         {"p 0.05, df 9", 0.05, 9},
        {"p 0.05, df 99", 0.05, 99}, {"p 0.05, df 10^5", 0.05, 100000}, {"p 1e-6, df 30", 1e-6, 30},
    };
    for (const auto& quantile : quantiles) {
        constexpr std::size_t calls = 2000;
        const double nanoseconds = best_nanoseconds_per_call(sweeps, calls, [&] {
            double sum = 0.0;
            for (std::size_t i = 0; i < calls; ++i) {
                sum += ZQT(quantile.p + 0.0 * benchmark_sink, quantile.df);
            }
            benchmark_sink = sum;
        });
        std::printf("  %-28s %8.1f\n", quantile.name, nanoseconds);
    }
    return 0;
}
