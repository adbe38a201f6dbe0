#pragma once
// A tiny remote CAPI box inside a test program, for tests that run the real libcapi20.so.3: libcapi20's
// configuration (a .capi20rc in a temporary HOME) points it at the loopback port where a thread plays the
// box. It accepts the library's idle probe connection, answers the registration (and the manufacturer and
// version requests), records the frames the registered application sends and sends frames of its own.
#include "support/loopback.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace capitest {

// Frames: a 2-octet big-endian length counting the whole frame, then the payload.
class FakeRemoteBox {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::chrono::seconds Patience{10};

    bool Start() {
        const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(0, 8);
        if (listener.fd < 0)
            return false;
        m_listener = listener.fd;
        m_port = listener.port;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    ~FakeRemoteBox() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (int fd : m_connections) {
            close(fd);
        }
        for (int fd : m_fillers) {
            close(fd);
        }
        if (m_listener >= 0) {
            close(m_listener);
        }
    }

    int Port() const { return m_port; }

    // Confirms every LISTEN_REQ at once (set before Start).
    void AnswerListen() { m_answerListen = true; }
    // Whether new connections are taken (they are unless told otherwise). A box that takes none, its queue
    // of connections full (FillBacklog), lets a connect wait as a box that is gone without a trace does.
    void AcceptConnections(bool accept) { m_accept = accept; }
    bool Accepting() const { return m_accept; }
    // Connects to the box until its queue of connections not yet taken is full.
    void FillBacklog() {
        for (int i = 0; i < 12; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(m_port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            m_fillers.push_back(fd);
        }
    }
    // Whether registrations are answered (they are unless told otherwise); one that is not stays open
    // without an answer, as on a box that hangs.
    void AnswerRegistrations(bool answer) { m_answerRegistrations = answer; }
    // Registration frames received so far, answered or not.
    int Registrations() const { return m_registrations; }
    // Connections of the library that are open now; waits up to Patience for the count to become n.
    bool WaitForOpenConnections(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (m_open != n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    int OpenConnections() const { return m_open; }

    // Payloads of the frames the registered application sent, oldest first; waits for one when none is there.
    bool NextPayload(Bytes& payload) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, Patience, [this] { return !m_payloads.empty(); })) {
            return false;
        }
        payload = m_payloads.front();
        m_payloads.pop_front();
        return true;
    }

    Bytes RegisterFrame() {
        std::lock_guard lock(m_mutex);
        return m_registerFrame;
    }

    bool WaitForApplicationClosed() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, Patience, [this] { return m_applicationClosed; });
    }

    // Sends one frame with this payload to the registered application.
    bool SendToApplication(const Bytes& payload) {
        int fd;
        {
            std::lock_guard lock(m_mutex);
            fd = m_application;
        }
        return fd >= 0 && SendFrame(fd, payload);
    }

    // Sends many frames with these payloads to the registered application in one write, as a box with a
    // burst to pass on would; blocks until the link has taken all of it.
    bool SendBurstToApplication(const std::vector<Bytes>& payloads) {
        int fd;
        {
            std::lock_guard lock(m_mutex);
            fd = m_application;
        }
        Bytes octets;
        for (const Bytes& payload : payloads) {
            octets.push_back(static_cast<std::uint8_t>((payload.size() + 2) >> 8));
            octets.push_back(static_cast<std::uint8_t>((payload.size() + 2) & 0xFF));
            octets.insert(octets.end(), payload.begin(), payload.end());
        }
        std::size_t sent = 0;
        while (fd >= 0 && sent < octets.size()) {
            const ssize_t n = send(fd, octets.data() + sent, octets.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return fd >= 0;
    }

private:
    static bool SendFrame(int fd, const Bytes& payload) {
        Bytes frame = {static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                       static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    void Run() {
        while (!m_stop) {
            std::vector<pollfd> fds = {{m_accept ? m_listener : -1, POLLIN, 0}};
            for (int fd : m_connections) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int fd = accept(m_listener, nullptr, nullptr);
                if (fd >= 0) {
                    m_connections.push_back(fd);
                    ++m_open;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    Serve(fds[i].fd);
                }
            }
        }
    }

    // Reads what arrived on one connection: frames, or the end of the connection.
    void Serve(int fd) {
        std::uint8_t octets[4096];
        const ssize_t n = recv(fd, octets, sizeof octets, 0);
        Bytes& pending = m_pending[fd];
        if (n <= 0) {
            std::lock_guard lock(m_mutex);
            if (fd == m_application) {
                m_applicationClosed = true;
                m_application = -1;
                m_changed.notify_all();
            }
            m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fd));
            m_pending.erase(fd);
            close(fd);
            --m_open;
            return;
        }
        pending.insert(pending.end(), octets, octets + n);
        while (pending.size() >= 2) {
            const std::size_t length = (pending[0] << 8) | pending[1];
            if (length < 2 || pending.size() < length) {
                break;
            }
            Bytes payload(pending.begin() + 2, pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            OnFrame(fd, payload, length);
        }
    }

    void OnFrame(int fd, const Bytes& payload, std::size_t frameLength) {
        // Control frames carry their command as a big-endian word at octets 4-5 of the payload.
        if (payload.size() >= 6 && payload[4] == 0xF2 && payload[5] == 0xFF) {
            ++m_registrations;
            if (!m_answerRegistrations)
                return;
            Bytes frame = {static_cast<std::uint8_t>(frameLength >> 8),
                           static_cast<std::uint8_t>(frameLength)};
            frame.insert(frame.end(), payload.begin(), payload.end());
            {
                std::lock_guard lock(m_mutex);
                m_registerFrame = frame;
                m_application = fd;
            }
            SendFrame(fd, {0x00, 0x00, 0x00, 0x00, 0xF3, 0xFF, 0x00, 0x00, 0x00, 0x00});
            return;
        }
        if (payload.size() >= 6 && payload[4] == 0xFA && payload[5] == 0xFF) { // manufacturer
            Bytes answer = {0x00, 0x00, 0x00, 0x00, 0xFB, 0xFF, 0x00, 0x00, 0x00};
            Bytes text(64, 0);
            std::memcpy(text.data(), "Ringcast Testbox", 16);
            answer.insert(answer.end(), text.begin(), text.end());
            SendFrame(fd, answer);
            return;
        }
        if (payload.size() >= 6 && payload[4] == 0xFC && payload[5] == 0xFF) { // version
            Bytes answer = {0x00, 0x00, 0x00, 0x00, 0xFD, 0xFF, 0x00, 0x00, 0x00};
            for (std::uint32_t word : {2u, 0u, 3u, 7u}) {
                answer.insert(answer.end(), {static_cast<std::uint8_t>(word), 0x00, 0x00, 0x00});
            }
            SendFrame(fd, answer);
            return;
        }
        if (m_answerListen && payload.size() >= 12 && payload[4] == 0x05 && payload[5] == 0x80) {
            // LISTEN_CONF for the controller asked for, Info 0.
            SendFrame(fd, {0x0E, 0x00, payload[2], payload[3], 0x05, 0x81, payload[6], payload[7], payload[8],
                           payload[9], payload[10], payload[11], 0x00, 0x00});
        }
        std::lock_guard lock(m_mutex);
        m_payloads.push_back(payload);
        m_changed.notify_all();
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_connections;
    std::map<int, Bytes> m_pending;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Bytes> m_payloads;
    Bytes m_registerFrame;
    int m_application = -1;
    bool m_applicationClosed = false;
    bool m_answerListen = false;
    std::atomic<bool> m_answerRegistrations{true};
    std::atomic<int> m_registrations{0};
    std::atomic<int> m_open{0};
    std::atomic<bool> m_accept{true};
    std::vector<int> m_fillers;
};

// The main of a test program whose tests talk to one fake box through the real libcapi20, in the network it
// stands in: starts the box (after prepare), points HOME's .capi20rc at it, publishes it in box, and runs
// the tests.
inline int RunTestsWithFakeBoxHere(int argc, char** argv, FakeRemoteBox*& box,
                                   const std::function<void(FakeRemoteBox&)>& prepare = {}) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir home;
    FakeRemoteBox fake;
    if (prepare)
        prepare(fake);
    if (!fake.Start()) {
        std::fprintf(stderr, "cannot start the fake remote box\n");
        return 1;
    }
    if (!fake.Accepting())
        fake.FillBacklog();
    box = &fake;
    testsupport::WriteCapiConfig(home.path(), fake.Port());
    setenv("HOME", home.path().c_str(), 1);
    int result = RUN_ALL_TESTS();
    box = nullptr;
    return result;
}

// The same after entering a private network (or staying on loopback, for tests that send nothing beyond
// the box).
inline int RunTestsWithFakeBox(int argc, char** argv, FakeRemoteBox*& box,
                               const std::function<void(FakeRemoteBox&)>& prepare = {}) {
    testsupport::EnterPrivateNetworkOrLoopback();
    return RunTestsWithFakeBoxHere(argc, argv, box, prepare);
}

} // namespace capitest
