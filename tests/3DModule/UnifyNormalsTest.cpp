// Normal unification of face lists, and the geometry object's face flip and
// unification that keep the channel faces in step.
#include "3DModule/UnifyNormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ChannelFixtures.h"
#include "CorpusMeshes.h"
#include "ToolsModule/BitArray.h"

namespace kelvane {
namespace {

using NodePtr = std::unique_ptr<C3DSceneNode>;
constexpr unsigned int kNewID = 0xFFFFFFFF;

NodePtr Cube(bool withUVW) { return NodePtr(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, withUVW, 0, kNewID)); }

C3DTVector<float> NormalOf(C3DGeomObject& object, int face) {
    CGeomInfo context(&object);
    C3DFace view;
    C3DTVector<float> normal;
    object.GetFaceList()->GetFace(static_cast<unsigned int>(face), view);
    view.GetNormal(&context, normal, true);
    return normal;
}

// Every face of a mesh centred on the origin faces away from the origin.
void ExpectOutwards(C3DGeomObject& object) {
    CGeomInfo context(&object);
    for (int f = 0; f < object.GetFaceNbr(); ++f) {
        C3DFace view;
        object.GetFaceList()->GetFace(static_cast<unsigned int>(f), view);
        C3DTPoint<float> centre;
        view.GetCenter(&context, centre);
        EXPECT_GT(NormalOf(object, f).Dot(centre), 0.0) << "face " << f;
    }
}

std::vector<int> FaceIndexes(CFaceList const& faces, int face) {
    int n = 0;
    int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(face), n);
    return std::vector<int>(indexes, indexes + n);
}

void FlipFace(C3DGeomObject& object, int face) {
    CFace view;
    object.GetFaceList()->GetFace(static_cast<unsigned int>(face), view);
    view.Flip();
}

TEST(UnifyNormalsTest, CubeTurnsBackWrongFacesOnly) {
    struct Row {
        char const* name;
        std::vector<int> turned;  // faces reversed before unifying
    } const rows[] = {
        {"one face inwards", {3}},
        {"every face inwards", {0, 1, 2, 3, 4, 5}},
        {"two faces inwards", {0, 5}},
    };
    for (Row const& row : rows) {
        NodePtr node = Cube(false);
        C3DGeomObject& cube = *node->GetGeomObject();
        ExpectOutwards(cube);
        for (int f : row.turned) FlipFace(cube, f);
        CGeomInfo context(&cube);
        CBitArray flipped;
        EXPECT_TRUE(cube.GetFaceList()->UnifyNormals(&context, flipped));
        ASSERT_EQ(flipped.GetSize(), 6u);
        for (int f = 0; f < 6; ++f) {
            bool const expected = std::find(row.turned.begin(), row.turned.end(), f) != row.turned.end();
            EXPECT_EQ(flipped.IsBitSet(static_cast<unsigned int>(f)), expected) << row.name << " face " << f;
        }
        ExpectOutwards(cube);
    }
}

TEST(UnifyNormalsTest, FacesMeetingAtOnePointAlongOneLineTurnAlike) {
    // Triangle 1 touches triangle 0 only at point 1, where both have an edge
    // along the X axis (an edge split without its middle point); it faces -z
    // while triangle 0 faces +z.
    channel_testing::Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(0, 1, 0),
                                C3DTPoint<float>(2, 0, 0), C3DTPoint<float>(1, -1, 0)},
                               {{0, 1, 2}, {1, 3, 4}});
    ASSERT_LT(NormalOf(mesh.object, 0).Dot(NormalOf(mesh.object, 1)), 0.0);
    CBitArray flipped;
    mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
    EXPECT_GT(NormalOf(mesh.object, 0).Dot(NormalOf(mesh.object, 1)), 0.99);
    // Exactly one of the two ends up reversed from how it came.
    EXPECT_NE(flipped.IsBitSet(0), flipped.IsBitSet(1));
}

TEST(UnifyNormalsTest, GroupLeaningAwayFromEveryAxisKeepsItsOrientation) {
    // One triangle whose normal is (1, 1, 1) / sqrt(3): never within 25.8
    // degrees of an axis, so nothing tells outside from inside.
    for (bool turned : {false, true}) {
        channel_testing::Mesh mesh({C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(0, 0, 1)},
                                   {turned ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2}});
        std::vector<int> const before = FaceIndexes(*mesh.object.GetFaceList(), 0);
        CBitArray flipped;
        mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
        EXPECT_FALSE(flipped.IsOneSet(true));
        EXPECT_EQ(FaceIndexes(*mesh.object.GetFaceList(), 0), before);
    }
}

TEST(UnifyNormalsTest, ObjectUnifyReversesTheChannelFacesAlike) {
    NodePtr node = Cube(true);
    C3DGeomObject& cube = *node->GetGeomObject();
    EXPECT_FALSE(cube.UnifyNormals()) << "a consistent cube needs nothing";
    CChannel* uvw = cube.GetChannelByIndex(0, kChannelUVW, true);
    ASSERT_TRUE(uvw);
    std::vector<int> uvBefore = FaceIndexes(*uvw->GetFaceList(), 2);
    FlipFace(cube, 2);
    EXPECT_TRUE(cube.UnifyNormals());
    ExpectOutwards(cube);
    std::vector<int> const uvAfter = FaceIndexes(*uvw->GetFaceList(), 2);
    std::reverse(uvBefore.begin(), uvBefore.end());
    EXPECT_EQ(uvAfter, uvBefore);
    EXPECT_TRUE(cube.GetFaceList()->IsFlagSet(kFaceListFacesChanged));
}

TEST(UnifyNormalsTest, ObjectFlipReversesGeometryAndChannels) {
    NodePtr node = Cube(true);
    C3DGeomObject& cube = *node->GetGeomObject();
    CChannel* uvw = cube.GetChannelByIndex(0, kChannelUVW, true);
    ASSERT_TRUE(uvw);
    std::vector<int> geometry = FaceIndexes(*cube.GetFaceList(), 0);
    std::vector<int> uv = FaceIndexes(*uvw->GetFaceList(), 0);
    EXPECT_TRUE(cube.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true));
    std::reverse(geometry.begin(), geometry.end());
    std::reverse(uv.begin(), uv.end());
    EXPECT_EQ(FaceIndexes(*cube.GetFaceList(), 0), geometry);
    EXPECT_EQ(FaceIndexes(*uvw->GetFaceList(), 0), uv);
    // Turned fully inwards, unification brings every face back.
    EXPECT_TRUE(cube.UnifyNormals());
    ExpectOutwards(cube);

    cube.SetFlag(kObjectEmpty, true);
    EXPECT_FALSE(cube.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true)) << "empty objects are left alone";
    C3DObject bare;
    EXPECT_FALSE(bare.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true));
    EXPECT_FALSE(bare.UnifyNormals());
}

// Edges used by exactly two faces whose faces run them the same way (one of
// the two is turned against the other).
int InconsistentManifoldEdges(CFaceList const& faces) {
    std::map<std::pair<int, int>, std::vector<int> > runs;  // sorted edge -> +1 / -1 per face
    for (int f = 0; f < faces.GetSize(); ++f) {
        std::vector<int> const idx = FaceIndexes(faces, f);
        for (size_t j = 0; j < idx.size(); ++j) {
            int const a = idx[j], b = idx[(j + 1) % idx.size()];
            runs[std::make_pair(std::min(a, b), std::max(a, b))].push_back(a < b ? 1 : -1);
        }
    }
    int inconsistent = 0;
    for (auto const& edge : runs)
        if (edge.second.size() == 2 && edge.second[0] == edge.second[1])
            ++inconsistent;
    return inconsistent;
}

// A unit cube (faces 2 to 13, outwards) with a fin of two triangles (faces
// 0 and 1) on its edge (1, 3), leaning away at 45 degrees: that edge has
// three faces. Walking from the fin across it would turn one of the two cube
// faces there against the other, and the cube would end half inside out.
TEST(UnifyNormalsTest, NonManifoldEdgeTurnsNoFaceAcrossIt) {
    mesh_testing::Mesh cube = mesh_testing::Cube();
    std::vector<C3DTPoint<float> > points = cube.points;
    points.emplace_back(2.0f, 0.0f, -1.0f);  // 8
    points.emplace_back(2.0f, 1.0f, -1.0f);  // 9
    facelist_testing::Faces faces = {{1, 3, 9}, {1, 9, 8}};
    faces.insert(faces.end(), cube.faces.begin(), cube.faces.end());
    channel_testing::Mesh mesh(points, faces);
    C3DFaceList& list = *mesh.object.GetFaceList();
    ASSERT_EQ(InconsistentManifoldEdges(list), 0);
    CBitArray flipped;
    list.UnifyNormals(&mesh.context, flipped);
    for (unsigned int f = 2; f < 14; ++f) EXPECT_FALSE(flipped.IsBitSet(f)) << "cube face " << f;
    EXPECT_EQ(flipped.IsBitSet(0), flipped.IsBitSet(1)) << "the fin turns as one";
    EXPECT_EQ(InconsistentManifoldEdges(list), 0);
}

// Quad 0 holds points 0 and 2 on its diagonal, not on an edge: the edge
// (0, 2) belongs to the two triangles only, which run it the same way until
// unification turns one of them.
TEST(UnifyNormalsTest, DiagonalOfAQuadIsNoEdgeOfIt) {
    channel_testing::Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(1, 1, 0),
                                C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(1, 0, 1), C3DTPoint<float>(0, 1, 1)},
                               {{0, 1, 2, 3}, {0, 2, 4}, {0, 2, 5}});
    C3DFaceList& list = *mesh.object.GetFaceList();
    ASSERT_EQ(InconsistentManifoldEdges(list), 1);
    CBitArray flipped;
    list.UnifyNormals(&mesh.context, flipped);
    EXPECT_EQ(InconsistentManifoldEdges(list), 0);
    EXPECT_NE(flipped.IsBitSet(1), flipped.IsBitSet(2));
}

// The corpus bunny is consistently oriented as read, but for a few
// triangles stored twice, once each way round (no orientation makes such a
// pair agree), and it has edges of four faces there: unification reverses
// only faces of such pairs.
TEST(UnifyNormalsTest, ConsistentCorpusMeshKeepsItsOrientation) {
    mesh_testing::Mesh bunny;
    TRELMOR_READ_CORPUS_MESH("ply/bunny.ply", bunny);
    // Each triangle as its corners from the smallest on, in its own turn.
    std::map<std::vector<int>, int> windings;
    auto winding = [](std::vector<int> f) {
        std::rotate(f.begin(), std::min_element(f.begin(), f.end()), f.end());
        return f;
    };
    for (std::vector<int> const& f : bunny.faces) ++windings[winding(f)];
    auto twoSided = [&](std::vector<int> const& f) {
        std::vector<int> reversed(f.rbegin(), f.rend());
        return windings.count(winding(reversed)) != 0;
    };

    channel_testing::Mesh mesh(bunny.points, bunny.faces);
    CBitArray flipped;
    mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
    unsigned int reversed = 0, pairs = 0;
    for (size_t f = 0; f < bunny.faces.size(); ++f) {
        bool const paired = twoSided(bunny.faces[f]);
        pairs += paired ? 1 : 0;
        if (!flipped.IsBitSet(unsigned(f)))
            continue;
        ++reversed;
        EXPECT_TRUE(paired) << "face " << f << " reversed";
    }
    EXPECT_GT(pairs, 0u);
    EXPECT_LE(reversed, pairs);
}

}  // namespace
}  // namespace kelvane
