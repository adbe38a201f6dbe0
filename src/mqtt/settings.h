#pragma once
// Where the MQTT broker is and how to log in, and the file that keeps the broker's password beside the
// program (a secret of its own, never in the settings file).
#include "stage/files.h"
#include "stage/passwordfile.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

inline constexpr std::uint16_t PlainPort = 1883;
inline constexpr std::uint16_t TlsPort = 8883;

struct BrokerSettings {
    std::string host;       // name, IPv4 or IPv6 address (brackets allowed: "[::1]")
    std::uint16_t port = 0; // 0: 1883, or 8883 with tls
    bool tls = false;
    std::string caFile; // with tls: the CA certificates to trust (PEM); empty: the system's CAs
    std::string user;   // empty: no login
    std::string password;
    std::string clientId; // empty: the library makes one up
    // Wait after a failed attempt or a loss: the first, doubling after every failed attempt, at most the
    // second. Tests shorten them; the programs keep the defaults.
    std::chrono::milliseconds firstRetry{1000}, maxRetry{60000};
};

// The port a connection uses: the given one, or the protocol's default.
std::uint16_t EffectivePort(const BrokerSettings& settings);

struct BrokerAddress {
    std::string host;       // without brackets
    std::uint16_t port = 0; // 0 when the text names none
};

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address (two or more ":", no port). Nothing for
// an empty host, a port that is not 1..65535, blanks or control characters, or unbalanced brackets.
std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text);

// The password file (one line, mode 0600) is read and written as every password file of the programs.
using stage::PasswordFile;
using stage::ReadPasswordFile;
using stage::WritePasswordFile;

} // namespace mqtt
