// Test helper: while installed as the host's memory hook, refuses every
// block asked for inside an active OpenMP parallel region and serves the
// rest, so that a test can show that a parallel loop running out of memory
// hands the failure to its calling thread instead of ending the process.
#pragma once

#include <omp.h>

#include <cstdint>

#include "MemoryRefusalHook.h"

namespace kelvane {

struct ParallelMemoryRefusal : UnwatchedBlocks {
    // With nestedOnly set, only while nested regions are allowed: the
    // distance search allows them when it has fewer objects than threads,
    // and no other step does.
    static inline bool nestedOnly = false;
    static bool Refuses(uint64_t) { return omp_get_level() > 0 && (!nestedOnly || omp_get_max_active_levels() >= 2); }
    explicit ParallelMemoryRefusal(bool onlyNested = false) {
        nestedOnly = onlyNested;
        MemoryRefusalHook<ParallelMemoryRefusal>::Install();
    }
    ~ParallelMemoryRefusal() { MemoryRefusalHook<ParallelMemoryRefusal>::Remove(); }
    ParallelMemoryRefusal(const ParallelMemoryRefusal&) = delete;
    ParallelMemoryRefusal& operator=(const ParallelMemoryRefusal&) = delete;
};

}  // namespace kelvane
