// Triple AES: AES-128 applied three times with two keys (encrypt under the
// outer key, decrypt under the middle key, encrypt under the outer key),
// run in ECB (mode 0) or CBC (mode 1) over whole 16-byte blocks. The CBC
// chain stays in the object between calls until setKey or setIV sets it.
//
// Failures are thrown as constant texts (const char*): a length that is not
// a multiple of 16 ("Invalid Plain Size." / "Invalid Cipher Size.") and use
// before setKey ("Key is not set."). A failed call wipes the output buffer
// and leaves the chain unchanged. Any other mode than 0 or 1 does nothing.
#pragma once

#include <cstdint>

#include "crypto/rijndael.h"

namespace corvan::crypto {

inline constexpr const char* kTripleInvalidPlainSize = "Invalid Plain Size.";
inline constexpr const char* kTripleInvalidCipherSize = "Invalid Cipher Size.";
inline constexpr const char* kTripleKeyNotSet = "Key is not set.";

class TripleAes {
public:
    TripleAes();
    ~TripleAes();  // wipes the chain; the CRijndael objects wipe their keys
    TripleAes(const TripleAes&) = delete;
    TripleAes& operator=(const TripleAes&) = delete;

    // key: 32 bytes (outer key 0-15, middle key 16-31); iv: 16 bytes, or
    // null for a zero chain.
    void setKey(const std::uint8_t* key, const std::uint8_t* iv);
    void setIV(const std::uint8_t* iv);

    // out must hold length bytes. ECB may run in place; CBC in both
    // directions as well.
    void encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode);
    void decrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode);

private:
    void encryptBlock(const std::uint8_t* in, std::uint8_t* out);
    void decryptBlock(const std::uint8_t* in, std::uint8_t* out);

    CRijndael outer_;   // first and third steps
    CRijndael middle_;  // middle step
    std::uint8_t chain_[16];
};

// A second class with the same data, operations and results; the session
// core keeps one of each for its two login paths.
class TripleAes2 : public TripleAes {};

}  // namespace corvan::crypto
