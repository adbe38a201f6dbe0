#pragma once
// Runs the line simulator (ringcast-linesim serve) as a child process on kernel-chosen loopback ports,
// collects its trace lines and talks to its control channel. One object per box; the box ends with it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Octets as the control commands take them: two hex digits each.
std::string hexText(const std::vector<std::uint8_t>& octets);

class LineSimulatorProcess {
public:
    // Starts build/bin/ringcast-linesim serve --capi 127.0.0.1:0 --control 127.0.0.1:0 plus `extraArgs`
    // and waits (up to 10 s) for its "listening" line. Check running() afterwards.
    explicit LineSimulatorProcess(const std::vector<std::string>& extraArgs = {});
    ~LineSimulatorProcess();
    LineSimulatorProcess(const LineSimulatorProcess&) = delete;
    LineSimulatorProcess& operator=(const LineSimulatorProcess&) = delete;

    bool running() const { return m_capiPort != 0; }
    int pid() const { return m_pid; }
    int capiPort() const { return m_capiPort; }
    int controlPort() const { return m_controlPort; }
    std::string controlAddress() const { return "127.0.0.1:" + std::to_string(m_controlPort); }

    // Writes `<home>/.capi20rc` that points libcapi20 at this box.
    void writeCapiConfig(const std::string& home) const;

    // Sends one control line; returns every reply line up to and including the final "ok..." or
    // "error..." line (empty when the box does not answer within `timeout`).
    std::vector<std::string> control(const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The "ok ..." line of a control command, or the error line.
    std::string controlResult(const std::string& line) const;

    // The number the box gave the newest application still registered (the highest in its status), 0 when
    // none is. A test that has just registered finds its own application this way.
    int newestApplication() const;
    // Sends application `app` one frame holding exactly `payload` (1..4094 octets): a CAPI message that may
    // lie about its length or command. Returns the control reply ("ok" or "error ...").
    std::string sendRaw(int app, const std::vector<std::uint8_t>& payload) const;
    // Sends application `app` a frame header announcing `announced` payload octets followed by only
    // `octets` (fewer); the box then sends nothing more on that link and answers nothing, but keeps it open
    // (drop-app resets it). Returns the control reply.
    std::string sendHalfFrame(int app, std::size_t announced,
                              const std::vector<std::uint8_t>& octets = {}) const;
    // The box stops reading and writing application `app`'s link without closing it, and forgets the
    // application, as a box that vanished from the network would. Returns the control reply.
    std::string silenceApp(int app) const;

    // Trace lines so far (the "listening" line excluded).
    std::vector<std::string> lines() const;
    // Waits until a trace line at index >= `from` satisfies `match`; returns its index or -1 on time-out.
    int waitForLine(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The same for a line that starts with `prefix`.
    int waitForLineStartingWith(const std::string& prefix, std::size_t from = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Ends the box with SIGTERM (SIGKILL after 5 s); returns its exit status as waitpid reports it.
    int stop();

private:
    void readLoop();

    int m_pid = -1;
    int m_stdout = -1;
    int m_capiPort = 0;
    int m_controlPort = 0;
    int m_status = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

} // namespace testsupport
