// Test helper: a host allocator without a reallocation, installed as the
// memory hook while the object lives. Its blocks are not the C library's:
// they start past a header of their own, so the C library's realloc or free
// on one of them fails on the spot, and so does the host's release of a block
// the C library handed out. Blocks asked for by xmalloc come filled with stale
// bytes, so that a buffer that copies fewer bytes than it keeps shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct HostWithoutReallocation {
    static constexpr size_t kHeader = 16;
    static constexpr unsigned char kStale = 0xA5;
    // Blocks handed out and not yet released.
    static inline int live = 0;

    static void* Allocate(uint64_t size, uint64_t kind) {
        auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
        if (!block)
            return nullptr;
        ++live;
        std::memset(block + kHeader, kind == kMemCalloc ? 0 : kStale, size);
        return block + kHeader;
    }
    static void Release(void* pointer, uint64_t) {
        if (!pointer)
            return;
        --live;
        std::free(static_cast<unsigned char*>(pointer) - kHeader);
    }

    // The thread's scratch cache is emptied on both sides of the host's
    // reign: a block parked under one allocator must not be handed out or
    // released under the other.
    HostWithoutReallocation() {
        ScratchCache::Trim();
        live = 0;
        memoryCallbackNotify = MemoryCallbacks{Allocate, nullptr, Release};
    }
    ~HostWithoutReallocation() {
        ScratchCache::Trim();
        memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
    }
    HostWithoutReallocation(HostWithoutReallocation const&) = delete;
    HostWithoutReallocation& operator=(HostWithoutReallocation const&) = delete;
};

}  // namespace kelvane
