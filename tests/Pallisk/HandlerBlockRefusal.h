// Refusing one block among those the receiver's handlers ask for on the
// listener thread, so that a test's own sender is served throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "MemoryRefusalHook.h"
#include "Pallisk/SceneReceiver.h"

namespace kelvane {
namespace receiver_testing {

// Refuses the block of that number among those the receiver's handlers ask
// for once armed. The listener asking a block outside a handler is reading
// the next message: the handler that was counted has ended, and the count
// stops there.
struct HandlerRefusal : UnwatchedBlocks {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<uint64_t> count{0};
    static inline std::atomic<uint64_t> refused{0};
    static inline std::atomic<std::thread::id> listener{};

    static bool Refuses(uint64_t) {
        if (!armed)
            return false;
        if (CBVSceneReceiver::IsHandlerThread()) {
            listener = std::this_thread::get_id();
            return ++count == refused;
        }
        if (std::this_thread::get_id() == listener)
            armed = false;
        return false;
    }
    static void Arm(uint64_t number) {
        count = 0;
        refused = number;
        listener = std::thread::id();
        armed = true;
    }
};

// Installs the hook for the test's lifetime and puts back the one it found.
class InstalledHandlerRefusal {
public:
    InstalledHandlerRefusal() : m_previous(memoryCallbackNotify) { MemoryRefusalHook<HandlerRefusal>::Install(); }
    ~InstalledHandlerRefusal() {
        HandlerRefusal::armed = false;
        memoryCallbackNotify = m_previous;
    }
    InstalledHandlerRefusal(const InstalledHandlerRefusal&) = delete;
    InstalledHandlerRefusal& operator=(const InstalledHandlerRefusal&) = delete;

private:
    MemoryCallbacks const m_previous;
};

}  // namespace receiver_testing
}  // namespace kelvane
