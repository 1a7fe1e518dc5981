// CXPairLock: holds two sections at once, taken in address order, so that two
// threads locking the same pair in opposite roles (a = b against b = a)
// cannot each hold one and wait for the other.
#pragma once

#include <functional>

#include "ToolsModule/posix/XSync.h"

namespace kelvane {

class CXPairLock {
public:
    CXPairLock(CXCriticalSection& a, CXCriticalSection& b)
        : first_(std::less<CXCriticalSection*>()(&a, &b) ? &a : &b, true),
          second_(std::less<CXCriticalSection*>()(&a, &b) ? &b : &a, true) {}

private:
    CXSingleLock first_;
    CXSingleLock second_;
};

}  // namespace kelvane
