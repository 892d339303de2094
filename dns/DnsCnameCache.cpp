#include "dns/DnsCnameCache.h"

#include <syslog.h>

#include <optional>
#include <stdexcept>
#include <tuple>

#include "daemon/Clock.h"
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

void DnsCnameCache::addorupdateCname(const std::string& Fqdn, const std::string& Cname,
                                     time_t Expiration) {
    std::string fqdnScratch;
    std::string cnameScratch;
    store(DnsText::lowerCased(Fqdn, fqdnScratch), DnsText::lowerCased(Cname, cnameScratch),
          Expiration);
}

void DnsCnameCache::addorupdateCname(const std::string& Fqdn, const std::string& Cname,
                                     FqdnProfileMap& Map, time_t Expiration) {
    std::string fqdnScratch;
    std::string cnameScratch;
    const std::string& fqdn = DnsText::lowerCased(Fqdn, fqdnScratch);
    const std::string& cname = DnsText::lowerCased(Cname, cnameScratch);
    if (const auto entry = Map.find(fqdn); entry != Map.end()) {
        if (Debug) {
            syslog(LOG_DEBUG,
                   "DnsCnameCache: Found FqdnDeviceProfileMap entry for %s with CNAME %s",
                   Fqdn.c_str(), Cname.c_str());
        }
        // A name that is its own CNAME already has its profiles (and a set must not be
        // range-inserted into itself).
        if (cname != fqdn) {
            Map[cname].insert(entry->second.begin(), entry->second.end());
        }
    }
    store(fqdn, cname, Expiration);
}

namespace {

/// Sets Key's entry of Map to (Value, Expiration). A key already held is found through Index
/// and keeps its strings' storage; a new one is copied into Map and entered into Index.
template <typename Map, typename Index>
void setRecord(Map& Records, Index& Indexed, const std::string& Key, const std::string& Value,
               time_t Expiration) {
    if (Indexed.size() != Records.size()) {
        // An entry came or went past this class: index them anew rather than follow an
        // iterator to an entry that is gone.
        Indexed.clear();
        for (auto entry = Records.begin(); entry != Records.end(); ++entry) {
            Indexed.emplace(std::string_view(entry->first), entry);
        }
    }
    if (const auto found = Indexed.find(std::string_view(Key)); found != Indexed.end()) {
        found->second->second.first = Value;
        found->second->second.second = Expiration;
        return;
    }
    const auto entry = Records
                           .emplace(std::piecewise_construct, std::forward_as_tuple(Key),
                                    std::forward_as_tuple(Value, Expiration))
                           .first;
    Indexed.emplace(std::string_view(entry->first), entry);
}

}  // namespace

void DnsCnameCache::store(const std::string& Fqdn, const std::string& Cname, time_t Expiration) {
    const time_t earliest = Clock::now() + kMinimumLifetime;
    if (Expiration < earliest) {
        Expiration = earliest;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Setting %s to CNAME %s with TTL %lu", Fqdn.c_str(),
               Cname.c_str(), static_cast<unsigned long>(Expiration));
    }
    setRecord(ReverseCnames, ReverseIndex, Cname, Fqdn, Expiration);
    setRecord(Cnames, ForwardIndex, Fqdn, Cname, Expiration);
}

std::string DnsCnameCache::getCname(const std::string& Fqdn, uint8_t Depth) const {
    if (Depth >= kMaxDepth) {
        return Fqdn;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Looking up CNAME for %s", Fqdn.c_str());
    }
    std::string scratch;
    if (const auto entry = Cnames.find(DnsText::lowerCased(Fqdn, scratch)); entry != Cnames.end()) {
        return entry->second.first;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: %s does not have a CNAME", Fqdn.c_str());
    }
    throw std::runtime_error("No CNAME found for " + Fqdn);
}

std::string DnsCnameCache::getFqdn(const std::string& Cname, uint8_t Depth) const {
    if (Depth >= kMaxDepth) {
        return Cname;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Resolving CNAME %s ", Cname.c_str());
    }
    std::string scratch;
    const std::string& cname = DnsText::lowerCased(Cname, scratch);
    const auto entry = ReverseCnames.find(cname);
    if (entry == ReverseCnames.end()) {
        return Cname;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: Found reverse CNAME from %s to %s", cname.c_str(),
               entry->second.first.c_str());
    }
    return getFqdn(entry->second.first, static_cast<uint8_t>(Depth + 1));
}

std::set<std::string> DnsCnameCache::pruneCnames(bool Force) {
    const time_t now = Clock::now();
    std::set<std::string> removed;
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: pruning cnames");
    }
    for (auto entry = Cnames.begin(); entry != Cnames.end();) {
        if (!Force && entry->second.second >= now) {
            ++entry;
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Deleting CNAME for %s pointing to %s with TTL %lu",
                   entry->first.c_str(), entry->second.first.c_str(),
                   static_cast<unsigned long>(entry->second.second));
        }
        removed.insert(entry->first);
        ForwardIndex.erase(std::string_view(entry->first));
        entry = Cnames.erase(entry);
    }
    for (auto entry = ReverseCnames.begin(); entry != ReverseCnames.end();) {
        if (!Force && entry->second.second >= now) {
            ++entry;
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "Deleting reverse CNAME for %s pointing to %s with TTL %lu",
                   entry->first.c_str(), entry->second.first.c_str(),
                   static_cast<unsigned long>(entry->second.second));
        }
        removed.insert(entry->first);
        ReverseIndex.erase(std::string_view(entry->first));
        entry = ReverseCnames.erase(entry);
    }
    return removed;
}

uint32_t DnsCnameCache::exportJson(json& Out) const {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: exporting cnames to json");
    }
    json& records = Out["CnameRecords"];
    records = json::object();
    for (const auto& [fqdn, record] : Cnames) {
        json& entry = records[fqdn];
        entry = json::object();
        entry[record.first] = static_cast<json::number_integer_t>(record.second);
    }
    return static_cast<uint32_t>(Cnames.size());
}

uint32_t DnsCnameCache::importJson(const json& In, FqdnProfileMap& Map) {
    if (Debug) {
        syslog(LOG_DEBUG, "DnsCnameCache: importing json with cnames");
    }
    const auto records = In.find("CnameRecords");
    if (records == In.end() || !records->is_object()) {
        return 1;
    }
    uint32_t count = 0;
    for (const auto& [fqdn, cnames] : records->items()) {
        if (!cnames.is_object()) {
            continue;
        }
        for (const auto& [cname, value] : cnames.items()) {
            // Throws for an expiry that is not a number; what was read before it stays.
            const time_t expiry = cnameExpiryFromJson(value);
            if (Map.find(fqdn) != Map.end()) {
                addorupdateCname(fqdn, cname, Map, expiry);
            } else {
                addorupdateCname(fqdn, cname, expiry);
            }
            ++count;
        }
    }
    return count;
}
