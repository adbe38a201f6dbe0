#include "client/hostport.h"

#include "stage/text.h"

namespace ringcast::client {

HostAndPort SplitHostAndPort(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {std::string(), std::string(text)};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

int ListenPort(std::string_view portText) {
    stage::IntParse parsed = stage::TextToInt(portText);
    if (!parsed.valid || parsed.value <= 0 || parsed.value > 65535)
        return 0;
    return parsed.value;
}

} // namespace ringcast::client
