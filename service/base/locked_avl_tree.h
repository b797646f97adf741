// LockedAvlTree: the engine's keyed table (SPI, address and owner trees,
// NAT trees, route table, SPAD cache). A height-balanced binary search tree
// over items the caller owns, ordered by a comparator (item a, item b,
// parameter); equal items are not stored twice.
//
// Every operation, finds and traversals included, holds the tree's lock,
// which is recursive: a holder of lock() may call the tree's operations.
// Pointers returned by probe() stay valid until the next insert or delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/short_lock.h"

namespace corvan::service {

using AvlComparator = int (*)(const void* a, const void* b, void* param);

class LockedAvlTree {
public:
    explicit LockedAvlTree(AvlComparator compare, void* param = nullptr);
    // Frees every node; the items stay the caller's.
    ~LockedAvlTree();
    LockedAvlTree(const LockedAvlTree&) = delete;
    LockedAvlTree& operator=(const LockedAvlTree&) = delete;

    // The stored item equal to `key`, or null.
    void* find(const void* key);
    // The slot holding the item equal to `item`: the present one, or `item`
    // newly inserted.
    void** probe(void* item);
    // Null when inserted; else the present equal item (and `item` is not stored).
    void* insert(void* item);
    // Removes the item equal to `key` and returns it; null when none.
    void* remove(const void* key);
    // The smallest item, or null.
    void* first();
    // Calls f(item) for every item in order, under the lock; f must not
    // change the tree.
    template <typename F>
    void forEach(F&& f) {
        std::lock_guard g(mutex_);
        walk(root_, f);
    }
    // Removes every node (the items stay the caller's).
    void clear();

    size_t count();
    uint64_t changes();
    platform::ShortRecursiveLock& lock() { return mutex_; }

    // For tests: true when the order and every balance factor hold.
    bool valid();
    int height();

private:
    struct Node {
        Node* left = nullptr;
        Node* right = nullptr;
        void* item = nullptr;
        int8_t height = 1;
    };
    template <typename F>
    static void walk(Node* n, F& f) {
        if (!n) return;
        walk(n->left, f);
        f(n->item);
        walk(n->right, f);
    }
    static int h(Node* n) { return n ? n->height : 0; }
    static void update(Node* n);
    static Node* rotateLeft(Node* n);
    static Node* rotateRight(Node* n);
    static Node* rebalance(Node* n);
    Node* insertAt(Node* n, void* item, void**& slot);
    Node* removeAt(Node* n, const void* key, void*& removed);
    static Node* removeMin(Node* n, Node*& min);
    static void freeAll(Node* n);
    int check(Node* n, const void* low, const void* high, bool& ok);

    platform::ShortRecursiveLock mutex_;
    AvlComparator compare_;
    void* param_;
    Node* root_ = nullptr;
    size_t count_ = 0;
    uint64_t changes_ = 0;
};

}  // namespace corvan::service
