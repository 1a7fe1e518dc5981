// Scene slicer: the vertex limit, piece names and sizes, shared objects,
// children kept under groups, the face-to-slice rule, and the ends of the
// bisection on points it cannot divide.
#include "3DModule/SceneSlicer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/UVWChannel.h"
#include "ChannelFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::Faces;

// A plane has (segmentsW + 1) x (segmentsH + 1) points and segmentsW x segmentsH quads: Plane(20,
// 20) gives 441 points and 400 faces. The point counts decide whether a test goes over its limit,
// and the face counts are what the pieces must add up to.
C3DSceneNode* Plane(unsigned int segmentsW, unsigned int segmentsH) {
    return CreatePlane(C3DTPoint<float>(0, 0, 0), C3DTVector<float>(0, 0, 1), 10, 10, segmentsW, segmentsH, true, 1,
                       kNewChannelID);
}

// Returns the geometric nodes in the order the scene walk meets them, which the tests on piece
// names and on twins rely on. The scene keeps ownership, and slicing replaces nodes, so the list
// has to be fetched again after a SliceScene call.
std::vector<C3DSceneNode*> GeometricNodes(C3DScene& scene) {
    std::vector<C3DSceneNode*> nodes;
    C3DNodePos position = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, position)) nodes.push_back(node);
    return nodes;
}

// Sets the vertex limit and nothing else; the mode stays absent, which selects the slicing the
// tests below expect.
CCustomData Settings(unsigned int vertexLimit) {
    CCustomData settings;
    settings.SetUInt(kSlicerVertexKey, vertexLimit);
    return settings;
}

TEST(SceneSlicerTest, DefaultLimitKeepsAMeshAtTheLimitAndCutsOneAbove) {
    C3DScene atLimit;
    atLimit.AddNode(nullptr, Plane(254, 256), true);  // 255 x 257 = 65535 points
    // False reports that the scene was left alone, and the checks after it confirm that the one
    // node still has all its points.
    EXPECT_FALSE(SliceScene(CCustomData(), &atLimit));
    ASSERT_EQ(GeometricNodes(atLimit).size(), 1u);
    EXPECT_EQ(GeometricNodes(atLimit)[0]->GetGeomObject()->GetPointNbr(), 65535);

    C3DScene above;
    above.AddNode(nullptr, Plane(255, 255), true);  // 65536 points
    EXPECT_TRUE(SliceScene(CCustomData(), &above));
    std::vector<C3DSceneNode*> const pieces = GeometricNodes(above);
    ASSERT_GE(pieces.size(), 2u);
    // Faces are summed rather than points, because a point on a cut can be needed by the pieces on
    // both sides while a face belongs to one piece.
    int faces = 0;
    std::vector<CXTString<char> > names;
    for (C3DSceneNode* piece : pieces) {
        EXPECT_LE(piece->GetGeomObject()->GetPointNbr(), 65535);
        faces += piece->GetGeomObject()->GetFaceNbr();
        names.push_back(piece->GetName());
    }
    EXPECT_EQ(faces, 255 * 255);
    // Pieces go first under the parent, so the last one comes first.
    for (size_t k = 0; k < names.size(); ++k) {
        // With three pieces the expected names are Plane-2, Plane-1, Plane-0 for k = 0, 1, 2.
        CXTString<char> expected;
        expected.Format("Plane-%d", int(names.size() - 1 - k));
        EXPECT_STREQ(names[k].GetString(), expected.GetString());
    }
}

TEST(SceneSlicerTest, PiecesKeepTheirChannelsAndStayUnderTheLimit) {
    C3DScene scene;
    scene.AddNode(nullptr, Plane(20, 20), true);  // 441 points
    ASSERT_TRUE(SliceScene(Settings(100), &scene));
    std::vector<C3DSceneNode*> const pieces = GeometricNodes(scene);
    // Every one of the 441 points is used by some face, so at 100 points a piece at least five
    // pieces are needed.
    EXPECT_GE(pieces.size(), 5u);
    int faces = 0;
    for (C3DSceneNode* piece : pieces) {
        C3DGeomObject const& object = *piece->GetGeomObject();
        EXPECT_LE(object.GetPointNbr(), 100);
        faces += object.GetFaceNbr();
        ASSERT_EQ(object.GetChannels()->GetSize(), 1);
        CChannel const* const uv = (*object.GetChannels())[0];
        EXPECT_EQ(uv->GetFaceList()->GetSize(), object.GetFaceNbr());
        // The channel has to be cut down along with the mesh: a piece that kept the UV points of
        // the whole plane would hold 441 of them and fail here.
        EXPECT_LE(uv->GetPointList()->GetCount(), object.GetPointNbr());
    }
    EXPECT_EQ(faces, 400);
}

TEST(SceneSlicerTest, OtherModesChangeNothing) {
    C3DScene scene;
    scene.AddNode(nullptr, Plane(20, 20), true);
    CCustomData settings = Settings(100);
    // The limit of 100 would slice this plane of 441 points, so the mode value alone must be what
    // stops it.
    settings.SetUInt(kSlicerModeKey, 2);
    EXPECT_FALSE(SliceScene(settings, &scene));
    EXPECT_EQ(GeometricNodes(scene).size(), 1u);
}

TEST(SceneSlicerTest, SharedObjectIsSlicedOnceAndBothNodesAreReplaced) {
    C3DScene scene;
    C3DSceneNode* const first = Plane(20, 20);
    first->SetName("First");
    scene.AddNode(nullptr, first, true);
    // A node without a base object is enough here: it gives the second node a different parent, by
    // which the pieces are told apart later.
    C3DSceneNode* const group = new C3DSceneNode(nullptr);
    scene.AddNode(nullptr, group, true);
    // This node refers to the same object as the first one instead of a copy, so the slicer meets
    // one object through two nodes.
    C3DSceneNode* const second = new C3DSceneNode(C3DScene::CreateObjectInstance(first->GetBaseObject()));
    second->SetName("Second");
    scene.AddNode(group, second, true);

    ASSERT_TRUE(SliceScene(Settings(100), &scene));
    std::vector<C3DSceneNode*> firstPieces;
    std::vector<C3DSceneNode*> secondPieces;
    // Sorting by parent keeps the walk order inside each list, so index k names the same piece in
    // both.
    for (C3DSceneNode* node : GeometricNodes(scene))
        (C3DScene::GetParent(node) == group ? secondPieces : firstPieces).push_back(node);
    ASSERT_GE(firstPieces.size(), 2u);
    // The sizes are asserted before the loop because it indexes both lists with one counter.
    ASSERT_EQ(secondPieces.size(), firstPieces.size());
    for (size_t k = 0; k < firstPieces.size(); ++k) {
        // The twins share the first node's piece objects, under the piece names.
        EXPECT_EQ(secondPieces[k]->GetBaseObject(), firstPieces[k]->GetBaseObject());
        EXPECT_TRUE(firstPieces[k]->GetBaseObject()->IsInstanciated());
        EXPECT_STREQ(secondPieces[k]->GetName().GetString(), firstPieces[k]->GetName().GetString());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. As the names are equal, the second node's pieces are also called "First-" and not
        // "Second-".
        EXPECT_EQ(std::string(firstPieces[k]->GetName().GetString()).rfind("First-", 0), 0u);
    }
}

TEST(SceneSlicerTest, ChildrenOfASlicedNodeMoveUnderAGroup) {
    C3DScene scene;
    C3DSceneNode* const big = Plane(20, 20);
    scene.AddNode(nullptr, big, true);
    // The cube is far below the limit, so it is not sliced itself and its pointer can still be
    // used after the call.
    C3DSceneNode* const child = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 1, kNewChannelID);
    child->SetName("Child");
    scene.AddNode(big, child, true);
    ASSERT_TRUE(SliceScene(Settings(100), &scene));
    C3DSceneNode* const holder = C3DScene::GetParent(child);
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(holder->GetBaseObject(), nullptr);
    EXPECT_EQ(holder->GetBaseObject()->GetKindOf(), kObjectGroup);
    // The group takes the child's name, not that of the sliced node, and hangs where the sliced
    // node was, directly under the root.
    EXPECT_STREQ(holder->GetName().GetString(), "Child");
    EXPECT_EQ(C3DScene::GetParent(holder), scene.GetRoot());
}

TEST(SceneSlicerTest, FacesGoToTheSliceOfMostCorners) {
    C3DObject object;
    object.Init(8, 0, 4, false, 0, kNewChannelID);
    facelist_testing::Fill(*object.GetFaceList(), Faces{{0, 1, 2}, {0, 3, 4}, {0, 1, 2, 3}, {4, 5, 6, 7}, {}});
    SlicerInfo info;
    info.object = &object;
    // Indexed by point: points 0, 3 and 4 lie in slice 1, points 1 and 5 in slice 2, points 2 and
    // 6 in slice 3, point 7 in slice 4.
    unsigned int const slices[8] = {1, 2, 3, 1, 1, 2, 3, 4};
    for (unsigned int s : slices) info.sliceOfPoint.Add(s);
    struct Row {
        unsigned int face;
        unsigned int slice;
        bool split;
    };
    // Quad (1, 2, 3, 4): the count map's first occupied slot holds 3
    // (slots 16, 9, 2 and 18 of 23 for slices 1 to 4).
    Row const rows[] = {{0, 1, true}, {1, 1, false}, {2, 1, false}, {3, 3, true}, {4, 0, false}};
    for (Row const& row : rows) {
        // Starts as the opposite of the expected value, so a call that never writes the flag
        // fails.
        bool split = !row.split;
        EXPECT_EQ(GetSliceID(&info, row.face, split), row.slice) << row.face;
        EXPECT_EQ(split, row.split) << row.face;
    }
    int const quads[] = {2, 3};
    // The two quads have no point in common, so their 4 + 4 corners are also eight different
    // points.
    EXPECT_EQ(GetSliceCount(&info, quads, 2), 8u);
}

TEST(SceneSlicerTest, CoincidentPointsAndWideFansEndTheBisection) {
    // 300 points at one place: they cannot be divided.
    C3DScene scene;
    std::vector<float> coordinates(900, 1.0f);
    std::vector<int> triangles;
    // The last start is i = 297, which gives 100 separate triangles that use each of the 300
    // points once.
    for (int i = 0; i + 2 < 300; i += 3) triangles.insert(triangles.end(), {i, i + 1, i + 2});
    // The array sizes are passed in bytes: 900 floats of four bytes each make 3600.
    C3DObject* const lump = CreateObjectFromArrays(coordinates.data(), unsigned(coordinates.size() * 4),
                                                   triangles.data(), unsigned(triangles.size() * 4), nullptr, 0);
    ASSERT_NE(lump, nullptr);
    scene.AddNode(nullptr, new C3DSceneNode(lump), true);

    // A fan of 300 triangles around one centre point.
    std::vector<float> fan = {0, 0, 0};
    std::vector<int> fanFaces;
    for (int i = 0; i < 300; ++i) {
        double const a = 6.283185307179586 * i / 300;
        fan.insert(fan.end(), {float(std::cos(a)), float(std::sin(a)), 0});
        // The remainder closes the ring: for i = 299 the triangle is (0, 300, 1). Every triangle
        // uses point 0, so the centre is needed in each piece of the wheel.
        fanFaces.insert(fanFaces.end(), {0, 1 + i, 1 + (i + 1) % 300});
    }
    C3DObject* const wheel = CreateObjectFromArrays(fan.data(), unsigned(fan.size() * 4), fanFaces.data(),
                                                    unsigned(fanFaces.size() * 4), nullptr, 0);
    ASSERT_NE(wheel, nullptr);
    scene.AddNode(nullptr, new C3DSceneNode(wheel), true);

    ASSERT_TRUE(SliceScene(Settings(100), &scene));
    int lumpPieces = 0;
    int faces = 0;
    for (C3DSceneNode* node : GeometricNodes(scene)) {
        C3DGeomObject const& object = *node->GetGeomObject();
        faces += object.GetFaceNbr();
        // Tells the lump from the wheel by its first point. A wheel point is either the centre or
        // on the unit circle, so its x and y can't both be 1.
        if ((*object.GetPointList())[0].x == 1.0f && (*object.GetPointList())[0].y == 1.0f)
            ++lumpPieces;
    }
    // The lump stays in one piece although its 300 points exceed the limit: the limit gives way
    // when points can't be separated.
    EXPECT_EQ(lumpPieces, 1);
    // Neither object may lose or double a face, whichever way its bisection ended.
    EXPECT_EQ(faces, 100 + 300);
}

// A coordinate that is not a number, or one at minus infinity, leaves the
// box or every cell of a split unknown: the grid places none of the points
// and the slice must not be split again (it was, forever). Every face still
// goes to a piece.
TEST(SceneSlicerTest, NonFiniteCoordinateEndsTheBisection) {
    struct Row {
        char const* name;
        int point;
        float z;
    } const rows[] = {
        {"first point not a number", 0, std::numeric_limits<float>::quiet_NaN()},
        {"a point at minus infinity", 500, -std::numeric_limits<float>::infinity()},
    };
    for (Row const& row : rows) {
        C3DScene scene;
        // 31 x 31 = 961 points and 900 faces, so the slicer has to start splitting. Both point
        // indexes in the table are within range.
        C3DSceneNode* const node = Plane(30, 30);
        (*node->GetGeomObject()->GetPointList())[row.point].z = row.z;
        scene.AddNode(nullptr, node, true);
        EXPECT_TRUE(SliceScene(Settings(100), &scene)) << row.name;
        int faces = 0;
        for (C3DSceneNode* piece : GeometricNodes(scene)) faces += piece->GetGeomObject()->GetFaceNbr();
        // The sizes of the pieces are left unchecked, since a slice that can't be divided may stay
        // above the limit; only the total of faces is fixed.
        EXPECT_EQ(faces, 900) << row.name;
    }
}

TEST(SceneSlicerTest, ObjectWithoutFacesIsPassedOver) {
    C3DScene scene;
    std::vector<float> coordinates;
    // 200 points are twice the limit, so it is the lack of faces, not the size, that keeps this
    // object whole.
    for (int i = 0; i < 200; ++i) coordinates.insert(coordinates.end(), {float(i), 0, 0});
    C3DObject* const cloud = CreateObjectFromArrays(coordinates.data(), unsigned(coordinates.size() * 4), nullptr, 0,
                                                    nullptr, 0);
    ASSERT_NE(cloud, nullptr);
    scene.AddNode(nullptr, new C3DSceneNode(cloud), true);
    // True here does not mean that a node was replaced: the checks below find the same single
    // object in place.
    EXPECT_TRUE(SliceScene(Settings(100), &scene));
    ASSERT_EQ(GeometricNodes(scene).size(), 1u);
    EXPECT_EQ(GeometricNodes(scene)[0]->GetBaseObject(), cloud);
}

// A corner at a coordinate that is not a number or is infinite has no cell:
// it must still name a colour of the table (it named negative indexes).
TEST(SceneSlicerTest, GridModeGivesNonFinitePointsAColourOfTheTable) {
    float const values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float value : values) {
        C3DScene scene;
        // Grid mode colours the object in place, so this node can still be used after the call,
        // unlike a node that has been sliced.
        C3DSceneNode* const node = Plane(4, 4);
        (*node->GetGeomObject()->GetPointList())[7].x = value;
        scene.AddNode(nullptr, node, true);
        CCustomData settings;
        // No cell counts are given, so the table size asserted below comes from the defaults.
        settings.SetUInt(kSlicerModeKey, 1);
        ASSERT_TRUE(SliceScene(settings, &scene));
        C3DGeomObject& object = *node->GetGeomObject();
        // The new colour channel is appended, which makes it the last one, after the plane's own
        // UV channel.
        CChannel const* const colours = (*object.GetChannels())[object.GetChannels()->GetSize() - 1];
        int const table = colours->GetPointList()->GetCount();
        ASSERT_EQ(table, 1001);
        for (int f = 0; f < colours->GetFaceList()->GetSize(); ++f) {
            int count = 0;
            int const* const cells = colours->GetFaceList()->GetFaceIndexes(f, count);
            for (int k = 0; k < count; ++k) {
                // Both bounds matter, as the values index the colour table: the valid range is 0
                // to 1000.
                EXPECT_GE(cells[k], 0) << value << " face " << f;
                EXPECT_LT(cells[k], table) << value << " face " << f;
            }
        }
    }
}

TEST(SceneSlicerTest, GridModeColoursEveryMeshByCell) {
    C3DScene scene;
    C3DSceneNode* const cube = CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID);
    scene.AddNode(nullptr, cube, true);
    // A second node on the same object shows whether the work is done per object or per node; per
    // node, the channel count would rise by two.
    scene.AddNode(nullptr, new C3DSceneNode(C3DScene::CreateObjectInstance(cube->GetBaseObject())), true);
    C3DGeomObject& object = *cube->GetGeomObject();
    struct Row {
        unsigned int x, y, z;
        int colours;
    };
    // 'X   ' = 0 counts as one cell.
    Row const rows[] = {{2, 2, 2, 9}, {0, 2, 2, 5}};
    for (Row const& row : rows) {
        CCustomData settings;
        settings.SetUInt(kSlicerModeKey, 1);
        settings.SetUInt(kSlicerCellsXKey, row.x);
        settings.SetUInt(kSlicerCellsYKey, row.y);
        settings.SetUInt(kSlicerCellsZKey, row.z);
        // Both rows run on the same scene, so the second adds its channel after the first row's.
        // The count taken here is also the index of the channel about to be added.
        int const before = object.GetChannels()->GetSize();
        ASSERT_TRUE(SliceScene(settings, &scene));
        // The shared object got one channel, made the global colour channel.
        ASSERT_EQ(object.GetChannels()->GetSize(), before + 1);
        CChannel const* const colours = (*object.GetChannels())[before];
        float value = 0;
        EXPECT_EQ(object.GetGlobalVCChannel(value), colours->GetChannelID());
        EXPECT_EQ(value, 1.0f);
        ASSERT_EQ(colours->GetPointList()->GetCount(), row.colours);
        unsigned int const nx = row.x ? row.x : 1;
        for (int f = 0; f < object.GetFaceNbr(); ++f) {
            int count = 0;
            int const* const corners = object.GetFaceList()->GetFaceIndexes(f, count);
            int colourCount = 0;
            int const* const cells = colours->GetFaceList()->GetFaceIndexes(f, colourCount);
            // Colour faces run parallel to mesh faces, corner by corner, so the counts must agree
            // before one counter can index both lists.
            ASSERT_EQ(colourCount, count);
            for (int k = 0; k < count; ++k) {
                C3DTPoint<float> const& p = (*object.GetPointList())[corners[k]];
                // With two cells along an axis, the sign of a coordinate tells the cell; with a
                // single cell every corner falls into cell 0.
                int const cx = nx == 1 ? 0 : (p.x > 0 ? 1 : 0);
                // x runs fastest, then y, then z. A corner with positive x, negative y and
                // positive z gives 1 + (0 + 1 * 2) * 2 = 5 when nx is 2; with nx 1 it gives 0 + 2
                // * 1 = 2.
                EXPECT_EQ(cells[k], cx + ((p.y > 0 ? 1 : 0) + (p.z > 0 ? 1 : 0) * 2) * int(nx));
            }
        }
        // Point 0, first black, ends as cell (0, 0, 0): each component (127 / n) + 128.
        CVCPoint const& first = channel_testing::ValueOf<CVCPoint>(*colours, 0);
        EXPECT_EQ(first.color, CRGBColor(nx == 2 ? 191 : 255, 191, 191));
        // Index 5 exists only in the table of nine colours; the row with one x cell has five,
        // numbered 0 to 4.
        if (nx == 2) {
            // Cell (1, 0, 1): red 255, green (127 / 2) + 128, blue 255.
            CVCPoint const& cell = channel_testing::ValueOf<CVCPoint>(*colours, (1 * 2 + 0) * 2 + 1);
            // The second of two cells must reach the full 255. Cutting 127 / 2 down to 63 before
            // doubling it would give 126 + 128 = 254, so rounding has to come after the
            // multiplication.
            EXPECT_EQ(cell.color, CRGBColor(255, 191, 255));
        }
    }
}

}  // namespace
}  // namespace kelvane
