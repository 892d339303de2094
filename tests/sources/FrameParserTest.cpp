/*
 * Checks parseFrame on Ethernet frames that libtins builds in memory, so no socket or capture is
 * needed. frameOf stacks the layers and serializes them; the tests pass the octets on with a
 * packet status word and compare the returned fields or the drop reason. One test bypasses the
 * parser and formats IpAddressValue directly.
 */
#include "sources/FrameParser.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A colon in source alone selects IPv6, so both addresses must be of the same family. Serializing
// fills in the lengths and checksums, which is why the frames parse without further work.
Bytes frameOf(const std::string& source, const std::string& destination, const Tins::PDU& transport,
              const Bytes& payload) {
    // libtins constructors take the destination before the source, here as well as for the IP
    // addresses and the ports.
    Tins::EthernetII frame("02:00:00:00:00:01", "02:00:00:00:00:10");
    if (source.find(':') != std::string::npos) {
        frame /= Tins::IPv6(destination, source);
    } else {
        frame /= Tins::IP(destination, source);
    }
    frame /= transport;
    frame /= Tins::RawPDU(payload);
    return frame.serialize();
}

TEST(FrameParserTest, GivesAddressesPortsAndPayloadAsValues) {
    struct Case {
        std::string name;
        Bytes frame;
        bool ipv6;
        uint8_t protocol;
        std::string source;
        std::string destination;
        size_t payload;  ///< octets of the UDP payload or of the whole TCP segment
    };
    const Bytes payload(12, 0xAB);
    Tins::TCP tcp(53, 40000);
    tcp.flags(Tins::TCP::PSH | Tins::TCP::ACK);
    const std::vector<Case> cases = {
        // libtins pads this frame of 54 octets to 60: the padding is no payload.
        {"IPv4 UDP", frameOf("192.168.50.10", "192.168.50.1", Tins::UDP(53, 40000), payload), false,
         17, "192.168.50.10", "192.168.50.1", payload.size()},
        {"IPv4 TCP", frameOf("192.168.50.10", "192.168.50.1", tcp, payload), false, 6,
         "192.168.50.10", "192.168.50.1", 20 + payload.size()},
        {"IPv6 UDP", frameOf("fd00:50::10", "fd00:50::1", Tins::UDP(53, 40000), payload), true, 17,
         "fd00:50::10", "fd00:50::1", payload.size()},
        {"IPv6 TCP", frameOf("fd00:50::10", "fd00:50::1", tcp, payload), true, 6, "fd00:50::10",
         "fd00:50::1", 20 + payload.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 0 says nothing about the checksum, so the parser verifies the TCP one itself. The
        // payload points into c.frame, which must outlive the result.
        const ParsedFrame frame = parseFrame(c.frame, 0);
        ASSERT_TRUE(frame.ok()) << frameDropName(frame.Drop);
        EXPECT_EQ(frame.SourceMac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 0x10}));
        EXPECT_EQ(frame.ipv4(), !c.ipv6);
        EXPECT_EQ(frame.Source.Ipv6, c.ipv6);
        EXPECT_EQ(frame.Protocol, c.protocol);
        EXPECT_EQ(frame.Source.text(), c.source);
        EXPECT_EQ(frame.Destination.text(), c.destination);
        EXPECT_EQ(frame.SourcePort, 40000);
        EXPECT_EQ(frame.DestinationPort, 53);
        // For UDP over IPv4 the payload ends at 14 + 20 + 8 + 12 = 54, short of the 60 octets in
        // the frame.
        EXPECT_EQ(frame.Payload.size(), c.payload);
        EXPECT_EQ(frame.TcpFlags, c.protocol == 6 ? Tins::TCP::PSH | Tins::TCP::ACK : 0);
        // The payload lies inside the frame, right after the headers.
        EXPECT_EQ(frame.Payload.data() + frame.Payload.size(),
                  c.frame.data() + 14 + frame.IpHeaderLength + frame.PayloadLength);
    }
}

TEST(FrameParserTest, AddressTextIsTheUsualOne) {
    struct Case {
        std::vector<uint8_t> octets;
        bool ipv6;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, false, "0.0.0.0"},
        {{255, 255, 255, 255}, false, "255.255.255.255"},
        {{10, 100, 9, 200}, false, "10.100.9.200"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddressValue address;
        // An IPv4 address fills just the first four octets; the Ipv6 flag tells text() which form
        // to write.
        std::copy(c.octets.begin(), c.octets.end(), address.Octets.begin());
        address.Ipv6 = c.ipv6;
        EXPECT_EQ(address.text(), c.text);
    }
}

TEST(FrameParserTest, TcpChecksumIsLeftToTheKernelWhenItSaysSo) {
    Tins::TCP tcp(53, 40000);
    Bytes frame = frameOf("192.168.50.10", "192.168.50.1", tcp, {1, 2, 3});
    // Ethernet takes 14 octets, IPv4 without options 20, and the checksum starts 16 into the TCP
    // header: octet 50. Flipping its bits makes the sum wrong.
    frame[14 + 20 + 16] ^= 0xFF;  // the checksum field
    EXPECT_EQ(parseFrame(frame, 0).Drop, FrameDrop::BadTcpChecksum);
    EXPECT_TRUE(parseFrame(frame, TP_STATUS_CSUMNOTREADY).ok());
    EXPECT_TRUE(parseFrame(frame, TP_STATUS_CSUM_VALID).ok());
    // The VLAN bit decides even when the kernel vouches for the checksum.
    EXPECT_EQ(parseFrame(frame, TP_STATUS_CSUM_VALID | TP_STATUS_VLAN_VALID).Drop, FrameDrop::Vlan);
}

}  // namespace
