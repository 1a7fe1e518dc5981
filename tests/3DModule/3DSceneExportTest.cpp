// Export preparation: what each export flag does to the scene to write, the
// log entries it leaves in the options, and the copy that keeps the
// caller's scene untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../ScratchFolder.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "3DModule/Io3dmgrConfig.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/PartHolder.h"
#include "MeshFixtures.h"
#include "SceneCompare.h"
#include "SceneTreeText.h"
#include "NodePlacement.h"

namespace kelvane {
namespace {

using scene_testing::Translate;
using mesh_testing::Cube;
using mesh_testing::MakeObject;
using mesh_testing::Mesh;
using mesh_testing::Triangle;
using scene_testing::Tree;

constexpr uint32_t kInPlace = 0x40000000;

C3DSceneNode* AddNode(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    scene.AddNode(parent, node, true);
    return node;
}

float TranslationX(C3DSceneNode* node) {
    C4x4TMatrix<float> local;
    node->GetObjectLocalTM(0, local);
    return local.m[0][3];
}

// Every face of the object on the material.
void UseMaterial(C3DGeomObject* object, unsigned int id) {
    C3DFace view;
    for (int i = 0; i < object->GetFaceNbr(); ++i) {
        object->GetFaceList()->GetFace(unsigned(i), view);
        view.SetMaterialID(id);
    }
}

// A triangle, a quad and a hexagon side by side.
Mesh MixedPolygons() {
    Mesh mesh;
    for (int i = 0; i < 13; ++i)
        mesh.points.emplace_back(float(i), float(i * i % 5), 0.0f);
    mesh.faces = {{0, 1, 2}, {3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    return mesh;
}

// Levels of the options' log, as "1,2,4".
std::string LogLevels(CIoOptions const& options) {
    std::string out;
    for (int i = 0; i < options.GetLogInfoCount(); ++i)
        out += (i ? "," : "") + std::to_string(options.GetLogInfo(i).level);
    return out;
}

TEST(SceneExportTest, ExportUnitScalesOnlyBeyondTheTolerance) {
    struct Row {
        double scaleFactor;
        unsigned int unit;
        float expectedX;  // of a node translated by 100
        // The unit the prepared scene declares afterwards, which a writer
        // stores with the coordinates.
        unsigned int expectedUnit;
        double expectedScaleFactor;
    };
    const Row rows[] = {
        {1.0, kUnitCentimetre, 1.0f, kUnitMetre, 100.0},   // centimetres to metres: r = 0.01
        {100.4, kUnitUndefined, 100.0f, kUnitUndefined, 100.4},  // r = 1.004, within 0.005
        {100.0, kUnitMetre, 100.0f, kUnitMetre, 100.0},
        {2.54, kUnitInch, 2.54f, kUnitMetre, 100.0},
        // Factors that are no size leave the scene as it is.
        {-100.0, kUnitMetre, 100.0f, kUnitMetre, -100.0},
        {HUGE_VAL, kUnitMetre, 100.0f, kUnitMetre, HUGE_VAL},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.scaleFactor);
        C3DScene scene;
        C3DSceneNode* const node = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
        Translate(node, 100, 0, 0);
        scene.SetScaleFactor(row.scaleFactor);
        scene.SetUnit(row.unit);
        CSceneExportOptions options(kInPlace);
        options.exportUnit = kUnitMetre;
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        EXPECT_NEAR(TranslationX(node), row.expectedX, 1e-4f);
        EXPECT_EQ(scene.GetUnit(), row.expectedUnit);
        EXPECT_EQ(scene.GetScaleFactor(), row.expectedScaleFactor);
    }
}

TEST(SceneExportTest, NodesTheFormatCannotCarryAreRemoved) {
    struct Row {
        uint32_t flags;
        unsigned int kind;  // of X, whose child is a mesh; Keep is a curve
        bool hidden;
        const char* tree;
        const char* log;
        bool grouped;  // X stays, as a group
    };
    // A node dropped for its kind that holds others becomes a group, which
    // keeps them; a hidden node goes with its subtree.
    const Row rows[] = {
        {0x8, kObjectPatch, false, "Keep,X", "1", false},  // the child goes, X stays
        {0x2, kObjectPolygon, false, "X(Child)", "1", false},
        {0x4, kObjectPatch, false, "Keep,X(Child)", "1", true},
        {0x2, kObjectCurve, false, "X(Child)", "1,1", true},
        {0x2 | 0x4, kObjectPolygon, false, "X(Child)", "1", false},
        {0, kObjectPolygon, true, "Keep", "1", false},
        {0x100, kObjectPolygon, true, "Keep,X(Child)", "", false},
        {0, kObjectPolygon, false, "Keep,X(Child)", "", false},
    };
    for (Row const& row : rows) {
        C3DScene scene;
        AddNode(scene, nullptr, "Keep", C3DBaseObject::Create(kObjectCurve));
        C3DSceneNode* const node = AddNode(scene, nullptr, "X", C3DBaseObject::Create(row.kind));
        AddNode(scene, node, "Child", MakeObject(Cube()));
        if (row.hidden)
            node->SetFlag(kNodeHidden, true);
        CSceneExportOptions options(kInPlace | row.flags);
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        EXPECT_EQ(Tree(&scene), row.tree) << std::hex << row.flags;
        EXPECT_EQ(options.IsSceneFlagSet(0x200), *row.log != 0);
        EXPECT_EQ(LogLevels(options), row.log);
        if (row.grouped) {
            EXPECT_EQ(node->GetBaseObject()->GetKindOf(), kObjectGroup) << std::hex << row.flags;
        }
    }
}

TEST(SceneExportTest, NothingLeftToExportFails) {
    C3DScene scene;
    AddNode(scene, nullptr, "Curve", C3DBaseObject::Create(kObjectCurve));
    CSceneExportOptions options(0x2);
    EXPECT_EQ(scene.InitExport(options), nullptr);
    EXPECT_EQ(options.exportCopy, nullptr);
    EXPECT_TRUE(options.IsSceneFlagSet(0x200));
    // Removal, then the failure.
    EXPECT_EQ(LogLevels(options), "1,4");
    // The caller's scene is not touched.
    EXPECT_EQ(Tree(&scene), "Curve");
    EXPECT_FALSE(C3DScene::InitExport(options, nullptr));
}

// A preparation refused memory at any block keeps no copy, whole or half
// made (a save refused memory while its copy was made or prepared left the
// copy behind), and leaves the scene as it was.
TEST(SceneExportTest, RefusedMemoryKeepsNoCopy) {
    C3DScene scene;
    C3DSceneNode* const group = AddNode(scene, nullptr, "Group", C3DBaseObject::Create(kObjectGroup));
    AddNode(scene, group, "Cube", MakeObject(Cube()));
    AddNode(scene, nullptr, "Mixed", MakeObject(MixedPolygons()));
    std::string const tree = Tree(&scene);
    auto const prepare = [&](CSceneExportOptions& options) {
        options.targetFileName = "/tmp/prepared.3dif";
        return scene.InitExport(options);
    };
    {
        // The scene's locks are made at its first copy, and kept.
        CSceneExportOptions options(0);
        ASSERT_NE(prepare(options), nullptr);
        scene.ReleaseExport(options);
    }
    ExpectEachRefusalKeepsNothing([&] {
        CSceneExportOptions options(0);
        C3DScene* prepared = nullptr;
        try {
            prepared = prepare(options);
        } catch (...) {
            EXPECT_EQ(options.exportCopy, nullptr);
            throw;
        }
        bool const made = prepared != nullptr;
        scene.ReleaseExport(options);
        return made;
    });
    EXPECT_EQ(Tree(&scene), tree);
}

TEST(SceneExportTest, TriangulationFlags) {
    struct Row {
        uint32_t flags;
        int faces;
    };
    const Row rows[] = {
        {0, 3},
        {0x800, 1 + 1 + 4},  // only the hexagon
        {0x400, 1 + 2 + 4},
        {0x400 | 0x800, 1 + 2 + 4},
    };
    for (Row const& row : rows) {
        C3DScene scene;
        C3DSceneNode* const node = AddNode(scene, nullptr, "Mixed", MakeObject(MixedPolygons()));
        CSceneExportOptions options(kInPlace | row.flags);
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        EXPECT_EQ(node->GetGeomObject()->GetFaceNbr(), row.faces) << std::hex << row.flags;
        EXPECT_EQ(options.GetLogInfoCount(), row.flags ? 1 : 0);
    }
}

// Writers of global coordinates write the points as stored and no keys: the
// up-axis turn must be in the points, not only in the top node's key.
TEST(SceneExportTest, UpAxisTurnReachesTheStoredPointsOfGlobalGeometry) {
    struct Row {
        _UP_AXIS_MODE mode;
        uint32_t flags;
        C3DTPoint<float> stored;  // of the point (1, 2, 3) under a move by (10, 0, 0)
        C3DTPoint<float> world;
    };
    const Row rows[] = {
        {kUpAxisY, 0x80000, {11, 3, -2}, {11, 3, -2}},
        {kUpAxisX, 0x80000, {3, -11, -2}, {3, -11, -2}},
        {kUpAxisY, 0, {1, 2, 3}, {11, 3, -2}},  // the key carries it
    };
    for (Row const& row : rows) {
        C3DScene scene;
        C3DSceneNode* const node = AddNode(scene, nullptr, "Tri", MakeObject(Triangle()));
        (*node->GetGeomObject()->GetPointList())[0] = C3DTPoint<float>(1, 2, 3);
        Translate(node, 10, 0, 0);
        CSceneExportOptions options(kInPlace | row.flags);
        options.upAxis = row.mode;
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        C3DTPoint<float> const p = (*node->GetGeomObject()->GetPointList())[0];
        C4x4TMatrix<float> m;
        node->GetNodeTM(0, m, true);
        float const world[3] = {m.m[0][0] * p.x + m.m[0][1] * p.y + m.m[0][2] * p.z + m.m[0][3],
                                m.m[1][0] * p.x + m.m[1][1] * p.y + m.m[1][2] * p.z + m.m[1][3],
                                m.m[2][0] * p.x + m.m[2][1] * p.y + m.m[2][2] * p.z + m.m[2][3]};
        SCOPED_TRACE(::testing::Message() << "mode " << row.mode << " flags " << std::hex << row.flags);
        EXPECT_NEAR(p.x, row.stored.x, 1e-5f);
        EXPECT_NEAR(p.y, row.stored.y, 1e-5f);
        EXPECT_NEAR(p.z, row.stored.z, 1e-5f);
        EXPECT_NEAR(world[0], row.world.x, 1e-5f);
        EXPECT_NEAR(world[1], row.world.y, 1e-5f);
        EXPECT_NEAR(world[2], row.world.z, 1e-5f);
    }
}

TEST(SceneExportTest, NameRulesMakeNamesUniqueAndFillEmptyOnes) {
    C3DScene scene;
    C3DSceneNode* const first = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    C3DSceneNode* const second = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    UseMaterial(first->GetGeomObject(), 5);
    scene.CreateNewMaterial(5)->SetName(CXTString<char>());
    CSceneExportOptions options(kInPlace | 0x10000);
    options.materialNameRule = 0x02000000;
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_STREQ(first->GetName().GetString(), "Box");
    EXPECT_STREQ(second->GetName().GetString(), "Box0");
    EXPECT_STREQ(scene.GetMaterialByID(5)->GetName().GetString(), "Material");
    // One entry for the node, one for the material.
    EXPECT_EQ(LogLevels(options), "1,1");
}

// IDs 10 and 33 share a home slot in the 23-slot table, so 33 sits past the
// table's end, in slot 0; ID 1 sits in slot 16. Removing the unused 10 frees
// its slot, and renaming 33 re-enters it there, ahead of where the walk is:
// it must still be renamed once.
TEST(SceneExportTest, AMaterialRenamedIntoAFreedSlotIsRenamedOnce) {
    C3DScene scene;
    UseMaterial(AddNode(scene, nullptr, "Box", MakeObject(Cube()))->GetGeomObject(), 33);
    UseMaterial(AddNode(scene, nullptr, "Other", MakeObject(Cube()))->GetGeomObject(), 1);
    scene.CreateNewMaterial(10)->SetName("Unused");
    scene.CreateNewMaterial(33)->SetName(CXTString<char>());
    scene.CreateNewMaterial(1)->SetName("Kept");
    CSceneExportOptions options(kInPlace | 0x10000);
    options.materialNameRule = 0x02000000;
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_EQ(scene.GetMaterials().FindByID(10), nullptr);
    EXPECT_STREQ(scene.GetMaterialByID(33)->GetName().GetString(), "Material");
    EXPECT_STREQ(scene.GetMaterialByID(1)->GetName().GetString(), "Kept");
    EXPECT_EQ(LogLevels(options), "1");
}

TEST(SceneExportTest, WithoutNameRulesNamesStay) {
    C3DScene scene;
    C3DSceneNode* const first = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    C3DSceneNode* const second = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    C3DSceneNode* const unnamed = AddNode(scene, nullptr, "", MakeObject(Cube()));
    CSceneExportOptions options(kInPlace);
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_STREQ(first->GetName().GetString(), "Box");
    EXPECT_STREQ(second->GetName().GetString(), "Box");
    // Default names are given in any case.
    EXPECT_STREQ(unnamed->GetName().GetString(), "Polymesh 1");
}

TEST(SceneExportTest, ConcatenationIsNamedAfterTheTargetFile) {
    C3DScene scene;
    C3DSceneNode* const a = AddNode(scene, nullptr, "A", MakeObject(Cube()));
    AddNode(scene, a, "B", MakeObject(Cube(2)));
    CSceneExportOptions options(kInPlace | 0x2000);
    options.targetFileName = "/somewhere/chair.obj";
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_EQ(Tree(&scene), "chair.obj");
    C3DSceneNode* const merged = static_cast<C3DSceneNode*>(CTree::GetChild(scene.GetRoot()));
    EXPECT_EQ(merged->GetGeomObject()->GetFaceNbr(), 24);
    EXPECT_EQ(LogLevels(options), "1");
}

TEST(SceneExportTest, ChildrenOfAMeshGetGroupsBesideIt) {
    ScratchFolder folder;
    C3DScene scene;
    C3DSceneNode* const mesh = AddNode(scene, nullptr, "N", MakeObject(Cube()));
    Translate(mesh, 3, 0, 0);
    AddNode(scene, mesh, "A", MakeObject(Cube()));
    AddNode(scene, mesh, "B", MakeObject(Cube()));
    CSceneExportOptions options(kInPlace | 0x100000);
    options.targetFileName = (folder / "out.obj").c_str();
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_EQ(Tree(&scene), "B(B),A(A),N");
    C3DSceneNode* const group = static_cast<C3DSceneNode*>(CTree::GetChild(scene.GetRoot()));
    EXPECT_EQ(group->GetBaseObject()->GetKindOf(), kObjectGroup);
    EXPECT_FLOAT_EQ(TranslationX(group), 3.0f);
}

TEST(SceneExportTest, FlattenPutsEveryNodeBelowTheRootAndDropsGroups) {
    C3DScene scene;
    C3DSceneNode* const group = AddNode(scene, nullptr, "G", C3DBaseObject::Create(kObjectGroup));
    C3DSceneNode* const a = AddNode(scene, group, "A", MakeObject(Cube()));
    AddNode(scene, a, "B", MakeObject(Cube()));
    AddNode(scene, group, "C", MakeObject(Cube()));
    AddNode(scene, nullptr, "D", MakeObject(Cube()));
    CSceneExportOptions options(kInPlace | 0x1);
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_EQ(Tree(&scene), "C,B,A,D");
}

// The flattening rule as written: restart from the top after every move.
void RemoveGroupsByRestart(C3DScene& scene) {
    for (bool again = true; again;) {
        again = false;
        C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
            if (CTreeNode* const child = CTree::GetChild(node)) {
                scene.GetTree().MoveNode(child, scene.GetRoot());
                scene.UpdateParenting(&scene, static_cast<C3DSceneNode*>(child));
                again = true;
                break;
            }
            if (object->GetKindOf() == kObjectGroup)
                scene.RemoveNode(node, cursor, true);
        }
    }
}

// Random trees of meshes, groups and nodes without object, every third
// node moved, with every global matrix asked once so that the caches hold it.
void BuildRandomTree(C3DScene& scene, std::mt19937& random, int count) {
    std::vector<C3DSceneNode*> nodes;
    for (int i = 0; i < count; ++i) {
        unsigned int const kind = random() % 3;
        C3DBaseObject* const object = kind == 0   ? C3DBaseObject::Create(kObjectPolygon)
                                      : kind == 1 ? C3DBaseObject::Create(kObjectGroup)
                                                  : nullptr;
        int const parent = int(random() % (nodes.size() + 1)) - 1;
        nodes.push_back(AddNode(scene, parent < 0 ? nullptr : nodes[size_t(parent)], ("n" + std::to_string(i)).c_str(),
                                object));
        if (i % 3 == 0)
            Translate(nodes.back(), float(i), 1.0f, 0.0f);
    }
    for (C3DSceneNode const* const node : nodes) {
        C4x4TMatrix<float> global;
        node->GetNodeTM(0, global, true);
    }
}

// The nodes' global matrices in walk order.
std::vector<C4x4TMatrix<float>> GlobalMatrices(C3DScene& scene) {
    std::vector<C4x4TMatrix<float>> matrices;
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor)) {
        matrices.emplace_back();
        node->GetNodeTM(0, matrices.back(), true);
    }
    return matrices;
}

TEST(SceneExportTest, RemoveGroupsMatchesTheRestartingRuleOnRandomTrees) {
    std::mt19937 random(25);
    for (int round = 0; round < 300; ++round) {
        int const count = 1 + round % 40;
        std::mt19937 same = random;
        C3DScene fast;
        C3DScene plain;
        BuildRandomTree(fast, random, count);
        BuildRandomTree(plain, same, count);
        std::string const before = Tree(&fast);
        fast.RemoveGroups();
        RemoveGroupsByRestart(plain);
        ASSERT_EQ(Tree(&fast), Tree(&plain)) << before;
        // The moved nodes' cached matrices went with their old parents.
        std::vector<C4x4TMatrix<float>> const fastMatrices = GlobalMatrices(fast);
        std::vector<C4x4TMatrix<float>> const plainMatrices = GlobalMatrices(plain);
        ASSERT_EQ(fastMatrices.size(), plainMatrices.size()) << before;
        for (size_t i = 0; i < fastMatrices.size(); ++i)
            EXPECT_EQ(std::memcmp(&fastMatrices[i], &plainMatrices[i], sizeof fastMatrices[i]), 0)
                << before << ": node " << i << " of " << Tree(&fast);
    }
}

TEST(SceneExportTest, LimitsRemoveNodesWithWarnings) {
    C3DScene scene;
    AddNode(scene, nullptr, "Small", MakeObject(Cube()));
    AddNode(scene, nullptr, "Large", MakeObject(mesh_testing::Square(4, 4)));  // 25 points, 32 faces
    struct Row {
        int points;
        int faces;
        const char* tree;
    };
    const Row rows[] = {
        // The copy lists siblings in reverse order.
        {-1, -1, "Large,Small"},
        {24, -1, "Small"},
        {-1, 31, "Small"},
        {25, 32, "Large,Small"},
    };
    for (Row const& row : rows) {
        CSceneExportOptions options(0);
        options.pointLimit = row.points;
        options.faceLimit = row.faces;
        C3DScene* const prepared = scene.InitExport(options);
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(Tree(prepared), row.tree);
        EXPECT_EQ(LogLevels(options), std::string(row.tree) == "Small" ? "2" : "");
        scene.ReleaseExport(options);
    }
}

// A mesh over a limit that holds other nodes leaves a group with its
// transform in its place: the nodes below, within the limits, were lost
// with it.
TEST(SceneExportTest, NodesOverALimitKeepTheNodesBelowThem) {
    C3DScene scene;
    C3DSceneNode* const large = AddNode(scene, nullptr, "Large", MakeObject(mesh_testing::Square(4, 4)));
    Translate(large, 10, 0, 0);
    C3DSceneNode* const held = AddNode(scene, large, "Held", MakeObject(Cube()));
    Translate(held, 0, 5, 0);
    CSceneExportOptions options(kInPlace);
    options.pointLimit = 24;
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    ASSERT_EQ(Tree(&scene), "Large(Held)");  // before the nodes are looked at
    EXPECT_EQ(large->GetBaseObject()->GetKindOf(), kObjectGroup);
    EXPECT_EQ(LogLevels(options), "2");
    C4x4TMatrix<float> world;
    held->GetNodeTM(0, world, true);
    EXPECT_NEAR(world.m[0][3], 10.0f, 1e-6f);
    EXPECT_NEAR(world.m[1][3], 5.0f, 1e-6f);
}

TEST(SceneExportTest, UnusedMaterialsGoUnlessKept) {
    for (uint32_t const keep : {0u, 0x400000u}) {
        C3DScene scene;
        C3DSceneNode* const node = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
        UseMaterial(node->GetGeomObject(), 7);
        scene.CreateNewMaterial(3);
        CSceneExportOptions options(kInPlace | keep);
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        // A used material the table lacked is made.
        EXPECT_NE(scene.GetMaterials().FindByID(7), nullptr);
        EXPECT_EQ(scene.GetMaterials().FindByID(3) != nullptr, keep != 0);
    }
}

// A curve has no faces, but its material is used all the same: the copy
// and the prepared scene keep it.
TEST(SceneExportTest, ACurvesMaterialStays) {
    C3DScene scene;
    C3DSceneNode* const node = AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    UseMaterial(node->GetGeomObject(), 7);
    C3DCurve* const curve = static_cast<C3DCurve*>(C3DObjectCreator().GetNewCurveObject());
    curve->GetPointList()->SetSize(2, false, -1);
    (*curve->GetPointList())[1] = C3DTPoint<float>(1, 2, 3);
    curve->SetMaterialID(5);
    AddNode(scene, nullptr, "Line", curve);
    scene.CreateNewMaterial(5)->SetName(CXTString<char>("blue"));
    scene.CreateNewMaterial(3);
    // On the export copy, and on the scene itself.
    for (uint32_t const flags : {0u, kInPlace}) {
        SCOPED_TRACE(flags);
        CSceneExportOptions options(flags);
        C3DScene* const prepared = scene.InitExport(options);
        ASSERT_NE(prepared, nullptr);
        C3DMaterial const* const kept = prepared->GetMaterials().FindByID(5);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(std::string(kept->GetName().GetString()), "blue");
        EXPECT_NE(prepared->GetMaterials().FindByID(7), nullptr);
        EXPECT_EQ(prepared->GetMaterials().FindByID(3), nullptr);
        scene.ReleaseExport(options);
    }
}

// The unit cube's 12 triangles as a patch at level 1.
C3DPatch* CubePatch() {
    C3DPatch* const patch = static_cast<C3DPatch*>(C3DObjectCreator().GetNewPatchObject());
    Mesh const cube = Cube();
    C3DPointList& points = *patch->GetPointList();
    points.SetSize(int(cube.points.size()), false, -1);
    for (size_t i = 0; i < cube.points.size(); ++i)
        points[int(i)] = cube.points[i];
    C3DFaceList& faces = *patch->GetFaceList();
    faces.SetSize(int(cube.faces.size()), 3, kSetSizeDefault, -1);
    for (size_t i = 0; i < cube.faces.size(); ++i)
        faces.SetFaceIndexes(unsigned(i), cube.faces[i].data(), unsigned(cube.faces[i].size()));
    patch->SetLevel(1);
    return patch;
}

TEST(SceneExportTest, ASharedPatchBecomesOneSharedMesh) {
    struct Row {
        uint32_t flags;
        int faces;
    };
    const Row rows[] = {
        {0x8000, 12},           // the control mesh
        {0x4000, 12 * 4},       // one Loop pass
        {0x4000 | 0x8000, 12},  // the control mesh wins
    };
    for (Row const& row : rows) {
        C3DScene scene;
        C3DPatch* const patch = CubePatch();
        C3DSceneNode* const first = AddNode(scene, nullptr, "A", patch);
        C3DSceneNode* const second = AddNode(scene, nullptr, "B", C3DScene::CreateObjectInstance(patch));
        CSceneExportOptions options(kInPlace | row.flags);
        ASSERT_TRUE(C3DScene::InitExport(options, &scene));
        C3DBaseObject* const object = first->GetBaseObject();
        EXPECT_EQ(object->GetKindOf(), kObjectPolygon) << std::hex << row.flags;
        EXPECT_EQ(second->GetBaseObject(), object);
        EXPECT_EQ(object->GetInstanceCount(), 2);
        EXPECT_EQ(first->GetGeomObject()->GetFaceNbr(), row.faces);
        EXPECT_EQ(LogLevels(options), "1");
    }
    // Without a patch flag the patch stays.
    C3DScene scene;
    C3DSceneNode* const node = AddNode(scene, nullptr, "A", CubePatch());
    CSceneExportOptions options(kInPlace);
    ASSERT_TRUE(C3DScene::InitExport(options, &scene));
    EXPECT_EQ(node->GetBaseObject()->GetKindOf(), kObjectPatch);
}

// A preparation that triangulates or turns patches into meshes, refused
// memory part-way, kept what it had made for the step: the channel sets of
// a triangulation (48 bytes each), the mesh a patch gives way to. On the
// copy as in place, every refusal now keeps nothing.
TEST(SceneExportTest, RefusedTriangulationOrPatchConversionKeepsNothing) {
    auto const fill = [](C3DScene& scene) {
        AddNode(scene, nullptr, "Mixed", MakeObject(MixedPolygons()));
        C3DPatch* const patch = CubePatch();
        AddNode(scene, nullptr, "A", patch);
        AddNode(scene, nullptr, "B", C3DScene::CreateObjectInstance(patch));
    };
    for (uint32_t const flags : {0x400u, 0x800u, 0x4000u, 0x8000u}) {
        SCOPED_TRACE(flags);
        C3DScene scene;
        fill(scene);
        {
            // The scene's locks are made at its first copy, and kept.
            CSceneExportOptions options(flags);
            ASSERT_NE(scene.InitExport(options), nullptr);
            scene.ReleaseExport(options);
        }
        ExpectEachRefusalKeepsNothing([&] {
            CSceneExportOptions options(flags);
            bool const made = scene.InitExport(options) != nullptr;
            scene.ReleaseExport(options);
            return made;
        });
        // In place: the scene is made with nothing refused, the blocks
        // counted from there, and goes with whatever the preparation did.
        ExpectEachRefusalKeepsNothing([&] {
            PartHolder<C3DScene> own;
            CountedMemoryRefusal::Unrefused([&] {
                own.reset(C3DScene::Create());
                fill(*own);
            });
            CSceneExportOptions options(kInPlace | flags);
            return own->InitExport(options) == own.get();
        });
    }
}

// The mixed polygons, the quad of material 1 between two faces of material
// 2, with a UV channel whose face i has the corners of face i.
C3DObject* MixedPolygonsWithUVs() {
    Mesh const mesh = MixedPolygons();
    C3DObject* const object = MakeObject(mesh);
    C3DFace view;
    for (unsigned int i = 0; i < mesh.faces.size(); ++i) {
        object->GetFaceList()->GetFace(i, view);
        view.SetMaterialID(i == 1 ? 1 : 2);
    }
    CUVWChannel* const uv = new CUVWChannel;
    facelist_testing::Fill(*uv->GetUVWFaceList(), mesh.faces);
    uv->GetUVWPointList()->SetSize(static_cast<int>(mesh.points.size()), false, -1);
    for (size_t i = 0; i < mesh.points.size(); ++i)
        (*uv->GetUVWPointList())[static_cast<int>(i)] = CUVWPoint(mesh.points[i].x, mesh.points[i].y, 0.0f);
    object->AddChannel(uv);
    return object;
}

// Whether every channel face of every mesh of the scene has the corners of
// its own face.
bool ChannelFacesOnTheirFaces(C3DScene& scene) {
    C3DNodePos cursor = scene.GetFirstNode(nullptr, 0, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor)) {
        C3DGeomObject* const object = node->GetGeomObject();
        CDependentChannels* const channels = object ? object->GetChannels() : nullptr;
        for (int c = 0; channels && c < channels->GetSize(); ++c) {
            CFaceList const* const faces = (*channels)[c]->GetFaceList();
            if (faces && facelist_testing::AllFaces(*faces) != facelist_testing::AllFaces(*object->GetFaceList()))
                return false;
        }
    }
    return true;
}

// A concatenating export sorts the merged mesh by material; a lone mesh is
// sorted where it is, shared with its node. Refused memory while the sort
// moved the UV faces after the faces left the UVs on other faces, in the
// scene prepared in place. Every refusal now leaves each UV on its face.
TEST(SceneExportTest, RefusedSortOfTheConcatenationKeepsEachUVOnItsFace) {
    RefuseEachBlock([](uint64_t refused) {
        PartHolder<C3DScene> own(C3DScene::Create());
        AddNode(*own, nullptr, "Mixed", MixedPolygonsWithUVs());
        CSceneExportOptions options(kInPlace | 0x2000);
        bool made = false;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { made = own->InitExport(options) == own.get(); });
        EXPECT_FALSE(run.foreign);
        EXPECT_TRUE(made || run.threw);
        EXPECT_TRUE(ChannelFacesOnTheirFaces(*own));
    });
}

// A preparation in place of a mesh with texture coordinates, with nothing
// to merge or sort, keeps no block whichever block is refused.
TEST(SceneExportTest, RefusedPreparationInPlaceKeepsNothing) {
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([] {
        PartHolder<C3DScene> own;
        CountedMemoryRefusal::Unrefused([&] {
            own.reset(C3DScene::Create());
            AddNode(*own, nullptr, "Mixed", MixedPolygonsWithUVs());
        });
        CSceneExportOptions options(kInPlace);
        return own->InitExport(options) == own.get();
    });
}

TEST(SceneExportTest, ReleaseAfterAnInPlacePreparationDoesNothing) {
    C3DScene scene;
    AddNode(scene, nullptr, "Box", MakeObject(Cube()));
    CSceneExportOptions options(kInPlace);
    options.targetFileName = "/nowhere/out.obj";
    EXPECT_EQ(scene.InitExport(options), &scene);
    EXPECT_EQ(options.exportCopy, nullptr);
    scene.ReleaseExport(options);
    EXPECT_EQ(Tree(&scene), "Box");
    EXPECT_STREQ(scene.GetFilename().GetFileName().GetString(), "/nowhere/out.obj");
}

// A small scene with a hierarchy, a shared object, materials and a transform.
void BuildSource(C3DScene& scene) {
    scene.SetScaleFactor(1.0);
    C3DSceneNode* const parent = AddNode(scene, nullptr, "Parent", MakeObject(MixedPolygons()));
    Translate(parent, 5, 0, 0);
    C3DSceneNode* const child = AddNode(scene, parent, "Child", MakeObject(Cube()));
    UseMaterial(child->GetGeomObject(), 2);
    AddNode(scene, parent, "Twin", C3DScene::CreateObjectInstance(child->GetBaseObject()));
    AddNode(scene, nullptr, "Curve", C3DBaseObject::Create(kObjectCurve));
    scene.CreateNewMaterial(2)->SetName(CXTString<char>("red"));
    scene.CreateNewMaterial(4);
}

TEST(SceneExportTest, TheSourceSceneIsUnchangedByAnExportOnACopy) {
    ScratchFolder folder;
    C3DScene source;
    C3DScene reference;
    BuildSource(source);
    BuildSource(reference);
    scene_testing::SceneCompareOptions compare;
    compare.objectIDs = false;
    ASSERT_TRUE(scene_testing::SameScene(source, reference, compare));

    // Every flag that reshapes the scene.
    CSceneExportOptions options(0x1 | 0x2 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x10000 | 0x40000 | 0x80000 |
                                0x100000);
    options.exportUnit = kUnitMetre;
    options.upAxis = kUpAxisY;
    options.swapAxis = 0x11;
    options.nodeNameRule = 0x04000004;
    options.targetFileName = (folder / "out.obj").c_str();
    C3DScene* const prepared = source.InitExport(options);
    ASSERT_NE(prepared, nullptr);
    EXPECT_NE(prepared, &source);
    EXPECT_EQ(options.exportCopy, prepared);
    EXPECT_TRUE(scene_testing::SameScene(source, reference, compare));
    source.ReleaseExport(options);
    EXPECT_EQ(options.exportCopy, nullptr);
    EXPECT_TRUE(scene_testing::SameScene(source, reference, compare));
}

}  // namespace
}  // namespace kelvane
