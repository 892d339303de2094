// The IPv6 side of the inventory: which addresses are looked up, how hosts found through IPv6
// keep their addresses, and where those addresses show (whitelist, traffic report, dump and
// matches files). The neighbour table is the recording fake: the kernel's side is in
// NeighbourTableTest and HostCacheTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "inventory/HostCache.h"
#include "tests/support/IpAddressText.h"
#include "tests/support/RecordingNeighbours.h"
#include "tests/support/TestSupport.h"

using vornel::test::addressOf;
using vornel::test::readFile;
using vornel::test::RecordingNeighbours;
using vornel::test::TempDir;

namespace {

const MacAddress kTablet("02:00:00:00:00:70");
const MacAddress kPhone("02:00:00:00:00:20");

/// The LAN of a dual-stack router: 192.168.50.0/24 and 2001:db8:50::/64 with its link-local
/// prefix on interface 4, the router being .1 and ::1 there; the WAN (2001:db8:51::/64) is
/// not the LAN's. The neighbour table knows the tablet by three addresses and the phone by one.
class HostIpv6Test : public vornel::test::PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        DropCounters::reset();
        setLan(*cache);
        neighbours.Entries = {{addressOf("192.168.50.70"), kTablet},
                              {addressOf("2001:db8:50::70"), kTablet},
                              {addressOf("2001:db8:50::7070"), kTablet},
                              {addressOf("fe80::70"), kTablet},
                              {addressOf("2001:db8:50::20"), kPhone}};
        cache->Neighbours = &neighbours;
    }
    void TearDown() override {
        DropCounters::reset();
        PinnedClockTest::TearDown();
    }

    static void setLan(HostCache& lan) {
        lan.LocalIpAddresses = {"192.168.50.1", "2001:db8:50::1", "fe80::1%lan0", "fe80::1"};
        lan.LanIpv4Subnets = {{0xC0A83200, 0xFFFFFF00, 4}};
        HostCache::Ipv6Prefix global;
        global.Network = addressOf("2001:db8:50::").Octets;
        global.Length = 64;
        global.IfIndex = 4;
        HostCache::Ipv6Prefix linkLocal;
        linkLocal.Network = addressOf("fe80::").Octets;
        linkLocal.Length = 10;
        linkLocal.IfIndex = 4;
        lan.LanIpv6Prefixes = {global, linkLocal};
    }

    std::unique_ptr<HostCache> makeCache() {
        return std::make_unique<HostCache>(interfaces, "", 3600, "", false, false);
    }

    InterfaceMap interfaces{{}, {}, false};
    std::unique_ptr<HostCache> cache = makeCache();
    RecordingNeighbours neighbours;
};

TEST_F(HostIpv6Test, OnlyAddressesOnTheLanAreLookedUp) {
    struct Case {
        std::string name;
        std::string address;
        bool asked;
        bool host;
    };
    const std::vector<Case> cases = {
        {"global address on the LAN prefix", "2001:db8:50::70", true, true},
        {"link-local address", "fe80::70", true, true},
        {"IPv4 address on the LAN subnet", "192.168.50.70", true, true},
        {"on the prefix, not in the table", "2001:db8:50::99", true, false},
        {"the WAN's prefix", "2001:db8:51::5", false, false},
        {"shares the LAN prefix's first 48 bits only", "2001:db8:50:1::70", false, false},
        {"an internet host", "2001:db8:203::10", false, false},
        {"an IPv4 internet host", "203.0.113.5", false, false},
        {"the router's own address", "2001:db8:50::1", false, false},
        {"the router's own link-local address", "fe80::1", false, false},
        {"no address", "2001:db8:50::70::1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        neighbours.Asked.clear();
        cache->IpMacMap.clear();
        EXPECT_EQ(static_cast<bool>(cache->FindOrCreateHostByIp(c.address, "")), c.host);
        EXPECT_EQ(neighbours.Asked,
                  c.asked ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    }
    EXPECT_EQ(cache->HostMap.size(), 1u);
    // The IPv6 address the table lacks has no MAC address, and nothing else is tried for it.
    EXPECT_EQ(DropCounters::get("neighbour.ipv6-unresolved"), 1u);
    EXPECT_EQ(DropCounters::get("arp.unresolved"), 0u);
}

TEST_F(HostIpv6Test, AHostFoundThroughIpv6KeepsItsAddressesApartFromIpv4Address) {
    const auto tablet = cache->FindOrCreateHostByIp("2001:db8:50::70", "");
    ASSERT_TRUE(tablet);
    EXPECT_EQ(tablet->Mac, kTablet);
    EXPECT_EQ(tablet->Ipv4Address, "0.0.0.0");  // not the IPv6 text
    EXPECT_EQ(tablet->Ipv6Address, "2001:db8:50::70");

    struct Step {
        std::string name;
        std::string address;
        std::string ipv4;
        std::string ipv6;
    };
    const std::vector<Step> steps = {
        {"its IPv4 address fills Ipv4Address", "192.168.50.70", "192.168.50.70", "2001:db8:50::70"},
        {"its link-local address does not displace the global one", "fe80::70", "192.168.50.70",
         "2001:db8:50::70"},
        {"another global address is seen", "2001:db8:50::7070", "192.168.50.70",
         "2001:db8:50::7070"},
        {"the first is seen again", "2001:db8:50::70", "192.168.50.70", "2001:db8:50::70"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(cache->FindOrCreateHostByIp(step.address, ""), tablet);
        EXPECT_EQ(tablet->Ipv4Address, step.ipv4);
        EXPECT_EQ(tablet->Ipv6Address, step.ipv6);
    }
    EXPECT_EQ(tablet->Ipv6Addresses.size(), 3u);
    EXPECT_EQ(cache->IpMacMap.at("2001:db8:50::70"), kTablet.get());

    // The capture hands over the source address of the DNS queries it sees from a MAC
    // address: one outside the LAN is none of the device's.
    const auto phone = cache->FindOrCreateHostByMac(kPhone, "", "2001:db8:99::20");
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->Ipv4Address, "0.0.0.0");
    EXPECT_TRUE(phone->Ipv6Addresses.empty());
    EXPECT_EQ(phone->Ipv6Address, "");
    EXPECT_EQ(DropCounters::get("host.ipv6-outside-lan"), 1u);
    cache->FindOrCreateHostByMac(kPhone, "", "2001:db8:50::20");
    EXPECT_EQ(phone->Ipv6Address, "2001:db8:50::20");
}

TEST_F(HostIpv6Test, AFailedArpLookupDoesNotHideWhatTheNeighbourTableLearnsLater) {
    // A device that has sent nothing yet: the table lacks it, the ARP path fails (this cache
    // has no LAN interface to ask) and remembers the failure for a minute.
    EXPECT_FALSE(cache->AddFlow("192.168.50.80", 40000, "203.0.113.5", 443, 6, 0));
    EXPECT_EQ(DropCounters::get("arp.unresolved"), 1u);
    // Its first answer puts it into the kernel's table, and the next event finds it at once.
    neighbours.Entries[addressOf("192.168.50.80")] = kPhone;
    EXPECT_TRUE(cache->AddFlow("192.168.50.80", 40001, "203.0.113.5", 443, 6, 0));
    EXPECT_EQ(cache->HostMap.count(kPhone.get()), 1u);
    EXPECT_EQ(DropCounters::get("arp.recently-failed"), 0u);
}

TEST_F(HostIpv6Test, Ipv6FlowsReachTheTrafficReport) {
    const auto tablet = cache->FindOrCreateHostByMac(kTablet, "", "192.168.50.70");
    tablet->Uuid = "uuid-tablet";
    tablet->addorupdateDnsQueryList("stream.slatecdn.example");
    cache->addorupdateDnsIpCache("stream.slatecdn.example", Tins::IPv6Address("2001:db8:203::10"),
                                 kStart + 3600);

    ASSERT_TRUE(cache->AddFlow("2001:db8:50::70", 50000, "2001:db8:203::10", 80, 6, 0));
    EXPECT_EQ(tablet->FlowCacheIpv6.count(Tins::IPv6Address("2001:db8:203::10")), 1u);
    EXPECT_EQ(tablet->Ipv6Address, "2001:db8:50::70");
    // The end of the connection is found through the address learnt for it.
    EXPECT_TRUE(cache->RemoveFlow("2001:db8:50::70", 50000, "2001:db8:203::10", 80, 6));

    json entry;
    ASSERT_TRUE(tablet->TrafficStats(entry, 3600, false, cache->DnsIpv4Cache, cache->DnsIpv6Cache,
                                     cache->CnameCache));
    EXPECT_EQ(entry, (json{{"DeviceProfileUuid", "uuid-tablet"},
                           {"TrafficStats", {"2001:db8:203::10", "stream.slatecdn.example"}}}));
}

TEST_F(HostIpv6Test, AnIpv6AddressBelongsToTheDeviceTheNeighbourTableBindsItTo) {
    // The tablet's flows from its address reach it, and the address is remembered for it.
    const auto tablet = cache->FindOrCreateHostByIp("2001:db8:50::70", "");
    ASSERT_TRUE(tablet);
    ASSERT_EQ(cache->IpMacMap.at("2001:db8:50::70"), kTablet.get());

    // A question whose frame came from the phone's MAC but carries the tablet's address is
    // the phone's (the capture files it by its MAC), yet the address stays off the phone's
    // host while the table binds it to the tablet; addresses bound to nobody or to the phone
    // are taken.
    struct Case {
        std::string name;
        std::string source;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"bound to the tablet", "2001:db8:50::70", false},
        {"bound to nobody", "2001:db8:50::99", true},
        {"bound to the phone", "2001:db8:50::20", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto phone = cache->FindOrCreateHostByMac(kPhone, "", c.source);
        ASSERT_TRUE(phone);
        EXPECT_EQ(std::count(phone->Ipv6Addresses.begin(), phone->Ipv6Addresses.end(),
                             Tins::IPv6Address(c.source)),
                  c.recorded ? 1 : 0);
    }
    EXPECT_EQ(DropCounters::get("host.ipv6-bound-elsewhere"), 1u);
    EXPECT_EQ(std::count(tablet->Ipv6Addresses.begin(), tablet->Ipv6Addresses.end(),
                         Tins::IPv6Address("2001:db8:50::70")),
              1);

    // Once the tablet's binding ended and the phone took the address, the address's flows
    // are the phone's, and so is the end of a connection.
    neighbours.Entries[addressOf("2001:db8:50::70")] = kPhone;
    ASSERT_TRUE(cache->AddFlow("2001:db8:50::70", 50000, "2001:db8:203::10", 443, 6, 0));
    const auto& phone = cache->HostMap.at(kPhone.get());
    EXPECT_EQ(phone->FlowCacheIpv6.count(Tins::IPv6Address("2001:db8:203::10")), 1u);
    EXPECT_EQ(tablet->FlowCacheIpv6.count(Tins::IPv6Address("2001:db8:203::10")), 0u);
    EXPECT_EQ(cache->IpMacMap.at("2001:db8:50::70"), kPhone.get());
    EXPECT_TRUE(cache->RemoveFlow("2001:db8:50::70", 50000, "2001:db8:203::10", 443, 6));
    // An address the table no longer holds stays with the device it was last found for.
    neighbours.Entries.erase(addressOf("2001:db8:50::70"));
    EXPECT_EQ(cache->FindOrCreateHostByIp("2001:db8:50::70", ""), phone);
}

TEST_F(HostIpv6Test, AHostThatAgesOutFreesItsAddressesInTheNeighbourTable) {
    const auto tablet = cache->FindOrCreateHostByIp("2001:db8:50::70", "");
    Clock::pin(kStart + 3600);
    const auto phone = cache->FindOrCreateHostByIp("2001:db8:50::20", "");
    ASSERT_TRUE(tablet && phone);
    Clock::pin(kStart + Host::kLifetime);  // the tablet's last sight is exactly a week ago
    EXPECT_EQ(cache->Prune(false), 1u);
    EXPECT_EQ(neighbours.AgedOut, std::vector<MacAddress>{kTablet});
    EXPECT_EQ(cache->HostMap.count(kPhone.get()), 1u);
}

TEST_F(HostIpv6Test, TheWhitelistCoversEveryIpv6AddressOfAHost) {
    const auto tablet = cache->FindOrCreateHostByIp("2001:db8:50::70", "");
    cache->FindOrCreateHostByIp("2001:db8:50::7070", "");
    ASSERT_EQ(tablet->Ipv6Address, "2001:db8:50::7070");
    EXPECT_FALSE(cache->isWhitelisted(*tablet));
    cache->Whitelists_set({}, {"2001:db8:50::70"}, {});  // not its Ipv6Address any more
    EXPECT_TRUE(cache->isWhitelisted(*tablet));
    // Nor is a whitelisted address looked up.
    neighbours.Asked.clear();
    cache->Whitelists_set({}, {"2001:db8:50::20"}, {});
    EXPECT_FALSE(cache->AddFlow("2001:db8:50::20", 50000, "2001:db8:203::10", 80, 6, 0));
    EXPECT_TRUE(neighbours.Asked.empty());
    EXPECT_EQ(cache->HostMap.count(kPhone.get()), 0u);
}

TEST_F(HostIpv6Test, TheFilesCarryTheIpv6AddressAndTheDumpAllOfThem) {
    const auto tablet = cache->FindOrCreateHostByIp("192.168.50.70", "");
    tablet->Uuid = "uuid-tablet";
    for (const std::string address : {"fe80::70", "2001:db8:50::7070", "2001:db8:50::70"}) {
        cache->FindOrCreateHostByIp(address, "");
    }
    TempDir dir;
    const std::string matches = dir.file("DeviceMatches.json");
    const std::string dump = dir.file("DeviceDump.json");
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(matches, false));
    ASSERT_TRUE(cache->ExportDeviceProfileMatches(dump, true));

    const json matched = json::parse(readFile(matches));
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0], (json{{"DeviceProfileUuid", "uuid-tablet"},
                                {"Ipv4Address", "192.168.50.70"},
                                {"Ipv6Address", "2001:db8:50::70"},
                                {"MacAddress", "02:00:00:00:00:70"},
                                {"SsdpManufacturer", ""},
                                {"SsdpModelName", ""}}));
    const json dumped = json::parse(readFile(dump));
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].at("Ipv6Address"), "2001:db8:50::70");
    EXPECT_EQ(dumped[0].at("Ipv6Addresses"),
              (json{"2001:db8:50::70", "2001:db8:50::7070", "fe80::70"}));

    // A restart reads the address back while it is still on the LAN's prefix; after a change
    // of prefix (a new one from the provider) it is none of the device's any more.
    struct Case {
        std::string name;
        bool samePrefix;
        std::string ipv6;
    };
    for (const Case& c :
         {Case{"same prefix", true, "2001:db8:50::70"}, Case{"prefix changed", false, ""}}) {
        SCOPED_TRACE(c.name);
        const auto restarted = makeCache();
        if (c.samePrefix) {
            setLan(*restarted);
        }
        restarted->ImportDeviceProfileMatches(matches);
        ASSERT_EQ(restarted->HostMap.count(kTablet.get()), 1u);
        const Host& host = *restarted->HostMap.at(kTablet.get());
        EXPECT_EQ(host.Ipv4Address, "192.168.50.70");
        EXPECT_EQ(host.Ipv6Address, c.ipv6);
    }
}

}  // namespace
