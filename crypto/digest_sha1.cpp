// SHA-1 (FIPS 180-1, message words big-endian) and the "sha1" digest module.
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

template <typename F>
inline void steps(uint32_t v[5], uint32_t w[16], int first, uint32_t k, F f) {
    for (int t = first; t < first + 20; ++t) {
        uint32_t wt;
        if (t < 16) {
            wt = w[t];
        } else {
            // The message schedule, kept as a ring of 16 words.
            wt = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            w[t & 15] = wt;
        }
        const uint32_t temp = std::rotl(v[0], 5) + f(v[1], v[2], v[3]) + v[4] + wt + k;
        v[4] = v[3];
        v[3] = v[2];
        v[2] = std::rotl(v[1], 30);
        v[1] = v[0];
        v[0] = temp;
    }
}

void compressPortable(uint32_t h[5], const uint8_t block[64], detail::Sha1Words words) {
    uint32_t w[16];
    for (int t = 0; t < 16; ++t)
        w[t] = words == detail::Sha1Words::BigEndian ? loadBe32(block + 4 * t) : platform::loadLe32(block + 4 * t);
    uint32_t v[5] = {h[0], h[1], h[2], h[3], h[4]};
    steps(v, w, 0, 0x5a827999, [](uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); });
    steps(v, w, 20, 0x6ed9eba1, [](uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; });
    steps(v, w, 40, 0x8f1bbcdc,
          [](uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (b & d) | (c & d); });
    steps(v, w, 60, 0xca62c1d6, [](uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; });
    for (int i = 0; i < 5; ++i) h[i] += v[i];
    OPENSSL_cleanse(w, sizeof w);
}

// --- SHA instructions ------------------------------------------------------------
//
// The state sits in two registers: A, B, C, D (A in the top lane) and E in
// the top lane of another. Each group of four rounds takes four message
// words; the schedule runs four words ahead with sha1msg1/sha1msg2.

#define CORVAN_SHANI __attribute__((target("sha,ssse3,sse4.1")))

template <int I>
CORVAN_SHANI inline void shaGroup(__m128i& abcd, __m128i& previous, __m128i e0, __m128i (&w)[4]) {
    if constexpr (I >= 4) {
        // W[i] from W[i-4], W[i-3], W[i-2] and W[i-1].
        w[I & 3] = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(w[I & 3], w[(I + 1) & 3]), w[(I + 2) & 3]), w[(I + 3) & 3]);
    }
    __m128i e;
    if constexpr (I == 0)
        e = _mm_add_epi32(e0, w[0]);
    else
        e = _mm_sha1nexte_epu32(previous, w[I & 3]);
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
    if constexpr (I < 19) shaGroup<I + 1>(abcd, previous, e0, w);
}

CORVAN_SHANI void compressHardware(uint32_t h[5], const uint8_t* data, size_t blocks, detail::Sha1Words words) {
    const __m128i reverseBytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (size_t b = 0; b < blocks; ++b, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i e0Saved = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
            // Word t of the block goes to the top lane of its register.
            w[i] = words == detail::Sha1Words::BigEndian ? _mm_shuffle_epi8(m, reverseBytes)
                                                         : _mm_shuffle_epi32(m, 0x1B);
        }
        __m128i previous = abcd;
        shaGroup<0>(abcd, previous, e0, w);
        e0 = _mm_sha1nexte_epu32(previous, e0Saved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool hardware() {
    static const bool available = cpuFeatures().sha;
    return available;
}

void compress(uint32_t h[5], const uint8_t* data, size_t blocks) {
    detail::sha1_compress(h, data, blocks, detail::Sha1Words::BigEndian);
}

// The block buffer holds the message bytes in order.
inline uint8_t* bufferBytes(Sha1State& state) {
    return reinterpret_cast<uint8_t*>(state.block);
}

}  // namespace

namespace detail {

void sha1_compress_portable(uint32_t h[5], const uint8_t* data, size_t blocks, Sha1Words words) {
    for (size_t b = 0; b < blocks; ++b) compressPortable(h, data + 64 * b, words);
}

void sha1_compress(uint32_t h[5], const uint8_t* data, size_t blocks, Sha1Words words) {
    if (hardware())
        compressHardware(h, data, blocks, words);
    else
        sha1_compress_portable(h, data, blocks, words);
}

bool sha_uses_hardware() {
    return hardware();
}

}  // namespace detail

void sha1_init(Sha1State& state) {
    state.count[0] = 0;
    state.count[1] = 0;
    state.h[0] = 0x67452301;
    state.h[1] = 0xefcdab89;
    state.h[2] = 0x98badcfe;
    state.h[3] = 0x10325476;
    state.h[4] = 0xc3d2e1f0;
}

void sha1_update(Sha1State& state, const uint8_t* data, size_t length) {
    if (length == 0) return;
    uint8_t* buffer = bufferBytes(state);
    size_t used = state.count[0] & 63u;
    const uint64_t count = ((uint64_t{state.count[1]} << 32) | state.count[0]) + length;
    state.count[0] = static_cast<uint32_t>(count);
    state.count[1] = static_cast<uint32_t>(count >> 32);

    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(buffer + used, data, take);
        data += take;
        length -= take;
        used += take;
        if (used < 64) return;
        compress(state.h, buffer, 1);
    }
    const size_t blocks = length / 64;
    if (blocks != 0) compress(state.h, data, blocks);
    data += 64 * blocks;
    length -= 64 * blocks;
    if (length != 0) std::memcpy(buffer, data, length);
}

void sha1_final(Sha1State& state, uint8_t out[kSha1DigestSize]) {
    uint8_t bits[8];
    storeBe32(bits, (state.count[1] << 3) | (state.count[0] >> 29));
    storeBe32(bits + 4, state.count[0] << 3);
    static constexpr uint8_t kPadding[64] = {0x80};
    const size_t used = state.count[0] & 63u;
    sha1_update(state, kPadding, used < 56 ? 56 - used : 120 - used);
    sha1_update(state, bits, sizeof(bits));
    for (int i = 0; i < 5; ++i) storeBe32(out + 4 * i, state.h[i]);
    OPENSSL_cleanse(state.block, sizeof(state.block));
}

// --- "sha1" module ---------------------------------------------------------------

namespace {
using Module = detail::DigestModule<Sha1State, sha1_init, sha1_update, sha1_final, CRLIB_OK>;
}  // namespace

int32_t sha1_module_create(AlgorithmContext* ctx) { return Module::create(ctx); }
int32_t sha1_module_destroy(AlgorithmContext* ctx) { return Module::destroy(ctx); }
int32_t sha1_module_init(AlgorithmContext* ctx) { return Module::init(ctx); }
int32_t sha1_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length) {
    return Module::update(ctx, data, length);
}
int32_t sha1_module_final(AlgorithmContext* ctx, uint8_t* out) { return Module::final(ctx, out); }

}  // namespace corvan::crypto
