#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "3DModule/UVWChannel.h"
#include "LightwaveBytes.h"
#include "LightwaveScenes.h"
#include "LiveBlockCount.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace {

using namespace lwtest;
using format_testing::ReadScene;
using format_testing::ScenePtr;

// A mesh node: points (x, index, 0) and faces with a material each.
C3DSceneNode* meshNode(char const* name, int pointCount, std::vector<std::vector<int>> const& faces,
                       unsigned int material) {
    auto* mesh = new C3DObject;
    auto* points = new C3DPointList;
    points->SetSize(pointCount, false, -1);
    for (int i = 0; i < pointCount; ++i)
        (*points)[i] = C3DTPoint<float>(float(i), float(i % 7), 0.0f);
    auto* list = new C3DFaceList;
    list->SetSize(int(faces.size()), kSetSizeDefault, 0);
    for (size_t f = 0; f < faces.size(); ++f) {
        list->SetFaceIndexes(unsigned(f), faces[f].data(), unsigned(faces[f].size()));
        list->GetFaceProperties(unsigned(f))[1] = material;
    }
    mesh->SetPointList(points, true);
    mesh->SetFaceList(list, true);
    C3DSceneNode* node = C3DSceneNode::Create();
    node->SetObject(mesh, true);
    node->SetName(name);
    return node;
}

std::set<std::string> materialNames(C3DScene* scene) {
    std::set<std::string> names;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;)
        if (C3DMaterial* material = scene->GetNextMaterial(pos))
            names.insert(std::string(material->GetName()));
    return names;
}

// The nodes "RedPart" and "BluePart" show a red and a blue material on their
// first face.
void ExpectRedAndBlueParts(C3DScene* scene) {
    for (auto const& [name, red, blue] : {std::tuple<char const*, int, int>{"RedPart", 255, 0}, {"BluePart", 0, 255}}) {
        C3DSceneNode* node = nullptr;
        C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        while (C3DSceneNode* candidate = scene->GetNextNode(cursor))
            if (std::string(candidate->GetName()) == name)
                node = candidate;
        ASSERT_NE(node, nullptr) << name;
        auto* object = static_cast<C3DGeomObject*>(node->GetBaseObject());
        C3DMaterial* material = scene->GetMaterialByID(object->GetFaceList()->GetFrontMaterial(0));
        ASSERT_NE(material, nullptr) << name;
        EXPECT_EQ(material->GetDiffuseColor(0, false).red, red) << name;
        EXPECT_EQ(material->GetDiffuseColor(0, false).blue, blue) << name;
    }
}

// A scene holding the material "wood" (ID 5), whose diffuse map takes the
// UV channel of the given ID.
ScenePtr woodScene(unsigned int channel) {
    ScenePtr scene(C3DScene::Create());
    C3DMaterial* wood = scene->CreateNewMaterial(5);
    wood->SetName("wood");
    wood->AddMaterialMap("wood.png", channel, kMapDiffuse, kMapUVW);
    return scene;
}

// A cube on "wood" at x whose UVs are its global channel of the ID, last under the root.
C3DSceneNode* addWoodCube(C3DScene& scene, float x, unsigned int channel) {
    C3DSceneNode* cube = CreateCube(C3DTPoint<float>(x, 0, 0), 1, 1, 1, true, 5, channel);
    cube->GetGeomObject()->SetGlobalUVWChannel(channel);
    scene.AddNode(nullptr, cube, true);
    return cube;
}

// The scene's objects, each checked to hold a UV channel over its six faces.
std::vector<C3DGeomObject*> cubesWithUVs(C3DScene* scene) {
    std::vector<C3DGeomObject*> const cubes = objects(scene);
    for (C3DGeomObject* cube : cubes) {
        CUVWFaceList* faces = nullptr;
        CUVWPointList* points = nullptr;
        EXPECT_TRUE(cube->GetChannels() && cube->GetChannels()->GetUVWChannelByIndex(0, faces, points) &&
                    faces->GetSize() == 6);
    }
    return cubes;
}

class LightwaveWrite : public ::testing::Test {
protected:
    ScratchFolder m_folder;
    int m_error = 0;

    bool save(C3DScene* scene, std::string const& path) {
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CLightwaveIo parser(io);
        CSceneExportOptions options;
        bool const ok = parser.Save(path.c_str(), scene, options);
        m_error = io.GetIoError();
        return ok;
    }
    static ScenePtr read(std::string const& path) { return ReadScene<CLightwaveIo>(path).scene; }
    // The chunk's data (after its size) of the first top-level chunk with the id.
    static std::string chunkData(std::string const& file, char const (&code)[5]) {
        for (size_t at = 12; at + 8 <= file.size();) {
            uint32_t const size = uint32_t(uint8_t(file[at + 4])) << 24 | uint32_t(uint8_t(file[at + 5])) << 16 |
                                  uint32_t(uint8_t(file[at + 6])) << 8 | uint32_t(uint8_t(file[at + 7]));
            if (file.compare(at, 4, code) == 0)
                return file.substr(at + 8, size);
            at += 8 + size;
        }
        return std::string();
    }
};

TEST_F(LightwaveWrite, TriangleBytes) {
    ScenePtr scene(C3DScene::Create());
    scene->CreateNewMaterial(7)->SetName("Red");
    scene->AddNode(nullptr, meshNode("Tri", 3, {{0, 1, 2}}, 7), true);
    std::string const path = m_folder / "tri.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    std::string const file = readAll(path);
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ(file.substr(0, 4), "FORM");
    EXPECT_EQ(file.substr(4, 4), u4(uint32_t(file.size() - 8)));
    EXPECT_EQ(file.substr(8, 4), "LWO2");
    EXPECT_EQ(chunkData(file, "TAGS"), std::string("Red\0", 4));  // 3 letters and NUL: no pad
    EXPECT_EQ(chunkData(file, "LAYR"), u2(0) +                  // layer number
                                           u2(0) +              // flags
                                           f4(0) + f4(0) + f4(0) +  // pivot
                                           std::string("Tri\0", 4) +  // name
                                           u2(0xFFFF));             // no parent
    EXPECT_EQ(chunkData(file, "POLS"), id("FACE") + u2(3) +           // three corners
                                           u2(2) + u2(1) + u2(0));     // in reverse order
    EXPECT_EQ(chunkData(file, "PTAG"), id("SURF") + u2(0) + u2(0));  // polygon 0, tag 0
    std::string const surf = chunkData(file, "SURF");
    EXPECT_EQ(surf.substr(0, 6), std::string("Red\0\0\0", 6));  // name, empty source name
    EXPECT_EQ(surf.substr(6, 4), "COLR");
    // A name of four letters gets its pad byte.
    scene->GetMaterialByID(7)->SetName("Blue");
    ASSERT_TRUE(save(scene.get(), path));
    EXPECT_EQ(chunkData(readAll(path), "TAGS"), std::string("Blue\0\0", 6));
}

TEST_F(LightwaveWrite, LargeIndexesUseTheLongForm) {
    ScenePtr scene(C3DScene::Create());
    scene->CreateNewMaterial(1)->SetName("M");
    scene->AddNode(nullptr, meshNode("Big", 70001, {{70000, 65279, 0}}, 1), true);
    std::string const path = m_folder / "big.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    EXPECT_EQ(chunkData(readAll(path), "POLS"), id("FACE") + u2(3) +    //
                                                    u2(0) +             // point 0
                                                    "\xFE\xFF" +        // point 65279, short form
                                                    "\xFF\x01\x11\x70");  // point 70000, long form
    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    auto list = objects(back.get());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->GetPointList()->GetCount(), 3);
}

TEST_F(LightwaveWrite, LongPolygonsAndCurvesAreSplit) {
    ScenePtr scene(C3DScene::Create());
    scene->CreateNewMaterial(1)->SetName("M");
    std::vector<int> ring(2000);
    for (int i = 0; i < 2000; ++i)
        ring[size_t(i)] = i;
    scene->AddNode(nullptr, meshNode("Ring", 2000, {ring}, 1), true);
    auto* curve = new C3DCurve;
    auto* points = new C3DPointList;
    points->SetSize(2000, false, -1);
    for (int i = 0; i < 2000; ++i)
        (*points)[i] = C3DTPoint<float>(float(i), 0, 0);
    curve->SetPointList(points, true);
    curve->SetMaterialID(1);
    C3DSceneNode* curveNode = C3DSceneNode::Create();
    curveNode->SetObject(curve, true);
    scene->AddNode(nullptr, curveNode, true);
    std::string const path = m_folder / "long.lwo";
    ASSERT_TRUE(save(scene.get(), path));

    st_lwObject* object = lwGetFile(path.c_str(), nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    int cornersSeen = 0;
    for (st_lwLayer* layer = object->layers; layer; layer = layer->next) {
        ASSERT_GT(layer->polygons.count, 1);
        for (int p = 0; p < layer->polygons.count; ++p) {
            st_lwPolygon const& polygon = layer->polygons.polygons[p];
            EXPECT_LE(polygon.vertexCount, 1023);
            EXPECT_GE(polygon.vertexCount, 3);
            cornersSeen += polygon.vertexCount;
            EXPECT_NE(polygon.surface, nullptr);
        }
    }
    EXPECT_GE(cornersSeen, 4000);
    lwFreeObject(object);
}

// The pieces of a long curve, read back as curves of their own and joined at
// their shared end points, give every point back: no piece is too short to read.
TEST_F(LightwaveWrite, LongCurvesComeBackWhole) {
    for (int const count : {1022, 1023, 1024, 1025, 2045, 2046, 2047, 3068}) {
        SCOPED_TRACE(count);
        ScenePtr scene(C3DScene::Create());
        auto* curve = new C3DCurve;
        auto* points = new C3DPointList;
        points->SetSize(count, false, -1);
        for (int i = 0; i < count; ++i)
            (*points)[i] = C3DTPoint<float>(float(i), float(i % 5), 0);
        curve->SetPointList(points, true);
        C3DSceneNode* node = C3DSceneNode::Create();
        node->SetObject(curve, true);
        scene->AddNode(nullptr, node, true);
        std::string const path = m_folder / "curve.lwo";
        ASSERT_TRUE(save(scene.get(), path));

        ScenePtr back = read(path);
        ASSERT_TRUE(back);
        // The pieces in curve order: point i lies at x = i.
        std::vector<C3DPointList const*> pieces;
        for (C3DGeomObject* object : objects(back.get())) {
            ASSERT_NE(dynamic_cast<C3DCurve*>(object), nullptr);
            C3DPointList const* piece = object->GetPointList();
            ASSERT_GE(piece->GetCount(), 3);
            ASSERT_LE(piece->GetCount(), 1023);
            pieces.push_back(piece);
        }
        std::sort(pieces.begin(), pieces.end(),
                  [](C3DPointList const* a, C3DPointList const* b) { return (*a)[0].x < (*b)[0].x; });
        std::vector<C3DTPoint<float>> joined;
        for (C3DPointList const* piece : pieces) {
            int first = 0;
            if (!joined.empty()) {
                EXPECT_EQ(joined.back(), (*piece)[0]);
                first = 1;
            }
            for (int i = first; i < piece->GetCount(); ++i)
                joined.push_back((*piece)[i]);
        }
        ASSERT_EQ(joined.size(), size_t(count));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(joined[size_t(i)], (*points)[i]) << i;
    }
}

TEST_F(LightwaveWrite, FacesWithoutAListedMaterialGetTheDefaultSurface) {
    ScenePtr scene(C3DScene::Create());
    scene->AddNode(nullptr, meshNode("Plain", 3, {{0, 1, 2}}, 12345), true);
    std::string const path = m_folder / "plain.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    std::string const file = readAll(path);
    EXPECT_EQ(chunkData(file, "TAGS"), std::string("Default\0", 8));
    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(materialNames(back.get()), std::set<std::string>{"Default"});
}

TEST_F(LightwaveWrite, MaterialsOfOneNameGetSurfacesOfTheirOwn) {
    // Tags name surfaces: two materials called "Paint" would read back as one.
    ScenePtr scene(C3DScene::Create());
    scene->CreateNewMaterial(1)->SetName("Paint");
    scene->GetMaterialByID(1)->SetDiffuseColor(0, CRGBColor(255, 0, 0));
    scene->CreateNewMaterial(2)->SetName("Paint");
    scene->GetMaterialByID(2)->SetDiffuseColor(0, CRGBColor(0, 0, 255));
    scene->CreateNewMaterial(3)->SetName("Default");
    scene->AddNode(nullptr, meshNode("RedPart", 3, {{0, 1, 2}}, 1), true);
    scene->AddNode(nullptr, meshNode("BluePart", 3, {{0, 1, 2}}, 2), true);
    scene->AddNode(nullptr, meshNode("Unlisted", 3, {{0, 1, 2}}, 12345), true);
    std::string const path = m_folder / "paint.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    // The tags, in the material table's order, then the default surface's.
    std::string const tags = chunkData(readAll(path), "TAGS");
    std::multiset<std::string> written;
    for (size_t at = 0; at < tags.size();) {
        std::string const name(tags.c_str() + at);  // padding gives empty names
        if (!name.empty())
            written.insert(name);
        at += name.size() + 1;
    }
    EXPECT_EQ(written, (std::multiset<std::string>{"Paint", "Paint-0", "Default", "Default-0"}));

    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(materialNames(back.get()), (std::set<std::string>{"Paint", "Paint-0", "Default-0"}));
    ExpectRedAndBlueParts(back.get());
}

// An empty tag reads back as no name, so its polygons would take a default
// surface: unnamed materials, also beside one named as they would be, keep
// surfaces of their own with their colours.
TEST_F(LightwaveWrite, UnnamedMaterialsKeepSurfacesOfTheirOwn) {
    for (auto const& [redName, blueName] : {std::pair<char const*, char const*>{"", ""}, {"", "Material"}}) {
        SCOPED_TRACE(blueName);
        ScenePtr scene(C3DScene::Create());
        scene->CreateNewMaterial(1)->SetName(redName);
        scene->GetMaterialByID(1)->SetDiffuseColor(0, CRGBColor(255, 0, 0));
        scene->CreateNewMaterial(2)->SetName(blueName);
        scene->GetMaterialByID(2)->SetDiffuseColor(0, CRGBColor(0, 0, 255));
        scene->AddNode(nullptr, meshNode("RedPart", 3, {{0, 1, 2}}, 1), true);
        scene->AddNode(nullptr, meshNode("BluePart", 3, {{0, 1, 2}}, 2), true);
        std::string const path = m_folder / "unnamed.lwo";
        ASSERT_TRUE(save(scene.get(), path));
        ScenePtr back = read(path);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(materialNames(back.get()).size(), 2u);
        ExpectRedAndBlueParts(back.get());
    }
}

TEST_F(LightwaveWrite, NothingToWriteAndFailedWrites) {
    ScenePtr groups(C3DScene::Create());
    C3DSceneNode* group = C3DSceneNode::Create();
    group->SetObject(new C3DGroup, true);
    groups->AddNode(nullptr, group, true);
    EXPECT_FALSE(save(groups.get(), m_folder / "groups.lwo"));
    EXPECT_EQ(m_error, kIoNothingToExport);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "groups.lwo"));

    ScenePtr scene(C3DScene::Create());
    scene->AddNode(nullptr, meshNode("Tri", 3, {{0, 1, 2}}, 0), true);
    EXPECT_FALSE(save(scene.get(), m_folder / "missing/folder/tri.lwo"));
    EXPECT_EQ(m_error, kIoCannotOpen);
}

// Layer numbers are 16-bit and 65535 means "no parent": 65535 layers are
// written (the last numbered 65534), one more fails the save.
TEST_F(LightwaveWrite, MoreLayersThanTheNumbersHoldFailTheSave) {
    ScenePtr scene(C3DScene::Create());
    C3DSceneNode* const first = meshNode("T", 3, {{0, 1, 2}}, 0);
    scene->AddNode(nullptr, first, true);
    // Instances of one triangle, each node first: appending would walk every sibling.
    auto addInstance = [&] {
        C3DSceneNode* const node = C3DSceneNode::Create();
        node->SetObject(C3DScene::CreateObjectInstance(first->GetBaseObject()), true);
        scene->AddNode(nullptr, node, false);
    };
    for (int n = 1; n < 65535; ++n)
        addInstance();
    std::string const path = m_folder / "layers.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    std::string const file = readAll(path);
    size_t const last = file.rfind("LAYR");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(file.substr(last + 8, 2), u2(65534));
    std::filesystem::remove(path);

    addInstance();
    EXPECT_FALSE(save(scene.get(), path));
    EXPECT_EQ(m_error, kIoInvalidExportFile);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Polygon tags are kept 16-bit: 65536 surfaces are written, and read back
// with the tags from 0xFF00 on in the long index form; one more fails the
// save instead of giving its polygons the first surface.
TEST_F(LightwaveWrite, MoreSurfacesThanTheTagsHoldFailTheSave) {
    ScenePtr scene(C3DScene::Create());
    // Named apart, so that the writer need not rename them.
    auto addMaterial = [&](unsigned int id) { scene->CreateNewMaterial(id)->SetName(std::to_string(id).c_str()); };
    for (unsigned int id = 1; id <= 65536; ++id)
        addMaterial(id);
    // Tags follow the material table's order: the materials at tags 0, 0xFF00, 0xFF01 and 0xFFFF.
    std::vector<unsigned int> ids;
    for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;)
        ids.push_back(scene->GetNextMaterial(pos)->GetMaterialID());
    ASSERT_EQ(ids.size(), 65536u);
    unsigned int const used[] = {ids[0], ids[0xFF00], ids[0xFF01], ids[0xFFFF]};
    for (unsigned int id : used)
        scene->AddNode(nullptr, meshNode(std::to_string(id).c_str(), 3, {{0, 1, 2}}, id), true);
    std::string const path = m_folder / "surfaces.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    // The loader alone: each layer's polygon names its own surface.
    st_lwObject* const back = lwGetFile(path.c_str(), nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    std::set<std::pair<std::string, std::string>> found, expected;
    for (st_lwLayer* layer = back->layers; layer; layer = layer->next)
        if (layer->polygons.count > 0 && layer->polygons.polygons[0].surface)
            found.emplace(layer->name, layer->polygons.polygons[0].surface->name);
    lwFreeObject(back);
    for (unsigned int id : used)
        expected.emplace(std::to_string(id), std::to_string(id));
    EXPECT_EQ(found, expected);
    std::filesystem::remove(path);

    addMaterial(65537);
    scene->AddNode(nullptr, meshNode("U", 3, {{0, 1, 2}}, 65537), true);
    EXPECT_FALSE(save(scene.get(), path));
    EXPECT_EQ(m_error, kIoInvalidExportFile);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A sub-chunk's size is a U2: a map file name that makes its STIL 64 KiB
// fails the save instead of wrapping the size, after which every reader
// would take the name's bytes for chunks.
TEST_F(LightwaveWrite, SubChunksPastTheirSizeFieldFailTheSave) {
    struct Row {
        size_t nameLength;
        bool saved;
    };
    // The name, its NUL and the pad to even: 65534 and 65536 bytes.
    for (Row const row : {Row{65532, true}, Row{65534, false}}) {
        SCOPED_TRACE(row.nameLength);
        ScenePtr scene(C3DScene::Create());
        C3DMaterial* wood = scene->CreateNewMaterial(5);
        wood->SetName("wood");
        std::string const name = std::string(row.nameLength - 4, 'w') + ".png";
        wood->AddMaterialMap(name.c_str(), 1, kMapDiffuse, kMapUVW);
        addWoodCube(*scene, 0, 1);
        std::string const path = m_folder / "clip.lwo";
        EXPECT_EQ(save(scene.get(), path), row.saved);
        if (row.saved) {
            std::string const clip = chunkData(readAll(path), "CLIP");
            ASSERT_GE(clip.size(), 10u);
            EXPECT_EQ(clip.substr(4, 6), "STIL" + u2(65534));
        } else {
            EXPECT_EQ(m_error, kIoInvalidExportFile);
        }
        EXPECT_EQ(std::filesystem::exists(path), row.saved);
        std::filesystem::remove(path);
    }
}

TEST_F(LightwaveWrite, ParentLayerIsTheNearestWrittenAncestor) {
    ScenePtr scene(C3DScene::Create());
    C3DSceneNode* top = meshNode("Top", 3, {{0, 1, 2}}, 0);
    scene->AddNode(nullptr, top, true);
    C3DSceneNode* group = C3DSceneNode::Create();
    group->SetObject(new C3DGroup, true);
    scene->AddNode(top, group, true);
    scene->AddNode(group, meshNode("Low", 3, {{0, 1, 2}}, 0), true);
    std::string const path = m_folder / "tree.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    st_lwObject* object = lwGetFile(path.c_str(), nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->layers, nullptr);
    ASSERT_NE(object->layers->next, nullptr);
    EXPECT_EQ(object->layers->parentNumber, 65535);  // no parent
    EXPECT_EQ(object->layers->next->number, 1);
    EXPECT_EQ(object->layers->next->parentNumber, 0);
    lwFreeObject(object);
}

// A chain of groups deeper than a call per level could go on a worker's
// stack: the layers still come out in tree order, the bottom one under the
// nearest mesh above the chain.
TEST_F(LightwaveWrite, ChainOfFiftyThousandGroups) {
    constexpr int kDepth = 50000;
    ScenePtr scene(C3DScene::Create());
    C3DSceneNode* parent = meshNode("Top", 3, {{0, 1, 2}}, 0);
    scene->AddNode(nullptr, parent, true);
    for (int level = 0; level < kDepth; ++level) {
        C3DSceneNode* group = C3DSceneNode::Create();
        group->SetObject(new C3DGroup, true);
        scene->AddNode(parent, group, true);
        parent = group;
    }
    scene->AddNode(parent, meshNode("Low", 3, {{0, 1, 2}}, 0), true);
    scene->AddNode(nullptr, meshNode("Beside", 3, {{0, 1, 2}}, 0), true);
    std::string const path = m_folder / "chain.lwo";
    bool saved = false;
    onSmallStack([&] { saved = save(scene.get(), path); });
    ASSERT_TRUE(saved);
    st_lwObject* object = lwGetFile(path.c_str(), nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    std::vector<std::pair<std::string, int>> layers;
    for (st_lwLayer* layer = object->layers; layer; layer = layer->next)
        layers.emplace_back(layer->name ? layer->name : "", layer->parentNumber);
    lwFreeObject(object);
    EXPECT_EQ(layers, (std::vector<std::pair<std::string, int>>{{"Top", 65535}, {"Low", 0}, {"Beside", 65535}}));
}

TEST_F(LightwaveWrite, SharedChannelIdsGetNewIdsAndTheirMaterialsACopy) {
    ScenePtr scene = woodScene(1);
    C3DMaterial* wood = scene->GetMaterialByID(5);
    addWoodCube(*scene, 0, 1);
    C3DSceneNode* second = addWoodCube(*scene, 3, 1);
    std::string const path = m_folder / "shared.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    EXPECT_EQ(materialNames(scene.get()), (std::set<std::string>{"wood", "wood-0"}));
    unsigned int const renamed = second->GetGeomObject()->GetGlobalUVWChannel();
    EXPECT_NE(renamed, 1u);
    C3DMaterial* copy = scene->GetMaterials().FindByName("wood-0");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->GetDiffuseMaps(), nullptr);
    EXPECT_EQ(copy->GetDiffuseMaps()->GetChannelID(true), renamed);
    EXPECT_EQ(wood->GetDiffuseMaps()->GetChannelID(true), 1u);
    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(materialNames(back.get()), (std::set<std::string>{"wood", "wood-0"}));
}

// Three objects on one UV-mapped material, each through a UV channel of its
// own (ids 1, 2 and 3; the map names channel 2): every object reads back with
// its texture coordinates, on a surface whose texture names its UV map.
TEST_F(LightwaveWrite, MaterialShownThroughSeveralUVChannelsGetsACopyPerChannel) {
    ScenePtr scene = woodScene(2);
    for (unsigned int channel = 1; channel <= 3; ++channel)
        addWoodCube(*scene, 3.0f * float(channel), channel);
    std::string const path = m_folder / "three.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(materialNames(back.get()), (std::set<std::string>{"wood", "wood-0", "wood-1"}));
    std::vector<C3DGeomObject*> const cubes = cubesWithUVs(back.get());
    ASSERT_EQ(cubes.size(), 3u);
    std::set<unsigned int> materials;
    for (C3DGeomObject* cube : cubes)
        materials.insert(cube->GetFaceList()->GetFaceProperties(0)[1]);
    EXPECT_EQ(materials.size(), 3u);
}

// Two nodes sharing one UV-mapped cube: both layers carry its UV map under
// one name, which the one surface names, and the material keeps its name.
TEST_F(LightwaveWrite, SharedObjectWritesItsMapsUnderOneName) {
    ScenePtr scene = woodScene(1);
    C3DSceneNode* first = addWoodCube(*scene, 0, 1);
    C3DSceneNode* second = C3DSceneNode::Create();
    second->SetObject(C3DScene::CreateObjectInstance(first->GetBaseObject()), true);
    scene->AddNode(nullptr, second, true);
    std::string const path = m_folder / "instance.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    ScenePtr back = read(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(materialNames(back.get()), (std::set<std::string>{"wood"}));
    EXPECT_EQ(cubesWithUVs(back.get()).size(), 2u);
}

// A clip's file name is written back in the notation it was read in, so that
// reading and writing again changes nothing: the reader's "Images:/" and "./"
// do not pile up, and the export's "./" before a relative name is not written.
TEST_F(LightwaveWrite, ImagePathsSurviveRoundTrips) {
    struct Row {
        char const* stored;  // the clip's name in the file, written back alike
        char const* read;    // the map's file name after a read
    } const rows[] = {
        {"Images:wood.png", "Images:/wood.png"},
        {"textures/wood.png", "./textures/wood.png"},
        {"../maps/wood.png", "./../maps/wood.png"},
        {"C:maps/wood.png", "C:/maps/wood.png"},
    };
    // The STIL name of the file's first clip.
    auto clipName = [](std::string const& file) {
        std::string const data = chunkData(file, "CLIP");
        if (data.size() < 10 || data.compare(4, 4, "STIL") != 0)
            return std::string("(no still clip)");
        return std::string(data.c_str() + 10);
    };
    std::string const blok = sub("IMAP", s0("\x80") + sub("CHAN", id("COLR"))) + sub("PROJ", u2(0)) + sub("IMAG", vx(1));
    for (Row const& row : rows) {
        SCOPED_TRACE(row.stored);
        std::string path = m_folder / "source.lwo";
        writeBytes(path, file("LWO2", tags({"Wood"}) + chunk("CLIP", u4(1) + sub("STIL", s0(row.stored))) +
                                          layr(0, "") + points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}) +
                                          faces({{0, 1, 2}}) + ptag("SURF", {{0, 0}}) +
                                          surfChunk("Wood", sub("BLOK", blok))));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ScenePtr scene = read(path);
            ASSERT_NE(scene, nullptr);
            C3DMaterial* material = scene->GetMaterials().FindByName("Wood");
            ASSERT_NE(material, nullptr);
            ASSERT_NE(material->GetDiffuseMaps(), nullptr);
            CXTString<char> name;
            material->GetDiffuseMaps()->GetFileName(name);
            EXPECT_EQ(std::string(name), row.read);
            path = m_folder / ("round" + std::to_string(round) + ".lwo");
            ASSERT_TRUE(format_testing::WriteScene<CLightwaveIo>(*scene, path).saved);
            EXPECT_EQ(clipName(readAll(path)), row.stored);
        }
    }
}

// GLOS is the glossiness, high for small sharp highlights, as the specular
// factor is (an OBJ's Ns / 1000, a 3DS shininess): it is read as the factor
// and the factor written as GLOS, so a value survives a round trip.
TEST_F(LightwaveWrite, GlossinessIsTheSpecularFactorBothWays) {
    for (float const gloss : {0.6f, 0.9f, 0.15f}) {
        SCOPED_TRACE(gloss);
        std::string path = m_folder / "gloss.lwo";
        writeBytes(path, file("LWO2", tags({"Shiny"}) + layr(0, "") + points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}) +
                                          faces({{0, 1, 2}}) + ptag("SURF", {{0, 0}}) +
                                          surfChunk("Shiny", sub("GLOS", f4(gloss) + vx(0)))));
        for (int round = 0; round < 2; ++round) {
            ScenePtr scene = read(path);
            ASSERT_NE(scene, nullptr);
            C3DMaterial* material = scene->GetMaterials().FindByName("Shiny");
            ASSERT_NE(material, nullptr);
            EXPECT_FLOAT_EQ(material->GetSpecularFactor(0), gloss) << "round " << round;
            path = m_folder / "gloss-again.lwo";
            ASSERT_TRUE(save(scene.get(), path));
            std::string const surf = chunkData(readAll(path), "SURF");
            size_t const at = surf.find("GLOS");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(surf.substr(at + 6, 4), f4(gloss)) << "round " << round;
        }
    }
}

// An I/O object keeps its parser between saves: the second file of one
// parser is the first, its vertex maps numbered and named for it alone.
TEST_F(LightwaveWrite, AParserSavingAgainWritesTheSameFile) {
    ScenePtr scene(C3DScene::Create());
    scene->CreateNewMaterial(7)->SetName("Red");
    C3DSceneNode* const node = meshNode("Tri", 3, {{0, 1, 2}}, 7);
    format_testing::AddPointUVs(node->GetGeomObject(), [](int i) { return CUVWPoint(float(i), 0.5f, 0.0f); });
    scene->AddNode(nullptr, node, true);
    std::string const freshPath = m_folder / "fresh.lwo";
    ASSERT_TRUE(save(scene.get(), freshPath));
    std::string const expected = readAll(freshPath);
    std::string const path = m_folder / "again.lwo";
    C3DIo io(CFileNameSpec(path.c_str()), 0);
    CLightwaveIo parser(io);
    for (int save = 0; save < 2; ++save) {
        CSceneExportOptions options;
        ASSERT_TRUE(parser.Save(path.c_str(), scene.get(), options));
        EXPECT_EQ(readAll(path), expected) << "save " << save;
    }
}

// Read a corpus object, write it, read it back: same geometry, maps and names;
// assimp reads the written file alike.
TEST_F(LightwaveWrite, CorpusObjectsRoundTrip) {
    if (!std::filesystem::exists(corpus("lwo")))
        GTEST_SKIP() << "no corpus";
    for (char const* name : {"lwo/uvtest.lwo", "lwo/UglyVertexColors.lwo", "lwo/hierarchy.lwo"}) {
        SCOPED_TRACE(name);
        ScenePtr source = read(corpus(name));
        ASSERT_NE(source, nullptr);
        std::string const path = m_folder / "round.lwo";
        ASSERT_TRUE(save(source.get(), path));
        ScenePtr back = read(path);
        ASSERT_NE(back, nullptr);
        // Layers come back in another order: compare objects by size.
        auto bySize = [](std::vector<C3DGeomObject*> list) {
            auto key = [](C3DGeomObject* o) {
                C3DTPoint<float> const& p = (*o->GetPointList())[0];
                return std::make_tuple(o->GetFaceList()->GetSize(), p.x, p.y, p.z);
            };
            std::stable_sort(list.begin(), list.end(),
                             [&](C3DGeomObject* a, C3DGeomObject* b) { return key(a) < key(b); });
            return list;
        };
        auto before = bySize(objects(source.get()));
        auto after = bySize(objects(back.get()));
        ASSERT_EQ(before.size(), after.size());
        size_t faces = 0, corners = 0;
        std::set<std::vector<float>> positions;
        for (size_t i = 0; i < before.size(); ++i) {
            C3DFaceList const& a = *before[i]->GetFaceList();
            C3DFaceList const& b = *after[i]->GetFaceList();
            ASSERT_EQ(a.GetSize(), b.GetSize());
            EXPECT_EQ(before[i]->GetPointList()->GetCount(), after[i]->GetPointList()->GetCount());
            for (int f = 0; f < a.GetSize(); ++f) {
                int na = 0, nb = 0;
                int const* ca = a.GetFaceIndexes(unsigned(f), na);
                int const* cb = b.GetFaceIndexes(unsigned(f), nb);
                ASSERT_EQ(na, nb);
                for (int k = 0; k < na; ++k) {
                    C3DTPoint<float> const& pa = (*before[i]->GetPointList())[ca[k]];
                    C3DTPoint<float> const& pb = (*after[i]->GetPointList())[cb[k]];
                    EXPECT_EQ(pa.x, pb.x);
                    EXPECT_EQ(pa.y, pb.y);
                    EXPECT_EQ(pa.z, pb.z);
                    positions.insert({pa.x, pa.y, pa.z});
                }
                corners += size_t(na);
            }
            faces += size_t(a.GetSize());
            for (unsigned int type : {unsigned(kChannelUVW), unsigned(kChannelVC)}) {
                CDependentChannels* ca = before[i]->GetChannels();
                CDependentChannels* cb = after[i]->GetChannels();
                EXPECT_EQ(ca ? ca->GetChannelsNumber(type, false) : 0, cb ? cb->GetChannelsNumber(type, false) : 0);
            }
            if (before[i]->GetChannels() && before[i]->GetChannels()->GetChannelsNumber(kChannelUVW, false)) {
                CUVWFaceList* fa = nullptr;
                CUVWPointList* pa = nullptr;
                CUVWFaceList* fb = nullptr;
                CUVWPointList* pb = nullptr;
                ASSERT_NE(before[i]->GetChannels()->GetUVWChannelByIndex(0, fa, pa), nullptr);
                ASSERT_NE(after[i]->GetChannels()->GetUVWChannelByIndex(0, fb, pb), nullptr);
                ASSERT_EQ(fa->GetSize(), fb->GetSize());
                for (int f = 0; f < fa->GetSize(); ++f) {
                    int na = 0, nb = 0;
                    int const* ca = fa->GetFaceIndexes(unsigned(f), na);
                    int const* cb = fb->GetFaceIndexes(unsigned(f), nb);
                    ASSERT_EQ(na, nb);
                    for (int k = 0; k < na; ++k) {
                        EXPECT_EQ((*pa)[ca[k]].u, (*pb)[cb[k]].u);
                        EXPECT_EQ((*pa)[ca[k]].v, (*pb)[cb[k]].v);
                    }
                }
            }
        }
        std::set<std::string> names = materialNames(source.get());
        EXPECT_EQ(materialNames(back.get()), names);

        outside::AssimpReport const report = outside::AssimpInfo(path);
        if (!report.installed)
            continue;
        ASSERT_TRUE(report.read) << report.output;
        EXPECT_EQ(report.faces, faces);
        EXPECT_TRUE(report.vertices == corners || report.vertices == positions.size())
            << report.vertices << " " << corners << " " << positions.size();
        EXPECT_EQ(report.materials, names);
    }
}

// A save refused memory at any block fails (false with the out-of-memory
// code, or the memory exception), keeps no block and leaves the file that
// was there as it was: the file is put in place only once it is complete.
TEST_F(LightwaveWrite, RefusedMemoryFailsTheSaveAndKeepsNothing) {
    ScenePtr scene(C3DScene::Create());
    C3DMaterial* const red = scene->CreateNewMaterial(7);
    red->SetName("Red");
    red->AddMaterialMap("wood.png", 60, kMapDiffuse, kMapUVW);
    scene->CreateNewMaterial(8)->SetName("Blue");
    C3DSceneNode* const node = meshNode("Tri", 4, {{0, 1, 2}, {1, 2, 3}}, 7);
    node->GetGeomObject()->GetFaceList()->GetFaceProperties(1)[1] = 8;
    format_testing::AddPointUVs(node->GetGeomObject(), [](int i) { return CUVWPoint(float(i), 0.5f, 0.0f); });
    scene->AddNode(nullptr, node, true);
    scene->AddNode(nullptr, meshNode("Other", 3, {{0, 1, 2}}, 9), true);
    std::string const path = m_folder / "kept.lwo";
    ASSERT_TRUE(save(scene.get(), path));
    std::string const whole = readAll(path);
    {
        std::ofstream old(path, std::ios::binary | std::ios::trunc);
        old << "the old file";
    }
    ExpectEachRefusalKeepsNothing([&] {
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CLightwaveIo parser(io);
        CSceneExportOptions options;
        bool const ok = parser.Save(path.c_str(), scene.get(), options);
        std::string const now = readAll(path);
        EXPECT_TRUE(now == (ok ? whole : "the old file")) << ok;
        if (!ok) {
            EXPECT_EQ(io.GetIoError(), kIoOutOfMemory);
        }
        if (ok) {
            std::ofstream old(path, std::ios::binary | std::ios::trunc);
            old << "the old file";
        }
        return ok;
    });
}

}  // namespace
}  // namespace kelvane
