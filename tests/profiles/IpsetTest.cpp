#include "profiles/Ipset.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/IpsetNamespaceTest.h"
#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

// Adds no members; it gives the kernel tests a suite name of their own on top of the shared base.
// The plain TEST cases at the end do without that base because they open no set.
class IpsetTest : public vornel::test::IpsetNamespaceTest {};

TEST_F(IpsetTest, OpenCreatesHashIpSetOfTheFamilyWithPerElementTimeouts) {
    struct Case {
        std::string name;
        bool ipv4;
        // The trailing space in the values matters: without it "family inet" would also match a
        // header that says "family inet6".
        std::string family;
    };
    const std::vector<Case> cases = {
        {"VorTestOpen4", true, "family inet "},
        {"VorTestOpen6", false, "family inet6 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ipset set;
        set.Open(c.name, "hash:ip", c.ipv4, false);
        EXPECT_EQ(set.Name, c.name);
        EXPECT_EQ(set.Type, "hash:ip");
        EXPECT_EQ(set.Ipv4, c.ipv4);

        const std::string listing = list(c.name);
        EXPECT_NE(listing.find("Type: hash:ip\n"), std::string::npos) << listing;
        const auto header = listing.find("Header: " + c.family);
        ASSERT_NE(header, std::string::npos) << listing;
        // Cuts the listing down to the header line, so that a time-out shown elsewhere, such as
        // beside an element, can't satisfy the next check.
        const std::string headerLine = listing.substr(header, listing.find('\n', header) - header);
        // A default of 0 means the set supports time-outs, yet an element added without one stays
        // for good. The spaces on both sides keep a default such as 05 or 01 from being confused
        // with it.
        EXPECT_NE(headerLine.find(" timeout 0 "), std::string::npos) << headerLine;
    }
}

TEST_F(IpsetTest, OpenOfAnExistingSetKeepsItsElements) {
    const std::string name = "VorTestReopen";
    Ipset first;
    first.Open(name, "hash:ip", true, false);
    ASSERT_TRUE(first.Add(Tins::IPv4Address("192.0.2.10"), 0));

    Ipset second;
    EXPECT_NO_THROW(second.Open(name, "hash:ip", true, false));
    // The value is an optional, and an empty one never equals 0, so this proves both that the
    // element is still there and that it has no time-out.
    EXPECT_EQ(elementTimeout(name, "192.0.2.10"), 0);
}

TEST_F(IpsetTest, AddGivesTheElementItsTimeout) {
    Ipset v4;
    v4.Open("VorTestAdd4", "hash:ip", true, false);
    Ipset v6;
    v6.Open("VorTestAdd6", "hash:ip", false, false);

    struct Case {
        std::string name;
        std::string address;
        long timeout;
        long atMost;   // the kernel shows the seconds left, which can only have dropped
        long atLeast;  // a generous lower bound, far below what any run takes
    };
    std::vector<Case> cases = {
        {"IPv4 with time-out", "192.0.2.1", 3600, 3600, 3000},
        {"IPv6 with time-out", "2001:db8::1", 3600, 3600, 3000},
        {"0 adds without time-out", "192.0.2.2", 0, 0, 0},
        {"IPv6 0 adds without time-out", "2001:db8::2", 0, 0, 0},
        {"longer than the kernel takes is clamped", "192.0.2.3", 4000000, Ipset::kMaxTimeout,
         Ipset::kMaxTimeout - 600},
    };
    // Cut to 32 bits unclamped, this would become a time-out of 10 seconds; a 32-bit long
    // cannot hold it to begin with.
    if (sizeof(long) > 4) {
        cases.push_back({"beyond 32 bits is clamped, not cut", "2001:db8::3",
                         static_cast<long>(int64_t{4294967306}), Ipset::kMaxTimeout,
                         Ipset::kMaxTimeout - 600});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ipv4 = c.address.find(':') == std::string::npos;
        const bool added = ipv4 ? v4.Add(Tins::IPv4Address(c.address), c.timeout)
                                : v6.Add(Tins::IPv6Address(c.address), c.timeout);
        ASSERT_TRUE(added);
        const auto left = elementTimeout(ipv4 ? v4.Name : v6.Name, c.address);
        ASSERT_TRUE(left.has_value());
        EXPECT_LE(*left, c.atMost);
        EXPECT_GE(*left, c.atLeast);
    }
}

TEST_F(IpsetTest, AddOfAPresentElementRenewsItsTimeout) {
    Ipset set;
    set.Open("VorTestRenew", "hash:ip", true, false);
    const Tins::IPv4Address address("192.0.2.20");

    ASSERT_TRUE(set.Add(address, 100));
    ASSERT_LE(elementTimeout(set.Name, "192.0.2.20").value_or(-1), 100);
    ASSERT_TRUE(set.Add(address, 50000));
    // The bound lies between the old 100 and the new 50000, so only a renewed element passes. A
    // missing one reads as -1 and fails.
    EXPECT_GT(elementTimeout(set.Name, "192.0.2.20").value_or(-1), 40000);
    // A shorter time-out replaces a longer one too: the element takes the newest.
    ASSERT_TRUE(set.Add(address, 30));
    EXPECT_LE(elementTimeout(set.Name, "192.0.2.20").value_or(-1), 30);
}

// Covers the lower end of the range: Add must accept -5 and report success, not refuse it or treat
// it like 0, which would keep the element for good.
TEST_F(IpsetTest, NegativeTimeoutBecomesOneSecond) {
    Ipset set;
    set.Open("VorTestNegative", "hash:ip", true, false);
    // Handed on as an unsigned number it would be far beyond what the kernel takes.
    ASSERT_TRUE(set.Add(Tins::IPv4Address("192.0.2.30"), -5));
    // The element may already have expired; if it is still there it has at most a second.
    const auto left = elementTimeout(set.Name, "192.0.2.30");
    if (left) {
        EXPECT_LE(*left, 1);
        EXPECT_GE(*left, 0);
    }
}

TEST_F(IpsetTest, OpenRejectsOtherTypesAfterTheLibraryLookup) {
    struct Case {
        std::string type;
        bool invalidArgument;  // else runtime_error from the failed type lookup
        std::string what;
    };
    // The two cases stop Open at different stages, and the exception type tells which:
    // invalid_argument comes from the class's own type check, runtime_error from the library
    // lookup before it.
    const std::vector<Case> cases = {
        // A type libipset and the kernel know, but that this class does not make.
        {"hash:net", true, "Unknown ipset data type hash:net"},
        // A name libipset does not know fails at the type lookup, before the type check.
        {"hash:nonsense", false, "Can't create ipset VorTestType: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Ipset set;
        try {
            set.Open("VorTestType", c.type, true, false);
            ADD_FAILURE() << "Open did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalidArgument);
            EXPECT_EQ(std::string(e.what()), c.what);
        } catch (const IpsetTypeUnsupported& e) {
            ADD_FAILURE() << "unsupported type reported for " << c.type << ": " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalidArgument);
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means "begins with". Only the prefix is compared because the library's own error
            // text follows it.
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        }
        // Open stores the name and type even when it throws, so these fields don't show that a set
        // exists. The empty listing does.
        EXPECT_EQ(set.Type, c.type);
        EXPECT_EQ(set.Name, "VorTestType");
        EXPECT_EQ(list("VorTestType"), "");
    }
}

TEST_F(IpsetTest, OpenOfHashMacOnAKernelWithoutItThrowsTypeUnsupported) {
    // The mirror image of the check in MacCommandAddsToAHashMacSet: a kernel that skips one of the
    // two tests runs the other.
    if (kernelHasHashMac()) {
        GTEST_SKIP() << "this kernel has hash:mac";
    }
    const std::string name = getIpsetName("0b7e3c1a-5d2f-4e8a-9c61-2f4d8b0a7e13", true, false);
    Ipset set;
    // Open both logs and throws here, with different wording, so the capture must already be
    // running when it is called.
    LogCapture capture;
    try {
        set.Open(name, "hash:mac", false, false);
        ADD_FAILURE() << "Open did not throw";
    } catch (const IpsetTypeUnsupported& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create ipset " + name + ": ", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("set type not supported"), std::string::npos)
            << e.what();
    }
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("Ipset: Can't create setname " + name + ": "), std::string::npos)
        << logged;
    EXPECT_EQ(set.Name, name);
    EXPECT_EQ(set.Type, "hash:mac");

    // The set was not made, so a later MAC command fails in the kernel and throws.
    EXPECT_THROW(set.ipset_exec(IPSET_CMD_ADD, std::string("02:00:5E:10:00:01"), 604800),
                 std::runtime_error);
}

TEST_F(IpsetTest, MacCommandAddsToAHashMacSet) {
    if (!kernelHasHashMac()) {
        GTEST_SKIP() << "this kernel has no hash:mac set type";
    }
    Ipset set;
    set.Open("VorTestMac", "hash:mac", false, false);
    // Wrapping the literal in std::string selects the text form of ipset_exec outright; the
    // address tests pass Tins types to the same name.
    ASSERT_TRUE(set.ipset_exec(IPSET_CMD_ADD, std::string("02:00:5E:10:00:01"), 604800));
    const auto left = elementTimeout("VorTestMac", "02:00:5E:10:00:01");
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, 604800);
    // Allows 4800 seconds to pass between adding and reading, while still showing that the
    // requested time-out was applied.
    EXPECT_GT(*left, 600000);
}

TEST_F(IpsetTest, TextCommandParsesTheElementForTheSetsType) {
    // The text form parses its argument as whatever element the set's type takes; on a
    // hash:ip set that is an address, which runs the same parse, time-out and command steps
    // as a MAC text on a hash:mac set.
    Ipset set;
    set.Open("VorTestText", "hash:ip", true, false);
    ASSERT_TRUE(set.ipset_exec(IPSET_CMD_ADD, std::string("192.0.2.40"), 60));
    const auto left = elementTimeout("VorTestText", "192.0.2.40");
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, 60);
    EXPECT_GT(*left, 0);

    try {
        // Text that doesn't parse must throw before any command is sent, and the message names the
        // parse step and the set.
        set.ipset_exec(IPSET_CMD_ADD, std::string("not-an-element"), 60);
        ADD_FAILURE() << "ipset_exec did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("Can't call ipset_parse_elem for ipset VorTestText: ", 0),
            0u)
            << e.what();
    }
}

TEST_F(IpsetTest, ElementCommandOnAMissingSetFails) {
    Ipset set;
    // Setting Name without calling Open leaves the object pointing at a set that was never made.
    // The command then fails when it looks up the set's type.
    set.Name = "VorTestMissing";
    EXPECT_THROW(set.ipset_exec(IPSET_CMD_ADD, Tins::IPv4Address("192.0.2.50"), 10),
                 std::runtime_error);
    try {
        set.ipset_exec(IPSET_CMD_ADD, Tins::IPv6Address("2001:db8::50"), 10);
        ADD_FAILURE() << "ipset_exec did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Can't get type for set VorTestMissing: ", 0), 0u)
            << e.what();
    }

    LogCapture capture;
    // Add turns the failure that ipset_exec throws for into false plus a log line naming the
    // address and the set. A time-out of 0 fails the same way.
    EXPECT_FALSE(set.Add(Tins::IPv4Address("192.0.2.51"), 10));
    EXPECT_FALSE(set.Add(Tins::IPv6Address("2001:db8::51"), 0));
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("Ipset: Failed to add IP address 192.0.2.51 to ipset VorTestMissing"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Ipset: Failed to add IP address 2001:db8::51 to ipset VorTestMissing"),
              std::string::npos)
        << logged;
}

TEST(IpsetNaming, NamesComeFromTheUuidAfterItsFirstField) {
    struct Case {
        std::string name;
        std::string uuid;
        std::string mac;
        std::string ipv4;
        std::string ipv6;
    };
    // The first dash and everything before it are dropped, then the other dashes: "A-B-C-D-E"
    // gives "BCDE". Two UUIDs that differ only in the first field therefore share their names, and
    // text without a dash leaves just the prefix.
    const std::vector<Case> cases = {
        {"standard UUID", "3fa85f64-5717-4562-b3fc-2c963f66afa6", "Vorsrc-57174562b3fc2c963f66afa6",
         "Vords4-57174562b3fc2c963f66afa6", "Vords6-57174562b3fc2c963f66afa6"},
        {"first field differs only", "00000000-5717-4562-b3fc-2c963f66afa6",
         "Vorsrc-57174562b3fc2c963f66afa6", "Vords4-57174562b3fc2c963f66afa6",
         "Vords6-57174562b3fc2c963f66afa6"},
        {"no dash gives bare prefixes", "3fa85f6457174562", "Vorsrc-", "Vords4-", "Vords6-"},
        {"short fields", "A-B-C-D-E", "Vorsrc-BCDE", "Vords4-BCDE", "Vords6-BCDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getIpsetName(c.uuid, true, false), c.mac);
        EXPECT_EQ(getIpsetName(c.uuid, true, true), c.mac);  // Ipv4 does not matter for MACs
        EXPECT_EQ(getIpsetName(c.uuid, false, true), c.ipv4);
        EXPECT_EQ(getIpsetName(c.uuid, false, false), c.ipv6);
    }
    // A standard UUID leaves 24 hex digits after its first field, and the 7-character prefix makes
    // 31. That is the longest name the kernel takes, as its 32-byte limit includes the terminator,
    // so a longer prefix would not fit.
    EXPECT_EQ(getIpsetName(cases[0].uuid, true, false).size(), 31u);
    EXPECT_EQ(getIpsetUuid("A-B-C-D-E"), "BCDE");
}

TEST(IpsetAddressText, TellsIpv4FromIpv6AndRejectsTheRest) {
    struct Case {
        std::string text;
        std::optional<bool> ipv4;  // nothing: throws
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", true},           {"2001:db8::1", false},
        {"::ffff:192.0.2.1", false},   {"router.example.com", std::nullopt},
        {"192.0.2.256", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Tests whether an answer is expected, not what it is: an expected false, as for IPv6
        // text, still enters this branch.
        if (c.ipv4) {
            EXPECT_EQ(isIpv4Address(c.text, false), *c.ipv4);
            continue;
        }
        try {
            isIpv4Address(c.text, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Not an IP address " + c.text);
        }
    }
}

}  // namespace
