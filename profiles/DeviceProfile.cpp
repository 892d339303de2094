#include "profiles/DeviceProfile.h"

#include <syslog.h>

#include <utility>

DeviceProfile::DeviceProfile(std::string uuid, bool debug) : Uuid(std::move(uuid)), Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "DeviceProfile: constructing instance");
    }
}

DeviceProfile::~DeviceProfile() {
    syslog(LOG_DEBUG, "DeviceProfile: Deleting instance");
}

void DeviceProfile::addDestination(const std::string& Fqdn) {
    // The FQDN's entry in the host cache's FQDN-to-profiles map is made by the next refresh of
    // the allow-lists, not here.
    AllowedFqdns.insert(Fqdn);
}

void DeviceProfile::addDestination(const Tins::IPv4Address& Address,
                                   [[maybe_unused]] long Timeout) {
    AllowedIpv4Addresses.insert(Address);
    // Not wired yet: Ipv4Ipset.Add(Address, Timeout) when HasAllowedEndpoints and Hosts is not
    // empty.
}

void DeviceProfile::addDestination(const Tins::IPv6Address& Address,
                                   [[maybe_unused]] long Timeout) {
    AllowedIpv6Addresses.insert(Address);
    // Not wired yet: Ipv6Ipset.Add(Address, Timeout) when HasAllowedEndpoints and Hosts is not
    // empty.
}
