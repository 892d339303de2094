#include "profiles/DeviceProfile.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <optional>

#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

class DeviceProfileTest : public vornel::test::LoggingTest {};

TEST_F(DeviceProfileTest, AddDestinationFillsTheAllowedSetsWithoutDuplicates) {
    DeviceProfile profile("uuid-cam", false);
    EXPECT_EQ(profile.Uuid, "uuid-cam");
    EXPECT_FALSE(profile.HasAllowedEndpoints);

    profile.addDestination(std::string("Cloud.Example.com"));
    profile.addDestination(std::string("Cloud.Example.com"));
    profile.addDestination(std::string("cloud.example.com"));
    profile.addDestination(Tins::IPv4Address("198.51.100.20"), 604800);
    profile.addDestination(Tins::IPv4Address("198.51.100.20"), 3600);
    profile.addDestination(Tins::IPv6Address("2001:db8::20"), 604800);

    // FQDNs are kept as given: letter case is not folded here.
    EXPECT_EQ(profile.AllowedFqdns,
              (std::set<std::string>{"Cloud.Example.com", "cloud.example.com"}));
    EXPECT_EQ(profile.AllowedIpv4Addresses,
              std::set<Tins::IPv4Address>{Tins::IPv4Address("198.51.100.20")});
    EXPECT_EQ(profile.AllowedIpv6Addresses,
              std::set<Tins::IPv6Address>{Tins::IPv6Address("2001:db8::20")});
    // Adding destinations is not reading them from the profiles file.
    EXPECT_FALSE(profile.HasAllowedEndpoints);
}

TEST_F(DeviceProfileTest, DeletionIsAlwaysLoggedConstructionOnlyWithDebug) {
    struct Case {
        std::string name;
        bool debug;
    };
    for (const Case& c : std::vector<Case>{{"quiet", false}, {"debug", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::optional<DeviceProfile> profile(std::in_place, "uuid-cam", c.debug);
        EXPECT_EQ(profile->Debug, c.debug);
        profile.reset();
        const std::string logged = capture.text();
        EXPECT_EQ(logged.find("DeviceProfile: constructing instance") != std::string::npos,
                  c.debug);
        EXPECT_NE(logged.find("DeviceProfile: Deleting instance"), std::string::npos);
    }
}

}  // namespace
