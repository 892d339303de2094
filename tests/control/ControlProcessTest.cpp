// vornelctl against the real daemon on a small network in namespaces: a router between the
// camera's LAN and an internet of two servers. What it answers is checked against the dump the
// daemon writes and against the kernel's sets and counters; who may ask is checked with other
// users; and clients that misbehave must not keep the loop from its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using nlohmann::json;
using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::kCameraCloud;
using vornel::test::kCameraElsewhere;
using vornel::test::kTricklePeer;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::shell;
using vornel::test::Socket;
using vornel::test::stateFilesConfig;
using vornel::test::TempDir;
using vornel::test::wireCameraNetwork;
using vornel::test::writeKnownCamera;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCamera = "02:00:00:00:00:10";
constexpr const char* kUuid = "6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6";

class ControlProcessTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_EQ(wireCameraNetwork(router, device, internet, GetParam()), 0);
        writeKnownCamera(dir, {"cloud.vistacam.example"}, kCameraCloud);
        // Other users reach the socket only through its own mode and group.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        dir.write("vornel.yml", stateFilesConfig(dir) + "FirewallBackend: " + GetParam() +
                                    "\nFirewallBlockTraffic: true\nLanInterfaces: [lan0]\n"
                                    "WanInterfaces: [wan0]\nControlSocketGroup: nogroup\n"
                                    "DebugEvents: true\nMatchInterval: 3600\n"
                                    "DeviceReportInterval: 0\nTrafficReportInterval: 0\n"
                                    "PruneInterval: 3600\nWsDiscoveryProbeInterval: 0\n");
    }

    /// vornelctl's standard output, standard error and exit status, run as Prefix says
    /// (another user through setpriv, or "").
    struct Run {
        std::string Out;
        std::string Err;
        int Status = -1;
    };
    Run ctl(const std::string& Arguments, const std::string& Prefix = "") const {
        Run run;
        const std::string out = dir.file("ctl.out");
        const std::string err = dir.file("ctl.err");
        run.Status = shell(Prefix + " " + VORNELCTL_BINARY + " -s " + dir.file("control.sock") +
                           " " + Arguments + " >" + out + " 2>" + err);
        run.Out = readFile(out);
        run.Err = readFile(err);
        return run;
    }
    json ctlJson(const std::string& Arguments) const {
        const Run run = ctl(Arguments + " --json");
        EXPECT_EQ(run.Status, 0) << run.Err;
        return json::parse(run.Out, nullptr, false);
    }

    /// The kernel's set of the profile's allowed IPv4 destinations.
    std::string allowedSet() const {
        return GetParam() == "nftables"
                   ? router.output("nft list set inet vornel ds4-1c2b4d3e8f90a1b2c3d4e5f6 2>&1")
                   : router.output("ipset list Vords4-1c2b4d3e8f90a1b2c3d4e5f6 2>&1");
    }

    /// Tries a connection from the camera, which the fence refuses or lets through.
    void tryConnect(const std::string& address) const {
        device.run("python3 " + kTricklePeer + " probe " + address + " 8883 >/dev/null 2>&1");
    }

    /// The dump file once it holds Text (SIGUSR1 is logged before the file is written).
    std::string dumpWith(const std::string& Text) const {
        std::string dump;
        for (int tries = 0; tries < 100; ++tries) {
            dump = readFile(dir.file("DeviceDump.json"));
            if (dump.find(Text) != std::string::npos && json::accept(dump)) {
                break;
            }
            usleep(50000);
        }
        return dump;
    }

    static json profileOf(const json& Profiles) {
        for (const auto& profile : Profiles.at("profiles")) {
            if (profile.at("Uuid") == kUuid) {
                return profile;
            }
        }
        return nullptr;
    }

    NetworkNamespace router;
    NetworkNamespace device;
    NetworkNamespace internet;
    TempDir dir;
};

TEST_P(ControlProcessTest, AnswersMatchTheDumpTheKernelAndItsCounters) {
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    struct stat info {};
    ASSERT_EQ(stat(dir.file("control.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    // devices: the dump's objects, host for host.
    vornel.signal(SIGUSR1);
    ASSERT_TRUE(vornel.waitForStderr("Processing signal event SIGUSR1"));
    const json dump = json::parse(dumpWith(kCamera), nullptr, false);
    ASSERT_TRUE(dump.is_array()) << readFile(dir.file("DeviceDump.json"));
    json devices = ctlJson("devices").at("devices");
    ASSERT_EQ(devices.size(), dump.size()) << devices.dump(2);
    for (size_t i = 0; i < dump.size(); ++i) {
        EXPECT_EQ(devices[i].at("DeviceProfile"), "Vistacam HD");
        devices[i].erase("DeviceProfile");
        devices[i].erase("LastSeen");
        EXPECT_EQ(devices[i], dump[i]);
    }
    EXPECT_EQ(devices.at(0).at("MacAddress"), kCamera);

    // profiles: the camera's host, its learnt address and the kernel set's size.
    const json before = profileOf(ctlJson("profiles"));
    ASSERT_TRUE(before.is_object());
    EXPECT_EQ(before.at("Hosts"), json::array({kCamera}));
    ASSERT_EQ(before.at("LearntIpv4Addresses").size(), 1u);
    EXPECT_EQ(before.at("LearntIpv4Addresses")[0].at("Address"), kCameraCloud);
    EXPECT_GT(before.at("LearntIpv4Addresses")[0].at("RemainingSeconds").get<long>(), 80000);
    EXPECT_EQ(before.at("SetElements").at("Ipv4").get<size_t>(),
              countOf(allowedSet(), "203.0.113."))
        << allowedSet();
    ASSERT_TRUE(before.at("Counters").is_object()) << before.dump(2);

    // The camera tries the other server: the blocked counter rises, the allowed one does not.
    for (int i = 0; i < 3; ++i) {
        tryConnect(kCameraElsewhere);
    }
    const json after = profileOf(ctlJson("profiles"));
    const auto counter = [](const json& p, const char* verdict) {
        return p.at("Counters").at(verdict).at("Packets").get<uint64_t>();
    };
    EXPECT_GE(counter(after, "Blocked"), counter(before, "Blocked") + 3)
        << after.dump(2) << router.output("nft list ruleset 2>&1; iptables-save -c 2>&1");
    tryConnect(kCameraCloud);
    const json later = profileOf(ctlJson("profiles"));
    EXPECT_GT(counter(later, "Allowed"), counter(after, "Allowed")) << later.dump(2);

    // query, status and counters as scripts see them.
    EXPECT_EQ(ctlJson(std::string("query ") + kCamera).at("device").at("Ipv4Address"),
              "192.168.50.10");
    EXPECT_EQ(ctlJson("query 192.168.50.10").at("device").at("MacAddress"), kCamera);
    const json name = ctlJson("query CLOUD.vistacam.example");
    EXPECT_EQ(name.at("allowedBy").at(0).at("Uuid"), kUuid);
    const json status = ctlJson("status");
    EXPECT_EQ(status.at("Backend"), GetParam());
    EXPECT_EQ(status.at("ConfigFile"), dir.file("vornel.yml"));
    EXPECT_GT(status.at("LastMatch").at("When").get<long>(), 0);
    EXPECT_EQ(status.at("Captures").size(), 2u);
    EXPECT_TRUE(ctlJson("counters").contains("evictions"));

    // The tables for people.
    const Run table = ctl("devices");
    EXPECT_EQ(table.Status, 0) << table.Err;
    EXPECT_EQ(table.Out.rfind("MAC  ", 0), 0u) << table.Out;
    EXPECT_NE(table.Out.find(std::string(kCamera) + "  02:00:00"), std::string::npos) << table.Out;
    EXPECT_NE(table.Out.find("Vistacam HD"), std::string::npos) << table.Out;
    EXPECT_EQ(table.Out.find('\x1b'), std::string::npos);
    const Run metrics = ctl("metrics");
    EXPECT_EQ(metrics.Status, 0) << metrics.Err;
    EXPECT_NE(metrics.Out.find("vornel_profile_hosts{profile=\"" + std::string(kUuid) +
                               "\",description=\"Vistacam HD\"} 1"),
              std::string::npos)
        << metrics.Out;

    // A member of the socket's group may ask; anyone else is refused.
    const Run member = ctl("status", "setpriv --reuid=65534 --regid=nogroup --clear-groups");
    EXPECT_EQ(member.Status, 0) << member.Err;
    const Run stranger = ctl("status", "setpriv --reuid=65534 --regid=daemon --clear-groups");
    EXPECT_NE(stranger.Status, 0);
    EXPECT_NE(stranger.Err.find("permission denied"), std::string::npos) << stranger.Err;

    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    const Run gone = ctl("status");
    EXPECT_NE(gone.Status, 0);
    EXPECT_NE(gone.Err.find("vornel is not running"), std::string::npos) << gone.Err;
}

TEST_P(ControlProcessTest, LogModeCountsEveryPacketAndLogsAtMostTheLimit) {
    dir.write("vornel.yml", stateFilesConfig(dir) + "FirewallBackend: " + GetParam() +
                                "\nFirewallBlockTraffic: false\nLanInterfaces: [lan0]\n"
                                "DebugEvents: true\nMatchInterval: 3600\n"
                                "DeviceReportInterval: 0\nTrafficReportInterval: 0\n"
                                "PruneInterval: 3600\nWsDiscoveryProbeInterval: 0\n");
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    const auto started = std::chrono::steady_clock::now();
    const std::string sender = dir.write(
        "send.py",
        std::string("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "for _ in range(10000):\n    s.sendto(b'x', ('") +
            kCameraElsewhere + "', 9))\n");
    ASSERT_EQ(device.run("python3 " + sender), 0);
    const json profile = profileOf(ctlJson("profiles"));
    ASSERT_TRUE(profile.is_object());
    const json& counters = profile.at("Counters");
    ASSERT_TRUE(counters.is_object()) << profile.dump(2);
    EXPECT_GE(counters.at("Blocked").at("Packets").get<uint64_t>(), 10000u) << counters.dump();
    // A line per packet that passed the limit: the burst, and ten a minute after it.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started)
            .count();
    const uint64_t logged = counters.at("Logged").at("Packets").get<uint64_t>();
    EXPECT_GE(logged, 1u) << counters.dump();
    EXPECT_LE(logged, static_cast<uint64_t>(5 + 10 * (minutes + 1))) << counters.dump();
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Backends, ControlProcessTest, testing::Values("iptables", "nftables"),
                         [](const auto& backend) { return backend.param; });

/// A client of the socket that connects and then does as the test says.
Socket connectTo(const std::string& Path) {
    Socket client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Path.c_str());
    connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    return client;
}

using ControlFloodTest = ControlProcessTest;

TEST_P(ControlFloodTest, HostileClientsLeaveTheLoopToItsWork) {
    DaemonProcess vornel({"-n", "-c", dir.file("vornel.yml")}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    const std::string path = dir.file("control.sock");
    std::vector<Socket> hostile;
    // A hundred that never read, some of them after asking for every device.
    for (int i = 0; i < 100; ++i) {
        hostile.push_back(connectTo(path));
        if (i % 2 == 0) {
            (void)!send(hostile.back().fd(), "{\"command\":\"devices\"}\n", 22, MSG_NOSIGNAL);
        }
    }
    // A mebibyte of request, as far as the socket takes it; one byte of a request; and
    // something that is not JSON.
    hostile.push_back(connectTo(path));
    const std::string mebibyte(1 << 20, '[');
    (void)!send(hostile.back().fd(), mebibyte.data(), mebibyte.size(), MSG_NOSIGNAL);
    hostile.push_back(connectTo(path));
    (void)!send(hostile.back().fd(), "{", 1, MSG_NOSIGNAL);
    hostile.push_back(connectTo(path));
    (void)!send(hostile.back().fd(), "}{\n", 3, MSG_NOSIGNAL);

    // Meanwhile the loop takes up its signals and records what devices ask.
    for (size_t round = 0; round < 5; ++round) {
        const std::string name = "probe" + std::to_string(round) + ".news.example";
        device.run("dig +tries=1 +time=1 @192.168.50.1 " + name + " >/dev/null 2>&1 &");
        (void)!send(hostile[101].fd(), "x", 1, MSG_NOSIGNAL);  // one byte at a time
        bool recorded = false;
        for (int tries = 0; tries < 100 && !recorded; ++tries) {
            vornel.signal(SIGUSR1);
            vornel.waitForStderr("never written", 50ms);  // reads what came meanwhile
            recorded = readFile(dir.file("DeviceDump.json")).find(name) != std::string::npos;
        }
        EXPECT_TRUE(recorded) << "round " << round;
    }
    // Once their time is up the socket answers again.
    Run answered;
    for (int tries = 0; tries < 50; ++tries) {
        answered = ctl("status --json");
        if (answered.Status == 0) {
            break;
        }
        usleep(200000);
    }
    EXPECT_EQ(answered.Status, 0) << answered.Err;
    hostile.clear();
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    EXPECT_LT(countOf(vornel.stderrText(), "\n"), 200u) << "the log stays short";
}

INSTANTIATE_TEST_SUITE_P(Backends, ControlFloodTest, testing::Values("nftables"),
                         [](const auto& backend) { return backend.param; });

}  // namespace
