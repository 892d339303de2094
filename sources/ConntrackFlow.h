#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sources/DiscoveryParsers.h"

struct nf_conntrack;

/// An IPv4 or IPv6 address as the kernel reports it: the family and the octets in network
/// order (an IPv4 address fills the first four).
struct FlowAddress {
    int Family = 0;  ///< AF_INET or AF_INET6
    std::array<uint8_t, 16> Octets{};

    /// The address in its usual text form ("192.168.1.10", "2001:db8::10").
    std::string str() const;
    bool operator==(const FlowAddress&) const = default;
};

/// One connection as FlowTrack reports it: the tuple of the direction that opened it, its
/// protocol number and the conntrack time-out in seconds.
struct ConntrackFlow {
    uint8_t Protocol = 0;
    uint32_t Timeout = 0;
    FlowAddress Source;
    FlowAddress Destination;
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;

    bool operator==(const ConntrackFlow&) const = default;
};

/// Reads one line of /proc/net/nf_conntrack (without its newline): layer-3 name ("ipv" and a
/// digit), layer-3 number, protocol name, protocol number, time-out, an optional state word,
/// then the first src=, dst=, sport=, dport= in this order; what follows is not examined.
/// Names and keys are compared without regard to case; numbers are decimal and must fit their
/// field, addresses must be IPv4 or IPv6 text. Drops: "conntrack.line-not-matched" (not this
/// shape, such as an ICMP line, which has no ports), "conntrack.line-bad-number",
/// "conntrack.line-bad-address". One pass, no allocation beyond the value.
Parsed<ConntrackFlow> parseConntrackLine(std::string_view Line);

/// Reads the opening tuple, protocol and time-out of a conntrack entry that the library filled
/// from an event. Drops: "conntrack.event-no-address" (no source or destination of a known
/// family), "conntrack.event-no-protocol", "conntrack.event-no-ports" (protocols without ports,
/// such as ICMP), "conntrack.event-no-timeout".
Parsed<ConntrackFlow> conntrackFlowOf(const nf_conntrack* Conntrack);

/// Reads one conntrack netlink event: a whole netlink message (struct nlmsghdr, struct
/// nfgenmsg, attributes) as the kernel sends it to the NEW and UPDATE groups. Its length field
/// must lie within Message and it must be a ctnetlink new-entry message. Only the opening
/// tuple (addresses of the nfgenmsg family, protocol number, ports) and the time-out are read,
/// each of exactly its size, by a bounded walk of at most two nested levels; everything else is
/// skipped. (libnetfilter_conntrack's own reader ends the process on an attribute of the wrong
/// size, so it is not given octets from here.) Drops: "conntrack.event-truncated",
/// "conntrack.event-not-conntrack", "conntrack.event-malformed" (an attribute's length below
/// its header, beyond its container, or not its field's size), and those of conntrackFlowOf.
Parsed<ConntrackFlow> parseConntrackEvent(std::span<const uint8_t> Message);
