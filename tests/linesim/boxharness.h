#pragma once
// A LineBox with hand-driven timers and recorded output, and helpers that play an application.
#include "linesim/capimessage.h"
#include "linesim/linebox.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace linesimtest {

class ManualTimers : public linesim::Timers {
public:
    linesim::TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override {
        const linesim::TimerId id = m_next++;
        m_timers[{m_now + delay.count(), id}] = std::move(callback);
        return id;
    }
    void cancelTimer(linesim::TimerId id) override {
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
            if (it->first.second == id) {
                m_timers.erase(it);
                return;
            }
    }
    // Runs every timer that falls due within `ms`, in order, each at its own time.
    void advance(std::chrono::milliseconds ms) {
        const long long target = m_now + ms.count();
        while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
            auto it = m_timers.begin();
            m_now = it->first.first;
            auto callback = std::move(it->second);
            m_timers.erase(it);
            callback();
        }
        m_now = target;
    }
    std::size_t pending() const { return m_timers.size(); }

private:
    long long m_now = 0;
    linesim::TimerId m_next = 1;
    std::map<std::pair<long long, linesim::TimerId>, std::function<void()>> m_timers;
};

class RecordingLink : public linesim::AppLink {
public:
    void sendToApp(int app, const linesim::Bytes& message) override { sent.emplace_back(app, message); }
    void dropApp(int app) override { dropped.push_back(app); }
    void stallApp(int app, const linesim::Bytes& octets) override { stalled.emplace_back(app, octets); }
    void silenceApp(int app) override { silenced.push_back(app); }
    std::vector<std::pair<int, linesim::Bytes>> sent;
    std::vector<int> dropped;
    std::vector<std::pair<int, linesim::Bytes>> stalled; // the unframed octets each stalled link got
    std::vector<int> silenced;
};

struct Harness {
    explicit Harness(linesim::BoxConfig config = {})
        : box(std::move(config), timers, link, [this](const std::string& line) { trace.push_back(line); }) {}

    int registerApp(unsigned blocks = 7, unsigned blockLength = 1024) {
        linesim::Registration r{3072, 2, blocks, blockLength};
        std::uint16_t info = 0;
        return box.registerApp(r, info);
    }

    void put(int app, _cmsg& m) { box.handleMessage(app, linesim::encodeMessage(m)); }

    _cmsg message(std::uint16_t command, std::uint32_t address) {
        _cmsg m;
        linesim::initMessage(m, 1, command, 0, address);
        return m;
    }

    void listen(int app, std::uint32_t controller = 1, std::uint32_t cipMask = 0x1FFF03FE) {
        _cmsg m = message(linesim::commandWord(CAPI_LISTEN, CAPI_REQ), controller);
        m.InfoMask = 2;
        m.CIPmask = cipMask;
        put(app, m);
    }

    // Application `app` answers an indication with a response that carries only the address.
    void respond(int app, std::uint8_t command, std::uint32_t address) {
        _cmsg m = message(linesim::commandWord(command, CAPI_RESP), address);
        put(app, m);
    }

    void connectResp(int app, std::uint32_t plci, unsigned reject) {
        _cmsg m = message(linesim::commandWord(CAPI_CONNECT, CAPI_RESP), plci);
        m.Reject = static_cast<_cword>(reject);
        put(app, m);
    }

    void request(int app, std::uint8_t command, std::uint32_t address) {
        _cmsg m = message(linesim::commandWord(command, CAPI_REQ), address);
        put(app, m);
    }

    int ring(const std::string& from = "0301234", const std::string& to = "5551", unsigned cip = 16,
             std::chrono::milliseconds ringTime = std::chrono::seconds(5)) {
        linesim::RingSpec offer;
        offer.from = from;
        offer.to = to;
        offer.cip = cip;
        offer.ringTime = ringTime;
        int number = 0;
        lastError = box.ring(offer, number);
        return number;
    }

    // The trace lines of messages between the box and `app` ("> app ..." and "< app ..."), from `from` on.
    std::vector<std::string> messages(int app, std::size_t from = 0) const {
        std::vector<std::string> out;
        const std::string out1 = "> " + std::to_string(app) + " ";
        const std::string in1 = "< " + std::to_string(app) + " ";
        for (std::size_t i = from; i < trace.size(); ++i)
            if (trace[i].rfind(out1, 0) == 0 || trace[i].rfind(in1, 0) == 0)
                out.push_back(trace[i]);
        return out;
    }

    // The bytes of the last message the box sent to `app`.
    linesim::Bytes lastSent(int app) const {
        for (auto it = link.sent.rbegin(); it != link.sent.rend(); ++it)
            if (it->first == app)
                return it->second;
        return {};
    }

    bool traceHas(const std::string& text) const {
        for (const auto& l : trace)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    ManualTimers timers;
    RecordingLink link;
    std::vector<std::string> trace;
    linesim::LineBox box;
    std::string lastError;
};

} // namespace linesimtest
