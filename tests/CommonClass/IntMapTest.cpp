/*
 * Checks an integer-keyed map's growth, lookup and slot positions, then deletion through its base
 * class.
 */
#include "CommonClass/IntMap.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(IntMapTest, BehavesAsAnIntHashMap) {
    CIntMap map;
    EXPECT_EQ(map.GetTableSize(), 23u);
    // Eleven distinct keys, negatives and zero included.
    for (int i = -5; i < 6; ++i)
        map.Insert(i, i * i);
    EXPECT_EQ(map.GetTableSize(), 97u);  // the 11th insertion grows it
    int value = 0;
    EXPECT_TRUE(map.Find(-4, value));
    EXPECT_EQ(value, 16);
    EXPECT_EQ(map.FindPos(3), 48u);  // 3 * 16 in 97 slots
    // Deleting through this pointer is defined only with a virtual base destructor.
    CHashMap<int, int, int>* base = new CIntMap;
    delete base;
}

}  // namespace
}  // namespace kelvane
