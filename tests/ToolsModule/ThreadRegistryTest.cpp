/*
 * Checks the cancel and silent marks that a thread can carry, and the parent links through which a
 * mark on one thread also answers for the threads attached below it. Many cases use invented ids,
 * so no thread has to run for them; others start real threads to check what id 0 stands for. The
 * registry outlives a single test, so the fixture releases it after each one, and a test that
 * loops over both kinds of mark must not leave its first round behind for the second. The last two
 * tests cover the OpenMP thread count and the loop chunk size derived from it.
 */
#include "ToolsModule/ThreadRegistry.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <thread>

#include "ToolsModule/posix/XThread.h"

namespace kelvane {
namespace {

// Ids far above any the counter hands out in a test run.
constexpr uint64_t kParent = uint64_t(1) << 40;
constexpr uint64_t kChild = kParent + 1;
constexpr uint64_t kGrandChild = kParent + 2;
constexpr uint64_t kStranger = kParent + 3;

// The cancel and the silent sets behave alike; each test runs on both.
struct MarkKind {
    const char* name;
    // True marks the id and false takes its mark away; id 0 stands for the calling thread, as it
    // does for query.
    void (*set)(bool, uint64_t);
    bool (*query)(uint64_t);
};
const MarkKind kKinds[] = {{"cancel", SetCancelThread, ShouldCancelThread},
                           {"silent", SetSilentThread, IsSilentThread}};

class ThreadRegistryTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the marks and links of one test cannot change the
    // answers of the next.
    void TearDown() override { ReleaseThreadRegistry(); }
};

TEST_F(ThreadRegistryTest, NothingMarkedMeansNoAnswerOnAnyThread) {
    for (const MarkKind& kind : kKinds) {
        EXPECT_FALSE(kind.query(0)) << kind.name;
        // Starts as the opposite of the expected answer, so the check fails if the thread never
        // stored a result.
        bool onOther = true;
        std::thread([&] { onOther = kind.query(0); }).join();
        EXPECT_FALSE(onOther) << kind.name;
        kind.set(false, kStranger);  // creates the set, marks nothing
        EXPECT_FALSE(kind.query(0)) << kind.name;
    }
}

TEST_F(ThreadRegistryTest, ZeroMeansTheCallingThread) {
    for (const MarkKind& kind : kKinds) {
        kind.set(true, 0);
        EXPECT_TRUE(kind.query(CXThread::GetCurrentThreadID())) << kind.name;
        EXPECT_TRUE(kind.query(0)) << kind.name;
        bool onOther = true;
        std::thread([&] { onOther = kind.query(0); }).join();
        EXPECT_FALSE(onOther) << kind.name;
        // The mark was set through 0 and is cleared through the real id: both must reach the same
        // entry.
        kind.set(false, CXThread::GetCurrentThreadID());
        EXPECT_FALSE(kind.query(0)) << kind.name;
    }
}

TEST_F(ThreadRegistryTest, AncestorMarkReachesDescendantsUntilDetached) {
    for (const MarkKind& kind : kKinds) {
        AttachThread(kChild, kParent);
        AttachThread(kGrandChild, kChild);
        // Only the top of the chain is marked, so the grandchild's answer has to come over two
        // links.
        kind.set(true, kParent);
        EXPECT_TRUE(kind.query(kChild)) << kind.name;
        EXPECT_TRUE(kind.query(kGrandChild)) << kind.name;
        EXPECT_FALSE(kind.query(kStranger)) << kind.name;

        // Clearing a thread's own mark does not hide its ancestor's.
        kind.set(true, kChild);
        kind.set(false, kChild);
        EXPECT_TRUE(kind.query(kChild)) << kind.name;

        // One cut is enough for both threads, because the grandchild's way to the marked parent
        // led through the child.
        DetachThread(kChild);
        EXPECT_FALSE(kind.query(kChild)) << kind.name;
        EXPECT_FALSE(kind.query(kGrandChild)) << kind.name;
        // TearDown runs only once, after the loop, so the second kind needs its own clean start
        // here.
        ReleaseThreadRegistry();
    }
}

TEST_F(ThreadRegistryTest, ParentCycleEndsTheQuery) {
    AttachThread(kChild, kParent);
    AttachThread(kParent, kChild);
    SetCancelThread(true, kStranger);  // something is marked, so the walk runs
    EXPECT_FALSE(ShouldCancelThread(kChild));
    EXPECT_FALSE(ShouldCancelThread(kParent));
    // A mark inside the cycle must still be found from the other thread in it.
    SetCancelThread(true, kParent);
    EXPECT_TRUE(ShouldCancelThread(kChild));
}

TEST_F(ThreadRegistryTest, AttachingToItselfRecordsNothing) {
    AttachThread(kChild, kChild);
    CXArray<uint64_t, uint64_t> children;
    EXPECT_EQ(GetChildThreads(kChild, children), 0u);
    // A mark elsewhere makes the query walk the links; a thread recorded as its own parent would
    // be a cycle of one.
    SetCancelThread(true, kStranger);
    EXPECT_FALSE(ShouldCancelThread(kChild));
}

TEST_F(ThreadRegistryTest, ChildThreadsAreListedAfterEmptyingTheArray) {
    CXArray<uint64_t, uint64_t> children;
    // The leftover 99 shows that the array is emptied even when no child is found.
    children.Add(99);
    EXPECT_EQ(GetChildThreads(kParent, children), 0u);
    EXPECT_EQ(children.GetSize(), 0);

    AttachThread(kChild, kParent);
    AttachThread(kGrandChild, kParent);
    AttachThread(kStranger, kChild);
    AttachThread(kGrandChild, kParent);  // again: still one entry
    ASSERT_EQ(GetChildThreads(kParent, children), 2u);
    // The order of the children is left open, so the test asks only for two different entries,
    // both from the expected pair.
    EXPECT_NE(children[0], children[1]);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(children[i] == kChild || children[i] == kGrandChild);

    AttachThread(kGrandChild, kStranger);  // a new parent replaces the old one
    EXPECT_EQ(GetChildThreads(kParent, children), 1u);
}

TEST_F(ThreadRegistryTest, WorkerSeesItsParentsCancel) {
    // Taken outside the lambda, because inside it the same call would give the worker's own id.
    uint64_t const parent = CXThread::GetCurrentThreadID();
    std::atomic<bool> attached{false}, seenCancel{false}, seenAfterDetach{true};
    std::thread worker([&] {
        AttachThread(0, parent);
        attached = true;
        // Only the mark inherited from the parent ends this loop, since nobody marks the worker
        // itself.
        while (!ShouldCancelThread(0))
            xThreadSleepCurrentThread(1);
        seenCancel = true;
        DetachThread(0);
        seenAfterDetach = ShouldCancelThread(0);
    });
    while (!attached)
        xThreadSleepCurrentThread(1);
    SetCancelThread(true, 0);
    worker.join();
    EXPECT_TRUE(seenCancel);
    EXPECT_FALSE(seenAfterDetach);
    SetCancelThread(false, 0);
}

TEST_F(ThreadRegistryTest, ReleaseForgetsEveryMark) {
    AttachThread(kChild, kParent);
    SetCancelThread(true, kParent);
    SetSilentThread(true, kParent);
    ReleaseThreadRegistry();
    EXPECT_FALSE(ShouldCancelThread(kParent));
    EXPECT_FALSE(IsSilentThread(kParent));
    CXArray<uint64_t, uint64_t> children;
    EXPECT_EQ(GetChildThreads(kParent, children), 0u);
    DetachThread(kChild);  // no map: nothing happens
}

TEST(OmpThreadCountTest, SetCountIsBoundedByTheRuntime) {
    // Read before the first set, as the upper bound for the rows: 0 is raised to 1 and 1000 is cut
    // to this number. The last row leaves the count at the full number.
    int32_t const available = omp_get_max_threads();
    struct {
        uint32_t asked;
        int32_t expected;
    } const rows[] = {{0, 1}, {1, 1}, {1000, available}, {static_cast<uint32_t>(available), available}};
    for (const auto& row : rows) {
        EXPECT_EQ(OMPSetMaxThreadCount(row.asked), row.expected) << row.asked;
        EXPECT_EQ(OMPGetMaxThreadCount(), row.expected) << row.asked;
    }
}

TEST(OmpThreadCountTest, ChunkSizeGivesEachThreadAboutTwentyFourChunks) {
    int32_t const saved = ompMaxThreadCount.load();
    // Four threads with 24 chunks each make 96 chunks. The division rounds down but never below 1:
    // 191 / 96 gives 1, 192 / 96 gives 2 and 1000 / 96 gives 10.
    ompMaxThreadCount = 4;
    struct {
        uint32_t iterations;
        uint32_t chunk;
    } const rows[] = {{0, 1}, {90, 1}, {95, 1}, {96, 1}, {100, 1}, {191, 1}, {192, 2}, {1000, 10}};
    for (const auto& row : rows)
        EXPECT_EQ(OMPGetScheduleChunkSize(row.iterations), row.chunk) << row.iterations;
    ompMaxThreadCount = 0;  // never set: treated as one thread, not a division by zero
    EXPECT_EQ(OMPGetScheduleChunkSize(48), 2u);
    // The count is shared by the whole process, so the value found at the start goes back.
    ompMaxThreadCount = saved;
}

}  // namespace
}  // namespace kelvane
