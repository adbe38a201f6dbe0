#include "capi/CpHand.h"

#include "capi/CpConst.h"
#include "capi_fakes.h"

#include <gtest/gtest.h>

using namespace capi;
using namespace capitest;

namespace {

constexpr std::uint32_t Plci = 0x00000101;
constexpr std::uint32_t Ncci = 0x00010101;

struct Seen {
    std::int32_t connectionId; // 0 = no connection
    std::uint16_t command;
    std::size_t putsBefore;
    std::uint8_t state;
};

class Handler : public ::testing::Test {
protected:
    void Make() {
        capi = std::make_unique<TCapi>(2, 7, 1024, lib, mainThread);
        capi->OnMessage = [this](TConnection* c, TCapiMessage& msg, bool& autoResponse) {
            seen.push_back({c ? c->ConnectionID : 0, msg.Header.GetCommand(), lib->Puts().size(),
                            c ? c->State : std::uint8_t(0xFF)});
            if (clearAutoResponse)
                autoResponse = false;
            if (onMessage)
                onMessage(c, msg);
        };
    }
    void TearDown() override { capi.reset(); }

    // Queues the message at the library and lets the main thread handle what the pump hands over.
    void Deliver(const Bytes& msg) {
        lib->Deliver(msg);
        ASSERT_TRUE(mainThread->RunOne());
    }
    TConnection* Call(std::uint32_t plci) {
        Deliver(ConnectInd(plci, 16, "123", "0301234"));
        return capi->Connections.FindByPLCI(plci);
    }
    // A call taken up to the B3 connection (state 4).
    TConnection* ConnectedCall() {
        TConnection* c = Call(Plci);
        Deliver(ConnectActiveInd(Plci));
        Deliver(ConnectB3Ind(Ncci));
        Deliver(ConnectB3ActiveInd(Ncci));
        return c;
    }
    FakeCapiBinding::Put LastPut() {
        auto puts = lib->Puts();
        return puts.empty() ? FakeCapiBinding::Put{} : puts.back();
    }

    std::shared_ptr<FakeCapiBinding> lib = std::make_shared<FakeCapiBinding>();
    std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
    std::unique_ptr<TCapi> capi;
    std::vector<Seen> seen;
    bool clearAutoResponse = false;
    std::function<void(TConnection*, TCapiMessage&)> onMessage;
};

} // namespace

TEST_F(Handler, RegistersWithTheFixedLimitsAfterLoadingTheLibrary) {
    Make();
    EXPECT_EQ(lib->loads, 1);
    EXPECT_TRUE(capi->Registered);
    EXPECT_EQ(capi->ApplID, 1u);
    EXPECT_EQ(capi->LastError, 0u);
    EXPECT_EQ(capi->GetErrorText(), "Zustand 0");
    EXPECT_EQ(lib->registerArgs, (std::vector<std::uint32_t>{3072, 2, 7, 1024}));
    ASSERT_NE(capi->PumpThread, nullptr);
    EXPECT_FALSE(capi->PumpThread->Finished());
}

TEST_F(Handler, UnusableLibraryOrRefusedRegistrationLeavesNoThread) {
    struct Case {
        int stateAfterLoad;
        std::uint32_t registerResult;
        std::uint32_t lastError;
        std::string text;
    };
    const Case cases[] = {
        {2, 0, 102, "Zustand 2"},
        {3, 0, 103, "Zustand 3"},
        {0, 0x1008, 200 + 0x1008, CapiInfoText(0x1008)},
    };
    for (const Case& c : cases) {
        RecordedBoxes boxes;
        lib = std::make_shared<FakeCapiBinding>();
        lib->stateAfterLoad = c.stateAfterLoad;
        lib->registerResult = c.registerResult;
        Make();
        EXPECT_FALSE(capi->Registered);
        EXPECT_EQ(capi->PumpThread, nullptr);
        EXPECT_EQ(capi->LastError, c.lastError);
        EXPECT_EQ(capi->GetErrorText(), c.text);
        capi.reset();
        EXPECT_EQ(lib->releases, 0);
        EXPECT_TRUE(lib->Puts().empty());
        EXPECT_TRUE(boxes.Texts().empty());
    }
}

TEST_F(Handler, GetErrorTextByRange) {
    Make();
    capi->LastError = 0;
    EXPECT_EQ(capi->GetErrorText(), "Zustand 0");
    capi->LastError = 101;
    EXPECT_EQ(capi->GetErrorText(), "Zustand 1");
    capi->LastError = 200;
    EXPECT_EQ(capi->GetErrorText(), "OK");
    capi->LastError = 200 + 0x3301;
    EXPECT_EQ(capi->GetErrorText(), CapiInfoText(0x3301));
}

TEST_F(Handler, PutMessageSetsTheApplicationAndReportsTheResult) {
    Make();
    EXPECT_TRUE(capi->PutMessage(std::make_unique<TConnectActiveResp>(Plci)));
    auto put = LastPut();
    EXPECT_EQ(WordOf(put.bytes, 2), 1); // ApplID
    EXPECT_EQ(WordOf(put.bytes, 6), 0); // message number
    EXPECT_EQ(capi->LastError, 200u);
    lib->putResult = [](const Bytes&) { return 0x1008u; };
    EXPECT_FALSE(capi->PutMessage(std::make_unique<TConnectActiveResp>(Plci)));
    EXPECT_EQ(capi->LastError, 200u + 0x1008);
}

TEST_F(Handler, ConnectIndCreatesTheConnectionAndAlertsBeforeTheOwnerHearsOfIt) {
    Make();
    TConnection* c = Call(0x00000201);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ConnectionID, 1);
    EXPECT_EQ(c->Direction, 2);
    EXPECT_EQ(c->DisconnectSide, 0);
    EXPECT_EQ(c->State, 1);
    EXPECT_EQ(c->Controller, 1u);
    auto puts = lib->Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].Command(), 0x0180);
    EXPECT_EQ(DwordOf(puts[0].bytes, 8), 0x00000201u);
    EXPECT_EQ(puts[0].bytes.size(), 13u); // PLCI and an empty additional info
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].connectionId, 1);
    EXPECT_EQ(seen[0].putsBefore, 1u); // the ALERT_REQ went first
    // No CONNECT_RESP from the handler: the owner answers.
    EXPECT_EQ(Call(0x00000301)->ConnectionID, 2);
    EXPECT_EQ(lib->PutsOf(0x0283).size(), 0u);
}

namespace {

Bytes WithLength(Bytes msg, std::uint16_t length) {
    msg[0] = static_cast<std::uint8_t>(length);
    msg[1] = static_cast<std::uint8_t>(length >> 8);
    return msg;
}

// A CONNECT_IND as a network sends it for a call that carries both subaddresses and user-user data in its
// additional info (B channel information, keypad facility, user-user data, facility data array, sending
// complete): 166 octets.
Bytes RichConnectInd(std::uint32_t plci) {
    const std::string subaddress = std::string("\x80\x50", 2) + std::string(20, '7');
    const std::string userUser = "\x04" + std::string(69, 'u');
    const std::string additionalInfo =
        std::string(2, '\0') + static_cast<char>(userUser.size()) + userUser + std::string(2, '\0');
    return MsgBuilder(0x0282)
        .Dword(plci)
        .Word(16)
        .Struct("\x81"
                "5551234")
        .Struct(std::string("\x21\x83", 2) + "0301234567")
        .Struct(subaddress)
        .Struct(subaddress)
        .Struct("\x80\x90\xA3")
        .Struct("")
        .Struct("\x91\x81")
        .Struct(additionalInfo)
        .Build();
}

} // namespace

// The Length field comes from the box. A message is taken whatever its length as long as it lies within the
// buffer the library handed it over in; one that reaches beyond is dropped before a single octet beyond is
// read (the sanitizer build reads the fake library's buffer with bounds checks).
TEST_F(Handler, MessagesAreTakenAsFarAsTheLibraryBufferReaches) {
    const Bytes call = ConnectInd(Plci, 16, "5551234", "0301234567");
    // The longest message still taken: the call with an additional info (in the long struct form) that
    // fills the library's whole buffer of 2048 octets.
    const std::size_t fill = 2048 - (call.size() - 1) - 3;
    Bytes longest(call.begin(), call.end() - 1);
    longest.insert(longest.end(),
                   {0xFF, static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8)});
    longest.resize(2048, 0x00);
    longest = WithLength(longest, 2048);
    const Bytes rich = RichConnectInd(Plci);
    ASSERT_EQ(rich.size(), 166u);
    struct Case {
        const char* name;
        Bytes msg;
        std::size_t buffer; // the library's buffer; 0: exactly the message's octets
        bool delivered;
        std::size_t limit;          // dropped: the limit reported
        std::size_t additionalInfo; // delivered: content octets of the additional info as decoded
    };
    const Case cases[] = {
        {"Length 65535 in the library's 2048-octet buffer", WithLength(call, 0xFFFF), 2048, false, 2048, 0},
        {"Length one beyond the library's 2048-octet buffer", WithLength(call, 2049), 2048, false, 2048, 0},
        {"Length one beyond a buffer that ends with the message",
         WithLength(call, static_cast<std::uint16_t>(call.size() + 1)), 0, false, call.size(), 0},
        {"a message that fills the library's buffer", longest, 2048, true, 0, fill},
        {"a call with subaddresses and user-user data", rich, 2048, true, 0, 75},
        {"an ordinary call in an exact buffer", call, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib = std::make_shared<FakeCapiBinding>();
        lib->receiveBufferSize = c.buffer;
        seen.clear();
        Make();
        std::vector<std::pair<std::uint16_t, std::size_t>> dropped;
        capi->OnMessageDropped = [&](std::uint16_t command, std::uint16_t length, std::size_t limit) {
            EXPECT_EQ(command, 0x0282);
            dropped.emplace_back(length, limit);
        };
        std::size_t decodedSize = 0;
        long additionalInfo = -1;
        onMessage = [&](TConnection*, TCapiMessage& msg) {
            decodedSize = msg.BufferSize();
            if (auto* ind = dynamic_cast<TConnectInd*>(&msg))
                additionalInfo = ind->AdditionalInfo->GetLength();
        };
        Deliver(c.msg);
        if (c.delivered) {
            EXPECT_TRUE(dropped.empty());
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].command, 0x0282);
            EXPECT_EQ(lib->PutsOf(0x0180).size(), 1u);
            // Decoded to its last octet.
            EXPECT_EQ(decodedSize, c.msg.size());
            EXPECT_EQ(additionalInfo, static_cast<long>(c.additionalInfo));
        } else {
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(dropped[0].first, WordOf(c.msg, 0));
            EXPECT_EQ(dropped[0].second, c.limit);
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(lib->Puts().empty()); // no ALERT_REQ: no call was made of it
            EXPECT_EQ(capi->Connections.Count(), 0);
            // The link goes on: the next call arrives as usual.
            Deliver(call);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].connectionId, 1);
        }
        capi.reset();
        onMessage = nullptr;
    }
}

// The library hands every message out in a buffer that it uses again. When a message's Length claims more
// octets than came with it, the rest of the buffer still holds an earlier message: what the Length claims
// beyond the octets that came reads as absent, never as the earlier call's numbers.
TEST_F(Handler, OctetsTheLengthClaimsBeyondWhatCameReadAsAbsent) {
    Make();
    std::vector<std::pair<std::string, std::string>> numbers;
    onMessage = [&](TConnection*, TCapiMessage& msg) {
        if (auto* ind = dynamic_cast<TConnectInd*>(&msg))
            numbers.emplace_back(ind->CalledPartyNumber->Address, ind->CallingPartyNumber->Number);
    };
    Deliver(ConnectInd(Plci, 16, "5551234", "0301234567"));
    // The next CONNECT_IND ends after its CIP value, though its Length counts numbers and more.
    const std::uint32_t nextPlci = 0x00000201;
    Bytes cut = ConnectInd(nextPlci, 16, "4711", "0309999");
    cut.resize(14);
    Deliver(cut);
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0], std::make_pair(std::string("5551234"), std::string("0301234567")));
    EXPECT_EQ(numbers[1], std::make_pair(std::string(), std::string()));
    // Still a call, answered like any other.
    ASSERT_NE(capi->Connections.FindByPLCI(nextPlci), nullptr);
    ASSERT_EQ(lib->PutsOf(0x0180).size(), 2u);
    EXPECT_EQ(DwordOf(lib->PutsOf(0x0180)[1].bytes, 8), nextPlci);
}

TEST_F(Handler, DisconnectIndShowsTheConnectionThenRemovesItAndAnswers) {
    Make();
    Call(Plci);
    Deliver(DisconnectInd(Plci));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connectionId, 1);
    EXPECT_EQ(capi->Connections.Count(), 0);
    EXPECT_EQ(LastPut().Command(), 0x0483);
    EXPECT_EQ(DwordOf(LastPut().bytes, 8), Plci);
    // Unknown PLCI: no connection for the owner, the response still goes out.
    Deliver(DisconnectInd(0x00000401));
    EXPECT_EQ(seen[2].connectionId, 0);
    EXPECT_EQ(LastPut().Command(), 0x0483);
    EXPECT_EQ(DwordOf(LastPut().bytes, 8), 0x00000401u);
    // The next call reuses id 1.
    EXPECT_EQ(Call(0x00000501)->ConnectionID, 1);
}

// One row per indication that the handler answers on its own: the state it sets, the response and the
// address the response carries, with a known and with an unknown connection.
TEST_F(Handler, IndicationRowsWithAndWithoutAConnection) {
    struct Row {
        const char* name;
        Bytes known, unknown;
        std::uint8_t state; // 0xFF: unchanged
        std::uint16_t response;
        std::uint32_t knownAddress, unknownAddress;
    };
    const std::uint32_t otherPlci = 0x00000901, otherNcci = 0x00020901;
    const Row rows[] = {
        {"CONNECT_ACTIVE_IND", ConnectActiveInd(Plci), ConnectActiveInd(otherPlci), 2, 0x0383, Plci,
         otherPlci},
        {"INFO_IND", InfoInd(Plci), InfoInd(otherPlci), 0xFF, 0x0883, Plci, otherPlci},
        {"CONNECT_B3_IND", ConnectB3Ind(Ncci), ConnectB3Ind(otherNcci), 3, 0x8283, Ncci, otherNcci},
        {"CONNECT_B3_ACTIVE_IND", ConnectB3ActiveInd(Ncci), ConnectB3ActiveInd(otherNcci), 4, 0x8383, Ncci,
         otherNcci},
        {"DATA_B3_IND", DataB3Ind(Ncci, nullptr, 0, 7), DataB3Ind(otherNcci, nullptr, 0, 7), 0xFF, 0x8683,
         Ncci, otherNcci},
        {"DISCONNECT_B3_IND", DisconnectB3Ind(Ncci), DisconnectB3Ind(otherNcci), 6, 0x8483, Ncci, otherNcci},
    };
    Make();
    TConnection* c = Call(Plci);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint8_t before = c->State;
        Deliver(row.known);
        EXPECT_EQ(seen.back().connectionId, 1);
        EXPECT_EQ(c->State, row.state == 0xFF ? before : row.state);
        EXPECT_EQ(seen.back().state, c->State); // the owner sees the new state
        EXPECT_EQ(LastPut().Command(), row.response);
        EXPECT_EQ(DwordOf(LastPut().bytes, 8), row.knownAddress);
        Deliver(row.unknown);
        EXPECT_EQ(seen.back().connectionId, 0);
        EXPECT_EQ(LastPut().Command(), row.response);
        EXPECT_EQ(DwordOf(LastPut().bytes, 8), row.unknownAddress);
    }
    EXPECT_EQ(c->NCCI, Ncci);
    EXPECT_EQ(c->DisconnectSide, 2); // cleared by the other side
    EXPECT_EQ(lib->PutsOf(0x0480).size(), 0u);
    EXPECT_EQ(WordOf(lib->PutsOf(0x8683).front().bytes, 12), 7); // DATA_B3_RESP carries the data handle
    EXPECT_EQ(WordOf(lib->PutsOf(0x8283).front().bytes, 12), 0); // CONNECT_B3_RESP accepts
}

TEST_F(Handler, ClearedAutoResponseSuppressesTheConditionalResponses) {
    Make();
    Call(Plci);
    Deliver(ConnectActiveInd(Plci));
    clearAutoResponse = true;
    lib->ClearPuts();
    Deliver(ConnectB3Ind(Ncci));
    Deliver(ConnectB3ActiveInd(Ncci));
    Deliver(DataB3Ind(Ncci, nullptr, 0, 3));
    EXPECT_TRUE(lib->Puts().empty());
    // These answer always.
    Deliver(ConnectActiveInd(Plci));
    EXPECT_EQ(LastPut().Command(), 0x0383);
    Deliver(InfoInd(Plci));
    EXPECT_EQ(LastPut().Command(), 0x0883);
}

TEST_F(Handler, FacilityIndAnswersFirstThenTellsTheOwner) {
    Make();
    Call(Plci);
    const std::size_t before = lib->Puts().size();
    Deliver(FacilityInd(Plci, 1, "12#"));
    EXPECT_EQ(seen.back().connectionId, 1);
    EXPECT_EQ(seen.back().putsBefore, before + 1);
    auto put = LastPut();
    EXPECT_EQ(put.Command(), 0x8083);
    EXPECT_EQ(DwordOf(put.bytes, 8), Plci);
    EXPECT_EQ(WordOf(put.bytes, 12), 1);
    EXPECT_EQ(put.bytes.size(), 15u); // empty facility response parameters
}

TEST_F(Handler, HangupByState) {
    Make();
    TConnection* c = Call(Plci);
    c->NCCI = Ncci;
    for (std::uint8_t state : {1, 2, 3, 4, 5, 6, 0}) {
        SCOPED_TRACE(int(state));
        lib->ClearPuts();
        c->State = state;
        c->DisconnectSide = 0;
        capi->LastError = 999;
        capi->Hangup(c);
        auto puts = lib->Puts();
        if (state == 0) {
            EXPECT_TRUE(puts.empty());
            EXPECT_EQ(c->DisconnectSide, 0);
            EXPECT_EQ(capi->LastError, 0u);
            continue;
        }
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(c->DisconnectSide, 1);
        if (state == 4) {
            EXPECT_EQ(puts[0].Command(), 0x8480);
            EXPECT_EQ(DwordOf(puts[0].bytes, 8), Ncci);
        } else {
            EXPECT_EQ(puts[0].Command(), 0x0480);
            EXPECT_EQ(DwordOf(puts[0].bytes, 8), Plci);
        }
    }
    EXPECT_EQ(capi->Connections.Count(), 1); // it goes at its DISCONNECT_IND
}

TEST_F(Handler, DisconnectB3AfterOurHangupFollowsWithDisconnectReq) {
    Make();
    TConnection* c = ConnectedCall();
    capi->Hangup(c);
    EXPECT_EQ(LastPut().Command(), 0x8480);
    Deliver(Conf(0x8481, Ncci, 0));
    EXPECT_EQ(c->State, 5);
    lib->ClearPuts();
    Deliver(DisconnectB3Ind(Ncci));
    auto puts = lib->Puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].Command(), 0x8483);
    EXPECT_EQ(puts[1].Command(), 0x0480);
    EXPECT_EQ(DwordOf(puts[1].bytes, 8), Plci);
    EXPECT_EQ(c->DisconnectSide, 1);
    EXPECT_EQ(c->State, 6);
}

TEST_F(Handler, ConfirmationsSetLastErrorAndReachTheOwner) {
    Make();
    TConnection* c = ConnectedCall();
    seen.clear();
    Deliver(Conf(0x0181, Plci, 0x2001)); // ALERT_CONF
    EXPECT_EQ(capi->LastError, 200u + 0x2001);
    EXPECT_EQ(seen.back().connectionId, 1);
    Deliver(Conf(0x0581, 1, 0x2002)); // LISTEN_CONF
    EXPECT_EQ(capi->LastError, 200u + 0x2002);
    EXPECT_EQ(seen.back().connectionId, 0);
    Deliver(Conf(0x0481, Plci, 0)); // DISCONNECT_CONF
    EXPECT_EQ(seen.back().command, 0x0481);
    EXPECT_EQ(seen.back().connectionId, 1);
    const std::size_t count = seen.size();
    Deliver(MsgBuilder(0x8081).Dword(Plci).Word(0x300E).Word(1).Struct("").Build()); // FACILITY_CONF
    EXPECT_EQ(capi->LastError, 200u + 0x300E);
    EXPECT_EQ(seen.size(), count); // no callback for other confirmations
    EXPECT_EQ(c->State, 4);
}

TEST_F(Handler, DataB3ConfRemovesItsBlockUnlessTheOwnerObjects) {
    Make();
    TConnection* c = ConnectedCall();
    const std::uint8_t data[4] = {1, 2, 3, 4};
    capi->QueueData(c, data, 4, 0);
    capi->QueueData(c, data, 4, 0);
    capi->QueueData(c, data, 4, 0);
    Deliver(DataB3Conf(Ncci, 9, 0)); // not queued
    EXPECT_EQ(c->Queue.Count(), 3);
    Deliver(DataB3Conf(Ncci, 2, 0x1234));
    EXPECT_EQ(capi->LastError, 200u + 0x1234); // the info word after the data handle
    EXPECT_EQ(c->Queue.Count(), 2);
    EXPECT_EQ(c->Queue.Items(1)->DataHandle, 3);
    clearAutoResponse = true;
    Deliver(DataB3Conf(Ncci, 1, 0));
    EXPECT_EQ(c->Queue.Count(), 2);
}

TEST_F(Handler, SendQueuedStopsAtARefusedPutAndRetriesLater) {
    Make();
    TConnection* c = ConnectedCall();
    int sent = 0;
    capi->OnDataSent = [&] { ++sent; };
    const std::uint8_t a[3] = {0xA1, 0xA2, 0xA3}, b[2] = {0xB1, 0xB2}, d[1] = {0xD1};
    EXPECT_TRUE(capi->QueueData(c, a, 3, 0));
    EXPECT_TRUE(capi->QueueData(c, b, 2, 4));
    EXPECT_TRUE(capi->QueueData(c, d, 1, 0));
    int puts = 0;
    lib->putResult = [&](const Bytes& msg) { return CommandOf(msg) == 0x8680 && ++puts == 2 ? 0x1008u : 0u; };
    lib->ClearPuts();
    EXPECT_FALSE(capi->SendQueued(c));
    EXPECT_TRUE(c->Queue.Items(0)->Sent);
    EXPECT_FALSE(c->Queue.Items(1)->Sent);
    EXPECT_FALSE(c->Queue.Items(2)->Sent);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(capi->LastError, 200u + 0x1008);

    EXPECT_TRUE(capi->SendQueued(c));
    EXPECT_EQ(sent, 3);
    auto reqs = lib->PutsOf(0x8680);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(DwordOf(reqs[1].bytes, 8), Ncci);
    EXPECT_EQ(WordOf(reqs[1].bytes, 16), 2); // length
    EXPECT_EQ(WordOf(reqs[1].bytes, 18), 2); // handle
    EXPECT_EQ(WordOf(reqs[1].bytes, 20), 4); // flags
    EXPECT_EQ(reqs[1].data, (Bytes{0xB1, 0xB2}));
    EXPECT_EQ(reqs[2].data, (Bytes{0xD1}));
    EXPECT_EQ(c->Queue.Count(), 3); // blocks stay until their DATA_B3_CONF
}

TEST_F(Handler, UnknownMessagesAreReportedAndNotDispatched) {
    RecordedBoxes boxes;
    Make();
    Deliver(MsgBuilder(0x0881).Dword(Plci).Word(0).Build()); // INFO_CONF: not a known word
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"Unbekannte Message. 2177"}));
}

TEST_F(Handler, StopPutsOneWakeUpListenThenReleasesQuickly) {
    Make();
    Call(Plci);
    ASSERT_TRUE(lib->WaitUntilWaiting());
    lib->ClearPuts();
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 100ms);
    const auto events = lib->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "put " + std::to_string(0x0580));
    EXPECT_EQ(events[1], "release 1");
    auto listen = lib->PutsOf(0x0580).at(0).bytes;
    EXPECT_EQ(DwordOf(listen, 8), 1u);
    EXPECT_EQ(DwordOf(listen, 12), 2u);
    EXPECT_EQ(DwordOf(listen, 16), 0x1FFF03FEu);
    EXPECT_EQ(DwordOf(listen, 20), 0u);
    EXPECT_EQ(Bytes(listen.begin() + 24, listen.end()), (Bytes{0x02, 0x00, 0x80, 0x01, 0x80}));
}

TEST_F(Handler, StopWithoutAnyConfirmationIsBoundedAndStillReleases) {
    lib->answerListen = false;
    Make();
    capi->StopTimeout = 400ms;
    ASSERT_TRUE(lib->WaitUntilWaiting());
    EXPECT_FALSE(capi->PumpThread->Finished());
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(lib->releases, 1);
}

// A wait that only a message can end (the library's own, without its descriptor extension): the stop still
// keeps to its bound, and releases.
TEST_F(Handler, StopStaysWithinItsBoundWhenTheWaitCannotBeWoken) {
    lib->answerListen = false;
    lib->wakeable = false;
    Make();
    capi->StopTimeout = 400ms;
    ASSERT_TRUE(lib->WaitUntilWaiting());
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 400ms + 50ms);
    EXPECT_EQ(lib->releases, 1);
    lib->Deliver(Conf(0x0581, 1, 0)); // lets the thread that was left behind end
}

TEST_F(Handler, StopWhenTheWakeUpCannotBePutDoesNotWait) {
    Make();
    lib->putResult = [](const Bytes&) { return 0x1108u; };
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(lib->releases, 1);
}

TEST_F(Handler, ADeliveryWaitingWhenTheStopBeginsIsDropped) {
    Make();
    lib->Deliver(ConnectInd(Plci, 16, "1", "2"));
    ASSERT_TRUE(mainThread->WaitForPost()); // the pump waits for the main thread now
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(lib->releases, 1);
    EXPECT_EQ(mainThread->RunPending(), 1u); // the late task finds the stop and does nothing
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(lib->PutsOf(0x0180).empty());
}

TEST_F(Handler, RefusedReleaseShowsTheInformationBox) {
    RecordedBoxes boxes;
    lib->releaseResult = 0x1101;
    Make();
    capi.reset();
    EXPECT_EQ(boxes.Texts(),
              (std::vector<std::string>{"Anwendung konnt nicht ordnungsgem\xE4\xDF abgemeldet werden. (" +
                                        CapiInfoText(0x1101) + ")"}));
}

TEST_F(Handler, ASingleFailedFetchIsRetriedAndTheNextMessageArrives) {
    Make();
    lib->FailNextGets(1);
    Deliver(ConnectInd(Plci, 16, "1", "2"));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(capi->LinkLost());
}

TEST_F(Handler, LostLinkIsReportedOnceWithoutSpinning) {
    Make();
    std::vector<std::uint32_t> lost;
    capi->OnLinkLost = [&](std::uint32_t info) { lost.push_back(info); };
    lib->SetLinkDown();
    ASSERT_TRUE(mainThread->RunOne());
    EXPECT_EQ(lost, (std::vector<std::uint32_t>{0x1104}));
    EXPECT_TRUE(capi->LinkLost());
    EXPECT_EQ(capi->LastError, 200u + 0x1104);
    ASSERT_TRUE(capi->PumpThread->WaitForEnd(1000ms));
    const int fetches = lib->GetCalls();
    EXPECT_EQ(fetches, TCapiCallBack::LinkLostAfterFailures);
    // The thread has ended: no more tries.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lib->GetCalls(), fetches);
    EXPECT_EQ(mainThread->Pending(), 0u);
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(lib->releases, 1);
}

TEST_F(Handler, DisposingTheHandlerFromItsOwnDeliveryDoesNotDeadlock) {
    Make();
    bool disposed = false;
    onMessage = [&](TConnection*, TCapiMessage&) {
        if (!disposed) {
            disposed = true;
            TCapi::Dispose(std::move(capi));
            EXPECT_EQ(lib->releases, 0); // not while its delivery runs
        }
    };
    Deliver(ConnectInd(Plci, 16, "1", "2"));
    EXPECT_TRUE(disposed);
    EXPECT_EQ(capi, nullptr);
    EXPECT_EQ(lib->releases, 1);
    // The rest of the delivery still ran before the stop: ALERT_REQ, then the wake-up LISTEN_REQ.
    EXPECT_EQ(lib->PutsOf(0x0180).size(), 1u);
    EXPECT_EQ(lib->PutsOf(0x0580).size(), 1u);
}

TEST(BlockingHandOver, RunsOnTheMainThreadAndWaits) {
    auto mainThread = std::make_shared<TestMainThread>();
    BlockingHandOver handOver(mainThread);
    std::thread::id ranOn;
    bool result = false;
    std::thread worker([&] { result = handOver.RunAndWait([&] { ranOn = std::this_thread::get_id(); }); });
    ASSERT_TRUE(mainThread->RunOne());
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(BlockingHandOver, ADroppedTaskIsReleasedEvenWhileThePosterKeepsItsClosure) {
    auto mainThread = std::make_shared<TestMainThread>();
    BlockingHandOver handOver(mainThread);
    auto marker = std::make_shared<int>(7);
    std::weak_ptr<int> watch = marker;
    bool result = true;
    std::thread worker([&, held = std::move(marker)]() mutable {
        result = handOver.RunAndWait([held] { FAIL() << "a dropped task ran"; });
        held.reset();
    });
    ASSERT_TRUE(mainThread->WaitForPost());
    handOver.Stop();
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(mainThread->Pending(), 1u); // the closure is still queued ...
    EXPECT_TRUE(watch.expired());         // ... but no longer holds the task
    EXPECT_EQ(mainThread->RunPending(), 1u);
    EXPECT_FALSE(handOver.RunAndWait([] {})); // after the stop nothing is handed over
}
