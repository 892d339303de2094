#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sources/DiscoveryParsers.h"
#include "sources/FrameParser.h"

/// One entry of the kernel's neighbour table (ARP for IPv4, NDP for IPv6) as an RTM_NEWNEIGH or
/// RTM_DELNEIGH message carries it.
struct NeighbourMessage {
    bool Deleted = false;  ///< RTM_DELNEIGH: the entry is gone
    int Family = 0;        ///< ndm_family; Address is read only for AF_INET and AF_INET6
    unsigned IfIndex = 0;  ///< the interface the entry belongs to
    uint16_t State = 0;    ///< NUD_* bits
    uint8_t Flags = 0;     ///< NTF_* bits
    IpAddressValue Address;
    /// NDA_LLADDR held exactly six octets (an Ethernet address); other lengths are the
    /// addresses of other link types and give no MAC address.
    bool HasLinkAddress = false;
    std::array<uint8_t, 6> LinkAddress{};

    /// Whether the entry names the MAC address of a device: an IPv4 or IPv6 entry, not deleted,
    /// with a non-zero Ethernet address, in a state in which the kernel itself sends to it
    /// (reachable, stale, delay, probe or permanent), and not a proxy entry. Incomplete and
    /// failed entries, and the computed ones of multicast and broadcast addresses (NOARP),
    /// name none.
    bool usable() const;
};

/// Reads one rtnetlink neighbour message: a whole netlink message (struct nlmsghdr, struct
/// ndmsg, attributes) as the kernel sends it, starting at a four-octet boundary as every
/// message of a receive buffer does. Its length field must lie within Message; only the
/// octets it counts are read. Of the attributes only NDA_DST (exactly four octets for AF_INET,
/// sixteen for AF_INET6) and NDA_LLADDR are taken, each length checked; the walk over them is
/// bounded by the message and never recurses. Messages of other families (the bridge's
/// forwarding entries share the group) come back with Family set and nothing else read.
/// Drops: "neighbour.misaligned", "neighbour.truncated" (shorter than its headers, or its
/// length field beyond Message), "neighbour.not-neighbour" (another message type),
/// "neighbour.malformed" (an attribute's length below its header or beyond the message, or
/// NDA_DST not of its family's size), "neighbour.no-address" (an IPv4 or IPv6 entry without
/// NDA_DST). One pass, no allocation.
Parsed<NeighbourMessage> parseNeighbourMessage(std::span<const uint8_t> Message);
