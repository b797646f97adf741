// Rijndael with 128-bit blocks and any key length from 4 to 32 bytes in steps
// of four (AES-128, AES-192 and AES-256 among them), table-driven.
//
// Key rule: Nk = length / 4 rounded down, at least 1 and at most 8; the first
// 4 * Nk key bytes are used and later ones ignored; Nr = max(Nk, 4) + 6.
// So 16, 24 and 32 bytes give AES-128/192/256 exactly, 20 bytes give Nk = 5
// with 11 rounds and 18 bytes give AES-128 over the first 16 bytes. Keys of 36
// bytes or more are used as their first 32 bytes (AES-256): a larger Nk would
// need more round keys than the schedule holds. A key shorter than 4 bytes
// (length 0 to 3) is zero-extended to 4. The key is never read past `length`.
//
// `in` and `out` may be the same block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto {

struct AesKeySchedule {
    int32_t rounds;    // Nr, 10 to 14; 0 before a key was set
    uint32_t enc[60];  // 4 * (Nr + 1) round-key words for encryption
    uint32_t dec[60];  // round keys of the equivalent inverse cipher
};

void aes_set_key(AesKeySchedule& schedule, const uint8_t* key, int32_t length);
// A schedule that was never set (all zero) is a valid input: it runs no
// rounds but reads and writes nothing out of bounds.
void aes_encrypt_block(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);

// `blocks` 16-byte blocks in ECB, and in CBC with the chaining value in `iv`
// (the last ciphertext block afterwards). `in` and `out` may be the same
// buffer. With the processor's AES instructions several blocks run at once.
void aes_encrypt_ecb(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_decrypt_ecb(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_encrypt_cbc(const AesKeySchedule& schedule, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t blocks);
void aes_decrypt_cbc(const AesKeySchedule& schedule, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t blocks);

// The table-driven block functions: the fallback without AES instructions
// and the reference the hardware path is tested against.
void aes_encrypt_block_portable(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block_portable(const AesKeySchedule& schedule, const uint8_t in[16], uint8_t out[16]);

// Whether the functions above use the processor's AES instructions.
bool aes_uses_hardware();

}  // namespace corvan::crypto
