// Memory entry points: the host hook record, or the C library when a slot is
// empty. Each call reads its slot afresh; nothing here keeps state or locks.
#include "ToolsModule/XMemoryMacros.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace kelvane {

MemoryCallbacks memoryCallbackNotify = {nullptr, nullptr, nullptr};

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
#if defined(MADV_COLLAPSE)
constexpr int kMadviseCollapse = MADV_COLLAPSE;
#else
constexpr int kMadviseCollapse = 25;  // Linux 6.1 on; older kernels refuse it, and nothing changes
#endif
// Blocks from this size on are large.
constexpr size_t kLargeBlock = 2 * kHugePage;
// What the C library adds to a block that has a mapping of its own (its
// header, rounded up), with room to spare.
constexpr size_t kMappingOverhead = 64;

// Large blocks are asked for just under a whole number of huge pages: the C
// library then maps whole huge pages, which the kernel places on a huge-page
// boundary, so that every page of the block can be a huge one and a realloc
// that moves the block keeps them whole (a move to an address off that
// boundary splits them, and their next use faults page by page).
size_t requestSize(size_t size) {
    if (size < kLargeBlock || size > SIZE_MAX - 2 * kHugePage)
        return size;
    return ((size + kMappingOverhead + kHugePage - 1) & ~(kHugePage - 1)) - kMappingOverhead;
}

// Large blocks (meshes, graphs, hash tables of millions of entries) are asked
// to be backed by huge pages: with 4 KB pages their first touch and random
// access cost more page faults and TLB misses than the work done in them.
// The advice covers the block's pages, not only its huge-page-aligned middle:
// a block of its own mapping then stays one mapping, which realloc can grow
// in place or move without copying (a mapping split by advice on part of it
// cannot be remapped, and realloc falls back to a copy into fresh pages).
void* adviseLarge(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kPage = 4096;
    if (block && size >= kLargeBlock) {
        uintptr_t const first = reinterpret_cast<uintptr_t>(block) & ~(kPage - 1);
        uintptr_t const last = (reinterpret_cast<uintptr_t>(block) + size + kPage - 1) & ~(kPage - 1);
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        // The C library wrote the block's header before the advice, so its
        // first huge page would be filled 4 KB page by 4 KB page: made one now.
        if (first % kHugePage == 0)
            madvise(reinterpret_cast<void*>(first), kHugePage, kMadviseCollapse);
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
    return adviseLarge(std::malloc(requestSize(size)), requestSize(size));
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
    return adviseLarge(std::realloc(pointer, requestSize(size)), requestSize(size));
}

void* xresize(void* pointer, size_t size, size_t kept) {
    assert(kept <= size && (pointer || !kept));
    if (xBlocksCanBeResized())
        return xrealloc(pointer, size);
    void* const block = xmalloc(size);
    if (!block)
        return nullptr;
    if (kept)
        std::memcpy(block, pointer, kept);
    xfree(pointer);
    return block;
}

void xfree(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemFree);
        return;
    }
    std::free(pointer);
}

size_t xUsableSize(void* block, size_t asked) {
#if defined(__linux__)
    if (block && !memoryCallbackNotify.allocate && !memoryCallbackNotify.reallocate) {
        size_t const usable = malloc_usable_size(block);
        return usable > asked ? usable : asked;
    }
#else
    (void)block;
#endif
    return asked;
}

void* xnew(size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate)
        return allocate(size, kMemNew);
    return adviseLarge(std::malloc(requestSize(size)), requestSize(size));
}

void xdelete(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemDelete);
        return;
    }
    std::free(pointer);
}

}  // namespace kelvane
