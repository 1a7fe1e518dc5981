// Import checkout: skipping it, bad corner indexes and NaN coordinates,
// missing materials (a back material of -1 is none), default names and
// sibling order, concatenation named after the file, removal of hidden
// subtrees, the per-object options, and the same result at 1 and 8 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/UVWChannel.h"
#include "ChannelFixtures.h"
#include "MeshFixtures.h"
#include "SceneCompare.h"
#include "SceneTreeText.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {
namespace {

using channel_testing::NewChannel;
using facelist_testing::Faces;
using mesh_testing::Cube;
using mesh_testing::MakeObject;
using mesh_testing::Mesh;
using scene_testing::Tree;

C3DSceneNode* AddNamed(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    scene.AddNode(parent, node, true);
    return node;
}

std::vector<std::string> LogTexts(CIoOptions const& options, uint32_t level) {
    std::vector<std::string> texts;
    for (int i = 0; i < options.GetLogInfoCount(); ++i)
        if (options.GetLogInfo(i).level == level)
            texts.push_back(options.GetLogInfo(i).text.GetString());
    return texts;
}

// Material IDs in table order.
std::vector<unsigned int> MaterialOrder(C3DScene const& scene) {
    std::vector<unsigned int> ids;
    for (unsigned int pos = scene.GetFirstMaterial(); pos != kHashNoPosition;)
        ids.push_back(scene.GetNextMaterial(pos)->GetMaterialID());
    return ids;
}

// A triangle mesh from a table: points and faces.
C3DObject* Triangles(std::vector<C3DTPoint<float> > const& points, std::vector<std::vector<int> > const& faces) {
    Mesh mesh;
    mesh.points = points;
    mesh.faces = faces;
    return MakeObject(mesh);
}

TEST(SceneCheckoutTest, SkipFlagChangesAndLogsNothing) {
    C3DScene scene;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    AddNamed(scene, nullptr, "", Triangles({{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 9}}));
    CSceneImportOptions options(0x2000000 | 0x1 | 0x10);
    options.upAxis = kUpAxisY;
    scene.CheckoutImport(options);
    EXPECT_EQ(options.GetLogInfoCount(), 0);
    C3DSceneNode* const node = scene.GetChildNode(nullptr);
    EXPECT_TRUE(node->GetName().IsEmpty());
    EXPECT_TRUE(std::isnan((*node->GetGeomObject()->GetPointList())[0].x));
    EXPECT_EQ(node->GetGeomObject()->GetFaceNbr(), 1);
    EXPECT_EQ(node->GetKeyNbr(0), 0u);
}

TEST(SceneCheckoutTest, EveryFlagOnAnEmptySceneOrOnObjectsWithoutLists) {
    for (bool withObjects : {false, true}) {
        C3DScene scene;
        if (withObjects) {
            AddNamed(scene, nullptr, "", new C3DObject);  // no point or face list
            AddNamed(scene, nullptr, "", C3DBaseObject::Create(kObjectCurve));
            AddNamed(scene, nullptr, "", nullptr);
        }
        CSceneImportOptions options(0x7FF);
        options.upAxis = kUpAxisX;
        options.swapAxis = 0x12;
        scene.CheckoutImport(options);
        EXPECT_TRUE(LogTexts(options, 2).empty());
    }
}

TEST(SceneCheckoutTest, BadCornersAreReportedOncePerFaceAndTheFacesGo) {
    C3DScene scene;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    C3DSceneNode* const node = AddNamed(
        scene, nullptr, "m",
        Triangles({{nan, 2, 3}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 4}, {5, -1, 2}, {1, 3, 2}}));
    CSceneImportOptions options;
    scene.CheckoutImport(options);
    // A corner equal to the point count, and a face with two bad corners.
    EXPECT_EQ(LogTexts(options, 2), (std::vector<std::string>{" (face 1)", " (face 2)"}));
    C3DGeomObject* const object = node->GetGeomObject();
    EXPECT_EQ(object->GetFaceNbr(), 2);
    C3DTPoint<float> const p = (*object->GetPointList())[0];
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 2.0f);
    EXPECT_EQ(p.z, 3.0f);
}

TEST(SceneCheckoutTest, ChannelCornersOutOfRangeRetireTheChannelFace) {
    C3DScene scene;
    C3DObject* const object = Triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
    std::vector<CUVWPoint> const values = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    object->AddChannel(NewChannel<CUVWChannel>(values, Faces{{0, 1, 2}, {1, 3, 2}}, 700));
    AddNamed(scene, nullptr, "m", object);
    CSceneImportOptions options;
    scene.CheckoutImport(options);
    EXPECT_EQ(LogTexts(options, 2), std::vector<std::string>{" (face 1)"});
    CChannel* const uv = object->GetChannelByID(700, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(object->GetFaceNbr(), 2);  // the geometry face stays
    EXPECT_FALSE(uv->GetFaceList()->IsFaceActive(1));
}

TEST(SceneCheckoutTest, MissingMaterialsAreCreatedAndNamed) {
    C3DScene scene;
    scene.CreateNewMaterial(0);
    C3DObject* const front7 = MakeObject(Cube());
    front7->ReplaceMaterial(0, 7);
    AddNamed(scene, nullptr, "a", front7);
    // Back material 5 on one face; the others carry -1, which is none.
    C3DObject* const backs = MakeObject(Cube(3));
    backs->GetFaceList()->SetBackFaceMaterial(0, 5);
    AddNamed(scene, nullptr, "b", backs);

    CSceneImportOptions options;
    scene.CheckoutImport(options);
    std::vector<unsigned int> const order = MaterialOrder(scene);
    ASSERT_EQ(order.size(), 3u);
    for (size_t n = 0; n < order.size(); ++n) {
        C3DMaterial const* const material = scene.GetMaterialByID(order[n]);
        if (order[n] == 0)
            EXPECT_STREQ(material->GetName().GetString(), "Default Material");
        else
            EXPECT_EQ(std::string(material->GetName().GetString()), "Material " + std::to_string(n + 1));
    }
    EXPECT_NE(scene.GetMaterialByID(7), nullptr);
    EXPECT_NE(scene.GetMaterialByID(5), nullptr);
}

TEST(SceneCheckoutTest, DefaultNamesAndSiblingOrder) {
    C3DScene scene;
    AddNamed(scene, nullptr, "", MakeObject(Cube()));
    AddNamed(scene, nullptr, "X", MakeObject(Cube()));
    C3DSceneNode* const second = AddNamed(scene, nullptr, "", MakeObject(Cube()));
    AddNamed(scene, nullptr, "", C3DBaseObject::Create(kObjectLight));
    for (char const* name : {"b", "A", "c"})
        AddNamed(scene, second, name, MakeObject(Cube()));
    CSceneImportOptions options;
    scene.CheckoutImport(options);
    EXPECT_EQ(Tree(&scene), "Light 1,Polymesh 1,Polymesh 2(A,b,c),X");
}

TEST(SceneCheckoutTest, ConcatenationNamedAfterTheFile) {
    C3DScene scene;
    scene.GetCustomData().SetString(kSceneFileNameKey, CXTString<char>("/some/folder/chair.obj"));
    AddNamed(scene, nullptr, "a", MakeObject(Cube()));
    AddNamed(scene, nullptr, "b", MakeObject(Cube(2)));
    AddNamed(scene, nullptr, "lamp", C3DBaseObject::Create(kObjectLight));
    CSceneImportOptions options(0x10 | 0x20);
    scene.CheckoutImport(options);
    EXPECT_EQ(Tree(&scene), "chair.obj");
    EXPECT_EQ(scene.GetChildNode(nullptr)->GetGeomObject()->GetFaceNbr(), 24);
}

TEST(SceneCheckoutTest, HiddenGeometricNodesGoWithTheirSubtree) {
    C3DScene scene;
    C3DSceneNode* const hidden = AddNamed(scene, nullptr, "h", MakeObject(Cube()));
    hidden->SetFlag(kNodeHidden, true);
    AddNamed(scene, hidden, "child", MakeObject(Cube()));
    AddNamed(scene, nullptr, "kept", MakeObject(Cube()));
    AddNamed(scene, nullptr, "hidden too", MakeObject(Cube()))->SetFlag(kNodeHidden, true);
    // A hidden group is not geometric and stays.
    AddNamed(scene, nullptr, "group", C3DBaseObject::Create(kObjectGroup))->SetFlag(kNodeHidden, true);
    CSceneImportOptions options(0x400);
    scene.CheckoutImport(options);
    EXPECT_EQ(Tree(&scene), "group,kept");
    EXPECT_EQ(LogTexts(options, 1).size(), 2u);
}

// A unit square as two triangles; welded or each with its own corners.
C3DObject* Square(bool welded, bool flipSecond) {
    std::vector<C3DTPoint<float> > points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<int> second = {0, 2, 3};
    if (flipSecond)
        std::swap(second[1], second[2]);
    if (welded)
        return Triangles(points, {{0, 1, 2}, second});
    points.insert(points.end(), {points[0], points[2], points[3]});
    for (int& i : second)
        i = i == 0 ? 4 : i == 2 ? 5 : 6;
    return Triangles(points, {{0, 1, 2}, second});
}

// A unit square as one quad.
C3DObject* Quad() { return Triangles({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}}); }

double NormalZ(C3DGeomObject const& object, unsigned int face) {
    int count = 0;
    int const* const c = object.GetFaceList()->GetFaceIndexes(face, count);
    C3DPointList const& p = *object.GetPointList();
    double const ax = p[c[1]].x - p[c[0]].x, ay = p[c[1]].y - p[c[0]].y;
    double const bx = p[c[2]].x - p[c[0]].x, by = p[c[2]].y - p[c[0]].y;
    return ax * by - ay * bx;
}

TEST(SceneCheckoutTest, PerObjectOptionsApplyToEveryObject) {
    struct {
        uint32_t flags;
        C3DObject* (*make)();
        int points;
        int faces;
    } const rows[] = {
        {0x1, Quad, 4, 2},                                           // triangulated
        {0x2, [] { return Square(false, false); }, 4, 2},          // coincident points merged
        {0x4, [] { return Square(true, false); }, 4, 1},           // coplanar triangles merged
        {0x8, [] { return Square(true, true); }, 4, 2},            // one orientation
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.flags);
        C3DScene scene;
        C3DSceneNode* const a = AddNamed(scene, nullptr, "a", row.make());
        C3DSceneNode* const b = AddNamed(scene, nullptr, "b", row.make());
        CSceneImportOptions options(row.flags);
        scene.CheckoutImport(options);
        for (C3DSceneNode* node : {a, b}) {
            C3DGeomObject const& object = *node->GetGeomObject();
            EXPECT_EQ(object.GetPointNbr(), row.points);
            EXPECT_EQ(object.GetFaceNbr(), row.faces);
            if (row.flags == 0x8) {
                EXPECT_GT(NormalZ(object, 0) * NormalZ(object, 1), 0.0);
            }
            if (row.flags == 0x1) {
                EXPECT_TRUE(object.GetFaceList()->IsTriangular(_FACE_PROPERTIES(0), true));
            }
        }
    }
}

// Many objects of unwelded quads with a UV channel, some with a bad corner
// and most using materials the table lacks; the same for the same seed.
void FillTestScene(C3DScene& scene, unsigned int seed) {
    std::mt19937 random(seed);
    for (unsigned int id = 1; id <= 3; ++id)
        scene.CreateNewMaterial(id);
    for (int i = 0; i < 300; ++i) {
        int const quads = 4 + int(random() % 12);
        Mesh mesh;
        Faces uvFaces;
        std::vector<CUVWPoint> uvs;
        for (int q = 0; q < quads; ++q) {
            float const x = float(q % 4), y = float(q / 4);
            int const base = int(mesh.points.size());
            for (auto const& corner : {std::make_pair(0, 0), {1, 0}, {1, 1}, {0, 1}}) {
                mesh.points.emplace_back(x + float(corner.first), y + float(corner.second), float(i));
                uvs.emplace_back(float(corner.first), float(corner.second), 0.0f);
            }
            mesh.faces.push_back({base, base + 1, base + 2, base + 3});
            uvFaces.push_back({base, base + 1, base + 2, base + 3});
        }
        if (i % 7 == 0)
            mesh.faces[1][2] = int(mesh.points.size());
        C3DObject* const object = MakeObject(mesh);
        object->AddChannel(NewChannel<CUVWChannel>(uvs, uvFaces, 900));
        for (int f = 0; f < quads; ++f)
            object->GetFaceList()->GetFaceProperties(unsigned(f))[1] = 1 + random() % 40;
        AddNamed(scene, nullptr, (i % 3) ? "" : "node", object);
    }
}

TEST(SceneCheckoutTest, WeldKeepsACurvesPath) {
    // A curve's points are its path in order: one coming back to a point it
    // passed keeps that point twice (meshes merge theirs: the 0x2 row above).
    std::vector<C3DTPoint<float> > const path = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {5, 5, 0}};
    C3DScene scene;
    C3DSceneNode* const outline = AddNamed(scene, nullptr, "outline", mesh_testing::MakeCurve(path));
    CSceneImportOptions options(0x2);
    scene.CheckoutImport(options);
    C3DPointList const& kept = *outline->GetGeomObject()->GetPointList();
    ASSERT_EQ(kept.GetCount(), int(path.size()));
    for (int i = 0; i < kept.GetCount(); ++i) {
        EXPECT_EQ(kept[i].x, path[size_t(i)].x) << i;
        EXPECT_EQ(kept[i].y, path[size_t(i)].y) << i;
    }
}

TEST(SceneCheckoutTest, SameResultAtOneAndEightThreads) {
    int32_t const threads = OMPGetMaxThreadCount();
    C3DScene one, eight;
    FillTestScene(one, 11);
    FillTestScene(eight, 11);
    CSceneImportOptions oneOptions(0x1 | 0x2 | 0x8), eightOptions(0x1 | 0x2 | 0x8);
    OMPSetMaxThreadCount(1);
    one.CheckoutImport(oneOptions);
    OMPSetMaxThreadCount(8);
    eight.CheckoutImport(eightOptions);
    OMPSetMaxThreadCount(uint32_t(threads));

    scene_testing::SceneCompareOptions compare;
    compare.objectIDs = false;
    EXPECT_TRUE(scene_testing::SameScene(eight, one, compare));
    EXPECT_EQ(MaterialOrder(eight), MaterialOrder(one));
    EXPECT_GT(MaterialOrder(one).size(), 30u);
    ASSERT_EQ(eightOptions.GetLogInfoCount(), oneOptions.GetLogInfoCount());
    EXPECT_GT(oneOptions.GetLogInfoCount(), 0);
    for (int i = 0; i < oneOptions.GetLogInfoCount(); ++i) {
        EXPECT_EQ(eightOptions.GetLogInfo(i).level, oneOptions.GetLogInfo(i).level) << i;
        EXPECT_STREQ(eightOptions.GetLogInfo(i).text.GetString(), oneOptions.GetLogInfo(i).text.GetString()) << i;
    }
}

}  // namespace
}  // namespace kelvane
