// The guard of work that may not let an exception out: the steps of a
// parallel loop (an exception leaving an OpenMP region or a worker thread
// ends the process) and the steps whose owner must stay in charge of what
// they touch. Such steps throw only for want of memory, so whatever a step
// throws is caught, its registered exception freed, and the guard remembers
// it; once the loop is done, the calling thread raises the memory exception
// again.
//
//     COutOfMemoryGuard guard;
//     #pragma omp parallel for
//     for (int i = 0; i < n; ++i)
//         guard.Run([&] { step(i); });
//     guard.RaiseIfRanOut();
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "ToolsModule/FileIo.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class COutOfMemoryGuard {
public:
    // Runs step() on this thread; false when it threw.
    template <class STEP>
    bool Run(STEP&& step) {
        bool done = true;
        try {
            step();
        } catch (...) {
            done = false;
            m_ranOut.store(true, std::memory_order_relaxed);
        }
        XDeleteThreadException();
        return done;
    }

    // Whether a step threw. Read once the steps are over (the loop joined,
    // the worker thread ended).
    bool RanOut() const { return m_ranOut.load(); }

    // Raises the memory exception on the calling thread when a step threw.
    void RaiseIfRanOut() const {
        if (RanOut())
            xThrowMemoryException();
    }

private:
    std::atomic<bool> m_ranOut{false};
};

// Whether the exception being handled is want of memory: the system's memory
// exception or the standard library's. Call inside a catch block only.
inline bool HandlingOutOfMemory() {
    try {
        throw;
    } catch (CXMemoryException*) {
        return true;
    } catch (std::bad_alloc const&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs a step that builds something (a reader's scene). When the step
// throws, release() frees what it built; want of memory then gives true,
// its exception freed, and any other exception passes on. False when the
// step returned.
template <class STEP, class RELEASE>
bool RanOutOfMemory(STEP&& step, RELEASE&& release) {
    try {
        step();
    } catch (...) {
        release();
        if (!HandlingOutOfMemory())
            throw;
        XDeleteThreadException();
        return true;
    }
    return false;
}

// Sets the owner's code of a read or save, with its entry in the options
// when there are any. An entry refused its memory is dropped: the call still
// ends with its own code and result, where the memory exception would throw
// out of it.
inline void SetIoResult(CFileIo& owner, int32_t code, CIoOptions* options, uint32_t level) {
    if (RanOutOfMemory([&] { owner.SetIoError(code, options, level); }, [] {}))
        owner.SetIoError(code);
}

// Runs a reader's read(): what it returns (the scene, or null), or null with
// the owner's code set to kIoOutOfMemory, logged in the options, when it ran
// out of memory. release() frees what the read built whenever it throws; any
// other exception passes on after it.
template <class READ, class RELEASE>
auto ReadWithinMemory(CFileIo& owner, CIoOptions& options, READ&& read, RELEASE&& release) -> decltype(read()) {
    decltype(read()) result = nullptr;
    if (RanOutOfMemory([&] { result = read(); }, std::forward<RELEASE>(release)))
        SetIoResult(owner, kIoOutOfMemory, &options, IoLogInfo::error);
    return result;
}

}  // namespace kelvane
