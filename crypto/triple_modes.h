// ECB and CBC over whole 16-byte blocks for the two triple ciphers, with
// their shared failure rule: a failed call reports its text (thrown as a
// const char*), leaves the chain as it was before the call and wipes the
// whole output, so that nothing a caller might take for ciphertext (or a
// partial plaintext) stays behind. Internal to the crypto library.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace corvan::crypto::triple_detail {

inline constexpr int kBlock = 16;
inline constexpr int kModeEcb = 0;
inline constexpr int kModeCbc = 1;

[[noreturn]] inline void failWiped(std::uint8_t* out, std::uint32_t length, const char* text) {
    if (out != nullptr && length != 0) OPENSSL_cleanse(out, length);
    throw text;
}

// Runs `block(in16, out16)` over the blocks of in. `sizeText` is thrown for
// a length that is not a multiple of 16, `readyText` when `ready` is false.
// Any other mode than ECB or CBC does nothing. CBC decryption keeps a copy
// of each ciphertext block, so it also works in place.
template <class BlockFn>
void runBlocks(BlockFn&& block, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::uint32_t length,
               int mode, std::uint8_t chain[kBlock], bool ready, const char* sizeText,
               const char* readyText) {
    if (length % kBlock != 0) failWiped(out, length, sizeText);
    if (length == 0) return;
    if (mode != kModeEcb && mode != kModeCbc) return;
    if (!ready) failWiped(out, length, readyText);

    std::uint8_t saved[kBlock];
    std::memcpy(saved, chain, kBlock);
    std::uint8_t x[kBlock];
    std::uint8_t y[kBlock];
    try {
        for (std::uint32_t off = 0; off < length; off += kBlock) {
            std::memcpy(x, in + off, kBlock);
            if (mode == kModeEcb) {
                block(x, out + off);
            } else if (encrypt) {
                for (int i = 0; i < kBlock; ++i) chain[i] ^= x[i];
                block(chain, y);
                std::memcpy(out + off, y, kBlock);
                std::memcpy(chain, y, kBlock);
            } else {
                block(x, y);
                for (int i = 0; i < kBlock; ++i) out[off + i] = std::uint8_t(y[i] ^ chain[i]);
                std::memcpy(chain, x, kBlock);
            }
        }
    } catch (const char* text) {
        std::memcpy(chain, saved, kBlock);
        OPENSSL_cleanse(x, sizeof x);
        OPENSSL_cleanse(y, sizeof y);
        failWiped(out, length, text);
    }
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
}

}  // namespace corvan::crypto::triple_detail
