// Materials and the material table: keyed parameters with their defaults
// and clamps, scaled and float colours, map slots, the projection test of
// UVW generation, which UVW channel a map uses on each side, missing
// back-face channels, channel renaming, the table's indexes, ID rules,
// copies and its archive record.
#include "3DModule/3DMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "../ArchiveTestTools.h"
#include "../CountedMemoryRefusal.h"
#include "../LiveBlockCount.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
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

// A map made for a material was filed in its map table afterwards: the
// table refused the room for it (its first map makes its slots) and the map
// was held by no one. Each refusal now keeps nothing.
TEST(MaterialTest, MapRefusedItsPlaceKeepsNothing) {
    auto const addMaps = [] {
        C3DMaterial material;
        CXTString<char> const name("a texture file name long enough to take a block.png");
        return material.AddMaterialMap(name, 1, kMapDiffuse, kMapUVW) != nullptr &&
               material.AddMaterialMap(name, 2, kMapBump, kMapPlanar) != nullptr;
    };
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing(addMaps);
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

TEST(MaterialTest, DefaultsAndClamps) {
    C3DMaterial material;
    EXPECT_EQ(material.GetKeyNbr(0), 0u);
    EXPECT_EQ(material.GetDiffuseColor(0, false), CRGBColor(192, 192, 192, 255));
    EXPECT_EQ(material.GetAmbientColor(0, false), CRGBColor(30, 30, 30, 255));
    EXPECT_EQ(material.GetSpecularColor(0), CRGBColor(192, 192, 192, 255));
    EXPECT_FALSE(material.IsTransparent(0));
    float factor = 0.0f;
    EXPECT_EQ(material.GetVertexColor(0, factor), kNone);
    EXPECT_EQ(factor, 1.0f);

    using Setter = void (C3DMaterial::*)(unsigned int, float);
    using Getter = float (C3DMaterial::*)(unsigned int) const;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        const char* what;
        Setter set;
        Getter get;
        float withoutKey;
        float given;
        float stored;
    } const rows[] = {
        {"ambient", &C3DMaterial::SetAmbientFactor, &C3DMaterial::GetAmbientFactor, 1.0f, -0.2f, 0.0f},
        {"diffuse", &C3DMaterial::SetDiffuseFactor, &C3DMaterial::GetDiffuseFactor, 1.0f, 0.25f, 0.25f},
        {"specular", &C3DMaterial::SetSpecularFactor, &C3DMaterial::GetSpecularFactor, 0.6f, 2.0f, 1.0f},
        {"transparency", &C3DMaterial::SetTransparencyFactor, &C3DMaterial::GetTransparencyFactor, 0.0f, 1.5f, 1.0f},
        {"bump", &C3DMaterial::SetBumpFactor, &C3DMaterial::GetBumpFactor, 1.0f, 0.5f, 0.5f},
        {"reflection", &C3DMaterial::SetReflectionFactor, &C3DMaterial::GetReflectionFactor, 0.0f, 3.0f, 1.0f},
        {"refraction low", &C3DMaterial::SetRefractionFactor, &C3DMaterial::GetRefractionFactor, 1.0f, 0.5f, 1.0f},
        {"refraction high", &C3DMaterial::SetRefractionFactor, &C3DMaterial::GetRefractionFactor, 1.0f, 12.0f, 10.0f},
        {"refraction inside", &C3DMaterial::SetRefractionFactor, &C3DMaterial::GetRefractionFactor, 1.0f, 1.33f, 1.33f},
        {"NaN passes", &C3DMaterial::SetBumpFactor, &C3DMaterial::GetBumpFactor, 1.0f, nan, nan},
    };
    for (auto const& row : rows) {
        C3DMaterial fresh;
        EXPECT_EQ((fresh.*row.get)(0), row.withoutKey) << row.what;
        (fresh.*row.set)(0, row.given);
        float const stored = (fresh.*row.get)(0);
        if (std::isnan(row.stored))
            EXPECT_TRUE(std::isnan(stored)) << row.what;
        else
            EXPECT_EQ(stored, row.stored) << row.what;
    }
    material.SetVertexColor(0, 4, 1.5f);
    EXPECT_EQ(material.GetVertexColor(0, factor), 4u);
    EXPECT_EQ(factor, 1.0f);
}

TEST(MaterialTest, ScaledAndFloatColours) {
    C3DMaterial material;
    material.SetDiffuseColor(0, CRGBColor(200, 100, 50, 255));
    material.SetDiffuseFactor(0, 0.5f);
    material.SetTransparencyFactor(0, 0.25f);
    EXPECT_EQ(material.GetDiffuseColor(0, true), CRGBColor(100, 50, 25, 191));
    EXPECT_EQ(material.GetDiffuseColor(0, false), CRGBColor(200, 100, 50, 255));
    material.SetAmbientColor(0, CRGBColor(100, 50, 11, 40));
    material.SetAmbientFactor(0, 0.5f);
    EXPECT_EQ(material.GetAmbientColor(0, true), CRGBColor(50, 25, 5, 40));  // alpha kept

    float r = 0, g = 0, b = 0, a = 0;
    material.FloatGetDiffuseColor(0, r, g, b, a);
    EXPECT_FLOAT_EQ(r, 200 / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(g, 100 / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(b, 50 / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(a, 0.75f);
    material.FloatGetAmbientColor(0, r, g, b, a);
    EXPECT_FLOAT_EQ(r, 100 / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(b, 11 / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(a, 40 / 255.0f);
    material.SetSpecularColor(0, CRGBColor(255, 0, 51, 102));
    material.FloatGetSpecularColor(0, r, g, b, a);
    EXPECT_FLOAT_EQ(r, 1.0f);
    EXPECT_FLOAT_EQ(g, 0.0f);
    EXPECT_FLOAT_EQ(b, 0.2f);
    EXPECT_FLOAT_EQ(a, 0.4f);

    // Keyed colours interpolate over time like any key.
    material.SetDiffuseColor(10, CRGBColor(0, 0, 0, 255));
    EXPECT_EQ(material.GetDiffuseColor(5, false), CRGBColor(100, 50, 25, 255));
}

TEST(MaterialTest, TransparencyFromTheKeyOrTheDiffuseAlpha) {
    C3DMaterial material;
    material.SetDiffuseColor(0, CRGBColor(10, 10, 10, 128));
    EXPECT_TRUE(material.IsTransparent(0));
    C3DMaterial keyed;
    keyed.SetTransparencyFactor(0, 0.0f);
    EXPECT_FALSE(keyed.IsTransparent(0));
    keyed.SetTransparencyFactor(0, 0.1f);
    EXPECT_TRUE(keyed.IsTransparent(0));
}

class MaterialPrefsTest : public ::testing::Test {
protected:
    void SetUp() override { Release3DPrefs(); }
    void TearDown() override { Release3DPrefs(); }
};

TEST_F(MaterialPrefsTest, SmoothingAngleKeepsMinusOneAndClampsTheRest) {
    C3DPreferences::Get3DPreferences()->SetSmoothAngle(1.0f);
    C3DMaterial material;
    EXPECT_EQ(material.GetSmoothAngle(0), 1.0f);  // no key: the preference
    struct {
        float given;
        float stored;
    } const rows[] = {{-1.0f, -1.0f}, {4.0f, 3.1415927f}, {-0.5f, 0.0f}, {0.75f, 0.75f}, {3.1415927f, 3.1415927f}};
    for (auto const& row : rows) {
        material.SetSmoothAngle(0, row.given);
        C3DFloatKey const* const key = static_cast<C3DFloatKey const*>(material.Evaluate(0, kKeySmoothAngle));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->value, row.stored) << row.given;
        EXPECT_EQ(material.GetSmoothAngle(0), row.stored == -1.0f ? 1.0f : row.stored) << row.given;
    }
}

// A table with its indexes: a material is found under its current name and
// diffuse colour only.
TEST(MaterialTableTest, IndexesFollowRenameRecolourAndAssignment) {
    CMaterials table;
    C3DMaterial* const material = table.CreateNewMaterial(kNone);
    material->SetName(CXTString<char>("oak"));
    material->SetDiffuseColor(0, CRGBColor(10, 20, 30, 255));
    EXPECT_EQ(table.FindByName(CXTString<char>("oak")), material);

    C3DMaterial probe;
    probe.SetDiffuseColor(0, CRGBColor(10, 20, 30, 255));
    EXPECT_EQ(table.Find(probe, false), material);
    probe.SetName(CXTString<char>("oak"));
    EXPECT_EQ(table.Find(probe, true), material);

    material->SetName(CXTString<char>("pine"));
    EXPECT_EQ(table.FindByName(CXTString<char>("oak")), nullptr);
    EXPECT_EQ(table.FindByName(CXTString<char>("pine")), material);

    material->SetDiffuseColor(0, CRGBColor(1, 2, 3, 255));
    EXPECT_EQ(table.Find(probe, false), nullptr);
    C3DMaterial recoloured;
    recoloured.SetDiffuseColor(0, CRGBColor(1, 2, 3, 255));
    EXPECT_EQ(table.Find(recoloured, false), material);

    // Assignment moves both.
    C3DMaterial source;
    source.SetName(CXTString<char>("elm"));
    source.SetDiffuseColor(0, CRGBColor(7, 7, 7, 255));
    *material = source;
    EXPECT_EQ(table.FindByName(CXTString<char>("pine")), nullptr);
    EXPECT_EQ(table.FindByName(CXTString<char>("elm")), material);
    EXPECT_EQ(table.Find(recoloured, false), nullptr);
    EXPECT_EQ(table.Find(source, false), material);
    EXPECT_EQ(table.Find(source, true), material);
    // Same colour but other parameters: not the same material.
    source.SetBumpFactor(0, 0.5f);
    EXPECT_EQ(table.Find(source, false), nullptr);

    EXPECT_TRUE(table.RemoveMaterial(material->GetMaterialID()));
    EXPECT_EQ(table.FindByName(CXTString<char>("elm")), nullptr);
    EXPECT_FALSE(table.RemoveMaterial(12345678));
}

TEST(MaterialTableTest, CreateNewMaterialIDRules) {
    CMaterials table;
    EXPECT_EQ(table.FindByID(5), nullptr);
    // Asked for material 0, an empty table makes it.
    C3DMaterial* const standard = table.FindByID(0);
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->GetMaterialID(), 0u);
    EXPECT_STREQ(standard->GetName().GetString(), "Default Material");
    EXPECT_EQ(standard->GetOwner(), &table);
    EXPECT_EQ(table.FindByID(0), standard);
    EXPECT_EQ(table.GetCount(), 1u);

    unsigned int const free = C3DMaterial::GetNextMaterialID() + 10;
    struct {
        const char* what;
        unsigned int requested;
        bool fresh;          // a counter ID rather than the requested one
        const char* name;
    } const rows[] = {
        {"free ID", free, false, ""},
        {"ID taken", free, true, ""},
        {"any ID", kNone, true, ""},
        {"ID 0 taken: still named", 0, true, "Default Material"},
    };
    for (auto const& row : rows) {
        unsigned int const next = C3DMaterial::GetNextMaterialID();
        C3DMaterial* const material = table.CreateNewMaterial(row.requested);
        EXPECT_EQ(material->GetMaterialID(), row.fresh ? next : row.requested) << row.what;
        EXPECT_STREQ(material->GetName().GetString(), row.name) << row.what;
        EXPECT_EQ(table.FindByID(material->GetMaterialID()), material) << row.what;
    }
    EXPECT_EQ(table.FindByID(0), standard);

    CMaterials empty;
    C3DMaterial* const zero = empty.CreateNewMaterial(0);
    EXPECT_EQ(zero->GetMaterialID(), 0u);
    EXPECT_STREQ(zero->GetName().GetString(), "Default Material");
    // Setting the default material later copies into it, keeping ID and name rule.
    C3DMaterial look;
    look.SetName(CXTString<char>("look"));
    look.SetBumpFactor(0, 0.25f);
    empty.SetDefaultMaterial(look);
    EXPECT_EQ(empty.FindByID(0), zero);
    EXPECT_EQ(zero->GetBumpFactor(0), 0.25f);
    EXPECT_STREQ(zero->GetName().GetString(), "look");
}

// The names of a table's materials, each checked to be reachable through
// the ID, name and colour indexes.
std::multiset<std::string> ReachableNames(CMaterials const& table) {
    std::multiset<std::string> names;
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* const material = table.GetNextMaterial(position);
        EXPECT_EQ(table.FindByID(material->GetMaterialID()), material);
        EXPECT_NE(table.FindByName(material->GetName()), nullptr) << material->GetName().GetString();
        EXPECT_NE(table.Find(*material, false), nullptr) << material->GetName().GetString();
        names.insert(material->GetName().GetString());
    }
    return names;
}

// A material made or copied into a table was held unowned until its table
// entry and index entries were made, and a copy's maps until they were
// filed: memory refused on the way lost them. Each refusal now throws with
// the table as it was (a copy of many keeps those copied before) and every
// material in it reachable; each run that ends gives the unrefused table.
TEST(MaterialTableTest, MaterialsRefusedTheirMemoryLeaveTheTableSound) {
    CMaterials source;
    for (const char* name : {"a first long material name", "a second long material name"}) {
        C3DMaterial* const material = source.CreateNewMaterial(kNone);
        material->SetName(CXTString<char>(name));
        material->SetDiffuseColor(0, CRGBColor(10, 20, 30, 255));
        material->AddMaterialMap(CXTString<char>("a long texture file name.png"), kNone, kMapDiffuse, kMapUVW);
    }
    C3DMaterial look;
    look.SetName(CXTString<char>("a long name for the default look"));
    struct Case {
        const char* name;
        std::function<void(CMaterials&)> run;
        bool tableKeptOnThrow;
    };
    const Case cases[] = {
        {"new", [](CMaterials& table) { table.CreateNewMaterial(kNone); }, true},
        {"new default", [](CMaterials& table) { table.CreateNewMaterial(0); }, true},
        {"default look", [&](CMaterials& table) { table.SetDefaultMaterial(look); }, true},
        {"copies", [&](CMaterials& table) { table.CopyMaterials(source, 0, nullptr); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEachRefusalLeavesItSound<CMaterials>(
            [](CMaterials&) {}, c.run, ReachableNames, c.tableKeptOnThrow);
    }
}

// What a table answers: each material's name and colour, reached through
// the ID, name and colour indexes, and what each probe name finds.
std::multiset<std::string> Answers(CMaterials const& table) {
    std::multiset<std::string> answers;
    for (std::string const& name : ReachableNames(table))
        answers.insert("material " + name);
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;)
        answers.insert("colour " + std::to_string(table.GetNextMaterial(position)->GetDiffuseColor(0, false).GetRGB()));
    for (const char* probe : {"oak", "a long new name for the oak material"}) {
        C3DMaterial const* const found = table.FindByName(CXTString<char>(probe));
        answers.insert(std::string(probe) + " -> " + (found ? found->GetName().GetString() : "none"));
    }
    return answers;
}

// Renaming, recolouring or assigning a material of a table took it out of
// the table and its indexes and filed it again: an index entry refused its
// memory left it out of the table, which no longer freed it, while it still
// took the table for its owner. It now keeps its place: a refused rename or
// recolour leaves table and material as they were, a refused assignment
// leaves every material reachable under the name and colour it has. A
// refused removal leaves the material in its table.
TEST(MaterialTableTest, MaterialsChangedInTheirTableKeepTheirPlace) {
    auto const fill = [](CMaterials& table) {
        C3DMaterial* const oak = table.CreateNewMaterial(kNone);
        oak->SetName(CXTString<char>("oak"));
        oak->SetDiffuseColor(0, CRGBColor(10, 20, 30, 255));
        table.CreateNewMaterial(kNone)->SetName(CXTString<char>("pine"));
    };
    auto const oak = [](CMaterials& table) { return table.FindByName(CXTString<char>("oak")); };
    C3DMaterial look;
    look.SetName(CXTString<char>("a long new name for the oak material"));
    look.SetDiffuseColor(0, CRGBColor(40, 50, 60, 255));
    look.SetBumpFactor(0, 0.5f);
    look.AddMaterialMap(CXTString<char>("a long texture file name.png"), 1, kMapDiffuse, kMapUVW);
    struct Case {
        const char* name;
        std::function<void(CMaterials&)> run;
        bool keptOnThrow;
    };
    const Case cases[] = {
        {"rename", [&](CMaterials& table) { oak(table)->SetName(look.GetName()); }, true},
        {"recolour", [&](CMaterials& table) { oak(table)->SetDiffuseColor(0, CRGBColor(1, 2, 3, 255)); }, true},
        {"recolour at a later time",
         [&](CMaterials& table) { oak(table)->SetDiffuseColor(10, CRGBColor(1, 2, 3, 255)); }, true},
        {"assign", [&](CMaterials& table) { *oak(table) = look; }, false},
        // Its colour, never evaluated since it was set, is worked out for
        // the colour index: that asks memory, and it was asked after the
        // material had left the table, lost to it and to the caller.
        {"remove", [&](CMaterials& table) { table.RemoveMaterial(oak(table)->GetMaterialID()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEachRefusalLeavesItSoundAndKeepsNothing<CMaterials>(fill, c.run, Answers, c.keptOnThrow);
    }
}

// An ID near the top, as a file may hold, carries the counter round to
// "any ID" and then to IDs the table holds: new materials pass over them.
TEST(MaterialTableTest, NewMaterialsPassOverIDsTheWrappedCounterMeets) {
    CMaterials table;
    std::set<unsigned int> ids;
    for (unsigned int id : {1u, 2u, 3u, 0xFFFFFFFDu})
        ids.insert(table.CreateNewMaterial(id)->GetMaterialID());
    ASSERT_EQ(C3DMaterial::GetNextMaterialID(), 0xFFFFFFFEu);
    for (int i = 0; i < 4; ++i) {
        C3DMaterial* const material = table.CreateNewMaterial(kNone);
        unsigned int const id = material->GetMaterialID();
        EXPECT_NE(id, kNone);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << "ID " << id << " given twice";
        EXPECT_EQ(table.FindByID(id), material);
    }
    EXPECT_EQ(table.GetCount(), 8u);
    for (unsigned int id : {1u, 2u, 3u})
        EXPECT_EQ(table.FindByID(id)->GetMaterialID(), id);
}

TEST(MaterialTableTest, GetMaterialByIDZeroMakesTheDefaultForGeometryCallers) {
    C3DScene scene;
    EXPECT_EQ(scene.GetMaterials().GetCount(), 0u);
    C3DMaterial* const standard = scene.GetMaterialByID(0);
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(scene.GetMaterials().GetCount(), 1u);
    // The default material has no maps: nothing for the UVW code to do.
    EXPECT_EQ(standard->GetFirstMap(), -1);
    EXPECT_EQ(standard->GetUVWChannelID(nullptr, kMapDiffuse, true), kNone);
    EXPECT_EQ(scene.GetMaterialByID(77777777), nullptr);
}

TEST(MaterialTableTest, CopyMaterialsFlags) {
    CMaterials source;
    unsigned int const base = C3DMaterial::GetNextMaterialID() + 100;
    for (unsigned int i = 0; i < 4; ++i) {
        C3DMaterial* const material = source.CreateNewMaterial(base + i);
        material->SetName(CXTString<char>(std::to_string(i).c_str()));
    }
    {
        // 0x1: IDs already held are not copied again.
        CMaterials target;
        C3DMaterial* const held = target.CreateNewMaterial(base + 1);
        held->SetName(CXTString<char>("mine"));
        target.CopyMaterials(source, kCopyMaterialsSkipPresent, nullptr);
        EXPECT_EQ(target.GetCount(), 4u);
        EXPECT_EQ(target.FindByID(base + 1), held);
        EXPECT_STREQ(target.FindByID(base + 2)->GetName().GetString(), "2");
        EXPECT_NE(target.FindByID(base + 2), source.FindByID(base + 2));  // a copy
        EXPECT_TRUE(*target.FindByID(base + 2) == *source.FindByID(base + 2));
        EXPECT_EQ(target.FindByName(CXTString<char>("3")), target.FindByID(base + 3));
        // Without 0x1 the copy takes the place of the one held.
        target.CopyMaterials(source, 0, nullptr);
        EXPECT_EQ(target.GetCount(), 4u);
        EXPECT_STREQ(target.FindByID(base + 1)->GetName().GetString(), "1");
        EXPECT_EQ(target.FindByName(CXTString<char>("mine")), nullptr);
    }
    {
        // 0x2: the table forgets what it held (the caller keeps it).
        CMaterials target;
        C3DMaterial* const held = target.CreateNewMaterial(kNone);
        target.CopyMaterials(source, kCopyMaterialsForgetFirst, nullptr);
        EXPECT_EQ(target.GetCount(), 4u);
        EXPECT_EQ(target.FindByID(held->GetMaterialID()), nullptr);
        delete held;
    }
    {
        // 0x4: only the IDs of the set, and nothing without a set.
        CMaterials target;
        target.CopyMaterials(source, kCopyMaterialsListed, nullptr);
        EXPECT_EQ(target.GetCount(), 0u);
        CMaterialIDSet ids;
        ids.Insert(base + 3, 0);
        target.CopyMaterials(source, kCopyMaterialsListed, &ids);
        EXPECT_EQ(target.GetCount(), 1u);
        EXPECT_NE(target.FindByID(base + 3), nullptr);
    }
}

// Flag 0x4, a diffuse map with front channel 7 and back-face channel 9, on
// an object with UVW channel 7 only.
TEST(MaterialTest, BackChannelSevenAndNine) {
    C3DScene scene;
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(kNone);
    material->SetFlag(kMaterialBackUVWChannel, true);
    material->AddMaterialMap(CXTString<char>("a.png"), 7, kMapDiffuse, kMapUVW)->SetChannelID(9, false);
    Ref<C3DObject> cube = Cube(7);
    ASSERT_EQ(cube->GetGlobalUVWChannel(), kNone);
    CGeomInfo context(cube.get());
    EXPECT_EQ(material->GetUVWChannelID(&context, kMapDiffuse, false), 7u);
    EXPECT_EQ(scene.GetMaterials().CreateMissingUVWBackChannels(&context, kNone, kMapDiffuse, kChannelRecomputable),
              1u);
    CChannel const* const copy = cube->GetChannelByID(9, kChannelUVW);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsFlagSet(kChannelRecomputable));
    EXPECT_EQ(material->GetUVWChannelID(&context, kMapDiffuse, false), 9u);
}

TEST(MaterialTest, MapsIterateAndCompare) {
    C3DMaterial material;
    for (MapType type : {kMapBump, kMapDiffuse, kMapSpecular})
        material.AddMaterialMap(CXTString<char>("a.png"), unsigned(type), type, kMapUVW);
    unsigned int seen = 0;
    for (int position = material.GetFirstMap(); position >= 0;) {
        MapType type = kMapAnyType;
        CMaterialMap* const map = material.GetNextMap(position, type);
        EXPECT_EQ(map, material.GetMaterialMap(type));
        seen |= 1u << type;
    }
    EXPECT_EQ(seen, (1u << kMapBump) | (1u << kMapDiffuse) | (1u << kMapSpecular));

    C3DMaterial copy;
    copy = material;
    EXPECT_TRUE(copy.HasSameParameters(material));
    EXPECT_NE(copy.GetDiffuseMaps(), material.GetDiffuseMaps());
    EXPECT_NE(copy.GetMaterialID(), material.GetMaterialID());
    copy.SetName(CXTString<char>("other"));
    EXPECT_TRUE(copy.HasSameParameters(material));
    EXPECT_FALSE(copy == material);
    copy.GetDiffuseMaps()->SetChannelID(3, false);
    EXPECT_FALSE(copy.HasSameParameters(material));
    copy = material;
    copy.DeleteMaps();
    EXPECT_FALSE(copy.HasSameParameters(material));  // fewer maps
}

// ---- table record ---------------------------------------------------------------------

using namespace testing_archive;

Bytes StoreTable(CMaterials& table) {
    return StoreBytes([&](CXArchive& archive) { table.Serialize(archive); });
}

TEST(MaterialTableTest, RecordRoundTripsTheWholeTable) {
    CMaterials table;
    unsigned int const high = C3DMaterial::GetNextMaterialID() + 1000;
    C3DMaterial* const full = table.CreateNewMaterial(high);
    full->SetName(CXTString<char>("full"));
    full->SetFlags(kMaterialReaderMark | kMaterialBackUVWChannel | 0x0100, true);
    full->SetDiffuseColor(0, CRGBColor(1, 2, 3, 4));
    full->SetSpecularFactor(10, 0.5f);
    full->SetVertexColor(0, 42, 0.5f);
    full->GetCustomData().SetString(xFourCC("NOTE"), CXTString<char>("kept"));
    for (MapType type : {kMapDiffuse, kMapAmbient, kMapSpecular, kMapTransparency, kMapBump}) {
        CMaterialMap* const map =
            full->AddMaterialMap(CXTString<char>("m.png"), 10 + unsigned(type), type, kMapPlanar);
        map->SetTile(0, C3DTVector<float>(float(type), 1, 1));
    }
    full->GetDiffuseMaps()->SetChannelID(5, false);
    C3DMaterial* const plain = table.CreateNewMaterial(kNone);
    plain->SetName(CXTString<char>("plain"));

    Bytes const bytes = StoreTable(table);
    // Storing clears the transient marks; the record holds them.
    EXPECT_FALSE(full->IsOneFlagSet(0xff00));
    full->SetFlags(0x0100, true);

    CMaterials loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ASSERT_EQ(loaded.GetCount(), 2u);
    C3DMaterial* const back = loaded.FindByID(high);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(*back == *full);
    EXPECT_EQ(back->GetOwner(), &loaded);
    EXPECT_EQ(back->GetFlags(), full->GetFlags());
    EXPECT_EQ(back->GetDiffuseMaps()->GetChannelID(false), 5u);
    for (MapType type : {kMapDiffuse, kMapAmbient, kMapSpecular, kMapTransparency, kMapBump})
        EXPECT_TRUE(*back->GetMaterialMap(type) == *full->GetMaterialMap(type)) << type;
    CXTString<char> note;
    EXPECT_TRUE(back->GetCustomData().GetString(xFourCC("NOTE"), note, CXTString<char>()));
    EXPECT_STREQ(note.GetString(), "kept");
    EXPECT_EQ(loaded.FindByName(CXTString<char>("plain"))->GetMaterialID(), plain->GetMaterialID());
    EXPECT_EQ(loaded.Find(*full, false), back);
    EXPECT_GT(C3DMaterial::GetNextMaterialID(), high);
    // Materials go in the order of the table's ID map.
    unsigned int position = loaded.GetFirstMaterial();
    unsigned int sourcePosition = table.GetFirstMaterial();
    EXPECT_EQ(loaded.GetNextMaterial(position)->GetMaterialID(),
              table.GetNextMaterial(sourcePosition)->GetMaterialID());
}

TEST(MaterialTableTest, ForgedTablesAreRefused) {
    CMaterials table;
    C3DMaterial* const material = table.CreateNewMaterial(kNone);
    material->SetName(CXTString<char>("m"));
    Bytes const good = StoreTable(table);
    // The material ID sits 4 + bag bytes before the end: find it.
    CCustomData empty;
    size_t const bagSize = StoreBytes([&](CXArchive& archive) { empty.Serialize(archive); }).size();
    size_t const idOffset = good.size() - bagSize - 4;
    unsigned int id = 0;
    std::memcpy(&id, &good[idOffset], 4);
    ASSERT_EQ(id, material->GetMaterialID());

    // A table entry of another class: a bag stored as an object.
    CMaterials other;
    Bytes const wrongClass = StoreBytes([&](CXArchive& archive) {
        archive.WriteCount(1);
        archive.WriteObject(&other);
    });

    std::vector<ForgedCase> const cases = {
        {"count beyond the data", Patched(good, 0, {0xF0, 0xFF}), kArchiveEndOfFile},
        {"entry of another class", wrongClass, kArchiveBadClass},
        {"ID FFFFFFFF", Patched(good, idOffset, {0xFF, 0xFF, 0xFF, 0xFF}), kArchiveBadIndex},
        {"cut in the name", Bytes(good.begin(), good.begin() + 30), kArchiveEndOfFile},
        {"cut in the bag", Bytes(good.begin(), good.end() - 2), kArchiveEndOfFile},
    };
    ExpectEachRefused(cases, [](CXArchive& archive) {
        CMaterials loaded;
        loaded.Serialize(archive);
    });
}

TEST(MaterialTableTest, DuplicateIDKeepsTheFirstMaterial) {
    CMaterials first, second;
    unsigned int const id = C3DMaterial::GetNextMaterialID() + 5;
    first.CreateNewMaterial(id)->SetName(CXTString<char>("first"));
    second.CreateNewMaterial(id)->SetName(CXTString<char>("second"));
    C3DMaterial* const a = first.FindByID(id);
    C3DMaterial* const b = second.FindByID(id);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) {
        archive.WriteCount(3);
        archive.WriteObject(a);
        archive.WriteObject(b);
        archive.WriteObject(b);  // a reference back to the dropped one reads as null
    });
    CMaterials loaded;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); }); }),
              kArchiveBadIndex);
    ASSERT_EQ(loaded.GetCount(), 1u);
    EXPECT_STREQ(loaded.FindByID(id)->GetName().GetString(), "first");
    EXPECT_EQ(loaded.FindByName(CXTString<char>("second")), nullptr);
}

// A map record read into a material goes into the material's map table
// before it reads; a table refused its room threw with the new map held by
// no one. A read refused any block now leaves nothing behind.
TEST(MaterialTest, ReadRefusedItsMemoryKeepsNothing) {
    C3DMaterial material;
    material.SetName("wood");
    material.AddMaterialMap(CXTString<char>("maps/wood.png"), 1, kMapDiffuse, kMapUVW);
    material.AddMaterialMap(CXTString<char>("maps/wood-bump.png"), 1, kMapBump, kMapUVW);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { material.Serialize(archive); });
    ExpectEachRefusalKeepsNothing([&] {
        C3DMaterial loaded;
        LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
        return true;
    });
}

}  // namespace
}  // namespace kelvane
