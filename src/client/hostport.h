#pragma once
// The client's reading of its "address:port" option.
#include "stage/hostport.h"

#include <string_view>

namespace ringcast::client {

using stage::HostAndPort;
using stage::SplitHostAndPort;

// The port that the text reads as by TextToInt, taking the number in front of a stray character too
// ("2727x" gives 2727), or 0 when that number is no usable port (0, negative or above 65535).
int ListenPort(std::string_view portText);

} // namespace ringcast::client
