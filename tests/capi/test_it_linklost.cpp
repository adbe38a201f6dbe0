// The CAPI box goes away while the monitor is active: the loss is reported once, nothing keeps spinning,
// and a later activation registers with the box anew once it is back. A program of its own, because
// libcapi20 reads its configuration once per process.
#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi_fakes.h"
#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>

using namespace capi;
using namespace capitest;

namespace {

std::chrono::microseconds CpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

} // namespace

TEST(LinkLost, BoxGoingAwayIsReportedOnceAndALaterActivationRegistersAnew) {
    testsupport::TempDir home;
    auto box = std::make_unique<testsupport::LineSimulatorProcess>();
    ASSERT_TRUE(box->running()) << "ringcast-linesim did not start (is it built?)";
    const int port = box->capiPort();
    box->writeCapiConfig(home.path().string());
    ::setenv("HOME", home.path().c_str(), 1);

    auto mainThread = std::make_shared<TestMainThread>();
    TCAPIISDN comp(CapiSeams{mainThread, std::make_shared<ManualTimerFactory>(), nullptr});
    int lost = 0;
    std::vector<std::uint16_t> listenConfs;
    std::vector<std::string> calls;
    comp.OnCapiLost = [&] { ++lost; };
    comp.OnListenConf = [&](std::uint32_t, std::uint16_t info) { listenConfs.push_back(info); };
    comp.OnIncomingCall = [&](std::int32_t, const std::string& calling, const std::string&, std::uint16_t,
                              const std::string&) { calls.push_back(calling); };
    ASSERT_TRUE(comp.Activate(1));
    ASSERT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() == 1; }));

    box->stop();
    ASSERT_TRUE(mainThread->RunUntil([&] { return lost > 0; }, 3000ms));
    EXPECT_EQ(comp.Capi(), nullptr);
    EXPECT_EQ(comp.Error(), 200u + 0x1104);
    EXPECT_EQ(comp.ErrorString(), CapiInfoText(0x1104));

    // Nothing waits, fetches or reports any more.
    const auto cpuBefore = CpuTime();
    mainThread->RunUntil([] { return false; }, 300ms);
    EXPECT_LT(CpuTime() - cpuBefore, 100ms);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(mainThread->Pending(), 0u);

    // While the box is away an activation fails cleanly ...
    EXPECT_FALSE(comp.Activate(1));
    EXPECT_EQ(comp.Capi(), nullptr);

    // ... and once it is back on its address, the next one registers anew and calls are reported again.
    testsupport::LineSimulatorProcess again({"--capi", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(again.running());
    ASSERT_TRUE(comp.Activate(1)) << comp.ErrorString();
    ASSERT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() == 2; }));
    EXPECT_EQ(listenConfs.back(), 0);
    const std::string reply = again.controlResult("ring to=5551234 from=0301234567 cip=16 ring-seconds=0");
    ASSERT_EQ(reply.rfind("ok call ", 0), 0u) << reply;
    ASSERT_TRUE(mainThread->RunUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0], "0301234567");
    again.controlResult("hangup " + reply.substr(8));
}
