#pragma once

#include <string>

/// What SSDP told about a host: the announcement's headers and, from the description document
/// its LOCATION points to, the device description.
struct SsdpHost {
    std::string IpAddress;  ///< sender of the announcement
    std::string FriendlyName;
    std::string Manufacturer;
    std::string ManufacturerUrl;
    std::string ModelName;
    std::string ModelUrl;
    std::string DeviceType;
    std::string SerialNumber;
    std::string UserAgent;  ///< USER-AGENT header
    std::string Server;     ///< SERVER header
    std::string Location;   ///< LOCATION header: the description document's URL

    /// Every field but DeviceType: records that differ only in the device type are the same.
    bool operator==(const SsdpHost& other) const;
};
