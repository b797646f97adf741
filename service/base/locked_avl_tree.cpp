#include "service/base/locked_avl_tree.h"

#include <algorithm>
#include <cstdlib>

namespace corvan::service {

LockedAvlTree::LockedAvlTree(AvlComparator compare, void* param) : compare_(compare), param_(param) {}

LockedAvlTree::~LockedAvlTree() { freeAll(root_); }

void LockedAvlTree::freeAll(Node* n) {
    while (n) {
        freeAll(n->right);
        Node* left = n->left;
        delete n;
        n = left;
    }
}

void LockedAvlTree::clear() {
    std::lock_guard g(mutex_);
    freeAll(root_);
    root_ = nullptr;
    count_ = 0;
    ++changes_;
}

size_t LockedAvlTree::count() {
    std::lock_guard g(mutex_);
    return count_;
}

uint64_t LockedAvlTree::changes() {
    std::lock_guard g(mutex_);
    return changes_;
}

void LockedAvlTree::update(Node* n) { n->height = static_cast<int8_t>(1 + std::max(h(n->left), h(n->right))); }

LockedAvlTree::Node* LockedAvlTree::rotateLeft(Node* n) {
    Node* r = n->right;
    n->right = r->left;
    r->left = n;
    update(n);
    update(r);
    return r;
}

LockedAvlTree::Node* LockedAvlTree::rotateRight(Node* n) {
    Node* l = n->left;
    n->left = l->right;
    l->right = n;
    update(n);
    update(l);
    return l;
}

// Restores the balance of n (its subtrees are balanced and differ by at
// most 2 in height): a single or a double rotation.
LockedAvlTree::Node* LockedAvlTree::rebalance(Node* n) {
    update(n);
    int balance = h(n->right) - h(n->left);
    if (balance > 1) {
        if (h(n->right->left) > h(n->right->right)) n->right = rotateRight(n->right);
        return rotateLeft(n);
    }
    if (balance < -1) {
        if (h(n->left->right) > h(n->left->left)) n->left = rotateLeft(n->left);
        return rotateRight(n);
    }
    return n;
}

void* LockedAvlTree::find(const void* key) {
    std::lock_guard g(mutex_);
    for (Node* n = root_; n;) {
        int c = compare_(key, n->item, param_);
        if (c == 0) return n->item;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

LockedAvlTree::Node* LockedAvlTree::insertAt(Node* n, void* item, void**& slot) {
    if (!n) {
        n = new Node;
        n->item = item;
        slot = &n->item;
        ++count_;
        ++changes_;
        return n;
    }
    int c = compare_(item, n->item, param_);
    if (c == 0) {
        slot = &n->item;
        return n;
    }
    if (c < 0)
        n->left = insertAt(n->left, item, slot);
    else
        n->right = insertAt(n->right, item, slot);
    return rebalance(n);
}

void** LockedAvlTree::probe(void* item) {
    std::lock_guard g(mutex_);
    void** slot = nullptr;
    root_ = insertAt(root_, item, slot);
    return slot;
}

void* LockedAvlTree::insert(void* item) {
    std::lock_guard g(mutex_);
    const size_t before = count_;
    void** slot = probe(item);
    return count_ != before ? nullptr : *slot;
}

LockedAvlTree::Node* LockedAvlTree::removeMin(Node* n, Node*& min) {
    if (!n->left) {
        min = n;
        return n->right;
    }
    n->left = removeMin(n->left, min);
    return rebalance(n);
}

LockedAvlTree::Node* LockedAvlTree::removeAt(Node* n, const void* key, void*& removed) {
    if (!n) return nullptr;
    int c = compare_(key, n->item, param_);
    if (c < 0) {
        n->left = removeAt(n->left, key, removed);
    } else if (c > 0) {
        n->right = removeAt(n->right, key, removed);
    } else {
        removed = n->item;
        Node* left = n->left;
        Node* right = n->right;
        delete n;
        --count_;
        ++changes_;
        if (!right) return left;
        // The in-order successor takes the node's place.
        Node* successor = nullptr;
        Node* rest = removeMin(right, successor);
        successor->right = rest;
        successor->left = left;
        return rebalance(successor);
    }
    return rebalance(n);
}

void* LockedAvlTree::remove(const void* key) {
    std::lock_guard g(mutex_);
    void* removed = nullptr;
    root_ = removeAt(root_, key, removed);
    return removed;
}

void* LockedAvlTree::first() {
    std::lock_guard g(mutex_);
    Node* n = root_;
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n->item;
}

int LockedAvlTree::check(Node* n, const void* low, const void* high, bool& ok) {
    if (!n) return 0;
    if ((low && compare_(low, n->item, param_) >= 0) || (high && compare_(n->item, high, param_) >= 0)) ok = false;
    int l = check(n->left, low, n->item, ok);
    int r = check(n->right, n->item, high, ok);
    if (std::abs(l - r) > 1 || n->height != 1 + std::max(l, r)) ok = false;
    return 1 + std::max(l, r);
}

bool LockedAvlTree::valid() {
    std::lock_guard g(mutex_);
    bool ok = true;
    size_t n = 0;
    forEach([&](void*) { ++n; });
    check(root_, nullptr, nullptr, ok);
    return ok && n == count_;
}

int LockedAvlTree::height() {
    std::lock_guard g(mutex_);
    return h(root_);
}

}  // namespace corvan::service
