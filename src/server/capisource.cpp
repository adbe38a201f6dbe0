#include "server/capisource.h"

#include "capi/CapiISDN.h"
#include "capi/CpConst.h"
#include "capi/CpDLL.h"
#include "stage/codepage.h"
#include "stage/text.h"

namespace ringcast::server {
CapiSource::CapiSource(capi::TCAPIISDN& monitor, SourceFeed& feed, std::unique_ptr<ReconnectTimer> timer)
    : m_monitor(monitor), m_feed(feed), m_timer(std::move(timer)) {
    // Every call is reported once and then ignored at once, so the telephones on the line ring as usual.
    m_monitor.DefaultResponseTimeOut = 0;
    m_monitor.DefaultRejectCause = capi::rjeIgnoreCall;
    m_monitor.DefaultResponse = capi::rReject;
    m_monitor.DTMFToneDuration = 40;
    m_monitor.DTMFGapDuration = 40;
    m_monitor.DebugLevel = 5;
}

CapiSource::~CapiSource() {
    if (m_timer)
        m_timer->stop();
}

void CapiSource::SetState(State state) {
    m_state = state;
    m_feed.StateChanged();
}

bool CapiSource::TryActivate() {
    try {
        return m_monitor.Activate(1);
    } catch (...) {
        if (m_feed.DebugOn())
            m_feed.Trace("  Grund: " + stage::CurrentExceptionText());
        return false;
    }
}

void CapiSource::Start(bool keepTrying) {
    // A monitor that cannot listen must not look active: the user would wait for calls that never come.
    if (!TryActivate()) {
        m_feed.Line("! CAPI konnte nicht aktiviert werden: " + stage::Cp1252ToUtf8(m_monitor.ErrorString()));
        // Kept trying, it stays switched on and is activated with the waits of a lost link as soon as the
        // adapter or box answers. A library that cannot be loaded does not come by waiting.
        if (keepTrying && m_monitor.Error() != 100 + capi::CapiStateFileNotFound) {
            m_activationPending = true;
            m_policy.Reset();
            SetState(State::Reconnecting);
            ScheduleAttempt(m_policy.Lost(stage::ReconnectPolicy::Clock::now()));
        }
        return;
    }
    m_policy.Reset();
    m_policy.Connected(stage::ReconnectPolicy::Clock::now());
    SetState(State::Connected);
    m_feed.Line("< CAPI aktiviert");
}

void CapiSource::Stop() {
    if (m_state == State::Reconnecting) {
        // Nothing is registered while the link is being restored: switching off only ends the attempts.
        StopAttempts();
        m_feed.Line("> CAPI deaktiviert.");
        SetState(State::Off);
        return;
    }
    try {
        m_monitor.Deactivate(1);
        m_feed.Line("> CAPI deaktiviert.");
        SetState(State::Off);
    } catch (...) {
        m_feed.Line("! Fehler beim deaktivieren des CAPI.");
        if (m_feed.DebugOn())
            m_feed.Trace("  Grund: " + stage::CurrentExceptionText());
    }
}

void CapiSource::ListenConf(std::uint16_t info) {
    if (info == 0)
        return;
    // Refused by the adapter or box itself: trying again would only be refused again.
    m_feed.Line("! CAPI: " + stage::Cp1252ToUtf8(capi::CapiInfoText(info)));
    StopAttempts();
    SetState(State::Off);
}

void CapiSource::CapiLost() {
    m_feed.Line("! Verbindung zum CAPI verloren.");
    if (m_state != State::Connected)
        return; // switched off, but still registered: there is nothing to bring back
    // The user switched the monitor on and has not switched it off: it stays on and comes back by itself
    // once the adapter or box can be reached again.
    SetState(State::Reconnecting);
    ScheduleAttempt(m_policy.Lost(stage::ReconnectPolicy::Clock::now()));
}

void CapiSource::CallsLost(std::size_t count, capi::TCallLoss why, std::size_t limit) {
    const std::string calls =
        "! " + std::to_string(count) + (count == 1 ? " Anruf" : " Anrufe") + " verworfen: ";
    switch (why) {
    case capi::TCallLoss::TooLong:
        m_feed.Line(calls + "CAPI-Nachricht länger als " + std::to_string(limit) + " Bytes.");
        return;
    case capi::TCallLoss::TableFull:
        m_feed.Line(calls + "mehr als " + std::to_string(limit) + " Anrufe gleichzeitig.");
        return;
    }
}

void CapiSource::SetReconnectTimer(std::unique_ptr<ReconnectTimer> timer) {
    if (m_timer)
        m_timer->stop();
    m_timer = std::move(timer);
    if (m_state == State::Reconnecting)
        ScheduleAttempt(m_wait);
}

void CapiSource::ScheduleAttempt(std::chrono::milliseconds wait) {
    m_wait = wait;
    if (m_feed.DebugOn())
        m_feed.DebugLine("Neuer Versuch, das CAPI zu aktivieren, in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                         " s.");
    m_timer->start(wait, [this] { Attempt(); });
}

void CapiSource::Attempt() {
    if (m_state != State::Reconnecting)
        return;
    if (TryActivate()) {
        m_policy.Connected(stage::ReconnectPolicy::Clock::now());
        m_feed.Line(m_activationPending ? "< CAPI aktiviert" : "< CAPI wieder aktiviert.");
        m_activationPending = false;
        SetState(State::Connected);
        return;
    }
    if (m_feed.DebugOn())
        m_feed.DebugLine("CAPI noch nicht erreichbar: " + stage::Cp1252ToUtf8(m_monitor.ErrorString()));
    ScheduleAttempt(m_policy.Failed());
}

void CapiSource::StopAttempts() {
    m_activationPending = false;
    if (m_timer)
        m_timer->stop();
}

} // namespace ringcast::server
