/*
 * Decodes one rtnetlink neighbour message and judges whether its entry gives a usable MAC address.
 * parseNeighbourMessage checks alignment and lengths before it relies on them, copies the fixed
 * headers out and then walks the attributes. The link address is copied during the walk, while the
 * destination is only remembered and checked afterwards. NeighbourTable tests ok() and the family
 * first; usable() then decides whether the entry is stored or removed.
 */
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
    // libmnl reads headers and attributes in place; that needs the alignment the kernel gives
    // every message.
    if (reinterpret_cast<uintptr_t>(Message.data()) % alignof(nlmsghdr) != 0) {
        result.Drop = "neighbour.misaligned";
        return result;
    }
    // 16 octets of nlmsghdr and 12 of ndmsg make 28, which is also where the first attribute
    // starts.
    constexpr size_t kHeaders = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
    if (Message.size() < NLMSG_HDRLEN) {
        result.Drop = "neighbour.truncated";
        return result;
    }
    nlmsghdr header{};
    std::memcpy(&header, Message.data(), sizeof header);
    // The lower bound covers the copy of ndmsg below, the upper one keeps the attribute walk
    // inside Message. A length of 27 is refused; 28 passes but has no attributes, so an IPv4 or
    // IPv6 entry then ends as "neighbour.no-address".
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
    // This counts as success with Address unset, so callers must test Family before they use
    // Address.
    if (value.Family != AF_INET && value.Family != AF_INET6) {
        return result;  // not ours to read; the caller passes over it
    }

    // The attributes, each checked by mnl_attr_ok against what is left of the message. The
    // walk advances by offsets, so that no pointer is formed beyond the message's end.
    const size_t end = header.nlmsg_len;
    const nlattr* destination = nullptr;
    for (size_t offset = kHeaders; offset < end;) {
        const auto* attribute = reinterpret_cast<const nlattr*>(Message.data() + offset);
        // Must come before the length and type are read. It also ensures a length of at least the
        // attribute header, so offset grows on every round and the loop ends.
        if (!mnl_attr_ok(attribute, static_cast<int>(end - offset))) {
            result.Drop = "neighbour.malformed";
            return result;
        }
        const uint16_t length = mnl_attr_get_len(attribute);
        switch (mnl_attr_get_type(attribute)) {
            case NDA_DST:
                destination = attribute;
                break;
            case NDA_LLADDR:
                // If the attribute is repeated, the last one decides: a wrong length clears the
                // flag again, and usable() then ignores LinkAddress.
                value.HasLinkAddress =
                    mnl_attr_get_payload_len(attribute) == value.LinkAddress.size();
                if (value.HasLinkAddress) {
                    std::memcpy(value.LinkAddress.data(), mnl_attr_get_payload(attribute),
                                value.LinkAddress.size());
                }
                break;
            default:
                break;
        }
        // Attributes start at four-octet boundaries: a MAC attribute of 4 + 6 = 10 octets advances
        // by 12. After an unpadded last attribute, offset may pass end, which stops the loop as
        // well.
        offset += MNL_ALIGN(length);
    }
    // Deletions need the address too, since the table finds the entry to remove by it.
    if (destination == nullptr) {
        result.Drop = "neighbour.no-address";
        return result;
    }
    const bool ipv6 = value.Family == AF_INET6;
    const size_t size = ipv6 ? 16 : 4;
    // Refuses a payload shorter or longer than size, so the copy below reads exactly what is
    // there.
    if (mnl_attr_validate2(destination, MNL_TYPE_BINARY, size) < 0) {
        result.Drop = "neighbour.malformed";
        return result;
    }
    value.Address.Ipv6 = ipv6;
    std::memcpy(value.Address.Octets.data(), mnl_attr_get_payload(destination), size);
    return result;
}
