// The floor of the notification road (bench/road_notify.sh): a bare program that answers every datagram on a
// UDP port with one desktop notification of the same size as the client's, sent the same way (QtDBus, a
// blocking call on the session bus). Everything the client does besides that is what the road measures.
//   ringcast-bare-notify <port>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVariantMap>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ringcast-bare-notify <port>\n");
        return 2;
    }
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, static_cast<quint16>(QString::fromLatin1(argv[1]).toUInt()),
                     QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        std::fprintf(stderr, "cannot bind: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    int count = 0;
    QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
        while (socket.hasPendingDatagrams()) {
            socket.receiveDatagram();
            ++count;
            QDBusMessage message = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            message << QStringLiteral("bare") << 0u << QString() << QStringLiteral("Neuer Anruf!")
                    << QStringLiteral("Rufnummer: %1\nName: Erika Mustermann\nMSN: 4711").arg(count)
                    << QStringList() << QVariantMap() << 1000;
            QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
        }
    });
    std::fprintf(stderr, "ready\n");
    return QCoreApplication::exec();
}
