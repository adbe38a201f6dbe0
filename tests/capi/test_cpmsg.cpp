#include "capi/CpConst.h"
#include "capi/CpMsg.h"
#include "support/capiboxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

using namespace capi;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Selects the expected form of the DATA_B3 messages: with 8-octet pointers the address travels in
// a trailing 64-bit field, otherwise in the 32-bit one.
constexpr bool Is64Bit = sizeof(void*) > 4;

// A raw message: header (Length from the parameters, ApplID 1, message number 0x1234) and parameters.
Bytes Raw(std::uint16_t word, const Bytes& params) {
    // Length counts the 8 header octets too: the 29 parameter octets of the ConnectInd sample give
    // 37, sent as 25 00. The cast keeps 16 bits, so params must stay below 65528 octets.
    const auto length = static_cast<std::uint16_t>(8 + params.size());
    // The command word goes out high octet first, as command and subcommand, while the other
    // header fields are little-endian: 0x0282 becomes 02 82, but the number 0x1234 becomes 34 12.
    Bytes m = {static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8), 0x01, 0x00,
               static_cast<std::uint8_t>(word >> 8),     static_cast<std::uint8_t>(word & 0xFF), 0x34, 0x12};
    m.insert(m.end(), params.begin(), params.end());
    return m;
}

// Writes the lowest octet first and drops what does not fit: Le(0x2002, 2) gives 02 20. octets may
// be at most 8, since a shift by 64 bits is undefined.
Bytes Le(std::uint64_t value, int octets) {
    Bytes b;
    for (int i = 0; i < octets; ++i) {
        b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return b;
}

// Joins the parts in the order given. A braced part such as {0x00} is a one-octet list holding
// zero, not an empty vector, which is how the tables write an empty struct.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Text instead of raw vectors makes a failed comparison readable. Each octet takes two digits and
// a blank, so with the terminating zero the 4 characters of t are just enough.
std::string Hex(const Bytes& b) {
    std::ostringstream out;
    for (auto o : b) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X ", o);
        out << t;
    }
    return out.str();
}

// A missing struct shows as (null) and an empty one as its octets in brackets, so Describe can
// tell the two apart.
std::string S(const TStruct* s) {
    return s ? "[" + Hex(s->Bytes()) + "]" : "(null)";
}
std::string S(const TCallingPartyNumber* s) {
    // The cast picks the TStruct overload for the raw octets; without it the function would call
    // itself without end. The decoded fields follow in braces, so a wrong field shows even when
    // the octets agree.
    return s ? S(static_cast<const TStruct*>(s)) + "{" + std::to_string(s->TypeOfNumber) + "," +
                   std::to_string(s->Presentation) + "," + s->Number + "}"
             : "(null)";
}
std::string S(const TCallingPartySubAddress* s) {
    // Same cast as above, for the same reason: it reaches the TStruct overload instead of this
    // one.
    return s ? S(static_cast<const TStruct*>(s)) + "{" + std::to_string(s->AddressType) + "," + s->Address +
                   "}"
             : "(null)";
}

// Every decoded field of a message as text, to compare decodings with each other.
std::string Describe(const TCapiMessage& m) {
    std::ostringstream o;
    // This prefix is written for each message, whatever its class. Since it holds the class name,
    // two classes with equal fields still give different texts. TrailingOctetsAreKeptButIgnored
    // searches for "len=" and "size=" followed by a blank, so that format must stay in step with
    // it.
    o << "class=" << typeid(m).name() << " len=" << m.Header.Length << " appl=" << m.Header.ApplID
      << " cmd=" << m.Header.GetCommand() << " num=" << m.Header.MessageNumber << " size=" << m.BufferSize()
      << " ";
    // The first cast that succeeds decides which fields are printed. A new decoding class needs
    // its own branch, or the comparisons would see no more of it than the prefix.
    if (auto p = dynamic_cast<const TListenConf*>(&m)) {
        o << p->Controller << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectConf*>(&m)) {
        o << p->PLCI << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectInd*>(&m)) {
        o << p->PLCI << " " << p->CipValue << " " << S(p->CalledPartyNumber.get())
          << S(p->CallingPartyNumber.get()) << S(p->CalledPartySubaddress.get())
          << S(p->CallingPartySubaddress.get()) << S(p->BC.get()) << S(p->LLC.get()) << S(p->HLC.get())
          << S(p->AdditionalInfo.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectActiveInd*>(&m)) {
        o << p->PLCI << " " << S(p->ConnectedNumber.get()) << S(p->ConnectedSubaddress.get())
          << S(p->LLC.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectB3Conf*>(&m)) {
        o << p->NCCI << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectB3Ind*>(&m)) {
        o << p->NCCI << " " << S(p->NCPI.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TConnectB3ActiveInd*>(&m)) {
        o << p->NCCI << " " << S(p->NCPI.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TDataB3Conf*>(&m)) {
        o << p->NCCI << " " << p->DataHandle << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TDataB3Ind*>(&m)) {
        // The cast to void pointer prints the address itself. An octet pointer would be streamed
        // as zero-terminated text and read from the addresses that the samples merely make up.
        o << p->NCCI << " " << p->Data32 << " " << p->Data64 << " " << static_cast<const void*>(p->Data)
          << " " << p->DataLength << " " << p->DataHandle << " " << p->Flags;
        return o.str();
    }
    if (auto p = dynamic_cast<const TDisconnectB3Conf*>(&m)) {
        o << p->NCCI << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TDisconnectB3Ind*>(&m)) {
        o << p->NCCI << " " << p->ReasonB3 << " " << S(p->NCPI.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TDisconnectConf*>(&m)) { // also TAlertConf
        o << p->PLCI << " " << p->Info;
        return o.str();
    }
    if (auto p = dynamic_cast<const TDisconnectInd*>(&m)) {
        o << p->PLCI << " " << p->Reason;
        return o.str();
    }
    if (auto p = dynamic_cast<const TInfoInd*>(&m)) {
        o << p->PLCI << " " << p->InfoNumber << " " << S(p->InfoElement.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TFacilityConf*>(&m)) {
        o << p->Address << " " << p->Info << " " << p->FacilitySelector << " "
          << S(p->FacilityParameters.get());
        return o.str();
    }
    if (auto p = dynamic_cast<const TFacilityInd*>(&m)) {
        o << p->Address << " " << p->FacilitySelector << " " << S(p->FacilityParameters.get());
    }
    // Reached after a TFacilityInd and for a plain TCapiMessage, which has just the common prefix
    // to show.
    return o.str();
}

// One full sample of every command word that has a decoding class, structs filled where there are any.
struct Sample {
    const char* name;
    // Command in the high octet, subcommand in the low one: 0x0282 is command 0x02 with subcommand
    // 0x82.
    std::uint16_t word;
    // A reference is enough, because type_info objects live until the program ends. It rules out
    // assigning a Sample but not copying one, and copying is what ValuesIn needs.
    const std::type_info& type;
    Bytes params;
};

// Rows double as test parameters, so the names must be unique and made of letters, digits or
// underscores. Two tests take the ConnectInd row by index 2, so new rows belong behind it. Whole
// messages must stay under 253 octets, since the limit tests write just the low octet of Length
// and one of them appends three octets.
const std::vector<Sample>& DecodingSamples() {
    // The ConnectInd row reads: PLCI 0x0101 in 4 octets, CIP value 16 in 2, then eight structs of
    // 5, 7, 1, 1, 4, 1, 3 and 1 octets. Each starts with its own length octet, so 04 81 31 32 33
    // is the called number 123 behind the octet 0x81. Together that is 29 octets.
    static const std::vector<Sample> samples = {
        {"ListenConf", 0x0581, typeid(TListenConf), Cat({Le(1, 4), Le(0x2002, 2)})},
        {"ConnectConf", 0x0281, typeid(TConnectConf), Cat({Le(0x0101, 4), Le(0, 2)})},
        {"ConnectInd", 0x0282, typeid(TConnectInd), {0x01, 0x01, 0x00, 0x00, 0x10, 0x00, 0x04, 0x81,
                                                     0x31, 0x32, 0x33, 0x06, 0x21, 0x83, 0x31, 0x32,
                                                     0x33, 0x34, 0x00, 0x00, 0x03, 0x80, 0x90, 0xA3,
                                                     0x00, 0x02, 0x91, 0x81, 0x00}},
        {"ConnectActiveInd", 0x0382, typeid(TConnectActiveInd),
         Cat({Le(0x0201, 4), {0x05, 0x21, 0x83, '5', '6', '7'}, {0x02, 0x80, '9'}, {0x02, 0xAA, 0xBB}})},
        {"ConnectB3Conf", 0x8281, typeid(TConnectB3Conf), Cat({Le(0x10101, 4), Le(0x2001, 2)})},
        {"ConnectB3Ind", 0x8282, typeid(TConnectB3Ind), Cat({Le(0x10101, 4), {0x03, 0x01, 0x02, 0x03}})},
        {"ConnectB3ActiveInd", 0x8382, typeid(TConnectB3ActiveInd), Cat({Le(0x10101, 4), {0x01, 0x44}})},
        {"DataB3Conf", 0x8681, typeid(TDataB3Conf), Cat({Le(0x10101, 4), Le(7, 2), Le(0, 2)})},
        {"DataB3Ind22", 0x8682, typeid(TDataB3Ind),
         Cat({Le(0x10101, 4), Le(0x00C0FFEE, 4), Le(160, 2), Le(9, 2), Le(4, 2)})},
        {"DataB3Ind30", 0x8682, typeid(TDataB3Ind),
         Cat({Le(0x10101, 4), Le(0, 4), Le(160, 2), Le(9, 2), Le(0, 2), Le(0x0000123456789ABCull, 8)})},
        {"DisconnectB3Conf", 0x8481, typeid(TDisconnectB3Conf), Cat({Le(0x10101, 4), Le(0, 2)})},
        {"DisconnectB3Ind", 0x8482, typeid(TDisconnectB3Ind),
         Cat({Le(0x10101, 4), Le(0x3301, 2), {0x02, 0x05, 0x06}})},
        {"DisconnectConf", 0x0481, typeid(TDisconnectConf), Cat({Le(0x0101, 4), Le(0, 2)})},
        {"AlertConf", 0x0181, typeid(TAlertConf), Cat({Le(0x0101, 4), Le(0x0003, 2)})},
        {"DisconnectInd", 0x0482, typeid(TDisconnectInd), Cat({Le(0x0101, 4), Le(0x3490, 2)})},
        {"InfoInd", 0x0882, typeid(TInfoInd), Cat({Le(0x0101, 4), Le(0x0070, 2), {0x03, 0x80, '1', '2'}})},
        {"FacilityConf", 0x8081, typeid(TFacilityConf),
         Cat({Le(0x0101, 4), Le(0, 2), Le(1, 2), {0x03, 0x01, 0x00, 0x00}})},
        {"FacilityInd", 0x8082, typeid(TFacilityInd), Cat({Le(0x10101, 4), Le(1, 2), {0x01, '5'}})},
    };
    return samples;
}

std::unique_ptr<TCapiMessage> Decode(const Bytes& raw) {
    // Passes the vector's real size, which may be more or less than the Length written in the
    // header. The decoder has to cope with both.
    return CreateCapiMessage(raw.data(), raw.size());
}

// The message's dynamic class; through a reference, since clang warns about typeid on a smart pointer's *.
const std::type_info& ClassOf(const TCapiMessage& m) {
    return typeid(m);
}

// Decodes exactly `available` octets from a heap block of that size, so that reading further is caught by
// the address sanitizer.
std::unique_ptr<TCapiMessage> DecodeExact(const Bytes& raw, std::size_t available) {
    // The block is zeroed on creation, so octets beyond the end of raw read as 0 when available is
    // the larger number.
    auto block = std::make_unique<std::uint8_t[]>(available == 0 ? 1 : available);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // octets.
    if (!raw.empty()) {
        std::memcpy(block.get(), raw.data(), std::min(available, raw.size()));
    }
    // With nothing available the decoder gets a null pointer and size 0, so this case is covered
    // as well.
    return CreateCapiMessage(available == 0 ? nullptr : block.get(), available);
}

// ---- building ---------------------------------------------------------------------------------------------

struct BuildCase {
    const char* name;
    // A function rather than a message, because the case gets copied as a test parameter and the
    // unique_ptr inside could not be. Each call builds a fresh message.
    std::function<std::unique_ptr<TCapiMessage>()> build;
    Bytes expected;
};

// Static storage keeps the address the same for the whole run, so the expected octets and the
// built request refer to the same block.
const std::uint8_t DataBlock[4] = {1, 2, 3, 4};

Bytes ExpectedDataB3Req() {
    const auto address = reinterpret_cast<std::uintptr_t>(DataBlock);
    if (Is64Bit) {
        // The 4-octet data field is zero here and the address follows at the end: 8 header octets
        // plus 4 + 4 + 2 + 2 + 2 + 8 make 30. The 32-bit form below puts the address into that
        // field and ends after 22.
        return Raw(0x8680,
                   Cat({Le(0x10101, 4), Le(0, 4), Le(4, 2), Le(5, 2), Le(0x0004, 2), Le(address, 8)}));
    }
    return Raw(0x8680, Cat({Le(0x10101, 4), Le(address, 4), Le(4, 2), Le(5, 2), Le(0x0004, 2)}));
}

// Each row pairs a constructor call with the complete message expected from it. The list is made
// anew on each call, once for the parameterised test and again when the freeing test builds the
// same messages.
std::vector<BuildCase> BuildCases() {
    // Expected bytes carry ApplID 1 and message number 0 (Raw writes 0x1234; patched below).
    std::vector<BuildCase> cases = {
        {"ListenReq",
         [] {
             // Empty texts do not make these structs empty: the leading octets still go out, as 02
             // 00 80 for the number and 01 80 for the subaddress. Length is 8 + 4 * 4 + 3 + 2 =
             // 29, or 0x1D.
             return std::make_unique<TListenReq>(1, 0x7F, 0x1FFF03FE, 0,
                                                 std::make_unique<TCallingPartyNumber>(0, 0x80, ""),
                                                 std::make_unique<TCallingPartySubAddress>(0x80, ""));
         },
         {0x1D, 0x00, 0x01, 0x00, 0x05, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00,
          0x00, 0xFE, 0x03, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x80, 0x01, 0x80}},
        {"ConnectRespIgnore",
         [] {
             // Each of the five empty structs goes out as a single zero octet: 8 + 4 + 2 + 5 = 19,
             // or 0x13.
             return std::make_unique<TConnectResp>(0x101, 1, CreateEmpty<TBProtocol>(),
                                                   TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                                   TStruct::CreateEmpty(), TStruct::CreateEmpty());
         },
         {0x13, 0x00, 0x01, 0x00, 0x02, 0x83, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00}},
        {"ConnectRespAccept",
         [] {
             // The protocol struct has the length octet 09, from three 2-octet words and three
             // empty structs of one octet each, and so takes 10 octets in the message.
             return std::make_unique<TConnectResp>(
                 0x101, 0,
                 std::make_unique<TBProtocol>(1, 1, 0, TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                              TStruct::CreateEmpty()),
                 TStruct::CreateEmpty(), TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                 TStruct::CreateEmpty());
         },
         Raw(0x0283, Cat({Le(0x101, 4),
                          Le(0, 2),
                          {0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                          {0x00, 0x00, 0x00, 0x00}}))},
        {"ConnectActiveResp", [] { return std::make_unique<TConnectActiveResp>(0x0201); },
         Raw(0x0383, Le(0x0201, 4))},
        {"ConnectB3Req", [] { return std::make_unique<TConnectB3Req>(0x0101, TStruct::CreateEmpty()); },
         Raw(0x8280, Cat({Le(0x0101, 4), {0x00}}))},
        {"ConnectB3Resp",
         [] {
             // The subaddress class serves as a handy non-empty struct: a first octet and a text,
             // here sent as 02 09 78.
             return std::make_unique<TConnectB3Resp>(0x10101, 2,
                                                     std::make_unique<TCallingPartySubAddress>(9, "x"));
         },
         Raw(0x8283, Cat({Le(0x10101, 4), Le(2, 2), {0x02, 0x09, 'x'}}))},
        {"ConnectB3ActiveResp", [] { return std::make_unique<TConnectB3ActiveResp>(0x10101); },
         Raw(0x8383, Le(0x10101, 4))},
        {"DataB3Req", [] { return std::make_unique<TDataB3Req>(0x10101, DataBlock, 4, 5, 0x0004); },
         ExpectedDataB3Req()},
        {"DataB3Resp", [] { return std::make_unique<TDataB3Resp>(0x10101, 0xBEEF); },
         Raw(0x8683, Cat({Le(0x10101, 4), Le(0xBEEF, 2)}))},
        {"DisconnectB3Req", [] { return std::make_unique<TDisconnectB3Req>(0x10101, nullptr); },
         Raw(0x8480, Cat({Le(0x10101, 4), {0x00}}))},
        {"DisconnectB3Resp", [] { return std::make_unique<TDisconnectB3Resp>(0x10101); },
         Raw(0x8483, Le(0x10101, 4))},
        {"DisconnectReq", [] { return std::make_unique<TDisconnectReq>(0x0101, TStruct::CreateEmpty()); },
         Raw(0x0480, Cat({Le(0x0101, 4), {0x00}}))},
        {"DisconnectResp", [] { return std::make_unique<TDisconnectResp>(0x0101); },
         Raw(0x0483, Le(0x0101, 4))},
        {"InfoResp", [] { return std::make_unique<TInfoResp>(0xFFFFFFFF); }, Raw(0x0883, Le(0xFFFFFFFF, 4))},
        {"FacilityResp",
         [] {
             return std::make_unique<TFacilityResp>(0x10101, 1,
                                                    std::make_unique<TCallingPartySubAddress>(0x03, ""));
         },
         Raw(0x8083, Cat({Le(0x10101, 4), Le(1, 2), {0x01, 0x03}}))},
        {"AlertReq", [] { return std::make_unique<TAlertReq>(0x0101, TStruct::CreateEmpty()); },
         Raw(0x0180, Cat({Le(0x0101, 4), {0x00}}))},
    };
    // Offsets 6 and 7 hold the message number. Patching after the table is complete covers the
    // rows made with Raw, and the handwritten rows have zeros there already.
    for (auto& c : cases) {
        c.expected[6] = 0; // the program sends message number 0
        c.expected[7] = 0;
    }
    return cases;
}

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, BytesAreExact) {
    auto m = GetParam().build();
    // A freshly built message carries no application ID or number yet, but its Length is already
    // final. These checks must come before the ID is set below.
    EXPECT_EQ(m->Header.ApplID, 0);
    EXPECT_EQ(m->Header.MessageNumber, 0);
    EXPECT_EQ(m->Header.Length, GetParam().expected.size());
    // Set after construction on purpose: the expected octets hold ID 1, so the comparison also
    // shows that Bytes writes the header as it is now.
    m->Header.ApplID = 1;
    EXPECT_EQ(Hex(m->Bytes()), Hex(GetParam().expected));
    // Ties the builders to the list of known command words, which decides whether FreeCapiMessage
    // shows a box.
    EXPECT_TRUE(IsKnownCapiCommand(m->Header.GetCommand()));
}

// Names each test after its row instead of a number, so a failure points straight at the message
// concerned.
INSTANTIATE_TEST_SUITE_P(AllBuilders, BuildTest, ::testing::ValuesIn(BuildCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Build, FixedSizeMessages) {
    // The 8 header octets plus a 4-octet identifier. TDataB3Resp below adds a 2-octet handle and
    // so reaches 14.
    EXPECT_EQ(TConnectActiveResp(1).Header.Length, 12);
    EXPECT_EQ(TConnectB3ActiveResp(1).Header.Length, 12);
    EXPECT_EQ(TDisconnectResp(1).Header.Length, 12);
    EXPECT_EQ(TDisconnectB3Resp(1).Header.Length, 12);
    EXPECT_EQ(TInfoResp(1).Header.Length, 12);
    EXPECT_EQ(TDataB3Resp(1, 2).Header.Length, 14);
    // The 64-bit form carries the address in Data64; a 32-bit build keeps the classic 22 octets.
    EXPECT_EQ(TDataB3Req(1, DataBlock, 4, 0, 0).Header.Length, Is64Bit ? 30 : 22);
}

TEST(Build, GetBytesWritesTheCurrentHeader) {
    TDisconnectResp m(0x0101);
    // The four octets of these two values all differ, so swapped octets or swapped fields would
    // show: 0x0203 must appear as 03 02 and 0x0405 as 05 04.
    m.Header.ApplID = 0x0203;
    m.Header.MessageNumber = 0x0405;
    const std::uint8_t* b = m.GetBytes();
    ASSERT_EQ(m.BufferSize(), 12u);
    EXPECT_EQ(Hex(Bytes(b, b + 12)),
              Hex({0x0C, 0x00, 0x03, 0x02, 0x04, 0x83, 0x05, 0x04, 0x01, 0x01, 0x00, 0x00}));
}

TEST(Build, NullStructParametersGoOutEmpty) {
    // A null struct must still occupy its one zero octet. If it were left out, the receiver would
    // take the next struct for it. Length is therefore again 8 + 4 + 2 + 5 = 19.
    TConnectResp m(5, 3, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(Hex(m.Bytes()), Hex(Cat({{0x13, 0x00, 0x00, 0x00, 0x02, 0x83, 0x00, 0x00},
                                       Le(5, 4),
                                       Le(3, 2),
                                       {0x00, 0x00, 0x00, 0x00, 0x00}})));
}

TEST(Build, StructsThatWouldOverflowLengthGoOutEmpty) {
    // Four structs of 30003 octets cannot all fit one message; rather than wrapping the 16-bit Length, the
    // largest ones (the first of equals) go out empty until the rest fits.
    auto big = [] { return std::make_unique<TCallingPartySubAddress>(1, std::string(29999, 'b')); };
    // Each big struct has 1 + 29999 = 30000 content octets. That is too many for a one-octet
    // prefix, so it uses FF and two length octets, 30003 in total.
    TConnectResp m(1, 0, std::make_unique<TBProtocol>(1, 1, 0, nullptr, nullptr, nullptr), big(), big(),
                   big(), big());
    // With four big structs the message would need 14 + 10 + 4 * 30003 = 120036 octets. Emptying
    // one leaves 90034, still above 65535; emptying the second gives 60032, which fits.
    EXPECT_EQ(m.Header.Length, 14 + 10 + 1 + 1 + 30003 + 30003);
    EXPECT_EQ(m.BufferSize(), m.Header.Length);
    const Bytes bytes = m.Bytes();
    // The B protocol starts at 14, behind the header, the PLCI and the 2-octet word, and takes 10
    // octets. The emptied structs are therefore at 24 and 25, and the first kept one starts at 26
    // with the long-form prefix FF.
    EXPECT_EQ(bytes[14], 0x09); // B protocol kept
    EXPECT_EQ(bytes[24], 0x00);
    EXPECT_EQ(bytes[25], 0x00);
    EXPECT_EQ(bytes[26], 0xFF);
    EXPECT_EQ(bytes[26 + 30003], 0xFF);
    // A single struct that can never fit goes out empty as well.
    TDisconnectReq huge(1, std::make_unique<TCallingPartySubAddress>(1, std::string(65531, 'h')));
    // The struct alone would take 3 + 1 + 65531 = 65535 octets, leaving no room for the header and
    // PLCI. Emptied, the message has 8 + 4 + 1 = 13.
    EXPECT_EQ(huge.Header.Length, 13);
}

// ---- round trips through the decoding twin ------------------------------------------------------------

TEST(RoundTrip, DataB3ReqReadsBackAsDataB3Ind) {
    TDataB3Req req(0x10101, DataBlock, 4, 0x77, 0x0004);
    Bytes raw = req.Bytes();
    // Offset 5 is the subcommand. The request and its indication share one parameter layout, so
    // changing this octet is enough to have the decoder read back what the builder wrote.
    raw[5] = CapiInd;
    auto m = Decode(raw);
    auto ind = dynamic_cast<TDataB3Ind*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->NCCI, 0x10101u);
    EXPECT_EQ(ind->DataLength, 4);
    EXPECT_EQ(ind->DataHandle, 0x77);
    EXPECT_EQ(ind->Flags, 0x0004);
    // The message carries the address of the data and not the data itself, so the very same
    // pointer must come back in both the 32-bit and the 64-bit form.
    EXPECT_EQ(ind->Data, DataBlock);
}

TEST(RoundTrip, FacilityRespReadsBackAsFacilityInd) {
    // The prefix 05 counts the address type 01 and the four text octets. The text must not contain
    // a zero octet, because the string literal would end there.
    const Bytes params = {0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
    TFacilityResp resp(0x10101, 1, std::make_unique<TCallingPartySubAddress>(0x01, "\x02\x03\x04\x05"));
    Bytes raw = resp.Bytes();
    raw[5] = CapiInd;
    auto m = Decode(raw);
    auto ind = dynamic_cast<TFacilityInd*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->Address, 0x10101u);
    EXPECT_EQ(ind->FacilitySelector, 1);
    EXPECT_EQ(ind->FacilityParameters->Bytes(), params);
}

TEST(RoundTrip, ConnectB3ReqReadsBackAsConnectB3Ind) {
    TConnectB3Req req(0x0101, std::make_unique<TCallingPartyNumber>(1, 2, "34"));
    Bytes raw = req.Bytes();
    raw[5] = CapiInd;
    auto m = Decode(raw);
    auto ind = dynamic_cast<TConnectB3Ind*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->NCCI, 0x0101u);
    // Type 1, presentation 2 and two digits make four content octets, hence the prefix 04.
    EXPECT_EQ(ind->NCPI->Bytes(), (Bytes{0x04, 0x01, 0x02, '3', '4'}));
}

// ---- decoding ---------------------------------------------------------------------------------------------

TEST(Decode, ConnectIndOfTheLine) {
    const Bytes raw = Raw(0x0282, DecodingSamples()[2].params);
    // Stops here if the row at index 2 is no longer the 29-octet ConnectInd that the values below
    // belong to.
    ASSERT_EQ(raw.size(), 37u);
    auto m = Decode(raw);
    auto ind = dynamic_cast<TConnectInd*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->PLCI, 0x00000101u);
    EXPECT_EQ(ind->CipValue, 16);
    EXPECT_EQ(ind->CalledPartyNumber->AddressType, 0x81);
    EXPECT_EQ(ind->CalledPartyNumber->Address, "123");
    EXPECT_EQ(ind->CallingPartyNumber->TypeOfNumber, 0x21);
    EXPECT_EQ(ind->CallingPartyNumber->Presentation, 0x83);
    EXPECT_EQ(ind->CallingPartyNumber->Number, "1234");
    // GetLength counts the content without the prefix, so an empty struct has length 0 although it
    // takes one octet in the message.
    EXPECT_EQ(ind->CalledPartySubaddress->GetLength(), 0);
    EXPECT_EQ(ind->CallingPartySubaddress->GetLength(), 0);
    EXPECT_EQ(ind->BC->GetLength(), 3);
    EXPECT_EQ(ind->LLC->GetLength(), 0);
    EXPECT_EQ(ind->HLC->GetLength(), 2);
    EXPECT_EQ(ind->AdditionalInfo->GetLength(), 0);
    // The struct fields are views into the message's own copy, not into the source.
    EXPECT_FALSE(ind->BC->OwnsData());
    // Because the views do not own their octets, they may be used only as long as the message
    // lives.
    EXPECT_GE(ind->BC->Data(), m->Buffer());
    EXPECT_LT(ind->BC->Data(), m->Buffer() + m->BufferSize());
    EXPECT_EQ(m->Header.ApplID, 1);
    EXPECT_EQ(m->Header.MessageNumber, 0x1234);
    EXPECT_EQ(Hex(m->Bytes()), Hex(raw)); // GetBytes on a received message leaves its octets unchanged
}

TEST(Decode, ConnectIndWithEmptyCallingNumber) {
    const Bytes raw = Raw(0x0282, Cat({Le(0x0101, 4),
                                       Le(1, 2),
                                       {0x02, 0x80, '5'},
                                       {0x00},
                                       {0x00},
                                       {0x00},
                                       {0x00},
                                       {0x00},
                                       {0x00},
                                       {0x00}}));
    auto m = Decode(raw);
    auto ind = dynamic_cast<TConnectInd*>(m.get());
    ASSERT_NE(ind, nullptr);
    // An empty number has no type or presentation octet. Both must read as 0 instead of being
    // taken from the structs that follow.
    EXPECT_EQ(ind->CallingPartyNumber->Number, "");
    EXPECT_EQ(ind->CallingPartyNumber->TypeOfNumber, 0);
    EXPECT_EQ(ind->CallingPartyNumber->Presentation, 0);
    EXPECT_EQ(ind->CalledPartyNumber->Address, "5");
}

TEST(Decode, TheCopyOutlivesTheSource) {
    Bytes raw = Raw(0x0282, DecodingSamples()[2].params);
    auto m = Decode(raw);
    // Overwriting before giving up the memory matters: a view into the source could otherwise
    // still find the old octets there and pass by luck.
    std::fill(raw.begin(), raw.end(), 0xEE);
    raw.clear();
    raw.shrink_to_fit();
    auto ind = dynamic_cast<TConnectInd*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->CallingPartyNumber->Number, "1234");
    EXPECT_EQ(ind->HLC->Bytes(), (Bytes{0x02, 0x91, 0x81}));
}

TEST(Decode, AlertConfReadsLikeDisconnectConf) {
    auto m = Decode(Raw(0x0181, Cat({Le(0x0101, 4), Le(0x0003, 2)})));
    auto conf = dynamic_cast<TAlertConf*>(m.get());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->PLCI, 0x0101u);
    EXPECT_EQ(conf->Info, 3);
}

TEST(Decode, EveryWordGetsItsClass) {
    for (const auto& s : DecodingSamples()) {
        // The command word alone selects the class. DataB3Ind appears twice among the samples, so
        // its 22-octet and 30-octet forms must both give the same one.
        auto m = Decode(Raw(s.word, s.params));
        EXPECT_EQ(ClassOf(*m), s.type) << s.name;
    }
    // Known words without a decoding class, and unknown words, give the plain message with the copied bytes.
    for (std::uint16_t word :
         {0x0180, 0x0280, 0x0283, 0x8080, 0x8680, 0x0881, 0x0880, 0x4182, 0xFF82, 0x0000}) {
        const Bytes raw = Raw(word, {1, 2, 3, 4, 5});
        auto m = Decode(raw);
        // Some of these words, such as 0x8680, do have a building class, yet a received message
        // with them still becomes the plain one.
        EXPECT_EQ(ClassOf(*m), typeid(TCapiMessage)) << word;
        EXPECT_EQ(m->Header.GetCommand(), word);
        EXPECT_EQ(Hex(m->Bytes()), Hex(raw));
    }
}

TEST(Decode, DataB3IndAddress) {
    const std::uint8_t block[3] = {9, 8, 7};
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    // The library's 64-bit form: Data 0, Data64 the address.
    auto m30 =
        Decode(Raw(0x8682, Cat({Le(0x10101, 4), Le(0, 4), Le(3, 2), Le(1, 2), Le(0, 2), Le(address, 8)})));
    auto ind30 = dynamic_cast<TDataB3Ind*>(m30.get());
    ASSERT_NE(ind30, nullptr);
    EXPECT_EQ(ind30->Data, block);
    EXPECT_EQ(ind30->DataLength, 3);
    // The classic 22-octet form: only a 32-bit build can take an address from the 32-bit field.
    auto m22 = Decode(Raw(0x8682, Cat({Le(0x10101, 4), Le(address, 4), Le(3, 2), Le(1, 2), Le(0, 2)})));
    auto ind22 = dynamic_cast<TDataB3Ind*>(m22.get());
    ASSERT_NE(ind22, nullptr);
    // The 22-octet form ends before the 64-bit field, which then reads as 0.
    EXPECT_EQ(ind22->Data64, 0u);
    if (Is64Bit) {
        // Le(address, 4) kept just the low half of the pointer. Data must be null then, and not an
        // address made from that half.
        EXPECT_EQ(ind22->Data, nullptr);
    } else {
        EXPECT_EQ(ind22->Data, block);
    }
}

// ---- what the decoder may read
// ------------------------------------------------------------------------------

TEST(DecodeLimits, ShorterThanTheHeaderIsAHeaderOnlyMessage) {
    const Bytes raw = Raw(0x0282, DecodingSamples()[2].params);
    // Tries each size below a full header. Length is 37, or 25 00, so its first octet is already
    // enough to read the right value.
    for (std::size_t available = 0; available < 8; ++available) {
        auto m = DecodeExact(raw, available);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(ClassOf(*m), typeid(TCapiMessage)) << available;
        EXPECT_EQ(m->BufferSize(), 8u);
        // Header fields come from the octets given, the rest are 0.
        EXPECT_EQ(m->Header.Length, available >= 2 ? 37 : available == 1 ? 37 : 0);
        // Command sits at offset 4 and needs 5 octets, the subcommand at offset 5 needs 6.
        EXPECT_EQ(m->Header.Command, available >= 5 ? 0x02 : 0);
        EXPECT_EQ(m->Header.Subcommand, available >= 6 ? 0x82 : 0);
    }
}

TEST(DecodeLimits, LengthBelowEightIsAHeaderOnlyMessage) {
    Bytes raw = Raw(0x0282, DecodingSamples()[2].params);
    for (std::uint8_t length = 0; length < 8; ++length) {
        // All 37 octets are there, but a Length below 8 cannot even cover the header. The
        // parameters are then ignored, while the header keeps the Length as it was received.
        raw[0] = length;
        auto m = Decode(raw);
        EXPECT_EQ(ClassOf(*m), typeid(TCapiMessage)) << int{length};
        EXPECT_EQ(m->Header.Length, length);
        EXPECT_EQ(m->BufferSize(), 8u);
        EXPECT_EQ(m->Header.GetCommand(), 0x0282);
    }
}

class DecodeLimitsTest : public ::testing::TestWithParam<Sample> {};

TEST_P(DecodeLimitsTest, NeverReadsPastLength) {
    // The octets behind Length must not change the result: decode with two different fillings behind it.
    const Bytes full = Raw(GetParam().word, GetParam().params);
    // Stepping through each length lets the cut fall between fields and inside them, including in
    // the middle of words and struct prefixes.
    for (std::size_t length = 8; length <= full.size(); ++length) {
        Bytes a = full, b = full;
        a[0] = b[0] = static_cast<std::uint8_t>(length);
        std::fill(a.begin() + static_cast<long>(length), a.end(), 0xEE);
        std::fill(b.begin() + static_cast<long>(length), b.end(), 0x11);
        // Eight more octets ensure that something foreign lies behind Length even when it covers
        // the full sample. A decoder reading too far would then see EE in one message and 11 in
        // the other.
        a.resize(a.size() + 8, 0xEE);
        b.resize(b.size() + 8, 0x11);
        const std::string da = Describe(*Decode(a));
        EXPECT_EQ(da, Describe(*Decode(b))) << GetParam().name << " Length " << length;
        // Given exactly Length octets, the same result.
        EXPECT_EQ(da, Describe(*DecodeExact(a, length))) << GetParam().name << " Length " << length;
        // The message's own copy ends at Length, so the trailing octets are not kept.
        EXPECT_EQ(Decode(a)->BufferSize(), length);
    }
}

TEST_P(DecodeLimitsTest, MissingOctetsReadAsAbsent) {
    // Length promises the full message but fewer octets are given: the fields read as if the message ended
    // with them. A field or struct cut short is absent (zeros, the empty struct), never completed with
    // zeros: a number cut after its first digit must not read as that digit and six NULs.
    const Bytes full = Raw(GetParam().word, GetParam().params);
    const auto fields = [](const TCapiMessage& m) {
        const std::string d = Describe(m);
        return d.substr(d.find(' ', d.find(" size=") + 1) + 1);
    };
    for (std::size_t available = 8; available < full.size(); ++available) {
        Bytes ending(full.begin(), full.begin() + static_cast<long>(available));
        ending[0] = static_cast<std::uint8_t>(available);
        ending[1] = static_cast<std::uint8_t>(available >> 8);
        auto cut = DecodeExact(full, available);
        EXPECT_EQ(fields(*cut), fields(*Decode(ending))) << GetParam().name << " available " << available;
        // The copy still holds Length octets, of which the given ones came.
        EXPECT_EQ(cut->BufferSize(), full.size());
        EXPECT_EQ(cut->ReceivedSize(), available);
    }
}

TEST_P(DecodeLimitsTest, TrailingOctetsAreKeptButIgnored) {
    Bytes longer = Raw(GetParam().word, GetParam().params);
    const std::string plain = Describe(*Decode(longer));
    // For the 22-octet DataB3Ind, three extra octets are too few for the 64-bit address field,
    // which must therefore still read as 0.
    longer.insert(longer.end(), {0xAB, 0xCD, 0xEF});
    // Length has to cover the added octets, otherwise the decoder would drop them and nothing
    // would be tested.
    longer[0] = static_cast<std::uint8_t>(longer.size());
    auto m = Decode(longer);
    EXPECT_EQ(m->BufferSize(), longer.size());
    std::string expected = plain;
    // The label in front and the blank behind keep the search from hitting part of another number.
    // For ConnectInd, "len=37 " turns into "len=40 ".
    const std::string oldLen = "len=" + std::to_string(longer.size() - 3) + " ";
    const std::string oldSize = "size=" + std::to_string(longer.size() - 3) + " ";
    expected.replace(expected.find(oldLen), oldLen.size(), "len=" + std::to_string(longer.size()) + " ");
    expected.replace(expected.find(oldSize), oldSize.size(), "size=" + std::to_string(longer.size()) + " ");
    EXPECT_EQ(Describe(*m), expected);
}

INSTANTIATE_TEST_SUITE_P(AllDecoders, DecodeLimitsTest, ::testing::ValuesIn(DecodingSamples()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeLimits, TruncatedConnectIndGivesZerosAndEmptyStructs) {
    // Cut inside the calling party number: it and everything after it read as empty structs.
    Bytes raw = Raw(0x0282, DecodingSamples()[2].params);
    // Length becomes 22, which covers the called number in full but only 06 21 83 of the calling
    // number. The prefix promises six content octets and two are left, so the struct counts as
    // empty rather than shortened.
    raw[0] = 8 + 4 + 2 + 5 + 3;
    auto m = Decode(raw);
    auto ind = dynamic_cast<TConnectInd*>(m.get());
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->CipValue, 16);
    EXPECT_EQ(ind->CalledPartyNumber->Address, "123");
    EXPECT_EQ(ind->CallingPartyNumber->GetLength(), 0);
    EXPECT_EQ(ind->CallingPartyNumber->Number, "");
    EXPECT_EQ(ind->HLC->GetLength(), 0);
    EXPECT_EQ(ind->AdditionalInfo->GetSize(), 1);
    // Cut inside the CIP value: the word reads as 0.
    raw[0] = 8 + 4 + 1;
    // Length 13 leaves one of the two CIP octets, the 0x10. A half word is not used, so the value
    // is 0 and not 16.
    auto cut = Decode(raw);
    EXPECT_EQ(dynamic_cast<TConnectInd&>(*cut).CipValue, 0);
    EXPECT_EQ(dynamic_cast<TConnectInd&>(*cut).PLCI, 0x0101u);
}

TEST(DecodeLimits, RandomInput) {
    // Arbitrary octets under every command word, with lengths that fit, lie or are absurd: decoding must stay
    // inside the octets given (the sanitizer build checks every access) and keep its invariants.
    std::mt19937 random(20240501);
    std::vector<std::uint16_t> words = KnownCapiCommands();
    words.insert(words.end(), {0x0881, 0x0000, 0xFFFF});
    for (int round = 0; round < 20000; ++round) {
        const std::size_t available = random() % 96;
        Bytes raw(available);
        for (auto& o : raw) {
            // Mostly small octets, so that struct prefixes often fit.
            o = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : random() % 8);
        }
        // The word takes offsets 4 and 5, so shorter inputs keep their random octets. Choosing
        // from the list sends most inputs into a decoding class, which random words would rarely
        // reach.
        if (available >= 6) {
            const std::uint16_t word = words[random() % words.size()];
            raw[4] = static_cast<std::uint8_t>(word >> 8);
            raw[5] = static_cast<std::uint8_t>(word & 0xFF);
        }
        if (available >= 2 && random() % 2 == 0) {
            // One time in three Length is some 16-bit number, usually far beyond the given octets;
            // otherwise it matches them. When this block is skipped, Length consists of the random
            // octets themselves.
            const std::size_t length = random() % 3 == 0 ? random() % 0x10000 : available;
            raw[0] = static_cast<std::uint8_t>(length & 0xFF);
            raw[1] = static_cast<std::uint8_t>(length >> 8);
        }
        auto m = DecodeExact(raw, available);
        ASSERT_NE(m, nullptr);
        const std::size_t length = m->Header.Length;
        // Fewer than 8 octets, or a Length below 8, give a header-only message. Otherwise the
        // buffer has the size Length asks for, even beyond what was given, such as 60000 for 50
        // octets.
        const std::size_t expectedSize = available < 8 || length < 8 ? 8 : length;
        ASSERT_EQ(m->BufferSize(), expectedSize);
        const std::string description = Describe(*m); // touches every field and every struct view
        ASSERT_FALSE(description.empty());
        // Must exist before FreeCapiMessage is called, so that the box of an unknown word is
        // recorded. A new recorder per round starts the count at zero.
        testsupport::RecordedCapiBoxes boxes;
        FreeCapiMessage(m);
        // Rebuilds the word as the decoder sees it, with missing octets as 0: five octets with 02
        // at offset 4 give 0x0200, fewer than five give 0x0000. A known word shows no box, another
        // word exactly one.
        ASSERT_EQ(boxes.texts().size(),
                  IsKnownCapiCommand(static_cast<std::uint16_t>(
                      available >= 6 ? raw[4] * 256 + raw[5] : (available >= 5 ? raw[4] * 256 : 0)))
                      ? 0u
                      : 1u);
    }
}

// ---- freeing ----------------------------------------------------------------------------------------------

TEST(Free, UnknownWordShowsItsNumberAndNullsTheReference) {
    testsupport::RecordedCapiBoxes boxes;
    auto m = Decode(Raw(0x0881, Cat({Le(0x0101, 4), Le(0, 2)})));
    EXPECT_EQ(ClassOf(*m), typeid(TCapiMessage));
    FreeCapiMessage(m);
    EXPECT_EQ(m, nullptr);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // The box shows the command word in decimal: 0x0881 is 2177.
    EXPECT_EQ(boxes.boxes()[0].text, "Unbekannte Message. 2177");
    EXPECT_EQ(boxes.boxes()[0].icon, CapiBoxIcon::Information);
}

TEST(Free, KnownWordsShowNothing) {
    // One recorder covers the whole test, so the check at the end also fails if just one of these
    // messages brought up a box.
    testsupport::RecordedCapiBoxes boxes;
    for (std::uint16_t word : KnownCapiCommands()) {
        auto received = Decode(Raw(word, Cat({Le(0x0101, 4), Le(0, 2)})));
        FreeCapiMessage(received);
        EXPECT_EQ(received, nullptr);
    }
    for (const auto& c : BuildCases()) {
        auto built = c.build();
        FreeCapiMessage(built);
        EXPECT_EQ(built, nullptr);
    }
    // The pointer keeps its derived type here, so this also checks that FreeCapiMessage takes and
    // nulls a unique_ptr to a message class, not just to the base.
    auto typed = std::make_unique<TListenReq>(1, 0, 0, 0, nullptr, nullptr);
    FreeCapiMessage(typed);
    EXPECT_EQ(typed, nullptr);
    std::unique_ptr<TCapiMessage> none;
    // Freeing an empty pointer must do nothing, and in particular show no box.
    FreeCapiMessage(none);
    EXPECT_TRUE(boxes.texts().empty());
}

TEST(Free, TheBoxComesBeforeTheMessageIsDestroyed) {
    // The handler still sees the message alive: it is destroyed only after the box was closed.
    std::unique_ptr<TCapiMessage> m = Decode(Raw(0xFF82, {}));
    TCapiMessage* raw = m.get();
    bool sawMessage = false;
    // The flag turns true only if the handler runs while m still holds the same message. A handler
    // that is not called at all fails the test too.
    SetCapiMessageBoxHandler([&](CapiBoxIcon, const std::string&) { sawMessage = m.get() == raw; });
    FreeCapiMessage(m);
    // The handler refers to local variables and must be removed before they go out of scope, or a
    // later box would use them after their end.
    SetCapiMessageBoxHandler({});
    EXPECT_TRUE(sawMessage);
    EXPECT_EQ(m, nullptr);
}

TEST(Header, CommandWordAndSize) {
    TCapiMessageHeader h;
    EXPECT_EQ(h.GetCommand(), 0);
    // The high octet becomes the command and the low one the subcommand, the same order as in the
    // raw message.
    h.SetCommand(0x8682);
    EXPECT_EQ(h.Command, 0x86);
    EXPECT_EQ(h.Subcommand, 0x82);
    EXPECT_EQ(h.GetCommand(), 0x8682);
    EXPECT_EQ(TCapiMessageHeader::GetSize(), 8);
    TCapiMessage empty;
    // A default-constructed message has no buffer at all, unlike a header-only message from the
    // decoder, whose buffer has 8 octets.
    EXPECT_EQ(empty.GetBytes(), nullptr);
    EXPECT_EQ(empty.BufferSize(), 0u);
}

} // namespace
