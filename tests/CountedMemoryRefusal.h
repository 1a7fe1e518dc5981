// Test helper: while installed as the host's memory hook, counts the blocks
// asked of the core's allocator and refuses the one of a chosen number (0
// refuses none), so that a test can sweep a refusal over every allocation of
// a read and check how each one ends.
#pragma once

#include <cstdint>

#include "MemoryRefusalHook.h"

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
    CountedMemoryRefusal& operator=(const CountedMemoryRefusal&) = delete;
};

}  // namespace kelvane
