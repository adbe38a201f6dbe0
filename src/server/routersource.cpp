/*
 * Turns a router's call monitor into log lines, state changes and call reports on the feed. Start
 * parses the configured address, wires three handlers that call back into this object and launches
 * the monitor; from then on OnStatus moves the state and OnEvent passes on rings and finished
 * calls. m_outcomes carries what a ring told until its call ends, and is emptied whenever the link
 * changes or the source halts.
 */
#include "server/routersource.h"

#include "callmonitor/routermonitor.h"
#include "stage/codepage.h"
#include "stage/hostport.h"

namespace ringcast::server {
namespace {

// Numbers and line names come from the router as bytes; the log shows them like the CAPI side's texts.
std::string RouterText(const std::string& bytes) {
    // Log lines are built as UTF-8, so bytes from the router or the settings pass through here
    // before they are joined to a literal. The feed's Call and Ended reports carry the unconverted
    // bytes instead.
    return stage::Cp1252ToUtf8(bytes);
}

} // namespace

RouterSource::RouterSource(SourceFeed& feed, std::shared_ptr<stage::MainThreadPoster> poster)
    : m_feed(feed), m_poster(std::move(poster)) {}

RouterSource::~RouterSource() {
    // The handlers hold a bare pointer to this object, and m_outcomes, declared last, is destroyed
    // before m_monitor. Stopping in the body comes while both still exist. Nothing is logged and
    // no state change is announced here, unlike in Stop.
    if (m_monitor)
        m_monitor->Stop();
}

std::string RouterSource::AddressText(const RouterAddress& address) {
    return stage::NetworkAddressText(address.host, address.port);
}

void RouterSource::Configure(std::string addressText, std::chrono::seconds keepAlive) {
    m_addressSetting = std::move(addressText);
    m_keepAlive = keepAlive;
}

void RouterSource::Start(bool keepTrying) {
    // A second Start replaces the running monitor instead of adding one. Halt also leaves the
    // state Off, which is what the early return for an unreadable address relies on.
    Halt();
    const RouterAddress address = ParseRouterAddress(m_addressSetting);
    if (!address.valid) {
        m_feed.Line("! Fehlerhafte Adresse des Routers: \"" + RouterText(m_addressSetting) + "\"");
        return;
    }
    // Kept as a member because the status messages that arrive later name the address too.
    m_addressText = AddressText(address);
    callmonitor::Handlers handlers;
    handlers.onEvent = [this](const callmonitor::CallEvent& event) { OnEvent(event); };
    handlers.onStatus = [this](const stage::LinkStatus& status) { OnStatus(status); };
    // DebugOn is asked for each message, so switching debug output takes effect on a running
    // connection.
    handlers.onDebug = [this](const std::string& text) {
        if (m_feed.DebugOn())
            m_feed.DebugLine("Router: " + text);
    };
    m_monitor = std::make_unique<callmonitor::RouterMonitor>(m_poster, std::move(handlers));
    callmonitor::RouterSettings settings;
    settings.host = address.host;
    settings.port = address.port;
    settings.keepAlive = m_keepAlive;
    settings.keepTrying = keepTrying;
    if (m_feed.DebugOn())
        m_feed.DebugLine("Verbinde mit dem Anrufmonitor des Routers " + RouterText(m_addressText) + ".");
    // Set before the monitor starts, so that a status it reports cannot be overwritten by
    // Connecting.
    SetState(State::Connecting);
    m_monitor->Start(settings);
}

void RouterSource::Halt() {
    m_outcomes.Reset();
    if (m_monitor) {
        m_monitor->Stop();
        m_monitor.reset();
    }
    // Assigned directly rather than through SetState, so the feed is not notified: a restart shows
    // up as Connecting, without an Off in between.
    m_state = State::Off;
}

void RouterSource::Stop() {
    Halt();
    m_feed.Line("> Anrufmonitor des Routers deaktiviert.");
    // Halt has already set Off; this call is there to notify the feed, after the line has been
    // logged.
    SetState(State::Off);
}

void RouterSource::SetState(State state) {
    m_state = state;
    m_feed.StateChanged();
}

void RouterSource::OnStatus(const stage::LinkStatus& status) {
    const std::string address = RouterText(m_addressText);
    // Calls that rang before a connection changed may have ended unseen; a new connection starts afresh.
    m_outcomes.Reset();
    switch (status.kind) {
    case stage::LinkState::Connected:
        m_feed.Line("< Anrufmonitor des Routers verbunden: " + address);
        SetState(State::Connected);
        break;
    case stage::LinkState::ConnectFailed:
        // The worker has ended; a monitor that cannot listen must not look active.
        m_feed.Line("! Anrufmonitor des Routers " + address + " nicht erreichbar: " + status.reason);
        // Logs the same sentence as Unreachable but ends in Off, not Reconnecting. The monitor
        // object is left for the next Halt, since this code runs inside one of its own handlers.
        SetState(State::Off);
        break;
    case stage::LinkState::Unreachable:
        // Said once; the attempts that follow are quiet until one of them succeeds (Connected).
        m_feed.Line("! Anrufmonitor des Routers " + address + " nicht erreichbar: " + status.reason);
        SetState(State::Reconnecting);
        break;
    case stage::LinkState::Lost:
        m_feed.Line("! Verbindung zum Anrufmonitor des Routers verloren: " + status.reason);
        SetState(State::Reconnecting);
        break;
    case stage::LinkState::Back:
        m_feed.Line("< Anrufmonitor des Routers wieder verbunden: " + address);
        SetState(State::Connected);
        break;
    }
}

void RouterSource::OnEvent(const callmonitor::CallEvent& event) {
    const bool debug = m_feed.DebugOn();
    // Every event goes through Track, whatever its kind and whether or not debug is on, because
    // outgoing calls and answers otherwise leave no trace here. The result is held back until
    // after the switch, so the debug line comes before the report of the end.
    const std::optional<callmonitor::CallOutcomes::Ended> ended =
        m_outcomes.Track(event, callmonitor::CallOutcomes::Clock::now());
    switch (event.kind) {
    case callmonitor::EventKind::Ring:
        // An empty caller becomes "unbekannt" only in the debug line; the report below passes the
        // empty string on.
        if (debug)
            m_feed.DebugLine("Router: Anruf " + RouterText(event.connectionId) + " von " +
                             (event.caller.empty() ? std::string("unbekannt") : RouterText(event.caller)) +
                             " auf " + RouterText(event.msn) + " (" + RouterText(event.line) + ").");
        // A call from the router is announced exactly like one from the CAPI.
        m_feed.Call({event.msn, event.caller, "telephony", "router"});
        break;
    case callmonitor::EventKind::Call:
        if (debug)
            m_feed.DebugLine("Router: Abgehender Anruf " + RouterText(event.connectionId) +
                             " von Nebenstelle " + RouterText(event.extension) + " (" +
                             RouterText(event.msn) + ") an " + RouterText(event.number) + " (" +
                             RouterText(event.line) + ").");
        break;
    case callmonitor::EventKind::Connect:
        if (debug)
            m_feed.DebugLine("Router: Verbindung " + RouterText(event.connectionId) + " an Nebenstelle " +
                             RouterText(event.extension) + " angenommen (" + RouterText(event.number) + ").");
        break;
    case callmonitor::EventKind::Disconnect:
        if (debug)
            m_feed.DebugLine("Router: Verbindung " + RouterText(event.connectionId) + " beendet nach " +
                             RouterText(event.duration) + " s.");
        break;
    }
    // Empty unless this event completed a tracked call. With answered false the call is reported
    // as Missed, otherwise as AnsweredElsewhere.
    if (ended)
        m_feed.Ended({ended->msn, ended->caller,
                      ended->answered ? CallEnd::Outcome::AnsweredElsewhere : CallEnd::Outcome::Missed,
                      ended->rang, "router"});
}

} // namespace ringcast::server
