#include "daemon/InterfaceMap.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <syslog.h>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::LogCapture;

namespace {

class InterfaceMapTest : public vornel::test::LoggingTest {};

TEST_F(InterfaceMapTest, ResolvesExistingNamesAndLogsMissingOnesOnce) {
    const unsigned int loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    LogCapture capture;
    InterfaceMap map({"lo", "vornel-none0"}, {"lo"}, true);
    const std::string logged = capture.text();

    EXPECT_EQ(map.getLanInterfaces(), std::vector<std::string>{"lo"});
    EXPECT_EQ(map.LanMap.at(loopback), "lo");
    EXPECT_EQ(map.WanMap.size(), 1u);
    EXPECT_EQ(map.WanMap.at(loopback), "lo");
    EXPECT_EQ(countOf(logged, "Can't find interface vornel-none0"), 1u) << logged;
    EXPECT_NE(logged.find("Interface: lo -> Index " + std::to_string(loopback)), std::string::npos);
}

TEST_F(InterfaceMapTest, EmptyListGivesNoInterfacesAndNoMessage) {
    LogCapture capture;
    InterfaceMap map({}, {}, false);
    EXPECT_TRUE(map.getLanInterfaces().empty());
    EXPECT_TRUE(map.WanMap.empty());
    EXPECT_EQ(capture.text(), "");
}

TEST_F(InterfaceMapTest, LoadInterfacesReportsWhetherAnyNameFailed) {
    InterfaceMap map({}, {}, false);
    std::unordered_map<unsigned int, std::string> target = {{9999, "stale"}};
    EXPECT_FALSE(map.LoadInterfaces({"lo"}, target));
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.count(9999), 0u);  // the map is refilled, not added to
    EXPECT_TRUE(map.LoadInterfaces({"lo", "vornel-none1"}, target));
    EXPECT_EQ(target.size(), 1u);
}

}  // namespace
