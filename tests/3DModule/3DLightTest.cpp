// Lights: parameter defaults and records, attenuation, and the icon of each
// light kind with its counts and extents.
#include "3DModule/3DLight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "IconMeshCounts.h"

namespace kelvane {
namespace {

using testing_icons::ShapeOf;

constexpr double kPi = 3.14159265358979323846;

// Objects go back through DeleteMe instead of a plain delete. As a unique_ptr deleter it also runs
// when a failed ASSERT leaves the test early.
struct Released {
    void operator()(C3DBaseObject* object) const { DeleteMe(object); }
};
using ObjectRef = std::unique_ptr<C3DBaseObject, Released>;

// The channels are checked with EXPECT, not ASSERT, so one wrong colour reports every channel that
// differs.
void ExpectColor(CRGBColor const& color, int r, int g, int b, int a) {
    EXPECT_EQ(color.red, r);
    EXPECT_EQ(color.green, g);
    EXPECT_EQ(color.blue, b);
    EXPECT_EQ(color.alpha, a);
}

TEST(LightTest, FreshLightIsABlackDirectionalLight) {
    C3DLight light;
    EXPECT_EQ(light.GetKindOf(), kObjectLight);
    EXPECT_TRUE(light.IsFlagSet(kObjectCameraOrLight));
    EXPECT_FALSE(light.IsFinalObject());
    EXPECT_EQ(light.GetLightKind(), kLightDirectional);
    ExpectColor(light.GetColor(), 0, 0, 0, 255);
    EXPECT_EQ(light.GetIntensity(), 1.0);
    EXPECT_EQ(light.GetInnerRadius(), 0.0);
    EXPECT_EQ(light.GetOuterRadius(), 0.0);
    EXPECT_EQ(light.GetInnerAngle(), 0.0);
    // The default is held to within a few units in the last place, since pi/6 is a rounded
    // quotient; the values around it are exact.
    EXPECT_DOUBLE_EQ(light.GetOuterAngle(), kPi / 6);
    EXPECT_FALSE(light.GetCustomData().HasData());
}

TEST(LightTest, SettersStoreRecordsThatCopiesKeep) {
    C3DLight light;
    light.SetLightKind(kLightSpot);
    light.SetColor(CRGBColor(10, 20, 30, 40));
    light.SetIntensity(0.5);
    light.SetInnerRadius(3.0);
    light.SetOuterRadius(9.0);
    light.SetInnerAngle(0.2);
    light.SetOuterAngle(0.9);
    // The colour is one binary record with a byte per channel, the size the getter insists on.
    EXPECT_EQ(light.GetCustomData().GetDataSize(kLightColorKey), 4u);

    // Copy hands over an object that the caller must release, hence the owning reference.
    ObjectRef copy(light.Copy(0, nullptr));
    C3DLight* const other = ObjectCast<C3DLight>(copy.get());
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->GetRuntimeClassDescriptor()->className, "C3DLight");
    // The source is read again beside its copy, so a Copy that disturbed the original would fail
    // too.
    C3DLight const* const both[] = {&light, other};
    for (C3DLight const* l : both) {
        EXPECT_EQ(l->GetLightKind(), kLightSpot);
        ExpectColor(l->GetColor(), 10, 20, 30, 40);
        EXPECT_EQ(l->GetIntensity(), 0.5);
        EXPECT_EQ(l->GetInnerRadius(), 3.0);
        EXPECT_EQ(l->GetOuterRadius(), 9.0);
        // Exact comparison works as a precision check here: 0.2 and 0.9 have no exact float form,
        // so an angle narrowed to float on the way would not match.
        EXPECT_EQ(l->GetInnerAngle(), 0.2);
        EXPECT_EQ(l->GetOuterAngle(), 0.9);
    }
}

TEST(LightTest, ClearAttenuationRemovesBothRadii) {
    C3DLight light;
    light.SetInnerRadius(3.0);
    light.SetOuterRadius(9.0);
    EXPECT_TRUE(light.ClearAttenuation());
    EXPECT_EQ(light.GetInnerRadius(), 0.0);
    EXPECT_EQ(light.GetOuterRadius(), 0.0);
    // A radius of 0.0 could be a stored zero or the default for a missing record; this shows that
    // the inner record itself is gone.
    EXPECT_FALSE(light.GetCustomData().HasData(kLightInnerRadiusKey));
    EXPECT_FALSE(light.ClearAttenuation());  // nothing left to remove
}

TEST(LightTest, OnlyAFourByteColourRecordCounts) {
    unsigned char const three[3] = {1, 2, 3};
    unsigned char const five[5] = {1, 2, 3, 4, 5};
    unsigned char const four[4] = {7, 8, 9, 10};
    struct Row {
        void const* data;
        uint32_t size;
        uint32_t kind;
        bool counts;
    } const rows[] = {
        {three, 3, kCustomBinary, false},
        {five, 5, kCustomBinary, false},
        {four, 4, kCustomUInt, false},  // a record of another kind
        {four, 4, kCustomBinary, true},
    };
    for (Row const& row : rows) {
        // A new light for each row keeps an accepted record from hiding a later refusal.
        C3DLight light;
        // Writing to the custom data directly bypasses SetColor, the only way to plant a record of
        // the wrong size or kind. The accepted bytes 7, 8, 9, 10 read back as red, green, blue,
        // alpha.
        light.GetCustomData().SetCustom(kLightColorKey, row.data, row.size, row.kind);
        if (row.counts)
            ExpectColor(light.GetColor(), 7, 8, 9, 10);
        else
            ExpectColor(light.GetColor(), 0, 0, 0, 255);
    }
    // Parameters of another kind give their defaults too.
    C3DLight light;
    // The value 3.0 would be a usable intensity; it is ignored because the record is a float, and
    // the getter answers 1.0.
    light.GetCustomData().SetFloat(kLightIntensityKey, 3.0f);
    light.GetCustomData().SetUInt(kLightKindKey, kLightSpot);
    EXPECT_EQ(light.GetIntensity(), 1.0);
    EXPECT_EQ(light.GetLightKind(), kLightDirectional);
}

TEST(LightTest, IconsHaveTheirCountsAndExtents) {
    struct Row {
        int kind;
        int points, triangles, quads;
        float minimum[3], maximum[3];
    } const rows[] = {
        {kLightDirectional, 70, 16, 28, {-100, -58.33f, -100}, {100, 200, 100}},
        {kLightOmni, 77, 48, 24, {-100, -100, -100}, {100, 100, 100}},
        // The default outer angle pi/6: rim radius 200 tan(pi/12); the disc reaches 100,
        // the body 60 below the origin.
        {kLightSpot, 86, 32, 28, {-100, -60, -100}, {100, 200, 100}},
    };
    for (Row const& row : rows) {
        C3DLight light;
        // The kind has to be set before the first GetFinalObject, because the icon built there is
        // kept. For the spot row the rim radius is about 53.6, less than the disc's 100, so the
        // disc sets the x and z extents.
        light.SetLightKind(row.kind);
        auto const shape = ShapeOf(light.GetFinalObject(false));
        EXPECT_EQ(shape.points, row.points) << row.kind;
        EXPECT_EQ(shape.triangles, row.triangles) << row.kind;
        EXPECT_EQ(shape.quads, row.quads) << row.kind;
        EXPECT_EQ(shape.otherFaces, 0) << row.kind;
        EXPECT_EQ(shape.badIndexes, 0) << row.kind;
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(shape.minimum[axis], row.minimum[axis], 1e-3) << row.kind << " axis " << axis;
            EXPECT_NEAR(shape.maximum[axis], row.maximum[axis], 1e-3) << row.kind << " axis " << axis;
        }
    }
}

TEST(LightTest, SpotConeFollowsTheOuterAngle) {
    struct Row {
        double outerAngle;
        double rimRadius;
    } const rows[] = {{kPi / 2, 200.0}, {kPi / 6, 200.0 * std::tan(kPi / 12)}, {1.0, 200.0 * std::tan(0.5)}};
    // The cone is 200 long and the outer angle spans its full opening, so the rim radius is 200
    // tan(angle / 2): pi/2 gives 200, and 1.0 gives about 109.3.
    for (Row const& row : rows) {
        C3DLight light;
        light.SetLightKind(kLightSpot);
        light.SetOuterAngle(row.outerAngle);
        // The list belongs to the icon the light holds, so the reference is good only while this
        // light lives.
        C3DPointList const& points = *ObjectCast<C3DGeomObject>(light.GetFinalObject(false))->GetPointList();
        for (int pair = 0; pair < 16; ++pair) {
            // From index 37 the list alternates rim point and apex: rims at 37, 39, up to 67, and
            // the apex at the origin repeated at 38, 40, up to 68.
            C3DTPoint<float> const& rim = points[37 + 2 * pair];
            EXPECT_NEAR(rim.y, 200.0, 1e-4);
            // The tolerance is relative, 0.2 percent of the radius, which allows 0.4 at a radius
            // of 200.
            EXPECT_NEAR(std::hypot(rim.x, rim.z), row.rimRadius, 2e-3 * row.rimRadius) << pair;
            EXPECT_EQ(points[38 + 2 * pair], C3DTPoint<float>(0, 0, 0));
        }
        // 22.5 degrees between neighbouring rim points.
        C3DTPoint<float> const &a = points[37], &b = points[39];
        // The sign fixes the direction as well as the step: the angle from x towards z falls from
        // one rim point to the next. Sixteen such steps close the circle.
        EXPECT_NEAR(std::atan2(b.z, b.x) - std::atan2(a.z, a.x), -kPi / 8, 1e-3);
    }
}

TEST(LightTest, KindWithoutIconGivesNullAndALaterKindBuildsOne) {
    C3DLight light;
    // Kind 5 has no icon. The null answer must not be remembered, or the spot set next would get
    // none.
    light.SetLightKind(5);
    EXPECT_EQ(light.GetFinalObject(false), nullptr);
    light.SetLightKind(kLightSpot);
    C3DBaseObject* const icon = light.GetFinalObject(false);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(ShapeOf(icon).points, 86);
    // Kept from now on: a change of kind or angle does not rebuild it.
    light.SetLightKind(kLightOmni);
    light.SetOuterAngle(2.0);
    // The same pointer alone would allow a refill in place; the count staying at 86 instead of the
    // omni icon's 77 rules that out.
    EXPECT_EQ(light.GetFinalObject(false), icon);
    EXPECT_EQ(ShapeOf(icon).points, 86);
}

}  // namespace
}  // namespace kelvane
