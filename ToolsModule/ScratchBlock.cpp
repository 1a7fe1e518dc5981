// The per-thread cache of large scratch blocks.
#include "ToolsModule/ScratchBlock.h"

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KELVANE_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define KELVANE_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define KELVANE_POISON(block, bytes) ((void)(block), (void)(bytes))
#define KELVANE_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace kelvane {

namespace {

// Blocks from a page up are parked: a parallel loop over many small meshes
// would otherwise take them from the top of its thread's arena again for
// every mesh (the mesh's new lists fill the holes they leave), growing the
// arena and faulting in fresh pages each time.
constexpr size_t kMinParked = size_t(4) << 10;
// Below this size, new blocks are rounded up to a power of two.
constexpr size_t kRoundPowerBelow = size_t(1) << 20;
// What one thread keeps at most: the arrays of a weld of some 4M triangles.
constexpr size_t kMaxParkedBytes = size_t(1) << 30;
constexpr int kMaxParked = 24;
// New blocks are rounded up to this step so that a call on a slightly larger
// mesh still finds its blocks.
constexpr size_t kRoundStep = size_t(1) << 20;

size_t powerOfTwoAtLeast(size_t bytes) {
    size_t power = kMinParked;
    while (power < bytes) power *= 2;
    return power;
}

struct Parked {
    void* block;
    size_t capacity;
};

// Cleared when the thread's cache is destroyed: blocks given back by later
// destructors of the same thread are freed at once.
thread_local bool cacheAlive = false;

class CThreadScratch {
public:
    CThreadScratch() { cacheAlive = true; }
    ~CThreadScratch() {
        cacheAlive = false;
        Trim();
    }

    // The smallest (or the largest) parked block of bytes to most bytes, or
    // a new one (with parkedOnly, null).
    void* Take(size_t bytes, size_t most, bool largest, bool parkedOnly, size_t& capacity) {
        int best = -1;
        for (int k = 0; k < m_count; ++k)
            if (m_parked[k].capacity >= bytes && m_parked[k].capacity <= most &&
                (best < 0 || (m_parked[k].capacity < m_parked[best].capacity) != largest))
                best = k;
        if (best >= 0) {
            Parked const found = m_parked[best];
            m_parked[best] = m_parked[--m_count];
            m_bytes -= found.capacity;
            capacity = found.capacity;
            KELVANE_UNPOISON(found.block, found.capacity);
            return found.block;
        }
        if (parkedOnly) {
            capacity = 0;
            return nullptr;
        }
        if (bytes >= kRoundPowerBelow)
            bytes = (bytes + kRoundStep - 1) / kRoundStep * kRoundStep;
        else if (bytes >= kMinParked)
            bytes = powerOfTwoAtLeast(bytes);
        void* block = xmalloc(bytes);
        capacity = block ? bytes : 0;
        return block;
    }

    void Give(void* block, size_t capacity) {
        if (!block)
            return;
        if (capacity < kMinParked || capacity > kMaxParkedBytes) {
            xfree(block);
            return;
        }
        // Make room: the smallest parked blocks go first.
        while (m_count > 0 && (m_count == kMaxParked || m_bytes + capacity > kMaxParkedBytes)) {
            int smallest = 0;
            for (int k = 1; k < m_count; ++k)
                if (m_parked[k].capacity < m_parked[smallest].capacity)
                    smallest = k;
            Release(m_parked[smallest]);
            m_bytes -= m_parked[smallest].capacity;
            m_parked[smallest] = m_parked[--m_count];
        }
        KELVANE_POISON(block, capacity);
        m_parked[m_count++] = Parked{block, capacity};
        m_bytes += capacity;
    }

    void Trim() {
        for (int k = 0; k < m_count; ++k) Release(m_parked[k]);
        m_count = 0;
        m_bytes = 0;
    }

    size_t Bytes() const { return m_bytes; }

private:
    static void Release(Parked const& parked) {
        KELVANE_UNPOISON(parked.block, parked.capacity);
        xfree(parked.block);
    }

    Parked m_parked[kMaxParked] = {};
    int m_count = 0;
    size_t m_bytes = 0;
};

CThreadScratch& ThisThread() {
    thread_local CThreadScratch scratch;
    return scratch;
}

}  // namespace

void* ScratchCache::Take(size_t bytes, size_t& capacity) {
    return ThisThread().Take(bytes, SIZE_MAX, false, false, capacity);
}

void* ScratchCache::TakeLargest(size_t bytes, size_t& capacity) {
    return ThisThread().Take(bytes, SIZE_MAX, true, true, capacity);
}

void ScratchCache::Give(void* block, size_t capacity) {
    if (!block)
        return;
    // A block too small to park, or one given back after the thread's cache
    // is gone (every parkable block came from Take, which made the cache).
    if (capacity < kMinParked || !cacheAlive) {
        xfree(block);
        return;
    }
    ThisThread().Give(block, capacity);
}

void ScratchCache::Trim() { ThisThread().Trim(); }

size_t ScratchCache::ParkedBytes() { return ThisThread().Bytes(); }

void* ScratchCache::TakeList(size_t bytes) {
    if (bytes < kListBlockFrom)
        return xmalloc(bytes ? bytes : 1);
    // A list keeps its block for its life: it must not hold on to one far
    // larger than it asked for.
    size_t capacity = 0;
    return ThisThread().Take(bytes, 2 * bytes, false, false, capacity);
}

void ScratchCache::GiveList(void* block, size_t bytes) {
    if (bytes < kListBlockFrom) {
        xfree(block);
        return;
    }
    // The list knows what it asked for; the block it got may be up to twice
    // that, and the cache's bound counts what blocks really hold.
    Give(block, xUsableSize(block, bytes));
}


}  // namespace kelvane
