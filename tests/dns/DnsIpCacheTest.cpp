/*
 * Exercises a DNS cache that keeps every record twice, by name and by address, and demands after
 * stores, refreshes, prunes, imports and evictions that both directions hold the same records with
 * the same expiries. The fixture supplies an IPv4 and an IPv6 cache, an allow-list index and two
 * device profiles, under a pinned clock that the expected expiries are computed from. Fixed
 * scenarios come first and spell out single rules; two random runs then compare the cache step by
 * step with simple models of those rules. Eviction is observed through a drop counter as well as
 * through the records left. A change to the expiry floor, the prune margin or the eviction batch
 * has to be made in the models here too.
 */
#include "dns/DnsIpCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "profiles/AllowLists.h"
#include "tests/support/KeptNameLists.h"
#include "tests/support/TestSupport.h"

namespace {

using vornel::test::ChangingNames;
using vornel::test::KeptNameList;
using vornel::test::makeProfile;
using vornel::test::randomNames;
using vornel::test::uniqueExpiry;

using Ipv4 = Tins::IPv4Address;
using Ipv6 = Tins::IPv6Address;

// Names are looked up by IPv4 address only; the IPv6 instance has no getAllFqdns.
template <typename Cache>
constexpr bool kListsFqdns = requires(const Cache& cache) {
    // Within a template, a requires-expression turns a call that does not compile into false
    // instead of stopping the build.
    cache.getAllFqdns(Ipv4());
};
static_assert(kListsFqdns<DnsIpCache<Ipv4>>);
static_assert(!kListsFqdns<DnsIpCache<Ipv6>>);

// googletest builds a new fixture for each test, so caches, lists and profiles carry nothing over
// from one test to the next. The clock stands at kStart until a test pins it elsewhere. kStart is
// 1800000000, as the export test shows by writing kStart + 90000 as 1800090000.
class DnsIpCacheTest : public vornel::test::PinnedClockTest {
protected:
    // Two separate caches: a name stored in both has its IPv4 records here and its IPv6 records in
    // v6, and each is capped, pruned and exported by itself.
    DnsIpCache<Ipv4> v4;
    DnsIpCache<Ipv6> v6;
    // The allow-lists see each record as the cache stores it, as in the host cache.
    AllowLists lists;
    // A reference, so an entry a test writes to map is at once in the index that lists works with.
    FqdnProfileMap& map = lists.Index;
    // Hands one answer to the allow-lists and then to the cache, the name spelled as given and the
    // expiry not yet raised to the floor. Tests that call the cache directly leave the profiles
    // untouched.
    template <typename T>
    void storeThroughLists(DnsIpCache<T>& Cache, const std::string& Fqdn, const T& Address,
                           time_t Expiration) {
        lists.addressStored(Fqdn, Address, Expiration);
        Cache.addorupdateResourceRecord(Fqdn, Address, Expiration);
    }
    // The unnamed parameter serves only to deduce T, so that a caller passes its cache and gets a
    // callback of the right address type. The callback captures the fixture by pointer and must
    // not outlive it.
    template <typename T>
    typename DnsIpCache<T>::StoredRecord toLists(const DnsIpCache<T>&) {
        return [this](const std::string& Fqdn, const T& Address, time_t Expiration) {
            lists.addressStored(Fqdn, Address, Expiration);
        };
    }
    // Held by shared_ptr so that the same object can sit in the index and be inspected here for
    // the addresses it was given.
    std::shared_ptr<DeviceProfile> camera = makeProfile("uuid-cam");
    std::shared_ptr<DeviceProfile> speaker = makeProfile("uuid-spk");
};

// The expiry written last wins, not the greater one: the second store moves it back from kStart +
// 86400 to kStart + 50000. Both values lie above the four-hour floor, so the floor plays no part
// in the result.
TEST_F(DnsIpCacheTest, LetterCaseMergesIntoOneRecordWithTheLatestExpiry) {
    const Ipv4 address("198.51.100.10");
    v4.addorupdateResourceRecord("Cloud.Example.COM", address, kStart + 86400);
    v4.addorupdateResourceRecord("cloud.example.com", address, kStart + 50000);

    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    using Reverse = std::map<Ipv4, std::map<std::string, time_t>>;
    EXPECT_EQ(v4.FqdnAddresses.snapshot(),
              (Forward{{"cloud.example.com", {{address, kStart + 50000}}}}));
    EXPECT_EQ(v4.AddressFqdns.snapshot(),
              (Reverse{{address, {{"cloud.example.com", kStart + 50000}}}}));
}

// An unknown name is an ordinary empty result for findResourceRecords and an error for
// lookupResourceRecord; for a known name both return the same map.
TEST_F(DnsIpCacheTest, LookUpsOfANameWithoutRecordsThrowOnlyInTheirThrowingForm) {
    v4.addorupdateResourceRecord("Cloud.Example.com", Ipv4("192.0.2.10"), kStart + 20000);
    EXPECT_EQ(v4.findResourceRecords("cloud.example.COM"),
              (std::map<Ipv4, time_t>{{Ipv4("192.0.2.10"), kStart + 20000}}));
    EXPECT_EQ(v4.lookupResourceRecord("cloud.example.com"),
              v4.findResourceRecords("cloud.example.com"));
    EXPECT_TRUE(v4.findResourceRecords("other.example.com").empty());
    EXPECT_THROW(v4.lookupResourceRecord("other.example.com"), std::runtime_error);
}

// The expiry stored is the greater of the given one and the current time plus 14400 seconds, so
// that an answer with a short or odd lifetime still stays usable for four hours.
TEST_F(DnsIpCacheTest, RecordsAreKeptAtLeastFourHours) {
    struct Case {
        std::string name;
        time_t expiration;
        time_t stored;
    };
    // Expirations are absolute times. The relative 604800 therefore reads as a moment in January
    // 1970 and is raised like any past time, and kStart + 14399 is raised by a single second.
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
        // Each case overwrites the same record, so what is read back is the result of a refresh
        // from the second case on. Both directions have to carry the raised value.
        v6.addorupdateResourceRecord("host.example.com", address, c.expiration);
        EXPECT_EQ(v6.FqdnAddresses.at("host.example.com").at(address), c.stored);
        EXPECT_EQ(v6.AddressFqdns.at(address).at("host.example.com"), c.stored);
    }
}

// A record goes once its expiry is less than the current time minus one. Names and addresses are
// pruned per record, so a name can lose one address and keep another.
TEST_F(DnsIpCacheTest, PruneRemovesRecordsTwoSecondsAfterTheirExpiry) {
    // A day ahead is above the floor, so the cache stores these expiries unchanged and the pinned
    // times below can be exact.
    constexpr time_t kExpiry = kStart + 86400;
    const Ipv4 shared("198.51.100.1");
    const Ipv4 later("198.51.100.2");
    v4.addorupdateResourceRecord("a.example.com", shared, kExpiry);
    v4.addorupdateResourceRecord("a.example.com", later, kExpiry + 100);
    v4.addorupdateResourceRecord("b.example.com", shared, kExpiry);

    // One second after the expiry the test is kExpiry < kExpiry, which is false, so nothing goes
    // yet.
    Clock::pin(kExpiry + 1);
    EXPECT_TRUE(v4.pruneResourceRecords(false).empty());
    // size() counts names, not records: three records are held here under two names.
    EXPECT_EQ(v4.FqdnAddresses.size(), 2u);
    EXPECT_EQ(v4.AddressFqdns.at(shared).size(), 2u);

    // Now kExpiry < kExpiry + 1 holds and both records of the shared address go. The name
    // a.example.com survives through its later address, and the shared address vanishes from the
    // reverse map altogether.
    Clock::pin(kExpiry + 2);
    // Only the FQDN left without any address is reported.
    EXPECT_EQ(v4.pruneResourceRecords(false), std::set<std::string>{"b.example.com"});
    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    using Reverse = std::map<Ipv4, std::map<std::string, time_t>>;
    EXPECT_EQ(v4.FqdnAddresses.snapshot(), (Forward{{"a.example.com", {{later, kExpiry + 100}}}}));
    EXPECT_EQ(v4.AddressFqdns.snapshot(), (Reverse{{later, {{"a.example.com", kExpiry + 100}}}}));
}

// With true, the prune disregards expiries: all four records are still valid at the pinned time,
// yet all go. A name with two addresses is reported once, since the result is a set.
TEST_F(DnsIpCacheTest, ForcedPruneEmptiesBothMapsAndReturnsEveryFqdn) {
    v6.addorupdateResourceRecord("a.example.com", Ipv6("2001:db8::1"), kStart + 86400);
    v6.addorupdateResourceRecord("a.example.com", Ipv6("2001:db8::2"), kStart + 86400);
    v6.addorupdateResourceRecord("b.example.com", Ipv6("2001:db8::1"), kStart + 86400);
    // Raised to kStart + 14400, so this record too is unexpired when the prune runs.
    v6.addorupdateResourceRecord("c.example.com", Ipv6("2001:db8::3"), 604800);

    EXPECT_EQ(v6.pruneResourceRecords(true),
              (std::set<std::string>{"a.example.com", "b.example.com", "c.example.com"}));
    EXPECT_TRUE(v6.FqdnAddresses.empty());
    EXPECT_TRUE(v6.AddressFqdns.empty());
}

// A stored address goes to each profile listed under its name, IPv4 and IPv6 into separate sets,
// and the letter case of the answer does not matter.
TEST_F(DnsIpCacheTest, AddressesReachEveryProfileThatAllowsTheFqdn) {
    map["cloud.example.com"] = {camera, speaker};
    map["other.example.com"] = {speaker};
    const Ipv4 cloud("198.51.100.20");
    const Ipv4 unlisted("198.51.100.30");
    const Ipv6 cloud6("2001:db8::20");

    // The index key is in lower case while this answer is not; the match has to bridge that.
    storeThroughLists(v4, "Cloud.Example.com", cloud, 604800);
    storeThroughLists(v4, "unlisted.example.com", unlisted, 604800);
    storeThroughLists(v6, "cloud.example.com", cloud6, 604800);

    // Comparing whole sets also shows that the address of the unlisted name reached neither
    // profile.
    for (const auto& profile : {camera, speaker}) {
        SCOPED_TRACE(profile->Uuid);
        EXPECT_EQ(profile->AllowedIpv4Addresses, std::set<Ipv4>{cloud});
        EXPECT_EQ(profile->AllowedIpv6Addresses, std::set<Ipv6>{cloud6});
    }
    // Every answer is cached, whether a profile wants it or not; the map is only read.
    EXPECT_EQ(v4.FqdnAddresses.count("cloud.example.com"), 1u);
    EXPECT_EQ(v4.FqdnAddresses.count("unlisted.example.com"), 1u);
    // Looking up the unlisted name with operator[] would have inserted an empty entry and made
    // this 3.
    EXPECT_EQ(map.size(), 2u);
}

// The error message quotes the name as the caller spelled it, so it has to be built from the
// argument and not from the lower-case key used for the search.
TEST_F(DnsIpCacheTest, LookupIgnoresLetterCaseAndThrowsForAnUnknownName) {
    const Ipv4 address("198.51.100.40");
    v4.addorupdateResourceRecord("shop.example.com", address, kStart + 86400);
    EXPECT_EQ(v4.lookupResourceRecord("SHOP.example.com"),
              (std::map<Ipv4, time_t>{{address, kStart + 86400}}));
    // A try block rather than EXPECT_THROW, because the message is checked as well as the type.
    try {
        v4.lookupResourceRecord("Unknown.Example.com");
        ADD_FAILURE() << "no exception for an unknown FQDN";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No resource record found for Unknown.Example.com");
    }
}

// The order comes from the lower-case names, not from the order of storing: zeta is stored first
// and listed last. The name at the neighbouring address must not appear, and an address without
// records gives an empty list instead of an exception.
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

// Both caches write into the same AddressRecords object, so the second export has to add to what
// the first left, down to the entry of a name that has addresses of both families.
TEST_F(DnsIpCacheTest, BothFamiliesShareOneFileObjectAndEachReadsBackItsOwn) {
    v4.addorupdateResourceRecord("dual.example.com", Ipv4("198.51.100.60"), kStart + 90000);
    v4.addorupdateResourceRecord("four.example.com", Ipv4("198.51.100.61"), kStart + 90001);
    v6.addorupdateResourceRecord("dual.example.com", Ipv6("2001:db8::60"), kStart + 90002);
    v6.addorupdateResourceRecord("six.example.com", Ipv6("2001:db8::61"), kStart + 90003);

    // Starts as JSON null; the first export has to create the object, and the second must not
    // replace it.
    json document;
    EXPECT_EQ(v4.exportJson(document), 2u);
    EXPECT_EQ(v6.exportJson(document), 2u);
    EXPECT_EQ(document, json::parse(R"({"AddressRecords": {
        "dual.example.com": {"198.51.100.60": 1800090000, "2001:db8::60": 1800090002},
        "four.example.com": {"198.51.100.61": 1800090001},
        "six.example.com": {"2001:db8::61": 1800090003}}})"));
    // The comparison above cannot tell 1800090000 from 1800090000.0, because the JSON library
    // compares integers and floating-point numbers by value. The type is therefore checked
    // separately.
    EXPECT_TRUE(
        document["AddressRecords"]["dual.example.com"]["198.51.100.60"].is_number_integer());

    // Read back later, by a restarted daemon whose profiles already allow one name.
    Clock::pin(kStart + 60);
    // Entered only after the stores, which bypassed the lists anyway, so whatever the camera holds
    // at the end came through the import callbacks. At kStart + 60 the floor is kStart + 14460,
    // below every saved expiry, so the expiries come back unchanged.
    map["dual.example.com"] = {camera};
    DnsIpCache<Ipv4> v4Read;
    DnsIpCache<Ipv6> v6Read;
    // Each cache passes over the keys of the other family without counting them: the file holds
    // four records and each import reports two.
    EXPECT_EQ(v4Read.importJson(document, toLists(v4Read)), 2u);
    EXPECT_EQ(v6Read.importJson(document, toLists(v6Read)), 2u);
    EXPECT_EQ(v4Read.FqdnAddresses.snapshot(), v4.FqdnAddresses.snapshot());
    EXPECT_EQ(v4Read.AddressFqdns.snapshot(), v4.AddressFqdns.snapshot());
    EXPECT_EQ(v6Read.FqdnAddresses.snapshot(), v6.FqdnAddresses.snapshot());
    EXPECT_EQ(v6Read.AddressFqdns.snapshot(), v6.AddressFqdns.snapshot());
    // Only dual.example.com is in the index; the addresses of the other two names are cached but
    // given to no profile.
    EXPECT_EQ(camera->AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("198.51.100.60")});
    EXPECT_EQ(camera->AllowedIpv6Addresses, std::set<Ipv6>{Ipv6("2001:db8::60")});
}

// Bad input costs only the entry it sits in: the import never throws in these cases, and good
// records beside a bad one are still stored.
TEST_F(DnsIpCacheTest, ImportSkipsWhatItCannotRead) {
    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    struct Case {
        std::string name;
        std::string document;
        // The value importJson returns, which is not the number of records stored. A document
        // without a usable AddressRecords object gives 1, an empty object gives 0, and a readable
        // address counts even when its expiry is then refused.
        uint32_t count;
        Forward records;
    };
    const Ipv4 address("198.51.100.70");
    // The fifth bad expiry, 18446744073709551615, is the largest unsigned 64-bit value and does
    // not fit a signed 64-bit time; 1e300 is out of range likewise, and converting it unchecked
    // would be undefined behaviour. The past expiry 1700000000 is raised to kStart + 14400, that
    // is 1800014400.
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
        // A new cache for each case, so that records of an earlier case cannot make up for ones
        // that were not read.
        DnsIpCache<Ipv4> cache;
        EXPECT_EQ(cache.importJson(json::parse(c.document), toLists(cache)), c.count);
        EXPECT_EQ(cache.FqdnAddresses.snapshot(), c.records);
        // No case stores more than one address, so the reverse map has one entry or none.
        EXPECT_EQ(cache.AddressFqdns.size(), c.records.empty() ? 0u : 1u);
    }
}

/// The address-to-FQDN direction turned around: it must hold exactly the records of the other.
template <typename T>
void expectBothDirectionsAgree(const DnsIpCache<T>& cache) {
    // Built from the forward snapshot alone, so a record that one direction lacks, or holds with
    // another expiry, shows up as a difference.
    std::map<T, std::map<std::string, time_t>> turned;
    for (const auto& [fqdn, addresses] : cache.FqdnAddresses.snapshot()) {
        for (const auto& [address, expiry] : addresses) {
            turned[address][fqdn] = expiry;
        }
    }
    EXPECT_EQ(cache.AddressFqdns.snapshot(), turned);
    // The size is compared by itself because it is a separate answer of the map and could disagree
    // with the snapshot.
    EXPECT_EQ(cache.AddressFqdns.size(), turned.size());
}

// Goes through the life of many names: stored, refreshed in another spelling with a second
// address, removed by force and stored again. Each name must stay a single entry all the way.
TEST_F(DnsIpCacheTest, NamesStayOneRecordEachThroughRefreshesAndPrunes) {
    // Enough names for the trees of names and addresses to be several levels deep.
    constexpr int kNames = 300;
    const Ipv4 first("198.51.100.1");
    const Ipv4 second("198.51.100.2");
    const auto name = [](int i) { return "n" + std::to_string(i) + ".example.com"; };
    // Each expiry is offset by i, so an expiry that ended up under the wrong name would be
    // noticed.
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
    // Fatal on purpose: a duplicate or lost name would make the 300 checks that follow
    // meaningless, and at() would throw for a lost one.
    ASSERT_EQ(v4.FqdnAddresses.size(), static_cast<size_t>(kNames));
    for (int i = 0; i < kNames; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(
            v4.FqdnAddresses.at(name(i)),
            (std::map<Ipv4, time_t>{{first, kStart + 86400 + i}, {second, kStart + 90000 + i}}));
    }
    EXPECT_EQ(v4.AddressFqdns.at(second).size(), static_cast<size_t>(kNames));
    expectBothDirectionsAgree(v4);

    // Every name goes, then comes back: each is stored anew, with the new address only.
    EXPECT_EQ(v4.pruneResourceRecords(true).size(), static_cast<size_t>(kNames));
    EXPECT_TRUE(v4.AddressFqdns.empty());
    // An address not used before, so that anything left over from before the prune can be told
    // from what is stored now.
    const Ipv4 third("198.51.100.3");
    for (int i = 0; i < kNames; ++i) {
        v4.addorupdateResourceRecord(name(i), third, kStart + 86400);
    }
    ASSERT_EQ(v4.FqdnAddresses.size(), static_cast<size_t>(kNames));
    EXPECT_EQ(v4.FqdnAddresses.at(name(7)), (std::map<Ipv4, time_t>{{third, kStart + 86400}}));
    EXPECT_EQ(v4.AddressFqdns.count(first), 0u);
    // at() on either map throws std::out_of_range as std::map does, unlike lookupResourceRecord,
    // which throws std::runtime_error.
    EXPECT_THROW(v4.FqdnAddresses.at("gone.example.com"), std::out_of_range);
    EXPECT_THROW(v4.AddressFqdns.at(first), std::out_of_range);
    expectBothDirectionsAgree(v4);
}

TEST_F(DnsIpCacheTest, BehavesAsTwoPlainMapsThroughRandomStoresAndPrunes) {
    // The cache against the two maps it replaces, over stores, refreshes and prunes drawn at
    // random from few names and addresses, so that names share addresses and come and go.
    using Forward = std::map<std::string, std::map<Ipv4, time_t>>;
    using Reverse = std::map<Ipv4, std::map<std::string, time_t>>;
    // The model: two independent maps updated by hand with the floor and prune rules, one for each
    // direction of the cache.
    Forward forward;
    Reverse reverse;
    // No cap, since the model has no eviction; 60 names and 40 addresses can make up to 2400
    // records.
    v4.MaxRecords = 0;
    // The seed is fixed, so a failing step number leads to the same sequence of operations on the
    // next run.
    std::mt19937 random(20261224);
    time_t now = kStart;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // About one step in fifty moves the clock on by up to 19999 seconds and prunes; the others
        // store a record.
        if (random() % 50 == 0) {
            now += static_cast<time_t>(random() % 20000);
            Clock::pin(now);
            std::set<std::string> gone;
            for (auto fqdn = forward.begin(); fqdn != forward.end();) {
                // The same margin as in the cache: a record expiring at T stays at T + 1 and goes
                // at T + 2.
                std::erase_if(fqdn->second, [&](const auto& a) { return a.second < now - 1; });
                if (fqdn->second.empty()) {
                    // Collected only when the last address of a name goes, which is what the prune
                    // returns.
                    gone.insert(fqdn->first);
                    fqdn = forward.erase(fqdn);
                } else {
                    ++fqdn;
                }
            }
            for (auto address = reverse.begin(); address != reverse.end();) {
                std::erase_if(address->second, [&](const auto& f) { return f.second < now - 1; });
                // erase returns the next iterator, so the loop must not advance again after
                // removing an address.
                address = address->second.empty() ? reverse.erase(address) : std::next(address);
            }
            ASSERT_EQ(v4.pruneResourceRecords(false), gone);
        } else {
            const std::string fqdn = "n" + std::to_string(random() % 60) + ".example.com";
            // The constructor takes the integer in network byte order, hence htonl. The remainder
            // gives last octets 0 to 39.
            const Ipv4 address(htonl(0xc6336400u + random() % 40));  // 198.51.100.0/26
            // Draws below 14400 hit the floor: 5000 is stored as now + 14400, whereas 30000 is
            // stored as now + 30000.
            const time_t expiry = now + static_cast<time_t>(random() % 40000);
            const time_t stored = std::max(expiry, now + 14400);
            forward[fqdn][address] = stored;
            reverse[address][fqdn] = stored;
            v4.addorupdateResourceRecord(fqdn, address, expiry);
        }
        // A snapshot of everything at each of 4000 steps would be slow, so the full comparison
        // runs at step 0 and every 97th after it; the prune results are compared each time.
        if (step % 97 == 0) {
            ASSERT_EQ(v4.FqdnAddresses.snapshot(), forward);
            ASSERT_EQ(v4.AddressFqdns.snapshot(), reverse);
            ASSERT_EQ(v4.FqdnAddresses.size(), forward.size());
            ASSERT_EQ(v4.AddressFqdns.size(), reverse.size());
        }
    }
    for (const auto& [address, fqdns] : reverse) {
        std::vector<std::string> names;
        for (const auto& [fqdn, expiry] : fqdns) {
            names.push_back(fqdn);
        }
        // The model's inner map iterates in name order, the order getAllFqdns promises.
        EXPECT_EQ(v4.getAllFqdns(address), names);
    }
    for (const auto& [fqdn, addresses] : forward) {
        EXPECT_EQ(v4.lookupResourceRecord(fqdn), addresses);
    }
}

// When a new record meets a full cache, records outside the allow-lists go first, and within each
// group the earliest expiry goes first.
TEST_F(DnsIpCacheTest, AFullCacheEvictsTheOldestRecordsAndAllowListNamesLast) {
    struct Store {
        std::string fqdn;
        std::string address;
        time_t expiry;  // after kStart + 14400, so that each record keeps its own
    };
    struct Case {
        std::string name;
        size_t cap;
        std::set<std::string> allowed;  // names of the allow-lists
        std::vector<Store> stores;
        std::map<std::string, std::set<std::string>> held;  // FQDN to addresses
        uint64_t evicted;
    };
    // Above the floor of kStart + 14400, so that the small offsets below survive and set the
    // order. Raised to the floor, the expiries would all be equal.
    constexpr time_t e = kStart + 20000;
    // Fills a cap of 4 exactly. By expiry the order is b, c, a, d, which differs from the order of
    // storing, so evicting the first stored would be caught.
    const std::vector<Store> four = {{"a.example.com", "198.51.100.1", e + 3},
                                     {"b.example.com", "198.51.100.2", e + 1},
                                     {"c.example.com", "198.51.100.1", e + 2},
                                     {"d.example.com", "198.51.100.4", e + 4}};
    // Appends to a copy, leaving the four common records as they are for the next case.
    const auto with = [&](std::vector<Store> more) {
        std::vector<Store> stores = four;
        stores.insert(stores.end(), more.begin(), more.end());
        return stores;
    };
    // The new record is never its own victim: in the case of the refreshed expiry, x has the
    // lowest expiry of all, e, and is still held. There b has moved from e + 1 to e + 8, which
    // leaves c at e + 2 as the one to go.
    const std::vector<Case> cases = {
        {"the record that expires first goes, whatever its name",
         4,
         {},
         with({{"x.example.com", "198.51.100.9", e + 5}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"c.example.com", {"198.51.100.1"}},
          {"d.example.com", {"198.51.100.4"}},
          {"x.example.com", {"198.51.100.9"}}},
         1},
        {"an allow-list name goes after every other",
         4,
         {"b.example.com"},
         with({{"x.example.com", "198.51.100.9", e + 5}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"b.example.com", {"198.51.100.2"}},
          {"d.example.com", {"198.51.100.4"}},
          {"x.example.com", {"198.51.100.9"}}},
         1},
        {"when only allow-list names are left, the oldest of them goes",
         2,
         {"a.example.com", "b.example.com"},
         {{"a.example.com", "198.51.100.1", e + 2},
          {"b.example.com", "198.51.100.2", e + 1},
          {"x.example.com", "198.51.100.9", e + 5}},
         {{"a.example.com", {"198.51.100.1"}}, {"x.example.com", {"198.51.100.9"}}},
         1},
        {"a refresh of a record held never evicts, in any letter case",
         4,
         {},
         with({{"B.Example.com", "198.51.100.2", e + 9}, {"a.example.com", "198.51.100.1", e}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"b.example.com", {"198.51.100.2"}},
          {"c.example.com", {"198.51.100.1"}},
          {"d.example.com", {"198.51.100.4"}}},
         0},
        {"a new address of a name held is a new record",
         4,
         {},
         with({{"d.example.com", "198.51.100.5", e + 6}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"c.example.com", {"198.51.100.1"}},
          {"d.example.com", {"198.51.100.4", "198.51.100.5"}}},
         1},
        {"the refreshed expiry decides the order",
         4,
         {},
         with({{"b.example.com", "198.51.100.2", e + 8}, {"x.example.com", "198.51.100.9", e}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"b.example.com", {"198.51.100.2"}},
          {"d.example.com", {"198.51.100.4"}},
          {"x.example.com", {"198.51.100.9"}}},
         1},
        {"a cap of 0 holds any number",
         0,
         {},
         with({{"x.example.com", "198.51.100.9", e + 5}, {"y.example.com", "198.51.100.9", e}}),
         {{"a.example.com", {"198.51.100.1"}},
          {"b.example.com", {"198.51.100.2"}},
          {"c.example.com", {"198.51.100.1"}},
          {"d.example.com", {"198.51.100.4"}},
          {"x.example.com", {"198.51.100.9"}},
          {"y.example.com", {"198.51.100.9"}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the cache, which is given a pointer to it, so that it is destroyed after
        // the cache.
        KeptNameList allowList;
        for (const auto& fqdn : c.allowed) {
            allowList.Names.insert(fqdn);
        }
        DnsIpCache<Ipv4> cache;
        cache.MaxRecords = c.cap;
        cache.AllowListNames = &allowList;
        // The counter is shared by the whole process and may already hold evictions of earlier
        // cases, so only the difference is compared.
        const uint64_t before = DropCounters::get("dns.address-records-evicted");
        for (const auto& store : c.stores) {
            cache.addorupdateResourceRecord(store.fqdn, Ipv4(store.address), store.expiry);
        }
        std::map<std::string, std::set<std::string>> held;
        for (const auto& [fqdn, addresses] : cache.FqdnAddresses.snapshot()) {
            for (const auto& [address, expiry] : addresses) {
                held[fqdn].insert(address.to_string());
            }
        }
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(DropCounters::get("dns.address-records-evicted") - before, c.evicted);
        expectBothDirectionsAgree(cache);
    }
}

TEST_F(DnsIpCacheTest, AFloodOfNewNamesKeepsTheCacheAtItsCapWithTheNewestRecords) {
    // A cap of 64 evicts 4 at a time: the cache never holds more than 64 records, and the
    // records evicted are always the oldest, so the newest 60 are always there.
    constexpr size_t kCap = 64;
    v6.MaxRecords = kCap;
    const uint64_t before = DropCounters::get("dns.address-records-evicted");
    constexpr int kStores = 1000;
    const auto name = [](int i) { return "img-" + std::to_string(i) + ".cdn.example.net"; };
    for (int i = 0; i < kStores; ++i) {
        // The number i fills the last two bytes, giving each name an address of its own: 999 is
        // 0x03e7 and ends in the bytes 3 and 231.
        Ipv6 address("2001:db8::");
        address.begin()[14] = static_cast<uint8_t>(i >> 8);
        address.begin()[15] = static_cast<uint8_t>(i);
        // Expiries rise with i, so the oldest record is always the one with the lowest number.
        v6.addorupdateResourceRecord(name(i), address, kStart + 20000 + i);
        // Each name has exactly one address here, so the count of names is also the count of
        // records.
        ASSERT_LE(v6.FqdnAddresses.size(), kCap);
    }
    // Every store is a new record, so whatever is no longer held must have been counted as
    // evicted.
    EXPECT_EQ(DropCounters::get("dns.address-records-evicted") - before,
              kStores - v6.FqdnAddresses.size());
    EXPECT_GE(v6.FqdnAddresses.size(), kCap - kCap / 16);
    // 64 - 64 / 16 is 60, so the names from 940 to 999 have to be present whatever the point in
    // the eviction cycle at which the stores end.
    for (int i = kStores - static_cast<int>(kCap - kCap / 16); i < kStores; ++i) {
        EXPECT_EQ(v6.FqdnAddresses.count(name(i)), 1u) << name(i);
    }
    expectBothDirectionsAgree(v6);
}

TEST_F(DnsIpCacheTest, ImportBeyondTheCapKeepsTheLatestExpiringRecords) {
    // Five IPv4 records can be stored; the sixth has the text "never" as its expiry. The IPv6 key
    // belongs to neither group.
    const json document = json::parse(R"({"AddressRecords": {
        "a.example.com": {"198.51.100.1": 1800090005, "198.51.100.2": 1800090001,
                          "2001:db8::1": 1800090000},
        "b.example.com": {"198.51.100.1": 1800090003, "198.51.100.3": "never"},
        "c.example.com": {"198.51.100.4": 1800090004},
        "d.example.com": {"198.51.100.5": 1800090002}}})");
    struct Case {
        std::string name;
        size_t cap;
        std::map<std::string, std::set<std::string>> held;
        uint64_t evicted;
    };
    // The result must not depend on the order in the file. With a cap of 3, storing one by one
    // would let d, at 1800090002, push out b, at 1800090003; the expected set is the three latest
    // instead, those ending in 5, 4 and 3. The two left out count as evicted.
    const std::vector<Case> cases = {
        {"three of five",
         3,
         {{"a.example.com", {"198.51.100.1"}},
          {"b.example.com", {"198.51.100.1"}},
          {"c.example.com", {"198.51.100.4"}}},
         2},
        {"all when they fit",
         5,
         {{"a.example.com", {"198.51.100.1", "198.51.100.2"}},
          {"b.example.com", {"198.51.100.1"}},
          {"c.example.com", {"198.51.100.4"}},
          {"d.example.com", {"198.51.100.5"}}},
         0},
        {"no cap",
         0,
         {{"a.example.com", {"198.51.100.1", "198.51.100.2"}},
          {"b.example.com", {"198.51.100.1"}},
          {"c.example.com", {"198.51.100.4"}},
          {"d.example.com", {"198.51.100.5"}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsIpCache<Ipv4> cache;
        cache.MaxRecords = c.cap;
        const uint64_t before = DropCounters::get("dns.address-records-evicted");
        // Every IPv4 record of the file counts, the one with an expiry that is no number too.
        EXPECT_EQ(cache.importJson(document, toLists(cache)), 6u);
        std::map<std::string, std::set<std::string>> held;
        for (const auto& [fqdn, addresses] : cache.FqdnAddresses.snapshot()) {
            for (const auto& [address, expiry] : addresses) {
                held[fqdn].insert(address.to_string());
            }
        }
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(DropCounters::get("dns.address-records-evicted") - before, c.evicted);
        expectBothDirectionsAgree(cache);
    }
}

/// The FQDNs and addresses of every record held.
std::map<std::string, std::set<std::string>> heldRecords(const DnsIpCache<Ipv4>& Cache) {
    std::map<std::string, std::set<std::string>> held;
    for (const auto& [fqdn, addresses] : Cache.FqdnAddresses.snapshot()) {
        for (const auto& [address, expiry] : addresses) {
            // Text instead of address objects, and no expiry, so that an expected set reads as
            // plain names and addresses.
            held[fqdn].insert(address.to_string());
        }
    }
    return held;
}

// The rank of a record follows the allow-lists as they are at the eviction, not as they were when
// the record was stored.
TEST_F(DnsIpCacheTest, ANameThatJoinsOrLeavesTheAllowListsLaterIsRankedAgain) {
    constexpr time_t e = kStart + 20000;
    ChangingNames allowList;
    v4.MaxRecords = 4;  // evicts one at a time
    v4.AllowListNames = &allowList;
    v4.addorupdateResourceRecord("a.example.com", Ipv4("198.51.100.1"), e + 1);
    v4.addorupdateResourceRecord("a.example.com", Ipv4("198.51.100.2"), e + 2);
    v4.addorupdateResourceRecord("b.example.com", Ipv4("198.51.100.3"), e + 3);
    v4.addorupdateResourceRecord("c.example.com", Ipv4("198.51.100.4"), e + 6);

    // a joins: both its records now go after every other.
    allowList.change({"a.example.com", "z.example.com"});
    // The cache is full, so one record goes. It is b at e + 3: the two records of a expire earlier
    // but rank behind every name outside the lists.
    v4.addorupdateResourceRecord("x.example.com", Ipv4("198.51.100.9"), e + 7);
    EXPECT_EQ(heldRecords(v4), (std::map<std::string, std::set<std::string>>{
                                   {"a.example.com", {"198.51.100.1", "198.51.100.2"}},
                                   {"c.example.com", {"198.51.100.4"}},
                                   {"x.example.com", {"198.51.100.9"}}}));
    // A refresh to an earlier expiry moves a record forward: x, now the oldest, goes first.
    v4.addorupdateResourceRecord("c.example.com", Ipv4("198.51.100.4"), e + 5);
    // x moves from e + 7 to e + 4 and so passes c, which now stands at e + 5. Neither refresh
    // evicts, as both records are already held.
    v4.addorupdateResourceRecord("x.example.com", Ipv4("198.51.100.9"), e + 4);
    v4.addorupdateResourceRecord("y.example.com", Ipv4("198.51.100.8"), e + 8);
    EXPECT_EQ(heldRecords(v4), (std::map<std::string, std::set<std::string>>{
                                   {"a.example.com", {"198.51.100.1", "198.51.100.2"}},
                                   {"c.example.com", {"198.51.100.4"}},
                                   {"y.example.com", {"198.51.100.8"}}}));
    // a leaves: its records are the oldest again and go first.
    allowList.change({"z.example.com"});
    // z and w each take the place of one record of a, first the one at e + 1 and then the one at e
    // + 2. z was listed before it had any record.
    v4.addorupdateResourceRecord("z.example.com", Ipv4("198.51.100.7"), e + 9);
    v4.addorupdateResourceRecord("w.example.com", Ipv4("198.51.100.6"), e + 10);
    EXPECT_EQ(heldRecords(v4),
              (std::map<std::string, std::set<std::string>>{{"c.example.com", {"198.51.100.4"}},
                                                            {"w.example.com", {"198.51.100.6"}},
                                                            {"y.example.com", {"198.51.100.8"}},
                                                            {"z.example.com", {"198.51.100.7"}}}));
    expectBothDirectionsAgree(v4);
}

// The same ranking with the real AllowLists as the source of names, where names come and go with
// whole profiles.
TEST_F(DnsIpCacheTest, AProfileLoadedOrDroppedAfterItsRecordsRanksThemAgain) {
    constexpr time_t e = kStart + 20000;
    DnsCnameCache cnames;
    v4.MaxRecords = 4;
    v4.AllowListNames = &lists;
    v4.addorupdateResourceRecord("a.example.com", Ipv4("198.51.100.1"), e + 1);
    v4.addorupdateResourceRecord("b.example.com", Ipv4("198.51.100.2"), e + 2);
    v4.addorupdateResourceRecord("c.example.com", Ipv4("198.51.100.3"), e + 3);
    v4.addorupdateResourceRecord("d.example.com", Ipv4("198.51.100.4"), e + 4);

    // Spelled with capitals, unlike the stored record, and set only after the record is in the
    // cache.
    camera->AllowedFqdns = {"A.Example.com"};
    lists.refresh({{camera->Uuid, camera}}, v4, v6, cnames);
    // a expires first but is now an allow-list name, so b at e + 2 goes instead.
    v4.addorupdateResourceRecord("x.example.com", Ipv4("198.51.100.9"), e + 5);
    EXPECT_EQ(heldRecords(v4).count("a.example.com"), 1u);
    EXPECT_EQ(heldRecords(v4).count("b.example.com"), 0u);

    lists.keepOnly({});  // the profile is gone, and with it a's place in the allow-lists
    // Without the profile a ranks by its expiry alone again, and with e + 1 it is the next to go.
    v4.addorupdateResourceRecord("y.example.com", Ipv4("198.51.100.8"), e + 6);
    EXPECT_EQ(heldRecords(v4),
              (std::map<std::string, std::set<std::string>>{{"c.example.com", {"198.51.100.3"}},
                                                            {"d.example.com", {"198.51.100.4"}},
                                                            {"x.example.com", {"198.51.100.9"}},
                                                            {"y.example.com", {"198.51.100.8"}}}));
}

// 24 names with 8 addresses give 192 possible records against a cap of 32, so the cache is soon
// full and new records keep evicting.
TEST_F(DnsIpCacheTest, EvictsWhatRankingEveryRecordAtEachEvictionWould) {
    // The rule as a model: at each eviction every record is ranked by whether its name is an
    // allow-list name at that moment, then by expiry, and the excess of the lowest goes. All
    // expiries differ, so that the victims are one set; stores, refreshes to later and
    // earlier expiries and changes of the allow-list names come in random order.
    constexpr size_t kCap = 32;  // evicts 2 at a time
    std::mt19937 random(22);
    ChangingNames allowList;
    DnsIpCache<Ipv4> cache;
    cache.MaxRecords = kCap;
    cache.AllowListNames = &allowList;
    std::map<std::pair<std::string, std::string>, time_t> model;  // (FQDN, address): expiry
    std::set<time_t> used;
    const auto nameOf = [](unsigned i) { return "n" + std::to_string(i) + ".example.com"; };
    uint64_t evicted = 0;
    const uint64_t before = DropCounters::get("dns.address-records-evicted");
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        if (random() % 16 == 0) {
            // Changes ranks without storing anything, so there is nothing to compare until the
            // next store, which may evict by the new names.
            allowList.change(randomNames(random, 24, 5, nameOf));
            continue;
        }
        // Braces evaluate their elements from left to right, so the name is drawn before the
        // address with any compiler and the sequence stays reproducible.
        const std::pair<std::string, std::string> key{nameOf(random() % 24),
                                                      "198.51.100." + std::to_string(random() % 8)};
        // The model keeps this value as it is, so it has to lie above the floor; otherwise the
        // cache would store another one.
        const time_t expiry = uniqueExpiry(random, used, kStart + 20000);
        // Only a record not yet held can evict. A refresh at the cap leaves the number of records
        // as it is.
        if (model.count(key) == 0 && model.size() >= kCap) {
            std::vector<std::tuple<bool, time_t, std::pair<std::string, std::string>>> ranked;
            for (const auto& [held, heldExpiry] : model) {
                // false sorts before true, so names outside the allow-lists come first, and the
                // expiry decides within each group. The key is there to say what to erase; with
                // unique expiries it never decides the order.
                ranked.emplace_back(allowList.Names.count(held.first) != 0, heldExpiry, held);
            }
            std::sort(ranked.begin(), ranked.end());
            // At 32 records this is 32 - 30, so two go and the new record makes 31. The formula
            // needs a cap of at least 16, since below that kCap / 16 is 0 and the model would
            // evict nothing.
            const size_t excess = model.size() - (kCap - kCap / 16);
            for (size_t i = 0; i < excess; ++i) {
                model.erase(std::get<2>(ranked[i]));
            }
            evicted += excess;
        }
        // Entered after the eviction, so the new record takes no part in the ranking that makes
        // room for it.
        model[key] = expiry;
        cache.addorupdateResourceRecord(key.first, Ipv4(key.second), expiry);

        std::map<std::string, std::map<Ipv4, time_t>> expected;
        for (const auto& [held, heldExpiry] : model) {
            expected[held.first][Ipv4(held.second)] = heldExpiry;
        }
        // Compared after every store rather than at the end, so a wrong victim is caught at the
        // step that chose it; a later prune or eviction could hide it.
        ASSERT_EQ(cache.FqdnAddresses.snapshot(), expected);
    }
    // Guards the test itself: with few evictions the comparison above would pass without having
    // tried the ranking.
    EXPECT_GT(evicted, 100u);
    EXPECT_EQ(DropCounters::get("dns.address-records-evicted") - before, evicted);
    expectBothDirectionsAgree(cache);
}

}  // namespace
