#pragma once
#include "linesim/controlprotocol.h"
#include "linesim/eventloop.h"
#include "linesim/net.h"

#include <map>
#include <string>

namespace linesim {

// The control channel on loopback TCP: reads command lines (up to 8448 octets each) and writes the replies
// of the ControlProtocol. Clients may send several commands on one connection.
class ControlServer {
public:
    ControlServer(EventLoop& loop, ControlProtocol& protocol);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool listen(const Endpoint& endpoint, std::string& error);
    std::uint16_t port() const { return m_port; }

private:
    struct Client {
        int fd = -1;
        std::uint64_t id = 0;
        std::string in;
        std::string out;
    };
    void onAccept();
    void onEvents(int fd, short revents);
    void send(std::uint64_t clientId, const std::string& line);
    void flush(Client& c);
    void closeClient(int fd);

    EventLoop& m_loop;
    ControlProtocol& m_protocol;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::uint64_t m_nextId = 1;
    std::map<int, Client> m_clients;
    std::map<std::uint64_t, int> m_clientFds;
};

} // namespace linesim
