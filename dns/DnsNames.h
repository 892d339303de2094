#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dns/DnsTree.h"
#include "dns/KeptNames.h"

/// The names one DNS cache holds, each stored once however many records use it, addressed by
/// a 32-bit id: the records refer to the id, and the caches' trees order records by it, so
/// that walking down them compares integers only. A name counts its uses (the records that
/// refer to it) and goes with its last use. Lookup by text takes O(log n).
class DnsNames {
public:
    /// The id of Text, stored now if it is not held yet, with one more use.
    uint32_t acquire(std::string_view Text);
    /// One more use of the name held with id Id.
    void reuse(uint32_t Id) { ++Entries[Id].Uses; }
    /// One use of the name less; the name goes with its last use.
    void release(uint32_t Id);
    /// The id of Text; DnsTree::kNone when it is not held.
    uint32_t find(std::string_view Text) const;
    std::string_view text(uint32_t Id) const { return Entries[Id].text(); }
    /// How many names are held.
    size_t size() const { return Entries.size(); }
    /// The ids of the names of Kept (null: none) that are held, sorted: the few names a full
    /// cache keeps longest, each record's rank then a binary search.
    std::vector<uint32_t> sortedIdsOf(const KeptNames* Kept) const {
        std::vector<uint32_t> ids;
        if (Kept != nullptr) {
            Kept->visitKeptNames([&](std::string_view Text) {
                if (const uint32_t id = find(Text); id != DnsTree::kNone) {
                    ids.push_back(id);
                }
            });
            std::sort(ids.begin(), ids.end());
        }
        return ids;
    }
    /// Calls Each(id) for every name, in the order of their texts.
    template <typename Visit>
    void visitInOrder(Visit&& Each) const {
        ByText.visitAll(Access<const DnsTree::Arena<Name>>{Entries}, Each);
    }

private:
    struct Name {
        std::unique_ptr<char[]> Text;  // exactly Length octets, no terminating zero
        uint32_t Length = 0;
        uint32_t Uses = 0;
        DnsTree::Links ByText;
        std::string_view text() const { return {Text.get(), Length}; }
    };
    /// The names' order by text, for the tree; Arena is const for lookups.
    template <typename Arena>
    struct Access {
        Arena& Entries;
        auto& links(uint32_t Id) const { return Entries[Id].ByText; }
        bool less(uint32_t A, uint32_t B) const { return Entries[A].text() < Entries[B].text(); }
    };

    DnsTree::Arena<Name> Entries;
    DnsTree::Treap ByText;
};
