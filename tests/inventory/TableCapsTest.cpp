#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "inventory/HostCache.h"
#include "tests/support/RecordingEnforcer.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::TempDir;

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
    /// What the cache asks of the kernel: nothing reaches this process's own.
    vornel::test::RecordingEnforcer* firewall = nullptr;

    void SetUp() override {
        PinnedClockTest::SetUp();
        auto recording = std::make_unique<vornel::test::RecordingEnforcer>();
        firewall = recording.get();
        cache.setFirewall(std::move(recording));
    }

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

/// A profile that every host naming itself "ipcam-..." in DHCP matches.
constexpr const char* kCameraProfile = R"({
    "DeviceProfileUuid": "cam", "DeviceProfileVersion": 1,
    "Identifiers": [ { "MustMatch": { "DhcpHostname": "ipcam-*" } } ],
    "AllowedEndpoints": [ "203.0.113.10" ] })";

std::shared_ptr<DeviceProfile> cameraProfile() {
    return std::make_shared<DeviceProfile>(nlohmann::json::parse(kCameraProfile), false);
}

TEST_F(TableCapsTest, LookalikesKeptFreshNeverEvictTheMatchedCamera) {
    DropCounters::reset();
    const auto profile = cameraProfile();
    cache.DeviceProfileMap["cam"] = profile;
    cache.MaxHosts = 32;  // a batch of 2: at most 30 matches
    const MacAddress camera = macOf(1000);
    cache.AddDhcpRequest("0.0.0.0", camera, "ipcam-front", "");
    cache.Match();
    ASSERT_EQ(cache.HostMap.at(camera.get())->Uuid, "cam");

    // A thousand forged devices with the camera's name, each sent again every round, and a
    // match run after every 50 of them.
    for (unsigned round = 0; round < 3; ++round) {
        for (unsigned n = 0; n < 1000; ++n) {
            tick();
            cache.AddDhcpRequest("0.0.0.0", macOf(n), "ipcam-front", "");
            if (n % 50 == 49) {
                cache.Match();
                SCOPED_TRACE("round " + std::to_string(round) + ", device " + std::to_string(n));
                ASSERT_EQ(cache.HostMap.count(camera.get()), 1u);
                ASSERT_EQ(cache.HostMap.at(camera.get())->Uuid, "cam");
                ASSERT_EQ(profile->Hosts.count(camera.str()), 1u);
                ASSERT_LE(cache.HostMap.size(), 32u);
            }
        }
    }
    // The camera's MAC address was never taken out of the kernel's host set.
    EXPECT_EQ(std::count(firewall->Calls.begin(), firewall->Calls.end(),
                         "remove-host cam " + camera.str()),
              0);
    // The matches stop at the bound; the lookalikes beyond it are refused and counted.
    EXPECT_EQ(profile->Hosts.size(), 30u);
    EXPECT_GT(DropCounters::get("matches-refused"), 0u);
}

TEST_F(TableCapsTest, MaxMatchedHostsBoundsTheMatchesAndKeepsThoseMadeFirst) {
    const auto profile = cameraProfile();
    cache.DeviceProfileMap["cam"] = profile;
    cache.MaxHosts = 0;  // no cap of the table: the own bound alone
    cache.MaxMatchedHosts = 3;
    for (unsigned n = 0; n < 5; ++n) {
        cache.AddDhcpRequest("0.0.0.0", macOf(n), "ipcam-" + std::to_string(n), "");
    }
    DropCounters::reset();
    EXPECT_EQ(cache.Match(), 3);
    EXPECT_EQ(profile->Hosts,
              (std::set<std::string>{macOf(0).str(), macOf(1).str(), macOf(2).str()}));
    const auto& refused = *cache.HostMap.at(macOf(4).get());
    EXPECT_EQ(refused.Uuid, "");
    EXPECT_EQ(refused.MatchTime, 0);
    EXPECT_EQ(DropCounters::get("matches-refused"), 2u);
    // A match that ages out makes room for the next.
    Clock::pin(now + Host::kLifetime);
    cache.AddDhcpRequest("0.0.0.0", macOf(1), "", "");
    cache.AddDhcpRequest("0.0.0.0", macOf(2), "", "");
    cache.AddDhcpRequest("0.0.0.0", macOf(4), "", "");
    cache.Prune(false);
    EXPECT_EQ(cache.Match(), 3);
    EXPECT_EQ(profile->Hosts,
              (std::set<std::string>{macOf(1).str(), macOf(2).str(), macOf(4).str()}));
}

TEST_F(TableCapsTest, AMatchedHostEvictedAsALastResortKeepsItsMatchUntilItAges) {
    TempDir dir;
    const std::string profiles =
        dir.write("DeviceProfiles.json", std::string("[") + kCameraProfile + "]");
    ASSERT_EQ(cache.loadDeviceProfiles(profiles), 1u);
    // Sixteen matched hosts fill a table of 16 (a batch of one), as after a lowered cap.
    for (unsigned n = 0; n < 16; ++n) {
        tick();
        cache.AddDhcpRequest(addressOf(n), macOf(n), "ipcam-" + std::to_string(n), "");
    }
    ASSERT_EQ(cache.Match(), 16);
    cache.MaxHosts = 16;
    tick();
    cache.FindOrCreateHostByMac(macOf(99), "", addressOf(99));
    EXPECT_EQ(cache.HostMap.size(), 16u);
    EXPECT_EQ(cache.HostMap.count(macOf(0).get()), 0u);  // the record seen longest ago went
    const auto inProfile = [&](unsigned n) {
        return cache.DeviceProfileMap.at("cam")->Hosts.count(macOf(n).str()) != 0;
    };
    EXPECT_TRUE(inProfile(0));  // its match did not

    // A reload rebuilds the profile with the kept match; the matches file still names it.
    ASSERT_EQ(cache.loadDeviceProfiles(profiles), 1u);
    EXPECT_TRUE(inProfile(0));
    ASSERT_TRUE(cache.ExportDeviceProfileMatches(dir.file("DeviceMatches.json"), false));
    bool written = false;
    for (const auto& entry : nlohmann::json::parse(readFile(dir.file("DeviceMatches.json")))) {
        written |= entry["MacAddress"] == macOf(0).str() && entry["DeviceProfileUuid"] == "cam" &&
                   entry["Ipv4Address"] == addressOf(0);
    }
    EXPECT_TRUE(written);

    // Seen again, with nothing that would match it: the host is back with its match at once.
    tick();
    cache.AddDhcpRequest("0.0.0.0", macOf(0), "", "");
    const auto back = cache.HostMap.find(macOf(0).get());
    ASSERT_NE(back, cache.HostMap.end());
    EXPECT_EQ(back->second->Uuid, "cam");
    EXPECT_EQ(back->second->Ipv4Address, addressOf(0));
    EXPECT_EQ(cache.Match(), 16);
    EXPECT_TRUE(inProfile(0));

    // Evicted again and never seen since: the seven-day ageing alone ends the match.
    const time_t lastSeen = now;
    for (unsigned n = 1; n < 16; ++n) {
        tick();
        cache.AddDhcpRequest("0.0.0.0", macOf(n), "", "");
    }
    tick();
    cache.FindOrCreateHostByMac(macOf(98), "", addressOf(98));
    ASSERT_EQ(cache.HostMap.count(macOf(0).get()), 0u);
    const auto removals = [&] {
        return std::count(firewall->Calls.begin(), firewall->Calls.end(),
                          "remove-host cam " + macOf(0).str());
    };
    Clock::pin(lastSeen + Host::kLifetime - 1);
    cache.Prune(false);
    EXPECT_TRUE(inProfile(0));
    EXPECT_EQ(removals(), 0);  // its MAC address never left the kernel's host set
    Clock::pin(lastSeen + Host::kLifetime);
    cache.Prune(false);
    EXPECT_FALSE(inProfile(0));
    EXPECT_EQ(removals(), 1);
    cache.AddDhcpRequest("0.0.0.0", macOf(0), "", "");
    EXPECT_EQ(cache.HostMap.at(macOf(0).get())->Uuid, "");
}

/// Whether Gone is a batch the tables' rule may evict from Ages (entry to {rank, age}): Batch
/// entries, none younger than the Batch-th oldest, and every one older than that among them.
/// Ties at the cut are the rule's to break.
template <typename Id>
::testing::AssertionResult isBatchOfTheOldest(const std::map<Id, std::pair<int, time_t>>& Ages,
                                              const std::set<Id>& Gone, size_t Batch) {
    std::vector<std::pair<int, time_t>> sorted;
    for (const auto& [id, key] : Ages) {
        sorted.push_back(key);
    }
    std::sort(sorted.begin(), sorted.end());
    if (Gone.size() != std::min(Batch, sorted.size())) {
        return ::testing::AssertionFailure() << Gone.size() << " went, not " << Batch;
    }
    const auto cut = sorted[Gone.size() - 1];
    for (const auto& [id, key] : Ages) {
        if (Gone.count(id) != 0 && key > cut) {
            return ::testing::AssertionFailure() << "an entry younger than the batch went";
        }
        if (Gone.count(id) == 0 && key < cut) {
            return ::testing::AssertionFailure() << "an entry older than the batch stayed";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(TableCapsTest, HostsAndAddressesGoInTheRulesOrderWhateverHappenedToThemSincePlaced) {
    // A table that lives: hosts come, are seen again, get an address or a match, addresses
    // move to other devices, hosts leave, and the clock is stepped back once. Before every
    // report that adds an entry to a full table, the rule is applied by looking at every
    // entry; what the report evicted must be that batch.
    cache.MaxHosts = 48;         // batches of 3
    cache.MaxIpMacEntries = 32;  // batches of 2
    uint32_t seed = 12345;
    const auto next = [&](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    const auto hostKeys = [&] {
        std::map<uint64_t, std::pair<int, time_t>> keys;
        for (const auto& [mac, host] : cache.HostMap) {
            const bool noAddress = (host->Ipv4Address.empty() || host->Ipv4Address == "0.0.0.0") &&
                                   host->Ipv6Addresses.empty();
            keys[mac] = {!host->Uuid.empty() ? 2 : noAddress ? 0 : 1, host->LastSeen};
        }
        return keys;
    };
    const auto addressKeys = [&] {
        std::map<std::string, std::pair<int, time_t>> keys;
        for (const auto& [address, mac] : cache.IpMacMap) {
            const auto host = cache.HostMap.find(mac);
            keys[address] = {0, host == cache.HostMap.end() ? 0 : host->second->LastSeen};
        }
        return keys;
    };
    const auto addressOfStep = [](unsigned n) {
        return "192.168." + std::to_string(60 + n / 250) + "." + std::to_string(n % 250 + 1);
    };
    // Seconds go by two, so that every report stamps a time of its own, also after the
    // step back, which lands on odd seconds.
    Clock::pin(now = kStart);
    size_t hostBatches = 0;
    size_t addressBatches = 0;
    for (unsigned step = 0; step < 1500; ++step) {
        Clock::pin(now += 2);
        if (step == 700) {
            Clock::pin(now -= 301);
        }
        const auto hostsBefore = hostKeys();
        const auto addressesBefore = addressKeys();
        const unsigned kind = next(10);
        const unsigned mac = next(120);
        if (kind < 4) {  // a lease: the address moves to the device, which is seen
            cache.AddDhcpRequest(addressOfStep(next(60)), macOf(mac), "", "");
        } else if (kind < 6) {  // a device that says only its name
            cache.AddDhcpRequest("0.0.0.0", macOf(mac), "", "");
        } else if (kind < 8) {  // a device seen through its address, not seen anew
            cache.FindOrCreateHostByMac(macOf(mac), "", addressOfStep(200 + mac));
        } else if (kind < 9) {  // a bare newcomer
            cache.FindOrCreateHostByMac(macOf(mac), "", "0.0.0.0");
        } else if (const auto host = cache.HostMap.find(macOf(mac).get());
                   host != cache.HostMap.end() && next(4) == 0) {
            host->second->Uuid = "profile";  // matched: it goes last
        }
        std::set<uint64_t> hostsGone;
        for (const auto& [id, key] : hostsBefore) {
            if (cache.HostMap.count(id) == 0) {
                hostsGone.insert(id);
            }
        }
        std::set<std::string> addressesGone;
        for (const auto& [id, key] : addressesBefore) {
            if (cache.IpMacMap.count(id) == 0) {
                addressesGone.insert(id);
            }
        }
        SCOPED_TRACE("step " + std::to_string(step));
        if (!hostsGone.empty()) {
            ASSERT_TRUE(isBatchOfTheOldest(hostsBefore, hostsGone, 3));
            ++hostBatches;
        }
        if (!addressesGone.empty()) {
            ASSERT_TRUE(isBatchOfTheOldest(addressesBefore, addressesGone, 2));
            ++addressBatches;
        }
    }
    // The mix made both tables evict often, on both sides of the step back.
    EXPECT_GT(hostBatches, 50u);
    EXPECT_GT(addressBatches, 50u);
}

constexpr const char* kTvProfile = R"([{
    "DeviceProfileUuid": "tv", "DeviceProfileVersion": 1,
    "Identifiers": [ { "MustContain": { "DnsQueries": [ "%s" ] } } ],
    "AllowedEndpoints": [ "203.0.113.20" ] }])";

TEST_F(TableCapsTest, QueryNamesAreMarkedAnewWhenTheProfilesChange) {
    TempDir dir;
    const auto loadLookingFor = [&](const std::string& name) {
        char text[512];
        std::snprintf(text, sizeof text, kTvProfile, name.c_str());
        ASSERT_EQ(cache.loadDeviceProfiles(dir.write("DeviceProfiles.json", text)), 1u);
    };
    const auto name = [](unsigned n) { return "name" + std::to_string(n) + ".example.com"; };
    loadLookingFor(name(0));
    const auto device = cache.FindOrCreateHostByMac(macOf(1), "", addressOf(1));
    device->MaxDnsQueries = 32;  // batches of 2
    for (unsigned n = 0; n < 32; ++n) {
        tick();
        device->addorupdateDnsQueryList(name(n));
    }
    // The profiles now look for name1 and no longer for name0, the oldest name.
    loadLookingFor(name(1));
    tick();
    device->addorupdateDnsQueryList("new1.example.com");
    EXPECT_FALSE(device->inDnsQueryList(name(0)));
    EXPECT_TRUE(device->inDnsQueryList(name(1)));
    EXPECT_FALSE(device->inDnsQueryList(name(2)));
    EXPECT_TRUE(device->inDnsQueryList(name(3)));

    // Asked again, name4 is the newest of the first names; the others go oldest first, and
    // name1 not at all while other names are left.
    tick();
    device->addorupdateDnsQueryList("NAME4.example.com");
    for (unsigned n = 0; n < 15; ++n) {
        tick();
        device->addorupdateDnsQueryList("more" + std::to_string(n) + ".example.com");
    }
    EXPECT_TRUE(device->inDnsQueryList(name(1)));
    EXPECT_TRUE(device->inDnsQueryList(name(4)));
    for (unsigned n = 5; n < 32; ++n) {
        EXPECT_EQ(device->inDnsQueryList(name(n)), n >= 18) << name(n);
    }
    EXPECT_EQ(device->DnsQueryList.size(), 32u);
}

TEST_F(TableCapsTest, FlowsGoOldestFirstWhereverTheirDestinationIsFiled) {
    // The oldest flow goes, with its destination, even when a younger one to a destination
    // filed before it lies within the batch's ages.
    DropCounters::reset();
    const auto device = cache.FindOrCreateHostByMac(macOf(2), "", addressOf(2));
    device->MaxFlows = 32;  // batches of 2
    tick();
    device->setFlowEntry(40000, "203.0.113.1", 443, 6, 600);
    tick();
    device->setFlowEntry(40000, "203.0.113.2", 443, 6, 60);  // expires first of all
    for (unsigned n = 3; n <= 16; ++n) {
        tick();
        device->setFlowEntry(40000, "203.0.113." + std::to_string(n), 443, 6, 3600);
    }
    tick();
    device->setFlowEntry(40000, "198.51.100.1", 443, 6, 3600);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.2")), 0u);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.1")), 1u);
    EXPECT_EQ(device->storedFlows(), 32u);
    EXPECT_EQ(DropCounters::get("host.flows-evicted"), 2u);

    // A destination conntrack emptied ages by when it was last reached.
    device->removeFlowEntry(40000, "203.0.113.3", 443, 6);
    tick();
    device->setFlowEntry(40000, "198.51.100.2", 443, 6, 3600);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.1")), 0u);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.3")), 1u);
    tick();
    device->setFlowEntry(40000, "198.51.100.3", 443, 6, 3600);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.3")), 0u);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.4")), 0u);
    EXPECT_EQ(device->FlowCacheIpv4.count(Tins::IPv4Address("203.0.113.5")), 1u);
}

}  // namespace
