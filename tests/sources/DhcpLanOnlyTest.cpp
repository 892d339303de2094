// Which DHCP the capture learns from, against real peers. The router namespace bridges two LAN
// devices (a victim and an attacker) on br0, where dnsmasq hands out leases, and reaches an
// ISP segment on wan0, where another dnsmasq leases the router its WAN address. The test
// drives the PacketSnoops of br0 and wan0 as the event loop would and looks at what reached
// the host cache.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tins/dhcp.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/udp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/PacketSnoop.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

// SetUp assigns these addresses to eth0 in the two client namespaces, and the tests look hosts up
// in the cache by them, so the interface and the constant have to agree.
const MacAddress kVictim("02:00:00:00:50:10");
const MacAddress kAttacker("02:00:00:00:50:66");

/// Hands every ring block that becomes ready to its snoop until done() holds or no block has
/// come for a second.
void drain(const std::vector<PacketSnoop*>& snoops, const std::function<bool()>& done = {}) {
    const auto end = std::chrono::steady_clock::now() + 30s;  // only against a runaway
    // done is asked before each wait, so a condition that already holds returns at once. Without
    // one, the call costs at least a full second of silence, because poll has to time out with 0
    // before the loop ends.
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
            // One readiness event can stand for several filled blocks, so the snoop is called
            // again until it returns true. The bound of BlockCount + 1 calls keeps a snoop that
            // never does so from hanging the test.
            for (unsigned n = 0; n <= snoops[i]->BlockCount && !snoops[i]->processEvent(event);
                 ++n) {
            }
        }
    }
}

/// Configures what the DHCP client was given (with "keep": nothing, for the router's own
/// WAN lease, so that the test network stays as it is).
constexpr const char* kDhcpScript = R"(#!/bin/sh
[ "$KEEP" = 1 ] && exit 0
case "$1" in
bound|renew)
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/$mask" dev "$interface"
    ;;
esac
exit 0
)";

// Fixture that builds the network, the servers and the capture anew for each test. The optional
// members wait for SetUp because they need the namespaces to have their interfaces first.
class DhcpLanOnlyTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
        // The veth peers are created straight inside the other namespaces, where both clients can
        // be called eth0 without a clash. forward_delay 0 lets the bridge ports forward at once;
        // with the usual delay the first DHCP broadcasts would be lost.
        ASSERT_EQ(
            router.run("ip link add br0 type bridge forward_delay 0"
                       " && ip link add lanA type veth peer name eth0 netns " +
                       victim.name() + " && ip link add lanB type veth peer name eth0 netns " +
                       attacker.name() + " && ip link add wan0 type veth peer name uplink0 netns " +
                       isp.name() +
                       " && ip link set lanA master br0 && ip link set lanB master br0"
                       " && ip addr add 192.168.50.1/24 dev br0"
                       " && ip addr add 198.51.100.2/24 dev wan0"
                       " && ip link set br0 up && ip link set lanA up && ip link set lanB up"
                       " && ip link set wan0 up"),
            0);
        // The victim gets a MAC but no address: the one it ends up with has to come from the
        // lease, or leaseVictim() would prove nothing.
        ASSERT_EQ(
            victim.run("ip link set eth0 address " + kVictim.str() + " && ip link set eth0 up"), 0);
        ASSERT_EQ(attacker.run("ip link set eth0 address " + kAttacker.str() +
                               " && ip addr add 192.168.50.66/24 dev eth0 && ip link set eth0 up"),
                  0);
        ASSERT_EQ(isp.run("ip addr add 198.51.100.1/24 dev uplink0 && ip link set uplink0 up"), 0);

        // From here the test thread stays in the router's namespace. It has to come before the
        // snoops open, since br0 and wan0 exist by name only there.
        inside.emplace(router);
        // br0 goes into the LAN set and wan0 into the WAN set; the two tests rest on this
        // division.
        interfaces.emplace(std::unordered_set<std::string>{"br0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        lan.emplace(*cache, false);
        wan.emplace(*cache, false);
        // Both captures are open before a server or client runs, so no part of a DHCP exchange can
        // pass unseen.
        ASSERT_GE(lan->Open("br0", 64), 0);
        ASSERT_GE(wan->Open("wan0", 64), 0);

        // port=0 switches off dnsmasq's DNS side and leaves DHCP. no-ping skips the probe of an
        // address before it is offered, which would only delay the lease.
        ASSERT_NO_FATAL_FAILURE(
            startDnsmasq(router, "router",
                         {"--interface=br0", "--port=0",
                          "--dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,1h",
                          "--dhcp-leasefile=" + dir.file("router.leases"), "--no-ping"}));
        ASSERT_NO_FATAL_FAILURE(
            startDnsmasq(isp, "isp",
                         {"--interface=uplink0", "--port=0",
                          "--dhcp-range=198.51.100.50,198.51.100.60,255.255.255.0,1h",
                          "--dhcp-leasefile=" + dir.file("isp.leases"), "--no-ping"}));
        script = dir.write("udhcpc.script", kDhcpScript);
        // udhcpc executes the script as a program, so it needs the execute bit.
        chmod(script.c_str(), 0755);
    }

    void TearDown() override {
        // The servers stop first, then the objects go in the reverse order of their construction,
        // and the thread leaves the router's namespace last. GoogleTest also calls this after a
        // failed SetUp; resetting an optional that was never filled does nothing.
        processes.clear();
        wan.reset();
        lan.reset();
        cache.reset();
        interfaces.reset();
        inside.reset();
        // The counters are shared by the whole process, so they are cleared here as well as in
        // SetUp to leave no counts to a later test.
        DropCounters::reset();
        LoggingTest::TearDown();
    }

    // Starts a server and returns once its pid file has content. An ASSERT leaves only the
    // function it stands in, so callers wrap this in ASSERT_NO_FATAL_FAILURE to stop as well.
    void startDnsmasq(const NetworkNamespace& ns, const std::string& name,
                      const std::vector<std::string>& options) {
        const std::string pidFile = dir.file(name + ".pid");
        const std::string log = dir.file(name + ".log");
        // The empty configuration keeps the machine's own dnsmasq settings out. In the foreground
        // the server remains the child process that the test started, and with its log on stderr a
        // failure can show it.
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
        // The vector holds pointers, so this reference stays good even if the vector grows later.
        NamespaceProcess& process = *processes.back();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (vornel::test::readFile(pidFile).empty()) {
            // Checked before the deadline, so a server that quits at once fails with its log
            // instead of after 20 seconds.
            ASSERT_FALSE(process.reaped()) << name << " dnsmasq ended:\n"
                                           << vornel::test::readFile(log);
            ASSERT_LT(std::chrono::steady_clock::now(), end) << vornel::test::readFile(log);
            std::this_thread::sleep_for(20ms);
        }
    }

    /// The victim's DHCP client against the router; the address it configured ("" for none).
    std::string leaseVictim() {
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. The client stays in the foreground, quits once it has a lease, and gives up with
        // an error after five tries a second apart.
        EXPECT_EQ(victim.run("udhcpc -i eth0 -x hostname:victim -f -q -n -t 5 -T 1 -s " + script +
                             " >/dev/null 2>&1"),
                  0);
        // udhcpc has exited, but its frames still wait in the rings; they have to be processed
        // before a caller looks at the cache.
        drain({&*lan, &*wan});
        std::smatch address;
        const std::string text = victim.output("ip -4 -o addr show dev eth0");
        if (!std::regex_search(text, address, std::regex("inet (192\\.168\\.50\\.[0-9]+)/24"))) {
            return "";
        }
        return address[1];
    }

    /// Sends from the attacker's eth0, as one broadcast frame, a DHCP ACK that gives Yiaddr to
    /// the attacker's MAC, from SourceIp port 67.
    void forgeAck(const std::string& sourceIp, const std::string& yiaddr) {
        Tins::DHCP dhcp;
        dhcp.opcode(Tins::BootP::BOOTREPLY);
        dhcp.htype(1);
        dhcp.hlen(6);
        dhcp.xid(0x66660001);
        dhcp.yiaddr(Tins::IPv4Address(yiaddr));
        dhcp.chaddr(Tins::HWAddress<6>(kAttacker.str()));
        dhcp.type(Tins::DHCP::ACK);
        // The server identifier repeats the sender's address, so the forged message doesn't
        // contradict itself.
        dhcp.server_identifier(Tins::IPv4Address(sourceIp));
        dhcp.hostname("attacker");
        dhcp.end();
        // libtins takes the destination before the source in each of these layers: to port 68,
        // from port 67. The broadcast destination makes the bridge pass the frame up to br0.
        Tins::EthernetII frame = Tins::EthernetII("ff:ff:ff:ff:ff:ff", kAttacker.str()) /
                                 Tins::IP("255.255.255.255", sourceIp) / Tins::UDP(68, 67) / dhcp;
        const Tins::PDU::serialization_type bytes = frame.serialize();

        // Entered for this function only. Both the socket and the lookup of eth0 below have to
        // happen here, as a socket belongs to the namespace it was created in; afterwards the
        // thread is back with the router.
        const EnterNamespace in(attacker);
        const Socket raw(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        ASSERT_GE(raw.fd(), 0);
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        // The frame already carries its Ethernet header, so the index is what picks the outgoing
        // interface.
        link.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        link.sll_halen = 6;
        std::memset(link.sll_addr, 0xFF, 6);
        ASSERT_EQ(sendto(raw.fd(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&link), sizeof link),
                  static_cast<ssize_t>(bytes.size()));
    }

    NetworkNamespace router;
    NetworkNamespace victim;
    NetworkNamespace attacker;
    NetworkNamespace isp;
    TempDir dir;
    std::string script;
    // Filled by startDnsmasq() and emptied first in TearDown.
    std::vector<std::unique_ptr<NamespaceProcess>> processes;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
    std::optional<PacketSnoop> lan;
    std::optional<PacketSnoop> wan;
};

// Takes a genuine lease first and then tries to move that address to the attacker with three
// forged ACKs, of which only the one from a configured server may succeed.
TEST_F(DhcpLanOnlyTest, OnlyTheLanServersAckTiesAnAddressToADevice) {
    const std::string leased = leaseVictim();
    ASSERT_FALSE(leased.empty());
    // Asserted before at(), which would throw for a missing key.
    ASSERT_EQ(cache->IpMacMap.count(leased), 1u) << "dnsmasq's ACK was learnt";
    EXPECT_EQ(cache->IpMacMap.at(leased), kVictim.get());
    ASSERT_EQ(cache->HostMap.count(kVictim.get()), 1u);
    EXPECT_EQ(cache->HostMap.at(kVictim.get())->Dhcp.IpAddress, leased);
    EXPECT_EQ(cache->HostMap.at(kVictim.get())->Dhcp.DhcpHostname, "victim");

    struct Case {
        std::string name;
        std::string sourceIp;
        bool configuredServer;  ///< the attacker's address is named in DhcpServerAddresses
        bool moved;
    };
    const std::vector<Case> cases = {
        {"from the attacker's own address", "192.168.50.66", false, false},
        {"written with the router's address", "192.168.50.1", false, false},
        {"from a server the configuration names", "192.168.50.66", true, true},
    };
    uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the state back to what the genuine lease left, so that a row doesn't depend on the
        // one before it.
        cache->IpMacMap[leased] = kVictim.get();
        cache->HostMap.erase(kAttacker.get());
        cache->DhcpServerAddresses.clear();
        if (c.configuredServer) {
            cache->DhcpServerAddresses.insert(c.sourceIp);
        }
        ASSERT_NO_FATAL_FAILURE(forgeAck(c.sourceIp, leased));
        // The expected total runs 1, 2, 2 over the three rows, since the counter isn't reset
        // between them.
        refused += c.moved ? 0 : 1;
        // A refusal changes nothing in the cache, so the counter is the sign that the frame was
        // seen. Without it, a frame that never arrived would pass for a refused one.
        drain({&*lan, &*wan}, [&] {
            return c.moved ? cache->IpMacMap.at(leased) == kAttacker.get()
                           : DropCounters::get("dhcp.untrusted-ack") == refused;
        });
        // refused started at 0 after the real lease, so this also shows that dnsmasq's own ACK
        // wasn't counted as untrusted.
        EXPECT_EQ(DropCounters::get("dhcp.untrusted-ack"), refused);
        EXPECT_EQ(cache->IpMacMap.at(leased), c.moved ? kAttacker.get() : kVictim.get());
        EXPECT_EQ(cache->HostMap.count(kAttacker.get()), c.moved ? 1u : 0u);
        // What arrives from the address next is filed under whoever the ACK said.
        const auto owner = cache->FindOrCreateHostByIp(leased, "");
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->Mac, c.moved ? kAttacker : kVictim);
    }
}

TEST_F(DhcpLanOnlyTest, DhcpOnTheWanRecordsNothing) {
    // The router takes its own WAN lease from the ISP's server; the whole exchange crosses wan0.
    ASSERT_EQ(
        router.run("KEEP=1 udhcpc -i wan0 -f -q -n -t 5 -T 1 -s " + script + " >/dev/null 2>&1"),
        0);
    // The client may repeat a message, so three is a lower bound.
    drain({&*lan, &*wan}, [] { return DropCounters::get("dhcp.not-from-lan") >= 3; });
    EXPECT_GE(DropCounters::get("dhcp.not-from-lan"), 3u);  // DISCOVER, REQUEST, ACK
    EXPECT_TRUE(cache->HostMap.empty());
    EXPECT_TRUE(cache->IpMacMap.empty());
    // The WAN ACK is turned away for where it came from and doesn't reach the count of untrusted
    // servers.
    EXPECT_EQ(DropCounters::get("dhcp.untrusted-ack"), 0u);
}

}  // namespace
