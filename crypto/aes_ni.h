// AES with the processor's AES instructions, over round keys held as
// big-endian words (the form aes_core.h and CRijndael keep). Round key r is
// the four words at roundWords + r * stride; `rounds` is 0 to 14. The
// equivalent-inverse-cipher keys of the portable code are exactly what the
// decryption instructions expect, so both directions take the schedules as
// they are. Call only when cpuFeatures().aesni is true.
//
// `in` and `out` may be the same buffer; the block functions process
// `blocks` 16-byte blocks, several at a time where the mode allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto::detail {

struct AesNiKeys {
    const uint32_t* roundWords;
    size_t stride;
    int rounds;
};

void aesni_encrypt_ecb(const AesNiKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
void aesni_decrypt_ecb(const AesNiKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
// CBC with the chaining value in `iv`, which holds the last ciphertext block
// afterwards.
void aesni_encrypt_cbc(const AesNiKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
void aesni_decrypt_cbc(const AesNiKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);

}  // namespace corvan::crypto::detail
