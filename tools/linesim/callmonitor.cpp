#include "linesim/callmonitor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace linesim {

namespace {
// A client that reads nothing for this long a backlog of lines is dropped rather than kept in memory.
constexpr std::size_t kMaxMonitorOut = 1024u * 1024u;
// When the port cannot be had again at the end of a refusal, try again after this.
constexpr std::chrono::milliseconds kRelistenRetry{1000};

std::string peerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

std::string escapeOctets(const std::string& octets) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(octets.size());
    for (const char c : octets) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u >= 0x7F) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 0xF];
        } else
            out += c;
    }
    return out;
}

std::optional<std::string> unescapeOctets(const std::string& text, std::string& error) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            error = "a lone \\ at the end (write \\\\ for a backslash)";
            return std::nullopt;
        }
        const char e = text[++i];
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "\\x needs two hex digits";
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + e + " (\\\\ \\n \\r \\t \\0 \\xHH)";
            return std::nullopt;
        }
    }
    return out;
}

std::string CallMonitor::formatDate(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    // The year has two digits in this format, as the routers write it.
    char text[40];
    std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

CallMonitor::CallMonitor(EventLoop& loop, TraceSink trace, WallClock wallClock)
    : m_loop(loop), m_trace(std::move(trace)), m_wallClock(std::move(wallClock)) {
    if (!m_wallClock)
        m_wallClock = [] { return std::time(nullptr); };
}

CallMonitor::~CallMonitor() {
    m_loop.cancelTimer(m_refuseTimer);
    for (const auto& [fd, client] : m_clients) {
        m_loop.unwatch(fd);
        ::close(fd);
    }
    closeListener();
}

bool CallMonitor::listen(const Endpoint& endpoint, std::string& error) {
    m_endpoint = endpoint;
    if (!openListener(error))
        return false;
    m_endpoint.port = m_port; // a refusal listens again on the port it had, also when the kernel chose it
    return true;
}

bool CallMonitor::openListener(std::string& error) {
    m_listenFd = listenTcp(m_endpoint, m_port, error);
    if (m_listenFd < 0)
        return false;
    m_loop.watch(m_listenFd, POLLIN, [this](short) { onAccept(); });
    return true;
}

void CallMonitor::closeListener() {
    if (m_listenFd < 0)
        return;
    m_loop.unwatch(m_listenFd);
    ::close(m_listenFd);
    m_listenFd = -1;
}

void CallMonitor::onAccept() {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Client client;
        client.peer = peerText(address);
        m_trace("* callmonitor client connected from " + client.peer);
        m_clients[fd] = std::move(client);
        m_loop.watch(fd, POLLIN, [this, fd](short revents) { onEvents(fd, revents); });
    }
}

void CallMonitor::onEvents(int fd, short revents) {
    if (revents & POLLOUT)
        flush(fd);
    if (!m_clients.contains(fd) || !(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    // Whatever a client says is of no interest; only its end is.
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        m_trace("* callmonitor client gone");
        closeClient(fd, false);
    }
}

void CallMonitor::flush(int fd) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    std::string& out = it->second.out;
    while (!out.empty()) {
        const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            // The client is gone; reading tells so (and traces it) in the next round.
            out.clear();
            break;
        }
        out.erase(0, static_cast<std::size_t>(sent));
    }
    m_loop.setEvents(fd, out.empty() ? POLLIN : (POLLIN | POLLOUT));
}

void CallMonitor::closeClient(int fd, bool reset) {
    if (m_clients.erase(fd) == 0)
        return;
    m_loop.unwatch(fd);
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
}

void CallMonitor::broadcast(const std::string& line) {
    std::vector<int> stuck;
    for (auto& [fd, client] : m_clients) {
        if (client.out.size() + line.size() > kMaxMonitorOut) {
            stuck.push_back(fd);
            continue;
        }
        client.out += line;
        flush(fd);
    }
    for (int fd : stuck) {
        m_trace("! callmonitor client " + m_clients.at(fd).peer + " reads nothing: dropped");
        closeClient(fd, false);
    }
}

void CallMonitor::event(const std::string& fields) {
    const std::string line = formatDate(m_wallClock()) + ";" + fields;
    m_trace("* callmonitor > " + line);
    broadcast(line + "\n");
}

void CallMonitor::callRinging(int call, const RingSpec& offer) {
    Connection& connection = m_connections[call];
    connection = Connection{};
    connection.caller = offer.withheld ? std::string() : offer.from;
    event("RING;" + std::to_string(call) + ";" + connection.caller + ";" + offer.to + ";SIP0;");
}

void CallMonitor::callConnected(int call, bool /*elsewhere*/) {
    Connection& connection = m_connections[call];
    if (connection.connectedAt)
        return;
    connection.connectedAt = std::chrono::steady_clock::now();
    // The extension is always 1: the box has one phone (or application) side that takes calls.
    event("CONNECT;" + std::to_string(call) + ";1;" + connection.caller + ";");
}

void CallMonitor::callEnded(int call) {
    long long seconds = 0;
    auto it = m_connections.find(call);
    if (it != m_connections.end()) {
        if (it->second.connectedAt)
            seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                       *it->second.connectedAt)
                          .count();
        m_connections.erase(it);
    }
    event("DISCONNECT;" + std::to_string(call) + ";" + std::to_string(seconds) + ";");
}

std::size_t CallMonitor::cut(bool reset) {
    const std::size_t count = m_clients.size();
    while (!m_clients.empty())
        closeClient(m_clients.begin()->first, reset);
    m_trace("* callmonitor cut: " + std::to_string(count) + " connection(s) closed" +
            (reset ? " with a reset" : ""));
    return count;
}

std::size_t CallMonitor::refuse(std::chrono::milliseconds period) {
    const std::size_t count = m_clients.size();
    while (!m_clients.empty())
        closeClient(m_clients.begin()->first, false);
    closeListener();
    m_loop.cancelTimer(m_refuseTimer);
    m_refuseTimer = m_loop.startTimer(period, [this] { relisten(); });
    m_trace("* callmonitor refusing connections for " + std::to_string(period.count()) + " ms (" +
            std::to_string(count) + " connection(s) closed)");
    return count;
}

void CallMonitor::relisten() {
    m_refuseTimer = 0;
    std::string error;
    if (!openListener(error)) {
        m_trace("! callmonitor cannot listen again: " + error + " (trying again in 1 s)");
        m_refuseTimer = m_loop.startTimer(kRelistenRetry, [this] { relisten(); });
        return;
    }
    m_trace("* callmonitor listening again on " + m_endpoint.text());
}

std::size_t CallMonitor::sendRaw(const std::string& octets) {
    m_trace("* callmonitor > " + escapeOctets(octets));
    const std::size_t count = m_clients.size();
    broadcast(octets + "\n");
    return count;
}

} // namespace linesim
