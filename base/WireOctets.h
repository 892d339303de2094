#pragma once

#include <cstdint>
#include <cstring>

/// Multi-octet fields of packets in network byte order, read through a copy so that no packet
/// pointer is ever taken as a pointer to a wider type. The caller has checked that the octets
/// are there.
namespace WireOctets {

inline uint16_t readBe16(const uint8_t* At) {
    uint8_t octets[2];
    std::memcpy(octets, At, sizeof octets);
    return static_cast<uint16_t>((octets[0] << 8) | octets[1]);
}

inline uint32_t readBe32(const uint8_t* At) {
    uint8_t octets[4];
    std::memcpy(octets, At, sizeof octets);
    return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
           uint32_t{octets[3]};
}

}  // namespace WireOctets
