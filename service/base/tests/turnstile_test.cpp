#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "service/base/turnstile.h"

using namespace corvan::service;

// Tickets pass in any order; the turn moves on only over an unbroken run.
TEST(Turnstile, TheTurnMovesOverPassedRunsOnly) {
    Turnstile t;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.issue(), uint32_t(i));
    t.pass(2);
    t.pass(1);
    EXPECT_EQ(t.turn(), 0u);
    t.pass(0);
    EXPECT_EQ(t.turn(), 3u);
    t.pass(4);
    EXPECT_EQ(t.turn(), 3u);
    t.pass(3);
    EXPECT_EQ(t.turn(), 5u);
    // More tickets outstanding than the ring first holds, passed backwards.
    for (uint32_t i = 5; i < 5 + 300; ++i) EXPECT_EQ(t.issue(), i);
    for (uint32_t i = 5 + 299; i > 5; --i) t.pass(i);
    EXPECT_EQ(t.turn(), 5u);
    t.pass(5);
    EXPECT_EQ(t.turn(), 305u);
}

// Workers take tickets in a shared order and append under the turnstile:
// whatever the interleaving, the appends come out in ticket order, also when
// some tickets pass without waiting (packets that need no number) and from
// a TurnScope that ends without a pass.
TEST(Turnstile, ParallelHoldersStepThroughInTicketOrder) {
    constexpr int kWorkers = 6, kTickets = 40000;
    Turnstile t;
    std::mutex issueLock;
    uint32_t next = 0;
    std::vector<uint32_t> order;
    order.reserve(kTickets);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w));
            for (;;) {
                uint32_t ticket;
                {
                    std::lock_guard g(issueLock);
                    if (next == kTickets) return;
                    ++next;
                    ticket = t.issue();
                }
                TurnScope scope(t, ticket);
                if (ticket % 3 == 0) continue;  // passes at the scope's end
                for (int spin = int(rng() % 200); spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                TurnScope::awaitTurn();
                order.push_back(ticket);  // only the turn's holder writes
                TurnScope::passTurn();
                TurnScope::passTurn();  // a second pass does nothing
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(t.turn(), uint32_t(kTickets));
    ASSERT_EQ(order.size(), size_t(kTickets - (kTickets + 2) / 3));
    for (size_t i = 1; i < order.size(); ++i) ASSERT_LT(order[i - 1], order[i]) << i;
}

// Without a scope on the thread, waiting and passing do nothing.
TEST(Turnstile, NoScopeNoTurn) {
    TurnScope::awaitTurn();
    TurnScope::passTurn();
    Turnstile t;
    {
        TurnScope scope(t, t.issue());
    }
    EXPECT_EQ(t.turn(), 1u);
}
