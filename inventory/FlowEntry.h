#pragma once

#include <compare>
#include <cstdint>

#include "inventory/iCache.h"

/// What tells the flows to one destination apart: ports (host byte order) and IP protocol.
struct FlowKey {
    uint16_t DstPort = 0;
    uint16_t SrcPort = 0;
    uint8_t Protocol = 0;

    auto operator<=>(const FlowKey&) const = default;
};

/// One traffic flow of a host to the destination address its list is filed under. Two entries
/// are the same flow when ports and protocol are equal.
class FlowEntry : public iCache {
public:
    uint16_t DstPort = 0;  ///< host byte order
    uint16_t SrcPort = 0;  ///< host byte order
    uint8_t Protocol = 0;  ///< IP protocol number

    /// Expires in 14400 seconds until given another lifetime.
    FlowEntry();

    time_t setExpiration(long Seconds) override;
    time_t getExpiration() const override;
    bool isExpired() const override;      ///< now >= Expires
    uint32_t Prune(bool Force) override;  ///< nothing to prune; 0

    FlowKey key() const { return FlowKey{DstPort, SrcPort, Protocol}; }

    bool isSameFlow(const FlowEntry& other) const {
        return DstPort == other.DstPort && SrcPort == other.SrcPort && Protocol == other.Protocol;
    }
};
