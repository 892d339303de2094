#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dns/DnsTree.h"

/// The names one DNS cache holds, each stored once however many records use it, addressed by
/// a 32-bit id: the records refer to the id, and the caches' trees order records by it, so
/// that walking down them compares integers only. A name counts its uses (the records that
/// refer to it) and goes with its last use. A name is found by its text through a hash index:
/// one keyed hash of the text and, but for a collision, one comparison of texts.
class DnsNames {
public:
    /// The keyed 64-bit hash of Text, drawn with a key of the process: two names of the same
    /// full hash are as good as never seen (one pair in 2^64), and from outside they cannot be
    /// made.
    static uint64_t fullHashOf(std::string_view Text);
    /// The 32-bit hash by which the names are indexed, of a text whose fullHashOf is Full.
    static uint32_t foldOf(uint64_t Full) { return static_cast<uint32_t>(Full ^ Full >> 32); }
    static uint32_t hashOf(std::string_view Text) { return foldOf(fullHashOf(Text)); }

    /// The id of Text, stored now if it is not held yet, with one more use; DnsTree::kNone
    /// when the text is too long to be held (more than 2^32 - 1 octets).
    uint32_t acquire(std::string_view Text) { return acquire(Text, hashOf(Text)); }
    /// The same for a Text whose hashOf is Hash.
    uint32_t acquire(std::string_view Text, uint32_t Hash);
    /// The same for a Text that is not held (a find for it has just missed), without looking
    /// for it again.
    uint32_t add(std::string_view Text, uint32_t Hash);
    /// One more use of the name held with id Id.
    void reuse(uint32_t Id) { ++Entries[Id].Uses; }
    /// One use of the name less; the name goes with its last use.
    void release(uint32_t Id);
    /// The id of Text; DnsTree::kNone when it is not held.
    uint32_t find(std::string_view Text) const { return find(Text, hashOf(Text)); }
    /// The same for a Text whose hashOf is Hash.
    uint32_t find(std::string_view Text, uint32_t Hash) const;
    std::string_view text(uint32_t Id) const { return Entries[Id].text(); }
    /// How many uses the name held with id Id has.
    uint32_t uses(uint32_t Id) const { return Entries[Id].Uses; }
    /// How many names are held.
    size_t size() const { return Entries.size(); }
    bool empty() const { return Entries.size() == 0; }

    /// Calls Each(id) for every name, in no particular order. Each must not add or release
    /// names.
    template <typename Visit>
    void visitAll(Visit&& Each) const {
        for (const uint32_t head : Buckets) {
            for (uint32_t id = head; id != DnsTree::kNone; id = Entries[id].Next) {
                Each(id);
            }
        }
    }
    /// Calls Each(id) for every name whose hashOf is Hash. Each must not add or release names.
    template <typename Visit>
    void visitHash(uint32_t Hash, Visit&& Each) const {
        if (Buckets.empty()) {
            return;
        }
        for (uint32_t id = Buckets[bucketOf(Hash)]; id != DnsTree::kNone; id = Entries[id].Next) {
            if (Entries[id].Hash == Hash) {
                Each(id);
            }
        }
    }
    /// Calls Each(id) for every name, in the order of their texts. O(n log n): for what is
    /// written or logged in name order, never for a look-up.
    template <typename Visit>
    void visitInOrder(Visit&& Each) const {
        std::vector<uint32_t> ids;
        ids.reserve(size());
        visitAll([&](uint32_t Id) { ids.push_back(Id); });
        std::sort(ids.begin(), ids.end(),
                  [this](uint32_t A, uint32_t B) { return text(A) < text(B); });
        for (const uint32_t id : ids) {
            Each(id);
        }
    }

private:
    struct Name {
        std::unique_ptr<char[]> Text;  // exactly Length octets, no terminating zero
        uint32_t Length = 0;
        uint32_t Uses = 0;
        uint32_t Hash = 0;
        uint32_t Next = DnsTree::kNone;  // the next name of the same bucket
        std::string_view text() const { return {Text.get(), Length}; }
    };

    uint32_t bucketOf(uint32_t Hash) const {
        return Hash & static_cast<uint32_t>(Buckets.size() - 1);
    }
    /// Doubles the buckets (at least 16) and files every name again.
    void grow();

    DnsTree::Arena<Name> Entries;
    std::vector<uint32_t> Buckets;  // a power of two of them, or none; each the first id or kNone
};
