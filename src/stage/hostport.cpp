#include "stage/hostport.h"

#include <algorithm>

namespace stage {
namespace {

bool BlankOrControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7F;
}

std::optional<std::uint16_t> PortFrom(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

HostAndPort SplitHostAndPort(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {std::string(), std::string(text)};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<NetworkAddress> ParseNetworkAddress(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), BlankOrControl))
        return std::nullopt;
    NetworkAddress address;
    std::string_view host = text;
    std::optional<std::string_view> portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
        }
        address.bracketed = true;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } // more than one ":": a bare IPv6 address, no room for a port
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    address.host = std::string(host);
    if (portText) {
        address.port = PortFrom(*portText);
        if (!address.port)
            return std::nullopt;
    }
    return address;
}

std::string NetworkAddressText(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace stage
