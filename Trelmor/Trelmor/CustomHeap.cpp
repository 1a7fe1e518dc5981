// The pair heap: a binary min-heap over slots 1..size with the sentinel's key
// in slot 0, so the upward walk needs no bounds test; every move rewrites the
// moved record's slot field. The sifts are written once over the two slot
// layouts (the header says when each is used).
#include "Trelmor/Trelmor/CustomHeap.h"

#include "3DModule/3DPointList.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvane {

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

// One 64-bit word per slot: the order key above the record's place.
struct PackedSlots {
    using Slot = uint64_t;
    Slot* slots;
    CContractionCost* records;
    static CostHeap::SlotWatch::Held Content(Slot slot) { return {slot, 0}; }
    static uint64_t Key(Slot slot) { return slot >> CostHeap::kPackedPlaceBits; }
    CContractionCost* Record(Slot slot) const { return records + (slot & CostHeap::kPackedPlaceMask); }
    Slot Make(uint64_t key, CContractionCost* record) const {
        return (key << CostHeap::kPackedPlaceBits) | uint64_t(record - records);
    }
};

// The order key and the record's address.
struct WideSlots {
    using Slot = CostHeap::WideSlot;
    Slot* slots;
    static CostHeap::SlotWatch::Held Content(Slot const& slot) {
        return {slot.key, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slot.record))};
    }
    static uint64_t Key(Slot const& slot) { return slot.key; }
    static CContractionCost* Record(Slot const& slot) { return slot.record; }
    static Slot Make(uint64_t key, CContractionCost* record) { return Slot{key, record}; }
};

// A layout whose slot writes are noted by a watch. The heap's operations
// take it only while it watches, so the plain layouts' code is untouched.
template <class Layout>
struct Watched : Layout {
    CostHeap::SlotWatch* watch;
};
template <class Slots>
struct IsWatched : std::false_type {};
template <class Layout>
struct IsWatched<Watched<Layout> > : std::true_type {};

// Writes a slot, noting it when the slots are watched.
template <class Slots>
void write(Slots const& slots, unsigned int index, typename Slots::Slot const& slot) {
    if constexpr (IsWatched<Slots>::value)
        slots.watch->Note(index, Slots::Content(slots.slots[index]), Slots::Content(slot));
    slots.slots[index] = slot;
}

// Puts the slot at index and tells its record.
template <class Slots>
void place(Slots const& slots, unsigned int index, typename Slots::Slot const& slot) {
    write(slots, index, slot);
    slots.Record(slot)->m_heapSlot = index;
}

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
    m_watching = false;
}

void CostHeap::InitHeap(CContractionCost const* sentinel, unsigned int count, C3DExtObject*, void* reuse) {
    Free();
    m_capacity = count;
    m_packed = m_records && m_recordCount <= kPackedRecords;
    GetArray(count, reuse);
    m_releasedFrom = reinterpret_cast<uintptr_t>(GetSlotAddress(size_t(count) + 1)) & ~(kHugePage - 1);
    m_sentinel = *sentinel;
    // Below every record's key, so that the upward walk stops at the top
    // (a packed sentinel names no record: GetAt answers slot 0 itself).
    if (m_packed)
        static_cast<PackedSlots::Slot*>(m_slots)[0] = 0;
    else
        static_cast<WideSlots::Slot*>(m_slots)[0] = WideSlots::Make(0, &m_sentinel);
}

void CostHeap::GetArray(unsigned int count, void* reuse) {
    // The array starts a cache line, so that siblings (2i, 2i + 1) share one.
    constexpr size_t kAlign = 64;
    size_t const slotBytes = m_packed ? sizeof(PackedSlots::Slot) : sizeof(WideSlots::Slot);
    size_t const bytes = (size_t(count) + 1) * slotBytes + kAlign;
    void* const block = reuse ? xresize(reuse, bytes, 0) : xmalloc(bytes);
    if (!block) {
        xfree(reuse);  // a failed resize leaves it ours
        xThrowMemoryException();
    }
    m_block = block;
    uintptr_t const address = reinterpret_cast<uintptr_t>(block);
    m_slots = reinterpret_cast<void*>((address + kAlign - 1) & ~uintptr_t(kAlign - 1));
}

template <class Slots>
uint32_t CostHeap::InsertIn(Slots slots, CContractionCost* record) {
    auto const slot = slots.Make(OrderKey(record), record);
    uint64_t const key = Slots::Key(slot);
    unsigned int hole = ++m_size;
    while (key < Slots::Key(slots.slots[hole / 2])) {
        place(slots, hole, slots.slots[hole / 2]);
        hole /= 2;
    }
    place(slots, hole, slot);
    return hole;
}

template <class Slots>
void CostHeap::PercolateDownIn(Slots slots, unsigned int index) {
    auto* const array = slots.slots;
    auto const moving = array[index];
    uint64_t const key = Slots::Key(moving);
    unsigned int child = 2 * index;
    while (child <= m_size) {
        // Slots 8i to 8i + 7, one or two cache lines, are the children of
        // the grandchildren: they load while the two levels above compare,
        // so that the sift waits on the lower levels' misses in part only.
        size_t const below = size_t(8) * index;
        if (below <= m_size)
            __builtin_prefetch(&array[below]);
        if (sizeof(array[0]) > 8 && below + 4 <= m_size)
            __builtin_prefetch(&array[below + 4]);
        // The left child wins ties.
        if (child != m_size && Slots::Key(array[child + 1]) < Slots::Key(array[child]))
            ++child;
        if (!(Slots::Key(array[child]) < key))
            break;
        place(slots, index, array[child]);
        index = child;
        child = 2 * index;
    }
    place(slots, index, moving);
}

template <class Slots>
void CostHeap::RemoveAtIn(Slots slots, uint32_t slot) {
    auto* const array = slots.slots;
    unsigned int hole = slot;
    // The children are read when the last record does not move up: their
    // load overlaps the parent's.
    if (2 * hole <= m_size)
        __builtin_prefetch(&array[2 * hole]);
    auto const last = array[m_size];
    uint64_t const key = Slots::Key(last);
    while (key < Slots::Key(array[hole / 2])) {
        place(slots, hole, array[hole / 2]);
        hole /= 2;
    }
    --m_size;
    write(slots, hole, last);
    if (hole <= m_size)
        PercolateDownIn(slots, hole);
}

template <class F>
decltype(auto) CostHeap::WithSlots(F&& f) {
    PackedSlots const packed{static_cast<PackedSlots::Slot*>(m_slots), m_records};
    WideSlots const wide{static_cast<WideSlots::Slot*>(m_slots)};
    if (m_watching) {
        if (m_packed)
            return f(Watched<PackedSlots>{packed, &m_watch});
        return f(Watched<WideSlots>{wide, &m_watch});
    }
    if (m_packed)
        return f(packed);
    return f(wide);
}

template <class Slots>
bool CostHeap::TakingTheFirstBackLeavesTheSlotsIn(Slots slots) const {
    auto const* const array = slots.slots;
    unsigned int const last = m_size;
    if (last < 2)
        return true;
    // The slots from the last one up to the root.
    unsigned int chain[33];
    int depth = 0;
    for (unsigned int slot = last; slot >= 1; slot /= 2)
        chain[depth++] = slot;
    // DeleteMin's sift of the last record (one slot fewer), as PercolateDownIn
    // runs it: every step must take the next slot of the chain, and the
    // record must stop in the last slot's parent.
    uint64_t const moving = Slots::Key(array[last]);
    unsigned int const size = last - 1;
    for (int level = depth - 1; level >= 1; --level) {
        unsigned int child = 2 * chain[level];
        if (child > size) {
            if (level != 1)
                return false;
            break;
        }
        if (child != size && Slots::Key(array[child + 1]) < Slots::Key(array[child]))
            ++child;
        bool const moves = Slots::Key(array[child]) < moving;
        if (level == 1) {
            if (moves)
                return false;
            break;
        }
        if (child != chain[level - 1] || !moves)
            return false;
    }
    // InsertIn from the last slot: the first record passes every record of
    // the chain only when it is before each of them.
    uint64_t const first = Slots::Key(array[1]);
    for (int level = 0; level < depth - 1; ++level)
        if (!(first < Slots::Key(array[chain[level]])))
            return false;
    return true;
}

void CostHeap::WatchFromHere() {
    // A slot is noted by the reference number that first wrote it: a new
    // number forgets every note at once.
    if (m_watch.mark.size() < size_t(m_capacity) + 1) {
        m_watch.mark.assign(size_t(m_capacity) + 1, 0);
        m_watch.entry.resize(size_t(m_capacity) + 1);
        m_watch.reference = 0;
    }
    if (++m_watch.reference == 0) {
        std::fill(m_watch.mark.begin(), m_watch.mark.end(), 0);
        m_watch.reference = 1;
    }
    m_watch.held.clear();
    m_watch.differing = 0;
    m_watch.size = m_size;
    m_watching = true;
}

bool CostHeap::TakingTheFirstBackLeavesTheSlots() {
    return WithSlots([&](auto slots) { return TakingTheFirstBackLeavesTheSlotsIn(slots); });
}

uint32_t CostHeap::Insert(CContractionCost* record) {
    assert(!m_packed || (record >= m_records && size_t(record - m_records) < m_recordCount));
    return WithSlots([&](auto slots) { return InsertIn(slots, record); });
}

void CostHeap::DeleteMin(CContractionCost*& out) {
    WithSlots([&](auto slots) {
        out = slots.Record(slots.slots[1]);
        write(slots, 1, slots.slots[m_size--]);
        PercolateDownIn(slots, 1);
    });
}

void CostHeap::PercolateDown(unsigned int index) {
    WithSlots([&](auto slots) { PercolateDownIn(slots, index); });
}

void CostHeap::RemoveAt(uint32_t slot) {
    WithSlots([&](auto slots) { RemoveAtIn(slots, slot); });
}

void CostHeap::ReleaseUnusedTail() {
#if defined(__linux__) && defined(MADV_DONTNEED)
    if (!m_slots)
        return;
    // A page of room past the last slot, for the records put back meanwhile.
    uintptr_t const end = reinterpret_cast<uintptr_t>(GetSlotAddress(size_t(m_size) + 1));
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
