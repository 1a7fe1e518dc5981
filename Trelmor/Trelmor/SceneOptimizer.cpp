// CSceneOptimizer: the working scene, the settings forwarded to every
// reduction object, the initialisation lock, the conversion of a scene's
// meshes and the object collections. Runs and progress are in
// SceneOptimizerRun.cpp.
#include "Trelmor/Trelmor/SceneOptimizer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/TrelmorInterface.h"

namespace kelvane {

namespace {

// Status texts of the setting operations.
constexpr int kTextSettings = 365;
constexpr int kTextSelectMaterial = 396;

// Face property bits the selection display reads and writes.
constexpr unsigned int kFaceShownSelected = 0x4;
constexpr unsigned int kFaceMaterialDeselected = 0x2000000;
// Point bit of the points a reduction may remove.
constexpr unsigned int kPointRemovable = 0x1000000;

// Accepts null and objects of other kinds and gives null for both, so walks can pass on whatever a
// node holds. The static cast rests on the runtime class test before it.
C3DExtObject* asExtObject(C3DBaseObject* object) {
    if (!object || !object->IsKindOf(C3DExtObject::GetThisRuntimeClassDescriptor()))
        return nullptr;
    return static_cast<C3DExtObject*>(object);
}

// Calls f(ext, node) for each reduction object of the scene: geometric
// kinds, each shared object once, in walk order.
template <class F>
void forEachExtObject(C3DScene* scene, F&& f) {
    if (!scene)
        return;
    // The cursor is local, so one walk can run inside another: ModifyScene relies on this when
    // CModeWordCounts counts the scene in the middle of its own walk.
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene->GetNextNode(object, cursor))
        if (C3DExtObject* ext = asExtObject(object))
            f(*ext, node);
}

// Sum of a counter over every node of the scene, shared objects once per node.
template <class F>
int sumOverNodes(C3DScene* scene, F&& count) {
    int sum = 0;
    if (!scene)
        return 0;
    // No shared-once flag here, in contrast to forEachExtObject: an object with 100 removable
    // points held by three nodes adds 300, which matches what the scene shows.
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (scene->GetNextNode(object, cursor))
        if (C3DExtObject* ext = asExtObject(object))
            sum += count(*ext);
    return sum;
}

// The OR of the mode words of a scene's reduction objects while a walk
// changes them one object at a time: every bit keeps the number of objects
// that have it, so the word needs no walk of the scene per object. Counted
// from the scene at the first Get; each change is then told with Change.
class CModeWordCounts {
public:
    // A bit belongs to the word while at least one object has it. With objects at 0x3 and 0x1, bit
    // 0 counts 2 and bit 1 counts 1, giving 0x3; changing the first to 0x1 brings bit 1 to 0 and
    // the word to 0x1. A plain OR could not take a bit back.
    uint64_t Get(C3DScene* scene) {
        if (!m_counted) {
            forEachExtObject(scene, [this](C3DExtObject& o, C3DSceneNode*) { Count(o.GetOptimizeMode(), 1); });
            m_counted = true;
        }
        uint64_t word = 0;
        for (int bit = 0; bit < 64; ++bit)
            if (m_objects[bit] > 0)
                word |= uint64_t(1) << bit;
        return word;
    }
    void Change(uint64_t before, uint64_t after) {
        // Before the first Get there is nothing to correct: that call reads the modes as they
        // stand then, earlier changes included. Counting a change here as well would enter it
        // twice.
        if (!m_counted)
            return;
        Count(before, -1);
        Count(after, 1);
    }

private:
    void Count(uint64_t word, int step) {
        for (int bit = 0; bit < 64; ++bit)
            if (word & (uint64_t(1) << bit))
                m_objects[bit] += step;
    }
    bool m_counted = false;
    int64_t m_objects[64] = {};
};

// Takes the pointer by reference so that the caller's member is null afterwards and cannot be
// released a second time. Null is accepted.
void releaseScene(C3DScene*& scene) {
    if (scene)
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
    scene = nullptr;
}

}  // namespace

// ---- construction and scene ---------------------------------------------------------------

CSceneOptimizer::CSceneOptimizer() : m_user(this) {
    // A nestable lock may be taken again by the thread that holds it, so a callback that leads
    // back into the optimizer does not block on itself.
    m_callbackLock = new omp_nest_lock_t;
    omp_init_nest_lock(m_callbackLock);
}

CSceneOptimizer::~CSceneOptimizer() {
    // The scenes go while the lock still exists; the lock is destroyed before its memory is freed.
    Clean();
    omp_destroy_nest_lock(m_callbackLock);
    delete m_callbackLock;
}

void CSceneOptimizer::Clean() {
    // The working scene first: the multiresolution scene, which a caller may
    // keep, must learn that its sources are gone.
    DeleteScene();
    CleanMultiresolutionScene();
}

void CSceneOptimizer::DeleteScene() {
    // A scene the caller owns is not touched: the caller may have let it go already.
    if (IsFlagSet(kOptimizerOwnsScene) && m_scene) {
        // Unbinding and detaching both reach into objects of this scene, so they must run before
        // the release.
        UnbindScene();
        // The multiresolution objects point at reduction objects and nodes of
        // this scene, which the release frees.
        DetachMultiresolutionSources();
        releaseScene(m_scene);
    }
    // Also done for a scene the caller owns: the optimizer forgets it and leaves its objects as
    // they are.
    m_scene = nullptr;
}

void CSceneOptimizer::SetScene(C3DScene& scene, bool owned) {
    // Giving the present scene again changes nothing, not even the ownership; without this test an
    // owned scene would be freed and then used.
    if (m_scene == &scene)
        return;
    // Must come before SetFlags, because DeleteScene reads the ownership flag and that still
    // describes the old scene.
    DeleteScene();
    SetFlags(kOptimizerOwnsScene, owned);
    m_scene = &scene;
    forEachExtObject(m_scene, [&](C3DExtObject& ext, C3DSceneNode* node) { ext.SetOptimizer(this, node); });
}

void CSceneOptimizer::UnbindScene() {
    // The scene may outlive this optimizer (detached, or shared by someone
    // else): its reduction objects must not call back into it any more.
    forEachExtObject(m_scene, [this](C3DExtObject& ext, C3DSceneNode*) {
        // An object that has since been bound to another optimizer keeps that binding.
        if (ext.GetOptimizer() == this)
            ext.DetachOptimizer();
    });
}

C3DScene* CSceneOptimizer::DetachScene() {
    // Walks m_scene, so it has to run before the member is cleared. The caller gets the scene
    // without a release, whatever the ownership flag says, and gets null if there was none.
    UnbindScene();
    C3DScene* const scene = m_scene;
    m_scene = nullptr;
    return scene;
}

C3DScene* CSceneOptimizer::GetScene(unsigned int flags) {
    // The flags are tested in order and the first match decides. 0x8 gives the working scene as it
    // is, or a copy with 0x100. 0x10 gives the live multiresolution scene and 0x20 one frozen at
    // its present level. Without these the working scene is prepared for display, at its initial
    // geometry with 0x1, and with 0x4 its reduction data is cleared too.
    if (flags & 0x8)
        return (flags & 0x100) && m_scene ? m_scene->Copy(nullptr, kSceneCopySourceID, nullptr) : m_scene;
    if (flags & (0x10 | 0x20)) {
        // Computed on first demand and kept, so later calls return the same scene. It has to come
        // before the 0x200 step, which drops the working scene.
        if (!m_multiresolutionScene)
            m_multiresolutionScene = ComputeMultiresolutionScene();
        if (flags & 0x200)
            DeleteScene();
        if (!m_multiresolutionScene || (flags & 0x10))
            return m_multiresolutionScene;
        // Without 0x100 the freeze below acts on the optimizer's own multiresolution scene, so its
        // objects lose their other levels; with it, just the copy does.
        C3DScene* const scene = (flags & 0x100) ? m_multiresolutionScene->Copy(nullptr, 0, nullptr) : m_multiresolutionScene;
        if (!scene)
            return nullptr;
        // Every object keeps the level it shows now, for good.
        C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (scene->GetNextNode(object, cursor)) {
            if (auto* multiresolution = dynamic_cast<CMultiresolutionObject*>(object))
                multiresolution->FreezeObject();
            else if (object && object->IsGeomObject())
                static_cast<C3DGeomObject*>(object)->Clean();
        }
        return scene;
    }
    bool const initial = flags & 0x1;
    forEachExtObject(m_scene, [&](C3DExtObject& ext, C3DSceneNode*) {
        // A reduction dropped since its last run (a cancel, or a run that asked
        // for no reduction after a deeper one) emptied the working set: the
        // object stands at its initial geometry, so that is what shows.
        ext.PrepareDisplayedObject(!initial && ext.IsExtFlagSet(C3DExtObject::kExtWorkingCopyReady));
        // From here on the call is destructive: the removable marks are cleared and the reduction
        // data goes. With the initial geometry kept the optimization is invalidated, otherwise it
        // is reset.
        if (!(flags & 0x4))
            return;
        if (C3DPointList* points = ext.GetPointList()) {
            if (C3DFaceList* faces = ext.GetFaceList())
                points->SetInvalidPoints(*faces, false);
            points->SetPointsFlags(kPointRemovable, false);
        }
        ext.Clean();
        if (IsFlagSet(kOptimizerKeepInitial))
            ext.InvalidateOptimization();
        else
            ext.ResetOptimization();
    });
    return m_scene;
}

// ---- settings -----------------------------------------------------------------------------

template <class F>
bool CSceneOptimizer::ForEachObject(F&& change) {
    bool changed = false;
    // The change stands on the left of the or so that it runs for every object. Written the other
    // way round, the first true would keep the remaining objects from being changed.
    forEachExtObject(m_scene, [&](C3DExtObject& ext, C3DSceneNode*) { changed = change(ext) || changed; });
    return changed;
}

template <class F>
bool CSceneOptimizer::ForEachCollected(F&& change) {
    COptimizableObjectArray objects;
    // The scene walk is serial, so the objects are collected first and then shared out among the
    // threads. Each shared object is listed once, so two threads do not change the same one.
    // Unlike ForEachObject, this leaves out hidden nodes when the optimizer is set to skip them.
    int const n = GetSrcExtObjects(objects, true);
    std::atomic<bool> changed{false};
    // A change throws only for want of memory, raised again here once every
    // object has had its turn.
    COutOfMemoryGuard guard;
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, OMPGetScheduleChunkSize(n))
    for (int i = 0; i < n; ++i)
        guard.Run([&] {
            if (change(*objects[i].m_ext))
                changed.store(true, std::memory_order_relaxed);
        });
    guard.RaiseIfRanOut();
    return changed.load();
}

namespace {

// Runs one setting operation between its information events.
template <class F>
bool bracketed(CSceneOptimizer& optimizer, int textID, F&& body) {
    // The body is passed in as a callable so that it runs after the opening event and its result
    // survives the closing one.
    optimizer.ShowInformation(true, textID);
    bool const changed = body();
    optimizer.ShowInformation(false, -1);
    return changed;
}

}  // namespace

// Holds a return, so it must be the last statement of a method. The state is set before the
// opening event, whose listeners can then read which operation is starting. The body is an
// expression evaluated inside the lambda, not at the point of the call.
#define KELVANE_OPTIMIZER_SETTING(state, text, body)              \
    m_progress.m_state = (state);                                 \
    return bracketed(*this, (text), [&] { return (body); })

bool CSceneOptimizer::SetOptimizeModeOrExtMode(unsigned long long mode, bool ext, bool b) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings, ForEachObject([&](C3DExtObject& object) {
                                  return ext ? object.SetOptimizeExtMode(mode, b) : object.SetOptimizeMode(uint64_t(mode), b);
                              }));
}

bool CSceneOptimizer::SetOptimizeMode(unsigned long long mode, bool b) { return SetOptimizeModeOrExtMode(mode, false, b); }

bool CSceneOptimizer::SetOptimizeExtMode(unsigned long long mode, bool b) { return SetOptimizeModeOrExtMode(mode, true, b); }

bool CSceneOptimizer::SetOptimizeMode(C3DExtObject* ext, uint64_t option, bool b) {
    auto const set = [&](C3DExtObject& object) { return object.SetOptimizeMode(static_cast<OPTIMIZE_MODE>(option), b); };
    // A given object is changed directly, even when its node is hidden; null means the collected
    // objects, in parallel. SelectMaterial follows the same rule.
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings, ext ? set(*ext) : ForEachCollected(set));
}

bool CSceneOptimizer::SelectMaterial(C3DExtObject* ext, unsigned int materialID, bool select) {
    auto const set = [&](C3DExtObject& object) { return object.SelectMaterial(materialID, select); };
    KELVANE_OPTIMIZER_SETTING(kProgressSelectMaterial, kTextSelectMaterial, ext ? set(*ext) : ForEachCollected(set));
}

bool CSceneOptimizer::SetConstraintRatio(float ratio) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings,
                              ForEachObject([&](C3DExtObject& o) { return o.SetConstraintRatio(ratio); }));
}

bool CSceneOptimizer::SetSymetryTolerance(float tolerance) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings,
                              ForEachObject([&](C3DExtObject& o) { return o.SetSymetryTolerance(tolerance); }));
}

bool CSceneOptimizer::SetUVWTolerance(float tolerance) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings,
                              ForEachObject([&](C3DExtObject& o) { return o.SetUVWTolerance(tolerance); }));
}

bool CSceneOptimizer::SetVCTolerance(int tolerance) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings,
                              ForEachObject([&](C3DExtObject& o) { return o.SetVCTolerance(tolerance); }));
}

bool CSceneOptimizer::SetNormalThreshold(double angle) {
    KELVANE_OPTIMIZER_SETTING(kProgressSetting, kTextSettings,
                              ForEachObject([&](C3DExtObject& o) { return o.SetNormalThreshold(angle); }));
}

#undef KELVANE_OPTIMIZER_SETTING

// ---- values read back ----------------------------------------------------------------------

unsigned long long CSceneOptimizer::GetOptimizeModeOrExtMode(bool ext) {
    unsigned long long word = 0;
    forEachExtObject(m_scene, [&](C3DExtObject& o, C3DSceneNode*) {
        // The words are combined by OR, so a bit that is set shows that some object has it, not
        // that every object does.
        word |= ext ? o.GetOptimizeExtMode() : o.GetOptimizeMode();
    });
    return word;
}

unsigned long long CSceneOptimizer::GetOptimizeMode() {
    unsigned long long const mode = GetOptimizeModeOrExtMode(false);
    // Zero means there is no scene, no reduction object or no mode set yet; the caller then sees
    // the default mode.
    return mode ? mode : static_cast<unsigned long long>(kOptimizeDefaultSceneMode);
}

namespace {

// The first value a getter gives that the predicate accepts, else the fallback.
template <class T, class G, class P>
T firstValue(C3DScene* scene, T fallback, G&& get, P&& accept) {
    bool found = false;
    T value = fallback;
    forEachExtObject(scene, [&](C3DExtObject& o, C3DSceneNode*) {
        // The walk cannot be stopped from inside the callback, so the objects after the first
        // accepted one are passed over.
        if (found)
            return;
        T const v = get(o);
        if (accept(v)) {
            value = v;
            found = true;
        }
    });
    return value;
}

template <class F>
bool anyObject(C3DScene* scene, F&& test) {
    bool any = false;
    // Here the old value stands first on purpose: after one true the test is not called again.
    // ForEachObject uses the opposite order because its calls have effects.
    forEachExtObject(scene, [&](C3DExtObject& o, C3DSceneNode*) { any = any || test(o); });
    return any;
}

auto const kAnyValue = [](auto) { return true; };
// A value of -1 marks a setting an object does not have. Such an object is passed over, and the
// next one may supply the value.
auto const kSetValue = [](auto v) { return v != -1; };

}  // namespace

float CSceneOptimizer::GetConstraintRatio() {
    // The fallback of -1 is returned when the scene has no reduction object; an object's own value
    // is taken whatever it is.
    return firstValue(m_scene, -1.0f, [](C3DExtObject& o) { return o.GetConstraintRatio(); }, kAnyValue);
}

float CSceneOptimizer::GetSymetryTolerance() {
    return firstValue(m_scene, 0.0f, [](C3DExtObject& o) { return o.GetSymetryTolerance(); }, kAnyValue);
}

float CSceneOptimizer::GetUVWTolerance() {
    return firstValue(m_scene, 0.0f, [](C3DExtObject& o) { return o.GetUVWTolerance(); }, kSetValue);
}

int CSceneOptimizer::GetVCTolerance() {
    return firstValue(m_scene, 0, [](C3DExtObject& o) { return o.GetVCTolerance(); }, kSetValue);
}

double CSceneOptimizer::GetNormalThreshold() {
    return firstValue(m_scene, 0.0, [](C3DExtObject& o) { return o.GetNormalThreshold(); }, kSetValue);
}

bool CSceneOptimizer::ContainUVWInfo() {
    return anyObject(m_scene, [](C3DExtObject& o) { return o.ContainUVWInfo(); });
}

bool CSceneOptimizer::ContainMaterialFrontier() {
    return anyObject(m_scene, [](C3DExtObject& o) { return o.ContainMaterialFrontier(); });
}

bool CSceneOptimizer::ContainVCInfo() {
    return anyObject(m_scene, [](C3DExtObject& o) { return o.ContainVCInfo(); });
}

bool CSceneOptimizer::ContainNormalInfo() {
    return anyObject(m_scene, [](C3DExtObject& o) { return o.ContainNormalInfo(); });
}

int CSceneOptimizer::GetInitialRemovablePointsNumber() {
    return sumOverNodes(m_scene, [](C3DExtObject& o) { return o.GetInitialRemovablePointsNumber(); });
}

int CSceneOptimizer::GetInitialRemovableFacesNumber() {
    return sumOverNodes(m_scene, [](C3DExtObject& o) { return o.GetInitialRemovableFacesNumber(); });
}

int CSceneOptimizer::GetRemovedPointsNumber() {
    return sumOverNodes(m_scene, [](C3DExtObject& o) { return o.GetRemovedPointsNumber(); });
}

int CSceneOptimizer::GetRemovedFacesNumber() {
    return sumOverNodes(m_scene, [](C3DExtObject& o) { return o.GetRemovedFacesNumber(); });
}

int CSceneOptimizer::GetSymetricPairsNumber() {
    return sumOverNodes(m_scene, [](C3DExtObject& o) { return o.GetSymetricPairsNumber(); });
}

// ---- initialisation lock and conversion ------------------------------------------------------

void CSceneOptimizer::LockInitialization() {
    // Raised even without a scene, so every call needs its UnlockInitialization. Objects that join
    // the scene later are not locked by this call.
    ++m_lockCount;
    forEachExtObject(m_scene, [](C3DExtObject& o, C3DSceneNode*) { o.LockInitialization(); });
}

void CSceneOptimizer::UnlockInitialization() {
    m_progress.m_state = kProgressSetting;
    ShowInformation(true, kTextSettings);
    // Every object the lock reached is unlocked, also those of nodes a run
    // leaves out, so no object's lock count stays raised.
    COptimizableObjectArray all;
    int const n = GetSrcExtObjects(all, false);
    // Unlocking prepares the objects, which throws only for want of memory,
    // raised again here once every object is unlocked.
    COutOfMemoryGuard guard;
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, OMPGetScheduleChunkSize(n))
    for (int i = 0; i < n; ++i)
        guard.Run([&] { all[i].m_ext->UnlockInitialization(); });
    ShowInformation(false, -1);
    if (guard.RanOut()) {
        // The count is lowered before the exception is raised, because the normal path to the end
        // of the method is not reached.
        --m_lockCount;
        guard.RaiseIfRanOut();
    }

    if (IsProgressiveRatioEnabled()) {
        // Collected anew with hidden nodes skipped, as IsProgressiveRatioEnabled does. That test
        // found at least two objects, so the index count - 1 below is valid.
        COptimizableObjectArray objects;
        int const count = GetSrcExtObjects(objects, true);
        OptimizableObjectInfo* const begin = objects.GetData();
        std::stable_sort(begin, begin + count, [](OptimizableObjectInfo const& a, OptimizableObjectInfo const& b) {
            return a.m_ext->GetInitialRemovablePointsNumber() < b.m_ext->GetInitialRemovablePointsNumber();
        });
        int const largest = objects[count - 1].m_ext->GetInitialRemovablePointsNumber();
        // Starts below the largest object, which is the measure for the others and gets no
        // threshold here. Removable points of 100, 300, 800 and 1000 give the first three 0.6, 0.9
        // and 1.0.
        for (int i = count - 2; i >= 0; --i)
            objects[i].m_ext->SetProgressiveThreshold(
                ComputeProgressiveThreshold(objects[i].m_ext->GetInitialRemovablePointsNumber(), largest));
    }
    --m_lockCount;
}

void CSceneOptimizer::ModifyScene(ModifySceneMode mode) {
    if (!m_scene)
        return;
    if (mode == kModifyConvert) {
        C3DTrelmorObjectCreator creator(IsFlagSet(kOptimizerKeepInitial) ? kTrelmorSharedPoints : kTrelmorOwnPoints);
        m_scene->ConvertToType(nullptr, &creator);
        // Follows the conversion so that the new reduction objects are locked as well. Their
        // settings can then be changed in the walk below, and the preparation waits for
        // UnlockInitialization at the end.
        LockInitialization();
    }
    CModeWordCounts sceneMode;
    forEachExtObject(m_scene, [&](C3DExtObject& ext, C3DSceneNode* node) {
        switch (mode) {
            case kModifyBegin:
                ext.BeginModifyInitialObject();
                break;
            case kModifyEnd:
                ext.EndModifyInitialObject(false);
                break;
            case kModifyConvert: {
                if (ext.GetNode())
                    break;
                // An object whose node was deleted takes the node that still
                // holds it and keeps its words.
                bool const rebinding = ext.GetOptimizer() == this;
                ext.SetOptimizer(this, node);
                if (rebinding)
                    break;
                // A new object takes the words of its nearest reduction ancestor with a mode.
                uint64_t modeWord = 0, extWord = 0;
                for (CTreeNode* up = CTree::GetParent(node); up; up = CTree::GetParent(up)) {
                    C3DExtObject* const parent = asExtObject(static_cast<C3DSceneNode*>(up)->GetBaseObject());
                    if (!parent)
                        continue;
                    // Overwritten at each reduction ancestor on the way up, until one with a mode
                    // ends the search. If none has a mode, the extension word of the topmost one
                    // remains.
                    extWord = parent->GetOptimizeExtMode();
                    if (parent->GetOptimizeMode() != 0) {
                        modeWord = parent->GetOptimizeMode();
                        break;
                    }
                }
                if (modeWord == 0) {
                    // With no mode among the ancestors, the object takes the union of the modes in
                    // the scene, and the default if that is empty too. Objects given a mode
                    // earlier in this walk are included, through Change.
                    modeWord = sceneMode.Get(m_scene);
                    if (modeWord == 0)
                        modeWord = static_cast<uint64_t>(kOptimizeDefaultSceneMode);
                }
                uint64_t const before = ext.GetOptimizeMode();
                ext.BeginModifyInitialObject();
                ext.SetOptimizeMode(modeWord, true);
                ext.SetOptimizeExtMode(extWord, true);
                // The new mode is read back from the object instead of using modeWord, so that the
                // counts follow what the object really holds.
                sceneMode.Change(before, ext.GetOptimizeMode());
                break;
            }
        }
    });
    if (mode == kModifyConvert) {
        // Closes the changes before the unlock, since it is the unlock that prepares the objects
        // from their settings.
        forEachExtObject(m_scene, [](C3DExtObject& ext, C3DSceneNode*) { ext.EndModifyInitialObject(true); });
        UnlockInitialization();
    }
}

void ShowSelectedFaces(bool show, C3DFaceList* faces, CHashMap<unsigned int, unsigned int, unsigned int>* excluded) {
    if (!faces)
        return;
    int const count = faces->GetSize();
    for (int f = 0; f < count; ++f) {
        unsigned int* const record = faces->GetFaceProperties(static_cast<unsigned int>(f));
        // The display bit is cleared first for each face, so hiding the selection needs nothing
        // more and showing it starts from a known state.
        record[0] &= ~kFaceShownSelected;
        if (!show)
            continue;
        if (!(record[0] & kFaceMaterialDeselected) || (excluded && excluded->IsFound(record[1])))
            record[0] |= kFaceShownSelected;
    }
}

void C3DExtObject::ShowSelectedFaces(bool show) {
    // The qualified name is needed: inside this method the plain name finds the member, which
    // takes one argument.
    kelvane::ShowSelectedFaces(show, m_workingFaces, m_excludedMaterials.get());
}

void CSceneOptimizer::ShowSelectedFaces(bool show) {
    if (IsFlagSet(kOptimizerShowSelected) == show)
        return;
    SetFlags(kOptimizerShowSelected, show);
    // When a multiresolution scene exists it is the one on display, so the faces of the working
    // scene are left unchanged.
    if (m_multiresolutionScene) {
        C3DNodePos cursor = m_multiresolutionScene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (m_multiresolutionScene->GetNextNode(object, cursor))
            if (auto* multiresolution = dynamic_cast<CMultiresolutionObject*>(object))
                multiresolution->ShowSelectedFaces(show);
        return;
    }
    forEachExtObject(m_scene, [&](C3DExtObject& ext, C3DSceneNode*) { ext.ShowSelectedFaces(show); });
}

// ---- collections and node tests ----------------------------------------------------------------

bool CSceneOptimizer::CanOptimizeNode(C3DSceneNode const* node) const {
    // A null node passes this test; the callers that need a node check for null themselves.
    return !(IsFlagSet(kOptimizerSkipHidden) && node && node->IsFlagSet(kNodeHidden));
}

C3DExtObject* CSceneOptimizer::GetExtObject(C3DSceneNode* node, bool skip) const {
    if (!node || (skip && !CanOptimizeNode(node)))
        return nullptr;
    C3DBaseObject* const object = node->GetBaseObject();
    if (auto* multiresolution = dynamic_cast<CMultiresolutionObject*>(object))
        return multiresolution->GetExtObject();
    return asExtObject(object);
}

CMultiresolutionObject* CSceneOptimizer::GetMultiresolutionObject(C3DSceneNode* node, bool skip) const {
    if (!node || (skip && !CanOptimizeNode(node)))
        return nullptr;
    return dynamic_cast<CMultiresolutionObject*>(node->GetBaseObject());
}

int CSceneOptimizer::GetSrcExtObjects(COptimizableObjectArray& out, bool skip) const {
    // Entries are appended and the result is the size of the whole array, so it equals the number
    // found only if out came in empty.
    if (m_scene) {
        C3DNodePos cursor = m_scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        while (C3DSceneNode* node = m_scene->GetNextNode(cursor))
            if (C3DExtObject* ext = GetExtObject(node, skip))
                out.Add(OptimizableObjectInfo{nullptr, ext, node});
    }
    return out.GetSize();
}

int CSceneOptimizer::GetOptimizableObjects(COptimizableObjectArray& out, unsigned int applyTo, bool skip) const {
    C3DScene* const scene = m_multiresolutionScene ? m_multiresolutionScene : m_scene;
    if (!scene)
        return 0;
    // Reduction objects are looked up only when the initial geometry is kept and a multiresolution
    // scene exists. Otherwise m_ext stays null in each entry, and callers have to test it.
    bool const linked = IsFlagSet(kOptimizerKeepInitial) && m_multiresolutionScene;
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        if ((applyTo & kApplyToSelected) && !node->IsFlagSet(kNodeSelected))
            continue;
        OptimizableObjectInfo entry{nullptr, nullptr, node};
        entry.m_multiresolution = GetMultiresolutionObject(node, skip);
        if (linked) {
            entry.m_ext = GetExtObject(node, skip);
            // An object whose reduction object went with the working scene still takes part.
            if (!entry.m_ext && !entry.m_multiresolution)
                continue;
        }
        // A ratio lock belongs to a multiresolution object, so an entry without one passes this
        // filter.
        if ((applyTo & kApplyToUnlocked) && entry.m_multiresolution && entry.m_multiresolution->IsRatioLocked())
            continue;
        out.Add(entry);
    }
    return out.GetSize();
}

ApplyTo CSceneOptimizer::GetApplyToMode() const {
    C3DScene* const scene = m_multiresolutionScene ? m_multiresolutionScene : m_scene;
    if (!scene)
        return kApplyToAll;
    int total = 0, selected = 0;
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene->GetNextNode(object, cursor)) {
        if (!asExtObject(object) && !GetMultiresolutionObject(node, false))
            continue;
        ++total;
        selected += node->IsFlagSet(kNodeSelected) ? 1 : 0;
    }
    // Only a partial selection restricts the work: 2 of 5 nodes gives the selected ones, while 0
    // of 5 or 5 of 5 means all. The walk counts nodes, so an object shared by two of them counts
    // twice.
    return selected > 0 && selected < total ? kApplyToSelected : kApplyToAll;
}

bool CSceneOptimizer::IsProgressiveRatioEnabled() const {
    if (!IsFlagSet(kOptimizerProgressive) || !m_scene)
        return false;
    COptimizableObjectArray objects;
    // A threshold is relative to the largest object, so a single object has nothing to be compared
    // with.
    return GetSrcExtObjects(objects, true) >= 2;
}

double CSceneOptimizer::ComputeProgressiveThreshold(int n, int N) {
    // Without a largest object there is nothing to be relative to.
    if (N <= 0)
        return 1.0;
    float const c = static_cast<float>(n);
    // The factor is halved while the result is above 1. With N = 1000, n = 100 gives 0.6 at once;
    // n = 300 gives 1.8, then 0.9; n = 500 gives 3.0, 1.5, then 0.75; n = 800 still has 1.2 after
    // the last step and is cut to 1.
    double t = static_cast<double>(c * 6.0f) / N;
    if (t > 1.0)
        t = static_cast<double>(c * 3.0f) / N;
    if (t > 1.0)
        t = static_cast<double>(c * 1.5f) / N;
    return std::min(1.0, t);
}

double CSceneOptimizer::GetObjectRatioFromGlobalRatio(bool progressive, double ratio, double threshold,
                                                      unsigned int flags, bool& saturated) {
    (void)flags;
    saturated = false;
    if (!progressive)
        return ratio;
    // Up to its threshold an object's ratio is stretched over the full range, and above it the
    // object stays complete. With a threshold of 0.6, a global ratio of 0.3 gives 0.5, while 0.7
    // gives 1 and reports saturation.
    if (ratio > threshold) {
        saturated = true;
        return 1.0;
    }
    return ratio / threshold;
}

double CSceneOptimizer::GetObjectRatioFromGlobalRatio(double ratio, double threshold, unsigned int flags,
                                                      bool& saturated) const {
    // Whether the progressive mode applies is found by walking the scene on each call. In a loop
    // over many objects, ask once and use the overload that takes the answer.
    return GetObjectRatioFromGlobalRatio(IsProgressiveRatioEnabled(), ratio, threshold, flags, saturated);
}

double CSceneOptimizer::GetMaxThresholdFromSelection(ApplyTo applyTo) const {
    if (applyTo == kApplyToAll || !IsProgressiveRatioEnabled() || !m_scene)
        return 1.0;
    COptimizableObjectArray objects;
    int const n = GetOptimizableObjects(objects, applyTo, true);
    double largest = 0.0;
    // Entries without a reduction object are passed over, so the result is 0 if the selection has
    // none.
    for (int i = 0; i < n; ++i)
        if (objects[i].m_ext)
            largest = std::max(largest, objects[i].m_ext->GetProgressiveThreshold());
    return largest;
}

// The limit is not kept in the optimizer: the parallel loops above read it through
// OMPGetMaxThreadCount each time they start, so a change takes effect with the next loop.
int CSceneOptimizer::SetMaxThreadCount(unsigned int n) { return OMPSetMaxThreadCount(n); }

int CSceneOptimizer::GetMaxThreadCount() { return OMPGetMaxThreadCount(); }

}  // namespace kelvane
