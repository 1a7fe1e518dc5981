// Test helper: the host's memory hook of the refusal and watch helpers. While
// installed, it serves every block the core's allocator asks for, except
// those REFUSAL::Refuses(size) refuses (it is asked once per block, resized
// blocks included), and tells REFUSAL::Served(block, size, kind) of each
// new block it serves and REFUSAL::Released(block) of each one it frees; a
// block it resizes goes through REFUSAL::Unlist(block) (whether it was
// listed) and, when it was, REFUSAL::Relist(new address).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// What a refusal that keeps no account of the blocks it serves inherits.
struct UnwatchedBlocks {
    static void Served(void*, uint64_t, uint64_t) {}
    static bool Unlist(void*) { return false; }
    static void Relist(void*) {}
    static void Released(void*) {}
};

template <class REFUSAL>
struct MemoryRefusalHook {
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (REFUSAL::Refuses(size))
            return nullptr;
        void* const block = kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
        if (block)
            REFUSAL::Served(block, size, kind);
        return block;
    }
    // A block resized keeps its account, under its new address when it
    // moved (taken off the list before the resize, put back after); one made
    // from nothing is new.
    static void* Reallocate(void* block, uint64_t size) {
        if (REFUSAL::Refuses(size))
            return nullptr;
        bool const fresh = !block;
        bool const listed = !fresh && REFUSAL::Unlist(block);
        void* const grown = std::realloc(block, size);
        if (fresh && grown)
            REFUSAL::Served(grown, size, kMemMalloc);
        else if (listed && grown)
            REFUSAL::Relist(grown);
        return grown;
    }
    static void Release(void* block, uint64_t) {
        if (block)
            REFUSAL::Released(block);
        std::free(block);
    }
    static void Install() { memoryCallbackNotify = {&Allocate, &Reallocate, &Release}; }
    static void Remove() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
};

}  // namespace kelvane
