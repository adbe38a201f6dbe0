#pragma once
// The receiver: one UDP socket read on a thread of its own. Datagrams are handed to the main thread one at a
// time, in arrival order: the next hand-over is posted only after the handler has returned, so a modal popup
// opened by the handler holds back the next datagram. Meanwhile the reader goes on emptying the socket into a
// queue of its own, so a popup that nobody closes costs no datagram until that queue is full; what does not
// fit is counted and reported.
//
// A gate, when set, judges each datagram as it arrives, before it takes a place in the queue: what it refuses
// (junk, a stale token, a forgery, a replay) never displaces a call that waits, never reaches the tap and
// never counts as lost for a full queue.
//
// Datagrams that come another way (a message from a broker) join the same queue through inject(), so every
// call reaches the handler one at a time, whichever way it came. An arrival tap, when set, sees every
// datagram as soon as it arrives, also while the handler is held up by a popup (a journal records calls
// there); an idle handler gets the datagram before the tap does, so the tap never delays a popup.
#include "signing/callcheck.h"
#include "stage/mainthread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ringcast::client {

// How a datagram reached the client.
enum class Arrival { Udp, Mqtt };

class UdpReceiver {
public:
    using Handler = std::function<void(const std::string& bytes)>;
    // Runs on the main thread for every datagram soon after it arrived, in arrival order, never waiting
    // for the handler; at most TapCapacity wait for it, further ones are not tapped.
    using ArrivalTap = std::function<void(const std::string& bytes, Arrival via)>;
    // Told how many datagrams were dropped because the queue was full; runs on the main thread right
    // after the handler of the last datagram that arrived before them, so it stands where they were lost.
    using LossHandler = std::function<void(std::uint64_t lost)>;

    // handler runs on the main thread, through a poster of the receiver's own (stop() drops what it still
    // holds). What the handlers use must outlive the reading: stop() (or the destructor) before it goes.
    UdpReceiver(std::shared_ptr<stage::MainThreadPoster> poster, Handler handler);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    using Verdict = signing::CallCheck::Outcome;
    // Runs on the reading thread (and in inject() on the caller's) for every datagram before it is queued:
    // Show lets it wait for the handler, anything else refuses it. Must be thread-safe and quick.
    using Gate = std::function<Verdict(std::string_view bytes)>;
    // Told on the main thread why a datagram was refused; at most RefusalCapacity wait for it, further
    // refusals go untold (a flood must not flood the main thread too).
    using RefusalHandler = std::function<void(Verdict why)>;

    // Take effect at the next start().
    void setLossHandler(LossHandler onLoss) { m_onLoss = std::move(onLoss); }
    void setArrivalTap(ArrivalTap tap) { m_tap = std::move(tap); }
    void setGate(Gate gate, RefusalHandler onRefusal) {
        m_gate = std::move(gate);
        m_onRefusal = std::move(onRefusal);
    }

    // Main thread: queues a datagram that came another way as if it had been read from the socket
    // (same queue, same limits). Ignored while the receiver is not active.
    void inject(std::string bytes, Arrival via);

    // Binds one socket (address reuse and broadcast permission on) and starts reading. An empty address or
    // "0.0.0.0" means every adapter; an adapter's own address means what is sent to it and the broadcasts
    // that come in on its interface. False, with nothing left open, when the address is not an IPv4 address
    // of this computer, the port is outside 1..65535 or the port is held exclusively by another program.
    bool start(const std::string& address, int port);
    // Stops reading and closes the socket. Datagrams that have not reached the handler yet are dropped; a
    // handler that is running finishes on its own. Safe to call from inside the handler.
    void stop();
    bool active() const { return m_session != nullptr; }
    // The port actually bound (useful when the caller's port text was read loosely).
    std::uint16_t boundPort() const;

    // The largest datagram that fits into IPv4 UDP; bigger ones cannot exist, so nothing is ever cut.
    static constexpr std::size_t MaxDatagram = 65535;
    // Datagrams that may wait for the handler besides the one it is busy with. A popup that stays open for
    // an hour on a busy line sees a few hundred calls; the byte limit keeps a flood of the largest
    // datagrams from taking 64 MiB (a datagram always fits into an empty queue).
    static constexpr std::size_t QueueCapacity = 1024;
    static constexpr std::size_t QueueBytes = 16u << 20;
    static constexpr std::size_t TapCapacity = 1024;
    static constexpr std::size_t RefusalCapacity = 1024;

    struct Session;

private:
    Handler m_handler;
    LossHandler m_onLoss;
    ArrivalTap m_tap;
    Gate m_gate;
    RefusalHandler m_onRefusal;
    // Hands the datagrams to the main thread.
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<Session> m_session;
};

} // namespace ringcast::client
