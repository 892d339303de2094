/*
 * Checks the record kept for one host: its flows, its DHCP and discovery data, the DNS names it
 * asked for and its IPv6 addresses. The tests call the setters, move the pinned clock by hand and
 * compare stamps and expiries to the second. Two stamps are told apart throughout: LastSeen for a
 * sign of life and LastModified for a change of the stored data, and they do not always move
 * together. Flows and DNS names leave through Prune, while discovery data is merged, so that a
 * record which says less erases nothing.
 */
#include "inventory/Host.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <tins/exceptions.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "sources/DiscoveryParsers.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

const MacAddress kMac("02:00:00:00:00:20");

// The host is held by pointer so that it can be created after the clock is pinned, and replaced by
// a new one within a test.
class HostTest : public vornel::test::PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        // The base class comes first: a new host takes its stamps and its DHCP expiry from the
        // clock, and NewHostAndItsExpiry expects them to start at kStart.
        host = std::make_unique<Host>(kMac, false);
    }
    void TearDown() override {
        // The reverse order of SetUp: the host goes before the base class undoes its own part.
        host.reset();
        PinnedClockTest::TearDown();
    }

    /// The flows filed under an IPv4 or IPv6 destination text; null when there are none.
    const FlowEntryList* flows(const std::string& destination) const {
        if (destination.find(':') == std::string::npos) {
            const auto found = host->FlowCacheIpv4.find(Tins::IPv4Address(destination));
            // The pointer leads into the host's own map. Look it up again after a Prune, which may
            // have removed the destination.
            return found == host->FlowCacheIpv4.end() ? nullptr : &found->second;
        }
        const auto found = host->FlowCacheIpv6.find(Tins::IPv6Address(destination));
        return found == host->FlowCacheIpv6.end() ? nullptr : &found->second;
    }

    std::unique_ptr<Host> host;
};

TEST_F(HostTest, NewHostAndItsExpiry) {
    const Host matched(kMac, "uuid-1", false);
    EXPECT_EQ(matched.Uuid, "uuid-1");
    EXPECT_EQ(host->Uuid, "");
    EXPECT_EQ(host->Mac, kMac);
    EXPECT_EQ(host->LastSeen, kStart);
    EXPECT_EQ(host->LastModified, kStart);
    // 604800 seconds are seven days, 7 * 24 * 3600. The DHCP record and the host itself both start
    // with this lifetime.
    EXPECT_EQ(host->Dhcp.getExpiration(), kStart + 604800);
    EXPECT_EQ(host->MatchTime, 0);
    EXPECT_TRUE(host->UploadsEnabled());

    EXPECT_EQ(host->getExpiration(), kStart + 604800);
    // One second before the expiry the host still lives; in the second of the expiry itself it
    // already counts as expired.
    Clock::pin(kStart + 604799);
    EXPECT_FALSE(host->isExpired());
    Clock::pin(kStart + 604800);
    EXPECT_TRUE(host->isExpired());

    // Expires is stored, but the host's expiry still follows LastSeen.
    EXPECT_EQ(host->setExpiration(10), kStart + 604800);
    // The call adds its 10 seconds to the pinned time kStart + 604800. The expiry it returns is
    // still LastSeen + 604800, which has been reached, so the host stays expired.
    EXPECT_EQ(host->Expires, kStart + 604810);
    EXPECT_TRUE(host->isExpired());
}

TEST_F(HostTest, FlowsAreFiledPerDestinationAndFamily) {
    struct Case {
        std::string name;
        std::string destination;
        bool ipv6;
    };
    // The mapped address is filed as IPv6: the way the text is written decides, not the IPv4
    // address inside it.
    const std::vector<Case> cases = {
        {"IPv4", "203.0.113.5", false},
        {"IPv6", "2001:db8::5", true},
        {"IPv4-mapped IPv6", "::ffff:198.51.100.7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so the sizes checked below count only the destination of this
        // case.
        host = std::make_unique<Host>(kMac, false);
        Clock::pin(kStart);
        EXPECT_TRUE(host->setFlowEntry(40000, c.destination, 443, 6, 3600));
        EXPECT_EQ(host->FlowCacheIpv4.size(), c.ipv6 ? 0u : 1u);
        EXPECT_EQ(host->FlowCacheIpv6.size(), c.ipv6 ? 1u : 0u);
        const FlowEntryList* list = flows(c.destination);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->Flows.size(), 1u);
        const FlowEntry* first = list->find(40000, 443, 6);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->SrcPort, 40000);
        EXPECT_EQ(first->DstPort, 443);
        EXPECT_EQ(first->Protocol, 6);
        EXPECT_EQ(first->Expires, kStart + 3600);
        // ReachedUntil belongs to the destination and not to one flow: it holds the latest expiry
        // that any of its flows was given.
        EXPECT_EQ(list->ReachedUntil, kStart + 3600);

        // The same flow again only renews the entry's expiry.
        Clock::pin(kStart + 100);
        EXPECT_FALSE(host->setFlowEntry(40000, c.destination, 443, 6, 7200));
        ASSERT_EQ(list->Flows.size(), 1u);
        // The same address as before shows that the entry was updated in place. The pointer is not
        // used after the insertions below, so the test does not rely on entries staying where they
        // are when the list grows.
        EXPECT_EQ(list->find(40000, 443, 6), first);
        EXPECT_EQ(first->Expires, kStart + 100 + 7200);
        EXPECT_EQ(list->ReachedUntil, kStart + 100 + 7200);
        EXPECT_EQ(host->LastSeen, kStart + 100);
        EXPECT_EQ(host->LastModified, kStart + 100);

        // Another source port, another destination port, another protocol: each a flow of
        // its own, each found by its key. A shorter lifetime never moves ReachedUntil back.
        EXPECT_TRUE(host->setFlowEntry(40001, c.destination, 443, 6, 3600));
        EXPECT_TRUE(host->setFlowEntry(40000, c.destination, 444, 6, 3600));
        EXPECT_TRUE(host->setFlowEntry(40000, c.destination, 443, 17, 3600));
        ASSERT_EQ(list->Flows.size(), 4u);
        EXPECT_EQ(list->find(40001, 443, 6)->SrcPort, 40001);
        EXPECT_EQ(list->find(40000, 444, 6)->DstPort, 444);
        EXPECT_EQ(list->find(40000, 443, 17)->Protocol, 17);
        // Port 40001 and protocol 17 each occur in a stored flow, but not together, so a lookup
        // has to compare the whole key.
        EXPECT_EQ(list->find(40001, 443, 17), nullptr);
        // The three new flows end at kStart + 3700, before the kStart + 7300 reached by the
        // renewed one, so the later time stays.
        EXPECT_EQ(list->ReachedUntil, kStart + 100 + 7200);
        // All four flows share one destination entry, in one of the two maps.
        EXPECT_EQ(host->FlowCacheIpv4.size() + host->FlowCacheIpv6.size(), 1u);
    }
}

TEST_F(HostTest, SsdpGroupIsIgnoredButStampsLastSeen) {
    // An ignored flow leaves nothing in the maps, so the debug log is read to see that it was
    // skipped on purpose.
    host->Debug = true;
    Clock::pin(kStart + 5);
    LogCapture capture;
    // The multicast group and port of SSDP: such traffic is discovery and says nothing about a
    // destination the host talks to. The false return means that nothing was filed.
    EXPECT_FALSE(host->setFlowEntry(40000, "239.255.255.250", 1900, 17, 3600));
    EXPECT_NE(capture.text().find("Host: Ignoring flow to 239.255.255.0"), std::string::npos);
    EXPECT_TRUE(host->FlowCacheIpv4.empty());
    EXPECT_EQ(host->LastSeen, kStart + 5);
    // Nothing was stored, so LastModified stays at the host's creation while LastSeen moves on.
    EXPECT_EQ(host->LastModified, kStart);

    // Only the group itself is ignored.
    EXPECT_TRUE(host->setFlowEntry(40000, "239.255.255.251", 1900, 17, 3600));
    EXPECT_EQ(host->FlowCacheIpv4.size(), 1u);
}

TEST_F(HostTest, DestinationThatIsNoAddressThrowsAfterStamping) {
    // The texts fail in different ways: no address at all, an empty text, an octet above 255 and
    // an IPv6 address with two "::". Both address families report this with the same exception
    // type.
    for (const std::string text : {"not-an-address", "", "203.0.113.300", "2001:db8::5::1"}) {
        SCOPED_TRACE(text);
        // The clock moves in each round, so a stamp left by the round before cannot pass for a new
        // one.
        Clock::pin(Clock::now() + 7);
        EXPECT_THROW(host->setFlowEntry(40000, text, 443, 6, 3600), Tins::invalid_address);
        EXPECT_EQ(host->LastSeen, Clock::now());
        // Both stamps are set before the text is parsed, so the exception leaves them moved and
        // only the flow maps untouched.
        EXPECT_EQ(host->LastModified, Clock::now());
        EXPECT_TRUE(host->FlowCacheIpv4.empty());
        EXPECT_TRUE(host->FlowCacheIpv6.empty());
    }
}

TEST_F(HostTest, PruneRemovesExpiredEntriesAndEmptyDestinations) {
    // One destination gets a short and a long flow, so it must survive the first prune with one
    // entry. Of the three others, two have only a short flow and go entirely, and one has only a
    // long flow and stays.
    ASSERT_TRUE(host->setFlowEntry(40000, "203.0.113.5", 443, 6, 10));
    ASSERT_TRUE(host->setFlowEntry(40001, "203.0.113.5", 443, 6, 100));
    ASSERT_TRUE(host->setFlowEntry(40000, "198.51.100.9", 80, 6, 10));
    ASSERT_TRUE(host->setFlowEntry(40000, "2001:db8::5", 443, 6, 10));
    ASSERT_TRUE(host->setFlowEntry(40001, "2001:db8::6", 443, 6, 100));

    // One second before the short flows end, so nothing may be removed yet.
    Clock::pin(kStart + 9);
    EXPECT_EQ(host->Prune(false), 0u);
    EXPECT_EQ(host->FlowCacheIpv4.size(), 2u);
    EXPECT_EQ(host->FlowCacheIpv6.size(), 2u);

    // Entries expiring exactly now go; a destination goes with its last entry.
    Clock::pin(kStart + 10);
    EXPECT_NE(host->Prune(false), 0u);
    ASSERT_EQ(host->FlowCacheIpv4.size(), 1u);
    // Looked up after the prune, since a pointer taken before it might lead to an entry that is
    // gone.
    const FlowEntryList* kept = flows("203.0.113.5");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->Flows.size(), 1u);
    EXPECT_NE(kept->find(40001, 443, 6), nullptr);
    ASSERT_EQ(host->FlowCacheIpv6.size(), 1u);
    EXPECT_NE(flows("2001:db8::6"), nullptr);
    EXPECT_EQ(host->Prune(false), 0u);

    // Force removes the flows that have not expired yet, in both families.
    EXPECT_NE(host->Prune(true), 0u);
    EXPECT_TRUE(host->FlowCacheIpv4.empty());
    EXPECT_TRUE(host->FlowCacheIpv6.empty());
    EXPECT_EQ(host->Prune(true), 0u);
    // Force empties the flow maps but does not touch the lifetime of the host.
    EXPECT_FALSE(host->isExpired());
}

TEST_F(HostTest, DestroyedFlowLeavesButItsDestinationIsReportedForItsInterval) {
    host->Uuid = "uuid-camera";
    // The host has to have asked for the name to which the caches below map both addresses; that
    // ties the flows to a name in the report.
    host->addorupdateDnsQueryList("cloud.example.com");
    DnsIpCache<Tins::IPv4Address> ipv4;
    DnsIpCache<Tins::IPv6Address> ipv6;
    DnsCnameCache cnames;
    // The records are valid for a day, far beyond the hour this test covers, so a change in the
    // report comes from the flows and not from an expired name.
    ipv4.addorupdateResourceRecord("cloud.example.com", Tins::IPv4Address("203.0.113.10"),
                                   kStart + 86400);
    ipv6.addorupdateResourceRecord("cloud.example.com", Tins::IPv6Address("2001:db8::10"),
                                   kStart + 86400);
    // Gives the whole report as one text, so that two reports can be compared at once. The text is
    // empty when TrafficStats returns false.
    const auto report = [&] {
        json entry;
        return host->TrafficStats(entry, 3600, false, ipv4, ipv6, cnames) ? entry.dump() : "";
    };
    ASSERT_TRUE(host->setFlowEntry(40000, "203.0.113.10", 443, 6, 3600));
    ASSERT_TRUE(host->setFlowEntry(40001, "203.0.113.10", 443, 6, 3600));
    ASSERT_TRUE(host->setFlowEntry(40000, "2001:db8::10", 443, 6, 3600));
    const std::string before = report();
    ASSERT_NE(before.find("203.0.113.10"), std::string::npos);
    ASSERT_NE(before.find("2001:db8::10"), std::string::npos);

    // Only the flow named goes; an unknown flow or destination is no error.
    Clock::pin(kStart + 10);
    EXPECT_TRUE(host->removeFlowEntry(40000, "203.0.113.10", 443, 6));
    // The same flow a second time: it is already gone, which is answered with false and not with
    // an error.
    EXPECT_FALSE(host->removeFlowEntry(40000, "203.0.113.10", 443, 6));
    // The ports and the address fit a stored flow but the protocol does not, so nothing is
    // removed.
    EXPECT_FALSE(host->removeFlowEntry(40001, "203.0.113.10", 443, 17));
    EXPECT_FALSE(host->removeFlowEntry(40001, "198.51.100.1", 443, 6));
    EXPECT_THROW(host->removeFlowEntry(40001, "not-an-address", 443, 6), Tins::invalid_address);
    ASSERT_NE(flows("203.0.113.10"), nullptr);
    EXPECT_EQ(flows("203.0.113.10")->find(40000, 443, 6), nullptr);
    EXPECT_NE(flows("203.0.113.10")->find(40001, 443, 6), nullptr);

    // With every flow gone, the destinations stay filed and the report says the same.
    EXPECT_TRUE(host->removeFlowEntry(40001, "203.0.113.10", 443, 6));
    EXPECT_TRUE(host->removeFlowEntry(40000, "2001:db8::10", 443, 6));
    // The destination entry is still there, only its list of flows is empty. Its ReachedUntil is
    // what keeps it in the report.
    EXPECT_TRUE(flows("203.0.113.10")->Flows.empty());
    EXPECT_TRUE(flows("2001:db8::10")->Flows.empty());
    EXPECT_EQ(host->Prune(false), 0u);
    EXPECT_EQ(report(), before);
    // The last second before ReachedUntil, kStart + 3600: the destination without flows must still
    // be reported.
    Clock::pin(kStart + 3599);
    EXPECT_EQ(host->Prune(false), 0u);
    EXPECT_EQ(report(), before);

    // A new connection with the same ports is a flow again.
    EXPECT_TRUE(host->setFlowEntry(40001, "2001:db8::10", 443, 6, 3600));

    // The end of the interval takes the destination without flows, not the renewed one.
    Clock::pin(kStart + 3600);
    EXPECT_NE(host->Prune(false), 0u);
    // Its time ended at kStart + 3600, which is now. The IPv6 destination was renewed at kStart +
    // 3599 for another 3600 seconds and so lasts until kStart + 7199.
    EXPECT_EQ(flows("203.0.113.10"), nullptr);
    ASSERT_NE(flows("2001:db8::10"), nullptr);
    EXPECT_EQ(host->FlowCacheIpv4.size() + host->FlowCacheIpv6.size(), 1u);
    const std::string after = report();
    EXPECT_EQ(after.find("203.0.113.10"), std::string::npos);
    EXPECT_NE(after.find("2001:db8::10"), std::string::npos);

    // Force takes a destination without flows before its time, too.
    EXPECT_TRUE(host->removeFlowEntry(40001, "2001:db8::10", 443, 6));
    EXPECT_NE(host->Prune(true), 0u);
    EXPECT_TRUE(host->FlowCacheIpv6.empty());
    // No destination is left, so there is nothing to report, although the host still has its DNS
    // name and the caches still have their records.
    EXPECT_EQ(report(), "");
}

TEST_F(HostTest, DhcpDataKeepsKnownValues) {
    ASSERT_TRUE(host->setDhcp("192.168.50.10", kMac, "phone", "android-dhcp-13"));
    struct Case {
        std::string name;
        std::string ip, hostname, vendor;
        std::string expectedIp, expectedHostname, expectedVendor;
    };
    // The cases run in order on one host. The hostname "tablet" stored by the second case is the
    // one that the third, which sends none, must keep.
    const std::vector<Case> cases = {
        {"unset address and empty texts keep all", "0.0.0.0", "", "", "192.168.50.10", "phone",
         "android-dhcp-13"},
        {"empty address keeps it", "", "tablet", "", "192.168.50.10", "tablet", "android-dhcp-13"},
        {"new values replace", "192.168.50.11", "", "MSFT 5.0", "192.168.50.11", "tablet",
         "MSFT 5.0"},
    };
    time_t now = kStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::pin(now += 50);
        EXPECT_TRUE(host->setDhcp(c.ip, kMac, c.hostname, c.vendor));
        EXPECT_EQ(host->Dhcp.IpAddress, c.expectedIp);
        EXPECT_EQ(host->Dhcp.DhcpHostname, c.expectedHostname);
        EXPECT_EQ(host->Dhcp.DhcpVendor, c.expectedVendor);
        EXPECT_EQ(host->Dhcp.Mac, kMac);
        EXPECT_EQ(host->LastSeen, now);
        // The stamps and the DHCP expiry move with every accepted call, even in the first case,
        // where no stored value changes.
        EXPECT_EQ(host->LastModified, now);
        EXPECT_EQ(host->Dhcp.getExpiration(), now + 604800);
    }

    // The host's own MAC is stored, whatever valid address the request carried.
    EXPECT_TRUE(host->setDhcp("", MacAddress("02:00:00:00:00:99"), "", ""));
    EXPECT_EQ(host->Dhcp.Mac, kMac);

    Clock::pin(now + 50);
    // A zero MAC is refused before anything is stored. The clock was moved by 50 seconds first, so
    // a stamp or an expiry set by mistake would show in the checks below.
    EXPECT_FALSE(host->setDhcp("192.168.50.12", MacAddress(uint64_t{0}), "other", "other"));
    EXPECT_EQ(host->Dhcp.IpAddress, "192.168.50.11");
    EXPECT_EQ(host->Dhcp.DhcpHostname, "tablet");
    EXPECT_EQ(host->Dhcp.DhcpVendor, "MSFT 5.0");
    EXPECT_EQ(host->LastSeen, now);
    EXPECT_EQ(host->Dhcp.getExpiration(), now + 604800);
}

TEST_F(HostTest, SsdpInfoStoredOnlyWhenItDiffers) {
    auto info = std::make_shared<SsdpHost>();
    info->IpAddress = "192.168.50.20";
    info->Server = "Linux UPnP/1.0";
    // A closed loopback port: the description fetch fails at once and goes nowhere.
    info->Location = "http://127.0.0.1:9/description.xml";
    info->DeviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";

    Clock::pin(kStart + 10);
    EXPECT_TRUE(host->setSsdpInfo(info));
    EXPECT_EQ(host->Ssdp.Location, info->Location);
    EXPECT_EQ(host->Ssdp.DeviceType, info->DeviceType);
    EXPECT_EQ(host->LastSeen, kStart + 10);
    EXPECT_EQ(host->LastModified, kStart + 10);

    struct Case {
        std::string name;
        // Applied to a copy of the record the host holds, so a case differs from the stored data
        // only in what it changes here.
        std::function<void(SsdpHost&)> change;
        bool stored;
        std::string deviceType;  // held afterwards
    };
    const std::string basic = "urn:schemas-upnp-org:device:Basic:1";
    // A new device type alone is not counted as a difference. It is taken over only together with
    // one that is, such as another location.
    const std::vector<Case> cases = {
        {"same record", [](SsdpHost&) {}, false, info->DeviceType},
        // Not stored, so the new device type is not taken either.
        {"device type only", [&](SsdpHost& r) { r.DeviceType = basic; }, false, info->DeviceType},
        {"another location",
         [&](SsdpHost& r) {
             r.Location = "http://127.0.0.1:9/other.xml";
             r.DeviceType = basic;
         },
         true, basic},
    };
    time_t now = kStart + 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const time_t modifiedBefore = host->LastModified;
        auto next = std::make_shared<SsdpHost>(host->Ssdp);
        c.change(*next);
        Clock::pin(now += 10);
        EXPECT_EQ(host->setSsdpInfo(next), c.stored);
        // An announcement that is not stored is still a sign of life, so LastSeen moves in every
        // case.
        EXPECT_EQ(host->LastSeen, now);
        EXPECT_EQ(host->LastModified, c.stored ? now : modifiedBefore);
        // Holds for the refused records too, because those cases leave the location as it was.
        EXPECT_EQ(host->Ssdp.Location, next->Location);
        EXPECT_EQ(host->Ssdp.DeviceType, c.deviceType);
    }
}

TEST_F(HostTest, RepeatedAnnouncementKeepsTheFetchedDescription) {
    SsdpHost announcement;
    announcement.IpAddress = "192.168.50.20";
    announcement.Server = "Debian/12 DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0";
    announcement.Location = "http://127.0.0.1:9/rootDesc.xml";  // closed: fetches fail at once
    EXPECT_TRUE(host->setSsdpInfo(std::make_shared<SsdpHost>(announcement)));
    // As a successful fetch would have left it.
    host->Ssdp.FriendlyName = "media: minidlna";
    // The friendly name and the model name come from the description and not from the
    // announcement, so a repeated announcement has them empty. That must neither count as a change
    // nor wipe them.
    host->Ssdp.ModelName = "Windows Media Connect compatible (MiniDLNA)";

    Clock::pin(kStart + 30);
    EXPECT_FALSE(host->setSsdpInfo(std::make_shared<SsdpHost>(announcement)));
    EXPECT_EQ(host->Ssdp.FriendlyName, "media: minidlna");
    EXPECT_EQ(host->LastSeen, kStart + 30);
    // Still the time of the first store, since the repeat brought nothing new.
    EXPECT_EQ(host->LastModified, kStart);

    announcement.Server = "Debian/12 DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.1";  // new headers
    EXPECT_TRUE(host->setSsdpInfo(std::make_shared<SsdpHost>(announcement)));
    EXPECT_EQ(host->Ssdp.Server, announcement.Server);
    EXPECT_EQ(host->Ssdp.FriendlyName, "media: minidlna");  // merged, not replaced
}

// Each step is one datagram as a source makes it of what arrived, applied to what the steps
// before left; a datagram that says less than what is stored never erases anything, and only
// a real change moves LastModified.
TEST_F(HostTest, DiscoveryDatagramsThatSayLessEraseNothing) {
    struct Case {
        std::string name;
        // Runs the step. It is called in the loop and not while the table is built, so it meets
        // the state which the earlier steps left.
        std::function<bool()> apply;
        bool changed;
        std::function<void()> check;  // what the host holds afterwards
    };
    auto ssdp = [&](std::string userAgent, std::string server, std::string location) {
        auto record = std::make_shared<SsdpHost>();
        record->IpAddress = "192.168.50.20";
        record->UserAgent = std::move(userAgent);
        record->Server = std::move(server);
        record->Location = std::move(location);
        // The record is filled when the table is built but given to the host only when the step
        // runs. The closure shares ownership of it, so it outlives this call.
        return [this, record] { return host->setSsdpInfo(record); };
    };
    auto mdns = [&](MdnsHost record) {
        // Every record names the same sender, so the address is no difference after the first one
        // and cannot turn a poorer record into a change.
        record.IpAddress = "192.168.50.20";
        auto shared = std::make_shared<MdnsHost>(std::move(record));
        return [this, shared] { return host->setMdnsInfo(shared); };
    };
    auto wsd = [&](std::string types, std::string xaddrs) {
        auto record = std::make_shared<WsDiscoveryHost>();
        record->IpAddress = "192.168.50.20";
        record->Types = std::move(types);
        record->XAddrs = std::move(xaddrs);
        return [this, record] { return host->setWsDiscoveryInfo(record); };
    };
    const std::string server = "Linux/5.10 UPnP/1.0 Cast/1.0";
    const std::string location = "http://192.168.50.20:8008/ssdp/device-desc.xml";
    const std::string agent = "Android/13 UPnP/1.1 Cast/1.0";
    auto ssdpHolds = [&](std::string userAgent, std::string friendly) {
        // Captured by copy: the parameters are gone by the time the check runs.
        return [this, server, location, userAgent, friendly] {
            EXPECT_EQ(host->Ssdp.Server, server);
            EXPECT_EQ(host->Ssdp.Location, location);
            EXPECT_EQ(host->Ssdp.UserAgent, userAgent);
            EXPECT_EQ(host->Ssdp.FriendlyName, friendly);
        };
    };
    auto mdnsHolds = [&](std::string os) {
        return [this, os] {
            EXPECT_EQ(host->MdnsHostname, "Living-Room-TV.local");
            EXPECT_EQ(host->MdnsModelName, "Chromecast");
            EXPECT_EQ(host->MdnsManufacturer, "Google");
            EXPECT_EQ(host->MdnsOs, os);
        };
    };
    auto wsdHolds = [&] {
        EXPECT_EQ(host->WsDiscoveryTypes, "wsdp:Device pub:Computer");
        EXPECT_EQ(host->WsDiscoveryXaddrs, "http://192.168.50.20:5357/uuid");
    };
    MdnsHost full;
    full.Hostname = "Living-Room-TV.local";
    full.Manufacturer = "Google";
    full.ModelName = "Chromecast";
    MdnsHost addressOnly;  // a response with A records only: the sender and nothing else
    MdnsHost newOs;
    newOs.Os = "Android 13";
    SsdpDescription description;
    description.FriendlyName = "Living Room TV";

    // The order of the steps matters, since each one expects what the earlier ones stored. The
    // M-SEARCH, for example, brings only a user agent, and the server and location from the NOTIFY
    // and the friendly name from the description must all remain. A description is taken only for
    // the location now stored, so a late one for another location is dropped.
    const std::vector<Case> cases = {
        {"NOTIFY", ssdp("", server, location), true, ssdpHolds("", "")},
        {"its description arrives", [&] { return host->setSsdpDescription(location, description); },
         true, ssdpHolds("", "Living Room TV")},
        {"a description for a location no longer announced",
         [&] { return host->setSsdpDescription(location + "?old", SsdpDescription{}); }, false,
         ssdpHolds("", "Living Room TV")},
        {"M-SEARCH of the same device adds its user agent", ssdp(agent, "", ""), true,
         ssdpHolds(agent, "Living Room TV")},
        {"the M-SEARCH again", ssdp(agent, "", ""), false, ssdpHolds(agent, "Living Room TV")},
        {"NOTIFY with fewer headers", ssdp("", "", location), false,
         ssdpHolds(agent, "Living Room TV")},
        {"NOTIFY as before", ssdp("", server, location), false, ssdpHolds(agent, "Living Room TV")},
        {"mDNS response with names", mdns(full), true, mdnsHolds("")},
        {"mDNS response with A records only", mdns(addressOnly), false, mdnsHolds("")},
        {"mDNS response with one new TXT key", mdns(newOs), true, mdnsHolds("Android 13")},
        {"WS-Discovery Hello", wsd("wsdp:Device pub:Computer", "http://192.168.50.20:5357/uuid"),
         true, wsdHolds},
        {"WS-Discovery answer without XAddrs", wsd("wsdp:Device pub:Computer", ""), false,
         wsdHolds},
        {"WS-Discovery answer with neither", wsd("", ""), false, wsdHolds},
    };
    time_t now = kStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const time_t modifiedBefore = host->LastModified;
        Clock::pin(now += 10);
        EXPECT_EQ(c.apply(), c.changed);
        // The clock moves ten seconds with each step, so this tells a change made now from one
        // made by an earlier step.
        EXPECT_EQ(host->LastModified, c.changed ? now : modifiedBefore);
        c.check();
    }
    // Each protocol keeps the sender's address in a member of its own.
    EXPECT_EQ(host->MdnsIpAddress, "192.168.50.20");
    EXPECT_EQ(host->WsDiscoveryIpAddress, "192.168.50.20");
}

TEST_F(HostTest, MdnsAndWsDiscoveryInfoStoredWhenAnyFieldDiffers) {
    struct Case {
        std::string name;
        std::function<bool()> set;  // sets the record held by the case, as changed so far
        std::function<void()> change;
        std::function<bool()> copied;
    };
    // One record for each protocol serves all its cases and is filled field by field. It therefore
    // differs from what the host holds in just one field each time, and that one must be enough to
    // have it stored.
    auto mdns = std::make_shared<MdnsHost>();
    auto wsd = std::make_shared<WsDiscoveryHost>();
    // Pairs a field of the record with the host member it must be copied to, and builds the three
    // functions of the case from them.
    auto mdnsCase = [&](std::string name, std::string MdnsHost::*field, std::string Host::*member) {
        // The record lives until the end of the test, so the closures may refer to it. The field,
        // the member and the name are parameters of this call and have to be copied where they are
        // used later.
        return Case{name, [&] { return host->setMdnsInfo(mdns); },
                    [&mdns, field, name] { (*mdns).*field = name + " value"; },
                    [this, &mdns, field, member] { return (*host).*member == (*mdns).*field; }};
    };
    auto wsdCase = [&](std::string name, std::string WsDiscoveryHost::*field,
                       std::string Host::*member) {
        return Case{name, [&] { return host->setWsDiscoveryInfo(wsd); },
                    [&wsd, field, name] { (*wsd).*field = name + " value"; },
                    [this, &wsd, field, member] { return (*host).*member == (*wsd).*field; }};
    };
    const std::vector<Case> cases = {
        mdnsCase("mDNS Hostname", &MdnsHost::Hostname, &Host::MdnsHostname),
        mdnsCase("mDNS IpAddress", &MdnsHost::IpAddress, &Host::MdnsIpAddress),
        mdnsCase("mDNS Os", &MdnsHost::Os, &Host::MdnsOs),
        mdnsCase("mDNS Hw", &MdnsHost::Hw, &Host::MdnsHw),
        mdnsCase("mDNS DeviceUrl", &MdnsHost::DeviceUrl, &Host::MdnsDeviceUrl),
        mdnsCase("mDNS Manufacturer", &MdnsHost::Manufacturer, &Host::MdnsManufacturer),
        mdnsCase("mDNS ModelName", &MdnsHost::ModelName, &Host::MdnsModelName),
        wsdCase("WS-Discovery IpAddress", &WsDiscoveryHost::IpAddress, &Host::WsDiscoveryIpAddress),
        wsdCase("WS-Discovery Types", &WsDiscoveryHost::Types, &Host::WsDiscoveryTypes),
        wsdCase("WS-Discovery XAddrs", &WsDiscoveryHost::XAddrs, &Host::WsDiscoveryXaddrs),
    };
    time_t now = kStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new value contains the name of the case and so differs from all others; a field
        // copied to the wrong member would not go unnoticed.
        c.change();
        Clock::pin(now += 10);
        EXPECT_TRUE(c.set());
        EXPECT_TRUE(c.copied());
        EXPECT_EQ(host->LastModified, now);

        // The same record again, ten seconds later: it is not stored, so only LastSeen moves and
        // LastModified stays ten seconds behind.
        Clock::pin(now += 10);
        EXPECT_FALSE(c.set());
        EXPECT_EQ(host->LastSeen, now);
        EXPECT_EQ(host->LastModified, now - 10);
    }
    // Every field set so far is still held: each store copied the whole record.
    EXPECT_EQ(host->MdnsHostname, "mDNS Hostname value");
    EXPECT_EQ(host->MdnsModelName, "mDNS ModelName value");
    EXPECT_EQ(host->WsDiscoveryIpAddress, "WS-Discovery IpAddress value");
    EXPECT_EQ(host->WsDiscoveryXaddrs, "WS-Discovery XAddrs value");
}

TEST_F(HostTest, DnsQueryListKeepsOneEntryPerNameThroughPrunesAndDirectChanges) {
    constexpr int kNames = 200;
    const auto name = [](int i) { return "q" + std::to_string(i) + ".example.com"; };
    for (int i = 0; i < kNames; ++i) {
        host->addorupdateDnsQueryList(name(i));
    }
    // Ten seconds on, only the even names are asked again. The odd ones are then older than the 5
    // seconds given to the prune below, which therefore removes 100 of the 200.
    Clock::pin(kStart + 10);
    for (int i = 0; i < kNames; i += 2) {
        // In capitals, so this must renew the entry filed in lower case. A second entry would
        // raise the size above 200.
        host->addorupdateDnsQueryList("Q" + std::to_string(i) + ".Example.COM");
    }
    ASSERT_EQ(host->DnsQueryList.size(), static_cast<size_t>(kNames));
    EXPECT_EQ(host->DnsQueryList.at(name(4)), kStart + 10);
    EXPECT_EQ(host->DnsQueryList.at(name(5)), kStart);

    // The names not asked again go; asked once more, they come back with the new time.
    EXPECT_EQ(host->pruneDnsQueryList(5, false), static_cast<uint32_t>(kNames / 2));
    Clock::pin(kStart + 20);
    for (int i = 0; i < kNames; ++i) {
        host->addorupdateDnsQueryList(name(i));
    }
    ASSERT_EQ(host->DnsQueryList.size(), static_cast<size_t>(kNames));
    // An odd name, which was pruned and came back, and an even one, which stayed, end up with the
    // same time.
    EXPECT_EQ(host->DnsQueryList.at(name(5)), kStart + 20);
    EXPECT_EQ(host->DnsQueryList.at(name(4)), kStart + 20);

    // Entries removed or added straight in the public list are known to the next query.
    Clock::pin(kStart + 30);
    host->DnsQueryList.erase(name(1));
    host->addorupdateDnsQueryList(name(1));
    host->DnsQueryList["direct.example.com"] = kStart;
    host->addorupdateDnsQueryList("DIRECT.example.com");
    // The 200 names plus the one added directly. The query in capitals renewed that one instead of
    // adding another.
    EXPECT_EQ(host->DnsQueryList.size(), static_cast<size_t>(kNames + 1));
    EXPECT_EQ(host->DnsQueryList.at(name(1)), kStart + 30);
    EXPECT_EQ(host->DnsQueryList.at("direct.example.com"), kStart + 30);
}

TEST_F(HostTest, DnsQueryListLowerCasesAndAges) {
    Clock::pin(kStart + 5);
    host->addorupdateDnsQueryList("Example.COM");
    EXPECT_EQ(host->DnsQueryList.count("example.com"), 1u);
    EXPECT_EQ(host->DnsQueryList.count("Example.COM"), 0u);
    EXPECT_TRUE(host->inDnsQueryList("Example.COM"));
    EXPECT_TRUE(host->inDnsQueryList("example.com"));
    EXPECT_FALSE(host->inDnsQueryList("example.org"));
    // A query alone does not count as seeing the host.
    EXPECT_EQ(host->LastSeen, kStart);
    EXPECT_EQ(host->LastModified, kStart);

    // Asked one second before edge.example, so that the prune below can fall exactly between the
    // two.
    host->addorupdateDnsQueryList("old.example");
    Clock::pin(kStart + 6);
    host->addorupdateDnsQueryList("edge.example");
    host->addorupdateDnsQueryList("EXAMPLE.com");  // asked again: its time moves
    EXPECT_EQ(host->DnsQueryList.at("example.com"), kStart + 6);

    // At kStart + 5 + 604801, old.example was asked 604801 s ago, edge.example 604800 s ago.
    Clock::pin(kStart + 5 + 604801);
    // A name goes only when it is older than the lifetime: at 604800 seconds it stays, at 604801
    // it goes. Flows differ, as they leave in the very second of their expiry.
    host->Prune(false);
    EXPECT_FALSE(host->inDnsQueryList("old.example"));
    EXPECT_TRUE(host->inDnsQueryList("edge.example"));
    EXPECT_TRUE(host->inDnsQueryList("example.com"));

    EXPECT_EQ(host->pruneDnsQueryList(Host::kLifetime, false), 0u);
    // With an age of 0 every name asked before the present second goes, here the two that the
    // prune above spared.
    EXPECT_EQ(host->pruneDnsQueryList(0, false), 2u);

    host->addorupdateDnsQueryList("a.example");
    host->addorupdateDnsQueryList("b.example");
    // Both names were asked just now, so only force can remove them.
    EXPECT_EQ(host->pruneDnsQueryList(Host::kLifetime, true), 2u);
    EXPECT_TRUE(host->DnsQueryList.empty());

    host->addorupdateDnsQueryList("c.example");
    // Force given to the host's own Prune reaches the DNS names as well as the flows.
    host->Prune(true);
    EXPECT_TRUE(host->DnsQueryList.empty());
}

TEST_F(HostTest, Ipv6AddressesAreKeptBySightingAndCapped) {
    // The counters are shared by the whole process, so they are cleared before the test and again
    // at its end to keep the counts of other tests apart.
    DropCounters::reset();
    // Lists the addresses in their stored order, from the one seen least recently to the one seen
    // last.
    const auto texts = [this] {
        std::vector<std::string> all;
        for (const auto& address : host->Ipv6Addresses) {
            all.push_back(address.to_string());
        }
        return all;
    };
    EXPECT_TRUE(host->addIpv6Address(Tins::IPv6Address("fe80::20")));
    EXPECT_EQ(host->Ipv6Address, "fe80::20");  // a link-local address while there is no other
    EXPECT_TRUE(host->addIpv6Address(Tins::IPv6Address("2001:db8:50::20")));
    EXPECT_TRUE(host->addIpv6Address(Tins::IPv6Address("fe80::21")));
    EXPECT_EQ(host->Ipv6Address, "2001:db8:50::20");  // the global one, though seen earlier
    EXPECT_FALSE(host->addIpv6Address(Tins::IPv6Address("fe80::20")));  // known: it moves
    // The known address moved to the end and was not added again. That leaves 2001:db8:50::20 in
    // front, next to be evicted.
    EXPECT_EQ(texts(), (std::vector<std::string>{"2001:db8:50::20", "fe80::21", "fe80::20"}));

    // Temporary addresses come and go: the one seen least recently leaves first.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(host->addIpv6Address(Tins::IPv6Address("2001:db8:50::" + std::to_string(i))));
    }
    // Three addresses were known and six are new, which makes nine. One eviction brings them down
    // to the limit of eight.
    EXPECT_EQ(host->Ipv6Addresses.size(), Host::kMaxIpv6Addresses);
    EXPECT_EQ(DropCounters::get("host.ipv6-addresses-evicted"), 1u);
    // The evicted address is 2001:db8:50::20. Being global, and the preferred one until the loop,
    // did not protect it; only the order of sighting counts.
    EXPECT_EQ(texts().front(), "fe80::21");
    // Among the global addresses the one seen last is preferred.
    EXPECT_EQ(host->Ipv6Address, "2001:db8:50::6");
    EXPECT_FALSE(host->addIpv6Address(Tins::IPv6Address("2001:db8:50::6")));  // seen last already
    // A sighting of a known address adds nothing, so it evicts nothing even when the list is full.
    EXPECT_EQ(DropCounters::get("host.ipv6-addresses-evicted"), 1u);
    DropCounters::reset();
}

}  // namespace
