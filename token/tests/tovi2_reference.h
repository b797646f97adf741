// Independent reference computations for the Tovi2 tests, on OpenSSL's AES:
// single blocks, the PIN key and the key stream, written from the
// definitions and sharing no code with the library.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvan::token::testing {

using Blk = std::array<uint8_t, 16>;

inline Blk refAes(const Blk& key, const Blk& in, bool encrypt = true) {
    Blk out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16);
    return out;
}

inline Blk refPinKey(const std::string& pin, const Blk& hc) {
    Blk p{};
    for (size_t off = 0; off < pin.size(); off += 16) {
        Blk b{};
        for (size_t i = 0; i < 16 && off + i < pin.size(); ++i) b[i] = static_cast<uint8_t>(pin[off + i]);
        Blk e = refAes(b, hc);
        for (size_t i = 0; i < 16; ++i) p[i] ^= e[i];
    }
    return p;
}

// The key-stream bytes for addresses address .. address + n - 1.
inline std::vector<uint8_t> refKeyStream(const Blk& key, const Blk& hc, uint32_t address, size_t n, bool newModel) {
    std::vector<uint8_t> out;
    if (!newModel) {
        Blk q = refAes(key, hc);
        for (uint32_t i = 0; i < address; ++i) q = refAes(key, q);
        for (size_t i = 0; i < n; ++i) {
            q = refAes(key, q);
            out.push_back(q[0]);
        }
        return out;
    }
    // Each byte on its own: start its segment, advance to its offset, one more step.
    for (size_t i = 0; i < n; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        uint32_t seg = a / 64;
        Blk q = refAes(key, hc);
        q[0] ^= static_cast<uint8_t>(seg);
        q[1] ^= static_cast<uint8_t>(seg >> 8);
        for (uint32_t k = 0; k < a % 64; ++k) q = refAes(key, q);
        q = refAes(key, q);
        out.push_back(q[0]);
    }
    return out;
}

inline Blk blk(const char* hex) {
    Blk b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

}  // namespace corvan::token::testing
