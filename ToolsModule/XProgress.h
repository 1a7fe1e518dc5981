// Progress reporting of long operations: one process-wide stack of host
// callbacks. The host pushes a callback before an operation and pops it
// afterwards; the operation, on whatever thread runs it, calls the callback
// on top with a progress record and a flag word saying what changed. The
// answer to a cancel query is remembered and read back by progressUserCancel
// and progressPopCallback. Also the rounding function NearestInt for hosts.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

// What a call reports; callers combine them (0xF opens an operation with all
// four texts and numbers, 0x12 reports a position and asks for cancel).
enum ProgressFlags : uint32_t {
    kProgressTitle = 0x1,        // title set
    kProgressPosition = 0x2,     // position changed
    kProgressRange = 0x4,        // range set
    kProgressText = 0x8,         // status text set
    kProgressCancelQuery = 0x10, // the answer is remembered as the cancel state
    kProgressEnd = 0x20,         // end of the operation
};

// The progress record of one operation. Destroying it reports the end of
// the operation (kProgressEnd) to the callback on top.
struct KELVANE_API ProcessProgressInfo {
    ProcessProgressInfo() = default;
    ~ProcessProgressInfo();
    ProcessProgressInfo(const ProcessProgressInfo&) = delete;
    ProcessProgressInfo& operator=(const ProcessProgressInfo&) = delete;

    CXTString<char> title;
    CXTString<char> text;  // status text
    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 100;
    uint32_t position = 0;
    uint32_t reserved = 0;
};

// A host callback: (flags, record, user pointer) -> answer; a true answer to
// a cancel query asks the operation to stop. Called from worker threads too.
using ProgressCallback = bool (*)(uint32_t flags, const ProcessProgressInfo& info, void* user);

// One stack entry.
struct ProcessStackInfo {
    ProgressCallback callback = nullptr;
    void* user = nullptr;
    bool cancelled = false;
    // Tells this push apart from a later one at the same depth, so that an
    // answer arriving after a pop lands nowhere.
    uint64_t pushSerial = 0;
    // Cancel queries this entry answered true since it was pushed.
    uint64_t cancelAnswers = 0;
};

KELVANE_API void progressPushCallback(ProgressCallback callback, void* user);
// False on an empty stack; otherwise removes the top and returns whether it
// was cancelled.
KELVANE_API bool progressPopCallback();
// The top callback and its user pointer; null and null on an empty stack.
KELVANE_API ProgressCallback progressGetCallback(void** user);
// Calls the top callback (outside the stack's lock, so callbacks may push,
// pop or report themselves). False on an empty stack. With
// kProgressCancelQuery the answer becomes the cancel state of the entry that
// was called.
KELVANE_API bool progressCallCallback(uint32_t flags, const ProcessProgressInfo& info);
// The top entry's cancel state; an empty stack throws CXInvalidArgException.
KELVANE_API bool progressUserCancel();
// How many cancel queries the top entry answered true, and its push serial
// into *pushSerial when not null; 0 and 0 on an empty stack. Two readings
// with the same serial and different counts tell an operation that a cancel
// came between them, whatever later queries answered.
KELVANE_API uint64_t progressCancelAnswers(uint64_t* pushSerial);

// The nearest integer; exactly half-way goes down (2.5 gives 2, -2.5 gives -3).
// Out of range saturates, NaN gives 0.
KELVANE_API int NearestInt(float x);

}  // namespace kelvane
