#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profiles/DeviceProfile.h"

using json = nlohmann::json;

/// The snooped CNAME answers: which FQDN is an alias of which canonical name, and back. A
/// CNAME for an FQDN that a profile allows makes the canonical name allowed by the same
/// profiles. Every record is kept at least 14400 seconds; all times are absolute seconds.
class DnsCnameCache {
public:
    static constexpr time_t kMinimumLifetime = 14400;
    /// How many steps getCname and getFqdn follow at most.
    static constexpr uint8_t kMaxDepth = 6;

    // Read these freely; add and remove records through the functions below only. A hashed
    // index refers to their entries: an entry added or removed directly is noticed while
    // the count differs from the index's, but an erase and an insert together are not.
    std::map<std::string, std::pair<std::string, time_t>> Cnames;  ///< FQDN to (CNAME, expiry)
    std::map<std::string, std::pair<std::string, time_t>> ReverseCnames;  ///< CNAME to FQDN
    bool Debug = false;

    DnsCnameCache() = default;
    ~DnsCnameCache();
    DnsCnameCache(const DnsCnameCache&) = delete;
    DnsCnameCache& operator=(const DnsCnameCache&) = delete;

    /// Stores a record (both names lower-cased) with expiry Expiration, or now + 14400 if later.
    void addorupdateCname(const std::string& Fqdn, const std::string& Cname, time_t Expiration);
    /// Passes the FQDN's profiles on to the CNAME in Map, then stores the record.
    void addorupdateCname(const std::string& Fqdn, const std::string& Cname, FqdnProfileMap& Map,
                          time_t Expiration);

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
    /// A non-numeric expiry throws and ends the import there.
    uint32_t importJson(const json& In, FqdnProfileMap& Map);

private:
    /// Stores the record of the lower-case names with expiry Expiration, or now + 14400 if
    /// later.
    void store(const std::string& Fqdn, const std::string& Cname, time_t Expiration);

    using CnameMap = std::map<std::string, std::pair<std::string, time_t>>;
    /// The entries of Cnames and ReverseCnames by name, hashed, so that a record already held
    /// is refreshed without a walk down the tree of names. The keys view the maps' own keys,
    /// which stay in place as long as their entry exists: every entry leaves both at once.
    using CnameIndex = std::unordered_map<std::string_view, CnameMap::iterator>;
    CnameIndex ForwardIndex;
    CnameIndex ReverseIndex;
};
