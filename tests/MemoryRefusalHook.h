// Test helper: the host's memory hook of the refusal helpers. While
// installed, it serves every block the core's allocator asks for, except
// those REFUSAL::Refuses() refuses (it is asked once per block).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

template <class REFUSAL>
struct MemoryRefusalHook {
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (REFUSAL::Refuses())
            return nullptr;
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* block, uint64_t size) { return REFUSAL::Refuses() ? nullptr : std::realloc(block, size); }
    static void Release(void* block, uint64_t) { std::free(block); }
    static void Install() { memoryCallbackNotify = {&Allocate, &Reallocate, &Release}; }
    static void Remove() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
};

}  // namespace kelvane
