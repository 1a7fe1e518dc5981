// CPairOrderEdges, the set of edges the reducer makes its pairs from. The
// pairs are numbered in the slot order of CHashTable<C3DEdge> filled face by
// face, and equal costs leave the heap in that order, so this set lays its
// edges out slot for slot as that table does (same sizes, home slots,
// probing and growth), with 8-byte slots that need no construction pass and
// the home slot of each edge loaded some edges before it is placed.
#pragma once

#include <cstdint>
#include <cstring>

#include "3DModule/3DEdge.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CPairOrderEdges {
public:
    // Sized as CHashTable::InitHashTable(expected) sizes a new table. A
    // block from xmalloc given as reuse (the set then owns it) is cleared
    // into the first table instead of taking fresh memory; it is kept
    // whole when large enough, so that its pages serve again later.
    explicit CPairOrderEdges(unsigned int expected, void* reuse = nullptr) {
        uint64_t wanted = 2 * uint64_t(expected) + 2;
        if (wanted > 0xFFFFFFFFu)
            wanted = 0xFFFFFFFFu;
        unsigned int size = NextPrime(static_cast<unsigned int>(wanted));
        m_slots = Allocate(size < 5 ? 5 : size, m_size, reuse);
    }
    ~CPairOrderEdges() {
        xfree(m_slots);
        xfree(m_retired);
    }
    CPairOrderEdges(CPairOrderEdges const&) = delete;
    CPairOrderEdges& operator=(CPairOrderEdges const&) = delete;

    // Adds the edge of two different points unless present. The edge is
    // placed a few calls later (or by Finish), in the order of the calls.
    void Add(int32_t a, int32_t b) {
        C3DEdge const edge(a, b);
        Pending& next = m_pending[m_end % kAhead];
        if (m_end - m_begin == kAhead)
            Place(m_pending[m_begin++ % kAhead]);
        next = Queue(edge);
        ++m_end;
    }
    // Places the edges still queued.
    void Finish() {
        while (m_begin != m_end)
            Place(m_pending[m_begin++ % kAhead]);
    }

    // Edges placed so far.
    unsigned int GetCount() const { return m_count; }
    unsigned int GetTableSize() const { return m_size; }
    // The table's block (the set is left empty) and the block of the table
    // it grew from (null when it never grew), for the caller to reuse
    // through xresize or release by xfree: their pages are already mapped.
    void* TakeTable() {
        void* const block = m_slots;
        m_slots = nullptr;
        m_size = m_count = 0;
        return block;
    }
    void* TakeRetired() {
        void* const block = m_retired;
        m_retired = nullptr;
        return block;
    }
    // Calls f(first, second) for each placed edge (smaller end first), in slot order.
    template <class F>
    void ForEach(F&& f) const {
        for (unsigned int i = 0; i < m_size; ++i)
            if (uint64_t const key = m_slots[i])
                f(static_cast<int32_t>(static_cast<uint32_t>(key)), static_cast<int32_t>(key >> 32));
    }

private:
    static constexpr unsigned int kAhead = 16;
    // A queued edge: its key (never 0, an edge's ends differ), its hash and
    // the home slot computed for the table size then in use.
    struct Pending {
        uint64_t key;
        uint32_t hash;
        uint32_t home;
        uint32_t size;
    };

    static uint64_t KeyOf(C3DEdge const& edge) {
        return uint64_t(static_cast<uint32_t>(edge.first)) | uint64_t(static_cast<uint32_t>(edge.second)) << 32;
    }
    static uint64_t* Allocate(unsigned int size, unsigned int& out, void* reuse = nullptr) {
        size_t const bytes = size_t(size) * sizeof(uint64_t);
        void* block = reuse;
        if (!reuse)
            block = xcalloc(size, sizeof(uint64_t));
        else if (xUsableSize(reuse, 0) < bytes)
            block = xresize(reuse, bytes, 0);
        auto* const slots = static_cast<uint64_t*>(block);
        if (!slots) {
            xfree(reuse);  // a failed resize leaves it ours
            xThrowMemoryException();
        }
        if (reuse)
            std::memset(slots, 0, bytes);
        out = size;
        return slots;
    }

    Pending Queue(C3DEdge const& edge) const {
        Pending p;
        p.key = KeyOf(edge);
        p.hash = CHashMethods<C3DEdge>::HashValue(edge);
        p.size = m_size;
        p.home = p.hash % m_size;
        __builtin_prefetch(&m_slots[p.home]);
        return p;
    }

    // The slot the key holds or would take, probing as the hash table does.
    static uint64_t Probe(uint64_t const* slots, uint64_t size, uint64_t index, uint64_t key) {
        uint64_t step = 1;
        while (slots[index] != 0 && slots[index] != key) {
            index += step;
            if (index >= size)
                index -= size;
            step += 2;
        }
        return index;
    }

    void Place(Pending const& p) {
        uint64_t const home = p.size == m_size ? p.home : p.hash % m_size;
        uint64_t const slot = Probe(m_slots, m_size, home, p.key);
        if (m_slots[slot] == p.key)
            return;
        m_slots[slot] = p.key;
        if (++m_count >= m_size / 2)
            Grow();
    }

    // The table's growth at half use: a prime four (small tables) or two
    // times larger, filled in the old slot order.
    void Grow() {
        uint64_t const grown = uint64_t(m_size) * (m_size < 251 ? 4 : 2);
        unsigned int const wanted = NextPrime(grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(grown));
        unsigned int size = 0;
        uint64_t* const slots = Allocate(wanted, size);
        uint64_t const* const old = m_slots;
        unsigned int const oldSize = m_size;
        m_slots = slots;
        m_size = size;
        // The old entries in slot order, each placed a few entries after its
        // home slot was requested.
        Pending queue[kAhead];
        unsigned int begin = 0, end = 0;
        auto const place = [&](Pending const& p) { m_slots[Probe(m_slots, m_size, p.home, p.key)] = p.key; };
        for (unsigned int i = 0; i < oldSize; ++i) {
            uint64_t const key = old[i];
            if (key == 0)
                continue;
            if (end - begin == kAhead)
                place(queue[begin++ % kAhead]);
            queue[end++ % kAhead] =
                Queue(C3DEdge(static_cast<int32_t>(static_cast<uint32_t>(key)), static_cast<int32_t>(key >> 32)));
        }
        while (begin != end)
            place(queue[begin++ % kAhead]);
        // The last table outgrown is kept: it is the largest, and the
        // caller may reuse its pages.
        xfree(m_retired);
        m_retired = const_cast<uint64_t*>(old);
    }

    uint64_t* m_slots = nullptr;
    uint64_t* m_retired = nullptr;
    unsigned int m_size = 0;
    unsigned int m_count = 0;
    Pending m_pending[kAhead] = {};
    unsigned int m_begin = 0;
    unsigned int m_end = 0;
};

}  // namespace kelvane
