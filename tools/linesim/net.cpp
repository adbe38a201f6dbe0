#include "linesim/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linesim {

namespace {

bool toAddress(const std::string& host, in_addr& address) {
    const std::string literal = host == "localhost" ? "127.0.0.1" : host;
    return ::inet_pton(AF_INET, literal.c_str(), &address) == 1;
}

} // namespace

bool parseEndpoint(const std::string& text, bool allowPortZero, Endpoint& endpoint, std::string& error,
                   bool anyAddress) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "expected HOST:PORT, got \"" + text + "\"";
        return false;
    }
    const std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
        error = "bad port in \"" + text + "\"";
        return false;
    }
    const unsigned long port = std::stoul(portText);
    if (port > 65535 || (port == 0 && !allowPortZero)) {
        error = "bad port in \"" + text + "\"";
        return false;
    }
    in_addr address{};
    if (!toAddress(host, address)) {
        error = "bad IPv4 address in \"" + text + "\"";
        return false;
    }
    // The box and its control channel answer anyone who connects, so they stay on loopback.
    if (!anyAddress && (ntohl(address.s_addr) >> 24) != 127) {
        error = "only loopback addresses (127.x.x.x) are allowed, got \"" + host + "\"";
        return false;
    }
    endpoint.host = host;
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int listenTcp(const Endpoint& endpoint, std::uint16_t& boundPort, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (!toAddress(endpoint.host, address.sin_addr)) {
        error = "bad address " + endpoint.host;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        error = "cannot listen on " + endpoint.text() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    setNonBlocking(fd);
    return fd;
}

int connectTcp(const Endpoint& endpoint, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (!toAddress(endpoint.host, address.sin_addr)) {
        error = "bad address " + endpoint.host;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace linesim
