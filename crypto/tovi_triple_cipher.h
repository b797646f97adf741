// Triple cipher computed by a security token: each of the three steps
// (encrypt, decrypt, encrypt for encryption; the inverse for decryption)
// runs inside the token with the key held in one of two key slots, in ECB
// (mode 0) or CBC (mode 1) over whole 16-byte blocks. The CBC chain stays in
// the object between calls until setIV sets it.
//
// Failures are thrown as constant texts (const char*): "Invalid Plain Size."
// or "Invalid Cipher Size." for a length that is not a multiple of 16,
// "pTovi == NULL" without a token, "Module's Encrypt Block Error." or
// "Module's Decrypt Block Error" when the token fails a step. A failed call
// wipes the output buffer and leaves the chain unchanged. Any other mode
// than 0 or 1 does nothing.
#pragma once

#include <cstdint>

#include "crypto/token_cipher_port.h"
#include "crypto/triple_aes.h"

namespace corvan::crypto {

inline constexpr const char* kToviNoModule = "pTovi == NULL";
inline constexpr const char* kToviEncryptBlockError = "Module's Encrypt Block Error.";
inline constexpr const char* kToviDecryptBlockError = "Module's Decrypt Block Error";

class ToviTripleCipher {
public:
    ToviTripleCipher();
    ~ToviTripleCipher();  // wipes the chain; the module belongs to the caller
    ToviTripleCipher(const ToviTripleCipher&) = delete;
    ToviTripleCipher& operator=(const ToviTripleCipher&) = delete;

    // module is not owned and must stay open while the cipher is used. Only
    // the low 8 bits of each key slot reach the token.
    void init(TokenCipherPort* module, int keySlotA, int keySlotB);
    void setIV(const std::uint8_t* iv);

    void encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode);
    void decrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode);

private:
    void encryptBlock(const std::uint8_t* in, std::uint8_t* out);
    void decryptBlock(const std::uint8_t* in, std::uint8_t* out);

    TokenCipherPort* module_ = nullptr;
    int keySlotA_ = 0;  // first and third steps
    int keySlotB_ = 0;  // middle step
    std::uint8_t chain_[16];
};

}  // namespace corvan::crypto
