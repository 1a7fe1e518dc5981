#include "CommonClass/Hash.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "CommonClass/HashAssocMap.h"
#include "CommonClass/HashMap.h"

#include "AllocationWatch.h"
#include "ExpectInvalidArg.h"

namespace kelvane {
namespace {

using IntSet = CHashTable<int, CHashMethods<int> >;

TEST(NextPrimeTest, GivesTheSmallestPrimeAtOrAbove) {
    struct Case {
        unsigned int n, prime;
    } const cases[] = {
        {0, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 5}, {5, 5}, {6, 7}, {7, 7}, {8, 11},
        {9, 11}, {24, 29}, {92, 97}, {388, 389}, {1000, 1009}, {65536, 65537},
        {4294967291u, 4294967291u},  // largest 32-bit prime
        {4294967295u, 4294967291u},  // nothing above it: saturates
    };
    for (auto const& c : cases)
        EXPECT_EQ(NextPrime(c.n), c.prime) << c.n;
}

// Expected values worked out by hand from the mixes' definitions.
TEST(HashMethodsTest, IntegerMixesMatchHandValues) {
    EXPECT_EQ(HashW32s(1), 0x23744B91u);
    EXPECT_EQ(HashW32u(1), 0x62BAF5A0u);
    EXPECT_EQ(HashW32s(-1), 0x2374039Au);       // arithmetic shifts copy the sign
    EXPECT_EQ(HashW32u(0xFFFFFFFFu), 0xDC8B039Au);  // logical shifts do not
    EXPECT_EQ(HashW32s(INT32_MIN), 0x5CE4DCE4u);
    EXPECT_EQ(HashW32u(0x80000000u), 0xA31BDCE4u);
    EXPECT_EQ(HashW64(1), 0x15515FBCu);
    EXPECT_EQ(HashW64(0), 0x2AEAA2ABu);
    EXPECT_EQ(HashW64(0x123456789ABCDEF0ull), 0x025E6125u);
    EXPECT_EQ(HashW64Steps32s(1), 0x15515FBCu);
    EXPECT_EQ(HashW64Steps32s(-7), 0x6AC6C4C6u);
}

enum class Colour { kRed = 3 };

TEST(HashMethodsTest, KeyPoliciesMatchHandValues) {
    EXPECT_EQ(CHashMethods<int>::HashValue(5), 80u);
    EXPECT_EQ(CHashMethods<int>::HashValue(-1), 0xFFFFFFF0u);
    EXPECT_EQ(CHashMethods<unsigned int>::HashValue(0x10000001u), 0x10u);
    EXPECT_EQ(CHashMethods<Colour>::HashValue(Colour::kRed), 48u);
    EXPECT_EQ(CHashMethods<unsigned long long>::HashValue(1), 0x15515FBCu);
    EXPECT_EQ(CHashMethods<uint64_t>::HashValue(0), 0x2AEAA2ABu);
    EXPECT_EQ(CHashMethods<void const*>::HashValue(reinterpret_cast<void const*>(1)), 0x15515FBCu);
    EXPECT_EQ(CHashMethods<CRGBColor>::HashValue(CRGBColor(1, 2, 3, 4)), 0x04030201u);

    ExitCallbackInfo const exitA{reinterpret_cast<ExitCallback>(1), 5};
    ExitCallbackInfo const exitB{reinterpret_cast<ExitCallback>(1), 9};
    EXPECT_EQ(CHashMethods<ExitCallbackInfo>::HashValue(exitA), 0x15515FBCu);
    EXPECT_TRUE(CHashMethods<ExitCallbackInfo>::IsEqual(exitA, exitB));  // order is no part of the key
}

TEST(HashMethodsTest, TextHashIsFnv1aOverReversedSignExtendedBytes) {
    struct Case {
        char const* text;
        uint32_t hash;
    } const cases[] = {
        {"", 0x811C9DC5u},
        {"abc", 0x016D9863u},     // FNV-1a of "cba"
        {"a\xE9", 0x95640B3Fu},   // 0xE9 xors in as 0xFFFFFFE9
        {"a\x7F", 0x505B247Du},
    };
    for (auto const& c : cases)
        EXPECT_EQ(CHashMethods<CXTString<char> >::HashValue(CXTString<char>(c.text)), c.hash) << c.text;
    EXPECT_FALSE(CHashMethods<CXTString<char> >::IsEqual(CXTString<char>("abc"), CXTString<char>("ABC")));
    // Texts holding a NUL compare as their part before it, and hash so too:
    // otherwise two equal keys could sit in two slots.
    CXTString<char> const cut("abc\0x", 5);
    EXPECT_TRUE(CHashMethods<CXTString<char> >::IsEqual(cut, CXTString<char>("abc")));
    EXPECT_EQ(CHashMethods<CXTString<char> >::HashValue(cut), 0x016D9863u);
}

TEST(HashMethodsTest, PluginKeysHashWithCaseButCompareWithout) {
    BadPluginInfo const bad{CXTString<char>("ab"), CXTString<char>("C")};
    BadPluginInfo const badUpper{CXTString<char>("AB"), CXTString<char>("c")};
    EXPECT_EQ(CHashMethods<BadPluginInfo>::HashValue(bad), 0x63F83003u);  // the hash of "abC"
    EXPECT_NE(CHashMethods<BadPluginInfo>::HashValue(badUpper), 0x63F83003u);
    EXPECT_TRUE(CHashMethods<BadPluginInfo>::IsEqual(bad, badUpper));
    EXPECT_FALSE(CHashMethods<BadPluginInfo>::IsEqual(bad, BadPluginInfo{CXTString<char>("ab"), CXTString<char>("D")}));

    ProcNameInfo const proc{reinterpret_cast<void*>(0x100001000ull), CXTString<char>("open")};
    EXPECT_EQ(CHashMethods<ProcNameInfo>::HashValue(proc), 0x10040u);  // (0x1000 + 4) * 16
    EXPECT_TRUE(CHashMethods<ProcNameInfo>::IsEqual(proc, ProcNameInfo{proc.module, CXTString<char>("OPEN")}));
    EXPECT_FALSE(CHashMethods<ProcNameInfo>::IsEqual(proc, ProcNameInfo{nullptr, CXTString<char>("open")}));
}

TEST(HashTableTest, GrowsAtHalfUseToTheDocumentedSizes) {
    IntSet set;
    EXPECT_EQ(set.GetTableSize(), 23u);
    struct Step {
        int insertion;
        unsigned int size;
    } const steps[] = {{10, 23}, {11, 97}, {47, 97}, {48, 389}, {193, 389}, {194, 787},
                       {393, 1579}, {789, 3163}, {1581, 6329}, {3164, 12659}};
    int inserted = 0;
    for (auto const& step : steps) {
        while (inserted < step.insertion)
            EXPECT_TRUE(set.Insert(inserted++ * 7));
        EXPECT_EQ(set.GetTableSize(), step.size) << "after " << inserted;
        EXPECT_LT(set.GetUsedSlots(), set.GetTableSize() / 2);
    }
    EXPECT_EQ(set.GetCount(), 3164u);
    for (int i = 0; i < inserted; ++i)
        EXPECT_TRUE(set.IsEntryAt(set.FindPos(i * 7))) << i;
    set.Free();
    EXPECT_EQ(set.GetTableSize(), 23u);
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_EQ(set.GetFirstPos(), kHashNoPosition);
}

TEST(HashTableTest, InsertOfAPresentKeyChangesNothing) {
    IntSet set;
    EXPECT_TRUE(set.Insert(4));
    EXPECT_FALSE(set.Insert(4));
    EXPECT_EQ(set.GetCount(), 1u);
    EXPECT_EQ(set.GetUsedSlots(), 1u);
}

TEST(HashTableTest, InitHashTableSizesForTheExpectedCount) {
    struct Case {
        unsigned int n, size;
        bool emptied;
    } const cases[] = {
        {10, 23, false},  // NextPrime(22) = 23, the size already chosen: kept as is
        {11, 29, true},
        {100, 211, true},
        {0, 5, true},
    };
    for (auto const& c : cases) {
        IntSet set;
        set.Insert(1);
        set.InitHashTable(c.n);
        EXPECT_EQ(set.GetTableSize(), c.size) << c.n;
        EXPECT_EQ(set.GetCount(), c.emptied ? 0u : 1u) << c.n;
    }
}

TEST(HashTableTest, ForcedRehashShrinksToFit) {
    IntSet set;
    EXPECT_TRUE(set.ReHash(true));  // no entries: NextPrime(max(2, 5)) = 5 slots
    EXPECT_EQ(set.GetTableSize(), 5u);
    EXPECT_FALSE(set.ReHash(true));
    EXPECT_FALSE(set.ReHash(false));  // below half use: nothing to do

    for (int i = 0; i < 100; ++i)
        set.Insert(i);
    for (int i = 0; i < 90; ++i)
        set.Remove(i, false);
    EXPECT_EQ(set.GetTableSize(), 389u);
    EXPECT_TRUE(set.ReHash(true));
    EXPECT_EQ(set.GetTableSize(), 23u);  // NextPrime(2 * 10 + 2)
    EXPECT_EQ(set.GetUsedSlots(), 10u);
    for (int i = 90; i < 100; ++i)
        EXPECT_TRUE(set.IsEntryAt(set.FindPos(i)));
}

// Keys that all probe from slot 0 of a 23-slot table: k * 23 * 16 hashes to a
// multiple of 23. Their probe sequence is 0, 1, 4, 9, 16, ...
int collidingKey(int k) { return k * 23; }

TEST(HashTableTest, DeletedSlotOnTheProbeIsReused) {
    IntSet set;
    for (int k = 0; k < 3; ++k)
        set.Insert(collidingKey(k));
    EXPECT_EQ(set.FindPos(collidingKey(1)), 1u);
    EXPECT_TRUE(set.Remove(collidingKey(1)));
    EXPECT_FALSE(set.Remove(collidingKey(1)));
    EXPECT_FALSE(set.Remove(999));
    EXPECT_EQ(set.GetCount(), 2u);
    EXPECT_EQ(set.GetUsedSlots(), 3u);
    // Still found past the deletion mark.
    EXPECT_EQ(set.FindPos(collidingKey(2)), 4u);
    // A new colliding key takes the first deleted slot, used slots unchanged.
    EXPECT_TRUE(set.Insert(collidingKey(7)));
    EXPECT_EQ(set.FindPos(collidingKey(7)), 1u);
    EXPECT_EQ(set.GetUsedSlots(), 3u);
    EXPECT_EQ(set.GetCount(), 3u);
}

TEST(HashTableTest, RebuildAfterManyDeletionsSizesAroundTheCount) {
    // 97 slots reached by growth, then 20 entries and 27 deletion marks. Keys
    // below 97 sit in slot key * 16 mod 97 without collisions.
    IntSet grown;
    for (int i = 0; i < 47; ++i)
        grown.Insert(i);
    ASSERT_EQ(grown.GetTableSize(), 97u);
    for (int i = 0; i < 27; ++i)
        grown.Remove(i);
    ASSERT_EQ(grown.GetUsedSlots(), 47u);
    ASSERT_EQ(grown.GetCount(), 20u);
    // Key 50 starts at slot 24, never used: used 48, count 21, ratio 0.4375.
    ASSERT_TRUE(grown.Insert(50));
    EXPECT_EQ(grown.GetTableSize(), 67u);  // NextPrime(max(floor(44 / 0.65), 23))
    EXPECT_EQ(grown.GetCount(), 21u);
    EXPECT_EQ(grown.GetUsedSlots(), 21u);
}

TEST(HashTableTest, IteratesInSlotOrder) {
    IntSet set;
    EXPECT_EQ(set.GetFirstPos(), kHashNoPosition);
    // Slots of keys 1, 2, 3 in 23 slots: 16, 32 mod 23 = 9, 48 mod 23 = 2.
    for (int key : {1, 2, 3})
        set.Insert(key);
    std::vector<int> seen;
    std::vector<unsigned int> positions;
    for (unsigned int pos = set.GetFirstPos(); pos != kHashNoPosition;) {
        positions.push_back(pos);
        int key = 0;
        set.GetNext(pos, key);
        seen.push_back(key);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(positions, (std::vector<unsigned int>{2, 9, 16}));

    CXArray<int, int> keys(true);
    set.CopyTo(keys);
    ASSERT_EQ(keys.GetSize(), 3);
    EXPECT_EQ(keys[0], 3);
    EXPECT_EQ(keys[2], 1);

    unsigned int empty = 0;  // slot 0 holds no entry
    int key = 0;
    EXPECT_INVALID_ARG(set.GetNext(empty, key));
    unsigned int outside = 23;
    EXPECT_INVALID_ARG(set.GetNext(outside, key));
    EXPECT_EQ(outside, 23u);
}

TEST(HashTableTest, CopyKeysFollowsTheSlotWalk) {
    // Empty, a few keys, a grown table, and deletion marks left behind.
    struct Case {
        char const* name;
        int inserted;
        int removedEvery;  // 0: none removed
    };
    Case const cases[] = {{"empty", 0, 0}, {"three", 3, 0}, {"grown", 40, 0}, {"grown with holes", 40, 3}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        IntSet set;
        for (int i = 0; i < c.inserted; ++i)
            set.Insert(7 * i - 20);
        for (int i = 0; c.removedEvery && i < c.inserted; i += c.removedEvery)
            set.Remove(7 * i - 20);
        std::vector<unsigned int> walked;
        for (unsigned int pos = set.GetFirstPos(); pos != kHashNoPosition;) {
            int key = 0;
            set.GetNext(pos, key);
            walked.push_back(static_cast<unsigned int>(key));
        }
        std::vector<unsigned int> copied(set.GetCount() + 1, 0xDEADu);
        EXPECT_EQ(set.CopyKeys(copied.data()), set.GetCount());
        EXPECT_EQ(copied.back(), 0xDEADu);  // nothing past the count
        copied.pop_back();
        EXPECT_EQ(copied, walked);
    }
}

TEST(HashTableTest, ClearKeepsTheSize) {
    IntSet set;
    for (int i = 0; i < 20; ++i)
        set.Insert(i);
    set.Clear();
    EXPECT_EQ(set.GetTableSize(), 97u);
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_EQ(set.GetUsedSlots(), 0u);
    EXPECT_EQ(set.GetFirstPos(), kHashNoPosition);
    EXPECT_FALSE(set.IsEntryAt(set.FindPos(3)));
}

TEST(HashTableTest, AssignmentCopiesSlotsAndSizes) {
    IntSet source;
    for (int i = 0; i < 15; ++i)
        source.Insert(i);
    source.Remove(4);
    IntSet copy;
    copy = source;
    EXPECT_EQ(copy.GetTableSize(), source.GetTableSize());
    EXPECT_EQ(copy.GetUsedSlots(), 15u);
    EXPECT_EQ(copy.GetCount(), 14u);
    EXPECT_EQ(copy.FindPos(9), source.FindPos(9));
    EXPECT_FALSE(copy.IsEntryAt(copy.FindPos(4)));
    IntSet const constructed(source);
    EXPECT_EQ(constructed.GetFirstPos(), source.GetFirstPos());

    // Same size: the slot array stays, its states follow the source.
    IntSet small, other;
    small.Insert(1);
    other.Insert(2);
    small = other;
    EXPECT_FALSE(small.IsEntryAt(small.FindPos(1)));
    EXPECT_TRUE(small.IsEntryAt(small.FindPos(2)));
}

// The slot walk of a set: (position, key) pairs in slot order.
std::vector<std::pair<unsigned int, int> > slotWalk(IntSet const& set) {
    std::vector<std::pair<unsigned int, int> > walk;
    for (unsigned int pos = set.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int const at = pos;
        int key = 0;
        set.GetNext(pos, key);
        walk.emplace_back(at, key);
    }
    return walk;
}

// However a table came to be empty (with or without a slot array), it
// answers as a table of empty slots of its size, and the keys inserted next
// take the slots they take in a table whose array was made by an insertion
// and then cleared: same probes, same growth, same slot order.
TEST(HashTableTest, EmptyTablesAnswerAndFillAsTablesOfEmptySlots) {
    struct Case {
        char const* name;
        void (*make)(IntSet&);
        unsigned int size;
    } const cases[] = {
        {"new", [](IntSet&) {}, 23},
        {"sized", [](IntSet& t) { t.InitHashTable(100); }, 211},
        {"cleared",
         [](IntSet& t) {
             t.Insert(1);
             t.Clear();
         },
         23},
        {"freed after growth",
         [](IntSet& t) {
             for (int i = 0; i < 30; ++i)
                 t.Insert(i);
             t.Free();
         },
         23},
        {"emptied and shrunk",
         [](IntSet& t) {
             t.Insert(1);
             t.Remove(1);
             t.ReHash(true);
         },
         5},
        {"copy of a new one",
         [](IntSet& t) {
             IntSet const fresh;
             IntSet const copy(fresh);
             t = copy;
         },
         23},
        {"filled, then given a sized empty one",
         [](IntSet& t) {
             for (int i = 0; i < 30; ++i)
                 t.Insert(i);
             IntSet sized;
             sized.InitHashTable(100);
             t = sized;
         },
         211},
        {"filled, then given a new one of its size",
         [](IntSet& t) {
             t.Insert(1);
             t = IntSet();
         },
         23},
    };
    // Colliding keys, a deletion on the probe and enough keys to grow.
    std::vector<int> keys;
    for (int k = 0; k < 4; ++k)
        keys.push_back(collidingKey(k));
    for (int k = 0; k < 40; ++k)
        keys.push_back(7 * k - 20);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        IntSet table;
        c.make(table);
        ASSERT_EQ(table.GetTableSize(), c.size);
        EXPECT_EQ(table.GetCount(), 0u);
        EXPECT_EQ(table.GetUsedSlots(), 0u);
        EXPECT_EQ(table.GetFirstPos(), kHashNoPosition);
        for (int key : {0, 5, -3, collidingKey(2)}) {
            EXPECT_EQ(table.FindPos(key), CHashMethods<int>::HashValue(key) % c.size) << key;
            EXPECT_FALSE(table.IsEntryAt(table.FindPos(key))) << key;
            EXPECT_FALSE(table.Remove(key, true)) << key;
        }
        int key = 0;
        unsigned int pos = table.FindPos(5);
        EXPECT_INVALID_ARG(table.GetNext(pos, key));
        CXArray<int, int> copied(true);
        copied.Add(9);
        table.CopyTo(copied);
        EXPECT_EQ(copied.GetSize(), 0);
        unsigned int out = 0xDEADu;
        EXPECT_EQ(table.CopyKeys(&out), 0u);
        EXPECT_EQ(out, 0xDEADu);
        EXPECT_FALSE(table.ReHash(false));
        IntSet const copy(table);
        EXPECT_EQ(copy.GetTableSize(), c.size);
        EXPECT_EQ(copy.GetFirstPos(), kHashNoPosition);

        // The reference: an array of the same size made by an insertion, then emptied.
        IntSet reference;
        if (c.size != 23)
            reference.InitHashTable((c.size - 1) / 2 - 1);
        reference.Insert(1);
        reference.Clear();
        ASSERT_EQ(reference.GetTableSize(), c.size);
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_TRUE(table.Insert(keys[i]));
            reference.Insert(keys[i]);
            if (i == 2) {  // a deletion mark on the colliding keys' probe
                table.Remove(keys[1]);
                reference.Remove(keys[1]);
            }
            ASSERT_EQ(table.GetTableSize(), reference.GetTableSize()) << "after " << i;
            ASSERT_EQ(table.GetUsedSlots(), reference.GetUsedSlots()) << "after " << i;
        }
        EXPECT_EQ(slotWalk(table), slotWalk(reference));
    }
}

// Most tables of a scene's small objects never hold an entry (a point or
// face list's chunk map, a face list's material maps): a set, map or
// association map that is made, sized, searched, walked, copied, cleared,
// freed or shrunk while empty takes no memory; the first entry makes one
// slot array.
TEST(HashTableTest, EmptyTablesTakeNoMemoryUntilTheirFirstEntry) {
    CXTString<char> const noName;  // a string holds a block of its own
    AllocationWatch watch;
    IntSet set;
    CHashMap<unsigned int, unsigned int, unsigned int> map;
    CHashAssocMap<int, int, int> associations;
    CHashTable<CXTString<char> > names;

    EXPECT_FALSE(set.IsEntryAt(set.FindPos(5)));
    EXPECT_FALSE(set.Remove(5, true));
    EXPECT_EQ(set.GetFirstPos(), kHashNoPosition);
    set.Clear();
    set.InitHashTable(100);
    IntSet copy(set);
    copy = set;
    EXPECT_TRUE(set.ReHash(true));
    set.Free();

    unsigned int value = 7;
    EXPECT_FALSE(map.Find(3, value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(map.IsFound(3));
    EXPECT_FALSE(map.Remove(3));
    EXPECT_EQ(map.GetFirstPos(), kHashNoPosition);
    map.InitHashTable(23);
    map.Free();

    int first = 0;
    EXPECT_FALSE(associations.IsFound(1));
    EXPECT_EQ(associations.GetAssociations(1), nullptr);
    EXPECT_FALSE(associations.GetFirstAssociationValue(1, first));
    EXPECT_FALSE(associations.RemoveAssociation(1, 2, true));
    associations.Clear();

    EXPECT_FALSE(names.IsEntryAt(names.FindPos(noName)));
    EXPECT_EQ(AllocationWatch::total, 0u);

    // The first entry makes the 23 slots of a new table, and only them.
    EXPECT_TRUE(set.Insert(collidingKey(1)));
    EXPECT_EQ(AllocationWatch::total, 23 * sizeof(IntSet::HashEntry));
    EXPECT_TRUE(map.Insert(3, 4));
    EXPECT_EQ(AllocationWatch::total, 23 * (sizeof(IntSet::HashEntry) + sizeof(decltype(map)::HashEntry)));
    EXPECT_TRUE(map.Find(3, value));
    EXPECT_EQ(value, 4u);
}

TEST(HashTableTest, StringAndPointerKeysWork) {
    CHashTable<CXTString<char> > names;
    EXPECT_TRUE(names.Insert(CXTString<char>("alpha")));
    EXPECT_TRUE(names.Insert(CXTString<char>("Alpha")));
    EXPECT_FALSE(names.Insert(CXTString<char>("alpha")));
    EXPECT_EQ(names.GetCount(), 2u);

    int values[40];
    CHashTable<int*> pointers;
    for (int& v : values)
        pointers.Insert(&v);
    EXPECT_EQ(pointers.GetCount(), 40u);
    for (int& v : values)
        EXPECT_TRUE(pointers.Remove(&v, true));
    EXPECT_EQ(pointers.GetCount(), 0u);
}

}  // namespace
}  // namespace kelvane
