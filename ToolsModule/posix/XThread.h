// The threading layer of the system: the thin OS layer over POSIX threads
// (xThread* functions, the only code that names pthreads for threads), the
// thread object CXThread on which long operations, socket listeners and
// texture loaders run, and CCustomThread, whose objects sit in one
// process-wide set so that all of them can be asked to stop and waited for.
//
// Cancellation is cooperative: a thread is never killed. Work loops poll
// their own flags (ShouldCancel, MustTerminate) or the thread registry
// (ShouldCancelThread) and return.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

// Scheduling levels of a new thread. Levels outside 1..5 behave like normal,
// which sets no priority at all.
enum xThreadPriority : int32_t {
    kThreadPriorityLowest = 1,   // the scheduling policy's minimum
    kThreadPriorityLow = 2,
    kThreadPriorityNormal = 3,   // the scheduler's default
    kThreadPriorityHigh = 4,
    kThreadPriorityHighest = 5,  // the policy's maximum
};

// Flags given when a thread starts; they are kept in its context's flag word.
enum xThreadStartFlags : uint32_t {
    kThreadStartSuspended = 0x1,  // the thread waits for xThreadResume before its function runs
    kThreadKeepObject = 0x2,      // CXThread::BeginThread: the object outlives its thread
};

// Bits of the context's flag word that the layer itself reads.
enum xThreadContextFlags : uint32_t {
    kThreadSuspendedBit = 0x1,  // the new thread polls it (10 ms) before running its function
    kThreadRunningBit = 0x100,  // set at creation, cleared when the function has ended
};

using xThreadFunction = bool (*)(void* data);

// One OS thread as its owner sees it. The flag word is shared with the
// thread itself, which polls it, so it is atomic.
struct KELVANE_API xThreadContext {
    pthread_t handle = 0;  // 0 while no thread is attached
    std::atomic<uint32_t> flags{0};
    xThreadPriority priority = static_cast<xThreadPriority>(0);  // the level it was created with
    uint64_t threadID = 0;  // the thread's process-unique id, 0 until it is created
};

// Starts an OS thread running function(data), after waiting while the
// suspended bit is set. False for a null function, a context that already
// holds a thread, or when the thread cannot be created. Threads are created
// detached: the system never joins them, and a detached thread gives its
// resources back on its own when it ends.
KELVANE_API bool xThreadOpen(xThreadContext& context, xThreadFunction function, void* data,
                             xThreadPriority level, uint32_t flags, size_t stackSize);
KELVANE_API bool xThreadIsValid(const xThreadContext& context);
// Forgets the thread: handle, id and flags are cleared. False without a handle.
KELVANE_API bool xThreadClose(xThreadContext& context);
// Clears the suspended bit; true only when there is a handle and it was set.
KELVANE_API bool xThreadResume(xThreadContext& context);
// Not supported here: they do nothing and return false.
KELVANE_API bool xThreadSuspend(xThreadContext& context);
KELVANE_API bool xThreadSetPriority(xThreadContext& context, xThreadPriority level);
KELVANE_API bool xThreadTerminate(uint64_t threadID);
KELVANE_API bool xThreadTerminate(const xThreadContext& context);
// Sleeps ms milliseconds; a sleep cut short by a signal goes on for the rest.
KELVANE_API void xThreadSleepCurrentThread(unsigned int ms);
// The calling thread's process-unique id (see CXThread::GetCurrentThreadID).
KELVANE_API uint64_t xThreadGetCurrentID();
// The operating system keeps no error text here: false, the text untouched.
KELVANE_API bool xGetLastOSErrorString(CXTString<char>& text);
// The priority a level asks for within a policy's range [minPriority,
// maxPriority]; false for the levels that set none (normal and unknown ones).
KELVANE_API bool xThreadSchedulingPriority(xThreadPriority level, int minPriority, int maxPriority,
                                           int& priority);

class KELVANE_API CXThread : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CXThread)

    enum ThreadFlags : uint32_t {
        kAutoDelete = 0x1,   // the object deletes itself when its thread ends
        kCancel = 0x2,       // cancel requested by the owner
        kTerminated = 0x8,   // the thread has finished with the object
    };

    // Subclass thread: Start, Run and Finish do the work. Without keepObject
    // the object deletes itself when its thread ends.
    explicit CXThread(bool keepObject = false);
    // Function thread: function(data) does the work.
    CXThread(xThreadFunction function, void* data);
    // Forgets the OS thread; it is not stopped. An owner waits for
    // IsTerminated before it deletes an object whose thread ran.
    ~CXThread() override;

    CXThread(const CXThread&) = delete;
    CXThread& operator=(const CXThread&) = delete;

    // The work of a subclass thread: Run only when Start agreed, Finish after
    // both (but not after an exception).
    virtual bool Start();
    virtual void Finish();
    virtual bool Run();

    void SetFlag(ThreadFlags flag, bool value);
    bool IsFlagSet(ThreadFlags flag);
    void SetAutoDelete(bool autoDelete) { SetFlag(kAutoDelete, autoDelete); }
    // Deletes the object when it is auto-delete; true when it did.
    bool AutoDelete();
    void SetCancel() { SetFlag(kCancel, true); }
    bool ShouldCancel() { return IsFlagSet(kCancel); }
    bool IsTerminated() { return IsFlagSet(kTerminated); }
    // Takes (true) or releases (false) the object's own section.
    void Lock(bool lock);

    void* GetUserThreadData() const { return userData_; }
    pthread_t GetThreadHandle() const { return context_.handle; }
    uint64_t GetThreadID() const { return context_.threadID; }
    xThreadPriority GetThreadPriority() const { return context_.priority; }
    bool IsValidThread() const { return xThreadIsValid(context_); }

    bool ResumeThread() { return xThreadResume(context_); }
    // Not supported here: false.
    bool SuspendThread() { return xThreadSuspend(context_); }
    bool SetThreadPriority(xThreadPriority level) { return xThreadSetPriority(context_, level); }

    static void SleepCurrentThread(unsigned int ms) { xThreadSleepCurrentThread(ms); }
    // A process-unique id of the calling thread, never 0. Ids come from a
    // counter rather than the kernel, whose thread ids are reused: a mark left
    // for a finished thread must never pass to a new one.
    static uint64_t GetCurrentThreadID();

    // Creates a function thread and starts it. Null when it cannot start;
    // nothing is thrown. Without kThreadKeepObject and kThreadStartSuspended
    // the object may be gone by the time this returns.
    static CXThread* BeginThread(xThreadFunction function, void* data,
                                 xThreadPriority level = kThreadPriorityNormal, uint32_t flags = 0,
                                 size_t stackSize = 0);
    // The same for an object of a thread class created by its runtime class;
    // null when the class is not a CXThread.
    static CXThread* BeginThread(const CXRuntimeClass* threadClass, void* data,
                                 xThreadPriority level = kThreadPriorityNormal, uint32_t flags = 0,
                                 size_t stackSize = 0);
    // What every thread object runs on its OS thread: the work, then the end
    // protocol (terminated flag, then self-deletion or release to the owner).
    // An exception escaping the work ends it with the result false.
    static bool StaticThreadCallback(void* thread);

protected:
    xThreadContext context_;

private:
    static CXThread* StartThread(CXThread* thread, void* data, bool setData, xThreadPriority level,
                                 uint32_t flags, size_t stackSize);

    xThreadFunction function_ = nullptr;
    void* userData_ = nullptr;
    CXCriticalSection* section_ = nullptr;
    std::atomic<uint32_t> flags_{0};  // written under section_; atomic for the readers' sake
};

// A worker in the process-wide set of custom threads: all of them can be
// asked to stop, waited for, or abandoned together.
class KELVANE_API CCustomThread : public CXThread {
    KELVANE_DECLARE_RUNTIME_CREATE(CCustomThread)

    // Registers the object in the set; not auto-delete until BeginThread says so.
    CCustomThread();
    // Removes the object from the set.
    ~CCustomThread() override;

    // Whether this worker must stop: all workers were asked to, or this one.
    bool MustTerminate() const;
    void StopThread();

    // Thread names are not supported here; these do nothing.
    static void SetThreadName(uint64_t threadID, const char* name);
    static void SetThreadName(const char* name);

    // How many custom thread objects exist.
    static unsigned int GetRunningThreadCount();
    static bool ThreadsMustTerminate();
    // Asks every registered worker to stop: the global stop flag, its own
    // stop flag and a cancel mark in the thread registry; with resume, a
    // suspended worker is let go so that it can notice.
    static void AskForThreadsEnd(bool resume);
    // Asks all workers to stop and waits (polling every 10 ms, no time-out)
    // until every custom thread object is gone. Returns at once when a stop
    // is already under way. Without keepStopped the stop flag is cleared
    // again at the end.
    static void WaitEndOfThreads(bool keepStopped);
    // Last resort: the workers cannot be killed here, so their child threads
    // are detached from the registry, the set is emptied and false returned;
    // the workers go on until they notice their stop flags.
    static bool HardThreadsTermination();

private:
    std::atomic<bool> stop_{false};
    static std::atomic<bool> stopThreads;
};

}  // namespace kelvane
