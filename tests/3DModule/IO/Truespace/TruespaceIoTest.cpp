/*
 * Tests CTruespaceIo from both ends, on bytes and on scenes. The reading half assembles .cob files
 * in memory, nesting small builders (text in name, name in polh or group, those in chunk), writes
 * them to a scratch folder and checks the scene, or the missing scene and error code, that comes
 * back. The writing half builds a scene, saves it and cuts the file into chunks again to check
 * ids, parents and payload bytes. Further tests join the halves by reading a written file, or
 * writing a read one. The builders and chunksOf share one layout, a 32-byte file header and then
 * chunks with 20-byte headers, so a change to either has to be made on both sides. Tests on corpus
 * files skip when the corpus is not there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/IO/RefusedSaves.h"
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "AllocationWatch.h"
#include "BitmapModule/Color.h"
#include "BytesRead.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {
namespace {

using format_testing::allNodes;
using format_testing::children;
using format_testing::faceMaterial;
using format_testing::facesOf;
using format_testing::findNode;
using format_testing::objectOf;
using format_testing::ReadBytes;
using format_testing::ReadResult;
using format_testing::ReadScene;

// ---- building files -----------------------------------------------------------------------

using namespace format_testing::little_endian;
// The length goes in front as a u16 and there is no terminator, so a string past 65,535 bytes
// would get a wrapped length that no longer matches its bytes.
std::string text(std::string const& s) { return u16(uint16_t(s.size())) + s; }
// The counter comes before the length, so the characters of a node's name start at byte 4 of its
// payload. The writing tests count on this when they read names back.
std::string name(std::string const& s, uint16_t counter = 1) { return u16(counter) + text(s); }

// Gives 32 bytes: 15 of signature, 1 of mode, 2 of byte order, 13 zeros and a newline. The
// defaults make the one kind the reader accepts; mode 'A' or order "HL" makes a well-formed file
// that it leaves alone without an error.
std::string fileHeader(char mode = 'B', char const* order = "LH") {
    return std::string("Caligari V00.01") + mode + order + std::string(13, '\0') + "\n";
}
// Puts a 20-byte header before the payload: type (4), major (2), minor (2), id (4), parent id (4)
// and size (4). The size is taken from the payload, so a chunk built here is consistent; tests
// that need a wrong size cut the result short or append a size of their own. The type must have at
// least four characters, which is why "END " carries a blank.
std::string chunk(char const* type, uint32_t id, uint32_t parent, std::string const& payload, uint16_t major = 0,
                  uint16_t minor = 0) {
    return std::string(type, 4) + u16(major) + u16(minor) + u32(id) + u32(parent) + u32(uint32_t(payload.size())) +
           payload;
}
// A file without this chunk is refused as bad data, so each file meant to be read has to finish
// with it.
std::string endChunk(uint32_t id = 999) { return chunk("END ", id, 0, "", 1, 0); }

// 48 bytes: a zero point and then the three unit vectors. They stand between the name and the
// position in both groups and meshes, so leaving them out would shift each field that follows.
std::string axes() {
    std::string s;
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f})
        s += f32(v);
    return s;
}
// First three rows of a transform, row by row.
std::string position(std::vector<float> const& rows = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}) {
    std::string s;
    for (float v : rows)
        s += f32(v);
    return s;
}
// The offsets go to indexes 3, 7 and 11, the last column of each row, since position() writes the
// rows one after another with four values each.
std::vector<float> translation(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// One face record as polh() writes it. The material is the object's local index, the one a "Mat1"
// chunk repeats, and not a material id of the scene. A hole ignores it.
struct FileFace {
    uint16_t material;
    std::vector<std::pair<int32_t, int32_t>> corners;  // point, UV
    bool hole = false;
};

// Builds a "PolH" payload in file order: name, axes, position, points, UVs, faces. Point i lies at
// (i, i % 2, 0.5), so point 3 is (3, 1, 0.5). Corner indexes are written unchecked, which lets a
// test point past the lists. With no faces the payload stands for a curve, and with no points
// either for an object that gives no node.
std::string polh(std::string const& nodeName, int pointCount, std::vector<std::pair<float, float>> const& uvs,
                 std::vector<FileFace> const& faces, std::vector<float> const& rows = translation(0, 0, 0)) {
    std::string s = name(nodeName) + axes() + position(rows) + u32(uint32_t(pointCount));
    for (int i = 0; i < pointCount; ++i)
        s += f32(float(i)) + f32(float(i % 2)) + f32(0.5f);
    s += u32(uint32_t(uvs.size()));
    for (auto const& uv : uvs)
        s += f32(uv.first) + f32(uv.second);
    s += u32(uint32_t(faces.size()));
    for (FileFace const& face : faces) {
        // A hole has flag 0x08 and a corner count but no material index, then 8 bytes for each
        // corner. Those bytes are 1 and not 0, so a reader that skipped the wrong number of them
        // would meet nonzero data as the next face.
        if (face.hole) {
            s += u8(0x08) + u16(uint16_t(face.corners.size())) + std::string(face.corners.size() * 8, '\x01');
            continue;
        }
        s += u8(0) + u16(uint16_t(face.corners.size())) + u16(face.material);
        for (auto const& corner : face.corners)
            s += i32(corner.first) + i32(corner.second);
    }
    return s;
}
// The smallest mesh that gives a face. Its UV list is empty although each corner names UV 0, so
// reading it also passes through the case of a UV index with nothing behind it.
std::string triangle(std::string const& nodeName, std::vector<float> const& rows = translation(0, 0, 0),
                     uint16_t material = 1) {
    return polh(nodeName, 3, {}, {{material, {{0, 0}, {1, 0}, {2, 0}}}}, rows);
}
// A group's payload is the common start of a mesh's payload, with nothing after the position.
std::string group(std::string const& nodeName, std::vector<float> const& rows = translation(0, 0, 0)) {
    return name(nodeName) + axes() + position(rows);
}
// The fixed part takes 37 bytes: local index (2), 'p', the facet letter, the angle in whole
// degrees, then eight floats. Red, green 0.5 and blue 0 come first and opacity 0.75 fourth, which
// puts opacity at byte 5 + 3 * 4 = 17. Of the rest, 0.1 is read as the ambient factor and 0.3 as
// the specular one. Texture attributes follow in extra.
std::string mat1(uint16_t index, char facet = 'a', uint8_t angle = 30, float red = 1.0f, std::string const& extra = "") {
    return u16(index) + "p" + std::string(1, facet) + u8(angle) + f32(red) + f32(0.5f) + f32(0.0f) + f32(0.75f) +
           f32(0.1f) + f32(0.2f) + f32(0.3f) + f32(1.0f) + extra;
}
// The two pairs of floats are offset (0.25, 0.5) and then scale (2, 3). The four values differ, so
// a reader that swapped the pairs or the axes would be noticed.
std::string textureAttribute(std::string const& file) {
    return "t:" + u8(2) + text(file) + f32(0.25f) + f32(0.5f) + f32(2.0f) + f32(3.0f);
}
std::string channel(char const* groupName, char const* channelName, float frame, std::string const& values) {
    return text(groupName) + text(channelName) + u16(0) + u16(1) + f32(frame) + f32(0) + f32(0.1f) + f32(0.2f) +
           f32(0.3f) + values;
}

// ---- reading ----------------------------------------------------------------------------

ReadResult readPath(std::string const& path) { return ReadScene<CTruespaceIo>(path); }

// Returns null for an object without channels or without a channel under its global UVW id. The
// lookup also hands out the face and point lists, which are dropped here because callers take them
// from the channel.
CUVWChannel* globalUVs(C3DGeomObject* object) {
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    return static_cast<CUVWChannel*>(
        object->GetChannels() ? object->GetChannels()->GetUVWChannelByID(object->GetGlobalUVWChannel(), faces, points)
                              : nullptr);
}

// The last matrix key wins, and a node without one gives the matrix as its constructor leaves it.
// The cast passes over keys of another class, so a zero here can also mean that no matrix key was
// found.
C4x4TMatrix<float> localMatrix(C3DSceneNode* node) {
    C4x4TMatrix<float> matrix;
    for (uint32_t i = 0; i < node->GetKeyNbr(kKeyMatrix); ++i)
        if (auto* key = dynamic_cast<C3DMatrixKey*>(node->GetKeyByIndex(i, nullptr, kKeyMatrix)))
            matrix = key->ToMatrix();
    return matrix;
}

// Gives each test its own folder, where read() puts bytes through a real file instead of a buffer.
// Calls within one test reuse the same file name, so a later read replaces the earlier bytes; the
// scene already returned is not touched.
class TruespaceReadTest : public ::testing::Test {
protected:
    ReadResult read(std::string const& bytes) {
        return ReadBytes<CTruespaceIo>(folder / "file.cob", bytes);
    }
    ScratchFolder folder;
};

TEST_F(TruespaceReadTest, MeshFacesUVsAndCurves) {
    std::vector<FileFace> faces = {
        {1, {{0, 0}, {1, 1}, {2, 2}}},
        {1, {{0, 0}, {0, 0}}, true},       // a hole: no face
        {2, {{3, 1}, {1, 0}}},             // two corners: kept, flagged
        {1, {{99, 99}, {-1, 5}, {2, 1}}},  // indexes past the lists become 0
    };
    // The four chunks take separate paths. "Mesh" has faces. "Line" has points but no faces and
    // becomes a curve. "Nothing" has no points and gives no node, so "UnderNothing", which names
    // it as parent, has to land under the root instead of being lost with it.
    std::string const file = fileHeader() +
                             chunk("PolH", 1, 0, polh("Mesh", 4, {{0.25f, 0.75f}, {1, 0}, {0, 1}}, faces), 0, 4) +
                             chunk("PolH", 2, 0, polh("Line", 3, {{0.5f, 0.5f}}, {}), 0, 4) +
                             chunk("PolH", 3, 0, polh("Nothing", 0, {}, {}), 0, 4) +
                             chunk("Grou", 4, 3, group("UnderNothing")) + endChunk();
    ReadResult const r = read(file);
    ASSERT_NE(r.scene, nullptr);
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "Mesh"));
    ASSERT_NE(mesh, nullptr);
    C3DFaceList const& list = *mesh->GetFaceList();
    // Corners come back reversed and the hole leaves no gap in the numbering. The last face holds
    // points 99, -1 and 2; the list has four points, so 99 and -1 become 0, and 0, 0, 2 turned
    // round is 2, 0, 0.
    EXPECT_EQ(facesOf(list), (std::vector<std::vector<int>>{{2, 1, 0}, {1, 3}, {2, 0, 0}}));
    EXPECT_EQ(list.GetFaceFlags(0) & kFaceDegenerate, 0u);
    EXPECT_EQ(list.GetFaceFlags(1) & kFaceDegenerate, unsigned(kFaceDegenerate));
    CUVWChannel* const uvs = globalUVs(mesh);
    ASSERT_NE(uvs, nullptr);
    // UV indexes follow the same reversal and the same limit, but against their own list of three:
    // 99, 5 and 1 become 0, 0, 1 and then 1, 0, 0. Index 5 is out of range here, so the two lists
    // must not share one bound.
    EXPECT_EQ(facesOf(*uvs->GetFaceList()), (std::vector<std::vector<int>>{{2, 1, 0}, {0, 1}, {1, 0, 0}}));
    EXPECT_EQ(uvs->GetFaceList()->GetFaceFlags(1) & kFaceDegenerate, unsigned(kFaceDegenerate));
    CUVWPoint const& first = (*uvs->GetUVWPointList())[0];
    EXPECT_FLOAT_EQ(first.u, 0.25f);
    // V changes sign on reading: 0.75 in the file is -0.75 in the channel.
    EXPECT_FLOAT_EQ(first.v, -0.75f);
    // No "Mat1" chunk: every face falls back to the default material.
    for (int i = 0; i < list.GetSize(); ++i)
        EXPECT_EQ(faceMaterial(list, i), 0u);

    C3DCurve* const curve = objectOf<C3DCurve>(findNode(*r.scene, "Line"));
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->GetPointList()->GetCount(), 3);
    EXPECT_EQ(findNode(*r.scene, "Nothing"), nullptr);
    C3DSceneNode* const orphan = findNode(*r.scene, "UnderNothing");
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(C3DScene::GetParent(orphan), r.scene->GetRoot());
    // Siblings come out in reverse file order.
    std::vector<std::string> names;
    for (C3DSceneNode* node : children(r.scene->GetRoot()))
        names.push_back(std::string(node->GetName()));
    EXPECT_EQ(names, (std::vector<std::string>{"UnderNothing", "Line", "Mesh"}));
}

// The first line the file open reads to learn the line ends (the header,
// here) refused its memory left the file past it, so the reader met the
// next bytes as the header and gave -3; and a refusal while a node was made
// threw through the reader, leaving the scene and the node behind. Each
// refusal now fails the read with the out-of-memory code and frees it all.
TEST_F(TruespaceReadTest, RefusedMemoryNeverGivesAShortScene) {
    std::vector<FileFace> const faces = {{1, {{0, 0}, {1, 1}, {2, 2}}}, {2, {{3, 1}, {1, 0}, {2, 2}}}};
    // Small enough to sweep block by block, yet it makes a mesh with UVs, a curve and a group
    // below the mesh, so refusals fall into the building of each of these node kinds.
    writeBytes(folder / "small.cob", fileHeader() +
                                         chunk("PolH", 1, 0, polh("Mesh", 4, {{0.25f, 0.75f}, {1, 0}, {0, 1}}, faces), 0, 4) +
                                         chunk("PolH", 2, 0, polh("Line", 3, {{0.5f, 0.5f}}, {}), 0, 4) +
                                         chunk("Grou", 3, 1, group("Under")) + endChunk());
    refusal_testing::ExpectEachRefusalFailsWhole<CTruespaceIo>(folder / "small.cob");
    std::string const molecule = readBytes(std::string(TRELMOR_CORPUS_DIR) + "/cob/molecule.cob");
    // The skip stands after the sweep of the small file, so that part has run even where the
    // corpus is missing.
    if (molecule.empty())
        GTEST_SKIP() << "no corpus";
    writeBytes(folder / "molecule.cob", molecule);  // a copy: the sweep reads it many times
    refusal_testing::ExpectEachRefusalFailsWhole<CTruespaceIo>(folder / "molecule.cob");
}

// Positions in the file are absolute, while a node's matrix is relative to its parent. Child is
// turned and stands at (5, 6, 7) below a group at (1, 2, 3), so its local offset must be (4, 4, 4)
// with the turn unchanged. UnderScene has the same position under a "SCEN" chunk, which makes no
// node, and so keeps (5, 6, 7) under the root.
TEST_F(TruespaceReadTest, PlacementIsTheParentsInverseTimesThePosition) {
    std::vector<float> const g = translation(1, 2, 3);
    std::vector<float> const w = {0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7};  // a quarter turn, moved
    std::string const file = fileHeader() + chunk("SCEN", 50, 0, "") + chunk("Grou", 1, 0, group("G", g)) +
                             chunk("PolH", 2, 1, triangle("Child", w), 0, 4) +
                             chunk("PolH", 3, 50, triangle("UnderScene", w), 0, 4) + endChunk();
    ReadResult const r = read(file);
    ASSERT_NE(r.scene, nullptr);
    C3DSceneNode* const child = findNode(*r.scene, "Child");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(std::string(C3DScene::GetParent(child)->GetName()), "G");
    C4x4TMatrix<float> const local = localMatrix(child);
    float const expected[3][4] = {{0, -1, 0, 4}, {1, 0, 0, 4}, {0, 0, 1, 4}};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(local.m[row][column], expected[row][column], 1e-6) << row << "," << column;
    C3DSceneNode* const top = findNode(*r.scene, "UnderScene");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(C3DScene::GetParent(top), r.scene->GetRoot());
    EXPECT_NEAR(localMatrix(top).m[0][3], 5.0f, 1e-6);
    EXPECT_NEAR(localMatrix(top).m[0][1], -1.0f, 1e-6);
}

TEST_F(TruespaceReadTest, MaterialsAreSharedByParametersAndMapped) {
    std::string const file =
        fileHeader() + chunk("PolH", 1, 0, triangle("A", translation(0, 0, 0), 1), 0, 4) +
        chunk("PolH", 2, 0, triangle("B", translation(0, 0, 0), 1), 0, 4) +
        chunk("PolH", 3, 0, triangle("C", translation(0, 0, 0), 1), 0, 4) +
        chunk("PolH", 4, 0, triangle("D", translation(0, 0, 0), 1), 0, 4) +
        chunk("Mat1", 10, 1, mat1(1, 'a', 30, 1.0f, textureAttribute("wood.png"))) +
        chunk("Mat1", 11, 2, mat1(1, 'a', 30, 1.0f, textureAttribute("wood.png"))) +
        chunk("Mat1", 12, 3, mat1(1, 'f', 30, 0.0f)) +
        chunk("Mat1", 13, 4, mat1(1, 'a', 30, 1.0f, textureAttribute("wood.png") + "e:" + u8(0) + text("env.png") +
                                                        "zz" + "trailing")) +
        endChunk();
    ReadResult const r = read(file);
    ASSERT_NE(r.scene, nullptr);
    // Goes from node to mesh to the material id of face 0 to the scene's material. A missing node
    // or one that is no mesh gives null, so the callers test for null before using the result.
    auto materialOf = [&](char const* nodeName) {
        C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, nodeName));
        return mesh ? r.scene->GetMaterialByID(faceMaterial(*mesh->GetFaceList(), 0)) : nullptr;
    };
    C3DMaterial* const a = materialOf("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, materialOf("B"));  // same parameters: one material
    EXPECT_EQ(a, materialOf("D"));  // an unknown tag ends the attribute list
    C3DMaterial* const c = materialOf("C");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::string(a->GetName()), "Mat 1");
    EXPECT_EQ(std::string(c->GetName()), "Mat 1");
    // The file holds degrees and the material radians: 30 becomes about 0.5236.
    EXPECT_NEAR(a->GetSmoothAngle(0), 30.0 * 3.14159265358979 / 180.0, 1e-6);
    // The facet letter decides before the angle does: 'f' means no smoothing, although this chunk
    // also says 30 degrees.
    EXPECT_EQ(c->GetSmoothAngle(0), 0.0f);
    CRGBColor const diffuse = a->GetDiffuseColor(0, false);
    EXPECT_EQ(diffuse.red, 255);
    EXPECT_NEAR(diffuse.green, 127, 1);
    // Opacity is turned round into transparency: 1 - 0.75 = 0.25.
    EXPECT_NEAR(a->GetTransparencyFactor(0), 0.25f, 1e-6);
    EXPECT_NEAR(a->GetAmbientFactor(0), 0.1f, 1e-6);
    EXPECT_NEAR(a->GetSpecularFactor(0), 0.3f, 1e-6);
    CMaterialMap* const map = a->GetDiffuseMaps();
    ASSERT_NE(map, nullptr);
    CXTString<char> mapName;
    map->GetFileName(mapName);
    EXPECT_EQ(std::string(mapName), "wood.png");
    C3DTVector<float> scale, offset;
    map->GetScale(0, scale);
    map->GetTranslation(0, offset);
    EXPECT_FLOAT_EQ(scale.x, 2.0f);
    EXPECT_FLOAT_EQ(scale.y, 3.0f);
    EXPECT_FLOAT_EQ(offset.x, 0.25f);
    EXPECT_FLOAT_EQ(offset.y, 0.5f);
}

// Which materials are one: equal parameters share a material whatever lies
// between them; one differing parameter (opacity, map file, facet type) or a
// different local index (another name) gives another material. The read
// looks only among materials of the same colour and map for a match, so this
// pins that it still finds every one and keeps every other apart.
TEST_F(TruespaceReadTest, MaterialsMergeOnlyWhenEveryParameterMatches) {
    std::string opaque = mat1(1, 'a', 30, 1.0f);
    // Byte 17 is where mat1() puts opacity: 2 for the index, 3 single bytes and 3 colour floats of
    // 4. Replacing exactly 4 bytes keeps the payload's length, so opacity 0.5 instead of 0.75 is
    // the sole difference between the two materials. A field added to mat1() before it would move
    // this offset.
    std::string seeThrough = opaque;
    std::string const half = f32(0.5f);
    seeThrough.replace(17, 4, half);  // the opacity field
    struct Object {
        char const* node;
        uint16_t index;
        std::string material;
    };
    // The order matters to the checks below: entries 0 to 5 differ from one another, and entries
    // 6, 7 and 8 repeat 0, 1 and 3. "wood.png" and "Wood.png" differ in case alone and must stay
    // two materials.
    std::vector<Object> const objects = {
        {"Plain", 1, opaque},
        {"Textured", 1, mat1(1, 'a', 30, 1.0f, textureAttribute("wood.png"))},
        {"OtherTexture", 1, mat1(1, 'a', 30, 1.0f, textureAttribute("Wood.png"))},
        {"SeeThrough", 1, seeThrough},
        {"Faceted", 1, mat1(1, 'f', 30, 1.0f)},
        {"OtherIndex", 2, mat1(2, 'a', 30, 1.0f)},
        {"PlainAgain", 1, opaque},
        {"TexturedAgain", 1, mat1(1, 'a', 30, 1.0f, textureAttribute("wood.png"))},
        {"SeeThroughAgain", 1, seeThrough},
    };
    std::string file = fileHeader();
    // Meshes take chunk ids 1 to 9 and their materials 100 to 108, so the ids do not meet; the
    // parent id i + 1 ties each material to its mesh.
    for (size_t i = 0; i < objects.size(); ++i)
        file += chunk("PolH", uint32_t(i + 1), 0, triangle(objects[i].node, translation(0, 0, 0), objects[i].index), 0,
                      4) +
                chunk("Mat1", uint32_t(100 + i), uint32_t(i + 1), objects[i].material);
    ReadResult const r = read(file + endChunk());
    ASSERT_NE(r.scene, nullptr);
    std::vector<unsigned int> ids;
    for (Object const& object : objects) {
        C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, object.node));
        ASSERT_NE(mesh, nullptr) << object.node;
        ids.push_back(faceMaterial(*mesh->GetFaceList(), 0));
    }
    EXPECT_EQ(ids[6], ids[0]);
    EXPECT_EQ(ids[7], ids[1]);
    EXPECT_EQ(ids[8], ids[3]);
    // Six ids in a set of six means that no two of the distinct materials were merged, which the
    // three equalities above could not show.
    EXPECT_EQ(std::set<unsigned int>(ids.begin(), ids.begin() + 6).size(), 6u);
}

// An object's material is found by its chunk id and local index, both whole:
// ids 65536 apart share the low 16 bits that the key's hash value keeps of the
// id, and a writer numbering every chunk reaches such ids past 65536 objects.
TEST_F(TruespaceReadTest, MaterialsOfObjectsWhoseIdsShareTheLowBitsStayApart) {
    // 65537 is 65536 + 1, so its low 16 bits are those of id 1, and both meshes use local index 1.
    // A lookup that compared the low bits alone would give Low and High the same material. Other
    // adds the largest index a u16 can hold.
    std::string const file = fileHeader() + chunk("PolH", 1, 0, triangle("Low"), 0, 4) +
                             chunk("PolH", 65537, 0, triangle("High"), 0, 4) +
                             chunk("PolH", 2, 0, triangle("Other", translation(0, 0, 0), 65535), 0, 4) +
                             chunk("Mat1", 70000, 1, mat1(1, 'a', 30, 1.0f)) +
                             chunk("Mat1", 70001, 65537, mat1(1, 'a', 30, 0.0f)) +
                             chunk("Mat1", 70002, 2, mat1(65535, 'a', 30, 0.5f)) + endChunk();
    ReadResult const r = read(file);
    ASSERT_NE(r.scene, nullptr);
    struct Case {
        char const* node;
        int red;
    };
    // Red tells the three apart: 1.0 is 255, 0.0 is 0, and 0.5 falls near 127, hence the tolerance
    // of 1.
    for (Case const c : {Case{"Low", 255}, Case{"High", 0}, Case{"Other", 127}}) {
        C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, c.node));
        ASSERT_NE(mesh, nullptr) << c.node;
        C3DMaterial* const material = r.scene->GetMaterialByID(faceMaterial(*mesh->GetFaceList(), 0));
        ASSERT_NE(material, nullptr) << c.node;
        EXPECT_NEAR(material->GetDiffuseColor(0, false).red, c.red, 1) << c.node;
    }
}

// An I/O object keeps its parser, so one parser may read again: each read
// gives the scene a new parser gives and leaves the scene of the read before
// as it was, whether its caller kept it or deleted it. Local material indexes
// unlike the scene's material ids show a face's material looked up twice.
TEST_F(TruespaceReadTest, AParserReadingAgainStartsAfresh) {
    std::string const path = folder / "again.cob";
    writeBytes(path, fileHeader() + chunk("Grou", 1, 0, group("G", translation(1, 2, 3))) +
                         chunk("PolH", 2, 1, triangle("A", translation(0, 0, 0), 7), 0, 4) +
                         chunk("PolH", 3, 0, triangle("B", translation(4, 0, 0), 9), 0, 4) +
                         chunk("Mat1", 4, 2, mat1(7, 'a', 30, 1.0f)) + chunk("Mat1", 5, 3, mat1(9, 'a', 30, 0.0f)) +
                         endChunk());
    // Each node with its parent and the red of its faces' material.
    auto describe = [](C3DScene& scene) {
        std::string text;
        for (C3DSceneNode* node : allNodes(scene)) {
            text += std::string(C3DScene::GetParent(node)->GetName()) + "/" + std::string(node->GetName());
            if (C3DObject* const mesh = objectOf<C3DObject>(node)) {
                C3DMaterial const* const material = scene.GetMaterialByID(faceMaterial(*mesh->GetFaceList(), 0));
                text += material ? " red " + std::to_string(material->GetDiffuseColor(0, false).red) : " none";
            }
            text += "\n";
        }
        return text;
    };
    ReadResult const fresh = readPath(path);
    ASSERT_NE(fresh.scene, nullptr);
    std::string const expected = describe(*fresh.scene);
    // The expected text is spelled out, so the repeated reads are not merely compared with a first
    // read that might be wrong in the same way. B stands before G because siblings come out in
    // reverse, and the root's name is "Scene".
    ASSERT_EQ(expected, "Scene/B red 0\nScene/G\nG/A red 255\n");

    format_testing::ExpectReadingAgainStartsAfresh<CTruespaceIo>(path, expected, describe);
}

TEST_F(TruespaceReadTest, HiddenFlagsAndFirstKeys) {
    // The group and channel names mix upper and lower case here and are lower case in the other
    // channels; both spellings must be recognised.
    std::string const move = channel("GLOBAL", "Move", 10.9f, f32(1) + f32(2) + f32(3));
    std::string const rotate = channel("global", "rotate", 4.0f, f32(0.5f) + f32(0.5f) + f32(0.5f) + f32(0.5f));
    std::string const still = channel("global", "rotate", 6.0f, f32(1) + f32(0) + f32(0) + f32(0));
    std::string const block(16, '\0');
    // The three factors stand 20 bytes apart with zeros between them, like the diagonal of a
    // matrix with four floats to a row. Reading three floats in a row would give 2, 0, 0 instead
    // of 2, 3, 4.
    std::string const scale = channel("global", "scale", 2.0f, f32(2) + block + f32(3) + block + f32(4) + block);
    std::string const file = fileHeader() + chunk("PolH", 1, 0, triangle("Shown"), 0, 4) +
                             chunk("PolH", 2, 0, triangle("Hidden"), 0, 4) + chunk("HIDN", 3, 2, u16(0x0008)) +
                             chunk("HIDN", 4, 1, u16(0x0008)) + chunk("hidn", 5, 1, u16(0x0000)) +
                             chunk("CHAN", 6, 1, move) + chunk("CHAN", 7, 1, rotate) + chunk("CHAN", 8, 2, still) +
                             chunk("CHAN", 9, 1, scale) + chunk("CHAN", 10, 1, channel("local", "move", 1, "")) +
                             endChunk();
    ReadResult const r = read(file);
    ASSERT_NE(r.scene, nullptr);
    C3DSceneNode* const shown = findNode(*r.scene, "Shown");
    C3DSceneNode* const hidden = findNode(*r.scene, "Hidden");
    ASSERT_TRUE(shown && hidden);
    // Shown first gets flag 0x0008 and then a later "hidn" chunk with 0, so the last chunk wins
    // and its lower-case type counts as the same type. Hidden has the first kind alone and stays
    // hidden.
    EXPECT_EQ(shown->GetFlags() & 0x1u, 0u);
    EXPECT_EQ(hidden->GetFlags() & 0x1u, 0x1u);

    // One key and not two: the "local" move channel of the same node, which carries no values,
    // must add nothing.
    ASSERT_EQ(shown->GetKeyNbr(kKeyTranslate), 1u);
    int time = -1;
    C3DKeyframe* const moveKey = shown->GetKeyByIndex(0, &time, kKeyTranslate);
    // Frame 10.9 is cut to 10 and not rounded to 11.
    EXPECT_EQ(time, 10);
    C3DTVector<float> const vector = static_cast<C3DVectorKey*>(moveKey)->GetVector();
    EXPECT_EQ(vector.x, 1.0f);
    // Y and Z change sign while X stays: (1, 2, 3) in the file is (1, -2, -3) in the key.
    EXPECT_EQ(vector.y, -2.0f);
    EXPECT_EQ(vector.z, -3.0f);
    auto const* curve = dynamic_cast<C3DTCBCurve const*>(moveKey->GetKeyCurve());
    ASSERT_NE(curve, nullptr);
    EXPECT_FLOAT_EQ(curve->tension, 0.1f);
    EXPECT_FLOAT_EQ(curve->bias, 0.3f);

    ASSERT_EQ(shown->GetKeyNbr(kKeyRotate), 1u);
    CQuaternion const q = static_cast<C3DRotateKey*>(shown->GetKeyByIndex(0, nullptr, kKeyRotate))->GetQuaternion();
    // The file gives 0.5 four times; w comes back negated and x does not, which is the turn in the
    // opposite direction about that axis.
    EXPECT_NEAR(q.w, -0.5f, 1e-6);
    EXPECT_NEAR(q.x, 0.5f, 1e-6);
    // A zero vector part is no turn, not a half turn about X.
    ASSERT_EQ(hidden->GetKeyNbr(kKeyRotate), 1u);
    CQuaternion const none = static_cast<C3DRotateKey*>(hidden->GetKeyByIndex(0, nullptr, kKeyRotate))->GetQuaternion();
    EXPECT_NEAR(std::fabs(none.w), 1.0f, 1e-6);
    EXPECT_NEAR(none.x, 0.0f, 1e-6);

    ASSERT_EQ(shown->GetKeyNbr(kKeyScale), 1u);
    C3DTVector<float> const factors = static_cast<C3DVectorKey*>(shown->GetKeyByIndex(0, nullptr, kKeyScale))->GetVector();
    EXPECT_EQ(factors.y, 3.0f);
    EXPECT_EQ(factors.z, 4.0f);
}

TEST_F(TruespaceReadTest, ForeignAndDamagedFiles) {
    struct Case {
        char const* what;
        std::string bytes;
        bool scene;
        int32_t error;
    };
    std::string const body = chunk("PolH", 1, 0, triangle("T"), 0, 4);
    // Counts that claim more than the payload holds drop the chunk.
    std::string const hugeFaces = name("Big") + axes() + position() + u32(3) + std::string(36, '\0') + u32(0) +
                                  u32(0x7FFFFFFF);
    // One face that claims 60,000 corners of 8 bytes each, with the payload ending right after its
    // material index.
    std::string const hugeCorners = name("Big") + axes() + position() + u32(3) + std::string(36, '\0') + u32(0) +
                                    u32(1) + u8(0) + u16(60000) + u16(1);
    // A missing scene comes with two different codes. ASCII and big-endian files are well formed
    // but not for this reader, so the code stays kIoSuccess; a bad signature, a short header or a
    // missing "END " is kIoBadData. A single mesh with an impossible count does not fail the file:
    // its chunk is dropped and an empty scene is returned.
    Case const cases[] = {
        {"ascii", fileHeader('A') + body + endChunk(), false, kIoSuccess},
        {"big-endian", fileHeader('B', "HL") + body + endChunk(), false, kIoSuccess},
        {"foreign", std::string("Caligari V00.02BLH") + std::string(14, '\0') + body + endChunk(), false, kIoBadData},
        {"short header", fileHeader().substr(0, 20), false, kIoBadData},
        {"no END", fileHeader() + body, false, kIoBadData},
        {"END only", fileHeader() + endChunk(), true, kIoSuccess},
        {"chunk past the end", fileHeader() + chunk("PolH", 1, 0, triangle("T"), 0, 4).substr(0, 40), false,
         kIoBadData},
        {"huge face count", fileHeader() + chunk("PolH", 1, 0, hugeFaces) + endChunk(), true, kIoSuccess},
        {"huge corner count", fileHeader() + chunk("PolH", 1, 0, hugeCorners) + endChunk(), true, kIoSuccess},
        {"huge point count", fileHeader() + chunk("PolH", 1, 0, name("P") + axes() + position() + u32(~0u)) +
                                 endChunk(), true, kIoSuccess},
    };
    for (Case const& c : cases) {
        AllocationWatch watch;
        ReadResult const r = read(c.bytes);
        // The counts claim up to 4,294,967,295 entries in files of a few hundred bytes. A largest
        // block below 65,536 bytes shows that a count is held against the bytes present before
        // memory is asked for.
        EXPECT_LT(AllocationWatch::largest, 65536u) << c.what;
        EXPECT_EQ(r.scene != nullptr, c.scene) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        if (r.scene) {
            EXPECT_TRUE(allNodes(*r.scene).empty()) << c.what;
        }
    }
    ReadResult const missing = readPath(folder / "absent.cob");
    EXPECT_EQ(missing.error, kIoCannotOpen);
}

// A large file that is not ours is refused from its header or its first
// chunk's, before the rest of it is read.
TEST_F(TruespaceReadTest, ForeignLargeFileIsRefusedFromItsFirstBytes) {
    // The second case is an accepted file header followed by the first 16 bytes of a chunk header
    // and a size of 0x7FFFFFFF. Here the signature gives no reason to refuse, so the refusal must
    // come from comparing the chunk's size with the file's.
    ExpectRefusedFromFirstBytes(
        folder / "large.cob",
        {{"zeros", std::string(64, '\0')},
         {"first chunk longer than the file", fileHeader() + chunk("PolH", 1, 0, "").substr(0, 16) + u32(0x7FFFFFFF)}},
        readPath);
}

TEST_F(TruespaceReadTest, CancelAndEveryCut) {
    // Holds a group, a mesh with UVs, a textured material and an animation channel, so that the
    // cuts below fall inside each of these payloads as well as between chunks.
    std::string const full = fileHeader() + chunk("Grou", 1, 0, group("G")) +
                             chunk("PolH", 2, 1, polh("M", 4, {{0, 0}, {1, 1}}, {{1, {{0, 0}, {1, 1}, {2, 0}, {3, 1}}}}),
                                   0, 4) +
                             chunk("Mat1", 3, 2, mat1(1, 's', 10, 0.5f, textureAttribute("a.png"))) +
                             chunk("CHAN", 4, 2, channel("global", "move", 1, f32(1) + f32(2) + f32(3))) + endChunk();
    SetCancelThread(true, 0);
    ReadResult const cancelled = read(full);
    // Taken back before anything is checked: left set, it would cancel the reads that follow in
    // this test.
    SetCancelThread(false, 0);
    EXPECT_EQ(cancelled.scene, nullptr);
    EXPECT_EQ(cancelled.error, kIoCancelled);

    // Shows that the whole file does read, so the failures in the loop are due to the cut and not
    // to a mistake in the bytes.
    ASSERT_NE(read(full).scene, nullptr);
    // Runs from the empty file to one missing its last byte. That last cut leaves 19 of the 20
    // header bytes of the "END " chunk, which must not pass for an end.
    for (size_t length = 0; length < full.size(); ++length) {
        AllocationWatch watch;
        ReadResult const r = read(full.substr(0, length));
        EXPECT_LT(AllocationWatch::largest, 65536u) << length;
        EXPECT_EQ(r.scene, nullptr) << length;
        EXPECT_EQ(r.error, kIoBadData) << length;
    }
}

// ---- writing ------------------------------------------------------------------------------

struct WrittenChunk {
    std::string type;
    uint16_t major, minor;
    uint32_t id, parent;
    std::string payload;
};

// Steps from header to header by 20 plus the size read from each. It checks nothing: a tail
// shorter than 20 bytes is ignored, and a payload reaching past the file is cut by substr, so
// tests compare the number of chunks too. The fields are copied with memcpy because they may lie
// unaligned, which takes the host to be little-endian like the file.
std::vector<WrittenChunk> chunksOf(std::string const& bytes) {
    std::vector<WrittenChunk> list;
    size_t at = CTruespaceIo::kFileHeaderSize;
    while (at + 20 <= bytes.size()) {
        WrittenChunk c;
        c.type = bytes.substr(at, 4);
        uint32_t size = 0;
        std::memcpy(&c.major, bytes.data() + at + 4, 2);
        std::memcpy(&c.minor, bytes.data() + at + 6, 2);
        std::memcpy(&c.id, bytes.data() + at + 8, 4);
        std::memcpy(&c.parent, bytes.data() + at + 12, 4);
        std::memcpy(&size, bytes.data() + at + 16, 4);
        c.payload = bytes.substr(at + 20, size);
        list.push_back(c);
        at += 20 + size;
    }
    return list;
}

// Holds the scene to be saved. Some tests delete it and create another in its place halfway, so
// TearDown deletes whatever the member then points to; a test that replaces the scene must store
// the new one here.
class TruespaceWriteTest : public ::testing::Test {
protected:
    void SetUp() override { scene = C3DScene::Create(); }
    void TearDown() override { static_cast<CInstanciatedObject*>(scene)->Delete(); }

    // Makes a new C3DIo and parser for each call, so no state passes from one save to the next.
    // Tests that need the error code or a second save by the same parser make their own pair.
    bool save(std::string const& path) {
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CTruespaceIo parser(io);
        CSceneExportOptions options;
        return parser.Save(path.c_str(), scene, options);
    }
    std::string written() {
        std::string const path = folder / "out.cob";
        EXPECT_TRUE(save(path));
        return readBytes(path);
    }
    // A group node under the root.
    C3DSceneNode* addGroup(char const* nodeName) {
        C3DSceneNode* const node = C3DSceneNode::Create();
        node->SetObject(new C3DGroup, true);
        node->SetName(nodeName);
        scene->AddNode(nullptr, node, true);
        return node;
    }
    // A triangle mesh whose faces use the given materials.
    C3DSceneNode* addMesh(C3DSceneNode* parent, char const* nodeName, std::vector<unsigned int> const& materials) {
        C3DObject* const mesh = new C3DObject;
        C3DPointList* const points = new C3DPointList;
        points->SetSize(3, false, -1);
        (*points)[1] = C3DTPoint<float>(1, 0, 0);
        (*points)[2] = C3DTPoint<float>(0, 1, 0);
        mesh->SetPointList(points, true);
        C3DFaceList* const faces = new C3DFaceList;
        // One face for each id given, all over the same three points, so the number of faces and
        // their materials can be set freely without more geometry.
        faces->SetSize(int(materials.size()), kSetSizeDefault, 3);
        int const corners[3] = {0, 1, 2};
        for (size_t i = 0; i < materials.size(); ++i) {
            faces->SetFaceIndexes(unsigned(i), corners, 3);
            // Slot 1 of a face's properties holds its material id, the scene's id and not the
            // local index that goes into the file.
            faces->GetFaceProperties(unsigned(i))[1] = materials[i];
        }
        mesh->SetFaceList(faces, true);
        C3DSceneNode* const node = C3DSceneNode::Create();
        node->SetObject(mesh, true);
        node->SetName(nodeName);
        scene->AddNode(parent, node, true);
        return node;
    }
    C3DScene* scene = nullptr;
    ScratchFolder folder;
};

TEST_F(TruespaceWriteTest, EmptySceneIsTheHeaderAndOneEndChunk) {
    std::string const bytes = written();
    std::string const expected = fileHeader() +
                                 std::string("END ") + u16(1) + u16(0) +  // type, major, minor
                                 u32(1) + u32(0) + u32(0);               // id 1, parent 0, size 0
    // 32 bytes of file header and 20 of chunk header. A scene with no nodes is saved like this,
    // unlike a scene that has nodes but no mesh, which fails.
    EXPECT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes, expected);
}

// Chunk ids count up in the order written: the group is 1, mesh M 2 and the mesh under the light
// 3. The light takes no id, and its child goes to parent 0. Materials follow after the nodes, each
// naming its mesh as parent.
TEST_F(TruespaceWriteTest, ChunkIdsParentsAndLocalMaterialIndexes) {
    for (unsigned int id : {7u, 3u})
        scene->CreateNewMaterial(id)->SetName("m");
    C3DSceneNode* const groupNode = addGroup("G");
    C3DSceneNode* const mesh = addMesh(groupNode, "M", {7, 3, 7});
    objectOf<C3DGeomObject>(mesh)->SetSmoothAngle(0.5f);
    C3DSceneNode* const lamp = C3DSceneNode::Create();
    lamp->SetObject(new C3DLight, true);
    scene->AddNode(nullptr, lamp, true);
    addMesh(lamp, "UnderLight", {3});

    std::vector<WrittenChunk> const chunks = chunksOf(written());
    // One group, two meshes, two materials for M, one for the other mesh, and the end chunk.
    ASSERT_EQ(chunks.size(), 7u);
    EXPECT_EQ(chunks[0].type, "Grou");
    EXPECT_EQ(chunks[0].id, 1u);
    EXPECT_EQ(chunks[0].parent, 0u);
    EXPECT_EQ(chunks[0].minor, 1);
    EXPECT_EQ(chunks[1].type, "PolH");
    EXPECT_EQ(chunks[1].id, 2u);
    EXPECT_EQ(chunks[1].parent, 1u);
    EXPECT_EQ(chunks[1].minor, 4);
    EXPECT_EQ(chunks[1].payload.substr(0, 2), u16(2));  // the second name carries counter 2
    EXPECT_EQ(chunks[2].type, "PolH");
    EXPECT_EQ(chunks[2].parent, 0u);  // its parent, a light, is not written
    // Points 3 x 12 bytes, UV count 1 with the origin UV (M has no UVs: it
    // gives the UV indexes an entry), then the faces of M: local 1, 2, 1,
    // corners reversed, UV indexes 0.
    std::string const& m = chunks[1].payload;
    // Adds up the payload before the face count: name counter, name length, the one letter "M",
    // axes, position, point count, three points, UV count and one UV, which makes 153 bytes. A
    // longer node name would move it.
    size_t const facesAt = 2 + 2 + 1 + 48 + 48 + 4 + 36 + 4 + 8;
    EXPECT_EQ(m.substr(facesAt - 12, 12), u32(1) + f32(0) + f32(0));
    EXPECT_EQ(m.substr(facesAt, 4), u32(3));
    // A face is a zero flag, three corners and the local index, then pairs of point and UV index.
    // Points 0, 1, 2 are written as 2, 1, 0, the reversal that reading undoes.
    std::string const face1 = u8(0) + u16(3) + u16(1) + i32(2) + i32(0) + i32(1) + i32(0) + i32(0) + i32(0);
    std::string const face2 = u8(0) + u16(3) + u16(2) + i32(2) + i32(0) + i32(1) + i32(0) + i32(0) + i32(0);
    EXPECT_EQ(m.substr(facesAt + 4), face1 + face2 + face1);
    // Two "Mat1" chunks for M, one for the mesh under the light, then END.
    std::vector<std::pair<uint16_t, uint32_t>> seen;
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(chunks[i].type, "Mat1");
        EXPECT_EQ(chunks[i].minor, 6);
        EXPECT_EQ(chunks[i].payload.size(), size_t(CTruespaceIo::kMaterialFixedSize));
        uint16_t local = 0;
        std::memcpy(&local, chunks[i].payload.data(), 2);
        seen.emplace_back(local, chunks[i].parent);
        // Byte 4 of the payload is the angle, after the u16 index and two letters. M alone has an
        // angle set, so the check is kept to its two materials; 28.6 is cut to 28.
        if (chunks[i].parent == 2) {
            EXPECT_EQ(uint8_t(chunks[i].payload[4]), 28);  // 0.5 rad is 28.6 degrees
        }
    }
    EXPECT_EQ(seen[0].second, 2u);
    EXPECT_EQ(seen[1].second, 2u);
    // Local indexes start again at 1 for each mesh: scene material 3 is index 2 on M and index 1
    // here.
    EXPECT_EQ(seen[2], (std::pair<uint16_t, uint32_t>{1, 3}));
    EXPECT_EQ(chunks[6].type, "END ");
}

// An I/O object keeps its parser between saves: the second file of one
// parser is the first, chunk ids, name counters and material chunks included.
TEST_F(TruespaceWriteTest, AParserSavingAgainWritesTheSameFile) {
    for (unsigned int id : {7u, 3u})
        scene->CreateNewMaterial(id)->SetName("m");
    C3DSceneNode* const groupNode = addGroup("G");
    addMesh(groupNode, "M", {7, 3});
    addMesh(nullptr, "N", {3});
    // Comes from a parser of its own, so the loop compares both saves with a fresh parser's file
    // and would also notice a first save that was wrong by itself.
    std::string const expected = written();

    std::string const path = folder / "again.cob";
    C3DIo io(CFileNameSpec(path.c_str()), 0);
    CTruespaceIo parser(io);
    for (int save = 0; save < 2; ++save) {
        CSceneExportOptions options;
        ASSERT_TRUE(parser.Save(path.c_str(), scene, options));
        EXPECT_EQ(readBytes(path), expected) << "save " << save;
    }
}

TEST_F(TruespaceWriteTest, FailedWritesAreReported) {
    addMesh(nullptr, "M", {0});
    EXPECT_FALSE(save(folder / "missing-folder/out.cob"));
    // On systems that have it, /dev/full opens for writing but fails each write for lack of space.
    // It tests an error during writing, where the missing folder tests one on opening.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(save("/dev/full"));
    }
}

// Faces carry a u16 local material index: 65536 materials of one mesh take
// 1 to 65535 and then 0; one more would repeat an index, and its faces would
// read back on the other material, so the save fails and leaves no file.
TEST_F(TruespaceWriteTest, MoreMaterialsOnAMeshThanLocalIndexesFailTheSave) {
    // 0x10001 is 65,537 faces, one more than the values a u16 can take, and the loop below gives
    // each a new material.
    std::vector<unsigned int> ids(0x10001);
    for (unsigned int& id : ids)
        id = scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID)->GetMaterialID();
    C3DFaceList* const faces = objectOf<C3DGeomObject>(addMesh(nullptr, "M", ids))->GetFaceList();
    struct Case {
        unsigned int lastFaceMaterial;  // the first material again, or one more
        bool saved;
        int32_t error;
    };
    for (Case const c : {Case{ids.front(), true, kIoSuccess}, Case{ids.back(), false, kIoInvalidExportFile}}) {
        // The same mesh serves both cases, with its last face alone changed. Set to the first
        // material, it leaves 65,536 different ones, which just fit; set to its own, it makes
        // 65,537.
        faces->GetFaceProperties(unsigned(ids.size() - 1))[1] = c.lastFaceMaterial;
        std::string const path = folder / (std::string(c.saved ? "fits" : "over") + ".cob");
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CTruespaceIo parser(io);
        CSceneExportOptions options;
        EXPECT_EQ(parser.Save(path.c_str(), scene, options), c.saved) << path;
        EXPECT_EQ(io.GetIoError(), c.error) << path;
        EXPECT_EQ(std::filesystem::exists(path), c.saved) << path;
        if (c.saved) {
            // One "Mat1" chunk per material, no two with the same index.
            std::set<uint16_t> locals;
            for (WrittenChunk const& written : chunksOf(readBytes(path)))
                if (written.type == "Mat1") {
                    uint16_t local = 0;
                    std::memcpy(&local, written.payload.data(), 2);
                    locals.insert(local);
                }
            // 65,536 different u16 values are the whole range, so index 0 is in use as well.
            EXPECT_EQ(locals.size(), size_t(0x10000));
        }
    }
}

// A string's length is a u16, so a longer name is cut to 65,535 bytes; the
// cut went through a two-byte character of a name of 32,768 'é's and left
// its first byte alone, which is no UTF-8. It now stops before that character.
TEST_F(TruespaceWriteTest, LongNamesAreCutBeforeACharacterTheyWouldSplit) {
    std::string const e = "\xC3\xA9";
    // 32,767 characters of two bytes make 65,534 bytes, one below the limit. A single letter in
    // front fills it exactly, while one more 'é' would have its first byte at the last permitted
    // place.
    std::string const repeated = format_testing::Repeated(e, 32767);
    struct Case {
        std::string name;
        std::string written;
    };
    Case const cases[] = {
        {"a" + repeated, "a" + repeated},        // 65,535 bytes: whole
        {e + repeated, repeated},                // 65,536 bytes: 32,767 characters
        {"a" + repeated + "b", "a" + repeated},  // 65,536 bytes, the cut between characters
    };
    for (Case const& c : cases) {
        // A new scene for each case, so that the first chunk of the file is the mesh with this
        // case's name and not one left from the case before.
        static_cast<CInstanciatedObject*>(scene)->Delete();
        scene = C3DScene::Create();
        addMesh(nullptr, c.name.c_str(), {0});
        std::vector<WrittenChunk> const chunks = chunksOf(written());
        ASSERT_FALSE(chunks.empty());
        ASSERT_EQ(chunks[0].type, "PolH");
        std::string const& payload = chunks[0].payload;
        uint16_t length = 0;
        std::memcpy(&length, payload.data() + 2, 2);  // after the name counter
        EXPECT_EQ(length, c.written.size()) << c.name.size();
        // Checking the result of compare keeps a failure message short; EXPECT_EQ on the strings
        // themselves would print names of 65,535 bytes.
        EXPECT_TRUE(payload.compare(4, length, c.written) == 0) << c.name.size();
    }
}

// Curves, lights and lone groups are not written: a scene of nothing else
// would give a file without geometry, reported as saved.
TEST_F(TruespaceWriteTest, SceneWithoutAMeshToWriteFailsTheSave) {
    auto add = [&](C3DSceneNode* parent, C3DBaseObject* object, char const* nodeName) {
        C3DSceneNode* const node = C3DSceneNode::Create();
        node->SetObject(object, true);
        node->SetName(nodeName);
        scene->AddNode(parent, node, true);
        return node;
    };
    auto curve = [] {
        C3DCurve* const line = new C3DCurve;
        C3DPointList* const points = new C3DPointList;
        points->SetSize(2, false, -1);
        (*points)[1] = C3DTPoint<float>(1, 0, 0);
        line->SetPointList(points, true);
        return line;
    };
    struct Case {
        char const* what;
        std::function<void()> build;
    };
    // In the second case the inner add() runs first and returns the group, which then becomes the
    // curve's parent. The group would be written beside a mesh, yet it does not count as geometry
    // by itself.
    Case const cases[] = {
        {"curve", [&] { add(nullptr, curve(), "Line"); }},
        {"group of a curve", [&] { add(add(nullptr, new C3DGroup, "G"), curve(), "Line"); }},
        {"light", [&] { add(nullptr, new C3DLight, "Lamp"); }},
    };
    for (Case const& c : cases) {
        // Replaces the scene before building, so each case holds nothing but its own nodes. The
        // last one, with the light, is still in place after the loop.
        static_cast<CInstanciatedObject*>(scene)->Delete();
        scene = C3DScene::Create();
        c.build();
        std::string const path = folder / (std::string(c.what) + ".cob");
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CTruespaceIo parser(io);
        CSceneExportOptions options;
        EXPECT_FALSE(parser.Save(path.c_str(), scene, options)) << c.what;
        EXPECT_EQ(io.GetIoError(), kIoNothingToExport) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    // With a mesh beside them the file is written, without them.
    addMesh(nullptr, "M", {0});
    // The mesh, its one material and the end chunk. Face material 0, which was never created in
    // this scene, still gets its "Mat1" chunk, and the light adds nothing.
    std::vector<WrittenChunk> const chunks = chunksOf(written());
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "PolH");
}

TEST_F(TruespaceWriteTest, WrittenScenesReadBack) {
    C3DMaterial* const wood = scene->CreateNewMaterial(5);
    wood->SetName("wood");
    wood->SetDiffuseColor(0, CRGBColor(255, 0, 0));
    wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapUVW);
    C3DMaterial* const plain = scene->CreateNewMaterial(6);
    plain->SetDiffuseColor(0, CRGBColor(0, 0, 255));
    C3DSceneNode* const groupNode = C3DSceneNode::Create();
    groupNode->SetObject(new C3DGroup, true);
    groupNode->SetName("Group");
    C4x4TMatrix<float> moved;
    moved.m[0][3] = 4;
    groupNode->AddKey(0, new C3DMatrixKey(moved));
    scene->AddNode(nullptr, groupNode, true);
    C3DSceneNode* const cube = CreateCube(C3DTPoint<float>(1, 2, 3), 2, 2, 2, true, 5, 1);
    cube->SetName("Cube");
    cube->GetGeomObject()->SetGlobalUVWChannel(1);
    C3DFaceList* const cubeFaces = cube->GetGeomObject()->GetFaceList();
    // Gives one of the cube's faces the second material. The cube then needs two local indexes and
    // two material chunks, and the small cube uses material 6 as well.
    cubeFaces->GetFaceProperties(5)[1] = 6;
    scene->AddNode(groupNode, cube, true);
    // One top-level node: the outside reader below keeps only the first
    // root. The small cube has no UVs; it still reads back, there and here.
    C3DSceneNode* const small = CreateCube(C3DTPoint<float>(-3, 0, 0), 1, 1, 1, false, 6, 1);
    small->SetName("Small");
    scene->AddNode(groupNode, small, true);

    std::string const path = folder / "round.cob";
    ASSERT_TRUE(save(path));
    ReadResult const r = readPath(path);
    ASSERT_NE(r.scene, nullptr);
    C3DSceneNode* const readGroup = findNode(*r.scene, "Group");
    C3DSceneNode* const readCube = findNode(*r.scene, "Cube");
    C3DSceneNode* const readSmall = findNode(*r.scene, "Small");
    ASSERT_TRUE(readGroup && readCube && readSmall);
    ASSERT_NE(objectOf<C3DObject>(readSmall), nullptr);
    // The writer gives a mesh without UVs one origin UV so that its indexes have an entry; that
    // filler must not come back as a UV channel.
    EXPECT_EQ(globalUVs(objectOf<C3DObject>(readSmall)), nullptr);
    EXPECT_NE(objectOf<C3DGroup>(readGroup), nullptr);
    EXPECT_EQ(C3DScene::GetParent(readCube), readGroup);
    // The cube's placement is relative to its group again.
    C4x4TMatrix<float> world;
    readCube->GetNodeTM(0, world, true);
    C4x4TMatrix<float> expected;
    // Asks the source cube the same question, so the check covers both steps: writing the absolute
    // position and, on reading, multiplying by the inverse of the group's. That arithmetic rounds,
    // hence the tolerance.
    cube->GetNodeTM(0, expected, true);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(world.m[row][column], expected.m[row][column], 1e-5);

    C3DGeomObject* const source = cube->GetGeomObject();
    C3DObject* const copy = objectOf<C3DObject>(readCube);
    ASSERT_NE(copy, nullptr);
    // Exact equality holds because the corner order is reversed once on writing and once on
    // reading, which restores the original.
    EXPECT_EQ(facesOf(*copy->GetFaceList()), facesOf(*source->GetFaceList()));
    ASSERT_EQ(copy->GetPointList()->GetCount(), source->GetPointList()->GetCount());
    for (int i = 0; i < copy->GetPointList()->GetCount(); ++i)
        EXPECT_EQ((*copy->GetPointList())[i], (*source->GetPointList())[i]);
    CUVWChannel* const sourceUVs = globalUVs(source);
    CUVWChannel* const readUVs = globalUVs(copy);
    ASSERT_TRUE(sourceUVs && readUVs);
    // UV faces must be turned round together with the point faces; reversing one list alone would
    // put the texture on the wrong corners.
    EXPECT_EQ(facesOf(*readUVs->GetFaceList()), facesOf(*sourceUVs->GetFaceList()));
    for (int i = 0; i < sourceUVs->GetUVWPointList()->GetCount(); ++i) {
        EXPECT_EQ((*readUVs->GetUVWPointList())[i].u, (*sourceUVs->GetUVWPointList())[i].u);
        EXPECT_EQ((*readUVs->GetUVWPointList())[i].v, (*sourceUVs->GetUVWPointList())[i].v);
    }
    C3DMaterial* const readWood = r.scene->GetMaterialByID(faceMaterial(*copy->GetFaceList(), 0));
    C3DMaterial* const readPlain = r.scene->GetMaterialByID(faceMaterial(*copy->GetFaceList(), 5));
    ASSERT_TRUE(readWood && readPlain);
    EXPECT_EQ(readWood->GetDiffuseColor(0, false).red, 255);
    EXPECT_EQ(readPlain->GetDiffuseColor(0, false).blue, 255);
    ASSERT_NE(readWood->GetDiffuseMaps(), nullptr);
    CXTString<char> mapName;
    readWood->GetDiffuseMaps()->GetFileName(mapName);
    EXPECT_EQ(std::string(mapName), "wood.png");
    EXPECT_EQ(readPlain->GetDiffuseMaps(), nullptr);

    // An outside reader sees the same geometry: 12 quads, vertices counted
    // per corner.
    outside::AssimpReport const report = outside::AssimpInfo(path);
    if (!report.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(report.read);
    EXPECT_EQ(report.meshes, 3u);  // one per material of each mesh
    EXPECT_EQ(report.faces, 12u);
    EXPECT_EQ(report.vertices, 48u);
}

// The smoothing angle is a material's in the file, and reading puts it on
// the material: written again, a mesh without an angle of its own carries
// its material's, where it used to take the scene's 30 degrees (a faceted
// material came back smooth, 40 degrees came back 30). An angle the mesh
// has of its own still wins.
TEST_F(TruespaceWriteTest, ReadFileWrittenAgainKeepsItsSmoothingAngles) {
    struct Case {
        char const* node;
        char facet;
        uint8_t angle;
        float objectAngle;  // -1: none of its own
        uint8_t written;
    };
    Case const cases[] = {
        {"Faceted", 'f', 50, -1.0f, 0},
        {"Auto", 'a', 40, -1.0f, 40},
        {"Smooth", 's', 75, -1.0f, 75},
        {"OwnAngle", 'a', 40, 0.5f, 28},  // 0.5 rad is 28.6 degrees
    };
    std::string file = fileHeader();
    uint32_t id = 1;
    for (Case const& c : cases) {
        uint32_t const mesh = id++;
        // Ids alternate, the mesh taking an odd one and its material the even one after it: 1 and
        // 2, 3 and 4, and so on. The parent field ties the pair together.
        file += chunk("PolH", mesh, 0, triangle(c.node), 0, 4) + chunk("Mat1", id++, mesh, mat1(1, c.facet, c.angle));
    }
    std::string const source = folder / "source.cob";
    ReadResult const r = ReadBytes<CTruespaceIo>(source, file + endChunk());
    ASSERT_NE(r.scene, nullptr);
    // The object's angle is set only after reading, since the file has no place for an angle of
    // the mesh itself.
    for (Case const& c : cases)
        if (c.objectAngle != -1.0f)
            objectOf<C3DGeomObject>(findNode(*r.scene, c.node))->SetSmoothAngle(c.objectAngle);

    std::string const path = folder / "again.cob";
    C3DIo io(CFileNameSpec(path.c_str()), 0);
    CTruespaceIo parser(io);
    CSceneExportOptions options;
    ASSERT_TRUE(parser.Save(path.c_str(), r.scene.get(), options));
    std::vector<WrittenChunk> const chunks = chunksOf(readBytes(path));
    // Links chunk ids to node names so that a material can be traced to its node through its
    // parent id. The name starts at byte 4, and byte 2 is the low byte of its length, which is
    // enough for the short names used here.
    std::map<uint32_t, std::string> nodeOfChunk;
    for (WrittenChunk const& written : chunks)
        if (written.type == "PolH")
            nodeOfChunk[written.id] = written.payload.substr(4, uint8_t(written.payload[2]));
    std::map<std::string, int> angles;
    for (WrittenChunk const& written : chunks)
        if (written.type == "Mat1")
            angles[nodeOfChunk[written.parent]] = uint8_t(written.payload[4]);
    for (Case const& c : cases)
        EXPECT_EQ(angles[c.node], int(c.written)) << c.node;
}

// ---- real files -------------------------------------------------------------------------

class TruespaceCorpusTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests below may take the corpus
    // folder as present.
    void SetUp() override {
        if (!std::filesystem::exists(std::string(TRELMOR_CORPUS_DIR) + "/cob"))
            GTEST_SKIP() << "no corpus";
    }
    static std::string path(char const* file) { return std::string(TRELMOR_CORPUS_DIR) + "/cob/" + file; }
};

TEST_F(TruespaceCorpusTest, Molecule) {
    ReadResult const r = readPath(path("molecule.cob"));
    ASSERT_NE(r.scene, nullptr);
    C3DSceneNode* const nitrogen = findNode(*r.scene, "Nitrogen");
    ASSERT_NE(nitrogen, nullptr);
    EXPECT_NE(objectOf<C3DGroup>(nitrogen), nullptr);
    std::vector<C3DSceneNode*> const spheres = children(nitrogen);
    // Four spheres below one group, each with the same counts. There are more UVs (153) than
    // points (114), so the two lists must be read with their own lengths.
    ASSERT_EQ(spheres.size(), 4u);
    std::vector<unsigned int> materials;
    for (C3DSceneNode* sphere : spheres) {
        EXPECT_EQ(std::string(sphere->GetName()), "Sphere");
        C3DObject* const mesh = objectOf<C3DObject>(sphere);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->GetPointList()->GetCount(), 114);
        EXPECT_EQ(mesh->GetFaceList()->GetSize(), 128);
        CUVWChannel* const uvs = globalUVs(mesh);
        ASSERT_NE(uvs, nullptr);
        EXPECT_EQ(uvs->GetUVWPointList()->GetCount(), 153);
        materials.push_back(faceMaterial(*mesh->GetFaceList(), 0));
    }
    std::vector<std::string> names;
    for (unsigned int position = r.scene->GetFirstMaterial(); position != kHashNoPosition;)
        names.push_back(std::string(r.scene->GetNextMaterial(position)->GetName()));
    int matZero = 0;
    for (std::string const& n : names)
        matZero += n == "Mat 0";
    // Materials are named after their local index, so two with different colours are both "Mat 0".
    // The name cannot serve to tell materials apart.
    EXPECT_EQ(matZero, 2);
    // One blue material and one white one that three spheres share.
    int white = 0, blue = 0;
    for (unsigned int id : materials) {
        C3DMaterial* const material = r.scene->GetMaterialByID(id);
        ASSERT_NE(material, nullptr);
        CRGBColor const color = material->GetDiffuseColor(0, false);
        // Adds a bool as 0 or 1. Counting over the spheres, not over the material table, gives 3
        // for the white material although the scene holds it once.
        white += color.red == 255 && color.green == 255 && color.blue == 255;
        blue += color.red < 128 && color.blue > 128;
    }
    EXPECT_EQ(white, 3);
    EXPECT_EQ(blue, 1);
}

// Real ASCII files must end like the 'A' header made by hand above: no scene, and no error that
// would report the file as damaged.
TEST_F(TruespaceCorpusTest, AsciiFilesAreLeftToAnotherParser) {
    for (char const* file : {"molecule_ascii.cob", "spider_4_3_ascii.cob"}) {
        ReadResult const r = readPath(path(file));
        EXPECT_EQ(r.scene, nullptr) << file;
        EXPECT_EQ(r.error, kIoSuccess) << file;
    }
}

// A save refused memory at any block fails whole: the target as it was, no
// temporary file, the scene as it was and no block kept.
TEST(TruespaceRefusedWrite, RefusedMemoryLeavesTargetAndSceneAsTheyWere) {
    // A local object, so the module stays loaded until the sweep below has finished. The helper
    // gets just a file name and no parser type, unlike the sweeps of the reading tests.
    format_testing::LoadedFormatModule const module;
    refusal_testing::ExpectRefusedSavesLeaveAllAsItWas("swept.cob");
}

}  // namespace
}  // namespace kelvane
