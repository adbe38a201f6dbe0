#pragma once
// The options keep adapter address and port in one field, "address:port", split at the first ":".
#include <string>
#include <string_view>

namespace ringcast::client {

struct HostAndPort {
    std::string host; // empty when the text has no ":"
    std::string port; // everything after the first ":", or the whole text when there is none
};

HostAndPort SplitHostAndPort(std::string_view text);

// The port that the text names, or 0 when it reads as no usable port (not a whole number, 0, negative or
// above 65535).
int ListenPort(std::string_view portText);

} // namespace ringcast::client
