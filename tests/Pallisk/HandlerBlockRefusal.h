// Refusing one block among those the receiver's handlers ask for on the
// listener thread, so that a test's own sender is served throughout, and
// keeping the blocks served while installed and not yet freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "MemoryRefusalHook.h"
#include "Pallisk/SceneReceiver.h"

namespace kelvane {
namespace receiver_testing {

// Refuses the block of that number among those the receiver's handlers ask
// for once armed. Armed for one message, the count stops at the listener
// asking a block outside a handler: it is reading the next message, the
// handler that was counted has ended. Armed for several, it goes on until
// disarmed. The stand-in host's own code (Unrefused) is never counted.
struct HandlerRefusal {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> oneMessage{true};
    static inline std::atomic<uint64_t> count{0};
    static inline std::atomic<uint64_t> refused{0};
    static inline std::atomic<std::thread::id> listener{};
    // Set while the stand-in host runs its own code: its store is not what
    // is under test, and a record it could not copy would read as one the
    // receiver lost.
    static inline thread_local bool inHost = false;
    static inline std::mutex mutex;
    static inline std::unordered_set<void*> live;

    static bool Refuses(uint64_t) {
        if (!armed || inHost)
            return false;
        if (CBVSceneReceiver::IsHandlerThread()) {
            listener = std::this_thread::get_id();
            return ++count == refused;
        }
        if (oneMessage && std::this_thread::get_id() == listener)
            armed = false;
        return false;
    }
    static void Arm(uint64_t number, bool forOneMessage = true) {
        count = 0;
        refused = number;
        listener = std::thread::id();
        oneMessage = forOneMessage;
        armed = true;
    }

    static void Served(void* block, uint64_t, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        live.insert(block);
    }
    // A block served before the hook stays out of the account when it moves.
    static bool Unlist(void* block) {
        std::lock_guard<std::mutex> lock(mutex);
        return live.erase(block) != 0;
    }
    static void Relist(void* block) {
        std::lock_guard<std::mutex> lock(mutex);
        live.insert(block);
    }
    static void Released(void* block) {
        std::lock_guard<std::mutex> lock(mutex);
        live.erase(block);
    }
    // The blocks served since the hook was installed and not yet freed.
    static size_t Kept() {
        std::lock_guard<std::mutex> lock(mutex);
        return live.size();
    }
};

// Runs the stand-in host's own code with nothing refused.
template <class HOST_CODE>
auto Unrefused(HOST_CODE const& hostCode) {
    struct Mark {
        Mark() { HandlerRefusal::inHost = true; }
        ~Mark() { HandlerRefusal::inHost = false; }
    } mark;
    return hostCode();
}

// Installs the hook, disarmed, for its lifetime and puts back the one it found.
class InstalledHandlerRefusal {
public:
    InstalledHandlerRefusal() : m_previous(memoryCallbackNotify) {
        HandlerRefusal::armed = false;
        HandlerRefusal::count = 0;
        {
            std::lock_guard<std::mutex> lock(HandlerRefusal::mutex);
            HandlerRefusal::live.clear();
        }
        MemoryRefusalHook<HandlerRefusal>::Install();
    }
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
