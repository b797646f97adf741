// The Vesk block cipher and the "vesk" algorithm module.
#include "crypto/vesk.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "crypto/modules.h"
#include "crypto/vesk2.h"
#include "crypto/vesk_tables.h"
#include "platform/byte_order.h"

namespace corvan::crypto {

namespace vesk {
namespace {

constexpr std::array<std::array<uint8_t, 256>, 10> buildInverses() {
    std::array<std::array<uint8_t, 256>, 10> inv{};
    for (int t = 0; t < 10; ++t) inv[t] = vesk2::invertPermutation(kVeskT[t]);
    return inv;
}
constexpr auto kVeskTInverse = buildInverses();

inline uint32_t rotl(uint32_t x, unsigned r) {
    return r ? (x << r) | (x >> (32 - r)) : x;
}
inline uint32_t rotr(uint32_t x, unsigned r) {
    return r ? (x >> r) | (x << (32 - r)) : x;
}
inline uint32_t byteOf(uint32_t w, int j) {
    return (w >> (24 - 8 * j)) & 0xFF;
}

// Substitutes every byte through the table and transposes the 4x4 byte
// square: byte i of output word j = table[byte j of input word i].
inline Words substituteTranspose(const Words& a, const std::array<uint8_t, 256>& t) {
    Words o;
    for (int j = 0; j < 4; ++j) {
        o[j] = uint32_t{t[byteOf(a[0], j)]} << 24 | uint32_t{t[byteOf(a[1], j)]} << 16 |
               uint32_t{t[byteOf(a[2], j)]} << 8 | uint32_t{t[byteOf(a[3], j)]};
    }
    return o;
}

inline Words loadWords(const uint8_t* p) {
    Words w;
    for (int i = 0; i < 4; ++i) w[i] = platform::loadBe32(p + 4 * i);
    return w;
}

inline void storeWords(uint8_t* p, const Words& w) {
    for (int i = 0; i < 4; ++i) platform::storeBe32(p + 4 * i, w[i]);
}

inline void xorWords(Words& x, const uint32_t* k) {
    for (int i = 0; i < 4; ++i) x[i] ^= k[i];
}

}  // namespace

Words coreRound(const Words& a, const uint32_t* v, int table) {
    Words o = substituteTranspose(a, kVeskT[table]);
    uint32_t y0 = o[0] + v[0], y1 = o[1] + v[1], y2 = o[2] + v[2], y3 = o[3] + v[3];
    const uint32_t h = mulfold(y0 ^ y2, v[0]);
    const uint32_t m = mulfold((y1 ^ y3) + h, v[3]);
    y0 ^= h + m;
    y2 ^= h + m;
    y1 ^= m;
    y3 ^= m;
    return {y0, y2, y1, y3};
}

Words coreRoundInverse(const Words& z, const uint32_t* v, int table) {
    const uint32_t h = mulfold(z[0] ^ z[1], v[0]);
    const uint32_t m = mulfold((z[2] ^ z[3]) + h, v[3]);
    Words o = {(z[0] ^ (h + m)) - v[0], (z[2] ^ m) - v[1], (z[1] ^ (h + m)) - v[2], (z[3] ^ m) - v[3]};
    // The transposition is its own inverse; the inverse table undoes T.
    return substituteTranspose(o, kVeskTInverse[table]);
}

Words mixForward(const Words& x, const uint32_t* w) {
    const uint32_t f = mulfold(w[0], x[0]);
    const uint32_t x1 = x[1] ^ f, x2 = x[2] ^ f, x3 = x[3] ^ f;
    const unsigned r = mulfold(w[3], x3) % 32;
    return {rotl(x1, r) + w[1], rotl(x2, r) + w[2], x3 + w[3], rotl(x[0], r) + w[0]};
}

Words mixBackward(const Words& x, const uint32_t* w) {
    const uint32_t a = x[2] - w[3];
    const unsigned r = mulfold(w[3], a) % 32;
    const uint32_t q = rotr(x[3] - w[0], r);
    const uint32_t f = mulfold(w[0], q);
    return {q, rotr(x[0] - w[1], r) ^ f, rotr(x[1] - w[2], r) ^ f, a ^ f};
}

void expandKey(const uint8_t* key, uint32_t roundKeys[kRoundKeyWords]) {
    Words a = loadWords(key), e = a;
    for (int i = 0; i < 10; ++i) {
        a = coreRound(a, e.data(), i);
        xorWords(e, a.data());
    }
    for (int i = 0; i < 20; ++i) {
        a = coreRound(a, e.data(), i % 10);
        xorWords(e, a.data());
        std::memcpy(roundKeys + 4 * i, a.data(), sizeof a);
    }
    OPENSSL_cleanse(a.data(), sizeof a);
    OPENSSL_cleanse(e.data(), sizeof e);
}

void encryptBlock(const uint32_t w[kRoundKeyWords], const uint8_t* in, uint8_t* out) {
    Words x = loadWords(in);
    xorWords(x, w);
    for (int k = 4; k <= 16; k += 4) x = mixForward(x, w + k);
    for (int r = 0; r < 10; ++r) x = coreRound(x, w + 20 + 4 * r, r);
    for (int k = 60; k <= 72; k += 4) x = mixBackward(x, w + k);
    xorWords(x, w + 76);
    storeWords(out, x);
}

void decryptBlock(const uint32_t w[kRoundKeyWords], const uint8_t* in, uint8_t* out) {
    Words x = loadWords(in);
    xorWords(x, w + 76);
    for (int k = 72; k >= 60; k -= 4) x = mixForward(x, w + k);
    for (int r = 9; r >= 0; --r) x = coreRoundInverse(x, w + 20 + 4 * r, r);
    for (int k = 16; k >= 4; k -= 4) x = mixBackward(x, w + k);
    xorWords(x, w);
    storeWords(out, x);
}

}  // namespace vesk

// The "vesk" algorithm: the 320-byte round-key block in the context's
// state field.

int32_t vesk_module_create(AlgorithmContext* ctx) {
    ctx->state = std::calloc(vesk::kRoundKeyWords, sizeof(uint32_t));
    return ctx->state ? 1 : 0;
}

int32_t vesk_module_destroy(AlgorithmContext* ctx) {
    if (ctx->state != nullptr) {
        OPENSSL_cleanse(ctx->state, vesk::kRoundKeyWords * sizeof(uint32_t));
        std::free(ctx->state);
    }
    ctx->state = nullptr;
    return 1;
}

int32_t vesk_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    if (ctx->state == nullptr || key == nullptr || length != vesk::kKeySize) return 32;
    vesk::expandKey(key, static_cast<uint32_t*>(ctx->state));
    return 1;
}

int32_t vesk_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    if (ctx->state == nullptr) return 0;
    vesk::encryptBlock(static_cast<const uint32_t*>(ctx->state), in, out);
    return 1;
}

int32_t vesk_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    if (ctx->state == nullptr) return 0;
    vesk::decryptBlock(static_cast<const uint32_t*>(ctx->state), in, out);
    return 1;
}

}  // namespace corvan::crypto
