// The reduction step: over loopback, nodes whose records ask for a method
// reach the host reduced (ratio), with a remembered level (target methods,
// reused on the next exchange of unchanged geometry) or welded, and a point
// cloud with all its points; the free DoOptimization runs the same step on a
// scene read from a corpus file.
#include "Pallisk/SceneReduction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/FileInfo.h"
#include "ParallelMemoryRefusal.h"
#include "ReceiverTestTools.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

class SceneReductionTest : public MergeFixture {};

CTandrel methodRecord(unsigned long long guid, CTandrel::OptimizationMethod method, double ratio,
                      unsigned long long parent = 0) {
    CTandrel record = nodeRecord(guid, parent);
    record.SetOptimisationMethod(method, ratio);
    return record;
}

mesh_testing::Mesh sphereMesh(unsigned int seed = 1) {
    return mesh_testing::Sphere(16, 24, 0.0, seed);
}

// The mesh with every face on points of its own (nothing shared), as an
// exporter that writes triangle soups sends it.
C3DObject* soupObject(const mesh_testing::Mesh& mesh) {
    mesh_testing::Mesh soup;
    for (const std::vector<int>& face : mesh.faces) {
        std::vector<int> own;
        for (int index : face) {
            own.push_back(int(soup.points.size()));
            soup.points.push_back(mesh.points[size_t(index)]);
        }
        soup.faces.push_back(own);
    }
    return mesh_testing::MakeObject(soup);
}

TEST_F(SceneReductionTest, RatioHalvesTheFacesAndLeavesEveryNodeUnderTheRoot) {
    Sender sender(port);
    Open(sender);
    const int faces = int(sphereMesh().faces.size());
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* top = addNode(*scene, nullptr, methodRecord(11, CTandrel::OptimizationRatio, 0.5),
                                mesh_testing::MakeObject(sphereMesh()));
    addNode(*scene, top, methodRecord(12, CTandrel::OptimizationRatio, 0.5, 11),
            mesh_testing::MakeObject(sphereMesh(2)), 3);
    SendScene(sender, scene);

    EXPECT_EQ(PhasesNow(), (Phases{"4", "7", "10", "12", "16", "18", "17", "CreateNode", "CreateNode", "8", "9",
                                   "SetNodeGeometry", "SetNodeGeometry", "15", "18"}));
    for (unsigned long long guid : {11ull, 12ull}) {
        const StandInHost::Item item = host.GetItem(kNode, guid);
        EXPECT_NEAR(item.faceCount, faces / 2, faces / 10) << guid;
        // Without collapsing, the hierarchy stays flat after the reduction.
        EXPECT_EQ(item.depth, 0) << guid;
    }
    // Event 17: the faces and points the reduction removed.
    bool counted = false;
    for (const std::string& line : host.Log())
        if (line.rfind("OnSyncEvent 17 ", 0) == 0)
            counted = std::stoi(line.substr(15)) > faces / 2;
    EXPECT_TRUE(counted);
}

TEST_F(SceneReductionTest, UnchangedTargetNodeReusesItsLevelWithoutASearch) {
    Sender sender(port);
    Open(sender);
    C3DScene* first = C3DScene::Create();
    addNode(*first, nullptr, methodRecord(21, CTandrel::OptimizationTarget1, 1.0),
            mesh_testing::MakeObject(sphereMesh()));
    SendScene(sender, first);
    const StandInHost::Item created = host.GetItem(kNode, 21);
    double ratio = 0;
    CTandrel::OptimisationInfo firstInfo;
    ASSERT_EQ(created.record.GetOptimisationMethod(ratio, &firstInfo), CTandrel::OptimizationTarget1);
    EXPECT_NE(firstInfo.m_pointChecksum, 0u);
    EXPECT_NE(firstInfo.m_faceChecksum, 0u);
    EXPECT_GT(firstInfo.m_target, 0u);
    EXPECT_TRUE(created.flags & kNodeSelected) << "a changed target node is searched";

    // The next exchange sends the same geometry with a newer record.
    sender.Send(kEXCE, CTandrel());
    Open(sender);
    C3DScene* second = C3DScene::Create();
    CTandrel again = methodRecord(21, CTandrel::OptimizationTarget1, 1.0);
    again.SetModifiedTime(2000);
    addNode(*second, nullptr, again, mesh_testing::MakeObject(sphereMesh()));
    SendScene(sender, second);

    EXPECT_EQ(Count("UpdateNode 21"), 1);
    const StandInHost::Item updated = host.GetItem(kNode, 21);
    EXPECT_FALSE(updated.flags & kNodeSelected);
    CTandrel::OptimisationInfo secondInfo;
    ASSERT_EQ(updated.record.GetOptimisationMethod(ratio, &secondInfo), CTandrel::OptimizationTarget1);
    EXPECT_EQ(secondInfo.m_pointChecksum, firstInfo.m_pointChecksum);
    EXPECT_EQ(secondInfo.m_faceChecksum, firstInfo.m_faceChecksum);
    EXPECT_EQ(secondInfo.m_target, firstInfo.m_target);
    EXPECT_EQ(uint32_t(updated.pointCount), firstInfo.m_target);
}

TEST_F(SceneReductionTest, WeldIsCountedAndMethodZeroIsLeftAlone) {
    Sender sender(port);
    Open(sender);
    const mesh_testing::Mesh cube = mesh_testing::Cube();
    C3DScene* scene = C3DScene::Create();
    CTandrel welded = nodeRecord(31);
    welded.SetPreprocessFlags(1);
    addNode(*scene, nullptr, welded, soupObject(cube));
    addNode(*scene, nullptr, nodeRecord(32), soupObject(cube), 3);
    SendScene(sender, scene);

    const int soupPoints = int(cube.faces.size() * 3);
    EXPECT_EQ(PhasesNow(), (Phases{"4", "7", "10", "12", "CreateNode", "CreateNode", "8", "9", "SetNodeGeometry",
                                   "SetNodeGeometry", "15", "18"}));
    EXPECT_GE(host.IndexOf("OnSyncEvent 12 " + std::to_string(soupPoints - int(cube.points.size()))), 0);
    EXPECT_EQ(host.GetItem(kNode, 31).pointCount, int(cube.points.size()));
    EXPECT_EQ(host.GetItem(kNode, 32).pointCount, soupPoints);
    EXPECT_EQ(host.GetItem(kNode, 32).faceCount, int(cube.faces.size()));
}

// A mesh of points without faces has nothing to reduce: under a reduction
// method it reaches the host with all its points, next to a reduced mesh.
TEST_F(SceneReductionTest, PointCloudUnderAMethodKeepsItsPoints) {
    Sender sender(port);
    Open(sender);
    mesh_testing::Mesh cloud;
    cloud.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}};
    C3DScene* scene = C3DScene::Create();
    addNode(*scene, nullptr, methodRecord(41, CTandrel::OptimizationRatio, 0.5), mesh_testing::MakeObject(cloud));
    addNode(*scene, nullptr, methodRecord(42, CTandrel::OptimizationRatio, 0.5),
            mesh_testing::MakeObject(sphereMesh()), 3);
    SendScene(sender, scene);

    EXPECT_EQ(host.GetItem(kNode, 41).pointCount, int(cloud.points.size()));
    EXPECT_EQ(host.GetItem(kNode, 41).faceCount, 0);
    EXPECT_NEAR(host.GetItem(kNode, 42).faceCount, int(sphereMesh().faces.size()) / 2,
                int(sphereMesh().faces.size()) / 10);
}

struct SceneRelease {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneRelease>;

TEST(FreeDoOptimization, RatioMethodRunsOnACorpusObj) {
    const std::string path = std::string(TRELMOR_CORPUS_DIR) + "/obj/spot.obj";
    if (!std::ifstream(path))
        GTEST_SKIP() << "corpus file not present";
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
    CWavefrontIo parser(io);
    CSceneImportOptions options;
    ScenePtr scene(parser.Read(path.c_str(), options));
    ASSERT_TRUE(scene);
    const int faces = scene->GetFaceNbr();
    ASSERT_GT(faces, 1000);
    // The first mesh asks for a quarter of its faces; any other keeps the default ratio 1.0.
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DSceneNode* first = scene->GetNextNode(cursor);
    ASSERT_TRUE(first);
    const int firstFaces = first->GetGeomObject()->GetFaceNbr();
    CTandrel quarter;
    quarter.SetOptimisationMethod(CTandrel::OptimizationRatio, 0.25);
    ExchangerCallbacks::SetTandrel(first, quarter);

    ScenePtr reduced(DoOptimization(scene.get(), 0, CTandrel::OptimizationRatio));
    ASSERT_TRUE(reduced);
    ASSERT_NE(reduced.get(), scene.get());
    EXPECT_NEAR(reduced->GetFaceNbr(), faces - firstFaces * 3 / 4, faces / 20);
    cursor = reduced->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = reduced->GetNextNode(cursor))
        EXPECT_EQ(C3DScene::GetChildDepth(node), 0);
}

// Memory refused to the reduction's parallel loop: the optimizer owns the
// received scene until it gives it back, and the exception that left the
// reduction deleted the scene under its owner. The scene now comes back
// unreduced, as after a cancel.
TEST(FreeDoOptimization, ReductionOutOfMemoryGivesTheSceneBack) {
    ScenePtr scene(C3DScene::Create());
    addNode(*scene, nullptr, nodeRecord(1), cubeObject());
    addNode(*scene, nullptr, nodeRecord(2), cubeObject());
    int const faces = scene->GetFaceNbr();
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(2);
    C3DScene* result = nullptr;
    {
        ParallelMemoryRefusal const refusal;
        result = DoOptimization(scene.get(), 0, CTandrel::OptimizationRatio);
    }
    OMPSetMaxThreadCount(uint32_t(threads));
    EXPECT_EQ(result, scene.get());
    EXPECT_EQ(scene->GetFaceNbr(), faces);
}

// Memory refused to the distance search of a target method, after the
// reduction and the levels went through: the exception left the receiver
// with the reduced copy (leaked, and with it the events moved onto its
// nodes) and unwound the merge above it, though the received scene had
// already given its geometry to the copy. The copy now goes on with the
// levels the search reached.
TEST(FreeDoOptimization, SearchOutOfMemoryGoesOnWithTheReducedCopy) {
    ScenePtr scene(C3DScene::Create());
    addNode(*scene, nullptr, nodeRecord(1), mesh_testing::MakeObject(sphereMesh()));
    int const faces = scene->GetFaceNbr();
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(2);
    C3DScene* reduced = nullptr;
    {
        ParallelMemoryRefusal const refusal(true);
        reduced = DoOptimization(scene.get(), 0, CTandrel::OptimizationTarget1);
    }
    XDeleteThreadException();
    OMPSetMaxThreadCount(uint32_t(threads));
    ASSERT_TRUE(reduced);
    ASSERT_NE(reduced, scene.get());
    ScenePtr const result(reduced);
    EXPECT_GT(result->GetFaceNbr(), 0);
    EXPECT_LE(result->GetFaceNbr(), faces);
}

TEST(FreeDoOptimization, NothingToReduceGivesTheSceneBack) {
    ScenePtr scene(C3DScene::Create());
    addNode(*scene, nullptr, nodeRecord(1), cubeObject());
    EXPECT_EQ(DoOptimization(scene.get(), 1, CTandrel::OptimizationNone), scene.get());
    EXPECT_EQ(DoOptimization(nullptr, 0, CTandrel::OptimizationRatio), nullptr);
}

}  // namespace
}  // namespace kelvane
