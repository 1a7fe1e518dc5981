// Border disconnection: points split at UV seams, channels rewritten one
// value per point, the dry run, the prior faces, and the scene's parallel
// pass over its objects.
#include "3DModule/BorderDisconnect.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ChannelFixtures.h"

namespace kelvane {
namespace {

using channel_testing::NewChannel;
using facelist_testing::AllFaces;
using facelist_testing::Faces;

constexpr unsigned int kPointBits = 0x90;
constexpr unsigned int kFaceBits = 0x5000;

// A cube whose every face has its own four UV values (24 in all): value
// 4f + k at corner k of face f, holding (f, k, 0).
C3DSceneNode* UVIslandCube() {
    C3DSceneNode* const node = CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID);
    std::vector<CUVWPoint> values;
    Faces faces;
    for (int f = 0; f < 6; ++f) {
        faces.push_back({4 * f, 4 * f + 1, 4 * f + 2, 4 * f + 3});
        for (int k = 0; k < 4; ++k) values.emplace_back(float(f), float(k), 0.0f);
    }
    node->GetGeomObject()->AddChannel(NewChannel<CUVWChannel>(values, faces, 500));
    return node;
}

TEST(BorderDisconnectTest, CubeWithUVIslandsGetsOnePointPerUVValue) {
    std::unique_ptr<C3DSceneNode> node(UVIslandCube());
    C3DGeomObject& cube = *node->GetGeomObject();
    Faces const before = AllFaces(*cube.GetFaceList());
    std::vector<C3DTPoint<float> > positions;
    for (int i = 0; i < 8; ++i) positions.push_back((*cube.GetPointList())[i]);

    C3DFaceList prior;
    ASSERT_TRUE(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, &prior));
    ASSERT_EQ(cube.GetPointNbr(), 24);
    CChannel const* const uv = cube.GetChannelByID(500, kChannelUVW);
    ASSERT_EQ(uv->GetPointList()->GetCount(), 24);
    Faces const after = AllFaces(*cube.GetFaceList());
    EXPECT_EQ(AllFaces(*uv->GetFaceList()), after);
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            int const p = after[f][k];
            // Each copy sits where its original was and carries the value
            // this face gave that corner.
            C3DTPoint<float> const& position = (*cube.GetPointList())[p];
            EXPECT_EQ(position.x, positions[before[f][k]].x);
            EXPECT_EQ(position.z, positions[before[f][k]].z);
            CUVWPoint const& value = channel_testing::ValueOf<CUVWPoint>(*uv, p);
            EXPECT_EQ(value.u, float(f));
            EXPECT_EQ(value.v, float(k));
            EXPECT_EQ(cube.GetPointList()->GetPt(p).m_flags & kPointBits, kPointBits);
        }
        EXPECT_EQ(cube.GetFaceList()->GetFaceFlags(f) & kFaceBits, kFaceBits) << f;
        // The prior faces hold every face as it was before its first change.
        EXPECT_TRUE(prior.IsFaceActive(f));
    }
    EXPECT_EQ(AllFaces(prior), before);
    // Nothing is split twice.
    EXPECT_FALSE(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, nullptr));
}

TEST(BorderDisconnectTest, DryRunFillsGroupsAndLeavesThePointsAlone) {
    std::unique_ptr<C3DSceneNode> node(UVIslandCube());
    C3DGeomObject& cube = *node->GetGeomObject();
    Faces const before = AllFaces(*cube.GetFaceList());
    CGroupMap<int, unsigned short> groups;
    ASSERT_TRUE(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, &groups, true, nullptr));
    EXPECT_EQ(cube.GetPointNbr(), 8);
    EXPECT_EQ(AllFaces(*cube.GetFaceList()), before);
    EXPECT_EQ(cube.GetChannelByID(500, kChannelUVW)->GetPointList()->GetCount(), 24);
    ASSERT_EQ(groups.GetGroupCount(), 8u);
    std::vector<int> copies;
    for (unsigned int g = 0; g < 8; ++g) {
        int count = 0;
        int const* const members = groups.GetGroup(g, count);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(members[0], int(g));
        unsigned int group = 99;
        EXPECT_TRUE(groups.GetElementGroup(members[2], group));
        EXPECT_EQ(group, g);
        copies.insert(copies.end(), members + 1, members + 3);
    }
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i], int(8 + i));
}

TEST(BorderDisconnectTest, NothingToSplitWithoutSeams) {
    // One UV value per point: no seam, no copy.
    std::unique_ptr<C3DSceneNode> node(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID));
    C3DGeomObject& cube = *node->GetGeomObject();
    std::vector<CUVWPoint> values;
    for (int i = 0; i < 8; ++i) values.emplace_back(float(i), 0.0f, 0.0f);
    cube.AddChannel(NewChannel<CUVWChannel>(values, AllFaces(*cube.GetFaceList()), 501));
    EXPECT_FALSE(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, nullptr));
    EXPECT_EQ(cube.GetPointNbr(), 8);
    // Kept out of the scene tools: nothing either.
    std::unique_ptr<C3DSceneNode> islands(UVIslandCube());
    islands->GetGeomObject()->SetFlag(kObjectEmpty, true);
    EXPECT_FALSE(islands->GetGeomObject()->DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false,
                                                                 nullptr));
}

TEST(BorderDisconnectTest, SmoothedNormalsSplitTheCubeAtItsHardEdges) {
    // The channel is added stale: the call itself must bring the smoothed
    // normals up to the object's angle before it can see the hard edges.
    struct {
        float angle;  // radians
        bool split;
        int points;
    } const cases[] = {
        {0.1f, true, 24},   // every edge of 90 degrees is hard: a copy per face
        {3.0f, false, 8},   // every edge is smooth: one normal per point
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.angle);
        std::unique_ptr<C3DSceneNode> node(
            CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID));
        C3DGeomObject& cube = *node->GetGeomObject();
        cube.SetSmoothAngle(c.angle);
        cube.AddChannel(new CPointNormalChannel);
        EXPECT_EQ(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, nullptr), c.split);
        EXPECT_EQ(cube.GetPointNbr(), c.points);
        if (!c.split)
            continue;
        // Each face now has its own four corners.
        Faces const faces = AllFaces(*cube.GetFaceList());
        std::vector<int> uses(24, 0);
        for (auto const& face : faces)
            for (int p : face) ++uses[static_cast<size_t>(p)];
        for (int u : uses) EXPECT_EQ(u, 1);
    }
}

// Caps of many corners find a point's corners through a sorted list: at the
// rim's crease every cap corner moves to the cap's copy of its point, a
// point met twice in the cap at both corners, and no corner moves in space.
TEST(BorderDisconnectTest, LongCapsPartFromTheSidesAtTheCrease) {
    for (int n : {40, 600}) {
        SCOPED_TRACE(testing::Message() << n << " sides");
        channel_testing::Mesh mesh = channel_testing::Cylinder(n, false);
        C3DGeomObject& cylinder = mesh.object;
        C3DFaceList& list = *cylinder.GetFaceList();
        std::vector<int> top = facelist_testing::FaceOf(list, unsigned(n + 1));
        top.insert(top.begin() + n / 2, top[3]);
        list.SetFaceIndexes(unsigned(n + 1), top.data(), unsigned(top.size()));
        Faces const before = AllFaces(list);
        std::vector<C3DTPoint<float> > const points(&(*cylinder.GetPointList())[0],
                                                    &(*cylinder.GetPointList())[0] + cylinder.GetPointNbr());
        cylinder.SetSmoothAngle(1.0f);
        cylinder.AddChannel(new CPointNormalChannel);
        ASSERT_TRUE(cylinder.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, nullptr));
        Faces const after = AllFaces(list);
        ASSERT_EQ(after.size(), before.size());
        std::vector<int> onCap(size_t(cylinder.GetPointNbr()), 0), onSide(size_t(cylinder.GetPointNbr()), 0);
        for (size_t f = 0; f < after.size(); ++f) {
            ASSERT_EQ(after[f].size(), before[f].size());
            for (size_t k = 0; k < after[f].size(); ++k) {
                C3DTPoint<float> const& now = (*cylinder.GetPointList())[after[f][k]];
                EXPECT_TRUE(now.x == points[size_t(before[f][k])].x && now.y == points[size_t(before[f][k])].y &&
                            now.z == points[size_t(before[f][k])].z)
                    << "face " << f << " corner " << k;
                ++(int(f) < n ? onSide : onCap)[size_t(after[f][k])];
            }
        }
        for (size_t p = 0; p < onCap.size(); ++p) EXPECT_FALSE(onCap[p] && onSide[p]) << "point " << p;
        EXPECT_EQ(after[size_t(n + 1)][3], after[size_t(n + 1)][size_t(n / 2)]);
    }
}

TEST(BorderDisconnectTest, SpecifiedNormalsSplitWhereTheyDifferAtAPoint) {
    // One specified normal per cube face. Faces meeting at 90 degrees are far
    // beyond the 10-degree break angle; one shared normal gives no break.
    std::vector<C3DTVector<float> > const axes = {C3DTVector<float>(1, 0, 0),  C3DTVector<float>(-1, 0, 0),
                                                  C3DTVector<float>(0, 1, 0),  C3DTVector<float>(0, -1, 0),
                                                  C3DTVector<float>(0, 0, 1),  C3DTVector<float>(0, 0, -1)};
    std::vector<C3DTVector<float> > const same(6, C3DTVector<float>(0, 0, 1));
    struct {
        std::vector<C3DTVector<float> > const* normals;
        bool split;
        int points;
    } const cases[] = {{&axes, true, 24}, {&same, false, 8}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.points);
        std::unique_ptr<C3DSceneNode> node(
            CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID));
        C3DGeomObject& cube = *node->GetGeomObject();
        Faces perFace;
        for (int f = 0; f < 6; ++f) perFace.push_back({f, f, f, f});
        cube.AddChannel(NewChannel<CSpecNormalChannel>(*c.normals, perFace, 600));
        EXPECT_EQ(cube.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits, nullptr, false, nullptr), c.split);
        EXPECT_EQ(cube.GetPointNbr(), c.points);
    }
}

TEST(BorderDisconnectTest, SceneSplitsEveryObjectOnceInParallel) {
    C3DScene scene;
    C3DSceneNode* const first = UVIslandCube();
    scene.AddNode(nullptr, first, true);
    C3DSceneNode* const twin = new C3DSceneNode(C3DScene::CreateObjectInstance(first->GetBaseObject()));
    scene.AddNode(nullptr, twin, true);
    for (int i = 0; i < 6; ++i) scene.AddNode(nullptr, UVIslandCube(), true);
    C3DSceneNode* const kept = UVIslandCube();
    kept->GetGeomObject()->SetFlag(kObjectEmpty, true);
    scene.AddNode(nullptr, kept, true);

    EXPECT_TRUE(scene.DisconnectBorderFaces(0xFFFF, kPointBits, kFaceBits));
    C3DNodePos position = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    int visited = 0;
    while (C3DSceneNode* node = scene.GetNextNode(object, position)) {
        ++visited;
        EXPECT_EQ(object->GetPointNbr(), node == kept ? 8 : 24);
    }
    EXPECT_EQ(visited, 9);
}

}  // namespace
}  // namespace kelvane
