#include "profiles/AllowLists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "tests/support/RecordingEnforcer.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::RecordingEnforcer;
using Calls = std::vector<std::string>;

namespace {

std::shared_ptr<DeviceProfile> profileAllowing(const std::string& uuid, const json& endpoints,
                                               bool withHost) {
    auto profile = std::make_shared<DeviceProfile>(json{{"DeviceProfileUuid", uuid},
                                                        {"DeviceProfileVersion", 1},
                                                        {"Identifiers", json::array()},
                                                        {"AllowedEndpoints", endpoints}},
                                                   false);
    if (withHost) {
        profile->Hosts.insert("02:00:00:00:00:10");
    }
    return profile;
}

/// The allow-lists with a recording backend: what reaches the kernel, without root.
class AllowListsTest : public vornel::test::PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        lists.Backend = &kernel;
        profiles["cam"] = camera;
        profiles["spk"] = speaker;
    }

    RecordingEnforcer kernel;
    AllowLists lists;
    DnsIpCache<Tins::IPv4Address> v4;
    DnsIpCache<Tins::IPv6Address> v6;
    DnsCnameCache cnames;
    // The camera takes part (it has a host); the speaker allows the same name but has none.
    std::shared_ptr<DeviceProfile> camera =
        profileAllowing("cam", json::array({"203.0.113.10", "Cloud.Example.com"}), true);
    std::shared_ptr<DeviceProfile> speaker =
        profileAllowing("spk", json::array({"cloud.example.com"}), false);
    DeviceProfileMapType profiles;

    void store(const std::string& fqdn, const Tins::IPv4Address& address, time_t expiry) {
        lists.addressStored(fqdn, address, expiry);
        v4.addorupdateResourceRecord(fqdn, address, expiry);
    }
};

TEST_F(AllowListsTest, RefreshPreparesTakingPartProfilesAndHandsThemTheCachedRecords) {
    v4.addorupdateResourceRecord("cloud.example.com", Tins::IPv4Address("198.51.100.1"),
                                 kStart + 20000);
    cnames.addorupdateCname("cloud.example.com", "edge.cdn.example.net", kStart + 20000);
    v6.addorupdateResourceRecord("edge.cdn.example.net", Tins::IPv6Address("2001:db8::1"),
                                 kStart + 30000);
    lists.refresh(profiles, v4, v6, cnames);
    EXPECT_EQ(kernel.take(), (Calls{"prepare cam", "allow cam 198.51.100.1 20000",
                                    "allow cam 2001:db8::1 30000", "flush"}));
    // Both profiles are indexed by the lower-cased names, the CNAME's target too; only the
    // camera's rules are in force.
    EXPECT_EQ(lists.Index.at("cloud.example.com").size(), 2u);
    EXPECT_EQ(lists.Index.at("edge.cdn.example.net").size(), 2u);
    EXPECT_EQ(lists.enforced(profiles), std::vector<const DeviceProfile*>{camera.get()});
    // The speaker learnt the addresses all the same, for when it comes to take part.
    EXPECT_EQ(speaker->LearntIpv4Addresses.count(Tins::IPv4Address("198.51.100.1")), 1u);

    // An unchanged refresh sends nothing; a day later, or with a host more, it renews.
    lists.refresh(profiles, v4, v6, cnames);
    EXPECT_EQ(kernel.take(), (Calls{"flush"}));
    camera->Hosts.insert("02:00:00:00:00:11");
    lists.refresh(profiles, v4, v6, cnames);
    EXPECT_EQ(kernel.take().front(), "prepare cam");
    Clock::pin(kStart + 86400);
    lists.refresh(profiles, v4, v6, cnames);
    EXPECT_EQ(kernel.take().front(), "prepare cam");
}

TEST_F(AllowListsTest, AnswersReachTheKernelWithTheirRecordsLifetimeAndAFullListEvictsTheOldest) {
    lists.refresh(profiles, v4, v6, cnames);
    kernel.take();
    camera->MaxLearntAddresses = 16;  // a batch of one
    for (unsigned n = 1; n <= 16; ++n) {
        store("CLOUD.example.com", Tins::IPv4Address("198.51.100." + std::to_string(n)),
              kStart + 20000 + n);
    }
    Calls calls = kernel.take();
    ASSERT_EQ(calls.size(), 16u);
    EXPECT_EQ(calls.front(), "allow cam 198.51.100.1 20001");
    // A record kept at least four hours gives at least four hours, whatever its TTL.
    store("cloud.example.com", Tins::IPv4Address("198.51.100.17"), kStart + 5);
    EXPECT_EQ(kernel.take(), (Calls{"disallow cam 198.51.100.1", "allow cam 198.51.100.17 14400"}));
    EXPECT_EQ(DropCounters::get("profile.learnt-addresses-evicted"), 1u);
    // A name no profile allows reaches nobody.
    store("other.example.org", Tins::IPv4Address("198.51.100.99"), kStart + 20000);
    EXPECT_TRUE(kernel.take().empty());
}

TEST_F(AllowListsTest, ARefusedProfileIsLeftOutOfTheRulesAndItsHostsLeaveThroughTheBackend) {
    kernel.Refused = {"cam"};
    lists.refresh(profiles, v4, v6, cnames);
    EXPECT_TRUE(lists.enforced(profiles).empty());
    store("cloud.example.com", Tins::IPv4Address("198.51.100.1"), kStart + 20000);
    EXPECT_EQ(kernel.take(), (Calls{"prepare cam", "flush"}));  // no set to put it in

    kernel.Refused.clear();
    lists.refresh(profiles, v4, v6, cnames);
    kernel.take();
    // A profile that leaves the file loses its sets once rules without it are in force.
    DeviceProfileMapType without = profiles;
    without.erase("cam");
    lists.forgetDropped(profiles);
    EXPECT_TRUE(kernel.take().empty());
    lists.forgetDropped(without);
    EXPECT_EQ(kernel.take(), (Calls{"forget cam"}));
    lists.forgetDropped(without);
    EXPECT_TRUE(kernel.take().empty());

    lists.refresh(profiles, v4, v6, cnames);
    kernel.take();
    lists.removeHost(*camera, "02:00:00:00:00:10");
    EXPECT_EQ(kernel.take(), (Calls{"remove-host cam 02:00:00:00:00:10"}));
    EXPECT_TRUE(camera->Hosts.empty());
    EXPECT_TRUE(lists.enforced(profiles).empty());  // no host left: it no longer takes part
}

}  // namespace

// The names a trusted chain leads an allowed question to become its profiles' aliases for as
// long as the chain lives; a question no profile allows makes none, and the table is bounded.
TEST_F(AllowListsTest, AliasesLastAsLongAsTheirChainAndAreBounded) {
    lists.refresh(profiles, v4, v6, cnames);
    const std::vector<std::string_view> chain = {"Edge.Cdn.example", "node7.cdn.example"};
    lists.aliasesStored("evil.example", chain, kStart + 600);
    EXPECT_EQ(lists.Index.count("edge.cdn.example"), 0u);

    lists.aliasesStored("cloud.example.com", chain, kStart + 20000);
    for (const char* name : {"edge.cdn.example", "node7.cdn.example"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lists.Index.count(name), 1u);
        EXPECT_EQ(lists.Index.at(name),
                  (std::set<std::shared_ptr<DeviceProfile>>{camera, speaker}));
    }
    // A later answer for an alias reaches the question's profiles.
    lists.addressStored("node7.cdn.example", Tins::IPv4Address("192.0.2.77"), kStart + 20000);
    EXPECT_EQ(camera->LearntIpv4Addresses.count(Tins::IPv4Address("192.0.2.77")), 1u);

    // The chain's records were given 20000 seconds: not gone a second before, gone after,
    // for answers even before the prune takes the alias out.
    Clock::pin(kStart + 20000);
    lists.expireAliases();
    EXPECT_EQ(lists.Index.count("edge.cdn.example"), 1u);
    Clock::pin(kStart + 20001);
    lists.addressStored("node7.cdn.example", Tins::IPv4Address("192.0.2.78"), kStart + 40000);
    EXPECT_EQ(camera->LearntIpv4Addresses.count(Tins::IPv4Address("192.0.2.78")), 0u);
    lists.expireAliases();
    EXPECT_EQ(lists.Index.count("edge.cdn.example"), 0u);
    EXPECT_EQ(lists.Index.count("node7.cdn.example"), 0u);
    // The names the profiles allow themselves stay.
    EXPECT_EQ(lists.Index.count("cloud.example.com"), 1u);

    // A profile that allows an alias itself keeps it when the chain expires.
    lists.aliasesStored("cloud.example.com", std::vector<std::string_view>{"cloud.example.com"},
                        kStart + 30000);
    EXPECT_EQ(lists.Aliases.size(), 0u);  // a name is no alias of itself

    DropCounters::reset();
    for (size_t i = 0; i <= AllowLists::kMaxAliases / 2; ++i) {
        const std::string name = "n" + std::to_string(i) + ".cdn.example";
        lists.aliasesStored("cloud.example.com", std::vector<std::string_view>{name},
                            kStart + 40000 + static_cast<time_t>(i));
    }
    EXPECT_LE(lists.Aliases.size(), AllowLists::kMaxAliases);
    EXPECT_EQ(DropCounters::get("allow-lists.aliases-evicted"), AllowLists::kMaxAliases / 16);
    // Those that expire first went, from the index too.
    EXPECT_EQ(lists.Index.count("n0.cdn.example"), 0u);
    EXPECT_EQ(lists.Index.count("n2048.cdn.example"), 1u);

    // A replaced profile loses its aliases with its place in the index.
    profiles["spk"] = profileAllowing("spk", json::array({"cloud.example.com"}), false);
    lists.keepOnly(profiles);
    for (const auto& [key, alias] : lists.Aliases) {
        EXPECT_NE(alias.Profile, speaker);
    }
    EXPECT_EQ(lists.Index.at("n2048.cdn.example"),
              (std::set<std::shared_ptr<DeviceProfile>>{camera}));
}

// A full alias table gives up the aliases that expire first as they stand after renewals,
// the prune and a profile's replacement.
TEST_F(AllowListsTest, AFullAliasTableEvictsWhatExpiresFirstAfterRenewalsPrunesAndReplacements) {
    lists.refresh(profiles, v4, v6, cnames);
    const auto alias = [&](const std::string& name, time_t until) {
        lists.aliasesStored("cloud.example.com", std::vector<std::string_view>{name}, until);
    };
    const auto name = [](size_t i) { return "n" + std::to_string(i) + ".cdn.example"; };
    const auto held = [&](size_t i) { return lists.Index.count(name(i)) != 0; };
    // Each name is an alias for the camera and the speaker: two entries.
    constexpr size_t kNames = AllowLists::kMaxAliases / 2;
    constexpr size_t kBatch = AllowLists::kMaxAliases / 16;
    for (size_t i = 0; i < kNames; ++i) {
        alias(name(i), kStart + 40000 + static_cast<time_t>(i));
    }
    ASSERT_EQ(lists.Aliases.size(), AllowLists::kMaxAliases);
    DropCounters::reset();

    // The first is renewed: the batch is the next kBatch / 2 names.
    alias(name(0), kStart + 90000);
    alias(name(kNames), kStart + 90000);
    EXPECT_EQ(DropCounters::get("allow-lists.aliases-evicted"), kBatch);
    EXPECT_TRUE(held(0));
    EXPECT_FALSE(held(kBatch / 2));
    EXPECT_TRUE(held(kBatch / 2 + 1));

    // The prune takes those expired up to name 199; the replaced speaker loses its aliases.
    Clock::pin(kStart + 40200);
    lists.expireAliases();
    EXPECT_FALSE(held(199));
    EXPECT_TRUE(held(200));
    profiles["spk"] = profileAllowing("spk", json::array({"cloud.example.com"}), false);
    lists.keepOnly(profiles);
    const size_t left = 1 + (kNames - 200) + 1;  // the camera's: 0, 200 and on, kNames
    ASSERT_EQ(lists.Aliases.size(), left);

    // Filling the table again with the camera's aliases only, the next batch is the camera's
    // that expire first.
    for (size_t i = 0; i <= AllowLists::kMaxAliases - left; ++i) {
        alias(name(kNames + 1 + i), kStart + 60000 + static_cast<time_t>(i));
    }
    EXPECT_EQ(DropCounters::get("allow-lists.aliases-evicted"), 2 * kBatch);
    EXPECT_TRUE(held(0));
    EXPECT_FALSE(held(200 + kBatch - 1));
    EXPECT_TRUE(held(200 + kBatch));
    EXPECT_EQ(lists.Aliases.size(), AllowLists::kMaxAliases - kBatch + 1);
}

namespace {

TEST_F(AllowListsTest, RepairAndResendRefillFromTheProfilesOwnData) {
    // Nothing in force: nothing is checked.
    EXPECT_FALSE(lists.repair(profiles));
    EXPECT_TRUE(kernel.take().empty());

    store("cloud.example.com", Tins::IPv4Address("198.51.100.1"), kStart + 20000);
    lists.refresh(profiles, v4, v6, cnames);
    kernel.take();
    // The DNS cache no longer holds the record; the camera still allows its address.
    const DnsIpCache<Tins::IPv4Address> forgotten;
    Clock::pin(kStart + 1000);

    // Intact: the check, and nothing sent.
    EXPECT_FALSE(lists.repair(profiles));
    EXPECT_EQ(kernel.take(), (Calls{"flush", "check cam", "flush"}));
    // Damaged: the sets are made again and filled with the fixed endpoints and hosts
    // (prepare) and the learnt address with what is left of its lifetime.
    kernel.Damaged = {"cam"};
    EXPECT_TRUE(lists.repair(profiles));
    EXPECT_EQ(kernel.take(), (Calls{"flush", "check cam", "prepare cam",
                                    "allow cam 198.51.100.1 19000", "flush"}));
    // The refresh of the same match run has nothing more to send.
    lists.refresh(profiles, forgotten, v6, cnames);
    EXPECT_EQ(kernel.take(), (Calls{"flush"}));

    // A reload sends all again, unchanged or not.
    lists.resendAll(profiles);
    lists.refresh(profiles, forgotten, v6, cnames);
    EXPECT_EQ(kernel.take(),
              (Calls{"resend-all", "allow cam 198.51.100.1 19000", "prepare cam", "flush"}));
}

}  // namespace
