/*
 * Checks that named counters keep their totals while takeMovement tells just the increase since
 * its previous call.
 */
#include "base/DropCounters.h"

#include <gtest/gtest.h>

TEST(DropCountersTest, CountsByNameAndTellsOnlyWhatMovedSinceTheLastLook) {
    // The counters are static and outlast a test, so they are cleared before and after it.
    DropCounters::reset();
    EXPECT_EQ(DropCounters::get("dns.forward-pointer"), 0u);
    EXPECT_EQ(DropCounters::takeMovement(), "");

    DropCounters::bump("dns.forward-pointer");
    DropCounters::bump("dns.forward-pointer");
    DropCounters::bump("frame.vlan");
    EXPECT_EQ(DropCounters::get("dns.forward-pointer"), 2u);
    EXPECT_EQ(DropCounters::takeMovement(), "dns.forward-pointer +2, frame.vlan +1");

    // Nothing moved: nothing to tell, the totals stay.
    EXPECT_EQ(DropCounters::takeMovement(), "");
    DropCounters::bump("frame.vlan");
    // The total is 2, but one was told before, so the movement is 1.
    EXPECT_EQ(DropCounters::takeMovement(), "frame.vlan +1");
    EXPECT_EQ(DropCounters::get("frame.vlan"), 2u);
    EXPECT_EQ(DropCounters::all().size(), 2u);
    DropCounters::reset();
}
