// 3D face geometry: Newell normal, area, plane, convexity, centre and the
// projection into the face's plane.
#include "3DModule/3DFace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::Faces;
using facelist_testing::Fill;

// One face over its own points (indexes 0..n-1).
struct OneFace {
    explicit OneFace(std::vector<C3DTPoint<float> > const& corners) : context(&list, &points) {
        points.SetSize(static_cast<int>(corners.size()), false, -1);
        std::vector<int> indexes;
        for (size_t i = 0; i < corners.size(); ++i) {
            points[static_cast<int>(i)] = corners[i];
            indexes.push_back(static_cast<int>(i));
        }
        Fill(list, {indexes});
        list.GetFace(0, face);
    }
    C3DPointList points;
    C3DFaceList list;
    CGeomInfo context;
    C3DFace face;
};

TEST(C3DFaceTest, NewellNormalOfANonPlanarQuad) {
    // A unit square in z = 0 with one corner lifted: the Newell sum is the
    // projected areas, (-0.5, -0.5, 1) before normalising.
    OneFace quad({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}});
    C3DTVector<float> normal;
    ASSERT_TRUE(quad.face.GetNormal(&quad.context, normal, false));
    EXPECT_FLOAT_EQ(normal.x, -1.0f);
    EXPECT_FLOAT_EQ(normal.y, -1.0f);
    EXPECT_FLOAT_EQ(normal.z, 2.0f);
    ASSERT_TRUE(quad.face.GetNormal(&quad.context, normal, true));
    EXPECT_NEAR(normal.Length(), 1.0, 1e-6);
    EXPECT_NEAR(normal.z, 2.0 / std::sqrt(6.0), 1e-6);
}

TEST(C3DFaceTest, DegenerateNormalsFallBackToTheXAxis) {
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
    } const rows[] = {
        {"two corners", {{0, 0, 0}, {1, 0, 0}}},
        {"corners on a line", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {"one point", {{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}},
        {"a corner not a number", {{0, 0, 0}, {1, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 1, 0}}},
        {"an infinite corner", {{0, 0, 0}, {std::numeric_limits<float>::infinity(), 0, 0}, {0, 1, 0}}},
    };
    for (Row const& row : rows) {
        OneFace f(row.corners);
        C3DTVector<float> normal(7, 7, 7);
        EXPECT_FALSE(f.face.GetNormal(&f.context, normal, true)) << row.what;
        EXPECT_EQ(normal, C3DTVector<float>(1, 0, 0)) << row.what;
    }
}

// A face whose corners lie beyond the square root of the float range
// (1.8e19) keeps its direction: the float products overflow, the double ones
// do not. The triangle lies in the plane z = s, its normal +z.
TEST(C3DFaceTest, FarOutFaceKeepsItsNormalAndPlane) {
    for (float const s : {2e19f, 1e30f, 1e38f}) {
        OneFace f({{0, 0, s}, {s, 0, s}, {0, s, s}});
        C3DTVector<float> normal;
        ASSERT_TRUE(f.face.GetNormal(&f.context, normal, true)) << s;
        EXPECT_EQ(normal, C3DTVector<float>(0, 0, 1)) << s;
        C4DTVector<float> plane;
        f.face.GetPlane(&f.context, plane);
        EXPECT_EQ(plane.x, 0.0f) << s;
        EXPECT_EQ(plane.y, 0.0f) << s;
        EXPECT_EQ(plane.z, 1.0f) << s;
        EXPECT_EQ(plane.w, -s) << s;
    }
}

TEST(C3DFaceTest, AreaUsesTheFirstThreeCorners) {
    OneFace triangle({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}});
    EXPECT_DOUBLE_EQ(triangle.face.Area(&triangle.context), 3.0);
    // The fourth corner of a square does not count.
    OneFace square({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    EXPECT_DOUBLE_EQ(square.face.Area(&square.context), 0.5);
    EXPECT_TRUE(square.face.IsPlane(&square.context));
}

TEST(C3DFaceTest, ConvexityOfPolygons) {
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
        bool convex;
    } const rows[] = {
        {"triangle, whatever its points", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, true},
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, true},
        {"square with a corner pushed in", {{0, 0, 0}, {2, 0, 0}, {0.5f, 0.5f, 0}, {0, 2, 0}}, false},
        {"L-shaped hexagon", {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}, false},
        {"collinear corner", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, true},
        {"clockwise square", {{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}}, true},
    };
    for (Row const& row : rows) {
        OneFace f(row.corners);
        EXPECT_EQ(f.face.IsConvex(&f.context), row.convex) << row.what;
    }
}

TEST(C3DFaceTest, PlaneCenterAndCompacity) {
    OneFace f({{0, 0, 2}, {1, 0, 2}, {0, 1, 2}});
    C4DTVector<float> plane;
    f.face.GetPlane(&f.context, plane);
    EXPECT_FLOAT_EQ(plane.x, 0.0f);
    EXPECT_FLOAT_EQ(plane.y, 0.0f);
    EXPECT_FLOAT_EQ(plane.z, 1.0f);
    EXPECT_FLOAT_EQ(plane.w, -2.0f);

    C4DTVector<float> degenerate;
    EXPECT_FALSE(degenerate.InitPlane({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, true));
    EXPECT_EQ(degenerate.x, 1.0f);
    EXPECT_EQ(degenerate.w, 1.0f);

    C3DTPoint<float> center;
    f.face.GetCenter(&f.context, center);
    EXPECT_FLOAT_EQ(center.x, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(center.z, 2.0f);
    EXPECT_EQ(center.m_flags, 0u);
    EXPECT_DOUBLE_EQ(f.face.GetCompacityFactor(&f.context), f.points.GetCompacityFactor(f.face.m_indexes));
}

TEST(C3DFaceTest, ProjectionKeepsTheOrientationAboutTheNormal) {
    // A counter-clockwise square about +z, tilted into the plane x = z.
    OneFace f({{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 0}});
    C2DPointList projected;
    f.face.Get2DCoordinates(&f.context, projected);
    ASSERT_EQ(projected.GetCount(), 4);
    float const side = std::sqrt(2.0f);
    float const expected[4][2] = {{0, 0}, {side, 0}, {side, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(projected[i].x, expected[i][0], 1e-6) << i;
        EXPECT_NEAR(projected[i].y, expected[i][1], 1e-6) << i;
    }
    // A degenerate face gets its points, all at the origin, whatever the
    // list held before.
    OneFace line({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    line.face.Get2DCoordinates(&line.context, projected);
    ASSERT_EQ(projected.GetCount(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(projected[i].x + projected[i].y, 0.0f) << i;
}

TEST(C3DFaceTest, CornersOutsideThePointsGiveNoGeometry) {
    OneFace f({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    f.list.SetFaceIndexes(0, std::vector<int>{0, 1, 9}.data(), 3);
    f.list.GetFace(0, f.face);
    C3DTVector<float> normal;
    EXPECT_FALSE(f.face.GetNormal(&f.context, normal, true));
    EXPECT_EQ(f.face.Area(&f.context), 0.0);
}

}  // namespace
}  // namespace kelvane
