// A host's progress callback for the scene optimizer's runs that answers
// true to every cancel query once the run's threads asked n times, as a host
// whose cancel button was pressed does, and checks what it is told on the way: each run's start
// first, its end last and nothing after it, positions within their ranges,
// and never two threads inside at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace kelvane {
namespace mesh_testing {

class CancellingHost {
public:
    // from: the first cancel query from the run's threads that is answered
    // true, with every query after it (0: none is).
    explicit CancellingHost(int from) : m_from(from) {}

    // Installs the host on an optimizer; callBack makes each answered cancel
    // call into the optimizer's progress operations before it returns, as a
    // host updating its panel does.
    void Attach(CSceneOptimizer& optimizer, bool callBack = false) {
        m_optimizer = &optimizer;
        m_callBack = callBack;
        optimizer.SetProgressCallback(&CancellingHost::Callback, this);
    }

    // Whether a cancel query was answered true.
    bool Answered() const { return m_answered.load(); }

    // The events came in runs: each opens with 18 and closes with 34, nothing
    // comes outside a run, positions never go beyond their ranges and one
    // thread at a time is inside. Returns the number of runs.
    int ExpectOrderlyRuns(char const* what) const {
        std::lock_guard<std::mutex> hold(m_mutex);
        int runs = 0;
        bool inside = false;
        for (size_t i = 0; i < m_events.size(); ++i) {
            unsigned int const event = m_events[i];
            if (event == kEventRunStart) {
                EXPECT_FALSE(inside) << what << ": a run starts inside a run, event " << i;
                inside = true;
                ++runs;
            } else {
                EXPECT_TRUE(inside) << what << ": event " << event << " outside a run, event " << i;
                if (event == kEventRunEnd)
                    inside = false;
            }
        }
        EXPECT_FALSE(inside) << what << ": the last run did not end";
        EXPECT_EQ(m_beyondRange, 0) << what << ": events with a position beyond its range, first " << m_firstBeyond;
        EXPECT_FALSE(m_overlapped.load()) << what;
        return runs;
    }

    void ExpectOneOrderlyRun(char const* what) const { EXPECT_EQ(ExpectOrderlyRuns(what), 1) << what; }

private:
    static bool Callback(unsigned int event, QuennerProgressInfo const& info, void* user) {
        auto* self = static_cast<CancellingHost*>(user);
        // A call made from inside the callback comes back in on the same thread.
        thread_local int depth = 0;
        if (depth++ == 0 && self->m_inside.fetch_add(1) != 0)
            self->m_overlapped = true;
        {
            std::lock_guard<std::mutex> hold(self->m_mutex);
            self->m_events.push_back(event);
            bool const beyond =
                info.m_pos.load() > info.m_rangeStart + info.m_range || info.m_meshPos > info.m_meshRange;
            if (beyond && self->m_beyondRange++ == 0)
                self->m_firstBeyond = "event " + std::to_string(event) + " at " + std::to_string(info.m_pos.load()) +
                                      " of " + std::to_string(info.m_range) + ", object " +
                                      std::to_string(info.m_meshPos) + " of " + std::to_string(info.m_meshRange);
        }
        bool answer = false;
        // Only the queries from the run's own threads count: the calling
        // thread's polls come with time, and their answer is not acted on.
        if (event == kEventCancelQuery && self->m_from > 0 && std::this_thread::get_id() != self->m_caller)
            ++self->m_queries;
        if (event == kEventCancelQuery && self->m_from > 0 && self->m_queries >= self->m_from) {
            answer = true;
            self->m_answered = true;
            if (self->m_callBack && depth == 1) {
                self->m_optimizer->AddProgressPos(0);
                self->m_optimizer->SetProgressStatus("cancelling");
                self->m_optimizer->CheckCancelButton();
            }
        }
        if (--depth == 0)
            self->m_inside.fetch_sub(1);
        return answer;
    }

    int const m_from;
    std::thread::id const m_caller = std::this_thread::get_id();
    CSceneOptimizer* m_optimizer = nullptr;
    bool m_callBack = false;
    std::atomic<int> m_queries{0};
    std::atomic<bool> m_answered{false};
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_overlapped{false};
    mutable std::mutex m_mutex;
    std::vector<unsigned int> m_events;
    int m_beyondRange = 0;
    std::string m_firstBeyond;
};

}  // namespace mesh_testing
}  // namespace kelvane
