#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "dns/DnsNames.h"
#include "dns/DnsTree.h"
#include "dns/KeptNameSet.h"
#include "dns/KeptNames.h"

using json = nlohmann::json;

/// The snooped CNAME answers: which FQDN is an alias of which canonical name, and back. A
/// CNAME for an FQDN that a profile allows makes the canonical name allowed by the same
/// profiles. Every record is kept at least 14400 seconds; all times are absolute seconds.
///
/// A record (FQDN, CNAME, expiry) is stored once, with both names interned, and is kept in an
/// order by FQDN and one by CNAME. It is Cnames' entry for its FQDN (the first of that FQDN in
/// its order) or ReverseCnames' entry for its CNAME, or both; it goes when it is neither. At
/// most MaxRecords records are held: a new record beyond that evicts the oldest first, from a
/// third order kept by rank and expiry as records come and are refreshed.
class DnsCnameCache {
public:
    static constexpr time_t kMinimumLifetime = 14400;
    /// How many steps getCname and getFqdn follow at most.
    static constexpr uint8_t kMaxDepth = 6;
    /// How many CNAME records a cache holds by default.
    static constexpr size_t kDefaultMaxRecords = 4096;

    /// One direction of the records: FQDN to (CNAME, expiry), or CNAME to (FQDN, expiry).
    class View {
    public:
        View(const DnsCnameCache& Owner, bool ByCname) : Cache(Owner), Reverse(ByCname) {}
        size_t size() const { return Reverse ? Cache.ReverseCount : Cache.ForwardCount; }
        bool empty() const { return size() == 0; }
        size_t count(std::string_view Name) const;
        /// The name's entry; throws std::out_of_range when it has none.
        std::pair<std::string, time_t> at(std::string_view Name) const;
        /// Every entry of this direction.
        std::map<std::string, std::pair<std::string, time_t>> snapshot() const;

    private:
        const DnsCnameCache& Cache;
        bool Reverse;
    };

    const View Cnames{*this, false};        ///< FQDN to (CNAME, expiry)
    const View ReverseCnames{*this, true};  ///< CNAME to (FQDN, expiry)
    bool Debug = false;
    /// The most records held; 0 holds any number.
    size_t MaxRecords = kDefaultMaxRecords;
    /// The names that feed allow-lists: a record whose FQDN or CNAME is one of them is evicted
    /// only when no other is left.
    const KeptNames* AllowListNames = nullptr;

    DnsCnameCache() = default;
    ~DnsCnameCache();
    DnsCnameCache(const DnsCnameCache&) = delete;
    DnsCnameCache& operator=(const DnsCnameCache&) = delete;

    /// Stores a record (both names lower-cased) with expiry Expiration, or now + 14400 if later.
    /// False when the cache cannot hold a name (longer than any it can store): nothing is
    /// stored then.
    bool addorupdateCname(const std::string& Fqdn, const std::string& Cname, time_t Expiration);

    /// The CNAME of Fqdn (any case; one step) and the record's expiry; nothing when it has
    /// none. What the daemon asks: "not there" is no exception.
    std::optional<std::pair<std::string, time_t>> findCname(const std::string& Fqdn) const;
    /// The CNAME of Fqdn (one step); Fqdn itself at Depth >= 6. Throws std::runtime_error
    /// when there is none.
    std::string getCname(const std::string& Fqdn, uint8_t Depth) const;
    /// The FQDN at the start of the chain that ends in Cname, at most six steps back; Cname
    /// itself when nothing points to it.
    std::string getFqdn(const std::string& Cname, uint8_t Depth) const;

    /// Removes the records whose expiry is before now (all with Force); returns the names of
    /// the removed records (FQDNs of forward entries, CNAMEs of reverse entries).
    std::set<std::string> pruneCnames(bool Force);

    /// Writes Out["CnameRecords"]; returns the number of records written.
    uint32_t exportJson(json& Out) const;
    /// Reads In["CnameRecords"]; returns how many were read (1 when the member is missing).
    /// A non-numeric expiry throws and ends the import there. Of more records than MaxRecords,
    /// the latest-expiring are kept, and Stored, when set, is called with each record kept
    /// (FQDN and CNAME as the file writes them) in the file's order, before it is stored.
    using StoredCname =
        std::function<void(const std::string& Fqdn, const std::string& Cname, time_t Expiration)>;
    uint32_t importJson(const json& In, const StoredCname& Stored = nullptr);

private:
    struct Record {
        time_t Expiry = 0;
        uint32_t Fqdn = DnsTree::kNone;   // id in Names
        uint32_t Cname = DnsTree::kNone;  // id in Names
        DnsTree::Links ByFqdn;
        DnsTree::Links ByCname;
        DnsTree::Links ByAge;
        bool InForward = false;  // Cnames' entry for its FQDN
        bool InReverse = false;  // ReverseCnames' entry for its CNAME
        bool Kept = false;       // a name of it feeds an allow-list: evicted after all others
    };
    using Records = DnsTree::Arena<Record>;

    /// The order of one direction's tree: by the id of its key name (Key: &Record::Fqdn or
    /// &Record::Cname), the direction's entry (Entry) first, then by node. Arena is const for
    /// lookups.
    template <typename Arena, DnsTree::Links Record::*Tree, uint32_t Record::*Key,
              bool Record::*Entry>
    struct Order {
        Arena& Nodes;
        auto& links(uint32_t Node) const { return Nodes[Node].*Tree; }
        bool less(uint32_t A, uint32_t B) const {
            const Record& a = Nodes[A];
            const Record& b = Nodes[B];
            if (a.*Key != b.*Key) {
                return a.*Key < b.*Key;
            }
            if (a.*Entry != b.*Entry) {
                return a.*Entry;
            }
            return A < B;
        }
    };
    template <typename Arena>
    using ForwardOrder = Order<Arena, &Record::ByFqdn, &Record::Fqdn, &Record::InForward>;
    template <typename Arena>
    using ReverseOrder = Order<Arena, &Record::ByCname, &Record::Cname, &Record::InReverse>;
    /// The eviction order (expiry, node) of the trees ByAge: the first goes first.
    struct AgeOrder {
        Records& Nodes;
        auto& links(uint32_t Node) const { return Nodes[Node].ByAge; }
        bool less(uint32_t A, uint32_t B) const {
            const time_t a = Nodes[A].Expiry;
            const time_t b = Nodes[B].Expiry;
            return a != b ? a < b : A < B;
        }
    };

    /// Stores the record of the lower-case names with expiry Expiration, or now + 14400 if
    /// later.
    bool store(const std::string& Fqdn, const std::string& Cname, time_t Expiration);
    /// The record that is Cnames' entry for the name with id Name (kNone: no name); kNone when
    /// there is none.
    uint32_t forwardOf(uint32_t Name) const;
    /// The record that is ReverseCnames' entry for the name with id Name; kNone when none.
    uint32_t reverseOf(uint32_t Name) const;
    /// One more use of the name Text (whose DnsNames::hashOf is Hash), whose id is Name or
    /// kNone when it is not held yet; kNone when it cannot be held.
    uint32_t acquire(uint32_t Name, const std::string& Text, uint32_t Hash);
    void joinForward(uint32_t Node);
    void joinReverse(uint32_t Node);
    /// Takes the record out of one direction; it goes when it is in neither.
    void leaveForward(uint32_t Node);
    void leaveReverse(uint32_t Node);
    /// Takes the record out of every order and lets go of it.
    void remove(uint32_t Node);
    /// The same for a record already taken out of ByAge.
    void discard(uint32_t Node);
    /// Calls Each(record) for the records whose FQDN or CNAME is the name with id Name.
    template <typename Visit>
    void eachOfName(uint32_t Name, Visit&& Each) const;
    /// Makes room for one more record: removes the oldest sixteenth of MaxRecords (at least
    /// one), those of allow-list names last, from the fronts of ByAge: O(log n) per record.
    void evict();
    /// Reads AllowListNames again if it changed, and moves the records of the names that came
    /// or went to their new rank.
    void syncKept();
    /// Whether the record has a name of the allow-lists.
    bool isKept(const Record& Entry) const;
    /// Gives the record a new rank or expiry, moving it in ByAge.
    void reorder(uint32_t Node, bool Keep, time_t Expiry);

    ForwardOrder<Records> forward() { return {Nodes}; }
    ForwardOrder<const Records> forward() const { return {Nodes}; }
    ReverseOrder<Records> reverse() { return {Nodes}; }
    ReverseOrder<const Records> reverse() const { return {Nodes}; }
    AgeOrder byAge() { return {Nodes}; }

    DnsNames Names;
    Records Nodes;
    DnsTree::Treap ByFqdn;
    DnsTree::Treap ByCname;
    /// The records in eviction order, of other names ([0]) and of allow-list names ([1]): most
    /// records come with the latest expiry and join at the end, evictions take the front.
    DnsTree::Treap ByAge[2];
    KeptNameSet Kept;  // AllowListNames as last read
    size_t ForwardCount = 0;
    size_t ReverseCount = 0;
};
