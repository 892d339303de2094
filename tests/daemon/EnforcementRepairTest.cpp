// A firewall reload on the router flushes or deletes what the daemon put into the kernel. The
// daemon finds out and sends it again: at its next match run with iptables, at once from the
// ruleset's notifications with nftables, and at once on SIGHUP. Each case prints how long the
// camera's enforcement was gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::fileExists;
using vornel::test::NetworkNamespace;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;
using vornel::test::writeKnownCamera;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLoopWaiting = "Vornel: Starting epoll event wait";
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kIpv6Set = "Vords6-1c2b4d3e8f90a1b2c3d4e5f6";
constexpr const char* kNftIpv4Set = "ds4-1c2b4d3e8f90a1b2c3d4e5f6";

/// An outside change and what brings enforcement back after it.
struct Case {
    std::string Name;
    std::string Command;
};

class EnforcementRepairTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                             " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
                             " && iptables -N VORNEL && iptables -A FORWARD -i lan0 -j VORNEL"
                             " && ip6tables -N VORNEL && ip6tables -A FORWARD -i lan0 -j VORNEL"),
                  0);
        ASSERT_EQ(device.run("ip link set eth0 address 02:00:00:00:00:10"
                             " && ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"),
                  0);
        // The camera is known from a former run, and so is an answer for its cloud name: its
        // sets hold fixed endpoints of both families and an address learnt from DNS.
        writeKnownCamera(dir, {"203.0.113.10", "2001:db8::10", "cloud.vistacam.example"},
                         "203.0.113.11");
    }

    std::string config(const std::string& backend, int matchInterval) const {
        return dir.write("vornel.yml", stateFilesConfig(dir) + "FirewallBackend: " + backend +
                                           "\nFirewallBlockTraffic: true\nLanInterfaces: [lan0]\n"
                                           "DebugEvents: true\nDebugHostCache: true\n"
                                           "MatchInterval: " +
                                           std::to_string(matchInterval) +
                                           "\nDeviceReportInterval: 0\nTrafficReportInterval: 0\n"
                                           "PruneInterval: 3600\nWsDiscoveryProbeInterval: 0\n");
    }

    /// The members of an ipset, sorted, without their time-outs.
    std::string members(const std::string& set) const {
        std::istringstream lines(router.output("ipset list " + set + " 2>&1"));
        std::vector<std::string> found;
        std::string line;
        bool inMembers = false;
        while (std::getline(lines, line)) {
            if (inMembers && !line.empty()) {
                found.push_back(line.substr(0, line.find(" timeout ")));
            }
            inMembers = inMembers || line == "Members:";
        }
        std::sort(found.begin(), found.end());
        std::string text = set + ":";
        for (const auto& member : found) {
            text += " " + member;
        }
        return text + "\n";
    }

    /// What enforces the camera with iptables: both chains and both destination sets.
    std::string iptablesState() const {
        return router.output("iptables -S VORNEL 2>&1; ip6tables -S VORNEL 2>&1") +
               members(kIpv4Set) + members(kIpv6Set);
    }

    /// What enforces the camera with nftables: the base chain's rules and every set's
    /// elements, sorted, without time-outs.
    std::string nftablesState() const {
        std::string state = router.output("nft list chain inet vornel forward 2>&1");
        const std::string text = router.output("nft -j list table inet vornel 2>/dev/null");
        if (text.empty()) {
            return state + "no table\n";
        }
        const auto listing = nlohmann::json::parse(text);
        for (const auto& item : listing.at("nftables")) {
            if (!item.contains("set")) {
                continue;
            }
            std::vector<std::string> elements;
            for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
                elements.push_back(e.is_string() ? e.get<std::string>()
                                                 : e["elem"]["val"].get<std::string>());
            }
            std::sort(elements.begin(), elements.end());
            state += item["set"]["name"].get<std::string>() + ":";
            for (const auto& element : elements) {
                state += " " + element;
            }
            state += "\n";
        }
        return state;
    }

    /// A question to the router: an event for the LAN capture, after which the loop runs its
    /// timers.
    void nudge() const {
        device.run("dig @192.168.50.1 +short +tries=1 +time=1 nudge.lan >/dev/null 2>&1");
    }

    /// Runs the outside command while the daemon is stopped, checks that it took something
    /// away, and lets the daemon go on; then calls Between until state() is Before again (at
    /// most 20 s). Returns the seconds from the daemon's going on to that, printed.
    std::optional<double> timeToRepair(DaemonProcess& vornel, const Case& c,
                                       const std::string& before,
                                       const std::function<std::string()>& state,
                                       const std::function<void()>& between, const char* how) {
        vornel.signal(SIGSTOP);
        EXPECT_TRUE(waitForState(vornel.pid(), 'T'));
        EXPECT_EQ(router.run(c.Command), 0) << c.Command;
        EXPECT_NE(state(), before) << c.Name << ": the outside change took nothing away";
        const auto start = std::chrono::steady_clock::now();
        vornel.signal(SIGCONT);
        between();
        while (std::chrono::steady_clock::now() - start < 20s) {
            if (state() == before) {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("[ repaired ] %-40s %s: %.3f s\n", c.Name.c_str(), how, seconds);
                return seconds;
            }
            usleep(20000);
            between();
        }
        return std::nullopt;
    }

    /// Waits until the process is in the state (the letter of /proc/PID/stat).
    static bool waitForState(pid_t pid, char wanted) {
        for (int i = 0; i < 500; ++i) {
            const std::string stat =
                vornel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t end = stat.rfind(')');
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == wanted) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    NetworkNamespace router;
    NetworkNamespace device;
    TempDir dir;
};

const std::vector<Case> kIptablesCases = {
    {"iptables -F VORNEL", "iptables -F VORNEL"},
    {"ip6tables -F VORNEL", "ip6tables -F VORNEL"},
    {"ipset flush of the IPv4 set", std::string("ipset flush ") + kIpv4Set},
    {"ipset destroy (after both chains' flush)",
     std::string("iptables -F VORNEL && ip6tables -F ") + "VORNEL && ipset destroy " + kIpv4Set +
         " && ipset destroy " + kIpv6Set},
};

TEST_F(EnforcementRepairTest, IptablesComesBackWithTheNextMatchRun) {
    DaemonProcess vornel({"-n", "-c", config("iptables", 3)}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    // The first match run (its deadline has a jitter of up to 15 s) writes the dump.
    const auto start = std::chrono::steady_clock::now();
    while (!fileExists(dir.file("DeviceDump.json")) &&
           std::chrono::steady_clock::now() - start < 30s) {
        nudge();
        usleep(200000);
    }
    ASSERT_TRUE(fileExists(dir.file("DeviceDump.json")));
    const std::string before = iptablesState();
    ASSERT_NE(before.find("--mac-source 02:00:00:00:00:10"), std::string::npos) << before;
    ASSERT_NE(before.find("203.0.113.10 203.0.113.11"), std::string::npos) << before;
    ASSERT_NE(before.find("2001:db8::10"), std::string::npos) << before;

    for (const auto& c : kIptablesCases) {
        SCOPED_TRACE(c.Name);
        const auto repaired = timeToRepair(
            vornel, c, before, [&] { return iptablesState(); }, [&] { nudge(); },
            "(match interval 3 s)");
        EXPECT_TRUE(repaired) << iptablesState() << vornel.stderrText();
    }
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    const std::string logged = vornel.stderrText();
    // Each damage was told once, though found at one match run only.
    EXPECT_EQ(countOf(logged,
                      "IpsetEnforcer: The VORNEL chain of iptables no longer holds the "
                      "daemon's rules; sending it again"),
              2u)
        << logged;
    EXPECT_EQ(countOf(logged,
                      "IpsetEnforcer: The VORNEL chain of ip6tables no longer holds the "
                      "daemon's rules; sending it again"),
              2u)
        << logged;
    EXPECT_EQ(countOf(logged, std::string("IpsetEnforcer: The set ") + kIpv4Set + " lost elements"),
              1u)
        << logged;
    EXPECT_EQ(countOf(logged, std::string("IpsetEnforcer: The set ") + kIpv4Set + " is gone"), 1u)
        << logged;
}

TEST_F(EnforcementRepairTest, IptablesComesBackWithOneMatchRunAndAtOnceOnSighup) {
    // No timed match run during the test: SIGUSR1 runs exactly one, SIGHUP reloads.
    DaemonProcess vornel({"-n", "-c", config("iptables", 3600)}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    const std::string before = iptablesState();
    ASSERT_NE(before.find("203.0.113.10 203.0.113.11"), std::string::npos) << before;
    const std::vector<std::pair<int, const char*>> triggers = {{SIGUSR1, "(one match run)"},
                                                               {SIGHUP, "(SIGHUP)"}};
    for (const auto& [signal, how] : triggers) {
        for (const auto& c : kIptablesCases) {
            SCOPED_TRACE(c.Name + " " + how);
            bool sent = false;
            const auto repaired = timeToRepair(
                vornel, c, before, [&] { return iptablesState(); },
                [&, signal = signal] {
                    if (!std::exchange(sent, true)) {
                        vornel.signal(signal);
                    }
                },
                how);
            EXPECT_TRUE(repaired) << iptablesState() << vornel.stderrText();
        }
    }
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

TEST_F(EnforcementRepairTest, NftablesComesBackAtOnceFromTheRulesetNotifications) {
    // The next match run is an hour away, and nothing is sent to the daemon.
    DaemonProcess vornel({"-n", "-d", "-c", config("nftables", 3600)}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    const std::string before = nftablesState();
    ASSERT_NE(before.find("ether saddr @src-1c2b4d3e8f90a1b2c3d4e5f6"), std::string::npos)
        << before;
    ASSERT_NE(before.find(std::string(kNftIpv4Set) + ": 203.0.113.10 203.0.113.11"),
              std::string::npos)
        << before;
    ASSERT_NE(before.find("src-1c2b4d3e8f90a1b2c3d4e5f6: 02:00:00:00:00:10"), std::string::npos)
        << before;

    const std::vector<Case> cases = {
        {"nft flush table inet vornel", "nft flush table inet vornel"},
        {"nft delete table inet vornel", "nft delete table inet vornel"},
        {"nft flush ruleset", "nft flush ruleset"},
        {"nft flush set of the IPv4 set", std::string("nft flush set inet vornel ") + kNftIpv4Set},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto repaired = timeToRepair(
            vornel, c, before, [&] { return nftablesState(); }, [] {}, "(notification)");
        EXPECT_TRUE(repaired) << nftablesState() << vornel.stderrText();
    }
    // The daemon's own transactions of the repairs set off nothing more: the loop is quiet.
    usleep(500000);
    const size_t transactions = countOf(vornel.stderrText(), " bytes of commands");
    usleep(2000000);
    EXPECT_EQ(countOf(vornel.stderrText(), " bytes of commands"), transactions);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    EXPECT_EQ(countOf(vornel.stderrText(),
                      "Nftables: Something of table inet vornel was deleted from outside"),
              cases.size())
        << vornel.stderrText();
}

}  // namespace
