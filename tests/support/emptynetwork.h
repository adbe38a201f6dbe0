#pragma once
#include <string>

namespace testsupport {

// Moves the calling process into a fresh network namespace with no interface up at all (not even
// loopback), so every send fails the way it does on a computer without a usable network. Call it before
// any thread starts. Returns an error text, or "" on success.
std::string EnterNetworkWithoutInterfaces();

} // namespace testsupport
