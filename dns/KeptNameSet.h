#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dns/KeptNames.h"

/// A DNS cache's copy of the names its KeptNames source holds, as last read, each by its
/// DnsNames::fullHashOf: a new record is ranked by one binary search of a few hundred numbers,
/// and the copy is read again only when the source's version has moved (or the cache was given
/// another source). Eight octets a name, where a copy of the texts would cost their length and
/// a table entry.
class KeptNameSet {
public:
    /// Whether the name whose DnsNames::fullHashOf is Full is a kept name.
    bool contains(uint64_t Full) const {
        return !Hashes.empty() && std::binary_search(Hashes.begin(), Hashes.end(), Full);
    }
    /// Whether Source differs from what the copy was read from.
    bool isStale(const KeptNames* Source) const {
        return Source != From || (Source != nullptr && Source->keptNamesVersion() != Version);
    }
    /// Reads Source (null: no names) again and returns the full hashes of the names that came
    /// or went since the last read.
    std::vector<uint64_t> update(const KeptNames* Source);

private:
    std::vector<uint64_t> Hashes;  // sorted, each once
    const KeptNames* From = nullptr;
    uint64_t Version = 0;
};
