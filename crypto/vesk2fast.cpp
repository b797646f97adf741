// Vesk2 with lookup tables, and the "vesk2fast" algorithm module.
#include "crypto/vesk2fast.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "crypto/cpu_features.h"
#include "crypto/modules.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_nibble.h"
#include "crypto/vesk2fast_mix.h"
#include "platform/byte_order.h"

namespace corvan::crypto {

namespace vesk2fast {
namespace {

constexpr uint32_t pack(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
}

constexpr Tables buildTables() {
    Tables t{};
    for (int k = 0; k < 4; ++k) {
        for (int x = 0; x < 256; ++x) {
            Column m = mix(single(k, kVesk2S[x]));
            t.te[k][x] = pack(m.b1, m.b2, m.b0, m.b3);
            Column d = unmix(single(k, vesk2::kSInverse[x]));
            t.td[k][x] = pack(d.b0, d.b1, d.b2, d.b3);
            Column u = unmix(single(k, static_cast<uint8_t>(x)));
            t.tu[k][x] = pack(u.b0, u.b1, u.b2, u.b3);
        }
    }
    return t;
}

constexpr Tables kTables = buildTables();

constexpr auto& Te0 = kTables.te[0];
constexpr auto& Te1 = kTables.te[1];
constexpr auto& Te2 = kTables.te[2];
constexpr auto& Te3 = kTables.te[3];

// The key schedule's constant as column words ("HolvenTrasMirk38").
constexpr uint32_t kBuiltIn[4] = {0x486f6c76u, 0x656e5472u, 0x61734d69u, 0x726b3338u};
static_assert(kBuiltIn[0] == pack('H', 'o', 'l', 'v') && kBuiltIn[3] == pack('r', 'k', '3', '8'));

inline uint32_t b0(uint32_t x) {
    return x >> 24;
}
inline uint32_t b1(uint32_t x) {
    return (x >> 16) & 0xFF;
}
inline uint32_t b2(uint32_t x) {
    return (x >> 8) & 0xFF;
}
inline uint32_t b3(uint32_t x) {
    return x & 0xFF;
}

constexpr uint32_t kRow0 = 0xFF000000u, kRow1 = 0x00FF0000u, kRow2 = 0x0000FF00u, kRow3 = 0x000000FFu;

// D's byte placement on mixed columns t: new column j takes row k from
// t(j-k).
inline void place(const uint32_t t[4], uint32_t out[4]) {
    for (int j = 0; j < 4; ++j) {
        out[j] =
            (t[j] & kRow0) | (t[(j + 3) & 3] & kRow1) | (t[(j + 2) & 3] & kRow2) | (t[(j + 1) & 3] & kRow3);
    }
}

// The inverse arrangement: unplaced word m takes row k from column m+k.
inline void unplace(const uint32_t x[4], uint32_t out[4]) {
    for (int m = 0; m < 4; ++m) {
        out[m] =
            (x[m] & kRow0) | (x[(m + 1) & 3] & kRow1) | (x[(m + 2) & 3] & kRow2) | (x[(m + 3) & 3] & kRow3);
    }
}

inline uint32_t substituteWord(uint32_t x, const std::array<uint8_t, 256>& s) {
    return pack(s[b0(x)], s[b1(x)], s[b2(x)], s[b3(x)]);
}

// Mixing of placed columns (the state as the cipher defines it).
inline void mixPlaced(const uint32_t x[4], uint32_t t[4]) {
    for (int i = 0; i < 4; ++i) t[i] = Te0[b0(x[i])] ^ Te1[b1(x[i])] ^ Te2[b2(x[i])] ^ Te3[b3(x[i])];
}

// Which gathering tables a step uses, fixed at compile time so that the
// table addresses are constants in the loop.
enum class Gather { kTd, kTu };

template <Gather G>
constexpr const std::array<Table, 4>& gatherTables() {
    return G == Gather::kTu ? kTables.tu : kTables.td;
}

template <Gather G>
inline void gatherStep(const uint32_t x[4], uint32_t out[4]) {
    constexpr const std::array<Table, 4>& T = gatherTables<G>();
    for (int i = 0; i < 4; ++i) {
        out[i] =
            T[0][b2(x[(i + 2) & 3])] ^ T[1][b0(x[i])] ^ T[2][b1(x[(i + 1) & 3])] ^ T[3][b3(x[(i + 3) & 3])];
    }
}

inline void xorInto(uint32_t x[4], const uint32_t k[4]) {
    x[0] ^= k[0];
    x[1] ^= k[1];
    x[2] ^= k[2];
    x[3] ^= k[3];
}

}  // namespace

const Tables& tables() {
    return kTables;
}

void teStep(const uint32_t in[4], uint32_t out[4]) {
    uint32_t t[4];
    mixPlaced(in, t);
    place(t, out);
}

void tdStep(const uint32_t in[4], uint32_t out[4]) {
    gatherStep<Gather::kTd>(in, out);
}

void tuStep(const uint32_t in[4], uint32_t out[4]) {
    gatherStep<Gather::kTu>(in, out);
}

}  // namespace vesk2fast

using namespace vesk2fast;

CVesk2Fast::CVesk2Fast() {
    std::memset(rk_, 0, sizeof rk_);
    std::memset(dk_, 0, sizeof dk_);
    std::memset(rkUnplaced_, 0, sizeof rkUnplaced_);
    std::memset(&gfni_, 0, sizeof gfni_);
}

CVesk2Fast::~CVesk2Fast() {
    OPENSSL_cleanse(rk_, sizeof rk_);
    OPENSSL_cleanse(dk_, sizeof dk_);
    OPENSSL_cleanse(rkUnplaced_, sizeof rkUnplaced_);
    OPENSSL_cleanse(&gfni_, sizeof gfni_);
}

bool CVesk2Fast::setKey(const uint8_t* key, int length) {
    if (key == nullptr || length != 32) return false;
    uint32_t lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        lo[i] = platform::loadBe32(key + 4 * i);
        hi[i] = platform::loadBe32(key + 16 + 4 * i);
    }
    const uint32_t* templates[3] = {kBuiltIn, lo, hi};
    // Round key n and its template (0 constant, 1 low key half, 2 high).
    static constexpr int kOrder[12][2] = {{1, 0}, {2, 1},  {3, 2},  {5, 0},  {6, 1},  {7, 2},
                                          {8, 0}, {10, 1}, {11, 2}, {12, 0}, {13, 1}, {14, 2}};
    uint32_t t[4];
    for (int i = 0; i < 4; ++i) t[i] = rk_[0][i] = lo[i] ^ hi[i];
    for (const auto& step : kOrder) {
        xorInto(t, templates[step[1]]);
        teStep(t, rk_[step[0]]);
        std::memcpy(t, rk_[step[0]], sizeof t);
    }
    for (int i = 0; i < 4; ++i) {
        rk_[4][i] = rk_[0][i] ^ rk_[1][i] ^ rk_[2][i] ^ rk_[3][i];
        rk_[9][i] = rk_[5][i] ^ rk_[6][i] ^ rk_[7][i] ^ rk_[8][i];
    }
    for (int j = 0; j < kRoundKeys; ++j) {
        if (j == 0 || j == 4 || j == 9 || j == 14) {
            std::memcpy(dk_[j], rk_[14 - j], sizeof dk_[j]);
        } else {
            tuStep(rk_[14 - j], dk_[j]);
        }
        unplace(rk_[j], rkUnplaced_[j]);
    }
    if (usesHardware()) gfniPrepare(rk_, gfni_);
    OPENSSL_cleanse(lo, sizeof lo);
    OPENSSL_cleanse(hi, sizeof hi);
    OPENSSL_cleanse(t, sizeof t);
    return true;
}

void CVesk2Fast::encryptPortable(const uint8_t* in, uint8_t* out) const {
    uint32_t x0 = platform::loadBe32(in) ^ rk_[0][0], x1 = platform::loadBe32(in + 4) ^ rk_[0][1];
    uint32_t x2 = platform::loadBe32(in + 8) ^ rk_[0][2], x3 = platform::loadBe32(in + 12) ^ rk_[0][3];

    // Between two placements the state stays unplaced: each round mixes with
    // the placement folded into its lookups and adds the unplaced key. The
    // state lives in eight scalars so that it stays in registers.
    auto run = [&](int first, int rounds) {
        const uint32_t(*k)[4] = rkUnplaced_ + first + 1;
        uint32_t u0 = Te0[b0(x0)] ^ Te1[b1(x0)] ^ Te2[b2(x0)] ^ Te3[b3(x0)] ^ k[0][0];
        uint32_t u1 = Te0[b0(x1)] ^ Te1[b1(x1)] ^ Te2[b2(x1)] ^ Te3[b3(x1)] ^ k[0][1];
        uint32_t u2 = Te0[b0(x2)] ^ Te1[b1(x2)] ^ Te2[b2(x2)] ^ Te3[b3(x2)] ^ k[0][2];
        uint32_t u3 = Te0[b0(x3)] ^ Te1[b1(x3)] ^ Te2[b2(x3)] ^ Te3[b3(x3)] ^ k[0][3];
        for (int r = 1; r < rounds; ++r) {
            const uint32_t t0 = Te0[b0(u0)] ^ Te1[b1(u3)] ^ Te2[b2(u2)] ^ Te3[b3(u1)] ^ k[r][0];
            const uint32_t t1 = Te0[b0(u1)] ^ Te1[b1(u0)] ^ Te2[b2(u3)] ^ Te3[b3(u2)] ^ k[r][1];
            const uint32_t t2 = Te0[b0(u2)] ^ Te1[b1(u1)] ^ Te2[b2(u0)] ^ Te3[b3(u3)] ^ k[r][2];
            const uint32_t t3 = Te0[b0(u3)] ^ Te1[b1(u2)] ^ Te2[b2(u1)] ^ Te3[b3(u0)] ^ k[r][3];
            u0 = t0, u1 = t1, u2 = t2, u3 = t3;
        }
        // Placement: column j takes row k from unplaced word j-k.
        x0 = (u0 & kRow0) | (u3 & kRow1) | (u2 & kRow2) | (u1 & kRow3);
        x1 = (u1 & kRow0) | (u0 & kRow1) | (u3 & kRow2) | (u2 & kRow3);
        x2 = (u2 & kRow0) | (u1 & kRow1) | (u0 & kRow2) | (u3 & kRow3);
        x3 = (u3 & kRow0) | (u2 & kRow1) | (u1 & kRow2) | (u0 & kRow3);
    };

    run(0, 4);  // rounds 0..3, ends with RK4 added
    vesk2::nibbleWords(x0, x1, x2, x3);
    x0 ^= rk_[5][0], x1 ^= rk_[5][1], x2 ^= rk_[5][2], x3 ^= rk_[5][3];
    run(5, 4);  // rounds 5..8, ends with RK9 added
    vesk2::nibbleWords(x0, x1, x2, x3);
    x0 ^= rk_[10][0], x1 ^= rk_[10][1], x2 ^= rk_[10][2], x3 ^= rk_[10][3];
    run(10, 3);  // rounds 10..12, ends with RK13 added
    platform::storeBe32(out, substituteWord(x0, kVesk2S) ^ rk_[14][0]);
    platform::storeBe32(out + 4, substituteWord(x1, kVesk2S) ^ rk_[14][1]);
    platform::storeBe32(out + 8, substituteWord(x2, kVesk2S) ^ rk_[14][2]);
    platform::storeBe32(out + 12, substituteWord(x3, kVesk2S) ^ rk_[14][3]);
}

void CVesk2Fast::decryptPortable(const uint8_t* in, uint8_t* out) const {
    uint32_t x0 = platform::loadBe32(in) ^ dk_[0][0], x1 = platform::loadBe32(in + 4) ^ dk_[0][1];
    uint32_t x2 = platform::loadBe32(in + 8) ^ dk_[0][2], x3 = platform::loadBe32(in + 12) ^ dk_[0][3];

    // One gathering step over T (Td or Tu) followed by the key DKj.
    auto step = [&]<Gather G>(int j) {
        constexpr const std::array<Table, 4>& t = gatherTables<G>();
        const uint32_t* k = dk_[j];
        const uint32_t y0 = t[0][b2(x2)] ^ t[1][b0(x0)] ^ t[2][b1(x1)] ^ t[3][b3(x3)] ^ k[0];
        const uint32_t y1 = t[0][b2(x3)] ^ t[1][b0(x1)] ^ t[2][b1(x2)] ^ t[3][b3(x0)] ^ k[1];
        const uint32_t y2 = t[0][b2(x0)] ^ t[1][b0(x2)] ^ t[2][b1(x3)] ^ t[3][b3(x1)] ^ k[2];
        const uint32_t y3 = t[0][b2(x1)] ^ t[1][b0(x3)] ^ t[2][b1(x0)] ^ t[3][b3(x2)] ^ k[3];
        x0 = y0, x1 = y1, x2 = y2, x3 = y3;
    };
    // S^-1 on every byte, then DKj.
    auto unsubstitute = [&](int j) {
        x0 = substituteWord(x0, vesk2::kSInverse) ^ dk_[j][0];
        x1 = substituteWord(x1, vesk2::kSInverse) ^ dk_[j][1];
        x2 = substituteWord(x2, vesk2::kSInverse) ^ dk_[j][2];
        x3 = substituteWord(x3, vesk2::kSInverse) ^ dk_[j][3];
    };

    for (int j = 1; j <= 3; ++j) step.template operator()<Gather::kTd>(j);
    unsubstitute(4);
    vesk2::nibbleWordsInverse(x0, x1, x2, x3);
    step.template operator()<Gather::kTu>(5);
    for (int j = 6; j <= 8; ++j) step.template operator()<Gather::kTd>(j);
    unsubstitute(9);
    vesk2::nibbleWordsInverse(x0, x1, x2, x3);
    step.template operator()<Gather::kTu>(10);
    for (int j = 11; j <= 13; ++j) step.template operator()<Gather::kTd>(j);
    unsubstitute(14);
    platform::storeBe32(out, x0);
    platform::storeBe32(out + 4, x1);
    platform::storeBe32(out + 8, x2);
    platform::storeBe32(out + 12, x3);
}

bool CVesk2Fast::usesHardware() {
    static const bool available = cpuFeatures().gfni;
    return available;
}

void CVesk2Fast::encrypt(const uint8_t* in, uint8_t* out) const {
    if (usesHardware())
        gfniEncryptEcb(gfni_, in, out, 1);
    else
        encryptPortable(in, out);
}

void CVesk2Fast::decrypt(const uint8_t* in, uint8_t* out) const {
    if (usesHardware())
        gfniDecryptEcb(gfni_, in, out, 1);
    else
        decryptPortable(in, out);
}

void CVesk2Fast::encryptEcb(const uint8_t* in, uint8_t* out, size_t blocks) const {
    if (usesHardware()) {
        gfniEncryptEcb(gfni_, in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) encryptPortable(in + 16 * b, out + 16 * b);
}

void CVesk2Fast::decryptEcb(const uint8_t* in, uint8_t* out, size_t blocks) const {
    if (usesHardware()) {
        gfniDecryptEcb(gfni_, in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) decryptPortable(in + 16 * b, out + 16 * b);
}

void CVesk2Fast::encryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const {
    if (usesHardware()) {
        if (cpuFeatures().avx512)
            gfniEncryptCbc512(gfni_, iv, in, out, blocks);
        else
            gfniEncryptCbc(gfni_, iv, in, out, blocks);
        return;
    }
    uint8_t x[16];
    for (size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(in[16 * b + i] ^ iv[i]);
        encryptPortable(x, iv);
        std::memcpy(out + 16 * b, iv, 16);
    }
    OPENSSL_cleanse(x, sizeof x);
}

void CVesk2Fast::decryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const {
    if (usesHardware()) {
        gfniDecryptCbc(gfni_, iv, in, out, blocks);
        return;
    }
    uint8_t c[16], x[16];
    for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(c, in + 16 * b, 16);
        decryptPortable(c, x);
        for (int i = 0; i < 16; ++i) out[16 * b + i] = static_cast<uint8_t>(x[i] ^ iv[i]);
        std::memcpy(iv, c, 16);
    }
    OPENSSL_cleanse(x, sizeof x);
}

// The "vesk2fast" algorithm: the callbacks forward to a CVesk2Fast held in
// the context's state field.

int32_t vesk2fast_module_create(AlgorithmContext* ctx) {
    ctx->state = new (std::nothrow) CVesk2Fast();
    return ctx->state ? 1 : 0;
}

int32_t vesk2fast_module_destroy(AlgorithmContext* ctx) {
    delete static_cast<CVesk2Fast*>(ctx->state);
    ctx->state = nullptr;
    return 1;
}

int32_t vesk2fast_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    auto* alg = static_cast<CVesk2Fast*>(ctx->state);
    return alg && alg->setKey(key, length) ? 1 : 32;
}

int32_t vesk2fast_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    auto* alg = static_cast<const CVesk2Fast*>(ctx->state);
    if (alg == nullptr) return 0;
    alg->encrypt(in, out);
    return 1;
}

int32_t vesk2fast_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    auto* alg = static_cast<const CVesk2Fast*>(ctx->state);
    if (alg == nullptr) return 0;
    alg->decrypt(in, out);
    return 1;
}

}  // namespace corvan::crypto
