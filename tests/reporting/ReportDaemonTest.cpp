// The daemon binary with a device whose DHCP host name and vendor are not UTF-8: the device
// report it builds on SIGUSR2 (with DebugHostCache and -d, so that the upload's result is
// collected and the body copied into UploadCopyFolder) neither ends the daemon nor comes out
// as anything but JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

using vornel::test::DaemonProcess;
using vornel::test::DeviceReportCopies;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::TempDir;

namespace {

using json = nlohmann::json;

// A DHCP REQUEST from 02:00:00:00:50:10 with host name "cam\xff" and vendor class "\xfe\xc3",
// broadcast from port 68 out of the device's interface.
constexpr const char* kSendRequest = R"(
import socket, struct
mac = bytes.fromhex("020000005010")
header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, 0x5010, 0, 0x8000, bytes(4),
                     bytes(4), bytes(4), bytes(4), mac + bytes(10), bytes(64), bytes(128))
options = (b"\x63\x82\x53\x63" + b"\x35\x01\x03" + b"\x32\x04" + bytes([192, 168, 50, 10]) +
           b"\x0c\x04cam\xff" + b"\x3c\x02\xfe\xc3" + b"\xff")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.bind(("0.0.0.0", 68))
s.sendto(header + options, ("255.255.255.255", 67))
)";

TEST(ReportDaemonTest, DeviceTextsThatAreNotUtf8NeitherStopTheDaemonNorTheReport) {
    prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    TempDir dir;
    NetworkNamespace router;
    NetworkNamespace device;
    ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                         " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"),
              0);
    ASSERT_EQ(device.run("ip link set eth0 address 02:00:00:00:50:10 && ip link set eth0 up"), 0);
    const std::string config = dir.write(
        "vornel.yml",
        "PidFile: " + dir.file("vornel.pid") + "\nControlSocket: " + dir.file("control.sock") +
            "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
            "\nMatchFile: " + dir.file("DeviceMatches.json") +
            "\nDumpFile: " + dir.file("DeviceDump.json") + "\nUploadCopyFolder: " + dir.path() +
            "\nDnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
            "LanInterfaces: [lan0]\nDebugHostCache: true\nDebugEvents: true\n"
            "MatchInterval: 3600\nDeviceReportInterval: 0\n"
            "TrafficReportInterval: 0\n");
    DeviceReportCopies reports(dir.path());
    DeviceReportCopies reportsInTmp;

    DaemonProcess vornel({"-d", "-n", "-c", config}, {}, router.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();
    const std::string script = dir.write("request.py", kSendRequest);
    ASSERT_EQ(device.run("python3 " + script), 0);
    ASSERT_TRUE(
        vornel.waitForStderr("HostCache: Adding DHCP request for host with MAC "
                             "02:00:00:00:50:10"))
        << vornel.stderrText();

    vornel.signal(SIGUSR2);
    ASSERT_TRUE(vornel.waitForStderr("HostCache: Called v1/uploaddevices API with for 1 devices"))
        << vornel.stderrText();
    // The worker's result is collected after the next event the loop handles.
    vornel.signal(SIGUSR1);
    EXPECT_TRUE(vornel.waitForStderr("Vornel: Upload of data returned HTTP status 0"))
        << vornel.stderrText();
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
    for (const char* failure : {"Vornel: Upload of data failed", "HostCache: Upload to "}) {
        EXPECT_EQ(vornel.stderrText().find(failure), std::string::npos) << vornel.stderrText();
    }

    // Other tests may write copies meanwhile: this device's is the one with its host name.
    const std::vector<std::string> copies = reports.takeWith("cam\xef\xbf\xbd");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(reportsInTmp.takeWith("cam\xef\xbf\xbd").empty());
    json body;
    ASSERT_NO_THROW(body = json::parse(readFile(copies[0]))) << readFile(copies[0]);
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].at("DhcpHostname"), "cam\xef\xbf\xbd");
    EXPECT_EQ(body[0].at("DhcpVendor"), "\xef\xbf\xbd\xef\xbf\xbd");
    // The dump file of the SIGUSR1 carries the same texts, replaced the same way.
    json dump;
    ASSERT_NO_THROW(dump = json::parse(readFile(dir.file("DeviceDump.json"))));
    ASSERT_TRUE(dump.is_array());
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0].at("DhcpHostname"), "cam\xef\xbf\xbd");
}

}  // namespace
