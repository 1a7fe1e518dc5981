#include "CommonClass/HashMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CountedMemoryRefusal.h"
#include "ExpectInvalidArg.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

using NameMap = CHashMap<CXTString<char>, CXTString<char> const&, int>;

// A table of string keys makes a block for each empty key of a new slot
// array; one refused left the array and the keys made before it to no one
// (the sanitizer build finds them). Every refusal while the table fills now
// takes back what that array had made, and the table keeps what it held.
TEST(HashMapTest, ARefusedSlotArrayLeavesNothingBehind) {
    std::vector<CXTString<char> > keys;
    for (int i = 0; i < 40; ++i)
        keys.emplace_back(std::to_string(i).c_str());
    auto const fill = [&keys](NameMap& map) {
        for (size_t i = 0; i < keys.size(); ++i)
            map.Insert(keys[i], int(i));
    };
    RefuseEachBlock([&](uint64_t refused) {
        NameMap map;
        CountedMemoryRefusal::Run(refused, [&] { fill(map); });
        unsigned found = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            int value = -1;
            if (map.Find(keys[i], value)) {
                EXPECT_EQ(value, int(i)) << "block " << refused;
                ++found;
            }
        }
        EXPECT_EQ(found, map.GetCount()) << "block " << refused;
    });
}

// Keys and values too long for a string's first block ask for memory when
// stored, and a growing table copies each one again. A refusal there left a
// slot counted as an entry with a blank key, or dropped the old slot array
// with every entry moved so far. An insertion refused now leaves the table
// as it was: the keys stored before it, each with its value, and room to go on.
TEST(HashMapTest, ARefusedInsertionLeavesTheTableAsItWas) {
    using TextMap = CHashMap<CXTString<char>, CXTString<char> const&, CXTString<char> >;
    std::vector<CXTString<char> > keys, values;
    for (int i = 0; i < 40; ++i) {
        keys.emplace_back(("a key too long for the first block " + std::to_string(i)).c_str());
        values.push_back(keys.back() + " value");
    }
    auto const fill = [&keys, &values](TextMap& map, size_t& stored) {
        for (; stored < keys.size(); ++stored)
            map.Insert(keys[stored], values[stored]);
    };
    RefuseEachBlock([&](uint64_t refused) {
        TextMap map;
        size_t stored = 0;
        CountedMemoryRefusal::Run(refused, [&] { fill(map, stored); });
        ASSERT_EQ(map.GetCount(), stored) << "block " << refused;
        for (size_t i = 0; i < keys.size(); ++i) {
            CXTString<char> value;
            ASSERT_EQ(map.Find(keys[i], value), i < stored) << "block " << refused << ", key " << i;
            if (i < stored) {
                EXPECT_STREQ(value, values[i]) << "block " << refused;
            }
        }
        fill(map, stored);
        EXPECT_EQ(map.GetCount(), keys.size()) << "block " << refused;
    });
}

// A copy refused a key or value part-way left the table with some of the
// other's slot states and its own count, a blank key counted as an entry.
// A refused copy now leaves the table as it was, whether its slot array
// had the other's size or not, and a table being made keeps no block.
TEST(HashMapTest, ARefusedCopyLeavesTheTableAsItWas) {
    using TextMap = CHashMap<CXTString<char>, CXTString<char> const&, CXTString<char> >;
    std::vector<CXTString<char> > keys;
    for (int i = 0; i < 40; ++i)
        keys.emplace_back(("a key too long for the first block " + std::to_string(i)).c_str());
    TextMap source;
    for (size_t i = 0; i < 5; ++i)
        source.Insert(keys[i], keys[i] + " copied");
    // Count, used slots, then each key found with its value.
    auto const contents = [&keys](TextMap const& map) {
        std::vector<std::string> listed{std::to_string(map.GetCount()), std::to_string(map.GetUsedSlots())};
        for (CXTString<char> const& key : keys) {
            CXTString<char> value;
            if (map.Find(key, value))
                listed.push_back(std::string(key.GetString()) + "=" + value.GetString());
        }
        return listed;
    };
    struct Case {
        const char* name;
        size_t held;  // keys the table holds before the copy
    };
    const Case cases[] = {{"same size", 3}, {"other size", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEachRefusalLeavesItSound<TextMap>(
            [&](TextMap& map) {
                for (size_t i = 40 - c.held; i < 40; ++i)
                    map.Insert(keys[i], keys[i] + " held");
            },
            [&](TextMap& map) { map = source; }, contents, true);
    }
    // A table made as a copy and refused part-way is never destroyed: its
    // slot array went with nothing to free it.
    ExpectEachRefusalKeepsNothing([&] {
        TextMap const copy(source);
        return copy.GetCount() == source.GetCount();
    });
}

TEST(HashMapTest, InsertReplacesTheValueOfAPresentKey) {
    NameMap map;
    EXPECT_TRUE(map.Insert(CXTString<char>("one"), 1));
    EXPECT_FALSE(map.Insert(CXTString<char>("one"), 11));
    EXPECT_EQ(map.GetCount(), 1u);
    int value = 0;
    EXPECT_TRUE(map.Find(CXTString<char>("one"), value));
    EXPECT_EQ(value, 11);
    value = -5;
    EXPECT_FALSE(map.Find(CXTString<char>("two"), value));
    EXPECT_EQ(value, -5);  // untouched when absent
    EXPECT_TRUE(map.IsFound(CXTString<char>("one")));
    EXPECT_FALSE(map.IsFound(CXTString<char>("ONE")));
}

TEST(HashMapTest, GrowsLikeTheSetAndKeepsEveryValue) {
    CHashMap<uint64_t, uint64_t, int> map;
    for (int i = 0; i < 500; ++i)
        map.Insert(uint64_t(i) << 33, i);
    EXPECT_EQ(map.GetTableSize(), 1579u);
    for (int i = 0; i < 500; i += 2)
        EXPECT_TRUE(map.Remove(uint64_t(i) << 33, true));
    EXPECT_EQ(map.GetCount(), 250u);
    for (int i = 0; i < 500; ++i) {
        int value = -1;
        EXPECT_EQ(map.Find(uint64_t(i) << 33, value), i % 2 == 1) << i;
        EXPECT_EQ(value, i % 2 ? i : -1);
    }
}

TEST(HashMapTest, IteratesKeysAndValuesInSlotOrder) {
    CHashMap<int, int, int> map;
    for (int key : {3, 1, 2})  // slots 2, 16, 9 of 23
        map.Insert(key, key * 100);
    std::vector<int> keys, values;
    for (unsigned int pos = map.GetFirstPos(); pos != kHashNoPosition;) {
        int key = 0, value = 0;
        map.GetNext(pos, key, value);
        keys.push_back(key);
        values.push_back(value);
    }
    EXPECT_EQ(keys, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(values, (std::vector<int>{300, 200, 100}));
    unsigned int pos = 0;
    int key = 0, value = 0;
    EXPECT_INVALID_ARG(map.GetNext(pos, key, value));
}

TEST(HashMapTest, AssignmentCopiesValues) {
    NameMap source;
    source.Insert(CXTString<char>("a"), 1);
    source.Insert(CXTString<char>("b"), 2);
    NameMap copy(source);
    source.Insert(CXTString<char>("a"), 5);
    int value = 0;
    EXPECT_TRUE(copy.Find(CXTString<char>("a"), value));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(copy.GetCount(), 2u);
}

}  // namespace
}  // namespace kelvane
