#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A new socket of `type` bound to 127.0.0.1:`port` (0: the kernel's choice), with SO_REUSEADDR; fd -1 when
// that failed.
LoopbackListener BoundSocket(int type, std::uint16_t port) {
    LoopbackListener bound;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return bound;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(port);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ::close(fd);
        return bound;
    }
    bound.fd = fd;
    bound.port = ntohs(a.sin_port);
    return bound;
}

// The port a socket of `type` gets bound to at `port`, or 0; the socket is closed again.
std::uint16_t BindAndClose(int type, std::uint16_t port) {
    const LoopbackListener bound = BoundSocket(type, port);
    if (bound.fd >= 0)
        ::close(bound.fd);
    return bound.port;
}

} // namespace

std::uint16_t FreeLoopbackPort(PortUse use) {
    if (use == PortUse::Tcp)
        return BindAndClose(SOCK_STREAM, 0);
    // The kernel picks a free UDP port; it is taken when TCP has it too, else the next one is tried.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = BindAndClose(SOCK_DGRAM, 0);
        if (port != 0 && BindAndClose(SOCK_STREAM, port) == port)
            return port;
    }
    return 0;
}

LoopbackListener ListenOnLoopback(std::uint16_t port, int backlog) {
    LoopbackListener listener = BoundSocket(SOCK_STREAM, port);
    if (listener.fd >= 0 && ::listen(listener.fd, backlog) != 0) {
        ::close(listener.fd);
        listener = {};
    }
    return listener;
}

LoopbackListener UdpOnLoopback() {
    return BoundSocket(SOCK_DGRAM, 0);
}

bool LoopbackAccepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = Loopback(port);
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return accepted;
}

} // namespace testsupport
