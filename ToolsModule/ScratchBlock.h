// An uninitialised block of items from xmalloc, freed with its holder. For
// large temporaries that are written in full before they are read: the zero
// fill of CXArray::SetSize would only add a pass over memory far larger than
// the cache, and pages are touched only as far as the block is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// The calling thread's cache of large scratch blocks. Take hands out a parked
// block of at least `bytes` (or a new one from xmalloc) and its true size in
// `capacity`; Give parks a block of `capacity` bytes from Take (small ones and
// any beyond the cache's bound are freed). A block from Take may be freed
// with xfree instead. Trim frees every block parked by the calling thread.
// Parked blocks are poisoned under AddressSanitizer, so a read through a
// pointer kept from the block's last holder is still reported.
struct KELVANE_API ScratchCache {
    static void* Take(size_t bytes, size_t& capacity);
    // The largest parked block of at least `bytes`, or null when none is
    // parked: for a buffer that grows (a memory file), which then grows into
    // it without taking and filling one block after another.
    static void* TakeLargest(size_t bytes, size_t& capacity);
    static void Give(void* block, size_t capacity);
    static void Trim();
    static size_t ParkedBytes();

    // Blocks of lists that own their memory (element arrays, packed
    // collections, offset tables): from kListBlockFrom bytes they come from
    // and go back to the cache, so that loading or rebuilding a large object
    // after freeing one reuses pages already in use instead of fresh ones the
    // kernel must clear; smaller ones are plain xmalloc blocks. TakeList gives
    // null when memory runs out; GiveList takes the bytes asked of TakeList
    // (or fewer, after an xrealloc that shrank the block), and any block
    // from xmalloc, and parks the block under the size it really has.
    static constexpr size_t kListBlockFrom = size_t(1) << 20;
    static void* TakeList(size_t bytes);
    static void GiveList(void* block, size_t bytes);
};

template <class T>
class CScratchBlock {
public:
    CScratchBlock() = default;
    explicit CScratchBlock(size_t count) { Allocate(count); }
    ~CScratchBlock() { Free(); }
    CScratchBlock(CScratchBlock const&) = delete;
    CScratchBlock& operator=(CScratchBlock const&) = delete;

    // Replaces the block by one of count items (at least one).
    void Allocate(size_t count) {
        Free();
        m_data = static_cast<T*>(Take(count, m_capacity));
    }
    // A block of count items keeping the first `kept`.
    void Grow(size_t count, size_t kept) {
        size_t capacity = 0;
        T* block = static_cast<T*>(Take(count, capacity));
        if (kept)
            std::memcpy(static_cast<void*>(block), m_data, kept * sizeof(T));
        Free();
        m_data = block;
        m_capacity = capacity;
    }
    void Free() {
        ScratchCache::Give(m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
    }
    // Hands the block over to the caller, who frees it with xfree or gives
    // it back with ScratchCache::Give and the capacity returned here.
    T* Release(size_t* capacity = nullptr) {
        if (capacity)
            *capacity = m_capacity;
        T* data = m_data;
        m_data = nullptr;
        m_capacity = 0;
        return data;
    }
    void Swap(CScratchBlock& other) {
        std::swap(m_data, other.m_data);
        std::swap(m_capacity, other.m_capacity);
    }
    T* get() const { return m_data; }
    T& operator[](size_t i) const { return m_data[i]; }

private:
    static void* Take(size_t count, size_t& capacity) {
        void* block = ScratchCache::Take(std::max<size_t>(count, 1) * sizeof(T), capacity);
        if (!block)
            xThrowMemoryException();
        return block;
    }

    T* m_data = nullptr;
    size_t m_capacity = 0;  // bytes
};

}  // namespace kelvane
