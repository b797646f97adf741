// MD5 (RFC 1321) and the "md5" digest module.
#include <bit>
#include <cstring>

#include "crypto/digests.h"
#include "crypto/module_state.h"
#include "crypto/modules.h"
#include "platform/byte_order.h"

namespace corvan::crypto {

using platform::loadLe32;
using platform::storeLe32;
namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), as RFC 1321 lists them.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts per round, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One MD5 step: a = b + ((a + F(b, c, d) + X[k] + T[i]) <<< s), then the
// words rotate (a, b, c, d) -> (d, a, b, c).
template <typename F>
inline void steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t x[16], int round,
                  int first, int stride, F f) {
    for (int j = 0; j < 16; ++j) {
        const int i = 16 * round + j;
        const uint32_t sum = a + f(b, c, d) + x[(first + stride * j) & 15] + kT[i];
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(sum, kShift[round][j & 3]);
    }
}

void compress(uint32_t abcd[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(block + 4 * i);
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    steps(a, b, c, d, x, 0, 0, 1, [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); });
    steps(a, b, c, d, x, 1, 1, 5, [](uint32_t u, uint32_t v, uint32_t w) { return (u & w) | (v & ~w); });
    steps(a, b, c, d, x, 2, 5, 3, [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; });
    steps(a, b, c, d, x, 3, 0, 7, [](uint32_t u, uint32_t v, uint32_t w) { return v ^ (u | ~w); });
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

}  // namespace

void md5_init(Md5State& state) {
    state.count[0] = 0;
    state.count[1] = 0;
    state.abcd[0] = 0x67452301;
    state.abcd[1] = 0xefcdab89;
    state.abcd[2] = 0x98badcfe;
    state.abcd[3] = 0x10325476;
}

void md5_update(Md5State& state, const uint8_t* data, size_t length) {
    if (length == 0) return;
    size_t used = state.count[0] & 63u;
    const uint64_t count = ((uint64_t{state.count[1]} << 32) | state.count[0]) + length;
    state.count[0] = static_cast<uint32_t>(count);
    state.count[1] = static_cast<uint32_t>(count >> 32);

    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(state.buffer + used, data, take);
        data += take;
        length -= take;
        used += take;
        if (used < 64) return;
        compress(state.abcd, state.buffer);
    }
    for (; length >= 64; data += 64, length -= 64) compress(state.abcd, data);
    if (length != 0) std::memcpy(state.buffer, data, length);
}

void md5_final(Md5State& state, uint8_t out[kMd5DigestSize]) {
    uint8_t bits[8];
    storeLe32(bits, state.count[0] << 3);
    storeLe32(bits + 4, (state.count[1] << 3) | (state.count[0] >> 29));
    // 0x80, then zeros up to 56 bytes modulo 64, then the bit count.
    static constexpr uint8_t kPadding[64] = {0x80};
    const size_t used = state.count[0] & 63u;
    md5_update(state, kPadding, used < 56 ? 56 - used : 120 - used);
    md5_update(state, bits, sizeof(bits));
    for (int i = 0; i < 4; ++i) storeLe32(out + 4 * i, state.abcd[i]);
    OPENSSL_cleanse(state.buffer, sizeof(state.buffer));
}

// --- "md5" module ---------------------------------------------------------------

namespace {
// md5 refuses an update of no bytes with 32 and keeps what came before.
using Module = detail::DigestModule<Md5State, md5_init, md5_update, md5_final, CRLIB_CALLBACK_FAILED>;
}  // namespace

int32_t md5_module_create(AlgorithmContext* ctx) { return Module::create(ctx); }
int32_t md5_module_destroy(AlgorithmContext* ctx) { return Module::destroy(ctx); }
int32_t md5_module_init(AlgorithmContext* ctx) { return Module::init(ctx); }
int32_t md5_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length) {
    return Module::update(ctx, data, length);
}
int32_t md5_module_final(AlgorithmContext* ctx, uint8_t* out) { return Module::final(ctx, out); }

}  // namespace corvan::crypto
