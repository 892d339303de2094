#include "sources/NeighbourTable.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/DropCounters.h"
#include "tests/support/IpAddressText.h"
#include "tests/support/TestSupport.h"

using vornel::test::addressOf;
using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;

namespace {

/// The MAC text the table gives for an address; "" for none.
std::string macOf(NeighbourTable& table, const std::string& address) {
    const MacAddress mac = table.lookup(addressOf(address));
    return mac.isValid() ? mac.str() : "";
}

/// Writes at Out a neighbour message of Type for Address on the interface IfIndex in State, with
/// the MAC address 02:00:00:00:00:<Mac> (none when Mac is 0); its length.
size_t putNeighbour(uint8_t* Out, uint16_t Type, const std::string& Address, int IfIndex,
                    uint16_t State, uint8_t Mac) {
    nlmsghdr* header = mnl_nlmsg_put_header(Out);
    header->nlmsg_type = Type;
    auto* entry = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    const IpAddressValue value = addressOf(Address);
    entry->ndm_family = value.Ipv6 ? AF_INET6 : AF_INET;
    entry->ndm_ifindex = IfIndex;
    entry->ndm_state = State;
    mnl_attr_put(header, NDA_DST, value.Ipv6 ? 16 : 4, value.Octets.data());
    if (Mac != 0) {
        const uint8_t octets[6] = {2, 0, 0, 0, 0, Mac};
        mnl_attr_put(header, NDA_LLADDR, sizeof octets, octets);
    }
    return header->nlmsg_len;
}

/// A router namespace with two LAN interfaces and a WAN interface (veth pairs whose peers stay
/// in the namespace), the neighbour table working inside it against the kernel's real table.
class NeighbourTableTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
        ASSERT_EQ(router.run("for i in lan0 lan1 wan0; do ip link add $i type veth peer name p$i"
                             " && ip link set $i up && ip link set p$i up; done"
                             " && ip addr add 192.168.50.1/24 dev lan0"
                             " && ip addr add 2001:db8:50::1/64 dev lan0 nodad"
                             " && ip addr add 192.168.60.1/24 dev lan1"
                             " && ip addr add 198.51.100.2/24 dev wan0"),
                  0);
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{"wan0"}, false);
        table.emplace(*interfaces, false);
    }
    void TearDown() override {
        table.reset();
        interfaces.reset();
        inside.reset();
        DropCounters::reset();
        LoggingTest::TearDown();
    }

    /// Runs ip with the given arguments in the router namespace; true when it succeeded.
    bool ip(const std::string& arguments) { return router.run("ip " + arguments) == 0; }

    /// Handles what the socket brings, as the loop would, until done() holds; false when two
    /// seconds pass first.
    bool processUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pollfd ready{table->getFileHandle(), POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                epoll_event event{};
                table->processEvent(event);
            }
        }
        return true;
    }

    /// Handles what the socket brings until the notifications of every change made so far
    /// are applied: a marker entry added last shows, as the kernel notifies in order.
    bool settle() {
        const std::string marker = "192.168.50." + std::to_string(200 + Markers++ % 50);
        return ip("neigh replace " + marker + " lladdr 02:00:00:00:ee:01 dev lan0") &&
               processUntil([&] { return !macOf(*table, marker).empty(); }) &&
               ip("neigh del " + marker + " dev lan0") &&
               processUntil([&] { return macOf(*table, marker).empty(); });
    }

    NetworkNamespace router;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<NeighbourTable> table;
    int Markers = 0;
};

TEST_F(NeighbourTableTest, DumpAtOpenHoldsTheUsableEntriesOfTheLanInterfaces) {
    ASSERT_TRUE(ip("neigh add 192.168.50.10 lladdr 02:00:00:00:00:10 dev lan0 nud permanent"));
    ASSERT_TRUE(ip("neigh add 2001:db8:50::10 lladdr 02:00:00:00:00:10 dev lan0 nud reachable"));
    ASSERT_TRUE(ip("neigh add fe80::10 lladdr 02:00:00:00:00:11 dev lan0 nud stale"));
    ASSERT_TRUE(ip("neigh add 192.168.50.12 dev lan0 nud incomplete"));
    ASSERT_TRUE(ip("neigh add 192.168.50.13 lladdr 02:00:00:00:00:13 dev lan0 nud noarp"));
    ASSERT_TRUE(ip("neigh add 192.168.60.10 lladdr 02:00:00:00:00:60 dev lan1 nud permanent"));
    ASSERT_TRUE(ip("neigh add 198.51.100.1 lladdr 02:00:00:00:00:99 dev wan0 nud permanent"));
    const int fd = table->Open("", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(table->getFileHandle(), fd);
    EXPECT_FALSE(table->dumping()) << "Open reads the whole dump";

    struct Case {
        std::string address;
        std::string mac;
    };
    const std::vector<Case> cases = {
        {"192.168.50.10", "02:00:00:00:00:10"},
        {"2001:db8:50::10", "02:00:00:00:00:10"},
        {"fe80::10", "02:00:00:00:00:11"},
        {"192.168.50.12", ""},  // still being resolved
        {"192.168.50.13", ""},  // no device's
        {"192.168.60.10", ""},  // lan1 is no LAN interface of this configuration
        {"198.51.100.1", ""},   // the WAN's neighbour
        {"192.168.50.99", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(macOf(*table, c.address), c.mac);
    }
    EXPECT_EQ(table->size(), 3u);

    EXPECT_TRUE(table->Close());
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(table->getFileHandle(), -1);
    EXPECT_FALSE(table->Close());
    // Opened again (after the loop gave up its descriptor), it reads the table afresh.
    EXPECT_GE(table->Open("", 0), 0);
    EXPECT_EQ(table->size(), 3u);
}

TEST_F(NeighbourTableTest, NotificationsAddChangeAndRemoveEntries) {
    table->Open("", 0);
    ASSERT_EQ(table->size(), 0u);

    struct Step {
        std::string name;
        std::string command;
        std::string address;
        std::string mac;  ///< what the table gives afterwards
    };
    const std::vector<Step> steps = {
        {"IPv4 entry added", "neigh add 192.168.50.20 lladdr 02:00:00:00:00:20 dev lan0",
         "192.168.50.20", "02:00:00:00:00:20"},
        {"IPv6 entry added", "neigh add 2001:db8:50::20 lladdr 02:00:00:00:00:20 dev lan0",
         "2001:db8:50::20", "02:00:00:00:00:20"},
        {"its address moves to another device",
         "neigh change 192.168.50.20 lladdr 02:00:00:00:00:21 dev lan0", "192.168.50.20",
         "02:00:00:00:00:21"},
        {"deleted", "neigh del 192.168.50.20 dev lan0", "192.168.50.20", ""},
        {"back to incomplete", "neigh replace 2001:db8:50::20 dev lan0 nud incomplete",
         "2001:db8:50::20", ""},
        {"an entry on the WAN", "neigh add 198.51.100.7 lladdr 02:00:00:00:00:77 dev wan0",
         "198.51.100.7", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(ip(step.command));
        EXPECT_TRUE(processUntil([&] { return macOf(*table, step.address) == step.mac; }));
    }
    EXPECT_EQ(table->size(), 0u);

    // A lookup that misses reads what is queued first: a device that was resolved just before
    // the event that asks for it (its first connection) is found without the loop's round.
    ASSERT_TRUE(ip("neigh add 192.168.50.30 lladdr 02:00:00:00:00:30 dev lan0"));
    EXPECT_EQ(macOf(*table, "192.168.50.30"), "02:00:00:00:00:30");
}

TEST_F(NeighbourTableTest, AFullTableEvictsTheEntriesRenewedLongestAgo) {
    table->MaxEntries = 16;
    table->Open("", 0);
    std::string batch;
    for (int i = 1; i <= 20; ++i) {
        batch += "neigh add 192.168.50." + std::to_string(100 + i) +
                 " lladdr 02:00:00:00:01:" + std::to_string(10 + i) + " dev lan0\n";
    }
    router.run("printf \"" + batch + "\" | ip -batch -");
    ASSERT_TRUE(processUntil([&] { return DropCounters::get("neighbour.evicted") == 4; }));
    EXPECT_EQ(table->size(), 16u);
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(macOf(*table, "192.168.50." + std::to_string(100 + i)).empty(), i <= 4);
    }
}

TEST_F(NeighbourTableTest, LostNotificationsAreMadeGoodByAFreshDump) {
    ASSERT_TRUE(ip("neigh add 192.168.50.9 lladdr 02:00:00:00:00:09 dev lan0"));
    table->Open("", 0);
    ASSERT_EQ(macOf(*table, "192.168.50.9"), "02:00:00:00:00:09");

    // A receive buffer with room for a few notifications while a burst of changes comes in
    // that nobody reads: the kernel drops most of them, the deletion at their end too.
    const int fd = table->getFileHandle();
    const int tiny = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    std::string batch;
    for (int i = 0; i < 200; ++i) {
        batch += "neigh add 2001:db8:50::" + std::to_string(1000 + i) +
                 " lladdr 02:00:00:00:02:02 dev lan0\n";
    }
    batch += "neigh del 192.168.50.9 dev lan0\n";
    router.run("printf \"" + batch + "\" | ip -batch -");
    const int roomy = NeighbourTable::kReceiveBuffer;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy), 0);
    // The overrun is no socket error, which the loop would take for a broken descriptor.
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 0), 1);
    EXPECT_EQ(ready.revents, POLLIN);

    ASSERT_TRUE(processUntil([&] { return table->size() == 200 && !table->dumping(); }));
    EXPECT_EQ(DropCounters::get("neighbour.overruns"), 1u);
    EXPECT_GT(DropCounters::get("neighbour.lost"), 100u);
    EXPECT_EQ(macOf(*table, "192.168.50.9"), "");  // gone, though its deletion was never heard
    EXPECT_EQ(macOf(*table, "2001:db8:50::1199"), "02:00:00:00:02:02");
}

TEST_F(NeighbourTableTest, FollowsTheLanInterfacesWhenTheyChange) {
    ASSERT_TRUE(ip("neigh add 192.168.50.10 lladdr 02:00:00:00:00:10 dev lan0"));
    ASSERT_TRUE(ip("neigh add 192.168.60.10 lladdr 02:00:00:00:00:60 dev lan1"));
    table->Open("", 0);
    ASSERT_EQ(macOf(*table, "192.168.50.10"), "02:00:00:00:00:10");

    table->lanInterfacesChanged();  // nothing changed: nothing is read again
    EXPECT_FALSE(table->dumping());

    interfaces->LanMap = {{if_nametoindex("lan1"), "lan1"}};
    table->lanInterfacesChanged();
    EXPECT_EQ(macOf(*table, "192.168.50.10"), "");  // at once, not after the dump
    EXPECT_TRUE(processUntil([&] { return !table->dumping(); }));
    EXPECT_EQ(macOf(*table, "192.168.60.10"), "02:00:00:00:00:60");
    EXPECT_EQ(table->size(), 1u);
}

TEST_F(NeighbourTableTest, AnIpv6AddressStaysWithItsFirstMacUntilItsOwnEntryEnds) {
    table->Open("", 0);
    const std::string camera = "02:00:00:00:00:30";
    const std::string forger = "02:00:00:00:00:66";
    struct Step {
        std::string name;
        std::string command;
        std::string address;
        std::string mac;   ///< what the table gives afterwards
        uint64_t refused;  ///< claims refused so far
    };
    const std::vector<Step> steps = {
        {"first come", "neigh add 2001:db8:50::30 lladdr " + camera + " dev lan0",
         "2001:db8:50::30", camera, 0},
        {"another MAC claims it (what an override NA does to the kernel's entry)",
         "neigh change 2001:db8:50::30 lladdr " + forger + " dev lan0", "2001:db8:50::30", camera,
         1},
        {"the claimant's entry fails", "neigh replace 2001:db8:50::30 dev lan0 nud failed",
         "2001:db8:50::30", camera, 1},
        {"it claims it again", "neigh replace 2001:db8:50::30 lladdr " + forger + " dev lan0",
         "2001:db8:50::30", camera, 2},
        {"the claimant's entry is deleted", "neigh del 2001:db8:50::30 dev lan0", "2001:db8:50::30",
         camera, 2},
        {"the first speaks again", "neigh add 2001:db8:50::30 lladdr " + camera + " dev lan0",
         "2001:db8:50::30", camera, 2},
        {"the first's own entry fails", "neigh replace 2001:db8:50::30 dev lan0 nud failed",
         "2001:db8:50::30", "", 2},
        {"a new claim is taken",
         "neigh replace 2001:db8:50::30 lladdr " + forger + " dev lan0 nud reachable",
         "2001:db8:50::30", forger, 2},
        {"and its own deletion ends it", "neigh del 2001:db8:50::30 dev lan0", "2001:db8:50::30",
         "", 2},
        {"an IPv4 entry", "neigh add 192.168.50.30 lladdr " + camera + " dev lan0", "192.168.50.30",
         camera, 2},
        {"follows the kernel's table", "neigh change 192.168.50.30 lladdr " + forger + " dev lan0",
         "192.168.50.30", forger, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(ip(step.command));
        ASSERT_TRUE(settle());
        EXPECT_EQ(macOf(*table, step.address), step.mac);
        EXPECT_EQ(DropCounters::get("neighbour.ipv6-claim-refused"), step.refused);
    }
    // Refused claims add no entry: the bindings are the entries, under MaxEntries.
    EXPECT_EQ(table->size(), 1u);
}

TEST_F(NeighbourTableTest, TheAddressesOfAHostThatAgedOutAreFreeForTheNextClaim) {
    const std::string camera = "02:00:00:00:00:30";
    const std::string forger = "02:00:00:00:00:66";
    ASSERT_TRUE(ip("neigh add 2001:db8:50::30 lladdr " + camera + " dev lan0"));
    ASSERT_TRUE(ip("neigh add 2001:db8:50::31 lladdr " + camera + " dev lan0"));
    ASSERT_TRUE(ip("neigh add 2001:db8:50::40 lladdr 02:00:00:00:00:40 dev lan0"));
    table->Open("", 0);
    ASSERT_TRUE(ip("neigh change 2001:db8:50::30 lladdr " + forger + " dev lan0"));
    ASSERT_TRUE(settle());
    ASSERT_EQ(macOf(*table, "2001:db8:50::30"), camera);

    table->hostAgedOut(MacAddress(camera));
    // The one the kernel names another MAC for now is that one's at once; the other goes to
    // whoever claims it next; another device's binding is untouched.
    EXPECT_EQ(macOf(*table, "2001:db8:50::30"), forger);
    EXPECT_EQ(macOf(*table, "2001:db8:50::31"), camera);
    ASSERT_TRUE(ip("neigh change 2001:db8:50::31 lladdr " + forger + " dev lan0"));
    ASSERT_TRUE(ip("neigh change 2001:db8:50::40 lladdr " + forger + " dev lan0"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(macOf(*table, "2001:db8:50::31"), forger);
    EXPECT_EQ(macOf(*table, "2001:db8:50::40"), "02:00:00:00:00:40");
    EXPECT_EQ(DropCounters::get("neighbour.ipv6-claim-refused"), 2u);
}

TEST_F(NeighbourTableTest, BindingsTheKernelNoLongerHoldsAreEvictedBeforeLiveOnes) {
    table->MaxEntries = 16;
    table->Open("", 0);
    // The camera's binding is the oldest; four more addresses keep their first MAC after
    // the entries of the claimants failed, with nothing left in the kernel's table for them.
    std::string batch = "neigh add 2001:db8:50::30 lladdr 02:00:00:00:00:30 dev lan0\n";
    for (int i = 1; i <= 4; ++i) {
        const std::string address = "2001:db8:50::4" + std::to_string(i);
        batch += "neigh add " + address + " lladdr 02:00:00:00:00:4" + std::to_string(i) +
                 " dev lan0\nneigh change " + address +
                 " lladdr 02:00:00:00:00:66 dev lan0\nneigh replace " + address +
                 " dev lan0 nud failed\n";
    }
    router.run("printf \"" + batch + "\" | ip -batch -");
    ASSERT_TRUE(settle());
    ASSERT_EQ(macOf(*table, "2001:db8:50::41"), "02:00:00:00:00:41");
    ASSERT_EQ(table->size(), 5u);

    // Fifteen live entries more: the four bindings without a kernel entry go first.
    batch.clear();
    for (int i = 1; i <= 15; ++i) {
        batch += "neigh add 192.168.50." + std::to_string(100 + i) +
                 " lladdr 02:00:00:00:01:" + std::to_string(10 + i) + " dev lan0\n";
    }
    router.run("printf \"" + batch + "\" | ip -batch -");
    ASSERT_TRUE(processUntil([&] { return DropCounters::get("neighbour.evicted") == 4; }));
    EXPECT_EQ(macOf(*table, "2001:db8:50::30"), "02:00:00:00:00:30");
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(macOf(*table, "2001:db8:50::4" + std::to_string(i)), "");
    }
    EXPECT_EQ(macOf(*table, "192.168.50.101"), "02:00:00:00:01:11");
    EXPECT_EQ(table->size(), 16u);
}

TEST_F(NeighbourTableTest, EveryAddressChangeOnAnyInterfaceIsMarkedForTheLoop) {
    ASSERT_TRUE(ip("neigh add 2001:db8:50::10 lladdr 02:00:00:00:00:10 dev lan0"));
    table->Open("", 0);
    ASSERT_TRUE(settle());
    table->takeAddressChange();  // whatever the kernel told while the namespace was made
    ASSERT_FALSE(table->takeAddressChange());

    // A renumbered LAN, a WAN address that came and went, an IPv4 subnet added to the LAN.
    const char* const changes[] = {
        "-6 addr add 2001:db8:51::1/64 dev lan0 nodad",
        "-6 addr change 2001:db8:50::1/64 dev lan0 preferred_lft 0",
        "-6 addr del 2001:db8:50::1/64 dev lan0",
        "addr add 198.51.100.3/24 dev wan0",
        "addr del 198.51.100.3/24 dev wan0",
        "addr add 192.168.51.1/24 dev lan0",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(ip(change));
        EXPECT_TRUE(processUntil([&] { return table->takeAddressChange(); }));
        EXPECT_FALSE(table->takeAddressChange()) << "taking it clears the mark";
    }
    // Neighbour changes alone mark nothing; the address messages are no bad input.
    ASSERT_TRUE(settle());
    EXPECT_FALSE(table->takeAddressChange());
    EXPECT_EQ(macOf(*table, "2001:db8:50::10"), "02:00:00:00:00:10");
    EXPECT_EQ(DropCounters::get("neighbour.not-neighbour"), 0u);
    EXPECT_EQ(DropCounters::get("neighbour.truncated"), 0u);
}

TEST(NeighbourTableBufferTest, MessagesOfOneReadAreAppliedInOrderUpToABrokenOne) {
    DropCounters::reset();
    InterfaceMap interfaces({}, {}, false);
    interfaces.LanMap = {{5, "lan0"}};
    NeighbourTable table(interfaces, false);

    alignas(nlmsghdr) std::array<uint8_t, 1024> buffer{};
    size_t used = 0;
    const auto append = [&](uint16_t type, const std::string& address, int ifIndex) {
        used += putNeighbour(buffer.data() + used, type, address, ifIndex, NUD_REACHABLE,
                             static_cast<uint8_t>(ifIndex));
    };
    append(RTM_NEWNEIGH, "192.168.50.10", 5);
    append(RTM_NEWNEIGH, "2001:db8:50::10", 5);
    append(RTM_NEWNEIGH, "192.168.70.10", 6);  // not a LAN interface
    append(RTM_DELNEIGH, "192.168.50.10", 5);
    append(RTM_NEWNEIGH, "192.168.50.11", 5);
    // The last message claims more than the read holds.
    const uint32_t tooLong = 4096;
    const size_t last = used - (NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)) + 8 + 12);
    std::memcpy(buffer.data() + last, &tooLong, sizeof tooLong);

    table.applyMessages(std::span<const uint8_t>(buffer.data(), used));
    EXPECT_EQ(macOf(table, "192.168.50.10"), "");
    EXPECT_EQ(macOf(table, "2001:db8:50::10"), "02:00:00:00:00:05");
    EXPECT_EQ(macOf(table, "192.168.70.10"), "");
    EXPECT_EQ(macOf(table, "192.168.50.11"), "");
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(DropCounters::get("neighbour.truncated"), 1u);
    DropCounters::reset();
}

/// A full table's victims follow every change of an entry's rank and renewal, and removals:
/// renewed entries, a binding whose claimant's entry failed, a claimant that took over an aged
/// out host's address, an interface that left the LAN, a deleted entry. A batch of one each.
TEST(NeighbourTableOrderTest, AFullTableEvictsByRankAndRenewalThroughEveryChange) {
    DropCounters::reset();
    InterfaceMap interfaces({}, {}, false);
    interfaces.LanMap = {{5, "lan0"}, {6, "lan1"}};
    NeighbourTable table(interfaces, false);
    table.MaxEntries = 8;

    const auto send = [&](uint16_t type, const std::string& address, int ifIndex, uint8_t mac,
                          uint16_t state = NUD_REACHABLE) {
        alignas(nlmsghdr) std::array<uint8_t, 128> buffer{};
        const size_t length = putNeighbour(buffer.data(), type, address, ifIndex, state, mac);
        table.applyMessages(std::span<const uint8_t>(buffer.data(), length));
    };
    const auto add = [&](const std::string& address, int ifIndex, uint8_t mac) {
        send(RTM_NEWNEIGH, address, ifIndex, mac);
    };
    for (const auto& [address, ifIndex, mac] :
         std::vector<std::tuple<std::string, int, uint8_t>>{{"192.168.50.1", 5, 1},
                                                            {"192.168.50.2", 5, 2},
                                                            {"2001:db8:50::3", 5, 3},
                                                            {"192.168.60.4", 6, 4},
                                                            {"192.168.50.5", 5, 5},
                                                            {"2001:db8:50::6", 5, 6},
                                                            {"192.168.50.7", 5, 7},
                                                            {"192.168.50.8", 5, 8}}) {
        add(address, ifIndex, mac);
    }
    ASSERT_EQ(table.size(), 8u);

    struct Step {
        std::string change;
        std::function<void()> apply;
        std::string added;  ///< the new entry that makes room
        std::string victim;
    };
    const std::vector<Step> steps = {
        {"the oldest renewed", [&] { add("192.168.50.1", 5, 1); }, "192.168.50.11", "192.168.50.2"},
        {"a claimant's entry failed: the binding has no kernel entry",
         [&] {
             add("2001:db8:50::6", 5, 0x66);
             send(RTM_NEWNEIGH, "2001:db8:50::6", 5, 0, NUD_FAILED);
         },
         "192.168.50.12", "2001:db8:50::6"},
        {"the claimant took over the aged-out host's address, renewed",
         [&] {
             add("2001:db8:50::3", 5, 0x33);
             table.hostAgedOut(MacAddress(uint64_t{0x020000000003}));
         },
         "192.168.50.13", "192.168.60.4"},
        {"nothing changed", [] {}, "192.168.60.14", "192.168.50.5"},
        {"lan1 left the LAN", [&] { interfaces.LanMap.erase(6); }, "192.168.50.15",
         "192.168.60.14"},
        {"an entry went: room for one, then the oldest",
         [&] {
             send(RTM_DELNEIGH, "192.168.50.7", 5, 7);
             add("192.168.50.16", 5, 16);
         },
         "192.168.50.17", "192.168.50.8"},
    };
    uint64_t evicted = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        const int ifIndex = step.added.rfind("192.168.60.", 0) == 0 ? 6 : 5;
        add(step.added, ifIndex, static_cast<uint8_t>(std::stoi(step.added.substr(11))));
        EXPECT_EQ(DropCounters::get("neighbour.evicted"), ++evicted);
        EXPECT_EQ(macOf(table, step.victim), "");
        EXPECT_NE(macOf(table, step.added), "");
        EXPECT_EQ(table.size(), 8u);
    }
    // What stays is all else (lan1's entry is not looked up once lan1 left).
    for (const char* kept : {"192.168.50.1", "2001:db8:50::3", "192.168.50.11", "192.168.50.12",
                             "192.168.50.13", "192.168.50.15", "192.168.50.16", "192.168.50.17"}) {
        EXPECT_NE(macOf(table, kept), "") << kept;
    }
    EXPECT_EQ(macOf(table, "2001:db8:50::3"), "02:00:00:00:00:33");
    DropCounters::reset();
}

}  // namespace
