// AES-NI paths: the round keys are converted to the instructions' byte order
// once per call, then up to eight independent blocks run through the rounds
// together (ECB both ways, CBC decryption); CBC encryption is a chain and
// runs one block at a time.
#include "crypto/aes_ni.h"

#include <immintrin.h>

#include <algorithm>

#define CORVAN_AESNI __attribute__((target("aes,ssse3,sse4.1")))

namespace corvan::crypto::detail {
namespace {

constexpr int kMaxRounds = 14;
constexpr size_t kLanes = 8;

struct Loaded {
    __m128i k[kMaxRounds + 1];
    int rounds;
};

CORVAN_AESNI inline void load(const AesNiKeys& keys, Loaded& l) {
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    l.rounds = std::clamp(keys.rounds, 0, kMaxRounds);
    for (int r = 0; r <= l.rounds; ++r) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.roundWords + r * keys.stride));
        l.k[r] = _mm_shuffle_epi8(w, swap);
    }
}

CORVAN_AESNI inline void wipe(Loaded& l) {
    for (auto& k : l.k) k = _mm_setzero_si128();
    __asm__ volatile("" : : "r"(&l) : "memory");
}

CORVAN_AESNI inline __m128i encryptOne(const Loaded& l, __m128i x) {
    x = _mm_xor_si128(x, l.k[0]);
    for (int r = 1; r < l.rounds; ++r) x = _mm_aesenc_si128(x, l.k[r]);
    return _mm_aesenclast_si128(x, l.k[l.rounds]);
}

template <bool Encrypt, size_t N>
CORVAN_AESNI inline void lanesOf(const Loaded& l, __m128i (&x)[N]) {
    constexpr size_t count = N;
#pragma GCC unroll 8
    for (size_t i = 0; i < count; ++i) x[i] = _mm_xor_si128(x[i], l.k[0]);
    for (int r = 1; r < l.rounds; ++r) {
        const __m128i k = l.k[r];
#pragma GCC unroll 8
        for (size_t i = 0; i < count; ++i) x[i] = Encrypt ? _mm_aesenc_si128(x[i], k) : _mm_aesdec_si128(x[i], k);
    }
    const __m128i k = l.k[l.rounds];
#pragma GCC unroll 8
    for (size_t i = 0; i < count; ++i)
        x[i] = Encrypt ? _mm_aesenclast_si128(x[i], k) : _mm_aesdeclast_si128(x[i], k);
}


inline __m128i loadBlock(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void storeBlock(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One group of N blocks, N fixed at compile time so that the blocks stay
// in registers; CBC decryption XORs each block with the ciphertext before
// it (`chain` for the first) and returns the group's last ciphertext block.
template <bool Encrypt, bool Cbc, size_t N>
CORVAN_AESNI inline __m128i group(const Loaded& l, const uint8_t* in, uint8_t* out, __m128i chain) {
    __m128i c[N], x[N];
    // Every block of the group is read before any is written: in and out
    // may be the same buffer.
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) x[i] = c[i] = loadBlock(in + 16 * i);
    lanesOf<Encrypt, N>(l, x);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        if constexpr (Cbc) {
            storeBlock(out + 16 * i, _mm_xor_si128(x[i], chain));
            chain = c[i];
        } else {
            storeBlock(out + 16 * i, x[i]);
        }
    }
    return chain;
}

template <bool Encrypt, bool Cbc>
CORVAN_AESNI __m128i run(const Loaded& l, const uint8_t* in, uint8_t* out, size_t blocks, __m128i chain) {
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes)
        chain = group<Encrypt, Cbc, kLanes>(l, in, out, chain);
    for (; blocks != 0; --blocks, in += 16, out += 16) chain = group<Encrypt, Cbc, 1>(l, in, out, chain);
    return chain;
}

}  // namespace

CORVAN_AESNI void aesni_encrypt_ecb(const AesNiKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    Loaded l;
    load(keys, l);
    run<true, false>(l, in, out, blocks, _mm_setzero_si128());
    wipe(l);
}

CORVAN_AESNI void aesni_decrypt_ecb(const AesNiKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    Loaded l;
    load(keys, l);
    run<false, false>(l, in, out, blocks, _mm_setzero_si128());
    wipe(l);
}

CORVAN_AESNI void aesni_encrypt_cbc(const AesNiKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
    Loaded l;
    load(keys, l);
    __m128i chain = loadBlock(iv);
    for (size_t b = 0; b < blocks; ++b) {
        chain = encryptOne(l, _mm_xor_si128(loadBlock(in + 16 * b), chain));
        storeBlock(out + 16 * b, chain);
    }
    storeBlock(iv, chain);
    wipe(l);
}

CORVAN_AESNI void aesni_decrypt_cbc(const AesNiKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
    Loaded l;
    load(keys, l);
    storeBlock(iv, run<false, true>(l, in, out, blocks, loadBlock(iv)));
    wipe(l);
}

}  // namespace corvan::crypto::detail
