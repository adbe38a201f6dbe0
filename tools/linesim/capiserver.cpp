#include "linesim/capiserver.h"

#include "linesim/controlframes.h"

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linesim {

namespace {

// An application that stops reading is cut off before its queue eats the machine.
constexpr std::size_t kMaxQueued = 4u * 1024u * 1024u;

// How long a cut-off connection may take to get its last messages out before it is reset anyway.
constexpr int kCutOffAttempts = 1000; // of 1 ms each

} // namespace

CapiServer::CapiServer(EventLoop& loop, BoxIdentity identity, TraceSink trace)
    : m_loop(loop), m_identity(std::move(identity)), m_trace(std::move(trace)) {}

CapiServer::~CapiServer() {
    for (auto& [fd, c] : m_connections) {
        m_loop.unwatch(fd);
        ::close(fd);
    }
    for (auto& [fd, c] : m_silenced)
        ::close(fd);
    if (m_listenFd >= 0) {
        m_loop.unwatch(m_listenFd);
        ::close(m_listenFd);
    }
}

bool CapiServer::listen(const Endpoint& endpoint, std::string& error) {
    m_listenFd = listenTcp(endpoint, m_port, error);
    if (m_listenFd < 0)
        return false;
    m_loop.watch(m_listenFd, POLLIN, [this](short) { onAccept(); });
    return true;
}

void CapiServer::onAccept() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->label = "-";
        m_connections[fd] = std::move(c);
        m_loop.watch(fd, POLLIN, [this, fd](short revents) { onEvents(fd, revents); });
    }
}

void CapiServer::onEvents(int fd, short revents) {
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    Connection* c = it->second.get();
    if (revents & POLLOUT) {
        flush(*c);
        if (!m_connections.contains(fd))
            return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    std::uint8_t buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        closeConnection(fd, "");
        return;
    }
    if (got < 0)
        return;
    c->reader.feed(buffer, static_cast<std::size_t>(got));
    Bytes payload;
    for (;;) {
        const auto result = c->reader.next(payload);
        if (result == FrameReader::Result::NeedMore)
            return;
        if (result == FrameReader::Result::Broken) {
            closeConnection(fd, "frame length out of range (2.." + std::to_string(kMaxFrameLength) + ")");
            return;
        }
        handleFrame(*c, payload);
        if (!m_connections.contains(fd) || c->closeWhenFlushed)
            return;
    }
}

void CapiServer::handleFrame(Connection& c, const Bytes& payload) {
    if (c.cuttingOff)
        return; // the line no longer listens to this application
    if (isControlFrame(payload)) {
        handleControl(c, payload);
        return;
    }
    if (c.app == 0) {
        closeConnection(c.fd, "CAPI message before registration");
        return;
    }
    if (m_box)
        m_box->handleMessage(c.app, payload);
}

void CapiServer::handleControl(Connection& c, const Bytes& payload) {
    const auto request = parseControlRequest(payload);
    if (!request) {
        closeConnection(c.fd, "control frame shorter than its header");
        return;
    }
    switch (request->command) {
    case control::kRegister: {
        if (c.app != 0) {
            m_trace("! " + c.label + " second registration on one connection ignored");
            return;
        }
        const auto registration = parseRegistration(*request);
        if (!registration) {
            closeConnection(c.fd, "registration frame too short");
            return;
        }
        std::uint16_t info = 0;
        const int app = m_box ? m_box->registerApp(*registration, info) : 0;
        if (app == 0) {
            if (info == 0)
                info = 0x1009; // not installed: no line behind this server
            queue(c, registrationAnswer(info));
            c.closeWhenFlushed = true; // the library closes its side too
            flush(c);
            return;
        }
        c.app = app;
        c.label = std::to_string(app);
        m_appFds[app] = c.fd;
        queue(c, registrationAnswer(0));
        return;
    }
    case control::kManufacturer:
        queue(c, manufacturerAnswer(m_identity.manufacturer));
        return;
    case control::kVersion:
        queue(c, versionAnswer(2, 0, 1, 0));
        return;
    case control::kSerialNumber:
        queue(c, serialNumberAnswer(m_identity.serialNumber));
        return;
    case control::kProfile:
        queue(c, profileAnswer(request->controller, m_identity.controllers, m_identity.channels));
        return;
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", request->command);
        m_trace("! " + c.label + " unknown control command " + text + " ignored");
        return;
    }
    }
}

CapiServer::Connection* CapiServer::appConnection(int app) {
    auto it = m_appFds.find(app);
    if (it == m_appFds.end())
        return nullptr;
    auto c = m_connections.find(it->second);
    return c == m_connections.end() ? nullptr : c->second.get();
}

void CapiServer::sendToApp(int app, const Bytes& message) {
    if (Connection* c = appConnection(app))
        queue(*c, message);
}

void CapiServer::stallApp(int app, const Bytes& octets) {
    Connection* c = appConnection(app);
    if (!c || c->cuttingOff || c->stalled)
        return;
    queueOctets(*c, octets);
    c->stalled = true;
}

void CapiServer::silenceApp(int app) {
    auto it = m_appFds.find(app);
    if (it == m_appFds.end())
        return;
    const int fd = it->second;
    m_appFds.erase(it);
    auto c = m_connections.find(fd);
    if (c == m_connections.end())
        return;
    // Out of the loop and out of the table of applications: no read, no write, no close, no release.
    m_loop.unwatch(fd);
    c->second->app = 0;
    c->second->out.clear();
    c->second->outStart = 0;
    m_silenced[fd] = std::move(c->second);
    m_connections.erase(c);
}

void CapiServer::dropApp(int app) {
    auto it = m_appFds.find(app);
    if (it == m_appFds.end())
        return;
    auto c = m_connections.find(it->second);
    if (c == m_connections.end() || c->second->cuttingOff)
        return;
    c->second->cuttingOff = true;
    const int fd = it->second;
    // Deferred: the LineBox asks for this in the middle of its own work and must not lose the application
    // under its feet.
    m_loop.startTimer(std::chrono::milliseconds(0), [this, fd]() { resetWhenSent(fd, 0); });
}

// A reset, unlike an orderly close, makes the application's next write fail at once, as when a real box
// drops a connection. A reset also throws away what the kernel has not sent yet, so it waits for that.
void CapiServer::resetWhenSent(int fd, int attempt) {
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    const Connection& c = *it->second;
    int unsent = 0;
    const bool waiting = c.outStart < c.out.size() || (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0);
    if (waiting && attempt < kCutOffAttempts) {
        m_loop.startTimer(std::chrono::milliseconds(1),
                          [this, fd, attempt]() { resetWhenSent(fd, attempt + 1); });
        return;
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    closeConnection(fd, "");
}

void CapiServer::queue(Connection& c, const Bytes& payload) {
    if (c.cuttingOff || c.stalled)
        return;
    if (c.closeWhenFlushed && c.out.size() > c.outStart)
        return;
    queueOctets(c, makeFrame(payload));
}

void CapiServer::queueOctets(Connection& c, const Bytes& octets) {
    if (c.out.size() - c.outStart + octets.size() > kMaxQueued) {
        // Closing from inside a LineBox call would pull the application out under its feet; defer it.
        const int fd = c.fd;
        m_loop.startTimer(std::chrono::milliseconds(0),
                          [this, fd]() { closeConnection(fd, "application does not read its messages"); });
        return;
    }
    const bool wasEmpty = c.out.size() == c.outStart;
    c.out.insert(c.out.end(), octets.begin(), octets.end());
    if (wasEmpty)
        flush(c);
}

void CapiServer::flush(Connection& c) {
    while (c.outStart < c.out.size()) {
        const ssize_t sent = ::send(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            // The peer is gone; the read side reports the close.
            c.out.clear();
            c.outStart = 0;
            break;
        }
        c.outStart += static_cast<std::size_t>(sent);
    }
    if (c.outStart == c.out.size()) {
        c.out.clear();
        c.outStart = 0;
        if (c.closeWhenFlushed) {
            const int fd = c.fd;
            m_loop.startTimer(std::chrono::milliseconds(0), [this, fd]() { closeConnection(fd, ""); });
            m_loop.setEvents(c.fd, 0);
            return;
        }
        m_loop.setEvents(c.fd, POLLIN);
    } else {
        m_loop.setEvents(c.fd, POLLIN | POLLOUT);
    }
}

void CapiServer::closeConnection(int fd, const std::string& why) {
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    const std::unique_ptr<Connection> c = std::move(it->second);
    m_connections.erase(it);
    m_loop.unwatch(fd);
    ::close(fd);
    if (!why.empty())
        m_trace("! " + c->label + " connection closed: " + why);
    if (c->app != 0) {
        m_appFds.erase(c->app);
        if (m_box)
            m_box->releaseApp(c->app);
    }
}

} // namespace linesim
