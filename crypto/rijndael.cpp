// Rijndael on 32-bit table lookups. The state is held as big-endian column
// words, so the byte order of input and output is the standard one.
#include "crypto/rijndael.h"

#include <openssl/crypto.h>

#include <array>

#include "crypto/aes_ni.h"
#include "crypto/cpu_features.h"
#include "platform/byte_order.h"

namespace corvan::crypto {
namespace {

using Table = std::array<std::uint32_t, 256>;

constexpr std::uint8_t xtime(std::uint8_t x) {
    return std::uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct SBoxes {
    std::array<std::uint8_t, 256> fwd{};
    std::array<std::uint8_t, 256> inv{};
};

// The S-box: multiplicative inverse in GF(2^8) followed by the affine map.
constexpr SBoxes makeSBoxes() {
    std::array<std::uint8_t, 256> exp{}, log{};
    std::uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = std::uint8_t(i);
        x = std::uint8_t(x ^ xtime(x));  // multiply by the generator 3
    }
    SBoxes s;
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t inverse = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        std::uint8_t b = inverse, r = inverse;
        for (int k = 0; k < 4; ++k) {
            b = std::uint8_t((b << 1) | (b >> 7));
            r ^= b;
        }
        r ^= 0x63;
        s.fwd[v] = r;
        s.inv[r] = std::uint8_t(v);
    }
    return s;
}

constexpr SBoxes kBox = makeSBoxes();
static_assert(kBox.fwd[0x00] == 0x63 && kBox.fwd[0x53] == 0xED && kBox.inv[0x63] == 0x00);

constexpr std::uint32_t word(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}
constexpr std::uint32_t ror8(std::uint32_t w) {
    return (w >> 8) | (w << 24);
}

struct Tables {
    Table te[4];
    Table td[4];
};

constexpr Tables makeTables() {
    Tables t{};
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t s = kBox.fwd[v];
        const std::uint8_t i = kBox.inv[v];
        t.te[0][v] = word(gmul(s, 2), s, s, gmul(s, 3));
        t.td[0][v] = word(gmul(i, 14), gmul(i, 9), gmul(i, 13), gmul(i, 11));
        for (int k = 1; k < 4; ++k) {
            t.te[k][v] = ror8(t.te[k - 1][v]);
            t.td[k][v] = ror8(t.td[k - 1][v]);
        }
    }
    return t;
}

constexpr Tables kT = makeTables();
static_assert(kT.te[0][0] == 0xC66363A5u && kT.td[0][0] == 0x51F4A750u);

using platform::loadBe32;
using platform::storeBe32;

bool hardwareAes() {
    static const bool available = cpuFeatures().aesni;
    return available;
}

std::uint32_t subWord(std::uint32_t w) {
    return word(kBox.fwd[w >> 24], kBox.fwd[(w >> 16) & 0xFF], kBox.fwd[(w >> 8) & 0xFF], kBox.fwd[w & 0xFF]);
}

std::uint32_t invMixColumn(std::uint32_t w) {
    return kT.td[0][kBox.fwd[w >> 24]] ^ kT.td[1][kBox.fwd[(w >> 16) & 0xFF]] ^
           kT.td[2][kBox.fwd[(w >> 8) & 0xFF]] ^ kT.td[3][kBox.fwd[w & 0xFF]];
}

// Row-shift offsets of rows 1, 2 and 3 for a block of Nb columns.
template <int Nb>
struct Shift {
    static constexpr int c1 = 1;
    static constexpr int c2 = Nb == 8 ? 3 : 2;
    static constexpr int c3 = Nb == 8 ? 4 : 3;
};

}  // namespace

CRijndael::CRijndael() : encKeys_{}, decKeys_{} {}

CRijndael::~CRijndael() {
    OPENSSL_cleanse(encKeys_, sizeof encKeys_);
    OPENSSL_cleanse(decKeys_, sizeof decKeys_);
}

void CRijndael::setKey(const std::uint8_t* key, int keyLength, int blockSize) {
    if (key == nullptr) return;
    const auto valid = [](int n) { return n == 16 || n == 24 || n == 32; };
    if (!valid(keyLength) || !valid(blockSize)) return;

    const int nk = keyLength / 4;
    const int nb = blockSize / 4;
    const int rounds = (nk > nb ? nk : nb) + 6;
    const int total = nb * (rounds + 1);

    std::uint32_t w[(kMaxRounds + 1) * kMaxColumns];
    for (int i = 0; i < nk; ++i) w[i] = loadBe32(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = subWord((t << 8) | (t >> 24)) ^ (std::uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }

    for (int r = 0; r <= rounds; ++r)
        for (int j = 0; j < nb; ++j) encKeys_[r][j] = w[r * nb + j];
    for (int r = 0; r <= rounds; ++r) {
        for (int j = 0; j < nb; ++j) {
            const std::uint32_t k = encKeys_[rounds - r][j];
            decKeys_[r][j] = (r == 0 || r == rounds) ? k : invMixColumn(k);
        }
    }
    OPENSSL_cleanse(w, sizeof w);

    keyLength_ = keyLength;
    blockSize_ = blockSize;
    rounds_ = rounds;
    keyed_ = true;
}

template <int Nb>
void CRijndael::encryptWith(const std::uint8_t* in, std::uint8_t* out) const {
    using S = Shift<Nb>;
    std::uint32_t s[Nb], t[Nb];
    for (int j = 0; j < Nb; ++j) s[j] = loadBe32(in + 4 * j) ^ encKeys_[0][j];
    for (int r = 1; r < rounds_; ++r) {
        for (int j = 0; j < Nb; ++j) {
            t[j] = kT.te[0][s[j] >> 24] ^ kT.te[1][(s[(j + S::c1) % Nb] >> 16) & 0xFF] ^
                   kT.te[2][(s[(j + S::c2) % Nb] >> 8) & 0xFF] ^ kT.te[3][s[(j + S::c3) % Nb] & 0xFF] ^
                   encKeys_[r][j];
        }
        for (int j = 0; j < Nb; ++j) s[j] = t[j];
    }
    for (int j = 0; j < Nb; ++j) {
        t[j] = word(kBox.fwd[s[j] >> 24], kBox.fwd[(s[(j + S::c1) % Nb] >> 16) & 0xFF],
                    kBox.fwd[(s[(j + S::c2) % Nb] >> 8) & 0xFF], kBox.fwd[s[(j + S::c3) % Nb] & 0xFF]) ^
               encKeys_[rounds_][j];
    }
    for (int j = 0; j < Nb; ++j) storeBe32(out + 4 * j, t[j]);
}

template <int Nb>
void CRijndael::decryptWith(const std::uint8_t* in, std::uint8_t* out) const {
    using S = Shift<Nb>;
    std::uint32_t s[Nb], t[Nb];
    for (int j = 0; j < Nb; ++j) s[j] = loadBe32(in + 4 * j) ^ decKeys_[0][j];
    for (int r = 1; r < rounds_; ++r) {
        for (int j = 0; j < Nb; ++j) {
            t[j] = kT.td[0][s[j] >> 24] ^ kT.td[1][(s[(j + Nb - S::c1) % Nb] >> 16) & 0xFF] ^
                   kT.td[2][(s[(j + Nb - S::c2) % Nb] >> 8) & 0xFF] ^
                   kT.td[3][s[(j + Nb - S::c3) % Nb] & 0xFF] ^ decKeys_[r][j];
        }
        for (int j = 0; j < Nb; ++j) s[j] = t[j];
    }
    for (int j = 0; j < Nb; ++j) {
        t[j] = word(kBox.inv[s[j] >> 24], kBox.inv[(s[(j + Nb - S::c1) % Nb] >> 16) & 0xFF],
                    kBox.inv[(s[(j + Nb - S::c2) % Nb] >> 8) & 0xFF],
                    kBox.inv[s[(j + Nb - S::c3) % Nb] & 0xFF]) ^
               decKeys_[rounds_][j];
    }
    for (int j = 0; j < Nb; ++j) storeBe32(out + 4 * j, t[j]);
}

void CRijndael::encryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    if (!keyed_) return;
    switch (blockSize_) {
        case 16:
            if (hardwareAes())
                detail::aesni_encrypt_ecb({&encKeys_[0][0], kMaxColumns, rounds_}, in, out, 1);
            else
                encryptWith<4>(in, out);
            break;
        case 24:
            encryptWith<6>(in, out);
            break;
        default:
            encryptWith<8>(in, out);
            break;
    }
}

void CRijndael::decryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    if (!keyed_) return;
    switch (blockSize_) {
        case 16:
            if (hardwareAes())
                detail::aesni_decrypt_ecb({&decKeys_[0][0], kMaxColumns, rounds_}, in, out, 1);
            else
                decryptWith<4>(in, out);
            break;
        case 24:
            decryptWith<6>(in, out);
            break;
        default:
            decryptWith<8>(in, out);
            break;
    }
}

}  // namespace corvan::crypto
