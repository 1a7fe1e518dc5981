// The pair heap: a binary min-heap of record pointers over slots 1..size with
// the sentinel in slot 0, so the upward walk needs no bounds test; every move
// rewrites the moved record's slot field.
#include "Trelmor/Trelmor/CustomHeap.h"

#include "3DModule/3DPointList.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvane {

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

}  // namespace

void CInitialCost::GetPos(C3DTPoint<float>* out, C3DPointList* points) const {
    C3DTPoint<float> const& p1 = (*points)[m_first];
    C3DTPoint<float> const& p2 = (*points)[m_second];
    switch (GetPlacement()) {
    case kPlaceOptimal:
        GetStoredPosition(out->x, out->y, out->z);
        return;
    case kPlaceOnEdge: {
        // The difference in float, the product and the sum in double.
        double const t = GetParameter();
        out->x = static_cast<float>(p2.x + t * (p1.x - p2.x));
        out->y = static_cast<float>(p2.y + t * (p1.y - p2.y));
        out->z = static_cast<float>(p2.z + t * (p1.z - p2.z));
        return;
    }
    case kPlaceFirst:
        out->x = p1.x;
        out->y = p1.y;
        out->z = p1.z;
        return;
    default:
        out->x = p2.x;
        out->y = p2.y;
        out->z = p2.z;
        return;
    }
}

CostHeap::~CostHeap() {
    xfree(m_block);
}

void CostHeap::Free() {
    xfree(m_block);
    m_block = nullptr;
    m_slots = nullptr;
    m_size = 0;
    m_releasedFrom = 0;
}

void CostHeap::InitHeap(CContractionCost const* sentinel, unsigned int count, C3DExtObject*, void* reuse) {
    Free();
    m_capacity = count;
    GetArray(count, reuse);
    m_releasedFrom = reinterpret_cast<uintptr_t>(&m_slots[size_t(count) + 1]) & ~(kHugePage - 1);
    m_sentinel = *sentinel;
    // Below every record's key, so that the upward walk stops at the top.
    m_slots[0].key = 0;
    m_slots[0].record = &m_sentinel;
}

void CostHeap::GetArray(unsigned int count, void* reuse) {
    // Slot 2i starts a 32-byte boundary, so that siblings share a cache line.
    constexpr size_t kAlign = 64;
    size_t const bytes = (size_t(count) + 1) * sizeof(Slot) + kAlign;
    void* const block = reuse ? xresize(reuse, bytes, 0) : xmalloc(bytes);
    if (!block) {
        xfree(reuse);  // a failed resize leaves it ours
        xThrowMemoryException();
    }
    m_block = block;
    uintptr_t const address = reinterpret_cast<uintptr_t>(block);
    m_slots = reinterpret_cast<Slot*>((address + kAlign - 1) & ~uintptr_t(kAlign - 1));
}

CContractionCost** CostHeap::Insert(CContractionCost* record) {
    uint64_t const key = OrderKey(record);
    unsigned int hole = ++m_size;
    while (key < m_slots[hole / 2].key) {
        Place(hole, m_slots[hole / 2].record, m_slots[hole / 2].key);
        hole /= 2;
    }
    Place(hole, record, key);
    return &m_slots[hole].record;
}

void CostHeap::DeleteMin(CContractionCost*& out) {
    out = m_slots[1].record;
    m_slots[1] = m_slots[m_size];
    --m_size;
    PercolateDown(1);
}

void CostHeap::PercolateDown(unsigned int index) {
    CContractionCost* const record = m_slots[index].record;
    uint64_t const key = m_slots[index].key;
    unsigned int child = 2 * index;
    while (child <= m_size) {
        // Slots 8i to 8i + 7, two cache lines, are the children of the
        // grandchildren: they load while the two levels above compare, so
        // that the sift waits on the lower levels' misses in part only.
        size_t const below = size_t(8) * index;
        if (below <= m_size)
            __builtin_prefetch(&m_slots[below]);
        if (below + 4 <= m_size)
            __builtin_prefetch(&m_slots[below + 4]);
        // The left child wins ties.
        if (child != m_size && m_slots[child + 1].key < m_slots[child].key)
            ++child;
        if (!(m_slots[child].key < key))
            break;
        Place(index, m_slots[child].record, m_slots[child].key);
        index = child;
        child = 2 * index;
    }
    Place(index, record, key);
}

void CostHeap::RemoveAt(CContractionCost** slot) {
    unsigned int hole = IndexOf(slot);
    // The children are read when the last record does not move up: their
    // load overlaps the parent's.
    if (2 * hole <= m_size)
        __builtin_prefetch(&m_slots[2 * hole]);
    Slot const last = m_slots[m_size];
    while (last.key < m_slots[hole / 2].key) {
        Place(hole, m_slots[hole / 2].record, m_slots[hole / 2].key);
        hole /= 2;
    }
    --m_size;
    m_slots[hole] = last;
    if (hole <= m_size)
        PercolateDown(hole);
}

void CostHeap::ReleaseUnusedTail() {
#if defined(__linux__) && defined(MADV_DONTNEED)
    if (!m_slots)
        return;
    // A page of room past the last slot, for the records put back meanwhile.
    uintptr_t const end = reinterpret_cast<uintptr_t>(&m_slots[size_t(m_size) + 1]);
    uintptr_t const from = ((end + kHugePage - 1) & ~(kHugePage - 1)) + kHugePage;
    if (from >= m_releasedFrom)
        return;
    // A refused release (locked or special memory from a host) leaves the
    // pages as they were: it is not asked again.
    madvise(reinterpret_cast<void*>(from), m_releasedFrom - from, MADV_DONTNEED);
    m_releasedFrom = from;
#endif
}

}  // namespace kelvane
