// Test helper: while installed as the host's memory hook, counts the blocks
// asked of the core's allocator and refuses the one of a chosen number (0
// refuses none), so that a test can sweep a refusal over every allocation of
// a read and check how each one ends.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct CountedMemoryRefusal {
    static inline uint64_t count = 0;
    static inline uint64_t refused = 0;
    static bool Refuses() { return ++count == refused; }
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (Refuses())
            return nullptr;
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* block, uint64_t size) { return Refuses() ? nullptr : std::realloc(block, size); }
    static void Release(void* block, uint64_t) { std::free(block); }
    explicit CountedMemoryRefusal(uint64_t number) {
        count = 0;
        refused = number;
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    ~CountedMemoryRefusal() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
    CountedMemoryRefusal(const CountedMemoryRefusal&) = delete;
    CountedMemoryRefusal& operator=(const CountedMemoryRefusal&) = delete;
};

}  // namespace kelvane
