/*
 * Checks how HostCache::loadDeviceProfiles turns a JSON file into DeviceProfileMap, and what a
 * second load does to state that already refers to the old profiles. The tests build JSON with
 * profileObject, write it to a temporary directory and compare the returned count, the UUIDs left
 * in the map and the captured log. A list that parses replaces the whole set, while a file that
 * can't be opened or parsed leaves it as it was. The last two tests need two loads on one cache,
 * since hosts and FQDN entries must first be tied to the objects being replaced.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::LogCapture;
using vornel::test::TempDir;

namespace {

const MacAddress kCamera("02:00:00:00:00:10");
const MacAddress kSpeaker("02:00:00:00:00:20");

/// A profile object of the profiles file; Model tells two elements of one UUID apart.
json profileObject(const std::string& uuid, const std::string& model = "") {
    // nlohmann::json makes an object of a brace list whose elements are all pairs starting with a
    // string; json::array forces a list where the loader is to see one.
    return {{"DeviceProfileUuid", uuid},
            {"DeviceProfileVersion", 1},
            {"Model", model},
            {"Identifiers", json::array({{{"MustMatch", {{"DhcpVendor", "Acme"}}}}})},
            {"AllowedEndpoints", json::array({"cloud.example.com"})}};
}

/// The host cache with no LAN interfaces, and a directory for profiles files.
class ProfileLoadingTest : public vornel::test::PinnedClockTest {
protected:
    // Each call writes the same file name, so the new content takes the place of the last.
    size_t load(const std::string& content) {
        return cache.loadDeviceProfiles(dir.write("DeviceProfiles.json", content));
    }
    // The UUIDs come in the map's order, not the file's: b-spk stands first in the first test's
    // file but second in the expected list.
    std::vector<std::string> loadedUuids() const {
        std::vector<std::string> uuids;
        for (const auto& [uuid, profile] : cache.DeviceProfileMap) {
            uuids.push_back(uuid);
        }
        return uuids;
    }

    TempDir dir;
    // Must stay declared before cache, whose initializer uses it: members are built in declaration
    // order.
    InterfaceMap interfaces{{}, {}, false};
    HostCache cache{interfaces, "", 3600, "", false, false};
};

TEST_F(ProfileLoadingTest, ReadsEveryObjectWithAStringUuidLaterDuplicatesWin) {
    const json file =
        json::array({profileObject("b-spk"), profileObject("a-cam", "first"), 42,
                     json{{"DeviceProfileVersion", 1}}, json{{"DeviceProfileUuid", 7}},
                     profileObject("a-cam", "later")});
    LogCapture capture;
    // Six elements give 2: the number 42, the object without a UUID and the one with UUID 7 are
    // skipped, and the two a-cam objects count once.
    EXPECT_EQ(load(file.dump()), 2u);
    const std::string logged = capture.text();
    EXPECT_EQ(loadedUuids(), (std::vector<std::string>{"a-cam", "b-spk"}));
    EXPECT_EQ(cache.DeviceProfileMap.at("a-cam")->Description, "later");
    EXPECT_TRUE(cache.DeviceProfileMap.at("a-cam")->Valid);
    EXPECT_NE(logged.find("No DeviceProfileUuid set, ignoring this Object"), std::string::npos);
    EXPECT_NE(logged.find("DeviceProfileUuid is not a string, ignoring this Object"),
              std::string::npos);

    // A top-level object is taken by its values.
    EXPECT_EQ(load(json{{"x", profileObject("c-tv")}}.dump()), 1u);
    // The second load replaced the set, so a-cam and b-spk are gone.
    EXPECT_EQ(loadedUuids(), std::vector<std::string>{"c-tv"});
}

TEST_F(ProfileLoadingTest, FileFailuresKeepTheProfilesOnlyAnEmptyListEmptiesThem) {
    struct Case {
        std::string name;
        bool writeFile;
        std::string content;
        size_t count;
        // Tells a failed load from an empty list, as both return 0.
        std::vector<std::string> left;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"file that cannot be opened keeps them",
         false,
         "",
         0,
         {"a-cam", "b-spk"},
         "HostCache: Couldn't open "},
        {"a half-written file keeps them",
         true,
         "[{\"DeviceProfileUuid\": ",
         0,
         {"a-cam", "b-spk"},
         "HostCache: failed to parse Device Profiles json data from "},
        {"a document that is neither array nor object keeps them",
         true,
         "42",
         0,
         {"a-cam", "b-spk"},
         "HostCache: failed to parse Device Profiles json data from "},
        {"an empty array empties them", true, "[]", 0, {}, ""},
        // A truncated file: a profiles file is emptied only by what says so, "[]".
        {"an empty file keeps them",
         true,
         "",
         0,
         {"a-cam", "b-spk"},
         "HostCache: failed to parse Device Profiles json data from "},
        {"a file of blanks keeps them",
         true,
         " \n\t\n",
         0,
         {"a-cam", "b-spk"},
         "HostCache: failed to parse Device Profiles json data from "},
        {"a dropped profile disappears",
         true,
         json::array({profileObject("b-spk")}).dump(),
         1,
         {"b-spk"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores both profiles, because an earlier case may have emptied or shortened the map.
        ASSERT_EQ(load(json::array({profileObject("a-cam"), profileObject("b-spk")}).dump()), 2u);
        // No case writes missing.json, so opening it fails.
        const std::string path = dir.file(c.writeFile ? "next.json" : "missing.json");
        if (c.writeFile) {
            dir.write("next.json", c.content);
        }
        LogCapture capture;
        EXPECT_EQ(cache.loadDeviceProfiles(path), c.count);
        const std::string logged = capture.text();
        EXPECT_EQ(loadedUuids(), c.left);
        // With an empty logged the search text is empty too and is found at position 0, so those
        // rows demand nothing of the log.
        EXPECT_NE(logged.find(c.logged + (c.logged.empty() ? "" : path)), std::string::npos)
            << logged;
    }
}

TEST_F(ProfileLoadingTest, ReloadHandsTheMatchedHostsToTheNewProfiles) {
    const std::string file = json::array({profileObject("a-cam"), profileObject("b-spk")}).dump();
    ASSERT_EQ(load(file), 2u);
    cache.FindOrCreateHostByMac(kCamera, "a-cam", "");
    cache.FindOrCreateHostByMac(kSpeaker, "", "");  // not matched
    // A weak pointer, so that the test itself does not keep the old profile alive.
    const std::weak_ptr<DeviceProfile> former = cache.DeviceProfileMap.at("a-cam");

    ASSERT_EQ(load(file), 2u);
    EXPECT_TRUE(former.expired());  // a fresh object replaced it
    // The file is unchanged, yet the object is new, so the camera's MAC address must have been
    // carried over to it.
    EXPECT_EQ(cache.DeviceProfileMap.at("a-cam")->Hosts, std::set<std::string>{kCamera.str()});
    EXPECT_TRUE(cache.DeviceProfileMap.at("b-spk")->Hosts.empty());
}

TEST_F(ProfileLoadingTest, ReplacedAndDroppedProfilesLeaveTheFqdnMap) {
    ASSERT_EQ(load(json::array({profileObject("a-cam"), profileObject("b-spk")}).dump()), 2u);
    const std::weak_ptr<DeviceProfile> cam = cache.DeviceProfileMap.at("a-cam");
    const std::weak_ptr<DeviceProfile> speaker = cache.DeviceProfileMap.at("b-spk");
    // As the allow-list refresh and the CNAME cache would have entered them.
    cache.FqdnDeviceProfileMap["cloud.example.com"] = {cam.lock(), speaker.lock()};
    // One name is shared by both profiles and one belongs to b-spk alone, which covers entries
    // with several owners and with one.
    cache.FqdnDeviceProfileMap["edge.cdn.example.net"] = {speaker.lock()};

    // a-cam is replaced by a new object, b-spk dropped.
    ASSERT_EQ(load(json::array({profileObject("a-cam")}).dump()), 1u);
    // The a-cam entry goes as well, although its UUID is still loaded, because it pointed to the
    // replaced object; a pointer left here would also keep cam from expiring.
    EXPECT_TRUE(cache.FqdnDeviceProfileMap.empty());
    EXPECT_TRUE(cam.expired());
    EXPECT_TRUE(speaker.expired());
}

}  // namespace
