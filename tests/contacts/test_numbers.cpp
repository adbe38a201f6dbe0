// Numbers as people keep them in their contacts, split into the phone book's three parts.
#include "contacts/numbers.h"

#include <gtest/gtest.h>

namespace {

using contacts::NumberParts;
using contacts::SplitNumber;

struct Case {
    const char* text;
    int home;
    const char* country; // nullptr: not readable
    const char* area;
    const char* subscriber;
};

TEST(SplitNumber, WrittenFormsGiveTheSameParts) {
    const Case cases[] = {
        // One Berlin number in the ways people write it.
        {"+49 30 1234567", 49, "49", "30", "1234567"},
        {"030 / 123 45-67", 49, "49", "30", "1234567"},
        {"030/1234567", 49, "49", "30", "1234567"},
        {"0049301234567", 49, "49", "30", "1234567"},
        {"+49 (0)30 1234567", 49, "49", "30", "1234567"},
        {"+49-30-1234567", 49, "49", "30", "1234567"},
        {"(030) 123 45 67", 49, "49", "30", "1234567"},
        {"030 1234567 Durchwahl 12", 49, nullptr, nullptr, nullptr},
        {"030 1234567 ext. 12", 49, "49", "30", "1234567"},
        // Mobile numbers: the network's prefix is the area code.
        {"0177 1234567", 49, "49", "177", "1234567"},
        {"+491771234567", 49, "49", "177", "1234567"},
        // Other German areas, long and short codes.
        {"0201 123456", 49, "49", "201", "123456"},
        {"089 12345678", 49, "49", "89", "12345678"},
        // A national number reads in the home country set.
        {"020 7946 0958", 44, "44", "20", "79460958"},
        // An international number keeps its own country whatever the home country.
        {"+44 20 7946 0958", 49, "44", "20", "79460958"},
        {"00 44 20 7946 0958", 49, "44", "20", "79460958"},
        {"+1 212-555-0123", 49, "1", "212", "5550123"},
        {"+41 44 668 18 00", 49, "41", "44", "6681800"},
        // Italy keeps the leading zero of its area codes inside the national number.
        {"+39 06 1234 5678", 49, "39", "06", "12345678"},
        // Vanity letters are digits.
        {"+1 800 FLOWERS", 49, "1", "800", "3569377"},
        // Not numbers at all, or not possible ones.
        {"", 49, nullptr, nullptr, nullptr},
        {"Büro", 49, nullptr, nullptr, nullptr},
        {"12", 49, nullptr, nullptr, nullptr},
        // Without an area code that the plan knows, the whole national number is the subscriber's: a
        // local call that reports the bare number still finds it.
        {"1234567", 49, "49", "", "1234567"},
        {"+49 30 123456789012345678", 49, nullptr, nullptr, nullptr},
        {"+999 123456", 49, nullptr, nullptr, nullptr},
        {"sip:alice@example.org", 49, nullptr, nullptr, nullptr},
        {"0000000000000000000000000000000000000000000000000000000000000000000000000000000000000001", 49,
         nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " home " + std::to_string(c.home));
        std::optional<NumberParts> parts = SplitNumber(c.text, c.home);
        if (!c.country) {
            EXPECT_FALSE(parts.has_value())
                << parts->country << "|" << parts->area << "|" << parts->subscriber;
            continue;
        }
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(*parts, (NumberParts{c.country, c.area, c.subscriber}));
    }
}

TEST(SplitNumber, HomeCountrySetting) {
    EXPECT_EQ(contacts::HomeCountryFromSetting("49"), 49);
    EXPECT_EQ(contacts::HomeCountryFromSetting("43"), 43);
    EXPECT_EQ(contacts::HomeCountryFromSetting("1"), 1);
    EXPECT_EQ(contacts::HomeCountryFromSetting(""), 49);
    EXPECT_EQ(contacts::HomeCountryFromSetting("999"), 49);
    EXPECT_EQ(contacts::HomeCountryFromSetting("DE"), 49);
    EXPECT_EQ(contacts::HomeCountryFromSetting("+49"), 49);
    EXPECT_EQ(contacts::HomeCountryFromSetting("0049"), 49);
}

} // namespace
