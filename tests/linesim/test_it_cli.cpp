// The command line as scripts and users call it: output, messages and exit codes.
#include "clirun.h"
#include "linesim/capimessage.h"
#include "rawclient.h"
#include "support/linesimprocess.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using linesimtest::CliRun;
using linesimtest::runCli;

TEST(Cli, CommandsDriveTheBox) {
    testsupport::LineSimulatorProcess box;
    ASSERT_TRUE(box.running());
    const std::string control = box.controlAddress();

    CliRun ring = runCli({"ring", "--from", "0301234", "--to", "5551", "--cip", "16", "--from-type",
                          "national", "--ring-seconds", "0", "--control", control});
    EXPECT_EQ(ring.exitCode, 0) << ring.err;
    EXPECT_EQ(ring.out, "call 1\n");
    EXPECT_GE(box.waitForLineStartingWith("* call 1 ringing PLCI=0x00000101 from=0301234 to=5551 CIP=16"), 0);

    CliRun withheld = runCli({"ring", "--withheld", "--to=5552", "--control=" + control});
    EXPECT_EQ(withheld.exitCode, 0) << withheld.err;
    EXPECT_EQ(withheld.out, "call 2\n");

    CliRun status = runCli({"status", "--control", control});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_NE(status.out.find("call 1 state=ringing PLCI=0x00000101 from=0301234 to=5551 CIP=16"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("call 2 state=ringing PLCI=0x00000201 from=withheld to=5552"),
              std::string::npos)
        << status.out;

    EXPECT_EQ(runCli({"hangup", "1", "--control", control}).exitCode, 0);
    EXPECT_EQ(runCli({"answer-elsewhere", "2", "--control", control}).exitCode, 0);
    EXPECT_GE(box.waitForLineStartingWith("* call 2 gone"), 0);

    CliRun unknown = runCli({"hangup", "9", "--control", control});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "ringcast-linesim: unknown call 9\n");
    CliRun notConnected = runCli({"ring", "--from", "1", "--to", "2", "--control", control});
    ASSERT_EQ(notConnected.exitCode, 0);
    CliRun dtmf = runCli({"dtmf", "1", "123", "--control", control});
    EXPECT_EQ(dtmf.exitCode, 1);
    EXPECT_NE(dtmf.err.find("not connected"), std::string::npos) << dtmf.err;

    CliRun rich = runCli({"ring", "--from", "1", "--to", "2", "--called-subaddress", "8050", "--user-user",
                          "0441", "--control", control});
    EXPECT_EQ(rich.exitCode, 0) << rich.err;
    ASSERT_EQ(rich.out.rfind("call ", 0), 0u) << rich.out;
    CliRun info =
        runCli({"info", rich.out.substr(5, rich.out.size() - 6), "0x001C", "0102", "--control", control});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    CliRun infoUnknown = runCli({"info", "99", "0x001C", "01", "--control", control});
    EXPECT_EQ(infoUnknown.exitCode, 1);
    EXPECT_EQ(infoUnknown.err, "ringcast-linesim: unknown call 99\n");

    CliRun burst = runCli({"burst", "--count", "20", "--rate", "200", "--to", "5551", "--from-prefix", "0301",
                           "--ring-seconds", "0.05", "--control", control});
    EXPECT_EQ(burst.exitCode, 0) << burst.err;
    EXPECT_EQ(burst.out, "offered=20 refused=0\n");
    EXPECT_GE(box.waitForLine(
                  [](const std::string& l) { return l.find("from=030120 to=5551") != std::string::npos; }),
              0);
}

TEST(Cli, UnreachableBoxAndBadUsage) {
    // A port that was just free: nothing listens there.
    int port = 0;
    {
        testsupport::LineSimulatorProcess box;
        ASSERT_TRUE(box.running());
        port = box.controlPort();
    }
    CliRun unreachable = runCli({"status", "--control", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(unreachable.exitCode, 3);
    EXPECT_NE(unreachable.err.find("not reachable at 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << unreachable.err;

    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"ring", "--to", "5551"},
                                                 {"ring", "--from", "1"},
                                                 {"hangup"},
                                                 {"dtmf", "1"},
                                                 {"info", "1", "0x001C"},
                                                 {"serve", "--capi", "10.0.0.1:5031"},
                                                 {"serve", "--channels", "x"},
                                                 {"ring", "--from", "1", "--to", "2", "--colour", "red"},
                                                 {"refuse-register"},
                                                 {"refuse-register", "maybe"},
                                                 {"drop-app"},
                                                 {"drop-app", "1", "--after="},
                                                 {"send-raw"},
                                                 {"send-raw", "1"},
                                                 {"send-raw", "1", "00", "11"},
                                                 {"half-frame"},
                                                 {"half-frame", "1"},
                                                 {"half-frame", "1", "22", "00", "11"},
                                                 {"silence-app"},
                                                 {"silence-app", "1", "2"},
                                                 {"serve", "--refuse-register", "0"},
                                                 {"fly"}}) {
        const CliRun r = runCli(args);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << ::testing::PrintToString(args);
    }
    EXPECT_EQ(runCli({"--help"}).exitCode, 0);

    const CliRun noDir = runCli(
        {"serve", "--capi", "127.0.0.1:0", "--control", "127.0.0.1:0", "--record-dir", "/nonexistent/x"});
    EXPECT_EQ(noDir.exitCode, 2);
    EXPECT_NE(noDir.err.find("/nonexistent/x is not a directory"), std::string::npos) << noDir.err;
}

namespace {

// The word the box answers a registration with (0 = registered), or -1 when no answer came.
int registrationAnswer(linesimtest::RawClient& client) {
    if (!client.sendFrame(linesimtest::registrationPayload(1024)))
        return -1;
    const auto answer = client.readFrame();
    if (!answer || answer->size() < 10)
        return -1;
    return (*answer)[8] | ((*answer)[9] << 8);
}

} // namespace

TEST(Cli, RegistrationsRefusedFromTheStartUntilSwitchedOffAndAnApplicationDropped) {
    testsupport::LineSimulatorProcess box({"--refuse-register", "0x1004"});
    ASSERT_TRUE(box.running());
    const std::string control = box.controlAddress();
    {
        linesimtest::RawClient refused(box.capiPort());
        EXPECT_EQ(registrationAnswer(refused), 0x1004);
        EXPECT_TRUE(refused.closedByPeer());
    }
    CliRun off = runCli({"refuse-register", "off", "--control", control});
    EXPECT_EQ(off.exitCode, 0) << off.err;
    EXPECT_EQ(off.out, "");
    linesimtest::RawClient app(box.capiPort());
    EXPECT_EQ(registrationAnswer(app), 0);
    ASSERT_GE(box.waitForLineStartingWith("* 1 registered"), 0);

    EXPECT_EQ(runCli({"refuse-register", "0x1005", "--control", control}).exitCode, 0);
    {
        linesimtest::RawClient refused(box.capiPort());
        EXPECT_EQ(registrationAnswer(refused), 0x1005);
    }

    CliRun armed = runCli({"drop-app", "1", "--after", "CONNECT_IND", "--control", control});
    EXPECT_EQ(armed.exitCode, 0) << armed.err;
    EXPECT_GE(box.waitForLineStartingWith("* 1 will be cut off after the next CONNECT_IND"), 0);
    CliRun now = runCli({"drop-app", "1", "--control", control});
    EXPECT_EQ(now.exitCode, 0) << now.err;
    EXPECT_TRUE(app.closedByPeer());
    EXPECT_GE(box.waitForLineStartingWith("! 1 cut off by the line (the box stays up)"), 0);
    EXPECT_GE(box.waitForLineStartingWith("* 1 released"), 0);
    CliRun again = runCli({"drop-app", "1", "--control", control});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "ringcast-linesim: unknown application 1\n");
    CliRun badName = runCli({"drop-app", "1", "--after", "CONNECT_REQ", "--control", control});
    EXPECT_EQ(badName.exitCode, 1);
}

TEST(Cli, TraceTimesEndEachTraceLineWithTheWallClock) {
    const auto wallNs = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    };
    const long long before = wallNs();
    // The "listening" line stays as it is: scripts read the ports from it (running() depends on that).
    testsupport::LineSimulatorProcess box({"--trace-times"});
    ASSERT_TRUE(box.running());
    linesimtest::RawClient app(box.capiPort());
    EXPECT_EQ(registrationAnswer(app), 0);
    const int at = box.waitForLineStartingWith("* 1 registered");
    ASSERT_GE(at, 0);
    const long long after = wallNs();
    const std::string line = box.lines()[static_cast<std::size_t>(at)];
    const std::size_t stamp = line.rfind(" t_ns=");
    ASSERT_NE(stamp, std::string::npos) << line;
    const std::string digits = line.substr(stamp + 6);
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    const long long ns = std::stoll(digits);
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
}

TEST(Cli, SendRawWritesTheOctetsAsOneFrame) {
    testsupport::LineSimulatorProcess box;
    ASSERT_TRUE(box.running());
    const std::string control = box.controlAddress();
    linesimtest::RawClient app(box.capiPort());
    EXPECT_EQ(registrationAnswer(app), 0);

    CliRun raw = runCli({"send-raw", "1", "FFFF01000282070001010000", "--control", control});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, "");
    const auto frame = app.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame,
              (linesim::Bytes{0xFF, 0xFF, 0x01, 0x00, 0x02, 0x82, 0x07, 0x00, 0x01, 0x01, 0x00, 0x00}));
    EXPECT_GE(box.waitForLineStartingWith("> 1 RAW Octets=12 Data=FFFF01000282070001010000"), 0);

    CliRun odd = runCli({"send-raw", "1", "ABC", "--control", control});
    EXPECT_EQ(odd.exitCode, 1);
    EXPECT_NE(odd.err.find("hex digits"), std::string::npos) << odd.err;
    CliRun unknown = runCli({"send-raw", "2", "00", "--control", control});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "ringcast-linesim: unknown application 2\n");
    EXPECT_FALSE(app.readFrame(std::chrono::milliseconds(200))) << "nothing else went out";
}

namespace {

linesim::Bytes listenReq() {
    _cmsg m;
    linesim::initMessage(m, 1, linesim::commandWord(CAPI_LISTEN, CAPI_REQ), 1, 1);
    m.CIPmask = 0x1FFF03FE;
    return linesim::encodeMessage(m);
}

} // namespace

TEST(Cli, HalfFrameAndSilenceLeaveTheLinkOpen) {
    testsupport::LineSimulatorProcess box;
    ASSERT_TRUE(box.running());
    const std::string control = box.controlAddress();
    linesimtest::RawClient stalled(box.capiPort());
    EXPECT_EQ(registrationAnswer(stalled), 0);
    linesimtest::RawClient silent(box.capiPort());
    EXPECT_EQ(registrationAnswer(silent), 0);

    CliRun half = runCli({"half-frame", "1", "22", "0102", "--control", control});
    EXPECT_EQ(half.exitCode, 0) << half.err;
    EXPECT_EQ(stalled.readOctets(), (linesim::Bytes{0x00, 0x18, 0x01, 0x02}));
    // Still read and traced, never answered, never closed.
    ASSERT_TRUE(stalled.sendFrame(listenReq()));
    EXPECT_GE(box.waitForLineStartingWith("< 1 LISTEN_REQ"), 0);
    EXPECT_FALSE(stalled.closedByPeer(std::chrono::milliseconds(300)));
    CliRun again = runCli({"half-frame", "1", "22", "--control", control});
    EXPECT_EQ(again.exitCode, 1);

    CliRun silence = runCli({"silence-app", "2", "--control", control});
    EXPECT_EQ(silence.exitCode, 0) << silence.err;
    EXPECT_GE(box.waitForLineStartingWith("* 2 released"), 0);
    ASSERT_TRUE(silent.sendFrame(listenReq()));
    EXPECT_FALSE(silent.closedByPeer(std::chrono::milliseconds(300)));
    EXPECT_EQ(box.waitForLineStartingWith("< 2 ", 0, std::chrono::milliseconds(100)), -1);
    EXPECT_EQ(runCli({"silence-app", "2", "--control", control}).exitCode, 1);
}
