// Thread objects over POSIX threads: the OS layer, CXThread and the set of
// custom threads.
#include "ToolsModule/posix/XThread.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "CommonClass/Hash.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

namespace {

constexpr unsigned int kSuspendedPollMs = 10;  // how often a suspended thread looks at its bit
constexpr unsigned int kWaitEndPollMs = 10;    // how often WaitEndOfThreads counts the workers
constexpr unsigned int kHardTerminationPauseMs = 100;

std::atomic<uint64_t> lastThreadID{0};
// 0 until the thread asks for its id, or until its entry routine installs the
// id its creator reserved for it.
thread_local uint64_t currentThreadID = 0;

uint64_t reserveThreadID() {
    return lastThreadID.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Handed from the creator to the new thread. The thread must not touch its
// context before the creator has finished writing it (an auto-delete object
// may be gone as soon as the thread has run), so the thread first waits at a
// gate the creator opens. Creator and thread each hold a reference; the last
// one frees the record, so neither touches freed memory at the gate.
struct StartRecord {
    KELVANE_DECLARE_XALLOC

    xThreadContext* context;
    xThreadFunction function;
    void* data;
    uint64_t threadID;

    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    std::atomic<int> references{2};

    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(gateLock);
        gateOpen = true;
        gateOpened.notify_one();
    }
    void waitAtGate() {
        std::unique_lock<std::mutex> guard(gateLock);
        gateOpened.wait(guard, [this] { return gateOpen; });
    }
};

void* threadEntry(void* argument) {
    StartRecord* start = static_cast<StartRecord*>(argument);
    currentThreadID = start->threadID;
    start->waitAtGate();
    xThreadContext* context = start->context;
    xThreadFunction const function = start->function;
    void* const data = start->data;
    // The record goes before the work runs: once the function has said it is
    // done, its owner may delete the thread object, change the memory hooks
    // or shut the library down, and nothing may reach the allocator after that.
    start->release();
    while (context->flags.load(std::memory_order_acquire) & kThreadSuspendedBit)
        xThreadSleepCurrentThread(kSuspendedPollMs);
    // The function's own end step clears the running bit; the context may be
    // gone once it has returned.
    bool const result = function(data);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// Applies a level to the attributes; levels that set nothing leave them alone.
void applyPriority(pthread_attr_t& attributes, xThreadPriority level) {
    int policy = 0;
    if (pthread_attr_getschedpolicy(&attributes, &policy) != 0)
        return;
    int priority = 0;
    if (!xThreadSchedulingPriority(level, sched_get_priority_min(policy), sched_get_priority_max(policy),
                                   priority))
        return;
    sched_param parameter{};
    parameter.sched_priority = priority;
    pthread_attr_setschedparam(&attributes, &parameter);
}

}  // namespace

bool xThreadSchedulingPriority(xThreadPriority level, int minPriority, int maxPriority, int& priority) {
    int const span = maxPriority - minPriority;
    switch (level) {
    case kThreadPriorityLowest: priority = minPriority; return true;
    case kThreadPriorityLow: priority = minPriority + span / 3; return true;
    case kThreadPriorityHigh: priority = minPriority + 2 * span / 3; return true;
    case kThreadPriorityHighest: priority = maxPriority; return true;
    default: return false;
    }
}

bool xThreadOpen(xThreadContext& context, xThreadFunction function, void* data, xThreadPriority level,
                 uint32_t flags, size_t stackSize) {
    if (!function || context.handle)
        return false;

    // The OS layer never throws: no memory is a failed start.
    void* memory = xnew(sizeof(StartRecord));
    if (!memory)
        return false;
    StartRecord* start = new (memory) StartRecord;
    start->context = &context;
    start->function = function;
    start->data = data;
    start->threadID = reserveThreadID();

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize)
        pthread_attr_setstacksize(&attributes, stackSize);
    if (level != kThreadPriorityNormal)
        applyPriority(attributes, level);

    // Everything the owner may read is in place before the thread can run.
    context.flags.store(flags | kThreadRunningBit, std::memory_order_release);
    context.priority = level;
    context.threadID = start->threadID;
    pthread_t handle = 0;
    bool const created = pthread_create(&handle, &attributes, threadEntry, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        context.flags.store(0, std::memory_order_relaxed);
        context.priority = static_cast<xThreadPriority>(0);
        context.threadID = 0;
        delete start;
        return false;
    }
    context.handle = handle;
    start->openGate();
    start->release();
    return true;
}

bool xThreadIsValid(const xThreadContext& context) { return context.handle != 0; }

bool xThreadClose(xThreadContext& context) {
    if (!context.handle)
        return false;
    context.handle = 0;
    context.threadID = 0;
    context.flags.store(0, std::memory_order_relaxed);
    return true;
}

bool xThreadResume(xThreadContext& context) {
    if (!context.handle)
        return false;
    uint32_t const before = context.flags.fetch_and(~uint32_t(kThreadSuspendedBit), std::memory_order_acq_rel);
    return (before & kThreadSuspendedBit) != 0;
}

bool xThreadSuspend(xThreadContext&) { return false; }
bool xThreadSetPriority(xThreadContext&, xThreadPriority) { return false; }
bool xThreadTerminate(uint64_t) { return false; }
bool xThreadTerminate(const xThreadContext&) { return false; }

void xThreadSleepCurrentThread(unsigned int ms) {
    if (ms == 0)
        return;
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// This platform keeps no text for the last OS error.
bool xGetLastOSErrorString(CXTString<char>&) { return false; }

uint64_t xThreadGetCurrentID() { return CXThread::GetCurrentThreadID(); }

uint64_t CXThread::GetCurrentThreadID() {
    if (currentThreadID == 0)
        currentThreadID = reserveThreadID();
    return currentThreadID;
}

// ---------------------------------------------------------------- CXThread

KELVANE_IMPLEMENT_RUNTIME_CREATE(CXThread, CXObject, 1)

CXThread::CXThread(bool keepObject)
    : section_(new CXCriticalSection), flags_(keepObject ? 0u : uint32_t(kAutoDelete)) {}

CXThread::CXThread(xThreadFunction function, void* data)
    : function_(function), userData_(data), section_(new CXCriticalSection) {}

CXThread::~CXThread() {
    xThreadClose(context_);
    delete section_;
}

bool CXThread::Start() { return true; }
void CXThread::Finish() {}
bool CXThread::Run() { return false; }

void CXThread::SetFlag(ThreadFlags flag, bool value) {
    CXSingleLock lock(section_, true);
    if (value)
        flags_.fetch_or(flag, std::memory_order_relaxed);
    else
        flags_.fetch_and(~uint32_t(flag), std::memory_order_relaxed);
}

bool CXThread::IsFlagSet(ThreadFlags flag) {
    CXSingleLock lock(section_, true);
    return (flags_.load(std::memory_order_relaxed) & flag) != 0;
}

bool CXThread::AutoDelete() {
    if (!IsFlagSet(kAutoDelete))
        return false;
    delete this;
    return true;
}

void CXThread::Lock(bool lock) {
    if (lock)
        section_->Lock();
    else
        section_->Unlock();
}

bool CXThread::StaticThreadCallback(void* object) {
    CXThread* thread = static_cast<CXThread*>(object);
    bool result = false;
    try {
        if (thread->function_) {
            result = thread->function_(thread->userData_);
        } else if (thread->Start()) {
            result = thread->Run();
            thread->Finish();
        } else {
            thread->Finish();
        }
    } catch (...) {
        result = false;
    }
    XDeleteThreadException();

    // The section is held from reading the flags to the end: an owner that
    // polls IsTerminated sees the flag only once this thread is done with the
    // object, and may then delete it. Nothing here touches the object after
    // the section is released, unless it is ours to delete.
    CXCriticalSection* section = thread->section_;
    section->Lock();
    uint32_t const flags = thread->flags_.fetch_or(kTerminated, std::memory_order_acq_rel);
    thread->context_.flags.fetch_and(~uint32_t(kThreadRunningBit), std::memory_order_acq_rel);
    section->Unlock();
    if (flags & kAutoDelete)
        delete thread;
    return result;
}

CXThread* CXThread::StartThread(CXThread* thread, void* data, bool setData, xThreadPriority level,
                                uint32_t flags, size_t stackSize) {
    bool started = false;
    if (thread) {
        try {
            if (setData)
                thread->userData_ = data;
            thread->SetAutoDelete((flags & kThreadKeepObject) == 0);
            started = xThreadOpen(thread->context_, StaticThreadCallback, thread, level, flags, stackSize);
        } catch (...) {
            started = false;
        }
    }
    XDeleteThreadException();
    if (!started) {
        delete thread;
        return nullptr;
    }
    return thread;
}

CXThread* CXThread::BeginThread(xThreadFunction function, void* data, xThreadPriority level, uint32_t flags,
                                size_t stackSize) {
    CXThread* thread = nullptr;
    try {
        thread = new CXThread(function, data);
    } catch (...) {
        thread = nullptr;
    }
    return StartThread(thread, data, false, level, flags, stackSize);
}

CXThread* CXThread::BeginThread(const CXRuntimeClass* threadClass, void* data, xThreadPriority level,
                                uint32_t flags, size_t stackSize) {
    // Only a thread class may be started: anything else created by name would
    // be run through the wrong object layout.
    if (!threadClass || !threadClass->IsDerivedFrom(GetThisRuntimeClassDescriptor())) {
        XDeleteThreadException();
        return nullptr;
    }
    CXObject* object = threadClass->CreateObject();
    return StartThread(static_cast<CXThread*>(object), data, true, level, flags, stackSize);
}

// ----------------------------------------------------------- CCustomThread

namespace {

// The set of custom thread objects and its lock. Created at load time,
// destroyed at exit.
CXCriticalSection appThreadLock;
CHashTable<CCustomThread*> appThread;

}  // namespace

std::atomic<bool> CCustomThread::stopThreads{false};

KELVANE_IMPLEMENT_RUNTIME_CREATE(CCustomThread, CXThread, 1)

CCustomThread::CCustomThread() : CXThread(true) {
    CXSingleLock lock(&appThreadLock, true);
    appThread.Insert(this);
}

CCustomThread::~CCustomThread() {
    CXSingleLock lock(&appThreadLock, true);
    appThread.Remove(this);
}

bool CCustomThread::MustTerminate() const {
    return stopThreads.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
}

void CCustomThread::StopThread() {
    CXSingleLock lock(&appThreadLock, true);
    stop_.store(true, std::memory_order_release);
}

void CCustomThread::SetThreadName(uint64_t, const char*) {}
void CCustomThread::SetThreadName(const char*) {}

unsigned int CCustomThread::GetRunningThreadCount() {
    CXSingleLock lock(&appThreadLock, true);
    return appThread.GetCount();
}

bool CCustomThread::ThreadsMustTerminate() { return stopThreads.load(std::memory_order_acquire); }

void CCustomThread::AskForThreadsEnd(bool resume) {
    stopThreads.store(true, std::memory_order_release);
    CXSingleLock lock(&appThreadLock, true);
    for (unsigned int pos = appThread.GetFirstPos(); pos != kHashNoPosition;) {
        CCustomThread* thread = nullptr;
        appThread.GetNext(pos, thread);
        // A worker that was never started has no id yet: 0 would mark the
        // calling thread instead.
        if (uint64_t const id = thread->GetThreadID())
            SetCancelThread(true, id);
        thread->StopThread();
        if (resume)
            thread->ResumeThread();
    }
}

void CCustomThread::WaitEndOfThreads(bool keepStopped) {
    bool expected = false;
    if (!stopThreads.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return;  // an end is already being awaited
    AskForThreadsEnd(true);
    while (GetRunningThreadCount() != 0)
        xThreadSleepCurrentThread(kWaitEndPollMs);
    if (!keepStopped)
        stopThreads.store(false, std::memory_order_release);
}

bool CCustomThread::HardThreadsTermination() {
    CXSingleLock lock(&appThreadLock, true);
    if (appThread.GetCount() == 0)
        return false;
    bool terminated = false;
    CXArray<uint64_t, uint64_t> children;
    for (unsigned int pos = appThread.GetFirstPos(); pos != kHashNoPosition;) {
        CCustomThread* thread = nullptr;
        appThread.GetNext(pos, thread);
        thread->SuspendThread();
        GetChildThreads(thread->GetThreadID(), children);
        terminated |= xThreadTerminate(thread->context_);
        for (int i = 0; i < children.GetSize(); ++i) {
            terminated |= xThreadTerminate(children[i]);
            DetachThread(children[i]);
        }
        xThreadSleepCurrentThread(kHardTerminationPauseMs);
    }
    appThread.Clear();
    return terminated;
}

}  // namespace kelvane
