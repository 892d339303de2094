#include "base/Eviction.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// A table that keeps its eviction order beside it, as the capped tables do.
struct QueuedTable {
    std::map<std::string, Eviction::Queue<std::string>::Handle> Entries;
    Eviction::Queue<std::string> Order;

    void place(const std::string& Key, int Rank, time_t Age) {
        const auto known = Entries.find(Key);
        if (known == Entries.end()) {
            Entries.emplace(Key, Order.add(Rank, Age, Key));
        } else {
            known->second = Order.move(known->second, Rank, Age);
        }
    }
    size_t evict(size_t Count) {
        return Order.evict(
            Count,
            [this](const std::string& Key) {
                const auto entry = Entries.find(Key);
                Order.remove(entry->second);
                Entries.erase(entry);
            },
            "test.evicted");
    }
};

TEST(EvictionQueueTest, GivesUpTheLowestRankFirstAndTheOldestWithinARank) {
    DropCounters::reset();
    QueuedTable table;
    table.place("kept-old", 1, 10);
    table.place("young", 0, 30);
    table.place("old", 0, 20);
    table.place("tie-first", 0, 25);
    table.place("tie-second", 0, 25);
    table.place("renewed", 0, 5);
    table.place("renewed", 0, 40);  // renewing moves it to the back of its rank
    table.place("promoted", 0, 1);
    table.place("promoted", 1, 1);  // so does a new rank

    EXPECT_EQ(table.evict(4), 4u);
    EXPECT_EQ(DropCounters::get("test.evicted"), 4u);
    std::vector<std::string> left;
    for (const auto& [key, handle] : table.Entries) {
        left.push_back(key);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"kept-old", "promoted", "renewed"}));
    EXPECT_EQ(table.Order.front(), "renewed");

    // More than there is: all go, and the count says how many did.
    EXPECT_EQ(table.evict(10), 3u);
    EXPECT_TRUE(table.Order.empty());
    EXPECT_TRUE(table.Entries.empty());
    DropCounters::reset();
}
