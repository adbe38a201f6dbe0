#include "client/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariantMap>

namespace ringcast::client {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// The icon and desktop entry the package installs.
const QString IconName = QStringLiteral("ringcast-client");
const QString DesktopEntry = QStringLiteral("org.example.ringcast.Client");

QString problemOf(const QDBusMessage& reply) {
    const QDBusError::ErrorType type = QDBusError(reply).type();
    switch (type) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("kein Mitteilungsdienst vorhanden");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("der Mitteilungsdienst antwortet nicht");
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        return QStringLiteral("keine Verbindung zum D-Bus der Sitzung");
    default:
        // The error's name only: its message is the service's own text.
        return QStringLiteral("der Mitteilungsdienst meldet den Fehler %1").arg(reply.errorName());
    }
}

QDBusMessage call(const QDBusMessage& message) {
    return QDBusConnection::sessionBus().call(message, QDBus::Block, DesktopNotifier::AnswerTimeoutMs);
}

} // namespace

CallNotifier::Outcome DesktopNotifier::notify(const CallNotice& notice) {
    if (!QDBusConnection::sessionBus().isConnected())
        return {false, QStringLiteral("keine Verbindung zum D-Bus der Sitzung")};

    if (!m_capabilitiesKnown) {
        const QDBusMessage reply =
            call(QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities")));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {false, problemOf(reply)};
        const QStringList capabilities =
            reply.arguments().isEmpty() ? QStringList() : reply.arguments().constFirst().toStringList();
        m_bodyMarkup = capabilities.contains(QStringLiteral("body-markup"));
        m_capabilitiesKnown = true;
    }

    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), DesktopEntry);
    message << QStringLiteral("Ringcast Client") << 0u << IconName << notice.summary
            << (m_bodyMarkup ? notice.body.toHtmlEscaped() : notice.body) << QStringList() << hints
            << static_cast<qint32>(notice.expireMs);
    const QDBusMessage reply = call(message);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // The next service that answers may be another one, with other capabilities.
        m_capabilitiesKnown = false;
        return {false, problemOf(reply)};
    }
    return {true, {}};
}

} // namespace ringcast::client
