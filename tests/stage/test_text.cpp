#include "stage/text.h"

#include <gtest/gtest.h>

#include <climits>

using namespace stage;

struct IntCase {
    std::string text;
    std::int32_t value;
    bool valid;
};

class TextToIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(TextToIntTest, ReadsValueAndValidity) {
    const IntCase& c = GetParam();
    IntParse r = TextToInt(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.valid, c.valid) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TextToIntTest,
    ::testing::Values(IntCase{"0", 0, true}, IntCase{"2727", 2727, true}, IntCase{"  42", 42, true},
                      IntCase{"-21", -21, true}, IntCase{"+7", 7, true}, IntCase{"$1F", 31, true},
                      IntCase{"x1f", 31, true}, IntCase{"X10", 16, true}, IntCase{"0x1F", 31, true},
                      IntCase{"0XfF", 255, true}, IntCase{"0-5", 0, false}, IntCase{"12a", 12, false},
                      IntCase{"-12a", 12, false}, IntCase{"", 0, false}, IntCase{"   ", 0, false},
                      IntCase{"-", 0, false}, IntCase{"abc", 0, false}, IntCase{"42 ", 42, false},
                      IntCase{"2147483647", INT32_MAX, true}, IntCase{"-2147483648", INT32_MIN, true},
                      IntCase{"2147483648", 214748364, false}, IntCase{"$FFFFFFFF", -1, true},
                      IntCase{"$100000000", 0x10000000, false},
                      IntCase{std::string("1\0"
                                          "2",
                                          3),
                              1, false}));

TEST(ZeroPad3Test, PadsToThreeCharacters) {
    EXPECT_EQ(ZeroPad3(0), "000");
    EXPECT_EQ(ZeroPad3(7), "007");
    EXPECT_EQ(ZeroPad3(42), "042");
    EXPECT_EQ(ZeroPad3(999), "999");
    EXPECT_EQ(ZeroPad3(1234), "1234");
    EXPECT_EQ(ZeroPad3(-5), "0-5");
    EXPECT_EQ(ZeroPad3(-21), "-21");
    EXPECT_EQ(ZeroPad3(-100), "-100");
}

TEST(SmallHelpersTest, IntAndBoolTexts) {
    EXPECT_EQ(IntToText(-8), "-8");
    EXPECT_EQ(IntToText(0), "0");
    EXPECT_EQ(IntToText(1234567), "1234567");
    EXPECT_EQ(BoolText(true), "1");
    EXPECT_EQ(BoolText(false), "0");
}

TEST(SmallHelpersTest, SecondsTextWithADecimalComma) {
    using std::chrono::milliseconds;
    EXPECT_EQ(stage::SecondsText(milliseconds(2000)), "2");
    EXPECT_EQ(stage::SecondsText(milliseconds(50)), "0,05");
    EXPECT_EQ(stage::SecondsText(milliseconds(1500)), "1,5");
    EXPECT_EQ(stage::SecondsText(milliseconds(60001)), "60,001");
}

TEST(SmallHelpersTest, TrimSpacesRemovesBlanksOnly) {
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(TrimSpaces("    "), "");
    EXPECT_EQ(TrimSpaces(""), "");
    EXPECT_EQ(TrimSpaces("\tx\t"), "\tx\t");
    EXPECT_EQ(TrimSpaces(" x\r"), "x\r");
}

TEST(SmallHelpersTest, FindLastGivesOneBasedPositionFromTheEnd) {
    EXPECT_EQ(FindLast(".", "/opt/a.b/prog.exe"), 14u);
    EXPECT_EQ(FindLast("ab", "abab"), 3u);
    EXPECT_EQ(FindLast("x", "abc"), 0u);
    EXPECT_EQ(FindLast("abcd", "abc"), 0u);
    EXPECT_EQ(FindLast("abc", "abc"), 1u);
    EXPECT_EQ(FindLast("a", ""), 0u);
}
