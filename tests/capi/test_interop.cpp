// Our codec against libcapi20's own converter (capiutils): every message we build must read back through
// capi_message2cmsg to the parameters we built it from, and every message we decode must give the fields
// that capi_cmsg2message was given.
#include "capi/CpMsg.h"

#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace capi;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The struct at p, prefix included; a null struct pointer is the empty struct.
Bytes StructBytes(const unsigned char* p) {
    if (p == nullptr) {
        return {0x00};
    }
    // Adds the prefix to the length it announces: 04 gives 5 octets, and FF 2C 01 gives 3 + 0x012C
    // = 303. No buffer size is known here, so p must point at a complete struct.
    std::size_t size = p[0] == 0xFF ? 3 + (p[1] | (p[2] << 8)) : 1 + p[0];
    return Bytes(p, p + size);
}

// ---- what we build, read by the library ----------------------------------------------------------------

struct OutgoingCase {
    // Becomes the last part of the test name, so it has to be unique in the table and made of
    // characters gtest accepts there.
    const char* name;
    // Runs inside the test, so each run gets a fresh message and the row stays copyable although
    // messages are held by unique_ptr.
    std::function<std::unique_ptr<TCapiMessage>()> build;
    // Receives the parameters as the library parsed them. Struct pointers in _cmsg point into the
    // parsed message, so they are valid only as long as that buffer is.
    std::function<void(const _cmsg&)> check;
    // Whether encoding the parsed _cmsg again must reproduce our octets exactly. It is false only
    // for ConnectRespAccept, where the library adds an octet string of its own for the global
    // configuration.
    bool sameBytesWhenReencoded;
};

// Payload for the data messages in both directions. These messages carry its address, so it has
// static storage and the checks compare pointers.
const std::uint8_t Block[6] = {10, 20, 30, 40, 50, 60};

std::vector<OutgoingCase> OutgoingCases() {
    return {
        {"ListenReq",
         [] {
             // Neighbouring masks get different values, so swapping two of them in the encoder
             // would fail the checks below.
             return std::make_unique<TListenReq>(1, 0x7F, 0x1FFF03FE, 0x12,
                                                 std::make_unique<TCallingPartyNumber>(0, 0x80, "42"),
                                                 std::make_unique<TCallingPartySubAddress>(0x80, ""));
         },
         [](const _cmsg& c) {
             // adrController, adrPLCI and adrNCCI are members of one union; each check uses the
             // name that fits the message, but all of them read the same 32-bit address after the
             // header.
             EXPECT_EQ(c.adr.adrController, 1u);
             EXPECT_EQ(c.InfoMask, 0x7Fu);
             EXPECT_EQ(c.CIPmask, 0x1FFF03FEu);
             EXPECT_EQ(c.CIPmask2, 0x12u);
             // Type and presentation plus two digits make the length 4.
             EXPECT_EQ(StructBytes(c.CallingPartyNumber), (Bytes{0x04, 0x00, 0x80, '4', '2'}));
             EXPECT_EQ(StructBytes(c.CallingPartySubaddress), (Bytes{0x01, 0x80}));
         },
         true},
        {"ConnectRespIgnore",
         [] {
             return std::make_unique<TConnectResp>(0x101, 1, CreateEmpty<TBProtocol>(),
                                                   TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                                   TStruct::CreateEmpty(), TStruct::CreateEmpty());
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrPLCI, 0x101u);
             EXPECT_EQ(c.Reject, 1);
             // In _cmsg the B protocol is a marker and not a struct pointer. An empty struct
             // arrives as CAPI_DEFAULT, a filled one as CAPI_COMPOSE with its parts in separate
             // members; AdditionalInfo works the same way.
             EXPECT_EQ(c.BProtocol, CAPI_DEFAULT);
             EXPECT_EQ(StructBytes(c.ConnectedNumber), Bytes{0x00});
             EXPECT_EQ(StructBytes(c.ConnectedSubaddress), Bytes{0x00});
             EXPECT_EQ(StructBytes(c.LLC), Bytes{0x00});
             EXPECT_EQ(c.AdditionalInfo, CAPI_DEFAULT);
         },
         true},
        // Our B protocol carries the three protocols and configurations without the optional global
        // configuration; libcapi20 always composes one, so only the parameters are compared here.
        {"ConnectRespAccept",
         [] {
             // TCallingPartySubAddress serves as a general carrier here and in later rows: its
             // first argument becomes the first content octet and the text the rest. So 0x55 and
             // one character 0x66 encode as 02 55 66.
             return std::make_unique<TConnectResp>(
                 0x102, 0,
                 std::make_unique<TBProtocol>(1, 1, 0, TStruct::CreateEmpty(),
                                              std::make_unique<TCallingPartySubAddress>(0x55, "\x66"),
                                              TStruct::CreateEmpty()),
                 TStruct::CreateEmpty(), TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                 TStruct::CreateEmpty());
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrPLCI, 0x102u);
             EXPECT_EQ(c.Reject, 0);
             // The B1, B2 and B3 members are filled in only because the struct is not empty.
             EXPECT_EQ(c.BProtocol, CAPI_COMPOSE);
             EXPECT_EQ(c.B1protocol, 1);
             EXPECT_EQ(c.B2protocol, 1);
             EXPECT_EQ(c.B3protocol, 0);
             EXPECT_EQ(StructBytes(c.B1configuration), Bytes{0x00});
             EXPECT_EQ(StructBytes(c.B2configuration), (Bytes{0x02, 0x55, 0x66}));
             EXPECT_EQ(StructBytes(c.B3configuration), Bytes{0x00});
         },
         false},
        {"ConnectActiveResp", [] { return std::make_unique<TConnectActiveResp>(0x0201); },
         [](const _cmsg& c) { EXPECT_EQ(c.adr.adrPLCI, 0x0201u); }, true},
        {"ConnectB3Req",
         [] {
             // The NCPI has no class of its own in this row; type 1 and the text "23" give the
             // three content octets 01 '2' '3'.
             return std::make_unique<TConnectB3Req>(0x0101,
                                                    std::make_unique<TCallingPartySubAddress>(1, "23"));
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrPLCI, 0x0101u);
             EXPECT_EQ(StructBytes(c.NCPI), (Bytes{0x03, 0x01, '2', '3'}));
         },
         true},
        {"ConnectB3Resp", [] { return std::make_unique<TConnectB3Resp>(0x10101, 3, TStruct::CreateEmpty()); },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrNCCI, 0x10101u);
             EXPECT_EQ(c.Reject, 3);
             EXPECT_EQ(StructBytes(c.NCPI), Bytes{0x00});
         },
         true},
        {"ConnectB3ActiveResp", [] { return std::make_unique<TConnectB3ActiveResp>(0x20101); },
         [](const _cmsg& c) { EXPECT_EQ(c.adr.adrNCCI, 0x20101u); }, true},
        {"DataB3Req", [] { return std::make_unique<TDataB3Req>(0x10101, Block, 6, 0x1234, 0x0004); },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrNCCI, 0x10101u);
             // Compares addresses, not octets: the message refers to the block, and the payload is
             // not part of it.
             EXPECT_EQ(c.Data, Block);
             EXPECT_EQ(c.DataLength, 6);
             EXPECT_EQ(c.DataHandle, 0x1234);
             EXPECT_EQ(c.Flags, 0x0004);
         },
         true},
        {"DataB3Resp", [] { return std::make_unique<TDataB3Resp>(0x10101, 0x1234); },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrNCCI, 0x10101u);
             EXPECT_EQ(c.DataHandle, 0x1234);
         },
         true},
        {"DisconnectB3Req",
         [] {
             // With an empty text only the type octet is left, so the NCPI is one octet long and
             // still differs from an empty struct.
             return std::make_unique<TDisconnectB3Req>(0x10101,
                                                       std::make_unique<TCallingPartySubAddress>(7, ""));
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrNCCI, 0x10101u);
             EXPECT_EQ(StructBytes(c.NCPI), (Bytes{0x01, 0x07}));
         },
         true},
        {"DisconnectB3Resp", [] { return std::make_unique<TDisconnectB3Resp>(0x10101); },
         [](const _cmsg& c) { EXPECT_EQ(c.adr.adrNCCI, 0x10101u); }, true},
        {"DisconnectReq", [] { return std::make_unique<TDisconnectReq>(0x0101, TStruct::CreateEmpty()); },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrPLCI, 0x0101u);
             EXPECT_EQ(c.AdditionalInfo, CAPI_DEFAULT);
         },
         true},
        // Additional info is itself a struct of structs: B channel information, keypad facility, user-user
        // data, facility data array, sending complete.
        {"DisconnectReqWithAdditionalInfo",
         [] {
             // The length 7 is passed because the text contains zero octets, at which a plain C
             // string would end. The type argument 02 acts as the prefix of the first inner
             // struct, so the 8 content octets read as 02 AA BB, 01 35, 00, 00, 00, which are the
             // five parts checked below.
             return std::make_unique<TDisconnectReq>(
                 0x0101, std::make_unique<TCallingPartySubAddress>(
                             0x02, std::string("\xAA\xBB\x01\x35\x00\x00\x00", 7)));
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.AdditionalInfo, CAPI_COMPOSE);
             EXPECT_EQ(StructBytes(c.BChannelinformation), (Bytes{0x02, 0xAA, 0xBB}));
             EXPECT_EQ(StructBytes(c.Keypadfacility), (Bytes{0x01, 0x35}));
             EXPECT_EQ(StructBytes(c.Useruserdata), Bytes{0x00});
             EXPECT_EQ(StructBytes(c.Facilitydataarray), Bytes{0x00});
             EXPECT_EQ(StructBytes(c.SendingComplete), Bytes{0x00});
         },
         true},
        {"DisconnectResp", [] { return std::make_unique<TDisconnectResp>(0x0101); },
         [](const _cmsg& c) { EXPECT_EQ(c.adr.adrPLCI, 0x0101u); }, true},
        {"InfoResp", [] { return std::make_unique<TInfoResp>(0x0301); },
         [](const _cmsg& c) { EXPECT_EQ(c.adr.adrPLCI, 0x0301u); }, true},
        {"FacilityResp",
         [] {
             // The type octet and 299 characters make 300 content octets, which forces the long
             // prefix and a total of 303.
             return std::make_unique<TFacilityResp>(
                 0x10101, 1, std::make_unique<TCallingPartySubAddress>(0x00, std::string(299, 'f')));
         },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrNCCI, 0x10101u);
             EXPECT_EQ(c.FacilitySelector, 1);
             const Bytes p = StructBytes(c.FacilityResponseParameters);
             // The size has to be right before the octets are indexed. A failure leaves only this
             // lambda, and the test goes on after it.
             ASSERT_EQ(p.size(), 303u);
             EXPECT_EQ(p[0], 0xFF);
             // Index 3 is the first content octet, right after the three prefix octets.
             EXPECT_EQ(p[3], 0x00);
             EXPECT_EQ(p[302], 'f');
         },
         true},
        {"AlertReq", [] { return std::make_unique<TAlertReq>(0x0101, TStruct::CreateEmpty()); },
         [](const _cmsg& c) {
             EXPECT_EQ(c.adr.adrPLCI, 0x0101u);
             EXPECT_EQ(c.AdditionalInfo, CAPI_DEFAULT);
         },
         true},
    };
}

class OutgoingInterop : public ::testing::TestWithParam<OutgoingCase> {};

// Goes both ways: our octets are parsed into a _cmsg, its fields are compared, and then the same
// _cmsg is encoded by the library and compared with what we sent.
TEST_P(OutgoingInterop, LibraryReadsOurParameters) {
    auto m = GetParam().build();
    // The builders take no application number, so it is set here, and this must happen before
    // Bytes() for it to reach the encoded header. The message number is left alone and expected as
    // 0.
    m->Header.ApplID = 7;
    Bytes bytes = m->Bytes();
    // Keeps the exact message, since the padding below changes the size of bytes.
    const Bytes ours = bytes;
    bytes.resize(bytes.size() + 64, 0); // the library may look one struct further than Length
    _cmsg c;
    // The library sets only the members that belong to the command, so the rest would otherwise be
    // indeterminate.
    std::memset(&c, 0, sizeof c);
    // Everything below reads c, so the test stops here if parsing fails.
    ASSERT_EQ(capi_message2cmsg(&c, bytes.data()), 0u);
    EXPECT_EQ(c.ApplId, 7);
    EXPECT_EQ(c.Command, m->Header.Command);
    EXPECT_EQ(c.Subcommand, m->Header.Subcommand);
    EXPECT_EQ(c.Messagenumber, 0);
    EXPECT_EQ(c.l, ours.size()); // it consumed exactly our Length
    GetParam().check(c);
    if (GetParam().sameBytesWhenReencoded) {
        // capi_cmsg2message is not told how large the buffer is, so it must exceed any message of
        // the table; the largest, FacilityResp, is a little over 300 octets.
        std::vector<std::uint8_t> again(4096, 0);
        // Reads struct parameters through pointers into bytes, so bytes must not be resized or
        // destroyed before this call.
        capi_cmsg2message(&c, again.data());
        // A message starts with its total length, low octet first and header included, so this
        // cuts off the unused part of the buffer. An 8-octet header with just a 4-octet address
        // starts with 0C 00.
        again.resize(again[0] | (again[1] << 8));
        EXPECT_EQ(again, ours);
    }
}

// The name function makes cases selectable by name, as in
// EveryBuiltKind/OutgoingInterop.LibraryReadsOurParameters/ListenReq.
INSTANTIATE_TEST_SUITE_P(EveryBuiltKind, OutgoingInterop, ::testing::ValuesIn(OutgoingCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- what the library builds, read by us ------------------------------------------------------------------

struct IncomingCase {
    const char* name;
    // Command and subcommand together select the parameter layout the library writes and the class
    // we must decode to.
    std::uint8_t command;
    std::uint8_t subcommand;
    // Runs after the header has been set up and sets just the parameters of interest. Whatever it
    // leaves alone stays zero, and a struct pointer left null goes out as an empty struct.
    std::function<void(_cmsg&)> fill;
    // Takes the base class; the row itself states the expected class through As.
    std::function<void(TCapiMessage&)> check;
};

// These arrays are complete structs with their prefix in front. They have static storage because
// _cmsg stores only their addresses, which are read after fill has returned.
const unsigned char CalledNumber[] = {0x04, 0x81, '1', '2', '3'};
const unsigned char CallingNumber[] = {0x06, 0x21, 0x83, '1', '2', '3', '4'};
const unsigned char Subaddress[] = {0x02, 0x80, 'S'};
const unsigned char Bearer[] = {0x03, 0x80, 0x90, 0xA3};
const unsigned char HighLayer[] = {0x02, 0x91, 0x81};
const unsigned char Keypad[] = {0x01, '5'};
const unsigned char Ncpi[] = {0x03, 0x01, 0x02, 0x03};
// Writable, unlike the arrays above, because the InfoInd row fills it in when it runs. Its size is
// a 3-octet prefix plus 300 content octets.
unsigned char LongElement[303];

// Casts the decoded message to the class a row expects. It throws on a mismatch because gtest's
// fatal assertions can only be used in functions returning void; the exception text names the
// class that was really decoded.
template <class T> T& As(TCapiMessage& m) {
    auto* p = dynamic_cast<T*>(&m);
    if (p == nullptr) {
        throw std::runtime_error(std::string("decoded as ") + typeid(m).name());
    }
    return *p;
}

// n includes the prefix, so the result can be compared with a struct's Bytes() as a whole. Callers
// pass sizeof, which works only on the arrays themselves and not on pointers to them.
Bytes B(const unsigned char* p, std::size_t n) {
    return Bytes(p, p + n);
}

std::vector<IncomingCase> IncomingCases() {
    return {
        {"ListenConf", CAPI_LISTEN, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrController = 1;
             c.Info = 0x2002;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TListenConf>(m).Controller, 1u);
             EXPECT_EQ(As<TListenConf>(m).Info, 0x2002);
         }},
        {"ConnectConf", CAPI_CONNECT, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.Info = 0x3001;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TConnectConf>(m).PLCI, 0x0101u);
             EXPECT_EQ(As<TConnectConf>(m).Info, 0x3001);
         }},
        {"ConnectInd", CAPI_CONNECT, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.CIPValue = 16;
             // The members of _cmsg are pointers to non-const, hence the casts; encoding only
             // copies from the arrays.
             c.CalledPartyNumber = const_cast<unsigned char*>(CalledNumber);
             c.CallingPartyNumber = const_cast<unsigned char*>(CallingNumber);
             // A null pointer is written as a single 00 octet, so our side must see a struct of
             // size 1. LLC is never set in this row and takes the same path.
             c.CalledPartySubaddress = nullptr;
             c.CallingPartySubaddress = const_cast<unsigned char*>(Subaddress);
             c.BC = const_cast<unsigned char*>(Bearer);
             c.HLC = const_cast<unsigned char*>(HighLayer);
             // Makes the library compose the additional info from its separate members, of which
             // only the keypad facility is set.
             c.AdditionalInfo = CAPI_COMPOSE;
             c.Keypadfacility = const_cast<unsigned char*>(Keypad);
         },
         [](TCapiMessage& m) {
             auto& ind = As<TConnectInd>(m);
             EXPECT_EQ(ind.PLCI, 0x0101u);
             EXPECT_EQ(ind.CipValue, 16);
             EXPECT_EQ(ind.CalledPartyNumber->Bytes(), B(CalledNumber, sizeof CalledNumber));
             // A called party number has one octet before the digits, so its fields are
             // AddressType and Address; the calling party number below has two such octets.
             EXPECT_EQ(ind.CalledPartyNumber->AddressType, 0x81);
             EXPECT_EQ(ind.CalledPartyNumber->Address, "123");
             EXPECT_EQ(ind.CallingPartyNumber->Bytes(), B(CallingNumber, sizeof CallingNumber));
             EXPECT_EQ(ind.CallingPartyNumber->TypeOfNumber, 0x21);
             EXPECT_EQ(ind.CallingPartyNumber->Presentation, 0x83);
             EXPECT_EQ(ind.CallingPartyNumber->Number, "1234");
             EXPECT_EQ(ind.CalledPartySubaddress->GetSize(), 1);
             EXPECT_EQ(ind.CallingPartySubaddress->Address, "S");
             EXPECT_EQ(ind.BC->Bytes(), B(Bearer, sizeof Bearer));
             EXPECT_EQ(ind.LLC->GetSize(), 1);
             EXPECT_EQ(ind.HLC->Bytes(), B(HighLayer, sizeof HighLayer));
             // B channel information, keypad facility, user-user data, facility data array, sending complete.
             EXPECT_EQ(ind.AdditionalInfo->Bytes(), (Bytes{0x06, 0x00, 0x01, '5', 0x00, 0x00, 0x00}));
         }},
        {"ConnectActiveInd", CAPI_CONNECT_ACTIVE, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0201;
             c.ConnectedNumber = const_cast<unsigned char*>(CallingNumber);
             c.ConnectedSubaddress = const_cast<unsigned char*>(Subaddress);
             c.LLC = const_cast<unsigned char*>(HighLayer);
         },
         [](TCapiMessage& m) {
             auto& ind = As<TConnectActiveInd>(m);
             EXPECT_EQ(ind.PLCI, 0x0201u);
             EXPECT_EQ(ind.ConnectedNumber->Number, "1234");
             EXPECT_EQ(ind.ConnectedNumber->TypeOfNumber, 0x21);
             EXPECT_EQ(ind.ConnectedSubaddress->AddressType, 0x80);
             EXPECT_EQ(ind.ConnectedSubaddress->Address, "S");
             EXPECT_EQ(ind.LLC->Bytes(), B(HighLayer, sizeof HighLayer));
         }},
        {"ConnectB3Conf", CAPI_CONNECT_B3, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.Info = 0x2004;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TConnectB3Conf>(m).NCCI, 0x10101u);
             EXPECT_EQ(As<TConnectB3Conf>(m).Info, 0x2004);
         }},
        {"ConnectB3Ind", CAPI_CONNECT_B3, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.NCPI = const_cast<unsigned char*>(Ncpi);
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TConnectB3Ind>(m).NCCI, 0x10101u);
             EXPECT_EQ(As<TConnectB3Ind>(m).NCPI->Bytes(), B(Ncpi, sizeof Ncpi));
         }},
        {"ConnectB3ActiveInd", CAPI_CONNECT_B3_ACTIVE, CAPI_IND, [](_cmsg& c) { c.adr.adrNCCI = 0x20101; },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TConnectB3ActiveInd>(m).NCCI, 0x20101u);
             // fill sets no NCPI, so the library writes an empty struct and not a missing one.
             EXPECT_EQ(As<TConnectB3ActiveInd>(m).NCPI->GetSize(), 1);
         }},
        {"DataB3Conf", CAPI_DATA_B3, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.DataHandle = 0x0707;
             c.Info = 0x300C;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TDataB3Conf>(m).NCCI, 0x10101u);
             EXPECT_EQ(As<TDataB3Conf>(m).DataHandle, 0x0707);
             EXPECT_EQ(As<TDataB3Conf>(m).Info, 0x300C);
         }},
        {"DataB3Ind", CAPI_DATA_B3, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.Data = const_cast<std::uint8_t*>(Block);
             c.DataLength = 6;
             c.DataHandle = 0x0102;
             c.Flags = 0x0004;
         },
         [](TCapiMessage& m) {
             auto& ind = As<TDataB3Ind>(m);
             EXPECT_EQ(ind.NCCI, 0x10101u);
             // The decoded message hands back the address that was put in, so the data still lives
             // in Block and not in the message.
             EXPECT_EQ(ind.Data, Block);
             EXPECT_EQ(ind.DataLength, 6);
             EXPECT_EQ(ind.DataHandle, 0x0102);
             EXPECT_EQ(ind.Flags, 0x0004);
         }},
        {"DisconnectB3Conf", CAPI_DISCONNECT_B3, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.Info = 0x2001;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TDisconnectB3Conf>(m).NCCI, 0x10101u);
             EXPECT_EQ(As<TDisconnectB3Conf>(m).Info, 0x2001);
         }},
        {"DisconnectB3Ind", CAPI_DISCONNECT_B3, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.Reason_B3 = 0x3301;
             c.NCPI = const_cast<unsigned char*>(Ncpi);
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TDisconnectB3Ind>(m).NCCI, 0x10101u);
             // Reason and NCPI are both set, so a wrong width for the reason would also shift the
             // struct checked next.
             EXPECT_EQ(As<TDisconnectB3Ind>(m).ReasonB3, 0x3301);
             EXPECT_EQ(As<TDisconnectB3Ind>(m).NCPI->Bytes(), B(Ncpi, sizeof Ncpi));
         }},
        {"DisconnectConf", CAPI_DISCONNECT, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.Info = 0x2002;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TDisconnectConf>(m).PLCI, 0x0101u);
             EXPECT_EQ(As<TDisconnectConf>(m).Info, 0x2002);
         }},
        {"AlertConf", CAPI_ALERT, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.Info = 0x0003;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TAlertConf>(m).PLCI, 0x0101u);
             EXPECT_EQ(As<TAlertConf>(m).Info, 0x0003);
         }},
        {"DisconnectInd", CAPI_DISCONNECT, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.Reason = 0x3490;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TDisconnectInd>(m).PLCI, 0x0101u);
             EXPECT_EQ(As<TDisconnectInd>(m).Reason, 0x3490);
         }},
        {"InfoInd", CAPI_INFO, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.InfoNumber = 0x0070;
             // The long prefix: FF, then 0x012C = 300 with the low octet first.
             LongElement[0] = 0xFF;
             LongElement[1] = 0x2C;
             LongElement[2] = 0x01;
             for (std::size_t i = 3; i < sizeof LongElement; ++i) {
                 // The cast keeps the low 8 bits, so index 255 stores FF and 256 stores 00.
                 // Neighbouring octets always differ, and content shifted by one position would
                 // fail the comparison.
                 LongElement[i] = static_cast<unsigned char>(i);
             }
             c.InfoElement = LongElement;
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TInfoInd>(m).PLCI, 0x0101u);
             EXPECT_EQ(As<TInfoInd>(m).InfoNumber, 0x0070);
             // GetLength leaves out the prefix, while Bytes() below returns all 303 octets.
             EXPECT_EQ(As<TInfoInd>(m).InfoElement->GetLength(), 300);
             EXPECT_EQ(As<TInfoInd>(m).InfoElement->Bytes(), B(LongElement, sizeof LongElement));
         }},
        {"FacilityConf", CAPI_FACILITY, CAPI_CONF,
         [](_cmsg& c) {
             c.adr.adrPLCI = 0x0101;
             c.Info = 0x300B;
             c.FacilitySelector = 1;
             c.FacilityConfirmationParameter = const_cast<unsigned char*>(Keypad);
         },
         [](TCapiMessage& m) {
             // Our facility messages call the field Address, as it can hold more than one kind of
             // address: this row fills in a PLCI and the indication below an NCCI.
             EXPECT_EQ(As<TFacilityConf>(m).Address, 0x0101u);
             EXPECT_EQ(As<TFacilityConf>(m).Info, 0x300B);
             EXPECT_EQ(As<TFacilityConf>(m).FacilitySelector, 1);
             // The library has separate members for confirmation and indication parameters; both
             // classes on our side expose them as FacilityParameters.
             EXPECT_EQ(As<TFacilityConf>(m).FacilityParameters->Bytes(), B(Keypad, sizeof Keypad));
         }},
        {"FacilityInd", CAPI_FACILITY, CAPI_IND,
         [](_cmsg& c) {
             c.adr.adrNCCI = 0x10101;
             c.FacilitySelector = 1;
             c.FacilityIndicationParameter = const_cast<unsigned char*>(Keypad);
         },
         [](TCapiMessage& m) {
             EXPECT_EQ(As<TFacilityInd>(m).Address, 0x10101u);
             EXPECT_EQ(As<TFacilityInd>(m).FacilitySelector, 1);
             EXPECT_EQ(As<TFacilityInd>(m).FacilityParameters->Bytes(), B(Keypad, sizeof Keypad));
         }},
    };
}

class IncomingInterop : public ::testing::TestWithParam<IncomingCase> {};

// The library encodes a _cmsg, we decode the octets, and first the header and then the parameters
// are compared with what was put in.
TEST_P(IncomingInterop, WeReadTheLibrarysMessage) {
    _cmsg c;
    // Must come before fill: it clears the whole _cmsg, which is uninitialized until then, and
    // would wipe out parameters set earlier.
    capi_cmsg_header(&c, 3, GetParam().command, GetParam().subcommand, 0x4321, 0);
    GetParam().fill(c);
    // As above, the library gets no buffer size, and 4096 octets leave ample room for the longest
    // row, InfoInd with its 303-octet element.
    std::vector<std::uint8_t> raw(4096, 0);
    ASSERT_EQ(capi_cmsg2message(&c, raw.data()), 0u);
    // Cuts the buffer to the length stated in the first two octets, so the decoder is given
    // exactly one message and no trailing zeros that could hide a read past its end.
    raw.resize(raw[0] | (raw[1] << 8));
    auto m = CreateCapiMessage(raw.data(), raw.size());
    EXPECT_EQ(m->Header.Length, raw.size());
    EXPECT_EQ(m->Header.ApplID, 3);
    EXPECT_EQ(m->Header.Command, GetParam().command);
    EXPECT_EQ(m->Header.Subcommand, GetParam().subcommand);
    // Has two different octets, so a swapped byte order would be noticed.
    EXPECT_EQ(m->Header.MessageNumber, 0x4321);
    // As throws when the decoded class is wrong, and this turns the exception into a failure of
    // the case.
    EXPECT_NO_THROW(GetParam().check(*m));
}

INSTANTIATE_TEST_SUITE_P(EveryDecodedKind, IncomingInterop, ::testing::ValuesIn(IncomingCases()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
