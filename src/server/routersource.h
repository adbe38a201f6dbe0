#pragma once
// A home router's call monitor as the server's source of calls: connects through the Qt-free
// callmonitor::RouterMonitor, writes what happens to the connection into the log, and hands every incoming
// call (RING) to the dispatch.
#include "server/callsource.h"

#include <functional>
#include <memory>
#include <string>

namespace callmonitor {
class RouterMonitor;
struct CallEvent;
struct Status;
} // namespace callmonitor

namespace stage {
class MainThreadPoster;
}

namespace ringcast::server {

class ServerLog;

class RouterSource {
public:
    enum class State {
        Off,          // not started, stopped, or the first connection failed
        Connecting,   // the first connection is being made
        Connected,    // calls come in
        Reconnecting, // the connection was lost (or, kept trying, not made yet) and is being made again
    };
    // ring(msn, caller): an incoming call; stateChanged: after every change of state().
    RouterSource(ServerLog& log, std::shared_ptr<stage::MainThreadPoster> poster,
                 std::function<void(const std::string& msn, const std::string& caller)> ring,
                 std::function<void()> stateChanged);
    ~RouterSource();
    RouterSource(const RouterSource&) = delete;
    RouterSource& operator=(const RouterSource&) = delete;

    // Starts connecting; the outcome comes later (a log line and stateChanged). keepTrying: a router that
    // cannot be reached yet is reported once and then tried with the waits of a lost connection, until it
    // answers or stop() is called; otherwise that ends the monitor.
    void start(const RouterAddress& address, std::chrono::seconds keepAlive, bool keepTrying = false);
    // At once: no retry and no call after it.
    void stop();
    State state() const { return m_state; }

    // "host:port" as the log shows it ("[v6 address]:port").
    static std::string AddressText(const RouterAddress& address);

private:
    void onEvent(const callmonitor::CallEvent& event);
    void onStatus(const callmonitor::Status& status);
    void setState(State state);

    ServerLog& m_log;
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::function<void(const std::string&, const std::string&)> m_ring;
    std::function<void()> m_stateChanged;
    std::unique_ptr<callmonitor::RouterMonitor> m_monitor;
    std::string m_addressText;
    State m_state = State::Off;
};

} // namespace ringcast::server
