// The GFNI path of vesk2fast compiled a second time with its two GFNI
// instructions replaced by a branch-free software model, so that valgrind
// (which does not decode GFNI) can follow its data flow: every shuffle
// pattern, blend and key index of the path is the real one. The model
// computes the same bytes, so the probe also checks it against the library.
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

}  // namespace corvan::crypto::gfni_model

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
    std::memset(&keys, 0, sizeof keys);
}

}  // namespace corvan::crypto
