// The thread registry: per-thread cancel and silent marks, inherited through
// a child-to-parent map, so that any thread can ask cheaply, without knowing
// who started it, whether its operation must stop or stay silent; and the
// thread count of every parallel loop.
//
// The functions are plain C functions so that hosts and plug-ins written in
// other languages can call them. A thread id of 0 means the calling thread;
// ids are those of CXThread::GetCurrentThreadID.
#pragma once

#include <atomic>
#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"

extern "C" {

// Records parent as child's parent (replacing an earlier one); nothing
// when both are the same thread.
KELVANE_API void AttachThread(uint64_t child, uint64_t parent);
// Forgets child's parent.
KELVANE_API void DetachThread(uint64_t child);
// Empties children (keeping its growth setting), then appends the threads
// whose parent is parent, in the map's slot order; returns their number.
KELVANE_API uint32_t GetChildThreads(uint64_t parent, kelvane::CXArray<uint64_t, uint64_t>& children);

// Puts the thread into (true) or takes it out of (false) the cancel set.
KELVANE_API void SetCancelThread(bool cancel, uint64_t thread);
// Whether the thread or one of its ancestors is marked cancelled. Called from
// inner loops everywhere: while no thread is marked it takes no lock.
KELVANE_API bool ShouldCancelThread(uint64_t thread);
// The same pair for the silent set.
KELVANE_API void SetSilentThread(bool silent, uint64_t thread);
KELVANE_API bool IsSilentThread(uint64_t thread);

// Sets the parallel-loop thread count to n, at most omp_get_max_threads,
// 1 for n = 0; returns the count set.
KELVANE_API int32_t OMPSetMaxThreadCount(uint32_t n);
KELVANE_API int32_t OMPGetMaxThreadCount();
// Chunk of a dynamic schedule of n iterations: 1 below 24 iterations per
// thread, else n / (24 x thread count).
KELVANE_API uint32_t OMPGetScheduleChunkSize(uint32_t n);

}  // extern "C"

namespace kelvane {

// Thread count of parallel loops: omp_get_max_threads when the library
// loads; start-up sets it again, OMPSetMaxThreadCount changes it.
extern KELVANE_API std::atomic<int32_t> ompMaxThreadCount;

// Deletes the child-to-parent map and the cancel and silent sets (shut-down
// with flag 0x10); they are made again on next use.
KELVANE_API void ReleaseThreadRegistry();

}  // namespace kelvane
