#include "signing/base32.h"
#include "signing/key.h"

#include <gtest/gtest.h>

#include <random>

using namespace signing;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

TEST(Base32Test, StandardTestVectorsWithoutPadding) {
    // The test vectors of RFC 4648, section 10, with the "=" padding left off.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base32(bytesOf(plain)), encoded) << plain;
        std::optional<std::vector<std::uint8_t>> decoded = FromBase32(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytesOf(plain)) << encoded;
    }
}

TEST(Base32Test, EveryLengthAndOctetRoundTrips) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length <= 40; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint8_t> bytes(length);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(random());
            const std::string text = Base32(bytes);
            ASSERT_EQ(text.size(), (length * 8 + 4) / 5);
            ASSERT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << text;
            std::optional<std::vector<std::uint8_t>> back = FromBase32(text);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(*back, bytes) << text;
        }
    }
}

TEST(Base32Test, ReadingTable) {
    struct Case {
        const char* text;
        const char* decoded; // nullptr: refused
    };
    const Case cases[] = {
        {"MZXW6YTBOI", "foobar"},
        {"mzxw6ytboi", "foobar"},        // lower case
        {"MzXw 6yTb-OI", "foobar"},      // mixed case, blank and dash
        {" MZXW\t6YTB - OI ", "foobar"}, // tabs and blanks anywhere
        {"----", ""},                    // nothing but separators
        {"MZXW6YTBOI=", nullptr},        // padding is not ours
        {"MZXW6YTBO1", nullptr},         // 1 is not in the alphabet
        {"MZXW6YTBO0", nullptr},         // neither is 0
        {"MZXW6YTBO8", nullptr},         // nor 8
        {"MZXW6YTB_OI", nullptr},        // nor any other character
        {"MZXW6YTB\nOI", nullptr},       // a line break inside
        {"M", nullptr},                  // 5 bits: no octet string has that length
        {"MZX", nullptr},                // 15 bits
        {"MZXW6Y", nullptr},             // 30 bits
        {"MZ", nullptr},                 // "f" is MY: the last 2 bits of Z are set
        {"MZXR", nullptr},               // "fo" is MZXQ: a set fill bit
        {"MZXW7", nullptr},              // "foo" is MZXW6: a set fill bit
        {"MZXW6YTBOJ", nullptr},         // "foobar" is ...OI: a set fill bit
    };
    for (const Case& c : cases) {
        std::optional<std::vector<std::uint8_t>> decoded = FromBase32(c.text);
        if (c.decoded == nullptr) {
            EXPECT_FALSE(decoded) << "'" << c.text << "' read as " << Base32(*decoded);
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, bytesOf(c.decoded)) << c.text;
    }
}

TEST(KeyTextTest, GroupedTextIsThirteenGroupsOfFourAndReadsBack) {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    // base32 of the octets 0..31, written out by hand from the alphabet (and checked with Python's base64).
    const std::string expected = "AAAQ EAYE AUDA OCAJ BIFQ YDIO B4IB CEQT CQKR MFYY DENB WHA5 DYPQ";
    EXPECT_EQ(GroupedKeyText(key), expected);
    EXPECT_EQ(KeyFromText(expected), key);

    std::string lowerWithDashes;
    for (char c : expected)
        lowerWithDashes += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(KeyFromText(lowerWithDashes), key);

    // Keys of other lengths, or with a character missing, are no keys.
    EXPECT_FALSE(KeyFromText(expected.substr(0, expected.size() - 1)));
    EXPECT_FALSE(KeyFromText(expected + "AAAA"));
    EXPECT_FALSE(KeyFromText(""));

    const Key random = GenerateKey();
    EXPECT_EQ(KeyFromText(GroupedKeyText(random)), random);
}

TEST(KeyTextTest, GeneratedKeysDiffer) {
    const Key a = GenerateKey();
    const Key b = GenerateKey();
    EXPECT_NE(a, b);
    EXPECT_NE(a, Key{});
}
