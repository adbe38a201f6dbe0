// The SIP monitor against Debian's kamailio (registrar, digest authentication, parallel forking) and SIPp
// (callers, a second telephone, strangers), all on loopback inside the test's own network namespace. The test
// thread plays the main thread: the monitor's hand-overs queue up until it runs them.
#include "sip/sipmonitor.h"
#include "sipharness.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

using namespace sip;
using namespace siptest;
using namespace std::chrono_literals;
using stage::LinkState;

namespace {

// Directory of the SIPp scenario files; the tests append "/" and a file name, so it needs no
// trailing slash.
const std::string Scenarios = RINGCAST_SIP_SCENARIOS;

// Collects what the monitor hands over, in order of arrival. The vectors are filled only while the
// test thread runs the poster's queue, so they need no lock, and a test sees nothing new unless it
// runs that queue.
struct Seen {
    std::vector<IncomingCall> calls;
    std::vector<CallEnd> ends;
    std::vector<stage::LinkStatus> statuses;
    std::vector<std::string> debug;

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
    // The handlers capture this and append to seen, so the monitor must not call them once the
    // fixture is gone. The poster is created first because the monitor receives it in its
    // constructor.
    SipMonitorTest()
        : poster(std::make_shared<testsupport::QueuePoster>()),
          monitor(poster, Handlers{[this](const IncomingCall& c) { seen.calls.push_back(c); },
                                   [this](const CallEnd& e) { seen.ends.push_back(e); },
                                   [this](const stage::LinkStatus& s) { seen.statuses.push_back(s); },
                                   [this](const std::string& d) { seen.debug.push_back(d); }}) {}

    // Runs after the test body, when that test's local Kamailio object is already destroyed, and
    // also after the tests in which the monitor has stopped by itself or by an earlier Stop. Stop
    // therefore has to cope with being repeated and with a registrar that is gone.
    ~SipMonitorTest() override { monitor.Stop(); }

    std::string Dir() const { return dir.path().string(); }

    // Returns a copy that a test may change before Start. The retry waits begin at 200 ms and are
    // capped at 2 s so that the reconnect tests finish quickly; user and password have to be an
    // account the registrar accepts.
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
    // The contact's own port, so no registrar stands between SIPp and the monitor that could
    // swallow or replace an answer.
    direct.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    direct.keys = {{"to", "100"}, {"from", "0301234567"}, {"name", "Direkt"}};
    // Rings much longer than the other calls to give an unwanted answer time to show up.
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
    // A wrong announcement could still be in the queue when SIPp ends, so run it before checking
    // that there was none.
    poster->RunFor(300ms);
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(seen.CountDebug("403"), 1u) << seen.DebugText();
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
    // The monitor keeps its settings, so the registrar has to come back on the same port.
    registrar.Stop();
    ASSERT_TRUE(registrar.Start()); // forgot every registration
    // The keep-alive's fresh registration (every 2 s here) puts us back before the next call.
    poster->RunFor(3s);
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

// At 50 calls per second the run takes about 20 s, and with 200 ms of ringing some ten calls
// overlap at any moment, so the monitor has to keep their Call-IDs apart.
TEST_F(SipMonitorTest, ThousandCallsAtFiftyPerSecondEachAnnouncedOnce) {
    Kamailio registrar(Dir());
    ASSERT_TRUE(registrar.Start());
    StartRegistered(Settings(registrar));
    auto caller = Caller(registrar, "call_cancel.xml", "0301234567", "Last", 200);
    caller.calls = 1000;
    caller.rate = 50;
    ASSERT_EQ(RunSipp("flood", caller, 90s), 0);
    // Waits for at least 1000, so surplus ends do not turn into a timeout; the exact number is
    // checked below.
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() >= 1000; }, 20s)) << seen.ends.size();
    // 1000 announcements with 1000 different ids mean that no call was announced twice and none
    // was lost in another.
    std::set<std::string> ids;
    for (const auto& c : seen.calls)
        ids.insert(c.callId);
    EXPECT_EQ(seen.calls.size(), 1000u);
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(seen.ends.size(), 1000u);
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
    // Sent straight to the contact, so that the scenario alone decides which copies of the INVITE
    // arrive.
    fork.target = "127.0.0.1:" + std::to_string(seen.ContactPort());
    fork.keys = {{"to", "100"}, {"from", "0301234567"}};
    // SIPp answers a repeated 100 by sending its last message again, which here would never end.
    fork.extraArgs = {"-nr"};
    ASSERT_EQ(RunSipp("forked", fork, 15s), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.ends.size() == 1; }));
    // Time for a second announcement or end from one of the other copies to appear.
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
    // Only the call to Stop is timed: it must not wait for the registrar's answer to the
    // unregistration.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_FALSE(monitor.Running());
    // Our contact is gone: a call now finds nobody at the extension.
    std::this_thread::sleep_for(500ms);
    SippRun caller = Caller(registrar, "call_cancel.xml", "0301234567");
    // Started directly because this call is meant to fail, and RunSipp would report that as a test
    // failure.
    Sipp sipp(Dir(), "after-stop", caller);
    EXPECT_NE(sipp.Wait(20s), 0);
    // The log's name comes from the run name given to Sipp above; the 404 shows that the call
    // failed for want of a contact and not for another reason.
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
    caller.keys = {{"to", "100"}, {"from", "0301234567"}};
    // Longer than the 1 s ring timeout, so SIPp is still listening when the monitor gives the call
    // up and would notice an answer sent at that moment.
    caller.pauseMs = 2500; // SIPp fails the call on any answer besides 100 while it waits
    ASSERT_EQ(RunSipp("unanswered", caller), 0);
    // No wait is needed: RunSipp ran the queue for well over the 1 s timeout.
    ASSERT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(seen.ends[0].outcome, Outcome::Missed);
    // The end has to come from the 1 s ring timeout: not clearly earlier, and not only when SIPp
    // finishes after 2.5 s.
    EXPECT_GE(seen.ends[0].duration, 900ms);
    EXPECT_LT(seen.ends[0].duration, 2000ms);
}

} // namespace
