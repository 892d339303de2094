// Connection tracking. First the two paths into the cache: events for conntrack objects built
// here (with the text nfct_snprintf writes for those not taken), and lines in the format of this
// kernel's /proc/net/nf_conntrack. Then the kernel itself: a router namespace forwards between
// a device and a web server's namespace, and FlowTrack, opened in the router, is driven as the
// event loop would drive it.
#include "sources/FlowTrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/DropCounters.h"
#include "daemon/Config.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "inventory/MacAddress.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

/// The lines of text that contain part.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

/// Whether the host has a flow to destination (IPv4 or IPv6 text) with these ports and
/// protocol; a source port of 0 stands for any.
bool hasFlow(const Host* host, const std::string& destination, uint16_t dstPort, uint8_t protocol,
             uint16_t srcPort = 0) {
    if (host == nullptr) {
        return false;
    }
    const FlowEntryList* list = nullptr;
    if (destination.find(':') == std::string::npos) {
        const auto found = host->FlowCacheIpv4.find(Tins::IPv4Address(destination));
        list = found == host->FlowCacheIpv4.end() ? nullptr : &found->second;
    } else {
        const auto found = host->FlowCacheIpv6.find(Tins::IPv6Address(destination));
        list = found == host->FlowCacheIpv6.end() ? nullptr : &found->second;
    }
    if (list == nullptr) {
        return false;
    }
    for (const auto& [key, entry] : list->Flows) {
        if (entry.DstPort == dstPort && entry.Protocol == protocol &&
            (srcPort == 0 || entry.SrcPort == srcPort)) {
            return true;
        }
    }
    return false;
}

/// Whether the host has any flow to destination (IPv4 text) or any flow to port dstPort.
bool hasFlowToAddressOrPort(const Host* host, const std::string& destination, uint16_t dstPort) {
    if (host == nullptr) {
        return false;
    }
    for (const auto& [address, list] : host->FlowCacheIpv4) {
        for (const auto& [key, entry] : list.Flows) {
            if (address.to_string() == destination || entry.DstPort == dstPort) {
                return true;
            }
        }
    }
    return false;
}

const Host* hostOf(const HostCache& cache, const MacAddress& mac) {
    const auto found = cache.HostMap.find(mac.get());
    return found == cache.HostMap.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------------------------
// The text forms

/// One connection as the kernel describes it in an event.
struct Event {
    std::string name;
    nf_conntrack_msg_type type;
    uint8_t family;
    uint8_t protocol;
    std::string source;
    std::string destination;
    uint16_t sourcePort;
    uint16_t destinationPort;
    int tcpState;  ///< -1: none
    uint32_t timeout;
    std::string expectedLog;  ///< "" when the text must not match
};

using Conntrack = std::unique_ptr<nf_conntrack, decltype(&nfct_destroy)>;

void setAddress(nf_conntrack* ct, uint8_t family, nf_conntrack_attr v4, nf_conntrack_attr v6,
                const std::string& text) {
    if (family == AF_INET) {
        nfct_set_attr_u32(ct, v4, inet_addr(text.c_str()));
    } else {
        in6_addr address{};
        inet_pton(AF_INET6, text.c_str(), &address);
        nfct_set_attr(ct, v6, &address);
    }
}

/// The conntrack object of an event, both directions filled in as in a kernel event.
Conntrack conntrackOf(const Event& e) {
    Conntrack ct(nfct_new(), nfct_destroy);
    nf_conntrack* c = ct.get();
    nfct_set_attr_u8(c, ATTR_L3PROTO, e.family);
    nfct_set_attr_u8(c, ATTR_REPL_L3PROTO, e.family);
    nfct_set_attr_u8(c, ATTR_L4PROTO, e.protocol);
    nfct_set_attr_u8(c, ATTR_REPL_L4PROTO, e.protocol);
    setAddress(c, e.family, ATTR_IPV4_SRC, ATTR_IPV6_SRC, e.source);
    setAddress(c, e.family, ATTR_IPV4_DST, ATTR_IPV6_DST, e.destination);
    setAddress(c, e.family, ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV6_SRC, e.destination);
    setAddress(c, e.family, ATTR_REPL_IPV4_DST, ATTR_REPL_IPV6_DST, e.source);
    if (e.protocol == IPPROTO_ICMP) {
        nfct_set_attr_u8(c, ATTR_ICMP_TYPE, 8);
        nfct_set_attr_u8(c, ATTR_ICMP_CODE, 0);
        nfct_set_attr_u16(c, ATTR_ICMP_ID, htons(7));
    } else {
        nfct_set_attr_u16(c, ATTR_PORT_SRC, htons(e.sourcePort));
        nfct_set_attr_u16(c, ATTR_PORT_DST, htons(e.destinationPort));
        nfct_set_attr_u16(c, ATTR_REPL_PORT_SRC, htons(e.destinationPort));
        nfct_set_attr_u16(c, ATTR_REPL_PORT_DST, htons(e.sourcePort));
    }
    if (e.tcpState >= 0) {
        nfct_set_attr_u8(c, ATTR_TCP_STATE, static_cast<uint8_t>(e.tcpState));
        nfct_set_attr_u32(c, ATTR_STATUS, IPS_SEEN_REPLY | IPS_ASSURED | IPS_CONFIRMED);
    } else {
        nfct_set_attr_u32(c, ATTR_STATUS, IPS_CONFIRMED);
    }
    nfct_set_attr_u32(c, ATTR_TIMEOUT, e.timeout);
    return ct;
}

const MacAddress kLanHost("02:00:00:00:01:10");
const MacAddress kLanHost6("02:00:00:00:01:16");

/// A host cache without the kernel's ARP table: the test tells it which MAC addresses the
/// LAN addresses have.
class FlowTrackTextTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        cache.IpMacMap["192.168.1.10"] = kLanHost.get();
        cache.IpMacMap["2001:db8:50::10"] = kLanHost6.get();
        // /proc/net/nf_conntrack writes IPv6 addresses in full.
        cache.IpMacMap["2001:0db8:0050:0000:0000:0000:0000:0010"] = kLanHost6.get();
    }

    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, true};
    Config conf{false};
    FlowTrack flows{cache, conf, false, {}};
};

TEST_F(FlowTrackTextTest, EventTextsOfTcpAndUdpAreReportedAndIcmpIsNot) {
    const std::vector<Event> cases = {
        {"established TCP", NFCT_T_UPDATE, AF_INET, IPPROTO_TCP, "192.168.1.10", "93.184.216.34",
         51000, 443, TCP_CONNTRACK_ESTABLISHED, 432000,
         "Flowtrack: matched 192.168.1.10:51000 - 93.184.216.34:443 6 exp 432000"},
        {"new UDP without a state", NFCT_T_NEW, AF_INET, IPPROTO_UDP, "192.168.1.10",
         "203.0.113.53", 40000, 53, -1, 30,
         "Flowtrack: matched 192.168.1.10:40000 - 203.0.113.53:53 17 exp 30"},
        {"established TCP over IPv6", NFCT_T_UPDATE, AF_INET6, IPPROTO_TCP, "2001:db8:50::10",
         "2001:db8::80", 51001, 443, TCP_CONNTRACK_ESTABLISHED, 431999,
         "Flowtrack: matched 2001:db8:50::10:51001 - 2001:db8::80:443 6 exp 431999"},
        {"ICMP echo", NFCT_T_NEW, AF_INET, IPPROTO_ICMP, "192.168.1.10", "203.0.113.53", 0, 0, -1,
         30, ""},
    };
    for (const Event& c : cases) {
        SCOPED_TRACE(c.name);
        cache.HostMap.clear();
        const Conntrack ct = conntrackOf(c);
        char text[1024];
        nfct_snprintf(text, sizeof text, ct.get(), c.type, NFCT_O_DEFAULT, NFCT_OF_TIME);
        SCOPED_TRACE(text);

        LogCapture log;
        EXPECT_EQ(netfilter_cb(c.type, ct.get(), &cache), NFCT_CB_CONTINUE);
        const std::string logged = log.text();

        const Host* host = hostOf(cache, c.family == AF_INET ? kLanHost : kLanHost6);
        if (c.expectedLog.empty()) {
            EXPECT_NE(logged.find(std::string("Flowtrack: not matched ") + text), std::string::npos)
                << logged;
            EXPECT_EQ(host, nullptr);
            continue;
        }
        EXPECT_NE(logged.find(c.expectedLog), std::string::npos) << logged;
        EXPECT_TRUE(hasFlow(host, c.destination, c.destinationPort, c.protocol, c.sourcePort));
    }
}

// Lines as this kernel writes them into /proc/net/nf_conntrack (taken from a namespace of a
// test run).
constexpr const char* kConntrackTable =
    "ipv4     2 icmp     1 29 src=127.0.0.1 dst=127.0.0.1 type=8 code=0 id=1319 src=127.0.0.1 "
    "dst=127.0.0.1 type=0 code=0 id=1319 mark=0 zone=0 use=2\n"
    "ipv4     2 tcp      6 431998 ESTABLISHED src=192.168.1.10 dst=93.184.216.34 sport=51000 "
    "dport=443 [UNREPLIED] src=93.184.216.34 dst=192.168.1.10 sport=443 dport=51000 [ASSURED] "
    "mark=0 zone=0 use=2\n"
    "ipv6     10 tcp      6 431998 ESTABLISHED src=2001:0db8:0050:0000:0000:0000:0000:0010 "
    "dst=2001:0db8:0000:0000:0000:0000:0000:0080 sport=51001 dport=443 [UNREPLIED] "
    "src=2001:0db8:0000:0000:0000:0000:0000:0080 dst=2001:0db8:0050:0000:0000:0000:0000:0010 "
    "sport=443 dport=51001 mark=0 zone=0 use=2\n"
    "ipv4     2 udp      17 28 src=192.168.1.10 dst=203.0.113.53 sport=40000 dport=53 "
    "[UNREPLIED] src=203.0.113.53 dst=192.168.1.10 sport=53 dport=40000 mark=0 zone=0 use=2\n"
    "ipv4     2 icmp     1 28 src=192.168.1.10 dst=203.0.113.53 type=8 code=0 id=7 [UNREPLIED] "
    "src=203.0.113.53 dst=192.168.1.10 type=0 code=0 id=7 mark=0 zone=0 use=2\n";

TEST_F(FlowTrackTextTest, TableLinesOfTcpAndUdpAreReportedAndIcmpIsNot) {
    TempDir dir;
    flows.ConntrackFile = fopen(dir.write("nf_conntrack", kConntrackTable).c_str(), "r");
    ASSERT_NE(flows.ConntrackFile, nullptr);

    LogCapture log;
    std::vector<int> results;
    for (int result = 0; result >= 0 && results.size() < 10;) {
        result = flows.parseLogLine();
        results.push_back(result);
    }
    const std::string logged = log.text();

    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, -1}));
    const Host* host = hostOf(cache, kLanHost);
    EXPECT_TRUE(hasFlow(host, "93.184.216.34", 443, 6, 51000));
    EXPECT_TRUE(hasFlow(host, "203.0.113.53", 53, 17, 40000));
    EXPECT_TRUE(hasFlow(hostOf(cache, kLanHost6), "2001:db8::80", 443, 6, 51001));
    EXPECT_NE(logged.find("FlowTrack: matched 192.168.1.10:51000 - 93.184.216.34:443 6 exp 431998"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("FlowTrack: matched 192.168.1.10:40000 - 203.0.113.53:53 17 exp 28"),
              std::string::npos)
        << logged;
    // Both ICMP lines, without their newline.
    EXPECT_NE(logged.find("FlowTrack: not matched ipv4     2 icmp     1 29 src=127.0.0.1 "),
              std::string::npos)
        << logged;
    EXPECT_EQ(countOf(logged, "FlowTrack: not matched ipv4     2 icmp"), 2u) << logged;
}

TEST_F(FlowTrackTextTest, TableIsReadInBoundedPartsAndAgainFromTheTopOnceAtItsEnd) {
    // Three flows, the second on a line far longer than a line is read: its head holds the
    // opening tuple, its tail must not be taken for lines of its own.
    const std::string tail(3 * FlowTrack::kMaxLine, 'x');
    const std::string table =
        "ipv4     2 udp      17 28 src=192.168.1.10 dst=203.0.113.1 sport=40001 dport=53 "
        "[UNREPLIED] src=203.0.113.1 dst=192.168.1.10 sport=53 dport=40001 mark=0 use=2\n"
        "ipv4     2 udp      17 28 src=192.168.1.10 dst=203.0.113.2 sport=40002 dport=53 "
        "[UNREPLIED] src=203.0.113.2 dst=192.168.1.10 sport=53 dport=40002 secctx=" +
        tail +
        "\n"
        "ipv4     2 udp      17 28 src=192.168.1.10 dst=203.0.113.3 sport=40003 dport=53 "
        "[UNREPLIED] src=203.0.113.3 dst=192.168.1.10 sport=53 dport=40003 mark=0 use=2\n";
    TempDir dir;
    flows.ConntrackFile = fopen(dir.write("nf_conntrack", table).c_str(), "r");
    ASSERT_NE(flows.ConntrackFile, nullptr);
    DropCounters::reset();

    LogCapture log;
    // Two lines per read: the first line and the long line's head; then three pieces of its
    // tail and the third line; then the end.
    std::vector<bool> ends;
    for (int i = 0; i < 4; ++i) {
        ends.push_back(flows.readTable(2));
    }
    // At its end the table is read again from the top: the known flows are renewed.
    ends.push_back(flows.readTable(1));
    const std::string logged = log.text();

    EXPECT_EQ(ends, (std::vector<bool>{false, false, false, true, false}));
    const Host* host = hostOf(cache, kLanHost);
    for (const std::string destination : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
        SCOPED_TRACE(destination);
        EXPECT_TRUE(hasFlow(host, destination, 53, 17));
    }
    EXPECT_EQ(countOf(logged, "FlowTrack: matched 192.168.1.10:40001"), 2u) << logged;
    EXPECT_EQ(countOf(logged, "FlowTrack: matched 192.168.1.10:40002"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "FlowTrack: matched 192.168.1.10:40003"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "FlowTrack: not matched"), 0u) << logged;
    EXPECT_EQ(DropCounters::get("conntrack.line-too-long"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The kernel's connection tracking

/// An owned descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : Value(fd) {}
    ~Fd() {
        if (Value >= 0) {
            close(Value);
        }
    }
    Fd(Fd&& other) noexcept : Value(other.Value) { other.Value = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return Value; }

private:
    int Value;
};

sockaddr_storage socketAddress(const std::string& address, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

/// A socket of type in the namespace, with time-outs so that no call waits for ever.
Fd socketIn(const NetworkNamespace& ns, const std::string& address, int type) {
    EnterNamespace inside(ns);
    Fd fd(socket(address.find(':') == std::string::npos ? AF_INET : AF_INET6, type, 0));
    const timeval timeout = {10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

/// A TCP listener or a bound UDP socket at address and port, in the namespace.
Fd serverIn(const NetworkNamespace& ns, const std::string& address, uint16_t port, int type) {
    Fd fd = socketIn(ns, address, type);
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = 0;
    const sockaddr_storage at = socketAddress(address, port, length);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        (type == SOCK_STREAM && listen(fd.get(), 16) != 0)) {
        ADD_FAILURE() << "cannot serve at " << address << " port " << port << ": "
                      << strerror(errno);
    }
    return fd;
}

/// A connected socket from the namespace to address and port.
Fd clientIn(const NetworkNamespace& ns, const std::string& address, uint16_t port, int type,
            bool mustConnect = true) {
    Fd fd = socketIn(ns, address, type);
    socklen_t length = 0;
    const sockaddr_storage to = socketAddress(address, port, length);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 && mustConnect) {
        ADD_FAILURE() << "cannot connect to " << address << " port " << port << ": "
                      << strerror(errno);
    }
    return fd;
}

uint16_t localPort(const Fd& fd) {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
}

const MacAddress kDevice("02:00:00:00:50:10");
constexpr const char* kDeviceIp = "192.168.50.10";
constexpr const char* kServer = "203.0.113.80";
constexpr const char* kWhitelisted = "203.0.113.81";
constexpr uint16_t kWebPort = 8000;
constexpr uint16_t kClosedPort = 8001;
constexpr uint16_t kUdpPort = 5300;

class FlowTrackWorldTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name uplink0 netns " + wan.name() +
                       " && ip addr add 192.168.50.1/24 dev lan0"
                       " && ip addr add 198.51.100.2/24 dev wan0"
                       " && ip link set lan0 up && ip link set wan0 up"
                       " && ip route add default via 198.51.100.1"
                       " && sysctl -qw net.ipv4.ip_forward=1"
                       // Connection tracking starts in a namespace, for each family, once a
                       // rule uses it.
                       " && iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED"
                       " -j ACCEPT"
                       " && ip6tables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED"
                       " -j ACCEPT"),
            0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDevice.str() +
                             " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
        ASSERT_EQ(wan.run("ip addr add 198.51.100.1/24 dev uplink0 && ip link set uplink0 up"
                          " && ip addr add 203.0.113.80/32 dev lo"
                          " && ip addr add 203.0.113.81/32 dev lo"
                          " && ip route add 192.168.50.0/24 via 198.51.100.2"),
                  0);
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
    }

    void TearDown() override {
        flows.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    void openFlowTrack() {
        flows.emplace(*cache, conf, false, cache->LocalIpAddresses);
        ASSERT_EQ(flows->Open("", 0), 0);
        ASSERT_GE(flows->getFileHandle(), 0);
    }

    /// Opens a TCP connection from the namespace to a listener and waits until the listener
    /// has accepted it: the final ACK has then passed the router, whose conntrack event is
    /// queued by the time the server sees that ACK.
    Fd connectTo(const NetworkNamespace& from, const Fd& listener, const std::string& address,
                 uint16_t port) {
        Fd client = clientIn(from, address, port, SOCK_STREAM);
        Fd server(accept(listener.get(), nullptr, nullptr));
        EXPECT_GE(server.get(), 0) << "not accepted: " << strerror(errno);
        accepted.push_back(std::move(server));
        return client;
    }

    /// Hands readiness to FlowTrack as the loop would until done() holds; false if it never
    /// does (the limit only stops a runaway test).
    bool driveUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            pollfd fd = {flows->getFileHandle(), POLLIN, 0};
            if (poll(&fd, 1, 1000) > 0) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = fd.fd;
                flows->processEvent(event);
            }
        }
        return true;
    }

    const Host* deviceHost() const { return hostOf(*cache, kDevice); }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace wan;
    Config conf{false};
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<FlowTrack> flows;
    std::vector<Fd> accepted;  ///< the server ends of the connections
};

TEST_F(FlowTrackWorldTest, TcpAndUdpFlowsOfTheDeviceReachItsHost) {
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    EXPECT_TRUE(flows->UseNfct);
    const Fd web = serverIn(wan, kServer, kWebPort, SOCK_STREAM);
    const Fd udp = serverIn(wan, kServer, kUdpPort, SOCK_DGRAM);

    const Fd tcpClient = connectTo(device, web, kServer, kWebPort);
    const Fd udpClient = clientIn(device, kServer, kUdpPort, SOCK_DGRAM);
    ASSERT_EQ(send(udpClient.get(), "x", 1, 0), 1);
    char byte;
    ASSERT_EQ(recv(udp.get(), &byte, 1, 0), 1);

    EXPECT_TRUE(driveUntil([&] {
        return hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(tcpClient)) &&
               hasFlow(deviceHost(), kServer, kUdpPort, 17, localPort(udpClient));
    }));
    ASSERT_NE(deviceHost(), nullptr);
    EXPECT_EQ(deviceHost()->Ipv4Address, kDeviceIp);
}

TEST_F(FlowTrackWorldTest, RouterWhitelistedAndUnestablishedConnectionsAreNeverReported) {
    conf.WhitelistedIpv4Addresses = {kWhitelisted};
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    cache->Debug = true;  // so that every event the filter lets through is logged
    const Fd web = serverIn(wan, kServer, kWebPort, SOCK_STREAM);
    const Fd whitelistedWeb = serverIn(wan, kWhitelisted, kWebPort, SOCK_STREAM);
    const Fd loopbackWeb = serverIn(router, "::1", kWebPort, SOCK_STREAM);

    LogCapture log;
    // The router's own connections: from its WAN address and over IPv6 loopback.
    const Fd fromRouter = connectTo(router, web, kServer, kWebPort);
    const Fd overLoopback = connectTo(router, loopbackWeb, "::1", kWebPort);
    // The device to a whitelisted server, and to a port where nobody listens (never
    // established).
    const Fd toWhitelisted = connectTo(device, whitelistedWeb, kWhitelisted, kWebPort);
    const Fd refused = clientIn(device, kServer, kClosedPort, SOCK_STREAM, false);
    // Events come in order: once this one is reported, all of the above were handled.
    const Fd marker = connectTo(device, web, kServer, kWebPort);

    EXPECT_TRUE(
        driveUntil([&] { return hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(marker)); }));
    const std::string logged = log.text();

    EXPECT_FALSE(hasFlowToAddressOrPort(deviceHost(), kWhitelisted, kClosedPort));
    const std::vector<std::string> reported = linesWith(logged, "Flowtrack: ");
    EXPECT_FALSE(linesWith(logged, "Flowtrack: matched 192.168.50.10:").empty()) << logged;
    for (const std::string& line : reported) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("198.51.100.2"), std::string::npos);
        EXPECT_EQ(line.find("::1"), std::string::npos);
        EXPECT_EQ(line.find(kWhitelisted), std::string::npos);
        EXPECT_EQ(line.find(":8001"), std::string::npos);
    }
}

TEST_F(FlowTrackWorldTest, OneReadinessHandlesEveryPendingEvent) {
    conf.DebugFlowTrack = true;
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    const Fd web = serverIn(wan, kServer, kWebPort, SOCK_STREAM);
    std::vector<Fd> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connectTo(device, web, kServer, kWebPort));
    }

    pollfd fd = {flows->getFileHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 10000), 1);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd.fd;
    LogCapture log;
    EXPECT_TRUE(flows->processEvent(event));
    const std::string logged = log.text();

    for (const Fd& client : clients) {
        SCOPED_TRACE(localPort(client));
        EXPECT_TRUE(hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(client)));
    }
    // The read ends when the socket is empty, which is no error.
    EXPECT_EQ(countOf(logged, "nfct_catch:"), 0u) << logged;
    EXPECT_NE(logged.find("with status -1"), std::string::npos) << logged;
    EXPECT_EQ(poll(&fd, 1, 0), 0);
}

/// Asks the kernel of the current namespace to delete the IPv4 connection of this original
/// tuple, as the conntrack tool does; the kernel then sends its destroy event.
void destroyConnection(uint8_t protocol, const std::string& source, uint16_t sourcePort,
                       const std::string& destination, uint16_t destinationPort) {
    std::unique_ptr<nfct_handle, decltype(&nfct_close)> handle(nfct_open(CONNTRACK, 0),
                                                               &nfct_close);
    ASSERT_NE(handle, nullptr) << strerror(errno);
    Conntrack ct(nfct_new(), &nfct_destroy);
    nfct_set_attr_u8(ct.get(), ATTR_L3PROTO, AF_INET);
    nfct_set_attr_u32(ct.get(), ATTR_IPV4_SRC, inet_addr(source.c_str()));
    nfct_set_attr_u32(ct.get(), ATTR_IPV4_DST, inet_addr(destination.c_str()));
    nfct_set_attr_u8(ct.get(), ATTR_L4PROTO, protocol);
    nfct_set_attr_u16(ct.get(), ATTR_PORT_SRC, htons(sourcePort));
    nfct_set_attr_u16(ct.get(), ATTR_PORT_DST, htons(destinationPort));
    ASSERT_EQ(nfct_query(handle.get(), NFCT_Q_DESTROY, ct.get()), 0) << strerror(errno);
}

TEST_F(FlowTrackWorldTest, DestroyedConnectionLeavesItsHostButNotItsDestination) {
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    const Fd web = serverIn(wan, kServer, kWebPort, SOCK_STREAM);
    const Fd udp = serverIn(wan, kServer, kUdpPort, SOCK_DGRAM);
    const Fd closing = connectTo(device, web, kServer, kWebPort);
    const Fd staying = connectTo(device, web, kServer, kWebPort);
    const Fd udpClient = clientIn(device, kServer, kUdpPort, SOCK_DGRAM);
    ASSERT_EQ(send(udpClient.get(), "x", 1, 0), 1);
    char byte;
    ASSERT_EQ(recv(udp.get(), &byte, 1, 0), 1);
    ASSERT_TRUE(driveUntil([&] {
        return hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(closing)) &&
               hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(staying)) &&
               hasFlow(deviceHost(), kServer, kUdpPort, 17, localPort(udpClient));
    }));

    // The kernel ends one TCP connection and the UDP one; the other TCP connection stays.
    ASSERT_NO_FATAL_FAILURE(
        destroyConnection(IPPROTO_TCP, kDeviceIp, localPort(closing), kServer, kWebPort));
    ASSERT_NO_FATAL_FAILURE(
        destroyConnection(IPPROTO_UDP, kDeviceIp, localPort(udpClient), kServer, kUdpPort));
    EXPECT_TRUE(driveUntil([&] {
        return !hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(closing)) &&
               !hasFlow(deviceHost(), kServer, kUdpPort, 17, localPort(udpClient));
    }));
    EXPECT_TRUE(hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(staying)));
    ASSERT_NE(deviceHost(), nullptr);
    const auto destination = deviceHost()->FlowCacheIpv4.find(Tins::IPv4Address(kServer));
    ASSERT_NE(destination, deviceHost()->FlowCacheIpv4.end());
    EXPECT_EQ(destination->second.Flows.size(), 1u);

    // With its last flow gone the destination is still filed for the traffic report.
    ASSERT_NO_FATAL_FAILURE(
        destroyConnection(IPPROTO_TCP, kDeviceIp, localPort(staying), kServer, kWebPort));
    EXPECT_TRUE(driveUntil(
        [&] { return !hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(staying)); }));
    const auto kept = deviceHost()->FlowCacheIpv4.find(Tins::IPv4Address(kServer));
    ASSERT_NE(kept, deviceHost()->FlowCacheIpv4.end());
    EXPECT_TRUE(kept->second.Flows.empty());
    EXPECT_GT(kept->second.ReachedUntil, time(nullptr));
}

TEST_F(FlowTrackWorldTest, EventsLostToAFullSocketBufferAreCountedAndReadingGoesOn) {
    DropCounters::reset();
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    // Opened with room for a burst (the kernel reports twice what was asked for).
    int granted = 0;
    socklen_t size = sizeof granted;
    ASSERT_EQ(getsockopt(flows->getFileHandle(), SOL_SOCKET, SO_RCVBUF, &granted, &size), 0);
    EXPECT_GE(granted, 2 << 20);
    // The smallest buffer the kernel grants holds a handful of events.
    const int small = 1024;
    ASSERT_EQ(setsockopt(flows->getFileHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    // A burst of new UDP connections, one per destination port, while nothing reads.
    constexpr int kBurst = 400;
    const Fd burst = socketIn(device, kServer, SOCK_DGRAM);
    for (int i = 0; i < kBurst; ++i) {
        socklen_t length = 0;
        const sockaddr_storage to =
            socketAddress(kServer, static_cast<uint16_t>(20000 + i), length);
        ASSERT_EQ(sendto(burst.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), length),
                  1);
    }
    // A flow after the burst ends up behind the overrun and is still read.
    const Fd udp = serverIn(wan, kServer, kUdpPort, SOCK_DGRAM);
    const Fd marker = clientIn(device, kServer, kUdpPort, SOCK_DGRAM);
    LogCapture log;
    ASSERT_TRUE(driveUntil([&] {
        if (DropCounters::get("conntrack.lost") > 0 &&
            !hasFlow(deviceHost(), kServer, kUdpPort, 17)) {
            EXPECT_EQ(send(marker.get(), "x", 1, 0), 1);
            char byte;
            EXPECT_EQ(recv(udp.get(), &byte, 1, 0), 1);
        }
        return hasFlow(deviceHost(), kServer, kUdpPort, 17, localPort(marker));
    }));
    EXPECT_GE(DropCounters::get("conntrack.lost"), 1u);
    // Some of the burst was read, and not all of it: the buffer held only part.
    size_t burstFlows = 0;
    if (deviceHost() != nullptr) {
        const auto found = deviceHost()->FlowCacheIpv4.find(Tins::IPv4Address(kServer));
        if (found != deviceHost()->FlowCacheIpv4.end()) {
            burstFlows = found->second.Flows.size() - 1;
        }
    }
    EXPECT_LT(burstFlows, static_cast<size_t>(kBurst));
    // Every event of the burst was either read or counted lost, as the kernel counted it (the
    // count also holds the few other events the overrun dropped).
    EXPECT_GE(DropCounters::get("conntrack.overruns"), 1u);
    EXPECT_GE(burstFlows + DropCounters::get("conntrack.lost"), static_cast<size_t>(kBurst));
    // An overrun is counted, never logged as an error.
    EXPECT_EQ(countOf(log.text(), "nfct_catch:"), 0u) << log.text();
}

TEST_F(FlowTrackWorldTest, FileModeReadsTheConntrackTable) {
    ASSERT_TRUE(vornel::test::fileExists("/proc/net/nf_conntrack"));
    conf.UseNfConntrack = true;
    ASSERT_NO_FATAL_FAILURE(openFlowTrack());
    EXPECT_FALSE(flows->UseNfct);
    EXPECT_EQ(flows->NfctHandle, nullptr);
    ASSERT_NE(flows->ConntrackFile, nullptr);
    EXPECT_EQ(flows->getFileHandle(), fileno(flows->ConntrackFile));
    EXPECT_NE(fcntl(flows->getFileHandle(), F_GETFL) & O_NONBLOCK, 0);

    const Fd web = serverIn(wan, kServer, kWebPort, SOCK_STREAM);
    const Fd udp = serverIn(wan, kServer, kUdpPort, SOCK_DGRAM);
    const Fd tcpClient = connectTo(device, web, kServer, kWebPort);
    const Fd udpClient = clientIn(device, kServer, kUdpPort, SOCK_DGRAM);
    ASSERT_EQ(send(udpClient.get(), "x", 1, 0), 1);
    char byte;
    ASSERT_EQ(recv(udp.get(), &byte, 1, 0), 1);

    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = flows->getFileHandle();
    EXPECT_TRUE(flows->processEvent(event));
    EXPECT_TRUE(hasFlow(deviceHost(), kServer, kWebPort, 6, localPort(tcpClient)));
    EXPECT_TRUE(hasFlow(deviceHost(), kServer, kUdpPort, 17, localPort(udpClient)));
    EXPECT_EQ(flows->parseLogLine(), -1);
}

TEST_F(FlowTrackWorldTest, ReleasedOrClosedHandleIsNeverClosedAgain) {
    struct Case {
        std::string name;
        bool fileMode;
        bool release;  ///< the loop gives up the descriptor instead of calling Close
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"netlink, released", false, true, "FlowTrack: Closing closed conntrack handler"},
        {"netlink, closed", false, false, "FlowTrack: Closing closed conntrack handler"},
        {"file, released", true, true, "FlowTrack: Closing closed conntrack file pointer"},
        {"file, closed", true, false, "FlowTrack: Closing closed conntrack file pointer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf.UseNfConntrack = c.fileMode;
        ASSERT_NO_FATAL_FAILURE(openFlowTrack());
        ASSERT_EQ(flows->UseNfct, !c.fileMode);
        const int fd = flows->getFileHandle();

        LogCapture log;
        if (c.release) {
            flows->releaseFileHandle();
        } else {
            // true in netlink mode; in file mode whether fclose failed.
            EXPECT_EQ(flows->Close(), !c.fileMode);
        }
        EXPECT_EQ(flows->getFileHandle(), -1);
        const int closed = fcntl(fd, F_GETFD);
        const int error = errno;
        EXPECT_EQ(closed, -1);
        EXPECT_EQ(error, EBADF);

        // The number is free again and goes to the next descriptor opened.
        const Fd reused(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(reused.get(), fd);
        EXPECT_FALSE(flows->Close());
        EXPECT_FALSE(flows->Close());
        EXPECT_NE(fcntl(reused.get(), F_GETFD), -1) << "a Close closed a foreign descriptor";
        const std::string logged = log.text();
        EXPECT_EQ(countOf(logged, c.warning), 2u) << logged;

        // Opened again, as the loop does after an error event while it runs as root.
        ASSERT_EQ(flows->Open("", 0), 0);
        EXPECT_GE(flows->getFileHandle(), 0);
        EXPECT_EQ(flows->UseNfct, !c.fileMode);
        flows.reset();
    }
}

}  // namespace
