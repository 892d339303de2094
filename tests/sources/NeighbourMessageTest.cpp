/*
 * Checks how parseNeighbourMessage turns the octets of one rtnetlink message into either a parsed
 * entry or a named drop reason, without opening a socket. A builder writes a well-formed message
 * through libmnl, and its span goes to the parser. The tests first read whole entries, then ask
 * which parsed entries count as usable, then damage messages and compare the reason. Parsing and
 * usability are separate results: an entry may parse and still name no usable MAC address.
 */
#include "sources/NeighbourMessage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

/// One neighbour message built as the kernel lays it out, in an aligned buffer; changes can
/// then break it octet by octet.
class MessageBuilder {
public:
    // Both libmnl calls advance nlmsg_len, which ends at 28 here: 16 octets of netlink header and
    // 12 of ndmsg. Attributes are appended from there.
    MessageBuilder(uint16_t Type, uint8_t Family, int IfIndex, uint16_t State, uint8_t Flags = 0) {
        Header = mnl_nlmsg_put_header(Octets.data());
        Header->nlmsg_type = Type;
        auto* entry = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(Header, sizeof(ndmsg)));
        entry->ndm_family = Family;
        entry->ndm_ifindex = IfIndex;
        entry->ndm_state = State;
        entry->ndm_flags = Flags;
    }
    // Appends at the end given by nlmsg_len and moves it on by the padded size: a six-octet MAC
    // gives an attribute length of 10 but takes 12 octets. mnl_attr_put does not check the
    // buffer's end, so a message must fit in the 512 octets.
    MessageBuilder& attribute(uint16_t Type, const std::vector<uint8_t>& Payload) {
        mnl_attr_put(Header, Type, Payload.size(), Payload.data());
        return *this;
    }
    // The text alone decides between 4 and 16 octets; the family in the ndmsg is not consulted.
    // That lets a test put an address of one family into an entry of the other.
    MessageBuilder& destination(const std::string& Text) {
        std::array<uint8_t, 16> octets{};
        const bool ipv6 = Text.find(':') != std::string::npos;
        EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, Text.c_str(), octets.data()), 1);
        return attribute(NDA_DST, {octets.begin(), octets.begin() + (ipv6 ? 16 : 4)});
    }
    MessageBuilder& lladdr(std::vector<uint8_t> Octets6) { return attribute(NDA_LLADDR, Octets6); }

    nlmsghdr& header() { return *Header; }
    uint8_t* data() { return Octets.data(); }
    // The length is read from the header on every call, so a test that overwrites nlmsg_len
    // changes the span as well.
    std::span<const uint8_t> span() const { return {Octets.data(), Header->nlmsg_len}; }

private:
    // The alignment lets libmnl write its headers in place, and the zero fill leaves defined
    // octets behind the message.
    alignas(nlmsghdr) std::array<uint8_t, 512> Octets{};
    nlmsghdr* Header;
};

const std::vector<uint8_t> kMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(NeighbourMessageTest, ReadsEntriesOfBothFamilies) {
    MessageBuilder ipv4(RTM_NEWNEIGH, AF_INET, 7, NUD_REACHABLE);
    // NDA_PROBES stands for the further attributes an entry may carry; its presence must not
    // disturb the address or the MAC.
    ipv4.destination("192.168.50.10").lladdr(kMac).attribute(NDA_PROBES, {1, 0, 0, 0});
    const Parsed<NeighbourMessage> four = parseNeighbourMessage(ipv4.span());
    ASSERT_TRUE(four.ok()) << four.Drop;
    EXPECT_FALSE(four.Value.Deleted);
    EXPECT_EQ(four.Value.IfIndex, 7u);
    EXPECT_EQ(four.Value.Address.text(), "192.168.50.10");
    EXPECT_FALSE(four.Value.Address.Ipv6);
    ASSERT_TRUE(four.Value.HasLinkAddress);
    EXPECT_EQ(std::vector<uint8_t>(four.Value.LinkAddress.begin(), four.Value.LinkAddress.end()),
              kMac);
    EXPECT_TRUE(four.Value.usable());

    // A stale entry with a MAC is usable when it is new, so the deletion alone makes this one
    // unusable. The attributes come in the opposite order to the IPv4 message, as the parser must
    // not depend on it.
    MessageBuilder ipv6(RTM_DELNEIGH, AF_INET6, 3, NUD_STALE);
    ipv6.lladdr(kMac).destination("2001:db8:50::10");
    const Parsed<NeighbourMessage> six = parseNeighbourMessage(ipv6.span());
    ASSERT_TRUE(six.ok()) << six.Drop;
    EXPECT_TRUE(six.Value.Deleted);
    EXPECT_TRUE(six.Value.Address.Ipv6);
    EXPECT_EQ(six.Value.Address.text(), "2001:db8:50::10");
    EXPECT_FALSE(six.Value.usable());  // deleted

    // The bridge's forwarding entries share the group: their family is read, nothing else.
    MessageBuilder bridge(RTM_NEWNEIGH, AF_BRIDGE, 3, NUD_REACHABLE);
    // No destination is given, which in an AF_INET entry would be dropped as neighbour.no-address;
    // for the bridge family the message still parses.
    bridge.lladdr(kMac);
    const Parsed<NeighbourMessage> other = parseNeighbourMessage(bridge.span());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.Value.Family, AF_BRIDGE);
    EXPECT_FALSE(other.Value.usable());
}

TEST(NeighbourMessageTest, OnlyEntriesTheKernelSendsToNameAMacAddress) {
    struct Case {
        std::string name;
        uint16_t state;
        uint8_t flags;
        std::vector<uint8_t> lladdr;
        bool usable;
    };
    // The proxy, zero and four-octet rows use NUD_PERMANENT, which the permanent row shows to be
    // usable, so the flag or the link address decides them.
    const std::vector<Case> cases = {
        {"reachable", NUD_REACHABLE, 0, kMac, true},
        {"stale", NUD_STALE, 0, kMac, true},
        {"delay", NUD_DELAY, 0, kMac, true},
        {"probe", NUD_PROBE, 0, kMac, true},
        {"permanent", NUD_PERMANENT, 0, kMac, true},
        {"incomplete", NUD_INCOMPLETE, 0, {}, false},
        {"failed, with its old address", NUD_FAILED, 0, kMac, false},
        {"noarp: a computed multicast mapping", NUD_NOARP, 0, {0x33, 0x33, 0, 0, 0, 1}, false},
        {"no state", NUD_NONE, 0, kMac, false},
        {"proxy entry", NUD_PERMANENT, NTF_PROXY, kMac, false},
        {"zero address", NUD_PERMANENT, 0, {0, 0, 0, 0, 0, 0}, false},
        {"four-octet link address of a tunnel", NUD_PERMANENT, 0, {192, 0, 2, 1}, false},
        {"no link address", NUD_REACHABLE, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBuilder message(RTM_NEWNEIGH, AF_INET, 2, c.state, c.flags);
        message.destination("192.168.50.20");
        // An empty vector means that the attribute is left out, not that it is sent with no
        // payload.
        if (!c.lladdr.empty()) {
            message.lladdr(c.lladdr);
        }
        const Parsed<NeighbourMessage> parsed = parseNeighbourMessage(message.span());
        // Unusable entries must parse too: a drop reason here would be a failure, even in the rows
        // that expect false.
        ASSERT_TRUE(parsed.ok()) << parsed.Drop;
        EXPECT_EQ(parsed.Value.usable(), c.usable);
    }
}

TEST(NeighbourMessageTest, MalformedMessagesAreDroppedByReason) {
    struct Case {
        std::string name;
        std::function<std::vector<uint8_t>()> build;
        std::string drop;
    };
    // A valid IPv4 entry, then broken in one place.
    const auto valid = [] {
        MessageBuilder message(RTM_NEWNEIGH, AF_INET, 2, NUD_REACHABLE);
        message.destination("192.168.50.10").lladdr(kMac);
        return message;
    };
    // Copies the message as long as nlmsg_len says at this moment, so header changes made before
    // the call are included and the copy can then be cut or extended.
    const auto octets = [](MessageBuilder& message) {
        return std::vector<uint8_t>(message.span().begin(), message.span().end());
    };
    // Offset 28, where the destination attribute begins; its first two octets are the attribute's
    // length.
    const size_t firstAttribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
    const std::vector<Case> cases = {
        {"empty", [] { return std::vector<uint8_t>(); }, "neighbour.truncated"},
        {"half a header", [] { return std::vector<uint8_t>(8, 0); }, "neighbour.truncated"},
        {"length field beyond the octets",
         [&] {
             auto message = valid();
             std::vector<uint8_t> bytes = octets(message);
             // The header still says 48 octets (28, then 8 for the destination and 12 for the
             // MAC), but 47 remain.
             bytes.pop_back();
             return bytes;
         },
         "neighbour.truncated"},
        {"length field below the two headers",
         [&] {
             auto message = valid();
             message.header().nlmsg_len = NLMSG_HDRLEN + 4;
             // Copied from data() because span() would now shrink to 20 octets. With 64 octets
             // present, only the length field is at fault.
             std::vector<uint8_t> bytes(message.data(), message.data() + 64);
             return bytes;
         },
         "neighbour.truncated"},
        {"a link message",
         [&] {
             auto message = valid();
             message.header().nlmsg_type = RTM_NEWLINK;
             return octets(message);
         },
         "neighbour.not-neighbour"},
        {"attribute length below its header",
         [&] {
             auto message = valid();
             std::vector<uint8_t> bytes = octets(message);
             // An attribute's length counts its own four-octet header, so 2 is impossible. Netlink
             // fields are in host byte order, hence the plain memcpy.
             const uint16_t length = 2;
             std::memcpy(bytes.data() + firstAttribute, &length, sizeof length);
             return bytes;
         },
         "neighbour.malformed"},
        {"attribute beyond the message",
         [&] {
             auto message = valid();
             std::vector<uint8_t> bytes = octets(message);
             const uint16_t length = 200;
             std::memcpy(bytes.data() + firstAttribute, &length, sizeof length);
             return bytes;
         },
         "neighbour.malformed"},
        {"three octets left after the last attribute",
         [&] {
             auto message = valid();
             std::vector<uint8_t> bytes = octets(message);
             bytes.insert(bytes.end(), {0, 0, 0});
             // The message length, the header's first field, is raised from 48 to 51 so that the
             // three octets belong to the message; they are too few for another attribute header.
             const uint32_t length = static_cast<uint32_t>(bytes.size());
             std::memcpy(bytes.data(), &length, sizeof length);
             return bytes;
         },
         "neighbour.malformed"},
        {"an IPv6 destination in an IPv4 entry",
         [&] {
             MessageBuilder message(RTM_NEWNEIGH, AF_INET, 2, NUD_REACHABLE);
             message.destination("2001:db8::1").lladdr(kMac);
             return octets(message);
         },
         "neighbour.malformed"},
        {"an IPv4 destination in an IPv6 entry",
         [&] {
             MessageBuilder message(RTM_NEWNEIGH, AF_INET6, 2, NUD_REACHABLE);
             message.destination("192.0.2.1").lladdr(kMac);
             return octets(message);
         },
         "neighbour.malformed"},
        {"no destination",
         [&] {
             MessageBuilder message(RTM_NEWNEIGH, AF_INET, 2, NUD_REACHABLE);
             message.lladdr(kMac);
             return octets(message);
         },
         "neighbour.no-address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap block of exactly the message's size, as the fuzz replay hands it over.
        const std::vector<uint8_t> bytes = c.build();
        const Parsed<NeighbourMessage> parsed = parseNeighbourMessage(bytes);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(std::string(parsed.Drop), c.drop);
    }

    // The kernel's messages start at a four-octet boundary; libmnl reads them in place.
    auto message = valid();
    // Aligned to 8 so that one octet further on is certain to be misaligned. The octets are those
    // of a valid message, which leaves the address as the only reason for the drop.
    alignas(8) std::array<uint8_t, 128> shifted{};
    std::memcpy(shifted.data() + 1, message.data(), message.span().size());
    const Parsed<NeighbourMessage> parsed =
        parseNeighbourMessage(std::span<const uint8_t>(shifted.data() + 1, message.span().size()));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(std::string(parsed.Drop), "neighbour.misaligned");
}

}  // namespace
