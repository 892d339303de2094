#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

/// Why a DHCP message was dropped. Every reason has a counter name (dhcpDropName).
enum class DhcpDrop {
    None,
    Short,            ///< shorter than the BOOTP header and the magic cookie
    BadCookie,        ///< no DHCP magic cookie after the BOOTP header
    TruncatedOption,  ///< an option whose length runs past the message
};

/// Counter name of a DHCP drop reason, "dhcp.<reason>".
const char* dhcpDropName(DhcpDrop Reason);

/// What a DHCPv4 message says about its client.
struct DhcpMessage {
    DhcpDrop Drop = DhcpDrop::None;
    uint8_t Type = 0;                 ///< option 53; 0 when absent or not one octet
    std::array<uint8_t, 4> Yiaddr{};  ///< "your" address, network order
    std::array<uint8_t, 6> Chaddr{};  ///< first six octets of the client hardware address
    std::string Hostname;             ///< option 12, its octets as sent; "" when absent
    std::string Vendor;               ///< option 60, its octets as sent; "" when absent

    bool ok() const { return Drop == DhcpDrop::None; }
    /// DISCOVER, REQUEST, ACK and INFORM: the messages that describe a client.
    bool describesClient() const;
    /// Yiaddr as dotted quad.
    std::string yiaddrText() const;
};

/// Reads one DHCPv4 message (a UDP payload of exactly Wire.size() octets): the fixed BOOTP
/// header, the magic cookie, then the options up to the end option or the end of the message,
/// each walked by its length. The first instance of an option counts. The sname and file
/// fields are not read as options. The two texts are bounded as every discovery text is
/// (DiscoveryText, "dhcp.text-cut"). Cannot loop; allocates only the two texts.
DhcpMessage readDhcpMessage(std::span<const uint8_t> Wire);
