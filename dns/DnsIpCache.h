#pragma once

#include <tins/ip_address.h>
#include <tins/ipv6_address.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dns/DnsNames.h"
#include "dns/DnsTree.h"
#include "dns/KeptNameSet.h"
#include "dns/KeptNames.h"

using json = nlohmann::json;

/// Which addresses the snooped DNS answers gave for which names, in both directions, for one
/// address family (T is Tins::IPv4Address or Tins::IPv6Address). New answers for an FQDN
/// that a profile allows are handed to that profile at once. Every record is kept at least
/// 14400 seconds from when it is stored; all times are absolute seconds.
///
/// A record (FQDN, address, expiry) is stored once, with its name interned, and kept in two
/// orders, by name and by address; FqdnAddresses and AddressFqdns read those two orders. At
/// most MaxRecords records are held: a new record beyond that evicts the oldest first, from a
/// third order kept by rank and expiry as records come and are refreshed.
template <typename T>
class DnsIpCache {
public:
    /// Records are kept at least this long from when they are stored (seconds).
    static constexpr time_t kMinimumLifetime = 14400;
    /// How many records (FQDN and address pairs) a cache holds by default.
    static constexpr size_t kDefaultMaxRecords = 16384;

    /// The records by lower-case FQDN: each FQDN with its addresses and their expiry.
    class FqdnView {
    public:
        explicit FqdnView(const DnsIpCache& Owner) : Cache(Owner) {}
        /// How many FQDNs have at least one address.
        size_t size() const { return Cache.Names.size(); }
        bool empty() const { return size() == 0; }
        size_t count(std::string_view Fqdn) const;
        /// The FQDN's addresses; throws std::out_of_range when it has none.
        std::map<T, time_t> at(std::string_view Fqdn) const;
        /// Every record, FQDN to addresses.
        std::map<std::string, std::map<T, time_t>> snapshot() const;

    private:
        const DnsIpCache& Cache;
    };

    /// The records by address: each address with the FQDNs that resolved to it.
    class AddressView {
    public:
        explicit AddressView(const DnsIpCache& Owner) : Cache(Owner) {}
        /// How many addresses have at least one FQDN.
        size_t size() const { return Cache.Addresses; }
        bool empty() const { return size() == 0; }
        size_t count(const T& Address) const;
        /// The address's FQDNs in name order; throws std::out_of_range when it has none.
        std::map<std::string, time_t> at(const T& Address) const;
        /// Every record, address to FQDNs.
        std::map<T, std::map<std::string, time_t>> snapshot() const;

    private:
        const DnsIpCache& Cache;
    };

    const FqdnView FqdnAddresses{*this};    ///< lower-case FQDN to addresses
    const AddressView AddressFqdns{*this};  ///< address to FQDNs
    bool Debug = false;
    /// The most records held; 0 holds any number.
    size_t MaxRecords = kDefaultMaxRecords;
    /// The FQDNs that feed allow-lists: their records are evicted only when no other is left.
    const KeptNames* AllowListNames = nullptr;

    DnsIpCache() = default;
    ~DnsIpCache();
    DnsIpCache(const DnsIpCache&) = delete;
    DnsIpCache& operator=(const DnsIpCache&) = delete;

    /// Stores a record (Fqdn is lower-cased) with expiry Expiration, or now + 14400 if later.
    /// False when the cache cannot hold the name (longer than any it can store): nothing is
    /// stored then.
    bool addorupdateResourceRecord(const std::string& Fqdn, const T& Address, time_t Expiration);

    /// A copy of the FQDN's (any case) addresses with their expiry; empty when it has none.
    std::map<T, time_t> findResourceRecords(const std::string& Fqdn) const;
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
    /// member is missing). Of more records than MaxRecords, the latest-expiring are kept, and
    /// Stored, when set, is called with each record kept (FQDN as the file writes it, address,
    /// expiry as read), in the file's order.
    using StoredRecord =
        std::function<void(const std::string& Fqdn, const T& Address, time_t Expiration)>;
    uint32_t importJson(const json& In, const StoredRecord& Stored = nullptr);

private:
    struct Record {
        time_t Expiry = 0;
        uint32_t Name : 31 = 0;  // id in Names
        uint32_t Kept : 1 = 0;   // its name feeds an allow-list: evicted after all others
        DnsTree::Links ByName;
        DnsTree::Links ByAddress;
        DnsTree::Links ByAge;
        T Address;
    };
    /// Name ids beyond this do not fit a record (never reached: 2^31 names).
    static constexpr uint32_t kMaxNameId = (1u << 31) - 1;
    using Records = DnsTree::Arena<Record>;

    /// The order (FQDN id, address) of the tree ByName; Arena is const for lookups.
    template <typename Arena>
    struct NameOrder {
        Arena& Nodes;
        auto& links(uint32_t Node) const { return Nodes[Node].ByName; }
        bool less(uint32_t A, uint32_t B) const;
    };
    /// The order (address, FQDN id) of the tree ByAddress.
    template <typename Arena>
    struct AddressOrder {
        Arena& Nodes;
        auto& links(uint32_t Node) const { return Nodes[Node].ByAddress; }
        bool less(uint32_t A, uint32_t B) const;
    };
    /// The eviction order (expiry, node) of the trees ByAge: the first goes first.
    template <typename Arena>
    struct AgeOrder {
        Arena& Nodes;
        auto& links(uint32_t Node) const { return Nodes[Node].ByAge; }
        bool less(uint32_t A, uint32_t B) const;
    };

    /// Stores the record of the lower-case Fqdn (Given is the name as it came, for the debug
    /// log) with expiry Expiration, or now + 14400 if later.
    bool store(const std::string& Fqdn, const std::string& Given, const T& Address,
               time_t Expiration);
    /// The record of the name with id Name and Address; kNone when there is none.
    uint32_t findRecord(uint32_t Name, const T& Address) const;
    /// Calls Each(record) for the records of the name with id Name, in address order.
    template <typename Visit>
    void eachOfName(uint32_t Name, Visit&& Each) const;
    /// Calls Each(record) for the records of Address, in the order of their names' ids.
    template <typename Visit>
    void eachOfAddress(const T& Address, Visit&& Each) const;
    bool holdsAddress(const T& Address) const;
    /// Whether Node is a record (not kNone) of Address.
    bool hasAddress(uint32_t Node, const T& Address) const;
    /// Removes the record from every order and lets go of its name.
    void remove(uint32_t Node);
    /// The same for a record already taken out of ByAge.
    void discard(uint32_t Node);
    /// Makes room for one more record: removes the oldest sixteenth of MaxRecords (at least
    /// one), allow-list names last, from the fronts of ByAge: O(log n) per record evicted.
    void evict();
    /// Reads AllowListNames again if it changed, and moves the records of the names that came
    /// or went to their new rank.
    void syncKept();
    /// Gives the record a new rank or expiry, moving it in ByAge.
    void reorder(uint32_t Node, bool Keep, time_t Expiry);

    NameOrder<Records> byName() { return {Nodes}; }
    NameOrder<const Records> byName() const { return {Nodes}; }
    AddressOrder<Records> byAddress() { return {Nodes}; }
    AddressOrder<const Records> byAddress() const { return {Nodes}; }
    AgeOrder<Records> byAge() { return {Nodes}; }

    DnsNames Names;
    Records Nodes;
    DnsTree::Treap ByName;
    DnsTree::Treap ByAddress;
    /// The records in eviction order, of other names ([0]) and of allow-list names ([1]): most
    /// records come with the latest expiry and join at the end, evictions take the front.
    DnsTree::Treap ByAge[2];
    KeptNameSet Kept;      // AllowListNames as last read
    size_t Addresses = 0;  // distinct addresses held
};

extern template class DnsIpCache<Tins::IPv4Address>;
extern template class DnsIpCache<Tins::IPv6Address>;
