// Test helper: records the largest block asked of the core's allocator, and
// the bytes asked in all, while installed as the host's memory hook, so that
// a test can show that a reader of outside data allocates only what the data
// holds, and in proportion to it. It refuses nothing.
#pragma once

#include <algorithm>
#include <cstdint>

#include "MemoryRefusalHook.h"

namespace kelvane {

struct AllocationWatch : UnwatchedBlocks {
    static inline uint64_t largest = 0;
    static inline uint64_t total = 0;
    static bool Refuses(uint64_t size) {
        largest = std::max(largest, size);
        total += size;
        return false;
    }
    AllocationWatch() {
        largest = 0;
        total = 0;
        MemoryRefusalHook<AllocationWatch>::Install();
    }
    ~AllocationWatch() { MemoryRefusalHook<AllocationWatch>::Remove(); }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
};

}  // namespace kelvane
