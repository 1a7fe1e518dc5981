/*
 * Tests a thread class, its OS layer and a worker class with stop flags, partly on real threads
 * and partly by running the work directly. Where a thread reports back, it does so through atomics
 * on the test's stack, which the test polls with waitUntil and which have to outlive their use by
 * the thread. A thread begun without the keep flag deletes its own object, so its pointer must not
 * be used afterwards; with the flag, the test deletes the object after the thread has terminated.
 * The worker tests share a process-wide stop flag and a set of live objects, which makes their
 * order matter.
 */
#include "ToolsModule/posix/XThread.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "WaitUntil.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

namespace {


// OS threads of this process.
int countOsThreads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        // The kernel lists one directory per thread here; the dot test drops the entries . and ..,
        // and a task directory that cannot be opened counts as 0.
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Mapped memory of this process in MiB: a finished thread that nobody joins
// or detaches keeps its stack mapped.
long mappedMiB() {
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    // The first field of statm is the total mapped size in pages. With 4096-byte pages, 25600
    // pages give 25600 * 4 / 1024 = 100 MiB; an unreadable file gives 0.
    return pages * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

bool setFlagAndSucceed(void* data) {
    static_cast<std::atomic<bool>*>(data)->store(true);
    return true;
}

bool recordOwnId(void* data) {
    static_cast<std::atomic<uint64_t>*>(data)->store(CXThread::GetCurrentThreadID());
    return true;
}

bool throwInvalidArg(void*) { XThrow<CXInvalidArgException>(); }

}  // namespace

// What a subclass thread did, for the tests to read back.
struct ProbeLog {
    std::atomic<bool> startAnswer{true};
    std::atomic<bool> throwInRun{false};
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    std::atomic<int> finished{0};
    std::atomic<int> destroyed{0};
};

// A thread class creatable by name; its user data is a ProbeLog.
class ProbeThread : public CXThread {
    KELVANE_DECLARE_RUNTIME_CREATE(ProbeThread)

    ProbeThread() = default;
    // A kept object with its own log, for running the work on the test's thread.
    explicit ProbeThread(ProbeLog* log) : CXThread(true), log_(log) {}
    // The derived part is destroyed before the base, so the user data that log() may need is still
    // there. This count is also the object's last write to the log.
    ~ProbeThread() override { log()->destroyed++; }
    bool Start() override {
        log()->started++;
        return log()->startAnswer.load();
    }
    bool Run() override {
        log()->ran++;
        if (log()->throwInRun.load())
            XThrow<CXInvalidArgException>();
        return true;
    }
    void Finish() override { log()->finished++; }

private:
    // An object created by class gets no log in its constructor and finds it in the user data
    // handed to BeginThread; one built with a log uses that.
    ProbeLog* log() { return log_ ? log_ : static_cast<ProbeLog*>(GetUserThreadData()); }
    ProbeLog* log_ = nullptr;
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(ProbeThread, CXThread, 1)

// A custom worker that polls its stop flags, as real workers do.
class PollingWorker : public CCustomThread {
    KELVANE_DECLARE_RUNTIME_CREATE(PollingWorker)

    bool Run() override {
        // May be null: the hard termination test passes no user data, and the worker then only
        // waits for its stop flag.
        auto* cancelSeen = static_cast<std::atomic<int>*>(GetUserThreadData());
        while (!MustTerminate())
            SleepCurrentThread(2);
        // The registry mark follows the global stop flag closely, not at once.
        if (cancelSeen && waitUntil([] { return ShouldCancelThread(0); }))
            (*cancelSeen)++;
        return true;
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(PollingWorker, CCustomThread, 1)

namespace {

TEST(ThreadIdTest, IdsAreStablePerThreadAndNeverReused) {
    const uint64_t mine = CXThread::GetCurrentThreadID();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(CXThread::GetCurrentThreadID(), mine);

    // Threads run one after another, so the kernel may well reuse its ids;
    // ours must still all differ.
    std::set<uint64_t> seen{mine};
    for (int i = 0; i < 8; ++i) {
        uint64_t first = 0, second = 0;
        std::thread worker([&] {
            first = CXThread::GetCurrentThreadID();
            second = CXThread::GetCurrentThreadID();
        });
        worker.join();
        EXPECT_EQ(first, second);
        // The set starts with the test's own id, so a repeat of that one fails the insertion as
        // well as a repeat among the eight workers.
        EXPECT_TRUE(seen.insert(first).second) << "id " << first << " handed out twice";
    }
}

TEST(ThreadIdTest, StartedThreadKnowsTheIdItsObjectReports) {
    std::atomic<uint64_t> seen{0};
    CXThread* thread = CXThread::BeginThread(recordOwnId, &seen, kThreadPriorityNormal, kThreadKeepObject);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return thread->IsTerminated(); }));
    EXPECT_NE(thread->GetThreadID(), 0u);
    EXPECT_EQ(seen.load(), thread->GetThreadID());
    EXPECT_NE(seen.load(), CXThread::GetCurrentThreadID());
    delete thread;
}

TEST(ThreadOsLayerTest, OpenRefusesNullFunctionAndBusyContext) {
    xThreadContext context;
    EXPECT_FALSE(xThreadOpen(context, nullptr, nullptr, kThreadPriorityNormal, 0, 0));
    EXPECT_FALSE(xThreadIsValid(context));

    std::atomic<bool> ran{false};
    // Suspended, so that the flags and the refusal of a second open are checked while the context
    // is known to hold an unfinished thread.
    ASSERT_TRUE(xThreadOpen(context, setFlagAndSucceed, &ran, kThreadPriorityLowest, kThreadStartSuspended, 0));
    EXPECT_TRUE(xThreadIsValid(context));
    EXPECT_EQ(context.priority, kThreadPriorityLowest);
    EXPECT_TRUE(context.flags.load() & kThreadRunningBit);
    EXPECT_FALSE(xThreadOpen(context, setFlagAndSucceed, &ran, kThreadPriorityNormal, 0, 0));

    EXPECT_TRUE(xThreadResume(context));
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_TRUE(xThreadClose(context));
    EXPECT_FALSE(xThreadClose(context));
    EXPECT_FALSE(xThreadResume(context));
}

TEST(ThreadOsLayerTest, UnsupportedOperationsReportFalse) {
    xThreadContext context;
    EXPECT_FALSE(xThreadSuspend(context));
    EXPECT_FALSE(xThreadSetPriority(context, kThreadPriorityHigh));
    EXPECT_FALSE(xThreadTerminate(uint64_t{1}));
    EXPECT_FALSE(xThreadTerminate(context));
    // Text that is not empty shows that a failed call leaves its argument alone; an empty one
    // could not be told from a cleared one.
    CXTString<char> text("kept");
    EXPECT_FALSE(xGetLastOSErrorString(text));
    EXPECT_EQ(text, "kept");
}

TEST(ThreadOsLayerTest, LevelsMapOntoThePolicyRange) {
    // The expected values match thirds of the range 15 to 47, rounded down: 15 + 32 / 3 = 25 for
    // low and 15 + 64 / 3 = 36 for high. Normal and the values 0 and 9 set nothing, so their
    // priority is not compared.
    struct {
        xThreadPriority level;
        bool sets;
        int priority;
    } const rows[] = {
        {kThreadPriorityLowest, true, 15},  {kThreadPriorityLow, true, 25},
        {kThreadPriorityNormal, false, 0},  {kThreadPriorityHigh, true, 36},
        {kThreadPriorityHighest, true, 47}, {static_cast<xThreadPriority>(0), false, 0},
        {static_cast<xThreadPriority>(9), false, 0},
    };
    for (const auto& row : rows) {
        int priority = 0;
        EXPECT_EQ(xThreadSchedulingPriority(row.level, 15, 47, priority), row.sets) << row.level;
        if (row.sets) {
            EXPECT_EQ(priority, row.priority) << row.level;
        }
    }
}

TEST(ThreadOsLayerTest, SleepWaitsAtLeastTheTimeAsked) {
    auto const before = std::chrono::steady_clock::now();
    xThreadSleepCurrentThread(0);
    xThreadSleepCurrentThread(120);
    auto const elapsed = std::chrono::steady_clock::now() - before;
    // The cast drops fractions, so 119.9 ms would count as 119 and fail. There is no upper limit,
    // as the scheduler may wake a thread late.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 120);
}

TEST(CXThreadTest, AutoDeleteObjectDeletesItselfWhenDone) {
    ProbeLog log;
    CXThread* thread = CXThread::BeginThread(ProbeThread::GetThisRuntimeClassDescriptor(), &log);
    ASSERT_NE(thread, nullptr);
    // The object may already be gone here, so the test reads the log and not the pointer.
    // Destruction comes after Start, Run and Finish, which makes their counts final once it is
    // seen.
    ASSERT_TRUE(waitUntil([&] { return log.destroyed.load() == 1; }));
    EXPECT_EQ(log.started.load(), 1);
    EXPECT_EQ(log.ran.load(), 1);
    EXPECT_EQ(log.finished.load(), 1);
}

TEST(CXThreadTest, KeptObjectIsTerminatedForItsOwner) {
    std::atomic<bool> ran{false};
    CXThread* thread = CXThread::BeginThread(setFlagAndSucceed, &ran, kThreadPriorityNormal, kThreadKeepObject);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return thread->IsTerminated(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(thread->IsFlagSet(CXThread::kAutoDelete));
    EXPECT_FALSE(thread->AutoDelete());
    EXPECT_TRUE(thread->IsValidThread());
    delete thread;
}

// The host's memory hooks, noting any release the watched thread makes after
// its object has reported the thread's end: from then on the owner may
// delete the object, change the hooks or shut the library down.
struct LateReleaseWatch {
    // Static because the hooks are plain function pointers and get no object to work on.
    static inline std::atomic<CXThread*> watched{nullptr};
    static inline std::atomic<uint64_t> worker{0};
    static inline std::atomic<int> late{0};
    // Holds the worker inside Work until the test has set watched; otherwise the thread could end
    // unobserved.
    std::atomic<bool> go{false};
    std::atomic<bool> exited{false};

    static void* Allocate(uint64_t size, uint64_t kind) {
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* pointer, uint64_t size) { return std::realloc(pointer, size); }
    static void Release(void* pointer, uint64_t) {
        CXThread* const thread = watched.load();
        // Counts a release only when it comes from the worker itself and its object already says
        // terminated; the test's own releases and those made before the end pass uncounted.
        if (thread && CXThread::GetCurrentThreadID() == worker.load() && thread->IsTerminated())
            late.fetch_add(1);
        std::free(pointer);
    }
    // Raises exited when the OS thread ends, after its entry routine has returned.
    struct ExitSignal {
        std::atomic<bool>* flag;
        ~ExitSignal() { flag->store(true); }
    };
    static bool Work(void* data) {
        LateReleaseWatch* const self = static_cast<LateReleaseWatch*>(data);
        worker.store(CXThread::GetCurrentThreadID());
        // Constructed on the worker when control first gets here, and destroyed when that thread
        // exits, after Work has returned.
        thread_local ExitSignal signal{&self->exited};
        while (!self->go.load())
            std::this_thread::yield();
        return true;
    }
};

TEST(CXThreadTest, ThreadReleasesNothingOnceItsObjectReportsTheEnd) {
    LateReleaseWatch watch;
    LateReleaseWatch::late = 0;
    memoryCallbackNotify = {&LateReleaseWatch::Allocate, &LateReleaseWatch::Reallocate, &LateReleaseWatch::Release};
    CXThread* thread = CXThread::BeginThread(&LateReleaseWatch::Work, &watch, kThreadPriorityNormal, kThreadKeepObject);
    ASSERT_NE(thread, nullptr);
    LateReleaseWatch::watched = thread;
    watch.go = true;
    // Waits for the OS thread's exit rather than for IsTerminated: the releases looked for would
    // fall between the two.
    EXPECT_TRUE(waitUntil([&] { return watch.exited.load(); }));
    // Unwatched before the hooks go and the object is deleted, so no hook can follow a pointer to
    // a deleted object.
    LateReleaseWatch::watched = nullptr;
    memoryCallbackNotify = {nullptr, nullptr, nullptr};
    EXPECT_TRUE(thread->IsTerminated());
    EXPECT_EQ(LateReleaseWatch::late.load(), 0);
    delete thread;
}

TEST(CXThreadTest, SuspendedThreadWaitsForResume) {
    std::atomic<bool> ran{false};
    CXThread* thread = CXThread::BeginThread(setFlagAndSucceed, &ran, kThreadPriorityNormal,
                                             kThreadStartSuspended | kThreadKeepObject);
    ASSERT_NE(thread, nullptr);
    xThreadSleepCurrentThread(60);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(thread->IsTerminated());
    EXPECT_TRUE(thread->ResumeThread());
    ASSERT_TRUE(waitUntil([&] { return thread->IsTerminated(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(thread->ResumeThread());  // no longer suspended
    delete thread;
}

TEST(CXThreadTest, CancelFlagIsSetAndReadBack) {
    CXThread thread(true);
    EXPECT_FALSE(thread.ShouldCancel());
    thread.SetCancel();
    EXPECT_TRUE(thread.ShouldCancel());
    EXPECT_FALSE(thread.IsTerminated());
    EXPECT_FALSE(thread.IsValidThread());
}

TEST(CXThreadTest, WorkOutcomeDecidesTheResult) {
    struct {
        bool startAnswer;
        bool throwInRun;
        bool result;
        int ran;
        int finished;
    } const rows[] = {
        {true, false, true, 1, 1},   // Start, Run, Finish
        {false, false, false, 0, 1}, // a refused Start still finishes
        {true, true, false, 1, 0},   // an exception ends the work at once
    };
    for (const auto& row : rows) {
        // Declared before the thread object and so destroyed after it: the probe's destructor
        // still counts in the log.
        ProbeLog log;
        log.startAnswer = row.startAnswer;
        log.throwInRun = row.throwInRun;
        ProbeThread thread(&log);
        EXPECT_EQ(CXThread::StaticThreadCallback(&thread), row.result);
        EXPECT_EQ(log.ran.load(), row.ran);
        EXPECT_EQ(log.finished.load(), row.finished);
        EXPECT_TRUE(thread.IsTerminated());
    }
}

TEST(CXThreadTest, ExceptionInAFunctionThreadGivesFalse) {
    CXThread thread(throwInvalidArg, nullptr);
    // The callback has to catch the exception: one that leaves a thread's entry routine ends the
    // process.
    EXPECT_FALSE(CXThread::StaticThreadCallback(&thread));
    EXPECT_TRUE(thread.IsTerminated());
}

TEST(CXThreadTest, NullFunctionRunsTheDefaultWork) {
    // The cast picks the overload taking a function; a bare nullptr would also fit the one taking
    // a class.
    CXThread* thread = CXThread::BeginThread(xThreadFunction(nullptr), nullptr, kThreadPriorityNormal,
                                             kThreadKeepObject);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return thread->IsTerminated(); }));
    delete thread;
}

TEST(CXThreadTest, OnlyThreadClassesStartByClass) {
    EXPECT_EQ(CXThread::BeginThread(CXObject::GetThisRuntimeClassDescriptor(), nullptr), nullptr);
    EXPECT_EQ(CXThread::BeginThread(static_cast<const CXRuntimeClass*>(nullptr), nullptr), nullptr);
}

TEST(CXThreadTest, ThousandShortThreadsLeaveNoOsThreadBehind) {
    // Each new thread may get a malloc arena of its own (64 MiB mapped each);
    // under load many run at once. Cap the arenas so only stacks show.
    mallopt(M_ARENA_MAX, 2);
    int const before = countOsThreads();
    long const mappedBefore = mappedMiB();
    constexpr int kThreads = 1000;
    std::atomic<int> done{0};
    auto work = [](void* data) {
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
        return true;
    };
    for (int i = 0; i < kThreads; ++i)
        ASSERT_NE(CXThread::BeginThread(work, &done), nullptr);
    ASSERT_TRUE(waitUntil([&] { return done.load() == kThreads; }));
    // A finished thread is gone once its entry routine has returned.
    EXPECT_TRUE(waitUntil([&] { return countOsThreads() <= before; }))
        << countOsThreads() << " OS threads, " << before << " before";
    // A thousand default stacks left behind would be gigabytes.
    EXPECT_LT(mappedMiB() - mappedBefore, 512) << mappedBefore << " MiB before";
}

TEST(CCustomThreadTest, WaitEndOfThreadsReturnsOnceWorkersAreGone) {
    std::atomic<int> cancelSeen{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(CXThread::BeginThread(PollingWorker::GetThisRuntimeClassDescriptor(), &cancelSeen), nullptr);
    // Objects count from their construction, not from the moment they run, so the number is right
    // without waiting for the workers to start.
    EXPECT_EQ(CCustomThread::GetRunningThreadCount(), 3u);
    // Raises the common stop flag, waits for the three workers to go and, with false, lowers the
    // flag again. Later tests need it down, since a raised flag ends a new polling worker at once.
    CCustomThread::WaitEndOfThreads(false);
    EXPECT_EQ(CCustomThread::GetRunningThreadCount(), 0u);
    EXPECT_FALSE(CCustomThread::ThreadsMustTerminate());
    // Each worker was also marked cancelled in the thread registry.
    EXPECT_EQ(cancelSeen.load(), 3);
}



TEST(CCustomThreadTest, StopThreadStopsOnlyThatWorker) {
    CCustomThread first, second;
    first.StopThread();
    EXPECT_TRUE(first.MustTerminate());
    EXPECT_FALSE(second.MustTerminate());
    EXPECT_EQ(CCustomThread::GetRunningThreadCount(), 2u);
}

TEST(CCustomThreadTest, HardTerminationDetachesChildrenAndEmptiesTheSet) {
    CXThread* worker = CXThread::BeginThread(PollingWorker::GetThisRuntimeClassDescriptor(), nullptr,
                                             kThreadPriorityNormal, kThreadKeepObject);
    ASSERT_NE(worker, nullptr);
    uint64_t const child = uint64_t(1) << 50;
    AttachThread(child, worker->GetThreadID());
    EXPECT_FALSE(CCustomThread::HardThreadsTermination());
    EXPECT_EQ(CCustomThread::GetRunningThreadCount(), 0u);
    CXArray<uint64_t, uint64_t> children;
    EXPECT_EQ(GetChildThreads(worker->GetThreadID(), children), 0u);
    // The worker itself goes on until it notices its stop flag.
    EXPECT_FALSE(worker->IsTerminated());
    // The worker is already out of the set, so it is stopped through its own flag. It must have
    // ended before the delete, as Run still uses the object.
    static_cast<CCustomThread*>(worker)->StopThread();
    ASSERT_TRUE(waitUntil([&] { return worker->IsTerminated(); }));
    delete worker;
    EXPECT_FALSE(CCustomThread::HardThreadsTermination());
}

// The stop flag of all workers, once raised without WaitEndOfThreads, stays
// up for the life of the process: the tests that leave it up come last.
TEST(CCustomThreadTest, AskingAnUnstartedWorkerToEndMarksNoOtherThread) {
    CCustomThread idle;
    EXPECT_FALSE(idle.MustTerminate());
    CCustomThread::AskForThreadsEnd(false);
    EXPECT_TRUE(idle.MustTerminate());
    // Asked with 0, the registry answers for the calling thread, as PollingWorker also uses it.
    // The idle object has no thread to mark, and the mark must not land on the caller instead.
    EXPECT_FALSE(ShouldCancelThread(0));
}

TEST(CCustomThreadTest, KeepStoppedLeavesTheStopAndASecondWaitReturnsAtOnce) {
    CCustomThread::WaitEndOfThreads(true);
    EXPECT_TRUE(CCustomThread::ThreadsMustTerminate());
    // A registered object that never runs would hold a real wait forever.
    CCustomThread idle;
    EXPECT_TRUE(idle.MustTerminate());
    // The stop is still up from the first wait, so this call does not wait for the idle object,
    // which stays counted as 1.
    CCustomThread::WaitEndOfThreads(false);
    EXPECT_EQ(CCustomThread::GetRunningThreadCount(), 1u);
}

}  // namespace
}  // namespace kelvane
