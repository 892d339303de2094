#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

/// The storage of the DNS caches: nodes in one arena, addressed by 32-bit index, and ordered
/// trees over them whose links live in the nodes themselves. A record then costs its own
/// fields and two 32-bit links per order it is kept in, instead of a heap node with three
/// pointers and the allocator's header per order.
namespace DnsTree {

constexpr uint32_t kNone = UINT32_MAX;

/// Drawn once at start for the trees' priorities (see Treap).
inline const uint32_t kPrioritySeed = std::random_device{}();

/// The two children of a node in one tree.
struct Links {
    uint32_t Left = kNone;
    uint32_t Right = kNone;
};

/// Nodes of type Node addressed by index, in blocks of a fixed size: an index is a block and
/// a place in it, found with a shift and a mask. Freed slots are reused before the arena grows;
/// growing adds a block and moves nothing, so the arena carries at most one block of spare
/// room, where a vector would carry up to its size again.
template <typename Node>
class Arena {
public:
    /// A fresh node's index.
    uint32_t allocate() {
        ++Live;
        if (!Free.empty()) {
            const uint32_t index = Free.back();
            Free.pop_back();
            (*this)[index] = Node{};
            return index;
        }
        if (Used == Blocks.size() * kBlock) {
            Blocks.push_back(std::make_unique<Node[]>(kBlock));
        }
        return Used++;
    }
    /// Gives the node back; its index may be handed out again.
    void release(uint32_t Index) {
        --Live;
        (*this)[Index] = Node{};  // lets go of whatever the node owns
        Free.push_back(Index);
    }
    Node& operator[](uint32_t Index) { return Blocks[Index >> kShift][Index & (kBlock - 1)]; }
    const Node& operator[](uint32_t Index) const {
        return Blocks[Index >> kShift][Index & (kBlock - 1)];
    }
    /// The nodes in use.
    size_t size() const { return Live; }

private:
    static constexpr unsigned kShift = 8;
    static constexpr uint32_t kBlock = 1u << kShift;

    std::vector<std::unique_ptr<Node[]>> Blocks;
    std::vector<uint32_t> Free;
    uint32_t Used = 0;  // slots handed out at least once
    size_t Live = 0;
};

/// The nodes next to one in a tree's order; kNone where it has none.
struct Neighbours {
    uint32_t Before = kNone;
    uint32_t After = kNone;
};

/// A treap over arena nodes: a binary search tree whose shape is that of a heap on a priority
/// hashed from each node's index with a secret seed. The priorities do not depend on the keys,
/// so no order of keys (a flood of names in sorted order, say) can make the tree deep: insert,
/// erase and find take O(log n) expected steps. The tree holds only its root; every call gets an
/// Access to the nodes with `links(uint32_t)` (this tree's links in a node, writable for insert and
/// erase) and `less(uint32_t, uint32_t)` (the order of two nodes). Keys are unique in a tree.
class Treap {
public:
    uint32_t Root = kNone;

    /// Adds Node, whose key the tree does not hold yet.
    template <typename Access>
    void insert(const Access& Nodes, uint32_t Node) {
        Nodes.links(Node) = Links{};
        Root = insertUnder(Nodes, Root, Node);
    }

    /// The same, and tells the nodes next to Node once it is in: what the walk down and the
    /// split pass anyway, so a table that asks whether a key's neighbour shares part of it needs
    /// no second walk.
    template <typename Access>
    Neighbours insertBeside(const Access& Nodes, uint32_t Node) {
        Nodes.links(Node) = Links{};
        Neighbours around;
        const uint32_t rank = priority(Node);
        uint32_t* link = &Root;
        while (*link != kNone && priority(*link) >= rank) {
            if (Nodes.less(Node, *link)) {
                around.After = *link;
                link = &Nodes.links(*link).Left;
            } else {
                around.Before = *link;
                link = &Nodes.links(*link).Right;
            }
        }
        // Below the ancestors, the last node split off to each side is the nearest one.
        split(Nodes, *link, Node, Nodes.links(Node).Left, Nodes.links(Node).Right, around);
        *link = Node;
        return around;
    }

    /// Adds Node, whose key lies after every key the tree holds: down the right edge to where
    /// its priority belongs, and everything below there becomes its left subtree. No key is
    /// compared; O(log n) expected.
    template <typename Access>
    void insertLast(const Access& Nodes, uint32_t Node) {
        Nodes.links(Node) = Links{};
        const uint32_t rank = priority(Node);
        uint32_t* link = &Root;
        while (*link != kNone && priority(*link) >= rank) {
            link = &Nodes.links(*link).Right;
        }
        Nodes.links(Node).Left = *link;
        *link = Node;
    }

    /// Adds Node, whose key the tree does not hold yet, by insertLast when its key lies after
    /// every other (as the keys of a table that grows in time order mostly do).
    template <typename Access>
    void insertNearLast(const Access& Nodes, uint32_t Node) {
        const uint32_t lastNode = last(Nodes);
        if (lastNode == kNone || Nodes.less(lastNode, Node)) {
            insertLast(Nodes, Node);
        } else {
            insert(Nodes, Node);
        }
    }

    /// Removes the first node in order and returns it; kNone when the tree is empty. No key is
    /// compared: the first node has no left subtree, and its right one takes its place.
    template <typename Access>
    uint32_t eraseFirst(const Access& Nodes) {
        if (Root == kNone) {
            return kNone;
        }
        uint32_t* link = &Root;
        while (Nodes.links(*link).Left != kNone) {
            link = &Nodes.links(*link).Left;
        }
        const uint32_t node = *link;
        *link = Nodes.links(node).Right;
        Nodes.links(node) = Links{};
        return node;
    }

    /// Removes Node, which the tree holds.
    template <typename Access>
    void erase(const Access& Nodes, uint32_t Node) {
        Root = eraseUnder(Nodes, Root, Node);
    }

    /// Removes Node, which the tree holds, and tells the nodes that were next to it: the
    /// nearest ancestors on the walk down, or the ends of its subtrees, which the merge that
    /// takes its place walks anyway.
    template <typename Access>
    Neighbours eraseBeside(const Access& Nodes, uint32_t Node) {
        Neighbours around;
        uint32_t* link = &Root;
        while (*link != kNone && *link != Node) {
            if (Nodes.less(Node, *link)) {
                around.After = *link;
                link = &Nodes.links(*link).Left;
            } else {
                around.Before = *link;
                link = &Nodes.links(*link).Right;
            }
        }
        if (*link == kNone) {
            return {};  // not held: nothing to do
        }
        const Links links = Nodes.links(Node);
        if (links.Left != kNone) {
            around.Before = links.Left;
            while (Nodes.links(around.Before).Right != kNone) {
                around.Before = Nodes.links(around.Before).Right;
            }
        }
        if (links.Right != kNone) {
            around.After = links.Right;
            while (Nodes.links(around.After).Left != kNone) {
                around.After = Nodes.links(around.After).Left;
            }
        }
        Nodes.links(Node) = Links{};
        *link = merge(Nodes, links.Left, links.Right);
        return around;
    }

    /// The node for which Order gives 0; kNone when there is none. Order(node) is < 0 when
    /// the node lies before the key sought, > 0 when after.
    template <typename Access, typename Compare>
    uint32_t find(const Access& Nodes, Compare&& Order) const {
        uint32_t node = Root;
        while (node != kNone) {
            const int order = Order(node);
            if (order == 0) {
                return node;
            }
            node = order < 0 ? Nodes.links(node).Right : Nodes.links(node).Left;
        }
        return kNone;
    }

    /// The first node in order; kNone when the tree is empty. O(log n) expected.
    template <typename Access>
    uint32_t first(const Access& Nodes) const {
        uint32_t node = Root;
        while (node != kNone && Nodes.links(node).Left != kNone) {
            node = Nodes.links(node).Left;
        }
        return node;
    }

    /// The last node in order; kNone when the tree is empty. O(log n) expected.
    template <typename Access>
    uint32_t last(const Access& Nodes) const {
        uint32_t node = Root;
        while (node != kNone && Nodes.links(node).Right != kNone) {
            node = Nodes.links(node).Right;
        }
        return node;
    }

    /// Calls Each(node) in order for every node for which Place gives 0, where Place(node) is
    /// < 0 for a node before the range and > 0 for one after it. O(log n + the nodes visited).
    /// Each must not change the tree.
    template <typename Access, typename Where, typename Visit>
    void visit(const Access& Nodes, Where&& Place, Visit&& Each) const {
        visitUnder(Nodes, Root, Place, Each);
    }

    /// Calls Each(node) for every node, in order.
    template <typename Access, typename Visit>
    void visitAll(const Access& Nodes, Visit&& Each) const {
        const auto everywhere = [](uint32_t) { return 0; };
        visitUnder(Nodes, Root, everywhere, Each);
    }

private:
    static uint32_t priority(uint32_t Node) {
        // The finaliser of MurmurHash3 (every bit of the index moves every bit of the result)
        // over the index mixed with a seed drawn at start: names and addresses come from
        // outside, and whoever could tell the priorities could pick keys that line up with
        // them and make the tree as deep as it is large.
        uint32_t hash = Node ^ kPrioritySeed;
        hash ^= hash >> 16;
        hash *= 0x85ebca6bu;
        hash ^= hash >> 13;
        hash *= 0xc2b2ae35u;
        hash ^= hash >> 16;
        return hash;
    }

    /// Splits the tree under Top into the nodes before Node (Left) and after it (Right).
    /// Iterative, as are merge, insert and erase: each writes only the links that change.
    template <typename Access>
    static void split(const Access& Nodes, uint32_t Top, uint32_t Node, uint32_t& Left,
                      uint32_t& Right) {
        Neighbours unused;
        split(Nodes, Top, Node, Left, Right, unused);
    }

    /// The same, and sets Around's sides to the last node put on each (the nearest to Node
    /// of that side), where any is.
    template <typename Access>
    static void split(const Access& Nodes, uint32_t Top, uint32_t Node, uint32_t& Left,
                      uint32_t& Right, Neighbours& Around) {
        uint32_t* left = &Left;
        uint32_t* right = &Right;
        while (Top != kNone) {
            if (Nodes.less(Top, Node)) {
                Around.Before = Top;
                *left = Top;
                left = &Nodes.links(Top).Right;
                Top = *left;
            } else {
                Around.After = Top;
                *right = Top;
                right = &Nodes.links(Top).Left;
                Top = *right;
            }
        }
        *left = kNone;
        *right = kNone;
    }

    /// Joins two trees, every node of Left before every node of Right.
    template <typename Access>
    static uint32_t merge(const Access& Nodes, uint32_t Left, uint32_t Right) {
        uint32_t top = kNone;
        uint32_t* link = &top;
        while (Left != kNone && Right != kNone) {
            if (priority(Left) > priority(Right)) {
                *link = Left;
                link = &Nodes.links(Left).Right;
                Left = *link;
            } else {
                *link = Right;
                link = &Nodes.links(Right).Left;
                Right = *link;
            }
        }
        *link = Left != kNone ? Left : Right;
        return top;
    }

    template <typename Access>
    static uint32_t insertUnder(const Access& Nodes, uint32_t Top, uint32_t Node) {
        // Down to where Node's priority belongs; what lies below there is split around it.
        const uint32_t rank = priority(Node);
        uint32_t top = Top;
        uint32_t* link = &top;
        while (*link != kNone && priority(*link) >= rank) {
            link = Nodes.less(Node, *link) ? &Nodes.links(*link).Left : &Nodes.links(*link).Right;
        }
        split(Nodes, *link, Node, Nodes.links(Node).Left, Nodes.links(Node).Right);
        *link = Node;
        return top;
    }

    template <typename Access>
    static uint32_t eraseUnder(const Access& Nodes, uint32_t Top, uint32_t Node) {
        uint32_t top = Top;
        uint32_t* link = &top;
        while (*link != kNone && *link != Node) {
            link = Nodes.less(Node, *link) ? &Nodes.links(*link).Left : &Nodes.links(*link).Right;
        }
        if (*link == kNone) {
            return top;  // not held: nothing to do
        }
        const Links links = Nodes.links(Node);
        Nodes.links(Node) = Links{};
        *link = merge(Nodes, links.Left, links.Right);
        return top;
    }

    template <typename Access, typename Where, typename Visit>
    static void visitUnder(const Access& Nodes, uint32_t Top, Where& Place, Visit& Each) {
        while (Top != kNone) {
            const int place = Place(Top);
            if (place >= 0) {
                visitUnder(Nodes, Nodes.links(Top).Left, Place, Each);
            }
            if (place == 0) {
                Each(Top);
            }
            if (place > 0) {
                return;
            }
            Top = Nodes.links(Top).Right;  // the right subtree without a deeper call
        }
    }
};

/// Takes up to Count records from the fronts of the eviction trees ByRank, rank 0 first and
/// rank 1 only when rank 0 is empty, handing each to Discard. Returns how many went.
template <typename Access, typename Discard>
size_t evictFronts(Treap (&ByRank)[2], const Access& Nodes, size_t Count, Discard discard) {
    size_t evicted = 0;
    for (; evicted < Count; ++evicted) {
        uint32_t oldest = ByRank[0].eraseFirst(Nodes);
        if (oldest == kNone) {
            oldest = ByRank[1].eraseFirst(Nodes);
        }
        if (oldest == kNone) {
            break;
        }
        discard(oldest);
    }
    return evicted;
}

}  // namespace DnsTree
