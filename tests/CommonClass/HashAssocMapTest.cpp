#include "CommonClass/HashAssocMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CountedMemoryRefusal.h"

namespace kelvane {
namespace {

using FacesOfPoint = CHashAssocMap<int, int, int>;

TEST(HashAssocMapTest, ValuesAreKeptOncePerKey) {
    FacesOfPoint map;
    map.AddAssociation(1, 10);
    map.AddAssociation(1, 11);
    map.AddAssociation(1, 10);
    map.AddAssociation(2, 20);
    EXPECT_EQ(map.GetCount(), 2u);
    auto const* set = map.GetAssociations(1);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetCount(), 2u);
    EXPECT_EQ(set->GetTableSize(), 23u);
    EXPECT_EQ(map.GetAssociations(3), nullptr);
}

TEST(HashAssocMapTest, FirstValueIsTheSetsFirstSlot) {
    FacesOfPoint map;
    map.AddAssociation(1, 2);  // slot 9 of the set
    map.AddAssociation(1, 3);  // slot 2
    int value = 0;
    EXPECT_TRUE(map.GetFirstAssociationValue(1, value));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(map.GetFirstAssociationValue(5, value));
}

TEST(HashAssocMapTest, RemovingTheLastValueDropsTheKey) {
    FacesOfPoint map;
    map.AddAssociation(1, 10);
    map.AddAssociation(1, 11);
    EXPECT_TRUE(map.RemoveAssociation(1, 10));
    EXPECT_FALSE(map.RemoveAssociation(1, 10));
    EXPECT_TRUE(map.IsFound(1));
    EXPECT_TRUE(map.RemoveAssociation(1, 11));
    EXPECT_FALSE(map.IsFound(1));
    EXPECT_EQ(map.GetAssociations(1), nullptr);
    EXPECT_FALSE(map.RemoveAssociation(1, 11));
}

TEST(HashAssocMapTest, ClearReleasesTheSetsAndKeepsTheSize) {
    auto* map = new FacesOfPoint;  // the value sets must not outlive it (checked under ASan)
    for (int i = 0; i < 30; ++i)
        map->AddAssociation(i, i + 1);
    unsigned int const size = map->GetTableSize();
    map->Clear();
    EXPECT_EQ(map->GetCount(), 0u);
    EXPECT_EQ(map->GetTableSize(), size);
    map->AddAssociation(4, 5);
    delete map;
}

// A key's value set is made on its first value. A refusal while the new set
// was entered in the map, or while it took its value, left the set to no one
// (found by the sanitizer build) or an empty set under the key. Each refusal
// now leaves the map as it was, and the values added before it are all there.
TEST(HashAssocMapTest, ARefusedAssociationLeavesTheMapAsItWas) {
    using NamesOfPoint = CHashAssocMap<CXTString<char>, CXTString<char> const&, int>;
    std::vector<CXTString<char> > keys;
    for (int i = 0; i < 30; ++i)
        keys.emplace_back(("a point name too long for the first block " + std::to_string(i)).c_str());
    // Two values for each key: the first makes the set, the second joins it.
    auto const add = [&keys](NamesOfPoint& map, size_t& added) {
        for (; added < 2 * keys.size(); ++added)
            map.AddAssociation(keys[added / 2], int(added));
    };
    RefuseEachBlock([&](uint64_t refused) {
        NamesOfPoint map;
        size_t added = 0;
        CountedMemoryRefusal::Run(refused, [&] { add(map, added); });
        ASSERT_EQ(map.GetCount(), (added + 1) / 2) << "block " << refused;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto const* set = map.GetAssociations(keys[i]);
            unsigned int const values = unsigned(std::min(added, 2 * i + 2) - std::min(added, 2 * i));
            ASSERT_EQ(set != nullptr, values != 0) << "block " << refused << ", key " << i;
            if (!set)
                continue;
            EXPECT_EQ(set->GetCount(), values) << "block " << refused << ", key " << i;
            for (unsigned int v = 0; v < values; ++v)
                EXPECT_TRUE(set->IsEntryAt(set->FindPos(int(2 * i + v)))) << "block " << refused << ", key " << i;
        }
    });
}

}  // namespace
}  // namespace kelvane
