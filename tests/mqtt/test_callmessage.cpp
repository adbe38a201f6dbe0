// The JSON that leaves the server for every call, its reading on a client, and Home Assistant's discovery
// message: each parsed back with an independent reader.
#include "mqtt/callmessage.h"
#include "stage/codepage.h"
#include "stage/version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace mqtt;
using Json = nlohmann::json;

namespace {

// Text fields hold Windows-1252 bytes, as the converter expects them. The datagram is the part a
// client reads back, so tests that change other fields can still check that it came through whole.
CallInfo SampleCall() {
    CallInfo call;
    call.time = "2026-12-15T08:00:00+01:00";
    call.msn = "4711";
    call.caller = "0301234567";
    // A hex escape takes in as many hex digits as follow it. Written in one piece, "\x93Chef"
    // would swallow the C as a third digit, so the literal is split there.
    call.name = "M\xFC"
                "ller \x80 \x93"
                "Chef\x94"; // Windows-1252: ü, €, “ ”
    call.type = "Telefon";
    call.source = "capi";
    call.datagram = "123456789012";
    return call;
}

} // namespace

TEST(CallJson, CarriesEveryFieldAsValidUtf8) {
    const std::string text = CallJson(SampleCall());
    const Json json = Json::parse(text); // throws on invalid UTF-8
    ASSERT_TRUE(json.is_object());
    // Seven fields of CallInfo plus event_type. A field added to the JSON fails here until the
    // test checks it too.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(json.at("event_type"), "incoming_call");
    EXPECT_EQ(json.at("time"), "2026-12-15T08:00:00+01:00");
    EXPECT_EQ(json.at("msn"), "4711");
    EXPECT_EQ(json.at("caller"), "0301234567");
    EXPECT_EQ(json.at("name"), "Müller € “Chef”");
    EXPECT_EQ(json.at("type"), "Telefon");
    EXPECT_EQ(json.at("source"), "capi");
    EXPECT_EQ(json.at("datagram"), "123456789012");
    // Its own datagram comes back out on the client.
    EXPECT_EQ(DatagramFromJson(text), "123456789012");
}

TEST(CallEndedJson, CarriesTheOutcomeAndIsNoCallForAClient) {
    CallEndInfo end;
    end.time = "2026-12-15T08:00:12+01:00";
    end.msn = "4711";
    end.caller = "M\xFC\"ller"; // Windows-1252, with a quote that must stay inside the field
    end.name = "Erika M\xFCller";
    end.outcome = "answered_elsewhere";
    end.duration = 12;
    end.source = "sip";
    const std::string text = CallEndedJson(end);
    const Json json = Json::parse(text);
    EXPECT_EQ(json.at("event_type"), "call_ended");
    EXPECT_EQ(json.at("outcome"), "answered_elsewhere");
    EXPECT_EQ(json.at("caller"), "Mü\"ller");
    EXPECT_EQ(json.at("name"), "Erika Müller");
    EXPECT_EQ(json.at("msn"), "4711");
    EXPECT_EQ(json.at("duration"), 12);
    EXPECT_EQ(json.at("time"), "2026-12-15T08:00:12+01:00");
    EXPECT_EQ(json.at("source"), "sip");
    EXPECT_EQ(json.size(), 8u);
    // A client reading the same topic takes no datagram (and so no second call) from it.
    EXPECT_EQ(DatagramFromJson(text), std::nullopt);
}

// Without escaping, the quote after \x01 would end the name, and the rest would become a datagram
// key of its own with the value 666.
TEST(CallJson, QuotesAndControlCharactersStayInsideTheirField) {
    CallInfo call = SampleCall();
    call.name = "a\"b\\c\n\x01\",\"datagram\":\"666";
    call.source = "te\xC3"; // a broken UTF-8 sequence where ASCII is expected
    const Json json = Json::parse(CallJson(call));
    EXPECT_EQ(json.at("name"), "a\"b\\c\n\x01\",\"datagram\":\"666");
    EXPECT_EQ(json.at("datagram"), "123456789012");
    // The lone lead byte C3 becomes U+FFFD, which is EF BF BD. So source is read as UTF-8, unlike
    // name: from Windows-1252 the same byte would have become a valid letter.
    EXPECT_EQ(json.at("source"), "te\xEF\xBF\xBD");
}

TEST(CallJson, EveryByteOfTheCodePageGivesValidUtf8) {
    std::string all;
    // The counter is an int because an unsigned char could not reach 256, and the loop would not
    // end.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    // parse() throws on invalid UTF-8.
    Json json;
    // The braces fill CallInfo in member order: an empty time, four fields with all 255 bytes,
    // then source and datagram. A member inserted in between would shift the values.
    EXPECT_NO_THROW(json = Json::parse(CallJson({"", all, all, all, all, "capi", "1"})));
    for (const char* field : {"msn", "caller", "name", "type"})
        EXPECT_EQ(json.at(field).get<std::string>(), stage::Cp1252ToUtf8(all)) << field;
}

// A payload counts only as a whole, valid JSON object with event_type incoming_call and a datagram
// string of 1 to MaxDatagramLength ASCII digits. The case with 4 MiB of leading spaces is valid
// JSON, so its length alone gets it refused.
TEST(DatagramFromJson, TakesOnlyCallMessagesWithADigitDatagram) {
    // Forty thousand brackets: a reader that recursed once per level would use up stack here. The
    // outcome is nullopt because the top level is an array.
    const std::string nested = std::string(20000, '[') + std::string(20000, ']');
    // The same depth inside a field that nobody asks for. It must neither crash the reader nor
    // hide the datagram, so "12" is expected.
    const std::string deep =
        "{\"event_type\":\"incoming_call\",\"datagram\":\"12\",\"x\":" + std::string(30000, '[') +
        std::string(30000, ']') + "}";
    struct Case {
        std::string payload;
        std::optional<std::string> datagram;
    } cases[] = {
        {R"({"event_type":"incoming_call","datagram":"0123456789"})", "0123456789"},
        {R"({"datagram":"42","event_type":"incoming_call","time":"x","extra":{"a":[1,2]}})", "42"},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"42", std::nullopt},
        {R"("0123")", std::nullopt},
        {R"([{"event_type":"incoming_call","datagram":"1"}])", std::nullopt},
        {R"({"event_type":"outgoing_call","datagram":"1"})", std::nullopt},
        {R"({"datagram":"1"})", std::nullopt},
        {R"({"event_type":1,"datagram":"1"})", std::nullopt},
        {R"({"event_type":"incoming_call"})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":1234})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":""})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"12a4"})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"12 4"})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"-124"})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"١٢"})", std::nullopt}, // Arabic-Indic digits
        {R"({"event_type":"incoming_call","datagram":["1"]})", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"1"} trailing)", std::nullopt},
        {R"({"event_type":"incoming_call","datagram":"1")", std::nullopt},
        {"{\"event_type\":\"incoming_call\",\"datagram\":\"1\xFF\"}", std::nullopt},
        {"{\"event_type\":\"incoming_call\",\"datagram\":\"" + std::string(MaxDatagramLength, '7') + "\"}",
         std::string(MaxDatagramLength, '7')},
        {"{\"event_type\":\"incoming_call\",\"datagram\":\"" + std::string(MaxDatagramLength + 1, '7') +
             "\"}",
         std::nullopt},
        {std::string(4 * 1024 * 1024, ' ') + R"({"event_type":"incoming_call","datagram":"1"})",
         std::nullopt},
        {nested, std::nullopt},
        {deep, "12"},
    };
    // Payloads run to megabytes, so a failure prints the first 80 bytes.
    for (const Case& c : cases)
        EXPECT_EQ(DatagramFromJson(c.payload), c.datagram) << c.payload.substr(0, 80);
}

// TZ belongs to the whole process, and tzset must follow each change for the C library to take it
// up. The last lines remove TZ again for the tests that run later.
TEST(IsoTime, LocalTimeWithNumericOffset) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // This instant is 07:00 UTC: one hour ahead gives 08:00 in Berlin, and three and a half hours
    // behind gives 03:30 in St. John's below.
    EXPECT_EQ(IsoTime(1797318000), "2026-12-15T08:00:00+01:00"); // winter
    EXPECT_EQ(IsoTime(1782540000), "2026-06-27T08:00:00+02:00"); // summer
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    // A negative offset with minutes: the sign stands once in front, and hours and minutes follow
    // as positive numbers.
    EXPECT_EQ(IsoTime(1797318000), "2026-12-15T03:30:00-03:30");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00+00:00");
    // "dddd-dd-ddTdd:dd:dd+dd:dd"
    const std::string now = IsoTimeNow();
    const std::string shape = "0000-00-00T00:00:00+00:00";
    // An ASSERT, because the loop below indexes now by the length of shape.
    ASSERT_EQ(now.size(), shape.size()) << now;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // In shape a 0 stands for any digit and a + for either sign; the other characters must
        // match exactly.
        if (shape[i] == '0')
            EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
        else if (shape[i] == '+')
            EXPECT_TRUE(now[i] == '+' || now[i] == '-') << now;
        else
            EXPECT_EQ(now[i], shape[i]) << now;
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Topics, NamesAreSanitizedAndPrefixesChecked) {
    // Each byte outside the permitted set becomes one underscore, so the two UTF-8 bytes of ü give
    // two. The space, slash, plus and hash give one each, and capitals become small.
    EXPECT_EQ(SanitizedTopicName("Büro 1/+#"), "b__ro_1___");
    EXPECT_EQ(SanitizedTopicName("Server_A-2"), "server_a-2");
    // The explicit length keeps the zero byte in the string; a plain literal would end at it.
    EXPECT_EQ(SanitizedTopicName(std::string("a\0b", 3)), "a_b");
    // An empty name would leave an empty topic level, so a fixed name takes its place.
    EXPECT_EQ(SanitizedTopicName(""), "ringcast");
    EXPECT_EQ(CallTopic("ringcast", "Büro"), "ringcast/b__ro/call");
    EXPECT_EQ(StatusTopic("haus/ringcast", "x"), "haus/ringcast/x/status");
    EXPECT_EQ(DiscoveryTopic("Ringcast Büro"), "homeassistant/event/ringcast_b__ro/config");

    // Unlike a name, a prefix is used as it stands: slashes between levels and valid UTF-8 are
    // accepted.
    for (const char* good : {"ringcast", "haus/ringcast", "a-b_c", "büro"})
        EXPECT_TRUE(ValidTopicPrefix(good)) << good;
    // Wildcards, zero and control bytes, empty levels, a lone FC that is not UTF-8, and a text too
    // long for a topic are all refused.
    for (std::string badPrefix :
         {std::string(""), std::string("ring+cast"), std::string("ring#"), std::string("a\0b", 3),
          std::string("/a"), std::string("a/"), std::string("a//b"), std::string("b\xFCro"),
          std::string("a\x01"), std::string(40000, 'a')})
        EXPECT_FALSE(ValidTopicPrefix(badPrefix)) << badPrefix;
}

TEST(Discovery, EventEntityWithAvailabilityAndDevice) {
    const Json json = Json::parse(DiscoveryConfigJson("ringcast", "Büro", "Ringcast Büro"));
    // Home Assistant reports an entity named like its device as a configuration problem.
    EXPECT_EQ(json.at("name"), "Anruf");
    EXPECT_EQ(json.at("unique_id"), "ringcast_b__ro");
    EXPECT_EQ(json.at("state_topic"), "ringcast/b__ro/call");
    EXPECT_EQ(json.at("json_attributes_topic"), "ringcast/b__ro/call");
    EXPECT_EQ(json.at("event_types"), Json::array({"incoming_call", "call_ended"}));
    EXPECT_EQ(json.at("availability_topic"), "ringcast/b__ro/status");
    EXPECT_EQ(json.at("payload_available"), "online");
    EXPECT_EQ(json.at("payload_not_available"), "offline");
    const Json& device = json.at("device");
    EXPECT_EQ(device.at("identifiers"), Json::array({"ringcast_b__ro"}));
    EXPECT_EQ(device.at("name"), "Büro");
    EXPECT_EQ(device.at("manufacturer"), "Ringcast");
    EXPECT_EQ(device.at("model"), "Ringcast Server");
    EXPECT_EQ(device.at("sw_version"), RINGCAST_VERSION);
    EXPECT_EQ(json.size(), 9u);
}
