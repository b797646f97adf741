// SHA-1 compression with little-endian message words, and the keyed
// functions over it.
#include "crypto/sha1_le.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/hmac_pbkdf2.h"
#include "crypto/sha_compress.h"
#include "platform/byte_order.h"

namespace corvan::crypto {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}


// FIPS 180-1 compression of sixteen message words.
void compressWords(std::uint32_t h[5], const std::uint32_t words[16]) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = words[t];
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    OPENSSL_cleanse(w, sizeof w);
}

// The one difference from FIPS 180-1: message words are read little-endian.
void compressBlock(std::uint32_t h[5], const std::uint8_t* block) {
    if (detail::sha_uses_hardware()) {
        detail::sha1_compress(h, block, 1, detail::Sha1Words::LittleEndian);
        return;
    }
    std::uint32_t words[16];
    for (int t = 0; t < 16; ++t) words[t] = platform::loadLe32(block + 4 * t);
    compressWords(h, words);
    OPENSSL_cleanse(words, sizeof words);
}

// The padded final blocks, built as words: the hardware path reads them
// back as the little-endian bytes they stand for.
void compressFinalWords(std::uint32_t h[5], const std::uint32_t words[16]) {
    if (!detail::sha_uses_hardware()) {
        compressWords(h, words);
        return;
    }
    std::uint8_t block[64];
    for (int t = 0; t < 16; ++t) platform::storeLe32(block + 4 * t, words[t]);
    detail::sha1_compress(h, block, 1, detail::Sha1Words::LittleEndian);
    OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

void sha1_start(Sha1LeState* state) {
    state->byteCount[0] = 0;
    state->byteCount[1] = 0;
    state->h[0] = 0x67452301;
    state->h[1] = 0xEFCDAB89;
    state->h[2] = 0x98BADCFE;
    state->h[3] = 0x10325476;
    state->h[4] = 0xC3D2E1F0;
}

void sha1_add(const std::uint8_t* data, std::int32_t length, Sha1LeState* state) {
    if (length <= 0) return;
    auto remaining = static_cast<std::uint32_t>(length);
    std::uint32_t used = state->byteCount[0] & 63;
    state->byteCount[0] += remaining;
    if (state->byteCount[0] < remaining) ++state->byteCount[1];

    while (remaining != 0) {
        const std::uint32_t take = remaining < 64 - used ? remaining : 64 - used;
        std::memcpy(state->block + used, data, take);
        data += take;
        remaining -= take;
        used += take;
        if (used == 64) {
            compressBlock(state->h, state->block);
            used = 0;
        }
    }
}

void sha1_finish(std::uint8_t* out, Sha1LeState* state) {
    const std::uint32_t used = state->byteCount[0] & 63;
    const std::uint32_t fullWords = used / 4;
    const std::uint32_t tail = used % 4;

    std::uint32_t words[16] = {};
    for (std::uint32_t t = 0; t < fullWords; ++t) words[t] = platform::loadLe32(state->block + 4 * t);
    // The last word holds the reversed final group (0 to 3 bytes) followed by
    // the 0x80 pad byte, the way standard SHA-1 of the group-reversed message
    // sees it; with no partial group this is 0x80000000.
    std::uint32_t last = 0x80u << (8 * (3 - tail));
    for (std::uint32_t j = 0; j < tail; ++j)
        last |= std::uint32_t(state->block[4 * fullWords + j]) << (8 * (4 - tail + j));
    words[fullWords] = last;

    if (fullWords >= 14) {
        compressFinalWords(state->h, words);
        for (auto& w : words) w = 0;
    }
    const std::uint64_t bits = ((std::uint64_t(state->byteCount[1]) << 32) | state->byteCount[0]) << 3;
    words[14] = std::uint32_t(bits >> 32);
    words[15] = std::uint32_t(bits);
    compressFinalWords(state->h, words);

    for (int i = 0; i < 5; ++i) {
        out[4 * i] = std::uint8_t(state->h[i] >> 24);
        out[4 * i + 1] = std::uint8_t(state->h[i] >> 16);
        out[4 * i + 2] = std::uint8_t(state->h[i] >> 8);
        out[4 * i + 3] = std::uint8_t(state->h[i]);
    }
    OPENSSL_cleanse(words, sizeof words);
    OPENSSL_cleanse(state, sizeof *state);
}

void Sha1LeHash::add(State& state, const std::uint8_t* data, std::size_t length) {
    constexpr std::size_t kChunk = 1u << 30;
    while (length != 0) {
        const std::size_t take = length < kChunk ? length : kChunk;
        sha1_add(data, static_cast<std::int32_t>(take), &state);
        data += take;
        length -= take;
    }
}

namespace {
std::size_t nonNegative(std::int32_t n) {
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

void hmac_sha1(const std::uint8_t* key, std::int32_t keyLength, const std::uint8_t* data,
               std::int32_t dataLength, std::uint8_t* out, std::int32_t outLength) {
    if (outLength <= 0) return;
    std::uint8_t mac[kSha1LeDigestSize];
    hmac_two_parts<Sha1LeHash>(key, nonNegative(keyLength), data, nonNegative(dataLength), nullptr, 0, mac);
    std::memcpy(out, mac,
                outLength < kSha1LeDigestSize ? std::size_t(outLength) : std::size_t(kSha1LeDigestSize));
    OPENSSL_cleanse(mac, sizeof mac);
}

void pbkdf2_block(const std::uint8_t* password, std::int32_t passwordLength, const std::uint8_t* salt,
                  std::int32_t saltLength, std::int32_t iterations, std::uint8_t* out,
                  std::int32_t blockIndex) {
    pbkdf2_block_of<Sha1LeHash>(password, nonNegative(passwordLength), salt, nonNegative(saltLength),
                                iterations, static_cast<std::uint32_t>(blockIndex), out);
}

void pbkdf2_hmac_sha1(const std::uint8_t* password, std::int32_t passwordLength, const std::uint8_t* salt,
                      std::int32_t saltLength, std::int32_t iterations, std::uint8_t* out,
                      std::int32_t outLength) {
    pbkdf2_of<Sha1LeHash>(password, nonNegative(passwordLength), salt, nonNegative(saltLength), iterations,
                          out, nonNegative(outLength));
}

}  // namespace corvan::crypto
