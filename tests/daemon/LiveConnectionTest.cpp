// A camera holds one connection to its cloud for days without asking for the name again. When
// the address that let the connection open leaves the kernel set (its DNS record aged out),
// the connection must live on until it ends, while new connections stay fenced: to that
// address now as to any other the profile does not allow. With either firewall backend.
//
// The record's ageing is what the kernel does with the element: it lapses at its time-out. The
// test gives the element a time-out of two seconds from outside (a refresh, which nothing tells
// the daemon of), instead of waiting the hours a record lives at least.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::kCameraCloud;
using vornel::test::kCameraElsewhere;
using vornel::test::kTricklePeer;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;
using vornel::test::wireCameraNetwork;
using vornel::test::writeKnownCamera;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPort = "8883";

class LiveConnectionTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The router between the camera's LAN and an internet of two servers.
        ASSERT_EQ(wireCameraNetwork(router, device, internet, GetParam()), 0);
        // The camera is known from a former run, and so is an answer for its cloud name.
        writeKnownCamera(dir, {"cloud.vistacam.example"}, kCameraCloud);
        // No match run during the test: nothing the daemon does refreshes the set meanwhile.
        dir.write("vornel.yml",
                  stateFilesConfig(dir) + "FirewallBackend: " + GetParam() +
                      "\nFirewallBlockTraffic: true\nLanInterfaces: [lan0]\n"
                      "DebugEvents: true\nMatchInterval: 3600\nDeviceReportInterval: 0\n"
                      "TrafficReportInterval: 0\nPruneInterval: 3600\n"
                      "WsDiscoveryProbeInterval: 0\n");
    }

    /// The router's set of the profile's allowed IPv4 destinations.
    std::string allowedSet() const {
        return GetParam() == "nftables"
                   ? router.output("nft list set inet vornel ds4-1c2b4d3e8f90a1b2c3d4e5f6 2>&1")
                   : router.output("ipset list Vords4-1c2b4d3e8f90a1b2c3d4e5f6 2>&1");
    }

    /// Lets the cloud address's element lapse within two seconds, as at the end of its record.
    std::string lapseCommand() const {
        return GetParam() == "nftables"
                   ? std::string("nft add element inet vornel ds4-1c2b4d3e8f90a1b2c3d4e5f6 { ") +
                         kCameraCloud + " timeout 2s }"
                   : std::string("ipset -exist add Vords4-1c2b4d3e8f90a1b2c3d4e5f6 ") +
                         kCameraCloud + " timeout 2";
    }

    /// Whether a new connection from the camera to the address opens.
    bool opens(const std::string& address) const {
        return device.run("python3 " + kTricklePeer + " probe " + address + " " + kPort +
                          " >/dev/null 2>&1") == 0;
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace internet;
    TempDir dir;
};

TEST_P(LiveConnectionTest, AConnectionOutlivesItsAddressAndNewOnesStayFenced) {
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    ASSERT_NE(allowedSet().find(kCameraCloud), std::string::npos) << allowedSet();
    NamespaceProcess server(internet, {"python3", kTricklePeer, "serve", kPort},
                            dir.file("server.out"));
    ASSERT_TRUE(server.waitForOutput("listening")) << server.output();

    // The fence holds: the cloud opens, the other server does not.
    EXPECT_TRUE(opens(kCameraCloud));
    EXPECT_FALSE(opens(kCameraElsewhere));

    NamespaceProcess camera(device, {"python3", kTricklePeer, "hold", kCameraCloud, kPort},
                            dir.file("camera.out"));
    ASSERT_TRUE(camera.waitForOutput("connected")) << camera.output();
    ASSERT_TRUE(server.waitForOutput("echo 2")) << server.output();

    ASSERT_EQ(router.run(lapseCommand()), 0) << lapseCommand();
    bool lapsed = false;
    for (int tries = 0; tries < 100 && !lapsed; ++tries) {
        usleep(100000);
        lapsed = allowedSet().find(kCameraCloud) == std::string::npos;
    }
    ASSERT_TRUE(lapsed) << allowedSet();
    const size_t echoesAtLapse = countOf(server.output(), "echo ");

    // Six seconds on, the camera still answers every byte the cloud sends it. (Reading the
    // daemon's output meanwhile keeps its pipe from filling.)
    EXPECT_FALSE(vornel.waitForStderr("Vornel: Exiting", 6s));
    EXPECT_GE(countOf(server.output(), "echo "), echoesAtLapse + 4) << server.output();
    EXPECT_FALSE(camera.reaped()) << camera.output();
    EXPECT_EQ(camera.output().find("closed"), std::string::npos) << camera.output();

    // New connections are judged by the set alone: to the cloud no more, nor elsewhere.
    EXPECT_EQ(allowedSet().find(kCameraCloud), std::string::npos) << allowedSet();
    EXPECT_FALSE(opens(kCameraCloud));
    EXPECT_FALSE(opens(kCameraElsewhere));
    // And the held connection went on all the while.
    const size_t echoes = countOf(server.output(), "echo ");
    EXPECT_TRUE(server.waitForOutput("echo " + std::to_string(echoes + 1), 5s)) << server.output();

    camera.stop();
    server.stop();
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveConnectionTest, testing::Values("iptables", "nftables"),
                         [](const auto& backend) { return backend.param; });

}  // namespace
