// The Vesk cipher: its rounds undo each other and the module behaves.
#include "crypto/vesk.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "crypto/crlib.h"
#include "crypto/modules.h"

using namespace corvan::crypto;

namespace {

vesk::Words randomWords(std::mt19937& rng) {
    vesk::Words w;
    for (auto& x : w) x = static_cast<uint32_t>(rng());
    return w;
}

}  // namespace

TEST(Vesk, RoundsAndTheirInversesUndoEachOther) {
    std::mt19937 rng(201);
    for (int n = 0; n < 5000; ++n) {
        vesk::Words x = randomWords(rng), w = randomWords(rng);
        // Small and degenerate key words too.
        if (n % 100 == 1) w = {0, 0, 0, 0};
        if (n % 100 == 2) w = {1, 1, 1, 1};
        ASSERT_EQ(vesk::mixBackward(vesk::mixForward(x, w.data()), w.data()), x);
        ASSERT_EQ(vesk::mixForward(vesk::mixBackward(x, w.data()), w.data()), x);
        const int t = n % 10;
        ASSERT_EQ(vesk::coreRoundInverse(vesk::coreRound(x, w.data(), t), w.data(), t), x);
        ASSERT_EQ(vesk::coreRound(vesk::coreRoundInverse(x, w.data(), t), w.data(), t), x);
    }
}

// A rotation amount of 0 leaves the rotated words as they were: with
// w3 = 0 the amount is mulfold(0, .) = 0.
TEST(Vesk, ZeroRotationLeavesWordsUnrotated) {
    const vesk::Words x = {0x01234567u, 0x89ABCDEFu, 0xDEADBEEFu, 0x0BADF00Du};
    const uint32_t w[4] = {3, 5, 7, 0};
    const uint32_t f = vesk::mulfold(w[0], x[0]);
    const vesk::Words y = vesk::mixForward(x, w);
    EXPECT_EQ(y[0], (x[1] ^ f) + w[1]);
    EXPECT_EQ(y[1], (x[2] ^ f) + w[2]);
    EXPECT_EQ(y[2], (x[3] ^ f) + w[3]);
    EXPECT_EQ(y[3], x[0] + w[0]);
    EXPECT_EQ(vesk::mixBackward(y, w), x);
}

TEST(Vesk, MulfoldFoldsTheProduct) {
    struct Case {
        uint32_t a, b, expected;
    };
    const Case cases[] = {
        {0, 0xFFFFFFFFu, 0},
        {1, 0x12345678u, 0x12345678u},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu ^ 0x00000001u},  // product FFFFFFFE00000001
        {0x10000u, 0x10000u, 1},                                // product 1_00000000
        {0x80000000u, 2, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(vesk::mulfold(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(Vesk, ModuleDecryptsWhatItEncryptsAndRefusesOtherKeyLengths) {
    std::mt19937 rng(202);
    AlgorithmContext ctx{};
    ASSERT_EQ(1, vesk_module_create(&ctx));
    for (int n = 0; n < 300; ++n) {
        std::array<uint8_t, 16> key, plain, cipher, back;
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(1, vesk_module_set_key(&ctx, key.data(), 16));
        ASSERT_EQ(1, vesk_module_encrypt(&ctx, plain.data(), cipher.data()));
        ASSERT_NE(cipher, plain);
        ASSERT_EQ(1, vesk_module_decrypt(&ctx, cipher.data(), back.data()));
        ASSERT_EQ(back, plain);
        // In place.
        back = plain;
        ASSERT_EQ(1, vesk_module_encrypt(&ctx, back.data(), back.data()));
        ASSERT_EQ(back, cipher);
    }

    std::array<uint8_t, 16> key{}, plain{}, before, after;
    std::array<uint8_t, 32> longKey;
    longKey.fill(0x5A);
    ASSERT_EQ(1, vesk_module_set_key(&ctx, key.data(), 16));
    vesk_module_encrypt(&ctx, plain.data(), before.data());
    for (int len : {32, 15, 17, 0}) EXPECT_EQ(32, vesk_module_set_key(&ctx, longKey.data(), len)) << len;
    vesk_module_encrypt(&ctx, plain.data(), after.data());
    EXPECT_EQ(before, after);

    EXPECT_EQ(1, vesk_module_destroy(&ctx));
    EXPECT_EQ(nullptr, ctx.state);
    EXPECT_EQ(1, vesk_module_destroy(&ctx));
}
