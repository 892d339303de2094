// The two conntrack parsers as plain functions: lines of /proc/net/nf_conntrack, and netlink
// events as this kernel sends them, captured from a namespace of the test's own.
#include "sources/ConntrackFlow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;

namespace {

// Builds the expected side of a comparison from text. It calls inet_pton rather than the code
// under test, so a parsing error there cannot cancel itself out here. The check is an EXPECT
// because gtest's ASSERT macros return without a value and so do not fit a function that returns
// one; a mistyped address marks the test failed and the address is still returned.
FlowAddress addressOf(const std::string& text) {
    FlowAddress address;
    address.Family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(address.Family, text.c_str(), address.Octets.data()), 1) << text;
    return address;
}

// Takes each address next to its port, the way a test case reads best. The flow itself holds both
// addresses first and both ports last, so the braces below reorder them; a change to the order of
// the flow's fields must be repeated here.
ConntrackFlow flowOf(uint8_t protocol, uint32_t timeout, const std::string& source,
                     uint16_t sourcePort, const std::string& destination,
                     uint16_t destinationPort) {
    return {protocol,   timeout,        addressOf(source), addressOf(destination),
            sourcePort, destinationPort};
}

// Runs a table of lines through parseConntrackLine. The drop names tell two kinds of failure
// apart: a line whose shape does not fit is "not-matched", while one that fits but holds a value
// out of range is "bad-number" or "bad-address". So sport=-1 is not matched, yet sport=65536 is a
// bad number.
TEST(ConntrackLineTest, LinesOfTheTableAndHostileOnes) {
    struct Case {
        std::string name;
        std::string line;
        std::optional<ConntrackFlow> flow;  ///< empty: dropped as drop
        std::string drop;
    };
    // The reply half of an entry, with addresses and ports swapped. The expected flow has source
    // port 51000, not 443, so a parser that let the second src= or sport= overwrite the first
    // would fail the case that uses this.
    const std::string tail =
        " [UNREPLIED] src=93.184.216.34 dst=192.168.1.10 sport=443 "
        "dport=51000 [ASSURED] mark=0 zone=0 use=2";
    // Limits come in pairs on either side of the edge: protocol 255 is read and 256 dropped,
    // time-out 4294967295 is read and 4294967296 dropped, port 65535 is read and 65536 dropped.
    // Destination port 0 counts as a valid number.
    const std::vector<Case> cases = {
        // As this kernel writes them (taken from a namespace of a test run).
        {"TCP with a state",
         "ipv4     2 tcp      6 431998 ESTABLISHED src=192.168.1.10 dst=93.184.216.34 "
         "sport=51000 dport=443" +
             tail,
         flowOf(6, 431998, "192.168.1.10", 51000, "93.184.216.34", 443), ""},
        {"UDP without a state",
         "ipv4     2 udp      17 28 src=192.168.1.10 dst=203.0.113.53 sport=40000 dport=53 "
         "[UNREPLIED] src=203.0.113.53 dst=192.168.1.10 sport=53 dport=40000 mark=0 zone=0 use=2",
         flowOf(17, 28, "192.168.1.10", 40000, "203.0.113.53", 53), ""},
        {"IPv6 written in full",
         "ipv6     10 tcp      6 431998 ESTABLISHED src=2001:0db8:0050:0000:0000:0000:0000:0010 "
         "dst=2001:0db8:0000:0000:0000:0000:0000:0080 sport=51001 dport=443 [UNREPLIED] "
         "src=2001:0db8:0000:0000:0000:0000:0000:0080 dst=2001:0db8:0050:0000:0000:0000:0000:0010 "
         "sport=443 dport=51001 mark=0 zone=0 use=2",
         flowOf(6, 431998, "2001:db8:50::10", 51001, "2001:db8::80", 443), ""},
        {"keys and names in upper case",
         "IPV4 2 TCP 6 10 ESTABLISHED SRC=192.168.1.10 DST=93.184.216.34 SPORT=1 DPORT=2",
         flowOf(6, 10, "192.168.1.10", 1, "93.184.216.34", 2), ""},
        {"largest numbers",
         "ipv4 2 tcp 255 4294967295 src=10.0.0.1 dst=10.0.0.2 sport=65535 dport=0",
         flowOf(255, 4294967295u, "10.0.0.1", 65535, "10.0.0.2", 0), ""},
        // What must not be taken.
        {"ICMP has no ports",
         "ipv4     2 icmp     1 29 src=127.0.0.1 dst=127.0.0.1 type=8 code=0 id=1319 "
         "src=127.0.0.1 dst=127.0.0.1 type=0 code=0 id=1319 mark=0 zone=0 use=2",
         std::nullopt, "conntrack.line-not-matched"},
        {"empty line", "", std::nullopt, "conntrack.line-not-matched"},
        {"blanks only", "     \t ", std::nullopt, "conntrack.line-not-matched"},
        {"not a layer-3 name", "ipx4 2 tcp 6 10 src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-not-matched"},
        {"protocol 256", "ipv4 2 tcp 256 10 src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-bad-number"},
        {"time-out beyond 32 bits",
         "ipv4 2 tcp 6 4294967296 src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2", std::nullopt,
         "conntrack.line-bad-number"},
        {"port 65536", "ipv4 2 tcp 6 10 src=10.0.0.1 dst=10.0.0.2 sport=65536 dport=2",
         std::nullopt, "conntrack.line-bad-number"},
        {"layer-3 number beyond an int",
         "ipv4 99999999999999999999999 tcp 6 10 src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-bad-number"},
        {"signed port", "ipv4 2 tcp 6 10 src=10.0.0.1 dst=10.0.0.2 sport=-1 dport=2", std::nullopt,
         "conntrack.line-not-matched"},
        {"two state words", "ipv4 2 tcp 6 10 A B src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-not-matched"},
        {"tuple out of order", "ipv4 2 tcp 6 10 dst=10.0.0.2 src=10.0.0.1 sport=1 dport=2",
         std::nullopt, "conntrack.line-not-matched"},
        {"cut after sport", "ipv4 2 tcp 6 10 src=10.0.0.1 dst=10.0.0.2 sport=1", std::nullopt,
         "conntrack.line-not-matched"},
        {"empty address", "ipv4 2 tcp 6 10 src= dst=10.0.0.2 sport=1 dport=2", std::nullopt,
         "conntrack.line-not-matched"},
        {"not an address", "ipv4 2 tcp 6 10 src=999.0.0.1 dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-bad-address"},
        {"address of 300 octets",
         "ipv4 2 tcp 6 10 src=" + std::string(300, '1') + " dst=10.0.0.2 sport=1 dport=2",
         std::nullopt, "conntrack.line-bad-address"},
    };
    for (const Case& c : cases) {
        // Adds the case name to failure messages, since the assertions below are the same source
        // lines for the whole table.
        SCOPED_TRACE(c.name);
        const Parsed<ConntrackFlow> parsed = parseConntrackLine(c.line);
        if (c.flow) {
            // Fatal on purpose: Value means nothing after a drop. It also ends the test, so the
            // cases after a failing one do not run.
            ASSERT_TRUE(parsed.ok()) << parsed.Drop;
            EXPECT_EQ(parsed.Value, *c.flow);
        } else {
            ASSERT_FALSE(parsed.ok());
            // Drop is a C string, so the text is compared; EXPECT_EQ would compare pointers.
            EXPECT_STREQ(parsed.Drop, c.drop.c_str());
        }
    }
}

TEST(ConntrackLineTest, AddressesPrintInTheirShortForm) {
    const Parsed<ConntrackFlow> parsed = parseConntrackLine(
        "ipv6 10 udp 17 30 src=2001:0db8:0050:0000:0000:0000:0000:0010 "
        "dst=ff02:0000:0000:0000:0000:0000:0000:00fb sport=5353 dport=5353");
    ASSERT_TRUE(parsed.ok()) << parsed.Drop;
    EXPECT_EQ(parsed.Value.Source.str(), "2001:db8:50::10");
    EXPECT_EQ(parsed.Value.Destination.str(), "ff02::fb");
    EXPECT_EQ(FlowAddress{}.str(), "");
}

// ---------------------------------------------------------------------------------------------
// Netlink events

/// The message as libnetfilter_conntrack reads it (only for messages the kernel sent: it ends
/// the process on a damaged one).
Parsed<ConntrackFlow> libraryRead(const std::vector<uint8_t>& message) {
    // nlmsghdr has 32-bit fields, so the octets are copied into storage aligned for them before
    // the cast. The word count is rounded up: a message of 21 octets needs (21 + 3) / 4 = 6 words.
    std::vector<uint32_t> aligned((message.size() + 3) / 4);
    std::memcpy(aligned.data(), message.data(), message.size());
    // The deleter frees the library's object on both return paths, the failed parse included.
    const std::unique_ptr<nf_conntrack, decltype(&nfct_destroy)> ct(nfct_new(), nfct_destroy);
    if (nfct_nlmsg_parse(reinterpret_cast<const nlmsghdr*>(aligned.data()), ct.get()) < 0) {
        Parsed<ConntrackFlow> failed;
        // A string literal outlives this function, so the pointer in Drop stays valid for the
        // caller. The text matches none of the parser's drop names expected here, so a message the
        // library cannot read shows up as a difference.
        failed.Drop = "library could not read it";
        return failed;
    }
    return conntrackFlowOf(ct.get());
}

/// A netlink attribute with its header and padding.
std::vector<uint8_t> attribute(uint16_t type, const std::vector<uint8_t>& payload,
                               uint16_t claimedLength = 0) {
    // The length field counts header and payload but not the padding, as netlink defines it. A
    // payload of one octet gives length 5 in a buffer of 8, the last three octets zero.
    const auto length = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
    // A claimedLength other than 0 goes into the header in place of the true length, while the
    // buffer keeps its true size. That is how the tests make an attribute that lies about itself.
    // Both header fields are in host byte order, unlike the numbers in conntrack payloads.
    const uint16_t header[2] = {claimedLength != 0 ? claimedLength : length, type};
    std::vector<uint8_t> out(NLA_ALIGN(length), 0);
    std::memcpy(out.data(), header, sizeof header);
    std::copy(payload.begin(), payload.end(), out.begin() + NLA_HDRLEN);
    return out;
}

// Each part comes from attribute() or nested() and is padded to four octets already, so joining
// them end to end keeps every header aligned. For the protocol tuple below, three parts of 8
// octets and a header of 4 make 28.
std::vector<uint8_t> nested(uint16_t type, const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> payload;
    for (const auto& part : parts) {
        payload.insert(payload.end(), part.begin(), part.end());
    }
    // The nested flag shares the 16-bit type field with the attribute number, so a reader has to
    // mask it off before comparing types.
    return attribute(static_cast<uint16_t>(type | NLA_F_NESTED), payload);
}

/// A ctnetlink new-entry message of family with these attributes.
std::vector<uint8_t> eventMessage(uint8_t family, const std::vector<std::vector<uint8_t>>& parts) {
    // Room for the netlink header and the four octets of nfgenmsg, 16 + 4 = 20, after which the
    // attributes start.
    std::vector<uint8_t> out(NLMSG_HDRLEN + 4, 0);
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    // The header is written after the attributes are in place because its length covers the whole
    // message.
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(out.size());
    // The high octet of the type names the netfilter subsystem and the low octet the message
    // within it.
    header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    std::memcpy(out.data(), &header, sizeof header);
    // The family is the first octet of nfgenmsg; its version and resource id stay zero.
    out[NLMSG_HDRLEN] = family;
    return out;
}

// Builds messages the kernel would not send and checks the drop name of each. The accepted cases
// share one expected flow, so the pieces below must keep matching the numbers given to flowOf in
// the loop.
TEST(ConntrackEventReaderTest, MessagesBuiltByHand) {
    const std::vector<uint8_t> ip =
        nested(CTA_TUPLE_IP, {attribute(CTA_IP_V4_SRC, {192, 168, 50, 10}),
                              attribute(CTA_IP_V4_DST, {203, 0, 113, 80})});
    // Ports travel in network byte order: 0xc3 0x50 is 195 * 256 + 80 = 50000, and 0x01 0xbb is
    // 256 + 187 = 443.
    const std::vector<uint8_t> proto =
        nested(CTA_TUPLE_PROTO,
               {attribute(CTA_PROTO_NUM, {6}), attribute(CTA_PROTO_SRC_PORT, {0xc3, 0x50}),
                attribute(CTA_PROTO_DST_PORT, {0x01, 0xbb})});
    // Also big-endian: 0x012c is 300 seconds.
    const std::vector<uint8_t> timeout = attribute(CTA_TIMEOUT, {0, 0, 0x01, 0x2c});
    const std::vector<uint8_t> status = attribute(CTA_STATUS, {0, 0, 0, 0x0e});
    struct Case {
        std::string name;
        std::vector<uint8_t> message;
        std::string drop;  ///< "" when the flow below is read
    };
    // Three octets are too few for another attribute header, so the reader must stop there and
    // keep what it has read. The message length is raised to include them; otherwise they would
    // lie outside the message and test nothing. It can be copied to the front because nlmsg_len is
    // the first field of the header.
    std::vector<uint8_t> trailing =
        eventMessage(AF_INET, {nested(CTA_TUPLE_ORIG, {ip, proto}), timeout});
    trailing.insert(trailing.end(), {1, 2, 3});
    const uint32_t trailingLength = static_cast<uint32_t>(trailing.size());
    std::memcpy(trailing.data(), &trailingLength, sizeof trailingLength);
    // A broken length is "malformed", while well-formed attributes that lack something needed are
    // dropped under the name of what is missing. IPv4 addresses in an IPv6 entry therefore count
    // as no address. The case without a protocol number has no ports either and must still report
    // the protocol, which fixes the order of those checks.
    const std::vector<Case> cases = {
        {"tuple, time-out and an attribute skipped",
         eventMessage(AF_INET, {status, nested(CTA_TUPLE_ORIG, {ip, proto}), timeout}), ""},
        {"the reply tuple is not read",
         eventMessage(AF_INET, {nested(CTA_TUPLE_REPLY, {ip, proto}), timeout}),
         "conntrack.event-no-address"},
        {"three octets after the last attribute", trailing, ""},
        {"time-out of two octets",
         eventMessage(AF_INET,
                      {nested(CTA_TUPLE_ORIG, {ip, proto}), attribute(CTA_TIMEOUT, {0, 1})}),
         "conntrack.event-malformed"},
        {"address of five octets",
         eventMessage(
             AF_INET,
             {nested(CTA_TUPLE_ORIG,
                     {nested(CTA_TUPLE_IP, {attribute(CTA_IP_V4_SRC, {1, 2, 3, 4, 5})}), proto}),
              timeout}),
         "conntrack.event-malformed"},
        {"attribute longer than its container",
         eventMessage(AF_INET,
                      {nested(CTA_TUPLE_ORIG, {attribute(CTA_TUPLE_IP, {}, 200)}), timeout}),
         "conntrack.event-malformed"},
        {"attribute shorter than its header",
         eventMessage(AF_INET, {attribute(CTA_STATUS, {0, 0, 0, 0}, 2)}),
         "conntrack.event-malformed"},
        {"IPv6 entry with IPv4 addresses",
         eventMessage(AF_INET6, {nested(CTA_TUPLE_ORIG, {ip, proto}), timeout}),
         "conntrack.event-no-address"},
        {"no protocol number",
         eventMessage(AF_INET,
                      {nested(CTA_TUPLE_ORIG, {ip, nested(CTA_TUPLE_PROTO, {})}), timeout}),
         "conntrack.event-no-protocol"},
        {"no time-out", eventMessage(AF_INET, {nested(CTA_TUPLE_ORIG, {ip, proto})}),
         "conntrack.event-no-timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<ConntrackFlow> parsed = parseConntrackEvent(c.message);
        if (c.drop.empty()) {
            ASSERT_TRUE(parsed.ok()) << parsed.Drop;
            EXPECT_EQ(parsed.Value, flowOf(6, 300, "192.168.50.10", 50000, "203.0.113.80", 443));
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_STREQ(parsed.Drop, c.drop.c_str());
        }
    }
}

/// A namespace whose own connections the kernel tracks (a conntrack rule switches tracking on),
/// with the device and server addresses on its loopback, and a netlink socket that receives
/// its NEW and UPDATE events as raw octets.
class ConntrackEventTest : public vornel::test::LoggingTest {
protected:
    // The order matters. A socket belongs to the network namespace it is created in, so the
    // namespace is entered before the netlink socket is opened. The socket joins its groups before
    // a test makes traffic, because multicast events are not kept for later listeners. A fatal
    // failure here skips the test body.
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(ns.run("ip link set lo up && ip addr add 192.168.50.10/32 dev lo"
                         " && ip addr add 203.0.113.80/32 dev lo"
                         " && iptables -A OUTPUT -m conntrack --ctstate NEW,ESTABLISHED -j ACCEPT"),
                  0);
        inside.emplace(ns);
        events.emplace(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
        ASSERT_GE(events->fd(), 0);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // nl_groups is a bit mask, one bit per group. Deletions have a group of their own, which
        // is not joined.
        local.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_UPDATE;
        ASSERT_EQ(bind(events->fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }

    // Undoes SetUp backwards: the socket goes before the namespace is left. It also runs after a
    // SetUp that failed halfway, where resetting an empty optional does nothing.
    void TearDown() override {
        events.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Every message received until none came for a while.
    std::vector<std::vector<uint8_t>> receive() {
        std::vector<std::vector<uint8_t>> messages;
        std::vector<uint8_t> buffer(65536);
        pollfd fd = {events->fd(), POLLIN, 0};
        // The 500 ms start anew after each datagram, so this waits for a silence and not for a
        // fixed total. Events sent before the call are waiting in the socket's queue.
        while (poll(&fd, 1, 500) > 0) {
            const ssize_t n = recv(events->fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            // A datagram may carry several messages; each is handed over on its own.
            size_t offset = 0;
            // Written as a sum because the rounding below can carry offset past n; the subtraction
            // further down would then wrap around, but is reached only when a full header still
            // fits.
            while (offset + NLMSG_HDRLEN <= static_cast<size_t>(n)) {
                nlmsghdr header{};
                std::memcpy(&header, buffer.data() + offset, sizeof header);
                // A length below the header size could leave offset where it is and loop forever,
                // and one above the remaining octets would copy past what was received. Either
                // ends this datagram only; polling goes on.
                if (header.nlmsg_len < NLMSG_HDRLEN ||
                    header.nlmsg_len > static_cast<size_t>(n) - offset) {
                    break;
                }
                messages.emplace_back(
                    buffer.begin() + static_cast<long>(offset),
                    buffer.begin() + static_cast<long>(offset + header.nlmsg_len));
                // Messages start on four-octet boundaries: after one of 21 octets the next begins
                // 24 further on.
                offset += NLMSG_ALIGN(header.nlmsg_len);
            }
        }
        return messages;
    }

    /// A TCP connection and a UDP datagram from the device address to the server, and a ping.
    void makeTraffic(uint16_t& tcpPort, uint16_t& udpPort) {
        const Socket listener(socket(AF_INET, SOCK_STREAM, 0));
        const Socket udpServer(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.80", &server.sin_addr);
        server.sin_port = htons(8000);
        ASSERT_EQ(bind(listener.fd(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        ASSERT_EQ(listen(listener.fd(), 4), 0);
        sockaddr_in udpAt = server;
        udpAt.sin_port = htons(5300);
        ASSERT_EQ(bind(udpServer.fd(), reinterpret_cast<sockaddr*>(&udpAt), sizeof udpAt), 0);

        sockaddr_in device{};
        device.sin_family = AF_INET;
        inet_pton(AF_INET, "192.168.50.10", &device.sin_addr);
        const Socket tcp(socket(AF_INET, SOCK_STREAM, 0));
        const Socket udp(socket(AF_INET, SOCK_DGRAM, 0));
        // Binding fixes the source address the tests expect; otherwise the kernel would pick one
        // itself. Port 0 lets it choose a free port, which is read back below.
        ASSERT_EQ(bind(tcp.fd(), reinterpret_cast<sockaddr*>(&device), sizeof device), 0);
        ASSERT_EQ(bind(udp.fd(), reinterpret_cast<sockaddr*>(&device), sizeof device), 0);
        // One thread can play both ends: the kernel completes the handshake for a listening
        // socket, so connect returns before accept is called.
        ASSERT_EQ(connect(tcp.fd(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        const Socket accepted(accept(listener.fd(), nullptr, nullptr));
        ASSERT_GE(accepted.fd(), 0);
        ASSERT_EQ(sendto(udp.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&udpAt), sizeof udpAt),
                  1);
        char byte;
        // Waits until the datagram has arrived, so its flow has passed through the kernel before
        // the events are read.
        ASSERT_EQ(recv(udpServer.fd(), &byte, 1, 0), 1);
        // Each pair holds a descriptor and a pointer to the caller's variable, so the loop's
        // copies still write to the right place.
        for (const auto& [fd, port] :
             {std::pair{tcp.fd(), &tcpPort}, std::pair{udp.fd(), &udpPort}}) {
            sockaddr_in at{};
            socklen_t length = sizeof at;
            getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
            *port = ntohs(at.sin_port);
        }
        // Gives the tests a tracked flow without ports, the one kind of real event here that must
        // be dropped.
        ASSERT_EQ(ns.run("ping -c 1 -W 2 -I 192.168.50.10 203.0.113.80 >/dev/null"), 0);
    }

    // Declared first and so destroyed last, after the two members that depend on it.
    NetworkNamespace ns;
    // Optional, so that SetUp and TearDown decide when the namespace is entered and left, not the
    // construction of the fixture.
    std::optional<EnterNamespace> inside;
    std::optional<Socket> events;
};

// Compares the hand-written reader with the library on live kernel messages, then checks the flows
// against the traffic made. The counters at the end keep the test from passing when a protocol
// sent no events.
TEST_F(ConntrackEventTest, RealEventsOfTcpAndUdpAreReadAndIcmpIsDropped) {
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    ASSERT_NO_FATAL_FAILURE(makeTraffic(tcpPort, udpPort));
    const std::vector<std::vector<uint8_t>> messages = receive();
    ASSERT_FALSE(messages.empty());

    size_t tcpEvents = 0;
    size_t udpEvents = 0;
    size_t icmpEvents = 0;
    for (const auto& message : messages) {
        const Parsed<ConntrackFlow> parsed = parseConntrackEvent(message);
        // libnetfilter_conntrack reads the same message to the same flow or the same drop.
        const Parsed<ConntrackFlow> library = libraryRead(message);
        // If only one of the two readers accepts the message, this line reports it and neither
        // branch below compares anything.
        EXPECT_EQ(parsed.ok(), library.ok());
        if (parsed.ok() && library.ok()) {
            EXPECT_EQ(parsed.Value, library.Value);
        } else if (!parsed.ok() && !library.ok()) {
            EXPECT_STREQ(parsed.Drop, library.Drop);
        }
        if (!parsed.ok()) {
            // Ping is the only traffic without ports, so a drop for another reason means a TCP or
            // UDP event was misread.
            EXPECT_STREQ(parsed.Drop, "conntrack.event-no-ports");
            ++icmpEvents;
            continue;
        }
        const ConntrackFlow& flow = parsed.Value;
        EXPECT_EQ(flow.Source.str(), "192.168.50.10");
        EXPECT_EQ(flow.Destination.str(), "203.0.113.80");
        EXPECT_GT(flow.Timeout, 0u);
        if (flow.Protocol == IPPROTO_TCP) {
            EXPECT_EQ(flow.SourcePort, tcpPort);
            EXPECT_EQ(flow.DestinationPort, 8000);
            ++tcpEvents;
        } else {
            EXPECT_EQ(flow.Protocol, IPPROTO_UDP);
            EXPECT_EQ(flow.SourcePort, udpPort);
            EXPECT_EQ(flow.DestinationPort, 5300);
            ++udpEvents;
        }
    }
    // The TCP connection is new, then updated on its way to the established state.
    EXPECT_GE(tcpEvents, 2u);
    // Nothing answers the datagram, so only its new-entry event is certain.
    EXPECT_GE(udpEvents, 1u);
    EXPECT_GE(icmpEvents, 1u);
}

// Damages one message that is known to parse, so that each drop comes from the change made to it
// and not from the message itself.
TEST_F(ConntrackEventTest, DamagedEventsAreDroppedByName) {
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    ASSERT_NO_FATAL_FAILURE(makeTraffic(tcpPort, udpPort));
    const std::vector<std::vector<uint8_t>> messages = receive();
    ASSERT_FALSE(messages.empty());
    // Takes the first event that parses, TCP or UDP; a ping event would be dropped even undamaged.
    std::vector<uint8_t> real;
    for (const auto& message : messages) {
        if (parseConntrackEvent(message).ok()) {
            real = message;
            break;
        }
    }
    ASSERT_FALSE(real.empty());

    // Both helpers change a copy and leave real intact for the next case. This one alters only the
    // claimed length; the octets stay as they were.
    const auto withLength = [&](uint32_t length) {
        std::vector<uint8_t> changed = real;
        std::memcpy(changed.data(), &length, sizeof length);
        return changed;
    };
    const auto withType = [&](uint16_t type) {
        std::vector<uint8_t> changed = real;
        std::memcpy(changed.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
        return changed;
    };
    struct Case {
        std::string name;
        std::vector<uint8_t> message;
        std::string drop;
    };
    // The claimed length has to fit both ways: no more than the octets present, and at least 20
    // for header and nfgenmsg. A claim of exactly 20 is valid but holds no attributes; the ones
    // still lying behind it must be ignored, hence "no-address" and not a flow.
    const std::vector<Case> cases = {
        {"empty", {}, "conntrack.event-truncated"},
        {"half a header", std::vector<uint8_t>(real.begin(), real.begin() + 8),
         "conntrack.event-truncated"},
        {"length beyond the octets", withLength(static_cast<uint32_t>(real.size() + 1)),
         "conntrack.event-truncated"},
        {"length without room for nfgenmsg", withLength(NLMSG_HDRLEN), "conntrack.event-truncated"},
        {"octets cut, length kept", std::vector<uint8_t>(real.begin(), real.end() - 4),
         "conntrack.event-truncated"},
        {"an expectation, not an entry", withType(NFNL_SUBSYS_CTNETLINK_EXP << 8),
         "conntrack.event-not-conntrack"},
        {"a deletion", withType((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE),
         "conntrack.event-not-conntrack"},
        {"header and nfgenmsg only", withLength(NLMSG_HDRLEN + 4), "conntrack.event-no-address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<ConntrackFlow> parsed = parseConntrackEvent(c.message);
        ASSERT_FALSE(parsed.ok());
        EXPECT_STREQ(parsed.Drop, c.drop.c_str());
    }

    // Every shorter length the header may claim, and every octet of the attributes flipped:
    // never a read beyond the message, which AddressSanitizer would end the test for.
    for (uint32_t length = NLMSG_HDRLEN; length < real.size(); ++length) {
        std::vector<uint8_t> cut = withLength(length);
        cut.resize(length);
        static_cast<void>(parseConntrackEvent(cut));
    }
    // Starts behind nfgenmsg, so length, type and family stay valid and the parser gets as far as
    // the attributes. Flipping all eight bits turns small attribute lengths into large ones, for
    // example 8 into 247.
    for (size_t i = NLMSG_HDRLEN + 4; i < real.size(); ++i) {
        std::vector<uint8_t> flipped = real;
        flipped[i] ^= 0xff;
        static_cast<void>(parseConntrackEvent(flipped));
    }
}

}  // namespace
