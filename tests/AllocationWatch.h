// Test helper: records the largest block asked of the core's allocator, and
// the bytes asked in all, while installed as the host's memory hook, so that
// a test can show that a reader of outside data allocates only what the data
// holds, and in proportion to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct AllocationWatch {
    static inline uint64_t largest = 0;
    static inline uint64_t total = 0;
    static void* Allocate(uint64_t size, uint64_t kind) {
        largest = std::max(largest, size);
        total += size;
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* pointer, uint64_t size) {
        largest = std::max(largest, size);
        total += size;
        return std::realloc(pointer, size);
    }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }
    AllocationWatch() {
        largest = 0;
        total = 0;
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    ~AllocationWatch() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
};

}  // namespace kelvane
