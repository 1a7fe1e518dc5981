#include "ToolsModule/posix/XThread.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kelvane {
namespace {

TEST(ThreadIdTest, IdsAreStablePerThreadAndNeverReused) {
    const uint64_t mine = CXThread::GetCurrentThreadID();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(CXThread::GetCurrentThreadID(), mine);

    // Threads run one after another, so the kernel may well reuse its ids;
    // ours must still all differ.
    std::set<uint64_t> seen{mine};
    for (int i = 0; i < 8; ++i) {
        uint64_t first = 0, second = 0;
        std::thread worker([&] {
            first = CXThread::GetCurrentThreadID();
            second = CXThread::GetCurrentThreadID();
        });
        worker.join();
        EXPECT_EQ(first, second);
        EXPECT_TRUE(seen.insert(first).second) << "id " << first << " handed out twice";
    }
}

}  // namespace
}  // namespace kelvane
