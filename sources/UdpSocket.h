#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <unordered_map>

/// The IPv4 UDP socket set-up that SSDP, mDNS and WS-Discovery share. Each failure is logged
/// with the caller's name in front ("Mdns: bind") and thrown as std::system_error with the
/// errno of the failed call.
class UdpSocket {
public:
    /// A non-blocking, close-on-exec socket with SO_REUSEADDR, bound to Port on every address
    /// (0: a port the kernel picks). Closed again when a step fails.
    static int open(const std::string& Who, uint16_t Port);

    /// Joins Group on each LAN interface by its index: a join without an index lands on the
    /// interface of the route to the group, which on a router is the default route to the
    /// WAN. With no LAN interface, on the one of Address (empty: the kernel's choice).
    static void joinGroupOnLans(int Socket, const std::string& Who, const char* Group,
                                const std::unordered_map<unsigned int, std::string>& Lans,
                                const std::string& Address, bool Debug);
};
