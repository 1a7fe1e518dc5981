// The growable array CXArray and the element functions that every container of
// the toolkit uses to construct, destroy and copy runs of elements in place.
// Elements are relocatable: arrays with the plain-copy flag move them as raw
// bytes, never through their copy or destruct operations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

// A non-empty run on a null pointer means an allocation went unnoticed; that is
// a broken invariant of the caller, not a recoverable condition.
[[noreturn]] inline void xElementRunCheckFailed(const char* function, int line) {
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n",
                 "!p_count || p_pointer", function, "XMemoryMacros", line);
    std::abort();
}

// Default-constructs count objects in place, first to last. When one throws,
// those made before it are destroyed: none of the run is left constructed.
template <class TYPE>
TYPE* xTConstructArray(TYPE* p_pointer, unsigned long p_count) {
    if (p_count && !p_pointer)
        xElementRunCheckFailed("xTConstructArray", 43);
    unsigned long made = 0;
    try {
        for (; made < p_count; ++made)
            ::new (static_cast<void*>(p_pointer + made)) TYPE();
    } catch (...) {
        while (made)
            p_pointer[--made].~TYPE();
        throw;
    }
    return p_pointer;
}

// Destroys count objects from the last to the first.
template <class TYPE>
void xTDestroyArray(TYPE const* p_pointer, unsigned long p_count) {
    if (p_count && !p_pointer)
        xElementRunCheckFailed("xTDestroyArray", 59);
    while (p_count)
        p_pointer[--p_count].~TYPE();
}

// Assigns count elements in ascending order.
template <class TYPE>
void XArrayCopy(TYPE* p_destination, TYPE const* p_source, int p_count) {
    if (p_count == 0)
        return;
    if (p_count < 0 || !p_destination || !p_source)
        XThrow<CXInvalidArgException>();
    for (int i = 0; i < p_count; ++i)
        p_destination[i] = p_source[i];
}

// Relocation and clearing of element storage as raw bytes. The casts keep the
// compiler from objecting to byte copies of class types, which is exactly the
// relocation these containers are built on.
template <class TYPE>
inline void xRelocateElements(TYPE* p_destination, TYPE const* p_source, size_t p_count) {
    if (p_count)
        std::memmove(static_cast<void*>(p_destination), static_cast<void const*>(p_source),
                     p_count * sizeof(TYPE));
}

template <class TYPE>
inline void xZeroElements(TYPE* p_pointer, size_t p_count) {
    if (p_count)
        std::memset(static_cast<void*>(p_pointer), 0, p_count * sizeof(TYPE));
}

// Automatic growth step shared by the growable arrays: small arrays grow by 4,
// larger ones by an eighth of their size, never more than 1024 at a time.
inline int64_t xAutoGrowStep(int64_t p_size) {
    if (p_size < 32)
        return 4;
    return p_size / 8 < 1024 ? p_size / 8 : 1024;
}

// Growable array of TYPE; ARG_TYPE is how values are passed in and changes
// nothing else. Grow factor: 0 automatic, -2 doubling, any other value a
// fixed step in elements (-1 as an argument means "keep the stored one").
template <class TYPE, class ARG_TYPE = TYPE const&>
class CXArray : public CXObject {
public:
    explicit CXArray(bool p_plainCopy = true) : m_plainCopy(p_plainCopy) {}

    // Copies are deep (unlike assignment, which copies nothing: owners copy
    // arrays explicitly with Copy).
    CXArray(CXArray const& p_other) : CXObject(), m_plainCopy(p_other.m_plainCopy) {
        // A constructor that throws runs no destructor: what the copy made
        // goes here.
        try {
            Copy(p_other);
        } catch (...) {
            xTDestroyArray(m_data, static_cast<unsigned long>(m_size));
            xfree(m_data);
            throw;
        }
    }

    ~CXArray() override {
        xTDestroyArray(m_data, static_cast<unsigned long>(m_size));
        xfree(m_data);
    }

    CXArray& operator=(CXArray const&) { return *this; }

    int GetSize() const { return m_size; }
    int GetCapacity() const { return m_capacity; }
    int GetGrowFactor() const { return m_growFactor; }
    bool IsPlainCopy() const { return m_plainCopy; }
    TYPE* GetData() { return m_data; }
    TYPE const* GetData() const { return m_data; }
    int GetSizeOfElement() const { return static_cast<int>(sizeof(TYPE)); }

    TYPE& operator[](int p_index) {
        CheckIndex(p_index);
        return m_data[p_index];
    }
    TYPE const& operator[](int p_index) const {
        CheckIndex(p_index);
        return m_data[p_index];
    }

    void SetSize(int p_newSize, int p_growFactor = -1);

    void RemoveAll(bool p_keepMemory = false) {
        int const growFactor = m_growFactor;
        SetSize(0, p_keepMemory ? -1 : 0);
        m_growFactor = growFactor;
    }

    void PreAllocate(int p_count, int p_growFactor = -1) {
        if (p_count < 0)
            XThrow<CXInvalidArgException>();
        if (m_capacity == p_count && m_size == 0)
            return;
        RemoveAll(false);
        SetSize(p_count, p_growFactor);
        m_capacity = p_count;
    }

    void FreeExtra();

    // The size on a block of exactly that capacity, the elements left as
    // they are (unset on a new block) for the caller to write each one: a
    // large array of plain records about to be filled takes no zero-fill
    // pass. The block is kept when its capacity is already that size.
    void SetSizeForOverwrite(int p_newSize);

    void SetAtGrow(int p_index, ARG_TYPE p_value, int p_growFactor = -1) {
        if (p_index < 0 || p_index == INT32_MAX)
            XThrow<CXInvalidArgException>();
        if (p_index < m_size) {
            m_data[p_index] = p_value;
        } else if (p_index >= m_capacity) {
            // The value may live inside this array, whose block the growth
            // moves and frees: keep a copy first.
            TYPE const value(p_value);
            SetPastTheEnd(p_index, value, p_growFactor);
        } else {
            SetPastTheEnd(p_index, p_value, p_growFactor);
        }
    }

    int Add(ARG_TYPE p_value, int p_growFactor = -1) {
        int const index = m_size;
        SetAtGrow(index, p_value, p_growFactor);
        return index;
    }

    void InsertAt(int p_index, ARG_TYPE p_value, int p_count = 1);
    void RemoveAt(int p_index, int p_count = 1);

    // Count, then the elements (XTemplateSerialize.h).
    void Serialize(CXArchive& p_archive) override;

    void Copy(CXArray const& p_source) {
        if (&p_source == this)
            return;
        m_plainCopy = p_source.m_plainCopy;
        SetSize(p_source.m_size, -1);
        XArrayCopy(m_data, p_source.m_data, p_source.m_size);
    }

    // Exchanges the whole of both arrays (elements, capacity, grow factor,
    // copy mode) without asking for memory: a copy made aside, then
    // swapped in, replaces an array whole or not at all.
    void Swap(CXArray& p_other) noexcept {
        std::swap(m_data, p_other.m_data);
        std::swap(m_size, p_other.m_size);
        std::swap(m_capacity, p_other.m_capacity);
        std::swap(m_growFactor, p_other.m_growFactor);
        std::swap(m_plainCopy, p_other.m_plainCopy);
    }

private:
    void CheckIndex(int p_index) const {
        if (p_index < 0 || p_index >= m_size)
            XThrow<CXInvalidArgException>();
    }

    // Grows the array up to the index and sets the value there; a value
    // refused its copy takes back the elements the growth added.
    template <class VALUE>
    void SetPastTheEnd(int p_index, VALUE const& p_value, int p_growFactor) {
        int const oldSize = m_size;
        SetSize(p_index + 1, p_growFactor);
        try {
            m_data[p_index] = p_value;
        } catch (...) {
            SetSize(oldSize, -1);
            throw;
        }
    }

    static TYPE* AllocateBlock(int64_t p_count) {
        void* block = xmalloc(static_cast<size_t>(p_count) * sizeof(TYPE));
        if (!block)
            xThrowMemoryException();
        return static_cast<TYPE*>(block);
    }

    // Moves the live elements into a new block (raw bytes with the plain-copy
    // flag, else construct, assign and destroy) and frees the old one. A
    // construction or copy that throws frees the new block and what was made
    // in it, and leaves the array on its old one.
    void MoveToBlock(TYPE* p_block) {
        if (m_plainCopy) {
            xRelocateElements(p_block, m_data, static_cast<size_t>(m_size));
        } else {
            unsigned long const count = static_cast<unsigned long>(m_size);
            try {
                xZeroElements(p_block, count);
                xTConstructArray(p_block, count);
            } catch (...) {
                xfree(p_block);
                throw;
            }
            try {
                for (int i = 0; i < m_size; ++i)
                    p_block[i] = m_data[i];
            } catch (...) {
                xTDestroyArray(p_block, count);
                xfree(p_block);
                throw;
            }
            xTDestroyArray(m_data, count);
        }
        xfree(m_data);
        m_data = p_block;
    }

    // Zero-fills and default-constructs the elements [from, to) of the block;
    // when one throws, none of them is left constructed.
    void ConstructFresh(int p_from, int p_to) {
        xZeroElements(m_data + p_from, static_cast<size_t>(p_to - p_from));
        xTConstructArray(m_data + p_from, static_cast<unsigned long>(p_to - p_from));
    }

    TYPE* m_data = nullptr;
    int m_size = 0;
    int m_capacity = 0;
    int m_growFactor = 0;
    bool m_plainCopy = true;
};

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::SetSize(int p_newSize, int p_growFactor) {
    if (p_newSize < 0)
        XThrow<CXInvalidArgException>();
    if (p_growFactor != -1)
        m_growFactor = p_growFactor;

    if (p_newSize == 0) {
        xTDestroyArray(m_data, static_cast<unsigned long>(m_size));
        m_size = 0;
        // The argument, not the stored factor, decides: 0 releases the block.
        if (p_growFactor == 0) {
            xfree(m_data);
            m_data = nullptr;
            m_capacity = 0;
        }
        return;
    }

    if (!m_data) {
        int const capacity = m_growFactor > p_newSize ? m_growFactor : p_newSize;
        TYPE* const block = AllocateBlock(capacity);
        xZeroElements(block, static_cast<size_t>(capacity));
        try {
            xTConstructArray(block, static_cast<unsigned long>(p_newSize));
        } catch (...) {
            xfree(block);
            throw;
        }
        m_data = block;
        m_size = p_newSize;
        m_capacity = capacity;
        return;
    }

    if (p_newSize <= m_capacity) {
        if (p_newSize > m_size)
            ConstructFresh(m_size, p_newSize);
        else
            xTDestroyArray(m_data + p_newSize, static_cast<unsigned long>(m_size - p_newSize));
        m_size = p_newSize;
        return;
    }

    int64_t step;
    if (m_growFactor == 0)
        step = xAutoGrowStep(m_size);
    else if (m_growFactor == -2)
        step = m_capacity;
    else
        step = m_growFactor;
    int64_t capacity = int64_t(m_capacity) + step;
    if (capacity < p_newSize)
        capacity = p_newSize;
    if (capacity < m_capacity || capacity > INT32_MAX)
        XThrow<CXInvalidArgException>();

    if (m_plainCopy && xBlocksCanBeResized())
        m_data = static_cast<TYPE*>(xreallocOrThrow(m_data, size_t(capacity) * sizeof(TYPE)));
    else
        MoveToBlock(AllocateBlock(capacity));
    // The elements are on the larger block before the new ones are made: a
    // construction that throws leaves them there, at their old size.
    m_capacity = static_cast<int>(capacity);
    ConstructFresh(m_size, p_newSize);
    m_size = p_newSize;
}

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::FreeExtra() {
    if (m_size == m_capacity)
        return;
    MoveToBlock(m_size ? AllocateBlock(m_size) : nullptr);
    m_capacity = m_size;
}

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::SetSizeForOverwrite(int p_newSize) {
    static_assert(std::is_trivially_default_constructible<TYPE>::value && std::is_trivially_destructible<TYPE>::value,
                  "only records without construction or destruction may be left unset");
    if (p_newSize < 0)
        XThrow<CXInvalidArgException>();
    if (p_newSize != m_capacity) {
        xfree(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
        if (p_newSize)
            m_data = AllocateBlock(p_newSize);
        m_capacity = p_newSize;
    }
    m_size = p_newSize;
}

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::InsertAt(int p_index, ARG_TYPE p_value, int p_count) {
    if (p_index < 0 || p_count < 1)
        XThrow<CXInvalidArgException>();
    int const oldSize = m_size;
    int64_t const end = p_index < oldSize ? int64_t(oldSize) + p_count : int64_t(p_index) + p_count;
    if (end > INT32_MAX)
        XThrow<CXInvalidArgException>();
    // The value may live inside this array; keep a copy before anything moves.
    TYPE const value(p_value);
    SetSize(static_cast<int>(end), -1);
    // Raw moves open the gap: a construction or copy that throws in it closes
    // it again, and the array is as it was. Element copies that throw while
    // they shift the tail up leave every element live, some twice over.
    bool const gapOpened = p_index < oldSize && m_plainCopy;
    bool gapConstructed = false;
    try {
        if (gapOpened) {
            xTDestroyArray(m_data + oldSize, static_cast<unsigned long>(p_count));
            xRelocateElements(m_data + p_index + p_count, m_data + p_index,
                              static_cast<size_t>(oldSize - p_index));
            ConstructFresh(p_index, p_index + p_count);
            gapConstructed = true;
        } else if (p_index < oldSize) {
            for (int i = oldSize - 1; i >= p_index; --i)
                m_data[i + p_count] = m_data[i];
        }
        for (int i = 0; i < p_count; ++i)
            m_data[p_index + i] = value;
    } catch (...) {
        if (gapOpened) {
            if (gapConstructed)
                xTDestroyArray(m_data + p_index, static_cast<unsigned long>(p_count));
            xRelocateElements(m_data + p_index, m_data + p_index + p_count,
                              static_cast<size_t>(oldSize - p_index));
            m_size = oldSize;
        } else if (p_index >= oldSize) {
            SetSize(oldSize, -1);
        }
        throw;
    }
}

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::RemoveAt(int p_index, int p_count) {
    if (p_index < 0 || p_count < 0 || int64_t(p_index) + p_count > m_size)
        XThrow<CXInvalidArgException>();
    if (p_count == 0)
        return;
    int const tail = m_size - p_index - p_count;
    if (m_plainCopy) {
        xTDestroyArray(m_data + p_index, static_cast<unsigned long>(p_count));
        xRelocateElements(m_data + p_index, m_data + p_index + p_count, static_cast<size_t>(tail));
    } else {
        // Assign the survivors down, then destroy the now-surplus end: every
        // slot below the new size stays a live object.
        for (int i = 0; i < tail; ++i)
            m_data[p_index + i] = m_data[p_index + p_count + i];
        xTDestroyArray(m_data + m_size - p_count, static_cast<unsigned long>(p_count));
    }
    m_size -= p_count;
}

}  // namespace kelvane

// The archive form, which needs the complete archive class.
#include "ToolsModule/XTemplateSerialize.h"
