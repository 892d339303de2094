// The discovery sockets read until the kernel has nothing more: a zero-length datagram is
// counted and passed over, and the datagram queued behind it is handled in the same
// readiness event. A router with one LAN to a device; the device sends an empty datagram and
// then a real one to each of the SSDP, mDNS and WS-Discovery sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/Mdns.h"
#include "sources/SsdpServer.h"
#include "sources/WsDiscovery.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;

namespace {

constexpr const char* kDeviceMac = "02:00:00:00:50:65";
constexpr const char* kDeviceAddress = "192.168.50.100";
constexpr const char* kRouterLan = "192.168.50.1";
// Serves as both source and destination of the flush datagram; it has to stay clear of the ports
// the discovery sockets use.
constexpr uint16_t kFlushPort = 9901;

/// An mDNS response: a TXT record of Printer.local with mfg=Acme.
std::string mdnsResponse() {
    // The first octet is the length of "mfg=Acme", 8, so txt is 9 octets long, and that 9 becomes
    // the low octet of the record's data length.
    const std::string txt = "\x08mfg=Acme";
    // The explicit lengths 12 and 10 keep the embedded zeros, at which a plain literal would end.
    // The second part opens with the zero that closes the name, then gives type 16 (TXT), class 1,
    // a lifetime of 0x78 = 120 seconds and the high octet of the data length.
    return std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) + "\x07Printer\x05local" +
           std::string("\0\0\x10\0\x01\0\0\0\x78\0", 10) + static_cast<char>(txt.size()) + txt;
}

const std::string kProbeMatch =
    "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch>"
    "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>"
    "<wsd:XAddrs>http://192.168.50.100:8080/onvif/device_service</wsd:XAddrs>"
    "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";

// Fixture with the router and one device on a veth pair. The sources under test run in the
// router's namespace, and the helpers step into the device's only to send.
class DiscoveryDrainTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                             " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"),
                  0);
        ASSERT_EQ(
            device.run(std::string("ip link set eth0 address ") + kDeviceMac + " && ip addr add " +
                       kDeviceAddress + "/24 dev eth0 && ip link set eth0 up"),
            0);
        // A UDP socket reports the sender's IP address, while deviceHost() searches by MAC. The
        // permanent entry gives the router that pairing from the start, with no ARP exchange to
        // wait for.
        ASSERT_EQ(router.run(std::string("ip neigh replace ") + kDeviceAddress + " lladdr " +
                             kDeviceMac + " dev lan0 nud permanent"),
                  0);
        // Entered before the cache and the sources are made, so that their sockets and lookups
        // belong to the router.
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        DropCounters::reset();
    }

    void TearDown() override {
        // Reverse order of SetUp: the cache goes before the interface map it was built on, and the
        // namespace is left last.
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Sends each payload, in order, from the device's port fromPort to the router's port.
    void sendFromDevice(uint16_t fromPort, uint16_t port,
                        const std::vector<std::string>& payloads) {
        // Lasts until the function returns; the socket made meanwhile belongs to the device's
        // namespace.
        const EnterNamespace there(device);
        const Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(fromPort);
        inet_pton(AF_INET, kDeviceAddress, &local.sin_addr);
        // Binding fixes both the sender's address and its port, so the datagrams come from the
        // port the case names.
        ASSERT_EQ(bind(sender.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, kRouterLan, &target.sin_addr);
        for (const auto& payload : payloads) {
            // For an empty payload sendto still sends a datagram and returns 0, which equals the
            // size, so the same check serves both kinds.
            ASSERT_EQ(sendto(sender.fd(), payload.data(), payload.size(), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target),
                      static_cast<ssize_t>(payload.size()));
        }
    }

    /// Returns once everything sent from the device before has arrived: a datagram sent
    /// after it on the same path reaches a probe socket of the router.
    void flushFromDevice() {
        const Socket probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kFlushPort);
        inet_pton(AF_INET, kRouterLan, &local.sin_addr);
        // Bound before the flush is sent; a datagram for a port without a socket would be
        // discarded.
        ASSERT_EQ(bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(kFlushPort, kFlushPort, {"flush"}));
        pollfd ready = {probe.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the flush datagram did not arrive";
    }

    // Makes a single call, so whatever the source handles afterwards was handled within one
    // readiness event.
    static bool processEvent(iDeviceInfoSource& source) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = source.getFileHandle();
        return source.processEvent(event);
    }

    static bool datagramWaiting(int fd) {
        char octet;
        // Peeking leaves the datagram in the queue. A waiting empty datagram yields 0 and an empty
        // queue yields -1, so the test is >= 0 and not > 0.
        return recv(fd, &octet, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

    // Asks the kernel for the port the socket really has, so the test needn't assume one for each
    // source.
    static uint16_t localPort(int fd) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        return ntohs(bound.sin_port);
    }

    // Looks up without creating, so nullptr means nothing was recorded. The cache owns the host,
    // and the pointer dies when HostMap is cleared.
    const Host* deviceHost() const {
        const auto found = cache->HostMap.find(MacAddress(kDeviceMac).get());
        return found == cache->HostMap.end() ? nullptr : found->second.get();
    }

    NetworkNamespace router;
    NetworkNamespace device;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
};

TEST_F(DiscoveryDrainTest, ZeroLengthDatagramDoesNotEndTheDrain) {
    // make builds the source when its case runs, so only one is open at a time; recorded tells
    // whether the payload behind the empty datagrams was really parsed.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<iDeviceInfoSource>(HostCache&)> make;
        uint16_t fromPort;
        std::string payload;
        std::string emptyCounter;
        std::function<bool(const Host&)> recorded;
    };
    const std::vector<Case> cases = {
        {"SSDP", [](HostCache& c) { return std::make_unique<SsdpServer>(c, false); }, 1900,
         "NOTIFY * HTTP/1.1\r\nSERVER: behind-empty\r\n\r\n", "ssdp.empty-datagram",
         [](const Host& h) { return h.Ssdp.Server == "behind-empty"; }},
        {"mDNS", [](HostCache& c) { return std::make_unique<Mdns>(c, false); }, 5353,
         mdnsResponse(), "mdns.empty-datagram",
         [](const Host& h) { return h.MdnsManufacturer == "Acme"; }},
        {"WS-Discovery", [](HostCache& c) { return std::make_unique<WsDiscovery>(c, false); }, 3702,
         kProbeMatch, "wsdiscovery.empty-datagram",
         [](const Host& h) { return h.WsDiscoveryTypes == "dn:NetworkVideoTransmitter"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the host left by the previous case would satisfy the check for a recorded
        // device.
        cache->HostMap.clear();
        DropCounters::reset();
        const std::unique_ptr<iDeviceInfoSource> source = c.make(*cache);
        ASSERT_GE(source->Open("", 0), 0);
        const int fd = source->getFileHandle();

        // Two empty datagrams, then the real one: all three wait when the event comes.
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(c.fromPort, localPort(fd), {"", "", c.payload}));
        // Without this the event could come while the payload was still on its way, and a correct
        // drain would look like one that had stopped early.
        ASSERT_NO_FATAL_FAILURE(flushFromDevice());
        EXPECT_TRUE(processEvent(*source));
        // A drain that took a read of 0 for the end would leave the payload waiting here.
        EXPECT_FALSE(datagramWaiting(fd));
        // One count for each of the two empty datagrams; the payload adds none.
        EXPECT_EQ(DropCounters::get(c.emptyCounter), 2u);
        const Host* host = deviceHost();
        ASSERT_NE(host, nullptr);
        EXPECT_TRUE(c.recorded(*host));

        // An empty datagram alone is passed over, and the event still ends well.
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(c.fromPort, localPort(fd), {""}));
        ASSERT_NO_FATAL_FAILURE(flushFromDevice());
        // An event that brings nothing to parse must still report success.
        EXPECT_TRUE(processEvent(*source));
        EXPECT_FALSE(datagramWaiting(fd));
        // The counter wasn't reset since the first round, so 2 + 1 = 3.
        EXPECT_EQ(DropCounters::get(c.emptyCounter), 3u);
        source->Close();
    }
}

}  // namespace
