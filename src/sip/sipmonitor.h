#pragma once
// The program as an extension of a telephone system (a PBX, a router's telephony, a VoIP provider): it
// registers over SIP, sees every INVITE that rings the extension, and never answers. It replies 100 Trying
// and nothing else while a call rings (no 180/183, no final answer: a 180 would reach the caller and presence
// lists, a 6xx would stop every telephone ringing), answers a CANCEL with 200 and the INVITE then with 487,
// and tells how the call ended: answered by another telephone, or missed.
//
// The SIP stack (libre) runs its event loop on a thread of its own; every event is handed to the main thread
// one at a time, the way the router's call monitor does it. Only INVITEs from the registrar are announced
// (on UDP from its addresses, on TCP/TLS over the registration's own connection), and only when their
// Request-URI carries the random token of the Contact we registered: a source address is easily forged, the
// token is known only to the registrar and us. Anything else gets 403.
//
// What the registrar itself rings is bounded too: at most 1,024 calls ring here at once (the oldest call
// nobody was told of makes room first, so a new call is always taken), and a flood of calls is announced
// only up to a budget (sip::CallBudget); the rest ring on quietly and are told as one count.
//
// A first registration that fails ends the monitor (ConnectFailed) unless the settings ask to keep trying. A
// registration that is lost later (a refresh refused or unanswered, the connection gone, the keep-alive
// unanswered) is reported once and renewed with growing waits (stage's reconnect rule); so is a wrong
// password: one report, then quiet attempts, never a storm.
#include "sip/call.h"
#include "sip/settings.h"
#include "stage/linkstatus.h"
#include "stage/mainthread.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sip {

struct FloodReport {
    std::size_t calls = 0;
    std::chrono::milliseconds span{0}; // from the first call not announced to the last
};

// All called on the main thread, one at a time, through the hand-over. A handler may call Stop() or Start().
struct Handlers {
    std::function<void(const IncomingCall&)> onCall; // once per call, also when forked or retransmitted
    std::function<void(const CallEnd&)> onEnded;     // once per announced call
    std::function<void(const stage::LinkStatus&)> onStatus;
    // German, UTF-8: refused requests with their sender, failed attempts, the wait before the next one.
    // Never a password.
    std::function<void(const std::string&)> onDebug;
    // Calls that rang but were not announced because too many came at once; told once the flood has been
    // quiet for a few seconds (and every ten minutes while it lasts).
    std::function<void(const FloodReport&)> onFlood;
    // The first INVITE of a switch-on that came from the telephone system's address without the token of our
    // registration: either someone forged it, or the telephone system rings another address than the one
    // registered, and then no call of it will ever be announced. Told once, so the user learns why.
    std::function<void()> onTokenMissing;
};

class SipMonitor {
public:
    SipMonitor(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers);
    // Stops, and waits (at most about the unregister time) for stopped runs to finish unregistering.
    ~SipMonitor();
    SipMonitor(const SipMonitor&) = delete;
    SipMonitor& operator=(const SipMonitor&) = delete;

    // Main thread. Returns at once; the stack's thread resolves the registrar and registers. A monitor that
    // runs is stopped first.
    void Start(const SipSettings& settings);
    // Main thread. Returns at once: no handler runs after it returns. The stopped run unregisters (Expires 0)
    // on its own thread when it was registered, giving up after the settings' unregister time. Idempotent.
    void Stop();
    // Between Start and Stop, until a failed first registration has ended the monitor.
    bool Running() const;

    struct Run;

private:
    void ReapFinished();

    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const Handlers> m_handlers;
    std::shared_ptr<Run> m_run;
    std::thread m_thread;
    struct Finishing {
        std::shared_ptr<Run> run;
        std::thread thread;
    };
    std::vector<Finishing> m_finishing; // stopped runs still unregistering
};

} // namespace sip
