// Placed concatenations refused their memory block by block: each refusal
// leaves the scene as it was (the sources in place) or holding the whole
// result, never without both, and keeps no block; the result then sits
// under a parent that moves, so that it is brought into that parent's space
// after the sources are chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "SceneTreeText.h"
#include "ToolsModule/PartHolder.h"
#include "NodePlacement.h"

namespace kelvane {
namespace {

using scene_testing::Tree;

// Linked first and named then: the scene owns the node whatever is refused
// after.
C3DSceneNode* Link(C3DScene& scene, C3DSceneNode* parent, C3DSceneNode* node, char const* name) {
    scene.AddNode(parent, node, true);
    node->SetName(name);
    return node;
}

// A node made on the object, which it holds until the node does.
C3DSceneNode* Hold(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    PartHolder<C3DBaseObject> held(object);
    C3DSceneNode* const node = new C3DSceneNode(held.get());
    held.release();
    return Link(scene, parent, node, name);
}

C3DSceneNode* AddGroup(C3DScene& scene, C3DSceneNode* parent, char const* name) {
    return Hold(scene, parent, name, C3DBaseObject::Create(kObjectGroup));
}

// A unit cube of that material at (x, 0, 0).
C3DSceneNode* AddCube(C3DScene& scene, C3DSceneNode* parent, char const* name, unsigned int material, float x) {
    return Link(scene, parent, CreateCube(C3DTPoint<float>(x, 0, 0), 1, 1, 1, false, material, 0), name);
}

// Moves the node by (tx, 0, 0) after scaling it by s, at time 0.
void Move(C3DSceneNode* node, float tx, float s) {
    C4x4TMatrix<float> m;
    m.SetTranslation(tx, 0, 0);
    m.PreScale(s, s, s);
    scene_testing::SetTimeZeroMatrix(node, m);
}

// The tree, and below it every mesh node's name, face count and world
// points (rounded, sorted): a result moved into the wrong space shows.
std::string State(C3DScene& scene) {
    std::string out = Tree(&scene);
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        C4x4TMatrix<float> global;
        node->GetNodeTM(0, global, true);
        std::vector<std::array<long, 3> > points;
        for (int i = 0; i < object->GetPointNbr(); ++i) {
            C3DTPoint<float> p = (*object->GetPointList())[i];
            p *= global;
            points.push_back({std::lround(p.x * 1e3f), std::lround(p.y * 1e3f), std::lround(p.z * 1e3f)});
        }
        std::sort(points.begin(), points.end());
        out += " " + std::string(node->GetName().GetString()) + ":" + std::to_string(object->GetFaceNbr());
        for (auto const& p : points)
            out += " " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    }
    return out;
}

struct Row {
    char const* name;
    // Fills the scene and answers the start of the concatenation.
    std::function<C3DSceneNode*(C3DScene&)> fill;
    unsigned int flags;
    bool byMaterials;
};

// P moved and scaled, S below it moved too, holding two cubes of materials
// 1 and 2, one of them moved and scaled; "other" stays whatever happens.
C3DSceneNode* TwoCubesUnderMovedParents(C3DScene& scene) {
    AddGroup(scene, nullptr, "other");
    C3DSceneNode* const p = AddGroup(scene, nullptr, "P");
    Move(p, 10, 2);
    C3DSceneNode* const s = AddGroup(scene, p, "S");
    Move(s, 1, 0.5f);
    AddCube(scene, s, "x", 1, 0);
    Move(AddCube(scene, s, "y", 2, 3), 0, 3);
    return s;
}

// A lone mesh M placed where its result goes: P mirrors and moves, S moves
// it back, so M is shared with the result rather than merged and the result
// is then brought under P. With `instance`, node I elsewhere holds M too and
// the result needs its own copy.
C3DSceneNode* LoneMeshUnderMirroringParent(C3DScene& scene, bool instance) {
    C3DSceneNode* const p = AddGroup(scene, nullptr, "P");
    Move(p, 5, -1);
    C3DSceneNode* const s = AddGroup(scene, p, "S");
    Move(s, 5, -1);
    C3DBaseObject* const mesh = AddCube(scene, s, "M", 1, 0)->GetBaseObject();
    if (instance)
        Move(Hold(scene, nullptr, "I", C3DScene::CreateObjectInstance(mesh)), 0, 4);
    return s;
}

Row const kRows[] = {
    {"start replaced", TwoCubesUnderMovedParents, kConcatenateReplaceStart, false},
    {"children of the start replaced", TwoCubesUnderMovedParents, kConcatenateUnderStart, false},
    {"under a moved root",
     [](C3DScene& scene) {
         Move(scene.GetRoot(), 0, 2);
         TwoCubesUnderMovedParents(scene);
         return static_cast<C3DSceneNode*>(nullptr);
     },
     kConcatenateUnderRoot, false},
    {"lone mesh shared elsewhere", [](C3DScene& scene) { return LoneMeshUnderMirroringParent(scene, true); },
     kConcatenateReplaceStart, false},
    {"lone mesh held by the start alone",
     [](C3DScene& scene) { return LoneMeshUnderMirroringParent(scene, false); }, kConcatenateReplaceStart, false},
    {"by materials, start replaced", TwoCubesUnderMovedParents, kConcatenateReplaceStart, true},
    {"by materials, children of the start replaced", TwoCubesUnderMovedParents, kConcatenateUnderStart, true},
};

void Concatenate(Row const& row, C3DScene& scene, C3DSceneNode* start) {
    if (row.byMaterials) {
        scene.ConcatenateByMaterials(start, row.flags, nullptr, nullptr);
        return;
    }
    // The result stays unnamed: naming it would ask memory of its own.
    scene.Concatenate(start, row.flags, nullptr);
}

TEST(SceneConcatenateRefusalTest, RefusedPlacementLeavesTheSourcesOrTheWholeResult) {
    for (Row const& row : kRows) {
        SCOPED_TRACE(row.name);
        std::string before, whole;
        {
            C3DScene scene;
            C3DSceneNode* const start = row.fill(scene);
            before = State(scene);
            RefusalRun const unrefused = CountedMemoryRefusal::Run(0, [&] { Concatenate(row, scene, start); });
            ASSERT_FALSE(unrefused.threw);
            whole = State(scene);
            ASSERT_NE(whole, before);
        }
        RefuseEachBlock([&](uint64_t refused) {
            C3DScene scene;
            C3DSceneNode* const start = row.fill(scene);
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { Concatenate(row, scene, start); });
            std::string const after = State(scene);
            if (run.threw)
                EXPECT_TRUE(after == before || after == whole) << after;
            else
                EXPECT_EQ(after, whole);
        });
    }
}

TEST(SceneConcatenateRefusalTest, RefusedPlacementKeepsNothing) {
    MakeOncePerProcessBlocks();
    for (Row const& row : kRows) {
        SCOPED_TRACE(row.name);
        ExpectEachRefusalKeepsNothing([&] {
            C3DScene scene;
            Concatenate(row, scene, row.fill(scene));
            return true;
        });
    }
}

// A lone mesh placed under a moving parent keeps its object when nothing
// else holds it, and leaves it to the other node that does.
TEST(SceneConcatenateRefusalTest, PlacedLoneMeshCopiesItsObjectOnlyWhenStillShared) {
    for (bool const instance : {false, true}) {
        SCOPED_TRACE(instance);
        C3DScene scene;
        C3DSceneNode* const start = LoneMeshUnderMirroringParent(scene, instance);
        C3DBaseObject* const mesh = CTree::GetChild(start) ? static_cast<C3DSceneNode*>(CTree::GetChild(start))
                                                                 ->GetBaseObject()
                                                           : nullptr;
        ASSERT_NE(mesh, nullptr);
        unsigned int const next = C3DBaseObject::GetNextObjectID();
        C3DSceneNode* const result = scene.Concatenate(start, kConcatenateReplaceStart, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->GetBaseObject() == mesh, !instance);
        EXPECT_EQ(result->GetBaseObject()->GetInstanceCount(), 1);
        // The empty mesh first made for the result, and the copy.
        EXPECT_EQ(C3DBaseObject::GetNextObjectID() - next, instance ? 2u : 1u);
    }
}

// An object concatenating nodes that hold it reads its own part from a
// snapshot taken before it loses its points and faces: a refusal while the
// snapshot was being copied kept what was copied of it (8 to 12 blocks, at
// 10 of this run's refusals).
TEST(SceneConcatenateRefusalTest, RefusedConcatenationIntoOneOfItsSourcesKeepsNothing) {
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([] {
        C3DScene scene;
        C3DSceneNode* const first = AddCube(scene, nullptr, "first", 1, 0.0f);
        C3DSceneNode* const second = AddCube(scene, nullptr, "second", 2, 3.0f);
        CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
        nodes.Add(first);
        nodes.Add(second);
        return first->GetGeomObject()->Concatenate(&scene, nodes, nullptr);
    });
}

}  // namespace
}  // namespace kelvane
