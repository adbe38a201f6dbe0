/*
 * Fills in the default port and turns typed broker text into host and port, leaving the syntax
 * itself to stage::ParseNetworkAddress.
 */
#include "mqtt/settings.h"

#include "stage/hostport.h"

namespace mqtt {

std::uint16_t EffectivePort(const BrokerSettings& settings) {
    if (settings.port != 0)
        return settings.port;
    return settings.tls ? TlsPort : PlainPort;
}

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text) {
    const std::optional<stage::NetworkAddress> parsed = stage::ParseNetworkAddress(text);
    // Brackets are for IPv6 addresses only.
    if (!parsed || (parsed->bracketed && parsed->host.find(':') == std::string::npos))
        return std::nullopt;
    BrokerAddress address;
    address.host = parsed->host;
    // 0 means the text named no port, the same value EffectivePort replaces by 1883 or 8883.
    address.port = parsed->port.value_or(0);
    return address;
}

} // namespace mqtt
