#include "token/tovi2/tovi2_crypto.h"

#include <openssl/crypto.h>

#include "crypto/aes_core.h"

namespace corvan::token {

namespace {

// One schedule for a run of blocks under the same key.
class Cipher {
public:
    explicit Cipher(const uint8_t key[16]) { crypto::aes_set_key(schedule_, key, 16); }
    ~Cipher() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    void encrypt(const uint8_t in[16], uint8_t out[16]) const { crypto::aes_encrypt_block(schedule_, in, out); }

private:
    crypto::AesKeySchedule schedule_{};
};

constexpr uint32_t kSegment = 64;

}  // namespace

void Tovi2AesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    Cipher(key).encrypt(in, out);
}

void Tovi2AesDecrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    crypto::AesKeySchedule schedule{};
    crypto::aes_set_key(schedule, key, 16);
    crypto::aes_decrypt_block(schedule, in, out);
    OPENSSL_cleanse(&schedule, sizeof schedule);
}

Tovi2Block Tovi2MixChallenge(const uint8_t block[16], const uint8_t challenge[kTovi2ChallengeSize]) {
    Tovi2Block out;
    for (size_t i = 0; i < 16; ++i) out[i] = block[i];
    for (size_t i = 0; i < kTovi2ChallengeSize; ++i) out[i] ^= challenge[i];
    return out;
}

Tovi2Block Tovi2Proof(const uint8_t sk1[16], const uint8_t handshake[16],
                      const uint8_t challenge[kTovi2ChallengeSize]) {
    Tovi2Block s;
    Tovi2AesEncrypt(sk1, handshake, s.data());
    for (size_t i = 0; i < kTovi2ChallengeSize; ++i) s[i] ^= challenge[i];
    Tovi2Block proof;
    Tovi2AesEncrypt(s.data(), sk1, proof.data());
    OPENSSL_cleanse(s.data(), s.size());
    return proof;
}

Tovi2Block Tovi2PinKey(const uint8_t* pin, size_t length, const uint8_t handshake[16]) {
    Tovi2Block key{};
    for (size_t off = 0; off < length; off += 16) {
        Tovi2Block part{};
        for (size_t i = 0; i < 16 && off + i < length; ++i) part[i] = pin[off + i];
        Tovi2Block e;
        Tovi2AesEncrypt(part.data(), handshake, e.data());
        for (size_t i = 0; i < 16; ++i) key[i] ^= e[i];
        OPENSSL_cleanse(part.data(), part.size());
        OPENSSL_cleanse(e.data(), e.size());
    }
    return key;
}

void Tovi2ApplyKeyStream(const uint8_t key[16], const uint8_t handshake[16], uint32_t address, uint8_t* data,
                         size_t n, bool newModel) {
    if (n == 0) return;
    Cipher cipher(key);
    uint8_t q[16];
    auto startSegment = [&](uint32_t segment) {
        cipher.encrypt(handshake, q);
        q[0] ^= static_cast<uint8_t>(segment);
        q[1] ^= static_cast<uint8_t>(segment >> 8);
    };
    uint32_t offset;
    uint32_t segment = 0;
    if (newModel) {
        segment = address / kSegment;
        offset = address % kSegment;
        startSegment(segment);
    } else {
        cipher.encrypt(handshake, q);
        offset = address;
    }
    for (uint32_t i = 0; i < offset; ++i) cipher.encrypt(q, q);
    for (size_t i = 0; i < n; ++i) {
        if (newModel && offset == kSegment) {
            startSegment(++segment);
            offset = 0;
        }
        cipher.encrypt(q, q);
        data[i] ^= q[0];
        ++offset;
    }
    OPENSSL_cleanse(q, sizeof q);
}

}  // namespace corvan::token
