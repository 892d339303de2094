// The discovery sockets take the LAN only. A router with a LAN to a device and a WAN to an
// "internet" namespace whose host also holds the device's address: datagrams it sends to the
// router's WAN address on the SSDP, mDNS and WS-Discovery ports reach the sockets (bound to
// every address) but are counted and dropped, and an SSDP LOCATION in them is never fetched;
// the same datagrams from the device on the LAN are recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/DescriptionFetcher.h"
#include "sources/Mdns.h"
#include "sources/SsdpServer.h"
#include "sources/WsDiscovery.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceMac = "02:00:00:00:50:64";
constexpr const char* kDeviceAddress = "192.168.50.100";
constexpr const char* kRouterWan = "198.51.100.2";
constexpr const char* kInternetHost = "198.51.100.1";

const std::string kDescription =
    "<?xml version=\"1.0\"?>\n<root><device>\n<friendlyName>Lan Speaker</friendlyName>\n"
    "<manufacturer>Acme</manufacturer>\n</device></root>\n";

/// An mDNS response: a TXT record of Printer.local with mfg=Acme.
std::string mdnsResponse() {
    const std::string txt = "\x08mfg=Acme";
    return std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) + "\x07Printer\x05local" +
           std::string("\0\0\x10\0\x01\0\0\0\x78\0", 10) + static_cast<char>(txt.size()) + txt;
}

const std::string kProbeMatch =
    "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch>"
    "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>"
    "<wsd:XAddrs>http://192.168.50.100:8080/onvif/device_service</wsd:XAddrs>"
    "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";

class DiscoveryLanOnlyTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(
            router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip link add wan0 type veth peer name uplink0 netns " + internet.name() +
                       " && ip addr add 192.168.50.1/24 dev lan0"
                       " && ip addr add 198.51.100.2/24 dev wan0"
                       " && ip link set lan0 up && ip link set wan0 up"
                       " && ip route add default via 198.51.100.1"
                       // So that nothing but the sockets' own check stops a datagram
                       // with a LAN source that arrives on the WAN.
                       " && sysctl -qw net.ipv4.conf.all.rp_filter=0"
                       " && sysctl -qw net.ipv4.conf.wan0.rp_filter=0"),
            0);
        ASSERT_EQ(device.run(std::string("ip link set eth0 address ") + kDeviceMac +
                             " && ip addr add " + kDeviceAddress +
                             "/24 dev eth0 && ip link set eth0 up"
                             " && ip route add default via 192.168.50.1"),
                  0);
        // The internet host also holds the device's address, to send from it.
        ASSERT_EQ(internet.run(std::string("ip addr add ") + kInternetHost +
                               "/24 dev uplink0 && ip addr add " + kDeviceAddress +
                               "/32 dev uplink0 && ip link set uplink0 up"),
                  0);
        ASSERT_EQ(router.run(std::string("ip neigh replace ") + kDeviceAddress + " lladdr " +
                             kDeviceMac + " dev lan0 nud permanent"),
                  0);
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        DropCounters::reset();
    }

    void TearDown() override {
        servers.clear();
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// An HTTP server in ns on port 8080 that serves rootDesc.xml and logs each request to
    /// its output.
    NamespaceProcess& httpServer(const NetworkNamespace& ns, const std::string& name) {
        const std::string root = dir.file(name);
        vornel::test::shell("mkdir -p " + root);
        dir.write(name + "/rootDesc.xml", kDescription);
        servers.push_back(std::make_unique<NamespaceProcess>(
            ns,
            std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "8080",
                                     "--directory", root},
            dir.file(name + ".log")));
        EXPECT_TRUE(servers.back()->waitForOutput("Serving HTTP")) << servers.back()->output();
        return *servers.back();
    }

    /// Sends payload from ns, from fromAddress port fromPort, to to:port.
    void sendFrom(const NetworkNamespace& ns, const char* fromAddress, uint16_t fromPort,
                  const char* to, uint16_t port, const std::string& payload) {
        const EnterNamespace there(ns);
        const Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(sender.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(fromPort);
        inet_pton(AF_INET, fromAddress, &local.sin_addr);
        ASSERT_EQ(bind(sender.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, to, &target.sin_addr);
        ASSERT_EQ(sendto(sender.fd(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(payload.size()));
    }

    /// Waits for a datagram at source and hands it one readiness event, as the loop would.
    void deliver(iDeviceInfoSource& source) {
        pollfd ready = {source.getFileHandle(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the datagram did not reach the socket";
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = source.getFileHandle();
        EXPECT_TRUE(source.processEvent(event));
    }

    uint16_t localPort(int fd) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        return ntohs(bound.sin_port);
    }

    const Host* deviceHost() const {
        const auto found = cache->HostMap.find(MacAddress(kDeviceMac).get());
        return found == cache->HostMap.end() ? nullptr : found->second.get();
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace internet;
    TempDir dir;
    std::vector<std::unique_ptr<NamespaceProcess>> servers;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
};

std::string notify(const std::string& location) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + location +
           "\r\nSERVER: Linux/6.1 UPnP/1.0 Speaker/1.0\r\nNT: upnp:rootdevice\r\n"
           "NTS: ssdp:alive\r\n\r\n";
}

TEST_F(DiscoveryLanOnlyTest, SsdpFromTheWanIsNeitherRecordedNorFetched) {
    NamespaceProcess& attacker = httpServer(internet, "internet");
    NamespaceProcess& speaker = httpServer(device, "device");
    SsdpServer ssdp(*cache, false);
    ASSERT_GE(ssdp.Open("", 0), 0);
    // The description fetcher, wired to the cache as the daemon wires it.
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd, 0);
    const Socket epollOwner(epollFd);
    DescriptionFetcher fetcher(
        epollFd, cache->LocalIpAddresses,
        [this](const DescriptionFetcher::Result& result) {
            if (result.Ok) {
                cache->applySsdpDescription(result.IpAddress, result.Location, result.Description);
            }
        },
        false);
    cache->RequestSsdpDescription = [&fetcher](const std::string& ip, const std::string& url) {
        fetcher.request(ip, url);
    };

    // From the internet with the device's address, to the router's WAN address.
    sendFrom(internet, kDeviceAddress, 1900, kRouterWan, 1900,
             notify(std::string("http://") + kInternetHost + ":8080/rootDesc.xml"));
    ASSERT_NO_FATAL_FAILURE(deliver(ssdp));
    EXPECT_EQ(DropCounters::get("ssdp.not-from-lan"), 1u);
    EXPECT_EQ(deviceHost(), nullptr);
    EXPECT_TRUE(cache->HostMap.empty());

    // The same from the device on the LAN, to the group.
    sendFrom(device, kDeviceAddress, 1900, "239.255.255.250", 1900,
             notify(std::string("http://") + kDeviceAddress + ":8080/rootDesc.xml"));
    ASSERT_NO_FATAL_FAILURE(deliver(ssdp));
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fetcher.running() + fetcher.queued() > 0 && std::chrono::steady_clock::now() < end) {
        epoll_event events[8];
        const int count = epoll_wait(epollFd, events, 8, fetcher.waitMilliseconds(100));
        for (int i = 0; i < count; ++i) {
            fetcher.handleSocket(events[i].data.fd, events[i].events);
        }
        fetcher.handleTimeout();
    }
    cache->RequestSsdpDescription = nullptr;
    EXPECT_EQ(host->Ssdp.FriendlyName, "Lan Speaker");
    EXPECT_EQ(host->Ssdp.Location, std::string("http://") + kDeviceAddress + ":8080/rootDesc.xml");
    EXPECT_EQ(DropCounters::get("ssdp.not-from-lan"), 1u);

    EXPECT_NE(speaker.output().find("GET /rootDesc.xml"), std::string::npos) << speaker.output();
    // The fetch of the LAN's announcement is done: had the WAN's been made, it would be in
    // the log by now.
    EXPECT_EQ(attacker.output().find("GET "), std::string::npos) << attacker.output();
}

TEST_F(DiscoveryLanOnlyTest, MdnsFromTheWanIsNotRecorded) {
    Mdns mdns(*cache, false);
    ASSERT_GE(mdns.Open("", 0), 0);
    sendFrom(internet, kDeviceAddress, 5353, kRouterWan, 5353, mdnsResponse());
    ASSERT_NO_FATAL_FAILURE(deliver(mdns));
    EXPECT_EQ(DropCounters::get("mdns.not-from-lan"), 1u);
    EXPECT_TRUE(cache->HostMap.empty());

    sendFrom(device, kDeviceAddress, 5353, "224.0.0.251", 5353, mdnsResponse());
    ASSERT_NO_FATAL_FAILURE(deliver(mdns));
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->MdnsHostname, "Printer.local");
    EXPECT_EQ(host->MdnsManufacturer, "Acme");
}

TEST_F(DiscoveryLanOnlyTest, WsDiscoveryFromTheWanOrFromOutsideTheSubnetIsNotRecorded) {
    WsDiscovery wsd(*cache, false);
    ASSERT_GE(wsd.Open("", 0), 0);
    const uint16_t port = localPort(wsd.getFileHandle());

    sendFrom(internet, kDeviceAddress, 3702, kRouterWan, port, kProbeMatch);
    ASSERT_NO_FATAL_FAILURE(deliver(wsd));
    EXPECT_EQ(DropCounters::get("wsdiscovery.not-from-lan"), 1u);
    EXPECT_TRUE(cache->HostMap.empty());

    // On the LAN but from an address outside its subnet.
    ASSERT_EQ(device.run("ip addr add 10.9.9.9/32 dev eth0"), 0);
    sendFrom(device, "10.9.9.9", 3702, "192.168.50.1", port, kProbeMatch);
    ASSERT_NO_FATAL_FAILURE(deliver(wsd));
    EXPECT_EQ(DropCounters::get("wsdiscovery.not-from-lan"), 2u);
    EXPECT_TRUE(cache->HostMap.empty());

    sendFrom(device, kDeviceAddress, 3702, "192.168.50.1", port, kProbeMatch);
    ASSERT_NO_FATAL_FAILURE(deliver(wsd));
    const Host* host = deviceHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->WsDiscoveryTypes, "dn:NetworkVideoTransmitter");
    EXPECT_EQ(DropCounters::get("wsdiscovery.not-from-lan"), 2u);
}

}  // namespace
