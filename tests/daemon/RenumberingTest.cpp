// A LAN renumbered without a link change: the router's LAN interface gets a new IPv6 prefix and
// the old one is deprecated, as when an ISP delegates another prefix. The daemon runs in the
// router with a prune timer of an hour, so only the kernel's address notification can make it
// take the new prefix as the LAN's: a device's connection and DNS question from its address on
// the new prefix must be its own at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::aaaaQuery;
using vornel::test::DaemonProcess;
using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::Socket;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

const std::string kDeviceMac = "02:00:00:00:00:10";
const std::string kOldAddress = "2001:db8:50::10";
const std::string kNewAddress = "2001:db8:51::10";
const std::string kServer = "2001:db8::80";

sockaddr_in6 socketAddress(const std::string& address, uint16_t port) {
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &at.sin6_addr);
    return at;
}

/// A socket made inside ns, bound to address (port 0 unless given), with five-second time-outs.
Socket boundIn(const NetworkNamespace& ns, int type, const std::string& address,
               uint16_t port = 0) {
    const EnterNamespace enter(ns);
    Socket made(socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(made.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const timeval wait{5, 0};
    setsockopt(made.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(made.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const sockaddr_in6 at = socketAddress(address, port);
    if (bind(made.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ADD_FAILURE() << "cannot bind " << address << ": " << strerror(errno);
    }
    return made;
}

/// A router (lan0 2001:db8:50::1/64, wan0 2001:db8:1::2/64) between a device on the LAN and
/// an internet with a web server at kServer, the daemon running in the router.
class RenumberingTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string noDad =
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
        for (const NetworkNamespace* ns : {&router, &device, &internet}) {
            ASSERT_EQ(ns->run(noDad + " && ip link set lo up"), 0);
        }
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name up0 netns " + internet.name() +
                       " && ip addr add 2001:db8:50::1/64 dev lan0 nodad"
                       " && ip link set lan0 up"
                       " && ip addr add 2001:db8:1::2/64 dev wan0 nodad"
                       " && ip link set wan0 up"
                       " && ip -6 route add default via 2001:db8:1::1"
                       " && sysctl -qw net.ipv6.conf.all.forwarding=1"
                       " && iptables -N VORNEL && ip6tables -N VORNEL"
                       // Connection tracking runs only where a rule asks for it.
                       " && ip6tables -A FORWARD -m conntrack --ctstate NEW,ESTABLISHED"
                       " -j ACCEPT"),
            0);
        ASSERT_EQ(device.run("ip link set eth0 address " + kDeviceMac +
                             " && ip link set eth0 up && ip addr add " + kOldAddress +
                             "/64 dev eth0 nodad && ip -6 route add default via 2001:db8:50::1"),
                  0);
        ASSERT_EQ(internet.run("ip addr add 2001:db8:1::1/64 dev up0 nodad && ip link set up0 up"
                               " && ip addr add " +
                               kServer +
                               "/128 dev lo && ip -6 route add 2001:db8:50::/47 via 2001:db8:1::2"),
                  0);
        dir.write("DeviceProfiles.json", "[]");
        web.emplace(boundIn(internet, SOCK_STREAM, kServer, 8000));
        ASSERT_EQ(listen(web->fd(), 8), 0);
    }

    /// Opens a TCP connection from source on the device to the web server, through the router.
    void connectFrom(const std::string& source) {
        const Socket client = boundIn(device, SOCK_STREAM, source);
        const sockaddr_in6 to = socketAddress(kServer, 8000);
        {
            const EnterNamespace enter(device);
            ASSERT_EQ(connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
                << strerror(errno);
        }
        const Socket accepted(accept(web->fd(), nullptr, nullptr));
        ASSERT_GE(accepted.fd(), 0) << strerror(errno);
    }

    /// Sends a question for name from source on the device to the router's address to.
    void askFrom(const std::string& source, const std::string& to, const std::string& name) {
        const Socket client = boundIn(device, SOCK_DGRAM, source);
        const std::string query = aaaaQuery(0x4321, name);
        const sockaddr_in6 at = socketAddress(to, 53);
        const EnterNamespace enter(device);
        ASSERT_EQ(sendto(client.fd(), query.data(), query.size(), 0,
                         reinterpret_cast<const sockaddr*>(&at), sizeof at),
                  static_cast<ssize_t>(query.size()))
            << strerror(errno);
    }

    /// Has the daemon write its dump (SIGUSR1) until the device's host in it satisfies done,
    /// for at most timeout; the host last read ({} when none).
    json dumpedDeviceUntil(DaemonProcess& vornel, const std::function<bool(const json&)>& done,
                           std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        json host = json::object();
        do {
            vornel.signal(SIGUSR1);
            std::this_thread::sleep_for(100ms);
            try {
                for (const json& entry : json::parse(readFile(dir.file("DeviceDump.json")))) {
                    if (entry.value("MacAddress", "") == kDeviceMac) {
                        host = entry;
                    }
                }
            } catch (const json::exception&) {
                continue;  // not written yet
            }
            if (done(host)) {
                break;
            }
        } while (std::chrono::steady_clock::now() < end);
        return host;
    }

    /// The prune timer (which reads the interfaces' addresses too) fires only after an hour.
    std::string writeConfig(const std::string& extra = "") {
        return dir.write("vornel.yml", stateFilesConfig(dir) +
                                           "LanInterfaces: [lan0]\nWanInterfaces: [wan0]\n"
                                           "PruneInterval: 3600\nMatchInterval: 600\n"
                                           "DeviceReportInterval: 0\nTrafficReportInterval: 0\n"
                                           "WsDiscoveryProbeInterval: 0\nDebugEvents: true\n" +
                                           extra);
    }

    /// Signals SIGUSR1 (which logs every drop counter) until the log holds text, for at most
    /// five seconds.
    static bool waitUntilSignalled(DaemonProcess& vornel, const std::string& text) {
        for (int i = 0; i < 25; ++i) {
            vornel.signal(SIGUSR1);
            if (vornel.waitForStderr(text, 200ms)) {
                return true;
            }
        }
        return false;
    }

    static bool hasAddress(const json& host, const std::string& address) {
        const json addresses = host.value("Ipv6Addresses", json::array());
        return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
    }

    static bool asked(const json& host, const std::string& name) {
        return host.value("DnsQueries", "").find(name) != std::string::npos;
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace internet;
    TempDir dir;
    std::optional<Socket> web;  ///< the web server's listening socket
};

TEST_F(RenumberingTest, ANewLanPrefixIsFollowedAtOnceWithoutALinkChange) {
    DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();

    // Before: the device's connection and question from its address on the old prefix.
    ASSERT_NO_FATAL_FAILURE(connectFrom(kOldAddress));
    ASSERT_NO_FATAL_FAILURE(askFrom(kOldAddress, "2001:db8:50::1", "before.renumbered.example"));
    json host = dumpedDeviceUntil(
        vornel,
        [](const json& h) {
            return hasAddress(h, kOldAddress) && asked(h, "before.renumbered.example");
        },
        20s);
    ASSERT_TRUE(hasAddress(host, kOldAddress)) << host.dump();
    ASSERT_TRUE(asked(host, "before.renumbered.example")) << host.dump();

    // The new prefix comes, the old one is deprecated; no link goes down or up.
    ASSERT_EQ(router.run("ip -6 addr add 2001:db8:51::1/64 dev lan0 nodad"
                         " && ip -6 addr change 2001:db8:50::1/64 dev lan0 preferred_lft 0"),
              0);
    ASSERT_EQ(
        device.run("ip -6 addr add " + kNewAddress + "/64 dev eth0 nodad && ip -6 addr change " +
                   kOldAddress + "/64 dev eth0 preferred_lft 0"),
        0);

    // Its first packet from the new address is the connection's: nothing else can record the
    // address with the device.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(connectFrom(kNewAddress));
    host = dumpedDeviceUntil(
        vornel, [](const json& h) { return hasAddress(h, kNewAddress); }, 3s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - first);
    EXPECT_TRUE(hasAddress(host, kNewAddress))
        << "the connection from the new prefix is not the device's after " << took.count()
        << " ms: " << host.dump();

    // Its question from the new address to the router's new address.
    ASSERT_NO_FATAL_FAILURE(askFrom(kNewAddress, "2001:db8:51::1", "after.renumbered.example"));
    host = dumpedDeviceUntil(
        vornel, [](const json& h) { return asked(h, "after.renumbered.example"); }, 3s);
    EXPECT_TRUE(asked(host, "after.renumbered.example")) << host.dump();
    EXPECT_EQ(host.value("Ipv6Address", ""), kNewAddress) << host.dump();

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(RenumberingTest, ANewLanSubnetsAnnouncementsAreTakenAtOnce) {
    const std::string newDevice = "192.168.51.10";
    // The device is on a subnet the router's LAN does not have yet; the router knows its MAC.
    ASSERT_EQ(router.run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.lan0.rp_filter=0"
                         " && ip addr add 192.168.50.1/24 dev lan0 && ip neigh replace " +
                         newDevice + " lladdr " + kDeviceMac + " dev lan0 nud permanent"),
              0);
    ASSERT_EQ(
        device.run("ip addr add " + newDevice + "/24 dev eth0 && ip route add default dev eth0"),
        0);
    DaemonProcess vornel({"-n", "-c", writeConfig()}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();

    const auto announce = [&](const std::string& server) {
        const EnterNamespace there(device);
        const Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, newDevice.c_str(), &from.sin_addr);
        ASSERT_EQ(bind(sender.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        const std::string notify =
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nSERVER: " + server +
            "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n";
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        ASSERT_EQ(sendto(sender.fd(), notify.data(), notify.size(), 0,
                         reinterpret_cast<const sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(notify.size()))
            << strerror(errno);
    };

    // From outside the LAN's subnets: refused, and the filter has just read them.
    ASSERT_NO_FATAL_FAILURE(announce("Linux/6.1 UPnP/1.0 Outside/1.0"));
    ASSERT_TRUE(waitUntilSignalled(vornel, "ssdp.not-from-lan")) << vornel.stderrText();

    // The LAN gets the subnet: the device's announcements are the LAN's at once, not when the
    // filter would read the subnets again on a miss, nor at the prune.
    ASSERT_EQ(router.run("ip addr add 192.168.51.1/24 dev lan0"), 0);
    const json host = dumpedDeviceUntil(
        vornel,
        [&](const json& h) {
            if (h.value("SsdpServer", "").find("Inside/1.0") != std::string::npos) {
                return true;
            }
            announce("Linux/6.1 UPnP/1.0 Inside/1.0");
            return false;
        },
        3s);
    EXPECT_NE(host.value("SsdpServer", "").find("Inside/1.0"), std::string::npos) << host.dump();

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(RenumberingTest, ABurstOfAddressChangesIsReadOnceASecond) {
    // With -d and DebugHostCache every reading of the interfaces' addresses is logged.
    DaemonProcess vornel({"-n", "-d", "-c", writeConfig("DebugHostCache: true\n")}, {},
                         router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    constexpr const char* kReading = "HostCache: discovering IP addresses of network interfaces";
    std::this_thread::sleep_for(1500ms);  // what the start itself changed is read by now
    const size_t before = vornel.stderrText().size();

    // Addresses come and go on the LAN interface, one every tenth of a second, each read by
    // the loop in a round of its own.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 8; ++i) {
        const std::string address = "2001:db8:52::" + std::to_string(i) + "/64 dev lan0";
        ASSERT_EQ(router.run("ip -6 addr add " + address + " nodad"), 0);
        std::this_thread::sleep_for(100ms);
        vornel.stderrText();
        ASSERT_EQ(router.run("ip -6 addr del " + address), 0);
        std::this_thread::sleep_for(100ms);
        vornel.stderrText();  // read along, so that the daemon never waits for its log's pipe
    }
    const auto burst = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(2500ms);  // the reading after the last change is done by now

    const size_t readings = vornel::test::countOf(vornel.stderrText().substr(before), kReading);
    // Read at once, then once for all that came in the second after, and so on: each reading
    // at least a second after the one before, the last within a second of the last change.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(burst).count();
    const auto bound = static_cast<size_t>(2 + (milliseconds + 999) / 1000);
    EXPECT_GE(readings, 1u);
    EXPECT_LE(readings, bound) << "16 changes in " << milliseconds << " ms";

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText().substr(0, 2000);
}

}  // namespace
