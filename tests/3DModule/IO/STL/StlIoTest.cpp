// STL reading and writing: the corpus files (binary and ASCII), the small
// cases of the format (the binary length rule, "solid" lines, colour words),
// the attribute words the writer computes, round trips through our reader,
// what admesh and assimp make of the files we write, and files cut at every
// length.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/IO/STL/StlIo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "OutsideReader.h"
#include "3DModule/IO/RefusedSaves.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using format_testing::AddMaterial;
using format_testing::AddMesh;
using format_testing::FirstMesh;
using format_testing::ReadScene;
using format_testing::UseMaterial;
using format_testing::WriteScene;
using mesh_testing::Mesh;

// The folder comes from a macro set at build time. The corpus may be absent, so its files are
// checked for bytes before they are read.
std::string const kCorpus = std::string(TRELMOR_CORPUS_DIR) + "/stl/";

// ---- building files ------------------------------------------------------------------------

using namespace format_testing::little_endian;

// One 50-byte facet: normal (0, 0, 1), vertices (i, 0, 0), (i + 1, 0, 0), (i, 1, 0).
std::string facet(int i, uint16_t attribute) {
    // The normal and the three vertices are twelve floats, 48 bytes, and the attribute word takes
    // the last two. Facet i spans x from i to i + 1, so the x of a first vertex tells which facet
    // a face came from.
    float const x = float(i);
    std::string bytes = f32(0) + f32(0) + f32(1);
    for (float const v : {x, 0.0f, 0.0f, x + 1, 0.0f, 0.0f, x, 1.0f, 0.0f})
        bytes += f32(v);
    return bytes + u16(attribute);
}

// The vector gives both the facet count and each facet's attribute word, so the count always
// matches the data: 84 + 50 x n bytes, 134 for one facet. A test that wants a wrong count has to
// overwrite it afterwards.
std::string binaryFile(std::vector<uint16_t> const& attributes, std::string header = "binary") {
    // The resize pads a short header with zeros and cuts a long one, which keeps the count at byte
    // 80 and the first facet at byte 84.
    header.resize(80, '\0');
    std::string bytes = header + u32(uint32_t(attributes.size()));
    for (size_t i = 0; i < attributes.size(); ++i)
        bytes += facet(int(i), attributes[i]);
    return bytes;
}

// The same triangle and normal as facet(i), so one set of expected values serves both forms. The
// cut case in SmallFilesAndTheirResults searches for the third vertex by its text, so a change of
// spacing or number format here would break it.
std::string asciiFacet(int i) {
    std::string const x = std::to_string(i);
    std::string const x1 = std::to_string(i + 1);
    return "  facet normal 0 0 1\n    outer loop\n      vertex " + x + " 0 0\n      vertex " + x1 +
           " 0 0\n      vertex " + x + " 1 0\n    endloop\n  endfacet\n";
}

// The first line is written as given, even one that is not a "solid" line, so that bad openings
// can be tested. The closing line carries no name.
std::string asciiFile(char const* solidLine, int facets) {
    std::string text = std::string(solidLine) + "\n";
    for (int i = 0; i < facets; ++i)
        text += asciiFacet(i);
    return text + "endsolid\n";
}

// Copies the indexes out so that whole faces can be compared with ==. The face number is not
// checked here: callers pass 0 or a number below the face count.
std::vector<int> cornersOf(C3DGeomObject& object, int face) {
    int count = 0;
    int const* const corners = object.GetFaceList()->GetFaceIndexes(unsigned(face), count);
    return std::vector<int>(corners, corners + count);
}

// The mesh's global vertex colour channel, or null when the mesh names none, which is how a file
// without coloured facets is recognised. The value is an output the call requires and is not used.
CVCChannel* colorsOf(C3DGeomObject& object) {
    float value = 0.0f;
    unsigned int const id = object.GetGlobalVCChannel(value);
    return id == kNewChannelID ? nullptr : static_cast<CVCChannel*>(object.GetChannelByID(id, kChannelVC));
}

// GoogleTest makes a new fixture for each test, so each test has its own folder and file names may
// repeat between tests.
class StlIoTest : public ::testing::Test {
protected:
    // Returns the path so that the call can stand inside the read it feeds. A loop that passes the
    // same name again replaces the file of the previous row.
    std::string Write(char const* name, std::string const& bytes) {
        std::string const path = folder / name;
        writeBytes(path, bytes);
        return path;
    }
    ScratchFolder folder;
};

// ---- reading ---------------------------------------------------------------------------

TEST_F(StlIoTest, CorpusFilesGiveThreePointsPerFacet) {
    struct Row {
        char const* file;
        int facets;
        char const* node;
        std::vector<int> firstFace;
    };
    // In each row the first face is 0, 1, 2 and the point count is three times the facets: the
    // direct read shares no corner between facets.
    Row const rows[] = {
        {"Spider_binary.stl", 1368, "", {0, 1, 2}},
        {"featuretype.STL", 3476, "", {0, 1, 2}},
        {"sphereWithHole.stl", 285, "tinysphere_withhole", {0, 1, 2}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.file);
        std::string const path = kCorpus + row.file;
        // A missing file and an empty one look alike here. The skip leaves the whole test, so the
        // rows after the first missing file are not checked either.
        if (readBytes(path).empty())
            GTEST_SKIP() << "no corpus";
        auto const read = ReadScene<CStlIo>(path);
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* node = nullptr;
        C3DGeomObject* const mesh = FirstMesh(*read.scene, &node);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->GetFaceNbr(), row.facets);
        EXPECT_EQ(mesh->GetPointNbr(), 3 * row.facets);
        EXPECT_EQ(std::string(node->GetName()), row.node);
        EXPECT_EQ(cornersOf(*mesh, 0), row.firstFace);
        CSpecNormalChannel* const normals = mesh->GetChannels()->GetSpecNormalChannel();
        ASSERT_NE(normals, nullptr);
        // Normals are kept one per facet, not one per corner: the 1368 facets of the first file
        // have 4104 points but 1368 normals.
        EXPECT_EQ(normals->GetNormalVectorList()->GetCount(), row.facets);
    }
}

// A text line refused its memory read as the end of the file, so an ASCII
// file of 20 facets read with one block refused came back whole-looking with
// 0 to 19 facets; and a refusal while the mesh was built threw through it and
// left it behind. Each refusal now fails the read with the out-of-memory
// code and frees what was built; none gives a short mesh.
TEST_F(StlIoTest, RefusedMemoryNeverGivesAShortMesh) {
    // The words are 0x801F, 0x83E0, 0 and 0xFC00: full red, full green, no colour and full blue.
    // With the COLOR= header below, the sweep also covers the memory asked for while the colour
    // channel and the header's material are made.
    std::vector<uint16_t> const colored = {0x8000 | 31, 0x8000 | (31 << 5), 0, 0x8000 | (31 << 10)};
    refusal_testing::ExpectEachRefusalFailsWhole<CStlIo>(Write("strip.stl", asciiFile("solid strip", 20)));
    refusal_testing::ExpectEachRefusalFailsWhole<CStlIo>(Write("colored.stl", binaryFile(colored, "COLOR=abcd")));
}

TEST_F(StlIoTest, SmallFilesAndTheirResults) {
    struct Row {
        char const* what;
        std::string bytes;
        bool read;
        int32_t error;  // when not read; kIoSuccess: no code set
        int faces;
        char const* node;
    };
    // One facet's bytes, 134 in all, under a count of 2, which would need 184. Only the count is
    // overwritten, so the length stays that of a one-facet file and the two disagree.
    std::string twoCounted = binaryFile({0});
    std::memcpy(&twoCounted[80], u32(2).data(), 4);
    // Its vertices are (1, 0, 0), (2, 0, 0) and (1, 1, 0), so "vertex 1 1" is found at the third
    // one, and a cut there leaves a facet with two vertices.
    std::string const second = asciiFacet(1);
    std::string const first = asciiFacet(0);
    // The added spaces keep broken text files above the 80-byte limit, so that they fail for their
    // content and not their size. In the row without a complete facet, the first two lines take 36
    // characters, so cutting at 40 stops before any vertex; 8 + 40 + 1 + 60 gives a file of 109
    // bytes.
    Row const rows[] = {
        {"one binary facet in 134 bytes", binaryFile({0}), true, 0, 1, ""},
        {"134 bytes counting 2 are read as text", twoCounted, false, kIoBadData, 0, ""},
        {"shorter than 80 bytes", std::string(79, 'x'), false, kIoCannotOpen, 0, ""},
        {"count 0 leaves the file to another parser", binaryFile({}), false, kIoSuccess, 0, ""},
        {"a solid with a name", asciiFile("solid cube", 12), true, 0, 12, "cube"},
        {"solid alone", asciiFile("solid", 1), true, 0, 1, "Object"},
        {"SOLID in capitals", asciiFile("SOLID part", 2), true, 0, 2, "part"},
        {"no solid line", asciiFile("facets", 2), false, kIoBadData, 0, ""},
        {"no complete facet", "solid x\n" + first.substr(0, 40) + "\n" + std::string(60, ' '), false, kIoBadData, 0, ""},
        {"a cut in the second facet keeps the first",
         "solid x\n" + first + second.substr(0, second.find("vertex 1 1")) + "\n\n\n\n\n\n", true, 0, 1, "x"},
        {"first facet line not facet or normal",
         "solid x\n  loop normal 0 0 1\n" + first.substr(first.find('\n') + 1) + std::string(60, ' '), false,
         kIoBadData, 0, ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const read = ReadScene<CStlIo>(Write("small.stl", row.bytes));
        // Whether a scene came back is settled first, because the error code is compared only for
        // the rows that must fail and the mesh only for those that must succeed.
        ASSERT_EQ(bool(read.scene), row.read) << read.error;
        if (!row.read) {
            EXPECT_EQ(read.error, row.error);
            continue;
        }
        C3DSceneNode* node = nullptr;
        C3DGeomObject* const mesh = FirstMesh(*read.scene, &node);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->GetFaceNbr(), row.faces);
        EXPECT_EQ(std::string(node->GetName()), row.node);
    }
}

// A text file of several solids, each closed by its own "endsolid" line
// (named or not): every solid's facets are read, in file order, into the
// first solid's mesh.
TEST_F(StlIoTest, TextFilesOfSeveralSolidsKeepEveryFacet) {
    struct Row {
        char const* what;
        std::string text;
        std::vector<float> firstX;  // of each face's first corner, the facet's first vertex
    };
    // The facets start at x = 0, 1 and 5, so the list of first corners shows both a lost facet and
    // a changed order. The row that puts b first therefore expects 5, 0, 1.
    std::string const a = asciiFacet(0) + asciiFacet(1);
    std::string const b = asciiFacet(5);
    Row const rows[] = {
        {"named ends", "solid a\n" + a + "endsolid a\nsolid b\n" + b + "endsolid b\n", {0, 1, 5}},
        {"bare ends", "solid a\n" + a + "endsolid\nsolid\n" + b + "endsolid\n", {0, 1, 5}},
        {"an empty solid between", "solid a\n" + b + "endsolid a\nsolid\nendsolid\nSOLID c\n" + a + "ENDSOLID c\n",
         {5, 0, 1}},
        {"text after the last solid", "solid a\n" + a + "endsolid a\n" + std::string(7, '\n') + "trailer\n", {0, 1}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const read = ReadScene<CStlIo>(Write("solids.stl", row.text));
        ASSERT_TRUE(read.scene) << read.error;
        C3DSceneNode* node = nullptr;
        C3DGeomObject* const mesh = FirstMesh(*read.scene, &node);
        ASSERT_NE(mesh, nullptr);
        // The first solid names the node even where later ones are called b or c.
        EXPECT_EQ(std::string(node->GetName()), "a");
        std::vector<float> firstX;
        for (int f = 0; f < mesh->GetFaceNbr(); ++f) {
            std::vector<int> const corners = cornersOf(*mesh, f);
            // Points are numbered on across the solids: the third face uses 6, 7 and 8 even when
            // it comes from the second solid. A count restarted at each solid would fail here.
            EXPECT_EQ(corners, (std::vector<int>{3 * f, 3 * f + 1, 3 * f + 2}));
            // The facet's vertices (x, 0, 0), (x + 1, 0, 0), (x, 1, 0).
            C3DPointList const& points = *mesh->GetPointList();
            EXPECT_EQ(points[3 * f + 1].x, points[3 * f].x + 1);
            EXPECT_EQ(points[3 * f + 2].y, 1.0f);
            firstX.push_back(points[3 * f].x);
        }
        EXPECT_EQ(firstX, row.firstX);
    }
}

// A facet's vertices run counter-clockwise around its normal in both forms:
// the faces read keep that order, so that they face where their normals do.
TEST_F(StlIoTest, BothFormsFaceWhereTheFacetNormalsPoint) {
    struct Row {
        char const* what;
        std::string bytes;
    };
    // Both files hold the triangles of facet(0) and facet(1), so the same corner indexes and the
    // same direction are expected from either form.
    Row const rows[] = {
        {"binary", binaryFile({0, 0})},
        {"text", asciiFile("solid", 2)},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const read = ReadScene<CStlIo>(Write("facing.stl", row.bytes));
        ASSERT_TRUE(read.scene) << read.error;
        C3DGeomObject* const mesh = FirstMesh(*read.scene);
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->GetFaceNbr(), 2);
        C3DPointList const& points = *mesh->GetPointList();
        for (int f = 0; f < 2; ++f) {
            std::vector<int> const corners = cornersOf(*mesh, f);
            EXPECT_EQ(corners, (std::vector<int>{3 * f, 3 * f + 1, 3 * f + 2}));
            // The winding's normal, z of (b - a) x (c - a), along the facet's (0, 0, 1).
            C3DTPoint<float> const a = points[corners[0]], b = points[corners[1]], c = points[corners[2]];
            // For the first facet, a = (0, 0), b = (1, 0) and c = (0, 1) give 1 x 1 - 0 x 0 = 1.
            // With two corners swapped the result would be -1.
            EXPECT_GT((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x), 0.0f);
        }
    }
}

TEST_F(StlIoTest, ColourWordsBecomeAVertexColourChannel) {
    // Red 31 with bit 15; no bit 15; blue 31 and green 1.
    auto const read = ReadScene<CStlIo>(Write("colours.stl", binaryFile({0x801F, 0x001F, 0xFC20})));
    ASSERT_TRUE(read.scene);
    C3DGeomObject* const mesh = FirstMesh(*read.scene);
    CVCChannel* const colors = colorsOf(*mesh);
    ASSERT_NE(colors, nullptr);
    // Three facets but two colours: the facet whose word lacks bit 15 adds no entry to the list.
    ASSERT_EQ(colors->GetVCPointList()->GetCount(), 2);
    // A five-bit field is read back times 8, so 31 becomes 248 and 1 becomes 8. Red is in the
    // lowest five bits, green in the next five and blue above them.
    EXPECT_EQ((*colors->GetVCPointList())[0].color, CRGBColor(248, 0, 0));
    EXPECT_EQ((*colors->GetVCPointList())[1].color, CRGBColor(0, 8, 248));
    CFaceList const& faces = *colors->GetFaceList();
    EXPECT_EQ(faces.GetFaceFlags(0) & kFaceDegenerate, 0u);
    EXPECT_NE(faces.GetFaceFlags(1) & kFaceDegenerate, 0u);  // the facet without colour
    int count = 0;
    // The third facet points at entry 1, not 2, because the facet without colour took no place in
    // the list. Code that indexes colours by face number would read the wrong entry.
    EXPECT_EQ(faces.GetFaceIndexes(2, count)[0], 1);

    // The first word has its red bits set but not bit 15, so it still counts as no colour. With no
    // coloured facet at all the mesh gets no colour channel, rather than an empty one.
    auto const plain = ReadScene<CStlIo>(Write("plain.stl", binaryFile({0x001F, 0})));
    ASSERT_TRUE(plain.scene);
    EXPECT_EQ(colorsOf(*FirstMesh(*plain.scene)), nullptr);
}

TEST_F(StlIoTest, HeaderColourIsReadInsideTheHeaderOnly) {
    std::string header = "COLOR=";
    // Four bytes follow the marker, and the expected colour is made of the last three: 0x10 does
    // not appear in it.
    header += std::string("\x10\x20\x30\x40", 4);
    auto const read = ReadScene<CStlIo>(Write("header.stl", binaryFile({0}, header)));
    ASSERT_TRUE(read.scene);
    C3DMaterial const* const material = read.scene->GetMaterialByName("COLOR");
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->GetDiffuseColor(0, false), CRGBColor(0x20, 0x30, 0x40));
    EXPECT_EQ(FirstMesh(*read.scene)->GetFaceList()->GetFrontMaterial(0), material->GetMaterialID());

    // The marker at the header's end would have its bytes past it.
    std::string late(74, 'x');
    // 74 + 6 = 80, so the marker ends exactly with the header. The four bytes after it are the
    // facet count, 1, 0, 0, 0, which must not be taken for a colour.
    late += "COLOR=";
    auto const cut = ReadScene<CStlIo>(Write("late.stl", binaryFile({0}, late)));
    ASSERT_TRUE(cut.scene);
    EXPECT_EQ(cut.scene->GetMaterialByName("COLOR"), nullptr);
}

// ---- writing -----------------------------------------------------------------------------

Mesh ThreeTriangles() {
    Mesh mesh;
    for (int i = 0; i < 5; ++i)
        mesh.points.emplace_back(float(i), float(i % 2), 0.0f);
    // The points zigzag between y = 0 and y = 1, so the middle triangle names 3 before 2 to turn
    // the same way as its neighbours. All three face down the z axis.
    mesh.faces = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}};
    return mesh;
}

// Skips the 84 bytes of header and count, the facets before, and 48 bytes of floats: the word of
// facet 2 is at 84 + 100 + 48 = 232. Nothing is checked against the end of the bytes, so callers
// assert the file's size first. The copy avoids reading a word through a pointer that may not be
// aligned.
uint16_t AttributeAt(std::string const& bytes, int facet) {
    uint16_t word = 0;
    std::memcpy(&word, bytes.data() + 84 + 50 * facet + 48, 2);
    return word;
}

TEST_F(StlIoTest, AttributeWordsFromColoursMaterialsOrGrey) {
    C3DScene scene;
    C3DGeomObject* const mesh =
        static_cast<C3DGeomObject*>(AddMesh(scene, nullptr, "m", ThreeTriangles())->GetBaseObject());
    // Face 0 red by material; face 1 white vertex colours; face 2 neither.
    UseMaterial(mesh, AddMaterial(scene, "red", CRGBColor(255, 0, 0))->GetMaterialID(), 0, 1);
    // Material IDs start at 0, the ID a new face has: face 2 names none.
    UseMaterial(mesh, kNoObjectID, 2, 3);
    CVCChannel* const colors = new CVCChannel;
    colors->GetVCPointList()->SetSize(1, false, -1);
    (*colors->GetVCPointList())[0] = CVCPoint(CRGBColor(255, 255, 255));
    // The colour faces take their layout from the mesh's, all flagged as having no colour. Only
    // face 1 then gets indexes and loses the flag, so faces 0 and 2 must find their colour
    // elsewhere.
    colors->GetFaceList()->SetSizeAndFlags(*mesh->GetFaceList(), kFaceDegenerate);
    // All three corners share the single colour point, number 0.
    int const white[3] = {0, 0, 0};
    colors->GetFaceList()->SetFaceIndexes(1, white, 3);
    colors->GetFaceList()->SetFacesFlags(1, 2, kFaceDegenerate, false);
    mesh->AddChannel(colors);
    mesh->SetGlobalVCChannel(colors->GetChannelID(), 1.0f);

    std::string const path = folder / "words.stl";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CStlIo parser(io);
    CSceneExportOptions options;
    ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));
    std::string const bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 84u + 3 * 50);
    EXPECT_EQ(bytes.substr(0, 19), "Created by Scenoria");
    // 255 gives a full field of 31, here in the lowest five bits, and bit 15 marks the word as a
    // colour: 0x8000 + 0x1F.
    EXPECT_EQ(AttributeAt(bytes, 0), 0x801F);
    EXPECT_EQ(AttributeAt(bytes, 1), 0xFFFF);
    EXPECT_EQ(AttributeAt(bytes, 2), 0xDEF7);  // 192 / 255 x 31 = 23 per field
}

// Each face's word is the average of its corners' colours taken to 0..1,
// times 31 and truncated.
TEST_F(StlIoTest, VertexColoursAreAveragedIntoTheirWords) {
    struct Row {
        char const* what;
        CRGBColor corners[3];
        uint16_t word;
    };
    // The fields are packed as red + 32 x green + 1024 x blue + 0x8000, so 15, 7 and 0 give
    // 0x80EF. Black still has bit 15, which sets it apart from a facet without colour. Truncation
    // shows in the last row: 40 is what a field of 5 reads back as, and 40 / 255 x 31 = 4.86 is
    // written as 4.
    Row const rows[] = {
        {"one mid colour", {{128, 64, 0}, {128, 64, 0}, {128, 64, 0}}, 0x80EF},  // 15, 7, 0
        {"three primaries", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, 0xA94A},   // 85 / 255 x 31 = 10 each
        {"black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0x8000},
        {"read back from a word", {{40, 152, 64}, {40, 152, 64}, {40, 152, 64}}, 0x9E44},  // 4, 18, 7
    };
    int const count = int(std::size(rows));
    Mesh strip;
    // A strip in which face i uses points i, i + 1 and i + 2, so four faces need six points.
    for (int i = 0; i < count + 2; ++i)
        strip.points.emplace_back(float(i), float(i % 2), 0.0f);
    for (int i = 0; i < count; ++i)
        strip.faces.push_back({i, i + 1, i + 2});
    C3DScene scene;
    C3DGeomObject* const mesh = static_cast<C3DGeomObject*>(AddMesh(scene, nullptr, "m", strip)->GetBaseObject());
    CVCChannel* const colors = new CVCChannel;
    // Each face has three colour points of its own although the mesh shares its points between
    // faces; otherwise one row's colours would enter the average of the next.
    colors->GetVCPointList()->SetSize(3 * count, false, -1);
    colors->GetFaceList()->SetSize(count, kSetSizeDefault, 3);
    for (int f = 0; f < count; ++f) {
        int const corners[3] = {3 * f, 3 * f + 1, 3 * f + 2};
        for (int c = 0; c < 3; ++c)
            (*colors->GetVCPointList())[corners[c]] = CVCPoint(rows[f].corners[c]);
        colors->GetFaceList()->SetFaceIndexes(unsigned(f), corners, 3);
    }
    mesh->AddChannel(colors);
    mesh->SetGlobalVCChannel(colors->GetChannelID(), 1.0f);

    std::string const path = folder / "colours.stl";
    ASSERT_TRUE(format_testing::SaveAsIs<CStlIo>(scene, path).saved);
    std::string const bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 84u + 50u * unsigned(count));
    for (int f = 0; f < count; ++f)
        EXPECT_EQ(AttributeAt(bytes, f), rows[f].word) << rows[f].what;
}

TEST_F(StlIoTest, RoundTripKeepsTrianglesNormalsAndFiveBitColours) {
    C3DScene scene;
    C3DSceneNode* const left = AddMesh(scene, nullptr, "left", ThreeTriangles());
    C3DSceneNode* const cube = AddMesh(scene, nullptr, "right", mesh_testing::Cube(3.0f));
    UseMaterial(static_cast<C3DGeomObject*>(left->GetBaseObject()),
                AddMaterial(scene, "grey", CRGBColor(192, 192, 192))->GetMaterialID());
    UseMaterial(static_cast<C3DGeomObject*>(cube->GetBaseObject()),
                AddMaterial(scene, "teal", CRGBColor(20, 200, 140))->GetMaterialID());
    std::string const path = folder / "both.stl";
    auto const written = WriteScene<CStlIo>(scene, path);
    ASSERT_TRUE(written.saved) << written.error;
    // The two meshes are concatenated into one facet list.
    EXPECT_EQ(readBytes(path).size(), 84u + 15 * 50);

    auto const read = ReadScene<CStlIo>(path);
    ASSERT_TRUE(read.scene);
    C3DGeomObject* const mesh = FirstMesh(*read.scene);
    ASSERT_EQ(mesh->GetFaceNbr(), 15);
    CVCChannel* const colors = colorsOf(*mesh);
    ASSERT_NE(colors, nullptr);
    int greys = 0, teals = 0;
    // The list holds one entry per coloured facet, so counting entries of each colour counts the
    // facets that kept it.
    for (int i = 0; i < colors->GetVCPointList()->GetCount(); ++i) {
        CRGBColor const c = (*colors->GetVCPointList())[i].color;
        greys += c == CRGBColor(184, 184, 184) ? 1 : 0;  // 23 x 8
        // 20, 200 and 140 scale to 2.43, 24.3 and 17.02, are truncated to 2, 24 and 17, and come
        // back as 16, 192 and 136.
        teals += c == CRGBColor(16, 192, 136) ? 1 : 0;   // 2, 24, 17 x 8
    }
    EXPECT_EQ(greys, 3);
    EXPECT_EQ(teals, 12);
    // Corners keep their order: each face's normal agrees with its winding.
    CSpecNormalChannel* const normals = mesh->GetChannels()->GetSpecNormalChannel();
    C3DPointList const& p = *mesh->GetPointList();
    for (int f = 0; f < mesh->GetFaceNbr(); ++f) {
        std::vector<int> const c = cornersOf(*mesh, f);
        // The two edges leaving the first corner. Their cross product points to the side from
        // which the corners run counter-clockwise, so a positive dot product with the stored
        // normal means that both agree. Its length is not compared.
        C3DTVector<float> const a(p[c[1]].x - p[c[0]].x, p[c[1]].y - p[c[0]].y, p[c[1]].z - p[c[0]].z);
        C3DTVector<float> const b(p[c[2]].x - p[c[0]].x, p[c[2]].y - p[c[0]].y, p[c[2]].z - p[c[0]].z);
        C3DTVector<float> const cross(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
        C3DTVector<float> const& n = (*normals->GetNormalVectorList())[f];
        EXPECT_GT(cross.x * n.x + cross.y * n.y + cross.z * n.z, 0.0f) << f;
    }
}

// Reading welds the facets' corners back into points: one vertex far from
// the rest, which once made the weld's cells so large that the plane read
// back with no point at all, leaves every other point apart.
TEST_F(StlIoTest, RoundTripWithOneFarVertexKeepsEveryPoint) {
    format_testing::LoadedFormatModule module;
    // The first value raises nothing and is the plain case to compare with. The file stores 150
    // corners for 50 facets, and these must weld to 36 points at every height.
    for (float const far : {0.0f, 1e8f, 1e10f, 1e20f}) {
        format_testing::LiftedPlane const back = format_testing::RoundTripOfALiftedPlane(folder / "far.stl", far);
        EXPECT_EQ(back.points, 36) << far;
        EXPECT_EQ(back.faces, 50) << far;
        // Compared exactly: the far coordinate has to come back as the same float, with no
        // rounding from the weld.
        EXPECT_EQ(back.highest, far);
    }
}

// Writing triangulates: the quads beside one far vertex of a closed sphere
// of quads lost their triangles (166 facets of 168 with point 5 far out, 164
// with point 39), leaving holes.
TEST_F(StlIoTest, SphereWithOneFarVertexKeepsEveryFacet) {
    format_testing::LoadedFormatModule module;
    struct Row {
        int point;
        float x;
    } const rows[] = {{5, 1e8f}, {39, 1e8f}, {5, 1e20f}, {39, 1e20f}};
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << "point " << row.point << " at x = " << row.x);
        // The counts expected below follow from the shape: 7 rings of 12 points and 2 poles make
        // 86 points; 24 triangles at the poles and 6 bands of 12 quads, two triangles each, make
        // 168.
        Mesh sphere = mesh_testing::PolarSphere(8, 12);
        // Only a coordinate moves. The faces stay as they were, so neither count may change
        // however far the point goes.
        sphere.points[size_t(row.point)].x = row.x;
        C3DScene scene;
        AddMesh(scene, nullptr, "sphere", sphere);
        std::string const path = folder / "sphere.stl";
        ASSERT_TRUE(C3DIo(CFileNameSpec(path.c_str()), kFileParserSilent).Save(&scene, nullptr));
        // The size is checked before the file is read, so that a facet lost in writing can be told
        // from one lost in reading: 168 facets take 8484 bytes.
        EXPECT_EQ(readBytes(path).size(), 84u + 168 * 50);
        format_testing::ReadResult const read = format_testing::ReadThroughManager(path, 0);
        C3DGeomObject* const mesh = read.scene ? FirstMesh(*read.scene) : nullptr;
        ASSERT_NE(mesh, nullptr);
        // The 504 corners in the file must weld back to the points of the closed sphere, with the
        // far one still its own point.
        EXPECT_EQ(mesh->GetPointNbr(), 86);
        EXPECT_EQ(mesh->GetFaceNbr(), 168);
    }
}

TEST_F(StlIoTest, OutsideReadersReadWhatWeWrite) {
    C3DScene scene;
    AddMesh(scene, nullptr, "cube", mesh_testing::Cube());
    AddMesh(scene, nullptr, "tris", ThreeTriangles());
    std::string const path = folder / "outside.stl";
    ASSERT_TRUE(WriteScene<CStlIo>(scene, path).saved);

    outside::AdmeshReport const admesh = outside::AdmeshInfo(path);
    // Without admesh the test goes on, so that assimp can still check the file. Without assimp it
    // ends as skipped, which is why that check comes last.
    if (!admesh.installed) {
        std::printf("admesh is not installed: its check is left out\n");
    } else {
        ASSERT_TRUE(admesh.read) << admesh.output;
        EXPECT_TRUE(admesh.binary);
        EXPECT_EQ(admesh.facets, 15u);
        EXPECT_EQ(admesh.header.substr(0, 19), "Created by Scenoria");
    }
    outside::AssimpReport const assimp = outside::AssimpInfo(path);
    if (!assimp.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(assimp.read) << assimp.output;
    EXPECT_EQ(assimp.faces, 15u);
    // Assimp reports three vertices for each of the 15 facets, none shared.
    EXPECT_EQ(assimp.vertices, 45u);
}

TEST_F(StlIoTest, WriteFailuresAreReported) {
    C3DScene scene;
    AddMesh(scene, nullptr, "cube", mesh_testing::Cube());
    auto const missing = WriteScene<CStlIo>(scene, folder / "no/such/folder.stl");
    EXPECT_FALSE(missing.saved);
    EXPECT_EQ(missing.error, kIoCannotOpen);
    // A full device: opening works, the write at close does not.
    if (::access("/dev/full", W_OK) == 0) {
        auto const full = WriteScene<CStlIo>(scene, "/dev/full");
        EXPECT_FALSE(full.saved);
        // A write that fails after a successful open is reported under the same code as a file
        // that could not be opened.
        EXPECT_EQ(full.error, kIoCannotOpen);
    }
}

// ---- cut files ------------------------------------------------------------------------------

TEST_F(StlIoTest, EveryCutGivesAnErrorOrTheFacetsBeforeIt) {
    struct Row {
        char const* what;
        std::string bytes;
        std::vector<size_t> facetEnds;  // where each facet is complete
    };
    std::string const ascii = asciiFile("solid cut", 3);
    // A text facet counts as complete from the start of its "endloop" line, since its three
    // vertices have been given by then. A cut inside "endloop" or "endfacet" may therefore still
    // yield that facet.
    std::vector<size_t> asciiEnds;
    for (size_t at = ascii.find("endloop"); at != std::string::npos; at = ascii.find("endloop", at + 1))
        asciiEnds.push_back(at);
    std::string const binary = binaryFile({0x801F, 0, 0xFFFF});
    Row const rows[] = {
        {"binary", binary, {binary.size()}},  // a shorter file is not binary
        {"ascii", ascii, asciiEnds},
    };
    for (Row const& row : rows) {
        // Runs from an empty file to the whole one, both included: the 234 bytes of the binary
        // file make 235 reads.
        for (size_t length = 0; length <= row.bytes.size(); ++length) {
            SCOPED_TRACE(std::string(row.what) + " cut at " + std::to_string(length));
            auto const read = ReadScene<CStlIo>(Write("cut.stl", row.bytes.substr(0, length)));
            if (!read.scene) {
                EXPECT_TRUE(read.error == kIoCannotOpen || read.error == kIoBadData) << read.error;
                continue;
            }
            int complete = 0;
            for (size_t end : row.facetEnds)
                complete += end <= length ? 1 : 0;
            C3DGeomObject* const mesh = FirstMesh(*read.scene);
            ASSERT_NE(mesh, nullptr);
            EXPECT_GE(mesh->GetFaceNbr(), 1);
            // The count is only an upper bound for text: a reader may drop a facet at the cut but
            // must not invent one. The binary row is bounded by its three facets directly.
            EXPECT_LE(mesh->GetFaceNbr(), row.what[0] == 'b' ? 3 : complete);
        }
    }
}

// A save refused its memory at any block fails whole, as RefusedSaves.h
// says, whether it makes a new file or replaces an old one.
TEST_F(StlIoTest, RefusedMemoryFailsTheSaveWhole) {
    format_testing::LoadedFormatModule module;
    // The list names one file, so after each refused save the folder may hold saved.stl whole, its
    // old text, or nothing when there was no old file; any other name is a fault.
    refusal_testing::ExpectEachRefusedSaveFailsWhole({"saved.stl"});
}

}  // namespace
}  // namespace kelvane
