#pragma once
// Where the server takes its calls from: the CAPI (ISDN), a home router's call monitor on TCP port 1012, or a
// telephone system that rings the server as one of its SIP extensions.
// Chosen in the settings file, section [anrufquelle]; scripts set these keys, so the names are fixed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ringcast::server {

inline constexpr const char* CallSourceSection = "anrufquelle";
inline constexpr const char* CallSourceKey = "quelle";    // "capi" (the default), "router" or "sip"
inline constexpr const char* RouterAddressKey = "router"; // host:port, the port 1012 when left out
inline constexpr const char* RouterKeepAliveKey = "keepalive_sekunden"; // how soon a silent drop is found

inline constexpr std::uint16_t RouterDefaultPort = 1012;
inline constexpr std::chrono::seconds RouterDefaultKeepAlive{60};

// The telephone system's extension, section [sip]; the password is in a file of its own (SipPasswordFile).
inline constexpr const char* SipSection = "sip";
inline constexpr const char* SipRegistrarKey = "registrar";
inline constexpr const char* SipUserKey = "benutzer";
inline constexpr const char* SipAuthUserKey = "auth_benutzer";
inline constexpr const char* SipDomainKey = "domain";
inline constexpr const char* SipTransportKey = "transport";
inline constexpr const char* SipCaKey = "ca";
inline constexpr const char* SipExpiryKey = "ablauf";
// Beside the program: ProgramBasePath() + this.
inline constexpr const char* SipPasswordFile = "sippw";

enum class CallSourceKind { Capi, Router, Sip };

// "router" or "sip" (in any case, blanks around it ignored) chooses that source; everything else the CAPI,
// which has always been the source.
CallSourceKind ReadCallSourceKind(std::string_view value);
std::string CallSourceValue(CallSourceKind kind);

struct RouterAddress {
    bool valid = false;
    std::string host;
    std::uint16_t port = RouterDefaultPort;
};

// "host", "host:port", "[v6 address]", "[v6 address]:port" or a bare IPv6 address. Invalid: no host, a port
// that is not a number from 1 to 65535, blanks or control characters in the host.
RouterAddress ParseRouterAddress(std::string_view text);

// The keep-alive time in whole seconds from the settings text; the default for an empty, invalid or
// non-positive value, at most one hour.
std::chrono::seconds ReadRouterKeepAlive(std::string_view value);

} // namespace ringcast::server
