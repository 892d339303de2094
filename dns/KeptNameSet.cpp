/*
 * Rebuilds the sorted hash copy of a source's names and returns how it differs from the previous
 * copy.
 */
#include "dns/KeptNameSet.h"

#include <iterator>

#include "dns/DnsNames.h"

std::vector<uint64_t> KeptNameSet::update(const KeptNames* Source) {
    From = Source;
    Version = Source == nullptr ? 0 : Source->keptNamesVersion();
    std::vector<uint64_t> now;
    if (Source != nullptr) {
        Source->visitKeptNames(
            [&](std::string_view Text) { now.push_back(DnsNames::fullHashOf(Text)); });
    }
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    std::vector<uint64_t> changed;
    // Needs both ranges sorted and Hashes still holding the previous read: {1, 3} against {3, 5}
    // gives {1, 5}.
    std::set_symmetric_difference(Hashes.begin(), Hashes.end(), now.begin(), now.end(),
                                  std::back_inserter(changed));
    Hashes = std::move(now);
    return changed;
}
