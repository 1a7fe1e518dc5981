// The candidate pairs of the reducer and the binary min-heap that orders them.
// CInitialCost is a pair of point indexes (smaller first) with its cost and
// planned placement; CContractionCost adds the number of the heap slot that
// holds it, so any pair leaves the heap in O(log n) without a search.
// CostHeap owns only its slot array; the records belong to the reducer.
//
// A slot holds the record's order key (OrderKey, 40 bits) with the record,
// so that a sift reads no record. When the heap knows the one array all its
// records lie in (UseRecords) and that array has at most 2^24 records, a slot
// is one 64-bit word, key above the record's place in the array: eight slots
// to a cache line, half the lines a sift waits on. Otherwise a slot is the
// key and the record's address, 16 bytes. Both order the same: the record's
// place never takes part in a comparison.
//
// Flags byte of a pair: bits 0-1 order class, bits 2-4 placement kind,
// bits 5-7 generation. Heap order: class, then cost, then generation, then
// placement kind, each smaller first.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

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
    // The slot that holds the record (1 is the top); only meaningful while
    // the record is in the heap.
    uint32_t m_heapSlot;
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
    // The records the heap will hold all lie in records[0, count): slots then
    // name a record by its place there, in one word when count allows
    // (kPackedRecords). Takes effect at the next InitHeap; without it, or
    // after UseRecords(nullptr, 0), slots hold record addresses and any
    // record can go in.
    void UseRecords(CContractionCost* records, size_t count) {
        m_records = records;
        m_recordCount = count;
    }
    static constexpr size_t kPackedRecords = size_t(1) << 24;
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
    uint32_t Insert(CContractionCost* record);
    // The heap must not be empty.
    void DeleteMin(CContractionCost*& out);
    // Removes the record held in that slot; its own slot field is left as is.
    void RemoveAt(uint32_t slot);
    void PercolateDown(unsigned int index);
    // Whether DeleteMin followed by an Insert of the record it gave would
    // leave every slot as it was: the sift from the root runs down the
    // chain of slots to the last one and stops above it, and the first
    // record, put in the last slot, climbs that chain back to the root.
    bool TakingTheFirstBackLeavesTheSlots();
    // A watch on the slots: from WatchFromHere on, every write to a slot is
    // noted against the slot's content at that moment, so IsAsWatched tells
    // in O(1) whether slots 1..size are all back as they were (same size,
    // same keys, same records). WatchFromHere again moves the reference to
    // the present; StopWatching ends the notes (Free and InitHeap too).
    void WatchFromHere();
    bool IsAsWatched() const { return m_watching && m_watch.differing == 0 && m_size == m_watch.size; }
    void StopWatching() { m_watching = false; }
    // Gives the system back the whole huge pages of the slot array that lie
    // a page or more past the last record. The heap shrinks over a
    // reduction while its record and face graph grow: they then take those
    // pages again instead of fresh ones. A slot past the size is never read
    // before it is written, so a page the heap grows back into may be new.
    void ReleaseUnusedTail();
    // Starts loading the lines RemoveAt(slot) reads first: the slot's
    // parent, the slot itself and its children.
    void PrefetchRemoval(uint32_t slot) const {
        __builtin_prefetch(GetSlotAddress(slot / 2));
        __builtin_prefetch(GetSlotAddress(slot));
        if (2 * slot <= m_size)
            __builtin_prefetch(GetSlotAddress(2 * slot));
        KeepPrefetch(slot);
    }
    // Once the children's line is in (PrefetchRemoval, a removal earlier):
    // the children's records, whose slot fields the sift rewrites, and the
    // grandchildren's lines, where it goes on.
    void PrefetchSiftBelow(uint32_t slot) const {
        for (unsigned int child = 2 * slot; child <= 2 * slot + 1 && child <= m_size; ++child) {
            CContractionCost* const record = GetAt(child);
            __builtin_prefetch(&record->m_heapSlot);
            if (2 * child <= m_size)
                __builtin_prefetch(GetSlotAddress(2 * child));
            KeepPrefetch(record);
        }
    }
    // Starts loading the slot fields of the records in the last count
    // slots: each removal moves the last record into its hole.
    void PrefetchLast(unsigned int count) const {
        for (unsigned int i = 0; i < count && i < m_size; ++i) {
            CContractionCost* const record = GetAt(m_size - i);
            __builtin_prefetch(&record->m_heapSlot);
            KeepPrefetch(record);
        }
    }

    // Slot 0 holds the sentinel.
    CContractionCost* GetAt(unsigned int index) const {
        if (index == 0)
            return const_cast<CContractionCost*>(&m_sentinel);
        if (m_packed)
            return m_records + (static_cast<uint64_t const*>(m_slots)[index] & kPackedPlaceMask);
        return static_cast<WideSlot const*>(m_slots)[index].record;
    }
    // Where slot index lies in the array (for prefetches, and for tests
    // that look at the array's pages).
    void const* GetSlotAddress(size_t index) const {
        return static_cast<char const*>(m_slots) + (index << (m_packed ? 3 : 4));
    }
    bool HasPackedSlots() const { return m_packed; }

    // One integer that orders like IsBefore: class, then the cost's bits
    // made monotonic, then generation, then placement.
    static uint64_t OrderKey(CContractionCost const* record) {
        uint32_t bits;
        float const cost = record->m_cost == 0.0f ? 0.0f : record->m_cost;  // -0 equals +0
        std::memcpy(&bits, &cost, sizeof(bits));
        bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
        return (uint64_t(record->m_flags & 3u) << 38) | (uint64_t(bits) << 6) | (uint64_t(record->m_flags >> 5) << 3) |
               uint64_t((record->m_flags >> 2) & 7u);
    }

    static constexpr int kPackedPlaceBits = 24;
    static constexpr uint64_t kPackedPlaceMask = (uint64_t(1) << kPackedPlaceBits) - 1;
    static_assert(40 + kPackedPlaceBits <= 64, "an order key (40 bits) and a record's place share a packed slot");
    static_assert(kPackedRecords - 1 <= kPackedPlaceMask, "every packed record's place fits its bits");

    // A slot when record addresses are kept.
    struct WideSlot {
        uint64_t key;
        CContractionCost* record;
    };

    // The notes of a watch. A slot's content is two words (a packed slot and
    // 0, or a wide slot's key and record address); the first write to a slot
    // since the reference keeps what it held then.
    struct SlotWatch {
        struct Held {
            uint64_t a, b;
        };
        std::vector<uint32_t> mark;   // per slot: the reference that noted it
        std::vector<uint32_t> entry;  // per slot: its place in held
        std::vector<Held> held;
        uint32_t reference = 0;
        size_t differing = 0;  // slots noted whose content is not what they held
        unsigned int size = 0;
        void Note(unsigned int index, Held was, Held now) {
            // Past the reference's size a slot is not part of what is compared.
            if (index > size)
                return;
            if (mark[index] != reference) {
                mark[index] = reference;
                entry[index] = static_cast<uint32_t>(held.size());
                held.push_back(was);
            }
            Held const& then = held[entry[index]];
            differing -= (was.a != then.a || was.b != then.b);
            differing += (now.a != then.a || now.b != then.b);
        }
    };

private:
    // g++ -O2 has removed loops that only prefetch as dead code; an empty
    // volatile statement using the value keeps them.
    template <class T>
    static void KeepPrefetch(T const& value) {
        asm volatile("" : : "r"(value));
    }
    // Calls f with the slot layout in use (PackedSlots or WideSlots).
    template <class F>
    decltype(auto) WithSlots(F&& f);
    template <class Slots>
    uint32_t InsertIn(Slots slots, CContractionCost* record);
    template <class Slots>
    void PercolateDownIn(Slots slots, unsigned int index);
    template <class Slots>
    void RemoveAtIn(Slots slots, uint32_t slot);
    template <class Slots>
    bool TakingTheFirstBackLeavesTheSlotsIn(Slots slots) const;

    unsigned int m_capacity = 0;
    unsigned int m_size = 0;
    bool m_packed = false;
    CContractionCost* m_records = nullptr;
    size_t m_recordCount = 0;
    void* m_slots = nullptr;
    void* m_block = nullptr;  // m_slots, before its alignment
    uintptr_t m_releasedFrom = 0;  // the slot array's pages from there on are given back
    CContractionCost m_sentinel{};
    bool m_watching = false;
    SlotWatch m_watch;
};

}  // namespace kelvane
