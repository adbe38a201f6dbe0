#include "linesim/eventloop.h"

#include <cerrno>
#include <poll.h>
#include <vector>

namespace linesim {

void EventLoop::watch(int fd, short events, FdCallback callback) {
    m_watches[fd] = Watch{events, ++m_generation, std::move(callback)};
}

void EventLoop::setEvents(int fd, short events) {
    auto it = m_watches.find(fd);
    if (it != m_watches.end())
        it->second.events = events;
}

void EventLoop::unwatch(int fd) {
    m_watches.erase(fd);
}

TimerId EventLoop::startTimer(std::chrono::milliseconds delay, std::function<void()> callback) {
    const TimerId id = m_nextTimer++;
    const Clock::time_point due = Clock::now() + delay;
    m_timers.emplace(std::make_pair(due, id), std::move(callback));
    m_timerDue.emplace(id, due);
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    auto it = m_timerDue.find(id);
    if (it == m_timerDue.end())
        return;
    m_timers.erase(std::make_pair(it->second, id));
    m_timerDue.erase(it);
}

void EventLoop::run() {
    m_stopped = false;
    while (!m_stopped)
        runOnce(std::chrono::milliseconds(1000));
}

void EventLoop::runDueTimers() {
    // One at a time: a callback may start or cancel other timers.
    while (!m_timers.empty() && !m_stopped) {
        auto it = m_timers.begin();
        if (it->first.first > Clock::now())
            break;
        auto callback = std::move(it->second);
        m_timerDue.erase(it->first.second);
        m_timers.erase(it);
        callback();
    }
}

void EventLoop::runOnce(std::chrono::milliseconds maxWait) {
    runDueTimers();
    if (m_stopped)
        return;
    auto wait = maxWait;
    if (!m_timers.empty()) {
        const auto untilTimer =
            std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first.first - Clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, untilTimer));
    }
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> generations;
    fds.reserve(m_watches.size());
    for (const auto& [fd, w] : m_watches) {
        fds.push_back(pollfd{fd, w.events, 0});
        generations.push_back(w.generation);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready > 0) {
        for (std::size_t i = 0; i < fds.size() && !m_stopped; ++i) {
            if (fds[i].revents == 0)
                continue;
            // The watch may have gone, or the descriptor may have been reused, during this round.
            auto it = m_watches.find(fds[i].fd);
            if (it == m_watches.end() || it->second.generation != generations[i])
                continue;
            auto callback = it->second.callback; // the callback may unwatch itself
            callback(fds[i].revents);
        }
    }
    runDueTimers();
}

} // namespace linesim
