#include "server/routersource.h"

#include "callmonitor/routermonitor.h"
#include "server/serverlog.h"
#include "ui/codepage.h"

namespace ringcast::server {
namespace {

// Numbers and line names come from the router as bytes; the log shows them like the CAPI side's texts.
QString routerText(const std::string& bytes) {
    return ui::FromCp1252(bytes);
}

QString systemText(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

} // namespace

RouterSource::RouterSource(ServerLog& log, std::shared_ptr<stage::MainThreadPoster> poster,
                           std::function<void(const std::string&, const std::string&)> ring,
                           std::function<void()> stateChanged)
    : m_log(log), m_poster(std::move(poster)), m_ring(std::move(ring)),
      m_stateChanged(std::move(stateChanged)) {}

RouterSource::~RouterSource() {
    if (m_monitor)
        m_monitor->Stop();
}

std::string RouterSource::AddressText(const RouterAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

void RouterSource::start(const RouterAddress& address, std::chrono::seconds keepAlive, bool keepTrying) {
    stop();
    m_addressText = AddressText(address);
    callmonitor::Handlers handlers;
    handlers.onEvent = [this](const callmonitor::CallEvent& event) { onEvent(event); };
    handlers.onStatus = [this](const callmonitor::Status& status) { onStatus(status); };
    handlers.onDebug = [this](const std::string& text) {
        if (m_log.debugOn())
            m_log.loggen(QStringLiteral("Router: ") + systemText(text));
    };
    m_monitor = std::make_unique<callmonitor::RouterMonitor>(m_poster, std::move(handlers));
    callmonitor::RouterSettings settings;
    settings.host = address.host;
    settings.port = address.port;
    settings.keepAlive = keepAlive;
    settings.keepTrying = keepTrying;
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Verbinde mit dem Anrufmonitor des Routers ") +
                     routerText(m_addressText) + QStringLiteral("."));
    setState(State::Connecting);
    m_monitor->Start(settings);
}

void RouterSource::stop() {
    if (m_monitor) {
        m_monitor->Stop();
        m_monitor.reset();
    }
    m_state = State::Off; // the caller says what stopping means; no second notice of it
}

void RouterSource::setState(State state) {
    m_state = state;
    if (m_stateChanged)
        m_stateChanged();
}

void RouterSource::onStatus(const callmonitor::Status& status) {
    const QString address = routerText(m_addressText);
    switch (status.kind) {
    case callmonitor::StatusKind::Connected:
        m_log.loggen(QStringLiteral("< Anrufmonitor des Routers verbunden: ") + address);
        setState(State::Connected);
        break;
    case callmonitor::StatusKind::ConnectFailed:
        // The worker has ended; a monitor that cannot listen must not look active.
        m_log.loggen(QStringLiteral("! Anrufmonitor des Routers ") + address +
                     QStringLiteral(" nicht erreichbar: ") + systemText(status.reason));
        setState(State::Off);
        break;
    case callmonitor::StatusKind::Unreachable:
        // Said once; the attempts that follow are quiet until one of them succeeds (Connected).
        m_log.loggen(QStringLiteral("! Anrufmonitor des Routers ") + address +
                     QStringLiteral(" nicht erreichbar: ") + systemText(status.reason));
        setState(State::Reconnecting);
        break;
    case callmonitor::StatusKind::Lost:
        m_log.loggen(QStringLiteral("! Verbindung zum Anrufmonitor des Routers verloren: ") +
                     systemText(status.reason));
        setState(State::Reconnecting);
        break;
    case callmonitor::StatusKind::Back:
        m_log.loggen(QStringLiteral("< Anrufmonitor des Routers wieder verbunden: ") + address);
        setState(State::Connected);
        break;
    }
}

void RouterSource::onEvent(const callmonitor::CallEvent& event) {
    const bool debug = m_log.debugOn();
    switch (event.kind) {
    case callmonitor::EventKind::Ring:
        if (debug)
            m_log.loggen(QStringLiteral("Router: Anruf ") + routerText(event.connectionId) +
                         QStringLiteral(" von ") +
                         (event.caller.empty() ? QStringLiteral("unbekannt") : routerText(event.caller)) +
                         QStringLiteral(" auf ") + routerText(event.msn) + QStringLiteral(" (") +
                         routerText(event.line) + QStringLiteral(")."));
        m_ring(event.msn, event.caller);
        break;
    case callmonitor::EventKind::Call:
        if (debug)
            m_log.loggen(QStringLiteral("Router: Abgehender Anruf ") + routerText(event.connectionId) +
                         QStringLiteral(" von Nebenstelle ") + routerText(event.extension) +
                         QStringLiteral(" (") + routerText(event.msn) + QStringLiteral(") an ") +
                         routerText(event.number) + QStringLiteral(" (") + routerText(event.line) +
                         QStringLiteral(")."));
        break;
    case callmonitor::EventKind::Connect:
        if (debug)
            m_log.loggen(QStringLiteral("Router: Verbindung ") + routerText(event.connectionId) +
                         QStringLiteral(" an Nebenstelle ") + routerText(event.extension) +
                         QStringLiteral(" angenommen (") + routerText(event.number) + QStringLiteral(")."));
        break;
    case callmonitor::EventKind::Disconnect:
        if (debug)
            m_log.loggen(QStringLiteral("Router: Verbindung ") + routerText(event.connectionId) +
                         QStringLiteral(" beendet nach ") + routerText(event.duration) +
                         QStringLiteral(" s."));
        break;
    }
}

} // namespace ringcast::server
