// Enforcement from end to end against the real kernel: a device behind a router that leads its
// forwarded traffic into the VORNEL chain, identified by its DHCP data and kept to the
// endpoints its profile allows.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "inventory/HostCache.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::TempDir;

namespace {

constexpr const char* kCameraUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
constexpr const char* kIpv4Set = "Vords4-1c2b4d3e8f90a1b2c3d4e5f6";
const MacAddress kCamera("02:00:00:00:00:10");
const MacAddress kLaptop("02:00:00:00:00:20");

const char* kProfiles = R"([
    {
        "DeviceProfileUuid": "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6",
        "DeviceProfileVersion": 1,
        "Manufacturer": "Vistacam",
        "Model": " HD",
        "Identifiers": [ { "IdentifyConfidenceLevel": "high",
                           "MustMatch": { "DhcpHostname": "ipcam-*" } } ],
        "AllowedEndpoints": [ "203.0.113.10", "cloud.vistacam.example" ]
    }
])";

class EnforcementTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(router.run("sysctl -qw net.ipv4.ip_forward=1"
                             " && ip link add br-lan type bridge"
                             " && ip addr add 192.168.50.1/24 dev br-lan && ip link set br-lan up"
                             " && ip link add wan0 type veth peer name uplink0 netns " +
                             internet.name() +
                             " && ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up"
                             " && ip route add default via 198.51.100.1"
                             " && iptables -N VORNEL && iptables -A FORWARD -j VORNEL"
                             " && ip6tables -N VORNEL && ip6tables -A FORWARD -j VORNEL"),
                  0);
        ASSERT_EQ(internet.run("ip addr add 198.51.100.1/24 dev uplink0 && ip link set uplink0 up"
                               " && ip addr add 203.0.113.10/32 dev lo"
                               " && ip addr add 203.0.113.20/32 dev lo"
                               " && ip addr add 203.0.113.30/32 dev lo"
                               " && ip route add 192.168.50.0/24 via 198.51.100.2"),
                  0);
        attach(camera, "lan-cam", kCamera, "192.168.50.10");
        attach(laptop, "lan-top", kLaptop, "192.168.50.20");
        dir.write("DeviceProfiles.json", kProfiles);
    }

    /// Puts a device namespace on the router's LAN bridge.
    void attach(const NetworkNamespace& device, const std::string& port, const MacAddress& mac,
                const std::string& address) {
        ASSERT_EQ(
            router.run("ip link add " + port + " type veth peer name eth0 netns " + device.name() +
                       " && ip link set " + port + " master br-lan && ip link set " + port + " up"),
            0);
        ASSERT_EQ(device.run("ip link set eth0 address " + mac.str() + " && ip addr add " +
                             address + "/24 dev eth0 && ip link set eth0 up" +
                             " && ip route add default via 192.168.50.1"),
                  0);
    }

    /// The host cache inside the router, with the camera and the laptop known from DHCP.
    HostCache& startCache(bool block) {
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"br-lan"},
                           std::unordered_set<std::string>{"wan0"}, false);
        cache.emplace(*interfaces, "", 3600, dir.file("iptables.rules"), block, false);
        EXPECT_EQ(cache->loadDeviceProfiles(dir.file("DeviceProfiles.json")), 1u);
        EXPECT_TRUE(cache->AddDhcpRequest("192.168.50.10", kCamera, "ipcam-1", "udhcp 1.36.1"));
        EXPECT_TRUE(cache->AddDhcpRequest("192.168.50.20", kLaptop, "laptop", ""));
        // An answer for an allowed name seen before the match.
        cache->addorupdateDnsIpCache("cloud.vistacam.example", Tins::IPv4Address("203.0.113.30"),
                                     604800);
        return *cache;
    }

    void TearDown() override {
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    static bool reaches(const NetworkNamespace& device, const std::string& address) {
        return device.run("ping -c 1 -W 1 " + address + " >/dev/null 2>&1") == 0;
    }

    /// Packets counted by the VORNEL rule whose text contains part.
    long counted(const std::string& part) const {
        const std::string listing = router.output("iptables -L VORNEL -v -x -n");
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(part) != std::string::npos) {
                return std::stol(line);
            }
        }
        return -1;
    }

    NetworkNamespace router;
    NetworkNamespace internet;
    NetworkNamespace camera;
    NetworkNamespace laptop;
    TempDir dir;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
};

TEST_F(EnforcementTest, BlockingKeepsAMatchedDeviceToItsAllowedEndpoints) {
    HostCache& hosts = startCache(true);
    EXPECT_EQ(hosts.Match(), 1);
    EXPECT_EQ(hosts.HostMap.at(kCamera.get())->Uuid, kCameraUuid);
    EXPECT_EQ(hosts.HostMap.at(kLaptop.get())->Uuid, "");

    EXPECT_TRUE(reaches(camera, "203.0.113.10"));   // fixed allowed address
    EXPECT_TRUE(reaches(camera, "203.0.113.30"));   // learnt from DNS for an allowed name
    EXPECT_FALSE(reaches(camera, "203.0.113.20"));  // anything else
    EXPECT_TRUE(reaches(laptop, "203.0.113.20"));   // an unmatched device is untouched
    EXPECT_TRUE(reaches(laptop, "203.0.113.10"));

    // A new answer for the allowed name reaches the kernel set with the loop round's flush,
    // kept as long as the DNS cache keeps the record (four hours), not for the expiry time
    // stamp.
    hosts.addorupdateDnsIpCache("cloud.vistacam.example", Tins::IPv4Address("203.0.113.31"),
                                604800);
    hosts.Allow.flush();
    const std::string set = router.output(std::string("ipset list ") + kIpv4Set);
    std::smatch timeout;
    ASSERT_TRUE(std::regex_search(set, timeout, std::regex("203\\.0\\.113\\.31 timeout (\\d+)")))
        << set;
    EXPECT_LE(std::stol(timeout[1]), 14400);
    EXPECT_GT(std::stol(timeout[1]), 14000);
}

TEST_F(EnforcementTest, LoggingLetsOtherTrafficPassAndCountsIt) {
    HostCache& hosts = startCache(false);
    EXPECT_EQ(hosts.Match(), 1);
    EXPECT_EQ(counted("Vornel-IPtables-LOG"), 0);
    EXPECT_TRUE(reaches(camera, "203.0.113.20"));
    EXPECT_GT(counted("Vornel-IPtables-LOG"), 0);
    EXPECT_TRUE(reaches(camera, "203.0.113.10"));
    EXPECT_TRUE(reaches(laptop, "203.0.113.20"));
}

}  // namespace
