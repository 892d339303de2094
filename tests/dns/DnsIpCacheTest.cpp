#include "dns/DnsIpCache.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <stdexcept>

#include "daemon/Clock.h"
#include "tests/support/TestSupport.h"

namespace {

/// A profile read from a minimal profile object: valid, with no identifiers and no endpoints.
std::shared_ptr<DeviceProfile> makeProfile(const std::string& uuid) {
    return std::make_shared<DeviceProfile>(nlohmann::json{{"DeviceProfileUuid", uuid},
                                                          {"DeviceProfileVersion", 1},
                                                          {"Identifiers", nlohmann::json::array()}},
                                           false);
}

using Ipv4 = Tins::IPv4Address;
using Ipv6 = Tins::IPv6Address;

// Names are looked up by IPv4 address only; the IPv6 instance has no getAllFqdns.
template <typename Cache>
constexpr bool kListsFqdns = requires(const Cache& cache) {
    cache.getAllFqdns(Ipv4());
};
static_assert(kListsFqdns<DnsIpCache<Ipv4>>);
static_assert(!kListsFqdns<DnsIpCache<Ipv6>>);

class DnsIpCacheTest : public vornel::test::PinnedClockTest {
protected:
    DnsIpCache<Ipv4> v4;
    DnsIpCache<Ipv6> v6;
    FqdnProfileMap map;
    std::shared_ptr<DeviceProfile> camera = makeProfile("uuid-cam");
    std::shared_ptr<DeviceProfile> speaker = makeProfile("uuid-spk");
};

TEST_F(DnsIpCacheTest, LetterCaseMergesIntoOneRecordWithTheLatestExpiry) {
    const Ipv4 address("198.51.100.10");
    v4.addorupdateResourceRecord("Cloud.Example.COM", address, kStart + 86400);
    v4.addorupdateResourceRecord("cloud.example.com", address, kStart + 50000);

    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    using Reverse = std::map<Ipv4, std::map<std::string, time_t>>;
    EXPECT_EQ(v4.FqdnAddresses, (Forward{{"cloud.example.com", {{address, kStart + 50000}}}}));
    EXPECT_EQ(v4.AddressFqdns, (Reverse{{address, {{"cloud.example.com", kStart + 50000}}}}));
}

TEST_F(DnsIpCacheTest, RecordsAreKeptAtLeastFourHours) {
    struct Case {
        std::string name;
        time_t expiration;
        time_t stored;
    };
    const std::vector<Case> cases = {
        {"the snooper's relative 604800", 604800, kStart + 14400},
        {"in the past", kStart - 10, kStart + 14400},
        {"one second short of the floor", kStart + 14399, kStart + 14400},
        {"exactly the floor", kStart + 14400, kStart + 14400},
        {"a day ahead", kStart + 86400, kStart + 86400},
    };
    const Ipv6 address("2001:db8::10");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v6.addorupdateResourceRecord("host.example.com", address, c.expiration);
        EXPECT_EQ(v6.FqdnAddresses.at("host.example.com").at(address), c.stored);
        EXPECT_EQ(v6.AddressFqdns.at(address).at("host.example.com"), c.stored);
    }
}

TEST_F(DnsIpCacheTest, PruneRemovesRecordsTwoSecondsAfterTheirExpiry) {
    constexpr time_t kExpiry = kStart + 86400;
    const Ipv4 shared("198.51.100.1");
    const Ipv4 later("198.51.100.2");
    v4.addorupdateResourceRecord("a.example.com", shared, kExpiry);
    v4.addorupdateResourceRecord("a.example.com", later, kExpiry + 100);
    v4.addorupdateResourceRecord("b.example.com", shared, kExpiry);

    Clock::pin(kExpiry + 1);
    EXPECT_TRUE(v4.pruneResourceRecords(false).empty());
    EXPECT_EQ(v4.FqdnAddresses.size(), 2u);
    EXPECT_EQ(v4.AddressFqdns.at(shared).size(), 2u);

    Clock::pin(kExpiry + 2);
    // Only the FQDN left without any address is reported.
    EXPECT_EQ(v4.pruneResourceRecords(false), std::set<std::string>{"b.example.com"});
    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    using Reverse = std::map<Ipv4, std::map<std::string, time_t>>;
    EXPECT_EQ(v4.FqdnAddresses, (Forward{{"a.example.com", {{later, kExpiry + 100}}}}));
    EXPECT_EQ(v4.AddressFqdns, (Reverse{{later, {{"a.example.com", kExpiry + 100}}}}));
}

TEST_F(DnsIpCacheTest, ForcedPruneEmptiesBothMapsAndReturnsEveryFqdn) {
    v6.addorupdateResourceRecord("a.example.com", Ipv6("2001:db8::1"), kStart + 86400);
    v6.addorupdateResourceRecord("a.example.com", Ipv6("2001:db8::2"), kStart + 86400);
    v6.addorupdateResourceRecord("b.example.com", Ipv6("2001:db8::1"), kStart + 86400);
    v6.addorupdateResourceRecord("c.example.com", Ipv6("2001:db8::3"), 604800);

    EXPECT_EQ(v6.pruneResourceRecords(true),
              (std::set<std::string>{"a.example.com", "b.example.com", "c.example.com"}));
    EXPECT_TRUE(v6.FqdnAddresses.empty());
    EXPECT_TRUE(v6.AddressFqdns.empty());
}

TEST_F(DnsIpCacheTest, AddressesReachEveryProfileThatAllowsTheFqdn) {
    map["cloud.example.com"] = {camera, speaker};
    map["other.example.com"] = {speaker};
    const Ipv4 cloud("198.51.100.20");
    const Ipv4 unlisted("198.51.100.30");
    const Ipv6 cloud6("2001:db8::20");

    v4.addorupdateResourceRecord("Cloud.Example.com", cloud, map, 604800);
    v4.addorupdateResourceRecord("unlisted.example.com", unlisted, map, 604800);
    v6.addorupdateResourceRecord("cloud.example.com", cloud6, map, 604800);

    for (const auto& profile : {camera, speaker}) {
        SCOPED_TRACE(profile->Uuid);
        EXPECT_EQ(profile->AllowedIpv4Addresses, std::set<Ipv4>{cloud});
        EXPECT_EQ(profile->AllowedIpv6Addresses, std::set<Ipv6>{cloud6});
    }
    // Every answer is cached, whether a profile wants it or not; the map is only read.
    EXPECT_EQ(v4.FqdnAddresses.count("cloud.example.com"), 1u);
    EXPECT_EQ(v4.FqdnAddresses.count("unlisted.example.com"), 1u);
    EXPECT_EQ(map.size(), 2u);
}

TEST_F(DnsIpCacheTest, LookupIgnoresLetterCaseAndThrowsForAnUnknownName) {
    const Ipv4 address("198.51.100.40");
    v4.addorupdateResourceRecord("shop.example.com", address, kStart + 86400);
    EXPECT_EQ(v4.lookupResourceRecord("SHOP.example.com"),
              (std::map<Ipv4, time_t>{{address, kStart + 86400}}));
    try {
        v4.lookupResourceRecord("Unknown.Example.com");
        ADD_FAILURE() << "no exception for an unknown FQDN";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No resource record found for Unknown.Example.com");
    }
}

TEST_F(DnsIpCacheTest, GetAllFqdnsListsTheNamesOfAnAddressInNameOrder) {
    const Ipv4 address("198.51.100.50");
    v4.addorupdateResourceRecord("zeta.example.com", address, 604800);
    v4.addorupdateResourceRecord("Alpha.example.com", address, 604800);
    v4.addorupdateResourceRecord("mid.example.com", address, 604800);
    v4.addorupdateResourceRecord("elsewhere.example.com", Ipv4("198.51.100.51"), 604800);

    EXPECT_EQ(
        v4.getAllFqdns(address),
        (std::vector<std::string>{"alpha.example.com", "mid.example.com", "zeta.example.com"}));
    EXPECT_TRUE(v4.getAllFqdns(Ipv4("203.0.113.1")).empty());
}

TEST_F(DnsIpCacheTest, BothFamiliesShareOneFileObjectAndEachReadsBackItsOwn) {
    v4.addorupdateResourceRecord("dual.example.com", Ipv4("198.51.100.60"), kStart + 90000);
    v4.addorupdateResourceRecord("four.example.com", Ipv4("198.51.100.61"), kStart + 90001);
    v6.addorupdateResourceRecord("dual.example.com", Ipv6("2001:db8::60"), kStart + 90002);
    v6.addorupdateResourceRecord("six.example.com", Ipv6("2001:db8::61"), kStart + 90003);

    json document;
    EXPECT_EQ(v4.exportJson(document), 2u);
    EXPECT_EQ(v6.exportJson(document), 2u);
    EXPECT_EQ(document, json::parse(R"({"AddressRecords": {
        "dual.example.com": {"198.51.100.60": 1800090000, "2001:db8::60": 1800090002},
        "four.example.com": {"198.51.100.61": 1800090001},
        "six.example.com": {"2001:db8::61": 1800090003}}})"));
    EXPECT_TRUE(
        document["AddressRecords"]["dual.example.com"]["198.51.100.60"].is_number_integer());

    // Read back later, by a restarted daemon whose profiles already allow one name.
    Clock::pin(kStart + 60);
    map["dual.example.com"] = {camera};
    DnsIpCache<Ipv4> v4Read;
    DnsIpCache<Ipv6> v6Read;
    EXPECT_EQ(v4Read.importJson(document, map), 2u);
    EXPECT_EQ(v6Read.importJson(document, map), 2u);
    EXPECT_EQ(v4Read.FqdnAddresses, v4.FqdnAddresses);
    EXPECT_EQ(v4Read.AddressFqdns, v4.AddressFqdns);
    EXPECT_EQ(v6Read.FqdnAddresses, v6.FqdnAddresses);
    EXPECT_EQ(v6Read.AddressFqdns, v6.AddressFqdns);
    EXPECT_EQ(camera->AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("198.51.100.60")});
    EXPECT_EQ(camera->AllowedIpv6Addresses, std::set<Ipv6>{Ipv6("2001:db8::60")});
}

TEST_F(DnsIpCacheTest, ImportSkipsWhatItCannotRead) {
    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    struct Case {
        std::string name;
        std::string document;
        uint32_t count;
        Forward records;
    };
    const Ipv4 address("198.51.100.70");
    const std::vector<Case> cases = {
        {"no AddressRecords member", R"({"CnameRecords": {}})", 1, {}},
        {"not an object at all", "null", 1, {}},
        {"AddressRecords not an object", R"({"AddressRecords": ["a.example.com"]})", 1, {}},
        {"empty AddressRecords", R"({"AddressRecords": {}})", 0, {}},
        {"FQDN value not an object", R"({"AddressRecords": {"a.example.com": 1800090000}})", 0, {}},
        {"keys that are no IPv4 address are not counted",
         R"({"AddressRecords": {"a.example.com": {"2001:db8::1": 1800090000, "a.b.c.d": 1,
             "198.51.100.70": 1800090000}}})",
         1,
         {{"a.example.com", {{address, 1800090000}}}}},
        {"expiries that are not integers are counted but not stored",
         R"({"AddressRecords": {"a.example.com": {"198.51.100.70": "1800090000",
             "198.51.100.71": true, "198.51.100.72": null, "198.51.100.73": {},
             "198.51.100.74": 18446744073709551615}}})",
         5,
         {}},
        {"a floating-point expiry is cut to whole seconds",
         R"({"AddressRecords": {"a.example.com": {"198.51.100.70": 1800090000.9}}})",
         1,
         {{"a.example.com", {{address, 1800090000}}}}},
        {"a floating-point expiry beyond time_t is not stored",
         R"({"AddressRecords": {"a.example.com": {"198.51.100.70": 1e300}}})",
         1,
         {}},
        {"a saved expiry in the past gets four hours from now",
         R"({"AddressRecords": {"A.Example.com": {"198.51.100.70": 1700000000}}})",
         1,
         {{"a.example.com", {{address, kStart + 14400}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsIpCache<Ipv4> cache;
        EXPECT_EQ(cache.importJson(json::parse(c.document), map), c.count);
        EXPECT_EQ(cache.FqdnAddresses, c.records);
        EXPECT_EQ(cache.AddressFqdns.size(), c.records.empty() ? 0u : 1u);
    }
}

TEST_F(DnsIpCacheTest, NamesStayOneRecordEachThroughRefreshesPrunesAndDirectChanges) {
    // Enough names for the lookup of known names to grow several times over.
    constexpr int kNames = 300;
    const Ipv4 first("198.51.100.1");
    const Ipv4 second("198.51.100.2");
    const auto name = [](int i) { return "n" + std::to_string(i) + ".example.com"; };
    for (int i = 0; i < kNames; ++i) {
        v4.addorupdateResourceRecord(name(i), first, kStart + 86400 + i);
    }
    for (int i = 0; i < kNames; ++i) {
        // Upper-case letters in every other name: the same record all the same.
        std::string again = name(i);
        if (i % 2 == 0) {
            again[0] = 'N';
        }
        v4.addorupdateResourceRecord(again, second, kStart + 90000 + i);
    }
    ASSERT_EQ(v4.FqdnAddresses.size(), static_cast<size_t>(kNames));
    for (int i = 0; i < kNames; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(
            v4.FqdnAddresses.at(name(i)),
            (std::map<Ipv4, time_t>{{first, kStart + 86400 + i}, {second, kStart + 90000 + i}}));
    }
    EXPECT_EQ(v4.AddressFqdns.at(second).size(), static_cast<size_t>(kNames));

    // Every name goes, then comes back: each is stored anew, with the new address only.
    EXPECT_EQ(v4.pruneResourceRecords(true).size(), static_cast<size_t>(kNames));
    const Ipv4 third("198.51.100.3");
    for (int i = 0; i < kNames; ++i) {
        v4.addorupdateResourceRecord(name(i), third, kStart + 86400);
    }
    ASSERT_EQ(v4.FqdnAddresses.size(), static_cast<size_t>(kNames));
    EXPECT_EQ(v4.FqdnAddresses.at(name(7)), (std::map<Ipv4, time_t>{{third, kStart + 86400}}));

    // A name removed or added straight in the public map is known to the next store.
    v4.FqdnAddresses.erase(name(1));
    v4.addorupdateResourceRecord(name(1), first, kStart + 86400);
    v4.FqdnAddresses.erase(name(3));
    v4.FqdnAddresses.erase(name(4));
    v4.addorupdateResourceRecord(name(3), first, kStart + 86400);
    v4.FqdnAddresses["direct.example.com"][first] = kStart + 20000;
    v4.addorupdateResourceRecord("Direct.Example.com", second, kStart + 86400);
    v4.addorupdateResourceRecord(name(4), third, kStart + 86400);
    EXPECT_EQ(v4.FqdnAddresses.size(), static_cast<size_t>(kNames + 1));
    EXPECT_EQ(v4.FqdnAddresses.at(name(1)), (std::map<Ipv4, time_t>{{first, kStart + 86400}}));
    EXPECT_EQ(v4.FqdnAddresses.at(name(3)), (std::map<Ipv4, time_t>{{first, kStart + 86400}}));
    EXPECT_EQ(v4.FqdnAddresses.at("direct.example.com"),
              (std::map<Ipv4, time_t>{{first, kStart + 20000}, {second, kStart + 86400}}));
    EXPECT_EQ(v4.lookupResourceRecord("DIRECT.example.com").size(), 2u);
}

}  // namespace
