/*
 * Serves the control protocol to TCP clients from the event loop. onAccept registers a client,
 * onEvents collects its octets and hands complete lines to ControlProtocol, and send queues each
 * reply for flush to write. Clients are stored by descriptor for the loop, and a second map leads
 * from a lasting id to the descriptor for replies that come late. Both maps must change together.
 */
#include "linesim/controlserver.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linesim {

namespace {
// Room for send-raw with the largest payload a frame can carry, in hex.
constexpr std::size_t kMaxLine = 8448;
// Limits the replies waiting for one client, so a client that does not read cannot make memory
// grow without end.
constexpr std::size_t kMaxControlOut = 4u * 1024u * 1024u;
} // namespace

ControlServer::ControlServer(EventLoop& loop, ControlProtocol& protocol)
    : m_loop(loop), m_protocol(protocol) {}

ControlServer::~ControlServer() {
    for (auto& [fd, c] : m_clients) {
        m_loop.unwatch(fd);
        ::close(fd);
    }
    if (m_listenFd >= 0) {
        m_loop.unwatch(m_listenFd);
        ::close(m_listenFd);
    }
}

bool ControlServer::listen(const Endpoint& endpoint, std::string& error) {
    m_listenFd = listenTcp(endpoint, m_port, error);
    if (m_listenFd < 0)
        return false;
    m_loop.watch(m_listenFd, POLLIN, [this](short) { onAccept(); });
    return true;
}

void ControlServer::onAccept() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Client c;
        c.fd = fd;
        // The system reuses descriptor numbers after a close, but ids only count up, so a late
        // reply cannot reach a newer client on the same descriptor.
        c.id = m_nextId++;
        m_clientFds[c.id] = fd;
        m_clients[fd] = std::move(c);
        m_loop.watch(fd, POLLIN, [this, fd](short revents) { onEvents(fd, revents); });
    }
}

void ControlServer::onEvents(int fd, short revents) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    if (revents & POLLOUT) {
        flush(it->second);
        it = m_clients.find(fd);
        if (it == m_clients.end())
            return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        closeClient(fd);
        return;
    }
    if (got < 0)
        return;
    it->second.in.append(buffer, static_cast<std::size_t>(got));
    const std::uint64_t id = it->second.id;
    for (;;) {
        // Looks the client up afresh for each line, since running a command may have removed it;
        // the id check also notices a new client on the same descriptor.
        auto client = m_clients.find(fd);
        if (client == m_clients.end() || client->second.id != id)
            return;
        std::string& in = client->second.in;
        const auto newline = in.find('\n');
        if (newline == std::string::npos) {
            // No line end has come yet, so the rest cannot be skipped reliably and the client is
            // closed. A complete line that is too long is only refused below, and the next one is
            // still read.
            if (in.size() > kMaxLine) {
                send(id, "error line too long");
                closeClient(fd);
            }
            return;
        }
        std::string line = in.substr(0, newline);
        in.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxLine) {
            send(id, "error line too long");
            continue;
        }
        // Captures the id and not the descriptor or a reference, because a burst replies long
        // after this call.
        m_protocol.execute(line, [this, id](const std::string& reply) { send(id, reply); });
    }
}

void ControlServer::send(std::uint64_t clientId, const std::string& line) {
    auto fdIt = m_clientFds.find(clientId);
    if (fdIt == m_clientFds.end())
        return; // the client has gone; a late burst reply is dropped
    Client& c = m_clients.at(fdIt->second);
    // A reply that would pass the limit is dropped whole, so the client never sees part of a line.
    if (c.out.size() + line.size() > kMaxControlOut)
        return;
    c.out += line;
    c.out += '\n';
    flush(c);
}

void ControlServer::flush(Client& c) {
    while (!c.out.empty()) {
        const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            // The connection is broken, so the output is discarded. The client is not removed here
            // because callers still hold a reference to it; onEvents closes it when the loop
            // reports the error.
            c.out.clear();
            break;
        }
        c.out.erase(0, static_cast<std::size_t>(sent));
    }
    // Asks for POLLOUT only while output remains; a writable socket would otherwise wake the loop
    // constantly.
    m_loop.setEvents(c.fd, c.out.empty() ? POLLIN : (POLLIN | POLLOUT));
}

// Removes the client from both maps, which ends any reference to it, and stops watching before the
// descriptor is closed and its number can be reused.
void ControlServer::closeClient(int fd) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    m_clientFds.erase(it->second.id);
    m_clients.erase(it);
    m_loop.unwatch(fd);
    ::close(fd);
}

} // namespace linesim
