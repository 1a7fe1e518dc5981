// Thread objects of the system. For now only the calling thread's identity,
// which the per-thread registries key on.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API CXThread {
public:
    // A process-unique id of the calling thread, never 0. Ids come from a
    // counter rather than the kernel, whose thread ids are reused: a mark left
    // for a finished thread must never pass to a new one.
    static uint64_t GetCurrentThreadID();
};

}  // namespace kelvane
