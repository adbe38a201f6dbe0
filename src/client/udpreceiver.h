#pragma once
// The receiver: one UDP socket read on a thread of its own. Every datagram is handed to the thread that owns
// the context object (the user-interface thread) and the reader waits until the handler has returned, so a
// modal popup opened by the handler holds back the next datagram; later datagrams wait in the socket.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ringcast::client {

class UdpReceiver {
public:
    using Handler = std::function<void(const std::string& bytes)>;

    // handler runs on the thread of context; a delivery for a context that is gone is dropped.
    UdpReceiver(QObject* context, Handler handler);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Binds one socket (address reuse and broadcast permission on) and starts reading. An empty address or
    // "0.0.0.0" means every adapter. False, with nothing left open, when the address is not an IPv4 address
    // of this computer, the port is outside 1..65535 or the port is held exclusively by another program.
    bool start(const std::string& address, int port);
    // Stops reading and closes the socket. A delivery that has not reached its handler yet is dropped; one
    // whose handler is running finishes on its own. Safe to call from inside the handler.
    void stop();
    bool active() const { return m_session != nullptr; }
    // The port actually bound (useful when the caller's port text was read loosely).
    std::uint16_t boundPort() const;

    // The largest datagram that fits into IPv4 UDP; bigger ones cannot exist, so nothing is ever cut.
    static constexpr std::size_t MaxDatagram = 65535;

    struct Session;

private:
    QPointer<QObject> m_context;
    Handler m_handler;
    std::shared_ptr<Session> m_session;
};

} // namespace ringcast::client
