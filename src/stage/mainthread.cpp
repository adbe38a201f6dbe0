#include "stage/mainthread.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace stage {

// ---- BlockingHandOver ----

BlockingHandOver::BlockingHandOver(std::shared_ptr<MainThreadPoster> poster)
    : m_poster(std::move(poster)), m_shared(std::make_shared<Shared>()) {}

bool BlockingHandOver::RunAndWait(std::function<void()> task) {
    struct Ticket {
        bool done = false;
        std::function<void()> task; // until the main thread takes it, or the worker gives up on it
    };
    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->stopped)
            return false;
        ticket->task = std::move(task);
    }
    // The posted closure holds only shared state, never the task itself: it may run (and find the stop)
    // after the worker and its owner are gone, and a poster that keeps dropped closures must not keep the
    // worker's objects alive through them.
    m_poster->Post([shared = m_shared, ticket]() {
        std::function<void()> work;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped || !ticket->task) {
                ticket->done = true;
                shared->changed.notify_all();
                return;
            }
            work = std::move(ticket->task);
            ticket->task = nullptr;
        }
        struct MarkDone {
            Shared* s;
            Ticket* t;
            ~MarkDone() {
                std::lock_guard lock(s->mutex);
                t->done = true;
                s->changed.notify_all();
            }
        } markDone{shared.get(), ticket.get()};
        work();
    });
    std::function<void()> dropped;
    std::unique_lock lock(m_shared->mutex);
    m_shared->changed.wait(lock, [&] { return ticket->done || m_shared->stopped; });
    dropped = std::move(ticket->task); // still there when the main thread never took it
    ticket->task = nullptr;
    const bool ran = ticket->done && !m_shared->stopped;
    lock.unlock();
    return ran;
}

void BlockingHandOver::Stop() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopped = true;
    m_shared->changed.notify_all();
}

bool BlockingHandOver::Stopped() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->stopped;
}

// ---- WakeSignal ----

WakeSignal::WakeSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void WakeSignal::Signal() {
    m_signalled.store(true);
    if (m_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(m_fd, &one, sizeof one);
    }
}

void WakeSignal::Drain() {
    m_signalled.store(false);
    if (m_fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(m_fd, &count, sizeof count);
    }
}

bool WakeSignal::SleepFor(std::chrono::milliseconds time) const {
    if (m_signalled.load())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return m_signalled.load();
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0 || m_signalled.load())
            return true;
        if (r < 0 && errno != EINTR)
            return m_signalled.load();
    }
}

} // namespace stage
