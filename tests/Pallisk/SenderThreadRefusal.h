// Test helper: refuses one block among those the calling thread asks for
// while a step of the sender runs; a peer's threads in the same process
// (a host answering over loopback) are served throughout.
#pragma once

#include <cstdint>
#include <thread>

#include "MemoryRefusalHook.h"
#include "ToolsModule/XException.h"

namespace kelvane {

// Refuses the block of that number among those one thread asks for.
struct SenderThreadRefusal : UnwatchedBlocks {
    static inline std::thread::id thread;
    static inline uint64_t count = 0;
    static inline uint64_t refused = 0;
    static bool Refuses(uint64_t) { return std::this_thread::get_id() == thread && ++count == refused; }
};

// Runs the step with the Nth block of this thread refused; a memory error it
// throws ends it. Returns how many blocks the step asked for: fewer than N
// means it ran whole.
template <class Step>
uint64_t runRefusingBlock(uint64_t refused, const Step& step) {
    SenderThreadRefusal::thread = std::this_thread::get_id();
    SenderThreadRefusal::count = 0;
    SenderThreadRefusal::refused = refused;
    MemoryCallbacks const saved = memoryCallbackNotify;
    MemoryRefusalHook<SenderThreadRefusal>::Install();
    try {
        step();
    } catch (...) {
    }
    memoryCallbackNotify = saved;
    XDeleteThreadException();
    return SenderThreadRefusal::count;
}

}  // namespace kelvane
