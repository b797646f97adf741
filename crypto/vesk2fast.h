// Vesk2 computed with lookup tables ("vesk2fast"): the same cipher as
// CVeskAlg and "vesk2", bit for bit, at about the cost of table-driven AES.
//
// The state is four column words X0..X3, Xi = bytes 4i..4i+3 read
// big-endian (row 0 in the most significant byte). One S-then-D round is
// sixteen lookups in Te0..Te3; decryption runs the same pattern over
// Td0..Td3 with transformed round keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/vesk2fast_gfni.h"

namespace corvan::crypto {

namespace vesk2fast {

using Table = std::array<uint32_t, 256>;

struct Tables {
    // Tek[x]: the D mixing of a column holding S[x] in row k and zero
    // elsewhere, packed (most significant first) in placement order
    // b1, b2, b0, b3.
    std::array<Table, 4> te;
    // Tdk[x]: the D unmixing of a gathered quadruple holding S^-1[x] at
    // position k, packed as output rows 0..3.
    std::array<Table, 4> td;
    // Tuk: as Tdk with x itself (unmixing without substitution).
    std::array<Table, 4> tu;
};

const Tables& tables();

// The table steps on four column words (in and out may not overlap).
void teStep(const uint32_t in[4], uint32_t out[4]);  // S, then D
void tdStep(const uint32_t in[4], uint32_t out[4]);  // S^-1, then D^-1
void tuStep(const uint32_t in[4], uint32_t out[4]);  // D^-1 alone

}  // namespace vesk2fast

class CVesk2Fast {
public:
    static constexpr int kRoundKeys = 15;

    CVesk2Fast();
    virtual ~CVesk2Fast();
    CVesk2Fast(const CVesk2Fast&) = delete;
    CVesk2Fast& operator=(const CVesk2Fast&) = delete;

    // Builds the encryption and decryption round keys from a 32-byte key.
    // Any other length is refused (false) and the keys stay as they were.
    bool setKey(const uint8_t* key, int length);

    // One 16-byte block each; in and out may be the same block. With GFNI
    // these run the constant-time path of vesk2fast_gfni.h.
    void encrypt(const uint8_t* in, uint8_t* out) const;
    void decrypt(const uint8_t* in, uint8_t* out) const;

    // `blocks` blocks in ECB, and in CBC with the chaining value in `iv`
    // (the last ciphertext block afterwards); in and out may be the same.
    void encryptEcb(const uint8_t* in, uint8_t* out, size_t blocks) const;
    void decryptEcb(const uint8_t* in, uint8_t* out, size_t blocks) const;
    void encryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const;
    void decryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const;

    // The table path: the fallback without GFNI and the reference in tests.
    void encryptPortable(const uint8_t* in, uint8_t* out) const;
    void decryptPortable(const uint8_t* in, uint8_t* out) const;

    // Whether the functions above run the GFNI path.
    static bool usesHardware();

    // Round keys as column words: RK0..RK14 and DK0..DK14, four words each.
    const uint32_t (&encryptionKeys() const)[kRoundKeys][4] { return rk_; }
    const uint32_t (&decryptionKeys() const)[kRoundKeys][4] { return dk_; }

private:
    uint32_t rk_[kRoundKeys][4];
    uint32_t dk_[kRoundKeys][4];
    // The encryption keys in the arrangement of the state before D's byte
    // placement (byte k of word m = byte k of word m+k), so that the rounds
    // between placements can skip the placement and read it in the lookups.
    uint32_t rkUnplaced_[kRoundKeys][4];
    vesk2fast::GfniKeys gfni_;
};

}  // namespace corvan::crypto
