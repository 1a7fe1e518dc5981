// Materials and texture maps: map slots, the projection test of UVW
// generation, which UVW channel a map uses on each side, missing back-face
// channels and channel renaming.
#include "3DModule/3DMaterial.h"

#include <gtest/gtest.h>

#include <memory>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/UVWChannel.h"

namespace kelvane {
namespace {

constexpr unsigned int kNone = 0xFFFFFFFF;

template <class T>
using Ref = std::unique_ptr<T, bool (*)(CInstanciatedObject*)>;
template <class T>
Ref<T> Hold(T* object) {
    return Ref<T>(object, DeleteMe);
}

// A cube with a UVW channel of that ID.
Ref<C3DObject> Cube(unsigned int uvwChannelID) {
    std::unique_ptr<C3DSceneNode> node(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, true, 7, uvwChannelID));
    C3DObject* const mesh = static_cast<C3DObject*>(node->GetBaseObject());
    node->SetObject(nullptr, false);
    return Hold(mesh);
}

TEST(MaterialTest, MapSlotsHoldOneMapPerType) {
    C3DMaterial material;
    EXPECT_EQ(material.AddMaterialMap(CXTString<char>(), 1, kMapDiffuse, kMapUVW), nullptr);
    EXPECT_EQ(material.AddMaterialMap(CXTString<char>("a.png"), 1, MapType(6), kMapUVW), nullptr);
    CMaterialMap* const diffuse = material.AddMaterialMap(CXTString<char>("a.png"), 1, kMapDiffuse, kMapUVW);
    ASSERT_NE(diffuse, nullptr);
    // A second request for the type gives the map held, unchanged.
    EXPECT_EQ(material.AddMaterialMap(CXTString<char>("b.png"), 2, kMapDiffuse, kMapPlanar), diffuse);
    EXPECT_EQ(diffuse->GetChannelID(true), 1u);
    EXPECT_EQ(diffuse->GetChannelID(false), kNone);
    EXPECT_EQ(diffuse->GetProjection(), kMapUVW);
    EXPECT_EQ(diffuse->GetType(), kMapDiffuse);
    EXPECT_EQ(material.GetDiffuseMaps(), diffuse);
    EXPECT_EQ(material.GetMaterialMap(kMapBump), nullptr);

    // Placement without values: tile (1, 1, 1), identity transforms.
    C3DTVector<float> tile(0, 0, 0);
    diffuse->GetTile(5, tile);
    EXPECT_EQ(tile.x, 1.0f);
    EXPECT_EQ(tile.y, 1.0f);
    EXPECT_EQ(tile.z, 1.0f);
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(1, 2, 3);
    diffuse->GetMatrix(0, matrix);
    EXPECT_TRUE(matrix.IsIdentity());
}

TEST(MaterialTest, GeneratedUVWIsNeededForProjectionsAboveUVW) {
    C3DMaterial material;
    EXPECT_FALSE(material.IsGenerateUVWNeeded(kMapAnyType));
    material.AddMaterialMap(CXTString<char>("a.png"), kNone, kMapDiffuse, kMapUVW);
    material.AddMaterialMap(CXTString<char>("b.png"), kNone, kMapBump, kMapSpherical);
    struct {
        MapType type;
        bool needed;
    } const rows[] = {{kMapDiffuse, false}, {kMapBump, true}, {kMapAmbient, false}, {kMapAnyType, true}};
    for (auto const& row : rows)
        EXPECT_EQ(material.IsGenerateUVWNeeded(row.type), row.needed) << row.type;

    CMaterials table;
    C3DMaterial* const held = table.CreateNewMaterial(kNone);
    EXPECT_EQ(table.IsGenerateUVWNeeded(kNone, kMapDiffuse), 0u);
    held->AddMaterialMap(CXTString<char>("a.png"), kNone, kMapAmbient, kMapBox);
    table.CreateNewMaterial(kNone)->AddMaterialMap(CXTString<char>("b.png"), kNone, kMapBump, kMapPlanar);
    table.CreateNewMaterial(kNone)->AddMaterialMap(CXTString<char>("c.png"), kNone, kMapBump, kMapUVW);
    // For any material: how many have a map of any type with a projection.
    EXPECT_EQ(table.IsGenerateUVWNeeded(kNone, kMapDiffuse), 2u);
    EXPECT_EQ(table.IsGenerateUVWNeeded(held->GetMaterialID(), kMapDiffuse), 0u);
    EXPECT_EQ(table.IsGenerateUVWNeeded(held->GetMaterialID(), kMapAmbient), 1u);
    EXPECT_EQ(table.IsGenerateUVWNeeded(held->GetMaterialID() + 1000, kMapAmbient), 0u);
}

TEST(MaterialTest, UVWChannelIDFollowsSideGlobalChannelAndBackFallback) {
    C3DMaterial material;
    CMaterialMap* const map = material.AddMaterialMap(CXTString<char>("a.png"), 100, kMapDiffuse, kMapUVW);
    map->SetChannelID(200, false);
    material.AddMaterialMap(CXTString<char>("b.png"), 300, kMapBump, kMapUVW);
    Ref<C3DObject> cube = Cube(100);
    CGeomInfo context(cube.get());

    EXPECT_EQ(material.GetUVWChannelID(nullptr, kMapDiffuse, false), 200u);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapDiffuse, true), 100u);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapAmbient, true), kNone);
    // Without flag 0x4 the back channel is asked for even when missing.
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapDiffuse, false), 200u);
    // With it, a missing back channel on an object without back materials
    // falls back on the front one.
    material.SetFlag(kMaterialBackUVWChannel, true);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapDiffuse, false), 100u);
    cube->GetFaceList()->SetBackFaceMaterial(0, 7);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapDiffuse, false), 200u);
    // The object's global UVW channel wins for the diffuse map only.
    cube->SetGlobalUVWChannel(555);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapDiffuse, false), 555u);
    EXPECT_EQ(material.GetUVWChannelID(&context, kMapBump, true), 300u);
}

TEST(MaterialTest, MissingBackChannelsAreCopiedFromTheFront) {
    C3DScene scene;
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(kNone);
    CMaterialMap* const map = material->AddMaterialMap(CXTString<char>("a.png"), 100, kMapDiffuse, kMapUVW);
    map->SetChannelID(200, false);
    CMaterialMap* const bump = material->AddMaterialMap(CXTString<char>("b.png"), 100, kMapBump, kMapUVW);
    Ref<C3DObject> cube = Cube(100);
    CGeomInfo context(cube.get());
    CMaterials const& table = scene.GetMaterials();

    EXPECT_EQ(table.CreateMissingUVWBackChannels(&context, kNone, kMapAnyType, kChannelRecomputable), 0u);
    material->SetFlag(kMaterialBackUVWChannel, true);
    EXPECT_EQ(table.CreateMissingUVWBackChannels(&context, material->GetMaterialID() + 1000, kMapAnyType, 0), 0u);
    // The bump map has no back channel ID: nothing is made for it.
    EXPECT_EQ(bump->GetChannelID(false), kNone);
    EXPECT_EQ(table.CreateMissingUVWBackChannels(&context, material->GetMaterialID(), kMapDiffuse,
                                                 kChannelRecomputable),
              1u);
    CChannel* const copy = cube->GetChannelByID(200, kChannelUVW);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsFlagSet(kChannelRecomputable));
    EXPECT_TRUE(copy->Compare(cube->GetChannelByID(100, kChannelUVW)));
    // Present now: a second call makes nothing.
    EXPECT_EQ(table.CreateMissingUVWBackChannels(&context, kNone, kMapAnyType, 0), 0u);
}

TEST(MaterialTest, ChangeChannelIDRenamesMapChannels) {
    C3DMaterial material;
    CMaterialMap* const map = material.AddMaterialMap(CXTString<char>("a.png"), 100, kMapDiffuse, kMapUVW);
    map->SetChannelID(200, false);
    material.SetVertexColor(0, 100, 1.0f);
    CChannelInfoMap renames;
    renames.Insert(CChannelInfo(100, kChannelUVW), CChannelInfo(101, kChannelUVW));
    renames.Insert(CChannelInfo(200, kChannelUVW), CChannelInfo(201, kChannelUVW));
    material.ChangeChannelID(renames);
    EXPECT_EQ(map->GetChannelID(true), 101u);
    EXPECT_EQ(map->GetChannelID(false), 201u);
    float factor = 0.0f;
    EXPECT_EQ(material.GetVertexColor(0, factor), 100u);  // a vertex-colour ID is not renamed by a UVW key
}

// Faces whose back material looks like the front one unless its map uses
// another UVW channel for the back.
TEST(MaterialTest, BackAndFrontCompareTheirUVWChannels) {
    C3DScene scene;
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(kNone);
    CMaterialMap* const map = material->AddMaterialMap(CXTString<char>("a.png"), 100, kMapDiffuse, kMapUVW);
    Ref<C3DObject> cube = Cube(100);
    cube->ReplaceMaterial(7, material->GetMaterialID());
    for (unsigned int f = 0; f < 6; ++f)
        cube->GetFaceList()->SetBackFaceMaterial(f, material->GetMaterialID());
    CGeomInfo context(cube.get());
    context.SetScene(&scene);
    C3DFaceList* const faces = cube->GetFaceList();

    EXPECT_FALSE(cube->HasDifferentFrontAndBackUVChannel(&context, kMapDiffuse));
    EXPECT_FALSE(cube->HasDifferentFrontAndBackUVChannel(nullptr, kMapDiffuse));
    map->SetChannelID(200, false);
    EXPECT_TRUE(cube->HasDifferentFrontAndBackUVChannel(&context, kMapDiffuse));
    EXPECT_FALSE(cube->HasDifferentFrontAndBackUVChannel(&context, kMapBump));
    EXPECT_FALSE(faces->CompareBackAndFrontMaterials(true, false, &context));
    EXPECT_TRUE(faces->HasBackFaceMaterials());

    map->SetChannelID(100, false);
    EXPECT_TRUE(faces->CompareBackAndFrontMaterials(true, false, &context));
    EXPECT_FALSE(faces->HasBackFaceMaterials());
    EXPECT_EQ(cube->GetFaceMode(), C3DGeomObject::kFaceModeSameBothSides);
}

}  // namespace
}  // namespace kelvane
