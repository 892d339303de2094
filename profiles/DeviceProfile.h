#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <map>
#include <memory>
#include <set>
#include <string>

/// One kind of device: how to recognise it and which endpoints it may reach. Shared through
/// std::shared_ptr between the host cache's profile map and its FQDN-to-profiles map.
class DeviceProfile {
public:
    std::string Uuid;
    bool HasAllowedEndpoints = false;  ///< an allowed endpoint was read from the file
    bool Debug;
    std::set<std::string> Hosts;         ///< MAC texts of the hosts associated with the profile
    std::set<std::string> AllowedFqdns;  ///< as written in the profiles file
    std::set<Tins::IPv4Address> AllowedIpv4Addresses;
    std::set<Tins::IPv6Address> AllowedIpv6Addresses;

    DeviceProfile(std::string Uuid, bool Debug);
    ~DeviceProfile();
    DeviceProfile(const DeviceProfile&) = delete;
    DeviceProfile& operator=(const DeviceProfile&) = delete;

    /// Adds an allowed FQDN.
    void addDestination(const std::string& Fqdn);
    /// Adds an allowed address; Timeout in seconds is how long the profile's kernel set keeps
    /// it.
    void addDestination(const Tins::IPv4Address& Address, long Timeout);
    void addDestination(const Tins::IPv6Address& Address, long Timeout);
};

/// FQDN to the profiles whose allowed endpoints include it.
using FqdnProfileMap = std::map<std::string, std::set<std::shared_ptr<DeviceProfile>>>;
/// Profile UUID to the loaded profile.
using DeviceProfileMapType = std::map<std::string, std::shared_ptr<DeviceProfile>>;
