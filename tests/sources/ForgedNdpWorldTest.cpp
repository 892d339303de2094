// Forged NDP against the real kernel. A router namespace with a LAN bridge forwards IPv6 to an
// internet namespace; a camera and an attacker sit on the bridge. The neighbour table,
// conntrack and the LAN capture run in the router as the event loop drives them, all feeding
// one host cache. The attacker sends Neighbor Solicitations and override Neighbor
// Advertisements naming its own MAC for the camera's new address (raw frames from its own
// namespace, tests/support/forge-frames.py), which the router's kernel takes, and relays what
// the router then sends it on to the camera, as a man in the middle would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/DropCounters.h"
#include "daemon/Config.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/FlowTrack.h"
#include "sources/NeighbourTable.h"
#include "sources/PacketSnoop.h"
#include "tests/support/IpAddressText.h"
#include "tests/support/TestSupport.h"

using vornel::test::aaaaQuery;
using vornel::test::addressOf;
using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;

namespace {

using namespace std::chrono_literals;

const MacAddress kCamera("02:00:00:00:00:30");
const MacAddress kAttacker("02:00:00:00:00:66");
const std::string kRouterMac = "02:00:00:00:00:01";
const std::string kRouter = "2001:db8:50::1";
const std::string kFirstAddress = "2001:db8:50::30";
const std::string kNewAddress = "2001:db8:50::31";  ///< the camera's new address, forged for
const std::string kServer = "2001:db8::80";

sockaddr_in6 socketAddress(const std::string& address, uint16_t port) {
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &at.sin6_addr);
    return at;
}

/// A socket made inside ns, bound to address and port (0: any), with five-second time-outs.
Socket boundIn(const NetworkNamespace& ns, int type, const std::string& address, uint16_t port) {
    const EnterNamespace enter(ns);
    Socket socket6(socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(socket6.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const timeval wait{5, 0};
    setsockopt(socket6.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(socket6.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const sockaddr_in6 at = socketAddress(address, port);
    if (bind(socket6.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ADD_FAILURE() << "cannot bind " << address << " port " << port << ": " << strerror(errno);
    }
    return socket6;
}

/// Sends one UDP datagram from source (in ns) to the server's port.
void udpFrom(const NetworkNamespace& ns, const std::string& source, uint16_t port,
             const std::string& payload = "x", const std::string& to = kServer) {
    const Socket client = boundIn(ns, SOCK_DGRAM, source, 0);
    const sockaddr_in6 at = socketAddress(to, port);
    // Sent from inside: the route is looked up in the thread's namespace too.
    const EnterNamespace enter(ns);
    EXPECT_EQ(sendto(client.fd(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
}

bool hasFlow(const Host* host, const std::string& destination, uint16_t port, uint8_t protocol) {
    if (host == nullptr) {
        return false;
    }
    const auto found = host->FlowCacheIpv6.find(Tins::IPv6Address(destination));
    if (found == host->FlowCacheIpv6.end()) {
        return false;
    }
    return std::any_of(found->second.Flows.begin(), found->second.Flows.end(), [&](const auto& f) {
        return f.second.DstPort == port && f.second.Protocol == protocol;
    });
}

bool asked(const Host* host, const std::string& name) {
    return host != nullptr && host->inDnsQueryList(name);
}

bool hasAddress(const Host* host, const std::string& address) {
    return host != nullptr && std::count(host->Ipv6Addresses.begin(), host->Ipv6Addresses.end(),
                                         Tins::IPv6Address(address)) != 0;
}

class ForgedNdpWorldTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
        const std::string noDad =
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
        for (const NetworkNamespace* ns : {&router, &camera, &attacker, &internet}) {
            ASSERT_EQ(ns->run(noDad + " && ip link set lo up"), 0);
        }
        ASSERT_EQ(
            router.run("ip link add br-lan address " + kRouterMac +
                       " type bridge stp_state 0 forward_delay 0 mcast_snooping 0"
                       " && ip link set br-lan up"
                       " && ip link add lan-cam type veth peer name eth0 netns " +
                       camera.name() + " && ip link add lan-att type veth peer name eth0 netns " +
                       attacker.name() +
                       " && ip link set lan-cam master br-lan up"
                       " && ip link set lan-att master br-lan up"
                       " && ip addr add " +
                       kRouter +
                       "/64 dev br-lan nodad"
                       " && ip link add wan0 type veth peer name uplink0 netns " +
                       internet.name() +
                       " && ip addr add 2001:db8:51::2/64 dev wan0 nodad && ip link set wan0 up"
                       " && ip -6 route add default via 2001:db8:51::1"
                       " && sysctl -qw net.ipv6.conf.all.forwarding=1"
                       // Connection tracking starts in a namespace once a rule uses it.
                       " && ip6tables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED"
                       " -j ACCEPT"),
            0);
        ASSERT_EQ(camera.run("ip link set eth0 address " + kCamera.str() +
                             " && ip link set eth0 up && ip addr add " + kFirstAddress +
                             "/64 dev eth0 nodad && ip -6 route add default via " + kRouter),
                  0);
        ASSERT_EQ(attacker.run("ip link set eth0 address " + kAttacker.str() +
                               " && ip link set eth0 up"
                               " && ip addr add 2001:db8:50::66/64 dev eth0 nodad"
                               " && ip -6 route add default via " +
                               kRouter),
                  0);
        ASSERT_EQ(internet.run("ip addr add 2001:db8:51::1/64 dev uplink0 nodad"
                               " && ip link set uplink0 up && ip addr add " +
                               kServer +
                               "/128 dev lo && ip -6 route add 2001:db8:50::/64 via "
                               "2001:db8:51::2"),
                  0);

        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"br-lan"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        table.emplace(*interfaces, false);
        ASSERT_GE(table->Open("", 0), 0);
        cache->Neighbours = &*table;
        flows.emplace(*cache, conf, false, cache->LocalIpAddresses);
        ASSERT_EQ(flows->Open("", 0), 0);
        lan.emplace(*cache, false);
        ASSERT_GE(lan->Open("br-lan", 64), 0);
    }

    void TearDown() override {
        lan.reset();
        flows.reset();
        if (cache) {
            cache->Neighbours = nullptr;
        }
        table.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        DropCounters::reset();
        LoggingTest::TearDown();
    }

    /// Hands every readiness of the three sources to them, as the loop would, until done()
    /// holds; false when ten seconds pass first.
    bool drive(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            pollfd fds[3] = {{table->getFileHandle(), POLLIN, 0},
                             {flows->getFileHandle(), POLLIN, 0},
                             {lan->getFileHandle(), POLLIN, 0}};
            if (poll(fds, 3, 100) <= 0) {
                continue;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            if ((fds[0].revents & POLLIN) != 0) {
                table->processEvent(event);
            }
            if ((fds[1].revents & POLLIN) != 0) {
                event.data.fd = fds[1].fd;
                flows->processEvent(event);
            }
            if ((fds[2].revents & POLLIN) != 0) {
                event.data.fd = fds[2].fd;
                for (unsigned n = 0; n <= lan->BlockCount && !lan->processEvent(event); ++n) {
                }
            }
        }
        return true;
    }

    /// Drives the sources until the notifications of every change made to the router's
    /// neighbour table so far are applied: a marker entry added last shows.
    bool settle() {
        const std::string marker = "2001:db8:50::ee";
        const auto shows = [&](bool there) {
            return [&, there] { return table->lookup(addressOf(marker)).isValid() == there; };
        };
        return router.run("ip neigh replace " + marker + " lladdr 02:00:00:00:ee:01 dev br-lan") ==
                   0 &&
               drive(shows(true)) && router.run("ip neigh del " + marker + " dev br-lan") == 0 &&
               drive(shows(false));
    }

    /// Runs the frame forger in the attacker's namespace, from its own MAC to the router's.
    void forge(const std::string& kind, const std::string& source, const std::string& what) {
        ASSERT_EQ(
            attacker.run("python3 " + std::string(VORNEL_SOURCE_DIR) +
                         "/tests/support/forge-frames.py " + kind + " eth0 " + kAttacker.str() +
                         " " + kRouterMac + " " + source + " " + kRouter + " " + what),
            0);
    }

    /// The MAC address the router's kernel holds for address, lower case; "" for none.
    std::string kernelMacOf(const std::string& address) {
        const std::string line = router.output("ip -6 neigh show " + address + " dev br-lan");
        const size_t at = line.find("lladdr ");
        return at == std::string::npos ? "" : line.substr(at + 7, 17);
    }

    const Host* hostOf(const MacAddress& mac) const {
        const auto found = cache->HostMap.find(mac.get());
        return found == cache->HostMap.end() ? nullptr : found->second.get();
    }

    NetworkNamespace router;
    NetworkNamespace camera;
    NetworkNamespace attacker;
    NetworkNamespace internet;
    Config conf{false};
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<NeighbourTable> table;
    std::optional<FlowTrack> flows;
    std::optional<PacketSnoop> lan;
};

TEST_F(ForgedNdpWorldTest, ForgedNsAndNaForTheCamerasAddressMoveNeitherItsFlowsNorItsQuestions) {
    const Socket web = boundIn(internet, SOCK_STREAM, kServer, 8000);
    ASSERT_EQ(listen(web.fd(), 4), 0);
    const Socket udp = boundIn(internet, SOCK_DGRAM, kServer, 5300);
    const auto serverGot = [&] {
        char byte;
        return recv(udp.fd(), &byte, 1, 0) == 1;
    };

    // The camera is seen: the router resolves it and conntrack reports its flow.
    udpFrom(camera, kFirstAddress, 5300);
    ASSERT_TRUE(serverGot());
    ASSERT_TRUE(drive([&] { return hasFlow(hostOf(kCamera), kServer, 5300, 17); }));

    // It takes a new address, and the router resolves that one too.
    ASSERT_EQ(
        camera.run("ip addr add " + kNewAddress + "/64 dev eth0 nodad && ping -6 -c1 -W2 -I " +
                   kNewAddress + " " + kRouter + " >/dev/null"),
        0);
    ASSERT_TRUE(drive([&] { return table->lookup(addressOf(kNewAddress)) == kCamera; }));

    // The attacker claims it: an NS from the address with its own MAC, then an override NA.
    // It relays what reaches it for the address to the camera.
    ASSERT_EQ(attacker.run("sysctl -qw net.ipv6.conf.all.forwarding=1 && ip neigh add " +
                           kNewAddress + " lladdr " + kCamera.str() + " dev eth0 nud permanent"),
              0);
    ASSERT_NO_FATAL_FAILURE(forge("ns", kNewAddress, kRouter));
    ASSERT_NO_FATAL_FAILURE(forge("na", kNewAddress, kNewAddress));
    ASSERT_EQ(kernelMacOf(kNewAddress), "02:00:00:00:00:66") << "the kernel took the claim";
    ASSERT_TRUE(settle());
    EXPECT_GE(DropCounters::get("neighbour.ipv6-claim-refused"), 1u);
    EXPECT_EQ(table->lookup(addressOf(kNewAddress)), kCamera);

    // The camera's flows from its new address, UDP and TCP through the router, are its own.
    udpFrom(camera, kNewAddress, 5300);
    ASSERT_TRUE(serverGot());
    const Socket client = boundIn(camera, SOCK_STREAM, kNewAddress, 0);
    const sockaddr_in6 to = socketAddress(kServer, 8000);
    {
        const EnterNamespace enter(camera);
        ASSERT_EQ(connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
            << strerror(errno);
    }
    const Socket accepted(accept(web.fd(), nullptr, nullptr));
    ASSERT_GE(accepted.fd(), 0);
    EXPECT_TRUE(drive([&] {
        return hasFlow(hostOf(kCamera), kServer, 8000, 6) &&
               hostOf(kCamera)->FlowCacheIpv6.at(Tins::IPv6Address(kServer)).Flows.size() == 3;
    })) << "the camera's flows from its new address";
    EXPECT_FALSE(hasFlow(hostOf(kAttacker), kServer, 8000, 6));
    EXPECT_FALSE(hasFlow(hostOf(kAttacker), kServer, 5300, 17));

    // A question is its frame's sender's: the attacker's with the camera's address as its
    // source stays the attacker's, without the address; the camera's own is the camera's.
    ASSERT_NO_FATAL_FAILURE(forge("dns", kNewAddress, "forged.vistacam.example"));
    udpFrom(camera, kNewAddress, 53, aaaaQuery(0x1234, "cloud.vistacam.example"), kRouter);
    EXPECT_TRUE(drive([&] {
        return asked(hostOf(kAttacker), "forged.vistacam.example") &&
               asked(hostOf(kCamera), "cloud.vistacam.example");
    }));
    EXPECT_FALSE(asked(hostOf(kCamera), "forged.vistacam.example"));
    EXPECT_FALSE(asked(hostOf(kAttacker), "cloud.vistacam.example"));
    EXPECT_FALSE(hasAddress(hostOf(kAttacker), kNewAddress));
    EXPECT_TRUE(hasAddress(hostOf(kCamera), kNewAddress));
    EXPECT_GE(DropCounters::get("host.ipv6-bound-elsewhere"), 1u);

    // The camera leaves. Once the router's entry for the address names it again (its answer
    // to the router's solicitation) and then fails, since nobody answers for it any more...
    ASSERT_EQ(router.run("ip neigh del " + kNewAddress +
                         " dev br-lan"
                         " && ping -6 -c1 -W2 " +
                         kNewAddress + " >/dev/null"),
              0);
    ASSERT_EQ(kernelMacOf(kNewAddress), "02:00:00:00:00:30");
    ASSERT_TRUE(settle());
    EXPECT_EQ(table->lookup(addressOf(kNewAddress)), kCamera);
    ASSERT_EQ(camera.run("ip link set eth0 down"), 0);
    router.run(
        "sysctl -qw net.ipv6.neigh.br-lan.base_reachable_time_ms=200"
        " net.ipv6.neigh.br-lan.delay_first_probe_time=1"
        " net.ipv6.neigh.br-lan.retrans_time_ms=200 net.ipv6.neigh.br-lan.ucast_solicit=1"
        " && ip neigh change " +
        kNewAddress + " dev br-lan nud stale && ping -6 -c6 -i0.5 -W1 " + kNewAddress +
        " >/dev/null");
    EXPECT_EQ(router.output("ip -6 neigh show " + kNewAddress + " dev br-lan").find("lladdr"),
              std::string::npos);
    EXPECT_TRUE(drive([&] { return !table->lookup(addressOf(kNewAddress)).isValid(); }))
        << "the camera's own entry failed";

    // ...the next claim is taken, and the address's flows go with it.
    ASSERT_EQ(attacker.run("ip neigh del " + kNewAddress + " dev eth0 && ip addr add " +
                           kNewAddress + "/128 dev eth0 nodad"),
              0);
    ASSERT_NO_FATAL_FAILURE(forge("ns", kNewAddress, kRouter));
    EXPECT_TRUE(drive([&] { return table->lookup(addressOf(kNewAddress)) == kAttacker; }));
    udpFrom(attacker, kNewAddress, 5300);
    ASSERT_TRUE(serverGot());
    EXPECT_TRUE(drive([&] { return hasFlow(hostOf(kAttacker), kServer, 5300, 17); }));
}

}  // namespace
