/*
 * Runs a monitor of nftables notifications against a real kernel ruleset and checks which changes
 * it reports. An enforcer in the same process makes the daemon's own changes, while the nft
 * command, or a second netlink socket, plays the outsider. Notifications queue on the monitor's
 * socket until a test asks for them; the monitor then calls back with a flag that the fixture
 * collects and the test compares. Because reading is explicit, a test can pile own and foreign
 * transactions into a single read, and must drain the queue before it checks something new.
 */
#include "profiles/NftablesMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/DropCounters.h"
#include "profiles/DeviceProfile.h"
#include "profiles/NftablesEnforcer.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;

namespace {

constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
// The digits are those of kUuid without its first group and its dashes: 1c2b, 4d3e, 8f90 and
// a1b2c3d4e5f6. Changing the UUID means changing this name too, or the nft commands below address
// a set that does not exist.
const std::string kIpv4Set = "ds4-1c2b4d3e8f90a1b2c3d4e5f6";

std::unique_ptr<DeviceProfile> makeProfile() {
    const nlohmann::json object = {{"DeviceProfileUuid", kUuid},
                                   {"DeviceProfileVersion", 1},
                                   {"Manufacturer", "Acme"},
                                   {"Model", " Cam"},
                                   {"Identifiers", nlohmann::json::array()},
                                   {"AllowedEndpoints", nlohmann::json::array()}};
    auto profile = std::make_unique<DeviceProfile>(object, false);
    profile->Valid = true;
    profile->HasAllowedEndpoints = true;
    profile->Hosts = {"02:00:00:00:00:0a", "02:00:00:00:00:0b"};
    // The case that deletes an element from outside names this very address, so the two must stay
    // equal.
    profile->AllowedIpv4Addresses = {Tins::IPv4Address("203.0.113.10")};
    return profile;
}

/// The monitor and an enforcer of this process in a namespace of the test's own, whose
/// ruleset the test changes from outside with nft.
class NftablesMonitorTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        // The counters outlive a single test, and one test expects an exact count, so each starts
        // from zero.
        DropCounters::reset();
        ns = std::make_unique<NetworkNamespace>();
        // Entered before the enforcer and the monitor exist, since a netlink socket belongs to the
        // namespace its thread is in when it is opened.
        inside = std::make_unique<EnterNamespace>(*ns);
        enforcer = std::make_unique<NftablesEnforcer>();
        monitor = std::make_unique<NftablesMonitor>(
            "vornel", [this](bool deleted) { told.push_back(deleted); }, false);
        ASSERT_GE(monitor->Open("", 0), 0);
        profile = makeProfile();
    }

    // Takes things down in reverse: the monitor first, as its callbacks may use the enforcer and
    // this fixture, then the thread leaves the namespace before that is removed.
    void TearDown() override {
        monitor.reset();
        enforcer.reset();
        inside.reset();
        ns.reset();
        LoggingTest::TearDown();
    }

    /// What the monitor tells after reading what is queued; forgets it.
    std::vector<bool> heard() {
        epoll_event event{};
        monitor->processEvent(event);
        return std::exchange(told, {});
    }

    /// The daemon's own work: sets made and filled, rules replaced (which flushes the chain),
    /// an element and a host removed.
    void ownChanges(bool block) {
        ASSERT_TRUE(enforcer->prepareProfile(*profile));
        enforcer->allow(*profile, Tins::IPv4Address("192.0.2.1"), 600);
        enforcer->flush();
        ASSERT_TRUE(enforcer->replaceRules({profile.get()}, {"lan0"}, block));
        enforcer->disallow(*profile, Tins::IPv4Address("192.0.2.1"));
        enforcer->removeHost(*profile, "02:00:00:00:00:0b");
        enforcer->flush();
    }

    std::unique_ptr<NetworkNamespace> ns;
    std::unique_ptr<EnterNamespace> inside;
    std::unique_ptr<NftablesEnforcer> enforcer;
    std::unique_ptr<NftablesMonitor> monitor;
    std::unique_ptr<DeviceProfile> profile;
    // One entry per callback: true for a deletion from outside, false for a change without a known
    // deletion.
    std::vector<bool> told;
};

TEST_F(NftablesMonitorTest, TellsOfDeletionsFromOutsideOnly) {
    ownChanges(true);
    EXPECT_TRUE(heard().empty()) << "the daemon's own transactions must set off nothing";

    struct Case {
        std::string name;
        std::string command;
        bool deletion;
    };
    const std::vector<Case> cases = {
        {"another table made and deleted",
         "nft add table inet other && nft delete table inet other", false},
        {"the table of another family", "nft add table ip vornel && nft delete table ip vornel",
         false},
        {"an element added from outside",
         "nft add element inet vornel " + kIpv4Set + " { 198.51.100.7 timeout 60s }", false},
        {"an element deleted from outside",
         "nft delete element inet vornel " + kIpv4Set + " { 203.0.113.10 }", true},
        {"the set flushed", "nft flush set inet vornel " + kIpv4Set, true},
        {"the table flushed", "nft flush table inet vornel", true},
        {"the ruleset flushed", "nft flush ruleset", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what the previous case destroyed, such as the whole table after the ruleset
        // flush, so that the next command finds its set.
        ownChanges(true);
        ASSERT_EQ(ns->run(c.command), 0) << c.command;
        ownChanges(false);  // the daemon's own work on top, in the same read
        // At most one entry is expected, however many transactions the read covers.
        EXPECT_EQ(heard(), c.deletion ? std::vector<bool>{true} : std::vector<bool>{});
    }
    // The count runs on over the whole loop: element deleted, set flushed, table flushed and
    // ruleset flushed make 4.
    EXPECT_EQ(monitor->outsideDeletions(), 4u);
}

TEST_F(NftablesMonitorTest, LostNotificationsCountAsAChange) {
    // A receive buffer far too small for the notifications of a few thousand elements.
    const int small = 4096;
    // Must come before the elements are added: netlink drops what does not fit the buffer and
    // reports the overrun on a later receive.
    ASSERT_EQ(setsockopt(monitor->getFileHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    char text[32];
    for (unsigned i = 1; i <= 3000; ++i) {
        // Each number gives another address, from 2001:db8::1:1 to 2001:db8::1:bb8, so no element
        // repeats an earlier one.
        std::snprintf(text, sizeof text, "2001:db8::1:%x", i);
        enforcer->allow(*profile, Tins::IPv6Address(text), 600);
    }
    enforcer->flush();
    // What was lost cannot be known to hold a deletion, hence false; the second read below shows
    // that a loss is told once.
    EXPECT_EQ(heard(), std::vector<bool>{false});
    EXPECT_GT(DropCounters::get("nftables.notifications-lost"), 0u);
    EXPECT_TRUE(heard().empty());
}

}  // namespace

namespace {

TEST_F(NftablesMonitorTest, MessagesFromAnotherProcessAreDropped) {
    ownChanges(true);
    ASSERT_TRUE(heard().empty());
    // Another process writes straight to the monitor's socket: a deletion of the table and the
    // end of a transaction, as the kernel would tell them.
    sockaddr_nl own{};
    socklen_t length = sizeof own;
    // The port id the socket was bound to is read back, as it need not equal the process id.
    ASSERT_EQ(getsockname(monitor->getFileHandle(), reinterpret_cast<sockaddr*>(&own), &length), 0);
    std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> forger(
        mnl_socket_open(NETLINK_NETFILTER), &mnl_socket_close);
    ASSERT_TRUE(forger);
    ASSERT_EQ(mnl_socket_bind(forger.get(), 0, MNL_SOCKET_AUTOPID), 0);
    std::vector<char> buffer(4096);
    size_t used = 0;
    // Appends one message to the buffer. libmnl pads attributes to four octets, so the next header
    // starts aligned at the new end.
    const auto put = [&](uint16_t type, uint8_t family) {
        nlmsghdr* message = mnl_nlmsg_put_header(buffer.data() + used);
        // The subsystem sits in the high octet and the message in the low one: 10 and 2 give
        // 0x0a02 for the table's deletion.
        message->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | type;
        auto* header =
            static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
        header->nfgen_family = family;
        header->version = NFNETLINK_V0;
        if (type == NFT_MSG_NEWGEN) {
            // Integer attributes of nftables travel in network byte order.
            mnl_attr_put_u32(message, NFTA_GEN_ID, htonl(99));
            mnl_attr_put_u32(message, NFTA_GEN_PROC_PID, htonl(1));
        } else {
            mnl_attr_put_strz(message, NFTA_TABLE_NAME, "vornel");
        }
        used += message->nlmsg_len;
    };
    put(NFT_MSG_DELTABLE, NFPROTO_INET);
    put(NFT_MSG_NEWGEN, AF_UNSPEC);
    sockaddr_nl target{};
    target.nl_family = AF_NETLINK;
    target.nl_pid = own.nl_pid;
    ASSERT_EQ(sendto(mnl_socket_get_fd(forger.get()), buffer.data(), used, 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(used));
    EXPECT_TRUE(heard().empty());
    // Silence alone could also mean that nothing arrived; the counter proves the delivery. It
    // stands at 1 for two messages because they came in one datagram.
    EXPECT_EQ(DropCounters::get("nftables.not-from-kernel"), 1u);
    // The kernel's own word still counts.
    ASSERT_EQ(ns->run("nft delete table inet vornel"), 0);
    EXPECT_EQ(heard(), std::vector<bool>{true});
}

}  // namespace

namespace {

TEST_F(NftablesMonitorTest, InAPidNamespaceOwnTransactionsAreKnownByTheirGeneration) {
    // The kernel names a process by its pid outside any pid namespace: inside one, getpid()
    // differs, and only the generations tell the daemon's own transactions.
    monitor->Self = 0;
    ownChanges(true);
    EXPECT_EQ(heard(), std::vector<bool>{true}) << "without the generations, own looks foreign";
    // The lambda reaches the enforcer through the fixture, which therefore has to outlive the
    // monitor's last read.
    monitor->OwnGeneration = [this](uint32_t generation) {
        return enforcer->isOwnGeneration(generation);
    };
    ownChanges(false);
    EXPECT_TRUE(heard().empty());
    ASSERT_EQ(ns->run("nft flush table inet vornel"), 0);
    ownChanges(true);
    EXPECT_EQ(heard(), std::vector<bool>{true});
}

}  // namespace
