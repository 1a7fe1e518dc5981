// COffsetArray: the per-entry offset table of packed collections. Entries are
// 32-bit while they fit; once an offset passes 4 GB the table is split and
// entries from the split index on live in a 64-bit tail.
#pragma once

#include <cstdint>
#include <tuple>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CXArchive;

class KELVANE_API COffsetArray {
public:
    KELVANE_DECLARE_XALLOC

    COffsetArray() = default;
    COffsetArray(COffsetArray const&) = delete;
    COffsetArray& operator=(COffsetArray const&) = delete;
    virtual ~COffsetArray();

    // Releases both arrays; the grow factor stays.
    void RemoveAll();
    // n entries; grow factor 0 automatic, positive a fixed step, negative keeps
    // the stored one. Entries that come back into use keep their last value.
    void SetSize(unsigned int p_count, int p_growFactor = -1);
    // Room for n entries in the head array, none in use.
    void PreAllocate(int p_count, int p_growFactor = -1);
    void FreeExtra();
    // Moves entries from k on into the 64-bit tail; returns the head count.
    unsigned int SplitArray(unsigned int p_index);
    // Exchanges the entries (both arrays and their counts) with the other
    // table; each keeps its grow factor, as RemoveAll keeps it. Asks for no
    // block.
    void SwapEntries(COffsetArray& p_other) noexcept {
        auto theirs = std::tie(p_other.m_total, p_other.m_headCount, p_other.m_capacity, p_other.m_head, p_other.m_tail);
        std::tie(m_total, m_headCount, m_capacity, m_head, m_tail).swap(theirs);
    }

    // Archive form: u32 total, u32 head count, i32 grow factor, the head
    // entries (u32 each) when total is not 0, then the tail entries (u64
    // each) when total exceeds the head count. Loading refuses a head count
    // above the total (cause 5) and counts the data cannot hold (cause 3).
    void Serialize(CXArchive& p_archive);

    unsigned int GetSize() const { return m_total; }
    unsigned int GetHeadCount() const { return m_headCount; }
    unsigned int GetCapacity() const { return m_capacity; }
    int GetGrowFactor() const { return m_growFactor; }
    unsigned int const* GetHead() const { return m_head; }
    uint64_t const* GetTail() const { return m_tail; }

    // Entry i; an index at or past the size throws CXInvalidArgException.
    // Inline: packed collections read an offset on every entry access.
    uint64_t GetAt(unsigned int p_index) const {
        if (p_index >= m_total)
            ThrowBadIndex();
        return p_index < m_headCount ? m_head[p_index] : m_tail[p_index - m_headCount];
    }
    // Writes entry i. A value above 0xFFFFFFFF fits only in the tail: storing
    // one at a head index throws CXInvalidArgException (split first).
    void SetAt(unsigned int p_index, uint64_t p_value);

private:
    [[noreturn]] static void ThrowBadIndex();

    int m_growFactor = 0;
    unsigned int m_total = 0;
    unsigned int m_headCount = 0;
    unsigned int m_capacity = 0;
    unsigned int* m_head = nullptr;
    uint64_t* m_tail = nullptr;
};

}  // namespace kelvane
