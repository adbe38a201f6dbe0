#include "linesim/capimessage.h"

#include <cstdio>
#include <cstring>

namespace linesim {

std::string hexText(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

namespace {

// Zero octets behind the copied message: parameters that the sender left out at the end (libcapi20 knows a
// few more than CAPI 2.0, such as the global configuration of a B protocol) then read as empty.
constexpr std::size_t kPadding = 64;

const char* subLayout(char compound) {
    return compound == 'B' ? "wwwssss" : "sssss";
}

bool need(std::size_t end, std::size_t size) {
    return end <= size;
}

// Follows the same path as libcapi20's decoder; false as soon as a read would leave the buffer.
bool walk(const std::uint8_t* buf, std::size_t size, std::size_t& pos, const char* layout) {
    for (const char* p = layout; *p; ++p) {
        switch (*p) {
        case 'b':
        case 'w':
        case 'd':
        case 'q': {
            const std::size_t width = *p == 'b' ? 1 : *p == 'w' ? 2 : *p == 'd' ? 4 : 8;
            if (!need(pos + width, size))
                return false;
            pos += width;
            break;
        }
        case 's': {
            if (!need(pos + 1, size))
                return false;
            std::size_t total;
            if (buf[pos] != 0xFF) {
                total = 1 + std::size_t{buf[pos]};
            } else {
                if (!need(pos + 3, size))
                    return false;
                total = 3 + (std::size_t{buf[pos + 1]} | (std::size_t{buf[pos + 2]} << 8));
            }
            if (!need(pos + total, size))
                return false;
            pos += total;
            break;
        }
        case 'B':
        case 'A': {
            if (!need(pos + 1, size))
                return false;
            if (buf[pos] == 0) {
                pos += 1;
                break;
            }
            const std::size_t prefix = buf[pos] == 0xFF ? 3 : 1;
            if (!need(pos + prefix, size))
                return false;
            pos += prefix;
            if (!walk(buf, size, pos, subLayout(*p)))
                return false;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

const char* addressName(std::uint16_t command) {
    const std::uint8_t c = static_cast<std::uint8_t>(command >> 8);
    const std::uint8_t sub = static_cast<std::uint8_t>(command & 0xFF);
    switch (c) {
    case CAPI_LISTEN:
    case CAPI_MANUFACTURER:
        return "Controller";
    case CAPI_CONNECT:
        return sub == CAPI_REQ ? "Controller" : "PLCI";
    case CAPI_FACILITY:
        return "Address";
    case CAPI_CONNECT_B3:
        return sub == CAPI_REQ ? "PLCI" : "NCCI";
    case CAPI_CONNECT_B3_ACTIVE:
    case CAPI_CONNECT_B3_T90_ACTIVE:
    case CAPI_DATA_B3:
    case CAPI_DISCONNECT_B3:
    case CAPI_RESET_B3:
        return "NCCI";
    default:
        return "PLCI";
    }
}

// The digits of a called party number (one type octet) or a calling party number (type octet, and a
// presentation octet unless the type octet has its extension bit set).
std::string partyDigits(const unsigned char* s, bool calling) {
    const std::string content = structContent(s);
    std::size_t skip = 1;
    if (calling && !content.empty() && (static_cast<unsigned char>(content[0]) & 0x80) == 0)
        skip = 2;
    return content.size() > skip ? content.substr(skip) : std::string();
}

} // namespace

const char* parameterLayout(std::uint16_t command) {
    switch (command) {
    case commandWord(CAPI_ALERT, CAPI_REQ):
        return "dA";
    case commandWord(CAPI_ALERT, CAPI_CONF):
    case commandWord(CAPI_CONNECT, CAPI_CONF):
    case commandWord(CAPI_CONNECT_B3, CAPI_CONF):
    case commandWord(CAPI_DISCONNECT_B3, CAPI_CONF):
    case commandWord(CAPI_DISCONNECT, CAPI_CONF):
    case commandWord(CAPI_DISCONNECT, CAPI_IND):
    case commandWord(CAPI_INFO, CAPI_CONF):
    case commandWord(CAPI_LISTEN, CAPI_CONF):
    case commandWord(CAPI_RESET_B3, CAPI_CONF):
    case commandWord(CAPI_SELECT_B_PROTOCOL, CAPI_CONF):
        return "dw";
    case commandWord(CAPI_CONNECT, CAPI_REQ):
        return "dwssssBsssA";
    case commandWord(CAPI_CONNECT, CAPI_IND):
        return "dwsssssssA";
    case commandWord(CAPI_CONNECT, CAPI_RESP):
        return "dwBsssA";
    case commandWord(CAPI_CONNECT_ACTIVE, CAPI_IND):
        return "dsss";
    case commandWord(CAPI_CONNECT_ACTIVE, CAPI_RESP):
    case commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_RESP):
    case commandWord(CAPI_CONNECT_B3_T90_ACTIVE, CAPI_RESP):
    case commandWord(CAPI_DISCONNECT_B3, CAPI_RESP):
    case commandWord(CAPI_DISCONNECT, CAPI_RESP):
    case commandWord(CAPI_INFO, CAPI_RESP):
    case commandWord(CAPI_RESET_B3, CAPI_RESP):
        return "d";
    case commandWord(CAPI_CONNECT_B3, CAPI_REQ):
    case commandWord(CAPI_CONNECT_B3, CAPI_IND):
    case commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_IND):
    case commandWord(CAPI_CONNECT_B3_T90_ACTIVE, CAPI_IND):
    case commandWord(CAPI_DISCONNECT_B3, CAPI_REQ):
    case commandWord(CAPI_RESET_B3, CAPI_REQ):
    case commandWord(CAPI_RESET_B3, CAPI_IND):
        return "ds";
    case commandWord(CAPI_CONNECT_B3, CAPI_RESP):
    case commandWord(CAPI_DISCONNECT_B3, CAPI_IND):
    case commandWord(CAPI_FACILITY, CAPI_REQ):
    case commandWord(CAPI_FACILITY, CAPI_IND):
    case commandWord(CAPI_FACILITY, CAPI_RESP):
    case commandWord(CAPI_INFO, CAPI_IND):
        return "dws";
    case commandWord(CAPI_DATA_B3, CAPI_REQ):
    case commandWord(CAPI_DATA_B3, CAPI_IND):
        return "ddwwwq";
    case commandWord(CAPI_DATA_B3, CAPI_CONF):
        return "dww";
    case commandWord(CAPI_DATA_B3, CAPI_RESP):
        return "dw";
    case commandWord(CAPI_DISCONNECT, CAPI_REQ):
        return "dA";
    case commandWord(CAPI_FACILITY, CAPI_CONF):
        return "dwws";
    case commandWord(CAPI_INFO, CAPI_REQ):
        return "dsA";
    case commandWord(CAPI_LISTEN, CAPI_REQ):
        return "ddddss";
    case commandWord(CAPI_SELECT_B_PROTOCOL, CAPI_REQ):
        return "dB";
    default:
        return nullptr;
    }
}

std::unique_ptr<DecodedMessage> decodeMessage(const Bytes& payload) {
    auto m = std::make_unique<DecodedMessage>();
    const std::size_t size = payload.size();
    if (size >= 2)
        m->length = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
    if (size >= 6)
        m->command = commandWord(payload[4], payload[5]);
    if (size >= 8)
        m->messageNumber = static_cast<std::uint16_t>(payload[6] | (payload[7] << 8));
    if (size >= 12)
        m->address = static_cast<std::uint32_t>(payload[8]) | (static_cast<std::uint32_t>(payload[9]) << 8) |
                     (static_cast<std::uint32_t>(payload[10]) << 16) |
                     (static_cast<std::uint32_t>(payload[11]) << 24);
    if (m->length < 12 || m->length > size) {
        m->status = DecodedMessage::Status::BadLength;
        return m;
    }
    const char* layout = parameterLayout(m->command);
    if (!layout) {
        m->status = DecodedMessage::Status::UnknownCommand;
        return m;
    }
    m->buffer.assign(payload.begin(), payload.begin() + m->length);
    m->buffer.resize(m->length + kPadding, 0);
    std::size_t pos = 8;
    if (!walk(m->buffer.data(), m->buffer.size(), pos, layout)) {
        m->status = DecodedMessage::Status::BadParameters;
        return m;
    }
    m->trailing.assign(payload.begin() + m->length, payload.end());
    capi_message2cmsg(&m->cmsg, m->buffer.data());
    m->status = DecodedMessage::Status::Ok;
    return m;
}

std::optional<std::size_t> parameterEnd(const Bytes& message) {
    if (message.size() < 8)
        return std::nullopt;
    const char* layout = parameterLayout(commandWord(message[4], message[5]));
    std::size_t pos = 8;
    if (!layout || !walk(message.data(), message.size(), pos, layout))
        return std::nullopt;
    return pos;
}

void initMessage(_cmsg& m, std::uint16_t applId, std::uint16_t command, std::uint16_t messageNumber,
                 std::uint32_t address) {
    std::memset(&m, 0, sizeof m);
    capi_cmsg_header(&m, applId, static_cast<_cbyte>(command >> 8), static_cast<_cbyte>(command & 0xFF),
                     messageNumber, address);
    // Empty compound structs instead of a compound of empty parts, as a network sends them.
    m.AdditionalInfo = CAPI_DEFAULT;
    m.BProtocol = CAPI_DEFAULT;
}

Bytes encodeMessage(_cmsg& m) {
    unsigned char out[kMaxFrameLength];
    std::memset(out, 0, sizeof out);
    capi_cmsg2message(&m, out);
    std::size_t length = CAPIMSG_LEN(out);
    // capiutils moves a compound struct (the additional info) that takes the long form two octets on but
    // leaves them out of the Length; the walk along the layout finds the real end. (The box composes one
    // only as a message's last parameter, so nothing after it was overwritten.)
    const char* layout = parameterLayout(commandWord(m.Command, m.Subcommand));
    std::size_t end = 8;
    if (layout && walk(out, sizeof out, end, layout) && end > length) {
        length = end;
        out[0] = static_cast<unsigned char>(length & 0xFF);
        out[1] = static_cast<unsigned char>(length >> 8);
    }
    return Bytes(out, out + length);
}

Bytes encodeDataB3Ind(std::uint16_t applId, std::uint16_t messageNumber, std::uint32_t ncci,
                      std::uint16_t dataHandle, const std::uint8_t* block, std::size_t blockSize) {
    _cmsg m;
    initMessage(m, applId, commandWord(CAPI_DATA_B3, CAPI_IND), messageNumber, ncci);
    m.Data32 = 0;
    m.Data64 = 0;
    m.DataLength = static_cast<_cword>(blockSize);
    m.DataHandle = dataHandle;
    m.Flags = 0;
    Bytes bytes = encodeMessage(m);
    // capiutils adds the 64-bit data field of its own extension; the CAPI 2.0 message ends before it.
    constexpr std::size_t kClassicLength = 22;
    bytes.resize(kClassicLength);
    bytes[0] = kClassicLength;
    bytes[1] = 0;
    bytes.insert(bytes.end(), block, block + blockSize);
    return bytes;
}

std::string commandName(std::uint16_t command) {
    if (parameterLayout(command) || (command >> 8) == CAPI_MANUFACTURER) {
        const char* name =
            capi_cmd2str(static_cast<_cbyte>(command >> 8), static_cast<_cbyte>(command & 0xFF));
        if (name && *name)
            return name;
    }
    return hexText(command, 4);
}

std::string structContent(const unsigned char* s) {
    if (!s || s[0] == 0)
        return {};
    if (s[0] != 0xFF)
        return std::string(reinterpret_cast<const char*>(s + 1), s[0]);
    const std::size_t length = std::size_t{s[1]} | (std::size_t{s[2]} << 8);
    return std::string(reinterpret_cast<const char*>(s + 3), length);
}

Bytes makeStruct(const std::string& content) {
    Bytes out;
    if (content.size() < 0xFF) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(content.size() & 0xFF));
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::string describeParameters(const _cmsg& m) {
    const std::uint16_t command = commandWord(m.Command, m.Subcommand);
    const std::uint8_t sub = m.Subcommand;
    std::string out = std::string(addressName(command)) + "=" + hexText(m.adr.adrController, 8);
    auto add = [&out](const std::string& name, const std::string& value) { out += " " + name + "=" + value; };
    switch (m.Command) {
    case CAPI_LISTEN:
        if (sub == CAPI_REQ) {
            add("InfoMask", hexText(m.InfoMask, 8));
            add("CIPMask", hexText(m.CIPmask, 8));
        }
        break;
    case CAPI_CONNECT:
        if (sub == CAPI_IND || sub == CAPI_REQ) {
            add("CIP", std::to_string(m.CIPValue));
            add("Called", partyDigits(m.CalledPartyNumber, false));
            add("Calling", partyDigits(m.CallingPartyNumber, true));
        } else if (sub == CAPI_RESP) {
            add("Reject", std::to_string(m.Reject));
        }
        break;
    case CAPI_CONNECT_B3:
        if (sub == CAPI_RESP)
            add("Reject", std::to_string(m.Reject));
        break;
    case CAPI_DISCONNECT:
        if (sub == CAPI_IND)
            add("Reason", hexText(m.Reason, 4));
        break;
    case CAPI_DISCONNECT_B3:
        if (sub == CAPI_IND)
            add("ReasonB3", hexText(m.Reason_B3, 4));
        break;
    case CAPI_DATA_B3:
        if (sub == CAPI_REQ || sub == CAPI_IND)
            add("DataLength", std::to_string(m.DataLength));
        add("DataHandle", std::to_string(m.DataHandle));
        break;
    case CAPI_INFO:
        if (sub == CAPI_IND) {
            add("InfoNumber", hexText(m.InfoNumber, 4));
            add("InfoLength", std::to_string(structContent(m.InfoElement).size()));
        }
        break;
    case CAPI_FACILITY:
        add("Selector", std::to_string(m.FacilitySelector));
        if (sub == CAPI_IND && m.FacilitySelector == 1)
            add("Digits", structContent(m.FacilityIndicationParameter));
        break;
    default:
        break;
    }
    if (sub == CAPI_CONF)
        add("Info", hexText(m.Info, 4));
    return out;
}

} // namespace linesim
