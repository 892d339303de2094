#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dns/DnsNames.h"
#include "dns/KeptNames.h"

/// A DNS cache's copy of the names its KeptNames source holds, as last read: a new record is
/// ranked by one look-up here, and the copy is read again only when the source's version has
/// moved (or the cache was given another source).
class KeptNameSet {
public:
    /// Whether Text (lower case), whose DnsNames::hashOf is Hash, is a kept name.
    bool contains(std::string_view Text, uint32_t Hash) const {
        return !Names.empty() && Names.find(Text, Hash) != DnsTree::kNone;
    }
    bool contains(std::string_view Text) const {
        return !Names.empty() && Names.find(Text) != DnsTree::kNone;
    }
    /// Whether Source differs from what the copy was read from.
    bool isStale(const KeptNames* Source) const {
        return Source != From || (Source != nullptr && Source->keptNamesVersion() != Version);
    }
    /// Reads Source (null: no names) again and returns the names that came or went since the
    /// last read, in no particular order.
    std::vector<std::string> update(const KeptNames* Source);

private:
    DnsNames Names;  // each held with one use between updates
    const KeptNames* From = nullptr;
    uint64_t Version = 0;
};
