// The daemon binary on a router whose WAN port is watched by tcpdump from the upstream side:
// with the sample configuration's empty LanInterfaces it joins no multicast group and sends
// no WS-Discovery probe anywhere, with a default route out of the WAN and without one, and
// runs its loop with one warning; with a LAN interface that appears only after the start (a
// bridge made later), it joins the groups and probes on that interface alone, never through
// the default route meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopWaiting = "Vornel: Starting epoll event wait";
constexpr const char* kDiscoveryOff =
    "Vornel: No LanInterfaces configured: SSDP, mDNS and WS-Discovery stay off";

/// What a frame of the daemon's discovery would show in tcpdump's verbose text: an IGMP
/// report, the groups (IPv4, and the IPv6 ones of mDNS and SSDP should MLD ever carry them)
/// and the WS-Discovery port.
const std::vector<std::string> kDiscoveryTraces = {
    "igmp", "239.255.255.250", "224.0.0.251", "ff02::fb", "ff02::c ", "ff05::c ", ".3702:"};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/// The router (wan0 198.51.100.2/24 to the upstream's eth0 at 198.51.100.1, lan0 to a
/// device's eth0 but in no LAN interface yet), with tcpdump on the far end of each port.
class WanSilenceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(
            router.run("ip link add wan0 type veth peer name eth0 netns " + upstream.name() +
                       " && ip link add lan0 type veth peer name eth0 netns " + device.name() +
                       " && ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                       " && ip link set lan0 up"),
            0);
        ASSERT_EQ(upstream.run("ip addr add 198.51.100.1/24 dev eth0 && ip link set eth0 up"), 0);
        ASSERT_EQ(device.run("ip addr add 192.168.50.10/24 dev eth0 && ip link set eth0 up"), 0);
        dir.write("DeviceProfiles.json", "[]");
    }

    /// The sample configuration as shipped, with the files in the test's folder and the
    /// loop's debug messages on; Lines replaces further keys.
    std::string sampleConfig(std::map<std::string, std::string> Lines) {
        for (const char* file :
             {"DeviceProfilesFile", "MatchFile", "DumpFile", "DnsCacheFile", "PidFile",
              "ClientApiCertFile", "ClientApiKeyFile", "SignatureCertFile"}) {
            Lines.emplace(file, dir.file(std::string(file) + ".out"));
        }
        Lines["DeviceProfilesFile"] = dir.file("DeviceProfiles.json");
        Lines["FirewallRulesFile"] = "\"\"";
        Lines["ControlSocket"] = dir.file("control.sock");
        Lines["DebugEvents"] = "true";
        std::ifstream sample(VORNEL_SOURCE_DIR "/vornel.yml.sample");
        std::stringstream written;
        std::string line;
        size_t replaced = 0;
        while (std::getline(sample, line)) {
            const auto colon = line.find(':');
            const auto found =
                colon == std::string::npos ? Lines.end() : Lines.find(line.substr(0, colon));
            if (found != Lines.end()) {
                line = found->first + ": " + found->second;
                ++replaced;
            }
            written << line << '\n';
        }
        // Every key replaced stands in the sample: nothing falls back to a default unseen.
        EXPECT_EQ(replaced, Lines.size());
        EXPECT_NE(written.str().find("\nLanInterfaces: "), std::string::npos);
        return dir.write("vornel.yml", written.str());
    }

    /// tcpdump on a namespace's eth0, every frame in verbose text.
    std::unique_ptr<NamespaceProcess> capture(const NetworkNamespace& ns, const std::string& name) {
        auto process = std::make_unique<NamespaceProcess>(
            ns, std::vector<std::string>{"tcpdump", "-i", "eth0", "-nn", "-l", "-v"},
            dir.file(name));
        EXPECT_TRUE(process->waitForOutput("listening on eth0")) << process->output();
        return process;
    }

    /// A frame the router surely sends out of wan0, so that a capture shown empty of discovery
    /// is known to have seen the port.
    void markWan() { EXPECT_EQ(router.run("ping -c 1 -W 2 198.51.100.1 >/dev/null"), 0); }

    static void expectNoDiscovery(const std::string& captured) {
        for (const auto& trace : kDiscoveryTraces) {
            EXPECT_EQ(captured.find(trace), std::string::npos) << trace << " in\n" << captured;
        }
        EXPECT_NE(captured.find("198.51.100.2 > 198.51.100.1: ICMP echo request"),
                  std::string::npos)
            << captured;
    }

    NetworkNamespace router;
    NetworkNamespace upstream;
    NetworkNamespace device;
    TempDir dir;
};

TEST_F(WanSilenceTest, NoLanInterfacesMeansNoJoinAndNoProbeWithOrWithoutADefaultRoute) {
    for (const bool defaultRoute : {true, false}) {
        SCOPED_TRACE(defaultRoute ? "default route out of wan0" : "no default route");
        ASSERT_EQ(router.run(defaultRoute ? "ip route replace default via 198.51.100.1"
                                          : "ip route del default 2>/dev/null; true"),
                  0);
        const auto wan = capture(upstream, "wan.txt");
        DaemonProcess vornel({"-n", "-c", sampleConfig({{"LanInterfaces", "[]"}})}, {},
                             router.name());
        ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
        // An event, after which the first probe would be due, and time for the reports a join
        // sends at once.
        vornel.signal(SIGUSR1);
        ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR1"));
        std::this_thread::sleep_for(1500ms);
        const std::string groups = router.output("ip maddr show");
        EXPECT_EQ(groups.find("239.255.255.250"), std::string::npos) << groups;
        EXPECT_EQ(groups.find("224.0.0.251"), std::string::npos) << groups;
        markWan();
        std::this_thread::sleep_for(200ms);
        wan->stop();
        expectNoDiscovery(wan->output());

        vornel.signal(SIGTERM);
        EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
        const std::string logged = vornel.stderrText();
        EXPECT_EQ(countOf(logged, kDiscoveryOff), 1u) << logged;
        EXPECT_EQ(logged.find("setsockopt"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("WsDiscovery:"), std::string::npos) << logged;
    }
}

TEST_F(WanSilenceTest, ALanInterfaceMadeAfterTheStartGetsTheJoinsAndProbesTheWanNone) {
    ASSERT_EQ(router.run("ip route add default via 198.51.100.1"), 0);
    const auto wan = capture(upstream, "wan.txt");
    const auto lan = capture(device, "lan.txt");
    DaemonProcess vornel(
        {"-n", "-c", sampleConfig({{"LanInterfaces", "[br-lan]"}, {"WanInterfaces", "[wan0]"}})},
        {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr(kLoopWaiting)) << vornel.stderrText();
    vornel.signal(SIGUSR1);  // the first probe is due: there is no LAN interface to send it on
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR1"));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(router.output("ip maddr show").find("239.255.255.250"), std::string::npos);

    // The bridge comes, with the device's port in it.
    ASSERT_EQ(router.run("ip link add br-lan type bridge && ip link set lan0 master br-lan"
                         " && ip addr add 192.168.50.1/24 dev br-lan && ip link set br-lan up"),
              0);
    ASSERT_TRUE(waitUntil([&] {
        vornel.signal(SIGUSR1);
        std::this_thread::sleep_for(200ms);
        return vornel.stderrText().find("Vornel: SSDP and mDNS rejoined their groups on br-lan") !=
               std::string::npos;
    })) << vornel.stderrText();
    // After the rejoin the next event sends a probe, out of br-lan.
    ASSERT_TRUE(waitUntil([&] {
        vornel.signal(SIGUSR1);
        std::this_thread::sleep_for(200ms);
        return lan->output().find("239.255.255.250.3702:") != std::string::npos;
    })) << lan->output()
        << vornel.stderrText();
    const std::string onLan = router.output("ip maddr show dev br-lan");
    EXPECT_NE(onLan.find("239.255.255.250"), std::string::npos) << onLan;
    EXPECT_NE(onLan.find("224.0.0.251"), std::string::npos) << onLan;
    const std::string onWan = router.output("ip maddr show dev wan0");
    EXPECT_EQ(onWan.find("239.255.255.250"), std::string::npos) << onWan;
    EXPECT_EQ(onWan.find("224.0.0.251"), std::string::npos) << onWan;

    markWan();
    std::this_thread::sleep_for(200ms);
    wan->stop();
    lan->stop();
    expectNoDiscovery(wan->output());
    // The LAN saw the reports of both joins.
    const std::string onLanWire = lan->output();
    EXPECT_NE(onLanWire.find("gaddr 239.255.255.250"), std::string::npos) << onLanWire;
    EXPECT_NE(onLanWire.find("gaddr 224.0.0.251"), std::string::npos) << onLanWire;

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    EXPECT_EQ(vornel.stderrText().find(kDiscoveryOff), std::string::npos);
}

}  // namespace
