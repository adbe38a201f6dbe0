/*
 * Checks how TStruct and the parameter structs derived from it turn into CAPI's length-prefixed
 * octets and back. A struct is one length octet followed by its content, or 0xFF and a 16-bit
 * little-endian length once the content reaches 255 octets. Structs built from values own their
 * octets, while structs made from a pointer and a size are views into the caller's buffer, so that
 * buffer has to outlive them. Two tables cover building and number parsing, and the single tests
 * cover geometry, the read cursor, write limits, size measurement and the lifetime of
 * configurations.
 */
#include "capi/CpStruct.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace capi;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The parentheses matter: braces would pick the initializer-list constructor instead of the one
// taking a count and a value.
Bytes Filled(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

// One row of the build table. The struct comes from a factory because a unique_ptr cannot be
// copied, while the row itself must be copyable for gtest; encoded includes the length prefix.
struct BuildCase {
    const char* name;
    std::function<std::unique_ptr<TStruct>()> build;
    Bytes encoded;
};

class StructBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(StructBuildTest, EncodesAsExpected) {
    const auto s = GetParam().build();
    EXPECT_EQ(s->Bytes(), GetParam().encoded);
    // Holds for the empty struct too, whose single 00 octet is its own.
    EXPECT_TRUE(s->OwnsData());
    EXPECT_EQ(s->GetSize(), GetParam().encoded.size());
}

// Short254 and Long255 sit on either side of the prefix switch. One type octet plus 253 characters
// gives 254, which fits one octet as FE; one character more gives 255, which has to be written as
// FF FF 00 because FF alone announces the long form.
INSTANTIATE_TEST_SUITE_P(
    Table, StructBuildTest,
    ::testing::Values(
        BuildCase{"Empty", [] { return TStruct::CreateEmpty(); }, {0x00}},
        BuildCase{"EmptyNumber", [] { return CreateEmpty<TCallingPartyNumber>(); }, {0x00}},
        BuildCase{"EmptyBProtocol", [] { return CreateEmpty<TBProtocol>(); }, {0x00}},
        BuildCase{"ListenNumber",
                  [] { return std::make_unique<TCallingPartyNumber>(0, 0x80, ""); },
                  {0x02, 0x00, 0x80}},
        BuildCase{"ListenSubaddress",
                  [] { return std::make_unique<TCallingPartySubAddress>(0x80, ""); },
                  {0x01, 0x80}},
        BuildCase{"NumberWithDigits",
                  [] { return std::make_unique<TCallingPartyNumber>(0x21, 0x83, "0301234"); },
                  {0x09, 0x21, 0x83, '0', '3', '0', '1', '2', '3', '4'}},
        // Characters go out unchanged, whatever their code.
        BuildCase{
            "SubaddressHighOctets",
            [] { return std::make_unique<TCallingPartySubAddress>(0x81, std::string("\xE4\x00\xFF", 3)); },
            {0x04, 0x81, 0xE4, 0x00, 0xFF}},
        BuildCase{"AcceptProtocol",
                  [] {
                      // Three 16-bit protocols take 6 octets and three empty configurations one 00
                      // each, so the prefix is 9.
                      return std::make_unique<TBProtocol>(1, 1, 0, TStruct::CreateEmpty(),
                                                          TStruct::CreateEmpty(), TStruct::CreateEmpty());
                  },
                  {0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        BuildCase{"ProtocolWithConfigurations",
                  [] {
                      // The protocols go out low octet first, 0x0102 as 02 01, and a null
                      // configuration is written like an empty one. The length is 6 + 4 + 1 + 3 =
                      // 14, or 0x0E, since nested structs keep their own prefixes.
                      return std::make_unique<TBProtocol>(
                          0x0102, 0x0304, 0xFFFF, std::make_unique<TCallingPartySubAddress>(0x11, "ab"),
                          nullptr, std::make_unique<TCallingPartyNumber>(1, 2, ""));
                  },
                  {0x0E, 0x02, 0x01, 0x04, 0x03, 0xFF, 0xFF, 0x03, 0x11, 'a', 'b', 0x00, 0x02, 0x01, 0x02}},
        BuildCase{"Short254",
                  [] { return std::make_unique<TCallingPartySubAddress>(7, std::string(253, 'x')); },
                  Concat({0xFE, 0x07}, Filled(253, 'x'))},
        BuildCase{"Long255",
                  [] { return std::make_unique<TCallingPartySubAddress>(7, std::string(254, 'x')); },
                  Concat({0xFF, 0xFF, 0x00, 0x07}, Filled(254, 'x'))},
        BuildCase{"Long300",
                  [] { return std::make_unique<TCallingPartySubAddress>(7, std::string(299, 'y')); },
                  Concat({0xFF, 0x2C, 0x01, 0x07}, Filled(299, 'y'))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TStruct, EmptyStructGeometry) {
    const auto s = TStruct::CreateEmpty();
    EXPECT_EQ(s->GetLength(), 0);
    EXPECT_EQ(s->GetSize(), 1);
    EXPECT_EQ(s->GetContent(), s->Data() + 1);
    // An empty struct has no content to read, so the cursor is null even though GetContent still
    // points just past the prefix.
    EXPECT_EQ(s->Cursor(), nullptr);
}

TEST(TStruct, LongFormGeometry) {
    TCallingPartySubAddress s(0, std::string(299, 'z'));
    EXPECT_EQ(s.GetLength(), 300);
    // 299 characters and the type octet make 300 content octets, and the long prefix adds 3.
    EXPECT_EQ(s.GetSize(), 303);
    EXPECT_EQ(s.GetContent(), s.Data() + 3);
    const Bytes bytes = s.Bytes();
    // The view reads from bytes without copying, which is why its cursor is an address inside that
    // vector.
    TStruct view(bytes.data(), bytes.size());
    EXPECT_EQ(view.GetLength(), 300);
    EXPECT_EQ(view.Cursor(), bytes.data() + 3);
    EXPECT_FALSE(view.OwnsData());
}

// A default-constructed struct has no encoding at all, unlike the empty struct, which encodes as
// one 00 octet.
TEST(TStruct, CreateHasNoBytesYet) {
    TStruct s;
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(s.Cursor(), nullptr);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.ReadCount(), 0);
    EXPECT_TRUE(s.Bytes().empty());
}

// One row of raw input, prefix included, and the fields it must split into. Fields whose octets
// are absent are expected as 0 or an empty string.
struct NumberCase {
    const char* name;
    Bytes bytes;
    std::uint8_t type;
    std::uint8_t presentation;
    std::string number;
};

class NumberReadTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberReadTest, SplitsTheOctets) {
    const auto& c = GetParam();
    TCallingPartyNumber n(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(n.TypeOfNumber, c.type);
    EXPECT_EQ(n.Presentation, c.presentation);
    EXPECT_EQ(n.Number, c.number);
    EXPECT_FALSE(n.OwnsData());
}

// The first content octet is the type, the second the presentation and the rest the digits: length
// 6 in FourDigits is 2 + 4. CutLongPrefix fails earlier than CutContent, because FF must be
// followed by two length octets and only one is there.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberReadTest,
    ::testing::Values(NumberCase{"FourDigits", {0x06, 0x21, 0x83, '1', '2', '3', '4'}, 0x21, 0x83, "1234"},
                      NumberCase{"TypeOnly", {0x01, 0x21}, 0x21, 0, ""},
                      NumberCase{"Empty", {0x00}, 0, 0, ""},
                      NumberCase{"NoDigits", {0x02, 0x01, 0x80}, 0x01, 0x80, ""},
                      // International numbers get no prefix digits; the octets stay as they are.
                      NumberCase{"International", {0x05, 0x11, 0x80, '4', '9', 0xE9}, 0x11, 0x80, "49\xE9"},
                      // Octets after the struct belong to the next parameter.
                      NumberCase{"StopsAtItsLength", {0x03, 0x21, 0x83, '7', '8', '9'}, 0x21, 0x83, "7"},
                      // A struct that claims more than the bytes given is read as the empty struct.
                      NumberCase{"CutContent", {0x06, 0x21, 0x83, '1'}, 0, 0, ""},
                      NumberCase{"CutLongPrefix", {0xFF, 0x05}, 0, 0, ""},
                      NumberCase{"NothingGiven", {}, 0, 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Only one octet precedes the text here, against two in a calling party number, so length 4 leaves
// three characters.
TEST(TCallingPartySubAddress, ReadsTypeAndText) {
    const Bytes bytes = {0x04, 0x81, '1', '2', '3'};
    TCallingPartySubAddress s(bytes.data(), bytes.size());
    EXPECT_EQ(s.AddressType, 0x81);
    EXPECT_EQ(s.Address, "123");
    const Bytes typeOnly = {0x01, 0x80};
    TCallingPartySubAddress t(typeOnly.data(), typeOnly.size());
    EXPECT_EQ(t.AddressType, 0x80);
    EXPECT_EQ(t.Address, "");
}

TEST(TCallingPartySubAddress, ReadsLongForm) {
    const Bytes bytes = Concat({0xFF, 0x2C, 0x01, 0x05}, Filled(299, 'q'));
    TCallingPartySubAddress s(bytes.data(), bytes.size());
    EXPECT_EQ(s.AddressType, 0x05);
    EXPECT_EQ(s.Address, std::string(299, 'q'));
}

TEST(TStruct, ReadPastTheContentYieldsZerosAndChangesNothing) {
    // The two EE octets lie beyond the stated length of 3 and must not show up in a read.
    const Bytes bytes = {0x03, 0xA1, 0xA2, 0xA3, 0xEE, 0xEE};
    TStruct s(bytes.data(), bytes.size());
    // Filled with a nonzero pattern so that the reads below visibly overwrite it.
    std::uint8_t two[2] = {0x55, 0x55};
    s.Read(two, 2);
    EXPECT_EQ(two[0], 0xA1);
    EXPECT_EQ(two[1], 0xA2);
    EXPECT_EQ(s.ReadCount(), 2);
    const std::uint8_t* cursor = s.Cursor();
    EXPECT_EQ(cursor, bytes.data() + 3);
    // A read that cannot be satisfied in full delivers nothing, not even the remaining A3. It
    // zeroes the target and leaves count and cursor alone, so the one-octet read below still gets
    // A3.
    s.Read(two, 2); // only one octet left
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(s.ReadCount(), 2);
    EXPECT_EQ(s.Cursor(), cursor);
    std::uint8_t one = 0;
    s.Read(&one, 1);
    EXPECT_EQ(one, 0xA3);
    EXPECT_EQ(s.ReadCount(), 3);
}

TEST(TStruct, WriteNeverRunsPastTheAllocation) {
    TStruct s;
    s.Allocate(3);
    const Bytes source = {1, 2, 3, 4, 5, 6};
    // Six octets are offered to a content of three: the first three are kept, and the next write
    // finds no room and changes nothing.
    s.Write(source.data(), source.size());
    s.Write(source.data(), 1);
    EXPECT_EQ(s.Bytes(), (Bytes{0x03, 1, 2, 3}));
}

TEST(TStruct, OversizedContentIsCutToTheLargestEncodableStruct) {
    // The encoded size is a 16-bit value, so 65532 content octets are the most a struct can carry.
    TCallingPartyNumber n(0x21, 0x83, std::string(70000, '5'));
    // 65532 content octets plus the 3-octet prefix make 65535, the largest 16-bit value. The
    // prefix carries 0xFFFC as FC FF.
    EXPECT_EQ(n.GetLength(), MaxStructContentLength);
    EXPECT_EQ(n.GetSize(), 65535);
    const Bytes bytes = n.Bytes();
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFC);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0x21);
    EXPECT_EQ(bytes.back(), '5');
    TCallingPartyNumber back(bytes.data(), bytes.size());
    // Type and presentation use 2 of the 65532 octets, leaving 65530 digits.
    EXPECT_EQ(back.Number, std::string(65530, '5'));
}

// The result counts the prefix, and 0 means that no complete struct lies within the given size.
TEST(StructSizeAt, MeasuresOnlyWhatFits) {
    const Bytes shortForm = {0x02, 0xAA, 0xBB};
    EXPECT_EQ(StructSizeAt(shortForm.data(), 3), 3u);
    EXPECT_EQ(StructSizeAt(shortForm.data(), 2), 0u);
    // The length 0x0100 is 256, so the whole struct takes 259 octets and 258 are one too few.
    const Bytes longForm = Concat({0xFF, 0x00, 0x01}, Filled(256, 0));
    EXPECT_EQ(StructSizeAt(longForm.data(), longForm.size()), 259u);
    EXPECT_EQ(StructSizeAt(longForm.data(), 258), 0u);
    EXPECT_EQ(StructSizeAt(longForm.data(), 2), 0u);
    const Bytes tooLong = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(StructSizeAt(tooLong.data(), tooLong.size()), 0u);
    EXPECT_EQ(StructSizeAt(nullptr, 10), 0u);
}

// A configuration struct that counts its destructions, to see that TBProtocol takes its parameters over.
int destroyedConfigurations = 0;
// The base is built as an empty struct, so each configuration adds a single 00 octet to the
// protocol.
struct CountedStruct : TStruct {
    CountedStruct() : TStruct(EmptyTag{}) {}
    ~CountedStruct() override { ++destroyedConfigurations; }
};

TEST(TBProtocol, TakesOverAndDestroysItsConfigurations) {
    // The counter is global, so it is reset in case the test runs more than once in a process.
    destroyedConfigurations = 0;
    TBProtocol p(1, 1, 0, std::make_unique<CountedStruct>(), std::make_unique<CountedStruct>(),
                 std::make_unique<CountedStruct>());
    // All three are gone while p is still alive, so p must hold their encoded octets and not the
    // objects: 6 octets of protocols plus 3 empty structs give the length 9.
    EXPECT_EQ(destroyedConfigurations, 3);
    EXPECT_EQ(p.GetLength(), 9);
}

} // namespace
