// The multiresolution scene of CSceneOptimizer and what works on it: a copy
// of the working scene in which each reduction object is replaced by the
// multiresolution object made from its recorded reduction; levels set on
// many objects at once (a common ratio, or a total count found by
// bisection); and the similarity search, which bisects each object's ratio
// for the smallest level whose distance to the full mesh stays below a
// threshold. Both long operations run on a worker thread while the calling
// thread polls every 50 ms, as the reduction run does.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/FaceGridMap.h"
#include "3DModule/GeomCompare.h"
#include "3DModule/GeomInfo.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XThread.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/OptimizerWorker.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace kelvane {

namespace {

// Status texts of the poll reports: objects converted, objects searched.
constexpr unsigned int kTextObjectsConverted = 371;
constexpr unsigned int kTextObjectsSearched = 352;
constexpr unsigned int kPollMilliseconds = 50;
// Comparison: vertex, edge and face sampling, six samples per element.
constexpr unsigned int kCompareFlags = 0x20007;
// Full detail by a ratio of points, without the global-ratio mapping.
constexpr unsigned int kFullDetailFlags = 0x221;
constexpr unsigned int kSearchFlags = 0x221;

double const kSimilarityValues[] = {0.01, 0.005, 0.002, 0.002};

// Reduction object -> its multiresolution object (23 slots to start).
using CObjectMap = CHashMap<C3DBaseObject*, C3DBaseObject*, C3DBaseObject*>;

CMultiresolutionObject* asMultiresolution(C3DBaseObject* object) { return dynamic_cast<CMultiresolutionObject*>(object); }

// Polls a worker's processed count every 50 ms until it is done; report(n)
// runs whenever the count changed.
template <class DONE, class PROCESSED, class REPORT>
void pollWorker(CSceneOptimizer& optimizer, DONE&& done, PROCESSED&& processed, REPORT&& report) {
    int last = -1;
    for (;;) {
        CXThread::SleepCurrentThread(kPollMilliseconds);
        optimizer.CheckCancelButton();
        bool const finished = done();
        unsigned int const n = processed();
        if (static_cast<int>(n) != last) {
            report(n);
            last = static_cast<int>(n);
        }
        if (finished)
            return;
    }
}

// Stop precision of the search by removable points: rows of (below, plain, coarse, fine).
struct PrecisionRow {
    int below;
    double plain;
    double coarse;
    double fine;
};
constexpr PrecisionRow kPrecisionRows[] = {
    {100, 0.1, 0.2, 0.05},
    {1000, 0.05, 0.1, 0.025},
    {10000, 0.02, 0.04, 0.01},
    {50000, 0.01, 0.02, 0.005},
};

double searchPrecision(int n, unsigned int mode) {
    mode &= kMagicQuennerPrecisionMask;
    bool const coarse = mode & kMagicQuennerCoarse, fine = mode & kMagicQuennerFine;
    for (PrecisionRow const& row : kPrecisionRows)
        if (n < row.below)
            return coarse ? row.coarse : fine ? row.fine : row.plain;
    // Large objects: a step relative to their size; here the fine rule wins.
    if (fine)
        return 500.0 / n;
    return coarse ? 0.05 : 2500.0 / n;
}

}  // namespace

// ---- the creator of the multiresolution scene ------------------------------------------------

// Copies a scene, putting each mapped reduction object's multiresolution
// object in its place instead of a copy.
class CMultiresolutionCreator : public C3DObjectCreator {
public:
    explicit CMultiresolutionCreator(CObjectMap* map) : m_map(map) {}

    C3DBaseObject* GetNewObjectFrom(C3DBaseObject const* source, bool& copy) override {
        C3DBaseObject* mapped = nullptr;
        if (m_map && m_map->Find(const_cast<C3DBaseObject*>(source), mapped) && mapped) {
            copy = false;
            return mapped;
        }
        return C3DObjectCreator::GetNewObjectFrom(source, copy);
    }

private:
    CObjectMap* m_map;
};

// ---- building the multiresolution scene --------------------------------------------------------

class CComputeMultiresolutionSceneThread {
public:
    COptimizableObjectArray* m_objects = nullptr;
    // One slot per collected entry, so the result follows the collection's order.
    std::vector<CMultiresolutionObject1*>* m_results = nullptr;
    std::atomic<unsigned int> m_processed{0};
    std::atomic<unsigned int> m_cancel{0};
    COutOfMemoryGuard m_guard;
    std::atomic<bool> m_done{false};
    uint64_t m_elapsed = 0;

    static bool Run(void* record) { return static_cast<CComputeMultiresolutionSceneThread*>(record)->Process(); }

    bool Process() {
        uint64_t const start = timeGetTick();
        int const n = m_objects->GetSize();
        OptimizableObjectInfo const* const entries = m_objects->GetData();
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, OMPGetScheduleChunkSize(n))
        for (int i = 0; i < n; ++i) {
            if (m_cancel.load(std::memory_order_acquire) != 0)
                continue;
            bool cancelled = false;
            // The reduction objects keep their geometry until the whole build
            // went through. The build throws only for want of memory, which
            // stops it as a cancel does and is raised again on the calling
            // thread.
            if (!m_guard.Run([&] {
                    (*m_results)[static_cast<size_t>(i)] =
                        entries[i].m_ext->MakeMultiresolutionObject(cancelled, false);
                }))
                cancelled = true;
            m_processed.fetch_add(1, std::memory_order_relaxed);
            if (cancelled)
                m_cancel.fetch_or(1, std::memory_order_acq_rel);
        }
        m_elapsed = timeGetTick() - start;
        if (IsLogFileEnabled())
            WriteToLogFile("Multiresolution scene generation time: %d ms\n", static_cast<int>(m_elapsed));
        bool const result = m_cancel.load() != 0;
        m_done.store(true, std::memory_order_release);
        return result;
    }
};

C3DScene* CSceneOptimizer::ComputeMultiresolutionScene() {
    if (!m_scene)
        return nullptr;
    if (m_multiresolutionScene)
        return m_multiresolutionScene;
    COptimizableObjectArray objects;
    int const n = GetSrcExtObjects(objects, true);
    m_progress.m_state = kProgressMultiresolution;
    m_progress.m_severalMeshes = false;
    if (m_callback)
        m_callback(kEventRunStart, m_progress, m_user);
    SetProgressMeshRange(static_cast<unsigned int>(n));

    std::vector<CMultiresolutionObject1*> made(static_cast<size_t>(n), nullptr);
    CComputeMultiresolutionSceneThread record;
    record.m_objects = &objects;
    record.m_results = &made;
    COptimizerWorker worker(&CComputeMultiresolutionSceneThread::Run, &record);
    pollWorker(
        *this, [&] { return record.m_done.load(std::memory_order_acquire); },
        [&] { return record.m_processed.load(std::memory_order_relaxed); },
        [&](unsigned int processed) {
            SetMeshPos(processed);
            if (m_callback)
                SetProgressStatus(FormatString(kTextObjectsConverted, processed));
        });
    worker.WaitForEnd();
    if (m_callback)
        m_callback(kEventRunEnd, m_progress, m_user);

    CObjectMap map;
    std::vector<CMultiresolutionObject1*> results;
    for (int i = 0; i < n; ++i)
        if (CMultiresolutionObject1* object = made[static_cast<size_t>(i)]) {
            map.Insert(objects[i].m_ext, object);
            results.push_back(object);
        }
    // A cancel drops the objects made so far and leaves every reduction object as it was.
    if (record.m_cancel.load() != 0) {
        for (CMultiresolutionObject1* object : results)
            DeleteMe(object);
        record.m_guard.RaiseIfRanOut();
        return nullptr;
    }
    for (int i = 0; i < n; ++i)
        if (made[static_cast<size_t>(i)])
            objects[i].m_ext->GiveAwayMultiresolutionGeometry();
    if (results.empty())
        return nullptr;
    std::stable_sort(results.begin(), results.end(), [](CMultiresolutionObject1 const* a, CMultiresolutionObject1 const* b) {
        return a->GetRemovablePtNbr() < b->GetRemovablePtNbr();
    });
    if (results.size() >= 2) {
        int const largest = results.back()->GetRemovablePtNbr();
        for (size_t i = results.size() - 1; i-- > 0;)
            results[i]->SetProgressiveThreshold(ComputeProgressiveThreshold(results[i]->GetRemovablePtNbr(), largest));
    }
    CMultiresolutionCreator creator(&map);
    C3DScene* const copy = m_scene->Copy(nullptr, kSceneCopySourceID, &creator);
    // Objects whose node the copy left out are not in it and would leak.
    if (!copy) {
        for (CMultiresolutionObject1* object : results)
            DeleteMe(object);
        return nullptr;
    }
    // The copy takes the materials the working meshes still use, and a mesh
    // reduced as far as it goes may use none: its levels use the materials
    // of the full mesh, so those come from the working scene's table.
    CMaterialUseMap used;
    copy->GetMaterials(nullptr, used, true);
    copy->GetMaterials().CopyMaterials(m_scene->GetMaterials(), kCopyMaterialsSkipPresent | kCopyMaterialsListed, &used);
    copy->SelectNone();
    return copy;
}

// ---- levels on many objects ---------------------------------------------------------------------

bool CSceneOptimizer::SetMultiresolutionRatio(double ratio, int count, unsigned int flags, ApplyTo applyTo) {
    if (!m_multiresolutionScene)
        return false;
    ratio = std::min(1.0, std::max(0.0, ratio));
    COptimizableObjectArray objects;
    unsigned int const which = applyTo | ((flags & kMRIgnoreLock) ? 0u : static_cast<unsigned int>(kApplyToUnlocked));
    int const n = GetOptimizableObjects(objects, which, true);
    if (flags & 0x2) {
        DichoRatio state;
        state.m_optimizer = this;
        state.m_flags = flags;
        state.m_target = count;
        while (DoDichoRatio(state, objects)) {
        }
        flags = (flags & ~0x3u) | kMRRealRatio;
        ratio = state.m_middle;
    }
    OptimizableObjectInfo const* const entries = objects.GetData();
    // Replaying collapses throws only for want of memory (its cell list is a
    // std::vector, past the memory hooks), raised again here once every
    // object has had its turn.
    COutOfMemoryGuard guard;
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, OMPGetScheduleChunkSize(n))
    for (int i = 0; i < n; ++i)
        guard.Run([&] {
            if (entries[i].m_multiresolution)
                entries[i].m_multiresolution->SetObjectRatio(ratio, count, flags);
        });
    guard.RaiseIfRanOut();
    return true;
}

bool CSceneOptimizer::DoDichoRatio(DichoRatio& state, COptimizableObjectArray& objects) {
    double const previous = state.m_middle;
    state.m_middle = state.m_low + (state.m_high - state.m_low) * 0.5;
    state.m_currentSum = 0;
    bool responsive = false;
    for (int i = 0; i < objects.GetSize(); ++i) {
        CMultiresolutionObject* const object = objects[i].m_multiresolution;
        if (!object)
            continue;
        bool saturated = false;
        state.m_currentSum += object->GetTargetCount(state.m_middle, state.m_flags, saturated);
        responsive = responsive || !saturated;
    }
    if (state.m_currentSum == state.m_target)
        return false;
    if ((responsive || state.m_lastBelow) && state.m_currentSum == state.m_lastSum)
        return false;
    // Once low and high are neighbours the middle stops moving; the sum cannot change any more.
    if ((state.m_steps > 0 && state.m_middle == previous) || ++state.m_steps >= DichoRatio::kMaxSteps)
        return false;
    state.m_lastBelow = state.m_currentSum < state.m_target;
    if (state.m_lastBelow)
        state.m_low = state.m_middle;
    else
        state.m_high = state.m_middle;
    state.m_lastSum = state.m_currentSum;
    return true;
}

bool CSceneOptimizer::HasSameRatio(ApplyTo applyTo) const {
    if (!m_multiresolutionScene)
        return true;
    COptimizableObjectArray objects;
    int const n = GetOptimizableObjects(objects, applyTo, true);
    if (n < 2)
        return true;
    bool first = true;
    double ratio = 0.0;
    for (int i = 0; i < n; ++i) {
        CMultiresolutionObject const* const object = objects[i].m_multiresolution;
        if (!object)
            continue;
        bool unknown = false;
        double const r = object->GetLastKnownRatio(unknown);
        if (unknown)
            return false;
        if (first) {
            ratio = r;
            first = false;
        } else if (r != ratio) {
            return false;
        }
    }
    return true;
}

namespace {

// Calls f on every multiresolution object of the scene, each shared object once.
template <class F>
void forEachMultiresolution(C3DScene* scene, unsigned int applyTo, F&& f) {
    if (!scene)
        return;
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene->GetNextNode(object, cursor)) {
        if ((applyTo & kApplyToSelected) && !node->IsFlagSet(kNodeSelected))
            continue;
        if (CMultiresolutionObject* multiresolution = asMultiresolution(object))
            f(*multiresolution);
    }
}

}  // namespace

void CSceneOptimizer::CleanMultiresolutionScene() {
    if (!m_multiresolutionScene)
        return;
    // The caller may keep the scene (the sync receiver hands it on): its
    // objects then set their levels by their own rule, not through an
    // optimizer that is gone.
    forEachMultiresolution(m_multiresolutionScene, kApplyToAll,
                           [](CMultiresolutionObject& object) { object.DetachOptimizer(); });
    DeleteMe(static_cast<CInstanciatedObject*>(m_multiresolutionScene));
    m_multiresolutionScene = nullptr;
}

void CSceneOptimizer::DetachMultiresolutionSources() {
    forEachMultiresolution(m_multiresolutionScene, kApplyToAll,
                           [](CMultiresolutionObject& object) { object.DetachSource(); });
}

int CSceneOptimizer::LockOptimizeRatio(bool lock, ApplyTo applyTo) {
    int changed = 0;
    forEachMultiresolution(m_multiresolutionScene, applyTo, [&](CMultiresolutionObject& object) {
        if (object.IsRatioLocked() != lock) {
            object.LockRatio(lock);
            ++changed;
        }
    });
    return changed;
}

bool CSceneOptimizer::HasLockedRatio() const {
    bool locked = false;
    forEachMultiresolution(m_multiresolutionScene, kApplyToAll,
                           [&](CMultiresolutionObject& object) { locked = locked || object.IsRatioLocked(); });
    return locked;
}

int CSceneOptimizer::GetMultiresolutionInfo(MultiresolutionInfo what, CMultiresolutionObject const* object) const {
    if (!object)
        return 0;
    int faces = 0, points = 0;
    switch (what) {
    case kMRInfoMinFaces:
    case kMRInfoMinPoints:
        object->GetMinSize(faces, points);
        break;
    case kMRInfoMaxFaces:
    case kMRInfoMaxPoints:
        object->GetMaxSize(faces, points);
        break;
    case kMRInfoCurrentFaces:
    case kMRInfoCurrentPoints:
        object->GetCurrentSize(faces, points);
        break;
    default:
        return 0;
    }
    return (what % 2 == 0) ? faces : points;
}

int CSceneOptimizer::GetMultiresolutionInfo(MultiresolutionInfo what, ApplyTo applyTo) const {
    if (!m_multiresolutionScene)
        return 0;
    COptimizableObjectArray objects;
    int const n = GetOptimizableObjects(objects, applyTo, true);
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += GetMultiresolutionInfo(what, objects[i].m_multiresolution);
    return sum;
}

double const* CSceneOptimizer::GetDefaultSimilarityValues(int& count) {
    count = static_cast<int>(sizeof kSimilarityValues / sizeof kSimilarityValues[0]);
    return kSimilarityValues;
}

bool CSceneOptimizer::LoadMRFile(CXTString<char> const& file, bool, unsigned int, CXTString<char> const&,
                                 CXTString<char> const&, CMRReader*) {
    (void)file;
    return false;
}

// ---- the similarity search ------------------------------------------------------------------------

DichoOptimization::DichoOptimization(int n, double similarity, unsigned int mode, bool compareFlag)
    : m_precision(searchPrecision(n, mode)),
      m_similarity(similarity),
      m_compareFlag(compareFlag),
      m_currentRatio(n < 1000 ? 0.4 : 0.2),
      m_bestDistance(std::numeric_limits<double>::infinity()),
      m_removablePoints(n) {}

bool DichoOptimize(DichoOptimization& state, C3DGeomObject* full, C3DGeomObject* reduced, CXTString<char> const& name,
                   CSceneOptimizer* optimizer) {
    (void)name;
    unsigned int const flags = kCompareFlags | (state.m_compareFlag ? static_cast<unsigned int>(kHausdorffSmallestSide) : 0u);
    double const d = GeomCompare(full, reduced, kMeshCompareHausdorff, state.m_similarity, flags);
    if (std::isinf(d)) {
        state.m_failed = true;
        if (optimizer && optimizer->CheckCancelButton())
            state.m_cancelled = true;
        return false;
    }
    if (d < state.m_similarity) {
        state.m_bestDistance = d;
        state.m_high = state.m_currentRatio;
    } else {
        state.m_low = state.m_currentRatio;
    }
    double const middle = state.m_low + (state.m_high - state.m_low) * 0.5;
    if (state.m_precision > std::fabs(state.m_currentRatio - middle) &&
        (state.m_loopCount > 1 || state.m_removablePoints <= 9)) {
        state.m_currentRatio = state.m_high;
        return false;
    }
    state.m_currentRatio = middle;
    ++state.m_loopCount;
    return true;
}

namespace {

// A plain mesh of the object's shown level: copies of its lists, no channels, cleaned.
PartHolder<C3DObject> shownLevel(C3DGeomObject const& object) {
    PartHolder<C3DPointList> points(new C3DPointList);
    *points = *object.GetPointList();
    PartHolder<C3DFaceList> faces(new C3DFaceList);
    *faces = *object.GetFaceList();
    PartHolder<C3DObject> level(new C3DObject);
    level->SetPointList(points.release(), true);
    level->SetFaceList(faces.release(), true);
    level->Clean();
    return level;
}

// Puts an object whose search threw back at the level it showed and under
// its lock. Going back can ask memory itself: refused again, the object stays
// at the whole collapse it reached, and the first exception is the one that
// goes on (registered again as the thread's exception).
void giveBackLevel(CMultiresolutionObject& object, int points, bool locked, CXException* passing) {
    try {
        object.SetObjectRatio(0.0, points, kMRModePointsByCount);
    } catch (CXException*) {
        XDeleteThreadException();
        if (passing)
            XSetThreadException(passing);
    } catch (...) {
    }
    object.LockRatio(locked);
}

// The search of one unlocked object, from its full detail on.
bool searchObject(CSceneOptimizer* optimizer, C3DSceneNode* node, CMultiresolutionObject* object, double similarity,
                  unsigned int mode, bool lock, bool wasLocked, int rememberedPoints) {
    object->SetObjectRatio(1.0, 0, kFullDetailFlags);
    // The full detail's copy and its grid go however the search ends, also
    // when it is refused memory.
    PartHolder<C3DBaseObject> const full(object->Copy(0, nullptr));
    auto* const fullMesh = dynamic_cast<C3DGeomObject*>(full.get());
    if (!fullMesh)
        return false;
    // The full detail's grid, built once: every comparison of the search
    // measures the levels' samples against it.
    CGeomInfo fullInfo(fullMesh);
    struct GridDrop {
        C3DGeomObject* mesh;
        bool built;
        ~GridDrop() {
            if (built)
                mesh->GetFaceList()->DeleteFaceGridMap();
        }
    } const gridDrop{fullMesh, fullMesh->GetFaceList()->GetFaceGridMap(&fullInfo) != nullptr};
    if (optimizer->CheckCancelButton())
        return false;
    uint64_t const start = timeGetTick();
    CXTString<char> const name = node->GetName();
    if (IsLogFileEnabled())
        WriteToLogFile("Begin MagicQuenner for %s %X\n", name.GetString(),
                       static_cast<unsigned int>(reinterpret_cast<uintptr_t>(full.get())));
    LogFileAddTab(true);
    DichoOptimization state(object->GetRemovablePtNbr(), similarity, mode & kMagicQuennerPrecisionMask,
                            (mode & kMagicQuennerSmallestSide) != 0);
    bool step = true;
    try {
        while (step) {
            object->SetObjectRatio(state.m_currentRatio, 0, kSearchFlags);
            PartHolder<C3DObject> const level = shownLevel(*object);
            step = DichoOptimize(state, fullMesh, level.get(), name, optimizer);
        }
    } catch (...) {
        LogFileAddTab(false);
        throw;
    }
    LogFileAddTab(false);
    if (IsLogFileEnabled())
        WriteToLogFile("End MagicQuenner for %s %X : %d ms ratio %f loop %d\n", name.GetString(),
                       static_cast<unsigned int>(reinterpret_cast<uintptr_t>(node)),
                       static_cast<int>(timeGetTick() - start), state.m_currentRatio, state.m_loopCount);
    bool result = false;
    if (state.m_cancelled || state.m_failed) {
        object->SetObjectRatio(0.0, rememberedPoints, kMRModePointsByCount);
        object->LockRatio(wasLocked);
        result = true;
    } else {
        object->SetObjectRatio(state.m_currentRatio, 0, kSearchFlags);
        if (IsLogFileEnabled()) {
            int faces = 0, points = 0;
            object->GetCurrentSize(faces, points);
            WriteToLogFile("%s has %d points %d faces\n", name.GetString(), points, faces);
        }
        if (optimizer->IsFlagSet(kOptimizerKeepInitial) && lock)
            object->LockRatio(true);
    }
    return result;
}

}  // namespace

bool MagicQuennerOptimization(CSceneOptimizer* optimizer, C3DSceneNode* node, double similarity, unsigned int mode,
                              int unused, bool lock) {
    (void)unused;
    if (!optimizer || !node)
        return false;
    if (!optimizer->GetScene(0x10))
        return false;
    CMultiresolutionObject* const object = asMultiresolution(node->GetBaseObject());
    if (!object || !object->GetPointList() || !object->GetFaceList())
        return false;
    // One object's search runs on a worker thread, which the caller's switch
    // (the calling thread's alone) does not reach: the ratios logged here are
    // written with a dot whatever locale the host set.
    CSwitchLocale const locale;
    bool const wasLocked = object->IsRatioLocked();
    int rememberedFaces = 0, rememberedPoints = 0;
    object->GetCurrentSize(rememberedFaces, rememberedPoints);
    object->LockRatio(false);
    // A search refused memory leaves the object as a cancelled one does,
    // once its copies are gone.
    try {
        return searchObject(optimizer, node, object, similarity, mode, lock, wasLocked, rememberedPoints);
    } catch (CXException* passing) {
        giveBackLevel(*object, rememberedPoints, wasLocked, passing);
        throw;
    } catch (...) {
        giveBackLevel(*object, rememberedPoints, wasLocked, nullptr);
        throw;
    }
}

class CMagicQuennerThread {
public:
    COptimizableObjectArray* m_objects = nullptr;
    CSceneOptimizer* m_optimizer = nullptr;
    unsigned int m_mode = 0;
    double m_similarity = 0.0;
    bool m_lockFoundRatios = false;
    std::atomic<bool> m_done{false};
    bool m_skipAll = false;
    std::atomic<unsigned int> m_processed{0};
    bool m_result = false;
    std::atomic<unsigned int> m_failed{0};
    COutOfMemoryGuard m_guard;

    static bool Run(void* record) { return static_cast<CMagicQuennerThread*>(record)->Process(); }

    bool Process() {
        int const n = m_objects->GetSize();
        OptimizableObjectInfo const* const entries = m_objects->GetData();
        // The comparison runs its own two-thread region inside each object's search.
        // A nested team is never pooled: every comparison would start and join a
        // thread of its own. It only pays when there are fewer objects than threads;
        // otherwise each object's comparison runs both directions on its thread. A
        // team of one thread is no active level, so one thread allows none at all.
        int const threads = OMPGetMaxThreadCount();
        int const levels = omp_get_max_active_levels();
        omp_set_max_active_levels(n < threads ? std::max(levels, 2) : threads > 1 ? 1 : 0);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int i = 0; i < n; ++i) {
            if (m_optimizer->CheckCancelButton())
                continue;
            // As in the build: a search throws only for want of memory, raised
            // again on the calling thread once the loop is done.
            bool failed = true;
            m_guard.Run([&] {
                failed = m_skipAll || MagicQuennerOptimization(m_optimizer, entries[i].m_node, m_similarity, m_mode, 0,
                                                               m_lockFoundRatios);
            });
            if (failed)
                m_failed.fetch_or(1, std::memory_order_relaxed);
            m_processed.fetch_add(1, std::memory_order_relaxed);
        }
        omp_set_max_active_levels(levels);
        bool const result = m_result;
        m_done.store(true, std::memory_order_release);
        return result;
    }
};

double CSceneOptimizer::MagicQuennerOptimization(unsigned int mode, double similarity, ApplyTo applyTo,
                                                 bool skipAll) {
    CSwitchLocale locale;
    if (!m_multiresolutionScene) {
        bool cancelled = false;
        Optimize(0.0, cancelled, 0x21);
        if (cancelled)
            return 1.0;
        m_multiresolutionScene = ComputeMultiresolutionScene();
        if (!m_multiresolutionScene)
            return 1.0;
    }
    COptimizableObjectArray collected;
    int const count = GetOptimizableObjects(collected, applyTo, true);
    m_progress.m_state = kProgressSimilarity;
    m_progress.m_severalMeshes = false;
    if (m_callback)
        m_callback(kEventRunStart, m_progress, m_user);
    COptimizableObjectArray kept;
    for (int i = 0; i < count; ++i) {
        OptimizableObjectInfo const& entry = collected[i];
        CMultiresolutionObject* const object = entry.m_multiresolution;
        if (!object)
            continue;
        if (object->IsRatioLocked() && !(mode & kMagicQuennerLocked))
            continue;
        if (entry.m_node && entry.m_node->IsFlagSet(kNodeHidden) && !(mode & kMagicQuennerHidden))
            continue;
        kept.Add(entry);
    }
    int const n = kept.GetSize();
    SetProgressMeshRange(static_cast<unsigned int>(n));
    uint64_t const start = timeGetTick();
    if (IsLogFileEnabled())
        WriteToLogFile("Begin MagicQuenner to %d objects\n", n);
    LogFileAddTab(true);

    CMagicQuennerThread record;
    record.m_objects = &kept;
    record.m_optimizer = this;
    record.m_mode = mode;
    record.m_similarity = similarity;
    record.m_lockFoundRatios = applyTo == kApplyToSelected || n > 1;
    record.m_skipAll = skipAll;
    COptimizerWorker worker(&CMagicQuennerThread::Run, &record);
    pollWorker(
        *this, [&] { return record.m_done.load(std::memory_order_acquire); },
        [&] { return record.m_processed.load(std::memory_order_relaxed); },
        [&](unsigned int processed) {
            SetMeshPos(processed);
            if (m_callback)
                SetProgressStatus(FormatString(kTextObjectsSearched, processed, n));
        });
    worker.WaitForEnd();
    LogFileAddTab(false);
    if (record.m_guard.RanOut()) {
        if (m_callback)
            m_callback(kEventRunEnd, m_progress, m_user);
        record.m_guard.RaiseIfRanOut();
    }

    long long current = 0, maximum = 0;
    for (int i = 0; i < n; ++i) {
        int faces = 0, points = 0;
        kept[i].m_multiresolution->GetCurrentSize(faces, points);
        current += points;
        kept[i].m_multiresolution->GetMaxSize(faces, points);
        maximum += points;
    }
    // Nothing searched: the scene keeps all its points.
    double const ratio = maximum > 0 ? static_cast<double>(current) / static_cast<double>(maximum) : 1.0;
    if (IsLogFileEnabled())
        WriteToLogFile("End MagicQuenner (%d ms, %.4f ratio (%d points reduced to %d points)\n",
                       static_cast<int>(timeGetTick() - start), ratio, static_cast<int>(maximum),
                       static_cast<int>(current));
    if (m_callback)
        m_callback(kEventRunEnd, m_progress, m_user);
    return ratio;
}

}  // namespace kelvane
