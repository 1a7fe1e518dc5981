// Cameras: parameter defaults and records, the look-at matrices, the
// checksum, and the display mesh with its frustum.
#include "3DModule/3DCamera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "IconMeshCounts.h"
#include "MathTestHelpers.h"

namespace kelvane {
namespace {

using testing_icons::ShapeOf;
using testing_math::MatricesNear;
using testing_math::MatrixFromRows;

constexpr double kPi = 3.14159265358979323846;

// Routes unique_ptr's clean-up through DeleteMe, so a copied object is still released when an
// ASSERT leaves the test early. unique_ptr does not call it for a null pointer.
struct Released {
    void operator()(C3DBaseObject* object) const { DeleteMe(object); }
};
using ObjectRef = std::unique_ptr<C3DBaseObject, Released>;

// One list serves both the "nothing defined" and the "everything defined" checks. A camera key
// left out here would go unchecked by both.
constexpr uint32_t kAllCameraKeys[] = {kCameraProjectionKey, kCameraTargetKey,   kCameraFovKey,
                                       kCameraAspectKey,     kCameraZoomKey,     kCameraNearClipKey,
                                       kCameraFarClipKey,    kCameraFocusKey,    kCameraApertureKey};

TEST(CameraTest, FreshCameraAnswersTheDefaultsAndDefinesNoKey) {
    C3DCamera camera;
    EXPECT_EQ(camera.GetKindOf(), kObjectCamera);
    EXPECT_TRUE(camera.IsFlagSet(kObjectCameraOrLight));
    EXPECT_FALSE(camera.IsGeomObject());
    EXPECT_FALSE(camera.IsFinalObject());
    EXPECT_EQ(camera.GetProjection(), kCameraPerspective);
    EXPECT_EQ(camera.GetTarget(), -1);
    EXPECT_FALSE(camera.HasTarget());
    EXPECT_DOUBLE_EQ(camera.GetFov(), kPi / 4);
    EXPECT_EQ(camera.GetAspectRatio(), 1.0);
    EXPECT_EQ(camera.GetZoom(), 1.0);
    EXPECT_EQ(camera.GetNearClip(), -1.0);
    EXPECT_EQ(camera.GetFarClip(), -1.0);
    EXPECT_EQ(camera.GetFocusDistance(), 0.0);
    EXPECT_EQ(camera.GetAperture(), 8.0);
    // Runs after the getters on purpose: it also shows that answering a default does not leave a
    // record behind.
    for (uint32_t key : kAllCameraKeys) EXPECT_FALSE(camera.IsDefined(key)) << key;
}

TEST(CameraTest, SettersStoreRecordsThatGettersAndCopiesRead) {
    C3DCamera camera;
    camera.SetProjection(kCameraOrthographic);
    camera.SetTarget(42);
    camera.SetFov(1.1);
    camera.SetAspectRatio(1.5);
    camera.SetZoom(2.5);
    // One call writes two records, near and far, which is how eight setters cover the nine keys
    // checked below.
    camera.SetNearFarClip(0.25, 900.0);
    camera.SetFocusDistance(12.0);
    camera.SetAperture(2.8);
    for (uint32_t key : kAllCameraKeys) EXPECT_TRUE(camera.IsDefined(key)) << key;
    EXPECT_TRUE(camera.HasTarget());

    // The parameters travel with the object's copy (the creator's camera slot).
    ObjectRef copy(camera.Copy(0, nullptr));
    C3DCamera* const other = ObjectCast<C3DCamera>(copy.get());
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->GetRuntimeClassDescriptor()->className, "C3DCamera");
    // The same checks run on the original and the copy. They compare exactly, because the values
    // are meant to be stored as doubles: 1.1 passed through a float would come back as about
    // 1.10000002 and fail.
    C3DCamera const* const both[] = {&camera, other};
    for (C3DCamera const* c : both) {
        EXPECT_EQ(c->GetProjection(), kCameraOrthographic);
        EXPECT_EQ(c->GetTarget(), 42);
        EXPECT_EQ(c->GetFov(), 1.1);
        EXPECT_EQ(c->GetAspectRatio(), 1.5);
        EXPECT_EQ(c->GetZoom(), 2.5);
        EXPECT_EQ(c->GetNearClip(), 0.25);
        EXPECT_EQ(c->GetFarClip(), 900.0);
        EXPECT_EQ(c->GetFocusDistance(), 12.0);
        EXPECT_EQ(c->GetAperture(), 2.8);
        EXPECT_EQ(c->GetChecksum(0), camera.GetChecksum(0));
    }
}

TEST(CameraTest, RecordOfAnotherKindGivesTheDefault) {
    C3DCamera camera;
    // IsDefined asks only whether a record exists under the key, while the getter also needs the
    // matching type. The field of view is therefore defined here and still answers pi/4, not 3.
    camera.GetCustomData().SetInt(kCameraFovKey, 3);           // an int where a double belongs
    camera.GetCustomData().SetDouble(kCameraProjectionKey, 1);  // a double where an int belongs
    camera.GetCustomData().SetFloat(kCameraApertureKey, 4.0f);
    EXPECT_TRUE(camera.IsDefined(kCameraFovKey));
    EXPECT_DOUBLE_EQ(camera.GetFov(), kPi / 4);
    // The default projection is 0, so a stored double 1 that was converted instead of ignored
    // would show up as 1. In the same way the float 4 is not widened for the aperture, which stays
    // 8.
    EXPECT_EQ(camera.GetProjection(), 0);
    EXPECT_EQ(camera.GetAperture(), 8.0);
}

TEST(CameraTest, LookAtFromPlusZAndItsInverse) {
    C4x4TMatrix<float> view;
    // With the eye on +z, the target at the origin and y up, the camera axes match the world axes.
    // The rotation part is then the identity, and only the translation of -5 in the last column
    // remains.
    EXPECT_TRUE(C3DCamera::LookAt(view, C3DTPoint<float>(0, 0, 5), C3DTPoint<float>(0, 0, 0),
                                  C3DTVector<float>(0, 1, 0)));
    EXPECT_TRUE(MatricesNear(view, MatrixFromRows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5, 0, 0, 0, 1}), 1e-6));

    C4x4TMatrix<float> placement;
    EXPECT_TRUE(C3DCamera::PositionMatrix(placement, C3DTPoint<float>(0, 0, 5), C3DTPoint<float>(0, 0, 0),
                                          C3DTVector<float>(0, 1, 0)));
    EXPECT_TRUE(MatricesNear(placement, MatrixFromRows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1}), 1e-6));

    // Off-axis: the view matrix sends the eye to the origin and the target
    // onto -z; the placement matrix undoes it.
    C3DTPoint<float> const eye(3, -2, 7), target(-1, 4, 0.5f);
    // This eye and target make every axis of the rotation matter, so a transposed or mirrored
    // rotation that the aligned case cannot reveal would fail here. The differences are 4, -6 and
    // 6.5, so the target should land at z of about -9.71, the root of 94.25.
    C3DCamera::LookAt(view, eye, target, C3DTVector<float>(0, 0, 1));
    C3DCamera::PositionMatrix(placement, eye, target, C3DTVector<float>(0, 0, 1));
    C3DTPoint<float> p = eye;
    p *= view;
    EXPECT_NEAR(p.Distance(C3DTPoint<float>()), 0.0, 1e-4);
    C3DTPoint<float> t = target;
    t *= view;
    EXPECT_NEAR(t.x, 0.0, 1e-4);
    EXPECT_NEAR(t.y, 0.0, 1e-4);
    EXPECT_NEAR(t.z, -eye.Distance(target), 1e-4);
    // The default-constructed matrix serves as the identity. The tolerances are wider than in the
    // aligned case because the rotation terms are now rounded floats.
    EXPECT_TRUE(MatricesNear(view * placement, C4x4TMatrix<float>(), 1e-5));
}

TEST(CameraTest, ChecksumSumsTheLowWordsAndTheProjection) {
    C3DCamera camera;
    // pi/4 is 0x3FE921FB54442D18, whose low word is the expected sum. Defaults such as 1.0, 8.0
    // and -1.0 have an all-zero low word and add nothing.
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u);  // only pi/4 has low bits
    EXPECT_EQ(camera.GetChecksum(0x10), 0x54442D18u);  // the argument is not read
    camera.SetProjection(kCameraOrthographic);
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u + 16u);
    camera.SetProjection(kCameraPerspective);
    camera.SetZoom(0.1);  // 0x3FB999999999999A
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u + 0x9999999Au);
    camera.SetZoom(0.0);  // a zero value adds nothing
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u);
    // Doubling a double changes only its exponent, which sits in the high word, so both angles
    // give the same checksum.
    camera.SetFov(kPi / 2);  // 0x3FF921FB54442D18: same low word
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u);
    // Both 0.1 and 0.3 have non-zero low words, so they would change the sum if the clips were
    // counted.
    camera.SetNearFarClip(0.1, 0.3);  // clips do not take part
    EXPECT_EQ(camera.GetChecksum(0), 0x54442D18u);
}

TEST(CameraTest, IconHasItsCountsAndTheFrustumAtTheFieldOfView) {
    struct Row {
        double fov;
        double aspect;
    } const rows[] = {{kPi / 4, 1.0}, {kPi / 2, 2.0}, {0.5, 0.75}};
    for (Row const& row : rows) {
        // Each row needs a new camera with its angle and aspect set before the icon is first
        // requested, because a mesh once built does not follow later changes.
        C3DCamera camera;
        camera.SetFov(row.fov);
        camera.SetAspectRatio(row.aspect);
        C3DBaseObject* const icon = camera.GetFinalObject(false);
        ASSERT_NE(icon, nullptr);
        auto const shape = ShapeOf(icon);
        EXPECT_EQ(shape.points, 67);
        EXPECT_EQ(shape.triangles, 4);
        EXPECT_EQ(shape.quads, 37);
        EXPECT_EQ(shape.otherFaces, 0);
        EXPECT_EQ(shape.badIndexes, 0);

        // For the second row, tan(pi/4) gives w = 1 and the aspect of 2 gives h = 0.5. The aspect
        // divides the height and leaves the width alone.
        double const w = std::tan(row.fov / 2);  // half the base width at z = -1
        double const h = w / row.aspect;
        C3DPointList const& points = *ObjectCast<C3DGeomObject>(icon)->GetPointList();
        // Corner order is part of the check: points 20 to 23 run from lower left through lower
        // right and upper right to upper left, and point 24 is the apex at the eye.
        double const corners[4][2] = {{-w, -h}, {w, -h}, {w, h}, {-w, h}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(points[20 + i].x, corners[i][0], 1e-5) << i;
            EXPECT_NEAR(points[20 + i].y, corners[i][1], 1e-5) << i;
            EXPECT_EQ(points[20 + i].z, -1.0f);
        }
        EXPECT_EQ(points[24], C3DTPoint<float>(0, 0, 0));
        // The fixed parts: lens box in front of the body box, reels on top.
        EXPECT_NEAR(shape.minimum.z, -1.0, 1e-6);
        EXPECT_NEAR(shape.maximum.z, 2.0, 1e-6);
        EXPECT_NEAR(shape.maximum.y, 1.6, 1e-4);
    }
    EXPECT_NEAR(std::tan(kPi / 8), 0.4142, 1e-4);
}

TEST(CameraTest, IconIsKeptAfterAChange) {
    C3DCamera camera;
    C3DBaseObject* const icon = camera.GetFinalObject(true);
    // Copied by value before the changes, so the later comparison does not read the same memory
    // twice. Point 21 is the lower right corner (w, -h). Had the mesh been rebuilt for an angle of
    // 2.0, its x would be tan(1), about 1.557, instead of 0.4142.
    C3DTPoint<float> const corner = (*ObjectCast<C3DGeomObject>(icon)->GetPointList())[21];
    camera.SetFov(2.0);
    camera.SetAspectRatio(3.0);
    EXPECT_EQ(camera.GetFinalObject(false), icon);
    EXPECT_EQ((*ObjectCast<C3DGeomObject>(icon)->GetPointList())[21], corner);
    EXPECT_NEAR(corner.x, std::tan(kPi / 8), 1e-5);
}

}  // namespace
}  // namespace kelvane
