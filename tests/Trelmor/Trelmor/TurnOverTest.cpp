// The reducer's turn-over test: the answer read from the cross products is
// the one the unit normals give, at every angle and size, right angles,
// null, tiny, huge and non-finite products included.
#include "Trelmor/Trelmor/TurnOver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kelvane {
namespace {

TEST(TurnOverTest, SignOfTheCrossProductsIsThatOfTheUnitNormals) {
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        float before[3], after[3];
    } const cases[] = {
        {{0, 0, 1}, {0, 0, 1}},            // same
        {{0, 0, 1}, {0, 0, -1}},           // opposite
        {{0, 0, 1}, {1, 0, 0}},            // right angle: 0 turns
        {{0, 0, 0}, {1, 0, 0}},            // null before: (1, 0, 0)
        {{0, 0, 0}, {-1, 0, 0}},           // null before, against it
        {{0, 0, 0}, {0, 0, 0}},            // both null
        {{1e-16f, 0, 0}, {0, 1, 0}},       // below the null limit
        {{2e-15f, 0, 0}, {-1, 0, 0}},      // not null, too short to normalise
        {{2e-15f, 2e-15f, 0}, {1, -1, 1e-7f}},
        {{tiny, tiny, 0}, {1, 1, 0}},      // subnormal components
        {{3e38f, 3e38f, 3e38f}, {1, 1, 1}},  // huge: the length overflows float
        {{inf, 0, 0}, {1, 0, 0}},
        {{nan, 0, 0}, {1, 0, 0}},
        {{1, 0, 0}, {nan, 1, 0}},
        {{1, 1e-7f, 0}, {-1e-7f, 1, 0}},   // near a right angle either side
        {{1, -1e-7f, 0}, {-1e-7f, 1, 0}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(TurnsOver(c.before, c.after), TurnsOverByUnitNormals(c.before, c.after))
            << c.before[0] << " " << c.before[1] << " " << c.before[2] << " / " << c.after[0] << " " << c.after[1]
            << " " << c.after[2];

    // Random pairs at every size, most of them within 2^-12 of a right angle
    // (the ones whose answer the rounding of the unit normals can change).
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), exponent(-40.0, 40.0), lean(-30.0, -10.0);
    int mismatches = 0, nearRight = 0;
    for (int i = 0; i < 400000; ++i) {
        double a[3] = {unit(random), unit(random), unit(random)};
        double p[3] = {unit(random), unit(random), unit(random)};
        double const aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
        double const pa = (p[0] * a[0] + p[1] * a[1] + p[2] * a[2]) / aa;
        double const t = (i % 4 == 0) ? unit(random) : std::copysign(std::pow(2.0, lean(random)), unit(random));
        double const sa = std::pow(10.0, exponent(random)), sb = std::pow(10.0, exponent(random));
        float before[3], after[3];
        for (int k = 0; k < 3; ++k) {
            before[k] = static_cast<float>(a[k] * sa);
            after[k] = static_cast<float>((p[k] - pa * a[k] + t * a[k]) * sb);
        }
        nearRight += std::fabs(t) < 1e-3;
        if (TurnsOver(before, after) != TurnsOverByUnitNormals(before, after))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(nearRight, 250000);
}

}  // namespace
}  // namespace kelvane
