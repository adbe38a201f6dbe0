#include "stage/clock.h"
#include "stage/datagram.h"
#include "stage/text.h"
#include "support/fixedclock.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace stage;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FixedClock;

namespace {

std::string allBytesFrom(int first) {
    std::string s;
    for (int c = first; c <= 255; ++c)
        s += static_cast<char>(c);
    return s;
}

// The token text of a datagram built at a given moment, without randomness: what MakeToken scrambles.
std::string tokenAt(LocalTime t, const std::string& randomPart = "Ab3") {
    return ScrambleText(randomPart + " " + DateText(t) + " " + TimeText(t));
}

} // namespace

TEST(ScrambleTest, EveryPrintableCodeAtEveryPositionGivesThreeDigits) {
    // Positions repeat with the modulus, so one full cycle covers every position.
    for (int position = 1; position <= ScrambleModulus; ++position) {
        for (int code = 32; code <= 255; ++code) {
            int value = position % ScrambleModulus + code - ScrambleOffset;
            ASSERT_GE(value, 0) << "code " << code << " position " << position;
            ASSERT_LE(value, 999) << "code " << code << " position " << position;
        }
    }
    std::string text;
    for (int position = 0; position < ScrambleModulus; ++position)
        text += allBytesFrom(32);
    std::string scrambled = ScrambleText(text);
    ASSERT_EQ(scrambled.size(), text.size() * 3);
    EXPECT_EQ(scrambled.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(UnscrambleText(scrambled), text);
}

TEST(ScrambleTest, EveryCodeAtEveryPositionGivesTheZeroPaddedGroup) {
    // The group of each character is ZeroPad3 of its value ("0-5", "-21" for the negative ones), for all
    // 256 codes at each of the positions the modulus tells apart.
    std::string text;
    for (int round = 0; round < ScrambleModulus + 1; ++round)
        text += allBytesFrom(0);
    const std::string scrambled = ScrambleText(text);
    ASSERT_EQ(scrambled.size(), text.size() * 3);
    for (std::size_t i = 1; i <= text.size(); ++i) {
        int code = static_cast<unsigned char>(text[i - 1]);
        int value = static_cast<int>(i % ScrambleModulus) + code - ScrambleOffset;
        ASSERT_EQ(scrambled.substr(3 * (i - 1), 3), ZeroPad3(value)) << "code " << code << " position " << i;
    }
}

TEST(ScrambleTest, EmptyAndIncompleteGroups) {
    EXPECT_EQ(ScrambleText(""), "");
    EXPECT_EQ(UnscrambleText(""), "");
    std::string s = ScrambleText("abc");
    EXPECT_EQ(UnscrambleText(s + "1"), "abc");
    EXPECT_EQ(UnscrambleText(s + "12"), "abc");
    EXPECT_EQ(UnscrambleText("12"), "");
}

TEST(ScrambleTest, NegativeGroupsFollowTheReadingRule) {
    // Position 1 adds 1: code c gives c + 1 - offset.
    const int addend = 1 % ScrambleModulus;
    for (int code = 0; code < 32; ++code) {
        std::string one(1, static_cast<char>(code));
        int value = addend + code - ScrambleOffset;
        std::string group = ScrambleText(one);
        EXPECT_EQ(group, ZeroPad3(value));
        char expected = value <= -10 ? static_cast<char>(code)                     // "-dd" reads back exactly
                                     : static_cast<char>(ScrambleOffset - addend); // "0-d" reads as 0
        if (value >= 0)
            expected = static_cast<char>(code);
        EXPECT_EQ(UnscrambleText(group), std::string(1, expected)) << "code " << code;
    }
}

TEST(ScrambleTest, GroupsWithoutDigitsOrWithTrailingJunk) {
    const int addend = 1 % ScrambleModulus;
    auto codeFor = [&](int v) { return static_cast<char>((v - addend + ScrambleOffset) & 0xFF); };
    EXPECT_EQ(UnscrambleText("abc"), std::string(1, codeFor(0)));
    EXPECT_EQ(UnscrambleText("12x"), std::string(1, codeFor(12)));
    EXPECT_EQ(UnscrambleText("-21"), std::string(1, codeFor(-21)));
    EXPECT_EQ(UnscrambleText("$7F"), std::string(1, codeFor(127)));
}

TEST(ClockTextTest, FixedWidthForms) {
    FixedClock clock(MakeLocalTime(2008, 5, 17, 4, 3, 9, 999));
    EXPECT_EQ(DateTimeText(clock.now()), "2008-05-17 04:03:09");
    EXPECT_EQ(DateText(), "2008.05.17");
    EXPECT_EQ(TimeText(), "04:03:09");
    EXPECT_EQ(DateTimeText(MakeLocalTime(999, 1, 2, 23, 59, 59)), "999-01-02 23:59:59");
}

TEST(RandomTextTest, ZeroToFiveAlphanumericsAndAllLengthsOccur) {
    std::set<std::size_t> lengths;
    // Five characters come about once in 4000 draws; 50,000 draws make missing them practically impossible.
    for (int i = 0; i < 50000; ++i) {
        std::string r = RandomText();
        ASSERT_LE(r.size(), 5u);
        for (char c : r)
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << r;
        lengths.insert(r.size());
    }
    EXPECT_EQ(lengths.size(), 6u);
}

TEST(TokenTest, MakeTokenCarriesTheClockAndIsAccepted) {
    FixedClock clock(MakeLocalTime(2026, 12, 15, 9, 30, 0));
    std::string token = MakeToken();
    EXPECT_GE(token.size(), 60u);
    EXPECT_LE(token.size(), 75u);
    std::string plain = UnscrambleText(token);
    EXPECT_EQ(plain.substr(plain.find(' ') + 1), "2026.12.15 09:30:00");
    EXPECT_TRUE(CheckToken(token));
}

struct WindowCase {
    const char* what;
    long long offsetMs; // token time relative to the receiver's clock
    bool accepted;
};

class TokenWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TokenWindowTest, AcceptsExactlyWithinTheTolerance) {
    const WindowCase& c = GetParam();
    LocalTime now = MakeLocalTime(2026, 12, 15, 12, 0, 0, 0);
    std::string token = tokenAt(now + milliseconds(c.offsetMs));
    FixedClock clock(now);
    EXPECT_EQ(CheckToken(token), c.accepted) << c.what;
}

// The tolerance is 899.9424 s and both ends are cut to whole seconds: at 12:00:00.000 the window runs from
// 11:45:00 to 12:14:59 inclusive.
INSTANTIATE_TEST_SUITE_P(Bounds, TokenWindowTest,
                         ::testing::Values(WindowCase{"now", 0, true}, WindowCase{"low end", -900000, true},
                                           WindowCase{"second before low", -901000, false},
                                           WindowCase{"high end", 899000, true},
                                           WindowCase{"second after high", 900000, false},
                                           WindowCase{"15 minutes ahead", 15 * 60 * 1000, false},
                                           WindowCase{"over 15 minutes behind", -(15 * 60 + 1) * 1000, false},
                                           WindowCase{"one hour off (time zone)", 3600 * 1000, false}));

TEST(TokenTest, ComparesCorrectlyAcrossMidnightAndYearEnd) {
    LocalTime before = MakeLocalTime(2026, 12, 31, 23, 59, 30);
    std::string token = tokenAt(before);
    FixedClock clock(MakeLocalTime(2027, 1, 1, 0, 5, 0));
    EXPECT_TRUE(CheckToken(token));
    clock.set(MakeLocalTime(2027, 1, 1, 0, 15, 0));
    EXPECT_FALSE(CheckToken(token));
}

TEST(TokenTest, EmptyRandomPartAndMalformedTokens) {
    LocalTime now = MakeLocalTime(2026, 6, 1, 8, 0, 0);
    FixedClock clock(now);
    EXPECT_TRUE(CheckToken(tokenAt(now, "")));
    // Without a blank the whole text is compared, which never looks like a date.
    EXPECT_FALSE(CheckToken(ScrambleText("2026.06.01 08:00:00")));
    EXPECT_FALSE(CheckToken(""));
    EXPECT_FALSE(CheckToken("not digits at all"));
}

TEST(DatagramTest, RoundTripGivesTheFiveFields) {
    FixedClock clock(MakeLocalTime(2026, 12, 15, 14, 3, 9));
    std::string name = "M\xFCller; \"Hans\" =a\\nb";
    std::string wire = BuildDatagram("4711", "0301234567", "Telefonie", name);
    EXPECT_EQ(wire.find_first_not_of("0123456789"), std::string::npos);
    DatagramReading r = ReadDatagram(wire);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.timestamp, "2026-12-15 14:03:09");
    EXPECT_EQ(r.msn, "4711");
    EXPECT_EQ(r.callerNumber, "0301234567");
    EXPECT_EQ(r.callType, "Telefonie");
    EXPECT_EQ(r.name, name);
}

TEST(DatagramTest, SameDatagramTwiceIsAcceptedTwice) {
    FixedClock clock(MakeLocalTime(2026, 12, 15, 14, 3, 9));
    std::string wire = BuildDatagram("1", "2", "3", "4");
    EXPECT_TRUE(ReadDatagram(wire).accepted);
    EXPECT_TRUE(ReadDatagram(wire).accepted);
}

struct ReadCase {
    const char* what;
    std::string afterToken; // plain text after "<token>;"
    const char* timestamp;
    const char* msn;
    const char* caller;
    const char* callType;
    const char* name;
};

class ReadingRuleTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadingRuleTest, SplitsFieldsByTheReadingRule) {
    const ReadCase& c = GetParam();
    LocalTime now = MakeLocalTime(2026, 12, 15, 10, 0, 0);
    FixedClock clock(now);
    std::string plain = tokenAt(now) + ";" + c.afterToken;
    DatagramReading r = ReadDatagram(ScrambleText(plain));
    ASSERT_TRUE(r.accepted) << c.what;
    EXPECT_EQ(r.timestamp, c.timestamp) << c.what;
    EXPECT_EQ(r.msn, c.msn) << c.what;
    EXPECT_EQ(r.callerNumber, c.caller) << c.what;
    EXPECT_EQ(r.callType, c.callType) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadingRuleTest,
    ::testing::Values(ReadCase{"complete", "ts;1;2;Telefonie;Name", "ts", "1", "2", "Telefonie", "Name"},
                      ReadCase{"name with separators", "ts;1;2;3;a;b;c", "ts", "1", "2", "3", "a;b;c"},
                      ReadCase{"four separators only", "ts;1;2;rest", "ts", "1", "2", "", "rest"},
                      ReadCase{"nothing after the token", "", "", "", "", "", ""},
                      ReadCase{"no separator at all", "lonely", "", "", "", "", "lonely"},
                      ReadCase{"empty fields", ";;;;", "", "", "", "", ""}));

TEST(DatagramTest, StaleOrBrokenDatagramsAreDiscardedWithoutFields) {
    LocalTime now = MakeLocalTime(2026, 12, 15, 10, 0, 0);
    std::string stale;
    {
        FixedClock serverClock(now - std::chrono::minutes(20));
        stale = BuildDatagram("1", "2", "3", "Name");
    }
    FixedClock clock(now);
    for (const std::string& bytes :
         {stale, std::string(), std::string("garbage;;;"), std::string(5000, '\0')}) {
        DatagramReading r = ReadDatagram(bytes);
        EXPECT_FALSE(r.accepted);
        EXPECT_TRUE(r.msn.empty() && r.name.empty() && r.timestamp.empty());
    }
}

TEST(DatagramTest, AnyBytesGiveAVerdict) {
    std::mt19937 generator(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 400);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(static_cast<std::size_t>(length(generator)), '\0');
        for (char& c : bytes)
            c = static_cast<char>(byte(generator));
        DatagramReading r = ReadDatagram(bytes);
        EXPECT_FALSE(r.accepted);
    }
}
