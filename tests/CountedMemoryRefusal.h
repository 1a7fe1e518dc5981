// Test helper: while installed as the host's memory hook, counts the blocks
// asked of the core's allocator and refuses the one of a chosen number (0
// refuses none), so that a test can sweep a refusal over every allocation of
// a read and check how each one ends.
#pragma once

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

}  // namespace kelvane
