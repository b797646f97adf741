#include <gtest/gtest.h>

#include "token/tovi3/tovi3_hid.h"

namespace corvan::token {
namespace {

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0xA0 + i);
    return v;
}

TEST(Tovi3Frames, FrameCountAndLastPayloadFollowTheLengthRule) {
    const struct {
        size_t n, L, frames, lastPayload;
    } cases[] = {
        {20, 64, 1, 20}, {53, 64, 1, 53}, {54, 64, 2, 0}, {55, 64, 2, 1},
        {108, 64, 3, 0}, {1, 11, 2, 0},   {300, 33, 14, 1},
    };
    for (const auto& c : cases) {
        auto frames = Tovi3BuildFrames(kFrameTokenCommand, 0x11223344, bytes(c.n), c.L);
        ASSERT_EQ(frames.size(), c.frames) << c.n << "/" << c.L;
        EXPECT_EQ(frames.back()[4], c.lastPayload) << c.n << "/" << c.L;
        // Reassembling the payloads gives the message back.
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < frames.size(); ++k) {
            const auto& f = frames[k];
            ASSERT_EQ(f.size(), c.L);
            EXPECT_EQ(f[2], k + 1);
            EXPECT_EQ(f[3], c.frames);
            joined.insert(joined.end(), f.begin() + 9, f.begin() + 9 + f[4]);
            for (size_t i = 9 + f[4]; i + 1 < c.L; ++i) ASSERT_EQ(f[i], 0) << "zero fill";
        }
        EXPECT_EQ(joined, bytes(c.n));
    }
}

TEST(Tovi3Frames, FiftyFourByteCommandOnSixtyFourByteReports) {
    const uint32_t session = 0x8899AABB;
    auto frames = Tovi3BuildFrames(kFrameTokenCommand, session, bytes(54), 64);
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<uint8_t> header1 = {0x00, 0xF0, 1, 2, 54, 0xBB, 0xAA, 0x99, 0x88};
    const std::vector<uint8_t> header2 = {0x00, 0xF0, 2, 2, 0, 0xBB, 0xAA, 0x99, 0x88};
    EXPECT_EQ(std::vector<uint8_t>(frames[0].begin(), frames[0].begin() + 9), header1);
    EXPECT_EQ(std::vector<uint8_t>(frames[1].begin(), frames[1].begin() + 9), header2);
    // The second frame's check byte: 0xF4 plus the session number's bytes, mod 256.
    EXPECT_EQ(frames[1][63], static_cast<uint8_t>(0xF4 + 0xBB + 0xAA + 0x99 + 0x88));
}

TEST(Tovi3Frames, ProbeFramesCarryTheNextSessionNumberAndAnExtraOne) {
    auto frames = Tovi3BuildFrames(kFrameProbe, 0xFFFFFFFF, bytes(40), 64);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(f[1], 0x06);
    EXPECT_EQ(f[4], 40);
    EXPECT_EQ(f[5] | f[6] | f[7] | f[8], 0) << "session + 1 wraps to 0";
    unsigned sum = 0;
    for (size_t i = 0; i < 63; ++i) sum += f[i];
    EXPECT_EQ(f[63], static_cast<uint8_t>(sum + 1));
}

TEST(Tovi3Frames, RefusesReportsWithoutRoomAndMessagesOverTheFrameCount) {
    EXPECT_TRUE(Tovi3BuildFrames(kFrameTokenCommand, 1, bytes(4), 10).empty());
    EXPECT_TRUE(Tovi3BuildFrames(kFrameTokenCommand, 1, bytes(255), 11).empty());  // 256 frames
    EXPECT_EQ(Tovi3BuildFrames(kFrameTokenCommand, 1, bytes(254), 11).size(), 255u);
}

}  // namespace
}  // namespace corvan::token
