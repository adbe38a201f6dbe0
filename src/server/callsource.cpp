#include "server/callsource.h"

#include "stage/text.h"

#include <algorithm>
#include <cctype>

namespace ringcast::server {
namespace {

bool validHost(std::string_view host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7F;
    });
}

bool readPort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    stage::IntParse number = stage::TextToInt(text);
    if (!number.valid || number.value < 1 || number.value > 65535)
        return false;
    port = static_cast<std::uint16_t>(number.value);
    return true;
}

} // namespace

CallSourceKind ReadCallSourceKind(std::string_view value) {
    std::string word = stage::TrimSpaces(value);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word == "router" ? CallSourceKind::Router : CallSourceKind::Capi;
}

std::string CallSourceValue(CallSourceKind kind) {
    return kind == CallSourceKind::Router ? "router" : "capi";
}

RouterAddress ParseRouterAddress(std::string_view text) {
    RouterAddress address;
    const std::string trimmed = stage::TrimSpaces(text);
    std::string_view rest = trimmed;
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return address;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return address;
            port = rest.substr(1);
            if (port.empty())
                return address;
        }
    } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
        host = rest; // a bare IPv6 address: no room for a port
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty())
            return address;
    } else {
        host = rest;
    }
    if (!validHost(host) || (!port.empty() && !readPort(port, address.port)))
        return address;
    address.host = std::string(host);
    address.valid = true;
    return address;
}

std::chrono::seconds ReadRouterKeepAlive(std::string_view value) {
    stage::IntParse number = stage::TextToInt(value);
    if (!number.valid || number.value <= 0)
        return RouterDefaultKeepAlive;
    return std::chrono::seconds(std::min<long long>(number.value, 3600));
}

} // namespace ringcast::server
