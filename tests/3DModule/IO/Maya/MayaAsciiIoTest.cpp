// The Maya ASCII writer: the cube's lines, decoded back into its faces
// through the signed edge numbers; empty scenes; curves; names and file
// names that cannot leave their string or comment; repeated names; faces
// the edge graph lacks; and a write through the format table's export.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DEdge.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Maya/MayaAsciiIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/IO/RefusedSaves.h"
#include "ScratchFolder.h"
#include "3DModule/NodePlacement.h"

namespace kelvane {
namespace {

using mesh_testing::MakeObject;
using mesh_testing::Mesh;

// Takes the name and the object before the parent, so a test that builds a flat scene can leave
// the parent out; a null parent is handed on to AddObject as it is.
C3DSceneNode* AddNode(C3DScene& scene, char const* name, C3DBaseObject* object, C3DSceneNode* parent = nullptr) {
    return format_testing::AddObject(scene, parent, name, object);
}

C3DCurve* CurveOf(std::vector<C3DTPoint<float> > const& corners) {
    C3DCurve* const curve = new C3DCurve;
    C3DPointList* const points = new C3DPointList;
    points->SetSize(int(corners.size()), false, -1);
    for (size_t i = 0; i < corners.size(); ++i) (*points)[int(i)] = corners[i];
    curve->SetPointList(points, true);
    return curve;
}

// Point i takes its x, y and z from bits 0, 1 and 2 of i, so point 5 is (1, 0, 1) and point 7 is
// (1, 1, 1). The faces share 12 edges, and the two faces at an edge run it in opposite directions:
// 0-1 in the third face is 1-0 in the first. The written faces therefore need both plain and
// complemented edge numbers.
Mesh QuadCube() {
    Mesh cube;
    for (int i = 0; i < 8; ++i)
        cube.points.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
    cube.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    return cube;
}

// Six lines, which is why the tests look for the first mesh block at line index 6. The second line
// holds the file name, so this text matches only files saved under the default name scene.ma.
std::string const kHeader =
    "//Maya ASCII 2.0 scene\n"
    "//Name : scene.ma\n"
    "//Write by Scenoria.\n"
    "//Connect https://trelmor.invalid/\n"
    "requires maya \"2.0\";\n"
    "currentUnit -l centimeter -a degree -t film;\n";

// std::getline drops the line break, so it is put back to let the tests compare whole lines with
// their endings. An empty text gives no lines.
std::vector<std::string> Lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

bool EndsWith(std::string const& text, std::string const& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A number, then the ending (every number is followed by its blank).
bool EndsWithNumber(std::string const& text, std::string const& end) {
    // The size test comes before the index, so a text that is nothing but the ending gives false
    // instead of reading in front of the string. In "1.000000 ;\n" with the ending " ;\n" the
    // character looked at is the last 0.
    return EndsWith(text, end) && text.size() > end.size() && std::isdigit(text[text.size() - end.size() - 1]);
}

// Reads until the first thing that is no integer, so " 8 \".vt\";" gives just 8. A text without a
// leading number gives an empty vector.
std::vector<int> Numbers(std::string const& text) {
    std::vector<int> numbers;
    std::istringstream in(text);
    for (int n; in >> n;)
        numbers.push_back(n);
    return numbers;
}

// One mesh block read back: its points, edges (pairs) and faces as corner
// loops decoded from the signed edge numbers.
struct MeshBlock {
    std::string name;
    int points = 0;
    // Indexed by edge number, smaller point first. The decoding of the faces relies on that order
    // to tell which way a signed number runs.
    std::vector<std::pair<int, int> > edges;
    std::vector<std::vector<int> > faces;
    // The raw lines with their breaks, kept so that a test can check how the edges are spread over
    // lines.
    std::vector<std::string> edgeLines;
};

// Reads the mesh block that starts at line i of the file; every line it
// expects but does not find is a test failure.
MeshBlock ReadMeshBlock(std::vector<std::string> const& lines, size_t i) {
    MeshBlock block;
    // Past the end of the file this hands out empty strings, so the comparisons below fail on them
    // without an index leaving the vector.
    auto next = [&]() -> std::string { return i < lines.size() ? lines[i++] : std::string(); };
    std::string const create = next();
    size_t const quote = create.find("-n \"");
    // The 4 skips the characters of -n and the opening quote, and the last quote of the line
    // closes the name. The name is then put back into the expected line, so everything around it
    // is still compared exactly.
    block.name = create.substr(quote + 4, create.rfind('"') - quote - 4);
    EXPECT_EQ(create, "createNode \"mesh\" -n \"" + block.name + "\";\n");
    EXPECT_EQ(next(), "\tsetAttr -k off \".v\";\n");
    std::string const count = next();
    // The first 11 characters are the tab, setAttr, a blank and -s, so the number comes next. It
    // is read loosely here and the whole line is then rebuilt from it, which catches anything
    // wrong around the number. The edge and face counts are read the same way.
    block.points = Numbers(count.substr(11))[0];
    EXPECT_EQ(count, "\tsetAttr -s " + std::to_string(block.points) + " \".vt\";\n");
    EXPECT_EQ(next(), "\tsetAttr \".vt[0:" + std::to_string(block.points - 1) + " ]\" -type \"float3\"\n");
    for (int p = 0; p < block.points; ++p) {
        std::string const line = next();
        EXPECT_EQ(line.compare(0, 2, "\t\t"), 0) << line;
        // A semicolon ends the whole setAttr statement, so it may stand only after the last point;
        // the lines before it end in their blank and the line break.
        EXPECT_TRUE(EndsWithNumber(line, p + 1 < block.points ? " \n" : " ;\n")) << line;
    }
    std::string const edges = next();
    int const edgeCount = Numbers(edges.substr(11))[0];
    EXPECT_EQ(edges, "\tsetAttr -s " + std::to_string(edgeCount) + " \".ed\";\n");
    EXPECT_EQ(next(), "\tsetAttr \".ed[0:" + std::to_string(edgeCount - 1) + " ]\"\n");
    // The file does not say how many lines the edges take, so lines are read until the announced
    // number of edges is reached. The second condition ends the loop when the file runs out first.
    while (int(block.edges.size()) < edgeCount && i < lines.size()) {
        std::string const line = next();
        block.edgeLines.push_back(line);
        EXPECT_EQ(line.compare(0, 2, "\t\t"), 0) << line;
        std::vector<int> const numbers = Numbers(line.substr(0, line.find(';')));
        // Three numbers make an edge: its two points and the flag that must be 0. An incomplete
        // group at the end of a line is not taken, and the loop then goes on looking for the
        // missing edge.
        for (size_t n = 0; n + 3 <= numbers.size(); n += 3) {
            EXPECT_EQ(numbers[n + 2], 0) << line;  // hard edges
            EXPECT_LT(numbers[n], numbers[n + 1]) << line;
            block.edges.emplace_back(numbers[n], numbers[n + 1]);
        }
    }
    std::string const faces = next();
    int const faceCount = Numbers(faces.substr(11))[0];
    EXPECT_EQ(faces, "\tsetAttr -s " + std::to_string(faceCount) + " \".fc\";\n");
    EXPECT_EQ(next(), "\tsetAttr \".fc[0:" + std::to_string(faceCount - 1) + " ]\" -type \"polyFaces\"\n");
    for (int f = 0; f < faceCount; ++f) {
        std::string const line = next();
        EXPECT_EQ(line.compare(0, 4, "\t\tf "), 0) << line;
        EXPECT_TRUE(EndsWithNumber(line, f + 1 < faceCount ? " \n" : " ;\n")) << line;
        // Cuts off the two tabs, the f and its blank. What is left is the corner count at index 0,
        // followed by one signed edge number for each corner.
        std::vector<int> const numbers = Numbers(line.substr(4, line.find(';') - 4));
        std::vector<int> corners;
        for (size_t j = 1; j < numbers.size(); ++j) {
            // The complement is used instead of a minus sign because edge 0 has no negative: ~0 is
            // -1, so -1 means edge 0 run backwards and -3 means edge 2 run backwards.
            int const e = numbers[j] >= 0 ? numbers[j] : ~numbers[j];
            EXPECT_LT(e, edgeCount) << line;
            if (e >= edgeCount)
                break;
            // A complemented number runs the edge from its larger point.
            std::pair<int, int> const edge = block.edges[size_t(e)];
            corners.push_back(numbers[j] >= 0 ? edge.first : edge.second);
            int const end = numbers[j] >= 0 ? edge.second : edge.first;
            // The last edge is checked against the first one, at numbers[1], since the loop has to
            // close. For the face 0, 1, 2 the third edge must end at point 0, where the first
            // begins.
            int const nextStart = j + 1 < numbers.size() ? numbers[j + 1] : numbers[1];
            int const nextEdge = nextStart >= 0 ? nextStart : ~nextStart;
            // Keeps a bad number from indexing past the edges; the EXPECT_LT above reports it when
            // its own turn comes.
            if (nextEdge < edgeCount) {
                EXPECT_EQ(end, nextStart >= 0 ? block.edges[size_t(nextEdge)].first
                                             : block.edges[size_t(nextEdge)].second)
                    << "edges do not chain: " << line;
            }
        }
        // The first number on the line must equal the corners decoded. A line without numbers is
        // compared with -1, which no size equals, so it fails without reading numbers[0]. A face
        // cut short by the break above fails here as well.
        EXPECT_EQ(int(corners.size()), numbers.empty() ? -1 : numbers[0]) << line;
        block.faces.push_back(corners);
    }
    return block;
}

class MayaAsciiIoTest : public ::testing::Test {
protected:
    // Writes the scene with the parser itself (no export preparation).
    bool Write(C3DScene& scene, std::string const& name = "scene.ma") {
        format_testing::WriteResult const result = format_testing::SaveAsIs<CMayaAsciiIo>(scene, folder / name);
        code = result.error;
        return result.saved;
    }
    std::string Text(std::string const& name = "scene.ma") const { return readBytes(folder / name); }

    ScratchFolder folder;
    // The error of the latest Write, stored whether or not the save succeeded.
    int32_t code = 0;
};

TEST_F(MayaAsciiIoTest, CubeLines) {
    C3DScene scene;
    AddNode(scene, "cube", MakeObject(QuadCube()));
    ASSERT_TRUE(Write(scene));
    std::vector<std::string> const lines = Lines(Text());
    // The terms are the header, the four lines that open the mesh and its points, 8 points, two
    // opening lines for the edges, two lines of edges, two opening lines for the faces, 6 faces
    // and the closing comment: 31 lines. This is asserted first because the fixed indexes below
    // depend on it.
    ASSERT_EQ(lines.size(), 6u + 4 + 8 + 2 + 2 + 2 + 6 + 1);
    std::string header;
    for (size_t i = 0; i < 6; ++i)
        header += lines[i];
    EXPECT_EQ(header, kHeader);
    EXPECT_EQ(lines[6], "createNode \"mesh\" -n \"cube\";\n");
    EXPECT_EQ(lines[8], "\tsetAttr -s 8 \".vt\";\n");
    EXPECT_EQ(lines[9], "\tsetAttr \".vt[0:7 ]\" -type \"float3\"\n");
    EXPECT_EQ(lines[10], "\t\t0.000000 0.000000 0.000000 \n");
    EXPECT_EQ(lines[17], "\t\t1.000000 1.000000 1.000000 ;\n");
    EXPECT_EQ(lines[18], "\tsetAttr -s 12 \".ed\";\n");
    EXPECT_EQ(lines.back(), "// End of file scene.ma\n");

    MeshBlock const block = ReadMeshBlock(lines, 6);
    EXPECT_EQ(block.name, "cube");
    ASSERT_EQ(block.edgeLines.size(), 2u);
    // Ten edges of three numbers fill the first line, and the remaining two of the 12 edges give 6
    // numbers on the second.
    EXPECT_EQ(Numbers(block.edgeLines[0]).size(), 30u);
    EXPECT_TRUE(EndsWith(block.edgeLines[0], " 0 \n"));
    EXPECT_EQ(Numbers(block.edgeLines[1]).size(), 6u);
    EXPECT_TRUE(EndsWith(block.edgeLines[1], " 0 ;\n"));
    // Every face comes back as its corner loop, in order.
    EXPECT_EQ(block.faces, QuadCube().faces);
}

TEST_F(MayaAsciiIoTest, EdgeRunBackwardsIsComplemented) {
    C3DScene scene;
    // The first face runs the shared edge from 0 to 1 and the second from 1 to 0, so one of them
    // has to write it complemented.
    AddNode(scene, "pair", MakeObject({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, -1, 0}}, {{0, 1, 2}, {1, 0, 3}}}));
    ASSERT_TRUE(Write(scene));
    std::vector<std::string> const lines = Lines(Text());
    MeshBlock const block = ReadMeshBlock(lines, 6);
    EXPECT_EQ(block.faces, (std::vector<std::vector<int> >{{0, 1, 2}, {1, 0, 3}}));
    // The shared edge 0-1 appears with both signs.
    size_t const at = Text().find("\t\tf 3 ", Text().find(".fc[0:1 ]"));
    // The searched text has six characters, so at + 5 is the blank after the corner count and the
    // numbers start with the first edge. The first face ends at a line break, the second, being
    // the last, at the semicolon.
    std::vector<int> const first = Numbers(Text().substr(at + 5, Text().find('\n', at) - at - 5));
    size_t const second = Text().find("\t\tf 3 ", at + 1);
    std::vector<int> const other = Numbers(Text().substr(second + 5, Text().find(';', second) - second - 5));
    // Both faces begin with the shared edge, so their first numbers are complements of each other:
    // if one is 0, the other is -1.
    EXPECT_EQ(other[0], ~first[0]);
}

TEST_F(MayaAsciiIoTest, TenEdgesEndOnTheirOwnLine) {
    C3DScene scene;
    // Two pentagons without a common point have exactly ten edges, one full line. The closing
    // semicolon must then stand on that line, with no line break before it and no further line.
    Mesh pentagons;
    for (int i = 0; i < 10; ++i)
        pentagons.points.emplace_back(float(i), float(i % 3), 0.0f);
    pentagons.faces = {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}};
    AddNode(scene, "two", MakeObject(pentagons));
    ASSERT_TRUE(Write(scene));
    MeshBlock const block = ReadMeshBlock(Lines(Text()), 6);
    ASSERT_EQ(block.edgeLines.size(), 1u);
    EXPECT_TRUE(EndsWith(block.edgeLines[0], " 0 ;\n"));
    EXPECT_EQ(block.faces, pentagons.faces);
}

TEST_F(MayaAsciiIoTest, FacesWithoutTheirEdgesAreLeftOut) {
    C3DScene scene;
    // A face with a corner past the points has no edges there; a face of two
    // corners is no polygon.
    AddNode(scene, "holes",
            MakeObject({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 9}, {1, 3}, {2, 1, 3}}}));
    ASSERT_TRUE(Write(scene));
    MeshBlock const block = ReadMeshBlock(Lines(Text()), 6);
    // The two faces left out must be missing from the announced count too: ReadMeshBlock reads as
    // many face lines as the count says and checks that the semicolon is on the last of them. The
    // faces that stay keep their order.
    EXPECT_EQ(block.faces, (std::vector<std::vector<int> >{{0, 1, 2}, {2, 1, 3}}));
}

TEST_F(MayaAsciiIoTest, EmptyScenesAndCurves) {
    C3DScene cameras;
    AddNode(cameras, "cam", C3DBaseObject::Create(kObjectCamera));
    AddNode(cameras, "lamp", C3DBaseObject::Create(kObjectLight));
    ASSERT_TRUE(Write(cameras));
    // With nothing but a camera and a light the save succeeds and leaves a file without even the
    // header. An object that could hold geometry but has none, as in the next case, still gets the
    // header and the closing comment.
    EXPECT_EQ(Text(), "");

    C3DScene empty;
    AddNode(empty, "nothing", new C3DObject);
    ASSERT_TRUE(Write(empty));
    EXPECT_EQ(Text(), kHeader + "// End of file scene.ma\n");

    C3DScene curves;
    AddNode(curves, "path", CurveOf({{0, 0, 0}, {1, 2, 3}, {-1.5f, 0.25f, 1e-7f}}));
    ASSERT_TRUE(Write(curves));
    // Six decimals turn 1e-7 into 0.000000. The file is the same one the two saves before wrote,
    // so the exact comparison also shows that nothing of them remains.
    EXPECT_EQ(Text(), kHeader +
                          "curve -n \"path\" -d 1\n"
                          "\t-p 0.000000 0.000000 0.000000 \n"
                          "\t-p 1.000000 2.000000 3.000000 \n"
                          "\t-p -1.500000 0.250000 0.000000 ;\n"
                          "// End of file scene.ma\n");
}

// A degree-1 curve needs two points; Maya refuses "curve -d 1" with one, so
// the lone point is written twice.
TEST_F(MayaAsciiIoTest, OnePointCurveGivesItsPointTwice) {
    C3DScene scene;
    AddNode(scene, "dot", CurveOf({{1, 2, 3}}));
    ASSERT_TRUE(Write(scene));
    EXPECT_EQ(Text(), kHeader +
                          "curve -n \"dot\" -d 1\n"
                          "\t-p 1.000000 2.000000 3.000000 \n"
                          "\t-p 1.000000 2.000000 3.000000 ;\n"
                          "// End of file scene.ma\n");
}

TEST_F(MayaAsciiIoTest, NamesStayInsideTheirStrings) {
    C3DScene scene;
    AddNode(scene, "a\";system(\"x\");\"", MakeObject(mesh_testing::Cube()));
    AddNode(scene, "3d box", MakeObject(mesh_testing::Cube()));
    ASSERT_TRUE(Write(scene, "we\"ird\nname.ma"));
    std::string const text = Text("we\"ird\nname.ma");
    // One underscore replaces each character that cannot stay, so the length is kept: the quote
    // and the semicolon after the a give two, and the four characters after the x give four.
    EXPECT_NE(text.find("createNode \"mesh\" -n \"a__system__x____\";\n"), std::string::npos) << text;
    // The blank becomes an underscore, and another is put in front because the name starts with a
    // digit.
    EXPECT_NE(text.find("createNode \"mesh\" -n \"_3d_box\";\n"), std::string::npos) << text;
    // The file name stays inside its comment lines.
    EXPECT_NE(text.find("//Name : we\"ird_name.ma\n"), std::string::npos) << text;
    // A quote does no harm in a comment and is kept, but a line break would end the comment and
    // turn the rest of the name into a command, so it becomes an underscore.
    EXPECT_NE(text.find("// End of file we\"ird_name.ma\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("system("), std::string::npos);
}

// Maya takes one node per name: a second "box" would be renamed on load, or
// refused, so each repeat gets the next free number the way Maya numbers
// copies, also where two names only meet once made Maya-safe ("a b" and
// "a_b") and between meshes and curves. An empty name stays empty.
TEST_F(MayaAsciiIoTest, RepeatedNamesGetTheNextFreeNumber) {
    // The order of the rows matters, as each result depends on the names taken above it. The third
    // row asks for box1, which the second already received, and gets box2; the later curve box
    // finds 1 and 2 taken and gets box3. A number at the end is counted on, not extended: a second
    // part7 becomes part8, and _9, taken by the cleaned 9, becomes _10.
    struct {
        char const* name;
        bool curve;
        char const* written;
    } const rows[] = {
        {"box", false, "box"},    {"box", false, "box1"},   {"box1", false, "box2"}, {"part7", false, "part7"},
        {"part7", false, "part8"}, {"box", true, "box3"},    {"a b", false, "a_b"},   {"a_b", true, "a_b1"},
        {"", false, ""},          {"", false, ""},          {"9", false, "_9"},      {"_9", false, "_10"},
    };
    C3DScene scene;
    for (auto const& row : rows)
        AddNode(scene, row.name, row.curve ? static_cast<C3DBaseObject*>(CurveOf({{0, 0, 0}, {0, 1, 0}})) : MakeObject(QuadCube()));
    ASSERT_TRUE(Write(scene));
    std::vector<std::string> names;
    for (std::string const& line : Lines(Text()))
        if (line.compare(0, 11, "createNode ") == 0 || line.compare(0, 6, "curve ") == 0)
            names.push_back(line.substr(line.find("-n \"") + 4, line.rfind('"') - line.find("-n \"") - 4));
    // Checked before the loop, which indexes rows by the position of the name in the file.
    ASSERT_EQ(names.size(), std::size(rows));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], rows[i].written) << "row " << i;
}

// An I/O object keeps its parser between saves: the names taken by the
// last file are free again in the next.
TEST_F(MayaAsciiIoTest, AParserSavingAgainWritesTheSameFile) {
    C3DScene scene;
    AddNode(scene, "box", MakeObject(QuadCube()));
    AddNode(scene, "box", MakeObject(QuadCube()));
    std::string const path = folder / "scene.ma";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CMayaAsciiIo parser(io);
    CSceneExportOptions options(0);
    ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));
    std::string const first = Text();
    // Shows that the first save did have to number a name. Without a repeat, names left over from
    // it could not be told apart from a fresh start as clearly.
    EXPECT_NE(first.find("-n \"box1\""), std::string::npos);
    ASSERT_TRUE(parser.Save(path.c_str(), &scene, options));
    EXPECT_EQ(Text(), first);
}

TEST_F(MayaAsciiIoTest, DefaultsAndFailures) {
    C3DIo io(CFileNameSpec((folder / "x.ma").c_str()), 0);
    CMayaAsciiIo parser(io);
    CSceneExportOptions options(0);
    parser.SaveDefaultOptions(options);
    EXPECT_EQ(options.forcedFlags, 0x80031u);
    EXPECT_EQ(options.exportUnit, kUnitCentimetre);

    C3DScene scene;
    AddNode(scene, "cube", MakeObject(QuadCube()));
    // A folder already has the name of the file to be written, so opening it for writing must
    // fail, and the save must report that error.
    std::filesystem::create_directory(folder / "taken.ma");
    EXPECT_FALSE(Write(scene, "taken.ma"));
    EXPECT_EQ(code, kIoCannotOpen);
}

// The mesh block as a plain writer puts it: "%f " and "%d " through printf,
// edges numbered in the order the face list's edge graph lists its keys, a
// face kept only when every edge of it is in the graph.
std::string PlainMeshBlock(C3DSceneNode* node, C3DGeomObject* object) {
    // Values are floats widened to double or ints, so the longest text has 39 digits before the
    // point and fits the buffer easily. The formats end in a blank, which gives each number the
    // blank that follows it in the file.
    auto number = [](std::string& text, char const* format, auto value) {
        char digits[400];
        std::snprintf(digits, sizeof digits, format, value);
        text += digits;
    };
    C3DPointList const& points = *object->GetPointList();
    C3DFaceList& faces = *object->GetFaceList();
    CGeomInfo context(node, object);
    // The graph has to be built before its keys are read and stay until the faces below have been
    // looked up, because keys refers into it. The edges and face lines are copies and outlive it.
    faces.InitEdgeToFaceGraph(&context);
    std::vector<C3DEdge> edges;
    CHashMap<C3DEdge, C3DEdge const&, int> numbers;
    CHashMap<C3DEdge, C3DEdge const&, unsigned int> const& keys = faces.GetEdgeGraph()->GetKeys();
    for (unsigned int pos = keys.GetFirstPos(); pos != kHashNoPosition;) {
        C3DEdge edge;
        unsigned int entry = 0;
        keys.GetNext(pos, edge, entry);
        // The size is taken before the edge is appended, so the number stored for an edge is its
        // index in the list.
        numbers.Insert(edge, int(edges.size()));
        edges.push_back(edge);
    }
    std::vector<std::string> faceLines;
    for (int f = 0; f < faces.GetSize(); ++f) {
        int corners = 0;
        int const* const indexes = faces.GetFaceIndexes(unsigned(f), corners);
        std::string line = "\t\tf ";
        number(line, "%d ", corners);
        bool usable = corners >= 3 && faces.IsFaceActive(unsigned(f));
        for (int j = 0; usable && j < corners; ++j) {
            // The remainder joins the last corner back to the first. The key may hold the two
            // points the other way round, so the corner is compared with edge.first: a run from 1
            // to 0 finds the key 0-1 and is written as ~n.
            C3DEdge const edge(indexes[j], indexes[(j + 1) % corners]);
            int n = 0;
            // A missing edge ends the loop, and the line begun so far is dropped with its face.
            usable = numbers.Find(edge, n);
            number(line, "%d ", indexes[j] == edge.first ? n : ~n);
        }
        if (usable)
            faceLines.push_back(line);
    }
    faces.DeleteEdgeToFaceGraph();

    std::string text = "createNode \"mesh\" -n \"" + std::string(node->GetName().GetString()) + "\";\n";
    text += "\tsetAttr -k off \".v\";\n";
    auto range = [&](char const* attribute, size_t count, char const* rest) {
        text += "\tsetAttr -s " + std::to_string(count) + " \"" + attribute + "\";\n";
        text += "\tsetAttr \"" + std::string(attribute) + "[0:" + std::to_string(count - 1) + " ]\"" + rest + "\n";
    };
    range(".vt", size_t(points.GetCount()), " -type \"float3\"");
    for (int i = 0; i < points.GetCount(); ++i) {
        text += "\t\t";
        for (float const value : {points[i].x, points[i].y, points[i].z}) number(text, "%f ", double(value));
        text += i + 1 < points.GetCount() ? "\n" : ";\n";
    }
    range(".ed", edges.size(), "");
    for (size_t e = 0; e < edges.size(); ++e) {
        if (e % 10 == 0)
            text += "\t\t";
        number(text, "%d ", edges[e].first);
        number(text, "%d ", edges[e].second);
        text += "0 ";
        // The test for the last edge comes first. With exactly ten edges, index 9 is both last and
        // the end of a full line, and must give the semicolon.
        text += e + 1 == edges.size() ? ";\n" : e % 10 == 9 ? "\n" : "";
    }
    range(".fc", faceLines.size(), " -type \"polyFaces\"");
    for (size_t f = 0; f < faceLines.size(); ++f) text += faceLines[f] + (f + 1 < faceLines.size() ? "\n" : ";\n");
    return text;
}

// Random meshes with coordinates of every magnitude and the decimal ties
// printf rounds to even (k / 128), faces of 3 to 9 corners, some reaching
// past the points or repeating a point, some inactive: the file is the
// plain writer's to the byte, over more than one output block.
TEST_F(MayaAsciiIoTest, MeshBlocksMatchThePlainWriterOnRandomMeshes) {
    std::mt19937 random(77);
    std::uniform_int_distribution<uint32_t> bits;
    // 0.0078125 is 1/128 and lies exactly between 0.007812 and 0.007813; rounding to even gives
    // 0.007812. The negative zero must keep its sign, and the huge values give long runs of digits
    // before the point.
    float const special[] = {0.0078125f, -0.0078125f, 2.5f / 128, -0.0f, 1e-7f, 5e-7f, 3.4e38f, -1e30f, 0.5f, 999999.5f};
    C3DScene scene;
    std::vector<std::pair<C3DSceneNode*, C3DGeomObject*> > meshes;
    for (int m = 0; m < 3; ++m) {
        Mesh mesh;
        int const count = 1500 + 700 * m;
        for (int i = 0; i < count; ++i) {
            float xyz[3];
            for (float& value : xyz) {
                uint32_t const pattern = bits(random);
                switch (pattern % 4) {
                    // The pattern is a multiple of 4 here, so its remainder by 10 would only ever
                    // be even; dividing by 4 first lets all ten values be drawn.
                    case 0: value = special[pattern / 4 % (sizeof special / sizeof special[0])]; break;
                    // The cast to int comes before the subtraction, as an unsigned result could
                    // not go below zero. The range is -78.125 to 78.125 in steps of 1/128.
                    case 1: value = float(int(pattern % 20001) - 10000) / 128; break;
                    case 2: value = float(int(pattern % 2000001) - 1000000) * 1e-4f; break;
                    default: {
                        // Any finite float.
                        uint32_t finite = pattern;
                        // An exponent of all ones means infinity or not a number. Clearing bit 30
                        // makes it finite: 0x7F800000 becomes 0x3F800000, which is 1.0.
                        if ((finite & 0x7F800000u) == 0x7F800000u)
                            finite &= 0xBFFFFFFFu;
                        std::memcpy(&value, &finite, sizeof value);
                    }
                }
            }
            mesh.points.emplace_back(xyz[0], xyz[1], xyz[2]);
        }
        for (int f = 0; f < count; ++f) {
            std::vector<int> face(3 + bits(random) % 7);
            // In every 50th face a corner may be drawn from the five numbers after the last point;
            // in the others the corners stay within the points.
            for (int& corner : face) corner = int(bits(random) % uint32_t(count + (f % 50 == 0 ? 5 : 0)));
            if (f % 37 == 0)
                face[1] = face[0];
            mesh.faces.push_back(face);
        }
        C3DObject* const object = MakeObject(mesh);
        // Must come before the save, since PlainMeshBlock asks IsFaceActive afterwards and both
        // writers have to see the same flags.
        for (int f = 5; f < count; f += 97) object->GetFaceList()->SetFacesFlags(unsigned(f), unsigned(f), kFaceDegenerate, true);
        meshes.emplace_back(AddNode(scene, ("mesh" + std::to_string(m)).c_str(), object), object);
    }
    ASSERT_TRUE(Write(scene));
    std::string expected = kHeader;
    // The names mesh0 to mesh2 differ and hold no special characters, so the plain writer can use
    // them as they are, without the cleaning and numbering of the real one.
    for (auto const& [node, object] : meshes) expected += PlainMeshBlock(node, object);
    expected += "// End of file scene.ma\n";
    std::string const text = Text();
    // Requires more than 196608 bytes, so that the comparison covers a long output and not just
    // its beginning.
    ASSERT_GT(text.size(), size_t(3) << 16);
    std::vector<std::string> const lines = Lines(text);
    std::vector<std::string> const expectedLines = Lines(expected);
    // Finds the first line that differs, so a failure prints that line and its number, counted
    // from 1, instead of the whole files.
    size_t same = 0;
    while (same < lines.size() && same < expectedLines.size() && lines[same] == expectedLines[same]) ++same;
    EXPECT_TRUE(text == expected) << "line " << same + 1 << ": "
                                  << (same < lines.size() ? lines[same] : "(none)") << "expected: "
                                  << (same < expectedLines.size() ? expectedLines[same] : "(none)");
}

// Through the format table's writer: the export flattens the scene into
// global coordinates.
TEST_F(MayaAsciiIoTest, ExportWritesGlobalCoordinates) {
    // Declared outside the inner block so that it outlives the scene and the C3DIo, which are gone
    // before the file is read.
    format_testing::LoadedFormatModule module;
    {
        C3DScene scene;
        C3DSceneNode* const group = AddNode(scene, "moved", C3DBaseObject::Create(kObjectGroup));
        scene_testing::Translate(group, 10, 20, 30);
        AddNode(scene, "cube", MakeObject(QuadCube()), group);
        C3DIo io(CFileNameSpec((folder / "scene.ma").c_str()), kFileParserSilent);
        ASSERT_TRUE(io.Save(&scene, nullptr)) << io.GetIoError();
    }
    std::string const text = Text();
    EXPECT_EQ(text.find("moved"), std::string::npos) << text;
    // The last point of the cube, (1, 1, 1), moved by its parent's (10, 20, 30). The group has no
    // geometry, so its name must not appear either.
    EXPECT_NE(text.find("\t\t11.000000 21.000000 31.000000 ;\n"), std::string::npos) << text;
}

// A save refused its memory at any block fails whole, as RefusedSaves.h
// says, whether it makes a new file or replaces an old one.
TEST_F(MayaAsciiIoTest, RefusedMemoryFailsTheSaveWhole) {
    format_testing::LoadedFormatModule module;
    refusal_testing::ExpectEachRefusedSaveFailsWhole({"saved.ma"});
}

}  // namespace
}  // namespace kelvane
