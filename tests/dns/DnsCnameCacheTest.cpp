#include "dns/DnsCnameCache.h"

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

using Records = std::map<std::string, std::pair<std::string, time_t>>;

class DnsCnameCacheTest : public vornel::test::PinnedClockTest {
protected:
    DnsCnameCache cache;
    FqdnProfileMap map;
    std::shared_ptr<DeviceProfile> camera = makeProfile("uuid-cam");
    std::shared_ptr<DeviceProfile> speaker = makeProfile("uuid-spk");
};

TEST_F(DnsCnameCacheTest, StoresLowerCaseNamesBothWaysKeptAtLeastFourHours) {
    cache.addorupdateCname("WWW.Example.COM", "Edge.CDN.Example.NET", 604800);
    EXPECT_EQ(cache.Cnames,
              (Records{{"www.example.com", {"edge.cdn.example.net", kStart + 14400}}}));
    EXPECT_EQ(cache.ReverseCnames,
              (Records{{"edge.cdn.example.net", {"www.example.com", kStart + 14400}}}));

    // A new CNAME for the name replaces the forward entry; the old reverse entry stays.
    cache.addorupdateCname("www.example.com", "other.cdn.example.net", kStart + 86400);
    EXPECT_EQ(cache.Cnames,
              (Records{{"www.example.com", {"other.cdn.example.net", kStart + 86400}}}));
    EXPECT_EQ(cache.ReverseCnames,
              (Records{{"edge.cdn.example.net", {"www.example.com", kStart + 14400}},
                       {"other.cdn.example.net", {"www.example.com", kStart + 86400}}}));
}

TEST_F(DnsCnameCacheTest, LooksUpOneStepForwardAndWalksBackToTheFirstName) {
    cache.addorupdateCname("a.example.com", "b.example.com", 604800);
    cache.addorupdateCname("b.example.com", "c.example.com", 604800);

    EXPECT_EQ(cache.getFqdn("c.example.com", 0), "a.example.com");
    EXPECT_EQ(cache.getFqdn("C.Example.com", 0), "a.example.com");
    EXPECT_EQ(cache.getCname("A.example.com", 0), "b.example.com");
    EXPECT_EQ(cache.getFqdn("Unknown.Example.com", 0), "Unknown.Example.com");
    // At the depth limit the name is its own answer, known or not.
    EXPECT_EQ(cache.getFqdn("c.example.com", 6), "c.example.com");
    EXPECT_EQ(cache.getCname("Unknown.Example.com", 6), "Unknown.Example.com");
    try {
        cache.getCname("Unknown.Example.com", 0);
        ADD_FAILURE() << "no exception for a name without a CNAME";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No CNAME found for Unknown.Example.com");
    }
}

TEST_F(DnsCnameCacheTest, WalkingBackStopsAfterSixSteps) {
    // n0 -> n1 -> ... -> n7: six steps back from n7 reach n1.
    for (int i = 0; i < 7; ++i) {
        cache.addorupdateCname("n" + std::to_string(i), "n" + std::to_string(i + 1), 604800);
    }
    EXPECT_EQ(cache.getFqdn("n7", 0), "n1");
    EXPECT_EQ(cache.getFqdn("n7", 4), "n5");

    // A loop w -> x -> y -> z -> w: back from w go z, y, x, w, z, y.
    DnsCnameCache loop;
    loop.addorupdateCname("w", "x", 604800);
    loop.addorupdateCname("x", "y", 604800);
    loop.addorupdateCname("y", "z", 604800);
    loop.addorupdateCname("z", "w", 604800);
    EXPECT_EQ(loop.getFqdn("w", 0), "y");
}

TEST_F(DnsCnameCacheTest, PruneRemovesRecordsOneSecondAfterTheirExpiry) {
    constexpr time_t kExpiry = kStart + 86400;
    cache.addorupdateCname("a.example.com", "b.example.com", kExpiry);
    cache.addorupdateCname("c.example.com", "d.example.com", kExpiry + 1);

    Clock::pin(kExpiry);
    EXPECT_TRUE(cache.pruneCnames(false).empty());
    EXPECT_EQ(cache.Cnames.size(), 2u);
    EXPECT_EQ(cache.ReverseCnames.size(), 2u);

    Clock::pin(kExpiry + 1);
    EXPECT_EQ(cache.pruneCnames(false), (std::set<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(cache.Cnames, (Records{{"c.example.com", {"d.example.com", kExpiry + 1}}}));
    EXPECT_EQ(cache.ReverseCnames, (Records{{"d.example.com", {"c.example.com", kExpiry + 1}}}));

    EXPECT_EQ(cache.pruneCnames(true), (std::set<std::string>{"c.example.com", "d.example.com"}));
    EXPECT_TRUE(cache.Cnames.empty());
    EXPECT_TRUE(cache.ReverseCnames.empty());
}

TEST_F(DnsCnameCacheTest, CnameOfAnAllowedNameIsAllowedByTheSameProfiles) {
    const auto doorbell = makeProfile("uuid-bell");
    map["shop.example.com"] = {camera, speaker};
    map["shop.cdn.example.net"] = {doorbell};

    cache.addorupdateCname("Shop.Example.com", "Shop.CDN.example.net", map, 604800);
    cache.addorupdateCname("unlisted.example.com", "unlisted.cdn.example.net", map, 604800);

    using Profiles = std::set<std::shared_ptr<DeviceProfile>>;
    EXPECT_EQ(map.at("shop.cdn.example.net"), (Profiles{camera, speaker, doorbell}));
    EXPECT_EQ(map.at("shop.example.com"), (Profiles{camera, speaker}));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(cache.Cnames.count("unlisted.example.com"), 1u);
}

TEST_F(DnsCnameCacheTest, ExportAndImportGiveTheSameRecordsBack) {
    cache.addorupdateCname("a.example.com", "b.example.com", kStart + 90000);
    cache.addorupdateCname("c.example.com", "d.example.com", kStart + 90001);

    json document = json::parse(R"({"AddressRecords": {"x.example.com": {"192.0.2.1": 1}},
                                    "CnameRecords": {"stale.example.com": {"old": 1}}})");
    EXPECT_EQ(cache.exportJson(document), 2u);
    EXPECT_EQ(document, json::parse(R"({
        "AddressRecords": {"x.example.com": {"192.0.2.1": 1}},
        "CnameRecords": {"a.example.com": {"b.example.com": 1800090000},
                         "c.example.com": {"d.example.com": 1800090001}}})"));
    EXPECT_TRUE(document["CnameRecords"]["a.example.com"]["b.example.com"].is_number_integer());

    Clock::pin(kStart + 60);
    map["a.example.com"] = {camera};
    DnsCnameCache read;
    EXPECT_EQ(read.importJson(document, map), 2u);
    EXPECT_EQ(read.Cnames, cache.Cnames);
    EXPECT_EQ(read.ReverseCnames, cache.ReverseCnames);
    EXPECT_EQ(map.at("b.example.com"), std::set<std::shared_ptr<DeviceProfile>>{camera});

    DnsCnameCache empty;
    json nothing;
    EXPECT_EQ(empty.exportJson(nothing), 0u);
    EXPECT_EQ(nothing, json::parse(R"({"CnameRecords": {}})"));
}

TEST_F(DnsCnameCacheTest, ImportReadsWhatItCanAndStopsAtAnExpiryThatIsNoNumber) {
    struct Case {
        std::string name;
        std::string document;
        bool throws;  // json::type_error out of importJson
        uint32_t count;
        Records records;
    };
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
            EXPECT_THROW(imported.importJson(document, map), json::type_error);
        } else {
            EXPECT_EQ(imported.importJson(document, map), c.count);
        }
        EXPECT_EQ(imported.Cnames, c.records);
        EXPECT_EQ(imported.ReverseCnames.size(), c.records.size());
    }
}

TEST_F(DnsCnameCacheTest, NamesStayOneRecordEachThroughRefreshesPrunesAndDirectChanges) {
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
    EXPECT_EQ(cache.pruneCnames(false).size(), static_cast<size_t>(2 * kNames));
    for (int i = 0; i < kNames; ++i) {
        cache.addorupdateCname(name("a", i), name("other", i), kStart + 200000);
    }
    EXPECT_EQ(cache.Cnames.size(), static_cast<size_t>(kNames));
    EXPECT_EQ(cache.getCname(name("a", 5), 0), name("other", 5));
    EXPECT_EQ(cache.getFqdn(name("other", 5), 0), name("a", 5));
    EXPECT_EQ(cache.ReverseCnames.count(name("edge", 5)), 0u);

    // A record removed or added straight in a public map is known to the next store.
    cache.Cnames.erase(name("a", 1));
    cache.ReverseCnames.erase(name("other", 1));
    cache.addorupdateCname(name("a", 1), "back.example.net", kStart + 200000);
    cache.Cnames["direct.example.com"] = {"old.example.net", kStart + 20000};
    cache.addorupdateCname("Direct.example.com", "new.example.net", kStart + 200000);
    EXPECT_EQ(cache.Cnames.size(), static_cast<size_t>(kNames + 1));
    EXPECT_EQ(cache.Cnames.at(name("a", 1)),
              std::make_pair(std::string("back.example.net"), kStart + 200000));
    EXPECT_EQ(cache.Cnames.at("direct.example.com"),
              std::make_pair(std::string("new.example.net"), kStart + 200000));
    EXPECT_EQ(cache.getFqdn("new.example.net", 0), "direct.example.com");
}

}  // namespace
