#include "client/udpreceiver.h"

#include <QMetaObject>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ringcast::client {

struct UdpReceiver::Session {
    int socket = -1;
    int wake = -1; // eventfd written by stop() to end the poll
    std::uint16_t port = 0;
    std::thread reader;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::uint64_t delivered = 0; // deliveries whose handler has returned (or that were dropped)

    ~Session() {
        if (socket >= 0)
            ::close(socket);
        if (wake >= 0)
            ::close(wake);
    }
};

namespace {

bool parseAddress(const std::string& text, in_addr& out) {
    if (text.empty()) {
        out.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

int openBoundSocket(const std::string& address, int port, std::uint16_t& boundPort) {
    if (port <= 0 || port > 65535)
        return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!parseAddress(address, where.sin_addr))
        return -1;

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Address reuse lets several Ringcast clients on one computer (several users, a terminal server) share
    // the port and all receive each broadcast; a program that holds the port without it still keeps us out.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort = ntohs(bound.sin_port);
    return fd;
}

void readLoop(const std::shared_ptr<UdpReceiver::Session>& session, QPointer<QObject> context,
              UdpReceiver::Handler handler) {
    std::vector<char> buffer(UdpReceiver::MaxDatagram + 1);
    std::uint64_t sent = 0;
    for (;;) {
        pollfd fds[2] = {{session->socket, POLLIN, 0}, {session->wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        ssize_t n = ::recv(session->socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            continue; // EAGAIN, EINTR or a queued ICMP error: nothing to hand on
        std::string bytes(buffer.data(), static_cast<std::size_t>(n));

        ++sent;
        std::weak_ptr<UdpReceiver::Session> weak = session;
        bool posted = context && QMetaObject::invokeMethod(
                                     context.data(),
                                     [weak, handler, bytes = std::move(bytes)] {
                                         std::shared_ptr<UdpReceiver::Session> s = weak.lock();
                                         if (!s)
                                             return;
                                         {
                                             std::lock_guard lock(s->mutex);
                                             if (s->stopping)
                                                 return; // the receiver was switched off meanwhile
                                         }
                                         struct Done {
                                             UdpReceiver::Session& session;
                                             ~Done() {
                                                 {
                                                     std::lock_guard lock(session.mutex);
                                                     ++session.delivered;
                                                 }
                                                 session.changed.notify_all();
                                             }
                                         } done{*s};
                                         handler(bytes);
                                     },
                                     Qt::QueuedConnection);
        std::unique_lock lock(session->mutex);
        if (!posted)
            ++session->delivered;
        session->changed.wait(lock, [&] { return session->stopping || session->delivered >= sent; });
        if (session->stopping)
            return;
    }
}

} // namespace

UdpReceiver::UdpReceiver(QObject* context, Handler handler)
    : m_context(context), m_handler(std::move(handler)) {}

UdpReceiver::~UdpReceiver() {
    stop();
}

bool UdpReceiver::start(const std::string& address, int port) {
    if (m_session)
        return false;
    auto session = std::make_shared<Session>();
    session->socket = openBoundSocket(address, port, session->port);
    if (session->socket < 0)
        return false;
    session->wake = ::eventfd(0, EFD_CLOEXEC);
    if (session->wake < 0)
        return false;
    session->reader = std::thread(readLoop, session, m_context, m_handler);
    m_session = std::move(session);
    return true;
}

void UdpReceiver::stop() {
    std::shared_ptr<Session> session = std::move(m_session);
    if (!session)
        return;
    {
        std::lock_guard lock(session->mutex);
        session->stopping = true;
    }
    session->changed.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(session->wake, &one, sizeof one);
    if (session->reader.joinable())
        session->reader.join();
}

std::uint16_t UdpReceiver::boundPort() const {
    return m_session ? m_session->port : 0;
}

} // namespace ringcast::client
