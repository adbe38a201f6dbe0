// The floor of the popup benchmark (bench/road_journal.sh): the least a Qt program does to put a window on
// the screen for a datagram. It listens on a UDP port on the main thread and, for every datagram, shows a
// dialog of the call popup's size (312x308) with one label, which it hides again after a while so the next
// datagram maps it anew. No reading of the datagram, no token, no log, no journal, no second thread.
// With --modal the dialog runs modally (QDialog::exec()) and is closed with accept(), as the client's popup
// is; Qt closes its X window then and makes a new one for the next showing. Without it, the dialog is shown
// and hidden and keeps its X window.
//
//   ringcast-bare-popup --port PORT [--modal] [--x X --y Y] [--hide-ms MS (300)]
// Prints "ready" on standard output once the socket is bound, and "window 0x<id>" with the X window's id
// each time before the dialog goes away (the benchmark tells the programs' windows apart by it). Ends on
// SIGTERM or SIGINT.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(g_signalPipe[1], &byte, 1);
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

int intArgument(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The dialog closes after every call; the program goes on until it is stopped.
    QApplication::setQuitOnLastWindowClosed(false);
    const int port = intArgument(argc, argv, "--port", 0);
    const int hideMs = intArgument(argc, argv, "--hide-ms", 300);
    const bool modal = flag(argc, argv, "--modal");
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr,
                     "usage: ringcast-bare-popup --port PORT [--modal] [--x X --y Y] [--hide-ms MS]\n");
        return 2;
    }

    // SIGTERM ends the event loop, so the program leaves the display the way a closed program does.
    if (::pipe(g_signalPipe) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QApplication::quit);

    QDialog popup;
    popup.setWindowTitle(QStringLiteral("bare popup"));
    auto* layout = new QVBoxLayout(&popup);
    auto* label = new QLabel(QStringLiteral("Neuer Anruf!"), &popup);
    layout->addWidget(label);
    popup.setFixedSize(312, 308);
    popup.move(intArgument(argc, argv, "--x", 0), intArgument(argc, argv, "--y", 0));

    QTimer hide;
    hide.setSingleShot(true);
    hide.setInterval(hideMs);
    QObject::connect(&hide, &QTimer::timeout, &popup, [&] {
        std::printf("window 0x%llx\n", static_cast<unsigned long long>(popup.winId()));
        std::fflush(stdout);
        if (modal)
            popup.accept();
        else
            popup.hide();
    });

    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, static_cast<quint16>(port))) {
        std::fprintf(stderr, "cannot bind UDP port %d: %s\n", port, qPrintable(socket.errorString()));
        return 1;
    }
    QObject::connect(&socket, &QUdpSocket::readyRead, &popup, [&] {
        qint64 bytes = 0;
        while (socket.hasPendingDatagrams())
            bytes = socket.receiveDatagram().data().size();
        // A datagram while the dialog is up only changes its text.
        label->setText(QStringLiteral("Neuer Anruf! (%1 Bytes)").arg(bytes));
        if (popup.isVisible())
            return;
        hide.start();
        if (modal)
            popup.exec();
        else
            popup.show();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
