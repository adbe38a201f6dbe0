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
#include <atomic>
#include <cstdlib>
#include <thread>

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
        listenConfs.clear();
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
        // What an earlier test's calls left in the box's record comes first.
        Bytes listen;
        do {
            ASSERT_TRUE(box->NextPayload(listen));
        } while (CommandOf(listen) != 0x0580);
        ASSERT_TRUE(mainThread->RunUntil([&] { return !listenConfs.empty(); }));
    }
    // Commands of what the application sent since the last call, after waiting for `count` of them.
    std::vector<std::uint16_t> Sent(std::size_t count) {
        std::vector<std::uint16_t> commands;
        Bytes payload;
        while (commands.size() < count && box->NextPayload(payload))
            commands.push_back(CommandOf(payload));
        return commands;
    }
    // Commands the application sent for one PLCI, up to and including `last`; other messages are skipped.
    std::vector<std::uint16_t> SentFor(std::uint32_t plci, std::uint16_t last) {
        std::vector<std::uint16_t> commands;
        Bytes payload;
        while ((commands.empty() || commands.back() != last) && box->NextPayload(payload)) {
            if (payload.size() >= 12 && DwordOf(payload, 8) == plci)
                commands.push_back(CommandOf(payload));
        }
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

// The box ends a CONNECT_IND's frame inside one of its structs while the message's Length still counts
// everything. The library hands the message out in its buffer, which still holds the previous call's octets;
// the monitor must read neither those nor filler: a struct that did not arrive whole is empty, and so is
// everything after it. The call itself is real, so it is still announced (with what did arrive) and answered.
TEST_F(RemoteMonitor, StructCutShortByTheFrameReadsAsEmpty) {
    Activate();
    const Bytes whole = ConnectInd(0x0101, 16, "5551234", "0301234567");
    // The called party number takes octets 14-22 (length 8: type 0x81 and seven digits), the calling party
    // number 23-35 (length 12: type, presentation and ten digits).
    const Bytes longForm = MsgBuilder(0x0282)
                               .Dword(0x0101)
                               .Word(16)
                               .Raw({0xFF, 0x08, 0x00, 0x81, '5', '5', '5', '1', '2', '3', '4'})
                               .Struct("")
                               .Build();
    struct Case {
        const char* name;
        Bytes message;
        std::size_t sent; // octets of the message the frame carries
        std::string called, calling;
    };
    const Case cases[] = {
        {"3 octets into the called number", whole, 17, "", ""},
        {"right after the called number's length octet", whole, 15, "", ""},
        {"one digit short of the called number's end", whole, 22, "", ""},
        {"inside the calling number", whole, 28, "5551234", ""},
        {"right after the calling number's length octet", whole, 24, "5551234", ""},
        {"one digit short of the calling number's end", whole, 35, "5551234", ""},
        {"inside the long length of a called number", longForm, 15, "", ""},
        {"inside the digits of a long-form called number", longForm, 20, "", ""},
        {"right after the calling number", whole, 36, "5551234", "0301234567"},
    };
    std::uint32_t plci = 0x0101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A whole call first, so that the library's buffer holds digits where the cut one ends.
        calls.clear();
        ASSERT_TRUE(box->SendToApplication(ConnectInd(plci, 16, "5559999", "0309876543")));
        Bytes cut = c.message;
        cut[8] = static_cast<std::uint8_t>(plci + 0x100);
        cut[9] = static_cast<std::uint8_t>((plci + 0x100) >> 8);
        cut.resize(c.sent);
        ASSERT_TRUE(box->SendToApplication(cut));
        ASSERT_TRUE(mainThread->RunUntil([&] { return calls.size() == 2; }));
        EXPECT_EQ(calls[0].called, "5559999");
        EXPECT_EQ(calls[1].called, c.called);
        EXPECT_EQ(calls[1].calling, c.calling);
        // The cut call was alerted and answered like the whole one.
        EXPECT_EQ(SentFor(plci + 0x100, 0x0283), (std::vector<std::uint16_t>{0x0180, 0x0283}));
        plci += 0x200;
    }
    EXPECT_TRUE(boxes.texts().empty());
}

// A box passes on a burst of calls in one go: far more octets than the link's socket takes at once, cut
// into segments wherever they happen to end. The monitor takes a frame from the library only once it has
// arrived whole, so the kernel must find room for the end of a frame while its start waits; every call
// comes through, well before a frame could count as stuck.
TEST_F(RemoteMonitor, BurstLargerThanTheSocketBufferComesThroughWhole) {
    Activate();
    constexpr std::uint32_t count = 3000;
    std::vector<Bytes> burst;
    for (std::uint32_t call = 0; call < count; ++call)
        burst.push_back(ConnectInd((call % 250 + 1) << 8 | (call / 250 + 1), 16, "5551234",
                                   "0309" + std::to_string(100000 + call)));
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = box->SendBurstToApplication(burst); });
    const bool all = mainThread->RunUntil([&] { return calls.size() == count; }, std::chrono::seconds(8));
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(all) << calls.size() << " of " << count << " calls";
    EXPECT_EQ(calls.back().calling, "0309" + std::to_string(100000 + count - 1));
}

// A box that takes the registration's connection and never answers: the activation fails within its time
// limit instead of holding the main thread for good, and once the box answers again the next activation
// registers as usual.
TEST_F(RemoteMonitor, RegistrationThatIsNeverAnsweredIsGivenUp) {
    // The library's own connections besides the application's, once it has registered.
    Activate();
    const int open = box->OpenConnections() - 1;
    comp.reset();
    SetUp();

    box->AnswerRegistrations(false);
    comp->LinkWatch.RegisterTimeout = std::chrono::milliseconds(300);
    const int before = box->Registrations();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(comp->Activate(1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(comp->Error(), 200u + 0x1009);
        EXPECT_EQ(comp->Capi(), nullptr);
    }
    EXPECT_EQ(box->Registrations(), before + 2);
    // Neither registration is left waiting on its connection.
    EXPECT_TRUE(box->WaitForOpenConnections(open))
        << box->OpenConnections() << " open, " << open << " before";

    box->AnswerRegistrations(true);
    Activate();
    EXPECT_TRUE(boxes.texts().empty());
}

int main(int argc, char** argv) {
    return RunTestsWithFakeBox(argc, argv, box, [](FakeRemoteBox& fake) { fake.AnswerListen(); });
}
