// Packed collections: CSimpleCollection keeps many short variable-length
// lists (its entries: the point indexes of every face, the faces around every
// point, the points of every grid cell ...) in one byte buffer reached through
// an offset table. An entry that outgrows its room moves to the end of the
// buffer; the hole it leaves is reclaimed by compaction. CAssociationMap maps
// keys to such lists, built in one pass from a CAssociationCollector that
// counts the values per key first (or from a CSingleAssociationCollector,
// which keeps each pair once and is counted when converted), so that every
// list gets exactly its size.
//
// Entry layout in the buffer, no padding: count (CountT), capacity (CountT),
// then capacity items of T, of which the first count are in use.
//
// Archive form (written tight: entries in index order, capacity = count):
//   u32 entry count (0: nothing follows), u64 used bytes, u64 buffer size,
//   the buffer's bytes (buffer size of them), then the offset table
//   (COffsetArray form). Loading checks every offset and header against the
//   bytes read, and refuses misaligned offsets and entries sharing bytes.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "CommonClass/HashMap.h"
#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

template <class T, class CountT>
class CSimpleCollection;

// A view of one entry. Any operation that grows, moves or compacts entries
// invalidates the items pointer of every view.
template <class T, class CountT>
class CCollectionElement {
public:
    CSimpleCollection<T, CountT>* m_collection = nullptr;
    unsigned int m_index = 0;
    unsigned int m_count = 0;
    T* m_items = nullptr;  // null for an empty entry

    // Resizes the viewed entry (its count set) and follows it.
    void SetSize(int count) {
        if (count < 0 || static_cast<unsigned int>(count) == m_count || !m_collection)
            return;
        m_items = m_collection->InitElementsSize(m_index, static_cast<unsigned int>(count),
                                                 CSimpleCollection<T, CountT>::kSetCount);
        m_count = static_cast<unsigned int>(count);
    }
    unsigned int GetCount() const { return m_count; }
};

template <class T, class CountT>
class CSimpleCollection {
    static_assert(std::is_trivially_copyable<T>::value, "entries are moved as raw bytes");
    static_assert(std::is_same<CountT, unsigned short>::value || std::is_same<CountT, unsigned int>::value,
                  "entry counts are 16 or 32 bits wide");

public:
    KELVANE_DECLARE_XALLOC

    // Flags of InitElementsSize.
    static constexpr unsigned int kSetCount = 0x1;     // the entry's count becomes the new size
    static constexpr unsigned int kCompactFirst = 0x2;  // compact before the buffer has to grow
    // Flags of SetEntriesSize.
    enum : unsigned int {
        kEntriesEmpty = 0x1,      // new entries start with count 0, not full
        kEntriesReserve = 0x2,    // start afresh; entries only reserved for AddEntry
        kEntriesGrowAdded = 0x4,  // grow the buffer only by the added entries' room
        kEntriesResizeAll = 0x8,  // also resize the existing entries to the default capacity
        kEntriesKeep = 0x10,      // keep the buffer: no freeing, no removal, no trimming
        kEntriesNoSpare = 0x20,   // grow and trim without spare room
    };
    static constexpr unsigned int kDefaultCapacityMark = 0xFFFFFFFF;  // AddEntry: the default capacity
    static constexpr uint64_t kHeaderSize = 2 * sizeof(CountT);
    // How many entries ahead of itself a walk over the entries fetches.
    static constexpr unsigned int kWalkAhead = 64;
    static constexpr uint64_t kItemSize = sizeof(T);
    static constexpr unsigned int kMaxItems = std::numeric_limits<CountT>::max();
    // Entries are laid one after another from offset 0, so every offset a
    // writer produces is a multiple of this.
    static constexpr uint64_t kEntryAlignment = std::gcd(kHeaderSize, kItemSize);

    explicit CSimpleCollection(unsigned int defaultCapacity = 0)
        : m_defaultCapacity(static_cast<CountT>(defaultCapacity ? CheckedCount(defaultCapacity) : 3)) {}
    CSimpleCollection(CSimpleCollection const&) = delete;
    CSimpleCollection& operator=(CSimpleCollection const&) = delete;
    virtual ~CSimpleCollection() { Free(); }

    // Hooks on runs of items and of entries; the plain collections do nothing.
    virtual void DestroyElement(T* items, unsigned int count) { (void)items, (void)count; }
    virtual void CreateElement(T* items, unsigned int count) { (void)items, (void)count; }
    virtual void DestroyEntries(unsigned int first, unsigned int count) { (void)first, (void)count; }
    virtual void CreateEntries(unsigned int first, unsigned int count) { (void)first, (void)count; }
    virtual void CopyEntry(T* destination, T const* source, unsigned int count) {
        if (count)
            std::memmove(destination, source, count * kItemSize);
    }
    // Copies the items of every entry of other into the entries from first on.
    virtual void CopyEntries(CSimpleCollection const& other, unsigned int first) {
        for (unsigned int j = 0; j < other.m_entryCount; ++j)
            CopyEntry(ItemsAt(first + j), other.ItemsAt(j), other.CountAt(j));
    }

    unsigned int GetEntryCount() const { return m_entryCount; }
    unsigned int GetDefaultCapacity() const { return m_defaultCapacity; }
    uint64_t GetUsedBytes() const { return m_usedBytes; }
    uint64_t GetBufferSize() const { return m_bufferSize; }
    COffsetArray const& GetOffsets() const { return m_offsets; }
    // Start loading an entry's offset, or (reading the offset) its count and
    // first items, for code about to visit many entries at random; nothing
    // out of range.
    void PrefetchOffset(unsigned int entry) const {
        if (entry < m_offsets.GetHeadCount()) {
            // g++ 12 drops a prefetch of a scaled index behind a range test
            // (no instruction at all); an empty asm statement that may change
            // the address keeps it.
            unsigned int const* address = m_offsets.GetHead() + entry;
            asm volatile("" : "+r"(address));
            __builtin_prefetch(address);
        }
    }
    void PrefetchEntry(unsigned int entry) const {
        if (entry < m_entryCount)
            __builtin_prefetch(m_buffer + m_offsets.GetAt(entry));
    }
    // Room of an entry in items; 0 for an index out of range.
    unsigned int GetEntryCapacity(unsigned int entry) const {
        return entry < m_entryCount ? CapacityAt(entry) : 0;
    }

    void Free() {
        if (m_buffer) {
            DestroyEntries(0, m_entryCount);
            ReleaseBuffer(m_buffer, m_bufferSize);
            m_buffer = nullptr;
        }
        m_offsets.RemoveAll();
        m_entryCount = 0;
        m_usedBytes = 0;
        m_bufferSize = 0;
        m_itemCount = 0;
        m_layoutTrusted = true;
    }

    // Makes the buffer at least size bytes; with spare, a quarter more (at
    // least one default entry's room). New bytes are zero, so that no stale
    // heap bytes reach an archive. The buffer is resized where blocks can be:
    // a large one then grows without a copy into fresh pages.
    void Grow(uint64_t size, bool spare) {
        uint64_t const grown = GrownSize(m_bufferSize, size, spare);
        if (grown == m_bufferSize)
            return;
        if (!m_buffer) {
            m_buffer = Allocate(grown);
            m_bufferSize = grown;
            return;
        }
        ResizeBuffer(grown, m_bufferSize);
    }

    // The room a run of resizes will take, worked out before the run, so
    // that Reserve can take it first and the run asks for no block. Each
    // entry is resized at most once in the run, and Resize is told of the
    // resizes in the order they will be made.
    class ResizePlan {
    public:
        explicit ResizePlan(CSimpleCollection const& collection)
            : m_collection(collection),
              m_usedBytes(collection.m_usedBytes),
              m_bufferSize(collection.m_bufferSize),
              m_headCount(collection.m_offsets.GetHeadCount()) {}
        // What InitElementsSize (entry, n, kSetCount) will do to the room.
        void Resize(unsigned int entry, unsigned int n) {
            if (n <= m_collection.CapacityAt(entry))
                return;
            // The entry moves to the end of the used bytes.
            uint64_t const room = kHeaderSize + n * kItemSize;
            m_bufferSize = m_collection.GrownSize(m_bufferSize, m_usedBytes + room, true);
            if (m_usedBytes > 0xFFFFFFFFu && entry < m_headCount)
                m_headCount = entry;
            m_usedBytes += room;
        }

    private:
        friend class CSimpleCollection;
        CSimpleCollection const& m_collection;
        uint64_t m_usedBytes;
        uint64_t m_bufferSize;
        unsigned int m_headCount;  // where the offset table will be split
    };
    // Takes the room of a plan: the buffer at the size the run would leave
    // it at, the offset table split where the run would split it.
    void Reserve(ResizePlan const& plan) {
        Grow(plan.m_bufferSize, false);
        if (plan.m_headCount < m_offsets.GetHeadCount())
            m_offsets.SplitArray(plan.m_headCount);
    }

    // Resizes entry i to n items; returns its items (null out of range).
    T* InitElementsSize(unsigned int entry, unsigned int n, unsigned int flags) {
        if (entry >= m_entryCount)
            return nullptr;
        CheckedCount(n);
        unsigned int const count = CountAt(entry);
        if (n == count)
            return ItemsAt(entry);
        if (n < count) {
            DestroyElement(ItemsAt(entry) + n, count - n);
            SetCountAt(entry, n);
            return ItemsAt(entry);
        }
        if (n <= CapacityAt(entry)) {
            if (flags & kSetCount) {
                CreateElement(ItemsAt(entry) + count, n - count);
                SetCountAt(entry, n);
            }
            return ItemsAt(entry);
        }
        uint64_t const room = kHeaderSize + n * kItemSize;
        if ((flags & kCompactFirst) && m_bufferSize < m_usedBytes + room)
            Compress();
        Grow(m_usedBytes + room, true);
        uint64_t const from = m_offsets.GetAt(entry);
        uint64_t const to = m_usedBytes;
        SetOffset(entry, to);
        WriteHeader(to, (flags & kSetCount) ? n : count, n);
        if (flags & kSetCount)
            m_itemCount += n - count;
        std::memmove(m_buffer + to + kHeaderSize, m_buffer + from + kHeaderSize, count * kItemSize);
        m_usedBytes += room;
        if (flags & kSetCount)
            CreateElement(ItemsAt(entry) + count, n - count);
        return ItemsAt(entry);
    }

    void SetEntriesSize(unsigned int count, unsigned int defaultCapacity, unsigned int flags,
                        unsigned int const* sizes) {
        if (defaultCapacity)
            m_defaultCapacity = static_cast<CountT>(CheckedCount(defaultCapacity));
        if (count == 0 || (flags & kEntriesReserve)) {
            if (!(flags & kEntriesKeep))
                Free();
            if (count == 0)
                return;
        }
        bool const startEmpty = (flags & (kEntriesEmpty | kEntriesReserve)) != 0;
        if (!m_buffer) {
            uint64_t needed = 0;
            for (unsigned int i = 0; i < count; ++i)
                needed += sizes ? kHeaderSize + CheckedCount(sizes[i]) * kItemSize : DefaultRoom();
            Grow(needed, !sizes);
            m_offsets.SetSize(count);
            for (unsigned int i = 0; i < count; ++i) {
                unsigned int const capacity = sizes ? sizes[i] : m_defaultCapacity;
                AppendHeader(i, startEmpty ? 0 : capacity, capacity);
            }
            if (m_defaultCapacity)
                CreateEntries(0, count);
            m_entryCount = (flags & kEntriesReserve) ? 0 : count;
            return;
        }
        unsigned int const existing = m_entryCount;
        uint64_t needed;
        if (flags & kEntriesGrowAdded) {
            needed = count > existing ? m_usedBytes + (count - existing) * DefaultRoom() : m_bufferSize;
        } else {
            uint64_t reused = 0;
            for (unsigned int i = 0; i < std::min(count, existing); ++i)
                if (CapacityAt(i) >= m_defaultCapacity)
                    reused += DefaultRoom();
            needed = m_usedBytes + count * DefaultRoom() - reused;
        }
        Grow(needed, !(flags & kEntriesNoSpare));
        unsigned int const resizeFlags = (flags & kEntriesEmpty) ? 0 : kSetCount;
        if (count > existing) {
            Grow(m_usedBytes + (count - existing) * DefaultRoom(), !(flags & kEntriesNoSpare));
            m_offsets.SetSize(count);
            for (unsigned int i = existing; i < count; ++i)
                AppendHeader(i, startEmpty ? 0 : m_defaultCapacity, m_defaultCapacity);
            if (m_defaultCapacity)
                CreateEntries(existing, count - existing);
            if (flags & kEntriesResizeAll)
                for (unsigned int i = 0; i < existing; ++i) InitElementsSize(i, m_defaultCapacity, resizeFlags);
        } else {
            if (flags & kEntriesKeep)
                return;
            for (unsigned int i = count; i < existing; ++i) m_itemCount -= CountAt(i);
            DestroyEntries(count, existing - count);
            m_offsets.SetSize(count);
            m_entryCount = count;
            if (flags & kEntriesResizeAll)
                for (unsigned int i = 0; i < count; ++i) InitElementsSize(i, m_defaultCapacity, resizeFlags);
        }
        m_entryCount = count;
        if (!(flags & kEntriesKeep))
            FreeExtra(!(flags & kEntriesNoSpare));
    }

    // A new entry with room for capacity items (count = capacity with fill,
    // 0 otherwise); returns its index. Takes reserved entries first.
    unsigned int AddEntry(bool fill, unsigned int capacity) {
        if (capacity == kDefaultCapacityMark)
            capacity = m_defaultCapacity;
        CheckedCount(capacity);
        if (m_offsets.GetSize() > m_entryCount) {
            unsigned int const entry = m_entryCount++;
            m_itemCount += CountAt(entry);
            InitElementsSize(entry, capacity, fill ? kSetCount : 0);
            return entry;
        }
        Grow(m_usedBytes + kHeaderSize + capacity * kItemSize, true);
        unsigned int const entry = m_entryCount;
        m_offsets.SetSize(entry + 1);
        AppendHeader(entry, fill ? capacity : 0, capacity);
        m_entryCount = entry + 1;
        if (fill)
            CreateElement(ItemsAt(entry), capacity);
        return entry;
    }

    // Appends a value; an entry without room grows by step items of room
    // (count + step items with fill).
    void AddElementInEntry(unsigned int entry, T const& value, unsigned int step, bool fill) {
        if (entry >= m_entryCount)
            return;
        // An entry with room, the common case of a graph build, reads its
        // offset and header once.
        unsigned char* const at = m_buffer + m_offsets.GetAt(entry);
        CountT header[2];
        std::memcpy(header, at, sizeof header);
        unsigned int const count = header[0];
        if (count < header[1]) {
            header[0] = static_cast<CountT>(count + 1);
            std::memcpy(at, header, sizeof(CountT));
            ++m_itemCount;
            T* const items = reinterpret_cast<T*>(at + kHeaderSize);
            CreateElement(items + count, 1);
            std::memcpy(items + count, &value, kItemSize);  // items may be unaligned
            return;
        }
        // Room for step items; the count grows by one (by step with fill).
        InitElementsSize(entry, count + (step ? step : 1), fill ? kSetCount : 0);
        if (!fill) {
            SetCountAt(entry, count + 1);
            CreateElement(ItemsAt(entry) + count, 1);
        }
        std::memcpy(ItemsAt(entry) + count, &value, kItemSize);
    }

    // Removes one item; the entry's new count, 0 when out of range.
    unsigned int RemoveElementInEntry(unsigned int entry, unsigned int position) {
        if (entry >= m_entryCount)
            return 0;
        unsigned int const count = CountAt(entry);
        if (position >= count)
            return 0;
        T* items = ItemsAt(entry);
        DestroyElement(items + position, 1);
        std::memmove(items + position, items + position + 1, (count - position - 1) * kItemSize);
        SetCountAt(entry, count - 1);
        return count - 1;
    }

    // Items of an entry and their count; null and 0 out of range or empty.
    T* GetEntry(unsigned int entry, int& count) const {
        count = 0;
        if (entry >= m_entryCount)
            return nullptr;
        count = static_cast<int>(CountAt(entry));
        return count ? ItemsAt(entry) : nullptr;
    }
    void GetEntry(unsigned int entry, CCollectionElement<T, CountT>& view) {
        int count = 0;
        view.m_collection = this;
        view.m_index = entry;
        view.m_items = GetEntry(entry, count);
        view.m_count = static_cast<unsigned int>(count);
    }

    void SetEntry(unsigned int entry, T const* items, unsigned int n) {
        if (entry >= m_entryCount)
            return;
        T* destination = InitElementsSize(entry, n, kSetCount);
        CopyEntry(destination, items, n);
    }
    // Copies another entry of this collection (read again after the resize,
    // which may move the buffer).
    void SetEntry(unsigned int entry, unsigned int source) {
        if (entry >= m_entryCount || source >= m_entryCount)
            return;
        unsigned int const n = CountAt(source);
        T* destination = InitElementsSize(entry, n, kSetCount);
        CopyEntry(destination, ItemsAt(source), n);
    }
    void SetEntry(unsigned int entry, CCollectionElement<T, CountT> const& view) {
        if (view.m_collection == this)
            SetEntry(entry, view.m_index);
        else
            SetEntry(entry, view.m_items, view.m_count);
    }

    // Appends the other's entries (with their items unless emptyEntries);
    // with replace, this collection is freed first.
    void Copy(CSimpleCollection const& other, bool emptyEntries, bool replace) {
        if (&other == this) {
            if (replace)
                return;
            CSimpleCollection snapshot(m_defaultCapacity);
            snapshot.Copy(*this, false, true);
            Copy(snapshot, emptyEntries, false);
            return;
        }
        if (replace) {
            Free();
            m_defaultCapacity = other.m_defaultCapacity;
        }
        uint64_t room = 0;
        for (unsigned int j = 0; j < other.m_entryCount; ++j) room += kHeaderSize + other.CapacityAt(j) * kItemSize;
        Grow(m_usedBytes + room, false);
        unsigned int const first = m_entryCount;
        if (uint64_t(first) + other.m_entryCount > 0xFFFFFFFFu)
            XThrow<CXInvalidArgException>();
        m_offsets.SetSize(first + other.m_entryCount);
        for (unsigned int j = 0; j < other.m_entryCount; ++j)
            AppendHeader(first + j, emptyEntries ? 0 : other.CountAt(j), other.CapacityAt(j));
        m_entryCount = first + other.m_entryCount;
        if (!emptyEntries)
            CopyEntries(other, first);
    }

    // Exchanges the entries, their buffer and the default capacity with the
    // other collection (of the same kind); each offset table keeps its grow
    // factor. Asks for no block: a copy made apart comes in whole.
    void Swap(CSimpleCollection& other) noexcept {
        auto theirs = std::tie(other.m_buffer, other.m_entryCount, other.m_defaultCapacity, other.m_usedBytes,
                               other.m_bufferSize, other.m_itemCount, other.m_layoutTrusted);
        std::tie(m_buffer, m_entryCount, m_defaultCapacity, m_usedBytes, m_bufferSize, m_itemCount, m_layoutTrusted)
            .swap(theirs);
        m_offsets.SwapEntries(other.m_offsets);
    }

    // Room for entries entries of total items between them; creates no entry.
    void PreAllocate(unsigned int entries, uint64_t totalItems) {
        Free();
        if (entries == 0)
            entries = 1;
        uint64_t const perEntry = static_cast<uint64_t>(std::ceil(float(totalItems) / float(entries)));
        uint64_t const room = std::max<uint64_t>(perEntry, m_defaultCapacity);
        Grow(entries * (room * kItemSize + kHeaderSize), true);
        m_offsets.PreAllocate(static_cast<int>(std::min<uint64_t>(entries, 0x7FFFFFFF)));
    }

    // Bytes of all entries: header and count items each, or capacity items.
    uint64_t GetDataSize(bool withCapacity) const {
        if (!m_buffer)
            return 0;
        if (!withCapacity)
            return TightSize();
        LayoutScan const scan = ScanLayout();
        return m_entryCount * kHeaderSize + (withCapacity ? scan.capacityItems : scan.countItems) * kItemSize;
    }

    // Rewrites the entries in index order, tight, into a buffer of size bytes.
    void Compress(uint64_t size, uint64_t dataSize) {
        if (size == 0) {
            if (m_buffer)
                ReleaseBuffer(m_buffer, m_bufferSize);
            m_buffer = nullptr;
            m_usedBytes = m_bufferSize = 0;
            m_offsets.RemoveAll();
            return;
        }
        Compress(size, dataSize, ScanLayout());
    }

    // Removes holes and spare room; the buffer keeps its size.
    void Compress() {
        uint64_t const tight = GetDataSize(false);
        if (tight != m_usedBytes)
            Compress(m_bufferSize, tight);
    }

    // Trims the buffer to the entries (with spare, to their capacities and a
    // quarter more); false when nothing changed.
    bool FreeExtra(bool spare) {
        if (!spare && m_buffer && m_usedBytes == TightSize() && m_layoutTrusted) {
            // Already tight: at most spare room past the entries to give back.
            assert(ScanLayout().tight);
            if (m_usedBytes == m_bufferSize)
                return false;
            if (m_usedBytes == 0) {
                Compress(0, 0);
                return true;
            }
            m_offsets.SetSize(m_entryCount);
            m_offsets.FreeExtra();
            ResizeBuffer(m_usedBytes, m_usedBytes);
            return true;
        }
        LayoutScan const scan = m_buffer ? ScanLayout() : LayoutScan();
        uint64_t target = m_buffer ? m_entryCount * kHeaderSize +
                                         (spare ? scan.capacityItems : scan.countItems) * kItemSize
                                   : 0;
        if (spare)
            target += std::max<uint64_t>(target / 4, DefaultRoom());
        if (target == m_bufferSize || (spare && target > m_bufferSize))
            return false;
        if (target == 0)
            Compress(0, 0);
        else
            Compress(target, target, scan);
        return true;
    }

    // Whether every entry is full and the entries lie in index order with
    // no hole and no spare room: what sizing the entries to exact capacities
    // and filling them gives.
    bool IsPacked() const {
        // Trusted and tight: every count equals its capacity.
        return m_buffer && m_layoutTrusted && m_usedBytes == m_bufferSize && m_usedBytes == TightSize();
    }

    // Calls f(entry, items, count) for the entries first to end - 1 (end at
    // most the entry count) in index order, for loops over many entries that
    // should not pay a range check and a table lookup each. f may change the
    // items of the entry it is given and lower its count, nothing else.
    template <class F>
    void ForEachEntry(unsigned int first, unsigned int end, F f) const {
        assert(end <= m_entryCount);
        OffsetReader const offsets(m_offsets);
        unsigned char* const buffer = m_buffer;
        for (unsigned int i = first; i < end; ++i) {
            // The walk waits on the entries more than on anything it does
            // with them: ask for one further on.
            if (i + kWalkAhead < end)
                __builtin_prefetch(buffer + offsets[i + kWalkAhead]);
            unsigned char* const entry = buffer + offsets[i];
            CountT count;
            std::memcpy(&count, entry, sizeof count);
            f(i, reinterpret_cast<T*>(entry + kHeaderSize), static_cast<unsigned int>(count));
        }
    }

    // Keeps the entries sources[0] < sources[1] < ... (n of them, each below
    // the entry count) as entries 0 to n - 1 and drops the others. The result
    // is tight: in index order, capacity = count, no holes, buffer size = used
    // bytes. Items move as bytes: the item and entry hooks are not called.
    void KeepEntries(unsigned int const* sources, unsigned int n) {
        if (n == 0) {
            Free();
            return;
        }
        OffsetReader const offsets(m_offsets);
        // In place when no kept entry starts before the end of the kept one
        // before it: the write position then never passes the read position.
        bool inPlace = true;
        uint64_t previousEnd = 0;
        uint64_t tight = 0;
        for (unsigned int j = 0; j < n; ++j) {
            assert(sources[j] < m_entryCount && (j == 0 || sources[j] > sources[j - 1]));
            uint64_t const offset = offsets[sources[j]];
            uint64_t const length = kHeaderSize + HeaderField(offset, 0) * kItemSize;
            inPlace = inPlace && offset >= previousEnd;
            previousEnd = offset + length;
            tight += length;
        }
        unsigned char* const target = inPlace ? m_buffer : Allocate(tight);
        // Offsets are written as the entries move while they fit in 32 bits
        // (entry j <= sources[j]: no offset still to be read is overwritten).
        bool const narrow = tight <= 0xFFFFFFFFu;
        uint64_t position = 0;
        for (unsigned int j = 0; j < n; ++j) {
            uint64_t const offset = offsets[sources[j]];
            unsigned int const count = HeaderField(offset, 0);
            if (target != m_buffer || offset != position)
                std::memmove(target + position + kHeaderSize, m_buffer + offset + kHeaderSize, count * kItemSize);
            PutHeader(target + position, count, count);
            if (narrow && (sources[j] != j || offset != position))
                m_offsets.SetAt(j, position);
            position += kHeaderSize + count * kItemSize;
        }
        if (target != m_buffer) {
            ReleaseBuffer(m_buffer, m_bufferSize);
            m_buffer = target;
            m_bufferSize = tight;
        }
        m_entryCount = n;
        m_usedBytes = position;
        m_itemCount = (position - n * kHeaderSize) / kItemSize;
        m_layoutTrusted = true;
        if (narrow) {
            m_offsets.SetSize(n);
        } else {
            m_offsets.RemoveAll();
            m_offsets.SetSize(n);
            RewriteOffsets();
        }
        m_offsets.FreeExtra();
        ResizeBuffer(position, position);
    }

    // Takes what a KeepEntries would ask for, so that it then asks for
    // nothing: entries out of index order are first laid out in order (the
    // same entries and items), which lets any kept ones move in place. The
    // trims that follow the moves give back room only.
    void PrepareKeep() {
        if (!m_buffer)
            return;
        LayoutScan const scan = ScanLayout();
        if (!scan.inOrder)
            Compress(m_bufferSize, GetDataSize(false), scan);
    }

    void Serialize(CXArchive& archive) {
        Serialize(archive, [](T const*, unsigned int) {});
    }
    // Serialize; a load also calls visit(items, count) for every entry read,
    // in index order, in the pass that checks the entries (while their bytes
    // are in the caches), for a reader's own checks of the items.
    template <class F>
    void Serialize(CXArchive& archive, F visit) {
        if (archive.IsStoring()) {
            FreeExtra(false);
            archive << static_cast<uint32_t>(m_entryCount);
            if (m_entryCount == 0)
                return;
            // The buffer length is archived in 32 bits.
            if (m_bufferSize > 0xFFFFFFFFu)
                XThrow<CXArchiveException>(kArchiveGeneric, "");
            archive << static_cast<uint64_t>(m_usedBytes) << static_cast<uint64_t>(m_bufferSize);
            archive.Write(m_buffer, m_bufferSize);
            m_offsets.Serialize(archive);
            return;
        }
        Free();
        uint32_t entryCount = 0;
        archive >> entryCount;
        if (entryCount == 0)
            return;
        uint64_t usedBytes = 0;
        uint64_t bufferSize = 0;
        archive >> usedBytes >> bufferSize;
        if (bufferSize > 0xFFFFFFFFu || usedBytes > bufferSize || entryCount * kHeaderSize > usedBytes)
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
        archive.CheckRemaining(bufferSize);
        try {
            m_buffer = AllocateUnfilled(bufferSize);
            m_bufferSize = bufferSize;
            archive.EnsureRead(m_buffer, bufferSize);
            m_offsets.Serialize(archive);
            m_usedBytes = usedBytes;
            m_entryCount = entryCount;
            // Loaded entries may lie in any order: only a layout seen to be
            // tight is taken at its word.
            LayoutScan const scan = CheckLoadedEntries(visit);
            m_itemCount = scan.countItems;
            m_layoutTrusted = scan.tight;
        } catch (...) {
            m_entryCount = 0;
            Free();
            throw;
        }
    }

private:
    // Unchecked reads of the offset table, for loops over many entries.
    class OffsetReader {
    public:
        explicit OffsetReader(COffsetArray const& offsets)
            : m_head(offsets.GetHead()), m_tail(offsets.GetTail()), m_headCount(offsets.GetHeadCount()) {}
        uint64_t operator[](unsigned int entry) const {
            return entry < m_headCount ? m_head[entry] : m_tail[entry - m_headCount];
        }

    private:
        unsigned int const* m_head;
        uint64_t const* m_tail;
        unsigned int m_headCount;
    };

    // What one pass over the entries tells about the buffer.
    struct LayoutScan {
        uint64_t countItems = 0;     // items in use over all entries
        uint64_t capacityItems = 0;  // room over all entries
        bool inOrder = true;  // each entry starts at or after the end of the used items of the one before
        bool tight = true;    // already as a compaction leaves it: in order, no holes, capacity = count
    };

    LayoutScan ScanLayout() const {
        LayoutScan scan;
        OffsetReader const offsets(m_offsets);
        uint64_t previousEnd = 0;
        for (unsigned int i = 0; i < m_entryCount; ++i) {
            uint64_t const offset = offsets[i];
            CountT header[2];
            std::memcpy(header, m_buffer + offset, sizeof header);
            scan.inOrder = scan.inOrder && offset >= previousEnd;
            scan.tight = scan.tight && offset == previousEnd && header[0] == header[1];
            previousEnd = offset + kHeaderSize + header[0] * kItemSize;
            scan.countItems += header[0];
            scan.capacityItems += header[1];
        }
        return scan;
    }

    // Compress (size, dataSize) once the layout is known. Entries in order
    // slide down in the buffer they are in, which then takes size bytes; a
    // buffer in any other order is rewritten into a new one.
    void Compress(uint64_t size, uint64_t dataSize, LayoutScan const& scan) {
        uint64_t const tight = m_entryCount * kHeaderSize + scan.countItems * kItemSize;
        size = std::max(size, std::max(dataSize, tight));
        m_layoutTrusted = true;
        if (scan.inOrder && m_buffer) {
            if (!scan.tight)
                CompactInPlace();
            m_usedBytes = tight;
            m_offsets.SetSize(m_entryCount);
            m_offsets.FreeExtra();
            ResizeBuffer(size, tight);
            return;
        }
        unsigned char* buffer = Allocate(size);
        uint64_t position = 0;
        for (unsigned int i = 0; i < m_entryCount; ++i) {
            unsigned int const count = CountAt(i);
            std::memcpy(buffer + position + kHeaderSize, ItemsAt(i), count * kItemSize);
            PutHeader(buffer + position, count, count);
            SetOffset(i, position);
            position += kHeaderSize + count * kItemSize;
        }
        ReleaseBuffer(m_buffer, m_bufferSize);
        m_buffer = buffer;
        m_bufferSize = size;
        m_usedBytes = position;
        m_offsets.SetSize(m_entryCount);
        m_offsets.FreeExtra();
    }

    // Slides entries that lie in index order down to their tight places.
    void CompactInPlace() {
        uint64_t position = 0;
        for (unsigned int i = 0; i < m_entryCount; ++i) {
            uint64_t const offset = m_offsets.GetAt(i);
            unsigned int const count = HeaderField(offset, 0);
            if (offset != position) {
                std::memmove(m_buffer + position + kHeaderSize, m_buffer + offset + kHeaderSize, count * kItemSize);
                SetOffset(i, position);
            }
            PutHeader(m_buffer + position, count, count);
            position += kHeaderSize + count * kItemSize;
        }
    }

    // Offsets of a tight buffer, from its headers.
    void RewriteOffsets() {
        uint64_t position = 0;
        for (unsigned int i = 0; i < m_entryCount; ++i) {
            SetOffset(i, position);
            position += kHeaderSize + HeaderField(position, 0) * kItemSize;
        }
    }

    // Count (field 0) or capacity (field 1) of the entry at the offset.
    unsigned int HeaderField(uint64_t offset, unsigned int field) const {
        CountT value;
        std::memcpy(&value, m_buffer + offset + field * sizeof(CountT), sizeof value);
        return value;
    }

    // Gives the buffer size bytes, keeping its first used bytes; every byte
    // from used on is zero afterwards, as in a new buffer. A smaller buffer
    // refused keeps the larger one: only room is given back, so that the
    // moves of entries before a trim never have to be undone.
    void ResizeBuffer(uint64_t size, uint64_t used) {
        if (size != m_bufferSize) {
            unsigned char* buffer = nullptr;
            if (xBlocksCanBeResized()) {
                buffer = static_cast<unsigned char*>(xrealloc(m_buffer, size ? size : 1));
            } else if ((buffer = static_cast<unsigned char*>(ScratchCache::TakeList(size ? size : 1)))) {
                std::memcpy(buffer, m_buffer, std::min(used, size));
                ReleaseBuffer(m_buffer, m_bufferSize);
            }
            if (buffer) {
                m_buffer = buffer;
                m_bufferSize = size;
            } else if (size > m_bufferSize) {
                xThrowMemoryException();
            }
        }
        if (m_bufferSize > used)
            std::memset(m_buffer + used, 0, m_bufferSize - used);
    }

    static unsigned int CheckedCount(unsigned int n) {
        if (n > kMaxItems)
            XThrow<CXInvalidArgException>();
        return n;
    }
    static unsigned char* Allocate(uint64_t size) {
        unsigned char* block = AllocateUnfilled(size);
        std::memset(block, 0, size);
        return block;
    }
    // For a buffer about to be written in full. Large buffers come from the
    // thread's cache of list blocks and go back there (ReleaseBuffer).
    static unsigned char* AllocateUnfilled(uint64_t size) {
        void* block = ScratchCache::TakeList(size ? size : 1);
        if (!block)
            xThrowMemoryException();
        return static_cast<unsigned char*>(block);
    }
    static void ReleaseBuffer(unsigned char* buffer, uint64_t size) { ScratchCache::GiveList(buffer, size ? size : 1); }
    static void PutHeader(unsigned char* at, unsigned int count, unsigned int capacity) {
        CountT const fields[2] = {static_cast<CountT>(count), static_cast<CountT>(capacity)};
        std::memcpy(at, fields, sizeof fields);
    }

    uint64_t DefaultRoom() const { return kHeaderSize + m_defaultCapacity * kItemSize; }
    // The size Grow (size, spare) leaves a buffer of `current` bytes at.
    uint64_t GrownSize(uint64_t current, uint64_t size, bool spare) const {
        if (current >= size)
            return current;
        return spare ? size + std::max<uint64_t>(size / 4, DefaultRoom()) : size;
    }
    // Bytes of the entries with no spare room: GetDataSize (false).
    uint64_t TightSize() const {
        assert(!m_buffer || m_itemCount == ScanLayout().countItems);
        return m_entryCount * kHeaderSize + m_itemCount * kItemSize;
    }
    CountT FieldAt(unsigned int entry, unsigned int field) const {
        CountT value;
        std::memcpy(&value, m_buffer + m_offsets.GetAt(entry) + field * sizeof(CountT), sizeof value);
        return value;
    }
    unsigned int CountAt(unsigned int entry) const { return FieldAt(entry, 0); }
    unsigned int CapacityAt(unsigned int entry) const { return FieldAt(entry, 1); }
    void SetCountAt(unsigned int entry, unsigned int count) {
        m_itemCount += uint64_t(count) - CountAt(entry);
        CountT const value = static_cast<CountT>(count);
        std::memcpy(m_buffer + m_offsets.GetAt(entry), &value, sizeof value);
    }
    T* ItemsAt(unsigned int entry) const {
        return reinterpret_cast<T*>(m_buffer + m_offsets.GetAt(entry) + kHeaderSize);
    }
    void WriteHeader(uint64_t offset, unsigned int count, unsigned int capacity) {
        PutHeader(m_buffer + offset, count, capacity);
    }
    // Offsets past 4 GB live in the table's 64-bit tail: split at the entry first.
    void SetOffset(unsigned int entry, uint64_t offset) {
        if (offset > 0xFFFFFFFFu && entry < m_offsets.GetHeadCount())
            m_offsets.SplitArray(entry);
        m_offsets.SetAt(entry, offset);
    }
    // Writes an entry header at the used bytes and moves past its room.
    // The entry's count joins the items in use (reserved entries past the
    // entry count are appended empty).
    void AppendHeader(unsigned int entry, unsigned int count, unsigned int capacity) {
        m_itemCount += count;
        SetOffset(entry, m_usedBytes);
        WriteHeader(m_usedBytes, count, capacity);
        m_usedBytes += kHeaderSize + capacity * kItemSize;
    }
    // Every entry of a loaded collection must lie inside the used bytes with
    // its count within its capacity, at an offset a writer produces (items
    // are read in place, so a misaligned one is no item), and apart from
    // every other entry (an in-place edit of one must never write another's
    // header or items).
    // One pass over the loaded entries: checks every offset and header
    // against the used bytes, hands each checked entry to visit, and gives
    // the layout as ScanLayout would.
    template <class F>
    LayoutScan CheckLoadedEntries(F& visit) const {
        if (m_offsets.GetSize() != m_entryCount)
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
        OffsetReader const offsets(m_offsets);
        LayoutScan scan;
        // Writers lay the entries out tight: while they are, an entry only
        // has to start where the one before ended and fit the used bytes.
        unsigned int first = 0;
        uint64_t position = 0;
        while (first < m_entryCount) {
            unsigned int count = 0;
            if (UniformBlock(first, position, count)) {
                VisitBlock(visit, m_buffer + position + kHeaderSize, kCheckBlock, count);
                scan.countItems += uint64_t(kCheckBlock) * count;
                position += kCheckBlock * (kHeaderSize + uint64_t(count) * kItemSize);
                first += kCheckBlock;
                continue;
            }
            // Otherwise a block's worth of entries one by one.
            unsigned int const end = first + std::min(kCheckBlock, m_entryCount - first);
            for (; first < end; ++first) {
                if (offsets[first] != position || m_usedBytes - position < kHeaderSize)
                    break;
                CountT header[2];
                std::memcpy(header, m_buffer + position, sizeof header);
                if (header[0] != header[1] || m_usedBytes - position - kHeaderSize < uint64_t(header[0]) * kItemSize)
                    break;
                visit(reinterpret_cast<T const*>(m_buffer + position + kHeaderSize), static_cast<unsigned int>(header[0]));
                scan.countItems += header[0];
                position += kHeaderSize + uint64_t(header[0]) * kItemSize;
            }
            if (first < end)
                break;
        }
        scan.capacityItems = scan.countItems;
        // From the first entry that is not, every check in full.
        bool roomsInOrder = true;
        uint64_t roomEnd = position;
        uint64_t usedEnd = position;
        for (unsigned int i = first; i < m_entryCount; ++i) {
            uint64_t const offset = offsets[i];
            if (offset > m_usedBytes || m_usedBytes - offset < kHeaderSize || offset % kEntryAlignment != 0)
                XThrow<CXArchiveException>(kArchiveBadIndex, "");
            CountT header[2];
            std::memcpy(header, m_buffer + offset, sizeof header);
            uint64_t const count = header[0];
            uint64_t const capacity = header[1];
            if (count > capacity || m_usedBytes - offset - kHeaderSize < capacity * kItemSize)
                XThrow<CXArchiveException>(kArchiveBadIndex, "");
            roomsInOrder = roomsInOrder && offset >= roomEnd;
            roomEnd = offset + kHeaderSize + capacity * kItemSize;
            scan.inOrder = scan.inOrder && offset >= usedEnd;
            scan.tight = scan.tight && offset == usedEnd && count == capacity;
            usedEnd = offset + kHeaderSize + count * kItemSize;
            scan.countItems += count;
            scan.capacityItems += capacity;
            visit(reinterpret_cast<T const*>(m_buffer + offset + kHeaderSize), static_cast<unsigned int>(count));
        }
        if (!roomsInOrder)
            CheckLoadedEntriesApart();
        return scan;
    }
    // Entries of one count (a mesh of one face kind) are checked a block at
    // a time, in a loop without an exit per entry. True when the kCheckBlock
    // entries from `first` (at `position`) are laid tight, each with the
    // first one's count (then in `count`) as count and capacity, inside the
    // used bytes and the offset table's 32-bit head; false otherwise (they
    // are then checked one by one).
    static constexpr unsigned int kCheckBlock = 64;
    bool UniformBlock(unsigned int first, uint64_t position, unsigned int& count) const {
        if (m_entryCount - first < kCheckBlock || m_offsets.GetHeadCount() < first ||
            m_offsets.GetHeadCount() - first < kCheckBlock || m_usedBytes - position < kHeaderSize)
            return false;
        CountT header[2];
        std::memcpy(header, m_buffer + position, sizeof header);
        uint64_t const stride = kHeaderSize + uint64_t(header[0]) * kItemSize;
        if (header[0] != header[1] || (m_usedBytes - position) / stride < kCheckBlock)
            return false;
        unsigned int const* const offsets = m_offsets.GetHead() + first;
        auto same = [&](unsigned int k) {
            CountT fields[2];
            std::memcpy(fields, m_buffer + position + k * stride, sizeof fields);
            return (offsets[k] == position + k * stride) & (fields[0] == header[0]) & (fields[1] == header[0]);
        };
        // The block's last entry first: entries of mixed counts fail here.
        if (!same(kCheckBlock - 1))
            return false;
        bool tight = true;
        for (unsigned int k = 0; k < kCheckBlock - 1; ++k) tight &= same(k);
        count = header[0];
        return tight;
    }
    // Hands a block of entries of one count to visit; the common counts as
    // constants, so that the visitor's own loop over the items unrolls.
    template <unsigned int kCount, class F>
    static void VisitBlockOf(F& visit, unsigned char const* items, unsigned int entries) {
        constexpr uint64_t stride = kHeaderSize + kCount * kItemSize;
        for (unsigned int k = 0; k < entries; ++k) visit(reinterpret_cast<T const*>(items + k * stride), kCount);
    }
    template <class F>
    static void VisitBlock(F& visit, unsigned char const* items, unsigned int entries, unsigned int count) {
        switch (count) {
        case 3:
            VisitBlockOf<3>(visit, items, entries);
            return;
        case 4:
            VisitBlockOf<4>(visit, items, entries);
            return;
        default:
            for (unsigned int k = 0; k < entries; ++k)
                visit(reinterpret_cast<T const*>(items + k * (kHeaderSize + uint64_t(count) * kItemSize)), count);
        }
    }
    // The same for entries in any order: sorted by offset, each room ends
    // before the next begins.
    void CheckLoadedEntriesApart() const {
        std::vector<std::pair<uint64_t, uint64_t> > rooms(m_entryCount);
        for (unsigned int i = 0; i < m_entryCount; ++i) {
            uint64_t const offset = m_offsets.GetAt(i);
            rooms[i] = {offset, offset + kHeaderSize + CapacityAt(i) * kItemSize};
        }
        std::sort(rooms.begin(), rooms.end());
        for (size_t i = 1; i < rooms.size(); ++i)
            if (rooms[i].first < rooms[i - 1].second)
                XThrow<CXArchiveException>(kArchiveBadIndex, "");
    }

    unsigned char* m_buffer = nullptr;
    unsigned int m_entryCount = 0;
    CountT m_defaultCapacity;
    uint64_t m_usedBytes = 0;
    uint64_t m_bufferSize = 0;
    COffsetArray m_offsets;
    // Items in use over the entries, kept up to date by every count change
    // (SetCountAt, AppendHeader and the bulk operations), so that trimming
    // a tight buffer needs no pass over the entries.
    uint64_t m_itemCount = 0;
    // Entries lie in index order without overlapping, so that used bytes
    // equal to the tight size mean no holes and no spare room in entries.
    // Only a loaded buffer can break this (until it is compacted).
    bool m_layoutTrusted = true;

public:
    // Replaces the entries by count entries packed in index order without
    // holes or spare room, entry i with count and capacity sizes[i], its
    // items zero for the caller to fill in place (through GetEntry). For
    // builders that know every entry's final size: one allocation, and no
    // entry ever moves.
    void SetPackedEntries(unsigned int count, unsigned int const* sizes) {
        Free();
        if (count == 0)
            return;
        uint64_t needed = 0;
        for (unsigned int i = 0; i < count; ++i) needed += kHeaderSize + CheckedCount(sizes[i]) * kItemSize;
        Grow(needed, false);
        m_offsets.SetSize(count);
        for (unsigned int i = 0; i < count; ++i) AppendHeader(i, sizes[i], sizes[i]);
        m_entryCount = count;
        if (m_defaultCapacity)
            CreateEntries(0, count);
    }
};

// Collects (key, value) pairs in arrival order and counts the values per key,
// for CAssociationMap::Convert.
template <class K, class V, class CountT>
class CAssociationCollector {
public:
    KELVANE_DECLARE_XALLOC

    struct CollectorEntry {
        K key{};
        V value{};
    };

    // The count map is sized for initialSize keys (128 for 0); the entry
    // array grows by doubling with growth -2, otherwise automatically below
    // 3072 entries and by a third of the initial size from there on.
    explicit CAssociationCollector(int initialSize = 0, int growth = 0) {
        m_counts.InitHashTable(initialSize > 0 ? static_cast<unsigned int>(initialSize) : 128);
        int const size = initialSize > 0 ? initialSize : 0;
        m_entries.PreAllocate(size, growth == -2 ? -2 : (size < 3072 ? 0 : size / 3));
    }

    void Add(K const& key, V const& value) {
        m_entry.key = key;
        m_entry.value = value;
        Add(m_entry);
    }
    void Add(CollectorEntry const& entry) {
        unsigned int count = 0;
        m_counts.Find(entry.key, count);
        m_counts.Insert(entry.key, count + 1);
        if (m_collected >= 0x7FFFFFFFu)
            XThrow<CXInvalidArgException>();
        m_entries.SetAtGrow(static_cast<int>(m_collected), entry);
        ++m_collected;
    }

    unsigned int GetCount() const { return m_collected; }
    unsigned int GetKeyCount() const { return m_counts.GetCount(); }

private:
    template <class, class, class>
    friend class CAssociationMap;

    CollectorEntry m_entry;
    CHashMap<K, K const&, unsigned int> m_counts;
    CXArray<CollectorEntry, CollectorEntry const&> m_entries;
    unsigned int m_collected = 0;
};

// One (key, value) pair of a CSingleAssociationCollector. Its hash policy,
// CHashMethods<SingleCollectorEntry<K, V> >, comes with the key type.
template <class K, class V>
struct SingleCollectorEntry {
    K key{};
    V value{};
};

// Collects each distinct (key, value) pair once, for CAssociationMap::Convert,
// which counts the pairs per key.
template <class K, class V, class CountT>
class CSingleAssociationCollector {
public:
    KELVANE_DECLARE_XALLOC

    using Entry = SingleCollectorEntry<K, V>;

    // The pair set is sized for initialSize (128 for 0).
    explicit CSingleAssociationCollector(int initialSize = 0) {
        m_pairs.InitHashTable(initialSize > 0 ? static_cast<unsigned int>(initialSize) : 128);
    }

    // A pair seen before is not collected again.
    void Add(Entry const& entry) { m_pairs.Insert(entry); }

    unsigned int GetCount() const { return m_pairs.GetCount(); }
    // Counted over the pairs on each call.
    unsigned int GetKeyCount() const {
        CHashTable<K> keys;
        for (unsigned int pos = m_pairs.GetFirstPos(); pos != kHashNoPosition;) {
            Entry entry;
            m_pairs.GetNext(pos, entry);
            keys.Insert(entry.key);
        }
        return keys.GetCount();
    }

private:
    template <class, class, class>
    friend class CAssociationMap;

    CHashTable<Entry> m_pairs;
};

// Key to list of values; the lists live in one packed collection, entry
// indexes dense in order of the keys' first arrival.
template <class K, class V, class CountT>
class CAssociationMap {
public:
    KELVANE_DECLARE_XALLOC

    using Collection = CSimpleCollection<V, CountT>;

    CAssociationMap() : m_values(3) {}

    // Rebuilds the map from the collector, which is emptied: every list holds
    // its values in arrival order with no spare room.
    void Convert(CAssociationCollector<K, V, CountT>& collector) {
        auto const& entries = collector.m_entries;
        Build(collector.m_counts, collector.m_collected, [&](unsigned int i) -> auto const& {
            return entries[static_cast<int>(i)];
        });
        collector.m_entries.RemoveAll();
        collector.m_collected = 0;
    }

    // The same from the distinct pairs, taken in the pair set's slot order.
    void Convert(CSingleAssociationCollector<K, V, CountT>& collector) {
        CXArray<typename CSingleAssociationCollector<K, V, CountT>::Entry> pairs;
        collector.m_pairs.CopyTo(pairs);
        collector.m_pairs.Free();
        unsigned int const pairCount = static_cast<unsigned int>(pairs.GetSize());
        // Keys numbered in order of their first pair, with their pair counts
        // and every pair's key number, in one pass.
        std::vector<K> keyOrder;
        std::vector<unsigned int> sizes;
        std::vector<unsigned int> pairKeys(pairCount);
        {
            KeyNumbers numbers(pairCount);
            for (unsigned int i = 0; i < pairCount; ++i) {
                K const& key = pairs[static_cast<int>(i)].key;
                unsigned int const number = numbers.FindOrAdd(key, static_cast<unsigned int>(keyOrder.size()));
                if (number == keyOrder.size()) {
                    keyOrder.push_back(key);
                    sizes.push_back(0);
                }
                ++sizes[number];
                pairKeys[i] = number;
            }
        }
        m_keys.Free();
        m_values.Free();
        unsigned int const keys = static_cast<unsigned int>(keyOrder.size());
        if (keys == 0)
            return;
        m_values.SetEntriesSize(keys, 0, Collection::kEntriesEmpty | Collection::kEntriesNoSpare, sizes.data());
        // The key table's slots (its iteration order) depend on its size and
        // the order of insertion: the key count, then first arrival.
        m_keys.InitHashTable(keys);
        for (unsigned int k = 0; k < keys; ++k) m_keys.Insert(keyOrder[k], k);
        for (unsigned int i = 0; i < pairCount; ++i)
            m_values.AddElementInEntry(pairKeys[i], pairs[static_cast<int>(i)].value, 1, false);
    }

    // The key's values and their count; null and 0 for an unknown key or an
    // empty list.
    V* Lookup(K const& key, int& count) const {
        count = 0;
        unsigned int index = 0;
        if (!m_keys.Find(key, index))
            return nullptr;
        return m_values.GetEntry(index, count);
    }

    // Appends a value to the key's list, creating the key when missing.
    void AddAssociation(K const& key, V const& value) {
        unsigned int index = 0;
        if (!m_keys.Find(key, index)) {
            index = m_values.AddEntry(false, Collection::kDefaultCapacityMark);
            m_keys.Insert(key, index);
        }
        m_values.AddElementInEntry(index, value, 1, false);
    }

    unsigned int GetKeyCount() const { return m_keys.GetCount(); }
    CHashMap<K, K const&, unsigned int> const& GetKeys() const { return m_keys; }
    Collection const& GetValues() const { return m_values; }

private:
    // Sizes the lists from the per-key counts (keys in order of their first
    // pair), then appends every pair's value to its key's list. The counts
    // are freed.
    template <class PAIR_AT>
    void Build(CHashMap<K, K const&, unsigned int>& counts, unsigned int pairCount, PAIR_AT pairAt) {
        m_keys.Free();
        m_values.Free();
        unsigned int const keys = counts.GetCount();
        if (keys != 0) {
            CXArray<unsigned int, unsigned int> sizes;
            sizes.SetSize(static_cast<int>(keys));
            int taken = 0;
            for (unsigned int i = 0; i < pairCount && taken < static_cast<int>(keys); ++i) {
                K const& key = pairAt(i).key;
                unsigned int count = 0;
                if (counts.Find(key, count)) {
                    sizes[taken++] = count;
                    counts.Remove(key, false);  // each key once
                }
            }
            counts.Free();
            m_values.SetEntriesSize(keys, 0, Collection::kEntriesEmpty | Collection::kEntriesNoSpare,
                                    sizes.GetData());
            m_keys.InitHashTable(keys);
            unsigned int next = 0;
            for (unsigned int i = 0; i < pairCount; ++i) {
                auto const& pair = pairAt(i);
                unsigned int index = 0;
                if (!m_keys.Find(pair.key, index)) {
                    index = next++;
                    m_keys.Insert(pair.key, index);
                }
                m_values.AddElementInEntry(index, pair.value, 1, false);
            }
        }
        counts.Free();
    }

    // Key to number for Convert: linear probing in a power-of-two table
    // that doubles at half use. Its layout is never seen, only the numbers.
    class KeyNumbers {
    public:
        explicit KeyNumbers(unsigned int pairs) {
            size_t size = 64;
            while (size < pairs) size *= 2;  // room for pairs / 2 keys
            Resize(size);
        }
        // The key's number, or `next` when it is new (it then gets it).
        unsigned int FindOrAdd(K const& key, unsigned int next) {
            for (size_t i = Home(key);; i = (i + 1) & m_mask) {
                Slot& slot = m_slots[i];
                if (slot.number == kFree) {
                    slot.key = key;
                    slot.number = next;
                    if (++m_count * 2 > m_slots.size())
                        Resize(m_slots.size() * 2);
                    return next;
                }
                if (CHashMethods<K>::IsEqual(slot.key, key))
                    return slot.number;
            }
        }

    private:
        static constexpr unsigned int kFree = 0xFFFFFFFFu;
        struct Slot {
            K key{};
            unsigned int number = kFree;
        };
        size_t Home(K const& key) const {
            return static_cast<size_t>((uint64_t(CHashMethods<K>::HashValue(key)) * 0x9E3779B97F4A7C15ull) >> 32) & m_mask;
        }
        void Resize(size_t size) {
            std::vector<Slot> old(size);
            old.swap(m_slots);
            m_mask = size - 1;
            for (Slot const& slot : old) {
                if (slot.number == kFree)
                    continue;
                size_t i = Home(slot.key);
                while (m_slots[i].number != kFree) i = (i + 1) & m_mask;
                m_slots[i] = slot;
            }
        }
        std::vector<Slot> m_slots;
        size_t m_mask = 0;
        size_t m_count = 0;
    };

    CHashMap<K, K const&, unsigned int> m_keys;
    Collection m_values;
};

extern template class CSimpleCollection<int, unsigned short>;
extern template class CSimpleCollection<int, unsigned int>;
extern template class CSimpleCollection<unsigned int, unsigned short>;

}  // namespace kelvane
