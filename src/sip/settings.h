#pragma once
// Where the telephone system (registrar) is and how the program registers there as an extension, and the
// reading of the [sip] settings texts into that form. No Qt, no SIP stack: the windows and the server use it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sip {

enum class Transport { Udp, Tcp, Tls };

inline constexpr std::uint16_t PlainPort = 5060;
inline constexpr std::uint16_t TlsPort = 5061;
inline constexpr unsigned DefaultExpiry = 600;

struct SipSettings {
    std::string registrarHost;       // name, IPv4 or IPv6 address (without brackets)
    std::uint16_t registrarPort = 0; // 0: 5060, with TLS 5061
    std::string user;                // the extension: user part of the address of record
    std::string authUser;            // empty: same as user
    std::string domain;              // empty: the registrar's host
    Transport transport = Transport::Udp;
    std::string caFile;              // with TLS: the CA certificates to trust (PEM); empty: the system's
    unsigned expiry = DefaultExpiry; // registration time asked for, seconds
    std::string password;            // never logged, never shown

    // Tuning; the programs keep the defaults, tests shorten them.
    // Wait after a failed attempt or a loss: the first, doubling, at most the second.
    std::chrono::milliseconds firstRetry{1000}, maxRetry{60000};
    // How often the link is checked while registered: a CRLF ping on TCP/TLS (the stack pings no more often
    // than every 20 s, and the answer must come within ten seconds), a fresh registration on UDP (keeps a NAT
    // binding open and finds a registrar that forgot us after a restart).
    std::chrono::seconds keepAlive{30};
    // A call whose INVITE was neither cancelled nor otherwise ended after this time counts as missed.
    std::chrono::seconds ringTimeout{180};
    // How long a stop may spend on unregistering before the stack is closed anyway.
    std::chrono::milliseconds unregisterTimeout{2000};
    // A first registration that fails is tried again (Unreachable, then Connected) instead of ending the
    // monitor (ConnectFailed).
    bool keepTrying = false;
    // The secret that the Contact we register carries and that every INVITE the registrar forwards to us
    // must bring back in its Request-URI. Empty: a fresh random one for each start (what the programs do);
    // tests set their own to ring the extension directly.
    std::string contactToken;
};

std::uint16_t EffectivePort(const SipSettings& settings);
// The domain of the address of record: the setting, or the registrar's host.
std::string EffectiveDomain(const SipSettings& settings);
std::string EffectiveAuthUser(const SipSettings& settings);
// "100@pbx.example" for the log.
std::string AddressOfRecordText(const SipSettings& settings);
const char* TransportName(Transport transport); // "udp", "tcp", "tls"

struct RegistrarAddress {
    std::string host;       // without brackets
    std::uint16_t port = 0; // 0 when the text names none
};

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address (two or more ":", no port). Nothing for
// an empty host, a port that is not 1..65535, blanks or control characters, or unbalanced brackets.
std::optional<RegistrarAddress> ParseRegistrar(std::string_view text);
// "udp" (also empty), "tcp", "tls", any letter case.
std::optional<Transport> ParseTransport(std::string_view text);
// Decimal seconds, empty: the default; 1..86400 taken, anything else refused.
std::optional<unsigned> ParseExpiry(std::string_view text);

// The [sip] keys as the settings file holds them.
struct SipTexts {
    std::string registrar; // registrar
    std::string user;      // benutzer
    std::string authUser;  // auth_benutzer
    std::string domain;    // domain
    std::string transport; // transport
    std::string caFile;    // ca
    std::string expiry;    // ablauf
};

struct SipSettingsResult {
    std::optional<SipSettings> settings; // set when every text was understood
    std::string error;                   // otherwise one German sentence naming the key and the text
};

// Reads the texts into settings (password and tuning left at their defaults). Surrounding blanks are ignored.
SipSettingsResult SettingsFromTexts(const SipTexts& texts);

} // namespace sip
