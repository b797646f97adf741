#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "service/base/address.h"
#include "service/base/engine_list.h"
#include "service/base/in_order_gate.h"
#include "service/base/locked_avl_tree.h"
#include "service/tests/test_support.h"

using namespace corvan::service;
using corvan::service::test::TempFolder;

// Random inserts, deletes and finds against std::map, with the order and
// balance of the tree checked as it goes.
TEST(LockedAvlTree, RandomisedAgainstStdMap) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::vector<uint32_t> storage(4096);
        for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<uint32_t>(rng() % 3000);
        LockedAvlTree tree(CompareU32);
        std::map<uint32_t, uint32_t*> model;
        for (int step = 0; step < 20000; ++step) {
            uint32_t* item = &storage[rng() % storage.size()];
            switch (rng() % 3) {
                case 0: {
                    void* present = tree.insert(item);
                    auto [it, inserted] = model.emplace(*item, item);
                    ASSERT_EQ(present, inserted ? nullptr : it->second);
                    break;
                }
                case 1: {
                    void* removed = tree.remove(item);
                    auto it = model.find(*item);
                    ASSERT_EQ(removed, it == model.end() ? nullptr : it->second);
                    if (it != model.end()) model.erase(it);
                    break;
                }
                default: {
                    auto it = model.find(*item);
                    ASSERT_EQ(tree.find(item), it == model.end() ? nullptr : it->second);
                }
            }
            ASSERT_EQ(tree.count(), model.size());
            if (step % 500 == 0) {
                ASSERT_TRUE(tree.valid()) << "step " << step;
            }
        }
        ASSERT_TRUE(tree.valid());
        std::vector<uint32_t> inOrder;
        tree.forEach([&](void* p) { inOrder.push_back(*static_cast<uint32_t*>(p)); });
        std::vector<uint32_t> expected;
        for (auto& [k, v] : model) expected.push_back(k);
        EXPECT_EQ(inOrder, expected);
        EXPECT_EQ(tree.first(), model.empty() ? nullptr : model.begin()->second);
    }
}

TEST(LockedAvlTree, SortedInsertsStayLogarithmicAndProbeGivesTheSlot) {
    std::vector<uint32_t> items(1 << 12);
    LockedAvlTree tree(CompareU32);
    for (uint32_t i = 0; i < items.size(); ++i) {
        items[i] = i;
        EXPECT_EQ(tree.insert(&items[i]), nullptr);
    }
    EXPECT_LE(tree.height(), 18);  // 1.44 log2(n)
    EXPECT_TRUE(tree.valid());
    uint32_t dup = 7;
    void** slot = tree.probe(&dup);
    EXPECT_EQ(*slot, &items[7]);
    EXPECT_EQ(tree.count(), items.size());
    uint64_t changes = tree.changes();
    EXPECT_EQ(tree.insert(&dup), &items[7]);
    EXPECT_EQ(tree.changes(), changes);
    LockedAvlTree empty(CompareU32);
    EXPECT_EQ(empty.remove(&dup), nullptr);
    EXPECT_EQ(empty.first(), nullptr);
}

// The tree's lock is taken again by its holder (operations called under
// lock()), and keeps other threads out until the holder's last unlock: a
// counter bumped in two steps under the nested lock never shows a torn value.
TEST(LockedAvlTree, LockIsReentrantForItsHolderAndExcludesOthers) {
    LockedAvlTree tree(CompareU32);
    uint32_t keys[64];
    for (uint32_t i = 0; i < 64; ++i) keys[i] = i;
    int shared = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 20'000; ++n) {
                std::lock_guard outer(tree.lock());
                if (shared % 2 != 0) torn = true;
                ++shared;
                {
                    std::lock_guard inner(tree.lock());  // the holder again
                    uint32_t& key = keys[(n + t) % 64];
                    if (!tree.find(&key)) tree.insert(&key);
                    else tree.remove(&key);
                    ASSERT_TRUE(tree.lock().try_lock());
                    tree.lock().unlock();
                }
                ++shared;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(shared, 4 * 20'000 * 2);
    EXPECT_TRUE(tree.valid());
}

TEST(Comparators, OrderByTheirKeys) {
    auto nbo = [](const char* dotted) { return ParseDottedQuad(dotted); };
    uint32_t a = nbo("1.0.0.2"), b = nbo("2.0.0.1");
    EXPECT_LT(CompareIpBytes(&a, &b, nullptr), 0);  // first octet most significant
    uint32_t small = 1, big = 0x80000000u;
    EXPECT_LT(CompareU32(&small, &big, nullptr), 0);
    EXPECT_GT(CompareInt(&small, &big, nullptr), 0);  // signed: big is negative
    struct NatKey {
        uint32_t outer;
        uint16_t port;
        uint16_t pad;
        uint32_t inner;
    };
    static_assert(sizeof(NatKey) == 12);
    struct Row {
        NatKey x, y;
        int sign;
    } rows[] = {
        {{1, 5, 0, 9}, {2, 1, 0, 1}, -1},  // outer address first
        {{1, 5, 0, 1}, {1, 6, 0, 0}, -1},  // then the port
        {{1, 5, 0, 3}, {1, 5, 0, 2}, 1},   // then the inner address
        {{1, 5, 0, 3}, {1, 5, 7, 3}, 0},   // padding is not looked at
    };
    for (const auto& r : rows) {
        int c = CompareNatRealKey(&r.x, &r.y, nullptr);
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
    }
}

TEST(AddressHelpers, DottedQuadTextsAndLists) {
    uint32_t v = ParseDottedQuad("10.1.2.3");
    uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 3);
    EXPECT_EQ(v, inet_addr("10.1.2.3"));  // cross-check with the C library
    struct Row {
        const char* text;
        uint32_t expect;
    } rows[] = {
        {"", 0}, {"10.1.2", 0}, {"x.1.2.3", 0}, {"1.2.3.4x", 0}, {"256.1.1.1", inet_addr("0.1.1.1")},
        {"192.168.0.255", inet_addr("192.168.0.255")},
    };
    for (const auto& r : rows) EXPECT_EQ(ParseDottedQuad(r.text), r.expect) << r.text;
    for (const char* t : {"0.0.0.0", "10.252.0.1", "255.255.255.255", "1.22.133.4"}) {
        EXPECT_EQ(FormatIpv4(inet_addr(t)), t);
        EXPECT_EQ(FormatDottedQuad(inet_addr(t)), t);
    }
    uint32_t list[4] = {inet_addr("1.1.1.1"), inet_addr("2.2.2.2"), 0, inet_addr("3.3.3.3")};
    EXPECT_TRUE(IsInAddressList(list, 4, inet_addr("2.2.2.2")));
    EXPECT_FALSE(IsInAddressList(list, 4, inet_addr("3.3.3.3")));  // after the end mark
    EXPECT_TRUE(AddressInRange(inet_addr("10.0.1.0"), inet_addr("10.0.0.255"), inet_addr("10.0.2.0")));
    EXPECT_FALSE(AddressInRange(inet_addr("10.0.3.0"), inet_addr("10.0.0.255"), inet_addr("10.0.2.0")));
}

TEST(EngineList, PopOrderRemovalAndTheNullValueReport) {
    TempFolder dir;
    DiagnosticFiles files(dir.path());
    EngineList<int> list(&files);
    int a = 1, b = 2, c = 3;
    list.pushBack(&b);
    list.pushFront(&a);
    list.pushBack(nullptr);
    list.pushBack(&c);
    EXPECT_EQ(list.removeFirst([](int v) { return v == 3; }), &c);
    EXPECT_EQ(list.popFront(), &a);
    EXPECT_EQ(list.popFront(), &b);
    EXPECT_EQ(list.popFront(), nullptr);
    EXPECT_EQ(corvan::service::test::readFile(dir.path() / "gips_Error.txt"),
              "element count is 0. current element data is NULL pointer\n");
    EXPECT_EQ(list.popFront(), nullptr);  // empty: no report
    EXPECT_EQ(corvan::service::test::readFile(dir.path() / "gips_Error.txt").size(),
              std::strlen("element count is 0. current element data is NULL pointer\n"));
}

TEST(DiagnosticFiles, AppendsAndRefusesSymbolicLinks) {
    TempFolder dir;
    DiagnosticFiles files(dir.path());
    files.writeSlLine("one\n");
    files.writeSlLine("two\n");
    EXPECT_EQ(corvan::service::test::readFile(dir.path() / "SL.txt"), "one\ntwo\n");
    corvan::service::test::writeFile(dir.path() / "target", "keep");
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "EX.txt");
    files.writeExLine("x");
    EXPECT_EQ(corvan::service::test::readFile(dir.path() / "target"), "keep");
}

// Items leave in number order whatever order they were finished in; a
// dropped number lets the next one go; the order restarts where the next
// claim starts once nothing is outstanding.
TEST(InOrderGate, FinishedOutOfOrderLeaveInOrder) {
    InOrderGate<std::unique_ptr<int>> gate;
    std::vector<int> out;
    auto take = [&](std::unique_ptr<int> v) { out.push_back(*v); };
    for (uint32_t n = 100; n < 140; ++n) gate.claim(n);
    // Finished backwards, with 120 dropped: nothing leaves before 100 is done.
    for (uint32_t n = 139; n > 100; --n)
        gate.complete(n, n == 120 ? nullptr : std::make_unique<int>(static_cast<int>(n)), take);
    EXPECT_TRUE(out.empty());
    gate.complete(100, std::make_unique<int>(100), take);
    ASSERT_EQ(out.size(), 39u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]);
    EXPECT_EQ(gate.outstanding(), 0u);
    // Numbers wrap, and a new start point is taken.
    out.clear();
    gate.claim(0xFFFFFFFFu);
    gate.claim(0);
    gate.complete(0, std::make_unique<int>(2), take);
    gate.complete(0xFFFFFFFFu, std::make_unique<int>(1), take);
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
}

// With a cap, a stalled number (its worker descheduled) or a held gate
// keeps at most that many items waiting: the ones completed past it are
// freed at once and counted, their numbers count as done, and what waited
// leaves in order once the stall ends.
TEST(InOrderGate, ACapBoundsWhatAStalledNumberHoldsBack) {
    std::atomic<uint64_t> dropped{0};
    InOrderGate<std::shared_ptr<int>> gate(4, &dropped);
    std::vector<int> out;
    auto take = [&](std::shared_ptr<int> v) { out.push_back(*v); };
    std::vector<std::weak_ptr<int>> made;
    auto item = [&](int v) {
        auto p = std::make_shared<int>(v);
        made.push_back(p);
        return p;
    };
    for (uint32_t n = 0; n < 12; ++n) gate.claim(n);
    for (uint32_t n = 1; n < 10; ++n) gate.complete(n, item(static_cast<int>(n)), take);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(gate.waiting(), 4u);
    EXPECT_EQ(dropped.load(), 5u);
    for (size_t i = 4; i < made.size(); ++i) EXPECT_TRUE(made[i].expired()) << "dropped item " << i + 1 << " freed";
    // The stalled number is let through whatever waits; the numbers the cap
    // dropped do not hold the later ones.
    gate.complete(0, item(0), take);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
    gate.complete(10, item(10), take);
    EXPECT_EQ(out.back(), 10);

    // A thread holding the gate (its batch not yet sent): the same cap, and
    // resume hands on what waited.
    out.clear();
    gate.claim(12);
    gate.claim(13);
    gate.claim(14);
    gate.complete(11, item(11), take);
    EXPECT_EQ(out.back(), 11);
    for (uint32_t n = 15; n < 22; ++n) gate.claim(n);
    EXPECT_TRUE(gate.complete(12, item(12), take, /*hold=*/true));
    for (uint32_t n = 13; n < 22; ++n) gate.complete(n, item(static_cast<int>(n)), take);
    EXPECT_EQ(out, (std::vector<int>{11, 12}));
    EXPECT_EQ(gate.waiting(), 4u);
    EXPECT_EQ(dropped.load(), 10u);
    EXPECT_TRUE(gate.resume(take));
    EXPECT_EQ(out, (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_FALSE(gate.resume(take));
    EXPECT_EQ(gate.outstanding(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(InOrderGate, ParallelWorkersKeepTheNumberOrder) {
    InOrderGate<std::unique_ptr<uint32_t>> gate;
    std::mutex numbering;
    uint32_t counter = 0;
    std::vector<uint32_t> out;  // written by one handing thread at a time
    std::atomic<int> handing{0};
    constexpr int kPerWorker = 20000;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            std::minstd_rand rng(static_cast<unsigned>(w + 1));
            for (int i = 0; i < kPerWorker; ++i) {
                uint32_t n;
                {
                    std::lock_guard g(numbering);
                    n = ++counter;
                    gate.claim(n);
                }
                if (rng() % 8 == 0) std::this_thread::yield();  // "encryption" of varying length
                gate.complete(n, std::make_unique<uint32_t>(n), [&](std::unique_ptr<uint32_t> v) {
                    EXPECT_EQ(handing.fetch_add(1), 0) << "one thread hands on at a time";
                    out.push_back(*v);
                    handing.fetch_sub(1);
                });
            }
        });
    for (auto& t : workers) t.join();
    ASSERT_EQ(out.size(), 4u * kPerWorker);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i + 1);
    EXPECT_EQ(gate.outstanding(), 0u);
}
