#pragma once
// Both programs' options keep an address and a port in one field, "address:port", split at the first ":".
#include <string>
#include <string_view>

namespace stage {

struct HostAndPort {
    std::string host; // empty when the text has no ":"
    std::string port; // everything after the first ":", or the whole text when there is none
};

HostAndPort SplitHostAndPort(std::string_view text);

} // namespace stage
