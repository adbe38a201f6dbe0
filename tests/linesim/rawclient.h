#pragma once
// A plain TCP client of the box that speaks its framing by hand, for what libcapi20 never sends.
#include "linesim/framing.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linesimtest {

class RawClient {
public:
    explicit RawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool sendBytes(const linesim::Bytes& bytes) {
        return m_fd >= 0 &&
               ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool sendFrame(const linesim::Bytes& payload) { return sendBytes(linesim::makeFrame(payload)); }

    // The next frame's payload; empty when the box closed the connection or nothing came in time.
    std::optional<linesim::Bytes> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        linesim::Bytes payload;
        for (;;) {
            if (m_reader.next(payload) == linesim::FrameReader::Result::Frame)
                return payload;
            if (!waitReadable(timeout))
                return std::nullopt;
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::nullopt;
            m_reader.feed(buffer, static_cast<std::size_t>(got));
        }
    }

    // Every octet that arrives until nothing more has come for `quiet` (frames or not); empty when nothing
    // came or the box closed the connection.
    linesim::Bytes readOctets(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        linesim::Bytes octets;
        while (waitReadable(quiet)) {
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            octets.insert(octets.end(), buffer, buffer + got);
        }
        return octets;
    }

    // True when the box has closed this connection (within `timeout`), whatever it sent before.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!waitReadable(std::chrono::milliseconds(50)))
                continue;
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

private:
    bool waitReadable(std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    int m_fd = -1;
    linesim::FrameReader m_reader;
};

// The registration payload as libcapi20 builds it.
inline linesim::Bytes registrationPayload(unsigned blockLength) {
    linesim::Bytes p = {0, 0, 0, 0, 0xF2, 0xFF, 0, 0, 0, 0, 0, 0};
    for (unsigned w : {2048u, 2u, 7u, blockLength}) {
        p.push_back(static_cast<std::uint8_t>(w & 0xFF));
        p.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    p.push_back(2);
    return p;
}

} // namespace linesimtest
