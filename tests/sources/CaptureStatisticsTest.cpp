// The capture ring's own counters. A router namespace captures its LAN interface; a device
// sends DNS datagrams to it. The kernel's PACKET_STATISTICS are read into the named counters:
// every frame that passed the filter, and, once the ring is left full, every frame lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "base/DropCounters.h"
#include "daemon/InterfaceMap.h"
#include "inventory/HostCache.h"
#include "sources/PacketSnoop.h"
#include "tests/support/TestSupport.h"

using vornel::test::EnterNamespace;
using vornel::test::NetworkNamespace;
using vornel::test::Socket;

namespace {

constexpr const char* kDeviceAddress = "192.168.50.100";
constexpr const char* kRouterLan = "192.168.50.1";
constexpr uint16_t kFlushPort = 9902;

class CaptureStatisticsTest : public vornel::test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ASSERT_EQ(router.run("ip link add lan0 type veth peer name eth0 netns " + device.name() +
                             " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up"),
                  0);
        ASSERT_EQ(device.run(std::string("ip addr add ") + kDeviceAddress +
                             "/24 dev eth0 && ip link set eth0 up"),
                  0);
        inside.emplace(router);
        interfaces.emplace(std::unordered_set<std::string>{"lan0"},
                           std::unordered_set<std::string>{}, false);
        cache.emplace(*interfaces, "", 3600, "", false, false);
        DropCounters::reset();
    }

    void TearDown() override {
        cache.reset();
        interfaces.reset();
        inside.reset();
        LoggingTest::TearDown();
    }

    /// Sends Count datagrams of a DNS-sized payload from the device to port on the router,
    /// then waits until a datagram sent after them (on a port the capture filters out) has
    /// arrived, so that all of them have passed the capture.
    void sendFromDevice(unsigned count, uint16_t port) {
        const Socket probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kFlushPort);
        inet_pton(AF_INET, kRouterLan, &local.sin_addr);
        ASSERT_EQ(bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        {
            const EnterNamespace there(device);
            const Socket sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in target{};
            target.sin_family = AF_INET;
            inet_pton(AF_INET, kRouterLan, &target.sin_addr);
            const std::string payload(60, 'q');
            for (unsigned i = 0; i < count; ++i) {
                target.sin_port = htons(port);
                ASSERT_EQ(sendto(sender.fd(), payload.data(), payload.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&target), sizeof target),
                          static_cast<ssize_t>(payload.size()));
            }
            target.sin_port = htons(kFlushPort);
            ASSERT_EQ(sendto(sender.fd(), "flush", 5, 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target),
                      5);
        }
        pollfd ready = {probe.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the flush datagram did not arrive";
    }

    NetworkNamespace router;
    NetworkNamespace device;
    std::optional<EnterNamespace> inside;
    std::optional<InterfaceMap> interfaces;
    std::optional<HostCache> cache;
};

TEST_F(CaptureStatisticsTest, ReadsWhatTheRingSawAndLost) {
    struct Case {
        std::string name;
        unsigned blocks;  // of the ring
        unsigned frames;  // sent to port 53, none of them taken from the ring
        bool losesFrames;
    };
    const std::vector<Case> cases = {
        // 16 blocks of 16 KiB hold 300 small frames.
        {"a ring with room", 16, 300, false},
        // One block holds about a hundred of them; the rest are lost.
        {"a ring left full", 1, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropCounters::reset();
        PacketSnoop snoop(*cache, false);
        snoop.RequestedBlocks = c.blocks;
        ASSERT_GE(snoop.Open("lan0", 0), 0);
        // Only frames the filter lets through count: the flush datagrams never do.
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(c.frames, 53));
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(25, 5300));

        const PacketSnoop::CaptureStatistics read = snoop.readCaptureStatistics();
        EXPECT_EQ(read.Packets, c.frames);
        EXPECT_EQ(DropCounters::get("capture.lan0.packets"), c.frames);
        EXPECT_EQ(read.Drops > 0, c.losesFrames) << read.Drops;
        EXPECT_EQ(read.QueueFreezes > 0, c.losesFrames) << read.QueueFreezes;
        EXPECT_LT(read.Drops, c.frames);
        EXPECT_EQ(DropCounters::get("capture.drops"), read.Drops);
        EXPECT_EQ(DropCounters::get("capture.lan0.drops"), read.Drops);
        EXPECT_EQ(DropCounters::get("capture.queue-freezes"), read.QueueFreezes);
        const std::string movement = DropCounters::takeMovement();
        EXPECT_NE(movement.find("capture.lan0.packets +" + std::to_string(c.frames)),
                  std::string::npos)
            << movement;

        // The kernel counts afresh after each read: a second read adds only what came since.
        ASSERT_NO_FATAL_FAILURE(sendFromDevice(c.losesFrames ? 0 : 7, 53));
        const PacketSnoop::CaptureStatistics again = snoop.readCaptureStatistics();
        EXPECT_EQ(again.Packets, c.losesFrames ? 0u : 7u);
        EXPECT_EQ(DropCounters::get("capture.lan0.packets"), c.frames + again.Packets);
        EXPECT_EQ(DropCounters::get("capture.drops"), read.Drops + again.Drops);
        snoop.Close();
        // A closed capture reads nothing.
        EXPECT_EQ(snoop.readCaptureStatistics().Packets, 0u);
    }
}

}  // namespace
