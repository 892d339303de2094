#include "profiles/DeviceProfile.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>

#include "daemon/Clock.h"
#include "daemon/DropCounters.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;

namespace {

using Ipv4 = Tins::IPv4Address;
using Ipv6 = Tins::IPv6Address;

constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
constexpr const char* kMacSet = "Vorsrc-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv6Set = "Vords6-1c2b4d3e8f90a1b2c3d4e5f6";

/// A complete profile object; extra keys replace or add to the defaults.
json profileObject(const json& extra = json::object()) {
    json object = {{"DeviceProfileUuid", kUuid},
                   {"DeviceProfileVersion", 1},
                   {"Identifiers", json::array({{{"MustMatch", {{"DhcpVendor", "Acme"}}}}})}};
    for (const auto& [key, value] : extra.items()) {
        object[key] = value;
    }
    return object;
}

class DeviceProfileTest : public vornel::test::LoggingTest {};

TEST_F(DeviceProfileTest, ReadsAProfileObject) {
    struct Case {
        std::string name;
        json object;
        bool valid;
        std::string logged;  // must appear in the log ("" for nothing in particular)
        std::function<void(const DeviceProfile&)> check;
    };
    const std::vector<Case> cases = {
        {"complete profile without endpoints",
         profileObject({{"DeviceProfileVersion", 1700000000}, {"UploadStats", true}}), true, "",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.Uuid, kUuid);
             EXPECT_EQ(p.Version, 1700000000u);
             EXPECT_TRUE(p.UploadStats);
             ASSERT_EQ(p.Identifiers.size(), 1u);
             EXPECT_EQ(p.Identifiers[0]->MatchConditions.size(), 1u);
             EXPECT_FALSE(p.HasAllowedEndpoints);
             EXPECT_EQ(p.Description, "");
         }},
        {"version 0 accepted", profileObject({{"DeviceProfileVersion", 0}}), true, "",
         [](const DeviceProfile& p) { EXPECT_EQ(p.Version, 0u); }},
        {"negative version kept as unsigned 32 bits", profileObject({{"DeviceProfileVersion", -1}}),
         true, "", [](const DeviceProfile& p) { EXPECT_EQ(p.Version, 4294967295u); }},
        {"version 3.5 refused", profileObject({{"DeviceProfileVersion", 3.5}}), false,
         "DeviceProfile:DeviceProfileVersion is not a number, ignoring this Object",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.Uuid, kUuid);
             EXPECT_TRUE(p.Identifiers.empty());
         }},
        {"version missing", json{{"DeviceProfileUuid", kUuid}, {"Identifiers", json::array()}},
         false, "No DeviceProfileVersion value set, ignoring this Object",
         [](const DeviceProfile& p) { EXPECT_TRUE(p.Identifiers.empty()); }},
        {"UUID missing", json{{"DeviceProfileVersion", 1}}, false,
         "No DeviceProfileUuid set, ignoring this Object",
         [](const DeviceProfile& p) { EXPECT_EQ(p.Uuid, ""); }},
        {"UUID not a string", profileObject({{"DeviceProfileUuid", 17}}), false,
         "DeviceProfileUuid is not a string, ignoring this Object",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.Uuid, "");
             EXPECT_TRUE(p.Identifiers.empty());
         }},
        {"not an object at all", json("just text"), false,
         "No DeviceProfileUuid set, ignoring this Object",
         [](const DeviceProfile& p) { EXPECT_EQ(p.Uuid, ""); }},
        {"UploadStats yes is false", profileObject({{"UploadStats", "yes"}}), true, "",
         [](const DeviceProfile& p) { EXPECT_FALSE(p.UploadStats); }},
        {"description AcmeCam2", profileObject({{"Manufacturer", "Acme"}, {"Model", "Cam2"}}), true,
         "", [](const DeviceProfile& p) { EXPECT_EQ(p.Description, "AcmeCam2"); }},
        {"model alone, manufacturer not a string",
         profileObject({{"Manufacturer", 5}, {"Model", "Cam2"}}), true, "",
         [](const DeviceProfile& p) { EXPECT_EQ(p.Description, "Cam2"); }},
        {"identifiers missing", json{{"DeviceProfileUuid", kUuid}, {"DeviceProfileVersion", 1}},
         false,
         std::string("DeviceProfile:No Identifiers for profile ") + kUuid +
             " so all devices would match this profile, ignoring this Profile",
         [](const DeviceProfile& p) { EXPECT_TRUE(p.Identifiers.empty()); }},
        {"identifiers not an array", profileObject({{"Identifiers", {{"a", 1}}}}), false,
         std::string("DeviceProfile:Identifiers is not an array so ignoring this profile ") + kUuid,
         [](const DeviceProfile& p) { EXPECT_TRUE(p.Identifiers.empty()); }},
        {"identifiers without conditions, as a string or a number",
         profileObject(
             {{"Identifiers", json::array({{{"IdentifyConfidenceLevel", "high"}}, "camera", 42})}}),
         true, "Identifier has no MustMatch and no MustContain restrictions",
         [](const DeviceProfile& p) {
             ASSERT_EQ(p.Identifiers.size(), 3u);
             const int levels[] = {9, 3, 3};
             for (size_t i = 0; i < 3; ++i) {
                 EXPECT_EQ(p.Identifiers[i]->IdentifyConfidenceLevel, levels[i]);
                 EXPECT_TRUE(p.Identifiers[i]->MatchConditions.empty());
                 EXPECT_TRUE(p.Identifiers[i]->ContainConditions.empty());
             }
         }},
        {"endpoints of three kinds",
         profileObject({{"AllowedEndpoints", json::array({"203.0.113.10", "2001:db8::10",
                                                          "Cloud.Example.com", "203.0.113.10"})}}),
         true, "",
         [](const DeviceProfile& p) {
             EXPECT_TRUE(p.HasAllowedEndpoints);
             EXPECT_EQ(p.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("203.0.113.10")});
             EXPECT_EQ(p.AllowedIpv6Addresses, std::set<Ipv6>{Ipv6("2001:db8::10")});
             EXPECT_EQ(p.AllowedFqdns, std::set<std::string>{"Cloud.Example.com"});
         }},
        {"empty endpoints array", profileObject({{"AllowedEndpoints", json::array()}}), true, "",
         [](const DeviceProfile& p) { EXPECT_FALSE(p.HasAllowedEndpoints); }},
        {"endpoints not an array", profileObject({{"AllowedEndpoints", "203.0.113.10"}}), false,
         std::string("DeviceProfile:AllowedEndpoints is not an array so ignoring this profile ") +
             kUuid,
         [](const DeviceProfile& p) {
             EXPECT_FALSE(p.HasAllowedEndpoints);
             EXPECT_EQ(p.Identifiers.size(), 1u);  // read before the failing step
         }},
        {"an endpoint that is not a string is skipped",
         profileObject({{"AllowedEndpoints", json::array({7, "203.0.113.10"})}}), true,
         "DeviceProfile: AllowedEndpoints element is not a string, ignoring it",
         [](const DeviceProfile& p) {
             EXPECT_TRUE(p.HasAllowedEndpoints);
             EXPECT_EQ(p.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("203.0.113.10")});
         }},
        {"only endpoints that are not strings",
         profileObject({{"AllowedEndpoints", json::array({nullptr, {{"a", "b"}}})}}), true, "",
         [](const DeviceProfile& p) {
             EXPECT_FALSE(p.HasAllowedEndpoints);
             EXPECT_TRUE(p.AllowedFqdns.empty());
         }},
        {"a MustMatch value that is not a string is skipped",
         profileObject({{"Identifiers",
                         json::array({{{"MustMatch", {{"DhcpVendor", 1}, {"MdnsOs", "x"}}}}})}}),
         true, "MustMatch condition DhcpVendor is not a string, ignoring it",
         [](const DeviceProfile& p) {
             ASSERT_EQ(p.Identifiers.size(), 1u);
             ASSERT_EQ(p.Identifiers[0]->MatchConditions.size(), 1u);
             EXPECT_EQ(p.Identifiers[0]->MatchConditions[0]->Key, "MdnsOs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        const DeviceProfile profile(c.object, false);
        const std::string logged = capture.text();
        EXPECT_EQ(profile.Valid, c.valid);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        c.check(profile);
    }
}

TEST_F(DeviceProfileTest, FromJsonOfAnotherUuidChangesNothing) {
    DeviceProfile profile(profileObject({{"DeviceProfileVersion", 5}}), false);
    ASSERT_TRUE(profile.Valid);
    json other = profileObject({{"DeviceProfileVersion", 9}, {"Manufacturer", "Other"}});
    other["DeviceProfileUuid"] = "another-uuid";
    LogCapture capture;
    EXPECT_FALSE(profile.from_json(other));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(profile.Version, 5u);
    EXPECT_EQ(profile.Description, "");
}

TEST_F(DeviceProfileTest, DeletionIsAlwaysLoggedConstructionOnlyWithDebug) {
    struct Case {
        std::string name;
        bool debug;
    };
    for (const Case& c : std::vector<Case>{{"quiet", false}, {"debug", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::optional<DeviceProfile> profile(std::in_place, profileObject(), c.debug);
        EXPECT_EQ(profile->Debug, c.debug);
        profile.reset();
        const std::string logged = capture.text();
        EXPECT_EQ(logged.find("DeviceProfile: constructing instance") != std::string::npos,
                  c.debug);
        EXPECT_NE(logged.find("DeviceProfile: Deleting instance"), std::string::npos);
    }
}

TEST_F(DeviceProfileTest, AddDestinationFillsTheAllowedSetsWithoutDuplicates) {
    DeviceProfile profile(profileObject(), false);
    profile.addDestination(std::string("Cloud.Example.com"));
    profile.addDestination(std::string("Cloud.Example.com"));
    profile.addDestination(std::string("cloud.example.com"));
    profile.addDestination(Ipv4("198.51.100.20"), 604800);
    profile.addDestination(Ipv4("198.51.100.20"), 3600);
    profile.addDestination(Ipv6("2001:db8::20"), 604800);

    // FQDNs are kept as given: letter case is not folded here.
    EXPECT_EQ(profile.AllowedFqdns,
              (std::set<std::string>{"Cloud.Example.com", "cloud.example.com"}));
    EXPECT_EQ(profile.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("198.51.100.20")});
    EXPECT_EQ(profile.AllowedIpv6Addresses, std::set<Ipv6>{Ipv6("2001:db8::20")});
    // Adding destinations is not reading them from the profiles file.
    EXPECT_FALSE(profile.HasAllowedEndpoints);
}

/// A profile's kernel sets, made inside a network namespace of the test's own.
class DeviceProfileIpsetTest : public vornel::test::LoggingTest {
protected:
    /// What "ipset list" shows of a set: its header and members; "" when it does not exist.
    std::string members(const std::string& set) const {
        return ns.output("ipset list " + set + " 2>/dev/null");
    }
    std::string setNames() const { return ns.output("ipset list -n"); }

    NetworkNamespace ns;
    EnterNamespace inside{ns};
};

TEST_F(DeviceProfileIpsetTest, AddressSetsAreFilledAlthoughTheKernelRefusesTheMacSet) {
    DeviceProfile profile(
        profileObject({{"AllowedEndpoints",
                        json::array({"203.0.113.10", "2001:db8::10", "cloud.example.com"})}}),
        false);
    profile.Hosts.insert("02:00:00:00:00:10");
    ASSERT_TRUE(profile.takesPart());

    LogCapture capture;
    profile.createorupdateIpsets(false);
    profile.createorupdateIpsets(false);
    const std::string logged = capture.text();

    const std::string names = setNames();
    const std::string notice = std::string("DeviceProfile: Kernel has no hash:mac ipset type, ") +
                               "hosts of profile " + kUuid + " are matched by per-host rules";
    const size_t first = logged.find(notice);
    if (profile.MacIpsetUnsupported) {  // so on kernels without the type, like the test machine
        ASSERT_NE(first, std::string::npos) << logged;
        EXPECT_EQ(logged.find(notice, first + 1), std::string::npos) << "logged twice";
        EXPECT_EQ(names.find(kMacSet), std::string::npos) << names;
    } else {
        EXPECT_EQ(first, std::string::npos) << logged;
        EXPECT_NE(members(kMacSet).find("02:00:00:00:00:10 timeout "), std::string::npos);
    }
    EXPECT_NE(members(kIpv4Set).find("203.0.113.10 timeout "), std::string::npos) << names;
    EXPECT_NE(members(kIpv6Set).find("2001:db8::10 timeout "), std::string::npos) << names;
    EXPECT_EQ(profile.Ipv4Ipset.Name, kIpv4Set);
    EXPECT_EQ(profile.Ipv6Ipset.Name, kIpv6Set);
}

TEST_F(DeviceProfileIpsetTest, SetsOnlyForATakingPartProfileUnlessForced) {
    struct Case {
        std::string name;
        json endpoints;
        bool withHost;
        bool force;
        bool setsMade;
    };
    const std::vector<Case> cases = {
        {"endpoints and a host", json::array({"203.0.113.10"}), true, false, true},
        {"no host", json::array({"203.0.113.10"}), false, false, false},
        {"no endpoints", json::array(), true, false, false},
        {"no host, forced", json::array({"203.0.113.10"}), false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns.run("ipset destroy 2>/dev/null");
        DeviceProfile profile(profileObject({{"AllowedEndpoints", c.endpoints}}), false);
        if (c.withHost) {
            profile.Hosts.insert("02:00:00:00:00:10");
        }
        profile.createorupdateIpsets(c.force);
        const std::string names = setNames();
        EXPECT_EQ(names.find(kIpv4Set) != std::string::npos, c.setsMade) << names;
        EXPECT_EQ(names.find(kIpv6Set) != std::string::npos, c.setsMade) << names;
        // The MAC set is asked for with the others (and refused where the kernel lacks it).
        EXPECT_EQ(names.find(kMacSet) != std::string::npos || profile.MacIpsetUnsupported,
                  c.setsMade);
    }
}

TEST_F(DeviceProfileIpsetTest, LearntAddressesReachTheKernelOnlyWhileTheProfileTakesPart) {
    DeviceProfile profile(profileObject({{"AllowedEndpoints", json::array({"203.0.113.10"})}}),
                          false);
    profile.createorupdateIpsets(true);  // the sets exist, but the profile has no hosts yet
    profile.addDestination(Ipv4("198.51.100.7"), 600);
    profile.addDestination(Ipv6("2001:db8::7"), 600);
    EXPECT_EQ(members(kIpv4Set).find("198.51.100.7"), std::string::npos);
    EXPECT_EQ(members(kIpv6Set).find("2001:db8::7"), std::string::npos);

    profile.Hosts.insert("02:00:00:00:00:10");
    profile.addDestination(Ipv4("198.51.100.8"), 600);
    profile.addDestination(Ipv6("2001:db8::8"), 600);
    EXPECT_NE(members(kIpv4Set).find("198.51.100.8 timeout "), std::string::npos);
    EXPECT_NE(members(kIpv6Set).find("2001:db8::8 timeout "), std::string::npos);
    // Both kinds are collected in the allowed sets either way.
    EXPECT_EQ(profile.AllowedIpv4Addresses,
              (std::set<Ipv4>{Ipv4("198.51.100.7"), Ipv4("198.51.100.8"), Ipv4("203.0.113.10")}));
    EXPECT_EQ(profile.AllowedIpv6Addresses,
              (std::set<Ipv6>{Ipv6("2001:db8::7"), Ipv6("2001:db8::8")}));
}

TEST_F(DeviceProfileIpsetTest, LearntAddressesBeyondTheCapLeaveTheProfileAndTheSetOldestFirst) {
    DeviceProfile profile(
        profileObject({{"AllowedEndpoints", json::array({"203.0.113.10", "cloud.example.com"})}}),
        false);
    profile.Hosts.insert("02:00:00:00:00:10");
    profile.MaxLearntAddresses = 16;  // a batch of one
    profile.createorupdateIpsets(false);
    DropCounters::reset();
    for (unsigned n = 1; n <= 16; ++n) {
        Clock::pin(1800000000 + n);
        profile.addDestination(Ipv4("198.51.100." + std::to_string(n)), 3600);
    }
    // An answer for the fixed endpoint renews it in the kernel but does not make it learnt, and
    // an address learnt again becomes the youngest.
    Clock::pin(1800000100);
    profile.addDestination(Ipv4("203.0.113.10"), 3600);
    profile.addDestination(Ipv4("198.51.100.1"), 3600);
    EXPECT_EQ(profile.LearntIpv4Addresses.size(), 16u);
    EXPECT_EQ(DropCounters::get("profile.learnt-addresses-evicted"), 0u);

    Clock::pin(1800000101);
    profile.addDestination(Ipv4("198.51.100.17"), 3600);
    Clock::pin(0);
    EXPECT_EQ(DropCounters::get("profile.learnt-addresses-evicted"), 1u);
    EXPECT_EQ(profile.LearntIpv4Addresses.size(), 16u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(Ipv4("198.51.100.2")), 0u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(Ipv4("198.51.100.1")), 1u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(Ipv4("203.0.113.10")), 1u);
    const std::string set = members(kIpv4Set);
    EXPECT_EQ(set.find("198.51.100.2 "), std::string::npos) << set;
    EXPECT_NE(set.find("198.51.100.17 "), std::string::npos) << set;
    EXPECT_NE(set.find("198.51.100.1 "), std::string::npos) << set;
    EXPECT_NE(set.find("203.0.113.10 "), std::string::npos) << set;
}

TEST_F(DeviceProfileIpsetTest, ALearntAddressLivesAsLongAsItsRecordAndARefreshNeverRearmsIt) {
    DeviceProfile profile(
        profileObject({{"AllowedEndpoints", json::array({"203.0.113.10", "cloud.example.com"})}}),
        false);
    profile.Hosts.insert("02:00:00:00:00:10");
    profile.createorupdateIpsets(false);
    Clock::pin(1800000000);
    profile.addDestination(Ipv4("198.51.100.5"), 3600);
    // The refresh arms the fixed endpoint for long and leaves the learnt one at its record's
    // remaining lifetime.
    profile.createorupdateIpsets(false);
    const auto timeoutOf = [&](const std::string& element) -> long {
        const std::string set = members(kIpv4Set);
        const size_t at = set.find(element + " timeout ");
        return at == std::string::npos ? -1 : std::stol(set.substr(at + element.size() + 9));
    };
    EXPECT_GT(timeoutOf("198.51.100.5"), 3500);
    EXPECT_LE(timeoutOf("198.51.100.5"), 3600);
    EXPECT_GT(timeoutOf("203.0.113.10"), 1000000);

    // Its record lapses: it leaves the profile; the fixed endpoint stays.
    Clock::pin(1800000000 + 3601);
    EXPECT_EQ(profile.forgetLapsedAddresses(), 0u);  // expiry + 1 is not before now yet
    Clock::pin(1800000000 + 3602);
    EXPECT_EQ(profile.forgetLapsedAddresses(), 1u);
    Clock::pin(0);
    EXPECT_EQ(profile.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("203.0.113.10")});
    EXPECT_TRUE(profile.LearntIpv4Addresses.empty());
}

}  // namespace
