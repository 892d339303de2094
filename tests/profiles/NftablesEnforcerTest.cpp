#include "profiles/NftablesEnforcer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "profiles/DeviceProfile.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;

namespace {

constexpr const char* kUuidA = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
constexpr const char* kUuidB = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
// The part of the UUID after its first hyphen, with the other hyphens taken out:
// 6d0e5b5a-1c2b-4d3e-... gives 1c2b4d3e.... The set names are a prefix plus this tail, so two
// profiles that differ only in the first field would share their sets.
const std::string kTailA = "1c2b4d3e8f90a1b2c3d4e5f6";
const std::string kTailB = "4f5061728394a5b6c7d8e9f0";

/// A profile that takes part, built from a minimal object of the profiles file, with the
/// fields the enforcer reads set directly.
std::unique_ptr<DeviceProfile> makeProfile(const std::string& Uuid,
                                           const std::vector<std::string>& Hosts,
                                           const std::vector<std::string>& Ipv4 = {},
                                           const std::vector<std::string>& Ipv6 = {},
                                           const std::string& Description = "Acme Cam") {
    // Both arrays stay empty because the hosts and addresses are written straight into the fields
    // below, which spares the tests any parsing or name lookup.
    const nlohmann::json object = {{"DeviceProfileUuid", Uuid},
                                   {"DeviceProfileVersion", 1},
                                   {"Manufacturer", "Acme"},
                                   {"Model", " Cam"},
                                   {"Identifiers", nlohmann::json::array()},
                                   {"AllowedEndpoints", nlohmann::json::array()}};
    auto profile = std::make_unique<DeviceProfile>(object, false);
    profile->Uuid = Uuid;
    profile->Valid = true;
    profile->HasAllowedEndpoints = true;
    profile->Description = Description;
    profile->Hosts = {Hosts.begin(), Hosts.end()};
    // Cleared so that the sets hold exactly the addresses the test passed, whatever the
    // constructor left there.
    profile->AllowedIpv4Addresses.clear();
    profile->AllowedIpv6Addresses.clear();
    for (const auto& a : Ipv4) {
        profile->AllowedIpv4Addresses.insert(Tins::IPv4Address(a));
    }
    for (const auto& a : Ipv6) {
        profile->AllowedIpv6Addresses.insert(Tins::IPv6Address(a));
    }
    return profile;
}

/// Each test works in a network namespace of its own: the test's thread enters it before the
/// enforcer opens its netlink socket, so the tables made are that namespace's. The namespace
/// and everything in it go in TearDown, also when the test failed.
class NftablesEnforcerTest : public vornel::test::LoggingTest {
protected:
    // The order matters: the counters are zeroed so a test can expect an exact count, and the
    // thread must be inside the namespace before the enforcer is made, or its tables would land in
    // the host's ruleset.
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
        ns = std::make_unique<NetworkNamespace>();
        inside = std::make_unique<EnterNamespace>(*ns);
        enforcer = std::make_unique<NftablesEnforcer>();
    }

    // The reverse of SetUp: the enforcer goes while the thread is still in its namespace, then the
    // thread leaves, and only then is the namespace given up. A test may have reset the enforcer
    // already; a second reset does nothing.
    void TearDown() override {
        enforcer.reset();
        inside.reset();
        ns.reset();
        LoggingTest::TearDown();
    }

    /// The set's elements with their time-outs (seconds; 0 for none), from nft's JSON; nothing
    /// when the set does not exist.
    std::optional<std::map<std::string, long>> elements(const std::string& set) const {
        // nft prints its error to the discarded stream and nothing to the output when the set is
        // missing, so empty text means "no set". An existing set without elements gives an empty
        // map instead, and the tests rely on that difference.
        const std::string text = ns->output("nft -j list set inet vornel " + set + " 2>/dev/null");
        if (text.empty()) {
            return std::nullopt;
        }
        std::map<std::string, long> found;
        const auto parsed = nlohmann::json::parse(text);
        for (const auto& item : parsed.at("nftables")) {
            // The array also holds nft's metainfo object, and a set without elements has no "elem"
            // key at all; both are passed over.
            if (!item.contains("set") || !item["set"].contains("elem")) {
                continue;
            }
            for (const auto& e : item["set"]["elem"]) {
                // nft writes an element without a time-out as a bare string and one with extra
                // data as an object around "val". "timeout" is the span the element was given, not
                // what is left of it, so the tests can compare it exactly however long they run.
                if (e.is_string()) {
                    found[e.get<std::string>()] = 0;
                } else {
                    found[e["elem"]["val"].get<std::string>()] = e["elem"].value("timeout", 0L);
                }
            }
        }
        return found;
    }

    // The whole chain as nft prints it, which lets a test compare two states of the rules as plain
    // text.
    std::string chain() const { return ns->output("nft list chain inet vornel forward"); }

    std::unique_ptr<NetworkNamespace> ns;
    std::unique_ptr<EnterNamespace> inside;
    std::unique_ptr<NftablesEnforcer> enforcer;
};

TEST_F(NftablesEnforcerTest, PreparedProfileHasTimedSetsWithItsEndpointsAndHosts) {
    const auto profile =
        makeProfile(kUuidA, {"02:00:00:00:00:0A", "bad-mac"}, {"203.0.113.10"}, {"2001:db8::10"});
    // An address learnt from DNS keeps its record's lifetime: prepare does not arm it.
    profile->AllowedIpv4Addresses.insert(Tins::IPv4Address("203.0.113.99"));
    profile->LearntIpv4Addresses[Tins::IPv4Address("203.0.113.99")] = 0;
    profile->AllowedIpv6Addresses.insert(Tins::IPv6Address("2001:db8::99"));
    profile->LearntIpv6Addresses[Tins::IPv6Address("2001:db8::99")] = 0;
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->flush();

    struct Case {
        std::string set;
        std::string type;
        std::map<std::string, long> elements;
    };
    // The host was given as 02:00:00:00:00:0A and is expected in lower case, the form in which nft
    // lists it. The text "bad-mac" must leave no trace and must not keep the good host out.
    const std::vector<Case> cases = {
        {"src-" + kTailA, "ether_addr", {{"02:00:00:00:00:0a", Enforcer::kHostTimeout}}},
        {"ds4-" + kTailA, "ipv4_addr", {{"203.0.113.10", Enforcer::kFixedTimeout}}},
        {"ds6-" + kTailA, "ipv6_addr", {{"2001:db8::10", Enforcer::kFixedTimeout}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        const std::string listing = ns->output("nft list set inet vornel " + c.set);
        // The line break in the searched text pins the whole line, so a further type or flag would
        // fail the test. Without the timeout flag the kernel would not take elements that carry a
        // time-out.
        EXPECT_NE(listing.find("type " + c.type + "\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find("flags timeout\n"), std::string::npos) << listing;
        EXPECT_EQ(elements(c.set), c.elements);
    }
    // The MAC text that is none never reached a command; it is counted.
    EXPECT_EQ(DropCounters::get("nftables.bad-mac"), 1u);

    // Preparing again keeps what the sets hold, also what the daemon did not put there.
    ASSERT_EQ(ns->run("nft add element inet vornel ds4-" + kTailA + " \"{ 198.51.100.7 }\""), 0);
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->flush();
    EXPECT_EQ(elements("ds4-" + kTailA)->count("198.51.100.7"), 1u);
}

TEST_F(NftablesEnforcerTest, AllowedAddressesGetTheirTimeoutsClampedAndRenewedInBothModes) {
    for (const bool renewsOnAdd : {true, false}) {
        SCOPED_TRACE(renewsOnAdd ? "kernel renews on add" : "renewal by replacement");
        enforcer->setRenewsOnAdd(renewsOnAdd);
        const auto profile = makeProfile(kUuidA, {"02:00:00:00:00:0a"});
        ASSERT_TRUE(enforcer->prepareProfile(*profile));
        struct Case {
            std::string name;
            std::string address;
            long timeout;
            long expected;
        };
        std::vector<Case> cases = {
            {"IPv4 as given", "192.0.2.1", 300, 300},
            {"IPv6 as given", "2001:db8::1", 7200, 7200},
            {"0 would never expire: 1 s", "192.0.2.2", 0, 1},
            {"negative: 1 s", "2001:db8::2", -5, 1},
        };
        if (sizeof(long) > 4) {  // a 32-bit long cannot hold it to begin with
            cases.push_back({"beyond what nft takes is clamped", "192.0.2.3",
                             static_cast<long>(int64_t{4294967306}),
                             NftablesEnforcer::kMaxTimeout});
        }
        const auto allow = [&](const std::string& address, long timeout) {
            if (address.find(':') == std::string::npos) {
                enforcer->allow(*profile, Tins::IPv4Address(address), timeout);
            } else {
                enforcer->allow(*profile, Tins::IPv6Address(address), timeout);
            }
        };
        for (const auto& c : cases) {
            allow(c.address, c.timeout);
        }
        enforcer->flush();
        const auto v4 = elements("ds4-" + kTailA).value();
        const auto v6 = elements("ds6-" + kTailA).value();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto& set = c.address.find(':') == std::string::npos ? v4 : v6;
            ASSERT_EQ(set.count(c.address), 1u);
            EXPECT_EQ(set.at(c.address), c.expected);
        }

        // A new record renews an address to its longer time-out; a shorter one leaves the
        // longer in force (as a profile keeps the latest expiry of its records).
        allow("192.0.2.1", 90000);
        allow("2001:db8::1", 60);
        enforcer->flush();
        EXPECT_EQ(elements("ds4-" + kTailA)->at("192.0.2.1"), 90000);
        EXPECT_EQ(elements("ds6-" + kTailA)->at("2001:db8::1"), 7200);

        // What another enforcer sent (the daemon before its restart) is renewed too, and a
        // shorter time-out shortens what this one never sent.
        NftablesEnforcer restarted;
        restarted.setRenewsOnAdd(renewsOnAdd);
        ASSERT_TRUE(restarted.prepareProfile(*profile));
        restarted.allow(*profile, Tins::IPv4Address("192.0.2.1"), 100000);
        restarted.allow(*profile, Tins::IPv6Address("2001:db8::1"), 60);
        restarted.flush();
        EXPECT_EQ(elements("ds4-" + kTailA)->at("192.0.2.1"), 100000);
        EXPECT_EQ(elements("ds6-" + kTailA)->at("2001:db8::1"), 60);
        ASSERT_TRUE(enforcer->removeTable());
    }
}

TEST_F(NftablesEnforcerTest, UnchangedRefreshSendsNothingButASetMadeAnewIsFilledAgain) {
    const auto profile = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->allow(*profile, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->flush();

    // A refresh: every profile prepared again, its addresses allowed again, a flush.
    const size_t before = enforcer->transactions();
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->allow(*profile, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->flush();
    // The count must not move at all: preparing, allowing and flushing each have to see for
    // themselves that the kernel already holds the same state.
    EXPECT_EQ(enforcer->transactions(), before) << "an unchanged refresh changed the kernel";

    // Someone flushed the ruleset (a restart of a hand-written nftables.conf does). The next
    // refresh must not trust what it sent before.
    ASSERT_EQ(ns->run("nft flush ruleset"), 0);
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->allow(*profile, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->flush();
    // The flush took table and sets with it, so all of this must have been made anew: the fixed
    // endpoint and the host from prepareProfile, the other address from allow.
    const auto v4 = elements("ds4-" + kTailA).value();
    EXPECT_EQ(v4.count("203.0.113.10"), 1u);
    EXPECT_EQ(v4.count("192.0.2.1"), 1u);
    EXPECT_EQ(elements("src-" + kTailA)->count("02:00:00:00:00:0a"), 1u);

    // The same for one set deleted on its own.
    ASSERT_EQ(ns->run("nft delete set inet vornel ds4-" + kTailA), 0);
    ASSERT_TRUE(enforcer->prepareProfile(*profile));
    enforcer->flush();
    EXPECT_EQ(elements("ds4-" + kTailA)->count("203.0.113.10"), 1u);
}

TEST_F(NftablesEnforcerTest, RemovalsOfMissingElementsDoNotSpoilTheFlush) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a", "02:00:00:00:00:0b"});
    const auto b = makeProfile(kUuidB, {"02:00:00:00:00:0c"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    ASSERT_TRUE(enforcer->prepareProfile(*b));
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->allow(*a, Tins::IPv6Address("2001:db8::1"), 3600);
    enforcer->flush();

    // In one flush: removals of elements that are there and of elements never added, and
    // additions to other sets.
    enforcer->disallow(*a, Tins::IPv4Address("192.0.2.1"));
    enforcer->disallow(*a, Tins::IPv4Address("192.0.2.99"));
    enforcer->disallow(*a, Tins::IPv6Address("2001:db8::99"));
    // Given in upper case on purpose: the set holds 02:00:00:00:00:0b, and the removal has to find
    // it all the same.
    enforcer->removeHost(*a, "02:00:00:00:00:0B");
    enforcer->removeHost(*b, "02:00:00:00:00:99");
    enforcer->allow(*b, Tins::IPv4Address("192.0.2.2"), 3600);
    // Read after the changes are queued, so that only what flush itself sends is counted: one
    // transaction for three sets of profile A and two of profile B.
    const size_t before = enforcer->transactions();
    enforcer->flush();
    EXPECT_EQ(enforcer->transactions(), before + 1) << "the batch failed and was retried";

    // An empty map, not nullopt: the set lost its last element but must still exist, since rules
    // may name it.
    EXPECT_EQ(elements("ds4-" + kTailA), (std::map<std::string, long>{}));
    EXPECT_EQ(elements("ds6-" + kTailA), (std::map<std::string, long>{{"2001:db8::1", 3600}}));
    // The host left the profile; its set stays, with the other host.
    EXPECT_EQ(elements("src-" + kTailA),
              (std::map<std::string, long>{{"02:00:00:00:00:0a", Enforcer::kHostTimeout}}));
    EXPECT_EQ(elements("src-" + kTailB),
              (std::map<std::string, long>{{"02:00:00:00:00:0c", Enforcer::kHostTimeout}}));
    EXPECT_EQ(elements("ds4-" + kTailB), (std::map<std::string, long>{{"192.0.2.2", 3600}}));

    // A removal after an addition in the same flush wins, and the other way round.
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.5"), 3600);
    enforcer->disallow(*a, Tins::IPv4Address("192.0.2.5"));
    enforcer->disallow(*a, Tins::IPv4Address("192.0.2.6"));
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.6"), 3600);
    enforcer->flush();
    EXPECT_EQ(elements("ds4-" + kTailA), (std::map<std::string, long>{{"192.0.2.6", 3600}}));
}

TEST_F(NftablesEnforcerTest, ASetThatFailsDoesNotKeepTheOthersFromTheirElements) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"});
    const auto b = makeProfile(kUuidB, {"02:00:00:00:00:0c"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    ASSERT_TRUE(enforcer->prepareProfile(*b));
    enforcer->flush();
    // Someone made profile A's IPv4 set again, for IPv6: no IPv4 address goes into it.
    ASSERT_EQ(ns->run("nft delete set inet vornel ds4-" + kTailA +
                      " && nft add set inet vornel ds4-" + kTailA + " \"{ type ipv6_addr; }\""),
              0);

    // Both additions wait for the same flush. The one for profile A is bound to fail, and the one
    // for profile B must arrive even so, which a single all-or-nothing batch would not achieve.
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->allow(*b, Tins::IPv4Address("192.0.2.2"), 3600);
    LogCapture log;
    enforcer->flush();
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Nftables: Updating the sets failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("did not reach the set ds4-" + kTailA), std::string::npos) << logged;
    EXPECT_EQ(elements("ds4-" + kTailB), (std::map<std::string, long>{{"192.0.2.2", 3600}}));
}

TEST_F(NftablesEnforcerTest, RulesPerProfileAndLanInterfaceLogOrDrop) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {}, {}, "Acme Cam");
    const auto b = makeProfile(kUuidB, {"02:00:00:00:00:0c"}, {}, {}, "Bolt Plug");
    const auto idle = makeProfile("11111111-2222-3333-4444-555555555555", {});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    ASSERT_TRUE(enforcer->prepareProfile(*b));
    ASSERT_TRUE(enforcer->prepareProfile(*idle));

    struct Case {
        std::string name;
        bool block;
        std::string target;
    };
    const std::vector<Case> cases = {
        // Every rule counts; the log rule logs at most ten lines a minute after a burst (of
        // five, which nft leaves out as its default).
        {"log", false,
         "counter packets 0 bytes 0 limit rate 10/minute counter packets 0 bytes 0 log prefix "
         "\"Vornel-IPtables-LOG \""},
        {"drop", true, "counter packets 0 bytes 0 drop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            enforcer->replaceRules({a.get(), b.get(), idle.get()}, {"lan0", "br-lan"}, c.block));
        const std::string rules = chain();
        EXPECT_NE(rules.find("type filter hook forward priority filter - 10; policy accept;"),
                  std::string::npos)
            << rules;
        for (const auto& [tail, comment] : std::vector<std::pair<std::string, std::string>>{
                 {kTailA, "Acme Cam"}, {kTailB, "Bolt Plug"}}) {
            for (const std::string lan : {"lan0", "br-lan"}) {
                const std::string source = "iifname \"" + lan + "\" ether saddr @src-" + tail + " ";
                const std::string end = " comment \"" + comment + "\"\n";
                const std::string accept = " counter packets 0 bytes 0 accept";
                EXPECT_EQ(countOf(rules, source + "ip daddr @ds4-" + tail + accept + end), 1u)
                    << rules;
                EXPECT_EQ(countOf(rules, source + "ip6 daddr @ds6-" + tail + accept + end), 1u)
                    << rules;
                EXPECT_EQ(countOf(rules, source + c.target + end), 1u) << rules;
            }
        }
        // A profile without hosts gets no rules: 2 profiles, 2 interfaces, 3 rules each.
        EXPECT_EQ(countOf(rules, "iifname"), 12u) << rules;
        // When dropping, what belongs to connections already let through goes on, before all
        // of them. When logging, every packet to another destination is logged.
        const size_t established = rules.find("\t\tct state established,related accept\n");
        EXPECT_EQ(countOf(rules, "ct state"), c.block ? 1u : 0u) << rules;
        if (c.block) {
            EXPECT_LT(established, rules.find("iifname")) << rules;
        }
    }
    ASSERT_TRUE(enforcer->replaceRules({}, {"lan0"}, true));
    EXPECT_EQ(countOf(chain(), "iifname"), 0u);
    EXPECT_EQ(countOf(chain(), "ct state established,related accept"), 1u);
}

TEST_F(NftablesEnforcerTest, FailedReplacementKeepsThePreviousRules) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"});
    const auto b = makeProfile(kUuidB, {"02:00:00:00:00:0c"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    ASSERT_TRUE(enforcer->prepareProfile(*b));
    // Only profile A gets rules here. That leaves the sets of profile B unused, so one of them can
    // be deleted further down.
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, false));
    const std::string before = chain();
    ASSERT_EQ(countOf(before, "iifname"), 3u) << before;

    // The kernel refuses the transaction: a rule matches IPv6 destinations against a set that
    // someone made again for IPv4.
    ASSERT_EQ(ns->run("nft delete set inet vornel ds6-" + kTailB +
                      " && nft add set inet vornel ds6-" + kTailB + " \"{ type ipv4_addr; }\""),
              0);
    {
        LogCapture log;
        // The request differs from the rules in force in profiles, interfaces and verdict, so any
        // part of it that got through would show in the comparison with the earlier listing.
        EXPECT_FALSE(enforcer->replaceRules({a.get(), b.get()}, {"lan0", "lan1"}, true));
        const std::string logged = log.text();
        EXPECT_NE(logged.find("Nftables: Replacing the rules failed: Error:"), std::string::npos)
            << logged;
    }
    EXPECT_EQ(chain(), before);

    // An interface name that could not stand in a rule never reaches nft.
    for (const std::string bad :
         {"lan0\" accept", "eth0;", "waytoolonginterface0", "", "eth*", ".."}) {
        SCOPED_TRACE(bad);
        // The bad name stands behind a good one: a single unusable name must refuse the whole
        // call, not just be left out, and lan1 must gain no rules.
        EXPECT_FALSE(enforcer->replaceRules({a.get()}, {"lan1", bad}, true));
        EXPECT_EQ(chain(), before);
    }
}

TEST_F(NftablesEnforcerTest, AForgottenProfileLosesItsSets) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->flush();
    // The kernel does not delete a set that a rule still names, so the rules have to let go of the
    // profile before it is forgotten.
    ASSERT_TRUE(enforcer->replaceRules({}, {"lan0"}, true));  // rules without it
    enforcer->forgetProfile(kUuidA);
    const std::string table = ns->output("nft list table inet vornel");
    // The tail is part of every set name of the profile, so one search of the table covers all
    // three sets.
    EXPECT_EQ(table.find(kTailA), std::string::npos) << table;
    enforcer->forgetProfile(kUuidA);  // once gone, nothing more to do
}

TEST_F(NftablesEnforcerTest, UnchangedRulesAreNotSentAgain) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    const auto sent = enforcer->transactions();
    EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    EXPECT_EQ(enforcer->transactions(), sent);
    // Changed rules go at once.
    EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, false));
    EXPECT_GT(enforcer->transactions(), sent);
    EXPECT_NE(chain().find("log prefix"), std::string::npos);
    // So do a reloaded profile's new description, another LAN interface and a profile that
    // no longer takes part.
    const auto renamed =
        makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"}, {}, "Acme Cam Two");
    ASSERT_TRUE(enforcer->prepareProfile(*renamed));
    EXPECT_TRUE(enforcer->replaceRules({renamed.get()}, {"lan0"}, false));
    EXPECT_NE(chain().find("Acme Cam Two"), std::string::npos) << chain();
    EXPECT_TRUE(enforcer->replaceRules({renamed.get()}, {"lan0", "lan1"}, false));
    EXPECT_NE(chain().find("\"lan1\""), std::string::npos) << chain();
    renamed->Hosts.clear();
    EXPECT_TRUE(enforcer->replaceRules({renamed.get()}, {"lan0", "lan1"}, false));
    EXPECT_EQ(chain().find("Acme Cam Two"), std::string::npos) << chain();
}

TEST_F(NftablesEnforcerTest, FlushedRulesetComesBackWithTheNextRulesOrFlush) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    // The listing that each way of healing must restore to the letter.
    const std::string rules = chain();

    struct Case {
        std::string name;
        std::function<void()> heal;
    };
    // The cases share one enforcer and run in this order, each starting with an emptied ruleset,
    // so the second also has to bring back what the first restored.
    const std::vector<Case> cases = {
        {"the rules replaced an hour later (unchanged rules are not sent sooner)",
         [&] {
             Clock::pin(time(nullptr) + 3600);
             EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
             Clock::pin(0);
         }},
        {"a flush",
         [&] {
             // The clock is not moved here, so the hour's wait cannot explain the return of the
             // rules: the flush has to notice that the table is gone.
             enforcer->allow(*a, Tins::IPv4Address("192.0.2.2"), 600);
             enforcer->flush();
             EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No prepareProfile follows: the daemon prepares an unchanged profile once a day.
        ASSERT_EQ(ns->run("nft flush ruleset"), 0);
        c.heal();
        EXPECT_EQ(chain(), rules);
        const auto v4 = elements("ds4-" + kTailA).value();
        ASSERT_EQ(v4.count("192.0.2.1"), 1u);
        // What is left of the time-out, not a new one.
        EXPECT_LE(v4.at("192.0.2.1"), 3600);
        // Ten minutes of slack for a slow machine. The upper bound matters as much: more than 3600
        // seconds would mean that the restored address outlives its record.
        EXPECT_GE(v4.at("192.0.2.1"), 3000);
        EXPECT_EQ(v4.count("203.0.113.10"), 1u);
        EXPECT_EQ(elements("src-" + kTailA)->count("02:00:00:00:00:0a"), 1u);
    }
    // The very change whose flush found the table missing must not be lost while the rest is
    // rebuilt.
    EXPECT_EQ(elements("ds4-" + kTailA)->count("192.0.2.2"), 1u);
}

TEST_F(NftablesEnforcerTest, HostileDescriptionStaysAComment) {
    const std::string hostile =
        "Evil\" accept; flush ruleset\n add rule inet vornel forward accept } { \\ \"drop";
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {}, {}, hostile);
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    const std::string rules = chain();
    const std::string comment =
        "comment \"Evil accept; flush ruleset add rule inet vornel forward accept } {  drop\"";
    EXPECT_EQ(countOf(rules, comment), 3u) << rules;
    EXPECT_EQ(countOf(rules, "iifname"), 3u) << rules;
    // table, chain, type line, the established accept, 3 rules, 2 braces
    EXPECT_EQ(countOf(rules, "\n"), 9u) << rules;

    // A comment longer than nft takes is cut, never in the middle of a character.
    const std::string longText = std::string(127, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(NftablesEnforcer::commentText(longText), std::string(127, 'x'));
    a->Description = longText;
    EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
}

TEST_F(NftablesEnforcerTest, AnotherOwnersTableIsLeftAlone) {
    // A foreign table with a chain, a set, an element and a rule, so that damage to any of these
    // shows in its listing. It has no time-outs or counters, so the text stays equal as long as
    // nobody touches it.
    ASSERT_EQ(ns->run("nft add table inet fw4"
                      " && nft add chain inet fw4 forward"
                      " \"{ type filter hook forward priority filter; policy drop; }\""
                      " && nft add set inet fw4 keep \"{ type ipv4_addr; }\""
                      " && nft add element inet fw4 keep \"{ 198.51.100.1 }\""
                      " && nft add rule inet fw4 forward ip daddr @keep accept"),
              0);
    const std::string fw4 = ns->output("nft list table inet fw4");
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    EXPECT_EQ(ns->output("nft list table inet fw4"), fw4);

    // The destructor leaves the table; removeTable takes only the daemon's own.
    enforcer.reset();
    EXPECT_EQ(ns->run("nft list table inet vornel >/dev/null"), 0);
    // This instance has prepared nothing, yet it must remove the table: removal goes by what is in
    // the kernel, not by what the instance made.
    NftablesEnforcer other;
    EXPECT_TRUE(other.removeTable());
    EXPECT_NE(ns->run("nft list table inet vornel >/dev/null 2>&1"), 0);
    EXPECT_TRUE(other.removeTable()) << "a table already gone is no failure";
    EXPECT_EQ(ns->output("nft list table inet fw4"), fw4);
}

/// The test's namespace as a router between a device namespace (lan0, 192.168.50.0/24) and an
/// internet namespace (wan0, 198.51.100.0/24) that answers on 203.0.113.10 and 203.0.113.20.
TEST_F(NftablesEnforcerTest, BlockedDeviceReachesOnlyItsAllowedDestination) {
    NetworkNamespace device;
    NetworkNamespace internet;
    // Forwarding must be on, or packets would never reach the forward hook. Each "peer name ...
    // netns" puts the far end of the cable straight into the other namespace, and the default
    // route sends the 203.0.113.x addresses to the internet side.
    ASSERT_EQ(ns->run("sysctl -qw net.ipv4.ip_forward=1"
                      " && ip link add lan0 type veth peer name eth0 netns " +
                      device.name() +
                      " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
                      " && ip link add wan0 type veth peer name uplink0 netns " +
                      internet.name() +
                      " && ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                      " && ip route add default via 198.51.100.1"),
              0);
    // The rules match on the source MAC, so eth0 must carry the very address that the camera
    // profile lists below.
    ASSERT_EQ(device.run("ip link set eth0 address 02:00:00:00:00:0a"
                         " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                         " && ip route add default via 192.168.50.1"),
              0);
    ASSERT_EQ(internet.run("ip addr add 198.51.100.1/24 dev uplink0 && ip link set uplink0 up"
                           " && ip addr add 203.0.113.10/32 dev lo"
                           " && ip addr add 203.0.113.20/32 dev lo"
                           " && ip route add 192.168.50.0/24 via 198.51.100.2"),
              0);
    // One ping with a wait of one second: true when a reply came, and a blocked address costs the
    // test about that second.
    const auto reaches = [&device](const std::string& address) {
        return device.run("ping -c 1 -W 1 " + address + " >/dev/null 2>&1") == 0;
    };
    // Without rules both answer: the network itself works.
    ASSERT_TRUE(reaches("203.0.113.10"));
    ASSERT_TRUE(reaches("203.0.113.20"));

    const auto camera = makeProfile(kUuidA, {"02:00:00:00:00:0A"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*camera));
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({camera.get()}, {"lan0"}, true));
    EXPECT_TRUE(reaches("203.0.113.10"));
    EXPECT_FALSE(reaches("203.0.113.20"));

    // Logging instead of blocking lets it through.
    ASSERT_TRUE(enforcer->replaceRules({camera.get()}, {"lan0"}, false));
    EXPECT_TRUE(reaches("203.0.113.20"));

    // A destination learnt later opens with the next flush, and closes when it is given up.
    ASSERT_TRUE(enforcer->replaceRules({camera.get()}, {"lan0"}, true));
    // The rules are not touched again: they refer to the set by name, so a new element counts from
    // the moment the flush is through.
    enforcer->allow(*camera, Tins::IPv4Address("203.0.113.20"), 600);
    enforcer->flush();
    EXPECT_TRUE(reaches("203.0.113.20"));
    enforcer->disallow(*camera, Tins::IPv4Address("203.0.113.20"));
    enforcer->flush();
    EXPECT_FALSE(reaches("203.0.113.20"));
}

TEST_F(NftablesEnforcerTest, ProfileWhoseUuidMakesNoSafeNameGetsNoSetsLoggedOnce) {
    struct Case {
        std::string name;
        std::string uuid;
        std::string expected;  // the ds4 set name, "" for none
    };
    // Everything up to the first hyphen is cut, so "x-a_b" gives "ds4-a_b". Text without a hyphen
    // leaves nothing to name a set by. An empty result stands for refusal: bad characters are not
    // stripped, as that could map two profiles to one name.
    const std::vector<Case> cases = {
        {"UUID", kUuidA, "ds4-" + kTailA},
        {"quote", "x-a\"b", ""},
        {"blank", "x-a b", ""},
        {"brace and semicolon", "x-a};flush ruleset", ""},
        {"nothing after the first field", "6d0e5b5a", ""},
        {"too long", "x-" + std::string(80, 'a'), ""},
        {"underscore", "x-a_b", "ds4-a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NftablesEnforcer::setName("ds4-", c.uuid), c.expected);
    }

    const auto bad = makeProfile("x-a};flush ruleset", {"02:00:00:00:00:0a"});
    // Opened before the first attempt so that it sees both; the second must fail just the same but
    // stay silent, since refreshes repeat the call.
    LogCapture log;
    EXPECT_FALSE(enforcer->prepareProfile(*bad));
    EXPECT_FALSE(enforcer->prepareProfile(*bad));
    EXPECT_EQ(countOf(log.text(), "gets no sets"), 1u);
    // The namespace started empty, so a missing table shows that the profile was refused before
    // anything was created.
    EXPECT_NE(ns->run("nft list table inet vornel >/dev/null 2>&1"), 0);
}

TEST_F(NftablesEnforcerTest, OnlyWellFormedMacAndInterfaceTextsPass) {
    struct MacCase {
        std::string text;
        std::string expected;
    };
    // The good text comes back in lower case; the others fail on separator, length, trailing text
    // or a digit that is not hexadecimal. The last one has the right 17 characters, so checking
    // the length and the character set alone would let it pass.
    const std::vector<MacCase> macs = {
        {"02:00:5E:10:aB:ff", "02:00:5e:10:ab:ff"},
        {"02-00-5e-10-ab-ff", ""},
        {"02:00:5e:10:ab", ""},
        {"02:00:5e:10:ab:ff }", ""},
        {"02:00:5e:10:ab:fg", ""},
        {"0200:5e:10:ab:ff:", ""},
    };
    for (const auto& c : macs) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NftablesEnforcer::normalisedMac(c.text), c.expected);
    }
    // Linux allows 15 characters in an interface name: the last name here has exactly 15, and its
    // counterpart in the list of bad names has 16.
    for (const std::string good : {"br-lan", "eth0.10", "wlan0_1", "a23456789012345"}) {
        EXPECT_TRUE(NftablesEnforcer::isSafeInterfaceName(good)) << good;
    }
    for (const std::string bad : {"", ".", "a234567890123456", "br lan", "br\"lan", "eth+"}) {
        EXPECT_FALSE(NftablesEnforcer::isSafeInterfaceName(bad)) << bad;
    }
}

}  // namespace

namespace {

TEST_F(NftablesEnforcerTest, DamageFromOutsideIsFoundWithoutElementsAndSentAgain) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    // What a match run does: the check, the damaged profiles' sets filled again from their
    // data, the rules.
    const auto mend = [&](bool setsDamaged) {
        const auto damaged = enforcer->damaged({a.get()});
        EXPECT_EQ(damaged, setsDamaged ? std::set<std::string>{kUuidA} : std::set<std::string>{});
        for (const auto& uuid : damaged) {
            ASSERT_EQ(uuid, kUuidA);
            ASSERT_TRUE(enforcer->prepareProfile(*a));
            enforcer->allow(*a, Tins::IPv4Address("192.0.2.1"), 3600);
        }
        enforcer->flush();
        EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    };
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->allow(*a, Tins::IPv4Address("192.0.2.1"), 3600);
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    const std::string rules = chain();
    const auto v4 = elements("ds4-" + kTailA).value();
    ASSERT_EQ(v4.size(), 2u);

    // Nothing changed: the check finds nothing, and nothing is sent.
    const size_t sent = enforcer->transactions();
    mend(false);
    EXPECT_EQ(enforcer->transactions(), sent);

    struct Case {
        std::string name;
        std::string command;
        bool setsGone;
        bool told;  ///< the notifications tell of it (the only way to see lost elements)
    };
    const std::vector<Case> cases = {
        {"the table flushed", "nft flush table inet vornel", false, false},
        {"the table deleted", "nft delete table inet vornel", true, false},
        {"the ruleset flushed", "nft flush ruleset", true, false},
        {"a set flushed", "nft flush set inet vornel ds4-" + kTailA, false, true},
        // One rule fewer, whichever: the established accept counts as any other.
        {"the established accept deleted",
         "nft delete rule inet vornel forward handle $(nft -a list chain inet vornel forward"
         " | sed -n \"s/.*ct state established,related accept # handle //p\")",
         false, false},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ns->run(c.command), 0);
        ASSERT_NE(chain() + std::to_string(elements("ds4-" + kTailA).value_or(v4).size()),
                  rules + "2");
        if (c.told) {
            enforcer->noteOutsideDeletion();
        }
        mend(c.setsGone || c.told);
        EXPECT_EQ(chain(), rules);
        const auto now = elements("ds4-" + kTailA).value_or(std::map<std::string, long>{});
        EXPECT_EQ(now.size(), 2u);
        EXPECT_EQ(now.count("192.0.2.1"), 1u);
        EXPECT_EQ(elements("src-" + kTailA).value_or(now).count("02:00:00:00:00:0a"), 1u);
        // Mended: the next check finds nothing.
        const size_t after = enforcer->transactions();
        mend(false);
        EXPECT_EQ(enforcer->transactions(), after);
    }
    const std::string logged = log.text();
    EXPECT_EQ(countOf(logged, "Nftables: The rules of table inet vornel are not in force"), 4u)
        << logged;
    EXPECT_EQ(countOf(logged, "Nftables: The set ds4-" + kTailA + " of table inet vornel is gone"),
              2u)
        << logged;
}

TEST_F(NftablesEnforcerTest, ResendAllSendsUnchangedSetsAndRulesAgain) {
    const auto a = makeProfile(kUuidA, {"02:00:00:00:00:0a"}, {"203.0.113.10"});
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->flush();
    ASSERT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    const std::string rules = chain();
    // Rules and elements taken away where nothing looks: the table and sets keep their handles.
    ASSERT_EQ(ns->run("nft flush table inet vornel && nft flush set inet vornel ds4-" + kTailA), 0);
    enforcer->resendAll();
    ASSERT_TRUE(enforcer->prepareProfile(*a));
    enforcer->flush();
    EXPECT_TRUE(enforcer->replaceRules({a.get()}, {"lan0"}, true));
    EXPECT_EQ(chain(), rules);
    EXPECT_EQ(elements("ds4-" + kTailA)->count("203.0.113.10"), 1u);
}

}  // namespace
