#include "server/udpclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace ringcast::server {

UdpClient::UdpClient(std::string destinationAddress) : m_destination(std::move(destinationAddress)) {}

UdpClient::~UdpClient() {
    setActive(false);
}

void UdpClient::setActive(bool active) {
    if (active == this->active())
        return;
    if (!active) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    int on = BroadcastEnabled ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "SO_BROADCAST");
    }
    m_fd = fd;
}

void UdpClient::Broadcast(std::string_view text, unsigned short port) {
    if (m_fd < 0)
        throw std::system_error(EBADF, std::generic_category(), "UDP client not active");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, m_destination.c_str(), &to.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "destination address");
    // The broadcast permission is on for the send whatever BroadcastEnabled says, and follows it again after.
    int on = 1;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        throw std::system_error(errno, std::generic_category(), "SO_BROADCAST");
    ssize_t sent =
        ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int err = errno;
    int after = BroadcastEnabled ? 1 : 0;
    ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &after, sizeof after);
    if (sent < 0)
        throw std::system_error(err, std::generic_category(), "sendto");
    if (static_cast<std::size_t>(sent) != text.size())
        throw std::system_error(EMSGSIZE, std::generic_category(), "sendto sent part of the datagram");
}

} // namespace ringcast::server
