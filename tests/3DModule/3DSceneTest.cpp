// Scene, scene node and material table as the mesh geometry uses them:
// smoothing settings with the preference fallback, material lookup, node
// object ownership and the node transform through the tree.
#include "3DModule/3DScene.h"

#include <gtest/gtest.h>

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
    CTree tree;
    C3DSceneNode* const root = new C3DSceneNode;
    tree.SetRoot(root);
    C3DSceneNode* const parent = new C3DSceneNode;
    C3DSceneNode* const child = new C3DSceneNode;
    tree.AddChild(root, parent, true);
    tree.AddChild(parent, child, true);
    C4x4TMatrix<float> rootMatrix;
    rootMatrix.SetTranslation(100, 0, 0);
    root->SetNodeMatrix(rootMatrix);
    C4x4TMatrix<float> parentMatrix;
    parentMatrix.SetTranslation(1, 2, 3);
    parent->SetNodeMatrix(parentMatrix);
    C4x4TMatrix<float> childMatrix;
    childMatrix.SetTranslation(10, 20, 30);
    child->SetNodeMatrix(childMatrix);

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
