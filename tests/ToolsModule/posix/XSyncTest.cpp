/*
 * Exercises a recursive lock class, the scoped guard that holds it, and the functions over a
 * pthread mutex, which has to be recursive too. A lock is typically held on the test's own thread
 * while a helper runs one probe on a second thread and joins it, because the owner could simply
 * lock again and would notice nothing. Each lock taken has to be matched by one unlock, and the
 * last of them frees the section for other threads.
 */
#include "ToolsModule/posix/XSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// Runs `step` on another thread and waits for it.
template <class Step>
void onOtherThread(Step step) {
    std::thread other(step);
    // The join makes plain variables captured by reference fit for the result: the step has
    // finished, and its writes are visible, before the caller goes on.
    other.join();
}

TEST(CriticalSectionTest, OwnerLocksRecursivelyAndOthersSeeItLocked) {
    CXCriticalSection section;
    EXPECT_TRUE(section.Lock());
    EXPECT_TRUE(section.Lock());
    bool seenLocked = false;
    onOtherThread([&] { seenLocked = section.IsLocked(); });
    EXPECT_TRUE(seenLocked);
    EXPECT_TRUE(section.Unlock());
    // Two locks less one unlock leave a depth of one, so others still find the section locked.
    onOtherThread([&] { seenLocked = section.IsLocked(); });
    EXPECT_TRUE(seenLocked);
    EXPECT_TRUE(section.Unlock());
    onOtherThread([&] { seenLocked = section.IsLocked(); });
    EXPECT_FALSE(seenLocked);
}

TEST(CriticalSectionTest, UnlockByAThreadThatDoesNotHoldItFails) {
    CXCriticalSection section;
    section.Lock();
    bool unlocked = true;
    onOtherThread([&] { unlocked = section.Unlock(); });
    EXPECT_FALSE(unlocked);
    EXPECT_TRUE(section.IsLocked());
    EXPECT_TRUE(section.Unlock());
    EXPECT_FALSE(section.IsLocked());
}

TEST(CriticalSectionTest, SingleLocksExcludeEachOther) {
    CXCriticalSection section;
    // Not atomic: the section alone keeps the increments apart, and an overlap could lose some of
    // the 4 * 20000 = 80000 expected.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CXSingleLock lock(&section, true);
                CXSingleLock nested(&section, true);  // recursive
                ++counter;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(section.IsLocked());
}

TEST(SingleLockTest, ReleasesItsSectionAtScopeEnd) {
    CXCriticalSection section;
    {
        CXSingleLock lock(&section, true);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_TRUE(section.IsLocked());
    }
    EXPECT_FALSE(section.IsLocked());
    {
        CXSingleLock idle(&section, false);
        EXPECT_FALSE(section.IsLocked());
        EXPECT_TRUE(idle.Unlock());  // nothing held
    }
    CXSingleLock empty;
    EXPECT_TRUE(empty.Unlock());
    CXSingleLock noSection(nullptr, true);
    EXPECT_FALSE(noSection.IsLocked());
}

TEST(SingleLockTest, AttachLocksTheSectionOnceAndSwitchesSections) {
    CXCriticalSection first;
    CXCriticalSection second;
    CXSingleLock lock(&first, false);
    lock.Attach(&first);  // same section, not yet held: locks it
    EXPECT_TRUE(lock.IsLocked());
    lock.Attach(&first);  // already held: nothing happens
    lock.Attach(nullptr);
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(first.IsLocked());  // one unlock was enough: locked once

    lock.Attach(&first);
    lock.Attach(&second);  // gives up the first
    EXPECT_FALSE(first.IsLocked());
    EXPECT_TRUE(second.IsLocked());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(second.IsLocked());
}

TEST(CriticalSectionOsLayerTest, MutexIsRecursive) {
    pthread_mutex_t mutex;
    ASSERT_TRUE(xInitCriticalSection(mutex));
    EXPECT_TRUE(xLockCriticalSection(mutex));
    EXPECT_TRUE(xLockCriticalSection(mutex));
    bool lockedElsewhere = true;
    onOtherThread([&] {
        // trylock gives 0 only when it takes the mutex, and a thread that took it has to unlock it
        // itself, hence the unlock inside the step.
        lockedElsewhere = pthread_mutex_trylock(&mutex) == 0;
        if (lockedElsewhere)
            xUnlockCriticalSection(mutex);
    });
    EXPECT_FALSE(lockedElsewhere);
    EXPECT_TRUE(xUnlockCriticalSection(mutex));
    EXPECT_TRUE(xUnlockCriticalSection(mutex));
    EXPECT_FALSE(xUnlockCriticalSection(mutex));  // no longer held
    EXPECT_TRUE(xDeleteCriticalSection(mutex));
}

}  // namespace
}  // namespace kelvane
