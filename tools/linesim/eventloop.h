#pragma once
#include "linesim/timers.h"

#include <chrono>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace linesim {

// A single-threaded poll() loop with file descriptor watches and one-shot timers on the monotonic clock.
class EventLoop : public Timers {
public:
    using FdCallback = std::function<void(short revents)>;

    // Replaces an earlier watch of the same descriptor.
    void watch(int fd, short events, FdCallback callback);
    void setEvents(int fd, short events);
    void unwatch(int fd);

    TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancelTimer(TimerId id) override;

    // Runs until stop() is called from a callback.
    void run();
    void stop() { m_stopped = true; }
    // One round: waits at most `maxWait` (or until the next timer) and dispatches what is ready.
    void runOnce(std::chrono::milliseconds maxWait);

private:
    using Clock = std::chrono::steady_clock;
    struct Watch {
        short events = 0;
        std::uint64_t generation = 0;
        FdCallback callback;
    };
    void runDueTimers();

    std::map<int, Watch> m_watches;
    std::uint64_t m_generation = 0;
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> m_timers;
    std::unordered_map<TimerId, Clock::time_point> m_timerDue;
    TimerId m_nextTimer = 1;
    bool m_stopped = false;
};

} // namespace linesim
