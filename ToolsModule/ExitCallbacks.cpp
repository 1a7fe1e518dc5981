// The exit-callback table and the two shut-down phases that run it.
//
// Callbacks may register or unregister callbacks while a phase runs. No lock is
// held across a call (a callback takes the locks of its own registry), and
// each phase remembers what it has run, so a change to the table can neither
// make a callback run twice nor make the walk skip another one.
#include "ToolsModule/ExitCallbacks.h"

#include <algorithm>
#include <vector>

namespace kelvane {

namespace {

// Registration order is kept, so that the first phase runs its callbacks in a
// reproducible order.
struct ExitCallbackTable {
    KELVANE_DECLARE_XALLOC
    std::vector<ExitCallbackInfo> entries;

    std::vector<ExitCallbackInfo>::iterator find(ExitCallback callback) {
        return std::find_if(entries.begin(), entries.end(),
                            [callback](const ExitCallbackInfo& entry) { return entry.callback == callback; });
    }
};

ExitCallbackTable* exitCallbacks = nullptr;  // guarded by applicationThreadLock

using CallbackList = std::vector<ExitCallback>;

bool contains(const CallbackList& list, ExitCallback callback) {
    return std::find(list.begin(), list.end(), callback) != list.end();
}

bool isRegistered(ExitCallback callback) {
    CXSingleLock lock(&applicationThreadLock, true);
    return exitCallbacks && exitCallbacks->find(callback) != exitCallbacks->entries.end();
}

// The registered entries that have not run yet in this phase.
std::vector<ExitCallbackInfo> pendingEntries(const CallbackList& ran) {
    CXSingleLock lock(&applicationThreadLock, true);
    std::vector<ExitCallbackInfo> pending;
    if (exitCallbacks)
        for (const ExitCallbackInfo& entry : exitCallbacks->entries)
            if (!contains(ran, entry.callback))
                pending.push_back(entry);
    return pending;
}

}  // namespace

CXCriticalSection applicationThreadLock;

void AddApplicationExitCallback(ExitCallback callback, uint32_t order) {
    if (!callback)
        return;
    CXSingleLock lock(&applicationThreadLock, true);
    if (!exitCallbacks)
        exitCallbacks = new ExitCallbackTable;
    if (exitCallbacks->find(callback) == exitCallbacks->entries.end())
        exitCallbacks->entries.push_back({callback, order});
}

bool RemoveApplicationExitCallback(ExitCallback callback) {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!exitCallbacks)
        return false;
    auto found = exitCallbacks->find(callback);
    if (found == exitCallbacks->entries.end())
        return false;
    exitCallbacks->entries.erase(found);
    return true;
}

void TakeApplicationExitCallbacks(bool (*predicate)(const ExitCallbackInfo& entry, void* context), void* context,
                                  CXArray<ExitCallbackInfo>& taken) {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!exitCallbacks || !predicate)
        return;
    std::vector<ExitCallbackInfo>& entries = exitCallbacks->entries;
    auto kept = std::stable_partition(entries.begin(), entries.end(), [&](const ExitCallbackInfo& entry) {
        return !predicate(entry, context);
    });
    for (auto it = kept; it != entries.end(); ++it)
        taken.Add(*it);
    entries.erase(kept, entries.end());
}

int CompareExitOrder(const ExitCallbackInfo* first, const ExitCallbackInfo* second) {
    return first->order < second->order ? -1 : 1;
}

void RunModuleExitCallbacks() {
    CallbackList ran;
    for (;;) {
        std::vector<ExitCallbackInfo> pending = pendingEntries(ran);
        auto next = std::find_if(pending.begin(), pending.end(), [](const ExitCallbackInfo& entry) {
            return entry.order == kExitBeforeModulesFreed;
        });
        if (next == pending.end())
            return;
        ran.push_back(next->callback);
        next->callback();
        // Unregistered after the call, so that the callback registering itself
        // again while it runs changes nothing. A callback that moved itself to
        // another order keeps that registration.
        CXSingleLock lock(&applicationThreadLock, true);
        if (!exitCallbacks)
            continue;
        auto entry = exitCallbacks->find(next->callback);
        if (entry != exitCallbacks->entries.end() && entry->order == kExitBeforeModulesFreed)
            exitCallbacks->entries.erase(entry);
    }
}

void RunApplicationExitCallbacks() {
    CallbackList ran;
    for (;;) {
        std::vector<ExitCallbackInfo> batch = pendingEntries(ran);
        if (batch.empty())
            return;
        std::stable_sort(batch.begin(), batch.end(), [](const ExitCallbackInfo& a, const ExitCallbackInfo& b) {
            return CompareExitOrder(&a, &b) < 0;
        });
        for (const ExitCallbackInfo& entry : batch) {
            // An earlier callback of the batch may have unregistered this one.
            if (contains(ran, entry.callback) || !isRegistered(entry.callback))
                continue;
            ran.push_back(entry.callback);
            entry.callback();
        }
    }
}

void FreeApplicationExitCallbacks() {
    CXSingleLock lock(&applicationThreadLock, true);
    delete exitCallbacks;
    exitCallbacks = nullptr;
}

}  // namespace kelvane
