#include "inventory/HostCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "sources/NeighbourTable.h"
#include "tests/support/RecordingEnforcer.h"
#include "tests/support/RecordingNeighbours.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::TempDir;

namespace {

/// A profile read from a minimal profile object: valid, with no identifiers and no endpoints.
std::shared_ptr<DeviceProfile> makeProfile(const std::string& uuid) {
    // The profile is not entered in the cache. A test puts it in DeviceProfileMap,
    // FqdnDeviceProfileMap or both, because which map knows a profile decides what a prune or a
    // DNS answer does with it.
    return std::make_shared<DeviceProfile>(nlohmann::json{{"DeviceProfileUuid", uuid},
                                                          {"DeviceProfileVersion", 1},
                                                          {"Identifiers", nlohmann::json::array()}},
                                           false);
}

// Both texts hold digits only, so they read the same in upper and lower case and the whitelist's
// exact compare can match them. An address with letters depends on the case in which MacAddress
// writes it.
const MacAddress kCamera("02:00:00:00:00:10");
const MacAddress kPhone("02:00:00:00:00:20");

/// Pins the clock at a second while it lives, then lets it run again.
class ClockAt {
public:
    explicit ClockAt(time_t second) { Clock::pin(second); }
    // The destructor also runs when an ASSERT leaves the test early, so a failure cannot leave the
    // clock pinned for the tests that follow.
    ~ClockAt() { Clock::pin(0); }
    // A copy would release the pin when it died, while the first guard was still meant to hold the
    // second.
    ClockAt(const ClockAt&) = delete;
    ClockAt& operator=(const ClockAt&) = delete;
};

/// A host cache with no LAN interfaces: nothing reaches the kernel's ARP table.
class HostCacheTest : public vornel::test::PinnedClockTest {
protected:
    // The order of these two members matters: the cache is built on the map and must be destroyed
    // before it. DhcpOriginTest fills the map only after the cache exists and relies on the cache
    // seeing the change.
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
};

TEST_F(HostCacheTest, WhitelistMatchesExactTextOnly) {
    // The result counts the entries of the three lists together: one IPv4 address, one IPv6
    // address and two MAC addresses make 4.
    EXPECT_EQ(cache.Whitelists_set({"192.168.50.30"}, {"fd00::30"},
                                   {"02:00:00:00:00:10", "aa:bb:cc:dd:ee:ff"}),
              4u);
    struct Case {
        std::string name;
        std::string ip;
        MacAddress mac;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"whitelisted MAC", "192.168.50.10", kCamera, false},
        {"whitelisted address", "192.168.50.30", kPhone, false},
        {"MAC whitelisted only in lower case", "192.168.50.40", MacAddress("AA:BB:CC:DD:EE:FF"),
         true},
        {"neither", "192.168.50.20", kPhone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.AddDhcpRequest(c.ip, c.mac, "name", ""), c.accepted);
        EXPECT_EQ(cache.HostMap.count(c.mac.get()), c.accepted ? 1u : 0u);
    }
    // The phone got in at 192.168.50.20. Giving its host a listed address now makes it
    // whitelisted, so the check goes by the addresses the host holds at the time and not by how it
    // was admitted.
    const auto host = cache.FindOrCreateHostByMac(kPhone, "", "");
    host->Ipv4Address = "192.168.50.30";
    EXPECT_TRUE(cache.isWhitelisted(*host));
}

TEST_F(HostCacheTest, EmptyWhitelistEntryWhitelistsEveryHostWhateverItsAddresses) {
    struct Case {
        std::string name;
        MacAddress mac;
        std::string ipv4;
        std::vector<std::string> ipv6;
    };
    const std::vector<Case> hosts = {
        {"no address yet", MacAddress("02:00:00:00:00:31"), "0.0.0.0", {}},
        {"IPv4 only", MacAddress("02:00:00:00:00:32"), "192.168.50.32", {}},
        {"global IPv6 only", MacAddress("02:00:00:00:00:33"), "0.0.0.0", {"2001:db8:50::33"}},
        {"link-local IPv6 only", MacAddress("02:00:00:00:00:34"), "0.0.0.0", {"fe80::34"}},
        {"IPv4 and IPv6",
         MacAddress("02:00:00:00:00:35"),
         "192.168.50.35",
         {"fe80::35", "2001:db8:50::35"}},
    };
    for (const auto& c : hosts) {
        const auto host = cache.FindOrCreateHostByMac(c.mac, "", "");
        ASSERT_TRUE(host) << c.name;
        host->Ipv4Address = c.ipv4;
        for (const auto& address : c.ipv6) {
            host->addIpv6Address(Tins::IPv6Address(address));
        }
    }
    // Hosts are fetched from the map by MAC address each time; at() throws if one has gone,
    // instead of quietly making an empty entry as operator[] would.
    const auto hostOf = [&](const Case& c) { return cache.HostMap.at(c.mac.get()); };

    // Whichever of the three lists holds the empty text, it whitelists them all.
    const std::unordered_set<std::string> empty = {""};
    // No host here has this address, so the lists that hold it match nobody, and a positive result
    // can come only from the list with the empty text.
    const std::unordered_set<std::string> other = {"192.168.50.99"};
    for (int list = 0; list < 3; ++list) {
        SCOPED_TRACE("empty entry in list " + std::to_string(list));
        cache.Whitelists_set(list == 0 ? empty : other, list == 1 ? empty : other,
                             list == 2 ? empty : other);
        for (const auto& c : hosts) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(cache.isWhitelisted(*hostOf(c)));
        }
        // None of them reaches the matches file.
        TempDir dir;
        // The directory is new in every pass, so the text read below was written by this export
        // and is not left over from an earlier one.
        ASSERT_TRUE(cache.ExportDeviceProfileMatches(dir.file("matches.json"), false));
        EXPECT_EQ(vornel::test::readFile(dir.file("matches.json")), "null\n");
    }
    // Without it, hosts are whitelisted by their own addresses only.
    cache.Whitelists_set({"192.168.50.99"}, {"2001:db8:50::35"}, {});
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.isWhitelisted(*hostOf(c)), c.name == "IPv4 and IPv6");
    }
}

TEST_F(HostCacheTest, FindOrCreateByMacKeepsOneHostAndFillsAnUnsetAddress) {
    const auto first = cache.FindOrCreateHostByMac(kCamera, "uuid-1", "0.0.0.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Uuid, "uuid-1");
    const auto again = cache.FindOrCreateHostByMac(kCamera, "uuid-2", "");
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->Uuid, "uuid-1");  // the Uuid counts for a new host only
    EXPECT_EQ(first->Ipv4Address, "0.0.0.0");
    cache.FindOrCreateHostByMac(kCamera, "", "192.168.50.10");
    EXPECT_EQ(first->Ipv4Address, "192.168.50.10");
    cache.FindOrCreateHostByMac(kCamera, "", "192.168.50.99");
    EXPECT_EQ(first->Ipv4Address, "192.168.50.10");  // a known address stays

    LogCapture capture;
    // The zero MAC address yields a null pointer and a log line, and the size check at the end
    // shows that no host was made for it.
    EXPECT_FALSE(cache.FindOrCreateHostByMac(MacAddress(uint64_t{0}), "", "192.168.50.5"));
    EXPECT_NE(capture.text().find("HostCache: Invalid Mac Address provided: 00:00:00:00:00:00"),
              std::string::npos);
    // Five calls with valid input named the camera and one call was refused, so exactly one host
    // remains.
    EXPECT_EQ(cache.HostMap.size(), 1u);
}

TEST_F(HostCacheTest, KnownHostIsGivenOnlyWhereFindOrCreateWouldJustReturnIt) {
    // The fixture has no interfaces and so no LAN prefix of its own; 2001:db8:50::/64 is entered
    // by hand so that the camera's IPv6 addresses lie on the LAN.
    HostCache::Ipv6Prefix lan;
    inet_pton(AF_INET6, "2001:db8:50::", lan.Network.data());
    lan.Length = 64;
    cache.LanIpv6Prefixes = {lan};
    const auto camera = cache.FindOrCreateHostByMac(kCamera, "", "192.168.50.10");
    // The order of these two calls sets up the cases: ::10 comes last and is the address seen
    // last, while ::11 is known but would have to be moved up.
    cache.FindOrCreateHostByMac(kCamera, "", "2001:db8:50::11");
    cache.FindOrCreateHostByMac(kCamera, "", "2001:db8:50::10");  // the one seen last
    const auto phone = cache.FindOrCreateHostByMac(kPhone, "", "0.0.0.0");
    // A colon in the text marks IPv6 and picks the address family. inet_pton then writes 4 or 16
    // octets in network order into the value.
    const auto address = [](const char* text) {
        IpAddressValue value;
        value.Ipv6 = std::strchr(text, ':') != nullptr;
        inet_pton(value.Ipv6 ? AF_INET6 : AF_INET, text, value.Octets.data());
        return value;
    };
    struct Case {
        std::string name;
        uint64_t mac;
        const char* source;
        bool debug;
        std::unordered_set<std::string> whitelistedIpv4;
        std::shared_ptr<Host> expected;
    };
    const std::vector<Case> cases = {
        {"known host with its address", kCamera.get(), "192.168.50.10", false, {}, camera},
        {"its IPv6 address seen last", kCamera.get(), "2001:db8:50::10", false, {}, camera},
        {"an IPv6 address it is to move up", kCamera.get(), "2001:db8:50::11", false, {}, nullptr},
        {"a new IPv6 address to record", kCamera.get(), "2001:db8:50::12", false, {}, nullptr},
        {"its address still to be filled in", kPhone.get(), "192.168.50.20", false, {}, nullptr},
        {"no IPv6 address yet", kPhone.get(), "2001:db8:50::20", false, {}, nullptr},
        {"unknown MAC", MacAddress("02:00:00:00:00:99").get(), "192.168.50.10", false, {}, nullptr},
        {"no MAC", 0, "192.168.50.10", false, {}, nullptr},
        {"debug lines to write", kCamera.get(), "192.168.50.10", true, {}, nullptr},
        {"a whitelist to check, whatever it holds",
         kCamera.get(),
         "192.168.50.10",
         false,
         {"192.0.2.1"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings outlast a pass, so each case sets them again. Otherwise the debug case
        // would leave its flag on, and the whitelist case after it would get its null for the
        // wrong reason.
        cache.Debug = c.debug;
        cache.Whitelists_set(c.whitelistedIpv4, {}, {});
        EXPECT_EQ(cache.knownHostOf(c.mac, address(c.source)), c.expected);
    }
}

TEST_F(HostCacheTest, FindOrCreateByIpUsesTheLearntAddressMap) {
    for (const std::string unset : {"", "0.0.0.0"}) {
        LogCapture capture;
        EXPECT_FALSE(cache.FindOrCreateHostByIp(unset, ""));
        EXPECT_NE(capture.text().find("HostCache: finding host by IP address " + unset +
                                      " is not possible"),
                  std::string::npos);
    }
    // Without an ARP answer there is no host; with a learnt MAC there is.
    EXPECT_FALSE(cache.FindOrCreateHostByIp("192.168.50.10", ""));
    // The map leads from the address text to the MAC address as a number. This one entry turns the
    // lookup that failed just above into a success, and the new host takes the address along.
    cache.IpMacMap["192.168.50.10"] = kCamera.get();
    const auto host = cache.FindOrCreateHostByIp("192.168.50.10", "");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Mac.str(), "02:00:00:00:00:10");
    EXPECT_EQ(host->Ipv4Address, "192.168.50.10");
}

TEST_F(HostCacheTest, DhcpLeaseMovesTheAddressToItsNewOwner) {
    // The camera owns the address first, so the lease below has to replace an existing entry and
    // not merely add one.
    cache.IpMacMap["192.168.50.10"] = kCamera.get();
    ASSERT_EQ(cache.FindOrCreateHostByIp("192.168.50.10", "")->Mac, kCamera);
    EXPECT_TRUE(cache.AddDhcpRequest("192.168.50.10", kPhone, "phone", "android-dhcp-14"));
    EXPECT_EQ(cache.IpMacMap.at("192.168.50.10"), kPhone.get());
    // The lookup by address follows IpMacMap, so it now arrives at the phone's host, the one the
    // lease has just described, although the camera was found under the same address before.
    const auto owner = cache.FindOrCreateHostByIp("192.168.50.10", "");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->Mac, kPhone);
    EXPECT_EQ(owner->Dhcp.DhcpHostname, "phone");
    // A request without an address leaves the map alone.
    EXPECT_TRUE(cache.AddDhcpRequest("0.0.0.0", kCamera, "cam", ""));
    EXPECT_EQ(cache.IpMacMap.at("192.168.50.10"), kPhone.get());
    // Without a valid MAC address there is no host to attach the request to, and it is reported as
    // not taken.
    EXPECT_FALSE(cache.AddDhcpRequest("", MacAddress(uint64_t{0}), "x", ""));
}

/// Two LAN interfaces with their own subnets and a WAN interface, by made-up indices: the
/// router is 192.168.50.1 on lan1 and 192.168.60.1 on lan2, and 192.168.50.2 is a DHCP server
/// named in the configuration.
class DhcpOriginTest : public HostCacheTest {
protected:
    // The indices are only looked up in the maps that SetUp fills, so no interface with these
    // numbers has to exist.
    static constexpr unsigned kLan1 = 901;
    static constexpr unsigned kLan2 = 902;
    static constexpr unsigned kWan = 903;

    void SetUp() override {
        HostCacheTest::SetUp();
        DropCounters::reset();
        // An interface counts as LAN or WAN by the map that holds its index. An index in neither,
        // such as 904 in one of the cases, is not treated as LAN.
        interfaces.LanMap = {{kLan1, "lan1"}, {kLan2, "lan2"}};
        interfaces.WanMap = {{kWan, "wan0"}};
        // The router's own addresses, its WAN address included. That one is local too, so a sender
        // address found in this set is not enough by itself to prove that the router sent a
        // message.
        cache.LocalIpAddresses = {"192.168.50.1", "192.168.60.1", "198.51.100.2"};
        cache.LanIpv4Subnets = {{0xC0A83200, 0xFFFFFF00, kLan1}, {0xC0A83C00, 0xFFFFFF00, kLan2}};
        cache.DhcpServerAddresses = {"192.168.50.2"};
    }
    void TearDown() override {
        DropCounters::reset();
        HostCacheTest::TearDown();
    }

    static HostCache::DhcpOrigin routerAck(unsigned ifIndex = kLan1) {
        return {ifIndex, ifIndex == kLan2 ? "192.168.60.1" : "192.168.50.1", 67, true, 5};
    }
};

TEST_F(DhcpOriginTest, OnlyTheLanServersAckMovesAnAddress) {
    struct Case {
        std::string name;
        std::string ip;
        HostCache::DhcpOrigin origin;
        bool moved;
        const char* counter;  ///< the counter the message bumps; null for none
    };
    const std::vector<Case> cases = {
        {"the router's ACK", "192.168.50.10", routerAck(), true, nullptr},
        {"the router's ACK on its second LAN", "192.168.60.10", routerAck(kLan2), true, nullptr},
        {"a configured server's ACK",
         "192.168.50.10",
         {kLan1, "192.168.50.2", 67, false, 5},
         true,
         nullptr},
        {"a LAN device's ACK from port 67",
         "192.168.50.10",
         {kLan1, "192.168.50.66", 67, false, 5},
         false,
         "dhcp.untrusted-ack"},
        {"a LAN device writing the router's address",
         "192.168.50.10",
         {kLan1, "192.168.50.1", 67, false, 5},
         false,
         "dhcp.untrusted-ack"},
        {"a LAN device writing the router's WAN address",
         "192.168.50.10",
         {kLan1, "198.51.100.2", 67, false, 5},
         false,
         "dhcp.untrusted-ack"},
        {"the router's ACK from another port",
         "192.168.50.10",
         {kLan1, "192.168.50.1", 6767, true, 5},
         false,
         "dhcp.untrusted-ack"},
        {"the configured server sent by the router",
         "192.168.50.10",
         {kLan1, "192.168.50.2", 67, true, 5},
         false,
         "dhcp.untrusted-ack"},
        {"an address of the other LAN's subnet", "192.168.60.10", routerAck(kLan1), false,
         "dhcp.untrusted-ack"},
        {"an address outside every LAN", "203.0.113.10", routerAck(kLan1), false,
         "dhcp.untrusted-ack"},
        {"the router's own WAN lease",
         "198.51.100.2",
         {kWan, "198.51.100.1", 67, false, 5},
         false,
         "dhcp.not-from-lan"},
        {"a lease for the LAN's range seen on the WAN",
         "192.168.50.10",
         {kWan, "192.168.50.1", 67, true, 5},
         false,
         "dhcp.not-from-lan"},
        {"an interface in neither map", "192.168.50.10", routerAck(904), false,
         "dhcp.not-from-lan"},
        {"a REQUEST naming an address",
         "192.168.50.10",
         {kLan1, "192.168.50.1", 67, true, 3},
         false,
         nullptr},
        {"an INFORM naming an address",
         "192.168.50.10",
         {kLan1, "192.168.50.10", 68, false, 8},
         false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters, hosts and the address map start afresh in every pass, so that a count of
        // exactly 1 belongs to this message alone.
        DropCounters::reset();
        cache.HostMap.clear();
        // The address belongs to the camera before the message arrives, so the owner afterwards
        // tells whether the phone took it over.
        cache.IpMacMap = {{c.ip, kCamera.get()}};
        cache.AddDhcpRequest(c.ip, kPhone, "phone", "vendor", c.origin);
        EXPECT_EQ(cache.IpMacMap.at(c.ip), c.moved ? kPhone.get() : kCamera.get());
        // Only refused ACKs have a counter. They are dropped whole, whereas a REQUEST or INFORM is
        // still used for what it says about its client.
        if (c.counter != nullptr) {
            EXPECT_EQ(DropCounters::get(c.counter), 1u);
            EXPECT_TRUE(cache.HostMap.empty());  // neither the ACK's client nor anyone else
        } else {
            EXPECT_TRUE(DropCounters::all().empty());
            // A client's own message names its host but gives it no address.
            const auto host = cache.HostMap.at(kPhone.get());
            EXPECT_EQ(host->Dhcp.DhcpHostname, "phone");
            // An accepted ACK sets the address in the DHCP data and in the host. After a REQUEST
            // or INFORM the two stay at their separate unset values, the empty text and 0.0.0.0.
            EXPECT_EQ(host->Dhcp.IpAddress, c.moved ? c.ip : "");
            EXPECT_EQ(host->Ipv4Address, c.moved ? c.ip : "0.0.0.0");
        }
    }
}

TEST_F(DhcpOriginTest, ConfiguredServersAreTakenAsTheyAreChanged) {
    // This sender is right in interface, port, type and offered address, so only its absence from
    // DhcpServerAddresses can make the first check fail.
    const HostCache::DhcpOrigin other{kLan1, "192.168.50.3", 67, false, 5};
    EXPECT_FALSE(cache.isLanServerAck("192.168.50.10", other));
    cache.DhcpServerAddresses.insert("192.168.50.3");
    EXPECT_TRUE(cache.isLanServerAck("192.168.50.10", other));
    cache.DhcpServerAddresses.clear();
    EXPECT_FALSE(cache.isLanServerAck("192.168.50.10", {kLan1, "192.168.50.2", 67, false, 5}));
    EXPECT_TRUE(cache.isLanServerAck("192.168.50.10", routerAck()));
}

TEST_F(HostCacheTest, ReportsReachTheHostOfTheirAddress) {
    // Discovery reports and flows carry an IP address but no MAC address, so they need this entry
    // to arrive at a host. The first report below creates the camera's host through it.
    cache.IpMacMap["192.168.50.10"] = kCamera.get();
    auto ssdp = std::make_shared<SsdpHost>();
    ssdp->IpAddress = "192.168.50.10";
    ssdp->Server = "Linux/5.10 UPnP/1.0 cam/1.0";
    EXPECT_TRUE(cache.AddSsdpInfo(ssdp));
    EXPECT_TRUE(cache.AddSsdpInfo(ssdp));  // unchanged data still counts as handled
    auto mdns = std::make_shared<MdnsHost>();
    mdns->IpAddress = "192.168.50.10";
    mdns->Hostname = "cam.local";
    EXPECT_TRUE(cache.AddMdnsInfo(mdns));
    auto wsd = std::make_shared<WsDiscoveryHost>();
    EXPECT_FALSE(cache.AddWsDiscoveryInfo(wsd));  // no address
    // The address is well formed, but no MAC address is known for it, so there is no host that
    // could take the report.
    wsd->IpAddress = "192.168.50.77";
    EXPECT_FALSE(cache.AddWsDiscoveryInfo(wsd));  // no host for it

    const auto& host = *cache.HostMap.at(kCamera.get());
    EXPECT_EQ(host.Ssdp.Server, "Linux/5.10 UPnP/1.0 cam/1.0");
    EXPECT_EQ(host.MdnsHostname, "cam.local");

    // A flow lives the cache's flow lifetime, whatever the caller passes.
    EXPECT_TRUE(cache.AddFlow("192.168.50.10", 40000, "203.0.113.7", 443, 6, 5));
    // Flows are grouped by destination address and found within a group by source port,
    // destination port and protocol. The reference taken here is used again after the removal
    // below.
    const auto& flows = host.FlowCacheIpv4.at(Tins::IPv4Address("203.0.113.7"));
    ASSERT_NE(flows.find(40000, 443, 6), nullptr);
    // The expiry follows the 3600 given to the cache in the fixture, not the 5 passed with the
    // flow.
    EXPECT_EQ(flows.find(40000, 443, 6)->getExpiration(), kStart + 3600);
    // A destroyed flow leaves its host; one of an address without a host creates none.
    EXPECT_TRUE(cache.RemoveFlow("192.168.50.10", 40000, "203.0.113.7", 443, 6));
    // flows still refers to the destination's group inside the host, so this line depends on
    // RemoveFlow keeping the group in place when its last flow goes.
    EXPECT_EQ(flows.find(40000, 443, 6), nullptr);
    EXPECT_FALSE(cache.RemoveFlow("192.168.50.10", 40000, "203.0.113.7", 443, 6));
    // The size is taken before the two failing removals and compared after them, to show that a
    // removal looks hosts up without creating any.
    const size_t hosts = cache.HostMap.size();
    EXPECT_FALSE(cache.RemoveFlow("192.168.50.99", 40000, "203.0.113.7", 443, 6));
    EXPECT_FALSE(cache.RemoveFlow("192.168.50.10", 40000, "not-an-address", 443, 6));
    EXPECT_EQ(cache.HostMap.size(), hosts);
    EXPECT_TRUE(cache.AddFlow("192.168.50.10", 40000, "203.0.113.7", 443, 6, 5));
    // A destination that is no address is caught and reported as not taken.
    EXPECT_FALSE(cache.AddFlow("192.168.50.10", 40000, "not-an-address", 443, 6, 5));
    // An unset source address names no host, so the flow is not taken.
    EXPECT_FALSE(cache.AddFlow("0.0.0.0", 40000, "203.0.113.7", 443, 6, 5));
}

// Fills the first four octets in written order and leaves the rest, including the Ipv6 flag, at
// their defaults. The case with the same octets over IPv6 changes that flag alone and must no
// longer match.
IpAddressValue ipv4Value(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddressValue address;
    address.Octets[0] = a;
    address.Octets[1] = b;
    address.Octets[2] = c;
    address.Octets[3] = d;
    return address;
}

/// The router asking its upstream resolver for cloud.example.com.
DnsQueryKey upstreamQuery() {
    // Every field set here is part of the match. Type 1 with class 1 asks for an A record in the
    // Internet class; the changed cases further down use 28, which is AAAA, and class 3.
    DnsQueryKey key;
    key.Id = 4242;
    key.Server = ipv4Value(198, 51, 100, 53);
    key.ServerPort = 53;
    key.Client = ipv4Value(203, 0, 113, 2);
    key.ClientPort = 41000;
    key.Name = "cloud.example.com";
    key.Type = 1;
    key.Class = 1;
    return key;
}

TEST_F(HostCacheTest, DnsQueriesAreAcceptedForSixtySeconds) {
    cache.addorupdateDnsQueryCache(upstreamQuery(), DnsQueryOrigin::Router);
    // Second 60 still counts and second 61 does not. Lookup and prune are checked at both, so that
    // they agree on the limit and a prune never takes a query that a lookup would still accept.
    Clock::pin(kStart + 60);
    EXPECT_TRUE(cache.inDnsQueryCache(upstreamQuery()));
    EXPECT_EQ(cache.pruneDnsQueryCache(false), 0u);
    Clock::pin(kStart + 61);
    EXPECT_FALSE(cache.inDnsQueryCache(upstreamQuery()));
    EXPECT_EQ(cache.pruneDnsQueryCache(false), 1u);
    // A repeated query counts from its last sighting.
    cache.addorupdateDnsQueryCache(upstreamQuery(), DnsQueryOrigin::Router);
    // The query was entered again at second 61 and repeated at 100. Second 160 is therefore the
    // last one accepted; counted from the first sighting it would have ended at 121.
    Clock::pin(kStart + 100);
    cache.addorupdateDnsQueryCache(upstreamQuery(), DnsQueryOrigin::Router);
    Clock::pin(kStart + 160);
    EXPECT_TRUE(cache.inDnsQueryCache(upstreamQuery()));
    // The repeat refreshed the entry already held and added no second one.
    EXPECT_EQ(cache.DnsQueryCache.size(), 1u);
    // The query is still live at this second, so the 1 shows that a forced prune takes entries
    // regardless of their age.
    EXPECT_EQ(cache.pruneDnsQueryCache(true), 1u);
    EXPECT_TRUE(cache.DnsQueryCache.empty());
}

TEST_F(HostCacheTest, DnsQueryMatchesOnlyItsOwnAnswerAndOnlyOnce) {
    struct Case {
        std::string name;
        std::function<void(DnsQueryKey&)> change;
    };
    // Each case changes a single field, so a compare that skipped a field would let exactly that
    // case through.
    const std::vector<Case> cases = {
        {"another id", [](DnsQueryKey& k) { k.Id = 4243; }},
        {"another server", [](DnsQueryKey& k) { k.Server = ipv4Value(203, 0, 113, 66); }},
        {"another server port", [](DnsQueryKey& k) { k.ServerPort = 5353; }},
        {"another client", [](DnsQueryKey& k) { k.Client = ipv4Value(203, 0, 113, 3); }},
        {"another client port", [](DnsQueryKey& k) { k.ClientPort = 41001; }},
        {"another name", [](DnsQueryKey& k) { k.Name = "cloud.example.net"; }},
        {"another type", [](DnsQueryKey& k) { k.Type = 28; }},
        {"another class", [](DnsQueryKey& k) { k.Class = 3; }},
        {"the same octets over IPv6", [](DnsQueryKey& k) { k.Server.Ipv6 = true; }},
    };
    cache.addorupdateDnsQueryCache(upstreamQuery(), DnsQueryOrigin::Router);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsQueryKey other = upstreamQuery();
        c.change(other);
        // The true asks for the query to be used up on a match. Passing it with the wrong keys as
        // well means that a false match would also remove the entry and fail the checks after the
        // loop.
        EXPECT_FALSE(cache.inDnsQueryCache(other, true));
    }
    // None of them used the query up; its own answer does, once.
    EXPECT_TRUE(cache.inDnsQueryCache(upstreamQuery()));
    // The lookup just before did not ask to use the query up, so it is still here to be matched.
    // This call takes it out, and a second copy of the same answer then finds nothing.
    EXPECT_TRUE(cache.inDnsQueryCache(upstreamQuery(), true));
    EXPECT_FALSE(cache.inDnsQueryCache(upstreamQuery(), true));
    EXPECT_TRUE(cache.DnsQueryCache.empty());
}

TEST_F(HostCacheTest, AFullDnsQueryCacheGivesUpTheQueryDueSoonest) {
    // The steps below rest on this limit: ids 0 to 4095 fill the cache exactly, so 5000 and 5001
    // are sure to be new.
    ASSERT_EQ(HostCache::kMaxDnsQueries, 4096u);
    DropCounters::reset();
    DnsQueryKey key = upstreamQuery();
    for (unsigned i = 0; i < HostCache::kMaxDnsQueries; ++i) {
        // Two queries share the oldest second so that refreshing one of them leaves the other, id
        // 1, as the only candidate for eviction.
        Clock::pin(kStart + (i < 2 ? 0 : 1));  // ids 0 and 1 are the oldest
        key.Id = static_cast<uint16_t>(i);
        EXPECT_TRUE(cache.addorupdateDnsQueryCache(key, DnsQueryOrigin::Router));
    }
    // A query held already is refreshed and so no longer among the oldest.
    Clock::pin(kStart + 30);
    // Id 0 now counts from kStart + 30 and stays valid until kStart + 90. As it was already held,
    // the full cache needs no room for it and nothing is evicted.
    key.Id = 0;
    EXPECT_TRUE(cache.addorupdateDnsQueryCache(key, DnsQueryOrigin::Router));
    EXPECT_EQ(cache.DnsQueryCache.size(), HostCache::kMaxDnsQueries);
    EXPECT_EQ(DropCounters::get("dns.queries-evicted"), 0u);

    // A new id in a full cache forces one entry out. Id 1 has been due soonest since the refresh,
    // ahead of the ids entered at kStart + 1, and as it is still valid its loss is counted.
    key.Id = 5000;
    EXPECT_TRUE(cache.addorupdateDnsQueryCache(key, DnsQueryOrigin::Router));
    EXPECT_TRUE(cache.inDnsQueryCache(key));
    EXPECT_EQ(cache.DnsQueryCache.size(), HostCache::kMaxDnsQueries);
    EXPECT_EQ(DropCounters::get("dns.queries-evicted"), 1u);
    // The oldest that was not refreshed went; the refreshed one stayed.
    key.Id = 1;
    EXPECT_FALSE(cache.inDnsQueryCache(key));
    key.Id = 0;
    EXPECT_TRUE(cache.inDnsQueryCache(key));
    key.Id = 2;
    EXPECT_TRUE(cache.inDnsQueryCache(key));

    // Expired queries make room without counting as evicted, and the prune takes the rest.
    Clock::pin(kStart + 68);
    // By kStart + 68 ids 2 to 4095 have lapsed, since they were last valid at kStart + 61. The
    // cache is still full, so adding 5001 has to push out one of them.
    key.Id = 5001;
    EXPECT_TRUE(cache.addorupdateDnsQueryCache(key, DnsQueryOrigin::Router));
    EXPECT_EQ(DropCounters::get("dns.queries-evicted"), 1u);
    // Of the 4094 lapsed queries one made room for 5001, which leaves 4093, or 4096 - 3, for the
    // prune.
    EXPECT_EQ(cache.pruneDnsQueryCache(false), HostCache::kMaxDnsQueries - 3);
    EXPECT_EQ(cache.DnsQueryCache.size(), 3u);  // the refreshed one and the two new ones
}

TEST_F(HostCacheTest, DnsAnswersReachTheProfilesThatAllowTheirName) {
    auto camera = makeProfile("uuid-cam");
    // Only the name the profile allows is entered in the index, not the name that the alias leads
    // to. The address answers below name only the latter, so they must reach the profile by way of
    // the CNAME.
    cache.FqdnDeviceProfileMap["cloud.example.com"].insert(camera);
    // The alias arrives in mixed case while the index key is in lower case, so it matches only if
    // case is ignored. It also comes before the addresses, and so the target is already tied to
    // the profile when they arrive.
    cache.addorupdateDnsCnameCache("Cloud.Example.com", "edge.cdn.example.net", 604800);
    cache.addorupdateDnsIpCache("edge.cdn.example.net", Tins::IPv4Address("198.51.100.20"), 604800);
    cache.addorupdateDnsIpCache("edge.cdn.example.net", Tins::IPv6Address("2001:db8::20"), 604800);
    cache.addorupdateDnsIpCache("other.example.org", Tins::IPv4Address("198.51.100.99"), 604800);
    // The whole set is compared, so the address of the unrelated other.example.org would show up
    // here if it had leaked into the profile.
    EXPECT_EQ(camera->AllowedIpv4Addresses,
              std::set<Tins::IPv4Address>{Tins::IPv4Address("198.51.100.20")});
    EXPECT_EQ(camera->AllowedIpv6Addresses,
              std::set<Tins::IPv6Address>{Tins::IPv6Address("2001:db8::20")});
}

TEST_F(HostCacheTest, NamesALoadedProfileAllowsStayIndexedInLowerCaseThroughPrunes) {
    auto camera = makeProfile("uuid-cam");
    camera->addDestination("Cloud.Example.COM");
    // The profile has to be in this map, since a name is kept through prunes on the strength of a
    // loaded profile that allows it.
    cache.DeviceProfileMap["uuid-cam"] = camera;
    // This call builds the index from the loaded profiles' destinations and puts their names in
    // lower case, the form in which DNS answers are looked up.
    cache.updateDeviceProfileMatchesDnsData();
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("cloud.example.com"), 1u);
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("Cloud.Example.COM"), 0u);

    // Its records lapse and are pruned: the name stays in the index, so the next answer for it
    // reaches the profile at once, before any refresh.
    cache.addorupdateDnsIpCache("cloud.example.com", Tins::IPv4Address("198.51.100.20"), 0);
    // This name gets a record as well, but the profile does not list it as a destination. That is
    // the one difference between the two index entries when both records lapse.
    cache.addorupdateDnsIpCache("other.example.org", Tins::IPv4Address("198.51.100.30"), 0);
    cache.FqdnDeviceProfileMap["other.example.org"].insert(camera);  // entered by a CNAME, say
    // Records entered with a lifetime of 0 are kept for four hours, or 14400 seconds, so both have
    // lapsed by second 20000.
    Clock::pin(kStart + 20000);
    EXPECT_EQ(cache.pruneDnsIpCache(false), 2u);
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("cloud.example.com"), 1u);
    // The index entry of a name that no loaded profile allows goes together with its record;
    // otherwise names picked up from aliases would pile up.
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("other.example.org"), 0u);
    cache.addorupdateDnsIpCache("CLOUD.example.com", Tins::IPv4Address("198.51.100.21"), 0);
    EXPECT_EQ(camera->AllowedIpv4Addresses.count(Tins::IPv4Address("198.51.100.21")), 1u);
}

TEST_F(HostCacheTest, WithAFirewallBackendMatchesReachItAndItHoldsTheRules) {
    auto owned = std::make_unique<vornel::test::RecordingEnforcer>();
    // The plain pointer is taken before ownership moves to the cache, and it is valid only as long
    // as the cache keeps this enforcer.
    auto* kernel = owned.get();
    cache.setFirewall(std::move(owned));
    // The camera fits a-cam first; once a-cam is rewritten for other devices it fits b-cam.
    const auto profileFor = [](const std::string& uuid, const std::string& vendor) {
        // Builds a profile whose one identifier must match the DHCP vendor text, where a trailing
        // * accepts any ending: "Acme*" fits "Acme Cam", while "Other*" does not.
        return std::make_shared<DeviceProfile>(
            nlohmann::json{{"DeviceProfileUuid", uuid},
                           {"DeviceProfileVersion", 1},
                           {"Identifiers", {{{"MustMatch", {{"DhcpVendor", vendor}}}}}},
                           {"AllowedEndpoints", nlohmann::json::array({"203.0.113.10"})}},
            false);
    };
    cache.DeviceProfileMap["a-cam"] = profileFor("a-cam", "Acme*");
    cache.AddDhcpRequest("192.168.50.10", kCamera, "cam", "Acme Cam");
    EXPECT_EQ(cache.Match(), 1);
    // The order is part of the check: the profile is prepared and the flush comes before its rules
    // are written.
    EXPECT_EQ(kernel->take(),
              (std::vector<std::string>{"prepare a-cam", "flush", "rules a-cam log"}));

    cache.DeviceProfileMap.erase("a-cam");
    cache.DeviceProfileMap["b-cam"] = profileFor("b-cam", "Acme Cam");
    const auto former = profileFor("a-cam", "Other*");
    // The rewritten profile is a new object with no hosts, so the camera is entered by hand as a
    // host that the former version had matched. The removal expected below is taken from this
    // list.
    former->Hosts.insert(kCamera.str());
    cache.DeviceProfileMap["a-cam"] = former;
    // A match time of 0 is older than any profile, which makes the cache judge the host again
    // instead of keeping its earlier match.
    cache.HostMap.at(kCamera.get())->MatchTime = 0;  // made before the rewritten version
    cache.Match();
    const std::vector<std::string> calls = kernel->take();
    // Only the presence of the removal is checked, not its exact place, while the rules of the new
    // profile must be the last call.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "remove-host a-cam " + kCamera.str()),
              calls.end());
    EXPECT_EQ(calls.back(), "rules b-cam log");
}

TEST_F(HostCacheTest, PruneRemovesExpiredHostsAndTrimsTheProfileMaps) {
    auto camera = makeProfile("uuid-cam");
    cache.DeviceProfileMap["uuid-cam"] = camera;
    cache.IpMacMap["192.168.50.10"] = kCamera.get();
    cache.FindOrCreateHostByMac(kCamera, "uuid-cam", "192.168.50.10");
    // The profile lists its hosts by MAC text and the cache keeps them by number, so pruning a
    // host has to clear both places.
    camera->Hosts.insert(kCamera.str());
    cache.FqdnDeviceProfileMap["cloud.example.com"].insert(camera);
    // No DNS record is ever entered for this name, so no lapsing record can take its index entry
    // along. It is the counterpart to cloud.example.com, which has one.
    cache.FqdnDeviceProfileMap["kept.example.com"].insert(camera);
    cache.addorupdateDnsIpCache("cloud.example.com", Tins::IPv4Address("198.51.100.20"), 0);
    cache.addorupdateDnsCnameCache("alias.example.com", "cloud.example.com", 0);

    Clock::pin(kStart + 1000);
    // Seen at second 1000, the phone is not due until kStart + 605800 and must outlive the prune
    // below.
    cache.FindOrCreateHostByMac(kPhone, "", "192.168.50.20");  // seen later than the camera

    Clock::pin(kStart + 604800);  // exactly a week after the camera was last seen
    // The limit is inclusive: a host goes at exactly 604800 seconds. The count covers hosts only,
    // as the address record and the CNAME lapsed too and do not add to the 1.
    EXPECT_EQ(cache.Prune(false), 1u);
    EXPECT_EQ(cache.HostMap.count(kCamera.get()), 0u);
    EXPECT_EQ(cache.HostMap.count(kPhone.get()), 1u);
    EXPECT_TRUE(camera->Hosts.empty());
    EXPECT_EQ(cache.IpMacMap.count("192.168.50.10"), 1u);  // never forgotten
    // The DNS records (kept four hours) went long ago, and with them the allow entries.
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("cloud.example.com"), 0u);
    EXPECT_EQ(cache.FqdnDeviceProfileMap.count("kept.example.com"), 1u);
    EXPECT_TRUE(cache.DnsIpv4Cache.FqdnAddresses.empty());
    EXPECT_TRUE(cache.CnameCache.Cnames.empty());
}

/// A router namespace with a LAN veth to a device namespace, and the host cache working inside
/// the router namespace against its real ARP table.
class HostCacheArpTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        const std::string setup =
            "ip link add lan0 type veth peer name eth0 netns " + device.name() +
            " && sysctl -qw net.ipv6.conf.lan0.disable_ipv6=1"
            " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
            " && ip neigh add 192.168.50.10 lladdr 02:00:00:00:00:10 dev lan0 nud permanent"
            " && ip route add default via 192.168.50.11";
        ASSERT_EQ(router.run(setup), 0);
        ASSERT_EQ(device.run("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1"
                             " && ip link set eth0 address 02:00:00:00:00:11"
                             " && ip addr add 192.168.50.11/24 dev eth0 && ip link set eth0 up"),
                  0);
        // The namespace is entered before the map and the cache are built, because both read the
        // interfaces of the namespace they are created in.
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
    }
    void TearDown() override {
        // The reverse of SetUp: the cache goes before the map it was built on, and the namespace
        // is left last.
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    long transmittedOnLan() const {
        // stol reads the leading number and stops at the line break that cat passes on.
        return std::stol(router.output("cat /sys/class/net/lan0/statistics/tx_packets"));
    }

    NetworkNamespace router;
    NetworkNamespace device;
    // These are optional because they can be built only after the commands in SetUp have made the
    // interfaces.
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
};

TEST_F(HostCacheArpTest, ResolvesLanAddressesThroughTheKernelTable) {
    // Nothing was entered by hand here: the cache read the address from lan0 when it was built.
    EXPECT_EQ(cache->LocalIpAddresses.count("192.168.50.1"), 1u);
    const auto camera = cache->FindOrCreateHostByIp("192.168.50.10", "");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->Mac.str(), "02:00:00:00:00:10");
    // The answer from the kernel's table is kept in the map, the same entry that the tests without
    // interfaces write themselves.
    EXPECT_EQ(cache->IpMacMap.at("192.168.50.10"), kCamera.get());

    EXPECT_FALSE(cache->FindOrCreateHostByIp("192.168.50.99", ""));  // nobody has it
    EXPECT_FALSE(cache->FindOrCreateHostByIp("192.168.50.1", ""));   // the router itself
    EXPECT_EQ(cache->HostMap.size(), 1u);
}

TEST_F(HostCacheArpTest, UnknownLanAddressIsResolvedAfterTheUdpPing) {
    // No neighbour entry yet: the lookup pings the device, so that the kernel asks for it.
    const auto first = cache->FindOrCreateHostByIp("192.168.50.11", "");
    bool resolved = false;
    // Waits up to 100 times 20 milliseconds, about two seconds, and stops as soon as the kernel
    // shows the MAC address, since ARP answers arrive in their own time.
    for (int i = 0; i < 100 && !resolved; ++i) {
        resolved = router.output("ip neigh show 192.168.50.11 dev lan0")
                       .find("lladdr 02:00:00:00:00:11") != std::string::npos;
        if (!resolved) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(resolved) << "the ping made the kernel resolve the address";
    // Should the answer have come after the lookup gave up, the address is asked again only
    // once its failure is forgotten.
    const ClockAt later(Clock::now() + HostCache::kArpFailureLifetime);
    const auto device_host = first ? first : cache->FindOrCreateHostByIp("192.168.50.11", "");
    ASSERT_TRUE(device_host);
    EXPECT_EQ(device_host->Mac.str(), "02:00:00:00:00:11");
}

TEST_F(HostCacheArpTest, FailedLookupsAreRememberedForAMinuteOldestFirstOut) {
    // The kernel counts the probe datagrams as they leave, whether ARP answers or not.
    ASSERT_EQ(router.run("iptables -w -I OUTPUT -p udp --dport 1900"), 0);
    // Reads the packet count of the rule just inserted. -x prints exact counts instead of rounded
    // ones, and -n prints the port as a number, without which the search for dpt:1900 would find
    // nothing. The -1 for a missing rule cannot be mistaken for a count.
    const auto probes = [this] {
        std::istringstream rules(router.output("iptables -w -L OUTPUT -v -x -n"));
        for (std::string line; std::getline(rules, line);) {
            if (line.find("dpt:1900") != std::string::npos) {
                return std::stol(line);  // the packet count leads the rule's line
            }
        }
        return -1L;
    };
    DropCounters::reset();
    const ClockAt start(Clock::now());
    // Read after the pin, so t0 is the pinned second and the offsets in the cases below are exact.
    const time_t t0 = Clock::now();
    // 200 rounds with two lookups each make 400 for one address. The first sends the only probe
    // and counts as unresolved; the other 399 are answered from the remembered failure.
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(cache->FindOrCreateHostByIp("192.168.50.77", ""));
        EXPECT_FALSE(cache->AddFlow("192.168.50.77", 40000, "203.0.113.5", 443, 6, 0));
    }
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(DropCounters::get("arp.unresolved"), 1u);
    EXPECT_EQ(DropCounters::get("arp.recently-failed"), 399u);
    // A known neighbour is not held up by the failure of another address.
    EXPECT_TRUE(cache->FindOrCreateHostByIp("192.168.50.10", ""));

    struct Case {
        std::string name;
        time_t at;
        std::vector<std::string> asked;
        long probesAfter;
    };
    // probesAfter is a running total. At second 60 the first lookup probes again and the second
    // finds that fresh failure. At 61 the three new addresses cost three probes and push out .77.
    // At 63 the address .74 pushes out .71, so at 64 only .71 costs a probe. It is asked last on
    // purpose: its new failure pushes out .72, which would then need a probe of its own.
    const std::vector<Case> cases = {
        {"second 59: still remembered", t0 + 59, {"192.168.50.77"}, 1},
        {"second 60: forgotten, one probe more", t0 + 60, {"192.168.50.77", "192.168.50.77"}, 2},
        {"three new addresses fill the table",
         t0 + 61,
         {"192.168.50.71", "192.168.50.72", "192.168.50.73"},
         5},
        {"all three are held", t0 + 62, {"192.168.50.73", "192.168.50.72", "192.168.50.71"}, 5},
        {"a fourth pushes the oldest out", t0 + 63, {"192.168.50.74", "192.168.50.74"}, 6},
        {"only the oldest is asked again",
         t0 + 64,
         {"192.168.50.72", "192.168.50.73", "192.168.50.74", "192.168.50.71"},
         7},
    };
    // A limit of three lets a handful of addresses show the order in which failures are pushed
    // out.
    cache->MaxArpFailures = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::pin(c.at);
        for (const auto& address : c.asked) {
            EXPECT_FALSE(cache->FindOrCreateHostByIp(address, ""));
        }
        EXPECT_EQ(probes(), c.probesAfter);
    }
    EXPECT_TRUE(cache->HostMap.size() == 1u);
    DropCounters::reset();
}

TEST_F(HostCacheArpTest, AddressesOutsideTheLanGetNoLookupAndNoPing) {
    const long before = transmittedOnLan();
    EXPECT_FALSE(cache->FindOrCreateHostByIp("203.0.113.5", ""));
    EXPECT_FALSE(cache->FindOrCreateHostByIp("2001:db8::5", ""));
    // The outside address is the flow's source here, and the LAN address in the destination does
    // not help: the host is looked up by the source.
    EXPECT_FALSE(cache->AddFlow("203.0.113.5", 443, "192.168.50.10", 8443, 6, 0));
    // The default route would send any probe for these addresses out through lan0, so an unchanged
    // packet count means that none was sent.
    EXPECT_EQ(transmittedOnLan(), before);
    EXPECT_TRUE(cache->HostMap.empty());
}

/// A dual-stack router namespace with a LAN veth to a device namespace and a WAN veth, the host
/// cache and the neighbour table working inside the router namespace against the kernel.
class HostCacheNeighbourTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
        // Duplicate address detection would leave new IPv6 addresses unusable for a moment. It is
        // turned off before the links are made, as an interface takes over the default setting
        // when it is created.
        const std::string noDad =
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
        ASSERT_EQ(device.run(noDad), 0);
        // Both interfaces get addresses of both families, so that the cache has WAN subnets to
        // leave out. The WAN's peer stays in the same namespace and is brought up only to give
        // wan0 a carrier.
        const std::string setup =
            noDad + " && ip link add lan0 type veth peer name eth0 netns " + device.name() +
            " && ip addr add 192.168.50.1/24 dev lan0 && ip addr add 2001:db8:50::1/64 dev lan0"
            " && ip link set lan0 up"
            " && ip link add wan0 type veth peer name pwan0 && ip link set pwan0 up"
            " && ip addr add 198.51.100.2/24 dev wan0 && ip addr add 2001:db8:51::2/64 dev wan0"
            " && ip link set wan0 up";
        ASSERT_EQ(router.run(setup), 0);
        // The MAC address is set before the link comes up, because the kernel derives the
        // link-local address from it at that point.
        ASSERT_EQ(device.run("ip link set eth0 address 02:00:00:00:00:10"
                             " && ip addr add 192.168.50.10/24 dev eth0"
                             " && ip addr add 2001:db8:50::10/64 dev eth0 && ip link set eth0 up"),
                  0);
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        table.emplace(*interfaces, false);
        table->Open("", 0);
        // The cache gets a plain pointer and does not own the table, which is why TearDown
        // destroys the cache first.
        cache->Neighbours = &*table;
    }
    void TearDown() override {
        cache.reset();
        table.reset();
        interfaces.reset();
        inside.reset();
        DropCounters::reset();
        LoggingTest::TearDown();
    }

    /// The device's link-local address, as the kernel made it from its MAC address.
    std::string deviceLinkLocal() const {
        const std::string line = device.output("ip -6 -o addr show dev eth0 scope link");
        const size_t start = line.find("fe80::");
        // Cuts the address out of the line, from fe80:: up to the slash before the prefix length.
        // The result is empty if the device has no such address, which the caller checks before
        // using it.
        return start == std::string::npos ? "" : line.substr(start, line.find('/', start) - start);
    }

    NetworkNamespace router;
    NetworkNamespace device;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<NeighbourTable> table;
    std::optional<HostCache> cache;
};

TEST_F(HostCacheNeighbourTest, HostsOfBothFamiliesAreFoundThroughTheKernelsNeighbours) {
    const unsigned lan = if_nametoindex("lan0");
    // Network, length and interface must all agree, so a right prefix recorded for the wrong
    // interface is not taken for a match.
    const auto hasPrefix = [this](const std::string& network, unsigned length, unsigned index) {
        in6_addr octets{};
        inet_pton(AF_INET6, network.c_str(), &octets);
        return std::any_of(cache->LanIpv6Prefixes.begin(), cache->LanIpv6Prefixes.end(),
                           [&](const HostCache::Ipv6Prefix& prefix) {
                               return prefix.Length == length && prefix.IfIndex == index &&
                                      std::memcmp(prefix.Network.data(), &octets, 16) == 0;
                           });
    };
    EXPECT_TRUE(hasPrefix("2001:db8:50::", 64, lan));
    // The link-local range is recorded for the LAN interface as the whole fe80::/10, not with the
    // /64 of the interface's own address.
    EXPECT_TRUE(hasPrefix("fe80::", 10, lan));
    EXPECT_EQ(cache->LanIpv6Prefixes.size(), 2u);  // none of the WAN's
    EXPECT_EQ(cache->LocalIpAddresses.count("2001:db8:50::1"), 1u);

    // The device talks to the router over both families and from its link-local address (to
    // all nodes), so that the router resolves it for each.
    const std::string linkLocal = deviceLinkLocal();
    ASSERT_FALSE(linkLocal.empty());
    ASSERT_EQ(device.run("ping -c1 -W2 192.168.50.1 >/dev/null && ping -6 -c1 -W2 "
                         "2001:db8:50::1 >/dev/null && ping -6 -c1 -W2 -I eth0 ff02::1 >/dev/null"),
              0);
    // The first lookup goes by IPv6 and creates the host, so its IPv4 address is still unset. The
    // later lookups yield the same MAC address and therefore this same host, and the last one
    // fills the IPv4 address in.
    const auto tablet = cache->FindOrCreateHostByIp("2001:db8:50::10", "");
    ASSERT_TRUE(tablet);
    EXPECT_EQ(tablet->Mac.str(), "02:00:00:00:00:10");
    EXPECT_EQ(tablet->Ipv4Address, "0.0.0.0");
    EXPECT_EQ(cache->FindOrCreateHostByIp(linkLocal, ""), tablet);
    EXPECT_EQ(cache->FindOrCreateHostByIp("192.168.50.10", ""), tablet);
    EXPECT_EQ(tablet->Ipv4Address, "192.168.50.10");
    // The link-local address was seen after the global one but does not replace it as the host's
    // main IPv6 address; both are in the list.
    EXPECT_EQ(tablet->Ipv6Address, "2001:db8:50::10");
    EXPECT_EQ(tablet->Ipv6Addresses.size(), 2u);

    // Nobody on the LAN has this one: it has no MAC address.
    EXPECT_FALSE(cache->FindOrCreateHostByIp("2001:db8:50::99", ""));
    EXPECT_EQ(DropCounters::get("neighbour.ipv6-unresolved"), 1u);
    EXPECT_EQ(cache->HostMap.size(), 1u);
}

TEST_F(HostCacheNeighbourTest, ReadingTheInterfacesAgainReplacesWhatWasRead) {
    // Takes the place of the kernel's table and notes each address it is asked for, so the test
    // can tell a lookup that was refused early from one that merely found nothing.
    vornel::test::RecordingNeighbours recording;
    cache->Neighbours = &recording;
    // One prefix is swapped and one IPv4 subnet is added, so the second reading has something to
    // drop and something to gain.
    ASSERT_EQ(router.run("ip addr del 2001:db8:50::1/64 dev lan0"
                         " && ip addr add 2001:db8:60::1/64 dev lan0"
                         " && ip addr add 192.168.70.1/24 dev lan0"),
              0);
    cache->getInterfaceIpAddresses();
    EXPECT_EQ(recording.InterfaceChanges, 1);
    EXPECT_EQ(cache->LocalIpAddresses.count("2001:db8:50::1"), 0u);
    EXPECT_EQ(cache->LocalIpAddresses.count("2001:db8:60::1"), 1u);
    EXPECT_EQ(cache->LanIpv4Subnets.size(), 2u);
    EXPECT_EQ(cache->LanIpv6Prefixes.size(), 2u);  // the new prefix and the link-local one
    // Reading once more with nothing changed must leave the set at the same size, neither growing
    // nor losing addresses.
    const size_t locals = cache->LocalIpAddresses.size();
    cache->getInterfaceIpAddresses();
    EXPECT_EQ(cache->LocalIpAddresses.size(), locals);

    // Only what lies on the LAN now is looked up.
    for (const std::string address : {"2001:db8:50::10", "2001:db8:60::10", "192.168.70.10"}) {
        cache->FindOrCreateHostByIp(address, "");
    }
    // The address in the removed prefix is turned away before the neighbours are asked. The other
    // two appear in the order of the calls.
    EXPECT_EQ(recording.Asked, (std::vector<std::string>{"2001:db8:60::10", "192.168.70.10"}));
}

}  // namespace
