// SHA-256 (FIPS 180-2) and the "sha256" digest module.
#include <immintrin.h>
#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/digests.h"
#include "crypto/module_state.h"
#include "crypto/modules.h"
#include "crypto/sha_compress.h"
#include "platform/byte_order.h"

namespace corvan::crypto {

using platform::loadBe32;
using platform::storeBe32;

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes, as FIPS 180-2 lists them.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void compressPortable(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = loadBe32(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = hh + s1 + ch + kK[t] + w[t];
        const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
    OPENSSL_cleanse(w, sizeof w);
}

// --- SHA instructions ------------------------------------------------------------
//
// The state sits in two registers, A B E F and C D G H; sha256rnds2 runs two
// rounds on the low two words of the message-plus-constant register. The
// schedule makes four words at a time with sha256msg1/sha256msg2.

#define CORVAN_SHANI __attribute__((target("sha,ssse3,sse4.1")))

template <int I>
CORVAN_SHANI inline void shaGroup(__m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
    if constexpr (I >= 4) {
        // W[i] = msg2(msg1(W[i-4], W[i-3]) + words t-7..t-4, W[i-1]).
        __m128i t = _mm_sha256msg1_epu32(w[I & 3], w[(I + 1) & 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(I + 3) & 3], w[(I + 2) & 3], 4));
        w[I & 3] = _mm_sha256msg2_epu32(t, w[(I + 3) & 3]);
    }
    __m128i m = _mm_add_epi32(w[I & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * I)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
    m = _mm_shuffle_epi32(m, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
    if constexpr (I < 15) shaGroup<I + 1>(abef, cdgh, w);
}

CORVAN_SHANI void compressHardware(uint32_t h[8], const uint8_t* data, size_t blocks) {
    const __m128i swapWords = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // C D A B
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // E F G H
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (size_t b = 0; b < blocks; ++b, data += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swapWords);
        shaGroup<0>(abef, cdgh, w);
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool hardware() {
    static const bool available = cpuFeatures().sha;
    return available;
}

}  // namespace

namespace detail {

void sha256_compress_portable(uint32_t h[8], const uint8_t* data, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) compressPortable(h, data + 64 * b);
}

void sha256_compress(uint32_t h[8], const uint8_t* data, size_t blocks) {
    if (hardware())
        compressHardware(h, data, blocks);
    else
        sha256_compress_portable(h, data, blocks);
}

}  // namespace detail

void sha256_init(Sha256State& state) {
    static constexpr uint32_t kH0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state.h, kH0, sizeof(kH0));
    state.countLow = 0;
    state.countHigh = 0;
    state.buffered = 0;
}

void sha256_update(Sha256State& state, const uint8_t* data, size_t length) {
    if (length == 0) return;
    const uint64_t count = ((uint64_t{state.countHigh} << 32) | state.countLow) + length;
    state.countLow = static_cast<uint32_t>(count);
    state.countHigh = static_cast<uint32_t>(count >> 32);

    // `buffered` is only ever below 64 here; the mask keeps a damaged record
    // from indexing outside the block.
    size_t used = state.buffered & 63u;
    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(state.block + used, data, take);
        data += take;
        length -= take;
        used += take;
        if (used < 64) {
            state.buffered = static_cast<uint32_t>(used);
            return;
        }
        detail::sha256_compress(state.h, state.block, 1);
    }
    const size_t blocks = length / 64;
    if (blocks != 0) detail::sha256_compress(state.h, data, blocks);
    data += 64 * blocks;
    length -= 64 * blocks;
    if (length != 0) std::memcpy(state.block, data, length);
    state.buffered = static_cast<uint32_t>(length);
}

void sha256_final(Sha256State& state, uint8_t out[kSha256DigestSize]) {
    uint8_t bits[8];
    storeBe32(bits, (state.countHigh << 3) | (state.countLow >> 29));
    storeBe32(bits + 4, state.countLow << 3);
    static constexpr uint8_t kPadding[64] = {0x80};
    const size_t used = state.buffered & 63u;
    sha256_update(state, kPadding, used < 56 ? 56 - used : 120 - used);
    sha256_update(state, bits, sizeof(bits));
    for (int i = 0; i < 8; ++i) storeBe32(out + 4 * i, state.h[i]);
    OPENSSL_cleanse(state.block, sizeof(state.block));
}

// --- "sha256" module -------------------------------------------------------------

namespace {
using Module = detail::DigestModule<Sha256State, sha256_init, sha256_update, sha256_final, CRLIB_OK>;
}  // namespace

int32_t sha256_module_create(AlgorithmContext* ctx) { return Module::create(ctx); }
int32_t sha256_module_destroy(AlgorithmContext* ctx) { return Module::destroy(ctx); }
int32_t sha256_module_init(AlgorithmContext* ctx) { return Module::init(ctx); }
int32_t sha256_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length) {
    return Module::update(ctx, data, length);
}
int32_t sha256_module_final(AlgorithmContext* ctx, uint8_t* out) { return Module::final(ctx, out); }

}  // namespace corvan::crypto
