// The SIP monitor against Debian's kamailio (registrar, digest authentication, parallel forking) and SIPp
// (callers, a second telephone, strangers), all on loopback inside the test's own network namespace. The test
// thread plays the main thread: the monitor's hand-overs queue up until it runs them.
#include "sip/sipmonitor.h"
#include "sipharness.h"
#include "support/loopback.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>

using namespace sip;
using namespace siptest;
using namespace std::chrono_literals;
using stage::LinkState;

namespace {

const std::string Scenarios = RINGCAST_SIP_SCENARIOS;
// The token our Contact carries in these tests, so a test can ring the extension directly as the registrar
// would; the programs draw a random one.
const std::string Token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string WithToken = ";ringcast=" + Token;

struct Seen {
    std::vector<IncomingCall> calls;
    std::vector<CallEnd> ends;
    std::vector<stage::LinkStatus> statuses;
    std::vector<std::string> debug;
    std::vector<FloodReport> floods;
    std::size_t tokenMissing = 0;

    // Adding the comparison's bool counts 1 per match. Tests compare the result with exactly 1, so
    // a state reported twice fails as well as one that never came.
    std::size_t CountStatus(LinkState kind) const {
        std::size_t n = 0;
        for (const auto& s : statuses)
            n += s.kind == kind;
        return n;
    }
    // Counts lines, not occurrences: a line that contains the text twice still adds 1.
    std::size_t CountDebug(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& d : debug)
            n += d.find(part) != std::string::npos;
        return n;
    }
    // The port our contact was registered with, from the monitor's debug line.
    std::uint16_t ContactPort() const {
        const std::string prefix = "SIP-Kontakt sip:";
        for (const auto& d : debug) {
            const auto start = d.find(prefix);
            // When the prefix is missing, start is npos and a search from there finds nothing
            // either, so both values can be checked together below.
            const auto end = d.find(";transport", start);
            if (start == std::string::npos || end == std::string::npos)
                continue;
            // Searching backwards from ";transport" finds the colon before the port even when the
            // host is an IPv6 address full of colons, such as [::1].
            const auto colon = d.rfind(':', end);
            return static_cast<std::uint16_t>(std::stoi(d.substr(colon + 1, end - colon - 1)));
        }
        // Zero means no contact has been logged yet; StartRegistered relies on that to keep
        // waiting.
        return 0;
    }
    // Used as the failure message of most waits, and searched as a whole to prove that the
    // password is never logged.
    std::string DebugText() const {
        std::string all;
        for (const auto& d : debug)
            all += d + "\n";
        return all;
    }
};

class SipMonitorTest : public ::testing::Test {
protected:
    SipMonitorTest()
        : poster(std::make_shared<testsupport::QueuePoster>()),
          monitor(poster, Handlers{[this](const IncomingCall& c) { seen.calls.push_back(c); },
                                   [this](const CallEnd& e) { seen.ends.push_back(e); },
                                   [this](const stage::LinkStatus& s) { seen.statuses.push_back(s); },
                                   [this](const std::string& d) { seen.debug.push_back(d); },
                                   [this](const FloodReport& f) { seen.floods.push_back(f); },
                                   [this] { ++seen.tokenMissing; }}) {}

    // Runs after the test body, when that test's local Kamailio object is already destroyed, and
    // also after the tests in which the monitor has stopped by itself or by an earlier Stop. Stop
    // therefore has to cope with being repeated and with a registrar that is gone.
    ~SipMonitorTest() override { monitor.Stop(); }

    std::string Dir() const { return dir.path().string(); }

    SipSettings Settings(const Kamailio& registrar, Transport transport = Transport::Udp) {
        SipSettings s;
        s.registrarHost = "127.0.0.1";
        s.registrarPort = registrar.Port();
        s.user = "100";
        s.password = "geheim";
        s.transport = transport;
        s.firstRetry = 200ms;
        s.maxRetry = 2000ms;
        s.keepAlive = 2s;
        s.contactToken = Token;
        return s;
    }

    // Runs the queued hand-overs on the test thread until the condition holds, and returns false
    // on timeout. A plain sleep would not do, because the handlers would not run and seen would
    // stay unchanged.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return poster->RunUntil(done, timeout);
    }

    // Waits for the status and the contact's debug line together, because several tests send
    // straight to ContactPort() right afterwards. It returns void because ASSERT_TRUE leaves the
    // function with a plain return.
    void StartRegistered(const SipSettings& s) {
        monitor.Start(s);
        ASSERT_TRUE(WaitFor([&] {
            return seen.CountStatus(LinkState::Connected) == 1 && seen.ContactPort();
        })) << seen.DebugText();
    }

    // Prepares a call to extension 100 by way of the registrar, which passes it on to the contacts
    // registered there. The keys fill placeholders in the scenario, and pauseMs is how long the
    // scenario waits, which for call_cancel.xml sets how long the call rings.
    SippRun Caller(const Kamailio& registrar, const std::string& scenario, const std::string& from,
                   const std::string& name = "Erika Mustermann", unsigned pauseMs = 300) {
        SippRun run;
        run.scenario = Scenarios + "/" + scenario;
        run.target = "127.0.0.1:" + std::to_string(registrar.Port());
        run.keys = {{"to", "100"}, {"from", from}, {"name", name}};
        run.pauseMs = pauseMs;
        return run;
    }

    // Runs SIPp to its end while the test thread keeps handing the monitor's events over.
    int RunSipp(const std::string& name, const SippRun& run, std::chrono::milliseconds timeout = 60s) {
        Sipp sipp(Dir(), name, run);
        // -2 marks SIPp as still running; any other value from Wait ends the loop below.
        std::atomic<int> code{-2};
        // Wait blocks, so it gets its own thread and leaves the test thread free to run the
        // monitor's queue.
        std::thread waiter([&] { code = sipp.Wait(timeout); });
        // Five seconds more than SIPp's own limit, so that Wait normally gives up first and the
        // real exit code is the one reported.
        poster->RunUntil([&] { return code.load() != -2; }, timeout + 5s);
        // The thread uses sipp and code by reference, so it has to end before either goes out of
        // scope.
        waiter.join();
        // ADD_FAILURE rather than an ASSERT, since this function returns a value; callers wrap the
        // result in ASSERT_EQ to stop their test.
        if (code != 0)
            ADD_FAILURE() << "SIPp " << name << " ended with " << code << ":\n" << sipp.Errors();
        return code;
    }

    // Members are destroyed in reverse order: the monitor goes first, while seen and poster still
    // exist, and the directory goes last. Keep monitor at the end when adding members.
    testsupport::TempDir dir;
    std::shared_ptr<testsupport::QueuePoster> poster;
    Seen seen;
    SipMonitor monitor;
};

// The basic path: one call rings through the registrar, is cancelled by the caller, and must give
// one announcement and one matching end.
TEST_F(SipMonitorTest, RegistersAnnouncesOnceAndTellsMissedCall) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));

    ASSERT_EQ(RunSipp("missed", Caller(registrar, "call_cancel.xml", "+49(30)1234-567", "Erika Mustermann")),
              0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    ASSERT_EQ(seen.calls.size(), 1u);
    // The brackets and the hyphen of "+49(30)1234-567" are dropped, while the leading plus stays.
    EXPECT_EQ(seen.calls[0].caller, "+49301234567");
    EXPECT_EQ(seen.calls[0].msn, "100");
    EXPECT_EQ(seen.calls[0].displayName, "Erika Mustermann");
    EXPECT_FALSE(seen.calls[0].callId.empty());
    EXPECT_EQ(seen.ends[0].callId, seen.calls[0].callId);
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
    EXPECT_EQ(seen.ends[0].caller, "+49301234567");
    // The caller rings for 300 ms; asking for only 200 ms leaves room for the delay until the
    // INVITE reaches the monitor.
    EXPECT_GE(seen.ends[0].duration, 200ms);
    // Gives a second announcement of the same call time to arrive, which the wait above would not
    // notice.
    poster->RunFor(300ms);
    EXPECT_EQ(seen.calls.size(), 1u);
}

// The user part "anonymous" must not come through as if it were a number; the call is still
// announced, with an empty caller.
TEST_F(SipMonitorTest, WithheldNumberIsEmpty) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    ASSERT_EQ(RunSipp("withheld", Caller(registrar, "call_cancel.xml", "anonymous", "Anonymous")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; }));
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].caller, "");
}

TEST_F(SipMonitorTest, AnsweredByAnotherTelephone) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));

    // The same port serves both SIPp runs below: the first registers it as the telephone's
    // contact, the second listens on it for the forked INVITE. The first has ended when RunSipp
    // returns, so the port is free again.
    const std::uint16_t phonePort = FreePort();
    SippRun reg;
    reg.scenario = Scenarios + "/phone_register.xml";
    reg.target = "127.0.0.1:" + std::to_string(registrar.Port());
    reg.localPort = phonePort;
    ASSERT_EQ(RunSipp("phone-register", reg), 0);

    SippRun phone;
    phone.scenario = Scenarios + "/phone_answer.xml";
    phone.localPort = phonePort;
    phone.server = true;
    // Started directly instead of through RunSipp, because the telephone has to be listening while
    // the caller runs.
    Sipp answering(Dir(), "phone", phone);

    ASSERT_EQ(RunSipp("answered", Caller(registrar, "call_answered.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].caller, "0301234567");
    // The caller's INVITE reaches both contacts; when the other one answers, the registrar cancels
    // ours, and that end must not count as missed.
    EXPECT_EQ(seen.ends[0].outcome, Outcome::AnsweredElsewhere);
    // Checked last, since the telephone's scenario only finishes once the answered call is over.
    EXPECT_EQ(answering.Wait(10s), 0) << answering.Errors();
}

TEST_F(SipMonitorTest, NeverAnswersAnInviteWithAnythingButTrying) {
    // Straight from the registrar's address to our port: SIPp fails the call on any message besides
    // 100 Trying while it waits, so a 180, 183, 200 or a refusal would show here.
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    SippRun direct;
    direct.scenario = Scenarios + "/call_cancel.xml";
    direct.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    direct.keys = {{"to", "100"}, {"from", "0301234567"}, {"name", "Direkt"}, {"ruri_params", WithToken}};
    direct.pauseMs = 1500;
    ASSERT_EQ(RunSipp("direct", direct), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; }));
    EXPECT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
}

TEST_F(SipMonitorTest, InviteFromAStrangerIsRefusedAndNotAnnounced) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    SippRun stranger;
    stranger.scenario = Scenarios + "/invite_refused.xml";
    stranger.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    stranger.localIp = "127.0.0.2";
    stranger.keys = {{"to", "100"}};
    ASSERT_EQ(RunSipp("stranger", stranger), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.CountDebug("403") == 1; })) << seen.DebugText();
    EXPECT_TRUE(seen.calls.empty());
}

// A datagram that claims to come from the registrar's own address and port: a raw socket sends from any.
void SendForged(std::uint16_t fromPort, std::uint16_t toPort, const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string packet(8, '\0');
    const std::uint16_t header[4] = {htons(fromPort), htons(toPort),
                                     htons(static_cast<std::uint16_t>(8 + payload.size())), 0};
    std::memcpy(packet.data(), header, sizeof header);
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
    ::close(fd);
}

std::string ForgedInvite(std::uint16_t fromPort, std::uint16_t toPort, const std::string& ruriParams) {
    const std::string from = "127.0.0.1:" + std::to_string(fromPort);
    return "INVITE sip:100@127.0.0.1:" + std::to_string(toPort) + ruriParams +
           " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ";branch=z9hG4bK-forged-" + std::to_string(toPort) +
           "\r\nFrom: \"Gefälscht\" <sip:0300000000@" + from +
           ">;tag=forged\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: forged-" + std::to_string(fromPort) +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:0300000000@" + from +
           ">\r\nMax-Forwards: 69\r\nContent-Length: 0\r\n\r\n";
}

// A UDP socket on 127.0.0.1 of the test's own, speaking SIP by hand.
class UdpPeer {
public:
    UdpPeer() {
        const testsupport::LoopbackListener socket = testsupport::UdpOnLoopback();
        if (socket.fd < 0)
            ADD_FAILURE() << std::strerror(errno);
        m_fd = socket.fd;
        m_port = socket.port;
    }
    ~UdpPeer() { ::close(m_fd); }
    std::uint16_t Port() const { return m_port; }
    void Send(std::uint16_t port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The status line of the next answer, or empty when none came in time.
    std::string NextStatus(std::chrono::milliseconds timeout = 3s) {
        pollfd p{m_fd, POLLIN, 0};
        char buffer[4096];
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return {};
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        return text.substr(0, text.find("\r\n"));
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// One request of the call "victim" as the registrar at 127.0.0.1:viaPort would send it to our contact.
std::string VictimRequest(const std::string& method, std::uint16_t viaPort, std::uint16_t contactPort,
                          const std::string& ruriParams) {
    const std::string via = "127.0.0.1:" + std::to_string(viaPort);
    return method + " sip:100@127.0.0.1:" + std::to_string(contactPort) + ruriParams +
           " SIP/2.0\r\nVia: SIP/2.0/UDP " + via +
           ";branch=z9hG4bK-victim\r\nFrom: <sip:0301234567@127.0.0.1>;tag=victim\r\n"
           "To: <sip:100@127.0.0.1>\r\nCall-ID: victim\r\nCSeq: 1 " +
           method + "\r\nMax-Forwards: 69\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SipMonitorTest, CancelWithoutOurTokenLeavesSomeoneElsesCallRinging) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    const std::uint16_t contact = seen.ContactPort();
    UdpPeer pbx, forger; // both on the registrar's address
    pbx.Send(contact, VictimRequest("INVITE", pbx.Port(), contact, WithToken));
    EXPECT_EQ(pbx.NextStatus(), "SIP/2.0 100 Trying");
    ASSERT_TRUE(WaitFor([&] { return seen.calls.size() == 1; })) << seen.DebugText();

    // Someone who learnt the branch but not the token cancels the call: it rings on.
    // (The answer goes where the Via points, to the registrar.)
    forger.Send(contact, VictimRequest("CANCEL", pbx.Port(), contact, ""));
    EXPECT_EQ(pbx.NextStatus(), "SIP/2.0 481 Call/Transaction Does Not Exist");
    poster->RunPending();
    EXPECT_TRUE(seen.ends.empty());

    // The registrar's own CANCEL ends it: 200 for the CANCEL, 487 for the INVITE.
    pbx.Send(contact, VictimRequest("CANCEL", pbx.Port(), contact, WithToken));
    std::set<std::string> answers{pbx.NextStatus(), pbx.NextStatus()};
    EXPECT_EQ(answers, (std::set<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
    pbx.Send(contact, VictimRequest("ACK", pbx.Port(), contact, WithToken));
}

TEST_F(SipMonitorTest, InviteWithoutOurTokenIsRefusedEvenFromTheRegistrarsAddress) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    struct Case {
        const char* what;
        const char* localIp;
        std::string ruriParams;
    };
    const Case cases[] = {
        {"the registrar's address, another port", "127.0.0.1", ""},
        {"a wrong token", "127.0.0.1", ";ringcast=" + std::string(32, '0')},
        {"the token under another name", "127.0.0.1", ";x-ringcast=" + Token},
        {"the parameter without a value", "127.0.0.1", ";user=phone;ringcast"},
        {"the right token from a stranger's address", "127.0.0.2", WithToken},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SippRun forger;
        forger.scenario = Scenarios + "/invite_refused.xml";
        forger.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
        forger.localIp = c.localIp;
        forger.keys = {{"to", "100"}, {"ruri_params", c.ruriParams}};
        EXPECT_EQ(RunSipp("forger", forger), 0); // SIPp fails on anything but 403
        ++refused;
        EXPECT_TRUE(WaitFor([&] { return seen.CountDebug("403") == refused; })) << seen.DebugText();
    }
    // From the registrar's very address and port, which a normal socket could not even bind.
    SendForged(registrar.Port(), seen.ContactPort(), ForgedInvite(registrar.Port(), seen.ContactPort(), ""));
    ++refused;
    EXPECT_TRUE(WaitFor([&] { return seen.CountDebug("403") == refused; })) << seen.DebugText();
    EXPECT_EQ(seen.CountDebug("fehlt das Kennzeichen"), 5u) << seen.DebugText();
    // The user hears of it once, whatever the mode: it may be a telephone system that rings another address.
    EXPECT_EQ(seen.tokenMissing, 1u);
    EXPECT_TRUE(seen.calls.empty());

    // The registrar puts the token into what it forwards: its calls come through.
    ASSERT_EQ(RunSipp("genuine", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].caller, "0301234567");
}

TEST_F(SipMonitorTest, WrongPasswordEndsTheFirstRegistrationOnce) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar);
    s.password = "falsch";
    // StartRegistered would wait for a connection that never comes, so this test starts the
    // monitor itself.
    monitor.Start(s);
    ASSERT_TRUE(WaitFor([&] { return !seen.statuses.empty(); }));
    EXPECT_EQ(seen.statuses[0].kind, LinkState::ConnectFailed);
    EXPECT_EQ(seen.statuses[0].reason, "401 Unauthorized");
    // The log may name the failure but must not contain the password.
    EXPECT_EQ(seen.DebugText().find("falsch"), std::string::npos);
    // Longer than the 200 ms first retry wait, so a further attempt that reported its failure
    // would show as a second status.
    poster->RunFor(500ms);
    EXPECT_EQ(seen.statuses.size(), 1u);
    EXPECT_FALSE(monitor.Running());
}

// With keepTrying set, the same refusal is Unreachable instead of ConnectFailed, and the monitor
// stays running.
TEST_F(SipMonitorTest, WrongPasswordKeptTryingBacksOffWithoutStorm) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar);
    s.password = "falsch";
    s.keepTrying = true;
    monitor.Start(s);
    poster->RunFor(3500ms);
    // One report; then quiet attempts after 200, 400, 800, 1600 ms waits: at most five in 3.5 s.
    EXPECT_EQ(seen.statuses.size(), 1u);
    ASSERT_FALSE(seen.statuses.empty());
    EXPECT_EQ(seen.statuses[0].kind, LinkState::Unreachable);
    // The first failure arrives as the status and the later ones only as debug lines, hence the 1.
    // The waits end after about 200, 600, 1400 and 3000 ms, and the next one, capped at 2 s, would
    // end near 5 s, so 3.5 s holds at most 1 + 4 attempts.
    const std::size_t attempts = 1 + seen.CountDebug("nicht möglich");
    // The lower bound is below five because each attempt takes time of its own on top of the
    // waits.
    EXPECT_GE(attempts, 3u) << seen.DebugText();
    EXPECT_LE(attempts, 5u) << seen.DebugText();
    EXPECT_TRUE(monitor.Running());
}

TEST_F(SipMonitorTest, RegistrarRestartedOnUdpNextCallSeen) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    registrar.Stop();
    ASSERT_TRUE(registrar.Start()); // forgot every registration
    // The keep-alive's fresh registration (every 2 s here) puts us back before the next call; the same
    // token again, or the registrar's INVITE would be refused.
    ASSERT_TRUE(WaitFor([&] { return registrar.Registrations() >= 1; }, 15s)) << registrar.Log();
    ASSERT_EQ(RunSipp("after-restart", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.calls.size(), 1u);
}

TEST_F(SipMonitorTest, RegistrarRestartedOnTcpIsLostAndBack) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar, Transport::Tcp));
    registrar.Stop();
    // On TCP the closed connection itself tells of the loss. Waiting for Lost before the restart
    // makes sure that the Back below belongs to this outage.
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Lost) == 1; })) << seen.DebugText();
    ASSERT_TRUE(registrar.Start());
    // Retry waits grow up to 2 s, so 15 s leaves room for several attempts.
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Back) == 1; }, 15s)) << seen.DebugText();
    auto caller = Caller(registrar, "call_cancel.xml", "0301234567");
    ASSERT_EQ(RunSipp("tcp-after-restart", caller), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.calls.size(), 1u);
}

TEST_F(SipMonitorTest, SilentRegistrarOnTcpFoundByKeepAlive) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar, Transport::Tcp);
    s.keepAlive = 20s; // the stack's shortest ping interval
    StartRegistered(s);
    registrar.Pause(); // the connection stays, nothing answers
    // A ping every 20 s (up to 20 % sooner), ten seconds for its answer.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Lost) == 1; }, 45s)) << seen.DebugText();
    // 20 s until the ping plus 10 s for its answer make 30 s; the other 3 s are slack. The wait
    // above allows 45 s, so a late discovery fails here on its time instead of there as a missing
    // status.
    EXPECT_LT(std::chrono::steady_clock::now() - since, 33s);
    registrar.Resume();
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Back) == 1; }, 20s)) << seen.DebugText();
}

TEST_F(SipMonitorTest, ThousandCallsAtFiftyPerSecondEachHandledOnceAndCounted) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    auto caller = Caller(registrar, "call_cancel.xml", "0301234567", "Last", 200);
    caller.calls = 1000;
    caller.rate = 50;
    // Every call rings here, gets its 100, and its cancel its 487 (SIPp fails a call on anything else).
    ASSERT_EQ(RunSipp("flood", caller, 90s), 0);
    // The first few are announced, the rest are one count once the flood is over.
    ASSERT_TRUE(WaitFor([&] { return seen.floods.size() == 1; }, 20s)) << seen.DebugText();
    std::set<std::string> ids;
    for (const auto& c : seen.calls)
        ids.insert(c.callId);
    EXPECT_GE(seen.calls.size(), 5u);
    EXPECT_LE(seen.calls.size(), 8u);
    EXPECT_EQ(ids.size(), seen.calls.size());
    EXPECT_EQ(seen.calls.size() + seen.floods[0].calls, 1000u);
    EXPECT_GT(seen.floods[0].span, 15s);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == seen.calls.size(); })) << seen.ends.size();
    poster->RunFor(200ms);
    EXPECT_EQ(seen.ends.size(), seen.calls.size());
    EXPECT_EQ(seen.floods.size(), 1u);
}

TEST_F(SipMonitorTest, FloodThroughTheRegistrarLeavesRoomForARealCall) {
    KamailioOptions options;
    options.sharedMemoryMb = 128; // 1,500 open transactions
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    // One caller rings 1,500 times within three seconds, each call ringing ten seconds: more calls at
    // once than the extension keeps.
    auto flood = Caller(registrar, "call_cancel.xml", "0301234567", "Flut", 10000);
    flood.calls = 1500;
    flood.rate = 500;
    flood.limit = 2000;
    Sipp flooding(Dir(), "flood", flood);
    ASSERT_TRUE(WaitFor([&] { return seen.CountDebug("Zu viele gleichzeitige SIP-Anrufe") == 1; }, 20s))
        << seen.DebugText();
    // Someone else calls while the table is full: announced, and the cancel answered with 487.
    ASSERT_EQ(RunSipp("genuine", Caller(registrar, "call_cancel.xml", "0309999999", "Echt")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.floods.size() == 1; }, 30s)) << seen.DebugText();
    std::size_t flooder = 0, genuine = 0;
    for (const auto& c : seen.calls) {
        flooder += c.caller == "0301234567";
        genuine += c.caller == "0309999999";
    }
    EXPECT_EQ(genuine, 1u);
    EXPECT_LE(flooder, 5u);
    EXPECT_EQ(flooder + seen.floods[0].calls, 1500u);
    const bool genuineEnded = std::any_of(seen.ends.begin(), seen.ends.end(),
                                          [](const CallEnd& e) { return e.caller == "0309999999"; });
    EXPECT_TRUE(genuineEnded);
    EXPECT_EQ(seen.floods.size(), 1u);
}

// A private CA and a registrar certificate signed by it, made by openssl for this test only.
struct Certificates {
    // Paths of PEM files, not their contents. The CA's private key is left out because only
    // MakeCertificates needs it.
    std::string ca, cert, key;
};

// True only if the command exits with 0 within 30 s; what it prints goes to openssl.out in the
// directory.
bool RunQuiet(const std::vector<std::string>& argv, const std::string& dir) {
    return WaitChild(Spawn(argv, dir + "/openssl.out"), 30s) == 0;
}

// Makes a self-signed CA, then a key with a signing request, then the certificate signed by that
// CA. The name prefixes every file, so one directory can hold several sets.
Certificates MakeCertificates(const std::string& dir, const std::string& name,
                              const std::string& subjectAltName) {
    Certificates c{dir + "/" + name + "-ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    const std::string caKey = dir + "/" + name + "-ca.key", csr = dir + "/" + name + ".csr",
                      ext = dir + "/" + name + ".ext";
    // Signing with x509 -req takes extensions from this file and by default not from the request.
    // The subject only says "registrar", so this entry alone decides which address or host name
    // the certificate is valid for.
    WriteFile(ext, "subjectAltName=" + subjectAltName + "\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    std::vector<std::string> makeCa = {"openssl", "req", "-x509"};
    makeCa.insert(makeCa.end(), ec.begin(), ec.end());
    makeCa.insert(makeCa.end(),
                  {"-keyout", caKey, "-out", c.ca, "-days", "2", "-subj", "/CN=Ringcast Test CA"});
    std::vector<std::string> makeCsr = {"openssl", "req"};
    makeCsr.insert(makeCsr.end(), ec.begin(), ec.end());
    makeCsr.insert(makeCsr.end(), {"-keyout", c.key, "-out", csr, "-subj", "/CN=registrar"});
    // EXPECT rather than ASSERT, since the function returns a value; if a step fails, the later
    // ones fail too and name the place.
    EXPECT_TRUE(RunQuiet(makeCa, dir));
    EXPECT_TRUE(RunQuiet(makeCsr, dir));
    EXPECT_TRUE(RunQuiet({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", caKey,
                          "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext},
                         dir));
    return c;
}

TEST_F(SipMonitorTest, TlsWithPrivateCaRegistersAndRings) {
    const Certificates certs = MakeCertificates(Dir(), "good", "IP:127.0.0.1");
    KamailioOptions options;
    options.tlsPort = FreePort();
    options.certFile = certs.cert;
    options.keyFile = certs.key;
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar, Transport::Tls);
    // Settings() fills in the registrar's plain port; TLS listens on a port of its own.
    s.registrarPort = options.tlsPort;
    // The private CA is in no system store, so the monitor has to be told to accept it.
    s.caFile = certs.ca;
    StartRegistered(s);
    ASSERT_EQ(RunSipp("tls-call", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
}

TEST_F(SipMonitorTest, TlsRefusesWrongNameAndUnknownCa) {
    const Certificates wrongName = MakeCertificates(Dir(), "other", "DNS:other.example");
    const Certificates stranger = MakeCertificates(Dir(), "stranger", "IP:127.0.0.1");
    KamailioOptions options;
    options.tlsPort = FreePort();
    options.certFile = wrongName.cert;
    options.keyFile = wrongName.key;
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar, Transport::Tls);
    s.registrarPort = options.tlsPort;
    const std::pair<std::string, std::string> cases[] = {
        {wrongName.ca, "IP address mismatch"}, {stranger.ca, "unable to get local issuer certificate"}};
    for (const auto& [ca, why] : cases) {
        SCOPED_TRACE(ca);
        // Otherwise the second round's wait would end at once on the first round's status.
        seen.statuses.clear();
        s.caFile = ca;
        // The same monitor is started again; that works because a failed first registration leaves
        // it not running, as the end of each round checks.
        monitor.Start(s);
        ASSERT_TRUE(WaitFor([&] { return !seen.statuses.empty(); }, 40s));
        EXPECT_EQ(seen.statuses[0].kind, LinkState::ConnectFailed) << seen.statuses[0].reason;
        EXPECT_EQ(seen.statuses[0].reason, "Zertifikat der Telefonanlage abgelehnt: " + why);
        EXPECT_FALSE(monitor.Running());
    }
}

TEST_F(SipMonitorTest, TooBriefRegistrationIsRenewedWithTheRegistrarsMinimum) {
    KamailioOptions options;
    options.minExpires = 120;
    options.rejectBrief = true;
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar);
    // Below the registrar's minimum of 120 s, so the first REGISTER is refused with 423 and the
    // monitor has to ask again for 120 s. Each debug line must appear once, which rules out a loop
    // of refusals.
    s.expiry = 30;
    StartRegistered(s);
    EXPECT_EQ(seen.CountDebug("mindestens 120 s (423"), 1u) << seen.DebugText();
    EXPECT_EQ(seen.CountDebug("angemeldet für 120 s"), 1u) << seen.DebugText();
}

TEST_F(SipMonitorTest, ForkedAndRetransmittedInviteIsOneCall) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    SippRun fork;
    fork.scenario = Scenarios + "/invite_forked.xml";
    fork.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    fork.keys = {{"to", "100"}, {"from", "0301234567"}, {"ruri_params", WithToken}};
    // SIPp answers a repeated 100 by sending its last message again, which here would never end.
    fork.extraArgs = {"-nr"};
    ASSERT_EQ(RunSipp("forked", fork, 15s), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; }));
    poster->RunFor(300ms);
    EXPECT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.ends.size(), 1u);
}

TEST_F(SipMonitorTest, StopUnregistersAndReturnsAtOnce) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    const auto before = std::chrono::steady_clock::now();
    monitor.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_FALSE(monitor.Running());
    // Our contact is gone: a call now finds nobody at the extension.
    ASSERT_TRUE(WaitFor([&] { return registrar.Registrations(true) == 1; })) << registrar.Log();
    SippRun caller = Caller(registrar, "call_cancel.xml", "0301234567");
    Sipp sipp(Dir(), "after-stop", caller);
    EXPECT_NE(sipp.Wait(20s), 0);
    EXPECT_NE(ReadText(Dir() + "/after-stop-errors.log").find("404"), std::string::npos);
    poster->RunFor(100ms);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(SipMonitorTest, RegistrarThatComesLateIsWaitedForWhenAsked) {
    // The port is already fixed by the constructor, so the settings can name it before the
    // registrar runs.
    Kamailio registrar(Dir());
    // On TCP the closed port refuses at once (on UDP the REGISTER would wait out its 32 s transaction).
    auto s = Settings(registrar, Transport::Tcp);
    s.keepTrying = true;
    monitor.Start(s);
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Unreachable) == 1; })) << seen.DebugText();
    poster->RunFor(1s);
    ASSERT_TRUE(registrar.Start());
    ASSERT_TRUE(WaitFor([&] { return seen.CountStatus(LinkState::Connected) == 1; })) << seen.DebugText();
    // Unreachable, then Connected: the failed attempts in between stay quiet, and the first
    // success is not a Back, since there was no registration before it.
    EXPECT_EQ(seen.statuses.size(), 2u);
    EXPECT_TRUE(monitor.Running());
}

TEST_F(SipMonitorTest, JunkAndAFloodOfDatagramsLeaveCallsWorking) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(seen.ContactPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fixed seed, so each run sends the same bytes and a failure can be repeated.
    std::mt19937 random(2626);
    const std::string invite =
        "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-x\r\n"
        "From: <sip:1@x>;tag=a\r\nTo: <sip:100@x>\r\nCall-ID: junk\r\nCSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = invite;
        // A third of the 3000 datagrams is pure noise of 1 to 1400 bytes; the other 2000 are the
        // INVITE above with up to four bytes changed, which get much further into the parser.
        if (i % 3 == 0) {
            bytes.assign(1 + random() % 1400, '\0');
            for (auto& c : bytes)
                c = static_cast<char>(random());
        } else {
            for (int k = 0; k < 4; ++k)
                bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Runs the hand-overs now and then so that they do not pile up during the flood.
        if (i % 100 == 0)
            poster->RunPending();
    }
    ::close(fd);
    poster->RunFor(500ms);
    // What came from our own address (which is the registrar's here) may count as a call; each once.
    const std::size_t before = seen.calls.size();
    ASSERT_EQ(RunSipp("after-junk", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.calls.size() == before + 1; })) << seen.DebugText();
    EXPECT_EQ(seen.calls.back().caller, "0301234567");
    EXPECT_EQ(seen.CountStatus(LinkState::Lost), 0u);
}

// A registrar of the test's own that answers every REGISTER with 200 OK but keeps the contact for 0 s.
class ZeroExpiryRegistrar {
public:
    ZeroExpiryRegistrar() {
        const testsupport::LoopbackListener socket = testsupport::UdpOnLoopback();
        if (socket.fd < 0)
            ADD_FAILURE() << std::strerror(errno);
        m_fd = socket.fd;
        m_port = socket.port;
        m_thread = std::thread([this] { Serve(); });
    }
    ~ZeroExpiryRegistrar() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }
    std::size_t Registers() const { return m_registers; }

private:
    void Serve() {
        char buffer[8192];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).rfind("REGISTER ", 0) != 0)
                continue;
            ++m_registers;
            std::istringstream request(std::string(buffer, static_cast<std::size_t>(n)));
            std::string line, answer = "SIP/2.0 200 OK\r\n";
            while (std::getline(request, line) && line != "\r") {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"})
                    if (line.rfind(name, 0) == 0)
                        answer += line + "\r\n";
                if (line.rfind("To:", 0) == 0)
                    answer += line + ";tag=zero\r\n";
                if (line.rfind("Contact:", 0) == 0)
                    answer += line.substr(0, line.find('>') + 1) + ";expires=0\r\n";
            }
            answer += "Expires: 0\r\nContent-Length: 0\r\n\r\n";
            ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_registers{0};
    std::thread m_thread;
};

TEST_F(SipMonitorTest, RegistrarThatKeepsUsForNoTimeIsNoRegistration) {
    ZeroExpiryRegistrar registrar;
    SipSettings s;
    s.registrarHost = "127.0.0.1";
    s.registrarPort = registrar.Port();
    s.user = "100";
    s.password = "geheim";
    s.keepAlive = 2s;
    s.contactToken = Token;
    // Switched on by hand: the first registration failed, and the monitor says so and ends.
    monitor.Start(s);
    ASSERT_TRUE(WaitFor([&] { return !seen.statuses.empty(); })) << seen.DebugText();
    EXPECT_EQ(seen.statuses[0].kind, LinkState::ConnectFailed);
    EXPECT_NE(seen.statuses[0].reason.find("0 s"), std::string::npos) << seen.statuses[0].reason;
    EXPECT_FALSE(monitor.Running());

    // Kept trying: one report, then attempts after 1 s, 2 s, 4 s... (not a REGISTER every half second).
    seen.statuses.clear();
    s.keepTrying = true;
    const std::size_t before = registrar.Registers();
    monitor.Start(s);
    poster->RunFor(3500ms); // a rate is measured over a time
    ASSERT_EQ(seen.statuses.size(), 1u) << seen.DebugText();
    EXPECT_EQ(seen.statuses[0].kind, LinkState::Unreachable);
    const std::size_t attempts = registrar.Registers() - before;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 3u);
    EXPECT_TRUE(monitor.Running());
}

TEST_F(SipMonitorTest, RegistrarOnIpv6InBrackets) {
    KamailioOptions options;
    options.ipv6 = true;
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    // Built from texts instead of Settings() so that the bracketed address passes through the real
    // parser. The fixture's short retry and keep-alive times therefore do not apply here.
    const auto texts =
        SettingsFromTexts({"[::1]:" + std::to_string(registrar.Port()), "100", "", "", "udp", "", ""});
    ASSERT_TRUE(texts.settings) << texts.error;
    auto s = *texts.settings;
    s.password = "geheim";
    StartRegistered(s);
    EXPECT_EQ(seen.CountDebug("@[::1]:"), 1u) << seen.DebugText();
    ASSERT_EQ(RunSipp("v6-call", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.calls.size(), 1u);
}

TEST_F(SipMonitorTest, RenewsAtHalfTheGrantedTime) {
    KamailioOptions options;
    // Low enough for the registrar to grant the 4 s asked for below instead of raising them.
    options.minExpires = 1;
    Kamailio registrar(Dir(), options);
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar);
    s.expiry = 4;
    s.keepAlive = 60s; // the renewal, not the keep-alive, has to keep us there
    StartRegistered(s);
    EXPECT_EQ(seen.CountDebug("angemeldet für 4 s"), 1u) << seen.DebugText();
    // Half of 4 s puts the renewals at about 2, 4 and 6 s, so the call below arrives when the
    // first grant has long run out.
    poster->RunFor(7s); // without renewals the registrar would have dropped us after 4 s
    ASSERT_EQ(RunSipp("renewed", Caller(registrar, "call_cancel.xml", "0301234567")), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; })) << seen.DebugText();
    EXPECT_EQ(seen.CountStatus(LinkState::Lost), 0u);
}

TEST_F(SipMonitorTest, InviteNeverCancelledEndsAsMissedWithoutAnswer) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    auto s = Settings(registrar);
    s.ringTimeout = 1s;
    StartRegistered(s);
    SippRun caller;
    caller.scenario = Scenarios + "/invite_unanswered.xml";
    caller.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    caller.keys = {{"to", "100"}, {"from", "0301234567"}, {"ruri_params", WithToken}};
    caller.pauseMs = 2500; // SIPp fails the call on any answer besides 100 while it waits
    ASSERT_EQ(RunSipp("unanswered", caller), 0);
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
    EXPECT_GE(seen.ends[0].duration, 900ms);
    EXPECT_LT(seen.ends[0].duration, 2000ms);
}

} // namespace
