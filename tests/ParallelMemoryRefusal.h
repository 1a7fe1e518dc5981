// Test helper: while installed as the host's memory hook, refuses every
// block asked for inside an active OpenMP parallel region and serves the
// rest, so that a test can show that a parallel loop running out of memory
// hands the failure to its calling thread instead of ending the process.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstdlib>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

struct ParallelMemoryRefusal {
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (omp_in_parallel())
            return nullptr;
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* block, uint64_t size) { return omp_in_parallel() ? nullptr : std::realloc(block, size); }
    static void Release(void* block, uint64_t) { std::free(block); }
    ParallelMemoryRefusal() { memoryCallbackNotify = {&Allocate, &Reallocate, &Release}; }
    ~ParallelMemoryRefusal() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
    ParallelMemoryRefusal(const ParallelMemoryRefusal&) = delete;
    ParallelMemoryRefusal& operator=(const ParallelMemoryRefusal&) = delete;
};

}  // namespace kelvane
