// The box as a router's call monitor, the way a client on the network meets it: the real program, raw TCP
// clients on the namespace's veth address, and the command line.
#include "clirun.h"
#include "support/linesimprocess.h"
#include "support/privatenetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using linesimtest::CliRun;
using linesimtest::runCli;

namespace {

const char* const kHost = testsupport::PrivateNetworkAddress;

// A call-monitor client: connects and reads; only a test that says so writes anything.
class MonitorClient {
public:
    // Never throws or fails the test: after a failed connect m_fd is -1 and connectErrno tells
    // why, so tests can check for a refusal.
    explicit MonitorClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, kHost, &address.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved before close(), which may overwrite errno.
            connectErrno = errno;
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~MonitorClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MonitorClient(const MonitorClient&) = delete;
    MonitorClient& operator=(const MonitorClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program.
    void say(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // The next line with its line feed; empty when none came in time or the connection ended.
    std::string line(std::chrono::milliseconds timeout = 3s) {
        // A fixed deadline, so that a line arriving in many small pieces cannot stretch the
        // timeout with each piece.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the socket is read: two lines that came in one segment
            // are returned by two calls, the second without waiting.
            if (const auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string l = m_buffer.substr(0, newline + 1);
                m_buffer.erase(0, newline + 1);
                return l;
            }
            // An unfinished line stays in m_buffer, where a later line() can complete it or rest()
            // can show it.
            if (!fill(deadline))
                return {};
        }
    }

    // How the connection ended within `timeout`: 0 for an orderly close, an errno for a failure (ECONNRESET),
    // -1 when it is still open. What arrives before the end is kept in `rest`.
    int end(std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The loop needs no body: fill() collects the octets and sets m_end, and returns false at
        // the close, at an error or at the deadline.
        while (fill(deadline)) {
        }
        return m_end;
    }
    std::string rest() const { return m_buffer; }

    int connectErrno = 0;

private:
    // Waits for one batch of octets and appends it. False means that nothing was added; m_end then
    // tells a finished connection from a mere timeout.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        // The cast cuts to whole milliseconds, so less than 1 ms left counts as 0 and ends the
        // wait. A negative value must not reach poll(), which would take it as "wait forever".
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || m_end != -1 || left.count() <= 0 ||
            ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            // recv() returns 0 for an orderly close and -1 for an error, so m_end becomes 0 or the
            // errno. Once set it stays, and fill() does not touch the socket again.
            m_end = got == 0 ? 0 : errno;
            return false;
        }
        m_buffer.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int m_fd = -1;
    // -1 while the connection is open, 0 after an orderly close, otherwise the errno of the failed
    // read.
    int m_end = -1;
    std::string m_buffer;
};

// A running box with its call monitor on a port the kernel picks (":0"). The constructor asks for
// that port through the status command; it stays 0 if no status line names it.
struct Box {
    Box() : process({"--callmonitor", std::string(kHost) + ":0"}) {
        for (const std::string& l : process.control("status"))
            if (std::sscanf(l.c_str(), "callmonitor port=%d", &port) == 1)
                break;
    }
    // A client, once the box has taken it in (a connect completes in the kernel before the box accepts it,
    // and a call rung before that would not reach it).
    std::unique_ptr<MonitorClient> connect() {
        // Taken before connecting, so the log line of an earlier client cannot satisfy the wait
        // for this one.
        const std::size_t mark = process.lines().size();
        auto client = std::make_unique<MonitorClient>(port);
        if (client->connected())
            process.waitForLineStartingWith(std::string("* callmonitor client connected from ") + kHost + ":",
                                            mark);
        return client;
    }
    // Returns the call's number, or 0 when the answer is not "ok call N", since sscanf then leaves
    // the variable alone.
    int ring(const std::string& arguments) {
        int call = 0;
        std::sscanf(process.controlResult("ring " + arguments).c_str(), "ok call %d", &call);
        return call;
    }
    std::string control() const { return process.controlAddress(); }

    testsupport::LineSimulatorProcess process;
    int port = 0;
};

// The local dates of the seconds from `from` to now, as the router writes them.
std::vector<std::string> datesSince(std::time_t from) {
    // One string for each second, both ends included: with `from` two seconds ago there are three
    // candidates, and a line written in any of those seconds matches.
    std::vector<std::string> dates;
    for (std::time_t t = from; t <= std::time(nullptr); ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char text[40];
        // tm_mon counts from 0 and tm_year from 1900, so 2031 is held as 131 and printed as 31.
        std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
        dates.push_back(text);
    }
    return dates;
}

// The line without its date, after checking that the date is the local time of a second since `from`.
// (Written out by hand: std::regex trips a false warning of GCC 12 in the sanitizer build.)
std::string withoutDate(const std::string& line, std::time_t from) {
    // Eighteen characters: each d stands for a digit, the others for themselves. The last one is
    // the semicolon that ends the date field.
    const std::string shape = "dd.dd.dd dd:dd:dd;";
    // The size check comes first, so the loop below can index the line safely by the shape's
    // length. The only line feed must be the last character.
    bool dated = line.size() > shape.size() && line.back() == '\n' && line.find('\n') == line.size() - 1;
    for (std::size_t i = 0; dated && i < shape.size(); ++i)
        dated =
            shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    // Problems come back as text, not as a test failure here; the caller's EXPECT_EQ then fails
    // and prints the reason.
    if (!dated)
        return "no dated line: \"" + line + "\"";
    // Built after the line has arrived, so the list reaches at least to the second in which it was
    // written.
    const auto dates = datesSince(from);
    const std::string date = line.substr(0, shape.size() - 1);
    if (std::find(dates.begin(), dates.end(), date) == dates.end())
        return "date " + date + " is not the time of the event";
    return line.substr(shape.size());
}

// User plus system time of the process, in clock ticks, from /proc/<pid>/stat.
long cpuTicks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses. Starting two characters after the last ')' lands on field 3, which is why the
    // loop counts from 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

} // namespace

TEST(CallMonitor, FirstLineNamesTheCallMonitorPort) {
    // O_CLOEXEC drops both pipe ends at exec; the copy that dup2 puts on standard output does not
    // inherit the flag and stays open.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string program = std::string(RINGCAST_BIN_DIR) + "/ringcast-linesim";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(program.c_str(), program.c_str(), "serve", "--capi", "127.0.0.1:0", "--control",
                "127.0.0.1:0", "--callmonitor", (std::string(kHost) + ":0").c_str(),
                static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit keeps the child from running on as a second copy of
        // the test program.
        _exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of a long wait. Reading single octets stops exactly at the line feed; the 10 seconds apply
    // to each octet.
    std::string first;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (first.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1)
        first += c;
    ::kill(pid, SIGTERM);
    // The child is ended and reaped before any assertion, so a failed check leaves no process
    // behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    // Scripts match the start as before; the call monitor's port, chosen by the kernel, comes last.
    int capi = 0, control = 0, monitor = 0;
    ASSERT_EQ(
        std::sscanf(first.c_str(), "listening capi=%d control=%d callmonitor=%d", &capi, &control, &monitor),
        3)
        << first;
    // sscanf ignores whatever follows the last number, so the line is rebuilt from the parsed
    // ports to prove that nothing else is in it and that it ends in a line feed.
    EXPECT_EQ(first, "listening capi=" + std::to_string(capi) + " control=" + std::to_string(control) +
                         " callmonitor=" + std::to_string(monitor) + "\n");
    EXPECT_GT(monitor, 0);
    // SIGTERM has to lead to a normal exit with status 0, not to death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CallMonitor, ReportsRingConnectAndDisconnectToEveryClient) {
    Box box;
    ASSERT_NE(box.port, 0);
    auto first = box.connect();
    auto second = box.connect();
    ASSERT_TRUE(first->connected() && second->connected());
    // A router reads nothing; a client that talks anyway still gets its lines.
    first->say("hello router\n");

    // Taken before the first call and used for every line of this test: a date passes if it lies
    // between this second and the moment of the check.
    const std::time_t before = std::time(nullptr);
    // No application is registered: the router sees the call all the same.
    CliRun ring = runCli(
        {"ring", "--from", "0301234567", "--to", "4711", "--ring-seconds", "0", "--control", box.control()});
    ASSERT_EQ(ring.exitCode, 0) << ring.err;
    ASSERT_EQ(ring.out, "call 1\n");
    const std::string line = first->line();
    EXPECT_EQ(withoutDate(line, before), "RING;1;0301234567;4711;SIP0;\n");
    EXPECT_EQ(second->line(), line) << "both clients get the same line";

    ASSERT_EQ(runCli({"answer-elsewhere", "1", "--control", box.control()}).exitCode, 0);
    EXPECT_EQ(withoutDate(first->line(), before), "CONNECT;1;1;0301234567;\n");
    EXPECT_EQ(withoutDate(second->line(), before), "CONNECT;1;1;0301234567;\n");
    // Long enough for the duration in the DISCONNECT line to be at least 1. The time the commands
    // take comes on top, so 2 is accepted too.
    std::this_thread::sleep_for(1300ms);
    CliRun hangup = runCli({"hangup", "1", "--control", box.control()});
    EXPECT_EQ(hangup.exitCode, 0) << hangup.err;
    const std::string end = withoutDate(first->line(), before);
    EXPECT_TRUE(end == "DISCONNECT;1;1;\n" || end == "DISCONNECT;1;2;\n") << end;
    EXPECT_EQ(withoutDate(second->line(), before), end);

    // A withheld number leaves the caller field empty; a call nobody took lasted 0 seconds, whether the
    // caller hangs up or gives up. The number of the call answered elsewhere is free again.
    std::vector<std::string> seen;
    // Keeps the first client's line with its date before stripping it, so the second client's
    // copies can be compared octet for octet at the end.
    auto next = [&] {
        seen.push_back(first->line());
        return withoutDate(seen.back(), before);
    };
    EXPECT_EQ(box.ring("to=4711 withheld ring-seconds=0"), 1);
    EXPECT_EQ(next(), "RING;1;;4711;SIP0;\n");
    // Call 1 is still ringing, so this one gets number 2.
    EXPECT_EQ(box.ring("to=4712 from=0301 ring-seconds=1"), 2);
    EXPECT_EQ(next(), "RING;2;0301;4712;SIP0;\n");
    // Has to reach the box before call 2's single ringing second is over; otherwise the two
    // DISCONNECT lines would come in the other order.
    EXPECT_EQ(box.process.controlResult("hangup 1"), "ok");
    EXPECT_EQ(next(), "DISCONNECT;1;0;\n");
    EXPECT_EQ(next(), "DISCONNECT;2;0;\n") << "the caller gives up";
    for (const std::string& earlier : seen)
        EXPECT_EQ(second->line(), earlier);

    const std::size_t mark = box.process.lines().size();
    // Destroying the client closes its socket. The wait below makes sure the box has noticed
    // before the next call is rung.
    first.reset();
    EXPECT_GE(box.process.waitForLineStartingWith("* callmonitor client gone", mark), 0);
    EXPECT_EQ(box.ring("to=4711 from=1 ring-seconds=0"), 1);
    EXPECT_EQ(withoutDate(second->line(), before), "RING;1;1;4711;SIP0;\n") << "the other client stays";
}

TEST(CallMonitor, CutClosesEveryConnectionWithAFinOrAReset) {
    Box box;
    struct Case {
        std::vector<std::string> flags;
        int end;
    };
    // A plain cut must end in an orderly close, which end() reports as 0; with --rst the read must
    // fail with ECONNRESET.
    for (const Case& c : {Case{{}, 0}, Case{{"--rst"}, ECONNRESET}}) {
        auto first = box.connect();
        auto second = box.connect();
        std::vector<std::string> args = {"callmonitor-cut", "--control", box.control()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        CliRun cut = runCli(args);
        EXPECT_EQ(cut.exitCode, 0) << cut.err;
        // Exactly the two clients of this round. This also proves that the client from the
        // previous round is gone.
        EXPECT_EQ(cut.out, "closed=2\n");
        EXPECT_EQ(first->end(), c.end);
        EXPECT_EQ(second->end(), c.end);
        // The router is back at once: new clients get the next call.
        auto again = box.connect();
        EXPECT_EQ(box.ring("to=4711 from=5 ring-seconds=0"), 1);
        EXPECT_NE(again->line().find(";RING;1;5;4711;SIP0;"), std::string::npos);
        // Frees number 1, which the next round expects again.
        EXPECT_EQ(box.process.controlResult("hangup 1"), "ok");
        // Drops `again` on the box's side before the next round counts its connections.
        box.process.controlResult("callmonitor-cut");
    }
}

TEST(CallMonitor, RefuseClosesAndRefusesConnectsForItsPeriod) {
    Box box;
    auto client = box.connect();
    // Taken before the command starts, so the measured wait includes the start of the command line
    // program; the upper bound below leaves room for that.
    const auto start = std::chrono::steady_clock::now();
    CliRun refuse = runCli({"callmonitor-refuse", "1", "--control", box.control()});
    EXPECT_EQ(refuse.exitCode, 0) << refuse.err;
    EXPECT_EQ(refuse.out, "closed=1\n");
    EXPECT_EQ(client->end(), 0);
    MonitorClient during(box.port);
    EXPECT_FALSE(during.connected());
    EXPECT_EQ(during.connectErrno, ECONNREFUSED);
    // The control port keeps answering while the call monitor refuses, and the first status line
    // shows the state.
    EXPECT_EQ(box.process.control("status").front(),
              "callmonitor port=" + std::to_string(box.port) + " clients=0 refusing");

    std::unique_ptr<MonitorClient> after;
    // Tries about every 50 ms. If the box never listens again, the loop gives up after 4 seconds
    // and the assertion below fails on the last attempt.
    while (std::chrono::steady_clock::now() - start < 4s) {
        after = std::make_unique<MonitorClient>(box.port);
        if (after->connected())
            break;
        // Until the period ends, an attempt may fail only by refusal, not by some other error.
        EXPECT_EQ(after->connectErrno, ECONNREFUSED);
        std::this_thread::sleep_for(50ms);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(after->connected()) << "the box listens again on the same port";
    // Bounds around the requested second: a little slack below, more above for the polling and for
    // a slow machine.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 2500ms);
    EXPECT_GE(box.process.waitForLineStartingWith(std::string("* callmonitor listening again on ") + kHost +
                                                  ":" + std::to_string(box.port)),
              0);
    box.process.waitForLineStartingWith("* callmonitor client connected from ");
    EXPECT_EQ(box.ring("to=4711 from=7 ring-seconds=0"), 1);
    EXPECT_NE(after->line().find(";RING;1;7;4711;SIP0;"), std::string::npos);
}

TEST(CallMonitor, RawSendsItsOctetsAndALineFeedAsTheyAre) {
    Box box;
    auto client = box.connect();
    const std::size_t mark = box.process.lines().size();
    CliRun raw = runCli({"callmonitor-raw", R"(a b\x00\xff;RING\r;\\)", "--control", box.control()});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, "sent=1\n");
    // The length is given because the text holds a zero octet, at which a plain C string would
    // end: 13 octets and the added line feed make 14.
    EXPECT_EQ(client->line(), std::string("a b\0\xff;RING\r;\\\n", 14));
    // The box's log shows the octets in the escaped form in which they were given.
    EXPECT_GE(box.process.waitForLineStartingWith(R"(* callmonitor > a b\x00\xff;RING\r;\\)", mark), 0);

    // An empty argument is valid and sends just the line feed; leaving the argument out is a usage
    // error, as the next test checks.
    CliRun empty = runCli({"callmonitor-raw", "", "--control", box.control()});
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(client->line(), "\n");
}

TEST(CallMonitor, CommandsWithoutACallMonitorOrWithBadArgumentsFail) {
    // Started without --callmonitor: the commands are well formed and reach the box, which turns
    // them down. That gives exit code 1, while usage errors give 2.
    testsupport::LineSimulatorProcess plain;
    ASSERT_TRUE(plain.running());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"callmonitor-cut"},
                                                 {"callmonitor-refuse", "1"},
                                                 {"callmonitor-raw", "x"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--control", plain.controlAddress()});
        CliRun run = runCli(all);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        EXPECT_NE(run.err.find("no call monitor"), std::string::npos) << run.err;
    }
    // Usage errors never reach the box.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"callmonitor-cut", "now"},
                                                 {"callmonitor-refuse"},
                                                 {"callmonitor-refuse", "-1"},
                                                 {"callmonitor-refuse", "soon"},
                                                 {"callmonitor-raw"},
                                                 {"callmonitor-raw", "a", "b"},
                                                 {"callmonitor-raw", "bad\\q"},
                                                 {"callmonitor-raw", "cut\\x4"},
                                                 {"callmonitor-raw", "line\nfeed"},
                                                 {"serve", "--callmonitor", "10.77.0.1"},
                                                 {"serve", "--callmonitor", "10.77.0.1:70000"},
                                                 {"serve", "--callmonitor", "box.example:1012"}}) {
        // No --control is passed: the arguments alone must be enough to fail.
        CliRun run = runCli(args);
        EXPECT_EQ(run.exitCode, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

// Takes the box through a refusal, a new listener, a sent line and received text, and then
// measures its CPU time while nothing happens.
TEST(CallMonitor, IdleBoxWithClientsUsesNoCpu) {
    Box box;
    auto client = box.connect();
    // A tenth of a second is enough to close the client and the listening socket and open a new
    // one, so the measurement covers the state after that change.
    box.process.controlResult("callmonitor-refuse 0.1");
    ASSERT_EQ(client->end(), 0);
    std::unique_ptr<MonitorClient> again;
    // Up to 40 tries, 50 ms apart, so about 2 seconds for the listener to return. The body runs at
    // least once, so `again` is set afterwards.
    for (int i = 0; i < 40 && !(again && again->connected()); ++i) {
        std::this_thread::sleep_for(50ms);
        again = box.connect();
    }
    ASSERT_TRUE(again->connected());
    // The box has sent to it and heard from it: nothing of that may keep the loop spinning.
    EXPECT_EQ(box.ring("to=4711 from=1 ring-seconds=0"), 1);
    EXPECT_FALSE(again->line().empty());
    // Octets that are left unread keep a socket readable, and a loop that polls it would wake
    // again at once, without end.
    again->say("chatter");
    // Gives the box time to deal with the text, so that this work falls before the first reading.
    std::this_thread::sleep_for(100ms);
    const long before = cpuTicks(box.process.pid());
    std::this_thread::sleep_for(1500ms);
    const long used = cpuTicks(box.process.pid()) - before;
    // At the usual 100 ticks per second, a spinning loop would use about 150 in this time; 15 is a
    // tenth of that and leaves room for stray wakeups.
    EXPECT_LT(used, 15) << "clock ticks of CPU in 1.5 s idle";
}
