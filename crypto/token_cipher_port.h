// The few token operations the token-backed triple cipher needs, as a narrow
// interface of the crypto library. The token library adapts its LoginType to
// it (the token library links the crypto library, not the reverse). Names,
// argument order and results are those of LoginType: 0 means success, any
// other value is the token kind's own error code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto {

// Room the caller of GetErrorText provides, terminator included.
inline constexpr std::size_t kTokenErrorTextCapacity = 512;

class TokenCipherPort {
public:
    virtual ~TokenCipherPort() = default;

    // Encrypts len bytes inside the token under the key in key slot `slot`
    // (a Tovi2 token handles one 16-byte block whatever len says).
    virtual int EncryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                             std::uint16_t len) = 0;
    // Decrypts likewise.
    virtual int DecryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                             std::uint16_t len) = 0;
    // Writes the text for a token error code into text, which holds
    // kTokenErrorTextCapacity bytes; returns nothing.
    virtual void GetErrorText(int code, char* text) = 0;
};

}  // namespace corvan::crypto
