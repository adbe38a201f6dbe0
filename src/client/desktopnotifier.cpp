#include "client/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QVariantMap>

#include <algorithm>

namespace ringcast::client {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// The icon and desktop entry the package installs.
const QString IconName = QStringLiteral("ringcast-client");
const QString DesktopEntry = QStringLiteral("org.example.ringcast.Client");
// The category that desktop notification services give a ringing call (freedesktop, since 1.3); a service
// that does not know it shows the notification as one without a category.
const QString Category = QStringLiteral("call.incoming");

// Whether the service let the call wait until the time limit: it is there, but does not answer.
bool timedOut(const QDBusMessage& reply) {
    switch (QDBusError(reply).type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return true;
    default:
        return false;
    }
}

QString problemOf(const QDBusMessage& reply) {
    if (timedOut(reply))
        return QStringLiteral("der Mitteilungsdienst antwortet nicht");
    switch (QDBusError(reply).type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("kein Mitteilungsdienst vorhanden");
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        return QStringLiteral("keine Verbindung zum D-Bus der Sitzung");
    default:
        // The error's name only: its message is the service's own text.
        return QStringLiteral("der Mitteilungsdienst meldet den Fehler %1").arg(reply.errorName());
    }
}

QDBusMessage sessionBusCall(const QDBusMessage& message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDBusMessage::createError(QDBusError::Disconnected, QString());
    return bus.call(message, QDBus::Block, DesktopNotifier::AnswerTimeoutMs);
}

} // namespace

DesktopNotifier::DesktopNotifier() : DesktopNotifier(&std::chrono::steady_clock::now, &sessionBusCall) {
    m_listenOnBus = true;
}

DesktopNotifier::DesktopNotifier(Clock clock, BusCall call)
    : m_clock(std::move(clock)), m_call(std::move(call)) {}

CallNotifier::Outcome DesktopNotifier::notify(const CallNotice& notice) {
    if (m_quietUntil) {
        if (m_clock() < *m_quietUntil)
            return {false, m_quietProblem};
        m_quietUntil.reset();
    }
    return ask(notice);
}

CallNotifier::Outcome DesktopNotifier::ask(const CallNotice& notice) {
    // Each answer that did not come is counted from when the wait ended.
    auto failed = [this](const QDBusMessage& reply) -> Outcome {
        const QString problem = problemOf(reply);
        if (timedOut(reply)) {
            m_quietUntil = m_clock() + HoldOff;
            m_quietProblem = problem;
        }
        return {false, problem};
    };

    if (!m_capabilitiesKnown) {
        const QDBusMessage reply = m_call(
            QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities")));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return failed(reply);
        const QStringList capabilities =
            reply.arguments().isEmpty() ? QStringList() : reply.arguments().constFirst().toStringList();
        m_bodyMarkup = capabilities.contains(QStringLiteral("body-markup"));
        m_actions = capabilities.contains(QStringLiteral("actions"));
        m_capabilitiesKnown = true;
    }

    QStringList actions;
    // A button that would do nothing is not offered.
    if (m_actions && listen())
        actions << OpenJournalAction << QStringLiteral("Anrufliste öffnen");
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), DesktopEntry);
    hints.insert(QStringLiteral("category"), Category);
    message << QStringLiteral("Ringcast Client") << 0u << IconName << notice.summary
            << (m_bodyMarkup ? notice.body.toHtmlEscaped() : notice.body) << actions << hints
            << static_cast<qint32>(notice.expireMs);
    const QDBusMessage reply = m_call(message);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // The next service that answers may be another one, with other capabilities.
        m_capabilitiesKnown = false;
        return failed(reply);
    }
    if (m_actions && !reply.arguments().isEmpty())
        remember(reply.arguments().constFirst().toUInt());
    return {true, {}};
}

bool DesktopNotifier::listen() {
    if (m_listening || !m_listenOnBus)
        return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool invoked = bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                                     SLOT(actionInvoked(uint, QString)));
    const bool closed = bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                                    SLOT(notificationClosed(uint, uint)));
    m_listening = invoked && closed;
    return m_listening;
}

void DesktopNotifier::remember(uint id) {
    if (id == 0)
        return;
    if (m_ours.size() >= RememberedNotices)
        m_ours.erase(m_ours.begin());
    m_ours.push_back(id);
}

void DesktopNotifier::actionInvoked(uint id, const QString& key) {
    if (key != OpenJournalAction || std::find(m_ours.begin(), m_ours.end(), id) == m_ours.end())
        return;
    if (m_openJournal)
        m_openJournal();
}

void DesktopNotifier::notificationClosed(uint id, uint /*reason*/) {
    m_ours.erase(std::remove(m_ours.begin(), m_ours.end(), id), m_ours.end());
}

} // namespace ringcast::client

#include "moc_desktopnotifier.cpp"
