#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <concepts>
#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profiles/DeviceProfile.h"

using json = nlohmann::json;

/// Which addresses the snooped DNS answers gave for which names, in both directions, for one
/// address family (T is Tins::IPv4Address or Tins::IPv6Address). New answers for an FQDN
/// that a profile allows are handed to that profile at once. Every record is kept at least
/// 14400 seconds from when it is stored; all times are absolute seconds.
template <typename T>
class DnsIpCache {
public:
    /// Records are kept at least this long from when they are stored (seconds).
    static constexpr time_t kMinimumLifetime = 14400;

    // Read FqdnAddresses freely; add and remove names through the functions below only. A
    // hashed index refers to its entries: an entry added or removed directly is noticed
    // while the count differs from the index's, but an erase and an insert together are not.
    std::map<std::string, std::map<T, time_t>> FqdnAddresses;  ///< lower-case FQDN to addresses
    std::map<T, std::map<std::string, time_t>> AddressFqdns;   ///< address to FQDNs
    bool Debug = false;

    DnsIpCache() = default;
    ~DnsIpCache();
    DnsIpCache(const DnsIpCache&) = delete;
    DnsIpCache& operator=(const DnsIpCache&) = delete;

    /// Stores a record (Fqdn is lower-cased) with expiry Expiration, or now + 14400 if later.
    void addorupdateResourceRecord(const std::string& Fqdn, const T& Address, time_t Expiration);
    /// Stores a record and hands the address to every profile that allows the FQDN, with the
    /// record's remaining lifetime (seconds) as the time-out of their kernel sets.
    void addorupdateResourceRecord(const std::string& Fqdn, const T& Address, FqdnProfileMap& Map,
                                   time_t Expiration);
    /// The second half of the above, with Entry the FQDN's entry of the profiles map.
    void addorupdateResourceRecord(const std::string& Fqdn, const T& Address,
                                   FqdnProfileMap::iterator Entry, time_t Expiration);

    /// A copy of the FQDN's addresses; throws std::runtime_error when it has none.
    std::map<T, time_t> lookupResourceRecord(const std::string& Fqdn) const;
    /// The FQDNs that resolved to Address, in name order.
    std::vector<std::string> getAllFqdns(
        const Tins::IPv4Address& Address) const requires std::same_as<T, Tins::IPv4Address>;

    /// Removes the records whose expiry + 1 is before now (all with Force); returns the FQDNs
    /// left without any address.
    std::set<std::string> pruneResourceRecords(bool Force);

    /// Writes this family's records into Out["AddressRecords"]; returns the FQDNs written.
    uint32_t exportJson(json& Out) const;
    /// Reads this family's records from In["AddressRecords"]; returns how many of this family's
    /// addresses it found, also those passed over for an expiry that is no number (1 when the
    /// member is missing).
    uint32_t importJson(const json& In, FqdnProfileMap& Map);

private:
    /// Hands the address to the profiles of Entry with the record's remaining lifetime.
    void handToProfiles(const std::string& Fqdn, const T& Address, FqdnProfileMap::iterator Entry,
                        time_t Expiration);
    /// Stores the record of the lower-case Fqdn (Given is the name as it came, for the debug
    /// log) with expiry Expiration, or now + 14400 if later.
    void store(const std::string& Fqdn, const std::string& Given, const T& Address,
               time_t Expiration);

    using FqdnMap = std::map<std::string, std::map<T, time_t>>;
    /// FqdnAddresses' entries by name, hashed, so that the record of a name already held is
    /// found without a walk down the tree of names. Its keys view the keys of FqdnAddresses,
    /// which stay in place as long as their entry exists: every entry leaves both at once.
    std::unordered_map<std::string_view, typename FqdnMap::iterator> FqdnIndex;
};

extern template class DnsIpCache<Tins::IPv4Address>;
extern template class DnsIpCache<Tins::IPv6Address>;
