// Every counter on demand: the summary line, and the daemon writing it on SIGUSR1.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/DropCounters.h"
#include "tests/support/TestSupport.h"

using vornel::test::countOf;
using vornel::test::DaemonProcess;
using vornel::test::EnterNamespace;
using vornel::test::LogCapture;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;
using vornel::test::TempDir;

namespace {

using namespace std::chrono_literals;

constexpr const char* kSummary = "Vornel: Dropped input counters: ";

// The counters are static state of the test process, so they are reset on both sides of each test:
// exact totals such as "frame.vlan 1" hold only from a zero start. The daemon of the second test
// runs as its own process and counts separately, so these resets do not reach it.
class DropCountersLogTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        DropCounters::reset();
    }
    void TearDown() override {
        DropCounters::reset();
        LoggingTest::TearDown();
    }
};

TEST_F(DropCountersLogTest, SummaryHoldsEveryCounterSinceTheStart) {
    EXPECT_EQ(DropCounters::summary(), "");
    {
        // This capture ends with its block, so the one opened further down holds only the lines of
        // the two later calls.
        LogCapture capture;
        DropCounters::logAll();
        EXPECT_EQ(capture.text().find(kSummary), std::string::npos);  // nothing to tell
    }
    DropCounters::bump("frame.vlan");
    DropCounters::bump("dns.forward-pointer");
    // The second bump makes totals differ from a mere list of names. frame.vlan was bumped first
    // yet stands second in both expected texts, so the order is not that of the bumps.
    DropCounters::bump("dns.forward-pointer");
    // What the prune already told stays in the summary: it is a total, not a movement.
    EXPECT_EQ(DropCounters::takeMovement(), "dns.forward-pointer +2, frame.vlan +1");
    EXPECT_EQ(DropCounters::summary(), "dns.forward-pointer 2, frame.vlan 1");
    LogCapture capture;
    DropCounters::logAll();
    DropCounters::logAll();
    const std::string logged = capture.text();
    // Two identical lines show that logging neither clears nor changes the totals. The newline in
    // the expected text also pins the end of the line, so an additional counter would fail the
    // test.
    EXPECT_EQ(countOf(logged, std::string(kSummary) + "dns.forward-pointer 2, frame.vlan 1\n"), 2u);
    EXPECT_EQ(DropCounters::takeMovement(), "");  // telling all moves nothing
}

/// Sends one frame into lan0 from its peer: a UDP datagram to port 67 whose payload is too
/// short to be DHCP.
void sendShortDhcp(const NetworkNamespace& ns) {
    // Must come before the socket and the interface lookup, as both work in the namespace the
    // calling thread is in at that moment.
    const EnterNamespace inside(ns);
    // Tins takes the destination first, in addresses and ports alike: this goes from port 68 to
    // 67, as from a DHCP client. The 24 octets of payload are far below the 236 of the fixed BOOTP
    // header.
    Tins::EthernetII frame = Tins::EthernetII("ff:ff:ff:ff:ff:ff", "02:00:00:00:50:20") /
                             Tins::IP("255.255.255.255", "192.168.50.20") / Tins::UDP(67, 68) /
                             Tins::RawPDU(std::string(24, '\x01'));
    const Tins::PDU::serialization_type bytes = frame.serialize();
    const Socket raw(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    ASSERT_GE(raw.fd(), 0);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    // What is sent out of lan0p arrives on lan0 as incoming traffic, as if from a device on the
    // LAN.
    link.sll_ifindex = static_cast<int>(if_nametoindex("lan0p"));
    link.sll_halen = 6;
    std::memset(link.sll_addr, 0xFF, 6);
    ASSERT_EQ(sendto(raw.fd(), bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&link), sizeof link),
              static_cast<ssize_t>(bytes.size()));
}

TEST_F(DropCountersLogTest, DaemonWritesEveryCounterOnSigusr1) {
    NetworkNamespace ns;
    ASSERT_EQ(ns.run("ip link add lan0 type veth peer name lan0p"
                     " && sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                     " && ip addr add 192.168.50.1/24 dev lan0"
                     " && ip link set lan0 up && ip link set lan0p up"),
              0);
    TempDir dir;
    const std::string config = dir.write(
        "vornel.yml", "PidFile: " + dir.file("vornel.pid") +
                          "\nControlSocket: " + dir.file("control.sock") +
                          "\nDeviceProfilesFile: " + dir.file("DeviceProfiles.json") +
                          "\nDnsCacheFile: \"\"\nFirewallRulesFile: \"\"\n"
                          "MatchFile: " +
                          dir.file("matches.json") + "\nDumpFile: " + dir.file("dump.json") +
                          "\nLanInterfaces: [lan0]\nDebugEvents: true\n");
    DaemonProcess vornel({"-n", "-c", config}, {}, ns.name());
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Starting epoll event wait")) << vornel.stderrText();

    // Nothing dropped yet: the signal writes no counter line.
    vornel.signal(SIGUSR1);
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR1"));
    vornel.signal(SIGUSR2);  // a later line, so that the first signal's work is all written
    ASSERT_TRUE(vornel.waitForStderr("Vornel: Processing signal event SIGUSR2"));
    EXPECT_EQ(countOf(vornel.stderrText(), kSummary), 0u) << vornel.stderrText();

    // Each signal then tells every counter with its total since the start.
    for (const int total : {1, 2}) {
        SCOPED_TRACE(total);
        ASSERT_NO_FATAL_FAILURE(sendShortDhcp(ns));
        const std::string expected = "dhcp.short " + std::to_string(total);
        bool told = false;
        // The signal may be handled before the frame has been counted, so it is repeated, up to 20
        // times with 500 ms each. Repeats are harmless, since telling a total leaves it as it is.
        for (int attempt = 0; attempt < 20 && !told; ++attempt) {
            vornel.signal(SIGUSR1);
            told = vornel.waitForStderr(expected, 500ms);
        }
        EXPECT_TRUE(told) << vornel.stderrText();
    }
    const std::string logged = vornel.stderrText();
    const size_t line = logged.find(kSummary);
    ASSERT_NE(line, std::string::npos);
    // The search is cut at the end of the first summary line, so a match in a later line cannot
    // satisfy it.
    EXPECT_NE(logged.substr(line, logged.find('\n', line) - line).find("dhcp.short 1"),
              std::string::npos);
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitForExit(), 0) << vornel.stderrText();
}

}  // namespace
