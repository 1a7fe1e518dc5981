// Packed collections: entry growth and moves, compaction, bulk sizing, copies,
// the checked archive form, and association maps built from collectors.
#include "3DModule/SimpleCollection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "3DModule/3DPoint.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"

namespace kelvane {

// A pair policy for the test's int pairs (the mesh code's pairs bring their own).
template <>
class CHashMethods<SingleCollectorEntry<int, int> > {
public:
    static uint32_t HashValue(SingleCollectorEntry<int, int> const& e) {
        return (static_cast<uint32_t>(e.key) << 4) + static_cast<uint32_t>(e.value);
    }
    static bool IsEqual(SingleCollectorEntry<int, int> const& a, SingleCollectorEntry<int, int> const& b) {
        return a.key == b.key && a.value == b.value;
    }
};

namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

using Pool = CSimpleCollection<int, unsigned short>;
using WidePool = CSimpleCollection<int, unsigned int>;

template <class C>
std::vector<int> Items(C const& c, unsigned int entry) {
    int count = 0;
    int const* items = c.GetEntry(entry, count);
    return items ? std::vector<int>(items, items + count) : std::vector<int>();
}

template <class C>
std::vector<std::vector<int> > AllItems(C const& c) {
    std::vector<std::vector<int> > all;
    for (unsigned int i = 0; i < c.GetEntryCount(); ++i) all.push_back(Items(c, i));
    return all;
}

// Three entries; entry 1 outgrows its room and moves, leaving a hole.
void FillWithHole(Pool& pool) {
    for (int e = 0; e < 3; ++e) {
        unsigned int const entry = pool.AddEntry(false, Pool::kDefaultCapacityMark);
        for (int v = 0; v < 2; ++v) pool.AddElementInEntry(entry, 10 * e + v, 1, false);
    }
    for (int v = 2; v < 6; ++v) pool.AddElementInEntry(1, 10 + v, 4, false);
}

TEST(SimpleCollectionTest, NewEntriesGetTheDefaultCapacityOfThree) {
    Pool pool(0);
    EXPECT_EQ(pool.GetDefaultCapacity(), 3u);
    EXPECT_EQ(pool.AddEntry(false, Pool::kDefaultCapacityMark), 0u);
    EXPECT_EQ(pool.GetEntryCapacity(0), 3u);
    EXPECT_EQ(Items(pool, 0), std::vector<int>());
    EXPECT_EQ(pool.GetUsedBytes(), 4u + 12u);
    EXPECT_EQ(pool.AddEntry(true, 2), 1u);  // filled: count = capacity
    EXPECT_EQ(Items(pool, 1).size(), 2u);

    WidePool wide(5);
    wide.AddEntry(false, WidePool::kDefaultCapacityMark);
    EXPECT_EQ(wide.GetUsedBytes(), 8u + 20u);  // 32-bit counts: an 8-byte header
}

TEST(SimpleCollectionTest, OutgrownEntryMovesToTheEndAndCompressReclaimsTheHole) {
    Pool pool(0);
    pool.AddEntry(false, Pool::kDefaultCapacityMark);
    for (int v = 1; v <= 3; ++v) pool.AddElementInEntry(0, v, 4, false);
    EXPECT_EQ(pool.GetOffsets().GetAt(0), 0u);
    pool.AddElementInEntry(0, 4, 4, false);
    EXPECT_EQ(pool.GetOffsets().GetAt(0), 16u);  // moved behind its old place
    EXPECT_EQ(pool.GetEntryCapacity(0), 7u);
    EXPECT_EQ(Items(pool, 0), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(pool.GetDataSize(false), 4u + 16u);
    EXPECT_EQ(pool.GetDataSize(true), 4u + 28u);
    EXPECT_EQ(pool.GetUsedBytes(), 16u + 32u);  // the old 4 + 12 bytes stay as a hole

    uint64_t const bufferSize = pool.GetBufferSize();
    pool.Compress();
    EXPECT_EQ(pool.GetUsedBytes(), 20u);
    EXPECT_EQ(pool.GetBufferSize(), bufferSize);
    EXPECT_EQ(pool.GetOffsets().GetAt(0), 0u);
    EXPECT_EQ(pool.GetEntryCapacity(0), 4u);
    EXPECT_EQ(Items(pool, 0), (std::vector<int>{1, 2, 3, 4}));
}

TEST(SimpleCollectionTest, ReservedEntriesAreTakenInTurnByAddEntry) {
    Pool pool(0);
    pool.SetEntriesSize(3, 4, Pool::kEntriesReserve, nullptr);
    EXPECT_EQ(pool.GetEntryCount(), 0u);
    uint64_t const used = pool.GetUsedBytes();
    EXPECT_EQ(used, 3u * (4u + 16u));
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.AddEntry(false, Pool::kDefaultCapacityMark), i);
        EXPECT_EQ(pool.GetOffsets().GetAt(i), i * 20u);
    }
    EXPECT_EQ(pool.GetUsedBytes(), used);  // the reserved headers were reused
    EXPECT_EQ(pool.AddEntry(false, Pool::kDefaultCapacityMark), 3u);
    EXPECT_EQ(pool.GetOffsets().GetAt(3), used);
}

TEST(SimpleCollectionTest, BulkSizingFollowsItsFlags) {
    // Exact lists of given sizes, empty, no spare.
    Pool exact(0);
    unsigned int const sizes[] = {2, 0, 5};
    exact.SetEntriesSize(3, 0, Pool::kEntriesEmpty | Pool::kEntriesNoSpare, sizes);
    EXPECT_EQ(exact.GetEntryCount(), 3u);
    EXPECT_EQ(exact.GetBufferSize(), exact.GetUsedBytes());
    EXPECT_EQ(exact.GetUsedBytes(), 3u * 4u + 7u * 4u);
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(exact.GetEntryCapacity(i), sizes[i]);
        EXPECT_EQ(Items(exact, i).size(), 0u);
    }

    // Full entries of the default room, then growth by the added entries only.
    Pool full(0);
    full.SetEntriesSize(2, 2, 0, nullptr);
    EXPECT_EQ(Items(full, 1).size(), 2u);
    full.SetEntriesSize(4, 0, Pool::kEntriesEmpty | Pool::kEntriesGrowAdded | Pool::kEntriesKeep, nullptr);
    EXPECT_EQ(full.GetEntryCount(), 4u);
    EXPECT_EQ(Items(full, 1).size(), 2u);  // existing entries untouched
    EXPECT_EQ(Items(full, 3).size(), 0u);
    EXPECT_EQ(full.GetEntryCapacity(3), 2u);
    // Shrinking with keep changes nothing; without it drops the surplus.
    full.SetEntriesSize(1, 0, Pool::kEntriesKeep, nullptr);
    EXPECT_EQ(full.GetEntryCount(), 4u);
    full.SetEntriesSize(1, 0, Pool::kEntriesEmpty | Pool::kEntriesNoSpare, nullptr);
    EXPECT_EQ(full.GetEntryCount(), 1u);
    EXPECT_EQ(full.GetBufferSize(), full.GetDataSize(true));
    // Resizing every entry to a new default.
    full.SetEntriesSize(2, 6, Pool::kEntriesResizeAll, nullptr);
    EXPECT_EQ(full.GetEntryCapacity(0), 6u);
    EXPECT_EQ(Items(full, 0).size(), 6u);
    full.SetEntriesSize(0, 0, 0, nullptr);
    EXPECT_EQ(full.GetEntryCount(), 0u);
    EXPECT_EQ(full.GetBufferSize(), 0u);
}

TEST(SimpleCollectionTest, EntryEditsAndRangeChecks) {
    Pool pool(0);
    FillWithHole(pool);
    EXPECT_EQ(AllItems(pool), (std::vector<std::vector<int> >{{0, 1}, {10, 11, 12, 13, 14, 15}, {20, 21}}));
    EXPECT_EQ(pool.RemoveElementInEntry(1, 0), 5u);
    EXPECT_EQ(pool.RemoveElementInEntry(1, 5), 0u);
    EXPECT_EQ(pool.RemoveElementInEntry(7, 0), 0u);
    EXPECT_EQ(Items(pool, 1), (std::vector<int>{11, 12, 13, 14, 15}));

    int count = 9;
    EXPECT_EQ(pool.GetEntry(3, count), nullptr);
    EXPECT_EQ(count, 0);
    pool.AddElementInEntry(3, 1, 1, false);  // out of range: nothing
    EXPECT_EQ(pool.GetEntryCount(), 3u);

    // Entry 0 takes entry 1's items: it grows (and moves) before the copy.
    pool.SetEntry(0, 1u);
    EXPECT_EQ(Items(pool, 0), (std::vector<int>{11, 12, 13, 14, 15}));
    int const values[] = {7, 8};
    pool.SetEntry(1, values, 2);
    EXPECT_EQ(Items(pool, 1), (std::vector<int>{7, 8}));

    CCollectionElement<int, unsigned short> view;
    pool.GetEntry(2, view);
    EXPECT_EQ(view.GetCount(), 2u);
    view.SetSize(4);
    EXPECT_EQ(Items(pool, 2).size(), 4u);
    EXPECT_EQ(view.m_items[1], 21);
    pool.SetEntry(1, view);
    EXPECT_EQ(Items(pool, 1).size(), 4u);
}

TEST(SimpleCollectionTest, CopyAppendsEntriesWithOrWithoutItems) {
    Pool source(0);
    FillWithHole(source);
    Pool target(4);
    target.AddEntry(false, 1);
    target.AddElementInEntry(0, 99, 1, false);
    target.Copy(source, false, false);
    EXPECT_EQ(AllItems(target),
              (std::vector<std::vector<int> >{{99}, {0, 1}, {10, 11, 12, 13, 14, 15}, {20, 21}}));
    EXPECT_EQ(target.GetDefaultCapacity(), 4u);

    target.Copy(source, true, true);
    EXPECT_EQ(target.GetDefaultCapacity(), 3u);
    EXPECT_EQ(AllItems(target), (std::vector<std::vector<int> >{{}, {}, {}}));
    EXPECT_EQ(target.GetEntryCapacity(1), source.GetEntryCapacity(1));

    target.Copy(source, false, true);
    target.Copy(target, false, false);  // doubles itself
    EXPECT_EQ(target.GetEntryCount(), 6u);
    EXPECT_EQ(Items(target, 4), Items(source, 1));
}

TEST(SimpleCollectionTest, FreeExtraAndPreAllocate) {
    Pool pool(0);
    FillWithHole(pool);
    EXPECT_TRUE(pool.FreeExtra(false));
    EXPECT_EQ(pool.GetBufferSize(), pool.GetDataSize(false));
    EXPECT_FALSE(pool.FreeExtra(false));
    EXPECT_FALSE(pool.FreeExtra(true));  // the target with spare exceeds the buffer
    EXPECT_EQ(AllItems(pool), (std::vector<std::vector<int> >{{0, 1}, {10, 11, 12, 13, 14, 15}, {20, 21}}));

    pool.PreAllocate(4, 10);  // ceil(10 / 4) = 3 items each at least
    EXPECT_EQ(pool.GetEntryCount(), 0u);
    EXPECT_GE(pool.GetBufferSize(), 4u * (4u + 12u));
    EXPECT_EQ(pool.GetOffsets().GetCapacity(), 4u);
}

// A host allocator without a reallocation: buffers then grow by a copy into
// a new block instead of a resize.
struct CopyOnlyHost {
    static void* Allocate(uint64_t size, uint64_t kind) {
        void* block = std::malloc(size);
        // Stale bytes, so that a buffer that left its new room unset shows it.
        if (block && kind != kMemNew && kind != kMemCalloc)
            std::memset(block, 0xA5, size);
        return block;
    }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }
    CopyOnlyHost() { memoryCallbackNotify = MemoryCallbacks{Allocate, nullptr, Release}; }
    ~CopyOnlyHost() { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
    CopyOnlyHost(CopyOnlyHost const&) = delete;
    CopyOnlyHost& operator=(CopyOnlyHost const&) = delete;
};

// Growing a buffer past the list-block size many times over keeps every item
// and leaves the new room zero, whether the buffer is resized or copied.
TEST(SimpleCollectionTest, GrowthKeepsItemsAndZeroesTheNewRoom) {
    for (bool const copyOnly : {false, true}) {
        SCOPED_TRACE(copyOnly);
        std::unique_ptr<CopyOnlyHost> host(copyOnly ? new CopyOnlyHost : nullptr);
        Pool pool(0);
        std::vector<std::vector<int> > expected;
        for (int e = 0; e < 300000; ++e) {  // about 6 MB of entries
            unsigned int const entry = pool.AddEntry(false, 4);
            pool.AddElementInEntry(entry, e, 1, false);
            pool.AddElementInEntry(entry, ~e, 1, false);
            expected.push_back({e, ~e});
            if (e % 50000 == 49999) {
                // A filled entry takes the buffer's room past the used bytes.
                pool.AddEntry(true, 3);
                expected.push_back({0, 0, 0});
            }
        }
        ASSERT_GT(pool.GetBufferSize(), uint64_t(4) << 20);
        EXPECT_EQ(AllItems(pool), expected);
    }
}

// Four entries of 2, 0, 3 and 1 items, each with room to spare, lying in
// index order in the buffer.
void FillInOrder(Pool& pool) {
    int const sizes[] = {2, 0, 3, 1};
    for (int e = 0; e < 4; ++e) {
        unsigned int const entry = pool.AddEntry(false, 6);
        for (int v = 0; v < sizes[e]; ++v) pool.AddElementInEntry(entry, 10 * e + v, 1, false);
    }
}

// Entries in index order with capacity = count and no holes.
void ExpectTight(Pool const& pool) {
    uint64_t position = 0;
    for (unsigned int i = 0; i < pool.GetEntryCount(); ++i) {
        EXPECT_EQ(pool.GetOffsets().GetAt(i), position) << i;
        EXPECT_EQ(pool.GetEntryCapacity(i), Items(pool, i).size()) << i;
        position += Pool::kHeaderSize + Items(pool, i).size() * sizeof(int);
    }
    EXPECT_EQ(pool.GetUsedBytes(), position);
}

// Entries that lie in order are compacted where they are, the others through
// a new buffer: either way the same tight layout, and the bytes past the
// entries read as zero, as in a new buffer.
TEST(SimpleCollectionTest, CompressGivesOneTightLayoutWhereverTheEntriesLay) {
    for (void (*fill)(Pool&) : {FillInOrder, FillWithHole}) {
        Pool pool(0);
        fill(pool);
        auto const items = AllItems(pool);
        uint64_t const bufferSize = pool.GetBufferSize();
        pool.Compress();
        EXPECT_EQ(AllItems(pool), items);
        EXPECT_EQ(pool.GetBufferSize(), bufferSize);
        ExpectTight(pool);
        unsigned int const added = pool.AddEntry(true, 4);
        EXPECT_EQ(Items(pool, added), (std::vector<int>{0, 0, 0, 0}));
        EXPECT_TRUE(pool.FreeExtra(false));
        EXPECT_EQ(pool.GetBufferSize(), pool.GetUsedBytes());
        ExpectTight(pool);
    }
}

TEST(SimpleCollectionTest, KeepEntriesLeavesTheKeptOnesTightInOrder) {
    for (void (*fill)(Pool&) : {FillInOrder, FillWithHole}) {
        Pool pool(0);
        fill(pool);
        auto const before = AllItems(pool);
        unsigned int const kept[] = {1, 2};
        pool.KeepEntries(kept, 2);
        EXPECT_EQ(AllItems(pool), (std::vector<std::vector<int> >{before[1], before[2]}));
        ExpectTight(pool);
        EXPECT_EQ(pool.GetBufferSize(), pool.GetUsedBytes());
        EXPECT_EQ(pool.GetOffsets().GetSize(), 2u);

        std::vector<std::vector<int> > visited;
        pool.ForEachEntry(0, pool.GetEntryCount(), [&](unsigned int entry, int* items, unsigned int count) {
            EXPECT_EQ(entry, visited.size());
            visited.emplace_back(items, items + count);
        });
        EXPECT_EQ(visited, AllItems(pool));

        pool.KeepEntries(kept, 0);
        EXPECT_EQ(pool.GetEntryCount(), 0u);
        EXPECT_EQ(pool.GetBufferSize(), 0u);
    }
}

// A clean removes faces from several lists all or none, so that once one
// list has lost its faces the others must follow without a block refused:
// KeepEntries moved its entries and then threw when a trim of the buffer or
// of the offsets was refused, and needed a new buffer for entries out of
// order. PrepareKeep now takes that buffer ahead, and a refused trim keeps
// the larger block: every refusal of the KeepEntries that follows ends with
// the entries kept, tight.
TEST(SimpleCollectionTest, KeepEntriesAfterPrepareKeepAsksForNoBlock) {
    for (void (*fill)(Pool&) : {FillInOrder, FillWithHole}) {
        unsigned int const kept[] = {1, 2};
        std::vector<std::vector<int> > expected;
        {
            Pool pool(0);
            fill(pool);
            auto const before = AllItems(pool);
            expected = {before[1], before[2]};
        }
        RefuseEachBlock([&](uint64_t refused) {
            Pool pool(0);
            fill(pool);
            pool.PrepareKeep();
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { pool.KeepEntries(kept, 2); });
            EXPECT_FALSE(run.threw);
            EXPECT_EQ(AllItems(pool), expected);
            ExpectTight(pool);
        });
    }
}

// The collection keeps its count of items in use up to date through every
// kind of edit, so that trimming a tight buffer needs no pass over the
// entries: after each random edit the tight size must match the entries,
// and a trim must leave the entries tight with their items.
TEST(SimpleCollectionTest, TightSizeFollowsEveryKindOfEdit) {
    std::mt19937 random(17);
    Pool pool(0);
    Pool other(0);
    other.AddEntry(true, 2);
    other.AddEntry(false, 5);
    auto tightSize = [](Pool const& p) {
        uint64_t bytes = 0;
        for (unsigned int i = 0; i < p.GetEntryCount(); ++i) bytes += Pool::kHeaderSize + Items(p, i).size() * sizeof(int);
        return bytes;
    };
    for (int step = 0; step < 400; ++step) {
        unsigned int const entries = pool.GetEntryCount();
        unsigned int const entry = entries ? unsigned(random() % entries) : 0;
        switch (random() % 11) {
        case 0: pool.AddEntry(random() % 2 == 0, random() % 4 ? unsigned(random() % 6) : Pool::kDefaultCapacityMark); break;
        case 1: pool.AddElementInEntry(entry, step, unsigned(random() % 3), random() % 2 == 0); break;
        case 2: pool.RemoveElementInEntry(entry, unsigned(random() % 3)); break;
        case 3: pool.InitElementsSize(entry, unsigned(random() % 8), unsigned(random() % 4)); break;
        case 4: {
            int const items[] = {1, 2, 3, 4, 5, 6, 7};
            pool.SetEntry(entry, items, unsigned(random() % 8));
            break;
        }
        case 5: {
            unsigned int const flags[] = {0, Pool::kEntriesEmpty, Pool::kEntriesGrowAdded, Pool::kEntriesResizeAll,
                                          Pool::kEntriesKeep, Pool::kEntriesNoSpare, Pool::kEntriesReserve};
            pool.SetEntriesSize(unsigned(random() % 12), unsigned(random() % 4), flags[random() % 7], nullptr);
            break;
        }
        case 6: pool.Compress(); break;
        case 7: pool.FreeExtra(random() % 2 == 0); break;
        case 8: {
            std::vector<unsigned int> kept;
            for (unsigned int i = 0; i < entries; ++i)
                if (random() % 2)
                    kept.push_back(i);
            pool.KeepEntries(kept.data(), unsigned(kept.size()));
            break;
        }
        case 9: pool.Copy(other, random() % 2 == 0, random() % 4 == 0); break;
        default: pool.SetEntry(entry, unsigned(random() % (entries + 1))); break;
        }
        ASSERT_EQ(pool.GetDataSize(false), pool.GetBufferSize() ? tightSize(pool) : 0u) << step;
        if (step % 7 == 0) {
            auto const items = AllItems(pool);
            pool.FreeExtra(false);
            EXPECT_EQ(AllItems(pool), items) << step;
            ExpectTight(pool);
            if (pool.GetBufferSize()) {
                EXPECT_EQ(pool.GetBufferSize(), pool.GetUsedBytes()) << step;
            }
        }
    }
}

TEST(SimpleCollectionTest, ArchiveIsTightAndReloadsEqual) {
    Pool pool(0);
    FillWithHole(pool);
    auto const before = AllItems(pool);
    Bytes const bytes = StoreBytes([&](CXArchive& a) { pool.Serialize(a); });
    Bytes const expected = testing_archive::Concat({
        {3, 0, 0, 0},                          // entry count
        {52, 0, 0, 0, 0, 0, 0, 0},             // used bytes
        {52, 0, 0, 0, 0, 0, 0, 0},             // buffer size
        {2, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0},  // entry 0: count, capacity, items
        {6, 0, 6, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 14, 0, 0, 0, 15, 0, 0, 0},
        {2, 0, 2, 0, 20, 0, 0, 0, 21, 0, 0, 0},
        {3, 0, 0, 0, 3, 0, 0, 0},              // offsets: total, head count
        {0, 0, 0, 0},                          // grow factor
        {0, 0, 0, 0, 12, 0, 0, 0, 40, 0, 0, 0},
    });
    EXPECT_EQ(bytes, expected);

    Pool back(0);
    back.AddEntry(true, 2);  // replaced by the load
    LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_EQ(AllItems(back), before);
    for (unsigned int i = 0; i < back.GetEntryCount(); ++i)
        EXPECT_EQ(back.GetEntryCapacity(i), Items(back, i).size());
    // It stays usable: a further append moves the entry as usual.
    back.AddElementInEntry(0, 2, 1, false);
    EXPECT_EQ(Items(back, 0), (std::vector<int>{0, 1, 2}));

    Pool empty(0);
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { empty.Serialize(a); }), (Bytes{0, 0, 0, 0}));
}

TEST(SimpleCollectionTest, ForgedArchivesAreRefused) {
    Pool pool(0);
    FillWithHole(pool);
    Bytes const good = StoreBytes([&](CXArchive& a) { pool.Serialize(a); });
    auto patched = [&](size_t offset, std::initializer_list<unsigned char> bytes) {
        return testing_archive::Patched(good, offset, bytes);
    };
    // Layout: entry count at 0, used bytes at 4, buffer size at 12, buffer at
    // 20 (entry 1's header at 32, entry 2's at 60), offset table at 72
    // (entries from 84).
    testing_archive::ExpectEachRefused(
        {
            {"used bytes beyond the buffer", patched(4, {53}), kArchiveBadIndex},
            {"buffer beyond the data", patched(12, {0, 0, 0, 0x70}), kArchiveEndOfFile},
            {"buffer size past 32 bits", patched(16, {1}), kArchiveBadIndex},
            {"more entries than headers fit", patched(0, {0, 1}), kArchiveBadIndex},
            {"entries without offsets", patched(0, {2}), kArchiveBadIndex},
            {"count above capacity", patched(32, {7}), kArchiveBadIndex},
            {"capacity past the used bytes", patched(62, {7}), kArchiveBadIndex},
            {"offset past the used bytes", patched(92, {50}), kArchiveBadIndex},
            {"head count above total", patched(76, {4}), kArchiveBadIndex},
            {"cut short", Bytes(good.begin(), good.end() - 1), kArchiveEndOfFile},
        },
        [](CXArchive& a) {
            Pool back(0);
            try {
                back.Serialize(a);
            } catch (...) {
                EXPECT_EQ(back.GetEntryCount(), 0u);  // nothing half-loaded stays
                throw;
            }
        });
}

// The archive form of a pool of 16-bit counts: the buffer, then one 32-bit
// offset per entry.
Bytes PoolForm(Bytes const& buffer, std::vector<uint32_t> const& offsets) {
    auto le = [](uint64_t v, int n) {
        Bytes bytes;
        for (int i = 0; i < n; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return bytes;
    };
    uint32_t const n = static_cast<uint32_t>(offsets.size());
    Bytes form = testing_archive::Concat({le(n, 4), le(buffer.size(), 8), le(buffer.size(), 8), buffer,
                                          le(n, 4), le(n, 4), le(0, 4)});  // total, head count, grow factor
    for (uint32_t offset : offsets) form = testing_archive::Concat({form, le(offset, 4)});
    return form;
}

TEST(SimpleCollectionTest, LoadedEntriesMustBeAlignedAndApart) {
    // Entry A: count 1, capacity 1, item 7; entry B: count 1, capacity 1, item 9.
    Bytes const twoEntries = {1, 0, 1, 0, 7, 0, 0, 0, 1, 0, 1, 0, 9, 0, 0, 0};
    testing_archive::ExpectEachRefused(
        {
            {"entry off the item alignment", PoolForm({0, 0, 1, 0, 1, 0, 7, 0, 0, 0, 0, 0}, {2}), kArchiveBadIndex},
            // B's header read as A's item: editing A in place rewrites B.
            {"entry inside another", PoolForm({1, 0, 1, 0, 1, 0, 1, 0, 9, 0, 0, 0}, {0, 4}), kArchiveBadIndex},
            {"two entries at one offset", PoolForm(twoEntries, {0, 0}), kArchiveBadIndex},
            {"out of order and overlapping", PoolForm({1, 0, 1, 0, 1, 0, 1, 0, 9, 0, 0, 0}, {4, 0}),
             kArchiveBadIndex},
        },
        [](CXArchive& a) {
            Pool back(0);
            back.Serialize(a);
        });

    // Apart, in any order, they load.
    Pool back(0);
    LoadBytes(PoolForm(twoEntries, {8, 0}), [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_EQ(AllItems(back), (std::vector<std::vector<int> >{{9}, {7}}));
}

TEST(SimpleCollectionTest, EntriesOfOneCountAreCheckedInBlocksAsOneByOne) {
    // Mostly entries of three items (checked a block at a time), some of
    // four and one empty (blocks around them are checked one by one).
    unsigned int const n = 90000;
    std::vector<unsigned int> sizes(n, 3);
    for (unsigned int i = 5; i < n; i += 1009) sizes[i] = 4;
    sizes[70001] = 0;
    Pool pool(0);
    pool.SetPackedEntries(n, sizes.data());
    for (unsigned int i = 0; i < n; ++i) {
        int count = 0;
        int* items = pool.GetEntry(i, count);
        for (int k = 0; k < count; ++k) items[k] = int(i) * 8 + k;
    }
    Bytes const good = StoreBytes([&](CXArchive& a) { pool.Serialize(a); });
    uint64_t bufferSize = 0;
    std::memcpy(&bufferSize, good.data() + 12, sizeof bufferSize);
    size_t const offsetsAt = 20 + bufferSize + 12;  // the buffer from byte 20, then the table's 12-byte header
    auto offsetOf = [&](unsigned int entry) {
        uint32_t offset = 0;
        std::memcpy(&offset, good.data() + offsetsAt + 4 * entry, sizeof offset);
        return offset;
    };
    auto withOffsets = [&](std::vector<std::pair<unsigned int, uint32_t> > const& changes) {
        Bytes bytes = good;
        for (auto const& change : changes) std::memcpy(&bytes[offsetsAt + 4 * change.first], &change.second, 4);
        return bytes;
    };
    // Entries 60000 and 60005 (three items each, inside a block): their
    // offsets swapped, they lie out of order but apart, and load swapped.
    auto swapped = AllItems(pool);
    std::swap(swapped[60000], swapped[60005]);
    auto negative = AllItems(pool);
    negative[60001][2] = -1;
    size_t const header60000 = 20 + offsetOf(60000);
    const struct {
        const char* what;
        Bytes bytes;
        ArchiveExceptionType cause;
        std::vector<std::vector<int> > items;
    } cases[] = {
        {"as written", good, kArchiveNone, AllItems(pool)},
        {"two entries swapped", withOffsets({{60000, offsetOf(60005)}, {60005, offsetOf(60000)}}), kArchiveNone,
         swapped},
        {"an item changed", testing_archive::Patched(good, header60000 + 16 + 12, {0xFF, 0xFF, 0xFF, 0xFF}),
         kArchiveNone, negative},
        {"count above capacity", testing_archive::Patched(good, header60000, {4}), kArchiveBadIndex, {}},
        {"capacity above count: rooms overlap", testing_archive::Patched(good, header60000 + 2, {4}),
         kArchiveBadIndex, {}},
        {"entry inside the one before", withOffsets({{60000, offsetOf(60000) - 4}}), kArchiveBadIndex, {}},
        {"offset table cut short", Bytes(good.begin(), good.end() - 1), kArchiveEndOfFile, {}},
    };
    for (auto const& c : cases) {
        for (unsigned int copyingBuffer : {0u, 4096u}) {
            Pool back(0);
            std::vector<std::vector<int> > visited;
            auto load = [&](CXArchive& a) {
                back.Serialize(a, [&](int const* items, unsigned int count) { visited.emplace_back(items, items + count); });
            };
            EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(c.bytes, load, copyingBuffer); }), c.cause) << c.what;
            EXPECT_EQ(AllItems(back), c.items) << c.what;
            // Every entry visited once, in index order.
            if (c.cause == kArchiveNone) {
                EXPECT_EQ(visited, c.items) << c.what;
            }
        }
    }
}

// ---- association maps ------------------------------------------------------------

TEST(AssociationMapTest, ConvertKeepsArrivalOrderWithExactLists) {
    CAssociationCollector<int, unsigned int, unsigned short> collector;
    collector.Add(7, 100u);  // k1, a
    collector.Add(3, 200u);  // k2, b
    collector.Add(7, 300u);  // k1, c
    CAssociationMap<int, unsigned int, unsigned short> map;
    map.Convert(collector);
    EXPECT_EQ(collector.GetCount(), 0u);
    EXPECT_EQ(collector.GetKeyCount(), 0u);

    unsigned int index = 9;
    EXPECT_TRUE(map.GetKeys().Find(7, index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(map.GetKeys().Find(3, index));
    EXPECT_EQ(index, 1u);
    int count = 0;
    unsigned int const* values = map.Lookup(7, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(values[0], 100u);
    EXPECT_EQ(values[1], 300u);
    values = map.Lookup(3, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(values[0], 200u);
    EXPECT_EQ(map.GetValues().GetEntryCapacity(0), 2u);
    EXPECT_EQ(map.GetValues().GetEntryCapacity(1), 1u);
    EXPECT_EQ(map.GetValues().GetBufferSize(), map.GetValues().GetDataSize(false));
    EXPECT_EQ(map.Lookup(5, count), nullptr);
    EXPECT_EQ(count, 0);

    // A converted empty collector leaves an empty map.
    map.Convert(collector);
    EXPECT_EQ(map.GetKeyCount(), 0u);
    EXPECT_EQ(map.Lookup(7, count), nullptr);
}

TEST(AssociationMapTest, GridCellMapOverManyKeys) {
    CAssociationCollector<C3DTPoint<int>, int, unsigned int> collector(16, -2);
    for (int i = 0; i < 1000; ++i) collector.Add(C3DTPoint<int>(i % 10, (i / 10) % 5, 0), i);
    EXPECT_EQ(collector.GetKeyCount(), 50u);
    CAssociationMap<C3DTPoint<int>, int, unsigned int> map;
    map.Convert(collector);
    EXPECT_EQ(map.GetKeyCount(), 50u);
    int count = 0;
    int const* values = map.Lookup(C3DTPoint<int>(3, 2, 0), count);
    ASSERT_EQ(count, 20);
    for (int k = 0; k < count; ++k) EXPECT_EQ(values[k], 23 + 50 * k);
    unsigned int index = 0;
    EXPECT_TRUE(map.GetKeys().Find(C3DTPoint<int>(3, 2, 0), index));
    EXPECT_EQ(index, 23u);  // keys numbered in order of first arrival
}

TEST(AssociationMapTest, SingleCollectorCountsEachPairOnceInSlotOrder) {
    CSingleAssociationCollector<int, int, unsigned short> collector;  // 263 slots
    collector.Add({1, 40});  // slot 56
    collector.Add({2, 1});   // slot 33
    collector.Add({1, 40});  // seen: not counted again
    collector.Add({1, 30});  // slot 46
    EXPECT_EQ(collector.GetCount(), 3u);
    EXPECT_EQ(collector.GetKeyCount(), 2u);
    CAssociationMap<int, int, unsigned short> map;
    map.Convert(collector);
    EXPECT_EQ(collector.GetCount(), 0u);
    unsigned int index = 9;
    EXPECT_TRUE(map.GetKeys().Find(2, index));
    EXPECT_EQ(index, 0u);  // its pair comes first in slot order
    int count = 0;
    int const* values = map.Lookup(1, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{30, 40}));
    EXPECT_EQ(map.GetValues().GetEntryCapacity(1), 2u);
}

TEST(AssociationMapTest, AddAssociationCreatesKeysOnDemand) {
    CAssociationMap<int, int, unsigned short> map;
    for (int i = 0; i < 5; ++i) map.AddAssociation(i % 2, i);
    int count = 0;
    int const* values = map.Lookup(0, count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{0, 2, 4}));
    values = map.Lookup(1, count);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace kelvane
