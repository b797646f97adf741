// Packet blocks made on one thread and freed on another, as the capture
// reader and the workers do: the free list never hands one block out twice.
#include "platform/packet_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvan::platform {
namespace {

TEST(PacketBlockPoolThreads, MadeHereFreedThereNeverHandedOutTwice) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::mutex mutex;
    std::vector<std::unique_ptr<PacketBlock>> handOff;  // made by one thread, freed by the next
    std::atomic<int> overwritten{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto mine = std::make_unique<PacketBlock>();
                const uint32_t tag = uint32_t(t) << 24 | uint32_t(r);
                mine->length = tag;
                mine->frame[0] = uint8_t(t);
                std::unique_ptr<PacketBlock> other;
                {
                    std::lock_guard g(mutex);
                    if (!handOff.empty()) {
                        other = std::move(handOff.back());
                        handOff.pop_back();
                    }
                }
                // Had the free list given this block to someone else too, the tag would change.
                if (mine->length != tag || mine->frame[0] != uint8_t(t)) overwritten.fetch_add(1);
                {
                    std::lock_guard g(mutex);
                    handOff.push_back(std::move(mine));
                }
                other.reset();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, overwritten.load());
}

}  // namespace
}  // namespace corvan::platform
