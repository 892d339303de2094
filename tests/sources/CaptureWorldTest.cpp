// Capture against real peers. A router namespace sits between a device and an upstream name
// server; dnsmasq in the router hands out leases and forwards DNS, a second dnsmasq answers
// as the upstream. The test opens the PacketSnoops of the router's LAN and WAN interfaces and
// drives them as the event loop would, then looks at what reached the host cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tins/dns.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/PacketSnoop.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

/// Hands every ring block that becomes ready to its snoop, as the event loop would on
/// readiness, until done() holds or no block has come for a second.
void drain(const std::vector<PacketSnoop*>& snoops, const std::function<bool()>& done = {}) {
    const auto end = std::chrono::steady_clock::now() + 30s;  // only against a runaway
    while (std::chrono::steady_clock::now() < end) {
        if (done && done()) {
            return;
        }
        std::vector<pollfd> fds;
        for (PacketSnoop* snoop : snoops) {
            fds.push_back({snoop->getFileHandle(), POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) <= 0) {
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fds[i].fd;
            // Until it reports that no block is ready; never more often than there are blocks.
            for (unsigned n = 0; n <= snoops[i]->BlockCount && !snoops[i]->processEvent(event);
                 ++n) {
            }
        }
    }
}

std::set<std::string> namesOf(const std::map<std::string, time_t>& list) {
    std::set<std::string> names;
    for (const auto& [name, when] : list) {
        names.insert(name);
    }
    return names;
}

/// The addresses a DNS address cache holds for an FQDN, as text; none when it has none.
template <typename T>
std::set<std::string> addressesOf(const DnsIpCache<T>& cache, const std::string& fqdn) {
    std::set<std::string> addresses;
    try {
        for (const auto& [address, expiry] : cache.lookupResourceRecord(fqdn)) {
            addresses.insert(address.to_string());
        }
    } catch (const std::runtime_error&) {
    }
    return addresses;
}

const MacAddress kDevice("02:00:00:00:50:64");

/// The addresses a profile learnt from DNS answers, both families, as text.
std::set<std::string> learntBy(const DeviceProfile& profile) {
    std::set<std::string> addresses;
    for (const auto& [address, expiry] : profile.LearntIpv4Addresses) {
        addresses.insert(address.to_string());
    }
    for (const auto& [address, expiry] : profile.LearntIpv6Addresses) {
        addresses.insert(address.to_string());
    }
    return addresses;
}

/// Configures what the device's DHCP client was given.
constexpr const char* kDhcpScript = R"(#!/bin/sh
case "$1" in
bound|renew)
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/$mask" dev "$interface"
    if [ -n "$router" ]; then
        ip route replace default via "${router%% *}" dev "$interface"
    fi
    ;;
esac
exit 0
)";

class CaptureWorldTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name uplink0 netns " + upstream.name() +
                       " && ip addr add 192.168.50.1/24 dev lan0"
                       " && ip addr add 2001:db8:50::1/64 dev lan0 nodad"
                       " && ip addr add 198.51.100.2/24 dev wan0"
                       " && ip addr add 2001:db8:51::2/64 dev wan0 nodad"
                       " && ip link set lan0 up && ip link set wan0 up"
                       " && ip route add default via 198.51.100.1"),
            0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDevice.str() +
                             " && ip addr add 2001:db8:50::100/64 dev eth0 nodad"
                             " && ip link set eth0 up"),
                  0);
        ASSERT_EQ(upstream.run("ip addr add 198.51.100.1/24 dev uplink0"
                               " && ip addr add 2001:db8:51::1/64 dev uplink0 nodad"
                               " && ip link set uplink0 up"),
                  0);

        // The capture is open before any peer runs, so that it sees everything they send.
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        lan.emplace(*cache, false);
        wan.emplace(*cache, false);
        ASSERT_GE(lan->Open("lan0", 64), 0);
        ASSERT_GE(wan->Open("wan0", 64), 0);

        ASSERT_NO_FATAL_FAILURE(
            startDnsmasq(upstream, "upstream",
                         {"--listen-address=198.51.100.1", "--listen-address=2001:db8:51::1",
                          "--host-record=cloud.vistacam.example,203.0.113.10,2001:db8::10",
                          "--cname=alias.vistacam.example,cloud.vistacam.example",
                          "--host-record=edge.vistacam.example,203.0.113.20,2001:db8::20"}));
        // No cache in the router, so that every question goes upstream; one name goes to the
        // upstream's IPv6 address, so that both families cross the WAN.
        ASSERT_NO_FATAL_FAILURE(
            startDnsmasq(router, "router",
                         {"--listen-address=192.168.50.1", "--listen-address=2001:db8:50::1",
                          "--server=198.51.100.1", "--server=/edge.vistacam.example/2001:db8:51::1",
                          "--server=/evil.example/203.0.113.53", "--cache-size=0",
                          "--dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,1h",
                          "--dhcp-leasefile=" + dir.file("leases"), "--no-ping"}));
    }

    void TearDown() override {
        Clock::pin(0);
        processes.clear();
        wan.reset();
        lan.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Starts dnsmasq without any system configuration and waits until it has written its pid
    /// file, which it does once its sockets are bound. It keeps the root user and group: a
    /// change of credentials would also cancel the signal that ends it with the test process.
    void startDnsmasq(const NetworkNamespace& ns, const std::string& name,
                      const std::vector<std::string>& options) {
        const std::string pidFile = dir.file(name + ".pid");
        const std::string log = dir.file(name + ".log");
        std::vector<std::string> args = {"dnsmasq",
                                         "--conf-file=/dev/null",
                                         "--keep-in-foreground",
                                         "--pid-file=" + pidFile,
                                         "--log-facility=-",
                                         "--user=root",
                                         "--group=root",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces"};
        args.insert(args.end(), options.begin(), options.end());
        processes.push_back(std::make_unique<NamespaceProcess>(ns, args, log));
        NamespaceProcess& process = *processes.back();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (vornel::test::readFile(pidFile).empty()) {
            ASSERT_FALSE(process.reaped()) << name << " dnsmasq ended:\n"
                                           << vornel::test::readFile(log);
            ASSERT_LT(std::chrono::steady_clock::now(), end) << vornel::test::readFile(log);
            std::this_thread::sleep_for(20ms);
        }
    }

    /// Runs the device's DHCP client against the router and captures the exchange; returns
    /// the address the device configured ("" when it got none).
    std::string lease() {
        const std::string script = dir.write("udhcpc.script", kDhcpScript);
        chmod(script.c_str(), 0755);
        EXPECT_EQ(device.run("udhcpc -i eth0 -x hostname:ipcam-1 -V VistacamHD -f -q -n -t 5 -T 1"
                             " -s " +
                             script + " >/dev/null 2>&1"),
                  0);
        drain({&*lan, &*wan});
        const std::string text = device.output("ip -4 -o addr show dev eth0");
        std::smatch address;
        if (!std::regex_search(text, address, std::regex("inet (192\\.168\\.50\\.[0-9]+)/24"))) {
            return "";
        }
        return address[1];
    }

    /// Asks the router from the device with dig and captures the exchange; dig's short answer.
    std::string dig(const std::string& arguments) {
        const std::string answer = device.output("dig +short +tries=2 +time=2 " + arguments);
        drain({&*lan, &*wan});
        return answer;
    }

    /// Starts a name server of the attacker's in the upstream namespace, at 203.0.113.53 and
    /// 2001:db8:51::53: it claims cloud.vistacam.example for itself, answers evil.example
    /// with a chain through it, and time.vistacam.example truthfully. Lets the router forward
    /// between LAN and WAN, the device reach it through the router, and the upstream route
    /// back to the LAN (which NAT makes unnecessary).
    void startAttackersServer() {
        ASSERT_EQ(upstream.run("ip addr add 203.0.113.53/24 dev uplink0"
                               " && ip addr add 2001:db8:51::53/64 dev uplink0 nodad"
                               " && ip route add 192.168.50.0/24 via 198.51.100.2"
                               " && ip -6 route add 2001:db8:50::/64 via 2001:db8:51::2"),
                  0);
        ASSERT_EQ(router.run("sysctl -qw net.ipv4.ip_forward=1"
                             " && sysctl -qw net.ipv6.conf.all.forwarding=1"),
                  0);
        ASSERT_EQ(device.run("ip -6 route add default via 2001:db8:50::1"), 0);
        ASSERT_NO_FATAL_FAILURE(
            startDnsmasq(upstream, "attacker",
                         {"--listen-address=203.0.113.53", "--listen-address=2001:db8:51::53",
                          "--host-record=cloud.vistacam.example,203.0.113.66,2001:db8::66",
                          "--cname=evil.example,cloud.vistacam.example",
                          "--host-record=time.vistacam.example,203.0.113.67"}));
    }

    /// Loads profiles allowing the given names, one profile per entry, and enters their names
    /// into the allow-lists as a match run would; returns the profiles in the same order.
    std::vector<std::shared_ptr<DeviceProfile>> loadProfiles(
        const std::vector<std::string>& allowed) {
        std::string text = "[";
        for (size_t i = 0; i < allowed.size(); ++i) {
            text += std::string(i == 0 ? "" : ",") +
                    R"({"DeviceProfileVersion": 1, "DeviceProfileUuid": "uuid-)" +
                    std::to_string(i) + R"(", "Identifiers": [{"IdentifyConfidenceLevel": "High",
                    "MustMatch": {"DhcpHostname": "ipcam-*"}}], "AllowedEndpoints": [")" +
                    allowed[i] + R"("]})";
        }
        cache->loadDeviceProfiles(dir.write("profiles.json", text + "]"));
        cache->updateDeviceProfileMatchesDnsData();
        std::vector<std::shared_ptr<DeviceProfile>> profiles;
        for (size_t i = 0; i < allowed.size(); ++i) {
            profiles.push_back(cache->DeviceProfileMap.at("uuid-" + std::to_string(i)));
            EXPECT_TRUE(profiles.back()->Valid);
            EXPECT_EQ(cache->FqdnDeviceProfileMap[allowed[i]].count(profiles.back()), 1u);
        }
        return profiles;
    }

    const Host* deviceHost() const {
        const auto found = cache->HostMap.find(kDevice.get());
        return found == cache->HostMap.end() ? nullptr : found->second.get();
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace upstream;
    TempDir dir;
    std::vector<std::unique_ptr<NamespaceProcess>> processes;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<PacketSnoop> lan;
    std::optional<PacketSnoop> wan;
};

TEST_F(CaptureWorldTest, DhcpAndDnsOverUdpDescribeTheDeviceAndFillTheDnsCaches) {
    const std::string leased = lease();
    ASSERT_FALSE(leased.empty()) << "the device got no lease";
    // dig puts an EDNS OPT record into its query unless told not to.
    EXPECT_NE(dig("@192.168.50.1 Cloud.VistaCam.example").find("203.0.113.10"), std::string::npos);
    EXPECT_NE(dig("@192.168.50.1 +noedns AAAA cloud.vistacam.example").find("2001:db8::10"),
              std::string::npos);

    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    // The address only the server's ACK carries; host name and vendor from the client.
    EXPECT_EQ(host->Ipv4Address, leased);
    EXPECT_EQ(host->Dhcp.IpAddress, leased);
    EXPECT_EQ(host->Dhcp.Mac.str(), kDevice.str());
    EXPECT_EQ(host->Dhcp.DhcpHostname, "ipcam-1");
    EXPECT_EQ(host->Dhcp.DhcpVendor, "VistacamHD");
    EXPECT_EQ(namesOf(host->DnsQueryList), std::set<std::string>{"cloud.vistacam.example"});
    // The router's own queries upstream and its answers to the device describe no host.
    EXPECT_EQ(cache->HostMap.size(), 1u);

    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "cloud.vistacam.example"),
              std::set<std::string>{"203.0.113.10"});
    EXPECT_EQ(cache->DnsIpv4Cache.FqdnAddresses.size(), 1u);  // one name, whatever its case
    EXPECT_EQ(addressesOf(cache->DnsIpv6Cache, "cloud.vistacam.example"),
              std::set<std::string>{"2001:db8::10"});
    EXPECT_TRUE(cache->CnameCache.Cnames.empty());
}

TEST_F(CaptureWorldTest, DnsOverTcpIsReassembledOverIpv4AndIpv6) {
    ASSERT_FALSE(lease().empty()) << "the device got no lease";
    // IPv4 on both sides; the answer holds the CNAME and the address of its target.
    const std::string alias = dig("@192.168.50.1 +tcp alias.vistacam.example");
    EXPECT_NE(alias.find("cloud.vistacam.example."), std::string::npos) << alias;
    EXPECT_NE(alias.find("203.0.113.10"), std::string::npos) << alias;
    // Without EDNS as well.
    EXPECT_NE(dig("@192.168.50.1 +tcp +noedns AAAA cloud.vistacam.example").find("2001:db8::10"),
              std::string::npos);
    // IPv6 on both sides: the router forwards this name to the upstream's IPv6 address.
    EXPECT_NE(dig("@2001:db8:50::1 +tcp AAAA Edge.VistaCam.example").find("2001:db8::20"),
              std::string::npos);
    // Both families went over TCP on both interfaces.
    EXPECT_GT(lan->streamCountV4(), 0u);
    EXPECT_GT(lan->streamCountV6(), 0u);
    EXPECT_GT(wan->streamCountV4(), 0u);
    EXPECT_GT(wan->streamCountV6(), 0u);

    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(namesOf(host->DnsQueryList),
              (std::set<std::string>{"alias.vistacam.example", "cloud.vistacam.example",
                                     "edge.vistacam.example"}));
    EXPECT_EQ(cache->HostMap.size(), 1u);

    ASSERT_EQ(cache->CnameCache.Cnames.count("alias.vistacam.example"), 1u);
    EXPECT_EQ(cache->CnameCache.Cnames.at("alias.vistacam.example").first,
              "cloud.vistacam.example");
    // The address the alias's chain ends in is the question's.
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "alias.vistacam.example"),
              std::set<std::string>{"203.0.113.10"});
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "cloud.vistacam.example"), std::set<std::string>{});
    EXPECT_EQ(addressesOf(cache->DnsIpv6Cache, "edge.vistacam.example"),
              std::set<std::string>{"2001:db8::20"});
    EXPECT_EQ(addressesOf(cache->DnsIpv6Cache, "cloud.vistacam.example"),
              std::set<std::string>{"2001:db8::10"});
}

TEST_F(CaptureWorldTest, GappedStreamsOfOneClientLeaveTheOthersDnsOverTcpRecorded) {
    ASSERT_FALSE(lease().empty()) << "the device got no lease";
    // Another machine on the LAN, injected as raw frames from the device's link: 300 streams
    // to the router's port 53, the first 130 filled with 60,000 octets behind a gap each,
    // which no reassembly can ever hand out.
    const std::string attackerMac = "02:00:00:00:50:66";
    std::string routerMac = router.output("cat /sys/class/net/lan0/address");
    while (!routerMac.empty() && routerMac.back() == '\n') {
        routerMac.pop_back();
    }
    const std::vector<uint8_t> filler(1400, 0x5a);
    DropCounters::reset();
    {
        const EnterNamespace there(device);
        Socket raw(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        ASSERT_GE(raw.fd(), 0) << strerror(errno);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        to.sll_halen = 6;
        const auto send = [&](uint16_t port, uint32_t seq, uint16_t flags,
                              const std::vector<uint8_t>& payload) {
            Tins::EthernetII frame(routerMac, attackerMac);
            frame /= Tins::IP("192.168.50.1", "192.168.50.66");
            Tins::TCP tcp(53, port);
            tcp.seq(seq);
            tcp.flags(flags);
            frame /= tcp;
            if (!payload.empty()) {
                frame /= Tins::RawPDU(payload);
            }
            const std::vector<uint8_t> octets = frame.serialize();
            return sendto(raw.fd(), octets.data(), octets.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to),
                          sizeof to) == static_cast<ssize_t>(octets.size());
        };
        for (uint16_t i = 0; i < 300; ++i) {
            const auto port = static_cast<uint16_t>(20000 + i);
            ASSERT_TRUE(send(port, 1000, Tins::TCP::SYN, {})) << strerror(errno);
            if (i < 130) {
                for (uint32_t offset = 100; offset < 60000; offset += 1400) {
                    ASSERT_TRUE(send(port, 1001 + offset, Tins::TCP::ACK, filler));
                }
            }
            // Each stream's frames fit the ring; it is emptied before the next.
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = lan->getFileHandle();
            for (unsigned n = 0; n <= lan->BlockCount && !lan->processEvent(event); ++n) {
            }
        }
    }
    drain({&*lan, &*wan});
    const TcpReassemblyBudget& budget = *lan->Budget;
    EXPECT_EQ(lan->clientStreamCount(Tins::IPv4Address("192.168.50.66")),
              lan->maxStreamsPerClient());
    EXPECT_LE(budget.Used, budget.ShareLimit);
    EXPECT_GT(budget.Used, budget.ShareLimit / 2);
    EXPECT_GT(DropCounters::get("tcp.client-stream-share-full"), 0u);
    EXPECT_GT(DropCounters::get("tcp.reassembly-budget-spent"), 0u);
    // The ring lost nothing: every frame above was seen.
    EXPECT_EQ(lan->readCaptureStatistics().Drops, 0u);

    const std::string alias = dig("@192.168.50.1 +tcp alias.vistacam.example");
    EXPECT_NE(alias.find("203.0.113.10"), std::string::npos) << alias;
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->DnsQueryList.count("alias.vistacam.example"), 1u);
}

const MacAddress kPeer("02:00:00:00:50:02");

/// A DNS query (RD set) for one name, padded with zero octets to at least size octets.
std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& name, size_t size) {
    std::vector<uint8_t> message = {static_cast<uint8_t>(id >> 8),
                                    static_cast<uint8_t>(id),
                                    0x01,
                                    0x00,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
    size_t start = 0;
    while (start < name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        message.push_back(static_cast<uint8_t>(dot - start));
        message.insert(message.end(), name.begin() + static_cast<long>(start),
                       name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    message.insert(message.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
    if (message.size() < size) {
        message.resize(size, 0);
    }
    return message;
}

/// One snoop on a veth whose far end, in a peer namespace, sends traffic of every kind.
class CaptureFilterTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(snooped.run("ip link add lan0 type veth peer name eth0 netns " + peer.name() +
                              " && ip addr add 192.168.50.1/24 dev lan0"
                              " && ip addr add 2001:db8:50::1/64 dev lan0 nodad"
                              " && ip link set lan0 up"),
                  0);
        ASSERT_EQ(peer.run("ip link set eth0 address " + kPeer.str() +
                           " && ip addr add 192.168.50.2/24 dev eth0"
                           " && ip addr add 2001:db8:50::2/64 dev eth0 nodad"
                           " && ip link set eth0 up"),
                  0);
        inside.emplace(snooped);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        snoop.emplace(*cache, true);
        ASSERT_GE(snoop->Open("lan0", 64), 0);
    }

    void TearDown() override {
        sockets.clear();
        snoop.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// A socket of the peer namespace, bound to the peer's address and port.
    int peerSocket(bool ipv6, bool tcp, uint16_t port) {
        EnterNamespace there(peer);
        const int fd =
            socket(ipv6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockets.push_back(std::make_unique<Socket>(fd));
        EXPECT_GE(fd, 0);
        const sockaddr_storage address = addressOf(ipv6, "2", port);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address),
                       ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
                  0)
            << "port " << port << ": " << strerror(errno);
        return fd;
    }

    /// 192.168.50.<host> or 2001:db8:50::<host> with port.
    static sockaddr_storage addressOf(bool ipv6, const std::string& host, uint16_t port) {
        sockaddr_storage storage{};
        if (ipv6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(port);
            inet_pton(AF_INET6, ("2001:db8:50::" + host).c_str(), &address->sin6_addr);
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(port);
            inet_pton(AF_INET, ("192.168.50." + host).c_str(), &address->sin_addr);
        }
        return storage;
    }

    NetworkNamespace snooped;
    NetworkNamespace peer;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<PacketSnoop> snoop;
};

TEST_F(CaptureFilterTest, OnlyDnsAndDhcpReachTheRing) {
    struct Case {
        std::string name;
        bool ipv6;
        bool tcp;  // a connection attempt to a closed port: a SYN and the RST that answers it
        uint16_t sourcePort;
        uint16_t destinationPort;
        size_t size;      // UDP payload; beyond the MTU the datagram leaves in fragments
        unsigned frames;  // frames that must reach the ring
    };
    const std::vector<Case> cases = {
        {"UDP to port 80", false, false, 40001, 80, 0, 0},
        {"UDP from port 80", false, false, 80, 40002, 0, 0},
        {"UDP between other ports", false, false, 5353, 8000, 0, 0},
        {"UDP to port 53", false, false, 40003, 53, 0, 1},
        {"UDP from port 53", false, false, 53, 40004, 0, 1},
        {"DHCP client to server", false, false, 68, 67, 0, 1},
        {"DHCP server to client", false, false, 67, 68, 0, 1},
        {"other port to DHCP server", false, false, 40005, 67, 0, 1},
        {"IPv6 UDP to port 80", true, false, 40006, 80, 0, 0},
        {"IPv6 UDP to port 53", true, false, 40007, 53, 0, 1},
        {"IPv6 DHCPv6 ports", true, false, 546, 547, 0, 0},
        {"TCP to port 80", false, true, 40008, 80, 0, 0},
        {"TCP to port 53", false, true, 40009, 53, 0, 2},
        {"IPv6 TCP to port 80", true, true, 40010, 80, 0, 0},
        {"IPv6 TCP to port 53", true, true, 40011, 53, 0, 2},
        // Only the first fragment carries the ports; the kernel drops the others.
        {"fragmented UDP to port 53", false, false, 40012, 53, 3000, 1},
    };

    LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = peerSocket(c.ipv6, c.tcp, c.sourcePort);
        const sockaddr_storage target = addressOf(c.ipv6, "1", c.destinationPort);
        const auto* to = reinterpret_cast<const sockaddr*>(&target);
        const socklen_t length = c.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (c.tcp) {
            const timeval timeout{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            EXPECT_EQ(connect(fd, to, length), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
            continue;
        }
        if (!c.ipv6) {
            const int fragment = IP_PMTUDISC_DONT;
            setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &fragment, sizeof fragment);
        }
        const auto query =
            dnsQuery(c.sourcePort, "p" + std::to_string(c.sourcePort) + ".example", c.size);
        EXPECT_EQ(sendto(fd, query.data(), query.size(), 0, to, length),
                  static_cast<ssize_t>(query.size()));
    }
    // Frames reach the ring in the order they were sent: once this query is recorded, every
    // frame before it has been handled.
    const int marker = peerSocket(false, false, 40099);
    const auto query = dnsQuery(1, "marker.example", 0);
    const sockaddr_storage target = addressOf(false, "1", 53);
    ASSERT_EQ(sendto(marker, query.data(), query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)),
              static_cast<ssize_t>(query.size()));
    const auto markerSeen = [this] {
        const auto host = cache->HostMap.find(kPeer.get());
        return host != cache->HostMap.end() && host->second->inDnsQueryList("marker.example");
    };
    drain({&*snoop}, markerSeen);
    drain({&*snoop});
    const std::string logged = capture.text();
    ASSERT_TRUE(markerSeen()) << logged;

    unsigned frames = 1;  // the marker
    std::set<std::string> queried = {"marker.example"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames += c.frames;
        const std::string source = std::to_string(c.sourcePort);
        const std::string destination = std::to_string(c.destinationPort);
        if (c.tcp) {
            EXPECT_EQ(
                countOf(logged, "TCP source port " + source + ", dest port " + destination + ","),
                c.frames / 2);
            EXPECT_EQ(
                countOf(logged, "TCP source port " + destination + ", dest port " + source + ","),
                c.frames / 2);
            continue;
        }
        const bool fragmented = c.size > 1500;
        EXPECT_EQ(countOf(logged, "UDP source port " + source + ", dest port " + destination + ","),
                  fragmented ? 0 : c.frames);
        if (c.frames > 0 && !fragmented && (c.sourcePort == 53 || c.destinationPort == 53)) {
            queried.insert("p" + source + ".example");
        }
    }
    EXPECT_EQ(countOf(logged, "PacketSnoop: Processing packet "), frames) << logged;
    EXPECT_EQ(countOf(logged, "Fragmented IPv4 packets are not supported, discarding"), 1u);
    // The peers' ARP and ICMPv6 (neighbour discovery) never came through either.
    EXPECT_EQ(countOf(logged, "Received packet with unsupported protocol"), 0u);
    EXPECT_EQ(countOf(logged, "only support for IPv6 without optional headers"), 0u);
    ASSERT_EQ(cache->HostMap.count(kPeer.get()), 1u);
    EXPECT_EQ(namesOf(cache->HostMap.at(kPeer.get())->DnsQueryList), queried);
    // Each SYN to port 53 opened a stream; the RSTs from port 53 found none and opened none.
    EXPECT_EQ(snoop->streamCountV4(), 1u);
    EXPECT_EQ(snoop->streamCountV6(), 1u);
}

}  // namespace

namespace {

/// A DNS answer (QR, RD, RA set) to one question for an A record of name, with the A records
/// given as (owner, address).
std::vector<uint8_t> dnsAnswer(uint16_t id, const std::string& question,
                               const std::vector<std::pair<std::string, std::string>>& records) {
    Tins::DNS dns;
    dns.id(id);
    dns.type(Tins::DNS::RESPONSE);
    dns.recursion_desired(1);
    dns.recursion_available(1);
    dns.add_query(Tins::DNS::query(question, Tins::DNS::A, Tins::DNS::INTERNET));
    for (const auto& [owner, address] : records) {
        dns.add_answer(Tins::DNS::resource(owner, address, Tins::DNS::A, Tins::DNS::INTERNET, 300));
    }
    return dns.serialize();
}

/// A UDP socket of the calling thread's namespace bound to address:port.
int boundUdpSocket(std::vector<std::unique_ptr<Socket>>& sockets, const std::string& address,
                   uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockets.push_back(std::make_unique<Socket>(fd));
    EXPECT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
        << address << ":" << port << ": " << strerror(errno);
    return fd;
}

void sendUdp(int fd, const std::vector<uint8_t>& payload, const std::string& address,
             uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
}

// The router asks a name server of the internet; what comes back on the WAN is taken only
// when it is that server's answer to that query, and only for the names it asked about.
TEST_F(CaptureWorldTest, WanAnswersThatAreNotTheQuerysOwnStoreNothing) {
    ASSERT_EQ(upstream.run("ip addr add 198.51.100.7/24 dev uplink0"
                           " && ip addr add 198.51.100.66/24 dev uplink0"),
              0);
    std::vector<std::unique_ptr<Socket>> sockets;
    const int client = boundUdpSocket(sockets, "198.51.100.2", 41000);
    boundUdpSocket(sockets, "198.51.100.2", 41001);  // the other client port, so no ICMP
    int server = -1;
    int otherServer = -1;
    {
        EnterNamespace there(upstream);
        server = boundUdpSocket(sockets, "198.51.100.7", 53);
        otherServer = boundUdpSocket(sockets, "198.51.100.66", 53);
    }
    DropCounters::reset();
    const auto ask = [&](uint16_t id, const std::string& name) {
        sendUdp(client, dnsQuery(id, name, 0), "198.51.100.7", 53);
    };
    // From another server.
    ask(101, "p1.vistacam.example");
    sendUdp(otherServer,
            dnsAnswer(101, "p1.vistacam.example", {{"p1.vistacam.example", "203.0.113.61"}}),
            "198.51.100.2", 41000);
    // To another client port.
    ask(102, "p2.vistacam.example");
    sendUdp(server,
            dnsAnswer(102, "p2.vistacam.example", {{"p2.vistacam.example", "203.0.113.62"}}),
            "198.51.100.2", 41001);
    // For another question.
    ask(103, "p3.vistacam.example");
    sendUdp(server,
            dnsAnswer(103, "p3x.vistacam.example",
                      {{"p3x.vistacam.example", "203.0.113.63"},
                       {"p3.vistacam.example", "203.0.113.63"}}),
            "198.51.100.2", 41000);
    // With an address for an allowed name beside the one asked for.
    ask(104, "p4.vistacam.example");
    sendUdp(server,
            dnsAnswer(104, "p4.vistacam.example",
                      {{"p4.vistacam.example", "203.0.113.64"},
                       {"cloud.vistacam.example", "203.0.113.66"}}),
            "198.51.100.2", 41000);
    // A second answer to a query answered already.
    ask(105, "p5.vistacam.example");
    sendUdp(server,
            dnsAnswer(105, "p5.vistacam.example", {{"p5.vistacam.example", "203.0.113.65"}}),
            "198.51.100.2", 41000);
    sendUdp(server,
            dnsAnswer(105, "p5.vistacam.example", {{"p5.vistacam.example", "203.0.113.69"}}),
            "198.51.100.2", 41000);
    // A query from the internet to the router awaits no answer, and fills no table.
    sendUdp(server, dnsQuery(106, "p6.vistacam.example", 0), "198.51.100.2", 53);
    drain({&*lan, &*wan});

    for (const char* name : {"p1.vistacam.example", "p2.vistacam.example", "p3.vistacam.example",
                             "p3x.vistacam.example", "cloud.vistacam.example"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, name), std::set<std::string>{});
    }
    // The answers that are the query's own still feed the cache, with their own names only.
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "p4.vistacam.example"),
              std::set<std::string>{"203.0.113.64"});
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "p5.vistacam.example"),
              std::set<std::string>{"203.0.113.65"});
    EXPECT_EQ(cache->DnsIpv4Cache.FqdnAddresses.size(), 2u);
    EXPECT_EQ(DropCounters::get("dns.unmatched-answer"), 4u);
    EXPECT_EQ(DropCounters::get("dns.unrelated-record"), 1u);
    EXPECT_EQ(DropCounters::get("dns.wan-query-not-sent"), 1u);
    // The queries without their answer still wait for it.
    EXPECT_EQ(cache->DnsQueryCache.size(), 3u);
}

/// A LAN interface with a trunk behind it: the peer sends VLAN-tagged frames as well.
class VlanCaptureTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(snooped.run("ip link add lan0 type veth peer name eth0 netns " + peer.name() +
                              " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"),
                  0);
        ASSERT_EQ(peer.run("ip link set eth0 address " + kPeer.str() +
                           " && ip addr add 192.168.50.2/24 dev eth0 && ip link set eth0 up"),
                  0);
        // The kernel of the test machine may lack VLAN devices; the parent's capture is
        // tested all the same.
        vlanDevices = snooped.run(
                          "ip link add link lan0 name lan0.10 type vlan id 10"
                          " && ip addr add 192.168.60.1/24 dev lan0.10"
                          " && ip link set lan0.10 up 2>/dev/null") == 0 &&
                      peer.run(
                          "ip link add link eth0 name eth0.10 type vlan id 10"
                          " && ip addr add 192.168.60.2/24 dev eth0.10"
                          " && ip link set eth0.10 up") == 0;
        lanMac = snooped.output("cat /sys/class/net/lan0/address");
        while (!lanMac.empty() && lanMac.back() == '\n') {
            lanMac.pop_back();
        }
        inside.emplace(snooped);
        std::unordered_set<std::string> lans = {"lan0"};
        if (vlanDevices) {
            lans.insert("lan0.10");
        }
        interfaces.emplace(lans, std::unordered_set<std::string>{}, false);
        parentCache.emplace(*interfaces, "", 3600, "", false, false);
        parent.emplace(*parentCache, false);
        ASSERT_GE(parent->Open("lan0", 64), 0);
        DropCounters::reset();
    }

    void TearDown() override {
        vlan.reset();
        parent.reset();
        vlanCache.reset();
        parentCache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Sends a DNS query for name from the peer as one raw Ethernet frame, with an 802.1Q tag
    /// of VLAN 10 when tagged.
    void sendRawQuery(const std::string& name, bool tagged) {
        const auto query = dnsQuery(7, name, 0);
        Tins::EthernetII frame(lanMac, kPeer.str());
        frame /= Tins::IP("192.168.50.1", "192.168.50.2");
        frame /= Tins::UDP(53, 40000);
        frame /= Tins::RawPDU(query);
        std::vector<uint8_t> octets = frame.serialize();
        if (tagged) {
            const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x0A};
            octets.insert(octets.begin() + 12, tag, tag + 4);
        }
        EnterNamespace there(peer);
        Socket raw(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        ASSERT_GE(raw.fd(), 0) << strerror(errno);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        to.sll_halen = 6;
        ASSERT_EQ(sendto(raw.fd(), octets.data(), octets.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(octets.size()))
            << strerror(errno);
    }

    std::set<std::string> queried(const HostCache& cache) const {
        const auto host = cache.HostMap.find(kPeer.get());
        return host == cache.HostMap.end() ? std::set<std::string>{}
                                           : namesOf(host->second->DnsQueryList);
    }

    NetworkNamespace snooped;
    NetworkNamespace peer;
    bool vlanDevices = false;
    std::string lanMac;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> parentCache;
    std::optional<HostCache> vlanCache;
    std::optional<PacketSnoop> parent;
    std::optional<PacketSnoop> vlan;
};

TEST_F(VlanCaptureTest, TaggedFramesOnTheParentAreNotRecorded) {
    sendRawQuery("tagged.example", true);
    sendRawQuery("untagged.example", false);
    const auto seen = [this] { return queried(*parentCache).count("untagged.example") != 0; };
    drain({&*parent}, seen);
    ASSERT_TRUE(seen());
    EXPECT_EQ(queried(*parentCache), std::set<std::string>{"untagged.example"});
    EXPECT_EQ(DropCounters::get("frame.vlan"), 1u);
}

TEST_F(VlanCaptureTest, CaptureOnTheVlanInterfaceRecordsItsDevices) {
    if (!vlanDevices) {
        GTEST_SKIP() << "this kernel has no VLAN devices (8021q)";
    }
    vlanCache.emplace(*interfaces, "", 3600, "", false, false);
    vlan.emplace(*vlanCache, false);
    ASSERT_GE(vlan->Open("lan0.10", 64), 0);
    // Real traffic of both networks: the peer's own stack sends, tagging on eth0.10.
    ASSERT_EQ(peer.run("dig +tries=1 +time=1 @192.168.60.1 tagged.example >/dev/null;"
                       " dig +tries=1 +time=1 @192.168.50.1 untagged.example >/dev/null; true"),
              0);
    drain({&*parent, &*vlan});
    EXPECT_EQ(queried(*parentCache), std::set<std::string>{"untagged.example"});
    EXPECT_EQ(queried(*vlanCache), std::set<std::string>{"tagged.example"});
    EXPECT_GE(DropCounters::get("frame.vlan"), 1u);
}

}  // namespace

// A device may ask a name server of its own choosing, which answers what it likes; the router's
// capture sees that query leave the WAN like the router's own. Its answer must feed no
// allow-list, routed or behind NAT, over UDP and TCP, IPv4 and IPv6, while the router's own
// answers and those of a trusted server still do.
TEST_F(CaptureWorldTest, AnswersToADevicesQueryToAServerOfItsOwnFeedNoAllowList) {
    ASSERT_FALSE(lease().empty()) << "the device got no lease";
    ASSERT_NO_FATAL_FAILURE(startAttackersServer());
    const auto camera = loadProfiles({"cloud.vistacam.example"}).front();
    const auto askAttacker = [&](const std::string& options, const std::string& expected,
                                 const std::vector<PacketSnoop*>& readFirst) {
        const std::string answer =
            device.output("dig +short +tries=2 +time=2 " + options + " cloud.vistacam.example");
        EXPECT_NE(answer.find(expected), std::string::npos) << answer;
        drain(readFirst);
        drain({&*lan, &*wan});
    };
    DropCounters::reset();
    {
        SCOPED_TRACE("routed, UDP, IPv4");
        askAttacker("@203.0.113.53", "203.0.113.66", {&*lan, &*wan});
    }
    {
        SCOPED_TRACE("routed, TCP, IPv6");
        askAttacker("@2001:db8:51::53 +tcp AAAA", "2001:db8::66", {&*lan, &*wan});
    }
    // Behind NAT the query leaves with the router's address. The WAN capture is read first,
    // as happens when its ring block is handed over before the LAN's: conntrack alone tells.
    ASSERT_EQ(router.run("iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE"), 0);
    ASSERT_EQ(upstream.run("ip route del 192.168.50.0/24 via 198.51.100.2"), 0);
    {
        SCOPED_TRACE("behind NAT, UDP, WAN read first");
        askAttacker("@203.0.113.53", "203.0.113.66", {&*wan});
    }
    {
        SCOPED_TRACE("behind NAT, TCP, WAN read first");
        askAttacker("@203.0.113.53 +tcp", "203.0.113.66", {&*wan});
    }
    EXPECT_EQ(DropCounters::get("dns.answer-to-device-query"), 4u);
    EXPECT_EQ(learntBy(*camera), std::set<std::string>{});
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "cloud.vistacam.example"), std::set<std::string>{});
    EXPECT_EQ(addressesOf(cache->DnsIpv6Cache, "cloud.vistacam.example"), std::set<std::string>{});

    // The router's own resolver, behind the same NAT, still feeds the camera's allow-list.
    EXPECT_NE(dig("@192.168.50.1 cloud.vistacam.example").find("203.0.113.10"), std::string::npos);
    EXPECT_EQ(learntBy(*camera), std::set<std::string>{"203.0.113.10"});
    // And so does a server the configuration trusts, whoever asks it.
    cache->setTrustedDnsServers({"203.0.113.53"});
    const auto moreNames = loadProfiles({"cloud.vistacam.example", "time.vistacam.example"});
    EXPECT_NE(dig("@203.0.113.53 time.vistacam.example").find("203.0.113.67"), std::string::npos);
    EXPECT_EQ(learntBy(*moreNames[1]), std::set<std::string>{"203.0.113.67"});
    EXPECT_EQ(DropCounters::get("dns.answer-to-device-query"), 4u);
}

// An answer vouches only for its question: an allowed name met inside another question's chain
// gains nothing, and an alias a chain made lasts only as long as the chain.
TEST_F(CaptureWorldTest, AChainFeedsOnlyTheProfilesOfItsQuestion) {
    ASSERT_FALSE(lease().empty()) << "the device got no lease";
    ASSERT_NO_FATAL_FAILURE(startAttackersServer());
    Clock::pin(time(nullptr));
    const auto profiles = loadProfiles({"cloud.vistacam.example", "alias.vistacam.example"});
    const auto& direct = *profiles[0];
    const auto& viaAlias = *profiles[1];

    // A CDN chain from an allowed name: its end is allowed, and its target an alias.
    const std::string alias = dig("@192.168.50.1 alias.vistacam.example");
    EXPECT_NE(alias.find("203.0.113.10"), std::string::npos) << alias;
    EXPECT_EQ(learntBy(viaAlias), std::set<std::string>{"203.0.113.10"});
    EXPECT_EQ(cache->FqdnDeviceProfileMap["cloud.vistacam.example"].count(profiles[1]), 1u);

    // The attacker's chain from a name nobody allows through the allowed name, which it
    // claims for itself; the router's resolver passes it on.
    const std::string evil = dig("@192.168.50.1 evil.example");
    EXPECT_NE(evil.find("203.0.113.66"), std::string::npos) << evil;
    EXPECT_EQ(learntBy(direct), std::set<std::string>{});
    EXPECT_EQ(learntBy(viaAlias), std::set<std::string>{"203.0.113.10"});
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "cloud.vistacam.example"), std::set<std::string>{});
    EXPECT_EQ(addressesOf(cache->DnsIpv4Cache, "evil.example"),
              std::set<std::string>{"203.0.113.66"});

    // Once the chain has expired, the alias is gone from the profile that only had it through
    // the chain; the profile that allows the name itself keeps it.
    Clock::pin(Clock::now() + DnsCnameCache::kMinimumLifetime + 2);
    cache->Prune(false);
    EXPECT_EQ(cache->FqdnDeviceProfileMap["cloud.vistacam.example"].count(profiles[1]), 0u);
    EXPECT_EQ(cache->FqdnDeviceProfileMap["cloud.vistacam.example"].count(profiles[0]), 1u);
    EXPECT_EQ(learntBy(viaAlias), std::set<std::string>{});  // lapsed with the chain
    // A later answer for the name itself reaches only the profile that allows it.
    EXPECT_NE(dig("@192.168.50.1 cloud.vistacam.example").find("203.0.113.10"), std::string::npos);
    EXPECT_EQ(learntBy(direct), std::set<std::string>{"203.0.113.10"});
    EXPECT_EQ(learntBy(viaAlias), std::set<std::string>{});
}
