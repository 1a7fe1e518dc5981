// Face connectivity: the point-to-face and edge-to-face graphs against
// hand-written tables, their lifetime by use count, the neighbourhood
// queries, the graph edits and the connected-group walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "3DModule/ChannelFaceList.h"
#include "3DModule/FaceList.h"
#include "ExpectInvalidArg.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::Faces;
using facelist_testing::Fill;
using facelist_testing::SetPointCount;
using facelist_testing::Sorted;

// A face list over a point list of the given size, with a context on both.
struct Mesh {
    Mesh(Faces const& faces, int points) : context(&list, &pointList) {
        Fill(list, faces);
        SetPointCount(pointList, points);
    }
    CUVWFaceList list;
    C3DPointList pointList;
    CGeomInfo context;
};

// Sorted faces of a point, of an edge in the graph, of an edge in a map.
std::vector<int> PointFaces(CFaceList const& list, int point) {
    int count = 0;
    int const* faces = list.GetFacesConnectedToPoint(point, count);
    return Sorted(faces, count);
}
std::vector<int> MapFaces(CEdgeFaceMap const& map, C3DEdge const& edge) {
    int count = 0;
    int const* faces = map.Lookup(edge, count);
    return Sorted(faces, count);
}

using PointTable = std::map<int, std::vector<int> >;
using EdgeTable = std::map<std::pair<int, int>, std::vector<int> >;

TEST(FaceGraphTest, GraphsMatchHandWrittenTables) {
    struct Row {
        char const* what;
        Faces faces;
        unsigned int degenerate;  // face flagged 0x1, or none
        int points;
        PointTable pointFaces;
        EdgeTable edgeFaces;
    } const rows[] = {
        {"two triangles sharing an edge", {{0, 1, 2}, {2, 1, 3}}, 99, 4,
         {{0, {0}}, {1, {0, 1}}, {2, {0, 1}}, {3, {1}}},
         {{{0, 1}, {0}}, {{1, 2}, {0, 1}}, {{0, 2}, {0}}, {{1, 3}, {1}}, {{2, 3}, {1}}}},
        {"fan around point 0", {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}, 99, 5,
         {{0, {0, 1, 2}}, {1, {0}}, {2, {0, 1}}, {3, {1, 2}}, {4, {2}}},
         {{{0, 1}, {0}}, {{1, 2}, {0}}, {{0, 2}, {0, 1}}, {{2, 3}, {1}}, {{0, 3}, {1, 2}}, {{3, 4}, {2}},
          {{0, 4}, {2}}}},
        {"non-manifold edge (0, 1)", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, 99, 5,
         {{0, {0, 1, 2}}, {1, {0, 1, 2}}, {2, {0}}, {3, {1}}, {4, {2}}},
         {{{0, 1}, {0, 1, 2}}, {{1, 2}, {0}}, {{0, 2}, {0}}, {{0, 3}, {1}}, {{1, 3}, {1}}, {{1, 4}, {2}},
          {{0, 4}, {2}}}},
        {"degenerate face skipped", {{0, 1, 2}, {1, 1, 3}}, 1, 4,
         {{0, {0}}, {1, {0}}, {2, {0}}, {3, {}}},
         {{{0, 1}, {0}}, {{1, 2}, {0}}, {{0, 2}, {0}}, {{1, 3}, {}}, {{1, 1}, {}}}},
        {"indexes outside the points skipped", {{0, 1, 2}, {2, 1, 7}}, 99, 4,
         {{0, {0}}, {1, {0, 1}}, {2, {0, 1}}, {3, {}}},
         {{{1, 2}, {0, 1}}, {{1, 7}, {}}, {{2, 7}, {}}}},
    };
    for (Row const& row : rows) {
        Mesh mesh(row.faces, row.points);
        if (row.degenerate != 99)
            mesh.list.SetFacesFlags(row.degenerate, row.degenerate + 1, kFaceDegenerate, true);
        EXPECT_EQ(mesh.list.InitPointToFaceGraph(&mesh.context), 1u);
        EXPECT_EQ(mesh.list.InitEdgeToFaceGraph(&mesh.context), 1u);
        for (auto const& [point, faces] : row.pointFaces) {
            int count = 0;
            int const* found = mesh.list.GetFacesConnectedToPoint(point, count);
            EXPECT_EQ(Sorted(found, count), faces) << row.what << ", point " << point;
        }
        for (auto const& [edge, faces] : row.edgeFaces) {
            int count = 0;
            int const* found = mesh.list.GetFacesConnectedToEdge(C3DEdge(edge.second, edge.first), count);
            EXPECT_EQ(Sorted(found, count), faces) << row.what << ", edge " << edge.first << "-" << edge.second;
        }
        if (row.degenerate == 99 && std::string(row.what).find("outside") == std::string::npos) {
            EXPECT_EQ(mesh.list.GetEdgeGraph()->GetKeyCount(), row.edgeFaces.size()) << row.what;
        }
    }
}

// Writers number edges in the graph's key order, so the order is kept
// exactly: every (edge, face) pair goes once into a pair set sized for two
// edges per face, the keys are numbered by their first pair in the set's
// slot order, the key table is sized for the key count and filled in that
// order, and each key's faces follow the slot order. Quads and triangles
// make the pair set grow; shuffled faces with repeated corners and indexes
// outside the points are skipped or merged as the graph does.
TEST(FaceGraphTest, EdgeKeysFollowTheSlotOrderOfTheirFirstPair) {
    auto grid = [](int n, bool quads) {
        Faces faces;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                int const a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
                if (quads)
                    faces.push_back({a, b, c, d});
                else
                    faces.insert(faces.end(), {{a, b, c}, {a, c, d}});
            }
        return faces;
    };
    std::mt19937 random(5);
    Faces mixed;
    for (int f = 0; f < 600; ++f) {
        std::vector<int> face(3 + random() % 6);
        for (int& p : face) p = static_cast<int>(random() % 210) - 3;
        mixed.push_back(face);
    }
    struct Row {
        char const* what;
        Faces faces;
        int points;
    } const rows[] = {
        {"quad grid", grid(40, true), 41 * 41},
        {"triangle grid", grid(30, false), 31 * 31},
        {"mixed faces", mixed, 200},
    };
    using Pair = SingleCollectorEntry<C3DEdge, int>;
    for (Row const& row : rows) {
        Mesh mesh(row.faces, row.points);
        mesh.list.InitEdgeToFaceGraph(&mesh.context);
        CHashTable<Pair> pairSet;
        pairSet.InitHashTable(2 * static_cast<unsigned int>(row.faces.size()));
        for (size_t f = 0; f < row.faces.size(); ++f) {
            std::vector<int> const& face = row.faces[f];
            for (size_t j = 0; j < face.size(); ++j) {
                C3DEdge const edge(face[j], face[(j + 1) % face.size()]);
                if (edge.first >= 0 && edge.second < row.points)
                    pairSet.Insert({edge, static_cast<int>(f)});
            }
        }
        CXArray<Pair> pairs;
        pairSet.CopyTo(pairs);
        std::vector<C3DEdge> keyOrder;
        std::map<std::pair<int, int>, std::vector<int> > facesOfKey;
        for (int i = 0; i < pairs.GetSize(); ++i) {
            std::vector<int>& faces = facesOfKey[{pairs[i].key.first, pairs[i].key.second}];
            if (faces.empty())
                keyOrder.push_back(pairs[i].key);
            faces.push_back(pairs[i].value);
        }
        CHashMap<C3DEdge, C3DEdge const&, unsigned int> expected;
        expected.InitHashTable(static_cast<unsigned int>(keyOrder.size()));
        for (size_t k = 0; k < keyOrder.size(); ++k) expected.Insert(keyOrder[k], static_cast<unsigned int>(k));

        CEdgeFaceMap const& graph = *mesh.list.GetEdgeGraph();
        ASSERT_EQ(graph.GetKeyCount(), expected.GetCount()) << row.what;
        unsigned int pos = graph.GetKeys().GetFirstPos();
        for (unsigned int want = expected.GetFirstPos(); want != kHashNoPosition;) {
            C3DEdge edge, wantEdge;
            unsigned int entry = 0, wantEntry = 0;
            expected.GetNext(want, wantEdge, wantEntry);
            ASSERT_NE(pos, kHashNoPosition) << row.what;
            graph.GetKeys().GetNext(pos, edge, entry);
            ASSERT_TRUE(edge == wantEdge && entry == wantEntry) << row.what << ", entry " << wantEntry;
            int count = 0;
            int const* faces = graph.GetValues().GetEntry(entry, count);
            EXPECT_EQ(std::vector<int>(faces, faces + count), (facesOfKey[{edge.first, edge.second}]))
                << row.what << ", edge " << edge.first << "-" << edge.second;
        }
    }
}

// Faces of 1 to 24 corners (small ones and those past the look-back limit)
// with repeated corners and indexes outside the points: each point lists, in
// face order, every face holding it, once.
TEST(FaceGraphTest, PointGraphListsEachFaceOnceInFaceOrder) {
    std::mt19937 random(7);
    int const points = 12;
    std::uniform_int_distribution<int> corner(-1, points + 1), size(1, 24);
    Faces faces(400);
    for (auto& face : faces) {
        face.resize(static_cast<size_t>(size(random)));
        for (int& index : face)
            index = corner(random);
    }
    Mesh mesh(faces, points);
    mesh.list.InitPointToFaceGraph(&mesh.context);
    for (int point = 0; point < points; ++point) {
        std::vector<int> want;
        for (size_t f = 0; f < faces.size(); ++f)
            if (std::find(faces[f].begin(), faces[f].end(), point) != faces[f].end())
                want.push_back(static_cast<int>(f));
        int count = 0;
        int const* found = mesh.list.GetFacesConnectedToPoint(point, count);
        EXPECT_EQ(std::vector<int>(found, found + count), want) << "point " << point;
    }
}

TEST(FaceGraphTest, UseCountsKeepGraphsUntilTheLastRelease) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    EXPECT_EQ(mesh.list.InitPointToFaceGraph(&mesh.context), 1u);
    EXPECT_EQ(mesh.list.InitPointToFaceGraph(&mesh.context), 2u);
    EXPECT_EQ(mesh.list.DeletePointToFaceGraph(), 1u);
    EXPECT_NE(mesh.list.GetPointGraph(), nullptr);
    EXPECT_TRUE(mesh.list.HasPointToFaceGraph());
    EXPECT_EQ(mesh.list.DeletePointToFaceGraph(), 0u);
    EXPECT_EQ(mesh.list.GetPointGraph(), nullptr);
    EXPECT_EQ(mesh.list.DeletePointToFaceGraph(), 0u);
}

TEST(FaceGraphTest, DetachedGraphGoesToACopyOverAsManyPoints) {
    Faces const faces = {{0, 1, 2}, {2, 1, 3}, {3, 4, 2}};
    // Detaching drops a use; only the last one hands the graph over.
    Mesh source(faces, 5);
    source.list.InitPointToFaceGraph(&source.context);
    source.list.InitPointToFaceGraph(&source.context);
    EXPECT_EQ(source.list.DetachPointToFaceGraph(), nullptr);
    EXPECT_EQ(source.list.GetPointGraphUses(), 1u);
    CFaceIndexPool const* const built = source.list.GetPointGraph();
    CFaceIndexPool* const graph = source.list.DetachPointToFaceGraph();
    EXPECT_EQ(graph, built);
    EXPECT_EQ(source.list.GetPointGraph(), nullptr);
    EXPECT_EQ(source.list.GetPointGraphUses(), 0u);

    // A copy over as many points takes it; the lists are those of a build.
    Mesh copy(faces, 5);
    EXPECT_EQ(copy.list.AdoptPointToFaceGraph(graph, &copy.context), 1u);
    EXPECT_EQ(copy.list.GetPointGraph(), graph);
    Mesh fresh(faces, 5);
    fresh.list.InitPointToFaceGraph(&fresh.context);
    for (int point = 0; point < 5; ++point)
        EXPECT_EQ(PointFaces(copy.list, point), PointFaces(fresh.list, point)) << "point " << point;

    // Over another point count, or beside a graph in use, it is deleted
    // (ASan sees a leak otherwise) and the list builds or keeps its own.
    source.list.InitPointToFaceGraph(&source.context);
    Mesh wider(faces, 6);
    EXPECT_EQ(wider.list.AdoptPointToFaceGraph(source.list.DetachPointToFaceGraph(), &wider.context), 1u);
    int count = -1;
    wider.list.GetFacesConnectedToPoint(5, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PointFaces(wider.list, 2), (std::vector<int>{0, 1, 2}));
    source.list.InitPointToFaceGraph(&source.context);
    CFaceIndexPool const* const own = wider.list.GetPointGraph();
    EXPECT_EQ(wider.list.AdoptPointToFaceGraph(source.list.DetachPointToFaceGraph(), &wider.context), 2u);
    EXPECT_EQ(wider.list.GetPointGraph(), own);

    // Changed faces hand nothing over.
    source.list.InitPointToFaceGraph(&source.context);
    source.list.MarkChanged();
    EXPECT_EQ(source.list.DetachPointToFaceGraph(), nullptr);
    EXPECT_EQ(source.list.GetPointGraphUses(), 0u);
}

TEST(FaceGraphTest, ChangedFacesDropTheGraphsAndTheNextRequestRebuilds) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    mesh.list.InitPointToFaceGraph(&mesh.context);
    mesh.list.InitEdgeToFaceGraph(&mesh.context);
    mesh.list.SetFaceIndexes(1, std::vector<int>{0, 2, 3}.data(), 3);
    mesh.list.MarkChanged();
    EXPECT_TRUE(mesh.list.UpdateList(&mesh.context));
    EXPECT_EQ(mesh.list.GetPointGraph(), nullptr);
    EXPECT_EQ(mesh.list.GetEdgeGraph(), nullptr);
    EXPECT_EQ(mesh.list.GetPointGraphUses(), 1u);
    EXPECT_EQ(mesh.list.InitPointToFaceGraph(&mesh.context), 2u);
    EXPECT_EQ(PointFaces(mesh.list, 0), (std::vector<int>{0, 1}));
}

TEST(FaceGraphTest, PointWithMoreThanSixteenBitsOfFacesIsRefused) {
    Faces faces;
    for (int i = 0; i < 65536; ++i) faces.push_back({0, 1 + i % 3, 4});
    Mesh mesh(faces, 5);
    EXPECT_INVALID_ARG(mesh.list.CreatePointToFaceGraph(&mesh.context));
}

TEST(FaceGraphTest, FaceSetsOfTwoPointsCombine) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    mesh.list.InitPointToFaceGraph(&mesh.context);
    struct Row {
        int a, b;
        _ConnectionInfoType type;
        std::vector<int> faces;
    } const rows[] = {
        {1, 2, kConnectionIntersection, {0, 1}}, {1, 2, kConnectionAMinusB, {}}, {1, 2, kConnectionSymmetric, {}},
        {0, 3, kConnectionUnion, {0, 1}},        {1, 3, kConnectionAMinusB, {0}}, {0, 1, kConnectionBMinusA, {1}},
        {0, 3, kConnectionSymmetric, {0, 1}},    {0, 3, kConnectionIntersection, {}},
    };
    CFaceGraphHelper helper;
    for (Row const& row : rows) {
        int count = 0;
        unsigned int const* faces = mesh.list.GetFacesConnectedToPoints(helper, row.a, row.b, row.type, count);
        EXPECT_EQ(Sorted(faces, count), row.faces) << row.a << "," << row.b << " type " << row.type;
        EXPECT_EQ(faces == nullptr, row.faces.empty());
    }
    CIntHashSet output;
    EXPECT_EQ(mesh.list.GetFacesConnectedToPoints(output, 0, 3, static_cast<_ConnectionInfoType>(9), true), 0u);
}

TEST(FaceGraphTest, PointsAroundAPointAndAroundAnEdge) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    CFaceGraphHelper helper;
    int count = 0;
    EXPECT_EQ(mesh.list.GetPointsNeighbourg(helper, 1, count, kConnectionIntersection), nullptr);  // no graph yet
    mesh.list.InitPointToFaceGraph(&mesh.context);
    unsigned int const* points = mesh.list.GetPointsNeighbourg(helper, 1, count, kConnectionIntersection);
    EXPECT_EQ(Sorted(points, count), (std::vector<int>{0, 2, 3}));
    points = mesh.list.GetPointsNeighbourg(helper, 1, count, kConnectionAMinusB);
    EXPECT_EQ(Sorted(points, count), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(mesh.list.GetPointsNeighbourg(helper, 1, count, kConnectionUnion), nullptr);
    EXPECT_TRUE(mesh.list.IsPointNeighbourg(helper, 1, 3));
    EXPECT_FALSE(mesh.list.IsPointNeighbourg(helper, 0, 3));

    points = mesh.list.GetPointsConnectedToEdge(helper, 1, 2, count, false);
    EXPECT_EQ(Sorted(points, count), (std::vector<int>{0, 1, 2, 3}));
    points = mesh.list.GetPointsConnectedToEdge(helper, 1, 2, count, true);
    EXPECT_EQ(Sorted(points, count), (std::vector<int>{0, 3}));
    EXPECT_EQ(mesh.list.GetPointsConnectedToEdge(helper, 0, 3, count, false), nullptr);

    Mesh quad({{0, 1, 2, 3}}, 4);
    quad.list.InitPointToFaceGraph(&quad.context);
    points = quad.list.GetPointsNeighbourg(helper, 0, count, kConnectionUnion);
    EXPECT_EQ(Sorted(points, count), (std::vector<int>{2}));

    CIntHashSet joined;
    EXPECT_EQ(mesh.list.GetPointsConnectedToPoints(joined, 0, 3, kConnectionIntersection), 2u);  // 1 and 2
}

TEST(FaceGraphTest, EdgeExistenceIsolationAndFaceNeighbours) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}, {4, 5, 6}}, 7);
    EXPECT_FALSE(mesh.list.DoesEdgeExists(C3DEdge(1, 2), -1));
    mesh.list.InitPointToFaceGraph(&mesh.context);
    EXPECT_TRUE(mesh.list.DoesEdgeExists(C3DEdge(2, 1), -1));
    EXPECT_TRUE(mesh.list.DoesEdgeExists(C3DEdge(1, 3), 1));
    EXPECT_FALSE(mesh.list.DoesEdgeExists(C3DEdge(1, 3), 0));
    EXPECT_FALSE(mesh.list.DoesEdgeExists(C3DEdge(0, 3), -1));
    EXPECT_TRUE(mesh.list.IsIsolatedFace(2));
    EXPECT_FALSE(mesh.list.IsIsolatedFace(0));

    CIntHashSet neighbours;
    EXPECT_EQ(mesh.list.GetFacesNeighbourg(neighbours, 0, kConnectionIntersection, true), 2u);
    EXPECT_EQ(mesh.list.GetFacesNeighbourg(neighbours, 2, kConnectionUnion, true), 1u);
    EXPECT_EQ(mesh.list.GetFacesNeighbourg(neighbours, 0, kConnectionAMinusB, true), 0u);

    CIntHashSet connected;
    connected.Insert(0);
    connected.Insert(1);
    EXPECT_TRUE(mesh.list.AreFacesConnected(&mesh.context, connected));
    connected.Insert(2);
    EXPECT_FALSE(mesh.list.AreFacesConnected(&mesh.context, connected));
}

TEST(FaceGraphTest, BorderEdgesOfAFaceSetAndBorderFaces) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    CIntHashSet faces;
    faces.Insert(0);
    faces.Insert(1);
    CEdgeFaceMap border;
    mesh.list.GetEdgesOnBorder(border, faces);
    EdgeTable const expected{{{0, 1}, {0}}, {{0, 2}, {0}}, {{1, 3}, {1}}, {{2, 3}, {1}}};
    EXPECT_EQ(border.GetKeyCount(), expected.size());
    for (auto const& [edge, owners] : expected) {
        int count = 0;
        int const* found = border.Lookup(C3DEdge(edge.first, edge.second), count);
        EXPECT_EQ(Sorted(found, count), owners);
    }
    int count = 0;
    EXPECT_EQ(border.Lookup(C3DEdge(1, 2), count), nullptr);

    mesh.list.SetBorderFacesStatus();  // no edge graph: nothing
    EXPECT_EQ(mesh.list.GetNumberOfFaces(kFaceBorder, true), 0);
    Mesh strip({{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}}, 6);
    strip.list.InitEdgeToFaceGraph(&strip.context);
    strip.list.SetBorderFacesStatus();
    EXPECT_EQ(strip.list.GetNumberOfFaces(kFaceBorder, true), 4);
}

TEST(FaceGraphTest, GraphEditsMoveFacesBetweenPoints) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}}, 4);
    EXPECT_FALSE(mesh.list.GraphConnectFace(0, 1));  // no graph
    mesh.list.InitPointToFaceGraph(&mesh.context);
    EXPECT_TRUE(mesh.list.GraphConnectFace(0, 1));
    EXPECT_FALSE(mesh.list.GraphConnectFace(0, 1));
    EXPECT_TRUE(mesh.list.GraphDisconnectFace(0, 1));
    EXPECT_FALSE(mesh.list.GraphDisconnectFace(0, 1));

    EXPECT_EQ(mesh.list.GraphMergePointConnectivity(0, 3), 2u);
    int count = 0;
    EXPECT_EQ(PointFaces(mesh.list, 3), (std::vector<int>{0, 1}));
    EXPECT_EQ(mesh.list.GetFacesConnectedToPoint(0, count), nullptr);

    // Face 1 leaves points 1, 2 and 3, each of which keeps face 0; then face 0
    // leaves 1 and 2 without faces (point 0 lost it in the merge).
    EXPECT_EQ(mesh.list.GraphRemoveFaceReference(&mesh.context, 1, true), 0u);
    EXPECT_EQ(mesh.list.GraphRemoveFaceReference(&mesh.context, 0, true), 2u);
    EXPECT_EQ(mesh.pointList[1].m_flags & kPointNoFace, kPointNoFace);
    EXPECT_EQ(mesh.list.GraphRemoveFaceReference(&mesh.context, 7, true), 0u);
}

TEST(FaceGraphTest, OppositeEdgesOfTheTrianglesOnAnEdge) {
    Mesh mesh({{0, 1, 2}, {2, 1, 3}, {0, 2, 4}, {1, 3, 5}}, 6);
    mesh.list.InitPointToFaceGraph(&mesh.context);
    CFaceGraphHelper helper;
    CEdgeFaceMap output;
    // Around edge (1, 2): third points 0 and 3; edges (1, 0), (1, 3) with 0x1.
    EXPECT_EQ(mesh.list.GetFacesByOppositeEdges(helper, 1, 2, static_cast<_ConnectionInfoType>(0x1), output), 2u);
    int count = 0;
    EXPECT_EQ(MapFaces(output, C3DEdge(1, 3)), (std::vector<int>{1, 3}));
    // With 0x4 the faces on (1, 2) themselves stay out.
    mesh.list.GetFacesByOppositeEdges(helper, 1, 2, static_cast<_ConnectionInfoType>(0x5), output);
    EXPECT_EQ(MapFaces(output, C3DEdge(1, 3)), (std::vector<int>{3}));
    EXPECT_EQ(output.Lookup(C3DEdge(0, 1), count), nullptr);
    // Edges (2, t) with 0x2.
    mesh.list.GetFacesByOppositeEdges(helper, 1, 2, static_cast<_ConnectionInfoType>(0x2), output);
    EXPECT_EQ(MapFaces(output, C3DEdge(0, 2)), (std::vector<int>{0, 2}));
    EXPECT_EQ(mesh.list.GetFacesByOppositeEdges(helper, 0, 5, static_cast<_ConnectionInfoType>(0x3), output), 0u);
}

// Records the groups it is handed; optionally refuses every candidate.
class RecordingTagger : public CFaceTagger {
public:
    explicit RecordingTagger(bool isolate) : m_isolate(isolate) {}
    bool BelongToGroup(unsigned int, C3DEdge&, int* candidates, unsigned int count) override {
        return Refuse(candidates, count);
    }
    bool BelongToGroup(unsigned int, unsigned int, int* candidates, unsigned int count) override {
        return Refuse(candidates, count);
    }
    void ProcessGroup(int const* faces, unsigned int count) override {
        m_groups.emplace_back(faces, faces + count);
    }
    void EndProcess(unsigned int groups) override { m_ended = static_cast<int>(groups); }

    std::vector<std::vector<int> > m_groups;
    int m_ended = -1;

private:
    bool Refuse(int* candidates, unsigned int count) {
        if (m_isolate)
            for (unsigned int i = 0; i < count; ++i) candidates[i] = -1;
        return true;
    }
    bool m_isolate;
};

TEST(FaceGraphTest, TagFacesFindsSeparateParts) {
    struct Row {
        char const* what;
        bool byEdges;
        bool isolate;
        std::vector<std::vector<int> > groups;
    } const rows[] = {
        // Faces 0-1 share an edge, 1-2 only point 3, face 3 is apart, face 4 degenerate.
        {"by points", false, false, {{0, 1, 2}, {3}}},
        {"by edges", true, false, {{0, 1}, {2}, {3}}},
        {"every candidate refused", false, true, {{0}, {1}, {2}, {3}}},
    };
    for (Row const& row : rows) {
        Mesh mesh({{0, 1, 2}, {2, 1, 3}, {3, 4, 5}, {6, 7, 8}, {0, 0, 1}}, 9);
        mesh.list.SetFacesFlags(4, 5, kFaceDegenerate, true);
        RecordingTagger tagger(row.isolate);
        EXPECT_EQ(mesh.list.TagFaces(&mesh.context, tagger, row.byEdges), row.groups.size()) << row.what;
        EXPECT_EQ(tagger.m_groups, row.groups) << row.what;
        EXPECT_EQ(tagger.m_ended, static_cast<int>(row.groups.size()));
        EXPECT_EQ(tagger.m_faceList, &mesh.list);
        // The walk releases the graph use it took.
        EXPECT_EQ(mesh.list.GetPointGraphUses() + mesh.list.GetEdgeGraphUses(), 0u);
    }
    Mesh mesh({{0, 1, 2}}, 3);
    RecordingTagger tagger(false);
    EXPECT_EQ(mesh.list.TagFaces(nullptr, tagger, false), 0u);
}

// Refuses by rule, the same whatever the walk: candidate c is kept out of
// the group of face e when rejects(e, c), and the whole answer at (e, v) is
// false when declines(e, v). Counts every candidate it is offered.
struct RuleTagger : public CFaceTagger {
    static bool Rejects(unsigned int e, int c) { return (e * 7 + static_cast<unsigned int>(c)) % 5 == 0; }
    static bool Declines(unsigned int e, unsigned int v) { return (e + v) % 7 == 0; }

    explicit RuleTagger(bool refusing) : m_refusing(refusing) {}
    bool Answer(unsigned int e, unsigned int key, int* candidates, unsigned int count) {
        m_offered += count;
        if (!m_refusing)
            return true;
        for (unsigned int i = 0; i < count; ++i)
            if (Rejects(e, candidates[i]))
                candidates[i] = -1;
        return !Declines(e, key);
    }
    bool BelongToGroup(unsigned int e, C3DEdge& edge, int* candidates, unsigned int count) override {
        return Answer(e, static_cast<unsigned int>(edge.first + edge.second), candidates, count);
    }
    bool BelongToGroup(unsigned int e, unsigned int v, int* candidates, unsigned int count) override {
        return Answer(e, v, candidates, count);
    }
    void ProcessGroup(int const* faces, unsigned int count) override { m_groups.emplace_back(faces, faces + count); }

    bool m_refusing;
    size_t m_offered = 0;
    std::vector<std::vector<int> > m_groups;
};

// The group walk written out plainly, as it was first built: a face is
// marked when it is taken from the queue, and every face around it that is
// not marked yet is offered (and queued) again. The faces around a point or
// an edge come from the list's graphs, in their order.
std::vector<std::vector<int> > ReferenceGroups(Mesh& mesh, Faces const& faces, std::vector<bool> const& active,
                                               bool byEdges, bool refusing) {
    CFaceList& list = mesh.list;
    list.InitPointToFaceGraph(&mesh.context);
    list.InitEdgeToFaceGraph(&mesh.context);
    std::vector<bool> marked(faces.size(), false);
    std::vector<std::vector<int> > groups;
    for (size_t seed = 0; seed < faces.size(); ++seed) {
        if (marked[seed] || !active[seed])
            continue;
        std::vector<int> queue{int(seed)}, group;
        for (size_t q = 0; q < queue.size(); ++q) {
            unsigned int const e = unsigned(queue[q]);
            if (marked[e])
                continue;
            std::vector<int> const& f = faces[e];
            for (size_t j = 0; j < f.size(); ++j) {
                C3DEdge const edge(f[j], f[(j + 1) % f.size()]);
                int count = 0;
                int const* around =
                    byEdges ? list.GetFacesConnectedToEdge(edge, count) : list.GetFacesConnectedToPoint(f[j], count);
                std::vector<int> kept;
                for (int c = 0; c < count; ++c)
                    if (unsigned(around[c]) != e && !marked[size_t(around[c])])
                        kept.push_back(around[c]);
                if (kept.empty())
                    continue;
                unsigned int const key = byEdges ? unsigned(edge.first + edge.second) : unsigned(f[j]);
                if (refusing && RuleTagger::Declines(e, key))
                    continue;
                for (int c : kept)
                    if (!refusing || !RuleTagger::Rejects(e, c))
                        queue.push_back(c);
            }
            group.push_back(int(e));
            marked[e] = true;
        }
        groups.push_back(group);
    }
    list.DeleteEdgeToFaceGraph();
    list.DeletePointToFaceGraph();
    return groups;
}

// Faces of random corners among few points, so that many share points and
// edges; every eleventh face is flagged degenerate.
Faces RandomFaces(std::mt19937& random, int count, int points) {
    std::uniform_int_distribution<int> corner(0, points - 1), size(3, 4);
    Faces faces;
    while (int(faces.size()) < count) {
        std::vector<int> face;
        int const n = size(random);
        while (int(face.size()) < n) {
            int const p = corner(random);
            if (std::find(face.begin(), face.end(), p) == face.end())
                face.push_back(p);
        }
        faces.push_back(face);
    }
    return faces;
}

TEST(FaceGraphTest, TagFacesGroupsFacesAsThePlainWalkDoes) {
    std::mt19937 random(3);
    for (int run = 0; run < 24; ++run) {
        bool const byEdges = run % 2 == 1, refusing = run % 4 >= 2;
        int const points = run < 12 ? 12 : 40;
        Faces const faces = RandomFaces(random, 60, points);
        std::vector<bool> active(faces.size(), true);
        Mesh mesh(faces, points);
        for (size_t i = 0; i < faces.size(); i += 11) {
            active[i] = false;
            mesh.list.SetFacesFlags(unsigned(i), unsigned(i) + 1, kFaceDegenerate, true);
        }
        RuleTagger tagger(refusing);
        unsigned int const groups = mesh.list.TagFaces(&mesh.context, tagger, byEdges);
        std::vector<std::vector<int> > const expected = ReferenceGroups(mesh, faces, active, byEdges, refusing);
        EXPECT_EQ(groups, expected.size()) << "run " << run;
        ASSERT_EQ(tagger.m_groups, expected) << "run " << run;
    }
}

// The keys of a set in slot order.
std::vector<int> SlotOrder(CIntHashSet const& set) {
    std::vector<int> keys(set.GetCount());
    set.CopyKeys(keys.data());
    return keys;
}

// Random meshes of few and of many faces per point, one with a 300-face fan:
// the helper queries give the faces in the slot order of a set that saw the
// same queries (the order callers check and record faces in), and the
// helper's set grows exactly as that set does.
TEST(FaceGraphTest, HelperQueriesKeepTheSlotOrderOfTheirSet) {
    std::mt19937 random(5);
    for (int points : {40, 8, 0}) {
        Faces faces = RandomFaces(random, 60, points ? points : 20);
        if (points == 0)
            for (int i = 0; i < 300; ++i) faces.push_back({0, 20 + i, 21 + i});
        int const pointCount = points ? points : 321;
        Mesh mesh(faces, pointCount);
        mesh.list.InitPointToFaceGraph(&mesh.context);
        CFaceGraphHelper helper;
        CIntHashSet reference;
        reference.InitHashTable(23);
        std::uniform_int_distribution<int> point(0, std::min(pointCount, 40) - 1);
        for (int query = 0; query < 400; ++query) {
            int const a = point(random), b = query % 7 == 0 ? a : point(random);
            auto const type = static_cast<_ConnectionInfoType>(kConnectionUnion + query % 5);
            mesh.list.GetFacesConnectedToPoints(reference, a, b, type, true);
            int count = 0;
            unsigned int const* found = mesh.list.GetFacesConnectedToPoints(helper, a, b, type, count);
            ASSERT_EQ(std::vector<int>(found, found + count), SlotOrder(reference))
                << points << " points, " << a << "," << b << " type " << type;
            ASSERT_EQ(helper.m_set.GetTableSize(), reference.GetTableSize()) << points << " points, query " << query;
        }
        if (points != 40) {  // many faces per point: the set had to grow on the way
            EXPECT_GT(reference.GetTableSize(), 53u) << points << " points";
        }
    }
}

// Once one query around a point of 3,000 faces has grown the helper's set
// to thousands of slots, queries around ordinary points still give the
// faces in that set's slot order, without clearing and walking the set for
// each of them (the reducer asks a few per collapse, so a mesh with one such
// fan was reduced in time quadratic in the fan): the set keeps what the
// large query left in it.
TEST(FaceGraphTest, QueriesAfterALargeFanLeaveTheGrownSetAlone) {
    constexpr int kFan = 3000;
    Faces faces;
    for (int i = 0; i < kFan; ++i) faces.push_back({0, 1 + i, 1 + (i + 1) % kFan});
    Mesh mesh(faces, kFan + 1);
    mesh.list.InitPointToFaceGraph(&mesh.context);
    CFaceGraphHelper helper;
    int count = 0;
    ASSERT_NE(mesh.list.GetFacesConnectedToPoints(helper, 0, 1, kConnectionSymmetric, count), nullptr);
    unsigned int const grown = helper.m_set.GetTableSize();
    ASSERT_GT(grown, 2u * kFan);
    CIntHashSet reference;
    reference.InitHashTable(grown / 2 - 1);
    ASSERT_EQ(reference.GetTableSize(), grown);
    for (int a = 1; a < 40; ++a)
        for (int type = kConnectionUnion; type <= kConnectionSymmetric; ++type) {
            int const b = a % 3 == 0 ? a : a + 1 + a % 2;
            auto const connection = static_cast<_ConnectionInfoType>(type);
            mesh.list.GetFacesConnectedToPoints(reference, a, b, connection, true);
            unsigned int const* found = mesh.list.GetFacesConnectedToPoints(helper, a, b, connection, count);
            ASSERT_EQ(std::vector<int>(found, found + count), SlotOrder(reference)) << a << "," << b << " type " << type;
            ASSERT_EQ(helper.m_set.GetCount(), unsigned(kFan - 2)) << a << "," << b << " type " << type;
        }
    EXPECT_EQ(helper.m_set.GetTableSize(), grown);
}

TEST(FaceGraphTest, MergedPointListsKeepTheSlotOrderOfTheirSet) {
    std::mt19937 random(6);
    for (int points : {40, 8, 0}) {
        Faces faces = RandomFaces(random, 60, points ? points : 20);
        if (points == 0)
            for (int i = 0; i < 300; ++i) faces.push_back({i % 2, 20 + i, 21 + i});
        Mesh mesh(faces, points ? points : 321);
        mesh.list.InitPointToFaceGraph(&mesh.context);
        for (int step = 0; step < 6; ++step) {
            int const a = step, b = step + 1;
            int countA = 0, countB = 0;
            int const* facesA = mesh.list.GetFacesConnectedToPoint(a, countA);
            int const* facesB = mesh.list.GetFacesConnectedToPoint(b, countB);
            CIntHashSet reference;
            reference.InitHashTable(static_cast<unsigned int>(2 * countA + 2 * countB + 2));
            for (int i = 0; i < countA; ++i) reference.Insert(facesA[i]);
            for (int i = 0; i < countB; ++i) reference.Insert(facesB[i]);
            EXPECT_EQ(mesh.list.GraphMergePointConnectivity(a, b), reference.GetCount());
            int count = 0;
            int const* merged = mesh.list.GetFacesConnectedToPoint(b, count);
            EXPECT_EQ(std::vector<int>(merged, merged + count), SlotOrder(reference)) << points << " points, " << a;
            EXPECT_EQ(mesh.list.GetFacesConnectedToPoint(a, count), nullptr);
        }
    }
}

// A point shared by every face (the fan a triangulated n-gon makes): each
// face is offered to the group once, not once for every face before it.
TEST(FaceGraphTest, TagFacesOffersEachFaceOnceAroundASharedPoint) {
    constexpr int kFan = 3000;
    Faces faces;
    for (int i = 0; i < kFan; ++i) faces.push_back({0, i + 1, i + 2});
    for (bool byEdges : {false, true}) {
        Mesh mesh(faces, kFan + 2);
        RuleTagger tagger(false);
        EXPECT_EQ(mesh.list.TagFaces(&mesh.context, tagger, byEdges), 1u);
        ASSERT_EQ(tagger.m_groups.size(), 1u);
        EXPECT_EQ(tagger.m_groups[0].size(), size_t(kFan));
        EXPECT_EQ(tagger.m_offered, size_t(kFan - 1)) << (byEdges ? "by edges" : "by points");
    }
}

}  // namespace
}  // namespace kelvane
