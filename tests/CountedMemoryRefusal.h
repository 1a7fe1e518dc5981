// Test helper: while installed as the host's memory hook, counts the blocks
// asked of the core's allocator and refuses the one of a chosen number (0
// refuses none), so that a test can sweep a refusal over every allocation of
// an operation and check how each one ends. It also keeps the account the
// sweeps look at afterwards: the blocks served and not yet freed, and the
// objects of one size made through xnew that are still alive; and it can
// refuse every block of one size besides.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "MemoryRefusalHook.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// How one run under a refusal ended: the blocks it asked for (a run that
// asked fewer than the number refused was refused none), whether it threw,
// and whether what it threw was other than the system's exception.
struct RefusalRun {
    uint64_t blocks;
    bool threw;
    bool foreign;
};

struct CountedMemoryRefusal {
    static inline uint64_t count = 0;
    static inline uint64_t refused = 0;
    // Every block of this size is refused too (0: none).
    static inline uint64_t refusedSize = 0;
    // Blocks served and not freed since the hook was installed.
    static inline int64_t live = 0;
    // Objects of this size from xnew still alive (0: none kept).
    static inline uint64_t objectSize = 0;
    static inline std::unordered_set<void*> alive;
    // How the last Run ended.
    static inline RefusalRun last = {0, false, false};

    static bool Refuses(uint64_t size) { return ++count == refused || (refusedSize != 0 && size == refusedSize); }
    static void Served(void* block, uint64_t size, uint64_t kind) {
        ++live;
        if (objectSize != 0 && kind == kMemNew && size == objectSize)
            alive.insert(block);
    }
    static bool Unlist(void* block) { return alive.erase(block) != 0; }
    static void Relist(void* block) { alive.insert(block); }
    static void Released(void* block) {
        --live;
        alive.erase(block);
    }

    // Installs the hook for its lifetime, counting from 0, with the block of
    // that number refused; puts back the hook it found when it goes.
    explicit CountedMemoryRefusal(uint64_t number) : m_previous(memoryCallbackNotify) {
        count = 0;
        refused = number;
        live = 0;
        MemoryRefusalHook<CountedMemoryRefusal>::Install();
    }
    ~CountedMemoryRefusal() {
        refused = 0;
        memoryCallbackNotify = m_previous;
    }
    CountedMemoryRefusal(const CountedMemoryRefusal&) = delete;
    CountedMemoryRefusal& operator=(const CountedMemoryRefusal&) = delete;

    // Runs the operation with its n-th block refused (0 refuses none) and
    // ends it at whatever it throws. The system's exception is freed while
    // the hook still keeps the account of live blocks, but outside the count
    // and with nothing more refused.
    template <class OPERATION>
    static RefusalRun Run(uint64_t p_number, OPERATION const& p_operation) {
        bool threw = false;
        bool foreign = false;
        CountedMemoryRefusal const refusal(p_number);
        try {
            p_operation();
        } catch (CXException*) {
            threw = true;
        } catch (...) {
            threw = foreign = true;
        }
        last = {count, threw, foreign};
        refused = 0;
        XDeleteThreadException();
        return last;
    }

    // Inside a run: makes what the operation works on with nothing refused,
    // then counts the run's blocks from 0 again, so the refused number
    // falls among the operation's own blocks. What it makes is served
    // through the hook all the same: it counts as live until freed.
    template <class SET_UP>
    static void Unrefused(SET_UP const& p_setUp) {
        uint64_t const number = refused;
        refused = 0;
        p_setUp();
        count = 0;
        refused = number;
    }

private:
    MemoryCallbacks const m_previous;
};

// Refuses the first block of a run, then the second, and so on (every
// step-th), until a run asks fewer blocks than the number refused: that last
// run was refused none. refuseOne(number) sets up, makes one run through
// CountedMemoryRefusal::Run with that block refused, and checks how it
// ended; a fatal failure in it ends the sweep.
template <class REFUSE_ONE>
void RefuseEachBlock(REFUSE_ONE const& refuseOne, uint64_t step = 1) {
    bool const failedBefore = ::testing::Test::HasFatalFailure();
    for (uint64_t refused = 1;; refused += step) {
        SCOPED_TRACE("block " + std::to_string(refused));
        CountedMemoryRefusal::last = {0, false, false};
        refuseOne(refused);
        if ((!failedBefore && ::testing::Test::HasFatalFailure()) || CountedMemoryRefusal::last.blocks < refused)
            return;
    }
}

// Refuses each block of `run` in turn on a fresh object that `fill` sets
// up: a run that ends leaves `state` as an unrefused run leaves it; one that
// throws leaves it as before when `keptOnThrow` (`state` still looks at it,
// so its own checks run either way).
template <class Object, class Fill, class Operation, class State>
void ExpectEachRefusalLeavesItSound(Fill fill, Operation run, State state, bool keptOnThrow) {
    Object unrefused;
    fill(unrefused);
    const auto before = state(unrefused);
    const RefusalRun whole = CountedMemoryRefusal::Run(0, [&] { run(unrefused); });
    ASSERT_FALSE(whole.threw);
    const auto expected = state(unrefused);
    ASSERT_GT(whole.blocks, 0u);
    RefuseEachBlock([&](uint64_t refused) {
        Object object;
        fill(object);
        const RefusalRun one = CountedMemoryRefusal::Run(refused, [&] { run(object); });
        const auto after = state(object);
        if (!one.threw) {
            EXPECT_EQ(after, expected);
        } else if (keptOnThrow) {
            EXPECT_EQ(after, before);
        }
    });
}

}  // namespace kelvane
