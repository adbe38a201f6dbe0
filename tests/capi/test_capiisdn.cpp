#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi/Pcmtab.h"
#include "capi_fakes.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace capi;
using namespace capitest;

namespace {

// In CAPI the low octet of a PLCI is the controller and the low word of an NCCI is its PLCI. Ncci
// 0x00010101 therefore belongs to Plci 0x0101, and Plci2 is a second call on controller 1.
constexpr std::uint32_t Plci = 0x00000101;
constexpr std::uint32_t Ncci = 0x00010101;
constexpr std::uint32_t Plci2 = 0x00000201;

struct Incoming {
    std::int32_t id;
    std::string calling, called;
    std::uint16_t cip;
    std::string cipText;
    // Whether the component already had its record of the call while the event was running; looked
    // up inside the handler because it changes right afterwards.
    bool recordExisted;
};

// Holds the component with its three seams and collects the texts and calls it reports. The seams
// are shared pointers, so a test can build further components on the same main thread and timers.
class Component : public ::testing::Test {
protected:
    Component() {
        comp = std::make_unique<TCAPIISDN>(CapiSeams{mainThread, timers, lib});
        comp->onCapiInfo = [this](TCAPIISDN& sender, const std::string& text) {
            EXPECT_EQ(&sender, comp.get());
            texts.push_back(text);
        };
        comp->OnIncomingCall = [this](std::int32_t id, const std::string& calling, const std::string& called,
                                      std::uint16_t cip, const std::string& cipText) {
            incoming.push_back(
                {id, calling, called, cip, cipText, comp->ConnectionInfos().FindByID(id) != nullptr});
        };
    }
    // The handlers write to texts and incoming, which are declared after comp and would be
    // destroyed before it. Resetting here ends the component while they still exist.
    ~Component() override { comp.reset(); }

    // Runs one posted task per message, so a message that led to no task, or to several, would put
    // later steps out of line. A failed ASSERT leaves this helper but not the calling test.
    void Deliver(const Bytes& msg) {
        lib->Deliver(msg);
        ASSERT_TRUE(mainThread->RunOne());
    }
    // Needs the fake's answerListen: without the confirmation there is no task to run and the
    // second assertion fails.
    void Activate() {
        ASSERT_TRUE(comp->Activate(1));
        ASSERT_TRUE(mainThread->RunOne()); // its LISTEN_CONF
    }
    bool HasText(const std::string& text) const {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Command words carry the command in the high octet and the subcommand in the low one: 0x02
    // with 0x83 is CONNECT_RESP.
    std::vector<FakeCapiBinding::Put> ConnectResps() { return lib->PutsOf(0x0283); }

    std::shared_ptr<FakeCapiBinding> lib = std::make_shared<FakeCapiBinding>();
    std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
    std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();
    std::unique_ptr<TCAPIISDN> comp;
    std::vector<std::string> texts;
    std::vector<Incoming> incoming;
};

} // namespace

TEST_F(Component, StartsWithItsInitialValues) {
    TCAPIISDN fresh(CapiSeams{mainThread, timers, lib});
    EXPECT_EQ(fresh.DefaultResponseTimeOut, 0);
    EXPECT_EQ(fresh.DefaultRejectCause, rjeIgnoreCall);
    EXPECT_EQ(fresh.DefaultResponse, rReject);
    EXPECT_EQ(fresh.DTMFToneDuration, 40);
    EXPECT_EQ(fresh.DTMFGapDuration, 40);
    EXPECT_EQ(fresh.DebugLevel, 5);
    EXPECT_EQ(fresh.DefaultController(), 1u);
    EXPECT_EQ(fresh.Error(), 0u);
    EXPECT_EQ(fresh.ErrorString(), "");
    EXPECT_FALSE(fresh.onCapiInfo || fresh.OnIncomingCall || fresh.OnConnect || fresh.OnDisconnect ||
                 fresh.OnWavEnded || fresh.onDTMF);
    EXPECT_EQ(fresh.Capi(), nullptr);
    EXPECT_EQ(fresh.ResponseTimer(), nullptr);
    // Constructing a component must not touch the library; registration waits for Activate or
    // Deactivate.
    EXPECT_EQ(lib->registers, 0);
}

TEST_F(Component, NeedsAWayOntoTheMainThread) {
    EXPECT_THROW(TCAPIISDN(CapiSeams{nullptr, timers, lib}), std::invalid_argument);
}

TEST_F(Component, ActivateRegistersAndListensOnAllServices) {
    ASSERT_TRUE(comp->Activate(1));
    EXPECT_EQ(lib->registerArgs, (std::vector<std::uint32_t>{3072, 2, 7, 1024}));
    auto listens = lib->PutsOf(0x0580);
    ASSERT_EQ(listens.size(), 1u);
    // Read in order: length 0x1D = 29, application 1, command 05 80, message number 0, controller
    // 1, info mask 0x7F, CIP mask 0x1FFF03FE, second CIP mask 0, then the structs 02 00 80 and 01
    // 80. The CIP mask starts at octet 16, where other tests read it with DwordOf.
    EXPECT_EQ(listens[0].bytes,
              (Bytes{0x1D, 0x00, 0x01, 0x00, 0x05, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00,
                     0x00, 0xFE, 0x03, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x80, 0x01, 0x80}));
    // The confirmation is already queued but its task has not run, so these texts come from
    // registering and from putting the request alone.
    EXPECT_EQ(texts, (std::vector<std::string>{"??Zustand 0", "ListenReq OK"}));
    EXPECT_EQ(comp->Error(), 200u);
    EXPECT_EQ(comp->ErrorString(), "OK");
}

TEST_F(Component, ListenConfIsReportedWithItsInfo) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> confs;
    comp->OnListenConf = [&](std::uint32_t controller, std::uint16_t info) {
        confs.emplace_back(controller, info);
    };
    Activate();
    Deliver(Conf(0x0581, 1, 0x2002));
    EXPECT_EQ(confs, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{1, 0}, {1, 0x2002}}));
    // Results of CAPI calls and Info values are reported with 200 added, so 0 gives 200 and 0x2002
    // (8194) gives 8394. Library states use 100 as their base instead.
    EXPECT_EQ(comp->Error(), 200u + 0x2002);
    EXPECT_EQ(comp->ErrorString(), CapiInfoText(0x2002));
    // The number after a message name is the command word in decimal: 0x0581 is 1409.
    EXPECT_TRUE(HasText("LISTEN_CONF (1409)"));
}

TEST_F(Component, DeactivateWithoutHandlerRegistersAndListensOnNothing) {
    // Switching off also needs a registered application, because it is done by a LISTEN_REQ with
    // an empty CIP mask. The handler made for it is kept and serves the next Activate.
    ASSERT_TRUE(comp->Deactivate(1));
    EXPECT_EQ(lib->registers, 1);
    auto listens = lib->PutsOf(0x0580);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(DwordOf(listens[0].bytes, 16), 0u);
    ASSERT_TRUE(comp->Activate(1));
    EXPECT_EQ(lib->registers, 1); // the handler stays
}

TEST_F(Component, UnusableLibraryOrRefusedRegistration) {
    struct Case {
        int stateAfterLoad;
        std::uint32_t registerResult;
        std::uint32_t error;
        std::string errorString;
    };
    // The first two cases fail on the library state and give 100 plus that state, 102 for state 2.
    // The third gets past the state check and fails in Register, giving 200 + 0x1005 = 4301.
    const Case cases[] = {
        {CapiStateFileNotFound, 0, 102, "Zustand 2"},
        {CapiStateNotInstalled, 0, 103, "Zustand 3"},
        {CapiStateInstalled, 0x1005, 200 + 0x1005, CapiInfoText(0x1005)},
    };
    for (const Case& c : cases) {
        auto l = std::make_shared<FakeCapiBinding>();
        l->stateAfterLoad = c.stateAfterLoad;
        l->registerResult = c.registerResult;
        TCAPIISDN monitor(CapiSeams{mainThread, timers, l});
        std::vector<std::string> infos;
        monitor.onCapiInfo = [&](TCAPIISDN&, const std::string& t) { infos.push_back(t); };
        EXPECT_FALSE(monitor.Activate(1));
        EXPECT_EQ(monitor.Error(), c.error);
        EXPECT_EQ(monitor.ErrorString(), c.errorString);
        EXPECT_EQ(infos, (std::vector<std::string>{"??" + c.errorString}));
        EXPECT_EQ(monitor.Capi(), nullptr);
        EXPECT_TRUE(l->Puts().empty());
        // The same failure must stay silent at level 0. RegisterCapi is called directly here, so
        // no listen step is involved.
        monitor.DebugLevel = 0;
        infos.clear();
        EXPECT_FALSE(monitor.RegisterCapi());
        EXPECT_TRUE(infos.empty());
    }
}

TEST_F(Component, ListenThatCannotBePutEndsTheHandler) {
    // Registration succeeds and the LISTEN_REQ is refused. A handler that cannot listen is of no
    // use, so it must be released rather than kept half working.
    lib->putResult = [](const Bytes&) { return 0x1108u; };
    EXPECT_FALSE(comp->Activate(1));
    EXPECT_EQ(comp->Capi(), nullptr);
    EXPECT_EQ(lib->releases, 1);
    EXPECT_EQ(comp->Error(), 200u + 0x1108);
    EXPECT_EQ(texts.back(), "?? " + CapiInfoText(0x1108));
    // Swapped once the handler is gone, because the fake reads putResult without holding its lock.
    lib->putResult = nullptr;
    EXPECT_TRUE(comp->Activate(1));
    EXPECT_EQ(lib->registers, 2); // registered anew
}

TEST_F(Component, IncomingCallWithTheServerSettingsIsReportedThenIgnoredAtOnce) {
    Activate();
    texts.clear();
    Deliver(ConnectInd(Plci, 16, "123", "0301234"));
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].id, 1);
    EXPECT_EQ(incoming[0].calling, "0301234");
    EXPECT_EQ(incoming[0].called, "123");
    EXPECT_EQ(incoming[0].cip, 16);
    EXPECT_EQ(incoming[0].cipText, CipValueText(16));
    EXPECT_FALSE(incoming[0].recordExisted); // the record is made after the event

    auto puts = lib->Puts();
    ASSERT_GE(puts.size(), 2u);
    // Counted from the end because the LISTEN_REQ of the activation is still in the list. The
    // alert comes before the answer even though the call is ignored.
    EXPECT_EQ(puts[puts.size() - 2].Command(), 0x0180);
    EXPECT_EQ(puts.back().Command(), 0x0283);
    // Length 0x13 = 19, then application, command and number, PLCI 0x101, Reject 1 (ignore), an
    // empty B protocol and four more empty structs of one zero octet each.
    EXPECT_EQ(puts.back().bytes, (Bytes{0x13, 0x00, 0x01, 0x00, 0x02, 0x83, 0x00, 0x00, 0x01, 0x01, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    TConnectionInfo* record = comp->ConnectionInfos().FindByID(1);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->AwaitingResponse);
    EXPECT_EQ(record->Response, rReject);
    // With a response time-out of 0 the default response goes out while the CONNECT_IND is being
    // handled, so no timer is ever created.
    EXPECT_EQ(comp->ResponseTimer(), nullptr);
    EXPECT_EQ(timers->Created, 0);
    EXPECT_EQ(texts.front(), "CONNECT_IND (642)");
    // The message is built a second time to get its length, which keeps the expectation right if
    // the builder's fields change.
    EXPECT_EQ(texts[1], "Message Length: " + std::to_string(ConnectInd(Plci, 16, "123", "0301234").size()));
    EXPECT_EQ(texts.back(), ">> Default Response");

    std::vector<std::int32_t> ended;
    comp->OnDisconnect = [&](std::int32_t id) { ended.push_back(id); };
    Deliver(DisconnectInd(Plci));
    EXPECT_EQ(ended, (std::vector<std::int32_t>{1}));
    // The call is held in two lists, the component's records and the handler's connections; the
    // end of the call has to clear both.
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
    EXPECT_EQ(comp->Capi()->Connections.Count(), 0);
}

// A message whose Length reaches past the library's buffer is neither reported nor answered; one debug line
// says so, and the next call comes through as usual.
TEST_F(Component, OverlongMessageIsDroppedWithOneDebugLine) {
    Activate();
    texts.clear();
    Bytes forged = ConnectInd(Plci, 16, "123", "0301234");
    // Overwrites the length that Build filled in with 0xFFFF = 65535. The fake still hands out the
    // real octets in its larger buffer, so the claimed length is what trips the check.
    forged[0] = forged[1] = 0xFF;
    Deliver(forged);
    EXPECT_EQ(texts, (std::vector<std::string>{"?? Message dropped, Length 65535 exceeds 2048"}));
    EXPECT_TRUE(incoming.empty());
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
    EXPECT_TRUE(ConnectResps().empty());

    // At level 0 the line is suppressed, yet the dropped message still leads to a posted task, as
    // Deliver requires.
    comp->DebugLevel = 0;
    Deliver(forged);
    EXPECT_EQ(texts.size(), 1u);

    Deliver(ConnectInd(Plci, 16, "123", "0301234"));
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].calling, "0301234");
    EXPECT_EQ(ConnectResps().size(), 1u);
}

TEST_F(Component, RespondSendsEachKindOfConnectResp) {
    struct Case {
        TRespType response;
        TRejectCause cause;
        std::uint16_t reject;
        Bytes bProtocol;
    };
    // A struct of nine octets: B1 protocol 1, B2 protocol 1, B3 protocol 0, and three empty
    // configurations.
    const Bytes speech{0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Accepting and clearing put the same answer on the wire; a cleared call is taken first and
    // ended later, at its CONNECT_B3_IND. For a rejection, ignoring gives Reject 1, normal
    // clearing gives 2, and a cause outside the known ones falls back to 1.
    const Case cases[] = {
        {rAccept, rjeIgnoreCall, 0, speech},
        {rClear, rjeNormalCallClear, 0, speech},
        {rReject, rjeIgnoreCall, 1, {0x00}},
        {rReject, rjeNormalCallClear, 2, {0x00}},
        {rReject, static_cast<TRejectCause>(7), 1, {0x00}},
    };
    comp->DefaultResponseTimeOut = 5; // no default response: the test answers
    Activate();
    std::uint32_t plci = 0x101;
    for (const Case& c : cases) {
        Deliver(ConnectInd(plci, 1, "1", "2"));
        const std::int32_t id = comp->Capi()->Connections.FindByPLCI(plci)->ConnectionID;
        comp->Respond(id, c.response, c.cause);
        auto resp = ConnectResps().back();
        EXPECT_EQ(DwordOf(resp.bytes, 8), plci);
        EXPECT_EQ(WordOf(resp.bytes, 12), c.reject);
        // The fixed part ends after Reject at octet 14 and the last four octets are empty structs,
        // so what lies between is the B protocol, whatever its length.
        EXPECT_EQ(Bytes(resp.bytes.begin() + 14, resp.bytes.end() - 4), c.bProtocol);
        EXPECT_EQ(Bytes(resp.bytes.end() - 4, resp.bytes.end()), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(comp->ConnectionInfos().FindByID(id)->Response, c.response);
        EXPECT_FALSE(comp->ConnectionInfos().FindByID(id)->AwaitingResponse);
        // A second answer is not sent: the call is no longer alerting... once the library says so.
        comp->Capi()->Connections.FindByID(id)->State = 2;
        const std::size_t before = ConnectResps().size();
        comp->Respond(id, rReject, rjeIgnoreCall);
        EXPECT_EQ(ConnectResps().size(), before);
        Deliver(DisconnectInd(plci));
        // The next PLCI on the same controller, 0x101 then 0x201. The call before it has been
        // ended, so only one call exists at a time.
        plci += 0x100;
    }
}

TEST_F(Component, RespondWithoutRecordStillAnswersAnAlertingCall) {
    comp->DefaultResponseTimeOut = 3;
    Activate();
    Deliver(ConnectInd(Plci, 1, "1", "2"));
    // Takes away the component's record but leaves the handler's connection, which by itself is
    // enough to answer the call.
    comp->ConnectionInfos().Remove(1);
    comp->Respond(1, rReject, rjeNormalCallClear);
    ASSERT_EQ(ConnectResps().size(), 1u);
    EXPECT_EQ(WordOf(ConnectResps()[0].bytes, 12), 2);
}

TEST_F(Component, ResponseTimerAnswersOnTheThirdTickForATimeOutOfOne) {
    comp->DefaultResponseTimeOut = 1;
    Activate();
    texts.clear();
    Deliver(ConnectInd(Plci, 16, "1", "2"));
    EXPECT_EQ(incoming.size(), 1u);
    EXPECT_TRUE(HasText(">> Timer 1 started"));
    ASSERT_NE(timers->Current, nullptr);
    EXPECT_EQ(timers->Current->Interval, 1000);
    EXPECT_TRUE(timers->Current->Running);
    EXPECT_TRUE(ConnectResps().empty());
    // The answer is due on tick time-out + 2: the third for a time-out of 1, the fourth for 2.
    // After two ticks the count stands at 2 and nothing may have been sent.
    timers->Tick();
    timers->Tick();
    EXPECT_TRUE(ConnectResps().empty());
    EXPECT_EQ(comp->ConnectionInfos().FindByID(1)->Ticks, 2);
    timers->Tick();
    ASSERT_EQ(ConnectResps().size(), 1u);
    EXPECT_EQ(WordOf(ConnectResps()[0].bytes, 12), 1);
    // An answered call must not be answered again, although its record exists until the
    // disconnect.
    timers->Tick();
    EXPECT_EQ(ConnectResps().size(), 1u);
    EXPECT_EQ(timers->Created, 1);
}

TEST_F(Component, OneTimerServesTwoCallsAndEachEventRestartsIt) {
    comp->DefaultResponseTimeOut = 1;
    Activate();
    Deliver(ConnectInd(Plci, 16, "1", "2"));
    ManualTimer* timer = timers->Current;
    const int startsAfterFirst = timer->Starts;
    // Call 1 has counted one tick before call 2 arrives. Two more bring call 1 to three and call 2
    // to two, so their answers fall on different ticks although both share the timer.
    timers->Tick();
    Deliver(ConnectInd(Plci2, 16, "3", "4"));
    EXPECT_EQ(timers->Created, 1);
    EXPECT_EQ(timer->Starts, startsAfterFirst + 1); // the second call restarted the interval
    timers->Tick();
    timers->Tick(); // third tick of call 1
    auto resps = ConnectResps();
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(DwordOf(resps[0].bytes, 8), Plci);
    timers->Tick(); // third tick of call 2
    resps = ConnectResps();
    ASSERT_EQ(resps.size(), 2u);
    EXPECT_EQ(DwordOf(resps[1].bytes, 8), Plci2);
}

TEST_F(Component, CallEndingBeforeItsTimeOutGetsNoAnswerAndFreesTheTimer) {
    comp->DefaultResponseTimeOut = 2;
    Activate();
    Deliver(ConnectInd(Plci, 16, "1", "2"));
    Deliver(ConnectInd(Plci2, 16, "1", "2"));
    timers->Tick();
    Deliver(DisconnectInd(Plci));
    EXPECT_NE(timers->Current, nullptr); // one record left
    Deliver(DisconnectInd(Plci2));
    // The fake factory clears Current when the timer is destroyed, so null here means that the
    // component let go of the timer and did not merely stop it.
    EXPECT_EQ(timers->Current, nullptr);
    EXPECT_EQ(comp->ResponseTimer(), nullptr);
    EXPECT_TRUE(ConnectResps().empty());
}

TEST_F(Component, AcceptedCallRaisesOnConnect) {
    comp->DefaultResponse = rAccept;
    std::vector<std::int32_t> connected;
    comp->OnConnect = [&](std::int32_t id) { connected.push_back(id); };
    Activate();
    Deliver(ConnectInd(Plci, 1, "1", "2"));
    EXPECT_EQ(WordOf(ConnectResps().back().bytes, 12), 0);
    Deliver(ConnectActiveInd(Plci));
    Deliver(ConnectB3Ind(Ncci));
    // Octets 12 and 13 of the CONNECT_B3_RESP hold its Reject word, 0 for accept.
    EXPECT_EQ(WordOf(lib->PutsOf(0x8283).back().bytes, 12), 0); // accepted by the handler
    Deliver(ConnectB3ActiveInd(Ncci));
    EXPECT_EQ(connected, (std::vector<std::int32_t>{1}));
}

TEST_F(Component, ClearRefusesTheB3ConnectionAndClears) {
    comp->DefaultResponse = rClear;
    Activate();
    Deliver(ConnectInd(Plci, 1, "1", "2"));
    EXPECT_EQ(WordOf(ConnectResps().back().bytes, 12), 0);
    Deliver(ConnectActiveInd(Plci));
    // Drops the puts of the call setup, so that the two checked below are exactly what the
    // CONNECT_B3_IND caused.
    lib->ClearPuts();
    Deliver(ConnectB3Ind(Ncci));
    auto puts = lib->Puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].Command(), 0x8283);
    EXPECT_EQ(DwordOf(puts[0].bytes, 8), Ncci);
    // Reject 2 refuses the B3 connection, and the DISCONNECT_REQ that follows ends the call
    // itself. The first is addressed by NCCI, the second by PLCI.
    EXPECT_EQ(WordOf(puts[0].bytes, 12), 2);
    EXPECT_EQ(puts[1].Command(), 0x0480);
    EXPECT_EQ(DwordOf(puts[1].bytes, 8), Plci);
    // Already set when the request has gone out; no DISCONNECT_IND has arrived at this point.
    EXPECT_EQ(comp->Capi()->Connections.FindByPLCI(Plci)->DisconnectSide, 1);
}

TEST_F(Component, DtmfDigitsRaiseOneEventEach) {
    Activate();
    Deliver(ConnectInd(Plci, 1, "1", "2"));
    texts.clear();
    Deliver(FacilityInd(Plci, 1, "12#"));
    EXPECT_TRUE(HasText(">> DTMF Digits:12#"));
    // The count line belongs to raising the events, so it is absent while no onDTMF handler is
    // set.
    EXPECT_FALSE(HasText("?? DTMF Digits.Count = 3"));

    std::vector<std::pair<std::int32_t, char>> digits;
    comp->onDTMF = [&](std::int32_t id, char c) { digits.emplace_back(id, c); };
    texts.clear();
    Deliver(FacilityInd(Plci, 1, "12#"));
    EXPECT_EQ(digits, (std::vector<std::pair<std::int32_t, char>>{{1, '1'}, {1, '2'}, {1, '#'}}));
    EXPECT_TRUE(HasText("?? DTMF Digits.Count = 3"));
    // Selector 1 marks DTMF. The same kind of content under selector 3 must not be taken for a
    // digit.
    Deliver(FacilityInd(Plci, 3, "9")); // not DTMF
    EXPECT_EQ(digits.size(), 3u);
}

TEST_F(Component, DumpPrintsTenOctetsPerLineAndEndsWithTheRest) {
    // 8 header octets + 4 + 2 + 6 = 20, a multiple of ten. The rest line is printed even when
    // nothing is left for it, which is why the fourth text is empty.
    Bytes raw = MsgBuilder(0x0481).Dword(Plci).Word(0).Raw(Bytes(6, 0x0A)).Build(); // 20 octets
    auto msg = CreateCapiMessage(raw.data());
    comp->DumpMessage(*msg);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Message Length: 20");
    EXPECT_EQ(texts[1], "14 00 00 00 04 81 00 00 01 01 ");
    EXPECT_EQ(texts[2], "00 00 00 00 0A 0A 0A 0A 0A 0A ");
    EXPECT_EQ(texts[3], "");
    texts.clear();
    Bytes odd = MsgBuilder(0x0481).Dword(Plci).Word(0).Raw({0xFF}).Build(); // 15 octets
    auto msg2 = CreateCapiMessage(odd.data());
    comp->DumpMessage(*msg2);
    EXPECT_EQ(texts.back(), "00 00 00 00 FF ");
}

TEST_F(Component, DebugLevelFiltersTheTexts) {
    struct Case {
        std::uint16_t level;
        bool name, dump, listenText, dataName;
    };
    // Message names appear from level 2, the listen text from 3, and the names of data messages at
    // 6. The dump is off at 3 and on at 5; level 4 is not pinned down here.
    const Case cases[] = {
        {0, false, false, false, false}, {1, false, false, false, false}, {2, true, false, false, false},
        {3, true, false, true, false},   {5, true, true, true, false},    {6, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        auto l = std::make_shared<FakeCapiBinding>();
        TCAPIISDN monitor(CapiSeams{mainThread, timers, l});
        std::vector<std::string> infos;
        monitor.onCapiInfo = [&](TCAPIISDN&, const std::string& t) { infos.push_back(t); };
        monitor.DebugLevel = c.level;
        monitor.DefaultResponse = rAccept;
        ASSERT_TRUE(monitor.Activate(1));
        ASSERT_TRUE(mainThread->RunOne()); // the LISTEN_CONF
        auto has = [&](const std::string& t) {
            return std::find(infos.begin(), infos.end(), t) != infos.end();
        };
        EXPECT_EQ(has("ListenReq OK"), c.listenText);
        EXPECT_EQ(has("LISTEN_CONF (1409)"), c.name);
        // The LISTEN_CONF has 8 + 4 + 2 = 14 octets. The messages sent after it have other
        // lengths, so this text can come from it alone.
        EXPECT_EQ(has("Message Length: 14"), c.dump);
        l->Deliver(ConnectInd(Plci, 1, "1", "2"));
        ASSERT_TRUE(mainThread->RunOne());
        l->Deliver(DataB3Conf(Ncci, 1, 0));
        ASSERT_TRUE(mainThread->RunOne());
        EXPECT_EQ(has("DATA_B3_CONF"), c.dataName);
        // Data messages are named without their number, unlike the others; 34433 is 0x8681.
        EXPECT_FALSE(has("DATA_B3_CONF (34433)"));
    }
}

TEST_F(Component, LostLinkIsReportedAndTheNextActivationRegistersAnew) {
    int lost = 0;
    comp->OnCapiLost = [&] {
        ++lost;
        // The handler must already be gone when the event is raised, so that a listener can
        // register again from inside it.
        EXPECT_EQ(comp->Capi(), nullptr);
    };
    Activate();
    // The fake now fails every GetMessage with 0x1104 and wakes the blocked wait, so the pump
    // notices without any message.
    lib->SetLinkDown();
    ASSERT_TRUE(mainThread->RunOne());
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(comp->Capi(), nullptr);
    EXPECT_EQ(lib->releases, 1);
    EXPECT_EQ(comp->Error(), 200u + 0x1104);
    EXPECT_EQ(texts.back(), "?? " + CapiInfoText(0x1104));

    // The first fake keeps its link down, so the returning box is played by a new binding with a
    // new component.
    auto fresh = std::make_shared<FakeCapiBinding>(); // the box is back
    comp.reset(new TCAPIISDN(CapiSeams{mainThread, timers, fresh}));
    EXPECT_TRUE(comp->Activate(1));
    EXPECT_EQ(fresh->registers, 1);
}

// A call still ringing when the link goes leaves no record: the next registration numbers its calls from 1
// again, and a stale record 1 would answer the new call 1 early and then once more.
TEST_F(Component, CallsOfALostRegistrationLeaveNoRecords) {
    comp->DefaultResponseTimeOut = 2;
    Activate();
    Deliver(ConnectInd(Plci, 16, "123", "0301111111"));
    ASSERT_EQ(incoming.back().id, 1);
    timers->Tick();
    timers->Tick();
    // With a time-out of 2 the answer is due on tick 4. The link is lost while the count stands at
    // 2, with the call still open.
    ASSERT_TRUE(ConnectResps().empty());

    lib->answerListen = false; // a lost link confirms nothing, the stop's wake-up included
    lib->SetLinkDown();
    ASSERT_TRUE(mainThread->RunOne()); // the link-lost report
    ASSERT_EQ(comp->Capi(), nullptr);
    EXPECT_EQ(comp->ConnectionInfos().Count(), 0);
    EXPECT_EQ(comp->ResponseTimer(), nullptr);

    lib->SetLinkUp();
    lib->answerListen = true;
    Activate();
    Deliver(ConnectInd(Plci2, 16, "123", "0302222222"));
    ASSERT_EQ(incoming.back().id, 1);
    EXPECT_EQ(comp->ConnectionInfos().Count(), 1);
    // The new call counts from zero and is answered on tick 4, then not again. A leftover record
    // that had counted two ticks would have answered it on tick 2.
    for (int tick = 1; tick <= 6; ++tick) {
        timers->Tick();
        const auto resps = ConnectResps();
        ASSERT_EQ(resps.size(), tick < 4 ? 0u : 1u) << "after tick " << tick;
        if (!resps.empty()) {
            EXPECT_EQ(DwordOf(resps[0].bytes, 8), Plci2);
        }
    }
}

// At most 4,096 calls at once. A call beyond them is not announced and gets no record; on the wire it is
// ignored (CONNECT_RESP Reject 1, no ALERT_REQ), so the line and the other terminals carry on. One debug line
// says so for the whole flood, and once a call has ended new calls are announced again.
TEST_F(Component, CallsBeyondTheBoundAreIgnoredWithOneLine) {
    constexpr std::size_t bound = TCapi::DefaultMaxConnections;
    // Level 1 keeps names and dumps out of texts, so the notice about the bound can be compared as
    // the whole list.
    comp->DebugLevel = 1;
    Activate();
    // Call 1 becomes 0x101, call 2 becomes 0x201 and call 4097 becomes 0x100101: controller 1
    // stays in the low octet and every call has its own PLCI.
    const auto plci = [](std::size_t call) { return static_cast<std::uint32_t>(call << 8 | 1); };
    for (std::size_t call = 1; call <= bound; ++call)
        Deliver(ConnectInd(plci(call), 16, "5551234", "030" + std::to_string(call)));
    // These calls were each rejected at once by the default response, yet a call keeps its place
    // until its DISCONNECT_IND, so the bound is now reached.
    ASSERT_EQ(incoming.size(), bound);
    EXPECT_EQ(comp->ConnectionInfos().Count(), static_cast<int>(bound));
    lib->ClearPuts();
    texts.clear();

    for (std::size_t call = bound + 1; call <= bound + 3; ++call)
        Deliver(ConnectInd(plci(call), 16, "5551234", "030" + std::to_string(call)));
    EXPECT_EQ(incoming.size(), bound);
    EXPECT_EQ(comp->ConnectionInfos().Count(), static_cast<int>(bound));
    EXPECT_EQ(comp->Capi()->Connections.Count(), static_cast<int>(bound));
    EXPECT_EQ(texts, (std::vector<std::string>{"?? 4096 calls at once: further calls are ignored"}));
    auto puts = lib->Puts();
    // One put for each surplus call leaves no room for an ALERT_REQ.
    ASSERT_EQ(puts.size(), 3u);
    for (std::size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(puts[i].Command(), 0x0283);
        EXPECT_EQ(DwordOf(puts[i].bytes, 8), plci(bound + 1 + i));
        EXPECT_EQ(WordOf(puts[i].bytes, 12), 1); // ignore
    }
    // The network ends an ignored call as usual; the handler answers and nothing else happens.
    Deliver(DisconnectInd(plci(bound + 1)));
    EXPECT_EQ(comp->ConnectionInfos().Count(), static_cast<int>(bound));

    // One of the announced calls ends: there is room again, the next call takes its number.
    Deliver(DisconnectInd(plci(7)));
    Deliver(ConnectInd(plci(bound + 4), 16, "5551234", "0309999"));
    ASSERT_EQ(incoming.size(), bound + 1);
    // Numbers were given out from 1 in order of arrival, so the seventh call held 7. Its end makes
    // 7 the lowest free number.
    EXPECT_EQ(incoming.back().id, 7);
    EXPECT_EQ(incoming.back().calling, "0309999");
    // A later flood is reported again.
    texts.clear();
    // The call that took number 7 filled the last place, so this one is beyond the bound again.
    // Announcing a call in between has made the notice due once more.
    Deliver(ConnectInd(plci(bound + 5), 16, "5551234", "0308888"));
    EXPECT_EQ(texts, (std::vector<std::string>{"?? 4096 calls at once: further calls are ignored"}));
}

// Calls that come and cannot be reported (a CONNECT_IND longer than the library's buffer, a call beyond the
// table) are counted and told as one event per reason once the flood is over, never one per call. Other
// messages that are too long are no calls and are not counted. A lost link ends the flood at once.
TEST_F(Component, LostCallsAreToldOncePerFloodWithTheirCount) {
    struct Lost {
        std::size_t count;
        TCallLoss why;
        std::size_t limit;
        bool operator==(const Lost& o) const { return count == o.count && why == o.why && limit == o.limit; }
    };
    std::vector<Lost> lost;
    std::vector<std::string> order;
    comp->OnCallsLost = [&](std::size_t count, TCallLoss why, std::size_t limit) {
        lost.push_back({count, why, limit});
        order.push_back("lost");
    };
    comp->OnCapiLost = [&] { order.push_back("link"); };
    Activate();
    comp->Capi()->MaxConnections = 1;
    const auto overlong = [](Bytes msg) {
        msg[0] = msg[1] = 0xFF;
        return msg;
    };
    const auto flood = [&](std::uint32_t firstPlci) {
        for (std::uint32_t i = 0; i < 3; ++i)
            Deliver(overlong(ConnectInd(firstPlci + (i << 8), 16, "5551234", "0301234567")));
        Deliver(overlong(InfoInd(firstPlci)));
        for (std::uint32_t i = 3; i < 8; ++i)
            Deliver(ConnectInd(firstPlci + (i << 8), 16, "5551234", "0301234567"));
    };
    flood(0x0101);
    // One call found room; nothing is told while the flood goes on.
    EXPECT_EQ(incoming.size(), 1u);
    EXPECT_TRUE(lost.empty());
    timers->Tick();
    EXPECT_EQ(lost, (std::vector<Lost>{{3, TCallLoss::TooLong, 2048}, {4, TCallLoss::TableFull, 1}}));
    timers->Tick();
    EXPECT_EQ(lost.size(), 2u);

    // A second flood is counted afresh; the link goes before it is over.
    lost.clear();
    order.clear();
    flood(0x0901);
    lib->SetLinkDown();
    ASSERT_TRUE(mainThread->RunOne());
    EXPECT_EQ(lost, (std::vector<Lost>{{3, TCallLoss::TooLong, 2048}, {5, TCallLoss::TableFull, 1}}));
    EXPECT_EQ(order, (std::vector<std::string>{"lost", "lost", "link"}));
}

TEST_F(Component, RegistrationWatchesTheLinkAsSet) {
    // The settings must be in place before Activate, since they are handed to the binding when the
    // application registers.
    comp->LinkWatch.Idle = std::chrono::seconds(7);
    comp->LinkWatch.Interval = std::chrono::seconds(2);
    comp->LinkWatch.Count = 4;
    comp->LinkWatch.FrameTimeout = std::chrono::milliseconds(1500);
    Activate();
    ASSERT_EQ(lib->watched.size(), 1u);
    EXPECT_EQ(lib->watched[0].first, comp->Capi()->ApplID);
    EXPECT_EQ(lib->watched[0].second.Idle, std::chrono::seconds(7));
    EXPECT_EQ(lib->watched[0].second.Interval, std::chrono::seconds(2));
    EXPECT_EQ(lib->watched[0].second.Count, 4);
    EXPECT_EQ(lib->watched[0].second.FrameTimeout, std::chrono::milliseconds(1500));
}

// The box began a frame and never finished it: nothing, not even a confirmation, can come on that link.
// Switching off (and on) gives it up at once and registers anew, so that what it reports is real.
TEST_F(Component, SwitchingOnAStuckLinkRegistersAnewWithoutWaiting) {
    Activate();
    // The fake reports a stall for this one application number. The second registration gets
    // number 2 and so counts as healthy.
    lib->stalledApplication = comp->Capi()->ApplID;
    lib->answerListen = false; // the stuck link answers nothing, the stop's wake-up included
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(comp->Deactivate(1));
    // Waiting for a confirmation on the dead link would take longer; the bound shows that the
    // stall is checked first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(lib->releases, 1);
    EXPECT_EQ(lib->registers, 2);
    ASSERT_NE(comp->Capi(), nullptr);
    EXPECT_EQ(comp->Capi()->ApplID, 2u);
    const auto listens = lib->PutsOf(0x0580);
    ASSERT_FALSE(listens.empty());
    // The request to stop listening must go out on the new application. One put on the stuck link
    // would report success with nothing behind it.
    EXPECT_EQ(listens.back().applId, 2u);
    EXPECT_EQ(DwordOf(listens.back().bytes, 16), 0u);
    ASSERT_TRUE(comp->Activate(1));
    EXPECT_EQ(lib->registers, 2); // the new link is fine: it stays
}

// ---- voice ----

class Voice : public Component {
protected:
    // Takes one call through all four indications until data can flow. It is the first call of the
    // registration, so the tests address it as 1. The puts are cleared so that they count their
    // own traffic alone.
    void Connect() {
        comp->DefaultResponse = rAccept;
        Activate();
        Deliver(ConnectInd(Plci, 1, "1", "2"));
        Deliver(ConnectActiveInd(Plci));
        Deliver(ConnectB3Ind(Ncci));
        Deliver(ConnectB3ActiveInd(Ncci));
        lib->ClearPuts();
    }
    // A RIFF/WAVE file with the given 16-bit samples.
    std::string Wave(const std::vector<std::int16_t>& samples) {
        std::string out = "RIFF";
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<char>(v >> (8 * i)));
        };
        // The RIFF size leaves out its own first 8 octets: 44 header octets - 8 + the data, hence
        // 36 + 2 for each sample.
        u32(static_cast<std::uint32_t>(36 + 2 * samples.size()));
        out += "WAVEfmt ";
        u32(16);
        // PCM, one channel, 8000 Hz (0x1F40), 16000 octets per second (0x3E80), 2 octets per
        // frame, 16 bits. The explicit length 16 is needed because the literal contains zero
        // octets.
        out += std::string("\x01\x00\x01\x00\x40\x1F\x00\x00\x80\x3E\x00\x00\x02\x00\x10\x00", 16);
        out += "data";
        u32(static_cast<std::uint32_t>(2 * samples.size()));
        for (std::int16_t s : samples) {
            out.push_back(static_cast<char>(s & 0xFF));
            out.push_back(static_cast<char>((s >> 8) & 0xFF));
        }
        const std::string path = dir.file("play.wav");
        testsupport::WriteWholeFile(path, out);
        return path;
    }
    testsupport::TempDir dir;
};

TEST_F(Voice, PlaybackOf3000OctetsQueuesTwoBlocksAndEndsWithinTheSecond) {
    Connect();
    std::vector<std::int16_t> samples(1500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i * 20 - 15000);
    // 1500 samples are 3000 octets in the file and 1500 octets in A-law, which fill one block of
    // 1024 and 476 octets of a second.
    ASSERT_TRUE(comp->PlayFile(1, Wave(samples)));
    std::vector<std::int32_t> ended;
    std::size_t queuedAtEnd = 0;
    comp->OnWavEnded = [&](std::int32_t id) {
        ended.push_back(id);
        queuedAtEnd = comp->Capi()->Connections.FindByID(1)->Queue.Count();
    };
    texts.clear();
    // The message carries the address of this array, not its content, so the array has to outlive
    // the handling of the message.
    const std::uint8_t voice[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    Deliver(DataB3Ind(Ncci, voice, 4, 1));
    EXPECT_EQ(ended, (std::vector<std::int32_t>{1}));
    // The end is reported before the last block joins the queue, so a listener sees only the first
    // block there.
    EXPECT_EQ(queuedAtEnd, 1u); // raised while the second block was read
    EXPECT_TRUE(HasText("Transfered Wave"));
    auto reqs = lib->PutsOf(0x8680);
    ASSERT_EQ(reqs.size(), 2u);
    for (auto& r : reqs) {
        EXPECT_EQ(WordOf(r.bytes, 16), 1024);
        ASSERT_EQ(r.data.size(), 1024u);
    }
    std::vector<std::uint8_t> expected(2048, 0x00);
    std::vector<std::int16_t> padded(samples);
    // The length is given in octets of linear input: 3000 in, 1500 out. The expected buffer was
    // filled with zeros, like the rest of the second block.
    LinearToALaw(padded.data(), expected.data(), 3000);
    EXPECT_TRUE(std::equal(reqs[0].data.begin(), reqs[0].data.end(), expected.begin()));
    EXPECT_TRUE(std::equal(reqs[1].data.begin(), reqs[1].data.begin() + 476, expected.begin() + 1024));
    EXPECT_TRUE(
        std::all_of(reqs[1].data.begin() + 476, reqs[1].data.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(lib->PutsOf(0x8683).size(), 1u); // the block is answered too
    // Later blocks queue nothing more; the playback is done.
    Deliver(DataB3Ind(Ncci, voice, 4, 2));
    // Still the two requests from before: incoming voice is what drives playback, and a finished
    // one must not start again.
    EXPECT_EQ(lib->PutsOf(0x8680).size(), 2u);
    EXPECT_TRUE(comp->ConnectionInfos().FindByID(1)->PlayDone);
    EXPECT_EQ(comp->WavFiles().Count(), 0);
}

TEST_F(Voice, RecordingConvertsEachBlockAndWritesTheSizesAtDisconnect) {
    Connect();
    const std::string path = dir.file("rec.wav");
    ASSERT_TRUE(comp->RecordFile(1, path));
    std::vector<std::uint8_t> block(160);
    // 7 is odd, so i * 7 modulo 256 gives 160 different octets, and a mix-up of table entries or
    // positions would show.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7);
    texts.clear();
    Deliver(DataB3Ind(Ncci, block.data(), 160, 1));
    Deliver(DataB3Ind(Ncci, block.data(), 0, 2)); // nothing to convert, nothing reported
    EXPECT_FALSE(HasText("Couldnt write all data to file!"));
    TConnectionInfo* record = comp->ConnectionInfos().FindByID(1);
    ASSERT_NE(record->RecordFile, nullptr);
    // Each A-law octet becomes a 16-bit sample, so 160 octets grow to 320; the empty block adds
    // nothing.
    EXPECT_EQ(record->RecordFile->DataSize, 320);
    Deliver(DisconnectB3Ind(Ncci));
    Deliver(DisconnectInd(Plci));
    EXPECT_TRUE(HasText("Recording stopped"));

    const std::string content = testsupport::ReadWholeFile(path);
    const Bytes b(content.begin(), content.end());
    ASSERT_EQ(b.size(), 44u + 320u);
    // Both sizes in the header depend on the final length: 36 + 320 = 356 at octet 4 and 320 at
    // octet 40. They can be filled in only when recording ends.
    EXPECT_EQ(DwordOf(b, 4), 356u);
    EXPECT_EQ(DwordOf(b, 40), 320u);
    for (std::size_t i = 0; i < block.size(); ++i)
        EXPECT_EQ(static_cast<std::int16_t>(WordOf(b, 44 + 2 * i)), ALawToLinearTable[block[i]] * 8);
}

TEST_F(Voice, DataForACallWithoutRecordShowsCiNaAndIsStillAnswered) {
    // Takes over the message box handler for this test, so the text is recorded.
    RecordedBoxes boxes;
    Connect();
    comp->ConnectionInfos().Remove(1);
    const std::uint8_t voice[2] = {1, 2};
    Deliver(DataB3Ind(Ncci, voice, 2, 5));
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"CI NA"}));
    ASSERT_EQ(lib->PutsOf(0x8683).size(), 1u);
    // The answer must name the block by its handle, 5. CAPI keeps a data block occupied until its
    // DATA_B3_RESP, so leaving it out would in time stall the connection.
    EXPECT_EQ(WordOf(lib->PutsOf(0x8683)[0].bytes, 12), 5);
}

TEST_F(Voice, DestroyingTheComponentFinishesTheRecordingAndReleases) {
    Connect();
    const std::string path = dir.file("rec.wav");
    ASSERT_TRUE(comp->RecordFile(1, path));
    std::vector<std::uint8_t> block(100, 0xAA);
    Deliver(DataB3Ind(Ncci, block.data(), 100, 1));
    // No disconnect has arrived, so the destructor itself must complete the file and release the
    // application. The file is read only after that.
    comp.reset();
    EXPECT_EQ(lib->releases, 1);
    const std::string content = testsupport::ReadWholeFile(path);
    const Bytes b(content.begin(), content.end());
    // 100 A-law octets give 200 octets of samples, and the header must state them although the
    // call never ended.
    EXPECT_EQ(DwordOf(b, 40), 200u);
}
