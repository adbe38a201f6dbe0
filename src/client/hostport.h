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

// The port that the text reads as by TextToInt, taking the number in front of a stray character too
// ("2727x" gives 2727), or 0 when that number is no usable port (0, negative or above 65535).
int ListenPort(std::string_view portText);

} // namespace ringcast::client
