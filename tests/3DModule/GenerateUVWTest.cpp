// Generated UVW: the projection formulas (planar, cylindrical, spherical,
// box and mirrored box) with tiling and the map transform, the channel IDs
// the maps keep, regeneration without growth, refusals, and generation
// driven by the scene's materials.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"

namespace kelvane {
namespace {

// Stands for "no channel ID" when a map is built, for a refusal when CreateUVWChannel returns it,
// and for "no such face" in CubeFace.
constexpr unsigned int kNone = 0xFFFFFFFF;
// Slightly less than 2 * kPi, so kPi / kTurn is about 0.50000017. The expected values below depend
// on this difference; putting the exact turn here would change them.
constexpr double kTurn = 6.2831832;
constexpr double kPi = 3.141592653589793;

// The deleter is a plain function pointer, so a Ref has to be given DeleteMe when it is built.
// Hold does that, and the objects are never released with delete.
template <class T>
using Ref = std::unique_ptr<T, bool (*)(CInstanciatedObject*)>;
template <class T>
Ref<T> Hold(T* object) {
    return Ref<T>(object, DeleteMe);
}

// One triangle whose first corner is the point under test (the other two
// are off to the side); every face gets the material.
Ref<C3DObject> Triangle(C3DTPoint<float> const& point, unsigned int material = 0) {
    // Only corner 0 carries the tested point, so the tests read CornerValue(channel, 0, 0). Both
    // arrays are passed with their size in bytes, not in elements.
    float const coordinates[] = {point.x, point.y, point.z, 5, 5, 5, 6, 5, 5};
    int const triangle[] = {0, 1, 2};
    Ref<C3DObject> object = Hold(CreateObjectFromArrays(coordinates, sizeof coordinates, triangle, sizeof triangle,
                                                        nullptr, 0));
    object->ReplaceMaterial(0, material);
    return object;
}

// The 2 x 2 x 2 cube about the origin, all faces of material 7.
Ref<C3DObject> Cube() {
    // The node is only needed to build the mesh. It is detached from the mesh before it is
    // destroyed at the end of this function, and the mesh then belongs to the returned Ref.
    std::unique_ptr<C3DSceneNode> node(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 7, kNone));
    C3DObject* const mesh = static_cast<C3DObject*>(node->GetBaseObject());
    node->SetObject(nullptr, false);
    return Hold(mesh);
}

// Looks the ID up among UVW channels only, which is what makes the cast valid. The result is null
// when the object has no such channel, and the tests use that to check that none was made.
CUVWChannel* UVW(C3DGeomObject& object, unsigned int id) {
    return static_cast<CUVWChannel*>(object.GetChannelByID(id, kChannelUVW));
}

// The UVW value a face uses at its k-th corner.
CUVWPoint const& CornerValue(CUVWChannel& channel, unsigned int face, int k) {
    // A channel has its own point list and its own corner indexes, so a geometry point index must
    // not be used on it. The caller keeps k below the face's corner count.
    int n = 0;
    int const* indexes = channel.GetUVWFaceList()->GetFaceIndexes(face, n);
    return (*channel.GetUVWPointList())[indexes[k]];
}

// The face of the cube whose corners all lie on coordinate axis = side.
unsigned int CubeFace(C3DGeomObject& cube, int axis, float side) {
    // Comparing floats exactly works because the cube's corners lie at exactly -1 or 1. A test
    // that moves a point has to look its faces up beforehand or use another way.
    C3DPointList const& points = *cube.GetPointList();
    for (unsigned int f = 0; f < unsigned(cube.GetFaceNbr()); ++f) {
        int n = 0;
        int const* indexes = cube.GetFaceList()->GetFaceIndexes(f, n);
        bool all = true;
        for (int k = 0; k < n; ++k) {
            C3DTPoint<float> const& p = points[indexes[k]];
            all = all && (axis == 0 ? p.x : axis == 1 ? p.y : p.z) == side;
        }
        if (all)
            return f;
    }
    return kNone;
}

// The UVW value a face uses at the geometry point p.
CUVWPoint const* ValueAtPoint(C3DGeomObject& object, CUVWChannel& channel, unsigned int face,
                              C3DTPoint<float> const& p) {
    // Geometry face and channel face have the same number and list their corners in the same
    // order, so the position k found in one is valid in the other. It returns the address, not a
    // copy, so that a caller can tell whether two faces share one value.
    int n = 0;
    int const* indexes = object.GetFaceList()->GetFaceIndexes(face, n);
    for (int k = 0; k < n; ++k) {
        C3DTPoint<float> const& q = (*object.GetPointList())[indexes[k]];
        if (q.x == p.x && q.y == p.y && q.z == p.z)
            return &CornerValue(channel, face, k);
    }
    return nullptr;
}

TEST(GenerateUVWTest, AnglesFollowTheProjectionConventions) {
    // With y at 0 the angle is a fixed quarter or three quarters of kTurn: (1, 0) gives 4.7123874,
    // where kTurn - kPi / 2 would give 4.7123869. The other rows come from atan2(x, y).
    struct {
        double x, y;
        double h;
    } const angles[] = {
        {0, 0, 0.0},
        {-1, 0, 1.5707958},
        {1, 0, 4.7123874},
        {0, 1, 0.0},
        {0, -1, kTurn - kPi},      // atan2(+0, -1) = +pi
        {1, 1, kTurn - kPi / 4},   // positive angles count backwards from the turn
        {-1, 1, kPi / 4},          // negative ones are negated
    };
    for (auto const& row : angles)
        EXPECT_DOUBLE_EQ(xyztoh(row.x, row.y, 123.0), row.h) << row.x << ", " << row.y;

    // The heading comes from x and z, and the pitch from the height y. Unlike xyztoh, a zero
    // second coordinate has no fixed value here: (1, 1, 0) gives kTurn - kPi / 2. On the vertical
    // axis the heading is 0 and the pitch a fixed quarter turn.
    struct {
        double x, y, z;
        double h, p;
    } const spherical[] = {
        {0, 0, 0, 0, 0},
        {0, 2, 0, 0, 1.5707958},
        {0, -2, 0, 0, -1.5707958},
        {1, 1, 0, kTurn - kPi / 2, kPi / 4},
        {0, -1, 1, 0, -kPi / 4},
    };
    for (auto const& row : spherical) {
        // Both start at a value no row expects, so an output left unwritten fails, even for the
        // point at the origin.
        double h = -1, p = -1;
        xyztohp(row.x, row.y, row.z, h, p);
        EXPECT_DOUBLE_EQ(h, row.h) << row.x << ", " << row.y << ", " << row.z;
        EXPECT_DOUBLE_EQ(p, row.p) << row.x << ", " << row.y << ", " << row.z;
    }
}

TEST(GenerateUVWTest, ProjectionsGiveTheirValues) {
    float const behind = float(kPi / kTurn);  // about 0.50000017, not 0.5
    // About 0.00000017 rather than 0. The gap is larger than the 1e-7 tolerance used below, so a
    // plain 0 would fail.
    float const pole = float(1.5707958 / -kPi + 0.5);
    // The planar Y row reads u = x + 0.5 = 0.75 and v = 0.5 - z = 0.75. Tiling multiplies and then
    // drops whole turns: 2 * 0.75 = 1.5 becomes 0.5 and 2 * 1 becomes 0, but 4 * 0.25 = 1 stays 1.
    // The tiled sphere starts from about 0.74999992, so it ends just below 0.5.
    struct Case {
        char const* what;
        MapProjection projection;
        MapAxis axis;
        C3DTVector<float> tile;
        C3DTPoint<float> point;
        float u, v;
    } const cases[] = {
        {"planar Y", kMapPlanar, kMapAxisY, {1, 1, 1}, {0.25f, 0, -0.25f}, 0.75f, 0.75f},
        {"planar ignores the tile", kMapPlanar, kMapAxisY, {2, 3, 1}, {0.25f, 0, -0.25f}, 0.75f, 0.75f},
        {"planar Z", kMapPlanar, kMapAxisZ, {1, 1, 1}, {0.25f, 0.125f, -0.25f}, 0.75f, 0.375f},
        {"planar X", kMapPlanar, kMapAxisX, {1, 1, 1}, {0.25f, 0.125f, -0.25f}, 0.25f, 0.375f},
        {"cylinder +X", kMapCylindrical, kMapAxisY, {1, 1, 1}, {1, 0.25f, 0}, 0.75f, 0.25f},
        {"cylinder -X", kMapCylindrical, kMapAxisY, {1, 1, 1}, {-1, 0, 0}, 0.25f, 0.5f},
        {"cylinder +Z", kMapCylindrical, kMapAxisY, {1, 1, 1}, {0, 0, 1}, 1.0f, 0.5f},
        {"cylinder -Z", kMapCylindrical, kMapAxisY, {1, 1, 1}, {0, 0, -1}, behind, 0.5f},
        {"cylinder Z axis", kMapCylindrical, kMapAxisZ, {1, 1, 1}, {1, 0, 0.25f}, 0.75f, 0.25f},
        {"cylinder X axis", kMapCylindrical, kMapAxisX, {1, 1, 1}, {0.25f, -1, 0}, 1.0f, 0.25f},
        {"cylinder tiled wraps", kMapCylindrical, kMapAxisY, {2, 1, 1}, {1, 0, 0}, 0.5f, 0.5f},
        {"cylinder tiled to exactly 1 stays", kMapCylindrical, kMapAxisY, {4, 1, 1}, {-1, 0, 0}, 1.0f, 0.5f},
        {"cylinder tiled to 2 wraps to 0", kMapCylindrical, kMapAxisY, {2, 1, 1}, {0, 0, 1}, 0.0f, 0.5f},
        {"cylinder v is not tiled", kMapCylindrical, kMapAxisY, {1, 3, 1}, {1, 0.25f, 0}, 0.75f, 0.25f},
        {"sphere pole", kMapSpherical, kMapAxisY, {1, 1, 1}, {0, 1, 0}, 1.0f, pole},
        {"sphere equator", kMapSpherical, kMapAxisY, {1, 1, 1}, {1, 0, 0}, 0.75f, 0.5f},
        {"sphere tiled", kMapSpherical, kMapAxisY, {2, 2, 1}, {1, 0, 0}, float(1.0 - kPi / kTurn), 1.0f},
        {"sphere Z axis pole", kMapSpherical, kMapAxisZ, {1, 1, 1}, {0, 0, 1}, 1.0f, pole},
    };
    for (Case const& row : cases) {
        // Object and map are new for each row because a map keeps the ID of the channel generated
        // for it, and a later row could otherwise write into an earlier row's channel.
        Ref<C3DObject> object = Triangle(row.point);
        CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, row.projection);
        map.SetAxis(row.axis);
        map.SetTile(0, row.tile);
        unsigned int const id = object->CreateUVWChannel(&map, 0, true);
        ASSERT_NE(id, kNone) << row.what;
        CUVWChannel* const channel = UVW(*object, id);
        ASSERT_NE(channel, nullptr) << row.what;
        CUVWPoint const& value = CornerValue(*channel, 0, 0);
        EXPECT_NEAR(value.u, row.u, 1e-7) << row.what;
        EXPECT_NEAR(value.v, row.v, 1e-7) << row.what;
        EXPECT_EQ(value.w, 0.0f) << row.what;
    }
}

TEST(GenerateUVWTest, SeamSideOfTheCylinderIsNotOneHalf) {
    Ref<C3DObject> object = Triangle(C3DTPoint<float>(0, 0, -1));
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapCylindrical);
    map.SetAxis(kMapAxisY);
    CUVWChannel* const channel = UVW(*object, object->CreateUVWChannel(&map, 0, true));
    ASSERT_NE(channel, nullptr);
    // The value is about 0.50000017, so a comparison with a usual tolerance could not tell it from
    // 0.5. The strict comparison pins the side of the seam.
    EXPECT_GT(CornerValue(*channel, 0, 0).u, 0.5f);
}

TEST(GenerateUVWTest, TranslationIsAddedBeforeRotationAndScale) {
    Ref<C3DObject> object = Triangle(C3DTPoint<float>(0.25f, 0, -0.25f));
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapPlanar);
    map.SetAxis(kMapAxisY);
    C4x4TMatrix<float> transform;
    // Scaling before translating would give a = 2 * 0.25 + 1 = 1.5 and u = 2, so the expected u of
    // 3 tells the two orders apart.
    transform.m[0][0] = 2.0f;  // scale x by 2
    transform.SetTranslation(1.0f, 0.0f, 0.5f);
    map.SetMatrix(0, transform);
    CUVWChannel* const channel = UVW(*object, object->CreateUVWChannel(&map, 0, true));
    ASSERT_NE(channel, nullptr);
    // a = 2 (0.25 + 1), c = -0.25 + 0.5.
    EXPECT_FLOAT_EQ(CornerValue(*channel, 0, 0).u, 3.0f);
    EXPECT_FLOAT_EQ(CornerValue(*channel, 0, 0).v, 0.25f);
}

TEST(GenerateUVWTest, BoxGivesOneValuePerPlaneAtSharedCorners) {
    Ref<C3DObject> cube = Cube();
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapBox);
    CUVWChannel* const channel = UVW(*cube, cube->CreateUVWChannel(&map, 7, true));
    ASSERT_NE(channel, nullptr);
    // Each of the 8 corners is shared by three faces on three different planes and needs a value
    // for each: 8 * 3 = 24.
    EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 24);
    unsigned int const plusX = CubeFace(*cube, 0, 1), minusX = CubeFace(*cube, 0, -1);
    unsigned int const plusY = CubeFace(*cube, 1, 1);
    C3DTPoint<float> const corner(1, 1, 1);
    CUVWPoint const* onX = ValueAtPoint(*cube, *channel, plusX, corner);
    CUVWPoint const* onY = ValueAtPoint(*cube, *channel, plusY, corner);
    ASSERT_TRUE(onX && onY);
    // The addresses are compared because the values can't show the difference: at (1, 1, 1) both
    // planes give 1.5 and -0.5.
    EXPECT_NE(onX, onY);
    // Plane 0 (x): u = z + 0.5, v = 0.5 - y; plane 1 (y): u = x + 0.5, v = 0.5 - z.
    EXPECT_FLOAT_EQ(onX->u, 1.5f);
    EXPECT_FLOAT_EQ(onX->v, -0.5f);
    EXPECT_FLOAT_EQ(onY->u, 1.5f);
    EXPECT_FLOAT_EQ(onY->v, -0.5f);
    // Without mirroring, opposite faces read the texture the same way.
    CUVWPoint const* back = ValueAtPoint(*cube, *channel, minusX, C3DTPoint<float>(-1, 1, 1));
    ASSERT_TRUE(back);
    EXPECT_FLOAT_EQ(back->u, 1.5f);
}

TEST(GenerateUVWTest, MirroredBoxFlipsOppositeFaces) {
    Ref<C3DObject> cube = Cube();
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapMirroredBox);
    CUVWChannel* const channel = UVW(*cube, cube->CreateUVWChannel(&map, 7, true));
    ASSERT_NE(channel, nullptr);
    // In the row notes a is the corner's x and c its z. The coordinate a note leaves out is v =
    // 0.5 - y on the x and z faces, and u = x + 0.5 on the y faces.
    struct {
        int axis;
        float side;
        C3DTPoint<float> corner;
        float u, v;
    } const faces[] = {
        {0, 1, {1, 1, 1}, 1.5f, -0.5f},    // n.x > 0: u = c + 0.5
        {0, -1, {-1, 1, 1}, -0.5f, -0.5f}, // n.x < 0: u = 0.5 - c
        {1, 1, {1, 1, 1}, 1.5f, -0.5f},    // n.y > 0: v = 0.5 - c
        {1, -1, {1, -1, 1}, 1.5f, 1.5f},   // n.y < 0: v = c + 0.5
        {2, 1, {1, 1, 1}, -0.5f, -0.5f},   // n.z > 0: u = 0.5 - a
        {2, -1, {1, 1, -1}, 1.5f, -0.5f},  // n.z < 0: u = a + 0.5
    };
    for (auto const& row : faces) {
        CUVWPoint const* value = ValueAtPoint(*cube, *channel, CubeFace(*cube, row.axis, row.side), row.corner);
        ASSERT_TRUE(value) << row.axis << " " << row.side;
        EXPECT_FLOAT_EQ(value->u, row.u) << row.axis << " " << row.side;
        EXPECT_FLOAT_EQ(value->v, row.v) << row.axis << " " << row.side;
    }
}

TEST(GenerateUVWTest, SwapMatrixChoosesTheBoxPlane) {
    Ref<C3DObject> cube = Cube();
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapBox);
    C4x4TMatrix<float> swap;  // exchanges x and y
    swap.m[0][0] = swap.m[1][1] = 0.0f;
    swap.m[0][1] = swap.m[1][0] = 1.0f;
    // The swap matrix is stored as a key of its own, apart from the map transform set with
    // SetMatrix. The cast relies on kKeyMapSwap creating a matrix key.
    static_cast<C3DMatrixKey*>(map.CreateKey(0, kKeyMapSwap))->SetMatrix(swap);
    CUVWChannel* const channel = UVW(*cube, cube->CreateUVWChannel(&map, 7, true));
    ASSERT_NE(channel, nullptr);
    // The +X face now projects on plane 1: u = x + 0.5, v = 0.5 - z.
    CUVWPoint const* value = ValueAtPoint(*cube, *channel, CubeFace(*cube, 0, 1), C3DTPoint<float>(1, 1, -1));
    ASSERT_TRUE(value);
    EXPECT_FLOAT_EQ(value->u, 1.5f);
    EXPECT_FLOAT_EQ(value->v, 1.5f);
}

TEST(GenerateUVWTest, BoxLeavesFacesOfOtherMaterialsAlone) {
    Ref<C3DObject> cube = Cube();
    C3DFace view;
    cube->GetFaceList()->GetFace(0, view);
    // The view writes through to the list, so face 0 now has material 8 while the other five keep
    // 7.
    view.SetMaterialID(8);
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapBox);
    unsigned int const id = cube->CreateUVWChannel(&map, 7, true);
    CUVWChannel* const channel = UVW(*cube, id);
    ASSERT_NE(channel, nullptr);
    // Five faces of four corners each. Face 0 still has its place in the channel but is inactive,
    // so channel faces and geometry faces keep the same numbers.
    EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 20);
    EXPECT_FALSE(channel->GetUVWFaceList()->IsFaceActive(0));
    EXPECT_EQ(channel->GetUVWFaceList()->GetSize(), 6);

    // Material 8 then gets its own values in the same channel; the faces of
    // material 7 keep theirs.
    CUVWPoint const before = CornerValue(*channel, 1, 0);
    EXPECT_EQ(cube->CreateUVWChannel(&map, 8, true), id);
    EXPECT_TRUE(channel->GetUVWFaceList()->IsFaceActive(0));
    EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 24);
    EXPECT_EQ(CornerValue(*channel, 1, 0).u, before.u);
    EXPECT_EQ(CornerValue(*channel, 1, 0).v, before.v);
}

TEST(GenerateUVWTest, RegenerationRewritesTheSameChannelWithoutGrowing) {
    Ref<C3DObject> cube = Cube();
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapPlanar);
    map.SetAxis(kMapAxisY);
    unsigned int const id = cube->CreateUVWChannel(&map, 7, true);
    ASSERT_NE(id, kNone);
    EXPECT_EQ(map.GetChannelID(true), id);
    CUVWChannel* const channel = UVW(*cube, id);
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->IsFlagSet(kChannelGenerated));
    // A planar map needs one value per geometry point, since a point projects to the same place
    // from every face. The box map needs 24 for the same cube.
    EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 8);
    int const channels = cube->GetChannels()->GetSize();

    // The cube moves: the next generation follows it in place.
    (*cube->GetPointList())[0].x += 1.0f;
    // Repeated so that values or channels appended by a later generation would show: each round
    // has to reuse the 8 values and the channel whose ID the map holds.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(cube->CreateUVWChannel(&map, 7, true), id);
        EXPECT_EQ(cube->GetChannels()->GetSize(), channels);
        EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 8);
    }
    // Point 0 belongs to only some of the faces and the others give null, so the search goes on
    // until one uses it. If the point was at x = 1, it is now at 2 and its u is 2.5.
    CUVWPoint const* moved = nullptr;
    for (unsigned int f = 0; f < 6 && !moved; ++f)
        moved = ValueAtPoint(*cube, *channel, f, (*cube->GetPointList())[0]);
    ASSERT_TRUE(moved);
    EXPECT_FLOAT_EQ(moved->u, (*cube->GetPointList())[0].x + 0.5f);
}

TEST(GenerateUVWTest, BackRequestMakesTheBackChannelOnly) {
    Ref<C3DObject> cube = Cube();
    // The map starts with a front channel ID that no channel on the cube has. The back request
    // must pick another ID, leave 12345 in the map and make no channel for it.
    CMaterialMap map(CXTString<char>("t.png"), 12345, kMapDiffuse, kMapPlanar);
    unsigned int const back = cube->CreateUVWChannel(&map, 7, false);
    ASSERT_NE(back, kNone);
    EXPECT_NE(back, 12345u);
    EXPECT_EQ(map.GetChannelID(false), back);
    EXPECT_EQ(map.GetChannelID(true), 12345u);
    EXPECT_NE(UVW(*cube, back), nullptr);
    EXPECT_EQ(UVW(*cube, 12345), nullptr);
}

TEST(GenerateUVWTest, NothingIsMadeWithoutAProjection) {
    Ref<C3DObject> cube = Cube();
    EXPECT_EQ(cube->CreateUVWChannel(nullptr, 7, true), kNone);
    for (unsigned int projection : {0u, 1u, 7u, 100u}) {
        CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, MapProjection(projection));
        EXPECT_EQ(cube->CreateUVWChannel(&map, 7, true), kNone) << projection;
        // A refused call must not leave an ID in the map, or the map would name a channel that
        // doesn't exist.
        EXPECT_EQ(map.GetChannelID(true), kNone) << projection;
    }
    EXPECT_EQ(cube->GetChannels()->GetSize(), 0);

    // Curves get no generated coordinates.
    class Curve : public C3DGeomObject {
    public:
        // The kind is the only thing set here. The same sort of planar map works on the cube, so
        // the refusal comes from the object and not from the map.
        Curve() { m_kind = kObjectCurve; }
    };
    Ref<Curve> curve = Hold(new Curve);
    CMaterialMap map(CXTString<char>("t.png"), kNone, kMapDiffuse, kMapPlanar);
    EXPECT_EQ(curve->CreateUVWChannel(&map, 7, true), kNone);
}

// A new scene material with a diffuse map of the projection.
C3DMaterial* AddMaterial(C3DScene& scene, MapProjection projection) {
    // The scene picks the ID, so the tests ask the material for it and never assume a number.
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->AddMaterialMap(CXTString<char>("t.png"), kNone, kMapDiffuse, projection);
    return material;
}

TEST(GenerateUVWTest, SceneMaterialsDriveGeneration) {
    C3DScene scene;
    C3DMaterial* const planar = AddMaterial(scene, kMapPlanar);
    C3DMaterial* const own = AddMaterial(scene, kMapUVW);
    C3DMaterial* const backSide = AddMaterial(scene, kMapCylindrical);

    Ref<C3DObject> cube = Cube();
    // The scene chose the three IDs itself and one of them might be 7, the cube's material. The
    // refusal is expected only when no scene material has that ID.
    if (!scene.GetMaterialByID(7)) {
        EXPECT_FALSE(cube->GenerateUVW(&scene, kChannelRecomputable));
    }
    cube->ReplaceMaterial(7, own->GetMaterialID());
    // The material now exists, but its map uses the object's own UVW and has no projection, so
    // nothing is generated and no channel is added.
    EXPECT_FALSE(cube->GenerateUVW(&scene, kChannelRecomputable));
    EXPECT_EQ(cube->GetChannels()->GetSize(), 0);

    cube->ReplaceMaterial(own->GetMaterialID(), planar->GetMaterialID());
    for (unsigned int f = 0; f < 6; ++f)
        cube->GetFaceList()->SetBackFaceMaterial(f, backSide->GetMaterialID());
    // The back materials were set directly on the face list, so the object has to be told before
    // GenerateUVW looks at its materials again.
    cube->Invalidate(kUpdateFaces, true);  // the material pairs changed
    EXPECT_TRUE(cube->GenerateUVW(&scene, kChannelRecomputable));
    // One call serves both sides, and each ID is stored in the map of the material that needed it:
    // the front ID in the planar map, the back ID in the cylindrical one.
    unsigned int const frontID = planar->GetDiffuseMaps()->GetChannelID(true);
    unsigned int const backID = backSide->GetDiffuseMaps()->GetChannelID(false);
    for (unsigned int id : {frontID, backID}) {
        CUVWChannel* const channel = UVW(*cube, id);
        ASSERT_NE(channel, nullptr);
        EXPECT_TRUE(channel->IsFlagSet(kChannelGenerated | kChannelRecomputable));
    }
    // The cylindrical material appears only on the backs, so its map must not receive a front
    // channel.
    EXPECT_EQ(backSide->GetDiffuseMaps()->GetChannelID(true), kNone);
}

TEST(GenerateUVWTest, UpdateRequestRegeneratesUVW) {
    C3DScene scene;
    C3DMaterial* const planar = AddMaterial(scene, kMapPlanar);
    Ref<C3DObject> cube = Cube();
    cube->ReplaceMaterial(7, planar->GetMaterialID());
    // This request comes first, while the cube has no channels, to show that kUpdateChannels alone
    // generates nothing. The same cube and material then get their channel through kUpdateUVW.
    EXPECT_FALSE(cube->Update(&scene, kUpdateChannels));
    EXPECT_EQ(cube->GetChannels()->GetSize(), 0);
    EXPECT_TRUE(cube->Update(&scene, kUpdateUVW));
    EXPECT_NE(UVW(*cube, planar->GetDiffuseMaps()->GetChannelID(true)), nullptr);
}

}  // namespace
}  // namespace kelvane
