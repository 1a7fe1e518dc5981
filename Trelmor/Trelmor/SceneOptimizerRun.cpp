// The reduction run of CSceneOptimizer and the progress machinery its long
// operations share: one worker thread reduces the objects in an OpenMP loop
// (one object per thread, handed out dynamically since sizes differ widely)
// while the calling thread polls every 50 ms and reports. Every report goes
// through one nestable lock, so the callback is never entered by two threads.
#include <atomic>
#include <cmath>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XThread.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/OptimizerWorker.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace kelvane {

namespace {

// Status texts of the poll reports: objects done, elements done.
constexpr unsigned int kTextObjectsDone = 374;
constexpr unsigned int kTextElementsDone = 357;

constexpr unsigned int kPollMilliseconds = 50;
// The element position is reported again after this many elements.
constexpr int kPositionStep = 5000;
// Points at least this sharp count as 3D corners for the predictor (75 degrees).
constexpr double kPredictorCornerAngle = 1.3089969389957472;

// Holds the callback lock for one report.
class CallbackLockGuard {
public:
    explicit CallbackLockGuard(omp_nest_lock_t* lock) : m_lock(lock) { omp_set_nest_lock(m_lock); }
    ~CallbackLockGuard() { omp_unset_nest_lock(m_lock); }
    CallbackLockGuard(CallbackLockGuard const&) = delete;
    CallbackLockGuard& operator=(CallbackLockGuard const&) = delete;

private:
    omp_nest_lock_t* m_lock;
};

// Base ratio by the share of 3D corner points: rows of (share below, ratio).
struct CornerShareRow {
    double below;
    double ratio;
};
constexpr CornerShareRow kCornerShareRatios[] = {
    {0.1, 0.15},   // smooth shapes lose most points
    {0.3, 0.25},
    {0.5, 0.35},
    {0.75, 0.75},  // mostly corners: little can go
};

}  // namespace

// ---- progress record -------------------------------------------------------------------------

QuennerProgressInfo::QuennerProgressInfo() : m_threadID(CXThread::GetCurrentThreadID()) {}

QuennerProgressInfo::QuennerProgressInfo(CXTString<char> const& text, LogLevel level, bool flag, ProgressState state)
    : m_threadID(CXThread::GetCurrentThreadID()), m_status(text), m_state(state), m_level(level), m_flag(flag) {}

// ---- the worker --------------------------------------------------------------------------------

// The run's shared record: lives on the calling thread for the whole run; the
// worker's last access is raising done.
class COptimizeThread {
public:
    CSceneOptimizer* m_optimizer = nullptr;
    COptimizableObjectArray* m_objects = nullptr;
    double m_value = 0.0;
    unsigned int m_flags = 0;
    std::atomic<unsigned int> m_processed{0};
    std::atomic<int> m_total{0};
    std::atomic<bool> m_done{false};
    // Why the run stopped: the bits below.
    std::atomic<unsigned int> m_cancel{0};
    static constexpr unsigned int kCancelled = 1;    // an object's reduction was cancelled
    static constexpr unsigned int kOutOfMemory = 2;  // an object's reduction ran out of memory
    // Raises the memory exception on the calling thread once the run is over.
    COutOfMemoryGuard m_guard;

    static bool Run(void* record) { return static_cast<COptimizeThread*>(record)->Process(); }

    bool Process() {
        int const n = m_objects->GetSize();
        OptimizableObjectInfo const* const entries = m_objects->GetData();
        bool const record = m_optimizer->IsFlagSet(kOptimizerRecord);
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, OMPGetScheduleChunkSize(n))
        for (int i = 0; i < n; ++i) {
            // After a cancel, objects not yet started are left as they are.
            if (m_cancel.load(std::memory_order_acquire) != 0)
                continue;
            bool cancelled = false;
            double value = m_value;
            unsigned int flags = m_flags;
            C3DExtObject* const object = entries[i].m_ext;
            unsigned int result = 0;
            // A reduction throws only for want of memory, which stops the run
            // as a cancel does and is raised again on the calling thread.
            bool const ran = m_guard.Run([&] {
                if (!object)
                    return;
                object->SetRecordContractions(record);
                if (flags & 0x800) {
                    // The removable count exists only once the object is prepared.
                    if (!object->IsExtFlagSet(C3DExtObject::kExtSelectionReady))
                        cancelled = !object->InitOptimization(true);
                    value = m_optimizer->ComputePredictiveRatio(object) * object->GetInitialRemovablePointsNumber();
                    flags = kOptimizePoints | 0x2;
                }
                if (!cancelled)
                    result = object->Optimize(value, cancelled, flags);
            });
            if (!ran)
                m_cancel.fetch_or(kOutOfMemory, std::memory_order_acq_rel);
            m_processed.fetch_add(1, std::memory_order_relaxed);
            m_total.fetch_add(static_cast<int>(result), std::memory_order_relaxed);
            if (cancelled)
                m_cancel.fetch_or(kCancelled, std::memory_order_acq_rel);
        }
        bool const result = m_cancel.load() != 0;
        m_done.store(true, std::memory_order_release);
        return result;
    }
};

// ---- the run -------------------------------------------------------------------------------------

void CSceneOptimizer::SetProgressCallback(QuennerProgressCallback callback, void* user) {
    m_callback = callback;
    m_user = user;
}

int CSceneOptimizer::Optimize(double value, bool& cancelled, unsigned int flags) {
    uint64_t const start = timeGetTick();
    cancelled = false;
    COptimizableObjectArray objects;
    int const n = GetSrcExtObjects(objects, true);
    m_progress.m_state = kProgressOptimize;
    m_progress.m_severalMeshes = n > 1;
    // No worker runs yet: sent without the lock.
    if (m_callback)
        m_callback(kEventRunStart, m_progress, m_user);
    SetProgressMeshRange(static_cast<unsigned int>(n));

    COptimizeThread record;
    record.m_optimizer = this;
    record.m_objects = &objects;
    record.m_value = value;
    record.m_flags = flags;
    // A worker that cannot start leaves the loop to the calling thread.
    COptimizerWorker worker(&COptimizeThread::Run, &record);

    int lastObject = -1;
    unsigned int lastPosition = 0;
    while (!record.m_done.load(std::memory_order_acquire)) {
        CXThread::SleepCurrentThread(kPollMilliseconds);
        CheckCancelButton();
        // Done is read first, so the last report carries the final counts.
        bool const done = record.m_done.load(std::memory_order_acquire);
        unsigned int const processed = record.m_processed.load(std::memory_order_relaxed);
        unsigned int const position = m_progress.m_pos.load(std::memory_order_relaxed);
        if (static_cast<int>(processed) != lastObject ||
            static_cast<int>(position - lastPosition) >= kPositionStep) {
            if (m_progress.m_severalMeshes)
                SetMeshPos(processed);
            else
                SetProgressPos(position);
            if (m_callback) {
                CXTString<char> text;
                text.Format(kTextObjectsDone, processed);
                text += "\n";
                text += FormatString(kTextElementsDone, position);
                SetProgressStatus(text);
            }
            lastObject = static_cast<int>(processed);
            lastPosition = position;
        }
        if (done)
            break;
    }
    worker.WaitForEnd();
    unsigned int const stopped = record.m_cancel.load();
    cancelled = (stopped & COptimizeThread::kCancelled) != 0;
    int const result = record.m_total.load();
    if (m_callback)
        m_callback(kEventRunEnd, m_progress, m_user);
    if (IsLogFileEnabled())
        WriteToLogFile("Optimization time: %d ms\n", static_cast<int>(timeGetTick() - start));
    record.m_guard.RaiseIfRanOut();
    return result;
}

double CSceneOptimizer::ComputePredictiveRatio(C3DObject* object) const {
    if (!object)
        return 1.0;
    return m_predictor ? m_predictor(object) : DefaultPredictiveRatio(object);
}

double CSceneOptimizer::DefaultPredictiveRatio(C3DObject* object) {
    if (!object)
        return 1.0;
    C3DFaceList* const faces = object->GetFaceList();
    C3DPointList* const points = object->GetPointList();
    if (!faces || !points || faces->GetSize() == 0 || points->GetCount() == 0)
        return 1.0;
    CGeomInfo context(object);
    faces->InitEdgeToFaceGraph(&context);
    if (CEdgeFaceMap* edges = faces->GetEdgeGraph())
        points->SetBorderPointsStatus(*edges, false);
    faces->DeleteEdgeToFaceGraph();
    points->Set3DCornerPointsStatus(faces, kPredictorCornerAngle);
    double const count = points->GetCount();
    double const cornerShare = points->GetNumberOfPoints(kPoint3DCorner, true) / count;
    double const borderShare = points->GetNumberOfPoints(kPointBorder, true) / count;

    double base = 1.0;
    for (CornerShareRow const& row : kCornerShareRatios) {
        if (cornerShare < row.below) {
            base = row.ratio;
            break;
        }
    }
    double const r = borderShare > 0.9 ? 1.0 : borderShare > 0.5 ? std::sqrt(base) : base;
    double sized = r;
    if (count < 24)
        sized = 1.0;
    else if (count < 100)
        sized = 2.0 * r * std::sqrt(r);
    else if (count < 1000)
        sized = std::sqrt(r);
    return std::min(1.0, sized);
}

// ---- progress operations -------------------------------------------------------------------------

template <class F>
void CSceneOptimizer::Report(unsigned int event, F&& update) {
    if (!m_callback)
        return;
    CallbackLockGuard guard(m_callbackLock);
    update(m_progress);
    m_callback(event, m_progress, m_user);
}

void CSceneOptimizer::ShowInformation(bool start, int textID) {
    if (m_lockCount != 0)
        return;
    if (!start)
        Report(kEventInfoEnd, [](QuennerProgressInfo&) {});
    else if (textID == -1)
        Report(kEventInfoStart, [](QuennerProgressInfo&) {});
    else
        Report(kEventInfoStartText,
               [&](QuennerProgressInfo& info) { info.m_status = LoadResourceString(static_cast<unsigned int>(textID)); });
}

void CSceneOptimizer::SetProgressMeshRange(unsigned int count) {
    Report(kEventMeshRange, [&](QuennerProgressInfo& info) {
        info.m_meshRange = count;
        info.m_meshPos = 0;
        info.m_rangeStart = 0;
        info.m_range = 0;
        info.m_pos.store(0, std::memory_order_relaxed);
    });
}

void CSceneOptimizer::SetMeshPos(unsigned int index) {
    if (!m_callback)
        return;
    CallbackLockGuard guard(m_callbackLock);
    Report(kEventMeshPos, [&](QuennerProgressInfo& info) { info.m_meshPos = index; });
    if (m_progress.m_severalMeshes)
        Report(kEventPos, [](QuennerProgressInfo&) {});
}

void CSceneOptimizer::SetProgressPos(unsigned int pos) {
    Report(kEventPos, [&](QuennerProgressInfo& info) { info.m_pos.store(pos, std::memory_order_relaxed); });
}

void CSceneOptimizer::AddProgressPos(unsigned int n) {
    Report(kEventPosAdded, [&](QuennerProgressInfo& info) { info.m_pos.fetch_add(n, std::memory_order_relaxed); });
}

void CSceneOptimizer::SetProgressRange(unsigned int start, unsigned int range) {
    Report(kEventRange, [&](QuennerProgressInfo& info) {
        info.m_rangeStart = start;
        info.m_range = range;
    });
}

void CSceneOptimizer::AddProgressRange(unsigned int n) {
    Report(kEventRange, [&](QuennerProgressInfo& info) {
        info.m_rangeStart = 0;
        info.m_range += n;
    });
}

void CSceneOptimizer::SetProgressStatus(CXTString<char> const& text) {
    Report(kEventStatus, [&](QuennerProgressInfo& info) { info.m_status = text; });
}

bool CSceneOptimizer::CheckCancelButton() {
    if (!m_callback)
        return false;
    CallbackLockGuard guard(m_callbackLock);
    return m_callback(kEventCancelQuery, m_progress, m_user);
}

}  // namespace kelvane
