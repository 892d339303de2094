/*
 * Checks the text generator for iptables-restore in two stages. The first compares the text,
 * character for character, with what a small builder in the test puts together. The second writes
 * it to a file, loads it in a network namespace and reads the chains back from the kernel. Both
 * take their input from profile(), which parses a JSON profile and then sets its hosts by hand.
 * Loading needs the VORNEL chain and the two address sets to exist already, which SetUp sees to;
 * the MAC set is not made, so a rule that names it fails the restore.
 */
#include "profiles/FirewallRules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TestSupport.h"

using json = nlohmann::json;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::TempDir;

namespace {

constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
// A set's name is its prefix and the UUID without the first group and the dashes: 7 + 24
// characters make 31, the longest name the kernel takes.
constexpr const char* kMacSet = "Vorsrc-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv6Set = "Vords6-1c2b4d3e8f90a1b2c3d4e5f6";

std::shared_ptr<DeviceProfile> profile(const std::string& uuid, const json& endpoints,
                                       const std::set<std::string>& hosts) {
    const json object = {{"DeviceProfileUuid", uuid},
                         {"DeviceProfileVersion", 1},
                         {"Manufacturer", "Acme \"Vision\"\\"},
                         {"Model", "Cam\t2"},
                         {"Identifiers", json::array({json::object()})},
                         {"AllowedEndpoints", endpoints}};
    auto made = std::make_shared<DeviceProfile>(object, false);
    made->Hosts = hosts;
    return made;
}

class FirewallRulesTest : public vornel::test::LoggingTest {};

TEST_F(FirewallRulesTest, TextHoldsTheLinesOfEveryTakingPartProfileAndInterface) {
    const std::string comment = " -m comment --comment \"Acme VisionCam2\"\n";
    const std::string set = std::string("-m set --match-set ") + kMacSet + " src";
    // When dropping, connections already let through first; then new ones to the allowed
    // destinations, then the rest.
    const auto lines = [&](const std::string& lan, const std::string& source,
                           const std::string& target) {
        // The order is part of the check, as the first rule with a verdict decides: the ACCEPT
        // rules have to stand before the DROP.
        std::string text;
        if (target == "DROP") {
            text = "-A VORNEL -i " + lan + " " + source +
                   " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT" + comment;
        }
        // iptables-restore skips lines marked --ipv6 and ip6tables-restore those marked --ipv4, so
        // one file serves both programs and each sees only the set of its own family.
        text += "-A VORNEL -i " + lan + " --ipv4 " + source + " -m set --match-set " + kIpv4Set +
                " dst -j ACCEPT" + comment + "-A VORNEL -i " + lan + " --ipv6 " + source +
                " -m set --match-set " + kIpv6Set + " dst -j ACCEPT" + comment;
        if (target == "DROP") {
            return text + "-A VORNEL -i " + lan + " " + source + " -j DROP" + comment;
        }
        // Logging: one rule counts every packet, the next logs ten lines a minute of them.
        return text + "-A VORNEL -i " + lan + " " + source + comment + "-A VORNEL -i " + lan + " " +
               source + " -m limit --limit 10/min --limit-burst 5 -j " + target + comment;
    };
    // Declaring the chain makes the restore start it empty, so old rules do not pile up.
    const std::string head = "*filter\n:VORNEL - [0:0]\n";
    // One RETURN for each of the two interfaces, both after the last profile's rules. A test with
    // one interface expects one.
    const std::string tail = "-A VORNEL -j RETURN\n-A VORNEL -j RETURN\nCOMMIT\n";
    // The space at the end meets the one that starts the comment part, so two spaces are expected
    // there.
    const std::string log = "LOG --log-prefix Vornel-IPtables-LOG ";

    struct Case {
        std::string name;
        std::shared_ptr<DeviceProfile> profile;
        bool macSetRefused;
        bool block;
        std::string expected;
    };
    // A profile takes part only with both a host and an endpoint. A DNS name counts as an endpoint
    // although no address is known for it yet, as the rules name the set and not its elements.
    const std::vector<Case> cases = {
        {"endpoints but no hosts", profile(kUuid, {"203.0.113.10"}, {}), false, false, head + tail},
        {"hosts but no endpoints", profile(kUuid, json::array(), {"02:00:00:00:00:10"}), false,
         false, head + tail},
        {"set rules, logging", profile(kUuid, {"203.0.113.10"}, {"02:00:00:00:00:10"}), false,
         false, head + lines("br-lan", set, log) + lines("wlan0", set, log) + tail},
        {"set rules, blocking", profile(kUuid, {"cloud.example.com"}, {"02:00:00:00:00:10"}), false,
         true, head + lines("br-lan", set, "DROP") + lines("wlan0", set, "DROP") + tail},
        {"per-host rules without a MAC set type",
         profile(kUuid, {"203.0.113.10"}, {"02:00:00:00:00:10", "02:00:00:00:00:11"}), true, true,
         head + lines("br-lan", "-m mac --mac-source 02:00:00:00:00:10", "DROP") +
             lines("br-lan", "-m mac --mac-source 02:00:00:00:00:11", "DROP") +
             lines("wlan0", "-m mac --mac-source 02:00:00:00:00:10", "DROP") +
             lines("wlan0", "-m mac --mac-source 02:00:00:00:00:11", "DROP") + tail},
        {"a UUID that would make unsafe set names gets no lines",
         profile("x-a b\" -j ACCEPT", {"203.0.113.10"}, {"02:00:00:00:00:10"}), false, true,
         head + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The odd UUID passes the profile's own parsing too, so it is Text that leaves its lines
        // out.
        ASSERT_TRUE(c.profile->Valid);
        // Naming the UUID here is what makes Text write one group of rules for each host instead
        // of a match on the MAC set.
        const std::set<std::string> perHost =
            c.macSetRefused ? std::set<std::string>{c.profile->Uuid} : std::set<std::string>{};
        EXPECT_EQ(
            FirewallRules::Text({c.profile.get()}, perHost, {"br-lan", "wlan0"}, c.block, false),
            c.expected);
    }
}

TEST_F(FirewallRulesTest, CommentLosesQuotesBackslashesAndControlCharacters) {
    // Plain spaces stay. A quote left in would end the comment early, and a line break would start
    // a new line of restore input.
    EXPECT_EQ(FirewallRules::commentText("Acme \"Cam\"\\\n\r\x01 2"), "Acme Cam 2");
    EXPECT_TRUE(FirewallRules::isSafeSetName(kIpv4Set));
    EXPECT_FALSE(FirewallRules::isSafeSetName("Vords4-a b"));
    EXPECT_FALSE(FirewallRules::isSafeSetName("Vords4-a\"b"));
}

/// A namespace with the VORNEL chain in both filter tables and a profile's address sets.
class FirewallRulesLoadTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        // A set match looks its set up when the rule is loaded, so both sets must be there first,
        // though they may stay empty.
        ASSERT_EQ(ns.run(std::string("iptables -N VORNEL && ip6tables -N VORNEL"
                                     " && ip link add lan0 type veth peer name lan0p"
                                     " && ipset create ") +
                         kIpv4Set + " hash:ip family inet timeout 0 && ipset create " + kIpv6Set +
                         " hash:ip family inet6 timeout 0"),
                  0);
    }

    /// Writes the rules of the profile (its hosts named one by one with PerHost: this kernel
    /// has no hash:mac) and loads them inside the namespace.
    void load(const DeviceProfile& profile, bool perHost, bool block) {
        const std::set<std::string> perHostProfiles =
            perHost ? std::set<std::string>{profile.Uuid} : std::set<std::string>{};
        // The stream is a temporary that is closed at the end of this statement, so the whole text
        // is in the file before Load reads it.
        std::ofstream(rulesFile) << FirewallRules::Text({&profile}, perHostProfiles, {"lan0"},
                                                        block, false);
        vornel::test::EnterNamespace inside(ns);
        FirewallRules::Load(rulesFile);
    }

    NetworkNamespace ns;
    TempDir dir;
    // Uses dir, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::string rulesFile = dir.file("iptables.rules");
};

TEST_F(FirewallRulesLoadTest, RestoreReplacesTheChainOfBothFamilies) {
    auto camera = profile(kUuid, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    load(*camera, true, true);

    // The kernel's listing differs from the text loaded: the states come in another order, the
    // comment moves before the target, and the --ipv4 mark is gone, as it only steers the restore
    // program.
    EXPECT_EQ(ns.output("iptables -S VORNEL"),
              std::string("-N VORNEL\n"
                          "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m conntrack "
                          "--ctstate RELATED,ESTABLISHED -m comment --comment \"Acme VisionCam2\" "
                          "-j ACCEPT\n"
                          "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m set "
                          "--match-set ") +
                  kIpv4Set +
                  " dst -m comment --comment \"Acme VisionCam2\" -j ACCEPT\n"
                  "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m comment "
                  "--comment \"Acme VisionCam2\" -j DROP\n"
                  "-A VORNEL -j RETURN\n");
    EXPECT_EQ(ns.output("ip6tables -S VORNEL"),
              std::string("-N VORNEL\n"
                          "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m conntrack "
                          "--ctstate RELATED,ESTABLISHED -m comment --comment \"Acme VisionCam2\" "
                          "-j ACCEPT\n"
                          "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m set "
                          "--match-set ") +
                  kIpv6Set +
                  " dst -m comment --comment \"Acme VisionCam2\" -j ACCEPT\n"
                  "-A VORNEL -i lan0 -m mac --mac-source 02:00:00:00:00:10 -m comment "
                  "--comment \"Acme VisionCam2\" -j DROP\n"
                  "-A VORNEL -j RETURN\n");

    // With logging instead of dropping the rules are replaced, not added to.
    load(*camera, true, false);
    const std::string logging = ns.output("iptables -S VORNEL");
    EXPECT_EQ(logging.find("-j DROP"), std::string::npos);
    EXPECT_NE(logging.find("-j LOG --log-prefix Vornel-IPtables-LOG"), std::string::npos);
    EXPECT_NE(logging.find("-m limit --limit 10/min "), std::string::npos) << logging;
    // The five lines are the chain itself, the ACCEPT for the set, the counting rule, the LOG rule
    // and the RETURN.
    EXPECT_EQ(std::count(logging.begin(), logging.end(), '\n'), 5);
    EXPECT_EQ(logging.find("conntrack"), std::string::npos) << logging;
}

TEST_F(FirewallRulesLoadTest, FailedRestoreKeepsThePreviousRules) {
    auto camera = profile(kUuid, {"203.0.113.10"}, {"02:00:00:00:00:10"});
    load(*camera, true, true);
    const std::string before4 = ns.output("iptables -S VORNEL");
    const std::string before6 = ns.output("ip6tables -S VORNEL");

    // Rules naming a MAC set that does not exist cannot be loaded.
    LogCapture capture;
    // Without perHost the rules match on the Vorsrc set. A table is only put in place as a whole
    // at COMMIT, so a line that fails before it leaves the old chain standing.
    load(*camera, false, false);
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("HostCache: iptables-restore existing with code "), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("HostCache: ip6tables-restore existing with code "), std::string::npos);
    EXPECT_EQ(ns.output("iptables -S VORNEL"), before4);
    EXPECT_EQ(ns.output("ip6tables -S VORNEL"), before6);
}

TEST_F(FirewallRulesLoadTest, ProgramThatCannotRunIsReported) {
    LogCapture capture;
    {
        vornel::test::EnterNamespace inside(ns);
        const char* path = getenv("PATH");
        const std::string saved = path != nullptr ? path : "";
        // PATH belongs to the whole process, so it is put back before the block ends.
        setenv("PATH", dir.path().c_str(), 1);  // neither restore program is found here
        FirewallRules::Load(rulesFile);
        setenv("PATH", saved.c_str(), 1);
    }
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("HostCache: Shell could not be executed in child process for 'system' "
                          "call"),
              std::string::npos)
        << logged;
    // 32512 is 127 * 256: the wait status of a shell that ended with 127, its code for a command
    // it could not find.
    EXPECT_NE(logged.find("HostCache: iptables-restore existing with code 32512"),
              std::string::npos);
}

}  // namespace
