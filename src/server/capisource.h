#pragma once
// The CAPI (an ISDN adapter or a remote box) as the server's source of calls: activation, the report of every
// incoming call, and bringing back a lost link for as long as the user keeps the monitor switched on.
#include "server/source.h"
#include "stage/reconnect.h"
#include "stage/timer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace capi {
class TCAPIISDN;
enum class TCallLoss;
} // namespace capi

namespace ringcast::server {

// The wait before the next activation attempt (a QTimer in the program, a test's own in tests).
using ReconnectTimer = stage::Timer;

class CapiSource : public CallSource {
public:
    // Takes the monitor's events; the monitor must outlive the source.
    CapiSource(capi::TCAPIISDN& monitor, SourceFeed& feed, std::unique_ptr<ReconnectTimer> timer);
    ~CapiSource() override;

    void Start(bool keepTrying) override;
    void Stop() override;
    State state() const override { return m_state; }

    void SetReconnectTimer(std::unique_ptr<ReconnectTimer> timer);
    // An activation attempt is pending (a lost link, or a failed automatic activation at start-up).
    bool Reconnecting() const { return m_state == State::Reconnecting; }

    // The monitor's events.
    void ListenConf(std::uint16_t info);
    void CapiLost();
    // Calls that came and could not be reported: one line in any mode, since nobody learns of them
    // otherwise.
    void CallsLost(std::size_t count, capi::TCallLoss why, std::size_t limit);

private:
    // One attempt; false (with the reason in debug mode) when it fails.
    bool TryActivate();
    void ScheduleAttempt(std::chrono::milliseconds wait);
    void Attempt();
    void StopAttempts();
    void SetState(State state);

    capi::TCAPIISDN& m_monitor;
    SourceFeed& m_feed;
    std::unique_ptr<ReconnectTimer> m_timer;
    stage::ReconnectPolicy m_policy;
    std::chrono::milliseconds m_wait{0};
    State m_state = State::Off;
    // The pending attempts are those of an activation that never succeeded yet (not of a lost link).
    bool m_activationPending = false;
};

} // namespace ringcast::server
