#include "capi/CpMsg.h"

#include "capi/CpConst.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace capi {

namespace {

// The offset of the first parameter and the smallest buffer used for a message that has content;
// the fixed lengths given to Begin below count it as 8 octets.
constexpr std::uint16_t HeaderSize = TCapiMessageHeader::GetSize();

// The struct parameters a building class writes. Length is a 16-bit field, so when the structs together
// would make the message longer than 65535 octets the largest ones go out empty instead (null).
std::vector<const TStruct*> FitStructs(std::size_t fixedLength, std::initializer_list<const TStruct*> structs,
                                       std::size_t& total) {
    // The list only borrows the pointers. The building constructors own the structs through their
    // parameters, so they live until the last WriteStruct has copied them.
    std::vector<const TStruct*> fitted(structs);
    // A null struct, or one without data, counts as the single zero octet WriteStruct puts out for
    // it. The two must agree, or the total would not match what is written.
    auto sizeOf = [](const TStruct* s) -> std::size_t {
        return s != nullptr && s->Data() ? s->GetSize() : 1;
    };
    // Each round drops one struct and adds up again. With a fixed part of 12 and one struct of
    // 65530 octets the first total is 65542, too long; the struct becomes null and the second
    // total is 13. Of equally large structs the first in the list goes first. The loop ends
    // because the small fixed part plus one octet per struct fits easily.
    for (;;) {
        total = fixedLength;
        for (const TStruct* s : fitted) {
            total += sizeOf(s);
        }
        if (total <= 0xFFFF) {
            return fitted;
        }
        auto largest =
            std::max_element(fitted.begin(), fitted.end(),
                             [&](const TStruct* a, const TStruct* b) { return sizeOf(a) < sizeOf(b); });
        *largest = nullptr;
    }
}

} // namespace

// ---- header ----------------------------------------------------------------------------------------------

TCapiMessageHeader::TCapiMessageHeader(const std::uint8_t* source, std::size_t available) {
    // Starts as zeros, so a source that is null or shorter than a header gives zero for the octets
    // it lacks.
    std::uint8_t octets[HeaderSize] = {};
    if (source != nullptr) {
        std::memcpy(octets, source, std::min<std::size_t>(available, HeaderSize));
    }
    // Words arrive low octet first: 0x2C 0x01 gives 0x012C, which is 300.
    Length = static_cast<std::uint16_t>(octets[0] | (octets[1] << 8));
    ApplID = static_cast<std::uint16_t>(octets[2] | (octets[3] << 8));
    Command = octets[4];
    Subcommand = octets[5];
    MessageNumber = static_cast<std::uint16_t>(octets[6] | (octets[7] << 8));
}

// The high octet is the command and the low one the subcommand, so 0x0280 splits into 0x02 and
// 0x80; GetCommand joins them again as 2 * 256 + 128 = 640.
void TCapiMessageHeader::SetCommand(std::uint16_t commandWord) {
    Command = static_cast<std::uint8_t>(commandWord >> 8);
    Subcommand = static_cast<std::uint8_t>(commandWord & 0xFF);
}

std::uint16_t TCapiMessageHeader::GetCommand() const {
    return static_cast<std::uint16_t>(Command * 256 + Subcommand);
}

// ---- message base ----------------------------------------------------------------------------------------

TCapiMessage::TCapiMessage() = default;

TCapiMessage::TCapiMessage(const std::uint8_t* source, std::size_t available) : Header(source, available) {
    if (source == nullptr) {
        available = 0;
    }
    // A message that does not even hold its header, or whose Length says so, keeps only the header octets.
    const bool headerOnly = available < HeaderSize || Header.Length < HeaderSize;
    const std::size_t size = headerOnly ? HeaderSize : Header.Length;
    m_buffer.assign(size, 0);
    m_received = source != nullptr ? std::min(size, available) : 0;
    if (m_received > 0) {
        std::memcpy(m_buffer.data(), source, m_received);
    }
    m_cursor = HeaderSize;
}

TCapiMessage::~TCapiMessage() = default;

// Writes the header fields into the buffer at this moment, so changes to Header made after
// building, such as the ApplID, take effect. Length goes out as it stands and is not worked out
// from the buffer. The pointer belongs to the message, and the cursor is left behind the header. A
// message without a buffer gives null.
std::uint8_t* TCapiMessage::GetBytes() {
    if (m_buffer.empty()) {
        return nullptr;
    }
    m_cursor = 0;
    WriteWord(Header.Length);
    WriteWord(Header.ApplID);
    Write(&Header.Command, 1);
    Write(&Header.Subcommand, 1);
    WriteWord(Header.MessageNumber);
    return m_buffer.data();
}

// An independent copy that outlives the message. It goes through GetBytes, so it also refreshes
// the header octets and moves the cursor.
std::vector<std::uint8_t> TCapiMessage::Bytes() {
    const std::uint8_t* bytes = GetBytes();
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + m_buffer.size()) : std::vector<std::uint8_t>{};
}

void TCapiMessage::Allocate(std::uint16_t size) {
    m_buffer.assign(std::max<std::size_t>(size, HeaderSize), 0);
    m_received = m_buffer.size();
    m_cursor = HeaderSize;
}

void TCapiMessage::Write(const void* source, std::size_t count) {
    if (count == 0) {
        return;
    }
    // The buffer does not grow here: what exceeds the room left is cut off without a sign. The
    // length passed to Begin therefore has to cover all parameters. The comparison comes first
    // because the unsigned subtraction would wrap around if the cursor were past the end.
    const std::size_t room = m_cursor < m_buffer.size() ? m_buffer.size() - m_cursor : 0;
    count = std::min(count, room);
    if (count > 0) {
        std::memcpy(m_buffer.data() + m_cursor, source, count);
        m_cursor += count;
    }
}

void TCapiMessage::WriteWord(std::uint16_t value) {
    const std::uint8_t octets[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    Write(octets, 2);
}

void TCapiMessage::WriteDword(std::uint32_t value) {
    std::uint8_t octets[4];
    for (int i = 0; i < 4; ++i) {
        // Lowest octet first, whatever the byte order of the machine: 0x00010203 goes out as 03 02
        // 01 00.
        octets[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    Write(octets, 4);
}

void TCapiMessage::WriteQword(std::uint64_t value) {
    std::uint8_t octets[8];
    for (int i = 0; i < 8; ++i) {
        octets[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    Write(octets, 8);
}

// Data is copied as it stands, including whatever length prefix it carries. A missing struct still
// takes one octet, a length of zero, so that the parameters after it keep their place.
void TCapiMessage::WriteStruct(const TStruct* s) {
    if (s != nullptr && s->Data() != nullptr) {
        Write(s->Data(), s->GetSize());
    } else {
        const std::uint8_t empty = 0;
        Write(&empty, 1);
    }
}

void TCapiMessage::Read(void* target, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (m_cursor > m_received || m_received - m_cursor < count) {
        std::memset(target, 0, count);
        m_cursor = m_buffer.size();
        return;
    }
    std::memcpy(target, m_buffer.data() + m_cursor, count);
    m_cursor += count;
}

std::uint16_t TCapiMessage::ReadWord() {
    std::uint8_t octets[2];
    Read(octets, 2);
    return static_cast<std::uint16_t>(octets[0] | (octets[1] << 8));
}

std::uint32_t TCapiMessage::ReadDword() {
    std::uint8_t octets[4];
    Read(octets, 4);
    std::uint32_t value = 0;
    // Runs from the highest octet down, since each step shifts the earlier ones up; this undoes
    // the order WriteDword uses.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | octets[i];
    }
    return value;
}

std::uint64_t TCapiMessage::ReadQword() {
    std::uint8_t octets[8];
    Read(octets, 8);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | octets[i];
    }
    return value;
}

// Must come before the first parameter is written, because it replaces the buffer and sets the
// cursor. ApplID and MessageNumber are not touched here. The limit keeps the cast from wrapping;
// totals from FitStructs are already within it.
void TCapiMessage::Begin(std::uint16_t commandWord, std::size_t totalLength) {
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(totalLength, 0xFFFF));
    Allocate(length);
    Header.Length = length;
    Header.SetCommand(commandWord);
}

// ---- building classes ------------------------------------------------------------------------------------

TListenReq::TListenReq(std::uint32_t controller, std::uint32_t infoMask, std::uint32_t cipMask,
                       std::uint32_t cipMask2, std::unique_ptr<TCallingPartyNumber> callingPartyNumber,
                       std::unique_ptr<TCallingPartySubAddress> callingPartySubaddress) {
    std::size_t total = 0;
    // 24 is the header's 8 octets plus four dwords of 4. With both structs missing the message is
    // 26 octets long.
    const auto structs = FitStructs(24, {callingPartyNumber.get(), callingPartySubaddress.get()}, total);
    Begin(cmd::LISTEN_REQ, total);
    WriteDword(controller);
    WriteDword(infoMask);
    WriteDword(cipMask);
    WriteDword(cipMask2);
    WriteStruct(structs[0]);
    WriteStruct(structs[1]);
}

TConnectResp::TConnectResp(std::uint32_t plci, std::uint16_t reject, std::unique_ptr<TBProtocol> bProtocol,
                           std::unique_ptr<TStruct> connectedNumber,
                           std::unique_ptr<TStruct> connectedSubaddress, std::unique_ptr<TStruct> llc,
                           std::unique_ptr<TStruct> additionalInfo) {
    std::size_t total = 0;
    // 14 is header, PLCI and reject word (8 + 4 + 2). The order in the list is also the order in
    // the message, and a struct that was dropped keeps its position as a null entry.
    const auto structs = FitStructs(
        14,
        {bProtocol.get(), connectedNumber.get(), connectedSubaddress.get(), llc.get(), additionalInfo.get()},
        total);
    Begin(cmd::CONNECT_RESP, total);
    WriteDword(plci);
    WriteWord(reject);
    for (const TStruct* s : structs) {
        WriteStruct(s);
    }
}

TConnectActiveResp::TConnectActiveResp(std::uint32_t plci) {
    Begin(cmd::CONNECT_ACTIVE_RESP, 12);
    WriteDword(plci);
}

TConnectB3Req::TConnectB3Req(std::uint32_t plci, std::unique_ptr<TStruct> ncpi) {
    std::size_t total = 0;
    // 12 is the header plus one dword; an absent NCPI adds one octet and gives 13.
    const auto structs = FitStructs(12, {ncpi.get()}, total);
    Begin(cmd::CONNECT_B3_REQ, total);
    WriteDword(plci);
    WriteStruct(structs[0]);
}

TConnectB3Resp::TConnectB3Resp(std::uint32_t ncci, std::uint16_t reject, std::unique_ptr<TStruct> ncpi) {
    std::size_t total = 0;
    const auto structs = FitStructs(14, {ncpi.get()}, total);
    Begin(cmd::CONNECT_B3_RESP, total);
    WriteDword(ncci);
    WriteWord(reject);
    WriteStruct(structs[0]);
}

TConnectB3ActiveResp::TConnectB3ActiveResp(std::uint32_t ncci) {
    Begin(cmd::CONNECT_B3_ACTIVE_RESP, 12);
    WriteDword(ncci);
}

// The message carries only the address of the data, not the data itself. The caller has to keep
// the block unchanged and in memory until the library has confirmed it with DATA_B3_CONF carrying
// the same handle.
TDataB3Req::TDataB3Req(std::uint32_t ncci, const void* data, std::uint16_t dataLength,
                       std::uint16_t dataHandle, std::uint16_t flags) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    Begin(cmd::DATA_B3_REQ, PointersAre64Bit ? DataB3Length64 : DataB3Length32);
    WriteDword(ncci);
    // A 64-bit address does not fit this field, so it is zero there and the address follows as a
    // qword behind the flags. The fields then take 30 octets instead of 22.
    WriteDword(PointersAre64Bit ? 0u : static_cast<std::uint32_t>(address));
    WriteWord(dataLength);
    WriteWord(dataHandle);
    WriteWord(flags);
    if constexpr (PointersAre64Bit) {
        WriteQword(static_cast<std::uint64_t>(address));
    }
}

// The handle has to be the one from the DATA_B3_IND being answered, since it tells the library
// which of its receive buffers is free again.
TDataB3Resp::TDataB3Resp(std::uint32_t ncci, std::uint16_t dataHandle) {
    Begin(cmd::DATA_B3_RESP, 14);
    WriteDword(ncci);
    WriteWord(dataHandle);
}

TDisconnectB3Req::TDisconnectB3Req(std::uint32_t ncci, std::unique_ptr<TStruct> ncpi) {
    std::size_t total = 0;
    const auto structs = FitStructs(12, {ncpi.get()}, total);
    Begin(cmd::DISCONNECT_B3_REQ, total);
    WriteDword(ncci);
    WriteStruct(structs[0]);
}

TDisconnectB3Resp::TDisconnectB3Resp(std::uint32_t ncci) {
    Begin(cmd::DISCONNECT_B3_RESP, 12);
    WriteDword(ncci);
}

TDisconnectReq::TDisconnectReq(std::uint32_t plci, std::unique_ptr<TStruct> additionalInfo) {
    std::size_t total = 0;
    // Additional info of more than 65523 octets (65535 - 12) would be replaced by an empty struct,
    // and the request would go out with 13 octets.
    const auto structs = FitStructs(12, {additionalInfo.get()}, total);
    Begin(cmd::DISCONNECT_REQ, total);
    WriteDword(plci);
    WriteStruct(structs[0]);
}

TDisconnectResp::TDisconnectResp(std::uint32_t plci) {
    Begin(cmd::DISCONNECT_RESP, 12);
    WriteDword(plci);
}

TInfoResp::TInfoResp(std::uint32_t plci) {
    Begin(cmd::INFO_RESP, 12);
    WriteDword(plci);
}

TFacilityResp::TFacilityResp(std::uint32_t address, std::uint16_t facilitySelector,
                             std::unique_ptr<TStruct> facilityParameters) {
    std::size_t total = 0;
    const auto structs = FitStructs(14, {facilityParameters.get()}, total);
    Begin(cmd::FACILITY_RESP, total);
    WriteDword(address);
    WriteWord(facilitySelector);
    WriteStruct(structs[0]);
}

TAlertReq::TAlertReq(std::uint32_t plci, std::unique_ptr<TStruct> additionalInfo) {
    std::size_t total = 0;
    const auto structs = FitStructs(12, {additionalInfo.get()}, total);
    Begin(cmd::ALERT_REQ, total);
    WriteDword(plci);
    WriteStruct(structs[0]);
}

// ---- decoding classes ------------------------------------------------------------------------------------

TListenConf::TListenConf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    // Here and in the classes below, the reads must follow the order of the parameters in the
    // message. A message that ends early gives zeros for the rest, so an Info of 0 can also mean
    // that the field was absent.
    Controller = ReadDword();
    Info = ReadWord();
}

TConnectConf::TConnectConf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    PLCI = ReadDword();
    Info = ReadWord();
}

TConnectInd::TConnectInd(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    PLCI = ReadDword();
    CipValue = ReadWord();
    // The structs vary in length, so each one starts where the one before it ended; leaving one
    // out or swapping two would shift everything after it.
    CalledPartyNumber = ReadStruct<TCallingPartySubAddress>();
    CallingPartyNumber = ReadStruct<TCallingPartyNumber>();
    CalledPartySubaddress = ReadStruct<TCallingPartySubAddress>();
    CallingPartySubaddress = ReadStruct<TCallingPartySubAddress>();
    BC = ReadStruct<TStruct>();
    LLC = ReadStruct<TStruct>();
    HLC = ReadStruct<TStruct>();
    AdditionalInfo = ReadStruct<TStruct>();
}

TConnectActiveInd::TConnectActiveInd(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    PLCI = ReadDword();
    ConnectedNumber = ReadStruct<TCallingPartyNumber>();
    ConnectedSubaddress = ReadStruct<TCallingPartySubAddress>();
    LLC = ReadStruct<TStruct>();
}

TConnectB3Conf::TConnectB3Conf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    Info = ReadWord();
}

TConnectB3Ind::TConnectB3Ind(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    NCPI = ReadStruct<TStruct>();
}

TConnectB3ActiveInd::TConnectB3ActiveInd(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    NCPI = ReadStruct<TStruct>();
}

TDataB3Conf::TDataB3Conf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    // The handle stands between address and Info here, whereas the other confirmations have Info
    // directly behind the address.
    DataHandle = ReadWord();
    Info = ReadWord();
}

TDataB3Ind::TDataB3Ind(const std::uint8_t* source, std::size_t available) : TCapiMessage(source, available) {
    NCCI = ReadDword();
    Data32 = ReadDword();
    DataLength = ReadWord();
    DataHandle = ReadWord();
    Flags = ReadWord();
    // The qword is present only in the longer form of the message. If Length claims it but its
    // octets did not arrive, the buffer is padded with zeros, Data64 reads as 0 and counts as
    // absent.
    if (BufferSize() >= DataB3Length64) {
        Data64 = ReadQword();
    }
    // The 64-bit address wins if it is set and fits a pointer of this build. In a 32-bit build a
    // value such as 0x100000000 does not fit, and Data32 is tried instead. A 64-bit build does not
    // take Data32 as an address. Data refers to memory outside this message, and the payload is
    // not copied here.
    if (Data64 != 0 && Data64 <= UINTPTR_MAX) {
        Data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(Data64));
    } else if (!PointersAre64Bit && Data32 != 0) {
        Data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(Data32));
    }
}

TDisconnectB3Conf::TDisconnectB3Conf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    Info = ReadWord();
}

TDisconnectB3Ind::TDisconnectB3Ind(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    NCCI = ReadDword();
    ReasonB3 = ReadWord();
    NCPI = ReadStruct<TStruct>();
}

TDisconnectConf::TDisconnectConf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    PLCI = ReadDword();
    Info = ReadWord();
}

TDisconnectInd::TDisconnectInd(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    PLCI = ReadDword();
    Reason = ReadWord();
}

TInfoInd::TInfoInd(const std::uint8_t* source, std::size_t available) : TCapiMessage(source, available) {
    PLCI = ReadDword();
    InfoNumber = ReadWord();
    InfoElement = ReadStruct<TStruct>();
}

TFacilityConf::TFacilityConf(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    Address = ReadDword();
    // Info comes first, so the selector is at offset 14 here but at offset 12 in the indication
    // below, which has no Info.
    Info = ReadWord();
    FacilitySelector = ReadWord();
    FacilityParameters = ReadStruct<TStruct>();
}

TFacilityInd::TFacilityInd(const std::uint8_t* source, std::size_t available)
    : TCapiMessage(source, available) {
    Address = ReadDword();
    FacilitySelector = ReadWord();
    FacilityParameters = ReadStruct<TStruct>();
}

// ---- creating and freeing --------------------------------------------------------------------------------

namespace {

// Gives the cases of the switch below one common return type; the caller gets the message as its
// base class and owns it.
template <class T> std::unique_ptr<TCapiMessage> Make(const std::uint8_t* source, std::size_t available) {
    return std::make_unique<T>(source, available);
}

} // namespace

std::unique_ptr<TCapiMessage> CreateCapiMessage(const std::uint8_t* source, std::size_t available) {
    if (source == nullptr) {
        available = 0;
    }
    // Decoded once just to choose the class; the constructor chosen decodes the header again for
    // itself.
    const TCapiMessageHeader header(source, available);
    // Without a full header the command word cannot be relied on, so such a message becomes a
    // plain one with header octets only.
    if (available < HeaderSize || header.Length < HeaderSize) {
        return std::make_unique<TCapiMessage>(source, available);
    }
    switch (header.GetCommand()) {
    case cmd::LISTEN_CONF:
        return Make<TListenConf>(source, available);
    case cmd::CONNECT_CONF:
        return Make<TConnectConf>(source, available);
    case cmd::CONNECT_IND:
        return Make<TConnectInd>(source, available);
    case cmd::CONNECT_ACTIVE_IND:
        return Make<TConnectActiveInd>(source, available);
    case cmd::CONNECT_B3_CONF:
        return Make<TConnectB3Conf>(source, available);
    case cmd::CONNECT_B3_IND:
        return Make<TConnectB3Ind>(source, available);
    case cmd::CONNECT_B3_ACTIVE_IND:
        return Make<TConnectB3ActiveInd>(source, available);
    case cmd::DATA_B3_CONF:
        return Make<TDataB3Conf>(source, available);
    case cmd::DATA_B3_IND:
        return Make<TDataB3Ind>(source, available);
    case cmd::DISCONNECT_B3_CONF:
        return Make<TDisconnectB3Conf>(source, available);
    case cmd::DISCONNECT_B3_IND:
        return Make<TDisconnectB3Ind>(source, available);
    case cmd::DISCONNECT_CONF:
        return Make<TDisconnectConf>(source, available);
    case cmd::ALERT_CONF:
        return Make<TAlertConf>(source, available);
    case cmd::DISCONNECT_IND:
        return Make<TDisconnectInd>(source, available);
    case cmd::INFO_IND:
        return Make<TInfoInd>(source, available);
    case cmd::FACILITY_CONF:
        return Make<TFacilityConf>(source, available);
    case cmd::FACILITY_IND:
        return Make<TFacilityInd>(source, available);
    default:
        // A command without a decoding class is kept, not refused: header and octets are there,
        // but no parameters are decoded.
        return std::make_unique<TCapiMessage>(source, available);
    }
}

// For callers that do not know the buffer size: it relies on the Length in the message. The source
// must hold at least a header and as many octets as its Length says.
std::unique_ptr<TCapiMessage> CreateCapiMessage(const std::uint8_t* source) {
    if (source == nullptr) {
        return CreateCapiMessage(nullptr, 0);
    }
    const std::size_t length = source[0] | (std::size_t{source[1]} << 8);
    // Length 4 is raised to the header size, so the whole header is read; the message then becomes
    // a plain one because its Length is too small.
    return CreateCapiMessage(source, std::max<std::size_t>(length, HeaderSize));
}

// The number is shown in decimal, so command word 0x0280 would appear as 640. A known command that
// was merely created as a plain message shows nothing.
void ReportUnknownCapiMessage(const TCapiMessage& message) {
    const std::uint16_t word = message.Header.GetCommand();
    if (!IsKnownCapiCommand(word)) {
        ShowCapiMessageBox(CapiBoxIcon::Information, "Unbekannte Message. " + std::to_string(word));
    }
}

} // namespace capi
