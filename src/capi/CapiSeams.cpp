#include "capi/CapiSeams.h"

#include "capi/CpDLL.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace capi {

// ---- the system's CAPI library ----

namespace {

// How long one wait of the library's own lasts when the descriptor extension is missing: the wake signal is
// looked at between two of them, so a stop never waits for a message that does not come.
constexpr std::chrono::milliseconds LibraryWaitSlice{50};

// libcapi20 reads a frame of its remote link into a buffer of 4096 octets (length word included) and, once it
// has begun one, reads on until the whole frame is there, however long that takes.
constexpr long LargestLibraryFrame = 4096;

// The info the pump gets for a link that has been cut: the same as for a link that has ended.
constexpr std::uint32_t LinkCutInfo = 0x1104;

// Receive buffer of the library's remote link. The pump lets the library read a frame only once all of it
// has arrived, so the kernel must always have room for the rest of a frame beside the segment that holds its
// start, however large that segment is (on loopback up to 64 KiB, charged at about twice that), also while
// a burst of frames waits behind it. The kernel's own sizing only grows with what the program reads, and in
// a burst it could stop with a frame's start in the buffer and no room for its end: the link stood still
// until the frame's time limit cut it.
constexpr int LinkReceiveBuffer = 256 * 1024;

// How long a registration whose connection was ended under the library may take to give up.
constexpr std::chrono::milliseconds RegistrationCutGrace{1000};

// The descriptor a thread of this process is blocked reading from, or -1 (not in a read, or not known).
int BlockedReadOf(pid_t task) {
    if (task <= 0)
        return -1;
    std::ifstream in("/proc/self/task/" + std::to_string(task) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first))
        return -1;
    if (number != SYS_read && number != SYS_recvfrom && number != SYS_recvmsg)
        return -1;
    try {
        const long fd = std::stol(first, nullptr, 16);
        return fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    } catch (...) {
        return -1;
    }
}

bool IsStreamSocket(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// Registrations given up on a box that did not answer, whose threads still wait in the library; while this
// many wait, a new attempt fails at once instead of leaving one more behind.
constexpr std::size_t MaxAbandonedRegistrations = 4;

// A frame begun this long ago and not finished makes the link count as stalled for a new activation.
constexpr std::chrono::milliseconds StallGrace{500};

// What the remote link holds at the moment.
enum class Pending { Frame, Part, Bad, Other };

// Looks at the start of the library's remote link without taking anything from it: a complete frame, part of
// one (*need: the octets the whole frame takes), a frame the library could not hold, or anything else (not a
// stream, the end of the link, an error: the library's get tells the pump).
Pending PendingOnLink(int fd, int* need) {
    std::uint8_t length[2];
    const ssize_t n = ::recv(fd, length, sizeof length, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return Pending::Other;
    if (n == 1) {
        *need = 2;
        return Pending::Part;
    }
    const long frame = length[0] << 8 | length[1];
    if (frame < 2 || frame > LargestLibraryFrame)
        return Pending::Bad;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0)
        return Pending::Other;
    if (queued >= frame)
        return Pending::Frame;
    *need = static_cast<int>(frame);
    return Pending::Part;
}

void SetIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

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

    // libcapi20 sends a remote box the registration and waits for its answer without a limit, and a box
    // that takes the connection and never answers would hold the main thread for good. The registration
    // runs on a thread of its own and is given up after the limit: its connection is ended, so that the
    // library stops waiting. A thread that cannot be freed so stays with the library until the box answers
    // or closes, and an application registered that late is released again.
    std::uint32_t Register(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnection,
                           std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
                           std::uint32_t* applId) override {
        if (applId == nullptr)
            return CapiNotInstalledInfo;
        m_abandoned.erase(std::remove_if(m_abandoned.begin(), m_abandoned.end(),
                                         [](const std::shared_ptr<Registration>& r) { return r->Done(); }),
                          m_abandoned.end());
        // Each attempt on a box that does not answer leaves one behind; a few are enough to go on trying.
        if (m_abandoned.size() >= MaxAbandonedRegistrations)
            return CapiNotInstalledInfo;
        auto registration = std::make_shared<Registration>();
        std::thread([registration, messageBufferSize, maxLogicalConnection, maxBDataBlocks, maxBDataLen] {
            registration->task.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            std::uint32_t id = 0;
            const std::uint32_t r = WithoutSigpipe([&] {
                return TheCapiLibrary().Register(messageBufferSize, maxLogicalConnection, maxBDataBlocks,
                                                 maxBDataLen, &id);
            });
            registration->Finish(r, id);
        }).detach();
        std::uint32_t id = 0;
        bool cut = false;
        const std::optional<std::uint32_t> r = registration->Await(m_registerLimit, id, [&] {
            // The library waits for the answer in a read on the registration's connection: ending that
            // connection ends the wait, and the library gives the registration up as for a box that closed.
            const int fd = BlockedReadOf(registration->task.load());
            cut = fd >= 0 && IsStreamSocket(fd) && BlockedReadOf(registration->task.load()) == fd &&
                  ::shutdown(fd, SHUT_RDWR) == 0;
        });
        if (!r) {
            m_abandoned.push_back(registration);
            TheCapiLibrary().KeepLoaded();
            return CapiNotInstalledInfo;
        }
        if (*r == 0) {
            *applId = id;
            return 0;
        }
        // Whatever the library says about a connection ended under it: the box did not answer.
        return cut ? CapiNotInstalledInfo : *r;
    }

    void LimitRegistration(std::chrono::milliseconds limit) override { m_registerLimit = limit; }

    std::uint32_t Release(std::uint32_t applId) override {
        const std::uint32_t r = TheCapiLibrary().Release(applId);
        std::lock_guard lock(m_mutex);
        m_links.erase(applId);
        return r;
    }

    std::uint32_t PutMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return WithoutSigpipe([&] { return TheCapiLibrary().PutMessage(applId, message); });
    }

    std::uint32_t GetMessage(std::uint32_t applId, std::uint8_t** message, std::size_t* available,
                             std::size_t* received) override {
        return TheCapiLibrary().GetMessage(applId, message, available, received);
    }

    void WatchLink(std::uint32_t applId, const CapiLinkWatch& watch) override {
        auto link = LinkOf(applId);
        link->watch = watch;
        const int fd = TheCapiLibrary().Fileno(applId);
        int type = 0;
        socklen_t size = sizeof type;
        if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
            return; // a local adapter: nothing to keep alive
        const int idle = static_cast<int>(std::max<long long>(1, watch.Idle.count()));
        const int interval = static_cast<int>(std::max<long long>(1, watch.Interval.count()));
        const int count = std::max(1, watch.Count);
        SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, LinkReceiveBuffer);
        SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
        SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
        SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
        // Probes are not sent while data waits for its acknowledgement; this ends a dead link then too (and
        // a write that waits for room in the send buffer of one).
        SetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, (idle + interval * count) * 1000);
    }

    bool LinkStalled(std::uint32_t applId) override {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_links.find(applId);
            if (it == m_links.end())
                return false;
            link = it->second;
        }
        if (link->cut.load())
            return true;
        const std::int64_t since = link->frameSince.load();
        return since != 0 && Now() - since >= std::chrono::nanoseconds(StallGrace).count();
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
        const std::shared_ptr<Link> link = LinkOf(applId);
        if (link->cut.load())
            return LinkCutInfo;
        // The pump hands the library's get a frame only once the whole frame is there: the get would wait
        // inside the library for the rest of a frame for good, where neither a stop nor a time limit can
        // reach it.
        int lowWater = 1;
        const auto result = [&](std::uint32_t r) {
            if (lowWater != 1)
                SetIntOption(fd, SOL_SOCKET, SO_RCVLOWAT, 1);
            if (r != CapiWaitWoken)
                link->frameSince.store(0);
            return r;
        };
        for (;;) {
            int timeout = -1;
            if (const std::int64_t since = link->frameSince.load(); since != 0) {
                const std::int64_t limit = std::chrono::nanoseconds(link->watch.FrameTimeout).count();
                timeout = static_cast<int>(std::max<std::int64_t>(0, (since + limit - Now()) / 1000000 + 1));
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
            const int r = ::poll(p, 2, timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return result(0x1108); // OS resource error
            }
            if (p[1].revents != 0 || wake.Signalled())
                return result(CapiWaitWoken);
            if (p[0].revents & POLLNVAL)
                return result(0x1101);
            if (r == 0)
                return result(Cut(*link, fd)); // the rest of the frame never came
            int need = 0;
            switch (PendingOnLink(fd, &need)) {
            case Pending::Frame:
            case Pending::Other:
                return result(0); // a whole frame, or the end of the link: the get tells which
            case Pending::Bad:
                return result(Cut(*link, fd));
            case Pending::Part:
                if (p[0].revents & (POLLERR | POLLHUP))
                    return result(Cut(*link, fd)); // nothing more can come
                if (link->frameSince.load() == 0)
                    link->frameSince.store(Now());
                if (need != lowWater) {
                    // Wake up only once the rest is there.
                    lowWater = need;
                    SetIntOption(fd, SOL_SOCKET, SO_RCVLOWAT, lowWater);
                }
                break;
            }
        }
    }

private:
    // One registration on its own thread; the main thread waits for it or gives it up.
    class Registration {
    public:
        void Finish(std::uint32_t result, std::uint32_t applId) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_abandoned || result != 0) {
                    m_result = result;
                    m_applId = applId;
                    m_done = true;
                    m_changed.notify_all();
                    return;
                }
            }
            // Nobody takes an application that came too late: the box must not keep it.
            TheCapiLibrary().Release(applId);
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        // The result. When none came within limit, cut is called and the result waited for a little
        // longer; nothing when it still does not come (the registration is then given up).
        std::optional<std::uint32_t> Await(std::chrono::milliseconds limit, std::uint32_t& applId,
                                           const std::function<void()>& cut) {
            std::unique_lock lock(m_mutex);
            bool done = m_changed.wait_for(lock, limit, [this] { return m_done; });
            if (!done) {
                lock.unlock();
                cut();
                lock.lock();
                done = m_changed.wait_for(lock, RegistrationCutGrace, [this] { return m_done; });
            }
            if (!done) {
                m_abandoned = true;
                return std::nullopt;
            }
            applId = m_applId;
            return m_result;
        }
        bool Done() {
            std::lock_guard lock(m_mutex);
            return m_done;
        }

        // The thread that registers (0 until it runs).
        std::atomic<pid_t> task{0};

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_done = false;
        bool m_abandoned = false;
        std::uint32_t m_result = 0;
        std::uint32_t m_applId = 0;
    };

    struct Link {
        CapiLinkWatch watch;                     // main thread, before the pump reads it
        std::atomic<std::int64_t> frameSince{0}; // steady clock, ns; 0: no frame begun
        std::atomic<bool> cut{false};
    };

    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::shared_ptr<Link> LinkOf(std::uint32_t applId) {
        std::lock_guard lock(m_mutex);
        auto& link = m_links[applId];
        if (!link)
            link = std::make_shared<Link>();
        return link;
    }

    // Ends a link on which nothing usable can arrive any more, so that the library's next read and write end
    // at once; the pump then reports the link lost.
    static std::uint32_t Cut(Link& link, int fd) {
        link.cut.store(true);
        ::shutdown(fd, SHUT_RDWR);
        return LinkCutInfo;
    }

    std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<Link>> m_links;
    // Main thread only.
    std::chrono::milliseconds m_registerLimit{CapiLinkWatch{}.RegisterTimeout};
    std::vector<std::shared_ptr<Registration>> m_abandoned;
};

} // namespace

std::shared_ptr<CapiBinding> SystemCapiBinding() {
    static std::shared_ptr<CapiBinding> binding = std::make_shared<SystemBinding>();
    return binding;
}

} // namespace capi
