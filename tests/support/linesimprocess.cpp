#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

LineSimulatorProcess::LineSimulatorProcess(const std::vector<std::string>& extraArgs) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    const std::string program = std::string(RINGCAST_BIN_DIR) + "/ringcast-linesim";
    std::vector<std::string> args = {program, "serve", "--capi", "127.0.0.1:0", "--control", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    m_stdout = pipeFds[0];
    if (m_pid < 0) {
        ::close(m_stdout);
        m_stdout = -1;
        return;
    }
    // The first line names the ports; everything after it is trace.
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_stdout, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (::read(m_stdout, &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        first += c;
    }
    int capi = 0, controlPort = 0;
    if (std::sscanf(first.c_str(), "listening capi=%d control=%d", &capi, &controlPort) == 2) {
        m_capiPort = capi;
        m_controlPort = controlPort;
    }
    m_reader = std::thread([this] { readLoop(); });
}

LineSimulatorProcess::~LineSimulatorProcess() {
    stop();
}

int LineSimulatorProcess::stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            ::usleep(10000);
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_status = status;
        m_pid = -1;
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    return m_status;
}

void LineSimulatorProcess::readLoop() {
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_stdout, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(got));
        std::lock_guard lock(m_mutex);
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
            m_lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

void LineSimulatorProcess::writeCapiConfig(const std::string& home) const {
    testsupport::WriteCapiConfig(home, m_capiPort);
}

std::vector<std::string> LineSimulatorProcess::control(const std::string& line,
                                                       std::chrono::milliseconds timeout) const {
    std::vector<std::string> replies;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_controlPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return replies;
    }
    const std::string request = line + "\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer;
    for (;;) {
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            replies.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            const std::string& last = replies.back();
            if (last.rfind("ok", 0) == 0 || last.rfind("error", 0) == 0) {
                ::close(fd);
                return replies;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return {};
}

std::string LineSimulatorProcess::controlResult(const std::string& line) const {
    const auto replies = control(line);
    return replies.empty() ? std::string("(no answer)") : replies.back();
}

std::string hexText(const std::vector<std::uint8_t>& octets) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(octets.size() * 2);
    for (std::uint8_t o : octets) {
        text += digits[o >> 4];
        text += digits[o & 0x0F];
    }
    return text;
}

int LineSimulatorProcess::newestApplication() const {
    int newest = 0;
    for (const std::string& line : control("status"))
        if (line.rfind("app ", 0) == 0)
            newest = std::max(newest, std::atoi(line.c_str() + 4));
    return newest;
}

std::string LineSimulatorProcess::sendRaw(int app, const std::vector<std::uint8_t>& payload) const {
    return controlResult("send-raw " + std::to_string(app) + " " + hexText(payload));
}

std::string LineSimulatorProcess::sendHalfFrame(int app, std::size_t announced,
                                                const std::vector<std::uint8_t>& octets) const {
    std::string line = "half-frame " + std::to_string(app) + " " + std::to_string(announced);
    if (!octets.empty())
        line += " " + hexText(octets);
    return controlResult(line);
}

std::string LineSimulatorProcess::silenceApp(int app) const {
    return controlResult("silence-app " + std::to_string(app));
}

std::vector<std::string> LineSimulatorProcess::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

int LineSimulatorProcess::waitForLine(const std::function<bool(const std::string&)>& match, std::size_t from,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        for (; next < m_lines.size(); ++next)
            if (match(m_lines[next]))
                return static_cast<int>(next);
        if (m_eof || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < m_lines.size(); ++next)
                if (match(m_lines[next]))
                    return static_cast<int>(next);
            return -1;
        }
    }
}

int LineSimulatorProcess::waitForLineStartingWith(const std::string& prefix, std::size_t from,
                                                  std::chrono::milliseconds timeout) const {
    return waitForLine([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from, timeout);
}

} // namespace testsupport
