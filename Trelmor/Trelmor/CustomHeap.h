// The candidate pairs of the reducer and the binary min-heap that orders them.
// CInitialCost is a pair of point indexes (smaller first) with its cost and
// planned placement; CContractionCost adds the address of the heap slot that
// holds it, so any pair leaves the heap in O(log n) without a search.
// CostHeap owns only its slot array; the records belong to the reducer.
//
// Flags byte of a pair: bits 0-1 order class, bits 2-4 placement kind,
// bits 5-7 generation. Heap order: class, then cost, then generation, then
// placement kind, each smaller first.
#pragma once

#include <cstdint>
#include <cstring>

#include "3DModule/3DPoint.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class C3DPointList;
class C3DExtObject;

// Placement kinds: where the collapse puts the kept point.
enum PairPlacement : uint8_t {
    kPlaceOptimal = 1,  // the stored position
    kPlaceOnEdge = 2,   // P2 + t (P1 - P2), t in (0, 1)
    kPlaceFirst = 3,    // P1 (t stored as 1.0)
    kPlaceSecond = 4,   // P2 (t stored as 0.0)
};

// Order classes: 0 only for the heap's sentinel.
enum PairOrderClass : uint8_t {
    kPairSentinel = 0,
    kPairComputed = 1,   // cost just computed
    kPairDegrading = 2,  // the last check found the collapse spoils triangles
    kPairForbidden = 3,  // the last check found the collapse must not be done
};

class KELVANE_API CInitialCost {
public:
    unsigned int GetOrderClass() const { return m_flags & 3u; }
    unsigned int GetPlacement() const { return (m_flags >> 2) & 7u; }
    unsigned int GetGeneration() const { return m_flags >> 5; }
    void SetFlags(unsigned int orderClass, unsigned int placement, unsigned int generation) {
        m_flags = static_cast<uint8_t>((orderClass & 3u) | ((placement & 7u) << 2) | ((generation & 7u) << 5));
    }

    // Placement kind 1 keeps the position, the others the parameter t; the
    // 12 bytes hold either, so both go through a byte copy.
    void SetPosition(float x, float y, float z) {
        float const xyz[3] = {x, y, z};
        std::memcpy(m_position, xyz, sizeof(xyz));
    }
    void GetStoredPosition(float& x, float& y, float& z) const {
        float xyz[3];
        std::memcpy(xyz, m_position, sizeof(xyz));
        x = xyz[0];
        y = xyz[1];
        z = xyz[2];
    }
    void SetParameter(double t) { std::memcpy(m_position, &t, sizeof(t)); }
    double GetParameter() const {
        double t;
        std::memcpy(&t, m_position, sizeof(t));
        return t;
    }

    // The planned position of the kept point over the pair's points.
    void GetPos(C3DTPoint<float>* out, C3DPointList* points) const;

    int32_t m_first;
    int32_t m_second;
    float m_cost;
    unsigned char m_position[12];
    uint8_t m_flags;
};

class KELVANE_API CContractionCost : public CInitialCost {
public:
    // Only meaningful while the record is in the heap.
    CContractionCost** m_heapSlot;
};

class KELVANE_API CostHeap {
public:
    KELVANE_DECLARE_XALLOC

    CostHeap() = default;
    CostHeap(CostHeap const&) = delete;
    CostHeap& operator=(CostHeap const&) = delete;
    virtual ~CostHeap();

    // True when a is ordered before b (class, cost, generation, placement).
    static bool IsBefore(CContractionCost const* a, CContractionCost const* b) {
        unsigned int const classA = a->m_flags & 3u;
        unsigned int const classB = b->m_flags & 3u;
        if (classA != classB)
            return classA < classB;
        if (a->m_cost != b->m_cost)
            return a->m_cost < b->m_cost;
        unsigned int const generationA = a->m_flags >> 5;
        unsigned int const generationB = b->m_flags >> 5;
        if (generationA != generationB)
            return generationA < generationB;
        return ((a->m_flags >> 2) & 7u) < ((b->m_flags >> 2) & 7u);
    }

    void Free();
    // Room for n records plus the sentinel slot; the size is not reset (the
    // caller empties the heap first). The owner is not used. A block from
    // xmalloc given as reuse is resized into the array (its contents are
    // not kept) instead of taking fresh memory; the heap then owns it.
    void InitHeap(CContractionCost const* sentinel, unsigned int count, C3DExtObject* owner, void* reuse = nullptr);
    // n + 1 slots become the array, without releasing the old one or a
    // sentinel; reuse as in InitHeap.
    void GetArray(unsigned int count, void* reuse = nullptr);

    unsigned int GetSize() const { return m_size; }
    bool IsEmpty() const { return m_size == 0; }
    bool IsFull() const { return false; }
    void MakeEmpty() { m_size = 0; }

    // Returns the slot where the record came to rest; the caller stores it in
    // the record. No capacity check: the reducer never inserts more records
    // than it prepared the heap for.
    CContractionCost** Insert(CContractionCost* record);
    // The heap must not be empty.
    void DeleteMin(CContractionCost*& out);
    // Removes the record held in that slot; its own slot field is left as is.
    void RemoveAt(CContractionCost** slot);
    void PercolateDown(unsigned int index);
    // Gives the system back the whole huge pages of the slot array that lie
    // a page or more past the last record. The heap shrinks over a
    // reduction while its record and face graph grow: they then take those
    // pages again instead of fresh ones. A slot past the size is never read
    // before it is written, so a page the heap grows back into may be new.
    void ReleaseUnusedTail();
    // Starts loading the lines RemoveAt(slot) reads first: the slot's
    // parent, the slot itself and its children.
    void PrefetchRemoval(CContractionCost* const* slot) const {
        unsigned int const index = IndexOf(slot);
        __builtin_prefetch(&m_slots[index / 2]);
        __builtin_prefetch(&m_slots[index]);
        if (2 * index <= m_size)
            __builtin_prefetch(&m_slots[2 * index]);
        KeepPrefetch(index);
    }
    // Once the children's line is in (PrefetchRemoval, a removal earlier):
    // the children's records, whose slot fields the sift rewrites, and the
    // grandchildren's lines, where it goes on.
    void PrefetchSiftBelow(CContractionCost* const* slot) const {
        unsigned int const index = IndexOf(slot);
        for (unsigned int child = 2 * index; child <= 2 * index + 1 && child <= m_size; ++child) {
            CContractionCost* const record = m_slots[child].record;
            __builtin_prefetch(&record->m_heapSlot);
            if (2 * child <= m_size)
                __builtin_prefetch(&m_slots[2 * child]);
            KeepPrefetch(record);
        }
    }
    // Starts loading the slot fields of the records in the last count
    // slots: each removal moves the last record into its hole.
    void PrefetchLast(unsigned int count) const {
        for (unsigned int i = 0; i < count && i < m_size; ++i) {
            CContractionCost* const record = m_slots[m_size - i].record;
            __builtin_prefetch(&record->m_heapSlot);
            KeepPrefetch(record);
        }
    }

    CContractionCost* GetAt(unsigned int index) const { return m_slots[index].record; }

    // One integer that orders like IsBefore: class, then the cost's bits
    // made monotonic, then generation, then placement.
    static uint64_t OrderKey(CContractionCost const* record) {
        uint32_t bits;
        float const cost = record->m_cost == 0.0f ? 0.0f : record->m_cost;  // -0 equals +0
        std::memcpy(&bits, &cost, sizeof(bits));
        bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
        return (uint64_t(record->m_flags & 3u) << 40) | (uint64_t(bits) << 8) | (uint64_t(record->m_flags >> 5) << 3) |
               uint64_t((record->m_flags >> 2) & 7u);
    }

private:
    // g++ -O2 has removed loops that only prefetch as dead code; an empty
    // volatile statement using the value keeps them.
    template <class T>
    static void KeepPrefetch(T const& value) {
        asm volatile("" : : "r"(value));
    }
    // Moves the record with that key into slot index, rewriting its slot field.
    void Place(unsigned int index, CContractionCost* record, uint64_t key) {
        m_slots[index].key = key;
        m_slots[index].record = record;
        record->m_heapSlot = &m_slots[index].record;
    }

    unsigned int m_capacity = 0;
    unsigned int m_size = 0;
    // A slot holds the record's order key beside it, so that sifting reads no
    // record; two sibling slots share a cache line.
    struct Slot {
        uint64_t key;
        CContractionCost* record;
    };
    // The index of the slot whose record field is at that address.
    unsigned int IndexOf(CContractionCost* const* slot) const {
        return static_cast<unsigned int>((reinterpret_cast<char const*>(slot) - reinterpret_cast<char const*>(m_slots)) /
                                         sizeof(Slot));
    }
    Slot* m_slots = nullptr;
    void* m_block = nullptr;  // m_slots, before its alignment
    uintptr_t m_releasedFrom = 0;  // the slot array's pages from there on are given back
    CContractionCost m_sentinel{};
};

}  // namespace kelvane
