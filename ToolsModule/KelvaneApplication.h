// Start-up and shut-down of the core library. The host (or the sync bridge on
// its behalf) calls InitKelvaneApplication once before anything else and
// CloseKelvaneApplication once at the end; shut-down undoes start-up in a
// fixed order and runs the exit callbacks the registries registered.
#pragma once

#include <atomic>
#include <cstdint>

#include "ToolsModule/XExport.h"

namespace kelvane {

// The flag word of both entry points; other bits are ignored.
enum KelvaneApplicationFlags : uint32_t {
    kAppFileTypes = 0x01,  // register / unregister the built-in file types
    kAppSignals = 0x02,    // install / restore the fault-signal handlers
    kAppRelease = 0x10,    // at shut-down: free the callback table, thread registry, paths, runtime classes
    kAppPlugins = 0x20,    // load / free the 3D format plug-in modules of the application folder
    kAppAll = 0xFFFFFFFF,
};

// Id of the thread that started the library (CXThread::GetCurrentThreadID);
// 0 before start-up. The log indents every thread's text like this thread's.
extern KELVANE_API std::atomic<uint64_t> mainThreadID;

// Both strings may be null. A second call without a close does nothing.
KELVANE_API void InitKelvaneApplication(const char* applicationPath, uint32_t flags, const char* logFile);
// Does nothing unless started. Takes no lock: nothing else may run meanwhile.
KELVANE_API void CloseKelvaneApplication(uint32_t flags);
// Whether the library is started (between InitKelvaneApplication and CloseKelvaneApplication).
KELVANE_API bool KelvaneApplicationStarted();

typedef void (*KelvaneSignalFunction)(int signal);
// With a handler: installs it for SIGSEGV, SIGFPE and SIGILL, keeping the
// dispositions in force before. With null: restores those dispositions.
KELVANE_API void SetSignalHandler(KelvaneSignalFunction handler);
// Writes the signal's name to the log, restores the disposition in force
// before the library's and raises the signal again. Throwing from a signal
// handler is not sound here, so a fault ends the way it would without the
// library, with its name in the log.
KELVANE_API void KelvaneSignalHandler(int signal);

}  // namespace kelvane
