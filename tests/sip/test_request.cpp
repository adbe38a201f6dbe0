// How each SIP request is taken, and which numbers and name an INVITE announces: from bytes, through the
// SIP stack's own decoder, as the monitor sees them.
#include "sip/call.h"
#include "sip/request.h"

#include <gtest/gtest.h>

#include <random>

using namespace sip;

namespace {

// Builds a complete request as raw text. Each extra header must end with its own CRLF, since
// Max-Forwards follows directly. A tag in To marks the request as part of an existing dialog; the
// default has none.
std::string Request(const std::string& method, const std::string& extraHeaders,
                    const std::string& from = "\"Erika\" <sip:0301234567@pbx.example>;tag=f1",
                    const std::string& to = "<sip:100@pbx.example>") {
    return method +
           " sip:100@192.0.2.10:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-1\r\n"
           "From: " +
           from + "\r\nTo: " + to +
           "\r\n"
           "Call-ID: abc@pbx\r\n"
           "CSeq: 1 " +
           method + "\r\n" + extraHeaders + "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

// CallerNumber gives either a dialable number or nothing: separators, escapes and parameters are
// removed, while letters, a plus in the middle or too many digits make the result empty instead of
// a cut number.
TEST(SipCallerNumber, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {"0301234567", "0301234567"},
        {"+49301234567", "+49301234567"},
        {"+49 (30) 123-45.67", "+49301234567"},
        {"%2B49301234567", "+49301234567"},
        {"0301234567;npdi", "0301234567"},
        {"anonymous", ""},
        {"Anonymous", ""},
        {"unknown", ""},
        {"alice", ""},
        {"bob2", ""},
        {"", ""},
        {"+", ""},
        {"49+30", ""},
        {"**610", "**610"},
        {"+49301234567890123456789012345678", ""},
    };
    for (const auto& [user, number] : cases) {
        SCOPED_TRACE(user);
        EXPECT_EQ(CallerNumber(user), number);
    }
    EXPECT_EQ(CalledNumber("100"), "100");
    // The called side keeps names, because an extension need not be a number; overlong ones are
    // cut to 80 characters instead of dropped.
    EXPECT_EQ(CalledNumber("ringall"), "ringall");
    EXPECT_EQ(CalledNumber("+49-30-999;user=phone"), "+4930999");
    EXPECT_EQ(CalledNumber(std::string(100, '1')), std::string(80, '1'));
}

// Quotes and backslash escapes are resolved, and control characters become spaces. Each invalid
// byte turns into the replacement character U+FFFD, so two bad bytes give six bytes of valid
// UTF-8.
TEST(SipDisplayName, PlainText) {
    EXPECT_EQ(PlainDisplayName("\"Erika \\\"E.\\\" Mustermann\""), "Erika \"E.\" Mustermann");
    EXPECT_EQ(PlainDisplayName("Erika"), "Erika");
    EXPECT_EQ(PlainDisplayName("\"Jürgen\""), "Jürgen");
    EXPECT_EQ(PlainDisplayName("\"a\x01z\""), "a z");
    EXPECT_EQ(PlainDisplayName("\"\xff\xfe\""), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(PlainDisplayName(std::string(200, 'x')).size(), 80u);
}

// Only a cause of 200 under the protocol SIP counts. The header may list several reasons separated
// by commas, with blanks around the signs; a cause inside the quoted text or under Q.850 must not
// match.
TEST(SipReason, AnsweredElsewhere) {
    EXPECT_TRUE(ReasonSaysAnsweredElsewhere("SIP;cause=200;text=\"Call completed elsewhere\""));
    EXPECT_TRUE(ReasonSaysAnsweredElsewhere("Q.850;cause=16, SIP ; cause = 200"));
    EXPECT_FALSE(ReasonSaysAnsweredElsewhere("SIP;cause=487;text=\"cause=200\""));
    EXPECT_FALSE(ReasonSaysAnsweredElsewhere("Q.850;cause=200"));
    EXPECT_FALSE(ReasonSaysAnsweredElsewhere(""));
}

TEST(SipRequest, KindsOfRequests) {
    struct Case {
        std::string bytes;
        RequestKind kind;
    };
    const Case cases[] = {
        {Request("INVITE", ""), RequestKind::NewCall},
        {Request("INVITE", "", "<sip:1@x>;tag=a", "<sip:100@x>;tag=b"), RequestKind::OutOfDialog},
        {Request("BYE", "", "<sip:1@x>;tag=a", "<sip:100@x>;tag=b"), RequestKind::OutOfDialog},
        {Request("CANCEL", ""), RequestKind::Cancel},
        {Request("ACK", ""), RequestKind::Ack},
        {Request("OPTIONS", ""), RequestKind::Options},
        {Request("MESSAGE", ""), RequestKind::NotAllowed},
        {Request("SUBSCRIBE", ""), RequestKind::NotAllowed},
        {Request("FOO", ""), RequestKind::NotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        const auto parsed = ParseRequest(c.bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->kind, c.kind);
        // Only a new INVITE carries call data; for the other kinds the caller must not read it.
        EXPECT_EQ(parsed->call.has_value(), c.kind == RequestKind::NewCall);
    }
}

// A usable P-Asserted-Identity wins over From, and number and name come from the same header: an
// asserted number without a name gives an empty name, not From's "Erika". Privacy: id empties
// both, and an identity that is neither sip nor tel falls back to From.
TEST(SipRequest, CallerNameAndCalledNumber) {
    struct Case {
        std::string name;
        std::string headers;
        std::string from;
        std::string caller;
        std::string displayName;
    };
    const std::string from = "\"Erika\" <sip:0301234567@pbx.example>;tag=f1";
    const Case cases[] = {
        {"from", "", from, "0301234567", "Erika"},
        {"asserted", "P-Asserted-Identity: \"Max\" <sip:+4989123@pbx.example>\r\n", from, "+4989123", "Max"},
        {"asserted tel", "P-Asserted-Identity: <tel:+49-89-123>\r\n", from, "+4989123", ""},
        {"asserted bare tel", "P-Asserted-Identity: tel:+4989123\r\n", from, "+4989123", ""},
        {"withheld from", "", "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=f1", "", "Anonymous"},
        {"privacy id", "P-Asserted-Identity: <sip:+4989123@pbx.example>\r\nPrivacy: id\r\n", from, "", ""},
        {"unusable asserted", "P-Asserted-Identity: <mailto:x@y>\r\n", from, "0301234567", "Erika"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseRequest(Request("INVITE", c.headers, c.from));
        ASSERT_TRUE(parsed && parsed->call);
        EXPECT_EQ(parsed->call->caller, c.caller);
        EXPECT_EQ(parsed->call->displayName, c.displayName);
        EXPECT_EQ(parsed->call->msn, "100");
        EXPECT_EQ(parsed->call->callId, "abc@pbx");
    }
}

// A CANCEL without a Reason header has to read as not answered elsewhere.
TEST(SipRequest, CancelReason) {
    auto cancel =
        ParseRequest(Request("CANCEL", "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n"));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->answeredElsewhere);
    cancel = ParseRequest(Request("CANCEL", ""));
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(cancel->answeredElsewhere);
}

// First plain non-requests, then 20000 damaged INVITEs. Most of the value lies in ParseRequest
// returning at all; whether a damaged request is still accepted is left open.
TEST(SipRequest, JunkAndMutationsAreSurvived) {
    EXPECT_FALSE(ParseRequest(""));
    EXPECT_FALSE(ParseRequest("SIP/2.0 200 OK\r\n\r\n"));
    EXPECT_FALSE(ParseRequest(std::string(4096, 'A')));
    const std::string base =
        Request("INVITE", "P-Asserted-Identity: \"M\" <sip:+4989@x>\r\nPrivacy: none\r\n");
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(26);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = base;
        // One to eight changes in a row, each working on the result of the one before.
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; ++k) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<char>(random());
                break;
            case 1:
                // Near the end of the text erase simply removes what is left, so the length needs
                // no check.
                bytes.erase(at, 1 + random() % 16);
                break;
            default:
                bytes.insert(at, std::string(1 + random() % 4, static_cast<char>(random())));
                break;
            }
            // Erasing can leave nothing, and the next round's modulo by the size would then divide
            // by zero.
            if (bytes.empty())
                bytes = base;
        }
        const auto parsed = ParseRequest(bytes);
        if (parsed && parsed->call) {
            // Whatever comes through is plain text without line breaks.
            EXPECT_EQ(parsed->call->displayName.find_first_of("\r\n"), std::string::npos);
        }
    }
}
