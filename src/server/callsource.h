#pragma once
// Where the server takes its calls from: the CAPI (ISDN) or a home router's call monitor on TCP port 1012.
// Chosen in the settings file, section [anrufquelle]; scripts set these keys, so the names are fixed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ringcast::server {

inline constexpr const char* CallSourceSection = "anrufquelle";
inline constexpr const char* CallSourceKey = "quelle";    // "capi" (the default) or "router"
inline constexpr const char* RouterAddressKey = "router"; // host:port, the port 1012 when left out
inline constexpr const char* RouterKeepAliveKey = "keepalive_sekunden"; // how soon a silent drop is found

inline constexpr std::uint16_t RouterDefaultPort = 1012;
inline constexpr std::chrono::seconds RouterDefaultKeepAlive{60};

enum class CallSourceKind { Capi, Router };

// "router" (in any case, blanks around it ignored) chooses the router; everything else the CAPI, which has
// always been the source.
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
