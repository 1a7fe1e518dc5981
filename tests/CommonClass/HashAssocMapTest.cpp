#include "CommonClass/HashAssocMap.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvane
