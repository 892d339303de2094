// The daemon's loop while description fetches hang: a device on one LAN announces twenty
// LOCATIONs on its own address whose server accepts and never answers, and a device on another
// LAN asks a DNS question meanwhile. The question is recorded, and SIGUSR1 answered, while the
// fetches are still pending; the delay is printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
using SteadyClock = std::chrono::steady_clock;

/// Prints "GET <path>" for each request and holds the connection until the client goes.
constexpr const char* kHoldingServer = R"(
import sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
lock = threading.Lock()
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        with lock:
            sys.stdout.write("GET " + self.path + "\n")
            sys.stdout.flush()
        self.connection.settimeout(60)
        try:
            self.connection.recv(1)
        except Exception:
            pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("192.168.50.100", 8099), Handler).serve_forever()
)";

/// Sends one NOTIFY per LOCATION path to the SSDP group out of eth0.
constexpr const char* kAnnouncer = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.50.100"))
for i in range(int(sys.argv[1])):
    s.sendto(("NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.50.100:8099/d%d.xml\r\n"
              "SERVER: lamp\r\nNT: upnp:rootdevice\r\n\r\n" % i).encode(),
             ("239.255.255.250", 1900))
)";

TEST(DescriptionFetchLoopTest, HangingFetchesHoldUpNeitherDnsRecordingNorSignals) {
    NetworkNamespace router;
    NetworkNamespace lamp;
    NetworkNamespace laptop;
    ASSERT_EQ(router.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                         " && ip link add lan0 type veth peer name eth0 netns " +
                         lamp.name() + " && ip link add lan1 type veth peer name eth0 netns " +
                         laptop.name() +
                         " && ip addr add 192.168.50.1/24 dev lan0"
                         " && ip addr add 192.168.51.1/24 dev lan1"
                         " && ip link set lan0 up && ip link set lan1 up"
                         " && ip neigh replace 192.168.50.100 lladdr 02:00:00:00:50:64 dev lan0"
                         " nud permanent"
                         " && ip neigh replace 192.168.51.100 lladdr 02:00:00:00:51:64 dev lan1"
                         " nud permanent"),
              0);
    ASSERT_EQ(lamp.run("ip link set eth0 address 02:00:00:00:50:64"
                       " && ip addr add 192.168.50.100/24 dev eth0 && ip link set eth0 up"
                       " && ip route add default via 192.168.50.1"),
              0);
    ASSERT_EQ(laptop.run("ip link set eth0 address 02:00:00:00:51:64"
                         " && ip addr add 192.168.51.100/24 dev eth0 && ip link set eth0 up"
                         " && ip route add default via 192.168.51.1"),
              0);
    TempDir dir;
    NamespaceProcess server(lamp, {"python3", dir.write("server.py", kHoldingServer)},
                            dir.file("server.out"));
    ASSERT_EQ(lamp.run("for i in $(seq 100); do ss -ltn | grep -q :8099 && exit 0; sleep 0.1;"
                       " done; exit 1"),
              0);

    const std::string dump = dir.file("dump.json");
    const std::string config =
        dir.write("vornel.yml", "PidFile: " + dir.file("vornel.pid") +
                                    "\nControlSocket: " + dir.file("control.sock") +
                                    "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
                                    "\nDnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
                                    "MatchFile: " +
                                    dir.file("matches.json") + "\nDumpFile: " + dump +
                                    "\nLanInterfaces: [lan0, lan1]\nDebugEvents: true\n");
    DaemonProcess vornel({"-n", "-c", config}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();

    // Four fetches run and sixteen wait: five rounds of two seconds each before the last ends.
    constexpr size_t kAnnounced = 20;
    ASSERT_EQ(lamp.run("python3 " + dir.write("announce.py", kAnnouncer) + " " +
                       std::to_string(kAnnounced)),
              0);
    const auto announced = SteadyClock::now();
    while (countOf(server.output(), "GET ") < 4 && SteadyClock::now() < announced + 10s) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(countOf(server.output(), "GET "), 4u) << server.output();

    // The laptop's question, captured on lan1 (nothing answers it).
    const auto asked = SteadyClock::now();
    ASSERT_EQ(laptop.run("dig +tries=1 +time=1 @192.168.51.1 lamp-test.example >/dev/null 2>&1 &"),
              0);
    bool recorded = false;
    size_t fetchesSeen = 0;
    for (int attempt = 0; attempt < 100 && !recorded; ++attempt) {
        vornel.signal(SIGUSR1);
        std::this_thread::sleep_for(50ms);
        recorded = readFile(dump).find("lamp-test.example") != std::string::npos;
        fetchesSeen = countOf(server.output(), "GET ");
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
    ASSERT_TRUE(recorded) << vornel.stderrText();
    // Recorded while fetches were still pending: the last of them cannot have started yet.
    EXPECT_LT(fetchesSeen, kAnnounced);
    std::printf(
        "DNS question recorded %lld ms after it was asked, with %zu of %zu hanging "
        "fetches started\n",
        static_cast<long long>(delay.count()), fetchesSeen, kAnnounced);
    RecordProperty("dns_recorded_after_ms", std::to_string(delay.count()));

    // The queue drains, four at a time, each cut at two seconds.
    const auto end = SteadyClock::now() + 30s;
    while (countOf(server.output(), "GET ") < kAnnounced && SteadyClock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(countOf(server.output(), "GET "), kAnnounced);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

}  // namespace
