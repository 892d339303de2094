#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/DropCounters.h"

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

/// The order in which a capped table gives up its entries, kept beside the table as the entries
/// come, are renewed or change rank, so that a full table takes its next victim from the front
/// in O(log n) instead of walking itself. The table keeps each entry's Handle to move or drop it.
/// Ties of rank and age go in the order they were placed.
template <typename Entry>
class Queue {
    struct Slot {
        int Rank;
        time_t Age;
        uint64_t Placed;
        Entry Where;
        bool operator<(const Slot& Other) const {
            return std::tie(Rank, Age, Placed) < std::tie(Other.Rank, Other.Age, Other.Placed);
        }
    };

public:
    using Handle = typename std::multiset<Slot>::const_iterator;

    /// Puts a new entry in its place.
    Handle add(int Rank, time_t Age, Entry Where) {
        return Slots.insert(Slot{Rank, Age, Placed++, std::move(Where)});
    }
    /// Moves an entry to the place of its new rank and age.
    Handle move(Handle Held, int Rank, time_t Age) {
        if (Held->Rank == Rank && Held->Age == Age) {
            return Held;
        }
        Entry where = Held->Where;
        Slots.erase(Held);
        return add(Rank, Age, std::move(where));
    }
    void remove(Handle Held) { Slots.erase(Held); }
    void clear() { Slots.clear(); }

    bool empty() const { return Slots.empty(); }
    size_t size() const { return Slots.size(); }
    /// The entry that goes next.
    const Entry& front() const { return Slots.begin()->Where; }
    int frontRank() const { return Slots.begin()->Rank; }
    time_t frontAge() const { return Slots.begin()->Age; }

    /// Evicts up to Count entries from the front: Erase(Where) takes each out of its table and
    /// must remove its Handle from this queue. Adds how many went to Counter and returns it.
    template <typename Erase>
    size_t evict(size_t Count, Erase erase, std::string_view Counter) {
        size_t evicted = 0;
        for (; evicted < Count && !Slots.empty(); ++evicted) {
            const size_t before = Slots.size();
            erase(front());
            if (Slots.size() == before) {
                Slots.erase(Slots.begin());  // an Erase that forgot its handle must not loop
            }
        }
        DropCounters::add(Counter, evicted);
        return evicted;
    }

private:
    std::multiset<Slot> Slots;
    uint64_t Placed = 0;
};

}  // namespace Eviction
