#include "client/udpreceiver.h"

#include "client/adapter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <optional>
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
    // Set when the receiver listens for one adapter: the socket is bound to every adapter then, and this
    // keeps what belongs to the one.
    std::optional<AdapterFilter> adapter;
    std::thread reader;
    std::shared_ptr<stage::MainThreadPoster> poster;
    Handler handler;
    LossHandler onLoss;
    ArrivalTap tap;
    Gate gate;
    RefusalHandler onRefusal;

    struct Waiting {
        std::string bytes;
        std::uint64_t lostAfter = 0; // dropped for a full queue after this one arrived
    };

    std::mutex mutex;
    // Guarded by mutex:
    std::deque<Waiting> queue;
    std::size_t queueBytes = 0;
    bool stopping = false;
    bool handing = false; // a hand-over is posted to the main thread or its handler runs
    std::size_t tapsWaiting = 0;
    std::size_t refusalsWaiting = 0;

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

// Binds the session's socket; false, with nothing open, when the address or port cannot be had.
bool openBoundSocket(UdpReceiver::Session& session, const std::string& address, int port) {
    if (port <= 0 || port > 65535)
        return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!parseAddress(address, where.sin_addr))
        return false;
    if (where.sin_addr.s_addr != htonl(INADDR_ANY)) {
        // An adapter's own address: listen everywhere and keep what comes for that adapter. An address
        // that no interface shows (one of 127.0.0.0/8 besides 127.0.0.1) is bound as it is, or refused by
        // the system when it is none of this computer's.
        session.adapter = FindAdapter(where.sin_addr);
        if (session.adapter)
            where.sin_addr.s_addr = htonl(INADDR_ANY);
    }

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    // Address reuse lets several Ringcast clients on one computer (several users, a terminal server) share
    // the port and all receive each broadcast; a program that holds the port without it still keeps us out.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        (session.adapter && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        session.adapter.reset();
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    session.port = ntohs(bound.sin_port);
    session.socket = fd;
    return true;
}

// Reads one datagram into the buffer; -1 when there was none, or when it was not for the session's adapter.
ssize_t receiveOne(UdpReceiver::Session& session, std::vector<char>& buffer) {
    if (!session.adapter)
        return ::recv(session.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(session.socket, &message, MSG_DONTWAIT);
    if (n < 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        if (session.adapter->keeps(info.ipi_addr, static_cast<unsigned>(info.ipi_ifindex)))
            return n;
        return -1;
    }
    return -1; // without the arrival details nothing tells where it came from
}

void handOver(const std::weak_ptr<UdpReceiver::Session>& session);
void postHandOver(const std::shared_ptr<UdpReceiver::Session>& session);

// Shows the tap a datagram that just arrived, without waiting for the handler.
void postTap(const std::shared_ptr<UdpReceiver::Session>& session, const char* bytes, std::size_t size,
             Arrival via) {
    if (!session->tap)
        return;
    {
        std::lock_guard lock(session->mutex);
        if (session->tapsWaiting >= UdpReceiver::TapCapacity)
            return;
        ++session->tapsWaiting;
    }
    session->poster->Post([weak = std::weak_ptr(session), datagram = std::string(bytes, size), via] {
        std::shared_ptr<UdpReceiver::Session> running = weak.lock();
        if (!running)
            return;
        {
            std::lock_guard lock(running->mutex);
            --running->tapsWaiting;
            if (running->stopping)
                return;
        }
        running->tap(datagram, via);
    });
}

// Asks the gate about a datagram that just arrived; a refused one is reported (bounded) and goes no further.
bool passesGate(const std::shared_ptr<UdpReceiver::Session>& session, std::string_view datagram) {
    if (!session->gate)
        return true;
    const UdpReceiver::Verdict verdict = session->gate(datagram);
    if (verdict == UdpReceiver::Verdict::Show)
        return true;
    if (!session->onRefusal)
        return false;
    {
        std::lock_guard lock(session->mutex);
        if (session->stopping || session->refusalsWaiting >= UdpReceiver::RefusalCapacity)
            return false;
        ++session->refusalsWaiting;
    }
    session->poster->Post([weak = std::weak_ptr(session), verdict] {
        std::shared_ptr<UdpReceiver::Session> running = weak.lock();
        if (!running)
            return;
        {
            std::lock_guard lock(running->mutex);
            --running->refusalsWaiting;
            if (running->stopping)
                return;
        }
        running->onRefusal(verdict);
    });
    return false;
}

// Puts a datagram into the queue, or counts it as lost when the queue is full; true when a hand-over must be
// posted. Called with the session's mutex held.
bool enqueue(UdpReceiver::Session& session, const char* bytes, std::size_t size) {
    auto& queue = session.queue;
    if (!queue.empty() &&
        (queue.size() >= UdpReceiver::QueueCapacity || session.queueBytes + size > UdpReceiver::QueueBytes)) {
        ++queue.back().lostAfter;
    } else {
        queue.push_back({std::string(bytes, size), 0});
        session.queueBytes += size;
    }
    if (session.handing)
        return false;
    session.handing = true;
    return true;
}

// Asks the main thread to take the oldest waiting datagram. Only one such request is ever outstanding
// (the handing flag), so the handler runs for one datagram at a time even inside a nested event loop. The
// request holds its session weakly and finds it stopped when it comes late, so no hand-over of one session
// can ever reach a later one.
void postHandOver(const std::shared_ptr<UdpReceiver::Session>& session) {
    session->poster->Post([weak = std::weak_ptr(session)] { handOver(weak); });
}

// The reader thread: empties the socket into the queue as fast as datagrams come, whatever the handler does.
void readLoop(const std::shared_ptr<UdpReceiver::Session>& session) {
    std::vector<char> buffer(UdpReceiver::MaxDatagram + 1);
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
        ssize_t n = receiveOne(*session, buffer);
        if (n < 0)
            continue; // EAGAIN, EINTR, a queued ICMP error or another adapter's: nothing to hand on
        const std::size_t size = static_cast<std::size_t>(n);
        if (!passesGate(session, std::string_view(buffer.data(), size)))
            continue;

        bool post = false;
        {
            std::lock_guard lock(session->mutex);
            if (session->stopping)
                return;
            post = enqueue(*session, buffer.data(), size);
        }
        // The hand-over first: what the tap does (a journal write) must not hold up the popup.
        if (post)
            postHandOver(session);
        postTap(session, buffer.data(), size, Arrival::Udp);
    }
}

// On the main thread: handles the oldest waiting datagram, then asks for the next one.
void handOver(const std::weak_ptr<UdpReceiver::Session>& session) {
    using Session = UdpReceiver::Session;
    std::shared_ptr<Session> running = session.lock();
    if (!running)
        return;
    Session::Waiting next;
    {
        std::lock_guard lock(running->mutex);
        if (running->stopping)
            return; // switched off meanwhile: what waits is dropped
        if (running->queue.empty()) {
            running->handing = false;
            return;
        }
        next = std::move(running->queue.front());
        running->queue.pop_front();
        running->queueBytes -= next.bytes.size();
    }
    // Asks for the next datagram however the handler ends, so one failure never stalls the receiver.
    struct Continue {
        const std::shared_ptr<Session>& session;
        ~Continue() {
            {
                std::lock_guard lock(session->mutex);
                if (session->stopping)
                    return;
                if (session->queue.empty()) {
                    session->handing = false;
                    return;
                }
            }
            postHandOver(session);
        }
    } askForMore{running};

    running->handler(next.bytes);
    if (next.lostAfter > 0 && running->onLoss) {
        bool stopped;
        {
            std::lock_guard lock(running->mutex);
            stopped = running->stopping;
        }
        if (!stopped)
            running->onLoss(next.lostAfter);
    }
}

} // namespace

UdpReceiver::UdpReceiver(std::shared_ptr<stage::MainThreadPoster> poster, Handler handler)
    : m_handler(std::move(handler)), m_poster(std::move(poster)) {}

UdpReceiver::~UdpReceiver() {
    stop();
}

bool UdpReceiver::start(const std::string& address, int port) {
    if (m_session || !m_poster)
        return false;
    auto session = std::make_shared<Session>();
    session->poster = m_poster;
    session->handler = m_handler;
    session->onLoss = m_onLoss;
    session->tap = m_tap;
    session->gate = m_gate;
    session->onRefusal = m_onRefusal;
    if (!openBoundSocket(*session, address, port))
        return false;
    session->wake = ::eventfd(0, EFD_CLOEXEC);
    if (session->wake < 0)
        return false;
    session->reader = std::thread(readLoop, session);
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
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(session->wake, &one, sizeof one);
    if (session->reader.joinable())
        session->reader.join();
    // What is still queued for this session would only find it stopped: let it go at once.
    m_poster->DropPending();
    // The port is free at once, even while a handler that called stop() still holds the session.
    std::lock_guard lock(session->mutex);
    ::close(session->socket);
    session->socket = -1;
    session->queue.clear();
    session->queueBytes = 0;
}

void UdpReceiver::inject(std::string bytes, Arrival via) {
    if (!m_session || !passesGate(m_session, bytes))
        return;
    bool post = false;
    {
        std::lock_guard lock(m_session->mutex);
        if (m_session->stopping)
            return;
        post = enqueue(*m_session, bytes.data(), bytes.size());
    }
    if (post)
        postHandOver(m_session);
    postTap(m_session, bytes.data(), bytes.size(), via);
}

std::uint16_t UdpReceiver::boundPort() const {
    return m_session ? m_session->port : 0;
}

} // namespace ringcast::client
