#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

/// An IPv4 or IPv6 address as octets in network order (IPv4 in the first four). Kept as a
/// value on the per-frame path; text is made only where an address is stored or logged.
struct IpAddressValue {
    std::array<uint8_t, 16> Octets{};
    bool Ipv6 = false;

    /// Dotted quad or the RFC 5952 text of inet_ntop.
    std::string text() const;
    auto operator<=>(const IpAddressValue&) const = default;
};
