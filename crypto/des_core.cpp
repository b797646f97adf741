// DES (FIPS 46-3) with combined S-box/permutation tables.
//
// The published tables (IP, PC-1, PC-2, the left shifts, E, P and the eight
// S-boxes) are written out below as the standard lists them, bit 1 being the
// most significant bit. The fast paths are derived from them at compile time:
//  - the eight SP tables are S-box i followed by P, computed from the S-boxes
//    and P;
//  - the initial and final permutations run as a short network of bit-group
//    swaps, which static_asserts check bit by bit against IP and its inverse;
//  - the expansion E is done by two rotations of R (see roundF), which a
//    static_assert checks against E for every bit;
//  - PC-1 and PC-2 run as XORs of per-nibble tables computed from them.
#include "crypto/des_core.h"

#include <array>
#include <bit>
#include <cstddef>

#include "platform/byte_order.h"

namespace corvan::crypto {

using platform::loadBe32;
using platform::storeBe32;

namespace {

using Table = std::array<uint8_t, 64>;

constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes: kS[box][row][column].
constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Applies a standard permutation table: output bit j (1 = most significant of
// `outBits`) is input bit table[j - 1] (1 = most significant of `inBits`).
constexpr uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    for (int j = 0; j < outBits; ++j) {
        out = (out << 1) | ((in >> (inBits - table[j])) & 1u);
    }
    return out;
}

// --- Compile-time checks of the published tables ---------------------------

constexpr bool sboxRowsArePermutations() {
    for (const auto& box : kS) {
        for (const auto& row : box) {
            unsigned seen = 0;
            for (uint8_t v : row) seen |= 1u << v;
            if (seen != 0xFFFFu) return false;
        }
    }
    return true;
}
static_assert(sboxRowsArePermutations());

constexpr bool fpInvertsIp() {
    for (int j = 0; j < 64; ++j) {
        if (kIp[kFp[j] - 1] != j + 1) return false;
    }
    return true;
}
static_assert(fpInvertsIp());

// --- Combined S-box and P tables --------------------------------------------

using SpTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTables makeSpTables() {
    SpTables sp{};
    for (int box = 0; box < 8; ++box) {
        for (unsigned v = 0; v < 64; ++v) {
            const unsigned row = ((v >> 4) & 2u) | (v & 1u);
            const unsigned column = (v >> 1) & 0xFu;
            const uint64_t before = static_cast<uint64_t>(kS[box][row][column]) << (28 - 4 * box);
            sp[box][v] = static_cast<uint32_t>(permute(before, 32, kP, 32));
        }
    }
    return sp;
}
constexpr SpTables kSp = makeSpTables();

// --- Expansion by rotation ---------------------------------------------------
//
// E's group i (0-based) is the six bits 4i .. 4i+5 of R (1-based, cyclic), so
// rotl(R, 4i + 5) holds it in its low six bits. Two rotations serve all eight
// groups: rotl(R, 5) holds groups 0, 6, 4, 2 at shifts 0, 8, 16, 24 and
// rotl(R, 1) holds groups 7, 5, 3, 1 at the same shifts. The subkey words are
// laid out to match.
constexpr int kGroupWord[8] = {0, 1, 0, 1, 0, 1, 0, 1};
constexpr int kGroupShift[8] = {0, 24, 24, 16, 16, 8, 8, 0};

constexpr uint32_t expansionGroup(uint32_t r, int group) {
    const uint32_t word = kGroupWord[group] == 0 ? std::rotl(r, 5) : std::rotl(r, 1);
    return (word >> kGroupShift[group]) & 0x3Fu;
}

constexpr bool rotationMatchesE() {
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t r = 1u << bit;
        const uint64_t e = permute(r, 32, kE, 48);
        for (int group = 0; group < 8; ++group) {
            if (expansionGroup(r, group) != ((e >> (42 - 6 * group)) & 0x3Fu)) return false;
        }
    }
    return true;
}
static_assert(rotationMatchesE());

// --- Initial and final permutations as swap networks --------------------------

constexpr void swapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// In: the block's first and second 32-bit halves. Out: L0 and R0.
constexpr void initialPermutation(uint32_t& l, uint32_t& r) {
    swapBits(l, r, 4, 0x0F0F0F0Fu);
    swapBits(l, r, 16, 0x0000FFFFu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(r, l, 8, 0x00FF00FFu);
    swapBits(l, r, 1, 0x55555555u);
}

// The same swaps in reverse order. In: R16 and L16. Out: the output halves.
constexpr void finalPermutation(uint32_t& l, uint32_t& r) {
    swapBits(l, r, 1, 0x55555555u);
    swapBits(r, l, 8, 0x00FF00FFu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(l, r, 16, 0x0000FFFFu);
    swapBits(l, r, 4, 0x0F0F0F0Fu);
}

constexpr bool networkMatches(bool initial) {
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t in = uint64_t{1} << bit;
        uint32_t l = static_cast<uint32_t>(in >> 32);
        uint32_t r = static_cast<uint32_t>(in);
        if (initial) {
            initialPermutation(l, r);
        } else {
            finalPermutation(l, r);
        }
        const uint64_t fast = (uint64_t{l} << 32) | r;
        if (fast != permute(in, 64, initial ? kIp : kFp, 64)) return false;
    }
    return true;
}
static_assert(networkMatches(true));
static_assert(networkMatches(false));

// --- Key schedule by nibble tables -------------------------------------------------
//
// PC-1 and PC-2 are linear in the bits, so each is the XOR of the images of
// the input's nibbles: one 16-entry table per nibble position, computed from
// the published tables. The PC-2 tables give the subkey directly as the two
// words the round function reads.

// The two round-function words of a 48-bit subkey (bit 1 most significant).
constexpr std::array<uint32_t, 2> subkeyWords(uint64_t subkey) {
    std::array<uint32_t, 2> words{0, 0};
    for (int group = 0; group < 8; ++group) {
        const uint32_t bits = static_cast<uint32_t>(subkey >> (42 - 6 * group)) & 0x3Fu;
        words[kGroupWord[group]] |= bits << kGroupShift[group];
    }
    return words;
}

using Pc1Tables = std::array<std::array<uint64_t, 16>, 16>;
using Pc2Tables = std::array<std::array<std::array<uint32_t, 2>, 16>, 14>;

constexpr Pc1Tables makePc1Tables() {
    Pc1Tables t{};
    for (int position = 0; position < 16; ++position) {
        for (uint64_t v = 0; v < 16; ++v) t[position][v] = permute(v << (60 - 4 * position), 64, kPc1, 56);
    }
    return t;
}

constexpr Pc2Tables makePc2Tables() {
    Pc2Tables t{};
    for (int position = 0; position < 14; ++position) {
        for (uint64_t v = 0; v < 16; ++v) {
            t[position][v] = subkeyWords(permute(v << (52 - 4 * position), 56, kPc2, 48));
        }
    }
    return t;
}

constexpr Pc1Tables kPc1Tables = makePc1Tables();
constexpr Pc2Tables kPc2Tables = makePc2Tables();

// --- Runtime ------------------------------------------------------------------

inline uint32_t roundF(uint32_t r, const uint32_t* k) {
    const uint32_t a = std::rotl(r, 5) ^ k[0];
    const uint32_t b = std::rotl(r, 1) ^ k[1];
    return kSp[0][a & 0x3F] ^ kSp[6][(a >> 8) & 0x3F] ^ kSp[4][(a >> 16) & 0x3F] ^ kSp[2][(a >> 24) & 0x3F] ^
           kSp[7][b & 0x3F] ^ kSp[5][(b >> 8) & 0x3F] ^ kSp[3][(b >> 16) & 0x3F] ^ kSp[1][(b >> 24) & 0x3F];
}

// Runs the 16 rounds with the subkey pairs taken from index `first` onwards
// in steps of `step` (+2 for encryption, -2 for decryption).
inline void crypt(const uint32_t* subkeys, int first, int step, const uint8_t in[8], uint8_t out[8]) {
    uint32_t l = loadBe32(in);
    uint32_t r = loadBe32(in + 4);
    initialPermutation(l, r);
    int k = first;
    for (int round = 0; round < 16; round += 2) {
        l ^= roundF(r, subkeys + k);
        k += step;
        r ^= roundF(l, subkeys + k);
        k += step;
    }
    // The output of the last round is R16 L16.
    finalPermutation(r, l);
    storeBe32(out, r);
    storeBe32(out + 4, l);
}

}  // namespace

void des_set_key(DesKeySchedule& schedule, const uint8_t key[8]) {
    uint64_t cd = 0;
    for (int i = 0; i < 8; ++i) {
        cd ^= kPc1Tables[2 * i][key[i] >> 4] ^ kPc1Tables[2 * i + 1][key[i] & 0x0F];
    }
    uint32_t c = static_cast<uint32_t>(cd >> 28);
    uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFFu);
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
        const uint64_t both = (uint64_t{c} << 28) | d;
        uint32_t word0 = 0;
        uint32_t word1 = 0;
        for (int position = 0; position < 14; ++position) {
            const auto& words = kPc2Tables[position][(both >> (52 - 4 * position)) & 0x0F];
            word0 ^= words[0];
            word1 ^= words[1];
        }
        schedule.subkeys[2 * round] = word0;
        schedule.subkeys[2 * round + 1] = word1;
    }
}

void des_encrypt_block(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]) {
    crypt(schedule.subkeys, 0, 2, in, out);
}

void des_decrypt_block(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]) {
    crypt(schedule.subkeys, 30, -2, in, out);
}

}  // namespace corvan::crypto
