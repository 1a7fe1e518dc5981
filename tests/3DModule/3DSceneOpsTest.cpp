// Scene-wide geometry operations: up-axis conversion and its round trip,
// axis swaps, baking transforms into shared objects, scaling, group
// clean-up in both forms, the matrix-to-quaternion branches, normals and
// UVW generation over a scene.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "MeshFixtures.h"
#include "ParallelMemoryRefusal.h"
#include "ToolsModule/ThreadRegistry.h"
#include "SceneTreeText.h"
#include "ToolsModule/XException.h"
#include "NodePlacement.h"

namespace kelvane {
namespace {

using scene_testing::SetTimeZeroMatrix;
using mesh_testing::Cube;
using mesh_testing::MakeObject;
using mesh_testing::Mesh;

// One point at p (a one-point mesh with no faces).
C3DObject* PointObject(C3DTPoint<float> const& p) {
    Mesh mesh;
    mesh.points.push_back(p);
    return MakeObject(mesh);
}

// Builds a node over object, names it and links it into the scene. A null parent puts the node
// directly below the root, which is how the tests make top-level nodes, and a null object gives a
// node that carries only a transform and children. No transform key is set here, so a node has
// none until SetTimeZeroMatrix or a scene operation gives it one.
C3DSceneNode* AddNamed(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    scene.AddNode(parent, node, true);
    return node;
}

// Reads the node's own matrix key at exactly time 0, without the parents' transforms. A node
// without such a key yields a default matrix, which is the identity, so a missing key and an
// identity key look the same here. Tests that care about the difference look at GetKeyNbr instead.
C4x4TMatrix<float> TimeZeroMatrix(C3DSceneNode* node) {
    auto const* key = static_cast<C3DMatrixKey const*>(node->GetKey(0, kKeyExact, kKeyMatrix));
    return key ? key->ToMatrix() : C4x4TMatrix<float>();
}

// The first point of the node's object in world coordinates.
C3DTPoint<float> WorldPoint(C3DSceneNode* node, int index = 0) {
    // The point is copied out of the list before it is multiplied, so measuring a node leaves its
    // mesh untouched and can be repeated before and after an operation. The node must have a
    // geometry object and index must lie within its point list, as neither is checked.
    C4x4TMatrix<float> global;
    node->GetNodeTM(0, global, true);
    C3DTPoint<float> p = (*node->GetGeomObject()->GetPointList())[index];
    p *= global;
    return p;
}

// Compares each coordinate on its own with an absolute tolerance, because most expected values
// have gone through float rotations or matrix products. The checks are non-fatal, so all three
// coordinates are reported when a point is wrong.
void ExpectPoint(C3DTPoint<float> const& p, float x, float y, float z) {
    EXPECT_NEAR(p.x, x, 1e-5f);
    EXPECT_NEAR(p.y, y, 1e-5f);
    EXPECT_NEAR(p.z, z, 1e-5f);
}

TEST(SceneOpsTest, OrientSceneTurnsTheFileUpAxisIntoZ) {
    // The three coordinates of (1, 2, 3) differ, so each expected point shows where every axis
    // went and with which sign. kUpAxisY maps (x, y, z) to (x, -z, y), and kUpAxisX maps it to
    // (-y, -z, x). Both are pure rotations, so they do not mirror the geometry.
    struct {
        _UP_AXIS_MODE mode;
        bool changes;
        C3DTPoint<float> expected;
    } const rows[] = {
        {kUpAxisKeep, false, {1, 2, 3}},
        {kUpAxisY, true, {1, -3, 2}},  // file Y becomes Z
        {kUpAxisX, true, {-2, -3, 1}}, // file X becomes Z
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.mode);
        C3DScene scene;
        C3DSceneNode* const node = AddNamed(scene, nullptr, "p", PointObject({1, 2, 3}));
        // The result tells whether a conversion took place, so kUpAxisKeep must give false. The
        // effect is read through WorldPoint because the conversion is written into the node's key,
        // not into the mesh points.
        EXPECT_EQ(scene.OrientScene(row.mode, true), row.changes);
        C3DTPoint<float> const p = WorldPoint(node);
        ExpectPoint(p, row.expected.x, row.expected.y, row.expected.z);
    }
    // A mode without a conversion rewrites the keys unchanged, and an empty
    // scene is oriented too.
    C3DScene empty;
    EXPECT_TRUE(empty.OrientScene(static_cast<_UP_AXIS_MODE>(7), true));
}

TEST(SceneOpsTest, OrientSceneKeepsTheRoundingOfCos90) {
    C3DScene scene;
    C3DSceneNode* const node = AddNamed(scene, nullptr, "p", PointObject({1, 2, 3}));
    scene.OrientScene(kUpAxisY, true);
    C4x4TMatrix<float> const m = TimeZeroMatrix(node);
    // The comparisons are exact on purpose. The cosine of 90 degrees computed from a rounded pi is
    // about 6.1e-17 and not 0, and writing a clean 0 into these entries would fail here although
    // no point would visibly move.
    EXPECT_EQ(m.m[1][1], 6.123234e-17f);
    EXPECT_EQ(m.m[2][2], 6.123234e-17f);
    // With the row as the first index, these two entries give y' = -z and z' = y, the same mapping
    // that takes (1, 2, 3) to (1, -3, 2).
    EXPECT_EQ(m.m[1][2], -1.0f);
    EXPECT_EQ(m.m[2][1], 1.0f);
}

TEST(SceneOpsTest, ImportThenExportRestoresEveryTimeZeroMatrix) {
    for (_UP_AXIS_MODE mode : {kUpAxisY, kUpAxisX}) {
        SCOPED_TRACE(mode);
        C3DScene scene;
        C4x4TMatrix<float> moved;
        moved.InitRotation(0.7, 1, 2, 3);
        moved.SetTranslation(4, -5, 6);
        C4x4TMatrix<float> turned;  // itself an imported orientation, with the cos 90° entries
        turned.m[1][1] = turned.m[2][2] = 6.123234e-17f;
        turned.m[1][2] = -1;
        turned.m[2][1] = 1;
        // Three different starting points for the round trip: no transform, a general rotation
        // with an offset, and a matrix that already looks like the result of an import. The last
        // one catches an export that recognises or tidies such entries instead of just undoing the
        // import.
        C4x4TMatrix<float> const starts[] = {C4x4TMatrix<float>(), moved, turned};
        C3DSceneNode* nodes[3];
        for (int i = 0; i < 3; ++i) {
            nodes[i] = AddNamed(scene, nullptr, "n", PointObject({1, 2, 3}));
            SetTimeZeroMatrix(nodes[i], starts[i]);
        }
        // A deeper node is left alone: it follows its parent.
        C3DSceneNode* const child = AddNamed(scene, nodes[1], "c", PointObject({0, 0, 0}));
        SetTimeZeroMatrix(child, moved);

        ASSERT_TRUE(scene.OrientScene(mode, true));
        // The child has to be read between the two conversions, since the export would also undo a
        // change wrongly made to it. In the kUpAxisX pass a converted child would hold 5 here, the
        // negated y offset, instead of 4.
        EXPECT_EQ(TimeZeroMatrix(child).m[0][3], moved.m[0][3]);
        // Passing false runs the conversion in the opposite direction, and it must be given the
        // same mode as the import to cancel it.
        ASSERT_TRUE(scene.OrientScene(mode, false));
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(TimeZeroMatrix(nodes[i]).m[r][c], starts[i].m[r][c], 1e-6f) << i << r << c;
    }
}

TEST(SceneOpsTest, SwapCoordinatesByCode) {
    // The low bits of the code pick an exchange and the high ones a sign change applied after it.
    // For 0x44, bit 0x4 exchanges Y and Z, turning (1, 2, 3) into (1, 3, 2), and bit 0x40 then
    // negates Z, giving (1, 3, -2). Code 3 sets two exchange bits and still returns true, so a
    // true result does not prove that points moved.
    struct {
        int code;
        bool result;
        C3DTPoint<float> expected;
    } const rows[] = {
        {0, false, {1, 2, 3}},
        {0x11, true, {-2, 1, 3}},  // X and Y exchanged, then X negated
        {3, true, {1, 2, 3}},      // two exchanges at once: unusable, no change
        {0x44, true, {1, 3, -2}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.code);
        C3DScene scene;
        C3DSceneNode* const node = AddNamed(scene, nullptr, "p", PointObject({1, 2, 3}));
        EXPECT_EQ(scene.SwapCoordinates(row.code), row.result);
        // The local points are read directly, because the swap rewrites the geometry itself rather
        // than adding a transform.
        C3DTPoint<float> const p = (*node->GetGeomObject()->GetPointList())[0];
        ExpectPoint(p, row.expected.x, row.expected.y, row.expected.z);
    }
}

TEST(SceneOpsTest, SwapCoordinatesMovesSharedObjectsOnceAndTheirTransforms) {
    C3DScene scene;
    C3DObject* const shared = PointObject({1, 2, 3});
    C3DSceneNode* const a = AddNamed(scene, nullptr, "a", shared);
    // The second node refers to the same object through CreateObjectInstance, so a loop over nodes
    // meets that object twice. Exchanging X and Y twice would bring the points back to (1, 2, 3),
    // which the check on node a would catch.
    C3DSceneNode* const b = AddNamed(scene, nullptr, "b", C3DScene::CreateObjectInstance(shared));
    C4x4TMatrix<float> moved;
    moved.SetTranslation(5, 0, 0);
    SetTimeZeroMatrix(b, moved);
    ASSERT_TRUE(scene.SwapCoordinates(0x1));
    ExpectPoint(WorldPoint(a), 2, 1, 3);
    // The points become (2, 1, 3) and the offset (5, 0, 0) becomes (0, 5, 0), so the sum is (2, 6,
    // 3). Leaving the key alone would give (7, 1, 3).
    ExpectPoint(WorldPoint(b), 2, 6, 3);  // the translation swapped as well
}

TEST(SceneOpsTest, ConvertToGlobalCoordinatesGivesEachSharerItsOwnCopy) {
    C3DScene scene;
    C3DObject* const shared = PointObject({1, 2, 3});
    C3DSceneNode* const a = AddNamed(scene, nullptr, "a", shared);
    C3DSceneNode* const b = AddNamed(scene, nullptr, "b", C3DScene::CreateObjectInstance(shared));
    C3DSceneNode* const child = AddNamed(scene, b, "c", PointObject({0, 0, 0}));
    C4x4TMatrix<float> ma, mb;
    ma.SetTranslation(10, 0, 0);
    mb.InitRotation(3.14159265358979 / 2, 0, 0, 1);
    SetTimeZeroMatrix(a, ma);
    SetTimeZeroMatrix(b, mb);
    // The world positions must be taken before the conversion, since it removes the keys they are
    // computed from. Node a, for instance, goes from (1, 2, 3) to (11, 2, 3) through its offset of
    // 10.
    C3DTPoint<float> const worldA = WorldPoint(a), worldB = WorldPoint(b), worldC = WorldPoint(child);

    // A null start converts the whole scene. Nodes a and b place the shared points differently, so
    // one common point list could not hold both results and the object has to be split.
    scene.ConvertToGlobalCoordinates(nullptr);
    EXPECT_NE(a->GetBaseObject(), b->GetBaseObject());
    EXPECT_FALSE(a->IsObjectIntanciated(false));
    for (C3DSceneNode* node : {a, b, child})
        EXPECT_EQ(node->GetKeyNbr(0), 0u);
    // Reads the points without any transform. With the keys gone, the stored coordinates
    // themselves must equal the world positions measured earlier.
    auto own = [](C3DSceneNode* node) { return (*node->GetGeomObject()->GetPointList())[0]; };
    ExpectPoint(own(a), worldA.x, worldA.y, worldA.z);
    ExpectPoint(own(b), worldB.x, worldB.y, worldB.z);
    ExpectPoint(own(child), worldC.x, worldC.y, worldC.z);
}

// A node without object that moves its children: once their geometry holds
// its move, the node must not move them again (a translation of 10 came out
// as 20).
TEST(SceneOpsTest, ConvertToGlobalCoordinatesBakesTransformsOfNodesWithoutObject) {
    for (bool fromRoot : {true, false}) {
        SCOPED_TRACE(fromRoot ? "whole scene" : "below a start node");
        C3DScene scene;
        // The start node has no key of its own, so both passes expect the same world position and
        // differ only in how the conversion is entered.
        C3DSceneNode* const start = fromRoot ? nullptr : AddNamed(scene, nullptr, "start", PointObject({0, 0, 0}));
        C3DSceneNode* const mover = AddNamed(scene, start, "mover", nullptr);
        C3DSceneNode* const mesh = AddNamed(scene, mover, "mesh", PointObject({1, 2, 3}));
        C4x4TMatrix<float> moved;
        moved.SetTranslation(10, 0, 0);
        SetTimeZeroMatrix(mover, moved);

        scene.ConvertToGlobalCoordinates(start);
        EXPECT_EQ(mover->GetKeyNbr(0), 0u);
        // The mesh point has x = 1 and receives the mover's 10 once, giving 11. A key left on the
        // mover would add 10 again and give 21.
        ExpectPoint(WorldPoint(mesh), 11, 2, 3);
    }
}

TEST(SceneOpsTest, ConvertToGlobalCoordinatesBelowAStartNode) {
    C3DScene scene;
    C3DSceneNode* const top = AddNamed(scene, nullptr, "top", PointObject({0, 0, 0}));
    C3DSceneNode* const below = AddNamed(scene, top, "below", PointObject({1, 0, 0}));
    C4x4TMatrix<float> up, right;
    up.SetTranslation(0, 0, 5);
    right.SetTranslation(2, 0, 0);
    SetTimeZeroMatrix(top, up);
    SetTimeZeroMatrix(below, right);
    scene.ConvertToGlobalCoordinates(top);
    // The start keeps its placement; below it the whole path is baked in.
    EXPECT_EQ(top->GetKeyNbr(0), 1u);
    EXPECT_EQ(below->GetKeyNbr(0), 0u);
    // The point (1, 0, 0) gains 2 in x from its own node and 5 in z from the start node, giving
    // (3, 0, 5). The stored points are compared instead of WorldPoint because the start still has
    // its key, which would enter the world position a second time.
    ExpectPoint((*below->GetGeomObject()->GetPointList())[0], 3, 0, 5);
}

TEST(SceneOpsTest, ScaleScalesRootChildrenAboutTheOrigin) {
    C3DScene scene;
    C3DSceneNode* const node = AddNamed(scene, nullptr, "n", PointObject({0, 0, 0}));
    C3DSceneNode* const child = AddNamed(scene, node, "c", PointObject({1, 1, 1}));
    C4x4TMatrix<float> moved;
    moved.SetTranslation(1, 0, 0);
    SetTimeZeroMatrix(node, moved);
    // Scaling about the origin also moves things: the node's offset goes from 1 to 2 along with
    // the size of what it holds.
    scene.Scale(C3DTVector<float>(2, 2, 2));
    C3DTVector<float> const t = TimeZeroMatrix(node).GetTranslation();
    ExpectPoint(C3DTPoint<float>(t.x, t.y, t.z), 2, 0, 0);
    // The point (1, 1, 1) is doubled to (2, 2, 2) and then shifted by the doubled offset, giving
    // (4, 2, 2). The child only inherits the scale; scaling its own matrix as well would give (6,
    // 4, 4), hence the check that it still has no key.
    ExpectPoint(WorldPoint(child), 4, 2, 2);
    EXPECT_EQ(child->GetKeyNbr(0), 0u);
}

using scene_testing::Tree;

C3DBaseObject* Group() { return C3DBaseObject::Create(kObjectGroup); }

TEST(SceneOpsTest, CleanGroupsKeepingSingleChildrenRemovesEmptyGroupChains) {
    C3DScene scene;
    C3DSceneNode* const a = AddNamed(scene, nullptr, "A", Group());
    AddNamed(scene, a, "B", Group());
    // A becomes empty only once B is gone, so the clean-up has to carry on upwards after removing
    // a leaf.
    scene.CleanGroups(true);
    EXPECT_EQ(Tree(scene.GetRoot()), "");

    C3DSceneNode* const g = AddNamed(scene, nullptr, "G", Group());
    C3DSceneNode* const h = AddNamed(scene, g, "H", Group());
    AddNamed(scene, h, "E", Group());
    AddNamed(scene, h, "M", MakeObject(Cube()));
    AddNamed(scene, g, "F", Group());
    AddNamed(scene, nullptr, "N", MakeObject(Cube()));
    // E and F are empty groups and disappear. G and H are then left with a single child each, but
    // they stay because true asks to keep such groups.
    scene.CleanGroups(true);
    EXPECT_EQ(Tree(scene.GetRoot()), "G(H(M)),N");
}

// Random trees of groups, meshes and nodes without object: the bottom-up
// clean-up keeps exactly the nodes whose subtree holds anything but groups,
// which is where removing group leaves one at a time ends.
TEST(SceneOpsTest, CleanGroupsMatchesThePlainRuleOnRandomTrees) {
    // The fixed seed makes every run build the same trees, so a failing round can be reproduced
    // from the number printed with it.
    std::mt19937 random(5);
    for (int round = 0; round < 20; ++round) {
        struct Model {
            int parent;
            int kind;  // 0 group, 1 mesh, 2 no object
            std::vector<int> children;
        };
        std::vector<Model> model;
        C3DScene scene;
        std::vector<C3DSceneNode*> nodes;
        for (int i = 0; i < 60; ++i) {
            // Gives a parent from -1 to i - 1, where -1 means top level: for i = 3 the remainder
            // is 0 to 3 and the parent -1 to 2. A parent thus always exists before its child. The
            // conversion to int comes before the subtraction, as an unsigned 0 minus 1 would wrap
            // around.
            int const parent = i == 0 ? -1 : int(random() % (i + 1)) - 1;
            // Seven out of ten values give a group, so that many subtrees hold nothing but groups
            // and there is plenty to remove.
            int const kind = random() % 10 < 7 ? 0 : int(1 + random() % 2);
            model.push_back({parent, kind, {}});
            if (parent >= 0)
                model[size_t(parent)].children.push_back(i);
            C3DBaseObject* const object = kind == 0 ? Group() : kind == 1 ? MakeObject(Cube()) : nullptr;
            std::string const name = "n" + std::to_string(i);
            nodes.push_back(AddNamed(scene, parent < 0 ? nullptr : nodes[size_t(parent)], name.c_str(), object));
        }
        // The plain rule, as the expected tree text.
        std::function<bool(int)> kept = [&](int i) {
            // A node survives if it is not a group itself or if any child survives, so a mesh deep
            // down keeps the whole chain of groups above it.
            bool any = model[size_t(i)].kind != 0;
            for (int child : model[size_t(i)].children)
                any = kept(child) || any;
            return any;
        };
        std::function<std::string(int)> text = [&](int parent) {
            std::string out;
            // Walking the indices upwards lists siblings in the order they were added, which is
            // the order the scene's tree text must show as well.
            for (int i = 0; i < int(model.size()); ++i) {
                if (model[size_t(i)].parent != parent || !kept(i))
                    continue;
                out += (out.empty() ? "" : ",") + ("n" + std::to_string(i));
                std::string const below = text(i);
                if (!below.empty())
                    out += "(" + below + ")";
            }
            return out;
        };
        scene.CleanGroups(true);
        EXPECT_EQ(Tree(scene.GetRoot()), text(-1)) << round;
    }
}

TEST(SceneOpsTest, CleanGroupsLiftsALoneMeshOutOfItsGroup) {
    C3DScene scene;
    C3DSceneNode* const p = AddNamed(scene, nullptr, "P", Group());
    C3DSceneNode* const n = AddNamed(scene, p, "N", PointObject({1, 0, 0}));
    AddNamed(scene, nullptr, "R", MakeObject(Cube()));
    // The group both shifts and scales its child, so lifting the mesh out has to fold the full
    // matrix into the mesh's key. Carrying over only the offset would move the point.
    C4x4TMatrix<float> pm, nm;
    pm.SetTranslation(0, 10, 0);
    pm.PreScale(2, 2, 2);
    nm.SetTranslation(1, 0, 0);
    SetTimeZeroMatrix(p, pm);
    SetTimeZeroMatrix(n, nm);
    // Measured while the group still exists, because afterwards its matrix can no longer be read
    // from the tree.
    C3DTPoint<float> const before = WorldPoint(n);

    scene.CleanGroups(false);
    // The lifted mesh stands where its group stood, ahead of R, and is not appended at the end.
    EXPECT_EQ(Tree(scene.GetRoot()), "N,R");
    C3DTPoint<float> const after = WorldPoint(n);
    ExpectPoint(after, before.x, before.y, before.z);
}

// Chains far deeper than a hand-made scene (a file of nested groups gives one
// in a few megabytes): the mesh is lifted out level by level and the empty
// chain taken off leaf by leaf, with its placement kept. How long it takes is
// measured by the scene tools benchmark.
TEST(SceneOpsTest, CleanGroupsOfAHundredThousandNestedGroupsLiftsTheMesh) {
    constexpr int kDepth = 100000;
    C3DScene scene;
    C3DSceneNode* meshChain = nullptr;
    C3DSceneNode* emptyChain = nullptr;
    C4x4TMatrix<float> up;
    up.SetTranslation(0, 0, 1);
    // Both chains grow from the top down, each new group hanging below the previous one. The first
    // pass starts from null parents, so each chain gets its own top-level group.
    for (int level = 0; level < kDepth; ++level) {
        meshChain = AddNamed(scene, meshChain, "G", Group());
        // Levels 0, 10000 and so on up to 90000 get a key, ten in all, each raising its contents
        // by 1. The mesh therefore sits at z = 10, and a single matrix lost while lifting would
        // show up.
        if (level % 10000 == 0)
            SetTimeZeroMatrix(meshChain, up);
        emptyChain = AddNamed(scene, emptyChain, "E", Group());
    }
    C3DSceneNode* const mesh = AddNamed(scene, meshChain, "M", PointObject({1, 0, 0}));
    ExpectPoint(WorldPoint(mesh), 1, 0, 10);

    // Code that called itself once per level would need 100000 nested calls on this scene, so the
    // depth also guards against exhausting the stack.
    scene.CleanGroups(false);
    EXPECT_EQ(Tree(scene.GetRoot()), "M");
    ExpectPoint(WorldPoint(mesh), 1, 0, 10);
}

TEST(SceneOpsTest, QuaternionFromMatrix33ByBranch) {
    // Starts from the identity, so the entries off the diagonal stay 0 and only the three given
    // values matter. With -1 on two of them this is a half turn about the remaining axis.
    auto diagonal = [](float x, float y, float z) {
        C4x4TMatrix<float> m;
        m.m[0][0] = x;
        m.m[1][1] = y;
        m.m[2][2] = z;
        return m;
    };
    C4x4TMatrix<float> quarterZ;  // 90 degrees about Z: trace branch
    quarterZ.m[0][0] = quarterZ.m[1][1] = 0;
    quarterZ.m[0][1] = -1;
    quarterZ.m[1][0] = 1;
    float const h = std::sqrt(0.5f);
    // The quaternion holds the axis times the sine of half the angle, with the cosine in w, so a
    // quarter turn gives sqrt(0.5) twice. For a half turn w is 0 and the trace is -1; a formula
    // dividing by w would fail, so the largest diagonal entry has to select the branch. Since q
    // and -q describe the same rotation, the rows also pin the sign.
    struct {
        char const* name;
        C4x4TMatrix<float> m;
        CQuaternion expected;
    } const rows[] = {
        {"identity", C4x4TMatrix<float>(), {0, 0, 0, 1}},
        {"quarter turn about Z", quarterZ, {0, 0, h, h}},
        {"half turn about X", diagonal(1, -1, -1), {1, 0, 0, 0}},
        {"half turn about Y", diagonal(-1, 1, -1), {0, 1, 0, 0}},
        {"half turn about Z", diagonal(-1, -1, 1), {0, 0, 1, 0}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        CQuaternion const q = QuaternionFromMatrix33(row.m);
        EXPECT_NEAR(q.x, row.expected.x, 1e-6f);
        EXPECT_NEAR(q.y, row.expected.y, 1e-6f);
        EXPECT_NEAR(q.z, row.expected.z, 1e-6f);
        EXPECT_NEAR(q.w, row.expected.w, 1e-6f);
    }
}

TEST(SceneOpsTest, GenerateNormalsByFlag) {
    // The first row sets both 0x10 and 0x4 yet expects no point normals, so 0x10 takes precedence.
    // With 0x4 alongside 0x8 the point normals are made, and 0x8 alone gives face normals only.
    struct {
        unsigned int flags;
        unsigned int made;  // the channel type that must exist afterwards
        unsigned int absent;
    } const rows[] = {
        {0x10 | 0x4 | 0x1, kChannelSpecNormal, kChannelPointNormal},  // 0x1: fill the new channel's faces
        {0x4 | 0x8, kChannelPointNormal, kChannelSpecNormal},
        {0x8, kChannelFaceNormal, kChannelPointNormal},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.flags);
        C3DScene scene;
        C3DObject* const shared = MakeObject(Cube());
        AddNamed(scene, nullptr, "a", shared);
        AddNamed(scene, nullptr, "b", C3DScene::CreateObjectInstance(shared));
        // A second, unshared object shows that the pass goes on to further objects after handling
        // the shared one.
        C3DSceneNode* const other = AddNamed(scene, nullptr, "c", MakeObject(Cube(2)));
        EXPECT_TRUE(scene.GenerateNormals(nullptr, row.flags, kNormalSmoothArea));
        for (C3DGeomObject* object : {static_cast<C3DGeomObject*>(shared), other->GetGeomObject()}) {
            EXPECT_NE(object->GetChannelByIndex(0, row.made, true), nullptr);
            EXPECT_EQ(object->GetChannelByIndex(0, row.absent, false), nullptr);
            // The shared object got one channel, not one per node.
            EXPECT_EQ(object->GetChannelByIndex(1, row.made, false), nullptr);
        }
    }
}

// Memory refused inside the per-object parallel loop: an exception may not
// leave such a loop, and the process ended. Each operation now raises the
// memory exception on the calling thread, and the scene is released as usual.
TEST(SceneOpsTest, OutOfMemoryInTheObjectLoopIsRaisedOnTheCallingThread) {
    // The lambdas capture nothing, so they convert to plain function pointers and the scene has to
    // be passed in as an argument.
    struct Row {
        char const* name;
        void (*run)(C3DScene&);
    };
    Row const rows[] = {
        {"point normals", [](C3DScene& s) { s.GenerateNormals(nullptr, 0x4, kNormalSmoothArea); }},
        {"specified normals", [](C3DScene& s) { s.GenerateNormals(nullptr, 0x10 | 0x1 | 0x4, kNormalSmoothArea); }},
        {"face normals", [](C3DScene& s) { s.GenerateNormals(nullptr, 0x8, kNormalSmoothArea); }},
    };
    int32_t const threads = OMPGetMaxThreadCount();
    // Two threads and two objects give the loop work to spread, so the refusal can also strike on
    // a thread other than the calling one.
    OMPSetMaxThreadCount(2);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        C3DScene scene;
        AddNamed(scene, nullptr, "a", MakeObject(Cube()));
        AddNamed(scene, nullptr, "b", MakeObject(Cube(2)));
        bool threw = false;
        {
            // Lives only inside this block. The scene is built before it and released after it, so
            // just the operation under test runs while memory is refused.
            ParallelMemoryRefusal const refusal;
            try {
                row.run(scene);
            } catch (CXMemoryException*) {
                threw = true;
            }
        }
        // The exception is thrown as a pointer, so leaving the handler does not free it. This call
        // comes after the refusal object is gone and before the next row starts.
        XDeleteThreadException();
        EXPECT_TRUE(threw);
    }
    OMPSetMaxThreadCount(uint32_t(threads));
}

TEST(SceneOpsTest, NewSpecifiedNormalChannelsTakeTheirIDsInNodeOrder) {
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(8);
    C3DScene scene;
    std::vector<C3DGeomObject*> objects;
    for (int i = 0; i < 64; ++i)
        objects.push_back(AddNamed(scene, nullptr, "n", MakeObject(Cube(float(i))))->GetGeomObject());
    scene.GenerateNormals(nullptr, 0x10 | 0x1 | 0x4, kNormalSmoothArea);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise carry the eight threads over into later tests.
    OMPSetMaxThreadCount(uint32_t(threads));
    // IDs drawn as threads reach the objects would come out of order.
    for (size_t i = 1; i < objects.size(); ++i) {
        CChannel const* const previous = objects[i - 1]->GetChannelByIndex(0, kChannelSpecNormal, false);
        CChannel const* const current = objects[i]->GetChannelByIndex(0, kChannelSpecNormal, false);
        ASSERT_NE(current, nullptr);
        // Requires consecutive numbers across different objects, so a gap fails just as a swapped
        // pair does.
        EXPECT_EQ(current->GetChannelID(), previous->GetChannelID() + 1) << i;
    }
}

TEST(SceneOpsTest, GenerateUVWSwitchesTheMapsToTheirChannel) {
    C3DScene scene;
    C3DMaterial* const planar = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    CMaterialMap* const map =
        planar->AddMaterialMap(CXTString<char>("t.png"), kNewChannelID, kMapDiffuse, kMapPlanar);
    C3DMaterial* const plain = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    C3DObject* const untextured = MakeObject(Cube());
    untextured->ReplaceMaterial(0, plain->GetMaterialID());
    AddNamed(scene, nullptr, "plain", untextured);
    // The planar material is already in the scene, but no object uses it yet. Nothing is generated
    // and its map must stay planar, which can only be checked before the textured cube is added.
    EXPECT_FALSE(scene.GenerateUVW());
    EXPECT_EQ(map->GetProjection(), kMapPlanar);

    C3DObject* const cube = MakeObject(Cube());
    cube->ReplaceMaterial(0, planar->GetMaterialID());
    AddNamed(scene, nullptr, "textured", cube);
    EXPECT_TRUE(scene.GenerateUVW());
    EXPECT_EQ(map->GetProjection(), kMapUVW);
    // The channel is looked up by the ID the map now refers to, which proves that map and geometry
    // agree and not merely that some UVW channel was made.
    CChannel* const channel = cube->GetChannelByID(map->GetChannelID(true), kChannelUVW);
    ASSERT_NE(channel, nullptr);
    // Now a channel of its own, kept in step with the geometry.
    EXPECT_FALSE(channel->IsOneFlagSet(kChannelGenerated));
}

}  // namespace
}  // namespace kelvane
