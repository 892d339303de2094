#include "sources/NeighbourMessage.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

bool NeighbourMessage::usable() const {
    constexpr uint16_t kSendable =
        NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    if (Deleted || (Family != AF_INET && Family != AF_INET6) || !HasLinkAddress ||
        (State & kSendable) == 0 || (Flags & NTF_PROXY) != 0) {
        return false;
    }
    // The first non-zero octet settles it; an address of six zeros names no device.
    for (const uint8_t octet : LinkAddress) {
        if (octet != 0) {
            return true;
        }
    }
    return false;
}

Parsed<NeighbourMessage> parseNeighbourMessage(std::span<const uint8_t> Message) {
    Parsed<NeighbourMessage> result;
    // The kernel aligns every message it sends; one that is not aligned came from elsewhere.
    if (reinterpret_cast<uintptr_t>(Message.data()) % alignof(nlmsghdr) != 0) {
        result.Drop = "neighbour.misaligned";
        return result;
    }
    constexpr size_t kHeaders = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
    if (Message.size() < NLMSG_HDRLEN) {
        result.Drop = "neighbour.truncated";
        return result;
    }
    nlmsghdr header{};
    std::memcpy(&header, Message.data(), sizeof header);
    if (header.nlmsg_len < kHeaders || header.nlmsg_len > Message.size()) {
        result.Drop = "neighbour.truncated";
        return result;
    }
    if (header.nlmsg_type != RTM_NEWNEIGH && header.nlmsg_type != RTM_DELNEIGH) {
        result.Drop = "neighbour.not-neighbour";
        return result;
    }
    ndmsg entry{};
    std::memcpy(&entry, Message.data() + NLMSG_HDRLEN, sizeof entry);
    NeighbourMessage& value = result.Value;
    value.Deleted = header.nlmsg_type == RTM_DELNEIGH;
    value.Family = entry.ndm_family;
    value.IfIndex = static_cast<unsigned>(entry.ndm_ifindex);
    value.State = entry.ndm_state;
    value.Flags = entry.ndm_flags;
    if (value.Family != AF_INET && value.Family != AF_INET6) {
        return result;  // not ours to read; the caller passes over it
    }

    // The attributes, each header read through a copy and checked against what is left of
    // the message, as mnl_attr_ok does. The walk advances by offsets, so that no pointer is
    // formed beyond the message's end, nor one to a wider type than the octets have.
    const size_t end = header.nlmsg_len;
    size_t destination = 0;  // offset of the address attribute's payload; 0 while none
    size_t destinationLength = 0;
    for (size_t offset = kHeaders; offset < end;) {
        nlattr attribute{};
        if (end - offset < sizeof attribute) {
            result.Drop = "neighbour.malformed";
            return result;
        }
        std::memcpy(&attribute, Message.data() + offset, sizeof attribute);
        if (attribute.nla_len < MNL_ATTR_HDRLEN || attribute.nla_len > end - offset) {
            result.Drop = "neighbour.malformed";
            return result;
        }
        const size_t payload = offset + MNL_ATTR_HDRLEN;
        const size_t payloadLength = attribute.nla_len - MNL_ATTR_HDRLEN;
        switch (attribute.nla_type & NLA_TYPE_MASK) {
            case NDA_DST:
                destination = payload;
                destinationLength = payloadLength;
                break;
            case NDA_LLADDR:
                value.HasLinkAddress = payloadLength == value.LinkAddress.size();
                if (value.HasLinkAddress) {
                    std::memcpy(value.LinkAddress.data(), Message.data() + payload,
                                value.LinkAddress.size());
                }
                break;
            default:
                break;
        }
        offset += MNL_ALIGN(attribute.nla_len);
    }
    if (destination == 0) {
        result.Drop = "neighbour.no-address";
        return result;
    }
    const bool ipv6 = value.Family == AF_INET6;
    const size_t size = ipv6 ? 16 : 4;
    if (destinationLength != size) {
        result.Drop = "neighbour.malformed";
        return result;
    }
    value.Address.Ipv6 = ipv6;
    std::memcpy(value.Address.Octets.data(), Message.data() + destination, size);
    return result;
}
