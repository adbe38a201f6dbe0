#pragma once
#include <cstdint>
#include <string>

namespace linesim {

struct Endpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT" with an IPv4 address or "localhost"; the box serves loopback only, so any other address is
// refused with a reason in `error` unless `anyAddress` is set (for a channel that only ever sends).
// `allowPortZero` admits port 0 (the kernel chooses).
bool parseEndpoint(const std::string& text, bool allowPortZero, Endpoint& endpoint, std::string& error,
                   bool anyAddress = false);

// A non-blocking listening TCP socket; -1 with a reason in `error`. The chosen port goes to `boundPort`.
int listenTcp(const Endpoint& endpoint, std::uint16_t& boundPort, std::string& error);
// A blocking connected TCP socket; -1 with a reason in `error`.
int connectTcp(const Endpoint& endpoint, std::string& error);
void setNonBlocking(int fd);

} // namespace linesim
