#pragma once
// In-process stand-ins for the CAPI call monitor's seams: a main thread that the test drains itself, a timer
// ticked by hand, a CAPI library with scripted answers, and builders for raw CAPI messages.
#include "capi/CapiSeams.h"
#include "capi/CpDLL.h"
#include "capi/CpMsg.h"
#include "capi/capimessagebox.h"
#include "support/queueposter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace capitest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The test thread plays the main thread: tasks posted by the pump queue up until the test runs them.
using TestMainThread = testsupport::QueuePoster;

class ManualTimerFactory;

class ManualTimer : public capi::CapiTimer {
public:
    ManualTimer(ManualTimerFactory* factory, int interval) : Interval(interval), m_factory(factory) {}
    ~ManualTimer() override;
    void Start(std::function<void()> onTick) override {
        m_onTick = std::move(onTick);
        Running = true;
        ++Starts;
    }
    void Stop() override { Running = false; }
    void Tick() {
        if (Running && m_onTick)
            m_onTick();
    }

    const int Interval;
    bool Running = false;
    int Starts = 0;

private:
    ManualTimerFactory* m_factory;
    std::function<void()> m_onTick;
};

class ManualTimerFactory : public capi::CapiTimerFactory {
public:
    std::unique_ptr<capi::CapiTimer> CreateTimer(int intervalMs) override {
        ++Created;
        auto timer = std::make_unique<ManualTimer>(this, intervalMs);
        Current = timer.get();
        return timer;
    }
    // Ticks the live timer (if any).
    void Tick() {
        if (Current)
            Current->Tick();
    }
    ManualTimer* Current = nullptr;
    int Created = 0;
};

inline ManualTimer::~ManualTimer() {
    if (m_factory->Current == this)
        m_factory->Current = nullptr;
}

// ---- raw messages ----

class MsgBuilder {
public:
    explicit MsgBuilder(std::uint16_t commandWord) : m_bytes(8, 0) {
        m_bytes[4] = static_cast<std::uint8_t>(commandWord >> 8);
        m_bytes[5] = static_cast<std::uint8_t>(commandWord);
    }
    MsgBuilder& Word(std::uint16_t v) {
        m_bytes.push_back(static_cast<std::uint8_t>(v));
        m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    MsgBuilder& Dword(std::uint32_t v) {
        Word(static_cast<std::uint16_t>(v));
        return Word(static_cast<std::uint16_t>(v >> 16));
    }
    MsgBuilder& Qword(std::uint64_t v) {
        Dword(static_cast<std::uint32_t>(v));
        return Dword(static_cast<std::uint32_t>(v >> 32));
    }
    MsgBuilder& Raw(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A struct with the given content (short length prefix).
    MsgBuilder& Struct(const std::string& content) {
        m_bytes.push_back(static_cast<std::uint8_t>(content.size()));
        m_bytes.insert(m_bytes.end(), content.begin(), content.end());
        return *this;
    }
    Bytes Build() const {
        Bytes b = m_bytes;
        b[0] = static_cast<std::uint8_t>(b.size());
        b[1] = static_cast<std::uint8_t>(b.size() >> 8);
        return b;
    }

private:
    Bytes m_bytes;
};

inline Bytes ConnectInd(std::uint32_t plci, std::uint16_t cip, const std::string& called,
                        const std::string& calling) {
    return MsgBuilder(0x0282)
        .Dword(plci)
        .Word(cip)
        .Struct("\x81" + called)
        .Struct(std::string("\x21\x83", 2) + calling)
        .Struct("")
        .Struct("")
        .Struct("\x80\x90\xA3")
        .Struct("")
        .Struct("\x91\x81")
        .Struct("")
        .Build();
}
inline Bytes ConnectActiveInd(std::uint32_t plci) {
    return MsgBuilder(0x0382).Dword(plci).Struct("").Struct("").Struct("").Build();
}
inline Bytes DisconnectInd(std::uint32_t plci, std::uint16_t reason = 0x3490) {
    return MsgBuilder(0x0482).Dword(plci).Word(reason).Build();
}
inline Bytes InfoInd(std::uint32_t plci) {
    return MsgBuilder(0x0882).Dword(plci).Word(0x0018).Struct("\x89").Build();
}
inline Bytes FacilityInd(std::uint32_t address, std::uint16_t selector, const std::string& params) {
    return MsgBuilder(0x8082).Dword(address).Word(selector).Struct(params).Build();
}
inline Bytes ConnectB3Ind(std::uint32_t ncci) {
    return MsgBuilder(0x8282).Dword(ncci).Struct("").Build();
}
inline Bytes ConnectB3ActiveInd(std::uint32_t ncci) {
    return MsgBuilder(0x8382).Dword(ncci).Struct("").Build();
}
inline Bytes DisconnectB3Ind(std::uint32_t ncci) {
    return MsgBuilder(0x8482).Dword(ncci).Word(0).Struct("").Build();
}
// The 64-bit form the library hands out: Data 0, Data64 the address of the block.
inline Bytes DataB3Ind(std::uint32_t ncci, const std::uint8_t* data, std::uint16_t length,
                       std::uint16_t handle) {
    return MsgBuilder(0x8682)
        .Dword(ncci)
        .Dword(0)
        .Word(length)
        .Word(handle)
        .Word(0)
        .Qword(reinterpret_cast<std::uintptr_t>(data))
        .Build();
}
inline Bytes Conf(std::uint16_t commandWord, std::uint32_t address, std::uint16_t info) {
    return MsgBuilder(commandWord).Dword(address).Word(info).Build();
}
inline Bytes DataB3Conf(std::uint32_t ncci, std::uint16_t handle, std::uint16_t info) {
    return MsgBuilder(0x8681).Dword(ncci).Word(handle).Word(info).Build();
}

inline std::uint16_t WordOf(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline std::uint32_t DwordOf(const Bytes& b, std::size_t at) {
    return WordOf(b, at) | static_cast<std::uint32_t>(WordOf(b, at + 2)) << 16;
}
inline std::uint16_t CommandOf(const Bytes& b) {
    return static_cast<std::uint16_t>(b.at(4) << 8 | b.at(5));
}

// ---- the CAPI library ----

// Answers like the library would, from scripted values; records every put (with a DATA_B3_REQ's block) and
// the order of puts and releases. Incoming messages are queued by the test with Deliver().
class FakeCapiBinding : public capi::CapiBinding {
public:
    struct Put {
        std::uint32_t applId;
        Bytes bytes;
        Bytes data; // DATA_B3_REQ: the block
        std::uint16_t Command() const { return CommandOf(bytes); }
    };

    FakeCapiBinding() : m_queueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeCapiBinding() override { ::close(m_queueFd); }

    // Scripted answers (set before use).
    int state = capi::CapiStateNotLoaded;
    int stateAfterLoad = 0;
    std::uint32_t registerResult = 0;
    std::uint32_t releaseResult = 0;
    bool answerListen = true; // each LISTEN_REQ gets its LISTEN_CONF (Info 0)
    bool wakeable = true;     // false: the wait ends only for a message, as the library's own one does
    // Size of the buffer each received message is handed out in; 0: exactly the message's octets.
    std::size_t receiveBufferSize = capi::CapiReceiveBufferSize(1024);
    static constexpr std::uint8_t StaleOctet = 0xEE;
    std::function<std::uint32_t(const Bytes&)> putResult;

    int State() override { return state; }
    void Load() override {
        ++loads;
        state = stateAfterLoad;
    }
    std::string StateText(int s) override { return "Zustand " + std::to_string(s); }
    std::uint32_t Register(std::uint32_t bufferSize, std::uint32_t maxLogical, std::uint32_t maxBlocks,
                           std::uint32_t maxLen, std::uint32_t* applId) override {
        std::lock_guard lock(m_mutex);
        registerArgs = {bufferSize, maxLogical, maxBlocks, maxLen};
        ++registers;
        if (registerResult != 0)
            return registerResult;
        *applId = ++m_lastApplId;
        m_events.push_back("register");
        return 0;
    }
    std::uint32_t Release(std::uint32_t applId) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back("release " + std::to_string(applId));
        ++releases;
        return releaseResult;
    }
    std::uint32_t PutMessage(std::uint32_t applId, const std::uint8_t* message) override {
        Put p{applId, Bytes(message, message + (message[0] | message[1] << 8)), {}};
        if (p.Command() == 0x8680) {
            std::uint64_t address = 0;
            if (p.bytes.size() >= 30)
                std::memcpy(&address, p.bytes.data() + 22, 8);
            const auto* block = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
            if (block)
                p.data.assign(block, block + WordOf(p.bytes, 16));
        }
        const std::uint32_t r = putResult ? putResult(p.bytes) : 0;
        std::lock_guard lock(m_mutex);
        m_events.push_back("put " + std::to_string(p.Command()) + (r ? " refused" : ""));
        if (r == 0) {
            if (p.Command() == 0x0580 && answerListen)
                QueueLocked(Conf(0x0581, DwordOf(p.bytes, 8), 0));
            m_puts.push_back(std::move(p));
        }
        return r;
    }
    std::uint32_t GetMessage(std::uint32_t, std::uint8_t** message, std::size_t* available,
                             std::size_t* received) override {
        std::lock_guard lock(m_mutex);
        ++getCalls;
        if (linkDown || failNextGets > 0) {
            if (failNextGets > 0)
                --failNextGets;
            return 0x1104;
        }
        if (m_inbound.empty())
            return 0x1104;
        Bytes next = std::move(m_inbound.front());
        m_inbound.pop_front();
        // Like the library: the message sits at the start of a buffer of a fixed size that is used again and
        // again, so behind it lie the octets of earlier messages (StaleOctet before the first). A test may
        // make the buffer exactly as long as the message.
        const std::size_t length = next.size();
        if (receiveBufferSize > length) {
            m_current.resize(receiveBufferSize, StaleOctet);
            std::copy(next.begin(), next.end(), m_current.begin());
        } else {
            m_current = std::move(next);
        }
        *message = m_current.data();
        *available = receiveBufferSize > length ? receiveBufferSize : length;
        *received = length;
        return 0;
    }
    std::uint32_t WaitForSignal(std::uint32_t, const capi::WakeSignal& wake) override {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                ++waitCalls;
                if (linkDown || failNextGets > 0 || !m_inbound.empty())
                    return 0;
                m_waiting = true;
                m_waitingChanged.notify_all();
            }
            // A library without the descriptor extension waits for its messages only.
            pollfd p[2] = {{m_queueFd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
            ::poll(p, wakeable ? 2 : 1, -1);
            {
                std::lock_guard lock(m_mutex);
                m_waiting = false;
            }
            if (p[1].revents)
                return capi::CapiWaitWoken;
            std::uint64_t n;
            [[maybe_unused]] ssize_t r = ::read(m_queueFd, &n, sizeof n);
        }
    }

    void WatchLink(std::uint32_t applId, const capi::CapiLinkWatch& watch) override {
        std::lock_guard lock(m_mutex);
        watched.emplace_back(applId, watch);
    }
    bool LinkStalled(std::uint32_t applId) override {
        return applId != 0 && applId == stalledApplication.load();
    }

    // Test side.
    void Deliver(Bytes msg) {
        std::lock_guard lock(m_mutex);
        QueueLocked(std::move(msg));
    }
    // Waits until the pump thread is blocked waiting for a message.
    bool WaitUntilWaiting(std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(m_mutex);
        return m_waitingChanged.wait_for(lock, timeout, [this] { return m_waiting; });
    }
    void SetLinkDown() {
        std::lock_guard lock(m_mutex);
        linkDown = true;
        Signal();
    }
    // The box is back: a new registration gets its messages again.
    void SetLinkUp() {
        std::lock_guard lock(m_mutex);
        linkDown = false;
    }
    void FailNextGets(int n) {
        std::lock_guard lock(m_mutex);
        failNextGets = n;
    }
    std::vector<Put> Puts() {
        std::lock_guard lock(m_mutex);
        return m_puts;
    }
    std::vector<Put> PutsOf(std::uint16_t command) {
        std::vector<Put> out;
        for (auto& p : Puts())
            if (p.Command() == command)
                out.push_back(p);
        return out;
    }
    void ClearPuts() {
        std::lock_guard lock(m_mutex);
        m_puts.clear();
        m_events.clear();
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int GetCalls() {
        std::lock_guard lock(m_mutex);
        return getCalls;
    }

    std::atomic<std::uint32_t> stalledApplication{0}; // this application's link counts as stuck
    std::vector<std::pair<std::uint32_t, capi::CapiLinkWatch>> watched;
    int loads = 0;
    int registers = 0;
    int releases = 0;
    std::vector<std::uint32_t> registerArgs;

private:
    void QueueLocked(Bytes msg) {
        m_inbound.push_back(std::move(msg));
        Signal();
    }
    void Signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(m_queueFd, &one, sizeof one);
    }

    std::mutex m_mutex;
    std::condition_variable m_waitingChanged;
    bool m_waiting = false;
    int m_queueFd;
    std::deque<Bytes> m_inbound;
    Bytes m_current;
    std::vector<Put> m_puts;
    std::vector<std::string> m_events;
    std::uint32_t m_lastApplId = 0;
    bool linkDown = false;
    int failNextGets = 0;
    int getCalls = 0;
    int waitCalls = 0;
};

// Records the texts of the CAPI side's message boxes for the life of the object.
class RecordedBoxes {
public:
    RecordedBoxes() {
        capi::SetCapiMessageBoxHandler([this](capi::CapiBoxIcon, const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_texts.push_back(text);
        });
    }
    ~RecordedBoxes() { capi::SetCapiMessageBoxHandler(nullptr); }
    std::vector<std::string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

} // namespace capitest
