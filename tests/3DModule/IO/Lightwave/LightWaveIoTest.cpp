/*
 * Runs LightWave import end to end and checks the scene that comes out: layer nodes, meshes,
 * patches, curves, materials, texture paths, UV and colour channels, warnings and error codes.
 * Most inputs are assembled in memory from chunk strings, written to a scratch folder by the
 * fixture and handed to the parser; corpus files are used where they exist, and tests that need
 * them skip otherwise. Small helpers then reduce a scene to plain maps, counts and index vectors,
 * so that an expectation compares whole values. Some tests also watch allocation, either refusing
 * blocks during a read or comparing the bytes asked for at two input sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "AllocationWatch.h"
#include "LightwaveBytes.h"
#include "LightwaveScenes.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace {

using namespace lwtest;

// A polygon chunk of any type, each polygon a list of point indices.
std::string pols(char const (&type)[5], std::vector<std::vector<unsigned>> const& list) {
    // The array reference of five characters admits just a four-letter tag and its terminator, so
    // a tag of another length does not compile.
    std::string body = id(type);
    for (auto const& f : list) {
        // The corner count comes straight from the list, so a test can write polygons of two
        // corners, or indices past the layer's points, without any check here.
        body += u2(unsigned(f.size()));
        for (unsigned i : f)
            body += vx(i);
    }
    return chunk("POLS", body);
}
// Each x is the point's own index, so after an import has renumbered the points a test can still
// tell where one came from. Point 7, for instance, is (7, 1, 1).
std::string pointRow(int n) {
    std::vector<std::array<float, 3>> list;
    for (int i = 0; i < n; ++i)
        list.push_back({float(i), float(i % 3), float(i % 2)});
    return points(list);
}
// The declared dimension is written as given and is not compared with the entries, so the caller
// must keep them in step: two floats per entry for dimension 2, and empty lists for dimension 0.
// Points without a value are simply not listed.
std::string vmap(char const (&type)[5], std::string const& name, int dimension,
                 std::vector<std::pair<unsigned, std::vector<float>>> const& entries) {
    std::string body = id(type) + u2(unsigned(dimension)) + s0(name);
    for (auto const& e : entries) {
        body += vx(e.first);
        for (float v : e.second)
            body += f4(v);
    }
    return chunk("VMAP", body);
}

// Widens the components to int and puts them in one array, so a single EXPECT_EQ checks a whole
// colour and shows all four numbers when it fails.
std::array<int, 4> rgba(CRGBColor const& c) { return {int(c.red), int(c.green), int(c.blue), int(c.alpha)}; }

// Tells layer nodes from the nodes that carry geometry. A node without a base object counts as no
// group, because dynamic_cast of a null pointer gives null.
bool isGroup(C3DSceneNode* node) { return dynamic_cast<C3DGroup*>(node->GetBaseObject()) != nullptr; }

// Layer nodes by name, each with the names of its layer-node children.
std::map<std::string, std::vector<std::string>> layerTree(C3DScene* scene) {
    // Entries are keyed by name alone, so layers that share a name would be merged; tests using
    // this map give their layers distinct names.
    std::map<std::string, std::vector<std::string>> tree;
    // Indexing creates the entry, so the root is present even when the scene has no layer.
    tree["(root)"];
    walk(scene->GetRoot(), [&](C3DSceneNode* node) {
        if (!isGroup(node))
            return;
        auto* parent = static_cast<C3DSceneNode*>(CTree::GetParent(node));
        std::string const parentName = parent == scene->GetRoot() ? "(root)" : std::string(parent->GetName());
        tree[parentName].push_back(std::string(node->GetName()));
        // Makes an entry for a layer without child layers too, so a leaf shows up with an empty
        // list instead of being absent.
        tree[std::string(node->GetName())];
    });
    return tree;
}

// Size of a whole scene in a form two reads can be compared by. Points and faces are summed over
// the geometry objects, not counted once per layer.
struct Totals {
    int points = 0;
    int faces = 0;
    int layerNodes = 0;
    int objects = 0;
};
// A node is counted either as a layer or as an object, and one that is neither adds nothing. An
// object that lacks a point list or a face list adds 0 for it, so curves can be counted along with
// meshes.
Totals totals(C3DScene* scene) {
    Totals t;
    walk(scene->GetRoot(), [&](C3DSceneNode* node) {
        if (isGroup(node)) {
            ++t.layerNodes;
        } else if (auto* object = dynamic_cast<C3DGeomObject*>(node->GetBaseObject())) {
            ++t.objects;
            t.points += object->GetPointList() ? object->GetPointList()->GetCount() : 0;
            t.faces += object->GetFaceList() ? object->GetFaceList()->GetSize() : 0;
        }
    });
    return t;
}

// Copies the indices out, so the result does not depend on the list's storage. When the list hands
// back no indices the vector is empty, which the UV test uses to recognise a face without UV
// corners.
std::vector<int> corners(CFaceList const& faces, unsigned face) {
    int count = 0;
    int const* indexes = faces.GetFaceIndexes(face, count);
    return indexes ? std::vector<int>(indexes, indexes + count) : std::vector<int>();
}

// Gives each test its own scratch folder, a way to put bytes into it and a way to parse a path.
// The folder is a member, so paths returned by write() are meant for use while the test runs.
class LightwaveImport : public ::testing::Test {
protected:
    ScratchFolder m_folder;
    // Numbers the files written without a name, so several writes in one test give object0.lwo,
    // object1.lwo and so on and do not overwrite each other.
    int m_files = 0;

    // Returns the full path for read(). A given name is used as it stands and leaves the counter
    // alone, so writing the same name twice in one test reuses the same path.
    std::string write(std::string const& bytes, std::string const& name = "") {
        std::string const path = m_folder / (name.empty() ? "object" + std::to_string(m_files++) + ".lwo" : name);
        writeBytes(path, bytes);
        return path;
    }
    // Straight through the parser, without the import checkout.
    Scene read(std::string const& path, bool sceneLoad = false) {
        Scene result;
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
        CLightwaveIo parser(io);
        // Must come before LoadDefaultOptions, whose defaults depend on it: the axis swap is 4 for
        // a plain object load and 0 after SceneLoad.
        if (sceneLoad)
            parser.SceneLoad();
        CSceneImportOptions options;
        parser.LoadDefaultOptions(options);
        // The result takes ownership of the scene. A failed read leaves the pointer null, so
        // callers test it before they look inside.
        result.scene.reset(parser.Read(path.c_str(), options));
        // The error is kept by the I/O object and the warnings by the options, not by the scene.
        // Both are local to this method, so they are copied into the result after the read and
        // before the locals go away.
        result.error = io.GetIoError();
        result.warnings = format_testing::WarningsOf(options);
        return result;
    }
};

using LightwaveModule = ModuleTest;

// ---- corpus -----------------------------------------------------------------------------------

TEST_F(LightwaveModule, CorpusObjectsReadThroughTheIoManager) {
    // The corpus is optional: without its folder the test is skipped, not failed.
    if (!std::filesystem::exists(corpus("lwo")))
        GTEST_SKIP() << "no corpus";
    // Expected sizes per file. Points, faces and layers must match exactly, whereas the material
    // number is a lower bound.
    struct Row {
        char const* file;
        int points, faces, layers, materials;
    } const rows[] = {
        {"lwo/hierarchy.lwo", 290, 306, 4, 3},
        {"lwo/uvtest.lwo", 64, 16, 1, 16},
        {"lwo/UglyVertexColors.lwo", 1628, 1735, 1, 3},
        {"lwo/sphere_with_mat_gloss_10pc.lwo", 266, 288, 1, 1},
        {"lws/simple_cube.lwo", 8, 6, 1, 1},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.file);
        Scene scene = readIo(corpus(row.file));
        // Stops at once on a failed read and prints its error, since totals() goes through the
        // scene pointer without testing it.
        ASSERT_NE(scene.scene, nullptr) << scene.error;
        Totals const t = totals(scene.scene.get());
        EXPECT_EQ(t.points, row.points);
        EXPECT_EQ(t.faces, row.faces);
        EXPECT_EQ(t.layerNodes, row.layers);
        EXPECT_GE(int(scene->GetMaterials().GetCount()), row.materials);
    }
}

TEST_F(LightwaveImport, HierarchyKeepsItsLayerTree) {
    if (!std::filesystem::exists(corpus("lwo")))
        GTEST_SKIP() << "no corpus";
    Scene scene = read(corpus("lwo/hierarchy.lwo"));
    ASSERT_NE(scene.scene, nullptr);
    auto tree = layerTree(scene.scene.get());
    EXPECT_EQ(tree["(root)"], std::vector<std::string>{"RootOfHierarchy"});
    auto below = tree["RootOfHierarchy"];
    // Sorted because this test is about who the parent is; the order among siblings has a test of
    // its own.
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<std::string>{"ChildOfRoot0", "ChildOfRoot1"}));
    EXPECT_EQ(tree["ChildOfRoot0"], std::vector<std::string>{"GrandChildOfRoot0"});
    // The layer is in the map as a leaf, so this says that it has no child layers, not that it has
    // no mesh.
    EXPECT_TRUE(tree["ChildOfRoot1"].empty());
    EXPECT_EQ(scene->GetMaterials().GetCount(), 3u);
}

TEST_F(LightwaveImport, UvTestGetsSixteenMaterialsAndAUvChannel) {
    if (!std::filesystem::exists(corpus("lwo")))
        GTEST_SKIP() << "no corpus";
    Scene scene = read(corpus("lwo/uvtest.lwo"));
    ASSERT_NE(scene.scene, nullptr);
    EXPECT_EQ(scene->GetMaterials().GetCount(), 16u);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    CUVWFaceList* faces = nullptr;
    CUVWPointList* uvs = nullptr;
    ASSERT_NE(list[0]->GetChannels(), nullptr);
    // Looks the channel up by ID 1 and fills both list pointers. They start as null and are only
    // used once the returned channel is known to exist.
    ASSERT_NE(list[0]->GetChannels()->GetUVWChannelByID(1, faces, uvs), nullptr);
    EXPECT_EQ(faces->GetSize(), 16);
    // No face may be flagged degenerate, which is how the import marks a face that has no usable
    // UV values.
    EXPECT_EQ(faces->GetNumberOfFaces(kFaceDegenerate, true), 0);
    // As many UV points as the mesh has points: 64 of each in this file.
    EXPECT_EQ(uvs->GetCount(), 64);
}

// The loader gave up on a refused block as on a damaged file, so such a read
// failed with "no geometry" (-10); and want of memory thrown on the way (a
// name map of the loader, a mesh, a node, a material of the scene) went
// through the read and left the loaded object, the scene and the meshes not
// yet in it behind. Every refusal now ends in the whole object, or in the
// out-of-memory code with nothing kept: corpus LWO2 files, LightWave 5
// surfaces and LWO3 surface nodes.
TEST_F(LightwaveImport, RefusedMemoryGivesTheWholeObjectOrTheOutOfMemoryCode) {
    std::vector<std::string> paths;
    // Corpus files join in when they are there. The hand-built files below are added in any case,
    // so the test has work to do without a corpus and does not skip.
    for (char const* name : {"lwo/uvtest.lwo", "lwo/hierarchy.lwo"})
        if (std::filesystem::exists(corpus(name)))
            paths.push_back(write(readAll(corpus(name))));
    // A square of two triangles on four points, shared by the LightWave 5 and LWO3 files in point
    // layout, and used whole in the LWO3 one.
    std::string const layer = pointRow(4) + faces({{0, 1, 2}, {0, 2, 3}});
    // LightWave 5 puts the surface number right behind each polygon's corners and counts surfaces
    // from 1. This is therefore 3 corners 0 1 2 with surface 1, then 3 corners 0 2 3 with surface
    // 1.
    std::string const polygons5 = u2(3) + u2(0) + u2(1) + u2(2) + u2(1) + u2(3) + u2(0) + u2(2) + u2(3) + u2(1);
    paths.push_back(write(file("LWOB", pointRow(4) + chunk("SRFS", s0("Wood")) + chunk("POLS", polygons5) +
                                           chunk("SURF", s0("Wood") + sub("CTEX", std::string("Planar Image Map")) +
                                                             sub("TIMG", s0("wood.png"))))));
    // The next pieces make a small node graph for one surface: a Standard node with a Diffuse
    // value of 0.5, a Surface node, and a link that names both. They take the read through node
    // handling, which the other files here do not contain.
    std::string const node = chunk("NSRV", s0("Standard")) + chunk("NNME", s0("Standard")) +
                             form("NTAG", chunk("NAME", s0("Diffuse")) + form("VALU", chunk("VALU", u4(0) + d8(0.5))));
    std::string const surfaceNode = chunk("NSRV", s0("Surface")) + chunk("NNME", s0("Surface")) + form("NTAG", "");
    std::string const link = chunk("INME", s0("Surface")) + chunk("IINM", s0("Material")) +
                             chunk("IINN", s0("Standard")) + chunk("IONM", s0("Out"));
    paths.push_back(write(file("LWO3", tags({"Mat"}) + layer + ptag("SURF", {{0, 0}, {1, 0}}) +
                                           form("SURF", chunk("SNAM", s0("Mat") + s0("")) + surfaceNode + node + link))));
    for (std::string const& path : paths) {
        SCOPED_TRACE(path);
        uint64_t blocks = 0;
        // Reading with 0 as the refused block gives the reference scene. It must exist, because
        // every later outcome is compared with its totals and its number of materials.
        Scene const whole = readRefusing<CLightwaveIo>(path, 0, blocks);
        ASSERT_NE(whole.scene, nullptr);
        Totals const expected = totals(whole.scene.get());
        unsigned const materials = whole->GetMaterials().GetCount();
        RefuseEachBlock([&](uint64_t refused) {
            uint64_t ignored = 0;
            Scene const r = readRefusing<CLightwaveIo>(path, refused, ignored);
            // Exactly two outcomes pass: no scene together with the out-of-memory code, or a scene
            // equal in size to the reference. Any other error code without a scene fails here.
            if (!r.scene) {
                EXPECT_EQ(r.error, kIoOutOfMemory);
                // Leaves the lambda only, so the remaining blocks are still tried.
                return;
            }
            Totals const got = totals(r.scene.get());
            // Comparing ties puts the four counts into one expectation. A mesh or layer dropped
            // without notice shows as a difference, even though the read reported success.
            EXPECT_EQ(std::tie(got.points, got.faces, got.layerNodes, got.objects),
                      std::tie(expected.points, expected.faces, expected.layerNodes, expected.objects));
            EXPECT_EQ(r->GetMaterials().GetCount(), materials);
        });
    }
}

TEST_F(LightwaveImport, UglyVertexColorsGetsAColourChannel) {
    if (!std::filesystem::exists(corpus("lwo")))
        GTEST_SKIP() << "no corpus";
    Scene scene = read(corpus("lwo/UglyVertexColors.lwo"));
    ASSERT_NE(scene.scene, nullptr);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    CVCFaceList* faces = nullptr;
    CVCPointList* colours = nullptr;
    ASSERT_NE(list[0]->GetChannels(), nullptr);
    // Vertex colours are found under channel ID 2, while the UV channel in the tests around it has
    // ID 1.
    ASSERT_NE(list[0]->GetChannels()->GetVCChannelByID(2, faces, colours), nullptr);
    EXPECT_EQ(faces->GetSize(), 1735);
    // The channel has an entry for each of the 1735 mesh faces, with or without colours. Fewer
    // than 1735 flagged ones means that at least one face did get its colours.
    EXPECT_LT(faces->GetNumberOfFaces(kFaceDegenerate, true), 1735);
    EXPECT_GT(colours->GetCount(), 0);
}

// ---- hand-built objects -----------------------------------------------------------------------

TEST_F(LightwaveImport, CornersRunBackwardsAndPointsInOrderOfFirstUse) {
    // Faces use points 5, 7, 8, 9 of ten: four points, numbered by first use.
    std::string const bytes =
        file("LWO2", tags({"Skin"}) + layr(0, "") + pointRow(10) + faces({{7, 5, 8}, {9, 7, 8}}) +
                         ptag("SURF", {{0, 0}, {1, 0}}) + surfChunk("Skin"));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    C3DFaceList& f = *list[0]->GetFaceList();
    EXPECT_EQ(corners(f, 0), (std::vector<int>{2, 1, 0}));  // 7 5 8 -> 0 1 2, reversed
    EXPECT_EQ(corners(f, 1), (std::vector<int>{2, 0, 3}));  // 9 7 8 -> 3 0 2, reversed
    C3DPointList& p = *list[0]->GetPointList();
    ASSERT_EQ(p.GetCount(), 4);
    // The x of a point is its index in the file, so these lines prove the mapping: new point 0 was
    // 7, point 1 was 5 and point 3 was 9.
    EXPECT_EQ(p[0].x, 7.0f);
    EXPECT_EQ(p[1].x, 5.0f);
    EXPECT_EQ(p[3].x, 9.0f);
}

TEST_F(LightwaveImport, RunsOfPolygonTypesMakeMeshesPatchesAndCurves) {
    // FACE, FACE, PTCH, FACE in one layer; a curve whose last vertex is past the points.
    std::string const bytes = file(
        "LWO2", layr(0, "hull") + pointRow(6) + faces({{0, 1, 2}, {1, 2, 3}}) + pols("PTCH", {{0, 1, 2, 3}}) +
                    faces({{2, 3, 4}, {0, 1}}) + pols("CURV", {{0, 1, 2, 40}}) + faces({{0, 1, 9}}));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto layer = children(scene->GetRoot());
    ASSERT_EQ(layer.size(), 1u);
    EXPECT_EQ(std::string(layer[0]->GetName()), "hull");
    auto nodes = children(layer[0]);
    // First child is the latest made.
    ASSERT_EQ(nodes.size(), 4u);
    // Newest first means that the first chunk's mesh is the last entry. Five polygon chunks give
    // only four nodes, as the closing FACE chunk holds a single face that is not made.
    EXPECT_NE(dynamic_cast<C3DCurve*>(nodes[0]->GetBaseObject()), nullptr);
    EXPECT_NE(dynamic_cast<C3DObject*>(nodes[1]->GetBaseObject()), nullptr);
    EXPECT_NE(dynamic_cast<C3DPatch*>(nodes[2]->GetBaseObject()), nullptr);
    EXPECT_NE(dynamic_cast<C3DObject*>(nodes[3]->GetBaseObject()), nullptr);
    for (C3DSceneNode* node : nodes)
        EXPECT_EQ(std::string(node->GetName()), "hull");
    // Index 40 is outside the six points, so the curve keeps its other corners 0, 1 and 2 and is
    // still made.
    auto* curve = static_cast<C3DCurve*>(nodes[0]->GetBaseObject());
    EXPECT_EQ(curve->GetPointList()->GetCount(), 3);
    // The face {0, 1, 9} has two valid corners and is not made.
    EXPECT_EQ(static_cast<C3DObject*>(nodes[1]->GetBaseObject())->GetFaceList()->GetSize(), 1);
}

// Corners past the layer's points are left out of curves and faces, and a
// face left with fewer than three is not made; the read said nothing of
// them, so the layer passed for whole. A warning per layer and kind names
// the layer and the count; a layer whose records are all good says nothing.
TEST_F(LightwaveImport, CornersPastThePointsAreSaid) {
    std::string const good = faces({{0, 1, 2}}) + pols("CURV", {{0, 1, 2}});
    // The first face loses corner 9, is left with two and is not made. The second loses 7 but
    // keeps three, so it survives. The curve loses 40 and 41.
    std::string const bad = faces({{0, 1, 9}, {0, 1, 2, 7}}) + pols("CURV", {{0, 1, 2, 40, 41}});
    Scene const lossy = read(write(file("LWO2", layr(0, "hull") + pointRow(3) + good + bad + layr(1, "deck") +
                                                    pointRow(3) + good)));
    ASSERT_NE(lossy.scene, nullptr);
    // The three corners are 7 from the kept face and 40 and 41 from the curve. Corner 9 is not
    // among them, because its face is already counted in the first warning. The layer deck holds
    // good records only and adds no line.
    EXPECT_EQ(lossy.warnings, (std::vector<std::string>{
                                  "Faces left out of hull for naming points it does not hold: 1.",
                                  "Corners left out of hull for naming points it does not hold: 3.",
                              }));
    Totals const t = totals(lossy.scene.get());
    // Two faces in hull, {0, 1, 2} and what remains of {0, 1, 2, 7}, plus one in deck.
    EXPECT_EQ(t.faces, 3);
}

// Runs of polygon types taking turns make an object each; the bytes a read
// asks for grow with the layer, not with its square (each run's face list
// was sized for the rest of the layer, so twice the runs asked about four
// times the bytes).
TEST_F(LightwaveImport, ManyRunsAllocateInProportionToTheLayer) {
    // Returns the bytes the import asks for beyond the loader's own share. The loader is run alone
    // first to measure that share, and the full read then includes it a second time.
    auto bytesAsked = [&](int runs) {
        // All runs have the same 25 triangles on the same three points, so the file grows with the
        // number of runs and nothing else.
        std::vector<std::vector<unsigned>> const run(25, std::vector<unsigned>{0, 1, 2});
        std::string chunks = layr(0, "") + pointRow(3);
        for (int i = 0; i < runs; ++i)
            chunks += i % 2 ? pols("PTCH", run) : pols("FACE", run);
        std::string const path = write(file("LWO2", chunks), "runs" + std::to_string(runs) + ".lwo");
        AllocationWatch watch;
        lwFreeObject(lwGetFile(path.c_str(), nullptr, nullptr));
        // What the loader asks is its own; the rest is the import's.
        uint64_t const loader = watch.total;
        // Restarts the count, so that the stand-alone loader run above is not part of the import's
        // total.
        watch.total = 0;
        Scene scene = read(path);
        EXPECT_NE(scene.scene, nullptr);
        // Neighbouring chunks differ in type, so no two runs join and each must give its own
        // object.
        EXPECT_EQ(objects(scene.scene.get()).size(), size_t(runs));
        // The min keeps the unsigned subtraction from wrapping to a huge number should the read
        // ask for less than the loader did alone.
        return watch.total - std::min(watch.total, loader);
    };
    uint64_t const some = bytesAsked(100);
    uint64_t const twice = bytesAsked(200);
    // Twice the runs should cost about twice the bytes, while quadratic growth would cost about
    // four times as many. A factor of 3 lies between the two and leaves room for fixed costs and
    // for containers that grow in steps.
    EXPECT_LT(twice, 3 * some) << some << " " << twice;
}

// Surface names alike in the first 100 bytes that a material name keeps are
// numbered on from where the last one stopped, not from 0 each time (quadratic
// in the surfaces: 20,000 of them took two minutes).
TEST_F(LightwaveImport, SurfacesAlikeInTheirKeptBytesAreNumberedInProportion) {
    std::string const alike(100, 's');
    // Builds a file of count surfaces, one triangle each, checks the material names and returns
    // the bytes asked for since the watch was set up.
    auto bytesAsked = [&](int count) {
        std::vector<std::string> names;
        std::vector<std::vector<unsigned>> triangles;
        std::vector<std::pair<unsigned, unsigned>> surfaces;
        std::string surfs;
        for (int i = 0; i < count; ++i) {
            // The number starts at byte 101, so the full names differ while their first 100 bytes
            // are the same.
            names.push_back(alike + std::to_string(i));
            triangles.push_back({0, 1, 2});
            surfaces.emplace_back(unsigned(i), unsigned(i));
            surfs += surfChunk(names.back());
        }
        std::string const path = write(file("LWO2", tags(names) + layr(0, "") + pointRow(3) + faces(triangles) +
                                                         ptag("SURF", surfaces) + surfs));
        AllocationWatch watch;
        Scene scene = read(path);
        std::vector<std::string> materials;
        // The position is advanced by GetNextMaterial itself, and the loop ends when it becomes
        // kHashNoPosition.
        for (unsigned int pos = scene.scene->GetFirstMaterial(); pos != kHashNoPosition;)
            if (C3DMaterial* material = scene.scene->GetNextMaterial(pos))
                materials.push_back(std::string(material->GetName()));
        // Both lists are sorted before they are compared, so the order in which the scene walks
        // its materials does not matter.
        std::sort(materials.begin(), materials.end());
        // One material keeps the plain 100 bytes and the others get -0, -1 and so on. The suffix
        // replaces the tail instead of lengthening the name: for 7 it is 98 bytes plus "-7", for
        // 12 it is 97 bytes plus "-12", both 100 in all.
        std::vector<std::string> expected{alike};
        for (int i = 0; i + 1 < count; ++i)
            expected.push_back(alike.substr(0, 100 - std::to_string(i).size() - 1) + "-" + std::to_string(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(materials, expected);
        return watch.total;
    };
    uint64_t const some = bytesAsked(500);
    uint64_t const twice = bytesAsked(1000);
    EXPECT_LT(twice, 3 * some) << some << " " << twice;
}

TEST_F(LightwaveImport, LayerNamesAndParents) {
    // A layer's node name depends on how the file is loaded: as part of a scene, the file's name
    // without its extension comes into it, so hull becomes "hull (ship)".
    struct Row {
        char const* layerName;
        bool sceneLoad;
        char const* expected;
    } const rows[] = {
        {"", false, "Layer 0"},
        {"", true, "ship"},
        {"hull", false, "hull"},
        {"hull", true, "hull (ship)"},
    };
    for (Row const& row : rows) {
        // A new folder for each row, because the file must be called ship.lwo every time for the
        // expected names to hold.
        ScratchFolder folder;
        std::string const path = folder / "ship.lwo";
        writeBytes(path, file("LWO2", layr(0, row.layerName) + pointRow(3) + faces({{0, 1, 2}})));
        Scene scene = read(path, row.sceneLoad);
        ASSERT_NE(scene.scene, nullptr);
        auto layer = children(scene->GetRoot());
        ASSERT_EQ(layer.size(), 1u);
        EXPECT_EQ(std::string(layer[0]->GetName()), row.expected) << row.layerName << row.sceneLoad;
        CCustomData bag;
        ASSERT_TRUE(layer[0]->GetCustomData().GetCustomData(kLightwaveNodeBag, bag));
        // Starts at 0 so that a value never written cannot pass for the expected one: layer 0 is
        // stored as 1.
        unsigned int number = 0;
        EXPECT_TRUE(bag.GetUInt(kLightwaveLayerKey, number, 0));
        EXPECT_EQ(number, 1u);
    }
    // Parent 65535 and a parent listed later: both end where the tree says.
    std::string const bytes =
        file("LWO2", layr(1, "child", 2) + pointRow(3) + faces({{0, 1, 2}}) + layr(2, "parent") + pointRow(3) +
                         faces({{0, 1, 2}}) + layr(3, "lost", 65535) + pointRow(3) + faces({{0, 1, 2}}) +
                         layr(4, "empty") + pointRow(3));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto tree = layerTree(scene.scene.get());
    auto top = tree["(root)"];
    std::sort(top.begin(), top.end());
    // The layer called empty has points but no polygons, so it gets no node and is missing here.
    // lost names a parent that does not exist and stays under the root.
    EXPECT_EQ(top, (std::vector<std::string>{"lost", "parent"}));
    // child stands before parent in the file, so the link can only be made once both layers have
    // been read.
    EXPECT_EQ(tree["parent"], std::vector<std::string>{"child"});
}

// Sibling layers take their place by the order their nodes are made, not by
// where those nodes lie in memory: the file reads alike every time, scenes
// read before still held.
TEST_F(LightwaveImport, SiblingLayersComeInTheSameOrderEveryRead) {
    // One parent layer with number 0, followed by six layers that all name 0 as their parent.
    std::string bytes = layr(0, "top") + pointRow(3) + faces({{0, 1, 2}});
    for (unsigned number = 1; number <= 6; ++number)
        bytes += layr(number, "child" + std::to_string(number), 0) + pointRow(3) + faces({{0, 1, 2}});
    std::string const path = write(file("LWO2", bytes));
    // Keeping every scene alive makes later reads take fresh memory, so node addresses vary
    // between reads. An order that depended on addresses would then have a chance to show.
    std::vector<Scene> scenes;
    // A set keeps each distinct order once, so a size of 1 after the loop means that all 20 reads
    // agreed.
    std::set<std::vector<std::string>> orders;
    for (int read = 0; read < 20; ++read) {
        // The loop counter hides the method of the same name, hence the explicit this.
        scenes.push_back(this->read(path));
        ASSERT_NE(scenes.back().scene, nullptr);
        orders.insert(layerTree(scenes.back().scene.get())["top"]);
    }
    EXPECT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders.begin()->size(), 6u);
}

// Layer links on random layer sets against a plain model of the rules:
// layers are linked in order of their parent numbers (file order among
// equals), each going first under its parent; a link to a missing or
// faceless layer, to the layer itself, or whose parent chain comes back to
// the layer leaves the layer under the root, where layers sit newest first.
TEST_F(LightwaveImport, LayerLinksMatchThePlainModelThroughLoopsAndMissingParents) {
    // The fixed seed repeats the same rounds on every run of a build, so a round number from a
    // failure can be looked at again. std::shuffle may order differently in another standard
    // library.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        struct Layer {
            unsigned number;
            int parent;  // -1: none
            bool faces;
        };
        // Shuffling 0 to 47 and cutting the list to between 1 and 40 gives distinct numbers in
        // random file order. At least 8 numbers are always left out, so some parents will name
        // layers that are not in the file.
        std::vector<unsigned> numbers(48);
        std::iota(numbers.begin(), numbers.end(), 0u);
        std::shuffle(numbers.begin(), numbers.end(), random);
        numbers.resize(1 + random() % 40);
        std::vector<Layer> layers;
        std::string bytes;
        for (unsigned number : numbers) {
            const unsigned kind = random() % 8;
            // About one layer in eight has no parent and one in eight names itself. The rest draw
            // from all 48 numbers, which brings in missing parents, faceless parents and loops.
            const int parent = kind == 0 ? -1 : kind == 1 ? int(number) : int(random() % 48);
            layers.push_back({number, parent, random() % 6 != 0});
            bytes += layr(number, "L" + std::to_string(number), parent);
            // A layer without faces still writes its points, so it is in the file but gets no
            // node. The model leaves such layers out through the faces flag.
            bytes += layers.back().faces ? pointRow(3) + faces({{0, 1, 2}}) : pointRow(3);
        }
        Scene scene = read(write(file("LWO2", bytes)));
        ASSERT_NE(scene.scene, nullptr);

        // The model: names of each layer node's children, the root as "".
        std::stable_sort(layers.begin(), layers.end(),
                         [](const Layer& a, const Layer& b) { return a.parent < b.parent; });
        // The root entry is there from the start, so a round in which no layer has faces still
        // compares equal to the tree built below.
        std::map<std::string, std::vector<std::string>> expected{{"", {}}};
        std::map<std::string, std::string> parentOf;
        std::set<std::string> made;
        // First pass: every layer with faces gets a node under the root. The list is already
        // sorted by parent number, so the newest node is the one with the highest parent number,
        // or the later in the file among equals.
        for (const Layer& layer : layers) {
            const std::string name = "L" + std::to_string(layer.number);
            if (!layer.faces)
                continue;
            made.insert(name);
            // The mesh is each layer node's first child. Child layers are put in front of it
            // afterwards, so it ends up last.
            expected[name] = {name + " (mesh)"};
            expected[""].insert(expected[""].begin(), name);
            parentOf[name] = "";
        }
        // Second pass: links are applied one at a time in the same sorted order, which decides
        // which link of a loop is made and which is refused.
        for (const Layer& layer : layers) {
            const std::string name = "L" + std::to_string(layer.number);
            const std::string parent = "L" + std::to_string(layer.parent);
            if (!layer.faces || layer.parent < 0 || !made.count(parent) || parent == name)
                continue;
            bool loops = false;
            // Climbs from the wanted parent to the root over the links accepted so far. Those
            // never form a loop, so the climb ends. If layers 1 and 2 name each other, 2 goes
            // under 1 first; then for 1 the climb runs L2, L1, meets its own name, and L1 stays
            // under the root.
            for (std::string up = parent; !up.empty(); up = parentOf[up])
                loops = loops || up == name;
            if (loops)
                continue;
            // Moves the layer from its current list to the front of its parent's. Its own children
            // are keyed by its name and so move along without further work.
            auto& siblings = expected[parentOf[name]];
            siblings.erase(std::find(siblings.begin(), siblings.end(), name));
            expected[parent].insert(expected[parent].begin(), name);
            parentOf[name] = parent;
        }

        std::map<std::string, std::vector<std::string>> tree;
        // Matches the root entry the model starts with; without it an empty scene would give an
        // empty map and the comparison would fail.
        tree[""];
        walk(scene->GetRoot(), [&](C3DSceneNode* node) {
            auto* parent = static_cast<C3DSceneNode*>(CTree::GetParent(node));
            // A layer node and its mesh carry the same name, so the mesh is given a suffix to keep
            // the two apart and to fit the model.
            tree[parent == scene->GetRoot() ? "" : std::string(parent->GetName())].push_back(
                std::string(node->GetName()) + (isGroup(node) ? "" : " (mesh)"));
        });
        // An assertion, not an expectation, so the first round that differs ends the test instead
        // of printing up to 300 pairs of trees.
        ASSERT_EQ(tree, expected) << "round " << round;
    }
}

TEST_F(LightwaveImport, MaterialsTakeSurfaceValuesAndImagePaths) {
    // Makes a surface with a colour of (1, 0.5, 0), a diffuse level of 0.75 and one image texture
    // on the colour channel. The centre, size and axis are fixed values that the checks below look
    // for in converted form.
    auto imageSurface = [](std::string const& name, unsigned clip, unsigned projection) {
        std::string const blok =
            sub("IMAP", s0("\x80") + sub("CHAN", id("COLR"))) +
            sub("TMAP", sub("CNTR", f4(1) + f4(2) + f4(3) + u2(0)) + sub("SIZE", f4(2) + f4(4) + f4(0.5f) + u2(0))) +
            sub("PROJ", u2(projection)) + sub("AXIS", u2(1)) + sub("IMAG", vx(clip)) + sub("VMAP", s0("uv"));
        return surfChunk(name, sub("COLR", f4(1) + f4(0.5f) + f4(0) + u2(0)) + sub("DIFF", f4(0.75f) + u2(0)) +
                                   sub("BLOK", blok));
    };
    auto clip = [](unsigned index, std::string const& path) { return chunk("CLIP", u4(index) + sub("STIL", s0(path))); };
    // Stored image names and what they become: a colon after the first part gets a slash behind
    // it, backslashes turn into forward slashes, and a relative path is given a leading "./".
    struct Row {
        char const* stored;
        char const* expected;
    } const rows[] = {
        {"Images:wood.jpg", "Images:/wood.jpg"},
        {"textures\\wood.jpg", "./textures/wood.jpg"},
        {"", "./"},
    };
    for (Row const& row : rows) {
        std::string const bytes =
            file("LWO2", tags({"Wood", "Wood"}) + clip(1, row.stored) + layr(0, "") + pointRow(4) +
                             faces({{0, 1, 2}, {0, 2, 3}}) + ptag("SURF", {{0, 0}, {1, 1}}) +
                             surfChunk("Wood") + imageSurface("Wood", 1, 5));
        Scene scene = read(write(bytes));
        ASSERT_NE(scene.scene, nullptr);
        // Both tags name one surface: the later one of that name.
        ASSERT_EQ(scene->GetMaterials().GetCount(), 1u) << row.stored;
        C3DMaterial* material = scene->GetMaterials().FindByName("Wood");
        ASSERT_NE(material, nullptr);
        // The colour can only come from the second Wood surface, as the first is written without
        // values of its own.
        CRGBColor const colour = material->GetDiffuseColor(0, false);
        EXPECT_EQ(int(colour.red), 255);
        // 0.5 times 255 is 127.5, and the fraction is cut off, not rounded up to 128.
        EXPECT_EQ(int(colour.green), 127);
        EXPECT_FLOAT_EQ(material->GetDiffuseFactor(0), 0.75f);
        CMaterialMap* map = material->GetDiffuseMaps();
        ASSERT_NE(map, nullptr) << row.stored;
        CXTString<char> path;
        map->GetFileName(path);
        EXPECT_EQ(std::string(path), row.expected);
        // Projection 5 in the file is the UV projection. The file has no vertex map called uv, yet
        // the material map still points at channel 1.
        EXPECT_EQ(map->GetProjection(), kMapUVW);
        EXPECT_EQ(map->GetChannelID(true), 1u);
        EXPECT_EQ(map->GetAxis(), kMapAxisY);
        C3DTVector<float> scale, move;
        map->GetScale(0, scale);
        map->GetTranslation(0, move);
        // Texture sizes turn into their reciprocals: 2, 4 and 0.5 become scales of 0.5, 0.25 and
        // 2. The centre changes its sign, so 1 and 3 become moves of -1 and -3.
        EXPECT_FLOAT_EQ(scale.x, 0.5f);
        EXPECT_FLOAT_EQ(scale.y, 0.25f);
        EXPECT_FLOAT_EQ(scale.z, 2.0f);
        EXPECT_FLOAT_EQ(move.x, -1.0f);
        EXPECT_FLOAT_EQ(move.z, -3.0f);
    }
}

// A texture's image is the first clip of its index, and only a still one;
// in a LightWave 5 object of many surfaces each finds its own image.
// An I/O object keeps its parser, so one parser may read again: the
// materials of each read take their surfaces' names, not renamed as though
// the last read's materials were in the same scene.
TEST_F(LightwaveImport, AParserReadingAgainStartsAfresh) {
    std::string const path = write(file("LWO2", tags({"Red"}) + layr(0, "") + pointRow(3) + faces({{0, 1, 2}}) +
                                                    ptag("SURF", {{0, 0}}) + surfChunk("Red")));
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
    CLightwaveIo parser(io);
    // The parser outlives each pass while options and scene are made anew, so whatever the second
    // pass finds left over can only have been kept by the parser.
    for (int read = 0; read < 2; ++read) {
        CSceneImportOptions options;
        parser.LoadDefaultOptions(options);
        format_testing::ScenePtr const scene(parser.Read(path.c_str(), options));
        ASSERT_NE(scene, nullptr);
        std::vector<std::string> names;
        for (unsigned int pos = scene->GetFirstMaterial(); pos != kHashNoPosition;)
            if (C3DMaterial* material = scene->GetNextMaterial(pos))
                names.push_back(std::string(material->GetName()));
        EXPECT_EQ(names, std::vector<std::string>{"Red"}) << "read " << read;
    }
}

TEST_F(LightwaveImport, ImagesComeFromTheFirstClipOfTheirIndex) {
    auto still = [](unsigned index, std::string const& path) {
        return chunk("CLIP", u4(index) + sub("STIL", s0(path)));
    };
    // An image sequence under index 2, the index that the texture asks for. It is a clip of the
    // right number but the wrong kind.
    std::string const sequence =
        chunk("CLIP", u4(2) + sub("ISEQ", u1(3) + u1(0) + u2(0) + u2(1) + u2(9) + s0("frames") + s0(".png")));
    // In the first row two stills share index 2 and the earlier one wins. In the second the
    // sequence comes first, and the still behind it is not taken instead. In the third no clip has
    // index 2. Without an image the map is still made and its path is just "./".
    struct Row {
        std::string clips;
        char const* expected;
    } const rows[] = {
        {still(2, "a.png") + still(2, "b.png"), "./a.png"},
        {sequence + still(2, "b.png"), "./"},
        {still(1, "a.png") + still(3, "b.png"), "./"},
    };
    std::string const blok =
        sub("IMAP", s0("\x80") + sub("CHAN", id("COLR"))) + sub("PROJ", u2(0)) + sub("IMAG", vx(2));
    for (Row const& row : rows) {
        // There is no layer chunk and no surface assignment for the polygon here, and the read
        // must still give a scene with the material Wood.
        Scene scene = read(write(file("LWO2", tags({"Wood"}) + row.clips + pointRow(3) + faces({{0, 1, 2}}) +
                                                  surfChunk("Wood", sub("BLOK", blok)))));
        ASSERT_NE(scene.scene, nullptr) << row.expected;
        C3DMaterial* material = scene->GetMaterials().FindByName("Wood");
        ASSERT_NE(material, nullptr);
        ASSERT_NE(material->GetDiffuseMaps(), nullptr);
        CXTString<char> path;
        material->GetDiffuseMaps()->GetFileName(path);
        EXPECT_EQ(std::string(path), row.expected);
    }

    int const surfaces = 200;
    std::string names, polygons, surfs;
    for (int i = 0; i < surfaces; ++i) {
        names += s0("S" + std::to_string(i));
        // All triangles use the same three points and differ only in the surface number, which is
        // i + 1 because LightWave 5 counts surfaces from 1.
        polygons += u2(3) + u2(0) + u2(1) + u2(2) + u2(unsigned(i + 1));
        surfs += chunk("SURF", s0("S" + std::to_string(i)) + sub("CTEX", std::string("Planar Image Map")) +
                                   sub("TIMG", s0("t" + std::to_string(i) + ".png")));
    }
    Scene many = read(
        write(file("LWOB", pointRow(3) + chunk("SRFS", names) + chunk("POLS", polygons) + surfs)));
    ASSERT_NE(many.scene, nullptr);
    ASSERT_EQ(many->GetMaterials().GetCount(), unsigned(surfaces));
    // Surface i must have image i: a lookup that stopped at the first image would give t0.png for
    // every one of them.
    for (int i = 0; i < surfaces; ++i) {
        C3DMaterial* material = many->GetMaterials().FindByName(("S" + std::to_string(i)).c_str());
        ASSERT_NE(material, nullptr) << i;
        ASSERT_NE(material->GetDiffuseMaps(), nullptr) << i;
        CXTString<char> path;
        material->GetDiffuseMaps()->GetFileName(path);
        EXPECT_EQ(std::string(path), "./t" + std::to_string(i) + ".png");
    }
}

TEST_F(LightwaveImport, UvValuesAreFlippedAndFacesWithoutValuesAreFlagged) {
    std::string const blok = sub("IMAP", s0("\x80") + sub("CHAN", id("COLR"))) + sub("PROJ", u2(5)) +
                             sub("IMAG", vx(1)) + sub("VMAP", s0("uv"));
    std::string const bytes =
        file("LWO2", tags({"Mapped", "Plain"}) + chunk("CLIP", u4(1) + sub("STIL", s0("Images:a.png"))) +
                         layr(0, "") + pointRow(5) + faces({{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}) +
                         ptag("SURF", {{0, 0}, {1, 0}, {2, 1}}) +
                         vmap("TXUV", "uv", 2, {{0, {0.25f, 0.75f}}, {1, {1, 0}}, {2, {1, 1}}}) +
                         vmap("TXUV", "unused", 2, {{0, {0, 0}}}) + surfChunk("Mapped", sub("BLOK", blok)) +
                         surfChunk("Plain"));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    ASSERT_NE(list[0]->GetChannels(), nullptr);
    // Only the map that a surface texture names becomes a channel. The one called unused has a
    // value for point 0 but is named by no surface.
    EXPECT_EQ(list[0]->GetChannels()->GetChannelsNumber(kChannelUVW, false), 1);
    CUVWFaceList* faces = nullptr;
    CUVWPointList* uvs = nullptr;
    ASSERT_NE(list[0]->GetChannels()->GetUVWChannelByID(1, faces, uvs), nullptr);
    ASSERT_EQ(faces->GetSize(), 3);
    // Face 0 has all three values; face 1 misses point 3; face 2 has no UV map.
    EXPECT_EQ(faces->GetFaceFlags(0) & kFaceDegenerate, 0u);
    EXPECT_EQ(corners(*faces, 0), (std::vector<int>{2, 1, 0}));
    // Point 0 is the first one used, so its UV value is at index 0. Its stored (0.25, 0.75) keeps
    // u, and v changes sign to -0.75.
    EXPECT_EQ((*uvs)[0].u, 0.25f);
    EXPECT_EQ((*uvs)[0].v, -0.75f);
    EXPECT_EQ((*uvs)[0].w, 0.0f);
    // Both remaining faces are flagged, but in different ways: face 1, on a mapped surface with a
    // value missing, has no corners at all, while face 2, on the surface without a texture, keeps
    // three.
    EXPECT_NE(faces->GetFaceFlags(1) & kFaceDegenerate, 0u);
    EXPECT_TRUE(corners(*faces, 1).empty());
    EXPECT_NE(faces->GetFaceFlags(2) & kFaceDegenerate, 0u);
    EXPECT_EQ(corners(*faces, 2).size(), 3u);
}

TEST_F(LightwaveImport, ColourBytesAreClamped) {
    std::string const bytes =
        file("LWO2", tags({"Paint"}) + layr(0, "") + pointRow(3) + faces({{0, 1, 2}}) + ptag("SURF", {{0, 0}}) +
                         vmap("RGB ", "paint", 3, {{0, {1.5f, -0.5f, 0.5f}}, {1, {0, 0, 0}}, {2, {1, 1, 1}}}) +
                         surfChunk("Paint", sub("VCOL", f4(0.8f) + u2(0) + id("RGB ") + s0("paint"))));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    CVCFaceList* faces = nullptr;
    CVCPointList* colours = nullptr;
    ASSERT_NE(list[0]->GetChannels(), nullptr);
    ASSERT_NE(list[0]->GetChannels()->GetVCChannelByID(2, faces, colours), nullptr);
    // Corner 0 (point 0) is stored at index 0 and lands in the last corner.
    EXPECT_EQ(corners(*faces, 0), (std::vector<int>{2, 1, 0}));
    // 1.5 is cut to 255, -0.5 to 0, and 0.5 gives 127. Alpha is 255, as an RGB map has no fourth
    // value. The 0.8 stored with the surface's colour map does not scale the result, or 0.5 would
    // have come out as 102.
    EXPECT_EQ(rgba((*colours)[0].color), (std::array<int, 4>{255, 0, 127, 255}));
}

// A map may declare no dimension: its entries then carry no values, and
// the channels built from it take zeros.
TEST_F(LightwaveImport, MapsOfNoDimensionGiveZeroValues) {
    std::string const blok = sub("IMAP", s0("\x80") + sub("CHAN", id("COLR"))) + sub("PROJ", u2(5)) +
                             sub("IMAG", vx(1)) + sub("VMAP", s0("flat"));
    std::string const bytes =
        file("LWO2", tags({"Mapped"}) + chunk("CLIP", u4(1) + sub("STIL", s0("Images:a.png"))) + layr(0, "") +
                         pointRow(3) + faces({{0, 1, 2}}) + ptag("SURF", {{0, 0}}) +
                         vmap("TXUV", "flat", 0, {{0, {}}, {1, {}}, {2, {}}}) +
                         vmap("RGBA", "paint", 0, {{0, {}}, {1, {}}, {2, {}}}) +
                         surfChunk("Mapped", sub("BLOK", blok) + sub("VCOL", f4(1.0f) + u2(0) + id("RGBA") + s0("paint"))));
    Scene scene = read(write(bytes));
    ASSERT_NE(scene.scene, nullptr);
    auto list = objects(scene.scene.get());
    ASSERT_EQ(list.size(), 1u);
    ASSERT_NE(list[0]->GetChannels(), nullptr);
    CUVWFaceList* uvFaces = nullptr;
    CUVWPointList* uvs = nullptr;
    ASSERT_NE(list[0]->GetChannels()->GetUVWChannelByID(1, uvFaces, uvs), nullptr);
    // The faces are built as usual: a point listed without values still counts as having an entry,
    // so the face keeps its corners.
    EXPECT_EQ(corners(*uvFaces, 0), (std::vector<int>{2, 1, 0}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*uvs)[i].u, 0.0f);
        // A zero that was negated by the flip passes as well, since -0.0f compares equal to 0.0f.
        EXPECT_EQ((*uvs)[i].v, 0.0f);
    }
    CVCFaceList* vcFaces = nullptr;
    CVCPointList* colours = nullptr;
    ASSERT_NE(list[0]->GetChannels()->GetVCChannelByID(2, vcFaces, colours), nullptr);
    EXPECT_EQ(corners(*vcFaces, 0), (std::vector<int>{2, 1, 0}));
    // Only the three colours fall back to zero. Alpha is 255 even though the map is of the RGBA
    // type.
    EXPECT_EQ(rgba((*colours)[0].color), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(LightwaveImport, LoaderFailureAndEmptyObjects) {
    Scene bad = read(write("not a LightWave file"));
    // A file the loader refuses gives both signs of failure, a null scene and an error code,
    // unlike the empty object below.
    EXPECT_EQ(bad.scene, nullptr);
    EXPECT_EQ(bad.error, kIoNoGeometry);
    // Points without polygons, and polygons without points, make no node.
    Scene empty = read(write(file("LWO2", layr(0, "") + pointRow(3) + layr(1, "") + faces({{0, 1, 2}}))));
    // A file that can be read but yields no geometry is a success: the scene exists and just has
    // nothing under its root.
    ASSERT_NE(empty.scene, nullptr);
    EXPECT_TRUE(children(empty->GetRoot()).empty());
}

TEST_F(LightwaveImport, DefaultOptions) {
    // The file is never written or opened; the name only serves to construct the I/O object, since
    // setting default options reads nothing.
    C3DIo io(CFileNameSpec("x.lwo"), kFileParserLoading);
    CLightwaveIo parser(io);
    CSceneImportOptions load;
    CSceneExportOptions save;
    parser.LoadDefaultOptions(load);
    parser.SaveDefaultOptions(save);
    EXPECT_EQ(load.swapAxis, 4);
    EXPECT_EQ(save.swapAxis, 4);
    EXPECT_EQ(int(save.exportUnit), 5);
    EXPECT_EQ(save.forcedFlags, 0x80000u);
    // Switches the parser to scene loading and fills the same options again, so the 4 set earlier
    // has to be overwritten with 0 and not merely left alone.
    parser.SceneLoad();
    parser.LoadDefaultOptions(load);
    EXPECT_EQ(load.swapAxis, 0);
}

}  // namespace
}  // namespace kelvane
