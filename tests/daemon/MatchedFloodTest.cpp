// A LAN device that forges a thousand MAC addresses, each sending DHCP with the camera's host
// name and kept fresh, makes every forged device look like the camera. The real daemon with a
// small host table must keep the camera fenced all along: its MAC address never leaves its
// profile's kernel sets and rules, with either firewall backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "tests/support/TestSupport.h"

using vornel::test::DaemonProcess;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;

namespace {

constexpr const char* kHostname = "ipcam-front";
constexpr int kFloodSeconds = 25;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class MatchedFloodTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The router's LAN port lan0; the camera and the attacker both sit behind lan0p. The
        // camera says nothing but its DHCP (no IPv6 chatter either): a quiet device is the one
        // seen longest ago, the first a full table would give up.
        ASSERT_EQ(ns.run("ip link add lan0 type veth peer name lan0p"
                         " && sysctl -qw net.ipv6.conf.lan0p.disable_ipv6=1"
                         " && ip addr add 192.168.50.1/24 dev lan0"
                         " && ip link set lan0 up && ip link set lan0p up"
                         " && iptables -N VORNEL && ip6tables -N VORNEL"),
                  0);
        camera = lowerCase(ns.output("cat /sys/class/net/lan0p/address"));
        camera.erase(camera.find_last_not_of("\n") + 1);
        ASSERT_EQ(camera.size(), 17u);
        dir.write("DeviceProfiles.json", R"([{
            "DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6",
            "DeviceProfileVersion": 1, "Manufacturer": "Vistacam", "Model": " HD",
            "Identifiers": [ { "MustMatch": { "DhcpHostname": "ipcam-*" } } ],
            "AllowedEndpoints": [ "cloud.vistacam.example", "203.0.113.10" ] }])");
        // A table of 64 hosts, of which 16 may be matched; a match run every second.
        dir.write("vornel.yml", stateFilesConfig(dir) + "FirewallBackend: " + GetParam() +
                                    "\nFirewallBlockTraffic: true\nLanInterfaces: [lan0]\n"
                                    "MaxHosts: 64\nMaxMatchedHosts: 16\nMatchInterval: 1\n"
                                    "DebugEvents: true\n"
                                    "DeviceReportInterval: 0\nTrafficReportInterval: 0\n");
    }

    /// Whether the camera's MAC address is in the kernel's side of its profile: its MAC set,
    /// or the rules that name it.
    bool cameraFenced() const {
        const std::string kernel =
            GetParam() == "nftables"
                ? ns.output("nft list table inet vornel 2>/dev/null")
                : ns.output("ipset list 2>/dev/null; iptables -S VORNEL 2>/dev/null");
        return lowerCase(kernel).find(camera) != std::string::npos;
    }

    NetworkNamespace ns;
    TempDir dir;
    std::string camera;  ///< the camera's MAC address, lower case
};

TEST_P(MatchedFloodTest, AThousandForgedLookalikesNeverUnfenceTheCamera) {
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();

    // The camera asks for a lease once, naming itself (nobody answers), and is matched: the
    // loop runs its timers only when something happens, so SIGUSR1 makes the match run.
    ns.run(std::string("udhcpc -i lan0p -x hostname:") + kHostname +
           " -n -q -t 2 -T 1 -s /bin/true >/dev/null 2>&1");
    vornel.signal(SIGUSR1);
    bool fenced = false;
    for (int tries = 0; tries < 100 && !fenced; ++tries) {
        fenced = cameraFenced();
        if (!fenced) {
            usleep(100000);
        }
    }
    ASSERT_TRUE(fenced) << vornel.stderrText();

    NamespaceProcess flood(ns,
                           {"python3", std::string(VORNEL_SOURCE_DIR) + "/tools/flood.py", "named",
                            "lan0p", "1000", "4000", kHostname, std::to_string(kFloodSeconds)},
                           dir.file("flood.out"));
    ASSERT_TRUE(flood.waitForOutput("round 1:")) << flood.output();
    // Checked twice a second while the flood goes on: a single gap is a fence opened. The
    // pause reads what the daemon logs meanwhile: a full pipe would stall it.
    int checks = 0;
    for (; !flood.reaped(); ++checks) {
        ASSERT_TRUE(cameraFenced()) << "camera unfenced after " << checks / 2.0 << " s of flood\n"
                                    << flood.output();
        EXPECT_FALSE(vornel.waitForStderr("Vornel: Exiting", std::chrono::milliseconds(500)));
    }
    EXPECT_GE(checks, 2 * (kFloodSeconds - 5));
    EXPECT_NE(flood.output().find("round 3:"), std::string::npos) << flood.output();
    EXPECT_TRUE(cameraFenced());

    // The lookalikes beyond the bound were refused, and that is counted.
    vornel.signal(SIGUSR1);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Dropped input counters:")) << vornel.stderrText();
    EXPECT_NE(vornel.stderrText().find("matches-refused "), std::string::npos);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    // The lookalikes matched up to the bound, the camera among them, and no further.
    const std::string matches = readFile(dir.file("DeviceMatches.json"));
    EXPECT_EQ(vornel::test::countOf(matches, "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6"), 16u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MatchedFloodTest, testing::Values("iptables", "nftables"),
                         [](const auto& backend) { return backend.param; });

}  // namespace
