// A restarted daemon takes its matches and DNS records from its state files and enforces them
// again (kernel sets and VORNEL rules) before any device has spoken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/FileWrites.h"
#include "tests/support/TestSupport.h"

using vornel::test::DaemonProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;
using vornel::test::writeKnownCamera;

namespace {

constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";

class RestartTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ns.run("ip link add lan0 type veth peer name lan0p"
                         " && ip addr add 192.168.50.1/24 dev lan0"
                         " && ip link set lan0 up && ip link set lan0p up"
                         " && iptables -N VORNEL && ip6tables -N VORNEL"),
                  0);
        writeKnownCamera(dir, {"cloud.vistacam.example"}, "203.0.113.10");
        dir.write("vornel.yml", stateFilesConfig(dir) +
                                    "FirewallBlockTraffic: true\nLanInterfaces: [lan0]\n"
                                    "DebugEvents: true\nMatchInterval: 600\n"
                                    "DeviceReportInterval: 0\nTrafficReportInterval: 0\n");
    }

    /// Runs the daemon until its loop waits, checks what it enforces, and stops it.
    void runOnceAndCheckEnforcement() {
        DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, ns.name());
        ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait"))
            << vornel.stderrText();
        EXPECT_NE(ns.output(std::string("ipset list ") + kIpv4Set).find("203.0.113.10"),
                  std::string::npos);
        const std::string rules = ns.output("iptables -S VORNEL");
        EXPECT_NE(rules.find("--mac-source 02:00:00:00:00:10"), std::string::npos) << rules;
        EXPECT_NE(rules.find("-j DROP"), std::string::npos) << rules;

        vornel.signal(SIGUSR1);  // match now, write the matches, dump and DNS cache files
        ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR1"));
        vornel.signal(SIGTERM);
        EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    }

    NetworkNamespace ns;
    TempDir dir;
};

TEST_F(RestartTest, MatchesSetsAndRulesComeBackFromTheStateFiles) {
    runOnceAndCheckEnforcement();
    // The files the first run wrote at SIGUSR1 and SIGTERM bring the same state back.
    const auto matches = nlohmann::json::parse(readFile(dir.file("DeviceMatches.json")));
    ASSERT_TRUE(matches.is_array());
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0]["MacAddress"], "02:00:00:00:00:10");
    EXPECT_EQ(matches[0]["DeviceProfileUuid"], "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6");
    const auto dns = nlohmann::json::parse(readFile(dir.file("DnsCache.json")));
    EXPECT_TRUE(dns["AddressRecords"].contains("cloud.vistacam.example"));
    const auto dump = nlohmann::json::parse(readFile(dir.file("DeviceDump.json")));
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_TRUE(dump[0].contains("MacOid"));

    ASSERT_EQ(ns.run("ipset flush && iptables -F VORNEL && ip6tables -F VORNEL"), 0);
    runOnceAndCheckEnforcement();
}

TEST_F(RestartTest, SighupWithAChangedProfilesFileEnforcesAtOnce) {
    // The cache also holds an answer for a name the profile does not allow yet.
    const long expiry = static_cast<long>(time(nullptr)) + 86400;
    dir.write("DnsCache.json",
              nlohmann::json{{"AddressRecords",
                              {{"cloud.vistacam.example", {{"203.0.113.10", expiry}}},
                               {"news.example", {{"203.0.113.20", expiry}}}}},
                             {"CnameRecords", nlohmann::json::object()}}
                  .dump(4));
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    const auto setHolds = [&](const std::string& address) {
        return ns.output(std::string("ipset list ") + kIpv4Set).find(address) != std::string::npos;
    };
    ASSERT_TRUE(setHolds("203.0.113.10"));
    ASSERT_FALSE(setHolds("203.0.113.20"));

    // The next match run is ten minutes away: only the reload itself can enforce the change.
    const std::string profiles = readFile(dir.file("DeviceProfiles.json"));
    const std::string allowed = R"("cloud.vistacam.example")";
    dir.write("DeviceProfiles.json", profiles.substr(0, profiles.find(allowed) + allowed.size()) +
                                         R"(, "news.example")" +
                                         profiles.substr(profiles.find(allowed) + allowed.size()));
    vornel.signal(SIGHUP);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGHUP"));
    bool enforced = false;
    for (int tries = 0; tries < 20 && !enforced; ++tries) {
        enforced = setHolds("203.0.113.20");
        if (!enforced) {
            usleep(100000);
        }
    }
    EXPECT_TRUE(enforced) << ns.output(std::string("ipset list ") + kIpv4Set);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(RestartTest, UnchangedMatchesStayOnFlashAndARebootEnforcesFromThem) {
    // A router's layout: the profiles and the matches on flash, the DNS cache and the dump in
    // RAM, which a reboot empties.
    const TempDir ram;
    dir.write("vornel.yml",
              "PidFile: " + ram.file("vornel.pid") +
                  "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") + "\nMatchFile: " +
                  dir.file("DeviceMatches.json") + "\nDumpFile: " + ram.file("DeviceDump.json") +
                  "\nDnsCacheFile: " + ram.file("DnsCache.json") +
                  "\nFirewallRulesFile: " + ram.file("iptables.rules") +
                  "\nFirewallBlockTraffic: true\nLanInterfaces: [lan0]\nDebugEvents: true\n"
                  "MatchInterval: 600\nDeviceReportInterval: 0\n"
                  "TrafficReportInterval: 0\n");
    ASSERT_EQ(rename(dir.file("DnsCache.json").c_str(), ram.file("DnsCache.json").c_str()), 0);
    const auto inodeOf = [](const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    const std::string matches = dir.file("DeviceMatches.json");
    {
        DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, ns.name());
        ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait"))
            << vornel.stderrText();
        // Ten match runs. Each writes the matches, then the dump: a new dump is in place
        // once the run's matches write is over.
        vornel::test::FileWrites writes(matches);
        for (int run = 0; run < 10; ++run) {
            const ino_t dump = inodeOf(ram.file("DeviceDump.json"));
            vornel.signal(SIGUSR1);
            for (int tries = 0; tries < 100 && inodeOf(ram.file("DeviceDump.json")) == dump;
                 ++tries) {
                usleep(20000);
            }
            ASSERT_NE(inodeOf(ram.file("DeviceDump.json")), dump) << vornel.stderrText();
            writes.look();
        }
        vornel.signal(SIGTERM);
        EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
        writes.look();
        // The first run rewrote the file it was given in its own layout; nothing after it.
        EXPECT_EQ(writes.count(), 1u);
    }
    const auto kept = nlohmann::json::parse(readFile(matches));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["DeviceProfileUuid"], "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6");

    // The reboot: RAM and the kernel's sets and rules are gone; the match run is ten minutes
    // away, so the rules come from the flash copy alone.
    for (const char* name : {"DnsCache.json", "DeviceDump.json", "iptables.rules"}) {
        unlink(ram.file(name).c_str());
    }
    ASSERT_EQ(ns.run("ipset flush && iptables -F VORNEL && ip6tables -F VORNEL"), 0);
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    const std::string rules = ns.output("iptables -S VORNEL");
    EXPECT_NE(rules.find("--mac-source 02:00:00:00:00:10"), std::string::npos) << rules;
    EXPECT_NE(rules.find("-j DROP"), std::string::npos) << rules;
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

}  // namespace
