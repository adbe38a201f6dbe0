#pragma once
// Network addresses as users type them, and as the programs show them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stage {

// Both programs' options keep an address and a port in one field, "address:port", split at the first ":".
struct HostAndPort {
    std::string host; // empty when the text has no ":"
    std::string port; // everything after the first ":", or the whole text when there is none
};

HostAndPort SplitHostAndPort(std::string_view text);

// A peer's address: "host", "host:port", "[v6 address]", "[v6 address]:port" or a bare IPv6 address (no
// port then).
struct NetworkAddress {
    std::string host;                  // without brackets
    std::optional<std::uint16_t> port; // when the text gives one
    bool bracketed = false;            // the host was written in brackets
};

// Nothing when the text holds a blank or control character, a bracket does not close, something other than
// ":port" follows it, the host is empty or holds a bracket, a ":" has no port after it, or the port is no
// number from 1 to 65535.
std::optional<NetworkAddress> ParseNetworkAddress(std::string_view text);

// "host:port", with an IPv6 address in brackets ("[fd00::1]:1883").
std::string NetworkAddressText(const std::string& host, std::uint16_t port);

} // namespace stage
