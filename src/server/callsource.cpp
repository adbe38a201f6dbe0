#include "server/callsource.h"

#include "stage/hostport.h"
#include "stage/text.h"

#include <algorithm>
#include <cctype>

namespace ringcast::server {
namespace {} // namespace

CallSourceKind ReadCallSourceKind(std::string_view value) {
    std::string word = stage::TrimSpaces(value);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "router")
        return CallSourceKind::Router;
    if (word == "sip")
        return CallSourceKind::Sip;
    return CallSourceKind::Capi;
}

std::string CallSourceValue(CallSourceKind kind) {
    switch (kind) {
    case CallSourceKind::Router:
        return "router";
    case CallSourceKind::Sip:
        return "sip";
    case CallSourceKind::Capi:
        break;
    }
    return "capi";
}

RouterAddress ParseRouterAddress(std::string_view text) {
    RouterAddress address;
    const std::optional<stage::NetworkAddress> parsed = stage::ParseNetworkAddress(stage::TrimSpaces(text));
    if (!parsed)
        return address;
    address.host = parsed->host;
    address.port = parsed->port.value_or(RouterDefaultPort);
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
