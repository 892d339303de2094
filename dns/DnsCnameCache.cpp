/*
 * Holds CNAME records in an arena, links each into trees by FQDN, by CNAME and by age, and answers
 * lookups in both directions from them. Additions and imports both end in store, which refreshes a
 * known record or makes one, evicting first when the cache is full. The trees read their sort keys
 * from the records themselves, so a record leaves a tree before its key changes and joins again
 * afterwards. Names are interned with use counts: a record holds one use of each of its two names
 * until discard gives them back. Lookups compare ids only, after one search for the name's text.
 */
#include "dns/DnsCnameCache.h"

#include <syslog.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "dns/DnsText.h"

namespace {

/// The expiry of a cache-file CNAME record. Unlike the address records, a value that is not
/// a number ends the whole CNAME import: this throws json::type_error for it.
time_t cnameExpiryFromJson(const json& Value) {
    const std::optional<time_t> expiry = DnsText::expiryFromJson(Value);
    if (!expiry) {
        // Names the kind of value only: printing the value itself would recurse through
        // whatever nesting the file holds.
        throw json::type_error::create(
            302,
            std::string("CNAME record expiry is not a number of seconds but ") + Value.type_name(),
            &Value);
    }
    return *expiry;
}

}  // namespace

DnsCnameCache::~DnsCnameCache() {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: deleting instance");
    }
}

bool DnsCnameCache::addorupdateCname(const std::string& Fqdn, const std::string& Cname,
                                     time_t Expiration) {
    // Each name gets its own scratch string because both results are in use at once while store
    // runs.
    std::string fqdnScratch;
    std::string cnameScratch;
    return store(DnsText::lowerCased(Fqdn, fqdnScratch), DnsText::lowerCased(Cname, cnameScratch),
                 Expiration);
}

namespace {

/// -1, 0 or 1 as A lies before, at or after B.
int threeWay(uint32_t A, uint32_t B) {
    // Compares instead of subtracting: the ids are unsigned, and 1 - 2 would wrap to 4294967295
    // and count as after.
    return A < B ? -1 : (A > B ? 1 : 0);
}

}  // namespace

uint32_t DnsCnameCache::forwardOf(uint32_t Name) const {
    // A name that is not interned has no record, so a missed Names.find can be passed straight in.
    if (Name == DnsTree::kNone) {
        return DnsTree::kNone;
    }
    // The entry is the first record of its FQDN; the others lie after it.
    return ByFqdn.find(forward(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        // A record of the right FQDN that is not the entry answers 1, as if it lay too far back,
        // which sends the search towards the front where the entry is. With no entry there, the
        // search ends in kNone although records of that FQDN exist.
        return record.Fqdn != Name ? threeWay(record.Fqdn, Name) : (record.InForward ? 0 : 1);
    });
}

uint32_t DnsCnameCache::reverseOf(uint32_t Name) const {
    if (Name == DnsTree::kNone) {
        return DnsTree::kNone;
    }
    return ByCname.find(reverse(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        return record.Cname != Name ? threeWay(record.Cname, Name) : (record.InReverse ? 0 : 1);
    });
}

// Every use taken here is given back by one Names.release, in discard or, when the second name
// cannot be held, in store.
uint32_t DnsCnameCache::acquire(uint32_t Name, const std::string& Text, uint32_t Hash) {
    if (Name == DnsTree::kNone) {
        return Names.acquire(Text, Hash);
    }
    Names.reuse(Name);
    return Name;
}

// InForward is part of the tree's sort key, so the record is taken out under the old value and
// inserted under the new one; changing the flag in place would leave it where erase and find do
// not look. The caller first makes the previous entry leave, so that one FQDN does not end up with
// two entries.
void DnsCnameCache::joinForward(uint32_t Node) {
    ByFqdn.erase(forward(), Node);
    Nodes[Node].InForward = true;
    ByFqdn.insert(forward(), Node);
    ++ForwardCount;
}

void DnsCnameCache::joinReverse(uint32_t Node) {
    ByCname.erase(reverse(), Node);
    Nodes[Node].InReverse = true;
    ByCname.insert(reverse(), Node);
    ++ReverseCount;
}

void DnsCnameCache::leaveForward(uint32_t Node) {
    // Without a reverse entry this was the record's last role, so it goes entirely, and Node must
    // not be used afterwards. The return matters: discard already lowers ForwardCount, because
    // InForward is still set.
    if (!Nodes[Node].InReverse) {
        remove(Node);
        return;
    }
    ByFqdn.erase(forward(), Node);
    Nodes[Node].InForward = false;
    ByFqdn.insert(forward(), Node);
    --ForwardCount;
}

void DnsCnameCache::leaveReverse(uint32_t Node) {
    if (!Nodes[Node].InForward) {
        remove(Node);
        return;
    }
    ByCname.erase(reverse(), Node);
    Nodes[Node].InReverse = false;
    ByCname.insert(reverse(), Node);
    --ReverseCount;
}

// Kept picks the tree and Expiry the place in it, so both must still hold the values the record
// was inserted with.
void DnsCnameCache::remove(uint32_t Node) {
    ByAge[Nodes[Node].Kept].erase(byAge(), Node);
    discard(Node);
}

// The order is fixed: the erases and the flag checks read the record, so its node is released
// last. Eviction calls this directly because its records have left ByAge by then.
void DnsCnameCache::discard(uint32_t Node) {
    ByFqdn.erase(forward(), Node);
    ByCname.erase(reverse(), Node);
    if (Nodes[Node].InForward) {
        --ForwardCount;
    }
    if (Nodes[Node].InReverse) {
        --ReverseCount;
    }
    Names.release(Nodes[Node].Fqdn);
    Names.release(Nodes[Node].Cname);
    Nodes.release(Node);
}

void DnsCnameCache::reorder(uint32_t Node, bool Keep, time_t Expiry) {
    Record& record = Nodes[Node];
    // An unchanged record is left alone, which spares the tree work when syncKept meets the same
    // record through both of its names.
    if (record.Kept == Keep && record.Expiry == Expiry) {
        return;
    }
    ByAge[record.Kept].erase(byAge(), Node);
    record.Kept = Keep;
    record.Expiry = Expiry;
    ByAge[record.Kept].insertNearLast(byAge(), Node);
}

bool DnsCnameCache::store(const std::string& Fqdn, const std::string& Cname, time_t Expiration) {
    // The floor applies to refreshes as well. With now at 1000000, an expiry of 1000300 becomes
    // 1014400, while 1020000 stays as it is.
    const time_t earliest = Clock::now() + kMinimumLifetime;
    if (Expiration < earliest) {
        Expiration = earliest;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Setting %s to CNAME %s with TTL %lu", Fqdn.c_str(),
               Cname.c_str(), static_cast<unsigned long>(Expiration));
    }
    // Must come before the new record is ranked below, since its rank is read from Kept.
    syncKept();
    // Kept is asked by the full hash and Names by the folded one, so both are derived once here.
    const uint64_t fqdnFullHash = DnsNames::fullHashOf(Fqdn);
    const uint64_t cnameFullHash = DnsNames::fullHashOf(Cname);
    const uint32_t fqdnHash = DnsNames::foldOf(fqdnFullHash);
    const uint32_t cnameHash = DnsNames::foldOf(cnameFullHash);
    uint32_t fqdn = Names.find(Fqdn, fqdnHash);
    uint32_t cname = Names.find(Cname, cnameHash);
    uint32_t forwardEntry = forwardOf(fqdn);
    uint32_t reverseEntry = reverseOf(cname);
    // The record itself, when either direction holds it already: a refresh never evicts.
    uint32_t node = DnsTree::kNone;
    // These two checks are enough to find the record, because one that is the entry of neither
    // direction is no longer held. A name not yet interned is kNone, which matches no stored
    // record.
    if (forwardEntry != DnsTree::kNone && Nodes[forwardEntry].Cname == cname) {
        node = forwardEntry;
    } else if (reverseEntry != DnsTree::kNone && Nodes[reverseEntry].Fqdn == fqdn) {
        node = reverseEntry;
    }
    if (node == DnsTree::kNone) {
        if (Eviction::isFull(Nodes.size(), MaxRecords)) {
            evict();
            // The eviction may have taken the entries that the new record replaces, and names.
            fqdn = Names.find(Fqdn, fqdnHash);
            cname = Names.find(Cname, cnameHash);
            forwardEntry = forwardOf(fqdn);
            reverseEntry = reverseOf(cname);
        }
        // Both names are held before the entries they replace can let go of them.
        fqdn = acquire(fqdn, Fqdn, fqdnHash);
        if (fqdn == DnsTree::kNone) {
            return false;
        }
        cname = acquire(cname, Cname, cnameHash);
        if (cname == DnsTree::kNone) {
            // Gives back the use of the FQDN taken just above; no record refers to it yet, so it
            // would otherwise stay interned for good.
            Names.release(fqdn);
            return false;
        }
        node = Nodes.allocate();
        Record& record = Nodes[node];
        // Names, expiry, rank and flags are all set before the inserts, because the trees compare
        // by them.
        record.Expiry = Expiration;
        record.Fqdn = fqdn;
        record.Cname = cname;
        record.Kept = Kept.contains(fqdnFullHash) || Kept.contains(cnameFullHash);
        // The entry of both directions at once; the entries it replaces leave below.
        record.InForward = true;
        record.InReverse = true;
        ByFqdn.insert(forward(), node);
        ByCname.insert(reverse(), node);
        ByAge[record.Kept].insertNearLast(byAge(), node);
        ++ForwardCount;
        ++ReverseCount;
        // The two replaced entries are different records here, as a single one holding both names
        // would have been found as node. Example: with a to b and c to d stored, adding a to d
        // makes it the entry for a and for d. The record c to d stays as the forward entry of c,
        // and a to b stays as the reverse entry of b.
        if (reverseEntry != DnsTree::kNone) {
            leaveReverse(reverseEntry);
        }
        if (forwardEntry != DnsTree::kNone) {
            leaveForward(forwardEntry);
        }
        return true;
    }
    // The new expiry replaces the old one even when it is earlier; the rank does not change, as
    // the names are the same.
    reorder(node, Nodes[node].Kept, Expiration);
    // A record that loses both of its entries goes; the two entries replaced here are those of
    // two different records, neither of them the one stored.
    if (reverseEntry != node) {
        if (reverseEntry != DnsTree::kNone) {
            leaveReverse(reverseEntry);
        }
        joinReverse(node);
    }
    if (forwardEntry != node) {
        if (forwardEntry != DnsTree::kNone) {
            leaveForward(forwardEntry);
        }
        joinForward(node);
    }
    return true;
}

template <typename Visit>
void DnsCnameCache::eachOfName(uint32_t Name, Visit&& Each) const {
    // The comparison looks at the name alone and not at the entry flag, so records that are the
    // entry of only the other direction are visited too.
    ByFqdn.visit(
        forward(), [&](uint32_t Node) { return threeWay(Nodes[Node].Fqdn, Name); }, Each);
    ByCname.visit(
        reverse(), [&](uint32_t Node) { return threeWay(Nodes[Node].Cname, Name); },
        [&](uint32_t Node) {
            if (Nodes[Node].Fqdn != Name) {
                Each(Node);  // one that is its own CNAME was met by its FQDN already
            }
        });
}

// One listed name is enough, which is why syncKept asks this again for a record instead of
// assuming its rank from the name that changed.
bool DnsCnameCache::isKept(const Record& Entry) const {
    return Kept.contains(DnsNames::fullHashOf(Names.text(Entry.Fqdn))) ||
           Kept.contains(DnsNames::fullHashOf(Names.text(Entry.Cname)));
}

void DnsCnameCache::syncKept() {
    if (!Kept.isStale(AllowListNames)) {
        return;
    }
    for (const uint64_t fullHash : Kept.update(AllowListNames)) {
        std::vector<uint32_t> records;
        // Different names can share a folded hash, so each candidate's full hash is compared
        // before its records are collected.
        Names.visitHash(DnsNames::foldOf(fullHash), [&](uint32_t Name) {
            if (DnsNames::fullHashOf(Names.text(Name)) == fullHash) {
                eachOfName(Name, [&](uint32_t Node) { records.push_back(Node); });
            }
        });
        // A name without records held is ranked when one is made.
        for (const uint32_t node : records) {
            // A name that left the allow-lists does not lower the rank of a record whose other
            // name is still on them.
            reorder(node, isKept(Nodes[node]), Nodes[node].Expiry);
        }
    }
}

void DnsCnameCache::evict() {
    // Ranks must be current before the fronts are taken, or a record whose name has just joined an
    // allow-list could go too early. After the call in store this returns at once if nothing
    // changed.
    syncKept();
    // The oldest of rank 0 first, and records of allow-list names only when no other is left.
    const size_t evicted =
        DnsTree::evictFronts(ByAge, byAge(), Eviction::excessOf(Nodes.size(), MaxRecords),
                             [this](uint32_t Node) { discard(Node); });
    DropCounters::add("dns.cname-records-evicted", evicted);
}

// The result is 0 or 1, as a name has at most one entry per direction. Name is looked up as given,
// without the lower-casing that findCname does.
size_t DnsCnameCache::View::count(std::string_view Name) const {
    return (Reverse ? Cache.reverseOf(Cache.Names.find(Name))
                    : Cache.forwardOf(Cache.Names.find(Name))) == DnsTree::kNone
               ? 0
               : 1;
}

std::pair<std::string, time_t> DnsCnameCache::View::at(std::string_view Name) const {
    const uint32_t node =
        Reverse ? Cache.reverseOf(Cache.Names.find(Name)) : Cache.forwardOf(Cache.Names.find(Name));
    if (node == DnsTree::kNone) {
        throw std::out_of_range("DnsCnameCache: no entry for " + std::string(Name));
    }
    const Record& record = Cache.Nodes[node];
    return {std::string(Cache.Names.text(Reverse ? record.Fqdn : record.Cname)), record.Expiry};
}

std::map<std::string, std::pair<std::string, time_t>> DnsCnameCache::View::snapshot() const {
    std::map<std::string, std::pair<std::string, time_t>> entries;
    const auto add = [&](uint32_t Node) {
        const Record& record = Cache.Nodes[Node];
        // The tree also holds records that are the entry of only the other direction; skipping
        // them leaves one record per key.
        if (!(Reverse ? record.InReverse : record.InForward)) {
            return;
        }
        const uint32_t key = Reverse ? record.Cname : record.Fqdn;
        const uint32_t value = Reverse ? record.Fqdn : record.Cname;
        // The tree runs by name id and the map by text, so the hint at the end is only a guess;
        // the map puts the key in its right place either way.
        entries.emplace_hint(entries.end(), Cache.Names.text(key),
                             std::make_pair(std::string(Cache.Names.text(value)), record.Expiry));
    };
    if (Reverse) {
        Cache.ByCname.visitAll(Cache.reverse(), add);
    } else {
        Cache.ByFqdn.visitAll(Cache.forward(), add);
    }
    return entries;
}

std::string DnsCnameCache::getCname(const std::string& Fqdn, uint8_t Depth) const {
    // Depth is only a stop for callers that follow a chain themselves, as this method takes a
    // single step. At the limit the name comes back unchanged and nothing is thrown.
    if (Depth >= kMaxDepth) {
        return Fqdn;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Looking up CNAME for %s", Fqdn.c_str());
    }
    if (auto found = findCname(Fqdn)) {
        return std::move(found->first);
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: %s does not have a CNAME", Fqdn.c_str());
    }
    throw std::runtime_error("No CNAME found for " + Fqdn);
}

// The expiry is returned but not compared with the clock: a record past its time is still found
// until pruneCnames removes it.
std::optional<std::pair<std::string, time_t>> DnsCnameCache::findCname(
    const std::string& Fqdn) const {
    std::string scratch;
    const uint32_t node = forwardOf(Names.find(DnsText::lowerCased(Fqdn, scratch)));
    if (node == DnsTree::kNone) {
        return std::nullopt;
    }
    return std::pair{std::string(Names.text(Nodes[node].Cname)), Nodes[node].Expiry};
}

// Follows reverse entries by calling itself with Depth + 1. With a to b and b to c stored, c leads
// to b, then to a, and a is returned because nothing points to it. The depth limit also ends a
// loop, such as a name that is its own CNAME.
std::string DnsCnameCache::getFqdn(const std::string& Cname, uint8_t Depth) const {
    if (Depth >= kMaxDepth) {
        return Cname;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Resolving CNAME %s ", Cname.c_str());
    }
    std::string scratch;
    const std::string& cname = DnsText::lowerCased(Cname, scratch);
    const uint32_t node = reverseOf(Names.find(cname));
    if (node == DnsTree::kNone) {
        // On the first step this is the caller's own spelling, not the lower-case form used for
        // the search.
        return Cname;
    }
    const std::string fqdn(Names.text(Nodes[node].Fqdn));
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Found reverse CNAME from %s to %s", cname.c_str(),
               fqdn.c_str());
    }
    return getFqdn(fqdn, static_cast<uint8_t>(Depth + 1));
}

std::set<std::string> DnsCnameCache::pruneCnames(bool Force) {
    const time_t now = Clock::now();
    std::set<std::string> removed;
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: pruning cnames");
    }
    // Both entries of a record carry its one expiry: a record expires in both directions at once.
    std::vector<uint32_t> gone;
    ByFqdn.visitAll(forward(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        // A record expiring exactly now stays: with now at 20000, an expiry of 19999 goes and
        // 20000 does not.
        if (!record.InForward || (!Force && record.Expiry >= now)) {
            return;
        }
        const std::string fqdn(Names.text(record.Fqdn));
        if (Debug) {
            syslog(LOG_DEBUG, "Deleting CNAME for %s pointing to %s with TTL %lu", fqdn.c_str(),
                   std::string(Names.text(record.Cname)).c_str(),
                   static_cast<unsigned long>(record.Expiry));
        }
        removed.insert(fqdn);
        gone.push_back(Node);
    });
    ByCname.visitAll(reverse(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        if (!record.InReverse || (!Force && record.Expiry >= now)) {
            return;
        }
        const std::string cname(Names.text(record.Cname));
        if (Debug) {
            syslog(LOG_DEBUG, "Deleting reverse CNAME for %s pointing to %s with TTL %lu",
                   cname.c_str(), std::string(Names.text(record.Fqdn)).c_str(),
                   static_cast<unsigned long>(record.Expiry));
        }
        // A record that is the entry of both directions adds both of its names to the result, one
        // in each walk.
        removed.insert(cname);
        if (!record.InForward) {
            gone.push_back(Node);  // one in both directions is on the list already
        }
    });
    // Each node is on the list once, which matters because remove releases it and its names.
    for (const uint32_t node : gone) {
        remove(node);
    }
    return removed;
}

uint32_t DnsCnameCache::exportJson(json& Out) const {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: exporting cnames to json");
    }
    json& records = Out["CnameRecords"];
    records = json::object();
    ByFqdn.visitAll(forward(), [&](uint32_t Node) {
        const Record& record = Nodes[Node];
        // Records that are only a reverse entry are not written, so an import does not bring them
        // back. This also makes ForwardCount the number written.
        if (!record.InForward) {
            return;
        }
        json& entry = records[std::string(Names.text(record.Fqdn))];
        entry = json::object();
        entry[std::string(Names.text(record.Cname))] =
            static_cast<json::number_integer_t>(record.Expiry);
    });
    return static_cast<uint32_t>(ForwardCount);
}

uint32_t DnsCnameCache::importJson(const json& In, const StoredCname& Stored) {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: importing json with cnames");
    }
    const auto records = In.find("CnameRecords");
    if (records == In.end() || !records->is_object()) {
        return 1;
    }
    struct Read {
        std::string Fqdn;
        std::string Cname;
        time_t Expiry;
    };
    // Everything is read before anything is stored, because the latest-expiring records can be
    // picked only once all are known.
    std::vector<Read> read;
    // Stores what was read: all of it when it fits, else the latest-expiring, in the file's
    // order so that profiles pass along a chain of CNAMEs as they would without a cap.
    const auto storeRead = [&] {
        const size_t dropped =
            DnsText::keepLatestExpiring(read, MaxRecords, [&](const Read& record) {
                // The callback gets the expiry from the file, before store raises it to the
                // minimum lifetime.
                if (Stored) {
                    Stored(record.Fqdn, record.Cname, record.Expiry);
                }
                addorupdateCname(record.Fqdn, record.Cname, record.Expiry);
            });
        DropCounters::add("dns.cname-records-evicted", dropped);
    };
    uint32_t count = 0;
    for (const auto& [fqdn, cnames] : records->items()) {
        // An FQDN whose value is not an object is skipped without being counted, and the import
        // goes on.
        if (!cnames.is_object()) {
            continue;
        }
        for (const auto& [cname, value] : cnames.items()) {
            time_t expiry = 0;
            try {
                expiry = cnameExpiryFromJson(value);
            } catch (const json::type_error&) {
                storeRead();  // what was read before it stays
                throw;
            }
            read.push_back({fqdn, cname, expiry});
            // Counts what was read, including records that the cap drops afterwards.
            ++count;
        }
    }
    storeRead();
    return count;
}
