// Send batches: frames leave together at the end of a worker's round, one
// call per adapter and side, keep their order (one association's through its
// in-order gates, even across workers), and frames the kit refuses are
// counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "service/base/in_order_gate.h"
#include "service/engine/capture/send_batch.h"

namespace corvan::service {
namespace {

using platform::AdapterHandle;
using platform::PacketBlock;

// A kit that records what it is asked to send, one entry per call, and can
// refuse chosen frames (by their number).
class RecordingKit final : public platform::PacketFilter {
public:
    struct Call {
        AdapterHandle adapter;
        std::vector<uint32_t> numbers;
    };
    std::mutex mutex;
    std::vector<Call> batchCalls, stackCalls;
    std::vector<uint32_t> single, stack;
    std::vector<uint32_t> refuse;

    static uint32_t numberOf(const PacketBlock& b) {
        uint32_t n;
        std::memcpy(&n, b.frame + 14, sizeof n);
        return n;
    }

    bool isOpen() const override { return true; }
    std::optional<uint32_t> version() const override { return platform::kPacketFilterVersion; }
    bool isLoaded() const override { return true; }
    std::string openError() const override { return {}; }
    bool adapterList(std::vector<platform::AdapterInfo>&) override { return true; }
    bool setPacketEvent(AdapterHandle, platform::PacketNotifier) override { return true; }
    bool setAdapterMode(AdapterHandle, uint32_t) override { return true; }
    bool readPacket(AdapterHandle, PacketBlock&) override { return false; }
    bool sendToAdapter(AdapterHandle, const PacketBlock& b) override {
        std::lock_guard g(mutex);
        single.push_back(numberOf(b));
        return true;
    }
    size_t sendBatchToAdapter(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) override {
        std::lock_guard g(mutex);
        Call call{adapter, {}};
        size_t sent = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t n = numberOf(*blocks[i]);
            if (std::find(refuse.begin(), refuse.end(), n) != refuse.end()) continue;
            call.numbers.push_back(n);
            ++sent;
        }
        batchCalls.push_back(std::move(call));
        return sent;
    }
    size_t sendBatchToStack(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) override {
        std::lock_guard g(mutex);
        Call call{adapter, {}};
        for (size_t i = 0; i < count; ++i) call.numbers.push_back(numberOf(*blocks[i]));
        stackCalls.push_back(std::move(call));
        return count;
    }
    bool sendToStack(AdapterHandle, const PacketBlock& b) override {
        std::lock_guard g(mutex);
        stack.push_back(numberOf(b));
        return true;
    }
    bool flushAdapterQueue(AdapterHandle) override { return true; }
    bool setAdapterListChangeEvent(platform::PacketNotifier) override { return true; }
    bool setWanEvent(platform::PacketNotifier) override { return true; }
    uint32_t mtuDecrement() const override { return 104; }
    platform::PacketFilterCounters counters() const override { return {}; }

    std::vector<uint32_t> sentInOrder() {
        std::lock_guard g(mutex);
        std::vector<uint32_t> all;
        for (const auto& c : batchCalls) all.insert(all.end(), c.numbers.begin(), c.numbers.end());
        return all;
    }
    std::vector<uint32_t> stackInOrder() {
        std::lock_guard g(mutex);
        std::vector<uint32_t> all;
        for (const auto& c : stackCalls) all.insert(all.end(), c.numbers.begin(), c.numbers.end());
        return all;
    }
};

PacketRef frame(uint32_t number, uint32_t deviceFlags = platform::kFromStack, AdapterHandle adapter = {0, 1}) {
    PacketRef p = AllocatePacket(adapter);
    p->block->deviceFlags = deviceFlags;
    p->block->length = 60;
    std::memcpy(p->block->frame + 14, &number, sizeof number);
    return p;
}

TEST(SendBatch, FramesForBothSidesLeaveTogetherAtTheRoundsEnd) {
    RecordingKit kit;
    std::atomic<uint64_t> refused{0};
    SendBatch batch(kit, refused);
    {
        SendBatch::Open open(batch);
        for (uint32_t n = 1; n <= 5; ++n) {
            PacketRef p = frame(n);
            EXPECT_TRUE(ReinjectAndFree(kit, p));
            EXPECT_FALSE(p) << "the batch took the frame";
            PacketRef up = frame(100 + n, platform::kFromNetwork, n % 2 ? AdapterHandle{0, 1} : AdapterHandle{1, 1});
            EXPECT_TRUE(ReinjectAndFree(kit, up));
        }
        EXPECT_TRUE(kit.batchCalls.empty()) << "nothing leaves before the round ends";
        EXPECT_TRUE(kit.stackCalls.empty());
        EXPECT_TRUE(kit.stack.empty());
        EXPECT_EQ(batch.pending(), 10u);
    }
    ASSERT_EQ(kit.batchCalls.size(), 1u);
    EXPECT_EQ(kit.batchCalls[0].numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // One call per adapter for the stack side, each in batch order.
    ASSERT_EQ(kit.stackCalls.size(), 2u);
    EXPECT_EQ(kit.stackCalls[0].adapter, (AdapterHandle{0, 1}));
    EXPECT_EQ(kit.stackCalls[0].numbers, (std::vector<uint32_t>{101, 103, 105}));
    EXPECT_EQ(kit.stackCalls[1].adapter, (AdapterHandle{1, 1}));
    EXPECT_EQ(kit.stackCalls[1].numbers, (std::vector<uint32_t>{102, 104}));
    EXPECT_EQ(SendBatch::current(), nullptr);
    // Without an open batch every frame goes at once.
    PacketRef p = frame(6);
    ReinjectAndFree(kit, p);
    EXPECT_EQ(kit.single, std::vector<uint32_t>{6});
    EXPECT_EQ(refused.load(), 0u);
}

TEST(SendBatch, AFullBatchGoesEarlyOneCallPerAdapterAndRefusedFramesAreCounted) {
    RecordingKit kit;
    kit.refuse = {3, 70};
    std::atomic<uint64_t> refused{0};
    SendBatch batch(kit, refused);
    {
        SendBatch::Open open(batch);
        for (uint32_t n = 1; n <= SendBatch::kCapacity + 6; ++n) {
            // Frames 66..68 leave by a second adapter.
            PacketRef p = frame(n, platform::kFromStack, n >= 66 && n <= 68 ? AdapterHandle{1, 1} : AdapterHandle{0, 1});
            ReinjectAndFree(kit, p);
        }
        ASSERT_EQ(kit.batchCalls.size(), 1u) << "the full batch left when the next frame came";
        EXPECT_EQ(kit.batchCalls[0].numbers.size(), SendBatch::kCapacity - 1);
    }
    ASSERT_EQ(kit.batchCalls.size(), 3u);
    EXPECT_EQ(kit.batchCalls[1].adapter, (AdapterHandle{0, 1}));
    EXPECT_EQ(kit.batchCalls[1].numbers, (std::vector<uint32_t>{65, 69}));
    EXPECT_EQ(kit.batchCalls[2].adapter, (AdapterHandle{1, 1}));
    EXPECT_EQ(kit.batchCalls[2].numbers, (std::vector<uint32_t>{66, 67, 68}));
    EXPECT_EQ(refused.load(), 2u) << "frames 3 and 70 were refused";
}

// The stage's pattern: number under a lock, finish on any worker, complete
// through the gate into the worker's batch, holding the gate while the batch
// has its frames.
using Gate = InOrderGate<PacketRef>;

void completeThrough(const std::shared_ptr<void>& owner, uint32_t n, PacketRef p, platform::PacketFilter& kit) {
    SendBatch* batch = SendBatch::current();
    auto handOn = [&kit](PacketRef q) { ReinjectAndFree(kit, q); };
    if (static_cast<Gate*>(owner.get())->complete(n, std::move(p), handOn, batch != nullptr))
        batch->hold(owner, [](void* g, platform::PacketFilter& k) {
            return static_cast<Gate*>(g)->resume([&k](PacketRef q) { ReinjectAndFree(k, q); });
        });
}

TEST(SendBatch, AHeldGateLetsNoOtherWorkerOvertakeTheBatchedFrames) {
    RecordingKit kit;
    std::atomic<uint64_t> refused{0};
    auto owner = std::make_shared<Gate>();
    Gate& gate = *static_cast<Gate*>(owner.get());
    for (uint32_t n = 1; n <= 3; ++n) gate.claim(n);
    SendBatch a(kit, refused), b(kit, refused);
    {
        SendBatch::Open open(a);
        completeThrough(owner, 1, frame(1), kit);
        EXPECT_EQ(a.held(), 1u);
        // Another worker finishes 2 and 3 and ends its round while 1 still
        // waits in the first worker's batch: they must wait too.
        std::thread other([&] {
            SendBatch::Open otherOpen(b);
            completeThrough(owner, 2, frame(2), kit);
            completeThrough(owner, 3, nullptr, kit);  // dropped
        });
        other.join();
        EXPECT_TRUE(kit.batchCalls.empty());
        EXPECT_EQ(gate.outstanding(), 2u) << "2 and 3 wait in the gate";
    }
    EXPECT_EQ(kit.sentInOrder(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(gate.outstanding(), 0u);
    EXPECT_EQ(a.held(), 0u);
    // The gate is open again: a thread without a batch sends at once.
    gate.claim(4);
    completeThrough(owner, 4, frame(4), kit);
    EXPECT_EQ(kit.single, std::vector<uint32_t>{4});
}

TEST(SendBatch, ParallelWorkersWithBatchesKeepEachAssociationsOrder) {
    RecordingKit kit;
    std::atomic<uint64_t> refused{0};
    constexpr int kWorkers = 4, kAssociations = 3, kPerWorker = 6000;
    std::vector<std::shared_ptr<void>> gates;
    std::vector<uint32_t> counters(kAssociations, 0);
    for (int i = 0; i < kAssociations; ++i) gates.push_back(std::make_shared<Gate>());
    std::mutex numbering;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            SendBatch batch(kit, refused);
            std::minstd_rand rng(static_cast<unsigned>(w + 1));
            for (int round = 0; round < kPerWorker / 30; ++round) {
                SendBatch::Open open(batch);
                for (int i = 0; i < 30; ++i) {
                    const int a = static_cast<int>(rng() % kAssociations);
                    uint32_t n;
                    {
                        std::lock_guard g(numbering);
                        n = ++counters[static_cast<size_t>(a)];
                        static_cast<Gate*>(gates[static_cast<size_t>(a)].get())->claim(n);
                    }
                    if (rng() % 8 == 0) std::this_thread::yield();
                    // The frame carries its association in the top byte.
                    completeThrough(gates[static_cast<size_t>(a)], n, frame(uint32_t(a) << 24 | n), kit);
                }
            }
        });
    for (auto& t : workers) t.join();
    std::vector<uint32_t> last(kAssociations, 0);
    size_t total = 0;
    for (uint32_t v : kit.sentInOrder()) {
        const uint32_t a = v >> 24, n = v & 0xFFFFFF;
        ASSERT_EQ(n, last[a] + 1) << "association " << a;
        last[a] = n;
        ++total;
    }
    EXPECT_EQ(total, size_t(kWorkers) * kPerWorker);
    EXPECT_TRUE(kit.single.empty());
    for (auto& g : gates) EXPECT_EQ(static_cast<Gate*>(g.get())->outstanding(), 0u);
}

// Arrivals: places taken in order, frames re-injected (or dropped) on any
// worker, handed to the stack in place order.
PacketRef arrival(uint32_t number, const std::shared_ptr<ArrivalOrder>& order) {
    PacketRef p = frame(number, platform::kFromNetwork);
    TakeArrivalPlace(*p, order);
    return p;
}

TEST(ArrivalOrder, FramesWaitForTheOnesBeforeThemAndDroppedOnesGiveTheirPlaceUp) {
    RecordingKit kit;
    std::atomic<uint64_t> refused{0};
    auto order = std::make_shared<ArrivalOrder>(kit);
    PacketRef p1 = arrival(1, order), p2 = arrival(2, order), p3 = arrival(3, order), p4 = arrival(4, order),
              p5 = arrival(5, order);
    SendBatch a(kit, refused), b(kit, refused);
    // Another worker finishes 2 to 5 first (3 is dropped, 5 set aside) and ends its round.
    std::thread other([&] {
        SendBatch::Open open(b);
        ReinjectAndFree(kit, p2);
        FreePacket(p3);
        ReinjectAndFree(kit, p4);
        ReleaseArrivalPlace(*p5);
    });
    other.join();
    EXPECT_TRUE(kit.stackCalls.empty()) << "2 and 4 wait for 1";
    {
        SendBatch::Open open(a);
        ReinjectAndFree(kit, p1);
        EXPECT_TRUE(kit.stackCalls.empty()) << "handed on into this worker's batch";
        EXPECT_EQ(a.held(), 1u);
    }
    EXPECT_EQ(kit.stackInOrder(), (std::vector<uint32_t>{1, 2, 4}));
    ASSERT_EQ(kit.stackCalls.size(), 1u) << "the run went in one call";
    EXPECT_EQ(order->gate.outstanding(), 0u);
    // The frame set aside goes on its own; without a batch at once.
    ReinjectAndFree(kit, p5);
    EXPECT_EQ(kit.stack, std::vector<uint32_t>{5});
}

TEST(ArrivalOrder, ParallelWorkersHandEachAssociationsFramesToTheStackInOrder) {
    RecordingKit kit;
    std::atomic<uint64_t> refused{0};
    constexpr int kWorkers = 4, kAssociations = 3, kPerWorker = 6000;
    std::vector<std::shared_ptr<ArrivalOrder>> orders;
    for (int i = 0; i < kAssociations; ++i) orders.push_back(std::make_shared<ArrivalOrder>(kit));
    std::vector<uint32_t> counters(kAssociations, 0);
    std::mutex numbering;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            SendBatch batch(kit, refused);
            std::minstd_rand rng(static_cast<unsigned>(w + 1));
            for (int round = 0; round < kPerWorker / 30; ++round) {
                SendBatch::Open open(batch);
                for (int i = 0; i < 30; ++i) {
                    const auto a = static_cast<size_t>(rng() % kAssociations);
                    PacketRef p;
                    {
                        std::lock_guard g(numbering);
                        // The frame carries its association in the top byte.
                        p = arrival(uint32_t(a) << 24 | ++counters[a], orders[a]);
                    }
                    if (rng() % 8 == 0) std::this_thread::yield();
                    if (rng() % 50 == 0)
                        FreePacket(p);
                    else
                        ReinjectAndFree(kit, p);
                }
            }
        });
    for (auto& t : workers) t.join();
    std::vector<uint32_t> last(kAssociations, 0);
    for (uint32_t v : kit.stackInOrder()) {
        const uint32_t a = v >> 24, n = v & 0xFFFFFF;
        ASSERT_GT(n, last[a]) << "association " << a;
        last[a] = n;
    }
    EXPECT_TRUE(kit.stack.empty());
    for (auto& o : orders) EXPECT_EQ(o->gate.outstanding(), 0u);
}

}  // namespace
}  // namespace corvan::service
