#include "capi/CpConst.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace capi {

namespace {

struct CommandRow {
    std::uint16_t word;
    const char* name;
};

constexpr CommandRow CommandTable[] = {
    {0x0180, "ALERT_REQ"},
    {0x0181, "ALERT_CONF"},
    {0x0280, "CONNECT_REQ"},
    {0x0281, "CONNECT_CONF"},
    {0x0282, "CONNECT_IND"},
    {0x0283, "CONNECT_RESP"},
    {0x0382, "CONNECT_ACTIVE_IND"},
    {0x0383, "CONNECT_ACTIVE_RESP"},
    {0x0480, "DISCONNECT_REQ"},
    {0x0481, "DISCONNECT_CONF"},
    {0x0482, "DISCONNECT_IND"},
    {0x0483, "DISCONNECT_RESP"},
    {0x0580, "LISTEN_REQ"},
    {0x0581, "LISTEN_CONF"},
    {0x0882, "INFO_IND"},
    {0x0883, "INFO_RESP"},
    {0x8080, "FACILITY_REQ"},
    {0x8081, "FACILITY_CONF"},
    {0x8082, "FACILITY_IND"},
    {0x8083, "FACILITY_RESP"},
    {0x8280, "CONNECT_B3_REQ"},
    {0x8281, "CONNECT_B3_CONF"},
    {0x8282, "CONNECT_B3_IND"},
    {0x8283, "CONNECT_B3_RESP"},
    {0x8382, "CONNECT_B3_ACTIVE_IND"},
    {0x8383, "CONNECT_B3_ACTIVE_RESP"},
    {0x8480, "DISCONNECT_B3_REQ"},
    {0x8481, "DISCONNECT_B3_CONF"},
    {0x8482, "DISCONNECT_B3_IND"},
    {0x8483, "DISCONNECT_B3_RESP"},
    {0x8680, "DATA_B3_REQ"},
    {0x8681, "DATA_B3_CONF"},
    {0x8682, "DATA_B3_IND"},
    {0x8683, "DATA_B3_RESP"},
};

struct InfoRow {
    std::uint16_t value;
    const char* text;
};

constexpr InfoRow InfoTable[] = {
    {0x0000, "OK"},
    {0x1001, "too many applications"},
    {0x1002, "logical block size too small, must be at least 128 bytes ($1002)"},
    {0x1003, "buffer exceeds 64 Kbytes"},
    {0x1004, "message buffer size too small, must be at least 1024 bytes"},
    {0x1005, "max. number of logical connections not supported"},
    {0x1007, "the message could not be accepted because of an internal busy condition"},
    {0x1008, "OS Resource error (e.g. no memory)"},
    {0x1009, "COMMON-ISDN-API not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    {0x1101, "illegal application number"},
    {0x1102, "illegal command or subcommand or message length less than 12 octets"},
    {0x1103, "the message could not be accepted because of a queue full condition."},
    {0x1104, "queue is empty"},
    {0x1105, "queue overflow, a message was lost."},
    {0x1106, "unknown notification parameter"},
    {0x1107, "the message could not be accepted because of an internal busy condition"},
    {0x1108, "OS Resource error (e.g. no memory)"},
    {0x1109, "COMMON-ISDN-API not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    {0x2001, "message not supported in current state"},
    {0x2002, "illegal Controller/PLCI/NCCI"},
    {0x2003, "no PLCI available"},
    {0x2004, "no NCCI available"},
    {0x2005, "no LISTEN-Resources available"},
    {0x2006, "no FAX resources available(protocol T.30)"},
    {0x2007, "illegal message parameter coding"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "flags not supported (reserved bits)"},
    {0x300B, "facility not supported"},
    {0x300C, "data length not supported by current protocol"},
    {0x300D, "reset procedure not supported by current protocol"},
    {0x300E, "TEI assignment failed"},
    {0x3301, "Protocol error layer 1 (broken line or B-channel removed by signalling protocol)"},
    {0x3302, "Protocol error layer 2"},
    {0x3303, "Protocol error layer 3"},
    {0x3304, "Another application got that call"},
    {0x3311, "Connecting not successful (remote station is no FAX G3 machine)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313, "Disconnected before transfer (remote station does not support transfer mode, e.g. resolution)"},
    {0x3314, "Disconnected during transfer (remote abort)"},
    {0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of T.30 "
             "commands)"},
    {0x3316, "Disconnected during transfer (local tx data underrun)"},
    {0x3317, "Disconnected during transfer (local rx data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    {0x3481, "Unallocated (unassigned) number"},
    {0x3482, "No route to specified transit network"},
    {0x3483, "No route to destination"},
    {0x3486, "Channel unacceptable"},
    {0x3487, "Call awarded and being delivered in an established channel"},
    {0x3490, "Normal call clearing"},
    {0x3491, "User busy"},
    {0x3492, "No user responding"},
    {0x3493, "No answer from user (user alerted)"},
    {0x3495, "Call rejected"},
    {0x3496, "Number changed"},
    {0x349A, "Non-selected user clearing"},
    {0x349B, "Destination out of order"},
    {0x349C, "Invalid number format"},
    {0x349D, "Facility rejected"},
    {0x349E, "Response to STATUS ENQUIRY"},
    {0x349F, "Normal, unspecified"},
    {0x34A2, "No circuit / channel available"},
    {0x34A6, "Network out of order"},
    {0x34A9, "Temporary failure"},
    {0x34AA, "Switching equipment congestion"},
    {0x34AB, "Access information discarded"},
    {0x34AC, "Requested circuit / channel not available"},
    {0x34AF, "Resources unavailable, unspecified"},
    {0x34B1, "Quality of service unavailable"},
    {0x34B2, "Requested facility not subscribed"},
    {0x34B9, "Bearer capability not authorized"},
    {0x34BA, "Bearer capability not presently available"},
    {0x34BF, "Service or option not available, unspecified"},
    {0x34C1, "Bearer capability not implemented"},
    {0x34C2, "Channel type not implemented"},
    {0x34C5, "Requested facility not implemented"},
    {0x34C6, "Only restricted digital information bearer capability is available"},
    {0x34CF, "Service or option not implemented, unspecified"},
    {0x34D1, "Invalid call reference value"},
    {0x34D2, "Identified channel does not exist"},
    {0x34D3, "A suspended call exists, but this call identity does not"},
    {0x34D4, "Call identity in use"},
    {0x34D5, "No call suspended"},
    {0x34D6, "Call having the requested call identity has been cleared"},
    {0x34D8, "Incompatible destination"},
    {0x34DB, "Invalid transit network selection"},
    {0x34DF, "Invalid message, unspecified"},
    {0x34E0, "Mandatory information element is missing"},
    {0x34E1, "Message type non-existent or not implemented"},
    {0x34E2, "Message not compatible with call state or message type non-existent or not implemented"},
    {0x34E3, "Information element non-existent or not implemented"},
    {0x34E4, "Invalid information element contents"},
    {0x34E5, "Message not compatible with call state"},
    {0x34E6, "Recovery on timer expiry"},
    {0x34EF, "Protocol error, unspecified"},
    {0x34FF, "Interworking, unspecified"},
};

struct CipRow {
    std::uint16_t value;
    const char* text;
};

constexpr CipRow CipTable[] = {
    {0, "no predefined profile"},
    {1, "speech"},
    {2, "unrestricted digital information"},
    {3, "restricted digital information"},
    {4, "3.1 kHz audio"},
    {5, "7.0 kHz audio"},
    {6, "video"},
    {7, "packet mode"},
    {8, "56 kBit/s rate adaptation"},
    {9, "unrestricted digital information with tones/announcements"},
    {16, "telephony"},
    {17, "fax group 2/3"},
    {18, "fax group 4 class 1"},
    {19, "Teletex service (basic and mixed), fax group 4 class 2"},
    {20, "Teletex service (basic and processable)"},
    {21, "Teletex service (basic)"},
    {22, "Videotex"},
    {23, "Telex"},
    {24, "message handling systems according X.400"},
    {25, "OSI applications according X.200"},
    {26, "7 kHz Telephony"},
    {27, "Video Telephony F.721, first connection"},
    {28, "Video Telephony F.721, second connection"},
};

static_assert(std::size(CommandTable) == 34);
static_assert(std::size(InfoTable) == 108);
static_assert(std::size(CipTable) == 23);

template <class Row, std::size_t N, class Key> const Row* Find(const Row (&table)[N], Key key) {
    const auto it =
        std::find_if(std::begin(table), std::end(table), [key](const Row& r) { return r.value == key; });
    return it == std::end(table) ? nullptr : it;
}

} // namespace

std::string CapiCommandName(std::uint16_t commandWord) {
    for (const auto& row : CommandTable) {
        if (row.word == commandWord) {
            return row.name;
        }
    }
    return "Unknown";
}

bool IsKnownCapiCommand(std::uint16_t commandWord) {
    return std::any_of(std::begin(CommandTable), std::end(CommandTable),
                       [commandWord](const CommandRow& r) { return r.word == commandWord; });
}

const std::vector<std::uint16_t>& KnownCapiCommands() {
    static const std::vector<std::uint16_t> words = [] {
        std::vector<std::uint16_t> w;
        for (const auto& row : CommandTable) {
            w.push_back(row.word);
        }
        return w;
    }();
    return words;
}

std::string CapiInfoText(std::int32_t info) {
    const auto value = static_cast<std::uint32_t>(info);
    const InfoRow* row = value <= 0xFFFF ? Find(InfoTable, static_cast<std::uint16_t>(value)) : nullptr;
    std::string text = row ? row->text : "unbekannter Fehler";
    if (value == 0) {
        return text;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, " ($%04X)", static_cast<unsigned>(value));
    return text + suffix;
}

std::string CipValueText(std::uint16_t cipValue) {
    const CipRow* row = Find(CipTable, cipValue);
    return row ? row->text : "";
}

std::uint32_t CapiMessageBufferSize(std::uint32_t maxLogicalConnection) {
    return 1024u * maxLogicalConnection + 1024u;
}

} // namespace capi
