#include "ToolsModule/XMemoryMacros.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvane {
namespace {

// Records every hook call; hands out memory from the C library.
struct HookLog {
    std::vector<uint64_t> kinds;
    uint64_t lastSize = 0;
    int reallocs = 0;
};
HookLog g_log;

void* countingAllocate(uint64_t size, uint64_t kind) {
    g_log.kinds.push_back(kind);
    g_log.lastSize = size;
    return std::calloc(1, size ? size : 1);
}
void* countingReallocate(void* pointer, uint64_t size) {
    ++g_log.reallocs;
    g_log.lastSize = size;
    return std::realloc(pointer, size);
}
void countingRelease(void* pointer, uint64_t kind) {
    g_log.kinds.push_back(kind);
    std::free(pointer);
}

class MemoryHookTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = HookLog(); }
    void TearDown() override { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
};

TEST_F(MemoryHookTest, EmptyRecordUsesCLibrary) {
    auto* block = static_cast<unsigned char*>(xcalloc(3, 8));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(block[i], 0);
    xfree(block);
    xfree(nullptr);
    EXPECT_TRUE(g_log.kinds.empty());
}

TEST_F(MemoryHookTest, CountingHookSeesEveryKind) {
    memoryCallbackNotify = MemoryCallbacks{countingAllocate, countingReallocate, countingRelease};
    void* a = xmalloc(10);
    void* b = xcalloc(4, 6);
    EXPECT_EQ(g_log.lastSize, 24u);  // one call with the product
    void* c = xnew(32);
    a = xrealloc(a, 100);
    EXPECT_EQ(g_log.reallocs, 1);
    EXPECT_EQ(g_log.lastSize, 100u);
    xfree(a);
    xfree(b);
    xdelete(c);
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{1, 2, 4, 3, 3, 5}));
}

TEST_F(MemoryHookTest, OnlyAllocateSetStillReleasesThroughCLibrary) {
    memoryCallbackNotify.allocate = countingAllocate;
    void* a = xmalloc(8);
    void* b = xnew(8);
    xfree(a);    // reaches free(): the hook memory came from calloc
    xdelete(b);
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{1, 4}));
}

TEST_F(MemoryHookTest, OverflowingCallocIsRefusedOnHookPath) {
    memoryCallbackNotify.allocate = countingAllocate;
    EXPECT_EQ(xcalloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_TRUE(g_log.kinds.empty());
}

struct Tracked {
    KELVANE_DECLARE_XALLOC
    virtual ~Tracked() = default;
    int value = 7;
};
struct TrackedChild : Tracked {
    double extra[4] = {};
};

TEST_F(MemoryHookTest, ClassLevelAllocationGoesThroughXnewAndXdelete) {
    memoryCallbackNotify = MemoryCallbacks{countingAllocate, countingReallocate, countingRelease};
    Tracked* object = new TrackedChild;
    EXPECT_EQ(g_log.lastSize, sizeof(TrackedChild));
    delete object;
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{4, 5}));
}

}  // namespace
}  // namespace kelvane
