// Rijndael (FIPS-197, key expansion generalised to any Nk from 1 to 8) with
// four 1 KiB round tables per direction.
//
// The S-box and its inverse are written out as FIPS-197 publishes them; the
// round tables and the round constants are derived from them at compile time.
// static_asserts check the published S-box against its definition (inverse in
// GF(2^8) followed by the affine map) and the inverse against the S-box.
#include "crypto/aes_core.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/aes_ni.h"
#include "crypto/cpu_features.h"
#include "platform/byte_order.h"

namespace corvan::crypto {

using platform::loadBe32;
using platform::storeBe32;

namespace {

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

constexpr uint8_t kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// The round constants FIPS-197 lists for AES (Rcon[1] to Rcon[10]).
constexpr uint8_t kPublishedRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

// --- Compile-time checks of the published tables ----------------------------

constexpr uint8_t gfInverse(uint8_t a) {
    if (a == 0) return 0;
    // a^254 = a^-1 in GF(2^8), by square and multiply.
    uint8_t result = 1;
    uint8_t base = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) result = gfMul(result, base);
        base = gfMul(base, base);
    }
    return result;
}

constexpr uint8_t rotl8(uint8_t v, int n) {
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

constexpr bool sboxMatchesDefinition() {
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = gfInverse(static_cast<uint8_t>(x));
        const uint8_t s = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
        if (kSbox[x] != s) return false;
        if (kInvSbox[kSbox[x]] != x) return false;
    }
    return true;
}
static_assert(sboxMatchesDefinition());

// Round constants for the generalised expansion: Rcon[i] = x^(i-1) in
// GF(2^8). Nk = 1 with 10 rounds needs them up to Rcon[43].
constexpr int kRconCount = 44;
constexpr std::array<uint8_t, kRconCount> makeRcon() {
    std::array<uint8_t, kRconCount> rcon{};
    uint8_t value = 1;
    for (int i = 1; i < kRconCount; ++i) {
        rcon[i] = value;
        value = xtime(value);
    }
    return rcon;
}
constexpr std::array<uint8_t, kRconCount> kRcon = makeRcon();

constexpr bool rconMatchesPublished() {
    for (int i = 0; i < 11; ++i) {
        if (kRcon[i] != kPublishedRcon[i]) return false;
    }
    return true;
}
static_assert(rconMatchesPublished());

// --- Round tables -------------------------------------------------------------

using RoundTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

constexpr uint32_t rotr32(uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

// Table j holds the MixColumns column of an S-box output entering row j.
constexpr RoundTables makeEncryptTables() {
    RoundTables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kSbox[x];
        const uint32_t w = word(gfMul(s, 2), s, s, gfMul(s, 3));
        for (int j = 0; j < 4; ++j) t[j][x] = j == 0 ? w : rotr32(w, 8 * j);
    }
    return t;
}

// Table j holds the InvMixColumns column of an inverse-S-box output entering row j.
constexpr RoundTables makeDecryptTables() {
    RoundTables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kInvSbox[x];
        const uint32_t w = word(gfMul(s, 14), gfMul(s, 9), gfMul(s, 13), gfMul(s, 11));
        for (int j = 0; j < 4; ++j) t[j][x] = j == 0 ? w : rotr32(w, 8 * j);
    }
    return t;
}

constexpr RoundTables kTe = makeEncryptTables();
constexpr RoundTables kTd = makeDecryptTables();

// --- Runtime -------------------------------------------------------------------

inline uint32_t subWord(uint32_t w) {
    return word(kSbox[w >> 24], kSbox[(w >> 16) & 0xff], kSbox[(w >> 8) & 0xff], kSbox[w & 0xff]);
}

inline uint32_t invMixColumn(uint32_t w) {
    // Td[j][InvSbox^-1(b)] = InvMixColumns contribution of b in row j.
    return kTd[0][kSbox[w >> 24]] ^ kTd[1][kSbox[(w >> 16) & 0xff]] ^ kTd[2][kSbox[(w >> 8) & 0xff]] ^
           kTd[3][kSbox[w & 0xff]];
}

inline uint8_t byteOf(uint32_t w, int row) {
    return static_cast<uint8_t>(w >> (24 - 8 * row));
}

// A schedule that was never set has rounds 0; anything outside 0..14 can only
// come from a damaged record and is kept inside the round-key arrays.
inline int usableRounds(const AesKeySchedule& schedule) {
    return std::clamp(schedule.rounds, 0, 14);
}

}  // namespace

void aes_set_key(AesKeySchedule& schedule, const uint8_t* key, int32_t length) {
    const int nk = std::clamp(length / 4, 1, 8);
    const int nr = std::max(nk, 4) + 6;
    const int total = 4 * (nr + 1);

    // Copy the bytes in use into a zero-filled buffer, so that a key shorter
    // than four bytes is zero-extended and nothing past `length` is read.
    uint8_t material[32] = {};
    const int available = key == nullptr ? 0 : std::clamp(length, 0, 4 * nk);
    if (available > 0) std::memcpy(material, key, static_cast<size_t>(available));

    uint32_t* w = schedule.enc;
    for (int i = 0; i < nk; ++i) w[i] = loadBe32(material + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t{kRcon[i / nk]} << 24);
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    OPENSSL_cleanse(material, sizeof(material));

    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns
    // applied to all but the first and the last.
    uint32_t* d = schedule.dec;
    for (int j = 0; j < 4; ++j) {
        d[j] = w[4 * nr + j];
        d[4 * nr + j] = w[j];
    }
    for (int round = 1; round < nr; ++round) {
        for (int j = 0; j < 4; ++j) d[4 * round + j] = invMixColumn(w[4 * (nr - round) + j]);
    }
    // Clear the words a longer key of an earlier call may have left behind.
    for (int i = total; i < 60; ++i) {
        w[i] = 0;
        d[i] = 0;
    }
    schedule.rounds = nr;
}

void aes_encrypt_block_portable(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
    const int nr = usableRounds(schedule);
    const uint32_t* rk = schedule.enc;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (int round = 1; round < nr; ++round) {
        rk += 4;
        const uint32_t t0 = kTe[0][s0 >> 24] ^ kTe[1][(s1 >> 16) & 0xff] ^ kTe[2][(s2 >> 8) & 0xff] ^
                            kTe[3][s3 & 0xff] ^ rk[0];
        const uint32_t t1 = kTe[0][s1 >> 24] ^ kTe[1][(s2 >> 16) & 0xff] ^ kTe[2][(s3 >> 8) & 0xff] ^
                            kTe[3][s0 & 0xff] ^ rk[1];
        const uint32_t t2 = kTe[0][s2 >> 24] ^ kTe[1][(s3 >> 16) & 0xff] ^ kTe[2][(s0 >> 8) & 0xff] ^
                            kTe[3][s1 & 0xff] ^ rk[2];
        const uint32_t t3 = kTe[0][s3 >> 24] ^ kTe[1][(s0 >> 16) & 0xff] ^ kTe[2][(s1 >> 8) & 0xff] ^
                            kTe[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // Last round: SubBytes, ShiftRows, AddRoundKey.
    rk = schedule.enc + 4 * nr;
    const uint32_t s[4] = {s0, s1, s2, s3};
    for (int c = 0; c < 4; ++c) {
        const uint32_t v = word(kSbox[byteOf(s[c], 0)], kSbox[byteOf(s[(c + 1) & 3], 1)],
                                kSbox[byteOf(s[(c + 2) & 3], 2)], kSbox[byteOf(s[(c + 3) & 3], 3)]);
        storeBe32(out + 4 * c, v ^ rk[c]);
    }
}

void aes_decrypt_block_portable(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
    const int nr = usableRounds(schedule);
    const uint32_t* rk = schedule.dec;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (int round = 1; round < nr; ++round) {
        rk += 4;
        const uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][(s3 >> 16) & 0xff] ^ kTd[2][(s2 >> 8) & 0xff] ^
                            kTd[3][s1 & 0xff] ^ rk[0];
        const uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][(s0 >> 16) & 0xff] ^ kTd[2][(s3 >> 8) & 0xff] ^
                            kTd[3][s2 & 0xff] ^ rk[1];
        const uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][(s1 >> 16) & 0xff] ^ kTd[2][(s0 >> 8) & 0xff] ^
                            kTd[3][s3 & 0xff] ^ rk[2];
        const uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][(s2 >> 16) & 0xff] ^ kTd[2][(s1 >> 8) & 0xff] ^
                            kTd[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // Last round: InvShiftRows, InvSubBytes, AddRoundKey.
    rk = schedule.dec + 4 * nr;
    const uint32_t s[4] = {s0, s1, s2, s3};
    for (int c = 0; c < 4; ++c) {
        const uint32_t v = word(kInvSbox[byteOf(s[c], 0)], kInvSbox[byteOf(s[(c + 3) & 3], 1)],
                                kInvSbox[byteOf(s[(c + 2) & 3], 2)], kInvSbox[byteOf(s[(c + 1) & 3], 3)]);
        storeBe32(out + 4 * c, v ^ rk[c]);
    }
}

// --- Dispatch ---------------------------------------------------------------------

namespace {

bool hardware() {
    static const bool available = cpuFeatures().aesni;
    return available;
}

detail::AesNiKeys encryptionKeys(const AesKeySchedule& schedule) {
    return {schedule.enc, 4, usableRounds(schedule)};
}

detail::AesNiKeys decryptionKeys(const AesKeySchedule& schedule) {
    return {schedule.dec, 4, usableRounds(schedule)};
}

}  // namespace

bool aes_uses_hardware() {
    return hardware();
}

void aes_encrypt_block(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
    if (hardware())
        detail::aesni_encrypt_ecb(encryptionKeys(schedule), in, out, 1);
    else
        aes_encrypt_block_portable(schedule, in, out);
}

void aes_decrypt_block(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]) {
    if (hardware())
        detail::aesni_decrypt_ecb(decryptionKeys(schedule), in, out, 1);
    else
        aes_decrypt_block_portable(schedule, in, out);
}

void aes_encrypt_ecb(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks) {
    if (hardware()) {
        detail::aesni_encrypt_ecb(encryptionKeys(schedule), in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) aes_encrypt_block_portable(schedule, in + 16 * b, out + 16 * b);
}

void aes_decrypt_ecb(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks) {
    if (hardware()) {
        detail::aesni_decrypt_ecb(decryptionKeys(schedule), in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) aes_decrypt_block_portable(schedule, in + 16 * b, out + 16 * b);
}

void aes_encrypt_cbc(const AesKeySchedule& schedule, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    if (hardware()) {
        detail::aesni_encrypt_cbc(encryptionKeys(schedule), iv, in, out, blocks);
        return;
    }
    uint8_t x[16];
    for (size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(in[16 * b + i] ^ iv[i]);
        aes_encrypt_block_portable(schedule, x, iv);
        std::memcpy(out + 16 * b, iv, 16);
    }
    OPENSSL_cleanse(x, sizeof x);
}

void aes_decrypt_cbc(const AesKeySchedule& schedule, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t blocks) {
    if (hardware()) {
        detail::aesni_decrypt_cbc(decryptionKeys(schedule), iv, in, out, blocks);
        return;
    }
    uint8_t c[16];
    uint8_t x[16];
    for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(c, in + 16 * b, 16);
        aes_decrypt_block_portable(schedule, c, x);
        for (int i = 0; i < 16; ++i) out[16 * b + i] = static_cast<uint8_t>(x[i] ^ iv[i]);
        std::memcpy(iv, c, 16);
    }
    OPENSSL_cleanse(x, sizeof x);
}

}  // namespace corvan::crypto
