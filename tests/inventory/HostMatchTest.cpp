/*
 * Checks how a host is matched with device profiles, one level at a time: a text pattern, a
 * condition, an identifier, a profile and at last a map of profiles. Host::Match is overloaded for
 * these levels and answers with a yes or no or with a confidence number. The helpers build the
 * profiles from JSON, while the host's texts are written straight into its public members. The
 * clock is pinned, so match times can be compared exactly with profile versions. The last test
 * sends the same matching through HostCache and follows the set of hosts which a profile keeps.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "base/Clock.h"
#include "inventory/Host.h"
#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::LogCapture;

namespace {

const MacAddress kCamera("00:1A:2B:3C:4D:5E");
const MacAddress kSpeaker("02:00:00:00:00:20");
const MacAddress kPhone("02:00:00:00:00:30");

/// An identifier object holding when every MustMatch entry fits.
json identifier(const std::string& level, const json& mustMatch) {
    // Both inner lists start with a string, so nlohmann reads the outer braces as an object and
    // not as an array.
    return {{"IdentifyConfidenceLevel", level}, {"MustMatch", mustMatch}};
}

/// A profile read from a profile object with the given identifiers; extra keys are added.
std::shared_ptr<DeviceProfile> makeProfile(const std::string& uuid, const json& identifiers,
                                           const json& extra = json::object()) {
    json object = {
        {"DeviceProfileUuid", uuid}, {"DeviceProfileVersion", 1}, {"Identifiers", identifiers}};
    // Assigned after the defaults, so an extra key can also replace one of them.
    // AMatchIsKeptUntilItsProfileChanges sets its own DeviceProfileVersion in this way.
    for (const auto& [key, value] : extra.items()) {
        object[key] = value;
    }
    // Shared, so a test can put the profile into a map and still change its Version, or read its
    // Hosts, through a pointer of its own.
    return std::make_shared<DeviceProfile>(object, false);
}

// GoogleTest builds a new fixture object for each test, so the texts and the match which one test
// leaves on the host do not reach the next.
class HostMatchTest : public vornel::test::PinnedClockTest {
protected:
    // Tries a single pattern by wrapping it in a match condition; the key chooses the host text
    // with which the pattern is compared.
    bool fits(const std::string& key, const std::string& pattern) const {
        return host.Match(MatchCondition(key, json(pattern), false));
    }

    Host host{kCamera, false};
};

TEST_F(HostMatchTest, PatternsTestPrefixesAndSuffixes) {
    struct Case {
        std::string pattern;
        std::string text;
        bool fits;
    };
    // A star counts only as the first or the last character, and a leading one turns the pattern
    // into a suffix. A pattern without it is a prefix, so a trailing star changes nothing. After a
    // leading star the rest is literal: "*Acme*" asks for a text ending in "Acme*", which
    // "MyAcme*" does and "MyAcme" does not. A star in the middle is literal too, and letter case
    // counts.
    const std::vector<Case> cases = {
        {"Acme*", "Acme", true},  {"Acme*", "Acme Corp", true}, {"Acme*", "Acm", false},
        {"Acme", "Acme", true},   {"Acme", "Acme Corp", true},  {"Acme", "Acm", false},
        {"*cam", "ipcam", true},  {"*cam", "cam", true},        {"*cam", "camera", false},
        {"*", "", true},          {"*", "anything", true},      {"", "", true},
        {"", "x", true},          {"acme", "Acme", false},      {"Ac*e", "Acme", false},
        {"Ac*e", "Ac*e-2", true}, {"*Acme*", "MyAcme*", true},  {"*Acme*", "MyAcme", false},
        {"**", "x*", true},       {"*", "   ", true},           {"x", "   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' on '" + c.text + "'");
        host.Dhcp.DhcpVendor = c.text;
        EXPECT_EQ(fits("DhcpVendor", c.pattern), c.fits);
    }
}

TEST_F(HostMatchTest, EachKeyReadsItsOwnHostText) {
    const std::vector<std::pair<std::string, std::string Host::*>> members = {
        {"WsDiscoveryXAddrs", &Host::WsDiscoveryXaddrs},
        {"WsDiscoveryTypes", &Host::WsDiscoveryTypes},
        {"MdnsHostname", &Host::MdnsHostname},
        {"MdnsOs", &Host::MdnsOs},
        {"MdnsHw", &Host::MdnsHw},
        {"MdnsDeviceUrl", &Host::MdnsDeviceUrl},
        {"MdnsManufacturer", &Host::MdnsManufacturer},
        {"MdnsModelName", &Host::MdnsModelName},
    };
    // These texts live in the nested Ssdp record, so they need member pointers of another type and
    // a table of their own.
    const std::vector<std::pair<std::string, std::string SsdpHost::*>> ssdp = {
        {"SsdpFriendlyName", &SsdpHost::FriendlyName},
        {"SsdpManufacturer", &SsdpHost::Manufacturer},
        {"SsdpDeviceType", &SsdpHost::DeviceType},
        {"SsdpManufacturerUrl", &SsdpHost::ManufacturerUrl},
        {"SsdpModelName", &SsdpHost::ModelName},
        {"SsdpModelUrl", &SsdpHost::ModelUrl},
        {"SsdpSerialNumber", &SsdpHost::SerialNumber},
        {"SsdpUserAgent", &SsdpHost::UserAgent},
        {"SsdpServer", &SsdpHost::Server},
        {"SsdpLocation", &SsdpHost::Location},
    };
    // Every text of the host gets a value of its own, "v-" and its key and a dot, none the
    // prefix of another (patterns without '*' are prefixes).
    std::vector<std::string> keys = {"DhcpVendor", "DhcpHostname"};
    host.Dhcp.DhcpVendor = "v-DhcpVendor.";
    host.Dhcp.DhcpHostname = "v-DhcpHostname.";
    for (const auto& [key, member] : members) {
        host.*member = "v-" + key + ".";
        keys.push_back(key);
    }
    for (const auto& [key, member] : ssdp) {
        // The closing dot matters here: without it "v-SsdpManufacturer" would be a prefix of
        // "v-SsdpManufacturerUrl", and a pair which must not fit would fit.
        host.Ssdp.*member = "v-" + key + ".";
        keys.push_back(key);
    }
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // Every key is tried with every value, so a key which reads its neighbour's member fails
        // twice: its own value no longer fits, and the neighbour's does.
        for (const auto& other : keys) {
            EXPECT_EQ(fits(key, "v-" + other + "."), key == other) << other;
        }
        // These are the first octets of the host's MAC. A text key must not fall back to the MAC,
        // and the texts set above all begin with "v-".
        EXPECT_FALSE(fits(key, "00:1A:2B"));
    }

    struct Case {
        std::string key;
        std::string pattern;
        bool fits;
    };
    // The text behind MacOid is "00:1A:2B". A pattern with a fourth octet is longer than that and
    // cannot be its prefix, while "*1A:2B" fits its end. MacAddress is not a known key, so "00" is
    // compared with an empty text and fails.
    const std::vector<Case> cases = {
        {"MacOid", "00:1A:2B", true},
        {"MacOid", "00:1a:2b", false},     // the MAC text is upper case
        {"MacOid", "00:1A:2B:3C", false},  // only the first three octets are compared
        {"MacOid", "*1A:2B", true},
        {"DhcpHostName", "", true},  // unknown key (letter case counts): the empty text
        {"DhcpHostName", "*", true},
        {"DhcpHostName", "v-DhcpHostname.", false},
        {"MacAddress", "00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.pattern);
        EXPECT_EQ(fits(c.key, c.pattern), c.fits);
    }
}

TEST_F(HostMatchTest, ContainConditionsNeedEveryNameAsked) {
    host.addorupdateDnsQueryList("Cloud.Example.com");
    host.addorupdateDnsQueryList("time.example.org");
    struct Case {
        std::string name;
        std::string key;
        json values;
        bool holds;
    };
    // An empty array asks for nothing and therefore holds, but only under a supported key. This
    // differs from a match condition, where an unknown key reads as the empty text and can still
    // fit. The names are compared without regard to case on either side.
    const std::vector<Case> cases = {
        {"empty array", "DnsQueries", json::array(), true},
        {"both names asked", "DnsQueries", json::array({"cloud.example.com", "time.example.org"}),
         true},
        {"one of two missing", "DnsQueries",
         json::array({"cloud.example.com", "update.example.net"}), false},
        {"written in capitals", "DnsQueries", json::array({"CLOUD.Example.COM"}), true},
        {"unsupported key", "DnsQuery", json::array(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.Match(ContainCondition(c.key, c.values, false)), c.holds);
    }
}

TEST_F(HostMatchTest, IdentifierHoldsWhenAllItsConditionsDo) {
    host.Dhcp.DhcpVendor = "Acme Corp";
    host.addorupdateDnsQueryList("cloud.example.com");
    struct Case {
        std::string name;
        json object;
        // What Host::Match returns: 0 when the identifier does not hold, otherwise 3 for low, 6
        // for medium and 9 for high.
        int level;
    };
    // An identifier without conditions holds for every host, so the 0 for the misspelt level comes
    // from the level itself and not from a condition that failed.
    const std::vector<Case> cases = {
        {"both conditions hold",
         {{"IdentifyConfidenceLevel", "medium"},
          {"MustMatch", {{"DhcpVendor", "Acme*"}}},
          {"MustContain", {{"DnsQueries", json::array({"cloud.example.com"})}}}},
         6},
        {"contain condition fails",
         {{"IdentifyConfidenceLevel", "medium"},
          {"MustMatch", {{"DhcpVendor", "Acme*"}}},
          {"MustContain", {{"DnsQueries", json::array({"other.example.com"})}}}},
         0},
        {"one of two match conditions fails",
         {{"IdentifyConfidenceLevel", "high"},
          {"MustMatch", {{"DhcpVendor", "Acme*"}, {"MdnsOs", "Linux"}}}},
         0},
        {"no conditions: holds for every host", {{"IdentifyConfidenceLevel", "high"}}, 9},
        {"misspelt level on an identifier without conditions",
         {{"IdentifyConfidenceLevel", "hi"}},
         0},
        {"not an object: Low", json("camera"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.Match(Identifier(c.object, false)), c.level);
    }
}

TEST_F(HostMatchTest, ProfileLevelIsTheBestIdentifierAndHighEndsTheSearch) {
    host.Dhcp.DhcpVendor = "Acme";
    const json holds = {{"DhcpVendor", "Acme"}};
    const json fails = {{"DhcpVendor", "Other"}};
    struct Case {
        std::string name;
        json identifiers;
        int level;
        size_t tested;  // identifiers looked at
    };
    // In the first case the high identifier fails, so all three are looked at and the best that
    // holds is medium, 6. In the second the high one holds at once, and the two after it are not
    // looked at although they would hold as well.
    const std::vector<Case> cases = {
        {"best of three",
         json::array(
             {identifier("low", holds), identifier("medium", holds), identifier("high", fails)}),
         6, 3},
        {"High first ends it",
         json::array(
             {identifier("high", holds), identifier("medium", holds), identifier("low", holds)}),
         9, 1},
        {"High after a failing one",
         json::array(
             {identifier("medium", fails), identifier("high", holds), identifier("low", holds)}),
         9, 2},
        {"no identifiers", json::array(), 0, 0},
    };
    // Match returns only the level, so the number of identifiers tried is counted in the host's
    // debug log, which has to be switched on first.
    host.Debug = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto profile = makeProfile("uuid", c.identifiers);
        // A capture for each case keeps the lines logged for earlier cases out of the count.
        LogCapture capture;
        EXPECT_EQ(host.Match(*profile), c.level);
        const std::string logged = capture.text();
        size_t tested = 0;
        // Each search starts one character after the last hit, so an occurrence is counted once
        // and the loop ends when none is left.
        for (size_t at = logged.find("Host: Testing identifier"); at != std::string::npos;
             at = logged.find("Host: Testing identifier", at + 1)) {
            ++tested;
        }
        EXPECT_EQ(tested, c.tested);
    }
}

TEST_F(HostMatchTest, BestProfileWinsTiesByUuidOrderInvalidOnesNever) {
    host.Dhcp.DhcpVendor = "Acme";
    const json acme = {{"DhcpVendor", "Acme"}};
    const auto medium = [&](const std::string& uuid, bool upload) {
        return makeProfile(uuid, json::array({identifier("medium", acme)}),
                           {{"UploadStats", upload}});
    };
    const auto high = [&](const std::string& uuid) {
        return makeProfile(uuid, json::array({identifier("high", acme)}));
    };
    // Read up to its endpoints, which are not an array: its identifier would fit every host.
    const auto invalid =
        makeProfile("a-invalid", json::array({{{"IdentifyConfidenceLevel", "high"}}}),
                    {{"AllowedEndpoints", "203.0.113.10"}});
    // Guards for the cases below: the profile must be invalid and still hold its identifier. With
    // no identifier left it would match nothing anyway, and passing it over would prove nothing.
    ASSERT_FALSE(invalid->Valid);
    ASSERT_EQ(invalid->Identifiers.size(), 1u);

    struct Case {
        std::string name;
        std::vector<std::shared_ptr<DeviceProfile>> profiles;
        bool matched;
        std::string uuid;
        // The host takes this from the profile it matched, and gets false when the profile does
        // not give it. A host that matched nothing keeps its initial true.
        bool uploadStats;
    };
    // In the first case c-cam goes into the map before b-cam, yet b-cam wins: equal levels are
    // settled by the order of the UUIDs, not by the order of insertion.
    const std::vector<Case> cases = {
        {"two Medium: the first UUID wins",
         {medium("c-cam", false), medium("b-cam", true)},
         true,
         "b-cam",
         true},
        {"a later High beats an earlier Medium",
         {medium("b-cam", true), high("c-cam")},
         true,
         "c-cam",
         false},
        {"an earlier High is not beaten",
         {high("b-cam"), medium("c-cam", true)},
         true,
         "b-cam",
         false},
        {"a Low of its own is enough",
         {makeProfile("b-cam", json::array({identifier("low", acme)}))},
         true,
         "b-cam",
         false},
        {"a misspelt level reaches nothing",
         {makeProfile("b-cam", json::array({identifier("hihg", acme)}))},
         false,
         "",
         true},
        {"an invalid profile is passed over",
         {invalid, medium("b-cam", false)},
         true,
         "b-cam",
         false},
        {"an invalid profile alone matches nothing", {invalid}, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, because a host that has a match keeps it while its profile is
        // unchanged, and that would carry one case's result into the next.
        Host candidate(kCamera, false);
        candidate.Dhcp.DhcpVendor = "Acme";
        DeviceProfileMapType map;
        for (const auto& profile : c.profiles) {
            map[profile->Uuid] = profile;
        }
        EXPECT_EQ(candidate.Match(map), c.matched);
        EXPECT_EQ(candidate.Uuid, c.uuid);
        // A MatchTime of 0 marks a host that was never matched.
        EXPECT_EQ(candidate.MatchTime, c.matched ? kStart : 0);
        EXPECT_EQ(candidate.UploadStats, c.uploadStats);
    }
}

TEST_F(HostMatchTest, AMatchIsKeptUntilItsProfileChanges) {
    // The version is compared with the time of the match. With kStart - 1 it lies one second
    // before the match made at kStart, so that match stands until the version is raised.
    const auto cam =
        makeProfile("a-cam", json::array({identifier("medium", {{"DhcpVendor", "Acme"}})}),
                    {{"DeviceProfileVersion", kStart - 1}, {"UploadStats", true}});
    const auto os = makeProfile("b-os", json::array({identifier("high", {{"MdnsOs", "CamOS"}})}));
    DeviceProfileMapType map = {{cam->Uuid, cam}, {os->Uuid, os}};

    host.Dhcp.DhcpVendor = "Acme";
    ASSERT_TRUE(host.Match(map));
    EXPECT_EQ(host.Uuid, "a-cam");

    // Now the other profile would fit better, but the match is younger than its profile.
    host.MdnsOs = "CamOS";
    Clock::pin(kStart + 10);
    EXPECT_TRUE(host.Match(map));
    EXPECT_EQ(host.Uuid, "a-cam");
    EXPECT_EQ(host.MatchTime, kStart);

    // A version equal to the match time makes the host be evaluated again.
    cam->Version = kStart;
    // Both profiles fit now, and the high level of b-os beats the medium of a-cam. UploadStats
    // turns false with it, since b-os does not set it.
    EXPECT_TRUE(host.Match(map));
    EXPECT_EQ(host.Uuid, "b-os");
    EXPECT_EQ(host.MatchTime, kStart + 10);
    EXPECT_FALSE(host.UploadStats);

    // A profile gone from the map: evaluated again.
    map.erase("b-os");
    Clock::pin(kStart + 20);
    EXPECT_TRUE(host.Match(map));
    EXPECT_EQ(host.Uuid, "a-cam");
    EXPECT_TRUE(host.UploadStats);

    // The version is a signed 32-bit number: written as -1 it is older than every match.
    host.Dhcp.DhcpVendor = "Other";
    cam->Version = static_cast<uint32_t>(-1);
    // The vendor no longer fits, so a new evaluation would return false. Read as unsigned, the
    // version would be 4294967295, later than the match, and would force one.
    EXPECT_TRUE(host.Match(map));
    EXPECT_EQ(host.Uuid, "a-cam");
    EXPECT_EQ(host.MatchTime, kStart + 20);
}

TEST_F(HostMatchTest, AHostThatNoLongerFitsKeepsItsFormerMatch) {
    const auto cam =
        makeProfile("a-cam", json::array({identifier("low", {{"DhcpVendor", "Acme"}})}),
                    {{"UploadStats", false}});
    DeviceProfileMapType map = {{cam->Uuid, cam}};
    host.Dhcp.DhcpVendor = "Acme";
    ASSERT_TRUE(host.Match(map));

    host.Dhcp.DhcpVendor = "Other";
    // Later than the match at kStart, so the old match cannot be kept unexamined. The new
    // evaluation fails and returns false, but it clears none of the fields checked below.
    cam->Version = kStart + 100;
    Clock::pin(kStart + 50);
    EXPECT_FALSE(host.Match(map));
    EXPECT_EQ(host.Uuid, "a-cam");
    EXPECT_EQ(host.MatchTime, kStart);
    EXPECT_FALSE(host.UploadStats);
}

/// The host cache's match run, with no LAN interfaces.
class HostCacheMatchTest : public vornel::test::PinnedClockTest {
protected:
    void addProfile(const std::shared_ptr<DeviceProfile>& profile) {
        cache.DeviceProfileMap[profile->Uuid] = profile;
    }
    // The first call for a MAC creates the host and later calls reach the same one, so texts set
    // through it are there for the next cache.Match().
    Host& hostOf(const MacAddress& mac) { return *cache.FindOrCreateHostByMac(mac, "", ""); }

    // Must be declared before the cache, which is constructed from it: members are initialised in
    // the order of their declaration.
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
};

TEST_F(HostCacheMatchTest, ProfileHostsFollowTheMatches) {
    const auto cam =
        makeProfile("a-cam", json::array({identifier("medium", {{"DhcpVendor", "Acme"}})}));
    const auto speaker =
        makeProfile("b-spk", json::array({identifier("medium", {{"DhcpVendor", "Sonic"}})}));
    addProfile(cam);
    addProfile(speaker);
    hostOf(kCamera).Dhcp.DhcpVendor = "Acme";
    hostOf(kSpeaker).Dhcp.DhcpVendor = "Sonic";
    // No profile fits this vendor, so the cache holds three hosts but counts two matches.
    hostOf(kPhone).Dhcp.DhcpVendor = "Phone";

    // Assign.
    EXPECT_EQ(cache.Match(), 2);
    EXPECT_EQ(cam->Hosts, std::set<std::string>{kCamera.str()});
    EXPECT_EQ(speaker->Hosts, std::set<std::string>{kSpeaker.str()});

    // Move: the camera's profile changed and the camera now fits the other one.
    Clock::pin(kStart + 10);
    // Later than the camera's match at kStart, which makes the camera be evaluated again. The
    // speaker's profile is unchanged, so the speaker keeps its match and is still counted below.
    cam->Version = kStart + 5;
    hostOf(kCamera).Dhcp.DhcpVendor = "Sonic";
    EXPECT_EQ(cache.Match(), 2);
    EXPECT_EQ(hostOf(kCamera).Uuid, "b-spk");
    EXPECT_TRUE(cam->Hosts.empty());
    EXPECT_EQ(speaker->Hosts, (std::set<std::string>{kCamera.str(), kSpeaker.str()}));

    // Keep: hosts that keep their match are put back into a Hosts that lost them.
    speaker->Hosts.clear();
    EXPECT_EQ(cache.Match(), 2);
    EXPECT_EQ(speaker->Hosts, (std::set<std::string>{kCamera.str(), kSpeaker.str()}));
    EXPECT_TRUE(cam->Hosts.empty());
    EXPECT_EQ(hostOf(kPhone).Uuid, "");
}

}  // namespace
