// Vesk2: the system's own 128-bit block cipher with a 256-bit key, in its
// plain byte-oriented form (class CVeskAlg) with an ECB/CBC frame.
//
// The same cipher also exists as the "vesk2" algorithm and the token core
// (row-word form, crypto/vesk2_core.h) and as "vesk2fast" (table form,
// crypto/vesk2fast.h); all of them give identical output.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/vesk_tables.h"

namespace corvan::crypto {

namespace vesk2 {

inline constexpr int kBlockSize = 16;
inline constexpr int kKeySize = 32;
inline constexpr int kRoundKeys = 15;

// The key schedule's built-in constant: the text "HolvenTrasMirk38" without
// terminator. It is part of the cipher's definition, not a secret.
inline constexpr std::array<uint8_t, 16> kBuiltInConstant = {'H', 'o', 'l', 'v', 'e', 'n', 'T', 'r',
                                                             'a', 's', 'M', 'i', 'r', 'k', '3', '8'};

template <std::size_t N>
constexpr std::array<uint8_t, N> invertPermutation(const std::array<uint8_t, N>& table) {
    std::array<uint8_t, N> inv{};
    for (std::size_t i = 0; i < N; ++i) inv[table[i]] = static_cast<uint8_t>(i);
    return inv;
}

inline constexpr std::array<uint8_t, 256> kSInverse = invertPermutation(kVesk2S);
inline constexpr std::array<uint8_t, 16> kPInverse = invertPermutation(kVesk2P);

// The layers on a 16-byte state, byte by byte. The D layers read `in` and
// write `out`, which must not overlap.
void addRoundKey(uint8_t* state, const uint8_t* roundKey);
void substitute(uint8_t* state);
void substituteInverse(uint8_t* state);
void diffuse(const uint8_t* in, uint8_t* out);
void diffuseInverse(const uint8_t* in, uint8_t* out);
void nibbleLayer(uint8_t* state);
void nibbleLayerInverse(uint8_t* state);

// Builds the fifteen 16-byte round keys from a 32-byte key and the 16-byte
// built-in constant.
void expandKey(const uint8_t* key, const uint8_t* builtIn, uint8_t roundKeys[kRoundKeys][kBlockSize]);

}  // namespace vesk2

// Vesk2 with an ECB/CBC frame. Callers construct one per message, call
// setKey once, then encrypt or decrypt. The CBC chain carries over between
// encrypt calls, so a message may be sealed in several calls.
class CVeskAlg {
public:
    // Mode value that selects CBC in encrypt/decrypt; any other is ECB.
    static constexpr int kModeCbc = 1;

    CVeskAlg();
    virtual ~CVeskAlg();
    CVeskAlg(const CVeskAlg&) = delete;
    CVeskAlg& operator=(const CVeskAlg&) = delete;

    // Builds the round keys from the 32-byte key; the chain becomes the 16
    // bytes at iv, or zero when iv is null. Always true.
    bool setKey(const uint8_t* key, const uint8_t* iv);

    // len must be a non-negative multiple of 16, else -1 and nothing is
    // written. Mode kModeCbc chains the blocks and stores the last
    // ciphertext block as the new chain; other modes encrypt each block on
    // its own. Returns 0. in and out may be the same buffer.
    int encrypt(const uint8_t* in, uint8_t* out, int len, int mode);

    // As encrypt. CBC starts from the object's chain and does not update
    // it. in and out may be the same buffer.
    int decrypt(const uint8_t* in, uint8_t* out, int len, int mode);

    void encryptBlock(const uint8_t* in, uint8_t* out) const;
    void decryptBlock(const uint8_t* in, uint8_t* out) const;

    // The current chain value (16 bytes).
    const uint8_t* chain() const { return chain_; }

private:
    uint8_t roundKeys_[vesk2::kRoundKeys][vesk2::kBlockSize];
    uint8_t builtIn_[vesk2::kBlockSize];
    uint8_t chain_[vesk2::kBlockSize];
};

}  // namespace corvan::crypto
