#pragma once

#include <string>

/// What an mDNS answer told about a host.
struct MdnsHost {
    std::string Hostname;   ///< owner name of a PTR, SRV or TXT record
    std::string IpAddress;  ///< sender of the answer
    std::string Os;
    std::string Hw;
    std::string DeviceUrl;
    std::string Manufacturer;
    std::string ModelName;

    bool operator==(const MdnsHost& other) const = default;
};
