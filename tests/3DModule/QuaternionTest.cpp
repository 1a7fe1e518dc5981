/*
 * Checks the quaternion class against results worked out another way: component formulas in
 * double, matrices from InitRotation, and axes and angles that are fed in and then read back.
 * QuatNear and MatricesNear do the comparing; a tolerance of 0.0 asks for exact equality, while
 * the small ones leave room for float rounding. Random inputs come from generators with fixed
 * seeds, so a failing iteration can be repeated. The tests share no state and can run in any
 * order.
 */
#include "3DModule/Quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "3DModule/4x4Matrix.h"
#include "3DModule/MathTestHelpers.h"

namespace kelvane {
namespace {

using testing_math::MatricesNear;

constexpr double kPi = 3.141592653589793;

::testing::AssertionResult QuatNear(CQuaternion const& a, CQuaternion const& b, double tolerance) {
    for (int i = 0; i < 4; ++i) {
        // Written as a negated <= so that a NaN component fails; a test for > tolerance would let
        // it pass. The comparison goes by component, so q and -q count as different although they
        // describe the same rotation.
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tolerance)) {
            return ::testing::AssertionFailure() << "component " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(QuaternionTest, DefaultIsIdentityWithoutAxis) {
    CQuaternion const q;
    EXPECT_TRUE(QuatNear(q, CQuaternion(0, 0, 0, 1), 0.0));
    // Both outputs start with other values, which proves that they are written even when the call
    // answers false.
    C3DTVector<float> axis(5, 5, 5);
    double angle = 9.0;
    EXPECT_FALSE(q.GetAxisAngle(axis, angle));
    EXPECT_EQ(axis, C3DTVector<float>(1, 0, 0));
    EXPECT_EQ(angle, 0.0);
    EXPECT_FALSE(q.IsValid());
}

TEST(QuaternionTest, AxisIsNormalisedBeforeUse) {
    CQuaternion const q(C3DTVector<float>(0, 0, 2), kPi);
    // Without normalising, z would be 2 * sin(pi/2) = 2 instead of 1. The expected w is the
    // rounded cosine rather than a literal 0, because cos(kPi / 2) is tiny but not zero in double.
    EXPECT_TRUE(QuatNear(q, CQuaternion(0, 0, 1, float(std::cos(kPi / 2))), 0.0));
}

TEST(QuaternionTest, AxisAngleRoundTrips) {
    struct Row {
        float ax, ay, az;
        double angle;
    };
    const Row rows[] = {
        {1, 1, 0, 1.0}, {0, 0, 1, 0.25}, {1, -2, 3, 2.5}, {0, 1, 0, -1.0}, {3, 0, 4, 3.0},
    };
    for (Row const& row : rows) {
        C3DTVector<float> unit(row.ax, row.ay, row.az);
        unit.Normalize();
        CQuaternion const q(C3DTVector<float>(row.ax, row.ay, row.az), row.angle);
        C3DTVector<float> axis;
        double angle;
        // Has to be an ASSERT: angle has no initial value, so the checks below make sense only
        // after a successful call.
        ASSERT_TRUE(q.GetAxisAngle(axis, angle));
        EXPECT_TRUE(q.IsValid());
        // A negative angle comes back as the positive one about the opposite axis.
        double const sign = row.angle < 0 ? -1.0 : 1.0;
        EXPECT_NEAR(angle, std::fabs(row.angle), 1e-5);
        EXPECT_NEAR(axis.x, sign * unit.x, 1e-5);
        EXPECT_NEAR(axis.y, sign * unit.y, 1e-5);
        EXPECT_NEAR(axis.z, sign * unit.z, 1e-5);
    }
}

TEST(QuaternionTest, ProductIsHamiltonProduct) {
    CQuaternion const p = CQuaternion(1, 2, 3, 4) * CQuaternion(5, 6, 7, 8);
    // For example, x = 4*5 + 1*8 + 2*7 - 3*6 = 24. With the factors swapped the result would be
    // (32, 32, 56, -6), so this also fixes the order. Small whole numbers are exact in float,
    // hence the zero tolerance.
    EXPECT_TRUE(QuatNear(p, CQuaternion(24, 48, 48, -6), 0.0));

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> any(-2.0f, 2.0f);
    for (int i = 0; i < 100; ++i) {
        // C++ leaves the evaluation order of these arguments open, so compilers may hand the draws
        // to different components; the checks hold for either order.
        CQuaternion const a(any(rng), any(rng), any(rng), any(rng));
        CQuaternion const b(any(rng), any(rng), any(rng), any(rng));
        double const x = double(a.w) * b.x + double(a.x) * b.w + double(a.y) * b.z - double(a.z) * b.y;
        double const y = double(a.w) * b.y - double(a.x) * b.z + double(a.y) * b.w + double(a.z) * b.x;
        double const z = double(a.w) * b.z + double(a.x) * b.y - double(a.y) * b.x + double(a.z) * b.w;
        double const w = double(a.w) * b.w - double(a.x) * b.x - double(a.y) * b.y - double(a.z) * b.z;
        EXPECT_TRUE(QuatNear(a * b, CQuaternion(float(x), float(y), float(z), float(w)), 1e-5)) << i;
        CQuaternion c(a);
        c *= b;
        EXPECT_TRUE(QuatNear(c, a * b, 0.0));
        CQuaternion r(b);
        // Rotate puts its argument on the left (r becomes a * r), whereas *= puts it on the right.
        r.Rotate(a);
        EXPECT_TRUE(QuatNear(r, a * b, 0.0));
    }
}

TEST(QuaternionTest, EqualityToleratesOneMillionth) {
    EXPECT_NE(CQuaternion(0.001f, 0, 0, 1), CQuaternion());
    // Neighbouring floats near 0.75 are about 6e-8 apart, so this offset survives the addition and
    // the operands really differ.
    float const d = 5e-7f;
    EXPECT_EQ(CQuaternion(0.25f + d, 0.5f + d, 0.125f + d, 0.75f + d), CQuaternion(0.25f, 0.5f, 0.125f, 0.75f));
}

TEST(QuaternionTest, MatrixConversionRoundTripsWithSignOfW) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    int tested = 0;
    while (tested < 100) {
        CQuaternion q(any(rng), any(rng), any(rng), any(rng));
        q.Normalize();
        // The rotation part of a unit quaternion's matrix has trace 4w² - 1, which is 0 at |w| =
        // 0.5 and 0.44 at 0.6. Skipped draws are not counted, so 100 accepted ones are checked.
        if (std::fabs(q.w) <= 0.5f) continue;  // trace > 0: w's sign decides the result's
        ++tested;
        C4x4TMatrix<float> m;
        m = q;
        CQuaternion back;
        back = m;
        // q and -q give the same matrix, so the sign is lost on the way; the conversion back is
        // expected to pick the positive w.
        CQuaternion const expected = q.w > 0 ? q : q * -1.0;
        EXPECT_TRUE(QuatNear(back, expected, 1e-5)) << tested;
    }
}

TEST(QuaternionTest, MatrixOfAxisAngleMatchesInitRotation) {
    struct Row {
        double ax, ay, az, angle;
    };
    const Row rows[] = {{0, 0, 1, kPi / 2}, {1, 2, 3, 0.7}, {1, 0, 0, 3.0}, {-1, 1, 0.5, -2.0}};
    for (Row const& row : rows) {
        C4x4TMatrix<float> rotation;
        rotation.InitRotation(row.angle, row.ax, row.ay, row.az);
        C4x4TMatrix<float> fromQuat;
        fromQuat = CQuaternion(C3DTVector<float>(float(row.ax), float(row.ay), float(row.az)), row.angle);
        EXPECT_TRUE(MatricesNear(fromQuat, rotation, 1e-6));
        // Back to a quaternion through a scaled, translated copy of the matrix.
        C4x4TMatrix<float> scaled(rotation);
        scaled.PostScale(2, 3, 4);
        scaled.SetTranslation(5, 6, 7);
        CQuaternion q;
        // The conversion has to divide out the scale and ignore the translation, or the result
        // could not match the plain rotation.
        q = scaled;
        C4x4TMatrix<float> again;
        again = q;
        EXPECT_TRUE(MatricesNear(again, rotation, 1e-5));
    }
}

TEST(QuaternionTest, HeadingPitchBankRoundTrips) {
    struct Row {
        double h, p, b;
    };
    // Pitch stays inside ±pi/2 and the other angles inside ±pi, where a rotation has a single
    // triple; beyond that an equivalent but different triple could come back.
    const Row rows[] = {{0.3, 0.2, 0.1}, {-1.0, 0.5, 2.0}, {2.5, -1.2, -0.4}, {0, 0, 0}, {0.0, 0.0, 1.0}};
    for (Row const& row : rows) {
        CQuaternion const q(row.h, row.p, row.b);
        double h, p, b;
        q.GetHPBAngles(h, p, b);
        EXPECT_NEAR(h, row.h, 1e-5);
        EXPECT_NEAR(p, row.p, 1e-5);
        EXPECT_NEAR(b, row.b, 1e-5);
    }
}

TEST(QuaternionTest, HeadingPitchBankAtThePole) {
    // As a float this squares to about 0.49999998, not 0.5. A plain asin of twice that would miss
    // pi/2 by about 0.0003, far outside the 1e-12 allowed below.
    float const h = float(std::sqrt(0.5));
    CQuaternion const q(h, 0, 0, h);  // x w + y z = 0.5
    double heading, pitch, bank;
    q.GetHPBAngles(heading, pitch, bank);
    EXPECT_NEAR(pitch, kPi / 2, 1e-12);
    EXPECT_EQ(bank, 0.0);
    EXPECT_NEAR(heading, 0.0, 1e-12);
}

TEST(QuaternionTest, SlerpEndPointsAndMidpoint) {
    CQuaternion const a;
    CQuaternion const b(C3DTVector<float>(0, 0, 1), kPi / 2);
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(a, b, 0.0f), a, 1e-6));
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(a, b, 1.0f), b, 1e-6));
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(a, b, 0.5f), CQuaternion(C3DTVector<float>(0, 0, 1), kPi / 4), 1e-6));

    CQuaternion const q(C3DTVector<float>(1, 2, 3), 0.8);
    // Equal inputs have a zero angle between them, where the usual slerp weights would divide by
    // sin(0).
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(q, q, 0.3f), q, 1e-6));
    // The shorter arc: -q is the same rotation.
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(q, q * -1.0, 0.5f), q, 1e-6));
    // Even at the end point the result is b, not the -b passed in: the second input is the one
    // whose sign is turned.
    EXPECT_TRUE(QuatNear(CQuaternion::Slerp(a, b * -1.0, 1.0f), b, 1e-6));
}

TEST(QuaternionTest, ZeroQuaternionChangesNothing) {
    CQuaternion zero(0, 0, 0, 0);
    zero.Normalize();
    EXPECT_TRUE(QuatNear(zero, CQuaternion(0, 0, 0, 0), 0.0));
    C4x4TMatrix<float> m;
    // A rotation other than identity, so that an untouched matrix can be told from one reset to
    // identity.
    m.InitRotation(0.5, 1, 0, 0);
    C4x4TMatrix<float> const before(m);
    m = zero;
    EXPECT_TRUE(MatricesNear(m, before, 0.0));
    CQuaternion const q(1, 2, 3, 4);
    EXPECT_TRUE(QuatNear(q / 0.0, q, 0.0));
    C3DTVector<float> axis;
    double angle = 1.0;
    EXPECT_FALSE(zero.GetAxisAngle(axis, angle));
    EXPECT_EQ(angle, 0.0);
    double h = 1, p = 1, b = 1;
    zero.GetHPBAngles(h, p, b);
    EXPECT_EQ(h + p + b, 0.0);
}

TEST(QuaternionTest, ComponentOperators) {
    CQuaternion q(1, 2, 3, 4);
    EXPECT_EQ(q[3], 4.0f);
    q[0] = 5;
    EXPECT_EQ(q.x, 5.0f);
    EXPECT_TRUE(QuatNear(q + CQuaternion(1, 1, 1, 1), CQuaternion(6, 3, 4, 5), 0.0));
    EXPECT_TRUE(QuatNear(q / 2.0, CQuaternion(2.5f, 1, 1.5f, 2), 0.0));
    EXPECT_DOUBLE_EQ(CQuaternion(1, 2, 2, 4).Magnitude(), 5.0);
    CQuaternion v;
    // v starts as the identity with w = 1, so this also shows that assigning a vector clears w.
    v = C3DTVector<float>(1, 2, 3);
    EXPECT_TRUE(QuatNear(v, CQuaternion(1, 2, 3, 0), 0.0));
    float const values[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_TRUE(QuatNear(CQuaternion(values), CQuaternion(0.1f, 0.2f, 0.3f, 0.4f), 0.0));
}

}  // namespace
}  // namespace kelvane
