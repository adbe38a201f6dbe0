#pragma once
// A home router's call monitor as the server's source of calls: connects through callmonitor::RouterMonitor,
// says what happens to the connection, and hands every incoming call (RING) and how it ended to the server.
#include "callmonitor/line.h"
#include "server/callsource.h"
#include "server/source.h"
#include "stage/linkstatus.h"

#include <chrono>
#include <memory>
#include <string>

namespace callmonitor {
class RouterMonitor;
} // namespace callmonitor

namespace stage {
class MainThreadPoster;
}

namespace ringcast::server {

class RouterSource : public CallSource {
public:
    RouterSource(SourceFeed& feed, std::shared_ptr<stage::MainThreadPoster> poster);
    ~RouterSource() override;
    RouterSource(const RouterSource&) = delete;
    RouterSource& operator=(const RouterSource&) = delete;

    // The router's address as the user typed it (Windows-1252) and the keep-alive time; used by the next
    // Start().
    void Configure(std::string addressText, std::chrono::seconds keepAlive);

    // Starts connecting; the outcome comes later. An address that cannot be read is reported at once and
    // leaves the source off.
    void Start(bool keepTrying) override;
    void Stop() override;
    State state() const override { return m_state; }

    // "host:port" as the log shows it ("[v6 address]:port").
    static std::string AddressText(const RouterAddress& address);

private:
    void OnEvent(const callmonitor::CallEvent& event);
    void OnStatus(const stage::LinkStatus& status);
    void SetState(State state);
    // Ends the connection without a word (Start begins with it; Stop says what stopping means).
    void Halt();

    SourceFeed& m_feed;
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::unique_ptr<callmonitor::RouterMonitor> m_monitor;
    std::string m_addressSetting;
    std::chrono::seconds m_keepAlive{RouterDefaultKeepAlive};
    std::string m_addressText;
    State m_state = State::Off;
    callmonitor::CallOutcomes m_outcomes;
};

} // namespace ringcast::server
