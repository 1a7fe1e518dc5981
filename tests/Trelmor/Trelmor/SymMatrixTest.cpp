// The error quadric: plane products, the error it gives, the exact-1.0 scale
// and the plane through three points in double.
#include "Trelmor/Trelmor/SymMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kelvane {
namespace {

// v^T A v + 2 b^T v + c, written out from the matrix rows.
double ErrorOf(CSymMatrix const& q, double x, double y, double z) {
    double const v[4] = {x, y, z, 1.0};
    double const m[4][4] = {{q.m_q[0], q.m_q[1], q.m_q[2], q.m_q[3]},
                            {q.m_q[1], q.m_q[4], q.m_q[5], q.m_q[6]},
                            {q.m_q[2], q.m_q[5], q.m_q[7], q.m_q[8]},
                            {q.m_q[3], q.m_q[6], q.m_q[8], q.m_q[9]}};
    double sum = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            sum += v[i] * m[i][j] * v[j];
    return sum;
}

TEST(SymMatrixTest, QuadricOfAPlaneGivesTheSquaredDistance) {
    C4DTVector<double> plane;
    ASSERT_TRUE(plane.InitPlane(C3DTPoint<double>(0, 0, 2), C3DTPoint<double>(1, 0, 2), C3DTPoint<double>(0, 1, 2), true));
    CSymMatrix q;
    q.ComputeErrorQuadric(plane);
    double const expected[10] = {0, 0, 0, 0, 0, 0, 0, 1, -2, 4};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(q.m_q[i], expected[i]) << "q" << i;
    EXPECT_DOUBLE_EQ(ErrorOf(q, 5, -3, 5), 9.0);

    // Two planes summed measure both distances; subtracting one gives the other back.
    C4DTVector<double> side;
    ASSERT_TRUE(side.InitPlane(C3DTPoint<double>(1, 0, 0), C3DTPoint<double>(1, 1, 0), C3DTPoint<double>(1, 0, 1), true));
    CSymMatrix q2;
    q2.ComputeErrorQuadric(side);
    CSymMatrix sum(true);
    sum += q;
    sum += q2;
    EXPECT_DOUBLE_EQ(ErrorOf(sum, 4, 0, 0), 9.0 + 4.0);
    sum -= q2;
    EXPECT_TRUE(sum == q);

    C3DTVector<double> out;
    C3DTVector<double> v;
    v.x = 1;
    v.y = 2;
    v.z = 3;
    sum.Mult(out, v);
    EXPECT_EQ(out.x, 0.0);
    EXPECT_EQ(out.y, 0.0);
    EXPECT_EQ(out.z, 3.0);
}

TEST(SymMatrixTest, ScaleByExactlyOneLeavesTheBitsAlone) {
    CSymMatrix q(true);
    q.m_q[3] = std::numeric_limits<double>::quiet_NaN();
    q.m_q[4] = 2.5;
    unsigned char before[sizeof(q.m_q)];
    std::memcpy(before, q.m_q, sizeof(before));
    q *= 1.0;
    EXPECT_EQ(std::memcmp(before, q.m_q, sizeof(before)), 0);
    EXPECT_FALSE(q == q);  // a NaN never compares equal
    q *= 2.0;
    EXPECT_EQ(q.m_q[4], 5.0);
}

TEST(SymMatrixTest, OldMultDividesByTheHomogeneousTerm) {
    CSymMatrix q(true);
    q.m_q[0] = 1;  // A = identity
    q.m_q[4] = 1;
    q.m_q[7] = 1;
    q.m_q[9] = 2;  // h = 2 for any v (b = 0)
    C3DTVector<float> v;
    v.x = 2;
    v.y = 4;
    v.z = 6;
    C3DTVector<float> out;
    q.OldMult(out, v);
    EXPECT_EQ(out.x, 1.0f);
    EXPECT_EQ(out.y, 2.0f);
    EXPECT_EQ(out.z, 3.0f);
    q.m_q[9] = 0;  // h = 0: no divide
    q.OldMult(out, v);
    EXPECT_EQ(out.x, 2.0f);
}

TEST(SymMatrixTest, InitPlaneOnDegenerateTriangles) {
    struct Row {
        C3DTPoint<double> p1, p2, p3;
        bool normalise;
        bool result;
        double x, y, z, w;
    } const rows[] = {
        // collinear, normalised: the fallback plane
        {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, true, false, 1, 0, 0, 1},
        // coincident points
        {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, true, false, 1, 0, 0, 1},
        // collinear, not normalised: the null normal and true
        {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}, false, true, 0, 0, 0, 0},
        // right-hand normal, offset -(n . p1)
        {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, true, true, 0, 0, 1, -1},
        {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, false, true, 0, 0, 4, -4},
    };
    for (Row const& row : rows) {
        C4DTVector<double> plane;
        EXPECT_EQ(plane.InitPlane(row.p1, row.p2, row.p3, row.normalise), row.result);
        EXPECT_EQ(plane.x, row.x);
        EXPECT_EQ(plane.y, row.y);
        EXPECT_EQ(plane.z, row.z);
        EXPECT_EQ(plane.w + 0.0, row.w);  // + 0.0 folds -0 into 0
    }
}

}  // namespace
}  // namespace kelvane
