// The library binding against the real libcapi20.so.3 talking to a tiny remote CAPI box inside this test:
// libcapi20's configuration (a .capi20rc in a temporary HOME) points it at a loopback port where a thread
// plays the box. It accepts the library's idle probe connection, answers the registration, records the
// frames the library sends and sends frames of its own. Runs in a private network namespace.
#include "capi/CpDLL.h"
#include "capi/CpMsg.h"
#include "support/capiboxes.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace capi;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr auto Patience = 10s;

// Frames: a 2-octet big-endian length counting the whole frame, then the payload.
class FakeRemoteBox {
public:
    bool Start() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        m_port = ntohs(a.sin_port);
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
        if (m_listener >= 0) {
            close(m_listener);
        }
    }

    int Port() const { return m_port; }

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

private:
    static bool SendFrame(int fd, const Bytes& payload) {
        Bytes frame = {static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                       static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    void Run() {
        while (!m_stop) {
            std::vector<pollfd> fds = {{m_listener, POLLIN, 0}};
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
};

FakeRemoteBox* box = nullptr;

Bytes Without(Bytes bytes, std::size_t from, std::size_t count) {
    bytes.erase(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
    return bytes;
}

// One scenario, in order, because the library keeps one configuration and one application per process.
TEST(CapiLibraryRemote, LoadRegisterExchangeRelease) {
    testsupport::RecordedCapiBoxes boxes;

    LoadCapiLibrary();
    ASSERT_EQ(CapiLibraryState(), CapiStateInstalled);
    EXPECT_EQ(CapiLibraryStateText(CapiLibraryState()), "CAPI 2.0 (32 Bit) installiert");
    CapiLibrary& lib = TheCapiLibrary();
    for (int op = 0; op < CapiLibrary::OperationCount; ++op) {
        EXPECT_TRUE(lib.IsBound(static_cast<CapiLibrary::Operation>(op))) << op;
    }

    // Registration: the library sends its own control frame with the connection limits we asked for.
    std::uint32_t appl = 0;
    ASSERT_EQ(lib.Register(3072, 2, 7, 1024, &appl), 0u);
    EXPECT_NE(appl, 0u);
    const Bytes reg = box->RegisterFrame();
    ASSERT_EQ(reg.size(), 23u);
    // After the frame length and the 12-octet control header: the library's own message buffer size (it has
    // no parameter for ours), then the limits we passed.
    EXPECT_EQ(reg[14] | (reg[15] << 8), 2048);
    EXPECT_EQ(reg[16] | (reg[17] << 8), 2);    // max logical connections
    EXPECT_EQ(reg[18] | (reg[19] << 8), 7);    // max B3 blocks
    EXPECT_EQ(reg[20] | (reg[21] << 8), 1024); // max B3 block length

    // A message we put reaches the box unchanged (the library fills in its own ApplID on the way).
    auto listen = std::make_unique<TListenReq>(1, 0x7F, 0x1FFF03FE, 0,
                                               std::make_unique<TCallingPartyNumber>(0, 0x80, ""),
                                               std::make_unique<TCallingPartySubAddress>(0x80, ""));
    listen->Header.ApplID = static_cast<std::uint16_t>(appl);
    const Bytes listenBytes = listen->Bytes();
    ASSERT_EQ(lib.PutMessage(appl, listen->GetBytes()), 0u);
    FreeCapiMessage(listen);
    Bytes payload;
    ASSERT_TRUE(box->NextPayload(payload));
    EXPECT_EQ(Without(payload, 2, 2), Without(listenBytes, 2, 2));

    // DATA_B3_REQ: the library takes the block from Data64 and sends message and block in one frame.
    const std::uint8_t block[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto data = std::make_unique<TDataB3Req>(0x10101, block, sizeof block, 9, 0);
    data->Header.ApplID = static_cast<std::uint16_t>(appl);
    const Bytes dataBytes = data->Bytes();
    ASSERT_EQ(lib.PutMessage(appl, data->GetBytes()), 0u);
    FreeCapiMessage(data);
    ASSERT_TRUE(box->NextPayload(payload));
    ASSERT_EQ(payload.size(), dataBytes.size() + sizeof block);
    EXPECT_EQ(Bytes(payload.begin() + 8, payload.begin() + 18),
              Bytes(dataBytes.begin() + 8, dataBytes.begin() + 18));
    EXPECT_EQ(Bytes(payload.end() - 6, payload.end()), Bytes(block, block + 6));

    // A confirmation from the box wakes the waiting side and decodes.
    ASSERT_TRUE(box->SendToApplication(
        {0x0E, 0x00, 0x00, 0x00, 0x05, 0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(lib.WaitForSignal(appl), 0u);
    std::uint8_t* raw = nullptr;
    ASSERT_EQ(lib.GetMessage(appl, &raw), 0u);
    ASSERT_NE(raw, nullptr);
    auto received = CreateCapiMessage(raw);
    auto* conf = dynamic_cast<TListenConf*>(received.get());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->Controller, 1u);
    EXPECT_EQ(conf->Info, 0);
    EXPECT_EQ(conf->Header.ApplID, appl);
    FreeCapiMessage(received);

    // A DATA_B3_IND comes as 22 octets plus block; the library hands it out in the 64-bit form.
    Bytes ind = {0x16, 0x00, 0x00, 0x00, 0x86, 0x82, 0x01, 0x00, 0x01, 0x01, 0x01,
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00};
    ind.insert(ind.end(), {0xA1, 0xA2, 0xA3, 0xA4});
    ASSERT_TRUE(box->SendToApplication(ind));
    ASSERT_EQ(lib.WaitForSignal(appl), 0u);
    ASSERT_EQ(lib.GetMessage(appl, &raw), 0u);
    received = CreateCapiMessage(raw);
    auto* dataInd = dynamic_cast<TDataB3Ind*>(received.get());
    ASSERT_NE(dataInd, nullptr);
    EXPECT_EQ(dataInd->NCCI, 0x10101u);
    EXPECT_EQ(dataInd->DataLength, 4);
    ASSERT_NE(dataInd->Data, nullptr);
    EXPECT_EQ(Bytes(dataInd->Data, dataInd->Data + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    if (sizeof(void*) > 4) {
        EXPECT_EQ(dataInd->Header.Length, DataB3Length64);
    }
    FreeCapiMessage(received);

    // Two of the operations the program binds but does not need, answered by the box.
    std::uint8_t manufacturer[64] = {};
    ASSERT_EQ(lib.GetManufacturer(1, manufacturer), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(manufacturer), "Ringcast Testbox");
    std::uint32_t version[4] = {};
    ASSERT_EQ(lib.GetVersion(1, version), 0u);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 0u);
    EXPECT_EQ(version[2], 3u);
    EXPECT_EQ(version[3], 7u);

    EXPECT_EQ(lib.Release(appl), 0u);
    EXPECT_TRUE(box->WaitForApplicationClosed());
    EXPECT_TRUE(boxes.texts().empty());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string network = testsupport::EnterPrivateNetwork();
    if (!network.empty()) {
        std::fprintf(stderr, "note: no private network namespace (%s); using loopback\n", network.c_str());
    }
    testsupport::TempDir home;
    FakeRemoteBox fake;
    if (!fake.Start()) {
        std::fprintf(stderr, "cannot start the fake remote box\n");
        return 1;
    }
    box = &fake;
    testsupport::WriteWholeFile(home.file(".capi20rc"),
                                "REMOTE rcapi 127.0.0.1 " + std::to_string(fake.Port()) + "\n");
    setenv("HOME", home.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
