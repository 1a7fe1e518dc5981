// An uninitialised block of items from xmalloc, freed with its holder. For
// large temporaries that are written in full before they are read: the zero
// fill of CXArray::SetSize would only add a pass over memory far larger than
// the cache, and pages are touched only as far as the block is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

template <class T>
class CScratchBlock {
public:
    CScratchBlock() = default;
    explicit CScratchBlock(size_t count) { Allocate(count); }
    ~CScratchBlock() { xfree(m_data); }
    CScratchBlock(CScratchBlock const&) = delete;
    CScratchBlock& operator=(CScratchBlock const&) = delete;

    // Replaces the block by one of count items (at least one).
    void Allocate(size_t count) {
        xfree(m_data);
        m_data = nullptr;
        m_data = static_cast<T*>(xmalloc(std::max<size_t>(count, 1) * sizeof(T)));
        if (!m_data)
            xThrowMemoryException();
    }
    // A block of count items keeping the first `kept`.
    void Grow(size_t count, size_t kept) {
        T* block = static_cast<T*>(xmalloc(std::max<size_t>(count, 1) * sizeof(T)));
        if (!block)
            xThrowMemoryException();
        if (kept)
            std::memcpy(static_cast<void*>(block), m_data, kept * sizeof(T));
        xfree(m_data);
        m_data = block;
    }
    void Free() {
        xfree(m_data);
        m_data = nullptr;
    }
    // Hands the block over to the caller, who frees it with xfree.
    T* Release() {
        T* data = m_data;
        m_data = nullptr;
        return data;
    }
    void Swap(CScratchBlock& other) { std::swap(m_data, other.m_data); }
    T* get() const { return m_data; }
    T& operator[](size_t i) const { return m_data[i]; }

private:
    T* m_data = nullptr;
};

}  // namespace kelvane
