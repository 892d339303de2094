/*
 * Tests a device profile from its JSON text to the kernel: how the object is read or refused, how
 * addresses are learnt, evicted and forgotten, and which time-outs end up in ipset sets. The first
 * tests build their input with one helper, construct a profile and look at its public fields and
 * at the captured log. The address tests pin the clock, so that every expiry is an exact number,
 * and reset the drop counters before counting evictions. The last test leaves the clock alone and
 * hands a profile to the real ipset backend, then reads the sets back with the ipset tool.
 */
#include "profiles/DeviceProfile.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "profiles/IpsetEnforcer.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;

namespace {

using Ipv4 = Tins::IPv4Address;
using Ipv6 = Tins::IPv6Address;

// The set names below carry this UUID without its first group and without hyphens:
// 1c2b-4d3e-8f90-a1b2c3d4e5f6 becomes 24 hex digits. With the seven-character prefix that makes 31
// characters, the longest name ipset takes.
constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
constexpr const char* kMacSet = "Vorsrc-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv6Set = "Vords6-1c2b4d3e8f90a1b2c3d4e5f6";

/// A complete profile object; extra keys replace or add to the defaults.
json profileObject(const json& extra = json::object()) {
    // Without extra keys the object is valid and has no AllowedEndpoints, so a test that wants
    // endpoints has to pass them.
    json object = {{"DeviceProfileUuid", kUuid},
                   {"DeviceProfileVersion", 1},
                   {"Identifiers", json::array({{{"MustMatch", {{"DhcpVendor", "Acme"}}}}})}};
    for (const auto& [key, value] : extra.items()) {
        // A key is replaced as a whole, not merged: passing Identifiers drops the default
        // DhcpVendor condition. Keys can't be removed this way, so the cases for a missing key
        // write out their JSON themselves.
        object[key] = value;
    }
    return object;
}

class DeviceProfileTest : public vornel::test::LoggingTest {};

// One table covers accepted and refused objects. Reading goes UUID, version, identifiers,
// endpoints and stops at the first step that fails, so a refused profile still holds what was read
// before that step.
TEST_F(DeviceProfileTest, ReadsAProfileObject) {
    struct Case {
        std::string name;
        json object;
        bool valid;
        std::string logged;  // must appear in the log ("" for nothing in particular)
        // Runs for refused profiles too, to pin down which fields were filled before the refusal.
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
             // The UUID was stored before the version was found to be 3.5; the identifiers come
             // after the version and were never reached.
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
             // A UUID of the wrong type is not converted to "17": the field stays empty and
             // nothing after it is read.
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
             // None of the three entries is dropped: the object without conditions, the string and
             // the number each become an identifier with no conditions. "high" reads as level 9,
             // and entries that give no level get 3.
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
             // Each string goes to the set for its kind. The address listed twice is held once,
             // and the name keeps its capitals.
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
             // The number 7 is passed over without refusing the profile, and the address after it
             // still counts.
             EXPECT_TRUE(p.HasAllowedEndpoints);
             EXPECT_EQ(p.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("203.0.113.10")});
         }},
        {"only endpoints that are not strings",
         profileObject({{"AllowedEndpoints", json::array({nullptr, {{"a", "b"}}})}}), true, "",
         [](const DeviceProfile& p) {
             // The flag follows the endpoints accepted, not the presence of the key: null and an
             // object are both skipped, so the profile counts as having none.
             EXPECT_FALSE(p.HasAllowedEndpoints);
             EXPECT_TRUE(p.AllowedFqdns.empty());
         }},
        {"a MustMatch value that is not a string is skipped",
         profileObject({{"Identifiers",
                         json::array({{{"MustMatch", {{"DhcpVendor", 1}, {"MdnsOs", "x"}}}}})}}),
         true, "MustMatch condition DhcpVendor is not a string, ignoring it",
         [](const DeviceProfile& p) {
             // Only the bad DhcpVendor condition is left out; its identifier stays, with the
             // MdnsOs condition alone.
             ASSERT_EQ(p.Identifiers.size(), 1u);
             ASSERT_EQ(p.Identifiers[0]->MatchConditions.size(), 1u);
             EXPECT_EQ(p.Identifiers[0]->MatchConditions[0]->Key, "MdnsOs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the profile is constructed, since the messages looked for are written
        // by the constructor.
        LogCapture capture;
        const DeviceProfile profile(c.object, false);
        const std::string logged = capture.text();
        EXPECT_EQ(profile.Valid, c.valid);
        // An empty expected text is found at position 0 of any log, so those cases pass this check
        // whatever was logged.
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        // A failed ASSERT inside a check returns from that lambda only, so the remaining cases
        // still run.
        c.check(profile);
    }
}

// An object for another UUID is turned down before any field is copied: version 5 stays although
// the object says 9, the manufacturer doesn't reach the description, and nothing is logged.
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
        // Built in place inside the optional, so reset() below is the one destruction, and it
        // happens while the log is still being captured.
        std::optional<DeviceProfile> profile(std::in_place, profileObject(), c.debug);
        EXPECT_EQ(profile->Debug, c.debug);
        profile.reset();
        const std::string logged = capture.text();
        // Comparing the search result with the flag checks both ways: the line has to be there
        // with debug and has to be absent without it.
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
    // The same address with another second argument adds no second element; the allowed set holds
    // addresses only.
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

TEST_F(DeviceProfileTest, LearntAddressesBeyondTheCapGoOldestFirstAndLiveAsLongAsTheirRecords) {
    DeviceProfile profile(
        profileObject({{"AllowedEndpoints", json::array({"203.0.113.10", "cloud.example.com"})}}),
        false);
    profile.MaxLearntAddresses = 16;  // a batch of one
    DropCounters::reset();
    for (unsigned n = 1; n <= 16; ++n) {
        // A second more for each address gives each its own expiry, address n at 1800003600 + n,
        // so which one goes first is never a tie.
        Clock::pin(1800000000 + n);
        EXPECT_TRUE(profile.learn(Ipv4("198.51.100." + std::to_string(n)), 3600).empty());
    }
    // An answer for the fixed endpoint does not make it learnt, and an address learnt again
    // lives as long as its latest record.
    Clock::pin(1800000100);
    EXPECT_TRUE(profile.learn(Ipv4("203.0.113.10"), 3600).empty());
    // Moves the expiry of address 1 from 1800003601 to 1800003700. Address 2, at 1800003602, is
    // now the first to expire and so the one evicted below.
    EXPECT_TRUE(profile.learn(Ipv4("198.51.100.1"), 3600).empty());
    EXPECT_EQ(profile.LearntIpv4Addresses.size(), 16u);
    EXPECT_EQ(profile.LearntIpv4Addresses.at(Ipv4("198.51.100.1")), 1800000100 + 3600);

    // The seventeenth evicts the one that expires first, which the caller takes out of the
    // kernel set.
    EXPECT_EQ(profile.learn(Ipv4("198.51.100.17"), 3600), std::vector<Ipv4>{Ipv4("198.51.100.2")});
    EXPECT_EQ(DropCounters::get("profile.learnt-addresses-evicted"), 1u);
    // Eviction takes the address out of the allowed set as well as the learnt map; the fixed
    // endpoint is not a candidate.
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(Ipv4("198.51.100.2")), 0u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(Ipv4("203.0.113.10")), 1u);

    // Once their records lapse (expiry + 1 before now) the learnt addresses leave; the fixed
    // endpoint stays. The earliest expires at 1800003603.
    Clock::pin(1800003604);
    // Expiry 1800003603 plus 1 equals the pinned time and is not before it, so nothing lapses yet.
    EXPECT_EQ(profile.forgetLapsedAddresses(), 0u);
    Clock::pin(1800000100 + 3602);
    // Addresses 1 and 17 expire last, at 1800003700; at 1800003702 they are past the extra second
    // too, so all 16 go at once.
    EXPECT_EQ(profile.forgetLapsedAddresses(), 16u);
    Clock::pin(0);
    EXPECT_EQ(profile.AllowedIpv4Addresses, std::set<Ipv4>{Ipv4("203.0.113.10")});
    EXPECT_TRUE(profile.LearntIpv4Addresses.empty());
}

// Eviction has to follow the expiries as they stand now, not the order of learning, after entries
// were renewed, pruned or written into the map without learn().
TEST_F(DeviceProfileTest, AFullFamilyEvictsWhatExpiresFirstAfterRenewalsPrunesAndDirectFiling) {
    DeviceProfile profile(profileObject({{"AllowedEndpoints", json::array({"cloud.example.com"})}}),
                          false);
    profile.MaxLearntAddresses = 16;  // a batch of one
    DropCounters::reset();
    const auto address = [](unsigned n) { return Ipv4("198.51.100." + std::to_string(n)); };
    Clock::pin(1800000000);
    // Address n expires at 1800000000 + 100 n.
    for (unsigned n = 1; n <= 16; ++n) {
        EXPECT_TRUE(profile.learn(address(n), 100 * n).empty());
    }
    // The prune takes the first four; three more and one filed into the map directly (as a
    // restart does), which expires before all others, fill the family again.
    Clock::pin(1800000000 + 100 * 4 + 2);
    // Address 4 expires at +400, and 401 is before 402, so 1 to 4 leave. That makes 12 held; 17 to
    // 19 and the one filed directly bring it back to 16.
    EXPECT_EQ(profile.forgetLapsedAddresses(), 4u);
    for (unsigned n = 17; n <= 19; ++n) {
        EXPECT_TRUE(profile.learn(address(n), 10000).empty());
    }
    profile.AllowedIpv4Addresses.insert(address(21));
    // A learnt address is held in both containers, so filing it by hand means filling both. Its
    // expiry, +450, lies after the pinned +402 but before the +500 of address 5.
    profile.LearntIpv4Addresses[address(21)] = 1800000000 + 450;
    // The fifth is renewed and lives longest.
    EXPECT_TRUE(profile.learn(address(5), 20000).empty());
    // Address 21 at +450 goes first although learn() never saw it. Address 5 now expires at
    // +20402, so the next two evictions take 6 (+600) and 7 (+700).
    EXPECT_EQ(profile.learn(address(22), 10000), std::vector<Ipv4>{address(21)});
    EXPECT_EQ(profile.learn(address(23), 10000), std::vector<Ipv4>{address(6)});
    EXPECT_EQ(profile.learn(address(24), 10000), std::vector<Ipv4>{address(7)});
    EXPECT_EQ(DropCounters::get("profile.learnt-addresses-evicted"), 3u);
    EXPECT_EQ(profile.LearntIpv4Addresses.size(), 16u);
    EXPECT_EQ(profile.LearntIpv4Addresses.count(address(5)), 1u);
    // The prune still finds what lapsed, in the order of expiry.
    Clock::pin(1800000000 + 100 * 9 + 2);
    // At +902 addresses 8 (+800) and 9 (+900) have lapsed, while 10 (+1000) has not.
    EXPECT_EQ(profile.forgetLapsedAddresses(), 2u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(address(9)), 0u);
    EXPECT_EQ(profile.AllowedIpv4Addresses.count(address(10)), 1u);
    Clock::pin(0);
    DropCounters::reset();
}

/// The ipset backend inside a network namespace of the test's own.
class DeviceProfileIpsetTest : public vornel::test::LoggingTest {
protected:
    // For a set that doesn't exist ipset writes only to stderr, which is discarded, so timeoutOf()
    // finds no element and gives -1.
    std::string members(const std::string& set) const {
        return ns.output("ipset list " + set + " 2>/dev/null");
    }
    /// The time-out the kernel shows for the element, -1 when it is not in the set.
    long timeoutOf(const std::string& set, const std::string& element) const {
        const std::string list = members(set);
        const size_t at = list.find(element + " timeout ");
        // The 9 is the length of " timeout ", so the number starts right behind it; std::stol
        // stops at the first character that is not a digit.
        return at == std::string::npos ? -1 : std::stol(list.substr(at + element.size() + 9));
    }

    // Has to be declared before the member below, which is constructed from it and, members being
    // destroyed in reverse order, is gone before the namespace is.
    NetworkNamespace ns;
    EnterNamespace inside{ns};
};

TEST_F(DeviceProfileIpsetTest, ARefreshArmsTheFixedEndpointsForLongAndNeverRearmsALearntAddress) {
    DeviceProfile profile(
        profileObject({{"AllowedEndpoints", json::array({"203.0.113.10", "cloud.example.com"})}}),
        false);
    profile.Hosts.insert("02:00:00:00:00:10");
    // Puts the address into the profile's allowed set beside the fixed endpoint, so preparing the
    // profile has to tell the two apart to give them different time-outs.
    profile.learn(Ipv4("198.51.100.5"), 3600);
    IpsetEnforcer kernel("", false);
    ASSERT_TRUE(kernel.prepareProfile(profile));
    // The learnt address gets its time-out here, from the record's 3600 seconds, and not from
    // preparing the profile.
    kernel.allow(profile, Ipv4("198.51.100.5"), 3600);
    kernel.flush();
    // A later refresh prepares the profile again: the learnt address keeps its record's time.
    ASSERT_TRUE(kernel.prepareProfile(profile));
    kernel.flush();
    // The kernel counts down in real time, so the test leaves 100 seconds of slack below 3600. The
    // upper bound shows that the second prepare didn't give the learnt address the long time-out.
    EXPECT_GT(timeoutOf(kIpv4Set, "198.51.100.5"), 3500);
    EXPECT_LE(timeoutOf(kIpv4Set, "198.51.100.5"), 3600);
    // More than 1000000 seconds is over 11 days, far beyond the record's hour, so the two kinds of
    // time-out can't be mistaken for each other.
    EXPECT_GT(timeoutOf(kIpv4Set, "203.0.113.10"), 1000000);
}

}  // namespace
