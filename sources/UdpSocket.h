#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class LanFilter;

/// The IPv4 UDP socket set-up that SSDP, mDNS and WS-Discovery share. Each failure is logged
/// with the caller's name in front ("Mdns: bind") and thrown as std::system_error with the
/// errno of the failed call.
class UdpSocket {
public:
    /// A non-blocking, close-on-exec socket with SO_REUSEADDR and IP_PKTINFO (so that
    /// receive() learns each datagram's arrival interface), bound to Port on every address
    /// (0: a port the kernel picks). Closed again when a step fails.
    static int open(const std::string& Who, uint16_t Port);

    /// Joins Group on each LAN interface by its index (Address, when given, as the local
    /// address of each join). A join without an index would land on the interface of the
    /// route to the group, which on a router is the default route to the WAN: with no LAN
    /// interface nothing is joined.
    static void joinGroupOnLans(int Socket, const std::string& Who, const char* Group,
                                const std::unordered_map<unsigned int, std::string>& Lans,
                                const std::string& Address, bool Debug);

    /// Reads one datagram of at most Size octets into Buffer (a longer one is cut by the
    /// kernel), with its source and the index of the interface it arrived on (0 when the
    /// kernel did not say). The result and errno of recvmsg.
    static ssize_t receive(int Socket, void* Buffer, size_t Size, sockaddr_in& Source,
                           unsigned int& Interface);

    /// The counters of the datagrams a drain passes over.
    struct DrainCounters {
        const char* NotFromLan;  ///< arrived on another interface or from outside its subnet
        const char* Empty;       ///< zero octets
    };
    /// Reads every datagram queued on Socket into Buffer and hands each non-empty one from the
    /// LAN to Take, with its source. Only EAGAIN ends the drain: a zero-length datagram is a
    /// datagram like any other, and what is queued behind it is read in this same call. False
    /// after any other receive error (logged as "<Who>: recvfrom"), true once the socket is
    /// empty.
    static bool drainLan(
        int Socket, std::span<uint8_t> Buffer, LanFilter& Lan, const char* Who,
        const DrainCounters& Counters,
        const std::function<void(const sockaddr_in&, std::span<const uint8_t>)>& Take);
};

/// Tells datagrams of the LAN from the rest. The discovery sockets are bound to every
/// address, so without this a datagram from the WAN side (from any internet host, with a LAN
/// source address if it likes) would be parsed and recorded like a device's. A datagram is
/// from the LAN when it arrived on a LAN interface of the interface map and its source lies
/// in one of that interface's IPv4 subnets. With no LAN interface nothing is.
class LanFilter {
public:
    /// Lans (index to name) is not owned and outlives the filter.
    explicit LanFilter(const std::unordered_map<unsigned int, std::string>& Lans);

    /// Reads the IPv4 subnets of the LAN interfaces from the kernel.
    void refresh();
    /// Whether a datagram from Source (network byte order) that arrived on Interface is from
    /// the LAN. A source outside the known subnets makes the filter read them again, at most
    /// once every kRefreshInterval, so that an address given to a LAN interface later counts.
    bool fromLan(unsigned int Interface, in_addr Source);

    static constexpr std::chrono::seconds kRefreshInterval{10};

private:
    struct Subnet {
        uint32_t Network;  ///< host byte order
        uint32_t Mask;
    };
    bool inSubnet(unsigned int Interface, uint32_t Address) const;

    const std::unordered_map<unsigned int, std::string>& Lans;
    std::unordered_map<unsigned int, std::vector<Subnet>> Subnets;
    std::chrono::steady_clock::time_point LastRefresh{};
    bool Refreshed = false;
};
