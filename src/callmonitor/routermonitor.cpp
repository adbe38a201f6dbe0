/*
 * Runs a worker thread that holds one TCP connection to the router and passes its lines on as
 * events, statuses and debug texts. Start builds a Run and launches its Main, which connects,
 * reads until the connection ends, then retries with the waits a reconnect policy gives. Received
 * bytes go through LineAssembler, ParseLine and RingingCalls before an event is handed over. Waits
 * for sockets and lookups also poll a wake descriptor, and hand-over calls return false after a
 * stop, so the worker unwinds from wherever it is. Stop must signal both before it joins the
 * thread.
 */
#include "callmonitor/routermonitor.h"

#include "stage/reconnect.h"
#include "stage/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace callmonitor {
namespace {

using namespace std::chrono_literals;

std::string SystemText(int error) {
    return std::strerror(error);
}

// A name lookup cannot be interrupted, and a stop must not wait for one (a router name on a dead DNS server
// takes many seconds). So the lookup runs on a thread of its own that owns nothing but this shared state; a
// stop simply stops waiting for it, and the last of the two to let go frees it.
struct Lookup {
    // Guards the results below: Resolve fills them under this lock and Connect copies them out
    // under it.
    std::mutex mutex;
    bool done = false;
    std::string error; // empty when addresses were found
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // readable once done

    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (fd >= 0)
            ::close(fd);
    }
};

// getaddrinfo runs before the lock is taken, since it may block for long. Afterwards the lookup
// holds either an error text or at least one address, never neither.
void Resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always a decimal port such as "1012", so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // For EAI_SYSTEM the real cause is in errno, which later calls could overwrite.
    const int savedErrno = errno;
    std::lock_guard lock(lookup->mutex);
    if (rc != 0) {
        lookup->error = rc == EAI_SYSTEM ? SystemText(savedErrno) : ::gai_strerror(rc);
    } else {
        for (const addrinfo* a = list; a; a = a->ai_next) {
            // Keeps the memcpy below within the storage.
            if (a->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            sockaddr_storage storage{};
            std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
            lookup->addresses.push_back(storage);
            lookup->lengths.push_back(a->ai_addrlen);
        }
        ::freeaddrinfo(list);
        // Without this an empty result would reach Connect as a failure with no reason to report.
        if (lookup->addresses.empty())
            lookup->error = ::gai_strerror(EAI_NONAME);
    }
    lookup->done = true;
    const std::uint64_t one = 1;
    // Wakes the poll in Connect. The lock is still held here, so Connect gets at the results only
    // after this function has let go of it. The caller's shared_ptr keeps the descriptor open even
    // if Connect has already given up.
    [[maybe_unused]] ssize_t r = ::write(lookup->fd, &one, sizeof one);
}

void SetKeepAlive(int fd, std::chrono::seconds total) {
    const KeepAliveTimes t = KeepAliveFor(total);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.idle, sizeof t.idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.interval, sizeof t.interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.count, sizeof t.count);
}

// getaddrinfo wants a bare IPv6 address, so "[::1]" becomes "::1"; other hosts pass unchanged.
std::string HostForLookup(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

// Half of the time idle, the rest for up to three probes: the router never sends on a quiet line, so only the
// probes tell a silent drop from a quiet evening.
KeepAliveTimes KeepAliveFor(std::chrono::seconds total) {
    // 60 s gives idle 30 and three probes 10 s apart. 5 s gives idle 2 and three probes 1 s apart.
    // At 1 s or less, every value is 1.
    const int seconds = static_cast<int>(std::clamp<long long>(total.count(), 1, 24 * 3600));
    const int idle = std::max(1, seconds / 2);
    const int rest = std::max(1, seconds - idle);
    const int count = std::min(3, rest);
    return {idle, std::max(1, rest / count), count};
}

// All state of one Start, built anew each time, so a stopped wake signal or hand-over is never
// reused. The worker thread runs Main on it, and the object must outlive that thread.
struct RouterMonitor::Run {
    RouterSettings settings;
    stage::WakeSignal wake;
    stage::HandlerHandOver<Handlers> handOver;
    // Written by the worker and read by Running on the main thread, hence atomic.
    std::atomic<bool> ended{false};
    std::thread thread;

    Run(const RouterSettings& s, std::shared_ptr<const Handlers> h,
        std::shared_ptr<stage::MainThreadPoster> p)
        : settings(s), handOver(std::move(h), std::move(p)) {
        settings.host = HostForLookup(settings.host);
        // Never a busy loop, whatever the settings say.
        settings.firstRetry = std::max(settings.firstRetry, std::chrono::milliseconds(10));
        // Comes after the floor on firstRetry, so the upper limit is never below the first wait: 0
        // and 0 become 10 ms and 10 ms.
        settings.maxRetry = std::max(settings.maxRetry, settings.firstRetry);
        // Also keeps a negative timeout away from WaitFor, where it would mean waiting without
        // limit.
        settings.connectTimeout = std::max(settings.connectTimeout, std::chrono::milliseconds(100));
    }

    // One of three outcomes: fd >= 0 is an open socket the receiver must close, stopped means
    // leave without reporting, otherwise reason says why it failed.
    struct Attempt {
        int fd = -1;
        std::string reason;
        bool stopped = false;
    };

    // ---- hand-over to the main thread; false once the monitor is stopped ----

    bool Status(stage::LinkState kind, std::string reason = {}) {
        return handOver.Call(&Handlers::onStatus, stage::LinkStatus{kind, std::move(reason)});
    }
    bool Debug(std::string text) { return handOver.Call(&Handlers::onDebug, std::move(text)); }
    bool Event(CallEvent event) { return handOver.Call(&Handlers::onEvent, std::move(event)); }

    std::string Where() const { return settings.host + ":" + std::to_string(settings.port); }

    // ---- connecting ----

    // Waits for the descriptor or the stop; true when stopped.
    bool WaitFor(int fd, short events, int timeoutMs, short& revents) const {
        pollfd p[2] = {{wake.Fd(), POLLIN, 0}, {fd, events, 0}};
        // Fixed once, so a poll repeated after EINTR waits only for the time that is left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = -1;
            if (timeoutMs >= 0) {
                left = static_cast<int>(
                    std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now())
                                               .count()));
            }
            const int r = ::poll(p, 2, left);
            // The stop is checked first and wins even when the other descriptor is ready too.
            if (wake.Signalled() || (r > 0 && p[0].revents))
                return true;
            if (r < 0 && errno == EINTR)
                continue;
            // Zero tells the caller that the time ran out or poll failed. Poll also reports
            // POLLERR and POLLHUP unasked, so a refused connect gives a value other than zero.
            revents = r > 0 ? p[1].revents : 0;
            return false;
        }
    }

    // Looks the name up on a detached thread, then tries the addresses one by one. Both phases
    // wait through WaitFor, so a stop interrupts either.
    Attempt Connect() {
        Attempt attempt;
        auto lookup = std::make_shared<Lookup>();
        if (lookup->fd < 0) {
            attempt.reason = SystemText(errno);
            return attempt;
        }
        try {
            // Captures copies only, nothing of this Run: after a stop the Run may be gone while
            // the lookup still blocks.
            std::thread([lookup, host = settings.host, port = settings.port] {
                Resolve(lookup, host, port);
            }).detach();
        } catch (const std::system_error& e) {
            attempt.reason = SystemText(e.code().value());
            return attempt;
        }
        short revents = 0;
        if (WaitFor(lookup->fd, POLLIN, -1, revents)) {
            attempt.stopped = true;
            return attempt;
        }
        std::vector<sockaddr_storage> addresses;
        std::vector<socklen_t> lengths;
        {
            std::lock_guard lock(lookup->mutex);
            if (!lookup->error.empty()) {
                attempt.reason = lookup->error;
                return attempt;
            }
            addresses = lookup->addresses;
            lengths = lookup->lengths;
        }
        // Every address in turn (a name may have IPv6 and IPv4 ones); the reason of the last one counts.
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto* address = reinterpret_cast<const sockaddr*>(&addresses[i]);
            // Non-blocking, so connect returns EINPROGRESS and the wait for it can be ended by a
            // stop or the timeout.
            const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                attempt.reason = SystemText(errno);
                continue;
            }
            SetKeepAlive(fd, settings.keepAlive);
            int error = 0;
            if (::connect(fd, address, lengths[i]) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    if (WaitFor(fd, POLLOUT, static_cast<int>(settings.connectTimeout.count()), revents)) {
                        ::close(fd);
                        attempt.stopped = true;
                        return attempt;
                    }
                    if (revents == 0) {
                        error = ETIMEDOUT;
                    } else {
                        // Writable only means that the connect has finished; SO_ERROR holds its
                        // result, and 0 means connected.
                        socklen_t size = sizeof error;
                        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                            error = errno;
                    }
                }
            }
            if (error == 0) {
                attempt.fd = fd;
                // Drops the reason left by an earlier address that failed.
                attempt.reason.clear();
                return attempt;
            }
            ::close(fd);
            attempt.reason = SystemText(error);
        }
        return attempt;
    }

    // ---- reading ----

    // Reads until the connection ends; returns the reason, or nothing when stopped.
    std::optional<std::string> Read(int fd) {
        LineAssembler assembler;
        RingingCalls ringing; // this connection's own: a new one starts afresh
        // Feed's callbacks cannot break off, so the lines are collected first and handled
        // afterwards, where a stop can end the loop. One list for both kinds keeps overlong
        // notices in their place among the lines.
        struct Item {
            bool overlong = false;
            std::string line;
        };
        std::vector<Item> items;
        char buffer[8192];
        for (;;) {
            short revents = 0;
            if (WaitFor(fd, POLLIN, -1, revents))
                return std::nullopt;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0)
                return std::string("Connection closed by peer");
            if (n < 0) {
                // The socket is non-blocking, so a wake-up with nothing to read ends in EAGAIN and
                // simply waits again.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                // A connection given up by keep-alive ends here, as a read error.
                return SystemText(errno);
            }
            items.clear();
            assembler.Feed(
                std::string_view(buffer, static_cast<std::size_t>(n)),
                [&](std::string_view line) {
                    items.push_back({false, std::string(line)});
                },
                [&] {
                    items.push_back({true, {}});
                });
            for (auto& item : items) {
                if (!Handle(item.overlong, item.line, ringing))
                    return std::nullopt;
            }
        }
    }

    // False only when the hand-over was stopped; a skipped line is reported and reading goes on.
    bool Handle(bool overlong, const std::string& line, RingingCalls& ringing) {
        if (overlong)
            return Debug("Zeile vom Router übergangen (länger als 4096 Bytes)");
        ParsedLine parsed = ParseLine(line);
        // Admit remembers the ids it sees, so it must be asked exactly once per event.
        if (parsed.event && !ringing.Admit(*parsed.event))
            return Debug("Zeile vom Router übergangen (Anruf " + parsed.event->connectionId +
                         " klingelt bereits): „" + QuoteForLog(line) + "“");
        if (parsed.event)
            return Event(std::move(*parsed.event));
        return Debug("Zeile vom Router übergangen (" + parsed.ignoredBecause + "): „" + QuoteForLog(line) +
                     "“");
    }

    // ---- the worker ----

    // Waits and connects again until a connection stands, the policy doubling the wait after each failed
    // attempt. -1 when stopped.
    int Retry(stage::ReconnectPolicy& policy, std::chrono::milliseconds wait) {
        // The first wait comes from the caller, each later one from the policy after a failure.
        // The wait precedes the attempt, so a lost connection is never retried at once.
        for (;;) {
            if (!Debug("Neuer Versuch in " + stage::SecondsText(wait) + " s.") || wake.SleepFor(wait))
                return -1;
            Attempt attempt = Connect();
            if (attempt.stopped)
                return -1;
            if (attempt.fd >= 0)
                return attempt.fd;
            if (!Debug("Verbindung zu " + Where() + " nicht möglich: " + attempt.reason))
                return -1;
            wait = policy.Failed();
        }
    }

    void Main() {
        using Clock = stage::ReconnectPolicy::Clock;
        // A router that drops the connection again soon after taking it back gets the longer wait.
        stage::ReconnectPolicy policy(settings.firstRetry, settings.maxRetry);
        Attempt attempt = Connect();
        if (attempt.stopped)
            return;
        if (attempt.fd < 0) {
            if (!settings.keepTrying) {
                // Set before the status goes out, so a handler that asks Running() on
                // ConnectFailed already gets false.
                ended = true;
                Status(stage::LinkState::ConnectFailed, attempt.reason);
                return;
            }
            if (!Status(stage::LinkState::Unreachable, attempt.reason))
                return;
            attempt.fd = Retry(policy, policy.Lost(Clock::now()));
            if (attempt.fd < 0)
                return;
        }
        policy.Connected(Clock::now());
        // Connected is reported for the first connection, even after Unreachable; later ones are
        // reported as Back. This function owns the socket and closes it when the report finds the
        // monitor stopped.
        if (!Status(stage::LinkState::Connected)) {
            ::close(attempt.fd);
            return;
        }
        for (;;) {
            // The socket is closed before the loss is reported, whatever ended the reading. No
            // reason means stopped, which goes unreported.
            const auto reason = Read(attempt.fd);
            ::close(attempt.fd);
            if (!reason || !Status(stage::LinkState::Lost, *reason))
                return;
            attempt.fd = Retry(policy, policy.Lost(Clock::now()));
            if (attempt.fd < 0)
                return;
            policy.Connected(Clock::now());
            if (!Status(stage::LinkState::Back)) {
                ::close(attempt.fd);
                return;
            }
        }
    }
};

RouterMonitor::RouterMonitor(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers)
    : m_poster(std::move(poster)), m_handlers(std::make_shared<const Handlers>(std::move(handlers))) {}

RouterMonitor::~RouterMonitor() {
    Stop();
}

void RouterMonitor::Start(const RouterSettings& settings) {
    Stop();
    m_run = std::make_unique<Run>(settings, m_handlers, m_poster);
    // The thread keeps its own pointer instead of reading m_run, which belongs to the main thread.
    Run* run = m_run.get(); // joined in Stop before it goes away
    m_run->thread = std::thread([run] { run->Main(); });
}

// The worker may be in a poll, a sleep or a hand-over, so both signals must precede the join. Only
// after the join can the Run be destroyed, and only then can the worker post nothing more, which
// makes the final drop complete.
void RouterMonitor::Stop() {
    if (!m_run)
        return;
    m_run->wake.Signal();
    m_run->handOver.Stop();
    if (m_run->thread.joinable())
        m_run->thread.join();
    m_run.reset();
    m_poster->DropPending();
}

bool RouterMonitor::Running() const {
    return m_run && !m_run->ended;
}

} // namespace callmonitor
