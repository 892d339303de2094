#include "dns/DnsIpCache.h"

#include <endian.h>
#include <syslog.h>
#include <tins/exceptions.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "dns/DnsText.h"

template <typename T>
DnsIpCache<T>::~DnsIpCache() {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: destructing instance");
    }
}

template <typename T>
bool DnsIpCache<T>::addorupdateResourceRecord(const std::string& Fqdn, const T& Address,
                                              time_t Expiration) {
    std::string scratch;
    return store(DnsText::lowerCased(Fqdn, scratch), Fqdn, Address, Expiration);
}

namespace {

/// -1, 0 or 1 as A lies before, at or after B.
template <typename T>
int threeWay(const T& A, const T& B) {
    // Needs no more than operator<: threeWay(3, 5) is -1 and threeWay(5, 5) is 0. In the searches
    // below A is the node's key and B the one sought.
    return A < B ? -1 : (B < A ? 1 : 0);
}

/// The same for IPv6 addresses, in the order of their operator< (octet by octet), from two
/// big-endian words: the trees compare addresses at every step down, and two calls of memcmp
/// per step (for != and <) were most of the cost of a walk.
int threeWay(const Tins::IPv6Address& A, const Tins::IPv6Address& B) {
    uint64_t a[2];
    uint64_t b[2];
    std::memcpy(a, A.begin(), sizeof a);
    std::memcpy(b, B.begin(), sizeof b);
    for (size_t i = 0; i < 2; ++i) {
        if (a[i] != b[i]) {
            return be64toh(a[i]) < be64toh(b[i]) ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace

template <typename T>
template <typename Arena>
bool DnsIpCache<T>::NameOrder<Arena>::less(uint32_t A, uint32_t B) const {
    const Record& a = Nodes[A];
    const Record& b = Nodes[B];
    if (a.Name != b.Name) {
        return a.Name < b.Name;
    }
    return threeWay(a.Address, b.Address) < 0;
}

template <typename T>
template <typename Arena>
bool DnsIpCache<T>::AddressOrder<Arena>::less(uint32_t A, uint32_t B) const {
    const Record& a = Nodes[A];
    const Record& b = Nodes[B];
    if (const int order = threeWay(a.Address, b.Address); order != 0) {
        return order < 0;
    }
    return a.Name < b.Name;
}

template <typename T>
template <typename Arena>
bool DnsIpCache<T>::AgeOrder<Arena>::less(uint32_t A, uint32_t B) const {
    const time_t a = Nodes[A].Expiry;
    const time_t b = Nodes[B].Expiry;
    return a != b ? a < b : A < B;
}

template <typename T>
uint32_t DnsIpCache<T>::findRecord(uint32_t Name, const T& Address) const {
    // Compares by the same keys and in the same sequence as NameOrder::less; otherwise the search
    // would turn into the wrong subtree and miss held records.
    return ByName.find(byName(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        if (record.Name != Name) {
            return threeWay(record.Name, Name);
        }
        return threeWay(record.Address, Address);
    });
}

template <typename T>
template <typename Visit>
void DnsIpCache<T>::eachOfName(uint32_t Name, Visit&& Each) const {
    // The comparison leaves the address out, so all records of the name count as equal and visit
    // covers the whole run of them.
    ByName.visit(
        byName(), [&](uint32_t Node) { return threeWay(Nodes[Node].Name, Name); }, Each);
}

template <typename T>
template <typename Visit>
void DnsIpCache<T>::eachOfAddress(const T& Address, Visit&& Each) const {
    ByAddress.visit(
        byAddress(), [&](uint32_t Node) { return threeWay(Nodes[Node].Address, Address); }, Each);
}

template <typename T>
bool DnsIpCache<T>::holdsAddress(const T& Address) const {
    return ByAddress.find(byAddress(), [&](uint32_t Node) {
        return threeWay(Nodes[Node].Address, Address);
    }) != DnsTree::kNone;
}

template <typename T>
bool DnsIpCache<T>::hasAddress(uint32_t Node, const T& Address) const {
    return Node != DnsTree::kNone && threeWay(Nodes[Node].Address, Address) == 0;
}

template <typename T>
bool DnsIpCache<T>::store(const std::string& Fqdn, const std::string& Given, const T& Address,
                          time_t Expiration) {
    const time_t earliest = Clock::now() + kMinimumLifetime;
    if (Expiration < earliest) {
        Expiration = earliest;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: Setting %s to %s with TTL %lu", Given.c_str(),
               Address.to_string().c_str(), static_cast<unsigned long>(Expiration));
    }
    syncKept();
    const uint64_t fullHash = DnsNames::fullHashOf(Fqdn);
    const uint32_t hash = DnsNames::foldOf(fullHash);
    uint32_t name = Names.find(Fqdn, hash);
    if (name != DnsTree::kNone) {
        if (const uint32_t held = findRecord(name, Address); held != DnsTree::kNone) {
            reorder(held, Nodes[held].Kept, Expiration);  // a refresh: never evicts
            return true;
        }
    }
    if (Eviction::isFull(Nodes.size(), MaxRecords)) {
        evict();
        name = Names.find(Fqdn, hash);  // the name may have gone with its records
    }
    if (name == DnsTree::kNone) {
        name = Names.add(Fqdn, hash);  // the find above missed it
        if (name == DnsTree::kNone) {
            return false;
        }
        if (name > kMaxNameId) {
            Names.release(name);
            return false;
        }
    } else {
        Names.reuse(name);
    }
    const uint32_t node = Nodes.allocate();
    Record& record = Nodes[node];
    record.Expiry = Expiration;
    record.Name = name;
    record.Kept = Kept.contains(fullHash) ? 1 : 0;
    record.Address = Address;
    ByName.insert(byName(), node);
    // Another record of the address, if any, lies next to this one in ByAddress.
    const DnsTree::Neighbours around = ByAddress.insertBeside(byAddress(), node);
    ByAge[record.Kept].insertNearLast(byAge(), node);
    if (!hasAddress(around.Before, Address) && !hasAddress(around.After, Address)) {
        ++Addresses;
    }
    return true;
}

template <typename T>
void DnsIpCache<T>::reorder(uint32_t Node, bool Keep, time_t Expiry) {
    Record& record = Nodes[Node];
    if (static_cast<bool>(record.Kept) == Keep && record.Expiry == Expiry) {
        return;
    }
    ByAge[record.Kept].erase(byAge(), Node);
    record.Kept = Keep ? 1 : 0;
    record.Expiry = Expiry;
    ByAge[record.Kept].insertNearLast(byAge(), Node);
}

template <typename T>
void DnsIpCache<T>::syncKept() {
    if (!Kept.isStale(AllowListNames)) {
        return;
    }
    for (const uint64_t fullHash : Kept.update(AllowListNames)) {
        const bool kept = Kept.contains(fullHash);
        std::vector<uint32_t> records;
        Names.visitHash(DnsNames::foldOf(fullHash), [&](uint32_t Name) {
            if (DnsNames::fullHashOf(Names.text(Name)) == fullHash) {
                eachOfName(Name, [&](uint32_t Node) { records.push_back(Node); });
            }
        });
        // A name without records held is ranked when one is made.
        for (const uint32_t node : records) {
            reorder(node, kept, Nodes[node].Expiry);
        }
    }
}

template <typename T>
void DnsIpCache<T>::remove(uint32_t Node) {
    ByAge[Nodes[Node].Kept].erase(byAge(), Node);
    discard(Node);
}

template <typename T>
void DnsIpCache<T>::discard(uint32_t Node) {
    const T address = Nodes[Node].Address;
    ByName.erase(byName(), Node);
    const DnsTree::Neighbours around = ByAddress.eraseBeside(byAddress(), Node);
    Names.release(Nodes[Node].Name);
    Nodes.release(Node);
    if (!hasAddress(around.Before, address) && !hasAddress(around.After, address)) {
        --Addresses;
    }
}

template <typename T>
void DnsIpCache<T>::evict() {
    syncKept();
    // The oldest of rank 0 first, and those of allow-list names only when no other is left.
    const size_t evicted =
        DnsTree::evictFronts(ByAge, byAge(), Eviction::excessOf(Nodes.size(), MaxRecords),
                             [this](uint32_t Node) { discard(Node); });
    DropCounters::add("dns.address-records-evicted", evicted);
}

template <typename T>
size_t DnsIpCache<T>::FqdnView::count(std::string_view Fqdn) const {
    // A name without records is not in Names, so no tree walk is needed. The text is matched as
    // given: callers must pass it in lower case, or a held name counts as 0.
    return Cache.Names.find(Fqdn) == DnsTree::kNone ? 0 : 1;
}

template <typename T>
std::map<T, time_t> DnsIpCache<T>::FqdnView::at(std::string_view Fqdn) const {
    const uint32_t name = Cache.Names.find(Fqdn);
    if (name == DnsTree::kNone) {
        throw std::out_of_range("DnsIpCache: no addresses for " + std::string(Fqdn));
    }
    std::map<T, time_t> addresses;
    Cache.eachOfName(name, [&](uint32_t Node) {
        const Record& record = Cache.Nodes[Node];
        addresses.emplace_hint(addresses.end(), record.Address, record.Expiry);
    });
    return addresses;
}

template <typename T>
std::map<std::string, std::map<T, time_t>> DnsIpCache<T>::FqdnView::snapshot() const {
    std::map<std::string, std::map<T, time_t>> records;
    Cache.ByName.visitAll(Cache.byName(), [&](uint32_t Node) {
        const Record& record = Cache.Nodes[Node];
        records[std::string(Cache.Names.text(record.Name))].emplace(record.Address, record.Expiry);
    });
    return records;
}

template <typename T>
size_t DnsIpCache<T>::AddressView::count(const T& Address) const {
    return Cache.holdsAddress(Address) ? 1 : 0;
}

template <typename T>
std::map<std::string, time_t> DnsIpCache<T>::AddressView::at(const T& Address) const {
    std::map<std::string, time_t> fqdns;
    Cache.eachOfAddress(Address, [&](uint32_t Node) {
        const Record& record = Cache.Nodes[Node];
        // Here the nodes come by name id, so the end can be a wrong hint; that costs a search, but
        // the map still sorts correctly.
        fqdns.emplace_hint(fqdns.end(), Cache.Names.text(record.Name), record.Expiry);
    });
    if (fqdns.empty()) {
        throw std::out_of_range("DnsIpCache: no FQDNs for " + Address.to_string());
    }
    return fqdns;
}

template <typename T>
std::map<T, std::map<std::string, time_t>> DnsIpCache<T>::AddressView::snapshot() const {
    std::map<T, std::map<std::string, time_t>> records;
    Cache.ByAddress.visitAll(Cache.byAddress(), [&](uint32_t Node) {
        const Record& record = Cache.Nodes[Node];
        records[record.Address].emplace(Cache.Names.text(record.Name), record.Expiry);
    });
    return records;
}

template <typename T>
std::map<T, time_t> DnsIpCache<T>::findResourceRecords(const std::string& Fqdn) const {
    std::string scratch;
    std::map<T, time_t> addresses;
    const uint32_t name = Names.find(DnsText::lowerCased(Fqdn, scratch));
    if (name != DnsTree::kNone) {
        eachOfName(name, [&](uint32_t Node) {
            addresses.emplace_hint(addresses.end(), Nodes[Node].Address, Nodes[Node].Expiry);
        });
    }
    return addresses;
}

template <typename T>
std::map<T, time_t> DnsIpCache<T>::lookupResourceRecord(const std::string& Fqdn) const {
    std::map<T, time_t> addresses = findResourceRecords(Fqdn);
    if (addresses.empty()) {
        throw std::runtime_error("No resource record found for " + Fqdn);
    }
    return addresses;
}

template <typename T>
std::vector<std::string> DnsIpCache<T>::getAllFqdns(
    const Tins::IPv4Address& Address) const requires std::same_as<T, Tins::IPv4Address> {
    std::vector<std::string> fqdns;
    // clang 14 compiles this member for the IPv6 cache too when the class is instantiated
    // explicitly, despite its constraint; the body only makes sense for the IPv4 cache.
    if constexpr (std::same_as<T, Tins::IPv4Address>) {
        eachOfAddress(Address,
                      [&](uint32_t Node) { fqdns.emplace_back(Names.text(Nodes[Node].Name)); });
        if (fqdns.empty() && Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: couldn't find DNS mappings for %s",
                   Address.to_string().c_str());
        }
        std::sort(fqdns.begin(), fqdns.end());  // the tree holds them in the order of their ids
        if (Debug) {
            for (const auto& fqdn : fqdns) {
                syslog(LOG_DEBUG, "DnsIpCache: AllFqdns adding %s", fqdn.c_str());
            }
        }
    }
    return fqdns;
}

template <typename T>
std::set<std::string> DnsIpCache<T>::pruneResourceRecords(bool Force) {
    const time_t now = Clock::now();
    // "expiry + 1 < now", written so that a huge expiry read from the file cannot overflow.
    const auto expired = [now, Force](time_t Expiry) { return Force || Expiry < now - 1; };
    std::set<std::string> removed;
    std::vector<uint32_t> gone;

    // By name, in name order for the log (else in any: the result is ordered anyway): the
    // records that go, and the names left without any.
    const auto pruneName = [&](uint32_t Name) {
        bool kept = false;
        eachOfName(Name, [&](uint32_t Node) {
            const Record& record = Nodes[Node];
            if (!expired(record.Expiry)) {
                kept = true;
                return;
            }
            if (Debug) {
                syslog(LOG_DEBUG,
                       "DnsIpCache: pruning %s pointing to %s with expiration %lu while now is %lu",
                       std::string(Names.text(Name)).c_str(), record.Address.to_string().c_str(),
                       static_cast<unsigned long>(record.Expiry), static_cast<unsigned long>(now));
            }
            gone.push_back(Node);
        });
        if (kept) {
            return;
        }
        std::string text(Names.text(Name));
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Removing record for %s as there is no data left",
                   text.c_str());
            syslog(LOG_DEBUG, "DnsIpCache: Deleted record");
        }
        removed.insert(std::move(text));
    };
    if (Debug) {
        Names.visitInOrder(pruneName);
    } else {
        Names.visitAll(pruneName);
    }

    if (Debug) {
        // The same records by address, as they leave the reverse direction (the names of an
        // address in the order of their ids).
        bool first = true;
        T address;
        bool addressKept = false;
        const auto endOfAddress = [&] {
            if (!first && !addressKept) {
                syslog(LOG_DEBUG, "DnsIpCache: Removing record as there is no data left");
                syslog(LOG_DEBUG, "DnsIpCache: Deleted record");
            }
        };
        ByAddress.visitAll(byAddress(), [&](uint32_t Node) {
            const Record& record = Nodes[Node];
            if (first || record.Address != address) {
                endOfAddress();
                first = false;
                address = record.Address;
                addressKept = false;
            }
            if (!expired(record.Expiry)) {
                addressKept = true;
                return;
            }
            syslog(LOG_DEBUG,
                   "DnsIpCache: pruning entry %s pointing to %s  with expiration %lu while now "
                   "is %lu",
                   record.Address.to_string().c_str(), std::string(Names.text(record.Name)).c_str(),
                   static_cast<unsigned long>(record.Expiry), static_cast<unsigned long>(now));
        });
        endOfAddress();
    }

    for (const uint32_t node : gone) {
        remove(node);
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
    uint32_t name = DnsTree::kNone;
    json* entry = nullptr;
    ByName.visitAll(byName(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        // Records of one name follow each other, so the entry is looked up once per name. An
        // object already there is extended, which lets a name carry addresses of both families.
        if (record.Name != name) {
            name = record.Name;
            entry = &records[std::string(Names.text(name))];
            if (!entry->is_object()) {
                *entry = json::object();
            }
        }
        (*entry)[record.Address.to_string()] = static_cast<json::number_integer_t>(record.Expiry);
    });
    // Counts names, not records: two names with three addresses between them give 2.
    return static_cast<uint32_t>(Names.size());
}

template <typename T>
uint32_t DnsIpCache<T>::importJson(const json& In, const StoredRecord& Stored) {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsIpCache: importing json");
    }
    const auto records = In.find("AddressRecords");
    if (records == In.end() || !records->is_object()) {
        return 1;
    }
    struct Read {
        std::string Fqdn;
        T Address;
        time_t Expiry;
    };
    std::vector<Read> read;
    uint32_t count = 0;
    for (const auto& [fqdn, addresses] : records->items()) {
        if (!addresses.is_object()) {
            continue;
        }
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
            read.push_back({fqdn, *address, *expiry});
        }
    }
    // Of more records than the cache holds, the latest-expiring; the rest in the file's order.
    const size_t dropped = DnsText::keepLatestExpiring(read, MaxRecords, [&](const Read& record) {
        // Stored gets the expiry as read while store may raise it: a record that ran out at
        // 900000, imported at 1000000, is held until 1014400.
        addorupdateResourceRecord(record.Fqdn, record.Address, record.Expiry);
        if (Stored) {
            Stored(record.Fqdn, record.Address, record.Expiry);
        }
    });
    DropCounters::add("dns.address-records-evicted", dropped);
    return count;
}

// The bodies above are visible here alone and the header declares both instances extern, so these
// lines must provide them; another address type would need its own pair.
template class DnsIpCache<Tins::IPv4Address>;
template class DnsIpCache<Tins::IPv6Address>;
