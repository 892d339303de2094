/*
 * Checks a CNAME cache that keeps each record in two maps, forward from FQDN to CNAME and reverse
 * from CNAME to FQDN, which are filled together but can drift apart. The tests store records one
 * by one or import them from JSON, then compare snapshots of both directions with the entries
 * expected. Time comes from a pinned clock, so expiries are exact offsets from kStart, which the
 * exported figures show to be 1800000000. The later tests set a record cap and an allow-list and
 * check which records a full cache gives up, reading the drop counter before and after. Two tests
 * run the cache beside a plain model over thousands of seeded random steps.
 */
#include "dns/DnsCnameCache.h"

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

using Records = std::map<std::string, std::pair<std::string, time_t>>;

// Gives each test a new cache, new allow-lists and a clock that stands at kStart until the test
// pins it elsewhere. The cache has no link to the lists here: a test that wants both to see a
// record goes through storeThroughLists or passes toLists() to an import.
class DnsCnameCacheTest : public vornel::test::PinnedClockTest {
protected:
    DnsCnameCache cache;
    // The allow-lists see each record before the cache stores it, as in the host cache.
    AllowLists lists;
    // A reference into lists, not a copy: profiles a test enters here are the ones cnameStored
    // finds, and names cnameStored adds show up here.
    FqdnProfileMap& map = lists.Index;
    void storeThroughLists(DnsCnameCache& Cache, const std::string& Fqdn, const std::string& Cname,
                           time_t Expiration) {
        // The lists get the names exactly as the caller wrote them, before the cache lower-cases
        // its own copy. The allow-list test relies on this when it stores "Shop.Example.com" and
        // expects the entry "shop.example.com" to match.
        lists.cnameStored(Fqdn, Cname, Expiration);
        Cache.addorupdateCname(Fqdn, Cname, Expiration);
    }
    // The same hand-over to the lists as a callback for importJson, which does the storing itself.
    // The lambda captures the fixture, so it must not be kept beyond the test.
    DnsCnameCache::StoredCname toLists() {
        return [this](const std::string& Fqdn, const std::string& Cname, time_t Expiration) {
            lists.cnameStored(Fqdn, Cname, Expiration);
        };
    }
    // Sets of shared_ptr compare by pointer, so an expected set must hold these very objects; a
    // second profile made with the same id would not be equal.
    std::shared_ptr<DeviceProfile> camera = makeProfile("uuid-cam");
    std::shared_ptr<DeviceProfile> speaker = makeProfile("uuid-spk");
};

TEST_F(DnsCnameCacheTest, StoresLowerCaseNamesBothWaysKeptAtLeastFourHours) {
    // Expiries are absolute times. 604800 lies far before kStart, so the four-hour minimum applies
    // and kStart + 14400 is stored. Other tests pass the same value when the expiry doesn't matter
    // to them.
    cache.addorupdateCname("WWW.Example.COM", "Edge.CDN.Example.NET", 604800);
    EXPECT_EQ(cache.Cnames.snapshot(),
              (Records{{"www.example.com", {"edge.cdn.example.net", kStart + 14400}}}));
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"edge.cdn.example.net", {"www.example.com", kStart + 14400}}}));

    // A new CNAME for the name replaces the forward entry; the old reverse entry stays.
    cache.addorupdateCname("www.example.com", "other.cdn.example.net", kStart + 86400);
    // The minimum only ever raises an expiry: kStart + 86400 is later than kStart + 14400 and is
    // stored as given.
    EXPECT_EQ(cache.Cnames.snapshot(),
              (Records{{"www.example.com", {"other.cdn.example.net", kStart + 86400}}}));
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"edge.cdn.example.net", {"www.example.com", kStart + 14400}},
                       {"other.cdn.example.net", {"www.example.com", kStart + 86400}}}));
}

TEST_F(DnsCnameCacheTest, LooksUpOneStepForwardAndWalksBackToTheFirstName) {
    cache.addorupdateCname("a.example.com", "b.example.com", 604800);
    cache.addorupdateCname("b.example.com", "c.example.com", 604800);

    // Follows reverse entries from c to b to a and ends there, because no record has a as its
    // CNAME. getCname below takes a single step instead: from a it answers b, not c.
    EXPECT_EQ(cache.getFqdn("c.example.com", 0), "a.example.com");
    EXPECT_EQ(cache.getFqdn("C.Example.com", 0), "a.example.com");
    EXPECT_EQ(cache.getCname("A.example.com", 0), "b.example.com");
    // A name without a reverse entry comes back as the caller wrote it, upper case included,
    // although look-ups ignore case.
    EXPECT_EQ(cache.getFqdn("Unknown.Example.com", 0), "Unknown.Example.com");
    // At the depth limit the name is its own answer, known or not.
    EXPECT_EQ(cache.getFqdn("c.example.com", 6), "c.example.com");
    EXPECT_EQ(cache.getCname("Unknown.Example.com", 6), "Unknown.Example.com");
    // Caught by hand so that the message can be checked too; it carries the name in the caller's
    // spelling. ADD_FAILURE is needed because without it the test would pass when nothing is
    // thrown.
    try {
        cache.getCname("Unknown.Example.com", 0);
        ADD_FAILURE() << "no exception for a name without a CNAME";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No CNAME found for Unknown.Example.com");
    }
    // The daemon's own look-up says "not there" without an exception.
    EXPECT_EQ(cache.findCname("Unknown.Example.com"), std::nullopt);
    // findCname also hands out the stored expiry, here the raised one, where getCname gives the
    // name alone.
    EXPECT_EQ(cache.findCname("A.example.com"),
              (std::pair<std::string, time_t>{"b.example.com", kStart + 14400}));
}

TEST_F(DnsCnameCacheTest, WalkingBackStopsAfterSixSteps) {
    // n0 -> n1 -> ... -> n7: six steps back from n7 reach n1.
    for (int i = 0; i < 7; ++i) {
        cache.addorupdateCname("n" + std::to_string(i), "n" + std::to_string(i + 1), 604800);
    }
    // The second argument is the depth already used, and the walk ends when it reaches 6. From 0
    // that allows six steps, n7 to n1, although n0 is still known; from 4 it allows two, n7 to n6
    // to n5.
    EXPECT_EQ(cache.getFqdn("n7", 0), "n1");
    EXPECT_EQ(cache.getFqdn("n7", 4), "n5");

    // A loop w -> x -> y -> z -> w: back from w go z, y, x, w, z, y.
    DnsCnameCache loop;
    loop.addorupdateCname("w", "x", 604800);
    loop.addorupdateCname("x", "y", 604800);
    loop.addorupdateCname("y", "z", 604800);
    loop.addorupdateCname("z", "w", 604800);
    // Only the depth limit ends this walk, as every name in the loop has a predecessor. The answer
    // is therefore wherever the sixth step lands, not a first name.
    EXPECT_EQ(loop.getFqdn("w", 0), "y");
}

TEST_F(DnsCnameCacheTest, PruneRemovesRecordsOneSecondAfterTheirExpiry) {
    constexpr time_t kExpiry = kStart + 86400;
    cache.addorupdateCname("a.example.com", "b.example.com", kExpiry);
    cache.addorupdateCname("c.example.com", "d.example.com", kExpiry + 1);

    // A record whose expiry equals the present second is still held; it goes once the expiry is
    // less than the clock. Both expiries are more than four hours after kStart, so the minimum
    // leaves them alone.
    Clock::pin(kExpiry);
    EXPECT_TRUE(cache.pruneCnames(false).empty());
    EXPECT_EQ(cache.Cnames.size(), 2u);
    EXPECT_EQ(cache.ReverseCnames.size(), 2u);

    Clock::pin(kExpiry + 1);
    // The result is one set with the names from both directions, so a single record yields its
    // FQDN and its CNAME. The second record expires exactly now and stays.
    EXPECT_EQ(cache.pruneCnames(false), (std::set<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(cache.Cnames.snapshot(),
              (Records{{"c.example.com", {"d.example.com", kExpiry + 1}}}));
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"d.example.com", {"c.example.com", kExpiry + 1}}}));

    // With true the expiry no longer counts: the remaining record has not passed its expiry at
    // this clock, yet it goes, and both maps end up empty.
    EXPECT_EQ(cache.pruneCnames(true), (std::set<std::string>{"c.example.com", "d.example.com"}));
    EXPECT_TRUE(cache.Cnames.empty());
    EXPECT_TRUE(cache.ReverseCnames.empty());
}

TEST_F(DnsCnameCacheTest, CnameOfAnAllowedNameIsAllowedByTheSameProfiles) {
    const auto doorbell = makeProfile("uuid-bell");
    // The CNAME starts with a profile of its own, so the test can tell adding the FQDN's profiles
    // from overwriting the set.
    map["shop.example.com"] = {camera, speaker};
    map["shop.cdn.example.net"] = {doorbell};

    storeThroughLists(cache, "Shop.Example.com", "Shop.CDN.example.net", 604800);
    storeThroughLists(cache, "unlisted.example.com", "unlisted.cdn.example.net", 604800);

    using Profiles = std::set<std::shared_ptr<DeviceProfile>>;
    // Profiles flow from the FQDN to its CNAME and not back: shop.example.com doesn't gain
    // doorbell. The unlisted pair makes no entry in the index, which stays at two names, but the
    // cache stores it all the same.
    EXPECT_EQ(map.at("shop.cdn.example.net"), (Profiles{camera, speaker, doorbell}));
    EXPECT_EQ(map.at("shop.example.com"), (Profiles{camera, speaker}));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(cache.Cnames.count("unlisted.example.com"), 1u);
}

TEST_F(DnsCnameCacheTest, ExportAndImportGiveTheSameRecordsBack) {
    cache.addorupdateCname("a.example.com", "b.example.com", kStart + 90000);
    cache.addorupdateCname("c.example.com", "d.example.com", kStart + 90001);

    // The document already holds another member and an old CNAME record. The export must leave the
    // first untouched and replace CnameRecords as a whole, so that stale.example.com disappears.
    json document = json::parse(R"({"AddressRecords": {"x.example.com": {"192.0.2.1": 1}},
                                    "CnameRecords": {"stale.example.com": {"old": 1}}})");
    EXPECT_EQ(cache.exportJson(document), 2u);
    EXPECT_EQ(document, json::parse(R"({
        "AddressRecords": {"x.example.com": {"192.0.2.1": 1}},
        "CnameRecords": {"a.example.com": {"b.example.com": 1800090000},
                         "c.example.com": {"d.example.com": 1800090001}}})"));
    // Needed beside the comparison above, because the JSON library treats an integer and a
    // floating-point number of the same value as equal.
    EXPECT_TRUE(document["CnameRecords"]["a.example.com"]["b.example.com"].is_number_integer());

    // The import runs a minute later, when the minimum is kStart + 14460. The stored expiries,
    // kStart + 90000 and kStart + 90001, are beyond it and so come back unchanged; nearer ones
    // would be raised and the snapshots would differ.
    Clock::pin(kStart + 60);
    map["a.example.com"] = {camera};
    DnsCnameCache read;
    EXPECT_EQ(read.importJson(document, toLists()), 2u);
    EXPECT_EQ(read.Cnames.snapshot(), cache.Cnames.snapshot());
    EXPECT_EQ(read.ReverseCnames.snapshot(), cache.ReverseCnames.snapshot());
    // Shows that the import passed the record to the callback: camera was listed for a.example.com
    // only and reached b.example.com through it.
    EXPECT_EQ(map.at("b.example.com"), std::set<std::shared_ptr<DeviceProfile>>{camera});

    DnsCnameCache empty;
    // A default-constructed json is null. The export turns it into an object and writes
    // CnameRecords even when there is nothing to list.
    json nothing;
    EXPECT_EQ(empty.exportJson(nothing), 0u);
    EXPECT_EQ(nothing, json::parse(R"({"CnameRecords": {}})"));
}

TEST_F(DnsCnameCacheTest, ImportReadsWhatItCanAndStopsAtAnExpiryThatIsNoNumber) {
    // One document and what its import leaves behind. When throws is set there is no return value,
    // so count is not looked at, while records is still checked.
    struct Case {
        std::string name;
        std::string document;
        bool throws;  // json::type_error out of importJson
        uint32_t count;
        Records records;
    };
    // A document without a usable CnameRecords object stores nothing, yet the expected return
    // value is 1, so the count alone doesn't tell how many records were read. In the case of the
    // string expiry, a comes before the bad entry m and z after it, which shows that the earlier
    // record is kept and the later one never reached.
    const std::vector<Case> cases = {
        {"no CnameRecords member", R"({"AddressRecords": {}})", false, 1, {}},
        {"CnameRecords not an object", R"({"CnameRecords": "a.example.com"})", false, 1, {}},
        {"FQDN values that are no objects are passed over",
         R"({"CnameRecords": {"a.example.com": "b.example.com",
                              "c.example.com": {"d.example.com": 1800090000}}})",
         false,
         1,
         {{"c.example.com", {"d.example.com", 1800090000}}}},
        {"a floating-point expiry is cut to whole seconds",
         R"({"CnameRecords": {"a.example.com": {"b.example.com": 1800090000.7}}})",
         false,
         1,
         {{"a.example.com", {"b.example.com", 1800090000}}}},
        {"a string expiry ends the import with the records before it kept",
         R"({"CnameRecords": {"a.example.com": {"b.example.com": 1800090000},
                              "m.example.com": {"n.example.com": "1800090000"},
                              "z.example.com": {"y.example.com": 1800090000}}})",
         true,
         0,
         {{"a.example.com", {"b.example.com", 1800090000}}}},
        {"a boolean expiry is no number either",
         R"({"CnameRecords": {"a.example.com": {"b.example.com": true}}})",
         true,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsCnameCache imported;
        const json document = json::parse(c.document);
        if (c.throws) {
            EXPECT_THROW(imported.importJson(document, toLists()), json::type_error);
        } else {
            EXPECT_EQ(imported.importJson(document, toLists()), c.count);
        }
        EXPECT_EQ(imported.Cnames.snapshot(), c.records);
        // Sizes are enough for the reverse side, because each case uses a CNAME once and so has
        // one reverse entry per forward entry.
        EXPECT_EQ(imported.ReverseCnames.size(), c.records.size());
    }
}

TEST_F(DnsCnameCacheTest, NamesStayOneRecordEachThroughRefreshesAndPrunes) {
    constexpr int kNames = 300;
    const auto name = [](const char* kind, int i) {
        return std::string(kind) + std::to_string(i) + ".example.com";
    };
    for (int i = 0; i < kNames; ++i) {
        cache.addorupdateCname(name("a", i), name("edge", i), kStart + 86400);
    }
    // Asked again in upper case with a later expiry: the same two records, refreshed.
    for (int i = 0; i < kNames; ++i) {
        cache.addorupdateCname("A" + std::to_string(i) + ".Example.com",
                               "EDGE" + std::to_string(i) + ".example.COM", kStart + 90000 + i);
    }
    // A key that kept its letter case would make 600 entries here instead of 300.
    ASSERT_EQ(cache.Cnames.size(), static_cast<size_t>(kNames));
    ASSERT_EQ(cache.ReverseCnames.size(), static_cast<size_t>(kNames));
    for (int i = 0; i < kNames; i += 37) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cache.Cnames.at(name("a", i)),
                  std::make_pair(name("edge", i), kStart + 90000 + i));
        EXPECT_EQ(cache.ReverseCnames.at(name("edge", i)),
                  std::make_pair(name("a", i), kStart + 90000 + i));
    }

    // Pruned, then stored again: new records, found again by the lookups.
    Clock::pin(kStart + 90000 + kNames);
    // The last expiry is kStart + 90299, one second before the pinned time, so all 300 records are
    // past theirs. Each gives two distinct names, 600 in all.
    EXPECT_EQ(cache.pruneCnames(false).size(), static_cast<size_t>(2 * kNames));
    for (int i = 0; i < kNames; ++i) {
        cache.addorupdateCname(name("a", i), name("other", i), kStart + 200000);
    }
    EXPECT_EQ(cache.Cnames.size(), static_cast<size_t>(kNames));
    // The same FQDNs now point to new CNAMEs. Both look-ups must find the new records, and the old
    // CNAME edge5 must not survive in the reverse map.
    EXPECT_EQ(cache.getCname(name("a", 5), 0), name("other", 5));
    EXPECT_EQ(cache.getFqdn(name("other", 5), 0), name("a", 5));
    EXPECT_EQ(cache.ReverseCnames.count(name("edge", 5)), 0u);
}

TEST_F(DnsCnameCacheTest, BehavesAsTwoPlainMapsThroughRandomStoresAndPrunes) {
    // The cache against the two maps it replaces, over stores and prunes drawn at random from
    // few names, so that CNAMEs change and reverse entries outlive their forward ones.
    Records forward;
    Records reverse;
    // Lifts the cap, since the two plain maps never evict and any eviction would make the cache
    // differ from them.
    cache.MaxRecords = 0;
    // A fixed seed makes the run repeatable, so the step number that SCOPED_TRACE prints on a
    // failure leads to the same state again.
    std::mt19937 random(20261224);
    time_t now = kStart;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        if (random() % 50 == 0) {
            now += static_cast<time_t>(random() % 20000);
            Clock::pin(now);
            std::set<std::string> gone;
            // Each map is pruned by its own entries and the keys gone from either are joined in
            // one set. A name can thus be reported because its reverse entry expired while its
            // forward entry, refreshed later with another CNAME, is still held.
            for (auto* records : {&forward, &reverse}) {
                std::erase_if(*records, [&](const auto& entry) {
                    if (entry.second.second >= now) {
                        return false;
                    }
                    gone.insert(entry.first);
                    return true;
                });
            }
            ASSERT_EQ(cache.pruneCnames(false), gone);
        } else {
            const std::string fqdn = "n" + std::to_string(random() % 30) + ".example.com";
            const std::string cname = "n" + std::to_string(random() % 30) + ".example.com";
            const time_t expiry = now + static_cast<time_t>(random() % 40000);
            // The model repeats the four-hour minimum: a draw of now + 5000 is stored as now +
            // 14400, one of now + 30000 as it is.
            const time_t stored = std::max(expiry, now + 14400);
            // The two assignments are independent. If n1 pointed to n2 and now points to n3, the
            // forward entry of n1 changes while the reverse entry of n2 still names n1 until it
            // expires or is overwritten.
            forward[fqdn] = {cname, stored};
            reverse[cname] = {fqdn, stored};
            cache.addorupdateCname(fqdn, cname, expiry);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(cache.Cnames.snapshot(), forward);
            ASSERT_EQ(cache.ReverseCnames.snapshot(), reverse);
            ASSERT_EQ(cache.Cnames.size(), forward.size());
            ASSERT_EQ(cache.ReverseCnames.size(), reverse.size());
        }
    }
    // Whatever is left can be looked up: the clock moves only together with a prune, so no entry
    // in the model is past its expiry here.
    for (const auto& [fqdn, target] : forward) {
        EXPECT_EQ(cache.getCname(fqdn, 0), target.first);
        EXPECT_EQ(cache.Cnames.at(fqdn), target);
    }
}

TEST_F(DnsCnameCacheTest, AFullCacheEvictsTheOldestRecordsAndAllowListNamesLast) {
    struct Store {
        std::string fqdn;
        std::string cname;
        time_t expiry;  // after kStart + 14400, so that each record keeps its own
    };
    // One run on a new cache: the stores are made in order, then both directions and the number of
    // evictions are compared.
    struct Case {
        std::string name;
        size_t cap;
        std::set<std::string> allowed;  // names of the allow-lists
        std::vector<Store> stores;
        Records forward;
        Records reverse;
        uint64_t evicted;
    };
    constexpr time_t e = kStart + 20000;
    // Fills a cap of 3 exactly, with expiries out of step with the order of storing: b goes first,
    // then a, then c. The next new record therefore forces an eviction, and its victim shows that
    // expiry decides and not age in the cache.
    const std::vector<Store> three = {
        {"a", "a.cdn", e + 2}, {"b", "b.cdn", e + 1}, {"c", "c.cdn", e + 3}};
    const auto with = [&](std::vector<Store> more) {
        std::vector<Store> stores = three;
        stores.insert(stores.end(), more.begin(), more.end());
        return stores;
    };
    // In the allow-list cases b expires first but is protected by its FQDN or its CNAME, so a with
    // e + 2 goes instead. In the refresh case a's expiry falls from e + 2 to e: a refresh takes
    // the new value even when it is earlier.
    const std::vector<Case> cases = {
        {"the record that expires first goes from both directions",
         3,
         {},
         with({{"d", "d.cdn", e + 4}}),
         {{"a", {"a.cdn", e + 2}}, {"c", {"c.cdn", e + 3}}, {"d", {"d.cdn", e + 4}}},
         {{"a.cdn", {"a", e + 2}}, {"c.cdn", {"c", e + 3}}, {"d.cdn", {"d", e + 4}}},
         1},
        {"an allow-list FQDN goes after every other",
         3,
         {"b"},
         with({{"d", "d.cdn", e + 4}}),
         {{"b", {"b.cdn", e + 1}}, {"c", {"c.cdn", e + 3}}, {"d", {"d.cdn", e + 4}}},
         {{"b.cdn", {"b", e + 1}}, {"c.cdn", {"c", e + 3}}, {"d.cdn", {"d", e + 4}}},
         1},
        {"so does a record whose CNAME is an allow-list name",
         3,
         {"b.cdn"},
         with({{"d", "d.cdn", e + 4}}),
         {{"b", {"b.cdn", e + 1}}, {"c", {"c.cdn", e + 3}}, {"d", {"d.cdn", e + 4}}},
         {{"b.cdn", {"b", e + 1}}, {"c.cdn", {"c", e + 3}}, {"d.cdn", {"d", e + 4}}},
         1},
        {"a refresh of a record held never evicts, in any letter case",
         3,
         {},
         with({{"B", "B.CDN", e + 9}, {"a", "a.cdn", e}}),
         {{"a", {"a.cdn", e}}, {"b", {"b.cdn", e + 9}}, {"c", {"c.cdn", e + 3}}},
         {{"a.cdn", {"a", e}}, {"b.cdn", {"b", e + 9}}, {"c.cdn", {"c", e + 3}}},
         0},
        {"a record left in one direction only counts, and goes from there",
         3,
         {},
         // a's new CNAME is a fourth record, so b goes; a.cdn -> a stays behind as a record
         // of its own, and goes as the oldest when d comes
         with({{"a", "a2.cdn", e + 5}, {"d", "d.cdn", e + 6}}),
         {{"a", {"a2.cdn", e + 5}}, {"c", {"c.cdn", e + 3}}, {"d", {"d.cdn", e + 6}}},
         {{"a2.cdn", {"a", e + 5}}, {"c.cdn", {"c", e + 3}}, {"d.cdn", {"d", e + 6}}},
         2},
        {"a cap of 0 holds any number",
         0,
         {},
         with({{"d", "d.cdn", e + 4}}),
         {{"a", {"a.cdn", e + 2}},
          {"b", {"b.cdn", e + 1}},
          {"c", {"c.cdn", e + 3}},
          {"d", {"d.cdn", e + 4}}},
         {{"a.cdn", {"a", e + 2}},
          {"b.cdn", {"b", e + 1}},
          {"c.cdn", {"c", e + 3}},
          {"d.cdn", {"d", e + 4}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptNameList allowList;
        for (const auto& name : c.allowed) {
            allowList.Names.insert(name);
        }
        DnsCnameCache capped;
        capped.MaxRecords = c.cap;
        // The cache is given the address of the list, so the list has to exist as long as this
        // cache may evict; it is declared first and destroyed last.
        capped.AllowListNames = &allowList;
        // The counter runs on from case to case, so only the difference belongs to this one.
        const uint64_t before = DropCounters::get("dns.cname-records-evicted");
        for (const auto& store : c.stores) {
            capped.addorupdateCname(store.fqdn, store.cname, store.expiry);
        }
        EXPECT_EQ(capped.Cnames.snapshot(), c.forward);
        EXPECT_EQ(capped.ReverseCnames.snapshot(), c.reverse);
        EXPECT_EQ(DropCounters::get("dns.cname-records-evicted") - before, c.evicted);
    }
}

TEST_F(DnsCnameCacheTest, AFloodOfNewNamesKeepsTheCacheAtItsCapWithTheNewestRecords) {
    // The 65th store finds 64 records, drops to 60 and adds its own, making 61. The size then
    // moves between 61 and 64.
    constexpr size_t kCap = 64;  // evicts 4 at a time
    cache.MaxRecords = kCap;
    const uint64_t before = DropCounters::get("dns.cname-records-evicted");
    constexpr int kStores = 1000;
    const auto alias = [](int i) { return "alias-" + std::to_string(i) + ".example.com"; };
    for (int i = 0; i < kStores; ++i) {
        cache.addorupdateCname(alias(i), "img-" + std::to_string(i) + ".cdn.example.net",
                               kStart + 20000 + i);
        ASSERT_LE(cache.Cnames.size(), kCap);
        ASSERT_EQ(cache.ReverseCnames.size(), cache.Cnames.size());
    }
    // No record expires or is replaced here, so each store is either still held or was evicted.
    // After 1000 stores 64 are held and 936 evicted, in 234 rounds of 4.
    EXPECT_EQ(DropCounters::get("dns.cname-records-evicted") - before,
              kStores - cache.Cnames.size());
    // Only the newest 60 are certain to be held whatever point of the cycle the run ends at,
    // because an eviction cuts back to kCap - kCap / 16.
    for (int i = kStores - static_cast<int>(kCap - kCap / 16); i < kStores; ++i) {
        EXPECT_EQ(cache.Cnames.count(alias(i)), 1u) << alias(i);
    }
}

TEST_F(DnsCnameCacheTest, ImportBeyondTheCapKeepsTheLatestExpiringRecordsInTheFilesOrder) {
    // a -> b -> c: the profiles of a reach c only when a -> b is stored before b -> c.
    const json document = json::parse(R"({"CnameRecords": {
        "a.example.com": {"b.example.com": 1800090003},
        "b.example.com": {"c.example.com": 1800090002},
        "x.example.com": {"y.example.com": 1800090001}}})");
    map["a.example.com"] = {camera};
    // Storing the three as read would go wrong at x: the cache would be full and evict b -> c,
    // which expires before a -> b, in favour of the even earlier x -> y. The import must choose
    // the two latest among all it read and only then store them, in the file's order.
    cache.MaxRecords = 2;
    const uint64_t before = DropCounters::get("dns.cname-records-evicted");
    // The count is of records read, so it is 3 although one of them is not kept and is counted as
    // evicted.
    EXPECT_EQ(cache.importJson(document, toLists()), 3u);
    EXPECT_EQ(cache.Cnames.snapshot(), (Records{{"a.example.com", {"b.example.com", 1800090003}},
                                                {"b.example.com", {"c.example.com", 1800090002}}}));
    EXPECT_EQ(cache.ReverseCnames.size(), 2u);
    EXPECT_EQ(DropCounters::get("dns.cname-records-evicted") - before, 1u);
    EXPECT_EQ(map.at("c.example.com"), std::set<std::shared_ptr<DeviceProfile>>{camera});

    // An expiry that is no number still ends the import, with what was read before it kept.
    DnsCnameCache stopped;
    stopped.MaxRecords = 1;
    // Two records are read before "soon" throws. The cap of 1 still applies to them, and the later
    // expiry, b.example.com, is the one left.
    EXPECT_THROW(stopped.importJson(json::parse(R"({"CnameRecords": {
        "a.example.com": {"b.example.com": 1800090001},
        "b.example.com": {"c.example.com": 1800090002},
        "c.example.com": {"d.example.com": "soon"}}})"),
                                    toLists()),
                 json::type_error);
    EXPECT_EQ(stopped.Cnames.snapshot(),
              (Records{{"b.example.com", {"c.example.com", 1800090002}}}));
}

TEST_F(DnsCnameCacheTest, ANameThatJoinsOrLeavesTheAllowListsLaterIsRankedAgain) {
    constexpr time_t e = kStart + 20000;
    // The allow-list changes after the records are stored, so a rank fixed at the time of storing
    // would pick the wrong victims below.
    ChangingNames allowList;
    cache.MaxRecords = 3;  // evicts one at a time
    cache.AllowListNames = &allowList;
    // a's first record stays as x.cdn's reverse entry only when a gets y.cdn.
    cache.addorupdateCname("a", "x.cdn", e + 1);
    cache.addorupdateCname("a", "y.cdn", e + 4);
    cache.addorupdateCname("b", "b.cdn", e + 2);

    // a joins: both its records, the one left in one direction too, go after every other.
    allowList.change({"a"});
    cache.addorupdateCname("c", "c.cdn", e + 5);
    // By expiry alone the entry x.cdn -> a, at e + 1, would go. With a on the list both its
    // records are protected and b, at e + 2, is the victim.
    EXPECT_EQ(cache.Cnames.snapshot(), (Records{{"a", {"y.cdn", e + 4}}, {"c", {"c.cdn", e + 5}}}));
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"c.cdn", {"c", e + 5}}, {"x.cdn", {"a", e + 1}}, {"y.cdn", {"a", e + 4}}}));

    // a leaves and the CNAME x.cdn joins: only the record that points to x.cdn stays behind.
    allowList.change({"x.cdn"});
    cache.addorupdateCname("d", "d.cdn", e + 6);
    // Now a -> y.cdn has lost its protection and is the earliest of the unlisted, e + 4 against e
    // + 5 for c. x.cdn -> a stays because its CNAME is listed.
    EXPECT_EQ(cache.Cnames.snapshot(), (Records{{"c", {"c.cdn", e + 5}}, {"d", {"d.cdn", e + 6}}}));
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"c.cdn", {"c", e + 5}}, {"d.cdn", {"d", e + 6}}, {"x.cdn", {"a", e + 1}}}));

    // Once no name is kept, the oldest goes.
    allowList.change({});
    cache.addorupdateCname("f", "f.cdn", e + 7);
    EXPECT_EQ(cache.ReverseCnames.snapshot(),
              (Records{{"c.cdn", {"c", e + 5}}, {"d.cdn", {"d", e + 6}}, {"f.cdn", {"f", e + 7}}}));
    EXPECT_EQ(cache.Cnames.size(), 3u);
}

TEST_F(DnsCnameCacheTest, EvictsWhatRankingEveryRecordAtEachEvictionWould) {
    // The rule as a model: records (FQDN, CNAME, expiry), each the forward entry of its FQDN,
    // the reverse entry of its CNAME or both; at each eviction every record is ranked by
    // whether one of its names is an allow-list name at that moment, then by expiry, and the
    // excess of the lowest goes. All expiries differ, so that the victims are one set.
    struct Model {
        std::string Fqdn;
        std::string Cname;
        time_t Expiry;
        bool Forward;
        bool Reverse;
    };
    // 30 names allow 30 forward and 30 reverse entries, which is up to 60 records when none shares
    // both directions. The cap of 32 is thus reached although there are fewer names than that.
    constexpr size_t kCap = 32;  // evicts 2 at a time
    std::mt19937 random(22);
    ChangingNames allowList;
    DnsCnameCache capped;
    capped.MaxRecords = kCap;
    capped.AllowListNames = &allowList;
    std::vector<Model> model;
    std::set<time_t> used;
    const auto nameOf = [](unsigned i) { return "n" + std::to_string(i); };
    uint64_t evicted = 0;
    const uint64_t before = DropCounters::get("dns.cname-records-evicted");
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        if (random() % 16 == 0) {
            allowList.change(randomNames(random, 30, 6, nameOf));
            continue;
        }
        const std::string fqdn = nameOf(random() % 30);
        const std::string cname = nameOf(random() % 30);
        // The set of used expiries is carried through all steps, as two equal ones would leave the
        // victim open. The base lies above the four-hour minimum, which this model doesn't apply.
        const time_t expiry = uniqueExpiry(random, used, kStart + 20000);

        const auto forward = std::find_if(model.begin(), model.end(), [&](const Model& m) {
            return m.Forward && m.Fqdn == fqdn;
        });
        const auto reverse = std::find_if(model.begin(), model.end(), [&](const Model& m) {
            return m.Reverse && m.Cname == cname;
        });
        // True when this very pair is a record already, even in one direction only; such a store
        // is a refresh and must not evict. It is worked out before the sort and erase below, which
        // make both iterators unusable.
        const bool held = (forward != model.end() && forward->Cname == cname) ||
                          (reverse != model.end() && reverse->Fqdn == fqdn);
        if (!held && model.size() >= kCap) {
            const auto rank = [&](const Model& m) {
                // false sorts before true, so unlisted records come first and, within each group,
                // the earliest expiry. The list is asked anew at each eviction because it may have
                // changed since the last.
                return std::pair{
                    allowList.Names.count(m.Fqdn) + allowList.Names.count(m.Cname) != 0, m.Expiry};
            };
            std::sort(model.begin(), model.end(),
                      [&](const Model& a, const Model& b) { return rank(a) < rank(b); });
            // A store adds at most one record, so the model holds exactly 32 here: 32 - 30 = 2 go,
            // and the new record makes 31. This runs before the new pair displaces old entries, so
            // a record about to lose its last entry still counts towards the cap and can be a
            // victim.
            const size_t excess = model.size() - (kCap - kCap / 16);
            model.erase(model.begin(), model.begin() + static_cast<long>(excess));
            evicted += excess;
        }
        // As the cache does: the record held takes the new expiry and both entries; the
        // entries it replaces leave their records, which go when they are in neither.
        for (auto& m : model) {
            if (m.Forward && m.Fqdn == fqdn && m.Cname != cname) {
                m.Forward = false;
            }
            if (m.Reverse && m.Cname == cname && m.Fqdn != fqdn) {
                m.Reverse = false;
            }
        }
        std::erase_if(model, [](const Model& m) { return !m.Forward && !m.Reverse; });
        const auto same = std::find_if(model.begin(), model.end(), [&](const Model& m) {
            return m.Fqdn == fqdn && m.Cname == cname;
        });
        if (same != model.end()) {
            *same = {fqdn, cname, expiry, true, true};
        } else {
            model.push_back({fqdn, cname, expiry, true, true});
        }
        capped.addorupdateCname(fqdn, cname, expiry);

        Records forwardEntries;
        Records reverseEntries;
        for (const auto& m : model) {
            if (m.Forward) {
                forwardEntries[m.Fqdn] = {m.Cname, m.Expiry};
            }
            if (m.Reverse) {
                reverseEntries[m.Cname] = {m.Fqdn, m.Expiry};
            }
        }
        // Compared after each store, so a wrong victim shows at the step that chose it, before
        // later stores can cover it up.
        ASSERT_EQ(capped.Cnames.snapshot(), forwardEntries);
        ASSERT_EQ(capped.ReverseCnames.snapshot(), reverseEntries);
    }
    // Makes sure the run put the eviction rule to work; without evictions the comparisons above
    // would prove nothing about it.
    EXPECT_GT(evicted, 100u);
    EXPECT_EQ(DropCounters::get("dns.cname-records-evicted") - before, evicted);
}

}  // namespace
