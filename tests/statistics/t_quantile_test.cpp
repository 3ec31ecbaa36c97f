/* t_quantile_test - Student's t quantile against its closed forms for 1, 2
 * and 4 degrees of freedom (evaluated in long double), and against the
 * normal limit's expansion for very large df, over levels from 0.5 to
 * 1 - 1e-12. */
#include <gtest/gtest.h>
#include <math.h>

#include "t_quantile.h"

namespace {

long double closed_form(long double p, int df) {
    switch (df) {
    case 1:
        return 1 / tanl(3.14159265358979323846264338327950288L * (1 - p)); /* 1 - p is exact */
    case 2:
        return (2 * p - 1) / sqrtl(2 * p * (1 - p));
    default: { /* df = 4 */
        const long double a = 4 * p * (1 - p);
        const long double q = cosl(acosl(sqrtl(a)) / 3) / sqrtl(a);
        return copysignl(2 * sqrtl(q - 1), p - 0.5L);
    }
    }
}

TEST(TQuantile, MatchesClosedFormsForSmallDf) {
    const double levels[] = {0.5, 0.6, 0.75, 0.9, 0.95, 0.975, 0.995, 0.9995, 1 - 1e-6, 1 - 1e-9, 1 - 1e-12};
    for (int df : {1, 2, 4}) {
        for (double p : levels) {
            const double want = static_cast<double>(closed_form(p, df));
            const double got = sqxsum::t_quantile(p, df);
            EXPECT_NEAR(got, want, 1e-12 * fabs(want) + 1e-15) << "p " << p << " df " << df;
            /* symmetric below the median */
            if (p > 0.5) {
                EXPECT_EQ(sqxsum::t_quantile(1 - p, df), -got) << "p " << 1 - p << " df " << df;
            }
        }
    }
}

TEST(TQuantile, ApproachesTheNormalQuantileForLargeDf) {
    /* t = z + (z^3 + z) / (4 v) + (5 z^5 + 16 z^3 + 3 z) / (96 v^2) + O(v^-3) */
    const struct { double p, z; } cases[] = {{0.975, 1.959963984540054}, {0.995, 2.5758293035489004}};
    for (const auto& c : cases) {
        for (double df : {1e6, 2147483647.0}) {
            const double z = c.z;
            const double want =
                z + (z * z * z + z) / (4 * df) + (5 * pow(z, 5) + 16 * z * z * z + 3 * z) / (96 * df * df);
            EXPECT_NEAR(sqxsum::t_quantile(c.p, df), want, 1e-12 * want) << "p " << c.p << " df " << df;
        }
    }
}

TEST(TQuantile, OutsideTheDomainIsNaN) {
    for (double p : {0.0, 1.0, -0.5, 1.5, static_cast<double>(NAN)})
        EXPECT_TRUE(isnan(sqxsum::t_quantile(p, 3))) << p;
    EXPECT_TRUE(isnan(sqxsum::t_quantile(0.9, 0.5)));
    EXPECT_EQ(sqxsum::t_quantile(0.5, 7), 0.0);
}

}  // namespace
