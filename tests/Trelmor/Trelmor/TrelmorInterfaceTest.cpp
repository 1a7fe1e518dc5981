// The reduction object creator: a scene's meshes become reduction objects on
// their own point copy or the shared points, flag 3 leaves everything plain,
// a second conversion changes nothing, and the creator's slots.
#include "Trelmor/Trelmor/TrelmorInterface.h"

#include <gtest/gtest.h>

#include "3DModule/3DCamera.h"
#include "3DModule/3DScene.h"
#include "3DModule/MeshFixtures.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/3DExtPoint.h"

namespace kelvane {
namespace {

// root
//  ├ A  cube M, shared with B
//  │  └ B  M
//  ├ C  camera
//  └ D  cube of its own
struct SceneFixture {
    // B is added under A, so A must exist first. Both nodes hold the one mesh, which lets the
    // tests see whether sharing survives a conversion. The mesh pointer is bare and is only read
    // before the scene is converted.
    SceneFixture() {
        mesh = mesh_testing::MakeObject(mesh_testing::Cube());
        scene.AddNode(nullptr, a = new C3DSceneNode(mesh), true);
        scene.AddNode(a, b = new C3DSceneNode(C3DScene::CreateObjectInstance(mesh)), true);
        scene.AddNode(nullptr, c = new C3DSceneNode(new C3DCamera), true);
        scene.AddNode(nullptr, d = new C3DSceneNode(mesh_testing::MakeObject(mesh_testing::Cube(2.0f))), true);
    }
    C3DScene scene;
    C3DObject* mesh;
    C3DSceneNode *a, *b, *c, *d;
};

TEST(TrelmorCreatorTest, SceneMeshesBecomeReductionObjects) {
    struct Row {
        _TrelmorObjectCreatorFlags flags;
        // Counts nodes, not meshes: A, B and D give 3 although A and B share one mesh, and the
        // camera adds nothing.
        int converted;
        // Not read in the plain row, where no reduction object is found and the block that uses it
        // is skipped.
        bool sharesPoints;
    } const rows[] = {
        {kTrelmorOwnPoints, 3, false},
        {kTrelmorSharedPoints, 3, true},
        {kTrelmorPlainObjects, 0, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.flags);
        // A new scene for each row, as the conversion replaces the objects its nodes hold.
        SceneFixture fixture;
        C3DPointList* const sourcePoints = fixture.mesh->GetPointList();
        C3DFaceList* const sourceFaces = fixture.mesh->GetFaceList();
        sourcePoints->AddRef();  // kept alive to compare with
        sourceFaces->AddRef();
        unsigned int const sourceFlags = fixture.mesh->GetFlags();
        C3DTrelmorObjectCreator creator(row.flags);
        EXPECT_EQ(fixture.scene.ConvertToType(nullptr, &creator), row.converted);
        EXPECT_EQ(dynamic_cast<C3DCamera*>(fixture.c->GetBaseObject()) != nullptr, true);

        // The cast gives null when the node kept its plain mesh, so the same check serves the
        // converting flags and the plain one.
        auto* const converted = dynamic_cast<C3DExtObject*>(fixture.a->GetBaseObject());
        EXPECT_EQ(converted != nullptr, row.converted != 0);
        if (converted) {
            // B must end on the very object A got, not on a second conversion of the same mesh.
            EXPECT_EQ(fixture.b->GetBaseObject(), converted);
            EXPECT_NE(dynamic_cast<C3DExtObject*>(fixture.d->GetBaseObject()), nullptr);
            // The face list is taken over by pointer under both converting flags; only the
            // treatment of the points depends on the flag.
            EXPECT_EQ(converted->GetFaceList(), sourceFaces);
            EXPECT_EQ(converted->GetInitialFaceList(), sourceFaces);
            EXPECT_EQ(converted->GetFlags(), sourceFlags);
            C3DPointList* const points = converted->GetPointList();
            EXPECT_EQ(points == sourcePoints, row.sharesPoints);
            EXPECT_EQ(dynamic_cast<CExtPointList*>(points) != nullptr, !row.sharesPoints);
            // Stops here on a mismatch, because the loop below indexes both lists with one
            // counter.
            ASSERT_EQ(points->GetCount(), sourcePoints->GetCount());
            for (int i = 0; i < points->GetCount(); ++i) {
                EXPECT_EQ((*points)[i].x, (*sourcePoints)[i].x);
                EXPECT_EQ((*points)[i].z, (*sourcePoints)[i].z);
            }
            // A copy through the creator is a reduction object of its own on equal geometry.
            C3DBaseObject* const copy = converted->Copy(0, &creator);
            auto* const extCopy = dynamic_cast<C3DExtObject*>(copy);
            ASSERT_NE(extCopy, nullptr);
            // Holds for shared points too: sharing is between source and converted object, while a
            // copy gets its own list.
            EXPECT_NE(extCopy->GetPointList(), points);
            EXPECT_EQ(extCopy->GetInitialPointList(), extCopy->GetPointList());
            EXPECT_EQ(extCopy->GetPointNbr(), 8);
            // Six square sides of two triangles each.
            EXPECT_EQ(extCopy->GetFaceNbr(), 12);
            DeleteMe(copy);
            // Reduction objects are not converted again.
            EXPECT_EQ(fixture.scene.ConvertToType(nullptr, &creator), 0);
            EXPECT_EQ(creator.ConvertToType(fixture.a, converted), converted);
        }
        // Gives back the references taken before the conversion, once no comparison needs the
        // lists.
        DeleteMe(sourcePoints);
        DeleteMe(sourceFaces);
    }
}

TEST(TrelmorCreatorTest, SlotsFollowTheFlag) {
    struct Row {
        _TrelmorObjectCreatorFlags flags;
        // Separate from extObject because the shared flag splits them: a reduction object, but
        // plain new point lists.
        bool extPoints;
        bool extObject;
    } const rows[] = {
        {kTrelmorOwnPoints, true, true},
        {kTrelmorSharedPoints, false, true},
        {kTrelmorPlainObjects, false, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.flags);
        C3DTrelmorObjectCreator creator(row.flags);
        C3DPointList* const points = creator.GetNewPointList();
        EXPECT_EQ(dynamic_cast<CExtPointList*>(points) != nullptr, row.extPoints);
        DeleteMe(points);
        DeleteMe(creator.GetNewFaceList());
        EXPECT_EQ(creator.GetNewPatchObject(), nullptr);

        C3DObject* const source = mesh_testing::MakeObject(mesh_testing::Cube());
        // Starts false, so the true expected below can only have been written by the call.
        bool copyLists = false;
        C3DBaseObject* const made = creator.GetNewObjectFrom(source, copyLists);
        EXPECT_TRUE(copyLists);
        // The lines below dereference the object, so a null must end the test here.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->GetKindOf(), kObjectPolygon);
        EXPECT_EQ(dynamic_cast<C3DExtObject*>(made) != nullptr, row.extObject);
        EXPECT_NE(static_cast<C3DGeomObject*>(made)->GetFaceList(), nullptr);
        DeleteMe(made);
        C3DCamera* const camera = new C3DCamera;
        // Only the mesh changes type: a camera comes back as a camera under each flag, the
        // converting ones included.
        C3DBaseObject* const madeCamera = creator.GetNewObjectFrom(camera, copyLists);
        EXPECT_NE(dynamic_cast<C3DCamera*>(madeCamera), nullptr);
        DeleteMe(madeCamera);
        DeleteMe(camera);
        DeleteMe(source);
    }
}

}  // namespace
}  // namespace kelvane
