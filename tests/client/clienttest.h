#pragma once
// Small helpers shared by the client tests.
#include "support/tempdir.h"

#include <QString>
#include <QStringList>

#include <cstdint>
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

// Sends one datagram from a fresh socket; broadcast permission is set so 255.255.255.255 works.
bool sendDatagram(const std::string& bytes, std::uint16_t port, const char* address = "127.0.0.1");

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
