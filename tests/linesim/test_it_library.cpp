// The box as the system's libcapi20 sees it: one simulator child process for this test program, reached
// through a .capi20rc in a temporary HOME (the library reads its configuration once per process).
#include "capiapp.h"
#include "linesim/audio.h"
#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

using linesim::commandWord;
using linesimtest::CapiApp;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

testsupport::LineSimulatorProcess* g_box = nullptr;

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_box = std::make_unique<testsupport::LineSimulatorProcess>(
            std::vector<std::string>{"--response-timeout", "1"});
        ASSERT_TRUE(m_box->running());
        m_box->writeCapiConfig(m_home.path().string());
        ::setenv("HOME", m_home.path().c_str(), 1);
        g_box = m_box.get();
    }
    void TearDown() override {
        g_box = nullptr;
        m_box.reset();
    }

private:
    testsupport::TempDir m_home;
    std::unique_ptr<testsupport::LineSimulatorProcess> m_box;
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Rings a call through the control channel and returns its number (0 on failure).
int ring(const std::string& args) {
    const std::string reply = g_box->controlResult("ring " + args);
    int call = 0;
    if (std::sscanf(reply.c_str(), "ok call %d", &call) != 1)
        ADD_FAILURE() << "ring " << args << " -> " << reply;
    return call;
}

std::uint32_t plciOf(int call) {
    return 1u + static_cast<std::uint32_t>(call) * 256u;
}
std::uint32_t ncciOf(int call) {
    return plciOf(call) + 0x10000u;
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Waits until the call has gone from the box's status.
bool callGone(int call) {
    for (int i = 0; i < 200; ++i) {
        bool found = false;
        for (const auto& line : g_box->control("status"))
            found = found || line.rfind("call " + std::to_string(call) + " ", 0) == 0;
        if (!found)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Registers and listens; the LISTEN_CONF is checked and consumed.
std::unique_ptr<CapiApp> listeningApp(std::uint32_t cipMask = 0x1FFF03FE) {
    auto app = std::make_unique<CapiApp>();
    EXPECT_EQ(app->error, 0u);
    EXPECT_EQ(app->listen(1, cipMask), 0u);
    const auto conf = app->get();
    EXPECT_TRUE(conf && conf->text == "LISTEN_CONF Controller=0x00000001 Info=0x0000")
        << (conf ? conf->text : "");
    return app;
}

// The box's number of the application registered last: the highest number among the registered ones (the
// trace would do only once it has caught up with earlier tests' lines).
int boxNumberOfLastRegistration() {
    int highest = 0;
    for (const auto& line : g_box->control("status"))
        if (line.rfind("app ", 0) == 0)
            highest = std::max(highest, std::atoi(line.c_str() + 4));
    return highest;
}

} // namespace

TEST(Library, IdentityAndRegistration) {
    EXPECT_EQ(capi20_isinstalled(), 0u);
    unsigned char text[128] = {};
    ASSERT_NE(capi20_get_manufacturer(0, text), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Ringcast line simulator");
    unsigned version[4] = {};
    ASSERT_NE(capi20_get_version(0, reinterpret_cast<unsigned char*>(version)), nullptr);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 0u);
    unsigned char profile[64] = {};
    ASSERT_EQ(capi20_get_profile(0, profile), 0u);
    EXPECT_EQ(profile[0], 1) << "one controller";
    ASSERT_EQ(capi20_get_profile(1, profile), 0u);
    EXPECT_EQ(profile[2], 2) << "two B channels";

    CapiApp good;
    EXPECT_EQ(good.error, 0u);
    EXPECT_GE(g_box->waitForLine([](const std::string& l) {
        return l.find(" registered MaxLogicalConnection=2 MaxBDataBlocks=7 MaxBDataLen=1024") !=
               std::string::npos;
    }),
              0);
    CapiApp small(7, 100);
    EXPECT_NE(small.error, 0u) << "a block size below 128 is refused";
    EXPECT_GE(g_box->waitForLine([](const std::string& l) {
        return l.rfind("! registration refused", 0) == 0 &&
               l.find("MaxBDataLen=100 Info=0x1002") != std::string::npos;
    }),
              0);
}

TEST(Library, ListenConfInfoPerController) {
    CapiApp app;
    ASSERT_EQ(app.error, 0u);
    app.listen(1);
    app.listen(2);
    EXPECT_EQ(app.drain(), (Lines{"LISTEN_CONF Controller=0x00000001 Info=0x0000",
                                  "LISTEN_CONF Controller=0x00000002 Info=0x2002"}));
}

TEST(Library, CallsAreOfferedByCipMask) {
    auto telephony = listeningApp(1u << 16);
    auto speech = listeningApp(1u << 1);
    auto none = listeningApp(0);
    const int call = ring("to=5551 from=0301234 cip=16 ring-seconds=0");
    const auto ind = telephony->get();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->text, "CONNECT_IND " + std::string("PLCI=") + hex8(plciOf(call)) +
                             " CIP=16 Called=5551 Calling=0301234");
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    EXPECT_EQ(speech->drain(), Lines{});
    EXPECT_EQ(none->drain(), Lines{});
    EXPECT_EQ(telephony->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3490"});
    telephony->respond(CAPI_DISCONNECT, plciOf(call));

    const int speechCall = ring("to=5551 from=0301234 cip=1 ring-seconds=0.2");
    auto first = speech->get();
    auto second = speech->get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text,
              "CONNECT_IND PLCI=" + hex8(plciOf(speechCall)) + " CIP=1 Called=5551 Calling=0301234");
    EXPECT_EQ(second->text, "DISCONNECT_IND PLCI=" + hex8(plciOf(speechCall)) + " Reason=0x3490");
    speech->respond(CAPI_DISCONNECT, plciOf(speechCall));
    EXPECT_EQ(telephony->drain(), Lines{});
    EXPECT_TRUE(callGone(speechCall));
}

TEST(Library, IgnoredCallRingsOnUntilItEnds) {
    struct Case {
        const char* how;
        const char* reason;
    };
    for (const Case& c :
         {Case{"hangup", "0x3490"}, Case{"answer-elsewhere", "0x349A"}, Case{"timeout", "0x3490"}}) {
        auto app = listeningApp();
        const std::size_t mark = g_box->lines().size();
        const int call = ring(std::string("to=5551 from=0301234 ring-seconds=") +
                              (std::string(c.how) == "timeout" ? "0.4" : "0"));
        const std::string plci = hex8(plciOf(call));
        auto ind = app->get();
        ASSERT_TRUE(ind);
        app->request(CAPI_ALERT, plciOf(call));
        app->connectResp(plciOf(call), 1);
        ASSERT_TRUE(app->get());
        if (std::string(c.how) != "timeout") {
            EXPECT_EQ(app->drain(150ms), Lines{}) << "the phones go on ringing";
            EXPECT_EQ(g_box->controlResult(std::string(c.how) + " " + std::to_string(call)), "ok");
        }
        auto end = app->get();
        ASSERT_TRUE(end) << c.how;
        EXPECT_EQ(end->text, "DISCONNECT_IND PLCI=" + plci + " Reason=" + c.reason) << c.how;
        app->respond(CAPI_DISCONNECT, plciOf(call));
        // The trace travels on its own pipe: wait for the end of the call there before reading it.
        ASSERT_GE(g_box->waitForLineStartingWith("* call " + std::to_string(call) + " gone", mark), 0);
        Lines fromApp;
        const Lines all = g_box->lines();
        for (std::size_t i = mark; i < all.size(); ++i)
            if (all[i].rfind("< ", 0) == 0 && all[i].find("PLCI=" + plci) != std::string::npos)
                fromApp.push_back(all[i].substr(all[i].find(' ', 2) + 1));
        EXPECT_EQ(fromApp, (Lines{"ALERT_REQ PLCI=" + plci, "CONNECT_RESP PLCI=" + plci + " Reject=1",
                                  "DISCONNECT_RESP PLCI=" + plci}));
    }
}

TEST(Library, RejectEndsTheCallForTheApplicationWithItsCause) {
    auto app = listeningApp();
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    ASSERT_TRUE(app->get());
    app->connectResp(plciOf(call), 3);
    EXPECT_EQ(app->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3491"});
    app->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    EXPECT_TRUE(callGone(call));
}

TEST(Library, AcceptedCallCarriesVoiceAndDtmfAndIsClearedByTheApplication) {
    const std::size_t mark = g_box->lines().size();
    auto app = listeningApp();
    auto other = listeningApp();
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    const std::string plci = hex8(plciOf(call));
    const std::string ncci = hex8(ncciOf(call));
    ASSERT_TRUE(app->get());
    ASSERT_TRUE(other->get());
    app->connectResp(plciOf(call), 0);
    EXPECT_EQ(other->drain(), Lines{"DISCONNECT_IND PLCI=" + plci + " Reason=0x3304"});
    other->respond(CAPI_DISCONNECT, plciOf(call));

    Lines seen;
    auto next = [&]() {
        auto r = app->getSkippingVoice();
        seen.push_back(r ? r->text : "(nothing)");
        return r;
    };
    next();
    app->respond(CAPI_CONNECT_ACTIVE, plciOf(call));
    next();
    app->respond(CAPI_CONNECT_B3, ncciOf(call));
    next();
    app->respond(CAPI_CONNECT_B3_ACTIVE, ncciOf(call));
    EXPECT_EQ(seen, (Lines{"CONNECT_ACTIVE_IND PLCI=" + plci, "CONNECT_B3_IND NCCI=" + ncci,
                           "CONNECT_B3_ACTIVE_IND NCCI=" + ncci}));

    // The caller's voice: 1024 octets of the tone per block.
    auto block = app->get();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->text, "DATA_B3_IND NCCI=" + ncci +
                               " DataLength=1024 DataHandle=" + std::to_string(block->dataHandle));
    const linesim::Bytes tone = linesim::toneLine();
    ASSERT_EQ(block->data.size(), 1024u);
    EXPECT_TRUE(std::equal(block->data.begin(), block->data.end(), tone.begin()));
    _cmsg dataResp = app->message(commandWord(CAPI_DATA_B3, CAPI_RESP), ncciOf(call));
    dataResp.DataHandle = block->dataHandle;
    app->put(dataResp);

    // The application's voice goes the other way.
    linesim::Bytes mine(160);
    for (std::size_t i = 0; i < mine.size(); ++i)
        mine[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(app->dataB3Req(ncciOf(call), 42, mine), 0u);
    auto conf = app->getSkippingVoice();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->text, "DATA_B3_CONF NCCI=" + ncci + " DataHandle=42 Info=0x0000");
    std::uint32_t fnv = 2166136261u;
    for (std::uint8_t b : mine)
        fnv = (fnv ^ b) * 16777619u;
    const Lines status = g_box->control("status");
    bool found = false;
    for (const auto& l : status)
        found = found || (l.rfind("call " + std::to_string(call) + " state=connected", 0) == 0 &&
                          l.find(" rx=160 rx-fnv=" + hex8(fnv)) != std::string::npos);
    EXPECT_TRUE(found) << ::testing::PrintToString(status);

    EXPECT_EQ(g_box->controlResult("dtmf " + std::to_string(call) + " 12#"), "ok");
    auto dtmf = app->getSkippingVoice();
    ASSERT_TRUE(dtmf);
    EXPECT_EQ(dtmf->text, "FACILITY_IND Address=" + plci + " Selector=1 Digits=12#");
    _cmsg facilityResp = app->message(commandWord(CAPI_FACILITY, CAPI_RESP), plciOf(call));
    facilityResp.FacilitySelector = 1;
    app->put(facilityResp);

    // Clearing from this side: B3 first, then the call.
    seen.clear();
    app->request(CAPI_DISCONNECT_B3, ncciOf(call));
    next();
    next();
    app->respond(CAPI_DISCONNECT_B3, ncciOf(call));
    app->request(CAPI_DISCONNECT, plciOf(call));
    next();
    next();
    app->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_EQ(seen, (Lines{"DISCONNECT_B3_CONF NCCI=" + ncci + " Info=0x0000",
                           "DISCONNECT_B3_IND NCCI=" + ncci + " ReasonB3=0x0000",
                           "DISCONNECT_CONF PLCI=" + plci + " Info=0x0000",
                           "DISCONNECT_IND PLCI=" + plci + " Reason=0x0000"}));
    EXPECT_TRUE(callGone(call));
    EXPECT_EQ(app->drain(), Lines{});
    EXPECT_LT(
        g_box->waitForLine([](const std::string& l) { return l.find(" missing ") != std::string::npos; },
                           mark, 1500ms),
        0)
        << "every indication was answered: " << ::testing::PrintToString(g_box->lines());
}

TEST(Library, CallerHangsUpAConnectedCall) {
    auto app = listeningApp();
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    ASSERT_TRUE(app->get());
    app->connectResp(plciOf(call), 0);
    ASSERT_TRUE(app->getSkippingVoice());
    app->respond(CAPI_CONNECT_ACTIVE, plciOf(call));
    ASSERT_TRUE(app->getSkippingVoice());
    app->respond(CAPI_CONNECT_B3, ncciOf(call));
    ASSERT_TRUE(app->getSkippingVoice());
    app->respond(CAPI_CONNECT_B3_ACTIVE, ncciOf(call));
    ASSERT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    auto b3 = app->getSkippingVoice();
    ASSERT_TRUE(b3);
    EXPECT_EQ(b3->text, "DISCONNECT_B3_IND NCCI=" + hex8(ncciOf(call)) + " ReasonB3=0x0000");
    app->respond(CAPI_DISCONNECT_B3, ncciOf(call));
    auto ind = app->getSkippingVoice();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->text, "DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3490");
    app->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_TRUE(callGone(call));
}

TEST(Library, ClosingReleasesTheApplicationAndItsCall) {
    auto app = listeningApp();
    auto bystander = listeningApp();
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    ASSERT_TRUE(app->get());
    ASSERT_TRUE(bystander->get());
    bystander->connectResp(plciOf(call), 1);
    app->connectResp(plciOf(call), 0);
    ASSERT_TRUE(app->getSkippingVoice());
    const std::size_t mark = g_box->lines().size();
    app->release();
    EXPECT_GE(g_box->waitForLine(
                  [](const std::string& l) { return l.find(" released") != std::string::npos; }, mark),
              0);
    EXPECT_EQ(bystander->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3304"});
    bystander->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_TRUE(callGone(call));
    // The line still serves the application that stayed.
    const int next = ring("to=5551 from=0301234 ring-seconds=0");
    auto ind = bystander->get();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->command, commandWord(CAPI_CONNECT, CAPI_IND));
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(next)), "ok");
}

TEST(Library, RefusedRegistrationsUntilTheBoxAcceptsAgain) {
    ASSERT_EQ(g_box->controlResult("refuse-register 0x1004"), "ok");
    struct AcceptAgain {
        ~AcceptAgain() { g_box->controlResult("refuse-register off"); }
    } acceptAgain;
    const std::size_t mark = g_box->lines().size();
    {
        CapiApp refused;
        // The library reports a resource error of its own, whatever the box answered.
        EXPECT_EQ(refused.error, 0x1008u);
        EXPECT_GE(g_box->waitForLine(
                      [](const std::string& l) {
                          return l.rfind("! registration refused: ", 0) == 0 &&
                                 l.find("Info=0x1004 (refusing registrations)") != std::string::npos;
                      },
                      mark),
                  0);
    }
    ASSERT_EQ(g_box->controlResult("refuse-register off"), "ok");
    auto app = listeningApp();
    EXPECT_EQ(app->error, 0u);
}

// A cut link makes the application's next put fail at once (a reset, not a quiet close), while the box
// goes on serving everybody else.
TEST(Library, DroppedApplicationsPutIsRefusedAndTheLineStaysUp) {
    std::signal(SIGPIPE, SIG_IGN); // the library writes to the reset connection
    auto app = listeningApp();
    const int number = boxNumberOfLastRegistration();
    ASSERT_GT(number, 0);
    auto bystander = listeningApp();
    ASSERT_EQ(g_box->controlResult("drop-app " + std::to_string(number) + " after=CONNECT_IND"), "ok");

    std::size_t mark = g_box->lines().size();
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    const auto ind = app->get();
    ASSERT_TRUE(ind) << "the message before the cut still arrives";
    EXPECT_EQ(ind->command, commandWord(CAPI_CONNECT, CAPI_IND));
    ASSERT_GE(g_box->waitForLineStartingWith("* " + std::to_string(number) + " released", mark), 0);
    // The reset has made the connection readable: the library finds nothing more on it.
    EXPECT_FALSE(app->get(2s));
    EXPECT_EQ(app->connectResp(plciOf(call), 1), 0x1108u);
    EXPECT_EQ(app->connectResp(plciOf(call), 1), 0x1108u);

    auto other = bystander->get();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->command, commandWord(CAPI_CONNECT, CAPI_IND));
    EXPECT_EQ(bystander->connectResp(plciOf(call), 1), 0u);
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    EXPECT_EQ(bystander->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3490"});
    bystander->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_TRUE(callGone(call));

    // Cut at once: the next put fails the same way, and a new registration is served as usual.
    mark = g_box->lines().size();
    auto second = listeningApp();
    const int secondNumber = boxNumberOfLastRegistration();
    ASSERT_GT(secondNumber, 0);
    ASSERT_EQ(g_box->controlResult("drop-app " + std::to_string(secondNumber)), "ok");
    ASSERT_GE(g_box->waitForLineStartingWith("* " + std::to_string(secondNumber) + " released", mark), 0);
    EXPECT_FALSE(second->get(2s));
    EXPECT_EQ(second->listen(), 0x1108u);
    auto again = listeningApp();
    EXPECT_EQ(again->error, 0u);
}

// What the box sends raw reaches the application through the library octet for octet (the library puts its
// own application id in), even when the message lies about its length; the framing stays intact.
TEST(Library, RawMessageArrivesAsSentAndTheLinkGoesOn) {
    auto app = listeningApp();
    const int number = g_box->newestApplication();
    ASSERT_GT(number, 0);
    const std::vector<std::uint8_t> lie = {0xFF, 0xFF, 0x09, 0x00, 0x02, 0x82, 0x07,
                                           0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x00};
    ASSERT_EQ(g_box->sendRaw(number, lie), "ok");
    timeval wait{5, 0};
    ASSERT_EQ(capi20_waitformessage(app->id, &wait), 0u);
    unsigned char* raw = nullptr;
    ASSERT_EQ(capi20_get_message(app->id, &raw), 0u);
    ASSERT_NE(raw, nullptr);
    std::vector<std::uint8_t> got(raw, raw + lie.size());
    std::vector<std::uint8_t> expected = lie;
    expected[2] = static_cast<std::uint8_t>(app->id & 0xFF);
    expected[3] = static_cast<std::uint8_t>(app->id >> 8);
    EXPECT_EQ(got, expected);

    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    const auto ind = app->get();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->text, "CONNECT_IND PLCI=" + hex8(plciOf(call)) + " CIP=16 Called=5551 Calling=0301234");
    EXPECT_EQ(app->connectResp(plciOf(call), 1), 0u);
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    EXPECT_EQ(app->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3490"});
    app->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_TRUE(callGone(call));
}

// Half a frame: the library's read waits inside capi20_get_message for the rest, which never comes, while
// the link stays open; the application can still put (the box hears it but answers nothing). Only cutting
// the link ends the wait.
TEST(Library, HalfAFrameKeepsTheReaderWaitingUntilTheLinkIsCut) {
    std::signal(SIGPIPE, SIG_IGN);
    auto app = listeningApp();
    const int number = g_box->newestApplication();
    ASSERT_GT(number, 0);
    const std::string n = std::to_string(number);
    // The trace is read on its own thread: start after the answer to the listen, not at its current end.
    const int listened = g_box->waitForLineStartingWith("> " + n + " LISTEN_CONF");
    ASSERT_GE(listened, 0);
    const auto mark = static_cast<std::size_t>(listened) + 1;
    ASSERT_EQ(g_box->sendHalfFrame(number, 22, {0x16, 0x00, 0x01, 0x00}), "ok");
    timeval wait{5, 0};
    ASSERT_EQ(capi20_waitformessage(app->id, &wait), 0u) << "the header makes the link readable";

    std::atomic<bool> done{false};
    std::atomic<unsigned> result{0};
    const unsigned id = app->id;
    std::thread reader([&done, &result, id] {
        unsigned char* raw = nullptr;
        result = capi20_get_message(id, &raw);
        done = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(done) << "the library waits in its read for the rest of the frame";
    EXPECT_EQ(app->listen(1, 0), 0u);
    EXPECT_GE(g_box->waitForLineStartingWith("< " + n + " LISTEN_REQ", mark), 0);
    EXPECT_EQ(g_box->waitForLineStartingWith("> " + n + " LISTEN_CONF", mark, 300ms), -1);
    EXPECT_FALSE(done);

    ASSERT_EQ(g_box->controlResult("drop-app " + n), "ok");
    // The library gives up on a broken frame only 5 s after it began to read it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done) << "the reset ends the read";
    if (!done) {
        reader.detach(); // ends when the box does
        return;
    }
    reader.join();
    EXPECT_EQ(result, 0x1104u);
}

// A silenced link: the box forgets the application, reads nothing it puts and sends it nothing, but does
// not close the link, so the application sees no end of it either.
TEST(Library, SilencedLinkStaysOpenWhileNothingMovesOnIt) {
    auto app = listeningApp();
    const int number = g_box->newestApplication();
    ASSERT_GT(number, 0);
    const std::string n = std::to_string(number);
    auto bystander = listeningApp();
    ASSERT_EQ(g_box->silenceApp(number), "ok");
    const int released = g_box->waitForLineStartingWith("* " + n + " released");
    ASSERT_GE(released, 0);
    const auto mark = static_cast<std::size_t>(released) + 1;

    EXPECT_EQ(app->listen(), 0u) << "the write still goes into the socket";
    const int call = ring("to=5551 from=0301234 ring-seconds=0");
    // A closed link would be readable at once; this one stays quiet.
    timeval wait{1, 0};
    EXPECT_EQ(capi20_waitformessage(app->id, &wait), 0x1104u);
    EXPECT_EQ(g_box->waitForLineStartingWith("< " + n + " ", mark, 100ms), -1);

    const auto ind = bystander->get();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->command, commandWord(CAPI_CONNECT, CAPI_IND));
    EXPECT_EQ(bystander->connectResp(plciOf(call), 1), 0u);
    EXPECT_EQ(g_box->controlResult("hangup " + std::to_string(call)), "ok");
    EXPECT_EQ(bystander->drain(), Lines{"DISCONNECT_IND PLCI=" + hex8(plciOf(call)) + " Reason=0x3490"});
    bystander->respond(CAPI_DISCONNECT, plciOf(call));
    EXPECT_TRUE(callGone(call));
}
