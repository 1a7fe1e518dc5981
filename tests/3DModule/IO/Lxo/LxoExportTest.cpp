// LXO export: the chunk and item order of small scenes, the nodes that stay
// out, UV map names counting on across meshes, a round trip through our own
// reader and what assimp reads from our files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DDummy.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Lxo/LxoGeomData.h"
#include "3DModule/IO/Lxo/LxoIo.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteTestTools.h"
#include "3DModule/IO/RefusedSaves.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "OutsideReader.h"
#include "RefusedBlockObjects.h"
#include "ScratchFolder.h"
#include "ToolsModule/XException.h"
#include "3DModule/NodePlacement.h"

namespace kelvane {
namespace {

using format_testing::AddMaterial;
using format_testing::AddMesh;
using format_testing::AddObject;
using format_testing::ReadScene;
using format_testing::SaveAsIs;
using format_testing::UseMaterial;
using format_testing::WriteScene;
using Lines = std::vector<std::string>;

// Geometry chunks by name, items and their links and transforms.
class ExportLog : public lxowrite::ItemLog {
public:
    using ItemLog::ItemLog;
    LxResult ProcessChunk(uint32_t usage) override {
        const std::string id{char(m_chunkId >> 24), char(m_chunkId >> 16), char(m_chunkId >> 8), char(m_chunkId)};
        if (id == "LAYR" || id == "PNTS" || id == "POLS" || id == "PTAG")
            log.push_back(id);
        return LxoReader::ProcessChunk(usage);
    }
    LxResult ProcessVertexMap(LXtID4 type, const char* name, uint32_t, uint32_t) override {
        if (type == xFourCC("TXUV"))
            log.push_back("TXUV " + std::string(name));
        return kLxoOk;
    }
    // The lines that name items, links, layers and the rotation order.
    Lines Outline() const {
        Lines lines;
        for (const std::string& line : log)
            if (line.rfind("ITEM", 0) == 0 || line.rfind("LINK parent", 0) == 0 || line.size() == 4 ||
                line.rfind("TXUV", 0) == 0 || line.rfind("CHNS order", 0) == 0 || line.rfind("order=", 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

constexpr auto ObjectOf = format_testing::objectOf<C3DGeomObject>;

// The last mesh node of that name, or null.
C3DSceneNode* MeshNodeNamed(C3DScene& scene, const std::string& name) {
    C3DSceneNode* found = nullptr;
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, cursor))
        if (std::string(node->GetName()) == name)
            found = node;
    return found;
}

// One UV per point, face corners as the object's.
void AddUVs(C3DGeomObject* object) {
    format_testing::AddPointUVs(object, [](int i) { return CUVWPoint(i / 16.0f, 1.0f - i / 32.0f, 0.0f); });
}

using mesh_testing::Triangle;

// The diffuse map of the material "Wood" of the file read back (the scene
// is kept in read), or null.
const CMaterialMap* ReadWoodMap(const std::string& path, format_testing::ReadResult& read) {
    read = ReadScene<CLxoIo>(path);
    if (!read.scene) {
        ADD_FAILURE() << "read error " << read.error;
        return nullptr;
    }
    const C3DMaterial* wood = read.scene->GetMaterialByName("Wood");
    return wood ? wood->GetDiffuseMaps() : nullptr;
}

class LxoExportTest : public ::testing::Test {
protected:
    Lines Outline(C3DScene& scene, const char* name = "out.lxo") {
        const std::string path = folder / name;
        EXPECT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
        ExportLog log(path.c_str());
        EXPECT_EQ(log.ReadFile(), kLxoOk);
        return log.Outline();
    }
    // The UV map lines ("TXUV name") of the scene saved as it is.
    Lines UVMapLines(C3DScene& scene) {
        Lines maps;
        for (const std::string& line : Outline(scene))
            if (line.rfind("TXUV", 0) == 0)
                maps.push_back(line);
        return maps;
    }
    // The vector channel lines ("CHNV ...") of the scene saved as it is.
    Lines VectorChannels(C3DScene& scene, const char* name) {
        const std::string path = folder / name;
        EXPECT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
        ExportLog log(path.c_str());
        EXPECT_EQ(log.ReadFile(), kLxoOk);
        Lines vectors;
        for (const std::string& line : log.log)
            if (line.rfind("CHNV", 0) == 0)
                vectors.push_back(line);
        return vectors;
    }
    ScratchFolder folder;
};

TEST_F(LxoExportTest, GroupHoldingAMesh) {
    C3DScene scene;
    C3DSceneNode* group = AddObject(scene, nullptr, "Group", new C3DGroup);
    AddMesh(scene, group, "Tri", Triangle());
    const Lines outline = Outline(scene);
    const Lines expected = {"ITEM groupLocator 'Group'", "LINK parent 4294967295 0", "ITEM translation 'Translation'",
                            "ITEM rotation 'Rotation'", "order=S zxy", "ITEM scale 'Scale'", "LAYR", "PNTS", "POLS",
                            "PTAG", "ITEM mesh 'Tri'", "LINK parent 1 0", "ITEM translation 'Translation'",
                            "ITEM rotation 'Rotation'", "order=S zxy", "ITEM scale 'Scale'"};
    ASSERT_GE(outline.size(), expected.size());
    EXPECT_EQ(Lines(outline.begin(), outline.begin() + long(expected.size())), expected);
}

TEST_F(LxoExportTest, SkippedNodesAndNodesWithoutAnItem) {
    C3DScene scene;
    // Object flag 16: the node and its subtree stay out, its sibling is written.
    C3DSceneNode* hidden = AddMesh(scene, nullptr, "Hidden", Triangle());
    hidden->GetBaseObject()->SetFlag(kObjectEmpty, true);
    AddMesh(scene, hidden, "UnderHidden", Triangle());
    // A dummy writes nothing; its child hangs from no item.
    C3DSceneNode* dummy = AddObject(scene, nullptr, "Dummy", new C3DDummy);
    AddMesh(scene, dummy, "UnderDummy", Triangle());
    AddMesh(scene, nullptr, "Shown", Triangle());
    Lines items;
    for (const std::string& line : Outline(scene))
        if (line.rfind("ITEM mesh", 0) == 0 || (!items.empty() && items.back().rfind("ITEM mesh", 0) == 0 &&
                                                line.rfind("LINK parent", 0) == 0))
            items.push_back(line);
    EXPECT_EQ(items, (Lines{"ITEM mesh 'UnderDummy'", "LINK parent 4294967295 0", "ITEM mesh 'Shown'",
                            "LINK parent 4294967295 0"}));
}

// Far deeper than a call per level could go on the stack (a trueSpace file of
// nested groups gives such a chain in a few megabytes).
TEST_F(LxoExportTest, ChainOfTwentyThousandGroups) {
    constexpr int kDepth = 20000;
    C3DScene scene;
    C3DSceneNode* parent = nullptr;
    for (int level = 0; level < kDepth; ++level)
        parent = AddObject(scene, parent, "G", new C3DGroup);
    AddMesh(scene, parent, "Tri", Triangle());
    AddMesh(scene, nullptr, "Beside", Triangle());
    const Lines outline = Outline(scene);
    int groups = 0;
    Lines meshes;
    for (size_t i = 0; i < outline.size(); ++i) {
        groups += outline[i] == "ITEM groupLocator 'G'" ? 1 : 0;
        if (outline[i].rfind("ITEM mesh", 0) == 0 && i + 1 < outline.size())
            meshes.push_back(outline[i] + ", " + outline[i + 1]);
    }
    EXPECT_EQ(groups, kDepth);
    // The mesh hangs from the last group item (each group is four items: the
    // locator and its transforms); its sibling of the root from none.
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes[0], "ITEM mesh 'Tri', LINK parent " + std::to_string(4 * (kDepth - 1) + 1) + " 0");
    EXPECT_EQ(meshes[1], "ITEM mesh 'Beside', LINK parent 4294967295 0");
}

TEST_F(LxoExportTest, UVMapsAreNamedAfterTheirMaterialAcrossMeshes) {
    C3DScene scene;
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    C3DSceneNode* first = AddMesh(scene, nullptr, "First", Triangle());
    C3DSceneNode* second = AddMesh(scene, nullptr, "Second", Triangle());
    AddUVs(ObjectOf(first));
    AddUVs(ObjectOf(first));
    AddUVs(ObjectOf(second));
    // A map name kept from a read file stays, whatever the material.
    AddUVs(ObjectOf(second));
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    ObjectOf(second)->GetChannels()->GetUVWChannelByIndex(1, faces, points)->GetCustomData().SetString(kLxoMapNameProperty,
                                                                                          "Kept");
    UseMaterial(ObjectOf(first), wood->GetMaterialID());
    UseMaterial(ObjectOf(second), wood->GetMaterialID());
    EXPECT_EQ(UVMapLines(scene), (Lines{"TXUV Wood_uv1", "TXUV Wood_uv2", "TXUV Wood_uv3", "TXUV Kept"}));
}

// A map name kept from a read file (up to 1,023 bytes) is written through a
// 512-byte buffer. The cut went through a two-byte character of a name of
// 300 'é's and wrote its first byte alone, which is no UTF-8.
TEST_F(LxoExportTest, LongKeptMapNamesAreCutBeforeACharacterTheyWouldSplit) {
    std::string const e = "\xC3\xA9";
    // Without a prefix the cut at 511 bytes splits a character and 510 are
    // written; after a one-byte prefix it falls between characters.
    for (std::string const prefix : {"", "a"}) {
        C3DScene scene;
        C3DSceneNode* node = AddMesh(scene, nullptr, "Tri", Triangle());
        AddUVs(ObjectOf(node));
        CUVWFaceList* faces = nullptr;
        CUVWPointList* points = nullptr;
        ObjectOf(node)->GetChannels()->GetUVWChannelByIndex(0, faces, points)->GetCustomData().SetString(
            kLxoMapNameProperty, (prefix + format_testing::Repeated(e, 300)).c_str());
        EXPECT_EQ(UVMapLines(scene), Lines{"TXUV " + prefix + format_testing::Repeated(e, 255)}) << prefix;
    }
}

TEST_F(LxoExportTest, PitchOfAQuarterTurn) {
    C3DScene scene;
    C3DSceneNode* node = AddMesh(scene, nullptr, "Turned", Triangle());
    C4x4TMatrix<float> matrix;
    matrix.m[1][1] = 0;
    matrix.m[1][2] = 1;
    matrix.m[2][1] = -1;
    matrix.m[2][2] = 0;
    matrix.m[0][3] = 2;
    scene_testing::SetTimeZeroMatrix(node, matrix);
    const Lines vectors = VectorChannels(scene, "turned.lxo");
    ASSERT_GE(vectors.size(), 2u);
    EXPECT_EQ(vectors[0], "CHNV pos 2 0 0");
    // Pitch pi/2 and no bank; the heading comes from the other column.
    EXPECT_EQ(vectors[1], "CHNV rot " + lxowrite::Num(-1.5707964f) + " -0 -0");
}

// Node matrices come back from our reader as they were written, mirrored
// ones included (column lengths alone would drop the mirror).
TEST_F(LxoExportTest, MirroredAndScaledNodesKeepTheirMatrices) {
    struct Case {
        const char* name;
        float sx, sy, sz;
        float turn;  // about z
    };
    const Case cases[] = {{"Plain", 1, 1, 1, 0},       {"MirrorX", -1, 1, 1, 0},    {"MirrorY", 1, -1, 1, 0},
                          {"MirrorAll", -1, -1, -1, 0}, {"Stretched", 2, 0.5f, 1, 0.5f}, {"TurnedMirror", 2, -0.5f, 3, 0.5f}};
    C3DScene scene;
    std::vector<C4x4TMatrix<float> > written;
    for (const Case& c : cases) {
        C3DSceneNode* node = AddMesh(scene, nullptr, c.name, mesh_testing::Cube());
        C4x4TMatrix<float> matrix;
        const float cosine = std::cos(c.turn), sine = std::sin(c.turn);
        matrix.m[0][0] = cosine * c.sx;
        matrix.m[0][1] = -sine * c.sy;
        matrix.m[1][0] = sine * c.sx;
        matrix.m[1][1] = cosine * c.sy;
        matrix.m[2][2] = c.sz;
        matrix.m[0][3] = 4.0f * float(written.size());
        matrix.m[1][3] = 1;
        scene_testing::SetTimeZeroMatrix(node, matrix);
        written.push_back(matrix);
    }
    const std::string path = folder / "mirrored.lxo";
    ASSERT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
    const auto read = ReadScene<CLxoIo>(path);
    ASSERT_TRUE(read.scene) << read.error;
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        C3DSceneNode* const found = MeshNodeNamed(*read.scene, cases[i].name);
        ASSERT_NE(found, nullptr);
        C4x4TMatrix<float> local;
        found->GetNodeLocalTM(0, local);
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column)
                EXPECT_NEAR(local.m[row][column], written[i].m[row][column], 1e-4) << row << "," << column;
    }
}

TEST_F(LxoExportTest, UnwritablePathFails) {
    C3DScene scene;
    AddMesh(scene, nullptr, "Tri", Triangle());
    EXPECT_FALSE(SaveAsIs<CLxoIo>(scene, folder / "missing/out.lxo").saved);
}

// A mesh's layer geometry is built for the write and freed after it: memory
// refused for its points threw past the release and left it behind. The
// save now fails leaving no layer geometry alive and the file that was
// there untouched. (143 points: no other block of the save has their size.)
TEST_F(LxoExportTest, RefusedLayerPointsLeaveNoLayerGeometryBehind) {
    C3DScene scene;
    AddMesh(scene, nullptr, "Plane", mesh_testing::Square(12, 10));
    const std::string path = folder / "out.lxo";
    writeBytes(path, "before");
    bool saved = true;
    {
        RefusedBlockObjects const watch(sizeof(LXtGeomData));
        RefusedBlockObjects::refusedSize = 143 * sizeof(float[3]);
        try {
            saved = SaveAsIs<CLxoIo>(scene, path).saved;
        } catch (...) {
            saved = false;
        }
        XDeleteThreadException();
        RefusedBlockObjects::refusedSize = 0;
        EXPECT_TRUE(RefusedBlockObjects::alive.empty());
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(readBytes(path), "before");
    EXPECT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
}

// Polygon tags are 16 bits and tag 0 is "default": a 65,536th material name
// would be written as another tag and its faces would show that material.
TEST_F(LxoExportTest, MoreTagsThanPolygonTagsHoldFailTheSave) {
    C3DScene scene;
    C3DSceneNode* node = AddMesh(scene, nullptr, "Tri", Triangle());
    unsigned int last = 0;
    for (int i = 0; i < 0x10000; ++i)
        last = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID)->GetMaterialID();
    UseMaterial(ObjectOf(node), last);
    const auto written = SaveAsIs<CLxoIo>(scene, folder / "tags.lxo");
    EXPECT_FALSE(written.saved);
    EXPECT_EQ(written.error, kIoInvalidExportFile);
}

// Two meshes under a group and one at the root, two materials with maps, UVs.
void BuildScene(C3DScene& scene) {
    C3DSceneNode* group = AddObject(scene, nullptr, "Group", new C3DGroup);
    C3DSceneNode* box = AddMesh(scene, group, "Box", mesh_testing::Cube());
    C3DSceneNode* floor = AddMesh(scene, group, "Floor", mesh_testing::Square(3, 2));
    C3DSceneNode* tri = AddMesh(scene, nullptr, "Tri", Triangle());
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapUVW);
    C3DMaterial* stone = AddMaterial(scene, "Stone", CRGBColor(90, 90, 90));
    UseMaterial(ObjectOf(box), wood->GetMaterialID(), 0, 6);
    UseMaterial(ObjectOf(box), stone->GetMaterialID(), 6, 12);
    UseMaterial(ObjectOf(floor), wood->GetMaterialID());
    UseMaterial(ObjectOf(tri), stone->GetMaterialID());
    AddUVs(ObjectOf(floor));
}

TEST_F(LxoExportTest, RoundTripThroughOurReader) {
    C3DScene scene;
    BuildScene(scene);
    const std::string path = folder / "scene.lxo";
    const auto written = WriteScene<CLxoIo>(scene, path);
    ASSERT_TRUE(written.saved) << written.error;
    const auto read = ReadScene<CLxoIo>(path);
    ASSERT_TRUE(read.scene) << read.error;
    C3DScene& back = *read.scene;
    struct Expected {
        const char* name;
        int points;
        int faces;
        const char* parent;
        const char* uvName;
    };
    const Expected meshes[] = {{"Box", 8, 12, "Group", nullptr}, {"Floor", 12, 12, "Group", "Wood_uv1"},
                               {"Tri", 3, 1, "", nullptr}};
    for (const Expected& e : meshes) {
        SCOPED_TRACE(e.name);
        C3DSceneNode* const found = MeshNodeNamed(back, e.name);
        ASSERT_NE(found, nullptr);
        C3DGeomObject* mesh = ObjectOf(found);
        EXPECT_EQ(mesh->GetPointNbr(), e.points);
        EXPECT_EQ(mesh->GetFaceNbr(), e.faces);
        auto* parent = static_cast<C3DSceneNode*>(CTree::GetParent(found));
        EXPECT_EQ(parent == back.GetRoot() ? std::string() : std::string(parent->GetName()), e.parent);
        CChannel* uvs = mesh->GetChannelByIndex(0, kChannelUVW, false);
        ASSERT_EQ(uvs != nullptr, e.uvName != nullptr);
        if (uvs) {
            CXTString<char> name;
            uvs->GetCustomData().GetString(kLxoMapNameProperty, name, CXTString<char>(""));
            EXPECT_EQ(std::string(name.GetString()), e.uvName);
        }
        for (int f = 0; f < mesh->GetFaceNbr(); ++f)
            ASSERT_NE(back.GetMaterialByID(mesh->GetFaceList()->GetFrontMaterial(unsigned(f))), nullptr) << f;
    }
    for (const char* name : {"Wood", "Stone"})
        EXPECT_NE(back.GetMaterialByName(name), nullptr) << name;
}

// Writes "RedPart" and "BluePart", one triangle each, with a red and a blue
// material of the names given, reads the file back and checks that each part
// keeps its own colour; gives the names the two materials read back with.
std::vector<std::string> RedAndBlueParts(const std::string& path, const std::string& redName,
                                         const std::string& blueName) {
    C3DScene scene;
    const unsigned int red = AddMaterial(scene, redName.c_str(), CRGBColor(255, 0, 0))->GetMaterialID();
    const unsigned int blue = AddMaterial(scene, blueName.c_str(), CRGBColor(0, 0, 255))->GetMaterialID();
    UseMaterial(ObjectOf(AddMesh(scene, nullptr, "RedPart", Triangle())), red);
    UseMaterial(ObjectOf(AddMesh(scene, nullptr, "BluePart", Triangle())), blue);
    std::vector<std::string> names;
    EXPECT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
    const auto read = ReadScene<CLxoIo>(path);
    EXPECT_TRUE(read.scene) << read.error;
    if (!read.scene)
        return names;
    for (const auto& [name, redValue, blueValue] :
         {std::tuple<const char*, int, int>{"RedPart", 255, 0}, {"BluePart", 0, 255}}) {
        C3DSceneNode* const found = MeshNodeNamed(*read.scene, name);
        EXPECT_NE(found, nullptr) << name;
        const C3DMaterial* material =
            found ? read.scene->GetMaterialByID(ObjectOf(found)->GetFaceList()->GetFrontMaterial(0)) : nullptr;
        EXPECT_NE(material, nullptr) << name;
        if (!material)
            continue;
        EXPECT_EQ(material->GetDiffuseColor(0, false).red, redValue) << name;
        EXPECT_EQ(material->GetDiffuseColor(0, false).blue, blueValue) << name;
        names.push_back(material->GetName().GetString());
    }
    return names;
}

TEST_F(LxoExportTest, MaterialsOfOneNameKeepTheirOwnFaces) {
    // Polygon tags name materials: two called "Paint" would read back as one.
    RedAndBlueParts(folder / "paint.lxo", "Paint", "Paint");
}

// An empty polygon tag reads as none: unnamed materials, also beside one
// named as they would be, keep their faces under names of their own.
TEST_F(LxoExportTest, UnnamedMaterialsKeepTheirOwnFaces) {
    for (const auto& [redName, blueName] : {std::pair<const char*, const char*>{"", ""}, {"", "Material"}}) {
        SCOPED_TRACE(blueName);
        const std::vector<std::string> names = RedAndBlueParts(folder / "unnamed.lxo", redName, blueName);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_NE(names[0], names[1]);
    }
}

// Faces of one mesh that take turns between materials keep each their own:
// a material's tag is found once per mesh and given to its later faces.
TEST_F(LxoExportTest, FacesOfOneMeshKeepTheirOwnMaterials) {
    C3DScene scene;
    const unsigned int red = AddMaterial(scene, "Red", CRGBColor(255, 0, 0))->GetMaterialID();
    const unsigned int blue = AddMaterial(scene, "Blue", CRGBColor(0, 0, 255))->GetMaterialID();
    C3DGeomObject* const checker = ObjectOf(AddMesh(scene, nullptr, "Checker", mesh_testing::Square(3, 2)));
    std::vector<int> expected;
    for (int f = 0; f < checker->GetFaceNbr(); ++f) {
        expected.push_back(f % 3 == 1 ? 0 : 255);
        UseMaterial(checker, f % 3 == 1 ? blue : red, f, f + 1);
    }
    ASSERT_TRUE(WriteScene<CLxoIo>(scene, folder / "checker.lxo").saved);
    const auto read = ReadScene<CLxoIo>(folder / "checker.lxo");
    ASSERT_TRUE(read.scene) << read.error;
    C3DNodePos cursor = read.scene->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    ASSERT_NE(read.scene->GetNextNode(object, cursor), nullptr);
    ASSERT_NE(object, nullptr);
    std::vector<int> reds;
    for (int f = 0; f < object->GetFaceNbr(); ++f) {
        const C3DMaterial* material = read.scene->GetMaterialByID(object->GetFaceList()->GetFrontMaterial(unsigned(f)));
        reds.push_back(material ? material->GetDiffuseColor(0, false).red : -1);
    }
    EXPECT_EQ(reds, expected);
}

// The material record holds 255 bytes of a name, and polygon tags must name
// it exactly: longer names, and names that differ only past those bytes,
// still keep their own faces, and a name is never cut inside a character.
TEST_F(LxoExportTest, LongMaterialNamesKeepTheirOwnFaces) {
    std::string cjk;
    for (int i = 0; i < 100; ++i)
        cjk += "\xE6\xBC\xA2";  // three bytes a character
    const std::string plain(300, 'M');
    const std::pair<std::string, std::string> cases[] = {{plain + "red", plain + "blue"}, {cjk, cjk + "2"}};
    for (const auto& [redName, blueName] : cases) {
        SCOPED_TRACE(redName.substr(0, 3));
        const std::vector<std::string> names = RedAndBlueParts(folder / "long.lxo", redName, blueName);
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& name : names) {
            EXPECT_LE(name.size(), 255u);
            EXPECT_GE(name.size(), 250u);
            // Whole characters of the name, then at most a "-0" to tell them apart.
            EXPECT_EQ(name.compare(0, 252, redName, 0, 252), 0) << name;
        }
    }
}

// A texture deep in folders with long or non-ASCII names keeps its whole
// path: 200 plain bytes, 200 two-byte characters and the file name.
TEST_F(LxoExportTest, LongTexturePathsComeBackWhole) {
    std::string deep = "/" + std::string(200, 'd') + "/";
    for (int i = 0; i < 200; ++i)
        deep += "\xC3\xA9";
    const std::string texture = deep + "/wood.png";
    C3DScene scene;
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap(texture.c_str(), kNewChannelID, kMapDiffuse, kMapUVW);
    C3DSceneNode* floor = AddMesh(scene, nullptr, "Floor", mesh_testing::Square(3, 2));
    UseMaterial(ObjectOf(floor), wood->GetMaterialID());
    AddUVs(ObjectOf(floor));
    const std::string path = folder / "deep.lxo";
    ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
    format_testing::ReadResult read;
    const CMaterialMap* map = ReadWoodMap(path, read);
    ASSERT_NE(map, nullptr);
    CXTString<char> name;
    map->GetFileName(name);
    EXPECT_EQ(std::string(name.GetString()), texture);
}

// A texture on a drive keeps its path through any number of saves: the
// separator after the drive's colon is not doubled on reading. (Such a path
// is not rooted here, so it comes back after "./".)
TEST_F(LxoExportTest, TexturePathsOnADriveComeBackAsTheyWere) {
    const struct {
        const char* texture;
        const char* read;
    } cases[] = {{"C:/Users/me/wood.png", "./C:/Users/me/wood.png"},
                 {"C:\\Users\\me\\wood.png", "./C:/Users/me/wood.png"},
                 {"Disk:/maps/wood.png", "./Disk:/maps/wood.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texture);
        C3DScene scene;
        C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
        wood->AddMaterialMap(c.texture, kNewChannelID, kMapDiffuse, kMapUVW);
        C3DSceneNode* floor = AddMesh(scene, nullptr, "Floor", mesh_testing::Square(3, 2));
        UseMaterial(ObjectOf(floor), wood->GetMaterialID());
        AddUVs(ObjectOf(floor));
        std::string path = folder / "first.lxo";
        ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
        for (const char* next : {"second.lxo", "third.lxo"}) {
            format_testing::ReadResult read;
            const CMaterialMap* map = ReadWoodMap(path, read);
            ASSERT_NE(map, nullptr);
            CXTString<char> name;
            map->GetFileName(name);
            EXPECT_EQ(std::string(name.GetString()), c.read) << path;
            path = folder / next;
            ASSERT_TRUE(WriteScene<CLxoIo>(*read.scene, path).saved);
        }
    }
}

// A UV-textured material on three meshes is written with one UV map per mesh,
// each under a part of the material; every mesh reads back with the texture
// and the UVs it maps with, not only the meshes of a material used once.
TEST_F(LxoExportTest, TextureSharedByMeshesKeepsEveryMeshsUVs) {
    C3DScene scene;
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap("/textures/wood.png", kNewChannelID, kMapDiffuse, kMapUVW);
    const char* const names[] = {"Left", "Middle", "Right"};
    for (const char* name : names) {
        C3DSceneNode* node = AddMesh(scene, nullptr, name, mesh_testing::Square(2, 2));
        UseMaterial(ObjectOf(node), wood->GetMaterialID());
        AddUVs(ObjectOf(node));
    }
    const std::string path = folder / "shared.lxo";
    ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
    const auto read = ReadScene<CLxoIo>(path);
    ASSERT_TRUE(read.scene) << read.error;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        C3DSceneNode* const found = MeshNodeNamed(*read.scene, name);
        ASSERT_NE(found, nullptr);
        C3DGeomObject* mesh = ObjectOf(found);
        const C3DMaterial* material = read.scene->GetMaterialByID(mesh->GetFaceList()->GetFrontMaterial(0));
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(std::string(material->GetName().GetString()), "Wood");
        const CMaterialMap* map = material->GetDiffuseMaps();
        ASSERT_NE(map, nullptr);
        CXTString<char> file;
        map->GetFileName(file);
        EXPECT_EQ(std::string(file.GetString()), "/textures/wood.png");
        auto* uvs = static_cast<CUVWChannel*>(mesh->GetChannelByID(map->GetChannelID(true), kChannelUVW));
        ASSERT_NE(uvs, nullptr);
        EXPECT_GT(uvs->GetUVWPointList()->GetCount(), 0);
    }
}

// A projected texture comes back placed where it was: the locator's
// position is read as the negated offset, so it is written that way (the
// file's z axis is turned round, as the points' is).
TEST_F(LxoExportTest, ProjectedTexturePlacementComesBack) {
    C3DScene scene;
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    CMaterialMap* written = wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapPlanar);
    written->SetAxis(kMapAxisY);
    written->SetTile(0, C3DTVector<float>(2, 3, 1));
    written->SetTranslation(0, C3DTVector<float>(0.25f, -0.5f, 0.75f));
    written->SetScale(0, C3DTVector<float>(2, 4, 0.5f));
    C3DSceneNode* floor = AddMesh(scene, nullptr, "Floor", mesh_testing::Square(3, 2));
    UseMaterial(ObjectOf(floor), wood->GetMaterialID());
    const std::string path = folder / "placed.lxo";
    ASSERT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
    format_testing::ReadResult read;
    const CMaterialMap* map = ReadWoodMap(path, read);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetProjection(), kMapPlanar);
    EXPECT_EQ(map->GetAxis(), kMapAxisY);
    auto xyz = [](const C3DTVector<float>& v) { return std::vector<float>{v.x, v.y, v.z}; };
    C3DTVector<float> translation, scale, tile;
    map->GetTranslation(0, translation);
    map->GetScale(0, scale);
    map->GetTile(0, tile);
    EXPECT_EQ(xyz(translation), std::vector<float>({0.25f, -0.5f, 0.75f}));
    EXPECT_EQ(xyz(scale), std::vector<float>({2, 4, 0.5f}));
    EXPECT_EQ(std::vector<float>({tile.x, tile.y}), std::vector<float>({2, 3}));
}

// The UVW a projected map gives each point of the object, by point index.
std::vector<std::vector<float> > ProjectedUVs(C3DGeomObject* object, CMaterialMap* map, unsigned int materialID) {
    auto* uvs = static_cast<CUVWChannel*>(
        object->GetChannelByID(object->CreateUVWChannel(map, materialID, true), kChannelUVW));
    std::vector<std::vector<float> > byPoint(size_t(object->GetPointList()->GetCount()));
    if (!uvs)
        return byPoint;
    const C3DFaceList& faces = *object->GetFaceList();
    for (int f = 0; f < faces.GetSize(); ++f) {
        int corners = 0, uvCorners = 0;
        const int* points = faces.GetFaceIndexes(unsigned(f), corners);
        const int* values = uvs->GetUVWFaceList()->GetFaceIndexes(unsigned(f), uvCorners);
        for (int c = 0; c < corners && c < uvCorners; ++c) {
            const CUVWPoint& uv = (*uvs->GetUVWPointList())[values[c]];
            byPoint[size_t(points[c])] = {uv.u, uv.v};
        }
    }
    return byPoint;
}

// A map read with its axes exchanged (LightWave objects exchange y and z)
// projects through that swap; the file's locator has none, so it is written
// as the axis and scale that project the same, and every point keeps its
// texture coordinates through the file.
TEST_F(LxoExportTest, SwappedProjectionKeepsItsCoordinates) {
    const struct {
        MapProjection projection;
        MapAxis axis;
        unsigned int swap;  // exchange code, optionally with a mirror
    } cases[] = {
        {kMapSpherical, kMapAxisZ, 4},         {kMapSpherical, kMapAxisY, 4},
        {kMapCylindrical, kMapAxisZ, 4},       {kMapCylindrical, kMapAxisY, 4},
        {kMapPlanar, kMapAxisZ, 4},            {kMapPlanar, kMapAxisY, 4},
        {kMapSpherical, kMapAxisZ, 2},         {kMapPlanar, kMapAxisX, 2},
        {kMapSpherical, kMapAxisZ, 4 | 0x40},  {kMapCylindrical, kMapAxisZ, 0x20},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "projection " << c.projection << " axis " << c.axis << " swap " << c.swap);
        C3DScene scene;
        C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
        CMaterialMap* map = wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, c.projection);
        map->SetAxis(c.axis);
        map->SetTranslation(0, C3DTVector<float>(0.25f, -0.5f, 0.75f));
        map->SetScale(0, C3DTVector<float>(2, 0.5f, 4));
        map->SwapCoordinates(c.swap);
        C3DSceneNode* ball = AddMesh(scene, nullptr, "Ball", mesh_testing::Sphere(6, 8, 0.2, 7));
        UseMaterial(ObjectOf(ball), wood->GetMaterialID());
        const auto expected = ProjectedUVs(ObjectOf(ball), map, wood->GetMaterialID());
        const std::string path = folder / ("swapped" + std::to_string(index++) + ".lxo");
        ASSERT_TRUE(SaveAsIs<CLxoIo>(scene, path).saved);
        format_testing::ReadResult read;
        ASSERT_NE(ReadWoodMap(path, read), nullptr);
        C3DMaterial* readWood = read.scene->GetMaterialByName("Wood");
        C3DSceneNode* readBall = MeshNodeNamed(*read.scene, "Ball");
        ASSERT_NE(readBall, nullptr);
        const auto uvs = ProjectedUVs(ObjectOf(readBall), readWood->GetDiffuseMaps(), readWood->GetMaterialID());
        ASSERT_EQ(uvs.size(), expected.size());
        for (size_t i = 0; i < uvs.size(); ++i) {
            ASSERT_EQ(uvs[i].size(), 2u) << "point " << i;
            EXPECT_NEAR(uvs[i][0], expected[i][0], 1e-5) << "point " << i;
            EXPECT_NEAR(uvs[i][1], expected[i][1], 1e-5) << "point " << i;
        }
    }
}

// The 3DS and trueSpace readers give maps a scale of 0 in z: the texture
// size written for it is finite, and the sizes of the other axes stay.
TEST_F(LxoExportTest, ZeroTextureScaleWritesAFiniteSize) {
    C3DScene scene;
    C3DMaterial* wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapPlanar)
        ->SetScale(0, C3DTVector<float>(0.5f, 4, 0));
    C3DSceneNode* floor = AddMesh(scene, nullptr, "Floor", mesh_testing::Square(3, 2));
    UseMaterial(ObjectOf(floor), wood->GetMaterialID());
    Lines sizes;
    for (const std::string& line : VectorChannels(scene, "flat.lxo"))
        if (line.rfind("CHNV scl", 0) == 0 && line != "CHNV scl 1 1 1")
            sizes.push_back(line);
    EXPECT_EQ(sizes, Lines({"CHNV scl 2 0.25 -1"}));
    format_testing::ReadResult read;
    const CMaterialMap* map = ReadWoodMap(folder / "flat.lxo", read);
    ASSERT_NE(map, nullptr);
    C3DTVector<float> scale;
    map->GetScale(0, scale);
    EXPECT_EQ(std::vector<float>({scale.x, scale.y}), std::vector<float>({0.5f, 4}));
}

// A curve item has no transform of its own: its points are written where its
// node puts them, so after the export's turn to y up, and under a moved
// group, a curve read back as a host reads it lies where it was written, as
// a mesh of the same points does.
TEST_F(LxoExportTest, CurvesComeBackInPlace) {
    format_testing::LoadedFormatModule module;
    const std::vector<C3DTPoint<float> > points = {{0, 0, 0}, {1, 2, 3}, {-2, 0.5f, 4}};
    mesh_testing::Mesh triangle;
    triangle.points = points;
    triangle.faces = {{0, 1, 2}};
    // A turn about z, a stretch and a move.
    const auto setMatrix = [](C3DSceneNode* node, float turn, float stretch, float dx, float dy, float dz) {
        C4x4TMatrix<float> matrix;
        matrix.m[0][0] = std::cos(turn) * stretch;
        matrix.m[0][1] = -std::sin(turn) * stretch;
        matrix.m[1][0] = std::sin(turn) * stretch;
        matrix.m[1][1] = std::cos(turn) * stretch;
        matrix.m[2][2] = stretch;
        matrix.m[0][3] = dx;
        matrix.m[1][3] = dy;
        matrix.m[2][3] = dz;
        scene_testing::SetTimeZeroMatrix(node, matrix);
    };
    const auto worldPoints = [](C3DSceneNode* node) {
        C4x4TMatrix<float> world;
        node->GetNodeTM(0, world, true);
        const C3DPointList& list = *ObjectOf(node)->GetPointList();
        std::vector<C3DTPoint<float> > placed;
        for (int i = 0; i < list.GetCount(); ++i) {
            C3DTPoint<float> p = list[i];
            p *= world;
            placed.push_back(p);
        }
        return placed;
    };
    C3DScene scene;
    C3DSceneNode* const rootTri = AddMesh(scene, nullptr, "RootTri", triangle);
    C3DSceneNode* const rootCurve = AddObject(scene, nullptr, "RootCurve", mesh_testing::MakeCurve(points));
    C3DSceneNode* const group = AddObject(scene, nullptr, "Moved", new C3DGroup);
    setMatrix(group, 0.5f, 1.0f, 3, -2, 5);
    C3DSceneNode* const groupTri = AddMesh(scene, group, "GroupTri", triangle);
    setMatrix(groupTri, -0.25f, 2.0f, 0, 0, 1);
    C3DSceneNode* const groupCurve = AddObject(scene, group, "GroupCurve", mesh_testing::MakeCurve(points));
    setMatrix(groupCurve, -0.25f, 2.0f, 0, 0, 1);
    const std::string path = folder / "curves.lxo";
    ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
    const auto read = format_testing::ReadThroughManager(path);
    ASSERT_TRUE(read.scene) << read.error;

    std::vector<C3DSceneNode*> curves;
    for (C3DSceneNode* node : format_testing::allNodes(*read.scene))
        if (node->GetBaseObject(0) && node->GetBaseObject(0)->GetKindOf() == kObjectCurve)
            curves.push_back(node);
    ASSERT_EQ(curves.size(), 2u);
    const std::tuple<const char*, C3DSceneNode*, C3DSceneNode*> cases[] = {
        {"RootTri", rootTri, nullptr}, {"RootCurve", rootCurve, curves[0]},
        {"GroupTri", groupTri, nullptr}, {"GroupCurve", groupCurve, curves[1]}};
    for (const auto& [name, written, back] : cases) {
        SCOPED_TRACE(name);
        C3DSceneNode* const found = back ? back : format_testing::findNode(*read.scene, name);
        ASSERT_NE(found, nullptr);
        const std::vector<C3DTPoint<float> > expected = worldPoints(written);
        const std::vector<C3DTPoint<float> > got = worldPoints(found);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, expected[i].x, 1e-4) << i;
            EXPECT_NEAR(got[i].y, expected[i].y, 1e-4) << i;
            EXPECT_NEAR(got[i].z, expected[i].z, 1e-4) << i;
        }
    }
}

// A mesh under a node that writes no item (a dummy, a camera, a light) or
// an item without transform (a curve) hangs from no item or from that one:
// it is written with its whole placement, not its place relative to the
// holder, which put it where it would be without the holder's turn and move.
TEST_F(LxoExportTest, MeshesUnderHoldersWithoutTransformKeepTheirPlace) {
    format_testing::LoadedFormatModule module;
    struct Row {
        const char* what;
        C3DBaseObject* (*holder)();
    };
    const Row rows[] = {
        {"dummy", [] { return static_cast<C3DBaseObject*>(new C3DDummy); }},
        {"camera", [] { return static_cast<C3DBaseObject*>(new C3DCamera); }},
        {"light", [] { return static_cast<C3DBaseObject*>(new C3DLight); }},
        {"curve", [] { return static_cast<C3DBaseObject*>(mesh_testing::MakeCurve({{0, 0, 0}, {1, 0, 0}})); }},
    };
    const auto secondCorner = [](C3DSceneNode* node) {
        C4x4TMatrix<float> world;
        node->GetNodeTM(0, world, true);
        C3DTPoint<float> corner = (*ObjectOf(node)->GetPointList())[1];
        corner *= world;
        return corner;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const holder = AddObject(scene, nullptr, "Holder", row.holder());
        C4x4TMatrix<float> matrix;
        matrix.InitRotation(0.5, 0, 0, 1);
        matrix.SetTranslation(10, 0, 0);
        scene_testing::SetTimeZeroMatrix(holder, matrix);
        C3DSceneNode* const held = AddMesh(scene, holder, "Held", Triangle());
        matrix.SetIdentity();
        matrix.SetTranslation(0, 5, 0);
        scene_testing::SetTimeZeroMatrix(held, matrix);
        const std::string path = folder / "held.lxo";
        ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
        const auto read = format_testing::ReadThroughManager(path);
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* const back = format_testing::findNode(*read.scene, "Held");
        ASSERT_NE(back, nullptr);
        const C3DTPoint<float> expected = secondCorner(held), got = secondCorner(back);
        EXPECT_NEAR(got.x, expected.x, 1e-4);
        EXPECT_NEAR(got.y, expected.y, 1e-4);
        EXPECT_NEAR(got.z, expected.z, 1e-4);
    }
}

TEST_F(LxoExportTest, AssimpReadsTheSameGeometry) {
    C3DScene scene;
    BuildScene(scene);
    const std::string path = folder / "outside.lxo";
    ASSERT_TRUE(WriteScene<CLxoIo>(scene, path).saved);
    const outside::AssimpReport assimp = outside::AssimpInfo(path);
    if (!assimp.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(assimp.read) << assimp.output;
    EXPECT_EQ(assimp.faces, 25u);  // 12 + 12 + 1 triangles
    EXPECT_EQ(assimp.vertices, 75u);  // assimp gives every corner its own vertex
    EXPECT_EQ(assimp.meshes, 3u);
}

// A save refused memory at any block fails whole: the target as it was, no
// temporary file, the scene as it was and no block kept.
TEST(LxoRefusedExport, RefusedMemoryLeavesTargetAndSceneAsTheyWere) {
    format_testing::LoadedFormatModule const module;
    refusal_testing::ExpectRefusedSavesLeaveAllAsItWas("swept.lxo");
}

}  // namespace
}  // namespace kelvane
