#include "capi/CapiSeams.h"

#include "capi/CpDLL.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace capi {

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

// ---- the system's CAPI library ----

namespace {

// How long one wait of the library's own lasts when the descriptor extension is missing: the wake signal is
// looked at between two of them, so a stop never waits for a message that does not come.
constexpr std::chrono::milliseconds LibraryWaitSlice{50};

// A peer that has gone away makes the library's write raise SIGPIPE, which would end the program. The
// signal is held back for the duration of the call and a SIGPIPE that the call caused is taken away.
template <class F> std::uint32_t WithoutSigpipe(F&& call) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t before;
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    const std::uint32_t result = call();
    if (!wasPending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

class SystemBinding final : public CapiBinding {
public:
    int State() override { return TheCapiLibrary().State(); }

    void Load() override { TheCapiLibrary().Load(); }

    std::string StateText(int state) override { return TheCapiLibrary().StateText(state); }

    std::uint32_t Register(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnection,
                           std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
                           std::uint32_t* applId) override {
        return WithoutSigpipe([&] {
            return TheCapiLibrary().Register(messageBufferSize, maxLogicalConnection, maxBDataBlocks,
                                             maxBDataLen, applId);
        });
    }

    std::uint32_t Release(std::uint32_t applId) override { return TheCapiLibrary().Release(applId); }

    std::uint32_t PutMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return WithoutSigpipe([&] { return TheCapiLibrary().PutMessage(applId, message); });
    }

    std::uint32_t GetMessage(std::uint32_t applId, std::uint8_t** message, std::size_t* available) override {
        return TheCapiLibrary().GetMessage(applId, message, available);
    }

    std::uint32_t WaitForSignal(std::uint32_t applId, const WakeSignal& wake) override {
        CapiLibrary& library = TheCapiLibrary();
        if (!library.IsBound(CapiLibrary::OpFileno)) {
            // Without the extension the library's own wait is used, in short slices.
            for (;;) {
                if (wake.Signalled())
                    return CapiWaitWoken;
                const std::uint32_t r = library.WaitForSignal(applId, LibraryWaitSlice);
                if (r != 0x1104) // anything but "nothing came yet"
                    return r;
            }
        }
        const int fd = library.Fileno(applId);
        if (fd < 0)
            return 0x1101; // illegal application number
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return 0x1108; // OS resource error
            }
            if (p[1].revents != 0 || wake.Signalled())
                return CapiWaitWoken;
            if (p[0].revents & POLLNVAL)
                return 0x1101;
            // Readable, or the connection has ended: the get tells which.
            return 0;
        }
    }
};

} // namespace

std::shared_ptr<CapiBinding> SystemCapiBinding() {
    static std::shared_ptr<CapiBinding> binding = std::make_shared<SystemBinding>();
    return binding;
}

} // namespace capi
