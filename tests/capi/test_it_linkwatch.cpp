// A remote CAPI box that misbehaves or vanishes, through the system's libcapi20 and the line simulator: a box
// whose network path dies without a FIN or reset, a box that sends half a frame and hangs, a box that sends a
// message lying about its length, and calls still ringing when the link goes. The monitor must notice, report
// and recover instead of going deaf. One box serves the whole program (libcapi20 reads its configuration once
// per process); every test registers its own application.
//
// The program runs in a network namespace of its own: the dead network path is made by taking its loopback
// interface down, which must never happen outside such a namespace.
#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi_fakes.h"
#include "support/linesimprocess.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace capi;
using namespace capitest;

namespace {

bool privateNetwork = false;
testsupport::LineSimulatorProcess* theBox = nullptr;

// Takes the namespace's only network path down or up again. Connections over it stay open on both sides
// but nothing reaches the other side any more: the box is gone without a word.
bool SetNetwork(bool up) {
    if (!privateNetwork)
        return false;
    return std::system(up ? "ip link set lo up" : "ip link set lo down") == 0;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Call {
    std::int32_t id;
    std::string calling;
};

class LinkWatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(theBox, nullptr);
        box = theBox;
        comp = std::make_unique<TCAPIISDN>(CapiSeams{mainThread, timers, nullptr});
        comp->onCapiInfo = [this](TCAPIISDN&, const std::string& text) { texts.push_back(text); };
        comp->OnIncomingCall = [this](std::int32_t id, const std::string& calling, const std::string&,
                                      std::uint16_t, const std::string&) {
            calls.push_back({id, calling});
        };
        comp->OnListenConf = [this](std::uint32_t, std::uint16_t info) { listenConfs.push_back(info); };
        comp->OnCapiLost = [this] { ++lost; };
    }
    void TearDown() override {
        comp.reset();
        for (const std::string& call : rung)
            box->controlResult("hangup " + call);
    }

    // Activates and waits for the box's answer; returns the box's number of the new application.
    int Activate() {
        const std::size_t before = listenConfs.size();
        EXPECT_TRUE(comp->Activate(1)) << comp->ErrorString();
        EXPECT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() > before; }));
        EXPECT_EQ(listenConfs.back(), 0);
        return box->newestApplication();
    }
    std::string Ring(const std::string& from) {
        const std::string reply =
            box->controlResult("ring to=5551234 from=" + from + " cip=16 ring-seconds=0");
        EXPECT_EQ(reply.rfind("ok call ", 0), 0u) << reply;
        rung.push_back(reply.substr(8));
        return rung.back();
    }
    // CONNECT_RESPs application `app` has sent so far, as the box traced them.
    int ConnectResps(int app) const {
        const std::string prefix = "< " + std::to_string(app) + " CONNECT_RESP ";
        const auto lines = box->lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    bool ReleasedByBox(int app) const {
        return box->waitForLine([&](const std::string& line) {
            return line == "* " + std::to_string(app) + " released";
        }) >= 0;
    }

    testsupport::LineSimulatorProcess* box = nullptr;
    std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
    std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();
    std::unique_ptr<TCAPIISDN> comp;
    std::vector<std::string> texts;
    std::vector<Call> calls;
    std::vector<std::uint16_t> listenConfs;
    std::vector<std::string> rung;
    int lost = 0;
};

class BoxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_box = std::make_unique<testsupport::LineSimulatorProcess>();
        ASSERT_TRUE(m_box->running()) << "ringcast-linesim did not start (is it built?)";
        m_box->writeCapiConfig(m_home.path().string());
        ::setenv("HOME", m_home.path().c_str(), 1);
        theBox = m_box.get();
    }
    void TearDown() override {
        theBox = nullptr;
        m_box.reset();
    }

private:
    testsupport::TempDir m_home;
    std::unique_ptr<testsupport::LineSimulatorProcess> m_box;
};

} // namespace

// The box vanishes from the network: no FIN, no reset, the connection stays open. Keep-alive notices it and
// the monitor reports the link lost; once the box is reachable again the next activation registers anew and
// calls are announced again.
TEST_F(LinkWatch, DeadNetworkPathEndsInLinkLost) {
    if (!privateNetwork)
        GTEST_SKIP() << "needs a private network namespace";
    comp->LinkWatch.Idle = std::chrono::seconds(1);
    comp->LinkWatch.Interval = std::chrono::seconds(1);
    comp->LinkWatch.Count = 2;
    Activate();

    ASSERT_TRUE(SetNetwork(false));
    const auto cut = std::chrono::steady_clock::now();
    const bool noticed = mainThread->RunUntil([&] { return lost > 0; }, std::chrono::seconds(15));
    const auto took = std::chrono::steady_clock::now() - cut;
    ASSERT_TRUE(SetNetwork(true));
    ASSERT_TRUE(noticed) << "the dead link went unnoticed";
    EXPECT_LT(took, std::chrono::seconds(8)); // 1 s idle, two 1 s probes, then the pump's few retries
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(comp->Capi(), nullptr);
    EXPECT_EQ(texts.back(), "?? " + comp->ErrorString());

    Activate();
    Ring("0301234567");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].calling, "0301234567");
}

// The box sends the start of a frame and then nothing. Switching the monitor off and on must not report a
// success that leads nowhere: it gives up the stuck link, registers anew, and the box answers again.
TEST_F(LinkWatch, HalfAFrameIsGivenUpWhenTheMonitorIsSwitchedOffAndOn) {
    const int app = Activate();
    ASSERT_GT(app, 0);
    ASSERT_EQ(box->sendHalfFrame(app, 20, {0x14, 0x00, 0x00, 0x00}), "ok");
    // A user takes a moment to reach the menu.
    mainThread->RunUntil([] { return false; }, std::chrono::milliseconds(700));
    ASSERT_NE(comp->Capi(), nullptr);
    EXPECT_TRUE(comp->Capi()->LinkStalled());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(comp->Deactivate(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(ReleasedByBox(app));
    const int fresh = box->newestApplication();
    EXPECT_GT(fresh, app);
    ASSERT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() == 2; })); // the off switch's answer

    EXPECT_EQ(Activate(), fresh);
    Ring("0309876543");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].calling, "0309876543");
    EXPECT_EQ(lost, 0);
}

// Nobody switches anything: a frame that stays unfinished past its time limit ends the link, which the
// monitor reports as lost instead of waiting for good.
TEST_F(LinkWatch, HalfAFrameLeftAloneEndsInLinkLost) {
    comp->LinkWatch.FrameTimeout = std::chrono::milliseconds(1000);
    const int app = Activate();
    ASSERT_EQ(box->sendHalfFrame(app, 20), "ok");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mainThread->RunUntil([&] { return lost > 0; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(comp->Capi(), nullptr);
    EXPECT_TRUE(ReleasedByBox(app));
}

// A message whose Length says 65,535 in a frame of 30 octets: dropped with one debug line, and the next call
// is announced with its own numbers.
TEST_F(LinkWatch, MessageLyingAboutItsLengthIsDropped) {
    const int app = Activate();
    Bytes forged = ConnectInd(0x0101, 16, "5551234", "0301234567");
    forged[0] = forged[1] = 0xFF;
    ASSERT_EQ(box->sendRaw(app, forged), "ok");
    Ring("0305550000");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !calls.empty(); }));
    mainThread->RunUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].calling, "0305550000");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "?? Message dropped, Length 65535 exceeds 2048"), 1);
}

// With a response time-out, a call still ringing when the link is lost must not leave a record behind: the
// next registration numbers its calls from 1 again, and a stale record with the same number would answer the
// new call early and then once more.
TEST_F(LinkWatch, CallsRingingWhenTheLinkIsLostLeaveNoRecords) {
    comp->DefaultResponseTimeOut = 2;
    const int first = Activate();
    Ring("0301111111");
    ASSERT_TRUE(mainThread->RunUntil([&] { return calls.size() == 1; }));
    ASSERT_EQ(calls[0].id, 1);
    timers->Tick();
    timers->Tick();
    EXPECT_EQ(ConnectResps(first), 0);

    ASSERT_EQ(box->controlResult("drop-app " + std::to_string(first)), "ok");
    ASSERT_TRUE(mainThread->RunUntil([&] { return lost > 0; }));
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
    EXPECT_EQ(comp->ResponseTimer(), nullptr);

    const int second = Activate();
    Ring("0302222222");
    ASSERT_TRUE(mainThread->RunUntil([&] { return calls.size() == 2; }));
    ASSERT_EQ(calls[1].id, 1);
    // A time-out of 2 answers on the fourth tick after the call came, and only then. The box traces what
    // it hears on a thread of its own: wait for the answer that must come, give one that must not a moment.
    for (int tick = 1; tick <= 6; ++tick) {
        timers->Tick();
        const int expected = tick < 4 ? 0 : 1;
        if (tick == 4)
            EXPECT_TRUE(Eventually([&] { return ConnectResps(second) == 1; }, std::chrono::seconds(2)));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(ConnectResps(second), expected) << "after tick " << tick;
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string network = testsupport::EnterPrivateNetwork();
    privateNetwork = network.empty();
    if (!privateNetwork)
        std::fprintf(stderr, "note: no private network namespace (%s); the dead-path test is skipped\n",
                     network.c_str());
    ::testing::AddGlobalTestEnvironment(new BoxEnvironment);
    return RUN_ALL_TESTS();
}
