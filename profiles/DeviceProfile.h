#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "profiles/Identifier.h"

/// One kind of device from the profiles file: how to recognise it (its identifiers) and which
/// endpoints it may reach (its allowed endpoints, and the addresses DNS gave for its allowed
/// names). Plain data: the kernel's side is an Enforcer's (profiles/Enforcer.h). Shared through
/// std::shared_ptr between the host cache's profile map and its FQDN-to-profiles map.
class DeviceProfile {
public:
    /// Addresses learnt from DNS answers each family holds at most by default: well below the
    /// kernel sets' 65536 elements, so that a flood of forged answers can never crowd the
    /// fixed endpoints or a real new address out of a set.
    static constexpr size_t kDefaultMaxLearntAddresses = 16384;
    /// The largest cap a setting may give: room is left for the fixed endpoints.
    static constexpr size_t kMaxLearntAddresses = 60000;

    std::string Uuid;
    uint32_t Version = 0;  ///< compared with a host's match time (seconds since the epoch)
    std::vector<std::shared_ptr<Identifier>> Identifiers;
    bool UploadStats = false;
    bool Valid = false;                ///< read completely; profiles that are not are passed over
    bool HasAllowedEndpoints = false;  ///< an allowed endpoint was read from the file
    std::string Description;           ///< "Manufacturer" text followed by "Model" text
    bool Debug;
    std::set<std::string> Hosts;         ///< MAC texts of the hosts matched to the profile
    std::set<std::string> AllowedFqdns;  ///< as written in the profiles file
    std::set<Tins::IPv4Address> AllowedIpv4Addresses;
    std::set<Tins::IPv6Address> AllowedIpv6Addresses;
    /// The allowed addresses learnt from DNS answers (not from the profiles file), each with
    /// the latest expiry of the records that gave it: they stay allowed as long as a record
    /// does. Beyond MaxLearntAddresses per family those that expire first go.
    std::map<Tins::IPv4Address, time_t> LearntIpv4Addresses;
    std::map<Tins::IPv6Address, time_t> LearntIpv6Addresses;
    /// The learnt addresses by expiry, then address, kept by learn and forgetLapsedAddresses:
    /// a full family gives up its front, and the lapsed addresses lead. A renewed address
    /// keeps its place until it reaches the front. Rebuilt from the map should the two sizes
    /// differ (an address filed into the map directly).
    std::set<std::pair<time_t, Tins::IPv4Address>> LearntIpv4Order;
    std::set<std::pair<time_t, Tins::IPv6Address>> LearntIpv6Order;
    size_t MaxLearntAddresses = kDefaultMaxLearntAddresses;  ///< per family; 0: no cap

    /// Builds a profile from one object of the profiles file. Never throws; Valid tells
    /// whether the object was read completely.
    DeviceProfile(const nlohmann::json& Object, bool Debug);
    ~DeviceProfile();
    DeviceProfile(const DeviceProfile&) = delete;
    DeviceProfile& operator=(const DeviceProfile&) = delete;

    /// Reads the object into this profile (its "DeviceProfileUuid" must equal Uuid); true when
    /// it was read completely.
    bool from_json(const nlohmann::json& Object);

    /// Whether the profile's sets and rules exist: valid, with allowed endpoints and hosts.
    bool takesPart() const { return Valid && HasAllowedEndpoints && !Hosts.empty(); }

    /// Whether Address is a fixed endpoint of the profiles file: allowed and not learnt from
    /// DNS. Only these are armed for long; a learnt one keeps its record's lifetime.
    bool isFixedEndpoint(const Tins::IPv4Address& Address) const {
        return AllowedIpv4Addresses.count(Address) != 0 && LearntIpv4Addresses.count(Address) == 0;
    }
    bool isFixedEndpoint(const Tins::IPv6Address& Address) const {
        return AllowedIpv6Addresses.count(Address) != 0 && LearntIpv6Addresses.count(Address) == 0;
    }

    /// Adds an allowed FQDN.
    void addDestination(const std::string& Fqdn);
    /// Files Address as learnt from DNS and allowed for Timeout seconds (an address of the
    /// profiles file stays a fixed endpoint); returns the learnt addresses evicted to stay
    /// within MaxLearntAddresses. Data only: no kernel set is touched.
    std::vector<Tins::IPv4Address> learn(const Tins::IPv4Address& Address, long Timeout);
    std::vector<Tins::IPv6Address> learn(const Tins::IPv6Address& Address, long Timeout);
    /// learn, for callers that need not know what it evicted.
    void addDestination(const Tins::IPv4Address& Address, long Timeout);
    void addDestination(const Tins::IPv6Address& Address, long Timeout);

    /// Removes the learnt addresses whose records have lapsed from the allowed ones (the
    /// kernel sets let them time out); returns how many went. Called by the prune.
    size_t forgetLapsedAddresses();
};

/// FQDN to the profiles whose allowed endpoints include it.
using FqdnProfileMap = std::map<std::string, std::set<std::shared_ptr<DeviceProfile>>>;
/// Profile UUID to the loaded profile.
using DeviceProfileMapType = std::map<std::string, std::shared_ptr<DeviceProfile>>;
