// The substitution tables of Vesk2 (S, P) and Vesk (T0..T9) keep the
// properties they were chosen for (crypto/tools/gen_vesk_tables.py), so that
// a later edit cannot silently weaken them.
#include "crypto/vesk_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/vesk2.h"

using namespace corvan::crypto;

namespace {

template <std::size_t N>
bool isPermutation(const std::array<uint8_t, N>& t) {
    std::array<bool, N> seen{};
    for (uint8_t v : t) {
        if (v >= N || seen[v]) return false;
        seen[v] = true;
    }
    return true;
}

// Smallest distance of any non-zero output combination to the affine
// functions, from the Walsh spectrum.
template <std::size_t N>
int nonlinearity(const std::array<uint8_t, N>& t) {
    int maxWalsh = 0;
    for (std::size_t b = 1; b < N; ++b) {
        std::array<int, N> w;
        for (std::size_t x = 0; x < N; ++x) w[x] = (std::popcount(b & t[x]) & 1) ? -1 : 1;
        for (std::size_t h = 1; h < N; h <<= 1) {
            for (std::size_t i = 0; i < N; i += 2 * h) {
                for (std::size_t j = i; j < i + h; ++j) {
                    int u = w[j], v = w[j + h];
                    w[j] = u + v;
                    w[j + h] = u - v;
                }
            }
        }
        for (int v : w) maxWalsh = std::max(maxWalsh, std::abs(v));
    }
    return static_cast<int>(N / 2) - maxWalsh / 2;
}

template <std::size_t N>
int differentialUniformity(const std::array<uint8_t, N>& t) {
    int worst = 0;
    for (std::size_t dx = 1; dx < N; ++dx) {
        std::array<int, N> count{};
        for (std::size_t x = 0; x < N; ++x) ++count[t[x] ^ t[x ^ dx]];
        worst = std::max(worst, *std::max_element(count.begin(), count.end()));
    }
    return worst;
}

// Lowest algebraic degree among the output bits.
template <std::size_t N>
int minimumBitDegree(const std::array<uint8_t, N>& t, int bits) {
    int lowest = bits;
    for (int k = 0; k < bits; ++k) {
        std::array<uint8_t, N> f;
        for (std::size_t x = 0; x < N; ++x) f[x] = (t[x] >> k) & 1;
        for (std::size_t step = 1; step < N; step <<= 1) {
            for (std::size_t x = 0; x < N; ++x) {
                if (x & step) f[x] ^= f[x ^ step];
            }
        }
        int degree = 0;
        for (std::size_t m = 0; m < N; ++m) {
            if (f[m]) degree = std::max(degree, std::popcount(m));
        }
        lowest = std::min(lowest, degree);
    }
    return lowest;
}

// Affine over GF(2) iff t(x ^ y) ^ t(0) = (t(x) ^ t(0)) ^ (t(y) ^ t(0)) for all x, y.
template <std::size_t N>
bool isAffine(const std::array<uint8_t, N>& t) {
    for (std::size_t x = 0; x < N; ++x) {
        for (std::size_t y = 0; y < N; ++y) {
            if ((t[x ^ y] ^ t[0]) != (t[x] ^ t[y])) return false;
        }
    }
    return true;
}

struct ByteTable {
    std::string name;
    const std::array<uint8_t, 256>* table;
};

std::vector<ByteTable> byteTables() {
    std::vector<ByteTable> out = {{"Vesk2 S", &kVesk2S}};
    for (int i = 0; i < 10; ++i) out.push_back({"Vesk T" + std::to_string(i), &kVeskT[i]});
    return out;
}

}  // namespace

TEST(VeskTables, ByteTablesAreStrongPermutations) {
    for (const auto& bt : byteTables()) {
        SCOPED_TRACE(bt.name);
        const auto& t = *bt.table;
        ASSERT_TRUE(isPermutation(t));
        EXPECT_GE(nonlinearity(t), 112);
        EXPECT_LE(differentialUniformity(t), 4);
        EXPECT_EQ(minimumBitDegree(t, 8), 7);
        for (int x = 0; x < 256; ++x) {
            EXPECT_NE(t[x], x) << "fixed point " << x;
            EXPECT_NE(t[x], x ^ 0xFF) << "complement fixed point " << x;
        }
    }
}

TEST(VeskTables, ByteTablesDifferFromEachOther) {
    auto tables = byteTables();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        for (std::size_t j = i + 1; j < tables.size(); ++j) {
            int same = 0;
            for (int x = 0; x < 256; ++x) same += (*tables[i].table)[x] == (*tables[j].table)[x];
            EXPECT_LT(same, 16) << tables[i].name << " vs " << tables[j].name;
        }
    }
}

// P drives the nibble layer, the cipher's only non-linear step outside the
// S layers' rounds: it must be an optimal 4-bit permutation, non-affine in
// every output bit (an affine P would make that layer linear), with no
// fixed point.
TEST(VeskTables, NibbleTableIsOptimalAndNotAffine) {
    const auto& p = kVesk2P;
    ASSERT_TRUE(isPermutation(p));
    EXPECT_EQ(nonlinearity(p), 4);
    EXPECT_EQ(differentialUniformity(p), 4);
    EXPECT_EQ(minimumBitDegree(p, 4), 3);
    EXPECT_FALSE(isAffine(p));
    for (int v = 0; v < 16; ++v) EXPECT_NE(p[v], v) << v;
}

// The test's own measures are sound: they tell a known-weak table apart.
TEST(VeskTables, MeasuresRecogniseWeakTables) {
    std::array<uint8_t, 16> identity;
    for (int v = 0; v < 16; ++v) identity[v] = static_cast<uint8_t>(v);
    EXPECT_TRUE(isAffine(identity));
    EXPECT_EQ(nonlinearity(identity), 0);
    EXPECT_EQ(differentialUniformity(identity), 16);
    EXPECT_EQ(minimumBitDegree(identity, 4), 1);

    std::array<uint8_t, 256> rotation;
    for (int x = 0; x < 256; ++x) rotation[x] = static_cast<uint8_t>((x << 1 | x >> 7) ^ 0x5A);
    EXPECT_TRUE(isPermutation(rotation));
    EXPECT_EQ(nonlinearity(rotation), 0);
    EXPECT_EQ(differentialUniformity(rotation), 256);

    // Inverse tables undo their tables.
    for (int x = 0; x < 256; ++x) EXPECT_EQ(vesk2::kSInverse[kVesk2S[x]], x);
    for (int v = 0; v < 16; ++v) EXPECT_EQ(vesk2::kPInverse[kVesk2P[v]], v);
}
