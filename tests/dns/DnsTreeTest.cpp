#include "dns/DnsTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace {

/// Nodes ordered by a key of their own, as the caches order their records.
struct Node {
    uint32_t Key = 0;
    DnsTree::Links Tree;
};

struct Order {
    std::vector<Node>& Nodes;
    DnsTree::Links& links(uint32_t Index) const { return Nodes[Index].Tree; }
    bool less(uint32_t A, uint32_t B) const { return Nodes[A].Key < Nodes[B].Key; }
};

/// The neighbours of Key in Keys, as node indices (kNone at either end).
DnsTree::Neighbours expectedAround(const std::set<uint32_t>& Keys, uint32_t Key) {
    DnsTree::Neighbours around;
    const auto at = Keys.find(Key);
    if (at != Keys.begin()) {
        around.Before = *std::prev(at);
    }
    if (std::next(at) != Keys.end()) {
        around.After = *std::next(at);
    }
    return around;
}

TEST(DnsTree, InsertAndEraseTellTheNeighboursInOrder) {
    // Keys are the node indices shuffled, so the tree's shape owes nothing to their order;
    // every node is inserted, then erased in another order, with the tree checked each step.
    constexpr uint32_t kCount = 2000;
    std::vector<Node> nodes(kCount);
    std::vector<uint32_t> keys(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        keys[i] = i;
    }
    std::mt19937 random(7);
    std::shuffle(keys.begin(), keys.end(), random);
    std::vector<uint32_t> byKey(kCount);  // key to node
    for (uint32_t i = 0; i < kCount; ++i) {
        nodes[i].Key = keys[i];
        byKey[keys[i]] = i;
    }
    const auto nodeOf = [&](uint32_t Key) {
        return Key == DnsTree::kNone ? DnsTree::kNone : byKey[Key];
    };
    const Order order{nodes};
    DnsTree::Treap tree;
    std::set<uint32_t> held;
    for (uint32_t i = 0; i < kCount; ++i) {
        held.insert(nodes[i].Key);
        const DnsTree::Neighbours expected = expectedAround(held, nodes[i].Key);
        const DnsTree::Neighbours around = tree.insertBeside(order, i);
        ASSERT_EQ(around.Before, nodeOf(expected.Before)) << "insert of key " << nodes[i].Key;
        ASSERT_EQ(around.After, nodeOf(expected.After)) << "insert of key " << nodes[i].Key;
    }
    std::vector<uint32_t> erased;
    tree.visitAll(order, [&](uint32_t Index) { erased.push_back(nodes[Index].Key); });
    ASSERT_EQ(erased, std::vector<uint32_t>(held.begin(), held.end()));

    std::vector<uint32_t> eraseOrder(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        eraseOrder[i] = i;
    }
    std::shuffle(eraseOrder.begin(), eraseOrder.end(), random);
    for (const uint32_t index : eraseOrder) {
        const DnsTree::Neighbours expected = expectedAround(held, nodes[index].Key);
        const DnsTree::Neighbours around = tree.eraseBeside(order, index);
        ASSERT_EQ(around.Before, nodeOf(expected.Before)) << "erase of key " << nodes[index].Key;
        ASSERT_EQ(around.After, nodeOf(expected.After)) << "erase of key " << nodes[index].Key;
        held.erase(nodes[index].Key);
        size_t left = 0;
        tree.visitAll(order, [&](uint32_t) { ++left; });
        ASSERT_EQ(left, held.size());
    }
    EXPECT_EQ(tree.Root, DnsTree::kNone);
}

}  // namespace
