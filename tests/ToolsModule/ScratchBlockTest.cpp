#include "ToolsModule/ScratchBlock.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kelvane
