#pragma once
// Small helpers shared by the client tests.
#include "support/tempdir.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace ringcast::ui {
class LogPane;
}
namespace ringcast::client {
class TForm1;
}

namespace clienttest {

// A temporary program folder: the settings file is <folder>/Ringcast_Client.ini for as long as it lives.
class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();
    std::string settingsFile() const;
    // Writes the settings file from "section/key=value"-free plain lines (CR LF endings).
    void writeSettings(const std::vector<std::string>& lines) const;
    std::string setting(const std::string& section, const std::string& key) const;

private:
    testsupport::TempDir m_dir;
};

// The texts of the pane's lines without their time stamps.
QStringList logTexts(const ringcast::ui::LogPane& pane);

// Starts the client's receiver as the user would, after the start-up: each popup notes its caller and
// closes at once (after whileOpen, when given), other windows return at once.
void activateWithQuickPopups(ringcast::client::TForm1& form, QStringList& callers,
                             std::function<void()> whileOpen = {});

// Sends one datagram from a fresh socket; broadcast permission is set so 255.255.255.255 works.
bool sendDatagram(const std::string& bytes, std::uint16_t port, const char* address = "127.0.0.1");

// What the kernel holds for the UDP sockets bound to a port, from /proc/net/udp (the test's own network
// namespace, so no other program's sockets are in it).
struct KernelQueue {
    unsigned long waitingBytes = 0; // received by the kernel, not yet read by the program
    unsigned long drops = 0;        // dropped by the kernel because a socket's buffer was full
};
KernelQueue kernelQueue(std::uint16_t port);

// Runs events, as an event loop does, until done() holds or the time is up; without the pauses of
// QTest::qWaitFor, which would cost a pause for each datagram handed over.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Runs events (as an open modal window does) until the receiver has read everything the kernel holds for
// the port.
bool waitUntilReadFromTheSocket(std::uint16_t port);

// Waits, without running events (the main thread stays held, as by a handler that has not returned), until
// the receiver's reading thread has taken everything the kernel holds for the port. A sender that floods the
// port calls it every few dozen datagrams, so the kernel's own small buffer never overflows however slow the
// reading thread is (a sanitizer build); what a test counts is then the receiver's doing.
bool letTheReaderCatchUp(std::uint16_t port);

// A UDP socket bound to the port without address reuse, as another program would hold it.
class ExclusivePort {
public:
    explicit ExclusivePort(std::uint16_t port);
    ~ExclusivePort();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace clienttest
