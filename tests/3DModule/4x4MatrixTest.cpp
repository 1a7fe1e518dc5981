/*
 * Checks the float 4x4 matrix class: rotation, product, inverse, scale removal, axis swapping,
 * decomposition, serialization and angle extraction. Matrices are written row by row, with the
 * translation in the fourth column, and a point is multiplied as a column, so column 0 is the
 * image of the X axis. Each test builds its own matrices and shares no state with the others, and
 * the random ones use fixed seeds so a failure repeats. Comparisons go through MatricesNear, with
 * tolerance 0 where the result must match element for element and a small one where float rounding
 * builds up.
 */
#include "3DModule/4x4Matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "3DModule/MathTestHelpers.h"
#include "ArchiveTestTools.h"

namespace kelvane {
namespace {

using testing_math::MatricesNear;
using testing_math::MatrixFromRows;
using testing_math::RandomAffine;

constexpr double kPi = 3.141592653589793;

// The point is taken by value because the multiplication works in place, so the caller's point
// keeps its coordinates and can be reused.
C3DTPoint<float> Transformed(C3DTPoint<float> p, C4x4TMatrix<float> const& m) { return p *= m; }

// Fixes the turning direction: a positive angle puts +sin at m[0][1] and -sin at m[1][0]. Column 0
// is then (0, -1, 0), which is where (1, 0, 0) must land.
TEST(MatrixTest, RotationAboutZSendsXToMinusY) {
    C4x4TMatrix<float> m;
    m.InitRotation(kPi / 2, 0, 0, 1);
    EXPECT_TRUE(MatricesNear(m, MatrixFromRows({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 1e-7));
    C3DTPoint<float> const p = Transformed(C3DTPoint<float>(1, 0, 0), m);
    EXPECT_NEAR(p.x, 0.0, 1e-7);
    EXPECT_NEAR(p.y, -1.0, 1e-7);
    EXPECT_NEAR(p.z, 0.0, 1e-7);
}

// Covers a zero angle about a valid axis, then a real angle about an axis of zero length, which
// has no direction to normalize.
TEST(MatrixTest, RotationWithoutAngleOrAxisIsIdentity) {
    for (int which = 0; which < 2; ++which) {
        C4x4TMatrix<float> m;
        // The translation is set first to show that InitRotation overwrites the whole matrix, even
        // when it falls back to the identity.
        m.SetTranslation(4, 5, 6);
        if (which == 0) m.InitRotation(0.0, 1, 2, 3);
        else m.InitRotation(1.0, 0, 0, 0);
        EXPECT_TRUE(MatricesNear(m, C4x4TMatrix<float>(), 0.0)) << which;
    }
}

// The two orders give different points, so the test tells them apart: moving first would take
// (1,0,0) to (11,0,0) and then turn it to (0,-11,0).
TEST(MatrixTest, ProductAppliesRightOperandFirst) {
    C4x4TMatrix<float> rotation;
    rotation.InitRotation(kPi / 2, 0, 0, 1);
    C4x4TMatrix<float> translation;
    translation.SetTranslation(10, 0, 0);
    // Rotate (1,0,0) to (0,-1,0), then move by 10 in x.
    C3DTPoint<float> const p = Transformed(C3DTPoint<float>(1, 0, 0), translation * rotation);
    EXPECT_NEAR(p.x, 10.0, 1e-6);
    EXPECT_NEAR(p.y, -1.0, 1e-6);
    // The compound form must multiply on the right, as m * rotation does, and give exactly the
    // same elements.
    C4x4TMatrix<float> m(translation);
    m *= rotation;
    EXPECT_TRUE(MatricesNear(m, translation * rotation, 0.0));
}

// A vector is a direction and uses only the upper 3x3 part, while a point also takes the fourth
// column. Small whole numbers are exact in float, so plain equality works here.
TEST(MatrixTest, VectorsIgnoreTranslation) {
    C4x4TMatrix<float> m;
    m.SetTranslation(10, 20, 30);
    m.PreScale(2, 3, 4);
    C3DTVector<float> const v = C3DTVector<float>(1, 1, 1) * m;
    EXPECT_EQ(v, C3DTVector<float>(2, 3, 4));
    // PreScale acts after the translation already in the matrix: x is (1 + 10) * 2 = 22, y is (1 +
    // 20) * 3 = 63 and z is (1 + 30) * 4 = 124.
    C3DTPoint<float> const p = Transformed(C3DTPoint<float>(1, 1, 1), m);
    EXPECT_EQ(p, C3DTPoint<float>(22, 63, 124));  // PreScale scales the translation too
}

TEST(MatrixTest, InverseOfScaledTranslation) {
    C4x4TMatrix<float> m;
    m.PostScale(2, 2, 2);
    m.SetTranslation(1, 2, 3);
    C4x4TMatrix<float> inverse;
    ASSERT_TRUE(m.Inverse(inverse));
    // The matrix maps p to 2p + t, so its inverse maps q to q/2 - t/2. For t = (1, 2, 3) the last
    // column becomes (-0.5, -1, -1.5).
    EXPECT_TRUE(MatricesNear(inverse,
                             MatrixFromRows({0.5f, 0, 0, -0.5f, 0, 0.5f, 0, -1, 0, 0, 0.5f, -1.5f, 0, 0, 0, 1}),
                             1e-7));
    // The determinant is that of the scale alone, 2 * 2 * 2; the translation does not enter it.
    EXPECT_DOUBLE_EQ(m.GetDeterminant(), 8.0);
}

TEST(MatrixTest, InverseUndoesRandomAffineTransforms) {
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
        C4x4TMatrix<float> const m = RandomAffine(rng, i % 2 == 1);
        C4x4TMatrix<float> inverse;
        // A failed inverse leaves nothing to compare, so the test stops here instead of carrying
        // on with the product.
        ASSERT_TRUE(m.Inverse(inverse));
        EXPECT_TRUE(MatricesNear(m * inverse, C4x4TMatrix<float>(), 1e-4)) << i;
        // Inverting in place reads the translation before writing it.
        C4x4TMatrix<float> self(m);
        // Source and output are the same object, and the result must equal the out-of-place
        // inverse exactly. An element overwritten before its last read would show up as a
        // difference.
        ASSERT_TRUE(self.Inverse(self));
        EXPECT_TRUE(MatricesNear(self, inverse, 0.0)) << i;
    }
}

TEST(MatrixTest, SingularInverseLeavesOutputUntouched) {
    // The second column is all zero here, and in dependentRows the second row is twice the first.
    // Both determinants are exactly 0, so rounding has no say in the outcome.
    C4x4TMatrix<float> const zeroColumn = MatrixFromRows({1, 0, 0, 5, 2, 0, 1, 6, 3, 0, 1, 7, 0, 0, 0, 1});
    // The determinant is 1e-6 * 1e-6 * 1e6 = 1e-6, but the axes are still perpendicular, so the
    // matrix can be inverted.
    C4x4TMatrix<float> const tinyScale = MatrixFromRows({1e-6f, 0, 0, 0, 0, 1e-6f, 0, 0, 0, 0, 1e6f, 0, 0, 0, 0, 1});
    C4x4TMatrix<float> const dependentRows = MatrixFromRows({1, 2, 3, 0, 2, 4, 6, 0, 1, 0, 1, 0, 0, 0, 0, 1});
    for (C4x4TMatrix<float> const& m : {zeroColumn, dependentRows}) {
        // Every element, the last row included, gets a value no inverse would leave there, so even
        // a partial write before the failure is noticed.
        C4x4TMatrix<float> out = MatrixFromRows({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        C4x4TMatrix<float> const before(out);
        EXPECT_FALSE(m.Inverse(out));
        EXPECT_TRUE(MatricesNear(out, before, 0.0));
    }
    // A tiny determinant alone is not singular: the test is relative.
    C4x4TMatrix<float> out;
    EXPECT_TRUE(tinyScale.Inverse(out));
}

// The identity up to the rounding of float keys that cancel; a small real
// transform is not the identity (it used to be, to 0.005 per element, and the
// callers that skip "no transform" dropped it).
TEST(MatrixTest, IsIdentityAllowsRoundingNotSmallTransforms) {
    C4x4TMatrix<float> turnedBack;
    turnedBack.InitRotation(0.7, 1, 2, 3);
    C4x4TMatrix<float> back;
    back.InitRotation(-0.7, 1, 2, 3);
    turnedBack *= back;
    C4x4TMatrix<float> moved;
    // The four changes from here on are all under 0.005 per element: 0.003 for the move, sin(0.2
    // degrees) = 0.0035 for the turn, and 0.004 for the scale and the shear. A tolerance of that
    // size would accept each of them.
    moved.SetTranslation(0.003f, 0, 0);
    C4x4TMatrix<float> turned;
    turned.InitRotation(0.2 * kPi / 180, 0, 0, 1);
    C4x4TMatrix<float> scaled;
    scaled.PostScale(1.004, 1.004, 1.004);
    C4x4TMatrix<float> sheared;
    sheared.m[0][1] = 0.004f;
    struct Row {
        char const* what;
        C4x4TMatrix<float> matrix;
        bool identity;
    };
    Row const rows[] = {
        {"identity", C4x4TMatrix<float>(), true},
        {"a turn and its inverse", turnedBack, true},
        {"3 mm move", moved, false},
        {"0.2 degree turn", turned, false},
        {"scale 1.004", scaled, false},
        {"shear 0.004", sheared, false},
    };
    for (Row const& row : rows)
        EXPECT_EQ(row.matrix.IsIdentity(), row.identity) << row.what;
}

TEST(MatrixTest, ScaleIsMeasuredAndRemovedPerColumn) {
    C4x4TMatrix<float> m;
    m.InitRotation(0.7, 1, 2, 3);
    // Scaling after the rotation multiplies the columns, whose lengths were 1, so the column
    // lengths are exactly 2, 3 and 0.5 up to rounding. PreScale would scale the rows and mix the
    // factors.
    m.PostScale(2, 3, 0.5);
    m.SetTranslation(1, 2, 3);
    C3DTVector<float> scale;
    m.GetScale(scale);
    EXPECT_NEAR(scale.x, 2.0, 1e-6);
    EXPECT_NEAR(scale.y, 3.0, 1e-6);
    EXPECT_NEAR(scale.z, 0.5, 1e-6);
    m.NoScale();
    m.GetScale(scale);
    EXPECT_NEAR(scale.x, 1.0, 1e-6);
    EXPECT_NEAR(scale.y, 1.0, 1e-6);
    EXPECT_NEAR(scale.z, 1.0, 1e-6);
    // Removing the scale must leave the fourth column untouched, hence the exact comparison.
    EXPECT_EQ(m.GetTranslation(), C3DTVector<float>(1, 2, 3));
}

TEST(MatrixTest, NoScaleHandlesSmallUniformScaleAndZeroColumn) {
    // Scale 1/sqrt(3): the squared lengths sum to 1, yet the matrix is scaled.
    C4x4TMatrix<float> m;
    // Each column has squared length 1/3. A shortcut that compared only the sum of the three with
    // 1 would skip this matrix.
    double const s = 1.0 / std::sqrt(3.0);
    m.PostScale(s, s, s);
    m.NoScale();
    EXPECT_TRUE(m.IsIdentity());

    C4x4TMatrix<float> flat;
    // A column of length 0 cannot be normalized, so it must stay zero while its neighbours of
    // length 2 and 4 become unit length.
    flat.PostScale(2, 0, 4);
    flat.NoScale();
    EXPECT_TRUE(MatricesNear(flat, MatrixFromRows({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 0.0));
}

TEST(MatrixTest, SwapMatrixExchangesOrNegatesColumns) {
    C4x4TMatrix<float> const m = MatrixFromRows({1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 0, 0, 0, 1});
    struct Row {
        unsigned int code;
        C4x4TMatrix<float> expected;
    };
    // The low four bits pick the exchange and the next four the mirror. Only columns and the
    // matching translation components change; the rows stay in place. For 0x41, row 7 8 9 30 first
    // becomes 8 7 9 30, then the Z mirror makes it 8 7 -9 -30.
    const Row rows[] = {
        {0x01, MatrixFromRows({2, 1, 3, 20, 5, 4, 6, 10, 8, 7, 9, 30, 0, 0, 0, 1})},
        {0x04, MatrixFromRows({1, 3, 2, 10, 4, 6, 5, 30, 7, 9, 8, 20, 0, 0, 0, 1})},
        {0x20, MatrixFromRows({1, -2, 3, 10, 4, -5, 6, -20, 7, -8, 9, 30, 0, 0, 0, 1})},
        {0x41, MatrixFromRows({2, 1, -3, 20, 5, 4, -6, 10, 8, 7, -9, -30, 0, 0, 0, 1})},
        {0x03, m},  // not an exchange: returned at once, even with a mirror
        {0x13, m},
        {0x30, m},  // two mirrors: nothing
    };
    for (Row const& row : rows) {
        EXPECT_TRUE(MatricesNear(SwapMatrix(row.code, m), row.expected, 0.0)) << std::hex << row.code;
    }
}

TEST(MatrixTest, AdjustMatrixMirrorNegatesRowAndColumnOffDiagonal) {
    C4x4TMatrix<float> const m = MatrixFromRows({1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 0, 0, 0, 1});
    // Unlike SwapMatrix, this changes rows as well as columns. Element [2][2] is negated twice and
    // stays 9, while the Z translation is negated once, from 30 to -30.
    EXPECT_TRUE(MatricesNear(AdjustMatrix(0x40, m),
                             MatrixFromRows({1, 2, -3, 10, 4, 5, -6, 20, -7, -8, 9, -30, 0, 0, 0, 1}), 0.0));
    // Unknown exchange bits still allow the mirror.
    EXPECT_TRUE(MatricesNear(AdjustMatrix(0x43, m), AdjustMatrix(0x40, m), 0.0));
}

// The rule tested is that swapping the axes of a transformed point equals transforming the swapped
// point with the adjusted matrix. It holds only if the point's Swap and AdjustMatrix read the code
// the same way.
TEST(MatrixTest, AdjustMatrixExpressesTheSameTransformInSwappedAxes) {
    std::mt19937 rng(11);
    // Three exchanges, three mirrors, then three combinations, where the order of exchange and
    // mirror matters and must agree between point and matrix.
    const unsigned int codes[] = {0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0x11, 0x42, 0x24};
    for (unsigned int code : codes) {
        C4x4TMatrix<float> const m = RandomAffine(rng, false);
        C4x4TMatrix<float> const adjusted = AdjustMatrix(code, m);
        C3DTPoint<float> p(0.5f, -1.5f, 2.0f);
        C3DTPoint<float> swapped(p);
        swapped.Swap(code);
        C3DTPoint<float> expected = Transformed(p, m);
        expected.Swap(code);
        C3DTPoint<float> const actual = Transformed(swapped, adjusted);
        EXPECT_LT(actual.Distance(expected), 1e-4) << std::hex << code;
    }
}

TEST(MatrixTest, DecomposeNegativeUniformScale) {
    C4x4TMatrix<float> m;
    m.InitRotation(0.6, 0.2, 1, 0.3);
    m.PostScale(-2, -2, -2);
    m.SetTranslation(1, -2, 3);
    _MatrixDecomposition parts;
    Decompose(m, parts);
    // The determinant is negative, (-2)^3 = -8, so the minus goes into sign and the stretch
    // factors come out as +2.
    EXPECT_EQ(parts.sign, -1.0);
    EXPECT_NEAR(parts.stretch.x, 2.0, 1e-5);
    EXPECT_NEAR(parts.stretch.y, 2.0, 1e-5);
    EXPECT_NEAR(parts.stretch.z, 2.0, 1e-5);
    EXPECT_EQ(parts.translation, C3DTVector<float>(1, -2, 3));
    EXPECT_TRUE(MatricesNear(Recompose(parts), m, 1e-5));
}

TEST(MatrixTest, DecomposeOfRotationGivesItsQuaternion) {
    C4x4TMatrix<float> m;
    m.InitRotation(1.1, 1, -2, 0.5);
    _MatrixDecomposition parts;
    Decompose(m, parts);
    CQuaternion expected;
    expected = m;
    // q and -q are one rotation.
    double const dot = double(parts.rotation.x) * expected.x + double(parts.rotation.y) * expected.y +
                       double(parts.rotation.z) * expected.z + double(parts.rotation.w) * expected.w;
    // Both are unit quaternions, so a dot product of 1 or -1 means the same rotation, whichever
    // sign each came out with.
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-6);
    EXPECT_EQ(parts.sign, 1.0);
    EXPECT_NEAR(parts.stretch.x, 1.0, 1e-5);
}

TEST(MatrixTest, RecomposeRebuildsRandomAffineMatrices) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> any(-2.0f, 2.0f);
    for (int i = 0; i < 200; ++i) {
        // Starts as the identity, and the general case fills only rows 0 to 2, so the last row
        // stays 0 0 0 1.
        C4x4TMatrix<float> m;
        if (i % 4 == 3) {
            // A general matrix (shear included).
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) m.m[r][c] = any(rng);
            // Nearly flat matrices are skipped, since the sign and the recomposed values would
            // hang on rounding there.
            if (std::fabs(m.GetDeterminant()) < 0.05) continue;
        } else {
            m = RandomAffine(rng, i % 2 == 1);
        }
        _MatrixDecomposition parts;
        Decompose(m, parts);
        EXPECT_EQ(parts.sign, m.GetDeterminant() < 0 ? -1.0 : 1.0) << i;
        EXPECT_NEAR(parts.rotation.Magnitude(), 1.0, 1e-5) << i;
        EXPECT_NEAR(parts.stretchRotation.Magnitude(), 1.0, 1e-5) << i;
        EXPECT_TRUE(MatricesNear(Recompose(parts), m, 2e-4)) << i;
    }
}

TEST(MatrixTest, RecomposeWithRepeatedStretchFactors) {
    // Two equal stretch factors leave the stretch axes free to turn in a plane.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // The fourth row has factors of equal size but a negative determinant, -0.125, so the sign has
    // to be split off as well.
    const double stretches[][3] = {{2, 2, 3}, {2, 3, 2}, {3, 2, 2}, {0.5, 0.5, -0.5}, {1, 4, 4}};
    for (auto const& k : stretches) {
        for (int i = 0; i < 10; ++i) {
            C4x4TMatrix<float> u, rotation;
            // Adding 1.5 keeps one axis component at 0.5 or more, so the axis is never zero and
            // InitRotation cannot fall back to the identity.
            u.InitRotation(unit(rng) * 3.0, unit(rng), unit(rng), unit(rng) + 1.5);
            rotation.InitRotation(unit(rng) * 3.0, unit(rng) + 1.5, unit(rng), unit(rng));
            C4x4TMatrix<float> uInverse;
            ASSERT_TRUE(u.Inverse(uInverse));
            C4x4TMatrix<float> scale;
            scale.PostScale(k[0], k[1], k[2]);
            // Read from the right: rotate, turn into the stretch axes, scale along them, and turn
            // back. This gives a symmetric stretch along tilted axes, applied after a rotation.
            C4x4TMatrix<float> const m = uInverse * scale * u * rotation;
            _MatrixDecomposition parts;
            Decompose(m, parts);
            EXPECT_TRUE(MatricesNear(Recompose(parts), m, 1e-4)) << k[0] << " " << k[1] << " " << k[2];
        }
    }
}

TEST(MatrixTest, RecomposeOfAxisAlignedRepeatedStretch) {
    // Exactly equal factors take the stretch-axis search for a free turn.
    const double stretches[][3] = {{2, 2, 3}, {2, 3, 2}, {3, 2, 2}, {-2, -2, 3}, {2, -3, 2}, {5, 5, 5}};
    for (auto const& k : stretches) {
        for (double angle : {0.0, 0.3, 2.0}) {
            C4x4TMatrix<float> m;
            m.InitRotation(angle, 0, 0, 1);
            // Scaling after the rotation keeps the stretch axes on the coordinate axes. The
            // translation has to come later, because PreScale would scale it too.
            m.PreScale(k[0], k[1], k[2]);
            m.SetTranslation(1, 2, 3);
            _MatrixDecomposition parts;
            Decompose(m, parts);
            EXPECT_TRUE(MatricesNear(Recompose(parts), m, 1e-5)) << k[0] << " " << k[1] << " " << k[2] << " " << angle;
        }
    }
}

TEST(MatrixTest, RecomposeOfRankDeficientMatrixKeepsItsImage) {
    // Flattening projections still decompose (rank 2 and rank 1).
    struct Row {
        double sx, sy, sz;
    };
    // A zero factor makes the determinant 0, so a negative factor cannot show in the sign and the
    // rotation must absorb it. For (-2, 0, 1), a half turn about Z negates X and Y, and the Y
    // column is zero anyway.
    const Row rows[] = {{2, 0, 1}, {-2, 0, 1}, {1, 0, -1}, {1, -1, 0}, {0, 2, -3}, {-2, -1, 0}, {0, 0, 3}, {0, -1, 0}};
    for (Row const& row : rows) {
        for (double angle : {0.0, 0.4, 2.5}) {
            C4x4TMatrix<float> m;
            m.InitRotation(angle, 1, 1, 0);
            m.PostScale(row.sx, row.sy, row.sz);
            _MatrixDecomposition parts;
            Decompose(m, parts);
            // The rotation stays a unit quaternion even though the sign is lost.
            EXPECT_NEAR(parts.rotation.Magnitude(), 1.0, 1e-5);
            EXPECT_EQ(parts.sign, 1.0);
            EXPECT_TRUE(MatricesNear(Recompose(parts), m, 1e-5)) << row.sx << " " << row.sy << " " << row.sz;
        }
    }
    _MatrixDecomposition parts;
    // With the whole 3x3 part zero no direction is left to build a rotation from, yet the
    // translation must survive and the zeros must come back.
    Decompose(MatrixFromRows({0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 1}), parts);
    EXPECT_EQ(parts.translation, C3DTVector<float>(4, 5, 6));
    EXPECT_TRUE(MatricesNear(Recompose(parts), MatrixFromRows({0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 1}), 1e-6));
}

TEST(MatrixTest, ArchiveHoldsSixteenFloatsRowByRow) {
    C4x4TMatrix<float> m;
    m.SetTranslation(1.0f, 2.0f, -2.0f);
    // The single index runs along the rows, so 1 is row 0, column 1, the second float in the
    // archive. The value off the diagonal tells row order from column order.
    m[1] = 0.5f;
    testing_archive::Bytes const bytes = testing_archive::StoreBytes([&](CXArchive& a) { m.Serialize(a); });
    ASSERT_EQ(bytes.size(), 64u);
    float values[16];
    std::memcpy(values, bytes.data(), sizeof values);
    float const expected[16] = {1, 0.5f, 0, 1, 0, 1, 0, 2, 0, 0, 1, -2, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(values[i], expected[i]) << i;

    C4x4TMatrix<float> back = MatrixFromRows({});
    testing_archive::LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_TRUE(MatricesNear(back, m, 0.0));
    // One byte short leaves fifteen whole floats and three bytes of the last, so loading must
    // report the end of the file.
    testing_archive::Bytes const cut(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(testing_archive::ArchiveCauseOf(
                  [&] { testing_archive::LoadBytes(cut, [&](CXArchive& a) { back.Serialize(a); }); }),
              kArchiveEndOfFile);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(MatrixTest, HpbAnglesWithScaleTakenOut) {
    // Pitch comes from the sine at m[1][2] once the scale is out: in the scaled pitch-down case,
    // -3 / 3 = -1 gives -pi/2. At a quarter turn heading and bank turn about the same axis, so
    // only their combination is defined and bank is reported as 0.
    struct {
        const char* name;
        float rows[16];
        double heading, pitch, bank;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0, 0, 0},
        // m[1][2] = 1: pitch pi/2, bank folded into the heading.
        {"pitch up", {1, 0, 0, 5, 0, 0, 1, 6, 0, -1, 0, 7, 0, 0, 0, 1}, 0, kPi / 2, 0},
        {"pitch down, scaled", {2, 0, 0, 0, 0, 0, -3, 0, 0, 3, 0, 0, 0, 0, 0, 1}, 0, -kPi / 2, 0},
        // A rotation about Y by 0.5: m[0][2] = sin, m[2][2] = cos; scaled by 4.
        {"heading", {4 * 0.87758256f, 0, 4 * 0.47942554f, 0, 0, 4, 0, 0, 4 * -0.47942554f, 0, 4 * 0.87758256f, 0,
                     0, 0, 0, 1},
         -0.5, 0, 0},
    };
    for (const auto& c : cases) {
        C4x4TMatrix<float> m(c.rows);
        double h, p, b;
        m.GetHPBAngles(h, p, b);
        EXPECT_NEAR(h, c.heading, 1e-5) << c.name;
        EXPECT_NEAR(p, c.pitch, 1e-6) << c.name;
        EXPECT_NEAR(b, c.bank, 1e-6) << c.name;
    }
}

// Turns about X close to, but not at, a quarter turn keep their pitch: every
// sine above 0.998 (86.4 to 90 degrees) used to read as exactly 90, so an LXO
// file, whose Y-up export turns each node a quarter turn about X, lost any
// tilt of up to 3.6 degrees about X. The pitch comes from the float sine, to
// its precision.
TEST(MatrixTest, HpbPitchNearAQuarterTurnIsKept) {
    // The sines of these angles all exceed 0.998 in size; 87 degrees gives 0.9986.
    for (double degrees : {87.0, 89.5, -88.0, -89.8}) {
        C4x4TMatrix<float> m;
        m.InitRotation(degrees * kPi / 180, 1, 0, 0);
        double h, p, b;
        m.GetHPBAngles(h, p, b);
        // The sine is nearly flat here. At 89.8 degrees one float step below 1, about 6e-8,
        // divided by the cosine 0.0035 is about 1.7e-5 radians, which is why the tolerance is no
        // tighter.
        EXPECT_NEAR(p, degrees * kPi / 180, 2e-5) << degrees;
        EXPECT_NEAR(h, 0, 1e-6) << degrees;
        EXPECT_NEAR(b, 0, 1e-6) << degrees;
    }
}

}  // namespace
}  // namespace kelvane
