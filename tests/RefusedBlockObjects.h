// Test helper: installs the counted refusal's hook for its lifetime, refusing
// none, and keeps the objects of one size made through xnew that are still
// alive, so that a test can refuse memory to a call (a block by number
// through CountedMemoryRefusal::Run, or every block of refusedSize) and see
// whether an object it made (a scene, a layer's geometry) was freed on the
// way out.
#pragma once

#include <cstdint>

#include "CountedMemoryRefusal.h"

namespace kelvane {

struct RefusedBlockObjects : CountedMemoryRefusal {
    explicit RefusedBlockObjects(uint64_t size) : CountedMemoryRefusal(0) {
        objectSize = size;
        refusedSize = 0;
        alive.clear();
    }
    ~RefusedBlockObjects() {
        objectSize = 0;
        refusedSize = 0;
        alive.clear();
    }
    RefusedBlockObjects(const RefusedBlockObjects&) = delete;
    RefusedBlockObjects& operator=(const RefusedBlockObjects&) = delete;
};

}  // namespace kelvane
