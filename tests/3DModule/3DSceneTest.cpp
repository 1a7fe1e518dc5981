// Scene, scene node and material table as the mesh geometry uses them:
// smoothing settings with the preference fallback, material lookup, node
// object ownership and the node transform through the tree.
#include "3DModule/3DScene.h"

#include <gtest/gtest.h>

#include <string>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace {

TEST(SceneTest, SmoothingSettingsFallBackOnPreferences) {
    EXPECT_FLOAT_EQ(C3DScene::SmoothAngleOf(nullptr), 0.54105204f);
    EXPECT_EQ(C3DScene::SmoothModeOf(nullptr), kNormalSmoothArea);

    C3DScene scene;
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), kDefaultSmoothAngle);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothArea);
    scene.GetCustomData().SetFloat(xFourCC("SMAN"), 1.25f);
    scene.GetCustomData().SetUInt(xFourCC("SMMO"), kNormalSmoothAngle);
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), 1.25f);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothAngle);
    // A record of another kind under the key is not the setting.
    scene.GetCustomData().SetDouble(xFourCC("SMAN"), 2.0);
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), kDefaultSmoothAngle);
    EXPECT_EQ(scene.GetCurrentTime(), 0);
}

TEST(SceneTest, MaterialsAreFoundByID) {
    C3DScene scene;
    C3DMaterial* const first = new C3DMaterial;
    C3DMaterial* const second = new C3DMaterial;
    EXPECT_EQ(second->GetMaterialID(), first->GetMaterialID() + 1);
    EXPECT_TRUE(scene.GetMaterials().AddMaterial(first));
    EXPECT_TRUE(scene.GetMaterials().AddMaterial(second));
    EXPECT_FALSE(scene.GetMaterials().AddMaterial(nullptr));
    EXPECT_EQ(scene.GetMaterialByID(first->GetMaterialID()), first);
    EXPECT_EQ(scene.GetMaterialByID(second->GetMaterialID()), second);
    EXPECT_EQ(scene.GetMaterialByID(second->GetMaterialID() + 1000), nullptr);
    EXPECT_EQ(scene.GetMaterials().GetCount(), 2u);

    // A material set to a later ID moves the counter past it.
    C3DMaterial* const third = new C3DMaterial;
    third->SetMaterialID(C3DMaterial::GetNextMaterialID() + 50);
    EXPECT_EQ(C3DMaterial::GetNextMaterialID(), third->GetMaterialID() + 1);
    // Same ID again: the held material is replaced.
    unsigned int const thirdID = third->GetMaterialID();
    C3DMaterial* const replacement = new C3DMaterial;
    replacement->SetMaterialID(thirdID);
    scene.GetMaterials().AddMaterial(third);
    scene.GetMaterials().AddMaterial(replacement);
    EXPECT_EQ(scene.GetMaterialByID(thirdID), replacement);
    EXPECT_EQ(scene.GetMaterials().GetCount(), 3u);
}

TEST(SceneNodeTest, NodeHoldsAndReleasesItsObject) {
    C3DObject* const mesh = new C3DObject;
    mesh->SetScene(reinterpret_cast<C3DScene*>(uintptr_t(0x10)));
    C3DSceneNode node(mesh);
    EXPECT_EQ(mesh->GetScene(), nullptr);
    EXPECT_EQ(node.GetBaseObject(), mesh);
    EXPECT_EQ(node.GetGeomObject(), mesh);
    node.SetName("Mesh");
    EXPECT_STREQ(node.GetName().GetString(), "Mesh");

    // A shared object keeps living after the node lets it go.
    mesh->AddRef();
    C3DScene scene;
    node.SetScene(&scene);
    C3DObject* const other = new C3DObject;
    node.SetObject(other, true);
    EXPECT_EQ(mesh->GetRefCount(), 1);
    EXPECT_EQ(other->GetScene(), &scene);
    DeleteMe(mesh);
}

TEST(SceneNodeTest, NodeTransformComposesAncestorsAndPivot) {
    C3DScene scene;
    C3DSceneNode* const root = scene.GetRoot();
    C3DSceneNode* const parent = new C3DSceneNode;
    C3DSceneNode* const child = new C3DSceneNode;
    scene.AddNode(root, parent, true);
    scene.AddNode(parent, child, true);
    C4x4TMatrix<float> rootMatrix;
    rootMatrix.SetTranslation(100, 0, 0);
    root->AddKey(0, new C3DMatrixKey(rootMatrix));
    C4x4TMatrix<float> parentMatrix;
    parentMatrix.SetTranslation(1, 2, 3);
    parent->AddKey(0, new C3DMatrixKey(parentMatrix));
    C4x4TMatrix<float> childMatrix;
    childMatrix.SetTranslation(10, 20, 30);
    child->AddKey(0, new C3DMatrixKey(childMatrix));

    C4x4TMatrix<float> global;
    child->GetNodeTM(0, global, false);
    C3DTVector<float> t = global.GetTranslation();
    EXPECT_FLOAT_EQ(t.x, 11);
    EXPECT_FLOAT_EQ(t.y, 22);
    EXPECT_FLOAT_EQ(t.z, 33);
    child->GetNodeTM(0, global, true);
    EXPECT_FLOAT_EQ(global.GetTranslation().x, 111);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A named node holding a new polygon mesh, a group or nothing.
C3DSceneNode* NamedNode(char const* name, _OBJECT_KINDOF kind) {
    C3DObjectCreator creator;
    C3DBaseObject* object = kind == kObjectPolygon ? creator.GetNewPolygonalObject()
                            : kind == kObjectGroup ? creator.GetNewGroupObject()
                                                   : nullptr;
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    return node;
}

std::string Walk(C3DScene const& scene, unsigned int mask, C3DSceneNode* start, C3DSceneNode* stop) {
    std::string names;
    // A start bounds the walk to its subtree, itself included.
    unsigned int const flags = start ? kWalkFromStart | kWalkInsideStart : 0u;
    C3DNodePos position = scene.GetFirstNode(mask, flags, start, stop);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, position)) {
        EXPECT_EQ(object, node->GetBaseObject());
        names += node->GetName().GetString();
    }
    EXPECT_EQ(object, nullptr);
    return names;
}

// root: A (mesh) { B (group) { C (mesh) }, D (mesh) }, E (empty node)
struct SceneTree {
    SceneTree() {
        scene.AddNode(nullptr, a = NamedNode("A", kObjectPolygon), true);
        scene.AddNode(a, d = NamedNode("D", kObjectPolygon), true);
        scene.AddNode(a, b = NamedNode("B", kObjectGroup), false);
        scene.AddNode(b, c = NamedNode("C", kObjectPolygon), true);
        scene.AddNode(nullptr, e = NamedNode("E", kObjectKindNone), true);
    }
    static constexpr _OBJECT_KINDOF kObjectKindNone = _OBJECT_KINDOF(0);
    C3DScene scene;
    C3DSceneNode *a, *b, *c, *d, *e;
};

TEST(SceneTreeTest, CursorWalksDepthFirstOverTheKindsAsked) {
    SceneTree tree;
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "ABCD");
    EXPECT_EQ(Walk(tree.scene, kObjectGeometric, nullptr, nullptr), "ACD");
    EXPECT_EQ(Walk(tree.scene, kObjectGroup, nullptr, nullptr), "B");
    // A start bounds the walk to its subtree; a stop node ends it.
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, tree.b, nullptr), "BC");
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, tree.d), "ABC");
    // Every node took the scene, and so did its object.
    EXPECT_EQ(tree.c->GetScene(), &tree.scene);
    EXPECT_EQ(tree.c->GetBaseObject()->GetScene(), &tree.scene);
    EXPECT_EQ(C3DScene::GetParent(tree.c), tree.b);
    EXPECT_EQ(C3DScene::GetParent(nullptr), nullptr);
    tree.scene.AddNode(nullptr, nullptr, true);  // nothing
}

TEST(SceneTreeTest, RemovingUnlinksOrDeletesASubtree) {
    SceneTree tree;
    // The result is the former left sibling, else the parent.
    EXPECT_EQ(tree.scene.RemoveNode(tree.b, false), tree.a);
    EXPECT_EQ(tree.b->GetScene(), nullptr);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "AD");
    tree.scene.AddNode(tree.d, tree.b, true);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "ADBC");
    EXPECT_EQ(tree.scene.RemoveNode(tree.d, true), tree.a);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "A");
    tree.scene.RemoveNode(nullptr, true);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "");
    EXPECT_NE(tree.scene.GetRoot(), nullptr);
}

TEST(SceneTreeTest, InstancesAreFoundByObjectID) {
    SceneTree tree;
    C3DSceneNodeArray nodes;
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 1);
    EXPECT_EQ(nodes[0], tree.c);

    C3DBaseObject* const shared = C3DScene::CreateObjectInstance(tree.c->GetBaseObject());
    EXPECT_EQ(shared, tree.c->GetBaseObject());
    EXPECT_TRUE(shared->IsInstanciated());
    EXPECT_EQ(C3DScene::CreateObjectInstance(nullptr), nullptr);
    C3DSceneNode* const twin = new C3DSceneNode(shared);
    twin->SetName("T");
    tree.scene.AddNode(nullptr, twin, true);
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 2);
    EXPECT_EQ(nodes[0], tree.c);
    EXPECT_EQ(nodes[1], twin);
    // Inside a subtree only; without clear the array grows.
    tree.scene.GetInstancesByID(tree.a, twin, nodes, false);
    ASSERT_EQ(nodes.GetSize(), 3);
    EXPECT_EQ(nodes[2], tree.c);
}

TEST(SceneTreeTest, DeletingASharingNodeLowersTheInstanceCount) {
    SceneTree tree;
    C3DBaseObject* const object = tree.c->GetBaseObject();
    C3DSceneNode* const twin = new C3DSceneNode(C3DScene::CreateObjectInstance(object));
    C3DSceneNode* const third = new C3DSceneNode(C3DScene::CreateObjectInstance(object));
    tree.scene.AddNode(nullptr, twin, true);
    tree.scene.AddNode(nullptr, third, true);
    ASSERT_EQ(object->GetInstanceCount(), 3);

    tree.scene.RemoveNode(twin, true);
    EXPECT_EQ(object->GetInstanceCount(), 2);
    EXPECT_EQ(object->GetRefCount(), 2);
    EXPECT_TRUE(object->IsInstanciated());

    // A node that takes another object lets go of the shared one too.
    third->SetObject(new C3DObject, true);
    EXPECT_EQ(object->GetInstanceCount(), 1);
    EXPECT_FALSE(object->IsInstanciated());
    C3DSceneNodeArray nodes;
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 1);
    EXPECT_EQ(nodes[0], tree.c);
}

TEST(SceneTreeTest, GroupsTakeTheChildrenOfMeshNodes) {
    SceneTree tree;
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(1, 2, 3);
    tree.a->AddKey(0, new C3DMatrixKey(matrix));
    tree.a->GetCustomData().SetUInt(xFourCC("TEST"), 7);
    EXPECT_TRUE(tree.scene.MakeGroupForChilds(nullptr));
    // A gave up B and D, each under a group named after it placed first
    // under A's parent, carrying A's transform and bag.
    EXPECT_EQ(CTree::GetChild(tree.a), nullptr);
    for (C3DSceneNode* child : {tree.b, tree.d}) {
        C3DSceneNode* const group = C3DScene::GetParent(child);
        ASSERT_NE(group, tree.a);
        EXPECT_EQ(group->GetBaseObject()->GetKindOf(), kObjectGroup);
        EXPECT_STREQ(group->GetName().GetString(), child->GetName().GetString());
        EXPECT_EQ(C3DScene::GetParent(group), tree.scene.GetRoot());
        C4x4TMatrix<float> own;
        group->GetObjectLocalTM(0, own);
        EXPECT_FLOAT_EQ(own.m[1][3], 2.0f);
        unsigned int value = 0;
        EXPECT_TRUE(group->GetCustomData().GetUInt(xFourCC("TEST"), value, 0));
        EXPECT_EQ(value, 7u);
    }
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "DDBBCA");
    EXPECT_FALSE(tree.scene.MakeGroupForChilds(nullptr));
}

}  // namespace
}  // namespace kelvane
