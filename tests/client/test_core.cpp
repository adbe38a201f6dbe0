// The way of a call through the client without any window or application object: datagrams come by UDP on
// loopback and as broker messages, the intake checks each once, the journal records it and the outlets (here
// a fake desktop) announce it. The test thread plays the main thread.
#include "client/adapter.h"
#include "client/callintake.h"
#include "client/journalrecorder.h"
#include "mqtt/callmessage.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "stage/settings.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace ringcast::client;
using namespace std::chrono_literals;

namespace {

// A timer the test runs by hand (the journal's retry).
class HandTimer : public stage::Timer {
public:
    // The delay is dropped and the callback only kept, so no retry fires by itself in the middle
    // of a test.
    void start(std::chrono::milliseconds, std::function<void()> due) override { m_due = std::move(due); }
    void stop() override { m_due = nullptr; }

private:
    std::function<void()> m_due;
};

struct Desktop : IntakeOutlets {
    // Success follows from notifyProblem: empty means the notification was shown, any text means
    // it failed, and that text is handed back as the reason. The call is noted before the outcome
    // is known, so a failed attempt counts in notices too.
    bool Notify(const stage::DatagramReading& call, int expireMs, std::string& problem) override {
        notices.push_back(call.callerNumber);
        lastExpireMs = expireMs;
        problem = notifyProblem;
        return notifyProblem.empty();
    }
    // Called for a call even when no window is wanted, with openWindow false. The length of
    // windows therefore tells that a call has arrived, and its values tell how it was shown.
    void ShowPopup(const stage::DatagramReading& call, bool openWindow) override {
        popups.push_back(call.callerNumber);
        windows.push_back(openWindow);
    }
    void Line(const std::string& text) override { lines.push_back(text); }
    bool DebugOn() const override { return debug; }

    std::vector<std::string> notices, popups, lines;
    std::vector<bool> windows;
    std::string notifyProblem;
    int lastExpireMs = -1;
    bool debug = true;
};

class ClientCore : public ::testing::Test {
protected:
    // The base path points into the temporary directory before the journal is opened, and the
    // intake starts last, when the recorder it writes to is ready. The checks are EXPECT because
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor.
    ClientCore() {
        stage::SetProgramBasePath(dir.file("Ringcast_Client."));
        recorder.open(JournalRecorder::DefaultMaxCalls);
        EXPECT_NE(recorder.journal(), nullptr) << recorder.unavailableReason();
        EXPECT_TRUE(intake.Start("127.0.0.1", Port()));
    }

    static int Port() { return 27270; }

    void SendUdp(const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(Port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The caller number in the wrapper is fixed while the datagram inside carries its own. If the
    // intake announced the wrapper's number, the first test would see a second popup with
    // 0301234567.
    static std::string BrokerMessage(const std::string& datagram) {
        return mqtt::CallJson({mqtt::IsoTimeNow(), "4711", "0301234567", "", "telephony", "capi", datagram});
    }
    // Counts unseen calls, which equals the rows written as long as a test marks none as seen.
    // Needs an open journal, since the pointer is not checked.
    std::int64_t Rows() { return recorder.journal()->UnseenCount().value; }
    // Runs what the reader hands over until nothing more comes for a moment.
    void Settle() { poster->RunFor(300ms); }

    // The order of these members matters: the recorder's callback writes to desktop, and the
    // intake is given poster, recorder and desktop. Declared last, the intake is destroyed first,
    // and the directory outlives them all.
    testsupport::TempDir dir;
    std::shared_ptr<testsupport::QueuePoster> poster = std::make_shared<testsupport::QueuePoster>();
    Desktop desktop;
    JournalRecorder recorder{[this](const std::string& line) { desktop.lines.push_back(line); },
                             std::make_unique<HandTimer>()};
    CallIntake intake{poster, recorder, desktop};
};

} // namespace

TEST_F(ClientCore, TheSameCallByBroadcastAndBrokerIsOneRowAndOneAnnouncement) {
    // Both rounds share one fixture and one journal. Hence each has its own caller number, so the
    // second call is no repeat of the first, and rows are compared with the count taken before.
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "with a key" : "without a key");
        const signing::Key key = signing::GenerateKey();
        intake.SetKey(keyed ? signing::KeyFile{signing::KeyFile::Status::Loaded, key, {}}
                            : signing::KeyFile{});
        intake.SetShowOnce(true);
        // A popup left from the round before would end the wait below at once, before the new
        // datagram was handled.
        desktop.popups.clear();
        const std::int64_t before = Rows();
        const std::string caller = keyed ? "0301111111" : "0302222222";
        const std::string datagram = keyed
                                         ? signing::BuildSignedDatagram("4711", caller, "telephony", "", key)
                                         : stage::BuildDatagram("4711", caller, "telephony", "");
        SendUdp(datagram);
        ASSERT_TRUE(poster->RunUntil([&] { return !desktop.popups.empty(); }));
        // The first copy has been announced by now, so this broker copy and the UDP copy after it
        // both arrive as repeats. Settle then gives a wrong second popup time to appear.
        intake.FromBroker(BrokerMessage(datagram));
        SendUdp(datagram);
        Settle();
        EXPECT_EQ(desktop.popups, std::vector<std::string>{caller});
        EXPECT_EQ(Rows(), before + 1);
    }
}

TEST_F(ClientCore, WithAKeyOnlySignedCallsComeThrough) {
    const signing::Key key = signing::GenerateKey();
    intake.SetKey({signing::KeyFile::Status::Loaded, key, {}});
    SendUdp(stage::BuildDatagram("4711", "0303333333", "telephony", "Fälscher"));
    SendUdp(signing::BuildSignedDatagram("4711", "0304444444", "telephony", "", signing::GenerateKey()));
    SendUdp("junk");
    intake.FromBroker("{\"event_type\":\"incoming_call\"}");
    intake.FromBroker(mqtt::CallEndedJson(
        {mqtt::IsoTimeNow(), "4711", "0301234567", "", "missed", 12, "sip"})); // quietly passed over
    SendUdp(signing::BuildSignedDatagram("4711", "0305555555", "telephony", "", key));
    ASSERT_TRUE(poster->RunUntil([&] { return !desktop.popups.empty(); }));
    Settle();
    EXPECT_EQ(desktop.popups, std::vector<std::string>{"0305555555"});
    EXPECT_EQ(Rows(), 1);
    const auto count = [&](const std::string& line) {
        return std::count(desktop.lines.begin(), desktop.lines.end(), line);
    };
    EXPECT_EQ(count("Anruf ohne gültige Signatur verworfen."), 2);
    EXPECT_EQ(count("Token war fehlerhaft."), 1);
    EXPECT_EQ(count("MQTT-Nachricht ohne Anruf verworfen."), 1);
}

// A call_ended message comes from the broker unsigned: it may give the newest matching call of the last
// minutes the outcome it lacks, and do nothing else: no call, no other field, no other call, nothing old.
TEST_F(ClientCore, TheBrokersEndOfACallGivesItsRowAnOutcomeAndNothingElse) {
    const auto end = [](std::string msn, std::string caller, std::string outcome) {
        return mqtt::CallEndedJson({mqtt::IsoTimeNow(), std::move(msn), std::move(caller), "Erika",
                                    std::move(outcome), 12, "router"});
    };
    journal::Call old;
    old.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() - 11min).time_since_epoch())
                         .count();
    old.msn = "4711";
    old.caller = "0309999999";
    old.via = "UDP";
    old.seen = true;
    ASSERT_TRUE(recorder.journal()->Add(old));
    SendUdp(stage::BuildDatagram("4711", "0301111111", "telephony", "Erika"));
    SendUdp(stage::BuildDatagram("4711", "0302222222", "telephony", "Max"));
    ASSERT_TRUE(poster->RunUntil([&] { return desktop.popups.size() == 2; }));
    Settle();
    ASSERT_EQ(recorder.missed(), 2);
    journal::Filter oldestFirst;
    oldestFirst.descending = false;
    const std::vector<journal::Call> before = recorder.journal()->Query(oldestFirst).calls;
    ASSERT_EQ(before.size(), 3u);

    const std::string forgeries[] = {
        end("4711", "0303333333", "answered_elsewhere"),           // nobody called from there
        end("4712", "0301111111", "answered_elsewhere"),           // not to this MSN
        end("4711", "030111111", "answered_elsewhere"),            // a prefix of a caller
        end("4711", "%", "answered_elsewhere"),                    // a pattern
        end("4711", "0301111111", "seen"),                         // no outcome of ours
        end("4711", "0309999999", "answered_elsewhere"),           // a call of long ago
        end("4711", std::string(5000, '1'), "answered_elsewhere"), // far too long
        R"({"event_type":"call_ended","outcome":"missed","msn":4711,"caller":"0301111111"})",
        R"({"event_type":"call_ended","outcome":"missed","caller":"0301111111"})",
        R"({"event_type":"call_ended","outcome":"missed","msn":"4711","caller":"0301111111",)",
        R"(["call_ended"])",
    };
    for (const std::string& forged : forgeries)
        intake.FromBroker(forged);
    Settle();
    EXPECT_EQ(recorder.journal()->Query(oldestFirst).calls, before);
    EXPECT_EQ(recorder.missed(), 2);
    EXPECT_TRUE(desktop.popups.size() == 2 && desktop.notices.empty()) << "an end announces nothing";

    intake.FromBroker(end("4711", "0302222222", "answered_elsewhere"));
    intake.FromBroker(end("4711", "0301111111", "missed"));
    // Said twice (a repeat, or a forger's second try): the call has its outcome already.
    intake.FromBroker(end("4711", "0301111111", "answered_elsewhere"));
    std::vector<journal::Call> after = recorder.journal()->Query(oldestFirst).calls;
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].outcome, journal::OutcomeMissed);
    EXPECT_EQ(after[2].outcome, journal::OutcomeAnsweredElsewhere);
    for (journal::Call& call : after)
        call.outcome.clear();
    EXPECT_EQ(after, before) << "only the outcome changed";
    EXPECT_EQ(recorder.missed(), 1) << "the call answered elsewhere is no missed one";
    EXPECT_EQ(recorder.journal()->UnseenCount().value, 1);

    // With a key, only signed calls count, and an end is never signed.
    const signing::Key key = signing::GenerateKey();
    intake.SetKey({signing::KeyFile::Status::Loaded, key, {}});
    SendUdp(signing::BuildSignedDatagram("4711", "0304444444", "telephony", "", key));
    ASSERT_TRUE(poster->RunUntil([&] { return desktop.popups.size() == 3; }));
    Settle();
    intake.FromBroker(end("4711", "0304444444", "answered_elsewhere"));
    EXPECT_EQ(recorder.journal()->Query({}).calls.front().outcome, "");
    EXPECT_EQ(recorder.missed(), 2);
}

TEST_F(ClientCore, TheDisplayChoiceDecidesPopupOrNotification) {
    struct Case {
        CallDisplay display;
        std::string problem;
        // Says whether a notification is attempted, not whether it succeeds: the last case expects
        // true although the attempt fails.
        bool notified;
        bool window;
    } cases[] = {
        {CallDisplay::Fenster, "", false, true},
        {CallDisplay::Mitteilung, "", true, false},
        {CallDisplay::Beides, "", true, true},
        {CallDisplay::Mitteilung, "kein Dienst", true, true}, // no notification: the window after all
    };
    int n = 0;
    for (const Case& c : cases) {
        desktop.notices.clear();
        desktop.windows.clear();
        desktop.notifyProblem = c.problem;
        ClientOptions options;
        options.popupsClose = true;
        options.timeout = 9;
        intake.SetPolicy(PolicyFor(options, c.display));
        // Each case gets its own number, 030990 to 030993, so no call can pass for a repeat of an
        // earlier one.
        SendUdp(stage::BuildDatagram("4711", "03099" + std::to_string(n++), "telephony", ""));
        // Waiting on windows works for the notification-only case too, because ShowPopup is then
        // called with false.
        ASSERT_TRUE(poster->RunUntil([&] { return !desktop.windows.empty(); }));
        EXPECT_EQ(desktop.notices.size(), c.notified ? 1u : 0u);
        EXPECT_EQ(desktop.windows, std::vector<bool>{c.window});
        if (c.notified) {
            // The timeout of 9 is in seconds and reaches the desktop as 9 * 1000 milliseconds.
            EXPECT_EQ(desktop.lastExpireMs, 9000);
        }
    }
    // Looks at the last line only, so the case with a problem has to stay at the end of the table.
    EXPECT_EQ(desktop.lines.back(),
              "! Keine Desktop-Mitteilung möglich: kein Dienst. Anrufe werden im Fenster angezeigt.");
}

TEST_F(ClientCore, ACallRefusedAtItsTurnLeavesTheJournalAndTheCallsWaitingForIt) {
    // Each datagram is built once: its token carries a random part.
    std::map<std::string, std::string> datagrams;
    const auto call = [&datagrams](const std::string& caller) {
        auto [where, added] = datagrams.try_emplace(caller);
        if (added)
            where->second = stage::BuildDatagram("4711", caller, "telephony", "");
        return where->second;
    };
    const auto callers = [&] {
        std::vector<std::string> found;
        for (const journal::Call& row : recorder.journal()->Query({}).calls)
            found.push_back(row.caller);
        return found;
    };
    // Written at once: the refusal takes the row out again.
    recorder.record(call("0301"), Arrival::Udp);
    recorder.record(call("0302"), Arrival::Udp);
    recorder.announced(call("0301"));
    recorder.withdraw(call("0302"));
    EXPECT_EQ(callers(), std::vector<std::string>{"0301"});
    EXPECT_EQ(recorder.missed(), 1);

    // Waiting for a journal that another program holds: the refused call never goes in.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("Ringcast_Client.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    recorder.record(call("0303"), Arrival::Udp);
    recorder.record(call("0304"), Arrival::Udp);
    EXPECT_EQ(recorder.pending(), 2u);
    recorder.withdraw(call("0303"));
    EXPECT_EQ(recorder.pending(), 1u);
    EXPECT_EQ(recorder.missed(), 2);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    recorder.record(call("0305"), Arrival::Udp); // takes the waiting one along
    EXPECT_EQ(recorder.pending(), 0u);
    recorder.announced(call("0304"));
    recorder.announced(call("0305"));
    EXPECT_EQ(callers(), (std::vector<std::string>{"0305", "0304", "0301"}));

    // A turn before the record (an idle handler goes first) leaves nothing behind that a later refusal of
    // the same datagram could take out.
    const std::string twice = call("0306");
    recorder.announced(twice);
    recorder.record(twice, Arrival::Udp);
    recorder.record(twice, Arrival::Udp); // the same datagram again, behind a popup
    recorder.withdraw(twice);
    EXPECT_EQ(callers(), (std::vector<std::string>{"0306", "0305", "0304", "0301"}));
    EXPECT_EQ(recorder.missed(), 4);
}

TEST(AdapterFilterTest, KeepsWhatIsSentToTheAddressAndTheBroadcastsOfItsInterface) {
    const auto address = [](const char* text) {
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
        return a;
    };
    AdapterFilter filter;
    filter.address = address("10.77.0.2");
    filter.ifindex = 3;
    filter.broadcast = address("0.0.0.0"); // none set on the interface
    filter.networkBroadcast = address("10.77.0.255");
    filter.broadcasts = true;
    struct Case {
        const char* destination;
        unsigned arrivedOn;
        bool kept;
    } cases[] = {
        {"10.77.0.2", 3, true},       {"10.77.0.2", 7, true}, // sent to the address, whichever way
        {"255.255.255.255", 3, true}, {"10.77.0.255", 3, true}, {"255.255.255.255", 7, false},
        {"10.77.0.255", 7, false}, // another adapter's broadcast
        {"10.77.0.3", 3, false},      {"0.0.0.0", 3, false},    {"224.0.0.1", 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filter.keeps(address(c.destination), c.arrivedOn), c.kept)
            << c.destination << " on " << c.arrivedOn;

    // Loopback has no broadcast: only what is sent to the address.
    const std::optional<AdapterFilter> loopback = FindAdapter(address("127.0.0.1"));
    ASSERT_TRUE(loopback.has_value());
    EXPECT_TRUE(loopback->keeps(address("127.0.0.1"), loopback->ifindex));
    EXPECT_FALSE(loopback->keeps(address("255.255.255.255"), loopback->ifindex));
    EXPECT_FALSE(FindAdapter(address("192.0.2.1")).has_value()); // none of this computer's
}
