// The Vesk2 nibble layer on whole 32-bit words, as a Boolean circuit.
//
// Bit j of the four words w0..w3 forms a 4-bit value v = w0_j + 2 w1_j +
// 4 w2_j + 8 w3_j that the layer replaces by P[v]. Each output bit of P is a
// polynomial over GF(2) in the four input bits (its algebraic normal form);
// evaluating the polynomials on whole words does all 32 positions at once.
// The coefficients are derived from the table at compile time, so the
// circuit always follows the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/vesk2.h"

namespace corvan::crypto::vesk2 {

// anf[k] bit m set: the monomial of the input bits in m is in output bit k.
constexpr std::array<uint16_t, 4> algebraicNormalForm(const std::array<uint8_t, 16>& table) {
    std::array<uint16_t, 4> anf{};
    for (int k = 0; k < 4; ++k) {
        int f[16];
        for (int x = 0; x < 16; ++x) f[x] = (table[x] >> k) & 1;
        for (int step = 1; step < 16; step <<= 1) {
            for (int x = 0; x < 16; ++x) {
                if (x & step) f[x] ^= f[x ^ step];
            }
        }
        for (int m = 0; m < 16; ++m) {
            if (f[m]) anf[k] = static_cast<uint16_t>(anf[k] | (1u << m));
        }
    }
    return anf;
}

inline constexpr std::array<uint16_t, 4> kPAnf = algebraicNormalForm(kVesk2P);
inline constexpr std::array<uint16_t, 4> kPInverseAnf = algebraicNormalForm(kPInverse);

namespace detail {

constexpr std::size_t lowestBit(std::size_t m) {
    std::size_t b = 0;
    while (b < 3 && !((m >> b) & 1)) ++b;
    return b;
}

template <const std::array<uint16_t, 4>& Anf, std::size_t... M>
inline void evalAnf(uint32_t& w0, uint32_t& w1, uint32_t& w2, uint32_t& w3, std::index_sequence<M...>) {
    const uint32_t x[4] = {w0, w1, w2, w3};
    uint32_t mono[16];
    mono[0] = ~0u;
    // Each monomial extends the one without its lowest variable.
    ((M == 0 ? void() : void(mono[M] = mono[M & (M - 1)] & x[lowestBit(M)])), ...);
    uint32_t y0 = 0, y1 = 0, y2 = 0, y3 = 0;
    ((y0 ^= ((Anf[0] >> M) & 1) ? mono[M] : 0u), ...);
    ((y1 ^= ((Anf[1] >> M) & 1) ? mono[M] : 0u), ...);
    ((y2 ^= ((Anf[2] >> M) & 1) ? mono[M] : 0u), ...);
    ((y3 ^= ((Anf[3] >> M) & 1) ? mono[M] : 0u), ...);
    w0 = y0;
    w1 = y1;
    w2 = y2;
    w3 = y3;
}

}  // namespace detail

// The layer on four words; which end of a word is its low byte does not
// matter as long as all four are read the same way.
inline void nibbleWords(uint32_t& w0, uint32_t& w1, uint32_t& w2, uint32_t& w3) {
    detail::evalAnf<kPAnf>(w0, w1, w2, w3, std::make_index_sequence<16>{});
}

inline void nibbleWordsInverse(uint32_t& w0, uint32_t& w1, uint32_t& w2, uint32_t& w3) {
    detail::evalAnf<kPInverseAnf>(w0, w1, w2, w3, std::make_index_sequence<16>{});
}

}  // namespace corvan::crypto::vesk2
