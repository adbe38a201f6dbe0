/*
 * Checks the texts of the [sip] section and turns them into settings, and supplies the values that
 * follow from fields left empty. SettingsFromTexts goes through the fields in a fixed order and
 * stops at the first bad one with a message naming its key. Empty optional fields are stored
 * empty, or as port 0, and the Effective functions resolve them when asked. Code that needs the
 * real port, domain or login name must therefore go through those functions instead of reading the
 * fields.
 */
#include "sip/settings.h"

#include "stage/hostport.h"

#include <algorithm>
#include <cctype>

namespace sip {
namespace {

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Looser than IsUserText: it refuses blanks and control characters but lets other bytes through,
// including those of UTF-8 letters.
bool HasBlankOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// Characters a SIP user part or host may carry without escaping; anything else in a setting is refused
// rather than escaped, so what the user typed is what the registrar sees.
bool IsUserText(std::string_view text) {
    // all_of is true for an empty range, so emptiness is tested separately; this is what makes the
    // user name mandatory.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("-_.!~*'()&=+$,;?/%").find(c) != std::string_view::npos;
    });
}

// The colon is there for IPv6 addresses. Brackets are not accepted, so they have to be taken off
// before this check.
bool IsHostText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '-' || c == '.' || c == ':';
    });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

} // namespace

std::uint16_t EffectivePort(const SipSettings& settings) {
    if (settings.registrarPort != 0)
        return settings.registrarPort;
    // Port 0 means none was given; the default then depends on the transport, so changing the
    // transport can change the port as well.
    return settings.transport == Transport::Tls ? TlsPort : PlainPort;
}

std::string EffectiveDomain(const SipSettings& settings) {
    return settings.domain.empty() ? settings.registrarHost : settings.domain;
}

std::string EffectiveAuthUser(const SipSettings& settings) {
    return settings.authUser.empty() ? settings.user : settings.authUser;
}

std::string AddressOfRecordText(const SipSettings& settings) {
    const std::string domain = EffectiveDomain(settings);
    // The domain is kept without brackets, and only an IPv6 address can hold a colon. The brackets
    // go back on here, since a URI would otherwise read the last group as a port.
    const bool v6 = domain.find(':') != std::string::npos;
    return settings.user + "@" + (v6 ? "[" + domain + "]" : domain);
}

const char* TransportName(Transport transport) {
    switch (transport) {
    case Transport::Tcp:
        return "tcp";
    case Transport::Tls:
        return "tls";
    case Transport::Udp:
        break;
    }
    return "udp";
}

std::optional<RegistrarAddress> ParseRegistrar(std::string_view text) {
    const auto address = stage::ParseNetworkAddress(text);
    // A registrar is a name or an address: nothing that would change the meaning of a SIP URI.
    if (!address || !IsHostText(address->host))
        return std::nullopt;
    // A colon belongs to an IPv6 address only, which the parser took whole or in brackets.
    if (address->host.find(':') != std::string::npos && !address->bracketed && address->port)
        return std::nullopt;
    // A missing port becomes 0, which EffectivePort later replaces by the default of the
    // transport.
    return RegistrarAddress{address->host, address->port.value_or(0)};
}

std::optional<Transport> ParseTransport(std::string_view text) {
    const std::string lower = Lower(TrimBlanks(text));
    // An empty setting means UDP, while an unknown word gives nothing, so a typing error is
    // reported instead of silently becoming UDP.
    if (lower.empty() || lower == "udp")
        return Transport::Udp;
    if (lower == "tcp")
        return Transport::Tcp;
    if (lower == "tls")
        return Transport::Tls;
    return std::nullopt;
}

std::optional<unsigned> ParseExpiry(std::string_view text) {
    text = TrimBlanks(text);
    if (text.empty())
        return DefaultExpiry;
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count
    // towards the length: "03600" gives 3600, "003600" is refused.
    if (text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The lower bound also refuses "0", which is a number but no usable expiry.
    if (value < 1 || value > 86400)
        return std::nullopt;
    return value;
}

SipSettingsResult SettingsFromTexts(const SipTexts& texts) {
    SipSettingsResult result;
    // Returns a copy of result with only the error set; the settings are filled in at the very
    // end, so a refusal never hands out half-checked values.
    auto refuse = [&](const char* key, std::string_view value) {
        result.error =
            std::string("Ungültiger Wert für ") + key + " im Abschnitt [sip]: „" + std::string(value) + "“";
        return result;
    };
    SipSettings s;
    const std::string_view registrar = TrimBlanks(texts.registrar);
    const auto address = ParseRegistrar(registrar);
    if (!address)
        return refuse("registrar", registrar);
    s.registrarHost = address->host;
    s.registrarPort = address->port;

    const std::string_view user = TrimBlanks(texts.user);
    if (!IsUserText(user))
        return refuse("benutzer", user);
    s.user = std::string(user);

    const std::string_view authUser = TrimBlanks(texts.authUser);
    // Empty is allowed and means the user name serves for the login too, see EffectiveAuthUser.
    if (!authUser.empty() && HasBlankOrControl(authUser))
        return refuse("auth_benutzer", authUser);
    s.authUser = std::string(authUser);

    std::string_view domain = TrimBlanks(texts.domain);
    if (!domain.empty()) {
        // The brackets of an IPv6 address are dropped for storage. A bare "[]" is too short to be
        // stripped and then fails the host check, because brackets are not host characters.
        if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
            domain = domain.substr(1, domain.size() - 2);
        // The message quotes the text as typed, with its brackets, not the shortened one.
        if (!IsHostText(domain))
            return refuse("domain", TrimBlanks(texts.domain));
        s.domain = std::string(domain);
    }

    // The parser trims for itself; the trimming in the refusal only tidies the message. The expiry
    // below works the same way.
    const auto transport = ParseTransport(texts.transport);
    if (!transport)
        return refuse("transport", TrimBlanks(texts.transport));
    s.transport = *transport;

    const std::string_view ca = TrimBlanks(texts.caFile);
    // A path may hold blanks, never control characters.
    if (std::any_of(ca.begin(), ca.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return refuse("ca", ca);
    // An empty path passes the check and is stored empty; whether the file exists is not tested
    // here.
    s.caFile = std::string(ca);

    const auto expiry = ParseExpiry(texts.expiry);
    if (!expiry)
        return refuse("ablauf", TrimBlanks(texts.expiry));
    s.expiry = *expiry;

    result.settings = std::move(s);
    return result;
}

} // namespace sip
