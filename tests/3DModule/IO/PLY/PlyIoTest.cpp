// PLY writing: the exact bytes of a single triangle, the forced axis swap,
// faces that keep their corner counts or are fan-split to fit the one-byte
// counts, texture comments and numbers, vertex colours, and what assimp
// reads from our files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/PLY/PlyIo.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "OutsideReader.h"
#include "3DModule/IO/RefusedSaves.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using format_testing::AddMaterial;
using format_testing::AddMesh;
using format_testing::UseMaterial;
using format_testing::WriteScene;
using mesh_testing::Mesh;

// ---- reading back what we wrote ----------------------------------------------------------

struct PlyFace {
    // Indexes into PlyFile::points, read straight into int32_t because the header declares the
    // list as "uchar int".
    std::vector<int32_t> corners;
    uint8_t rgb[3] = {};
    // Flat u, v pairs, so corner k owns entries 2k and 2k + 1 and a triangle has six floats. Empty
    // when the header declares no texnumber.
    std::vector<float> texcoords;
    // Stays -1 unless the header declares the property; otherwise it is an index into the
    // TextureFile comments in header order.
    int32_t texnumber = -1;
};
struct PlyFile {
    std::vector<std::string> header;  // the lines, without their line feeds
    std::vector<std::array<float, 3>> points;
    // Either empty or exactly as long as points, since Parse fills both in the same loop.
    std::vector<std::array<uint8_t, 3>> pointColors;
    std::vector<PlyFace> faces;
    size_t unread = 0;  // bytes left after the last face
};

// Compares the whole line, so a name that merely contains the wanted text does not count as a
// match.
bool HasLine(PlyFile const& file, std::string const& line) {
    for (std::string const& l : file.header)
        if (l == line)
            return true;
    return false;
}

// Parses the layouts our writer makes (asserting on anything else).
PlyFile Parse(std::string const& bytes) {
    PlyFile file;
    // The first match ends the header, so the search must include the line feed: a file name such
    // as "x_end_header_.ply" in a comment then does not stop it early.
    size_t const end = bytes.find("end_header\n");
    EXPECT_NE(end, std::string::npos);
    // "end_header" has 10 characters, so the cut keeps that line but not its line feed.
    std::istringstream lines(bytes.substr(0, end + 10));
    size_t vertices = 0, faces = 0;
    for (std::string line; std::getline(lines, line);) {
        file.header.push_back(line);
        // A line that does not match the literal text leaves the counter as it was, so both
        // patterns can be tried on every line and a missing element counts as 0.
        std::sscanf(line.c_str(), "element vertex %zu", &vertices);
        std::sscanf(line.c_str(), "element face %zu", &faces);
    }
    // Faces declare "property uchar red" as well, so only a red that directly follows z belongs to
    // the vertices. When the pair is absent, find gives npos, which is never below end.
    bool const colored = bytes.find("property float z\nproperty uchar red\n") < end;
    bool const textured = HasLine(file, "property int texnumber");
    // The 11th character is the line feed after end_header; the binary data starts right behind
    // it.
    size_t at = end + 11;
    // Copies the next size bytes and moves on. When too few are left it records a failure and
    // changes neither the output nor the position, so callers keep their zeroed values. The raw
    // copy into floats and ints expects a little-endian host, like the file format itself.
    auto take = [&](void* out, size_t size) {
        if (at + size > bytes.size()) {
            ADD_FAILURE() << "short file";
            return;
        }
        std::memcpy(out, bytes.data() + at, size);
        at += size;
    };
    for (size_t v = 0; v < vertices; ++v) {
        std::array<float, 3> p{};
        // A point is three packed floats, 12 bytes; its colour, if declared, adds three more bytes
        // before the next point begins.
        take(p.data(), 12);
        file.points.push_back(p);
        if (colored) {
            std::array<uint8_t, 3> c{};
            take(c.data(), 3);
            file.pointColors.push_back(c);
        }
    }
    // Stops when the bytes run out, so a file with fewer records than its header promises gives a
    // short faces vector. Tests therefore compare faces.size() with the expected number before
    // they index it.
    for (size_t f = 0; f < faces && at < bytes.size(); ++f) {
        PlyFace face;
        // Used for both lists of a record. In the first it counts corners, in the second floats,
        // so a textured triangle reads 3 and later 6.
        uint8_t count = 0;
        take(&count, 1);
        face.corners.resize(count);
        // The fields must be taken in file order, since each record's length depends on its own
        // counts: 1 + 4 * 3 + 3 = 16 bytes for an untextured triangle.
        take(face.corners.data(), 4u * count);
        take(face.rgb, 3);
        if (textured) {
            take(&count, 1);
            face.texcoords.resize(count);
            take(face.texcoords.data(), 4u * count);
            take(&face.texnumber, 4);
        }
        file.faces.push_back(face);
    }
    // Zero only if the records fill the file exactly, which catches stray or missing bytes that
    // the counts alone would not show.
    file.unread = bytes.size() - at;
    return file;
}

// ---- fixtures ----------------------------------------------------------------------------

Mesh Polygon(int corners) {
    Mesh mesh;
    mesh.faces.emplace_back();
    for (int i = 0; i < corners; ++i) {
        double const a = 6.283185307179586 * i / corners;
        mesh.points.emplace_back(float(std::cos(a)), float(std::sin(a)), 0.0f);
        mesh.faces.back().push_back(i);
    }
    return mesh;
}

// A UVW channel made global on the object: value i = (i / 10, i / 100),
// face f using the values of its corners' points.
void AddUVs(C3DGeomObject* object, int faces = -1) {
    CUVWChannel* const channel = format_testing::AddPointUVs(
        object, [](int i) { return CUVWPoint(i / 10.0f, i / 100.0f, 0.0f); }, faces);
    object->SetGlobalUVWChannel(channel->GetChannelID());
}

constexpr auto ObjectOf = format_testing::objectOf<C3DGeomObject>;

class PlyIoTest : public ::testing::Test {
protected:
    PlyFile WriteAndParse(C3DScene& scene, char const* name) {
        // gtest builds a new fixture object for each test, so files written here are not shared
        // between tests.
        std::string const path = folder / name;
        auto const written = WriteScene<CPlyIo>(scene, path);
        // Does not stop the test on a failed save, because ASSERT macros cannot be used in a
        // function that returns a value; the error code goes into the message.
        EXPECT_TRUE(written.saved) << written.error;
        return Parse(readBytes(path));
    }
    ScratchFolder folder;
};

// assimp reads the file with the given number of faces (all triangles here,
// so that its own triangulation keeps the count).
void ExpectAssimpReadsFaces(std::string const& path, unsigned int faces) {
    outside::AssimpReport const assimp = outside::AssimpInfo(path);
    // Without assimp the check passes silently, so the byte-level checks of the calling test still
    // count.
    if (!assimp.installed)
        return;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(assimp.read) << assimp.output;
    EXPECT_EQ(assimp.faces, faces);
}

// ---- golden bytes ------------------------------------------------------------------------

TEST_F(PlyIoTest, SingleTriangleBytes) {
    C3DScene scene;
    Mesh triangle;
    triangle.points = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    triangle.faces = {{0, 1, 2}};
    AddMesh(scene, nullptr, "tri", triangle);
    std::string const path = folder / "tri.ply";
    ASSERT_TRUE(WriteScene<CPlyIo>(scene, path).saved);
    std::string const header =
        "ply\n"
        "format binary_little_endian 1.0\n"
        "comment generated by Scenoria (https://trelmor.invalid/)\n"
        "comment original filename tri.ply\n"
        "element vertex 3\n"
        "property float x\nproperty float y\nproperty float z\n"
        "element face 1\n"
        "property list uchar int vertex_index\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "end_header\n";
    float const vertices[9] = {1, 3, -2, 4, 6, -5, 7, 9, -8};  // (x, y, z) written (x, z, -y)
    // Spelled out as bytes, so no struct padding can slip in: 1 count, three 4-byte little-endian
    // indexes and 3 colour bytes make 16.
    uint8_t const face[16] = {
        3,           // corner count
        0, 0, 0, 0,  // corner 0
        1, 0, 0, 0,  // corner 1
        2, 0, 0, 0,  // corner 2
        192, 192, 192,  // no material: grey
    };
    std::string expected = header;
    expected.append(reinterpret_cast<char const*>(vertices), sizeof vertices);
    expected.append(reinterpret_cast<char const*>(face), sizeof face);
    EXPECT_EQ(readBytes(path), expected);
}

TEST_F(PlyIoTest, FacesKeepTheirCornersOrAreFanSplitToFit) {
    struct Row {
        int corners;
        bool uvs;
        std::vector<size_t> records;  // corner counts of the records
    };
    // Each further record of a fan repeats corner 0 and the last corner before it, so the counts
    // add up to corners + 2 per split: 255 + 47 = 300 + 2 and 127 + 75 = 200 + 2. With UVs the
    // limit is 127, since 128 corners would need 256 floats and the one-byte count ends at 255.
    Row const rows[] = {
        {4, false, {4}},         // a quad stays a quad
        {255, false, {255}},     // the largest count
        {300, false, {255, 47}},
        {127, true, {127}},      // two floats per corner: 254
        {200, true, {127, 75}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::to_string(row.corners) + (row.uvs ? " with UVs" : ""));
        C3DScene scene;
        C3DSceneNode* const node = AddMesh(scene, nullptr, "poly", Polygon(row.corners));
        if (row.uvs)
            AddUVs(ObjectOf(node));
        PlyFile const file = WriteAndParse(scene, "poly.ply");
        EXPECT_TRUE(HasLine(file, "element face " + std::to_string(row.records.size())));
        ASSERT_EQ(file.faces.size(), row.records.size());
        EXPECT_EQ(file.unread, 0u);
        // Counts how often each corner turns up over all records. Corners shared by two records
        // are seen more than once, so the check below asks for at least one, which proves that the
        // split lost none.
        std::vector<int> seen(size_t(row.corners), 0);
        for (size_t r = 0; r < row.records.size(); ++r) {
            PlyFace const& face = file.faces[r];
            EXPECT_EQ(face.corners.size(), row.records[r]);
            EXPECT_EQ(face.corners[0], 0);  // the fan turns round corner 0
            for (int32_t c : face.corners)
                ++seen[size_t(c)];
            if (row.uvs) {
                ASSERT_EQ(face.texcoords.size(), 2 * face.corners.size());
                for (size_t k = 0; k < face.corners.size(); ++k) {
                    EXPECT_FLOAT_EQ(face.texcoords[2 * k], face.corners[k] / 10.0f);
                    // The second coordinate is written negated: corner 5 holds (0.5, 0.05) and is
                    // expected as (0.5, -0.05).
                    EXPECT_FLOAT_EQ(face.texcoords[2 * k + 1], -face.corners[k] / 100.0f);
                }
            }
        }
        for (int c = 0; c < row.corners; ++c)
            EXPECT_GE(seen[size_t(c)], 1) << c;
    }
}

TEST_F(PlyIoTest, TextureCommentsFollowFirstUseAndMissingMapsSayMissingfile) {
    C3DScene scene;
    Mesh squares = mesh_testing::Square(2, 1);  // four triangles
    C3DGeomObject* const object = ObjectOf(AddMesh(scene, nullptr, "sq", squares));
    AddUVs(object);
    // The maps below name this channel, so it has to exist and be global before the materials are
    // set up.
    unsigned int const uvID = object->GetGlobalUVWChannel();
    C3DMaterial* const b = AddMaterial(scene, "b", CRGBColor(1, 2, 3));
    b->AddMaterialMap("textures/b.png", uvID, kMapDiffuse, kMapUVW);
    C3DMaterial* const a = AddMaterial(scene, "a", CRGBColor(4, 5, 6));
    a->AddMaterialMap("/abs/maps/a.png", uvID, kMapDiffuse, kMapUVW);
    C3DMaterial* const plain = AddMaterial(scene, "plain", CRGBColor(7, 8, 9));
    // Used in the order a, b, plain, whatever the table's order.
    UseMaterial(object, a->GetMaterialID(), 0, 1);
    // The last two arguments are a first face and an end that is not included: a gets face 0, b
    // face 1, plain faces 2 and 3.
    UseMaterial(object, b->GetMaterialID(), 1, 2);
    UseMaterial(object, plain->GetMaterialID(), 2, 4);
    PlyFile const file = WriteAndParse(scene, "tex.ply");
    std::vector<std::string> comments;
    // The prefix is 20 characters long with its trailing space, so what remains is the bare map
    // name.
    for (std::string const& line : file.header)
        if (line.rfind("comment TextureFile ", 0) == 0)
            comments.push_back(line.substr(20));
    ASSERT_EQ(comments.size(), 3u);
    ASSERT_EQ(file.faces.size(), 4u);
    // The preparation may sort the faces by material; numbers follow the
    // order of first use in the file, and each names its material's map.
    int next = 0;
    for (PlyFace const& face : file.faces) {
        EXPECT_EQ(face.texcoords.size(), 6u);
        ASSERT_GE(face.texnumber, 0);
        // A face may repeat an earlier number or introduce the next new one, but not skip ahead:
        // 0, 1, 2, 2 passes and leaves next at 3, while 0, 2 fails here.
        ASSERT_LE(face.texnumber, next);
        next += face.texnumber == next ? 1 : 0;
        std::string const& map = comments[size_t(face.texnumber)];
        // The red component tells the materials apart: 1 is b, 4 is a and 7 is plain, which has no
        // map. The expected names also show that folders are dropped from the map paths.
        EXPECT_EQ(map, face.rgb[0] == 1 ? "b.png" : face.rgb[0] == 4 ? "a.png" : "missingfile") << int(face.rgb[0]);
    }
    EXPECT_EQ(next, 3);
    // Texture lists and numbers after the colours do not hide the faces.
    ExpectAssimpReadsFaces(folder / "tex.ply", 4);
}

TEST_F(PlyIoTest, NamesCannotBreakTheirHeaderLine) {
    C3DScene scene;
    Mesh squares = mesh_testing::Square(1, 1);  // two triangles
    C3DGeomObject* const object = ObjectOf(AddMesh(scene, nullptr, "sq", squares));
    AddUVs(object);
    C3DMaterial* const material = AddMaterial(scene, "m", CRGBColor(1, 2, 3));
    // Holds both a line feed and a carriage return; each is expected to come out as an underscore,
    // after the folder has been removed.
    material->AddMaterialMap("maps/a\nend_header\rb.png", object->GetGlobalUVWChannel(), kMapDiffuse, kMapUVW);
    UseMaterial(object, material->GetMaterialID());
    // The file on disk really has line feeds in its name. Copied raw into the comment, they would
    // form an end_header line of their own and make Parse start the binary data too early, which
    // the point, face and unread checks would show.
    PlyFile const file = WriteAndParse(scene, "x\nend_header\n.ply");
    EXPECT_TRUE(HasLine(file, "comment original filename x_end_header_.ply"));
    EXPECT_TRUE(HasLine(file, "comment TextureFile a_end_header_b.png"));
    ASSERT_EQ(file.points.size(), 4u);
    ASSERT_EQ(file.faces.size(), 2u);
    EXPECT_EQ(file.faces[1].texnumber, 0);
    EXPECT_EQ(file.unread, 0u);
}

TEST_F(PlyIoTest, ShortUVChannelGivesZeroPairs) {
    C3DScene scene;
    C3DGeomObject* const object = ObjectOf(AddMesh(scene, nullptr, "sq", mesh_testing::Square(2, 1)));
    AddUVs(object, 2);  // UVW faces for the first two faces only
    std::string const path = folder / "short.ply";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CPlyIo parser(io);
    CSceneExportOptions options;
    ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));  // written as it is, without preparation
    PlyFile const file = Parse(readBytes(path));
    ASSERT_EQ(file.faces.size(), 4u);
    // Index 2 is the u of the second corner. Face 1 is the last one with UVW values, so this
    // guards the edge of the covered range.
    EXPECT_FLOAT_EQ(file.faces[1].texcoords[2], file.faces[1].corners[1] / 10.0f);
    // The list keeps its full six floats even without a UVW face, so the record length stays the
    // same for all triangles.
    EXPECT_EQ(file.faces[3].texcoords, std::vector<float>(6, 0.0f));
}

TEST_F(PlyIoTest, VertexColoursAndWhiteForPointsWithoutOne) {
    C3DScene scene;
    Mesh mesh = mesh_testing::Square(1, 1);  // points 0..3
    mesh.points.emplace_back(5.0f, 5.0f, 5.0f);  // a point no face uses
    C3DGeomObject* const object = ObjectOf(AddMesh(scene, nullptr, "c", mesh));
    CVCChannel* const colors = new CVCChannel;
    // Two colours for five points: colours are looked up through the channel's own faces, not by
    // point index.
    colors->GetVCPointList()->SetSize(2, false, -1);
    (*colors->GetVCPointList())[0] = CVCPoint(CRGBColor(10, 20, 30));
    (*colors->GetVCPointList())[1] = CVCPoint(CRGBColor(40, 50, 60));
    colors->GetFaceList()->SetSize(object->GetFaceNbr(), kSetSizeDefault, 3);
    for (int f = 0; f < object->GetFaceNbr(); ++f) {
        // All three corners of a face share one value, so face 0 is wholly (10, 20, 30) and face 1
        // wholly (40, 50, 60).
        int const values[3] = {f % 2, f % 2, f % 2};
        colors->GetFaceList()->SetFaceIndexes(unsigned(f), values, 3);
    }
    object->AddChannel(colors);
    std::string const path = folder / "colors.ply";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CPlyIo parser(io);
    CSceneExportOptions options;
    // Saved directly, without the preparation that WriteScene does, so the loose point and the
    // face order reach the writer as built above.
    ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));
    PlyFile const file = Parse(readBytes(path));
    ASSERT_EQ(file.pointColors.size(), 5u);
    // Taken from the file rather than assumed, so the check does not depend on how Square numbers
    // its corners.
    int const firstCorner = file.faces[0].corners[0];
    EXPECT_EQ(file.pointColors[size_t(firstCorner)], (std::array<uint8_t, 3>{10, 20, 30}));
    // Index 4 is the loose fifth point; with no face leading to a colour it has to be white.
    EXPECT_EQ(file.pointColors[4], (std::array<uint8_t, 3>{255, 255, 255}));
    ExpectAssimpReadsFaces(path, 2);
}

TEST_F(PlyIoTest, RoundTripCountsAndColoursAgreeWithAssimp) {
    C3DScene scene;
    C3DSceneNode* const cube = AddMesh(scene, nullptr, "cube", mesh_testing::Cube());
    C3DSceneNode* const hex = AddMesh(scene, nullptr, "hex", Polygon(6));
    UseMaterial(ObjectOf(cube), AddMaterial(scene, "red", CRGBColor(200, 10, 20))->GetMaterialID());
    UseMaterial(ObjectOf(hex), AddMaterial(scene, "blue", CRGBColor(0, 0, 250))->GetMaterialID());
    std::string const path = folder / "two.ply";
    ASSERT_TRUE(WriteScene<CPlyIo>(scene, path).saved);
    PlyFile const file = Parse(readBytes(path));
    // Both meshes end up in one vertex list: 8 cube points and 6 of the hexagon.
    EXPECT_EQ(file.points.size(), 14u);
    // 12 cube triangles plus the hexagon, which stays a single record.
    ASSERT_EQ(file.faces.size(), 13u);
    int reds = 0;
    for (PlyFace const& face : file.faces)
        reds += face.rgb[0] == 200 && face.rgb[1] == 10 && face.rgb[2] == 20 ? 1 : 0;
    EXPECT_EQ(reds, 12);

    outside::AssimpReport const assimp = outside::AssimpInfo(path);
    // Comes after the checks on our own parse, so those have already run when the rest is skipped.
    if (!assimp.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(assimp.read) << assimp.output;
    EXPECT_EQ(assimp.faces, 13u);
    EXPECT_EQ(assimp.vertices, 14u);
}

TEST_F(PlyIoTest, FileThatCannotBeCreatedOrWritten) {
    C3DScene scene;
    AddMesh(scene, nullptr, "cube", mesh_testing::Cube());
    // The first path has no parent folder, so creating the file fails. The second is a Linux
    // device that opens normally but refuses written data as if the disk were full, so an error
    // that appears only while writing or flushing must be reported too, with the same code.
    for (std::string const& path : {folder / "no/such/x.ply", std::string("/dev/full")}) {
        auto const written = WriteScene<CPlyIo>(scene, path);
        EXPECT_FALSE(written.saved) << path;
        EXPECT_EQ(written.error, kIoCannotOpen) << path;
    }
}

// A save refused its memory at any block fails whole, as RefusedSaves.h
// says, whether it makes a new file or replaces an old one.
TEST_F(PlyIoTest, RefusedMemoryFailsTheSaveWhole) {
    // A named local, so it lives until the check below has finished.
    format_testing::LoadedFormatModule module;
    refusal_testing::ExpectEachRefusedSaveFailsWhole({"saved.ply"});
}

}  // namespace
}  // namespace kelvane
