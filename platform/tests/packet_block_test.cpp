// Packet blocks are recycled through a free list: a block made again from
// recycled memory must still start out as the constructor says.
#include "platform/packet_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace corvan::platform {
namespace {

bool allZero(const PacketBlock& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof b; ++i)
        if (p[i] != 0) return false;
    return true;
}

void scribble(PacketBlock& b, uint8_t v) { std::memset(static_cast<void*>(&b), v, sizeof b); }

// The kit header of a block made for overwriting: every word zero, whatever
// the memory held (the frame bytes are the maker's to write).
bool headerZero(const PacketBlock& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < kPacketHeaderSize; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(PacketBlockPool, RecycledBlocksStartZeroedOrAsTheirCopy) {
    // Many rounds, so recycled memory (full of the last round's bytes) is
    // certainly handed out again.
    PacketBlock model;
    model.deviceFlags = kFromNetwork;
    model.length = 60;
    for (size_t i = 0; i < 60; ++i) model.frame[i] = uint8_t(i + 1);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<PacketBlock>> blocks;
        for (int i = 0; i < 96; ++i) {
            std::unique_ptr<PacketBlock> b;
            switch (i % 3) {
                case 0:
                    b = std::make_unique<PacketBlock>();
                    EXPECT_TRUE(allZero(*b)) << "round " << round << " block " << i;
                    break;
                case 1:
                    b = std::make_unique<PacketBlock>(model);
                    EXPECT_EQ(0, std::memcmp(b.get(), &model, sizeof model))
                        << "round " << round << " block " << i;
                    break;
                default:
                    b = std::make_unique<PacketBlock>(PacketBlock::ForOverwrite{});
                    EXPECT_TRUE(headerZero(*b)) << "round " << round << " block " << i;
                    break;
            }
            blocks.push_back(std::move(b));
        }
        for (auto& b : blocks) scribble(*b, 0xA5);
    }
}

TEST(PacketBlockPool, LiveBlocksNeverShareMemory) {
    std::set<PacketBlock*> live;
    std::vector<std::unique_ptr<PacketBlock>> held;
    for (int i = 0; i < 300; ++i) {
        held.push_back(std::make_unique<PacketBlock>());
        EXPECT_TRUE(live.insert(held.back().get()).second);
        if (i % 3 == 2) {  // free one now and then, so reuse mixes with fresh memory
            live.erase(held.front().get());
            held.erase(held.begin());
        }
    }
}

}  // namespace
}  // namespace corvan::platform
