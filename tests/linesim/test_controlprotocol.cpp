// The control protocol's commands against an in-process box.
#include "boxharness.h"
#include "linesim/controlprotocol.h"
#include "linesim/eventloop.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

struct ControlHarness : linesimtest::Harness {
    linesim::ControlProtocol protocol{box, timers};
    Lines run(const std::string& line) {
        Lines replies;
        protocol.execute(line, [&replies](const std::string& r) { replies.push_back(r); });
        return replies;
    }
};

} // namespace

TEST(ControlProtocol, RingHangupAndStatus) {
    ControlHarness h;
    const int app = h.registerApp();
    h.listen(app);
    EXPECT_EQ(h.run("ring to=5551 from=0301234 cip=1 from-type=international ring-seconds=0.5"),
              Lines{"ok call 1"});
    EXPECT_EQ(h.messages(app).back(), "> 1 CONNECT_IND PLCI=0x00000101 CIP=1 Called=5551 Calling=0301234");
    EXPECT_EQ(h.run("ring to=5552 withheld"), Lines{"ok call 2"});
    EXPECT_EQ(h.messages(app).back(), "> 1 CONNECT_IND PLCI=0x00000201 CIP=16 Called=5552 Calling=");
    const Lines status = h.run("status");
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status[0], "app 1 MaxBDataBlocks=7 MaxBDataLen=1024 listen=1:0x1FFF03FE");
    EXPECT_EQ(
        status[1].rfind("call 1 state=ringing PLCI=0x00000101 from=0301234 to=5551 CIP=1 apps=1:offered", 0),
        0u)
        << status[1];
    EXPECT_EQ(status[2].rfind("call 2 state=ringing PLCI=0x00000201 from=withheld", 0), 0u) << status[2];
    EXPECT_EQ(status[3], "ok");
    EXPECT_EQ(h.run("hangup 2"), Lines{"ok"});
    EXPECT_EQ(h.run("hangup 2"), Lines{"error call 2 is already being cleared"});
    EXPECT_EQ(h.run("answer-elsewhere 7"), Lines{"error unknown call 7"});
    EXPECT_EQ(h.run("dtmf 1 123"), Lines{"error call 1 is not connected to an application"});
    h.timers.advance(500ms);
    EXPECT_EQ(h.messages(app).back(), "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x3490");
}

TEST(ControlProtocol, RingWithSubaddressesAndAdditionalInfoThenInfo) {
    ControlHarness h;
    const int app = h.registerApp();
    h.listen(app);
    EXPECT_EQ(h.run("ring to=5551 from=0301234 called-subaddress=8050 calling-subaddress=80 "
                    "user-user=04414243 facility=91A1"),
              Lines{"ok call 1"});
    const auto decoded = linesim::decodeMessage(h.lastSent(app));
    ASSERT_EQ(decoded->status, linesim::DecodedMessage::Status::Ok);
    EXPECT_EQ(linesim::structContent(decoded->cmsg.CalledPartySubaddress), "\x80\x50");
    EXPECT_EQ(linesim::structContent(decoded->cmsg.CallingPartySubaddress), "\x80");
    EXPECT_EQ(linesim::structContent(decoded->cmsg.Useruserdata), "\x04"
                                                                  "ABC");
    EXPECT_EQ(linesim::structContent(decoded->cmsg.Facilitydataarray), "\x91\xA1");
    EXPECT_EQ(h.run("info 1 0x001C 0102"), Lines{"ok"});
    EXPECT_EQ(h.messages(app).back(), "> 1 INFO_IND PLCI=0x00000101 InfoNumber=0x001C InfoLength=2");
}

TEST(ControlProtocol, BadCommandsGetAnError) {
    ControlHarness h;
    for (const char* line : {"",
                             "ring",
                             "ring to=5551",
                             "ring to=5551 from=12 cip=x",
                             "ring to=5551 from=12 colour=red",
                             "ring to=5551 from=12 ring-seconds=-1",
                             "hangup",
                             "hangup x",
                             "hangup 1 2",
                             "dtmf 1",
                             "explode",
                             "burst count=0 rate=1 to=1",
                             "burst count=5 rate=1",
                             "ring 5551 =x",
                             "refuse-register",
                             "refuse-register 0",
                             "refuse-register 0x10000",
                             "refuse-register 0x10g4",
                             "refuse-register on",
                             "refuse-register 0x1004 off",
                             "drop-app",
                             "drop-app x",
                             "drop-app 1",
                             "drop-app 1 2",
                             "drop-app 1 when=CONNECT_IND",
                             "send-raw",
                             "send-raw 1",
                             "send-raw x 00",
                             "send-raw 1 00",
                             "send-raw 1 00 11",
                             "half-frame",
                             "half-frame 1",
                             "half-frame 1 x 00",
                             "half-frame 1 22 00 11",
                             "silence-app",
                             "silence-app x",
                             "silence-app 1 2",
                             "ring to=5551 from=12 user-user=ABC",
                             "ring to=5551 from=12 called-subaddress=zz",
                             "info",
                             "info 1 0x001C",
                             "info x 0x001C 00",
                             "info 1 0 00",
                             "info 1 0x001C 0G",
                             "info 1 0x001C 00"}) {
        const Lines replies = h.run(line);
        ASSERT_EQ(replies.size(), 1u) << line;
        EXPECT_EQ(replies[0].rfind("error ", 0), 0u) << line << " -> " << replies[0];
    }
    EXPECT_EQ(h.box.callCount(), 0u);
}

TEST(ControlProtocol, BurstOffersItsCallsAtTheRateAndAnswersAtTheEnd) {
    ControlHarness h;
    const int app = h.registerApp();
    h.listen(app);
    Lines replies;
    h.protocol.execute("burst count=10 rate=5 to=5551 from-prefix=0301 ring-seconds=0.1",
                       [&replies](const std::string& r) { replies.push_back(r); });
    auto offered = [&h, app]() {
        int n = 0;
        for (const auto& l : h.messages(app))
            n += l.rfind("> 1 CONNECT_IND", 0) == 0;
        return n;
    };
    // The burst's clock is the real one; the manual timers only trigger its steps, so wait in real time.
    EXPECT_EQ(offered(), 1);
    EXPECT_TRUE(replies.empty());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (replies.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        h.timers.advance(20ms);
    }
    EXPECT_EQ(replies, Lines{"ok offered=10 refused=0"});
    EXPECT_EQ(offered(), 10);
    EXPECT_TRUE(h.traceHas("from=030110 to=5551"));
}

TEST(ControlProtocol, RefusedRegistrationsUntilSwitchedOff) {
    ControlHarness h;
    EXPECT_EQ(h.run("refuse-register 0x1004"), Lines{"ok"});
    EXPECT_EQ(h.registerApp(), 0);
    std::uint16_t info = 0;
    EXPECT_EQ(h.box.registerApp({3072, 2, 7, 1024}, info), 0);
    EXPECT_EQ(info, 0x1004);
    EXPECT_EQ(h.trace.back(),
              "! registration refused: MaxLogicalConnection=2 MaxBDataBlocks=7 MaxBDataLen=1024 "
              "Info=0x1004 (refusing registrations)");
    // A registration the box would refuse anyway keeps its own reason.
    EXPECT_EQ(h.box.registerApp({3072, 2, 7, 100}, info), 0);
    EXPECT_EQ(info, 0x1002);
    EXPECT_EQ(h.run("refuse-register 4104"), Lines{"ok"}); // decimal 0x1008
    EXPECT_EQ(h.box.registerApp({3072, 2, 7, 1024}, info), 0);
    EXPECT_EQ(info, 0x1008);
    EXPECT_EQ(h.run("refuse-register off"), Lines{"ok"});
    EXPECT_EQ(h.registerApp(), 1);
    EXPECT_EQ(h.run("status"), (Lines{"app 1 MaxBDataBlocks=7 MaxBDataLen=1024 listen=none", "ok"}));
}

TEST(ControlProtocol, DropAppCutsOneApplicationOffAtOnceOrAfterAMessage) {
    ControlHarness h;
    const int first = h.registerApp();
    const int second = h.registerApp();
    h.listen(first);
    h.listen(second);
    EXPECT_EQ(h.run("drop-app 3"), Lines{"error unknown application 3"});
    EXPECT_EQ(h.run("drop-app 1 after=CONNECT_REQ"),
              Lines{"error \"CONNECT_REQ\" is not a message the box sends"});
    EXPECT_EQ(h.run("drop-app 1 after=CONNECT_IND"), Lines{"ok"});
    EXPECT_EQ(h.run("status").front(),
              "app 1 MaxBDataBlocks=7 MaxBDataLen=1024 listen=1:0x1FFF03FE drop-after=CONNECT_IND");
    EXPECT_TRUE(h.link.dropped.empty()) << "armed, not yet cut off";

    EXPECT_EQ(h.run("ring to=5551 from=0301234 ring-seconds=0"), Lines{"ok call 1"});
    EXPECT_EQ(h.link.dropped, std::vector<int>{first});
    EXPECT_EQ(h.messages(first).back(), "> 1 CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551 Calling=0301234");
    EXPECT_TRUE(h.traceHas("! 1 cut off by the line (the box stays up)"));
    EXPECT_EQ(h.run("status").front(), "app 1 MaxBDataBlocks=7 MaxBDataLen=1024 listen=1:0x1FFF03FE cut-off");
    // Until the release arrives the line neither hears nor sends anything on that link.
    const std::size_t before = h.trace.size();
    h.connectResp(first, 0x101, 0);
    EXPECT_EQ(h.run("hangup 1"), Lines{"ok"});
    EXPECT_EQ(h.messages(first, before), Lines{});
    EXPECT_EQ(h.messages(second, before), Lines{"> 2 DISCONNECT_IND PLCI=0x00000101 Reason=0x3490"});
    EXPECT_EQ(h.run("drop-app 1"), Lines{"error unknown application 1"});
    h.box.releaseApp(first);
    EXPECT_TRUE(h.traceHas("* 1 released"));

    // Without after= the cut is immediate; the other application's link is untouched.
    h.respond(second, CAPI_DISCONNECT, 0x101);
    EXPECT_EQ(h.run("drop-app 2"), Lines{"ok"});
    EXPECT_EQ(h.link.dropped, (std::vector<int>{first, second}));
}

// The octets go out exactly as given, as one message among the box's own, whatever they claim to be.
TEST(ControlProtocol, SendRawHandsItsOctetsToOneApplicationAsOneMessage) {
    ControlHarness h;
    const int app = h.registerApp();
    const int other = h.registerApp();
    h.listen(app);
    h.listen(other);
    // A CONNECT_IND of 12 octets whose Length says 65535.
    const linesim::Bytes lie = {0xFF, 0xFF, 0x01, 0x00, 0x02, 0x82, 0x07, 0x00, 0x01, 0x01, 0x00, 0x00};
    const std::size_t before = h.link.sent.size();
    EXPECT_EQ(h.run("send-raw 1 FFFF01000282070001010000"), Lines{"ok"});
    ASSERT_EQ(h.link.sent.size(), before + 1);
    EXPECT_EQ(h.link.sent.back(), std::make_pair(app, lie));
    EXPECT_EQ(h.trace.back(), "> 1 RAW Octets=12 Data=FFFF01000282070001010000");

    // Lower case, and the largest payload a frame carries; one octet more does not fit a frame.
    EXPECT_EQ(h.run("send-raw 2 0a0B"), Lines{"ok"});
    EXPECT_EQ(h.link.sent.back(), std::make_pair(other, linesim::Bytes{0x0A, 0x0B}));
    EXPECT_EQ(h.run("send-raw 1 " + std::string(2 * 4094, 'E')), Lines{"ok"});
    EXPECT_EQ(h.link.sent.back(), std::make_pair(app, linesim::Bytes(4094, 0xEE)));
    EXPECT_EQ(h.trace.back(), "> 1 RAW Octets=4094 Data=" + std::string(128, 'E') + "...");
    const std::size_t sent = h.link.sent.size();
    for (const std::string& bad : {"send-raw 1 " + std::string(2 * 4095, '0'), std::string("send-raw 1 ABC"),
                                   std::string("send-raw 1 0G"), std::string("send-raw 3 00")}) {
        const Lines replies = h.run(bad);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].rfind("error ", 0), 0u) << bad.substr(0, 20) << " -> " << replies[0];
    }
    EXPECT_EQ(h.link.sent.size(), sent);
    EXPECT_EQ(h.run("send-raw 3 00"), Lines{"error unknown application 3"});

    // The box's own messages go on as before.
    EXPECT_EQ(h.run("ring to=5551 from=0301234 ring-seconds=0"), Lines{"ok call 1"});
    EXPECT_EQ(h.messages(app).back(), "> 1 CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551 Calling=0301234");
}

// Half a frame leaves the application's reader waiting for the rest: from then on nothing more may go out
// on that link, and the box hears the application without answering, until the link is cut.
TEST(ControlProtocol, HalfFrameStallsTheLinkAndTheBoxGoesDeafToIt) {
    ControlHarness h;
    const int app = h.registerApp();
    const int other = h.registerApp();
    h.listen(app);
    h.listen(other);
    const std::size_t sent = h.link.sent.size();
    EXPECT_EQ(h.run("half-frame 1 22 0102030405"), Lines{"ok"});
    // The header counts the whole frame: 22 octets of payload and its own two.
    ASSERT_EQ(h.link.stalled.size(), 1u);
    EXPECT_EQ(h.link.stalled[0], std::make_pair(app, linesim::Bytes{0x00, 0x18, 1, 2, 3, 4, 5}));
    EXPECT_EQ(h.link.sent.size(), sent) << "half a frame is not a message";
    EXPECT_TRUE(h.traceHas("> 1 HALF-FRAME Announced=22 Octets=5 Data=0102030405"));
    EXPECT_EQ(h.run("status").front(), "app 1 MaxBDataBlocks=7 MaxBDataLen=1024 listen=1:0x1FFF03FE stalled");

    const std::size_t before = h.trace.size();
    h.listen(app, 1, 0);
    EXPECT_EQ(h.messages(app, before),
              Lines{"< 1 LISTEN_REQ Controller=0x00000001 InfoMask=0x00000002 CIPMask=0x00000000"});
    EXPECT_EQ(h.run("ring to=5551 from=0301234 ring-seconds=0"), Lines{"ok call 1"});
    EXPECT_EQ(h.messages(app, before).size(), 1u) << "no LISTEN_CONF, no CONNECT_IND";
    for (std::size_t i = sent; i < h.link.sent.size(); ++i)
        EXPECT_EQ(h.link.sent[i].first, other);
    EXPECT_EQ(h.messages(other, before).back(),
              "> 2 CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551 Calling=0301234");
    EXPECT_EQ(h.run("send-raw 1 00"), Lines{"error application 1 is stalled: nothing more can go out to it"});
    EXPECT_EQ(h.run("half-frame 1 22").front().rfind("error application 1 is stalled", 0), 0u);
    EXPECT_EQ(h.link.stalled.size(), 1u);

    // Cutting the link is what ends the wait.
    EXPECT_EQ(h.run("drop-app 1"), Lines{"ok"});
    EXPECT_EQ(h.link.dropped, std::vector<int>{app});
}

TEST(ControlProtocol, HalfFrameAnnouncesMoreThanItCarriesAndNoMoreThanAFrameHolds) {
    ControlHarness h;
    h.registerApp();
    for (const char* bad : {"half-frame 1 0", "half-frame 1 2 0102", "half-frame 1 2 010203",
                            "half-frame 1 4095", "half-frame 1 22 012", "half-frame 2 22"}) {
        const Lines replies = h.run(bad);
        ASSERT_EQ(replies.size(), 1u) << bad;
        EXPECT_EQ(replies[0].rfind("error ", 0), 0u) << bad << " -> " << replies[0];
    }
    EXPECT_TRUE(h.link.stalled.empty());
    EXPECT_EQ(h.run("half-frame 1 4094"), Lines{"ok"}); // a frame of 4096 octets, only its header sent
    ASSERT_EQ(h.link.stalled.size(), 1u);
    EXPECT_EQ(h.link.stalled[0].second, (linesim::Bytes{0x10, 0x00}));
}

// A box that vanished: its link is neither read nor written nor closed, and the line forgets the
// application as if it had released; everyone else goes on.
TEST(ControlProtocol, SilenceAppForgetsTheApplicationButLeavesItsLinkOpen) {
    ControlHarness h;
    const int app = h.registerApp();
    const int other = h.registerApp();
    h.listen(app);
    h.listen(other);
    EXPECT_EQ(h.run("ring to=5551 from=0301234 ring-seconds=0"), Lines{"ok call 1"});
    EXPECT_EQ(h.run("silence-app 1"), Lines{"ok"});
    EXPECT_EQ(h.link.silenced, std::vector<int>{app});
    EXPECT_TRUE(h.link.dropped.empty());
    EXPECT_TRUE(h.traceHas("! 1 silenced: the box no longer reads or writes its link, which stays open"));
    EXPECT_TRUE(h.traceHas("* 1 released"));
    const Lines status = h.run("status");
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0], "app 2 MaxBDataBlocks=7 MaxBDataLen=1024 listen=1:0x1FFF03FE");
    EXPECT_NE(status[1].find(" apps=2:offered "), std::string::npos) << status[1];

    const std::size_t sent = h.link.sent.size();
    EXPECT_EQ(h.run("ring to=5551 from=0301234 ring-seconds=0"), Lines{"ok call 2"});
    ASSERT_EQ(h.link.sent.size(), sent + 1);
    EXPECT_EQ(h.link.sent.back().first, other);
    EXPECT_EQ(h.run("silence-app 1"), Lines{"error unknown application 1"});
    EXPECT_EQ(h.run("send-raw 1 00"), Lines{"error unknown application 1"});
}

TEST(ControlProtocol, CallMonitorCommandsAndTheirMistakes) {
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"callmonitor-cut", "ok closed=0"},
        {"callmonitor-cut rst", "ok closed=0"},
        {"callmonitor-cut now", "error usage: callmonitor-cut [rst]"},
        {"callmonitor-cut rst rst", "error usage: callmonitor-cut [rst]"},
        {"callmonitor-cut rst=1", "error usage: callmonitor-cut [rst]"},
        {"callmonitor-refuse 1", "ok closed=0"},
        {"callmonitor-refuse 0.25", "ok closed=0"},
        {"callmonitor-refuse", "error usage: callmonitor-refuse SECONDS"},
        {"callmonitor-refuse 1 2", "error usage: callmonitor-refuse SECONDS"},
        {"callmonitor-refuse x", "error bad number of seconds \"x\" (0 to 86400)"},
        {"callmonitor-refuse -1", "error bad number of seconds \"-1\" (0 to 86400)"},
        {"callmonitor-refuse 86401", "error bad number of seconds \"86401\" (0 to 86400)"},
        {"callmonitor-raw x", "ok sent=0"},
        {"callmonitor-raw", "ok sent=0"},
        {"callmonitor-raw \\q", "error unknown escape \\q (\\\\ \\n \\r \\t \\0 \\xHH)"},
        {"callmonitor-raw \\x4", "error \\x needs two hex digits"},
        {"callmonitor-raw \\xg0", "error \\x needs two hex digits"},
        {"callmonitor-raw x\\", "error a lone \\ at the end (write \\\\ for a backslash)"},
        {"callmonitor-rawx", "error unknown command \"callmonitor-rawx\""},
    };
    ControlHarness plain;
    linesim::EventLoop loop;
    Lines trace;
    linesim::CallMonitor monitor(loop, [&trace](const std::string& l) { trace.push_back(l); });
    ControlHarness h;
    h.protocol.setCallMonitor(&monitor);
    for (const Case& c : cases) {
        EXPECT_EQ(h.run(c.line), Lines{c.reply}) << c.line;
        if (std::string(c.reply).rfind("ok", 0) == 0) {
            EXPECT_EQ(plain.run(c.line),
                      Lines{"error no call monitor (serve was started without --callmonitor)"})
                << c.line;
        }
    }
    // The raw text is the rest of the line, blanks included, and the trace shows it with its escapes.
    trace.clear();
    EXPECT_EQ(h.run("callmonitor-raw  a  b\\x00\\t\\\\ "), Lines{"ok sent=0"});
    EXPECT_EQ(trace, Lines{"* callmonitor >  a  b\\x00\\t\\\\ "});
    const Lines status = h.run("status");
    EXPECT_EQ(status, (Lines{"callmonitor port=0 clients=0 refusing", "ok"}));
}

TEST(ControlProtocol, OctetEscapesGoBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string error;
    const std::string escaped = linesim::escapeOctets(all);
    EXPECT_EQ(escaped.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
    EXPECT_EQ(linesim::unescapeOctets(escaped, error), all) << error;
    EXPECT_EQ(linesim::unescapeOctets("\\0\\r\\n\\t\\x7E\\xfF\\\\", error),
              std::string("\0\r\n\t~\xff\\", 7));
}
