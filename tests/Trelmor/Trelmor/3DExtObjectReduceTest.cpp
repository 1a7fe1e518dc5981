// The reducer: pair placement and cost, the optimal point of a quadric, the
// collapse loop on closed, open, mirrored and seamed meshes, its restarts and
// its record, and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/ChannelFaceList.h"
#include "3DModule/CorpusMeshes.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomCompare.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/UVWChannel.h"
#include "HostWithoutReallocation.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/3DExtPoint.h"
#include "Trelmor/Trelmor/TrackInfo.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using mesh_testing::Mesh;

constexpr unsigned int kReducible = 0x1000000;
constexpr unsigned int kCompareFlags = 0x20007;  // vertices, edges, faces by subdivision

// The reduction object with its protected members within reach of the tests.
struct ReducerProbe : C3DExtObject {
    using C3DExtObject::C3DExtObject;
    void ForceMode(uint64_t mode) { m_mode = mode; }
    void SetWorkingMirror(C3DPointSymetryMap* map) { m_workingSymmetry = map; m_symmetryUsable = map != nullptr; }
    CPairIndex const& PairIndex() const { return m_pairIndex; }
    CContractionCost const* Pairs() { return m_pairs.GetData(); }
    using C3DExtObject::FaceHelper;
    C3DTBBox<float> const& ExpandedBox() const { return m_expandedBox; }
    using C3DExtObject::KeepsEdgesManifold;
    std::vector<int> const& PairsAround(int point) {
        CollectPairsAround(point);
        return m_scratchPairs;
    }
};

// A level-n subdivided icosahedron on the unit sphere (20 * 4^n triangles).
Mesh Icosphere(int levels) {
    double const t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3> > p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                             {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3> > f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                          {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                          {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                          {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (auto& v : p) {
        double const l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        v = {v[0] / l, v[1] / l, v[2] / l};
    }
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<int, int>, int> middle;
        auto mid = [&](int a, int b) {
            auto key = std::minmax(a, b);
            auto it = middle.find(key);
            if (it != middle.end())
                return it->second;
            std::array<double, 3> m = {p[a][0] + p[b][0], p[a][1] + p[b][1], p[a][2] + p[b][2]};
            double const l = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            p.push_back({m[0] / l, m[1] / l, m[2] / l});
            return middle[key] = int(p.size()) - 1;
        };
        std::vector<std::array<int, 3> > next;
        for (auto const& tri : f) {
            int const a = mid(tri[0], tri[1]), b = mid(tri[1], tri[2]), c = mid(tri[2], tri[0]);
            next.push_back({tri[0], a, c});
            next.push_back({tri[1], b, a});
            next.push_back({tri[2], c, b});
            next.push_back({a, b, c});
        }
        f.swap(next);
    }
    Mesh mesh;
    for (auto const& v : p)
        mesh.points.emplace_back(float(v[0]), float(v[1]), float(v[2]));
    for (auto const& tri : f)
        mesh.faces.push_back({tri[0], tri[1], tri[2]});
    return mesh;
}

// Owns a reduction object made from a mesh, or from the lists and channels
// of a plain object.
struct Reduction {
    explicit Reduction(Mesh const& mesh) : Reduction(mesh_testing::MakeObject(mesh)) {}
    explicit Reduction(C3DObject* plain) {
        plain->GetPointList()->AddRef();
        plain->GetFaceList()->AddRef();
        plain->GetChannels()->AddRef();
        object = new ReducerProbe(plain->GetPointList(), plain->GetFaceList(), plain->GetChannels());
        DeleteMe(plain);
    }
    ~Reduction() { DeleteMe(object); }
    Reduction(Reduction const&) = delete;
    Reduction& operator=(Reduction const&) = delete;
    ReducerProbe* operator->() const { return object; }

    unsigned int Run(double value, unsigned int flags = kOptimizeByRatio) {
        bool cancelled = false;
        unsigned int const result = object->Optimize(value, cancelled, flags);
        EXPECT_FALSE(cancelled);
        return result;
    }

    ReducerProbe* object;
};

// The active triangles of the displayed geometry.
std::vector<std::array<int, 3> > ActiveTriangles(C3DGeomObject const& object) {
    std::vector<std::array<int, 3> > out;
    object.GetFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
        if (count == 3)
            out.push_back({indexes[0], indexes[1], indexes[2]});
    });
    return out;
}

// The number of points the triangles use.
int UsedPointCount(std::vector<std::array<int, 3> > const& triangles) {
    std::set<int> used;
    for (auto const& t : triangles)
        used.insert(t.begin(), t.end());
    return int(used.size());
}

int MostFacesOnAnEdge(std::vector<std::array<int, 3> > const& triangles) {
    std::map<std::pair<int, int>, int> edges;
    int most = 0;
    for (auto const& t : triangles)
        for (int j = 0; j < 3; ++j)
            most = std::max(most, ++edges[std::minmax(t[j], t[(j + 1) % 3])]);
    return most;
}

// Faces of a mesh around the origin whose normal points inwards.
int InwardFaces(C3DGeomObject const& object) {
    C3DPointList const& points = *object.GetPointList();
    int inward = 0;
    for (auto const& t : ActiveTriangles(object)) {
        C3DTVector<float> const n = (points[t[1]] - points[t[0]]).Cross(points[t[2]] - points[t[0]]);
        C3DTPoint<float> const c = points[t[0]] + points[t[1]] + points[t[2]];
        if (n.Dot(c) <= 0.0)
            ++inward;
    }
    return inward;
}

// Positions of the points the active faces use, with the faces, as text:
// two runs that end alike give the same text.
std::string Snapshot(C3DGeomObject const& object) {
    std::ostringstream out;
    C3DPointList const& points = *object.GetPointList();
    for (auto const& t : ActiveTriangles(object))
        for (int j : t)
            out << j << ':' << points[j].x << ',' << points[j].y << ',' << points[j].z << ' ';
    return out.str();
}

// A mesh with one texture-coordinate channel: per face, a point index and
// a texture-coordinate index at each corner, and the face's material.
struct UVMesh {
    Mesh mesh;
    std::vector<CUVWPoint> uvs;
    std::vector<std::array<int, 3> > uvFaces;
    std::vector<unsigned int> materials;
};

C3DObject* MakeUVObject(UVMesh const& source) {
    C3DObject* object = mesh_testing::MakeObject(source.mesh);
    auto* channel = new CUVWChannel(77);
    CUVWFaceList& faces = *channel->GetUVWFaceList();
    faces.SetSize(int(source.uvFaces.size()), kSetSizeDefault, 3);
    for (size_t f = 0; f < source.uvFaces.size(); ++f)
        faces.SetFaceIndexes(unsigned(f), source.uvFaces[f].data(), 3);
    CUVWPointList& points = *channel->GetUVWPointList();
    points.SetSize(int(source.uvs.size()), false, -1);
    for (size_t i = 0; i < source.uvs.size(); ++i)
        points[int(i)] = source.uvs[i];
    object->GetChannels()->AddChannel(channel);
    for (size_t f = 0; f < source.materials.size(); ++f)
        object->GetFaceList()->GetFaceProperties(unsigned(f))[1] = source.materials[f];
    return object;
}

// 3 x 3 points, texture coordinates equal to x and y, one island.
UVMesh UVGrid() {
    UVMesh grid;
    grid.mesh = mesh_testing::Square(2, 2);
    for (auto const& p : grid.mesh.points)
        grid.uvs.emplace_back(p.x, p.y, 0.0f);
    for (auto const& f : grid.mesh.faces)
        grid.uvFaces.push_back({f[0], f[1], f[2]});
    return grid;
}

// A pair whose kept point goes to the middle of its edge.
CContractionCost PairAtMiddle(int first, int second) {
    CContractionCost pair{};
    pair.m_first = first;
    pair.m_second = second;
    pair.SetFlags(1, kPlaceOnEdge, 0);
    pair.SetParameter(0.5);
    return pair;
}

// A unit sphere of rings x segments, texture coordinates from longitude and
// latitude (a seam at longitude 0), material 1 above the equator and 2 below.
UVMesh TwoMaterialSphere(int rings, int segments) {
    UVMesh out;
    double const pi = 3.14159265358979323846;
    auto point = [&](int i, int s) -> int {
        if (i == 0)
            return 0;
        if (i == rings)
            return 1 + (rings - 1) * segments;
        return 1 + (i - 1) * segments + s % segments;
    };
    out.mesh.points.emplace_back(0.0f, 0.0f, 1.0f);
    for (int i = 1; i < rings; ++i)
        for (int s = 0; s < segments; ++s) {
            double const theta = pi * i / rings, phi = 2 * pi * s / segments;
            float const z = 2 * i == rings ? 0.0f : float(std::cos(theta));
            out.mesh.points.emplace_back(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)), z);
        }
    out.mesh.points.emplace_back(0.0f, 0.0f, -1.0f);
    for (int i = 0; i <= rings; ++i)
        for (int s = 0; s <= segments; ++s)
            out.uvs.emplace_back(float(s) / segments, float(i) / rings, 0.0f);
    auto uv = [&](int i, int s) { return i * (segments + 1) + s; };
    auto add = [&](std::array<std::pair<int, int>, 3> const& corners, unsigned int material) {
        out.mesh.faces.push_back({point(corners[0].first, corners[0].second), point(corners[1].first, corners[1].second),
                                  point(corners[2].first, corners[2].second)});
        out.uvFaces.push_back({uv(corners[0].first, corners[0].second), uv(corners[1].first, corners[1].second),
                               uv(corners[2].first, corners[2].second)});
        out.materials.push_back(material);
    };
    for (int i = 0; i < rings; ++i)
        for (int s = 0; s < segments; ++s) {
            unsigned int const material = 2 * i < rings ? 1 : 2;
            if (i != rings - 1)
                add({{{i, s}, {i + 1, s}, {i + 1, s + 1}}}, material);
            if (i != 0)
                add({{{i, s}, {i + 1, s + 1}, {i, s + 1}}}, material);
        }
    return out;
}

// "v", "vt" and "f p/t[/n]" lines of an OBJ file; false when absent or malformed.
bool ReadObjWithUVs(std::string const& path, UVMesh& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line, word;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> word;
        if (word == "v") {
            float x, y, z;
            fields >> x >> y >> z;
            out.mesh.points.emplace_back(x, y, z);
        } else if (word == "vt") {
            float u, v;
            fields >> u >> v;
            out.uvs.emplace_back(u, v, 0.0f);
        } else if (word == "f") {
            std::vector<std::pair<int, int> > corners;
            while (fields >> word) {
                int p = 0, t = 0;
                if (std::sscanf(word.c_str(), "%d/%d", &p, &t) != 2 || p < 1 || t < 1 ||
                    p > int(out.mesh.points.size()) || t > int(out.uvs.size()))
                    return false;
                corners.emplace_back(p - 1, t - 1);
            }
            for (size_t k = 1; k + 1 < corners.size(); ++k) {
                out.mesh.faces.push_back({corners[0].first, corners[k].first, corners[k + 1].first});
                out.uvFaces.push_back({corners[0].second, corners[k].second, corners[k + 1].second});
                out.materials.push_back(1);
            }
        }
    }
    return !out.mesh.faces.empty();
}

// Points still in use that carried the seam mark must still meet two or
// more texture-coordinate indexes; the number of such points.
int CheckSeamsStayOpen(C3DExtObject const& object) {
    C3DPointList const& initial = *object.GetInitialPointList();
    CChannel const* channel = object.GetChannels()->GetChannelByIndex(0, kChannelUVW, false);
    std::map<int, std::set<int> > indexesAt;
    object.GetFaceList()->ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        int m = 0;
        int const* uv = channel->GetFaceList()->GetFaceIndexes(face, m);
        for (unsigned int j = 0; j < count && int(j) < m; ++j)
            indexesAt[indexes[j]].insert(uv[j]);
    });
    int seams = 0;
    for (auto const& [point, uvs] : indexesAt)
        if (initial[point].m_flags & kPointUVSeam) {
            ++seams;
            EXPECT_GE(uvs.size(), 2u) << "point " << point;
        }
    return seams;
}

// ---- pair costs ------------------------------------------------------------------------------

TEST(ReducerCostTest, InverseExistSolvesCornersAndRefusesPlanes) {
    struct Row {
        char const* name;
        std::vector<std::array<double, 4> > planes;
        bool invertible;
        C3DTPoint<float> expected;
    };
    Row const rows[] = {
        {"cube corner", {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}}, true, {1, 2, 3}},
        {"slanted corner", {{0.6, 0.8, 0, -1}, {0, 1, 0, 0}, {0, 0, 1, 0.5}}, true, {1.0f / 0.6f, 0, -0.5f}},
        {"one plane", {{0, 0, 1, -1}}, false, {}},
        {"two planes along a line", {{0, 0, 1, -1}, {0, 1, 0, 0}}, false, {}},
        {"nothing", {}, false, {}},
    };
    Reduction reduction(mesh_testing::Cube());
    for (Row const& row : rows) {
        CSymMatrix q(true);
        for (auto const& p : row.planes) {
            CSymMatrix one;
            one.ComputeErrorQuadric(C4DTVector<double>(p[0], p[1], p[2], p[3]));
            q += one;
        }
        C3DTPoint<float> out(9, 9, 9);
        ASSERT_EQ(reduction->InverseExist(q, out), row.invertible) << row.name;
        if (row.invertible) {
            EXPECT_NEAR(out.x, row.expected.x, 1e-5) << row.name;
            EXPECT_NEAR(out.y, row.expected.y, 1e-5) << row.name;
            EXPECT_NEAR(out.z, row.expected.z, 1e-5) << row.name;
            EXPECT_NEAR(C3DExtObject::ComputePointCost(q, out), 0.0, 1e-9) << row.name;
        }
    }
}

TEST(ReducerCostTest, MoveFactorFollowsTheFirstMatchingRule) {
    struct Row {
        uint64_t mode;
        unsigned int flags;
        int factor;
        bool seam;
    };
    Row const rows[] = {
        {0, 0, 8, false},                                          // not reducible
        {0x40, kReducible | 0x80, 7, false},                       // pinned point
        {0x10, kReducible | 0x10, 5, false},                       // border
        {0x20, kReducible | 0x10 | 0x20, 4, false},                // border end of an inner edge
        {0x4000010, kReducible | 0x10 | 0x100, 5, true},           // border corner with corners kept
        {0x4000010, kReducible | 0x10, 5, false},                  // border, corner mode, no corner
        {0x0, kReducible | 0x10, 1, false},                        // border without border mode
        {0x400, kReducible | 0x1000, 4, true},                     // texture seam
        {0x10000, kReducible | 0x4000, 2, true},                   // normal break
        {0x2000, kReducible | 0x2000, 4, false},                   // colour seam
        {0x80, kReducible | 0x40000, 3, false},                    // material frontier
        {0x8000000, kReducible | 0x200, 2, true},                  // corner
        {0x400, kReducible | 0x2000, 1, false},                    // seam of a kind the mode ignores
    };
    Reduction reduction(mesh_testing::Cube());
    for (Row const& row : rows) {
        reduction->ForceMode(row.mode);
        C3DTPoint<float> point;
        point.m_flags = row.flags;
        bool seam = false;
        EXPECT_EQ(reduction->GetPointMoveFactor(&point, 0, seam), row.factor) << std::hex << row.mode << ' ' << row.flags;
        EXPECT_EQ(seam, row.seam) << std::hex << row.mode << ' ' << row.flags;
    }
}

TEST(ReducerCostTest, PairPlacementFollowsTheMoveFactorsAndTheMode) {
    // Two points of a curved patch: the quadrics of three planes through
    // each make the optimum solvable; one of a plane alone makes it singular.
    CSymMatrix corner(true), flat(true);
    for (auto const& p : std::vector<std::array<double, 4> >{{1, 0, 0, -0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}}) {
        CSymMatrix one;
        one.ComputeErrorQuadric(C4DTVector<double>(p[0], p[1], p[2], p[3]));
        corner += one;
    }
    flat.ComputeErrorQuadric(C4DTVector<double>(0, 0, 1, 0));
    struct Row {
        char const* name;
        uint64_t mode;
        unsigned int flags1, flags2;
        bool invertible;
        unsigned int placement;
    };
    Row const rows[] = {
        {"first end frozen", 0, 0, kReducible, true, kPlaceFirst},
        {"second end frozen", 0, kReducible, 0, true, kPlaceSecond},
        {"two free points", 0, kReducible, kReducible, true, kPlaceOptimal},
        {"planar neighbourhood", 0, kReducible, kReducible, false, kPlaceOnEdge},
        {"points never move", 0x2000000, kReducible, kReducible, true, kPlaceSecond},
        {"texture coordinates carried", 0x400, kReducible, kReducible, true, kPlaceOnEdge},
        {"border kept against interior", 0x10, kReducible | 0x10, kReducible, true, kPlaceFirst},
    };
    Reduction reduction(mesh_testing::Cube());
    bool cancelled = false;
    reduction->Optimize(1.0, cancelled, kOptimizeByRatio);  // makes the working points
    for (Row const& row : rows) {
        reduction->ForceMode(row.mode);
        CExtPointList& points = *static_cast<CExtPointList*>(reduction->GetWorkingPointList());
        points.Ext(0) = C3DExtPoint(0, 0, 0);
        points.Ext(1) = C3DExtPoint(1, 0, 0);
        points.Ext(0).m_flags = row.flags1;
        points.Ext(1).m_flags = row.flags2;
        points.Ext(0).m_quadric = row.invertible ? corner : flat;
        points.Ext(1).m_quadric = CSymMatrix(true);
        CInitialCost pair{};
        pair.m_first = 0;
        pair.m_second = 1;
        reduction->ComputePairCost(points, nullptr, &pair);
        EXPECT_EQ(pair.GetPlacement(), row.placement) << row.name;
        EXPECT_EQ(pair.GetOrderClass(), 1u) << row.name;
        C3DTPoint<float> at;
        pair.GetPos(&at, &points);
        EXPECT_FLOAT_EQ(pair.m_cost, float(C3DExtObject::ComputePointCost(row.invertible ? corner : flat, at)))
            << row.name;
        if (row.placement == kPlaceOptimal) {
            EXPECT_NEAR(at.x, 0.5f, 1e-6) << row.name;
        }
    }
}

TEST(ReducerCostTest, EqualEndsGoToTheSecondAndAWorseMiddleLoses) {
    // Error (x - 0)^2 (x - 1)^2 is not a quadric; use |x - 0.5| planes: both
    // ends equally far, the middle nearer; with fixed ends the second wins.
    Reduction reduction(mesh_testing::Cube());
    bool cancelled = false;
    reduction->Optimize(1.0, cancelled, kOptimizeByRatio);
    reduction->ForceMode(0x2000000);
    CExtPointList& points = *static_cast<CExtPointList*>(reduction->GetWorkingPointList());
    points.Ext(0) = C3DExtPoint(0, 0, 0);
    points.Ext(1) = C3DExtPoint(1, 0, 0);
    points.Ext(0).m_flags = points.Ext(1).m_flags = kReducible;
    points.Ext(0).m_quadric.ComputeErrorQuadric(C4DTVector<double>(1, 0, 0, -0.5));
    points.Ext(1).m_quadric = CSymMatrix(true);
    CInitialCost pair{};
    pair.m_first = 0;
    pair.m_second = 1;
    reduction->ComputePairCost(points, nullptr, &pair);
    EXPECT_EQ(pair.GetPlacement(), unsigned(kPlaceSecond));
    EXPECT_FLOAT_EQ(pair.m_cost, 0.25f);
}

// ---- the collapse loop ---------------------------------------------------------------------------

// A pair index over records of its own, beside the set of pairs it should hold.
struct IndexedPairs {
    IndexedPairs(int points, size_t recordCount) : records(recordCount) {
        index.Init(points, records.data());
        for (CContractionCost& record : records)
            unused.push_back(&record);
    }
    // Into the index and the set, unless the set holds the pair.
    void Insert(int a, int b) {
        std::pair<int, int> const key(std::min(a, b), std::max(a, b));
        if (reference.count(key))
            return;
        CContractionCost* record = unused.back();
        unused.pop_back();
        record->m_first = key.first;
        record->m_second = key.second;
        index.Insert(record);
        reference[key] = record;
    }
    std::vector<CContractionCost> records;
    CPairIndex index;
    std::map<std::pair<int, int>, CContractionCost*> reference;
    std::vector<CContractionCost*> unused;
};

// Few points and many pairs, so that lists run over several blocks and
// removals pull entries back from overflow blocks; checked against a set.
TEST(ReducerPairIndexTest, RandomInsertsAndRemovesMatchASetOfPairs) {
    constexpr int kPoints = 24;
    IndexedPairs pairs(kPoints, kPoints * kPoints);
    CPairIndex& index = pairs.index;
    auto& reference = pairs.reference;
    auto& unused = pairs.unused;
    std::mt19937 random(7);
    int maxDegree = 0;
    for (int step = 0; step < 4000; ++step) {
        int a = int(random() % kPoints), b = int(random() % kPoints);
        if (a == b)
            continue;
        std::pair<int, int> const key(std::min(a, b), std::max(a, b));
        auto const found = reference.find(key);
        if (found == reference.end()) {
            pairs.Insert(a, b);
        } else if (step % 2 == 1) {
            continue;  // two pairs in three live: lists of about 15 entries, three blocks
        } else if (step % 4 == 0) {
            ASSERT_TRUE(index.Remove(a, b));
            EXPECT_FALSE(index.Remove(b, a));
            unused.push_back(found->second);
            reference.erase(found);
        } else {
            ASSERT_TRUE(index.Remove(found->second));
            unused.push_back(found->second);
            reference.erase(found);
        }
        std::vector<int> degree(kPoints, 0);
        for (auto const& [pair, record] : reference)
            maxDegree = std::max({maxDegree, ++degree[pair.first], ++degree[pair.second]});
        for (int p = 0; p < kPoints; ++p)
            for (int q = 0; q < kPoints; ++q) {
                if (p == q)
                    continue;
                auto const live = reference.find({std::min(p, q), std::max(p, q)});
                ASSERT_EQ(index.Find(p, q), live == reference.end() ? nullptr : live->second)
                    << "step " << step << ", pair " << p << "-" << q;
            }
    }
    EXPECT_GT(maxDegree, 14);
    index.Clear();
    for (int p = 0; p < kPoints; ++p)
        for (int q = 0; q < kPoints; ++q)
            EXPECT_EQ(index.Find(p, q), nullptr);
}

// A centre paired with up to 300 points (a chain of over forty blocks) and
// a few points besides: the pairs of the centre come and go one at a time,
// by claims of many at once, and the centre's list is emptied and its blocks
// given back, as collapses around a fan do; the index must answer as a set
// of pairs all the way (the end of the centre's list is remembered between
// changes, and a wrong end would leave entries past a hole).
TEST(ReducerPairIndexTest, ALongListMatchesASetOfPairsThroughEveryChange) {
    constexpr int kPoints = 320, kCentre = 0;
    IndexedPairs pairs(kPoints, 4 * kPoints);
    CPairIndex& index = pairs.index;
    auto& reference = pairs.reference;
    auto& unused = pairs.unused;
    std::mt19937 random(11);
    auto const insert = [&](int a, int b) { pairs.Insert(a, b); };
    auto const check = [&](int step) {
        for (int q = 1; q < kPoints; ++q) {
            auto const live = reference.find({kCentre, q});
            ASSERT_EQ(index.Find(kCentre, q), live == reference.end() ? nullptr : live->second)
                << "step " << step << ", pair 0-" << q;
            ASSERT_EQ(index.Find(q, kCentre), live == reference.end() ? nullptr : live->second) << "step " << step;
        }
        for (int p = 1; p < 8; ++p) {
            auto const live = reference.find(std::make_pair(p, p + 1));
            ASSERT_EQ(index.Find(p, p + 1), live == reference.end() ? nullptr : live->second) << "step " << step;
        }
        bool const empty = std::none_of(reference.begin(), reference.end(),
                                        [&](auto const& entry) { return entry.first.first == kCentre; });
        ASSERT_EQ(index.IsEmpty(kCentre), empty) << "step " << step;
    };
    for (int step = 0; step < 3000; ++step) {
        int const other = 1 + int(random() % (kPoints - 1));
        int const what = int(random() % 100);
        if (what < 55) {
            insert(kCentre, other);
        } else if (what < 85) {
            auto const found = reference.find({kCentre, other});
            if (found != reference.end()) {
                ASSERT_TRUE(what % 2 ? index.Remove(kCentre, other) : index.Remove(other, kCentre));
                unused.push_back(found->second);
                reference.erase(found);
            }
        } else if (what < 92) {
            insert(1 + other % 8, 2 + other % 8);
        } else if (what < 98) {
            // A run of claims from the centre's list, each other end's entry taken after.
            std::vector<int> claimed;
            for (int q = other; q < kPoints && claimed.size() < 40; q += 1 + int(random() % 5)) {
                if (CContractionCost* live = index.Claim(kCentre, q)) {
                    ASSERT_EQ(live, reference[std::make_pair(kCentre, q)]);
                    claimed.push_back(q);
                }
            }
            index.DropClaimed(kCentre);
            for (int q : claimed) {
                ASSERT_TRUE(index.RemoveEntry(q, kCentre));
                unused.push_back(reference[{kCentre, q}]);
                reference.erase({kCentre, q});
            }
            index.ReleaseEmpty(kCentre);
        } else {
            // Everything of the centre leaves at once and its blocks go back.
            for (int q = 1; q < kPoints; ++q)
                if (index.Claim(kCentre, q)) {
                    ASSERT_TRUE(index.RemoveEntry(q, kCentre));
                    unused.push_back(reference[{kCentre, q}]);
                    reference.erase({kCentre, q});
                }
            index.DropClaimed(kCentre);
            index.ReleaseEmpty(kCentre);
        }
        check(step);
    }
}

// Lists over a block handed over full of stale bytes (smaller or larger
// than needed) start empty, as over fresh memory.
TEST(ReducerPairIndexTest, ReusedBlockStartsWithEmptyLists) {
    constexpr int kPoints = 40;
    std::vector<CContractionCost> records(kPoints);
    for (size_t const bytes : {size_t(64), size_t(kPoints) * 256}) {
        void* const block = xmalloc(bytes);
        std::memset(block, 0x5A, bytes);
        CPairIndex index;
        index.Init(kPoints, records.data(), block);
        for (int p = 0; p + 1 < kPoints; ++p)
            EXPECT_EQ(index.Find(p, p + 1), nullptr) << bytes << " bytes";
        for (int p = 0; p < kPoints; ++p) {
            records[size_t(p)].m_first = 0;
            records[size_t(p)].m_second = p + 1 < kPoints ? p + 1 : 1;
        }
        for (int p = 0; p + 1 < kPoints; ++p)
            index.Insert(&records[size_t(p)]);  // point 0: 39 pairs, six blocks
        for (int p = 1; p < kPoints; ++p) {
            EXPECT_EQ(index.Find(0, p), &records[size_t(p - 1)]);
            EXPECT_EQ(index.Find(p, 0), &records[size_t(p - 1)]);
            EXPECT_EQ(index.Find(p, p == 1 ? 2 : 1), nullptr);
        }
    }
}

// Two pair records to a cache line and none across two: the collapse loop
// reads and rewrites records from all over the array.
TEST(ReducerPairIndexTest, PairRecordsEachLieInOneCacheLine) {
    for (int const levels : {2, 5}) {
        Reduction reduction(Icosphere(levels));
        reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        ASSERT_TRUE(reduction->InitOptimization(false));
        ASSERT_NE(reduction->Pairs(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(reduction->Pairs()) % 64, 0u) << levels << " levels";
    }
}

TEST(ReducerPairIndexTest, EmptiedListsGiveTheirOverflowBlocksToTheNextLongList) {
    // Point 0, then point 1, paired with 30 others: 30 entries take the own
    // block and four overflow ones.
    constexpr int kPoints = 40, kDegree = 30;
    std::vector<CContractionCost> records(2 * kDegree);
    CPairIndex index;
    index.Init(kPoints, records.data());
    auto const fan = [&](int centre, CContractionCost* pairs) {
        for (int i = 0; i < kDegree; ++i) {
            pairs[i].m_first = centre;
            pairs[i].m_second = centre + 1 + i;
            index.Insert(&pairs[i]);
        }
    };
    fan(0, &records[0]);
    size_t const used = index.GetUsedBlocks();
    EXPECT_EQ(used, size_t(kPoints + 4));
    index.ReleaseEmpty(0);  // not empty: nothing changes
    for (int i = 0; i < kDegree; ++i)
        ASSERT_EQ(index.Find(i + 1, 0), &records[i]);
    for (int i = 0; i < kDegree; ++i)
        ASSERT_TRUE(index.Remove(0, i + 1));
    index.ReleaseEmpty(0);
    fan(1, &records[kDegree]);
    EXPECT_EQ(index.GetUsedBlocks(), used);
    for (int p = 0; p < kPoints; ++p)
        for (int q = 0; q < kPoints; ++q) {
            bool const live = p != q && std::min(p, q) == 1 && std::max(p, q) <= kDegree + 1;
            CContractionCost* expected = live ? &records[kDegree + std::max(p, q) - 2] : nullptr;
            ASSERT_EQ(index.Find(p, q), expected) << p << "-" << q;
        }
    // Emptied again, the list takes the same blocks back.
    for (int i = 0; i < kDegree; ++i)
        ASSERT_TRUE(index.Remove(&records[kDegree + i]));
    index.ReleaseEmpty(1);
    fan(0, &records[0]);
    EXPECT_EQ(index.GetUsedBlocks(), used);
    for (int i = 0; i < kDegree; ++i)
        EXPECT_EQ(index.Find(0, i + 1), &records[i]);
}

TEST(ReducerPairIndexTest, ClaimedEntriesLeaveTogetherAndTheRestStayFindable) {
    // Point 0 paired with 1..20 (three blocks); a table of which pairs are
    // claimed, then dropped, then taken out of the other ends' lists.
    constexpr int kPoints = 24, kDegree = 20;
    auto const upTo = [](int last) {
        std::vector<int> points;
        for (int q = 1; q <= last; ++q)
            points.push_back(q);
        return points;
    };
    struct Case {
        char const* name;
        std::vector<int> claimed;
    };
    std::vector<Case> const cases = {
        {"every pair", upTo(kDegree)},
        {"none", {}},
        {"the first block's", upTo(7)},
        {"scattered, with one claimed twice", {20, 3, 3, 9, 14, 15, 8, 1}},
        {"all but the last", upTo(kDegree - 1)},
    };
    for (Case const& c : cases) {
        std::vector<CContractionCost> records(kDegree);
        CPairIndex index;
        index.Init(kPoints, records.data());
        for (int i = 0; i < kDegree; ++i) {
            records[i].m_first = 0;
            records[i].m_second = i + 1;
            index.Insert(&records[i]);
        }
        std::vector<int> const& claimed = c.claimed;
        std::set<int> taken;
        for (int q : claimed) {
            CContractionCost* const live = index.Claim(0, q);
            if (taken.count(q)) {
                EXPECT_EQ(live, nullptr) << c.name << ", " << q << " claimed twice";
                continue;
            }
            EXPECT_EQ(live, &records[q - 1]) << c.name << ", " << q;
            taken.insert(q);
        }
        index.DropClaimed(0);
        for (int q : taken)
            EXPECT_TRUE(index.RemoveEntry(q, 0)) << c.name << ", " << q;
        for (int q = 1; q <= kDegree; ++q) {
            CContractionCost* const expected = taken.count(q) ? nullptr : &records[q - 1];
            EXPECT_EQ(index.Find(0, q), expected) << c.name << ", " << q;
            EXPECT_EQ(index.Find(q, 0), expected) << c.name << ", " << q;
        }
        // The list stays packed: what is left can be taken out and added again.
        for (int q = 1; q <= kDegree; ++q) {
            if (!taken.count(q)) {
                EXPECT_TRUE(index.Remove(0, q)) << c.name << ", " << q;
            }
        }
        for (int q : taken)
            index.Insert(&records[q - 1]);
        for (int q = 1; q <= kDegree; ++q)
            EXPECT_EQ(index.Find(0, q), taken.count(q) ? &records[q - 1] : nullptr) << c.name << ", " << q;
    }
}

TEST(ReducerTest, CollapseAlongAnEdgeMovesTheKeptTextureCoordinate) {
    UVMesh const grid = UVGrid();
    Reduction reduction(MakeUVObject(grid));
    ASSERT_TRUE(reduction->SetOptimizeMode(kOptimizeUVW, true));
    ASSERT_TRUE(reduction->InitOptimization(false));
    CContractionCost pair = PairAtMiddle(1, 4);
    // The inner edge 1-4 has two faces; the centre goes into the bottom middle.
    EXPECT_EQ(reduction->ReplacePointInFaceList(4, 1, &pair), 2);
    CChannel const* channel = reduction->GetChannels()->GetChannelByIndex(0, kChannelUVW, false);
    auto const& uvs = *static_cast<CUVWPointList const*>(channel->GetPointList());
    EXPECT_FLOAT_EQ(uvs[1].u, 0.5f);
    EXPECT_FLOAT_EQ(uvs[1].v, 0.25f);
    int cornersAtKept = 0;
    reduction->GetFaceList()->ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        int m = 0;
        int const* uv = channel->GetFaceList()->GetFaceIndexes(face, m);
        for (unsigned int j = 0; j < count; ++j) {
            EXPECT_NE(indexes[j], 4);
            if (indexes[j] == 1) {
                ++cornersAtKept;
                EXPECT_EQ(uv[j], 1) << "face " << face;
            }
        }
    });
    EXPECT_EQ(cornersAtKept, 5);
    // The border edge 1-2 now has one face.
    pair.m_second = 2;
    pair.SetFlags(1, kPlaceFirst, 0);
    EXPECT_EQ(reduction->ReplacePointInFaceList(2, 1, &pair), 1);
    EXPECT_EQ(reduction->GetRemovedFacesNumber(), 3);
}

// A texture coordinate that corners name but that carries the no-face mark
// (as a file may hold it) goes with the preparation's clean, and the
// corners that named it are left past the end of the values. A collapse
// through such a corner neither reads nor moves a value for it.
TEST(ReducerTest, CollapseThroughACornerPastTheValuesLeavesTheValuesAlone) {
    UVMesh const grid = UVGrid();
    C3DObject* plain = MakeUVObject(grid);
    CChannel* source = plain->GetChannels()->GetChannelByIndex(0, kChannelUVW, false);
    source->GetPointList()->GetPt(8).m_flags |= kPointNoFace;
    Reduction reduction(plain);
    ASSERT_TRUE(reduction->SetOptimizeMode(kOptimizeUVW, true));
    ASSERT_TRUE(reduction->InitOptimization(false));
    CChannel const* channel = reduction->GetChannels()->GetChannelByIndex(0, kChannelUVW, false);
    auto const& uvs = *static_cast<CUVWPointList const*>(channel->GetPointList());
    ASSERT_EQ(uvs.GetCount(), 8);
    std::vector<CUVWPoint> before;
    for (int i = 0; i < uvs.GetCount(); ++i)
        before.push_back(uvs[i]);
    // The top border edge 7-8, at its middle: without a value at 8 there is
    // nothing to interpolate, and the value at 7 stays.
    CContractionCost const pair = PairAtMiddle(7, 8);
    EXPECT_EQ(reduction->ReplacePointInFaceList(8, 7, &pair), 1);
    ASSERT_EQ(uvs.GetCount(), 8);
    for (int i = 0; i < uvs.GetCount(); ++i) {
        EXPECT_EQ(uvs[i].u, before[size_t(i)].u) << i;
        EXPECT_EQ(uvs[i].v, before[size_t(i)].v) << i;
    }
    // Face 4-5-8 now ends at 7, its texture corner still past the values.
    int m = 0;
    int const* corners = reduction->GetFaceList()->GetFaceIndexes(6, m);
    ASSERT_EQ(m, 3);
    EXPECT_EQ(corners[2], 7);
    EXPECT_EQ(channel->GetFaceList()->GetFaceIndexes(6, m)[2], 8);
}

TEST(ReducerTest, ClosedSphereReducesToTheTargetWithoutDamage) {
    Mesh const sphere = Icosphere(6);
    ASSERT_EQ(sphere.faces.size(), 81920u);
    Reduction reduction(sphere);
    reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
    unsigned int const removed = reduction.Run(0.1);
    int const removable = reduction->GetInitialRemovableFacesNumber();
    ASSERT_EQ(removable, 81920);
    int const target = int(removable * 0.1);
    auto const triangles = ActiveTriangles(*reduction.object);
    EXPECT_TRUE(int(triangles.size()) == target || int(triangles.size()) == target - 1) << triangles.size();
    EXPECT_EQ(removed, unsigned(removable - int(triangles.size())));
    EXPECT_EQ(MostFacesOnAnEdge(triangles), 2);
    EXPECT_EQ(InwardFaces(*reduction.object), 0);
    C3DObject* reference = mesh_testing::MakeObject(sphere);
    EXPECT_LT(GeomCompare(reduction.object, reference, kMeshCompareHausdorff, 1.0, kCompareFlags, 7), 1e-3);
    DeleteMe(reference);
}

TEST(ReducerTest, StepsAndRestartsGiveTheSameMeshAsOneCall) {
    Mesh const sphere = Icosphere(3);
    Reduction once(sphere), stepped(sphere);
    once->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
    stepped->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
    once.Run(0.25);
    EXPECT_GT(stepped.Run(0.5), 0u);
    unsigned int const reached = stepped.Run(0.25);
    EXPECT_GT(reached, 0u);
    EXPECT_EQ(Snapshot(*stepped.object), Snapshot(*once.object));
    // The same count again: nothing to do.
    EXPECT_EQ(stepped.Run(0.25), 0u);
    int const faces = int(ActiveTriangles(*stepped.object).size());
    EXPECT_EQ(stepped.Run(double(faces), 0), 0u);
    // A larger target starts again from the initial mesh.
    Reduction half(sphere);
    half->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
    half.Run(0.5);
    EXPECT_GT(stepped.Run(0.5), 0u);
    EXPECT_EQ(Snapshot(*stepped.object), Snapshot(*half.object));
}

// Whatever ran before, a request ends where a fresh run of it on the initial
// mesh ends. A count run left the last ratio at 1, as did a restart (the
// rebuilt working copy reset it after the run had set it), and a later ratio
// run below its target was taken as done: 40 faces by count, then 0.5, stayed
// at 40 faces. A request that drops the reduction leaves nothing removed.
TEST(ReducerTest, LaterRequestsEndWhereAFreshRunEnds) {
    Mesh const sphere = Icosphere(3);
    struct Request {
        double value;
        unsigned int flags;
    };
    struct Case {
        std::vector<Request> before;
        Request last;
    };
    Request const count40{40.0, 0}, half{0.5, kOptimizeByRatio}, whole{1.0, kOptimizeByRatio};
    Case const cases[] = {
        {{count40}, half},
        {{count40}, whole},
        {{{0.25, kOptimizeByRatio}, {0.4, kOptimizeByRatio}}, half},
        {{{0.25, kOptimizeByRatio}}, whole},
        {{{0.0, kOptimizeByRatio}}, whole},
        {{{0.25, kOptimizeByRatio | kOptimizePoints}}, {1.0, kOptimizeByRatio | kOptimizePoints}},
    };
    for (Case const& c : cases) {
        std::string const name = std::to_string(c.before.size()) + " run(s), then " + std::to_string(c.last.value);
        Reduction fresh(sphere), later(sphere);
        fresh->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        later->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        for (Request const& r : c.before)
            later.Run(r.value, r.flags);
        unsigned int const expected = fresh.Run(c.last.value, c.last.flags);
        EXPECT_EQ(later.Run(c.last.value, c.last.flags), expected) << name;
        EXPECT_EQ(later->GetRemovedFacesNumber(), fresh->GetRemovedFacesNumber()) << name;
        EXPECT_EQ(later->GetRemovedPointsNumber(), fresh->GetRemovedPointsNumber()) << name;
        if (expected > 0) {
            EXPECT_TRUE(Snapshot(*later.object) == Snapshot(*fresh.object)) << name;
        }
    }
}

TEST(ReducerTest, TetrahedronAsFarAsPossibleKeepsOnePair) {
    Mesh tetra;
    tetra.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    tetra.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    Reduction reduction(tetra);
    reduction.Run(0.0);
    EXPECT_EQ(reduction->GetHeap().GetSize(), 1u);
}

// Closed meshes get their border marks without the edge graph: they must be
// the marks the edge graph gives, as open meshes still get them.
TEST(ReducerTest, BorderMarksOfThePreparedMeshAreThoseOfTheEdgeGraph) {
    Mesh tetra;
    tetra.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    tetra.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    Mesh pair = tetra;  // a second tetrahedron on the edge 0-1: four faces there
    pair.points.push_back({0.5f, -1.0f, -1.0f});
    pair.points.push_back({0.5f, 0.0f, -1.0f});
    pair.faces.push_back({0, 1, 4});
    pair.faces.push_back({0, 4, 5});
    pair.faces.push_back({1, 5, 4});
    pair.faces.push_back({0, 5, 1});
    Mesh opened = Icosphere(1);  // one face short: a triangular hole
    opened.faces.pop_back();
    Mesh fin = tetra;  // a closed mesh with a third face on the edge 0-1
    fin.points.push_back({0.5f, -1.0f, 0.0f});
    fin.faces.push_back({0, 1, 4});
    std::pair<char const*, Mesh> const meshes[] = {{"icosphere", Icosphere(2)}, {"tetrahedron", tetra},
                                                   {"two tetrahedra on an edge", pair}, {"open sphere", opened},
                                                   {"fin", fin}, {"grid", mesh_testing::Square(4, 3)}};
    unsigned int const marks = kPointBorder | kPointInnerEdge | kPointNearBorder | kPoint2DCorner;
    for (auto const& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        C3DObject* plain = mesh_testing::MakeObject(mesh);
        C3DFaceList& faces = *plain->GetFaceList();
        C3DPointList& expected = *plain->GetPointList();
        CGeomInfo context(plain);
        faces.InitEdgeToFaceGraph(&context);
        expected.SetBorderPointsStatus(*faces.GetEdgeGraph(), true);
        expected.Set2DCornerPointsStatus(*faces.GetEdgeGraph(), 1.3089969389957472);
        faces.DeleteEdgeToFaceGraph();
        Reduction reduction(mesh);
        reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        ASSERT_TRUE(reduction->InitOptimization(true));
        C3DPointList const& prepared = *reduction->GetInitialPointList();
        ASSERT_EQ(prepared.GetCount(), expected.GetCount());
        for (int i = 0; i < expected.GetCount(); ++i)
            EXPECT_EQ(prepared[i].m_flags & marks, expected[i].m_flags & marks) << "point " << i;
        DeleteMe(plain);
    }
}

TEST(ReducerTest, FrozenBorderOfAnOpenGridStaysBitForBit) {
    Mesh const grid = mesh_testing::Square(12, 9);
    Reduction reduction(grid);
    reduction->SetOptimizeMode(kOptimizeBorderKeep, true);
    ASSERT_GT(reduction.Run(0.2), 0u);
    C3DPointList const& before = *reduction->GetInitialPointList();
    C3DPointList const& after = *reduction->GetPointList();
    int border = 0;
    for (int i = 0; i < before.GetCount(); ++i) {
        if (!(before[i].m_flags & kPointBorder))
            continue;
        ++border;
        EXPECT_FALSE(after[i].m_flags & kPointNoFace) << i;
        EXPECT_EQ(std::memcmp(&before[i].x, &after[i].x, 3 * sizeof(float)), 0) << i;
    }
    EXPECT_EQ(border, 2 * (12 + 9));
    EXPECT_EQ(MostFacesOnAnEdge(ActiveTriangles(*reduction.object)), 2);
}

// A collapse of an edge inside the surface whose two ends lie on borders
// pinches the surface there; across a band it cuts the band in two. With
// border points free to slide along their border (0x10), a band four cells
// wide came apart in 12 pieces at half its faces and lost a third of its
// length at a tenth.
TEST(ReducerTest, NarrowBandStaysInOnePieceWithoutPinches) {
    Mesh band = mesh_testing::Square(200, 4);
    for (auto& p : band.points)
        p = C3DTPoint<float>(10.0f * p.x, 0.2f * p.y, 0.02f * std::sin(200.0f * p.x));
    struct Case {
        uint64_t mode;
        double ratio;
    } const cases[] = {{kOptimizeBorderSoft, 0.5},
                       {kOptimizeBorderSoft, 0.1},
                       {kOptimizeBorderSoft | kOptimizeShapeCheck | kOptimizeFlipCheck, 0.1},
                       {uint64_t(kOptimizeDefaultSceneMode), 0.02}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << std::dec << " at " << c.ratio);
        Reduction reduction(band);
        reduction->SetOptimizeMode(c.mode, true);
        ASSERT_GT(reduction.Run(c.ratio), 0u);
        auto const triangles = ActiveTriangles(*reduction.object);
        std::map<int, int> parent;
        std::function<int(int)> const root = [&](int p) { return parent[p] == p ? p : parent[p] = root(parent[p]); };
        std::map<int, std::set<int> > neighbours;
        std::map<int, int> fan;
        for (auto const& t : triangles)
            for (int j : t) {
                parent.emplace(j, j);
                ++fan[j];
                for (int k : t)
                    if (k != j)
                        neighbours[j].insert(k);
            }
        for (auto const& t : triangles)
            parent[root(t[1])] = parent[root(t[2])] = root(t[0]);
        std::set<int> pieces;
        for (auto const& t : triangles)
            pieces.insert(root(t[0]));
        EXPECT_EQ(pieces.size(), 1u);
        // A fan with one gap has one neighbour more than faces; a pinch has two gaps.
        int pinches = 0;
        for (auto const& [point, around] : neighbours)
            pinches += int(around.size()) > fan[point] + 1;
        EXPECT_EQ(pinches, 0);
        EXPECT_EQ(MostFacesOnAnEdge(triangles), 2);
    }
}

// Open pieces lose points that no face holds any more as they shrink: a
// point target counts them, so the pieces stop at the points asked for
// instead of vanishing.
TEST(ReducerTest, PointTargetCountsPointsLeftWithoutFaces) {
    Mesh pieces;
    for (int copy = 0; copy < 8; ++copy) {
        Mesh const piece = mesh_testing::Square(3, 2);
        int const base = int(pieces.points.size());
        for (auto const& p : piece.points)
            pieces.points.emplace_back(p.x + 2.0f * float(copy), p.y + 0.1f * p.x * p.x, 0.05f * float(copy % 3) * p.y);
        for (auto face : piece.faces) {
            for (int& corner : face)
                corner += base;
            pieces.faces.push_back(face);
        }
    }
    for (int target : {60, 30, 16, 4}) {
        SCOPED_TRACE(target);
        Reduction reduction(pieces);
        int const before = UsedPointCount(ActiveTriangles(*reduction.object));
        unsigned int const removed = reduction.Run(target, kOptimizePoints);
        int const after = UsedPointCount(ActiveTriangles(*reduction.object));
        EXPECT_EQ(int(removed), before - after);
        // One collapse takes at most a triangle's three points.
        EXPECT_LE(after, target);
        EXPECT_GE(after, target - 2);
    }
}

// A sphere whose radius is near the largest float: the middle of two ends,
// the optimum and the widened box overflow to infinity, which moved points
// there when the sphere was reduced as far as it goes or to ten points.
TEST(ReducerTest, PointsNearTheFloatLimitStayFinite) {
    Mesh sphere = Icosphere(2);
    for (auto& p : sphere.points)
        p = C3DTPoint<float>(3e38f * p.x, 3e38f * p.y, 3e38f * p.z);
    struct Case {
        double value;
        unsigned int flags;
    } const cases[] = {{0.0, kOptimizeByRatio}, {10.0, kOptimizePoints}, {0.1, kOptimizeByRatio}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " flags " << c.flags);
        Reduction reduction(sphere);
        reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        ASSERT_GT(reduction.Run(c.value, c.flags), 0u);
        auto const triangles = ActiveTriangles(*reduction.object);
        ASSERT_FALSE(triangles.empty());
        C3DPointList const& points = *reduction.object->GetPointList();
        for (auto const& t : triangles)
            for (int j : t)
                ASSERT_TRUE(std::isfinite(points[j].x) && std::isfinite(points[j].y) && std::isfinite(points[j].z))
                    << "point " << j;
    }
}

// Pages of a book: triangles (0, 1, p) all on the edge (0, 1), each with
// two border edges. Collapsing that edge takes every page at once; past 64
// pages its ends were not seen as border points, and at 0.99 of the faces
// a book of 100 or 300 pages lost them all.
TEST(ReducerTest, EdgeHeldByManyPagesIsNotCollapsed) {
    for (int pages : {10, 100, 300}) {
        SCOPED_TRACE(pages);
        Mesh book;
        book.points = {C3DTPoint<float>(0.0f, 0.0f, 0.0f), C3DTPoint<float>(0.0f, 0.0f, 1.0f)};
        for (int p = 0; p < pages; ++p) {
            double const angle = 6.283185307179586 * p / pages;
            book.points.emplace_back(float(std::cos(angle)), float(std::sin(angle)), 0.5f);
            book.faces.push_back({0, 1, 2 + p});
        }
        for (double ratio : {0.99, 0.5}) {
            Reduction reduction(book);
            reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
            reduction.Run(ratio);
            auto const triangles = ActiveTriangles(*reduction.object);
            EXPECT_GE(int(triangles.size()), int(pages * ratio)) << ratio;
            EXPECT_LE(int(triangles.size()), int(pages * ratio) + 1) << ratio;
        }
    }
}

// Slivers with two corners at one place (as at the tip of a cone whose ring
// was never welded) survive the cleaning and go only with the quadrics: the
// ratio holds for the faces and points left, not for those counted before.
TEST(ReducerTest, RatioHoldsForWhatIsLeftAfterSliversGo) {
    Mesh sphere = Icosphere(2);
    int const faces = int(sphere.faces.size()), points = int(sphere.points.size());
    for (int i = 0; i < 40; ++i) {
        int const base = int(sphere.points.size());
        C3DTPoint<float> const p(3.0f + float(i), 0.5f * float(i % 3), 0.0f);
        sphere.points.insert(sphere.points.end(), {p, p, C3DTPoint<float>(p.x, p.y + 1.0f, 0.0f)});
        sphere.faces.push_back({base, base + 1, base + 2});
    }
    struct Row {
        unsigned int flags;
        int before;
    } const rows[] = {{kOptimizeByRatio, faces}, {kOptimizeByRatio | kOptimizePoints, points}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.flags);
        Reduction reduction(sphere);
        reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        EXPECT_GT(reduction.Run(0.5, row.flags), 0u);
        auto const triangles = ActiveTriangles(*reduction.object);
        int const left = (row.flags & kOptimizePoints) ? UsedPointCount(triangles) : int(triangles.size());
        EXPECT_LE(left, row.before / 2);
        EXPECT_GE(left, row.before / 2 - 2);
    }
}

TEST(ReducerTest, MirroredMeshStaysSymmetric) {
    // A bumpy sphere whose bumps depend on x only through x^2.
    Mesh sphere = Icosphere(3);
    for (auto& p : sphere.points) {
        double const r = 1.0 + 0.1 * std::sin(3.0 * p.y) * std::cos(2.0 * p.z) + 0.2 * double(p.x) * p.x;
        p = C3DTPoint<float>(float(p.x * r), float(p.y * r), float(p.z * r));
    }
    // The same with a flat sliver on three points of its own numbered first:
    // the quadrics step cleans it away, and the points after it move down.
    Mesh withSliver = sphere;
    for (auto& face : withSliver.faces)
        for (int& i : face)
            i += 3;
    withSliver.points.insert(withSliver.points.begin(), {{-0.2f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.2f, 0.0f, 0.0f}});
    withSliver.faces.insert(withSliver.faces.begin(), {0, 1, 2});
    for (Mesh const* mesh : {&sphere, &withSliver}) {
        SCOPED_TRACE(mesh == &sphere ? "sphere" : "with a sliver");
        Reduction reduction(*mesh);
        reduction->SetOptimizeMode(uint64_t(kOptimizeSymmetryX | 0x20), true);
        ASSERT_NE(reduction->GetOptimizeMode() & kOptimizeSymmetryX, 0u);
        unsigned int const removed = reduction.Run(0.4);
        ASSERT_GT(removed, 200u);
        C3DPointList const& points = *reduction->GetPointList();
        std::vector<C3DTPoint<float> > used;
        for (auto const& t : ActiveTriangles(*reduction.object))
            for (int j : t)
                used.push_back(points[j]);
        for (auto const& p : used) {
            double best = 1e9;
            for (auto const& q : used)
                best = std::min(best,
                                std::fabs(double(p.x) + q.x) + std::fabs(double(p.y) - q.y) + std::fabs(double(p.z) - q.z));
            ASSERT_LT(best, 1e-5) << p.x << ' ' << p.y << ' ' << p.z;
        }
    }
}

TEST(ReducerTest, MirroredCollapseLeavesKeptPointsInPlace) {
    // Selected points (point flag 0x1) on one side only: a collapse on the
    // other side whose kept point mirrors a selected one is mirrored onto
    // that selected point, which the mode keeps.
    Mesh sphere = Icosphere(3);
    for (auto& p : sphere.points) {
        double const r = 1.0 + 0.1 * std::sin(3.0 * p.y) * std::cos(2.0 * p.z) + 0.2 * double(p.x) * p.x;
        p = C3DTPoint<float>(float(p.x * r), float(p.y * r), float(p.z * r));
    }
    C3DObject* plain = mesh_testing::MakeObject(sphere);
    C3DPointList& marked = *plain->GetPointList();
    std::vector<int> selected;
    for (int i = 0; i < marked.GetCount(); ++i)
        if (marked[i].x < -0.1f && marked[i].y > 0.0f) {
            marked[i].m_flags |= 0x1;
            selected.push_back(i);
        }
    ASSERT_GT(selected.size(), 20u);
    Reduction reduction(plain);
    reduction->SetOptimizeMode(uint64_t(kOptimizeSymmetryX | kOptimizeKeepSelected), true);
    ASSERT_GT(reduction.Run(0.3), 200u);
    C3DPointList const& points = *reduction->GetPointList();
    for (int i : selected) {
        C3DTPoint<float> const& was = sphere.points[size_t(i)];
        EXPECT_TRUE(points[i].x == was.x && points[i].y == was.y && points[i].z == was.z)
            << "point " << i << " moved from " << was.x << ' ' << was.y << ' ' << was.z << " to " << points[i].x << ' '
            << points[i].y << ' ' << points[i].z;
    }
}

// Under the corner rule (0x10000000) a corner stays in the mesh: the
// collapse of the edge facing it must not take its last face. The right
// angle of a lone right triangle is a corner and its other two points may
// go: collapsing them took the triangle and left the corner to be cleaned
// away with the points no face holds. A grid beside them still shrinks.
TEST(ReducerTest, KeptCornersKeepAFace) {
    Mesh mesh;
    mesh.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 0, 0}, {4, 0, 0}, {3, 1.5f, 0}};
    mesh.faces = {{0, 1, 2}, {3, 4, 5}};
    Mesh const grid = mesh_testing::Square(6, 6);
    for (auto const& p : grid.points)
        mesh.points.emplace_back(p.x + 6.0f, p.y, 0.0f);
    for (auto face : grid.faces) {
        for (int& corner : face)
            corner += 6;
        mesh.faces.push_back(face);
    }
    // The right angles and the grid's four corners.
    std::vector<int> const expected = {0, 3, 6, 12, 48, 54};
    for (double ratio : {0.5, 0.0}) {
        SCOPED_TRACE(ratio);
        Reduction reduction(mesh);
        reduction->SetOptimizeMode(uint64_t(0xC00020 | kOptimizeCornerKeep), true);
        reduction.Run(ratio);
        auto const triangles = ActiveTriangles(*reduction.object);
        EXPECT_LE(triangles.size(), mesh.faces.size() / 2);
        std::set<int> used;
        for (auto const& t : triangles)
            used.insert(t.begin(), t.end());
        C3DPointList const& points = *reduction->GetPointList();
        std::vector<int> corners;
        for (int i = 0; i < points.GetCount(); ++i)
            if (points[i].m_flags & (kPoint3DCorner | kPoint2DCorner))
                corners.push_back(i);
        ASSERT_EQ(corners, expected);
        for (int i : corners)
            EXPECT_EQ(used.count(i), 1u) << "corner " << i << " lost its faces";
    }
}

TEST(ReducerTest, LivePairsAreTheEdgesOfTheWorkingMeshInTheIndexAndTheHeap) {
    // Each collapse takes the pairs of both ends out of the index and the
    // heap together (a mirrored collapse also finds the pair of its two ends
    // still live) and costs the kept point's new ones: after any step, the
    // heap holds exactly the pairs the index finds, one per edge. The
    // polygon of 500 corners is cut into a fan whose centre collapses (its
    // pairs are then found through one read of its list, not a search each).
    Mesh mirrored = Icosphere(3);
    for (auto& p : mirrored.points) {
        double const r = 1.0 + 0.1 * std::sin(3.0 * p.y) * std::cos(2.0 * p.z) + 0.2 * double(p.x) * p.x;
        p = C3DTPoint<float>(float(p.x * r), float(p.y * r), float(p.z * r));
    }
    Mesh polygon;
    polygon.faces.emplace_back();
    for (int i = 0; i < 500; ++i) {
        polygon.points.emplace_back(float(std::cos(i * 0.012566370614359173)), float(std::sin(i * 0.012566370614359173)),
                                    0.0f);
        polygon.faces[0].push_back(i);
    }
    struct {
        char const* name;
        uint64_t mode;
        Mesh const& mesh;
    } const rows[] = {
        {"default scene mode", uint64_t(kOptimizeDefaultSceneMode), mirrored},
        {"mirrored across x", uint64_t(kOptimizeSymmetryX | 0x20), mirrored},
        {"fixed ends", uint64_t(kOptimizeFixedEnds | 0x20), mirrored},
        {"polygon of 500 corners", uint64_t(kOptimizeDefaultSceneMode), polygon},
        {"polygon of 500 corners, no mode", 0, polygon},
    };
    for (auto const& row : rows) {
        Reduction reduction(row.mesh);
        reduction->SetOptimizeMode(row.mode, true);
        for (double const ratio : {0.7, 0.4, 0.15}) {
            ASSERT_GT(reduction.Run(ratio), 0u) << row.name << ' ' << ratio;
            CPairIndex const& index = reduction->PairIndex();
            CostHeap const& heap = reduction->GetHeap();
            std::set<std::pair<int, int> > edges;
            reduction->GetWorkingFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
                for (unsigned int j = 0; j < count; ++j)
                    edges.insert(std::minmax(indexes[j], indexes[(j + 1) % count]));
            });
            // The pairs all lie in the object's pair array: one word per slot.
            EXPECT_TRUE(heap.HasPackedSlots()) << row.name;
            std::set<CContractionCost const*> inHeap;
            for (unsigned int i = 1; i <= heap.GetSize(); ++i) {
                CContractionCost* const pair = heap.GetAt(i);
                ASSERT_EQ(pair->m_heapSlot, i) << row.name << ' ' << ratio;
                ASSERT_TRUE(edges.count({pair->m_first, pair->m_second})) << row.name << ' ' << pair->m_first << '-'
                                                                         << pair->m_second;
                ASSERT_EQ(index.Find(pair->m_first, pair->m_second), pair) << row.name;
                ASSERT_EQ(index.Find(pair->m_second, pair->m_first), pair) << row.name;
                inHeap.insert(pair);
            }
            size_t live = 0;
            for (auto const& edge : edges) {
                CContractionCost const* const pair = index.Find(edge.first, edge.second);
                EXPECT_EQ(index.Find(edge.second, edge.first), pair) << row.name;
                if (!pair)
                    continue;
                ++live;
                EXPECT_TRUE(inHeap.count(pair)) << row.name << ' ' << edge.first << '-' << edge.second;
            }
            EXPECT_EQ(live, inHeap.size()) << row.name << ' ' << ratio;
        }
    }
}

// The collapse check read plainly from the face lists of both ends: every
// neighbour k and r have in common lies on a face holding both, and no
// triangle (k, b, c) meets a triangle (r, b, c).
bool PlainKeepsEdgesManifold(C3DFaceList const& faces, int kept, int removed) {
    auto const around = [&](int point) {
        std::vector<std::vector<int> > out;
        int count = 0;
        int const* list = faces.GetFacesConnectedToPoint(point, count);
        for (int i = 0; i < count; ++i) {
            int n = 0;
            int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(list[i]), n);
            out.emplace_back(corners, corners + n);
        }
        return out;
    };
    auto const holds = [](std::vector<int> const& face, int point) {
        return std::find(face.begin(), face.end(), point) != face.end();
    };
    auto const keptFaces = around(kept), removedFaces = around(removed);
    for (auto const& face : keptFaces)
        for (int const b : face) {
            if (b == kept || b == removed)
                continue;
            bool neighbourOfRemoved = false, shared = false;
            for (auto const& other : removedFaces)
                if (holds(other, b)) {
                    neighbourOfRemoved = true;
                    shared = shared || holds(other, kept);
                }
            if (neighbourOfRemoved && !shared)
                return false;
        }
    for (auto const& face : keptFaces) {
        if (face.size() != 3 || holds(face, removed))
            continue;
        for (auto const& other : removedFaces) {
            if (other.size() != 3 || holds(other, kept))
                continue;
            int matches = 0;
            for (int const b : face)
                matches += b != kept && holds(other, b);
            if (matches == 2)
                return false;
        }
    }
    // An inner edge between two border points.
    auto const onBorder = [&](std::vector<std::vector<int> > const& fan, int point) {
        for (auto const& face : fan)
            if (face.size() != 3)
                return false;
        for (auto const& face : fan)
            for (int const b : face) {
                int holding = 0;
                for (auto const& other : fan)
                    holding += b != point && holds(other, b);
                if (holding == 1)
                    return true;
            }
        return false;
    };
    int shared = 0;
    for (auto const& face : removedFaces)
        shared += holds(face, kept);
    if (shared >= 2 && onBorder(keptFaces, kept) && onBorder(removedFaces, removed))
        return false;
    return true;
}

// Triangles of three distinct random corners, after a fan of the given size
// around point 0: shared edges, doubles and non-manifold edges.
Mesh TriangleSoup(std::mt19937& random, int points, int triangles, int fan) {
    Mesh mesh;
    for (int i = 0; i < points; ++i)
        mesh.points.emplace_back(float(std::cos(i * 0.7)), float(std::sin(i * 1.3)), float(i % 5) * 0.25f);
    for (int i = 0; i < fan; ++i)
        mesh.faces.push_back({0, 1 + i, 1 + (i + 1) % fan});
    std::uniform_int_distribution<int> pick(0, points - 1);
    while (int(mesh.faces.size()) < fan + triangles) {
        int const a = pick(random), b = pick(random), c = pick(random);
        if (a != b && b != c && a != c)
            mesh.faces.push_back({a, b, c});
    }
    return mesh;
}

// A mesh to probe, reduced this far first (1: only prepared).
struct ProbeRow {
    char const* name;
    Mesh mesh;
    double ratio;
};

// Calls check(reduction, name) on each row's reduction object once it is ready.
template <class F>
void ProbeRows(std::vector<ProbeRow> const& rows, F check) {
    for (auto const& row : rows) {
        Reduction reduction(row.mesh);
        reduction->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
        if (row.ratio < 1.0)
            ASSERT_GT(reduction.Run(row.ratio), 0u) << row.name;
        else
            ASSERT_TRUE(reduction->InitOptimization(false)) << row.name;
        check(reduction, row.name);
    }
}

TEST(ReducerTest, CollapseCheckMatchesAPlainReadOfTheFaceLists) {
    // The check sums the removed point's faces up once around ordinary fans
    // and reads them face by face around large ones, where it counts the
    // neighbours in a table to tell a border; both must answer as the plain
    // read does, on a reduced sphere (mostly allowed collapses), on triangle
    // soups with shared edges, doubles and a fan of 70 faces, and on fans of
    // 100 faces whose centre lies inside, on a border (one face taken out)
    // and among other triangles.
    std::mt19937 random(29);
    auto const soup = [&](int points, int triangles, int fan) { return TriangleSoup(random, points, triangles, fan); };
    Mesh openFan = soup(101, 0, 100);
    openFan.faces.erase(openFan.faces.begin() + 40);
    Mesh bumpy = Icosphere(2);
    for (auto& p : bumpy.points) {
        double const r = 1.0 + 0.1 * std::sin(5.0 * p.x) * std::cos(3.0 * p.y);
        p = C3DTPoint<float>(float(p.x * r), float(p.y * r), float(p.z * r));
    }
    std::vector<ProbeRow> const rows = {
        {"reduced sphere", bumpy, 0.3},
        {"small soup", soup(12, 14, 0), 1.0},
        {"larger soup", soup(30, 36, 0), 1.0},
        {"fan with a soup", soup(75, 40, 70), 1.0},
        {"closed fan", soup(101, 0, 100), 1.0},
        {"open fan", openFan, 1.0},
        {"large fan with a soup", soup(110, 30, 100), 1.0},
    };
    ProbeRows(rows, [](Reduction& reduction, char const* name) {
        C3DFaceList const& faces = *reduction->GetWorkingFaceList();
        int const points = reduction->GetWorkingPointList()->GetCount();
        int allowed = 0, refused = 0;
        for (int kept = 0; kept < points; ++kept)
            for (int removed = 0; removed < points; ++removed) {
                if (kept == removed)
                    continue;
                bool const expected = PlainKeepsEdgesManifold(faces, kept, removed);
                ASSERT_EQ(reduction->KeepsEdgesManifold(kept, removed), expected)
                    << name << " keeping " << kept << " removing " << removed;
                (expected ? allowed : refused) += 1;
            }
        EXPECT_GT(allowed, 0) << name;
        EXPECT_GT(refused, 0) << name;
    });
}

// The quality class of a collapse in the default mode (shape and flip
// checks) as the rules read, with the library's compactness and a plain unit
// normal ((1, 0, 0) when null), over the faces around exactly one end in the
// order the object's own query gives them.
int PlainPairQuality(ReducerProbe& object, int kept, int removed, C3DTPoint<float> const& position) {
    C3DFaceList const& faces = *object.GetWorkingFaceList();
    C3DPointList const& points = *object.GetWorkingPointList();
    if (!PlainKeepsEdgesManifold(faces, kept, removed))
        return 3;
    int count = 0;
    unsigned int const* list =
        faces.GetFacesConnectedToPoints(object.FaceHelper(), kept, removed, kConnectionSymmetric, count);
    if (count == 0 || !list)
        return 1;
    std::vector<unsigned int> const around(list, list + count);
    C3DTBBox<float> const& box = object.ExpandedBox();
    for (int axis = 0; axis < 3; ++axis)
        if (position[axis] < box.minimum[axis] || position[axis] > box.maximum[axis])
            return 3;
    auto const normal = [](C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c) {
        C3DTVector<float> n = (b - a).Cross(c - a);
        if (n.IsNull())
            return C3DTVector<float>(1.0f, 0.0f, 0.0f);
        n.Normalize();
        return n;
    };
    double sumBefore = 0.0, sumAfter = 0.0;
    for (int f = 0; f < count; ++f) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(around[static_cast<size_t>(f)], n);
        if (n != 3)
            continue;
        C3DTPoint<float> before[3], after[3];
        for (int j = 0; j < 3; ++j) {
            before[j] = points[corners[j]];
            after[j] = (corners[j] == kept || corners[j] == removed) ? position : before[j];
        }
        double const k = GetCompacityFactor(before[0], before[1], before[2]);
        C3DTVector<float> was = normal(before[0], before[1], before[2]);
        if (k < 1e-6) {
            int m = 0;
            int const* next = faces.GetFaceIndexes(around[static_cast<size_t>((f + 1) % count)], m);
            if (m >= 3)
                was = normal(points[next[0]], points[next[1]], points[next[2]]);
        }
        if (was.Dot(normal(after[0], after[1], after[2])) <= 0.0)
            return 3;
        double const kAfter = GetCompacityFactor(after[0], after[1], after[2]);
        sumBefore += k;
        sumAfter += kAfter;
        if (k > 1e-6 && kAfter / k < 0.2)
            return 2;
    }
    return sumAfter / sumBefore < 0.5 ? 2 : 1;
}

TEST(ReducerTest, QualityCheckMatchesThePlainTriangleMeasures) {
    // The check measures each triangle once for its compactness and its
    // normal; every class must be the one the plain measures give, for
    // collapses to the middle, onto either end and past the kept end (flips
    // and spoilt triangles), on a reduced sphere, a soup and a fan with a
    // triangle too thin for a normal of its own.
    std::mt19937 random(31);
    Mesh bumpy = Icosphere(2);
    for (auto& p : bumpy.points) {
        double const r = 1.0 + 0.1 * std::sin(5.0 * p.x) * std::cos(3.0 * p.y);
        p = C3DTPoint<float>(float(p.x * r), float(p.y * r), float(p.z * r));
    }
    Mesh thin;
    thin.points = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f},
                   {0.0f, -1.0f, 0.0f}, {0.5f, -1e-7f, 0.0f}, {0.3f, 0.3f, 0.4f}};
    thin.faces = {{0, 1, 5}, {0, 5, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}, {5, 1, 6}, {2, 5, 6}};
    std::vector<ProbeRow> const rows = {
        {"reduced sphere", bumpy, 0.3},
        {"soup", TriangleSoup(random, 30, 36, 0), 1.0},
        {"fan with a thin triangle", thin, 1.0},
    };
    ProbeRows(rows, [](Reduction& reduction, char const* name) {
        C3DPointList const& points = *reduction->GetWorkingPointList();
        std::set<std::pair<int, int> > edges;
        reduction->GetWorkingFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
            for (unsigned int j = 0; j < count; ++j)
                edges.insert(std::minmax(indexes[j], indexes[(j + 1) % count]));
        });
        int classes[4] = {};
        for (auto const& edge : edges)
            for (int const kept : {edge.first, edge.second}) {
                int const removed = kept == edge.first ? edge.second : edge.first;
                C3DTPoint<float> const& k = points[kept];
                C3DTPoint<float> const& r = points[removed];
                C3DTPoint<float> const positions[] = {
                    C3DTPoint<float>((k.x + r.x) * 0.5f, (k.y + r.y) * 0.5f, (k.z + r.z) * 0.5f), k, r,
                    C3DTPoint<float>(k.x + 0.9f * (k.x - r.x), k.y + 0.9f * (k.y - r.y), k.z + 0.9f * (k.z - r.z))};
                for (C3DTPoint<float> const& position : positions) {
                    int const expected = PlainPairQuality(*reduction.object, kept, removed, position);
                    auto& working = *static_cast<CExtPointList*>(reduction->GetWorkingPointList());
                    ASSERT_EQ(reduction->VerifyPairQuality(working, *reduction->GetWorkingFaceList(), nullptr, kept,
                                                           removed, position),
                              expected)
                        << name << " keeping " << kept << " removing " << removed;
                    ++classes[expected];
                }
            }
        EXPECT_GT(classes[1], 0) << name;
        EXPECT_GT(classes[3], 0) << name;
    });
}

TEST(ReducerTest, PairsAroundMatchAPlainReadOfTheFaceLists) {
    // The walk lists each neighbour once, at its first corner in graph
    // order, when the fan has at most 64 faces, and every corner as it comes
    // around larger fans; faces of more than three corners are left out. Point
    // indexes 64 apart share a bit of the walk's filter: the soups have more
    // than 64 points.
    std::mt19937 random(31);
    auto const soup = [&](int points, int triangles, int fan) { return TriangleSoup(random, points, triangles, fan); };
    std::vector<ProbeRow> const rows = {
        {"reduced sphere", Icosphere(2), 0.3},
        {"soup over 64 points", soup(140, 400, 0), 1.0},
        {"fan of 70 with a soup", soup(150, 300, 70), 1.0},
    };
    ProbeRows(rows, [](Reduction& reduction, char const* name) {
        C3DFaceList const& faces = *reduction->GetWorkingFaceList();
        int const points = reduction->GetWorkingPointList()->GetCount();
        int repeats = 0;
        for (int point = 0; point < points; ++point) {
            int around = 0;
            int const* aroundFaces = faces.GetFacesConnectedToPoint(point, around);
            std::vector<int> expected;
            std::vector<int> met;
            for (int i = 0; i < around; ++i) {
                int n = 0;
                int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(aroundFaces[i]), n);
                for (int j = 0; n <= 3 && j < n; ++j) {
                    int const b = corners[j];
                    if (b == point)
                        continue;
                    bool const again = std::find(met.begin(), met.end(), b) != met.end();
                    repeats += again;
                    if (again && around <= 64)
                        continue;
                    met.push_back(b);
                    expected.push_back(std::min(point, b));
                    expected.push_back(std::max(point, b));
                }
            }
            ASSERT_EQ(reduction->PairsAround(point), expected) << name << " around " << point;
        }
        EXPECT_GT(repeats, 0) << name;
    });
}

TEST(ReducerTest, RecordedCellsFollowEachCollapse) {
    Reduction reduction(Icosphere(2));
    reduction->SetRecordContractions(true);
    unsigned int const removed = reduction.Run(0.5, kOptimizeByRatio | kOptimizePoints);
    EXPECT_GT(removed, 50u);
    CTrackContractions* track = reduction->GetTrackContractions();
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetContractionsNbr(), removed);
    C3DFaceList const& faces = *reduction->GetFaceList();
    for (unsigned int c = 0; c < track->GetContractionsNbr(); ++c) {
        CTrackEdgeContraction* edge = track->GetEdgeContraction(c);
        ASSERT_EQ(edge->GetKind(), unsigned(kTrackEdgeContraction));
        int stage = 0;  // invalid faces, then faces with their channel cells
        int invalid = 0;
        for (CTrackInfo* cell = track->GetFirstCell(edge); cell; cell = track->GetNextCell(cell)) {
            unsigned int const kind = cell->GetKind();
            if (kind == kTrackInvalidFace) {
                EXPECT_EQ(stage, 0) << "collapse " << c;
                ++invalid;
                auto const* face = reinterpret_cast<CTrackInvalidFace*>(cell);
                EXPECT_FALSE(faces.IsFaceActive(face->m_index));
            } else if (kind == kTrackFace) {
                stage = 1;
                EXPECT_TRUE(cell->GetState() >= 1 && cell->GetState() <= 4);
            } else {
                ADD_FAILURE() << "unexpected kind " << kind;
            }
        }
        EXPECT_EQ(invalid, 2) << "collapse " << c;  // an inner edge of a closed mesh
    }
    // The record reloads to the same collapses.
    unsigned long size = 0;
    unsigned char* data = track->GetData(size);
    CTrackContractions copy;
    ASSERT_TRUE(copy.InitFromData(data, size));
    EXPECT_EQ(copy.GetContractionsNbr(), track->GetContractionsNbr());
}

TEST(ReducerTest, SeamsAndMaterialFrontierSurviveTheReduction) {
    UVMesh const source = TwoMaterialSphere(24, 32);
    Reduction reduction(MakeUVObject(source));
    reduction->SetOptimizeMode(uint64_t(0x1C10DA0), true);
    EXPECT_EQ(reduction->GetOptimizeMode() & 0xDA0, 0xDA0u);
    ASSERT_GT(reduction.Run(0.3), 0u);
    auto const triangles = ActiveTriangles(*reduction.object);
    EXPECT_LT(triangles.size(), source.mesh.faces.size() / 2);
    EXPECT_EQ(MostFacesOnAnEdge(triangles), 2);
    EXPECT_EQ(InwardFaces(*reduction.object), 0);
    // Points between the two materials stay on the equator, and only there.
    C3DFaceList const& faces = *reduction->GetFaceList();
    C3DPointList const& points = *reduction->GetPointList();
    std::map<int, std::set<unsigned int> > materialsAt;
    faces.ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        for (unsigned int j = 0; j < count; ++j)
            materialsAt[indexes[j]].insert(faces.GetFrontMaterial(face));
    });
    int frontier = 0;
    for (auto const& [point, materials] : materialsAt) {
        bool const wasFrontier = reduction->GetInitialPointList()->GetAt(point).m_flags & kPointSeveralMaterials;
        EXPECT_EQ(materials.size() == 2, wasFrontier) << point;
        if (materials.size() == 2) {
            ++frontier;
            EXPECT_NEAR(points[point].z, 0.0f, 1e-5) << point;
        }
    }
    EXPECT_GT(frontier, 3);
    EXPECT_GT(CheckSeamsStayOpen(*reduction.object), 3);
}

// A seam mode chosen after the object was prepared under a mode without it
// (a host that binds the scene first and sets the options after) marks the
// seams as one chosen before the preparation does: the same reduction.
TEST(ReducerTest, SeamModeChosenAfterPreparationMarksTheSeams) {
    UVMesh const source = TwoMaterialSphere(24, 32);
    Reduction chosenFirst(MakeUVObject(source));
    chosenFirst->SetOptimizeMode(uint64_t(0x1C10DA0), true);
    Reduction chosenLater(MakeUVObject(source));
    chosenLater->SetOptimizeMode(uint64_t(kOptimizeDefaultSceneMode), true);
    ASSERT_TRUE(chosenLater->InitOptimization(true));
    chosenLater->SetOptimizeMode(uint64_t(0x1C10DA0), true);
    ASSERT_EQ(chosenLater->GetOptimizeMode(), chosenFirst->GetOptimizeMode());
    ASSERT_GT(chosenFirst.Run(0.3), 0u);
    ASSERT_GT(chosenLater.Run(0.3), 0u);
    EXPECT_EQ(CheckSeamsStayOpen(*chosenLater.object), CheckSeamsStayOpen(*chosenFirst.object));
    EXPECT_GT(CheckSeamsStayOpen(*chosenLater.object), 3);
    EXPECT_TRUE(Snapshot(*chosenLater.object) == Snapshot(*chosenFirst.object)) << "the two reductions differ";
}

TEST(ReducerTest, CorpusCowKeepsItsTextureSeams) {
    UVMesh spot;
    if (!std::ifstream(std::string(TRELMOR_CORPUS_DIR) + "/obj/spot.obj"))
        GTEST_SKIP() << "corpus file not present";
    ASSERT_TRUE(ReadObjWithUVs(std::string(TRELMOR_CORPUS_DIR) + "/obj/spot.obj", spot));
    C3DObject* reference = mesh_testing::MakeObject(spot.mesh);
    Reduction reduction(MakeUVObject(spot));
    reduction->SetOptimizeMode(uint64_t(0x1C10DA0), true);
    ASSERT_GT(reduction.Run(0.2), 0u);
    auto const triangles = ActiveTriangles(*reduction.object);
    EXPECT_LT(triangles.size(), spot.mesh.faces.size() / 3);
    EXPECT_EQ(MostFacesOnAnEdge(triangles), 2);
    EXPECT_GT(CheckSeamsStayOpen(*reduction.object), 10);
    EXPECT_LT(GeomCompare(reduction.object, reference, kMeshCompareHausdorff, 1.0, kCompareFlags, 7), 0.02);
    DeleteMe(reference);
}

// Block allocations with a size in [low, high] fail: the record's three
// growth tries do, the reducer's other blocks do not.
struct BlocksInRangeFail {
    static inline uint64_t low = 0, high = 0;
    static inline int failed = 0;
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (kind == kMemMalloc && size >= low && size <= high) {
            ++failed;
            return nullptr;
        }
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* pointer, uint64_t size) { return std::realloc(pointer, size); }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }
    BlocksInRangeFail(uint64_t from, uint64_t to) {
        low = from;
        high = to;
        failed = 0;
        memoryCallbackNotify = MemoryCallbacks{Allocate, Reallocate, Release};
    }
    ~BlocksInRangeFail() { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
};

TEST(ReducerTest, RecordThatCannotGrowEndsTheReductionWithNothing) {
    Reduction reduction(Icosphere(3));
    reduction->SetRecordContractions(true);
    ASSERT_TRUE(reduction->InitOptimization(false));
    ASSERT_NE(reduction->GetTrackContractions(), nullptr);
    // The record starts with 56 bytes for each of a third of the pairs and
    // grows by 40, 20 or 10 %.
    uint64_t const capacity = 56 * (reduction->GetHeap().GetSize() / 3);
    bool cancelled = false;
    unsigned int removed = 1;
    {
        BlocksInRangeFail failing(capacity + capacity / 20, capacity + capacity / 2);
        removed = reduction->Optimize(0.0, cancelled, kOptimizeByRatio);
        EXPECT_GE(BlocksInRangeFail::failed, 3);
    }
    EXPECT_EQ(removed, 0u);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(reduction->GetTrackContractions(), nullptr);
    EXPECT_FALSE(reduction->IsExtFlagSet(C3DExtObject::kExtWorkingCopyReady));
    // The next call starts again from the initial mesh and records in full.
    EXPECT_GT(reduction.Run(0.5), 0u);
    ASSERT_NE(reduction->GetTrackContractions(), nullptr);
    EXPECT_GT(reduction->GetTrackContractions()->GetContractionsNbr(), 100u);
}

// Under a host allocator without a reallocation (blocks the C library's
// realloc would reject) the reducer reuses its edge tables' blocks by copies
// into the host's own and ends exactly as with the C library: the same
// faces, points and contraction record.
TEST(ReducerTest, HostWithoutReallocationGivesTheSameReduction) {
    struct Row {
        char const* name;
        std::function<C3DObject*()> make;
        uint64_t mode;  // 0: the default
        double ratio;
    };
    Row const rows[] = {
        {"closed sphere", [] { return mesh_testing::MakeObject(Icosphere(3)); }, 0, 0.5},
        {"open grid", [] { return mesh_testing::MakeObject(mesh_testing::Square(12, 9)); }, 0, 0.3},
        {"seamed sphere", [] { return MakeUVObject(TwoMaterialSphere(12, 16)); }, 0x1C10DA0, 0.3},
    };
    struct Outcome {
        unsigned int removed;
        std::string snapshot;
        std::vector<unsigned char> record;
    };
    auto const reduce = [](Row const& row) {
        Reduction reduction(row.make());
        if (row.mode)
            reduction->SetOptimizeMode(row.mode, true);
        reduction->SetRecordContractions(true);
        Outcome outcome;
        outcome.removed = reduction.Run(row.ratio);
        outcome.snapshot = Snapshot(*reduction.object);
        unsigned long size = 0;
        CTrackContractions const* record = reduction->GetTrackContractions();
        unsigned char const* data = record ? record->GetData(size) : nullptr;
        if (data)
            outcome.record.assign(data, data + size);
        return outcome;
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome const plain = reduce(row);
        ASSERT_GT(plain.removed, 0u);
        ASSERT_FALSE(plain.record.empty());
        Outcome hosted;
        {
            HostWithoutReallocation host;
            hosted = reduce(row);
        }
        EXPECT_EQ(HostWithoutReallocation::live, 0) << "every block of the host goes back to it";
        EXPECT_EQ(hosted.removed, plain.removed);
        EXPECT_EQ(hosted.snapshot, plain.snapshot);
        EXPECT_EQ(hosted.record, plain.record);
    }
}

TEST(ReducerTest, QuadsAreCutIntoTheWorkingCopy) {
    Mesh quads;
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 5; ++i)
            quads.points.emplace_back(float(i), float(j), float((i * j) % 3) * 0.1f);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 5; ++i)
            quads.faces.push_back({j * 6 + i, j * 6 + i + 1, (j + 1) * 6 + i + 1, (j + 1) * 6 + i});
    Reduction reduction(quads);
    reduction->SetOptimizeExtMode(0x1, false);
    reduction->SetOptimizeMode(kOptimizeBorderKeep, true);
    ASSERT_TRUE(reduction->InitOptimization(false));
    EXPECT_FALSE(reduction->IsExtFlagSet(C3DExtObject::kExtTrianglesOnly));
    EXPECT_EQ(ActiveTriangles(*reduction.object).size(), 40u);
    // One bit per quad; the quads along the border have a reducible corner
    // only when they touch an inner point, which every quad here does.
    uint32_t bits = 0;
    ASSERT_TRUE(reduction->GetCustomData().GetBinary(0x54524441, &bits, 4));
    EXPECT_EQ(bits, (1u << 20) - 1);
    // No pair joins two frozen border points.
    C3DPointList const& points = *reduction->GetPointList();
    for (unsigned int i = 1; i <= reduction->GetHeap().GetSize(); ++i) {
        CContractionCost const* pair = reduction->GetHeap().GetAt(i);
        EXPECT_TRUE((points[pair->m_first].m_flags & kReducible) || (points[pair->m_second].m_flags & kReducible));
    }
    EXPECT_EQ(reduction->GetInitialRemovablePointsNumber(), 4 * 3);
}

TEST(ReducerTest, MalformedInputEndsCleanly) {
    std::vector<std::pair<char const*, Mesh> > meshes;
    meshes.push_back({"empty", Mesh()});
    Mesh collinear;
    collinear.points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    collinear.faces = {{0, 1, 2}, {1, 2, 3}, {0, 2, 3}};
    meshes.push_back({"collinear", collinear});
    Mesh nan = mesh_testing::Square(4, 4);
    nan.points[7].y = std::nanf("");
    nan.points[12].z = INFINITY;
    meshes.push_back({"not a number", nan});
    Mesh fin = mesh_testing::Square(3, 3);
    // Three faces on the edge 0-1.
    int const extra = int(fin.points.size());
    fin.points.emplace_back(0.5f, -0.5f, 0.5f);
    fin.points.emplace_back(0.5f, 0.5f, 0.7f);
    fin.faces.push_back({0, 1, extra});
    fin.faces.push_back({1, 0, extra + 1});
    meshes.push_back({"three faces per edge", fin});
    for (unsigned int seed = 1; seed <= 4; ++seed)
        meshes.push_back({"soup", mesh_testing::Soup(200, 0.3, seed)});
    uint64_t const modes[] = {kOptimizeDefaultSceneMode, 0x1C10DA0, 0x2200040, 0x8100010, 0x1000000};
    for (auto const& [name, mesh] : meshes) {
        for (double value : {0.5, 0.0}) {
            for (uint64_t mode : modes) {
                SCOPED_TRACE(mode);
                Reduction reduction(mesh);
                reduction->SetOptimizeMode(mode, true);
                reduction.Run(value);
                auto const triangles = ActiveTriangles(*reduction.object);
                C3DPointList const& points = *reduction->GetPointList();
                for (auto const& t : triangles)
                    for (int j : t) {
                        ASSERT_GE(j, 0) << name;
                        ASSERT_LT(j, points.GetCount()) << name;
                        EXPECT_TRUE(std::isfinite(points[j].x) && std::isfinite(points[j].y) && std::isfinite(points[j].z))
                            << name;
                    }
                if (std::string(name) != "three faces per edge") {
                    EXPECT_LE(MostFacesOnAnEdge(triangles), 2) << name;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
