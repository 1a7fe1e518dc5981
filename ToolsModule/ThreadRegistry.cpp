// Thread registry: the cancel and silent sets, the child-to-parent map and
// the parallel-loop thread count, all guarded by applicationThreadLock.
#include "ToolsModule/ThreadRegistry.h"

#include <omp.h>

#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/posix/XSync.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

std::atomic<int32_t> ompMaxThreadCount{omp_get_max_threads()};

namespace {

using ThreadParentMap = CHashMap<uint64_t, uint64_t, uint64_t>;
using ThreadSet = CHashTable<uint64_t>;

// Created on first use, under applicationThreadLock.
ThreadParentMap* child2ParentThreads = nullptr;

// A set of marked threads with its size published for lock-free readers:
// while nothing is marked the queries answer false without the lock, which
// is what keeps them cheap in the inner loops that poll them.
struct ThreadMarks {
    ThreadSet* threads = nullptr;
    std::atomic<uint32_t> count{0};
};
ThreadMarks cancelOperationOnThread;
ThreadMarks silentOperationOnThread;

uint64_t resolveThread(uint64_t thread) {
    return thread ? thread : CXThread::GetCurrentThreadID();
}

void setMark(ThreadMarks& marks, bool mark, uint64_t thread) {
    CXSingleLock lock(&applicationThreadLock, true);
    thread = resolveThread(thread);
    if (!marks.threads)
        marks.threads = new ThreadSet;
    if (mark)
        marks.threads->Insert(thread);
    else
        marks.threads->Remove(thread);
    marks.count.store(marks.threads->GetCount(), std::memory_order_release);
}

bool isMarked(const ThreadMarks& marks, uint64_t thread) {
    if (marks.count.load(std::memory_order_acquire) == 0)
        return false;
    CXSingleLock lock(&applicationThreadLock, true);
    if (!marks.threads)
        return false;
    thread = resolveThread(thread);
    // Walk up the ancestry. A chain without a loop follows each entry of the
    // map at most once, so more steps than entries means the parents loop
    // (A parent of B, B parent of A): nothing further up can be marked.
    uint32_t steps = child2ParentThreads ? child2ParentThreads->GetCount() : 0;
    for (;;) {
        if (marks.threads->IsEntryAt(marks.threads->FindPos(thread)))
            return true;
        if (steps-- == 0 || !child2ParentThreads->Find(thread, thread))
            return false;
    }
}

void releaseMarks(ThreadMarks& marks) {
    marks.count.store(0, std::memory_order_release);
    delete marks.threads;
    marks.threads = nullptr;
}

}  // namespace

void ReleaseThreadRegistry() {
    CXSingleLock lock(&applicationThreadLock, true);
    delete child2ParentThreads;
    child2ParentThreads = nullptr;
    releaseMarks(cancelOperationOnThread);
    releaseMarks(silentOperationOnThread);
}

}  // namespace kelvane

using namespace kelvane;

void AttachThread(uint64_t child, uint64_t parent) {
    CXSingleLock lock(&applicationThreadLock, true);
    child = resolveThread(child);
    parent = resolveThread(parent);
    if (child == parent)
        return;
    if (!child2ParentThreads)
        child2ParentThreads = new ThreadParentMap;
    child2ParentThreads->Insert(child, parent);
}

void DetachThread(uint64_t child) {
    CXSingleLock lock(&applicationThreadLock, true);
    if (child2ParentThreads)
        child2ParentThreads->Remove(resolveThread(child));
}

uint32_t GetChildThreads(uint64_t parent, CXArray<uint64_t, uint64_t>& children) {
    CXSingleLock lock(&applicationThreadLock, true);
    children.RemoveAll(true);
    if (!child2ParentThreads)
        return 0;
    parent = resolveThread(parent);
    for (unsigned int pos = child2ParentThreads->GetFirstPos(); pos != kHashNoPosition;) {
        uint64_t child = 0, itsParent = 0;
        child2ParentThreads->GetNext(pos, child, itsParent);
        if (itsParent == parent)
            children.Add(child);
    }
    return static_cast<uint32_t>(children.GetSize());
}

void SetCancelThread(bool cancel, uint64_t thread) { setMark(cancelOperationOnThread, cancel, thread); }

bool ShouldCancelThread(uint64_t thread) { return isMarked(cancelOperationOnThread, thread); }

void SetSilentThread(bool silent, uint64_t thread) { setMark(silentOperationOnThread, silent, thread); }

bool IsSilentThread(uint64_t thread) { return isMarked(silentOperationOnThread, thread); }

int32_t OMPSetMaxThreadCount(uint32_t n) {
    int32_t count = 1;
    if (n != 0) {
        int32_t const available = omp_get_max_threads();
        count = static_cast<uint32_t>(available) < n ? available : static_cast<int32_t>(n);
    }
    ompMaxThreadCount.store(count, std::memory_order_relaxed);
    return count;
}

int32_t OMPGetMaxThreadCount() { return ompMaxThreadCount.load(std::memory_order_relaxed); }

uint32_t OMPGetScheduleChunkSize(uint32_t n) {
    int32_t const threads = ompMaxThreadCount.load(std::memory_order_relaxed);
    // A count never set (or set out of range by a host) must not divide by 0.
    uint64_t const perChunk = 24u * static_cast<uint64_t>(threads > 0 ? threads : 1);
    return n < perChunk ? 1u : static_cast<uint32_t>(n / perChunk);
}
