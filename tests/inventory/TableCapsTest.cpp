#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/Clock.h"
#include "daemon/DropCounters.h"
#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;

namespace {

MacAddress macOf(unsigned n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    return MacAddress(text);
}

std::string addressOf(unsigned n) {
    return "192.168.50." + std::to_string(n % 250 + 1);
}

/// A host cache with no LAN interfaces, the clock pinned and moved on by a second per step,
/// so that every entry has an age of its own.
class TableCapsTest : public vornel::test::PinnedClockTest {
protected:
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
    time_t now = kStart;

    void tick() { Clock::pin(++now); }
};

TEST_F(TableCapsTest, FullTablesEvictABatchOfTheOldestOfTheLowestRankFirst) {
    // Each case fills one table to its cap of 32 (a batch is 2), one entry per second, and then
    // adds one more; "gone" is what the eviction took, "kept" what it must not take.
    struct Case {
        std::string name;
        std::function<void()> fill;
        std::function<void()> addOne;
        std::function<size_t()> size;
        std::function<bool(unsigned)> holds;  // whether the n-th filled entry is still there
        std::string counter;
        std::set<unsigned> gone;
        size_t evicted;    // what the counter says: entries, or flows plus destinations
        size_t sizeAfter;  // of the table once the new entry is in
    };
    std::shared_ptr<Host> device;
    const std::vector<Case> cases = {
        {"hosts: those without an address go first, matched ones last",
         [&] {
             cache.MaxHosts = 32;
             for (unsigned n = 0; n < 32; ++n) {
                 tick();
                 // 0 and 1 are matched, 2 and 30 have no address, the rest have one.
                 const bool bare = n == 2 || n == 30;
                 auto host = cache.FindOrCreateHostByMac(macOf(n), "", bare ? "" : addressOf(n));
                 host->Ipv4Address = bare ? "0.0.0.0" : addressOf(n);
                 if (n < 2) {
                     host->Uuid = "profile";
                 }
             }
         },
         [&] { cache.FindOrCreateHostByMac(macOf(100), "", addressOf(100)); },
         [&] { return cache.HostMap.size(); },
         [&](unsigned n) { return cache.HostMap.count(macOf(n).get()) != 0; },
         "hosts-evicted",
         {2, 30},
         2,
         31},
        {"query names: the least recently asked go first, those the profiles look for last",
         [&] {
             device = cache.FindOrCreateHostByMac(macOf(1), "", addressOf(1));
             device->MaxDnsQueries = 32;
             device->KeptQueryNames = std::make_shared<std::unordered_set<std::string>>(
                 std::unordered_set<std::string>{"name0.example.com"});
             for (unsigned n = 0; n < 32; ++n) {
                 tick();
                 device->addorupdateDnsQueryList("name" + std::to_string(n) + ".example.com");
             }
             // Asked again: now the most recent of all.
             tick();
             device->addorupdateDnsQueryList("NAME1.example.com");
         },
         [&] { device->addorupdateDnsQueryList("new.example.com"); },
         [&] { return device->DnsQueryList.size(); },
         [&](unsigned n) {
             return device->inDnsQueryList("name" + std::to_string(n) + ".example.com");
         },
         "host.dns-queries-evicted",
         {2, 3},
         2,
         31},
        {"address-to-MAC entries: those of vanished hosts go first, then the least recently seen",
         [&] {
             cache.MaxIpMacEntries = 32;
             for (unsigned n = 0; n < 32; ++n) {
                 tick();
                 cache.AddDhcpRequest(addressOf(n), macOf(n), "", "");
             }
             cache.HostMap.erase(macOf(20).get());
             cache.HostMap.erase(macOf(25).get());
         },
         [&] { cache.AddDhcpRequest(addressOf(40), macOf(40), "", ""); },
         [&] { return cache.IpMacMap.size(); },
         [&](unsigned n) { return cache.IpMacMap.count(addressOf(n)) != 0; },
         "ip-mac-evicted",
         {20, 25},
         2,
         31},
        {"flows: those that expire first go, with the destination they leave empty",
         [&] {
             device = cache.FindOrCreateHostByMac(macOf(2), "", addressOf(2));
             device->MaxFlows = 32;
             // 16 destinations with one flow each: 32 flows plus destinations.
             for (unsigned n = 0; n < 16; ++n) {
                 tick();
                 device->setFlowEntry(40000, "203.0.113." + std::to_string(n + 1), 443, 6, 3600);
             }
         },
         [&] { device->setFlowEntry(40000, "198.51.100.1", 443, 6, 3600); },
         [&] { return device->storedFlows(); },
         [&](unsigned n) {
             return n >= 16 || device->FlowCacheIpv4.count(
                                   Tins::IPv4Address("203.0.113." + std::to_string(n + 1))) != 0;
         },
         // The batch of two is the oldest flow and the destination it leaves empty.
         "host.flows-evicted",
         {0},
         2,
         32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropCounters::reset();
        c.fill();
        const size_t full = c.size();
        tick();
        c.addOne();
        for (unsigned n = 0; n < 32; ++n) {
            EXPECT_EQ(c.holds(n), c.gone.count(n) == 0) << "entry " << n;
        }
        EXPECT_EQ(full, 32u);
        EXPECT_EQ(c.size(), c.sizeAfter);
        EXPECT_EQ(DropCounters::get(c.counter), c.evicted);
    }
}

TEST_F(TableCapsTest, AMatchedHostEvictedLastLeavesItsProfile) {
    auto profile =
        std::make_shared<DeviceProfile>(nlohmann::json{{"DeviceProfileUuid", "cam"},
                                                       {"DeviceProfileVersion", 1},
                                                       {"Identifiers", nlohmann::json::array()}},
                                        false);
    cache.DeviceProfileMap["cam"] = profile;
    cache.MaxHosts = 16;  // a batch of one
    for (unsigned n = 0; n < 16; ++n) {
        tick();
        auto host = cache.FindOrCreateHostByMac(macOf(n), "", addressOf(n));
        host->Uuid = "cam";
        profile->Hosts.insert(host->Mac.str());
    }
    tick();
    cache.FindOrCreateHostByMac(macOf(99), "", addressOf(99));
    EXPECT_EQ(cache.HostMap.count(macOf(0).get()), 0u);
    EXPECT_EQ(profile->Hosts.count(macOf(0).str()), 0u);
    EXPECT_EQ(profile->Hosts.size(), 15u);
    EXPECT_EQ(cache.HostMap.size(), 16u);
}

}  // namespace
