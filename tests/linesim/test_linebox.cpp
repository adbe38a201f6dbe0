// The network side of incoming calls, driven message by message with hand-driven timers.
#include "boxharness.h"

#include <gtest/gtest.h>

using linesim::commandWord;
using linesimtest::Harness;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// The low octet of a PLCI is the controller and the next octet the call number, so call 2 on
// controller 1 is 0x00000201. An NCCI puts its own number above that in the upper word.
constexpr std::uint32_t kPlci1 = 0x00000101;
constexpr std::uint32_t kNcci1 = 0x00010101;

// Application `app` accepts call 1 and answers every indication up to the active B3 connection.
void acceptCall1(Harness& h, int app) {
    // The order matters: each response answers an indication that the one before it brought about.
    // Reject 0 brings CONNECT_ACTIVE_IND, its answer brings CONNECT_B3_IND, and accepting that
    // brings CONNECT_B3_ACTIVE_IND. Data is refused as long as the B3 connection is not active.
    h.connectResp(app, kPlci1, 0);
    h.respond(app, CAPI_CONNECT_ACTIVE, kPlci1);
    h.respond(app, CAPI_CONNECT_B3, kNcci1);
    h.respond(app, CAPI_CONNECT_B3_ACTIVE, kNcci1);
}

} // namespace

// Compares the encoded message octet by octet, so a change of field order, number types or bearer
// capability shows up here even if encoder and decoder still agree with each other.
TEST(LineBox, ConnectIndCarriesTheCallAsANetworkSendsIt) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    linesim::RingSpec offer;
    offer.from = "1234";
    offer.to = "123";
    offer.fromType = "national";
    int call = 0;
    // ring() returns an empty string on success and a reason otherwise; the call number comes back
    // through the second argument.
    ASSERT_EQ(h.box.ring(offer, call), "");
    EXPECT_EQ(call, 1);
    // Words are sent low octet first: 0x25 0x00 is the length 37, then application 1, command 0x02
    // 0x82 and message number 1. After PLCI and CIP 16 come structs with a leading length octet: 4
    // octets of called number, 6 of calling number (0x21 marks it national), two empty
    // subaddresses, BC, an empty LLC, HLC and empty additional info.
    const linesim::Bytes expected = {0x25, 0x00, 0x01, 0x00, 0x02, 0x82, 0x01, 0x00, 0x01, 0x01,
                                     0x00, 0x00, 0x10, 0x00, 0x04, 0x81, '1',  '2',  '3',  0x06,
                                     0x21, 0x83, '1',  '2',  '3',  '4',  0x00, 0x00, 0x03, 0x80,
                                     0x90, 0xA3, 0x00, 0x02, 0x91, 0x81, 0x00};
    EXPECT_EQ(h.lastSent(app), expected);
    EXPECT_EQ(h.messages(app).back(), "> 1 CONNECT_IND PLCI=0x00000101 CIP=16 Called=123 Calling=1234");
}

TEST(LineBox, WithheldNumberArrivesAsAnEmptyStruct) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    linesim::RingSpec offer;
    offer.to = "5551";
    offer.withheld = true;
    int call = 0;
    ASSERT_EQ(h.box.ring(offer, call), "");
    const auto decoded = linesim::decodeMessage(h.lastSent(app));
    ASSERT_EQ(decoded->status, linesim::DecodedMessage::Status::Ok);
    // The pointer has to be checked before its first octet is read. That octet is the struct's
    // length, so 0 means a number that is present but empty.
    ASSERT_NE(decoded->cmsg.CallingPartyNumber, nullptr);
    EXPECT_EQ(decoded->cmsg.CallingPartyNumber[0], 0);
    // The literal is split because a hex escape takes in all the hex digits that follow it;
    // written in one piece, the digits 5551 would become part of \x81.
    EXPECT_EQ(linesim::structContent(decoded->cmsg.CalledPartyNumber), "\x81"
                                                                       "5551");
}

// Subaddresses and the additional info's user-user data and facility data make a CONNECT_IND of any length
// up to a frame: here the user-user data alone takes the long struct form (255 octets and more).
TEST(LineBox, ConnectIndCarriesSubaddressesUserUserAndFacilityData) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    linesim::RingSpec offer;
    offer.from = "0301234567";
    offer.to = "5551234";
    offer.calledSubaddress = linesim::Bytes(21, 0x31);
    offer.callingSubaddress = {0x80, 0x50, 0x42};
    // A struct of up to 254 octets has one length octet. At 300 the length takes three: 0xFF and
    // then a 16-bit count, which is the 3 + 300 in the sum below.
    offer.userUserData = linesim::Bytes(300, 0x75);
    offer.facilityData = {0x91, 0xA1, 0x03};
    int call = 0;
    ASSERT_EQ(h.box.ring(offer, call), "");
    const linesim::Bytes sent = h.lastSent(app);
    // Header, PLCI, CIP, the numbers as usual, both subaddresses, BC, LLC, HLC, then the additional info in
    // the long form: B channel information, keypad facility, user-user data (long form), facility data
    // array, sending complete.
    const std::size_t additionalInfo = 1 + 1 + (3 + 300) + (1 + 3) + 1;
    // The called number takes 1 + 1 + 7 = 9 octets, the calling number 1 + 2 + 10 = 13, the
    // subaddresses 1 + 21 and 1 + 3. The lone 3 before additionalInfo is the long length of the
    // additional info itself. With 310 octets inside it the message comes to 383.
    EXPECT_EQ(sent.size(), 8u + 4 + 2 + 9 + 13 + 22 + 4 + 4 + 1 + 3 + 3 + additionalInfo);
    // 383 is 0x017F, so the length needs its high octet too; a length cut to 8 bits would read
    // 127.
    EXPECT_EQ(sent[0] | (sent[1] << 8), static_cast<int>(sent.size()));
    const auto decoded = linesim::decodeMessage(sent);
    ASSERT_EQ(decoded->status, linesim::DecodedMessage::Status::Ok);
    const _cmsg& m = decoded->cmsg;
    EXPECT_EQ(linesim::structContent(m.CalledPartySubaddress), std::string(21, '1'));
    EXPECT_EQ(linesim::structContent(m.CallingPartySubaddress), "\x80\x50\x42");
    EXPECT_EQ(linesim::structContent(m.Useruserdata), std::string(300, 'u'));
    EXPECT_EQ(linesim::structContent(m.Facilitydataarray), "\x91\xA1\x03");
    EXPECT_EQ(h.messages(app).back(),
              "> 1 CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551234 Calling=0301234567");

    // The offer still holds 21 + 3 + 3 octets of subaddresses and facility data, so the sum is 27
    // octets above kMaxCallExtras.
    offer.userUserData.assign(linesim::kMaxCallExtras, 0x75);
    EXPECT_EQ(h.box.ring(offer, call),
              "subaddresses, user-user data and facility data must be at most 3900 octets together");
}

// INFO_IND reaches the applications in the call that asked for information (a non-zero info mask) and waits
// for their INFO_RESP like any indication.
TEST(LineBox, InfoIndGoesToTheApplicationsInTheCallThatAskForIt) {
    linesim::BoxConfig config;
    config.responseTimeout = 2s;
    Harness h(config);
    const int asking = h.registerApp();
    h.listen(asking);
    const int silent = h.registerApp();
    _cmsg listen = h.message(commandWord(CAPI_LISTEN, CAPI_REQ), 1);
    // Harness::listen asks with InfoMask 2, so the application that wants no information needs a
    // LISTEN_REQ built by hand. CIPmask 1 still gets it the call itself, which makes the missing
    // INFO_IND a matter of the info mask alone.
    listen.InfoMask = 0;
    listen.CIPmask = 1;
    h.put(silent, listen);
    const int call = h.ring();
    // Both refusals come back as text. An empty element is an error of its own and not a way to
    // send an INFO_IND without content.
    EXPECT_EQ(h.box.info(9, 0x001C, {0x01}), "unknown call 9");
    EXPECT_EQ(h.box.info(call, 0x001C, {}), "an info element must be 1 to 4000 octets");
    const linesim::Bytes element(300, 0x5A);
    ASSERT_EQ(h.box.info(call, 0x001C, element), "");
    EXPECT_EQ(h.messages(asking).back(), "> 1 INFO_IND PLCI=0x00000101 InfoNumber=0x001C InfoLength=300");
    EXPECT_EQ(h.messages(silent).back().find("INFO_IND"), std::string::npos);
    const linesim::Bytes sent = h.lastSent(asking);
    // Header, PLCI and the info number word, then the long length form for 300 octets: 317 in all.
    EXPECT_EQ(sent.size(), 8u + 4 + 2 + 3 + 300);
    const auto decoded = linesim::decodeMessage(sent);
    ASSERT_EQ(decoded->status, linesim::DecodedMessage::Status::Ok);
    EXPECT_EQ(decoded->cmsg.InfoNumber, 0x001C);
    EXPECT_EQ(linesim::structContent(decoded->cmsg.InfoElement), std::string(300, 'Z'));

    h.respond(asking, CAPI_INFO, kPlci1);
    EXPECT_EQ(h.messages(asking).back(), "< 1 INFO_RESP PLCI=0x00000101");
    // Runs the whole response timeout to show that the INFO_RESP ended the wait. The CONNECT_IND
    // is still unanswered and times out as well, so the check names INFO_RESP instead of looking
    // for any missing answer.
    h.timers.advance(2s);
    EXPECT_FALSE(h.traceHas("missing INFO_RESP"));
    EXPECT_FALSE(h.traceHas("unexpected"));
    // A second one goes unanswered; an answer nobody waits for is pointed out.
    ASSERT_EQ(h.box.info(call, 0x0028, {0x41}), "");
    h.timers.advance(2s);
    EXPECT_TRUE(h.traceHas("! 1 missing INFO_RESP to INFO_IND PLCI=0x00000101 InfoNumber=0x0028"));
    h.respond(silent, CAPI_INFO, kPlci1);
    EXPECT_TRUE(h.traceHas("! 2 unexpected INFO_RESP PLCI=0x00000101: no INFO_IND is waiting for an answer"));
}

// The info word tells an unknown controller (0x2002) from a good one. Controller 0 is refused like
// a number above the configured count.
TEST(LineBox, ListenConfInfoDependsOnTheController) {
    struct Case {
        unsigned controllers;
        std::uint32_t controller;
        const char* info;
    };
    // The fourth case sets bit 7 on top of controller 1: 0x81 is still taken as controller 1 and
    // accepted. The last two cases are the edge for two controllers, where 2 is good and 3 is not.
    for (const Case& c : {Case{1, 1, "0x0000"}, Case{1, 2, "0x2002"}, Case{1, 0, "0x2002"},
                          Case{1, 0x81, "0x0000"}, Case{2, 2, "0x0000"}, Case{2, 3, "0x2002"}}) {
        linesim::BoxConfig config;
        config.controllers = c.controllers;
        Harness h(config);
        const int app = h.registerApp();
        h.listen(app, c.controller);
        const Lines m = h.messages(app);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_NE(m[1].find("LISTEN_CONF"), std::string::npos);
        EXPECT_NE(m[1].find("Info=" + std::string(c.info)), std::string::npos)
            << c.controllers << " controllers, LISTEN_REQ for " << c.controller << ": " << m[1];
    }
}

// Bit n of the mask stands for CIP value n, and bit 0 stands for any CIP value. An empty mask gets
// no calls.
TEST(LineBox, CipMaskDecidesWhoIsOffered) {
    struct Case {
        std::uint32_t mask;
        unsigned cip;
        bool offered;
    };
    // 0x1FFF03FE has bits 1 to 9 and 16 to 28 set, so CIP 16 and CIP 1 match but CIP 0 does not,
    // as bit 0 is clear. 0x00020000 is bit 17 alone and misses CIP 16, while mask 1 takes CIP 17
    // through bit 0.
    for (const Case& c : {Case{0x1FFF03FE, 16, true}, Case{0x1FFF03FE, 1, true}, Case{0x1FFF03FE, 0, false},
                          Case{0x00000001, 0, true}, Case{0x00000001, 17, true}, Case{0x00010000, 16, true},
                          Case{0x00000002, 16, false}, Case{0x00020000, 16, false}, Case{0, 16, false}}) {
        Harness h;
        const int app = h.registerApp();
        h.listen(app, 1, c.mask);
        h.ring("0301234", "5551", c.cip);
        // LISTEN_REQ and LISTEN_CONF make two lines; a CONNECT_IND is the third.
        EXPECT_EQ(h.messages(app).size(), c.offered ? 3u : 2u)
            << "mask " << std::hex << c.mask << " CIP " << std::dec << c.cip;
    }
}

TEST(LineBox, ApplicationsListeningElsewhereOrNotAtAllAreNotOffered) {
    linesim::BoxConfig config;
    // A second controller is needed so that the LISTEN_REQ for controller 2 succeeds. The call
    // comes in on controller 1, so the second application is passed over for its controller and
    // not for a failed listen.
    config.controllers = 2;
    Harness h(config);
    const int silent = h.registerApp();
    const int other = h.registerApp();
    h.listen(other, 2);
    h.ring();
    EXPECT_TRUE(h.messages(silent).empty());
    EXPECT_EQ(h.messages(other).size(), 2u); // LISTEN_REQ and LISTEN_CONF only
}

// Reject 1 ignores a call without leaving it: the application hears nothing until the call ends in
// some way, then gets one DISCONNECT_IND whose reason tells how it ended.
TEST(LineBox, IgnoredCallEndsForTheApplicationWhenTheCallEnds) {
    enum class End { Hangup, RingTimeout, AnsweredElsewhere };
    for (End end : {End::Hangup, End::RingTimeout, End::AnsweredElsewhere}) {
        Harness h;
        const int app = h.registerApp();
        h.listen(app);
        // The ringing time of 3 s is met by the 1 s below plus the 2 s in the RingTimeout branch;
        // the other two ends come before it runs out.
        const int call = h.ring("0301234", "5551", 16, 3s);
        ASSERT_EQ(call, 1);
        h.request(app, CAPI_ALERT, kPlci1);
        h.connectResp(app, kPlci1, 1);
        h.timers.advance(1s);
        EXPECT_EQ(h.messages(app).size(), 6u) << "nothing more while the phones ring";
        // In 0x34xx reasons the low octet is the network's cause with the top bit set: 0x90 is
        // cause 16, normal clearing, and 0x9A is cause 26, the call was given to another user.
        const char* reason = "Reason=0x3490";
        if (end == End::Hangup) {
            EXPECT_EQ(h.box.hangup(call), "");
        } else if (end == End::RingTimeout) {
            h.timers.advance(2s);
        } else {
            EXPECT_EQ(h.box.answerElsewhere(call), "");
            reason = "Reason=0x349A";
        }
        h.respond(app, CAPI_DISCONNECT, kPlci1);
        const Lines expected = {
            "< 1 LISTEN_REQ Controller=0x00000001 InfoMask=0x00000002 CIPMask=0x1FFF03FE",
            "> 1 LISTEN_CONF Controller=0x00000001 Info=0x0000",
            "> 1 CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551 Calling=0301234",
            "< 1 ALERT_REQ PLCI=0x00000101",
            "> 1 ALERT_CONF PLCI=0x00000101 Info=0x0000",
            "< 1 CONNECT_RESP PLCI=0x00000101 Reject=1",
            std::string("> 1 DISCONNECT_IND PLCI=0x00000101 ") + reason,
            "< 1 DISCONNECT_RESP PLCI=0x00000101",
        };
        EXPECT_EQ(h.messages(app), expected);
        // The DISCONNECT_RESP was the last thing the box waited for, so the call is forgotten with
        // it.
        EXPECT_EQ(h.box.callCount(), 0u);
        EXPECT_FALSE(h.traceHas("! ")) << "no complaints in a clean flow";
    }
}

TEST(LineBox, RejectValuesGiveTheirCauseAndTheLineGoesOnRinging) {
    // Reject values 2 to 8 are translated to a cause: 3 becomes 0x3491, cause 17, user busy. A
    // value that is already in the 0x34xx form, like 0x34A9, comes back unchanged.
    const std::pair<unsigned, const char*> cases[] = {
        {2, "0x3490"}, {3, "0x3491"}, {4, "0x34AC"}, {5, "0x349D"},
        {6, "0x3486"}, {7, "0x34D8"}, {8, "0x349B"}, {0x34A9, "0x34A9"},
    };
    for (const auto& [reject, reason] : cases) {
        Harness h;
        const int app = h.registerApp();
        h.listen(app);
        h.ring();
        h.connectResp(app, kPlci1, reject);
        const Lines m = h.messages(app);
        ASSERT_EQ(m.size(), 5u);
        EXPECT_EQ(m[4], std::string("> 1 DISCONNECT_IND PLCI=0x00000101 Reason=") + reason);
        h.respond(app, CAPI_DISCONNECT, kPlci1);
        // One line for the application and one for the call. The only application has refused and
        // answered its DISCONNECT_IND, yet the caller still hears ringing, since a refusal ends
        // the call for that application alone.
        ASSERT_EQ(h.box.status().size(), 2u);
        EXPECT_NE(h.box.status()[1].find("state=ringing"), std::string::npos) << h.box.status()[1];
    }
}

TEST(LineBox, AcceptedCallRunsThroughTheB3ConnectionAndCarriesVoice) {
    Harness h;
    const int winner = h.registerApp();
    const int ignorer = h.registerApp();
    const int late = h.registerApp();
    for (int app : {winner, ignorer, late})
        h.listen(app);
    h.ring();
    // One application ignores the call and the third has not answered at all when the first
    // accepts. Both must get the same DISCONNECT_IND with 0x3304, the reason for a call that
    // another application took.
    h.connectResp(ignorer, kPlci1, 1);
    // The mark is a position in the trace; messages() called with it gives only what came
    // afterwards, so the listen and offer lines stay out of the comparison.
    const std::size_t mark = h.trace.size();
    acceptCall1(h, winner);
    const Lines expected = {
        "< 1 CONNECT_RESP PLCI=0x00000101 Reject=0",    "> 1 CONNECT_ACTIVE_IND PLCI=0x00000101",
        "< 1 CONNECT_ACTIVE_RESP PLCI=0x00000101",      "> 1 CONNECT_B3_IND NCCI=0x00010101",
        "< 1 CONNECT_B3_RESP NCCI=0x00010101 Reject=0", "> 1 CONNECT_B3_ACTIVE_IND NCCI=0x00010101",
        "< 1 CONNECT_B3_ACTIVE_RESP NCCI=0x00010101",
    };
    EXPECT_EQ(h.messages(winner, mark), expected);
    EXPECT_EQ(h.messages(ignorer, mark), Lines{"> 2 DISCONNECT_IND PLCI=0x00000101 Reason=0x3304"});
    EXPECT_EQ(h.messages(late, mark), Lines{"> 3 DISCONNECT_IND PLCI=0x00000101 Reason=0x3304"});

    // Voice: one block of 1024 A-law octets every 128 ms, starting with the tone.
    h.timers.advance(127ms);
    // One millisecond short of the block time nothing may have been sent. 1024 octets at 8000 a
    // second take exactly 128 ms.
    EXPECT_EQ(h.messages(winner, mark).size(), expected.size());
    h.timers.advance(1ms);
    const linesim::Bytes block = h.lastSent(winner);
    // The message is 22 octets: 8 of header, 4 of NCCI, 4 of data pointer and three words for
    // length, handle and flags. The voice follows behind it and is not counted in the message's
    // own length field, hence block[0] is 22.
    ASSERT_EQ(block.size(), 22u + 1024u);
    EXPECT_EQ(block[0], 22);
    const linesim::Bytes tone = linesim::toneLine();
    EXPECT_TRUE(std::equal(block.begin() + 22, block.end(), tone.begin()));
    EXPECT_EQ(h.messages(winner, mark).back(),
              "> 1 DATA_B3_IND NCCI=0x00010101 DataLength=1024 DataHandle=1");
    // The answer names the handle of the block it frees. Blocks left unanswered count against the
    // window the application registered.
    _cmsg resp = h.message(commandWord(CAPI_DATA_B3, CAPI_RESP), kNcci1);
    resp.DataHandle = 1;
    h.put(winner, resp);
    h.timers.advance(128ms);
    EXPECT_EQ(h.messages(winner, mark).back(),
              "> 1 DATA_B3_IND NCCI=0x00010101 DataLength=1024 DataHandle=2");
    const linesim::Bytes second = h.lastSent(winner);
    // The second block goes on at octet 1024 of the tone; starting over with each block would be
    // heard as a break.
    EXPECT_TRUE(std::equal(second.begin() + 22, second.end(), tone.begin() + 1024));

    // The application's voice: a DATA_B3_REQ with its block behind the message, confirmed with its handle.
    _cmsg req = h.message(commandWord(CAPI_DATA_B3, CAPI_REQ), kNcci1);
    // encodeMessage writes only the message, so the three octets of voice are appended by hand,
    // and DataLength has to announce just as many.
    req.DataLength = 3;
    req.DataHandle = 77;
    linesim::Bytes bytes = linesim::encodeMessage(req);
    bytes.insert(bytes.end(), {0xD5, 0x55, 0x2A});
    h.box.handleMessage(winner, bytes);
    EXPECT_EQ(h.messages(winner, mark).back(), "> 1 DATA_B3_CONF NCCI=0x00010101 DataHandle=77 Info=0x0000");
    const std::string status = h.box.status().back();
    EXPECT_NE(status.find("state=connected"), std::string::npos) << status;
    EXPECT_NE(status.find(" rx=3 "), std::string::npos) << status;
    // FNV-1a of D5 55 2A
    std::uint32_t fnv = 2166136261u;
    for (std::uint8_t b : {0xD5, 0x55, 0x2A})
        fnv = (fnv ^ b) * 16777619u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", fnv);
    EXPECT_NE(status.find(std::string("rx-fnv=") + hex), std::string::npos) << status;
}

TEST(LineBox, DataB3ReqIsRefusedWhereItCannotBeCarried) {
    Harness h;
    // The arguments are the window of unanswered blocks and the largest block length; 128 sets the
    // limit that the 129 octets below exceed by one.
    const int app = h.registerApp(7, 128);
    h.listen(app);
    h.ring();
    h.connectResp(app, kPlci1, 0);
    h.respond(app, CAPI_CONNECT_ACTIVE, kPlci1);
    // Takes the announced and the carried length separately so that the two can disagree, and
    // returns the last traced message, which is the confirmation with its info word.
    auto send = [&](std::uint32_t ncci, std::size_t announced, std::size_t carried) {
        _cmsg req = h.message(commandWord(CAPI_DATA_B3, CAPI_REQ), ncci);
        req.DataLength = static_cast<_cword>(announced);
        linesim::Bytes bytes = linesim::encodeMessage(req);
        bytes.insert(bytes.end(), carried, 0x55);
        h.box.handleMessage(app, bytes);
        return h.messages(app).back();
    };
    // The call is accepted but CONNECT_B3_IND is not yet answered, so the NCCI exists in the wrong
    // state (0x2001). The unknown NCCI number 2 further down gets 0x2002 instead.
    EXPECT_NE(send(kNcci1, 10, 10).find("Info=0x2001"), std::string::npos) << "B3 not active yet";
    h.respond(app, CAPI_CONNECT_B3, kNcci1);
    h.respond(app, CAPI_CONNECT_B3_ACTIVE, kNcci1);
    EXPECT_NE(send(kNcci1, 10, 10).find("Info=0x0000"), std::string::npos);
    EXPECT_NE(send(0x00020101, 10, 10).find("Info=0x2002"), std::string::npos);
    EXPECT_NE(send(kNcci1, 129, 129).find("Info=0x300C"), std::string::npos) << "above the registered length";
    EXPECT_NE(send(kNcci1, 100, 20).find("Info=0x2007"), std::string::npos) << "block missing from the frame";
}

TEST(LineBox, SmallBlocksSplitTheVoiceAndTheWindowLimitsUnansweredBlocks) {
    Harness h;
    // 128 ms of voice are 1024 octets, that is four blocks of 256. With a window of three the
    // fourth finds no room and leads to a complaint in the trace.
    const int app = h.registerApp(3, 256);
    h.listen(app);
    h.ring();
    acceptCall1(h, app);
    h.timers.advance(128ms);
    std::size_t blocks = 0;
    for (const auto& l : h.messages(app))
        if (l.find("DATA_B3_IND NCCI=0x00010101 DataLength=256") != std::string::npos)
            ++blocks;
    EXPECT_EQ(blocks, 3u) << "three blocks fit the window of three";
    EXPECT_TRUE(h.traceHas("! 1 DATA_B3_IND window full (3 blocks unanswered)"));
    h.timers.advance(128ms);
    std::size_t after = 0;
    for (const auto& l : h.messages(app))
        after += l.find("DATA_B3_IND") != std::string::npos;
    // The count is still three because no DATA_B3_RESP was sent; time alone does not open the
    // window again.
    EXPECT_EQ(after, 3u) << "nothing more until the application answers";
}

TEST(LineBox, DtmfArrivesAsFacilityIndOnAConnectedCall) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    const int call = h.ring();
    // dtmf() returns an empty string on success. Digits for a ringing call, for an unknown call or
    // with a character outside the DTMF set are refused.
    EXPECT_NE(h.box.dtmf(call, "1"), "") << "not connected yet";
    acceptCall1(h, app);
    // One bad character refuses the whole string; the digits 1 and 2 before it are not sent, as
    // the next FACILITY_IND carries only 12#.
    EXPECT_NE(h.box.dtmf(call, "12x"), "");
    EXPECT_NE(h.box.dtmf(9, "1"), "");
    ASSERT_EQ(h.box.dtmf(call, "12#"), "");
    EXPECT_EQ(h.messages(app).back(), "> 1 FACILITY_IND Address=0x00000101 Selector=1 Digits=12#");
    const auto decoded = linesim::decodeMessage(h.lastSent(app));
    EXPECT_EQ(linesim::structContent(decoded->cmsg.FacilityIndicationParameter), "12#");
    _cmsg resp = h.message(commandWord(CAPI_FACILITY, CAPI_RESP), kPlci1);
    // The answer has to carry selector 1 like the indication, and the PLCI as its address.
    resp.FacilitySelector = 1;
    h.put(app, resp);
    // Voice blocks stay unanswered during these 10 s, so the checks look for particular complaints
    // instead of demanding a trace without any.
    h.timers.advance(10s);
    EXPECT_FALSE(h.traceHas("missing FACILITY_RESP"));
    EXPECT_FALSE(h.traceHas("unexpected"));
}

TEST(LineBox, ApplicationClearsB3ThenTheCall) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    h.ring();
    acceptCall1(h, app);
    const std::size_t mark = h.trace.size();
    // The request is confirmed at once, but B3 is down only after DISCONNECT_B3_IND has been
    // answered. The call itself needs its own DISCONNECT_REQ, with the same pattern of
    // confirmation, indication and response.
    h.request(app, CAPI_DISCONNECT_B3, kNcci1);
    h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
    h.request(app, CAPI_DISCONNECT, kPlci1);
    h.respond(app, CAPI_DISCONNECT, kPlci1);
    const Lines expected = {
        "< 1 DISCONNECT_B3_REQ NCCI=0x00010101",
        "> 1 DISCONNECT_B3_CONF NCCI=0x00010101 Info=0x0000",
        "> 1 DISCONNECT_B3_IND NCCI=0x00010101 ReasonB3=0x0000",
        "< 1 DISCONNECT_B3_RESP NCCI=0x00010101",
        "< 1 DISCONNECT_REQ PLCI=0x00000101",
        "> 1 DISCONNECT_CONF PLCI=0x00000101 Info=0x0000",
        "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x0000",
        "< 1 DISCONNECT_RESP PLCI=0x00000101",
    };
    EXPECT_EQ(h.messages(app, mark), expected);
    EXPECT_EQ(h.box.callCount(), 0u);
    // A timer left behind would fire for a call that is gone, so clearing has to cancel the voice
    // timer and each wait for an answer.
    EXPECT_EQ(h.timers.pending(), 0u) << "no voice timer, no response timers left";
}

// An application may skip DISCONNECT_B3_REQ. The box then clears B3 itself and holds
// DISCONNECT_IND back until DISCONNECT_B3_IND is answered. The reason is 0 because the application
// ended the call.
TEST(LineBox, DisconnectReqOnAnActiveB3ConnectionClearsB3First) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    h.ring();
    acceptCall1(h, app);
    const std::size_t mark = h.trace.size();
    h.request(app, CAPI_DISCONNECT, kPlci1);
    EXPECT_EQ(h.messages(app, mark).back(), "> 1 DISCONNECT_B3_IND NCCI=0x00010101 ReasonB3=0x0000");
    h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
    EXPECT_EQ(h.messages(app, mark).back(), "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x0000");
    h.respond(app, CAPI_DISCONNECT, kPlci1);
    EXPECT_EQ(h.box.callCount(), 0u);
}

// The same sequence started from the network side: B3 goes down first, and the reason 0x3490 is
// kept until the DISCONNECT_IND can be sent.
TEST(LineBox, CallerHangsUpAConnectedCall) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    const int call = h.ring();
    acceptCall1(h, app);
    const std::size_t mark = h.trace.size();
    ASSERT_EQ(h.box.hangup(call), "");
    EXPECT_EQ(h.messages(app, mark), Lines{"> 1 DISCONNECT_B3_IND NCCI=0x00010101 ReasonB3=0x0000"})
        << "DISCONNECT_IND waits for the B3 answer";
    h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
    h.respond(app, CAPI_DISCONNECT, kPlci1);
    const Lines expected = {
        "> 1 DISCONNECT_B3_IND NCCI=0x00010101 ReasonB3=0x0000",
        "< 1 DISCONNECT_B3_RESP NCCI=0x00010101",
        "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x3490",
        "< 1 DISCONNECT_RESP PLCI=0x00000101",
    };
    EXPECT_EQ(h.messages(app, mark), expected);
    EXPECT_EQ(h.box.callCount(), 0u);
    // The number of a finished call is unknown again, so both commands return an error text and do
    // not touch another call.
    EXPECT_NE(h.box.hangup(call), "");
    EXPECT_NE(h.box.answerElsewhere(call), "");
}

TEST(LineBox, RefusedB3ConnectionIsClearedAndTheCallStaysUp) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    h.ring();
    h.connectResp(app, kPlci1, 0);
    h.respond(app, CAPI_CONNECT_ACTIVE, kPlci1);
    const std::size_t mark = h.trace.size();
    // Built by hand because the refusal needs a Reject other than 0; respond() accepts the
    // connection.
    _cmsg resp = h.message(commandWord(CAPI_CONNECT_B3, CAPI_RESP), kNcci1);
    resp.Reject = 2;
    h.put(app, resp);
    // Comes while DISCONNECT_B3_IND is still unanswered. The box confirms it immediately but sends
    // DISCONNECT_IND only after the DISCONNECT_B3_RESP, so the order of the layers holds even when
    // the requests cross.
    h.request(app, CAPI_DISCONNECT, kPlci1); // the application hangs up right away
    h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
    h.respond(app, CAPI_DISCONNECT, kPlci1);
    const Lines expected = {
        "< 1 CONNECT_B3_RESP NCCI=0x00010101 Reject=2",
        "> 1 DISCONNECT_B3_IND NCCI=0x00010101 ReasonB3=0x0000",
        "< 1 DISCONNECT_REQ PLCI=0x00000101",
        "> 1 DISCONNECT_CONF PLCI=0x00000101 Info=0x0000",
        "< 1 DISCONNECT_B3_RESP NCCI=0x00010101",
        "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x0000",
        "< 1 DISCONNECT_RESP PLCI=0x00000101",
    };
    EXPECT_EQ(h.messages(app, mark), expected);
    EXPECT_EQ(h.box.callCount(), 0u);
}

TEST(LineBox, NoFreeBChannelRefusesTheAcceptingApplication) {
    linesim::BoxConfig config;
    // With one channel, call 1 takes the only one. Call 2 is still offered, since a channel is
    // needed only on accepting, and the refusal then comes as DISCONNECT_IND with cause 34, no
    // channel available.
    config.channels = 1;
    Harness h(config);
    const int app = h.registerApp();
    h.listen(app);
    h.ring();
    acceptCall1(h, app);
    h.ring("0307777");
    h.connectResp(app, 0x00000201, 0);
    EXPECT_EQ(h.messages(app).back(), "> 1 DISCONNECT_IND PLCI=0x00000201 Reason=0x34A2");
}

TEST(LineBox, RequestsInTheWrongStateOrForUnknownCallsAreRefused) {
    Harness h;
    const int app = h.registerApp();
    h.listen(app);
    h.ring();
    // Call 3 does not exist, which gives 0x2002. The later 0x2001 is for a known call in a state
    // that does not allow the request.
    h.request(app, CAPI_ALERT, 0x00000301);
    EXPECT_EQ(h.messages(app).back(), "> 1 ALERT_CONF PLCI=0x00000301 Info=0x2002");
    h.request(app, CAPI_DISCONNECT_B3, kNcci1);
    EXPECT_EQ(h.messages(app).back(), "> 1 DISCONNECT_B3_CONF NCCI=0x00010101 Info=0x2001");
    // Outgoing calls are not carried: CONNECT_REQ gets 0x2003 and no PLCI is assigned, so the
    // confirmation shows the controller address it was sent with.
    h.request(app, CAPI_CONNECT, 1);
    EXPECT_EQ(h.messages(app).back(), "> 1 CONNECT_CONF PLCI=0x00000001 Info=0x2003");
    _cmsg facility = h.message(commandWord(CAPI_FACILITY, CAPI_REQ), kPlci1);
    facility.FacilitySelector = 1;
    h.put(app, facility);
    EXPECT_EQ(h.messages(app).back(), "> 1 FACILITY_CONF Address=0x00000101 Selector=1 Info=0x300B");
    // After ignoring the call the application can no longer alert for it, although the call goes
    // on ringing.
    h.connectResp(app, kPlci1, 1);
    h.request(app, CAPI_ALERT, kPlci1);
    EXPECT_EQ(h.messages(app).back(), "> 1 ALERT_CONF PLCI=0x00000101 Info=0x2001");
    // A response has no confirmation in CAPI, so one that nobody waits for can only show up as a
    // complaint in the trace.
    h.respond(app, CAPI_CONNECT_ACTIVE, kPlci1);
    EXPECT_TRUE(h.traceHas("! 1 unexpected CONNECT_ACTIVE_RESP PLCI=0x00000101"));
}

TEST(LineBox, MissingResponseIsShownAfterTheTimeout) {
    linesim::BoxConfig config;
    config.responseTimeout = 2s;
    Harness h(config);
    const int app = h.registerApp();
    h.listen(app);
    // With a ringing time of 0 the call does not end by itself, so it is still there for the late
    // answer after the timeout.
    h.ring("0301234", "5551", 16, 0ms);
    // 1999 ms and then 1 ms test both sides of the 2 s limit.
    h.timers.advance(1999ms);
    EXPECT_FALSE(h.traceHas("missing"));
    h.timers.advance(1ms);
    EXPECT_TRUE(h.traceHas("! 1 missing CONNECT_RESP to CONNECT_IND PLCI=0x00000101"));
    // A late answer still counts.
    h.connectResp(app, kPlci1, 1);
    // The timeout only reports. It does not withdraw the offer, so the late CONNECT_RESP is taken
    // without an "unexpected" complaint.
    EXPECT_EQ(h.messages(app).back(), "< 1 CONNECT_RESP PLCI=0x00000101 Reject=1");
    EXPECT_FALSE(h.traceHas("unexpected"));
}

TEST(LineBox, ReleasingTheConnectedApplicationEndsItsCallOnly) {
    Harness h;
    const int first = h.registerApp();
    const int second = h.registerApp();
    h.listen(first);
    h.listen(second);
    h.ring();
    acceptCall1(h, first);
    // The second application lost call 1 to the first and owes an answer to its DISCONNECT_IND;
    // without it a timer for call 1 would stay in the count below.
    h.respond(second, CAPI_DISCONNECT, kPlci1);
    h.ring("0307777");
    EXPECT_EQ(h.box.callCount(), 2u);
    h.box.releaseApp(first);
    EXPECT_EQ(h.box.callCount(), 1u);
    // Both applications were offered call 2. The released one's CONNECT_RESP timer must go with
    // it, as must the voice timer of call 1.
    EXPECT_EQ(h.timers.pending(), 2u) << "call 2's ring timer and its CONNECT_RESP timer remain";
    const Lines status = h.box.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].rfind("app 2 ", 0), 0u);
    EXPECT_NE(status[1].find("call 2 state=ringing"), std::string::npos);
    EXPECT_NE(status[1].find("apps=2:offered"), std::string::npos) << status[1];
    h.box.handleMessage(first, {}); // a late frame of a released application is ignored
}

TEST(LineBox, MalformedMessagesAreAnsweredAndTheApplicationStaysServed) {
    Harness h;
    const int app = h.registerApp();
    struct Case {
        linesim::Bytes bytes;
        const char* answer; // the last message line, or nullptr when only a complaint is traced
    };
    // A request whose command can be recognised gets its confirmation with an error: 0x1102 when
    // the length does not fit, 0x2007 when a struct claims more than there is. Responses,
    // confirmations and unknown commands have no confirmation to send, so they leave only a
    // complaint.
    const Case cases[] = {
        // LISTEN_REQ whose Length says 10
        {{0x0A, 0x00, 0x01, 0x00, 0x05, 0x80, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00},
         "> 1 LISTEN_CONF Controller=0x00000001 Info=0x1102"},
        // unknown command 0x20
        {{0x0C, 0x00, 0x01, 0x00, 0x20, 0x80, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00}, nullptr},
        // LISTEN_REQ whose calling party number claims 200 octets
        {{0x1A, 0x00, 0x01, 0x00, 0x05, 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
          0x00, 0x00, 0x00, 0xFE, 0x03, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00},
         "> 1 LISTEN_CONF Controller=0x00000001 Info=0x2007"},
        // ALERT_REQ with a Length beyond the frame
        {{0x40, 0x00, 0x01, 0x00, 0x01, 0x80, 0x07, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
         "> 1 ALERT_CONF PLCI=0x00000101 Info=0x1102"},
        // CONNECT_RESP whose connected number claims 65535 octets: a response gets no confirmation
        {{0x12, 0x00, 0x01, 0x00, 0x02, 0x83, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
          0xFF, 0xFF},
         nullptr},
        // a confirmation sent by the application
        {{0x0E, 0x00, 0x01, 0x00, 0x05, 0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr},
    };
    // One application sends all the cases in turn, so each also shows that the one before it did
    // no lasting harm.
    for (const Case& c : cases) {
        const std::size_t before = h.trace.size();
        h.box.handleMessage(app, c.bytes);
        // Makes sure a new line was traced; otherwise the checks below would look at the line of
        // an earlier case.
        ASSERT_GT(h.trace.size(), before);
        if (c.answer)
            EXPECT_EQ(h.trace.back(), c.answer);
        else
            EXPECT_EQ(h.trace.back().rfind("! 1 ", 0), 0u) << h.trace.back();
    }
    h.listen(app);
    EXPECT_EQ(h.messages(app).back(), "> 1 LISTEN_CONF Controller=0x00000001 Info=0x0000");
}

TEST(LineBox, RingRefusesBadCallsAndRunsOutOfCallNumbers) {
    Harness h;
    // Harness::ring gives 0 for a refused call and keeps the reason in lastError. Refused are an
    // empty caller that is not marked as withheld, an empty called number, a letter in a number
    // and CIP 29.
    EXPECT_EQ(h.ring("", "5551"), 0);
    EXPECT_EQ(h.ring("0301234", ""), 0);
    EXPECT_EQ(h.ring("03a", "5551"), 0);
    EXPECT_EQ(h.ring("0301234", "5551", 29), 0);
    // The call number has one octet in the PLCI and 0 is not used, which leaves 255 calls at a
    // time.
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(h.ring(), i);
    EXPECT_EQ(h.ring(), 0);
    EXPECT_NE(h.lastError.find("255"), std::string::npos);
    h.timers.advance(5s);
    EXPECT_EQ(h.box.callCount(), 0u) << "unoffered calls end with their ringing time";
    EXPECT_EQ(h.ring(), 1) << "numbers are used again";
}

TEST(LineBox, RegistrationIsRefusedForSmallBlocks) {
    Harness h;
    std::uint16_t info = 0;
    // 128 octets is the smallest block length accepted, so 127 and 128 are the two sides of the
    // edge. Application number 0 means refused, with the reason 0x1002 in info; real numbers begin
    // at 1.
    EXPECT_EQ(h.box.registerApp(linesim::Registration{3072, 2, 7, 127}, info), 0);
    EXPECT_EQ(info, 0x1002);
    EXPECT_TRUE(h.traceHas("! registration refused"));
    EXPECT_EQ(h.box.registerApp(linesim::Registration{3072, 2, 7, 128}, info), 1);
    EXPECT_EQ(info, 0);
}

TEST(LineBox, ConnectRespWithoutGlobalConfigurationIsUnderstood) {
    // A B protocol of three words and three configurations (no global configuration), as CAPI 2.0
    // applications commonly build it; capiutils reads one struct more, which must not shift Reject or PLCI.
    for (unsigned reject : {1u, 0u}) {
        Harness h;
        const int app = h.registerApp();
        h.listen(app);
        h.ring();
        // 19 octets: 8 of header, 4 of PLCI, 2 of Reject and five empty structs of one octet each.
        linesim::Bytes resp = {0x13,
                               0x00,
                               0x01,
                               0x00,
                               0x02,
                               0x83,
                               0x00,
                               0x00,
                               0x01,
                               0x01,
                               0x00,
                               0x00,
                               static_cast<std::uint8_t>(reject),
                               0x00,
                               0x00,
                               0x00,
                               0x00,
                               0x00,
                               0x00};
        if (reject == 0) {
            // 28 octets: the B protocol has length 9, made of the words 1, 1 and 0 and three empty
            // configurations; four empty structs follow it. Looking for a fourth configuration
            // inside would take an octet from the next struct.
            resp = {0x1C, 0x00, 0x01, 0x00, 0x02, 0x83, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                    0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        }
        h.box.handleMessage(app, resp);
        const Lines m = h.messages(app);
        // LISTEN_REQ, LISTEN_CONF and CONNECT_IND come first, so index 3 is the CONNECT_RESP as
        // the box understood it.
        ASSERT_GE(m.size(), 4u);
        EXPECT_EQ(m[3], "< 1 CONNECT_RESP PLCI=0x00000101 Reject=" + std::to_string(reject));
        if (reject == 0)
            EXPECT_EQ(m.back(), "> 1 CONNECT_ACTIVE_IND PLCI=0x00000101");
        else
            EXPECT_EQ(m.size(), 4u);
    }
}

// A cut armed for a voice block falls after the first block; nothing more reaches the application, and its
// release ends the call towards the caller as for any closed connection.
TEST(LineBox, CutAfterAVoiceBlockStopsTheVoice) {
    Harness h;
    const int app = h.registerApp(7, 256);
    h.listen(app);
    h.ring();
    acceptCall1(h, app);
    // Only arms the cut; the connection is closed when the next DATA_B3_IND has gone out.
    ASSERT_EQ(h.box.dropApp(app, "DATA_B3_IND"), "");
    const std::size_t mark = h.trace.size();
    // Without the cut, 128 ms would bring four blocks of 256 octets. One block is left, which
    // shows that the voice stops at the cut and not just at the next timer.
    h.timers.advance(128ms);
    EXPECT_EQ(h.messages(app, mark), Lines{"> 1 DATA_B3_IND NCCI=0x00010101 DataLength=256 DataHandle=1"});
    EXPECT_EQ(h.link.dropped, std::vector<int>{app});
    h.timers.advance(256ms);
    EXPECT_EQ(h.messages(app, mark).size(), 1u);
    // Cutting the link does not release the application by itself. The release follows here as a
    // separate step, and only then is the call cleared.
    h.box.releaseApp(app);
    EXPECT_TRUE(h.traceHas("* call 1 cleared by the release of application 1"));
    EXPECT_EQ(h.box.callCount(), 0u);
}

// With a keeper the box collects what the connected application sends and hands it over when the call is
// gone; the trace names what became of it.
TEST(LineBox, WhatTheApplicationSaysIsHandedOverWhenTheCallIsGone) {
    for (const bool keeps : {true, false}) {
        std::vector<std::pair<int, linesim::Bytes>> kept;
        linesim::BoxConfig config;
        // The keeper gets the call number and all the voice, and fills text with the name of what
        // it stored or, when it returns false, with the reason it could not. kept is declared
        // before the Harness so that the captured reference outlives the box.
        config.keepReceived = [&kept, keeps](int call, const linesim::Bytes& voice, std::string& text) {
            kept.emplace_back(call, voice);
            text = keeps ? "kept.wav" : "disk full";
            return keeps;
        };
        Harness h(config);
        const int app = h.registerApp();
        h.listen(app);
        const int call = h.ring();
        acceptCall1(h, app);
        // Two blocks of different length must arrive joined in the order sent: AA 54 and 55 become
        // AA 54 55.
        for (const linesim::Bytes& block : {linesim::Bytes{0xAA, 0x54}, linesim::Bytes{0x55}}) {
            _cmsg req = h.message(commandWord(CAPI_DATA_B3, CAPI_REQ), kNcci1);
            req.DataLength = static_cast<_cword>(block.size());
            linesim::Bytes bytes = linesim::encodeMessage(req);
            bytes.insert(bytes.end(), block.begin(), block.end());
            h.box.handleMessage(app, bytes);
        }
        ASSERT_EQ(h.box.hangup(call), "");
        // B3 is down now, but the application still owes DISCONNECT_RESP, so the call exists and
        // nothing is handed over yet.
        h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
        EXPECT_TRUE(kept.empty()) << "not before the call is gone";
        h.respond(app, CAPI_DISCONNECT, kPlci1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], std::make_pair(call, linesim::Bytes{0xAA, 0x54, 0x55}));
        EXPECT_TRUE(h.traceHas(keeps ? "* call 1 voice from the application: kept.wav"
                                     : "! call 1 voice from the application not kept: disk full"));
        // The line about the voice comes before this one, since the hand-over is part of ending
        // the call.
        EXPECT_EQ(h.trace.back(), "* call 1 gone");
    }
}

namespace {

// What a router's call monitor would hear of the calls.
struct CallLog : linesim::CallObserver {
    void callRinging(int call, const linesim::RingSpec& offer) override {
        // A withheld number is logged as "-", which keeps it apart from an empty one.
        events.push_back("ring " + std::to_string(call) + " from=" + (offer.withheld ? "-" : offer.from) +
                         " to=" + offer.to);
    }
    void callConnected(int call, bool elsewhere) override {
        events.push_back("connected " + std::to_string(call) + (elsewhere ? " elsewhere" : " app"));
    }
    void callEnded(int call) override { events.push_back("ended " + std::to_string(call)); }
    Lines events;
};

} // namespace

// With an observer attached, a call taken by another phone still occupies its number after the
// applications are done with it. Reusing the number earlier would make the observer mix up two
// calls.
TEST(LineBox, CallAnsweredElsewhereKeepsItsNumberUntilTheCallerHangsUp) {
    Harness h;
    CallLog log;
    h.box.observeCalls(&log);
    const int app = h.registerApp();
    h.listen(app);
    ASSERT_EQ(h.ring("0301234", "5551", 16, 0s), 1);
    EXPECT_EQ(h.box.answerElsewhere(1), "");
    EXPECT_EQ(h.messages(app).back(), "> 1 DISCONNECT_IND PLCI=0x00000101 Reason=0x349A")
        << "the applications hear of it as before";
    h.respond(app, CAPI_DISCONNECT, kPlci1);
    // Gone here means that the applications have finished with it; the status further down still
    // lists the call as state=elsewhere.
    EXPECT_TRUE(h.traceHas("* call 1 gone"));
    EXPECT_EQ(h.ring("0301", "5552", 16, 0s), 2) << "the phone still has call 1";
    EXPECT_EQ(h.box.status().back(), "call 1 state=elsewhere from=0301234 to=5551 CIP=16");
    // A call that was already taken elsewhere cannot be taken again, but it can be hung up, and
    // that is what reports its end and frees the number.
    EXPECT_EQ(h.box.answerElsewhere(1), "unknown call 1");
    EXPECT_EQ(h.box.hangup(1), "");
    EXPECT_EQ(h.box.hangup(1), "unknown call 1");
    // The lowest free number is given out: 1 is free again while call 2 is still ringing.
    EXPECT_EQ(h.ring("0302", "5553", 16, 0s), 1);
    EXPECT_EQ(log.events, (Lines{"ring 1 from=0301234 to=5551", "connected 1 elsewhere",
                                 "ring 2 from=0301 to=5552", "ended 1", "ring 1 from=0302 to=5553"}));

    // Without anyone listening the box forgets the call as soon as the phone has it.
    Harness plain;
    ASSERT_EQ(plain.ring("0301234", "5551", 16, 0s), 1);
    EXPECT_EQ(plain.box.answerElsewhere(1), "");
    EXPECT_EQ(plain.ring("0301", "5552", 16, 0s), 1);
}

TEST(LineBox, ObserverHearsEachEndOfACallOnce) {
    enum class End { CallerHangsUp, CallerGivesUp, AppHangsUp, AppReleased, ConnectedCallerHangsUp };
    // Each end runs on a new box, so the expected events are just ring, connected for the calls
    // that were accepted, and one ended.
    for (End end : {End::CallerHangsUp, End::CallerGivesUp, End::AppHangsUp, End::AppReleased,
                    End::ConnectedCallerHangsUp}) {
        Harness h;
        CallLog log;
        h.box.observeCalls(&log);
        const int app = h.registerApp();
        h.listen(app);
        ASSERT_EQ(h.ring("0301234", "5551", 16, 3s), 1);
        Lines expected = {"ring 1 from=0301234 to=5551"};
        if (end == End::CallerHangsUp) {
            EXPECT_EQ(h.box.hangup(1), "");
        } else if (end == End::CallerGivesUp) {
            h.timers.advance(3s);
        } else {
            acceptCall1(h, app);
            expected.push_back("connected 1 app");
            if (end == End::AppHangsUp)
                h.request(app, CAPI_DISCONNECT, kPlci1);
            else if (end == End::AppReleased)
                h.box.releaseApp(app);
            else
                EXPECT_EQ(h.box.hangup(1), "");
        }
        // The application's part of the clearing does not count as a second end.
        h.respond(app, CAPI_DISCONNECT_B3, kNcci1);
        // For a call that was still ringing the B3 answer fits nothing, and after a release the
        // application is unknown. Neither may produce an event.
        h.respond(app, CAPI_DISCONNECT, kPlci1);
        // Runs past the ringing time of 3 s; a ring timer that survived the clearing would show up
        // as a second "ended 1".
        h.timers.advance(10s);
        expected.push_back("ended 1");
        EXPECT_EQ(log.events, expected) << static_cast<int>(end);
    }
}
