// Scene concatenation: the single-node shortcut and when it is not taken,
// hidden nodes, what a recording filter is told, placements keeping the
// world position, a filter-supplied target, and the names of the nodes made
// per material pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/Concatenate.h"
#include "3DModule/UVWChannel.h"
#include "LiveBlockCount.h"
#include "MeshFixtures.h"
#include "SceneTreeText.h"
#include "NodePlacement.h"

namespace kelvane {
namespace {

using scene_testing::SetTimeZeroMatrix;
using mesh_testing::Cube;
using mesh_testing::MakeObject;
using scene_testing::Tree;

std::vector<int> FaceOf(CFaceList const& list, int face) {
    int count = 0;
    int const* const indexes = list.GetFaceIndexes(static_cast<unsigned int>(face), count);
    return std::vector<int>(indexes, indexes + count);
}

// A unit cube at dx whose faces use the materials in turn.
C3DObject* CubeOf(std::vector<unsigned int> const& materials, float dx = 0) {
    C3DObject* const object = MakeObject(Cube(dx));
    for (int f = 0; f < object->GetFaceList()->GetSize(); ++f)
        object->GetFaceList()->GetFaceProperties(unsigned(f))[1] = materials[size_t(f) % materials.size()];
    return object;
}

C3DSceneNode* AddNamed(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    scene.AddNode(parent, node, true);
    return node;
}

C4x4TMatrix<float> Placement(float tx, float ty, float tz, float scale, double angle) {
    C4x4TMatrix<float> m;
    m.InitRotation(angle, 0, 0, 1);
    m.PreScale(scale, scale, scale);
    C4x4TMatrix<float> t;
    t.SetTranslation(tx, ty, tz);
    return t * m;
}

// Every point of every geometric node in world coordinates, sorted.
std::vector<std::array<float, 3> > WorldPoints(C3DScene const& scene) {
    std::vector<std::array<float, 3> > out;
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        C4x4TMatrix<float> global;
        node->GetNodeTM(0, global, true);
        for (int i = 0; i < object->GetPointNbr(); ++i) {
            C3DTPoint<float> p = (*object->GetPointList())[i];
            p *= global;
            // Rounded so that float noise does not change the order.
            out.push_back({std::round(p.x * 1e4f) / 1e4f, std::round(p.y * 1e4f) / 1e4f,
                           std::round(p.z * 1e4f) / 1e4f});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool FacesSortedByMaterial(C3DGeomObject const* object) {
    C3DFaceList* const faces = object->GetFaceList();
    for (int f = 1; f < faces->GetSize(); ++f)
        if (faces->GetFaceProperties(unsigned(f - 1))[1] > faces->GetFaceProperties(unsigned(f))[1])
            return false;
    return true;
}

TEST(SceneConcatenateTest, OneMeshNodeIsSharedUnderTheRoot) {
    C3DScene scene;
    C3DObject* const mesh = CubeOf({2, 1});
    C3DSceneNode* const group = AddNamed(scene, nullptr, "G", C3DBaseObject::Create(kObjectGroup));
    AddNamed(scene, group, "M", mesh);
    AddNamed(scene, nullptr, "other", C3DBaseObject::Create(kObjectGroup));

    C3DSceneNode* const result = scene.Concatenate(nullptr, 0x1010, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetBaseObject(), mesh);
    EXPECT_TRUE(FacesSortedByMaterial(mesh));
    EXPECT_EQ(scene.GetDirectChildCount(nullptr), 1u);
    EXPECT_EQ(C3DScene::GetParent(result), scene.GetRoot());
}

TEST(SceneConcatenateTest, ARotatedLoneMeshIsMergedToKeepItsPlacement) {
    C3DScene scene;
    C3DObject* const mesh = CubeOf({1});
    C3DSceneNode* const node = AddNamed(scene, nullptr, "M", mesh);
    SetTimeZeroMatrix(node, Placement(3, 0, 1, 1, 0.8));
    auto const before = WorldPoints(scene);

    C3DSceneNode* const result = scene.Concatenate(nullptr, 0x1010, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result->GetBaseObject(), static_cast<C3DBaseObject*>(mesh));
    EXPECT_EQ(WorldPoints(scene), before);
}

TEST(SceneConcatenateTest, PlacingASharedLoneMeshLeavesItsOtherInstancesInPlace) {
    // P is moved and S moves back, so that mesh M sits at the origin and is
    // shared rather than merged; the placement under P then moves the
    // result's object, which instance I elsewhere also holds.
    for (unsigned int flags : {0x20u, 0x40u}) {
        SCOPED_TRACE(flags);
        C3DScene scene;
        C3DSceneNode* const p = AddNamed(scene, nullptr, "P", C3DBaseObject::Create(kObjectGroup));
        SetTimeZeroMatrix(p, Placement(5, 0, 0, 1, 0));
        C3DSceneNode* const s = AddNamed(scene, p, "S", C3DBaseObject::Create(kObjectGroup));
        SetTimeZeroMatrix(s, Placement(-5, 0, 0, 1, 0));
        C3DObject* const mesh = CubeOf({1});
        AddNamed(scene, s, "M", mesh);
        C3DSceneNode* const instance = AddNamed(scene, nullptr, "I", C3DScene::CreateObjectInstance(mesh));
        SetTimeZeroMatrix(instance, Placement(0, 10, 0, 1, 0));
        auto const before = WorldPoints(scene);

        C3DSceneNode* const result = scene.Concatenate(flags == 0x20 ? p : s, flags, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(WorldPoints(scene), before);
    }
}

TEST(SceneConcatenateTest, HiddenNodesAreLeftOut) {
    C3DScene scene;
    AddNamed(scene, nullptr, "a", CubeOf({1}));
    AddNamed(scene, nullptr, "b", CubeOf({1}, 5))->SetFlag(kNodeHidden, true);
    C3DSceneNode* const result = scene.Concatenate(nullptr, 0, nullptr);
    ASSERT_NE(result, nullptr);
    // Without placement the caller owns the result, outside the tree.
    EXPECT_EQ(result->GetScene(), nullptr);
    EXPECT_EQ(result->GetGeomObject()->GetFaceNbr(), 12);
    EXPECT_EQ(scene.GetDirectChildCount(nullptr), 2u);
    delete result;
}

struct Recording : C3DConcatenateFilter {
    using C3DConcatenateFilter::OnConcatenate;
    C3DSceneNode* OnConcatenateBegin() override {
        ++begins;
        return begin ? begin : C3DConcatenateFilter::OnConcatenateBegin();
    }
    void OnConcatenateEnd(C3DSceneNode*, bool success) override { ends.push_back(success); }
    void OnConcatenate(C3DSceneNode*, C3DSceneNode const* source) override {
        nodes.push_back(source->GetName().GetString());
    }
    void OnConcatenate(C3DGeomObject*, C3DBaseObject const*) override { ++objects; }
    void OnConcatenate(C3DFaceList*, unsigned int target, C3DFaceList const*, unsigned int) override {
        faces.push_back(target);
    }
    C3DSceneNode* begin = nullptr;
    int begins = 0;
    int objects = 0;
    std::vector<std::string> nodes;
    std::vector<unsigned int> faces;
    std::vector<bool> ends;
};

TEST(SceneConcatenateTest, RecordingFilterIsToldEveryStep) {
    C3DScene scene;
    C3DSceneNode* const a = AddNamed(scene, nullptr, "a", CubeOf({1, 2}));
    AddNamed(scene, a, "empty", nullptr);
    AddNamed(scene, nullptr, "b", CubeOf({2}, 4));
    AddNamed(scene, nullptr, "hidden", CubeOf({2}, 8))->SetFlag(kNodeHidden, true);

    Recording all;
    C3DSceneNode* const result = scene.Concatenate(nullptr, 0, &all);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(all.begins, 1);
    EXPECT_EQ(all.nodes, (std::vector<std::string>{"a", "empty", "b"}));
    EXPECT_EQ(all.objects, 2);
    ASSERT_EQ(all.faces.size(), 24u);
    for (unsigned int f = 0; f < 24; ++f)
        EXPECT_EQ(all.faces[f], f);
    EXPECT_EQ(all.ends, std::vector<bool>{true});
    delete result;

    Recording material2;
    material2.SetMaterial(2, true);
    C3DSceneNode* const half = scene.Concatenate(nullptr, 0, &material2);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(material2.faces.size(), 6u + 12u);
    delete half;

    Recording nothing;
    nothing.SetMaterial(99, true);
    EXPECT_EQ(scene.Concatenate(nullptr, 0, &nothing), nullptr);
    EXPECT_EQ(nothing.begins, 1);
    EXPECT_TRUE(nothing.faces.empty());
    EXPECT_EQ(nothing.ends, std::vector<bool>{false});
}

// The merge over given nodes is the walk's merge over those nodes: the
// filter hears the same steps and the result holds the same world points;
// nodes not given are not looked at.
TEST(SceneConcatenateTest, ConcatenateNodesMatchesTheWalkOverTheSameNodes) {
    C3DScene scene;
    C3DSceneNode* const a = AddNamed(scene, nullptr, "a", CubeOf({1, 2}));
    SetTimeZeroMatrix(a, Placement(1, 2, 3, 2, 0.4));
    C3DSceneNode* const empty = AddNamed(scene, a, "empty", nullptr);
    C3DSceneNode* const b = AddNamed(scene, a, "b", CubeOf({2}, 4));
    C3DSceneNode* const hidden = AddNamed(scene, nullptr, "hidden", CubeOf({2}, 8));
    hidden->SetFlag(kNodeHidden, true);
    AddNamed(scene, nullptr, "other", CubeOf({1}, 12));

    auto pointsOf = [](C3DSceneNode* result) {
        C3DScene holder;
        holder.AddNode(nullptr, result, true);
        return WorldPoints(holder);
    };
    Recording walked;
    walked.SetMaterial(2, true);
    C3DSceneNode* const walkResult = scene.Concatenate(a, kConcatenateWithStart, &walked);
    ASSERT_NE(walkResult, nullptr);
    Recording given;
    given.SetMaterial(2, true);
    C3DSceneNodeArray nodes;
    for (C3DSceneNode* node : {a, empty, b, hidden})
        nodes.Add(node);
    C3DSceneNode* const givenResult = scene.ConcatenateNodes(nodes, &given);
    ASSERT_NE(givenResult, nullptr);
    EXPECT_EQ(given.nodes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(given.nodes, walked.nodes);
    EXPECT_EQ(given.faces, walked.faces);
    EXPECT_EQ(given.ends, walked.ends);
    EXPECT_EQ(pointsOf(givenResult), pointsOf(walkResult));

    // Nothing the filter takes: no result, the end reported as failed.
    Recording nothing;
    nothing.SetMaterial(99, true);
    EXPECT_EQ(scene.ConcatenateNodes(nodes, &nothing), nullptr);
    EXPECT_EQ(nothing.ends, std::vector<bool>{false});
}

TEST(SceneConcatenateTest, FilterTargetHoldingAMeshIsAppendedTo) {
    C3DScene scene;
    AddNamed(scene, nullptr, "a", CubeOf({1}, 4));
    Recording filter;
    filter.begin = new C3DSceneNode(CubeOf({1}));
    C3DSceneNode* const result = scene.Concatenate(nullptr, 0, &filter);
    ASSERT_EQ(result, filter.begin);
    EXPECT_EQ(result->GetGeomObject()->GetFaceNbr(), 24);
    EXPECT_EQ(result->GetGeomObject()->GetPointNbr(), 16);
    delete result;
}

TEST(SceneConcatenateTest, PlacementsKeepTheWorldPosition) {
    struct {
        unsigned int flags;
        char const* tree;  // "R" names the result
    } const rows[] = {
        {0x10, "R"},                   // the start's subtree goes, the result under the root
        {0x20, "keep,P(S(R)),other"},  // the start's children go, the result under the start
        {0x40, "keep,P(R),other"},     // the start goes, the result takes its place
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.flags);
        C3DScene scene;
        AddNamed(scene, nullptr, "keep", C3DBaseObject::Create(kObjectGroup));
        C3DSceneNode* const p = AddNamed(scene, nullptr, "P", C3DBaseObject::Create(kObjectGroup));
        SetTimeZeroMatrix(p, Placement(10, 2, 0, 2, 0.5));
        C3DSceneNode* const s = AddNamed(scene, p, "S", C3DBaseObject::Create(kObjectGroup));
        SetTimeZeroMatrix(s, Placement(0, 1, 0, 1, 0.3));
        AddNamed(scene, s, "x", CubeOf({1}));
        C3DSceneNode* const y = AddNamed(scene, s, "y", CubeOf({1}, 3));
        SetTimeZeroMatrix(y, Placement(0, 0, 4, 0.5, 1.0));
        AddNamed(scene, nullptr, "other", C3DBaseObject::Create(kObjectGroup));
        // With 0x10 the whole start subtree is all the geometry there is.
        C3DSceneNode* const start = row.flags == 0x10 ? nullptr : s;
        auto const before = WorldPoints(scene);

        C3DSceneNode* const result = scene.Concatenate(start, row.flags, nullptr);
        ASSERT_NE(result, nullptr);
        result->SetName("R");
        EXPECT_EQ(Tree(&scene), row.tree);
        auto const after = WorldPoints(scene);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(after[i][c], before[i][c], 2e-3f) << i;
    }
}

TEST(SceneConcatenateTest, PlacementsKeepTheWorldPositionUnderAMovedRoot) {
    // Merged geometry is in world space, the root's own transform included:
    // a result linked below the root must not take that transform twice.
    struct {
        bool byMaterials;
        unsigned int flags;
        bool fromChild;  // start at g rather than at the root
    } const rows[] = {
        {false, 0x10, false}, {false, 0x40, true},
        {true, 0x10, false},  {true, 0x20, false}, {true, 0x40, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.flags);
        SCOPED_TRACE(row.byMaterials);
        C3DScene scene;
        SetTimeZeroMatrix(scene.GetRoot(), Placement(0, 0, 7, 2, 0.25));
        C3DSceneNode* const g = AddNamed(scene, nullptr, "g", C3DBaseObject::Create(kObjectGroup));
        AddNamed(scene, g, "a", CubeOf({1, 2}));
        SetTimeZeroMatrix(AddNamed(scene, g, "b", CubeOf({2}, 3)), Placement(1, 1, 0, 1, 0.5));
        // Cube a's corners go into both nodes made per material: the set counts.
        auto distinct = [](std::vector<std::array<float, 3> > points) {
            points.erase(std::unique(points.begin(), points.end()), points.end());
            return points;
        };
        auto const before = distinct(WorldPoints(scene));

        C3DSceneNode* const start = row.fromChild ? g : nullptr;
        if (row.byMaterials)
            ASSERT_EQ(scene.ConcatenateByMaterials(start, row.flags, nullptr, nullptr), 2);
        else
            ASSERT_NE(scene.Concatenate(start, row.flags, nullptr), nullptr);
        auto const after = distinct(WorldPoints(scene));
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(after[i][c], before[i][c], 2e-3f) << i;
    }
}

// Without a placement and without an array, the nodes made per material
// reached no one: two cubes of two materials left their blocks behind once the
// scene was gone (28 here). Only the count is asked for; a caller's filter, which may
// have kept the nodes it made, keeps them.
TEST(SceneConcatenateTest, ByMaterialsWithoutArrayOrPlacementKeepsNoNode) {
    MakeOncePerProcessBlocks();
    int made = 0;
    RefusalRun const run = CountedMemoryRefusal::Run(0, [&] {
        C3DScene scene;
        AddNamed(scene, nullptr, "a", CubeOf({1}));
        AddNamed(scene, nullptr, "b", CubeOf({2}));
        std::string const before = Tree(&scene);
        made = scene.ConcatenateByMaterials(nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(Tree(&scene), before);
    });
    ASSERT_FALSE(run.threw);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(CountedMemoryRefusal::live, 0);
}

TEST(SceneConcatenateTest, ByMaterialsNamesItsNodes) {
    C3DScene scene;
    scene.CreateNewMaterial(1)->SetName("Red");
    scene.CreateNewMaterial(2)->SetName("Blue");
    scene.CreateNewMaterial(3)->SetName("Green");
    AddNamed(scene, nullptr, "a", CubeOf({1, 2}));
    C3DObject* const twoSided = CubeOf({3});
    for (unsigned int f = 0; f < 12; ++f)
        twoSided->GetFaceList()->SetBackFaceMaterial(f, 5);  // material 5 does not exist
    AddNamed(scene, nullptr, "b", twoSided);

    CFBMaterialHashMap pairs;
    ASSERT_EQ(scene.GetFBMaterials(nullptr, pairs, false), 3);  // the map the driver walks
    C3DSceneNodeArray made;
    EXPECT_EQ(scene.ConcatenateByMaterials(nullptr, 0x10, nullptr, &made), 3);
    std::vector<std::string> names;
    for (int i = 0; i < made.GetSize(); ++i) {
        names.push_back(made[i]->GetName().GetString());
        bool const green = names.back().rfind("Green-", 0) == 0;
        EXPECT_EQ(made[i]->GetGeomObject()->GetFaceNbr(), green ? 12 : 6) << names.back();
    }
    // The pair (3, 5) carries its index in the map after the dash.
    int index = 0;
    for (unsigned int pos = pairs.GetFirstPos(); pos != kHashNoPosition; ++index) {
        FBMaterialID pair;
        unsigned int count = 0;
        pairs.GetNext(pos, pair, count);
        if (pair.front == 3)
            break;
    }
    std::string const threeFive = "Green- " + std::to_string(index);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Blue", threeFive, "Red"}));
    EXPECT_EQ(scene.GetDirectChildCount(nullptr), 3u);
    EXPECT_EQ(C3DScene::GetParent(made[0]), scene.GetRoot());
}

constexpr unsigned int kPlaneUVID = 5;

// Materials 1 to 3; under a moved group g: a (materials 1 and 2), b
// (material 2, back material 3 on its first four faces), a hidden node of
// material 1, a mesh kept out of concatenation and a mapped 12 x 10 plane p
// whose faces interleave the materials (material 3 on two faces, back
// material 1 on a few); beside g an instance of a's object. Returns g.
C3DSceneNode* MaterialScene(C3DScene& scene) {
    scene.CreateNewMaterial(1)->SetName("Red");
    scene.CreateNewMaterial(2)->SetName("Blue");
    scene.CreateNewMaterial(3)->SetName("Green");
    C3DSceneNode* const g = AddNamed(scene, nullptr, "g", CubeOf({1}, -3));
    SetTimeZeroMatrix(g, Placement(1, 2, 0, 1.5, 0.4));
    C3DObject* const a = CubeOf({1, 2});
    AddNamed(scene, g, "a", a);
    C3DObject* const b = CubeOf({2}, 2);
    for (unsigned int f = 0; f < 4; ++f)
        b->GetFaceList()->SetBackFaceMaterial(f, 3);
    SetTimeZeroMatrix(AddNamed(scene, g, "b", b), Placement(0, 0, 3, 0.5, 1.0));
    AddNamed(scene, g, "hidden", CubeOf({1}, 6))->SetFlag(kNodeHidden, true);
    AddNamed(scene, g, "out", CubeOf({2}, 9))->GetBaseObject()->SetFlag(kObjectEmpty, true);
    C3DSceneNode* const p =
        CreatePlane(C3DTPoint<float>(0, 0, 4), C3DTVector<float>(0, 0, 1), 4, 4, 12, 10, true, 1, kPlaneUVID);
    p->SetName("p");
    C3DFaceList& planeFaces = *p->GetGeomObject()->GetFaceList();
    for (unsigned int f = 0; f < unsigned(planeFaces.GetSize()); ++f) {
        planeFaces.GetFaceProperties(f)[1] = f == 17 || f == 90 ? 3 : 1 + (f * 5) % 2;
        if (f % 13 == 4)
            planeFaces.SetBackFaceMaterial(f, 1);
    }
    p->GetGeomObject()->Invalidate(kUpdateMaterials, true);
    scene.AddNode(g, p, true);
    SetTimeZeroMatrix(AddNamed(scene, nullptr, "a2", C3DScene::CreateObjectInstance(a)), Placement(0, 5, 0, 1, 0));
    return g;
}

TEST(SceneConcatenateTest, ByMaterialsWithoutAFilterTakesTheNodesAPlainFilterTakes) {
    // Without a filter the nodes and faces of every pair are gathered in one
    // walk; a plain filter given by the caller is asked node by node and
    // face by face. Both must make the same nodes, bit for bit.
    struct {
        bool fromGroup;
        unsigned int flags;
    } const rows[] = {{false, 0}, {true, 0}, {true, 0x1}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.flags);
        SCOPED_TRACE(row.fromGroup);
        C3DScene walked, gathered;
        C3DSceneNode* const walkedStart = MaterialScene(walked);
        C3DSceneNode* const gatheredStart = MaterialScene(gathered);
        C3DConcatenateFilter plain;
        C3DSceneNodeArray byWalk, byGathering;
        int const made =
            walked.ConcatenateByMaterials(row.fromGroup ? walkedStart : nullptr, row.flags, &plain, &byWalk);
        ASSERT_EQ(gathered.ConcatenateByMaterials(row.fromGroup ? gatheredStart : nullptr, row.flags, nullptr,
                                                  &byGathering),
                  made);
        ASSERT_GT(made, 0);
        for (int i = 0; i < made; ++i) {
            C3DGeomObject* const expected = byWalk[i]->GetGeomObject();
            C3DGeomObject* const actual = byGathering[i]->GetGeomObject();
            EXPECT_STREQ(byGathering[i]->GetName().GetString(), byWalk[i]->GetName().GetString());
            ASSERT_EQ(actual->GetFaceNbr(), expected->GetFaceNbr()) << i;
            ASSERT_EQ(actual->GetPointNbr(), expected->GetPointNbr()) << i;
            for (int p = 0; p < actual->GetPointNbr(); ++p) {
                C3DTPoint<float> const& e = (*expected->GetPointList())[p];
                C3DTPoint<float> const& a = (*actual->GetPointList())[p];
                EXPECT_TRUE(a.x == e.x && a.y == e.y && a.z == e.z) << i << " " << p;
            }
            // The same faces in the same order, with their materials and
            // their mapping.
            C3DFaceList const& expectedFaces = *expected->GetFaceList();
            C3DFaceList const& actualFaces = *actual->GetFaceList();
            for (int f = 0; f < actual->GetFaceNbr(); ++f) {
                EXPECT_EQ(FaceOf(actualFaces, f), FaceOf(expectedFaces, f)) << i << " " << f;
                EXPECT_EQ(actualFaces.GetFaceProperties(unsigned(f))[1],
                          expectedFaces.GetFaceProperties(unsigned(f))[1])
                    << i << " " << f;
                EXPECT_EQ(actualFaces.GetBackMaterial(unsigned(f)), expectedFaces.GetBackMaterial(unsigned(f)))
                    << i << " " << f;
            }
            auto const* const expectedUV =
                static_cast<CUVWChannel const*>(expected->GetChannelByID(kPlaneUVID, kChannelUVW));
            auto const* const actualUV =
                static_cast<CUVWChannel const*>(actual->GetChannelByID(kPlaneUVID, kChannelUVW));
            ASSERT_EQ(actualUV != nullptr, expectedUV != nullptr) << i;
            if (actualUV) {
                CUVWPointList const& e = *expectedUV->GetUVWPointList();
                CUVWPointList const& a = *actualUV->GetUVWPointList();
                ASSERT_EQ(a.GetCount(), e.GetCount()) << i;
                for (int v = 0; v < a.GetCount(); ++v)
                    EXPECT_TRUE(a[v].u == e[v].u && a[v].v == e[v].v) << i << " " << v;
                for (int f = 0; f < actual->GetFaceNbr(); ++f)
                    EXPECT_EQ(FaceOf(*actualUV->GetFaceList(), f), FaceOf(*expectedUV->GetFaceList(), f))
                        << i << " " << f;
            }
            delete byWalk[i];
            delete byGathering[i];
        }
    }
}

TEST(SceneConcatenateTest, ByMaterialsWithNothingToMergeChangesNothing) {
    C3DScene scene;
    AddNamed(scene, nullptr, "g", C3DBaseObject::Create(kObjectGroup));
    EXPECT_EQ(scene.ConcatenateByMaterials(nullptr, 0x10, nullptr, nullptr), 0);
    EXPECT_EQ(Tree(&scene), "g");
}

}  // namespace
}  // namespace kelvane
