/*
 * Runs the enforcer against real kernel sets and chains and reads the outcome back with ipset and
 * iptables, from the captured log and from the drop counters. prepareProfile makes a profile's
 * sets and queues its fixed endpoints and hosts; allow, disallow and removeHost only queue, and
 * flush sends the queue to the kernel. replaceRules writes the rules file and restores it, which
 * works only while the sets it names exist. The counters outlive a test, so tests compare them
 * with a value read beforehand. Two tests at the end need no namespace: one checks the rules'
 * text, the other the choice of lock file.
 */
#include "profiles/IpsetEnforcer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/DropCounters.h"
#include "profiles/DeviceProfile.h"
#include "profiles/FirewallRules.h"
#include "profiles/Ipset.h"
#include "tests/support/IpsetNamespaceTest.h"
#include "tests/support/TestSupport.h"

using json = nlohmann::json;
using vornel::test::countOf;
using vornel::test::fileExists;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::TempDir;

namespace {

constexpr const char* kCamera = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
// The part of the UUID that goes into set names: the first group and the dashes are dropped, which
// leaves 24 characters.
constexpr const char* kCameraTail = "1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kPrinter = "0b7e3c1a-5d2f-4e8a-9c61-2f4d8b0a7e13";
constexpr const char* kPrinterTail = "5d2f4e8a9c612f4d8b0a7e13";

std::unique_ptr<DeviceProfile> profile(const std::string& uuid, const json& endpoints,
                                       const std::set<std::string>& hosts) {
    // Manufacturer and model are joined as they are, so the space before Cam is what makes the
    // rules' comment read Acme Cam.
    const json object = {{"DeviceProfileUuid", uuid},
                         {"DeviceProfileVersion", 1},
                         {"Manufacturer", "Acme"},
                         {"Model", " Cam"},
                         {"Identifiers", json::array({json::object()})},
                         {"AllowedEndpoints", endpoints}};
    auto made = std::make_unique<DeviceProfile>(object, false);
    made->Hosts = hosts;
    return made;
}

/// Each test works in a network namespace of its own with the VORNEL chain in both filter
/// tables; the test's thread is inside it, so libipset's sessions and the restore programs
/// reach that namespace's sets and tables only. Everything goes with the namespace in
/// TearDown, also when the test failed.
class IpsetEnforcerTest : public vornel::test::IpsetNamespaceTest {
protected:
    void SetUp() override {
        // The base class comes first, as the next line already works in ns.
        IpsetNamespaceTest::SetUp();
        ASSERT_EQ(ns->run("iptables -N VORNEL && ip6tables -N VORNEL"), 0);
    }

    /// "Number of entries" of the set's header; -1 when the set does not exist.
    long entries(const std::string& set) const {
        // With -t only the header is printed, so counting stays cheap for a set of thousands. The
        // error text is dropped because a missing set is a valid answer here.
        const std::string header = ns->output("ipset list -t " + set + " 2>/dev/null");
        const std::string field = "Number of entries: ";
        const size_t at = header.find(field);
        // stol reads the digits and stops at the end of the line, so the rest of the header does
        // no harm.
        return at == std::string::npos ? -1 : std::stol(header.substr(at + field.size()));
    }

    std::string chain(const std::string& program) const {
        return ns->output(program + " -S VORNEL");
    }

    TempDir dir;
    // Built from dir, which must therefore stay declared before it.
    std::string rulesFile = dir.file("iptables.rules");
};

// Each prefix has 7 characters and the tail 24, which makes exactly the 31 the kernel allows. The
// Vorsrc set exists only where the kernel has the hash:mac type.
const std::string kCamera4 = std::string("Vords4-") + kCameraTail;
const std::string kCamera6 = std::string("Vords6-") + kCameraTail;
const std::string kCameraMac = std::string("Vorsrc-") + kCameraTail;

TEST_F(IpsetEnforcerTest, AForgottenProfileLosesItsSets) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    enforcer.flush();
    ASSERT_NE(list(kCamera4), "");
    // The kernel does not destroy a set that a rule still refers to, so rules without the profile
    // have to be loaded before it is forgotten.
    ASSERT_TRUE(enforcer.replaceRules({}, {"lan0"}, true));  // rules without it
    enforcer.forgetProfile(kCamera);
    EXPECT_EQ(list(kCamera4), "");
    EXPECT_EQ(list(kCamera6), "");
}

TEST_F(IpsetEnforcerTest, PrepareMakesTheSetsAndFlushFillsThemWithFixedEndpointsAndHosts) {
    auto camera = profile(kCamera, {"203.0.113.10", "2001:db8::10", "cloud.example.com"},
                          {"02:00:00:00:00:10"});
    // An address learnt from DNS keeps its record's lifetime: prepare does not arm it.
    camera->AllowedIpv4Addresses.insert(Tins::IPv4Address("203.0.113.99"));
    // The address is in both containers: allowed, and marked as learnt. The entry counts after the
    // flush show that prepareProfile left it out.
    camera->LearntIpv4Addresses[Tins::IPv4Address("203.0.113.99")] = 0;
    IpsetEnforcer enforcer(rulesFile, false);

    // Starts before the first prepareProfile, so that the message about a missing hash:mac type is
    // counted over both calls.
    LogCapture capture;
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    EXPECT_NE(list(kCamera4).find("Header: family inet "), std::string::npos) << list(kCamera4);
    EXPECT_NE(list(kCamera6).find("Header: family inet6 "), std::string::npos);
    // Queued, not yet in the kernel.
    EXPECT_EQ(entries(kCamera4), 0);
    EXPECT_GT(enforcer.pending(), 0u);

    enforcer.flush();
    EXPECT_EQ(enforcer.pending(), 0u);
    for (const auto& [set, element] :
         {std::pair{kCamera4, "203.0.113.10"}, std::pair{kCamera6, "2001:db8::10"}}) {
        SCOPED_TRACE(element);
        const auto left = elementTimeout(set, element);
        // Has to stop the test when the element is missing, as the next lines read the value.
        ASSERT_TRUE(left.has_value()) << list(set);
        EXPECT_LE(*left, Ipset::kMaxTimeout);  // the fixed time-out, clamped by the kernel
        // Time-outs count down from the moment the element is added; ten minutes of slack keep a
        // slow machine from failing the test.
        EXPECT_GT(*left, Ipset::kMaxTimeout - 600);
    }
    EXPECT_EQ(entries(kCamera4), 1) << list(kCamera4);
    EXPECT_EQ(entries(kCamera6), 1);

    // Which half runs depends on the kernel, so a single run proves only one of the two ways to
    // name hosts.
    if (kernelHasHashMac()) {
        EXPECT_FALSE(enforcer.namesHostsOneByOne(kCamera));
        const auto left = elementTimeout(kCameraMac, "02:00:00:00:00:10");
        ASSERT_TRUE(left.has_value()) << list(kCameraMac);
        EXPECT_LE(*left, Enforcer::kHostTimeout);
        EXPECT_GT(*left, Enforcer::kHostTimeout - 600);
    } else {
        // The rules name the host instead, and the kernel is asked only once.
        EXPECT_TRUE(enforcer.namesHostsOneByOne(kCamera));
        // -1 means that there is no such set at all, not an empty one.
        EXPECT_EQ(entries(kCameraMac), -1);
        ASSERT_TRUE(enforcer.prepareProfile(*camera));
        EXPECT_EQ(countOf(capture.text(), "Kernel has no hash:mac ipset type, hosts of profile " +
                                              std::string(kCamera)),
                  1u);
        // Loading must work here as well: a rule naming the MAC set, which does not exist, would
        // fail the whole restore.
        ASSERT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
        EXPECT_NE(chain("iptables")
                      .find("-m mac --mac-source 02:00:00:00:00:10 -m set "
                            "--match-set " +
                            kCamera4 + " dst"),
                  std::string::npos)
            << chain("iptables");
    }
}

TEST_F(IpsetEnforcerTest, FlushSendsEveryQueuedUpdateOfASetInOneBatchTheLastOfEachWinning) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    // Puts one address of each family into the kernel first, for the cases below that start with
    // an element already present.
    enforcer.allow(*camera, Tins::IPv4Address("198.51.100.1"), 600);
    enforcer.allow(*camera, Tins::IPv6Address("2001:db8:1::1"), 600);
    enforcer.flush();
    ASSERT_TRUE(elementTimeout(kCamera4, "198.51.100.1").has_value());

    struct Case {
        std::string name;
        std::string address;
        std::vector<long> steps;    // allow with that time-out; -1: disallow
        std::optional<long> after;  // the time-out left at most, nothing: not in the set
    };
    const std::vector<Case> cases = {
        {"allowed then disallowed", "192.0.2.1", {600, -1}, std::nullopt},
        {"disallowed then allowed", "192.0.2.2", {-1, 600}, 600},
        {"the last time-out counts, also a shorter one", "192.0.2.3", {5000, 300}, 300},
        {"present before, disallowed", "198.51.100.1", {-1}, std::nullopt},
        {"never there, disallowed: no failure", "192.0.2.4", {-1}, std::nullopt},
        {"IPv6 present before, renewed", "2001:db8:1::1", {9000}, 9000},
        {"IPv6 never there, disallowed", "2001:db8:1::2", {-1}, std::nullopt},
        {"IPv6 allowed then disallowed", "2001:db8:1::3", {600, -1}, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const long step : c.steps) {
            // A colon is found only in IPv6 addresses, so it chooses the overload and, further
            // down, the set to look in.
            const bool ipv4 = c.address.find(':') == std::string::npos;
            if (ipv4 && step < 0) {
                enforcer.disallow(*camera, Tins::IPv4Address(c.address));
            } else if (ipv4) {
                enforcer.allow(*camera, Tins::IPv4Address(c.address), step);
            } else if (step < 0) {
                enforcer.disallow(*camera, Tins::IPv6Address(c.address));
            } else {
                enforcer.allow(*camera, Tins::IPv6Address(c.address), step);
            }
        }
    }
    // Many more than one netlink message holds, in the same flush as the removals.
    const size_t many = 20000;
    // Nothing is flushed between the cases and this loop, so all of it goes out together.
    for (size_t i = 0; i < many; ++i) {
        enforcer.allow(*camera, Tins::IPv4Address(htonl(0x0a000000u + i)), 3600);
    }

    const uint64_t failedBefore = DropCounters::get("enforcer.failed-batches");
    LogCapture capture;
    enforcer.flush();
    const std::string logged = capture.text();
    // Removing an address that was never in the set must not count as an error; otherwise one such
    // removal would spoil the batch it travels in.
    EXPECT_EQ(logged.find("Ipset: "), std::string::npos) << logged;
    EXPECT_EQ(DropCounters::get("enforcer.failed-batches"), failedBefore);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto left = elementTimeout(
            c.address.find(':') == std::string::npos ? kCamera4 : kCamera6, c.address);
        // Both must agree on whether the element is there before either value is read.
        ASSERT_EQ(left.has_value(), c.after.has_value());
        if (c.after) {
            EXPECT_LE(*left, *c.after);
            // Two minutes of slack still tell the time-outs apart: 300 has to read 181 to 300, far
            // from the 5000 queued before it.
            EXPECT_GT(*left, *c.after - 120);
        }
    }
    // The fixed endpoint, "disallowed then allowed", "the last time-out" and the many.
    EXPECT_EQ(entries(kCamera4), static_cast<long>(3 + many));
    // Number 19999 counted from zero: 78 * 256 + 31 = 19999, so the address ends in 78.31. Finding
    // it shows that the batch was sent to its end.
    const auto last = elementTimeout(kCamera4, "10.0.78.31");  // the 20000th
    ASSERT_TRUE(last.has_value());
    EXPECT_LE(*last, 3600);
}

TEST_F(IpsetEnforcerTest, RepeatedUpdatesFoldTogetherAndDistinctOnesBeyondTheCapAreCounted) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    auto printer = profile(kPrinter, {"203.0.113.20"}, {"02:00:00:00:00:20"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    ASSERT_TRUE(enforcer.prepareProfile(*printer));
    // Empties the queue, so that what the two profiles queued on being prepared takes no room in
    // the counts below.
    enforcer.flush();

    const uint64_t fullBefore = DropCounters::get("enforcer.queue-full");
    // A flood of answers for the same few addresses never fills the queue.
    for (size_t round = 0; round < 3 * IpsetEnforcer::kMaxPending; ++round) {
        enforcer.allow(*camera, Tins::IPv4Address(htonl(0xc0000200u + round % 8)), 100 + round);
    }
    EXPECT_EQ(DropCounters::get("enforcer.queue-full"), fullBefore);
    EXPECT_LE(enforcer.pending(), 2 * IpsetEnforcer::kMaxPending);
    enforcer.flush();
    EXPECT_EQ(entries(kCamera4), 9);  // the fixed endpoint and the eight
    // Each holds its last time-out.
    const long lastRound = 3 * IpsetEnforcer::kMaxPending - 1;
    // The last round gave this address 100 + lastRound seconds, so the check leaves 220 seconds of
    // slack. A missing element reads as 0.
    EXPECT_GT(elementTimeout(kCamera4, "192.0.2." + std::to_string(lastRound % 8)).value_or(0),
              lastRound - 120);

    // Distinct addresses stop at the cap until the next flush.
    const size_t extra = 5;
    // The queue is empty after the last flush and each address is new, so 2 * kMaxPending of them
    // fit and the five left over are refused, each adding one to the counter.
    for (size_t i = 0; i < 2 * IpsetEnforcer::kMaxPending + extra; ++i) {
        enforcer.allow(*printer, Tins::IPv4Address(htonl(0x0a000000u + i)), 60);
    }
    EXPECT_EQ(DropCounters::get("enforcer.queue-full"), fullBefore + extra);
    // Refused updates leave those already queued alone: the queue is exactly full.
    EXPECT_EQ(enforcer.pending(), 2 * IpsetEnforcer::kMaxPending);
}

TEST_F(IpsetEnforcerTest, AFailedBatchIsLoggedOnceAndTheNextRefreshFillsTheSetAgain) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    enforcer.flush();
    // Possible only because no rules were loaded in this test; a rule that matches on the set
    // would keep it from being destroyed.
    ASSERT_EQ(ns->run("ipset destroy " + kCamera4), 0);

    const uint64_t failedBefore = DropCounters::get("enforcer.failed-batches");
    LogCapture capture;
    // Two flushes give two failing batches of one update each. The log speaks once, while the
    // counter rises by two, so the counter is the place to see how often it happens.
    for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
        enforcer.allow(*camera, Tins::IPv4Address(address), 600);
        enforcer.flush();
    }
    const std::string logged = capture.text();
    EXPECT_EQ(countOf(logged, "IpsetEnforcer: 1 updates to set " + kCamera4 + " failed"), 1u)
        << logged;
    // The library's own report of the failure, once too.
    EXPECT_EQ(countOf(logged, "Ipset: Can't "), 1u) << logged;
    EXPECT_EQ(DropCounters::get("enforcer.failed-batches"), failedBefore + 2);

    // Preparing again makes the missing set anew and queues the fixed endpoints once more. Without
    // it, allow would go on queueing for a set that is not there.
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    enforcer.allow(*camera, Tins::IPv4Address("192.0.2.3"), 600);
    enforcer.flush();
    // This address was only in the destroyed set, so it can only have come back through the second
    // prepareProfile.
    EXPECT_TRUE(elementTimeout(kCamera4, "203.0.113.10").has_value()) << list(kCamera4);
    EXPECT_TRUE(elementTimeout(kCamera4, "192.0.2.3").has_value());
}

TEST_F(IpsetEnforcerTest, RemoveHostTakesTheMacOutOfTheHostSet) {
    if (!kernelHasHashMac()) {
        GTEST_SKIP() << "this kernel has no hash:mac set type";
    }
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10", "02:00:00:00:00:11"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    enforcer.flush();
    ASSERT_TRUE(elementTimeout(kCameraMac, "02:00:00:00:00:11").has_value()) << list(kCameraMac);

    // Only queued here; the MAC stays in the set until the flush.
    enforcer.removeHost(*camera, "02:00:00:00:00:11");
    enforcer.removeHost(*camera, "02:00:00:00:00:12");  // never there: no failure
    LogCapture capture;
    enforcer.flush();
    EXPECT_EQ(capture.text().find("Ipset: "), std::string::npos);
    EXPECT_FALSE(elementTimeout(kCameraMac, "02:00:00:00:00:11").has_value());
    // The other host of the profile keeps its entry.
    EXPECT_TRUE(elementTimeout(kCameraMac, "02:00:00:00:00:10").has_value());
}

TEST_F(IpsetEnforcerTest, SetNamesTheKernelWouldNotTakeAreRefusedOnceAndLeftOutOfTheRules) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    struct Case {
        std::string name;
        std::string uuid;
        // Empty when there is no cut name to look for.
        std::string cutName;  // what libipset would have made of the IPv4 set's name
    };
    // The extra letter makes the tail 25 characters and the name 32. Cut to 31 it would be the
    // very name of the printer profile's own set, so two profiles would share one set; that is why
    // the name is refused instead of shortened.
    const std::vector<Case> cases = {
        // One character more than the kernel's 31.
        {"too long", std::string(kPrinter) + "a", std::string("Vords4-") + kPrinterTail},
        {"unsafe", "x-a b\" -j ACCEPT", ""},
    };
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    // Keeps the refused profiles alive until the end, as plain pointers to them go into the rules
    // below.
    std::vector<std::unique_ptr<DeviceProfile>> refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refused.push_back(profile(c.uuid, {"203.0.113.20"}, {"02:00:00:00:00:20"}));
        ASSERT_TRUE(refused.back()->Valid);
        LogCapture capture;
        EXPECT_FALSE(enforcer.prepareProfile(*refused.back()));
        // Asked twice: the answer stays false, but the reason is logged only the first time.
        EXPECT_FALSE(enforcer.prepareProfile(*refused.back()));
        // Updates for a refused profile must come to nothing. The flush after the loop would show
        // it if they did not, as the list of sets has to hold the camera's alone.
        enforcer.allow(*refused.back(), Tins::IPv4Address("192.0.2.1"), 60);
        enforcer.disallow(*refused.back(), Tins::IPv4Address("192.0.2.2"));
        enforcer.removeHost(*refused.back(), "02:00:00:00:00:20");
        const std::string logged = capture.text();
        EXPECT_EQ(countOf(logged,
                          "gets no sets and no rules: its set names do not fit the "
                          "kernel"),
                  1u)
            << logged;
        if (!c.cutName.empty()) {
            EXPECT_EQ(entries(c.cutName), -1);
        }
    }
    enforcer.flush();
    // The whole list is compared, its order too: the host set where the kernel has the type, then
    // IPv4, then IPv6.
    EXPECT_EQ(ns->output("ipset list -n"),
              (kernelHasHashMac() ? kCameraMac + "\n" : std::string()) + kCamera4 + "\n" +
                  kCamera6 + "\n");

    std::vector<const DeviceProfile*> all = {camera.get()};
    for (const auto& p : refused) {
        all.push_back(p.get());
    }
    // The refused profiles are handed over with the good one and must not make the restore fail;
    // they are simply left out.
    ASSERT_TRUE(enforcer.replaceRules(all, {"lan0"}, true));
    const std::string rules = chain("iptables");
    EXPECT_NE(rules.find(kCamera4), std::string::npos) << rules;
    EXPECT_EQ(countOf(rules, "--match-set Vords4-"), 1u) << rules;
}

TEST_F(IpsetEnforcerTest, AFailedRestoreKeepsThePreviousRulesAndIsTriedAgain) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    auto printer = profile(kPrinter, {"203.0.113.20"}, {"02:00:00:00:00:20"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    ASSERT_TRUE(enforcer.prepareProfile(*printer));
    ASSERT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
    const std::string before4 = chain("iptables");
    const std::string before6 = chain("ip6tables");
    ASSERT_NE(before4.find(kCamera4), std::string::npos) << before4;

    // Rules naming sets that are gone cannot be loaded in either family.
    ASSERT_EQ(ns->run(std::string("ipset destroy Vords4-") + kPrinterTail +
                      " && ipset destroy Vords6-" + kPrinterTail),
              0);
    LogCapture capture;
    // The camera's half could be loaded, but a restore takes all of its table or nothing, so one
    // missing set is enough to keep the old chain.
    EXPECT_FALSE(enforcer.replaceRules({camera.get(), printer.get()}, {"lan0"}, true));
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("HostCache: iptables-restore existing with code "), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("HostCache: ip6tables-restore existing with code "), std::string::npos);
    EXPECT_EQ(chain("iptables"), before4);
    EXPECT_EQ(chain("ip6tables"), before6);

    // The same rules again are loaded, not taken as unchanged, once their sets are back.
    ASSERT_TRUE(enforcer.prepareProfile(*printer));
    // The rules are the same as in the failed call. They are compared with the last rules that
    // were loaded, not the last ones tried, or this call would do nothing and still report
    // success.
    EXPECT_TRUE(enforcer.replaceRules({camera.get(), printer.get()}, {"lan0"}, true));
    EXPECT_NE(chain("iptables").find(std::string("Vords4-") + kPrinterTail), std::string::npos);
    EXPECT_NE(chain("ip6tables").find(std::string("Vords6-") + kPrinterTail), std::string::npos);
}

TEST_F(IpsetEnforcerTest, ARulesFileThatCannotBeWrittenSkipsTheRestore) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    struct Case {
        std::string name;
        std::string file;
        std::string breakIt;  // run in the test's folder after the first load
    };
    // The first case leaves the folder writable but puts a folder where the file belongs; the
    // second leaves no folder to write into.
    const std::vector<Case> cases = {
        {"a folder in the file's place", dir.file("iptables.rules"),
         "rm iptables.rules && mkdir iptables.rules"},
        {"its folder gone", dir.file("rules/iptables.rules"), "rm -r rules"},
    };
    // The second case writes its rules here in its first, working load.
    ASSERT_EQ(mkdir(dir.file("rules").c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The chains still hold the rules of the case before, so each case starts from empty ones.
        ASSERT_EQ(ns->run("iptables -F VORNEL && ip6tables -F VORNEL"), 0);
        IpsetEnforcer enforcer(c.file, false);
        ASSERT_TRUE(enforcer.prepareProfile(*camera));
        // Loaded with logging, so that the call with blocking below brings different rules and
        // cannot be skipped as unchanged.
        ASSERT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, false));
        const std::string before = chain("iptables");
        ASSERT_NE(before.find("Vornel-IPtables-LOG"), std::string::npos) << before;
        ASSERT_EQ(std::system(("cd " + dir.path() + " && " + c.breakIt).c_str()), 0);

        LogCapture capture;
        EXPECT_FALSE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
        const std::string logged = capture.text();
        EXPECT_NE(logged.find("Iptables: Can't write firewall rules to " + c.file + ": "),
                  std::string::npos)
            << logged;
        // No restore may run when the file could not be written, as it would load older rules or
        // fail in its own way.
        EXPECT_EQ(logged.find("restore existing with code"), std::string::npos) << logged;
        EXPECT_EQ(chain("iptables"), before);
        // No temporary file is left behind.
        const std::string folder = std::filesystem::path(c.file).parent_path();
        // In the second case the folder itself is gone, and walking through it would throw.
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                // The dot at the end matters: the folder named iptables.rules from the first case
                // is expected to be there, only names that go on after the dot are not.
                EXPECT_EQ(entry.path().filename().string().find("iptables.rules."),
                          std::string::npos)
                    << entry.path();
            }
        }
    }
}

TEST_F(IpsetEnforcerTest, UnchangedRulesAreNotLoadedAgain) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    ASSERT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
    ASSERT_NE(chain("iptables").find(kCamera4), std::string::npos);

    // Emptied behind the daemon's back: an unchanged match run does not notice it.
    ASSERT_EQ(ns->run("iptables -F VORNEL"), 0);
    // With the file gone, a file found afterwards would mean that the rules had been written
    // again.
    std::filesystem::remove(rulesFile);
    // Unchanged rules count as success although nothing is done, so true does not mean that the
    // kernel's chain was looked at.
    EXPECT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
    EXPECT_EQ(chain("iptables"), "-N VORNEL\n");
    EXPECT_FALSE(fileExists(rulesFile));

    // Other rules are written and loaded.
    EXPECT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, false));
    // Blocking changed to logging alters the text, which is enough to have it written and loaded.
    EXPECT_NE(chain("iptables").find("Vornel-IPtables-LOG"), std::string::npos);
    EXPECT_TRUE(fileExists(rulesFile));
}

/// Sets an environment variable while it lives.
class ScopedEnvironment {
public:
    // The name is kept as a pointer, so it has to outlive the object, as a string literal does.
    ScopedEnvironment(const char* name, const std::string& value) : Name(name) {
        const char* old = getenv(name);
        if (old != nullptr) {
            // Copied before setenv runs, as that may change or replace the storage getenv points
            // to.
            Saved = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // A variable that was not set before is removed again, which is not the same as leaving it
        // empty.
        if (Saved) {
            setenv(Name, Saved->c_str(), 1);
        } else {
            unsetenv(Name);
        }
    }
    // A copy would put the old value back a second time, perhaps over a newer one.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* Name;
    std::optional<std::string> Saved;
};

TEST_F(IpsetEnforcerTest, TheRestoresRunFromTheSystemFoldersWhateverPathSays) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    const std::string calls = dir.file("calls");
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    for (const char* program : {"iptables-restore", "ip6tables-restore"}) {
        const std::string fake = dir.write(std::string("bin/") + program,
                                           "#!/bin/sh\necho \"$0 $*\" >>" + calls + "\nexit 0\n");
        ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    }
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    {
        // Lasts for this one call; the checks after the block run with the old PATH again.
        ScopedEnvironment path("PATH", dir.file("bin"));
        EXPECT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
    }
    EXPECT_FALSE(fileExists(calls)) << vornel::test::readFile(calls);
    // The rules being in the kernel shows that the real programs ran, not just that the others did
    // not.
    EXPECT_NE(chain("iptables").find(kCamera4), std::string::npos);
    EXPECT_NE(chain("ip6tables").find(kCamera6), std::string::npos);
}

TEST_F(IpsetEnforcerTest, AnEmptyRulesFileTurnsTheRulesOff) {
    auto camera = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    // No file name means no rules at all, while the sets are made and filled as usual.
    IpsetEnforcer enforcer("", false);
    ASSERT_TRUE(enforcer.prepareProfile(*camera));
    enforcer.flush();
    // Reported as success, so a caller need not treat the switched-off rules as a failure.
    EXPECT_TRUE(enforcer.replaceRules({camera.get()}, {"lan0"}, true));
    EXPECT_EQ(chain("iptables"), "-N VORNEL\n");
    EXPECT_EQ(chain("ip6tables"), "-N VORNEL\n");
    // The sets are kept all the same.
    EXPECT_TRUE(elementTimeout(kCamera4, "203.0.113.10").has_value());
}

TEST_F(IpsetEnforcerTest, ARouterKeepsTheDeviceToItsSetAndAFlushedAllowOpensANewEndpoint) {
    // The test's namespace is the router; the camera sits on its LAN port, the internet
    // behind its WAN port.
    NetworkNamespace camera;
    NetworkNamespace internet;
    // Two cable pairs make the path: eth0 to lan0 for the camera, up0 to wan0 for the internet.
    // The namespace forwards between them, and the jump from FORWARD is what leads the traffic
    // through the chain.
    ASSERT_EQ(ns->run("sysctl -qw net.ipv4.ip_forward=1"
                      " && ip link add lan0 type veth peer name eth0 netns " +
                      camera.name() +
                      " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
                      " && ip link add wan0 type veth peer name up0 netns " +
                      internet.name() +
                      " && ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                      " && ip route add default via 198.51.100.1"
                      " && iptables -A FORWARD -j VORNEL && ip6tables -A FORWARD -j VORNEL"),
              0);
    // The MAC has to be the one in the profile's hosts, as the rules know the device by nothing
    // else.
    ASSERT_EQ(camera.run("ip link set eth0 address 02:00:00:00:00:10"
                         " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"
                         " && ip route add default via 192.168.50.1"),
              0);
    // Both test addresses sit on the loopback device. The route back to the LAN lets the replies
    // return through the router.
    ASSERT_EQ(internet.run("ip link set lo up && ip addr add 198.51.100.1/24 dev up0"
                           " && ip link set up0 up && ip addr add 203.0.113.10/32 dev lo"
                           " && ip addr add 203.0.113.20/32 dev lo"
                           " && ip route add 192.168.50.0/24 via 198.51.100.2"),
              0);
    const auto reaches = [&camera](const std::string& address) {
        // One request with a second to wait, so a dropped one costs a second. Replies come in from
        // wan0, and the rules match lan0 only, so they pass.
        return camera.run("ping -c 1 -W 1 " + address + " >/dev/null 2>&1") == 0;
    };
    // Shows that the path works, so a failure later on is the doing of the rules.
    ASSERT_TRUE(reaches("203.0.113.20"));  // nothing enforced yet

    auto profiled = profile(kCamera, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    IpsetEnforcer enforcer(rulesFile, false);
    ASSERT_TRUE(enforcer.prepareProfile(*profiled));
    // Before the rules, so that the fixed endpoint is already in its set when everything else
    // starts to be dropped.
    enforcer.flush();
    ASSERT_TRUE(enforcer.replaceRules({profiled.get()}, {"lan0"}, true));
    EXPECT_TRUE(reaches("203.0.113.10"));
    EXPECT_FALSE(reaches("203.0.113.20"));

    // An address learnt later needs no new rules, only the flush.
    enforcer.allow(*profiled, Tins::IPv4Address("203.0.113.20"), 600);
    // Still blocked, as allow only queues.
    EXPECT_FALSE(reaches("203.0.113.20"));
    enforcer.flush();
    EXPECT_TRUE(reaches("203.0.113.20"));
    enforcer.disallow(*profiled, Tins::IPv4Address("203.0.113.20"));
    enforcer.flush();
    // A new ping run counts as a new connection, so the rule for connections already let through
    // does not save it once its address has left the set.
    EXPECT_FALSE(reaches("203.0.113.20"));
}

TEST_F(IpsetEnforcerTest, TextElementsOfABatchAreParsedForTheSetsTypeAndABadOneEndsIt) {
    // The text form is what a batch of MAC addresses uses; on a hash:ip set the same parse,
    // time-out and aggregation steps run for address text, also where a kernel has no
    // hash:mac.
    Ipset(false).Open("VorTestBatchText", "hash:ip", true, false);
    {
        // The block ends this batch before the second one is opened on the same set.
        IpsetBatch batch("VorTestBatchText", false);
        // As with the enforcer's removals, an element that is not there is no error.
        EXPECT_TRUE(batch.run(IPSET_CMD_DEL, std::string("192.0.2.9"), 0));  // not there
        for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
            EXPECT_TRUE(batch.run(IPSET_CMD_ADD, std::string(address), 300));
        }
        EXPECT_TRUE(batch.commit());
    }
    EXPECT_EQ(entries("VorTestBatchText"), 3);
    // A missing element reads as -1, which would pass this check; the one after it, above 200, is
    // what catches it.
    EXPECT_LE(elementTimeout("VorTestBatchText", "192.0.2.2").value_or(-1), 300);
    EXPECT_GT(elementTimeout("VorTestBatchText", "192.0.2.2").value_or(-1), 200);

    LogCapture capture;
    IpsetBatch batch("VorTestBatchText", false);
    // A good element before the bad one. The test leaves open whether its removal reaches the
    // kernel.
    EXPECT_TRUE(batch.run(IPSET_CMD_DEL, std::string("192.0.2.1"), 0));
    EXPECT_FALSE(batch.run(IPSET_CMD_ADD, std::string("not-an-element"), 300));
    // Well formed, but refused because the batch has already failed. It must neither be sent nor
    // logged, so the message count stays at one.
    EXPECT_FALSE(batch.run(IPSET_CMD_DEL, std::string("192.0.2.2"), 0));
    EXPECT_FALSE(batch.commit());
    EXPECT_FALSE(batch.ok());
    EXPECT_EQ(countOf(capture.text(), "Ipset: Can't call ipset_parse_elem for VorTestBatchText"),
              1u);
    // Nothing after the bad element is sent.
    EXPECT_TRUE(elementTimeout("VorTestBatchText", "192.0.2.2").has_value());
}

TEST(IpsetEnforcerRulesText, ProfilesInTheirOrderHostsNamedOnlyForThoseWithoutAMacSet) {
    // Only the first of the three hosts is a plain MAC address. The second would slip a target of
    // its own into the rule if it were copied as it is.
    auto camera = profile(kCamera, {"203.0.113.10"},
                          {"02:00:00:00:00:10", "02:00:00:00:00:11 -j ACCEPT", "not-a-mac"});
    auto printer = profile(kPrinter, {"203.0.113.20"}, {"02:00:00:00:00:20"});
    const uint64_t badBefore = DropCounters::get("rules.bad-mac");
    // The printer is handed over first and has to come first in the text. Only the camera is named
    // as lacking a MAC set, so the two ways of matching hosts stand side by side.
    const std::string text =
        FirewallRules::Text({printer.get(), camera.get()}, {kCamera}, {"lan0"}, true, false);
    const std::string comment = " -m comment --comment \"Acme Cam\"\n";
    const auto lines = [&](const std::string& source, const std::string& tail) {
        return "-A VORNEL -i lan0 " + source +
               " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT" + comment +
               "-A VORNEL -i lan0 --ipv4 " + source + " -m set --match-set Vords4-" + tail +
               " dst -j ACCEPT" + comment + "-A VORNEL -i lan0 --ipv6 " + source +
               " -m set --match-set Vords6-" + tail + " dst -j ACCEPT" + comment +
               "-A VORNEL -i lan0 " + source + " -j DROP" + comment;
    };
    // One block for each profile, as the camera's two bad hosts get no lines, and one RETURN for
    // the one interface.
    EXPECT_EQ(text, "*filter\n:VORNEL - [0:0]\n" +
                        lines(std::string("-m set --match-set Vorsrc-") + kPrinterTail + " src",
                              kPrinterTail) +
                        lines("-m mac --mac-source 02:00:00:00:00:10", kCameraTail) +
                        "-A VORNEL -j RETURN\nCOMMIT\n");
    // The two entries that are no MAC address are counted, one each.
    EXPECT_EQ(DropCounters::get("rules.bad-mac"), badBefore + 2);
}

TEST(IpsetEnforcerLockFile, TheSystemLockWhenItOpensElseOneBesideTheRules) {
    // Only root can take on another user's identity for the second half.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as the daemon before and after the privilege drop";
    }
    // Still root at this point, so the lock that other iptables programs use can be opened.
    EXPECT_EQ(FirewallRules::lockFileFor("/var/lib/vornel/iptables.rules"),
              FirewallRules::kSystemLockFile);
    // After the drop to a user that may not open or create the system's lock file.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The drop cannot be taken back, so a child does it and sends the answer through the pipe; the
    // test process stays root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        // The group goes first: once the user is changed, the right to change groups is gone. A
        // failed drop sends its own text, which the last comparison then shows.
        const std::string lock =
            setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                ? FirewallRules::lockFileFor("/var/lib/vornel/iptables.rules")
                : "setresuid failed";
        const ssize_t written = write(pipeFds[1], lock.data(), lock.size());
        // Leaves without running the test program's exit handlers or writing out its copied
        // buffers a second time.
        _exit(written == static_cast<ssize_t>(lock.size()) ? 0 : 1);
    }
    // The parent's copy of the writing end has to be closed, or read would never see the end of
    // the data and would wait for ever.
    close(pipeFds[1]);
    std::string lock;
    char buffer[256];
    // A pipe may hand over its data in pieces, so reading goes on until 0, the end, or an error.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        lock.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // Collects the child, and its status tells whether the whole answer was written.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // The lock goes into the folder of the rules file under a name of its own, so two runs with
    // the same rules folder still share one lock.
    EXPECT_EQ(lock, "/var/lib/vornel/xtables.lock");
}

}  // namespace
