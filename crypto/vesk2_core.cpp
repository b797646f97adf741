// Vesk2 in row-word form: the token library's core functions and the
// "vesk2" algorithm module.
#include "crypto/vesk2_core.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/modules.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_nibble.h"

namespace corvan::crypto {

namespace vesk2 {
namespace {

constexpr uint32_t kLowBits = 0x01010101u;
constexpr uint32_t kHighSeven = 0xFEFEFEFEu;

inline uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
// rotl1, rotr1 and lsb7 on the four bytes of a word at once.
inline uint32_t rotl1x4(uint32_t x) {
    return ((x << 1) & kHighSeven) | ((x >> 7) & kLowBits);
}
inline uint32_t rotr1x4(uint32_t x) {
    return ((x >> 1) & ~(kLowBits << 7)) | ((x << 7) & (kLowBits << 7));
}
inline uint32_t lsb7x4(uint32_t x) {
    return x ^ ((x >> 7) & kLowBits);
}

inline uint32_t substituteWord(uint32_t x) {
    return uint32_t{kVesk2S[x & 0xFF]} | uint32_t{kVesk2S[(x >> 8) & 0xFF]} << 8 |
           uint32_t{kVesk2S[(x >> 16) & 0xFF]} << 16 | uint32_t{kVesk2S[x >> 24]} << 24;
}
inline uint32_t substituteWordInverse(uint32_t x) {
    return uint32_t{kSInverse[x & 0xFF]} | uint32_t{kSInverse[(x >> 8) & 0xFF]} << 8 |
           uint32_t{kSInverse[(x >> 16) & 0xFF]} << 16 | uint32_t{kSInverse[x >> 24]} << 24;
}

inline void substituteRows(uint32_t r[4]) {
    for (int j = 0; j < 4; ++j) r[j] = substituteWord(r[j]);
}
inline void substituteRowsInverse(uint32_t r[4]) {
    for (int j = 0; j < 4; ++j) r[j] = substituteWordInverse(r[j]);
}
inline void addRows(uint32_t r[4], const uint32_t k[4]) {
    for (int j = 0; j < 4; ++j) r[j] ^= k[j];
}

// Row words <-> column words (column k little-endian: row 0 in its low
// byte), the form the nibble layer reads. The same byte transpose both ways.
inline void transpose(const uint32_t in[4], uint32_t out[4]) {
    for (int k = 0; k < 4; ++k) {
        out[k] = ((in[0] >> (8 * k)) & 0xFF) | ((in[1] >> (8 * k)) & 0xFF) << 8 |
                 ((in[2] >> (8 * k)) & 0xFF) << 16 | ((in[3] >> (8 * k)) & 0xFF) << 24;
    }
}

void encryptRows(const Vesk2Schedule& ks, uint32_t s[4]) {
    auto round = [&](int r) {
        addRows(s, ks.roundKeys[r]);
        substituteRows(s);
        rowDiffuse(s);
    };
    for (int r = 0; r <= 3; ++r) round(r);
    addRows(s, ks.roundKeys[4]);
    rowNibbleLayer(s);
    for (int r = 5; r <= 8; ++r) round(r);
    addRows(s, ks.roundKeys[9]);
    rowNibbleLayer(s);
    for (int r = 10; r <= 12; ++r) round(r);
    addRows(s, ks.roundKeys[13]);
    substituteRows(s);
    addRows(s, ks.roundKeys[14]);
}

void decryptRows(const Vesk2Schedule& ks, uint32_t s[4]) {
    auto round = [&](int r) {
        rowDiffuseInverse(s);
        substituteRowsInverse(s);
        addRows(s, ks.roundKeys[r]);
    };
    addRows(s, ks.roundKeys[14]);
    substituteRowsInverse(s);
    addRows(s, ks.roundKeys[13]);
    for (int r = 12; r >= 10; --r) round(r);
    rowNibbleLayerInverse(s);
    addRows(s, ks.roundKeys[9]);
    for (int r = 8; r >= 5; --r) round(r);
    rowNibbleLayerInverse(s);
    addRows(s, ks.roundKeys[4]);
    for (int r = 3; r >= 0; --r) round(r);
}

void expandRows(const uint8_t* key, Vesk2Schedule& ks) {
    uint32_t lo[4], hi[4], bc[4];
    rowsFromBytes(key, lo);
    rowsFromBytes(key + 16, hi);
    rowsFromBytes(kBuiltInConstant.data(), bc);
    const uint32_t* templates[3] = {bc, lo, hi};
    // Round key n and its template (0 constant, 1 low key half, 2 high).
    static constexpr int kOrder[12][2] = {{1, 0}, {2, 1},  {3, 2},  {5, 0},  {6, 1},  {7, 2},
                                          {8, 0}, {10, 1}, {11, 2}, {12, 0}, {13, 1}, {14, 2}};
    uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = ks.roundKeys[0][j] = lo[j] ^ hi[j];
    for (const auto& step : kOrder) {
        addRows(t, templates[step[1]]);
        substituteRows(t);
        rowDiffuse(t);
        std::memcpy(ks.roundKeys[step[0]], t, sizeof t);
    }
    for (int j = 0; j < 4; ++j) {
        ks.roundKeys[4][j] =
            ks.roundKeys[0][j] ^ ks.roundKeys[1][j] ^ ks.roundKeys[2][j] ^ ks.roundKeys[3][j];
        ks.roundKeys[9][j] =
            ks.roundKeys[5][j] ^ ks.roundKeys[6][j] ^ ks.roundKeys[7][j] ^ ks.roundKeys[8][j];
    }
    OPENSSL_cleanse(lo, sizeof lo);
    OPENSSL_cleanse(hi, sizeof hi);
    OPENSSL_cleanse(t, sizeof t);
}

Vesk2Schedule* newSchedule() {
    void* p = std::calloc(1, sizeof(Vesk2Schedule));
    return p ? new (p) Vesk2Schedule{} : nullptr;
}

void deleteSchedule(Vesk2Schedule* ks) {
    if (ks == nullptr) return;
    OPENSSL_cleanse(ks, sizeof *ks);
    std::free(ks);
}

}  // namespace

void rowsFromBytes(const uint8_t* in, uint32_t rows[4]) {
    for (int j = 0; j < 4; ++j) {
        rows[j] = uint32_t{in[j]} | uint32_t{in[4 + j]} << 8 | uint32_t{in[8 + j]} << 16 |
                  uint32_t{in[12 + j]} << 24;
    }
}

void rowsToBytes(const uint32_t rows[4], uint8_t* out) {
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) out[4 * i + j] = static_cast<uint8_t>(rows[j] >> (8 * i));
    }
}

void rowDiffuse(uint32_t r[4]) {
    uint32_t b0 = r[0], b1 = r[1], b2 = r[2], b3 = r[3];
    b3 ^= b0;
    b2 ^= b0;
    b1 ^= b2;
    b0 ^= b3;
    b3 ^= b1;
    b0 = rotl1x4(b0);
    b1 = rotl1x4(b1);
    b2 = lsb7x4(b2);
    b3 = lsb7x4(b3);
    b0 ^= b3;
    b2 ^= b0;
    b1 ^= b2;
    b0 = lsb7x4(b0);
    b1 = lsb7x4(b1);
    b2 = rotl1x4(b2);
    b3 = rotl1x4(b3);
    b0 ^= b2;
    b3 ^= b0;
    b2 ^= b1;
    b1 ^= b3;
    // Column i's results move to columns i, i+1, i+2, i+3 of rows 0..3:
    // a byte rotation of each row word by 0, 1, 2, 3 columns.
    r[0] = b1;
    r[1] = rotl32(b2, 8);
    r[2] = rotl32(b0, 16);
    r[3] = rotl32(b3, 24);
}

void rowDiffuseInverse(uint32_t r[4]) {
    uint32_t b1 = r[0], b2 = rotr32(r[1], 8), b0 = rotr32(r[2], 16), b3 = rotr32(r[3], 24);
    b1 ^= b3;
    b2 ^= b1;
    b3 ^= b0;
    b0 ^= b2;
    b0 = lsb7x4(b0);
    b1 = lsb7x4(b1);
    b2 = rotr1x4(b2);
    b3 = rotr1x4(b3);
    b1 ^= b2;
    b2 ^= b0;
    b0 ^= b3;
    b0 = rotr1x4(b0);
    b1 = rotr1x4(b1);
    b2 = lsb7x4(b2);
    b3 = lsb7x4(b3);
    b3 ^= b1;
    b0 ^= b3;
    b1 ^= b2;
    b2 ^= b0;
    b3 ^= b0;
    r[0] = b0;
    r[1] = b1;
    r[2] = b2;
    r[3] = b3;
}

void rowNibbleLayer(uint32_t r[4]) {
    uint32_t c[4];
    transpose(r, c);
    nibbleWords(c[0], c[1], c[2], c[3]);
    transpose(c, r);
}

void rowNibbleLayerInverse(uint32_t r[4]) {
    uint32_t c[4];
    transpose(r, c);
    nibbleWordsInverse(c[0], c[1], c[2], c[3]);
    transpose(c, r);
}

}  // namespace vesk2

using namespace vesk2;

int vesk2_alloc(Vesk2Schedule** schedule) {
    if (schedule == nullptr) return -1;
    *schedule = newSchedule();
    return *schedule ? 0 : -1;
}

int vesk2_set_key(Vesk2Schedule* schedule, const uint8_t* key, int length) {
    if (schedule == nullptr || key == nullptr || length != kKeySize) return -1;
    expandRows(key, *schedule);
    return 0;
}

int vesk2_encrypt_block(const Vesk2Schedule* schedule, const uint8_t* in, uint8_t* out) {
    if (schedule == nullptr || in == nullptr || out == nullptr) return -1;
    uint32_t s[4];
    rowsFromBytes(in, s);
    encryptRows(*schedule, s);
    rowsToBytes(s, out);
    return 0;
}

int vesk2_decrypt_block(const Vesk2Schedule* schedule, const uint8_t* in, uint8_t* out) {
    if (schedule == nullptr || in == nullptr || out == nullptr) return -1;
    uint32_t s[4];
    rowsFromBytes(in, s);
    decryptRows(*schedule, s);
    rowsToBytes(s, out);
    return 0;
}

int vesk2_free(Vesk2Schedule* schedule) {
    deleteSchedule(schedule);
    return 0;
}

// The "vesk2" algorithm: the same row-word computation behind the block
// callbacks; the schedule lives in the context's state field.

int32_t vesk2_module_create(AlgorithmContext* ctx) {
    ctx->state = newSchedule();
    return ctx->state ? 1 : 0;
}

int32_t vesk2_module_destroy(AlgorithmContext* ctx) {
    deleteSchedule(static_cast<Vesk2Schedule*>(ctx->state));
    ctx->state = nullptr;
    return 1;
}

int32_t vesk2_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    // Only 32-byte keys exist; refusing others keeps the schedule from
    // reading past a shorter key.
    if (ctx->state == nullptr || key == nullptr || length != kKeySize) return 32;
    expandRows(key, *static_cast<Vesk2Schedule*>(ctx->state));
    return 1;
}

int32_t vesk2_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    return vesk2_encrypt_block(static_cast<const Vesk2Schedule*>(ctx->state), in, out) == 0 ? 1 : 0;
}

int32_t vesk2_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    return vesk2_decrypt_block(static_cast<const Vesk2Schedule*>(ctx->state), in, out) == 0 ? 1 : 0;
}

}  // namespace corvan::crypto
