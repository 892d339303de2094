/*
 * Checks one captured Ethernet frame from the outside in and returns its addresses, ports and
 * payload, or the first reason to drop it. parseFrame goes through the Ethernet header, then IPv4
 * or IPv6, then TCP or UDP, and compares each length with the captured octets before it reads what
 * lies behind. The TCP checksum helpers get a bare pointer and take their lengths from the
 * headers, so they must run after those comparisons. Nothing is kept between calls.
 */
#include "sources/FrameParser.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>

#include <cstring>

#include "base/WireOctets.h"

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

using WireOctets::readBe16;

// Ends the parse with a reason. Fields set before the failed check, such as SourceMac, stay in the
// returned copy, so a set field does not mean that the frame passed: ok() has to be asked.
ParsedFrame dropped(ParsedFrame& frame, FrameDrop reason) {
    frame.Drop = reason;
    frame.Payload = {};
    return frame;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new reason without a name. The return behind it serves values outside the enumeration.
const char* frameDropName(FrameDrop Reason) {
    switch (Reason) {
        case FrameDrop::None:
            return "frame.none";
        case FrameDrop::Truncated:
            return "frame.truncated";
        case FrameDrop::Vlan:
            return "frame.vlan";
        case FrameDrop::UnsupportedEtherType:
            return "frame.unsupported-ethertype";
        case FrameDrop::BadIpHeaderLength:
            return "frame.bad-ip-header-length";
        case FrameDrop::BadIpChecksum:
            return "frame.bad-ip-checksum";
        case FrameDrop::TotalBelowHeader:
            return "frame.ip-length-below-header";
        case FrameDrop::ShortPayload:
            return "frame.short-ip-payload";
        case FrameDrop::Fragment:
            return "frame.ip-fragment";
        case FrameDrop::Ipv6ExtensionHeader:
            return "frame.ipv6-extension-header";
        case FrameDrop::NotTcpOrUdp:
            return "frame.not-tcp-or-udp";
        case FrameDrop::BadTcpHeaderLength:
            return "frame.bad-tcp-header-length";
        case FrameDrop::BadTcpChecksum:
            return "frame.bad-tcp-checksum";
    }
    return "frame.unknown";
}

// Words are added as they lie in memory, whatever the host's byte order, because the one's
// complement sum of swapped words is the swapped sum. Start must be in that same order. Over data
// that includes its own correct checksum the result is 0.
uint16_t in_cksum(const uint8_t* Data, size_t Length, uint32_t Start) {
    uint64_t sum = Start;
    size_t i = 0;
    // Written as i + 1 < Length because Length - 1 would wrap for an empty input.
    for (; i + 1 < Length; i += 2) {
        uint16_t word;
        // Copied rather than read through a cast pointer, since Data may start at an odd address.
        std::memcpy(&word, Data + i, sizeof word);
        sum += word;
    }
    // An odd last octet is padded with a zero behind it: 01 02 03 is summed as the words 01 02 and
    // 03 00.
    if (i < Length) {
        const uint8_t last[2] = {Data[i], 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    // One folding can produce a new carry, hence the loop: 0x2FFFE becomes 0xFFFE + 2 = 0x10000,
    // and that becomes 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t tcpcsum(const uint8_t* Frame) {
    const uint8_t* ip = Frame + kEthernetHeader;
    const size_t headerLength = 4u * (ip[0] & 0x0F);
    // TCP carries no length of its own, so it is derived from the IP header: a total of 60 with a
    // 20-octet header gives 40. The total must not be below the header length, or the difference
    // wraps.
    const uint16_t tcpLength = static_cast<uint16_t>(readBe16(ip + 2) - headerLength);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);  // source and destination address
    pseudo[8] = 0;
    pseudo[9] = kProtocolTcp;
    const uint16_t length = htons(tcpLength);
    std::memcpy(pseudo + 10, &length, sizeof length);
    // in_cksum returns the complement; inverting it gives back the plain sum, which the segment's
    // words are then added to.
    const uint16_t pseudoSum = static_cast<uint16_t>(~in_cksum(pseudo, sizeof pseudo, 0));
    return in_cksum(ip + headerLength, tcpLength, pseudoSum);
}

// The IPv6 pseudo header is 40 octets: both addresses, a 32-bit length, three zeros and the
// protocol. The payload length already excludes the IPv6 header, so nothing is subtracted, but it
// equals the TCP length only when no extension header lies between.
uint16_t tcp6csum(const uint8_t* Frame) {
    const uint8_t* ip = Frame + kEthernetHeader;
    const uint16_t tcpLength = readBe16(ip + 4);
    uint8_t pseudo[40];
    std::memcpy(pseudo, ip + 8, 32);  // source and destination address
    const uint32_t length = htonl(tcpLength);
    std::memcpy(pseudo + 32, &length, sizeof length);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = kProtocolTcp;
    const uint16_t pseudoSum = static_cast<uint16_t>(~in_cksum(pseudo, sizeof pseudo, 0));
    return in_cksum(ip + kIpv6Header, tcpLength, pseudoSum);
}

ParsedFrame parseFrame(std::span<const uint8_t> Frame, uint32_t Status) {
    ParsedFrame frame;
    const size_t length = Frame.size();
    if (length < kEthernetHeader) {
        return dropped(frame, FrameDrop::Truncated);
    }
    // The kernel takes the tag off before any socket or filter sees the frame and leaves only
    // this flag: without it every VLAN of a captured trunk would look like the LAN itself.
    if ((Status & TP_STATUS_VLAN_VALID) != 0) {
        return dropped(frame, FrameDrop::Vlan);
    }
    const uint8_t* data = Frame.data();
    std::memcpy(frame.SourceMac.data(), data + 6, frame.SourceMac.size());
    frame.EtherType = readBe16(data + 12);
    const uint8_t* ip = data + kEthernetHeader;
    const size_t ipLength = length - kEthernetHeader;  // octets captured from the IP header on

    if (frame.EtherType == kEtherTypeIpv4) {
        if (ipLength < kIpv4MinHeader) {
            return dropped(frame, FrameDrop::Truncated);
        }
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 octets, and the most
        // possible is 60.
        frame.IpHeaderLength = 4u * (ip[0] & 0x0F);
        if (frame.IpHeaderLength < kIpv4MinHeader) {
            return dropped(frame, FrameDrop::BadIpHeaderLength);
        }
        if (frame.IpHeaderLength > ipLength) {
            return dropped(frame, FrameDrop::Truncated);
        }
        // The sum covers the checksum field too, so an intact header gives 0. The header must be
        // known to be fully captured by now.
        if (in_cksum(ip, frame.IpHeaderLength, 0) != 0) {
            return dropped(frame, FrameDrop::BadIpChecksum);
        }
        frame.TotalLength = readBe16(ip + 2);
        if (frame.TotalLength < frame.IpHeaderLength) {
            return dropped(frame, FrameDrop::TotalBelowHeader);
        }
        // Cannot wrap, as the total was just found to be no smaller than the header.
        frame.PayloadLength = frame.TotalLength - frame.IpHeaderLength;
        if (frame.PayloadLength < kTcpHeader) {
            return dropped(frame, FrameDrop::ShortPayload);
        }
        // Only a total beyond the capture is an error. A smaller one is normal: a 40-octet packet
        // in a 60-octet frame leaves 6 octets of padding behind it, which are ignored.
        if (frame.TotalLength > ipLength) {
            return dropped(frame, FrameDrop::Truncated);
        }
        if ((readBe16(ip + 6) & 0x2000) != 0) {
            return dropped(frame, FrameDrop::Fragment);
        }
        frame.Protocol = ip[9];
        std::memcpy(frame.Source.Octets.data(), ip + 12, 4);
        std::memcpy(frame.Destination.Octets.data(), ip + 16, 4);
        if (frame.Protocol != kProtocolTcp && frame.Protocol != kProtocolUdp) {
            return dropped(frame, FrameDrop::NotTcpOrUdp);
        }
    } else if (frame.EtherType == kEtherTypeIpv6) {
        if (ipLength < kIpv6Header) {
            return dropped(frame, FrameDrop::Truncated);
        }
        frame.PayloadLength = readBe16(ip + 4);
        frame.Protocol = ip[6];
        if (frame.Protocol != kProtocolTcp && frame.Protocol != kProtocolUdp) {
            return dropped(frame, FrameDrop::Ipv6ExtensionHeader);
        }
        // The IPv6 length excludes the 40-octet header, so that is taken off the captured octets
        // as well; the check above keeps the subtraction from wrapping.
        if (frame.PayloadLength > ipLength - kIpv6Header) {
            return dropped(frame, FrameDrop::Truncated);
        }
        frame.Source.Ipv6 = frame.Destination.Ipv6 = true;
        std::memcpy(frame.Source.Octets.data(), ip + 8, 16);
        std::memcpy(frame.Destination.Octets.data(), ip + 24, 16);
        frame.IpHeaderLength = kIpv6Header;
    } else {
        return dropped(frame, FrameDrop::UnsupportedEtherType);
    }

    const uint8_t* transport = ip + frame.IpHeaderLength;
    if (frame.Protocol == kProtocolTcp) {
        // Matters for IPv6 only, since IPv4 payloads under 20 octets were dropped above. It guards
        // the read of transport[12].
        if (frame.PayloadLength < kTcpHeader) {
            return dropped(frame, FrameDrop::Truncated);
        }
        // The high four bits count 32-bit words: 0x50 gives 5 * 4 = 20 octets, a header without
        // options.
        const unsigned tcpHeaderLength = 4u * (transport[12] >> 4);
        if (tcpHeaderLength < kTcpHeader || tcpHeaderLength > frame.PayloadLength) {
            return dropped(frame, FrameDrop::BadTcpHeaderLength);
        }
        // A segment the router sends itself is captured before its checksum is filled in.
        const bool checksumSettled =
            (Status & (TP_STATUS_CSUMNOTREADY | TP_STATUS_CSUM_VALID)) != 0;
        // Both helpers read the whole segment by the lengths in the IP header, so this has to stay
        // behind the truncation checks.
        if (!checksumSettled && (frame.ipv4() ? tcpcsum(data) : tcp6csum(data)) != 0) {
            return dropped(frame, FrameDrop::BadTcpChecksum);
        }
        frame.SourcePort = readBe16(transport);
        frame.DestinationPort = readBe16(transport + 2);
        frame.TcpFlags = transport[13];
        frame.Payload = std::span<const uint8_t>(transport, frame.PayloadLength);
        return frame;
    }
    if (frame.PayloadLength < kUdpHeader) {
        return dropped(frame, FrameDrop::Truncated);
    }
    frame.SourcePort = readBe16(transport);
    frame.DestinationPort = readBe16(transport + 2);
    // A datagram of exactly 8 octets passes with an empty payload.
    frame.Payload =
        std::span<const uint8_t>(transport + kUdpHeader, frame.PayloadLength - kUdpHeader);
    return frame;
}
