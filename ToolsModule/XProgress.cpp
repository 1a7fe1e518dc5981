// The progress callback stack. The stack is locked so that the host may push
// and pop while workers report; callbacks run outside the lock.
#include "ToolsModule/XProgress.h"

#include <climits>
#include <cmath>

#include "ToolsModule/XException.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

namespace {

// Keeps one stack of progress callbacks for the process and sends each report to the entry pushed
// last. A report copies that entry under the lock, calls it with the lock released, then locks
// again to store the answer to a cancel query. The stored answer is what a pop or a cancel check
// reads, so it belongs to the stack entry and not to the operation. Because the stack may change
// during the call, an entry is recognised by index and push serial together.
CXCriticalSection progressLock;
// Constructed at library load, destroyed at unload; the top is the last element.
CXArray<ProcessStackInfo> callbacks;
uint64_t lastPushSerial = 0;  // under progressLock

}  // namespace

// The body runs before the members are destroyed, so the callback can still read the texts and
// numbers.
ProcessProgressInfo::~ProcessProgressInfo() { progressCallCallback(kProgressEnd, *this); }

void progressPushCallback(ProgressCallback callback, void* user) {
    CXSingleLock lock(&progressLock, true);
    ProcessStackInfo entry;
    entry.callback = callback;
    entry.user = user;
    // Counts from 1 and is not lowered by a pop, so serial 0 is left to mean an empty stack.
    entry.pushSerial = ++lastPushSerial;
    callbacks.Add(entry);
}

bool progressPopCallback() {
    CXSingleLock lock(&progressLock, true);
    int const size = callbacks.GetSize();
    if (size == 0)
        return false;
    bool const cancelled = callbacks[size - 1].cancelled;
    callbacks.SetSize(size - 1);
    return cancelled;
}

ProgressCallback progressGetCallback(void** user) {
    CXSingleLock lock(&progressLock, true);
    int const size = callbacks.GetSize();
    ProcessStackInfo const top = size ? callbacks[size - 1] : ProcessStackInfo();
    if (user)
        *user = top.user;
    return top.callback;
}

bool progressCallCallback(uint32_t flags, const ProcessProgressInfo& info) {
    ProcessStackInfo top;
    int index = 0;
    {
        CXSingleLock lock(&progressLock, true);
        index = callbacks.GetSize() - 1;
        if (index < 0)
            return false;
        top = callbacks[index];
    }
    // A null callback answers false.
    bool const answer = top.callback && top.callback(flags, info, top.user);
    if (flags & kProgressCancelQuery) {
        CXSingleLock lock(&progressLock, true);
        if (index < callbacks.GetSize() && callbacks[index].pushSerial == top.pushSerial) {
            // A later false clears the state, while the count below keeps the earlier true.
            callbacks[index].cancelled = answer;
            if (answer)
                ++callbacks[index].cancelAnswers;
        }
    }
    return answer;
}

bool progressUserCancel() {
    CXSingleLock lock(&progressLock, true);
    return callbacks[callbacks.GetSize() - 1].cancelled;
}

uint64_t progressCancelAnswers(uint64_t* pushSerial) {
    CXSingleLock lock(&progressLock, true);
    int const size = callbacks.GetSize();
    ProcessStackInfo const top = size ? callbacks[size - 1] : ProcessStackInfo();
    if (pushSerial)
        *pushSerial = top.pushSerial;
    return top.cancelAnswers;
}

int NearestInt(float x) {
    if (std::isnan(x))
        return 0;
    // Worked in double because float would lose the half: 8388609 - 0.5 rounds to 8388608 there.
    double const rounded = std::ceil(static_cast<double>(x) - 0.5);
    // Clamped before the cast, which is undefined for values outside int.
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(rounded);
}

}  // namespace kelvane
