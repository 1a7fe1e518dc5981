// Test helper: while installed as the host's memory hook, counts the blocks
// asked of the core's allocator and refuses the one of a chosen number (0
// refuses none), so that a test can sweep a refusal over every allocation of
// a read and check how each one ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "MemoryRefusalHook.h"
#include "ToolsModule/XException.h"

namespace kelvane {

struct CountedMemoryRefusal {
    static inline uint64_t count = 0;
    static inline uint64_t refused = 0;
    static bool Refuses() { return ++count == refused; }
    explicit CountedMemoryRefusal(uint64_t number) {
        count = 0;
        refused = number;
        MemoryRefusalHook<CountedMemoryRefusal>::Install();
    }
    ~CountedMemoryRefusal() { MemoryRefusalHook<CountedMemoryRefusal>::Remove(); }
    CountedMemoryRefusal(const CountedMemoryRefusal&) = delete;

    // Runs the operation with its n-th block refused (0 refuses none), ends
    // it at the memory exception and frees that; returns the blocks asked for.
    template <class OPERATION>
    static uint64_t Run(uint64_t p_number, OPERATION const& p_operation) {
        try {
            CountedMemoryRefusal const refusal(p_number);
            p_operation();
        } catch (...) {
        }
        XDeleteThreadException();
        return count;
    }
    CountedMemoryRefusal& operator=(const CountedMemoryRefusal&) = delete;
};

// The blocks an operation asks of the core's allocator when none is refused.
template <class Operation>
uint64_t BlocksAskedBy(Operation operation) {
    CountedMemoryRefusal const none(0);
    operation();
    return CountedMemoryRefusal::count;
}

// Runs the operation with its refused-th block refused; true when it threw.
template <class Operation>
bool ThrowsWithBlockRefused(uint64_t refused, Operation operation) {
    try {
        CountedMemoryRefusal const refusal(refused);
        operation();
    } catch (...) {
        XDeleteThreadException();
        return true;
    }
    return false;
}

// Refuses each block of `run` in turn on a fresh object that `fill` sets
// up: a run that ends leaves `state` as an unrefused run leaves it; one that
// throws leaves it as before when `keptOnThrow` (`state` still looks at it,
// so its own checks run either way).
template <class Object, class Fill, class Run, class State>
void ExpectEachRefusalLeavesItSound(Fill fill, Run run, State state, bool keptOnThrow) {
    Object unrefused;
    fill(unrefused);
    const auto before = state(unrefused);
    const uint64_t blocks = BlocksAskedBy([&] { run(unrefused); });
    const auto expected = state(unrefused);
    ASSERT_GT(blocks, 0u);
    for (uint64_t refused = 1; refused <= blocks; ++refused) {
        SCOPED_TRACE(refused);
        Object object;
        fill(object);
        const bool threw = ThrowsWithBlockRefused(refused, [&] { run(object); });
        const auto after = state(object);
        if (!threw) {
            EXPECT_EQ(after, expected);
        } else if (keptOnThrow) {
            EXPECT_EQ(after, before);
        }
    }
}

}  // namespace kelvane
