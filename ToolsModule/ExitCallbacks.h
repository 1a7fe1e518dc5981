// Exit callbacks: functions that the registries of the library register when
// they are first created and that application shut-down runs, so that every
// registry is released in a known order.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

using ExitCallback = void (*)();

// Order of callbacks run before the plug-in modules are freed: code that lives
// inside a module uses it. Every other order runs after the modules and the
// file types are gone, in ascending order.
constexpr uint32_t kExitBeforeModulesFreed = 0xFFFFFFFF;

struct ExitCallbackInfo {
    ExitCallback callback;
    uint32_t order;
};

// The application lock: log, exit callbacks, application paths, thread
// registry. Usable from library load on.
extern KELVANE_API CXCriticalSection applicationThreadLock;

// Registers a callback (null is ignored). A callback already registered keeps
// its first order.
KELVANE_API void AddApplicationExitCallback(ExitCallback callback, uint32_t order);
// Unregisters a callback; false when it was not registered. A callback removed
// while shut-down runs the table is not run, unless it already has.
KELVANE_API bool RemoveApplicationExitCallback(ExitCallback callback);
// Unregisters every callback the predicate accepts and appends it to taken,
// in registration order: a plug-in module that is unloaded takes its
// callbacks along, since they could only call into unmapped code.
KELVANE_API void TakeApplicationExitCallbacks(bool (*predicate)(const ExitCallbackInfo& entry, void* context),
                                              void* context, CXArray<ExitCallbackInfo>& taken);
// Sort order of callbacks: -1 when the first order is below the second
// (unsigned), else +1. Never 0: use it as "runs before".
KELVANE_API int CompareExitOrder(const ExitCallbackInfo* first, const ExitCallbackInfo* second);

// Shut-down, first phase: runs and unregisters every callback of order
// kExitBeforeModulesFreed, including those registered while the phase runs.
KELVANE_API void RunModuleExitCallbacks();
// Shut-down, second phase: runs every remaining callback once, in ascending
// order; callbacks registered meanwhile run after those already sorted. The
// callbacks stay registered.
KELVANE_API void RunApplicationExitCallbacks();
// Frees the table; nothing stays registered.
KELVANE_API void FreeApplicationExitCallbacks();

}  // namespace kelvane
