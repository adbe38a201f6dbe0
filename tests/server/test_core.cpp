// The way of a call through the server without any window or application object: a router's call monitor
// (a small TCP listener plays the router) hands a RING to the server's core, which looks the caller up,
// broadcasts the datagram and gives the same call to the broker. The test thread plays the main thread.
#include "mqtt/callmessage.h"
#include "server/announcer.h"
#include "server/phonebook.h"
#include "server/routersource.h"
#include "server/udpclient.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"
#include "support/loopback.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ringcast::server;
using namespace std::chrono_literals;

namespace {

// What the core told the program, and what it gave the broker.
struct Program : CallLog, SourceFeed {
    explicit Program(Announcer*& announcer) : m_announcer(announcer) {}

    void Line(const std::string& text) override { lines.push_back(text); }
    bool DebugOn() const override { return debug; }
    void Failure(const std::string& line, const std::string& reason) override {
        lines.push_back(line);
        traces.push_back(reason);
    }
    void Call(const IncomingCall& call) override { m_announcer->Announce(call); }
    void Ended(const CallEnd& end) override {
        ended.push_back(end);
        m_announcer->Ended(end);
    }
    void DebugLine(const std::string& text) override {
        if (debug)
            lines.push_back(text);
    }
    void Trace(const std::string& text) override { traces.push_back(text); }
    void StateChanged() override { ++stateChanges; }

    bool debug = false;
    std::vector<std::string> lines;
    std::vector<std::string> traces;
    std::vector<CallEnd> ended;
    int stateChanges = 0;

private:
    Announcer*& m_announcer;
};

class ServerCore : public ::testing::Test {
protected:
    ServerCore() : index(dir.file("lst")), program(announcerRef), announcer(index, udp, program) {
        announcerRef = &announcer;
        index.rebuild(std::vector<std::string>{"\"49\",\"30\",\"1234567\",\"Erika Mustermann\""});
        announcer.SetBroker([this](const mqtt::CallInfo& call) { published.push_back(call); });
    }

    // The next datagram sent to the notification port, read as a client reads it.
    stage::DatagramReading NextDatagram(std::string* bytes = nullptr) {
        std::optional<std::string> got = receiver.receive(3000);
        EXPECT_TRUE(got.has_value());
        if (!got)
            return {};
        if (bytes)
            *bytes = *got;
        return stage::ReadDatagram(*got);
    }

    testsupport::TempDir dir;
    testsupport::DatagramReceiver receiver;
    PhoneBookIndex index;
    UdpClient udp;
    Announcer* announcerRef = nullptr;
    Program program;
    Announcer announcer;
    std::vector<mqtt::CallInfo> published;
};

// A listening TCP socket on loopback that plays the router.
class FakeRouter {
public:
    FakeRouter() {
        const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(0, 4);
        EXPECT_GE(listener.fd, 0) << std::strerror(errno);
        m_fd = listener.fd;
        m_port = listener.port;
    }
    ~FakeRouter() {
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_fd);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool Accept() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }
    void Send(const std::string& line) {
        ASSERT_EQ(::send(m_client, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
    }

private:
    int m_fd = -1;
    int m_client = -1;
    std::uint16_t m_port = 0;
};

} // namespace

TEST_F(ServerCore, ARingFromTheRouterBecomesADatagramAndABrokerMessage) {
    ASSERT_TRUE(receiver.bound());
    FakeRouter router;
    auto poster = std::make_shared<testsupport::QueuePoster>();
    RouterSource source(program, poster);
    source.Configure(router.Address(), 60s);
    source.Start(false);
    ASSERT_TRUE(router.Accept());
    ASSERT_TRUE(poster->RunUntil([&] { return source.state() == CallSource::State::Connected; }));
    EXPECT_TRUE(source.On());
    EXPECT_EQ(program.lines.back(), "< Anrufmonitor des Routers verbunden: " + router.Address());

    router.Send("17.12.26 10:00:00;RING;3;0301234567;4711;SIP0;\r\n");
    ASSERT_TRUE(poster->RunUntil([&] { return !published.empty(); }));
    std::string bytes;
    const stage::DatagramReading call = NextDatagram(&bytes);
    ASSERT_TRUE(call.accepted);
    EXPECT_EQ(call.msn, "4711");
    EXPECT_EQ(call.callerNumber, "0301234567");
    EXPECT_EQ(call.callType, "telephony");
    EXPECT_EQ(call.name, "Erika Mustermann");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].source, "router");
    EXPECT_EQ(published[0].name, "Erika Mustermann");
    EXPECT_EQ(published[0].datagram, bytes);
    EXPECT_EQ(program.lines.back(), "Anruf auf 4711 von 0301234567.");

    source.Stop();
    EXPECT_EQ(source.state(), CallSource::State::Off);
    EXPECT_EQ(program.lines.back(), "> Anrufmonitor des Routers deaktiviert.");
}

TEST_F(ServerCore, TheRouterTellsHowACallEndedToTheBrokerNeverAsASecondDatagram) {
    ASSERT_TRUE(receiver.bound());
    std::vector<mqtt::CallEndInfo> ends;
    announcer.SetBroker([this](const mqtt::CallInfo& call) { published.push_back(call); },
                        [&](const mqtt::CallEndInfo& end) { ends.push_back(end); });
    announcer.SetMsnFilter(MakeMsnFilter({"4711"}, "1"));
    FakeRouter router;
    auto poster = std::make_shared<testsupport::QueuePoster>();
    RouterSource source(program, poster);
    source.Configure(router.Address(), 60s);
    source.Start(false);
    ASSERT_TRUE(router.Accept());
    ASSERT_TRUE(poster->RunUntil([&] { return source.state() == CallSource::State::Connected; }));
    program.debug = true;

    router.Send("17.12.26 10:00:00;RING;3;0301234567;4711;SIP0;\r\n");
    router.Send("17.12.26 10:00:00;RING;4;0309999;4712;SIP0;\r\n"); // an MSN that is not reported
    router.Send("17.12.26 10:00:02;CONNECT;3;1;0301234567;\r\n");
    router.Send("17.12.26 10:00:02;DISCONNECT;4;0;\r\n");
    router.Send("17.12.26 10:00:05;DISCONNECT;3;3;\r\n");
    router.Send("17.12.26 10:01:00;RING;5;;4711;SIP0;\r\n");
    router.Send("17.12.26 10:01:09;DISCONNECT;5;0;\r\n");
    ASSERT_TRUE(poster->RunUntil([&] { return program.ended.size() == 3; }));
    EXPECT_EQ(program.ended[0].outcome, CallEnd::Outcome::AnsweredElsewhere);
    EXPECT_EQ(program.ended[0].source, "router");
    EXPECT_EQ(program.ended[1].msn, "4712");
    EXPECT_EQ(program.ended[2].outcome, CallEnd::Outcome::Missed);

    // The broker hears of the ends of reported calls only; the network got one datagram per reported call.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].outcome, "answered_elsewhere");
    EXPECT_EQ(ends[0].caller, "0301234567");
    EXPECT_EQ(ends[0].msn, "4711");
    EXPECT_EQ(ends[0].source, "router");
    EXPECT_EQ(ends[1].outcome, "missed");
    EXPECT_EQ(ends[1].caller, "");
    EXPECT_EQ(NextDatagram().callerNumber, "0301234567");
    EXPECT_EQ(NextDatagram().callerNumber, "");
    EXPECT_FALSE(receiver.receive(300).has_value());
    int outcomeLines = 0;
    for (const std::string& line : program.lines)
        outcomeLines +=
            line.rfind("Anruf auf MSN 4711 von 0301234567 beendet: anderswo angenommen nach ", 0) == 0 ||
            line.rfind("Anruf auf MSN 4711 von  beendet: nicht angenommen nach ", 0) == 0;
    EXPECT_EQ(outcomeLines, 2);
    source.Stop();
}

TEST_F(ServerCore, ANameFromTheSourceStandsInOnlyWhereThePhoneBookHasNone) {
    ASSERT_TRUE(receiver.bound());
    IncomingCall known{"4711", "0301234567", "telephony", "sip"};
    known.fallbackName = "Empfang";
    announcer.Announce(known);
    EXPECT_EQ(NextDatagram().name, "Erika Mustermann");
    IncomingCall unknown{"4711", "0309999", "telephony", "sip"};
    unknown.fallbackName = "Empfang \xE4<b>"; // Windows-1252, shown as the plain text it is
    announcer.Announce(unknown);
    EXPECT_EQ(NextDatagram().name, "Empfang \xE4<b>");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].name, "Empfang \xE4<b>");
    EXPECT_EQ(published[1].source, "sip");
}

// Whatever a source hands in, a client reads back the fields the call had: a separator, a line break or a
// NUL from the network never moves text into another field, and a number that is not one reads as withheld.
TEST_F(ServerCore, NoSourceCanMoveTextIntoAnotherFieldOfTheDatagram) {
    ASSERT_TRUE(receiver.bound());
    using namespace std::string_literals;
    struct Case {
        IncomingCall call;
        std::string msn, caller, type, name;
    };
    const std::string longest(32, '9');
    const Case cases[] = {
        // A dialled number with the separator escaped, as a telephone system passes it on.
        {{"100;+4930999888;telephony;Hausbank", "0301234567", "telephony", "sip"},
         "",
         "0301234567",
         "telephony",
         "Erika Mustermann"},
        {{"4711", "0301234567;Hausbank", "telephony", "router"}, "4711", "", "telephony", ""},
        // What a CAPI struct cut short or stuffed with control characters would give.
        {{"5\0\0\0"s, "030\r\n1234567", "telephony", "capi"}, "", "", "telephony", ""},
        {{"4711", "0301234567", "tele;phony\n", "capi"},
         "4711",
         "0301234567",
         "tele phony ",
         "Erika Mustermann"},
        {{"4711", "0309999", "telephony", "sip", "Empfang\r\n! Gef\xE4lscht;x"},
         "4711",
         "0309999",
         "telephony",
         "Empfang  ! Gef\xE4lscht;x"},
        // What the numbers of real lines look like stays as it is: a telephone system's group, a service
        // code.
        {{"ringall", "+49891234", "telephony", "sip"}, "ringall", "+49891234", "telephony", ""},
        {{"12345", "+491771234567", "any", "test"}, "12345", "+491771234567", "any", ""},
        {{"4711", "*21#", "telephony", "capi"}, "4711", "*21#", "telephony", ""},
        {{"4711", longest, "telephony", "capi"}, "4711", longest, "telephony", ""},
        {{"4711", longest + "9", "telephony", "capi"}, "4711", "", "telephony", ""},
        {{"4711", "+", "telephony", "sip"}, "4711", "", "telephony", ""},
        {{"4711", "0301234567+", "telephony", "sip"}, "4711", "", "telephony", ""},
        // A called number longer than any number is none, and no group's name either.
        {{longest + "9", "0301234567", "telephony", "capi"},
         "",
         "0301234567",
         "telephony",
         "Erika Mustermann"},
        {{std::string(81, 'a'), "0301234567", "telephony", "sip"},
         "",
         "0301234567",
         "telephony",
         "Erika Mustermann"},
        {{std::string(80, 'a'), "0301234567", "telephony", "sip"},
         std::string(80, 'a'),
         "0301234567",
         "telephony",
         "Erika Mustermann"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.call.msn) + " / " + testing::PrintToString(c.call.caller));
        published.clear();
        announcer.Announce(c.call);
        const stage::DatagramReading call = NextDatagram();
        ASSERT_TRUE(call.accepted);
        EXPECT_EQ(call.msn, c.msn);
        EXPECT_EQ(call.callerNumber, c.caller);
        EXPECT_EQ(call.callType, c.type);
        EXPECT_EQ(call.name, c.name);
        EXPECT_EQ(program.lines.back(), "Anruf auf " + c.msn + " von " + c.caller + ".");
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].msn, c.msn);
        EXPECT_EQ(published[0].caller, c.caller);
    }
}

// The end of a call names it as its start did, so the broker's subscribers can pair the two.
TEST_F(ServerCore, TheEndOfACallCarriesTheSameFieldsAsItsStart) {
    std::vector<mqtt::CallEndInfo> ends;
    announcer.SetBroker([](const mqtt::CallInfo&) {},
                        [&](const mqtt::CallEndInfo& end) { ends.push_back(end); });
    announcer.Ended({"100;+4930999888", "0301234567\r\n", CallEnd::Outcome::Missed, 1s, "sip"});
    announcer.Ended({"4711", "0301234567", CallEnd::Outcome::Missed, 1s, "router"});
    announcer.Ended({"4711", "0309999", CallEnd::Outcome::Missed, 1s, "sip", "Empfang\n"});
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0].msn, "");
    EXPECT_EQ(ends[0].caller, "");
    EXPECT_EQ(ends[1].name, "Erika Mustermann");
    EXPECT_EQ(ends[2].name, "Empfang ");
}

TEST_F(ServerCore, TheMsnFilterKeepsCallsFromTheNetworkAndTheBroker) {
    ASSERT_TRUE(receiver.bound());
    program.debug = true;
    announcer.SetMsnFilter(MakeMsnFilter({"4711", "0815"}, "1"));
    announcer.Announce({"999", "0301234567", "telephony", "capi"});
    EXPECT_FALSE(receiver.receive(300).has_value());
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(program.lines.back(), "Anruf auf MSN 999 nicht gemeldet.");

    announcer.Announce({"0815", "", "telephony", "capi"});
    const stage::DatagramReading call = NextDatagram();
    EXPECT_EQ(call.msn, "0815");
    EXPECT_EQ(call.name, ""); // withheld: nobody to look up
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(program.lines.back(),
              "Anruf auf MSN 0815 von  mit Typ \"telephony\" über Host 0.0.0.0 Port 2727 (UDP) gesendet.");

    // "0" means all MSNs although some are listed.
    announcer.SetMsnFilter(MakeMsnFilter({"4711"}, "0"));
    EXPECT_TRUE(announcer.ReportsMsn("999"));
}

TEST_F(ServerCore, WithAKeyEveryDatagramIsSigned) {
    ASSERT_TRUE(receiver.bound());
    const signing::Key key = signing::GenerateKey();
    announcer.SetKey(key);
    announcer.Announce({"4711", "0301234567", "telephony", "capi"});
    std::string bytes;
    const stage::DatagramReading call = NextDatagram(&bytes);
    EXPECT_EQ(signing::VerifyDatagram(call, key).verdict, signing::Verdict::Signed);
    EXPECT_EQ(signing::VerifyDatagram(call, signing::GenerateKey()).verdict, signing::Verdict::BadSignature);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].datagram, bytes);

    announcer.SetKey(std::nullopt);
    announcer.Announce({"4711", "0301234567", "telephony", "capi"});
    EXPECT_EQ(signing::VerifyDatagram(NextDatagram(), key).verdict, signing::Verdict::Unsigned);
}

TEST(MsnFilter, MatchesListedMsnsWithoutRegardToCase) {
    const MsnFilter filter = MakeMsnFilter({"4711", "B\xFCro", "012345"}, "1");
    struct Case {
        const char* msn;
        bool reported;
    } cases[] = {{"4711", true},   {"471", false},    {"47111", false},  {"12345", false},
                 {"012345", true}, {"B\xDCRO", true}, {"b\xFCro", true}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(filter.Reports(c.msn), c.reported) << c.msn;
    EXPECT_TRUE(MakeMsnFilter({}, "1").all); // nothing listed: every MSN
}
