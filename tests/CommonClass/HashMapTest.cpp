#include "CommonClass/HashMap.h"

#include <gtest/gtest.h>

#include <vector>

#include "ExpectInvalidArg.h"

namespace kelvane {
namespace {

using NameMap = CHashMap<CXTString<char>, CXTString<char> const&, int>;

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
