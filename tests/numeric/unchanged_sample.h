/*
 * unchanged_sample.h -- the fixed pseudo-random calls whose results must not
 * change bit for bit when the numeric library is reworked.
 *
 * Shared by make_unchanged_values.cpp, which records the results of these
 * calls once (unchanged_values.inc), and by unchanged_test.cpp, which replays
 * them against the current library.  Each regime draws its arguments from
 * its own splitmix64 stream; only exact operations (integer arithmetic,
 * ldexp, +, -, *, /, sqrt) form the arguments, so the sample is the same on
 * every IEEE platform.  The recorded results depend on the host's log, exp
 * and pow as well as on the library.
 *
 * Where the results are meant to stay:
 *   ZIBETA, ZLDNBET, ZLOGBET  min(a, b) below 15, and none of the log-gamma
 *                             arguments of ln B(a, b) (a, b and a + b while
 *                             the larger is below 15, else the smaller)
 *                             inside (1/2, 1), where ZLGAMMA is exact-er now;
 *   ZLGAMMA                   every x outside [1/2, 1);
 *   ZLBETA                    every (a, b) with the log-gamma rule above.
 */
#ifndef NUMERIC_UNCHANGED_SAMPLE_H
#define NUMERIC_UNCHANGED_SAMPLE_H

#include "zsubs.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace unchanged {

/* splitmix64: a small generator whose output is fixed by its definition. */
struct Stream {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    /* Uniform on (0, 1), a multiple of 2^-53, never 0. */
    double unit() { return static_cast<double>((next() >> 11) | 1) * 0x1p-53; }
    /* Uniform on [low, high). */
    double uniform(double low, double high) { return low + (high - low) * unit(); }
    /* Log-uniform on [2^low_exponent, 2^high_exponent): a random binade, a random mantissa. */
    double log_uniform(int low_exponent, int high_exponent) {
        const int span = high_exponent - low_exponent;
        const int exponent = low_exponent + static_cast<int>(next() % static_cast<std::uint64_t>(span));
        return std::ldexp(1.0 + unit(), exponent);
    }
    std::uint32_t below(std::uint32_t limit) { return static_cast<std::uint32_t>(next() % limit); }
};

/* The log-gamma arguments of ZLBETA(a, b) all lie outside (1/2, 1). */
inline bool log_gamma_arguments_unchanged(double a, double b) {
    const double larger = (b > a) ? b : a;
    const double smaller = (b > a) ? a : b;
    const auto outside = [](double v) { return !(v > 0.5 && v < 1.0); };
    if (larger < 15.0) {
        return outside(larger) && outside(smaller) && outside(larger + smaller);
    }
    return outside(smaller);
}

struct BetaArguments {
    double x, a, b;
};

/* The incomplete-beta routines are to give today's bits at these arguments. */
inline bool beta_call_unchanged(const BetaArguments& arguments) {
    const bool both_large = arguments.a >= 15.0 && arguments.b >= 15.0;
    return !both_large && log_gamma_arguments_unchanged(arguments.a, arguments.b);
}

/* Shape parameters below 1/2 or from 1 up, so that the rule above holds for most draws. */
inline double small_shape(Stream& stream) {
    return (stream.below(4) == 0) ? stream.log_uniform(-30, -1) : stream.uniform(1.0, 15.0);
}

/*
 * The incomplete-beta regimes.  draw() fills one argument triple; callers
 * skip triples that fail beta_call_unchanged.
 */
enum class BetaRegime {
    SMALL_SHAPES,     // a, b in [1, 15), x uniform: fraction, exchange
    RAISED,           // one shape below 1/2: raising, both orientations
    TINY_SHAPES,      // both shapes below 1/4: sharp ends
    T_PROBABILITY,    // a = df/2, b = 1/2, x = df/(df + t^2): the calls ZPGT2 used to make
    ONE_LARGE,        // one shape from 15 to 2^31, the other small, x about the mean
    FAR_FROM_MEAN,    // one shape large, x anywhere: density underflow, 0 and 1
    NEAR_END_POINTS,  // x within 2^-60 of 0 or 1
    DOMAIN,           // outside the domain, at the limits, not a number
};
constexpr int BETA_REGIME_COUNT = 8;
constexpr const char* BETA_REGIME_NAMES[BETA_REGIME_COUNT] = {
    "small shapes", "raised",        "tiny shapes",     "t probability",
    "one large",    "far from mean", "near end points", "domain",
};

inline BetaArguments draw(BetaRegime regime, Stream& stream) {
    BetaArguments r{0.5, 1.0, 1.0};
    switch (regime) {
    case BetaRegime::SMALL_SHAPES:
        r = {stream.unit(), stream.uniform(1.0, 15.0), stream.uniform(1.0, 15.0)};
        break;
    case BetaRegime::RAISED:
        r = {stream.unit(), stream.log_uniform(-30, -1), stream.uniform(1.0, 40.0)};
        if (stream.below(2) == 0) {
            const double a = r.a;
            r.a = r.b;
            r.b = a;
        }
        break;
    case BetaRegime::TINY_SHAPES:
        r = {stream.unit(), stream.log_uniform(-40, -2), stream.log_uniform(-40, -2)};
        break;
    case BetaRegime::T_PROBABILITY: {
        const double df = std::fmin(std::floor(stream.log_uniform(0, 31)), 2147483647.0);
        const double t = stream.log_uniform(-10, 7);
        r = {df / (df + t * t), df / 2.0, 0.5};
        break;
    }
    case BetaRegime::ONE_LARGE:
    case BetaRegime::FAR_FROM_MEAN: {
        double large = stream.log_uniform(4, 31);
        if (large > 2147483647.0) {
            large = 2147483647.0;
        }
        const double small = (stream.below(3) == 0) ? stream.log_uniform(-20, -1) : stream.uniform(1.0, 15.0);
        const bool large_first = stream.below(2) == 0;
        r.a = large_first ? large : small;
        r.b = large_first ? small : large;
        if (regime == BetaRegime::ONE_LARGE) {
            const double mean = r.a / (r.a + r.b);
            const double spread = std::sqrt(r.a * r.b / ((r.a + r.b) * (r.a + r.b) * (r.a + r.b + 1.0)));
            r.x = mean + spread * stream.uniform(-6.0, 6.0);
            if (!(r.x > 0.0 && r.x < 1.0)) {
                r.x = mean;
            }
        } else {
            r.x = stream.unit();
        }
        break;
    }
    case BetaRegime::NEAR_END_POINTS: {
        const double offset = stream.log_uniform(-60, -1);
        r = {(stream.below(2) == 0) ? offset : 1.0 - offset, small_shape(stream), small_shape(stream)};
        break;
    }
    case BetaRegime::DOMAIN: {
        constexpr double values[] = {-1.0, 0.0, 0x1p-1074, 0.5, 1.0, 2.0, 2147483647.0, 3e9, HUGE_VAL, NAN};
        r = {values[stream.below(10)], values[stream.below(10)], values[stream.below(10)]};
        break;
    }
    }
    return r;
}

/* ZLGAMMA arguments: any binade from 2^-1000 to 2^60, and a few ulps about 1 and 2; never in [1/2, 1). */
inline double draw_log_gamma_argument(Stream& stream) {
    double x;
    switch (stream.below(4)) {
    case 0:
        x = 1.0 + std::ldexp(static_cast<double>(stream.below(4096)), -52);
        break;
    case 1:
        x = 2.0 + std::ldexp(static_cast<double>(stream.below(8192)) - 4096.0, -51);
        break;
    case 2:
        x = stream.log_uniform(-1000, -1);
        break;
    default:
        x = stream.log_uniform(0, 60);
        break;
    }
    return x;
}

/* ZLBETA arguments: log-uniform shapes from 2^-30 to 2^31. */
inline BetaArguments draw_log_beta_arguments(Stream& stream) {
    return {0.0, stream.log_uniform(-30, 31), stream.log_uniform(-30, 31)};
}

/* FNV-1a over bytes: the digest of a regime's result bits. */
struct Digest {
    std::uint64_t value = 0xCBF29CE484222325ULL;
    void add(const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value = (value ^ bytes[i]) * 0x100000001B3ULL;
        }
    }
    void add_double(double v) { add(&v, sizeof v); }
    void add_int(std::int32_t v) { add(&v, sizeof v); }
};

inline std::uint64_t bits_of(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

constexpr double UNWRITTEN = 12345.0;  // preloaded into outputs a failing call may leave alone

/* The recorded outcome of one incomplete-beta call set at (x, a, b). */
struct BetaOutcome {
    std::int32_t ibeta_status;
    double ibeta_result, ibeta_density;
    std::int32_t log_density_status;
    double log_density;
    std::int32_t logbet_status;
    ZLogBetBlock block;
};

inline BetaOutcome evaluate(const BetaArguments& arguments) {
    BetaOutcome outcome;
    outcome.ibeta_result = UNWRITTEN;
    outcome.ibeta_density = UNWRITTEN;
    outcome.ibeta_status =
        ZIBETA(arguments.x, arguments.a, arguments.b, &outcome.ibeta_result, &outcome.ibeta_density);
    outcome.log_density = UNWRITTEN;
    outcome.log_density_status = ZLDNBET(arguments.x, arguments.a, arguments.b, &outcome.log_density);
    std::memset(&outcome.block, 0, sizeof outcome.block);
    outcome.block.x = arguments.x;
    outcome.block.a = arguments.a;
    outcome.block.b = arguments.b;
    outcome.logbet_status = ZLOGBET(&outcome.block);
    return outcome;
}

/* Adds one outcome to the digests of ZIBETA, ZLDNBET and ZLOGBET. */
inline void add_outcome(const BetaOutcome& outcome, Digest* ibeta, Digest* log_density, Digest* logbet) {
    ibeta->add_int(outcome.ibeta_status);
    ibeta->add_double(outcome.ibeta_result);
    ibeta->add_double(outcome.ibeta_density);
    log_density->add_int(outcome.log_density_status);
    log_density->add_double(outcome.log_density);
    logbet->add_int(outcome.logbet_status);
    logbet->add(&outcome.block, sizeof outcome.block);
}

constexpr int CALLS_PER_BETA_REGIME = 16384;
constexpr int CALLS_OF_LOG_GAMMA = 32768;
constexpr int CALLS_OF_LOG_BETA = 32768;
constexpr int EXPLICIT_PER_REGIME = 32;  // leading calls of each regime recorded value by value

/* What the recorded data holds: one digest per routine and regime, and the leading calls value by value. */
struct RecordedDigest {
    const char* routine;
    const char* regime;
    int calls;
    std::uint64_t digest;
};
struct RecordedBetaCall {
    int regime;
    int call;  // index among the regime's accepted calls
    std::int32_t status;
    std::uint64_t result_bits, density_bits;
};
struct RecordedLogGammaCall {
    int call;
    std::uint64_t value_bits;
};

inline std::uint64_t regime_seed(int regime) { return 0x5EED0000ULL + static_cast<std::uint64_t>(regime); }

/* The fixed sample, walked the same way by the generator of the recorded
 * data and by the test that replays it: visit(call, arguments, outcome)
 * for each accepted incomplete-beta call of `regime`; visit(call, x, value)
 * for each ZLGAMMA call; visit(value) for each ZLBETA call. */
template <class Visit>
void for_each_beta_call(int regime, Visit visit) {
    Stream stream{regime_seed(regime)};
    for (int call = 0; call < CALLS_PER_BETA_REGIME;) {
        const BetaArguments arguments = draw(static_cast<BetaRegime>(regime), stream);
        if (!beta_call_unchanged(arguments)) continue;
        visit(call, arguments, evaluate(arguments));
        ++call;
    }
}

template <class Visit>
void for_each_log_gamma_call(Visit visit) {
    Stream stream{regime_seed(100)};
    for (int call = 0; call < CALLS_OF_LOG_GAMMA; ++call) {
        const double x = draw_log_gamma_argument(stream);
        visit(call, x, ZLGAMMA(x));
    }
}

template <class Visit>
void for_each_log_beta_call(Visit visit) {
    Stream stream{regime_seed(101)};
    for (int call = 0; call < CALLS_OF_LOG_BETA;) {
        const BetaArguments arguments = draw_log_beta_arguments(stream);
        if (!log_gamma_arguments_unchanged(arguments.a, arguments.b)) continue;
        visit(ZLBETA(arguments.a, arguments.b));
        ++call;
    }
}

}  // namespace unchanged

#endif /* NUMERIC_UNCHANGED_SAMPLE_H */
