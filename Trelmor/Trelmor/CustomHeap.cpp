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

CostHeap::~CostHeap() {
    xfree(m_array);
    xfree(m_keys);
}

void CostHeap::Free() {
    xfree(m_array);
    xfree(m_keys);
    m_array = nullptr;
    m_keys = nullptr;
    m_size = 0;
}

void CostHeap::InitHeap(CContractionCost const* sentinel, unsigned int count, C3DExtObject*) {
    Free();
    m_capacity = count;
    GetArray(count);
    m_sentinel = *sentinel;
    m_array[0] = &m_sentinel;
    // Below every record's key, so that the upward walk stops at the top.
    m_keys[0] = 0;
}

void CostHeap::GetArray(unsigned int count) {
    void* block = xmalloc((size_t(count) + 1) * sizeof(CContractionCost*));
    if (!block)
        xThrowMemoryException();
    void* keys = xmalloc((size_t(count) + 1) * sizeof(uint64_t));
    if (!keys) {
        xfree(block);
        xThrowMemoryException();
    }
    m_array = static_cast<CContractionCost**>(block);
    m_keys = static_cast<uint64_t*>(keys);
}

CContractionCost** CostHeap::Insert(CContractionCost* record) {
    uint64_t const key = OrderKey(record);
    unsigned int hole = ++m_size;
    while (key < m_keys[hole / 2]) {
        Place(hole, m_array[hole / 2], m_keys[hole / 2]);
        hole /= 2;
    }
    m_array[hole] = record;
    m_keys[hole] = key;
    return &m_array[hole];
}

void CostHeap::DeleteMin(CContractionCost*& out) {
    out = m_array[1];
    m_array[1] = m_array[m_size];
    m_keys[1] = m_keys[m_size];
    --m_size;
    PercolateDown(1);
}

void CostHeap::PercolateDown(unsigned int index) {
    CContractionCost* const record = m_array[index];
    uint64_t const key = m_keys[index];
    unsigned int child = 2 * index;
    while (child <= m_size) {
        // The left child wins ties.
        if (child != m_size && m_keys[child + 1] < m_keys[child])
            ++child;
        if (!(m_keys[child] < key))
            break;
        Place(index, m_array[child], m_keys[child]);
        index = child;
        child = 2 * index;
    }
    Place(index, record, key);
}

void CostHeap::RemoveAt(CContractionCost** slot) {
    unsigned int hole = static_cast<unsigned int>(slot - m_array);
    CContractionCost* const last = m_array[m_size];
    uint64_t const lastKey = m_keys[m_size];
    while (lastKey < m_keys[hole / 2]) {
        Place(hole, m_array[hole / 2], m_keys[hole / 2]);
        hole /= 2;
    }
    --m_size;
    m_array[hole] = last;
    m_keys[hole] = lastKey;
    PercolateDown(hole);
}

}  // namespace kelvane
