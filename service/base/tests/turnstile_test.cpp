#include "service/base/turnstile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "platform/load_priority.h"

using namespace corvan::service;
using corvan::platform::LoadPriority;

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

// Workers take tickets in a shared order and record them under the
// turnstile: whatever the interleaving, a ticket recorded in its turn comes
// after every smaller one, also when some tickets pass without waiting
// (packets that need no number) and from a TurnScope that ends without a
// pass. Run strict and with the default bound, where a wait may give up on
// a holder stalled on a loaded machine (those records are out of turn and
// left out of the check).
TEST(Turnstile, ParallelHoldersStepThroughInTicketOrder) {
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "bounded");
        constexpr int kWorkers = 6, kTickets = 40000;
        Turnstile t;
        if (strict) t.setStall(std::chrono::microseconds(0));
        std::mutex lock;  // the issue order, and the records
        uint32_t next = 0;
        std::vector<std::pair<uint32_t, bool>> records;
        records.reserve(kTickets);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&, w] {
                std::mt19937 rng(static_cast<unsigned>(w));
                for (;;) {
                    uint32_t ticket;
                    {
                        std::lock_guard g(lock);
                        if (next == kTickets) return;
                        ++next;
                        ticket = t.issue();
                    }
                    TurnScope scope(t, ticket);
                    if (ticket % 3 == 0) continue;  // passes at the scope's end
                    for (int spin = int(rng() % 200); spin > 0; --spin)
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                    const bool inTurn = TurnScope::awaitTurn();
                    {
                        std::lock_guard g(lock);
                        records.emplace_back(ticket, inTurn);
                    }
                    TurnScope::passTurn();
                    TurnScope::passTurn();  // a second pass does nothing
                }
            });
        for (auto& w : workers) w.join();
        EXPECT_EQ(t.turn(), uint32_t(kTickets));
        ASSERT_EQ(records.size(), size_t(kTickets - (kTickets + 2) / 3));
        uint32_t laterMinimum = UINT32_MAX;
        size_t outOfTurn = 0;
        for (size_t i = records.size(); i-- > 0;) {
            const auto [ticket, inTurn] = records[i];
            if (inTurn) {
                ASSERT_LT(ticket, laterMinimum) << "record " << i;
            } else {
                ++outOfTurn;
            }
            laterMinimum = std::min(laterMinimum, ticket);
        }
        if (strict) {
            EXPECT_EQ(outOfTurn, 0u);
        }
    }
}

// A holder that does not pass: the first wait for it gives up after the
// bound, later waits for the same turn at once; once it passes, waits hold.
TEST(Turnstile, AStalledTurnStopsHoldingTheOthers) {
    Turnstile t;
    for (int i = 0; i < 4; ++i) t.issue();
    EXPECT_FALSE(t.await(1));
    EXPECT_FALSE(t.await(2));
    t.pass(0);
    // The turn moved, so the mark of the stalled one no longer stops waits.
    // A long bound from here on: a slow machine that keeps this thread from
    // passing 1 and 2 for a while must not make the waiter give up.
    t.setStall(std::chrono::seconds(30));
    std::atomic<bool> third{false};
    std::thread waiter([&] { third = t.await(3); });
    t.pass(1);
    t.pass(2);
    waiter.join();
    EXPECT_TRUE(third.load());
    EXPECT_TRUE(t.await(3));
}

// Without a scope on the thread, waiting and passing do nothing.
TEST(Turnstile, NoScopeNoTurn) {
    TurnScope::awaitTurn();
    TurnScope::passTurn();
    Turnstile t;
    { TurnScope scope(t, t.issue()); }
    EXPECT_EQ(t.turn(), 1u);
}

// A waiter raised above the normal threads sleeps on the turn rather than
// yielding: its yield would give the processor to nobody below it, so a
// normal holder could wait for a processor the waiter never gives up. A
// normal waiter keeps yielding (the holder runs again sooner).
TEST(Turnstile, ARaisedWaiterSleepsOnTheTurn) {
    std::string why;
    if (!LoadPriority::probe(why)) GTEST_SKIP() << "raising is refused here: " << why;
    for (bool raise : {true, false}) {
        SCOPED_TRACE(raise ? "raised waiter" : "normal waiter");
        Turnstile t;
        t.setStall(std::chrono::seconds(60));
        t.issue();
        t.issue();
        std::atomic<bool> waiting{false}, came{false};
        std::thread waiter([&] {
            LoadPriority::allow(raise);
            LoadPriority priority;
            priority.ended(0, std::chrono::duration_cast<std::chrono::nanoseconds>(LoadPriority::kBusy).count());
            EXPECT_EQ(LoadPriority::raisedHere(), raise);
            waiting = true;
            came = t.await(1);
            LoadPriority::allow(false);
        });
        while (!waiting.load()) std::this_thread::yield();
        if (raise) {
            // Asleep on the turn, and asleep once: no loop of short sleeps.
            for (int i = 0; i < 10000 && t.sleeps() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(t.sleeps(), 1u);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(t.sleeps(), 0u);
        }
        // The pass wakes it.
        t.pass(0);
        waiter.join();
        EXPECT_TRUE(came.load());
    }
}
