#pragma once
// Constants and small helpers shared by the LineBox source files.
#include "linesim/linebox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace linesim::detail {

inline constexpr int kMaxApps = 240;
inline constexpr int kMaxCalls = 255; // the PLCI has one octet for the call
inline constexpr std::size_t kVoiceBlock = 1024;
inline constexpr std::chrono::milliseconds kVoiceInterval{128};
inline constexpr unsigned kMaxWindow = 7;                  // CAPI 2.0 allows at most 7 unanswered data blocks
inline constexpr std::size_t kMaxKeptVoice = 8000u * 600u; // ten minutes of what an application says
inline constexpr std::size_t kMaxInfoElement = 4000;       // an INFO_IND then still fits one frame

inline constexpr std::uint16_t kInfoIllegalMessage = 0x1102;
inline constexpr std::uint16_t kInfoWrongState = 0x2001;
inline constexpr std::uint16_t kInfoIllegalAddress = 0x2002;
inline constexpr std::uint16_t kInfoNoPlci = 0x2003;
inline constexpr std::uint16_t kInfoBadCoding = 0x2007;
inline constexpr std::uint16_t kInfoFacilityNotSupported = 0x300B;
inline constexpr std::uint16_t kInfoDataLength = 0x300C;
inline constexpr std::uint16_t kInfoResetNotSupported = 0x300D;
inline constexpr std::uint16_t kInfoTooManyApps = 0x1001;

inline constexpr std::uint16_t kReasonNormal = 0x3490;
inline constexpr std::uint16_t kReasonNonSelected = 0x349A;
inline constexpr std::uint16_t kReasonAnotherApp = 0x3304;
inline constexpr std::uint16_t kReasonNoChannel = 0x34A2;

inline std::string seconds(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

// The DISCONNECT_IND reason for a CONNECT_RESP reject value: CAPI 2.0 names 2..8, and a reject value
// 0x34xx carries a network cause itself.
inline std::uint16_t rejectReason(unsigned reject) {
    switch (reject) {
    case 2:
        return 0x3490; // normal call clearing
    case 3:
        return 0x3491; // user busy
    case 4:
        return 0x34AC; // requested circuit/channel not available
    case 5:
        return 0x349D; // facility rejected
    case 6:
        return 0x3486; // channel unacceptable
    case 7:
        return 0x34D8; // incompatible destination
    case 8:
        return 0x349B; // destination out of order
    default:
        return (reject & 0xFF00) == 0x3400 ? static_cast<std::uint16_t>(reject) : kReasonNormal;
    }
}

// Bearer capability and high layer compatibility as a public network sends them for each service.
struct Service {
    std::string bc;
    std::string hlc;
};

inline Service serviceFor(unsigned cip) {
    switch (cip) {
    case 1: // speech
        return {"\x80\x90\xA3", ""};
    case 2: // unrestricted digital information
    case 9:
        return {"\x88\x90", ""};
    case 3:
        return {"\x89\x90", ""};
    case 4: // 3.1 kHz audio
        return {"\x90\x90\xA3", ""};
    case 16: // telephony
        return {"\x80\x90\xA3", "\x91\x81"};
    case 17: // fax group 2/3
        return {"\x90\x90\xA3", "\x91\x84"};
    case 26: // 7 kHz telephony
        return {"\x88\x90", "\x91\x81"};
    default:
        return {"\x80\x90\xA3", ""};
    }
}

inline std::uint8_t typeOctet(const std::string& fromType) {
    if (fromType == "international")
        return 0x11;
    if (fromType == "national")
        return 0x21;
    if (fromType == "subscriber")
        return 0x41;
    return 0x01; // unknown type, ISDN numbering plan
}

inline bool allDigits(const std::string& text, const std::string& extra = "") {
    return std::all_of(text.begin(), text.end(), [&extra](char c) {
        return (c >= '0' && c <= '9') || extra.find(c) != std::string::npos;
    });
}

} // namespace linesim::detail
