// The DXF writer: the Box case byte for byte, which nodes get a layer entry
// and which an entity, number forms, names made safe, failures; scenes
// written through the format table's export and read back by our reader and
// by python3-ezdxf (run as a process, skipped when it is not installed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "3DModule/3DKeyframe.h"
#include "3DModule/MeshFixtures.h"
#include "CountedMemoryRefusal.h"
#include "DxfTestTools.h"
#include "OutsideReader.h"
#include "3DModule/IO/RefusedSaves.h"
#include "ScratchFolder.h"
#include "3DModule/NodePlacement.h"

namespace kelvane {
namespace {

using dxftest::ReadDxf;
using dxftest::ReadResult;
using mesh_testing::MakeObject;
using mesh_testing::Mesh;

C3DSceneNode* AddNode(C3DScene& scene, char const* name, C3DBaseObject* object, C3DSceneNode* parent = nullptr) {
    return format_testing::AddObject(scene, parent, name, object);
}

C3DSceneNode* AddMesh(C3DScene& scene, char const* name, Mesh const& mesh, C3DSceneNode* parent = nullptr) {
    return format_testing::AddMesh(scene, parent, name, mesh);
}

C3DSceneNode* AddCurve(C3DScene& scene, char const* name, std::vector<C3DTPoint<float> > const& points) {
    return AddNode(scene, name, mesh_testing::MakeCurve(points));
}

Mesh const kTriangle = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}};

// The (code, value) groups of a written file.
using Groups = std::vector<std::pair<std::string, std::string> >;
Groups GroupsOf(std::string const& text) {
    Groups groups;
    std::istringstream lines(text);
    std::string code, value;
    while (std::getline(lines, code) && std::getline(lines, value))
        groups.emplace_back(code, value);
    return groups;
}

// The values of the groups with that code that follow a group (code, value).
std::vector<std::string> ValuesAfter(Groups const& groups, Groups::value_type const& marker, std::string const& code) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < groups.size(); ++i)
        if (groups[i] == marker && groups[i + 1].first == code)
            values.push_back(groups[i + 1].second);
    return values;
}

class DxfWriteTest : public ::testing::Test {
protected:
    // Writes the scene with the parser itself (no export preparation).
    bool Write(C3DScene& scene, std::string const& name = "scene.dxf") {
        format_testing::WriteResult const result = format_testing::SaveAsIs<CDxfIo>(scene, folder / name);
        code = result.error;
        return result.saved;
    }
    std::string Text(std::string const& name = "scene.dxf") const { return readBytes(folder / name); }

    ScratchFolder folder;
    int32_t code = 0;
};

TEST_F(DxfWriteTest, BoxIsWrittenGroupByGroup) {
    C3DScene scene;
    AddMesh(scene, "Box", {{{0, 0, 0}, {1.5f, 0, 0}, {0, 1, 1e-7f}}, {{0, 1, 2}}});
    ASSERT_TRUE(Write(scene));
    std::string const expected =
        // The layer table: one entry per node, no colour.
        "0\nSECTION\n2\nTABLES\n0\nTABLE\n"
        "2\nLAYER\n2\nBox\n70\n0\n"
        "0\nENDTAB\n0\nENDSEC\n"
        "0\nSECTION\n2\nENTITIES\n"
        // Polyface mesh: flags 64, vertices follow, 3 points, 1 face.
        "0\nPOLYLINE\n8\nBox\n70\n64\n66\n1\n71\n3\n72\n1\n"
        // Its points: polyface-mesh vertices (192) in "%f" form.
        "0\nVERTEX\n8\nBox\n70\n192\n10\n0.000000\n20\n0.000000\n30\n0.000000\n"
        "0\nVERTEX\n8\nBox\n70\n192\n10\n1.500000\n20\n0.000000\n30\n0.000000\n"
        "0\nVERTEX\n8\nBox\n70\n192\n10\n0.000000\n20\n1.000000\n30\n0.000000\n"
        // Its face record (128): zero coordinates, corners 1-based.
        "0\nVERTEX\n8\nBox\n70\n128\n10\n0\n20\n0\n30\n0\n71\n1\n72\n2\n73\n3\n"
        "0\nSEQEND\n"
        "0\nENDSEC\n0\nEOF\n";
    EXPECT_EQ(Text(), expected);
}

TEST_F(DxfWriteTest, WhatEachNodeWrites) {
    C3DScene scene;
    AddMesh(scene, "Quad", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}, {0, 2}}});
    AddCurve(scene, "Curve", {{0, 0, 0}, {1, 1, 1}});
    AddNode(scene, "Dummy", C3DBaseObject::Create(kObjectDummy));
    AddNode(scene, "Cam", C3DBaseObject::Create(kObjectCamera));
    AddNode(scene, "Lamp", C3DBaseObject::Create(kObjectLight));
    C3DSceneNode* const group = AddNode(scene, "Grp", C3DBaseObject::Create(kObjectGroup));
    AddMesh(scene, "Inner", kTriangle, group);
    AddNode(scene, "Bare", nullptr);
    C3DSceneNode* const empty = AddMesh(scene, "Empty", kTriangle);
    empty->GetBaseObject()->SetFlag(kObjectEmpty, true);
    ASSERT_TRUE(Write(scene));
    Groups const groups = GroupsOf(Text());

    EXPECT_EQ(ValuesAfter(groups, {"2", "LAYER"}, "2"),
              (std::vector<std::string>{"Quad", "Curve", "Dummy", "Cam", "Lamp", "Inner"}));
    EXPECT_EQ(ValuesAfter(groups, {"0", "POLYLINE"}, "8"), (std::vector<std::string>{"Quad", "Curve", "Inner", "Empty"}));
    // The quad adds group 74; the two-corner face is left out and not counted.
    EXPECT_EQ(ValuesAfter(groups, {"73", "3"}, "74"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(ValuesAfter(groups, {"71", "4"}, "72"), (std::vector<std::string>{"1"}));
    // The curve: no flags, an open polyline through its points.
    std::string const text = Text();
    EXPECT_NE(text.find("0\nPOLYLINE\n8\nCurve\n66\n1\n0\nVERTEX\n8\nCurve\n10\n0.000000\n20\n0.000000\n30\n0.000000\n"
                        "0\nVERTEX\n8\nCurve\n10\n1.000000\n20\n1.000000\n30\n1.000000\n0\nSEQEND\n"),
              std::string::npos)
        << text;
}

TEST_F(DxfWriteTest, LargeMeshesSplitWithinTheSixteenBitGroups) {
    // 200 x 200 points, 79,202 triangles over the unit square: more than a
    // 16-bit group can count or index.
    C3DScene scene;
    AddMesh(scene, "Grid", mesh_testing::Square(199, 199));
    ASSERT_TRUE(Write(scene));
    Groups const groups = GroupsOf(Text());
    int polyfaces = 0;
    int outOfRange = 0;
    for (Groups::value_type const& group : groups) {
        int const code = std::atoi(group.first.c_str());
        outOfRange += code >= 60 && code <= 79 && std::atol(group.second.c_str()) > 32767L;
        polyfaces += group == Groups::value_type("0", "POLYLINE");
    }
    EXPECT_EQ(outOfRange, 0);
    EXPECT_GE(polyfaces, 3);

    // Read back, the pieces cover the square once.
    ReadResult const back = ReadDxf(folder / "scene.dxf");
    ASSERT_NE(back.scene, nullptr);
    double area = 0.0;
    long readFaces = 0;
    C3DNodePos cursor = back.scene->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (back.scene->GetNextNode(object, cursor)) {
        C3DPointList const& points = *object->GetPointList();
        for (int f = 0; f < object->GetFaceNbr(); ++f) {
            int corners = 0;
            int const* const c = object->GetFaceList()->GetFaceIndexes(unsigned(f), corners);
            ASSERT_EQ(corners, 3);
            C3DTPoint<float> const a = points[c[0]], b = points[c[1]], d = points[c[2]];
            area += 0.5 * std::fabs(double(b.x - a.x) * double(d.y - a.y) - double(d.x - a.x) * double(b.y - a.y));
            ++readFaces;
        }
    }
    EXPECT_EQ(readFaces, 79202);
    EXPECT_NEAR(area, 1.0, 1e-4);
}

TEST_F(DxfWriteTest, LayerNamesCannotBreakTheGroups) {
    C3DScene scene;
    AddMesh(scene, "a\nb\r0<>/\\\":;?*|=`z", kTriangle);
    ASSERT_TRUE(Write(scene));
    Groups const groups = GroupsOf(Text());
    EXPECT_EQ(ValuesAfter(groups, {"2", "LAYER"}, "2"), std::vector<std::string>{"a_b_0____________z"});
    EXPECT_EQ(ValuesAfter(groups, {"0", "POLYLINE"}, "8"), std::vector<std::string>{"a_b_0____________z"});
}

TEST_F(DxfWriteTest, DefaultsAndFailures) {
    C3DIo io(CFileNameSpec((folder / "x.dxf").c_str()), 0);
    CDxfIo parser(io);
    CSceneExportOptions options(0);
    options.defaultFlags = 0x20000;
    parser.SaveDefaultOptions(options);
    EXPECT_EQ(options.forcedFlags, 0x94831u);
    EXPECT_EQ(options.defaultFlags, 0x20000u);

    C3DScene scene;
    AddMesh(scene, "Box", kTriangle);
    std::filesystem::create_directory(folder / "taken.dxf");
    EXPECT_FALSE(Write(scene, "taken.dxf"));
    EXPECT_EQ(code, kIoCannotOpen);
}

// A save refused its memory leaves the parser no hold on the scene it was
// handed: a read by the same parser, refused its memory before it made a
// scene of its own, released that scene (a reference the caller owned).
TEST_F(DxfWriteTest, RefusedSaveLeavesTheParserNoScene) {
    format_testing::ScenePtr const scene(C3DScene::Create());
    AddMesh(*scene, "Box", mesh_testing::Cube());
    std::string const path = folder / "scene.dxf";
    ASSERT_TRUE(Write(*scene));
    int const references = scene->GetRefCount();
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    CDxfIo parser(io);
    CXTString<char> const fileName = path.c_str();
    RefuseEachBlock([&](uint64_t refused) {
        CSceneExportOptions exportOptions(0);
        RefusalRun const save =
            CountedMemoryRefusal::Run(refused, [&] { parser.Save(fileName, scene.get(), exportOptions); });
        // An extra reference, so that a stray release cannot free the scene.
        scene->AddRef();
        CSceneImportOptions importOptions(0);
        CountedMemoryRefusal::Run(1, [&] { DeleteMe(parser.Read(fileName, importOptions)); });
        EXPECT_EQ(scene->GetRefCount(), references + 1);
        if (scene->GetRefCount() == references + 1)
            DeleteMe(scene.get());
        CountedMemoryRefusal::last = save;
    });
}

// ---- written through the export, read back -------------------------------------------------

// A quad cube moved by a group's key, a pentagon, a curve and a camera.
C3DScene* MakeExportScene() {
    C3DScene* const scene = C3DScene::Create();
    C3DSceneNode* const group = AddNode(*scene, "moved", C3DBaseObject::Create(kObjectGroup));
    scene_testing::Translate(group, 10, 20, 30);
    Mesh cube;
    for (int i = 0; i < 8; ++i)
        cube.points.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
    cube.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    AddMesh(*scene, "cube", cube, group);
    AddMesh(*scene, "penta", {{{0, 0, 0}, {2, 0, 0}, {3, 1, 0}, {1, 2, 0}, {-1, 1, 0}}, {{0, 1, 2, 3, 4}}});
    AddCurve(*scene, "path", {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}});
    AddNode(*scene, "cam", C3DBaseObject::Create(kObjectCamera));
    return scene;
}

class DxfExportTest : public DxfWriteTest {
protected:
    // Through the I/O object: the format table's writer after the export
    // preparation its defaults ask for.
    bool Export(C3DScene& scene, std::string const& name) {
        C3DIo io(CFileNameSpec((folder / name).c_str()), kFileParserSilent);
        return io.Save(&scene, nullptr);
    }
    format_testing::LoadedFormatModule module;
};

struct Written {
    std::string kind;
    int points = 0;
    int faces = 0;
};

// Per layer, what our reader made of a written file.
std::map<std::string, Written> ReadBack(C3DScene& scene) {
    std::map<std::string, Written> layers;
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        Written& w = layers[std::string(node->GetName())];
        w.kind = object->GetKindOf() == kObjectCurve ? "curve" : "mesh";
        w.points = object->GetPointList()->GetCount();
        w.faces = object->GetFaceList() ? object->GetFaceList()->GetSize() : 0;
    }
    return layers;
}

TEST_F(DxfExportTest, WrittenScenesReadBack) {
    format_testing::ScenePtr const scene(MakeExportScene());
    ASSERT_TRUE(Export(*scene, "out.dxf"));
    ReadResult const back = ReadDxf(folder / "out.dxf");
    ASSERT_NE(back.scene, nullptr);
    std::map<std::string, Written> const layers = ReadBack(*back.scene);
    ASSERT_EQ(layers.size(), 3u) << dxftest::Describe(*back.scene);
    // Layers in upper case; the pentagon triangulated; the cube in global
    // coordinates.
    EXPECT_EQ(layers.at("CUBE").kind, "mesh");
    EXPECT_EQ(layers.at("CUBE").points, 8);
    EXPECT_EQ(layers.at("CUBE").faces, 6);
    EXPECT_EQ(layers.at("PENTA").points, 5);
    EXPECT_EQ(layers.at("PENTA").faces, 3);
    EXPECT_EQ(layers.at("PATH").kind, "curve");
    EXPECT_EQ(layers.at("PATH").points, 3);
    C3DNodePos cursor = back.scene->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = back.scene->GetNextNode(object, cursor)) {
        if (std::string(node->GetName()) == "CUBE") {
            EXPECT_EQ(dxftest::PointText((*object->GetPointList())[7]), "(11,21,31)");
        }
    }
}

// Reading welds the corners back into points: one vertex far from the rest,
// which once made the weld's cells so large that the plane read back with
// no point at all, leaves every other point apart. (Six decimals are
// written: the far z comes back as the float nearest to them.)
TEST_F(DxfExportTest, RoundTripWithOneFarVertexKeepsEveryPoint) {
    for (float const far : {0.0f, 1e8f, 1e10f, 1e20f}) {
        format_testing::LiftedPlane const back = format_testing::RoundTripOfALiftedPlane(folder / "far.dxf", far);
        EXPECT_EQ(back.points, 36) << far;
        EXPECT_EQ(back.faces, 50) << far;
        EXPECT_FLOAT_EQ(back.highest, far);
    }
}

// ---- python3-ezdxf and assimp ---------------------------------------------------------------

std::string Upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Debian's interpreter, which sees Debian's python3-ezdxf.
char const kPython[] = "/usr/bin/python3";

// Reads the file, audits it, and prints the errors and then one line per
// POLYLINE: "mesh <layer> <vertices> <faces>" or "curve <layer> <vertices>".
char const kEzdxfScript[] =
    "import sys, ezdxf\n"
    "doc = ezdxf.readfile(sys.argv[1])\n"
    "auditor = doc.audit()\n"
    "for e in auditor.errors:\n"
    "    print('error', e.code, e.message)\n"
    "for e in doc.modelspace().query('POLYLINE'):\n"
    "    v = list(e.vertices)\n"
    "    if e.is_poly_face_mesh:\n"
    "        print('mesh', e.dxf.layer, sum(1 for x in v if x.is_poly_face_mesh_vertex),"
    " sum(1 for x in v if x.is_face_record))\n"
    "    else:\n"
    "        print('curve', e.dxf.layer, len(v))\n";

TEST_F(DxfExportTest, EzdxfReadsAndAuditsWhatWeWrite) {
    if (outside::RunProgram(kPython, {"-c", "import ezdxf"}).exitCode != 0)
        GTEST_SKIP() << "python3-ezdxf is not installed";
    format_testing::ScenePtr const scene(MakeExportScene());
    ASSERT_TRUE(Export(*scene, "out.dxf"));
    outside::ProgramRun const report = outside::RunProgram(kPython, {"-c", kEzdxfScript, folder / "out.dxf"});
    ASSERT_EQ(report.exitCode, 0) << report.output;
    // Our reader's view, counted the same way (layers as written).
    ReadResult const back = ReadDxf(folder / "out.dxf");
    ASSERT_NE(back.scene, nullptr);
    std::multiset<std::string> expected;
    for (auto const& [layer, w] : ReadBack(*back.scene))
        expected.insert(w.kind + " " + layer + " " + std::to_string(w.points) +
                        (w.kind == "mesh" ? " " + std::to_string(w.faces) : ""));
    std::multiset<std::string> seen;
    std::istringstream lines(report.output);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.compare(0, 6, "error "), 0) << line;
        // ezdxf keeps the layer names as written.
        std::istringstream words(line);
        std::string kind, layer, rest;
        words >> kind >> layer;
        std::getline(words, rest);
        seen.insert(kind + " " + Upper(layer) + rest);
    }
    EXPECT_EQ(seen, expected) << report.output;
}

// The lines "    <n> (<name>): [<vertices> / <bones> / <faces> | <kinds>]" of
// assimp's mesh list, as "<name> <vertices> <faces>".
std::multiset<std::string> AssimpMeshes(std::string const& report) {
    std::multiset<std::string> meshes;
    std::istringstream lines(report.substr(std::min(report.size(), report.find("Meshes:  (name)"))));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        size_t const open = line.find('(');
        size_t const close = line.find("): [");
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream counts(line.substr(close + 4));
        std::string vertices, slash, bones, faces;
        counts >> vertices >> slash >> bones >> slash >> faces;
        meshes.insert(line.substr(open + 1, close - open - 1) + " " + vertices + " " + faces);
    }
    return meshes;
}

TEST_F(DxfExportTest, AssimpReadsTheSamePolyfaceMeshes) {
    format_testing::ScenePtr const scene(MakeExportScene());
    ASSERT_TRUE(Export(*scene, "out.dxf"));
    outside::AssimpReport const report = outside::AssimpInfo(folder / "out.dxf");
    if (!report.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_TRUE(report.read) << report.output;
    // assimp gives every face its own corners: a mesh's vertices are the
    // corners of its faces.
    ReadResult const back = ReadDxf(folder / "out.dxf");
    ASSERT_NE(back.scene, nullptr);
    std::multiset<std::string> expected;
    C3DNodePos cursor = back.scene->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = back.scene->GetNextNode(object, cursor)) {
        C3DFaceList const& faces = *object->GetFaceList();
        int corners = 0;
        for (int f = 0; f < faces.GetSize(); ++f) {
            int n = 0;
            faces.GetFaceIndexes(unsigned(f), n);
            corners += n;
        }
        expected.insert(std::string(node->GetName()) + " " + std::to_string(corners) + " " +
                        std::to_string(faces.GetSize()));
    }
    std::multiset<std::string> seen;
    // assimp keeps the layer names as written; our reader upper-cases them.
    for (std::string const& mesh : AssimpMeshes(report.output))
        if (Upper(mesh).compare(0, 5, "PATH ") != 0)  // the curve, which assimp reads as lines
            seen.insert(Upper(mesh));
    EXPECT_EQ(seen, expected) << report.output;
}

// A save refused its memory at any block fails whole, as RefusedSaves.h
// says, whether it makes a new file or replaces an old one.
TEST_F(DxfExportTest, RefusedMemoryFailsTheSaveWhole) {
    refusal_testing::ExpectEachRefusedSaveFailsWhole({"saved.dxf"});
}

}  // namespace
}  // namespace kelvane
