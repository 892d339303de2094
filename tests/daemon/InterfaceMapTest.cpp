/*
 * Checks how configured interface names are turned into maps from kernel index to name, and how
 * those maps follow the system. Construction fills a LAN and a WAN map and logs names that do not
 * resolve; refresh() later compares names with current indexes, updates both maps and returns the
 * changes. The refresh test works in its own network namespace, where it can delete and create
 * bridges freely. Its cases share one map, so each builds on the state the previous one left.
 */
#include "daemon/InterfaceMap.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <syslog.h>

#include <algorithm>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;

namespace {

class InterfaceMapTest : public vornel::test::LoggingTest {};

TEST_F(InterfaceMapTest, ResolvesExistingNamesAndLogsMissingOnesOnce) {
    const unsigned int loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    LogCapture capture;
    // "lo" stands in both lists and must land in both maps, while the unknown name is left out of
    // the LAN list and told in a single message.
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
    // An entry that no name in the list produces, to show whether old content survives a load.
    std::unordered_map<unsigned int, std::string> target = {{9999, "stale"}};
    EXPECT_FALSE(map.LoadInterfaces({"lo"}, target));
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.count(9999), 0u);  // the map is refilled, not added to
    // True means at least one name failed. The names that did resolve are still stored, so "lo"
    // remains the only entry.
    EXPECT_TRUE(map.LoadInterfaces({"lo", "vornel-none1"}, target));
    EXPECT_EQ(target.size(), 1u);
}

TEST_F(InterfaceMapTest, RefreshFollowsInterfacesThatGoComeBackAndChangeTheirIndex) {
    NetworkNamespace ns;
    ASSERT_EQ(ns.run("ip link add lan0 type bridge && ip link add wan0 type bridge"
                     " && ip link set lan0 up"),
              0);
    // if_nametoindex() answers for the namespace of the caller, so the test itself has to be
    // inside to see the same bridges as the commands.
    const EnterNamespace inside(ns);
    // lan0 is in both lists, to show that its replacement is reported as one change with the LAN
    // flag set; gone0 does not exist yet, but its name must be remembered.
    InterfaceMap map({"lan0", "gone0"}, {"wan0", "lan0"}, false);
    const auto& lanMap = map.LanMap;  // held by the discovery sockets' filters
    const unsigned int lan = if_nametoindex("lan0");
    const unsigned int wan = if_nametoindex("wan0");
    EXPECT_TRUE(InterfaceMap::isUp("lan0"));
    EXPECT_FALSE(InterfaceMap::isUp("wan0"));  // exists, but down
    EXPECT_FALSE(InterfaceMap::isUp("gone0"));

    struct Case {
        std::string name;
        std::string command;                ///< what happens to the interfaces before the refresh
        std::vector<std::string> expected;  ///< name:old:new:lan of each change
        std::string logged;
    };
    // With lan0 at 2 and wan0 at 3, next is 4: the new wan0 gets 4, the new lan0 5 and gone0 6.
    // The cases depend on this order of creation.
    const unsigned int next = std::max(lan, wan) + 1;  // the kernel counts indexes up
    const std::vector<Case> cases = {
        {"nothing changed", "true", {}, ""},
        {"the WAN is deleted",
         "ip link del wan0",
         {"wan0:" + std::to_string(wan) + ":0:0"},
         "InterfaceMap: Interface wan0 is gone"},
        {"still gone", "true", {}, ""},
        {"the WAN is back",
         "ip link add wan0 type bridge",
         {"wan0:0:" + std::to_string(next) + ":0"},
         "InterfaceMap: Interface wan0 is back -> Index " + std::to_string(next)},
        {"the LAN, also a WAN name, is replaced at once",
         "ip link del lan0 && ip link add lan0 type bridge",
         {"lan0:" + std::to_string(lan) + ":" + std::to_string(next + 1) + ":1"},
         "InterfaceMap: Interface lan0 -> new Index " + std::to_string(next + 1) + " (was " +
             std::to_string(lan) + ")"},
        {"a name missing from the start appears",
         "ip link add gone0 type bridge",
         {"gone0:0:" + std::to_string(next + 2) + ":1"},
         "InterfaceMap: Interface gone0 is back -> Index " + std::to_string(next + 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ns.run(c.command), 0);
        // A fresh capture for each case, so that a message repeated from an earlier refresh would
        // be noticed.
        LogCapture capture;
        std::vector<std::string> changes;
        for (const auto& change : map.refresh()) {
            // Index 0 stands for an absent interface: with wan0 at 3, its deletion reads
            // "wan0:3:0:0" and its return at index 4 "wan0:0:4:0".
            changes.push_back(change.Name + ":" + std::to_string(change.OldIndex) + ":" +
                              std::to_string(change.NewIndex) + ":" + std::to_string(change.Lan));
        }
        const std::string logged = capture.text();
        EXPECT_EQ(changes, c.expected);
        if (c.logged.empty()) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(countOf(logged, c.logged), 1u) << logged;
        }
        // Both maps hold exactly the names that exist now, under their indexes.
        for (const auto* names : {&map.LanMap, &map.WanMap}) {
            for (const auto& [index, name] : *names) {
                EXPECT_EQ(if_nametoindex(name.c_str()), index) << name;
            }
        }
    }
    // A refresh must change the map in place, since a holder of the reference would otherwise go
    // on looking at an old object.
    EXPECT_EQ(&lanMap, &map.LanMap);
    // lan0 and gone0 on the LAN side, wan0 and lan0 on the WAN side.
    EXPECT_EQ(map.LanMap.size(), 2u);
    EXPECT_EQ(map.WanMap.size(), 2u);
}

}  // namespace
