// Sources that come back: the daemon on a router whose WAN interface flaps and is replaced, whose
// LAN interface is replaced, conntrack reopened after an error by a process that runs as nobody,
// and the conntrack table read again and again in file mode.
#include "daemon/SourceRecovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "daemon/Config.h"
#include "daemon/InterfaceMap.h"
#include "daemon/ProcessFrame.h"
#include "inventory/HostCache.h"
#include "sources/FlowTrack.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::EnterNamespace;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopWaiting = "Vornel: Starting epoll event wait";
constexpr const char* kDeviceMac = "02:00:00:00:00:10";
constexpr const char* kDeviceIp = "192.168.50.10";
constexpr const char* kUpstream = "203.0.113.53";
/// The kernel set of the profile's IPv4 destinations.
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";

/// Calls done every 100 ms until it is true, for at most timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

/// A router between a LAN with one device and an internet with a name server at kUpstream
/// (on its loopback, so that it outlives the link to the router): lan0 192.168.50.1/24 to the
/// device's eth0 (kDeviceIp, kDeviceMac), wan0 198.51.100.2/24 to the internet's up0.
class RouterWorld : public testing::Test {
protected:
    void SetUp() override {
        // The state files are written by the daemon after it became nobody.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name up0 netns " + internet.name() +
                       " && sysctl -qw net.ipv4.ip_forward=1"
                       " && iptables -N VORNEL && ip6tables -N VORNEL"
                       // Connection tracking runs only where a rule asks for it.
                       " && iptables -A FORWARD -m conntrack --ctstate NEW,ESTABLISHED"
                       " -j ACCEPT"),
            0);
        ASSERT_NO_FATAL_FAILURE(lanUp());
        ASSERT_EQ(internet.run(std::string("ip addr add ") + kUpstream +
                               "/32 dev lo && ip addr add 203.0.113.10/32 dev lo"),
                  0);
        ASSERT_NO_FATAL_FAILURE(wanUp());
    }

    /// Addresses, links and routes of the LAN, as after lan0 was made anew.
    void lanUp() {
        ASSERT_EQ(router.run("ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up" +
                             std::string(" && ip neigh replace ") + kDeviceIp + " lladdr " +
                             kDeviceMac + " dev lan0 nud permanent"),
                  0);
        ASSERT_EQ(device.run(std::string("ip link set eth0 address ") + kDeviceMac +
                             " && ip addr add " + kDeviceIp +
                             "/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
    }

    /// The same for the WAN; a link set down lost its routes, a link made anew everything.
    void wanUp() {
        ASSERT_EQ(router.run("ip addr replace 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                             " && ip route replace 203.0.113.0/24 via 198.51.100.1"),
                  0);
        ASSERT_EQ(internet.run("ip addr replace 198.51.100.1/24 dev up0 && ip link set up0 up"
                               " && ip route replace 192.168.50.0/24 via 198.51.100.2"),
                  0);
    }

    /// Sends payload from ns, from port fromPort (0: any), to to:port.
    static void sendUdp(const NetworkNamespace& ns, uint16_t fromPort, const char* to,
                        uint16_t port, const std::string& payload) {
        const EnterNamespace there(ns);
        const vornel::test::Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(fromPort);
        ASSERT_EQ(bind(sender.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, to, &target.sin_addr);
        ASSERT_EQ(sendto(sender.fd(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(payload.size()));
    }

    unsigned int indexIn(const NetworkNamespace& ns, const std::string& name) {
        const std::string text = ns.output("cat /sys/class/net/" + name + "/ifindex");
        return text.empty() ? 0 : static_cast<unsigned int>(std::stoul(text));
    }

    /// A configuration that keeps every file in the test's directory, with the prune timer
    /// (and so every retry of a lost source) firing every second.
    std::string writeConfig(const std::string& extra, int pruneSeconds = 1) {
        return dir.write("vornel.yml",
                         stateFilesConfig(dir) +
                             "DebugEvents: true\nPruneInterval: " + std::to_string(pruneSeconds) +
                             "\nMatchInterval: 600\n"
                             "DeviceReportInterval: 0\nTrafficReportInterval: 0\n"
                             "WsDiscoveryProbeInterval: 0\n" +
                             extra);
    }

    /// Runs dnsmasq in ns with args until the test ends; waits until its sockets are bound.
    void dnsmasq(const NetworkNamespace& ns, const std::string& label,
                 std::vector<std::string> args) {
        const std::string pidFile = dir.file(label + ".pid");
        std::vector<std::string> command = {"dnsmasq",
                                            "--conf-file=/dev/null",
                                            "--keep-in-foreground",
                                            "--log-facility=-",
                                            "--user=root",
                                            "--group=root",
                                            "--no-resolv",
                                            "--no-hosts",
                                            "--bind-interfaces",
                                            "--pid-file=" + pidFile};
        command.insert(command.end(), args.begin(), args.end());
        servers.push_back(
            std::make_unique<NamespaceProcess>(ns, command, dir.file(label + ".log")));
        ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).empty(); }))
            << servers.back()->output();
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace internet;
    TempDir dir;
    std::vector<std::unique_ptr<NamespaceProcess>> servers;
};

// ---------------------------------------------------------------------------------------------
// The WAN goes down and up, then is deleted and made anew

class WanFlapTest : public RouterWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RouterWorld::SetUp());
        ASSERT_NO_FATAL_FAILURE(
            dnsmasq(internet, "upstream",
                    {std::string("--listen-address=") + kUpstream, "--local-ttl=120",
                     "--local=/example/", "--host-record=cloud.vistacam.example,203.0.113.10",
                     "--host-record=second.vistacam.example,203.0.113.11",
                     "--host-record=third.vistacam.example,203.0.113.12"}));
        // No cache: every question crosses the WAN. Names under .lan are answered at home.
        ASSERT_NO_FATAL_FAILURE(
            dnsmasq(router, "router",
                    {"--listen-address=192.168.50.1", std::string("--server=") + kUpstream,
                     "--cache-size=0", "--local=/lan/"}));
        // The camera's profile allows the three names; the camera is known from a former run.
        dir.write("DeviceProfiles.json", R"([{
            "DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6",
            "DeviceProfileVersion": 1, "Manufacturer": "Vistacam", "Model": " HD",
            "Identifiers": [ { "MustMatch": { "DhcpHostname": "ipcam-*" } } ],
            "AllowedEndpoints": [ "cloud.vistacam.example", "second.vistacam.example",
                                  "third.vistacam.example" ] }])");
        dir.write("DeviceMatches.json", std::string(R"([{
            "DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6",
            "Ipv4Address": ")") + kDeviceIp +
                                            R"(", "Ipv6Address": "",
            "MacAddress": ")" + kDeviceMac +
                                            R"(", "SsdpManufacturer": "", "SsdpModelName": "" }])");
    }

    bool setHolds(const std::string& address) {
        return router.output(std::string("ipset list ") + kIpv4Set).find(address) !=
               std::string::npos;
    }

    /// The device asks for name; the answer must come back with address, go into the
    /// profile's set (learnt from the WAN capture, the only place answers are taken from) and,
    /// after SIGUSR1, into the DNS cache file.
    void learn(DaemonProcess& vornel, const std::string& name, const std::string& address) {
        const std::string answer =
            device.output("dig @192.168.50.1 +short +tries=2 +time=2 " + name);
        ASSERT_NE(answer.find(address), std::string::npos) << name << ": " << answer;
        EXPECT_TRUE(waitUntil([&] { return setHolds(address); }, 10s))
            << name << "\n"
            << router.output(std::string("ipset list ") + kIpv4Set);
        vornel.signal(SIGUSR1);
        EXPECT_TRUE(waitUntil(
            [&] { return readFile(dir.file("DnsCache.json")).find(name) != std::string::npos; },
            10s))
            << readFile(dir.file("DnsCache.json"));
    }

    /// Questions the router answers itself: events for the LAN capture, after which the loop
    /// runs its timers, until done.
    bool nudgeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        return waitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                device.run("dig @192.168.50.1 +short +tries=1 +time=1 nudge.lan >/dev/null");
                return false;
            },
            timeout);
    }
};

TEST_F(WanFlapTest, AnswersAreLearntAgainAfterTheWanWentDownAndWasReplaced) {
    DaemonProcess vornel({"-n", "-c",
                          writeConfig("LanInterfaces: [lan0]\n"
                                      "WanInterfaces: [wan0]\n")},
                         {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    ASSERT_NO_FATAL_FAILURE(learn(vornel, "cloud.vistacam.example", "203.0.113.10"));

    const auto lost = [&] {
        return countOf(vornel.stderrText(), "Vornel: Capture on interface wan0 lost: ");
    };
    const auto back = [&] {
        return countOf(vornel.stderrText(), "Vornel: Capture on interface wan0 is back");
    };

    // Down and up again: the same interface, the same index.
    ASSERT_EQ(router.run("ip link set wan0 down"), 0);
    ASSERT_TRUE(waitUntil([&] { return lost() == 1; })) << vornel.stderrText();
    EXPECT_NE(vornel.stderrText().find("Vornel: Capture on interface wan0 lost: Network is down"),
              std::string::npos);
    // Retries while it is down (the prune timer fires every second) try nothing and say nothing.
    EXPECT_FALSE(nudgeUntil([] { return false; }, 3s));
    ASSERT_NO_FATAL_FAILURE(wanUp());
    ASSERT_TRUE(nudgeUntil([&] { return back() == 1; })) << vornel.stderrText();
    ASSERT_NO_FATAL_FAILURE(learn(vornel, "second.vistacam.example", "203.0.113.11"));

    // Deleted and made anew, as a PPPoE reconnect does: another interface under the old name.
    const unsigned int before = indexIn(router, "wan0");
    ASSERT_EQ(router.run("ip link del wan0"), 0);
    ASSERT_TRUE(waitUntil([&] { return lost() == 2; })) << vornel.stderrText();
    EXPECT_FALSE(nudgeUntil([] { return false; }, 3s));
    ASSERT_EQ(router.run("ip link add wan0 type veth peer name up0 netns " + internet.name()), 0);
    ASSERT_NO_FATAL_FAILURE(wanUp());
    EXPECT_NE(indexIn(router, "wan0"), before);
    ASSERT_TRUE(nudgeUntil([&] { return back() == 2; })) << vornel.stderrText();
    ASSERT_NO_FATAL_FAILURE(learn(vornel, "third.vistacam.example", "203.0.113.12"));

    // What was enforced before still is.
    EXPECT_TRUE(setHolds("203.0.113.10"));
    EXPECT_TRUE(setHolds("203.0.113.11"));
    const std::string rules = router.output("iptables -S VORNEL");
    EXPECT_NE(rules.find(std::string("--mac-source ") + kDeviceMac), std::string::npos) << rules;

    // With the prune timer firing every second all along, each loss and each return was told
    // once, and no retry while the interface was away said anything.
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    const std::string logged = vornel.stderrText();
    EXPECT_EQ(lost(), 2u) << logged;
    EXPECT_EQ(back(), 2u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Reopening "), 0u) << logged;
    EXPECT_EQ(countOf(logged, "PacketSnoop: "), 0u) << logged;
    EXPECT_EQ(countOf(logged, "Capture on interface lan0"), 0u) << logged;
    // The interface map saw the deleted interface gone, and back under its new index, once.
    EXPECT_EQ(countOf(logged, "InterfaceMap: Interface wan0 is gone"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "InterfaceMap: Interface wan0 is back -> Index " +
                                  std::to_string(indexIn(router, "wan0"))),
              1u)
        << logged;
}

TEST_F(WanFlapTest, TheKernelsLinkNotificationBringsTheCaptureBackLongBeforeThePrune) {
    DaemonProcess vornel({"-n", "-c",
                          writeConfig("LanInterfaces: [lan0]\n"
                                      "WanInterfaces: [wan0]\n",
                                      3600)},
                         {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    ASSERT_EQ(router.run("ip link del wan0"), 0);
    ASSERT_TRUE(waitUntil([&] {
        return vornel.stderrText().find("Vornel: Capture on interface wan0 lost: ") !=
               std::string::npos;
    })) << vornel.stderrText();
    ASSERT_EQ(router.run("ip link add wan0 type veth peer name up0 netns " + internet.name()), 0);
    ASSERT_NO_FATAL_FAILURE(wanUp());
    // No question is asked meanwhile: the link notifications alone wake the loop.
    EXPECT_TRUE(vornel.waitForStderr("Vornel: Capture on interface wan0 is back"))
        << vornel.stderrText();
    ASSERT_NO_FATAL_FAILURE(learn(vornel, "cloud.vistacam.example", "203.0.113.10"));
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(WanFlapTest, AWanMadeOnlyAfterTheStartIsCapturedOnceItIsUp) {
    // As a PPPoE interface that exists only once the line is up.
    ASSERT_EQ(router.run("ip link del wan0"), 0);
    DaemonProcess vornel({"-n", "-c",
                          writeConfig("LanInterfaces: [lan0]\n"
                                      "WanInterfaces: [wan0]\n")},
                         {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    EXPECT_NE(vornel.stderrText().find("Vornel: Capture on interface wan0 lost: no such interface"),
              std::string::npos)
        << vornel.stderrText();

    ASSERT_EQ(router.run("ip link add wan0 type veth peer name up0 netns " + internet.name()), 0);
    ASSERT_NO_FATAL_FAILURE(wanUp());
    ASSERT_TRUE(nudgeUntil([&] {
        return countOf(vornel.stderrText(), "Vornel: Capture on interface wan0 is back") == 1;
    })) << vornel.stderrText();
    ASSERT_NO_FATAL_FAILURE(learn(vornel, "cloud.vistacam.example", "203.0.113.10"));

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    EXPECT_EQ(countOf(vornel.stderrText(), "Vornel: Capture on interface wan0 lost: "), 1u)
        << vornel.stderrText();
}

// ---------------------------------------------------------------------------------------------
// The LAN interface is deleted and made anew

/// An SSDP NOTIFY that names its server.
std::string notify(const std::string& server) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nSERVER: " + server +
           "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n";
}

/// An mDNS response: a TXT record of Printer.local with mfg=manufacturer.
std::string mdnsResponse(const std::string& manufacturer) {
    const std::string txt = "mfg=" + manufacturer;
    return std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) + "\x07Printer\x05local" +
           std::string("\0\0\x10\0\x01\0\0\0\x78\0", 10) + static_cast<char>(txt.size() + 1) +
           static_cast<char>(txt.size()) + txt;
}

class LanReplacedTest : public RouterWorld {
protected:
    /// Announces over SSDP and mDNS until, after SIGUSR1, the dump file shows both.
    bool announcedUntilDumped(DaemonProcess& vornel, const std::string& server,
                              const std::string& manufacturer) {
        return waitUntil([&] {
            sendUdp(device, 0, "239.255.255.250", 1900, notify(server));
            sendUdp(device, 0, "224.0.0.251", 5353, mdnsResponse(manufacturer));
            vornel.signal(SIGUSR1);
            std::this_thread::sleep_for(200ms);
            const std::string dump = readFile(dir.file("DeviceDump.json"));
            return dump.find(server) != std::string::npos &&
                   dump.find(manufacturer) != std::string::npos;
        });
    }
};

TEST_F(LanReplacedTest, DiscoveryRejoinsItsGroupsOnTheNewInterface) {
    dir.write("DeviceProfiles.json", "[]");
    DaemonProcess vornel({"-n", "-c", writeConfig("LanInterfaces: [lan0]\n")}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    ASSERT_TRUE(announcedUntilDumped(vornel, "Linux/6.1 UPnP/1.0 Before/1.0", "BeforeCo"))
        << readFile(dir.file("DeviceDump.json"));

    const unsigned int before = indexIn(router, "lan0");
    ASSERT_EQ(router.run("ip link del lan0"), 0);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Capture on interface lan0 lost: "))
        << vornel.stderrText();
    ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name()), 0);
    ASSERT_NO_FATAL_FAILURE(lanUp());
    const unsigned int after = indexIn(router, "lan0");
    ASSERT_NE(after, before);
    // Nothing reaches the daemon from the new LAN until it rejoined: a signal is the event
    // after which its timers run.
    ASSERT_TRUE(waitUntil([&] {
        vornel.signal(SIGUSR1);
        std::this_thread::sleep_for(200ms);
        const std::string logged = vornel.stderrText();
        return logged.find("Vornel: Capture on interface lan0 is back") != std::string::npos &&
               logged.find("Vornel: SSDP and mDNS rejoined their groups on lan0") !=
                   std::string::npos;
    })) << vornel.stderrText();
    // The memberships are on the new interface.
    const std::string groups = router.output("ip maddr show dev lan0");
    EXPECT_NE(groups.find("239.255.255.250"), std::string::npos) << groups;
    EXPECT_NE(groups.find("224.0.0.251"), std::string::npos) << groups;

    ASSERT_TRUE(announcedUntilDumped(vornel, "Linux/6.1 UPnP/1.0 After/2.0", "AfterCo"))
        << readFile(dir.file("DeviceDump.json"));
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    const std::string logged = vornel.stderrText();
    EXPECT_EQ(countOf(logged, "Vornel: Capture on interface lan0 lost: "), 1u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Capture on interface lan0 is back"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: SSDP and mDNS rejoined their groups"), 1u) << logged;
}

// ---------------------------------------------------------------------------------------------
// Conntrack in file mode, read again while the daemon runs as nobody

TEST_F(RouterWorld, FileModeConntrackRecordsFlowsOpenedAfterStartUp) {
    ASSERT_TRUE(vornel::test::fileExists("/proc/net/nf_conntrack"));
    dir.write("DeviceProfiles.json", "[]");
    // -d with DebugHostCache: every flow handed to the cache is logged.
    DaemonProcess vornel({"-n", "-d", "-c",
                          writeConfig("LanInterfaces: [lan0]\nWanInterfaces: [wan0]\n"
                                      "UseNfConntrack: true\nDebugHostCache: true\n"
                                      "User: nobody\nGroup: nogroup\n")},
                         {"ASAN_OPTIONS=detect_leaks=0"}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    ASSERT_NE(vornel.stderrText().find("Vornel: Dropped process privileges to user nobody"),
              std::string::npos);

    // Flows the device opens through the router, one now and one after the table was read a
    // few times already.
    const auto sendFrom = [&](uint16_t port) { sendUdp(device, port, "203.0.113.10", 4000, "x"); };
    const auto recorded = [&](uint16_t port) {
        return vornel.stderrText().find("FlowTrack: matched 192.168.50.10:" + std::to_string(port) +
                                        " - 203.0.113.10:4000 17 exp") != std::string::npos;
    };
    ASSERT_NO_FATAL_FAILURE(sendFrom(40001));
    EXPECT_TRUE(waitUntil([&] { return recorded(40001); }, 30s)) << vornel.stderrText();
    std::this_thread::sleep_for(std::chrono::seconds(FlowTrack::kTableInterval + 1));
    ASSERT_NO_FATAL_FAILURE(sendFrom(40002));
    EXPECT_TRUE(waitUntil([&] { return recorded(40002); }, 30s)) << vornel.stderrText();
    // The flow's host: made from the flow alone.
    vornel.signal(SIGUSR1);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(dir.file("DeviceDump.json")).find("02:00:00") != std::string::npos;
    }));
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    // The first flow was renewed by later reads of the table.
    EXPECT_GE(countOf(vornel.stderrText(), "FlowTrack: matched 192.168.50.10:40001 -"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Conntrack reopened after an error by a process that dropped to nobody

/// Whether a conntrack event reaches the descriptor registered in epollFd for flows: a new
/// UDP connection over loopback makes one. The event is read, so the next one is a new edge.
bool conntrackEventArrives(int epollFd, FlowTrack& flows) {
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) {
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    close(sender);
    for (int i = 0; i < 50; ++i) {
        epoll_event event{};
        if (epoll_wait(epollFd, &event, 1, 100) == 1 && event.data.fd == flows.getFileHandle()) {
            flows.processEvent(event);
            return true;
        }
    }
    return false;
}

TEST(ConntrackRecoveryTest, ReopenedAsNobodyWhileItHoldsCapNetAdmin) {
    // The loop's error path for conntrack, driven directly: the kernel gives a conntrack
    // socket no error event of its own on demand (an overrun is read through, not an error).
    // In a child, because the privilege drop cannot be undone.
    NetworkNamespace ns;
    ASSERT_EQ(ns.run("iptables -A OUTPUT -m conntrack --ctstate NEW -j ACCEPT"), 0);
    TempDir dir;
    const std::string logFile = dir.file("child.log");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok) {
                ++failures;
                dprintf(STDERR_FILENO, "CHECK FAILED: %s\n", what);
            }
        };
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(log, STDERR_FILENO);
        openlog("vornel_tests", LOG_PID | LOG_PERROR, LOG_UUCP);
        const EnterNamespace inside(ns);
        Config config(false);
        config.User = "nobody";
        config.Group = "nogroup";
        InterfaceMap interfaces({}, {}, false);
        HostCache cache(interfaces, "", 3600, "", false, false);
        // No local addresses: the connections over loopback pass the kernel filter.
        FlowTrack flows(cache, config, false, {});
        const int epollFd = epoll_create1(EPOLL_CLOEXEC);
        std::map<int, iDeviceInfoSource*> sources;
        flows.Open("", 0);
        add_epoll_filehandle(epollFd, sources, flows);
        SourceRecovery recovery(epollFd, sources);
        recovery.watchConntrack(flows);
        drop_process_privileges(config);
        check(geteuid() == 65534 && SourceRecovery::holdsNetAdmin(), "nobody with CAP_NET_ADMIN");

        // An error event: reopened at once.
        recovery.handleError(flows.getFileHandle());
        check(flows.NfctHandle != nullptr && !recovery.isLost(flows), "reopened");
        check(sources.count(flows.getFileHandle()) == 1, "registered again");
        check(conntrackEventArrives(epollFd, flows), "events after the reopen");

        // A reopen that fails (no descriptor can be had): lost; retried quietly until it works.
        // The sanitizer needs a descriptor the first time it checks a polymorphic access to a
        // type; meet the exception's type while there are descriptors.
        try {
            throw std::system_error(EMFILE, std::system_category(), "no descriptors");
        } catch (const std::exception& e) {
            check(e.what() != nullptr, "exception text");
        }
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        const rlimit none{0, files.rlim_max};
        setrlimit(RLIMIT_NOFILE, &none);
        recovery.handleError(flows.getFileHandle());
        check(recovery.isLost(flows) && flows.getFileHandle() == -1, "lost");
        check(recovery.retryLost() == 0, "a retry without descriptors fails");
        setrlimit(RLIMIT_NOFILE, &files);
        check(recovery.retryLost() == 1 && !recovery.isLost(flows), "back on the next retry");
        check(conntrackEventArrives(epollFd, flows), "events after the retry");

        // Without CAP_NET_ADMIN it could not subscribe again: closed for good.
        const std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)> caps(
            cap_get_proc(), &cap_free);
        const cap_value_t netAdmin[] = {CAP_NET_ADMIN};
        cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, netAdmin, CAP_CLEAR);
        check(cap_set_proc(caps.get()) == 0 && !SourceRecovery::holdsNetAdmin(),
              "CAP_NET_ADMIN dropped");
        recovery.handleError(flows.getFileHandle());
        check(flows.getFileHandle() == -1 && !recovery.isLost(flows), "closed for good");
        check(sources.empty(), "nothing registered");
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string logged = readFile(logFile);
    ASSERT_TRUE(WIFEXITED(status)) << logged;
    EXPECT_EQ(WEXITSTATUS(status), 0) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Dropped process privileges to user nobody"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Conntrack reopened after an error event"), 1u) << logged;
    // The failed reopen is told once, with its reason; the quiet retry adds nothing.
    EXPECT_EQ(countOf(logged, "Vornel: Conntrack lost: FlowTrack: nfct_open"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "FlowTrack: nfct_open"), 2u) << logged;  // its own line, the loss
    EXPECT_EQ(countOf(logged, "Vornel: Reopening Conntrack failed"), 0u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Conntrack is back"), 1u) << logged;
    EXPECT_EQ(countOf(logged, "Vornel: Closing file description without re-opening it"), 1u)
        << logged;
}

}  // namespace
