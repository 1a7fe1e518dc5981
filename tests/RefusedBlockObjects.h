// Test helper: while installed as the host's memory hook, refuses the block
// of a chosen number (0 refuses none) or every block of a chosen size, and
// keeps the objects of one size made through xnew that are still alive, so
// that a test can refuse memory to a call and see whether an object it made
// (a scene, a layer's geometry) was freed on the way out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct RefusedBlockObjects {
    static inline uint64_t count = 0;
    static inline uint64_t refused = 0;
    static inline uint64_t objectSize = 0;
    static inline uint64_t refusedSize = 0;  // every block of this size is refused too (0 none)
    static inline std::unordered_set<void*> alive;  // objects of objectSize from xnew
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (++count == refused || size == refusedSize)
            return nullptr;
        void* const block = kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
        if (block && kind == kMemNew && size == objectSize)
            alive.insert(block);
        return block;
    }
    static void* Reallocate(void* block, uint64_t size) {
        return ++count == refused || size == refusedSize ? nullptr : std::realloc(block, size);
    }
    static void Release(void* block, uint64_t) {
        alive.erase(block);
        std::free(block);
    }
    // Refuses block `number` from here on, counting from 1.
    static void Refuse(uint64_t number) {
        count = 0;
        refused = number;
    }
    // Runs run() once with each block it asks for refused in turn, and a
    // last time with none refused; after each run, with nothing refused,
    // check(number) looks at what it left. Answers how many runs threw.
    template <class RUN, class CHECK>
    static int RefuseEachBlock(RUN run, CHECK check) {
        int thrown = 0;
        for (uint64_t number = 1;; ++number) {
            Refuse(number);
            try {
                run();
            } catch (...) {
                ++thrown;
            }
            XDeleteThreadException();
            bool const refused = count >= number;
            Refuse(0);
            check(number);
            if (!refused)
                return thrown;
        }
    }
    explicit RefusedBlockObjects(uint64_t size) {
        objectSize = size;
        refusedSize = 0;
        alive.clear();
        Refuse(0);
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    ~RefusedBlockObjects() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
    RefusedBlockObjects(const RefusedBlockObjects&) = delete;
    RefusedBlockObjects& operator=(const RefusedBlockObjects&) = delete;
};

}  // namespace kelvane
