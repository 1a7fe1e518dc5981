// Bounded polling for tests that wait on other threads or processes.
#pragma once

#include "ToolsModule/posix/XThread.h"

namespace kelvane {

// Polls (sleeping in between) until the condition holds or about 10 s passed.
template <class Condition>
bool waitUntil(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        xThreadSleepCurrentThread(5);
    }
    return condition();
}

}  // namespace kelvane
