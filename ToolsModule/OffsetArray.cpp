// Offset table: a 32-bit head array and, once split, a 64-bit tail array, both
// from the core's allocator. "Room" is what the arrays can hold in all: the
// capacity of the growing array plus the head count when there is a tail.
#include "ToolsModule/OffsetArray.h"

#include <cstring>
#include <new>

#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

namespace {

template <class T>
T* allocateZeroed(uint64_t p_count) {
    if (p_count == 0)
        return nullptr;
    void* block = xcalloc(static_cast<size_t>(p_count), sizeof(T));
    if (!block)
        xThrowMemoryException();
    return static_cast<T*>(block);
}

// An array of count entries to be read in full: large ones come from the
// thread's cache of list blocks, where RemoveAll gives them back.
template <class T>
T* allocateUnfilled(uint64_t p_count) {
    if (p_count == 0)
        return nullptr;
    void* block = ScratchCache::TakeList(size_t(p_count) * sizeof(T));
    if (!block)
        xThrowMemoryException();
    return static_cast<T*>(block);
}

// A zero-filled array of count entries that starts with the first used entries
// of the old one, which is released.
template <class T>
T* moveToNewArray(T* p_old, uint64_t p_used, uint64_t p_count) {
    if (p_count && p_old && xBlocksCanBeResized()) {
        T* const entries = static_cast<T*>(xreallocOrThrow(p_old, size_t(p_count) * sizeof(T)));
        xZeroElements(entries + p_used, size_t(p_count - p_used));
        return entries;
    }
    T* const entries = allocateZeroed<T>(p_count);
    if (p_used)
        std::memcpy(entries, p_old, size_t(p_used) * sizeof(T));
    xfree(p_old);
    return entries;
}

// Trims an array to its first `used` entries (releases it when none); false,
// the array left as it was, when the smaller block is refused.
template <class T>
bool trimArray(T*& p_array, uint64_t p_used) {
    if (p_used == 0) {
        xfree(p_array);
        p_array = nullptr;
        return true;
    }
    size_t const bytes = size_t(p_used) * sizeof(T);
    T* const trimmed = static_cast<T*>(xresize(p_array, bytes, bytes));
    if (!trimmed)
        return false;
    p_array = trimmed;
    return true;
}

}  // namespace

COffsetArray::~COffsetArray() { RemoveAll(); }

void COffsetArray::RemoveAll() {
    // The head holds the room while there is no tail, else the head count
    // (or more, where the tail went and the count shrank).
    ScratchCache::GiveList(m_head, size_t(m_tail ? m_headCount : m_capacity) * sizeof(unsigned int));
    ScratchCache::GiveList(m_tail, size_t(m_tail ? m_capacity : 0) * sizeof(uint64_t));
    m_head = nullptr;
    m_tail = nullptr;
    m_total = m_headCount = m_capacity = 0;
}

void COffsetArray::SetSize(unsigned int p_count, int p_growFactor) {
    if (p_growFactor >= 0)
        m_growFactor = p_growFactor;
    if (p_count == 0) {
        RemoveAll();
        return;
    }
    uint64_t const room = m_tail ? uint64_t(m_capacity) + m_headCount : m_capacity;

    if (room == 0) {
        unsigned int const capacity =
            unsigned(m_growFactor) > p_count ? unsigned(m_growFactor) : p_count;
        unsigned int* const head = allocateZeroed<unsigned int>(capacity);
        xfree(m_head);
        m_head = head;
        m_total = m_headCount = p_count;
        m_capacity = capacity;
        return;
    }

    if (p_count <= room) {
        if (!m_tail) {
            m_headCount = p_count;
        } else if (p_count <= m_headCount) {
            xfree(m_tail);
            m_tail = nullptr;
            m_headCount = p_count;
            m_capacity = p_count;
        }
        m_total = p_count;
        return;
    }

    int64_t const step = m_growFactor != 0 ? m_growFactor : xAutoGrowStep(m_total);
    uint64_t newRoom = room + uint64_t(step);
    if (newRoom < p_count)
        newRoom = p_count;
    if (newRoom > 0xFFFFFFFFu)
        XThrow<CXInvalidArgException>();

    if (m_tail) {
        uint64_t const tailRoom = newRoom - m_headCount;
        m_tail = moveToNewArray(m_tail, m_total - m_headCount, tailRoom);
        m_capacity = static_cast<unsigned int>(tailRoom);
    } else {
        m_head = moveToNewArray(m_head, m_total, newRoom);
        m_headCount = p_count;
        m_capacity = static_cast<unsigned int>(newRoom);
    }
    m_total = p_count;
}

void COffsetArray::PreAllocate(int p_count, int p_growFactor) {
    if (p_count < 0)
        XThrow<CXInvalidArgException>();
    RemoveAll();
    SetSize(static_cast<unsigned int>(p_count), p_growFactor);
    m_total = m_headCount = 0;
    m_capacity = static_cast<unsigned int>(p_count);
}

// Only room is given back: a smaller array refused keeps the entries where
// they are, so that the collections trimming their tables after moving their
// entries never have to undo the moves.
void COffsetArray::FreeExtra() {
    if (m_tail) {
        unsigned int const used = m_total - m_headCount;
        if (m_capacity == used)
            return;
        if (trimArray(m_tail, used))
            m_capacity = used;
        return;
    }
    if (m_capacity == m_total)
        return;
    if (trimArray(m_head, m_total))
        m_capacity = m_total;
}

unsigned int COffsetArray::SplitArray(unsigned int p_index) {
    if (p_index >= m_headCount)
        return m_headCount;
    unsigned int const tailRoom = m_tail ? m_capacity + m_headCount - p_index : m_capacity - p_index;
    uint64_t* const tail = allocateZeroed<uint64_t>(tailRoom);
    unsigned int* const head = allocateZeroed<unsigned int>(p_index);
    unsigned int const moved = m_headCount - p_index;
    for (unsigned int i = 0; i < moved; ++i)
        tail[i] = m_head[p_index + i];
    if (p_index)
        std::memcpy(head, m_head, size_t(p_index) * sizeof(unsigned int));
    if (m_tail)
        std::memcpy(tail + moved, m_tail, size_t(m_total - m_headCount) * sizeof(uint64_t));
    xfree(m_head);
    xfree(m_tail);
    m_head = head;
    m_tail = tail;
    m_capacity = tailRoom;
    m_headCount = p_index;
    return p_index;
}

void COffsetArray::ThrowBadIndex() { XThrow<CXInvalidArgException>(); }

void COffsetArray::SetAt(unsigned int p_index, uint64_t p_value) {
    if (p_index >= m_total)
        XThrow<CXInvalidArgException>();
    if (p_index < m_headCount) {
        if (p_value > 0xFFFFFFFFu)
            XThrow<CXInvalidArgException>();
        m_head[p_index] = static_cast<unsigned int>(p_value);
    } else {
        m_tail[p_index - m_headCount] = p_value;
    }
}

void COffsetArray::Serialize(CXArchive& p_archive) {
    if (p_archive.IsStoring()) {
        p_archive << m_total << m_headCount << CXArchive::GrowFactorToStore(m_growFactor);
        if (m_total == 0)
            return;
        p_archive.Write(m_head, uint64_t(m_headCount) * sizeof(unsigned int));
        if (m_total != m_headCount)
            p_archive.Write(m_tail, uint64_t(m_total - m_headCount) * sizeof(uint64_t));
        return;
    }
    RemoveAll();
    unsigned int total = 0;
    unsigned int headCount = 0;
    int growFactor = 0;
    p_archive >> total >> headCount >> growFactor;
    // A negative factor would read as a step of four billion entries.
    p_archive.CheckGrowFactor(growFactor, false);
    if (headCount > total)
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    uint64_t const tailCount = total ? uint64_t(total) - headCount : 0;
    if (total)
        p_archive.CheckRemaining(uint64_t(headCount) * sizeof(unsigned int) + tailCount * sizeof(uint64_t));
    m_growFactor = growFactor;
    if (total == 0)
        return;
    unsigned int* const head = allocateUnfilled<unsigned int>(headCount);
    uint64_t* tail = nullptr;
    try {
        tail = allocateUnfilled<uint64_t>(tailCount);
        p_archive.EnsureRead(head, uint64_t(headCount) * sizeof(unsigned int));
        p_archive.EnsureRead(tail, tailCount * sizeof(uint64_t));
    } catch (...) {
        ScratchCache::GiveList(head, size_t(headCount) * sizeof(unsigned int));
        ScratchCache::GiveList(tail, size_t(tailCount) * sizeof(uint64_t));
        throw;
    }
    m_head = head;
    m_tail = tail;
    m_total = total;
    m_headCount = headCount;
    m_capacity = tailCount ? static_cast<unsigned int>(tailCount) : headCount;
}

}  // namespace kelvane
