// Memory entry points: the host hook record, or the C library when a slot is
// empty. Each call reads its slot afresh; nothing here keeps state or locks.
#include "ToolsModule/XMemoryMacros.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvane {

MemoryCallbacks memoryCallbackNotify = {nullptr, nullptr, nullptr};

namespace {

// Large blocks (meshes, graphs, hash tables of millions of entries) are asked
// to be backed by huge pages: with 4 KB pages their first touch and random
// access cost more page faults and TLB misses than the work done in them.
void* adviseLarge(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHugePage = size_t(2) << 20;
    if (block && size >= 2 * kHugePage) {
        uintptr_t const first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
        uintptr_t const last = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)size;
#endif
    return block;
}

}  // namespace

void* xmalloc(size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate)
        return allocate(size, kMemMalloc);
    return adviseLarge(std::malloc(size), size);
}

void* xcalloc(size_t count, size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate) {
        // The C library refuses an overflowing product; the hook path must too,
        // or the host would hand back a block far smaller than asked for.
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, size, &bytes))
            return nullptr;
        return allocate(bytes, kMemCalloc);
    }
    return adviseLarge(std::calloc(count, size), count * size);
}

void* xrealloc(void* pointer, size_t size) {
    if (auto reallocate = memoryCallbackNotify.reallocate)
        return reallocate(pointer, size);
    return adviseLarge(std::realloc(pointer, size), size);
}

void xfree(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemFree);
        return;
    }
    std::free(pointer);
}

void* xnew(size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate)
        return allocate(size, kMemNew);
    return adviseLarge(std::malloc(size), size);
}

void xdelete(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemDelete);
        return;
    }
    std::free(pointer);
}

}  // namespace kelvane
