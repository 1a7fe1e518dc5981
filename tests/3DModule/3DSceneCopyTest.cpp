// Scene copies, merges and conversions: the copy flags over one fixture
// tree, sharing kept across scenes, source node IDs, merging onto equal
// materials, object IDs taken in from another scene, conversion with a
// creator, instances, and the creator's camera and light slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "MeshFixtures.h"
#include "SceneTreeText.h"

namespace kelvane {
namespace {

using mesh_testing::Cube;
using mesh_testing::MakeObject;
using mesh_testing::MakeCurve;

struct Released {
    void operator()(CInstanciatedObject* object) const { DeleteMe(object); }
};
using SceneRef = std::unique_ptr<C3DScene, Released>;

// A cube mesh whose faces use the material (the first face the second one).
C3DObject* CubeOfMaterials(unsigned int material, unsigned int firstFace) {
    C3DObject* const object = MakeObject(Cube());
    for (int f = 0; f < object->GetFaceList()->GetSize(); ++f)
        object->GetFaceList()->GetFaceProperties(unsigned(f))[1] = f == 0 ? firstFace : material;
    return object;
}

C3DSceneNode* Named(char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    return node;
}

using scene_testing::Tree;

// root
//  ├ A  mesh M (shared by A, B, F), material 1
//  │  ├ B  M, hidden
//  │  └ C  group
//  │     └ D  own mesh, material 2, selected
//  ├ E  no object
//  │  └ F  M
//  └ G  own mesh, material 1
struct Fixture {
    static constexpr unsigned int kMaterial1 = 0x7100001;
    static constexpr unsigned int kMaterial2 = 0x7100002;
    Fixture() {
        C3DObjectCreator creator;
        scene.GetMaterials().CreateNewMaterial(kMaterial1);
        scene.GetMaterials().CreateNewMaterial(kMaterial2)->SetDiffuseColor(0, CRGBColor(9, 9, 9));
        scene.GetMaterials().CreateNewMaterial(0x7100003);  // used by no face
        mesh = CubeOfMaterials(kMaterial1, kMaterial1);
        scene.AddNode(nullptr, a = Named("A", mesh), true);
        scene.AddNode(a, b = Named("B", C3DScene::CreateObjectInstance(mesh)), true);
        scene.AddNode(a, c = Named("C", creator.GetNewGroupObject()), true);
        scene.AddNode(c, d = Named("D", CubeOfMaterials(kMaterial2, kMaterial2)), true);
        scene.AddNode(nullptr, e = Named("E", nullptr), true);
        scene.AddNode(e, f = Named("F", C3DScene::CreateObjectInstance(mesh)), true);
        scene.AddNode(nullptr, g = Named("G", CubeOfMaterials(kMaterial1, kMaterial1)), true);
        b->SetFlag(kNodeHidden, true);
        d->SetFlag(kNodeSelected, true);
        scene.GetCustomData().SetUInt(kScenePatchLevelKey, 3);
    }
    C3DScene scene;
    C3DObject* mesh;
    C3DSceneNode *a, *b, *c, *d, *e, *f, *g;
};

// The node of that name in the scene, or null.
C3DSceneNode* Find(C3DScene const* scene, char const* name) {
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor))
        if (node->GetName() == name)
            return node;
    return nullptr;
}

TEST(SceneCopyTest, FlagsChooseWhatIsCopiedAndSiblingsComeOutReversed) {
    struct Row {
        unsigned int flags;
        char const* tree;
    } const rows[] = {
        {0, "G,E(F),A(C(D),B)"},
        {kSceneCopySkipHidden, "G,E(F),A(C(D))"},
        {kSceneCopySelection, "D"},  // D alone is selected: it goes under the root
        {kSceneCopyChildrenOnly, "G,E,A"},
        {kSceneCopyFlatten, "G,F,E,D,B,A"},  // the group C below the top is left out
        {kSceneCopySkipMeshes, "null"},       // E, kept without object, does not make a scene
        {kSceneCopySkipMeshes | kSceneCopySkipCurves, "null"},
        {kSceneCopySkipPatches | kSceneCopySkipCurves, "G,E(F),A(C(D),B)"},
    };
    Fixture fixture;
    for (Row const& row : rows) {
        SceneRef copy(fixture.scene.Copy(nullptr, row.flags, nullptr));
        EXPECT_EQ(Tree(copy.get()), row.tree) << std::hex << row.flags;
        if (!copy)
            continue;
        // The bag and the used materials come along, the unused one does not.
        unsigned int level = 0;
        EXPECT_TRUE(copy->GetCustomData().GetUInt(kScenePatchLevelKey, level, 0));
        EXPECT_EQ(level, 3u);
        EXPECT_EQ(copy->GetMaterialByID(0x7100003), nullptr);
    }
    // With nothing selected the selection flag copies everything.
    fixture.d->SetFlag(kNodeSelected, false);
    SceneRef all(fixture.scene.Copy(nullptr, kSceneCopySelection, nullptr));
    EXPECT_EQ(Tree(all.get()), "G,E(F),A(C(D),B)");
    // A subtree: the node's children only.
    SceneRef below(fixture.scene.Copy(fixture.a, 0, nullptr));
    EXPECT_EQ(Tree(below.get()), "C(D),B");
    EXPECT_NE(below->GetMaterialByID(Fixture::kMaterial2), nullptr);
}

TEST(SceneCopyTest, SceneWithoutObjectsCopiesToNull) {
    C3DScene empty;
    EXPECT_EQ(empty.Copy(nullptr, 0, nullptr), nullptr);
    C3DScene bare;
    C3DSceneNode* const top = Named("T", nullptr);
    bare.AddNode(nullptr, top, true);
    bare.AddNode(top, Named("U", nullptr), true);
    EXPECT_EQ(bare.Copy(nullptr, 0, nullptr), nullptr);
}

TEST(SceneCopyTest, SharedMeshStaysSharedInAnotherSceneButNotInTheSame) {
    Fixture fixture;
    SceneRef copy(fixture.scene.Copy(nullptr, 0, nullptr));
    ASSERT_NE(copy, nullptr);
    C3DBaseObject* const shared = Find(copy.get(), "A")->GetBaseObject();
    ASSERT_NE(shared, nullptr);
    EXPECT_NE(shared, fixture.mesh);
    EXPECT_EQ(shared->GetObjectID(), fixture.mesh->GetObjectID());
    EXPECT_EQ(Find(copy.get(), "B")->GetBaseObject(), shared);
    EXPECT_EQ(Find(copy.get(), "F")->GetBaseObject(), shared);
    EXPECT_EQ(shared->GetInstanceCount(), 3);
    EXPECT_EQ(shared->GetScene(), copy.get());
    EXPECT_EQ(fixture.mesh->GetInstanceCount(), 3);
    EXPECT_EQ(Find(copy.get(), "G")->GetObjectID(), fixture.g->GetObjectID());

    // Within the same scene every copy is a new object.
    C3DSceneNode* const again = fixture.scene.CopyNode(&fixture.scene, fixture.e, fixture.a, 0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(C3DScene::GetParent(again), fixture.e);
    EXPECT_EQ(Tree(again), "C(D),B");
    EXPECT_NE(again->GetObjectID(), fixture.mesh->GetObjectID());
    EXPECT_FALSE(again->GetBaseObject()->IsInstanciated());
    EXPECT_NE(Find(&fixture.scene, "B")->GetBaseObject(), again->GetBaseObject());
    EXPECT_EQ(fixture.mesh->GetInstanceCount(), 3);

    // A node copied under itself copies only what it held.
    C3DSceneNode* const inside = fixture.scene.CopyNode(&fixture.scene, fixture.c, fixture.c, 0, nullptr);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(Tree(fixture.c), "C(D),D");
}

// A scene copied twice into one target, the second time under a node that
// comes after the first copy: each copy's nodes share the object that copy
// made, not the first copy's of the same ID (a look-up by ID over the target
// found that one first).
TEST(SceneCopyTest, SharersShareTheObjectTheirOwnCopyMade) {
    C3DScene source;
    C3DObject* const mesh = MakeObject(Cube());
    source.AddNode(nullptr, Named("A", mesh), true);
    source.AddNode(nullptr, Named("B", C3DScene::CreateObjectInstance(mesh)), true);
    C3DScene target;
    source.CopyChilds(&target, nullptr, nullptr, 0, nullptr);
    C3DBaseObject* const first = Find(&target, "A")->GetBaseObject();
    C3DSceneNode* const later = Named("later", C3DObjectCreator().GetNewGroupObject());
    target.AddNode(nullptr, later, true);

    source.CopyChilds(&target, later, nullptr, 0, nullptr);
    auto under = [&](char const* name) {
        for (C3DSceneNode* child = target.GetChildNode(later); child; child = C3DScene::GetRightNode(child))
            if (child->GetName() == name)
                return child;
        return static_cast<C3DSceneNode*>(nullptr);
    };
    C3DSceneNode* const a = under("A");
    C3DSceneNode* const b = under("B");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->GetBaseObject(), first);
    EXPECT_EQ(b->GetBaseObject(), a->GetBaseObject());
    EXPECT_EQ(a->GetBaseObject()->GetInstanceCount(), 2);
    EXPECT_EQ(first->GetInstanceCount(), 2);
}

TEST(SceneCopyTest, FlattenTurnsAChainIntoSiblings) {
    C3DObjectCreator creator;
    struct Row {
        bool groupBetween;
        char const* tree;
    } const rows[] = {{false, "M2,M1,G"}, {true, "M2,M1,G"}};
    for (Row const& row : rows) {
        C3DScene scene;
        C3DSceneNode* const g = Named("G", creator.GetNewGroupObject());
        C3DSceneNode* const m1 = Named("M1", MakeObject(Cube()));
        scene.AddNode(nullptr, g, true);
        scene.AddNode(g, m1, true);
        C3DSceneNode* parent = m1;
        if (row.groupBetween) {
            parent = Named("G2", creator.GetNewGroupObject());
            scene.AddNode(m1, parent, true);
        }
        scene.AddNode(parent, Named("M2", MakeObject(Cube())), true);
        SceneRef copy(scene.Copy(nullptr, kSceneCopyFlatten, nullptr));
        EXPECT_EQ(Tree(copy.get()), row.tree);
    }
}

// A chain far deeper than a call per level could go on the stack (a file of
// nested groups gives one in a few megabytes): every export copies it.
TEST(SceneCopyTest, ChainOfAHundredThousandLevelsCopies) {
    constexpr int kDepth = 100000;
    C3DScene scene;
    C3DSceneNode* parent = nullptr;
    for (int level = 0; level < kDepth; ++level) {
        C3DSceneNode* const node = Named(level == 0 ? "top" : "link", nullptr);
        scene.AddNode(parent, node, true);
        parent = node;
    }
    scene.AddNode(parent, Named("M", MakeObject(Cube())), true);
    scene.AddNode(parent, Named("N", MakeObject(Cube())), true);

    SceneRef copy(scene.Copy(nullptr, 0, nullptr));
    ASSERT_NE(copy, nullptr);
    C3DSceneNode* const mesh = Find(copy.get(), "M");
    ASSERT_NE(mesh, nullptr);
    int depth = 0;
    C3DSceneNode* top = mesh;
    for (C3DSceneNode* up = C3DScene::GetParent(mesh); up && up != copy->GetRoot(); up = C3DScene::GetParent(up)) {
        ++depth;
        top = up;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(top->GetName(), "top");
    EXPECT_EQ(C3DScene::GetParent(Find(copy.get(), "N")), C3DScene::GetParent(mesh));

    // Flattened, every level comes out beside the others under the root.
    SceneRef flat(scene.Copy(nullptr, kSceneCopyFlatten, nullptr));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->GetDirectChildCount(nullptr), unsigned(kDepth + 2));
}

TEST(SceneCopyTest, SourceNodeIDRecordedExactlyWithItsFlag) {
    Fixture fixture;
    for (unsigned int flags : {0u, unsigned(kSceneCopySourceID)}) {
        SceneRef copy(fixture.scene.Copy(nullptr, flags, nullptr));
        ASSERT_NE(copy, nullptr);
        int nodes = 0;
        for (char const* name : {"A", "B", "C", "D", "E", "F", "G"}) {
            C3DSceneNode* const node = Find(copy.get(), name);
            ASSERT_NE(node, nullptr) << name;
            ++nodes;
            CCustomData const& bag = node->GetCustomData();
            if (!flags) {
                EXPECT_FALSE(bag.HasData(kNodeSourceIDKey)) << name;
                continue;
            }
            EXPECT_EQ(bag.GetDataSize(kNodeSourceIDKey), 8u) << name;
            unsigned long long id = 0;
            EXPECT_TRUE(bag.GetULongInt(kNodeSourceIDKey, id, 0));
            EXPECT_EQ(id, Find(&fixture.scene, name)->GetNodeID()) << name;
        }
        EXPECT_EQ(nodes, 7);
    }
}

TEST(SceneCopyTest, AddSceneCopiesUnderTheRootAndSharesTheBag) {
    Fixture fixture;
    C3DScene target;
    target.AddNode(nullptr, Named("T", MakeObject(Cube())), true);
    EXPECT_FALSE(target.AddScene(nullptr, 0, nullptr));
    EXPECT_TRUE(target.AddScene(&fixture.scene, kSceneCopySkipHidden, nullptr));
    EXPECT_EQ(Tree(&target), "G,E(F),A(C(D)),T");
    EXPECT_TRUE(target.GetCustomData().HasData(kScenePatchLevelKey));
    EXPECT_NE(target.GetMaterialByID(Fixture::kMaterial2), nullptr);

    // 0x20000 keeps the target's own bag.
    C3DScene keeping;
    EXPECT_TRUE(keeping.AddScene(&fixture.scene, kSceneCopyKeepBag, nullptr));
    EXPECT_FALSE(keeping.GetCustomData().HasData(kScenePatchLevelKey));
}

TEST(SceneMergeTest, EqualMaterialIsReusedAndANewOneGetsANewID) {
    C3DScene target;
    C3DMaterial* const red = target.GetMaterials().CreateNewMaterial(0x7200001);
    red->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    target.AddNode(nullptr, Named("T", MakeObject(Cube())), true);

    C3DScene* const other = C3DScene::Create();
    other->GetMaterials().CreateNewMaterial(0x7200011)->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    other->GetMaterials().CreateNewMaterial(0x7200012)->SetDiffuseColor(0, CRGBColor(0, 0, 200));
    C3DObject* const mesh = CubeOfMaterials(0x7200011, 0x7200012);
    other->AddNode(nullptr, Named("O", mesh), true);

    EXPECT_FALSE(target.Merge(nullptr, nullptr));
    EXPECT_TRUE(target.Merge(other, nullptr));  // consumes the other scene
    EXPECT_EQ(Tree(&target), "O,T");
    EXPECT_EQ(mesh->GetScene(), &target);
    EXPECT_EQ(target.GetMaterialNumber(), 2u);
    CMaterialCountMap used;
    mesh->GetMaterialsHashMap(used, false, true);
    unsigned int count = 0;
    EXPECT_TRUE(used.Find(0x7200001, count));
    EXPECT_EQ(count, 11u);  // every face but the first
    EXPECT_FALSE(used.IsFound(0x7200011));
    EXPECT_FALSE(used.IsFound(0x7200012));
    // The blue one is new in the target, under an ID of its own.
    unsigned int blueID = 0;
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0, faces = 0;
        used.GetNext(pos, id, faces);
        if (id != 0x7200001)
            blueID = id;
    }
    C3DMaterial* const blue = target.GetMaterialByID(blueID);
    ASSERT_NE(blue, nullptr);
    EXPECT_EQ(blue->GetDiffuseColor(0, false).blue, 200);
}

// A curve names its material outside any face: it follows the map too.
TEST(SceneMergeTest, CurvesTakeTheMappedMaterials) {
    C3DScene target;
    target.GetMaterials().CreateNewMaterial(0x7280001)->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    C3DScene* const other = C3DScene::Create();
    other->GetMaterials().CreateNewMaterial(0x7280011)->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    other->GetMaterials().CreateNewMaterial(0x7280012)->SetDiffuseColor(0, CRGBColor(0, 0, 200));
    C3DCurve* const reused = MakeCurve({{0, 0, 0}, {1, 0, 0}});
    reused->SetMaterialID(0x7280011);
    C3DCurve* const added = MakeCurve({{0, 0, 0}, {0, 1, 0}});
    added->SetMaterialID(0x7280012);
    other->AddNode(nullptr, Named("reused", reused), true);
    other->AddNode(nullptr, Named("added", added), true);

    ASSERT_TRUE(target.Merge(other, nullptr));
    EXPECT_EQ(reused->GetMaterialID(), 0x7280001u);
    C3DMaterial const* const blue = target.GetMaterialByID(added->GetMaterialID());
    ASSERT_NE(blue, nullptr);
    EXPECT_EQ(blue->GetDiffuseColor(0, false).blue, 200);
}

TEST(SceneMergeTest, IDsThatSwapOnASharedMeshEndUpSwapped) {
    C3DScene target;
    target.GetMaterials().CreateNewMaterial(0x7300001)->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    target.GetMaterials().CreateNewMaterial(0x7300002)->SetDiffuseColor(0, CRGBColor(0, 0, 200));
    C3DScene* const other = C3DScene::Create();
    other->GetMaterials().CreateNewMaterial(0x7300001)->SetDiffuseColor(0, CRGBColor(0, 0, 200));
    other->GetMaterials().CreateNewMaterial(0x7300002)->SetDiffuseColor(0, CRGBColor(200, 0, 0));
    // Every face but the first blue (1 in the other scene), the first red (2).
    C3DObject* const mesh = CubeOfMaterials(0x7300001, 0x7300002);
    other->AddNode(nullptr, Named("A", mesh), true);
    other->AddNode(nullptr, Named("B", C3DScene::CreateObjectInstance(mesh)), true);

    EXPECT_TRUE(target.Merge(other, nullptr));
    EXPECT_EQ(target.GetMaterialNumber(), 2u);
    CMaterialCountMap used;
    mesh->GetMaterialsHashMap(used, false, true);
    unsigned int blue = 0, red = 0;
    EXPECT_TRUE(used.Find(0x7300002, blue));
    EXPECT_TRUE(used.Find(0x7300001, red));
    EXPECT_EQ(blue, 11u);
    EXPECT_EQ(red, 1u);
}

// Scenes read from files that other runs saved number their objects alike.
// Merged or added, an object that comes in under an ID the scene already
// holds takes a new one; otherwise a copy of the scene (every export makes
// one) and the scene archive took the one object for the other.
TEST(SceneMergeTest, ObjectsComingInUnderATakenIDGetNewOnes) {
    struct Case {
        char const* how;
        std::function<void(C3DScene&, C3DScene*)> bringIn;
    };
    const Case cases[] = {
        {"Merge", [](C3DScene& target, C3DScene* other) { EXPECT_TRUE(target.Merge(other, nullptr)); }},
        {"AddScene",
         [](C3DScene& target, C3DScene* other) {
             EXPECT_TRUE(target.AddScene(other, 0, nullptr));
             DeleteMe(other);
         }},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.how);
        C3DScene target;
        C3DObject* const mesh = MakeObject(Cube());
        const unsigned int id = mesh->GetObjectID();
        target.AddNode(nullptr, Named("near", mesh), true);
        target.AddNode(nullptr, Named("near again", C3DScene::CreateObjectInstance(mesh)), true);
        // The other scene's cube stands elsewhere, under the same ID.
        C3DScene* const other = C3DScene::Create();
        C3DObject* const far = static_cast<C3DObject*>(mesh->Copy(kCopyIdentity, nullptr));
        C4x4TMatrix<float> move;
        move.SetTranslation(5, 0, 0);
        far->MatrixTransform(move);
        ASSERT_EQ(far->GetObjectID(), id);
        const unsigned int nearSum = mesh->GetChecksum(0xFFFFFFFF), farSum = far->GetChecksum(0xFFFFFFFF);
        ASSERT_NE(nearSum, farSum);
        other->AddNode(nullptr, Named("far", far), true);
        other->AddNode(nullptr, Named("far again", C3DScene::CreateObjectInstance(far)), true);

        row.bringIn(target, other);
        // The scene's own object keeps its ID; the one that came in, still
        // shared by its two nodes, holds another.
        EXPECT_EQ(mesh->GetObjectID(), id);
        C3DBaseObject* const cameIn = Find(&target, "far")->GetBaseObject();
        EXPECT_NE(cameIn->GetObjectID(), id);
        EXPECT_EQ(Find(&target, "far again")->GetBaseObject(), cameIn);
        EXPECT_EQ(cameIn->GetInstanceCount(), 2);

        SceneRef copy(target.Copy(nullptr, 0, nullptr));
        C3DScene read;
        testing_archive::LoadBytes(testing_archive::StoreBytes([&](CXArchive& archive) { target.Serialize(archive); }),
                                   [&](CXArchive& archive) { read.Serialize(archive); });
        for (C3DScene const* scene : {copy.get(), &read}) {
            for (char const* name : {"near", "near again"})
                EXPECT_EQ(Find(scene, name)->GetBaseObject()->GetChecksum(0xFFFFFFFF), nearSum) << name;
            for (char const* name : {"far", "far again"})
                EXPECT_EQ(Find(scene, name)->GetBaseObject()->GetChecksum(0xFFFFFFFF), farSum) << name;
        }
    }
}

// Material IDs clash alike: a scene added under an ID this scene gives to
// another material keeps its own material (its faces and its curves took
// this scene's red); under an ID of an equal material nothing is added.
TEST(SceneMergeTest, AddSceneKeepsItsMaterialsUnderATakenID) {
    constexpr unsigned int kTaken = 0x7400001;
    for (bool equal : {false, true}) {
        SCOPED_TRACE(equal ? "equal material" : "other material");
        C3DScene target;
        target.CreateNewMaterial(kTaken)->SetName(CXTString<char>("red"));
        target.AddNode(nullptr, Named("own", CubeOfMaterials(kTaken, kTaken)), true);
        SceneRef const other(C3DScene::Create());
        other->CreateNewMaterial(kTaken)->SetName(CXTString<char>(equal ? "red" : "blue"));
        other->AddNode(nullptr, Named("mesh", CubeOfMaterials(kTaken, kTaken)), true);
        C3DCurve* const curve = static_cast<C3DCurve*>(C3DObjectCreator().GetNewCurveObject());
        curve->GetPointList()->SetSize(2, false, -1);
        curve->SetMaterialID(kTaken);
        other->AddNode(nullptr, Named("line", curve), true);

        ASSERT_TRUE(target.AddScene(other.get(), 0, nullptr));
        EXPECT_EQ(target.GetMaterialNumber(), equal ? 1u : 2u);
        auto nameOf = [&](unsigned int id) {
            C3DMaterial const* const material = target.GetMaterialByID(id);
            return material ? std::string(material->GetName().GetString()) : std::string("none");
        };
        std::string const expected = equal ? "red" : "blue";
        CMaterialCountMap used;
        ASSERT_EQ(Find(&target, "mesh")->GetGeomObject()->GetMaterialsHashMap(used, true, true), 1u);
        unsigned int pos = used.GetFirstPos(), id = 0, faces = 0;
        used.GetNext(pos, id, faces);
        EXPECT_EQ(nameOf(id), expected);
        EXPECT_EQ(nameOf(static_cast<C3DCurve*>(Find(&target, "line")->GetBaseObject())->GetMaterialID()), expected);
        EXPECT_EQ(nameOf(kTaken), "red");
        Find(&target, "own")->GetGeomObject()->GetMaterialsHashMap(used, true, true);
        EXPECT_TRUE(used.IsFound(kTaken));
    }
}

// Turns every polygon mesh into a fresh copy of itself; counts its calls.
class CopyingCreator : public C3DObjectCreator {
public:
    C3DBaseObject* ConvertToType(C3DSceneNode* node, C3DBaseObject* object) override {
        (void)node;
        ++calls;
        return object->GetKindOf() == kObjectPolygon ? object->Copy(0, nullptr) : object;
    }
    int calls = 0;
};

// A node copied into another scene keeps its material IDs unless the target
// gives them to materials of its own (scenes read from files number them
// alike): its faces and its curve took the target's red in place of their
// blue. Copying it again adds no second blue.
TEST(SceneCopyTest, CopyIntoAnotherSceneKeepsItsMaterialsUnderATakenID) {
    constexpr unsigned int kTaken = 0x7500001;
    struct Way {
        char const* how;
        std::function<C3DSceneNode*(C3DScene const&, C3DSceneNode*, C3DScene&)> copy;
    };
    Way const ways[] = {
        {"CopyNode",
         [](C3DScene const& from, C3DSceneNode* node, C3DScene& to) { return from.CopyNode(&to, nullptr, node, 0, nullptr); }},
        {"CopyChilds",
         [](C3DScene const& from, C3DSceneNode* node, C3DScene& to) {
             from.CopyChilds(&to, nullptr, C3DScene::GetParent(node), 0, nullptr);
             return to.GetChildNode(nullptr);
         }},
        {"CopySingleNode", [](C3DScene const& from, C3DSceneNode* node,
                              C3DScene& to) { return from.CopySingleNode(&to, nullptr, node, 0, nullptr); }},
    };
    for (Way const& way : ways) {
        SCOPED_TRACE(way.how);
        C3DScene target;
        target.CreateNewMaterial(kTaken)->SetName(CXTString<char>("red"));
        target.AddNode(nullptr, Named("own", CubeOfMaterials(kTaken, kTaken)), true);
        C3DScene other;
        other.CreateNewMaterial(kTaken)->SetName(CXTString<char>("blue"));
        C3DSceneNode* const mesh = Named("mesh", CubeOfMaterials(kTaken, kTaken));
        other.AddNode(nullptr, mesh, true);
        C3DCurve* const curve = MakeCurve({{0, 0, 0}, {1, 0, 0}});
        curve->SetMaterialID(kTaken);
        other.AddNode(mesh, Named("line", curve), true);

        C3DSceneNode* const copy = way.copy(other, mesh, target);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->GetName(), "mesh");
        auto nameOf = [&](unsigned int material) {
            C3DMaterial const* const found = target.GetMaterialByID(material);
            return found ? std::string(found->GetName().GetString()) : std::string("none");
        };
        CMaterialCountMap used;
        ASSERT_EQ(copy->GetGeomObject()->GetMaterialsHashMap(used, true, true), 1u);
        unsigned int pos = used.GetFirstPos(), material = 0, faces = 0;
        used.GetNext(pos, material, faces);
        EXPECT_EQ(nameOf(material), "blue");
        EXPECT_EQ(nameOf(kTaken), "red");
        if (C3DSceneNode* const line = Find(&target, "line")) {
            EXPECT_EQ(nameOf(static_cast<C3DCurve*>(line->GetBaseObject())->GetMaterialID()), "blue");
        }

        ASSERT_NE(way.copy(other, mesh, target), nullptr);
        EXPECT_EQ(target.GetMaterialNumber(), 2u);
    }
}

// An asset (one mesh placed twice) copied twice into one scene, the second
// copy then moved. The first copy keeps the source's IDs, which are free;
// the second must take new ones, or the scene holds two meshes under one ID:
// a look-up by ID finds the first, walks that visit each shared object once
// (axis swap, clean-up, the reducer) pass over the second, and a copy of the
// scene or its archive brings the second back as the first.
TEST(SceneCopyTest, CopiesTakeNewIDsWhereTheTargetHoldsTheirs) {
    struct Way {
        char const* how;
        std::function<void(C3DScene const&, C3DSceneNode*, C3DScene&)> copy;
    };
    Way const ways[] = {
        {"CopyChilds",
         [](C3DScene const& from, C3DSceneNode* asset, C3DScene& to) { from.CopyChilds(&to, nullptr, asset, 0, nullptr); }},
        {"CopyNode",
         [](C3DScene const& from, C3DSceneNode* asset, C3DScene& to) {
             EXPECT_NE(from.CopyNode(&to, nullptr, asset, 0, nullptr), nullptr);
         }},
        {"CopySingleNode",
         [](C3DScene const& from, C3DSceneNode* asset, C3DScene& to) {
             EXPECT_NE(from.CopySingleNode(&to, nullptr, from.GetChildNode(asset), 0, nullptr), nullptr);
         }},
    };
    C3DScene source;
    C3DSceneNode* const asset = Named("asset", C3DObjectCreator().GetNewGroupObject());
    source.AddNode(nullptr, asset, true);
    C3DObject* const mesh = MakeObject(Cube());
    source.AddNode(asset, Named("A", mesh), true);
    source.AddNode(asset, Named("B", C3DScene::CreateObjectInstance(mesh)), true);
    for (Way const& way : ways) {
        SCOPED_TRACE(way.how);
        C3DScene target;
        way.copy(source, asset, target);
        C3DBaseObject* const first = Find(&target, "A")->GetBaseObject();
        EXPECT_EQ(first->GetObjectID(), mesh->GetObjectID());
        way.copy(source, asset, target);
        C3DBaseObject* const second = Find(&target, "A")->GetBaseObject();
        ASSERT_NE(second, first);
        C4x4TMatrix<float> move;
        move.SetTranslation(5, 0, 0);
        second->MatrixTransform(move);
        EXPECT_EQ(first->GetObjectID(), mesh->GetObjectID());
        EXPECT_NE(second->GetObjectID(), first->GetObjectID());
        EXPECT_EQ(target.GetObjectByID(second->GetObjectID()), second);

        // Every node's mesh (a copy lists siblings the other way round).
        auto sums = [](C3DScene const& scene) {
            std::vector<unsigned int> list;
            C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
            C3DGeomObject* object = nullptr;
            while (scene.GetNextNode(object, cursor))
                list.push_back(object->GetChecksum(0xFFFFFFFF));
            std::sort(list.begin(), list.end());
            return list;
        };
        SceneRef copy(target.Copy(nullptr, 0, nullptr));
        C3DScene read;
        testing_archive::LoadBytes(testing_archive::StoreBytes([&](CXArchive& archive) { target.Serialize(archive); }),
                                   [&](CXArchive& archive) { read.Serialize(archive); });
        EXPECT_EQ(sums(*copy), sums(target));
        EXPECT_EQ(sums(read), sums(target));
    }
}

TEST(SceneConvertTest, EverySharerGetsTheOneConvertedObject) {
    Fixture fixture;
    C3DObjectCreator base;
    EXPECT_EQ(fixture.scene.ConvertToType(nullptr, nullptr), 0);
    EXPECT_EQ(fixture.scene.ConvertToType(nullptr, &base), 0);
    EXPECT_EQ(fixture.a->GetBaseObject(), fixture.mesh);

    fixture.mesh->AddRef();  // kept alive to see it let go
    CopyingCreator converting;
    EXPECT_EQ(fixture.scene.ConvertToType(nullptr, &converting), 5);  // A, B, F, D, G
    EXPECT_EQ(converting.calls, 4);  // M once, C, D, G
    C3DBaseObject* const q = fixture.a->GetBaseObject();
    EXPECT_NE(q, fixture.mesh);
    EXPECT_EQ(fixture.b->GetBaseObject(), q);
    EXPECT_EQ(fixture.f->GetBaseObject(), q);
    EXPECT_EQ(q->GetInstanceCount(), 3);
    EXPECT_EQ(fixture.mesh->GetRefCount(), 1);  // only the reference taken above
    DeleteMe(fixture.mesh);

    // A replacement under the ID it replaces: the sharers still take it
    // once each.
    struct KeepingIDCreator : C3DObjectCreator {
        C3DBaseObject* ConvertToType(C3DSceneNode*, C3DBaseObject* object) override {
            return object->GetKindOf() == kObjectPolygon ? object->Copy(kCopyIdentity, nullptr) : object;
        }
    } keeping;
    Fixture same;
    unsigned int const id = same.mesh->GetObjectID();
    EXPECT_EQ(same.scene.ConvertToType(nullptr, &keeping), 5);
    C3DBaseObject* const kept = same.a->GetBaseObject();
    EXPECT_EQ(kept->GetObjectID(), id);
    EXPECT_EQ(same.b->GetBaseObject(), kept);
    EXPECT_EQ(same.f->GetBaseObject(), kept);
    EXPECT_EQ(kept->GetInstanceCount(), 3);

    // Inside a subtree only.
    Fixture second;
    CopyingCreator inside;
    EXPECT_EQ(second.scene.ConvertToType(second.c, &inside), 1);  // D
    EXPECT_EQ(second.g->GetBaseObject()->GetObjectID(), second.g->GetObjectID());
}

TEST(SceneConvertTest, CreateInstanceSharesTheObjectWithoutKeys) {
    Fixture fixture;
    C3DTranslateKey key(kKeyTranslate);
    key.SetVector(C3DTVector<float>(1, 2, 3));
    fixture.g->AddKey(0, key);
    ASSERT_GT(fixture.g->GetKeyNbr(), 0u);
    EXPECT_EQ(C3DScene::CreateInstance(nullptr), nullptr);
    C3DSceneNode* const instance = C3DScene::CreateInstance(fixture.g);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetKeyNbr(), 0u);
    EXPECT_EQ(instance->GetBaseObject(), fixture.g->GetBaseObject());
    EXPECT_TRUE(fixture.g->GetBaseObject()->IsInstanciated());
    EXPECT_EQ(instance->GetScene(), nullptr);
    instance->Delete();
    EXPECT_FALSE(fixture.g->GetBaseObject()->IsInstanciated());
}

// A creator that makes no lights.
class NoLightCreator : public C3DObjectCreator {
public:
    C3DBaseObject* GetNewLight() override { return nullptr; }
};

// The material a curve names goes with it into another scene, as those of
// faces do, by each way of copying.
TEST(SceneCopyTest, ACurvesMaterialIsCopiedWithIt) {
    C3DScene scene;
    C3DCurve* const curve = static_cast<C3DCurve*>(C3DObjectCreator().GetNewCurveObject());
    curve->GetPointList()->SetSize(2, false, -1);
    curve->SetMaterialID(5);
    C3DSceneNode* const node = new C3DSceneNode(curve);
    node->SetName("Line");
    scene.AddNode(nullptr, node, true);
    scene.CreateNewMaterial(5)->SetName(CXTString<char>("blue"));

    SceneRef const whole(scene.Copy(nullptr, 0, nullptr));
    ASSERT_TRUE(whole);
    C3DScene branch;
    ASSERT_NE(scene.CopyNode(&branch, nullptr, node, 0, nullptr), nullptr);
    C3DScene single;
    ASSERT_NE(scene.CopySingleNode(&single, nullptr, node, 0, nullptr), nullptr);
    for (C3DScene* copy : {whole.get(), &branch, &single}) {
        C3DMaterial const* const material = copy->GetMaterials().FindByID(5);
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(std::string(material->GetName().GetString()), "blue");
    }
}

TEST(SceneCopyTest, CameraAndLightSlotsAndACreatorThatMakesNoLight) {
    C3DScene scene;
    C3DCamera* const camera = new C3DCamera;
    camera->SetFov(1.25);
    C3DLight* const light = new C3DLight;
    light->SetLightKind(kLightSpot);
    scene.AddNode(nullptr, Named("Cam", camera), true);
    scene.AddNode(nullptr, Named("Lamp", light), true);

    SceneRef copy(scene.Copy(nullptr, 0, nullptr));
    EXPECT_EQ(Tree(copy.get()), "Lamp,Cam");
    C3DCamera* const cameraCopy = ObjectCast<C3DCamera>(Find(copy.get(), "Cam")->GetBaseObject());
    ASSERT_NE(cameraCopy, nullptr);
    EXPECT_NE(cameraCopy, camera);
    EXPECT_EQ(cameraCopy->GetFov(), 1.25);
    C3DLight* const lightCopy = ObjectCast<C3DLight>(Find(copy.get(), "Lamp")->GetBaseObject());
    ASSERT_NE(lightCopy, nullptr);
    EXPECT_EQ(lightCopy->GetLightKind(), kLightSpot);

    NoLightCreator noLight;
    SceneRef withoutLights(scene.Copy(nullptr, 0, &noLight));
    EXPECT_EQ(Tree(withoutLights.get()), "Cam");
}

// Every node of the scene belongs to it.
bool NodesKnowTheirScene(C3DScene& scene) {
    CTree const& tree = scene;
    for (CTreeNode* node = scene.GetRoot(); node; node = tree.GetNextNode(node, scene.GetRoot()))
        if (static_cast<C3DSceneNode*>(node)->GetScene() != &scene)
            return false;
    return true;
}

// Every block a new scene, a node copy or a branch copy asks for is refused
// in turn: the operation either throws, freeing what it made and leaving the
// scenes whole, or gives what it gives with nothing refused.
TEST(SceneCopyTest, RefusedMemoryDuringACopyLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<std::string(Fixture&)> run;
    };
    const Case cases[] = {
        {"new scene",
         [](Fixture&) {
             C3DScene scene;
             return std::string(scene.GetRoot()->GetName().GetString()) + (NodesKnowTheirScene(scene) ? "" : " stray");
         }},
        {"node copy",
         [](Fixture& fixture) {
             C3DSceneNode* const copy = fixture.a->Copy(0, nullptr);
             std::string made;
             try {
                 // Reading the name is refused too.
                 made = std::string(copy->GetName().GetString()) + (copy->GetBaseObject() ? " with object" : "");
             } catch (...) {
                 copy->Delete();
                 throw;
             }
             copy->Delete();
             return made;
         }},
        {"branch into another scene",
         [](Fixture& fixture) {
             C3DScene to;
             try {
                 fixture.scene.CopyNode(&to, nullptr, fixture.a, 0, nullptr);
             } catch (...) {
                 EXPECT_TRUE(NodesKnowTheirScene(to));
                 throw;
             }
             return Tree(&to);
         }},
        {"branch within its scene",
         [](Fixture& fixture) {
             fixture.scene.CopyNode(&fixture.scene, fixture.e, fixture.a, 0, nullptr);
             return Tree(&fixture.scene);
         }},
    };
    // Without materials: what a refused material copy keeps is not at stake here.
    auto const fixtureWithoutMaterials = [](Fixture& fixture) { fixture.scene.GetMaterials().RemoveAll(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole;
        {
            Fixture fixture;
            fixtureWithoutMaterials(fixture);
            RefusalRun const unrefused = CountedMemoryRefusal::Run(0, [&] { whole = c.run(fixture); });
            ASSERT_FALSE(unrefused.threw);
            ASSERT_GT(unrefused.blocks, 0u);
        }
        RefuseEachBlock([&](uint64_t refused) {
            Fixture fixture;
            fixtureWithoutMaterials(fixture);
            std::string made;
            bool const threw = CountedMemoryRefusal::Run(refused, [&] { made = c.run(fixture); }).threw;
            EXPECT_TRUE(NodesKnowTheirScene(fixture.scene));
            if (!threw) {
                EXPECT_EQ(made, whole);
            }
        });
    }
}

}  // namespace
}  // namespace kelvane
