// Vesk2 in its plain byte-oriented form: one pass per layer over the 16
// state bytes, and the CVeskAlg ECB/CBC frame around it.
#include "crypto/vesk2.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/byte_order.h"

namespace corvan::crypto {

namespace vesk2 {
namespace {

inline uint8_t rotl1(uint8_t x) {
    return static_cast<uint8_t>((x << 1) | (x >> 7));
}
inline uint8_t rotr1(uint8_t x) {
    return static_cast<uint8_t>((x >> 1) | (x << 7));
}
inline uint8_t lsb7(uint8_t x) {
    return static_cast<uint8_t>(x ^ (x >> 7));
}

// Where D writes the four results of column i: b1, b2, b0, b3 go to rows
// 0, 1, 2, 3 of columns i, i+1, i+2, i+3.
inline int placeB0(int i) {
    return (4 * i + 10) & 15;
}
inline int placeB1(int i) {
    return (4 * i) & 15;
}
inline int placeB2(int i) {
    return (4 * i + 5) & 15;
}
inline int placeB3(int i) {
    return (4 * i + 15) & 15;
}

using platform::loadLe32;
using platform::storeLe32;

// Applies a 4-bit permutation to every bit position of the four words at
// once: for each nibble value v, select the positions holding v and set the
// output bits of table[v] there.
void bitslicedNibbles(uint8_t* state, const std::array<uint8_t, 16>& table) {
    uint32_t w[4];
    for (int k = 0; k < 4; ++k) w[k] = loadLe32(state + 4 * k);
    uint32_t out[4] = {0, 0, 0, 0};
    for (unsigned v = 0; v < 16; ++v) {
        uint32_t select = ~0u;
        for (int k = 0; k < 4; ++k) select &= ((v >> k) & 1) ? w[k] : ~w[k];
        for (int k = 0; k < 4; ++k) {
            if ((table[v] >> k) & 1) out[k] |= select;
        }
    }
    for (int k = 0; k < 4; ++k) storeLe32(state + 4 * k, out[k]);
}

// The order in which the key schedule consumes templates: position n of the
// round key and which template it takes (0 = constant, 1 = Klo, 2 = Khi).
struct ScheduleStep {
    int roundKey;
    int source;
};
constexpr ScheduleStep kSchedule[] = {{1, 0}, {2, 1},  {3, 2},  {5, 0},  {6, 1},  {7, 2},
                                      {8, 0}, {10, 1}, {11, 2}, {12, 0}, {13, 1}, {14, 2}};

}  // namespace

void addRoundKey(uint8_t* state, const uint8_t* roundKey) {
    for (int k = 0; k < kBlockSize; ++k) state[k] ^= roundKey[k];
}

void substitute(uint8_t* state) {
    for (int k = 0; k < kBlockSize; ++k) state[k] = kVesk2S[state[k]];
}

void substituteInverse(uint8_t* state) {
    for (int k = 0; k < kBlockSize; ++k) state[k] = kSInverse[state[k]];
}

void diffuse(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        uint8_t b0 = in[4 * i], b1 = in[4 * i + 1], b2 = in[4 * i + 2], b3 = in[4 * i + 3];
        b3 ^= b0;
        b2 ^= b0;
        b1 ^= b2;
        b0 ^= b3;
        b3 ^= b1;
        b0 = rotl1(b0);
        b1 = rotl1(b1);
        b2 = lsb7(b2);
        b3 = lsb7(b3);
        b0 ^= b3;
        b2 ^= b0;
        b1 ^= b2;
        b0 = lsb7(b0);
        b1 = lsb7(b1);
        b2 = rotl1(b2);
        b3 = rotl1(b3);
        b0 ^= b2;
        b3 ^= b0;
        b2 ^= b1;
        b1 ^= b3;
        out[placeB1(i)] = b1;
        out[placeB2(i)] = b2;
        out[placeB0(i)] = b0;
        out[placeB3(i)] = b3;
    }
}

void diffuseInverse(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        uint8_t b0 = in[placeB0(i)], b1 = in[placeB1(i)], b2 = in[placeB2(i)], b3 = in[placeB3(i)];
        b1 ^= b3;
        b2 ^= b1;
        b3 ^= b0;
        b0 ^= b2;
        b0 = lsb7(b0);
        b1 = lsb7(b1);
        b2 = rotr1(b2);
        b3 = rotr1(b3);
        b1 ^= b2;
        b2 ^= b0;
        b0 ^= b3;
        b0 = rotr1(b0);
        b1 = rotr1(b1);
        b2 = lsb7(b2);
        b3 = lsb7(b3);
        b3 ^= b1;
        b0 ^= b3;
        b1 ^= b2;
        b2 ^= b0;
        b3 ^= b0;
        out[4 * i] = b0;
        out[4 * i + 1] = b1;
        out[4 * i + 2] = b2;
        out[4 * i + 3] = b3;
    }
}

void nibbleLayer(uint8_t* state) {
    bitslicedNibbles(state, kVesk2P);
}

void nibbleLayerInverse(uint8_t* state) {
    bitslicedNibbles(state, kPInverse);
}

void expandKey(const uint8_t* key, const uint8_t* builtIn, uint8_t roundKeys[kRoundKeys][kBlockSize]) {
    const uint8_t* sources[3] = {builtIn, key, key + kBlockSize};
    for (int k = 0; k < kBlockSize; ++k) roundKeys[0][k] = key[k] ^ key[kBlockSize + k];
    uint8_t t[kBlockSize];
    std::memcpy(t, roundKeys[0], kBlockSize);
    for (const ScheduleStep& step : kSchedule) {
        addRoundKey(t, sources[step.source]);
        substitute(t);
        diffuse(t, roundKeys[step.roundKey]);
        std::memcpy(t, roundKeys[step.roundKey], kBlockSize);
    }
    for (int k = 0; k < kBlockSize; ++k) {
        roundKeys[4][k] = roundKeys[0][k] ^ roundKeys[1][k] ^ roundKeys[2][k] ^ roundKeys[3][k];
        roundKeys[9][k] = roundKeys[5][k] ^ roundKeys[6][k] ^ roundKeys[7][k] ^ roundKeys[8][k];
    }
    OPENSSL_cleanse(t, sizeof t);
}

}  // namespace vesk2

using namespace vesk2;

CVeskAlg::CVeskAlg() {
    std::memset(roundKeys_, 0, sizeof roundKeys_);
    std::memcpy(builtIn_, kBuiltInConstant.data(), kBlockSize);
    std::memset(chain_, 0, sizeof chain_);
}

CVeskAlg::~CVeskAlg() {
    OPENSSL_cleanse(roundKeys_, sizeof roundKeys_);
    OPENSSL_cleanse(chain_, sizeof chain_);
}

bool CVeskAlg::setKey(const uint8_t* key, const uint8_t* iv) {
    expandKey(key, builtIn_, roundKeys_);
    if (iv != nullptr) {
        std::memcpy(chain_, iv, kBlockSize);
    } else {
        std::memset(chain_, 0, kBlockSize);
    }
    return true;
}

void CVeskAlg::encryptBlock(const uint8_t* in, uint8_t* out) const {
    uint8_t s[kBlockSize], t[kBlockSize];
    std::memcpy(s, in, kBlockSize);
    auto round = [&](int r) {
        addRoundKey(s, roundKeys_[r]);
        substitute(s);
        diffuse(s, t);
        std::memcpy(s, t, kBlockSize);
    };
    for (int r = 0; r <= 3; ++r) round(r);
    addRoundKey(s, roundKeys_[4]);
    nibbleLayer(s);
    for (int r = 5; r <= 8; ++r) round(r);
    addRoundKey(s, roundKeys_[9]);
    nibbleLayer(s);
    for (int r = 10; r <= 12; ++r) round(r);
    addRoundKey(s, roundKeys_[13]);
    substitute(s);
    addRoundKey(s, roundKeys_[14]);
    std::memcpy(out, s, kBlockSize);
}

void CVeskAlg::decryptBlock(const uint8_t* in, uint8_t* out) const {
    uint8_t s[kBlockSize], t[kBlockSize];
    std::memcpy(s, in, kBlockSize);
    auto round = [&](int r) {
        diffuseInverse(s, t);
        std::memcpy(s, t, kBlockSize);
        substituteInverse(s);
        addRoundKey(s, roundKeys_[r]);
    };
    addRoundKey(s, roundKeys_[14]);
    substituteInverse(s);
    addRoundKey(s, roundKeys_[13]);
    for (int r = 12; r >= 10; --r) round(r);
    nibbleLayerInverse(s);
    addRoundKey(s, roundKeys_[9]);
    for (int r = 8; r >= 5; --r) round(r);
    nibbleLayerInverse(s);
    addRoundKey(s, roundKeys_[4]);
    for (int r = 3; r >= 0; --r) round(r);
    std::memcpy(out, s, kBlockSize);
}

int CVeskAlg::encrypt(const uint8_t* in, uint8_t* out, int len, int mode) {
    if (len < 0 || len % kBlockSize != 0) return -1;
    if (mode != kModeCbc) {
        for (int off = 0; off < len; off += kBlockSize) encryptBlock(in + off, out + off);
        return 0;
    }
    uint8_t block[kBlockSize];
    for (int off = 0; off < len; off += kBlockSize) {
        for (int k = 0; k < kBlockSize; ++k) block[k] = in[off + k] ^ chain_[k];
        encryptBlock(block, chain_);
        std::memcpy(out + off, chain_, kBlockSize);
    }
    OPENSSL_cleanse(block, sizeof block);
    return 0;
}

int CVeskAlg::decrypt(const uint8_t* in, uint8_t* out, int len, int mode) {
    if (len < 0 || len % kBlockSize != 0) return -1;
    if (mode != kModeCbc) {
        for (int off = 0; off < len; off += kBlockSize) decryptBlock(in + off, out + off);
        return 0;
    }
    uint8_t chain[kBlockSize], cipher[kBlockSize], plain[kBlockSize];
    std::memcpy(chain, chain_, kBlockSize);
    for (int off = 0; off < len; off += kBlockSize) {
        // Keep the ciphertext block apart so that in and out may coincide.
        std::memcpy(cipher, in + off, kBlockSize);
        decryptBlock(cipher, plain);
        for (int k = 0; k < kBlockSize; ++k) out[off + k] = plain[k] ^ chain[k];
        std::memcpy(chain, cipher, kBlockSize);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return 0;
}

}  // namespace corvan::crypto
