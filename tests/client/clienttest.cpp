#include "clienttest.h"

#include "client/umain.h"
#include "client/upopup.h"
#include "stage/settings.h"
#include "ui/logpane.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace clienttest {

ProgramFolder::ProgramFolder() {
    stage::SetProgramBasePath(m_dir.file("Ringcast_Client."));
}

ProgramFolder::~ProgramFolder() = default;

std::string ProgramFolder::settingsFile() const {
    return m_dir.file("Ringcast_Client.ini");
}

void ProgramFolder::writeSettings(const std::vector<std::string>& lines) const {
    std::string content;
    for (const std::string& line : lines)
        content += line + "\r\n";
    testsupport::WriteWholeFile(settingsFile(), content);
}

std::string ProgramFolder::setting(const std::string& section, const std::string& key) const {
    return stage::ReadSetting(settingsFile(), section, key);
}

QStringList logTexts(const ringcast::ui::LogPane& pane) {
    QStringList texts;
    for (const QString& line : pane.lines()) {
        qsizetype end = line.indexOf(QStringLiteral("] "));
        texts.append(end < 0 ? line : line.mid(end + 2));
    }
    return texts;
}

bool sendDatagram(const std::string& bytes, std::uint16_t port, const char* address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

KernelQueue kernelQueue(std::uint16_t port) {
    KernelQueue total;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs,
            pointer;
        unsigned long drops = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode >> refs >> pointer >> drops;
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        total.waitingBytes += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        total.drops += drops;
    }
    return total;
}

bool runEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool waitUntilReadFromTheSocket(std::uint16_t port) {
    return runEventsUntil([port] { return kernelQueue(port).waitingBytes == 0; }, 10000);
}

bool letTheReaderCatchUp(std::uint16_t port) {
    QElapsedTimer waited;
    waited.start();
    while (kernelQueue(port).waitingBytes > 0) {
        if (waited.elapsed() > 10000)
            return false;
        QThread::usleep(200);
    }
    return true;
}

ExclusivePort::ExclusivePort(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

ExclusivePort::~ExclusivePort() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void activateWithQuickPopups(ringcast::client::TForm1& form, QStringList& callers,
                             std::function<void()> whileOpen) {
    form.popup().setModalRunner([&callers, whileOpen](QDialog& dialog) {
        auto& popup = static_cast<ringcast::client::TForm3&>(dialog);
        callers.append(popup.Label8->text());
        if (whileOpen)
            whileOpen();
        popup.Button1Click();
        return popup.result();
    });
    form.setModalRunner([](QDialog&) { return 0; });
    form.startUp();
    form.aktiviert1->trigger();
    EXPECT_TRUE(form.receiverActive());
}

} // namespace clienttest
