// The call monitor on the real libcapi20.so.3 and its remote link, with a remote box inside this test
// (fakeremotebox.h) that can send whatever octets it likes. A program of its own because libcapi20 reads its
// configuration once per process; it runs in a private network namespace. Labelled like the unit tests, so
// the sanitizer build runs it too: what the monitor reads out of the library's buffers is checked there.
#include "capi/CapiISDN.h"

#include "capi_fakes.h"
#include "fakeremotebox.h"
#include "support/capiboxes.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace capi;
using namespace capitest;

namespace {

FakeRemoteBox* box = nullptr;

struct Call {
    std::int32_t id;
    std::string calling, called;
};

class RemoteMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        comp = std::make_unique<TCAPIISDN>(
            CapiSeams{mainThread, std::make_shared<ManualTimerFactory>(), nullptr});
        comp->onCapiInfo = [this](TCAPIISDN&, const std::string& text) { texts.push_back(text); };
        comp->OnIncomingCall = [this](std::int32_t id, const std::string& calling, const std::string& called,
                                      std::uint16_t, const std::string&) {
            calls.push_back({id, calling, called});
        };
        comp->OnListenConf = [this](std::uint32_t, std::uint16_t info) { listenConfs.push_back(info); };
    }
    void TearDown() override { comp.reset(); }

    void Activate() {
        ASSERT_TRUE(comp->Activate(1)) << comp->ErrorString();
        Bytes listen;
        ASSERT_TRUE(box->NextPayload(listen));
        ASSERT_EQ(CommandOf(listen), 0x0580);
        ASSERT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() == 1; }));
    }
    // Commands of what the application sent since the last call, after waiting for `count` of them.
    std::vector<std::uint16_t> Sent(std::size_t count) {
        std::vector<std::uint16_t> commands;
        Bytes payload;
        while (commands.size() < count && box->NextPayload(payload))
            commands.push_back(CommandOf(payload));
        return commands;
    }
    bool HasText(const std::string& text) const {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    testsupport::RecordedCapiBoxes boxes;
    std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
    std::unique_ptr<TCAPIISDN> comp;
    std::vector<std::string> texts;
    std::vector<Call> calls;
    std::vector<std::uint16_t> listenConfs;
};

} // namespace

// The box sends 30 octets whose Length field says 65,535. The library copies the frame into its receive
// buffer and hands that out; the monitor must not copy 65,535 octets out of it (heap memory would end up in
// the call's numbers and on the LAN). It drops the message with one debug line, and the next call is
// announced as usual.
TEST_F(RemoteMonitor, MessageWhoseLengthReachesPastTheLibraryBufferIsDropped) {
    Activate();
    Bytes forged = ConnectInd(0x0101, 16, "5551234", "0301234567");
    forged[0] = forged[1] = 0xFF;
    ASSERT_TRUE(box->SendToApplication(forged));
    ASSERT_TRUE(box->SendToApplication(ConnectInd(0x0201, 16, "5550000", "0309876543")));
    ASSERT_TRUE(mainThread->RunUntil([&] { return !calls.empty(); }));
    // Whatever the main thread still has queued.
    mainThread->RunUntil([] { return false; }, std::chrono::milliseconds(200));

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].calling, "0309876543");
    EXPECT_EQ(calls[0].called, "5550000");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "?? Message dropped, Length 65535 exceeds 2048"), 1);
    // Exactly the genuine call was alerted and answered.
    EXPECT_EQ(Sent(2), (std::vector<std::uint16_t>{0x0180, 0x0283}));
    EXPECT_TRUE(boxes.texts().empty());
}

int main(int argc, char** argv) {
    return RunTestsWithFakeBox(argc, argv, box, [](FakeRemoteBox& fake) { fake.AnswerListen(); });
}
