// The contraction track record: appending cells with geometric growth, the
// collapse offset index, walks over one collapse, loading stored bytes and
// renumbering for a multiresolution object.
#include "Trelmor/Trelmor/TrackInfo.h"

#include <climits>
#include <cstring>
#include <new>

#include "ToolsModule/XException.h"

namespace kelvane {

const unsigned int cellKindOfSize[9] = {0, 24, 24, 20, 8, 8, 12, 8, 8};

namespace {

bool IsCellKind(unsigned int kind) { return kind >= kTrackEdgeContraction && kind <= kTrackDuplicatedPoint; }

// Growth tries: 40 % of the capacity, then 20 %, then 10 %, never less than asked.
constexpr double kGrowFactors[] = {0.4, 0.2, 0.1};

// Runs an index operation that may throw the memory exception; false when it did.
template <class Operation>
bool WithoutMemoryException(Operation operation) {
    try {
        operation();
        return true;
    } catch (CXMemoryException*) {
        XDeleteThreadException();
    } catch (std::bad_alloc const&) {
    }
    return false;
}

}  // namespace

CTrackContractions::~CTrackContractions() { xfree(m_buffer); }

void CTrackContractions::Free() {
    xfree(m_buffer);
    m_buffer = nullptr;
    m_cells.RemoveAll();
    m_index.RemoveAll();
    m_capacity = m_used = 0;
    m_count = 0;
    m_walkCursor = 0;
    m_currentContraction = 0;
    m_staticPointCount = m_staticFaceCount = -1;
}

bool CTrackContractions::InitSize(unsigned int pairCount, unsigned int uvChannelCount) {
    Free();
    uint64_t const collapses = pairCount / 3;
    // 24 bytes of edge cell and four 8-byte cells per collapse, 16 bytes per
    // texture-coordinate channel.
    uint64_t const bytes = 56 * collapses + 16 * uint64_t(uvChannelCount) * collapses;
    bool const indexed =
        WithoutMemoryException([&] { m_index.PreAllocate(static_cast<int>(double(collapses) * 1.5)); });
    if (!indexed || !CheckSize(bytes)) {
        Free();
        return false;
    }
    return true;
}

bool CTrackContractions::CheckSize(unsigned long bytes) {
    if (bytes <= m_capacity - m_used)
        return true;
    // Under the C library the record grows by a resize: a large block's pages
    // are remapped, where a new block takes fresh pages for the whole record
    // and a copy of it. A host allocator gets each try as a new block.
    bool const resized = !memoryCallbackNotify.allocate && !memoryCallbackNotify.reallocate;
    for (double const factor : kGrowFactors) {
        uint64_t increase = static_cast<uint64_t>(double(m_capacity) * factor);
        if (increase < bytes)
            increase = bytes;
        if (increase > UINT64_MAX - m_capacity)
            return false;
        uint64_t const capacity = m_capacity + increase;
        if (capacity > SIZE_MAX)
            return false;
        unsigned char* block = nullptr;
        if (resized) {
            // A refused resize leaves the buffer as it was for the next try.
            if (!(block = static_cast<unsigned char*>(xrealloc(m_buffer, static_cast<size_t>(capacity)))))
                continue;
        } else {
            if (!(block = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(capacity)))))
                continue;
            if (m_used)
                std::memcpy(block, m_buffer, static_cast<size_t>(m_used));
            xfree(m_buffer);
        }
        m_buffer = block;
        m_capacity = capacity;
        return true;
    }
    return false;
}

void CTrackContractions::InitSizeFrom(CTrackContractions const* other) {
    if (!other)
        return;
    Free();
    if (!WithoutMemoryException([&] { m_index.PreAllocate(static_cast<int>(other->m_count)); }) ||
        !CheckSize(other->m_used))
        Free();
}

void CTrackContractions::StoreCollapseOffset(unsigned int entry, uint64_t offset) {
    if (offset > 0xFFFFFFFFu && entry < m_index.GetHeadCount())
        m_index.SplitArray(entry);
    m_index.SetAt(entry, offset);
}

bool CTrackContractions::InitFromData(void const* data, unsigned long size) {
    Free();
    if (!data)
        return false;
    auto const* const bytes = static_cast<unsigned char const*>(data);
    // The cells must tile the bytes exactly, starting with an edge contraction.
    uint64_t collapses = 0;
    for (uint64_t offset = 0; offset < size;) {
        unsigned int const kind = bytes[offset] >> 4;
        if (!IsCellKind(kind) || (offset == 0 && kind != kTrackEdgeContraction))
            return false;
        if (cellKindOfSize[kind] > size - offset)
            return false;
        if (kind == kTrackEdgeContraction)
            ++collapses;
        offset += cellKindOfSize[kind];
    }
    if (collapses > INT_MAX)
        return false;
    if (!CheckSize(size)) {
        Free();
        return false;
    }
    if (size)
        std::memcpy(m_buffer, bytes, size);
    m_used = size;
    bool const indexed = WithoutMemoryException([&] {
        m_index.PreAllocate(static_cast<int>(collapses));
        m_index.SetSize(static_cast<unsigned int>(collapses));
        unsigned int entry = 0;
        for (uint64_t offset = 0; offset < size; offset += cellKindOfSize[bytes[offset] >> 4]) {
            if ((bytes[offset] >> 4) == kTrackEdgeContraction)
                StoreCollapseOffset(entry++, offset);
        }
    });
    if (!indexed) {
        Free();
        return false;
    }
    m_count = static_cast<unsigned int>(collapses);
    return true;
}

void CTrackContractions::FreeExtra() {
    WithoutMemoryException([&] { m_index.FreeExtra(); });
    if (m_capacity == m_used)
        return;
    if (m_used == 0) {
        xfree(m_buffer);
        m_buffer = nullptr;
        m_capacity = 0;
        return;
    }
    // Trimming is a saving only: without the memory the larger buffer stays.
    // A resize shrinks a large buffer in place, where a new block would take
    // fresh pages and a copy of the whole record; a host allocator without a
    // reallocation gets the copy.
    size_t const used = static_cast<size_t>(m_used);
    auto* const block = static_cast<unsigned char*>(xresize(m_buffer, used, used));
    if (!block)
        return;
    m_buffer = block;
    m_capacity = m_used;
}

CTrackInfo* CTrackContractions::AppendCell(uint8_t kindState) {
    unsigned int const size = cellKindOfSize[kindState >> 4];
    if (!CheckSize(size))
        return nullptr;
    uint64_t const offset = m_used;
    if ((kindState >> 4) == kTrackEdgeContraction) {
        if (m_count == UINT_MAX - 1)
            return nullptr;
        bool const indexed = WithoutMemoryException([&] {
            m_index.SetSize(m_count + 1);
            StoreCollapseOffset(m_count, offset);
        });
        if (!indexed) {
            // Keep the index in step with the count.
            if (m_index.GetSize() != m_count)
                WithoutMemoryException([&] { m_index.SetSize(m_count); });
            return nullptr;
        }
        ++m_count;
    }
    // Unused bytes are zeroed so that stored records never carry stray memory.
    std::memset(m_buffer + offset, 0, size);
    m_buffer[offset] = kindState;
    m_used += size;
    return reinterpret_cast<CTrackInfo*>(m_buffer + offset);
}

CTrackEdgeContraction* CTrackContractions::GetNewEdgeContraction() {
    return static_cast<CTrackEdgeContraction*>(AppendCell(kTrackEdgeContraction << 4));
}
CTrackUVContraction* CTrackContractions::GetNewUVContraction() {
    return static_cast<CTrackUVContraction*>(AppendCell(kTrackUVContraction << 4));
}
CTrackNormalContraction* CTrackContractions::GetNewNormalContraction() {
    return static_cast<CTrackNormalContraction*>(AppendCell(kTrackNormalContraction << 4));
}
CTrackInvalidFace* CTrackContractions::GetNewTrackInvalidFace() {
    return static_cast<CTrackInvalidFace*>(AppendCell(kTrackInvalidFace << 4));
}
CTrackFace* CTrackContractions::GetNewTrackFace() {
    return static_cast<CTrackFace*>(AppendCell(kTrackFace << 4));
}
CTrackChannelFace* CTrackContractions::GetNewTrackChannelFace(uint8_t newCellState) {
    // The caller names the kind byte itself (0x60 with or without its corner code).
    if (!IsCellKind(newCellState >> 4u))
        return nullptr;
    return static_cast<CTrackChannelFace*>(AppendCell(newCellState));
}
CTrackNormalFace* CTrackContractions::GetNewTrackNormalFace() {
    return static_cast<CTrackNormalFace*>(AppendCell(kTrackNormalFace << 4));
}
CTrackMoveDuplicatedPoint* CTrackContractions::GetNewMoveDuplicatedPoint() {
    return static_cast<CTrackMoveDuplicatedPoint*>(AppendCell(kTrackDuplicatedPoint << 4));
}

bool CTrackContractions::AddCell(CTrackInfo const* cell) {
    if (!cell || !IsCellKind(cell->GetKind()))
        return false;
    unsigned int const size = cellKindOfSize[cell->GetKind()];
    // Copy first: the source may live inside this record's own buffer.
    unsigned char copy[24];
    std::memcpy(copy, cell, size);
    CTrackInfo* const added = AppendCell(copy[0]);
    if (!added)
        return false;
    std::memcpy(added, copy, size);
    return true;
}

CTrackEdgeContraction* CTrackContractions::GetEdgeContraction(unsigned int index) const {
    if (index >= m_count)
        return reinterpret_cast<CTrackEdgeContraction*>(m_buffer);
    return reinterpret_cast<CTrackEdgeContraction*>(m_buffer + m_index.GetAt(index));
}

CTrackInfo* CTrackContractions::GetNextTrackInfo(CTrackInfo* cell) const {
    unsigned char* const next = reinterpret_cast<unsigned char*>(cell) + cellKindOfSize[cell->GetKind()];
    if (next >= m_buffer + m_used)
        return nullptr;
    return reinterpret_cast<CTrackInfo*>(next);
}

CTrackInfo* CTrackContractions::GetNextCell(CTrackInfo* cell) const {
    CTrackInfo* const next = GetNextTrackInfo(cell);
    if (!next || next->GetKind() == kTrackEdgeContraction)
        return nullptr;
    return next;
}

CTrackInfo* CTrackContractions::GetFirstCell(CTrackEdgeContraction* edge) const { return GetNextCell(edge); }

CTrackInfo* CTrackContractions::GetLastCell(CTrackEdgeContraction* edge) {
    m_walkCursor = 0;
    CTrackInfo* cell = GetFirstCell(edge);
    if (!cell)
        return nullptr;
    m_cells.RemoveAll(true);
    for (; cell; cell = GetNextCell(cell))
        m_cells.Add(cell);
    m_walkCursor = m_cells.GetSize() - 1;
    return m_cells[m_walkCursor];
}

CTrackInfo* CTrackContractions::GetPrevCell(CTrackInfo*) {
    if (m_walkCursor <= 0)
        return nullptr;
    return m_cells[--m_walkCursor];
}

void CTrackContractions::UpdateIndex(CXArray<unsigned int> const& faceMap, CXArray<unsigned int> const& pointMap) {
    for (unsigned int i = 0; i < m_count; ++i) {
        CTrackEdgeContraction* const edge = GetEdgeContraction(i);
        edge->m_removedPoint = pointMap[static_cast<int>(edge->m_removedPoint)];
        edge->m_keptPoint = pointMap[static_cast<int>(edge->m_keptPoint)];
        for (CTrackInfo* cell = GetFirstCell(edge); cell; cell = GetNextCell(cell)) {
            unsigned int const kind = cell->GetKind();
            auto* const indexed = static_cast<CTrackIndexCell*>(cell);
            if (kind == kTrackInvalidFace || kind == kTrackFace)
                indexed->m_index = faceMap[static_cast<int>(indexed->m_index)];
            else if (kind == kTrackDuplicatedPoint)
                indexed->m_index = pointMap[static_cast<int>(indexed->m_index)];
        }
    }
    InitStaticElements(faceMap.GetSize(), pointMap.GetSize());
}

void CTrackContractions::InitStaticElements(int faceCount, int pointCount) {
    if (m_count == 0) {
        m_staticPointCount = pointCount;
        m_staticFaceCount = faceCount;
        return;
    }
    unsigned int const lastIndex = m_count - 1;
    CTrackEdgeContraction* const last = GetEdgeContraction(lastIndex);
    bool const replayedToTheEnd =
        m_currentContraction >= 0 && static_cast<unsigned int>(m_currentContraction) >= lastIndex;
    m_staticPointCount = static_cast<int>(replayedToTheEnd ? last->m_keptPoint : last->m_removedPoint);
    bool found = false;
    uint32_t smallest = 0;
    for (CTrackInfo* cell = GetFirstCell(last); cell; cell = GetNextCell(cell)) {
        if (cell->GetKind() != kTrackInvalidFace)
            continue;
        uint32_t const face = static_cast<CTrackIndexCell*>(cell)->m_index;
        if (!found || face < smallest)
            smallest = face;
        found = true;
    }
    m_staticFaceCount = static_cast<int>(smallest);
}

unsigned int CTrackContractions::GetNumberOfInvalidFaces() const {
    unsigned int count = 0;
    for (unsigned int i = 0; i < m_count; ++i) {
        for (CTrackInfo* cell = GetFirstCell(GetEdgeContraction(i)); cell; cell = GetNextCell(cell)) {
            if (cell->GetKind() == kTrackInvalidFace)
                ++count;
        }
    }
    return count;
}

}  // namespace kelvane
