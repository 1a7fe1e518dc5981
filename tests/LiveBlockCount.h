// Test helper: refuses the Nth block as CountedMemoryRefusal does and counts
// the blocks of the core's allocator not yet released, so that a test can
// show that an operation refused its memory keeps nothing it took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "CountedMemoryRefusal.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct LiveBlockCount {
    static inline int64_t live = 0;
    static void* Allocate(uint64_t size, uint64_t kind) {
        void* const block = MemoryRefusalHook<CountedMemoryRefusal>::Allocate(size, kind);
        live += block ? 1 : 0;
        return block;
    }
    static void* Reallocate(void* block, uint64_t size) {
        void* const grown = MemoryRefusalHook<CountedMemoryRefusal>::Reallocate(block, size);
        live += !block && grown ? 1 : 0;
        return grown;
    }
    static void Release(void* block, uint64_t kind) {
        live -= block ? 1 : 0;
        MemoryRefusalHook<CountedMemoryRefusal>::Release(block, kind);
    }
    explicit LiveBlockCount(uint64_t number) : m_refusal(0) {
        // The thread exceptions' registry is made at the first exception
        // raised and lives on: it is made before the count starts.
        try {
            xThrowMemoryException();
        } catch (...) {
        }
        XDeleteThreadException();
        CountedMemoryRefusal::count = 0;
        CountedMemoryRefusal::refused = number;
        live = 0;
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    LiveBlockCount(const LiveBlockCount&) = delete;
    LiveBlockCount& operator=(const LiveBlockCount&) = delete;

private:
    CountedMemoryRefusal m_refusal;  // takes the hook away when it goes
};

// Runs operation() with its first block refused, then its second, and so
// on until a run is refused none, which must end well (operation answers
// whether it did; a thrown exception of the system counts as not). No run
// may leave a block behind.
template <class OPERATION>
void ExpectEachRefusalKeepsNothing(OPERATION operation) {
    for (uint64_t refused = 1;; ++refused) {
        SCOPED_TRACE(refused);
        bool done = false;
        {
            LiveBlockCount const count(refused);
            try {
                done = operation();
            } catch (CXException*) {
            }
            XDeleteThreadException();
        }
        EXPECT_EQ(LiveBlockCount::live, 0);
        if (CountedMemoryRefusal::count < refused) {
            EXPECT_TRUE(done);
            return;
        }
    }
}

}  // namespace kelvane
