#pragma once
// CAPI 2.0 messages as objects: an 8-octet header, then the parameters (little-endian). Requests and
// responses are built from their parameter values into the complete message bytes for the library's put
// operation; confirmations and indications are copied from the raw bytes the library hands out and decoded
// into fields. Decoding never reads past the message's Length nor past the octets it was given: what a
// field would take from beyond becomes 0 or an empty struct.
#include "capi/CpStruct.h"
#include "capi/capimessagebox.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace capi {

// Subcommand octets.
inline constexpr std::uint8_t CapiReq = 0x80;
inline constexpr std::uint8_t CapiConf = 0x81;
inline constexpr std::uint8_t CapiInd = 0x82;
inline constexpr std::uint8_t CapiResp = 0x83;

// Command words (Command * 256 + Subcommand) under the standard's message names: the one table by which the
// codec, the handler and the component tell messages apart.
namespace cmd {
constexpr std::uint16_t Word(std::uint8_t command, std::uint8_t subcommand) {
    return static_cast<std::uint16_t>(command << 8 | subcommand);
}
inline constexpr std::uint8_t Alert = 0x01, Connect = 0x02, ConnectActive = 0x03, Disconnect = 0x04,
                              Listen = 0x05, Info = 0x08, Facility = 0x80, ConnectB3 = 0x82,
                              ConnectB3Active = 0x83, DisconnectB3 = 0x84, DataB3 = 0x86;

inline constexpr std::uint16_t ALERT_REQ = Word(Alert, CapiReq), ALERT_CONF = Word(Alert, CapiConf);
inline constexpr std::uint16_t CONNECT_REQ = Word(Connect, CapiReq), CONNECT_CONF = Word(Connect, CapiConf),
                               CONNECT_IND = Word(Connect, CapiInd), CONNECT_RESP = Word(Connect, CapiResp);
inline constexpr std::uint16_t CONNECT_ACTIVE_IND = Word(ConnectActive, CapiInd),
                               CONNECT_ACTIVE_RESP = Word(ConnectActive, CapiResp);
inline constexpr std::uint16_t DISCONNECT_REQ = Word(Disconnect, CapiReq),
                               DISCONNECT_CONF = Word(Disconnect, CapiConf),
                               DISCONNECT_IND = Word(Disconnect, CapiInd),
                               DISCONNECT_RESP = Word(Disconnect, CapiResp);
inline constexpr std::uint16_t LISTEN_REQ = Word(Listen, CapiReq), LISTEN_CONF = Word(Listen, CapiConf);
inline constexpr std::uint16_t INFO_IND = Word(Info, CapiInd), INFO_RESP = Word(Info, CapiResp);
inline constexpr std::uint16_t FACILITY_REQ = Word(Facility, CapiReq),
                               FACILITY_CONF = Word(Facility, CapiConf),
                               FACILITY_IND = Word(Facility, CapiInd),
                               FACILITY_RESP = Word(Facility, CapiResp);
inline constexpr std::uint16_t CONNECT_B3_REQ = Word(ConnectB3, CapiReq),
                               CONNECT_B3_CONF = Word(ConnectB3, CapiConf),
                               CONNECT_B3_IND = Word(ConnectB3, CapiInd),
                               CONNECT_B3_RESP = Word(ConnectB3, CapiResp);
inline constexpr std::uint16_t CONNECT_B3_ACTIVE_IND = Word(ConnectB3Active, CapiInd),
                               CONNECT_B3_ACTIVE_RESP = Word(ConnectB3Active, CapiResp);
inline constexpr std::uint16_t DISCONNECT_B3_REQ = Word(DisconnectB3, CapiReq),
                               DISCONNECT_B3_CONF = Word(DisconnectB3, CapiConf),
                               DISCONNECT_B3_IND = Word(DisconnectB3, CapiInd),
                               DISCONNECT_B3_RESP = Word(DisconnectB3, CapiResp);
inline constexpr std::uint16_t DATA_B3_REQ = Word(DataB3, CapiReq), DATA_B3_CONF = Word(DataB3, CapiConf),
                               DATA_B3_IND = Word(DataB3, CapiInd), DATA_B3_RESP = Word(DataB3, CapiResp);
} // namespace cmd

// Size of the 64-bit form of DATA_B3_REQ/DATA_B3_IND (Data64 after Flags) and of the classic form.
inline constexpr std::uint16_t DataB3Length64 = 30;
inline constexpr std::uint16_t DataB3Length32 = 22;

class TCapiMessageHeader {
public:
    // Create: all fields 0.
    TCapiMessageHeader() = default;
    // CreateFrom: the five fields from the first eight octets; octets beyond `available` read as 0.
    TCapiMessageHeader(const std::uint8_t* source, std::size_t available);
    virtual ~TCapiMessageHeader() = default;
    TCapiMessageHeader(const TCapiMessageHeader&) = default;
    TCapiMessageHeader& operator=(const TCapiMessageHeader&) = default;

    virtual void SetCommand(std::uint16_t commandWord);
    virtual std::uint16_t GetCommand() const; // Command * 256 + Subcommand
    static constexpr std::uint16_t GetSize() { return 8; }

    std::uint16_t Length = 0;
    std::uint16_t ApplID = 0;
    std::uint8_t Command = 0;
    std::uint8_t Subcommand = 0;
    std::uint16_t MessageNumber = 0;
};

class TCapiMessage {
public:
    // Create: header all 0, no buffer.
    TCapiMessage();
    // CreateFrom: header and a private copy of the message. The copy holds Length octets (at least 8); octets
    // missing from the source (beyond `available`) are zeros there, but no parameter is ever read from them:
    // a field that did not arrive whole reads as absent (zeros, the empty struct), never as filler.
    TCapiMessage(const std::uint8_t* source, std::size_t available);
    virtual ~TCapiMessage();

    TCapiMessage(const TCapiMessage&) = delete;
    TCapiMessage& operator=(const TCapiMessage&) = delete;

    // Writes the current header fields into the first eight octets and returns the message bytes
    // (BufferSize() octets; null for a message without buffer).
    std::uint8_t* GetBytes();

    const std::uint8_t* Buffer() const { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    std::size_t BufferSize() const { return m_buffer.size(); }
    // The octets at the start of Buffer() that came with a received message (all of a built one); the rest,
    // up to Length, is filler.
    std::size_t ReceivedSize() const { return m_received; }
    // Copy of the message bytes with the current header written in.
    std::vector<std::uint8_t> Bytes();

    TCapiMessageHeader Header;

protected:
    void Allocate(std::uint16_t size);
    void Write(const void* source, std::size_t count);
    void WriteWord(std::uint16_t value);
    void WriteDword(std::uint32_t value);
    void WriteQword(std::uint64_t value);
    void WriteStruct(const TStruct* s); // null writes the empty struct
    // Copies count octets from the cursor; a field that does not fit into the octets received reads as zeros
    // and moves the cursor to the end.
    void Read(void* target, std::size_t count);
    std::uint16_t ReadWord();
    std::uint32_t ReadDword();
    std::uint64_t ReadQword();
    // A view of the struct at the cursor; one that does not fit into the octets received is the empty
    // struct and moves the cursor to the end. A struct cut short is not read in part: what a cut number's
    // first digits would say is not the number that was dialled.
    template <class T> std::unique_ptr<T> ReadStruct() {
        const std::size_t left = m_cursor < m_received ? m_received - m_cursor : 0;
        const std::uint8_t* at = left > 0 ? m_buffer.data() + m_cursor : nullptr;
        const std::size_t size = StructSizeAt(at, left);
        auto s = std::make_unique<T>(at, left);
        m_cursor = size > 0 ? m_cursor + size : m_buffer.size();
        return s;
    }
    // Common start of every building class: allocates exactly, sets Length and the command word.
    void Begin(std::uint16_t commandWord, std::size_t totalLength);
    std::size_t Cursor() const { return m_cursor; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_received = 0; // leading octets of m_buffer that parameters may be read from
    std::size_t m_cursor = 0;
};

// ---- building classes (requests and responses) ---------------------------------------------------------
// Struct parameters are taken over (null counts as an empty struct). ApplID and MessageNumber stay 0; the
// sender fills in ApplID before GetBytes().

class TListenReq : public TCapiMessage {
public:
    TListenReq(std::uint32_t controller, std::uint32_t infoMask, std::uint32_t cipMask,
               std::uint32_t cipMask2, std::unique_ptr<TCallingPartyNumber> callingPartyNumber,
               std::unique_ptr<TCallingPartySubAddress> callingPartySubaddress);
};

class TConnectResp : public TCapiMessage {
public:
    TConnectResp(std::uint32_t plci, std::uint16_t reject, std::unique_ptr<TBProtocol> bProtocol,
                 std::unique_ptr<TStruct> connectedNumber, std::unique_ptr<TStruct> connectedSubaddress,
                 std::unique_ptr<TStruct> llc, std::unique_ptr<TStruct> additionalInfo);
};

class TConnectActiveResp : public TCapiMessage {
public:
    explicit TConnectActiveResp(std::uint32_t plci);
};

class TConnectB3Req : public TCapiMessage {
public:
    TConnectB3Req(std::uint32_t plci, std::unique_ptr<TStruct> ncpi);
};

class TConnectB3Resp : public TCapiMessage {
public:
    TConnectB3Resp(std::uint32_t ncci, std::uint16_t reject, std::unique_ptr<TStruct> ncpi);
};

class TConnectB3ActiveResp : public TCapiMessage {
public:
    explicit TConnectB3ActiveResp(std::uint32_t ncci);
};

// On a 64-bit build the 32-bit Data field cannot hold an address: the message is 30 octets, Data is 0 and the
// address goes into Data64 after Flags. A 32-bit build keeps the 22-octet form with the address in Data.
// The block itself is not copied; it must stay valid until the library's put operation returns.
class TDataB3Req : public TCapiMessage {
public:
    TDataB3Req(std::uint32_t ncci, const void* data, std::uint16_t dataLength, std::uint16_t dataHandle,
               std::uint16_t flags);
};

class TDataB3Resp : public TCapiMessage {
public:
    TDataB3Resp(std::uint32_t ncci, std::uint16_t dataHandle);
};

class TDisconnectB3Req : public TCapiMessage {
public:
    TDisconnectB3Req(std::uint32_t ncci, std::unique_ptr<TStruct> ncpi);
};

class TDisconnectB3Resp : public TCapiMessage {
public:
    explicit TDisconnectB3Resp(std::uint32_t ncci);
};

class TDisconnectReq : public TCapiMessage {
public:
    TDisconnectReq(std::uint32_t plci, std::unique_ptr<TStruct> additionalInfo);
};

class TDisconnectResp : public TCapiMessage {
public:
    explicit TDisconnectResp(std::uint32_t plci);
};

class TInfoResp : public TCapiMessage {
public:
    explicit TInfoResp(std::uint32_t plci);
};

class TFacilityResp : public TCapiMessage {
public:
    TFacilityResp(std::uint32_t address, std::uint16_t facilitySelector,
                  std::unique_ptr<TStruct> facilityParameters);
};

class TAlertReq : public TCapiMessage {
public:
    TAlertReq(std::uint32_t plci, std::unique_ptr<TStruct> additionalInfo);
};

// ---- decoding classes (confirmations and indications) --------------------------------------------------
// Constructed from raw bytes (CreateFrom); struct fields are views into the message's own copy, never null.

class TListenConf : public TCapiMessage {
public:
    TListenConf(const std::uint8_t* source, std::size_t available);
    std::uint32_t Controller = 0;
    std::uint16_t Info = 0;
};

class TConnectConf : public TCapiMessage {
public:
    TConnectConf(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::uint16_t Info = 0;
};

class TConnectInd : public TCapiMessage {
public:
    TConnectInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::uint16_t CipValue = 0;
    std::unique_ptr<TCallingPartySubAddress> CalledPartyNumber; // AddressType = type/plan, Address = digits
    std::unique_ptr<TCallingPartyNumber> CallingPartyNumber;
    std::unique_ptr<TCallingPartySubAddress> CalledPartySubaddress;
    std::unique_ptr<TCallingPartySubAddress> CallingPartySubaddress;
    std::unique_ptr<TStruct> BC;
    std::unique_ptr<TStruct> LLC;
    std::unique_ptr<TStruct> HLC;
    std::unique_ptr<TStruct> AdditionalInfo;
};

class TConnectActiveInd : public TCapiMessage {
public:
    TConnectActiveInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::unique_ptr<TCallingPartyNumber> ConnectedNumber;
    std::unique_ptr<TCallingPartySubAddress> ConnectedSubaddress;
    std::unique_ptr<TStruct> LLC;
};

class TConnectB3Conf : public TCapiMessage {
public:
    TConnectB3Conf(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::uint16_t Info = 0;
};

class TConnectB3Ind : public TCapiMessage {
public:
    TConnectB3Ind(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::unique_ptr<TStruct> NCPI;
};

class TConnectB3ActiveInd : public TCapiMessage {
public:
    TConnectB3ActiveInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::unique_ptr<TStruct> NCPI;
};

class TDataB3Conf : public TCapiMessage {
public:
    TDataB3Conf(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::uint16_t DataHandle = 0;
    std::uint16_t Info = 0;
};

// The data block is not copied: Data is the address the library reports, valid until the application's next
// get operation. A message of 30 octets or more carries it in Data64 (the library's 64-bit form); a shorter
// one in the 32-bit Data32, which only a 32-bit build can use as an address. Data is null otherwise.
class TDataB3Ind : public TCapiMessage {
public:
    TDataB3Ind(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    const std::uint8_t* Data = nullptr;
    std::uint16_t DataLength = 0;
    std::uint16_t DataHandle = 0;
    std::uint16_t Flags = 0;
    std::uint32_t Data32 = 0; // the raw 32-bit Data field
    std::uint64_t Data64 = 0; // the raw 64-bit field (0 in the 22-octet form)
};

class TDisconnectB3Conf : public TCapiMessage {
public:
    TDisconnectB3Conf(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::uint16_t Info = 0;
};

class TDisconnectB3Ind : public TCapiMessage {
public:
    TDisconnectB3Ind(const std::uint8_t* source, std::size_t available);
    std::uint32_t NCCI = 0;
    std::uint16_t ReasonB3 = 0;
    std::unique_ptr<TStruct> NCPI;
};

class TDisconnectConf : public TCapiMessage {
public:
    TDisconnectConf(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::uint16_t Info = 0;
};

// ALERT_CONF reads exactly like DISCONNECT_CONF.
class TAlertConf : public TDisconnectConf {
public:
    using TDisconnectConf::TDisconnectConf;
};

class TDisconnectInd : public TCapiMessage {
public:
    TDisconnectInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::uint16_t Reason = 0;
};

class TInfoInd : public TCapiMessage {
public:
    TInfoInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t PLCI = 0;
    std::uint16_t InfoNumber = 0;
    std::unique_ptr<TStruct> InfoElement;
};

class TFacilityConf : public TCapiMessage {
public:
    TFacilityConf(const std::uint8_t* source, std::size_t available);
    std::uint32_t Address = 0;
    std::uint16_t Info = 0;
    std::uint16_t FacilitySelector = 0;
    std::unique_ptr<TStruct> FacilityParameters;
};

class TFacilityInd : public TCapiMessage {
public:
    TFacilityInd(const std::uint8_t* source, std::size_t available);
    std::uint32_t Address = 0;
    std::uint16_t FacilitySelector = 0;
    std::unique_ptr<TStruct> FacilityParameters;
};

// ---- creating and freeing -------------------------------------------------------------------------------

// Builds the object of the class that matches the command word (a plain TCapiMessage for words without a
// decoding class) from a copy of the raw bytes, of which `available` octets may be read. A message shorter
// than its 8-octet header, or whose Length says less than 8, becomes a plain header-only TCapiMessage.
std::unique_ptr<TCapiMessage> CreateCapiMessage(const std::uint8_t* source, std::size_t available);

// For the bytes the CAPI library hands out, which hold a complete message: reads the header and then the
// Length octets it announces (at least the 8 of the header).
std::unique_ptr<TCapiMessage> CreateCapiMessage(const std::uint8_t* source);

// Shows "Unbekannte Message. <command word>" through the message box handler when the message's command word
// is not one of the 34 known words; returns when the box is closed.
void ReportUnknownCapiMessage(const TCapiMessage& message);

// Destroys the message (after the box for an unknown command word) and leaves the reference null.
template <class T> void FreeCapiMessage(std::unique_ptr<T>& message) {
    if (message) {
        ReportUnknownCapiMessage(*message);
    }
    message.reset();
}

} // namespace capi
