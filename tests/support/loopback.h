#pragma once
// Ports and listening sockets on 127.0.0.1 for the peers that tests start or play themselves.
#include <cstdint>

namespace testsupport {

enum class PortUse { Tcp, TcpAndUdp };

// A port on 127.0.0.1 that nothing uses right now (the kernel's choice), for a peer the test starts itself
// and tells where to listen. TcpAndUdp: free for both, as a SIP registrar listens on both. 0 when none was
// found.
std::uint16_t FreeLoopbackPort(PortUse use = PortUse::Tcp);

// A TCP socket listening on 127.0.0.1 at `port`, or at the kernel's choice for 0. SO_REUSEADDR, so that a
// test can listen again on the port it just closed (a peer that comes back). fd is -1 when that failed.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackListener ListenOnLoopback(std::uint16_t port = 0, int backlog = 16);

// A UDP socket bound to 127.0.0.1 at the kernel's choice of port, for a peer the test plays by hand. fd is -1
// when that failed.
LoopbackListener UdpOnLoopback();

// Whether something accepts TCP connections on 127.0.0.1 at `port` (a peer the test started is up).
bool LoopbackAccepts(std::uint16_t port);

} // namespace testsupport
