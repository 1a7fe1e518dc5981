// 3D Studio writing: the exact bytes of a one-triangle file, the chunks of
// the small cases (names cut to the format's lengths, map names, empty
// material names, meshes too big for the format, mirrored scale keys, the
// master scale), a round trip through our reader, and what assimp reads
// from our files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DPointList.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/IO/3DS/3DStudioTestFile.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedSaves.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using format_testing::AddMaterial;
using format_testing::AddMesh;
using format_testing::ReadScene;
using format_testing::UseMaterial;
using format_testing::WriteScene;
using mesh_testing::Mesh;
using mesh_testing::Triangle;

using namespace format_testing::little_endian;
using three_ds_testing::chunk;
using three_ds_testing::str;

// ---- walking what we wrote ---------------------------------------------------------------

struct Chunk {
    uint16_t id = 0;
    size_t data = 0;  // first byte after the header
    size_t end = 0;
};

// The chunks in [begin, end).
std::vector<Chunk> ChunksIn(std::string const& bytes, size_t begin, size_t end) {
    std::vector<Chunk> chunks;
    while (begin + 6 <= end) {
        Chunk c;
        uint32_t length = 0;
        std::memcpy(&c.id, bytes.data() + begin, 2);
        std::memcpy(&length, bytes.data() + begin + 2, 4);
        if (length < 6 || begin + length > end) {
            ADD_FAILURE() << "bad chunk at " << begin;
            break;
        }
        c.data = begin + 6;
        c.end = begin + length;
        chunks.push_back(c);
        begin += length;
    }
    return chunks;
}

// Every chunk with the id, depth first, whose children start after `skip`
// bytes of data for the known data-carrying containers.
void Collect(std::string const& bytes, Chunk const& parent, uint16_t id, std::vector<Chunk>& found) {
    size_t childStart = parent.data;
    switch (parent.id) {
    case 0x4D4D: case 0x3D3D: case 0xAFFF: case 0xA010: case 0xA020: case 0xA030: case 0xA050:
    case 0xA200: case 0x4100: case 0xB000: case 0xB002:
        break;
    case 0x4000:  // its name first
        childStart = bytes.find('\0', parent.data) + 1;
        break;
    case 0x4120: {  // the triangles first
        uint16_t count = 0;
        std::memcpy(&count, bytes.data() + parent.data, 2);
        childStart = parent.data + 2 + 8u * count;
        break;
    }
    default:
        return;
    }
    for (Chunk const& child : ChunksIn(bytes, childStart, parent.end)) {
        if (child.id == id)
            found.push_back(child);
        Collect(bytes, child, id, found);
    }
}

std::vector<Chunk> Find(std::string const& bytes, uint16_t id) {
    std::vector<Chunk> found;
    for (Chunk const& top : ChunksIn(bytes, 0, bytes.size())) {
        if (top.id == id)
            found.push_back(top);
        Collect(bytes, top, id, found);
    }
    return found;
}

std::string Text(std::string const& bytes, Chunk const& c) { return std::string(bytes.c_str() + c.data); }

std::vector<std::string> Texts(std::string const& bytes, uint16_t id) {
    std::vector<std::string> texts;
    for (Chunk const& c : Find(bytes, id))
        texts.push_back(Text(bytes, c));
    return texts;
}

std::vector<float> Floats(std::string const& bytes, Chunk const& c, size_t offset, size_t count) {
    std::vector<float> values(count);
    std::memcpy(values.data(), bytes.data() + c.data + offset, 4 * count);
    return values;
}

// The keys of the file's one track chunk id: time and the value's count
// floats. A key: u32 time, u16 spline flags (ease to and from, as we write
// them), two floats, the value. Empty without exactly one such chunk.
using TrackKey = std::pair<uint32_t, std::vector<float>>;
std::vector<TrackKey> TrackKeys(std::string const& bytes, uint16_t id, size_t count) {
    std::vector<Chunk> const track = Find(bytes, id);
    std::vector<TrackKey> keys;
    if (track.size() != 1)
        return keys;
    uint32_t number = 0;
    std::memcpy(&number, bytes.data() + track[0].data + 10, 4);
    size_t const keySize = 4 + 2 + 8 + 4 * count;
    for (size_t k = 0; k < number; ++k) {
        uint32_t time = 0;
        std::memcpy(&time, bytes.data() + track[0].data + 14 + k * keySize, 4);
        keys.emplace_back(time, Floats(bytes, track[0], 14 + k * keySize + 14, count));
    }
    return keys;
}

// count quads side by side, four points each, or all on the same four points.
Mesh Quads(int count, bool shared = false) {
    Mesh mesh;
    for (int i = 0; i < count; ++i) {
        int const p = shared ? 0 : int(mesh.points.size());
        for (int k = 0; k < 4 && (!shared || i == 0); ++k)
            mesh.points.emplace_back(float(i + (k == 1 || k == 2)), float(k >= 2), 0.0f);
        mesh.faces.push_back({p, p + 1, p + 2, p + 3});
    }
    return mesh;
}

constexpr auto ObjectOf = format_testing::objectOf<C3DGeomObject>;

// The first mesh node of a scene read back.
C3DSceneNode* FirstMeshNode(C3DScene& scene) {
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    return scene.GetNextNode(object, cursor);
}

void SetMatrix(C3DSceneNode* node, C4x4TMatrix<float> const& matrix, int time = 0) {
    static_cast<C3DMatrixKey*>(node->CreateKey(time, kKeyMatrix, 0))->SetMatrix(matrix);
    node->KeyframesChanged(kKeyMatrix);
}

class ThreeDSWriteTest : public ::testing::Test {
protected:
    // The scene written as it is, without the export preparation.
    std::string SaveDirectly(C3DScene& scene, char const* name = "direct.3ds") {
        std::string const path = folder / name;
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
        C3DStudioIo parser(io);
        CSceneExportOptions options;
        EXPECT_TRUE(parser.Save(path.c_str(), &scene, options));
        return readBytes(path);
    }
    std::string SavePrepared(C3DScene& scene, char const* name) {
        std::string const path = folder / name;
        auto const written = WriteScene<C3DStudioIo>(scene, path);
        EXPECT_TRUE(written.saved) << written.error;
        return readBytes(path);
    }
    ScratchFolder folder;
};

// ---- golden bytes ------------------------------------------------------------------------

TEST_F(ThreeDSWriteTest, OneTriangleFileBytes) {
    C3DScene scene;
    AddMesh(scene, nullptr, "tri", Triangle());
    std::string identity;
    for (float v : {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0})  // columns 1 to 3, then the translation
        identity += f32(v);
    std::string const expected = chunk(
        0x4D4D,
        chunk(0x0002, u32(3)) +                    // version
            chunk(0x3D3D,                           // editor
                  chunk(0x3D3E, u32(3)) +           // mesh version
                      chunk(0x0100, f32(1.0f)) +    // master scale: no unit
                      chunk(0x4000, str("tri") +    // named object
                                        chunk(0x4100,
                                              chunk(0x4110, u16(3) +  // points
                                                                f32(0) + f32(0) + f32(0) + f32(1) + f32(0) + f32(0) +
                                                                f32(0) + f32(1) + f32(0)) +
                                                  chunk(0x4160, identity) +  // matrix
                                                  chunk(0x4120, u16(1) + u16(0) + u16(1) + u16(2) + u16(7))))) +
            chunk(0xB000,                                       // keyframer
                  chunk(0xB00A, u16(5) + str("") + u32(100)) +  // header
                      chunk(0xB008, u32(0) + u32(100)) +        // segment
                      chunk(0xB009, u32(0)) +                   // current time
                      chunk(0xB002, chunk(0xB030, u16(0)) +     // node id
                                        chunk(0xB010, str("tri") + u16(0x4000) + u16(0) + u16(0xFFFF)) +
                                        chunk(0xB013, f32(0) + f32(0) + f32(0)))));  // pivot; no keys, no tracks
    EXPECT_EQ(SaveDirectly(scene), expected);
}

// ---- small cases -------------------------------------------------------------------------

TEST_F(ThreeDSWriteTest, NamesAreCutToTheFormatsLengths) {
    C3DScene scene;
    AddMesh(scene, nullptr, "Wheel_Front_Left", Triangle());
    AddMesh(scene, nullptr, "Wheel_Front_Left", Triangle());
    C3DMaterial* const unnamed = AddMaterial(scene, "", CRGBColor(1, 2, 3));
    unnamed->AddMaterialMap("maps/brick_wall.jpeg", kNewChannelID, kMapDiffuse, kMapUVW);
    std::string const bytes = SaveDirectly(scene);
    EXPECT_EQ(Texts(bytes, 0x4000), (std::vector<std::string>{"Wheel_Fron", "Wheel_Fr-0"}));
    // The keyframer names the same objects.
    std::vector<std::string> headers = Texts(bytes, 0xB010);
    EXPECT_EQ(headers, (std::vector<std::string>{"Wheel_Fron", "Wheel_Fr-0"}));
    std::vector<Chunk> const names = Find(bytes, 0xA000);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(bytes.substr(names[0].data - 6, 23), chunk(0xA000, str("Default Material")));
    std::vector<Chunk> const maps = Find(bytes, 0xA300);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(bytes.substr(maps[0].data - 6, 20), chunk(0xA300, str("brick_wa.jpeg")));
    std::vector<Chunk> const amounts = Find(bytes, 0x0030);
    ASSERT_EQ(amounts.size(), 1u);
    EXPECT_EQ(bytes.substr(amounts[0].data - 6, 8), chunk(0x0030, u16(100)));
}

// An I/O object keeps its parser between saves: the second file of one
// parser is the first, its object and material names not taken as used.
TEST_F(ThreeDSWriteTest, AParserSavingAgainWritesTheSameFile) {
    C3DScene scene;
    C3DSceneNode* const parent = AddMesh(scene, nullptr, "Wheel", Triangle());
    C3DSceneNode* const child = AddMesh(scene, parent, "Hub", Triangle());
    unsigned int const rubber = AddMaterial(scene, "Rubber", CRGBColor(1, 2, 3))->GetMaterialID();
    for (C3DSceneNode* node : {parent, child})
        UseMaterial(ObjectOf(node), rubber);
    std::string const expected = SaveDirectly(scene);
    std::string const path = folder / "again.3ds";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    C3DStudioIo parser(io);
    for (int save = 0; save < 2; ++save) {
        CSceneExportOptions options;
        ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));
        EXPECT_EQ(readBytes(path), expected) << "save " << save;
    }
}

// A map name must fit the 64 bytes readers take for a name: an extension too
// long for that is cut as the format's short names are, and the map reads back.
TEST_F(ThreeDSWriteTest, MapNamesFitWhatReadersTake) {
    std::string const longExtension = "." + std::string(70, 'x');
    struct Row {
        std::string source;
        std::string written;
    } const rows[] = {
        {"maps/stone.jpeg", "stone.jpeg"},
        {"maps/stone" + longExtension, "stone.xxx"},
        {"maps/photograph" + longExtension, "photogra.xxx"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.source);
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "m", Triangle());
        C3DMaterial* const material = AddMaterial(scene, "Stone", CRGBColor(1, 2, 3));
        material->AddMaterialMap(row.source.c_str(), kNewChannelID, kMapDiffuse, kMapUVW);
        UseMaterial(ObjectOf(node), material->GetMaterialID());
        EXPECT_EQ(Texts(SaveDirectly(scene), 0xA300), std::vector<std::string>{row.written});
        auto const read = ReadScene<C3DStudioIo>(folder / "direct.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        C3DMaterial const* const back = read.scene->GetMaterialByName("Stone");
        ASSERT_NE(back, nullptr);
        EXPECT_NE(back->GetDiffuseMaps(), nullptr);
    }
}

// Each material's face group lists the triangles of its faces in face order:
// materials interleaved over triangles and quads, a pentagon the writer
// leaves out, and a face whose material the table lacks.
TEST_F(ThreeDSWriteTest, MaterialGroupsListTheirTrianglesInFaceOrder) {
    C3DScene scene;
    Mesh mesh = Quads(1);
    mesh.points.emplace_back(0.5f, 2.0f, 0.0f);
    std::vector<std::vector<int>> const faces = {{0, 1, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {1, 2, 4},
                                                 {0, 1, 2, 3}, {2, 3, 4}, {0, 2, 4}};
    mesh.faces = faces;
    C3DGeomObject* const object = ObjectOf(AddMesh(scene, nullptr, "m", mesh));
    unsigned int const red = AddMaterial(scene, "Red", CRGBColor(255, 0, 0, 255))->GetMaterialID();
    unsigned int const green = AddMaterial(scene, "Green", CRGBColor(0, 255, 0, 255))->GetMaterialID();
    unsigned int const blue = AddMaterial(scene, "Blue", CRGBColor(0, 0, 255, 255))->GetMaterialID();
    unsigned int const perFace[] = {red, green, red, blue, red, green, 0xABCDEF};
    for (int f = 0; f < 7; ++f)
        UseMaterial(object, perFace[f], f, f + 1);

    std::string const bytes = SaveDirectly(scene);
    // Triangles: face 0 -> 0, face 1 -> 1 2, face 3 -> 3, face 4 -> 4 5,
    // face 5 -> 6, face 6 -> 7; the pentagon has none.
    std::map<std::string, std::vector<uint16_t>> groups;
    for (Chunk const& group : Find(bytes, 0x4130)) {
        std::string const name = Text(bytes, group);
        size_t at = group.data + name.size() + 1;
        uint16_t count = 0;
        std::memcpy(&count, bytes.data() + at, 2);
        std::vector<uint16_t>& triangles = groups[name];
        for (uint16_t k = 0; k < count; ++k) {
            uint16_t triangle = 0;
            std::memcpy(&triangle, bytes.data() + at + 2 + 2 * k, 2);
            triangles.push_back(triangle);
        }
    }
    std::map<std::string, std::vector<uint16_t>> const expected = {
        {"Red", {0, 4, 5}}, {"Green", {1, 2, 6}}, {"Blue", {3}}};
    EXPECT_EQ(groups, expected);
}

TEST_F(ThreeDSWriteTest, ConcaveQuadsAreCutAlongTheirInnerDiagonal) {
    // An arrowhead of area 1.5 with its reflex corner (0.5, 1) at each of the
    // four places: cut along the diagonal through the reflex corner, its two
    // triangles cover it and turn one way; along the other diagonal one of
    // them would cover the notch (area 2, one triangle turned back).
    Mesh darts;
    darts.points = {{0, 0, 0}, {2, 1, 0}, {0, 2, 0}, {0.5f, 1, 0}};
    darts.faces = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}};
    C3DScene scene;
    AddMesh(scene, nullptr, "darts", darts);
    SavePrepared(scene, "darts.3ds");
    auto const read = ReadScene<C3DStudioIo>(folder / "darts.3ds");
    ASSERT_TRUE(read.scene);
    C3DGeomObject* const mesh = format_testing::FirstMesh(*read.scene);
    ASSERT_NE(mesh, nullptr);
    C3DPointList const& points = *mesh->GetPointList();
    ASSERT_EQ(mesh->GetFaceNbr(), 8);
    double sum[3] = {0, 0, 0}, coveredArea = 0;
    for (auto const& face : format_testing::facesOf(*mesh->GetFaceList())) {
        ASSERT_EQ(face.size(), 3u);
        C3DTVector<float> const twice = (points[face[1]] - points[face[0]]).Cross(points[face[2]] - points[face[0]]);
        sum[0] += 0.5 * twice.x;
        sum[1] += 0.5 * twice.y;
        sum[2] += 0.5 * twice.z;
        coveredArea += 0.5 * std::sqrt(twice.Dot(twice));
    }
    EXPECT_NEAR(coveredArea, 4 * 1.5, 1e-5);
    EXPECT_NEAR(std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]), 4 * 1.5, 1e-5);
}

TEST_F(ThreeDSWriteTest, MeshesTooBigAreLeftOutButKeepTheirNode) {
    struct Row {
        char const* what;
        Mesh mesh;
    };
    Mesh manyPoints = Triangle();
    for (int i = 3; i < 65536; ++i)
        manyPoints.points.emplace_back(float(i), 0.0f, 0.0f);
    Row const rows[] = {
        {"40000 quads give 80000 triangles", Quads(40000, true)},
        {"65536 points", manyPoints},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const big = AddMesh(scene, nullptr, "big", row.mesh);
        AddMesh(scene, big, "child", Triangle());
        std::string const bytes = SaveDirectly(scene, "big.3ds");
        EXPECT_EQ(Texts(bytes, 0x4000), std::vector<std::string>{"child"});
        // The left-out mesh is a dummy named in its instance chunk, the child's parent.
        EXPECT_EQ(Texts(bytes, 0xB010), (std::vector<std::string>{"$$$DUMMY", "child"}));
        EXPECT_EQ(Texts(bytes, 0xB011), std::vector<std::string>{"big"});
        std::vector<Chunk> const headers = Find(bytes, 0xB010);
        uint16_t parent = 0;
        std::memcpy(&parent, bytes.data() + headers[1].end - 2, 2);
        EXPECT_EQ(parent, 0);
        auto const read = ReadScene<C3DStudioIo>(folder / "big.3ds");
        EXPECT_TRUE(read.scene) << read.error;
    }
    // Just inside the limits the mesh is written.
    C3DScene scene;
    AddMesh(scene, nullptr, "fits", Quads(32767, true));  // 65534 triangles
    EXPECT_EQ(Texts(SaveDirectly(scene), 0x4000), std::vector<std::string>{"fits"});
}

// 40,000 quads pass the export's face limit but are 80,000 triangles: a
// scene of that mesh alone would give a file without any mesh, reported as
// written. The save is refused as one with nothing to write.
TEST_F(ThreeDSWriteTest, SceneWhoseOnlyMeshIsTooBigIsNotWritten) {
    C3DScene scene;
    AddMesh(scene, nullptr, "big", Quads(40000, true));
    std::string const path = folder / "alone.3ds";
    auto const written = WriteScene<C3DStudioIo>(scene, path);
    EXPECT_FALSE(written.saved);
    EXPECT_EQ(written.error, kIoNothingToExport);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Keyframer node ids are u16 and 0xFFFF means "no parent": 65535 nodes are
// written (the last of id 65534), one more fails the save instead of giving
// it the "no parent" id and the next nodes the ids of the first ones.
TEST_F(ThreeDSWriteTest, MoreNodesThanTheIdsHoldFailTheSave) {
    C3DScene scene;
    // Each node first under the root: appending would walk every sibling.
    auto addGroup = [&](int n) {
        C3DSceneNode* const node = new C3DSceneNode(new C3DGroup);
        node->SetName(std::to_string(n).c_str());
        scene.AddNode(nullptr, node, false);
    };
    for (int n = 0; n < 65535; ++n)
        addGroup(n);
    std::string const bytes = SaveDirectly(scene, "nodes.3ds");
    std::vector<Chunk> const ids = Find(bytes, 0xB030);
    ASSERT_EQ(ids.size(), 65535u);
    uint16_t last = 0;
    std::memcpy(&last, bytes.data() + ids.back().data, 2);
    EXPECT_EQ(last, 65534);

    addGroup(65535);
    std::string const path = folder / "more.3ds";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    C3DStudioIo parser(io);
    CSceneExportOptions options;
    EXPECT_FALSE(parser.Save(path.c_str(), &scene, options));
    EXPECT_EQ(io.GetIoError(), kIoInvalidExportFile);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ThreeDSWriteTest, MirroredNodesWriteNegatedScaleKeys) {
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "m", Triangle());
    C4x4TMatrix<float> mirror;
    mirror.m[0][0] = -2.0f;
    SetMatrix(node, mirror, 0);
    std::string const bytes = SaveDirectly(scene);
    std::vector<Chunk> const scale = Find(bytes, 0xB022);
    ASSERT_EQ(scale.size(), 1u);
    uint32_t keys = 0;
    std::memcpy(&keys, bytes.data() + scale[0].data + 10, 4);
    ASSERT_EQ(keys, 1u);
    // Key: u32 time, u16 spline flags (ease to and from: 0x18), two floats, the value.
    uint16_t flags = 0;
    std::memcpy(&flags, bytes.data() + scale[0].data + 14 + 4, 2);
    EXPECT_EQ(flags, 0x18);
    EXPECT_EQ(Floats(bytes, scale[0], 14 + 4 + 2, 2), (std::vector<float>{25.0f, 25.0f}));
    // Negated along X alone, without a turn (see MirrorsFlattenBetweenKeys).
    EXPECT_EQ(Floats(bytes, scale[0], 14 + 4 + 2 + 8, 3), (std::vector<float>{-2.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(Find(bytes, 0xB021).empty());
}

// A scale key scales along the node's own axes, before its rotation: a node
// turned and scaled unevenly comes back in its place, not stretched along
// turned axes (scaled (2, 1, 1) and turned a quarter about Z, it came back
// scaled (1, 2, 1)). Mirrored and even scales are in the table too.
TEST_F(ThreeDSWriteTest, TurnedNodesKeepUnevenScales) {
    struct Row {
        double angle;
        float axis[3];
        float scale[3];
    } const rows[] = {
        {M_PI / 2, {0, 0, 1}, {2, 1, 1}},         {0.7, {1, 1, 0}, {0.5f, 1.5f, 3}},
        {2.5, {0.2f, -1, 0.4f}, {1, 0.25f, 4}}, {M_PI / 2, {0, 0, 1}, {-2, 1, 1}},
        {1.1, {1, 2, 3}, {-0.5f, -1.5f, 3}},     {0.9, {0, 1, 0}, {2, 2, 2}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::to_string(row.angle) + " scale " + std::to_string(row.scale[0]) + " " +
                     std::to_string(row.scale[1]) + " " + std::to_string(row.scale[2]));
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "turned", Triangle());
        C4x4TMatrix<float> turn, stretch;
        turn.InitRotation(row.angle, row.axis[0], row.axis[1], row.axis[2]);
        stretch.m[0][0] = row.scale[0];
        stretch.m[1][1] = row.scale[1];
        stretch.m[2][2] = row.scale[2];
        C4x4TMatrix<float> const pose = turn * stretch;
        SetMatrix(node, pose, 0);
        SaveDirectly(scene, "turned.3ds");
        auto const read = ReadScene<C3DStudioIo>(folder / "turned.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* const back = FirstMeshNode(*read.scene);
        ASSERT_NE(back, nullptr);
        C4x4TMatrix<float> world;
        back->GetNodeTM(0, world, false);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(world[i], pose[i], 1e-5f) << "element " << i;
    }
}

TEST_F(ThreeDSWriteTest, StillNodesWriteScaleKeysButNoPositionTrack) {
    C3DScene scene;
    C3DSceneNode* const still = AddMesh(scene, nullptr, "s", Triangle());
    SetMatrix(still, C4x4TMatrix<float>(), 0);
    SetMatrix(still, C4x4TMatrix<float>(), 10);
    std::string const bytes = SaveDirectly(scene);
    EXPECT_TRUE(Find(bytes, 0xB020).empty());
    EXPECT_TRUE(Find(bytes, 0xB021).empty());
    std::vector<Chunk> const scale = Find(bytes, 0xB022);
    ASSERT_EQ(scale.size(), 1u);
    uint32_t keys = 0;
    std::memcpy(&keys, bytes.data() + scale[0].data + 10, 4);
    EXPECT_EQ(keys, 2u);  // 1 + 1 + 1 - 1 is not below 0.005
}

// Scales whose squared length is 1 are scales all the same: each key time
// keeps its scale key, so that the node comes back at its size.
TEST_F(ThreeDSWriteTest, ScalesOfUnitLengthKeepTheirKeys) {
    float const third = 1.0f / std::sqrt(3.0f);
    using Scales = std::vector<std::pair<int, std::array<float, 3>>>;
    struct Row {
        char const* what;
        Scales scales;
    };
    Row const rows[] = {
        {"uniform 0.577", {{0, {third, third, third}}}},
        {"0.5, 0.5, 0.707", {{0, {0.5f, 0.5f, std::sqrt(0.5f)}}}},
        {"growing through 0.577", {{0, {1, 1, 1}}, {10, {third, third, third}}, {20, {2, 2, 2}}}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "sized", Triangle());
        for (auto const& [time, scale] : row.scales) {
            C4x4TMatrix<float> sized;
            for (int axis = 0; axis < 3; ++axis)
                sized.m[axis][axis] = scale[size_t(axis)];
            SetMatrix(node, sized, time);
        }
        std::string const bytes = SaveDirectly(scene, "sized.3ds");
        EXPECT_EQ(TrackKeys(bytes, 0xB022, 3).size(), row.scales.size());

        auto const read = ReadScene<C3DStudioIo>(folder / "sized.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* const back = FirstMeshNode(*read.scene);
        ASSERT_NE(back, nullptr);
        for (auto const& [time, scale] : row.scales) {
            C4x4TMatrix<float> local;
            back->GetObjectLocalTM(time, local);
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_NEAR(local.m[axis][axis], scale[size_t(axis)], 1e-5f) << "time " << time << " axis " << axis;
        }
    }
}

// A node that starts at the origin, moves away and comes back: the times at
// the origin keep their keys, or a reader would hold the first key before it.
TEST_F(ThreeDSWriteTest, PositionTrackKeepsTheTimesAtTheOrigin) {
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "mover", Triangle());
    C4x4TMatrix<float> moved;
    moved.SetTranslation(3.0f, 0.0f, 1.0f);
    SetMatrix(node, C4x4TMatrix<float>(), 0);
    SetMatrix(node, moved, 20);
    SetMatrix(node, C4x4TMatrix<float>(), 40);
    std::string const bytes = SaveDirectly(scene, "mover.3ds");
    EXPECT_EQ(TrackKeys(bytes, 0xB020, 3),
              (std::vector<TrackKey>{{0, {0, 0, 0}}, {20, {3, 0, 1}}, {40, {0, 0, 0}}}));

    auto const read = ReadScene<C3DStudioIo>(folder / "mover.3ds");
    ASSERT_TRUE(read.scene) << read.error;
    C3DSceneNode* const back = FirstMeshNode(*read.scene);
    ASSERT_NE(back, nullptr);
    for (auto const& [time, x] : {std::pair<int, float>{0, 0.0f}, {20, 3.0f}, {40, 0.0f}}) {
        C4x4TMatrix<float> local;
        back->GetObjectLocalTM(time, local);
        EXPECT_NEAR(local.m[0][3], x, 1e-5f) << time;
    }
}

// A node turned a quarter about X, then a quarter more about Y, then back to
// the start: each rotation key holds the turn since the key before, and every
// time gets one (a turn of 0 too), so our reader and assimp, which add the
// keys up, find each orientation again.
TEST_F(ThreeDSWriteTest, RotationKeysHoldTheTurnSinceTheKeyBefore) {
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "turner", Triangle());
    C4x4TMatrix<float> aboutX, aboutY;
    aboutX.InitRotation(M_PI / 2, 1, 0, 0);
    aboutY.InitRotation(M_PI / 2, 0, 1, 0);
    std::vector<std::pair<int, C4x4TMatrix<float>>> const poses = {
        {0, C4x4TMatrix<float>()}, {10, aboutX}, {20, aboutX * aboutY}, {30, C4x4TMatrix<float>()}};
    for (auto const& [time, pose] : poses)
        SetMatrix(node, pose, time);
    std::string const bytes = SaveDirectly(scene, "turner.3ds");
    // Angles: none at the start, a quarter about X, a quarter about Y in the
    // turned frame, and the way back, a third of a turn.
    std::vector<TrackKey> const keys = TrackKeys(bytes, 0xB021, 4);
    ASSERT_EQ(keys.size(), poses.size());
    double const angles[] = {0.0, M_PI / 2, M_PI / 2, 2 * M_PI / 3};
    for (size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(keys[k].first, uint32_t(poses[k].first));
        EXPECT_NEAR(keys[k].second[0], angles[k], 1e-5) << k;
    }

    auto const read = ReadScene<C3DStudioIo>(folder / "turner.3ds");
    ASSERT_TRUE(read.scene) << read.error;
    C3DSceneNode* const back = FirstMeshNode(*read.scene);
    ASSERT_NE(back, nullptr);
    for (auto const& [time, pose] : poses) {
        C4x4TMatrix<float> world;
        back->GetNodeTM(time, world, false);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(world[i], pose[i], 1e-5f) << "time " << time << " element " << i;
    }

    // assimp's keys, (w, x, y, z) of the usual quaternion of a rotation
    // applied to column vectors, the convention of our matrices.
    std::string const json = folder / "turner.assjson";
    outside::ProgramRun const run =
        outside::RunProgram("/usr/bin/assimp", {"export", folder / "turner.3ds", json, "-fassjson"});
    if (!run.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string const text = readBytes(json);
    size_t const start = text.find("\"rotationkeys\"");
    size_t const end = text.find("\"scalingkeys\"", start);
    ASSERT_NE(start, std::string::npos) << text;
    std::vector<double> numbers;
    for (size_t i = start; i < std::min(end, text.size()); ++i)
        if (std::strchr("-0123456789", text[i])) {
            char* after = nullptr;
            numbers.push_back(std::strtod(text.c_str() + i, &after));
            i = size_t(after - text.c_str()) - 1;
        }
    ASSERT_EQ(numbers.size(), 5 * poses.size());
    for (size_t k = 0; k < poses.size(); ++k) {
        SCOPED_TRACE(poses[k].first);
        EXPECT_EQ(numbers[5 * k], poses[k].first);
        double const w = numbers[5 * k + 1], x = numbers[5 * k + 2], y = numbers[5 * k + 3], z = numbers[5 * k + 4];
        double const usual[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                                 2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                                 2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(usual[i], poses[k].second[i / 3 * 4 + i % 3], 1e-5) << i;
    }
}

// Writes the scene directly and reads it back: the object-local matrix of its
// first mesh node at each time is the one given, within the tolerance.
using TimedMatrices = std::vector<std::pair<int, C4x4TMatrix<float>>>;
void ExpectReadBackAt(std::string const& path, TimedMatrices const& expected, float tolerance) {
    auto const read = ReadScene<C3DStudioIo>(path);
    ASSERT_TRUE(read.scene) << read.error;
    C3DSceneNode* const back = FirstMeshNode(*read.scene);
    ASSERT_NE(back, nullptr);
    for (auto const& [time, matrix] : expected) {
        C4x4TMatrix<float> local;
        back->GetObjectLocalTM(time, local);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(local[i], matrix[i], tolerance) << "time " << time << " element " << i;
    }
}

// A node keyed from scale 1 to -1 along one axis flattens between its keys
// and comes back so: the mirrored key's scale is negated along that axis
// alone. Written negated along all three axes behind a half turn, it came
// back turning half about the axis and shrinking to a point half-way (3
// units off for a unit tetrahedron). Each row adds a turn or a still
// stretch; the node's place is compared at every frame.
TEST_F(ThreeDSWriteTest, MirrorsFlattenBetweenKeys) {
    struct Row {
        char const* what;
        float mirrored[3];
        double turn;  // about (1, 1, 0), reached at frame 10
    } const rows[] = {
        {"x", {-1, 1, 1}, 0.0},
        {"y, turning", {1, -1, 1}, 0.6},
        {"z, stretched", {2, 0.5f, -3}, 0.0},
        {"x, stretched and turning", {-0.5f, 2, 1}, 1.2},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "flip", mesh_testing::Cube());
        auto* const start = static_cast<C3DVectorKey*>(node->CreateKey(0, kKeyScale, 2));
        start->SetVector(C3DTVector<float>(1, 1, 1));
        auto* const end = static_cast<C3DVectorKey*>(node->CreateKey(10, kKeyScale, 2));
        end->SetVector(C3DTVector<float>(row.mirrored[0], row.mirrored[1], row.mirrored[2]));
        if (row.turn != 0.0) {
            node->AddKey(0, new C3DRotateKey(0.0f, C3DTVector<float>(1, 1, 0)));
            node->AddKey(10, new C3DRotateKey(float(row.turn), C3DTVector<float>(1, 1, 0)));
        }
        node->KeyframesChanged(0);
        SaveDirectly(scene, "flip.3ds");
        TimedMatrices expected;
        for (int time = 0; time <= 10; ++time) {
            expected.emplace_back(time, C4x4TMatrix<float>());
            node->GetObjectLocalTM(time, expected.back().second);
        }
        ExpectReadBackAt(folder / "flip.3ds", expected, 1e-5f);
    }
}

// Times before 0 go to the file as frames past 2^31 and come back as the
// same times: a node still from -20 to -10 that then turns keeps its still
// keys (a still time below 0 was taken for none, and the node showed its
// later turn from the start).
TEST_F(ThreeDSWriteTest, StillKeysAtNegativeTimesComeBack) {
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "waiter", Triangle());
    C4x4TMatrix<float> turned;
    turned.InitRotation(0.5, 0, 0, 1);
    TimedMatrices const poses = {{-20, C4x4TMatrix<float>()}, {-10, C4x4TMatrix<float>()}, {10, turned}};
    for (auto const& [time, pose] : poses)
        SetMatrix(node, pose, time);
    SaveDirectly(scene, "waiter.3ds");
    ExpectReadBackAt(folder / "waiter.3ds", poses, 1e-5f);
}

// A node turning a little every frame, about a slanted axis: each key holds a
// small turn, and read back the turns add up to where the node is at each
// key (steps of 0.0005 were written as 0.00069 and a dropped first turn
// stayed missing, so 400 of them ended 0.15 past the right angle).
TEST_F(ThreeDSWriteTest, SmallTurnsAddUpToTheNodesRotation) {
    for (double const step : {0.0005, 0.003, 0.05}) {
        SCOPED_TRACE(step);
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "spinner", Triangle());
        int const last = 400;
        for (int time = 0; time <= last; ++time) {
            C4x4TMatrix<float> pose;
            pose.InitRotation(step * time, 0.6f, 0.0f, 0.8f);
            SetMatrix(node, pose, time);
        }
        SaveDirectly(scene, "spinner.3ds");
        // (A rotation key of under about 0.0005 holds no turn at all, so
        // the first few keys are not compared.)
        TimedMatrices written;
        for (int const time : {100, 250, last}) {
            written.emplace_back(time, C4x4TMatrix<float>());
            node->GetObjectLocalTM(time, written.back().second);
        }
        ExpectReadBackAt(folder / "spinner.3ds", written, 2e-4f);
    }
}

// A node whose transform at time 0 flattens its mesh (grown from scale 0,
// or from a flat scale) comes back with its shape: its points go out in its
// own frame, since no reader can take them back from the flat ones (they all
// read back as the point where the transform put them).
TEST_F(ThreeDSWriteTest, MeshesFlatAtTimeZeroKeepTheirShape) {
    struct Row {
        char const* what;
        float start[3];
    } const rows[] = {{"from nothing", {0, 0, 0}}, {"from flat", {1, 1, 0}}, {"from a line", {0, 2, 0}}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "grower", mesh_testing::Cube());
        C4x4TMatrix<float> pose;
        pose.m[0][0] = row.start[0];
        pose.m[1][1] = row.start[1];
        pose.m[2][2] = row.start[2];
        pose.SetTranslation(1.0f, 2.0f, 3.0f);
        SetMatrix(node, pose, 0);
        C4x4TMatrix<float> grown;
        grown.InitRotation(0.5, 0, 0, 1);
        grown.SetTranslation(1.0f, 2.0f, 3.0f);
        SetMatrix(node, grown, 10);
        SavePrepared(scene, "grower.3ds");

        auto const read = ReadScene<C3DStudioIo>(folder / "grower.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* const back = FirstMeshNode(*read.scene);
        ASSERT_NE(back, nullptr);
        C3DPointList const& made = *ObjectOf(node)->GetPointList();
        C3DPointList const& readPoints = *ObjectOf(back)->GetPointList();
        ASSERT_EQ(readPoints.GetCount(), made.GetCount());
        for (int time : {0, 10}) {
            C4x4TMatrix<float> expected, world;
            node->GetNodeTM(time, expected, true);
            back->GetNodeTM(time, world, true);
            for (int i = 0; i < made.GetCount(); ++i) {
                C3DTPoint<float> want = made[i], got = readPoints[i];
                want *= expected;
                got *= world;
                EXPECT_NEAR(got.x, want.x, 1e-5f) << "time " << time << " point " << i;
                EXPECT_NEAR(got.y, want.y, 1e-5f) << "time " << time << " point " << i;
                EXPECT_NEAR(got.z, want.z, 1e-5f) << "time " << time << " point " << i;
            }
        }
    }
}

// The world place at time 0 of a read triangle's second corner, made at
// (1, 0, 0): (x, y, 0).
void ExpectSecondCornerAt(C3DSceneNode* node, float x, float y) {
    C4x4TMatrix<float> world;
    node->GetNodeTM(0, world, true);
    C3DTPoint<float> corner = (*ObjectOf(node)->GetPointList())[1];
    corner *= world;
    EXPECT_NEAR(corner.x, x, 1e-5f);
    EXPECT_NEAR(corner.y, y, 1e-5f);
    EXPECT_NEAR(corner.z, 0.0f, 1e-5f);
}

// A mesh under a camera, a light or a node without object, which the file
// has no node for: the holder is written as a dummy, or the mesh's keys,
// relative to it, would place it as if it stood at the origin. A holder of
// no mesh stays out.
TEST_F(ThreeDSWriteTest, MeshesUnderCamerasAndLightsKeepTheirPlace) {
    struct Row {
        char const* what;
        C3DBaseObject* (*holder)();
    };
    Row const rows[] = {
        {"light", [] { return static_cast<C3DBaseObject*>(new C3DLight); }},
        {"camera", [] { return static_cast<C3DBaseObject*>(new C3DCamera); }},
        {"no object", [] { return static_cast<C3DBaseObject*>(nullptr); }},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DScene scene;
        C3DSceneNode* const holder = format_testing::AddObject(scene, nullptr, "Holder", row.holder());
        format_testing::AddObject(scene, nullptr, "Alone", row.holder());
        C4x4TMatrix<float> moved;
        moved.SetTranslation(10.0f, 0.0f, 0.0f);
        SetMatrix(holder, moved, 0);
        AddMesh(scene, holder, "Held", Triangle());
        std::string const bytes = SavePrepared(scene, "held.3ds");
        EXPECT_EQ(Texts(bytes, 0xB010), (std::vector<std::string>{"$$$DUMMY", "Held"}));
        EXPECT_EQ(Texts(bytes, 0xB011), std::vector<std::string>{"Holder"});

        auto const read = ReadScene<C3DStudioIo>(folder / "held.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* const held = format_testing::findNode(*read.scene, "Held");
        ASSERT_NE(held, nullptr);
        ExpectSecondCornerAt(held, 11.0f, 0.0f);
    }
}

// A dummy's box holds every point below it, as GetBoundingBox gives it for
// the node, bit for bit: through nested groups, moved and turned holders,
// nodes without object or with a light, hidden meshes, a group with nothing
// below, and a mesh whose box starts with NaN above a mesh reaching further
// than its siblings (a NaN met first sticks, one met later is passed over).
TEST_F(ThreeDSWriteTest, DummyBoxesHoldTheirWholeSubtree) {
    C3DScene scene;
    auto moved = [](C3DSceneNode* node, float x, float y, float z, double angle = 0.0) {
        C4x4TMatrix<float> turn, shift;
        if (angle != 0.0)
            turn.InitRotation(angle, 0.3f, 1.0f, 0.2f);
        shift.SetTranslation(x, y, z);
        SetMatrix(node, shift * turn, 0);
        return node;
    };
    C3DSceneNode* const top = moved(format_testing::AddObject(scene, nullptr, "Top", new C3DGroup), 1, 2, 3, 0.4);
    moved(AddMesh(scene, top, "M0", Quads(2)), -3, 0, 1);
    C3DSceneNode* const lamp = moved(format_testing::AddObject(scene, top, "Lamp", new C3DLight), 0, 4, 0, 1.2);
    C3DSceneNode* const hidden = moved(AddMesh(scene, lamp, "M1", Triangle()), 0, 0, -7, 0.5);
    hidden->SetFlag(kNodeHidden, true);
    format_testing::AddObject(scene, top, "Empty", new C3DGroup);
    C3DSceneNode* const bare = moved(format_testing::AddObject(scene, top, "Bare", nullptr), 2, 2, 2);
    C3DSceneNode* const inner = moved(format_testing::AddObject(scene, bare, "Inner", new C3DGroup), 0, -5, 0, 2.0);
    AddMesh(scene, inner, "M2", Quads(3));
    C3DSceneNode* const odd = format_testing::AddObject(scene, nullptr, "Odd", new C3DGroup);
    AddMesh(scene, odd, "M3", Triangle());
    Mesh withNaN = Triangle();
    withNaN.points.insert(withNaN.points.begin(), C3DTPoint<float>(std::nanf(""), 0.0f, 0.0f));
    withNaN.faces = {{1, 2, 3}};
    C3DSceneNode* const nan = AddMesh(scene, odd, "MNaN", withNaN);
    moved(AddMesh(scene, nan, "Far", Triangle()), -50, 60, -70);
    C3DSceneNode* const nanGroup = format_testing::AddObject(scene, odd, "NaNGroup", new C3DGroup);
    AddMesh(scene, nanGroup, "MNaN2", withNaN);
    moved(AddMesh(scene, nanGroup, "Far2", Triangle()), 80, -90, 100);

    std::string const bytes = SaveDirectly(scene, "boxes.3ds");
    std::vector<std::string> dummies;
    for (Chunk const& node : Find(bytes, 0xB002)) {
        std::string name;
        std::vector<float> box;
        for (Chunk const& part : ChunksIn(bytes, node.data, node.end)) {
            if (part.id == 0xB011)
                name = Text(bytes, part);
            else if (part.id == 0xB014)
                box = Floats(bytes, part, 0, 6);
        }
        if (name.empty())
            continue;
        SCOPED_TRACE(name);
        dummies.push_back(name);
        C3DSceneNode* const source = format_testing::findNode(scene, name.c_str());
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(box.size(), 6u);
        C3DTPoint<float> low, high;
        source->GetBoundingBox(0, low, high, kNodeBoxPoints, 0, 0);
        float const expected[6] = {low.x, low.y, low.z, high.x, high.y, high.z};
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(std::memcmp(&box[k], &expected[k], 4), 0) << "value " << k << ": " << box[k] << " for " << expected[k];
    }
    std::sort(dummies.begin(), dummies.end());
    EXPECT_EQ(dummies, (std::vector<std::string>{"Bare", "Empty", "Inner", "Lamp", "NaNGroup", "Odd", "Top"}));
}

// Node names that readers take for no object's ("$$$DUMMY", "DUMMY",
// "$_$_$_$") are not given to objects: a mesh of such a name keeps its node,
// its parent and its place.
TEST_F(ThreeDSWriteTest, MeshesNamedLikeDummiesKeepTheirNode) {
    struct Row {
        char const* name;
        char const* written;
    };
    Row const rows[] = {{"DUMMY", "DUMMY-0"}, {"$$$DUMMY", "$$$DUMMY-0"}, {"$_$_$_$", "$_$_$_$-0"}, {"Dummy", "Dummy"}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        C3DScene scene;
        C3DSceneNode* const group = format_testing::AddObject(scene, nullptr, "Group", new C3DGroup);
        C4x4TMatrix<float> moved;
        moved.SetTranslation(10.0f, 0.0f, 0.0f);
        SetMatrix(group, moved, 0);
        C3DSceneNode* const mesh = AddMesh(scene, group, row.name, Triangle());
        moved.SetTranslation(0.0f, 5.0f, 0.0f);
        SetMatrix(mesh, moved, 0);
        std::string const bytes = SavePrepared(scene, "named.3ds");
        EXPECT_EQ(Texts(bytes, 0x4000), std::vector<std::string>{row.written});
        EXPECT_EQ(Texts(bytes, 0xB010), (std::vector<std::string>{"$$$DUMMY", row.written}));

        auto const read = ReadScene<C3DStudioIo>(folder / "named.3ds");
        ASSERT_TRUE(read.scene) << read.error;
        EXPECT_EQ(format_testing::allNodes(*read.scene).size(), 2u);
        C3DSceneNode* const back = format_testing::findNode(*read.scene, row.written);
        ASSERT_NE(back, nullptr);
        auto* const parent = static_cast<C3DSceneNode*>(CTree::GetParent(back));
        ASSERT_NE(parent, read.scene->GetRoot());
        EXPECT_EQ(std::string(parent->GetName()), "Group");
        ExpectSecondCornerAt(back, 11.0f, 5.0f);
    }
}

TEST_F(ThreeDSWriteTest, MasterScale) {
    struct Row {
        bool unit;
        double factor;
        float expected;
    };
    Row const rows[] = {{false, 1.0, 1.0f}, {true, 100.0, float(100.0 / 2.54)}, {true, 2.54, 1.0f}};
    for (Row const& row : rows) {
        C3DScene scene;
        AddMesh(scene, nullptr, "m", Triangle());
        if (row.unit) {
            scene.SetScaleFactor(row.factor);
            scene.SetUnit(5);
        }
        std::string const bytes = SaveDirectly(scene);
        std::vector<Chunk> const scale = Find(bytes, 0x0100);
        ASSERT_EQ(scale.size(), 1u);
        EXPECT_EQ(Floats(bytes, scale[0], 0, 1)[0], row.expected) << row.factor;
    }
}

// ---- round trip and outside reader ---------------------------------------------------------

// Two meshes under a group and one at the root, two materials with maps, UVs
// on one mesh and keys on another.
void BuildScene(C3DScene& scene) {
    C3DSceneNode* const group = new C3DSceneNode(new C3DGroup);
    group->SetName("Group");
    scene.AddNode(nullptr, group, true);
    C3DSceneNode* const box = AddMesh(scene, group, "Box", mesh_testing::Cube());
    C3DSceneNode* const floor = AddMesh(scene, group, "Floor", Quads(3));
    C3DSceneNode* const tri = AddMesh(scene, nullptr, "Tri", Triangle());
    C3DMaterial* const wood = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapUVW);
    C3DMaterial* const stone = AddMaterial(scene, "Stone", CRGBColor(90, 90, 90));
    stone->AddMaterialMap("stone.jpg", kNewChannelID, kMapDiffuse, kMapUVW);
    UseMaterial(ObjectOf(box), wood->GetMaterialID(), 0, 6);
    UseMaterial(ObjectOf(box), stone->GetMaterialID(), 6, 12);
    UseMaterial(ObjectOf(floor), stone->GetMaterialID());
    UseMaterial(ObjectOf(tri), wood->GetMaterialID());
    // UVs on the floor: one per point.
    C3DGeomObject* const floorObject = ObjectOf(floor);
    CUVWChannel* const uvs = format_testing::AddPointUVs(
        floorObject, [](int i) { return CUVWPoint(i / 16.0f, 1.0f - i / 32.0f, 0.0f); });
    floorObject->SetGlobalUVWChannel(uvs->GetChannelID());
    C4x4TMatrix<float> moved;
    moved.SetTranslation(5.0f, 0.0f, 0.0f);
    SetMatrix(tri, moved, 0);
    moved.SetTranslation(5.0f, 2.0f, 0.0f);
    SetMatrix(tri, moved, 20);
}

TEST_F(ThreeDSWriteTest, RoundTripKeepsMeshesMaterialsUVsAndHierarchy) {
    C3DScene scene;
    BuildScene(scene);
    SavePrepared(scene, "scene.3ds");
    auto const read = ReadScene<C3DStudioIo>(folder / "scene.3ds");
    ASSERT_TRUE(read.scene) << read.error;
    C3DScene& back = *read.scene;

    struct Expected {
        char const* name;
        int triangles;
        bool uvs;
        char const* parent;
    };
    Expected const meshes[] = {{"Box", 12, false, "Group"}, {"Floor", 6, true, "Group"}, {"Tri", 1, false, ""}};
    for (Expected const& e : meshes) {
        SCOPED_TRACE(e.name);
        C3DSceneNode* found = nullptr;
        C3DNodePos cursor = back.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
        C3DGeomObject* object = nullptr;
        while (C3DSceneNode* const node = back.GetNextNode(object, cursor))
            if (std::string(node->GetName()) == e.name)
                found = node;
        ASSERT_NE(found, nullptr);
        C3DGeomObject* const mesh = ObjectOf(found);
        EXPECT_EQ(mesh->GetFaceNbr(), e.triangles);
        EXPECT_EQ(mesh->GetChannelByIndex(0, kChannelUVW, false) != nullptr, e.uvs);
        auto* const parent = static_cast<C3DSceneNode*>(CTree::GetParent(found));
        EXPECT_EQ(parent == back.GetRoot() ? std::string() : std::string(parent->GetName()), e.parent);
        // Every face kept a material of the file.
        for (int f = 0; f < mesh->GetFaceNbr(); ++f)
            ASSERT_NE(back.GetMaterialByID(mesh->GetFaceList()->GetFrontMaterial(unsigned(f))), nullptr) << f;
    }
    for (char const* name : {"Wood", "Stone"}) {
        C3DMaterial const* const material = back.GetMaterialByName(name);
        ASSERT_NE(material, nullptr) << name;
        ASSERT_NE(material->GetDiffuseMaps(), nullptr) << name;
    }
    // The floor's UVs come back with v negated twice.
    C3DNodePos cursor = back.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = back.GetNextNode(object, cursor)) {
        if (std::string(node->GetName()) != "Floor")
            continue;
        auto* const uvs = static_cast<CUVWChannel*>(object->GetChannelByIndex(0, kChannelUVW, false));
        ASSERT_NE(uvs, nullptr);
        std::vector<std::pair<float, float>> values;
        for (int i = 0; i < uvs->GetUVWPointList()->GetCount(); ++i)
            values.emplace_back((*uvs->GetUVWPointList())[i].u, (*uvs->GetUVWPointList())[i].v);
        EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(1 / 16.0f, 1.0f - 1 / 32.0f)), values.end());
    }
}

// Colours come back as they were written, not with a gamma undone that
// was never applied: each round trip would brighten them.
TEST_F(ThreeDSWriteTest, RoundTripKeepsMaterialColours) {
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "m", Triangle());
    C3DMaterial* const material = AddMaterial(scene, "Wood", CRGBColor(120, 80, 40));
    material->SetAmbientColor(0, CRGBColor(10, 200, 255));
    material->SetSpecularColor(0, CRGBColor(192, 64, 1));
    UseMaterial(ObjectOf(node), material->GetMaterialID());
    SavePrepared(scene, "colours.3ds");
    auto const read = ReadScene<C3DStudioIo>(folder / "colours.3ds");
    ASSERT_TRUE(read.scene) << read.error;
    C3DMaterial const* const back = read.scene->GetMaterialByName("Wood");
    ASSERT_NE(back, nullptr);
    auto const rgb = [](CRGBColor const& c) { return std::vector<int>{c.red, c.green, c.blue}; };
    EXPECT_EQ(rgb(back->GetDiffuseColor(0, false)), (std::vector<int>{120, 80, 40}));
    EXPECT_EQ(rgb(back->GetAmbientColor(0, false)), (std::vector<int>{10, 200, 255}));
    EXPECT_EQ(rgb(back->GetSpecularColor(0)), (std::vector<int>{192, 64, 1}));
}

// The texture files the export copies beside the file are the ones the file
// names, whatever the length of their extension: read back, every map finds
// its copy.
TEST_F(ThreeDSWriteTest, MapsNameTheirCopiedTextures) {
    struct Row {
        char const* source;
        char const* copy;
    } const rows[] = {
        {"photograph.jpeg", "photogra.jpeg"},
        {"bricks.tiff", "bricks.tiff"},
        {"wood.png", "wood.png"},
    };
    ScratchFolder sources;
    C3DScene scene;
    C3DSceneNode* const node = AddMesh(scene, nullptr, "m", mesh_testing::Cube());
    int face = 0;
    for (Row const& row : rows) {
        writeBytes(sources / row.source, row.source);
        C3DMaterial* const material = AddMaterial(scene, row.source, CRGBColor(1, 2, 3));
        material->AddMaterialMap((sources / row.source).c_str(), kNewChannelID, kMapDiffuse, kMapUVW);
        UseMaterial(ObjectOf(node), material->GetMaterialID(), face, face + 2);
        face += 2;
    }
    SavePrepared(scene, "maps.3ds");
    auto const read = ReadScene<C3DStudioIo>(folder / "maps.3ds");
    ASSERT_TRUE(read.scene) << read.error;
    // As the I/O manager names a scene it read.
    read.scene->SetFilename(CFileNameSpec((folder / "maps.3ds").c_str()));
    for (Row const& row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(readBytes(folder / row.copy), row.source);
        C3DMaterial const* const material = read.scene->GetMaterialByName(row.source);
        ASSERT_NE(material, nullptr);
        ASSERT_NE(material->GetDiffuseMaps(), nullptr);
        EXPECT_EQ(std::string(material->GetDiffuseMaps()->GetBitmapPath(read.scene.get(), false, true)),
                  folder / row.copy);
    }
}

TEST_F(ThreeDSWriteTest, AssimpReadsTheSameFacesAndMaterials) {
    C3DScene scene;
    BuildScene(scene);
    SavePrepared(scene, "outside.3ds");
    outside::AssimpReport const assimp = outside::AssimpInfo(folder / "outside.3ds");
    if (!assimp.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(assimp.read) << assimp.output;
    EXPECT_EQ(assimp.faces, 19u);  // 12 + 6 + 1 triangles
    EXPECT_EQ(assimp.vertices, 57u);  // three per triangle
    EXPECT_EQ(assimp.materials.count("Wood"), 1u);
    EXPECT_EQ(assimp.materials.count("Stone"), 1u);
    EXPECT_EQ(assimp.textures.count("wood.png"), 1u);
    EXPECT_EQ(assimp.textures.count("stone.jpg"), 1u);
}

// A save refused memory at any block fails whole: the target as it was, no
// temporary file, the scene as it was and no block kept.
TEST_F(ThreeDSWriteTest, RefusedMemoryLeavesTargetAndSceneAsTheyWere) {
    format_testing::LoadedFormatModule const module;
    refusal_testing::ExpectRefusedSavesLeaveAllAsItWas("swept.3ds");
}

}  // namespace
}  // namespace kelvane
