// The pair heap: a binary min-heap of record pointers over slots 1..size with
// the sentinel in slot 0, so the upward walk needs no bounds test; every move
// rewrites the moved record's slot field.
#include "Trelmor/Trelmor/CustomHeap.h"

#include "3DModule/3DPointList.h"

namespace kelvane {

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

CostHeap::~CostHeap() { xfree(m_array); }

void CostHeap::Free() {
    xfree(m_array);
    m_array = nullptr;
    m_size = 0;
}

void CostHeap::InitHeap(CContractionCost const* sentinel, unsigned int count, C3DExtObject*) {
    xfree(m_array);
    m_array = nullptr;
    m_capacity = count;
    GetArray(count);
    m_sentinel = *sentinel;
    m_array[0] = &m_sentinel;
}

void CostHeap::GetArray(unsigned int count) {
    void* block = xmalloc((size_t(count) + 1) * sizeof(CContractionCost*));
    if (!block)
        xThrowMemoryException();
    m_array = static_cast<CContractionCost**>(block);
}

CContractionCost** CostHeap::Insert(CContractionCost* record) {
    unsigned int hole = ++m_size;
    while (IsBefore(record, m_array[hole / 2])) {
        m_array[hole] = m_array[hole / 2];
        m_array[hole]->m_heapSlot = &m_array[hole];
        hole /= 2;
    }
    m_array[hole] = record;
    return &m_array[hole];
}

void CostHeap::DeleteMin(CContractionCost*& out) {
    out = m_array[1];
    m_array[1] = m_array[m_size];
    --m_size;
    PercolateDown(1);
}

void CostHeap::PercolateDown(unsigned int index) {
    CContractionCost* const record = m_array[index];
    unsigned int child = 2 * index;
    while (child <= m_size) {
        // The left child wins ties.
        if (child != m_size && IsBefore(m_array[child + 1], m_array[child]))
            ++child;
        if (!IsBefore(m_array[child], record))
            break;
        m_array[index] = m_array[child];
        m_array[index]->m_heapSlot = &m_array[index];
        index = child;
        child = 2 * index;
    }
    m_array[index] = record;
    record->m_heapSlot = &m_array[index];
}

void CostHeap::RemoveAt(CContractionCost** slot) {
    unsigned int hole = static_cast<unsigned int>(slot - m_array);
    CContractionCost* const last = m_array[m_size];
    while (IsBefore(last, m_array[hole / 2])) {
        m_array[hole] = m_array[hole / 2];
        m_array[hole]->m_heapSlot = &m_array[hole];
        hole /= 2;
    }
    --m_size;
    m_array[hole] = last;
    PercolateDown(hole);
}

}  // namespace kelvane
