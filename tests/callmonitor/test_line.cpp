// The router's call monitor lines: what becomes an event, what is ignored and why, and how the byte stream
// is cut into lines.
#include "callmonitor/line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace callmonitor;
using namespace std::string_literals;

namespace {

struct Expected {
    std::string name;
    std::string line;
    bool event;
    EventKind kind = EventKind::Ring;
    // time, connectionId, caller, msn, extension, number, line, duration
    std::vector<std::string> fields = {};
    std::string reasonContains = {};
};

std::vector<std::string> FieldsOf(const CallEvent& e) {
    return {e.time, e.connectionId, e.caller, e.msn, e.extension, e.number, e.line, e.duration};
}

const std::string T = "15.12.26 08:00:00";

std::vector<Expected> Table() {
    return {
        {"Ring",
         T + ";RING;0;0301234567;4711;SIP0;",
         true,
         EventKind::Ring,
         {T, "0", "0301234567", "4711", "", "", "SIP0", ""}},
        {"Call",
         T + ";CALL;1;12;4711;0301234567;SIP0;",
         true,
         EventKind::Call,
         {T, "1", "", "4711", "12", "0301234567", "SIP0", ""}},
        {"Connect",
         T + ";CONNECT;0;12;0301234567;",
         true,
         EventKind::Connect,
         {T, "0", "", "", "12", "0301234567", "", ""}},
        {"Disconnect",
         T + ";DISCONNECT;0;23;",
         true,
         EventKind::Disconnect,
         {T, "0", "", "", "", "", "", "23"}},
        {"WithheldCaller",
         T + ";RING;3;;4711;POTS;",
         true,
         EventKind::Ring,
         {T, "3", "", "4711", "", "", "POTS", ""}},
        {"AnyLineWord",
         T + ";RING;3;0301234567;4711;Mobilfunk 2;",
         true,
         EventKind::Ring,
         {T, "3", "0301234567", "4711", "", "", "Mobilfunk 2", ""}},
        {"LastFieldWithoutSemicolon",
         T + ";DISCONNECT;0;23",
         true,
         EventKind::Disconnect,
         {T, "0", "", "", "", "", "", "23"}},
        {"ExtraFieldsIgnored",
         T + ";RING;0;0301234567;4711;SIP0;neu;mehr;",
         true,
         EventKind::Ring,
         {T, "0", "0301234567", "4711", "", "", "SIP0", ""}},
        {"ExtraFieldsOnDisconnect",
         T + ";DISCONNECT;0;23;7;",
         true,
         EventKind::Disconnect,
         {T, "0", "", "", "", "", "", "23"}},
        {"Utf8Kept",
         T + ";RING;0;0301234567;4711;Büro;",
         true,
         EventKind::Ring,
         {T, "0", "0301234567", "4711", "", "", "Büro", ""}},

        {"Empty", "", false, {}, {}, "leer"},
        {"RingMissingLine", T + ";RING;0;0301234567;4711;", false, {}, {}, "zu wenige Felder für RING"},
        {"CallMissingLine", T + ";CALL;1;12;4711;0301234567;", false, {}, {}, "zu wenige Felder für CALL"},
        {"ConnectMissingNumber", T + ";CONNECT;0;12", false, {}, {}, "zu wenige Felder für CONNECT"},
        {"DisconnectMissingDuration", T + ";DISCONNECT;0;", false, {}, {}, "zu wenige Felder für DISCONNECT"},
        {"NoConnectionId", T + ";DISCONNECT;;23;", false, {}, {}, "Verbindungsnummer"},
        {"UnknownWord", T + ";HANGUP;0;23;", false, {}, {}, "unbekanntes Ereignis"},
        {"LowerCaseWord", T + ";ring;0;0301234567;4711;SIP0;", false, {}, {}, "unbekanntes Ereignis"},
        {"OnlyTime", T, false, {}, {}, "Ereignis fehlt"},
        {"Nul", T + ";RING;0;030\0"s + "1234567;4711;SIP0;", false, {}, {}, "Steuerzeichen"},
        {"InnerCarriageReturn", T + ";RING;0;030\r1234567;4711;SIP0;", false, {}, {}, "Steuerzeichen"},
        {"Tab", T + ";RING;0;030\t1234567;4711;SIP0;", false, {}, {}, "Steuerzeichen"},
        {"BadUtf8", T + ";RING;0;0301234567;4711;B\xFCro;", false, {}, {}, "UTF-8"},
        {"BinaryJunk", "\x89PNG\x01\x02\xff\xfe;RING;;;", false, {}, {}, "Steuerzeichen"},
        {"HighBytesOnly", "\xC3\xA4\xC3\xB6\xC3\xBC;RING;0;1;2;3;", false, {}, {}, "Datum"},
        {"DateWithLetters", "15.12.2a 08:00:00;RING;0;0301234567;4711;SIP0;", false, {}, {}, "Datum"},
        {"DateFourDigitYear", "15.12.2026 08:00:00;RING;0;0301234567;4711;SIP0;", false, {}, {}, "Datum"},
        {"DateWithoutSeconds", "15.12.26 08:00;RING;0;0301234567;4711;SIP0;", false, {}, {}, "Datum"},
        {"DateSlashes", "15/12/26 08:00:00;RING;0;0301234567;4711;SIP0;", false, {}, {}, "Datum"},
        {"NoDate", "RING;0;0301234567;4711;SIP0;", false, {}, {}, "Datum"},
        {"TooLong", T + ";RING;0;" + std::string(5000, '1') + ";4711;SIP0;", false, {}, {}, "4096"},
    };
}

class ParseLineTable : public ::testing::TestWithParam<Expected> {};

TEST_P(ParseLineTable, EventOrReason) {
    const Expected& x = GetParam();
    const ParsedLine parsed = ParseLine(x.line);
    if (x.event) {
        ASSERT_TRUE(parsed.event.has_value()) << parsed.ignoredBecause;
        EXPECT_TRUE(parsed.ignoredBecause.empty());
        EXPECT_EQ(parsed.event->kind, x.kind);
        EXPECT_EQ(FieldsOf(*parsed.event), x.fields);
    } else {
        EXPECT_FALSE(parsed.event.has_value());
        EXPECT_NE(parsed.ignoredBecause.find(x.reasonContains), std::string::npos) << parsed.ignoredBecause;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseLineTable, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Expected>& p) { return p.param.name; });

// ---- dates and times that exist ----

struct TimeCase {
    const char* time;
    bool exists;
};

void PrintTo(const TimeCase& c, std::ostream* out) {
    *out << c.time;
}

class RouterTimeTable : public ::testing::TestWithParam<TimeCase> {};

// Digits in every place are not enough: a RING at a moment that does not exist is no call.
TEST_P(RouterTimeTable, RingAtThatMomentIsAnEventOnlyWhenTheMomentExists) {
    const TimeCase& c = GetParam();
    const ParsedLine parsed = ParseLine(std::string(c.time) + ";RING;0;0301234567;4711;SIP0;");
    EXPECT_EQ(parsed.event.has_value(), c.exists) << parsed.ignoredBecause;
    if (!c.exists) {
        EXPECT_EQ(parsed.ignoredBecause, "Datum oder Uhrzeit gibt es nicht");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RouterTimeTable,
    ::testing::Values(TimeCase{"01.01.00 00:00:00", true}, TimeCase{"31.12.99 23:59:59", true},
                      TimeCase{"29.02.24 12:00:00", true},  // leap year
                      TimeCase{"29.02.00 12:00:00", true},  // 2000 was one
                      TimeCase{"29.02.25 12:00:00", false}, // not a leap year
                      TimeCase{"28.02.25 12:00:00", true}, TimeCase{"30.02.24 12:00:00", false},
                      TimeCase{"31.01.26 08:00:00", true}, TimeCase{"31.04.26 08:00:00", false},
                      TimeCase{"30.04.26 08:00:00", true}, TimeCase{"31.06.26 08:00:00", false},
                      TimeCase{"31.09.26 08:00:00", false}, TimeCase{"31.11.26 08:00:00", false},
                      TimeCase{"00.01.26 08:00:00", false}, TimeCase{"32.01.26 08:00:00", false},
                      TimeCase{"15.00.26 08:00:00", false}, TimeCase{"15.13.26 08:00:00", false},
                      TimeCase{"15.12.26 24:00:00", false}, TimeCase{"15.12.26 23:60:00", false},
                      TimeCase{"15.12.26 23:59:60", false}, TimeCase{"99.99.99 99:99:99", false}));

// ---- a RING repeated while the call still rings ----

CallEvent Event(EventKind kind, const std::string& id) {
    CallEvent e{};
    e.kind = kind;
    e.connectionId = id;
    return e;
}

TEST(RingingCalls, ARingIsNewOnceUntilItsDisconnect) {
    struct Step {
        EventKind kind;
        const char* id;
        bool admitted;
    };
    const Step steps[] = {
        {EventKind::Ring, "0", true},       {EventKind::Ring, "0", false},
        {EventKind::Ring, "0", false},      {EventKind::Ring, "1", true}, // another call rings beside it
        {EventKind::Ring, "1", false},      {EventKind::Connect, "0", true},
        {EventKind::Ring, "0", false},      {EventKind::Disconnect, "0", true},
        {EventKind::Ring, "0", true},       {EventKind::Ring, "1", false}, // call 1 still rings
        {EventKind::Disconnect, "2", true}, {EventKind::Call, "2", true},
        {EventKind::Disconnect, "1", true}, {EventKind::Ring, "1", true},
    };
    RingingCalls ringing;
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(ringing.Admit(Event(steps[i].kind, steps[i].id)), steps[i].admitted) << "step " << i;
    // A new connection: what rang before is forgotten.
    ringing.Reset();
    EXPECT_TRUE(ringing.Admit(Event(EventKind::Ring, "0")));
    EXPECT_TRUE(ringing.Admit(Event(EventKind::Ring, "1")));
}

TEST(RingingCalls, RingsThatNeverEndAreForgottenOldestFirst) {
    RingingCalls ringing;
    for (std::size_t i = 0; i <= RingingCalls::MaxCalls; ++i)
        ASSERT_TRUE(ringing.Admit(Event(EventKind::Ring, std::to_string(i))));
    EXPECT_TRUE(ringing.Admit(Event(EventKind::Ring, "0"))) << "the oldest made room";
    EXPECT_FALSE(ringing.Admit(Event(EventKind::Ring, std::to_string(RingingCalls::MaxCalls))));
}

TEST(CallOutcomes, ConnectMeansAnsweredDisconnectAloneMeansMissed) {
    using namespace std::chrono_literals;
    const CallOutcomes::Clock::time_point t0{};
    struct Step {
        EventKind kind;
        const char* id;
        std::chrono::milliseconds at;
        int ended; // -1: nothing, 0: missed, 1: answered
        std::chrono::milliseconds rang;
    };
    const Step steps[] = {
        {EventKind::Ring, "0", 0ms, -1, 0ms},
        {EventKind::Ring, "1", 500ms, -1, 0ms},
        {EventKind::Ring, "0", 1000ms, -1, 0ms},         // the same call again: keeps its start
        {EventKind::Connect, "0", 3000ms, 1, 3000ms},    // answered by a telephone of the router
        {EventKind::Disconnect, "0", 60000ms, -1, 0ms},  // the talk's end is no second end of the ringing
        {EventKind::Disconnect, "1", 8500ms, 0, 8000ms}, // rang out
        {EventKind::Disconnect, "7", 9000ms, -1, 0ms},   // never rang here
        {EventKind::Call, "2", 9000ms, -1, 0ms},         // outgoing calls are not followed
        {EventKind::Connect, "2", 9500ms, -1, 0ms},
        {EventKind::Disconnect, "2", 9900ms, -1, 0ms},
    };
    CallOutcomes outcomes;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        CallEvent event = Event(steps[i].kind, steps[i].id);
        event.caller = "030123";
        event.msn = "4711";
        const auto ended = outcomes.Track(event, t0 + steps[i].at);
        ASSERT_EQ(ended.has_value(), steps[i].ended >= 0) << "step " << i;
        if (ended) {
            EXPECT_EQ(ended->answered, steps[i].ended == 1) << "step " << i;
            EXPECT_EQ(ended->rang, steps[i].rang) << "step " << i;
            EXPECT_EQ(ended->caller, "030123");
            EXPECT_EQ(ended->msn, "4711");
        }
    }
    // A new connection forgets what rang: its end was never seen.
    outcomes.Track(Event(EventKind::Ring, "5"), t0);
    outcomes.Reset();
    EXPECT_FALSE(outcomes.Track(Event(EventKind::Disconnect, "5"), t0 + 1s));
    // Rings that never end are forgotten oldest first.
    for (std::size_t i = 0; i <= CallOutcomes::MaxCalls; ++i)
        outcomes.Track(Event(EventKind::Ring, std::to_string(i)), t0);
    EXPECT_FALSE(outcomes.Track(Event(EventKind::Disconnect, "0"), t0 + 1s));
    EXPECT_TRUE(outcomes.Track(Event(EventKind::Disconnect, "1"), t0 + 1s));
}

TEST(QuoteForLog, ShowsOnlyPrintableAsciiAndCutsLongLines) {
    EXPECT_EQ(QuoteForLog("ab\0c\xC3\xA4\x7F"s), "ab?c???");
    const std::string quoted = QuoteForLog(std::string(100, 'x'));
    EXPECT_EQ(quoted, std::string(60, 'x') + "…");
    EXPECT_EQ(QuoteForLog(std::string(60, 'y')), std::string(60, 'y'));
}

// ---- LineAssembler ----

struct Collected {
    std::vector<std::string> lines;
    int overlong = 0;
};

void FeedAll(LineAssembler& a, Collected& c, std::string_view bytes) {
    a.Feed(
        bytes, [&](std::string_view line) { c.lines.emplace_back(line); }, [&] { ++c.overlong; });
}

TEST(LineAssembler, JoinsLinesFedByteByByteAndStripsCrLf) {
    const std::string stream = "eins;\r\nzwei;\n\ndrei";
    LineAssembler a;
    Collected c;
    for (char ch : stream)
        FeedAll(a, c, std::string_view(&ch, 1));
    EXPECT_EQ(c.lines, (std::vector<std::string>{"eins;", "zwei;", ""}));
    FeedAll(a, c, "\r\n");
    EXPECT_EQ(c.lines.back(), "drei");
    EXPECT_EQ(c.overlong, 0);
}

TEST(LineAssembler, SeveralLinesInOneFeed) {
    LineAssembler a;
    Collected c;
    FeedAll(a, c, "a\nb\r\nc");
    FeedAll(a, c, "d\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"a", "b", "cd"}));
}

TEST(LineAssembler, LineOfExactlyMaxLengthIsKeptWithOrWithoutCr) {
    const std::string longest(LineAssembler::MaxLineLength, 'x');
    LineAssembler a;
    Collected c;
    FeedAll(a, c, longest + "\r\n" + longest + "\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{longest, longest}));
    EXPECT_EQ(c.overlong, 0);
}

TEST(LineAssembler, OverlongLineDroppedWholeAndNextLineStillRead) {
    LineAssembler a;
    Collected c;
    FeedAll(a, c, std::string(LineAssembler::MaxLineLength + 1, 'x') + "\nnext\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"next"}));
    EXPECT_EQ(c.overlong, 1);
    // One over the limit followed by CR is still too long.
    FeedAll(a, c, std::string(LineAssembler::MaxLineLength + 1, 'y') + "\r\nafter\r\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"next", "after"}));
    EXPECT_EQ(c.overlong, 2);
}

TEST(LineAssembler, OverlongLineSpanningManyFeedsReportedOnceAndItsTailNeverBecomesALine) {
    LineAssembler a;
    Collected c;
    FeedAll(a, c, "before\n");
    // 40 KiB without LF in 1000-byte pieces, the tail of which looks like a call.
    for (int i = 0; i < 40; ++i)
        FeedAll(a, c, std::string(1000, 'z'));
    FeedAll(a, c, "15.12.26 08:00:00;RING;0;1;2;SIP0;");
    FeedAll(a, c, "\nafter\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(c.overlong, 1);
}

TEST(LineAssembler, ResetForgetsPartialLine) {
    LineAssembler a;
    Collected c;
    FeedAll(a, c, "half of a li");
    a.Reset();
    FeedAll(a, c, "whole\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"whole"}));
}

} // namespace
