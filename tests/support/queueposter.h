#pragma once
// The test thread plays the program's main thread: tasks that a worker posts queue up until the test runs
// them. Header only, without Qt.
#include "stage/mainthread.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace testsupport {

class QueuePoster : public stage::MainThreadPoster {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DefaultWait{8000};

    void Post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
    }
    // Keeps what is queued, like a poster that cannot take tasks back: the tasks must find a stop themselves.
    void DropPending() override {}

    // Waits for one posted task and runs it; false when none came in time.
    bool RunOne(std::chrono::milliseconds timeout = DefaultWait) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, timeout, [this] { return !m_tasks.empty(); }))
                return false;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        return true;
    }
    // Waits until a task is queued, without running it.
    bool WaitForPost(std::chrono::milliseconds timeout = DefaultWait) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return !m_tasks.empty(); });
    }
    std::size_t Pending() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }
    // Runs posted tasks until done() holds; false when the time ran out first.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = DefaultWait) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            RunOne(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Runs whatever comes for the given time.
    void RunFor(std::chrono::milliseconds time) {
        const auto deadline = Clock::now() + time;
        while (Clock::now() < deadline)
            RunOne(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    // Runs what is queued right now.
    std::size_t RunPending() {
        std::size_t n = 0;
        while (Pending() > 0 && RunOne(std::chrono::milliseconds(0)))
            ++n;
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
};

} // namespace testsupport
