/*
 * Tests the stack of progress callbacks through which a running operation reports to its host and
 * asks whether to stop. A report goes to the top entry, and the answer to a cancel query is kept
 * with that entry, where progressUserCancel and the result of progressPopCallback make it visible.
 * The Host record stands in for a real host and logs the flag words it gets. The stack is shared
 * by all threads, so the fixture empties it after each test, and one test reports from workers
 * while the main thread pushes and pops. A last, separate test covers the rounding of NearestInt.
 */
#include "ToolsModule/XProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ExpectInvalidArg.h"

namespace kelvane {
namespace {

// A host: records the flag words it receives and answers a cancel query with
// true once the position reaches cancelAt.
struct Host {
    std::vector<uint32_t> flags;
    // The default is larger than any position used here, so such a host doesn't cancel.
    uint32_t cancelAt = 0xFFFFFFFF;
    // Makes the host answer true to plain reports too, which shows whether such answers are
    // wrongly taken for a cancel.
    bool answerEverything = false;

    // Static so that it fits a plain function pointer; the host comes back through user, which
    // therefore must not be null when this is called.
    static bool callback(uint32_t flags, const ProcessProgressInfo& info, void* user) {
        Host* host = static_cast<Host*>(user);
        host->flags.push_back(flags);
        return host->answerEverything || ((flags & kProgressCancelQuery) && info.position >= host->cancelAt);
    }
};

// Every test leaves the stack as it found it (empty).
class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override {
        void* user = nullptr;
        // Asks for the callback rather than using the result of the pop, because a pop returns the
        // cancel state of its entry, and that is false for most entries.
        while (progressGetCallback(&user))
            progressPopCallback();
    }
};

TEST_F(ProgressTest, EmptyStackCallsNothing) {
    ProcessProgressInfo info;
    EXPECT_FALSE(progressCallCallback(kProgressCancelQuery, info));
    EXPECT_FALSE(progressPopCallback());
    // Starts as non-null to show that the lookup clears it when the stack is empty.
    void* user = &info;
    EXPECT_EQ(progressGetCallback(&user), nullptr);
    EXPECT_EQ(user, nullptr);
    EXPECT_INVALID_ARG(progressUserCancel());
}

TEST_F(ProgressTest, OperationSequenceWithAHostThatCancels) {
    Host host;
    host.cancelAt = 50;
    progressPushCallback(Host::callback, &host);
    bool cancelled = false;
    {
        ProcessProgressInfo info;
        EXPECT_EQ(info.rangeStart, 0u);
        EXPECT_EQ(info.rangeEnd, 100u);
        EXPECT_EQ(info.position, 0u);
        info.title = "Weld";
        info.text = "points";
        progressCallCallback(kProgressTitle | kProgressPosition | kProgressRange | kProgressText, info);
        // The step runs once more after the cancelling round, before the condition is checked: the
        // answer comes at 50 and the loop ends with 60.
        for (info.position = 10; info.position <= 100 && !cancelled; info.position += 10) {
            progressCallCallback(kProgressPosition, info);
            cancelled = progressCallCallback(kProgressPosition | kProgressCancelQuery, info);
        }
        EXPECT_EQ(info.position, 60u);  // stopped after the answer at 50
    }  // the record's end reports kProgressEnd
    // 0xF is the opening report with its four flags. Then come five rounds, for 10 to 50, each
    // with a plain report (0x2) and one with the cancel query added (0x12), and finally the end
    // report 0x20.
    std::vector<uint32_t> expected{0xF};
    for (int i = 0; i < 5; ++i) {
        expected.push_back(0x2);
        expected.push_back(0x12);
    }
    expected.push_back(0x20);
    EXPECT_EQ(host.flags, expected);
    // The end report carries no cancel query, so it leaves the answer given at 50 in place.
    EXPECT_TRUE(progressUserCancel());
    EXPECT_TRUE(progressPopCallback());
}

TEST_F(ProgressTest, OnlyCancelQueriesChangeTheCancelState) {
    Host host;
    host.answerEverything = true;
    progressPushCallback(Host::callback, &host);
    ProcessProgressInfo info;
    // The caller gets the host's true back, but it isn't stored, since the flags held no cancel
    // query.
    EXPECT_TRUE(progressCallCallback(kProgressPosition, info));
    EXPECT_FALSE(progressUserCancel());
    EXPECT_TRUE(progressCallCallback(kProgressPosition | kProgressCancelQuery, info));
    EXPECT_TRUE(progressUserCancel());
    host.answerEverything = false;
    EXPECT_FALSE(progressCallCallback(kProgressPosition, info));
    EXPECT_TRUE(progressUserCancel());
    // A later query answered with false withdraws the cancel, so the state is that of the latest
    // query and doesn't stick.
    EXPECT_FALSE(progressCallCallback(kProgressCancelQuery, info));
    EXPECT_FALSE(progressUserCancel());
    EXPECT_FALSE(progressPopCallback());
}

TEST_F(ProgressTest, CallsReachOnlyTheTopCallback) {
    Host first, second;
    second.answerEverything = true;
    progressPushCallback(Host::callback, &first);
    progressPushCallback(Host::callback, &second);
    void* user = nullptr;
    EXPECT_EQ(progressGetCallback(&user), &Host::callback);
    EXPECT_EQ(user, &second);
    ProcessProgressInfo info;
    progressCallCallback(kProgressCancelQuery, info);
    // Returns the cancel state of the second host. The first has its own state, still false when
    // it is popped at the end.
    EXPECT_TRUE(progressPopCallback());
    EXPECT_TRUE(first.flags.empty());
    progressCallCallback(kProgressCancelQuery, info);
    EXPECT_EQ(first.flags.size(), 1u);
    EXPECT_FALSE(progressPopCallback());
}

// A callback that pops its own entry and pushes another while it runs: its
// answer belongs to the popped entry, not to the newcomer.
bool replaceSelfAndCancel(uint32_t, const ProcessProgressInfo&, void*) {
    progressPopCallback();
    // This entry has a null user, which Host::callback would follow, so it has to be popped before
    // the next report.
    progressPushCallback(Host::callback, nullptr);
    return true;
}

TEST_F(ProgressTest, AnswerAfterAPopLandsNowhere) {
    progressPushCallback(replaceSelfAndCancel, nullptr);
    ProcessProgressInfo info;
    // The answer still reaches the caller as the return value; it just isn't stored with the new
    // entry.
    EXPECT_TRUE(progressCallCallback(kProgressCancelQuery, info));
    EXPECT_FALSE(progressUserCancel());
    // Popped before info ends, as its end report would otherwise go to Host::callback with the
    // null user.
    progressPopCallback();
}

// Atomic because the four workers increase it at the same time.
std::atomic<int> workerCalls{0};
bool countingCallback(uint32_t flags, const ProcessProgressInfo&, void*) {
    workerCalls++;
    return (flags & kProgressCancelQuery) != 0;
}

TEST_F(ProgressTest, WorkersMayReportWhileTheHostPushesAndPops) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            // Each worker has its own record, so the threads share only the callback stack and the
            // stop flag.
            ProcessProgressInfo info;
            while (!stop) {
                progressCallCallback(kProgressPosition | kProgressCancelQuery, info);
                void* user = nullptr;
                progressGetCallback(&user);
            }
        });
    }
    // The depth swings between 0 and 2, so a worker may find an empty stack, or an entry that is
    // popped while its callback runs.
    for (int i = 0; i < 2000; ++i) {
        progressPushCallback(countingCallback, nullptr);
        progressPushCallback(countingCallback, nullptr);
        progressPopCallback();
        progressPopCallback();
    }
    stop = true;
    for (auto& worker : workers)
        worker.join();
    // By now each push has been matched by a pop, and the empty stack gives false.
    EXPECT_FALSE(progressPopCallback());
}

// Halves go towards minus infinity, not away from zero as with lround: 2.5 gives 2, -2.5 gives -3
// and -0.5 gives -1. Values beyond the int range end at its limits.
TEST(NearestIntTest, HalfWayGoesDown) {
    struct {
        float x;
        int expected;
    } const rows[] = {{2.49f, 2},  {2.51f, 3},  {2.5f, 2},   {-2.5f, -3},       {-0.5f, -1},
                      {0.0f, 0},   {-2.49f, -2}, {1e10f, INT32_MAX}, {-1e10f, INT32_MIN}};
    for (const auto& row : rows)
        EXPECT_EQ(NearestInt(row.x), row.expected) << row.x;
}

}  // namespace
}  // namespace kelvane
