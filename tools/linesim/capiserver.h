#pragma once
#include "linesim/eventloop.h"
#include "linesim/framing.h"
#include "linesim/linebox.h"
#include "linesim/net.h"

#include <map>
#include <memory>
#include <string>

namespace linesim {

struct BoxIdentity {
    std::string manufacturer = "Ringcast line simulator";
    std::string serialNumber = "0000001";
    unsigned controllers = 1;
    unsigned channels = 2;
};

// The TCP side of the box: accepts libcapi20's connections (an idle probe connection, then one connection
// per application), answers the control frames and hands CAPI messages of registered applications to the
// LineBox. A connection that breaks the framing is closed; everyone else goes on being served.
class CapiServer : public AppLink {
public:
    CapiServer(EventLoop& loop, BoxIdentity identity, TraceSink trace);
    ~CapiServer() override;
    CapiServer(const CapiServer&) = delete;
    CapiServer& operator=(const CapiServer&) = delete;

    void attach(LineBox* box) { m_box = box; }
    bool listen(const Endpoint& endpoint, std::string& error);
    std::uint16_t port() const { return m_port; }

    void sendToApp(int app, const Bytes& message) override;
    void dropApp(int app) override;
    void stallApp(int app, const Bytes& octets) override;
    void silenceApp(int app) override;

private:
    struct Connection {
        int fd = -1;
        std::string label; // "-" until registered, then the application number
        FrameReader reader;
        Bytes out;
        std::size_t outStart = 0;
        int app = 0;
        bool closeWhenFlushed = false;
        bool cuttingOff = false; // dropApp: nothing more in or out, a reset once the queue has gone out
        bool stalled = false;    // stallApp: unframed octets went out, nothing more may follow
    };

    void onAccept();
    void onEvents(int fd, short revents);
    void handleFrame(Connection& c, const Bytes& payload);
    void handleControl(Connection& c, const Bytes& payload);
    void queue(Connection& c, const Bytes& payload);
    void queueOctets(Connection& c, const Bytes& octets);
    Connection* appConnection(int app);
    void flush(Connection& c);
    void closeConnection(int fd, const std::string& why);
    void resetWhenSent(int fd, int attempt);

    EventLoop& m_loop;
    BoxIdentity m_identity;
    TraceSink m_trace;
    LineBox* m_box = nullptr;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<int, int> m_appFds;
    // Silenced links: open, but neither read nor written; closed when the box ends.
    std::map<int, std::unique_ptr<Connection>> m_silenced;
};

} // namespace linesim
