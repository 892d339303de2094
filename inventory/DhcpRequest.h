#pragma once

#include <string>

#include "inventory/MacAddress.h"
#include "inventory/iCache.h"

/// What a host's DHCP requests said about it.
class DhcpRequest : public iCache {
public:
    std::string DhcpVendor;    ///< vendor class identifier
    std::string DhcpHostname;  ///< host name option
    MacAddress Mac;
    std::string IpAddress;  ///< IPv4 address text

    /// Empty data expiring the given number of seconds from now.
    explicit DhcpRequest(long Seconds);

    time_t setExpiration(long Seconds) override;
    time_t getExpiration() const override;
    bool isExpired() const override;      ///< now >= Expires
    uint32_t Prune(bool Force) override;  ///< nothing to prune; 0
};
