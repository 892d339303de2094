#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/DropCounters.h"

/// The choice of what a full table gives up. Every table that outside input can grow has a
/// cap; a new entry beyond it first evicts a batch of the oldest entries of the lowest rank,
/// so that what the daemon needs most (a higher Rank) goes only when nothing else is left.
namespace Eviction {

/// One entry that may go: Rank how much it is needed (lower goes first), Age when it was last
/// renewed (smaller is older), Where whatever finds it again in its table.
template <typename Entry>
struct Candidate {
    int Rank = 0;
    time_t Age = 0;
    Entry Where;
};

/// How many entries a full table of Cap entries evicts at once: a sixteenth, at least one, so
/// that a flood costs one walk of the table per Cap/16 new entries rather than one per entry.
inline size_t batchOf(size_t Cap) {
    return std::max<size_t>(1, Cap / 16);
}

/// Whether a table of Size entries with cap Cap (0: none) must evict before one more entry.
inline bool isFull(size_t Size, size_t Cap) {
    return Cap != 0 && Size >= Cap;
}

/// Puts the Count candidates to evict first: the lowest rank first, the oldest first within a
/// rank. Returns how many that is: Count, or all when there are fewer.
template <typename Entry>
size_t pickOldest(std::vector<Candidate<Entry>>& Candidates, size_t Count) {
    Count = std::min(Count, Candidates.size());
    const auto older = [](const Candidate<Entry>& a, const Candidate<Entry>& b) {
        return std::tie(a.Rank, a.Age) < std::tie(b.Rank, b.Age);
    };
    if (Count < Candidates.size()) {
        std::nth_element(Candidates.begin(), Candidates.begin() + static_cast<long>(Count),
                         Candidates.end(), older);
    }
    return Count;
}

/// Evicts the Count candidates to go first (pickOldest): Erase(Where) takes each out. Adds how
/// many went to the counter Counter and returns it.
template <typename Entry, typename Erase>
size_t evictOldest(std::vector<Candidate<Entry>>& Candidates, size_t Count, Erase erase,
                   std::string_view Counter) {
    Count = pickOldest(Candidates, Count);
    for (size_t i = 0; i < Count; ++i) {
        erase(Candidates[i].Where);
    }
    DropCounters::add(Counter, Count);
    return Count;
}

/// How many of a table's Size entries go so that it is a batch below its cap Cap again, also
/// when Cap was lowered meanwhile.
inline size_t excessOf(size_t Size, size_t Cap) {
    const size_t room = Cap - std::min(Cap, batchOf(Cap));
    return Size - std::min(Size, room);
}

/// For tables that are not flat maps: the age at or under which the Count oldest of Ages lie
/// (Ages is reordered), so that a walk of the table can evict up to Count entries no younger.
/// Count shrinks to the number of ages; nothing when that is 0.
inline std::optional<time_t> cutOffOf(std::vector<time_t>& Ages, size_t& Count) {
    Count = std::min(Count, Ages.size());
    if (Count == 0) {
        return std::nullopt;
    }
    std::nth_element(Ages.begin(), Ages.begin() + static_cast<long>(Count - 1), Ages.end());
    return Ages[Count - 1];
}

/// Evicts a batch of a full map of cap Cap: RankAge(entry) gives the entry's {rank, age} and
/// Erase(iterator) takes it out (with whatever else must go with it). Adds how many went to the
/// counter Counter and returns it.
template <typename Map, typename RankAge, typename Erase>
size_t evictBatch(Map& Table, size_t Cap, RankAge rankAge, Erase erase, std::string_view Counter) {
    std::vector<Candidate<typename Map::iterator>> candidates;
    candidates.reserve(Table.size());
    for (auto entry = Table.begin(); entry != Table.end(); ++entry) {
        const auto [rank, age] = rankAge(*entry);
        candidates.push_back({rank, age, entry});
    }
    return evictOldest(candidates, batchOf(Cap), erase, Counter);
}

}  // namespace Eviction
