// CSceneOptimizer, the driver that reduces a whole scene: it holds one working
// scene whose meshes are reduction objects bound to it, hands settings to all
// of them at once (deferring their re-initialisation inside a lock), collects
// the objects every run works on, and runs the reduction on a worker thread
// whose OpenMP loop reduces one object per thread while the calling thread
// polls every 50 ms and forwards progress, status and cancel to one callback.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstdint>

#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class C3DExtObject;
class C3DFaceList;
class C3DGeomObject;
class C3DObject;
class C3DScene;
class C3DSceneNode;
class CMRReader;
class CMultiresolutionObject;
class CSceneOptimizer;

enum _SCENEOPTIMIZER_FLAGS : unsigned int {
    kOptimizerSkipHidden = 0x1,          // nodes with node flag 1 are left out
    kOptimizerShowSelected = 0x2,        // selected faces are shown
    kOptimizerProgressive = 0x4,         // small objects get a progressive threshold
    kOptimizerKeepInitial = 0x10000,     // objects reduce a separate working set
    kOptimizerRecord = 0x20000,          // every contraction is recorded
    kOptimizerOwnsScene = 0x1000000,     // the working scene is released with the optimizer
};

// Which objects a multiresolution operation concerns (bits).
enum ApplyTo : unsigned int {
    kApplyToAll = 0,
    kApplyToSelected = 0x1,   // only objects whose node is selected
    kApplyToUnlocked = 0x2,   // leave out objects whose ratio is locked
};

enum ModifySceneMode : unsigned int {
    kModifyBegin = 1,         // begin modifying the initial objects
    kModifyEnd = 2,           // end modifying without conversion
    kModifyConvert = 4,       // convert the meshes and attach them
};

// The operation a progress record belongs to.
enum ProgressState : int {
    kProgressNone = 0,
    kProgressSetting = 1,
    kProgressOptimize = 2,
    kProgressMultiresolution = 3,
    kProgressSelectMaterial = 4,
    kProgressSimilarity = 6,
};

// Kept in the progress record for the host; the engine never reads it.
enum LogLevel : int {
    kLogLevelInformation = 0,
    kLogLevelWarning = 1,
    kLogLevelError = 2,
};

// Progress events: a channel bit (0x1 setting operation, 0x2 run) with what happened.
enum QuennerProgressEvent : unsigned int {
    kEventInfoStart = 0x11,         // a setting operation starts
    kEventInfoStartText = 0x811,    // the same, with a status text
    kEventInfoEnd = 0x21,           // the setting operation ends
    kEventRunStart = 0x12,          // a run starts
    kEventRunEnd = 0x22,            // the run ends (also after a cancel)
    kEventCancelQuery = 0x42,       // the callback answers true to cancel
    kEventRange = 0x82,             // new element range
    kEventMeshRange = 0x102,        // the run's object count
    kEventPosAdded = 0x202,         // elements advanced
    kEventPos = 0x282,              // position changed
    kEventMeshPos = 0x402,          // next object reached
    kEventStatus = 0x802,           // new status text
};

// The record every progress callback receives.
struct KELVANE_API QuennerProgressInfo {
    QuennerProgressInfo();
    QuennerProgressInfo(CXTString<char> const& text, LogLevel level, bool flag, ProgressState state);

    bool m_first = false;
    bool m_severalMeshes = false;
    uint64_t m_threadID = 0;
    CXTString<char> m_status;
    unsigned int m_meshPos = 0;
    unsigned int m_meshRange = 1;
    unsigned int m_rangeStart = 0;
    unsigned int m_range = 0;
    // Read by the polling thread without the callback lock.
    std::atomic<unsigned int> m_pos{0};
    ProgressState m_state = kProgressNone;
    LogLevel m_level = kLogLevelInformation;
    bool m_flag = false;
};

using QuennerProgressCallback = bool (*)(unsigned int event, QuennerProgressInfo const& info, void* user);
// The ratio of removable points one object keeps.
using QuennerPredictor = double (*)(C3DObject* object);

// One entry of the object collections; nothing is owned.
struct OptimizableObjectInfo {
    CMultiresolutionObject* m_multiresolution = nullptr;
    C3DExtObject* m_ext = nullptr;
    C3DSceneNode* m_node = nullptr;
};
using COptimizableObjectArray = CXArray<OptimizableObjectInfo, OptimizableObjectInfo const&>;

// Bits of the similarity search mode.
enum MagicQuennerMode : unsigned int {
    kMagicQuennerLocked = 0x1,         // objects whose ratio is locked take part too
    kMagicQuennerHidden = 0x2,         // nodes with node flag 1 take part too
    kMagicQuennerSmallestSide = 0x20,  // distances relative to the smallest box extent
    kMagicQuennerCoarse = 0x100,       // coarser stop precision
    kMagicQuennerFine = 0x400,         // finer stop precision
    kMagicQuennerPrecisionMask = 0x700,
};

// What GetMultiresolutionInfo answers.
enum MultiresolutionInfo : int {
    kMRInfoMinFaces = 0,
    kMRInfoMinPoints = 1,
    kMRInfoMaxFaces = 2,
    kMRInfoMaxPoints = 3,
    kMRInfoCurrentFaces = 4,
    kMRInfoCurrentPoints = 5,
};

// The bisection on a global ratio that lands a total element count.
struct DichoRatio {
    CSceneOptimizer* m_optimizer = nullptr;
    double m_low = 0.0;
    double m_high = 1.0;
    double m_middle = 1.0;
    unsigned int m_flags = 0;
    int m_target = 0;
    int m_lastSum = 0;
    int m_currentSum = 0;
    bool m_lastBelow = false;
    // Steps taken; the search stops after kMaxSteps.
    int m_steps = 0;
    static constexpr int kMaxSteps = 64;
};

// The state of one object's search for the smallest ratio within a distance.
struct KELVANE_API DichoOptimization {
    DichoOptimization(int n, double similarity, unsigned int mode, bool compareFlag);

    double m_precision = 0.0;
    double m_similarity = 0.0;
    bool m_compareFlag = false;
    int m_loopCount = 0;
    double m_low = 0.0;
    double m_high = 1.0;
    double m_currentRatio = 0.0;
    double m_bestDistance = 0.0;
    int m_removablePoints = 0;
    bool m_cancelled = false;
    bool m_failed = false;
};

class KELVANE_API CSceneOptimizer {
public:
    KELVANE_DECLARE_XALLOC

    CSceneOptimizer();
    virtual ~CSceneOptimizer();
    CSceneOptimizer(CSceneOptimizer const&) = delete;
    CSceneOptimizer& operator=(CSceneOptimizer const&) = delete;

    // ---- scene --------------------------------------------------------------------------
    void Clean();
    void CleanMultiresolutionScene();
    void DeleteScene();
    // Binds every reduction object of the scene; the same scene again changes nothing.
    void SetScene(C3DScene& scene, bool owned);
    // The working scene, forgotten without being released.
    C3DScene* DetachScene();
    C3DScene* GetScene(unsigned int flags);
    void SetFlag(_SCENEOPTIMIZER_FLAGS flag, bool set) { SetFlags(flag, set); }
    void SetFlags(unsigned int bits, bool set) { m_flags = set ? (m_flags | bits) : (m_flags & ~bits); }
    unsigned int GetFlags() const { return m_flags; }
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }

    // ---- settings forwarded to every reduction object (true when any changed) ------------
    bool SetOptimizeMode(unsigned long long mode, bool b);
    bool SetOptimizeExtMode(unsigned long long mode, bool b);
    bool SetOptimizeModeOrExtMode(unsigned long long mode, bool ext, bool b);
    // One value of a group, on one object or (null) on all in a parallel loop.
    bool SetOptimizeMode(C3DExtObject* ext, uint64_t option, bool b);
    bool SelectMaterial(C3DExtObject* ext, unsigned int materialID, bool select);
    bool SetConstraintRatio(float ratio);
    bool SetSymetryTolerance(float tolerance);
    bool SetUVWTolerance(float tolerance);
    bool SetVCTolerance(int tolerance);
    bool SetNormalThreshold(double angle);

    // ---- values read back ---------------------------------------------------------------
    unsigned long long GetOptimizeModeOrExtMode(bool ext);
    // The scene's mode word, or the default scene mode when no object has one.
    unsigned long long GetOptimizeMode();
    unsigned long long GetOptimizeExtMode() { return GetOptimizeModeOrExtMode(true); }
    float GetConstraintRatio();
    float GetSymetryTolerance();
    float GetUVWTolerance();
    int GetVCTolerance();
    double GetNormalThreshold();
    bool ContainUVWInfo();
    bool ContainMaterialFrontier();
    bool ContainVCInfo();
    bool ContainNormalInfo();
    // Sums over every node, so a shared object counts once per node.
    int GetInitialRemovablePointsNumber();
    int GetInitialRemovableFacesNumber();
    int GetRemovedPointsNumber();
    int GetRemovedFacesNumber();
    int GetSymetricPairsNumber();
    int GetInitialRemovableElementNumber(bool faces) {
        return faces ? GetInitialRemovableFacesNumber() : GetInitialRemovablePointsNumber();
    }
    int GetRemovedElementNumber(bool faces) { return faces ? GetRemovedFacesNumber() : GetRemovedPointsNumber(); }

    // ---- initialisation lock and conversion ---------------------------------------------
    void LockInitialization();
    void UnlockInitialization();
    int GetInitializationLockCount() const { return m_lockCount; }
    void ModifyScene(ModifySceneMode mode);
    void ShowSelectedFaces(bool show);

    // ---- collections and node tests ------------------------------------------------------
    bool CanOptimizeNode(C3DSceneNode const* node) const;
    C3DExtObject* GetExtObject(C3DSceneNode* node, bool skip) const;
    CMultiresolutionObject* GetMultiresolutionObject(C3DSceneNode* node, bool skip) const;
    int GetSrcExtObjects(COptimizableObjectArray& out, bool skip) const;
    int GetOptimizableObjects(COptimizableObjectArray& out, unsigned int applyTo, bool skip) const;
    ApplyTo GetApplyToMode() const;
    bool IsProgressiveRatioEnabled() const;
    static double ComputeProgressiveThreshold(int n, int N);
    static double GetObjectRatioFromGlobalRatio(bool progressive, double ratio, double threshold, unsigned int flags,
                                                bool& saturated);
    double GetObjectRatioFromGlobalRatio(double ratio, double threshold, unsigned int flags, bool& saturated) const;
    double GetMaxThresholdFromSelection(ApplyTo applyTo) const;
    static int SetMaxThreadCount(unsigned int n);
    static int GetMaxThreadCount();

    // ---- runs ---------------------------------------------------------------------------
    void SetProgressCallback(QuennerProgressCallback callback, void* user);
    // How hosts install a predictor of their own; null restores the default.
    void SetPredictor(QuennerPredictor predictor) { m_predictor = predictor; }
    // Reduces every reduction object; the sum of the objects' results.
    int Optimize(double value, bool& cancelled, unsigned int flags);
    double ComputePredictiveRatio(C3DObject* object) const;
    static double DefaultPredictiveRatio(C3DObject* object);

    // ---- progress (each holds the callback lock while it reports) ---------------------------
    void ShowInformation(bool start, int textID);
    void SetProgressMeshRange(unsigned int count);
    void SetMeshPos(unsigned int index);
    void SetProgressPos(unsigned int pos);
    void AddProgressPos(unsigned int n);
    void SetProgressRange(unsigned int start, unsigned int range);
    void AddProgressRange(unsigned int n);
    void SetProgressStatus(CXTString<char> const& text);
    bool CheckCancelButton();
    QuennerProgressInfo const& GetProgressInfo() const { return m_progress; }

    // ---- multiresolution scene and the similarity search ----------------------------------
    // The stored multiresolution scene, or a new one (not stored) built from the working scene.
    C3DScene* ComputeMultiresolutionScene();
    bool HasMultiresolutionScene() const { return m_multiresolutionScene != nullptr; }
    bool SetMultiresolutionRatio(double ratio, int count, unsigned int flags, ApplyTo applyTo);
    // One bisection step; false when the search is over.
    bool DoDichoRatio(DichoRatio& state, COptimizableObjectArray& objects);
    bool HasSameRatio(ApplyTo applyTo) const;
    int LockOptimizeRatio(bool lock, ApplyTo applyTo);
    bool HasLockedRatio() const;
    int GetMultiresolutionInfo(MultiresolutionInfo what, CMultiresolutionObject const* object) const;
    int GetMultiresolutionInfo(MultiresolutionInfo what, ApplyTo applyTo) const;
    // Searches every chosen object; current over maximum points of those searched.
    double MagicQuennerOptimization(unsigned int mode, double similarity, ApplyTo applyTo, bool skipAll);
    static double const* GetDefaultSimilarityValues(int& count);
    // Multiresolution files are not read by this engine: always false.
    bool LoadMRFile(CXTString<char> const& file, bool, unsigned int, CXTString<char> const&,
                    CXTString<char> const&, CMRReader*);

    C3DScene* GetWorkingScene() const { return m_scene; }
    C3DScene* GetMultiresolutionScene() const { return m_multiresolutionScene; }

private:
    friend class COptimizeThread;

    // One parallel loop over the collected objects; true when any call did.
    template <class F>
    bool ForEachCollected(F&& change);
    // One object after the other in walk order; true when any call did.
    template <class F>
    bool ForEachObject(F&& change);
    // Sends one event under the callback lock after the record changed.
    template <class F>
    void Report(unsigned int event, F&& update);
    // Unbinds the working scene's reduction objects bound to this optimizer.
    void UnbindScene();
    // The multiresolution objects forget the reduction objects and nodes they
    // came from, whose working scene is going.
    void DetachMultiresolutionSources();

    unsigned int m_flags = 0;
    QuennerProgressInfo m_progress;
    QuennerProgressCallback m_callback = nullptr;
    QuennerPredictor m_predictor = nullptr;
    void* m_user = nullptr;
    omp_nest_lock_t* m_callbackLock = nullptr;
    C3DScene* m_scene = nullptr;
    C3DScene* m_multiresolutionScene = nullptr;
    int m_lockCount = 0;
};

// Searches one object of the multiresolution scene; true when the search was
// cancelled or failed (the object is then back at its previous level).
KELVANE_API bool MagicQuennerOptimization(CSceneOptimizer* optimizer, C3DSceneNode* node, double similarity,
                                          unsigned int mode, int unused, bool lock);
// One step of an object's search; false when the search is over.
KELVANE_API bool DichoOptimize(DichoOptimization& state, C3DGeomObject* full, C3DGeomObject* reduced,
                               CXTString<char> const& name, CSceneOptimizer* optimizer);

// Marks the faces shown as selected (face bit 0x4): every face outside the
// excluded materials' keep rule, none when not shown.
KELVANE_API void ShowSelectedFaces(bool show, C3DFaceList* faces,
                                   CHashMap<unsigned int, unsigned int, unsigned int>* excluded);

}  // namespace kelvane
