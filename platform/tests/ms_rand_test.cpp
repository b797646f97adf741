#include "platform/ms_rand.h"

#include <gtest/gtest.h>

#include <vector>

using corvan::platform::MsRand;

TEST(MsRand, KnownSequences) {
    const struct {
        uint32_t seed;
        std::vector<int> values;
    } cases[] = {
        {1, {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464}},
        {0, {38, 7719, 21238, 2437, 8855}},
        {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},  // the state wraps modulo 2^32
        {12345, {7584, 19164, 25795, 22125, 5828}},
    };
    for (const auto& c : cases) {
        MsRand r;
        r.srand(c.seed);
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(r.rand(), c.values[i]) << c.seed << " #" << i;
        MsRand seeded(c.seed);
        EXPECT_EQ(seeded.rand(), c.values[0]);
    }
}

TEST(MsRand, StartsAsAfterSrandOneAndKeepsStatePerInstance) {
    MsRand a;
    MsRand b;
    EXPECT_EQ(a.rand(), 41);
    EXPECT_EQ(a.rand(), 18467);
    EXPECT_EQ(b.rand(), 41);  // a's draws did not move b
    a.srand(1);
    EXPECT_EQ(a.rand(), 41);
    EXPECT_EQ(b.rand(), 18467);
    for (int i = 0; i < 100000; ++i) {
        const int v = a.rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, MsRand::kRandMax);
    }
}
