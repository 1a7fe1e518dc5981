#include "ToolsModule/ScratchBlock.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kelvane {
namespace {

constexpr size_t kLarge = size_t(8) << 20;

TEST(ScratchBlockTest, ALargeBlockFreedIsHandedOutAgainOnTheSameThread) {
    ScratchCache::Trim();
    void* first = nullptr;
    {
        CScratchBlock<char> block(kLarge);
        first = block.get();
        block[kLarge - 1] = 1;  // the whole block is ours
    }
    EXPECT_GE(ScratchCache::ParkedBytes(), kLarge);
    {
        // A smaller request fits the parked block and gets it.
        CScratchBlock<int> again(kLarge / sizeof(int) / 2);
        EXPECT_EQ(static_cast<void*>(again.get()), first);
        EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
    }
    // Another thread has a cache of its own.
    std::thread([] { EXPECT_EQ(ScratchCache::ParkedBytes(), 0u); }).join();
    ScratchCache::Trim();
    EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
}

TEST(ScratchBlockTest, SmallBlocksAreNotKeptAndGrowKeepsTheFirstItems) {
    ScratchCache::Trim();
    {
        CScratchBlock<int> small(100);
        for (int i = 0; i < 100; ++i) small[size_t(i)] = i;
        small.Grow(size_t(kLarge) / sizeof(int), 100);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(small[size_t(i)], i);
        EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
    }
    EXPECT_GE(ScratchCache::ParkedBytes(), kLarge);
    // A released block is the caller's: xfree takes it.
    CScratchBlock<char> taken(kLarge);
    size_t capacity = 0;
    char* raw = taken.Release(&capacity);
    EXPECT_GE(capacity, kLarge);
    xfree(raw);
    EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
}

TEST(ScratchBlockTest, ListBlocksFromAMegabyteAreParkedAndGoOnlyToListsNotFarSmaller) {
    ScratchCache::Trim();
    void* small = ScratchCache::TakeList(1000);
    ScratchCache::GiveList(small, 1000);
    EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);

    auto* large = static_cast<char*>(ScratchCache::TakeList(kLarge));
    large[kLarge - 1] = 1;
    ScratchCache::GiveList(large, kLarge);
    EXPECT_GE(ScratchCache::ParkedBytes(), kLarge);
#if defined(__SANITIZE_ADDRESS__)
    // A parked block is off limits to whoever held it.
    EXPECT_TRUE(__asan_address_is_poisoned(large));
    EXPECT_TRUE(__asan_address_is_poisoned(large + kLarge - 1));
#endif
    // A list of a quarter of the size gets a block of its own ...
    void* quarter = ScratchCache::TakeList(kLarge / 4);
    EXPECT_NE(quarter, static_cast<void*>(large));
    ScratchCache::GiveList(quarter, kLarge / 4);
    // ... and one of nearly the size the parked block.
    auto* again = static_cast<char*>(ScratchCache::TakeList(kLarge - 100));
    EXPECT_EQ(again, large);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(__asan_address_is_poisoned(again + kLarge - 101));
#endif
    again[kLarge - 101] = 2;
    // A list that shrank its block gives back the size it knows of.
    ScratchCache::GiveList(again, kLarge - 100);
    ScratchCache::Trim();
    EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
}

TEST(ScratchBlockTest, AListBlockIsParkedUnderTheSizeItReallyHas) {
    ScratchCache::Trim();
    void* block = ScratchCache::TakeList(kLarge);
    ScratchCache::GiveList(block, kLarge);
    size_t const parked = ScratchCache::ParkedBytes();
    EXPECT_GE(parked, kLarge);
    // A list of just over half the size takes the block and gives it back
    // under what it asked for: the cache still counts the whole block ...
    size_t const half = parked / 2 + 1;
    void* again = ScratchCache::TakeList(half);
    ASSERT_EQ(again, block);
    EXPECT_EQ(ScratchCache::ParkedBytes(), 0u);
    ScratchCache::GiveList(again, half);
    EXPECT_EQ(ScratchCache::ParkedBytes(), parked);
    // ... and a list of the full size still finds it, all of it usable.
    auto* full = static_cast<char*>(ScratchCache::TakeList(kLarge));
    EXPECT_EQ(full, block);
    full[kLarge - 1] = 1;
    ScratchCache::GiveList(full, kLarge);
    EXPECT_EQ(ScratchCache::ParkedBytes(), parked);
    ScratchCache::Trim();
}

}  // namespace
}  // namespace kelvane
