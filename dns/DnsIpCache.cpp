#include "dns/DnsIpCache.h"

#include <syslog.h>
#include <tins/exceptions.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "daemon/Clock.h"
#include "dns/DnsText.h"

template <typename T>
DnsIpCache<T>::~DnsIpCache() {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: destructing instance");
    }
}

template <typename T>
void DnsIpCache<T>::addorupdateResourceRecord(const std::string& Fqdn, const T& Address,
                                              time_t Expiration) {
    std::string scratch;
    store(DnsText::lowerCased(Fqdn, scratch), Fqdn, Address, Expiration);
}

template <typename T>
void DnsIpCache<T>::addorupdateResourceRecord(const std::string& Fqdn, const T& Address,
                                              FqdnProfileMap& Map, time_t Expiration) {
    std::string scratch;
    const std::string& fqdn = DnsText::lowerCased(Fqdn, scratch);
    const auto entry = Map.find(fqdn);
    if (entry == Map.end()) {
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Didn't find FqdnDeviceProfileMap entry for %s",
                   Fqdn.c_str());
        }
    } else {
        handToProfiles(Fqdn, Address, entry, Expiration);
    }
    store(fqdn, Fqdn, Address, Expiration);
}

template <typename T>
void DnsIpCache<T>::addorupdateResourceRecord(const std::string& Fqdn, const T& Address,
                                              FqdnProfileMap::iterator Entry, time_t Expiration) {
    handToProfiles(Fqdn, Address, Entry, Expiration);
    addorupdateResourceRecord(Fqdn, Address, Expiration);
}

template <typename T>
void DnsIpCache<T>::handToProfiles(const std::string& Fqdn, const T& Address,
                                   FqdnProfileMap::iterator Entry, time_t Expiration) {
    // The profiles' kernel sets keep the address for as long as this cache keeps the record:
    // they get its remaining lifetime in seconds, never the expiry time stamp itself.
    const time_t now = Clock::now();
    const time_t expiry = std::max(Expiration, now + kMinimumLifetime);
    const long remaining = static_cast<long>(std::max<time_t>(1, expiry - now));
    for (const auto& profile : Entry->second) {
        if (Debug) {
            syslog(LOG_DEBUG,
                   "DnsIpCache: Found FqdnDeviceProfileMap entry with UUID %s for %s with IP %s",
                   profile->Uuid.c_str(), Fqdn.c_str(), Address.to_string().c_str());
        }
        profile->addDestination(Address, remaining);
    }
}

template <typename T>
void DnsIpCache<T>::store(const std::string& Fqdn, const std::string& Given, const T& Address,
                          time_t Expiration) {
    const time_t earliest = Clock::now() + kMinimumLifetime;
    if (Expiration < earliest) {
        Expiration = earliest;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: Setting %s to %s with TTL %lu", Given.c_str(),
               Address.to_string().c_str(), static_cast<unsigned long>(Expiration));
    }
    // A refreshed record only gets its new expiry: its name is found through the index, and
    // copied only into a map that does not hold it yet.
    if (FqdnIndex.size() != FqdnAddresses.size()) {
        // An entry came or went past this class: index them anew rather than follow an
        // iterator to an entry that is gone.
        FqdnIndex.clear();
        for (auto entry = FqdnAddresses.begin(); entry != FqdnAddresses.end(); ++entry) {
            FqdnIndex.emplace(std::string_view(entry->first), entry);
        }
    }
    typename FqdnMap::iterator addresses;
    if (const auto indexed = FqdnIndex.find(std::string_view(Fqdn)); indexed != FqdnIndex.end()) {
        addresses = indexed->second;
    } else {
        addresses = FqdnAddresses.emplace(Fqdn, std::map<T, time_t>{}).first;
        FqdnIndex.emplace(std::string_view(addresses->first), addresses);
    }
    addresses->second.insert_or_assign(Address, Expiration);
    auto& fqdns = AddressFqdns[Address];
    const auto name = fqdns.lower_bound(Fqdn);
    if (name == fqdns.end() || name->first != Fqdn) {
        fqdns.emplace_hint(name, Fqdn, Expiration);
    } else {
        name->second = Expiration;
    }
}

template <typename T>
std::map<T, time_t> DnsIpCache<T>::lookupResourceRecord(const std::string& Fqdn) const {
    std::string scratch;
    const auto entry = FqdnAddresses.find(DnsText::lowerCased(Fqdn, scratch));
    if (entry == FqdnAddresses.end()) {
        throw std::runtime_error("No resource record found for " + Fqdn);
    }
    return entry->second;
}

template <typename T>
std::vector<std::string> DnsIpCache<T>::getAllFqdns(
    const Tins::IPv4Address& Address) const requires std::same_as<T, Tins::IPv4Address> {
    std::vector<std::string> fqdns;
    // clang 14 compiles this member for the IPv6 cache too when the class is instantiated
    // explicitly, despite its constraint; the body only makes sense for the IPv4 cache.
    if constexpr (std::same_as<T, Tins::IPv4Address>) {
        const auto entry = AddressFqdns.find(Address);
        if (entry == AddressFqdns.end()) {
            if (Debug) {
                syslog(LOG_DEBUG, "DnsIpCache: couldn't find DNS mappings for %s",
                       Address.to_string().c_str());
            }
            return fqdns;
        }
        fqdns.reserve(entry->second.size());
        for (const auto& record : entry->second) {
            if (Debug) {
                syslog(LOG_DEBUG, "DnsIpCache: AllFqdns adding %s", record.first.c_str());
            }
            fqdns.push_back(record.first);
        }
    }
    return fqdns;
}

template <typename T>
std::set<std::string> DnsIpCache<T>::pruneResourceRecords(bool Force) {
    const time_t now = Clock::now();
    // "expiry + 1 < now", written so that a huge expiry read from the file cannot overflow.
    const auto expired = [now](time_t Expiry) { return Expiry < now - 1; };
    std::set<std::string> removed;

    for (auto fqdn = FqdnAddresses.begin(); fqdn != FqdnAddresses.end();) {
        auto& addresses = fqdn->second;
        for (auto address = addresses.begin(); address != addresses.end();) {
            if (!Force && !expired(address->second)) {
                ++address;
                continue;
            }
            if (Debug) {
                syslog(LOG_DEBUG,
                       "DnsIpCache: pruning %s pointing to %s with expiration %lu while now is %lu",
                       fqdn->first.c_str(), address->first.to_string().c_str(),
                       static_cast<unsigned long>(address->second),
                       static_cast<unsigned long>(now));
            }
            address = addresses.erase(address);
        }
        if (!addresses.empty() && !Force) {
            ++fqdn;
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Removing record for %s as there is no data left",
                   fqdn->first.c_str());
        }
        removed.insert(fqdn->first);
        FqdnIndex.erase(std::string_view(fqdn->first));
        fqdn = FqdnAddresses.erase(fqdn);
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Deleted record");
        }
    }

    for (auto address = AddressFqdns.begin(); address != AddressFqdns.end();) {
        auto& fqdns = address->second;
        for (auto fqdn = fqdns.begin(); fqdn != fqdns.end();) {
            if (!Force && !expired(fqdn->second)) {
                ++fqdn;
                continue;
            }
            if (Debug) {
                syslog(LOG_DEBUG,
                       "DnsIpCache: pruning entry %s pointing to %s  with expiration %lu while "
                       "now is %lu",
                       address->first.to_string().c_str(), fqdn->first.c_str(),
                       static_cast<unsigned long>(fqdn->second), static_cast<unsigned long>(now));
            }
            fqdn = fqdns.erase(fqdn);
        }
        if (!fqdns.empty() && !Force) {
            ++address;
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Removing record as there is no data left");
        }
        address = AddressFqdns.erase(address);
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Deleted record");
        }
    }
    return removed;
}

template <typename T>
uint32_t DnsIpCache<T>::exportJson(json& Out) const {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: export to json");
    }
    // Both address families write into the same object; the other family's records stay.
    json& records = Out["AddressRecords"];
    if (!records.is_object()) {
        records = json::object();
    }
    for (const auto& [fqdn, addresses] : FqdnAddresses) {
        json& entry = records[fqdn];
        if (!entry.is_object()) {
            entry = json::object();
        }
        for (const auto& [address, expiry] : addresses) {
            entry[address.to_string()] = static_cast<json::number_integer_t>(expiry);
        }
    }
    return static_cast<uint32_t>(FqdnAddresses.size());
}

template <typename T>
uint32_t DnsIpCache<T>::importJson(const json& In, FqdnProfileMap& Map) {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: importing json");
    }
    const auto records = In.find("AddressRecords");
    if (records == In.end() || !records->is_object()) {
        return 1;
    }
    uint32_t count = 0;
    for (const auto& [fqdn, addresses] : records->items()) {
        if (!addresses.is_object()) {
            continue;
        }
        const auto entry = Map.find(fqdn);
        for (const auto& [text, value] : addresses.items()) {
            std::optional<T> address;
            try {
                address.emplace(text);
            } catch (const Tins::invalid_address&) {
                continue;  // most often an address of the other family
            }
            // Counted before the expiry is checked: a record with a bad expiry still counts.
            ++count;
            const std::optional<time_t> expiry = DnsText::expiryFromJson(value);
            if (!expiry) {
                continue;
            }
            if (entry != Map.end()) {
                addorupdateResourceRecord(fqdn, *address, entry, *expiry);
            } else {
                addorupdateResourceRecord(fqdn, *address, *expiry);
            }
        }
    }
    return count;
}

template class DnsIpCache<Tins::IPv4Address>;
template class DnsIpCache<Tins::IPv6Address>;
