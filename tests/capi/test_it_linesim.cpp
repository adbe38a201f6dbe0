// The call monitor against the line simulator, through the system's libcapi20 and its remote CAPI link.
// libcapi20 reads its configuration once per process, so one box serves every test of this program; each
// test registers its own application (a component of its own) and releases it at the end.
#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi/Pcmtab.h"
#include "capi_fakes.h"
#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

using namespace capi;
using namespace capitest;

namespace {

// The box, with its trace lines made searchable from a mark on. It writes what the server sends on a call
// into `records` as a WAV file once the call is gone.
class Box {
public:
    testsupport::TempDir records;
    testsupport::LineSimulatorProcess process{{"--record-dir", records.path().string()}};

    std::size_t TraceSize() const { return process.lines().size(); }
    // Index (from mark) of the first trace line containing all the parts, or -1.
    long Find(std::size_t mark, const std::vector<std::string>& parts) const {
        const auto lines = process.lines();
        for (std::size_t i = mark; i < lines.size(); ++i)
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return lines[i].find(p) != std::string::npos; }))
                return static_cast<long>(i - mark);
        return -1;
    }
    // The text after `prefix` in the first trace line from `mark` on that starts with it.
    std::string After(std::size_t mark, const std::string& prefix) const {
        const auto lines = process.lines();
        for (std::size_t i = mark; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return lines[i].substr(prefix.size());
        return "";
    }
    // The control command's final line ("ok ..." or "error ...").
    std::string Command(const std::string& line) const { return process.controlResult(line); }
};

Box* theBox = nullptr;

class BoxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_box = std::make_unique<Box>();
        ASSERT_TRUE(m_box->process.running()) << "ringcast-linesim did not start (is it built?)";
        // Before the library's first call: it reads $HOME/.capi20rc once.
        m_box->process.writeCapiConfig(m_home.path().string());
        ::setenv("HOME", m_home.path().c_str(), 1);
        theBox = m_box.get();
    }
    void TearDown() override {
        theBox = nullptr;
        m_box.reset();
    }

private:
    testsupport::TempDir m_home;
    std::unique_ptr<Box> m_box;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new BoxEnvironment);

// The frequency of a clean tone in a recording: half its zero crossings per second. The samples are
// 16-bit little-endian at 8000 per second behind the 44-octet header; `count` of them are looked at (all
// when 0).
double RecordedFrequency(const Bytes& wav, std::size_t count = 0) {
    std::vector<int> samples;
    for (std::size_t at = 44; at + 1 < wav.size() && (count == 0 || samples.size() < count); at += 2)
        samples.push_back(static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8)));
    if (samples.size() < 2)
        return 0;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / 2.0 * 8000.0 / static_cast<double>(samples.size());
}

struct Incoming {
    std::int32_t id;
    std::string calling, called, cipText;
    std::uint16_t cip;
};

class LineSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(theBox, nullptr);
        box = theBox;
        mark = box->TraceSize();
        comp = std::make_unique<TCAPIISDN>(CapiSeams{mainThread, timers, nullptr});
        comp->OnIncomingCall = [this](std::int32_t id, const std::string& calling, const std::string& called,
                                      std::uint16_t cip, const std::string& cipText) {
            incoming.push_back({id, calling, called, cipText, cip});
        };
        comp->OnDisconnect = [this](std::int32_t id) { disconnected.push_back(id); };
        comp->OnListenConf = [this](std::uint32_t, std::uint16_t info) { listenConfs.push_back(info); };
    }
    void TearDown() override {
        // End whatever is still ringing so the next test starts on a quiet line.
        comp.reset();
        for (const auto& call : calls)
            box->Command("hangup " + call);
    }

    void Activate() {
        ASSERT_TRUE(comp->Activate(1)) << comp->ErrorString();
        ASSERT_TRUE(mainThread->RunUntil([&] { return !listenConfs.empty(); }));
        ASSERT_EQ(listenConfs.back(), 0);
    }
    // Rings the line (the caller never gives up by himself); returns the call number.
    std::string Ring(const std::string& from, const std::string& to) {
        const std::string reply = box->Command("ring to=" + to + " from=" + from + " cip=16 ring-seconds=0");
        EXPECT_EQ(reply.rfind("ok call ", 0), 0u) << reply;
        const std::string number = reply.size() > 8 ? reply.substr(8) : "";
        calls.push_back(number);
        return number;
    }
    bool TraceHas(const std::vector<std::string>& parts, std::chrono::milliseconds timeout = 5000ms) {
        return mainThread->RunUntil([&] { return box->Find(mark, parts) >= 0; }, timeout);
    }
    std::string StatusLine(const std::string& call) {
        for (const std::string& line : box->process.control("status"))
            if (line.rfind("call " + call + " ", 0) == 0)
                return line;
        return "";
    }

    Box* box = nullptr;
    std::size_t mark = 0;
    std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
    std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();
    std::unique_ptr<TCAPIISDN> comp;
    std::vector<Incoming> incoming;
    std::vector<std::int32_t> disconnected;
    std::vector<std::uint16_t> listenConfs;
    std::vector<std::string> calls;
};

} // namespace

TEST_F(LineSim, ServerSettingsReportTheCallAndIgnoreIt) {
    Activate();
    const std::string call = Ring("0301234567", "5551234");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !incoming.empty(); }));
    EXPECT_EQ(incoming[0].id, 1);
    EXPECT_EQ(incoming[0].calling, "0301234567");
    EXPECT_EQ(incoming[0].called, "5551234");
    EXPECT_EQ(incoming[0].cip, 16);
    EXPECT_EQ(incoming[0].cipText, CipValueText(16));

    ASSERT_TRUE(TraceHas({"< ", "CONNECT_RESP", "Reject=1"}));
    const long alert = box->Find(mark, {"< ", "ALERT_REQ"});
    const long resp = box->Find(mark, {"< ", "CONNECT_RESP", "Reject=1"});
    ASSERT_GE(alert, 0);
    EXPECT_LT(alert, resp);
    EXPECT_EQ(comp->ConnectionInfos().Count(), 1);
    EXPECT_EQ(comp->Error(), 200u);

    box->Command("hangup " + call);
    ASSERT_TRUE(mainThread->RunUntil([&] { return !disconnected.empty(); }));
    EXPECT_EQ(disconnected, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
    EXPECT_EQ(comp->Capi()->Connections.Count(), 0);
    EXPECT_TRUE(TraceHas({"< ", "DISCONNECT_RESP"}));
}

TEST_F(LineSim, AcceptedCallCarriesVoiceBothWays) {
    testsupport::TempDir dir;
    comp->DefaultResponse = rAccept;
    // A short announcement of 440 Hz: 1500 samples make two blocks, the second one partly padding.
    std::vector<std::int16_t> samples(1500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 8000.0)));
    {
        std::string wav = "RIFF";
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                wav.push_back(static_cast<char>(v >> (8 * i)));
        };
        u32(36 + 3000);
        wav += "WAVEfmt ";
        u32(16);
        wav += std::string("\x01\x00\x01\x00\x40\x1F\x00\x00\x80\x3E\x00\x00\x02\x00\x10\x00", 16);
        wav += "data";
        u32(3000);
        for (std::int16_t s : samples) {
            wav.push_back(static_cast<char>(s & 0xFF));
            wav.push_back(static_cast<char>((s >> 8) & 0xFF));
        }
        testsupport::WriteWholeFile(dir.file("ansage.wav"), wav);
    }
    const std::string recording = dir.file("aufnahme.wav");
    int ended = 0;
    comp->OnConnect = [&](std::int32_t id) {
        EXPECT_TRUE(comp->PlayFile(id, dir.file("ansage.wav")));
        EXPECT_TRUE(comp->RecordFile(id, recording));
    };
    comp->OnWavEnded = [&](std::int32_t) { ++ended; };
    Activate();
    const std::string call = Ring("0301234567", "5551234");
    ASSERT_TRUE(mainThread->RunUntil([&] {
        TConnectionInfo* r = comp->ConnectionInfos().FindByID(1);
        return ended > 0 && r && r->RecordFile && r->RecordFile->DataSize >= 8192;
    }));
    // The box received exactly our two blocks of announcement.
    std::vector<std::uint8_t> sent(2048, 0);
    LinearToALaw(samples.data(), sent.data(), 3000);
    std::uint32_t fnv = 2166136261u;
    for (std::uint8_t b : sent) {
        fnv ^= b;
        fnv *= 16777619u;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "rx=2048 rx-fnv=0x%08X", fnv);
    EXPECT_NE(StatusLine(call).find(expected), std::string::npos) << StatusLine(call);

    box->Command("hangup " + call);
    ASSERT_TRUE(mainThread->RunUntil([&] { return !disconnected.empty(); }));
    const std::string content = testsupport::ReadWholeFile(recording);
    const Bytes b(content.begin(), content.end());
    ASSERT_GE(b.size(), 44u + 8192u);
    EXPECT_EQ(DwordOf(b, 40), b.size() - 44);
    EXPECT_EQ(DwordOf(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ((b.size() - 44) % 2, 0u);
    // The caller's 440 Hz tone, as the B channel carries it, comes out of the voice tables as that tone.
    EXPECT_NEAR(RecordedFrequency(b), 440.0, 5.0);

    // And the box, reading the B channel the same way, hears the announcement as 440 Hz.
    const std::string prefix = "* call " + call + " voice from the application: ";
    ASSERT_TRUE(TraceHas({prefix}));
    const std::string kept = box->After(mark, prefix);
    const std::string path = kept.substr(0, kept.find(" ("));
    const std::string heard = testsupport::ReadWholeFile(path);
    ASSERT_EQ(heard.size(), 44u + 2u * 2048u) << kept;
    EXPECT_NEAR(RecordedFrequency(Bytes(heard.begin(), heard.end()), samples.size()), 440.0, 5.0);
}

TEST_F(LineSim, ClearRefusesTheB3ConnectionAndClears) {
    comp->DefaultResponse = rClear;
    Activate();
    Ring("0301234567", "5551234");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !disconnected.empty(); }));
    // The trace is read on its own thread; wait until it has caught up with the clearing.
    ASSERT_TRUE(TraceHas({"< ", "DISCONNECT_REQ"}));
    EXPECT_GE(box->Find(mark, {"< ", "CONNECT_RESP", "Reject=0"}), 0);
    const long refuse = box->Find(mark, {"< ", "CONNECT_B3_RESP", "Reject=2"});
    const long clear = box->Find(mark, {"< ", "DISCONNECT_REQ"});
    ASSERT_GE(refuse, 0);
    EXPECT_GT(clear, refuse);
    EXPECT_EQ(box->Find(mark, {"< ", "CONNECT_B3_RESP", "Reject=0"}), -1);
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
}

TEST_F(LineSim, DeactivateStopsTheReports) {
    Activate();
    ASSERT_TRUE(comp->Deactivate(1));
    ASSERT_TRUE(mainThread->RunUntil([&] { return listenConfs.size() == 2; }));
    EXPECT_TRUE(TraceHas({"< ", "LISTEN_REQ", "CIPMask=0x00000000"}));
    const std::string call = Ring("0301234567", "5551234");
    // Give the box time to offer the call (it would within milliseconds), then make sure nothing came.
    mainThread->RunUntil([] { return false; }, 300ms);
    EXPECT_TRUE(incoming.empty());
    EXPECT_EQ(box->Find(mark, {"> ", "CONNECT_IND"}), -1);
}

TEST_F(LineSim, StoppingTheMonitorIsQuickAndReleases) {
    Activate();
    // Which application the box made of this registration. The trace is read on its own thread, so wait for
    // it; the newest registration is ours even if the line of an earlier test arrived late.
    ASSERT_TRUE(TraceHas({"* ", " registered "}));
    const auto lines = box->process.lines();
    const auto ours = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return line.rfind("* ", 0) == 0 && line.find(" registered ") != std::string::npos;
    });
    ASSERT_NE(ours, lines.rend());
    const std::string app = ours->substr(2, ours->find(' ', 2) - 2);
    const auto start = std::chrono::steady_clock::now();
    comp.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(TraceHas({"* " + app + " released"}));
}

// What the handler decoded of each indication, seen beside the component (which sees it as well).
struct Decoded {
    std::uint16_t command = 0;
    std::size_t length = 0; // the message's Length
    std::string calledSubaddress, callingSubaddress;
    std::size_t additionalInfo = 0; // CONNECT_IND: content octets of the additional info
    std::uint16_t infoNumber = 0;
    std::size_t infoElement = 0; // INFO_IND: content octets of the info element
};

void WatchDecoded(TCAPIISDN& comp, std::vector<Decoded>& decoded) {
    TCapi* capi = comp.Capi();
    ASSERT_NE(capi, nullptr);
    capi->OnMessage = [inner = capi->OnMessage, &decoded](TConnection* c, TCapiMessage& msg,
                                                          bool& autoResponse) {
        if (msg.Header.Subcommand != CapiInd) {
            inner(c, msg, autoResponse);
            return;
        }
        Decoded d;
        d.command = msg.Header.GetCommand();
        d.length = msg.Header.Length;
        if (auto* ind = dynamic_cast<TConnectInd*>(&msg)) {
            d.calledSubaddress = ind->CalledPartySubaddress->Address;
            d.callingSubaddress = ind->CallingPartySubaddress->Address;
            d.additionalInfo = ind->AdditionalInfo->GetLength();
        }
        if (auto* ind = dynamic_cast<TInfoInd*>(&msg)) {
            d.infoNumber = ind->InfoNumber;
            d.infoElement = ind->InfoElement->GetLength();
        }
        decoded.push_back(d);
        inner(c, msg, autoResponse);
    };
}

// A call whose CONNECT_IND carries both subaddresses and user-user data is longer than 128 octets, and so is
// an INFO_IND with a long info element (one in the long struct form too): each is answered and the call is
// reported like any other.
TEST_F(LineSim, LongCallAndInfoMessagesAreAnsweredAndTheCallReported) {
    Activate();
    std::vector<Decoded> decoded;
    WatchDecoded(*comp, decoded);
    const Bytes subaddress = {0x80, 0x50, '1', '2', '3', '4', '5', '6', '7', '8', '9',
                              '0',  '1',  '2', '3', '4', '5', '6', '7', '8', '9'};
    Bytes userUser = {0x04};
    userUser.resize(70, 'u');
    const std::string reply = box->Command(
        "ring to=5551234 from=0301234567 cip=16 ring-seconds=0 called-subaddress=" +
        testsupport::hexText(subaddress) + " calling-subaddress=" + testsupport::hexText(subaddress) +
        " user-user=" + testsupport::hexText(userUser));
    ASSERT_EQ(reply.rfind("ok call ", 0), 0u) << reply;
    const std::string call = reply.substr(8);
    calls.push_back(call);
    ASSERT_TRUE(mainThread->RunUntil([&] { return !incoming.empty(); }));
    EXPECT_EQ(incoming[0].calling, "0301234567");
    EXPECT_EQ(incoming[0].called, "5551234");
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].command, 0x0282);
    // Header, PLCI, CIP, both numbers, both subaddresses, BC, LLC, HLC and the additional info of B channel
    // information, keypad facility, the user-user data, facility data array and sending complete.
    EXPECT_EQ(decoded[0].length, 14u + 9 + 13 + 22 + 22 + 4 + 1 + 3 + 1 + (1 + 1 + 71 + 1 + 1));
    EXPECT_EQ(decoded[0].calledSubaddress, "\x50"
                                           "1234567890123456789");
    EXPECT_EQ(decoded[0].callingSubaddress, decoded[0].calledSubaddress);
    EXPECT_EQ(decoded[0].additionalInfo, 75u);
    ASSERT_TRUE(TraceHas({"< ", "CONNECT_RESP", "Reject=1"}));
    const long alert = box->Find(mark, {"< ", "ALERT_REQ"});
    ASSERT_GE(alert, 0);
    EXPECT_LT(alert, box->Find(mark, {"< ", "CONNECT_RESP", "Reject=1"}));

    for (const std::size_t size : {std::size_t{140}, std::size_t{300}}) {
        SCOPED_TRACE(size);
        const std::size_t before = decoded.size();
        const std::size_t traceMark = box->TraceSize();
        ASSERT_EQ(box->Command("info " + call + " 0x001C " + testsupport::hexText(Bytes(size, 0x5A))), "ok");
        ASSERT_TRUE(mainThread->RunUntil([&] { return box->Find(traceMark, {"< ", "INFO_RESP"}) >= 0; }));
        ASSERT_EQ(decoded.size(), before + 1);
        EXPECT_EQ(decoded.back().command, 0x0882);
        EXPECT_EQ(decoded.back().length, 14 + (size < 255 ? 1 : 3) + size);
        EXPECT_EQ(decoded.back().infoNumber, 0x001C);
        EXPECT_EQ(decoded.back().infoElement, size);
    }
    EXPECT_EQ(box->Find(mark, {"missing"}), -1);

    box->Command("hangup " + call);
    ASSERT_TRUE(mainThread->RunUntil([&] { return !disconnected.empty(); }));
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
}

// libcapi20 reads each frame into one of a few buffers that it hands out in turn and reuses, and forgets the
// frame's length. A CONNECT_IND that stops after its CIP value, though its Length counts numbers and more,
// must not come out with the numbers an earlier message left in that buffer: the missing octets read as
// absent, and the call is still answered.
TEST_F(LineSim, OctetsAFrameLacksAreNotTakenFromEarlierMessages) {
    Activate();
    const int app = box->process.newestApplication();
    ASSERT_GT(app, 0);
    // Messages the handler takes no notice of (a request word) that leave an earlier call's numbers in every
    // buffer: libcapi20 keeps 2 + connections x (blocks + 1) of them per application.
    Bytes earlier = ConnectInd(0x00000F01, 16, "5559999", "0309999999");
    earlier[5] = 0x80;
    const std::size_t buffers = 2 + TCAPIISDN::MaxLogicalConnection * (TCAPIISDN::MaxBDataBlocks + 1);
    for (std::size_t i = 0; i < buffers + 4; ++i)
        ASSERT_EQ(box->process.sendRaw(app, earlier), "ok");
    Bytes cut = ConnectInd(0x0000FE01, 16, "5559999", "0309999999");
    ASSERT_EQ(cut.size(), earlier.size());
    cut.resize(14);
    ASSERT_EQ(box->process.sendRaw(app, cut), "ok");
    ASSERT_TRUE(mainThread->RunUntil([&] { return !incoming.empty(); }));
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].calling, "");
    EXPECT_EQ(incoming[0].called, "");
    EXPECT_EQ(incoming[0].cip, 16);
    EXPECT_TRUE(TraceHas({"< ", "ALERT_REQ PLCI=0x0000FE01"}));
    EXPECT_TRUE(TraceHas({"< ", "CONNECT_RESP PLCI=0x0000FE01", "Reject=1"}));
}
