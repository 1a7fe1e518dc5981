// The multiresolution scene of the scene optimizer: building it from a
// recorded reduction, levels on many objects (ratio, total count, locks),
// the questions about levels, and the similarity search with its stop table,
// its distance guarantee, its determinism, and what a cancel leaves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/GeomCompare.h"
#include "3DModule/MeshFixtures.h"
#include "HostLocale.h"
#include "LogText.h"
#include "RefusedBlockObjects.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "tests/3DModule/RoundTripScene.h"
#include "tests/Trelmor/Trelmor/CancellingHost.h"
#include "tests/Trelmor/Trelmor/SceneFixtures.h"

// The program's own operator new, which the standard library's containers
// use past the system's memory hooks. Once refusedFrom is set, every
// allocation made inside a parallel region from that count on (over all
// threads) is refused, as an exhausted address space refuses it; the others
// go to the operator new the program would have had (the C++ library's, or
// the address sanitizer's), which its operator delete matches.
namespace {
std::atomic<long> refusedFrom{-1};
std::atomic<long> parallelAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
    long const from = refusedFrom.load(std::memory_order_relaxed);
    if (from >= 0 && omp_get_level() > 0 && parallelAllocations.fetch_add(1, std::memory_order_relaxed) >= from)
        throw std::bad_alloc();
    static auto* const next = reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, "_Znwm"));
    return next(size);
}

namespace kelvane {
namespace {

using mesh_testing::CancellingHost;
using mesh_testing::Mesh;

// The multiresolution objects of a scene in walk order.
std::vector<CMultiresolutionObject*> Levels(C3DScene* scene) {
    std::vector<CMultiresolutionObject*> out;
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (scene->GetNextNode(object, cursor))
        if (auto* level = dynamic_cast<CMultiresolutionObject*>(object))
            out.push_back(level);
    return out;
}

// The first mesh node of the optimizer's multiresolution scene, built now;
// null when none was built.
C3DSceneNode* FirstBuiltNode(CSceneOptimizer& optimizer) {
    bool cancelled = false;
    optimizer.Optimize(0.0, cancelled, 0x11);
    C3DScene* const scene = optimizer.GetScene(0x10);
    if (!scene)
        return nullptr;
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    return scene->GetNextNode(cursor);
}

int Points(CMultiresolutionObject const& object, bool maximum = false) {
    int faces = 0, points = 0;
    if (maximum)
        object.GetMaxSize(faces, points);
    else
        object.GetCurrentSize(faces, points);
    return points;
}

// An optimizer on spheres of the given face counts, reduced completely with recording.
void Recorded(CSceneOptimizer& optimizer, std::vector<int> const& faces) {
    std::vector<Mesh> meshes;
    for (size_t i = 0; i < faces.size(); ++i)
        meshes.push_back(mesh_testing::SphereOfFaces(faces[i], 3.0f * float(i)));
    optimizer.SetFlag(kOptimizerRecord, true);
    mesh_testing::Convert(optimizer, meshes);
    bool cancelled = false;
    optimizer.Optimize(0.0, cancelled, 0x11);
    ASSERT_FALSE(cancelled);
}

// Answers true to every cancel query from the n-th on (0: never).
struct CancelFrom {
    int from = 0;
    std::atomic<int> queries{0};
    static bool Callback(unsigned int event, QuennerProgressInfo const&, void* user) {
        auto* self = static_cast<CancelFrom*>(user);
        return event == kEventCancelQuery && self->from > 0 && ++self->queries >= self->from;
    }
};

TEST(SimilaritySearchTest, DefaultsStartAndStopPrecision) {
    int count = 0;
    double const* values = CSceneOptimizer::GetDefaultSimilarityValues(count);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<double>(values, values + count), (std::vector<double>{0.01, 0.005, 0.002, 0.002}));

    struct Row {
        int n;
        unsigned int mode;
        double start, precision;
    };
    Row const rows[] = {
        {50, 0, 0.4, 0.1},          {50, 0x100, 0.4, 0.2},       {50, 0x400, 0.4, 0.05},
        {500, 0x100, 0.4, 0.1},     {500, 0x500, 0.4, 0.1},      {999, 0x400, 0.4, 0.025},
        {1000, 0, 0.2, 0.02},       {5000, 0x200, 0.2, 0.02},    {20000, 0x100, 0.2, 0.02},
        {49999, 0x400, 0.2, 0.005}, {60000, 0x100, 0.2, 0.05},   {60000, 0, 0.2, 2500.0 / 60000},
        {60000, 0x500, 0.2, 500.0 / 60000},  // the fine rule wins for large objects only
    };
    for (Row const& row : rows) {
        DichoOptimization const state(row.n, 0.002, row.mode, true);
        EXPECT_EQ(state.m_currentRatio, row.start) << row.n << " " << row.mode;
        EXPECT_DOUBLE_EQ(state.m_precision, row.precision) << row.n << " " << row.mode;
        EXPECT_TRUE(std::isinf(state.m_bestDistance));
        EXPECT_EQ(state.m_low, 0.0);
        EXPECT_EQ(state.m_high, 1.0);
    }
    CSceneOptimizer optimizer;
    EXPECT_FALSE(optimizer.LoadMRFile("levels.mr", true, 0, "", "", nullptr));
}

TEST(MultiresolutionSceneTest, LevelsOnManyObjects) {
    CSceneOptimizer optimizer;
    EXPECT_FALSE(optimizer.SetMultiresolutionRatio(0.5, 0, kMRModePointsByRatio, kApplyToAll));
    EXPECT_TRUE(optimizer.HasSameRatio(kApplyToAll));
    Recorded(optimizer, {2000, 8000});
    C3DScene* scene = optimizer.GetScene(0x10);
    ASSERT_NE(scene, nullptr);
    EXPECT_TRUE(optimizer.HasMultiresolutionScene());
    EXPECT_EQ(optimizer.GetScene(0x10), scene);  // stored, not rebuilt
    EXPECT_FALSE(scene->IsNodeSelected(0xFFFFFFFF));
    std::vector<CMultiresolutionObject*> levels = Levels(scene);
    ASSERT_EQ(levels.size(), 2u);
    if (levels[0]->GetRemovablePtNbr() > levels[1]->GetRemovablePtNbr())
        std::swap(levels[0], levels[1]);
    CMultiresolutionObject& small = *levels[0];
    CMultiresolutionObject& large = *levels[1];
    ASSERT_LT(small.GetRemovablePtNbr(), large.GetRemovablePtNbr());
    EXPECT_EQ(small.GetProgressiveThreshold(),
              CSceneOptimizer::ComputeProgressiveThreshold(small.GetRemovablePtNbr(), large.GetRemovablePtNbr()));
    EXPECT_EQ(large.GetProgressiveThreshold(), 1.0);

    // Questions about levels: sums over the objects, 0 for what is not asked for.
    struct Info {
        MultiresolutionInfo what;
        int expected;
    };
    int f[2][3] = {}, p[2][3] = {};
    for (int i = 0; i < 2; ++i) {
        levels[i]->GetMinSize(f[i][0], p[i][0]);
        levels[i]->GetMaxSize(f[i][1], p[i][1]);
        levels[i]->GetCurrentSize(f[i][2], p[i][2]);
    }
    Info const infos[] = {{kMRInfoMinFaces, f[0][0] + f[1][0]},     {kMRInfoMinPoints, p[0][0] + p[1][0]},
                          {kMRInfoMaxFaces, f[0][1] + f[1][1]},     {kMRInfoMaxPoints, p[0][1] + p[1][1]},
                          {kMRInfoCurrentFaces, f[0][2] + f[1][2]}, {kMRInfoCurrentPoints, p[0][2] + p[1][2]},
                          {MultiresolutionInfo(6), 0}};
    for (Info const& info : infos)
        EXPECT_EQ(optimizer.GetMultiresolutionInfo(info.what, kApplyToAll), info.expected) << info.what;
    EXPECT_EQ(optimizer.GetMultiresolutionInfo(kMRInfoMaxPoints, static_cast<CMultiresolutionObject const*>(nullptr)), 0);

    // A ratio beyond 1 is full detail.
    ASSERT_TRUE(optimizer.SetMultiresolutionRatio(1.5, 0, kMRModePointsByRatio, kApplyToAll));
    EXPECT_EQ(Points(small), Points(small, true));
    EXPECT_EQ(Points(large), Points(large, true));
    EXPECT_TRUE(optimizer.HasSameRatio(kApplyToAll));

    // A total count reached at ratio 0.5 stops the bisection at its first step.
    auto total = [&](double ratio) {
        bool saturated = false;
        return small.GetTargetCount(ratio, kMRModePointsByCount, saturated) +
               large.GetTargetCount(ratio, kMRModePointsByCount, saturated);
    };
    ASSERT_TRUE(optimizer.SetMultiresolutionRatio(0.0, total(0.5), kMRModePointsByCount, kApplyToAll));
    bool unknown = true;
    EXPECT_EQ(small.GetLastKnownRatio(unknown), 0.5);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(Points(small) + Points(large), total(0.5));
    EXPECT_TRUE(optimizer.HasSameRatio(kApplyToAll));
    // Any other total lands on it or where the sum stops changing.
    for (int target : {total(0.3) + 1, total(0.8) - 3, total(0.0), total(1.0)}) {
        ASSERT_TRUE(optimizer.SetMultiresolutionRatio(0.0, target, kMRModePointsByCount, kApplyToAll));
        EXPECT_LE(std::abs(Points(small) + Points(large) - target), 2) << target;
    }
    // A level set by a count makes the ratios differ.
    small.SetObjectRatio(0.0, Points(small) - 1, kMRModePointsByCount);
    EXPECT_FALSE(optimizer.HasSameRatio(kApplyToAll));

    // Locked objects move only when asked to ignore the lock.
    EXPECT_FALSE(optimizer.HasLockedRatio());
    EXPECT_EQ(optimizer.LockOptimizeRatio(true, kApplyToAll), 2);
    EXPECT_EQ(optimizer.LockOptimizeRatio(true, kApplyToAll), 0);
    EXPECT_TRUE(optimizer.HasLockedRatio());
    int const before = Points(large);
    optimizer.SetMultiresolutionRatio(0.0, 0, kMRModePointsByRatio, kApplyToAll);
    EXPECT_EQ(Points(large), before);
    optimizer.SetMultiresolutionRatio(0.0, 0, kMRModePointsByRatio | kMRIgnoreLock, kApplyToAll);
    EXPECT_LT(Points(large), before);
    EXPECT_EQ(optimizer.LockOptimizeRatio(false, kApplyToAll), 2);

    // A frozen copy keeps the current level; the stored scene keeps its levels.
    optimizer.SetMultiresolutionRatio(0.4, 0, kMRModePointsByRatio, kApplyToAll);
    C3DScene* frozen = optimizer.GetScene(0x20 | 0x100);
    ASSERT_NE(frozen, nullptr);
    ASSERT_NE(frozen, scene);
    C3DNodePos cursor = frozen->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    std::vector<int> counts;
    while (frozen->GetNextNode(object, cursor))
        counts.push_back(object->GetPointList()->GetCount());
    std::vector<int> expected;
    for (CMultiresolutionObject* level : Levels(scene))
        expected.push_back(Points(*level));
    std::sort(counts.begin(), counts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(counts, expected);
    EXPECT_GT(small.GetRemovablePtNbr(), 0);
    DeleteMe(static_cast<CInstanciatedObject*>(frozen));
}

// A multiresolution scene kept after its optimizer is gone (the sync receiver
// hands one on) sets its levels by the objects' own rule. Its objects kept
// pointing at the released optimizer and asked it for every ratio: here the
// optimizer built next at the same address, with progressive ratios on, gave
// the small object its own threshold's level instead.
// What a level shows: every point's place, every face's corners and properties.
struct Shape {
    std::vector<float> points;
    std::vector<std::vector<int> > faces;
    std::vector<unsigned int> properties;
    bool operator==(Shape const& other) const {
        return points == other.points && faces == other.faces && properties == other.properties;
    }
};

Shape ShapeOf(CMultiresolutionObject& object) {
    Shape shape;
    C3DPointList const& points = *object.GetPointList();
    for (int i = 0; i < points.GetCount(); ++i)
        shape.points.insert(shape.points.end(), {points[i].x, points[i].y, points[i].z});
    C3DFaceList const& faces = *object.GetFaceList();
    shape.faces = scene_testing::FacesOf(faces);
    for (int f = 0; f < faces.GetSize(); ++f)
        shape.properties.push_back(*faces.GetFaceProperties(static_cast<unsigned int>(f)));
    return shape;
}

// Memory refused to the cell list the levels' loop replays each collapse
// with (a std::vector): the std::bad_alloc left the parallel loop and ended
// the process. The setting now raises the memory exception on the calling
// thread, and the object stays at a whole collapse, so that the next
// settings reach exactly the levels it had. A walk from the coarsest level
// up grows the list at its first collapse and again further on; the rows
// refuse the first growth or the last, on a walk by ratio or by collapse.
TEST(MultiresolutionSceneTest, OutOfMemoryInTheLevelsLoopIsRaisedOnTheCallingThread) {
    struct Row {
        char const* name;
        bool last;
        double ratio;
        unsigned int mode;
    };
    Row const rows[] = {
        {"first growth, by ratio", false, 1.0, kMRModePointsByRatio},
        {"last growth, by ratio", true, 1.0, kMRModePointsByRatio},
        {"first growth, by collapse", false, 0.0, kMRModeCollapse},
        {"last growth, by collapse", true, 0.0, kMRModeCollapse},
    };
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(2);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        CSceneOptimizer optimizer;
        Recorded(optimizer, {2000});
        C3DScene* const scene = optimizer.GetScene(0x10);
        ASSERT_NE(scene, nullptr);
        std::vector<CMultiresolutionObject*> const levels = Levels(scene);
        ASSERT_EQ(levels.size(), 1u);
        CMultiresolutionObject& object = *levels[0];
        auto setRatio = [&](double ratio) {
            return optimizer.SetMultiresolutionRatio(ratio, 0, kMRModePointsByRatio, kApplyToAll);
        };
        auto walkUp = [&] { return optimizer.SetMultiresolutionRatio(row.ratio, 0, row.mode, kApplyToAll); };
        ASSERT_TRUE(setRatio(1.0));
        Shape const full = ShapeOf(object);
        ASSERT_TRUE(setRatio(0.0));
        Shape const coarsest = ShapeOf(object);
        int const fewest = Points(object);
        // The walk's allocations, counted without refusing any.
        parallelAllocations = 0;
        refusedFrom = std::numeric_limits<long>::max();
        ASSERT_TRUE(walkUp());
        long const allocations = parallelAllocations;
        refusedFrom = -1;
        ASSERT_GE(allocations, 2);
        ASSERT_TRUE(setRatio(0.0));
        C3DTBBox<float> box;
        object.GetBoundingBox(box, kBoxFromFaces, 0, false, nullptr);  // cached

        bool threw = false;
        parallelAllocations = 0;
        refusedFrom = row.last ? allocations - 1 : 0;
        try {
            walkUp();
        } catch (CXMemoryException*) {
            threw = true;
        }
        refusedFrom = -1;
        XDeleteThreadException();
        EXPECT_TRUE(threw);
        if (row.last) {
            EXPECT_GT(Points(object), fewest);
            EXPECT_LT(Points(object), Points(object, true));
            // The collapses it went through changed the geometry: the box is
            // that of the faces shown now, not the one cached before.
            C3DTBBox<float> fresh;
            object.GetBoundingBox(box, kBoxFromFaces, 0, false, nullptr);
            object.Invalidate(0x803, true);
            object.GetBoundingBox(fresh, kBoxFromFaces, 0, false, nullptr);
            EXPECT_TRUE(box.minimum == fresh.minimum && box.maximum == fresh.maximum);
        }
        ASSERT_TRUE(setRatio(1.0));
        EXPECT_TRUE(ShapeOf(object) == full);
        ASSERT_TRUE(setRatio(0.0));
        EXPECT_TRUE(ShapeOf(object) == coarsest);
    }
    OMPSetMaxThreadCount(uint32_t(threads));
}

TEST(MultiresolutionSceneTest, SceneKeptPastItsOptimizerSetsLevelsByItself) {
    std::optional<CSceneOptimizer> optimizer;
    optimizer.emplace();
    Recorded(*optimizer, {2000, 8000});
    C3DScene* const kept = optimizer->GetScene(0x10);
    ASSERT_NE(kept, nullptr);
    kept->AddRef();
    std::vector<CMultiresolutionObject*> const levels = Levels(kept);
    ASSERT_EQ(levels.size(), 2u);
    optimizer.emplace();
    optimizer->SetFlag(kOptimizerProgressive, true);
    mesh_testing::Convert(*optimizer, {mesh_testing::SphereOfFaces(2000, 0), mesh_testing::SphereOfFaces(8000, 3)});
    ASSERT_TRUE(optimizer->IsProgressiveRatioEnabled());
    for (CMultiresolutionObject* level : levels) {
        int minFaces = 0, maxFaces = 0, points = 0;
        level->GetMinSize(minFaces, points);
        level->GetMaxSize(maxFaces, points);
        int const half = minFaces + static_cast<int>(0.5 * (maxFaces - minFaces));
        bool full = true;
        EXPECT_EQ(level->GetTargetCount(0.5, kMRModeFacesByRatio, full), half) << maxFaces;
        EXPECT_FALSE(full);
        EXPECT_LE(std::abs(level->SetObjectRatio(0.5, 0, kMRModeFacesByRatio) - half), 2) << maxFaces;
    }
    optimizer.reset();
    DeleteMe(static_cast<CInstanciatedObject*>(kept));
}

// With the initial geometry kept, each multiresolution object links the
// reduction object and the node it came from in the working scene. Every way
// the optimizer releases a scene it owns freed them under the links, and the
// selection display then read the freed object (heap-use-after-free). The
// links go with the scene; the levels are still set through the optimizer.
TEST(MultiresolutionSceneTest, ReleasedWorkingSceneTakesTheLinksWithIt) {
    struct Case {
        char const* name;
        void (*release)(std::optional<CSceneOptimizer>& optimizer);
    };
    Case const cases[] = {
        {"GetScene 0x10 | 0x200", [](std::optional<CSceneOptimizer>& o) { o->GetScene(0x10 | 0x200); }},
        {"DeleteScene", [](std::optional<CSceneOptimizer>& o) { o->DeleteScene(); }},
        {"SetScene", [](std::optional<CSceneOptimizer>& o) {
             mesh_testing::Convert(*o, {mesh_testing::SphereOfFaces(500, 0), mesh_testing::SphereOfFaces(900, 3)});
         }},
        {"destruction", [](std::optional<CSceneOptimizer>& o) { o.reset(); }},
    };
    for (Case const& c : cases) {
        std::optional<CSceneOptimizer> optimizer;
        optimizer.emplace();
        optimizer->SetFlag(kOptimizerKeepInitial, true);
        optimizer->SetFlag(kOptimizerProgressive, true);
        Recorded(*optimizer, {2000, 8000});
        C3DScene* const scene = optimizer->GetScene(0x10);
        ASSERT_NE(scene, nullptr);
        scene->AddRef();
        std::vector<CMultiresolutionObject*> const levels = Levels(scene);
        ASSERT_EQ(levels.size(), 2u);
        for (CMultiresolutionObject* level : levels)
            ASSERT_NE(level->GetExtObject(), nullptr) << c.name;

        c.release(optimizer);
        for (CMultiresolutionObject* level : levels) {
            EXPECT_EQ(level->GetExtObject(), nullptr) << c.name;
            EXPECT_EQ(level->GetSrcNode(), nullptr) << c.name;
            level->ShowSelectedFaces(true);
        }
        if (optimizer) {
            optimizer->ShowSelectedFaces(true);
            C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
            while (C3DSceneNode* node = scene->GetNextNode(cursor))
                node->SetFlag(kNodeSelected, true);
            // No reduction object is left to give a threshold.
            if (optimizer->IsProgressiveRatioEnabled()) {
                EXPECT_EQ(optimizer->GetMaxThresholdFromSelection(kApplyToSelected), 0.0) << c.name;
            }
            ASSERT_TRUE(optimizer->SetMultiresolutionRatio(0.0, 0, kMRModePointsByRatio, kApplyToAll)) << c.name;
            for (CMultiresolutionObject* level : levels) {
                int faces = 0, points = 0;
                level->GetMinSize(faces, points);
                EXPECT_EQ(Points(*level), points) << c.name;
            }
        }
        optimizer.reset();
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
}

// An open mesh reduced as far as it goes keeps no face, so the working scene
// no longer says which materials it used: its levels still show them, so
// the multiresolution scene holds them, named, and no unused one.
TEST(MultiresolutionSceneTest, LevelsKeepTheMaterialsOfMeshesReducedToNothing) {
    C3DObject* grid = mesh_testing::MakeObject(mesh_testing::Square(6, 4));
    int const faces = grid->GetFaceNbr();
    for (int f = 0; f < faces; ++f)
        grid->GetFaceList()->GetFaceProperties(unsigned(f))[1] = f < faces / 2 ? 3u : 7u;
    C3DScene* source = C3DScene::Create();
    source->AddNode(nullptr, new C3DSceneNode(grid), true);
    for (unsigned int id : {3u, 7u, 9u})
        source->CreateNewMaterial(id)->SetName(("material " + std::to_string(id)).c_str());
    CSceneOptimizer optimizer;
    optimizer.SetScene(*source, true);
    optimizer.SetFlag(kOptimizerRecord, true);
    optimizer.ModifyScene(kModifyConvert);
    bool cancelled = false;
    optimizer.Optimize(0.0, cancelled, 0x11);
    ASSERT_FALSE(cancelled);
    CMaterialUseMap working;
    EXPECT_EQ(optimizer.GetScene(0)->GetMaterials(nullptr, working, true), 0);

    C3DScene* scene = optimizer.GetScene(0x10);
    ASSERT_NE(scene, nullptr);
    ASSERT_TRUE(optimizer.SetMultiresolutionRatio(1.0, 0, kMRModePointsByRatio, kApplyToAll));
    CMaterialUseMap used;
    EXPECT_EQ(scene->GetMaterials(nullptr, used, true), 2);
    EXPECT_EQ(scene->GetMaterials().GetCount(), 2u);
    for (unsigned int id : {3u, 7u}) {
        C3DMaterial const* material = scene->GetMaterialByID(id);
        ASSERT_NE(material, nullptr) << id;
        EXPECT_EQ(material->GetName(), CXTString<char>(("material " + std::to_string(id)).c_str()));
    }
}

// The triangles of an object's shown faces by their corners' positions,
// each turned to start at its smallest corner, sorted.
std::vector<std::array<std::array<float, 3>, 3> > ShownTriangles(C3DGeomObject const& object) {
    std::vector<std::array<std::array<float, 3>, 3> > out;
    C3DPointList const& points = *object.GetPointList();
    object.GetFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
        if (count != 3)
            return;
        std::array<std::array<float, 3>, 3> t;
        for (int j = 0; j < 3; ++j)
            t[size_t(j)] = {points[indexes[j]].x, points[indexes[j]].y, points[indexes[j]].z};
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        out.push_back(t);
    });
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MultiresolutionSceneTest, RecordingAskedAfterARunStillReachesFullDetail) {
    // Runs without recording leave collapses no record holds: the recorded
    // run must start again, or the levels can never undo them.
    struct Row {
        char const* name;
        std::vector<std::pair<double, bool> > runs;  // ratio, recorded
    } const rows[] = {
        {"unrecorded, then recorded", {{0.5, false}, {0.0, true}}},
        {"recorded, unrecorded, recorded", {{0.5, true}, {0.25, false}, {0.0, true}}},
    };
    Mesh const sphere = mesh_testing::SphereOfFaces(800, 0.0f);
    std::unique_ptr<C3DObject, void (*)(C3DObject*)> const whole(mesh_testing::MakeObject(sphere),
                                                                 [](C3DObject* o) { DeleteMe(o); });
    for (Row const& row : rows)
        for (bool const keepInitial : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (keepInitial ? ", separate working set" : ", in place"));
            CSceneOptimizer optimizer;
            optimizer.SetFlag(kOptimizerKeepInitial, keepInitial);
            mesh_testing::Convert(optimizer, {sphere});
            bool cancelled = false;
            for (auto const& [ratio, recorded] : row.runs) {
                optimizer.SetFlag(kOptimizerRecord, recorded);
                optimizer.Optimize(ratio, cancelled, 0x11);
                ASSERT_FALSE(cancelled);
            }
            C3DScene* scene = optimizer.GetScene(0x10);
            ASSERT_NE(scene, nullptr);
            auto const levels = Levels(scene);
            ASSERT_EQ(levels.size(), 1u);
            int minFaces = 0, minPoints = 0, maxFaces = 0, maxPoints = 0;
            levels[0]->GetMinSize(minFaces, minPoints);
            levels[0]->GetMaxSize(maxFaces, maxPoints);
            ASSERT_TRUE(optimizer.SetMultiresolutionRatio(1.0, 0, kMRModePointsByRatio, kApplyToAll));
            EXPECT_EQ(Points(*levels[0]), maxPoints);
            EXPECT_GT(maxPoints, minPoints + 100);
            // The separate working set keeps the whole mesh to go back to.
            if (keepInitial) {
                EXPECT_EQ(maxFaces, int(sphere.faces.size()));
                EXPECT_TRUE(ShownTriangles(*levels[0]) == ShownTriangles(*whole));
            }
        }
}

// Distance of an object's current level to its full detail, as the search measures it.
double DistanceToFull(CMultiresolutionObject& object, unsigned int flags) {
    int const points = Points(object);
    C3DBaseObject* level = object.Copy(0, nullptr);
    object.SetObjectRatio(1.0, 0, 0x221);
    C3DBaseObject* full = object.Copy(0, nullptr);
    object.SetObjectRatio(0.0, points, kMRModePointsByCount);
    double const d = GeomCompare(static_cast<C3DGeomObject*>(full), static_cast<C3DGeomObject*>(level),
                                 kMeshCompareHausdorff, 1.0, flags);
    DeleteMe(level);
    DeleteMe(full);
    return d;
}

// Current point counts after the search at 0.002 on three spheres.
std::vector<int> SearchedLevels(unsigned int threads, double& ratio, std::vector<double>* distances) {
    int const saved = OMPGetMaxThreadCount();
    CSceneOptimizer::SetMaxThreadCount(threads);
    CSceneOptimizer optimizer;
    optimizer.SetFlag(kOptimizerRecord, true);
    mesh_testing::Convert(optimizer, {mesh_testing::SphereOfFaces(3000, 0.0f), mesh_testing::SphereOfFaces(800, 3.0f),
                                      mesh_testing::SphereOfFaces(12000, 6.0f)});
    // Without a multiresolution scene the search reduces and builds one first.
    ratio = optimizer.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false);
    std::vector<int> out;
    long long current = 0, maximum = 0;
    for (CMultiresolutionObject* level : Levels(optimizer.GetMultiresolutionScene())) {
        out.push_back(Points(*level));
        current += Points(*level);
        maximum += Points(*level, true);
        if (distances)
            distances->push_back(DistanceToFull(*level, 0x20087));
    }
    EXPECT_DOUBLE_EQ(ratio, double(current) / double(maximum));
    CSceneOptimizer::SetMaxThreadCount(static_cast<unsigned int>(saved));
    return out;
}

TEST(MagicQuennerTest, EveryObjectEndsWithinTheDistanceAtAnyThreadCount) {
    double ratio = 0.0;
    std::vector<double> distances;
    std::vector<int> const levels = SearchedLevels(4, ratio, &distances);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_LT(ratio, 1.0);
    for (double d : distances)
        EXPECT_LT(d, 0.002);
    double single = 0.0;
    EXPECT_EQ(SearchedLevels(1, single, nullptr), levels);
    EXPECT_EQ(single, ratio);
    // Two threads for three objects: each comparison runs on its object's thread,
    // where four threads leave one spare and nest a team per comparison.
    double pair = 0.0;
    EXPECT_EQ(SearchedLevels(2, pair, nullptr), levels);
    EXPECT_EQ(pair, ratio);
}

// Current point counts after the search at one distance on a smooth sphere,
// a rough one and a ragged one.
std::vector<int> LevelsAt(double similarity) {
    CSceneOptimizer optimizer;
    optimizer.SetFlag(kOptimizerRecord, true);
    mesh_testing::Convert(optimizer, {mesh_testing::SphereOfFaces(6000, 0.0f), mesh_testing::Sphere(40, 48, 0.004, 7),
                                      mesh_testing::Sphere(24, 30, 0.03, 8)});
    optimizer.MagicQuennerOptimization(0, similarity, kApplyToAll, false);
    std::vector<int> out;
    for (CMultiresolutionObject* level : Levels(optimizer.GetMultiresolutionScene())) out.push_back(Points(*level));
    return out;
}

// Without the log each comparison of the search measures only what its
// largest distance needs; with it, every sample in full for the log's means.
// The levels chosen must be the same either way, and the ones the search has
// always chosen.
TEST(MagicQuennerTest, SearchChoosesTheSameLevelsWhateverTheComparisonMeasures) {
    struct Row {
        double similarity;
        std::vector<int> levels;
    } const rows[] = {
        {0.001, {750, 1379, 818}},
        {0.005, {471, 251, 226}},
        {0.02, {80, 55, 78}},
    };
    std::string const log = (std::filesystem::temp_directory_path() /
                             ("search-levels-" + std::to_string(::getpid()) + ".log"))
                                .string();
    for (Row const& row : rows) {
        std::vector<int> const quick = LevelsAt(row.similarity);
        ASSERT_TRUE(SetLogFile(log.c_str(), kLogFileCreate, kLogAllLevels));
        std::vector<int> const logged = LevelsAt(row.similarity);
        CloseLogFile();
        std::filesystem::remove(log);
        EXPECT_EQ(quick, logged) << row.similarity;
        EXPECT_EQ(quick, row.levels) << row.similarity;
    }
}

// A host application may set a locale with a decimal comma, for the process
// or for the calling thread alone. Each object is searched on a thread of the
// search's own, and its comparisons on threads of theirs; the ratios and
// distances they log are written with a dot all the same.
TEST(MagicQuennerTest, LogWritesRatiosWithADotUnderAHostLocale) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    std::string const log = (std::filesystem::temp_directory_path() /
                             ("search-locale-" + std::to_string(::getpid()) + ".log"))
                                .string();
    auto count = [](std::string const& text, std::regex const& pattern) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
    };
    std::regex const objectEnd("End MagicQuenner for .* ratio [0-9]+\\.[0-9]{6} loop [0-9]+\n");
    std::regex const searchEnd("End MagicQuenner \\([0-9]+ ms, [0-9]\\.[0-9]{4} ratio ");
    std::regex const distance(" distance +[0-9]+\\.[0-9]{6}\n");
    for (HostLocale::Kind kind : HostLocale::kKinds) {
        HostLocale const german(kind);
        ASSERT_TRUE(SetLogFile(log.c_str(), kLogFileCreate, kLogAllLevels));
        EXPECT_EQ(LevelsAt(0.02), std::vector<int>({80, 55, 78}));
        CloseLogFile();
        std::string const text = logText(log);
        std::filesystem::remove(log);
        EXPECT_EQ(count(text, objectEnd), 3) << HostLocale::NameOf(kind);
        EXPECT_EQ(count(text, searchEnd), 1) << HostLocale::NameOf(kind);
        // Every comparison's distance lines, not merely some.
        std::regex const anyDistance(" distance ");
        EXPECT_GT(count(text, distance), 0) << HostLocale::NameOf(kind);
        EXPECT_EQ(count(text, distance), count(text, anyDistance)) << HostLocale::NameOf(kind);
    }
}

TEST(MagicQuennerTest, NothingToSearchGivesOne) {
    CSceneOptimizer optimizer;
    Recorded(optimizer, {1000});
    // No node is selected in the multiresolution scene.
    EXPECT_EQ(optimizer.MagicQuennerOptimization(0x120, 0.002, kApplyToSelected, false), 1.0);
    EXPECT_TRUE(optimizer.HasMultiresolutionScene());
    // Without recording there is no multiresolution scene.
    CSceneOptimizer plain;
    mesh_testing::Convert(plain, {mesh_testing::SphereOfFaces(1000, 0.0f)});
    EXPECT_EQ(plain.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false), 1.0);
    EXPECT_FALSE(plain.HasMultiresolutionScene());
    EXPECT_EQ(plain.GetScene(0x10), nullptr);
}

TEST(MagicQuennerTest, CancelDuringTheBuildLeavesNoScene) {
    CSceneOptimizer optimizer;
    Recorded(optimizer, {2000, 2000});
    CancelFrom cancel;
    cancel.from = 1;
    optimizer.SetProgressCallback(&CancelFrom::Callback, &cancel);
    EXPECT_EQ(optimizer.GetScene(0x10), nullptr);
    EXPECT_FALSE(optimizer.HasMultiresolutionScene());
}

// A cancel that comes after some objects were converted: every working mesh
// keeps its geometry, and the next build makes the whole scene.
TEST(MagicQuennerTest, CancelledBuildLeavesEveryMeshAsItWas) {
    CSceneOptimizer optimizer;
    Recorded(optimizer, {2000, 2000, 2000, 2000});
    auto workingFaces = [&] {
        std::vector<int> out;
        C3DScene* scene = optimizer.GetScene(0);
        C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (scene->GetNextNode(object, cursor)) {
            auto* mesh = dynamic_cast<C3DGeomObject*>(object);
            out.push_back(mesh && mesh->GetFaceList() ? mesh->GetFaceList()->GetSize() : -1);
        }
        return out;
    };
    std::vector<int> const before = workingFaces();
    ASSERT_EQ(before.size(), 4u);
    // Each object asks once, from a worker thread, as its conversion ends:
    // the first is answered no, every later one yes.
    struct CancelAfterFirstObject {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> workerQueries{0};
        static bool Callback(unsigned int event, QuennerProgressInfo const&, void* user) {
            auto* self = static_cast<CancelAfterFirstObject*>(user);
            return event == kEventCancelQuery && std::this_thread::get_id() != self->caller &&
                   ++self->workerQueries >= 2;
        }
    } cancel;
    optimizer.SetProgressCallback(&CancelAfterFirstObject::Callback, &cancel);
    EXPECT_EQ(optimizer.GetScene(0x10), nullptr);
    EXPECT_GE(cancel.workerQueries.load(), 2);
    EXPECT_EQ(workingFaces(), before);

    optimizer.SetProgressCallback(nullptr, nullptr);
    C3DScene* scene = optimizer.GetScene(0x10);
    ASSERT_NE(scene, nullptr);
    std::vector<int> maximum;
    for (CMultiresolutionObject* level : Levels(scene)) {
        int faces = 0, points = 0;
        level->GetMaxSize(faces, points);
        maximum.push_back(faces);
    }
    std::sort(maximum.begin(), maximum.end());
    std::vector<int> expected = before;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(maximum, expected);
}

// A reduction goes on after a cancelled build as if no build had been
// asked for: the converted objects had dropped their point-to-face graph on
// the way, and every later collapse on them then found no faces around its
// edge, so those objects stayed at the cancelled build's level.
TEST(MagicQuennerTest, ReductionGoesOnAfterACancelledBuild) {
    // The least faces of each object after reducing to 0.5, a build cancelled
    // from the given cancel query on (0: no build), and reducing to 0.1.
    auto leastFaces = [](int cancelFrom) {
        CSceneOptimizer optimizer;
        optimizer.SetFlag(kOptimizerRecord, true);
        mesh_testing::Convert(optimizer, {mesh_testing::SphereOfFaces(2000, 0.0f), mesh_testing::SphereOfFaces(2000, 3.0f)});
        bool cancelled = false;
        optimizer.Optimize(0.5, cancelled, 0x11);
        if (cancelFrom > 0) {
            CancelFrom cancel;
            cancel.from = cancelFrom;
            optimizer.SetProgressCallback(&CancelFrom::Callback, &cancel);
            EXPECT_EQ(optimizer.GetScene(0x10), nullptr) << cancelFrom;
            optimizer.SetProgressCallback(nullptr, nullptr);
        }
        optimizer.Optimize(0.1, cancelled, 0x11);
        std::vector<int> out;
        if (C3DScene* scene = optimizer.GetScene(0x10))
            for (CMultiresolutionObject* level : Levels(scene)) {
                int faces = 0, points = 0;
                level->GetMinSize(faces, points);
                out.push_back(faces);
            }
        return out;
    };
    std::vector<int> const expected = leastFaces(0);
    ASSERT_EQ(expected.size(), 2u);
    // The first query comes before any object is converted, the second after one.
    for (int from : {1, 2})
        EXPECT_EQ(leastFaces(from), expected) << from;
}

// The triangles each working mesh shows, in walk order.
std::vector<std::vector<std::array<std::array<float, 3>, 3> > > WorkingTriangles(CSceneOptimizer& optimizer) {
    std::vector<std::vector<std::array<std::array<float, 3>, 3> > > out;
    C3DScene* scene = optimizer.GetScene(0);
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (scene->GetNextNode(object, cursor))
        out.push_back(ShownTriangles(*static_cast<C3DGeomObject*>(object)));
    return out;
}

// What of each multiresolution object of a scene: its shape or its point count at its current level.
template <class WHAT>
auto PerLevel(C3DScene* scene, WHAT what) {
    std::vector<decltype(what(std::declval<CMultiresolutionObject&>()))> out;
    for (CMultiresolutionObject* level : Levels(scene))
        out.push_back(what(*level));
    return out;
}
std::vector<Shape> LevelShapes(C3DScene* scene) {
    return PerLevel(scene, [](CMultiresolutionObject& o) { return ShapeOf(o); });
}
std::vector<int> CurrentPoints(C3DScene* scene) {
    return PerLevel(scene, [](CMultiresolutionObject& o) { return Points(o); });
}

// A host that cancels the build from the n-th cancel query on, for every n
// until a build goes through: each cancelled build returns after its end
// event, stores no scene and leaves every working mesh as it was, and the
// next build makes the scene an uncancelled build makes. The small sphere's
// record holds fewer collapses than a cancel step.
TEST(MagicQuennerTest, EveryCancelOfTheBuildLeavesTheMeshesAndTheNextBuildMatches) {
    std::vector<int> const faces = {600, 8000, 3000};
    std::vector<Shape> expected;
    {
        CSceneOptimizer optimizer;
        Recorded(optimizer, faces);
        expected = LevelShapes(optimizer.GetScene(0x10));
    }
    ASSERT_EQ(expected.size(), 3u);
    int from = 1;
    for (; from < 200; ++from) {
        std::string const what = "cancel from query " + std::to_string(from);
        CSceneOptimizer optimizer;
        Recorded(optimizer, faces);
        auto const before = WorkingTriangles(optimizer);
        CancellingHost host(from);
        host.Attach(optimizer, from % 2 == 0);
        C3DScene* const scene = optimizer.GetScene(0x10);
        host.ExpectOneOrderlyRun(what.c_str());
        if (scene) {
            EXPECT_EQ(LevelShapes(scene), expected) << what;
            break;
        }
        EXPECT_TRUE(host.Answered()) << what;
        EXPECT_FALSE(optimizer.HasMultiresolutionScene()) << what;
        optimizer.SetProgressCallback(nullptr, nullptr);
        EXPECT_EQ(WorkingTriangles(optimizer), before) << what;
        C3DScene* const built = optimizer.GetScene(0x10);
        ASSERT_NE(built, nullptr) << what;
        EXPECT_EQ(LevelShapes(built), expected) << what;
    }
    EXPECT_GT(from, 3);
    EXPECT_LT(from, 200);
}

// A host that cancels the search from the n-th cancel query on, for every n
// until a search goes through: each cancelled search returns after its end
// event; an object it reached before the cancel keeps its searched level, one
// it had not reached keeps its level, and one it was about to search when
// the cancel came stays at full detail (the search's own rule); the next
// search chooses the levels an uncancelled search chooses. The last rows
// start without a multiresolution scene: the reduction, the build and the
// search then run in turn, and a cancel in any of them ends the call.
TEST(MagicQuennerTest, EveryCancelOfTheSearchLeavesEachObjectSearchedOrAsItWas) {
    std::vector<int> const faces = {400, 1200, 800};
    std::vector<int> before, searched;
    double ratio = 0.0;
    {
        CSceneOptimizer optimizer;
        Recorded(optimizer, faces);
        before = CurrentPoints(optimizer.GetScene(0x10));
        ratio = optimizer.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false);
        searched = CurrentPoints(optimizer.GetMultiresolutionScene());
    }
    ASSERT_EQ(searched.size(), 3u);
    for (bool built : {true, false}) {
        int from = 1;
        for (; from < 300; ++from) {
            std::string const what = std::string(built ? "built" : "not built") + ", cancel from query " +
                                     std::to_string(from);
            CSceneOptimizer optimizer;
            optimizer.SetFlag(kOptimizerRecord, true);
            std::vector<Mesh> meshes;
            for (size_t i = 0; i < faces.size(); ++i)
                meshes.push_back(mesh_testing::SphereOfFaces(faces[i], 3.0f * float(i)));
            mesh_testing::Convert(optimizer, meshes);
            if (built) {
                bool cancelled = false;
                optimizer.Optimize(0.0, cancelled, 0x11);
                ASSERT_NE(optimizer.GetScene(0x10), nullptr);
            }
            CancellingHost host(from);
            host.Attach(optimizer, from % 2 == 0);
            double const cancelledRatio = optimizer.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false);
            int const runs = host.ExpectOrderlyRuns(what.c_str());
            EXPECT_EQ(runs, built ? 1 : (optimizer.HasMultiresolutionScene() ? 3 : runs)) << what;
            optimizer.SetProgressCallback(nullptr, nullptr);
            if (C3DScene* const scene = optimizer.GetMultiresolutionScene()) {
                std::vector<CMultiresolutionObject*> const levels = Levels(scene);
                std::vector<int> const now = CurrentPoints(scene);
                ASSERT_EQ(now.size(), searched.size()) << what;
                for (size_t i = 0; i < now.size(); ++i) {
                    bool const full = now[i] == Points(*levels[i], true) && !levels[i]->IsRatioLocked();
                    EXPECT_TRUE(now[i] == searched[i] || now[i] == before[i] || full)
                        << what << ", object " << i << ": " << now[i] << " points";
                }
            } else {
                EXPECT_FALSE(built) << what;
                EXPECT_EQ(cancelledRatio, 1.0) << what;
            }
            if (!host.Answered()) {
                EXPECT_EQ(cancelledRatio, ratio) << what;
                break;
            }
            EXPECT_EQ(optimizer.MagicQuennerOptimization(0x120, 0.002, kApplyToAll, false), ratio) << what;
            EXPECT_EQ(CurrentPoints(optimizer.GetMultiresolutionScene()), searched) << what;
        }
        EXPECT_GT(from, 3);
        EXPECT_LT(from, 300);
    }
}

TEST(MagicQuennerTest, FailedSearchRestoresLevelAndLock) {
    // A sphere beside a strip of quads whose points all stay (border kept):
    // the quads are never cut, so no distance can be measured.
    Mesh mesh = mesh_testing::SphereOfFaces(2000, 0.0f);
    int const base = int(mesh.points.size());
    for (int i = 0; i <= 4; ++i) {
        mesh.points.emplace_back(3.0f + i, 0.0f, 0.0f);
        mesh.points.emplace_back(3.0f + i, 1.0f, 0.0f);
    }
    for (int i = 0; i < 4; ++i)
        mesh.faces.push_back({base + 2 * i, base + 2 * i + 2, base + 2 * i + 3, base + 2 * i + 1});
    CSceneOptimizer optimizer;
    optimizer.SetFlag(kOptimizerRecord, true);
    mesh_testing::Convert(optimizer, {mesh});
    optimizer.SetOptimizeMode(0xC00040ull, true);
    C3DSceneNode* node = FirstBuiltNode(optimizer);
    ASSERT_NE(node, nullptr);
    auto* level = dynamic_cast<CMultiresolutionObject*>(node->GetBaseObject());
    ASSERT_NE(level, nullptr);
    ASSERT_GT(level->GetRemovablePtNbr(), 100);
    level->SetObjectRatio(0.5, 0, kMRModePointsByRatio);
    int const points = Points(*level);
    for (bool locked : {false, true}) {
        level->LockRatio(locked);
        // The first cancel query (before the search) is answered no, the one after the failure yes.
        CancelFrom cancel;
        cancel.from = 2;
        optimizer.SetProgressCallback(&CancelFrom::Callback, &cancel);
        EXPECT_TRUE(MagicQuennerOptimization(&optimizer, node, 0.002, 0x120, 0, true)) << locked;
        EXPECT_EQ(Points(*level), points);
        EXPECT_EQ(level->IsRatioLocked(), locked);
    }
    // Answering cancel before the search leaves the object at full detail and unlocked.
    CancelFrom cancel;
    cancel.from = 1;
    optimizer.SetProgressCallback(&CancelFrom::Callback, &cancel);
    EXPECT_FALSE(MagicQuennerOptimization(&optimizer, node, 0.002, 0x120, 0, true));
    EXPECT_EQ(Points(*level), Points(*level, true));
    EXPECT_FALSE(level->IsRatioLocked());
    optimizer.SetProgressCallback(nullptr, nullptr);
    EXPECT_FALSE(MagicQuennerOptimization(nullptr, node, 0.002, 0x120, 0, true));
}

// A search refused a block kept the full detail's copy and the level it was
// measuring: plain meshes stayed alive after 123 of the 141 refusals of
// this one. Each refusal now frees both, and puts the object back at the
// level it showed and under its lock, as a failed search does (it was left
// at the level measured, unlocked).
TEST(MagicQuennerTest, RefusedSearchFreesItsCopiesAndKeepsTheLevel) {
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(1);
    CSceneOptimizer optimizer;
    optimizer.SetFlag(kOptimizerRecord, true);
    mesh_testing::Convert(optimizer, {mesh_testing::SphereOfFaces(120, 0.0f)});
    C3DSceneNode* node = FirstBuiltNode(optimizer);
    ASSERT_NE(node, nullptr);
    auto* const level = dynamic_cast<CMultiresolutionObject*>(node->GetBaseObject());
    ASSERT_NE(level, nullptr);
    level->SetObjectRatio(0.5, 0, kMRModePointsByRatio);
    int const points = Points(*level);
    ASSERT_LT(points, Points(*level, true));
    int threw = 0;
    for (bool locked : {true, false}) {
        level->LockRatio(locked);
        RefusedBlockObjects const watch(sizeof(C3DObject));
        RefuseEachBlock([&](uint64_t refused) {
            bool const thrown = CountedMemoryRefusal::Run(refused, [&] {
                                    MagicQuennerOptimization(&optimizer, node, 0.01, 0x120, 0, false);
                                }).threw;
            threw += thrown;
            EXPECT_TRUE(RefusedBlockObjects::alive.empty()) << "block " << refused;
            if (thrown) {
                EXPECT_EQ(Points(*level), points) << "block " << refused;
                EXPECT_EQ(level->IsRatioLocked(), locked) << "block " << refused;
            }
            level->LockRatio(false);
            level->SetObjectRatio(0.0, points, kMRModePointsByCount);
            level->LockRatio(locked);
        });
    }
    XDeleteThreadException();
    EXPECT_GT(threw, 0);
    OMPSetMaxThreadCount(uint32_t(threads));
}

}  // namespace
}  // namespace kelvane
