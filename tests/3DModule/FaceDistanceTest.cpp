// Point-to-face distances: hand cases, faces of a list, planes, and random
// triangles against an independent closest-point reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "3DModule/FaceDistance.h"
#include "3DModule/GeomInfo.h"
#include "FaceListFixtures.h"
#include "MeshFixtures.h"

namespace kelvane {
namespace {

using P = C3DTPoint<float>;
// The answer the list queries give when a face has no usable distance; the tests compare it
// exactly, not within a tolerance.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FaceDistanceTest, TriangleAndQuadHandCases) {
    P const t0(0, 0, 0), t1(1, 0, 0), t2(0, 1, 0);
    P const q0(0, 0, 0), q1(1, 0, 0), q2(1, 1, 0), q3(0, 1, 0);
    struct Row {
        char const* name;
        bool quad;
        P point;
        // Worked out by hand from the nearest spot on the face: (1, 1, 0) is nearest to (0.5, 0.5,
        // 0), giving sqrt(0.25 + 0.25), and (2, 2, 1) to the quad corner (1, 1, 0), giving
        // sqrt(3).
        double expected;
    } const rows[] = {
        {"in the plane inside the triangle", false, P(0.25f, 0.25f, 0), 0.0},
        {"above the triangle", false, P(0.25f, 0.25f, 3), 3.0},
        {"below the triangle", false, P(0.2f, 0.2f, -0.5f), 0.5},
        {"beyond the hypotenuse", false, P(1, 1, 0), std::sqrt(0.5)},
        {"beyond a corner", false, P(-3, -4, 0), 5.0},
        {"on an edge", false, P(0.5f, 0, 0), 0.0},
        {"above the quad centre", true, P(0.5f, 0.5f, 2), 2.0},
        {"in the plane beside the quad", true, P(2, 0.5f, 0), 1.0},
        {"beyond a quad corner, raised", true, P(2, 2, 1), std::sqrt(3.0)},
    };
    for (Row const& row : rows) {
        double const d = row.quad ? DistanceToQuad(q0, q1, q2, q3, row.point) : DistanceToTriangle(t0, t1, t2, row.point);
        EXPECT_NEAR(d, row.expected, 1e-6) << row.name;
    }
    // The turning of the corners does not matter.
    EXPECT_NEAR(DistanceToTriangle(t0, t2, t1, P(0.25f, 0.25f, 3)), 3.0, 1e-6);
    EXPECT_NEAR(DistanceToQuad(q0, q3, q2, q1, P(2, 0.5f, 0)), 1.0, 1e-6);
}

TEST(FaceDistanceTest, RandomTrianglesMatchReference) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    for (int i = 0; i < 20000; ++i) {
        P const a(float(unit(rng)), float(unit(rng)), float(unit(rng)));
        P const b(float(unit(rng)), float(unit(rng)), float(unit(rng)));
        P const c(float(unit(rng)), float(unit(rng)), float(unit(rng)));
        P const p(float(unit(rng)), float(unit(rng)), float(unit(rng)));
        // Widened from the float coordinates, not from the doubles drawn, so the reference
        // measures from the very point the tested function gets.
        double const point[3] = {p.x, p.y, p.z};
        double const expected = mesh_testing::ReferenceDistance(a, b, c, point);
        // The tolerance grows with the distance, from 1e-5 at 0 to 4e-5 at 3, since float rounding
        // grows with it. The first mismatch ends the test, and i tells which triangle it was.
        ASSERT_NEAR(DistanceToTriangle(a, b, c, p), expected, 1e-5 * (1.0 + expected)) << i;
    }
}

TEST(FaceDistanceTest, DegenerateTriangleIsDistanceToItsSegment) {
    // Collinear corners: no plane, the edges decide.
    EXPECT_NEAR(DistanceToTriangle(P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(1, 3, 0)), 3.0, 1e-6);
    // All three corners coincide, so even the edges have no length and the distance is that to a
    // single point: 3 - 1 = 2 along z.
    EXPECT_NEAR(DistanceToTriangle(P(1, 1, 1), P(1, 1, 1), P(1, 1, 1), P(1, 1, 3)), 2.0, 1e-6);
}

class FaceListDistanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        facelist_testing::SetPoints(points, {P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(2, 2, 2)});
        // The faces at 2 to 5 are the unusable shapes; index 9 lies past the five points.
        facelist_testing::Fill(faces, {{0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1}, {}, {0, 1, 9}});
    }
    C3DPointList points;
    C3DFaceList faces;
    // Takes the addresses of both lists before SetUp fills them.
    CGeomInfo info{&faces, &points};
};

TEST_F(FaceListDistanceTest, FaceDistanceByCornerCount) {
    // Inside face 0, as y < x, and in the plane of the square, so an infinite answer below comes
    // from the face and not from the point.
    P const inPlane(0.75f, 0.25f, 0);
    EXPECT_NEAR(faces.GetDistanceToFace(&info, 0, inPlane), 0.0, 1e-7);
    EXPECT_NEAR(faces.GetDistanceToFace(&info, 1, P(0.5f, 0.5f, 2)), 2.0, 1e-6);
    struct Row {
        unsigned int face;
        char const* why;
    } const infinite[] = {{2, "pentagon"}, {3, "two corners"}, {4, "empty face"},
                          {5, "corner outside the points"}, {6, "index outside the list"}};
    for (Row const& row : infinite) EXPECT_EQ(faces.GetDistanceToFace(&info, row.face, inPlane), kInf) << row.why;
    CGeomInfo noPoints(&faces, nullptr);
    EXPECT_EQ(faces.GetDistanceToFace(&noPoints, 0, inPlane), kInf);
}

TEST_F(FaceListDistanceTest, PlaneDistanceIsSignedUnlessAbsolute) {
    // Corners 0, 1, 2 turn counter-clockwise seen from +z, so that side is positive. (5, 5) is far
    // outside the triangle, yet only the height counts.
    EXPECT_NEAR(faces.GetDistanceToFacePlane(&info, 0, P(5, 5, 3), false), 3.0, 1e-6);
    EXPECT_NEAR(faces.GetDistanceToFacePlane(&info, 0, P(5, 5, -3), false), -3.0, 1e-6);
    EXPECT_NEAR(faces.GetDistanceToFacePlane(&info, 0, P(5, 5, -3), true), 3.0, 1e-6);
    EXPECT_NEAR(faces.GetDistanceToFacePlane(&info, 2, P(0, 0, 1), false), 1.0, 1e-6);  // first three corners
    // Two corners span no plane; the result is infinite, as for the empty face and the index past
    // the list.
    EXPECT_EQ(faces.GetDistanceToFacePlane(&info, 3, P(0, 0, 1), true), kInf);
    EXPECT_EQ(faces.GetDistanceToFacePlane(&info, 4, P(0, 0, 1), true), kInf);
    EXPECT_EQ(faces.GetDistanceToFacePlane(&info, 99, P(0, 0, 1), true), kInf);
}

}  // namespace
}  // namespace kelvane
