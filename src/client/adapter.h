#pragma once
// A receiver set to one adapter's address. Linux hands a broadcast only to sockets bound to the wildcard
// address (or to the broadcast address itself), never to one bound to a unicast address, so a socket bound
// to the adapter's own address would never hear the server. The receiver therefore listens on the wildcard
// address and keeps what this filter lets through: what was sent to the adapter's address, and the
// broadcasts that came in on the adapter's interface. A broadcast from another network (another interface)
// stays out, as it did when the socket was bound to the address.
#include <netinet/in.h>

#include <optional>

namespace ringcast::client {

struct AdapterFilter {
    in_addr address{};    // the adapter's own address
    unsigned ifindex = 0; // the interface that holds it
    // Its network's broadcast addresses: the one the interface names and the one its netmask gives (the
    // system takes both as broadcasts, also when no broadcast address was set); INADDR_ANY for none.
    in_addr broadcast{};
    in_addr networkBroadcast{};
    bool broadcasts = false; // false for loopback and point to point links: nothing but the address

    // destination: the datagram's header destination address; arrivedOn: the interface it came in on.
    bool keeps(in_addr destination, unsigned arrivedOn) const;
};

// The filter for an IPv4 address that one of this computer's interfaces holds; nothing when none does.
std::optional<AdapterFilter> FindAdapter(in_addr address);

} // namespace ringcast::client
