#pragma once
// Reads a home router's call monitor (TCP, port 1012 by default) on a thread of its own and hands every
// call event to the main thread, one at a time. The router only ever sends; it never greets, never reads
// and sends nothing while the line is quiet, so a connection that silently died is found by TCP keep-alive.
//
// A first connection that fails is reported and not retried (the caller decides what to do), unless the
// settings ask to keep trying. A connection that is lost later is reported once and then re-established with
// growing waits, so a router that is rebooting or keeps dropping the connection is not hammered; a first
// connection that is kept trying waits the same way.
#include "callmonitor/line.h"
#include "stage/linkstatus.h"
#include "stage/mainthread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace callmonitor {

struct RouterSettings {
    std::string host; // name, IPv4 or IPv6 address ("[::1]" is accepted too)
    std::uint16_t port = 1012;
    // Wait after a loss before the next attempt: the first, doubling after every failed attempt, at most the
    // second. A connection that is lost again within maxRetry of coming back goes on with the longer wait.
    std::chrono::milliseconds firstRetry{1000}, maxRetry{60000};
    // A connection that drops without a FIN is found within about this time (TCP keep-alive: half of it
    // idle, the rest for the probes).
    std::chrono::seconds keepAlive{60};
    // One address that neither accepts nor refuses is given up after this time.
    std::chrono::milliseconds connectTimeout{10000};
    // A first connection that fails is tried again with the waits above (Unreachable, then Connected once it
    // stands) instead of ending the monitor (ConnectFailed): for a start that may come before the router.
    bool keepTrying = false;
};

// How RouterSettings::keepAlive is spread over TCP's keep-alive knobs (seconds): idle + interval * count is
// about the time given, each at least 1 as the kernel counts in whole seconds.
struct KeepAliveTimes {
    int idle;
    int interval;
    int count;
};
KeepAliveTimes KeepAliveFor(std::chrono::seconds total);

// All called on the main thread, one at a time, through the hand-over. A handler may call Stop() or Start().
struct Handlers {
    std::function<void(const CallEvent&)> onEvent;
    std::function<void(const stage::LinkStatus&)> onStatus;
    // German, UTF-8: ignored lines with their reason, failed attempts, the wait before the next one.
    std::function<void(const std::string&)> onDebug;
};

class RouterMonitor {
public:
    RouterMonitor(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers);
    ~RouterMonitor(); // stops
    RouterMonitor(const RouterMonitor&) = delete;
    RouterMonitor& operator=(const RouterMonitor&) = delete;

    // Main thread. Returns at once; the worker thread resolves the name and connects. A monitor that runs
    // is stopped first.
    void Start(const RouterSettings& settings);
    // Main thread. Returns at once, never waiting for a name lookup or a connect: no handler runs after it
    // returns. Idempotent.
    void Stop();
    // Between Start and Stop, until a failed first connection has ended the monitor.
    bool Running() const;

    struct Run;

private:
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const Handlers> m_handlers;
    std::unique_ptr<Run> m_run;
};

} // namespace callmonitor
