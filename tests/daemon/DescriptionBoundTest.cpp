// The daemon binary with a device whose own UPnP description document (a real HTTP server in
// the device's namespace) gives friendlyName, manufacturer and modelName of 64 KiB each, and
// whose announcement carries a SERVER header of 5000 octets: what the host keeps, the dump
// written from it and the device report built from it hold at most 256 octets of each, cut
// before the character that straddles the bound, and the cuts are counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/DiscoveryText.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::DeviceReportCopies;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::TempDir;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSerialNumber = "SN-BOUND-7f3a";

/// "a" and then é (two octets) up to 64 KiB: the cut at 256 octets falls inside an é.
constexpr const char* kServer = R"(
import socketserver, sys
from http.server import HTTPServer, BaseHTTPRequestHandler
class Server(HTTPServer):
    def server_bind(self):  # without the name lookup of HTTPServer's, which no DNS answers here
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "lamp", 8099
huge = "a" + "\u00e9" * 32767
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        sys.stdout.write("GET " + self.path + "\n")
        sys.stdout.flush()
        body = ("<?xml version=\"1.0\"?><root><device>"
                "<friendlyName>" + huge + "</friendlyName>"
                "<manufacturer>" + huge + "</manufacturer>"
                "<modelName>" + huge + "</modelName>"
                "<serialNumber>SN-BOUND-7f3a</serialNumber>"
                "</device></root>").encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
Server(("192.168.50.100", 8099), Handler).serve_forever()
)";

/// One NOTIFY to the SSDP group with the document's LOCATION and a SERVER of 5000 octets.
constexpr const char* kAnnouncer = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.50.100"))
s.sendto(("NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.50.100:8099/desc.xml\r\n"
          "SERVER: " + "s" * 5000 + "\r\nNT: upnp:rootdevice\r\n\r\n").encode(),
         ("239.255.255.250", 1900))
)";

/// The texts of one device entry of the dump or the report.
void expectBounded(const json& entry) {
    std::string cut = "a";
    while (cut.size() + 2 <= DiscoveryText::kMaxOctets) {
        cut += "\xc3\xa9";
    }
    ASSERT_EQ(cut.size(), DiscoveryText::kMaxOctets - 1);
    for (const char* key : {"SsdpFriendlyName", "SsdpManufacturer", "SsdpModelName"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(entry.contains(key)) << entry.dump();
        EXPECT_EQ(entry.at(key).get<std::string>(), cut);
    }
    EXPECT_EQ(entry.at("SsdpServer").get<std::string>(),
              std::string(DiscoveryText::kMaxOctets, 's'));
    EXPECT_EQ(entry.at("SsdpSerialNumber"), kSerialNumber);
    for (const auto& [key, value] : entry.items()) {
        if (value.is_string()) {
            EXPECT_LE(value.get<std::string>().size(), DiscoveryText::kMaxOctets) << key;
        }
    }
}

TEST(DescriptionBoundTest, HugeDescriptionFieldsAreKeptDumpedAndReportedCut) {
    prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    NetworkNamespace router;
    NetworkNamespace lamp;
    ASSERT_EQ(router.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                         " && ip link add lan0 type veth peer name eth0 netns " +
                         lamp.name() +
                         " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"
                         " && ip neigh replace 192.168.50.100 lladdr 02:00:00:00:50:64 dev lan0"
                         " nud permanent"),
              0);
    ASSERT_EQ(lamp.run("ip link set eth0 address 02:00:00:00:50:64"
                       " && ip addr add 192.168.50.100/24 dev eth0 && ip link set eth0 up"
                       " && ip route add default via 192.168.50.1"),
              0);
    TempDir dir;
    NamespaceProcess server(lamp, {"python3", dir.write("server.py", kServer)},
                            dir.file("server.out"));
    ASSERT_EQ(lamp.run("for i in $(seq 100); do ss -ltn | grep -q :8099 && exit 0; sleep 0.1;"
                       " done; exit 1"),
              0);

    const std::string dump = dir.file("DeviceDump.json");
    const std::string config = dir.write(
        "vornel.yml", "PidFile: " + dir.file("vornel.pid") +
                          "\nControlSocket: " + dir.file("control.sock") +
                          "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
                          "\nMatchFile: " + dir.file("DeviceMatches.json") + "\nDumpFile: " + dump +
                          "\nDnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
                          "LanInterfaces: [lan0]\nDebugHostCache: true\nDebugEvents: true\n"
                          "MatchInterval: 3600\nDeviceReportInterval: 0\n"
                          "TrafficReportInterval: 0\nWsDiscoveryProbeInterval: 0\n");
    DeviceReportCopies reports;

    DaemonProcess vornel({"-d", "-n", "-c", config}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    ASSERT_EQ(lamp.run("python3 " + dir.write("announce.py", kAnnouncer)), 0);
    ASSERT_TRUE(server.waitForOutput("GET /desc.xml")) << vornel.stderrText();

    // The dump of a match run shows what the host keeps, once the fetch has been applied.
    json dumped;
    for (int attempt = 0; attempt < 100; ++attempt) {
        vornel.signal(SIGUSR1);
        std::this_thread::sleep_for(100ms);
        try {
            dumped = json::parse(readFile(dump));
        } catch (const json::exception&) {
            continue;
        }
        if (dumped.is_array() && dumped.size() == 1 &&
            !dumped[0].value("SsdpFriendlyName", "").empty()) {
            break;
        }
    }
    ASSERT_TRUE(dumped.is_array() && dumped.size() == 1) << dumped.dump();
    {
        SCOPED_TRACE("dump");
        expectBounded(dumped[0]);
    }
    EXPECT_LT(readFile(dump).size(), 16u * 1024) << "the dump holds the whole texts";
    // SIGUSR1 also logs every counter: three description fields and one header were cut.
    const std::string logged = vornel.stderrText();
    EXPECT_NE(logged.find("ssdp.description-cut 3"), std::string::npos) << logged.substr(0, 4000);
    EXPECT_NE(logged.find("ssdp.header-cut 1"), std::string::npos);

    vornel.signal(SIGUSR2);
    ASSERT_TRUE(vornel.waitForStderr("HostCache: Called v1/uploaddevices API with for 1 devices"))
        << vornel.stderrText().substr(0, 4000);
    vornel.signal(SIGUSR1);  // the worker's result is collected after the next event
    EXPECT_TRUE(vornel.waitForStderr("Vornel: Upload of data returned HTTP status 0"));
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0);

    // Other tests may write copies meanwhile: this device's is the one with its serial number.
    const std::vector<std::string> copies = reports.takeWith(kSerialNumber);
    ASSERT_EQ(copies.size(), 1u);
    const std::string text = readFile(copies[0]);
    EXPECT_LT(text.size(), 16u * 1024) << "the report holds the whole texts";
    json body;
    ASSERT_NO_THROW(body = json::parse(text));
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    SCOPED_TRACE("device report");
    expectBounded(body[0]);
}

}  // namespace
