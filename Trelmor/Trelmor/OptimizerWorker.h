// The worker thread of an optimizer run. The run's record lives on the
// calling thread, and the worker's last step on the record is raising its
// done flag; but the thread goes on after that (it releases its registered
// exception under the process-wide exception lock and ends its thread
// object), so a run that returned on the done flag alone left a thread still
// inside the library, racing the host's exit or unloading. The thread object
// is therefore kept, and the run waits for it to report its end.
#pragma once

#include "ToolsModule/posix/XThread.h"

namespace kelvane {

class COptimizerWorker {
public:
    // Starts function(record) on its own thread, or runs it here when no
    // thread can start.
    COptimizerWorker(xThreadFunction function, void* record)
        : m_thread(CXThread::BeginThread(function, record, kThreadPriorityNormal, kThreadKeepObject, 0)) {
        if (!m_thread)
            function(record);
    }
    // Also waits, should the run leave early.
    ~COptimizerWorker() { WaitForEnd(); }
    COptimizerWorker(COptimizerWorker const&) = delete;
    COptimizerWorker& operator=(COptimizerWorker const&) = delete;

    // Returns once the thread has finished with its object; called after the
    // record's done flag, so the wait is short.
    void WaitForEnd() {
        if (!m_thread)
            return;
        while (!m_thread->IsTerminated())
            CXThread::SleepCurrentThread(1);
        delete m_thread;
        m_thread = nullptr;
    }

private:
    CXThread* m_thread;
};

}  // namespace kelvane
