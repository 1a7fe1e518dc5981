// The scene optimizer: ownership of the working scene, forwarded settings and
// the mode fallback, information events and the initialisation lock,
// progressive thresholds, the predictor, and runs: per-object targets, the
// same result at any thread count, the order of progress events, and cancel.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/MeshFixtures.h"
#include "ArchiveTestTools.h"
#include "ParallelMemoryRefusal.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/posix/XThread.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "tests/Trelmor/Trelmor/CancellingHost.h"
#include "tests/Trelmor/Trelmor/SceneFixtures.h"

namespace kelvane {
namespace {

using mesh_testing::CancellingHost;
using mesh_testing::ClosedSphere;
using mesh_testing::Convert;
using mesh_testing::MakeScene;
using mesh_testing::Mesh;
using mesh_testing::ScenePtr;
using mesh_testing::SphereOfFaces;

// The reduction objects in collection order.
std::vector<C3DExtObject*> Objects(CSceneOptimizer const& optimizer) {
    COptimizableObjectArray entries;
    std::vector<C3DExtObject*> out;
    for (int i = 0, n = optimizer.GetSrcExtObjects(entries, false); i < n; ++i)
        out.push_back(entries[i].m_ext);
    return out;
}

// FNV-1a over the active faces' corners and their positions.
uint64_t Checksum(C3DFaceList const& faces, C3DPointList const& points) {
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](void const* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash ^= static_cast<unsigned char const*>(data)[i];
            hash *= 1099511628211ull;
        }
    };
    faces.ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
        for (unsigned int j = 0; j < count; ++j) {
            C3DTPoint<float> const& p = points[indexes[j]];
            mix(&indexes[j], sizeof(int));
            mix(&p.x, sizeof(float) * 3);
        }
    });
    return hash;
}

uint64_t WorkingChecksum(C3DExtObject const& o) { return Checksum(*o.GetWorkingFaceList(), *o.GetWorkingPointList()); }
uint64_t InitialChecksum(C3DExtObject const& o) { return Checksum(*o.GetInitialFaceList(), *o.GetInitialPointList()); }

// Sets the parallel-loop thread count for one test.
class ThreadCount {
public:
    explicit ThreadCount(unsigned int n) : m_saved(OMPGetMaxThreadCount()) { CSceneOptimizer::SetMaxThreadCount(n); }
    ~ThreadCount() { CSceneOptimizer::SetMaxThreadCount(static_cast<unsigned int>(m_saved)); }

private:
    int m_saved;
};

// Records every event with its thread, flags two threads inside at once, and
// answers true to the cancelAt-th cancel query from an object.
struct Recorder {
    struct Entry {
        unsigned int event;
        unsigned int meshRange;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::thread::id caller = std::this_thread::get_id();
    int objectQueries = 0;
    int cancelAt = 0;

    static bool Callback(unsigned int event, QuennerProgressInfo const& info, void* user) {
        auto* self = static_cast<Recorder*>(user);
        if (self->inside.fetch_add(1) != 0)
            self->overlapped = true;
        // Give another thread the chance to enter if the lock let it.
        std::this_thread::yield();
        bool answer = false;
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->entries.push_back({event, info.m_meshRange, std::this_thread::get_id()});
            if (event == kEventCancelQuery && std::this_thread::get_id() != self->caller)
                answer = ++self->objectQueries == self->cancelAt;
        }
        self->inside.fetch_sub(1);
        return answer;
    }
    std::vector<unsigned int> Events(bool callerOnly) const {
        std::vector<unsigned int> out;
        for (Entry const& e : entries)
            if (!callerOnly || e.thread == caller)
                out.push_back(e.event);
        return out;
    }
};

// Reduces to 10 % of the faces with the recorder as callback.
void RecordedRun(CSceneOptimizer& optimizer, Recorder& recorder, bool& cancelled, int& result) {
    optimizer.SetProgressCallback(&Recorder::Callback, &recorder);
    result = optimizer.Optimize(0.1, cancelled, kOptimizeByRatio);
}

// ---- scene ownership and settings ------------------------------------------------------------

TEST(SceneOptimizerTest, SceneOwnershipFollowsTheCalls) {
    C3DScene* first = MakeScene({mesh_testing::Cube()});
    C3DScene* second = MakeScene({mesh_testing::Cube()});
    first->AddRef();
    second->AddRef();
    {
        CSceneOptimizer optimizer;
        optimizer.SetScene(*first, true);
        // The same scene again changes nothing, not even ownership.
        optimizer.SetScene(*first, false);
        EXPECT_TRUE(optimizer.IsFlagSet(kOptimizerOwnsScene));
        EXPECT_EQ(first->GetRefCount(), 2);
        // Another scene, not owned: the first is released, the second stays with the caller.
        optimizer.SetScene(*second, false);
        EXPECT_EQ(first->GetRefCount(), 1);
        EXPECT_FALSE(optimizer.IsFlagSet(kOptimizerOwnsScene));
    }
    EXPECT_EQ(second->GetRefCount(), 2);
    {
        CSceneOptimizer optimizer;
        optimizer.SetScene(*second, true);
        EXPECT_EQ(optimizer.DetachScene(), second);
        EXPECT_EQ(optimizer.GetScene(8), nullptr);
    }
    // Detached before destruction: still alive with its two references.
    EXPECT_EQ(second->GetRefCount(), 2);
    DeleteMe(static_cast<CInstanciatedObject*>(first));
    DeleteMe(static_cast<CInstanciatedObject*>(second));
    DeleteMe(static_cast<CInstanciatedObject*>(second));
}

// A working scene the optimizer lets go of without destroying it (detached,
// or owned but shared) outlives the optimizer. Its reduction objects kept
// calling back into the destroyed optimizer: the next reduction, by a new
// optimizer or by the object itself after a mode change, read freed memory.
// A scene the caller owns may go before the optimizer, which must not touch
// it when it forgets it.
TEST(SceneOptimizerTest, ScenesLetGoOfOutliveTheirOptimizer) {
    struct Case {
        char const* name;
        void (*letGo)(CSceneOptimizer& optimizer);
        bool released;  // the optimizer released the reference it owned
    };
    Case const cases[] = {
        {"detached", [](CSceneOptimizer& o) { o.DetachScene(); }, false},
        {"deleted", [](CSceneOptimizer& o) { o.DeleteScene(); }, true},
        {"replaced", [](CSceneOptimizer& o) { o.SetScene(*MakeScene({mesh_testing::Cube()}), true); }, true},
        {"destroyed", [](CSceneOptimizer&) {}, true},
    };
    for (Case const& c : cases) {
        ScenePtr scene(MakeScene({SphereOfFaces(600, 0), SphereOfFaces(900, 3)}));
        std::vector<C3DExtObject*> objects;
        {
            CSceneOptimizer optimizer;
            scene->AddRef();
            optimizer.SetScene(*scene, true);
            optimizer.ModifyScene(kModifyConvert);
            bool cancelled = false;
            ASSERT_GT(optimizer.Optimize(0.5, cancelled, kOptimizeByRatio), 0) << c.name;
            objects = Objects(optimizer);
            c.letGo(optimizer);
        }
        if (!c.released)
            DeleteMe(static_cast<CInstanciatedObject*>(scene.get()));
        ASSERT_EQ(scene->GetRefCount(), 1) << c.name;
        ASSERT_EQ(objects.size(), 2u) << c.name;
        for (C3DExtObject* ext : objects)
            EXPECT_EQ(ext->GetOptimizer(), nullptr) << c.name;
        // The object reduces again by itself after a mode change...
        bool cancelled = false;
        objects[0]->SetOptimizeMode(uint64_t(0xC00020), false);
        objects[0]->SetOptimizeMode(uint64_t(0xC00020), true);
        EXPECT_GT(objects[0]->Optimize(0.3, cancelled, kOptimizeByRatio), 0) << c.name;
        // ...and the scene under another optimizer.
        CSceneOptimizer next;
        next.SetScene(*scene, false);
        EXPECT_GT(next.Optimize(0.2, cancelled, kOptimizeByRatio), 0) << c.name;
        EXPECT_FALSE(cancelled);
    }
    // The same calls on a scene the caller owned and has let go of already.
    for (Case const& c : cases) {
        if (!c.released)
            continue;
        CSceneOptimizer optimizer;
        C3DScene* const mine = MakeScene({SphereOfFaces(600, 0)});
        optimizer.SetScene(*mine, false);
        optimizer.ModifyScene(kModifyConvert);
        DeleteMe(static_cast<CInstanciatedObject*>(mine));
        c.letGo(optimizer);
    }
}

TEST(SceneOptimizerTest, ModeFallsBackToTheDefaultSceneMode) {
    CSceneOptimizer empty;
    EXPECT_EQ(empty.GetOptimizeModeOrExtMode(false), 0u);
    EXPECT_EQ(empty.GetOptimizeMode(), 0xC00020u);

    // Reduction objects bound before any mode was given keep mode 0.
    C3DScene* scene = C3DScene::Create();
    for (int i = 0; i < 2; ++i) {
        C3DObject* plain = mesh_testing::MakeObject(mesh_testing::Cube(float(i) * 2));
        plain->GetPointList()->AddRef();
        plain->GetFaceList()->AddRef();
        auto* ext = new C3DExtObject(plain->GetPointList(), plain->GetFaceList(), nullptr);
        DeleteMe(plain);
        scene->AddNode(nullptr, new C3DSceneNode(ext), true);
    }
    CSceneOptimizer optimizer;
    optimizer.SetScene(*scene, true);
    for (C3DExtObject* ext : Objects(optimizer))
        EXPECT_EQ(ext->GetOptimizer(), &optimizer);
    EXPECT_EQ(optimizer.GetOptimizeModeOrExtMode(false), 0u);
    EXPECT_EQ(optimizer.GetOptimizeMode(), 0xC00020u);
    // Getters without any value set.
    EXPECT_EQ(optimizer.GetConstraintRatio(), -1.0f);
    EXPECT_EQ(optimizer.GetUVWTolerance(), 0.0f);

    // Settings reach every object; a second identical call changes nothing.
    EXPECT_TRUE(optimizer.SetOptimizeMode(0x1C10DA0ull, true));
    EXPECT_EQ(optimizer.GetOptimizeMode() & 0xC00020u, 0xC00020u);
    EXPECT_TRUE(optimizer.SetConstraintRatio(0.5f));
    EXPECT_FALSE(optimizer.SetConstraintRatio(0.5f));
    EXPECT_EQ(optimizer.GetConstraintRatio(), 0.5f);
}

TEST(SceneOptimizerTest, ConvertedMeshesAreBoundWithTheDefaultMode) {
    CSceneOptimizer optimizer;
    optimizer.SetScene(*MakeScene({ClosedSphere(8, 12), ClosedSphere(10, 16, 3)}), true);
    EXPECT_TRUE(Objects(optimizer).empty());
    optimizer.ModifyScene(kModifyConvert);
    std::vector<C3DExtObject*> const objects = Objects(optimizer);
    ASSERT_EQ(objects.size(), 2u);
    for (C3DExtObject* ext : objects) {
        EXPECT_EQ(ext->GetOptimizeMode(), 0xC00020u);
        EXPECT_NE(ext->GetNode(), nullptr);
        EXPECT_FALSE(ext->IsInitializationLocked());
        EXPECT_GT(ext->GetInitialRemovableFacesNumber(), 0);
    }
    EXPECT_EQ(optimizer.GetInitializationLockCount(), 0);
    EXPECT_EQ(optimizer.GetInitialRemovableFacesNumber(),
              objects[0]->GetInitialRemovableFacesNumber() + objects[1]->GetInitialRemovableFacesNumber());
}

TEST(SceneOptimizerTest, InformationEventsAreSilentInsideALock) {
    CSceneOptimizer optimizer;
    Convert(optimizer, {ClosedSphere(6, 8)});
    Recorder recorder;
    optimizer.SetProgressCallback(&Recorder::Callback, &recorder);

    optimizer.SetConstraintRatio(0.25f);
    EXPECT_EQ(recorder.Events(false), (std::vector<unsigned int>{kEventInfoStartText, kEventInfoEnd}));
    EXPECT_EQ(optimizer.GetProgressInfo().m_state, kProgressSetting);

    recorder.entries.clear();
    optimizer.LockInitialization();
    optimizer.SetUVWTolerance(0.0f);
    optimizer.SetVCTolerance(0);
    optimizer.SetNormalThreshold(0.0);
    optimizer.SetSymetryTolerance(0.0f);
    optimizer.UnlockInitialization();
    for (unsigned int event : recorder.Events(false))
        EXPECT_FALSE(event & 0x1) << event;
    EXPECT_EQ(optimizer.GetInitializationLockCount(), 0);
    EXPECT_FALSE(Objects(optimizer)[0]->IsInitializationLocked());

    recorder.entries.clear();
    optimizer.SelectMaterial(nullptr, 7, false);
    EXPECT_EQ(recorder.Events(false), (std::vector<unsigned int>{kEventInfoStartText, kEventInfoEnd}));
    EXPECT_EQ(optimizer.GetProgressInfo().m_state, kProgressSelectMaterial);
}

TEST(SceneOptimizerTest, HiddenNodesAreLeftOutAndStillUnlocked) {
    CSceneOptimizer optimizer;
    C3DScene* scene = MakeScene({ClosedSphere(6, 8), ClosedSphere(6, 8, 3)});
    optimizer.SetScene(*scene, true);
    optimizer.ModifyScene(kModifyConvert);
    C3DSceneNode* hidden = Objects(optimizer)[1]->GetNode();
    hidden->SetFlag(kNodeHidden, true);
    optimizer.SetFlag(kOptimizerSkipHidden, true);
    EXPECT_FALSE(optimizer.CanOptimizeNode(hidden));
    EXPECT_EQ(optimizer.GetExtObject(hidden, true), nullptr);
    EXPECT_NE(optimizer.GetExtObject(hidden, false), nullptr);
    COptimizableObjectArray entries;
    EXPECT_EQ(optimizer.GetSrcExtObjects(entries, true), 1);

    optimizer.LockInitialization();
    optimizer.UnlockInitialization();
    for (C3DExtObject* ext : Objects(optimizer))
        EXPECT_FALSE(ext->IsInitializationLocked());

    bool cancelled = false;
    optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
    EXPECT_GT(Objects(optimizer)[0]->GetRemovedFacesNumber(), 0);
    EXPECT_EQ(Objects(optimizer)[1]->GetRemovedFacesNumber(), 0);
}

// Two nodes share one mesh, whose reduction object is bound to the first.
// Once that node is deleted the object must not keep it (ASan: a conversion
// with hidden nodes skipped read the freed node): the next conversion binds it
// to the node that still holds it, keeping its mode, and runs reduce it.
TEST(SceneOptimizerTest, SharedMeshOutlivesItsBoundNode) {
    CSceneOptimizer optimizer;
    C3DScene* const scene = C3DScene::Create();
    C3DObject* const mesh = mesh_testing::MakeObject(ClosedSphere(6, 8));
    mesh->AddInstance();
    C3DSceneNode* const first = new C3DSceneNode(mesh);
    C3DSceneNode* const second = new C3DSceneNode(mesh);
    scene->AddNode(nullptr, first, true);
    scene->AddNode(nullptr, second, true);
    optimizer.SetScene(*scene, true);
    optimizer.SetFlag(kOptimizerSkipHidden, true);
    optimizer.ModifyScene(kModifyConvert);
    std::vector<C3DExtObject*> const objects = Objects(optimizer);
    ASSERT_EQ(objects.size(), 1u);
    C3DExtObject* const ext = objects[0];
    ASSERT_EQ(ext->GetNode(), first);
    uint64_t const mode = uint64_t(kOptimizeBorderKeep) | uint64_t(kOptimizeFlipCheck);
    ext->SetOptimizeMode(mode, true);

    scene->RemoveNode(first, true);
    EXPECT_EQ(ext->GetNode(), nullptr);
    optimizer.ModifyScene(kModifyConvert);
    EXPECT_EQ(ext->GetNode(), second);
    EXPECT_EQ(ext->GetOptimizeMode(), mode);
    EXPECT_EQ(optimizer.GetScene(0), scene);
    bool cancelled = false;
    optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
    EXPECT_GT(ext->GetRemovedFacesNumber(), 0);
}

// Points and live faces of each geometric object of the scene, in walk order
// (a reduced object keeps its removed faces flagged until it is cleaned).
std::vector<std::pair<int, int> > ObjectSizes(C3DScene& scene) {
    std::vector<std::pair<int, int> > sizes;
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (scene.GetNextNode(object, cursor)) {
        C3DGeomObject const* const geometry = static_cast<C3DGeomObject const*>(object);
        int faces = 0;
        if (C3DFaceList const* const list = geometry->GetFaceList())
            for (unsigned int f = 0; f < static_cast<unsigned int>(list->GetSize()); ++f)
                faces += list->IsFaceActive(f) ? 1 : 0;
        sizes.emplace_back(geometry->GetPointNbr(), faces);
    }
    return sizes;
}

// A mesh without faces has nothing to reduce, and a hidden node is left out
// when asked: a run leaves both as they are, in the working scene (where the
// other mesh is reduced) and in the multiresolution scene (plain copies there).
TEST(SceneOptimizerTest, ObjectsNotReducedKeepTheirGeometryThroughARun) {
    Mesh cloud;
    cloud.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}};
    Mesh const sphere = ClosedSphere(6, 8);
    Mesh const hidden = ClosedSphere(6, 8, 3);
    for (unsigned int flags : {0u, 0x20u}) {
        CSceneOptimizer optimizer;
        C3DScene* const source = MakeScene({cloud, sphere});
        C3DSceneNode* const left = new C3DSceneNode(mesh_testing::MakeObject(hidden));
        left->SetFlag(kNodeHidden, true);
        source->AddNode(nullptr, left, true);
        optimizer.SetScene(*source, true);
        optimizer.SetFlag(kOptimizerSkipHidden, true);
        optimizer.SetFlag(kOptimizerRecord, true);  // the multiresolution scene needs the record
        optimizer.ModifyScene(kModifyConvert);
        bool cancelled = false;
        optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
        C3DScene* const scene = optimizer.GetScene(flags);
        ASSERT_NE(scene, nullptr) << flags;
        std::vector<std::pair<int, int> > sizes = ObjectSizes(*scene);
        std::sort(sizes.begin(), sizes.end());
        int const full = static_cast<int>(hidden.faces.size());
        ASSERT_EQ(sizes.size(), 3u) << flags;
        EXPECT_EQ(sizes[0], std::make_pair(6, 0)) << flags;
        if (flags == 0) {  // the multiresolution scene starts at full detail
            EXPECT_LT(sizes[1].second, full) << "the visible sphere is reduced";
        }
        EXPECT_EQ(sizes[2], std::make_pair(static_cast<int>(hidden.points.size()), full)) << flags;
    }
}

// The working scene holds reduction objects, whose points carry their
// quadrics: the scene archive stores them as plain meshes of the displayed
// points, which any reader loads. The points went out as extended records
// under the plain list's class, and every read refused the archive.
TEST(SceneOptimizerTest, WorkingSceneArchiveReadsBackAsPlainMeshes) {
    CSceneOptimizer optimizer;
    Convert(optimizer, {SphereOfFaces(400, 0.0f)});
    bool cancelled = false;
    optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
    C3DScene* const scene = optimizer.GetScene(0);
    ASSERT_NE(scene, nullptr);
    C3DGeomObject const* const reduced = scene->GetChildNode(nullptr)->GetGeomObject();
    ASSERT_NE(dynamic_cast<C3DExtObject const*>(reduced), nullptr);

    testing_archive::Bytes const bytes =
        testing_archive::StoreBytes([&](CXArchive& archive) { scene->Serialize(archive); });
    ScenePtr read(C3DScene::Create());
    testing_archive::LoadBytes(bytes, [&](CXArchive& archive) { read->Serialize(archive); });
    C3DGeomObject const* const plain = read->GetChildNode(nullptr)->GetGeomObject();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetRuntimeClassDescriptor(), C3DObject::GetThisRuntimeClassDescriptor());
    C3DPointList const& points = *plain->GetPointList();
    C3DPointList const& shown = *reduced->GetPointList();
    EXPECT_EQ(points.GetTypeOfElement(), xFourCC("3DPT"));
    ASSERT_EQ(points.GetCount(), shown.GetCount());
    for (int i = 0; i < points.GetCount(); ++i)
        ASSERT_EQ(points[i], shown[i]) << i;
    EXPECT_EQ(plain->GetFaceList()->GetChecksum(0xFFFFFFFF), reduced->GetFaceList()->GetChecksum(0xFFFFFFFF));
}

// ---- progressive ratios and the predictor ----------------------------------------------------------

TEST(SceneOptimizerTest, ProgressiveThresholdTable) {
    struct Row {
        int n, N;
        double expected;
    };
    Row const rows[] = {
        {10, 100, 0.6},   // 6 x 10 / 100
        {20, 100, 0.6},   // 6 x 20 / 100 > 1, then 3 x 20 / 100
        {40, 100, 0.6},   // then 1.5 x 40 / 100
        {80, 100, 1.0},   // still above 1: capped
        {0, 100, 0.0},
        {100, 100, 1.0},
        {5, 0, 1.0},      // no largest object
    };
    for (Row const& row : rows)
        EXPECT_NEAR(CSceneOptimizer::ComputeProgressiveThreshold(row.n, row.N), row.expected, 1e-6)
            << row.n << "/" << row.N;
}

TEST(SceneOptimizerTest, ObjectRatioFromGlobalRatioTable) {
    struct Row {
        bool progressive;
        double ratio, threshold;
        double expected;
        bool saturated;
    };
    Row const rows[] = {
        {true, 0.3, 0.6, 0.5, false},
        {true, 0.7, 0.6, 1.0, true},
        {true, 0.6, 0.6, 1.0, false},
        {false, 0.7, 0.6, 0.7, false},
    };
    for (Row const& row : rows) {
        bool saturated = !row.saturated;
        EXPECT_DOUBLE_EQ(
            CSceneOptimizer::GetObjectRatioFromGlobalRatio(row.progressive, row.ratio, row.threshold, 0, saturated),
            row.expected);
        EXPECT_EQ(saturated, row.saturated);
    }
}

TEST(SceneOptimizerTest, ProgressiveThresholdsNeedTwoObjects) {
    for (int count : {1, 2}) {
        std::vector<Mesh> meshes = {ClosedSphere(20, 40)};
        if (count == 2)
            meshes.push_back(ClosedSphere(6, 8, 3));
        CSceneOptimizer optimizer;
        optimizer.SetFlag(kOptimizerProgressive, true);
        Convert(optimizer, meshes);
        EXPECT_EQ(optimizer.IsProgressiveRatioEnabled(), count == 2);
        std::vector<C3DExtObject*> const objects = Objects(optimizer);
        EXPECT_EQ(objects[0]->GetProgressiveThreshold(), 1.0);
        if (count == 2) {
            double const expected = CSceneOptimizer::ComputeProgressiveThreshold(
                objects[1]->GetInitialRemovablePointsNumber(), objects[0]->GetInitialRemovablePointsNumber());
            EXPECT_LT(expected, 1.0);
            EXPECT_DOUBLE_EQ(objects[1]->GetProgressiveThreshold(), expected);
        }
    }
}

TEST(SceneOptimizerTest, DefaultPredictiveRatioTable) {
    double const r = 0.15;
    struct Row {
        Mesh mesh;
        double expected;
        char const* what;
    };
    Row const rows[] = {
        {mesh_testing::Square(3, 3), 1.0, "16 points"},
        {ClosedSphere(4, 6), 1.0, "20 points"},
        {ClosedSphere(6, 8), 2.0 * r * std::sqrt(r), "42 points, smooth and closed"},
        {ClosedSphere(16, 32), std::sqrt(r), "482 points"},
        {ClosedSphere(50, 100), r, "4902 points"},
        {mesh_testing::Square(1, 30), 1.0, "62 points, all on the border"},
        {mesh_testing::Square(1, 300), 1.0, "602 points, all on the border"},
    };
    for (Row const& row : rows) {
        C3DObject* object = mesh_testing::MakeObject(row.mesh);
        EXPECT_NEAR(CSceneOptimizer::DefaultPredictiveRatio(object), row.expected, 1e-9) << row.what;
        DeleteMe(object);
    }
    EXPECT_EQ(CSceneOptimizer::DefaultPredictiveRatio(nullptr), 1.0);
    C3DObject* empty = new C3DObject;
    EXPECT_EQ(CSceneOptimizer::DefaultPredictiveRatio(empty), 1.0);
    DeleteMe(empty);
}

TEST(SceneOptimizerTest, PredictorGivesEachObjectAPointCount) {
    CSceneOptimizer optimizer;
    Convert(optimizer, {ClosedSphere(16, 32), ClosedSphere(50, 100, 3)});
    bool cancelled = false;
    // The value and the other flag bits are not read with a predictor.
    int const removed = optimizer.Optimize(0.9, cancelled, 0x800 | kOptimizeByRatio);
    int sum = 0;
    for (C3DExtObject* ext : Objects(optimizer)) {
        int const removable = ext->GetInitialRemovablePointsNumber();
        int const target = int(CSceneOptimizer::DefaultPredictiveRatio(ext) * removable);
        EXPECT_EQ(removable - ext->GetRemovedPointsNumber(), target);
        sum += ext->GetRemovedPointsNumber();
    }
    EXPECT_EQ(removed, sum);

    // A host's predictor replaces the default one.
    optimizer.SetPredictor([](C3DObject*) { return 0.5; });
    optimizer.Optimize(0.9, cancelled, 0x800);
    for (C3DExtObject* ext : Objects(optimizer))
        EXPECT_EQ(ext->GetInitialRemovablePointsNumber() - ext->GetRemovedPointsNumber(),
                  int(0.5 * ext->GetInitialRemovablePointsNumber()));
}

// ---- runs ------------------------------------------------------------------------------------------

TEST(SceneOptimizerRunTest, FortySpheresReachTheirTargetsAtAnyThreadCount) {
    std::vector<Mesh> meshes;
    // 100 to 10,000 faces: sizes far apart, small enough for the sanitizer build.
    for (int i = 0; i < 40; ++i)
        meshes.push_back(SphereOfFaces(int(100.0 * std::pow(100.0, i / 39.0)), float(i) * 3));
    std::vector<std::vector<uint64_t>> sums;
    for (unsigned int threads : {1u, 4u}) {
        ThreadCount count(threads);
        CSceneOptimizer optimizer;
        Convert(optimizer, meshes);
        bool cancelled = false;
        int const result = optimizer.Optimize(0.25, cancelled, 0x11);
        EXPECT_FALSE(cancelled);
        int removed = 0;
        std::vector<uint64_t> checksums;
        for (C3DExtObject* ext : Objects(optimizer)) {
            int const removable = ext->GetInitialRemovableFacesNumber();
            int const left = removable - ext->GetRemovedFacesNumber();
            int const target = int(0.25 * removable);
            EXPECT_TRUE(left == target || left == target - 1) << removable << " -> " << left;
            removed += ext->GetRemovedFacesNumber();
            checksums.push_back(WorkingChecksum(*ext));
        }
        EXPECT_EQ(result, removed);
        EXPECT_EQ(optimizer.GetRemovedFacesNumber(), removed);
        sums.push_back(checksums);
    }
    EXPECT_EQ(sums[0], sums[1]);
}

TEST(SceneOptimizerRunTest, EventsComeInTheRunOrderAndOneAtATime) {
    struct Case {
        int objects;
        unsigned int threads;
    };
    for (Case const c : {Case{6, 4}, Case{1, 4}, Case{0, 4}}) {
        ThreadCount count(c.threads);
        std::vector<Mesh> meshes;
        for (int i = 0; i < c.objects; ++i)
            meshes.push_back(ClosedSphere(60 + 10 * i, 120, float(i) * 3));
        CSceneOptimizer optimizer;
        Convert(optimizer, meshes);
        Recorder recorder;
        bool cancelled = false;
        int result = 0;
        RecordedRun(optimizer, recorder, cancelled, result);

        EXPECT_FALSE(recorder.overlapped);
        std::vector<Recorder::Entry> const& all = recorder.entries;
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front().event, unsigned(kEventRunStart));
        EXPECT_EQ(all[1].event, unsigned(kEventMeshRange));
        EXPECT_EQ(all[1].meshRange, unsigned(c.objects));
        EXPECT_EQ(all.back().event, unsigned(kEventRunEnd));
        // The calling thread polls: a 1026 is always followed by a 642, and with one object only 642 comes.
        std::vector<unsigned int> const polled = recorder.Events(true);
        int reports = 0;
        for (size_t i = 2; i + 1 < polled.size(); ++i) {
            unsigned int const e = polled[i];
            EXPECT_TRUE(e == kEventCancelQuery || e == kEventMeshPos || e == kEventPos || e == kEventStatus) << e;
            if (e == kEventMeshPos) {
                EXPECT_GT(c.objects, 1);
                EXPECT_EQ(polled[i + 1], unsigned(kEventPos));
            }
            reports += e == kEventStatus;
        }
        // The objects report from the worker's threads only.
        int objectEvents = 0;
        for (Recorder::Entry const& e : all) {
            if (e.thread == recorder.caller)
                continue;
            ++objectEvents;
            EXPECT_TRUE(e.event == kEventRange || e.event == kEventPosAdded || e.event == kEventCancelQuery)
                << e.event;
        }
        if (c.objects == 0) {
            EXPECT_LE(reports, 1);
            EXPECT_EQ(objectEvents, 0);
        } else {
            EXPECT_GT(objectEvents, 0);
            EXPECT_GE(reports, 1);
        }
    }
}

TEST(SceneOptimizerRunTest, CancelStopsOneObjectAndSkipsTheRest) {
    ThreadCount count(1);
    std::vector<Mesh> meshes;
    for (int i = 0; i < 5; ++i)
        meshes.push_back(ClosedSphere(60, 120, float(i) * 3));
    // A full run counts the objects' cancel queries.
    int queries = 0;
    {
        CSceneOptimizer optimizer;
        Convert(optimizer, meshes);
        Recorder recorder;
        bool cancelled = false;
        int result = 0;
        RecordedRun(optimizer, recorder, cancelled, result);
        queries = recorder.objectQueries;
    }
    ASSERT_GT(queries, 10);
    for (int k : {1, queries / 2, queries}) {
        CSceneOptimizer optimizer;
        optimizer.SetFlag(kOptimizerKeepInitial, true);
        Convert(optimizer, meshes);
        std::vector<C3DExtObject*> const objects = Objects(optimizer);
        std::vector<uint64_t> initial;
        for (C3DExtObject* ext : objects)
            initial.push_back(InitialChecksum(*ext));
        Recorder recorder;
        recorder.cancelAt = k;
        bool cancelled = false;
        int result = 0;
        RecordedRun(optimizer, recorder, cancelled, result);
        EXPECT_TRUE(cancelled) << k;
        EXPECT_EQ(recorder.entries.back().event, unsigned(kEventRunEnd));
        // Objects before the cancelled one finished; the cancelled one is
        // back at its initial geometry; the others never started.
        size_t i = 0;
        int finished = 0;
        for (; i < objects.size() && objects[i]->IsExtFlagSet(C3DExtObject::kExtReductionFinished); ++i)
            finished += objects[i]->GetRemovedFacesNumber();
        EXPECT_EQ(result, finished) << k;
        ASSERT_LT(i, objects.size());
        EXPECT_EQ(objects[i]->GetHeap().GetSize(), 0u);
        for (size_t j = i + 1; j < objects.size(); ++j)
            EXPECT_FALSE(objects[j]->IsExtFlagSet(C3DExtObject::kExtReductionStarted)) << j;
        for (size_t j = 0; j < objects.size(); ++j)
            EXPECT_EQ(InitialChecksum(*objects[j]), initial[j]) << j;
    }
}

// The displayed geometry of each reduction object, after a check that every
// active face names points of its object's list only.
std::vector<uint64_t> ShownChecksums(CSceneOptimizer& optimizer) {
    optimizer.GetScene(0);
    std::vector<uint64_t> out;
    for (C3DExtObject* ext : Objects(optimizer)) {
        C3DFaceList const& faces = *ext->GetFaceList();
        C3DPointList const& points = *ext->GetPointList();
        bool inRange = true;
        faces.ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
            for (unsigned int j = 0; j < count; ++j)
                inRange = inRange && indexes[j] >= 0 && indexes[j] < points.GetCount();
        });
        EXPECT_TRUE(inRange);
        out.push_back(inRange ? Checksum(faces, points) : 0);
    }
    return out;
}

// The displayed checksums of the meshes converted, and reduced to 20 % of their faces.
void WholeAndReduced(std::vector<Mesh> const& meshes, std::vector<uint64_t>& whole, std::vector<uint64_t>& reduced) {
    CSceneOptimizer optimizer;
    Convert(optimizer, meshes);
    whole = ShownChecksums(optimizer);
    bool cancelled = false;
    optimizer.Optimize(0.2, cancelled, 0x11);
    reduced = ShownChecksums(optimizer);
}

// What a cancelled run leaves: each object reduced as a whole run reduces it
// when it finished, else whole; a run after it reduces the scene as a run
// never cancelled does.
void ExpectReducedOrWholeThenTheNextRunMatches(CSceneOptimizer& optimizer, std::vector<uint64_t> const& whole,
                                               std::vector<uint64_t> const& reduced, std::string const& what) {
    optimizer.SetProgressCallback(nullptr, nullptr);
    std::vector<C3DExtObject*> const objects = Objects(optimizer);
    std::vector<uint64_t> const shown = ShownChecksums(optimizer);
    ASSERT_EQ(shown.size(), whole.size()) << what;
    for (size_t i = 0; i < shown.size(); ++i) {
        bool const finished = objects[i]->IsExtFlagSet(C3DExtObject::kExtReductionFinished);
        EXPECT_EQ(shown[i], finished ? reduced[i] : whole[i]) << what << ", object " << i;
    }
    CancellingHost again(0);
    again.Attach(optimizer);
    bool cancelled = true;
    optimizer.Optimize(0.2, cancelled, 0x11);
    EXPECT_FALSE(cancelled) << what;
    again.ExpectOneOrderlyRun(what.c_str());
    EXPECT_EQ(ShownChecksums(optimizer), reduced) << what;
}

// A host that cancels from the n-th cancel query on, for every n until a run
// goes through without one, on one object and on several: each run returns
// after its end event, the objects finished before the cancel keep their
// reduction and the others are whole, and a run after the cancel reduces the
// scene as an uncancelled run does. Every other host calls back into the
// progress operations from inside its cancel answer.
TEST(SceneOptimizerRunTest, EveryCancelLeavesObjectsReducedOrWholeAndTheNextRunMatches) {
    ThreadCount count(2);
    struct Scene {
        char const* name;
        std::vector<Mesh> meshes;
    };
    Scene const scenes[] = {
        // Past 10,000 faces removed: a cancel check inside the collapses.
        {"one object", {SphereOfFaces(15000, 0.0f)}},
        {"four objects",
         {SphereOfFaces(600, 0.0f), SphereOfFaces(3000, 3.0f), SphereOfFaces(1200, 6.0f),
          SphereOfFaces(2000, 9.0f)}},
    };
    for (Scene const& scene : scenes) {
        std::vector<uint64_t> whole, reduced;
        WholeAndReduced(scene.meshes, whole, reduced);
        int from = 1;
        for (; from < 500; ++from) {
            CSceneOptimizer optimizer;
            Convert(optimizer, scene.meshes);
            CancellingHost host(from);
            host.Attach(optimizer, from % 2 == 0);
            bool cancelled = false;
            optimizer.Optimize(0.2, cancelled, 0x11);
            std::string const what = std::string(scene.name) + ", cancel from query " + std::to_string(from);
            EXPECT_TRUE(!cancelled || host.Answered()) << what;
            host.ExpectOneOrderlyRun(what.c_str());
            ExpectReducedOrWholeThenTheNextRunMatches(optimizer, whole, reduced, what);
            if (!cancelled)
                break;
        }
        EXPECT_GT(from, 5) << scene.name;
        EXPECT_LT(from, 500) << scene.name;
    }
}

// A host whose cancel button is pressed on another thread while the run
// goes on: the callback answers what that thread set. The run stops as at
// a cancel query, and the optimizer is destroyed as soon as it returns.
TEST(SceneOptimizerRunTest, CancelSetFromAnotherThreadStopsTheRun) {
    ThreadCount count(2);
    std::vector<Mesh> const meshes = {SphereOfFaces(12000, 0.0f), SphereOfFaces(12000, 3.0f),
                                      SphereOfFaces(12000, 6.0f)};
    std::vector<uint64_t> whole, reduced;
    WholeAndReduced(meshes, whole, reduced);
    struct PressedElsewhere {
        std::atomic<bool> pressed{false};
        static bool Callback(unsigned int event, QuennerProgressInfo const&, void* user) {
            return event == kEventCancelQuery && static_cast<PressedElsewhere*>(user)->pressed.load();
        }
    };
    int stopped = 0;
    for (int delayMs : {0, 2, 10, 40}) {
        for (bool keep : {true, false}) {
            auto optimizer = std::make_unique<CSceneOptimizer>();
            Convert(*optimizer, meshes);
            PressedElsewhere host;
            optimizer->SetProgressCallback(&PressedElsewhere::Callback, &host);
            std::thread button([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                host.pressed = true;
            });
            bool cancelled = false;
            optimizer->Optimize(0.2, cancelled, 0x11);
            button.join();
            stopped += cancelled;
            if (!keep) {
                optimizer.reset();
                continue;
            }
            ExpectReducedOrWholeThenTheNextRunMatches(*optimizer, whole, reduced, std::to_string(delayMs) + " ms");
        }
    }
    EXPECT_GT(stopped, 0);
}

// A run that asks for no reduction after a deeper one, and a cancelled
// preparation, leave an object without its working copy: the scene then shows
// the object at its initial geometry. It showed the emptied working set, a
// mesh of no point and no face.
TEST(SceneOptimizerRunTest, DroppedReductionsShowTheInitialGeometry) {
    struct Run {
        double value;
        unsigned int flags;
    };
    struct Case {
        Run first, second;
    };
    Case const cases[] = {
        {{0.3, kOptimizeByRatio}, {1.0, kOptimizeByRatio}},
        {{0.0, kOptimizeByRatio}, {1.0, kOptimizeByRatio}},
        {{0.3, kOptimizeByRatio | kOptimizePoints}, {1.0, kOptimizeByRatio | kOptimizePoints}},
    };
    for (Case const& c : cases) {
        CSceneOptimizer optimizer;
        Convert(optimizer, {ClosedSphere(20, 40)});
        std::vector<std::pair<int, int> > const full = ObjectSizes(*optimizer.GetScene(0));
        bool cancelled = false;
        optimizer.Optimize(c.first.value, cancelled, c.first.flags);
        ASSERT_LT(ObjectSizes(*optimizer.GetScene(0))[0].second, full[0].second);
        optimizer.Optimize(c.second.value, cancelled, c.second.flags);
        EXPECT_EQ(ObjectSizes(*optimizer.GetScene(0)), full) << c.first.value << " " << c.first.flags;
    }

    // A host that cancels from the start stops every preparation and run: the
    // meshes stay whole.
    std::vector<Mesh> const meshes = {ClosedSphere(20, 40), ClosedSphere(20, 40, 3)};
    std::vector<std::pair<int, int> > full;
    {
        CSceneOptimizer plain;
        Convert(plain, meshes);
        full = ObjectSizes(*plain.GetScene(0));
    }
    CSceneOptimizer optimizer;
    auto const cancelAll = [](unsigned int event, QuennerProgressInfo const&, void*) { return event == kEventCancelQuery; };
    optimizer.SetProgressCallback(cancelAll, nullptr);
    Convert(optimizer, meshes);
    EXPECT_EQ(ObjectSizes(*optimizer.GetScene(0)), full);
    bool cancelled = false;
    optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(ObjectSizes(*optimizer.GetScene(0)), full);
}

TEST(SceneOptimizerRunTest, RunWithoutCallbackCompletes) {
    CSceneOptimizer optimizer;
    Convert(optimizer, {ClosedSphere(20, 40), ClosedSphere(30, 60, 3)});
    bool cancelled = true;
    int const removed = optimizer.Optimize(0.5, cancelled, kOptimizeByRatio);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(removed, optimizer.GetRemovedFacesNumber());
    EXPECT_GT(removed, 0);
    // The displayed geometry is the reduced one, or with 1 the initial one.
    auto const shownFaces = [&] {
        int faces = 0;
        for (C3DExtObject* ext : Objects(optimizer))
            ext->GetFaceList()->ForEachFace(true, [&](unsigned int, int*, unsigned int) { ++faces; });
        return faces;
    };
    optimizer.GetScene(0);
    int const reduced = shownFaces();
    optimizer.GetScene(1);
    EXPECT_EQ(shownFaces(), reduced + removed);
    EXPECT_EQ(shownFaces(), optimizer.GetInitialRemovableFacesNumber());
}


// The host's memory hooks, counting the bytes the system holds: what it
// takes less what it gives back (blocks from before included) while in place.
struct BytesHeld {
    static inline std::atomic<int64_t> bytes{0};
    static void* Allocate(uint64_t size, uint64_t kind) {
        void* const block = kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
        bytes += static_cast<int64_t>(malloc_usable_size(block));
        return block;
    }
    static void* Reallocate(void* block, uint64_t size) {
        int64_t const before = static_cast<int64_t>(malloc_usable_size(block));
        void* const moved = std::realloc(block, size);
        if (moved || size == 0)
            bytes += static_cast<int64_t>(malloc_usable_size(moved)) - before;
        return moved;
    }
    static void Release(void* block, uint64_t) {
        bytes -= static_cast<int64_t>(malloc_usable_size(block));
        std::free(block);
    }
    BytesHeld() {
        bytes = 0;
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    ~BytesHeld() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
};

// A scene of many small meshes: each reduction object, prepared and then
// reduced, holds what its few points and faces need (two point copies with
// their quadrics, the triangles, the pairs, the heap), not tables sized
// ahead for larger meshes (a cube held 6.2 KB prepared and 8.9 KB reduced,
// then 5.1 KB and 6.7 KB; now 4.4 KB and 5.9 KB, as the hash tables its
// lists never fill take no slots).
TEST(SceneOptimizerRunTest, SmallObjectsHoldWhatTheirSizeNeeds) {
    int const cubes = 500;
    C3DScene* const scene = C3DScene::Create();
    for (int i = 0; i < cubes; ++i)
        scene->AddNode(nullptr, CreateCube(C3DTPoint<float>(float(i) * 2, 0, 0), 1, 1, 1, false, 1, 0), true);
    CSceneOptimizer optimizer;
    BytesHeld held;
    optimizer.SetScene(*scene, true);
    optimizer.ModifyScene(kModifyConvert);
    double const prepared = double(BytesHeld::bytes.load()) / cubes;
    bool cancelled = false;
    EXPECT_EQ(optimizer.Optimize(0.5, cancelled, kOptimizeByRatio), cubes * 6);
    double const reduced = double(BytesHeld::bytes.load()) / cubes;
    EXPECT_LT(prepared, 4800.0);
    EXPECT_LT(reduced, 6400.0);
}

// Memory refused to the parallel loops of a run: an exception may not leave
// such a loop, and the process ended. Each run now stops, raises the memory
// exception on the calling thread, and leaves the optimizer and its scene to
// be released as usual. Each row prepares without the refusal, then runs the
// step whose loop is refused.
TEST(SceneOptimizerRunTest, OutOfMemoryInARunIsRaisedOnTheCallingThread) {
    struct Row {
        char const* name;
        void (*prepare)(CSceneOptimizer&);
        void (*run)(CSceneOptimizer&);
    };
    Row const rows[] = {
        {"reduction", [](CSceneOptimizer&) {},
         [](CSceneOptimizer& o) {
             bool cancelled = false;
             o.Optimize(0.5, cancelled, kOptimizeByRatio);
             EXPECT_FALSE(cancelled);
         }},
        {"multiresolution build",
         [](CSceneOptimizer& o) {
             bool cancelled = false;
             o.Optimize(0.0, cancelled, kOptimizePoints | 0x1);
         },
         [](CSceneOptimizer& o) { DeleteMe(o.ComputeMultiresolutionScene()); }},
        // The first search builds the multiresolution scene; the second only searches.
        {"search", [](CSceneOptimizer& o) { o.MagicQuennerOptimization(0, 0.01, kApplyToAll, false); },
         [](CSceneOptimizer& o) { o.MagicQuennerOptimization(0, 0.001, kApplyToAll, false); }},
        // A material left out of every object's reduction.
        {"material exclusion", [](CSceneOptimizer&) {},
         [](CSceneOptimizer& o) { o.SelectMaterial(nullptr, 7, false); }},
    };
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(2);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        CSceneOptimizer optimizer;
        optimizer.SetFlag(kOptimizerRecord, true);
        Convert(optimizer, {ClosedSphere(20, 40), ClosedSphere(10, 20)});
        row.prepare(optimizer);
        bool threw = false;
        {
            ParallelMemoryRefusal const refusal;
            try {
                row.run(optimizer);
            } catch (CXMemoryException*) {
                threw = true;
            }
        }
        XDeleteThreadException();
        EXPECT_TRUE(threw);
    }
    OMPSetMaxThreadCount(uint32_t(threads));
}

// The host's memory hooks, watching the worker threads' objects: the calling
// thread creates each one, and a release of it on another thread is held up,
// then counted as late when the run has returned by the time it goes through.
// A host may exit or unload the library as soon as a run returns, so by then
// no worker may still be inside the library.
struct WorkerObjectWatch {
    static inline uint64_t caller = 0;
    static inline std::mutex lock;
    static inline std::vector<void*> objects;
    static inline std::atomic<bool> returned{false};
    static inline std::atomic<int> late{0};

    static void* Allocate(uint64_t size, uint64_t kind) {
        void* const block = kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
        if (kind == kMemNew && size == sizeof(CXThread) && CXThread::GetCurrentThreadID() == caller) {
            std::lock_guard<std::mutex> hold(lock);
            objects.push_back(block);
        }
        return block;
    }
    static void* Reallocate(void* block, uint64_t size) { return std::realloc(block, size); }
    static void Release(void* block, uint64_t) {
        bool watched = false;
        {
            std::lock_guard<std::mutex> hold(lock);
            watched = std::find(objects.begin(), objects.end(), block) != objects.end();
        }
        if (watched && CXThread::GetCurrentThreadID() != caller) {
            // Longer than the run's 50 ms poll, so a run that does not wait sees its done flag first.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (returned.load())
                late.fetch_add(1);
        }
        std::free(block);
    }
};

TEST(SceneOptimizerRunTest, RunsReturnOnlyAfterTheirWorkerHasLeft) {
    struct Run {
        char const* name;
        void (*run)(CSceneOptimizer&);
    };
    Run const runs[] = {
        {"reduction", [](CSceneOptimizer& o) {
             bool cancelled = false;
             o.Optimize(0.5, cancelled, kOptimizeByRatio);
         }},
        // Reduces, builds the multiresolution scene and searches it: three workers.
        {"search", [](CSceneOptimizer& o) { o.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false); }},
    };
    for (Run const& run : runs) {
        SCOPED_TRACE(run.name);
        CSceneOptimizer optimizer;
        optimizer.SetFlag(kOptimizerRecord, true);
        Convert(optimizer, {ClosedSphere(20, 40)});
        WorkerObjectWatch::caller = CXThread::GetCurrentThreadID();
        WorkerObjectWatch::objects.clear();
        WorkerObjectWatch::returned = false;
        WorkerObjectWatch::late = 0;
        memoryCallbackNotify = {&WorkerObjectWatch::Allocate, &WorkerObjectWatch::Reallocate,
                                &WorkerObjectWatch::Release};
        run.run(optimizer);
        WorkerObjectWatch::returned = true;
        // Lets a late release go through while the hooks are still in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        memoryCallbackNotify = {nullptr, nullptr, nullptr};
        EXPECT_EQ(WorkerObjectWatch::late.load(), 0);
    }
}
}  // namespace
}  // namespace kelvane
