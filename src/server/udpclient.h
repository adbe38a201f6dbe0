#pragma once
// The server's UDP client: one socket per notification, one datagram to the broadcast address.
#include <string>
#include <string_view>

namespace ringcast::server {

class UdpClient {
public:
    // The destination of every send. Only tests that run in a private network choose another one.
    explicit UdpClient(std::string destinationAddress = "255.255.255.255");
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // Where the user says the server sits; shown in the debug log only, never used to send.
    std::string Host = "0.0.0.0";
    int Port = 2727;
    bool BroadcastEnabled = true;

    // Opens (true) or closes (false) the socket. Opening raises std::system_error when no socket can be had.
    void setActive(bool active);
    bool active() const { return m_fd >= 0; }

    // Sends text as one datagram to the destination address at port, with the broadcast permission on
    // for the send. Raises std::system_error (also when the socket is not open).
    void Broadcast(std::string_view text, unsigned short port);

private:
    std::string m_destination;
    int m_fd = -1;
};

} // namespace ringcast::server
