#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include "base/IpAddressValue.h"

/// Why a captured frame was dropped. Every reason has a counter name (frameDropName).
enum class FrameDrop {
    None,
    Truncated,             ///< fewer octets captured than its headers or lengths claim
    Vlan,                  ///< the kernel stripped a VLAN tag into the frame's metadata
    UnsupportedEtherType,  ///< neither IPv4 nor IPv6
    BadIpHeaderLength,     ///< IPv4 header length under 20
    BadIpChecksum,         ///< IPv4 header checksum wrong
    TotalBelowHeader,      ///< IPv4 total length smaller than its header
    ShortPayload,          ///< IPv4 payload under 20 octets (TCP header size, for UDP too)
    Fragment,              ///< IPv4 More Fragments set
    Ipv6ExtensionHeader,   ///< IPv6 next header neither TCP nor UDP
    NotTcpOrUdp,           ///< IPv4 protocol neither TCP nor UDP
    BadTcpHeaderLength,    ///< TCP data offset under 20 or beyond the segment
    BadTcpChecksum,        ///< TCP checksum wrong (and not left to offload)
};

/// Counter name of a frame drop reason, "frame.<reason>".
const char* frameDropName(FrameDrop Reason);

/// What one captured frame carries, or why it was dropped. The spans point into the frame.
struct ParsedFrame {
    FrameDrop Drop = FrameDrop::None;
    std::array<uint8_t, 6> SourceMac{};  ///< Ethernet source, in transmission order
    uint16_t EtherType = 0;
    uint8_t Protocol = 0;  ///< 6 TCP, 17 UDP (the IPv6 next header)
    IpAddressValue Source;
    IpAddressValue Destination;
    unsigned IpHeaderLength = 0;  ///< 20 and more for IPv4, 40 for IPv6
    unsigned TotalLength = 0;     ///< the IPv4 total length; 0 for IPv6
    unsigned PayloadLength = 0;   ///< IP payload octets, the transport header included
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
    uint8_t TcpFlags = 0;  ///< TCP flags octet; 0 for UDP
    /// The frame left through the captured interface (the ring's PACKET_OUTGOING); not read
    /// from the octets, the capture sets it.
    bool Outgoing = false;
    /// UDP: the datagram's payload. TCP: the whole segment, its header first (what
    /// TcpSnoop::addPacket takes).
    std::span<const uint8_t> Payload;

    bool ok() const { return Drop == FrameDrop::None; }
    bool ipv4() const { return EtherType == 0x0800; }
};

/// Checks one frame of exactly Frame.size() captured octets, from its Ethernet header, as the
/// capture's filter left it: IPv4 (header length, checksum, total length, no fragment) or
/// IPv6 without extension headers, then TCP (data offset, checksum) or UDP (8-octet header).
/// Status is the ring's tp_status: a frame with TP_STATUS_VLAN_VALID is dropped, and a TCP
/// checksum the kernel left to offload (TP_STATUS_CSUMNOTREADY) or verified already
/// (TP_STATUS_CSUM_VALID) is not checked again. Reads nothing beyond the frame and nothing
/// beyond the lengths the IP header claims (Ethernet padding is not payload). Allocates
/// nothing.
ParsedFrame parseFrame(std::span<const uint8_t> Frame, uint32_t Status);

/// The Internet checksum (RFC 1071) of Length octets, summed in memory order from Start.
uint16_t in_cksum(const uint8_t* Data, size_t Length, uint32_t Start);
/// The TCP checksum check of an IPv4 frame (Ethernet header first): 0 for a valid segment.
/// The frame must hold the whole IPv4 packet its total length claims.
uint16_t tcpcsum(const uint8_t* Frame);
/// The same for an IPv6 frame with the TCP header right after the IPv6 header.
uint16_t tcp6csum(const uint8_t* Frame);
