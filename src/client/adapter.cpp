#include "client/adapter.h"

#include <arpa/inet.h>
#include <cstdint>
#include <ifaddrs.h>
#include <net/if.h>

namespace ringcast::client {

bool AdapterFilter::keeps(in_addr destination, unsigned arrivedOn) const {
    if (destination.s_addr == address.s_addr)
        return true;
    if (!broadcasts || arrivedOn != ifindex)
        return false;
    if (destination.s_addr == htonl(INADDR_ANY))
        return false;
    return destination.s_addr == htonl(INADDR_BROADCAST) || destination.s_addr == broadcast.s_addr ||
           destination.s_addr == networkBroadcast.s_addr;
}

std::optional<AdapterFilter> FindAdapter(in_addr address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<AdapterFilter> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (own->sin_addr.s_addr != address.s_addr)
            continue;
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0)
            continue;
        AdapterFilter filter;
        filter.address = address;
        filter.ifindex = index;
        filter.broadcast.s_addr = htonl(INADDR_ANY);
        filter.networkBroadcast.s_addr = htonl(INADDR_ANY);
        filter.broadcasts = (entry->ifa_flags & IFF_BROADCAST) != 0;
        if (!filter.broadcasts) {
            found = filter;
            continue;
        }
        if (entry->ifa_broadaddr != nullptr && entry->ifa_broadaddr->sa_family == AF_INET)
            filter.broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr;
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
            const std::uint32_t mask =
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            // A /31 or /32 network has no broadcast address of its own.
            if ((~mask) > 1u)
                filter.networkBroadcast.s_addr = htonl(ntohl(address.s_addr) | ~mask);
        }
        found = filter;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace ringcast::client
