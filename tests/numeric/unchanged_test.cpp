/*
 * unchanged_test.cpp -- the numeric library still gives, bit for bit, the
 * results recorded in unchanged_values.inc (by make_unchanged_values) for
 * the fixed sample of unchanged_sample.h: 131072 incomplete-beta calls in
 * eight regimes (each call made through ZIBETA, ZLDNBET and ZLOGBET, the
 * whole ZLOGBET block compared), 32768 log-gamma and 32768 log-beta calls.
 *
 * The sample holds the calls whose results are meant to stay: shape
 * parameters with min(a, b) below 15, and log-gamma arguments outside
 * [1/2, 1).  A digest per routine and regime covers every call; the
 * leading calls of each regime are compared value by value, so that a
 * change shows where it is.
 */
#include "unchanged_sample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace {

#include "unchanged_values.inc"

using namespace unchanged;

std::map<std::pair<std::string, std::string>, std::uint64_t> recorded_digests() {
    std::map<std::pair<std::string, std::string>, std::uint64_t> digests;
    for (const RecordedDigest& d : RECORDED_DIGESTS) {
        digests[{d.routine, d.regime}] = d.digest;
    }
    return digests;
}

TEST(UnchangedResults, IncompleteBetaRoutinesBelowTheLargeShapeThreshold) {
    const auto recorded = recorded_digests();
    for (int regime = 0; regime < BETA_REGIME_COUNT; ++regime) {
        const char* name = BETA_REGIME_NAMES[regime];
        Digest ibeta;
        Digest log_density;
        Digest logbet;
        for_each_beta_call(regime, [&](int call, const BetaArguments& arguments, const BetaOutcome& outcome) {
            add_outcome(outcome, &ibeta, &log_density, &logbet);
            for (const RecordedBetaCall& c : RECORDED_BETA_CALLS) {
                if (c.regime == regime && c.call == call) {
                    EXPECT_EQ(outcome.ibeta_status, c.status) << name << " call " << call;
                    EXPECT_EQ(bits_of(outcome.ibeta_result), c.result_bits)
                        << name << " call " << call << std::hexfloat << " at x " << arguments.x << ", a "
                        << arguments.a << ", b " << arguments.b << ": result " << outcome.ibeta_result;
                    EXPECT_EQ(bits_of(outcome.ibeta_density), c.density_bits)
                        << name << " call " << call << std::hexfloat << " at x " << arguments.x << ", a "
                        << arguments.a << ", b " << arguments.b << ": density " << outcome.ibeta_density;
                }
            }
        });
        EXPECT_EQ(ibeta.value, recorded.at({"ZIBETA", name})) << "ZIBETA, " << name;
        EXPECT_EQ(log_density.value, recorded.at({"ZLDNBET", name})) << "ZLDNBET, " << name;
        EXPECT_EQ(logbet.value, recorded.at({"ZLOGBET", name})) << "ZLOGBET, " << name;
    }
}

TEST(UnchangedResults, LogGammaOutsideHalfToOneAndLogBeta) {
    const auto recorded = recorded_digests();
    Digest digest;
    for_each_log_gamma_call([&](int call, double x, double value) {
        digest.add_double(value);
        for (const RecordedLogGammaCall& c : RECORDED_LOG_GAMMA_CALLS) {
            if (c.call == call) {
                EXPECT_EQ(bits_of(value), c.value_bits)
                    << "ZLGAMMA call " << call << " at " << std::hexfloat << x;
            }
        }
    });
    EXPECT_EQ(digest.value, recorded.at({"ZLGAMMA", "outside [1/2, 1)"}));

    Digest beta_digest;
    for_each_log_beta_call([&](double value) { beta_digest.add_double(value); });
    EXPECT_EQ(beta_digest.value, recorded.at({"ZLBETA", "log-gamma arguments outside (1/2, 1)"}));
}

}  // namespace
