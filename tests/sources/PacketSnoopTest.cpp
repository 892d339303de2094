#include "sources/PacketSnoop.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <tins/dhcp.h>
#include <tins/dns.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

/// One side of a conversation: its Ethernet address and its IPv4 or IPv6 address.
struct Endpoint {
    std::string Mac;
    std::string Ip;
    bool ipv6() const { return Ip.find(':') != std::string::npos; }
};

// Defined ahead of the endpoints that copy it: namespace-scope objects in one source are
// initialized in the order of their definitions.
const std::string kPhoneMac = "02:00:00:00:00:20";
const Endpoint kDevice{"02:00:00:00:00:10", "192.168.50.10"};
// Shares its MAC with kDevice, so names asked over IPv4 and over IPv6 are looked up under the same
// host.
const Endpoint kDevice6{"02:00:00:00:00:10", "fd00:50::10"};
const Endpoint kRouter{"02:00:00:00:00:01", "192.168.50.1"};
const Endpoint kRouter6{"02:00:00:00:00:01", "fd00:50::1"};
// Router::feed() compares a frame's IPv4 source with this address to decide whether the frame
// leaves the router or arrives.
const Endpoint kRouterWan{"02:00:00:00:01:01", "203.0.113.2"};
const Endpoint kResolver{"02:00:00:00:01:fe", "198.51.100.53"};
const Endpoint kPhoneUnconfigured{kPhoneMac, "0.0.0.0"};  // a DHCP client before its lease
const Endpoint kPhoneLeased{kPhoneMac, "192.168.50.23"};
const Endpoint kBroadcast{"ff:ff:ff:ff:ff:ff", "255.255.255.255"};

/// No interface has this index; only the test's interface map knows it, as a WAN interface.
constexpr int kWanIndex = 4242;

// Two 6-octet addresses and the 2-octet EtherType. Patches count from here: the IPv4 total length,
// for example, sits at 14 + 2 = 16.
constexpr size_t kIpOffset = 14;
constexpr size_t kTransportOffset4 = kIpOffset + 20;  // IPv4 without options
// The fixed IPv6 header has 40 octets, so the transport header starts at 54.
constexpr size_t kTransportOffset6 = kIpOffset + 40;

/// An Ethernet frame from one endpoint to the other as libtins writes it (padded to 60 octets
/// like a frame on the wire), with checksums and lengths filled in.
Bytes frameOf(const Endpoint& from, const Endpoint& to, const Tins::PDU& transport,
              const Bytes& payload) {
    // libtins constructors take the destination first, the reverse of this helper's parameter
    // order. The same holds for the IP, IPv6, UDP and TCP constructors used below.
    Tins::EthernetII frame(to.Mac, from.Mac);
    if (from.ipv6()) {
        frame /= Tins::IPv6(to.Ip, from.Ip);
    } else {
        frame /= Tins::IP(to.Ip, from.Ip);
    }
    frame /= transport;
    // Without a payload the packet ends at its transport header, as a SYN should; whatever follows
    // it in the frame is Ethernet padding.
    if (!payload.empty()) {
        frame /= Tins::RawPDU(payload);
    }
    // Serializing computes lengths, checksums and protocol numbers from the stacked layers. A test
    // that patches the result has to repair whatever the patch invalidates, unless that damage is
    // what it tests.
    return frame.serialize();
}

// Takes source before destination, the way the frame travels, and swaps the ports for the libtins
// constructor.
Bytes udpFrame(const Endpoint& from, uint16_t sourcePort, const Endpoint& to,
               uint16_t destinationPort, const Bytes& payload) {
    return frameOf(from, to, Tins::UDP(destinationPort, sourcePort), payload);
}

// The sequence number is the caller's to keep consistent. The tests open streams with a SYN at
// 1000, so the first payload octet is 1001. The flags given replace the whole flag set.
Bytes tcpFrame(const Endpoint& from, uint16_t sourcePort, const Endpoint& to,
               uint16_t destinationPort, uint32_t seq, uint16_t flags, const Bytes& payload) {
    Tins::TCP tcp(destinationPort, sourcePort);
    tcp.seq(seq);
    tcp.flags(flags);
    return frameOf(from, to, tcp, payload);
}

// An OPT record reuses the ordinary fields: its class carries the sender's UDP payload size, here
// 1232, and its TTL the extended response code and flags, here 0.
Tins::DNS::resource optRecord() {
    return Tins::DNS::resource("", "", Tins::DNS::OPT, 1232, 0);
}

// Puts every name into one message as a separate question of type A. The OPT record also decides
// how the message ends: without it the last octets are the class 00 01, which the odd-length TCP
// case relies on.
Bytes dnsQuery(uint16_t id, const std::vector<std::string>& names, bool withOpt) {
    Tins::DNS dns;
    dns.id(id);
    dns.type(Tins::DNS::QUERY);
    dns.recursion_desired(1);
    for (const auto& name : names) {
        dns.add_query(Tins::DNS::query(name, Tins::DNS::A, Tins::DNS::INTERNET));
    }
    if (withOpt) {
        dns.add_additional(optRecord());
    }
    return dns.serialize();
}

/// A resolver's answer (QR set) to a question for name, with an EDNS OPT record.
Bytes dnsAnswer(uint16_t id, const std::string& name,
                const std::vector<Tins::DNS::resource>& answers, uint8_t rcode = 0,
                Tins::DNS::QueryType type = Tins::DNS::A) {
    Tins::DNS dns;
    dns.id(id);
    dns.type(Tins::DNS::RESPONSE);
    dns.recursion_desired(1);
    dns.recursion_available(1);
    dns.rcode(rcode);
    // The question is repeated as resolvers do it. An answer is matched by this question as well
    // as by id and addresses, so the WAN tests vary its name and type.
    dns.add_query(Tins::DNS::query(name, type, Tins::DNS::INTERNET));
    for (const auto& answer : answers) {
        dns.add_answer(answer);
    }
    dns.add_additional(optRecord());
    return dns.serialize();
}

/// What a resolver answers for www.example.com: an alias, with the alias target's addresses.
std::vector<Tins::DNS::resource> cdnAnswers() {
    // The alias has to come before the addresses of its target, because the snooper follows a
    // chain in record order. With the addresses first they would count as unrelated to the
    // question.
    return {
        Tins::DNS::resource("www.example.com", "cdn.example.net", Tins::DNS::CNAME,
                            Tins::DNS::INTERNET, 300),
        Tins::DNS::resource("cdn.example.net", "192.0.2.10", Tins::DNS::A, Tins::DNS::INTERNET,
                            300),
        Tins::DNS::resource("cdn.example.net", "2001:db8::10", Tins::DNS::AAAA, Tins::DNS::INTERNET,
                            300),
    };
}

/// DNS messages as a TCP stream carries them, each behind its 2-octet length.
Bytes lengthPrefixed(const std::vector<Bytes>& messages) {
    Bytes stream;
    for (const auto& message : messages) {
        // High octet first: a message of 300 octets gets the prefix 01 2C. The prefix has 16 bits,
        // so a message must stay below 65536 octets.
        stream.push_back(static_cast<uint8_t>(message.size() >> 8));
        stream.push_back(static_cast<uint8_t>(message.size() & 0xFF));
        stream.insert(stream.end(), message.begin(), message.end());
    }
    return stream;
}

// Inputs for dhcpMessage(), with defaults so that a test names only what it varies. Designated
// initializers must follow the declaration order, so reordering the members breaks the callers
// that set several.
struct DhcpFields {
    std::optional<uint8_t> Type = std::nullopt;  ///< option 53; none for plain BOOTP
    // Independent of the Ethernet source of the frame, which lets tests check that a host is filed
    // under this address and not under the sender's.
    std::string Chaddr = kPhoneMac;
    std::string Yiaddr = "0.0.0.0";
    std::optional<std::string> Hostname = std::nullopt;
    std::optional<std::string> Vendor = std::nullopt;
};

Bytes dhcpMessage(const DhcpFields& fields) {
    Tins::DHCP dhcp;
    dhcp.opcode(Tins::BootP::BOOTREQUEST);
    dhcp.htype(1);
    dhcp.hlen(6);
    dhcp.xid(0x5a5a0001);
    dhcp.chaddr(Tins::HWAddress<6>(fields.Chaddr));
    dhcp.yiaddr(Tins::IPv4Address(fields.Yiaddr));
    if (fields.Type) {
        // Added as a raw option so that values with no DHCP meaning, such as 0 and 9, can be sent
        // too. The local variable gives the option an address to copy its octet from.
        const uint8_t type = *fields.Type;
        dhcp.add_option(Tins::DHCP::option(Tins::DHCP::DHCP_MESSAGE_TYPE, 1, &type));
    }
    if (fields.Hostname) {
        dhcp.hostname(*fields.Hostname);
    }
    if (fields.Vendor) {
        // The iterator range carries the string's full length, so a vendor class with a NUL in the
        // middle goes out whole.
        dhcp.add_option(Tins::DHCP::option(Tins::DHCP::VENDOR_CLASS_IDENTIFIER,
                                           fields.Vendor->begin(), fields.Vendor->end()));
    }
    // Must come after the last option, since it writes the END marker; libtins does not add one by
    // itself.
    dhcp.end();
    return dhcp.serialize();
}

/// A DHCP client's broadcast from port 68 to port 67.
Bytes dhcpClientFrame(const DhcpFields& fields) {
    // The Ethernet and IP source stay those of the unconfigured phone even when fields.Chaddr
    // names another station.
    return udpFrame(kPhoneUnconfigured, 68, kBroadcast, 67, dhcpMessage(fields));
}

// Does no bounds check: the caller must know that the octets at and at + 1 exist.
uint16_t readBe16(const Bytes& frame, size_t at) {
    return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

// Overwrites two octets in network order and leaves the frame's length alone. Checksums that cover
// them become stale.
void writeBe16(Bytes& frame, size_t at, uint16_t value) {
    frame[at] = static_cast<uint8_t>(value >> 8);
    frame[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

/// Recomputes the IPv4 header checksum after a header field was changed.
void fixIpv4Checksum(Bytes& frame) {
    // The low nibble of the first octet counts 4-octet words: 0x45 gives 5 * 4 = 20. The length is
    // therefore even, and the loop below reads whole 16-bit words.
    const size_t headerLength = 4u * (frame[kIpOffset] & 0x0F);
    // The checksum field lies inside the summed header and has to count as zero, or the old value
    // would enter the new sum.
    writeBe16(frame, kIpOffset + 10, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < headerLength; i += 2) {
        sum += readBe16(frame, kIpOffset + i);
    }
    // Adds the carries back in. One round may not be enough: 0x2FFFE becomes 0xFFFE + 2 = 0x10000,
    // which still needs a second round to become 1.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    writeBe16(frame, kIpOffset + 10, static_cast<uint16_t>(~sum));
}

// Takes the frame by value and returns the altered copy, so that one good frame can serve as the
// start of several broken ones.
Bytes changed(Bytes frame, const std::function<void(Bytes&)>& change) {
    change(frame);
    return frame;
}

/// Octets the frame's IP header says it has: the Ethernet header plus the IPv4 total length or
/// the IPv6 header and payload length. Ethernet padding lies beyond.
size_t claimedLength(const Bytes& frame) {
    // The IPv6 length field leaves out the 40-octet header, so the sum starts at the transport
    // header. The IPv4 total length includes its header, so the sum there starts at the IP header.
    if (readBe16(frame, 12) == 0x86DD) {
        return kTransportOffset6 + readBe16(frame, kIpOffset + 4);
    }
    // A bare SYN has a total length of 40, which makes 54 octets, although the frame itself is
    // padded to 60.
    return kIpOffset + readBe16(frame, kIpOffset + 2);
}

/// A router's capture: the LAN interface is the loopback interface and the WAN interface a
/// made-up index, so no kernel interface is involved. Frames are seen on the LAN until onWan().
struct Router {
    // Declaration order matters for this and the next two members: cache is constructed from
    // interfaces and snoop from cache, and members are initialized from top to bottom.
    InterfaceMap interfaces{{"lo"}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    PacketSnoop snoop{cache, false};
    // if_nametoindex() returns 0 for an unknown name; the fixture's SetUp() asserts that the
    // loopback interface exists before a test builds a Router.
    const int lan = static_cast<int>(if_nametoindex("lo"));

    Router() {
        interfaces.WanMap[kWanIndex] = "wan0";
        snoop.IfIndex = lan;
        cache.LocalIpAddresses = {kRouter.Ip, kRouter6.Ip, kRouterWan.Ip};
    }

    void onWan() { snoop.IfIndex = kWanIndex; }

    /// Parses a copy of exactly the frame's octets, so that ASan sees every read beyond it.
    /// What the router's WAN address sends leaves the router; everything else arrives.
    void feed(const Bytes& frame, uint32_t status = 0) {
        const Bytes exact(frame);
        // Octets 26 to 29 hold the IPv4 source address (14 + 12), and the size check keeps cut
        // frames from being read past their end; a cut below 30 octets is fed as arriving. The
        // address is assembled with its first octet lowest, which is how libtins holds it on a
        // little-endian host. The last octet is widened before the shift by 24 so that it cannot
        // reach the sign bit of an int.
        const bool fromRouterWan =
            exact.size() >= 30 && exact[12] == 0x08 && exact[13] == 0 &&
            Tins::IPv4Address(kRouterWan.Ip) == Tins::IPv4Address(static_cast<uint32_t>(
                                                    exact[26] | exact[27] << 8 | exact[28] << 16 |
                                                    static_cast<uint32_t>(exact[29]) << 24));
        snoop.Parse(exact.data(), static_cast<uint32_t>(exact.size()), status,
                    fromRouterWan ? PACKET_OUTGOING : PACKET_HOST);
    }

    std::shared_ptr<Host> host(const std::string& mac) const {
        // The map is keyed by the MAC's numeric value, not its text. A missing host yields a null
        // pointer, which the tests use to show that nothing was recorded.
        const auto found = cache.HostMap.find(MacAddress(mac).get());
        return found == cache.HostMap.end() ? nullptr : found->second;
    }

    /// The names in the DnsQueryList of the host of mac; none when there is no such host.
    std::set<std::string> queriedNames(const std::string& mac) const {
        // An empty result means either no host or a host without queries, so tests that care about
        // the difference also look at HostMap. Being a set, the result says nothing about the
        // order or repetition of questions.
        std::set<std::string> names;
        if (const auto found = host(mac)) {
            for (const auto& entry : found->DnsQueryList) {
                names.insert(entry.first);
            }
        }
        return names;
    }

    // Looks at the IPv4 cache only; tests check the IPv6 cache and the aliases separately.
    bool addressCached(const std::string& fqdn) const {
        return cache.DnsIpv4Cache.FqdnAddresses.count(fqdn) != 0;
    }

    // Covers hosts, pending queries, both address caches, aliases and the streams of both
    // families. Drop counters are left out on purpose of the check: a dropped frame may move one
    // and still have recorded nothing. IpMacMap is not looked at either.
    bool recordedAnything() const {
        return !cache.HostMap.empty() || !cache.DnsQueryCache.empty() ||
               !cache.DnsIpv4Cache.FqdnAddresses.empty() ||
               !cache.DnsIpv6Cache.FqdnAddresses.empty() || !cache.CnameCache.Cnames.empty() ||
               snoop.streamCountV4() != 0 || snoop.streamCountV6() != 0;
    }
};

// Fixture that runs each test under a pinned clock with the drop counters at zero, so that expiry
// times and counts can be compared exactly.
class PacketSnoopTest : public vornel::test::PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        // A fatal failure here keeps the test body from running, so Router::lan is not 0 in any
        // test.
        ASSERT_NE(if_nametoindex("lo"), 0u);
        // The counters are static, so without this reset the drops of an earlier test in the same
        // process would add to the exact counts checked here.
        DropCounters::reset();
    }
};

IpAddressValue ipv4Value(const std::string& text) {
    IpAddressValue address;
    const Tins::IPv4Address parsed(text);
    const uint32_t value = parsed;  // network order
    std::memcpy(address.Octets.data(), &value, sizeof value);
    return address;
}

/// The router's query for www.example.com from port 41000 of its WAN address to the resolver.
DnsQueryKey wanQueryKey() {
    // The key is written from the querying side: the server is the destination and the client the
    // source. It has to agree with wanQuery() in id, addresses, ports, name, type and class, or
    // the lookups in the WAN tests miss.
    DnsQueryKey key;
    key.Id = 0x1234;
    key.Server = ipv4Value(kResolver.Ip);
    key.ServerPort = 53;
    key.Client = ipv4Value(kRouterWan.Ip);
    key.ClientPort = 41000;
    key.Name = "www.example.com";
    key.Type = Tins::DNS::A;
    key.Class = Tins::DNS::INTERNET;
    return key;
}

// Frames that a router sees every day; each of them is checked to record something below.
Bytes lanQuery4() {
    // The mixed case of the first name and the second question are both significant: the tests
    // expect the names in lower case and both of them recorded.
    return udpFrame(kDevice, 40000, kRouter, 53,
                    dnsQuery(0x0101, {"Printer.Example.com", "time.example.org"}, false));
}
Bytes lanQuery6() {
    return udpFrame(kDevice6, 40000, kRouter6, 53, dnsQuery(0x0102, {"printer.example.com"}, true));
}
// Opens the stream that tcpQuery(kDevice, kRouter) continues; both use client port 40000.
Bytes syn4() {
    return tcpFrame(kDevice, 40000, kRouter, 53, 1000, Tins::TCP::SYN, {});
}
Bytes syn6() {
    return tcpFrame(kDevice6, 40000, kRouter6, 53, 1000, Tins::TCP::SYN, {});
}
Bytes tcpQuery(const Endpoint& client, const Endpoint& server) {
    // A SYN takes up one sequence number, so the data after syn4() or syn6() starts at 1001. The
    // query is recorded only if that SYN was fed before it.
    return tcpFrame(client, 40000, server, 53, 1001, Tins::TCP::PSH | Tins::TCP::ACK,
                    lengthPrefixed({dnsQuery(0x0103, {"printer.example.com"}, true)}));
}
// The counterpart of wanQueryKey(): feeding this on the WAN puts that key into DnsQueryCache.
Bytes wanQuery() {
    return udpFrame(kRouterWan, 41000, kResolver, 53, dnsQuery(0x1234, {"www.example.com"}, true));
}
Bytes wanAnswer() {
    // Reverses the endpoints and ports of wanQuery() and keeps its id and question, which is what
    // makes it the answer to that query.
    return udpFrame(kResolver, 53, kRouterWan, 41000,
                    dnsAnswer(0x1234, "www.example.com", cdnAnswers()));
}

// Each row breaks a valid frame in one respect and names the check that should catch it. Where an
// IPv4 header field is changed, the checksum is usually recomputed, because otherwise the earlier
// checksum test would drop the frame first.
TEST_F(PacketSnoopTest, DropsFramesWhoseHeadersFailTheirChecks) {
    const Bytes syn = syn4();
    const Bytes segment4 = tcpQuery(kDevice, kRouter);
    const Bytes segment6 = tcpQuery(kDevice6, kRouter6);
    struct Case {
        std::string name;
        Bytes frame;
        std::string message;    ///< logged with Debug when the frame is dropped
        std::string counter;    ///< the drop counter the frame moves
        std::string forbidden;  ///< logged only by a later step that the frame must not reach
        uint32_t status = 0;    ///< the ring's tp_status for the frame
    };
    // Some rows rest on arithmetic. 0x44 means 4 words, a header of 16 octets, and is rejected
    // before the now stale checksum is looked at. An 11-octet DNS payload and the 8-octet UDP
    // header make 19, one below the 20 octets required over IPv4 even for UDP. A TCP header octet
    // of 0xF0 claims 15 words or 60 octets, more than the SYN has, and is caught before its TCP
    // checksum.
    const std::vector<Case> cases = {
        {"IPv4 header length 16", changed(lanQuery4(), [](Bytes& f) { f[kIpOffset] = 0x44; }),
         "PacketSnoop: Received packet with invalid IP header length: 16",
         "frame.bad-ip-header-length", "invalid IP checksum"},
        {"bad IPv4 header checksum", changed(lanQuery4(), [](Bytes& f) { f[kIpOffset + 10] ^= 1; }),
         "PacketSnoop: Received packet with invalid IP checksum", "frame.bad-ip-checksum", ""},
        {"total length below the header length",
         changed(lanQuery4(),
                 [](Bytes& f) {
                     // Smaller than the 20-octet header itself, so subtracting the header length
                     // from it would go below zero.
                     writeBe16(f, kIpOffset + 2, 10);
                     fixIpv4Checksum(f);
                 }),
         "PacketSnoop: Received packet with packet length 10 smaller than header length 20",
         "frame.ip-length-below-header", ""},
        {"UDP payload of 19 octets", udpFrame(kDevice, 40000, kRouter, 53, Bytes(11, 0)),
         "PacketSnoop: Received packet with payload length 19 smaller than TCP header length 20",
         "frame.short-ip-payload", "DNS packet"},
        {"TCP payload of 19 octets",
         changed(syn,
                 [](Bytes& f) {
                     // 39 less the 20-octet IP header leaves 19, one octet short of a minimal TCP
                     // header.
                     writeBe16(f, kIpOffset + 2, 39);
                     fixIpv4Checksum(f);
                 }),
         "PacketSnoop: Received packet with payload length 19 smaller than TCP header length 20",
         "frame.short-ip-payload", ""},
        {"More Fragments set at offset 0",
         changed(lanQuery4(),
                 [](Bytes& f) {
                     // Sets the More Fragments bit and leaves the offset at 0: even a first
                     // fragment, which does contain the ports, has to be refused.
                     f[kIpOffset + 6] |= 0x20;
                     fixIpv4Checksum(f);
                 }),
         "PacketSnoop: Fragmented IPv4 packets are not supported, discarding", "frame.ip-fragment",
         ""},
        // A bare header that claims one question, in a frame padded to 60 octets with zeros:
        // the padding, taken for part of the datagram, would read as a question for the root.
        {"Ethernet padding after a DNS header",
         udpFrame(kDevice, 40000, kRouter, 53, {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
         "PacketSnoop: Malformed DNS packet", "dns.truncated", ""},
        {"IPv6 hop-by-hop header", changed(lanQuery6(), [](Bytes& f) { f[kIpOffset + 6] = 0; }),
         "PacketSnoop: Sorry, only support for IPv6 without optional headers for now 0",
         "frame.ipv6-extension-header", ""},
        {"IPv6 fragment header", changed(lanQuery6(), [](Bytes& f) { f[kIpOffset + 6] = 44; }),
         "PacketSnoop: Sorry, only support for IPv6 without optional headers for now 44",
         "frame.ipv6-extension-header", ""},
        {"IPv6 UDP payload under 8 octets",
         changed(lanQuery6(),
                 [](Bytes& f) {
                     // One octet less than a UDP header.
                     writeBe16(f, kIpOffset + 4, 7);
                     // Cuts the frame to 54 + 7 = 61 octets so that it ends where the patched
                     // length says, and the short transport header is the only thing wrong with
                     // it.
                     f.resize(kTransportOffset6 + 7);
                 }),
         "", "frame.truncated", "DNS packet"},
        {"TCP header longer than the packet",
         changed(syn, [](Bytes& f) { f[kTransportOffset4 + 12] = 0xF0; }),
         "PacketSnoop: Received packet with IP packet length < ip header + tcp header",
         "frame.bad-tcp-header-length", ""},
        {"bad TCP checksum", changed(segment4, [](Bytes& f) { f[kTransportOffset4 + 16] ^= 1; }),
         "PacketSnoop: Received packet with invalid TCP checksum", "frame.bad-tcp-checksum", ""},
        {"bad TCP checksum over IPv6",
         changed(segment6, [](Bytes& f) { f[kTransportOffset6 + 16] ^= 1; }),
         "PacketSnoop: Received packet with invalid TCP checksum", "frame.bad-tcp-checksum", ""},
        {"IPv4 protocol ICMP",
         changed(lanQuery4(),
                 [](Bytes& f) {
                     // Replaces UDP with ICMP in the protocol octet; the checksum covers that
                     // octet and is recomputed so that the protocol check is reached.
                     f[kIpOffset + 9] = 1;
                     fixIpv4Checksum(f);
                 }),
         "PacketSnoop: Received packet with protocol other than TCP or UDP", "frame.not-tcp-or-udp",
         ""},
        {"EtherType ARP", changed(lanQuery4(), [](Bytes& f) { writeBe16(f, 12, 0x0806); }),
         "PacketSnoop: Received packet with unsupported protocol 2054",
         "frame.unsupported-ethertype", ""},
        {"TCP without port 53", tcpFrame(kDevice, 40000, kRouter, 8053, 1000, Tins::TCP::SYN, {}),
         "PacketSnoop: Received packet with unexpected TCP ports: source 40000, destination 8053",
         "frame.unexpected-port", ""},
        // The kernel moved a VLAN tag into the metadata: the frame belongs to another network.
        {"VLAN-tagged query", lanQuery4(), "PacketSnoop: Received VLAN-tagged frame", "frame.vlan",
         "DNS packet", TP_STATUS_VLAN_VALID},
        {"VLAN-tagged DHCP REQUEST", dhcpClientFrame({.Type = 3, .Hostname = "phone"}),
         "PacketSnoop: Received VLAN-tagged frame", "frame.vlan", "", TP_STATUS_VLAN_VALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool debug : {true, false}) {
            SCOPED_TRACE(debug ? "with Debug" : "without Debug");
            // Reset per run, not per row, because the frame is fed once with Debug and once
            // without, and each run must count exactly one drop.
            DropCounters::reset();
            Router router;
            router.snoop.Debug = debug;
            // Has to exist before the frame is fed, since it collects what is logged from then on.
            LogCapture capture;
            router.feed(c.frame, c.status);
            const std::string log = capture.text();
            EXPECT_FALSE(router.recordedAnything());
            // The counter moves with and without Debug, so drops stay visible when nothing is
            // logged.
            EXPECT_EQ(DropCounters::get(c.counter), 1u);
            // What anyone can send is never logged per frame without Debug.
            if (!c.message.empty()) {
                // Compares two truth values: the message must be there with Debug and must be
                // missing without it.
                EXPECT_EQ(log.find(c.message) != std::string::npos, debug) << log;
            }
            if (!c.forbidden.empty()) {
                // Finding this text would mean that the frame got past the check that should have
                // stopped it, even if it was dropped later.
                EXPECT_EQ(log.find(c.forbidden), std::string::npos) << log;
            }
        }
    }
}

TEST_F(PacketSnoopTest, DispatchesUdpByPort) {
    enum class Parser { Dns, Dhcp, None };
    struct Case {
        std::string name;
        uint16_t sourcePort;
        uint16_t destinationPort;
        Parser parser;
    };
    // Port 53 on either side selects DNS and is tested before the DHCP ports, so 53 to 67 counts
    // as DNS. With neither port involved the frame is recorded by nobody.
    const std::vector<Case> cases = {
        {"client to server", 68, 67, Parser::Dhcp},
        {"server to client", 67, 68, Parser::Dhcp},
        {"unusual client port", 4000, 67, Parser::Dhcp},
        {"port 53 goes before 67", 53, 67, Parser::Dns},
        {"neither", 5353, 8000, Parser::None},
    };
    // Differs from the phone, so a host under the phone's MAC can only come from the chaddr inside
    // the DHCP message.
    const Endpoint otherStation{"02:00:00:00:00:30", "192.168.50.30"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.snoop.Debug = true;
        LogCapture capture;
        // The same ports with a DNS query and with a DHCP REQUEST (for the phone's chaddr,
        // sent from another station): only what the ports select records something.
        router.feed(udpFrame(kDevice, c.sourcePort, kRouter, c.destinationPort,
                             dnsQuery(1, {"printer.example.com"}, false)));
        router.feed(udpFrame(otherStation, c.sourcePort, kRouter, c.destinationPort,
                             dhcpMessage({.Type = Tins::DHCP::REQUEST})));
        const std::string log = capture.text();
        // Comparing the result with the expected parser checks both directions: the query must be
        // recorded when DNS is selected and must leave no such name when it is not.
        EXPECT_EQ(router.queriedNames(kDevice.Mac) == std::set<std::string>{"printer.example.com"},
                  c.parser == Parser::Dns);
        EXPECT_EQ(router.host(kPhoneMac) != nullptr, c.parser == Parser::Dhcp);
        if (c.parser == Parser::None) {
            EXPECT_FALSE(router.recordedAnything());
            EXPECT_NE(log.find("PacketSnoop: Received packet with UDP source port 5353, "
                               "destination port 8000"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(PacketSnoopTest, TruncatedFramesRecordNothing) {
    struct Case {
        std::string name;
        std::vector<Bytes> before;  ///< fed whole first
        bool wan;
        Bytes frame;
        std::function<bool(const Router&)> recorded;
    };
    const auto deviceAskedAName = [](const Router& r) {
        return !r.queriedNames(kDevice.Mac).empty();
    };
    const std::vector<Case> cases = {
        {"UDP query over IPv4", {}, false, lanQuery4(), deviceAskedAName},
        {"UDP query over IPv6", {}, false, lanQuery6(), deviceAskedAName},
        {"DHCP REQUEST",
         {},
         false,
         dhcpClientFrame({.Type = Tins::DHCP::REQUEST, .Hostname = "phone"}),
         [](const Router& r) { return r.host(kPhoneMac) != nullptr; }},
        {"TCP SYN",
         {},
         false,
         syn4(),
         [](const Router& r) { return r.snoop.streamCountV4() == 1; }},
        {"TCP query over IPv4", {syn4()}, false, tcpQuery(kDevice, kRouter), deviceAskedAName},
        {"TCP query over IPv6", {syn6()}, false, tcpQuery(kDevice6, kRouter6), deviceAskedAName},
        {"WAN answer",
         {wanQuery()},
         true,
         wanAnswer(),
         [](const Router& r) { return r.addressCached("www.example.com"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        if (c.wan) {
            router.onWan();
        }
        for (const auto& frame : c.before) {
            router.feed(frame);
        }
        const size_t claimed = claimedLength(c.frame);
        ASSERT_LE(claimed, c.frame.size());
        for (size_t length = 0; length < claimed; ++length) {
            router.feed(Bytes(c.frame.begin(), c.frame.begin() + static_cast<long>(length)));
        }
        EXPECT_FALSE(c.recorded(router));
        // The frame itself, whole, is good: the cuts alone were dropped.
        router.feed(c.frame);
        EXPECT_TRUE(c.recorded(router));
    }
}

TEST_F(PacketSnoopTest, ClassifiesDnsMessagesByInterfaceAndQrBit) {
    enum class Interface { Lan, Wan, Other };
    struct Case {
        std::string name;
        Interface interface;
        bool queryKnown;  ///< the router's query (wanQueryKey) is in DnsQueryCache beforehand
        Endpoint from;
        Endpoint to;
        Bytes message;
        std::set<std::string> names;  ///< expected in the DnsQueryList of the sender
        bool queryCached;             ///< the router's query is in DnsQueryCache afterwards
        bool addressCached;           ///< www.example.com has an address afterwards
        std::string counter;          ///< a drop counter the message moves
    };
    const std::vector<Case> cases = {
        {"LAN query",
         Interface::Lan,
         false,
         kDevice,
         kRouter,
         dnsQuery(0x1234, {"Printer.Example.com", "time.example.org"}, false),
         {"printer.example.com", "time.example.org"},
         false,
         false,
         ""},
        {"LAN query with EDNS OPT record",
         Interface::Lan,
         false,
         kDevice,
         kRouter,
         dnsQuery(0x1234, {"printer.example.com", "time.example.org"}, true),
         {"printer.example.com", "time.example.org"},
         false,
         false,
         ""},
        {"WAN query",
         Interface::Wan,
         false,
         kRouterWan,
         kResolver,
         dnsQuery(0x1234, {"www.example.com"}, true),
         {},
         true,
         false,
         ""},
        // Anyone on the internet may send the router a query: it awaits no answer.
        {"query arriving on the WAN",
         Interface::Wan,
         false,
         kResolver,
         kRouterWan,
         dnsQuery(0x1234, {"www.example.com"}, true),
         {},
         false,
         false,
         "dns.wan-query-not-sent"},
        {"query on an interface neither LAN nor WAN",
         Interface::Other,
         false,
         kDevice,
         kRouter,
         dnsQuery(0x1234, {"printer.example.com"}, true),
         {},
         false,
         false,
         ""},
        // The answer uses the query up.
        {"WAN answer to a known query",
         Interface::Wan,
         true,
         kResolver,
         kRouterWan,
         dnsAnswer(0x1234, "www.example.com", cdnAnswers()),
         {},
         false,
         true,
         ""},
        {"WAN answer to an unknown id",
         Interface::Wan,
         false,
         kResolver,
         kRouterWan,
         dnsAnswer(0x1234, "www.example.com", cdnAnswers()),
         {},
         false,
         false,
         "dns.unmatched-answer"},
        {"answer seen on the LAN",
         Interface::Lan,
         true,
         kRouter,
         kDevice,
         dnsAnswer(0x1234, "www.example.com", cdnAnswers()),
         {},
         true,
         false,
         ""},
        {"WAN answer without records is no query",
         Interface::Wan,
         false,
         kResolver,
         kRouterWan,
         dnsAnswer(0x1234, "nothing.example.com", {}, 3),
         {},
         false,
         false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        if (c.interface == Interface::Wan) {
            router.onWan();
        } else if (c.interface == Interface::Other) {
            router.snoop.IfIndex = 0;
        }
        if (c.queryKnown) {
            router.cache.addorupdateDnsQueryCache(wanQueryKey(), DnsQueryOrigin::Router);
        }
        DropCounters::reset();
        const bool toServer = c.to.Ip == kRouter.Ip || c.to.Ip == kResolver.Ip;
        router.feed(
            udpFrame(c.from, toServer ? 41000 : 53, c.to, toServer ? 53 : 41000, c.message));
        EXPECT_EQ(router.queriedNames(c.from.Mac), c.names);
        if (c.names.empty()) {
            EXPECT_TRUE(router.cache.HostMap.empty());
        }
        EXPECT_EQ(router.cache.inDnsQueryCache(wanQueryKey()), c.queryCached);
        EXPECT_EQ(router.addressCached("www.example.com"), c.addressCached);
        if (!c.addressCached) {
            EXPECT_TRUE(router.cache.CnameCache.Cnames.empty());
            EXPECT_TRUE(router.cache.DnsIpv6Cache.FqdnAddresses.empty());
        }
        if (!c.counter.empty()) {
            EXPECT_EQ(DropCounters::get(c.counter), 1u);
        }
    }
}

TEST_F(PacketSnoopTest, WanQueryThenAnswerFeedsTheCaches) {
    Router router;
    router.onWan();
    router.feed(wanQuery());
    EXPECT_TRUE(router.cache.inDnsQueryCache(wanQueryKey()));
    router.feed(wanAnswer());

    // Whatever the TTL, the caches get 604800, which they raise to their minimum lifetime.
    // The addresses the chain ends in are the question's: the answer vouches for nothing else.
    const time_t expiry = kStart + 14400;
    EXPECT_EQ(router.cache.CnameCache.Cnames.snapshot(),
              (std::map<std::string, std::pair<std::string, time_t>>{
                  {"www.example.com", {"cdn.example.net", expiry}}}));
    EXPECT_EQ(router.cache.DnsIpv4Cache.FqdnAddresses.snapshot(),
              (std::map<std::string, std::map<Tins::IPv4Address, time_t>>{
                  {"www.example.com", {{Tins::IPv4Address("192.0.2.10"), expiry}}}}));
    EXPECT_EQ(router.cache.DnsIpv6Cache.FqdnAddresses.snapshot(),
              (std::map<std::string, std::map<Tins::IPv6Address, time_t>>{
                  {"www.example.com", {{Tins::IPv6Address("2001:db8::10"), expiry}}}}));
    EXPECT_TRUE(router.cache.HostMap.empty());
}

TEST_F(PacketSnoopTest, WanAnswersAreTakenOnlyForTheirOwnQuery) {
    const Endpoint otherServer{kResolver.Mac, "198.51.100.66"};
    const Endpoint otherClient{kRouterWan.Mac, "203.0.113.3"};
    const Bytes answer = dnsAnswer(0x1234, "www.example.com", cdnAnswers());
    struct Case {
        std::string name;
        Bytes frame;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"its own answer", wanAnswer(), true},
        {"the question in other letter case",
         udpFrame(kResolver, 53, kRouterWan, 41000,
                  dnsAnswer(0x1234, "WWW.Example.COM", cdnAnswers())),
         true},
        {"from another server", udpFrame(otherServer, 53, kRouterWan, 41000, answer), false},
        {"with the ports swapped", udpFrame(kResolver, 41000, kRouterWan, 53, answer), false},
        {"to another client port", udpFrame(kResolver, 53, kRouterWan, 41001, answer), false},
        {"to another client", udpFrame(kResolver, 53, otherClient, 41000, answer), false},
        {"with another id",
         udpFrame(kResolver, 53, kRouterWan, 41000,
                  dnsAnswer(0x1235, "www.example.com", cdnAnswers())),
         false},
        {"for another question",
         udpFrame(kResolver, 53, kRouterWan, 41000,
                  dnsAnswer(0x1234, "www.example.org", cdnAnswers())),
         false},
        {"for another type",
         udpFrame(kResolver, 53, kRouterWan, 41000,
                  dnsAnswer(0x1234, "www.example.com", cdnAnswers(), 0, Tins::DNS::AAAA)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.onWan();
        router.feed(wanQuery());
        router.feed(c.frame);
        EXPECT_EQ(router.addressCached("www.example.com"), c.stored);
        EXPECT_EQ(router.cache.CnameCache.Cnames.count("www.example.com"), c.stored ? 1u : 0u);
        EXPECT_EQ(router.cache.DnsIpv6Cache.FqdnAddresses.count("www.example.com"),
                  c.stored ? 1u : 0u);
        // A stray answer leaves the query waiting for its own.
        EXPECT_EQ(router.cache.inDnsQueryCache(wanQueryKey()), !c.stored);
        EXPECT_EQ(DropCounters::get("dns.unmatched-answer"), c.stored ? 0u : 1u);
        DropCounters::reset();
    }
}

// Who sent a query that leaves the WAN decides what its answer may feed: the router's own
// resolver, or a LAN device passing through, routed with its own address or behind NAT with
// the router's, whose copy the LAN capture sees before or after the WAN's.
TEST_F(PacketSnoopTest, AnswersToALanDevicesOwnQueriesAreNotStored) {
    const Endpoint natted{kRouterWan.Mac, kRouterWan.Ip};
    const Bytes query = dnsQuery(0x1234, {"www.example.com"}, true);
    struct Step {
        bool lan;
        Bytes frame;
        uint8_t packetType;
    };
    const Step lanQueryToResolver{true, udpFrame(kDevice, 41000, kResolver, 53, query),
                                  PACKET_HOST};
    const Step lanQueryToRouter{true, udpFrame(kDevice, 41000, kRouter, 53, query), PACKET_HOST};
    const Step natQuery{false, udpFrame(natted, 41000, kResolver, 53, query), PACKET_OUTGOING};
    const Step natAnswer{false, wanAnswer(), PACKET_HOST};
    const Step routedQuery{false, udpFrame(kDevice, 41000, kResolver, 53, query), PACKET_OUTGOING};
    const Step routedAnswer{
        false,
        udpFrame(kResolver, 53, kDevice, 41000, dnsAnswer(0x1234, "www.example.com", cdnAnswers())),
        PACKET_HOST};
    struct Case {
        std::string name;
        std::vector<Step> steps;
        bool trustResolver;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"the router's own query", {natQuery, natAnswer}, false, true},
        {"a LAN query to the router itself beside it",
         {lanQueryToRouter, natQuery, natAnswer},
         false,
         true},
        {"a device's query routed with its own address", {routedQuery, routedAnswer}, false, false},
        {"behind NAT, seen on the LAN first",
         {lanQueryToResolver, natQuery, natAnswer},
         false,
         false},
        {"behind NAT, seen on the LAN after the WAN",
         {natQuery, lanQueryToResolver, natAnswer},
         false,
         false},
        {"behind NAT, to a trusted server", {lanQueryToResolver, natQuery, natAnswer}, true, true},
        {"routed, to a trusted server", {routedQuery, routedAnswer}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropCounters::reset();
        Router router;
        if (c.trustResolver) {
            router.cache.setTrustedDnsServers({kResolver.Ip});
        }
        for (const auto& step : c.steps) {
            router.snoop.IfIndex = step.lan ? router.lan : kWanIndex;
            router.snoop.Parse(step.frame.data(), static_cast<uint32_t>(step.frame.size()), 0,
                               step.packetType);
        }
        EXPECT_EQ(router.addressCached("www.example.com"), c.stored);
        EXPECT_EQ(router.cache.CnameCache.Cnames.count("www.example.com"), c.stored ? 1u : 0u);
        EXPECT_EQ(DropCounters::get("dns.answer-to-device-query"), c.stored ? 0u : 1u);
        EXPECT_EQ(DropCounters::get("dns.unmatched-answer"), 0u);
    }
}

// An answer that may feed an allow-list is checked with conntrack; once conntrack could have
// forgotten the flow (an unanswered UDP flow is tracked 30 seconds), a flow it does not know
// no longer vouches for the router.
TEST_F(PacketSnoopTest, ALateAnswerConntrackCannotVouchForFeedsNothing) {
    struct Case {
        time_t delay;
        bool stored;
    };
    for (const Case c : {Case{HostCache::kDnsQueryLifetime / 3, true},
                         Case{PacketSnoop::kLatestUnverifiedAnswer + 1, false}}) {
        SCOPED_TRACE(c.delay);
        DropCounters::reset();
        Clock::pin(kStart);
        Router router;
        vornel::test::NetworkNamespace empty;  // a conntrack table that tracks nothing
        {
            vornel::test::EnterNamespace inside(empty);
            ASSERT_TRUE(router.snoop.Nat.Open());
        }
        auto profile = std::make_shared<DeviceProfile>(
            nlohmann::json{{"DeviceProfileUuid", "uuid-www"},
                           {"DeviceProfileVersion", 1},
                           {"Identifiers", nlohmann::json::array()},
                           {"AllowedEndpoints", {"www.example.com"}}},
            false);
        router.cache.DeviceProfileMap[profile->Uuid] = profile;
        router.cache.updateDeviceProfileMatchesDnsData();
        router.onWan();
        router.feed(wanQuery());
        Clock::pin(kStart + c.delay);
        router.feed(wanAnswer());
        EXPECT_EQ(router.addressCached("www.example.com"), c.stored);
        EXPECT_EQ(profile->LearntIpv4Addresses.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(DropCounters::get("dns.late-answer-unverified"), c.stored ? 0u : 1u);
        EXPECT_EQ(DropCounters::get("dns.nat-lookup-failed"), 0u);
    }
}

// Answers lost in a burst cost their own queries and nothing after them.
TEST_F(PacketSnoopTest, AfterFiveThousandLostAnswersANewQuerysAnswerIsStored) {
    Router router;
    router.onWan();
    DropCounters::reset();
    for (unsigned i = 0; i < 5000; ++i) {
        router.feed(udpFrame(kRouterWan, 41000, kResolver, 53,
                             dnsQuery(static_cast<uint16_t>(0x2000 + i),
                                      {"lost" + std::to_string(i) + ".example.com"}, true)));
    }
    EXPECT_EQ(router.cache.DnsQueryCache.size(), HostCache::kMaxDnsQueries);
    EXPECT_EQ(DropCounters::get("dns.queries-evicted"), 5000u - HostCache::kMaxDnsQueries);
    router.feed(wanQuery());
    router.feed(wanAnswer());
    EXPECT_TRUE(router.addressCached("www.example.com"));
    EXPECT_EQ(DropCounters::get("dns.unmatched-answer"), 0u);
}

TEST_F(PacketSnoopTest, TheTableOfForwardedQueriesIsBounded) {
    Router router;
    DropCounters::reset();
    for (unsigned i = 0; i <= HostCache::kMaxForwardedQueries; ++i) {
        router.feed(udpFrame(kDevice, 41000, kResolver, 53,
                             dnsQuery(static_cast<uint16_t>(i), {"www.example.com"}, true)));
    }
    EXPECT_LE(router.cache.ForwardedQueries.size(), HostCache::kMaxForwardedQueries);
    EXPECT_EQ(DropCounters::get("dns.forwarded-evicted"), HostCache::kMaxForwardedQueries / 16);
    // The newest is kept, and queries to the router itself are not remembered at all.
    DnsQueryKey newest = wanQueryKey();
    newest.Id = static_cast<uint16_t>(HostCache::kMaxForwardedQueries);
    EXPECT_TRUE(router.cache.isForwardedQuery(newest));
    const size_t held = router.cache.ForwardedQueries.size();
    router.feed(udpFrame(kDevice, 41000, kRouter, 53, dnsQuery(0x7777, {"www.example.com"}, true)));
    EXPECT_EQ(router.cache.ForwardedQueries.size(), held);
}

TEST_F(PacketSnoopTest, SecondAnswerForAnAnsweredQueryIsIgnored) {
    Router router;
    router.onWan();
    router.feed(wanQuery());
    router.feed(udpFrame(kResolver, 53, kRouterWan, 41000,
                         dnsAnswer(0x1234, "www.example.com",
                                   {Tins::DNS::resource("www.example.com", "192.0.2.10",
                                                        Tins::DNS::A, Tins::DNS::INTERNET, 300)})));
    // Same id, ports and question as the first answer, with only the address changed. The first
    // answer has used the query up, so nothing is waiting for this one and the cached address must
    // stay 192.0.2.10.
    router.feed(udpFrame(kResolver, 53, kRouterWan, 41000,
                         dnsAnswer(0x1234, "www.example.com",
                                   {Tins::DNS::resource("www.example.com", "203.0.113.66",
                                                        Tins::DNS::A, Tins::DNS::INTERNET, 300)})));
    EXPECT_EQ(router.cache.DnsIpv4Cache.FqdnAddresses.snapshot(),
              (std::map<std::string, std::map<Tins::IPv4Address, time_t>>{
                  {"www.example.com", {{Tins::IPv4Address("192.0.2.10"), kStart + 14400}}}}));
    EXPECT_EQ(DropCounters::get("dns.unmatched-answer"), 1u);
}

TEST_F(PacketSnoopTest, KeepsOnlyTheRecordsTheQuestionLeadsTo) {
    using Resource = Tins::DNS::resource;
    const auto a = [](const std::string& owner, const std::string& address) {
        return Resource(owner, address, Tins::DNS::A, Tins::DNS::INTERNET, 300);
    };
    const auto cname = [](const std::string& owner, const std::string& target) {
        return Resource(owner, target, Tins::DNS::CNAME, Tins::DNS::INTERNET, 300);
    };
    std::vector<Resource> longChain;
    for (int i = 0; i < 10; ++i) {
        longChain.push_back(cname("a" + std::to_string(i) + ".example.com",
                                  "a" + std::to_string(i + 1) + ".example.com"));
    }
    longChain.push_back(a("a8.example.com", "192.0.2.8"));
    longChain.push_back(a("a10.example.com", "192.0.2.100"));
    struct Case {
        std::string name;
        std::string question;
        std::vector<Resource> records;
        std::set<std::string> addressed;  ///< the IPv4 addresses the question gets
        std::string alias;                ///< the question's CNAME; "" for none
        uint64_t unrelated;
    };
    const std::vector<Case> cases = {
        {"an allowed name slipped in beside the answer",
         "www.example.com",
         {a("www.example.com", "192.0.2.10"), a("cloud.vistacam.example", "203.0.113.66")},
         {"192.0.2.10"},
         "",
         1},
        {"a chain, and a chain of its own beside it",
         "www.example.com",
         {cname("WWW.example.com", "cdn.example.net"), a("cdn.Example.net", "192.0.2.10"),
          cname("other.example", "evil.example"), a("evil.example", "203.0.113.66")},
         {"192.0.2.10"},
         "cdn.example.net",
         2},
        // Resolvers need not put a chain in order.
        {"records out of chain order",
         "www.example.com",
         {a("cdn.example.net", "192.0.2.10"), cname("cdn.example.net", "edge.example.net"),
          a("edge.example.net", "192.0.2.11"), cname("www.example.com", "cdn.example.net")},
         {"192.0.2.10", "192.0.2.11"},
         "cdn.example.net",
         0},
        {"at most eight CNAME steps",
         "a0.example.com",
         longChain,
         {"192.0.2.8"},
         "a1.example.com",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropCounters::reset();
        Router router;
        router.onWan();
        router.feed(
            udpFrame(kRouterWan, 41000, kResolver, 53, dnsQuery(0x1234, {c.question}, true)));
        router.feed(
            udpFrame(kResolver, 53, kRouterWan, 41000, dnsAnswer(0x1234, c.question, c.records)));
        // Nothing but the question has records.
        std::set<std::string> addressed;
        for (const auto& [name, addresses] : router.cache.DnsIpv4Cache.FqdnAddresses.snapshot()) {
            EXPECT_EQ(name, c.question);
            for (const auto& [address, expiry] : addresses) {
                addressed.insert(address.to_string());
            }
        }
        EXPECT_EQ(addressed, c.addressed);
        const auto aliases = router.cache.CnameCache.Cnames.snapshot();
        EXPECT_EQ(aliases.size(), c.alias.empty() ? 0u : 1u);
        if (!c.alias.empty() && !aliases.empty()) {
            EXPECT_EQ(aliases.begin()->first, c.question);
            EXPECT_EQ(aliases.begin()->second.first, c.alias);
        }
        EXPECT_EQ(DropCounters::get("dns.unrelated-record"), c.unrelated);
    }
}

TEST_F(PacketSnoopTest, WarnsAboutDnsPayloadShorterThanItsHeader) {
    // Over IPv4 such a datagram is already too short for the IP checks; over IPv6 it is not.
    Router router;
    router.snoop.Debug = true;
    LogCapture capture;
    // 8 + 11 = 19 octets satisfy the 8-octet minimum for UDP over IPv6, so the datagram reaches
    // the DNS parser, where it is one octet short of the 12-octet header.
    router.feed(udpFrame(kDevice6, 40000, kRouter6, 53, Bytes(11, 0)));
    const std::string log = capture.text();
    EXPECT_NE(log.find("PacketSnoop: Received DNS packet smaller than 12 bytes"), std::string::npos)
        << log;
    EXPECT_EQ(DropCounters::get("dns.short-header"), 1u);
    EXPECT_FALSE(router.recordedAnything());
}

// Follows a query over TCP from the SYN to the recorded name, including a message split inside its
// DNS header and a segment whose checksum covers an odd number of octets.
TEST_F(PacketSnoopTest, TcpQueryAfterSynIsRecorded) {
    struct Case {
        std::string name;
        Endpoint client;
        Endpoint server;
        std::string fqdn;
        bool withOpt;
        size_t firstSegment;  ///< octets of the stream in the first data segment; 0 for all
        bool oddSegment;      ///< the first data segment has an odd length
    };
    const std::vector<Case> cases = {
        {"IPv4", kDevice, kRouter, "a.example.com", true, 0, false},
        // Without OPT record the message ends in the class octets 00 01: the octet summed
        // as if padded is not zero.
        {"IPv4, odd-length segment", kDevice, kRouter, "a.example.com", false, 0, true},
        {"IPv6", kDevice6, kRouter6, "a.example.com", true, 0, false},
        {"IPv6, message over two segments", kDevice6, kRouter6, "a.example.com", true, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        const Bytes stream = lengthPrefixed({dnsQuery(7, {c.fqdn}, c.withOpt)});
        const size_t first = c.firstSegment != 0 ? c.firstSegment : stream.size();
        // Confirms that the row tests the parity it claims. For a.example.com without OPT the
        // message has 12 + 15 + 4 = 31 octets and its prefix 2, so 33 octets follow the 20-octet
        // TCP header and 53 are summed.
        ASSERT_EQ((20 + first) % 2 == 1, c.oddSegment);
        if (c.oddSegment) {
            // A zero here would hide a mistake: leaving the last octet out of the sum or adding it
            // to the wrong half of the word would give the same checksum.
            ASSERT_NE(stream[first - 1], 0);
        }

        router.feed(tcpFrame(c.client, 40000, c.server, 53, 1000, Tins::TCP::SYN, {}));
        EXPECT_EQ(c.client.ipv6() ? router.snoop.streamCountV6() : router.snoop.streamCountV4(),
                  1u);
        router.feed(tcpFrame(c.client, 40000, c.server, 53, 1001, Tins::TCP::PSH | Tins::TCP::ACK,
                             Bytes(stream.begin(), stream.begin() + static_cast<long>(first))));
        if (first < stream.size()) {
            // Twelve octets are the 2-octet length and 10 octets of the DNS header, so nothing may
            // be recorded yet.
            EXPECT_TRUE(router.queriedNames(c.client.Mac).empty());
            // Continues right after the first segment: with 12 octets sent, the sequence number is
            // 1001 + 12 = 1013.
            router.feed(tcpFrame(c.client, 40000, c.server, 53, static_cast<uint32_t>(1001 + first),
                                 Tins::TCP::PSH | Tins::TCP::ACK,
                                 Bytes(stream.begin() + static_cast<long>(first), stream.end())));
        }
        EXPECT_EQ(router.queriedNames(c.client.Mac), std::set<std::string>{c.fqdn});
    }
}

// A FIN or RST drops the stream at once but leaves its empty place in the table until the next
// prune. Without a stream it must not add an entry.
TEST_F(PacketSnoopTest, FinOrRstClearsTheStreamAndCreatesNone) {
    struct Case {
        std::string name;
        uint16_t flags;
        bool streamBefore;
    };
    const std::vector<Case> cases = {
        {"FIN on a stream", Tins::TCP::FIN | Tins::TCP::ACK, true},
        {"RST on a stream", Tins::TCP::RST, true},
        {"FIN without a stream", Tins::TCP::FIN | Tins::TCP::ACK, false},
        {"RST without a stream", Tins::TCP::RST, false},
    };
    const Tins::IPv4Address client(kDevice.Ip);
    const Tins::IPv4Address server(kRouter.Ip);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        if (c.streamBefore) {
            router.feed(syn4());
            // Makes sure that the SYN did create the stream; otherwise the check after the FIN or
            // RST would pass without testing anything.
            ASSERT_TRUE(router.snoop.getTcpSnoopInstance(client, 40000, server, 53));
        }
        router.feed(tcpFrame(kDevice, 40000, kRouter, 53, 1001, c.flags, {}));
        EXPECT_FALSE(router.snoop.getTcpSnoopInstance(client, 40000, server, 53));
        EXPECT_EQ(router.snoop.streamCountV4(), c.streamBefore ? 1u : 0u);  // until the prune
        // The clock has not moved, so nothing has expired; the entry goes because its stream was
        // cleared.
        router.snoop.pruneTcpSnoopInstances(false);
        EXPECT_EQ(router.snoop.streamCountV4(), 0u);
        // The table is a map of nested maps, and the prune has to remove the levels that became
        // empty as well as the entries in them.
        EXPECT_TRUE(router.snoop.TcpSnoopsV4.empty());
    }
}

// Several length-prefixed messages may share a segment, and each must be handed out as soon as it
// is complete.
TEST_F(PacketSnoopTest, PipelinedTcpQueriesAreAllRecorded) {
    const Bytes one = dnsQuery(1, {"one.example.com"}, true);
    const Bytes stream = lengthPrefixed({one, dnsQuery(2, {"two.example.com"}, true)});
    struct Case {
        std::string name;
        size_t firstSegment;  ///< octets of the stream in the first segment
    };
    // The second row ends the first segment 5 octets into the second message, after both length
    // prefixes and the whole first message.
    const std::vector<Case> cases = {
        {"both in one segment", stream.size()},
        {"the second ends in the next segment", 2 + one.size() + 2 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.feed(syn4());
        router.feed(
            tcpFrame(kDevice, 40000, kRouter, 53, 1001, Tins::TCP::PSH | Tins::TCP::ACK,
                     Bytes(stream.begin(), stream.begin() + static_cast<long>(c.firstSegment))));
        if (c.firstSegment < stream.size()) {
            // The complete first message is recorded without waiting for the rest of the second.
            EXPECT_EQ(router.queriedNames(kDevice.Mac), std::set<std::string>{"one.example.com"});
            // Resumes the stream in the middle of the second message, at the octet after the last
            // one sent.
            router.feed(
                tcpFrame(kDevice, 40000, kRouter, 53, static_cast<uint32_t>(1001 + c.firstSegment),
                         Tins::TCP::PSH | Tins::TCP::ACK,
                         Bytes(stream.begin() + static_cast<long>(c.firstSegment), stream.end())));
        }
        EXPECT_EQ(router.queriedNames(kDevice.Mac),
                  (std::set<std::string>{"one.example.com", "two.example.com"}));
    }
}

TEST_F(PacketSnoopTest, PrunesStreams120SecondsAfterTheLastSegmentThatStoredOctets) {
    Router router;
    router.feed(syn4());
    router.feed(syn6());
    Clock::pin(kStart + 100);
    // A segment without payload stores nothing and leaves the IPv4 stream's expiry alone; the
    // IPv6 stream's query is stored (and handed out), which keeps it alive.
    router.feed(tcpFrame(kDevice, 40000, kRouter, 53, 1001, Tins::TCP::ACK, {}));
    router.feed(tcpQuery(kDevice6, kRouter6));
    ASSERT_EQ(router.queriedNames(kDevice6.Mac), std::set<std::string>{"printer.example.com"});

    // The limit itself still counts as alive: a stream opened at kStart survives the prune at 120
    // seconds and goes at 121.
    Clock::pin(kStart + 120);
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 0u);
    Clock::pin(kStart + 121);
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 1u);
    EXPECT_EQ(router.snoop.streamCountV4(), 0u);
    EXPECT_EQ(router.snoop.streamCountV6(), 1u);

    // The IPv6 stream stored its query at 100 seconds, so its time runs from there: it is kept at
    // 220 and removed at 221.
    Clock::pin(kStart + 220);
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 0u);
    Clock::pin(kStart + 221);
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 1u);
    EXPECT_EQ(router.snoop.streamCountV6(), 0u);
    EXPECT_TRUE(router.snoop.TcpSnoopsV4.empty());
    EXPECT_TRUE(router.snoop.TcpSnoopsV6.empty());
}

/// The n-th made-up LAN device, 192.168.50.100 + n.
Endpoint lanDevice(unsigned n) {
    // Room for 17 characters of MAC text and the terminating NUL.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:10:%02x", n & 0xff);
    return {mac, "192.168.50." + std::to_string(100 + n)};
}

// Goes to the same server and port for each caller, so the streams of one client differ only in
// their source port.
Bytes synFrom(const Endpoint& client, uint16_t port) {
    return tcpFrame(client, port, kRouter, 53, 1000, Tins::TCP::SYN, {});
}

TEST_F(PacketSnoopTest, StreamTableHoldsAtMost1024StreamsAnd128PerClient) {
    LogCapture log;
    Router router;
    // The counts below are worked out from these two limits, so a changed default should fail here
    // first.
    ASSERT_EQ(router.snoop.MaxStreams, 1024u);
    ASSERT_EQ(router.snoop.maxStreamsPerClient(), 128u);
    // One client gets 128 streams, and no more.
    for (uint16_t i = 0; i < 200; ++i) {
        // Of 200 attempts 128 are accepted and 72 refused, which is the count expected from the
        // drop counter below.
        router.feed(synFrom(lanDevice(0), static_cast<uint16_t>(10000 + i)));
    }
    EXPECT_EQ(router.snoop.streamCountV4(), 128u);
    EXPECT_EQ(router.snoop.clientStreamCount(Tins::IPv4Address(lanDevice(0).Ip)), 128u);
    EXPECT_EQ(DropCounters::get("tcp.client-stream-share-full"), 72u);

    // Eight clients fill the table.
    for (unsigned client = 1; client < 8; ++client) {
        // Seven further clients with 128 streams each add 896 to the 128 already held and bring
        // the table to exactly 1024.
        for (uint16_t i = 0; i < 128; ++i) {
            router.feed(synFrom(lanDevice(client), static_cast<uint16_t>(10000 + i)));
        }
    }
    EXPECT_EQ(router.snoop.streamCountV4(), 1024u);

    // A ninth client's streams still get in, over several seconds: the full table evicts a
    // batch (a sixteenth) of the streams that expire first, once, and counts them.
    const Tins::IPv4Address ninth(lanDevice(8).Ip);
    const Tins::IPv4Address server(kRouter.Ip);
    for (uint16_t i = 0; i < 50; ++i) {
        // Integer division moves the clock on by one second after ten SYNs, so the 50 SYNs are
        // spread over seconds 0 to 4.
        Clock::pin(kStart + i / 10);
        router.feed(synFrom(lanDevice(8), static_cast<uint16_t>(20000 + i)));
    }
    EXPECT_TRUE(router.snoop.getTcpSnoopInstance(ninth, 20000, server, 53));
    // The first SYN finds the table full and evicts 1024 / 16 = 64 streams. That leaves room for
    // all 50 new ones, so no second batch goes, and 1010 streams remain.
    EXPECT_EQ(router.snoop.streamCountV4(), 1024u - 64u + 50u);
    EXPECT_EQ(DropCounters::get("tcp.streams-evicted"), 64u);
    EXPECT_EQ(router.snoop.clientStreamCount(ninth), 50u);
    // The evicted were the oldest: the first client's, which came first in the table.
    EXPECT_EQ(router.snoop.clientStreamCount(Tins::IPv4Address(lanDevice(0).Ip)), 128u - 64u);

    // The IPv6 table has a limit of its own.
    router.feed(syn6());
    EXPECT_EQ(router.snoop.streamCountV6(), 1u);

    // Once the held streams have expired, the prune removes them all.
    Clock::pin(kStart + 125);
    // The last streams were opened at 4 seconds and are the last to expire, at 4 + 121 = 125. The
    // sum is 1010 IPv4 streams and the single IPv6 one.
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 1024u - 64u + 50u + 1u);
    EXPECT_EQ(router.snoop.streamCountV4(), 0u);
    // The count per client has to go down with the prune; a stale count would keep refusing a
    // client whose streams are long gone.
    EXPECT_EQ(router.snoop.clientStreamCount(ninth), 0u);
    EXPECT_EQ(log.text().find("PacketSnoop"), std::string::npos);  // counted, never logged
}

TEST_F(PacketSnoopTest, AFullStreamTableEvictsByTheExpiryEachStreamHasNow) {
    // Sixteen streams, a batch of one; client n's stream came at kStart + n and expires 120
    // seconds later, unless a segment renewed it.
    Router router;
    router.snoop.MaxStreams = 16;
    const Tins::IPv4Address server(kRouter.Ip);
    const auto held = [&](unsigned n) {
        return router.snoop.getTcpSnoopInstance(Tins::IPv4Address(lanDevice(n).Ip), 40000, server,
                                                53) != nullptr;
    };
    for (unsigned n = 0; n < 16; ++n) {
        Clock::pin(kStart + n);
        router.feed(synFrom(lanDevice(n), 40000));
    }
    ASSERT_EQ(router.snoop.streamCountV4(), 16u);

    // A segment that stores octets renews the first stream: the second goes for a new one.
    Clock::pin(kStart + 20);
    router.feed(tcpFrame(lanDevice(0), 40000, kRouter, 53, 1001, Tins::TCP::PSH | Tins::TCP::ACK,
                         Bytes{0, 50, 1, 2, 3}));
    router.feed(synFrom(lanDevice(16), 40000));
    EXPECT_EQ(DropCounters::get("tcp.streams-evicted"), 1u);
    EXPECT_TRUE(held(0));
    EXPECT_FALSE(held(1));

    // A stream cleared by its FIN in the second of the last search for expired ones goes
    // first, though younger than the rest.
    router.feed(
        tcpFrame(lanDevice(9), 40000, kRouter, 53, 1001, Tins::TCP::FIN | Tins::TCP::ACK, {}));
    router.feed(synFrom(lanDevice(17), 40000));
    EXPECT_EQ(DropCounters::get("tcp.streams-evicted"), 2u);
    EXPECT_TRUE(held(2));
    EXPECT_EQ(router.snoop.streamCountV4(), 16u);

    // The prune takes the three that expired; the table fills again, and the next new stream
    // evicts the one that expires first of those left.
    Clock::pin(kStart + 125);
    EXPECT_EQ(router.snoop.pruneTcpSnoopInstances(false), 3u);
    for (unsigned n = 18; n <= 21; ++n) {
        router.feed(synFrom(lanDevice(n), 40000));
    }
    EXPECT_EQ(DropCounters::get("tcp.streams-evicted"), 3u);
    EXPECT_EQ(router.snoop.streamCountV4(), 16u);
    // The cleared slot went with its table levels.
    EXPECT_EQ(router.snoop.TcpSnoopsV4.count(Tins::IPv4Address(lanDevice(9).Ip)), 0u);
    for (unsigned n = 0; n <= 21; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(held(n), n == 0 || (n > 5 && n != 9));
    }
}

TEST_F(PacketSnoopTest, OneClientWithGappedStreamsCannotBlindAnother) {
    // The attacker opens 2,000 streams and fills each with octets behind a gap, which can
    // never be handed out, and keeps sending; on its own it would hold the whole table and
    // far more than the whole byte budget (128 streams of 60,000 octets). Another device's
    // query over TCP is still reassembled and recorded, from the LAN over IPv4 and IPv6.
    Router router;
    const Endpoint attacker = lanDevice(1);
    // 1400 octets keep a segment within an ordinary Ethernet frame.
    const Bytes filler(1400, 0x5a);
    for (uint16_t i = 0; i < 2000; ++i) {
        const auto port = static_cast<uint16_t>(10000 + i);
        router.feed(synFrom(attacker, port));
        if (i >= router.snoop.maxStreamsPerClient()) {
            continue;  // refused: its segments go nowhere
        }
        // The data starts 100 octets into the stream, and the octets 1001 to 1100 are not sent, so
        // nothing behind them can be handed out. The loop sends 43 segments or 60,200 octets for
        // each accepted stream.
        for (uint32_t offset = 100; offset < 60000; offset += 1400) {
            router.feed(
                tcpFrame(attacker, port, kRouter, 53, 1001 + offset, Tins::TCP::ACK, filler));
        }
    }
    const TcpReassemblyBudget& budget = *router.snoop.Budget;
    EXPECT_EQ(router.snoop.streamCountV4(), 128u);
    EXPECT_LE(budget.Used, budget.ShareLimit);
    // Refused only when the next buffer growth (at most a whole segment) would not fit.
    EXPECT_GT(budget.Used, budget.ShareLimit - 65535 - TcpSnoop::kSegmentCost);
    // Proves that the byte limit was reached and the test did not pass merely because too little
    // was sent.
    EXPECT_GT(DropCounters::get("tcp.reassembly-budget-spent"), 0u);
    EXPECT_EQ(DropCounters::get("tcp.client-stream-share-full"), 2000u - 128u);

    // A second client must still find room, because the first one is held to ShareLimit and to its
    // own number of streams.
    const Endpoint victim = lanDevice(2);
    router.feed(synFrom(victim, 40000));
    router.feed(tcpQuery(victim, kRouter));
    EXPECT_EQ(router.queriedNames(victim.Mac), std::set<std::string>{"printer.example.com"});
    router.feed(syn6());
    router.feed(tcpQuery(kDevice6, kRouter6));
    EXPECT_EQ(router.queriedNames(kDevice6.Mac), std::set<std::string>{"printer.example.com"});

    // The budget holds exactly what the streams hold, through FINs and prunes.
    const auto held = [&] {
        // Adds up the charges independently of the budget's own total by walking the table: source
        // address, source port, destination address, destination port. It covers the IPv4 table
        // only.
        uint64_t sum = 0;
        for (const auto& [source, bySourcePort] : router.snoop.TcpSnoopsV4) {
            for (const auto& [sourcePort, byDestination] : bySourcePort) {
                for (const auto& [destination, ports] : byDestination) {
                    for (const auto& [port, stream] : ports) {
                        // An entry cleared by a FIN or RST holds a null pointer until the prune
                        // and counts as zero.
                        sum += stream ? stream->ChargedBytes : 0;
                    }
                }
            }
        }
        return sum;
    };
    // Equal although the sum leaves out IPv6: the IPv6 stream has handed out its query and holds
    // no charge any more.
    EXPECT_EQ(budget.Used, held());
    const Tins::IPv4Address attackerAddress(attacker.Ip);
    // This shared pointer keeps the stream alive after the table lets go of it, which makes
    // visible when its charge is returned.
    auto first =
        router.snoop.getTcpSnoopInstance(attackerAddress, 10000, Tins::IPv4Address(kRouter.Ip), 53);
    ASSERT_TRUE(first);
    const uint64_t firstCharge = first->ChargedBytes;
    EXPECT_GT(firstCharge, 50000u);
    for (uint16_t i = 0; i < 64; ++i) {
        // The sequence number lies beyond everything sent, and the gap is still open, yet the FIN
        // has to clear the stream.
        router.feed(tcpFrame(attacker, static_cast<uint16_t>(10000 + i), kRouter, 53, 70000,
                             Tins::TCP::FIN | Tins::TCP::ACK, {}));
    }
    EXPECT_EQ(first.use_count(), 1) << "the FIN left the stream in the table";
    // Only the first nine or so streams held octets; of them only the first, which the
    // test's own reference keeps alive, still has its charge.
    EXPECT_EQ(budget.Used, firstCharge);
    // Destroys the stream, and with it goes the last charge: the budget is given back when the
    // stream dies, not when its table entry is pruned.
    first.reset();
    EXPECT_EQ(budget.Used, held());
    EXPECT_EQ(budget.Used, 0u);
    // 128 less the 64 closed streams: a FIN frees the client's share at once, even though the
    // entries stay in the table until the prune.
    EXPECT_EQ(router.snoop.clientStreamCount(attackerAddress), 64u);
    router.snoop.pruneTcpSnoopInstances(false);
    EXPECT_EQ(budget.Used, held());
    // The clock is still at the start, so only the cleared entries went. What remains are 64
    // streams of the first client and one of the second.
    EXPECT_EQ(router.snoop.streamCountV4(), 64u + 1u);
    // With true the streams that have not expired are removed too, and the budget and the client's
    // count must both return to zero.
    router.snoop.pruneTcpSnoopInstances(true);
    EXPECT_EQ(budget.Used, 0u);
    EXPECT_EQ(router.snoop.clientStreamCount(attackerAddress), 0u);
}

TEST_F(PacketSnoopTest, DhcpDiscoverWithoutHostName) {
    Router router;
    router.feed(dhcpClientFrame({.Type = Tins::DHCP::DISCOVER, .Vendor = "android-dhcp-13"}));
    const auto host = router.host(kPhoneMac);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Ipv4Address, "0.0.0.0");
    EXPECT_EQ(host->Dhcp.DhcpHostname, "");
    EXPECT_EQ(host->Dhcp.DhcpVendor, "android-dhcp-13");
    EXPECT_EQ(router.cache.HostMap.size(), 1u);
}

TEST_F(PacketSnoopTest, DhcpAckIsFiledUnderChaddr) {
    Router router;
    router.cache.LocalIpAddresses.insert(kRouter.Ip);
    router.cache.LanIpv4Subnets.push_back(
        {0xC0A83200, 0xFFFFFF00, static_cast<unsigned>(router.lan)});
    // The server's reply leaves the router: its Ethernet source is the router, the lease is for
    // the phone.
    const Bytes ack = udpFrame(
        kRouter, 67, kPhoneLeased, 68,
        dhcpMessage({.Type = Tins::DHCP::ACK, .Yiaddr = "192.168.50.23", .Hostname = "phone"}));
    // Calls Parse() directly because feed() marks only frames from the WAN address as outgoing,
    // and this one comes from the router's LAN address.
    router.snoop.Parse(ack.data(), static_cast<uint32_t>(ack.size()), 0, PACKET_OUTGOING);
    const auto host = router.host(kPhoneMac);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Dhcp.IpAddress, "192.168.50.23");
    EXPECT_EQ(host->Dhcp.DhcpHostname, "phone");
    EXPECT_EQ(router.cache.IpMacMap.at("192.168.50.23"), MacAddress(kPhoneMac).get());
    // One host only: the router, whose MAC is the Ethernet source, must not get an entry from its
    // own reply.
    EXPECT_EQ(router.cache.HostMap.size(), 1u);

    // The same ACK arriving from the LAN is a device's forgery and records nothing.
    Router forged;
    // Gets the same local address and subnet as the first router, so the packet type is the only
    // difference between the two runs.
    forged.cache.LocalIpAddresses.insert(kRouter.Ip);
    forged.cache.LanIpv4Subnets.push_back(
        {0xC0A83200, 0xFFFFFF00, static_cast<unsigned>(forged.lan)});
    forged.snoop.Parse(ack.data(), static_cast<uint32_t>(ack.size()), 0, PACKET_HOST);
    EXPECT_TRUE(forged.cache.HostMap.empty());
    EXPECT_TRUE(forged.cache.IpMacMap.empty());
}

TEST_F(PacketSnoopTest, ReportsOnlyDiscoverRequestAckAndInform) {
    struct Case {
        std::string name;
        std::optional<uint8_t> type;
        bool reported;
    };
    // All rows are sent from the client's side, so types 1, 3 and 8 are reported and an ACK is
    // not. Values outside the known types and a message without option 53 must be ignored, not
    // taken for one of the reported types.
    const std::vector<Case> cases = {
        {"DISCOVER", 1, true},
        {"OFFER", 2, false},
        {"REQUEST", 3, true},
        {"DECLINE", 4, false},
        {"ACK, sent by a client: not the server's", 5, false},
        {"NAK", 6, false},
        {"RELEASE", 7, false},
        {"INFORM", 8, true},
        {"type 9", 9, false},
        {"type 0", 0, false},
        {"BOOTP without option 53", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.feed(dhcpClientFrame({.Type = c.type, .Hostname = "phone"}));
        EXPECT_EQ(router.host(kPhoneMac) != nullptr, c.reported);
        // Also excludes a host filed under some other address.
        EXPECT_EQ(router.cache.HostMap.size(), c.reported ? 1u : 0u);
    }
}

TEST_F(PacketSnoopTest, PassesTheVendorClassWhole) {
    // The last string is built with an explicit length of 11, because a plain literal would end at
    // the NUL after "udhcp".
    const std::vector<std::string> vendors = {
        "MSFT 5.0",
        "android-dhcp-13-abcd",
        std::string("udhcp\0 1.36", 11),
    };
    for (const auto& vendor : vendors) {
        // The three lengths 8, 20 and 11 differ, so the trace identifies the vendor without
        // printing the NUL.
        SCOPED_TRACE(vendor.size());
        Router router;
        router.feed(dhcpClientFrame({.Type = Tins::DHCP::REQUEST, .Vendor = vendor}));
        const auto host = router.host(kPhoneMac);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->Dhcp.DhcpVendor, vendor);
    }
}

TEST_F(PacketSnoopTest, DropsMalformedDhcp) {
    const Bytes good = dhcpMessage({.Type = Tins::DHCP::REQUEST, .Hostname = "phone"});
    struct Case {
        std::string name;
        Bytes payload;
    };
    // The fixed BOOTP part has 236 octets and the 4-octet magic cookie follows it. The first row
    // stops at 200, inside the fixed part; the second changes the first octet of the cookie and
    // keeps the rest.
    const std::vector<Case> cases = {
        {"shorter than the BOOTP header", Bytes(good.begin(), good.begin() + 200)},
        {"without the magic cookie", changed(good, [](Bytes& m) { m[236] = 0; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.feed(udpFrame(kPhoneUnconfigured, 68, kBroadcast, 67, c.payload));
        EXPECT_FALSE(router.recordedAnything());
    }
}

}  // namespace

namespace {

// libtins follows a compression pointer that points at itself for ever: such messages must be
// dropped before libtins reads their records (a hang here ends the test by its time-out).
TEST_F(PacketSnoopTest, DropsDnsMessagesWhoseNamesLoop) {
    // Id 0x1234, no flags, so a query, and one question. The header has 12 octets, which puts the
    // question's name at offset 0x0C.
    const Bytes header = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        std::string name;
        Bytes question;
    };
    // C0 0C is a pointer to offset 12: in the first row the pointer itself, in the second the
    // label before it, which would repeat without end. C0 20 points to offset 32, past the end of
    // an 18-octet message.
    const std::vector<Case> cases = {
        {"pointer to itself", {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}},
        {"label then pointer back to it", {0x01, 'a', 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}},
        {"pointer forward", {0xC0, 0x20, 0x00, 0x01, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        Bytes message = header;
        message.insert(message.end(), c.question.begin(), c.question.end());
        // Even the shortest message gives 8 + 18 = 26 octets of IP payload, above the minimum of
        // 20, so it is the DNS check and not the IP check that has to stop it.
        router.feed(udpFrame(kDevice, 40000, kRouter, 53, message));
        EXPECT_FALSE(router.recordedAnything());
    }
}

}  // namespace
