// The GFNI path of vesk2fast compiled a second time with its GFNI
// instructions (and the AVX-512 form's vpternlogd) replaced by a branch-free
// software model, so that valgrind (which decodes neither GFNI nor EVEX) can
// follow its data flow: every shuffle pattern, blend and key index of the
// path is the real one. The model computes the same bytes, so the probe also
// checks it against the library.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace corvan::crypto::gfni_model {

inline uint8_t parity(uint8_t x) {
    x ^= static_cast<uint8_t>(x >> 4);
    x ^= static_cast<uint8_t>(x >> 2);
    x ^= static_cast<uint8_t>(x >> 1);
    return x & 1;
}

// Multiplication mod 0x11B without branches or tables.
inline uint8_t multiply(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        p ^= static_cast<uint8_t>(-(b & 1) & a);
        const uint8_t carry = static_cast<uint8_t>(-(a >> 7));
        a = static_cast<uint8_t>((a << 1) ^ (carry & 0x1B));
        b >>= 1;
    }
    return p;
}

// a^254 (the inverse, 0 for 0) by a fixed chain of squarings and products.
inline uint8_t inverse(uint8_t a) {
    uint8_t result = 1, base = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        const uint8_t product = multiply(result, base);
        result = (e & 1) ? product : result;  // e is public
        base = multiply(base, base);
    }
    return result;
}

template <bool Invert>
__attribute__((target("avx2"))) inline __m256i affine(__m256i x, __m256i a, int b) {
    alignas(32) uint8_t in[32], matrix[32], out[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(in), x);
    _mm256_store_si256(reinterpret_cast<__m256i*>(matrix), a);
    for (int i = 0; i < 32; ++i) {
        const uint8_t v = Invert ? inverse(in[i]) : in[i];
        const uint8_t* m = matrix + (i & ~7);
        uint8_t y = 0;
        for (int bit = 0; bit < 8; ++bit) y = static_cast<uint8_t>(y | parity(m[7 - bit] & v) << bit);
        out[i] = static_cast<uint8_t>(y ^ b);
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(out));
}

template <bool Invert>
__attribute__((target("avx2"))) inline __m128i affine128(__m128i x, __m128i a, int b) {
    const __m256i wide = affine<Invert>(_mm256_castsi128_si256(x), _mm256_castsi128_si256(a), b);
    return _mm256_castsi256_si128(wide);
}

// vpternlogd: the truth table (public) picks which of the eight minterms of
// a, b, c to OR together.
__attribute__((target("avx2"))) inline __m128i ternaryLogic(__m128i a, __m128i b, __m128i c, int imm) {
    const __m128i ones = _mm_set1_epi32(-1);
    __m128i r = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        if (((imm >> i) & 1) == 0) continue;
        const __m128i ta = (i & 4) ? a : _mm_xor_si128(a, ones);
        const __m128i tb = (i & 2) ? b : _mm_xor_si128(b, ones);
        const __m128i tc = (i & 1) ? c : _mm_xor_si128(c, ones);
        r = _mm_or_si128(r, _mm_and_si128(ta, _mm_and_si128(tb, tc)));
    }
    return r;
}

__attribute__((target("avx2"))) inline __m128i ternaryLogicZeroMasked(unsigned mask, __m128i a, __m128i b, __m128i c,
                                                                      int imm) {
    const __m128i keep = _mm_set_epi32((mask & 8) ? -1 : 0, (mask & 4) ? -1 : 0, (mask & 2) ? -1 : 0,
                                       (mask & 1) ? -1 : 0);
    return _mm_and_si128(ternaryLogic(a, b, c, imm), keep);
}

}  // namespace corvan::crypto::gfni_model

// The AVX-512 form is compiled for AVX2 here: valgrind decodes no EVEX
// instruction, and the model stands in for the only two it needs.
#define CORVAN_GFNI512 __attribute__((target("avx2")))
#undef _mm_gf2p8affine_epi64_epi8
#undef _mm_gf2p8affineinv_epi64_epi8
#undef _mm_ternarylogic_epi32
#undef _mm_maskz_ternarylogic_epi32
#define _mm_gf2p8affine_epi64_epi8(x, a, b) ::corvan::crypto::gfni_model::affine128<false>((x), (a), (b))
#define _mm_gf2p8affineinv_epi64_epi8(x, a, b) ::corvan::crypto::gfni_model::affine128<true>((x), (a), (b))
#define _mm_ternarylogic_epi32(a, b, c, imm) ::corvan::crypto::gfni_model::ternaryLogic((a), (b), (c), (imm))
#define _mm_maskz_ternarylogic_epi32(k, a, b, c, imm) \
    ::corvan::crypto::gfni_model::ternaryLogicZeroMasked((k), (a), (b), (c), (imm))

#undef _mm256_gf2p8affine_epi64_epi8
#undef _mm256_gf2p8affineinv_epi64_epi8
#define _mm256_gf2p8affine_epi64_epi8(x, a, b) ::corvan::crypto::gfni_model::affine<false>((x), (a), (b))
#define _mm256_gf2p8affineinv_epi64_epi8(x, a, b) ::corvan::crypto::gfni_model::affine<true>((x), (a), (b))
#define vesk2fast vesk2fast_model

#include "crypto/vesk2fast_gfni.cpp"

#undef vesk2fast

namespace corvan::crypto {

// One pass of every GFNI block function of the model, the round keys and
// the data taken as they are (the caller marks them).
void gfniModelRun(const uint32_t roundKeys[15][4], void (*markSecret)(void*, size_t), uint8_t* data,
                  uint8_t* iv, uint8_t* out, size_t blocks) {
    vesk2fast_model::GfniKeys keys;
    vesk2fast_model::gfniPrepare(roundKeys, keys);
    markSecret(&keys, sizeof keys);
    vesk2fast_model::gfniEncryptEcb(keys, data, out, blocks);
    vesk2fast_model::gfniDecryptEcb(keys, out, out, blocks);
    vesk2fast_model::gfniEncryptCbc(keys, iv, data, out, blocks);
    vesk2fast_model::gfniDecryptCbc(keys, iv, out, out, blocks);
    vesk2fast_model::gfniEncryptCbc512(keys, iv, out, out, blocks);
    std::memset(&keys, 0, sizeof keys);
}

}  // namespace corvan::crypto
