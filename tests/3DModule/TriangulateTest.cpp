// Ear clipping of one face and triangulation of face lists.
#include "3DModule/Triangulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/ChannelFaceList.h"
#include "FaceListFixtures.h"
#include "MeshFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::AllFaces;
using facelist_testing::Faces;
using facelist_testing::Fill;

// Source and destination face lists over one point list.
struct Mesh {
    Mesh() { context.SetFaceList(&source, &destination, 0); }
    void SetPoints(std::vector<C3DTPoint<float> > const& corners) {
        points.SetSize(static_cast<int>(corners.size()), false, -1);
        for (size_t i = 0; i < corners.size(); ++i) points[static_cast<int>(i)] = corners[i];
    }
    C3DPointList points;
    C3DFaceList source;
    C3DFaceList destination;
    CGeomInfo context{&source, &points};
};

// The polygon 0..n-1 over the given 2D corners in z = 0, cut on its own.
Faces CutPolygon(std::vector<C3DTPoint<float> > const& corners, int* written = nullptr) {
    Mesh mesh;
    mesh.SetPoints(corners);
    std::vector<int> indexes;
    for (size_t i = 0; i < corners.size(); ++i) indexes.push_back(static_cast<int>(i));
    Fill(mesh.source, {indexes});
    C3DFace face;
    int const n = face.Triangulate(&mesh.context, 0, -1);
    if (written)
        *written = n;
    return AllFaces(mesh.destination);
}

TEST(TriangulateTest, EarClippingCutsTheDocumentedPolygons) {
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
        Faces triangles;
    } const rows[] = {
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{1, 2, 0}, {0, 2, 3}}},
        {"L-shaped hexagon",
         {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}},
         {{1, 2, 0}, {2, 3, 0}, {0, 3, 5}, {5, 3, 4}}},
        {"four corners, three on a line", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}}, {{2, 3, 1}, {3, 0, 1}}},
        // A null Newell normal leaves every work point at the origin: a fan
        // around corner 2.
        {"all corners on one point",
         {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
         {{1, 2, 0}, {0, 2, 5}, {5, 2, 4}, {4, 2, 3}}},
        {"all corners on a line",
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}},
         {{1, 2, 0}, {0, 2, 4}, {4, 2, 3}}},
    };
    for (Row const& row : rows) EXPECT_EQ(CutPolygon(row.corners), row.triangles) << row.what;
}

TEST(TriangulateTest, RepeatedPointIndexDropsTheTrianglesUsingItTwice) {
    Mesh mesh;
    mesh.SetPoints({{}, {}, {}, {}, {}, {}, {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    Fill(mesh.source, {{7, 8, 8, 9}});
    C3DFace face;
    EXPECT_EQ(face.Triangulate(&mesh.context, 0, -1), 1);
    ASSERT_EQ(mesh.destination.GetSize(), 1);
    std::vector<int> corners = facelist_testing::FaceOf(mesh.destination, 0);
    std::sort(corners.begin(), corners.end());
    EXPECT_EQ(corners, (std::vector<int>{7, 8, 9}));
}

TEST(TriangulateTest, ReusedWorkContextStartsEachFaceClean) {
    // A hexagon leaves coordinates in the work points; a degenerate face cut
    // next through the same context must not see them.
    Mesh mesh;
    mesh.SetPoints({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0},
                    {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}});
    Fill(mesh.source, {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}});
    mesh.destination.SetSize(7, kSetSizeDefault, 3);
    CTriangulateFaceHelper* helper = C3DFace::InitTriangulation(&mesh.context);
    C3DFace face;
    EXPECT_EQ(face.Triangulate(*helper, 0, 0), 4);
    EXPECT_EQ(face.Triangulate(*helper, 1, 4), 3);
    C3DFace::ReleaseTriangulation(helper);
    C3DFace::ReleaseTriangulation(nullptr);
    Faces const faces = AllFaces(mesh.destination);
    EXPECT_EQ(Faces(faces.begin() + 4, faces.end()), (Faces{{7, 8, 6}, {6, 8, 10}, {10, 8, 9}}));
}

TEST(TriangulateTest, BrokenFacesAreCutOrSkippedWithoutFault) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
    } const rows[] = {
        {"NaN corner", {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {0, 1, 0}, {0, 0.5f, 0}}},
        {"all NaN", {{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}}},
        {"infinite corner", {{0, 0, 0}, {inf, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        // A bow tie crosses itself: the triangles may overlap, but each joins
        // corners of the face.
        {"self-intersecting", {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 2, 0}, {1, 3, 0}, {-1, 1, 0}}},
    };
    for (Row const& row : rows) {
        int written = -1;
        Faces const triangles = CutPolygon(row.corners, &written);
        int const n = static_cast<int>(row.corners.size());
        EXPECT_LE(written, n - 2) << row.what;
        EXPECT_EQ(static_cast<int>(triangles.size()), written) << row.what;
        for (std::vector<int> const& t : triangles) {
            ASSERT_EQ(t.size(), 3u) << row.what;
            for (int c : t) EXPECT_TRUE(c >= 0 && c < n) << row.what;
        }
    }
}

TEST(TriangulateTest, FacesCrossingThemselvesKeepEveryEdge) {
    // Cut in projection, these faces cross themselves: after the first ears
    // the corners left turn the other way round. They still bound part of
    // the face, and an STL of the face lost a triangle and had a hole.
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
    } const rows[] = {
        {"bow tie with unequal loops", {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 1, 0}}},
        // A quad of a modelled mesh, twisted out of its plane.
        {"twisted quad",
         {{-0.670284f, -1.816091f, -0.41968f},
          {-1.071143f, -1.29325f, -0.41968f},
          {0.553889f, -0.57418f, 0.30964f},
          {-0.609509f, -1.755266f, -1.030557f}}},
        {"bow tie pentagon", {{0, 0, 0}, {4, 0, 0}, {4, 3, 0}, {1, -1, 0}, {0, 2, 0}}},
    };
    for (Row const& row : rows) {
        int const n = static_cast<int>(row.corners.size());
        int written = -1;
        Faces const triangles = CutPolygon(row.corners, &written);
        EXPECT_EQ(written, n - 2) << row.what;
        ASSERT_EQ(static_cast<int>(triangles.size()), written) << row.what;
        // Every side of the face is a side of a triangle: the cut leaves no gap.
        std::set<std::pair<int, int> > sides;
        for (std::vector<int> const& t : triangles)
            for (int j = 0; j < 3; ++j)
                sides.emplace(std::min(t[j], t[(j + 1) % 3]), std::max(t[j], t[(j + 1) % 3]));
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(sides.count({std::min(j, (j + 1) % n), std::max(j, (j + 1) % n)}), 1u)
                << row.what << ", side " << j;
    }
}

TEST(TriangulateTest, QuadsBesideAFarCornerKeepBothTriangles) {
    // One point of a closed sphere of quads moved far out along x. Beside
    // it, the margin of the ear test was sized by the far corner (100 units
    // at 1e8, for quads 0.4 across): every ear of quad (4, 16, 17, 5), and
    // of two quads round point 39, was blocked, the fan of the corners left
    // was refused as flat, and the quads lost both triangles.
    struct Row {
        int point;
        float x;
    } const rows[] = {{5, 1e8f}, {5, 1e10f}, {5, 1e20f}, {39, 1e8f}, {39, 1e10f}, {39, 1e20f}};
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << "point " << row.point << " at x = " << row.x);
        mesh_testing::Mesh sphere = mesh_testing::PolarSphere(8, 12);
        ASSERT_EQ(sphere.points.size(), 86u);
        ASSERT_EQ(sphere.faces.size(), 96u);
        sphere.points[size_t(row.point)].x = row.x;
        Mesh mesh;
        mesh.SetPoints(sphere.points);
        Fill(mesh.source, sphere.faces);
        CGeomInfo context(&mesh.source, &mesh.points);
        EXPECT_EQ(mesh.source.Triangulate(&context, 0xFFFF, static_cast<_FACE_PROPERTIES>(0), true), 24 + 2 * 72);
        C3DFaceList const* out = context.GetDst3DFaceList();
        ASSERT_NE(out, nullptr);
        // Still closed and consistently wound: each side once each way, and
        // every triangle has an area.
        std::map<std::pair<int, int>, int> sides;
        for (std::vector<int> const& t : AllFaces(*out)) {
            ASSERT_EQ(t.size(), 3u);
            C3DTPoint<float> const& a = sphere.points[size_t(t[0])];
            C3DTPoint<float> const& b = sphere.points[size_t(t[1])];
            C3DTPoint<float> const& c = sphere.points[size_t(t[2])];
            double const ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
            double const vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
            double const cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
            EXPECT_GT(cx * cx + cy * cy + cz * cz, 0.0) << t[0] << " " << t[1] << " " << t[2];
            for (int j = 0; j < 3; ++j) ++sides[{t[j], t[(j + 1) % 3]}];
        }
        for (auto const& side : sides) {
            EXPECT_EQ(side.second, 1) << side.first.first << " -> " << side.first.second;
            EXPECT_EQ(sides.count({side.first.second, side.first.first}), 1u)
                << side.first.first << " -> " << side.first.second << " has no twin";
        }
    }
}

TEST(TriangulateTest, FacesOfThreeOrFewerCornersAreCopied) {
    Mesh mesh;
    mesh.SetPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    Fill(mesh.source, {{2, 0, 1}, {0, 1}});
    C3DFace face;
    EXPECT_EQ(face.Triangulate(&mesh.context, 0, -1), 1);
    EXPECT_EQ(AllFaces(mesh.destination), (Faces{{2, 0, 1}}));
    EXPECT_EQ(face.Triangulate(&mesh.context, 1, -1), 1);
    EXPECT_EQ(AllFaces(mesh.destination), (Faces{{0, 1}}));
}

// ---- random simple polygons -------------------------------------------------------------

double CrossLength(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c,
                   C3DTVector<double> const& normal) {
    double const ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
    double const vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
    double const cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    return 0.5 * (cx * normal.x + cy * normal.y + cz * normal.z);
}

// A star-shaped polygon about the origin (simple by construction): growing
// angles, random radii. Concave when the radii vary, convex with one radius.
std::vector<C2DTPoint<double> > StarPolygon(std::mt19937& random, int n, bool convex) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // One jittered angle per sector: no gap reaches pi (from 4 corners on),
    // so the edges sweep disjoint sectors around the origin.
    std::vector<C2DTPoint<double> > polygon;
    for (int i = 0; i < n; ++i) {
        double const a = (i + 0.9 * unit(random)) * 2.0 * M_PI / n;
        double const r = convex ? 10.0 : 2.0 + 8.0 * unit(random);
        polygon.emplace_back(r * std::cos(a), r * std::sin(a));
    }
    return polygon;
}

bool ProperlyCross(C2DTPoint<double> const& a, C2DTPoint<double> const& b, C2DTPoint<double> const& c,
                   C2DTPoint<double> const& d) {
    auto side = [](C2DTPoint<double> const& p, C2DTPoint<double> const& q, C2DTPoint<double> const& r) {
        return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    };
    return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

// Random points joined into a simple polygon by undoing crossings (2-opt):
// each reversal shortens the tour, so the loop ends with no crossing left.
std::vector<C2DTPoint<double> > UntangledPolygon(std::mt19937& random, int n) {
    std::uniform_real_distribution<double> unit(-10.0, 10.0);
    std::vector<C2DTPoint<double> > polygon;
    for (int i = 0; i < n; ++i) polygon.emplace_back(unit(random), unit(random));
    for (bool crossed = true; crossed;) {
        crossed = false;
        for (int i = 0; i < n; ++i)
            for (int j = i + 2; j < n; ++j) {
                if (i == 0 && j == n - 1)
                    continue;
                if (ProperlyCross(polygon[i], polygon[i + 1], polygon[j], polygon[(j + 1) % n])) {
                    std::reverse(polygon.begin() + i + 1, polygon.begin() + j + 1);
                    crossed = true;
                }
            }
    }
    return polygon;
}

struct PolygonCheck {
    int triangles = 0;
    double area = 0.0;
    double expectedArea = 0.0;
    bool oriented = true;
    bool ownCorners = true;
    uint64_t cornersHash = 14695981039346656037ull;  // FNV-1a of the triangles' corners in order
};

// Puts the polygon into a tilted plane, in either orientation, and cuts it.
PolygonCheck CutInTiltedPlane(std::vector<C2DTPoint<double> > const& polygon, bool reverse, double tilt) {
    int const n = static_cast<int>(polygon.size());
    Mesh mesh;
    // Offset point indexes, so that corners are told from other points.
    int const base = 5;
    mesh.points.SetSize(base + n, false, -1);
    double const c = std::cos(tilt), s = std::sin(tilt);
    std::vector<int> indexes;
    double signedArea = 0.0;
    for (int i = 0; i < n; ++i) {
        C2DTPoint<double> const& p = polygon[reverse ? n - 1 - i : i];
        C2DTPoint<double> const& q = polygon[reverse ? (2 * n - 2 - i) % n : (i + 1) % n];
        signedArea += 0.5 * (p.x * q.y - q.x * p.y);
        // Rotation about the x axis by the tilt, then a shift.
        mesh.points[base + i] = C3DTPoint<float>(float(p.x + 3.0), float(c * p.y + 1.0), float(s * p.y - 2.0));
        indexes.push_back(base + i);
    }
    Fill(mesh.source, {indexes});
    // The polygon's normal: +z rotated, flipped with the orientation.
    double const side = signedArea > 0 ? 1.0 : -1.0;
    C3DTVector<double> const normal(0.0, -s * side, c * side);
    PolygonCheck check;
    check.expectedArea = std::fabs(signedArea);
    C3DFace face;
    check.triangles = face.Triangulate(&mesh.context, 0, -1);
    for (int t = 0; t < mesh.destination.GetSize(); ++t) {
        std::vector<int> const tri = facelist_testing::FaceOf(mesh.destination, static_cast<unsigned int>(t));
        for (int v : tri) {
            check.ownCorners = check.ownCorners && v >= base && v < base + n;
            check.cornersHash = (check.cornersHash ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        }
        if (!check.ownCorners || tri.size() != 3)
            return check;
        double const a = CrossLength(mesh.points[tri[0]], mesh.points[tri[1]], mesh.points[tri[2]], normal);
        check.oriented = check.oriented && a >= 0.0;
        check.area += std::fabs(a);
    }
    return check;
}

TEST(TriangulateTest, RandomSimplePolygonsGiveNMinus2TrianglesCoveringThePolygon) {
    std::mt19937 random(12345);
    for (int round = 0; round < 400; ++round) {
        int const kind = round % 4;  // convex, star-shaped, untangled, untangled
        int const n = 3 + static_cast<int>(random() % (kind >= 2 ? 30 : 60));
        std::vector<C2DTPoint<double> > const polygon =
            kind >= 2 ? UntangledPolygon(random, n) : StarPolygon(random, n, kind == 0);
        bool const reverse = round % 2 == 1;
        double const tilt = 0.3 * (round % 7);
        PolygonCheck const check = CutInTiltedPlane(polygon, reverse, tilt);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << polygon.size() << " corners");
        EXPECT_EQ(check.triangles, static_cast<int>(polygon.size()) - 2);
        EXPECT_TRUE(check.ownCorners);
        EXPECT_TRUE(check.oriented);
        EXPECT_NEAR(check.area, check.expectedArea, 1e-5 * check.expectedArea);
    }
}

// A comb: narrow teeth standing on a bar, the feet of all teeth on one
// straight line, so that the reflex feet lie on the sides of candidate ears.
std::vector<C2DTPoint<double> > Comb(int teeth) {
    std::vector<C2DTPoint<double> > polygon{{0, 0}, {double(teeth), 0}, {double(teeth), 1}};
    for (int t = teeth - 1; t >= 0; --t) {
        polygon.emplace_back(t + 0.75, 1);
        polygon.emplace_back(t + 0.75, 20);
        polygon.emplace_back(t + 0.25, 20);
        polygon.emplace_back(t + 0.25, 1);
    }
    polygon.emplace_back(0, 1);
    return polygon;
}

TEST(TriangulateTest, CombWithFeetOnAStraightRunStaysInsideThePolygon) {
    for (int teeth : {1, 2, 3, 10, 57}) {
        std::vector<C2DTPoint<double> > const polygon = Comb(teeth);
        PolygonCheck const check = CutInTiltedPlane(polygon, teeth % 2 == 0, 0.4);
        SCOPED_TRACE(testing::Message() << teeth << " teeth");
        EXPECT_EQ(check.triangles, static_cast<int>(polygon.size()) - 2);
        EXPECT_TRUE(check.oriented);
        EXPECT_NEAR(check.area, check.expectedArea, 1e-5 * check.expectedArea);
    }
}

// Faces whose sides are below about 3e-8 have a Newell sum under the
// normal's absolute floor, yet a plane: they are cut as at unit size, not as
// a fan around corner 2, which covers the notch of a concave face. The
// triangles' areas are summed here in double.
TEST(TriangulateTest, TinyFacesAreCutAsAtUnitSize) {
    struct Row {
        char const* what;
        std::vector<C2DTPoint<double> > polygon;
        double area;
    } const rows[] = {
        {"L-shaped hexagon", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 3.0},
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.0},
        {"comb of three teeth", Comb(3), 3.0 + 3 * 0.5 * 19},
    };
    double const tiny = std::ldexp(1.0, -30);  // 9.3e-10, exact in float
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto corners = [&](double size) {
            std::vector<C3DTPoint<float> > points;
            for (C2DTPoint<double> const& p : row.polygon) points.emplace_back(float(p.x * size), float(p.y * size), 0.0f);
            return points;
        };
        std::vector<C3DTPoint<float> > const small = corners(tiny);
        Faces const cut = CutPolygon(small);
        EXPECT_EQ(cut, CutPolygon(corners(1.0)));
        EXPECT_EQ(cut.size(), row.polygon.size() - 2);
        double area = 0.0;
        for (std::vector<int> const& t : cut) {
            ASSERT_EQ(t.size(), 3u);
            C3DTPoint<float> const& a = small[size_t(t[0])];
            C3DTPoint<float> const& b = small[size_t(t[1])];
            C3DTPoint<float> const& c = small[size_t(t[2])];
            area += 0.5 * std::fabs((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x));
        }
        EXPECT_NEAR(area / (tiny * tiny), row.area, 1e-6 * row.area);
    }
}

TEST(TriangulateTest, ReflexCornerOnTheLineOfADiagonalBlocksItInAnyPlane) {
    // Corners 2, 4 and 5 lie on one line, reflex corner 4 between the other
    // two: the diagonal (2, 5) passes through it. Turned out of the axes'
    // planes, rounding put corner 4 just outside the ear (2, 3, 5), which
    // was cut and covered the notch (3, 4, 5) outside the polygon.
    std::vector<C2DTPoint<double> > const polygon{{0.25, 0.25},  {-1, 0},    {-0.25, 0},
                                                  {-0.25, -0.25}, {0, -0.25}, {0.5, -0.75}};
    for (int degrees = 0; degrees < 360; degrees += 5) {
        for (bool reverse : {false, true}) {
            PolygonCheck const check = CutInTiltedPlane(polygon, reverse, degrees * M_PI / 180.0);
            SCOPED_TRACE(testing::Message() << "tilt " << degrees << (reverse ? ", reversed" : ""));
            EXPECT_EQ(check.triangles, 4);
            EXPECT_TRUE(check.ownCorners);
            EXPECT_NEAR(check.area, 0.40625, 1e-5);
        }
    }
}

TEST(TriangulateTest, KeyholePolygonIsCutAroundItsHole) {
    // A square with a square hole, joined by a bridge walked both ways: the
    // bridge ends appear twice at the same places.
    std::vector<C2DTPoint<double> > const polygon{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 5}, {3, 5},
                                                  {3, 7}, {7, 7}, {7, 3}, {3, 3}, {3, 5}, {0, 5}};
    PolygonCheck const check = CutInTiltedPlane(polygon, false, 0.0);
    EXPECT_EQ(check.triangles, static_cast<int>(polygon.size()) - 2);
    EXPECT_TRUE(check.oriented);
    EXPECT_NEAR(check.area, 100.0 - 16.0, 1e-5 * 84.0);
}

TEST(TriangulateTest, TenThousandCornerConcavePolygonIsCutCompletely) {
    std::mt19937 random(777);
    std::vector<C2DTPoint<double> > polygon = StarPolygon(random, 10000, false);
    PolygonCheck const check = CutInTiltedPlane(polygon, false, 0.0);
    EXPECT_EQ(check.triangles, static_cast<int>(polygon.size()) - 2);
    EXPECT_TRUE(check.oriented);
    EXPECT_NEAR(check.area, check.expectedArea, 1e-5 * check.expectedArea);
}

// Faces with many reflex corners look for blocking corners through a grid
// of them; the ears cut, and so the triangles, are those of testing every
// reflex corner. The hashes pin the triangles of that plain search.
TEST(TriangulateTest, ManyReflexCornersGiveTheTrianglesOfThePlainSearch) {
    auto circle = [](int n) {
        std::vector<C2DTPoint<double> > polygon;
        for (int i = 0; i < n; ++i) polygon.emplace_back(std::cos(2.0 * M_PI * i / n), std::sin(2.0 * M_PI * i / n));
        return polygon;
    };
    auto star = [](int n) {
        std::vector<C2DTPoint<double> > polygon;
        for (int i = 0; i < n; ++i) {
            double const a = 2.0 * M_PI * i / n;
            double const r = (i % 2) ? 6.0 : 10.0 + 2.0 * std::sin(7.0 * a);
            polygon.emplace_back(r * std::cos(a), r * std::sin(a));
        }
        return polygon;
    };
    auto spiralStrip = [](int n) {  // two turns of a spiral walked out and back
        std::vector<C2DTPoint<double> > polygon;
        for (int i = 0; i < 2 * n; ++i) {
            int const k = i < n ? i : 2 * n - 1 - i;
            double const a = 8.0 * M_PI * k / n, r = (i < n ? 1.0 : 1.5) + a;
            polygon.emplace_back(r * std::cos(a), r * std::sin(a));
        }
        return polygon;
    };
    struct Row {
        char const* what;
        std::vector<C2DTPoint<double> > polygon;
        bool reverse;
        double tilt;
        uint64_t cornersHash;
    } const rows[] = {
        // Corners 3e-4 apart on a unit circle: rounding makes many reflex.
        {"circle of 20,000 corners", circle(20000), false, 0.7, 0x9f869777e151cd7dull},
        {"star of 6,000 corners", star(6000), true, 0.0, 0xeba562cfe7e29097ull},
        {"comb of 500 teeth", Comb(500), false, 0.4, 0x557aebf943003289ull},
        {"spiral strip of 3,000 corners", spiralStrip(1500), false, 1.1, 0x058e48f0e582dd2dull},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        PolygonCheck const check = CutInTiltedPlane(row.polygon, row.reverse, row.tilt);
        EXPECT_EQ(check.triangles, static_cast<int>(row.polygon.size()) - 2);
        EXPECT_TRUE(check.ownCorners);
        EXPECT_NEAR(check.area, check.expectedArea, 1e-4 * check.expectedArea);
        EXPECT_EQ(check.cornersHash, row.cornersHash) << std::hex << check.cornersHash;
    }
}

// ---- channels ---------------------------------------------------------------------------

TEST(TriangulateTest, ChannelCornersFollowTheirSourceCorners) {
    Mesh mesh;
    mesh.SetPoints({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}});
    Fill(mesh.source, {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}});
    // Channel value of corner j: 10 * (face + 1) + j. The second channel face
    // has a corner count of its own.
    CUVWFaceList uvSource, uvDestination;
    Fill(uvSource, {{10, 11, 12, 13, 14, 15}, {20, 21, 22}});
    CTriangulateFaceHelper helper(&mesh.context);
    helper.m_channels.Add(CTriangulateChannelLists{&uvSource, &uvDestination});
    mesh.destination.SetSize(6, kSetSizeDefault, 3);
    uvDestination.SetSize(6, kSetSizeDefault, 3);
    C3DFace face;
    ASSERT_EQ(face.Triangulate(helper, 0, 0), 4);
    ASSERT_EQ(face.Triangulate(helper, 1, 4), 2);
    for (unsigned int t = 0; t < 4; ++t) {
        std::vector<int> const geometry = facelist_testing::FaceOf(mesh.destination, t);
        std::vector<int> const uv = facelist_testing::FaceOf(uvDestination, t);
        ASSERT_EQ(uv.size(), 3u);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(uv[j], 10 + geometry[j]);
        EXPECT_EQ(uvDestination.GetFaceFlags(t) & kFaceInactive, 0u);
    }
    for (unsigned int t = 4; t < 6; ++t) EXPECT_NE(uvDestination.GetFaceFlags(t) & kFaceLostGeometry, 0u);
}

// ---- face lists -------------------------------------------------------------------------

struct ListCase {
    Mesh mesh;
    explicit ListCase(Faces const& faces) {
        mesh.SetPoints({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}, {-1, 0, 0}});
        Fill(mesh.source, faces);
        for (int i = 0; i < mesh.source.GetSize(); ++i) {
            C3DFace face;
            mesh.source.GetFace(static_cast<unsigned int>(i), face);
            face.SetMaterialID(100 + static_cast<unsigned int>(i));
        }
    }
};

std::vector<unsigned int> Materials(C3DFaceList& list) {
    std::vector<unsigned int> materials;
    for (int i = 0; i < list.GetSize(); ++i) materials.push_back(list.GetFrontMaterial(static_cast<unsigned int>(i)));
    return materials;
}

TEST(TriangulateTest, TargetCountAndSummaryFollowTheFilter) {
    struct Row {
        Faces faces;
        unsigned int mask;
        bool state;
        int target;
        _TriangularInfo info;
    } const rows[] = {
        {{{0, 1, 2}, {0, 2, 3}}, 0, true, 2, kTriangularNone},
        {{{0, 1, 2, 3}}, 0, true, 2, kTriangularAll},
        {{{0, 1, 2, 3}}, 0, false, 1, kTriangularNone},
        {{{0, 1, 2}, {0, 1, 2, 3, 4}}, 0, true, 4, kTriangularSome},
        {{}, 0, true, 0, kTriangularAll},
    };
    for (Row const& row : rows) {
        C3DFaceList list;
        Fill(list, row.faces);
        _TriangularInfo info = kTriangularSome;
        EXPECT_EQ(GetTargetTriangularCount(&list, &info, static_cast<_FACE_PROPERTIES>(row.mask), row.state),
                  row.target);
        EXPECT_EQ(info, row.info);
    }
}

TEST(TriangulateTest, AllTriangleListIsItsOwnResult) {
    C3DPointList points;
    points.SetSize(4, false, -1);
    C3DFaceList* list = new C3DFaceList;
    Fill(*list, {{0, 1, 2}, {0, 2, 3}});
    {
        CGeomInfo context(list, &points);
        EXPECT_EQ(list->Triangulate(&context, 0xFFFF, static_cast<_FACE_PROPERTIES>(0), true), 2);
        EXPECT_EQ(context.GetDst3DFaceList(), list);
        EXPECT_EQ(list->GetRefCount(), 2);
        EXPECT_EQ(context.GetDst3DPointList(), &points);
    }
    // The context released the references it took.
    EXPECT_EQ(list->GetRefCount(), 1);
    DeleteMe(list);
}

TEST(TriangulateTest, MixedListKeepsTrianglesAndSplitsPolygonsInPlace) {
    ListCase lc({{0, 1, 2}, {0, 1, 2, 3, 4}, {1, 2, 3}, {5, 0, 3, 4}});
    CGeomInfo context(&lc.mesh.source, &lc.mesh.points);
    EXPECT_EQ(lc.mesh.source.Triangulate(&context, 0xFFFF, static_cast<_FACE_PROPERTIES>(0), true), 7);
    C3DFaceList* out = context.GetDst3DFaceList();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, &lc.mesh.source);
    EXPECT_EQ(out->GetSize(), 7);
    EXPECT_TRUE(out->IsFlagSet(kFaceListFacesChanged));
    EXPECT_EQ(facelist_testing::FaceOf(*out, 0), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(facelist_testing::FaceOf(*out, 4), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Materials(*out), (std::vector<unsigned int>{100, 101, 101, 101, 102, 103, 103}));
    for (int i = 0; i < out->GetSize(); ++i) EXPECT_EQ(out->GetFaceFlags(static_cast<unsigned int>(i)), 0u);
}

TEST(TriangulateTest, FilterKeepsUnselectedPolygons) {
    ListCase lc({{0, 1, 2, 3}, {0, 3, 4, 5}});
    *lc.mesh.source.GetFaceProperties(1) |= kFaceBorder;
    CGeomInfo context(&lc.mesh.source, &lc.mesh.points);
    // Only faces carrying the border bit are split.
    EXPECT_EQ(lc.mesh.source.Triangulate(&context, 0, kFaceBorder, true), 3);
    C3DFaceList* out = context.GetDst3DFaceList();
    EXPECT_EQ(facelist_testing::FaceOf(*out, 0), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Materials(*out), (std::vector<unsigned int>{100, 101, 101}));
}

TEST(TriangulateTest, ExistingDestinationListIsRefilled) {
    ListCase lc({{0, 1, 2, 3}});
    C3DFaceList* destination = new C3DFaceList;
    Fill(*destination, {{5, 4, 3}, {1, 1, 1}, {2, 2, 2}});
    CGeomInfo context(&lc.mesh.source, &lc.mesh.points);
    context.SetFaceList(&lc.mesh.source, destination, 0);
    EXPECT_EQ(lc.mesh.source.Triangulate(&context, 0, static_cast<_FACE_PROPERTIES>(0), true), 2);
    EXPECT_EQ(AllFaces(*destination), (Faces{{1, 2, 0}, {0, 2, 3}}));
    DeleteMe(destination);
}

}  // namespace
}  // namespace kelvane
