/*
 * Pins the clock to show that flow entries and DHCP data count as expired from the very second of
 * their expiry, and that fresh ones hold zeros and empty texts. The expiry cases share one loop
 * through the iCache base, so a rule asserted there holds for both types.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "inventory/DhcpRequest.h"
#include "inventory/FlowEntry.h"
#include "tests/support/TestSupport.h"

namespace {

class ExpiringEntryTest : public vornel::test::PinnedClockTest {};

TEST_F(ExpiringEntryTest, ExpiresAtExactlyItsExpiry) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<iCache>()> make;
        long lifetime;  // given at construction
    };
    const std::vector<Case> cases = {
        {"flow entry", [] { return std::make_unique<FlowEntry>(); }, 14400},
        {"DHCP data", [] { return std::make_unique<DhcpRequest>(604800); }, 604800},
        {"short-lived DHCP data", [] { return std::make_unique<DhcpRequest>(30); }, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::pin(kStart);
        const auto entry = c.make();
        EXPECT_EQ(entry->Expires, kStart + c.lifetime);
        EXPECT_EQ(entry->getExpiration(), kStart + c.lifetime);

        // For the 30-second data, kStart + 29 is still live and kStart + 30 is expired.
        Clock::pin(kStart + c.lifetime - 1);
        EXPECT_FALSE(entry->isExpired());
        Clock::pin(kStart + c.lifetime);
        EXPECT_TRUE(entry->isExpired());

        EXPECT_EQ(entry->setExpiration(60), kStart + c.lifetime + 60);
        EXPECT_EQ(entry->getExpiration(), kStart + c.lifetime + 60);
        EXPECT_FALSE(entry->isExpired());

        // Zero gives the pinned second itself, 60 below the expiry just set: the count starts at
        // the clock, not at the former expiry.
        EXPECT_EQ(entry->setExpiration(0), kStart + c.lifetime);
        EXPECT_TRUE(entry->isExpired());

        // The entry is expired here, yet Prune, even with true, reports nothing removed and leaves
        // the expiry alone.
        EXPECT_EQ(entry->Prune(true), 0u);
        EXPECT_EQ(entry->getExpiration(), kStart + c.lifetime);
    }
}

TEST_F(ExpiringEntryTest, NewEntriesHoldNoData) {
    const FlowEntry flow;
    EXPECT_EQ(flow.DstPort, 0);
    EXPECT_EQ(flow.SrcPort, 0);
    EXPECT_EQ(flow.Protocol, 0);

    const DhcpRequest dhcp(604800);
    EXPECT_EQ(dhcp.DhcpVendor, "");
    EXPECT_EQ(dhcp.DhcpHostname, "");
    EXPECT_EQ(dhcp.IpAddress, "");
    EXPECT_FALSE(dhcp.Mac.isValid());
}

}  // namespace
