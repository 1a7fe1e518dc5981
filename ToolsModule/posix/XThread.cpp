// Thread objects over POSIX threads.
#include "ToolsModule/posix/XThread.h"

#include <atomic>

namespace kelvane {

namespace {
std::atomic<uint64_t> lastThreadID{0};
}  // namespace

uint64_t CXThread::GetCurrentThreadID() {
    // Handed out on the thread's first call and kept for its lifetime.
    thread_local const uint64_t id = lastThreadID.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

}  // namespace kelvane
