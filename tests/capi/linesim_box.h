/*
 * Each launch goes through posix_spawn with the child's standard output on a pipe. For the
 * long-running server a reader thread cuts that pipe into lines, which it shares with the test
 * thread under one mutex and a condition variable. The first line carries the port numbers, so
 * Start must have returned "" before CapiPort or Command gives anything useful. A test takes
 * TraceSize as a mark, triggers something, and then looks only at the lines after that mark.
 */
#pragma once
// Runs ringcast-linesim as a child process for the integration tests: starts `serve` on loopback with free
// ports, collects its trace lines, and sends it control commands through the same program.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace capitest {

inline std::string LineSimPath() {
    return std::string(RINGCAST_BIN_DIR) + "/ringcast-linesim";
}

// Starts program with args; its standard output comes out of *readFd. Returns the pid, or -1.
inline pid_t SpawnWithOutput(const std::vector<std::string>& args, int* readFd) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children. A Command child that inherited the
    // server's write end would keep that pipe open after the server had gone. The adddup2 copy on
    // standard output does not carry the flag, so it survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn has
    // returned.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    // Along with the actions, the parent's copy of the write end has to go: while it is open, a
    // read on fds[0] never reports end of file, even after the child has exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (r != 0) {
        ::close(fds[0]);
        return -1;
    }
    *readFd = fds[0];
    return pid;
}

// Owns the child process, the pipe's read end and the reader thread, hence no copies. The
// destructor calls Stop, which also cleans up after a Start that failed halfway.
class LineSimBox {
public:
    LineSimBox() = default;
    LineSimBox(const LineSimBox&) = delete;
    LineSimBox& operator=(const LineSimBox&) = delete;
    ~LineSimBox() { Stop(); }

    // Starts the box; returns an error text, or "" when it listens.
    std::string Start(const std::vector<std::string>& extra = {}) {
        if (!std::filesystem::exists(LineSimPath()))
            return LineSimPath() + " is missing (build the ringcast-linesim target)";
        // Port 0 lets the system choose, so parallel test runs do not collide; the chosen numbers
        // come back in the first output line.
        std::vector<std::string> args{LineSimPath(), "serve",     "--capi",
                                      "127.0.0.1:0", "--control", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = SpawnWithOutput(args, &m_fd);
        if (m_pid < 0)
            return "cannot start " + LineSimPath();
        m_reader = std::thread([this] { ReadLines(); });
        std::unique_lock lock(m_mutex);
        // End of file also ends the wait, so a child that dies at once is reported immediately
        // instead of after ten seconds.
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_lines.empty() || m_eof; }))
            return "the line simulator did not start in time";
        if (m_lines.empty() ||
            std::sscanf(m_lines[0].c_str(), "listening capi=%d control=%d", &m_capiPort, &m_controlPort) != 2)
            return "unexpected first line from the line simulator";
        return "";
    }

    // The order matters: the child's exit closes the pipe's write end, which ends the reader's
    // loop and lets join return. The descriptor is closed after that, since the thread still reads
    // from it. Every step resets its state, so a second call does nothing.
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int CapiPort() const { return m_capiPort; }

    // Runs `ringcast-linesim <args...> --control 127.0.0.1:<port>` and returns its output (trimmed).
    std::string Command(std::vector<std::string> args) const {
        args.insert(args.begin(), LineSimPath());
        args.push_back("--control");
        args.push_back("127.0.0.1:" + std::to_string(m_controlPort));
        int fd = -1;
        const pid_t pid = SpawnWithOutput(args, &fd);
        if (pid < 0)
            return "";
        std::string out;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(fd);
        // Reaps the child; its exit status is dropped, so a failed command shows only in the text
        // it printed.
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    std::size_t TraceSize() {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }
    std::vector<std::string> TraceSince(std::size_t mark) {
        std::lock_guard lock(m_mutex);
        return std::vector<std::string>(
            m_lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, m_lines.size())), m_lines.end());
    }
    // Index (from mark) of the first trace line containing all the parts, or -1.
    long Find(std::size_t mark, const std::vector<std::string>& parts) {
        // Searches a snapshot and does not wait, so a caller expecting a line that is still to
        // come has to ask again. Add mark to the result to get the position in the whole trace.
        const auto lines = TraceSince(mark);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return lines[i].find(p) != std::string::npos; }))
                return static_cast<long>(i);
        return -1;
    }

private:
    void ReadLines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            // A read may end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until
            // its newline arrives. A last line without a newline is not stored.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                m_changed.notify_all();
            }
        }
        std::lock_guard lock(m_mutex);
        m_eof = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_capiPort = 0;
    int m_controlPort = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

} // namespace capitest
