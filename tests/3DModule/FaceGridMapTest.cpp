// The face grid: sizing, cell ranges, the cached grid of a face list, and
// the closest-face search held to brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "3DModule/FaceGridMap.h"
#include "3DModule/GeomInfo.h"
#include "MeshFixtures.h"

namespace kelvane {
namespace {

using namespace mesh_testing;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A mesh object with a context over its lists.
struct Fixture {
    explicit Fixture(Mesh const& m) : mesh(m), object(MakeObject(m)), info(object) {}
    ~Fixture() { object->Delete(); }
    C3DFaceList& faces() { return *object->GetFaceList(); }
    C3DPointList& points() { return *object->GetPointList(); }
    Mesh mesh;
    C3DObject* object;
    CGeomInfo info;
};

// A private grid built on the fixture (release with Delete).
C3DFaceGridMap* PrivateGrid(Fixture& f) {
    C3DFaceGridMap* grid = new C3DFaceGridMap(&f.info, 0);
    grid->Build(&f.info);
    return grid;
}

TEST(FaceGridMapTest, HundredFacesOnUnitSquareGiveTenByTenByOne) {
    Fixture f(Square(10, 5));
    ASSERT_EQ(f.faces().GetSize(), 100);
    C3DFaceGridMap* grid = PrivateGrid(f);
    EXPECT_EQ(grid->GetCellCounts().x, 10);
    EXPECT_EQ(grid->GetCellCounts().y, 10);
    EXPECT_EQ(grid->GetCellCounts().z, 1);
    // The box grows by 0.02 of the diagonal on every side; its minimum is the origin.
    float const margin = float(0.02 * std::sqrt(2.0));
    EXPECT_FLOAT_EQ(grid->GetOrigin().x, -margin);
    EXPECT_FLOAT_EQ(grid->GetBox().maximum.z, margin);
    EXPECT_NEAR(grid->GetCellSize(0), (1.0 + 2 * margin) / 10, 1e-6);
    // Every face is listed in at least one cell, each cell in face order.
    std::vector<int> seen(100, 0);
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 10; ++y) {
            int count = 0;
            int const* cell = grid->GetCellFaces(x, y, 0, count);
            for (int i = 0; i < count; ++i) {
                ++seen[cell[i]];
                if (i > 0) {
                    EXPECT_LT(cell[i - 1], cell[i]);
                }
            }
        }
    for (int n : seen) EXPECT_GE(n, 1);
    int count = -1;
    EXPECT_EQ(grid->GetCellFaces(10, 0, 0, count), nullptr);
    EXPECT_EQ(count, 0);
    grid->Delete();
}

TEST(FaceGridMapTest, FlatAxesShareTheCellsAmongTheOthers) {
    // A short line of faces along x (4 hundredths long, so that the margin
    // keeps y and z under 0.005): two flat axes give x all n cells.
    Mesh line;
    for (int i = 0; i <= 40; ++i) line.points.emplace_back(float(i) * 0.001f, 0.0f, 0.0f);
    for (int i = 0; i < 40; ++i) line.faces.push_back({i, i + 1, i});
    Fixture f(line);
    C3DFaceGridMap* grid = PrivateGrid(f);
    EXPECT_EQ(grid->GetCellCounts().x, 40);
    EXPECT_EQ(grid->GetCellCounts().y, 1);
    EXPECT_EQ(grid->GetCellCounts().z, 1);
    grid->Delete();
}

// A box too large for its volume in float (beyond about 7e12 a side) is
// cut as at unit size, not into one cell that every search scans whole.
TEST(FaceGridMapTest, FarOutBoxIsCutAsAtUnitSize) {
    Fixture unit(Sphere(12, 16, 0.0, 1));
    C3DFaceGridMap* const unitGrid = PrivateGrid(unit);
    C3DTPoint<int> const expected = unitGrid->GetCellCounts();
    unitGrid->Delete();
    ASSERT_GT(expected.x * expected.y * expected.z, 8);
    for (float const s : {1e14f, 1e30f}) {
        Mesh sphere = Sphere(12, 16, 0.0, 1);
        for (C3DTPoint<float>& p : sphere.points) p = C3DTPoint<float>(p.x * s, p.y * s, p.z * s);
        Fixture far(sphere);
        C3DFaceGridMap* const grid = PrivateGrid(far);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(grid->GetCellCounts()[a], expected[a], 1) << s << " axis " << a;
        grid->Delete();
    }
}

TEST(FaceGridMapTest, MakeBoxIClampsToTheGivenRange) {
    Fixture f(Square(10, 5));
    C3DFaceGridMap* grid = PrivateGrid(f);
    C3DTBBox<int> const all = grid->GetAllCells();
    struct Row {
        char const* name;
        C3DTPoint<float> centre;
        float radius;
        int lo[3];
        int hi[3];
    } const rows[] = {
        {"one cell around an inner point", C3DTPoint<float>(0.5f, 0.5f, 0), 0.01f, {4, 4, 0}, {5, 5, 0}},
        {"clamped to the grid", C3DTPoint<float>(0.5f, 0.5f, 0), 100.0f, {0, 0, 0}, {9, 9, 0}},
        {"far outside collapses to the nearest cell", C3DTPoint<float>(50, 0.5f, 0), 0.01f, {9, 4, 0}, {9, 5, 0}},
        {"infinite radius is the whole grid", C3DTPoint<float>(0.5f, 0.5f, 0), std::numeric_limits<float>::infinity(),
         {0, 0, 0}, {9, 9, 0}},
    };
    for (Row const& row : rows) {
        C3DTBBox<int> box;
        MakeBoxI(box, *grid, row.centre, row.radius, &all);
        EXPECT_TRUE(box.valid) << row.name;
        EXPECT_EQ(box.minimum.x, row.lo[0]) << row.name;
        EXPECT_EQ(box.minimum.y, row.lo[1]) << row.name;
        EXPECT_EQ(box.minimum.z, row.lo[2]) << row.name;
        EXPECT_EQ(box.maximum.x, row.hi[0]) << row.name;
        EXPECT_EQ(box.maximum.y, row.hi[1]) << row.name;
        EXPECT_EQ(box.maximum.z, row.hi[2]) << row.name;
    }
    grid->Delete();
}

// Random points near and far; every search must find the brute-force
// distance, and the face it names must be at that distance.
void ExpectSearchMatchesBruteForce(Mesh const& mesh, unsigned int seed, double spread) {
    Fixture f(mesh);
    C3DFaceGridMap* grid = PrivateGrid(f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-spread, spread);
    for (int i = 0; i < 3000; ++i) {
        double const p[3] = {unit(rng), unit(rng), unit(rng)};
        double distance = -1.0;
        int const face = f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(p[0], p[1], p[2]), distance, kInf);
        double const expected = BruteForceDistance(mesh, p);
        ASSERT_GE(face, 0) << i;
        ASSERT_NEAR(distance, expected, 1e-5 * (1.0 + expected)) << i;
        auto const& c = mesh.faces[static_cast<size_t>(face)];
        ASSERT_NEAR(ReferenceDistance(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], p), expected,
                    1e-5 * (1.0 + expected))
            << i;
        // A limit above the distance finds it too; one below finds nothing.
        if (expected > 1e-3) {
            double bounded = -1.0;
            C3DTPoint<double> const point(p[0], p[1], p[2]);
            ASSERT_GE(f.faces().GetClosestFace(&f.info, grid, point, bounded, expected * 1.5), 0) << i;
            ASSERT_NEAR(bounded, expected, 1e-5 * (1.0 + expected)) << i;
            ASSERT_EQ(f.faces().GetClosestFace(&f.info, grid, point, bounded, expected * 0.5), -1) << i;
        }
        // A distance that is enough may end the search on a farther face
        // within it, whose own distance is given; one below the closest face
        // leaves the search exact.
        C3DTPoint<double> const point(p[0], p[1], p[2]);
        double const enough = expected * 1.5 + 1e-3;
        double found = -1.0;
        int const within = f.faces().GetClosestFace(&f.info, grid, point, found, kInf, enough);
        ASSERT_GE(within, 0) << i;
        ASSERT_LE(found, enough) << i;
        ASSERT_GE(found, distance) << i;
        auto const& w = mesh.faces[static_cast<size_t>(within)];
        ASSERT_NEAR(ReferenceDistance(mesh.points[w[0]], mesh.points[w[1]], mesh.points[w[2]], p), found,
                    1e-5 * (1.0 + found))
            << i;
        double exact = -1.0;
        f.faces().GetClosestFace(&f.info, grid, point, exact, kInf, expected * 0.5);
        ASSERT_EQ(exact, distance) << i;
    }
    grid->Delete();
}

TEST(FaceGridMapTest, ClosestFaceAgreesWithBruteForceOnJitteredSphere) {
    ExpectSearchMatchesBruteForce(Sphere(24, 32, 0.1, 3), 11, 1.3);
}

TEST(FaceGridMapTest, ClosestFaceAgreesWithBruteForceOnTriangleSoup) {
    ExpectSearchMatchesBruteForce(Soup(800, 0.2, 5), 12, 1.2);
}

TEST(FaceGridMapTest, ClosestFaceAgreesWithBruteForceFarOutsideTheGrid) {
    ExpectSearchMatchesBruteForce(Sphere(10, 12, 0.05, 4), 13, 30.0);
}

TEST(FaceGridMapTest, ClosestFaceAgreesWithBruteForceOnFlatMesh) {
    ExpectSearchMatchesBruteForce(Square(13, 7), 14, 1.5);
}

// The faces of a mesh in another order: shuffled with a fixed seed, or
// reversed.
Mesh Reordered(Mesh mesh, bool shuffled) {
    if (shuffled)
        std::shuffle(mesh.faces.begin(), mesh.faces.end(), std::mt19937(21));
    else
        std::reverse(mesh.faces.begin(), mesh.faces.end());
    return mesh;
}

// The fan triangulation of a convex polygon of n corners: n - 2 slivers
// sharing the first corner, crossing the same cells by the hundred.
Mesh PolygonFan(int n) {
    Mesh mesh;
    for (int i = 0; i < n; ++i)
        mesh.points.emplace_back(float(std::cos(6.283185307179586 * i / n)), float(std::sin(6.283185307179586 * i / n)),
                                 0.0f);
    for (int i = 1; i + 1 < n; ++i) mesh.faces.push_back({0, i, i + 1});
    return mesh;
}

// The search finds exactly the smallest of its own triangle distances over
// all faces, bit for bit, whatever order the faces come in and wherever the
// previous search was: a filter that dropped the closest face by rounding
// would make the answer hang on which face was seen first.
TEST(FaceGridMapTest, ClosestDistanceIsTheExactMinimumWhateverTheFaceOrder) {
    struct Row {
        char const* name;
        Mesh mesh;
        double spread;
    } const rows[] = {
        {"jittered sphere", Sphere(24, 32, 0.1, 3), 1.2},
        {"triangle soup", Soup(600, 0.3, 7), 1.1},
        {"flat grid", Square(20, 16), 1.2},
        {"fan of slivers", PolygonFan(3000), 1.1},
    };
    for (Row const& row : rows) {
        Fixture original(row.mesh);
        Fixture shuffled(Reordered(row.mesh, true));
        Fixture reversed(Reordered(row.mesh, false));
        Fixture* const fixtures[] = {&original, &shuffled, &reversed};
        C3DFaceGridMap* grids[3];
        for (int i = 0; i < 3; ++i) grids[i] = PrivateGrid(*fixtures[i]);
        // Points on and near the surface, in runs of neighbours and in jumps.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> unit(-row.spread, row.spread), tiny(-1e-3, 1e-3), share(0.0, 1.0);
        C3DTPoint<double> point;
        size_t face = 0;
        for (int i = 0; i < 3000; ++i) {
            if (i % 10 == 0) {
                point.Set(unit(rng), unit(rng), unit(rng));
            } else {
                // Near a face, edges and corners included: mostly the previous
                // one, sometimes a jump.
                if (i % 4 == 0)
                    face = rng() % row.mesh.faces.size();
                auto const& c = row.mesh.faces[face];
                double u = share(rng), v = share(rng);
                if (u + v > 1.0) {
                    u = 1.0 - u;
                    v = 1.0 - v;
                }
                for (int a = 0; a < 3; ++a) {
                    double const p0 = row.mesh.points[c[0]][a];
                    point[a] = p0 + u * (row.mesh.points[c[1]][a] - p0) + v * (row.mesh.points[c[2]][a] - p0) +
                               tiny(rng);
                }
            }
            double expected = kInf;
            for (int f = 0; f < original.faces().GetSize(); ++f)
                expected = std::min(expected,
                                    GetDistanceToTriangle(&original.info, grids[0]->GetRecord(f), f, point, 0.0));
            for (int k = 0; k < 3; ++k) {
                double distance = -1.0;
                ASSERT_GE(fixtures[k]->faces().GetClosestFace(&fixtures[k]->info, grids[k], point, distance, kInf), 0);
                ASSERT_EQ(distance, expected) << row.name << " order " << k << " point " << i;
            }
        }
        for (C3DFaceGridMap* grid : grids) grid->Delete();
    }
}

// n slivers around a centre point (index 0), each from rim corner i to
// i + 1: over the whole turn when closed, over half of it otherwise; the
// centre raised by height makes a cone. Then turned and moved far off the
// origin by offset, so that rounding at large coordinates is met too.
Mesh Fan(int n, bool closed, float height, double offset) {
    Mesh mesh;
    double const turn = closed ? 6.283185307179586 : 3.141592653589793;
    auto place = [&](double x, double y, double z) {
        // A turn about an oblique axis: x y z -> the rows below.
        double const p[3] = {0.36 * x + 0.48 * y - 0.8 * z, -0.8 * x + 0.6 * y, 0.48 * x + 0.64 * y + 0.6 * z};
        mesh.points.emplace_back(float(p[0] + offset), float(p[1] - 0.5 * offset), float(p[2] + 0.25 * offset));
    };
    place(0.0, 0.0, height);
    int const rim = closed ? n : n + 1;
    for (int i = 0; i < rim; ++i) place(std::cos(turn * i / n), std::sin(turn * i / n), 0.0);
    for (int i = 0; i < n; ++i) mesh.faces.push_back({0, 1 + i, 1 + (i + 1) % rim});
    return mesh;
}

// Around a corner shared by thousands of slivers the search reads only the
// faces whose wedge it can reach: it must still find exactly the smallest
// distance, for points on the shared edges (at ~1e-17 from two slivers, as
// the comparison's edge samples are), inside the slivers, right at the
// corner, above and below, and far off; faces without the corner (a patch
// across the fan) mixed into the lists.
TEST(FaceGridMapTest, ClosestDistanceAroundASharedCornerIsTheExactMinimum) {
    Mesh withPatch = PolygonFan(3000);
    Mesh const patch = Square(12, 12);
    for (auto const& q : patch.points)
        withPatch.points.emplace_back(q.x * 0.6f + 0.2f, q.y * 0.6f - 0.3f, 0.02f + 0.05f * q.x);
    int const base = static_cast<int>(withPatch.points.size() - patch.points.size());
    for (auto const& f : patch.faces) withPatch.faces.push_back({f[0] + base, f[1] + base, f[2] + base});
    // Slivers with a second corner on the shared one (no wedge of their
    // own), and pages turning about one edge (every face has two crowded
    // corners, and seen along any one direction some stand edge-on).
    Mesh withDoubled = PolygonFan(1200);
    withDoubled.points.push_back(withDoubled.points[0]);
    for (int i = 1; i < 1200; i += 40) withDoubled.faces.push_back({0, 1200, i});
    Mesh pages;
    pages.points.emplace_back(0.0f, 0.0f, -0.5f);
    pages.points.emplace_back(0.1f, 0.05f, 0.5f);
    for (int i = 0; i < 1100; ++i) {
        double const a = 6.283185307179586 * i / 1100;
        pages.points.emplace_back(float(std::cos(a)), float(std::sin(a)), float(0.3 * std::sin(3 * a)));
        pages.faces.push_back({0, 1, 2 + i});
    }
    struct Row {
        char const* name;
        Mesh mesh;
    } const rows[] = {
        {"half turn in the plane", Fan(3000, false, 0.0f, 0.0)},
        {"polygon fan with slivers doubled on the corner", withDoubled},
        {"pages about one edge", pages},
        {"whole turn in the plane", Fan(3000, true, 0.0f, 0.0)},
        {"cone", Fan(3000, true, 0.4f, 0.0)},
        {"whole turn far off the origin", Fan(3000, true, 0.0f, 4000.0)},
        {"polygon fan with a patch across it", withPatch},
    };
    for (Row const& row : rows) {
        Fixture f(row.mesh);
        C3DFaceGridMap* grid = PrivateGrid(f);
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> share(0.0, 1.0), sign(-1.0, 1.0);
        auto corner = [&](int face, int i) {
            C3DTPoint<float> const& c = row.mesh.points[row.mesh.faces[face][i]];
            return C3DTPoint<double>(c.x, c.y, c.z);
        };
        C3DTPoint<double> const centre = corner(0, 0);
        int const faces = static_cast<int>(row.mesh.faces.size());
        // One point on every face first, in shuffled order (so that every
        // direction from the corner is met, the half-turn too, and the face
        // of the previous search is no help), then points anywhere.
        std::vector<int> order(row.mesh.faces.size());
        for (int i = 0; i < faces; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i = 0; i < faces + 2500; ++i) {
            int const face = i < faces ? order[i] : static_cast<int>(rng() % row.mesh.faces.size());
            C3DTPoint<double> const a = corner(face, 0), b = corner(face, 1), c = corner(face, 2);
            double const t = i < faces ? std::pow(10.0, -3.0 * share(rng)) : share(rng);
            C3DTPoint<double> point;
            switch (i < faces ? i % 2 : i % 5) {
                case 0:  // on an edge from the corner, as edge samples lie
                    point.Set(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z));
                    break;
                case 1: {  // inside the sliver
                    double const u = t * share(rng);
                    point.Set(a.x + t * (b.x - a.x) + u * (c.x - b.x), a.y + t * (b.y - a.y) + u * (c.y - b.y),
                              a.z + t * (b.z - a.z) + u * (c.z - b.z));
                    break;
                }
                case 2: {  // near the shared corner
                    double const r = std::pow(10.0, -6.0 * share(rng));
                    point.Set(centre.x + r * sign(rng), centre.y + r * sign(rng), centre.z + r * sign(rng));
                    break;
                }
                case 3: {  // above or below the sliver, near or far
                    double const h = std::pow(10.0, -8.0 * share(rng)) * sign(rng);
                    point.Set(b.x + t * (c.x - b.x) + h, b.y + t * (c.y - b.y) - h, b.z + t * (c.z - b.z) + h);
                    point.Set(a.x + 0.7 * (point.x - a.x), a.y + 0.7 * (point.y - a.y), a.z + 0.7 * (point.z - a.z));
                    break;
                }
                default:  // anywhere about the fan
                    point.Set(centre.x + 1.5 * sign(rng), centre.y + 1.5 * sign(rng), centre.z + 1.5 * sign(rng));
                    break;
            }
            double expected = kInf;
            for (int k = 0; k < f.faces().GetSize(); ++k)
                expected = std::min(expected, GetDistanceToTriangle(&f.info, grid->GetRecord(k), k, point, 0.0));
            double distance = -1.0;
            int const found = f.faces().GetClosestFace(&f.info, grid, point, distance, kInf);
            ASSERT_GE(found, 0) << row.name << " point " << i;
            ASSERT_EQ(distance, expected) << row.name << " point " << i;
            ASSERT_EQ(GetDistanceToTriangle(&f.info, grid->GetRecord(found), found, point, 0.0), expected)
                << row.name << " point " << i;
        }
        grid->Delete();
    }
}

TEST(FaceGridMapTest, PointOnTriangleIsAtDistanceZero) {
    Fixture f(Square(10, 5));
    C3DFaceGridMap* grid = PrivateGrid(f);
    // Inside face 0 (corners (0,0), (0.1,0), (0.1,0.2)), on a shared edge, on a corner.
    C3DTPoint<double> const points[] = {C3DTPoint<double>(0.08, 0.05, 0), C3DTPoint<double>(0.05, 0.1, 0),
                                        C3DTPoint<double>(0.1, 0.2, 0)};
    for (auto const& p : points) {
        double distance = -1;
        EXPECT_GE(f.faces().GetClosestFace(&f.info, grid, p, distance, kInf), 0);
        EXPECT_EQ(distance, 0.0);
    }
    double distance = -1;
    EXPECT_EQ(f.faces().GetClosestFace(&f.info, grid, points[0], distance, kInf), 0);
    grid->Delete();
}

TEST(FaceGridMapTest, LimitBelowNearestFaceGivesNoFace) {
    Fixture f(Square(10, 5));
    C3DFaceGridMap* grid = PrivateGrid(f);
    double distance = 0;
    // Above the middle at 1.5: inside the grid's x-y range, outside its box.
    EXPECT_EQ(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(0.5, 0.5, 1.5), distance, 1.0), -1);
    EXPECT_TRUE(distance == kInf || distance >= 1.5 - 1e-9);
    // Far beyond the limit: nothing is evaluated.
    EXPECT_EQ(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(9, 0.5, 0), distance, 1.0), -1);
    EXPECT_EQ(distance, kInf);
    // A limit above the distance finds the face.
    EXPECT_GE(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(0.5, 0.5, 1.5), distance, 2.0), 0);
    EXPECT_NEAR(distance, 1.5, 1e-9);
    grid->Delete();
}

TEST(FaceGridMapTest, InactiveAndDegenerateFaces) {
    Mesh mesh = Square(2, 2);
    mesh.points.emplace_back(5.0f, 0.0f, 0.0f);
    mesh.points.emplace_back(6.0f, 0.0f, 0.0f);
    mesh.points.emplace_back(7.0f, 0.0f, 0.0f);
    int const n = static_cast<int>(mesh.points.size());
    mesh.faces.push_back({n - 3, n - 2, n - 1});  // collinear: found through its edges
    Fixture f(mesh);
    f.faces().SetFacesFlags(0, 1, kFaceDegenerate, true);  // face 0 leaves the grid
    C3DFaceGridMap* grid = PrivateGrid(f);
    double distance = 0;
    EXPECT_EQ(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(6, 2, 0), distance, kInf), 8);
    EXPECT_NEAR(distance, 2.0, 1e-9);
    EXPECT_NE(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(0.4, 0.1, 0), distance, kInf), 0);
    grid->Delete();
}

TEST(FaceGridMapTest, QuadOrEmptyListHasNoGrid) {
    Mesh quads = Square(2, 2);
    quads.faces[0].push_back(4);
    Fixture withQuad(quads);
    EXPECT_EQ(withQuad.faces().GetFaceGridMap(&withQuad.info), nullptr);
    Fixture empty(Mesh{});
    EXPECT_EQ(empty.faces().GetFaceGridMap(&empty.info), nullptr);
    Fixture square(Square(2, 2));
    EXPECT_EQ(square.faces().GetFaceGridMap(nullptr), nullptr);
}

TEST(FaceGridMapTest, CachedGridIsSharedAndFollowsChangedLists) {
    Fixture f(Square(4, 4));
    C3DFaceGridMap* grid = f.faces().GetFaceGridMap(&f.info);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(f.faces().GetFaceGridMapObject(), grid);
    EXPECT_EQ(f.faces().GetFaceGridMap(&f.info), grid);
    EXPECT_EQ(grid->GetRefCount(), 2);

    // Raise every point by 1 and bump the stamp through a resize: the same
    // grid comes back rebuilt.
    int const count = f.points().GetCount();
    f.points().SetSize(count + 1, false, -1);
    for (int i = 0; i < count; ++i) f.points()[i].z = 1.0f;
    EXPECT_EQ(f.faces().GetFaceGridMap(&f.info), grid);
    EXPECT_EQ(grid->GetRefCount(), 3);
    double distance = 0;
    EXPECT_GE(f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(0.5, 0.5, 0), distance, kInf), 0);
    EXPECT_NEAR(distance, 1.0, 1e-9);

    f.faces().DeleteFaceGridMap();
    f.faces().DeleteFaceGridMap();
    EXPECT_EQ(f.faces().GetFaceGridMapObject(), grid);
    f.faces().DeleteFaceGridMap();
    EXPECT_EQ(f.faces().GetFaceGridMapObject(), nullptr);
}

TEST(FaceGridMapTest, SearchCountersAdvance) {
    Fixture f(Sphere(8, 8, 0.0, 1));
    C3DFaceGridMap* grid = PrivateGrid(f);
    getClosestFaceCellInspected = 0;
    getClosestFaceDistanceCount = 0;
    double distance = 0;
    for (int i = 0; i < 10; ++i)
        f.faces().GetClosestFace(&f.info, grid, C3DTPoint<double>(0.1 * i, 0.2, 0.3), distance, kInf);
    grid->FlushCounters();
    EXPECT_GE(getClosestFaceCellInspected.load(), 10u);
    EXPECT_GE(getClosestFaceDistanceCount.load(), 10u);
    grid->Delete();
}

}  // namespace
}  // namespace kelvane
