#include "stage/hostport.h"

namespace stage {

HostAndPort SplitHostAndPort(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {std::string(), std::string(text)};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

} // namespace stage
