#pragma once
#include "linesim/eventloop.h"
#include "linesim/linebox.h"
#include "linesim/net.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace linesim {

// Plays a home router's call monitor: TCP clients connect and get one text line per call event, fields
// separated by ';', the line ending in ";\n", the first field the local date and time (DD.MM.YY HH:MM:SS):
//
//   <date>;RING;<call>;<caller or empty>;<called MSN>;SIP0;
//   <date>;CONNECT;<call>;1;<caller or empty>;
//   <date>;DISCONNECT;<call>;<seconds since CONNECT, 0 when never connected>;
//
// The router only ever sends: what a client sends is read and thrown away, its end is noticed.
class CallMonitor : public CallObserver {
public:
    using WallClock = std::function<std::time_t()>;

    CallMonitor(EventLoop& loop, TraceSink trace, WallClock wallClock = {});
    ~CallMonitor() override;
    CallMonitor(const CallMonitor&) = delete;
    CallMonitor& operator=(const CallMonitor&) = delete;

    bool listen(const Endpoint& endpoint, std::string& error);
    std::uint16_t port() const { return m_port; }
    std::size_t clientCount() const { return m_clients.size(); }
    bool refusing() const { return m_refuseTimer != 0; }

    void callRinging(int call, const RingSpec& offer) override;
    void callConnected(int call, bool elsewhere) override;
    void callEnded(int call) override;

    // The router goes away: every client connection is closed at once (FIN, or a reset when `reset`).
    // Returns how many were closed.
    std::size_t cut(bool reset);
    // A rebooting router: closes every client and the listening socket, so connects are refused, and
    // listens again on the same port after `period`. Returns how many clients were closed.
    std::size_t refuse(std::chrono::milliseconds period);
    // `octets` and a line feed, as they are, to every client. Returns how many clients it went to.
    std::size_t sendRaw(const std::string& octets);

    // "DD.MM.YY HH:MM:SS" in local time.
    static std::string formatDate(std::time_t when);

private:
    struct Client {
        std::string peer;
        std::string out;
    };
    struct Connection {
        std::string caller;
        std::optional<std::chrono::steady_clock::time_point> connectedAt;
    };
    bool openListener(std::string& error);
    void closeListener();
    void onAccept();
    void onEvents(int fd, short revents);
    void flush(int fd);
    void closeClient(int fd, bool reset);
    void broadcast(const std::string& line);
    void event(const std::string& fields);
    void relisten();

    EventLoop& m_loop;
    TraceSink m_trace;
    WallClock m_wallClock;
    Endpoint m_endpoint;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    TimerId m_refuseTimer = 0;
    std::map<int, Client> m_clients;
    std::map<int, Connection> m_connections;
};

// Non-printable octets (and the backslash) written as C escapes (\x00, \r, \\), for the trace.
std::string escapeOctets(const std::string& octets);
// The reverse: \\ \n \r \t \0 and \xHH (two hex digits); empty with a reason in `error` for a bad escape.
std::optional<std::string> unescapeOctets(const std::string& text, std::string& error);

} // namespace linesim
