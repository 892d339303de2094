#include "profiles/DeviceProfile.h"

#include <syslog.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "profiles/Ipset.h"

DeviceProfile::DeviceProfile(const nlohmann::json& object, bool debug) : Debug(debug) {
    if (Debug) {
        syslog(LOG_DEBUG, "DeviceProfile: constructing instance");
    }
    // Returning here or at the next check leaves Uuid empty and Valid false, which is how a caller
    // recognises an object that was not read.
    if (!object.contains("DeviceProfileUuid")) {
        syslog(LOG_ERR, "No DeviceProfileUuid set, ignoring this Object");
        return;
    }
    const auto& uuid = object.at("DeviceProfileUuid");
    if (!uuid.is_string()) {
        syslog(LOG_ERR, "DeviceProfileUuid is not a string, ignoring this Object");
        return;
    }
    // Must come before from_json, which refuses an object whose UUID differs from the one held.
    Uuid = uuid.get<std::string>();
    Valid = from_json(object);
}

DeviceProfile::~DeviceProfile() {
    syslog(LOG_DEBUG, "DeviceProfile: Deleting instance");
}

bool DeviceProfile::from_json(const nlohmann::json& object) {
    if (!object.contains("DeviceProfileUuid")) {
        syslog(LOG_ERR, "No DeviceProfileUuid set, ignoring this Object");
        return false;
    }
    const auto& uuid = object.at("DeviceProfileUuid");
    if (!uuid.is_string()) {
        syslog(LOG_ERR, "DeviceProfileUuid is not a string, ignoring this Object");
        return false;
    }
    // A mismatch is refused before any field is changed, so the profile keeps what it had. Later
    // failures return with the fields read up to that point already replaced.
    if (uuid.get<std::string>() != Uuid) {
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Read Device Profile for UUID %s", Uuid.c_str());
    }

    if (!object.contains("DeviceProfileVersion")) {
        syslog(LOG_ERR, "No DeviceProfileVersion value set, ignoring this Object");
        return false;
    }
    const auto& version = object.at("DeviceProfileVersion");
    // Signed and unsigned integers both pass; a number written with a fraction, such as 2.0, is a
    // float to the JSON library and rejects the profile.
    if (!version.is_number_integer()) {
        syslog(LOG_ERR, "DeviceProfile:DeviceProfileVersion is not a number, ignoring this Object");
        return false;
    }
    // Kept as unsigned 32 bits whatever the sign or size written.
    Version = version.is_number_unsigned()
                  ? static_cast<uint32_t>(version.get<nlohmann::json::number_unsigned_t>())
                  : static_cast<uint32_t>(version.get<nlohmann::json::number_integer_t>());

    // Optional: a missing value or one of the wrong type means false and does not reject the
    // profile.
    UploadStats = false;
    if (!object.contains("UploadStats")) {
        if (Debug) {
            syslog(LOG_DEBUG, "DeviceProfile:No UploadStats value set, defaulting to false");
        }
    } else if (const auto& upload = object.at("UploadStats"); !upload.is_boolean()) {
        if (Debug) {
            syslog(LOG_DEBUG, "UDeviceProfile:ploadStats is not a bool, defaulting to false");
        }
    } else {
        UploadStats = upload.get<bool>();
    }

    // The two texts are joined without a separator: "Acme" and "Cam1" give "AcmeCam1". Either may
    // be missing.
    Description.clear();
    if (object.contains("Manufacturer") && object.at("Manufacturer").is_string()) {
        Description = object.at("Manufacturer").get<std::string>();
    }
    if (object.contains("Model") && object.at("Model").is_string()) {
        Description += object.at("Model").get<std::string>();
    }

    Identifiers.clear();
    if (!object.contains("Identifiers")) {
        syslog(LOG_WARNING,
               "DeviceProfile:No Identifiers for profile %s so all devices would match this "
               "profile, ignoring this Profile",
               Uuid.c_str());
        return false;
    }
    const auto& identifiers = object.at("Identifiers");
    if (!identifiers.is_array()) {
        syslog(LOG_ERR, "DeviceProfile:Identifiers is not an array so ignoring this profile %s",
               Uuid.c_str());
        return false;
    }
    for (const auto& element : identifiers) {
        if (Debug) {
            syslog(LOG_DEBUG, "DeviceProfile: Adding Identifier");
        }
        // Identifiers and their conditions log quietly whatever the profile's debug flag.
        Identifiers.push_back(std::make_shared<Identifier>(element, false));
    }

    // A new profile without this list is still valid, but HasAllowedEndpoints stays false, so
    // takesPart is false and no kernel sets are made for it.
    if (!object.contains("AllowedEndpoints")) {
        if (Debug) {
            syslog(LOG_DEBUG, "DeviceProfile: No whitelist found for profile %s", Uuid.c_str());
        }
        return true;
    }
    const auto& endpoints = object.at("AllowedEndpoints");
    if (!endpoints.is_array()) {
        syslog(LOG_ERR,
               "DeviceProfile:AllowedEndpoints is not an array so ignoring this profile %s",
               Uuid.c_str());
        return false;
    }
    for (const auto& element : endpoints) {
        if (!element.is_string()) {
            syslog(LOG_ERR, "DeviceProfile: AllowedEndpoints element is not a string, ignoring it");
            continue;
        }
        // Set for names as well as addresses, so a profile that lists only names can take part
        // before DNS has resolved any of them.
        HasAllowedEndpoints = true;
        const std::string text = element.get<std::string>();
        if (Debug) {
            syslog(LOG_DEBUG, "DeviceProfile: Adding allowed endpoint %s", text.c_str());
        }
        // The exception is the ordinary path for names: text that is not IPv4 is tried as IPv6,
        // whose constructor throws when it cannot parse it.
        try {
            if (isIpv4Address(text, Debug)) {
                AllowedIpv4Addresses.insert(Tins::IPv4Address(text));
            } else {
                AllowedIpv6Addresses.insert(Tins::IPv6Address(text));
            }
        } catch (const std::exception&) {
            // Neither address form: the endpoint is a name, resolved through the DNS answers
            // the daemon snoops.
            addDestination(text);
        }
    }
    return true;
}

void DeviceProfile::addDestination(const std::string& Fqdn) {
    // The FQDN's entry in the host cache's FQDN-to-profiles map is made by the next refresh of
    // the allow-lists, not here.
    AllowedFqdns.insert(Fqdn);
}

namespace {

template <typename Address>
using LearntOrder = std::set<std::pair<time_t, Address>>;

/// Makes Order hold every learnt address under its expiry again when an address was filed
/// into the map, or taken out of it, past learn.
template <typename Address>
void followLearnt(const std::map<Address, time_t>& learnt, LearntOrder<Address>& order) {
    if (order.size() == learnt.size()) {
        return;
    }
    order.clear();
    for (const auto& [address, expiry] : learnt) {
        order.emplace(expiry, address);
    }
}

/// The learnt entry of Order's front, once the front stands where its entry's expiry puts it
/// (a renewal leaves its place behind); learnt.end() when Order is empty.
template <typename Address>
typename std::map<Address, time_t>::iterator frontOf(std::map<Address, time_t>& learnt,
                                                     LearntOrder<Address>& order) {
    while (!order.empty()) {
        const auto front = order.begin();
        const auto entry = learnt.find(front->second);
        if (entry == learnt.end()) {
            order.erase(front);
        } else if (entry->second != front->first) {
            auto node = order.extract(front);  // renewed since it was filed
            node.value().first = entry->second;
            order.insert(std::move(node));
        } else {
            return entry;
        }
    }
    return learnt.end();
}

/// Takes the learnt entry out of the allowed addresses, the map and Order (whose front it is).
template <typename Address>
void dropLearnt(std::set<Address>& allowed, std::map<Address, time_t>& learnt,
                LearntOrder<Address>& order, typename std::map<Address, time_t>::iterator entry) {
    order.erase(order.begin());
    allowed.erase(entry->first);
    learnt.erase(entry);
}

/// Files Address as learnt (unless it is a fixed endpoint) and allowed until Expiry, the
/// latest expiry of the DNS records that gave it; a new learnt address beyond the cap first
/// evicts a batch of those that expire first. Returns the evicted addresses.
template <typename Address>
std::vector<Address> learnAddress(std::set<Address>& allowed, std::map<Address, time_t>& learnt,
                                  LearntOrder<Address>& order, size_t cap, const Address& address,
                                  time_t expiry) {
    std::vector<Address> evicted;
    const auto found = learnt.find(address);
    const bool fixed = found == learnt.end() && allowed.count(address) != 0;
    if (fixed) {
        return evicted;
    }
    if (found != learnt.end()) {
        // Its place in Order may lag now: an expiry only grows, and frontOf files a front
        // that lags anew before it goes.
        found->second = std::max(found->second, expiry);
        return evicted;
    }
    followLearnt(learnt, order);
    if (Eviction::isFull(learnt.size(), cap)) {
        const size_t batch = Eviction::batchOf(cap);
        for (auto entry = frontOf(learnt, order); entry != learnt.end() && evicted.size() < batch;
             entry = frontOf(learnt, order)) {
            evicted.push_back(entry->first);
            dropLearnt(allowed, learnt, order, entry);
        }
        DropCounters::add("profile.learnt-addresses-evicted", evicted.size());
    }
    learnt.emplace(address, expiry);
    order.emplace(expiry, address);
    allowed.insert(address);
    return evicted;
}

/// Removes the learnt addresses whose records have lapsed (expiry + 1 before now) from the
/// allowed ones; the kernel lets them time out on its own. Returns how many went.
template <typename Address>
size_t forgetLapsed(std::set<Address>& allowed, std::map<Address, time_t>& learnt,
                    LearntOrder<Address>& order, time_t now) {
    followLearnt(learnt, order);
    size_t removed = 0;
    for (auto entry = frontOf(learnt, order); entry != learnt.end() && entry->second < now - 1;
         entry = frontOf(learnt, order)) {
        dropLearnt(allowed, learnt, order, entry);
        ++removed;
    }
    return removed;
}

}  // namespace

std::vector<Tins::IPv4Address> DeviceProfile::learn(const Tins::IPv4Address& Address,
                                                    long Timeout) {
    return learnAddress(AllowedIpv4Addresses, LearntIpv4Addresses, LearntIpv4Order,
                        MaxLearntAddresses, Address, Clock::now() + Timeout);
}

std::vector<Tins::IPv6Address> DeviceProfile::learn(const Tins::IPv6Address& Address,
                                                    long Timeout) {
    return learnAddress(AllowedIpv6Addresses, LearntIpv6Addresses, LearntIpv6Order,
                        MaxLearntAddresses, Address, Clock::now() + Timeout);
}

void DeviceProfile::addDestination(const Tins::IPv4Address& Address, long Timeout) {
    // The evicted addresses are dropped here, so a caller that mirrors the profile in kernel sets
    // needs learn to know which to remove.
    learn(Address, Timeout);
}

void DeviceProfile::addDestination(const Tins::IPv6Address& Address, long Timeout) {
    learn(Address, Timeout);
}

size_t DeviceProfile::forgetLapsedAddresses() {
    const time_t now = Clock::now();
    return forgetLapsed(AllowedIpv4Addresses, LearntIpv4Addresses, LearntIpv4Order, now) +
           forgetLapsed(AllowedIpv6Addresses, LearntIpv6Addresses, LearntIpv6Order, now);
}
