// The call monitor on the real libcapi20.so.3 when its remote box is gone without a trace: the box's port
// takes no connection (its queue is full), so the library's connect would wait for minutes. The activation
// must not: it gives up within its limit, and once the box is back the next activation gets through. A
// program of its own because the library asks whether CAPI is installed once per process; it runs in a
// private network namespace.
#include "capi/CapiISDN.h"
#include "capi/CpDLL.h"

#include "capi_fakes.h"
#include "fakeremotebox.h"
#include "support/capiboxes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace capi;
using namespace capitest;

namespace {

FakeRemoteBox* box = nullptr;

TEST(UnreachableBox, ActivationGivesUpInTimeAndGetsThroughOnceTheBoxIsBack) {
    testsupport::RecordedCapiBoxes boxes;
    auto mainThread = std::make_shared<TestMainThread>();
    TCAPIISDN comp(CapiSeams{mainThread, std::make_shared<ManualTimerFactory>(), nullptr});
    TheCapiLibrary().SetInstalledTimeout(std::chrono::milliseconds(300));

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(comp.Activate(1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(comp.Error(), 100u + CapiStateNotInstalled);
        EXPECT_EQ(comp.ErrorString(), "CAPI 2.0 (32 Bit) nicht installiert.");
    }

    // The box takes connections again: the library's connect that waited gets through by itself, and an
    // activation soon after registers and listens.
    box->AcceptConnections(true);
    bool active = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!active && std::chrono::steady_clock::now() < deadline) {
        active = comp.Activate(1);
        if (!active)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(active) << comp.ErrorString();
    Bytes listen;
    do {
        ASSERT_TRUE(box->NextPayload(listen));
    } while (CommandOf(listen) != 0x0580);
    EXPECT_TRUE(boxes.texts().empty());
}

} // namespace

int main(int argc, char** argv) {
    return RunTestsWithFakeBox(argc, argv, box, [](FakeRemoteBox& fake) {
        fake.AnswerListen();
        fake.AcceptConnections(false);
    });
}
