// The router monitor against a small TCP listener that plays the router, inside the test's own network
// namespace. The test thread plays the main thread: the monitor's hand-overs queue up until it runs them.
#include "callmonitor/routermonitor.h"
#include "support/loopback.h"
#include "support/queueposter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace callmonitor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using TestPoster = testsupport::QueuePoster;

// What the handlers saw; touched only on the test thread, which runs the hand-overs.
struct Seen {
    std::vector<CallEvent> events;
    std::vector<stage::LinkStatus> statuses;
    std::vector<std::string> debug;

    bool HasStatus(stage::LinkState kind) const {
        for (const auto& s : statuses) {
            if (s.kind == kind)
                return true;
        }
        return false;
    }
    std::size_t CountStatus(stage::LinkState kind) const {
        std::size_t n = 0;
        for (const auto& s : statuses)
            n += s.kind == kind;
        return n;
    }
    std::size_t CountDebug(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& d : debug)
            n += d.find(part) != std::string::npos;
        return n;
    }
};

// A listening TCP socket on loopback, port 0 (the kernel's choice) or a given one.
class Listener {
public:
    explicit Listener(std::uint16_t port = 0) { Open(port); }
    ~Listener() { Close(); }

    void Open(std::uint16_t port) {
        const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(port);
        EXPECT_GE(listener.fd, 0) << "cannot listen on port " << port << ": " << std::strerror(errno);
        m_fd = listener.fd;
        m_port = listener.port;
    }
    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::uint16_t Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // The next connection, or -1 when none came in time.
    int Accept(std::chrono::milliseconds timeout = 5000ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A loopback port that nobody listens on: connecting to it is refused.
std::uint16_t ClosedPort() {
    Listener l;
    return l.Port();
}

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest()
        : poster(std::make_shared<TestPoster>()),
          monitor(poster, Handlers{[this](const CallEvent& e) { seen.events.push_back(e); },
                                   [this](const stage::LinkStatus& s) { seen.statuses.push_back(s); },
                                   [this](const std::string& d) { seen.debug.push_back(d); }}) {}

    RouterSettings Settings(std::uint16_t port) {
        RouterSettings s;
        s.host = "127.0.0.1";
        s.port = port;
        s.firstRetry = 50ms;
        s.maxRetry = 2000ms;
        return s;
    }

    // Starts the monitor and takes its connection at the listener.
    int Connect(Listener& listener, RouterSettings settings) {
        monitor.Start(settings);
        const int fd = listener.Accept();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Connected); }));
        return fd;
    }

    std::shared_ptr<TestPoster> poster;
    Seen seen;
    RouterMonitor monitor;
};

TEST_F(MonitorTest, EventsSentInPiecesArriveWholeAndJunkIsReported) {
    Listener router;
    const int fd = Connect(router, Settings(router.Port()));
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_TRUE(seen.statuses[0].reason.empty());
    EXPECT_TRUE(monitor.Running());

    Send(fd, "15.12.26 08:00:00;RI");
    std::this_thread::sleep_for(20ms);
    Send(fd, "NG;0;;4711;SIP0;\r\n15.12.26 08:00:07;CONN");
    std::this_thread::sleep_for(20ms);
    Send(fd, "ECT;0;12;0301234567;\nJunk\x01\xff;RING\n" + std::string(5000, 'x') + "\n");
    Send(fd, "15.12.26 08:00:30;DISCONNECT;0;23;\n");
    ASSERT_TRUE(poster->RunUntil([&] { return seen.events.size() == 3; }));

    EXPECT_EQ(seen.events[0].kind, EventKind::Ring);
    EXPECT_EQ(seen.events[0].caller, "");
    EXPECT_EQ(seen.events[0].msn, "4711");
    EXPECT_EQ(seen.events[0].line, "SIP0");
    EXPECT_EQ(seen.events[1].kind, EventKind::Connect);
    EXPECT_EQ(seen.events[1].number, "0301234567");
    EXPECT_EQ(seen.events[2].kind, EventKind::Disconnect);
    EXPECT_EQ(seen.events[2].duration, "23");
    ASSERT_EQ(seen.debug.size(), 2u);
    EXPECT_EQ(seen.debug[0], "Zeile vom Router übergangen (Steuerzeichen in der Zeile): „Junk??;RING“");
    EXPECT_EQ(seen.debug[1], "Zeile vom Router übergangen (länger als 4096 Bytes)");
    EXPECT_EQ(seen.statuses.size(), 1u);
    ::close(fd);
}

TEST_F(MonitorTest, RefusedFirstConnectionIsReportedAndNotRetried) {
    RouterSettings settings = Settings(ClosedPort());
    monitor.Start(settings);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.statuses.empty(); }));
    EXPECT_EQ(seen.statuses[0].kind, stage::LinkState::ConnectFailed);
    EXPECT_EQ(seen.statuses[0].reason, "Connection refused");
    EXPECT_FALSE(monitor.Running());
    poster->RunFor(300ms);
    EXPECT_EQ(seen.statuses.size(), 1u);
    EXPECT_TRUE(seen.debug.empty());
}

// Kept trying (the automatic activation at start-up), a router that is not up yet is reported once and
// tried with the waits of a lost connection until it listens; then the monitor reads its calls.
TEST_F(MonitorTest, KeptTryingTheFirstConnectionWaitsForTheRouter) {
    const std::uint16_t port = ClosedPort();
    RouterSettings settings = Settings(port);
    settings.keepTrying = true;
    monitor.Start(settings);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("nicht möglich: Connection refused") >= 2; }));
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses[0].kind, stage::LinkState::Unreachable);
    EXPECT_EQ(seen.statuses[0].reason, "Connection refused");
    EXPECT_TRUE(monitor.Running());
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,05 s."), 1u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,1 s."), 1u);

    Listener router(port);
    int fd = -1;
    ASSERT_TRUE(poster->RunUntil([&] { return (fd = router.Accept(0ms)) >= 0; }));
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Connected); }));
    EXPECT_EQ(seen.statuses.size(), 2u);
    EXPECT_FALSE(seen.HasStatus(stage::LinkState::ConnectFailed));
    Send(fd, "15.12.26 08:00:00;RING;0;0301234567;4711;SIP0;\n");
    ASSERT_TRUE(poster->RunUntil([&] { return seen.events.size() == 1; }));
    ::close(fd);
}

TEST_F(MonitorTest, StopWhileKeptTryingEndsTheAttempts) {
    const std::uint16_t port = ClosedPort();
    RouterSettings settings = Settings(port);
    settings.keepTrying = true;
    settings.firstRetry = 10s;
    monitor.Start(settings);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("Neuer Versuch in 10 s.") == 1; }));
    const auto start = Clock::now();
    monitor.Stop();
    EXPECT_LT(Clock::now() - start, 100ms);
    Listener router(port);
    EXPECT_LT(router.Accept(300ms), 0) << "no attempt after the stop";
}

// A router repeats the RING of a call that still rings; that is one call. Its id is new again after its
// DISCONNECT, other calls are not touched, and a new connection starts with nothing remembered.
TEST_F(MonitorTest, RepeatedRingIsOneEventUntilItsDisconnect) {
    auto router = std::make_unique<Listener>();
    const std::uint16_t port = router->Port();
    const int fd = Connect(*router, Settings(port));
    const std::string ring7 = "15.12.26 08:00:00;RING;7;0301234567;4711;SIP0;\n";
    const std::string ring8 = "15.12.26 08:00:01;RING;8;0309999999;4712;SIP0;\n";
    Send(fd, ring7 + ring7 + ring7 + ring8 + ring7 + ring7 + ring8);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("klingelt bereits") == 5; }));
    EXPECT_EQ(seen.CountDebug("(Anruf 7 klingelt bereits): „15.12.26 08:00:00;RING;7;"), 4u);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].connectionId, "7");
    EXPECT_EQ(seen.events[1].connectionId, "8");

    Send(fd, "15.12.26 08:00:20;DISCONNECT;7;0;\n" + ring7 + ring8);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("Anruf 8 klingelt bereits") == 2; }));
    ASSERT_EQ(seen.events.size(), 4u);
    EXPECT_EQ(seen.events[2].kind, EventKind::Disconnect);
    EXPECT_EQ(seen.events[3].kind, EventKind::Ring);
    EXPECT_EQ(seen.events[3].connectionId, "7");

    // The connection is lost and made again: call 8 rings on, and is announced on the new connection.
    ::close(fd);
    router.reset();
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Lost); }));
    router = std::make_unique<Listener>(port);
    int again = -1;
    ASSERT_TRUE(poster->RunUntil([&] { return (again = router->Accept(0ms)) >= 0; }));
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Back); }));
    Send(again, ring8 + ring8);
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("Anruf 8 klingelt bereits") == 3; }));
    ASSERT_EQ(seen.events.size(), 5u);
    EXPECT_EQ(seen.events[4].connectionId, "8");
    ::close(again);
}

// The name server of this system, played inside the test's namespace: its address from /etc/resolv.conf
// is put on loopback, and a UDP socket there either answers every query with "no such name" or never answers
// (a name server that is down). Skips the test when the system's name server is not an IPv4 address.
class FakeNameServer {
public:
    enum class Mode { NoSuchName, Silent };

    explicit FakeNameServer(Mode mode) : m_mode(mode) {}
    ~FakeNameServer() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Empty when it runs; otherwise why not.
    std::string Start() {
        std::FILE* f = std::fopen("/etc/resolv.conf", "r");
        if (!f)
            return "no /etc/resolv.conf";
        char text[256];
        std::string address;
        while (address.empty() && std::fgets(text, sizeof text, f)) {
            char word[64];
            if (std::sscanf(text, " nameserver %63s", word) == 1)
                address = word;
        }
        std::fclose(f);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
            return "the system's name server is not an IPv4 address";
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto bound = [&] { return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; };
        // The address stays on loopback for the rest of the program once an earlier test put it there.
        if (!bound()) {
            if (!Run({"ip", "address", "add", address + "/32", "dev", "lo"}))
                return "cannot put " + address + " on loopback";
            if (!bound())
                return std::string("bind to the name server's address: ") + std::strerror(errno);
        }
        m_thread = std::thread([this] { Serve(); });
        return "";
    }
    int Queries() const { return m_queries.load(); }

private:
    static bool Run(std::vector<std::string> args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void Serve() {
        while (!m_done) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 12)
                continue;
            ++m_queries;
            if (m_mode == Mode::Silent)
                continue;
            // The query itself with "response, recursion available, no such name".
            query[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
            query[3] = 0x83;
            ::sendto(m_fd, query, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    Mode m_mode;
    int m_fd = -1;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

TEST_F(MonitorTest, UnknownHostFailsQuicklyWithTheSystemsReason) {
    FakeNameServer dns(FakeNameServer::Mode::NoSuchName);
    const std::string why = dns.Start();
    if (!why.empty())
        GTEST_SKIP() << why;
    RouterSettings settings = Settings(1012);
    settings.host = "host.invalid";
    const auto start = Clock::now();
    monitor.Start(settings);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.statuses.empty(); }));
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_GE(dns.Queries(), 1);
    EXPECT_EQ(seen.statuses[0].kind, stage::LinkState::ConnectFailed);
    EXPECT_EQ(seen.statuses[0].reason, "Name or service not known");
    EXPECT_FALSE(monitor.Running());
}

TEST_F(MonitorTest, StopDuringANameLookupDoesNotWaitForIt) {
    FakeNameServer dns(FakeNameServer::Mode::Silent);
    const std::string why = dns.Start();
    if (!why.empty())
        GTEST_SKIP() << why;
    RouterSettings settings = Settings(1012);
    settings.host = "router.example";
    monitor.Start(settings);
    const auto asked = Clock::now() + 5s;
    while (dns.Queries() == 0 && Clock::now() < asked)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(dns.Queries(), 1); // the lookup now waits for an answer that never comes
    const auto start = Clock::now();
    monitor.Stop();
    EXPECT_LT(Clock::now() - start, 100ms);
    poster->RunFor(100ms);
    EXPECT_TRUE(seen.statuses.empty());
}

TEST_F(MonitorTest, LostConnectionComesBackWhenTheRouterListensAgain) {
    auto router = std::make_unique<Listener>();
    const std::uint16_t port = router->Port();
    const int fd = Connect(*router, Settings(port));

    ::close(fd);
    router.reset();
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Lost); }));
    EXPECT_EQ(seen.statuses.back().reason, "Connection closed by peer");
    // Refused meanwhile: only debug lines, no further status.
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("Connection refused") >= 2; }));
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,05 s."), 1u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,1 s."), 1u);
    EXPECT_EQ(seen.CountDebug("Verbindung zu 127.0.0.1:" + std::to_string(port) + " nicht möglich: "), 2u);
    EXPECT_EQ(seen.statuses.size(), 2u);

    router = std::make_unique<Listener>(port);
    int again = -1;
    ASSERT_TRUE(poster->RunUntil([&] { return (again = router->Accept(0ms)) >= 0; }));
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Back); }));
    EXPECT_EQ(seen.CountStatus(stage::LinkState::Lost), 1u);
    EXPECT_TRUE(seen.statuses.back().reason.empty());

    Send(again, "15.12.26 08:00:00;RING;5;0301234567;4711;SIP1;\n");
    ASSERT_TRUE(poster->RunUntil([&] { return seen.events.size() == 1; }));
    EXPECT_EQ(seen.events[0].connectionId, "5");
    ::close(again);
}

TEST_F(MonitorTest, RetriesWhileRefusedBackOffByDoubling) {
    auto router = std::make_unique<Listener>();
    RouterSettings settings = Settings(router->Port());
    settings.firstRetry = 100ms;
    settings.maxRetry = 10s;
    const int fd = Connect(*router, settings);
    ::close(fd);
    router.reset();
    ASSERT_TRUE(poster->RunUntil([&] { return seen.HasStatus(stage::LinkState::Lost); }));
    // Attempts at about 0.1, 0.3, 0.7 and 1.5 s after the loss.
    poster->RunFor(1000ms);
    const auto attempts = seen.CountDebug("nicht möglich");
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 3u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,1 s."), 1u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,2 s."), 1u);
}

TEST_F(MonitorTest, RouterThatDropsEveryConnectionAtOnceIsNotHammered) {
    Listener router;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            const int fd = router.Accept(20ms);
            if (fd >= 0) {
                ++accepted;
                ::close(fd);
            }
        }
    });
    RouterSettings settings = Settings(router.Port());
    settings.firstRetry = 100ms;
    settings.maxRetry = 10s;
    monitor.Start(settings);
    // Each return is lost at once, so each wait doubles instead of starting at 0.1 s again: accepts at about
    // 0, 0.1, 0.3, 0.7 and 1.5 s (never returning to a 0.1 s wait would give a dozen).
    poster->RunFor(1200ms);
    done = true;
    server.join();
    EXPECT_GE(accepted.load(), 3);
    EXPECT_LE(accepted.load(), 5);
    EXPECT_GE(seen.CountStatus(stage::LinkState::Back), 2u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,1 s."), 1u);
    EXPECT_EQ(seen.CountDebug("Neuer Versuch in 0,4 s."), 1u);
}

TEST_F(MonitorTest, StopDuringRetryWaitReturnsAtOnce) {
    auto router = std::make_unique<Listener>();
    RouterSettings settings = Settings(router->Port());
    settings.firstRetry = 10s;
    const int fd = Connect(*router, settings);
    ::close(fd);
    router.reset();
    ASSERT_TRUE(poster->RunUntil([&] { return seen.CountDebug("Neuer Versuch in 10 s.") == 1; }));
    std::this_thread::sleep_for(50ms); // the worker is in its wait now
    const auto start = Clock::now();
    monitor.Stop();
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_FALSE(monitor.Running());
}

TEST_F(MonitorTest, StopWhileTheMainThreadNeverRunsTheHandOverDoesNotDeadlock) {
    Listener router;
    const int fd = Connect(router, Settings(router.Port()));
    Send(fd, "15.12.26 08:00:00;RING;0;0301234567;4711;SIP0;\n");
    ASSERT_TRUE(poster->WaitForPost(5000ms)); // the worker now waits for the main thread
    const auto start = Clock::now();
    monitor.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    // The queued hand-over runs late and finds the stop: no handler after Stop.
    EXPECT_GE(poster->RunPending(), 1u);
    EXPECT_TRUE(seen.events.empty());
    ::close(fd);
}

TEST_F(MonitorTest, StopFromInsideAHandler) {
    Listener router;
    const int fd = Connect(router, Settings(router.Port()));
    ::close(fd);
    bool stopped = false;
    ASSERT_TRUE(poster->RunUntil([&] {
        if (!stopped && seen.HasStatus(stage::LinkState::Lost)) {
            monitor.Stop();
            stopped = true;
        }
        return stopped;
    }));
    poster->RunFor(200ms);
    EXPECT_EQ(seen.statuses.size(), 2u);
}

TEST_F(MonitorTest, ConnectsOverIpv6) {
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd6, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd6);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(fd6, 4), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd6, reinterpret_cast<sockaddr*>(&a), &size);
    RouterSettings settings = Settings(ntohs(a.sin6_port));
    settings.host = "[::1]";
    monitor.Start(settings);
    ASSERT_TRUE(poster->RunUntil([&] { return !seen.statuses.empty(); }));
    EXPECT_EQ(seen.statuses[0].kind, stage::LinkState::Connected) << seen.statuses[0].reason;
    ::close(fd6);
}

} // namespace

namespace {

TEST(KeepAlive, SilentDropIsFoundWithinAboutTheGivenTime) {
    struct Case {
        std::chrono::seconds given;
        KeepAliveTimes expected;
    };
    for (const Case& c :
         {Case{60s, {30, 10, 3}}, Case{10s, {5, 1, 3}}, Case{2s, {1, 1, 1}}, Case{1s, {1, 1, 1}},
          Case{0s, {1, 1, 1}}, Case{-5s, {1, 1, 1}}, Case{7s, {3, 1, 3}}}) {
        const KeepAliveTimes t = KeepAliveFor(c.given);
        EXPECT_EQ(t.idle, c.expected.idle) << c.given.count();
        EXPECT_EQ(t.interval, c.expected.interval) << c.given.count();
        EXPECT_EQ(t.count, c.expected.count) << c.given.count();
    }
}

} // namespace
